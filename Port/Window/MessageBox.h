// Modal message boxes of the window layer, and the scripted answers that
// stand in for a user in tests.
//
// With a display and the tool windows installed (PortToolWindowsInstall,
// Port/Window/Tools/Dialogs.h) the box is a window of ours, modal to the
// calling thread. Without a display the box cannot be shown: its caption and
// text go to the standard error stream as one line and the call returns at
// once, so a headless run never waits for a user who is not there: a box of
// one button answers it (OK), a question answers its refusal (Cancel where
// the box has it, else No, else Abort) and logs a Warning line that no one
// could answer it, so that nothing goes ahead on a Yes nobody gave. A scripted answer, when one is queued, is taken first
// and nothing is shown.
#pragma once

#include "Core/Basics/Types.h"

// Button sets, icons and default buttons of `type` (numbers kept).
constexpr u32 PORT_MB_OK = 0x0;
constexpr u32 PORT_MB_OKCANCEL = 0x1;
constexpr u32 PORT_MB_ABORTRETRYIGNORE = 0x2;
constexpr u32 PORT_MB_YESNOCANCEL = 0x3;
constexpr u32 PORT_MB_YESNO = 0x4;
constexpr u32 PORT_MB_RETRYCANCEL = 0x5;
constexpr u32 PORT_MB_TYPEMASK = 0xF;
constexpr u32 PORT_MB_ICONERROR = 0x10;
constexpr u32 PORT_MB_ICONQUESTION = 0x20;
constexpr u32 PORT_MB_ICONWARNING = 0x30;
constexpr u32 PORT_MB_ICONINFORMATION = 0x40;
constexpr u32 PORT_MB_DEFBUTTON2 = 0x100;
constexpr u32 PORT_MB_DEFBUTTON3 = 0x200;
// Results: the button that closed the box.
constexpr int PORT_ID_OK = 1;
constexpr int PORT_ID_CANCEL = 2;
constexpr int PORT_ID_ABORT = 3;
constexpr int PORT_ID_RETRY = 4;
constexpr int PORT_ID_IGNORE = 5;
constexpr int PORT_ID_YES = 6;
constexpr int PORT_ID_NO = 7;

// Shows a box with the text and caption (either may be empty) and the button
// set of `type`; returns the button that closed it. owner may be null.
int PortMessageBox(void* owner, const wchar* text, const wchar* caption, u32 type);
// The same, with the box's line ("caption: text") on stderr as well, whether
// a window shows the box or not.
int PortMessageBoxAndStderr(void* owner, const wchar* text, const wchar* caption, u32 type);

// The buttons of a type (up to three, 0 after the last) and the default one
// (MB_DEFBUTTONn within the set, else the first).
void PortMessageBoxButtons(u32 type, int buttons[3]);
int PortMessageBoxDefault(u32 type);

// Shows the box as a window (the tool windows install this); answers -1 when
// it cannot, and the box falls back to the line on standard error.
typedef int (*FPortMessageBoxWindow)(void* owner, const wchar* text, const wchar* caption, u32 type);
void PortMessageBoxSetWindow(FPortMessageBoxWindow show);

// Scripted answers, taken in order by the next boxes (any thread). A queued
// answer that is not a button of the box's set is taken and refused: the box
// answers its default button and logs the mismatch.
void PortMessageBoxQueueAnswer(int button);
void PortMessageBoxClearAnswers();
u32 PortMessageBoxQueuedAnswers();

// The layer's modal dialogs as windows of our own: the message box and the
// open and save file choosers, with the scripted answers that stand in for
// a user in tests.
//
// Each dialog runs a modal loop on the calling thread: its own input goes to
// the dialog, mouse input for the thread's other windows is dropped, and
// every other message is dispatched as usual. The loop ends with the
// dialog's cancel answer when the display goes away or WM_QUIT arrives
// (posted again for the caller's loop).
#pragma once

#include "Core/Basics/Types.h"
#include "Port/Window/MessageBox.h"
#include "Port/Window/Window.h"

// Makes PortMessageBox show its window when a display runs; with inMemory
// also on the in-memory backend (tests drive it there with synthetic input).
void PortToolWindowsInstall(bool inMemory = false);

// The message box window itself: the button that closed it, or -1 when no
// window can be shown (no display, and not installed for memory).
int PortMessageBoxWindow(void* owner, const wchar* text, const wchar* caption, u32 type);
// While a box is shown on this thread: the screen rectangle of one of its
// buttons (false when it has no such button).
bool PortMessageBoxButtonRect(int button, PortRect* rect);

// ---------------------------------------------------------------------------
// File choosers
// ---------------------------------------------------------------------------

// Flags (numbers kept).
constexpr u32 OFN_OVERWRITEPROMPT = 0x00000002;
constexpr u32 OFN_NOCHANGEDIR = 0x00000008;   // the working folder never changes here anyway
constexpr u32 OFN_PATHMUSTEXIST = 0x00000800;
constexpr u32 OFN_FILEMUSTEXIST = 0x00001000;

struct PortOpenFileName {
    PortWnd owner;        // may be null
    const wchar* title;   // null: "Open" or "Save As"
    // Pairs of display text and patterns (';' between patterns), each ended
    // by a zero unit, the list ended by an empty text; null shows every file.
    // At most 64 pairs and 4096 units are read.
    const wchar* filter;
    u32 filterIndex;      // 1-based pair shown first (0 or too large: the first)
    // In: the initial name (a folder part picks the folder to start in).
    // Out: the chosen path, when the dialog answers true.
    wchar* file;
    u32 fileChars;        // capacity of file, terminator included
    u32 flags;            // OFN_*
    // Appended with a dot to a chosen name that has no extension; null: none.
    const wchar* defExt;
};

// The open and save choosers: true with the path in file when the user
// confirmed, false on cancel (and for bad arguments). Without a display
// (unless installed for memory) and without a scripted answer they answer
// false at once, with a log line. The folder of the last confirmed path is
// remembered for choosers whose initial name has no folder.
bool PortGetOpenFileName(PortOpenFileName* ofn);
bool PortGetSaveFileName(PortOpenFileName* ofn);

// Scripted answers for the next choosers, in order (any thread): a path
// (relative paths are taken in the chooser's starting folder) or null for
// cancel. The path goes through the chooser's own rules (must-exist, default
// extension, capacity); one they refuse is logged and answers false.
void PortFileDialogQueueAnswer(const wchar* path);
void PortFileDialogClearAnswers();
u32 PortFileDialogQueuedAnswers();
// While a chooser is shown on this thread: the window, and the screen
// rectangle of one of its parts (0 the name field, 1 the list, 2 the filter,
// 3 OK, 4 Cancel).
PortWnd PortFileDialogWindow();
bool PortFileDialogPartRect(u32 part, PortRect* rect);

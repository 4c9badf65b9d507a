// The display's input method (XIM) for the X11 backend: pre-edit callbacks
// become WM_IME_STARTCOMPOSITION, WM_IME_COMPOSITION and
// WM_IME_ENDCOMPOSITION of the window, commits become result strings, and the
// Port/Ime interface reads them back.
#pragma once

#include <X11/Xlib.h>

#include "Core/Basics/Types.h"
#include "Port/Window/Window.h"

struct X11Ime;

// Null when no input method runs on the display.
X11Ime* X11ImeOpen(Display* display);
void X11ImeClose(X11Ime* ime);
// A context for a window (null without an input method).
XIC X11ImeCreateContext(X11Ime* ime, Window xwindow, PortWnd window);
// Forgets the window's context (before the window goes).
void X11ImeDestroyContext(X11Ime* ime, PortWnd window);
// A commit of the input method for the window: its result string, posted
// with WM_IME_COMPOSITION (GCS_RESULTSTR) by the window layer, which keeps
// the text with the message. False when the text should go as plain
// characters instead (no input method).
bool X11ImeCommit(X11Ime* ime, PortWnd window, const wchar* text, u32 length);
// The window that has the keys now (null: none): its context, when the
// window has it (entry on), takes the input method's focus from the one
// before, so that the keys go through it and through no other.
void X11ImeFocus(X11Ime* ime, PortWnd window);
// Installs the input method as the Port/Ime backend (or removes it).
void X11ImeInstall(X11Ime* ime, bool install);

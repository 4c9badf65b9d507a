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
// A commit of the input method for the window: kept as the result string and
// announced with WM_IME_COMPOSITION (GCS_RESULTSTR). False when the text
// should go as plain characters instead (no input method).
bool X11ImeCommit(X11Ime* ime, PortWnd window, const wchar* text, u32 length);
// Installs the input method as the Port/Ime backend (or removes it).
void X11ImeInstall(X11Ime* ime, bool install);

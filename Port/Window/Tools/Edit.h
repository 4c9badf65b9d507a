// The edit child of the window layer: the class "EDIT", a text field painted
// with the device contexts in its own child window. Multi-line fields wrap
// their lines at the width and scroll to keep the caret in view; the caret,
// selection, clipboard keys and mouse selection work as users expect.
//
// Its parent hears of it through WM_COMMAND (wParam: the notification code
// in the high word, 0 in the low word; lParam: the edit window): EN_UPDATE
// and then EN_CHANGE after each change the user makes (not after
// WM_SETTEXT), EN_SETFOCUS and EN_KILLFOCUS, EN_MAXTEXT when typing meets the
// limit. Before painting, the field sends its parent WM_CTLCOLOREDIT with the
// device context (CGdiDc*) in wParam and itself in lParam: a parent that sets
// the context's text and background colours answers nonzero, and the field
// paints in them (0: black on white).
#pragma once

#include "Core/Basics/Types.h"
#include "Port/Window/Window.h"

// Styles (numbers kept).
constexpr u32 ES_MULTILINE = 0x0004;
constexpr u32 ES_AUTOVSCROLL = 0x0040;
constexpr u32 ES_AUTOHSCROLL = 0x0080;
constexpr u32 ES_READONLY = 0x0800;
// Messages.
constexpr u32 EM_GETSEL = 0x00B0;        // wParam, lParam: u32* start, end (either null); answers end << 16 | start
constexpr u32 EM_SETSEL = 0x00B1;        // wParam start, lParam end (-1: the end)
constexpr u32 EM_GETLINECOUNT = 0x00BA;  // rows as shown (wrapped)
constexpr u32 EM_REPLACESEL = 0x00C2;    // lParam: the text (replaces the selection)
constexpr u32 EM_LIMITTEXT = 0x00C5;     // wParam: the most units the user may type (0: the default)
constexpr u32 EM_GETFIRSTVISIBLELINE = 0x00CE;
constexpr u32 EM_SETREADONLY = 0x00CF;   // wParam: 1 read-only, 0 editable
// Notifications (the high word of WM_COMMAND's wParam).
constexpr u32 EN_SETFOCUS = 0x0100;
constexpr u32 EN_KILLFOCUS = 0x0200;
constexpr u32 EN_CHANGE = 0x0300;
constexpr u32 EN_UPDATE = 0x0400;
constexpr u32 EN_MAXTEXT = 0x0501;

// WM_SETFONT takes a CGdiFont* in wParam (null: the field's own font) that
// must outlive the field or the next WM_SETFONT; WM_GETFONT answers it.
// WM_SETTEXT (lParam: the text), WM_GETTEXT (wParam: capacity with the
// terminator, lParam: the buffer; answers the units copied) and
// WM_GETTEXTLENGTH work on the field's text.

// Registers the class "EDIT" (once; PortToolWindowsInstall does it too).
void PortEditRegisterClass();

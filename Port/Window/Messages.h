// Window message numbers, virtual-key codes and the packing of the two
// message parameters, as the window layer and its callers share them. The
// numbers are those every window procedure of the engine is written against.
#pragma once

#include "Core/Basics/Types.h"

// Message parameters: wParam is an unsigned machine word, lParam a signed one.
typedef u64 PortWParam;
typedef i64 PortLParam;

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------
constexpr u32 WM_NULL = 0x0000;
constexpr u32 WM_CREATE = 0x0001;
constexpr u32 WM_DESTROY = 0x0002;
constexpr u32 WM_MOVE = 0x0003;
constexpr u32 WM_SIZE = 0x0005;
constexpr u32 WM_ACTIVATE = 0x0006;
constexpr u32 WM_SETFOCUS = 0x0007;
constexpr u32 WM_KILLFOCUS = 0x0008;
constexpr u32 WM_SETTEXT = 0x000C;
constexpr u32 WM_GETTEXT = 0x000D;
constexpr u32 WM_GETTEXTLENGTH = 0x000E;
constexpr u32 WM_PAINT = 0x000F;
constexpr u32 WM_CLOSE = 0x0010;
constexpr u32 WM_ERASEBKGND = 0x0014;
constexpr u32 WM_QUIT = 0x0012;
constexpr u32 WM_SHOWWINDOW = 0x0018;
constexpr u32 WM_ACTIVATEAPP = 0x001C;
constexpr u32 WM_SETCURSOR = 0x0020;
constexpr u32 WM_INPUTLANGCHANGE = 0x0051;
constexpr u32 WM_DISPLAYCHANGE = 0x007E;
constexpr u32 WM_SETFONT = 0x0030;
constexpr u32 WM_GETFONT = 0x0031;
constexpr u32 WM_NCHITTEST = 0x0084;
constexpr u32 WM_NCDESTROY = 0x0082;
constexpr u32 WM_NCCALCSIZE = 0x0083;
constexpr u32 WM_NCPAINT = 0x0085;
constexpr u32 WM_NCMOUSEMOVE = 0x00A0;
constexpr u32 WM_NCLBUTTONDOWN = 0x00A1;
constexpr u32 WM_NCLBUTTONUP = 0x00A2;
constexpr u32 WM_NCLBUTTONDBLCLK = 0x00A3;
constexpr u32 WM_KEYDOWN = 0x0100;
constexpr u32 WM_KEYUP = 0x0101;
constexpr u32 WM_CHAR = 0x0102;
constexpr u32 WM_SYSKEYDOWN = 0x0104;
constexpr u32 WM_SYSKEYUP = 0x0105;
constexpr u32 WM_SYSCHAR = 0x0106;
constexpr u32 WM_IME_STARTCOMPOSITION = 0x010D;
constexpr u32 WM_IME_ENDCOMPOSITION = 0x010E;
constexpr u32 WM_IME_COMPOSITION = 0x010F;  // lParam: the kinds that changed (GCS_*)
constexpr u32 WM_COMMAND = 0x0111;
constexpr u32 WM_SYSCOMMAND = 0x0112;
constexpr u32 WM_TIMER = 0x0113;
constexpr u32 WM_VSCROLL = 0x0115;
constexpr u32 WM_CTLCOLOREDIT = 0x0133;
constexpr u32 WM_CTLCOLORSTATIC = 0x0138;
constexpr u32 WM_MOUSEMOVE = 0x0200;
constexpr u32 WM_LBUTTONDOWN = 0x0201;
constexpr u32 WM_LBUTTONUP = 0x0202;
constexpr u32 WM_LBUTTONDBLCLK = 0x0203;
constexpr u32 WM_RBUTTONDOWN = 0x0204;
constexpr u32 WM_RBUTTONUP = 0x0205;
constexpr u32 WM_RBUTTONDBLCLK = 0x0206;
constexpr u32 WM_MBUTTONDOWN = 0x0207;
constexpr u32 WM_MBUTTONUP = 0x0208;
constexpr u32 WM_MBUTTONDBLCLK = 0x0209;
constexpr u32 WM_MOUSEWHEEL = 0x020A;
constexpr u32 WM_XBUTTONDOWN = 0x020B;
constexpr u32 WM_XBUTTONUP = 0x020C;
constexpr u32 WM_XBUTTONDBLCLK = 0x020D;
constexpr u32 WM_SIZING = 0x0214;         // wParam: the edge (WMSZ_*), lParam: the PortRect being sized
constexpr u32 WM_CAPTURECHANGED = 0x0215;
constexpr u32 WM_DEVICECHANGE = 0x0219;
constexpr u32 WM_IME_SETCONTEXT = 0x0281;
constexpr u32 WM_IME_NOTIFY = 0x0282;
constexpr u32 WM_IME_CHAR = 0x0286;       // wParam: one UTF-16 unit of an input method's result
// Composition string kinds (lParam bits of WM_IME_COMPOSITION).
constexpr u32 GCS_COMPSTR = 0x0008;
constexpr u32 GCS_COMPATTR = 0x0010;
constexpr u32 GCS_COMPCLAUSE = 0x0020;
constexpr u32 GCS_CURSORPOS = 0x0080;
constexpr u32 GCS_RESULTSTR = 0x0800;
constexpr u32 WM_MOUSELEAVE = 0x02A3;
constexpr u32 WM_TABLET_PACKET = 0x02CC;   // a tablet packet announced by the window layer
constexpr u32 WM_USER = 0x0400;
constexpr u32 WM_APP = 0x8000;
constexpr u32 WT_PACKET = 0x7FF0;          // tablet packet at the default message base

// WM_SYSCOMMAND
constexpr u32 SC_SIZE = 0xF000;
constexpr u32 SC_MOVE = 0xF010;
constexpr u32 SC_MINIMIZE = 0xF020;
constexpr u32 SC_RESTORE = 0xF120;
constexpr u32 SC_MAXIMIZE = 0xF030;
constexpr u32 SC_CLOSE = 0xF060;
constexpr u32 SC_KEYMENU = 0xF100;

// WM_NCHITTEST answers (the low word of WM_SETCURSOR's lParam).
constexpr i32 HTNOWHERE = 0;
constexpr i32 HTCLIENT = 1;
constexpr i32 HTCAPTION = 2;
constexpr i32 HTSYSMENU = 3;
constexpr i32 HTMINBUTTON = 8;
constexpr i32 HTMAXBUTTON = 9;
constexpr i32 HTLEFT = 10;
constexpr i32 HTRIGHT = 11;
constexpr i32 HTTOP = 12;
constexpr i32 HTTOPLEFT = 13;
constexpr i32 HTTOPRIGHT = 14;
constexpr i32 HTBOTTOM = 15;
constexpr i32 HTBOTTOMLEFT = 16;
constexpr i32 HTBOTTOMRIGHT = 17;
constexpr i32 HTBORDER = 18;
constexpr i32 HTCLOSE = 20;
constexpr i32 HTHELP = 21;

// WM_SIZING wParam: the edge being dragged (lParam points at the window
// rectangle, screen coordinates, which the procedure may change).
constexpr u32 WMSZ_LEFT = 1;
constexpr u32 WMSZ_RIGHT = 2;
constexpr u32 WMSZ_TOP = 3;
constexpr u32 WMSZ_TOPLEFT = 4;
constexpr u32 WMSZ_TOPRIGHT = 5;
constexpr u32 WMSZ_BOTTOM = 6;
constexpr u32 WMSZ_BOTTOMLEFT = 7;
constexpr u32 WMSZ_BOTTOMRIGHT = 8;

// WM_ACTIVATE wParam
constexpr u32 WA_INACTIVE = 0;
constexpr u32 WA_ACTIVE = 1;

// WM_SIZE wParam
constexpr u32 SIZE_RESTORED = 0;
constexpr u32 SIZE_MINIMIZED = 1;
constexpr u32 SIZE_MAXIMIZED = 2;

// Mouse message wParam: keys and buttons held.
constexpr u32 MK_LBUTTON = 0x0001;
constexpr u32 MK_RBUTTON = 0x0002;
constexpr u32 MK_SHIFT = 0x0004;
constexpr u32 MK_CONTROL = 0x0008;
constexpr u32 MK_MBUTTON = 0x0010;
constexpr u32 MK_XBUTTON1 = 0x0020;
constexpr u32 MK_XBUTTON2 = 0x0040;
constexpr u32 XBUTTON1 = 1;  // high word of the extra-button messages' wParam
constexpr u32 XBUTTON2 = 2;
constexpr i32 WHEEL_DELTA = 120;

// Window styles.
constexpr u32 WS_POPUP = 0x80000000u;
constexpr u32 WS_CHILD = 0x40000000u;
constexpr u32 WS_VISIBLE = 0x10000000u;
constexpr u32 WS_MINIMIZE = 0x20000000u;
constexpr u32 WS_MAXIMIZE = 0x01000000u;
constexpr u32 WS_CAPTION = 0x00C00000u;
constexpr u32 WS_BORDER = 0x00800000u;
constexpr u32 WS_SYSMENU = 0x00080000u;
constexpr u32 WS_THICKFRAME = 0x00040000u;
constexpr u32 WS_MINIMIZEBOX = 0x00020000u;
constexpr u32 WS_MAXIMIZEBOX = 0x00010000u;
constexpr u32 WS_VSCROLL = 0x00200000u;     // the window draws its own vertical scroll bar
constexpr u32 WS_CLIPSIBLINGS = 0x04000000u;
constexpr u32 WS_CLIPCHILDREN = 0x02000000u;
constexpr u32 WS_OVERLAPPEDWINDOW = 0x00CF0000u;  // caption, system menu, thick frame, both boxes
constexpr u32 WS_EX_TOPMOST = 0x00000008u;
constexpr u32 WS_EX_TOOLWINDOW = 0x00000080u;
constexpr u32 WS_EX_APPWINDOW = 0x00040000u;
// Never activated by showing or clicking (popup menus): on a display the
// window is placed by us alone, past any window manager.
constexpr u32 WS_EX_NOACTIVATE = 0x08000000u;
// Class styles.
constexpr u32 CS_VREDRAW = 0x0001;
constexpr u32 CS_HREDRAW = 0x0002;
constexpr u32 CS_DBLCLKS = 0x0008;

// WM_VSCROLL requests (low word of wParam; the high word is the position of
// SB_THUMBPOSITION and SB_THUMBTRACK).
constexpr u32 SB_LINEUP = 0;
constexpr u32 SB_LINEDOWN = 1;
constexpr u32 SB_PAGEUP = 2;
constexpr u32 SB_PAGEDOWN = 3;
constexpr u32 SB_THUMBPOSITION = 4;
constexpr u32 SB_THUMBTRACK = 5;
constexpr u32 SB_TOP = 6;
constexpr u32 SB_BOTTOM = 7;
constexpr u32 SB_ENDSCROLL = 8;
// Which fields of a scroll state are set.
constexpr u32 SIF_RANGE = 0x1;
constexpr u32 SIF_PAGE = 0x2;
constexpr u32 SIF_POS = 0x4;

// Show commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// Peek flags.
constexpr u32 PM_NOREMOVE = 0;
constexpr u32 PM_REMOVE = 1;

// Mouse tracking.
constexpr u32 TME_LEAVE = 0x2;

// Device change.
constexpr u32 DBT_DEVICEARRIVAL = 0x8000;
constexpr u32 DBT_DEVICEREMOVECOMPLETE = 0x8004;

// ---------------------------------------------------------------------------
// Virtual keys
// ---------------------------------------------------------------------------
constexpr u32 VK_BACK = 0x08;
constexpr u32 VK_TAB = 0x09;
constexpr u32 VK_CLEAR = 0x0C;
constexpr u32 VK_RETURN = 0x0D;
constexpr u32 VK_SHIFT = 0x10;
constexpr u32 VK_CONTROL = 0x11;
constexpr u32 VK_MENU = 0x12;
constexpr u32 VK_PAUSE = 0x13;
constexpr u32 VK_CAPITAL = 0x14;
constexpr u32 VK_KANA = 0x15;
constexpr u32 VK_KANJI = 0x19;
constexpr u32 VK_ESCAPE = 0x1B;
constexpr u32 VK_SPACE = 0x20;
constexpr u32 VK_PRIOR = 0x21;
constexpr u32 VK_NEXT = 0x22;
constexpr u32 VK_END = 0x23;
constexpr u32 VK_HOME = 0x24;
constexpr u32 VK_LEFT = 0x25;
constexpr u32 VK_UP = 0x26;
constexpr u32 VK_RIGHT = 0x27;
constexpr u32 VK_DOWN = 0x28;
constexpr u32 VK_SNAPSHOT = 0x2C;
constexpr u32 VK_INSERT = 0x2D;
constexpr u32 VK_DELETE = 0x2E;
constexpr u32 VK_LWIN = 0x5B;
constexpr u32 VK_RWIN = 0x5C;
constexpr u32 VK_APPS = 0x5D;
constexpr u32 VK_NUMPAD0 = 0x60;
constexpr u32 VK_MULTIPLY = 0x6A;
constexpr u32 VK_ADD = 0x6B;
constexpr u32 VK_SUBTRACT = 0x6D;
constexpr u32 VK_DECIMAL = 0x6E;
constexpr u32 VK_DIVIDE = 0x6F;
constexpr u32 VK_F1 = 0x70;
constexpr u32 VK_F2 = 0x71;
constexpr u32 VK_F3 = 0x72;
constexpr u32 VK_F4 = 0x73;
constexpr u32 VK_F5 = 0x74;
constexpr u32 VK_F6 = 0x75;
constexpr u32 VK_F7 = 0x76;
constexpr u32 VK_F8 = 0x77;
constexpr u32 VK_F9 = 0x78;
constexpr u32 VK_F10 = 0x79;
constexpr u32 VK_F11 = 0x7A;
constexpr u32 VK_F12 = 0x7B;
constexpr u32 VK_NUMLOCK = 0x90;
constexpr u32 VK_SCROLL = 0x91;
constexpr u32 VK_LSHIFT = 0xA0;
constexpr u32 VK_RSHIFT = 0xA1;
constexpr u32 VK_LCONTROL = 0xA2;
constexpr u32 VK_RCONTROL = 0xA3;
constexpr u32 VK_LMENU = 0xA4;
constexpr u32 VK_RMENU = 0xA5;
constexpr u32 VK_OEM_1 = 0xBA;
constexpr u32 VK_OEM_PLUS = 0xBB;
constexpr u32 VK_OEM_COMMA = 0xBC;
constexpr u32 VK_OEM_MINUS = 0xBD;
constexpr u32 VK_OEM_PERIOD = 0xBE;
constexpr u32 VK_OEM_2 = 0xBF;
constexpr u32 VK_OEM_3 = 0xC0;
constexpr u32 VK_OEM_4 = 0xDB;
constexpr u32 VK_OEM_5 = 0xDC;
constexpr u32 VK_OEM_6 = 0xDD;
constexpr u32 VK_OEM_7 = 0xDE;
constexpr u32 VK_OEM_102 = 0xE2;
constexpr u32 VK_PROCESSKEY = 0xE5;

// ---------------------------------------------------------------------------
// Parameter packing
// ---------------------------------------------------------------------------

// Two 16-bit halves in one lParam (low word first), as point and size
// messages carry them.
constexpr PortLParam PortMakeLParam(i32 low, i32 high) {
    return PortLParam(i32(u32(u16(low)) | (u32(u16(high)) << 16)));
}
constexpr u32 PortLoWord(u64 value) { return u32(value & 0xFFFF); }
constexpr u32 PortHiWord(u64 value) { return u32((value >> 16) & 0xFFFF); }
// The halves of a point lParam, sign-extended.
constexpr i32 PortLParamX(PortLParam value) { return i32(i16(u16(u64(value) & 0xFFFF))); }
constexpr i32 PortLParamY(PortLParam value) { return i32(i16(u16((u64(value) >> 16) & 0xFFFF))); }

// The lParam of a key message: repeat count (bits 0..15), scan code (16..23),
// extended key (24), Alt held (29), key was already down (30), release (31).
constexpr PortLParam PortMakeKeyLParam(u32 repeat, u32 scan, bool extended, bool alt, bool wasDown, bool up) {
    return PortLParam(i32((repeat & 0xFFFF) | ((scan & 0xFF) << 16) | (extended ? 1u << 24 : 0u) |
                          (alt ? 1u << 29 : 0u) | (wasDown ? 1u << 30 : 0u) | (up ? 1u << 31 : 0u)));
}

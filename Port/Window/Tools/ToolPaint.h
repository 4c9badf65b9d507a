// What the tool windows of the window layer (menus, message boxes, the file
// chooser, the edit child) share for painting: the client image on a memory
// surface, presented to the window whole, and the font they write with.
#pragma once

#include <memory>
#include <string>

#include "Port/Gdi/Gdi.h"
#include "Port/Gdi/GdiText.h"
#include "Port/Window/Window.h"

// Colours of the tool windows (0x00BBGGRR).
constexpr GdiColor TOOL_FACE = GdiRgb(240, 240, 240);
constexpr GdiColor TOOL_TEXT = GdiRgb(0, 0, 0);
constexpr GdiColor TOOL_GREY_TEXT = GdiRgb(128, 128, 128);
constexpr GdiColor TOOL_HOT = GdiRgb(51, 153, 255);
constexpr GdiColor TOOL_HOT_TEXT = GdiRgb(255, 255, 255);
constexpr GdiColor TOOL_LIGHT = GdiRgb(255, 255, 255);
constexpr GdiColor TOOL_SHADOW = GdiRgb(160, 160, 160);
constexpr GdiColor TOOL_DARK = GdiRgb(105, 105, 105);
constexpr GdiColor TOOL_CAPTION = GdiRgb(0, 84, 153);

// The client image of one window.
class CToolCanvas {
public:
    // Makes the surface the size of the window's client area (at least 1 x 1)
    // and a context on it; false for a bad window.
    bool Begin(PortWnd window);
    CGdiDc& Dc() { return *m_dc; }
    i32 Width() const { return m_surface ? m_surface->Width() : 0; }
    i32 Height() const { return m_surface ? m_surface->Height() : 0; }
    // Copies the image to the window.
    void Present();

private:
    PortWnd m_window = nullptr;
    std::unique_ptr<CGdiSurface> m_surface;
    std::unique_ptr<CGdiDc> m_dc;
};

// The tool windows' font (character height in pixels); null when no face can
// be loaded: the windows then work without text.
std::unique_ptr<CGdiFont> ToolFontCreate(i32 height = 12);

// Text in one colour, transparent, with its top at y; nothing without a font.
void ToolText(CGdiDc& dc, CGdiFont* font, i32 x, i32 y, const std::u16string& text, GdiColor color);
i32 ToolTextWidth(CGdiFont* font, const std::u16string& text);
i32 ToolLineHeight(CGdiFont* font);

// A raised (or sunken) bevel of two pixels on the rectangle's boundary.
void ToolBevel(CGdiDc& dc, const GdiRect& r, bool raised);
// A push button: face, bevel and centred label; a default button gets a dark
// frame.
void ToolButton(CGdiDc& dc, CGdiFont* font, const GdiRect& r, const std::u16string& label, bool isDefault,
                bool pressed);

inline bool ToolInside(const PortRect& r, i32 x, i32 y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// The modal loops' rules: the next message for the loop, or false when the
// loop must end (the display went away, a stop was asked for (Ctrl-C,
// SIGTERM: Core/Common/Stop.h), or WM_QUIT came, which is posted again for
// the caller's own loop).
bool ToolModalNext(PortMsg* msg);
// What a modal loop's thread holds that others need while it only waits
// (the script interpreter's lock): begin gives it up and returns what end
// takes back. The program's host installs them; null hooks do nothing.
typedef void* (*FToolWaitBegin)();
typedef void (*FToolWaitEnd)(void* held);
void ToolSetModalWaitHooks(FToolWaitBegin begin, FToolWaitEnd end);
// Brackets a modal loop's wait with the hooks.
class CToolModalWait {
public:
    CToolModalWait();
    ~CToolModalWait();
    CToolModalWait(const CToolModalWait&) = delete;
    CToolModalWait& operator=(const CToolModalWait&) = delete;

private:
    void* m_held;
};
inline bool ToolIsMouse(u32 m) { return m >= WM_MOUSEMOVE && m <= WM_XBUTTONDBLCLK; }
inline bool ToolIsKey(u32 m) { return m >= WM_KEYDOWN && m <= WM_SYSCHAR; }
// The screen point of a mouse message (its lParam is client coordinates of
// the message's window).
PortPoint ToolMouseScreen(const PortMsg& msg);
// A dialog's modal loop, run while done() is false: keys go to onKey, the
// mouse input of the dialog's window to onMouse (other windows' is dropped),
// the close of its window to onClose, every WM_PAINT of its window to onPaint
// (the window is shown before it is on the screen: under a window manager
// the first image it gets is painted after the manager has mapped it), and
// everything else is dispatched. The first paint also gives the dialog the
// keyboard focus again, on the screen as well: asked for before the window
// was mapped, the display's focus stayed where it was. False when the loop
// had to end first (ToolModalNext, or the window went away).
template <class Done, class Key, class Mouse, class Close, class Paint>
bool ToolDialogLoop(PortWnd window, Done done, Key onKey, Mouse onMouse, Close onClose, Paint onPaint) {
    PortMsg msg;
    bool painted = false;
    while (!done()) {
        if (!PortWindowIsWindow(window) || !ToolModalNext(&msg))
            return false;
        if (ToolIsKey(msg.message)) {
            onKey(msg);
        } else if (ToolIsMouse(msg.message)) {
            if (msg.window == window)
                onMouse(msg);
        } else if (msg.message == WM_CLOSE && msg.window == window) {
            onClose();
        } else if (msg.message == WM_PAINT && msg.window == window) {
            PortWindowValidateRect(window, nullptr);
            onPaint();
            if (!painted) {
                painted = true;
                PortWindowSetFocus(nullptr);
                PortWindowSetFocus(window);
            }
        } else {
            PortWindowDispatch(&msg);
        }
    }
    return true;
}

// Whether the dialogs show windows now: a display runs (and has not gone
// away), or the tool windows were installed for memory too.
bool ToolWindowsShown();
// The program asked for it (ToolSetDismissUnanswerable) and the tool windows
// cannot be shown now: a modal window (a popup menu) would have nobody to
// answer it, so it is dismissed at once. Off by default: the layer's own
// tests drive menus on the in-memory backend.
void ToolSetDismissUnanswerable(bool dismiss);
bool ToolWindowsUnanswerable();
// Registers a class of the layer's tool windows once per name.
void ToolRegisterClass(const wchar* name, PortWndProc proc, u32 style);

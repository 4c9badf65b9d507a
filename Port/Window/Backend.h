// What a window backend provides to the window layer, and the entries
// through which it reports input. Only Port/Window and its backends include
// this.
#pragma once

#include "Port/Window/Window.h"

// The native side of one window (owned by the backend).
struct PortNativeWindow;

class IPortWindowBackend {
public:
    virtual ~IPortWindowBackend() = default;
    virtual const char* Name() const = 0;

    // Top-level windows. rect is the client rectangle in screen coordinates.
    virtual PortNativeWindow* CreateNative(PortWnd window, const PortRect& rect, const wchar* title, u32 style,
                                           u32 exStyle) = 0;
    virtual void DestroyNative(PortNativeWindow* native) = 0;
    virtual void ShowNative(PortNativeWindow* native, int command) = 0;
    virtual void MoveNative(PortNativeWindow* native, const PortRect& rect) = 0;
    virtual void SetTitleNative(PortNativeWindow* native, const wchar* title) = 0;
    virtual void FocusNative(PortNativeWindow* native) = 0;
    // The style changed (PortWindowSetStyle); rect is the client rectangle.
    virtual void SetStyleNative(PortNativeWindow*, u32 /*style*/, u32 /*exStyle*/, const PortRect& /*rect*/) {}
    // The window moved into parent (null: back to the top level); rect is its
    // client rectangle relative to the parent's client area (screen when top
    // level). MoveNative of a child takes the same relative rectangles.
    virtual void SetParentNative(PortNativeWindow*, PortNativeWindow* /*parent*/, const PortRect& /*rect*/) {}

    // Image cursors (ARGB 8888, alpha 0 transparent); null when the display
    // cannot make one. SetCursorNative shows the cursor over the window (null:
    // the display's arrow).
    virtual void* CreateCursorNative(u32 /*width*/, u32 /*height*/, const u32* /*argb*/, i32 /*hotX*/, i32 /*hotY*/) {
        return nullptr;
    }
    virtual void DestroyCursorNative(void*) {}
    // One of the display's own cursor shapes by its standard name (IDC_*);
    // null when it has none.
    virtual void* CreateStandardCursorNative(u32 /*name*/) { return nullptr; }
    virtual void SetCursorNative(PortNativeWindow*, void* /*cursor*/) {}

    // Sticky keys of the display (SKF_* flags); false when it has none, and
    // the layer keeps a record of its own.
    virtual bool GetStickyKeys(u32* /*flags*/) { return false; }
    virtual bool SetStickyKeys(u32 /*flags*/) { return false; }

    virtual void GetScreenSize(i32* width, i32* height) = 0;
    // The work area (screen coordinates) of the monitor nearest the point;
    // false when the backend knows no monitors (the whole screen is used).
    virtual bool GetWorkArea(PortPoint /*point*/, PortRect* /*rect*/) { return false; }
    // Reads the screen's pixels in the rectangle (inside the screen) as
    // 0x00RRGGBB words, rows top to bottom; false when it has none.
    virtual bool CaptureScreen(const PortRect& /*rect*/, u32* /*pixels*/) { return false; }
    // Puts 0x00RRGGBB pixels (stride in words) into the client area at x, y;
    // false when the backend shows nothing.
    virtual bool PresentNative(PortNativeWindow*, i32 /*x*/, i32 /*y*/, i32 /*width*/, i32 /*height*/,
                               const u32* /*pixels*/, i32 /*stride*/) {
        return false;
    }
    virtual void GetCursorPos(PortPoint* point) = 0;
    virtual void SetCursorPos(i32 x, i32 y) = 0;
    // Pointer confinement (null frees it) and visibility of the display's
    // own cursor.
    virtual void ClipCursor(const PortRect* rect) = 0;
    virtual void ShowCursor(bool show) = 0;
    // Pointer grab for capture: input goes to the window wherever the
    // pointer is (null releases it).
    virtual void Capture(PortNativeWindow* native) = 0;

    // Reads what the display has delivered and reports it through the
    // PortReport* entries; never blocks.
    virtual void Pump() = 0;
    // The descriptor that is readable when the display has input (-1: none);
    // HasBufferedInput tells of input already read from it.
    virtual int Fd() = 0;
    virtual bool HasBufferedInput() = 0;
    // The connection broke: nothing more will arrive.
    virtual bool Lost() { return false; }

    // Synthetic input through the system.
    virtual bool SendKey(u32 scan, bool extended, bool down) = 0;
    virtual bool SendMouseMove(i32 x, i32 y) = 0;
    virtual bool SendButton(u32 button, bool down) = 0;
    virtual bool SendWheel(i32 steps) = 0;
    virtual bool Sync(i32 ms) = 0;

    // Key state bits (0x8000 down, 1 toggled) as the display knows them now;
    // -1 to answer from the reported input.
    virtual int AsyncKeyState(u32 vk) = 0;
};

// The running backend, or null before start-up.
IPortWindowBackend* PortWindowCurrentBackend();
// The backend's window of a window (null for a bad window or none).
PortNativeWindow* PortWindowNative(PortWnd window);
// True while the window's record exists, also during its WM_DESTROY and
// WM_NCDESTROY (when PortWindowIsWindow already says no).
bool PortWindowExists(PortWnd window);
// Shows a part of the window's image again on the display (window
// coordinates), as it was last presented.
void PortWindowRepresent(PortWnd window, const PortRect& rect);

// The in-memory backend (no display).
IPortWindowBackend* PortWindowHeadlessCreate();

// ---------------------------------------------------------------------------
// Input reports (backend -> layer); called from Pump on the thread that
// pumps, or by the in-memory backend's synthetic input.
// ---------------------------------------------------------------------------

// A key went down or up. text holds the characters it typed (UTF-16, may be
// empty), as the display's input method composed them; useLayout asks the
// layer to take them from the US layout instead.
void PortReportKey(PortWnd target, u32 scan, bool extended, bool down, const wchar* text, u32 textLength,
                   bool useLayout);
// Characters without a key (an input method's commit).
void PortReportText(PortWnd target, const wchar* text, u32 length);
// The window that gets the keys the display reports for a window (the focus
// window when it is a child of the same top-level window): its input
// method's context is the one the keys go through.
PortWnd PortReportKeyTarget(PortWnd window);
// Pointer position in screen coordinates.
void PortReportMouseMove(i32 screenX, i32 screenY);
// Button 0 left, 1 middle, 2 right, 3 and 4 the extra buttons.
void PortReportButton(u32 button, bool down, i32 screenX, i32 screenY);
void PortReportWheel(i32 delta, i32 screenX, i32 screenY);
// The pointer left the display's window.
void PortReportPointerLeft(PortWnd window);
// The window manager moved or sized the window's client area.
void PortReportConfigure(PortWnd window, const PortRect& rect);
// The window got or lost the keyboard focus from the window manager.
void PortReportFocus(PortWnd window, bool gained);
// The window manager minimised the window (iconified it) or brought it back.
void PortReportMinimized(PortWnd window, bool minimized);
// The close button.
void PortReportClose(PortWnd window);
// Posts a message for the window with the current time and pointer.
void PortReportPost(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam);
// A part of the window came back into view (window coordinates, origin the
// window rectangle's top-left): its client part is invalidated, its frame
// part shown again from the window's image.
void PortReportExpose(PortWnd window, const PortRect& rect);
// Wakes the thread that owns the window (a message may be waiting).
void PortReportWake(PortWnd window);

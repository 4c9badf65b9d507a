// Mouse capture, the keyboard focus and the active window.
#include "Port/Window/Window.h"

#include <mutex>

#include "Port/Window/Backend.h"
#include "Port/Window/WindowInternal.h"

// [SECTION] Capture, focus, activation

PortWnd PortWindowSetCapture(PortWnd window) {
    PortWnd old;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec)
            return nullptr;
        old = s_capture;
        s_capture = window;
        // The native capture goes to the top of the window's parent chain, while s_capture keeps
        // the exact window asked for.
        WindowRec* root = Lookup(RootOf(window));
        if (root && root->native)
            s_backend->Capture(root->native);
    }
    // The message goes out after the locked block, and s_capture already names the new holder. A
    // window capturing again is not told that it lost the capture.
    if (old && old != window)
        Deliver(old, WM_CAPTURECHANGED, 0, PortLParam(reinterpret_cast<intptr_t>(window)));
    return old;
}

bool PortWindowReleaseCapture() {
    PortWnd old;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        // The capture is cleared before WM_CAPTURECHANGED is delivered, so a handler calling
        // PortWindowGetCapture no longer finds the old holder.
        old = s_capture;
        s_capture = nullptr;
        if (old && s_backend)
            s_backend->Capture(nullptr);
    }
    if (old)
        Deliver(old, WM_CAPTURECHANGED, 0, 0);
    return true;
}

PortWnd PortWindowGetCapture() {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return s_capture;
}

PortWnd PortWindowSetFocus(PortWnd window) {
    PortWnd old;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        old = s_focus;
        if (window && !Lookup(window))
            return nullptr;
        if (old == window)
            return old;
    }
    if (window) {
        // The focus needs an active root. PortWindowSetForeground calls back into this function
        // with the root, but s_active is already set by then, so the recursion ends there. For a
        // child of an inactive root, the root gains the focus first and then hands it to the
        // child.
        PortWnd root = RootOf(window);
        if (PortWindowGetActive() != root)
            PortWindowSetForeground(root);
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        // Activation may have moved the focus and run message handlers since the first read, so
        // the old holder is read again.
        old = s_focus;
        if (old == window)
            return old;
        s_focus = window;
        WindowRec* rec = Lookup(root);
        if (rec && rec->native)
            s_backend->FocusNative(rec->native);
    } else {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        s_focus = nullptr;
    }
    CaretSync();  // the caret shows only in the focus window
    // The loser is told before the winner, each with the other's handle in wParam. Both messages
    // follow the change of s_focus.
    if (old)
        Deliver(old, WM_KILLFOCUS, PortWParam(reinterpret_cast<uintptr_t>(window)), 0);
    if (window)
        Deliver(window, WM_SETFOCUS, PortWParam(reinterpret_cast<uintptr_t>(old)), 0);
    return old;
}

PortWnd PortWindowGetFocus() {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return s_focus;
}

bool PortWindowSetForeground(PortWnd window) {
    PortWnd root = RootOf(window);
    PortWnd old;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(root);
        if (!rec || rec->destroying)
            return false;
        // For a root that is already active this succeeds without raising it or sending messages.
        old = s_active;
        if (old == root)
            return true;
        s_active = root;
        rec->zorder = s_nextZ++;
    }
    // WM_ACTIVATEAPP is sent only when no window was active before; otherwise the previously
    // active window is told that it loses activation.
    if (!old)
        Deliver(root, WM_ACTIVATEAPP, 1, 0);
    else
        Deliver(old, WM_ACTIVATE, WA_INACTIVE, PortLParam(reinterpret_cast<intptr_t>(root)));
    Deliver(root, WM_ACTIVATE, WA_ACTIVE, PortLParam(reinterpret_cast<intptr_t>(old)));
    PortWindowSetFocus(root);
    return true;
}

PortWnd PortWindowGetForeground() { return PortWindowGetActive(); }

PortWnd PortWindowGetActive() {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return s_active;
}

bool PortWindowTrackMouseLeave(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec)
        return false;
    if (s_pointerWindow != window) {
        // The pointer is elsewhere already: the notice comes at once.
        PostLocked(window, WM_MOUSELEAVE, 0, 0);
        return true;
    }
    // The pointer is still over this window, so the request is only noted in its record.
    rec->trackLeave = true;
    return true;
}

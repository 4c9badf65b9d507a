// The caret of the window holding the keyboard focus: its record, and its
// picture on the display. The display shows the window's image with the
// caret's rectangle inverted while the caret's window holds the focus, the
// caret is not hidden and its blinking is in the shown phase; the image itself
// never holds the caret, so painting and reading pixels back see none.
#include "Port/Window/Window.h"

#include <mutex>

#include "Core/Basics/Time.h"
#include "Port/Window/WindowInternal.h"

namespace {

constexpr u32 CARET_BLINK_MS = 530;

// What the display shows of the caret (guarded by s_lock).
PortWnd s_drawnWindow = nullptr;
PortRect s_drawnRect = {0, 0, 0, 0};
bool s_caretLive = false;  // shown apart from its blinking

// Whether the caret shows apart from its blinking. Caller holds s_lock.
bool CaretLiveLocked() {
    return s_caret.window && s_caret.hideCount == 0 && s_caret.window == s_focus && s_caret.height > 0 &&
           Lookup(s_caret.window) && !Lookup(s_caret.window)->destroying;
}

// Back to the shown phase (a moved or newly shown caret is seen at once).
// Caller holds s_lock.
void RestartBlink() {
    s_caret.blinkOn = true;
    s_caret.due = TimeGetSystemMs() + CARET_BLINK_MS;
}

}  // namespace

namespace WindowLayer {

void CaretSync() {
    PortWnd oldWindow, newWindow = nullptr;
    PortRect oldRect, newRect = {0, 0, 0, 0};
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        const bool live = CaretLiveLocked();
        if (live && !s_caretLive)
            RestartBlink();
        s_caretLive = live;
        if (live && s_caret.blinkOn) {
            newWindow = s_caret.window;
            const i32 width = s_caret.width > 0 ? s_caret.width : 1;
            newRect = {s_caret.pos.x, s_caret.pos.y, s_caret.pos.x + width, s_caret.pos.y + s_caret.height};
        }
        oldWindow = s_drawnWindow;
        oldRect = s_drawnRect;
        if (oldWindow == newWindow && oldRect.left == newRect.left && oldRect.top == newRect.top &&
            oldRect.right == newRect.right && oldRect.bottom == newRect.bottom)
            return;
        s_drawnWindow = newWindow;
        s_drawnRect = newRect;
    }
    if (oldWindow)
        RepresentClient(oldWindow, oldRect);
    if (newWindow)
        RepresentClient(newWindow, newRect);
}

void CaretTick(ThreadQueue* queue) {
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(s_caret.window);
        if (!rec || rec->queue != queue || !s_caretLive)
            return;
        const u32 now = TimeGetSystemMs();
        if (TimeMsDiff(now, s_caret.due) < 0)
            return;
        s_caret.blinkOn = !s_caret.blinkOn;
        s_caret.due = now + CARET_BLINK_MS;
    }
    CaretSync();
}

i32 CaretWaitMs(ThreadQueue* queue) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(s_caret.window);
    if (!rec || rec->queue != queue || !s_caretLive)
        return -1;
    const i32 left = TimeMsDiff(s_caret.due, TimeGetSystemMs());
    return left > 0 ? left : 0;
}

bool CaretShownIn(PortWnd window, PortRect* rect) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!window || s_drawnWindow != window)
        return false;
    *rect = s_drawnRect;
    return true;
}

}  // namespace WindowLayer

bool PortCaretCreate(PortWnd window, i32 width, i32 height) {
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        if (!Lookup(window))
            return false;
        s_caret = CaretRec();
        s_caret.window = window;
        s_caret.width = width;
        s_caret.height = height;
    }
    CaretSync();
    return true;
}

bool PortCaretDestroy() {
    bool had;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        had = s_caret.window != nullptr;
        s_caret = CaretRec();
    }
    CaretSync();
    return had;
}

bool PortCaretSetPos(i32 x, i32 y) {
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        if (!s_caret.window)
            return false;
        if (s_caret.pos.x == x && s_caret.pos.y == y)
            return true;
        s_caret.pos = {x, y};
        RestartBlink();
    }
    CaretSync();
    return true;
}

bool PortCaretGetPos(PortPoint* point) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!s_caret.window || !point)
        return false;
    *point = s_caret.pos;
    return true;
}

bool PortCaretShow(bool show) {
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        if (!s_caret.window)
            return false;
        if (show) {
            if (s_caret.hideCount > 0)
                --s_caret.hideCount;
        } else {
            ++s_caret.hideCount;
        }
    }
    CaretSync();
    return true;
}

bool PortCaretIsShown() {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return s_caret.window && s_caret.hideCount == 0;
}

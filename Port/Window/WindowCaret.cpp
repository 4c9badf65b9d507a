// The caret of the window holding the keyboard focus.
#include "Port/Window/Window.h"

#include <mutex>

#include "Port/Window/WindowInternal.h"

bool PortCaretCreate(PortWnd window, i32 width, i32 height) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!Lookup(window))
        return false;
    s_caret = CaretRec();
    s_caret.window = window;
    s_caret.width = width;
    s_caret.height = height;
    return true;
}

bool PortCaretDestroy() {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    bool had = s_caret.window != nullptr;
    s_caret = CaretRec();
    return had;
}

bool PortCaretSetPos(i32 x, i32 y) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!s_caret.window)
        return false;
    s_caret.pos = {x, y};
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
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!s_caret.window)
        return false;
    if (show) {
        if (s_caret.hideCount > 0)
            --s_caret.hideCount;
    } else {
        ++s_caret.hideCount;
    }
    return true;
}

bool PortCaretIsShown() {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return s_caret.window && s_caret.hideCount == 0;
}

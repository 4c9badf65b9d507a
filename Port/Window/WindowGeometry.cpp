// Showing, hiding, placing and sizing windows; styles, parents, titles and
// coordinates.
#include "Port/Window/Window.h"

#include <mutex>

#include "Core/Basics/Str.h"
#include "Port/Window/Backend.h"
#include "Port/Window/WindowInternal.h"

// Keeps each window's placement and state in its record and passes changes on to the native window
// and the window procedure. A record's rectangle is the client area in screen coordinates, for
// children too, and the frame is stored apart as four thicknesses around it. Functions that send
// messages first change the record under s_lock, copy what they need, and deliver after their
// locked block, because a handler may call back into this layer or destroy the window.
// PortWindowMove turns parent-relative coordinates into screen ones and leaves the rest to
// ApplyRect, while showing a window can end in its activation.
bool PortWindowShow(PortWnd window, int command) {
    bool wasVisible, activate = false, sizeChanged = false, ncPaint = false;
    PortRect rect;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec || rec->destroying)
            return false;
        wasVisible = rec->visible;
        // The old flags are kept so that a change of state can be told from a repeated command
        // after the switch.
        bool wasMin = rec->minimized, wasMax = rec->maximized;
        switch (command) {
            case SW_HIDE: rec->visible = false; break;
            case SW_SHOWMINIMIZED:
            case SW_MINIMIZE: rec->visible = true; rec->minimized = true; break;
            case SW_SHOWMAXIMIZED: {
                rec->visible = true;
                rec->minimized = false;
                // Only the first maximising saves the rectangle. A second one would otherwise
                // replace the place to return to with the maximised rectangle.
                if (!rec->maximized)
                    rec->restored = rec->rect;
                rec->maximized = true;
                i32 w, h;
                // The record holds the client area, so the frame is taken off the screen size.
                // With a 1920 by 1080 screen and a frame of 4, 24, 4, 4 (left, top, right, bottom)
                // the client becomes {4, 24, 1916, 1076}.
                s_backend->GetScreenSize(&w, &h);
                // The window (frame included) covers the screen.
                rec->rect = {rec->frame.left, rec->frame.top, w - rec->frame.right, h - rec->frame.bottom};
                break;
            }
            case SW_RESTORE:
                rec->visible = true;
                // A window minimised while maximised comes back maximised; it takes a second
                // SW_RESTORE to leave that state.
                if (rec->minimized) {
                    rec->minimized = false;
                } else if (rec->maximized) {
                    // A framed window goes back to where it was; elsewhere
                    // the display's manager restores it.
                    rec->maximized = false;
                    if (HasFrame(rec))
                        rec->rect = rec->restored;
                }
                break;
            // The remaining commands show the window and end minimising, but leave a maximised
            // window maximised.
            default: rec->visible = true; rec->minimized = false; break;
        }
        rect = rec->rect;
        sizeChanged = wasMin != rec->minimized || wasMax != rec->maximized;
        // Minimised windows and those with WS_EX_NOACTIVATE are shown without taking the
        // activation.
        activate = rec->visible && !rec->minimized && command != SW_HIDE && !(rec->exStyle & WS_EX_NOACTIVATE);
        if (rec->visible)
            rec->zorder = s_nextZ++;
        if (rec->native) {
            s_backend->ShowNative(rec->native, command);
            // In these cases the switch has changed the rectangle of a framed window, so the
            // native window is placed again after the show command.
            if (command == SW_SHOWMAXIMIZED || (command == SW_RESTORE && wasMax && HasFrame(rec)))
                s_backend->MoveNative(rec->native, NativeRect(rec));
        }
        // The frame needs painting when it comes into view or when the window's size state
        // changed, not on each repeated show.
        ncPaint = HasFrame(rec) && rec->visible && !rec->minimized && (!wasVisible || sizeChanged);
        // With no active window left, the next PortWindowSetForeground sends WM_ACTIVATEAPP again.
        if (command == SW_HIDE && s_active == window)
            s_active = nullptr;
    }
    if (!wasVisible && command != SW_HIDE)
        PortWindowInvalidateRect(window, nullptr, false);
    if (sizeChanged) {
        PortWindowInvalidateRect(window, nullptr, false);
        // Minimised is tested first because a window can carry both flags at once.
        PortWParam kind = PortWindowIsMinimized(window)   ? SIZE_MINIMIZED
                          : PortWindowIsMaximized(window) ? SIZE_MAXIMIZED
                                                          : SIZE_RESTORED;
        Deliver(window, WM_SIZE, kind, PortMakeLParam(rect.right - rect.left, rect.bottom - rect.top));
    }
    if (ncPaint)
        Deliver(window, WM_NCPAINT, 1, 0);
    if (activate)
        PortWindowSetForeground(window);
    // The result is the earlier visibility, not success: false also comes back for a window that
    // was hidden and has just been shown.
    return wasVisible;
}

bool PortWindowIsVisible(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    return rec && rec->visible;
}

bool PortWindowIsMinimized(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    return rec && rec->minimized;
}

bool PortWindowIsMaximized(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    return rec && rec->maximized;
}

namespace WindowLayer {

// A child's WM_MOVE is relative to its parent's client area.
void ApplyRect(PortWnd window, const PortRect& rect, bool toNative) {
    bool moved, sized, framed;
    PortPoint at;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec)
            return;
        PortRect old = rec->rect;
        rec->rect = rect;
        moved = old.left != rect.left || old.top != rect.top;
        // Size is compared apart from position. Going from {0, 0, 10, 10} to {5, 5, 15, 15} only
        // moves the window, whereas dragging its left edge both moves and sizes it.
        sized = old.right - old.left != rect.right - rect.left || old.bottom - old.top != rect.bottom - rect.top;
        // Children are stored in screen coordinates, so they must shift by the same distance to
        // keep their place inside the parent.
        if (moved)
            ShiftChildren(window, rect.left - old.left, rect.top - old.top);
        // With toNative false only the record and the messages follow the new rectangle, and the
        // native window is left alone.
        if (toNative && rec->native && (moved || sized))
            s_backend->MoveNative(rec->native, NativeRect(rec));
        at = {rect.left, rect.top};
        // For a parent client area at (100, 50) and a child placed at (130, 70), the child's
        // WM_MOVE carries (30, 20).
        if (const WindowRec* parent = Lookup(rec->parent))
            at = {rect.left - parent->rect.left, rect.top - parent->rect.top};
        framed = HasFrame(rec);
    }
    // The handlers may move the window again, so the messages use the values worked out above
    // rather than the record as it is by then.
    if (sized) {
        PortWindowInvalidateRect(window, nullptr, false);
        Deliver(window, WM_SIZE, SIZE_RESTORED, PortMakeLParam(rect.right - rect.left, rect.bottom - rect.top));
    }
    if (moved)
        Deliver(window, WM_MOVE, 0, PortMakeLParam(at.x, at.y));
    if (sized && framed)
        Deliver(window, WM_NCPAINT, 1, 0);
}

}  // namespace WindowLayer

// Position and size are those of the client area, not of the frame. For a child the position is
// relative to the parent's client area. A negative width or height is taken as zero.
bool PortWindowMove(PortWnd window, i32 x, i32 y, i32 width, i32 height) {
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec || rec->destroying)
            return false;
        if (const WindowRec* parent = Lookup(rec->parent)) {
            x += parent->rect.left;
            y += parent->rect.top;
        }
    }
    ApplyRect(window, {x, y, x + (width > 0 ? width : 0), y + (height > 0 ? height : 0)}, true);
    return true;
}

bool PortWindowSetStyle(PortWnd window, u32 style, u32 exStyle) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec || rec->destroying)
        return false;
    // These three states live in the record's own flags, so a style change cannot show, minimise
    // or maximise the window.
    rec->style = style & ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
    rec->exStyle = exStyle;
    if (rec->native)
        s_backend->SetStyleNative(rec->native, rec->style, exStyle, NativeRect(rec));
    return true;
}

bool PortWindowSetParent(PortWnd window, PortWnd parent) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    WindowRec* parentRec = Lookup(parent);
    if (!rec || rec->destroying || (parent && (!parentRec || parentRec->destroying)))
        return false;
    // Putting a window under itself or one of its descendants would close the parent chain into a
    // loop, and a walk up to the root would not end.
    if (parent == window || (parent && IsDescendant(parent, window)))
        return false;
    // The rectangle is not touched: being in screen coordinates, it keeps the window at the same
    // place under its new parent.
    rec->parent = parent;
    if (parent) {
        rec->style = (rec->style | WS_CHILD) & ~WS_POPUP;
        // Activation goes to root windows, so a window that becomes a child gives it up.
        if (s_active == window)
            s_active = nullptr;
    } else {
        rec->style &= ~WS_CHILD;
    }
    if (rec->native)
        s_backend->SetParentNative(rec->native, parentRec ? parentRec->native : nullptr, NativeRect(rec));
    return true;
}

PortWnd PortWindowGetParent(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    return rec ? rec->parent : nullptr;
}

bool PortWindowSetTitle(PortWnd window, const wchar* title) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec)
        return false;
    // A null title is stored as an empty one.
    rec->title = title ? title : u"";
    if (rec->native)
        s_backend->SetTitleNative(rec->native, rec->title.c_str());
    return true;
}

bool PortWindowGetTitle(PortWnd window, wchar* dest, u32 destChars) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec || !dest || !destChars)
        return false;
    StrCopy(dest, rec->title.c_str(), destChars);
    return true;
}

// The client rectangle starts at (0, 0), so right and bottom are simply its width and height.
bool PortWindowGetClientRect(PortWnd window, PortRect* rect) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec || !rect)
        return false;
    *rect = {0, 0, rec->rect.right - rec->rect.left, rec->rect.bottom - rec->rect.top};
    return true;
}

bool PortWindowGetWindowRect(PortWnd window, PortRect* rect) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec || !rect)
        return false;
    *rect = OuterRect(rec);
    return true;
}

bool PortWindowGetFrame(PortWnd window, PortRect* thickness) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec || !thickness)
        return false;
    *thickness = rec->frame;
    return true;
}

bool PortWindowFrameChanged(PortWnd window) {
    PortWndProc proc;
    PortRect outer;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec || rec->destroying)
            return false;
        // The procedure is copied under the lock and called after it, as it may run arbitrary
        // code.
        proc = rec->proc;
        outer = OuterRect(rec);
    }
    // The procedure shrinks the window rectangle to its client rectangle.
    PortRect client = outer;
    // The procedure edits the rectangle in place. If it leaves it alone, client equals outer and
    // the window ends up without a frame.
    CallProc(proc, window, WM_NCCALCSIZE, 0, PortLParam(reinterpret_cast<intptr_t>(&client)));
    bool framed;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        // The record is looked up anew, since the procedure may have destroyed the window in the
        // meantime.
        WindowRec* rec = Lookup(window);
        if (!rec || rec->destroying)
            return false;
        // A client rectangle reaching outside the window would give negative thicknesses, which
        // become 0; the upper limit is 4096.
        auto thick = [](i32 v) { return v > 0 ? (v < 4096 ? v : 4096) : 0; };
        // An outer rectangle of {0, 0, 200, 100} with a client of {4, 24, 196, 96} gives
        // thicknesses 4, 24, 4, 4. The stored client rectangle stays as it was, so a changed frame
        // grows or shrinks outwards around it.
        rec->frame = {thick(client.left - outer.left), thick(client.top - outer.top),
                      thick(outer.right - client.right), thick(outer.bottom - client.bottom)};
        if (rec->native)
            s_backend->MoveNative(rec->native, NativeRect(rec));
        framed = HasFrame(rec);
    }
    if (framed)
        Deliver(window, WM_NCPAINT, 1, 0);
    return true;
}

bool PortWindowClientToScreen(PortWnd window, PortPoint* point) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec || !point)
        return false;
    // The stored rectangle is already in screen coordinates, so its corner is the whole offset,
    // even for nested children.
    point->x += rec->rect.left;
    point->y += rec->rect.top;
    return true;
}

bool PortWindowScreenToClient(PortWnd window, PortPoint* point) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec || !point)
        return false;
    point->x -= rec->rect.left;
    point->y -= rec->rect.top;
    return true;
}

bool PortWindowMapPoints(PortWnd from, PortWnd to, PortPoint* points, u32 count) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* a = from ? Lookup(from) : nullptr;
    WindowRec* b = to ? Lookup(to) : nullptr;
    // A null window stands for the screen, but a handle that is not found fails before a single
    // point has changed. A null array is accepted when count is 0.
    if ((from && !a) || (to && !b) || (count && !points))
        return false;
    // One offset serves all points. From a window at (100, 50) to one at (30, 10) it is (70, 40),
    // so the point (5, 5) becomes (75, 45).
    i32 dx = (a ? a->rect.left : 0) - (b ? b->rect.left : 0);
    i32 dy = (a ? a->rect.top : 0) - (b ? b->rect.top : 0);
    for (u32 i = 0; i < count; ++i) {
        points[i].x += dx;
        points[i].y += dy;
    }
    return true;
}

PortWnd PortWindowFindChild(PortWnd parent, PortWnd after) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!Lookup(parent))
        return nullptr;
    // Children are listed in order of their ids. Start with a null after and pass each result back
    // in until null is returned.
    const u64 from = after ? IdOf(after) : 0;
    u64 best = 0;
    // The scan looks for the smallest id above the given one, with 0 in best meaning that none has
    // been found yet. Windows being destroyed are passed over.
    for (auto& entry : s_windows)
        if (entry.second->parent == parent && !entry.second->destroying && entry.first > from &&
            (!best || entry.first < best))
            best = entry.first;
    return best ? HandleOf(best) : nullptr;
}

PortWnd PortWindowFromPoint(PortPoint point) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return WindowFromPointLocked(point);
}

void PortWindowGetScreenSize(i32* width, i32* height) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    // Without a backend the size is reported as 0 by 0.
    if (s_backend) {
        s_backend->GetScreenSize(width, height);
    } else {
        *width = 0;
        *height = 0;
    }
}

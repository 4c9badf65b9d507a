// Update regions: what a window must paint, and the paint cycle.
#include "Port/Window/Window.h"

#include <algorithm>
#include <mutex>

#include "Port/Window/WindowInternal.h"

// [SECTION] Update regions

bool PortWindowInvalidateRect(PortWnd window, const PortRect* rect, bool /*erase*/) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec || rec->destroying)
        return false;
    // The record keeps its rectangle in screen coordinates, update rectangles count from the
    // client's corner: 100,50 to 740,530 becomes 0,0 to 640,480.
    const PortRect client = {0, 0, rec->rect.right - rec->rect.left, rec->rect.bottom - rec->rect.top};
    PortRect r = rect ? *rect : client;
    r.left = std::max(r.left, client.left);
    r.top = std::max(r.top, client.top);
    r.right = std::min(r.right, client.right);
    r.bottom = std::min(r.bottom, client.bottom);
    // Nothing visible is left after clipping: this succeeds without marking the window or waking
    // its thread.
    if (r.left >= r.right || r.top >= r.bottom)
        return true;
    rec->paintTaken = false;
    if (!rec->dirty) {
        rec->update = r;
        rec->dirty = true;
    } else {
        // One bounding rectangle is kept, not a region: 0,0-10,10 joined with 90,90-100,100 gives
        // 0,0-100,100, untouched pixels between included.
        rec->update.left = std::min(rec->update.left, r.left);
        rec->update.top = std::min(rec->update.top, r.top);
        rec->update.right = std::max(rec->update.right, r.right);
        rec->update.bottom = std::max(rec->update.bottom, r.bottom);
    }
    // The queue's lock is taken inside s_lock, the same order as in PortReportWake; reversing it
    // in one place could deadlock.
    std::lock_guard<std::mutex> qGuard(rec->queue->lock);
    Signal(rec->queue);
    return true;
}

bool PortWindowValidateRect(PortWnd window, const PortRect* rect) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec)
        return false;
    // Only a rectangle covering the whole update clears it. With 0,0-100,100 pending, validating
    // 0,0-100,50 changes nothing.
    if (!rect || (rect->left <= rec->update.left && rect->top <= rec->update.top &&
                  rect->right >= rec->update.right && rect->bottom >= rec->update.bottom)) {
        rec->dirty = false;
        rec->update = {0, 0, 0, 0};
    }
    return true;
}

bool PortWindowGetUpdateRect(PortWnd window, PortRect* rect) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    bool has = rec && rec->dirty;
    if (rect)
        *rect = has ? rec->update : PortRect{0, 0, 0, 0};
    return has;
}

bool PortWindowBeginPaint(PortWnd window, PortRect* paintRect) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec)
        return false;
    if (paintRect)
        *paintRect = rec->dirty ? rec->update : PortRect{0, 0, 0, 0};
    // Cleared at the start of painting, after the copy above, so an invalidation made while
    // painting marks the window anew and survives PortWindowEndPaint.
    rec->dirty = false;
    rec->update = {0, 0, 0, 0};
    return true;
}

void PortWindowEndPaint(PortWnd) {}

// The pointer: its position, clipping, shapes and visibility.
#include "Port/Window/Window.h"

#include <mutex>

#include "Port/Window/Backend.h"
#include "Port/Window/WindowInternal.h"

namespace {

// Shows the current cursor on every native window. Caller holds s_lock.
void ApplyCurrentCursor() {
    // Before a backend exists there is no native window to update, and s_currentCursor alone keeps
    // the choice.
    if (!s_backend)
        return;
    CursorRec* current = LookupCursor(s_currentCursor);
    for (auto& entry : s_windows) {
        WindowRec* rec = entry.second.get();
        // Each record remembers the cursor handle last sent to its native window, so a window that
        // already shows it costs no native call. A null current cursor is passed on as a null
        // native cursor.
        if (rec->native && rec->shownCursor != s_currentCursor) {
            rec->shownCursor = s_currentCursor;
            s_backend->SetCursorNative(rec->native, current ? current->native : nullptr);
        }
    }
}

// The callers run this after their own locked block has ended, so the hook is not called under the
// lock they took.
void ApplyCursorHook() {
    if (s_cursorHook)
        s_cursorHook(s_cursorShape, s_cursorCount >= 0);
}

}  // namespace

// [SECTION] Cursor

int PortCursorShow(bool show) {
    int count;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        bool was = s_cursorCount >= 0;
        // Shows and hides are counted, and the pointer is visible while the count is zero or more.
        // From 0, two hides give -2; one show gives -1, still hidden, and a second gives 0,
        // visible again.
        s_cursorCount += show ? 1 : -1;
        count = s_cursorCount;
        bool now = s_cursorCount >= 0;
        // The backend hears only of a change between hidden and visible. While a hook is set the
        // native pointer stays off even when the count says visible.
        if (was != now && s_backend)
            s_backend->ShowCursor(now && !s_cursorHook);
    }
    ApplyCursorHook();
    return count;
}

bool PortCursorGetPos(PortPoint* point) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!point || !s_backend)
        return false;
    s_backend->GetCursorPos(point);
    return true;
}

bool PortCursorSetPos(i32 x, i32 y) {
    IPortWindowBackend* backend;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        // The pointer is copied so that the native call below happens after this function has let
        // go of the lock.
        backend = s_backend;
        if (!backend)
            return false;
        if (s_clipped) {
            // The right and bottom edges lie outside the clip: with left 0 and right 100, an x of
            // 100 becomes 99 and an x of -5 becomes 0.
            x = x < s_clip.left ? s_clip.left : x >= s_clip.right ? s_clip.right - 1 : x;
            y = y < s_clip.top ? s_clip.top : y >= s_clip.bottom ? s_clip.bottom - 1 : y;
        }
    }
    backend->SetCursorPos(x, y);
    return true;
}

bool PortCursorClip(const PortRect* rect) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!s_backend)
        return false;
    // An empty or inverted rectangle is refused before anything changes. PortCursorSetPos relies
    // on this, since right - 1 must not fall below left.
    if (rect && (rect->right <= rect->left || rect->bottom <= rect->top))
        return false;
    // A null rectangle lifts the clipping. s_clip then keeps its old value, which is read only
    // while s_clipped is set.
    s_clipped = rect != nullptr;
    if (rect)
        s_clip = *rect;
    s_backend->ClipCursor(rect);
    return true;
}

bool PortCursorGetClip(PortRect* rect) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!rect || !s_backend)
        return false;
    // Without clipping the answer is the whole screen, so the caller gets a usable rectangle in
    // both cases.
    if (s_clipped) {
        *rect = s_clip;
    } else {
        i32 w, h;
        s_backend->GetScreenSize(&w, &h);
        *rect = {0, 0, w, h};
    }
    return true;
}

void PortCursorSetShape(u32 shape) {
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        // Setting the same shape again returns early and does not call the hook.
        if (s_cursorShape == shape)
            return;
        s_cursorShape = shape;
    }
    ApplyCursorHook();
}

u32 PortCursorGetShape() {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return s_cursorShape;
}

PortCursor PortCursorCreate(u32 width, u32 height, const u32* argb, i32 hotX, i32 hotY) {
    // The hot spot must lie inside the image. The tests for negative values come before the casts
    // to u32, and a side of exactly 256 is still accepted.
    if (!argb || !width || !height || width > 256 || height > 256 || hotX < 0 || hotY < 0 || u32(hotX) >= width ||
        u32(hotY) >= height)
        return nullptr;
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!s_backend)
        return nullptr;
    CursorRec rec = {s_backend->CreateCursorNative(width, height, argb, hotX, hotY), width, height, hotX, hotY};
    // The handle is this number cast to a pointer type, not an address. It must go through
    // LookupCursor and never be dereferenced.
    const u64 id = s_nextId++;
    s_cursors[id] = rec;
    return reinterpret_cast<PortCursor>(static_cast<uintptr_t>(id));
}

PortCursor PortCursorLoadStandard(u32 name) {
    switch (name) {
        case IDC_ARROW: case IDC_IBEAM: case IDC_WAIT: case IDC_CROSS: case IDC_UPARROW: case IDC_SIZENWSE:
        case IDC_SIZENESW: case IDC_SIZEWE: case IDC_SIZENS: case IDC_SIZEALL: case IDC_NO: case IDC_HAND:
        case IDC_APPSTARTING: case IDC_HELP: break;
        default: return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!s_backend)
        return nullptr;
    // A standard cursor is created once; later loads of the same name return the same handle.
    for (auto& entry : s_cursors)
        if (entry.second.standard == name)
            return reinterpret_cast<PortCursor>(static_cast<uintptr_t>(entry.first));
    CursorRec rec = {s_backend->CreateStandardCursorNative(name), 0, 0, 0, 0, name};
    const u64 id = s_nextId++;
    s_cursors[id] = rec;
    return reinterpret_cast<PortCursor>(static_cast<uintptr_t>(id));
}

u32 PortCursorStandardName(PortCursor cursor) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    CursorRec* rec = LookupCursor(cursor);
    return rec ? rec->standard : 0;
}

bool PortCursorDestroy(PortCursor cursor) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    CursorRec* rec = LookupCursor(cursor);
    // Standard cursors are shared by everyone who loaded them, so they cannot be destroyed here.
    if (!rec || rec->standard)
        return false;
    // Classes drop the handle first, or PortWindowGetClassCursor would go on returning a cursor
    // that no longer exists.
    for (ClassRec& cls : s_classes)
        if (cls.cursor == cursor)
            cls.cursor = nullptr;
    // The native windows must let go of the cursor before its native object is destroyed below.
    if (s_currentCursor == cursor) {
        s_currentCursor = nullptr;
        ApplyCurrentCursor();
    }
    if (rec->native && s_backend)
        s_backend->DestroyCursorNative(rec->native);
    s_cursors.erase(static_cast<u64>(reinterpret_cast<uintptr_t>(cursor)));
    return true;
}

PortCursor PortCursorSet(PortCursor cursor) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    PortCursor old = s_currentCursor;
    // An unknown handle changes nothing, yet the return value is the current cursor just as on
    // success. Null is a valid choice.
    if (cursor && !LookupCursor(cursor))
        return old;
    s_currentCursor = cursor;
    ApplyCurrentCursor();
    return old;
}

PortCursor PortCursorGetCurrent() {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return s_currentCursor;
}

bool PortWindowSetClassCursor(PortWnd window, PortCursor cursor) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    // The cursor belongs to the class, so setting it through one window changes it for all windows
    // of that class.
    ClassRec* cls = rec ? LookupClass(rec->className) : nullptr;
    if (!cls || (cursor && !LookupCursor(cursor)))
        return false;
    cls->cursor = cursor;
    return true;
}

PortCursor PortWindowGetClassCursor(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    ClassRec* cls = rec ? LookupClass(rec->className) : nullptr;
    return cls ? cls->cursor : nullptr;
}

void PortCursorSetHook(FPortCursorHook hook) {
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        s_cursorHook = hook;
        // Setting a hook turns the native pointer off; removing it brings the pointer back if the
        // show count allows.
        if (s_backend)
            s_backend->ShowCursor(s_cursorCount >= 0 && !hook);
    }
    ApplyCursorHook();
}

// The window layer's backend-independent half: window records and classes.
// The other parts live beside it: WindowQueue.cpp (queues and timers),
// WindowDefault.cpp (dispatch and default handling), WindowGeometry.cpp
// (showing, placing, coordinates), WindowFocus.cpp (capture, focus,
// activation), WindowCursor.cpp, WindowCaret.cpp, WindowPaint.cpp (update
// regions) and WindowInput.cpp (key states and the backend's input reports).
#include "Port/Window/Window.h"

#include <sys/epoll.h>

#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Port/Window/Backend.h"
#include "Port/Window/WindowInternal.h"

namespace WindowLayer {

// Guards the state below. It is recursive, so a function that holds it can call another that locks
// it again. Creation and destruction release it before they call a window procedure.
std::recursive_mutex s_lock;
// Owns the records by window id. A WindowRec pointer is good only until its entry is erased, so
// code that let go of the lock must look the window up again.
std::unordered_map<u64, std::unique_ptr<WindowRec>> s_windows;
std::vector<ClassRec> s_classes;
std::unordered_map<u64, CursorRec> s_cursors;
PortCursor s_currentCursor = nullptr;
// Never destroyed: queues may be looked at by exit-time code.
std::vector<ThreadQueue*>& s_queues = *new std::vector<ThreadQueue*>;
// Ids only count up, so the handle of a destroyed window finds nothing rather than a newer window.
u64 s_nextId = 1;
// The higher number is nearer the front; raising a window gives it the next one.
u64 s_nextZ = 1;
u64 s_nextTimerId = 0x10000;
IPortWindowBackend* s_backend = nullptr;
FPortWindowBackendFactory s_displayFactory = nullptr;

PortWnd s_capture = nullptr;
PortWnd s_focus = nullptr;
PortWnd s_active = nullptr;
PortWnd s_pointerWindow = nullptr;
PortPoint s_cursor = {0, 0};
int s_cursorCount = 0;
u32 s_cursorShape = 0;
FPortCursorHook s_cursorHook = nullptr;
bool s_clipped = false;
PortRect s_clip = {0, 0, 0, 0};
u8 s_keys[256];  // bit 7 down, bit 0 toggled
u32 s_buttons = 0;
ClickRec s_lastClick;
CaretRec s_caret;

// The caller holds s_lock. Windows in the middle of destruction are still found, so callers that
// must not touch those test the destroying flag themselves.
WindowRec* Lookup(PortWnd window) {
    if (!window)
        return nullptr;
    auto it = s_windows.find(IdOf(window));
    return it == s_windows.end() ? nullptr : it->second.get();
}

CursorRec* LookupCursor(PortCursor cursor) {
    if (!cursor)
        return nullptr;
    auto it = s_cursors.find(static_cast<u64>(reinterpret_cast<uintptr_t>(cursor)));
    return it == s_cursors.end() ? nullptr : &it->second;
}

// The pointer goes into a vector, so registering or unregistering a class can make it invalid.
ClassRec* LookupClass(const std::u16string& name) {
    for (ClassRec& rec : s_classes)
        if (rec.name == name)
            return &rec;
    return nullptr;
}

// The record keeps the client rectangle, and the frame widths are added around it. A client area
// of {100, 130, 300, 250} with a frame of {4, 24, 4, 4} gives {96, 106, 304, 254}.
PortRect OuterRect(const WindowRec* rec) {
    return {rec->rect.left - rec->frame.left, rec->rect.top - rec->frame.top, rec->rect.right + rec->frame.right,
            rec->rect.bottom + rec->frame.bottom};
}
bool HasFrame(const WindowRec* rec) {
    return rec->frame.left || rec->frame.top || rec->frame.right || rec->frame.bottom;
}

// The rectangle the backend places a window at (its window rectangle, frame
// included): a child's is relative to its parent's native window. Caller
// holds s_lock.
PortRect NativeRect(const WindowRec* rec) {
    PortRect r = OuterRect(rec);
    if (const WindowRec* parent = Lookup(rec->parent)) {
        // With the parent's outer left edge at 96, a child whose outer edge is at 110 on the
        // screen is placed at 14.
        const PortRect p = OuterRect(parent);
        return {r.left - p.left, r.top - p.top, r.right - p.left, r.bottom - p.top};
    }
    return r;
}

// Moves the children of a window (and theirs) along with it. Caller holds s_lock.
void ShiftChildren(PortWnd window, i32 dx, i32 dy) {
    // Children store their rectangles in screen coordinates too, so each needs the same shift.
    // Owned windows are linked by owner, not parent, and stay where they are.
    for (auto& entry : s_windows) {
        WindowRec* rec = entry.second.get();
        if (rec->parent != window)
            continue;
        rec->rect.left += dx;
        rec->rect.right += dx;
        rec->rect.top += dy;
        rec->rect.bottom += dy;
        ShiftChildren(HandleOf(rec->id), dx, dy);
    }
}

// Follows parent links only. A window is not its own descendant, and owners do not count.
bool IsDescendant(PortWnd window, PortWnd ancestor) {
    for (WindowRec* rec = Lookup(window); rec && rec->parent; rec = Lookup(rec->parent))
        if (rec->parent == ancestor)
            return true;
    return false;
}

PortWnd RootOf(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    for (;;) {
        // Climbs through parents first, then through owners, but an owned popup is a root of its
        // own. A link to a window that no longer exists ends the climb.
        if (rec && rec->parent && Lookup(rec->parent)) {
            window = rec->parent;
        } else if (rec && rec->owner && !(rec->style & WS_POPUP) && Lookup(rec->owner)) {
            window = rec->owner;
        } else {
            break;
        }
        rec = Lookup(window);
    }
    // The loop steps only to windows it has found, so this is null only when the window passed in
    // is unknown.
    return rec ? window : nullptr;
}

PortWnd WindowFromPointLocked(PortPoint pt) {
    // The topmost top-level window under the point, then the topmost of its
    // visible children under it, and so on down.
    WindowRec* best = nullptr;
    PortWnd level = nullptr;
    // Each turn searches one level of the tree, with null standing for the top level, and then
    // goes down into the winner. The last window found is the answer.
    for (;;) {
        WindowRec* found = nullptr;
        for (auto& entry : s_windows) {
            WindowRec* rec = entry.second.get();
            if (rec->parent != level || !rec->visible || rec->minimized || rec->destroying)
                continue;
            const PortRect outer = OuterRect(rec);
            // The right and bottom edges lie outside, so windows that touch never both claim a
            // point.
            if (pt.x < outer.left || pt.x >= outer.right || pt.y < outer.top || pt.y >= outer.bottom)
                continue;
            if (!found) {
                found = rec;
                continue;
            }
            bool topA = (rec->exStyle & WS_EX_TOPMOST) != 0, topB = (found->exStyle & WS_EX_TOPMOST) != 0;
            // A topmost window beats an ordinary one whatever their z numbers; between two of the
            // same kind the higher number wins.
            if (topA != topB ? topA : rec->zorder > found->zorder)
                found = rec;
        }
        if (!found)
            break;
        best = found;
        level = HandleOf(found->id);
    }
    return best ? HandleOf(best->id) : nullptr;
}

}  // namespace WindowLayer

namespace {

void DestroyOne(PortWnd window);

}  // namespace

// [SECTION] Start-up

void PortWindowRegisterDisplayBackend(FPortWindowBackendFactory factory) { s_displayFactory = factory; }

// Picks the backend once; later calls only report on it. Automatic mode tries the registered
// display first, and the headless backend steps in when there is none or its factory returns null.
bool PortWindowStartup(u32 mode) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!s_backend) {
        if (mode == PORT_WINDOW_AUTO && s_displayFactory)
            s_backend = s_displayFactory();
        if (!s_backend)
            s_backend = PortWindowHeadlessCreate();
        // Queues made before the backend existed do not watch its descriptor yet.
        for (ThreadQueue* queue : s_queues)
            AddDisplayFd(queue);
        MemSet(s_keys, 0, sizeof s_keys);
        s_buttons = 0;
        s_backend->GetCursorPos(&s_cursor);
    }
    return s_backend->Fd() >= 0;
}

// Destroys the windows with their usual messages, then frees what is left and resets the layer so
// that it can be started again. Backend objects must be released before the backend itself is
// deleted.
void PortWindowShutdown() {
    std::vector<PortWnd> all;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        // Only windows without owner or parent are collected, as destroying them takes the others
        // along. They are destroyed after the lock is released, because their procedures run.
        for (auto& entry : s_windows)
            if (!entry.second->owner && !entry.second->parent)
                all.push_back(HandleOf(entry.first));
    }
    for (PortWnd window : all)
        PortWindowDestroy(window);
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    // Whatever is still in the map, such as a window created by a procedure during the destruction
    // above, loses its native window without any messages.
    for (auto& entry : s_windows)
        if (s_backend && entry.second->native)
            s_backend->DestroyNative(entry.second->native);
    s_windows.clear();
    for (auto& entry : s_cursors)
        if (s_backend && entry.second.native)
            s_backend->DestroyCursorNative(entry.second.native);
    s_cursors.clear();
    s_currentCursor = nullptr;
    // Classes stay registered over a restart, but their cursors have just been freed.
    for (ClassRec& rec : s_classes)
        rec.cursor = nullptr;
    int fd = s_backend ? s_backend->Fd() : -1;
    for (ThreadQueue* queue : s_queues) {
        // The descriptor leaves each queue's epoll set while the backend that provides it still
        // exists.
        if (fd >= 0 && queue->pollFd >= 0)
            epoll_ctl(queue->pollFd, EPOLL_CTL_DEL, fd, nullptr);
        // The queue lock is taken inside s_lock, in the same order as in DestroyOne. The reverse
        // order elsewhere could deadlock.
        std::lock_guard<std::mutex> qGuard(queue->lock);
        queue->posted.clear();
        queue->timers.clear();
        queue->quit = false;
        queue->keysSynced = false;
    }
    delete s_backend;
    s_backend = nullptr;
    s_capture = s_focus = s_active = s_pointerWindow = nullptr;
    s_cursorCount = 0;
    s_clipped = false;
    s_caret = CaretRec();
    s_lastClick = ClickRec();
}

PortNativeWindow* PortWindowNative(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    return rec ? rec->native : nullptr;
}

IPortWindowBackend* PortWindowCurrentBackend() {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return s_backend;
}

// A layer that was never started does not count as lost; its empty backend name tells that case
// apart.
bool PortWindowDisplayLost() {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return s_backend && s_backend->Lost();
}

const char* PortWindowBackendName() {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return s_backend ? s_backend->Name() : "";
}

// [SECTION] Classes and windows

bool PortWindowRegisterClass(const wchar* className, PortWndProc proc, u32 classStyle) {
    if (!className || !className[0] || !proc)
        return false;
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    // The first registration of a name stands, and a later one changes neither procedure nor
    // style.
    for (const ClassRec& rec : s_classes)
        if (rec.name == className)
            return false;
    s_classes.push_back({className, proc, classStyle});
    return true;
}

bool PortWindowUnregisterClass(const wchar* className) {
    if (!className)
        return false;
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    for (auto& entry : s_windows)
        if (entry.second->className == className)
            return false;  // windows of the class still exist
    for (size_t i = 0; i < s_classes.size(); ++i) {
        if (s_classes[i].name == className) {
            s_classes.erase(s_classes.begin() + long(i));
            return true;
        }
    }
    return false;
}

// Builds the record and its native window under the lock, then releases it to send WM_CREATE,
// WM_SIZE and WM_MOVE and, if asked, to show the window. Null means that the class or owner is
// unknown, the layer is not started, or the procedure refused or destroyed the window.
PortWnd PortWindowCreate(const wchar* className, const wchar* title, u32 style, u32 exStyle, i32 x, i32 y,
                         i32 width, i32 height, PortWnd owner) {
    if (!className)
        return nullptr;
    ThreadQueue* queue = QueueForThread();
    PortWnd window;
    PortWndProc proc;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        if (!s_backend) {
            LogPrintf(LOG_ERROR, "Window: created before the window layer started");
            return nullptr;
        }
        const ClassRec* cls = nullptr;
        for (const ClassRec& rec : s_classes)
            if (rec.name == className)
                cls = &rec;
        if (!cls || (owner && !Lookup(owner)))
            return nullptr;
        // A child is placed in its parent's client coordinates.
        const bool child = (style & WS_CHILD) && owner;
        // WS_CHILD without an owner makes an ordinary top-level window.
        if (child) {
            x += Lookup(owner)->rect.left;
            y += Lookup(owner)->rect.top;
        }
        auto rec = std::make_unique<WindowRec>();
        rec->id = s_nextId++;
        rec->className = cls->name;
        rec->proc = cls->proc;
        rec->classStyle = cls->style;
        // Visibility is kept as separate state in the record, and PortWindowGetStyle adds the bit
        // back.
        rec->style = style & ~WS_VISIBLE;
        rec->exStyle = exStyle;
        rec->owner = owner;
        rec->title = title ? title : u"";
        // Negative sizes become zero, so the rectangle is never inverted.
        rec->rect = {x, y, x + (width > 0 ? width : 0), y + (height > 0 ? height : 0)};
        rec->queue = queue;
        rec->zorder = s_nextZ++;
        window = HandleOf(rec->id);
        rec->native = s_backend->CreateNative(window, rec->rect, rec->title.c_str(), style, exStyle);
        proc = rec->proc;
        // For a child the owner argument names the parent, so it moves from one link to the other.
        // The native window is created first and then placed inside the parent's.
        if (child) {
            rec->parent = owner;
            rec->owner = nullptr;
            rec->style &= ~WS_POPUP;
            WindowRec* parentRec = Lookup(owner);
            if (rec->native)
                s_backend->SetParentNative(rec->native, parentRec->native, NativeRect(rec.get()));
            // Back to parent coordinates for WM_MOVE. With the parent's client area at 100, an x
            // of 10 is stored as 110 and reported as 10.
            x -= parentRec->rect.left;
            y -= parentRec->rect.top;
        }
        // The record must be in the map before WM_CREATE, so that the procedure can already use
        // its handle.
        s_windows[rec->id] = std::move(rec);
    }
    // A procedure that answers -1 to WM_CREATE calls the window off.
    if (CallProc(proc, window, WM_CREATE, 0, 0) == -1) {
        PortWindowDestroy(window);
        return nullptr;
    }
    Deliver(window, WM_SIZE, SIZE_RESTORED, PortMakeLParam(width, height));
    Deliver(window, WM_MOVE, 0, PortMakeLParam(x, y));
    if (style & WS_VISIBLE)
        PortWindowShow(window, (style & WS_MAXIMIZE) ? SW_SHOWMAXIMIZED : SW_SHOW);
    // The procedure may have destroyed the window during any of the messages above.
    return PortWindowIsWindow(window) ? window : nullptr;
}

namespace {

// Takes down a window with everything it owns or contains. It marks the window, destroys its
// dependants, clears the shared state that names it, sends the two last messages, and only then
// erases the record. The caller must not hold s_lock, since procedures run here.
void DestroyOne(PortWnd window) {
    PortWndProc proc;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec || rec->destroying)
            return;
        // Set before anything else, so a procedure that destroys the same window again gets no
        // second run.
        rec->destroying = true;
        // The procedure is read once here, so replacing it while the dependants go does not change
        // who gets the last messages.
        proc = rec->proc;
    }
    // Owned windows go first.
    for (;;) {
        // The search starts over after each child, because destroying one runs procedures that may
        // add or remove windows and would break an iterator kept across the call.
        PortWnd child = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(s_lock);
            for (auto& entry : s_windows)
                if ((entry.second->owner == window || entry.second->parent == window) && !entry.second->destroying)
                    child = HandleOf(entry.first);
        }
        if (!child)
            break;
        DestroyOne(child);
    }
    if (PortWindowGetCapture() == window)
        PortWindowReleaseCapture();
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        if (s_focus == window)
            s_focus = nullptr;
        if (s_active == window)
            s_active = nullptr;
        if (s_pointerWindow == window)
            s_pointerWindow = nullptr;
        if (s_caret.window == window)
            s_caret = CaretRec();
        if (s_lastClick.window == window)
            s_lastClick = ClickRec();
        WindowRec* rec = Lookup(window);
        std::lock_guard<std::mutex> qGuard(rec->queue->lock);
        auto& timers = rec->queue->timers;
        // Runs backwards, so erasing a timer does not shift the ones still to be looked at.
        for (size_t i = timers.size(); i-- > 0;)
            if (timers[i].window == window)
                timers.erase(timers.begin() + long(i));
    }
    // The record still exists during both messages, so the procedure can read its user data. The
    // children are already gone.
    CallProc(proc, window, WM_DESTROY, 0, 0);
    CallProc(proc, window, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    // Looked up again because the lock was free while the procedure ran.
    WindowRec* rec = Lookup(window);
    if (rec) {
        if (rec->native && s_backend)
            s_backend->DestroyNative(rec->native);
        s_windows.erase(rec->id);
    }
}

}  // namespace

// False for an unknown window and for one already on its way out.
bool PortWindowDestroy(PortWnd window) {
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec || rec->destroying)
            return false;
    }
    DestroyOne(window);
    return true;
}

// Also true for a window being destroyed, which PortWindowIsWindow no longer counts.
bool PortWindowExists(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return Lookup(window) != nullptr;
}

bool PortWindowIsWindow(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    return rec && !rec->destroying;
}

// A null class or title matches anything. The map has no useful order, so the lowest id, the
// oldest match, is chosen to keep the result stable.
PortWnd PortWindowFind(const wchar* className, const wchar* title) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* best = nullptr;
    for (auto& entry : s_windows) {
        WindowRec* rec = entry.second.get();
        if (rec->destroying || (className && rec->className != className) || (title && rec->title != title))
            continue;
        if (!best || rec->id < best->id)
            best = rec;
    }
    return best ? HandleOf(best->id) : nullptr;
}

bool PortWindowGetClassName(PortWnd window, wchar* dest, u32 destChars) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec || !dest || !destChars)
        return false;
    StrCopy(dest, rec->className.c_str(), destChars);
    return true;
}

// Null for a child window too, since creation stores its owner as the parent.
PortWnd PortWindowGetOwner(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    return rec ? rec->owner : nullptr;
}

u32 PortWindowGetStyle(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec)
        return 0;
    // The visible, minimized and maximized bits come from the live state rather than from the
    // style given at creation.
    return rec->style | (rec->visible ? WS_VISIBLE : 0) | (rec->minimized ? WS_MINIMIZE : 0) |
           (rec->maximized ? WS_MAXIMIZE : 0);
}

u32 PortWindowGetExStyle(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    return rec ? rec->exStyle : 0;
}

void PortWindowSetUserData(PortWnd window, void* data) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (WindowRec* rec = Lookup(window))
        rec->userData = data;
}

void* PortWindowGetUserData(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    return rec ? rec->userData : nullptr;
}

PortWndProc PortWindowGetProc(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    return rec ? rec->proc : nullptr;
}

// Returns the procedure it replaces, so the new one can pass messages on. A null procedure is
// refused and the old one stays.
PortWndProc PortWindowSetProc(PortWnd window, PortWndProc proc) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec || !proc)
        return nullptr;
    PortWndProc old = rec->proc;
    rec->proc = proc;
    return old;
}

// [SECTION] The engine's window, for the fault path

namespace {

void HideEngineWindow() {
    PortWnd window = nullptr;
    {
        // Only tries the lock, so the fault path never waits for another thread that holds it.
        std::unique_lock<std::recursive_mutex> guard(s_lock, std::try_to_lock);
        if (!guard.owns_lock())
            return;  // the fault came from inside the layer: leave it alone
        // The class name is a plain char string, so it is widened one character at a time to
        // compare with the UTF-16 names.
        std::u16string name;
        for (const char* c = ERROR_ENGINE_WINDOW_CLASS; *c; ++c)
            name.push_back(wchar(*c));
        for (auto& entry : s_windows) {
            WindowRec* rec = entry.second.get();
            if (rec->className == name && !rec->owner && (rec->exStyle & WS_EX_TOPMOST) && rec->visible)
                window = HandleOf(rec->id);
        }
        if (!window)
            return;
        WindowRec* rec = Lookup(window);
        // Changes the record and the native window directly. No procedure is called, as the
        // program has already failed.
        rec->visible = false;
        if (rec->native)
            s_backend->ShowNative(rec->native, SW_HIDE);
        if (s_active == window)
            s_active = nullptr;
        // The next window in z order comes to the front.
        WindowRec* next = nullptr;
        // Picks the visible window with the highest z number; the hidden one no longer qualifies.
        for (auto& entry : s_windows)
            if (entry.second->visible && !entry.second->destroying && (!next || entry.second->zorder > next->zorder))
                next = entry.second.get();
        if (next) {
            // Made the front window in the records as well, so that they agree with the focus
            // asked of the backend.
            next->zorder = s_nextZ++;
            s_active = HandleOf(next->id);
            if (next->native)
                s_backend->FocusNative(next->native);
        }
    }
}

}  // namespace

void PortWindowInstallErrorHook() { ErrorSetHideEngineWindowHook(HideEngineWindow); }

// The window layer's backend-independent half: window records, classes,
// per-thread queues, timers, capture, focus, cursor, caret and key states.
//
// Sections:
// [SECTION] Start-up
// [SECTION] Classes and windows
// [SECTION] Messages
// [SECTION] Timers
// [SECTION] Capture, focus, activation
// [SECTION] Cursor and caret
// [SECTION] Keys and synthetic input
// [SECTION] Update regions
// [SECTION] Input reports
// [SECTION] Keyboard accessibility
// [SECTION] The engine's window, for the fault path
#include "Port/Window/Window.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Port/Window/Backend.h"
#include "Port/Window/Keys.h"

namespace {

constexpr u32 DOUBLE_CLICK_MS = 500;
constexpr i32 DOUBLE_CLICK_PIXELS = 4;
constexpr u32 TIMER_MIN_MS = 10;

struct ThreadQueue;

struct ClassRec {
    std::u16string name;
    PortWndProc proc;
    u32 style;
    PortCursor cursor = nullptr;
};

struct CursorRec {
    void* native;  // the display's cursor, or null
    u32 width, height;
    i32 hotX, hotY;
    u32 standard = 0;  // IDC_* of a shared standard cursor
};

struct WindowRec {
    u64 id;
    std::u16string className;
    PortWndProc proc;
    u32 classStyle;
    u32 style;
    u32 exStyle;
    PortWnd owner;
    PortWnd parent = nullptr;  // a child sits inside this window's client area
    std::u16string title;
    PortRect rect;  // client rectangle, screen coordinates
    PortRect frame = {0, 0, 0, 0};     // thickness of the window's own frame around it
    PortRect restored = {0, 0, 0, 0};  // client rectangle before maximising
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool destroying = false;
    bool trackLeave = false;
    u64 zorder = 0;
    ThreadQueue* queue;
    PortNativeWindow* native = nullptr;
    void* userData = nullptr;
    PortCursor shownCursor = nullptr;  // what the native window shows
    bool dirty = false;        // has an update rectangle
    bool paintTaken = false;   // WM_PAINT for it was taken from the queue
    PortRect update = {0, 0, 0, 0};   // client coordinates
};

struct TimerRec {
    PortWnd window;
    u64 id;
    u32 period;
    u32 due;
    PortTimerProc proc;
};

struct ThreadQueue {
    std::mutex lock;
    std::deque<PortMsg> posted;
    std::vector<TimerRec> timers;
    bool quit = false;
    int quitCode = 0;
    int eventFd = -1;
    int pollFd = -1;  // epoll over the event descriptor and the display
    u32 lastTime = 0;
    PortPoint lastPt = {0, 0};
};

std::recursive_mutex s_lock;
std::unordered_map<u64, std::unique_ptr<WindowRec>> s_windows;
std::vector<ClassRec> s_classes;
std::unordered_map<u64, CursorRec> s_cursors;
PortCursor s_currentCursor = nullptr;
// Never destroyed: queues may be looked at by exit-time code.
std::vector<ThreadQueue*>& s_queues = *new std::vector<ThreadQueue*>;
u64 s_nextId = 1;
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

struct ClickRec {
    PortWnd window = nullptr;
    u32 button = 5;
    u32 time = 0;
    PortPoint pt = {0, 0};
};
ClickRec s_lastClick;

struct CaretRec {
    PortWnd window = nullptr;
    i32 width = 0, height = 0;
    PortPoint pos = {0, 0};
    int hideCount = 1;
};
CaretRec s_caret;

// A thread's queue goes with the thread unless a window of it still exists
// (such a window's messages then wait for nobody, as they would elsewhere).
void ReleaseQueue(ThreadQueue* queue);
struct QueueOwner {
    ThreadQueue* queue = nullptr;
    ~QueueOwner() {
        if (queue)
            ReleaseQueue(queue);
    }
};
thread_local ThreadQueue* t_queue = nullptr;
thread_local QueueOwner t_queueOwner;

PortWnd HandleOf(u64 id) { return reinterpret_cast<PortWnd>(static_cast<uintptr_t>(id)); }
u64 IdOf(PortWnd window) { return static_cast<u64>(reinterpret_cast<uintptr_t>(window)); }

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

ClassRec* LookupClass(const std::u16string& name) {
    for (ClassRec& rec : s_classes)
        if (rec.name == name)
            return &rec;
    return nullptr;
}

// The window rectangle: the client rectangle grown by the window's frame.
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
        const PortRect p = OuterRect(parent);
        return {r.left - p.left, r.top - p.top, r.right - p.left, r.bottom - p.top};
    }
    return r;
}

// Moves the children of a window (and theirs) along with it. Caller holds s_lock.
void ShiftChildren(PortWnd window, i32 dx, i32 dy) {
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

bool IsDescendant(PortWnd window, PortWnd ancestor) {
    for (WindowRec* rec = Lookup(window); rec && rec->parent; rec = Lookup(rec->parent))
        if (rec->parent == ancestor)
            return true;
    return false;
}

// Shows the current cursor on every native window. Caller holds s_lock.
void ApplyCurrentCursor() {
    if (!s_backend)
        return;
    CursorRec* current = LookupCursor(s_currentCursor);
    for (auto& entry : s_windows) {
        WindowRec* rec = entry.second.get();
        if (rec->native && rec->shownCursor != s_currentCursor) {
            rec->shownCursor = s_currentCursor;
            s_backend->SetCursorNative(rec->native, current ? current->native : nullptr);
        }
    }
}

void AddDisplayFd(ThreadQueue* queue) {
    if (!s_backend || queue->pollFd < 0)
        return;
    int fd = s_backend->Fd();
    if (fd < 0)
        return;
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(queue->pollFd, EPOLL_CTL_ADD, fd, &ev);
}

ThreadQueue* QueueForThread() {
    if (t_queue)
        return t_queue;
    ThreadQueue* queue = new ThreadQueue;
    queue->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    queue->pollFd = epoll_create1(EPOLL_CLOEXEC);
    if (queue->pollFd >= 0 && queue->eventFd >= 0) {
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = queue->eventFd;
        epoll_ctl(queue->pollFd, EPOLL_CTL_ADD, queue->eventFd, &ev);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        AddDisplayFd(queue);
        s_queues.push_back(queue);
    }
    t_queue = queue;
    t_queueOwner.queue = queue;
    ThreadSetMessageFd(queue->pollFd);
    return queue;
}

void ReleaseQueue(ThreadQueue* queue) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    for (auto& entry : s_windows)
        if (entry.second->queue == queue)
            return;
    for (size_t i = 0; i < s_queues.size(); ++i) {
        if (s_queues[i] == queue) {
            s_queues.erase(s_queues.begin() + long(i));
            break;
        }
    }
    if (queue->pollFd >= 0)
        close(queue->pollFd);
    if (queue->eventFd >= 0)
        close(queue->eventFd);
    delete queue;
}

void Signal(ThreadQueue* queue) {
    u64 one = 1;
    if (queue->eventFd >= 0)
        (void)!write(queue->eventFd, &one, sizeof one);
}

void Drain(ThreadQueue* queue) {
    u64 value;
    if (queue->eventFd >= 0)
        (void)!read(queue->eventFd, &value, sizeof value);
}

void PostTo(ThreadQueue* queue, PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    PortMsg msg = {window, message, wParam, lParam, TimeGetSystemMs(), s_cursor};
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->posted.push_back(msg);
    Signal(queue);
}

// Posts to the window's thread; false for a bad window. Caller holds s_lock.
bool PostLocked(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    WindowRec* rec = Lookup(window);
    if (!rec)
        return false;
    PostTo(rec->queue, window, message, wParam, lParam);
    return true;
}

PortLParam CallProc(PortWndProc proc, PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    // Foreign code may change the floating-point control state; keep ours.
    u32 csr = _mm_getcsr();
    PortLParam result = proc(window, message, wParam, lParam);
    if (_mm_getcsr() != csr)
        _mm_setcsr(csr);
    return result;
}

// Sends when the window belongs to the calling thread, else posts.
void Deliver(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    PortWndProc proc = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec)
            return;
        if (rec->queue != t_queue) {
            PostTo(rec->queue, window, message, wParam, lParam);
            return;
        }
        proc = rec->proc;
    }
    CallProc(proc, window, message, wParam, lParam);
}

PortWnd RootOf(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    for (;;) {
        if (rec && rec->parent && Lookup(rec->parent)) {
            window = rec->parent;
        } else if (rec && rec->owner && !(rec->style & WS_POPUP) && Lookup(rec->owner)) {
            window = rec->owner;
        } else {
            break;
        }
        rec = Lookup(window);
    }
    return rec ? window : nullptr;
}

u32 MouseKeys() {
    u32 mk = 0;
    if (s_buttons & 1) mk |= MK_LBUTTON;
    if (s_buttons & 2) mk |= MK_MBUTTON;
    if (s_buttons & 4) mk |= MK_RBUTTON;
    if (s_buttons & 8) mk |= MK_XBUTTON1;
    if (s_buttons & 16) mk |= MK_XBUTTON2;
    if (s_keys[VK_SHIFT] & 0x80) mk |= MK_SHIFT;
    if (s_keys[VK_CONTROL] & 0x80) mk |= MK_CONTROL;
    return mk;
}

PortWnd WindowFromPointLocked(PortPoint pt) {
    // The topmost top-level window under the point, then the topmost of its
    // visible children under it, and so on down.
    WindowRec* best = nullptr;
    PortWnd level = nullptr;
    for (;;) {
        WindowRec* found = nullptr;
        for (auto& entry : s_windows) {
            WindowRec* rec = entry.second.get();
            if (rec->parent != level || !rec->visible || rec->minimized || rec->destroying)
                continue;
            const PortRect outer = OuterRect(rec);
            if (pt.x < outer.left || pt.x >= outer.right || pt.y < outer.top || pt.y >= outer.bottom)
                continue;
            if (!found) {
                found = rec;
                continue;
            }
            bool topA = (rec->exStyle & WS_EX_TOPMOST) != 0, topB = (found->exStyle & WS_EX_TOPMOST) != 0;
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

void SetKeyState(u32 vk, bool down) {
    bool was = (s_keys[vk] & 0x80) != 0;
    if (down && !was && (vk == VK_CAPITAL || vk == VK_NUMLOCK || vk == VK_SCROLL))
        s_keys[vk] ^= 1;
    s_keys[vk] = u8((s_keys[vk] & 1) | (down ? 0x80 : 0));
}

void UpdateGeneric() {
    auto side = [](u32 generic, u32 left, u32 right) {
        bool down = ((s_keys[left] | s_keys[right]) & 0x80) != 0;
        s_keys[generic] = u8((s_keys[generic] & 1) | (down ? 0x80 : 0));
    };
    side(VK_SHIFT, VK_LSHIFT, VK_RSHIFT);
    side(VK_CONTROL, VK_LCONTROL, VK_RCONTROL);
    side(VK_MENU, VK_LMENU, VK_RMENU);
}

void ApplyCursorHook() {
    if (s_cursorHook)
        s_cursorHook(s_cursorShape, s_cursorCount >= 0);
}

void DestroyOne(PortWnd window);

}  // namespace

// [SECTION] Start-up

void PortWindowRegisterDisplayBackend(FPortWindowBackendFactory factory) { s_displayFactory = factory; }

bool PortWindowStartup(u32 mode) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!s_backend) {
        if (mode == PORT_WINDOW_AUTO && s_displayFactory)
            s_backend = s_displayFactory();
        if (!s_backend)
            s_backend = PortWindowHeadlessCreate();
        for (ThreadQueue* queue : s_queues)
            AddDisplayFd(queue);
        MemSet(s_keys, 0, sizeof s_keys);
        s_buttons = 0;
        s_backend->GetCursorPos(&s_cursor);
    }
    return s_backend->Fd() >= 0;
}

void PortWindowShutdown() {
    std::vector<PortWnd> all;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        for (auto& entry : s_windows)
            if (!entry.second->owner && !entry.second->parent)
                all.push_back(HandleOf(entry.first));
    }
    for (PortWnd window : all)
        PortWindowDestroy(window);
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    for (auto& entry : s_windows)
        if (s_backend && entry.second->native)
            s_backend->DestroyNative(entry.second->native);
    s_windows.clear();
    for (auto& entry : s_cursors)
        if (s_backend && entry.second.native)
            s_backend->DestroyCursorNative(entry.second.native);
    s_cursors.clear();
    s_currentCursor = nullptr;
    for (ClassRec& rec : s_classes)
        rec.cursor = nullptr;
    int fd = s_backend ? s_backend->Fd() : -1;
    for (ThreadQueue* queue : s_queues) {
        if (fd >= 0 && queue->pollFd >= 0)
            epoll_ctl(queue->pollFd, EPOLL_CTL_DEL, fd, nullptr);
        std::lock_guard<std::mutex> qGuard(queue->lock);
        queue->posted.clear();
        queue->timers.clear();
        queue->quit = false;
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
        if (child) {
            x += Lookup(owner)->rect.left;
            y += Lookup(owner)->rect.top;
        }
        auto rec = std::make_unique<WindowRec>();
        rec->id = s_nextId++;
        rec->className = cls->name;
        rec->proc = cls->proc;
        rec->classStyle = cls->style;
        rec->style = style & ~WS_VISIBLE;
        rec->exStyle = exStyle;
        rec->owner = owner;
        rec->title = title ? title : u"";
        rec->rect = {x, y, x + (width > 0 ? width : 0), y + (height > 0 ? height : 0)};
        rec->queue = queue;
        rec->zorder = s_nextZ++;
        window = HandleOf(rec->id);
        rec->native = s_backend->CreateNative(window, rec->rect, rec->title.c_str(), style, exStyle);
        proc = rec->proc;
        if (child) {
            rec->parent = owner;
            rec->owner = nullptr;
            rec->style &= ~WS_POPUP;
            WindowRec* parentRec = Lookup(owner);
            if (rec->native)
                s_backend->SetParentNative(rec->native, parentRec->native, NativeRect(rec.get()));
            x -= parentRec->rect.left;
            y -= parentRec->rect.top;
        }
        s_windows[rec->id] = std::move(rec);
    }
    if (CallProc(proc, window, WM_CREATE, 0, 0) == -1) {
        PortWindowDestroy(window);
        return nullptr;
    }
    Deliver(window, WM_SIZE, SIZE_RESTORED, PortMakeLParam(width, height));
    Deliver(window, WM_MOVE, 0, PortMakeLParam(x, y));
    if (style & WS_VISIBLE)
        PortWindowShow(window, (style & WS_MAXIMIZE) ? SW_SHOWMAXIMIZED : SW_SHOW);
    return PortWindowIsWindow(window) ? window : nullptr;
}

namespace {

void DestroyOne(PortWnd window) {
    PortWndProc proc;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec || rec->destroying)
            return;
        rec->destroying = true;
        proc = rec->proc;
    }
    // Owned windows go first.
    for (;;) {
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
        for (size_t i = timers.size(); i-- > 0;)
            if (timers[i].window == window)
                timers.erase(timers.begin() + long(i));
    }
    CallProc(proc, window, WM_DESTROY, 0, 0);
    CallProc(proc, window, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (rec) {
        if (rec->native && s_backend)
            s_backend->DestroyNative(rec->native);
        s_windows.erase(rec->id);
    }
}

}  // namespace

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

bool PortWindowExists(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return Lookup(window) != nullptr;
}

bool PortWindowIsWindow(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    return rec && !rec->destroying;
}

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

PortWndProc PortWindowSetProc(PortWnd window, PortWndProc proc) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec || !proc)
        return nullptr;
    PortWndProc old = rec->proc;
    rec->proc = proc;
    return old;
}

bool PortWindowShow(PortWnd window, int command) {
    bool wasVisible, activate = false, sizeChanged = false, ncPaint = false;
    PortRect rect;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec || rec->destroying)
            return false;
        wasVisible = rec->visible;
        bool wasMin = rec->minimized, wasMax = rec->maximized;
        switch (command) {
            case SW_HIDE: rec->visible = false; break;
            case SW_SHOWMINIMIZED:
            case SW_MINIMIZE: rec->visible = true; rec->minimized = true; break;
            case SW_SHOWMAXIMIZED: {
                rec->visible = true;
                rec->minimized = false;
                if (!rec->maximized)
                    rec->restored = rec->rect;
                rec->maximized = true;
                i32 w, h;
                s_backend->GetScreenSize(&w, &h);
                // The window (frame included) covers the screen.
                rec->rect = {rec->frame.left, rec->frame.top, w - rec->frame.right, h - rec->frame.bottom};
                break;
            }
            case SW_RESTORE:
                rec->visible = true;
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
            default: rec->visible = true; rec->minimized = false; break;
        }
        rect = rec->rect;
        sizeChanged = wasMin != rec->minimized || wasMax != rec->maximized;
        activate = rec->visible && !rec->minimized && command != SW_HIDE && !(rec->exStyle & WS_EX_NOACTIVATE);
        if (rec->visible)
            rec->zorder = s_nextZ++;
        if (rec->native) {
            s_backend->ShowNative(rec->native, command);
            if (command == SW_SHOWMAXIMIZED || (command == SW_RESTORE && wasMax && HasFrame(rec)))
                s_backend->MoveNative(rec->native, NativeRect(rec));
        }
        ncPaint = HasFrame(rec) && rec->visible && !rec->minimized && (!wasVisible || sizeChanged);
        if (command == SW_HIDE && s_active == window)
            s_active = nullptr;
    }
    if (!wasVisible && command != SW_HIDE)
        PortWindowInvalidateRect(window, nullptr, false);
    if (sizeChanged) {
        PortWindowInvalidateRect(window, nullptr, false);
        PortWParam kind = PortWindowIsMinimized(window)   ? SIZE_MINIMIZED
                          : PortWindowIsMaximized(window) ? SIZE_MAXIMIZED
                                                          : SIZE_RESTORED;
        Deliver(window, WM_SIZE, kind, PortMakeLParam(rect.right - rect.left, rect.bottom - rect.top));
    }
    if (ncPaint)
        Deliver(window, WM_NCPAINT, 1, 0);
    if (activate)
        PortWindowSetForeground(window);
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

namespace {

// Stores a new client rectangle (screen) and reports what changed; children
// move along. A child's WM_MOVE is relative to its parent's client area.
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
        sized = old.right - old.left != rect.right - rect.left || old.bottom - old.top != rect.bottom - rect.top;
        if (moved)
            ShiftChildren(window, rect.left - old.left, rect.top - old.top);
        if (toNative && rec->native && (moved || sized))
            s_backend->MoveNative(rec->native, NativeRect(rec));
        at = {rect.left, rect.top};
        if (const WindowRec* parent = Lookup(rec->parent))
            at = {rect.left - parent->rect.left, rect.top - parent->rect.top};
        framed = HasFrame(rec);
    }
    if (sized) {
        PortWindowInvalidateRect(window, nullptr, false);
        Deliver(window, WM_SIZE, SIZE_RESTORED, PortMakeLParam(rect.right - rect.left, rect.bottom - rect.top));
    }
    if (moved)
        Deliver(window, WM_MOVE, 0, PortMakeLParam(at.x, at.y));
    if (sized && framed)
        Deliver(window, WM_NCPAINT, 1, 0);
}

}  // namespace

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
    if (parent == window || (parent && IsDescendant(parent, window)))
        return false;
    rec->parent = parent;
    if (parent) {
        rec->style = (rec->style | WS_CHILD) & ~WS_POPUP;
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
        proc = rec->proc;
        outer = OuterRect(rec);
    }
    // The procedure shrinks the window rectangle to its client rectangle.
    PortRect client = outer;
    CallProc(proc, window, WM_NCCALCSIZE, 0, PortLParam(reinterpret_cast<intptr_t>(&client)));
    bool framed;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec || rec->destroying)
            return false;
        auto thick = [](i32 v) { return v > 0 ? (v < 4096 ? v : 4096) : 0; };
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
    if ((from && !a) || (to && !b) || (count && !points))
        return false;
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
    const u64 from = after ? IdOf(after) : 0;
    u64 best = 0;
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
    if (s_backend) {
        s_backend->GetScreenSize(width, height);
    } else {
        *width = 0;
        *height = 0;
    }
}

// [SECTION] Messages

PortLParam PortWindowSend(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    PortWndProc proc;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec)
            return 0;
        proc = rec->proc;
    }
    return CallProc(proc, window, message, wParam, lParam);
}

bool PortWindowPost(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    return PostLocked(window, message, wParam, lParam);
}

void PortWindowPostThreadMessage(u32 message, PortWParam wParam, PortLParam lParam) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    PostTo(QueueForThread(), nullptr, message, wParam, lParam);
}

void PortWindowPostQuit(int exitCode) {
    ThreadQueue* queue = QueueForThread();
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->quit = true;
    queue->quitCode = exitCode;
    Signal(queue);
}

namespace {

bool Matches(const PortMsg& msg, PortWnd window, u32 first, u32 last) {
    if (window && msg.window != window)
        return false;
    if (first == 0 && last == 0)
        return true;
    return msg.message >= first && msg.message <= last;
}

void PumpBackend() {
    IPortWindowBackend* backend;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        backend = s_backend;
    }
    if (backend)
        backend->Pump();
}

}  // namespace

bool PortWindowPeek(PortMsg* msg, PortWnd window, u32 first, u32 last, u32 flags) {
    ASSERT(msg);
    ThreadQueue* queue = QueueForThread();
    PumpBackend();
    for (;;) {
        bool stale = false;
        {
            // Lock order everywhere: the layer's lock, then a queue's.
            std::lock_guard<std::recursive_mutex> layerGuard(s_lock);
            std::lock_guard<std::mutex> guard(queue->lock);
            for (size_t i = 0; i < queue->posted.size(); ++i) {
                const PortMsg& m = queue->posted[i];
                if (!Matches(m, window, first, last))
                    continue;
                *msg = m;
                WindowRec* target = msg->window ? Lookup(msg->window) : nullptr;
                if (msg->window && (!target || target->destroying)) {
                    // The window went away after the post: drop the message.
                    queue->posted.erase(queue->posted.begin() + long(i));
                    stale = true;
                    break;
                }
                if (flags & PM_REMOVE) {
                    queue->posted.erase(queue->posted.begin() + long(i));
                    queue->lastTime = msg->time;
                    queue->lastPt = msg->pt;
                }
                return true;
            }
            if (!stale) {
                if (queue->quit && (first == 0 || (WM_QUIT >= first && WM_QUIT <= last))) {
                    *msg = {nullptr, WM_QUIT, PortWParam(i64(queue->quitCode)), 0, TimeGetSystemMs(), s_cursor};
                    if (flags & PM_REMOVE)
                        queue->quit = false;
                    return true;
                }
                if (first == 0 || (WM_PAINT >= first && WM_PAINT <= last)) {
                    for (auto& entry : s_windows) {
                        WindowRec* rec = entry.second.get();
                        if (!rec->dirty || rec->paintTaken || rec->queue != queue || rec->destroying)
                            continue;
                        PortWnd w = HandleOf(entry.first);
                        if (window && w != window)
                            continue;
                        *msg = {w, WM_PAINT, 0, 0, TimeGetSystemMs(), s_cursor};
                        if (flags & PM_REMOVE)
                            rec->paintTaken = true;
                        return true;
                    }
                }
                u32 now = TimeGetSystemMs();
                for (TimerRec& timer : queue->timers) {
                    if (window && timer.window != window)
                        continue;
                    if (first && (WM_TIMER < first || WM_TIMER > last))
                        break;
                    if (TimeMsDiff(now, timer.due) < 0)
                        continue;
                    *msg = {timer.window, WM_TIMER, PortWParam(timer.id),
                            PortLParam(reinterpret_cast<intptr_t>(timer.proc)), now, s_cursor};
                    if (flags & PM_REMOVE)
                        timer.due = now + timer.period;
                    return true;
                }
                if (queue->posted.empty() && !queue->quit)
                    Drain(queue);
                return false;
            }
        }
    }
}

bool PortWindowWaitMessage(i32 ms) {
    ThreadQueue* queue = QueueForThread();
    u32 start = TimeGetSystemMs();
    for (;;) {
        PortMsg msg;
        if (PortWindowPeek(&msg, nullptr, 0, 0, PM_NOREMOVE))
            return true;
        i32 wait = -1;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            u32 now = TimeGetSystemMs();
            for (const TimerRec& timer : queue->timers) {
                i32 d = TimeMsDiff(timer.due, now);
                if (d < 0)
                    d = 0;
                if (wait < 0 || d < wait)
                    wait = d;
            }
        }
        if (ms >= 0) {
            i32 left = ms - TimeMsDiff(TimeGetSystemMs(), start);
            if (left <= 0)
                return false;
            if (wait < 0 || left < wait)
                wait = left;
        }
        bool buffered = false;
        {
            std::lock_guard<std::recursive_mutex> guard(s_lock);
            buffered = s_backend && s_backend->HasBufferedInput();
        }
        if (buffered)
            continue;
        pollfd p = {queue->pollFd, POLLIN, 0};
        poll(&p, 1, wait);
    }
}

int PortWindowGet(PortMsg* msg, PortWnd window, u32 first, u32 last) {
    ASSERT(msg);
    for (;;) {
        if (PortWindowPeek(msg, window, first, last, PM_REMOVE))
            return msg->message == WM_QUIT ? 0 : 1;
        PortWindowWaitMessage(window || first || last ? 10 : -1);
    }
}

bool PortWindowTranslate(const PortMsg* msg) {
    return msg && (msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN);
}

namespace {

// Moving or sizing a window by its frame: from a press on the caption or a
// border to the release of the button, the pointer's moves place the window.
struct FrameTrack {
    PortWnd window = nullptr;
    i32 hit = 0;
    PortPoint start = {0, 0};
    PortRect outer = {0, 0, 0, 0};   // window rectangle at the press
};
FrameTrack s_track;

void TrackBegin(PortWnd window, i32 hit, PortPoint start) {
    PortRect outer;
    if (!PortWindowGetWindowRect(window, &outer))
        return;
    PortWindowSetCapture(window);
    s_track = {window, hit, start, outer};
}

// Places the window for a pointer at pt (screen).
void TrackTo(PortPoint pt) {
    const FrameTrack t = s_track;
    const i32 dx = pt.x - t.start.x, dy = pt.y - t.start.y;
    PortRect r = t.outer, frame = {0, 0, 0, 0};
    PortWindowGetFrame(t.window, &frame);
    const i32 minW = frame.left + frame.right + 1, minH = frame.top + frame.bottom + 1;
    if (t.hit == HTCAPTION) {
        r = {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
    } else {
        const bool left = t.hit == HTLEFT || t.hit == HTTOPLEFT || t.hit == HTBOTTOMLEFT;
        const bool right = t.hit == HTRIGHT || t.hit == HTTOPRIGHT || t.hit == HTBOTTOMRIGHT;
        const bool top = t.hit == HTTOP || t.hit == HTTOPLEFT || t.hit == HTTOPRIGHT;
        const bool bottom = t.hit == HTBOTTOM || t.hit == HTBOTTOMLEFT || t.hit == HTBOTTOMRIGHT;
        if (left)
            r.left = std::min(r.left + dx, r.right - minW);
        if (right)
            r.right = std::max(r.right + dx, r.left + minW);
        if (top)
            r.top = std::min(r.top + dy, r.bottom - minH);
        if (bottom)
            r.bottom = std::max(r.bottom + dy, r.top + minH);
        // The procedure may correct the rectangle (a minimum size).
        PortWindowSend(t.window, WM_SIZING, PortWParam(t.hit - HTLEFT + WMSZ_LEFT),
                       PortLParam(reinterpret_cast<intptr_t>(&r)));
        if (r.right - r.left < minW)
            r.right = r.left + minW;
        if (r.bottom - r.top < minH)
            r.bottom = r.top + minH;
    }
    PortWindowMove(t.window, r.left + frame.left, r.top + frame.top, r.right - r.left - frame.left - frame.right,
                   r.bottom - r.top - frame.top - frame.bottom);
}

// The mouse message of a press or move over a window's frame.
u32 NonClientMessage(u32 message) {
    switch (message) {
        case WM_MOUSEMOVE: return WM_NCMOUSEMOVE;
        case WM_LBUTTONDOWN: return WM_NCLBUTTONDOWN;
        case WM_LBUTTONUP: return WM_NCLBUTTONUP;
        case WM_LBUTTONDBLCLK: return WM_NCLBUTTONDBLCLK;
        default: return 0;
    }
}

}  // namespace

PortLParam PortWindowDispatch(const PortMsg* msg) {
    if (!msg)
        return 0;
    if (s_track.window) {
        if (!PortWindowIsWindow(s_track.window) || PortWindowGetCapture() != s_track.window) {
            s_track = {};
        } else if (msg->window == s_track.window &&
                   (msg->message == WM_MOUSEMOVE || msg->message == WM_LBUTTONUP)) {
            TrackTo(msg->pt);
            if (msg->message == WM_LBUTTONUP) {
                s_track = {};
                PortWindowReleaseCapture();
            }
            return 0;
        }
    }
    if (msg->message == WM_TIMER && msg->lParam) {
        PortTimerProc proc = reinterpret_cast<PortTimerProc>(static_cast<intptr_t>(msg->lParam));
        u32 csr = _mm_getcsr();
        proc(msg->window, WM_TIMER, u64(msg->wParam), TimeGetSystemMs());
        if (_mm_getcsr() != csr)
            _mm_setcsr(csr);
        return 0;
    }
    if (!msg->window)
        return 0;
    const bool mouse = msg->message >= WM_MOUSEMOVE && msg->message <= WM_XBUTTONDBLCLK &&
                       msg->message != WM_MOUSEWHEEL;
    if (mouse && !PortWindowGetCapture() && PortWindowIsWindow(msg->window)) {
        // Which part of the window the pointer is over, and its cursor there.
        const PortLParam hit =
            PortWindowSend(msg->window, WM_NCHITTEST, 0, PortMakeLParam(msg->pt.x, msg->pt.y));
        PortWindowSend(msg->window, WM_SETCURSOR, PortWParam(reinterpret_cast<uintptr_t>(msg->window)),
                       PortMakeLParam(i32(hit), i32(msg->message)));
        // Over a window's own frame the mouse speaks in frame messages: the
        // hit-test code and the screen point.
        if (hit != HTCLIENT && hit != HTNOWHERE)
            if (u32 nc = NonClientMessage(msg->message))
                return PortWindowSend(msg->window, nc, PortWParam(hit), PortMakeLParam(msg->pt.x, msg->pt.y));
    }
    return PortWindowSend(msg->window, msg->message, msg->wParam, msg->lParam);
}

PortLParam PortWindowDefProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    switch (message) {
        case WM_CLOSE:
            PortWindowDestroy(window);
            return 0;
        case WM_PAINT:
            PortWindowValidateRect(window, nullptr);
            return 0;
        case WM_SYSCOMMAND:
            if ((wParam & 0xFFF0) == SC_CLOSE)
                PortWindowSend(window, WM_CLOSE, 0, 0);
            return 0;
        case WM_SYSKEYDOWN:
            if (wParam == VK_F4 && (u64(lParam) & (1u << 29)))
                PortWindowSend(window, WM_SYSCOMMAND, SC_CLOSE, 0);
            return 0;
        case WM_NCLBUTTONDOWN:
            // The caption moves the window, the borders size it; a maximised
            // window stays where it is.
            if (PortWindowIsMaximized(window))
                return 0;
            if (i32(wParam) == HTCAPTION || (i32(wParam) >= HTLEFT && i32(wParam) <= HTBOTTOMRIGHT))
                TrackBegin(window, i32(wParam), {PortLParamX(lParam), PortLParamY(lParam)});
            return 0;
        case WM_NCHITTEST: {
            PortPoint pt = {PortLParamX(lParam), PortLParamY(lParam)};
            PortRect r = {};
            if (!PortWindowGetWindowRect(window, &r))
                return HTNOWHERE;
            return pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom ? HTCLIENT : HTNOWHERE;
        }
        case WM_SETCURSOR: {
            // A child's parent has the first say.
            if (PortWnd parent = PortWindowGetParent(window))
                if (PortWindowSend(parent, WM_SETCURSOR, wParam, lParam))
                    return 1;
            const i32 hit = i32(i16(PortLoWord(u64(lParam))));
            if (reinterpret_cast<PortWnd>(static_cast<uintptr_t>(wParam)) == window) {
                // Over the window's own frame: the sizing arrows on its
                // borders, the arrow elsewhere.
                switch (hit) {
                    case HTLEFT: case HTRIGHT: PortCursorSet(PortCursorLoadStandard(IDC_SIZEWE)); return 1;
                    case HTTOP: case HTBOTTOM: PortCursorSet(PortCursorLoadStandard(IDC_SIZENS)); return 1;
                    case HTTOPLEFT: case HTBOTTOMRIGHT: PortCursorSet(PortCursorLoadStandard(IDC_SIZENWSE)); return 1;
                    case HTTOPRIGHT: case HTBOTTOMLEFT: PortCursorSet(PortCursorLoadStandard(IDC_SIZENESW)); return 1;
                    case HTCAPTION: case HTMINBUTTON: case HTMAXBUTTON: case HTCLOSE: case HTHELP:
                        PortCursorSet(nullptr);
                        return 1;
                    default: break;
                }
            }
            if (hit != HTCLIENT)
                return 0;
            PortCursor cursor = PortWindowGetClassCursor(window);
            if (!cursor && reinterpret_cast<PortWnd>(static_cast<uintptr_t>(wParam)) != window)
                return 0;  // asked on a child's behalf without a cursor of its own
            PortCursorSet(cursor);
            return 1;
        }
        default:
            (void)lParam;
            return 0;
    }
}

PortPoint PortWindowGetMessagePos() {
    ThreadQueue* queue = QueueForThread();
    std::lock_guard<std::mutex> guard(queue->lock);
    return queue->lastPt;
}

u32 PortWindowGetMessageTime() {
    ThreadQueue* queue = QueueForThread();
    std::lock_guard<std::mutex> guard(queue->lock);
    return queue->lastTime;
}

int PortWindowGetWakeFd() {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!s_backend)
        return -1;
    return QueueForThread()->pollFd;
}

// [SECTION] Timers

u64 PortWindowSetTimer(PortWnd window, u64 id, u32 ms, PortTimerProc proc) {
    ThreadQueue* queue;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        if (window) {
            WindowRec* rec = Lookup(window);
            if (!rec)
                return 0;
            queue = rec->queue;
        } else {
            queue = QueueForThread();
            id = s_nextTimerId++;
        }
    }
    if (ms < TIMER_MIN_MS)
        ms = TIMER_MIN_MS;
    std::lock_guard<std::mutex> guard(queue->lock);
    TimerRec timer = {window, id, ms, TimeGetSystemMs() + ms, proc};
    for (TimerRec& existing : queue->timers) {
        if (existing.window == window && existing.id == id) {
            existing = timer;
            return id;
        }
    }
    queue->timers.push_back(timer);
    Signal(queue);  // a waiting thread recomputes its timeout
    return id;
}

bool PortWindowKillTimer(PortWnd window, u64 id) {
    ThreadQueue* queue;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (window && !rec)
            return false;
        queue = rec ? rec->queue : QueueForThread();
    }
    std::lock_guard<std::mutex> guard(queue->lock);
    for (size_t i = 0; i < queue->timers.size(); ++i) {
        if (queue->timers[i].window == window && queue->timers[i].id == id) {
            queue->timers.erase(queue->timers.begin() + long(i));
            return true;
        }
    }
    return false;
}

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
        WindowRec* root = Lookup(RootOf(window));
        if (root && root->native)
            s_backend->Capture(root->native);
    }
    if (old && old != window)
        Deliver(old, WM_CAPTURECHANGED, 0, PortLParam(reinterpret_cast<intptr_t>(window)));
    return old;
}

bool PortWindowReleaseCapture() {
    PortWnd old;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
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
        PortWnd root = RootOf(window);
        if (PortWindowGetActive() != root)
            PortWindowSetForeground(root);
        std::lock_guard<std::recursive_mutex> guard(s_lock);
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
        old = s_active;
        if (old == root)
            return true;
        s_active = root;
        rec->zorder = s_nextZ++;
    }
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
    rec->trackLeave = true;
    return true;
}

// [SECTION] Cursor and caret

int PortCursorShow(bool show) {
    int count;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        bool was = s_cursorCount >= 0;
        s_cursorCount += show ? 1 : -1;
        count = s_cursorCount;
        bool now = s_cursorCount >= 0;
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
        backend = s_backend;
        if (!backend)
            return false;
        if (s_clipped) {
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
    if (rect && (rect->right <= rect->left || rect->bottom <= rect->top))
        return false;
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
    if (!argb || !width || !height || width > 256 || height > 256 || hotX < 0 || hotY < 0 || u32(hotX) >= width ||
        u32(hotY) >= height)
        return nullptr;
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!s_backend)
        return nullptr;
    CursorRec rec = {s_backend->CreateCursorNative(width, height, argb, hotX, hotY), width, height, hotX, hotY};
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
    if (!rec || rec->standard)
        return false;
    for (ClassRec& cls : s_classes)
        if (cls.cursor == cursor)
            cls.cursor = nullptr;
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
        if (s_backend)
            s_backend->ShowCursor(s_cursorCount >= 0 && !hook);
    }
    ApplyCursorHook();
}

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

// [SECTION] Keys and synthetic input

u16 PortKeyGetState(u32 vk) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (vk > 0xFF)
        return 0;
    u8 state = s_keys[vk];
    return u16(((state & 0x80) ? 0x8000 : 0) | (state & 1));
}

u16 PortKeyGetAsyncState(u32 vk) {
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        if (s_backend) {
            int state = s_backend->AsyncKeyState(vk);
            if (state >= 0)
                return u16(state);
        }
    }
    return PortKeyGetState(vk);
}

bool PortInputSendKey(u32 vk, u32 scan, u32 flags) {
    bool extended = (flags & KEYEVENTF_EXTENDEDKEY) != 0;
    if (!(flags & KEYEVENTF_SCANCODE) || !scan) {
        bool ext = false;
        u32 mapped = PortKeyVkToScan(vk, &ext);
        if (!mapped)
            return false;
        scan = mapped;
        extended = extended || ext;
    }
    IPortWindowBackend* backend;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        backend = s_backend;
    }
    return backend && backend->SendKey(scan, extended, !(flags & KEYEVENTF_KEYUP));
}

bool PortInputSendMouseMove(i32 x, i32 y) {
    IPortWindowBackend* backend;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        backend = s_backend;
    }
    return backend && backend->SendMouseMove(x, y);
}

bool PortInputSendButton(u32 button, bool down) {
    if (button >= 5)
        return false;
    IPortWindowBackend* backend;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        backend = s_backend;
    }
    return backend && backend->SendButton(button, down);
}

bool PortInputSendWheel(i32 delta) {
    IPortWindowBackend* backend;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        backend = s_backend;
    }
    return backend && backend->SendWheel(delta / WHEEL_DELTA);
}

bool PortInputSync(i32 ms) {
    IPortWindowBackend* backend;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        backend = s_backend;
    }
    return backend && backend->Sync(ms);
}

// [SECTION] Update regions

bool PortWindowInvalidateRect(PortWnd window, const PortRect* rect, bool /*erase*/) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec || rec->destroying)
        return false;
    const PortRect client = {0, 0, rec->rect.right - rec->rect.left, rec->rect.bottom - rec->rect.top};
    PortRect r = rect ? *rect : client;
    r.left = std::max(r.left, client.left);
    r.top = std::max(r.top, client.top);
    r.right = std::min(r.right, client.right);
    r.bottom = std::min(r.bottom, client.bottom);
    if (r.left >= r.right || r.top >= r.bottom)
        return true;
    rec->paintTaken = false;
    if (!rec->dirty) {
        rec->update = r;
        rec->dirty = true;
    } else {
        rec->update.left = std::min(rec->update.left, r.left);
        rec->update.top = std::min(rec->update.top, r.top);
        rec->update.right = std::max(rec->update.right, r.right);
        rec->update.bottom = std::max(rec->update.bottom, r.bottom);
    }
    std::lock_guard<std::mutex> qGuard(rec->queue->lock);
    Signal(rec->queue);
    return true;
}

bool PortWindowValidateRect(PortWnd window, const PortRect* rect) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    WindowRec* rec = Lookup(window);
    if (!rec)
        return false;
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
    rec->dirty = false;
    rec->update = {0, 0, 0, 0};
    return true;
}

void PortWindowEndPaint(PortWnd) {}

// [SECTION] Input reports

namespace {

// Where a key reported for target goes (s_lock held): to the focus window
// when none was named; to a child window holding the focus when the display
// reported it for another window of the same top-level window. A display
// gives the keys of a top-level window to the child under the pointer, or to
// the top-level window itself when the pointer is elsewhere; the child that
// was given the focus (a hosted device window after a click) keeps the keys
// wherever the pointer goes. While the top-level window itself holds the
// focus the display's choice stands.
PortWnd KeyTargetLocked(PortWnd target) {
    if (!target)
        return s_focus ? s_focus : s_active;
    WindowRec* focus = s_focus && s_focus != target ? Lookup(s_focus) : nullptr;
    if (!focus || !focus->parent)
        return target;
    auto topOf = [](PortWnd window) {
        for (WindowRec* rec = Lookup(window); rec && rec->parent && Lookup(rec->parent); rec = Lookup(window))
            window = rec->parent;
        return window;
    };
    return topOf(s_focus) == topOf(target) ? s_focus : target;
}

}  // namespace

void PortReportKey(PortWnd target, u32 scan, bool extended, bool down, const wchar* text, u32 textLength,
                   bool useLayout) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    bool numLock = (s_keys[VK_NUMLOCK] & 1) != 0;
    u32 vk = PortKeyMessageVk(scan, extended, numLock);
    u32 sided = vk;
    if (vk == VK_SHIFT)
        sided = scan == 0x36 ? VK_RSHIFT : VK_LSHIFT;
    else if (vk == VK_CONTROL)
        sided = extended ? VK_RCONTROL : VK_LCONTROL;
    else if (vk == VK_MENU)
        sided = extended ? VK_RMENU : VK_LMENU;
    bool wasDown = vk && (s_keys[sided] & 0x80) != 0;
    if (vk) {
        SetKeyState(sided, down);
        if (sided != vk)
            UpdateGeneric();
    }
    target = KeyTargetLocked(target);
    if (!Lookup(target))
        return;
    bool alt = (s_keys[VK_MENU] & 0x80) != 0;
    bool control = (s_keys[VK_CONTROL] & 0x80) != 0;
    bool sys = (alt && !control) || vk == VK_F10 || (vk == VK_MENU && !control);
    u32 message = down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
    PortLParam lParam = PortMakeKeyLParam(1, scan, extended, alt, down ? wasDown : true, !down);
    PostLocked(target, message, vk, lParam);
    if (!down)
        return;
    u32 charMessage = sys ? WM_SYSCHAR : WM_CHAR;
    if (useLayout) {
        bool shift = (s_keys[VK_SHIFT] & 0x80) != 0;
        wchar c = PortKeyChar(scan, extended, shift, control && !alt, (s_keys[VK_CAPITAL] & 1) != 0, numLock);
        if (c)
            PostLocked(target, charMessage, c, lParam);
    } else {
        for (u32 i = 0; i < textLength; ++i)
            PostLocked(target, charMessage, text[i], lParam);
    }
}

void PortReportText(PortWnd target, const wchar* text, u32 length) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    target = KeyTargetLocked(target);
    if (!Lookup(target))
        return;
    for (u32 i = 0; i < length; ++i)
        PostLocked(target, WM_CHAR, text[i], 1);
}

void PortReportMouseMove(i32 screenX, i32 screenY) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    s_cursor = {screenX, screenY};
    PortWnd target = s_capture ? s_capture : WindowFromPointLocked(s_cursor);
    if (s_pointerWindow && s_pointerWindow != target) {
        WindowRec* old = Lookup(s_pointerWindow);
        if (old && old->trackLeave) {
            old->trackLeave = false;
            PostLocked(s_pointerWindow, WM_MOUSELEAVE, 0, 0);
        }
    }
    s_pointerWindow = target;
    WindowRec* rec = Lookup(target);
    if (!rec)
        return;
    PostLocked(target, WM_MOUSEMOVE, MouseKeys(),
               PortMakeLParam(screenX - rec->rect.left, screenY - rec->rect.top));
}

void PortReportButton(u32 button, bool down, i32 screenX, i32 screenY) {
    if (button >= 5)
        return;
    PortWnd target;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        s_cursor = {screenX, screenY};
        target = s_capture ? s_capture : WindowFromPointLocked(s_cursor);
    }
    // A press in an inactive window activates it first.
    if (down && target && !PortWindowGetCapture() && RootOf(target) != PortWindowGetActive() &&
        !(PortWindowGetExStyle(RootOf(target)) & WS_EX_NOACTIVATE))
        PortWindowSetForeground(target);
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (down)
        s_buttons |= 1u << button;
    else
        s_buttons &= ~(1u << button);
    static const u32 s_vk[5] = {0x01, 0x04, 0x02, 0x05, 0x06};
    SetKeyState(s_vk[button], down);
    WindowRec* rec = Lookup(target);
    if (!rec)
        return;
    static const u32 s_down[5] = {WM_LBUTTONDOWN, WM_MBUTTONDOWN, WM_RBUTTONDOWN, WM_XBUTTONDOWN, WM_XBUTTONDOWN};
    static const u32 s_up[5] = {WM_LBUTTONUP, WM_MBUTTONUP, WM_RBUTTONUP, WM_XBUTTONUP, WM_XBUTTONUP};
    u32 message = down ? s_down[button] : s_up[button];
    u32 now = TimeGetSystemMs();
    if (down) {
        bool dbl = (rec->classStyle & CS_DBLCLKS) && s_lastClick.window == target && s_lastClick.button == button &&
                   now - s_lastClick.time <= DOUBLE_CLICK_MS &&
                   std::abs(s_lastClick.pt.x - screenX) <= DOUBLE_CLICK_PIXELS &&
                   std::abs(s_lastClick.pt.y - screenY) <= DOUBLE_CLICK_PIXELS;
        if (dbl) {
            message += 2;  // the double-click message follows each down message
            s_lastClick = ClickRec();
        } else {
            s_lastClick.window = target;
            s_lastClick.button = button;
            s_lastClick.time = now;
            s_lastClick.pt = {screenX, screenY};
        }
    }
    PortWParam wParam = MouseKeys();
    if (button >= 3)
        wParam |= PortWParam(button == 3 ? XBUTTON1 : XBUTTON2) << 16;
    PostLocked(target, message, wParam, PortMakeLParam(screenX - rec->rect.left, screenY - rec->rect.top));
}

void PortReportWheel(i32 delta, i32 screenX, i32 screenY) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    s_cursor = {screenX, screenY};
    PortWnd target = s_focus ? s_focus : s_active;
    if (!Lookup(target))
        return;
    PortWParam wParam = MouseKeys() | (PortWParam(u16(i16(delta))) << 16);
    PostLocked(target, WM_MOUSEWHEEL, wParam, PortMakeLParam(screenX, screenY));
}

void PortReportPointerLeft(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (s_capture)
        return;
    WindowRec* rec = Lookup(window);
    if (rec && rec->trackLeave) {
        rec->trackLeave = false;
        PostLocked(window, WM_MOUSELEAVE, 0, 0);
    }
    if (s_pointerWindow == window)
        s_pointerWindow = nullptr;
}

void PortReportConfigure(PortWnd window, const PortRect& rect) {
    // The native window is the window rectangle; the client lies inside its frame.
    PortRect client = rect;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec)
            return;
        client = {rect.left + rec->frame.left, rect.top + rec->frame.top, rect.right - rec->frame.right,
                  rect.bottom - rec->frame.bottom};
        if (client.right < client.left)
            client.right = client.left;
        if (client.bottom < client.top)
            client.bottom = client.top;
    }
    ApplyRect(window, client, false);
}

void PortReportFocus(PortWnd window, bool gained) {
    if (gained) {
        PortWindowSetForeground(window);
        return;
    }
    PortWnd active = PortWindowGetActive();
    if (!active || active != RootOf(window))
        return;
    PortWnd focus;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        focus = s_focus;
        s_focus = nullptr;
        s_active = nullptr;
        // Keys held when the focus goes are released as far as we know.
        for (u32 vk = 0; vk < 256; ++vk)
            s_keys[vk] &= 1;
    }
    Deliver(active, WM_ACTIVATE, WA_INACTIVE, 0);
    Deliver(active, WM_ACTIVATEAPP, 0, 0);
    if (focus)
        Deliver(focus, WM_KILLFOCUS, 0, 0);
}

void PortReportMinimized(PortWnd window, bool minimized) {
    PortWParam kind;
    PortRect rect;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        WindowRec* rec = Lookup(window);
        if (!rec || rec->destroying || rec->minimized == minimized)
            return;
        rec->minimized = minimized;
        kind = minimized ? SIZE_MINIMIZED : rec->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED;
        rect = rec->rect;
    }
    Deliver(window, WM_SIZE, kind, PortMakeLParam(rect.right - rect.left, rect.bottom - rect.top));
}

void PortReportClose(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    PostLocked(window, WM_CLOSE, 0, 0);
}

void PortReportPost(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    PostLocked(window, message, wParam, lParam);
}

void PortReportExpose(PortWnd window, const PortRect& rect) {
    // The native window is the window rectangle: the client part is
    // invalidated, a part of the frame shown again from the window's image.
    PortRect frame = {0, 0, 0, 0}, client = {0, 0, 0, 0};
    if (!PortWindowGetFrame(window, &frame) || !PortWindowGetClientRect(window, &client))
        return;
    const PortRect inClient = {rect.left - frame.left, rect.top - frame.top, rect.right - frame.left,
                               rect.bottom - frame.top};
    PortWindowInvalidateRect(window, &inClient, false);
    if (inClient.left < 0 || inClient.top < 0 || inClient.right > client.right || inClient.bottom > client.bottom)
        PortWindowRepresent(window, rect);
}

void PortReportWake(PortWnd window) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (WindowRec* rec = Lookup(window)) {
        std::lock_guard<std::mutex> qGuard(rec->queue->lock);
        Signal(rec->queue);
    }
}

// [SECTION] Keyboard accessibility

namespace {
u32 s_stickyKeys = SKF_AVAILABLE | SKF_HOTKEYACTIVE;  // the in-memory record
}  // namespace

bool PortStickyKeysGet(PortStickyKeys* keys) {
    if (!keys || keys->size != sizeof(PortStickyKeys))
        return false;
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    u32 flags = 0;
    keys->flags = s_backend && s_backend->GetStickyKeys(&flags) ? flags : s_stickyKeys;
    return true;
}

bool PortStickyKeysSet(const PortStickyKeys* keys) {
    if (!keys || keys->size != sizeof(PortStickyKeys))
        return false;
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (!s_backend || !s_backend->SetStickyKeys(keys->flags))
        s_stickyKeys = keys->flags | SKF_AVAILABLE;
    return true;
}

// [SECTION] The engine's window, for the fault path

namespace {

void HideEngineWindow() {
    PortWnd window = nullptr;
    {
        std::unique_lock<std::recursive_mutex> guard(s_lock, std::try_to_lock);
        if (!guard.owns_lock())
            return;  // the fault came from inside the layer: leave it alone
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
        rec->visible = false;
        if (rec->native)
            s_backend->ShowNative(rec->native, SW_HIDE);
        if (s_active == window)
            s_active = nullptr;
        // The next window in z order comes to the front.
        WindowRec* next = nullptr;
        for (auto& entry : s_windows)
            if (entry.second->visible && !entry.second->destroying && (!next || entry.second->zorder > next->zorder))
                next = entry.second.get();
        if (next) {
            next->zorder = s_nextZ++;
            s_active = HandleOf(next->id);
            if (next->native)
                s_backend->FocusNative(next->native);
        }
    }
}

}  // namespace

void PortWindowInstallErrorHook() { ErrorSetHideEngineWindowHook(HideEngineWindow); }

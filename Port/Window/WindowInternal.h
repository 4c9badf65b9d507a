// Shared between the files of the window layer's backend-independent half:
// the records of windows, classes, cursors and thread queues, the layer's
// state (all of it guarded by s_lock) and the helpers the files share.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Port/Window/Backend.h"
#include "Port/Window/Window.h"

namespace WindowLayer {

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
    // The result string of the last input-method result the window's thread
    // took from its queue for it.
    std::u16string imeResult;
};

struct TimerRec {
    PortWnd window;
    u64 id;
    u32 period;
    u32 due;
    PortTimerProc proc;
};

// A posted message, with the result string of an input method that goes
// with it (PortWindowPostImeResult).
struct PostedMsg {
    PortMsg msg;
    std::shared_ptr<const std::u16string> imeResult;
};

struct ThreadQueue {
    std::mutex lock;
    std::deque<PostedMsg> posted;
    std::vector<TimerRec> timers;
    bool quit = false;
    int quitCode = 0;
    int eventFd = -1;
    int pollFd = -1;  // epoll over the event descriptor and the display
    u32 lastTime = 0;
    PortPoint lastPt = {0, 0};
    // The keys as of the last key message the thread took from the queue
    // (guarded by s_lock); until keysSynced, those the display reported.
    u8 keys[256] = {};
    bool keysSynced = false;
    // Set by PortWindowInterruptAllWaits from any thread, taken by the
    // thread's next wait.
    std::atomic<bool> interrupted{false};
};

extern std::recursive_mutex s_lock;
extern std::unordered_map<u64, std::unique_ptr<WindowRec>> s_windows;
extern std::vector<ClassRec> s_classes;
extern std::unordered_map<u64, CursorRec> s_cursors;
extern PortCursor s_currentCursor;
// Never destroyed: queues may be looked at by exit-time code.
extern std::vector<ThreadQueue*>& s_queues;
extern u64 s_nextId;
extern u64 s_nextZ;
extern u64 s_nextTimerId;
extern IPortWindowBackend* s_backend;
extern FPortWindowBackendFactory s_displayFactory;

extern PortWnd s_capture;
extern PortWnd s_focus;
extern PortWnd s_active;
extern PortWnd s_pointerWindow;
extern PortPoint s_cursor;
extern int s_cursorCount;
extern u32 s_cursorShape;
extern FPortCursorHook s_cursorHook;
extern bool s_clipped;
extern PortRect s_clip;
extern u8 s_keys[256];  // bit 7 down, bit 0 toggled
extern u32 s_buttons;

struct ClickRec {
    PortWnd window = nullptr;
    u32 button = 5;
    u32 time = 0;
    PortPoint pt = {0, 0};
};
extern ClickRec s_lastClick;

struct CaretRec {
    PortWnd window = nullptr;
    i32 width = 0, height = 0;
    PortPoint pos = {0, 0};
    int hideCount = 1;
    bool blinkOn = true;  // the phase of its blinking
    u32 due = 0;          // when the phase changes next
};
extern CaretRec s_caret;

inline PortWnd HandleOf(u64 id) { return reinterpret_cast<PortWnd>(static_cast<uintptr_t>(id)); }
inline u64 IdOf(PortWnd window) { return static_cast<u64>(reinterpret_cast<uintptr_t>(window)); }

// Records and geometry (Window.cpp). Callers hold s_lock unless said otherwise.
WindowRec* Lookup(PortWnd window);
CursorRec* LookupCursor(PortCursor cursor);
ClassRec* LookupClass(const std::u16string& name);
// The window rectangle: the client rectangle grown by the window's frame.
PortRect OuterRect(const WindowRec* rec);
bool HasFrame(const WindowRec* rec);
// The rectangle the backend places a window at (its window rectangle, frame
// included): a child's is relative to its parent's native window.
PortRect NativeRect(const WindowRec* rec);
// Moves the children of a window (and theirs) along with it.
void ShiftChildren(PortWnd window, i32 dx, i32 dy);
bool IsDescendant(PortWnd window, PortWnd ancestor);
// The top-level window above a child or an owned window (takes s_lock).
PortWnd RootOf(PortWnd window);
PortWnd WindowFromPointLocked(PortPoint pt);
// Stores a new client rectangle (screen) and reports what changed; children
// move along (WindowGeometry.cpp; takes s_lock).
void ApplyRect(PortWnd window, const PortRect& rect, bool toNative);

// Queues (WindowQueue.cpp).
void AddDisplayFd(ThreadQueue* queue);
ThreadQueue* QueueForThread();
void ReleaseQueue(ThreadQueue* queue);
void Signal(ThreadQueue* queue);
void PostTo(ThreadQueue* queue, PortWnd window, u32 message, PortWParam wParam, PortLParam lParam,
            std::shared_ptr<const std::u16string> imeResult = nullptr);
// Posts to the window's thread; false for a bad window. Caller holds s_lock.
bool PostLocked(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam);
PortLParam CallProc(PortWndProc proc, PortWnd window, u32 message, PortWParam wParam, PortLParam lParam);
// Sends when the window belongs to the calling thread, else posts.
void Deliver(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam);
// The calling thread's queue, null when it has none yet.
ThreadQueue* CurrentQueue();
// The window that gets the keys typed into a window: the focus window when
// it is a child in the same top-level window (WindowInput.cpp). Caller holds
// s_lock.
PortWnd KeyTargetLocked(PortWnd target);
// The thread took a key message from its queue: its key states follow it
// (WindowInput.cpp). Caller holds s_lock.
void SyncKeyMessage(ThreadQueue* queue, const PortMsg& msg);

// The caret on the display (WindowCaret.cpp; none of these are called with
// s_lock held). CaretSync brings the display up to the caret's record and the
// focus; CaretTick blinks it on the thread of its window's queue, and
// CaretWaitMs tells that thread when to tick next (-1: no need).
void CaretSync();
void CaretTick(ThreadQueue* queue);
i32 CaretWaitMs(ThreadQueue* queue);
// The caret's rectangle (client coordinates) as the display shows it in the
// window now; false when it shows none there.
bool CaretShownIn(PortWnd window, PortRect* rect);
// Shows a part of the window's client area again from its image (caret and all).
void RepresentClient(PortWnd window, const PortRect& rect);

}  // namespace WindowLayer

using namespace WindowLayer;

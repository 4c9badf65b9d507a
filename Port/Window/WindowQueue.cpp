// The per-thread message queues: posting, sending, peeking and waiting, the
// wake descriptor, and timers.
#include "Port/Window/Window.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <mutex>

#include "Core/Basics/Error.h"
#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Port/Window/Backend.h"
#include "Port/Window/WindowInternal.h"

namespace {

constexpr u32 TIMER_MIN_MS = 10;

// A thread's queue goes with the thread unless a window of it still exists
// (such a window's messages then wait for nobody, as they would elsewhere).
struct QueueOwner {
    // Null until QueueForThread fills it in, so a thread that never touched a queue releases
    // nothing on exit.
    ThreadQueue* queue = nullptr;
    ~QueueOwner() {
        if (queue)
            ReleaseQueue(queue);
    }
};
// Null until the thread's first QueueForThread. Deliver compares it with a window's queue to tell
// whether the window belongs to the calling thread.
thread_local ThreadQueue* t_queue = nullptr;
thread_local QueueOwner t_queueOwner;
// Set by PortWindowInterruptWait (also from a signal handler), taken by the
// thread's next wait.
thread_local volatile sig_atomic_t t_interrupted = 0;

}  // namespace

namespace WindowLayer {

// Puts the display connection into the queue's epoll set beside the eventfd, so one poll on pollFd
// wakes for posted messages and for display input alike. Does nothing while there is no backend or
// no descriptor. QueueForThread calls it with s_lock held, which guards s_backend.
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

// Returns the calling thread's queue and creates it on first use. A descriptor that could not be
// created stays negative, and the code that uses it tests for that first.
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
    // The epoll descriptor is handed over, not the eventfd, so a wait on it also notices display
    // input.
    ThreadSetMessageFd(queue->pollFd);
    return queue;
}

ThreadQueue* CurrentQueue() { return t_queue; }

// Gives the queue up only when no window record points to it any more, since those records hold
// the bare pointer. With a window left it returns early and keeps the queue, its entry in s_queues
// and its descriptors.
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

// Adds one to the eventfd's counter, which keeps pollFd readable until Drain. Signals add up
// rather than queue: three of them make the counter 3, and a single read takes it back to 0. The
// descriptor does not block, and a write refused by a full counter still leaves it readable.
void Signal(ThreadQueue* queue) {
    u64 one = 1;
    if (queue->eventFd >= 0)
        (void)!write(queue->eventFd, &one, sizeof one);
}

// Returns at once when the counter is already 0, because the descriptor was opened with
// EFD_NONBLOCK.
void Drain(ThreadQueue* queue) {
    u64 value;
    if (queue->eventFd >= 0)
        (void)!read(queue->eventFd, &value, sizeof value);
}

// Stamps the message with the time and cursor position of the post, not of its later retrieval.
// The signal is sent under the queue's lock because PortWindowPeek tests for an empty queue and
// drains under that same lock; a post therefore cannot fall between the two and lose its wake-up.
void PostTo(ThreadQueue* queue, PortWnd window, u32 message, PortWParam wParam, PortLParam lParam,
            std::shared_ptr<const std::u16string> imeResult) {
    PortMsg msg = {window, message, wParam, lParam, TimeGetSystemMs(), s_cursor};
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->posted.push_back({msg, std::move(imeResult)});
    Signal(queue);
}

// Caller holds s_lock, which keeps the record and its queue in place between the lookup and the
// post.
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
    // The register also holds sticky exception flags, so a procedure that merely raised one, for
    // instance by an inexact result, takes the restore as well.
    if (_mm_getcsr() != csr)
        _mm_setcsr(csr);
    return result;
}

// Calls the window's procedure directly when the window belongs to this thread and posts the
// message otherwise, so the procedure's result is not available to the caller. A window that no
// longer exists swallows the message.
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
        // Only the pointer is taken under the lock. The procedure runs after the lock is released,
        // so it does not hold up other threads that need the layer.
        proc = rec->proc;
    }
    CallProc(proc, window, message, wParam, lParam);
}

}  // namespace WindowLayer

// [SECTION] Messages

PortLParam PortWindowSend(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    // The procedure runs on the calling thread whichever queue owns the window, unlike in Deliver.
    // A result of 0 can mean an unknown window as well as the procedure's own answer.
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

// Goes to the calling thread's own queue. With a null window the message skips the check for
// vanished windows in PortWindowPeek, but a peek for one particular window does not find it.
void PortWindowPostThreadMessage(u32 message, PortWParam wParam, PortLParam lParam) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    PostTo(QueueForThread(), nullptr, message, wParam, lParam);
}

void PortWindowPostQuit(int exitCode) {
    // Fetched before the queue's lock is taken, because creating a queue takes s_lock, which comes
    // first in the lock order.
    ThreadQueue* queue = QueueForThread();
    std::lock_guard<std::mutex> guard(queue->lock);
    // Quit is a flag, not a queued message: PortWindowPeek reports it only once no posted message
    // matches. Two calls before it is taken give one WM_QUIT with the later exit code.
    queue->quit = true;
    queue->quitCode = exitCode;
    Signal(queue);
}

namespace {

// A null window accepts every message, and 0 for both bounds switches the range test off.
// Otherwise both ends of the range count.
bool Matches(const PortMsg& msg, PortWnd window, u32 first, u32 last) {
    if (window && msg.window != window)
        return false;
    if (first == 0 && last == 0)
        return true;
    return msg.message >= first && msg.message <= last;
}

// Reads the pointer under the lock but pumps without it, so other threads can use the layer while
// the backend handles its input.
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

// Looks for a match in a fixed order: posted messages, quit, paint, then timers. Only the first
// kind is stored in the queue as messages; the others are made up here from flags and due times.
// Without PM_REMOVE the state behind the returned message stays, and the next peek can find it
// again.
bool PortWindowPeek(PortMsg* msg, PortWnd window, u32 first, u32 last, u32 flags) {
    ASSERT(msg);
    ThreadQueue* queue = QueueForThread();
    PumpBackend();
    CaretTick(queue);
    // Runs again only after a message of a vanished window was dropped. With such a message ahead
    // of a good one, the first pass erases it and the second returns the good one.
    for (;;) {
        bool stale = false;
        {
            // Lock order everywhere: the layer's lock, then a queue's.
            std::lock_guard<std::recursive_mutex> layerGuard(s_lock);
            std::lock_guard<std::mutex> guard(queue->lock);
            for (size_t i = 0; i < queue->posted.size(); ++i) {
                const PortMsg& m = queue->posted[i].msg;
                if (!Matches(m, window, first, last))
                    continue;
                *msg = m;
                // From here on the copy in msg is used, since either erase below invalidates what
                // m refers to. A message of a vanished window is dropped even under PM_NOREMOVE.
                WindowRec* target = msg->window ? Lookup(msg->window) : nullptr;
                if (msg->window && (!target || target->destroying)) {
                    // The window went away after the post: drop the message.
                    queue->posted.erase(queue->posted.begin() + long(i));
                    stale = true;
                    break;
                }
                if (flags & PM_REMOVE) {
                    // The window reads an input method's result while it
                    // handles the message that brought it.
                    if (queue->posted[i].imeResult && target)
                        target->imeResult = *queue->posted[i].imeResult;
                    queue->posted.erase(queue->posted.begin() + long(i));
                    // Only a removed posted message updates these two, which
                    // PortWindowGetMessageTime and PortWindowGetMessagePos return. Quit, paint and
                    // timer messages leave them alone.
                    queue->lastTime = msg->time;
                    queue->lastPt = msg->pt;
                    // Done on removal only, so looking at a key message first and taking it
                    // afterwards syncs it once.
                    if (msg->message == WM_KEYDOWN || msg->message == WM_KEYUP || msg->message == WM_SYSKEYDOWN ||
                        msg->message == WM_SYSKEYUP)
                        SyncKeyMessage(queue, *msg);
                }
                return true;
            }
            if (!stale) {
                // The window filter is not applied to quit: a peek for a single window gets it
                // too.
                if (queue->quit && (first == 0 || (WM_QUIT >= first && WM_QUIT <= last))) {
                    *msg = {nullptr, WM_QUIT, PortWParam(i64(queue->quitCode)), 0, TimeGetSystemMs(), s_cursor};
                    if (flags & PM_REMOVE)
                        queue->quit = false;
                    return true;
                }
                // Paint comes from the window's dirty flag, so repeated invalidations before the
                // peek yield one message. paintTaken keeps a removed paint from being handed out
                // again while dirty is still set.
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
                    // The range test comes out the same for all timers, so the first failure ends
                    // the search.
                    if (first && (WM_TIMER < first || WM_TIMER > last))
                        break;
                    // A timer due at 1000 gives -10 at time 990 and is passed over; at 1000 the
                    // difference is 0 and it fires.
                    if (TimeMsDiff(now, timer.due) < 0)
                        continue;
                    *msg = {timer.window, WM_TIMER, PortWParam(timer.id),
                            PortLParam(reinterpret_cast<intptr_t>(timer.proc)), now, s_cursor};
                    // Counted from now, not from the old due time, so missed ticks merge into one.
                    // A timer of period 100 that was due at 1000 and is taken at 1250 is next due
                    // at 1350.
                    if (flags & PM_REMOVE)
                        timer.due = now + timer.period;
                    return true;
                }
                // A posted message that did not fit the filter, or a pending quit, leaves the
                // descriptor readable so that the thread's next wait still notices it.
                if (queue->posted.empty() && !queue->quit)
                    Drain(queue);
                return false;
            }
        }
    }
}

// Waits until any message is available and leaves it in place for a later peek. Returns false on
// an interrupt or when ms runs out; a negative ms sets no limit, and 0 still looks once. A waiting
// message wins over an interrupt, which then stays set for a later wait.
bool PortWindowWaitMessage(i32 ms) {
    ThreadQueue* queue = QueueForThread();
    u32 start = TimeGetSystemMs();
    for (;;) {
        PortMsg msg;
        if (PortWindowPeek(&msg, nullptr, 0, 0, PM_NOREMOVE))
            return true;
        // Checked after the peek has drained the wake descriptor: an
        // interrupt that comes later writes it again, so the poll below
        // returns at once.
        if (t_interrupted || queue->interrupted.exchange(false)) {
            t_interrupted = 0;
            return false;
        }
        // Ends up as the shortest of the next timer, the caret's blink and the caller's remaining
        // time; -1 makes poll wait without limit.
        i32 wait = -1;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            u32 now = TimeGetSystemMs();
            for (const TimerRec& timer : queue->timers) {
                i32 d = TimeMsDiff(timer.due, now);
                // A timer may have come due since the peek above. Left negative, its value would
                // count as no limit in the tests that follow.
                if (d < 0)
                    d = 0;
                if (wait < 0 || d < wait)
                    wait = d;
            }
        }
        const i32 caret = CaretWaitMs(queue);  // its next blink
        if (caret >= 0 && (wait < 0 || caret < wait))
            wait = caret;
        if (ms >= 0) {
            // Recomputed on each round, so wake-ups without a message do not stretch the limit.
            // With ms 50 and 30 already gone, 20 are left, which beats a timer due in 35.
            i32 left = ms - TimeMsDiff(TimeGetSystemMs(), start);
            if (left <= 0)
                return false;
            if (wait < 0 || left < wait)
                wait = left;
        }
        // Input the backend has already read into its own buffer no longer shows on the
        // descriptor, and the poll would sleep over it. Going round again lets the peek pump it.
        bool buffered = false;
        {
            std::lock_guard<std::recursive_mutex> guard(s_lock);
            buffered = s_backend && s_backend->HasBufferedInput();
        }
        if (buffered)
            continue;
        pollfd p = {queue->pollFd, POLLIN, 0};
        // The result is not needed: after a wake-up, a timeout or a signal alike, the loop peeks
        // again and decides from there.
        poll(&p, 1, wait);
    }
}

void PortWindowInterruptWait() {
    t_interrupted = 1;
    // Only the thread's own queue, and only a write: safe in a handler.
    if (ThreadQueue* queue = t_queue)
        Signal(queue);
}

void PortWindowInterruptAllWaits() {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    for (ThreadQueue* queue : s_queues) {
        // The flag is stored before the signal, so a thread woken by it finds the flag set. It
        // sits in the queue because t_interrupted of another thread cannot be reached from here.
        queue->interrupted.store(true);
        Signal(queue);
    }
}

// Removes and returns the next matching message: 0 for WM_QUIT, 1 for anything else. An
// interrupted or timed-out wait only leads to another peek and does not end the call.
int PortWindowGet(PortMsg* msg, PortWnd window, u32 first, u32 last) {
    ASSERT(msg);
    for (;;) {
        if (PortWindowPeek(msg, window, first, last, PM_REMOVE))
            return msg->message == WM_QUIT ? 0 : 1;
        PortWindowWaitMessage(window || first || last ? 10 : -1);
    }
}

// Only tells whether the message is a key press; nothing is posted, and a null msg gives false.
bool PortWindowTranslate(const PortMsg* msg) {
    return msg && (msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN);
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

// The descriptor stays the queue's property, and ReleaseQueue closes it. It turns readable for
// signals and display input but not for a timer coming due, because timers exist only as computed
// timeouts.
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
        // A window's timer goes into the queue of the thread that owns the window, which need not
        // be the caller. Without a window the passed id is ignored and a fresh one is returned, so
        // each such call adds a timer.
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
    // Setting a window's timer again under the same id replaces its period and procedure and
    // starts the interval over.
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
        // A null window means a timer of the calling thread, so only that thread can remove it.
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

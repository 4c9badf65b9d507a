/*
 * Runs threads as reference-counted objects and keeps per-thread state beside them: a serial, a
 * must-not-block mark and a message descriptor. ThreadCreate links the object into a list and
 * starts ThreadEntry, which runs the body, unlinks the object and drops the references held for
 * the list and the body. A body sleeps in Wait; Wake and StopAndWait end that sleep through the
 * same auto-reset event, and the stop flag tells the two apart. One lock guards the list and
 * another the live serials, while an atomic joined flag lets a single party join or detach the
 * system thread.
 */
#include "Core/Common/Thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/Time.h"
#include "Core/Platform/Linux/ErrorLinux.h"

namespace {

CCritSect s_threadLock;
thread_local bool t_mustNotBlock = false;
thread_local int t_messageFd = -1;
std::atomic<bool> s_failNextCreate{false};

// Built at the first call. ThreadCreate links every thread here, whether or not SetWatched is
// called on it; hold s_threadLock around any use.
TList<Platform::CThread>& WatchedList() {
    static TList<Platform::CThread> s_list(LIST_LINK_OFFSET(Platform::CThread, m_link));
    return s_list;
}

// The serials of the threads that took one and have not ended. Never freed:
// threads may end while the process's statics go.
struct LiveSerials {
    std::mutex lock;
    std::vector<u64> serials;
};
LiveSerials& Live() {
    static LiveSerials* s_live = new LiveSerials;
    return *s_live;
}
// Starts at 1 because 0 stands for "no serial" in the slot and in the functions that take one.
std::atomic<u64> s_nextSerial{1};

// Taken at a thread's first ThreadSerial; its end takes the serial out of
// the live list.
struct ThreadSerialSlot {
    u64 serial = 0;
    ~ThreadSerialSlot() {
        if (!serial)
            return;
        LiveSerials& live = Live();
        std::lock_guard<std::mutex> hold(live.lock);
        std::erase(live.serials, serial);
    }
};
thread_local ThreadSerialSlot t_serial;

}  // namespace

u64 ThreadSerial() {
    if (!t_serial.serial) {
        const u64 serial = s_nextSerial.fetch_add(1);
        LiveSerials& live = Live();
        std::lock_guard<std::mutex> hold(live.lock);
        live.serials.push_back(serial);
        t_serial.serial = serial;
    }
    return t_serial.serial;
}

void ThreadSerialEnd(u64 serial) {
    if (!serial)
        return;
    // A thread that ends its own serial also clears its slot, so its next ThreadSerial takes a new
    // number and the slot's destructor has nothing left to erase.
    if (t_serial.serial == serial)
        t_serial.serial = 0;
    LiveSerials& live = Live();
    std::lock_guard<std::mutex> hold(live.lock);
    std::erase(live.serials, serial);
}

bool ThreadSerialRunning(u64 serial) {
    if (!serial)
        return false;
    // The caller's own serial is answered without the lock.
    if (serial == t_serial.serial)
        return true;
    LiveSerials& live = Live();
    std::lock_guard<std::mutex> hold(live.lock);
    return std::find(live.serials.begin(), live.serials.end(), serial) != live.serials.end();
}

u32 ThreadTickMs() {
    return TimeGetSystemMs();
}

CCritSect& ThreadGetLock() { return s_threadLock; }
TList<Platform::CThread>& ThreadGetWatchedList() { return WatchedList(); }

bool ThreadIsMustNotBlock() { return t_mustNotBlock; }
void ThreadSetMustNotBlock(bool mustNotBlock) { t_mustNotBlock = mustNotBlock; }

void AssertCanWait(const char file[], int line) {
    if (t_mustNotBlock)
        ErrorAssertFailed("AssertCanWait", file, line);
}

void ThreadSleep(u32 ms) {
    ASSERT_CAN_WAIT();
    timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep stores the time left in ts, so the loop sleeps
    // only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void ThreadSetMessageFd(int fd) { t_messageFd = fd; }

void ThreadSleepOrMessage(i32 ms) {
    // A negative time must not reach poll, which would take it as no time-out at all.
    if (ms <= 0)
        return;
    if (t_messageFd >= 0) {
        pollfd p = {t_messageFd, POLLIN, 0};
        // Ends early when the descriptor becomes readable, and also when a signal arrives, since
        // poll is not repeated. The message itself is left unread for the caller.
        poll(&p, 1, ms);
        return;
    }
    timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void ThreadSetDebuggerName(const wchar* name) {
    char narrow[THREAD_NAME_CHARS];
    StrWideToNarrow(narrow, name, THREAD_NAME_CHARS);
    // A longer name would make pthread_setname_np fail and set nothing, so it is cut to fit.
    char shortName[16];  // the system keeps 15 characters
    StrCopy(shortName, narrow, sizeof shortName);
    pthread_setname_np(pthread_self(), shortName);
}

void ThreadTestFailNextCreate() { s_failNextCreate.store(true); }

// ---------------------------------------------------------------------------
// CThread
// ---------------------------------------------------------------------------

namespace Platform {

// The wake event is auto-reset and starts unsignalled: a Wake that comes while the thread is busy
// is kept for its next Wait, and several such wakes merge into one.
CThread::CThread(FThreadBody body, void* param, const wchar* name)
    : m_wakeEvent(false, true), m_body(body), m_param(param) {
    StrCopy(m_name, name ? name : u"", THREAD_NAME_CHARS);
}

CThread::~CThread() {
    if (m_started && !__atomic_exchange_n(&m_joined, 1u, __ATOMIC_SEQ_CST)) {
        // The last reference went away without StopAndWait: on the thread
        // itself it cannot wait for its own end, elsewhere the thread is
        // past its body and ends at once.
        if (pthread_equal(m_handle, pthread_self()))
            pthread_detach(m_handle);
        else
            pthread_join(m_handle, nullptr);
    }
    if (m_link.IsLinked()) {
        CCritSectLock lock(s_threadLock);
        m_link.Unlink();
    }
}

void CThread::Release() {
    ASSERTMSG(__atomic_load_n(&m_refCount, __ATOMIC_SEQ_CST), "m_refCount.count");
    if (__atomic_sub_fetch(&m_refCount, 1u, __ATOMIC_ACQ_REL) == 0) {
        this->~CThread();
        MemFree(this);
    }
}

void CThread::AddRef() { __atomic_add_fetch(&m_refCount, 1u, __ATOMIC_SEQ_CST); }

u32 CThread::RefCount() const { return __atomic_load_n(&m_refCount, __ATOMIC_SEQ_CST); }

void CThread::StopAndWait() {
    ASSERT(!m_started || !pthread_equal(m_handle, pthread_self()));
    ASSERT_CAN_WAIT();
    // The flag goes up before the event is set, so a Wait woken by this Set finds it and returns
    // THREAD_WAIT_STOP. A body that does not call Wait has to notice the flag itself, or the join
    // below lasts until it returns.
    __atomic_store_n(&m_stopRequested, 1u, __ATOMIC_SEQ_CST);
    m_wakeEvent.Set();
    // The exchange picks one party to join, because a pthread handle may be joined only once; the
    // destructor makes the same test.
    if (m_started && !__atomic_exchange_n(&m_joined, 1u, __ATOMIC_SEQ_CST))
        pthread_join(m_handle, nullptr);
}

void CThread::Wake() { m_wakeEvent.Set(); }

void CThread::SetWatched() { __atomic_store_n(&m_watched, 1u, __ATOMIC_RELAXED); }

void CThread::MarkAwake() {
    __atomic_store_n(&m_awakeSince, ThreadTickMs(), __ATOMIC_RELAXED);
    __atomic_store_n(&m_awake, 1u, __ATOMIC_RELAXED);
}

u32 CThread::Wait(u32 ms) {
    MarkAsleep();
    bool signalled = m_wakeEvent.Wait(ms);
    MarkAwake();
    if (!signalled)
        return THREAD_WAIT_TIMEOUT;
    // A stop wins over a plain wake. The wait has used up the signal, so a body told to stop
    // should return: another Wait without a time-out would sleep until the next Wake.
    return __atomic_load_n(&m_stopRequested, __ATOMIC_SEQ_CST) ? THREAD_WAIT_STOP : THREAD_WAIT_WOKEN;
}

void* ThreadEntry(void* arg) {
    CThread* thread = static_cast<CThread*>(arg);
    ErrorThreadInitSignalStack();
    __atomic_store_n(&thread->m_threadId, CurrentThreadId(), __ATOMIC_RELEASE);
    PerfIncrement(PERF_THREADS_STARTED);
    PerfIncrement(PERF_THREADS_RUNNING);
    ThreadSetDebuggerName(thread->m_name);

    u32 result = thread->m_body(thread, thread->m_param);

    {
        // Unlinked before the list's reference is dropped: whoever finds the thread in the list
        // while holding s_threadLock can rely on that reference.
        CCritSectLock lock(s_threadLock);
        WatchedList().Unlink(thread);
    }
    thread->Release();  // the list's reference
    PerfDecrement(PERF_THREADS_RUNNING);
    ErrorThreadShutdownSignalStack();
    // Possibly the last reference, in which case the destructor runs on this very thread and
    // detaches it. The object must not be touched after this, which is why the result was saved
    // before.
    thread->Release();  // the body's reference
    return reinterpret_cast<void*>(std::uintptr_t(result));
}

}  // namespace Platform

bool ThreadCreate(FThreadBody body, void* param, const wchar* name, IThread** out) {
    using Platform::CThread;
    if (out)
        *out = nullptr;
    void* block = MEMALLOC(sizeof(CThread));
    CThread* thread = new (block) CThread(body, param, name);

    {
        CCritSectLock lock(s_threadLock);
        // Counted before linking, so the list does not show an object it holds no reference to.
        thread->AddRef();  // the list's
        WatchedList().LinkTail(thread);
    }
    thread->AddRef();  // the body's
    thread->MarkAwake();

    // The creator's own reference keeps the object alive until the handle
    // is stored, even when the body ends at once.
    thread->AddRef();
    // Set before pthread_create, which makes earlier writes visible to the new thread.
    thread->m_started = true;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The exchange clears the test's request, so just one create fails, with the error
    // pthread_create gives when resources run out.
    int err = s_failNextCreate.exchange(false) ? EAGAIN : 0;
    if (!err)
        err = pthread_create(&thread->m_handle, &attr, Platform::ThreadEntry, thread);
    pthread_attr_destroy(&attr);
    if (err) {
        LogPrintf(LOG_ERROR, "ThreadCreate failed (%d)", err);
        // Never go on with a thread that does not exist: take back the
        // references the body and the list would have dropped.
        thread->m_started = false;
        {
            CCritSectLock lock(s_threadLock);
            WatchedList().Unlink(thread);
        }
        // Three references were added by now: the list's, the body's and the creator's.
        // ThreadEntry never ran, so all three are dropped here, and *out stays null.
        thread->Release();
        thread->Release();
        thread->Release();
        ErrorAssertFailed("_beginthreadex", __FILE__, __LINE__);
        return false;
    }
    if (out) {
        // The caller's own reference, taken while the creator's still holds the object; the caller
        // has to release it. Without out, the thread lives on the list's and the body's references
        // alone.
        thread->AddRef();
        *out = thread;
    }
    thread->Release();  // the creator's
    return true;
}

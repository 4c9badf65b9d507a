// Core threads: reference-counted, named thread objects with a wake event and
// a stop request, the process-wide list of watched threads, the waiting
// operations and the rule that pool workers must never block.
#pragma once

#include <pthread.h>

#include "Core/Basics/Types.h"
#include "Core/Collections/List.h"
#include "Core/Common/Sync.h"

// ---------------------------------------------------------------------------
// Interfaces
// ---------------------------------------------------------------------------

// The reference count of Core objects: Release destroys the object when the
// count reaches 0.
class IRefCount {
public:
    virtual void Release() = 0;
    virtual void AddRef() = 0;
    virtual u32 RefCount() const = 0;
    virtual ~IRefCount() = default;
};

// The owner's view of a thread.
class IThread : public IRefCount {
public:
    // Requests a stop, wakes the thread and waits until it has ended. Not to
    // be called by the thread itself.
    virtual void StopAndWait() = 0;
    virtual void Wake() = 0;
};

enum EThreadWait : u32 {
    THREAD_WAIT_STOP = 0,     // a stop was requested
    THREAD_WAIT_TIMEOUT = 1,  // the time passed (or the wait failed)
    THREAD_WAIT_WOKEN = 2,    // woken without a stop request
};

// The body's view of its own thread.
class IThreadContext {
public:
    // Opts the thread in to the hang check of the deadlock watchdog.
    virtual void SetWatched() = 0;
    // Waits for at most ms (SYNC_INFINITE: no limit) for a wake-up; returns
    // an EThreadWait value.
    virtual u32 Wait(u32 ms) = 0;

protected:
    ~IThreadContext() = default;
};

typedef u32 (*FThreadBody)(IThreadContext* context, void* param);

constexpr u32 THREAD_NAME_CHARS = 64;  // 63 significant characters and the terminator

class IThread;
bool ThreadCreate(FThreadBody body, void* param, const wchar* name, IThread** out);

// ---------------------------------------------------------------------------
// Thread object
// ---------------------------------------------------------------------------

namespace Platform {

class CThread final : public IThread, public IThreadContext {
public:
    // IRefCount
    void Release() override;
    void AddRef() override;
    u32 RefCount() const override;
    // IThread
    void StopAndWait() override;
    void Wake() override;
    // IThreadContext
    void SetWatched() override;
    u32 Wait(u32 ms) override;

    const wchar* GetName() const { return m_name; }
    u32 GetThreadId() const { return __atomic_load_n(&m_threadId, __ATOMIC_ACQUIRE); }
    pthread_t GetHandle() const { return m_handle; }
    bool IsWatched() const { return __atomic_load_n(&m_watched, __ATOMIC_RELAXED) != 0; }
    bool IsAwake() const { return __atomic_load_n(&m_awake, __ATOMIC_RELAXED) != 0; }
    u32 GetAwakeSince() const { return __atomic_load_n(&m_awakeSince, __ATOMIC_RELAXED); }
    void SetAwakeSince(u32 ms) { __atomic_store_n(&m_awakeSince, ms, __ATOMIC_RELAXED); }
    // The awake flag and time, kept by the thread itself around every wait.
    void MarkAsleep() { __atomic_store_n(&m_awake, 0u, __ATOMIC_RELAXED); }
    void MarkAwake();

    // The link in the watched-thread list (guarded by the thread lock).
    TLink<CThread> m_link;

private:
    friend bool ::ThreadCreate(FThreadBody body, void* param, const wchar* name, IThread** out);
    friend void* ThreadEntry(void* arg);

    CThread(FThreadBody body, void* param, const wchar* name);
    ~CThread() override;

    u32 m_refCount = 0;
    u32 m_stopRequested = 0;
    u32 m_watched = 0;
    u32 m_awake = 0;
    u32 m_awakeSince = 0;
    CSyncEvent m_wakeEvent;
    pthread_t m_handle = {};
    bool m_started = false;  // m_handle names a thread not yet joined or detached
    u32 m_joined = 0;
    u32 m_threadId = 0;
    FThreadBody m_body;
    void* m_param;
    wchar m_name[THREAD_NAME_CHARS];
};

}  // namespace Platform

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// Creates and starts a thread running body(context, param). When out is
// given it receives the thread with one reference the caller releases.
// On failure (reported through the log and an assertion) returns false and
// stores null: the caller never gets a thread that does not run.
bool ThreadCreate(FThreadBody body, void* param, const wchar* name, IThread** out);

// Assertion "AssertCanWait" at the given position when the calling thread
// must not block (a pool worker outside an idle callback).
void AssertCanWait(const char file[], int line);
#define ASSERT_CAN_WAIT() AssertCanWait(__FILE__, __LINE__)

// The must-not-block marker of the calling thread.
bool ThreadIsMustNotBlock();
void ThreadSetMustNotBlock(bool mustNotBlock);

void ThreadSleep(u32 ms);
// Waits until ms have passed or the calling thread's message connection (see
// ThreadSetMessageFd) has input; ms <= 0 returns at once. Allowed on pool
// workers.
void ThreadSleepOrMessage(i32 ms);
// The window layer names the file descriptor whose input means "a window
// message arrived" for the calling thread; -1 for none.
void ThreadSetMessageFd(int fd);
// Names the calling thread for debuggers (the system keeps 15 characters).
void ThreadSetDebuggerName(const wchar* name);

// A number for the calling thread that no other thread of the process ever
// gets (1, 2, ...), unlike the system's thread id, which a new thread may
// take over once its owner has ended.
u64 ThreadSerial();
// Whether the thread that got this serial from ThreadSerial is still running
// (false for 0, and once the thread has ended).
bool ThreadSerialRunning(u64 serial);
// Ends a thread's serial now, for a thread that is winding down before its
// system end (whoever waits for it may go on at once), from that thread or
// another; a later ThreadSerial on that thread gives a new one.
void ThreadSerialEnd(u64 serial);

// The system millisecond tick (monotonic clock), never replaced by playback.
u32 ThreadTickMs();

// The thread lock guards the watched-thread list and the idle-callback
// arrays of the thread pools.
CCritSect& ThreadGetLock();
TList<Platform::CThread>& ThreadGetWatchedList();

// The deadlock report over the watched-thread list (taken under the thread
// lock, which the caller may hold): "Deadlock" naming the hung thread (the
// process then ends), or "Check Deadlock" without one (the process goes on).
void ThreadReportDeadlock(Platform::CThread* hung);

// Test hook: the next ThreadCreate fails as if the system refused the thread.
void ThreadTestFailNextCreate();

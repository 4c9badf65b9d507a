/*
 * Runs posted work on two sets of worker threads and keeps a separate watchdog thread that looks
 * for watched threads stuck awake. A packet goes from a post function through a pool's
 * mutex-guarded ring to WaitStep, which hands it to its connection or runs the callback held in a
 * heap-allocated operation. The low-numbered workers of the I/O pool also run idle callbacks
 * between packets, and broadcasts ride on these through one registered runner. The idle-callback
 * and broadcast arrays share the thread lock with the watched-thread list. Building the first pool
 * fixes the worker counts, and shutdown joins a pool's workers before draining and destroying it.
 */
#include "Core/Common/ThreadPool.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <sched.h>
#include <unistd.h>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Basics/Time.h"
#include "Core/Collections/Array.h"
#include "Core/Common/Platform.h"
#include "Core/Platform/Linux/ErrorLinux.h"

namespace Platform {

// The key selects the route: a connection receives op and bytes itself, while a null key means
// that op is a heap block the queue's consumer frees. With op null, the packet merely makes a
// waiting worker return and look at the stop flag.
struct PoolPacket {
    CIoConn* key;
    IoOp* op;
    u32 bytes;
};

// Handed to the thread as its parameter, so it must keep its address while the worker runs; it
// sits in the pool's fixed array. The thread pointer holds a reference that ThreadShutdown
// releases.
struct PoolWorker {
    CThreadPool* pool;
    u32 index;  // counted from 1
    IThread* thread;
};

// The packet queue of one pool: a ring of packets under a mutex, with a
// condition variable the workers wait on.
class CThreadPool {
public:
    // No ring is allocated here: the first Post finds count and capacity both 0 and grows it. The
    // condition variable uses the monotonic clock, which the deadline in Get has to match.
    explicit CThreadPool(bool ioPool) : m_ioPool(ioPool ? 1u : 0u) {
        pthread_mutex_init(&m_mutex, nullptr);
        SyncCondInitMonotonic(&m_cond);
    }
    // Frees the ring's storage but not the operations its packets point to, so DrainPool has to
    // run first, and no worker may still be inside Get.
    ~CThreadPool() {
        MemFree(m_ring);
        pthread_cond_destroy(&m_cond);
        pthread_mutex_destroy(&m_mutex);
    }

    void Post(CIoConn* key, IoOp* op, u32 bytes) {
        pthread_mutex_lock(&m_mutex);
        if (m_count == m_capacity)
            Grow();
        // With capacity 64, head 62 and count 3 the slot is 65 & 63 = 1, so the queue wraps; the
        // mask works as a modulo because the capacity is a power of two.
        m_ring[(m_head + m_count) & (m_capacity - 1)] = {key, op, bytes};
        ++m_count;
        // One packet needs one worker. A worker that is busy now checks m_count under the mutex
        // before it waits, so it cannot miss the packet.
        pthread_cond_signal(&m_cond);
        pthread_mutex_unlock(&m_mutex);
    }

    // Takes the oldest packet, waiting at most timeoutMs (SYNC_INFINITE: no limit).
    bool Get(PoolPacket* packet, u32 timeoutMs) {
        // An absolute deadline, computed once before the loop, so that spurious wake-ups or
        // packets taken by other workers do not lengthen the wait.
        timespec deadline = {};
        if (timeoutMs != SYNC_INFINITE && timeoutMs != 0)
            deadline = SyncDeadlineAfterMs(timeoutMs);
        pthread_mutex_lock(&m_mutex);
        while (!m_count) {
            if (timeoutMs == 0)
                break;
            if (timeoutMs == SYNC_INFINITE)
                pthread_cond_wait(&m_cond, &m_mutex);
            else if (pthread_cond_timedwait(&m_cond, &m_mutex, &deadline) == ETIMEDOUT)
                break;
        }
        // Decided by the count and not by how the wait ended: a packet that arrives just as the
        // time runs out is still taken.
        bool got = m_count != 0;
        if (got) {
            *packet = m_ring[m_head];
            m_head = (m_head + 1) & (m_capacity - 1);
            --m_count;
        }
        pthread_mutex_unlock(&m_mutex);
        return got;
    }

    // Read without the mutex. Setting the flag does not wake a worker blocked in Get, so a stop
    // also needs packets to be posted.
    bool IsStopping() const { return __atomic_load_n(&m_stop, __ATOMIC_ACQUIRE) != 0; }
    void SetStop() { __atomic_store_n(&m_stop, 1u, __ATOMIC_RELEASE); }

    u32 m_stop = 0;
    u32 m_ioPool;
    u32 m_workerCount = 0;  // workers actually started
    PoolWorker m_workers[THREAD_MAX_WORKER_THREAD_COUNT] = {};

private:
    // Called by Post with the mutex held and the ring full. Packets are copied in queue order to
    // the front, since the old wrap point is meaningless under the new mask: with capacity 64 and
    // head 62, old slots 62, 63, 0 become 0, 1, 2.
    void Grow() {
        u32 capacity = m_capacity ? m_capacity * 2 : 64;
        PoolPacket* ring = static_cast<PoolPacket*>(MEMALLOC(sizeof(PoolPacket) * capacity));
        for (u32 i = 0; i < m_count; ++i)
            ring[i] = m_ring[(m_head + i) & (m_capacity - 1)];
        MemFree(m_ring);
        m_ring = ring;
        m_capacity = capacity;
        m_head = 0;
    }

    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    PoolPacket* m_ring = nullptr;
    u32 m_capacity = 0;  // a power of two
    u32 m_head = 0;
    u32 m_count = 0;
};

}  // namespace Platform

using Platform::CThread;
using Platform::CThreadPool;
using Platform::IoOp;
using Platform::PoolPacket;
using Platform::PoolWorker;

namespace {

// Caps the sleep of an idle worker, even when no callback asks for an earlier run.
constexpr u32 IDLE_WAIT_MAX_MS = 250;
constexpr u32 IDLE_FORCE_MS = 2000;
constexpr u32 SHUTDOWN_SLEEP_MS = 10;
constexpr u32 WATCHDOG_PERIOD_MS = 5000;
constexpr u32 WATCHDOG_HUNG_MS = 120000;
constexpr u32 WATCHDOG_REPORT_GRACE_MS = 300000;

std::atomic<CThreadPool*> s_threadPools[THREAD_POOLS];
// 0 means undecided: BuildPool then derives a value, and ThreadSetWorkerCount insists on finding
// 0.
std::atomic<u32> s_workerThreadCount{0};
std::atomic<u32> s_idleWorkerCount{0};
std::atomic<u32> s_testProcessors{0};
std::atomic<u32> s_shutdownWaitMs{10000};
std::atomic<FThreadIdleWaitObserver> s_idleWaitObserver{nullptr};
thread_local bool t_poolWorker = false;

// The mask has one bit for each idle worker that has yet to run the callback, bit 0 for worker 1.
// The entry is removed when its last bit clears.
struct Broadcast {
    FThreadCallback callback;
    void* param;
    u32 mask;
};

// Both guarded by the thread lock.
TArray<FThreadIdleCallback>& IdleCallbacks() {
    static TArray<FThreadIdleCallback> s_array;
    return s_array;
}
TArray<Broadcast>& Broadcasts() {
    static TArray<Broadcast> s_array;
    return s_array;
}

// The affinity mask comes first, so a process confined to 2 of 16 processors counts 2. The result
// is at least 1, even when both system queries fail.
u32 ProcessorCount() {
    if (u32 test = s_testProcessors.load())
        return test;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return u32(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? u32(n) : 1;
}

// ---------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------

// One wait of a worker on its pool; true when a packet with work was handled.
bool WaitStep(CThreadPool* pool, CThread* self, u32 timeoutMs) {
    // Time spent waiting on the queue must not look like a hang to the watchdog, so the thread
    // counts as awake only while it handles something.
    self->MarkAsleep();
    PoolPacket packet;
    bool got = pool->Get(&packet, timeoutMs);
    self->MarkAwake();
    // A time-out and an empty packet look the same to the caller: no work was done.
    if (!got || !packet.op)
        return false;
    // The connection takes over the operation here, so it is not freed as in the other branch.
    if (packet.key) {
        packet.key->OnIoCompletion(packet.op, packet.bytes);
    } else {
        IoOp* op = packet.op;
        if (op->type == Platform::IOOP_TYPE_CALLBACK)
            reinterpret_cast<FThreadCallback>(op->callback)(op->param);
        MemFree(op);
    }
    return true;
}

// Runs a snapshot of the callbacks outside the lock, so they may register or unregister others.
// The price is that a callback unregistered meanwhile can still be called once from the copy.
// Returns the shortest requested delay, or 0xffffffff when there are no callbacks.
u32 RunIdleCallbacks(u32 workerIndex) {
    constexpr u32 STACK_COUNT = 64;
    FThreadIdleCallback stackCopy[STACK_COUNT];
    FThreadIdleCallback* copy = stackCopy;
    u32 count;
    {
        CCritSectLock lock(ThreadGetLock());
        TArray<FThreadIdleCallback>& callbacks = IdleCallbacks();
        count = callbacks.Count();
        if (count > STACK_COUNT)
            copy = static_cast<FThreadIdleCallback*>(MEMALLOC(sizeof(FThreadIdleCallback) * count));
        for (u32 i = 0; i < count; ++i)
            copy[i] = callbacks[i];
    }
    ThreadSetMustNotBlock(false);  // idle callbacks may wait
    u32 smallest = 0xffffffffu;
    for (u32 i = 0; i < count; ++i) {
        u32 r = copy[i](workerIndex);
        if (r < smallest)
            smallest = r;
    }
    ThreadSetMustNotBlock(true);
    if (copy != stackCopy)
        MemFree(copy);
    return smallest;
}

// The unlimited wait can end at shutdown because ThreadShutdown sets the stop flag and then posts
// one empty packet per worker.
void PlainLoop(CThreadPool* pool, CThread* self) {
    ThreadSetMustNotBlock(true);
    while (!pool->IsStopping())
        WaitStep(pool, self, SYNC_INFINITE);
}

// Alternates between draining the queue and running idle callbacks. The time-out starts at 0 and
// returns to 0 after each handled packet, so queued work is taken without sleeping and the
// callbacks run as soon as a poll finds nothing.
void IdleLoop(CThreadPool* pool, CThread* self, u32 workerIndex) {
    ThreadSetMustNotBlock(true);
    u32 lastIdleRun = 0;
    u32 timeout = 0;
    while (!pool->IsStopping()) {
        if (FThreadIdleWaitObserver observer = s_idleWaitObserver.load())
            observer(workerIndex, timeout);
        if (WaitStep(pool, self, timeout)) {
            timeout = 0;
            // With the last idle run at tick 10000, a packet finished at 11900 goes straight back
            // to the queue, while one finished at 12000 falls through to the callbacks even if
            // more work is queued. Unsigned subtraction keeps this right when the tick wraps.
            if (ThreadTickMs() - lastIdleRun < IDLE_FORCE_MS)
                continue;
        }
        // The stop may have been requested during the wait; leaving here avoids another round of
        // idle callbacks.
        if (pool->IsStopping())
            break;
        u32 r = RunIdleCallbacks(workerIndex);
        // A request of 40 waits 40 ms, 0xffffffff is cut to 250, and 0 polls the queue and runs
        // the callbacks again without sleeping.
        timeout = r < IDLE_WAIT_MAX_MS ? r : IDLE_WAIT_MAX_MS;
        lastIdleRun = ThreadTickMs();
    }
}

// With 8 workers and 4 idle ones, indices 1 to 4 of the I/O pool take IdleLoop and everything else
// takes PlainLoop. Both counts must be settled before a worker starts, which BuildPool ensures.
// The cast relies on the context being a CThread.
u32 WorkerBody(IThreadContext* context, void* param) {
    PoolWorker* worker = static_cast<PoolWorker*>(param);
    context->SetWatched();
    t_poolWorker = true;
    CThread* self = static_cast<CThread*>(context);
    if (worker->pool->m_ioPool && worker->index <= s_idleWorkerCount.load())
        IdleLoop(worker->pool, self, worker->index);
    else
        PlainLoop(worker->pool, self);
    return 0;
}

CThreadPool* BuildPool(bool ioPool) {
    void* block = MEMALLOCZ(sizeof(CThreadPool));
    CThreadPool* pool = new (block) CThreadPool(ioPool);

    if (!s_workerThreadCount.load()) {
        // 4 processors give 8 workers, 4 of them idle workers; 20 would give 40, which is cut to
        // 32, with 16 idle.
        u32 count = 2 * ProcessorCount();
        if (count > THREAD_MAX_WORKER_THREAD_COUNT) {
            count = THREAD_MAX_WORKER_THREAD_COUNT;
            LogPrintf(LOG_ERROR, "THREAD_MAX_WORKER_THREAD_COUNT too small for current system");
        }
        s_workerThreadCount.store(count);
    }
    if (!s_idleWorkerCount.load()) {
        u32 idle = s_workerThreadCount.load() / 2;
        s_idleWorkerCount.store(idle ? idle : 1);
    }

    u32 count = s_workerThreadCount.load();
    for (u32 i = 1; i <= count; ++i) {
        // This only picks the name, but the test has to agree with the one in WorkerBody that
        // picks the loop.
        const wchar* suffix = !ioPool ? u"File" : i <= s_idleWorkerCount.load() ? u"Idle" : u"Io";
        wchar name[80];
        StrPrintf(name, 80, u"ThreadPoolWorker%s", suffix);
        // The slot advances only when a thread was created, so the first m_workerCount entries are
        // all running workers, as ThreadShutdown expects. If worker 2 fails, worker 3 takes slot 1
        // and keeps index 3.
        PoolWorker& worker = pool->m_workers[pool->m_workerCount];
        worker.pool = pool;
        worker.index = i;
        worker.thread = nullptr;
        if (ThreadCreate(WorkerBody, &worker, name, &worker.thread))
            ++pool->m_workerCount;
    }
    return pool;
}

// Work still queued when a pool stops: completions still reach their
// connections (so that they retire and release their objects); posted
// callbacks and wake-ups are freed without running.
void DrainPool(CThreadPool* pool) {
    u32 dropped = 0;
    PoolPacket packet;
    // A time-out of 0 ends the loop once the queue is empty; packets that a completion posts to
    // this pool during the drain are handled too.
    while (pool->Get(&packet, 0)) {
        // An empty packet can be left over when its worker saw the stop flag after another packet;
        // real work may still follow it.
        if (!packet.op)
            continue;
        if (packet.key) {
            packet.key->OnIoCompletion(packet.op, packet.bytes);
        } else {
            if (packet.op->type == Platform::IOOP_TYPE_CALLBACK)
                ++dropped;
            MemFree(packet.op);
        }
    }
    if (dropped)
        LogPrintf(LOG_ERROR, "ThreadShutdown: %u queued callbacks released without running", dropped);
}

// ---------------------------------------------------------------------------
// Broadcast to idle workers
// ---------------------------------------------------------------------------

u32 BroadcastRunner(u32 workerIndex) {
    // Each pass takes the oldest entry that still carries this worker's bit. Worker 3 has bit 4,
    // so a mask of 15 becomes 11. The callback runs from a copy after the lock is dropped, because
    // the entry may move or vanish by then.
    u32 bit = 1u << (workerIndex - 1);
    for (;;) {
        Broadcast found = {};
        {
            CCritSectLock lock(ThreadGetLock());
            TArray<Broadcast>& list = Broadcasts();
            u32 i = 0;
            for (; i < list.Count() && !(list[i].mask & bit); ++i) {
            }
            if (i == list.Count())
                break;
            found = list[i];
            // Cleared before the callback runs, so this worker cannot pick the same entry twice.
            list[i].mask &= ~bit;
            if (!list[i].mask) {
                for (u32 j = i + 1; j < list.Count(); ++j)
                    list[j - 1] = list[j];
                list.Truncate(list.Count() - 1);
                // Done under the same lock as the removal, so an empty list always means that the
                // runner is not registered, which ThreadRunOnIdleWorkers depends on. The call
                // takes the thread lock again, so that lock must be re-entrant.
                if (!list.Count())
                    ThreadUnregisterIdleCallback(BroadcastRunner);
            }
        }
        found.callback(found.param);
    }
    return 0xffffffffu;
}

// ---------------------------------------------------------------------------
// Watchdog
// ---------------------------------------------------------------------------

CCritSect s_watchdogLock;
pthread_t s_watchdogThread;
// Created and destroyed under s_watchdogLock. The watchdog thread uses it without that lock, which
// works because WatchdogStop joins the thread before destroying the event.
CSyncEvent* s_watchdogEvent;
std::atomic<u32> s_watchdogQuit{0};
std::atomic<u32> s_watchdogStarted{0};
std::atomic<u32> s_watchdogMode{0};

// Under the thread lock.
CThread* FindHungThread() {
    u32 now = ThreadTickMs();
    // For 300,000 ms after the last error report, no thread counts as hung.
    if (TimeMsDiff(now, ErrorGetLastReportTime()) < i32(WATCHDOG_REPORT_GRACE_MS))
        return nullptr;
    TList<CThread>& list = ThreadGetWatchedList();
    for (CThread* t = list.Head(); t; t = list.Next(t)) {
        if (t->IsWatched() && t->IsAwake() && TimeMsDiff(now, t->GetAwakeSince()) > i32(WATCHDOG_HUNG_MS)) {
            // Restarts the measurement, so if the process survives the report, the same thread is
            // not reported again at the next check.
            t->SetAwakeSince(now);
            return t;
        }
    }
    return nullptr;
}

void* WatchdogMain(void*) {
    ErrorThreadInitSignalStack();
    ThreadSetDebuggerName(u"ThreadWatchdog");
    // Waiting comes before the first check, and the quit flag is read right after every wait, so
    // the wake-up from WatchdogStop ends the thread without producing a report.
    bool signalled = s_watchdogEvent->Wait(WATCHDOG_PERIOD_MS);
    while (!s_watchdogQuit.load()) {
        {
            // Held from the search through the report, so the list cannot change between finding
            // the hung thread and naming it.
            CCritSectLock lock(ThreadGetLock());
            CThread* hung = nullptr;
            if (s_watchdogMode.load() & THREAD_WATCHDOG_HANG_CHECK)
                hung = FindHungThread();
            if (hung)
                ThreadReportDeadlock(hung);
            else if (signalled)  // the key combination of the hot-key mode is not readable here
                ThreadReportDeadlock(nullptr);
        }
        signalled = s_watchdogEvent->Wait(WATCHDOG_PERIOD_MS);
    }
    ErrorThreadShutdownSignalStack();
    return nullptr;
}

// Repeated calls are harmless: exchange returns the old value, so only the first call since the
// last stop creates a thread.
void WatchdogStart() {
    CCritSectLock lock(s_watchdogLock);
    if (s_watchdogStarted.exchange(1))
        return;
    if (!s_watchdogEvent) {
        void* block = MEMALLOC(sizeof(CSyncEvent));
        s_watchdogEvent = new (block) CSyncEvent(false, true);
    }
    s_watchdogQuit.store(0);
    int err = pthread_create(&s_watchdogThread, nullptr, WatchdogMain, nullptr);
    if (err)
        FATAL("_beginthreadex %#x", err);
    // Highest priority: real-time scheduling needs privileges, so the
    // watchdog keeps the normal policy when the system refuses it.
    sched_param param = {};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    pthread_setschedparam(s_watchdogThread, SCHED_RR, &param);
}

void WatchdogStop() {
    CCritSectLock lock(s_watchdogLock);
    if (s_watchdogStarted.load()) {
        // The quit flag must be set before the event. Otherwise the thread could wake, see no quit
        // request, report, and wait for another full period while the join blocks. The watchdog
        // must never take s_watchdogLock, which is held across that join.
        s_watchdogQuit.store(1);
        s_watchdogEvent->Set();
        pthread_join(s_watchdogThread, nullptr);
        s_watchdogQuit.store(0);
        s_watchdogStarted.store(0);
    }
    if (s_watchdogEvent) {
        s_watchdogEvent->~CSyncEvent();
        MemFree(s_watchdogEvent);
        s_watchdogEvent = nullptr;
    }
}

// A shut-down racing with the post leaves no pool: the operation is dropped.
void PostToIoPool(IoOp* op) {
    // Takes ownership of op: it either goes into the queue, whose consumer frees it, or is freed
    // below.
    if (CThreadPool* pool = s_threadPools[THREAD_POOL_IO].load()) {
        pool->Post(nullptr, op, 0);
        return;
    }
    LogPrintf(LOG_ERROR, "ThreadQueueCallback: no pool (shut down)");
    MemFree(op);
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------

void ThreadPoolsCreate() {
    ASSERTMSG(!s_threadPools[0].load(), "!s_threadPools[0]");
    // The first build settles the worker counts, and the second reuses them.
    s_threadPools[THREAD_POOL_IO].store(BuildPool(true));
    s_threadPools[THREAD_POOL_FILE].store(BuildPool(false));
}

void ThreadSetWorkerCount(u32 count) {
    ASSERT(count);
    ASSERTMSG(!s_workerThreadCount.load(), "!s_workerThreadCount");
    s_workerThreadCount.store(count > THREAD_MAX_WORKER_THREAD_COUNT ? THREAD_MAX_WORKER_THREAD_COUNT : count);
}

bool ThreadIsPoolWorker() { return t_poolWorker; }

u32 ThreadGetWorkerCount() { return s_workerThreadCount.load(); }
u32 ThreadGetIdleWorkerCount() { return s_idleWorkerCount.load(); }

// Duplicates are not filtered: a callback added twice runs twice per round and needs two removals.
void ThreadRegisterIdleCallback(FThreadIdleCallback callback) {
    PlatformStartAsync();
    CCritSectLock lock(ThreadGetLock());
    IdleCallbacks().Add(callback);
}

// Removes the first match and keeps the order of the rest; an unknown callback is ignored. It does
// not wait for a worker that has already copied the callback.
void ThreadUnregisterIdleCallback(FThreadIdleCallback callback) {
    CCritSectLock lock(ThreadGetLock());
    TArray<FThreadIdleCallback>& list = IdleCallbacks();
    for (u32 i = 0; i < list.Count(); ++i) {
        if (list[i] == callback) {
            for (u32 j = i + 1; j < list.Count(); ++j)
                list[j - 1] = list[j];
            list.Truncate(list.Count() - 1);
            return;
        }
    }
}

// Does not wake anyone: a sleeping idle worker finds the entry when its wait ends. Only the param
// pointer is stored, so what it refers to must last until every idle worker has run the callback.
void ThreadRunOnIdleWorkers(FThreadCallback callback, void* param) {
    ASSERT(callback);
    PlatformStartAsync();
    CCritSectLock lock(ThreadGetLock());
    u32 idle = s_idleWorkerCount.load();
    // 4 idle workers give (1 << 4) - 1 = 15. A count of 32 needs its own case because shifting a
    // 32-bit value by 32 is undefined.
    u32 mask = idle >= 32 ? 0xffffffffu : (1u << idle) - 1;
    TArray<Broadcast>& list = Broadcasts();
    bool first = !list.Count();
    list.Add({callback, param, mask});
    // One registration of the runner while entries are pending: it
    // unregisters itself when it takes the last one.
    if (first)
        IdleCallbacks().Add(BroadcastRunner);
}

// If the operation is dropped in PostToIoPool or DrainPool, the callback does not run and param is
// left untouched.
void ThreadQueueCallback(FThreadCallback callback, void* param) {
    ASSERT(callback);
    PlatformStartAsync();
    IoOp* op = static_cast<IoOp*>(MEMALLOCZ(sizeof(IoOp)));
    op->type = Platform::IOOP_TYPE_CALLBACK;
    op->callback = reinterpret_cast<void*>(callback);
    op->param = param;
    PostToIoPool(op);
}

// Reaches one worker, whichever takes the packet. If it is an idle worker, WaitStep reports work,
// the next wait is a poll, and an empty queue then leads straight to the idle callbacks.
void ThreadPoolWake() {
    PlatformStartAsync();
    IoOp* op = static_cast<IoOp*>(MEMALLOCZ(sizeof(IoOp)));
    op->type = Platform::IOOP_TYPE_WAKE;
    PostToIoPool(op);
}

CThreadPool* ThreadPoolGet(u32 index) {
    ASSERT(index < THREAD_POOLS);
    return s_threadPools[index].load();
}

bool ThreadPoolAssociate(CThreadPool* pool, Platform::CIoConn* conn) {
    if (!pool || !conn)
        return false;
    conn->SetPool(pool);
    return true;
}

// With a null key, op must come from MEMALLOC or MEMALLOCZ, since the worker or the drain releases
// it with MemFree.
void ThreadPoolPost(CThreadPool* pool, Platform::CIoConn* key, IoOp* op, u32 bytes) {
    ASSERT(pool);
    pool->Post(key, op, bytes);
}

bool ThreadPoolIsStopping(CThreadPool* pool) { return pool->IsStopping(); }

// Must not run on a pool worker, because it waits for each of them to end.
void ThreadShutdown() {
    for (u32 p = 0; p < THREAD_POOLS; ++p) {
        CThreadPool* pool = s_threadPools[p].load();
        if (!pool)
            continue;
        // Has to precede the empty packets: a worker that took one with the flag still clear would
        // go back to an unlimited wait.
        pool->SetStop();
        // One packet per worker is enough, since a worker leaves its loop after at most one more
        // packet. All are told before the first is waited for, so they wind down in parallel.
        for (u32 i = 0; i < pool->m_workerCount; ++i)
            pool->Post(nullptr, nullptr, 0);
        for (u32 i = 0; i < pool->m_workerCount; ++i) {
            IThread* thread = pool->m_workers[i].thread;
            thread->StopAndWait();
            thread->Release();
            pool->m_workers[i].thread = nullptr;
        }
        DrainPool(pool);
        // Cleared before the pool is destroyed, so that later lookups find null and not a dead
        // pool.
        s_threadPools[p].store(nullptr);
        pool->~CThreadPool();
        MemFree(pool);
    }

    WatchdogStop();

    // The default of 10,000 ms gives 1000 sleeps of 10 ms; a setting below 10 gives none.
    u32 sleeps = s_shutdownWaitMs.load() / SHUTDOWN_SLEEP_MS;
    for (u32 i = 0; PerfGet(PERF_THREADS_RUNNING) != 0 && i < sleeps; ++i) {
        ASSERT_CAN_WAIT();
        ThreadSleep(SHUTDOWN_SLEEP_MS);
    }

    CCritSectLock lock(ThreadGetLock());
    if (!ThreadGetWatchedList().IsEmpty()) {
        LogPrintf(LOG_ERROR, "Deadlock on shutdown");
        ThreadReportDeadlock(nullptr);
    }
}

// Bits are only added here, and a call with 0 does not start the thread.
void ThreadWatchdogEnable(u32 modeBits) {
    s_watchdogMode.fetch_or(modeBits);
    if (modeBits)
        WatchdogStart();
}

void ThreadWatchdogCheckNow() {
    WatchdogStart();
    CCritSectLock lock(s_watchdogLock);
    // WatchdogStop may have run between the start above and taking the lock, leaving no event to
    // set.
    if (s_watchdogEvent)
        s_watchdogEvent->Set();
}

void ThreadReportDeadlock(CThread* hung) {
    CCritSectLock lock(ThreadGetLock());
    TList<CThread>& list = ThreadGetWatchedList();
    u32 count = 0;
    for (CThread* t = list.Head(); t; t = list.Next(t))
        ++count;
    // The count is an upper bound, as the second pass skips some threads; both passes run under
    // one lock, so the arrays cannot overflow. An empty list still allocates one element.
    u32* ids = static_cast<u32*>(MEMALLOC(sizeof(u32) * (count ? count : 1)));
    const wchar** names = static_cast<const wchar**>(MEMALLOC(sizeof(wchar*) * (count ? count : 1)));
    u32 self = Platform::CurrentThreadId();
    u32 n = 0;
    int hungIndex = -1;
    for (CThread* t = list.Head(); t; t = list.Next(t)) {
        u32 id = t->GetThreadId();
        if (!id || id == self)
            continue;  // not started yet, or the reporting thread itself
        // The index refers to the filtered arrays, not the list: if the hung thread comes third,
        // after an unstarted thread and the reporting one, its index is 0. It stays -1 when hung
        // is null or was skipped.
        if (t == hung)
            hungIndex = int(n);
        ids[n] = id;
        // Borrowed from the thread object, not copied.
        names[n] = t->GetName();
        ++n;
    }
    if (FPlatformDeadlockReport report = PlatformGetDeadlockReportHook())
        report(n, ids, names, hungIndex);
    else  // no deadlock report installed: the fatal-error entry (the process ends)
        ErrorFatal(ERROR_KIND_DEADLOCK, hung ? "Deadlock" : "Check Deadlock", __FILE__, __LINE__, nullptr);
    MemFree(names);
    MemFree(ids);
}

void ThreadResetWorkerCountForTest(u32 processors) {
    ASSERTMSG(!s_threadPools[0].load(), "!s_threadPools[0]");
    s_workerThreadCount.store(0);
    s_idleWorkerCount.store(0);
    s_testProcessors.store(processors);
}

void ThreadSetShutdownWaitForTest(u32 ms) { s_shutdownWaitMs.store(ms); }

void ThreadSetIdleWaitObserverForTest(FThreadIdleWaitObserver observer) { s_idleWaitObserver.store(observer); }

// The two worker pools of Core, their packet queues, idle callbacks,
// broadcasts to idle workers, the shut-down of every Core thread and the
// deadlock watchdog.
//
// Pool 0 (I/O) serves posted callbacks, wake-ups and socket completions; its
// first half of workers are idle workers that run the registered idle
// callbacks whenever the queue has nothing for them (and at least every
// 2 seconds while it keeps them busy). Pool 1 (file) serves file transfers.
// Workers must never block, except inside idle callbacks.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Common/IoConn.h"
#include "Core/Common/Thread.h"

constexpr u32 THREAD_MAX_WORKER_THREAD_COUNT = 32;
constexpr u32 THREAD_POOL_IO = 0;
constexpr u32 THREAD_POOL_FILE = 1;
constexpr u32 THREAD_POOLS = 2;

// Watchdog mode bits.
constexpr u32 THREAD_WATCHDOG_HOTKEY = 1;     // check on the D+L+Alt+Shift+Ctrl keys
constexpr u32 THREAD_WATCHDOG_HANG_CHECK = 2; // report a watched thread awake too long

// Returns the milliseconds until the callback wants to run again.
typedef u32 (*FThreadIdleCallback)(u32 workerIndex);
typedef void (*FThreadCallback)(void* param);

namespace Platform {

// One pool: a packet queue served by its workers.
class CThreadPool;

}  // namespace Platform

void ThreadPoolsCreate();
void ThreadSetWorkerCount(u32 count);
void ThreadRegisterIdleCallback(FThreadIdleCallback callback);
void ThreadUnregisterIdleCallback(FThreadIdleCallback callback);
void ThreadRunOnIdleWorkers(FThreadCallback callback, void* param);
// True when queued; false when refused because the pool is stopping or
// shut down (logged; the callback does not run).
bool ThreadQueueCallback(FThreadCallback callback, void* param);
void ThreadPoolWake();
Platform::CThreadPool* ThreadPoolGet(u32 index);
// Binds a connection to the pool: its completions are posted there with the
// connection as key. True on success.
bool ThreadPoolAssociate(Platform::CThreadPool* pool, Platform::CIoConn* conn);
// Posts a completion packet (key null: a posted operation; op null too: an
// empty packet). Safe against a concurrent shut-down: once the pool stops, a
// packet for a connection is kept and run at the end of the shut-down (or by
// the pool built next), anything else is refused (false; the caller still
// owns the operation). The pool may be one already shut down.
bool ThreadPoolPost(Platform::CThreadPool* pool, Platform::CIoConn* key, Platform::IoOp* op, u32 bytes);
// The same, to whichever pool now serves that index.
bool ThreadPoolPostTo(u32 index, Platform::CIoConn* key, Platform::IoOp* op, u32 bytes);
// True once the pool has been told to stop (its workers end after their
// current packet).
bool ThreadPoolIsStopping(Platform::CThreadPool* pool);
// Stops the pools and the watchdog, then waits (at most 10 s) for the
// remaining Core threads.
void ThreadShutdown();
void ThreadWatchdogEnable(u32 modeBits);
void ThreadWatchdogCheckNow();

// True on the worker threads of either pool (inside idle callbacks too).
bool ThreadIsPoolWorker();

// Workers per pool and idle workers of pool 0 (0 before the first pool).
u32 ThreadGetWorkerCount();
u32 ThreadGetIdleWorkerCount();

// Test hooks.
// Forgets the worker counts (pools must not exist) and makes the next build
// count `processors` processors (0: the real count).
void ThreadResetWorkerCountForTest(u32 processors);
// The shut-down wait gives up after this many milliseconds (10,000 by default).
void ThreadSetShutdownWaitForTest(u32 ms);
// Called by each idle worker with the time-out of every wait it makes.
typedef void (*FThreadIdleWaitObserver)(u32 workerIndex, u32 timeoutMs);
void ThreadSetIdleWaitObserverForTest(FThreadIdleWaitObserver observer);

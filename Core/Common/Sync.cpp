/*
 * Builds events on a pthread mutex and condition variable, and the lock-free pieces on atomic
 * built-ins. An event keeps its signalled and closed flags under its mutex; Set and Close change
 * them and wake the condition, and Wait tests them again after a wake, so the flags decide and not
 * the wake itself. Timed waits run on the monotonic clock, so a change of the wall clock does not
 * move their end.
 */
#include "Core/Common/Sync.h"

#include <sched.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

void SyncCondInitMonotonic(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

timespec SyncDeadlineAfterMs(u32 ms) {
    timespec deadline = {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += long(ms % 1000) * 1000000L;
    // The nanoseconds must stay below one second, or the timed wait fails with EINVAL. For
    // example, 1,500 ms from 10.7 s gives 11 s and 1,200,000,000 ns, carried to 12.2 s.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    return deadline;
}

CSyncEvent::CSyncEvent(bool initialState, bool autoReset, const char*)
    : m_signalled(initialState), m_autoReset(autoReset) {
    pthread_mutex_init(&m_mutex, nullptr);
    SyncCondInitMonotonic(&m_cond);
}

CSyncEvent::~CSyncEvent() {
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

bool CSyncEvent::Close() {
    pthread_mutex_lock(&m_mutex);
    bool wasOpen = !m_closed;
    m_closed = true;
    pthread_cond_broadcast(&m_cond);
    pthread_mutex_unlock(&m_mutex);
    return wasOpen;
}

bool CSyncEvent::IsOpen() const {
    pthread_mutex_lock(&m_mutex);
    bool open = !m_closed;
    pthread_mutex_unlock(&m_mutex);
    return open;
}

bool CSyncEvent::Set() {
    pthread_mutex_lock(&m_mutex);
    bool ok = !m_closed;
    if (ok) {
        m_signalled = true;
        // One wait uses up an auto-reset signal, so waking one thread is enough; a manual one lets
        // all waiters through.
        if (m_autoReset)
            pthread_cond_signal(&m_cond);
        else
            pthread_cond_broadcast(&m_cond);
    }
    pthread_mutex_unlock(&m_mutex);
    return ok;
}

bool CSyncEvent::Reset() {
    pthread_mutex_lock(&m_mutex);
    bool ok = !m_closed;
    if (ok)
        m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
    return ok;
}

bool CSyncEvent::Wait(u32 ms) {
    timespec deadline = {};
    // One absolute deadline serves the whole loop, so a wake without a signal does not restart the
    // time-out.
    if (ms != SYNC_INFINITE)
        deadline = SyncDeadlineAfterMs(ms);
    pthread_mutex_lock(&m_mutex);
    while (!m_signalled && !m_closed) {
        if (ms == SYNC_INFINITE) {
            pthread_cond_wait(&m_cond, &m_mutex);
        } else if (ms == 0 || pthread_cond_timedwait(&m_cond, &m_mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    // Tested after a time-out too: a Set that got in before the mutex was regained still counts.
    bool signalled = m_signalled && !m_closed;
    if (signalled && m_autoReset)
        m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
    return signalled;
}

CSharedEvent* CSharedEvent::Create(bool initialState, bool autoReset) {
    void* block = MEMALLOC(sizeof(CSharedEvent));
    return new (block) CSharedEvent(initialState, autoReset);
}

CSharedEvent* CSharedEvent::Duplicate() {
    __atomic_add_fetch(&m_refCount, 1u, __ATOMIC_SEQ_CST);
    return this;
}

void CSharedEvent::Close() {
    ASSERTMSG(__atomic_load_n(&m_refCount, __ATOMIC_SEQ_CST), "m_refCount");
    if (__atomic_sub_fetch(&m_refCount, 1u, __ATOMIC_SEQ_CST) == 0) {
        this->~CSharedEvent();
        MemFree(this);
    }
}

u64 AtomicAdd64(volatile u64* value, i32 amount) {
    // Sign extension makes the halves: -1 becomes 0xffffffff twice, and adding that modulo 2^64
    // subtracts 1.
    return AtomicAdd64(value, u32(i64(amount)), u32(u64(i64(amount)) >> 32));
}

u64 AtomicAdd64(volatile u64* value, u32 amountLow, u32 amountHigh) {
    u64 amount = (u64(amountHigh) << 32) | amountLow;
    u64 old = __atomic_load_n(value, __ATOMIC_SEQ_CST);
    // A failed exchange loads the current value into old, so the next try adds to that.
    while (!__atomic_compare_exchange_n(value, &old, old + amount, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return old;
}

void CSpinLock::Wait() {
    for (u32 round = 0;; ++round) {
        // The plain load comes first so that waiters do not keep writing to the flag while it is
        // held.
        if (!__atomic_load_n(&m_held, __ATOMIC_RELAXED) && !__atomic_exchange_n(&m_held, true, __ATOMIC_ACQUIRE))
            return;
        if (round < 64) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else
            sched_yield();
    }
}

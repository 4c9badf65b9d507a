// Locks, events and atomic counters used by all Core code.
//
// CCritSect is a recursive mutex (the same thread may enter it again).
// CSyncEvent is a manual- or auto-reset event built on a mutex and a
// condition variable. CSharedEvent is an event with a reference count, for an
// event that two parties hold and each closes on its own (the done event of an
// I/O operation and its waiter).
#pragma once

#include <pthread.h>

#include "Core/Basics/Types.h"

constexpr u32 SYNC_INFINITE = 0xffffffffu;  // wait without time-out

// A condition variable whose timed waits use the monotonic clock.
void SyncCondInitMonotonic(pthread_cond_t* cond);
// The monotonic-clock deadline ms milliseconds from now, for those timed waits.
timespec SyncDeadlineAfterMs(u32 ms);

// ---------------------------------------------------------------------------
// Critical section
// ---------------------------------------------------------------------------

class CCritSect {
public:
    CCritSect() = default;  // constant-initialised: usable by static objects at any time
    ~CCritSect() = default;
    CCritSect(const CCritSect&) = delete;
    CCritSect& operator=(const CCritSect&) = delete;

    void Enter() { pthread_mutex_lock(&m_mutex); }
    void Leave() { pthread_mutex_unlock(&m_mutex); }
    bool TryEnter() { return pthread_mutex_trylock(&m_mutex) == 0; }

private:
    pthread_mutex_t m_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

// Holds a critical section for the life of a scope.
class CCritSectLock {
public:
    explicit CCritSectLock(CCritSect& lock) : m_lock(lock) { m_lock.Enter(); }
    ~CCritSectLock() { m_lock.Leave(); }
    CCritSectLock(const CCritSectLock&) = delete;
    CCritSectLock& operator=(const CCritSectLock&) = delete;

private:
    CCritSect& m_lock;
};

// A lock for a few instructions of work (a free list's head): one atomic
// exchange to enter when it is free, where a mutex costs two calls and its
// own bookkeeping. A waiter spins a little, then gives up its time slice
// until the holder (perhaps descheduled on a loaded machine) has left. Not
// recursive.
class CSpinLock {
public:
    constexpr CSpinLock() = default;
    CSpinLock(const CSpinLock&) = delete;
    CSpinLock& operator=(const CSpinLock&) = delete;

    void Enter() {
        if (__atomic_exchange_n(&m_held, true, __ATOMIC_ACQUIRE))
            Wait();
    }
    void Leave() { __atomic_store_n(&m_held, false, __ATOMIC_RELEASE); }

private:
    void Wait();

    bool m_held = false;
};

class CSpinLockHold {
public:
    explicit CSpinLockHold(CSpinLock& lock) : m_lock(lock) { m_lock.Enter(); }
    ~CSpinLockHold() { m_lock.Leave(); }
    CSpinLockHold(const CSpinLockHold&) = delete;
    CSpinLockHold& operator=(const CSpinLockHold&) = delete;

private:
    CSpinLock& m_lock;
};

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

class CSyncEvent {
public:
    // name is accepted for the callers' sake; events are private to the process.
    CSyncEvent(bool initialState, bool autoReset, const char* name = nullptr);
    ~CSyncEvent();
    CSyncEvent(const CSyncEvent&) = delete;
    CSyncEvent& operator=(const CSyncEvent&) = delete;

    // Close makes every later operation fail (set, reset and waits return
    // false); threads already waiting are released with false.
    bool Close();
    bool Set();
    bool Reset();
    // True when signalled within ms (SYNC_INFINITE: no time-out). An
    // auto-reset event is reset by the wait that sees it signalled.
    bool Wait(u32 ms);
    bool Wait() { return Wait(SYNC_INFINITE); }
    bool IsOpen() const;

private:
    mutable pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    bool m_signalled;
    bool m_autoReset;
    bool m_closed = false;
};

// A reference-counted event: Create gives one reference, Duplicate adds one,
// Close drops one and frees the event with the last.
class CSharedEvent {
public:
    static CSharedEvent* Create(bool initialState, bool autoReset);
    CSharedEvent* Duplicate();
    void Close();

    bool Set() { return m_event.Set(); }
    bool Reset() { return m_event.Reset(); }
    bool Wait(u32 ms) { return m_event.Wait(ms); }

private:
    CSharedEvent(bool initialState, bool autoReset) : m_event(initialState, autoReset) {}
    ~CSharedEvent() = default;
    CSyncEvent m_event;
    u32 m_refCount = 1;
};

// ---------------------------------------------------------------------------
// Atomic 32-bit and 64-bit counters (all full barriers)
// ---------------------------------------------------------------------------

// Adds amount; returns the value before the addition.
inline i32 AtomicAdd(volatile i32* value, i32 amount) { return __atomic_fetch_add(value, amount, __ATOMIC_SEQ_CST); }
inline u32 AtomicAdd(volatile u32* value, i32 amount) {
    return __atomic_fetch_add(value, u32(amount), __ATOMIC_SEQ_CST);
}
// Add 1 / subtract 1; return the value after the change.
inline i32 AtomicIncrement(volatile i32* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
inline u32 AtomicIncrement(volatile u32* value) { return __atomic_add_fetch(value, 1u, __ATOMIC_SEQ_CST); }
inline i32 AtomicDecrement(volatile i32* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }
inline u32 AtomicDecrement(volatile u32* value) { return __atomic_sub_fetch(value, 1u, __ATOMIC_SEQ_CST); }
// Stores newValue; returns the previous value.
inline i32 AtomicExchange(volatile i32* value, i32 newValue) {
    return __atomic_exchange_n(value, newValue, __ATOMIC_SEQ_CST);
}
inline u32 AtomicExchange(volatile u32* value, u32 newValue) {
    return __atomic_exchange_n(value, newValue, __ATOMIC_SEQ_CST);
}
// Adds a 32-bit amount, or a 64-bit amount given as its two halves, to a
// 64-bit counter; returns the value before the addition.
u64 AtomicAdd64(volatile u64* value, i32 amount);
u64 AtomicAdd64(volatile u64* value, u32 amountLow, u32 amountHigh);

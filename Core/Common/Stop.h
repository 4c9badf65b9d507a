// A stop the user asked for (Ctrl-C, SIGTERM, SIGHUP), as every part of the program
// can see it cheaply: modal waits (message boxes, file choosers, popup menus)
// end once one is pending, and long native loops poll it between their
// passes so that the run can end through the normal shut-down.
//
// Modal waits test StopPending(): after a stop no wait starts or goes on.
// Long loops take StopEpoch() when they begin and end early once
// StopSince(epoch) is true: a call that begins after the stop (a DESTROY
// handler, an atexit function) still does all its work.
// Timed waits that are no modal wait (a present paced to the display, a sleep
// a script asks for) sleep in StopWaitUntil or StopSleepMs, which a stop ends
// at once.
#pragma once

#include <atomic>
#include <ctime>

#include "Core/Basics/Types.h"

namespace NStop {
inline std::atomic<int> s_signal{0};
inline std::atomic<u32> s_count{0};
inline std::atomic<u32> s_handed{0};
}  // namespace NStop

// Wakes the threads in StopWaitUntil (after the count changed).
void StopWakeWaiters();

// Records a stop; signum names its cause (the first one's stays).
inline void StopRequest(int signum) {
    int none = 0;
    NStop::s_signal.compare_exchange_strong(none, signum);
    NStop::s_count.fetch_add(1, std::memory_order_release);
    StopWakeWaiters();
}

inline bool StopPending() { return NStop::s_count.load(std::memory_order_relaxed) != 0; }
// The signal of the first stop, 0 while none is pending.
inline int StopSignal() { return NStop::s_signal.load(std::memory_order_relaxed); }
inline u32 StopEpoch() { return NStop::s_count.load(std::memory_order_relaxed); }
inline bool StopSince(u32 epoch) { return NStop::s_count.load(std::memory_order_relaxed) != epoch; }
// The count a DESTROY walk is measured from. The walk is part of the run's
// normal end, which the first stop asks for: only a later stop ends a walk
// early or is raised in the callables it runs (StopAfterWalk).
inline u32 StopWalkBase() {
    const u32 count = StopEpoch();
    return count ? count : 1;
}
inline bool StopAfterWalk(u32 base) { return NStop::s_count.load(std::memory_order_relaxed) > base; }

// The stops the script host has handed to the scripts: raised in them as
// their exception, or the run's end (its DESTROY walk, the atexit functions)
// begun. A stop that came before a call a script made, but was not yet raised
// in the script (it came while the call was on its way in), is still to be
// handed: the call ends at once.
inline void StopMarkHanded() { NStop::s_handed.store(NStop::s_count.load()); }
inline u32 StopHandedEpoch() { return NStop::s_handed.load(); }

// A long call a script started, around it on the calling thread: the loops
// deep inside (triangulation, voxelisation, block compression, font images)
// poll StopCalled() between two steps and end early once a stop is
// pending that the scripts were not handed when the scope began (see
// StopMarkHanded); outside any scope they never end early. The caller then
// drops the partial result and reports the stop (Stopped()).
class CStopScope {
public:
    CStopScope() : m_epoch(StopHandedEpoch()), m_outer(s_current) { s_current = this; }
    ~CStopScope() { s_current = m_outer; }
    CStopScope(const CStopScope&) = delete;
    CStopScope& operator=(const CStopScope&) = delete;

    bool Stopped() const { return StopSince(m_epoch); }
    static bool Current() { return s_current && s_current->Stopped(); }

private:
    u32 m_epoch;
    CStopScope* m_outer;
    static inline thread_local CStopScope* s_current = nullptr;
};

// Whether the calling thread's long call is to end now (see CStopScope).
inline bool StopCalled() { return CStopScope::Current(); }

// Sleeps until the monotonic clock reaches `deadline` (an absolute time, as
// clock_gettime(CLOCK_MONOTONIC) gives it) or a stop comes after `epoch`
// (StopEpoch() taken before; 0: any stop), whichever comes first; a stop there
// already returns at once. True when it ended for a stop.
bool StopWaitUntil(const timespec& deadline, u32 epoch = 0);

// Sleeps ms milliseconds, or less when a stop comes after `epoch` (StopEpoch()
// or StopHandedEpoch() taken before): false then, true when the whole time
// passed.
bool StopSleepMs(u64 ms, u32 epoch);

// Tests that ask for a stop put the state back for the next one.
inline void StopResetForTest() {
    NStop::s_signal.store(0);
    NStop::s_count.store(0);
    NStop::s_handed.store(0);
}

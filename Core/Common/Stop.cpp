// The stop's wait: a futex on the stop count, whose every change wakes it.
#include "Core/Common/Stop.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

static_assert(sizeof(std::atomic<u32>) == sizeof(u32) && std::atomic<u32>::is_always_lock_free,
              "the count is waited on as a plain word");

u32* CountWord() { return reinterpret_cast<u32*>(&NStop::s_count); }

}  // namespace

void StopWakeWaiters() {
    // A system call that is safe in a signal handler, for callers that are one.
    syscall(SYS_futex, CountWord(), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}

bool StopWaitUntil(const timespec& deadline, u32 epoch) {
    for (;;) {
        const u32 seen = NStop::s_count.load(std::memory_order_acquire);
        if (seen != epoch) return true;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
            return false;
        // Sleeps only while the count is still the one seen (a stop between
        // the load and here returns at once); the deadline is absolute, on
        // the monotonic clock (FUTEX_WAIT_BITSET without FUTEX_CLOCK_REALTIME).
        // A signal handled on this thread, a spurious wake or a count that
        // moved go round again.
        syscall(SYS_futex, CountWord(), FUTEX_WAIT_BITSET_PRIVATE, seen, &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    }
}

bool StopSleepMs(u64 ms, u32 epoch) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    // Far beyond any run: a due time that would not fit is never reached.
    constexpr u64 LONGEST_MS = u64(1) << 40;
    if (ms > LONGEST_MS)
        ms = LONGEST_MS;
    until.tv_sec += time_t(ms / 1000);
    until.tv_nsec += long(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return !StopWaitUntil(until, epoch);
}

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

bool StopWaitUntil(const timespec& deadline) {
    for (;;) {
        const u32 seen = NStop::s_count.load(std::memory_order_acquire);
        if (seen != 0) return true;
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

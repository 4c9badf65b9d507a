#include "Core/Common/Stop.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace {

// The sleepers wait on this condition; StopRequest wakes them all.
pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t* SleepCondition() {
    static pthread_cond_t* s_condition = [] {
        static pthread_cond_t condition;
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&condition, &attr);
        pthread_condattr_destroy(&attr);
        return &condition;
    }();
    return s_condition;
}

}  // namespace

void StopRequest(int signum) {
    int none = 0;
    NStop::s_signal.compare_exchange_strong(none, signum);
    pthread_cond_t* condition = SleepCondition();
    pthread_mutex_lock(&s_lock);
    NStop::s_count.fetch_add(1, std::memory_order_release);
    pthread_cond_broadcast(condition);
    pthread_mutex_unlock(&s_lock);
}

bool StopSleepMs(u64 ms, u32 epoch) {
    pthread_cond_t* condition = SleepCondition();
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    // Far beyond any run: a due time that would not fit is never reached.
    constexpr u64 LONGEST_MS = u64(1) << 50;
    if (ms > LONGEST_MS)
        ms = LONGEST_MS;
    until.tv_sec += time_t(ms / 1000);
    until.tv_nsec += long(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&s_lock);
    bool stopped = StopSince(epoch);
    while (!stopped) {
        if (pthread_cond_timedwait(condition, &s_lock, &until) == ETIMEDOUT)
            break;
        stopped = StopSince(epoch);
    }
    pthread_mutex_unlock(&s_lock);
    return !stopped;
}

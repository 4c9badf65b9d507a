/*
 * Two ways to tell the time and sleep on it. The system clock reads steady_clock and sleeps with a
 * timeout; the manual one sleeps until Advance has moved m_now far enough. In both, a set stop
 * flag ends the wait, provided Wake follows it.
 */
#include "Port/Audio/AudioClock.h"

#include <chrono>
#include <cmath>

namespace {

bool Stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

}  // namespace

double CAudioSystemClock::Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void CAudioSystemClock::WaitUntil(double until, const std::atomic<bool>* stop) {
    using namespace std::chrono;
    std::unique_lock<std::mutex> hold(m_lock);
    double left = until - Now();
    // The negated test also returns at once for a NaN deadline.
    if (!(left > 0.0) || Stopped(stop))
        return;
    // At most a second at a time: the caller checks again.
    if (left > 1.0)
        left = 1.0;
    m_changed.wait_for(hold, duration<double>(left), [&] { return Stopped(stop); });
}

void CAudioSystemClock::Wake() {
    // Taking the lock orders the waker's flag before the waiter's check.
    { std::lock_guard<std::mutex> hold(m_lock); }
    m_changed.notify_all();
}

double CAudioManualClock::Now() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_now;
}

void CAudioManualClock::WaitUntil(double until, const std::atomic<bool>* stop) {
    std::unique_lock<std::mutex> hold(m_lock);
    // There is no timeout: without an Advance that reaches until, or a set stop followed by Wake,
    // this blocks.
    m_changed.wait(hold, [&] { return m_now >= until || Stopped(stop); });
}

void CAudioManualClock::Wake() {
    { std::lock_guard<std::mutex> hold(m_lock); }
    m_changed.notify_all();
}

void CAudioManualClock::Advance(double seconds) {
    // NaN and infinity are refused too, as either would spoil m_now for good.
    if (!(seconds > 0.0) || !std::isfinite(seconds))
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_now += seconds;
    }
    m_changed.notify_all();
}

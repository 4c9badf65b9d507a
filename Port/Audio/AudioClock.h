// The clocks that pace an output without a device: the system's monotonic
// clock, or a clock that only moves when told to (tests, frame-exact capture).
// Waiting on either can be cut short by Wake from another thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Core/Basics/Types.h"

class IAudioClock {
public:
    virtual ~IAudioClock() = default;
    // Seconds from an arbitrary start; never goes back.
    virtual double Now() = 0;
    // Returns once Now() has reached `until` or `stop` (may be null) is set;
    // may return early. Whoever sets `stop` calls Wake afterwards.
    virtual void WaitUntil(double until, const std::atomic<bool>* stop) = 0;
    virtual void Wake() = 0;
};

// The monotonic clock of the system.
class CAudioSystemClock final : public IAudioClock {
public:
    double Now() override;
    void WaitUntil(double until, const std::atomic<bool>* stop) override;
    void Wake() override;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
};

// Stands still until Advance moves it; waiters wake on each move.
class CAudioManualClock final : public IAudioClock {
public:
    double Now() override;
    void WaitUntil(double until, const std::atomic<bool>* stop) override;
    void Wake() override;
    // Moves the clock forward by seconds (ignored unless positive).
    void Advance(double seconds);

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    double m_now = 0.0;
};

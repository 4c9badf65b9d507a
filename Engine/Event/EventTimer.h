// One-shot timers of an event context, due on the context's controlled clock.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Event/Event.h"
#include "Services/PriQ.h"

namespace Event {

// The timer list of one event context: a priority queue of one-shot timers.
class CITimer {
public:
    struct Timer {
        EventHandler handler;
        u32 param;
        u32 created;  // controlled tick when added
        TPriorityTime node;
    };

    CITimer();
    ~CITimer();
    CITimer(const CITimer&) = delete;
    CITimer& operator=(const CITimer&) = delete;

    // Due tick = now + delay in whole milliseconds (truncated toward zero).
    // A delay that is negative or not a number counts as 0, one beyond the
    // reach of the wrap-safe tick (2^31 - 1 ms) as that limit.
    void Add(u32 now, float delaySeconds, EventHandler handler, u32 param);
    // Removes the first timer, in heap order, with this handler and parameter.
    void Cancel(EventHandler handler, u32 param);
    // Calls every timer due at now, earliest first.
    void FireDue(u32 now);
    // 1 with the earliest due tick, 0 when none is pending.
    u32 NextDue(u32* dueTick) const;
    u32 Count() const { return m_queue.Count(); }
    // Frees every timer without calling it.
    void Destroy();

    // The millisecond delay Add uses for a delay in seconds.
    static u32 DelayToMs(float delaySeconds);

private:
    TPriorityQueue<Timer, TPriorityTime> m_queue;
};

}  // namespace Event

// The EventInfo every timer callback receives.
extern const EventInfo g_eventTimerInfo;

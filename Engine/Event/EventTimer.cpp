/*
 * Keeps one-shot timers in a priority queue ordered by a wrapping millisecond tick. Add allocates
 * a timer and queues it; it leaves the queue when FireDue finds it due, when Cancel matches it, or
 * when Destroy empties the queue, and each of these also destroys and frees it. The class reads no
 * clock itself, so Add and FireDue must be given ticks of the same clock.
 */
#include "Engine/Event/EventTimer.h"

#include <new>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

const EventInfo g_eventTimerInfo = {0, EVENT_TIMER, 8, nullptr, nullptr};

namespace Event {

namespace {
constexpr double TIMER_MAX_MS = 2147483647.0;  // farthest due tick still ahead of now
}

CITimer::CITimer() : m_queue(LIST_LINK_OFFSET(Timer, node)) {}

CITimer::~CITimer() { Destroy(); }

u32 CITimer::DelayToMs(float delaySeconds) {
    double ms = double(delaySeconds) * 1000.0;
    // Written so that a NaN takes the first branch.
    if (!(ms > 0.0))
        return 0;
    if (ms >= TIMER_MAX_MS)
        return u32(TIMER_MAX_MS);
    return u32(ms);  // truncated toward zero
}

void CITimer::Add(u32 now, float delaySeconds, EventHandler handler, u32 param) {
    void* block = MEMALLOC(sizeof(Timer));
    Timer* timer = new (block) Timer;
    timer->handler = handler;
    timer->param = param;
    timer->created = now;
    timer->node.SetTime(now + DelayToMs(delaySeconds));
    m_queue.Insert(timer);
}

void CITimer::Cancel(EventHandler handler, u32 param) {
    for (u32 i = 0; i < m_queue.Count(); ++i) {
        Timer* timer = m_queue.At(i);
        if (timer->handler == handler && timer->param == param) {
            m_queue.Remove(i);
            timer->~Timer();
            MemFree(timer);
            return;
        }
    }
}

void CITimer::FireDue(u32 now) {
    for (;;) {
        Timer* timer = m_queue.Top();
        // The signed difference keeps the test right when the tick wraps: due 5 at now 0xFFFFFFF0
        // gives 21, so the timer still waits.
        if (!timer || i32(timer->node.GetTime() - now) > 0)
            return;
        m_queue.Pop();
        EventTimerPayload payload;
        payload.param = timer->param;
        payload.seconds = float(double(now - timer->created) / 1000.0);
        EventHandler handler = timer->handler;
        // Everything the call needs has been copied out, and the timer is already off the queue
        // and freed, so the handler may add or cancel timers. The loop then reads the top afresh,
        // so a new timer already due at now fires in this same call.
        timer->~Timer();
        MemFree(timer);
        ASSERT(handler);
        if (handler)
            handler(&g_eventTimerInfo, &payload);
    }
}

u32 CITimer::NextDue(u32* dueTick) const {
    Timer* timer = m_queue.Top();
    if (!timer)
        return 0;
    *dueTick = timer->node.GetTime();
    return 1;
}

void CITimer::Destroy() {
    while (Timer* timer = m_queue.Pop()) {
        timer->~Timer();
        MemFree(timer);
    }
}

}  // namespace Event

// The controllable time source over property slot 2 and the Core clock hooks.
#include "Services/TimeEvent/TimeEvent.h"

#include <atomic>
#include <ctime>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Time.h"
#include "Core/Common/Prop.h"

namespace {

// Written by the event system under its own lock; read by any thread that
// reads the clock.
std::atomic<u32> s_state{TIME_EVENT_STATE_INITIAL};

void* CreateClock() {
    return MEMALLOCZ(sizeof(TimeEventClock));
}

void DestroyClock(void* value) {
    MemFree(value);
}

inline TimeEventClock* CurrentClock() {
    return static_cast<TimeEventClock*>(PropGet(PROP_SLOT_TIME));
}

// The clock to read, or null when the system clocks apply.
inline const TimeEventClock* ReadableClock() {
    if (s_state.load(std::memory_order_acquire) != TIME_EVENT_STATE_STARTED)
        return nullptr;
    const TimeEventClock* context = CurrentClock();
    // A context whose clock was not set yet reads the system clocks: its
    // INIT handlers and the first window pump run before the clock is set.
    if (!context || !context->realTime)
        return nullptr;
    return context;
}

}  // namespace

void TimeEventRegisterPropSlot() {
    PropSetCreateCallback(PROP_SLOT_TIME, CreateClock);
    PropSetDestroyCallback(PROP_SLOT_TIME, DestroyClock);
}

void TimeEventStart() {
    TimeSetCallbacks(TimeEventMs, TimeEventFileTime);
    s_state.store(TIME_EVENT_STATE_STARTED, std::memory_order_release);
}

void TimeEventStop() {
    TimeClearCallbacks(TimeEventMs, TimeEventFileTime);
    s_state.store(TIME_EVENT_STATE_STOPPED, std::memory_order_release);
}

u32 TimeEventGetState() {
    return s_state.load(std::memory_order_acquire);
}

void TimeEventSet(u64 time, u32 tick) {
    ASSERTMSG(time, "realTime");
    TimeEventClock* context = CurrentClock();
    ASSERT(context);
    ASSERT(!context->realTime);
    context->realTime = time;
    context->tick = tick;
}

u32 TimeEventAdvance(u32 ms) {
    TimeEventClock* context = CurrentClock();
    ASSERT(context);
    ASSERT(context->realTime);
    context->realTime += u64(ms) * 10000u;
    context->tick += ms;
    return context->tick;
}

u32 TimeEventMs() {
    if (const TimeEventClock* context = ReadableClock())
        return context->tick;
    return TimeGetSystemMs();
}

u64 TimeEventFileTime() {
    if (const TimeEventClock* context = ReadableClock())
        return context->realTime;
    return TimeGetSystemFileTime();
}

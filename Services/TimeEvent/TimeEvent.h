// The controllable time source: a clock per property set (slot 2) that the
// event system sets when a context is created and advances by every ADVANCE
// step. While the service runs, the Core clock (TimeGetMs, TimeGetFileTime)
// reads the clock of the calling thread's current property set, so handler
// code sees a time that stands still between steps and replays exactly.
//
// Start-up (explicit, once, after PropStartup):
//   TimeEventRegisterPropSlot();   // every new property set gets a clock record
// Then the event system calls TimeEventStart when its first context is
// created and TimeEventStop when the last one is gone.
//
// Reading the clock:
//   - no current property set, or the default set (which has no record):
//     the system tick and the system file time;
//   - a set whose clock was never set (TimeEventSet not yet called, e.g.
//     inside INIT handlers): also the system clocks, so that early reads
//     (throttled log, error reports) never end the process;
//   - otherwise the set's tick and time.
#pragma once

#include "Core/Basics/Types.h"

// The value of property slot 2: 16 bytes, zero-filled when created.
struct TimeEventClock {
    u64 realTime;  // 100 ns units since 1601-01-01 UTC; 0 = not set yet
    u32 tick;      // milliseconds
    u32 reserved;
};
static_assert(sizeof(TimeEventClock) == 16, "the clock record is 16 bytes");

// Service states.
constexpr u32 TIME_EVENT_STATE_INITIAL = 0;  // never started
constexpr u32 TIME_EVENT_STATE_STARTED = 1;
constexpr u32 TIME_EVENT_STATE_STOPPED = 2;

// Registers the create and destroy callbacks of slot 2 (start-up only), so
// every property set created afterwards owns a zeroed clock record.
void TimeEventRegisterPropSlot();

// Installs TimeEventMs / TimeEventFileTime as the Core clock callbacks
// (state 1). The Core clock has one owner at a time: starting twice asserts.
void TimeEventStart();
// Removes them again (state 2).
void TimeEventStop();
u32  TimeEventGetState();

// Gives the calling thread's current property set its clock; asserts
// "realTime" (time not 0), that the set has a record, and
// "!context->realTime" (a clock is set once).
void TimeEventSet(u64 time, u32 tick);
// Advances the calling thread's clock by ms: time += ms x 10000, tick += ms
// (wrapping). Asserts "context->realTime". Returns the new tick.
u32  TimeEventAdvance(u32 ms);

// The installed Core clock callbacks (see the rules above).
u32  TimeEventMs();
u64  TimeEventFileTime();

// The Core clock: a 32-bit millisecond tick and a 64-bit file time, both
// replaceable by one owner (the controllable time source of event playback);
// a nanosecond performance counter with conversions; calendar conversions;
// and the process-wide performance counters.
#pragma once

#include "Core/Basics/Types.h"

// ---------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------

typedef u32 (*FTimeMsCallback)();        // replacement millisecond tick
typedef u64 (*FTimeFileTimeCallback)();  // replacement file time

// The millisecond tick: the installed replacement when there is one, else the
// system tick (milliseconds of the monotonic clock, wrapping after ~49.7 days).
// Compare ticks only with TimeMsDiff / TimeMsBefore.
u32 TimeGetMs();

// Always the system tick, whatever replacement is installed (schedulers and the
// replacements themselves read this one).
u32 TimeGetSystemMs();

// The file time (100 ns units since 1601-01-01 00:00 UTC): the installed
// replacement when there is one, else the system's current UTC time.
u64 TimeGetFileTime();

// Always the system's current UTC file time.
u64 TimeGetSystemFileTime();

// Installs both replacements at once (one owner at a time); readers see either
// the old pair or the new pair, never half of each.
void TimeSetCallbacks(FTimeMsCallback callbackMs, FTimeFileTimeCallback callbackTime);
// Removes both; the owner passes back exactly what it installed.
void TimeClearCallbacks(FTimeMsCallback callbackMs, FTimeFileTimeCallback callbackTime);

// Wrap-safe tick arithmetic: the signed distance from `earlier` to `later`,
// valid while the two lie less than 2^31 ms apart.
inline i32 TimeMsDiff(u32 later, u32 earlier) { return i32(later - earlier); }
// True when tick a lies before tick b.
inline bool TimeMsBefore(u32 a, u32 b) { return TimeMsDiff(a, b) < 0; }

// Test hook: makes the system tick read `now` at this moment and advance from
// there (used to run code across the 2^32 wrap). Replacements are unaffected.
void TimeSetSystemMsForTest(u32 now);
// Test hook: the system tick is the monotonic clock's again.
void TimeClearSystemMsForTest();

// ---------------------------------------------------------------------------
// High-resolution counter (nanoseconds of the monotonic clock)
// ---------------------------------------------------------------------------

constexpr u64 TIME_PERF_FREQUENCY = 1000000000ull;  // counter ticks per second

u64 TimeGetPerfCounter();
u64 TimePerfToMs(u64 ticks);  // ticks x 1,000 / frequency, exact for every u64
u64 TimePerfToUs(u64 ticks);  // ticks x 1,000,000 / frequency, exact for every u64

// ---------------------------------------------------------------------------
// Calendar
// ---------------------------------------------------------------------------

struct TimeDesc {
    i32 year;
    i32 month;      // 1 to 12
    i32 day;        // 1 to 31
    i32 dayOfWeek;  // 0 Sunday to 6
    i32 hour;
    i32 minute;
    i32 second;
};
static_assert(sizeof(TimeDesc) == 28, "TimeDesc is seven 32-bit fields");

constexpr u64 TIME_FILETIME_PER_SECOND = 10000000ull;
// 2001-01-01 00:00 UTC lies 146,097 days after 1601-01-01.
constexpr u32 TIME_MINUTES_TO_2001 = 210379680u;
constexpr u64 TIME_SECONDS_TO_2001 = 12622780800ull;
constexpr u64 TIME_FILETIME_TO_2001 = 126227808000000000ull;

u64  TimeFileTimeToLocal(u64 fileTime);
// The file time of the fields (day of week ignored, 0 ms); 0 when the fields
// do not form a valid time between the years 1601 and 30827.
u64  TimeDescToFileTime(const TimeDesc& desc);
void TimeFileTimeToDesc(u64 fileTime, TimeDesc* desc);
u32  TimeFileTimeToMinutes(u64 fileTime);  // minutes since 2001, low 32 bits
u64  TimeFileTimeToSeconds(u64 fileTime);  // seconds since 2001
u64  TimeSecondsToFileTime(u64 seconds);   // inverse of TimeFileTimeToSeconds
// Writes "YYYY-MM-DDThh:mm:ssZ" (UTC); always terminated when chars is not 0.
void TimeFormatIso(u64 fileTime, u32 chars, wchar* dest);

// ---------------------------------------------------------------------------
// Performance counters (atomic, process-wide)
// ---------------------------------------------------------------------------

enum EPerfCounter : u32 {
    PERF_THREADS_RUNNING = 0,
    PERF_THREADS_STARTED = 1,
    PERF_FILE_READ_BYTES = 2,      // asynchronous read bytes in flight
    PERF_FILE_WRITE_BYTES = 3,     // asynchronous write bytes in flight
    PERF_FILES_ALIVE = 4,          // asynchronous file objects alive
    PERF_DNS_PENDING = 5,          // host lookups pending
    PERF_DNS_STARTED = 6,          // host lookups started
    PERF_SOCKET_BYTES_WRITING = 7,
    PERF_SOCKET_BYTES_QUEUED = 8,
    PERF_SOCKETS_ALIVE = 9,
    PERF_SOCKET_ACCEPTS = 10,
    PERF_SOCKET_CONNECTS_PENDING = 11,
    PERF_SOCKET_CONNECTS_STARTED = 12,
    PERF_SOCKET_STALL_CLOSES = 13,
    PERF_COUNTERS = 14
};

void PerfIncrement(u32 perf);
void PerfDecrement(u32 perf);
// 64-bit: the file byte counters hold requests of 2 GiB and more.
void PerfAdd(u32 perf, i64 amount);
void PerfSubtract(u32 perf, i64 amount);
i64  PerfGet(u32 perf);

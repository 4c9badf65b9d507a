// Clocks, calendar conversions and performance counters on the POSIX clocks.
#include "Core/Basics/Time.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/StrFmt.h"

#include <atomic>
#include <ctime>
#include <mutex>

// ---------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------

namespace {

// One installed pair of replacements. Pairs are interned in a small table and
// never change once written, so a reader that loaded the published pointer
// always sees a matching pair.
struct TimeCallbacks {
    // Either member may be null. The getters test each one separately, so a pair with one callback
    // leaves the other clock on the system's time.
    FTimeMsCallback ms;
    FTimeFileTimeCallback time;
};

// Clearing does not give an entry back, so this bounds the distinct pairs installed over the life
// of the process. Installing a known pair again reuses its entry.
constexpr u32 MAX_CALLBACK_PAIRS = 16;

TimeCallbacks s_pairs[MAX_CALLBACK_PAIRS];
u32 s_pairCount;
std::mutex s_installLock;
// Null means no replacement is installed. Readers take no lock; only install and clear hold
// s_installLock.
std::atomic<const TimeCallbacks*> s_callbacks{nullptr};

std::atomic<u32> s_systemMsOffset{0};

// 1601-01-01 to 1970-01-01.
constexpr u64 UNIX_EPOCH_SECONDS = 11644473600ull;
constexpr i64 UNIX_EPOCH_DAYS = 134774;
constexpr u64 FILETIME_PER_DAY = 864000000000ull;

u64 MonotonicNs() {
    timespec ts;
    int result = clock_gettime(CLOCK_MONOTONIC, &ts);
    ASSERT(!result);
    return u64(ts.tv_sec) * 1000000000ull + u64(ts.tv_nsec);
}

u32 SystemMs() {
    // Both the cast and the sum wrap modulo 2^32, which lets the test offset stand for a step
    // backwards as well.
    return u32(MonotonicNs() / 1000000ull) + s_systemMsOffset.load(std::memory_order_relaxed);
}

}  // namespace

u32 TimeGetMs() {
    // The pointer is loaded once, so the test and the call use the same pair. Acquire matches the
    // release store in TimeSetCallbacks and makes the pair's fields visible here.
    const TimeCallbacks* cb = s_callbacks.load(std::memory_order_acquire);
    if (cb && cb->ms)
        return cb->ms();
    return SystemMs();
}

u32 TimeGetSystemMs() {
    return SystemMs();
}

u64 TimeGetFileTime() {
    const TimeCallbacks* cb = s_callbacks.load(std::memory_order_acquire);
    if (cb && cb->time)
        return cb->time();
    return TimeGetSystemFileTime();
}

u64 TimeGetSystemFileTime() {
    timespec ts;
    int result = clock_gettime(CLOCK_REALTIME, &ts);
    ASSERT(!result);
    // Seconds are shifted to the 1601 epoch before scaling; nanoseconds divided by 100 give the
    // 100 ns units, rounded down.
    return (u64(ts.tv_sec) + UNIX_EPOCH_SECONDS) * TIME_FILETIME_PER_SECOND + u64(ts.tv_nsec) / 100;
}

void TimeSetCallbacks(FTimeMsCallback callbackMs, FTimeFileTimeCallback callbackTime) {
    std::lock_guard<std::mutex> lock(s_installLock);
    const TimeCallbacks* cur = s_callbacks.load(std::memory_order_relaxed);
    ASSERTMSG(!(cur && cur->ms), "!s_callbackMs");
    ASSERTMSG(!(cur && cur->time), "!s_callbackTime");

    const TimeCallbacks* pair = nullptr;
    // Two null callbacks publish a null pointer and use no table entry.
    if (callbackMs || callbackTime) {
        for (u32 i = 0; i < s_pairCount; ++i) {
            if (s_pairs[i].ms == callbackMs && s_pairs[i].time == callbackTime) {
                pair = &s_pairs[i];
                break;
            }
        }
        if (!pair) {
            ASSERT(s_pairCount < MAX_CALLBACK_PAIRS);
            // The entry is filled before the release store below publishes it. No published entry
            // is written again, because a reader may still hold its pointer.
            s_pairs[s_pairCount].ms = callbackMs;
            s_pairs[s_pairCount].time = callbackTime;
            pair = &s_pairs[s_pairCount++];
        }
    }
    s_callbacks.store(pair, std::memory_order_release);
}

// Readers are not waited for: one that loaded the pointer earlier may still call the old callback
// after this returns, so the callback must stay callable.
void TimeClearCallbacks(FTimeMsCallback callbackMs, FTimeFileTimeCallback callbackTime) {
    std::lock_guard<std::mutex> lock(s_installLock);
    const TimeCallbacks* cur = s_callbacks.load(std::memory_order_relaxed);
    FTimeMsCallback curMs = cur ? cur->ms : nullptr;
    FTimeFileTimeCallback curTime = cur ? cur->time : nullptr;
    ASSERTMSG(curMs == callbackMs, "s_callbackMs == callbackMs");
    ASSERTMSG(curTime == callbackTime, "s_callbackTime == callbackTime");
    s_callbacks.store(nullptr, std::memory_order_release);
}

void TimeSetSystemMsForTest(u32 now) {
    u32 raw = u32(MonotonicNs() / 1000000ull);
    // The offset is taken from the raw clock, so repeated calls do not add up. With raw 4294967290
    // and now 5 the offset wraps to 11, and raw + 11 reads 5 again.
    s_systemMsOffset.store(now - raw, std::memory_order_relaxed);
}

void TimeClearSystemMsForTest() {
    s_systemMsOffset.store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// High-resolution counter
// ---------------------------------------------------------------------------

u64 TimeGetPerfCounter() {
    return MonotonicNs();
}

u64 TimePerfToMs(u64 ticks) {
    // The product needs 128 bits: in 64 bits, ticks * 1000 would overflow after about 213 days of
    // nanoseconds.
    return u64((unsigned __int128)ticks * 1000u / TIME_PERF_FREQUENCY);
}

u64 TimePerfToUs(u64 ticks) {
    return u64((unsigned __int128)ticks * 1000000u / TIME_PERF_FREQUENCY);
}

// ---------------------------------------------------------------------------
// Calendar
// ---------------------------------------------------------------------------

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (and back), by the
// era-based method: 400-year eras of 146,097 days starting on March 1.
i64 DaysFromCivil(i64 y, u32 m, u32 d) {
    // January and February count as the end of the previous year, which puts the leap day last in
    // the shifted year.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are lowered by 399 first to round down:
    // year -1 falls in era -1.
    const i64 era = (y >= 0 ? y : y - 399) / 400;
    const u32 yoe = u32(y - era * 400);
    // 2001-01-01 becomes year 2000, shifted month 10: (153 * 10 + 2) / 5 = 306, day 306 of era 5.
    const u32 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const u32 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from 0000-03-01 to 1970-01-01. The example gives 5 * 146097 + 306 -
    // 719468 = 11323.
    return era * 146097 + i64(doe) - 719468;
}

void CivilFromDays(i64 z, i64* year, u32* month, u32* day) {
    z += 719468;
    const i64 era = (z >= 0 ? z : z - 146096) / 146097;
    const u32 doe = u32(z - era * 146097);
    // The corrections take out leap days before dividing by 365. On the era's last day, 146096,
    // they leave 145999 and so year 399; plain division would give 400.
    const u32 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const u32 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula of DaysFromCivil: 0 is March, 10 and 11 are January and February
    // of the next calendar year.
    const u32 mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = i64(yoe) + era * 400 + (*month <= 2);
}

bool IsLeap(i32 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table directly.
i32 DaysInMonth(i32 y, i32 m) {
    static const i32 days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

}  // namespace

u64 TimeFileTimeToLocal(u64 fileTime) {
    // The subtraction is signed, so file times before 1970 give negative Unix seconds.
    time_t unixSeconds = time_t(i64(fileTime / TIME_FILETIME_PER_SECOND) - i64(UNIX_EPOCH_SECONDS));
    tm local;
    if (!localtime_r(&unixSeconds, &local))
        return fileTime;
    i64 offset = i64(local.tm_gmtoff) * i64(TIME_FILETIME_PER_SECOND);
    // A zone west of UTC could take a time near 1601 below zero; the result stops at 0 instead of
    // wrapping.
    if (offset < 0 && u64(-offset) > fileTime)
        return 0;
    // A negative offset converted to u64 still subtracts, by modulo 2^64 arithmetic.
    return fileTime + u64(offset);
}

u64 TimeDescToFileTime(const TimeDesc& desc) {
    // The month is checked before DaysInMonth uses it as an index. A result of 0 is also the valid
    // file time of 1601-01-01 00:00:00.
    if (desc.year < 1601 || desc.year > 30827 || desc.month < 1 || desc.month > 12)
        return 0;
    if (desc.day < 1 || desc.day > DaysInMonth(desc.year, desc.month))
        return 0;
    if (desc.hour < 0 || desc.hour > 23 || desc.minute < 0 || desc.minute > 59 || desc.second < 0 ||
        desc.second > 59)
        return 0;
    // For 2001-01-01 this is 11323 + 134774 = 146097 days.
    i64 days = DaysFromCivil(desc.year, u32(desc.month), u32(desc.day)) + UNIX_EPOCH_DAYS;
    u64 seconds = u64(days) * 86400u + u64(desc.hour) * 3600u + u64(desc.minute) * 60u + u64(desc.second);
    return seconds * TIME_FILETIME_PER_SECOND;
}

void TimeFileTimeToDesc(u64 fileTime, TimeDesc* desc) {
    ASSERT(desc);
    u64 days = fileTime / FILETIME_PER_DAY;
    // The fraction of a second is dropped, so converting back with TimeDescToFileTime yields the
    // whole second.
    u32 secondOfDay = u32(fileTime % FILETIME_PER_DAY / TIME_FILETIME_PER_SECOND);
    i64 year;
    u32 month, day;
    CivilFromDays(i64(days) - UNIX_EPOCH_DAYS, &year, &month, &day);
    desc->year = i32(year);
    desc->month = i32(month);
    desc->day = i32(day);
    desc->dayOfWeek = i32((days + 1) % 7);  // 1601-01-01 was a Monday
    desc->hour = i32(secondOfDay / 3600);
    desc->minute = i32(secondOfDay / 60 % 60);
    desc->second = i32(secondOfDay % 60);
}

u32 TimeFileTimeToMinutes(u64 fileTime) {
    // 600000000 units make a minute. The difference is cut to 32 bits, so times before 2001 wrap.
    return u32(fileTime / 600000000ull - TIME_MINUTES_TO_2001);
}

u64 TimeFileTimeToSeconds(u64 fileTime) {
    // Unsigned arithmetic: a file time before 2001 wraps to a huge count.
    return (fileTime - TIME_FILETIME_TO_2001) / TIME_FILETIME_PER_SECOND;
}

u64 TimeSecondsToFileTime(u64 seconds) {
    return (seconds + TIME_SECONDS_TO_2001) * TIME_FILETIME_PER_SECOND;
}

void TimeFormatIso(u64 fileTime, u32 chars, wchar* dest) {
    TimeDesc desc;
    TimeFileTimeToDesc(fileTime, &desc);
    // Years up to 9999 need 21 units: 20 characters and the terminator.
    StrPrintf(dest, chars, u"%4d-%02d-%02dT%02d:%02d:%02dZ", desc.year, desc.month, desc.day, desc.hour,
              desc.minute, desc.second);
}

// ---------------------------------------------------------------------------
// Performance counters
// ---------------------------------------------------------------------------

static std::atomic<i64> s_perfs[PERF_COUNTERS];

void PerfIncrement(u32 perf) {
    ASSERT(perf < arrsize(s_perfs));
    // Atomic, so concurrent updates from several threads are not lost.
    s_perfs[perf].fetch_add(1);
}

void PerfDecrement(u32 perf) {
    ASSERT(perf < arrsize(s_perfs));
    s_perfs[perf].fetch_sub(1);
}

void PerfAdd(u32 perf, i64 amount) {
    ASSERT(perf < arrsize(s_perfs));
    s_perfs[perf].fetch_add(amount);
}

void PerfSubtract(u32 perf, i64 amount) {
    ASSERT(perf < arrsize(s_perfs));
    s_perfs[perf].fetch_sub(amount);
}

i64 PerfGet(u32 perf) {
    ASSERT(perf < arrsize(s_perfs));
    // Relaxed: the value is a whole snapshot of one counter, but it orders no other memory and is
    // not consistent with other counters.
    return s_perfs[perf].load(std::memory_order_relaxed);
}

/*
 * Checks conversions between file times (100 ns units since 1601), minutes and seconds since 2001,
 * broken-down dates, ISO text, local time and performance ticks, and then the replaceable clock,
 * tick wrap and counters. Expected values come from calendar arithmetic, the C library or a second
 * clock reading. Callbacks, the test tick, the TZ variable and the counters are shared by the
 * whole process, so tests put back the clock and zone settings they change and compare counters
 * with a starting value.
 */
#include "Core/Basics/Time.h"
#include "Support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace {

// chars is the capacity reported to TimeFormatIso and must be 1 to 64. The buffer is filled with #
// beforehand, so the end of the returned string comes from the terminator the function writes;
// with 0 it writes none.
std::u16string Iso(u64 fileTime, u32 chars = 64) {
    wchar buf[64];
    for (wchar& c : buf)
        c = u'#';
    TimeFormatIso(fileTime, chars, buf);
    return std::u16string(buf);
}

// The fourth field is the day of the week, left at 0 because the conversion to file time ignores
// it.
TimeDesc Desc(i32 y, i32 mo, i32 d, i32 h, i32 mi, i32 s) {
    TimeDesc desc = {y, mo, d, 0, h, mi, s};
    return desc;
}

constexpr u64 FT_2001 = TIME_FILETIME_TO_2001;

}  // namespace

TEST(Time, EpochConstantsAgree) {
    // 400 Gregorian years, here 1601 to 2001, have 400 x 365 + 97 leap days = 146097 days.
    EXPECT_EQ(u64(146097) * 1440, u64(TIME_MINUTES_TO_2001));
    EXPECT_EQ(u64(146097) * 86400, TIME_SECONDS_TO_2001);
    EXPECT_EQ(TIME_SECONDS_TO_2001 * 10000000ull, TIME_FILETIME_TO_2001);
    EXPECT_EQ(TimeDescToFileTime(Desc(2001, 1, 1, 0, 0, 0)), FT_2001);
    EXPECT_EQ(TimeDescToFileTime(Desc(1601, 1, 1, 0, 0, 0)), 0u);  // also the failure value
    EXPECT_EQ(TimeDescToFileTime(Desc(1970, 1, 1, 0, 0, 0)), 11644473600ull * 10000000ull);
}

TEST(Time, MinutesAndSecondsSince2001) {
    // Partial minutes are dropped: 59 seconds is still minute 0 and 60 seconds is minute 1.
    EXPECT_EQ(TimeFileTimeToMinutes(FT_2001 + 59 * 10000000ull), 0u);
    EXPECT_EQ(TimeFileTimeToMinutes(FT_2001 + 60 * 10000000ull), 1u);
    // One unit before 2001 gives all ones, which keeps it apart from minute 0.
    EXPECT_EQ(TimeFileTimeToMinutes(FT_2001 - 1), 0xffffffffu);
    EXPECT_EQ(TimeSecondsToFileTime(0), FT_2001);
    // 12345678 units are 1.2345678 seconds, cut to 1.
    EXPECT_EQ(TimeFileTimeToSeconds(FT_2001 + 12345678), 1u);
    // Inverse for whole seconds, including seconds that do not fit 32 bits (after 2137).
    for (u64 s : {u64(0), u64(1), u64(86399), u64(0xffffffffu), u64(0x100000000ull), u64(0x3000000000ull)})
        EXPECT_EQ(TimeFileTimeToSeconds(TimeSecondsToFileTime(s)), s) << s;
}

TEST(Time, DescRoundTripAndValidation) {
    struct Case {
        TimeDesc desc;
        i32 dayOfWeek;
    } cases[] = {
        {Desc(1601, 1, 1, 0, 0, 0), 1},        // Monday
        {Desc(1970, 1, 1, 0, 0, 0), 4},        // Thursday
        {Desc(2000, 2, 29, 23, 59, 59), 2},    // leap day of a 400-year
        {Desc(2001, 1, 1, 0, 0, 0), 1},
        {Desc(2024, 12, 31, 12, 30, 15), 2},
        {Desc(2100, 3, 1, 1, 2, 3), 1},
        {Desc(30827, 12, 31, 23, 59, 59), 5},
    };
    // Each date goes to a file time and back. The weekday is checked against the table, since the
    // input carries 0 there. The first case passes through file time 0, which must convert back as
    // a real date.
    for (const Case& c : cases) {
        u64 ft = TimeDescToFileTime(c.desc);
        TimeDesc back;
        TimeFileTimeToDesc(ft, &back);
        EXPECT_EQ(back.year, c.desc.year);
        EXPECT_EQ(back.month, c.desc.month);
        EXPECT_EQ(back.day, c.desc.day);
        EXPECT_EQ(back.dayOfWeek, c.dayOfWeek) << c.desc.year;
        EXPECT_EQ(back.hour, c.desc.hour);
        EXPECT_EQ(back.minute, c.desc.minute);
        EXPECT_EQ(back.second, c.desc.second);
    }
    // Day of week is ignored on input.
    TimeDesc anyDay = Desc(2001, 1, 1, 0, 0, 0);
    anyDay.dayOfWeek = 6;
    EXPECT_EQ(TimeDescToFileTime(anyDay), FT_2001);

    // Each entry breaks a single limit. 1900 is a century year not divisible by 400, so it has no
    // 29 February, and second 60 is refused. Year 30828 is one past the last year accepted above.
    const TimeDesc invalid[] = {
        Desc(1600, 12, 31, 0, 0, 0), Desc(30828, 1, 1, 0, 0, 0), Desc(2001, 0, 1, 0, 0, 0),
        Desc(2001, 13, 1, 0, 0, 0),  Desc(2001, 2, 29, 0, 0, 0),  Desc(1900, 2, 29, 0, 0, 0),
        Desc(2001, 4, 31, 0, 0, 0),  Desc(2001, 1, 0, 0, 0, 0),   Desc(2001, 1, 1, 24, 0, 0),
        Desc(2001, 1, 1, 0, 60, 0),  Desc(2001, 1, 1, 0, 0, 60),  Desc(2001, 1, 1, -1, 0, 0),
    };
    for (const TimeDesc& d : invalid)
        EXPECT_EQ(TimeDescToFileTime(d), 0u) << d.year << "-" << d.month << "-" << d.day;
}

// The step of 37 days plus 3661 seconds also moves the hour, minute and second by one each time,
// so the 1282 instants up to 2100 vary in all fields.
TEST(Time, FileTimeToDescMatchesTheCLibrary) {
    // Independent check against gmtime_r for a spread of instants after 1970.
    for (i64 t = 0; t < 4102444800; t += 86400 * 37 + 3661) {
        tm ref;
        time_t tt = time_t(t);
        ASSERT_TRUE(gmtime_r(&tt, &ref));
        TimeDesc d;
        // Adds the last 100 ns unit of the second, which must be cut off and not rounded up into
        // the next second.
        TimeFileTimeToDesc((u64(t) + 11644473600ull) * 10000000ull + 9999999, &d);
        // The C library counts years from 1900 and months from 0.
        ASSERT_EQ(d.year, ref.tm_year + 1900) << t;
        ASSERT_EQ(d.month, ref.tm_mon + 1) << t;
        ASSERT_EQ(d.day, ref.tm_mday) << t;
        ASSERT_EQ(d.dayOfWeek, ref.tm_wday) << t;
        ASSERT_EQ(d.hour, ref.tm_hour) << t;
        ASSERT_EQ(d.minute, ref.tm_min) << t;
        ASSERT_EQ(d.second, ref.tm_sec) << t;
    }
}

TEST(Time, FormatIso) {
    EXPECT_EQ(Iso(0), u"1601-01-01T00:00:00Z");
    EXPECT_EQ(Iso(TimeDescToFileTime(Desc(2009, 7, 4, 5, 6, 7)) + 9999999), u"2009-07-04T05:06:07Z");
    // A fixed buffer cuts the text and still terminates it.
    EXPECT_EQ(Iso(0, 5), u"1601");
    // The capacity includes the terminator: 5 leaves four characters, 1 leaves an empty string,
    // and 0 below writes nothing at all.
    EXPECT_EQ(Iso(0, 1), u"");
    wchar untouched[2] = {u'x', u'y'};
    TimeFormatIso(0, 0, untouched);
    EXPECT_EQ(untouched[0], u'x');
}

TEST(Time, FileTimeToLocalFollowsTheZone) {
    const char* old = std::getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer from getenv.
    std::string saved = old ? old : "";
    u64 ft = TimeDescToFileTime(Desc(2020, 1, 15, 12, 0, 0));

    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(TimeFileTimeToLocal(ft), ft);
    // POSIX zone strings count hours west of UTC as positive, so EST5 turns 12:00 into 07:00 and
    // JST-9 turns it into 21:00.
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ(TimeFileTimeToLocal(ft), ft - 5 * 3600 * 10000000ull);
    setenv("TZ", "JST-9", 1);
    tzset();
    EXPECT_EQ(TimeFileTimeToLocal(ft), ft + 9 * 3600 * 10000000ull);

    // A variable that was not set is removed again, since an empty TZ is not the same as none.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Time, SystemFileTimeIsNow) {
    // The same clock read around the call (std::time reads a coarser clock,
    // which may stand a tick behind at a second's edge).
    auto fileTimeNow = [] {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        return (u64(ns) / 100) + 11644473600ull * 10000000ull;
    };
    u64 before = fileTimeNow();
    u64 ft = TimeGetSystemFileTime();
    // One unit of slack on the upper bound, as both readings are cut to 100 ns.
    u64 after = fileTimeNow() + 1;
    EXPECT_GE(ft, before);
    EXPECT_LE(ft, after);
}

TEST(Time, PerfConversionsAreExactForLargeValues) {
    EXPECT_EQ(TimePerfToMs(TIME_PERF_FREQUENCY), 1000u);
    EXPECT_EQ(TimePerfToUs(TIME_PERF_FREQUENCY), 1000000u);
    // Ticks are nanoseconds and results are cut: 999999 is just short of 1 ms, and 1999 is 1 us.
    EXPECT_EQ(TimePerfToMs(999999), 0u);
    EXPECT_EQ(TimePerfToUs(1999), 1u);
    // Ten hours of nanoseconds: a 64-bit product ticks x 1,000,000 would have wrapped.
    u64 tenHours = 36000ull * TIME_PERF_FREQUENCY + 123456789;
    // The extra 123456789 ns contribute 123456 whole microseconds here and 123 whole milliseconds
    // below.
    EXPECT_EQ(TimePerfToUs(tenHours), 36000000000ull + 123456);
    EXPECT_EQ(TimePerfToMs(tenHours), 36000000ull + 123);
    // The whole range.
    EXPECT_EQ(TimePerfToMs(~0ull), 18446744073709ull);
    EXPECT_EQ(TimePerfToUs(~0ull), 18446744073709551ull);
    u64 a = TimeGetPerfCounter();
    u64 b = TimeGetPerfCounter();
    EXPECT_LE(a, b);
}

namespace {
std::atomic<u32> g_fakeMs{0};
u32 FakeMs() { return g_fakeMs.load(); }
u64 FakeTime() { return 42; }
u32 OtherMs() { return 7; }
}  // namespace

TEST(Time, CallbacksReplaceTheClock) {
    g_fakeMs = 5000;
    TimeSetCallbacks(FakeMs, FakeTime);
    EXPECT_EQ(TimeGetMs(), 5000u);
    EXPECT_EQ(TimeGetFileTime(), 42u);
    // The replacement's value is returned verbatim, even when it goes back.
    g_fakeMs = 10;
    EXPECT_EQ(TimeGetMs(), 10u);
    // The system reading bypasses the installed callbacks, so it stays far above 42.
    u64 sys = TimeGetSystemFileTime();
    EXPECT_GT(sys, 42u);
    // Clearing must name the same pair that was installed; the ownership test below shows the
    // checks.
    TimeClearCallbacks(FakeMs, FakeTime);
    EXPECT_GT(TimeGetFileTime(), 42u);

    // Only the tick replaced; the file time stays the system's.
    TimeSetCallbacks(OtherMs, nullptr);
    EXPECT_EQ(TimeGetMs(), 7u);
    EXPECT_GT(TimeGetFileTime(), 42u);
    TimeClearCallbacks(OtherMs, nullptr);

    // Installing the same owner again and again reuses its pair.
    for (int i = 0; i < 100; ++i) {
        TimeSetCallbacks(FakeMs, FakeTime);
        ASSERT_EQ(TimeGetFileTime(), 42u);
        TimeClearCallbacks(FakeMs, FakeTime);
    }
}

// Installing over an existing pair must assert, and so must clearing with a different tick or time
// function. The strings are the conditions expected in the assertion text.
TEST(Time, CallbackOwnershipIsChecked) {
    EXPECT_ENGINE_ASSERT(
        {
            TimeSetCallbacks(FakeMs, FakeTime);
            TimeSetCallbacks(OtherMs, FakeTime);
        },
        "!s_callbackMs");
    EXPECT_ENGINE_ASSERT(
        {
            TimeSetCallbacks(FakeMs, FakeTime);
            TimeClearCallbacks(OtherMs, FakeTime);
        },
        "s_callbackMs == callbackMs");
    EXPECT_ENGINE_ASSERT(
        {
            TimeSetCallbacks(FakeMs, FakeTime);
            TimeClearCallbacks(FakeMs, nullptr);
        },
        "s_callbackTime == callbackTime");
}

TEST(Time, TickWrapsWithoutAWrongComparison) {
    // The tick is put 3 ms before the wrap. A busy machine may keep this
    // thread off a processor for longer than that between setting the tick
    // and reading it back: then the tick is set again.
    u32 t0 = 0;
    for (int i = 0; i < 1000; ++i) {
        TimeSetSystemMsForTest(0xfffffffdu);
        t0 = TimeGetMs();
        if (t0 >= 0xfffffffdu)
            break;
    }
    ASSERT_GE(t0, 0xfffffffdu) << "the tick was never read before the wrap";
    u32 t1 = t0;
    // Wait until the tick has crossed 2^32 (a few milliseconds).
    TestWaitUntil([&] { return (t1 = TimeGetMs()) < t0; });
    // Put back before the next ASSERT, which leaves the function on failure and would keep the
    // test tick in force.
    TimeClearSystemMsForTest();
    ASSERT_LT(t1, t0) << "the tick did not wrap";
    EXPECT_TRUE(TimeMsBefore(t0, t1));
    EXPECT_FALSE(TimeMsBefore(t1, t0));
    // The difference is signed and taken modulo 2^32, so the later tick gives a small positive
    // number although its raw value is smaller.
    EXPECT_GT(TimeMsDiff(t1, t0), 0);
    EXPECT_LT(TimeMsDiff(t1, t0), 60000);
    // Plain arithmetic across the wrap.
    EXPECT_EQ(TimeMsDiff(5u, 0xfffffffbu), 10);
    EXPECT_EQ(TimeMsDiff(0xfffffffbu, 5u), -10);
    EXPECT_TRUE(TimeMsBefore(0xfffffff0u, 0x10u));
}

TEST(Time, PerfCounters) {
    // Earlier tests may have moved the counter, so the check is relative: 1 + 10 - 4 - 1 = 6.
    i32 base = PerfGet(PERF_SOCKET_STALL_CLOSES);
    PerfIncrement(PERF_SOCKET_STALL_CLOSES);
    PerfAdd(PERF_SOCKET_STALL_CLOSES, 10);
    PerfSubtract(PERF_SOCKET_STALL_CLOSES, 4);
    PerfDecrement(PERF_SOCKET_STALL_CLOSES);
    EXPECT_EQ(PerfGet(PERF_SOCKET_STALL_CLOSES), base + 6);

    // Atomic under contention.
    i32 start = PerfGet(PERF_DNS_STARTED);
    // Four threads add 10000 each; a lost update would leave the sum below 40000. The joins come
    // before the final read.
    std::thread threads[4];
    for (std::thread& t : threads)
        t = std::thread([] {
            for (int i = 0; i < 10000; ++i)
                PerfIncrement(PERF_DNS_STARTED);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(PerfGet(PERF_DNS_STARTED), start + 40000);

    EXPECT_ENGINE_ASSERT(PerfIncrement(PERF_COUNTERS), "perf < arrsize\\(s_perfs\\)");
    // Index 14 must be out of range, so the table can hold at most 14 counters while this line
    // stands.
    EXPECT_ENGINE_ASSERT(PerfGet(14), "perf < arrsize\\(s_perfs\\)");
}

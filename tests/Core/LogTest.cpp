/*
 * Sends messages through the logger and compares what reaches registered callbacks with what is
 * written to standard error. The Log fixture registers Record, which stores each message, and Take
 * drains the store, so each check covers only what was logged since the previous Take. Further
 * tests cover length limits, text encoding and the callback table. The throttling tests swap in a
 * clock they move by hand, and the last test removes a callback while other threads are logging.
 */
#include "Core/Basics/Log.h"
#include "Core/Basics/Time.h"
#include "Support/TestSupport.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records what reaches a callback. Tests register Record / RecordAgain and
// remove them before they end; the table is process-wide.
std::mutex s_mutex;
// Severity and text of each message in order of arrival; touched only under s_mutex.
std::vector<std::pair<int, std::u16string>> s_seen;

// Copies the text into its own string, so nothing depends on the logger's buffer after the call
// returns.
void Record(int severity, const wchar* text) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_seen.emplace_back(severity, text);
}

std::vector<std::pair<int, std::u16string>> Take() {
    std::lock_guard<std::mutex> lock(s_mutex);
    auto out = s_seen;
    s_seen.clear();
    return out;
}

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops anything still stored from an earlier test before recording starts.
        Take();
        LogAddCallback(Record);
    }
    void TearDown() override { LogRemoveCallback(Record); }
};

// Attaches a listener to the debugger output for one test, as ZX_DEBUG_OUTPUT
// does for a run, and restores what was there.
class LogListening : public Log {
protected:
    void SetUp() override {
        Log::SetUp();
        m_was = LogGetDebugListener();
        LogSetDebugListener(true);
    }
    // Undoes SetUp in reverse: the listener setting first, then the callback.
    void TearDown() override {
        LogSetDebugListener(m_was);
        Log::TearDown();
    }
    bool m_was = false;
};

}  // namespace

// Without a listener the standard error stream carries only Error and Fatal
// lines; with one, every severity. The callbacks see every message either way.
TEST_F(Log, DebugOutputCarriesEverySeverityOnlyWhileAListenerIsAttached) {
    const bool was = LogGetDebugListener();
    const struct {
        bool listener;
        const char* out;
    } cases[] = {
        {false, "error\nfatal\n"},
        {true, "debug\nperf\nerror\nfatal\n"},
    };
    for (const auto& c : cases) {
        LogSetDebugListener(c.listener);
        ::testing::internal::CaptureStderr();
        // Sent in rising severity, 0 to 3, so that position i in the record must hold severity i.
        LogPrintf(LOG_DEBUG, "debug");
        LogPrintf(LOG_PERF, u"perf");
        LogPrintf(LOG_ERROR, "error");
        LogPrintf(LOG_FATAL, "fatal");
        // Goes to the debug output alone: it appears only with a listener, gets no line break
        // added, and leaves the callback count at four.
        PlatformDebugPrintf("raw%d\n", 1);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string(c.out) + (c.listener ? "raw1\n" : "")) << c.listener;
        auto seen = Take();
        ASSERT_EQ(seen.size(), 4u);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(seen[i].first, i);
    }
    LogSetDebugListener(was);
}

TEST_F(Log, NarrowMessageReachesCallbackAsWideText) {
    LogPrintf(LOG_ERROR, "value %d of %s", 42, "x");
    auto seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, LOG_ERROR);
    EXPECT_EQ(seen[0].second, u"value 42 of x");
}

TEST_F(Log, WideMessageWithBothTextWidths) {
    // In a wide format %s takes wide text and %S takes narrow text.
    LogPrintf(LOG_FATAL, u"wide %s and %S: %u \u00e9", u"w\u4e2d", "narrow", 7u);
    auto seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, LOG_FATAL);
    EXPECT_EQ(seen[0].second, u"wide w\u4e2d and narrow: 7 \u00e9");
}

TEST_F(Log, WideMessageOf1024UnitsIsCutTo1023) {
    // One unit over the limit, the shortest message that is cut.
    std::u16string text(1024, u'w');
    LogPrintf(LOG_PERF, u"%s", text.c_str());
    auto seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, std::u16string(1023, u'w'));
}

// The debug output is the terminal's: UTF-8, a lone surrogate as U+FFFD, and
// the 510-character cut never splits a surrogate pair.
TEST_F(LogListening, DebugOutputIsUtf8) {
    // With 509 letters the emoji's two units would be the 510th and 511th, so the whole pair is
    // dropped; with 508 it just fits and the z after it is lost. The first expected string is
    // written in two pieces because a b directly after \xa9 would be read as part of the hex
    // escape.
    const struct {
        std::u16string text;
        std::string out;
    } cases[] = {
        {u"a\u00e9b", "a\xc3\xa9" "b\n"},
        {u"\u4e2d\u6587", "\xe4\xb8\xad\xe6\x96\x87\n"},
        {u"x\U0001F600y", "x\xf0\x9f\x98\x80y\n"},
        {u"x\xD800y", "x\xef\xbf\xbdy\n"},
        {std::u16string(509, u'd') + u"\U0001F600", std::string(509, 'd') + "\n"},
        {std::u16string(508, u'd') + u"\U0001F600z", std::string(508, 'd') + "\xf0\x9f\x98\x80\n"},
        // A message's own line break at its end makes no empty line.
        {u"ends\n", "ends\n"},
        {u"two\n\n", "two\n\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        // The text travels as an argument, so nothing in it is taken as a format.
        LogPrintf(LOG_DEBUG, u"%s", c.text.c_str());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.out);
        Take();
    }
}

// Narrow messages are UTF-8, in the format and in %s arguments alike: every
// character arrives (outside the BMP as a surrogate pair), bytes that are not
// UTF-8 arrive as U+FFFD, and the throttled form reads them the same way.
TEST_F(Log, NarrowMessagesAreUtf8) {
    // In the latin1 row each stray byte becomes its own U+FFFD, while the two bytes of an
    // unfinished three-byte character become a single one.
    const struct {
        const char* format;
        const char* arg;
        std::u16string text;
    } cases[] = {
        {"a\xc3\xa9z", "", u"a\u00e9z"},
        {"file %s missing", "caf\xc3\xa9/\xe4\xb8\xad\xe6\x96\x87.txt", u"file caf\u00e9/\u4e2d\u6587.txt missing"},
        {"[%s]", "x\xf0\x9f\x98\x80y", u"[x\U0001F600y]"},
        {"%s!", "\xe2\x82\xac 5", u"\u20ac 5!"},
        {"latin1 %s", "\xe9t\xe9", u"latin1 \uFFFDt\uFFFD"},
        {"cut %s", "\xe4\xb8", u"cut \uFFFD"},
    };
    for (const auto& c : cases) {
        LogPrintf(LOG_ERROR, c.format, c.arg);
        // All rows pass through this one line, so each must give a different text; the throttle
        // would drop a repeat.
        LOG_THROTTLED(LOG_ERROR, c.format, c.arg);
        auto seen = Take();
        ASSERT_EQ(seen.size(), 2u) << c.format;
        EXPECT_EQ(seen[0].second, c.text) << c.format;
        EXPECT_EQ(seen[1].second, c.text) << c.format;
    }
}

// The 1,023-unit cut applies to the widened text: 1,500 two-byte characters
// arrive as 1,023 of them, and a pair is never split at the cut.
TEST_F(Log, NarrowUtf8MessageIsCutTo1023Units) {
    // These 1,500 characters take 3,000 bytes, which shows that the limit counts UTF-16 units and
    // not bytes.
    std::string text;
    for (int i = 0; i < 1500; ++i)
        text += "\xc3\xa9";
    LogPrintf(LOG_PERF, "%s", text.c_str());
    // One letter and 600 pairs make 1,201 units. The letter and 511 pairs are 1 + 2 * 511 = 1,023,
    // so the result fills the limit exactly and ends on a whole pair.
    std::string pairs = "a";
    for (int i = 0; i < 600; ++i)
        pairs += "\xf0\x9f\x98\x80";
    LogPrintf(LOG_PERF, "%s", pairs.c_str());
    auto seen = Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second, std::u16string(1023, u'\u00e9'));
    std::u16string expected = u"a";
    for (int i = 0; i < 511; ++i)
        expected += u"\U0001F600";
    EXPECT_EQ(seen[1].second, expected);
}

TEST_F(Log, MessageOf1024CharsIsCutTo1023) {
    std::string text(1024, 'm');
    LogPrintf(LOG_PERF, "%s", text.c_str());
    auto seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, std::u16string(1023, u'm'));
}

TEST_F(LogListening, DebugOutputGetsAtMost510CharsAndLineBreak) {
    std::string text(600, 'd');
    ::testing::internal::CaptureStderr();
    LogPrintf(LOG_DEBUG, "%s", text.c_str());
    // A second message shows that the cut line still got its line break and that the next one
    // starts clean.
    LogPrintf(LOG_DEBUG, "short");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string(510, 'd') + "\nshort\n");
    Take();
}

TEST_F(Log, DebugOutputOffStillReachesTheCallbacks) {
    ::testing::internal::CaptureStderr();
    LogSetDebugOutput(false);
    LogPrintf(LOG_ERROR, "quiet");
    // Must be switched on again before the test ends, since other tests read the same output.
    LogSetDebugOutput(true);
    LogPrintf(LOG_ERROR, "heard");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "heard\n");
    auto seen = Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second, u"quiet");
}

TEST_F(Log, SameCallbackTwiceTakesTwoSlots) {
    LogAddCallback(Record);
    LogPrintf(LOG_DEBUG, "twice");
    EXPECT_EQ(Take().size(), 2u);
    // The other slot stays registered, and TearDown clears it.
    LogRemoveCallback(Record);  // clears only the first slot
    LogPrintf(LOG_DEBUG, "once");
    EXPECT_EQ(Take().size(), 1u);
}

TEST_F(Log, FifthCallbackIsNotRegistered) {
    // Static, because a lambda that converts to a plain function pointer cannot capture a local.
    static std::atomic<int> s_calls;
    s_calls = 0;
    // Each callback adds its own power of ten, so the sum tells which ones ran: 111 means the
    // first three did and the fourth did not.
    FLogCallback extra[] = {
        [](int, const wchar*) { s_calls += 1; },
        [](int, const wchar*) { s_calls += 10; },
        [](int, const wchar*) { s_calls += 100; },
        [](int, const wchar*) { s_calls += 1000; },
    };
    for (FLogCallback cb : extra)
        LogAddCallback(cb);  // three fit beside Record, the fourth does not
    LogPrintf(LOG_DEBUG, "full");
    EXPECT_EQ(s_calls.load(), 111);
    EXPECT_EQ(Take().size(), 1u);
    for (FLogCallback cb : extra)
        LogRemoveCallback(cb);  // removing one that is not registered is ignored
    LogPrintf(LOG_DEBUG, "again");
    // Unchanged, so the three that had been registered are really gone.
    EXPECT_EQ(s_calls.load(), 111);
}

TEST_F(Log, CallbackMayRemoveItself) {
    static FLogCallback s_self;
    static int s_calls;
    s_calls = 0;
    // Removes itself while the logger is calling it. This must neither block nor cost the other
    // callbacks a message: Record still gets both.
    s_self = [](int, const wchar*) {
        ++s_calls;
        LogRemoveCallback(s_self);
    };
    LogAddCallback(s_self);
    LogPrintf(LOG_DEBUG, "one");
    LogPrintf(LOG_DEBUG, "two");
    EXPECT_EQ(s_calls, 1);
    EXPECT_EQ(Take().size(), 2u);
}

TEST_F(Log, SeverityNames) {
    EXPECT_STREQ(LogGetSeverityName(LOG_DEBUG), "Debug");
    EXPECT_STREQ(LogGetSeverityName(LOG_PERF), "Perf");
    EXPECT_STREQ(LogGetSeverityName(LOG_ERROR), "Error");
    EXPECT_STREQ(LogGetSeverityName(LOG_FATAL), "Fatal");
}

TEST(LogDeath, ContractViolationsAreAssertions) {
    EXPECT_ENGINE_ASSERT(LogGetSeverityName(4), "severity < arrsize\\(s_types\\)");
    // A negative severity fails this upper-bound check because the comparison is unsigned, where
    // -1 becomes a huge value.
    EXPECT_ENGINE_ASSERT(LogGetSeverityName(-1), "severity < arrsize\\(s_types\\)");
    EXPECT_ENGINE_ASSERT(LogPrintf(4, "x"), "severity >= 0 && severity < LOG_NUM_LOGTYPES");
    EXPECT_ENGINE_ASSERT(LogPrintf(-1, "x"), "severity >= 0 && severity < LOG_NUM_LOGTYPES");
    // The cast picks the narrow overload; a bare nullptr would fit the wide one as well.
    EXPECT_ENGINE_ASSERT(LogPrintf(LOG_DEBUG, static_cast<const char*>(nullptr)), "format");
    EXPECT_ENGINE_ASSERT(LogPrintfV(LOG_DEBUG, "x", nullptr), "argListPtr");
    EXPECT_ENGINE_ASSERT(LogAddCallback(nullptr), "callback");
    EXPECT_ENGINE_ASSERT(LOG_THROTTLED(7, "x"), "severity >= 0 && severity < LOG_NUM_LOGTYPES");
}

// ---------------------------------------------------------------------------
// Throttling, on a clock the test moves
// ---------------------------------------------------------------------------

namespace {

// The time in milliseconds that the logger sees while FakeMs is installed; it stands still unless
// a test changes it.
std::atomic<u32> s_now;
u32 FakeMs() { return s_now.load(); }
u64 FakeFileTime() { return 0; }

// Runs each test on the fake clock, starting from a throttle whose earlier entries have expired.
class LogThrottle : public Log {
protected:
    void SetUp() override {
        Log::SetUp();
        // Set before the callbacks are installed, so the logger never reads a leftover value.
        s_now = 1000;
        TimeSetCallbacks(FakeMs, FakeFileTime);
        // Age out entries left by earlier tests at other clock values.
        s_now = 1000 + 20000;
        SendA("flush");
        s_now = 1000 + 40000;
        SendA("flush2");
        // Discards the flush messages so that a test counts only its own.
        Take();
    }
    void TearDown() override {
        TimeClearCallbacks(FakeMs, FakeFileTime);
        Log::TearDown();
    }
    // The throttle tells messages apart by source line as well as text, so every call through
    // SendA shares one position and SendB has another.
    static void SendA(const char* text) { LOG_THROTTLED(LOG_ERROR, "%s", text); }
    static void SendB(const char* text) { LOG_THROTTLED(LOG_ERROR, "%s", text); }
};

}  // namespace

TEST_F(LogThrottle, RepeatedMessageIsDeliveredOncePer10Seconds) {
    u32 start = s_now;
    std::vector<u32> deliveredAt;
    // Sends every 100 ms for 25 seconds. Delivery at 10,000 and 20,000 shows that the interval
    // runs from the last delivered message; if each suppressed attempt restarted it, nothing after
    // the first would get through.
    for (u32 t = 0; t <= 25000; t += 100) {
        s_now = start + t;
        SendA("repeat");
        // Drained at every step, so a delivery is credited to the time at which it happened.
        if (!Take().empty())
            deliveredAt.push_back(t);
    }
    EXPECT_EQ(deliveredAt, (std::vector<u32>{0, 10000, 20000}));
}

TEST_F(LogThrottle, ExactlyAtTheLimitAndAcrossTheTickWrap) {
    // Starts 4,000 ms below the largest tick value, so the next assignments pass the wrap.
    s_now = 0xffffffffu - 4000;
    SendA("wrap");
    // The sum wraps to 5998. Unsigned subtraction of the start still gives 9,999, one short of the
    // limit, so the message is held back.
    s_now = 0xffffffffu - 4000 + 9999;  // wrapped, 9,999 ms later
    SendA("wrap");
    EXPECT_EQ(Take().size(), 1u);
    // At a distance of exactly 10,000 ms the message is delivered: the limit itself is enough.
    s_now = 0xffffffffu - 4000 + 10000;
    SendA("wrap");
    EXPECT_EQ(Take().size(), 1u);
}

TEST_F(LogThrottle, PositionAndTextBothCount) {
    SendA("same");
    SendB("same");      // another line: delivered
    SendA("different");  // same line, other text: delivered
    // Held back although another text was sent from this line in between, so the throttle
    // remembers more than the latest text of a position. The clock has not moved.
    SendA("same");
    SendB("same");
    auto seen = Take();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].second, u"same");
    EXPECT_EQ(seen[1].second, u"same");
    EXPECT_EQ(seen[2].second, u"different");
}

TEST_F(LogThrottle, PercentSignFromArgumentIsDeliveredUnchanged) {
    // The argument contains conversions of its own. They must arrive as plain text, which would
    // fail if the finished message were used as a format again.
    SendA("C:\\100% done %d %s\\file");
    auto seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, u"C:\\100% done %d %s\\file");
}

TEST_F(LogThrottle, WideOverloadThrottlesAndKeepsPercentSigns) {
    for (int i = 0; i < 3; ++i)
        LOG_THROTTLED(LOG_ERROR, u"%s", u"50% of %s");
    // All three sends come from one line at one clock value, so only the first is delivered.
    auto seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, u"50% of %s");
}

TEST_F(LogThrottle, LongMessageIsCutTo1023) {
    std::string text(1500, 't');
    // The throttled form has the same 1,023-unit limit as LogPrintf.
    SendA(text.c_str());
    auto seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second.size(), 1023u);
}

// ---------------------------------------------------------------------------
// A removed callback is never called once LogRemoveCallback has returned
// ---------------------------------------------------------------------------

namespace {
// True only while the callback is allowed to run: raised before registration and lowered after
// removal has returned.
std::atomic<bool> s_ownerAlive;
std::atomic<int> s_callsAfterRemoval;
// Counts a call only if it sees the flag lowered, which means it ran after its removal had
// returned.
void OwnedCallback(int, const wchar*) {
    if (!s_ownerAlive.load())
        s_callsAfterRemoval.fetch_add(1);
}
}  // namespace

TEST(LogConcurrency, RemovedCallbackIsNotCalledAfterRemoval) {
    s_callsAfterRemoval = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    ::testing::internal::CaptureStderr();
    // Several threads log without pause, so a removal is likely to meet a call already in
    // progress.
    for (int i = 0; i < 3; ++i)
        loggers.emplace_back([&] {
            while (!stop.load())
                LogPrintf(LOG_PERF, "x");
        });
    for (int round = 0; round < 3000; ++round) {
        s_ownerAlive = true;
        LogAddCallback(OwnedCallback);
        // Has to wait for a call still running on another thread; returning earlier would let that
        // call find its owner gone.
        LogRemoveCallback(OwnedCallback);
        s_ownerAlive = false;  // the owner is gone from here on
    }
    // The loggers hold stop by reference, so they are told to end and joined before it goes out of
    // scope.
    stop = true;
    for (std::thread& t : loggers)
        t.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_callsAfterRemoval.load(), 0);
}

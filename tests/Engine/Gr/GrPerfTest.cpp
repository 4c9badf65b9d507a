/*
 * Drives the throttled log on a clock the tests move by hand and checks which warnings come out. A
 * message counts as a repeat when file, line and formatted text all match an entry less than ten
 * seconds old. Each test opens a CLogClockScope first, steps it with Advance in milliseconds, then
 * reads the written lines from it and the live entries through the find, count and trim calls.
 */
#include <string>
#include <thread>
#include <vector>

#include "Engine/Gr/GrPerf.h"
#include "GrTestUtil.h"
#include "Support/TestSupport.h"

namespace {

const char s_fileA[] = "GrFileA.cpp";
const char s_fileB[] = "GrFileB.cpp";

TEST(GrLogThrottled, RepeatWithinWindowIsLoggedOnce) {
    GrTest::CLogClockScope scope;
    for (int i = 0; i < 100; ++i) {
        GrLogThrottled(s_fileA, 10, u"blit %d to %s", 7, u"DXT5");
        scope.Advance(50);  // 5 seconds in all
    }
    ASSERT_EQ(scope.Lines().size(), 1u);
    EXPECT_EQ(scope.Lines()[0], u"blit 7 to DXT5");
}

TEST(GrLogThrottled, EveryFrameRepeatIsLoggedOncePerWindow) {
    // A suppressed repeat does not renew the entry: 25 s of 16 ms frames log
    // at 0, 10 and 20 seconds.
    GrTest::CLogClockScope scope;
    // 10000 is 625 steps of 16, so the window ends exactly on a frame and the repeat at that very
    // time is logged again.
    for (u32 t = 0; t <= 25000; t += 16) {
        GrLogThrottled(s_fileA, 10, u"frame warning");
        scope.Advance(16);
    }
    EXPECT_EQ(scope.Lines().size(), 3u);
}

TEST(GrLogThrottled, OtherLineOrFileIsLoggedAtOnce) {
    GrTest::CLogClockScope scope;
    GrLogThrottled(s_fileA, 10, u"same text");
    GrLogThrottled(s_fileA, 11, u"same text");
    GrLogThrottled(s_fileB, 10, u"same text");
    // Repeats the first call exactly, so the five calls give four lines.
    GrLogThrottled(s_fileA, 10, u"same text");
    GrLogThrottled(s_fileA, 10, u"other text");
    EXPECT_EQ(scope.Lines().size(), 4u);
    EXPECT_TRUE(GrLogThrottledFind(s_fileB, 10, u"same text"));
    EXPECT_FALSE(GrLogThrottledFind(s_fileB, 12, u"same text"));
}

TEST(GrLogThrottled, LongMessagesAreCutAndComparedCut) {
    GrTest::CLogClockScope scope;
    // The texts differ only in character 301, past the cut at 255, so the second counts as a
    // repeat.
    std::u16string base(300, u'x');
    std::u16string a = base + u"A", b = base + u"B";
    GrLogThrottled(s_fileA, 1, u"%s", a.c_str());
    GrLogThrottled(s_fileA, 1, u"%s", b.c_str());
    ASSERT_EQ(scope.Lines().size(), 1u);
    EXPECT_EQ(scope.Lines()[0], std::u16string(255, u'x'));
    EXPECT_TRUE(GrLogThrottledFind(s_fileA, 1, b.c_str()));
}

TEST(GrLogThrottled, TextIsWrittenUnchangedNotReusedAsFormat) {
    GrTest::CLogClockScope scope;
    // Using the formatted text as a format again would make %d and %s read absent arguments and
    // turn %% into %.
    GrLogThrottled(s_fileA, 1, u"%s", u"100%d %s %%");
    ASSERT_EQ(scope.Lines().size(), 1u);
    EXPECT_EQ(scope.Lines()[0], u"100%d %s %%");
}

TEST(GrLogThrottled, NewestEntriesAreComparedFirst) {
    GrTest::CLogClockScope scope;
    GrLogThrottled(s_fileA, 1, u"old");
    scope.Advance(6000);
    GrLogThrottled(s_fileA, 2, u"recent");
    scope.Advance(5000);  // "old" is 11 s old and due, "recent" 5 s
    GrLogThrottled(s_fileA, 2, u"recent");
    EXPECT_EQ(scope.Lines().size(), 2u);
    EXPECT_EQ(GrLogThrottledGetCount(), 2u);  // the walk stopped before the due entry
    GrLogThrottledTrim();
    EXPECT_EQ(GrLogThrottledGetCount(), 1u);
    EXPECT_FALSE(GrLogThrottledFind(s_fileA, 1, u"old"));
    EXPECT_TRUE(GrLogThrottledFind(s_fileA, 2, u"recent"));
}

TEST(GrLogThrottled, FindOfExpiredEntryTrims) {
    GrTest::CLogClockScope scope;
    GrLogThrottled(s_fileA, 1, u"a");
    GrLogThrottled(s_fileA, 2, u"b");
    // An entry still holds at 9999 ms and has expired at exactly 10000.
    scope.Advance(9999);
    EXPECT_TRUE(GrLogThrottledFind(s_fileA, 1, u"a"));
    scope.Advance(1);
    EXPECT_FALSE(GrLogThrottledFind(s_fileA, 1, u"a"));
    // "b" was logged at the same time as "a", so the failed find drops both.
    EXPECT_EQ(GrLogThrottledGetCount(), 0u);
    GrLogThrottled(s_fileA, 1, u"a");  // reuses a recycled entry
    EXPECT_EQ(scope.Lines().size(), 3u);
}

TEST(GrLogThrottled, ConcurrentWarningsFromManyThreads) {
    GrTest::CLogClockScope scope;
    std::vector<std::thread> threads;
    // The lambda copies t, since the loop changes it while the threads run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                GrLogThrottled(s_fileA, 100 + t, u"thread %d warning %d", t, i % 10);
        });
    for (std::thread& thread : threads)
        thread.join();
    // Each thread has its own line and 10 distinct texts.
    EXPECT_EQ(GrLogThrottledGetCount(), 40u);
    // The clock stands still, so nothing expires: 4 threads times 10 texts are logged once each
    // out of 2000 calls.
    EXPECT_EQ(scope.Lines().size(), 40u);
}

}  // namespace

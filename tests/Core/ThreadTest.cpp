/*
 * Runs real threads through ThreadCreate and checks waiting, stopping, naming, self-freeing,
 * sleeping and serials. Where a body has something to report, it writes to a local of the test
 * passed as its parameter, and the test reads that after StopAndWait, so the local outlives the
 * thread's use of it. Two helpers walk the watched list under its lock to tell whether a thread is
 * still listed.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Core/Basics/Str.h"
#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Support/TestSupport.h"

namespace {

// Compares addresses and does not dereference the argument. The lock is held for the whole walk
// because threads leave the list as they end.
bool IsWatched(IThread* thread) {
    CCritSectLock lock(ThreadGetLock());
    TList<Platform::CThread>& list = ThreadGetWatchedList();
    for (Platform::CThread* t = list.Head(); t; t = list.Next(t))
        if (static_cast<IThread*>(t) == thread)
            return true;
    return false;
}

// Looks a thread up by name, for a thread created without an owner, where the test holds no
// pointer. Names are read under the lock, while the entries are still listed.
u32 CountNamed(const wchar* name) {
    CCritSectLock lock(ThreadGetLock());
    TList<Platform::CThread>& list = ThreadGetWatchedList();
    u32 n = 0;
    for (Platform::CThread* t = list.Head(); t; t = list.Next(t))
        n += StrCmp(t->GetName(), name) == 0;
    return n;
}

// Handshake between test and body. The body sets ready twice, and go holds it between its first
// and second Wait.
struct WaitScript {
    CSyncEvent ready{false, false};
    CSyncEvent go{false, true};
    u32 results[4] = {};
};

u32 WaitBody(IThreadContext* context, void* param) {
    WaitScript* s = static_cast<WaitScript*>(param);
    s->results[0] = context->Wait(0);  // nothing pending
    s->ready.Set();
    s->go.Wait();
    s->results[1] = context->Wait(0);  // after Wake
    s->results[2] = context->Wait(0);  // the wake was used up
    s->ready.Set();
    // Stays alive until the stop arrives, ignoring other wait results, so that StopAndWait meets a
    // thread that is still running.
    while (context->Wait(SYNC_INFINITE) != THREAD_WAIT_STOP) {
    }
    return 7;
}

}  // namespace

TEST(Thread, WaitReportsTimeOutWakeAndStop) {
    WaitScript script;
    IThread* thread = nullptr;
    ASSERT_TRUE(ThreadCreate(WaitBody, &script, u"WaitScript", &thread));
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(IsWatched(thread));
    script.ready.Wait();
    // Reset before go is set; otherwise the second Wait could be satisfied by the first Set and
    // return before the results are written.
    script.ready.Reset();
    // Wake comes before go, so it is already pending when the body polls with Wait(0), and the
    // result does not depend on timing.
    thread->Wake();
    script.go.Set();
    script.ready.Wait();
    thread->StopAndWait();
    EXPECT_EQ(script.results[0], u32(THREAD_WAIT_TIMEOUT));
    EXPECT_EQ(script.results[1], u32(THREAD_WAIT_WOKEN));
    EXPECT_EQ(script.results[2], u32(THREAD_WAIT_TIMEOUT));
    EXPECT_FALSE(IsWatched(thread));  // removed when its body returned
    EXPECT_EQ(thread->RefCount(), 1u);  // only the owner's is left
    thread->StopAndWait();               // returns at once for an ended thread
    thread->Release();
}

namespace {

// The sleep gives StopAndWait time to post its request first. Wait(0) must then report the stop
// and not a timeout.
u32 LateWaitBody(IThreadContext* context, void* param) {
    ThreadSleep(30);  // not waiting when the stop comes
    *static_cast<u32*>(param) = context->Wait(0);
    return 0;
}

}  // namespace

TEST(Thread, StopRequestedWhileNotWaitingIsSeenAtTheNextWait) {
    u32 result = 99;
    IThread* thread = nullptr;
    ASSERT_TRUE(ThreadCreate(LateWaitBody, &result, u"LateWait", &thread));
    thread->StopAndWait();
    EXPECT_EQ(result, u32(THREAD_WAIT_STOP));
    thread->Release();
}

namespace {

// engineName has room beyond THREAD_NAME_CHARS, so a name kept too long would show and not be cut
// by the probe. mustNotBlock starts true, so a false value proves that the body wrote it.
struct NameProbe {
    wchar engineName[THREAD_NAME_CHARS + 8];
    char systemName[32];
    bool mustNotBlock = true;
};

// Runs inside the new thread because pthread_self names the caller. The context is the thread
// object itself, hence the cast to reach GetName.
u32 NameBody(IThreadContext* context, void* param) {
    NameProbe* probe = static_cast<NameProbe*>(param);
    StrCopy(probe->engineName, static_cast<Platform::CThread*>(context)->GetName(), THREAD_NAME_CHARS + 8);
    pthread_getname_np(pthread_self(), probe->systemName, sizeof probe->systemName);
    probe->mustNotBlock = ThreadIsMustNotBlock();
    return 0;
}

}  // namespace

TEST(Thread, LongNamesKeep63CharactersAndTheSystemGets15) {
    // The letters repeat A to Z, so position 14 holds O, the last of the 15 characters expected in
    // the system name.
    wchar name[101];
    for (int i = 0; i < 100; ++i)
        name[i] = wchar(u'A' + i % 26);
    name[100] = 0;
    NameProbe probe;
    IThread* thread = nullptr;
    ASSERT_TRUE(ThreadCreate(NameBody, &probe, name, &thread));
    thread->StopAndWait();
    thread->Release();
    EXPECT_EQ(StrLen(probe.engineName), 63u);
    EXPECT_EQ(StrCmp(probe.engineName, name, 63), 0);
    EXPECT_STREQ(probe.systemName, "ABCDEFGHIJKLMNO");
    EXPECT_FALSE(probe.mustNotBlock);  // ordinary threads may block
}

namespace {

// Atomic because the test reads it without joining the thread that increments it.
std::atomic<int> s_selfFreeingRuns{0};

u32 SelfFreeingBody(IThreadContext*, void*) {
    s_selfFreeingRuns.fetch_add(1);
    return 0;
}

}  // namespace

TEST(Thread, WithoutAnOwnerTheThreadFreesItselfWhenItsBodyReturns) {
    s_selfFreeingRuns.store(0);  // also when the test is repeated
    i32 startedBefore = PerfGet(PERF_THREADS_STARTED);
    ASSERT_TRUE(ThreadCreate(SelfFreeingBody, nullptr, u"SelfFreeing", nullptr));
    // Wait (without a time limit of our own) until it has left the list.
    while (CountNamed(u"SelfFreeing") != 0)
        std::this_thread::yield();
    // The thread leaves the list after its body has returned, so the count is final here.
    EXPECT_EQ(s_selfFreeingRuns.load(), 1);
    // At least one more, not exactly one, since other threads may be started in the meantime.
    EXPECT_GE(PerfGet(PERF_THREADS_STARTED), startedBefore + 1);
}

TEST(Thread, FailedCreationIsReportedAndGivesNoThread) {
    // The block runs in a child process, so the armed failure does not reach later tests. It must
    // exit with status 1; a plain return from ThreadCreate fails the test.
    EXPECT_EXIT(
        {
            ThreadTestFailNextCreate();
            IThread* thread = reinterpret_cast<IThread*>(1);
            ThreadCreate(SelfFreeingBody, nullptr, u"NeverRuns", &thread);
        },
        ::testing::ExitedWithCode(1), "ThreadCreate failed \\(11\\).*REPORT kind=0 text=_beginthreadex");
}

TEST(Thread, SleepAssertsOnThreadsThatMustNotBlock) {
    EXPECT_ENGINE_ASSERT(
        {
            ThreadSetMustNotBlock(true);
            ThreadSleep(1);
        },
        "AssertCanWait");
}

TEST(Thread, SleepOrMessageReturnsAtOnceForZeroOrLessAndNeverAsserts) {
    ThreadSetMustNotBlock(true);
    ThreadSleepOrMessage(0);
    ThreadSleepOrMessage(-5);
    ThreadSleepOrMessage(1);
    // Later tests run on this same thread and would inherit the flag.
    ThreadSetMustNotBlock(false);
    SUCCEED();
}

TEST(Thread, SleepOrMessageEndsWhenAMessageArrives) {
    // The counter starts at 0, so the descriptor becomes readable only through the poster's write,
    // which may land before or during the sleep.
    int fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::thread poster([fd] {
        u64 one = 1;
        ssize_t n = write(fd, &one, sizeof one);
        (void)n;
    });
    ThreadSetMessageFd(fd);
    ThreadSleepOrMessage(600000);  // would hang the test if the message were not seen
    ThreadSetMessageFd(-1);
    poster.join();
    u64 value = 0;
    // The sleep must notice the message without consuming it: the 1 that was written is still
    // there to read.
    EXPECT_EQ(read(fd, &value, sizeof value), ssize_t(sizeof value));
    EXPECT_EQ(value, 1u);
    close(fd);
}

// A thread's serial is its own for the whole run: threads that follow one
// another (the system hands the same id on) get new serials, each running
// while its thread runs and never again after it ended, and one ended early
// by ThreadSerialEnd is gone at once.
TEST(ThreadSerial, NeverHandedOnAndEndsWithItsThread) {
    const u64 mine = ThreadSerial();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(ThreadSerial(), mine);
    EXPECT_TRUE(ThreadSerialRunning(mine));
    EXPECT_FALSE(ThreadSerialRunning(0));
    std::vector<u64> seen = {mine};
    for (int n = 0; n < 50; ++n) {
        u64 serial = 0;
        // The start values are the failing ones for endedEarly and renewed only on paper: the odd
        // rounds overwrite both, and the even rounds do not check them.
        bool runningInside = false, endedEarly = true, renewed = false;
        std::thread t([&] {
            serial = ThreadSerial();
            runningInside = ThreadSerialRunning(serial);
            // Odd rounds end the serial by hand, after which the same thread must get a different
            // one; even rounds leave the ending to thread exit.
            if (n % 2) {
                ThreadSerialEnd(serial);
                endedEarly = !ThreadSerialRunning(serial);
                renewed = ThreadSerial() != serial;
            }
        });
        t.join();
        EXPECT_TRUE(runningInside);
        if (n % 2) {
            EXPECT_TRUE(endedEarly);
            EXPECT_TRUE(renewed);
        }
        EXPECT_FALSE(ThreadSerialRunning(serial));
        ThreadSerialEnd(serial);  // again, from another thread: nothing more
        EXPECT_TRUE(ThreadSerialRunning(mine));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), serial), 0) << serial;
        seen.push_back(serial);
    }
    EXPECT_TRUE(ThreadSerialRunning(mine));
}

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/Time.h"
#include "Core/Common/Platform.h"
#include "Core/Common/ThreadPool.h"
#include "Support/TestSupport.h"

void TestPlatformStart();

namespace {

// Starts every test with no pools and a chosen processor count.
class ThreadPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file layer's start hook, left by a suite that ran before (when
        // the tests are repeated), would start its retry thread with the
        // pools: here the pools start alone. Opening a file sets it again.
        PlatformSetHook(PLATFORM_HOOK_START_FILE_RETRY, nullptr);
        Restart(4);
    }
    void TearDown() override {
        ThreadSetIdleWaitObserverForTest(nullptr);
        PlatformShutdown();
        ThreadResetWorkerCountForTest(0);
    }
    static void Restart(u32 processors) {
        TestPlatformStart();
        PlatformShutdown();
        ThreadResetWorkerCountForTest(processors);
    }
};

std::vector<std::u16string> WatchedNames() {
    std::vector<std::u16string> names;
    CCritSectLock lock(ThreadGetLock());
    TList<Platform::CThread>& list = ThreadGetWatchedList();
    for (Platform::CThread* t = list.Head(); t; t = list.Next(t))
        names.emplace_back(t->GetName());
    return names;
}

std::vector<std::u16string> s_logLines;
std::mutex s_logMutex;
void CaptureLog(int severity, const wchar* text) {
    if (severity != LOG_ERROR)
        return;
    std::lock_guard<std::mutex> hold(s_logMutex);
    s_logLines.emplace_back(text);
}
bool LoggedContaining(const char16_t* part) {
    std::lock_guard<std::mutex> hold(s_logMutex);
    for (const auto& line : s_logLines)
        if (line.find(part) != std::u16string::npos)
            return true;
    return false;
}

}  // namespace

TEST_F(ThreadPoolTest, WorkerCountsAndNamesFollowTheProcessorCount) {
    struct Case {
        u32 processors;
        u32 workers;
        u32 idle;
        bool logged;
    } cases[] = {{4, 8, 4, false}, {1, 2, 1, false}, {20, 32, 16, true}};
    LogAddCallback(CaptureLog);
    for (const Case& c : cases) {
        Restart(c.processors);
        s_logLines.clear();
        PlatformStartAsync();
        PlatformStartAsync();  // once only
        EXPECT_EQ(ThreadGetWorkerCount(), c.workers);
        EXPECT_EQ(ThreadGetIdleWorkerCount(), c.idle);
        EXPECT_EQ(LoggedContaining(u"THREAD_MAX_WORKER_THREAD_COUNT too small for current system"), c.logged);
        std::vector<std::u16string> names = WatchedNames();
        u32 idle = 0, io = 0, file = 0;
        for (const auto& name : names) {
            idle += name == u"ThreadPoolWorkerIdle";
            io += name == u"ThreadPoolWorkerIo";
            file += name == u"ThreadPoolWorkerFile";
        }
        EXPECT_EQ(idle, c.idle) << c.processors;
        EXPECT_EQ(io, c.workers - c.idle);
        EXPECT_EQ(file, c.workers);
        EXPECT_EQ(names.size(), size_t(2 * c.workers));
    }
    LogRemoveCallback(CaptureLog);
}

namespace {

constexpr u32 POSTERS = 4;
constexpr u32 PER_POSTER = 20000;
std::atomic<u8> s_runs[POSTERS * PER_POSTER];
std::atomic<u32> s_total{0};
std::atomic<u32> s_notOnWorker{0};
CSyncEvent* s_allDone;

void CountRun(void* param) {
    u32 index = u32(reinterpret_cast<std::uintptr_t>(param));
    s_runs[index].fetch_add(1);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (!ThreadIsMustNotBlock() || std::strncmp(name, "ThreadPoolWorke", 15) != 0)
        s_notOnWorker.fetch_add(1);
    if (s_total.fetch_add(1) + 1 == POSTERS * PER_POSTER)
        s_allDone->Set();
}

}  // namespace

TEST_F(ThreadPoolTest, CallbacksPostedFromSeveralThreadsRunOnceEachOnWorkers) {
    for (auto& runs : s_runs)
        runs.store(0);
    s_total.store(0);
    s_notOnWorker.store(0);
    CSyncEvent allDone(false, false);
    s_allDone = &allDone;
    std::vector<std::thread> posters;
    for (u32 p = 0; p < POSTERS; ++p)
        posters.emplace_back([p] {
            for (u32 i = 0; i < PER_POSTER; ++i)
                ThreadQueueCallback(CountRun, reinterpret_cast<void*>(std::uintptr_t(p * PER_POSTER + i)));
        });
    for (auto& t : posters)
        t.join();
    EXPECT_TRUE(allDone.Wait());
    u32 wrong = 0;
    for (u32 i = 0; i < POSTERS * PER_POSTER; ++i)
        wrong += s_runs[i].load() != 1;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(s_notOnWorker.load(), 0u);
    PlatformShutdown();
    EXPECT_EQ(s_total.load(), POSTERS * PER_POSTER);  // nothing ran twice later
}

TEST_F(ThreadPoolTest, QueueCallbackWithoutAFunctionAsserts) {
    EXPECT_ENGINE_ASSERT(ThreadQueueCallback(nullptr, nullptr), "callback");
    EXPECT_ENGINE_ASSERT(ThreadRunOnIdleWorkers(nullptr, nullptr), "callback");
}

namespace {

void SleepOnWorker(void*) { ThreadSleep(1); }

}  // namespace

TEST_F(ThreadPoolTest, WaitingInAPostedCallbackAsserts) {
    EXPECT_ENGINE_ASSERT(
        {
            ThreadQueueCallback(SleepOnWorker, nullptr);
            for (;;)
                std::this_thread::yield();
        },
        "AssertCanWait");
}

// ---------------------------------------------------------------------------
// Idle callbacks, observed through the time-outs of the idle worker's waits.

namespace {

// One idle worker: every event of the log comes from it, in order.
std::mutex s_eventMutex;
std::vector<std::string> s_events;
CSyncEvent* s_scriptDone;

void RecordEvent(const std::string& e) {
    std::lock_guard<std::mutex> hold(s_eventMutex);
    s_events.push_back(e);
}

void ObserveWait(u32 worker, u32 timeout) { RecordEvent("W" + std::to_string(worker) + ":" + std::to_string(timeout)); }

std::atomic<u32> s_scriptCalls{0};
u32 ScriptedIdle(u32) {
    static const u32 results[] = {0, 40, 1000, 7};
    u32 call = s_scriptCalls.fetch_add(1);
    if (call >= 4)
        return 0xffffffffu;
    RecordEvent("C" + std::to_string(call));
    if (call == 3)
        s_scriptDone->Set();
    return results[call];
}

// The time-out of the wait that follows each scripted call.
std::vector<std::string> TimeoutsAfterCalls() {
    std::lock_guard<std::mutex> hold(s_eventMutex);
    std::vector<std::string> out;
    for (size_t i = 0; i < s_events.size(); ++i)
        if (s_events[i][0] == 'C' && i + 1 < s_events.size())
            out.push_back(s_events[i] + "->" + s_events[i + 1]);
    return out;
}

}  // namespace

TEST_F(ThreadPoolTest, IdleCallbackRunsAgainAtTheIntervalItAsksFor) {
    Restart(1);  // one idle worker
    CSyncEvent done(false, false);
    s_scriptDone = &done;
    s_scriptCalls.store(0);
    s_events.clear();
    ThreadSetIdleWaitObserverForTest(ObserveWait);
    ThreadRegisterIdleCallback(ScriptedIdle);
    EXPECT_TRUE(done.Wait());
    // Wait for the idle worker's next wait after the last scripted call.
    while (TimeoutsAfterCalls().size() < 4)
        std::this_thread::yield();
    ThreadUnregisterIdleCallback(ScriptedIdle);
    ThreadSetIdleWaitObserverForTest(nullptr);
    // 0 -> at once; 40 -> 40 ms; 1000 -> capped at 250 ms; 7 -> 7 ms.
    EXPECT_EQ(TimeoutsAfterCalls(),
              (std::vector<std::string>{"C0->W1:0", "C1->W1:40", "C2->W1:250", "C3->W1:7"}));
}

namespace {

std::atomic<u32> s_quietWaits{0};
std::atomic<u32> s_quietOther{0};
void ObserveQuiet(u32, u32 timeout) {
    if (timeout == 250)
        s_quietWaits.fetch_add(1);
    else if (timeout != 0)
        s_quietOther.fetch_add(1);
}

}  // namespace

TEST_F(ThreadPoolTest, WithoutIdleCallbacksIdleWorkersWaitAtMost250Ms) {
    Restart(1);
    s_quietWaits.store(0);
    s_quietOther.store(0);
    ThreadSetIdleWaitObserverForTest(ObserveQuiet);
    PlatformStartAsync();
    while (s_quietWaits.load() < 3)
        std::this_thread::yield();
    EXPECT_EQ(s_quietOther.load(), 0u);
}

namespace {

std::atomic<u32> s_fCalls{0};
std::atomic<u32> s_gCalls{0};
std::atomic<u32> s_fBetweenG{0};
std::atomic<bool> s_fBetweenBad{false};
std::atomic<u32> s_fExpected{1};
CSyncEvent* s_gDone;
u32 IdleF(u32) {
    s_fCalls.fetch_add(1);
    return 0;
}
u32 IdleG(u32) {
    u32 g = s_gCalls.fetch_add(1);
    u32 f = s_fCalls.exchange(0);
    if (g > 0 && f != s_fExpected.load())
        s_fBetweenBad = true;
    if (g == 5)
        s_gDone->Set();
    return 0;
}

}  // namespace

TEST_F(ThreadPoolTest, UnregisteringATwiceRegisteredCallbackLeavesOne) {
    Restart(1);
    CSyncEvent done(false, false);
    s_gDone = &done;
    s_fExpected = 1;
    s_fBetweenBad = false;
    s_fCalls = 0;
    s_gCalls = 0;
    ThreadRegisterIdleCallback(IdleF);
    ThreadRegisterIdleCallback(IdleF);
    ThreadUnregisterIdleCallback(IdleF);
    ThreadRegisterIdleCallback(IdleG);
    EXPECT_TRUE(done.Wait());
    ThreadUnregisterIdleCallback(IdleG);
    ThreadUnregisterIdleCallback(IdleF);
    EXPECT_FALSE(s_fBetweenBad.load());  // one call of f per pass
}

// More callbacks than the idle pass copies on its stack: all still run.
TEST_F(ThreadPoolTest, EveryOneOfManyIdleCallbacksRunsEachPass) {
    Restart(1);
    CSyncEvent done(false, false);
    s_gDone = &done;
    s_fExpected = 70;
    s_fBetweenBad = false;
    s_gCalls = 0;
    for (int i = 0; i < 70; ++i)
        ThreadRegisterIdleCallback(IdleF);
    ThreadRegisterIdleCallback(IdleG);
    EXPECT_TRUE(done.Wait());
    ThreadUnregisterIdleCallback(IdleG);
    for (int i = 0; i < 70; ++i)
        ThreadUnregisterIdleCallback(IdleF);
    EXPECT_FALSE(s_fBetweenBad.load());
    s_fExpected = 1;
}

namespace {

std::atomic<bool> s_idleSlept{false};
u32 SleepingIdle(u32) {
    ThreadSleep(1);  // idle callbacks may block
    s_idleSlept = true;
    return 0xffffffffu;
}

}  // namespace

TEST_F(ThreadPoolTest, IdleCallbacksMayWait) {
    s_idleSlept = false;
    ThreadRegisterIdleCallback(SleepingIdle);
    while (!s_idleSlept.load())
        std::this_thread::yield();
    ThreadUnregisterIdleCallback(SleepingIdle);
    SUCCEED();
}

namespace {

std::mutex s_broadcastMutex;
std::multiset<pthread_t> s_broadcastThreads;
std::atomic<u32> s_broadcastCalls{0};
std::atomic<u32> s_secondCalls{0};
void OnEveryIdleWorker(void*) {
    {
        std::lock_guard<std::mutex> hold(s_broadcastMutex);
        s_broadcastThreads.insert(pthread_self());
    }
    s_broadcastCalls.fetch_add(1);
}
void SecondBroadcast(void*) { s_secondCalls.fetch_add(1); }

}  // namespace

TEST_F(ThreadPoolTest, RunOnIdleWorkersRunsOnceOnEveryIdleWorker) {
    s_broadcastCalls = 0;
    s_secondCalls = 0;
    {
        std::lock_guard<std::mutex> hold(s_broadcastMutex);
        s_broadcastThreads.clear();
    }
    ThreadRunOnIdleWorkers(OnEveryIdleWorker, nullptr);
    u32 idle = ThreadGetIdleWorkerCount();
    ASSERT_EQ(idle, 4u);
    while (s_broadcastCalls.load() < idle)
        std::this_thread::yield();
    ThreadRunOnIdleWorkers(SecondBroadcast, nullptr);
    while (s_secondCalls.load() < idle)
        std::this_thread::yield();
    EXPECT_EQ(s_broadcastCalls.load(), idle);  // the first ran no more
    std::lock_guard<std::mutex> hold(s_broadcastMutex);
    EXPECT_EQ(std::set<pthread_t>(s_broadcastThreads.begin(), s_broadcastThreads.end()).size(), size_t(idle));
}

// ---------------------------------------------------------------------------
// Shut-down

namespace {

std::atomic<u32> s_blockersIn{0};
std::atomic<Platform::CThreadPool*> s_blockedPool{nullptr};
std::atomic<u32> s_lateRuns{0};
void BlockUntilStopping(void*) {
    s_blockersIn.fetch_add(1);
    // Spins without a Core wait until the pool's stop flag is set.
    while (!ThreadPoolIsStopping(s_blockedPool.load()))
        std::this_thread::yield();
}
void LateRun(void*) { s_lateRuns.fetch_add(1); }

}  // namespace

TEST_F(ThreadPoolTest, WorkStillQueuedAtShutdownIsReleasedAndLogged) {
    Restart(1);  // pool 0 has 2 workers
    LogAddCallback(CaptureLog);
    s_logLines.clear();
    PlatformStartAsync();
    s_blockersIn = 0;
    s_lateRuns = 0;
    s_blockedPool = ThreadPoolGet(THREAD_POOL_IO);
    ThreadQueueCallback(BlockUntilStopping, nullptr);
    ThreadQueueCallback(BlockUntilStopping, nullptr);
    while (s_blockersIn.load() < 2)
        std::this_thread::yield();
    for (int i = 0; i < 5; ++i)
        ThreadQueueCallback(LateRun, nullptr);
    std::thread stopper([] { PlatformShutdown(); });
    stopper.join();
    LogRemoveCallback(CaptureLog);
    EXPECT_EQ(s_lateRuns.load(), 0u);
    EXPECT_TRUE(LoggedContaining(u"ThreadShutdown: 5 queued callbacks released without running"));
}

namespace {

std::atomic<u32> s_cycleRuns{0};
void CycleRun(void*) { s_cycleRuns.fetch_add(1); }

// Callbacks a shut-down released without running, summed from its log lines.
std::atomic<u32> s_releasedUnrun{0};
void SumReleased(int, const wchar* text) {
    const std::u16string line(text);
    const std::u16string tail = u" queued callbacks released without running";
    const size_t at = line.find(u"ThreadShutdown: ");
    if (at == std::u16string::npos || line.find(tail) == std::u16string::npos)
        return;
    u32 n = 0;
    for (size_t i = at + 16; i < line.size() && line[i] >= u'0' && line[i] <= u'9'; ++i)
        n = n * 10 + u32(line[i] - u'0');
    s_releasedUnrun.fetch_add(n);
}

// A connection that counts its completions; deleted by its last release.
using Platform::IoOp;

class CCountingConn final : public Platform::CIoConn {
public:
    CCountingConn() : CIoConn(-1) {}
    IoOp* Issue() {
        IoOp* op = static_cast<IoOp*>(MEMALLOCZ(sizeof(IoOp)));
        IoOpInit(op, 0, 0, true, nullptr);
        Lock();
        op->ioId = NextIoId();
        QueueOp(op);
        Unlock();
        return op;
    }
    std::atomic<u32> completions{0};
    std::atomic<bool>* deleted = nullptr;

protected:
    u32 OnComplete(IoOp*, u32) override {
        completions.fetch_add(1);
        return 1;
    }
    void Delete() override {
        deleted->store(true);
        delete this;
    }
};

}  // namespace

TEST_F(ThreadPoolTest, PostsFromAnotherThreadThroughStartAndShutDownCycles) {
    // One thread posts callbacks, wake-ups and connection completions (to the
    // file pool, also through a pool pointer kept from an earlier cycle)
    // while this one starts and shuts the pools down again and again. No post
    // may reach a pool that is gone; every callback runs, is refused or is
    // reported released; every completion runs exactly once.
    Restart(1);
    s_cycleRuns = 0;
    s_releasedUnrun = 0;
    LogAddCallback(SumReleased);
    std::atomic<bool> deleted{false};
    CCountingConn* conn = new CCountingConn;
    conn->deleted = &deleted;
    conn->AddIo();
    PlatformStartAsync();
    Platform::CThreadPool* keptPool = ThreadPoolGet(THREAD_POOL_FILE);
    std::atomic<bool> cycling{true};
    u32 accepted = 0, refused = 0, completionsPosted = 0;
    std::thread poster([&] {
        for (u32 i = 0; cycling.load() || i < 2000; ++i) {
            if (ThreadQueueCallback(CycleRun, nullptr))
                ++accepted;
            else
                ++refused;
            if (i % 4 == 0)
                ThreadPoolWake();
            IoOp* op = conn->Issue();
            if (i % 2)
                EXPECT_TRUE(ThreadPoolPostTo(THREAD_POOL_FILE, conn, op, 0));
            else
                EXPECT_TRUE(ThreadPoolPost(keptPool, conn, op, 0));
            ++completionsPosted;
            if (i % 16 == 0)
                std::this_thread::yield();
        }
    });
    constexpr int CYCLES = 100;
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        PlatformStartAsync();
        PlatformShutdown();
    }
    cycling = false;
    poster.join();

    // Completions parked since the last shut-down run on the pools built next.
    PlatformStartAsync();
    TestWaitUntil([&] { return conn->completions.load() >= completionsPosted; });
    EXPECT_EQ(conn->completions.load(), completionsPosted);
    // A callback queued on running pools runs (under load the cycles above
    // may have released every one of theirs unrun).
    ASSERT_TRUE(ThreadQueueCallback(CycleRun, nullptr));
    ++accepted;
    TestWaitUntil([] { return s_cycleRuns.load() > 0; });
    PlatformShutdown();  // callbacks still queued are released and reported
    LogRemoveCallback(SumReleased);
    EXPECT_EQ(s_cycleRuns.load() + s_releasedUnrun.load() + refused, accepted + refused);
    EXPECT_EQ(s_cycleRuns.load() + s_releasedUnrun.load(), accepted);
    EXPECT_GT(s_cycleRuns.load(), 0u);
    conn->ReleaseIo();
    EXPECT_TRUE(deleted.load());
}

TEST_F(ThreadPoolTest, ShutdownIsRepeatableAndLeavesNoThreadRunning) {
    auto taskCount = [] {
        u32 n = 0;
        if (DIR* dir = opendir("/proc/self/task")) {
            while (dirent* e = readdir(dir))
                n += e->d_name[0] != '.';
            closedir(dir);
        }
        return n;
    };
    u32 before = taskCount();
    PlatformStartAsync();
    Platform::CThreadPool* first = ThreadPoolGet(THREAD_POOL_IO);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(taskCount(), before + 16);
    PlatformShutdown();
    EXPECT_EQ(ThreadPoolGet(THREAD_POOL_IO), nullptr);
    EXPECT_EQ(ThreadPoolGet(THREAD_POOL_FILE), nullptr);
    EXPECT_EQ(PerfGet(PERF_THREADS_RUNNING), 0);
    EXPECT_EQ(taskCount(), before);
    EXPECT_TRUE(WatchedNames().empty());
    PlatformShutdown();  // again: nothing left to stop
    EXPECT_EQ(taskCount(), before);
    PlatformStartAsync();  // a later start builds new pools
    EXPECT_NE(ThreadPoolGet(THREAD_POOL_IO), nullptr);
    EXPECT_EQ(taskCount(), before + 16);
}

namespace {

u32 NeverEnds(IThreadContext*, void*) {
    for (;;)
        pause();
    return 0;
}

}  // namespace

TEST_F(ThreadPoolTest, AThreadThatNeverEndsGivesTheDeadlockReport) {
    EXPECT_EXIT(
        {
            ThreadSetShutdownWaitForTest(100);
            ThreadCreate(NeverEnds, nullptr, u"NeverEnds", nullptr);
            PlatformShutdown();
            std::fprintf(stderr, "shutdown went on\n");
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "Deadlock on shutdown.*REPORT kind=1 text=Check Deadlock.*shutdown went on");
}

namespace {

void ExitFromWorker(void*) { std::exit(5); }
// Every idle worker runs the callback; only the first one ends the process
// (exit() is not to be entered by several threads at once).
std::atomic<bool> s_exitTaken{false};
u32 ExitFromIdle(u32) {
    if (!s_exitTaken.exchange(true))
        std::exit(6);
    return 0xffffffffu;
}

}  // namespace

// The exit-time shut-down does not try to stop the pools from one of their
// own workers: the exit code the worker asked for stands.
TEST_F(ThreadPoolTest, ExitOnAWorkerKeepsItsExitCode) {
    EXPECT_EXIT(
        {
            ThreadQueueCallback(ExitFromWorker, nullptr);
            for (;;)
                pause();
        },
        ::testing::ExitedWithCode(5), "");
    EXPECT_EXIT(
        {
            ThreadRegisterIdleCallback(ExitFromIdle);
            for (;;)
                pause();
        },
        ::testing::ExitedWithCode(6), "");
}

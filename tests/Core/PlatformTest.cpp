/*
 * Exercises Core's process-wide start, its asynchronous services, the quit event and the helpers
 * for paths, names and directories. Much of this is state of the whole process: the module handle,
 * the hooks, the thread pools, the current directory and TMPDIR. Tests that change the hooks or
 * the environment put them back before they end, and the quit event is tried in a child process.
 * Shutdown order is observed by letting callbacks and hooks append numbers to one shared vector.
 */
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Env.h"
#include "Core/Common/Platform.h"
#include "Core/Common/Thread.h"
#include "Core/Common/ThreadPool.h"
#include "Core/Standalone/AppHooks.h"
#include "Support/TestSupport.h"

// The tests start Core's platform once per process, as the program does.
void TestPlatformStart() {
    if (!PlatformGetModuleHandle())
        PlatformInit();
}

// TestPlatformStart skips PlatformInit once the module handle is set, so the tests can run in any
// order or alone. The last check calls PlatformInit directly on a started platform, where
// s_tlsFailWaitCall no longer holds its unset value of -1.
TEST(Platform, InitCapturesTheModuleAndAskedTwiceAsserts) {
    TestPlatformStart();
    EXPECT_NE(PlatformGetModuleHandle(), nullptr);
    EXPECT_EQ(AppGetBuildNumber(), 1622u);
    EXPECT_ENGINE_ASSERT(PlatformInit(), "s_tlsFailWaitCall == \\(DWORD\\) -1");
}

namespace {
std::atomic<int> s_deadlockReports{0};
std::atomic<int> s_deadlockHungIndex{0};
// The index is stored before the count goes up, so a reader that sees the new count also sees the
// index that came with it.
void RecordDeadlockReport(u32, const u32*, const wchar* const*, int hungIndex) {
    s_deadlockHungIndex.store(hungIndex);
    ++s_deadlockReports;
}
}  // namespace

// The watchdog reaches the error path's deadlock report through the platform
// hook: installed from the start, and replaceable.
TEST(Platform, DeadlockReportGoesThroughTheHook) {
    EXPECT_EQ(PlatformGetDeadlockReportHook(), &ErrorReportDeadlockThreads);
    s_deadlockReports.store(0);
    PlatformSetDeadlockReportHook(RecordDeadlockReport);
    // A null argument must give one report with a hung index of -1. The stored index starts at 0,
    // so reading -1 shows that the recorder received it.
    ThreadReportDeadlock(nullptr);
    PlatformSetDeadlockReportHook(ErrorReportDeadlockThreads);
    EXPECT_EQ(s_deadlockReports.load(), 1);
    EXPECT_EQ(s_deadlockHungIndex.load(), -1);
}

TEST(Platform, StartAsyncStartsThePoolsOnceAndAgainAfterShutdown) {
    TestPlatformStart();
    PlatformStartAsync();
    Platform::CThreadPool* pool = ThreadPoolGet(THREAD_POOL_IO);
    ASSERT_NE(pool, nullptr);
    // A repeated start must keep the running pool: the same pointer comes back. After the shutdown
    // the lookup gives null until the next start.
    PlatformStartAsync();
    EXPECT_EQ(ThreadPoolGet(THREAD_POOL_IO), pool);
    EXPECT_TRUE(PlatformIsAsyncStarted());
    PlatformShutdown();
    EXPECT_FALSE(PlatformIsAsyncStarted());
    EXPECT_EQ(ThreadPoolGet(THREAD_POOL_IO), nullptr);
    PlatformStartAsync();
    EXPECT_NE(ThreadPoolGet(THREAD_POOL_IO), nullptr);
    PlatformShutdown();
}

namespace {

// The run order as numbers: 1 to 3 are shutdown callbacks, 10 to 14 the shutdown hooks, 20 the
// hook run by the asynchronous start.
std::vector<int> s_order;
void First() { s_order.push_back(1); }
void Third();
void Second() {
    s_order.push_back(2);
    PlatformAddShutdownCallback(Third);  // runs at the next shut-down only
}
void Third() { s_order.push_back(3); }
void HookFiles() { s_order.push_back(10); }
void HookSockets() { s_order.push_back(11); }
void HookRetryStop() { s_order.push_back(12); }
void HookLookup() { s_order.push_back(13); }
void HookMonitor() { s_order.push_back(14); }
void HookRetryStart() { s_order.push_back(20); }

}  // namespace

TEST(Platform, ShutdownRunsCallbacksThenServicesInOrder) {
    TestPlatformStart();
    // Shuts down before any hook is installed, so that the PlatformStartAsync below is a real
    // start and records its 20, whatever an earlier test left running.
    PlatformShutdown();
    PlatformSetHook(PLATFORM_HOOK_START_FILE_RETRY, HookRetryStart);
    PlatformSetHook(PLATFORM_HOOK_SHUTDOWN_FILES, HookFiles);
    PlatformSetHook(PLATFORM_HOOK_SHUTDOWN_SOCKETS, HookSockets);
    PlatformSetHook(PLATFORM_HOOK_STOP_FILE_RETRY, HookRetryStop);
    PlatformSetHook(PLATFORM_HOOK_SHUTDOWN_HOST_LOOKUP, HookLookup);
    PlatformSetHook(PLATFORM_HOOK_SHUTDOWN_CHANGE_MONITOR, HookMonitor);
    s_order.clear();
    PlatformStartAsync();
    PlatformAddShutdownCallback(First);
    PlatformAddShutdownCallback(Second);
    PlatformShutdown();
    // The start gives 20, then the callbacks run in the order they were added (1, 2), then the
    // hooks from files to change monitor. Third was added while Second ran, so its 3 must be
    // absent here.
    EXPECT_EQ(s_order, (std::vector<int>{20, 1, 2, 10, 11, 12, 13, 14}));
    s_order.clear();
    PlatformShutdown();
    // No start came in between, yet the callback left over from the last shutdown runs, and so do
    // the hooks. The third shutdown below shows that callbacks are used up by one run while hooks
    // stay installed.
    EXPECT_EQ(s_order, (std::vector<int>{3, 10, 11, 12, 13, 14}));
    s_order.clear();
    PlatformShutdown();
    EXPECT_EQ(s_order, (std::vector<int>{10, 11, 12, 13, 14}));
    // Hooks outlive a shutdown, so each is cleared; otherwise later tests would still call into
    // s_order.
    for (u32 h = 0; h < PLATFORM_HOOKS; ++h)
        PlatformSetHook(h, nullptr);
}

namespace {

std::atomic<bool> s_quitSignalled{false};
// The flag is set before the signal. A main thread that wakes and finds it false was released by
// something other than this signal, which the test reports as exit code 2.
void SignalQuitFromWorker(void*) {
    s_quitSignalled = true;
    PlatformSignalQuit();
}

}  // namespace

// In a fresh process each: the quit event exists once per process.
TEST(Platform, QuitEventReleasesTheMainThreadAndStaysSignalled) {
    EXPECT_EXIT(
        {
            TestPlatformStart();
            ThreadQueueCallback(SignalQuitFromWorker, nullptr);
            PlatformWaitQuit();
            if (!s_quitSignalled)
                _exit(2);
            PlatformWaitQuit();  // manual reset: returns at once
            PlatformShutdown();
            PlatformWaitQuit();  // the event is gone: nothing to wait for
            PlatformShutdown();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Environment

namespace {

std::u16string Cwd() {
    wchar dir[4096];
    EXPECT_GT(EnvGetCurrentDir(4096, dir), 0u);
    return dir;
}

}  // namespace

TEST(Env, FullPathWorksInPlaceAndFailsCleanlyWhenTooSmall) {
    std::u16string cwd = Cwd();
    // The expected result of "..": "/home/me" gives "/home". For a directory directly below the
    // root, such as "/srv", the cut leaves nothing, so the root itself is put in.
    std::u16string parent = cwd.substr(0, cwd.rfind(u'/'));
    if (parent.empty())
        parent = u"/";
    wchar buffer[4096];
    // Input and output share one buffer. The backslash counts as a separator, so the path reads
    // a/b/../c, "b/.." cancels out, and a/c is appended to the current directory.
    StrCopy(buffer, u"a\\b/../c", 4096);
    ASSERT_TRUE(EnvGetFullPath(buffer, 4096, buffer));
    EXPECT_EQ(std::u16string(buffer), cwd + u"/a/c");

    ASSERT_TRUE(EnvGetFullPath(u"/x/./y//z/..", 4096, buffer));
    EXPECT_EQ(std::u16string(buffer), u"/x/y");
    ASSERT_TRUE(EnvGetFullPath(u"..", 4096, buffer));
    EXPECT_EQ(std::u16string(buffer), parent);

    // Filled with z so that a cleared first character proves the failing call wrote the
    // terminator. "/abc" has 4 characters and just fits in 5; an empty path fails whatever the
    // room.
    wchar small[5] = u"zzzz";
    EXPECT_FALSE(EnvGetFullPath(u"/abcd", 5, small));  // needs 6 with the terminator
    EXPECT_EQ(small[0], 0);
    EXPECT_TRUE(EnvGetFullPath(u"/abc", 5, small));
    EXPECT_FALSE(EnvGetFullPath(u"", 5, small));
    EXPECT_EQ(small[0], 0);
}

TEST(Env, FullPathFromABaseLeavesTheCurrentDirectoryAlone) {
    std::u16string cwd = Cwd();
    wchar out[4096];
    ASSERT_TRUE(EnvGetFullPathFrom(u"../z/file.txt", 4096, out, u"/x/y"));
    EXPECT_EQ(std::u16string(out), u"/x/z/file.txt");
    ASSERT_TRUE(EnvGetFullPathFrom(u"/abs/p", 4096, out, u"/x/y"));
    EXPECT_EQ(std::u16string(out), u"/abs/p");
    // A relative base is itself resolved against the current directory, while an absolute path, as
    // above, ignores the base.
    ASSERT_TRUE(EnvGetFullPathFrom(u"f", 4096, out, u"rel"));
    EXPECT_EQ(std::u16string(out), cwd + u"/rel/f");
    EXPECT_EQ(Cwd(), cwd);

    // Many threads at once, each with its own base: every result is its own.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            // Thread 2 uses "/base2" and expects "/base2/x". Resolving through the shared current
            // directory would let the threads pick up each other's base. Mismatches are counted
            // and checked after the joins.
            std::u16string base = u"/base" + std::u16string(1, char16_t(u'0' + t));
            for (int i = 0; i < 500; ++i) {
                wchar result[256];
                if (!EnvGetFullPathFrom(u"x", 256, result, base.c_str()) || std::u16string(result) != base + u"/x")
                    wrong.fetch_add(1);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

namespace {

std::vector<std::u16string> s_envLog;
void CaptureEnvLog(int, const wchar* text) { s_envLog.emplace_back(text); }

}  // namespace

TEST(Env, CurrentDirectoryNeedsRoomForTheTerminatorAndSetWorks) {
    std::u16string cwd = Cwd();
    // One short: a directory of N characters needs N + 1 with the terminator. The call then
    // returns 0 and logs the failure; with room for N + 1 it returns N, without the terminator.
    std::vector<wchar> exact(cwd.size());
    s_envLog.clear();
    LogAddCallback(CaptureEnvLog);
    EXPECT_EQ(EnvGetCurrentDir(u32(cwd.size()), exact.data()), 0u);
    LogRemoveCallback(CaptureEnvLog);
    EXPECT_EQ(exact[0], 0);
    ASSERT_FALSE(s_envLog.empty());
    EXPECT_NE(s_envLog.back().find(u"GetCurrentDirectory() failed 0x22"), std::u16string::npos);

    std::vector<wchar> fits(cwd.size() + 1);
    EXPECT_EQ(EnvGetCurrentDir(u32(fits.size()), fits.data()), u32(cwd.size()));

    ASSERT_TRUE(EnvSetCurrentDir(u"/"));
    EXPECT_EQ(Cwd(), u"/");
    EXPECT_FALSE(EnvSetCurrentDir(u"/no/such/dir/here"));
    // The current directory belongs to the whole process, so it is set back for the tests that
    // follow.
    ASSERT_TRUE(EnvSetCurrentDir(cwd.c_str()));
    EXPECT_EQ(Cwd(), cwd);
}

TEST(Env, TempDirComesFromTheEnvironmentWithAFallback) {
    const char* saved = std::getenv("TMPDIR");
    // Copied at once, because setenv and unsetenv may invalidate the pointer from getenv. After
    // that, saved is tested for null alone, which keeps an unset variable apart from an empty one.
    std::string keep = saved ? saved : "";
    wchar dir[64];
    setenv("TMPDIR", "/var/tmp", 1);
    EnvGetTempDir(64, dir);
    EXPECT_EQ(std::u16string(dir), u"/var/tmp/");
    unsetenv("TMPDIR");
    EnvGetTempDir(64, dir);
    EXPECT_EQ(std::u16string(dir), u"/tmp/");
    setenv("TMPDIR", "/a/rather/long/temporary/path", 1);
    // The variable's path does not fit, so "/tmp/" is used and cut to 3 characters plus the
    // terminator.
    wchar small[4];
    EnvGetTempDir(4, small);
    EXPECT_EQ(std::u16string(small), u"/tm");  // the fallback, cut
    if (saved)
        setenv("TMPDIR", keep.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_ENGINE_ASSERT(EnvGetTempDir(0, dir), "chars");
}

TEST(Env, NamesAndProgramPath) {
    wchar name[256];
    u32 size = 256;
    ASSERT_TRUE(EnvGetUserName(&size, name));
    // The size goes in as the buffer's capacity and comes back counting the terminator, unlike the
    // length returned by EnvGetModulePath. On failure it comes back as the size needed.
    EXPECT_EQ(size, StrLen(name) + 1);
    EXPECT_GT(StrLen(name), 0u);
    u32 tiny = 1;
    wchar one[1] = {u'x'};
    EXPECT_FALSE(EnvGetUserName(&tiny, one));
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(tiny, size);  // what it needs

    char host[256] = {};
    gethostname(host, sizeof host);
    size = 256;
    ASSERT_TRUE(EnvGetComputerName(&size, name));
    wchar expected[256];
    StrNarrowToWide(expected, host, 256);
    EXPECT_EQ(std::u16string(name), std::u16string(expected));

    wchar path[4096];
    u32 len = EnvGetModulePath(4096, path);
    ASSERT_GT(len, 0u);
    EXPECT_EQ(len, StrLen(path));
    std::u16string p(path);
    // Ties the test to the name of its executable: renaming the test_core target breaks this line.
    EXPECT_EQ(p.substr(p.rfind(u'/') + 1), u"test_core");
    EXPECT_EQ(EnvGetModuleHandlePath(4096, path), len);
    EXPECT_EQ(EnvGetModulePath(len, path), 0u);  // no room for the terminator
    EXPECT_EQ(path[0], 0);
}

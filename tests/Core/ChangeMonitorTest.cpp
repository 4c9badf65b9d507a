// The file change monitor with shortened settle and retry times: changes are
// reported once their writer is gone, rechecks, the unregister protocol, and
// names outside ASCII.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Str.h"
#include "Core/Basics/Time.h"
#include "Core/Common/ChangeMonitor.h"
#include "Core/Common/Platform.h"
#include "Core/Platform/Linux/FileLinux.h"
#include "Support/TestSupport.h"

void TestPlatformStart();

namespace {

constexpr u32 SETTLE_MS = 150;
constexpr u32 RETRY_MS = 250;

class Handler : public IChangeHandler {
public:
    void OnChange(const wchar* path, u64 time) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changes.push_back({path, time});
        m_cond.notify_all();
    }
    void OnUnregistered() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_unregistered;
        m_cond.notify_all();
    }
    template <typename F>
    bool WaitUntil(F condition, u32 ms = TEST_WAIT_MS) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), condition);
    }
    size_t Changes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_changes.size();
    }
    struct Change {
        std::u16string path;
        u64 time;
    };
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Change> m_changes;
    int m_unregistered = 0;
};

std::u16string FromUtf8(const std::string& s) {
    std::u16string out(s.size() + 1, 0);
    u32 n = StrUtf8ToWide(out.data(), s.c_str(), u32(out.size()));
    out.resize(n);
    return out;
}

// The engine's full path of a system path (its separator is '\\').
std::u16string EnginePath(const std::string& s) {
    std::u16string path = FromUtf8(s);
    for (char16_t& c : path)
        if (c == u'/')
            c = u'\\';
    return path;
}

class ChangeMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestPlatformStart();
        ChangeMonitorSetTimesForTest(SETTLE_MS, RETRY_MS);
        char tmpl[] = "/tmp/zx-change-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        ChangeMonitorShutdown();
        ChangeMonitorSetTimesForTest(0, 0);
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    void Start() { ChangeMonitorStart(FromUtf8(m_dir).c_str()); }
    std::string Sys(const std::string& name) const { return m_dir + "/" + name; }
    void Write(const std::string& name, const std::string& text) {
        FILE* f = std::fopen(Sys(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    u64 FileTime(const std::string& name) {
        struct stat st;
        EXPECT_EQ(stat(Sys(name).c_str(), &st), 0);
        return Platform::FileTimeFromTimespec(st.st_mtim);
    }
    IChangeMonitor* Monitor(const std::string& name, Handler* handler) {
        IChangeMonitor* monitor = nullptr;
        ChangeMonitorCreate(FromUtf8(name).c_str(), handler, &monitor);
        EXPECT_NE(monitor, nullptr);
        return monitor;
    }
    // A writer holds the file through several passes and retries: no
    // change until it closes, then one with the file's time.
    void ExpectReportedOnceTheWriterCloses(const std::string& name, Handler& handler) {
        int writer = open(Sys(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, "partial", 7), 7);
        EXPECT_FALSE(handler.WaitUntil([&] { return !handler.m_changes.empty(); }, SETTLE_MS + 3 * RETRY_MS));
        ASSERT_EQ(write(writer, " and the rest", 13), 13);
        close(writer);
        ASSERT_TRUE(handler.WaitUntil([&] { return !handler.m_changes.empty(); }));
        EXPECT_EQ(handler.m_changes[0].time, FileTime(name));
    }
    std::string m_dir;
};

TEST_F(ChangeMonitorTest, RewritesSettleIntoOneChangeWithTheFilesTime) {
    Start();
    // The rewrites must all fall inside one settle time. A busy machine may
    // keep this thread off the processor longer than that between two of
    // them; the monitor then rightly reports the earlier version on its own,
    // and the round is done again on a fresh file with twice the settle time.
    constexpr int ROUNDS = 8;
    int round = 0;
    for (; round < ROUNDS; ++round) {
        const u32 settleMs = SETTLE_MS << round;
        ChangeMonitorSetTimesForTest(settleMs, RETRY_MS);
        const std::string name = "data" + std::to_string(round) + ".txt";
        Handler handler;
        IChangeMonitor* monitor = Monitor(name, &handler);
        const auto first = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            if (i)
                usleep(30000);  // well inside the settle time
            Write(name, "version " + std::to_string(i));
        }
        const bool inside = std::chrono::steady_clock::now() - first < std::chrono::milliseconds(settleMs);
        ASSERT_TRUE(handler.WaitUntil([&] { return !handler.m_changes.empty(); }, TEST_WAIT_MS + 2 * settleMs));
        const bool one = !handler.WaitUntil([&] { return handler.m_changes.size() > 1; }, 3 * settleMs);
        if (inside) {
            EXPECT_TRUE(one) << handler.Changes() << " changes";
            EXPECT_EQ(handler.m_changes[0].time, FileTime(name));
            EXPECT_EQ(handler.m_changes[0].path, EnginePath(m_dir + "/" + name));
        }
        monitor->Unregister();
        EXPECT_EQ(handler.m_unregistered, 1);
        monitor->Release();
        if (inside)
            break;
    }
    EXPECT_LT(round, ROUNDS) << "no round kept its rewrites inside the settle time";
}

TEST_F(ChangeMonitorTest, AFileStillHeldByItsWriterIsReportedOnceTheWriterCloses) {
    Start();
    Handler handler;
    IChangeMonitor* monitor = Monitor("held.bin", &handler);
    ExpectReportedOnceTheWriterCloses("held.bin", handler);
    monitor->Release();  // the last reference: unregistered on the monitor thread
    EXPECT_TRUE(handler.WaitUntil([&] { return handler.m_unregistered == 1; }));
}

TEST_F(ChangeMonitorTest, RecheckReportsAgainOrGivesTimeOneForAnUnreadableFile) {
    Write("same.txt", "unchanged");
    Start();
    Handler handler;
    IChangeMonitor* monitor = Monitor("same.txt", &handler);
    IChangeMonitor* missing = Monitor("missing.txt", &handler);
    // The first pass (after the check event) reports the file once.
    EXPECT_EQ(monitor->Recheck(1), 1u);
    ASSERT_TRUE(handler.WaitUntil([&] { return handler.m_changes.size() >= 1; }));
    size_t before = handler.Changes();
    EXPECT_EQ(monitor->Recheck(1), 1u);
    // Recheck(1) returns after its pass, which called the handler.
    EXPECT_EQ(handler.Changes(), before + 1);
    EXPECT_EQ(handler.m_changes.back().time, FileTime("same.txt"));
    missing->Recheck(1);
    ASSERT_TRUE(handler.WaitUntil([&] {
        return !handler.m_changes.empty() && handler.m_changes.back().time == 1;
    }));
    EXPECT_EQ(handler.m_changes.back().path, EnginePath(m_dir + "/missing.txt"));
    monitor->Unregister();
    missing->Unregister();
    EXPECT_EQ(handler.m_unregistered, 2);
    monitor->Release();
    missing->Release();
}

TEST_F(ChangeMonitorTest, TwoMonitorsOfOneFileAndANameOutsideAscii) {
    Start();
    Handler a, b;
    const std::string name = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt";
    IChangeMonitor* first = Monitor(name, &a);
    IChangeMonitor* second = Monitor(name, &b);
    Write(name, "both see this");
    ASSERT_TRUE(a.WaitUntil([&] { return !a.m_changes.empty(); }));
    ASSERT_TRUE(b.WaitUntil([&] { return !b.m_changes.empty(); }));
    EXPECT_EQ(a.m_changes[0].path, EnginePath(m_dir + "/" + name));
    EXPECT_EQ(a.m_changes[0].time, b.m_changes[0].time);
    first->Unregister();
    second->Unregister();
    first->Release();
    second->Release();
}

TEST_F(ChangeMonitorTest, UnregisterReturnsWithoutAMonitorThread) {
    // The service was never started: nothing would process the delete list.
    Handler handler;
    IChangeMonitor* monitor = Monitor("never.txt", &handler);
    monitor->Unregister();
    EXPECT_EQ(handler.m_unregistered, 1);
    monitor->Release();
    IChangeMonitor* released = Monitor("never2.txt", &handler);
    released->Release();
    EXPECT_EQ(handler.m_unregistered, 2);
}

TEST_F(ChangeMonitorTest, ShutDownTwiceAndStartAgain) {
    Start();
    ChangeMonitorShutdown();
    ChangeMonitorShutdown();
    Start();
    Handler handler;
    IChangeMonitor* monitor = Monitor("again.txt", &handler);
    Write("again.txt", "x");
    EXPECT_TRUE(handler.WaitUntil([&] { return !handler.m_changes.empty(); }));
    monitor->Unregister();
    monitor->Release();
}

}  // namespace

// Where the kernel grants no read lease (a file of another user), a writer
// that takes no lock is still seen: the file is reported only once it is
// closed after writing. (A shared lock stood in once, and a file still being
// written was reported as changed.)
TEST_F(ChangeMonitorTest, WithoutALeaseAWriterIsSeenThroughTheNotifications) {
    ChangeMonitorRefuseLeasesForTest(true);
    Start();
    Handler handler;
    IChangeMonitor* monitor = Monitor("nolease.bin", &handler);
    ExpectReportedOnceTheWriterCloses("nolease.bin", handler);
    // A file put in place by a rename (a whole-file save) needs no close.
    Write("other.tmp", "whole");
    size_t before = handler.Changes();
    ASSERT_EQ(rename(Sys("other.tmp").c_str(), Sys("nolease.bin").c_str()), 0);
    EXPECT_TRUE(handler.WaitUntil([&] { return handler.m_changes.size() > before; }));
    monitor->Unregister();
    monitor->Release();
    ChangeMonitorRefuseLeasesForTest(false);
}

// The same as a user the kernel really refuses the lease: the monitor runs
// as "nobody" on a file root created and still writes.
TEST_F(ChangeMonitorTest, AsAUserWithoutALeaseAHeldFileWaitsForItsWriter) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    ASSERT_EQ(chmod(m_dir.c_str(), 0777), 0);
    EXPECT_EXIT(
        {
            int writer = open(Sys("root.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (writer < 0 || setgid(65534) != 0 || setuid(65534) != 0)
                std::_Exit(3);
            Start();
            Handler handler;
            IChangeMonitor* monitor = Monitor("root.bin", &handler);
            if (write(writer, "partial", 7) != 7)
                std::_Exit(4);
            if (handler.WaitUntil([&] { return !handler.m_changes.empty(); }, SETTLE_MS + 3 * RETRY_MS / 2))
                std::_Exit(5);  // reported while its writer still held it
            close(writer);
            if (!handler.WaitUntil([&] { return !handler.m_changes.empty(); }))
                std::_Exit(6);
            monitor->Unregister();
            monitor->Release();
            ChangeMonitorShutdown();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

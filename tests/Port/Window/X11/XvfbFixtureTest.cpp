// The tests' own virtual displays: a test program that crashes leaves no
// Xvfb behind (one would hold the output pipe the test runner reads).
#include "Port/Window/X11/XvfbFixture.h"

#include <errno.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"

namespace {

// Whether a process of that id still runs (a zombie waiting to be reaped by
// whoever inherited it counts as gone).
bool XvfbFixtureRuns(pid_t pid) {
    if (kill(pid, 0) != 0)
        return errno != ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(XvfbServer, GoesWithATestProgramThatAborts) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A test program that dies in the middle of a test: no destructor runs.
        close(fds[0]);
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        XvfbServer server;
        const pid_t pid = server.Start() ? server.Pid() : 0;
        if (write(fds[1], &pid, sizeof pid) != sizeof pid)
            _exit(1);
        abort();
    }
    close(fds[1]);
    pid_t xvfb = 0;
    const bool told = read(fds[0], &xvfb, sizeof xvfb) == sizeof xvfb;
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended normally";
    if (!told || xvfb <= 0)
        GTEST_SKIP() << "Xvfb cannot start";
    // The server ends on its own (a generous guard for a loaded machine).
    TestWaitUntil([&] { return !XvfbFixtureRuns(xvfb); });
    const bool left = XvfbFixtureRuns(xvfb);
    if (left)
        kill(xvfb, SIGKILL);  // not left behind by this test either
    EXPECT_FALSE(left) << "the Xvfb of a test program that aborted still runs";
}

}  // namespace

namespace {

// A server that cannot start says why, with its own output, for the test's
// failure (under CI) or skip message.
TEST(XvfbServer, AServerThatCannotStartSaysWhyWithItsOutput) {
    XvfbServer server;
    ASSERT_FALSE(server.Start("no-such-screen-size"));
    if (server.Why().find("not installed") != std::string::npos)
        XVFB_UNAVAILABLE(server.Why());
    EXPECT_NE(server.Why().find("Xvfb ended before it was ready (exit code"), std::string::npos) << server.Why();
    EXPECT_NE(server.Why().find("it printed:\n"), std::string::npos) << server.Why();
    EXPECT_NE(server.Why().find("no-such-screen-size"), std::string::npos) << server.Why();
}

// CI=true makes an unavailable display a failure; anything else a skip.
TEST(XvfbServer, OnlyCiTrueMakesAMissingDisplayAFailure) {
    const char* saved = std::getenv("CI");
    const std::string kept = saved ? saved : "";
    const struct {
        const char* value;  // null: unset
        bool mustRun;
    } cases[] = {{"true", true}, {"false", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("CI", c.value, 1);
        else
            unsetenv("CI");
        EXPECT_EQ(XvfbMustRun(), c.mustRun) << (c.value ? c.value : "unset");
    }
    if (saved)
        setenv("CI", kept.c_str(), 1);
    else
        unsetenv("CI");
}

}  // namespace

// The commands around the program: the setup script waits for a held package
// manager lock and says what it installs; run.sh checks the packages once and
// builds nothing when nothing changed (in a build folder of its own); the
// examples do what their headers say.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Support/TestSupport.h"

namespace {

// The repository root: three folders above this file.
std::string SourceRoot() {
    std::string file = __FILE__;
    for (int i = 0; i < 3; ++i)
        file = file.substr(0, file.rfind('/'));
    return file;
}

void WriteExecutable(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), 0755);
}

struct Shell {
    int code;
    std::string out;
    std::string err;
};

class AppScriptsTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zx-scripts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        (void)!system(cmd.c_str());
    }
    // Runs a shell command line without a display (whatever another test of
    // this program set DISPLAY to); a hang ends after two minutes (timeout).
    Shell Run(const std::string& command) {
        std::string line = "env -u DISPLAY timeout 120 bash -c '" + command + "' >'" + m_dir + "/.out' 2>'" + m_dir + "/.err'";
        int status = system(line.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, TestReadFile(m_dir + "/.out"), TestReadFile(m_dir + "/.err")};
    }
    std::string m_dir;
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

TEST_F(AppScriptsTest, SetupWaitsForAHeldLockAndSaysWhatItInstalls) {
    // Fake package tools: nothing is installed; apt-get finds the lock held
    // for its first two calls.
    WriteExecutable(m_dir + "/dpkg-query", "#!/bin/sh\nexit 1\n");
    WriteExecutable(m_dir + "/apt-get",
                    "#!/bin/sh\n"
                    "n=$(cat \"$(dirname \"$0\")/count\" 2>/dev/null || echo 0)\n"
                    "echo $((n + 1)) > \"$(dirname \"$0\")/count\"\n"
                    "echo \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
                    "if [ \"$n\" -lt 2 ]; then\n"
                    "  echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt)' >&2\n"
                    "  exit 100\n"
                    "fi\n");
    const std::string env = "ZX_SETUP_APT_GET=" + m_dir + "/apt-get ZX_SETUP_DPKG_QUERY=" + m_dir +
                            "/dpkg-query ZX_SETUP_SUDO= ZX_SETUP_RETRY_SECONDS=0.05 ";
    Shell r = Run(env + SourceRoot() + "/scripts/setup.sh");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_HAS(r.err, "setup: installing build-essential cmake");
    EXPECT_HAS(r.err, "setup: waiting for the package manager");
    EXPECT_HAS(r.err, "setup: installed build-essential");
    std::string calls = TestReadFile(m_dir + "/calls");
    EXPECT_EQ(TestReadFile(m_dir + "/count"), "4\n") << calls;  // two refused, update, install
    EXPECT_HAS(calls, "install -y -qq --no-install-recommends build-essential");

    // Another failure ends the script at once with the tool's message.
    WriteExecutable(m_dir + "/apt-get", "#!/bin/sh\necho 'E: Unable to locate package x' >&2\nexit 100\n");
    r = Run(env + SourceRoot() + "/scripts/setup.sh");
    EXPECT_EQ(r.code, 100);
    EXPECT_HAS(r.err, "Unable to locate package");
    EXPECT_EQ(r.err.find("waiting"), std::string::npos) << r.err;

    // A lock that stays held: the wait ends with a message.
    WriteExecutable(m_dir + "/apt-get",
                    "#!/bin/sh\necho 'E: Could not get lock /var/lib/dpkg/lock-frontend' >&2\nexit 100\n");
    r = Run(env + "ZX_SETUP_LOCK_WAIT=0.2 " + SourceRoot() + "/scripts/setup.sh");
    EXPECT_NE(r.code, 0);
    EXPECT_HAS(r.err, "still locked");
}

TEST_F(AppScriptsTest, RunShChecksPackagesOnceAndStartsABuiltProgramAtOnce) {
    // A build folder of the test's own, built already, whose zentorix is this
    // test's program. Never the program's own build folder: the tests that
    // run beside this one start the program from there, and a build there
    // (after a source changed meanwhile) would relink it under them.
    const std::string build = m_dir + "/build";
    ASSERT_EQ(mkdir((m_dir + "/project").c_str(), 0755), 0);
    std::ofstream(m_dir + "/project/CMakeLists.txt")
        << "cmake_minimum_required(VERSION 3.16)\n"
           "project(run_sh_check LANGUAGES NONE)\n"
           "set(program ${CMAKE_BINARY_DIR}/App/zentorix)\n"
           "add_custom_command(OUTPUT ${program} COMMAND ${CMAKE_COMMAND} -E make_directory App\n"
           "                   COMMAND ${CMAKE_COMMAND} -E create_symlink \"" ZX_PROGRAM_PATH "\" ${program})\n"
           "add_custom_target(zentorix DEPENDS ${program})\n";
    Shell built = Run("cmake -S " + m_dir + "/project -B " + build + " -G Ninja && cmake --build " + build +
                      " --target zentorix");
    ASSERT_EQ(built.code, 0) << built.out << built.err;
    WriteExecutable(m_dir + "/setup", "#!/bin/sh\necho called >> \"$(dirname \"$0\")/setup-calls\"\n");
    std::ofstream(m_dir + "/hi.py") << "print('hi from run.sh')\n";
    const std::string command =
        "ZX_BUILD_DIR=" + build + " ZX_SETUP=" + m_dir + "/setup " + SourceRoot() + "/run.sh " + m_dir + "/hi.py";
    for (int round = 0; round < 2; ++round) {
        Shell r = Run(command);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "hi from run.sh\n");
        // Nothing to build: no build log. (The one "building" line may still
        // come on a loaded machine, where even the up-to-date check takes over
        // a second; nothing else may.)
        if (r.err.rfind("run.sh: building zentorix", 0) == 0)
            r.err = r.err.substr(r.err.find('\n') + 1);
        EXPECT_EQ(r.err, "") << "round " << round;
    }
    EXPECT_EQ(TestReadFile(m_dir + "/setup-calls"), "called\n");
}

TEST_F(AppScriptsTest, ExamplesDoWhatTheirHeadersSay) {
    const std::string examples = SourceRoot() + "/examples/";
    Shell r = Run(std::string(ZX_PROGRAM_PATH) + " " + examples + "events.py");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "handler calls: ['once', 'every', 'every', 'every']\n"
              "second context started\nsecond context destroyed\n");
    // The two contexts end on two threads at once; whichever ends first, the
    // second context's DESTROY callable runs. Eight runs side by side make
    // the two meet in every order.
    r = Run("for i in 1 2 3 4 5 6 7 8; do " + std::string(ZX_PROGRAM_PATH) + " " + examples + "events.py >" + m_dir +
            "/events$i.out & done; wait");
    EXPECT_EQ(r.code, 0) << r.err;
    for (int i = 1; i <= 8; ++i)
        EXPECT_HAS(TestReadFile(m_dir + "/events" + std::to_string(i) + ".out"), "second context destroyed\n") << i;
    r = Run(std::string(ZX_PROGRAM_PATH) + " " + examples + "hello.py");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_HAS(r.out, "10 advances");
    r = Run(std::string(ZX_PROGRAM_PATH) + " " + examples + "error.py");
    EXPECT_EQ(r.code, 2);
    EXPECT_HAS(r.err, "Script errors encountered");
    // Once, without a display as with one.
    EXPECT_EQ(r.err.find("Script errors encountered", r.err.find("Script errors encountered") + 1), std::string::npos)
        << r.err;
}

}  // namespace

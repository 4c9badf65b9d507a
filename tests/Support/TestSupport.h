// Shared helpers for the test executables.
#pragma once

#include <gtest/gtest.h>

#include "Core/Basics/Error.h"

// The handler every test executable installs: prints
// "REPORT kind=<k> text=<text> file=<file> line=<n>" to the standard error stream.
int TestReportHandler(const IErrorReportInfo& report);

// Expects `stmt` to fail an engine check whose text matches `regex`; the
// process then ends with exit code 1 as the fault path requires.
#define EXPECT_ENGINE_ASSERT(stmt, regex) \
    EXPECT_EXIT(stmt, ::testing::ExitedWithCode(1), "REPORT kind=0 text=" regex)

#include <cstring>
#include <string>

#include "Core/Basics/Str.h"

// UTF-8 test text as engine wide text, and back ("(null)" for null).
inline std::u16string TestWide(const char* utf8) {
    std::u16string out(std::strlen(utf8) + 1, u'\0');
    out.resize(StrUtf8ToWide(out.data(), utf8, u32(out.size())));
    return out;
}

inline std::string TestUtf8(const wchar* text) {
    if (!text)
        return "(null)";
    std::string out(StrUtf8Size(text), '\0');
    out.resize(StrWideToUtf8(out.data(), text, u32(out.size())));
    return out;
}

#include <sys/wait.h>

#include <cstdio>

// Runs a shell command; its standard output and error together, and its exit
// code (-1 when it did not exit).
inline std::string TestShell(const std::string& command, int* code) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t n;
    while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    int status = p ? pclose(p) : -1;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The whole content of a file ("" when it cannot be read).
inline std::string TestReadFile(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            out.append(chunk, n);
        std::fclose(f);
    }
    return out;
}

#include <mutex>
#include <vector>

#include "Core/Basics/Log.h"

// Collects the log's Error (and Fatal) lines, as UTF-8, while it lives.
class CTestErrorLog {
public:
    CTestErrorLog() {
        std::lock_guard<std::mutex> hold(Lock());
        Lines().clear();
        LogAddCallback(OnLog);
    }
    ~CTestErrorLog() { LogRemoveCallback(OnLog); }
    std::string All() {
        std::lock_guard<std::mutex> hold(Lock());
        std::string out;
        for (const std::string& line : Lines())
            out += line + "\n";
        return out;
    }
    bool Has(const std::string& part) { return All().find(part) != std::string::npos; }

private:
    static std::mutex& Lock() {
        static std::mutex s_lock;
        return s_lock;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> s_lines;
        return s_lines;
    }
    static void OnLog(int severity, const wchar* text) {
        if (severity < LOG_ERROR)
            return;
        std::string line = TestUtf8(text);
        std::lock_guard<std::mutex> hold(Lock());
        Lines().push_back(line);
    }
};

#include <cstdlib>

// A small tmpfs mounted on an existing folder for the life of the object
// (for full-disk tests); Mounted() is false where mounting is not allowed,
// and the test then skips that case.
class CTestTmpfs {
public:
    CTestTmpfs(const std::string& dir, const char* size) : m_dir(dir) {
        m_mounted = std::system(("mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + dir + "' 2>/dev/null")
                                    .c_str()) == 0;
    }
    ~CTestTmpfs() {
        if (m_mounted)
            (void)!std::system(("umount '" + m_dir + "'").c_str());
    }
    CTestTmpfs(const CTestTmpfs&) = delete;
    CTestTmpfs& operator=(const CTestTmpfs&) = delete;
    bool Mounted() const { return m_mounted; }

private:
    std::string m_dir;
    bool m_mounted = false;
};

#include <atomic>
#include <chrono>
#include <thread>

// How long a test waits for a state before it gives up. Generous: a machine
// loaded to several times its cores may take seconds for what takes a
// millisecond when idle, and a guard is only ever reached by a failing test.
// ZX_TEST_WAIT_MS sets another (in milliseconds).
inline u32 TestWaitGuardMs() {
    static const u32 s_ms = [] {
        const char* text = std::getenv("ZX_TEST_WAIT_MS");
        const unsigned long ms = text ? std::strtoul(text, nullptr, 10) : 0;
        return ms > 0 && ms < 0x7fffffffu ? u32(ms) : 120000u;
    }();
    return s_ms;
}
#define TEST_WAIT_MS (TestWaitGuardMs())

// Runs work(index) on `count` threads that start it together (each waits
// until all are up, so that they meet from the first step), and joins them.
template <class F>
void TestRunThreadsTogether(int count, F work) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < count)
                std::this_thread::yield();
            work(i);
        });
    for (std::thread& t : threads)
        t.join();
}

// Polls `done` with short sleeps until it holds (true) or the guard has
// passed (false; `done` is asked once more at the end). Anything the state
// needs meanwhile (pumping a window's messages, say) goes inside `done`.
template <class F>
bool TestWaitUntil(F done, u32 guardMs = TEST_WAIT_MS) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= guard)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/*
 * Checks error reporting from two sides. The first tests call the error functions directly, and
 * fatal cases run in a child process whose exit code and error text are matched. The ErrorProbe
 * tests copy the probe program into a folder of their own, start it with a mode name, and judge
 * its exit status, its captured output and the log it leaves beside itself. Run starts the probe
 * plainly, while RunTraced acts as its debugger and decides what happens to breakpoints. Tests
 * that set hooks or report directories put them back, since these are shared by the whole process.
 */
#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Standalone/AppHooks.h"
#include "Support/TestSupport.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The C++ runtime entry that a call to a pure virtual function lands in; declared here so that a
// test can call it directly.
extern "C" void __cxa_pure_virtual();

namespace {

// Keeps only the low byte of each unit, so it suits ASCII text such as the paths compared here.
std::string Narrow(const wchar* s) {
    std::string out;
    for (; *s; ++s)
        out += char(*s);
    return out;
}

// Widens byte by byte without decoding, so non-ASCII UTF-8 would not become proper UTF-16.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// ---------------------------------------------------------------------------
// Reports in the test process (the test main's handler prints them)
// ---------------------------------------------------------------------------

TEST(Error, AssertionReportsExpressionFileAndLine) {
    // The assertion stands on the next line, hence the + 1; the two lines must stay adjacent.
    int line = __LINE__ + 1;
    EXPECT_ENGINE_ASSERT(ASSERT(1 + 1 == 3), "1 \\+ 1 == 3 file=.*ErrorTest\\.cpp line=" + std::to_string(line));
}

TEST(Error, FatalPrintfFormatsKind3) {
    EXPECT_EXIT(FATAL("Disk %s failed %u", "read", 5u), ::testing::ExitedWithCode(1),
                "REPORT kind=3 text=Disk read failed 5 file=.*ErrorTest\\.cpp");
}

TEST(Error, FatalPrintfTextIsCutAt255Characters) {
    // Of 300 letters 255 must remain, with " file=" right behind them, so 45 are dropped and the
    // rest of the report is still intact.
    std::string longText(300, 'a');
    EXPECT_EXIT(FATAL("%s", longText.c_str()), ::testing::ExitedWithCode(1),
                "REPORT kind=3 text=" + std::string(255, 'a') + " file=");
}

TEST(Error, AssertionWithoutFileNamesTheErrorSource) {
    EXPECT_ENGINE_ASSERT(ErrorAssertFailed("no file", nullptr, 5), "no file file=.*Error\\.cpp line=5");
}

TEST(Error, FatalKeepsKindAndUsesOwnPathWithoutFile) {
    EXPECT_EXIT(ErrorFatal(ERROR_KIND_HANDLE, "Handle", nullptr, 7, "list"), ::testing::ExitedWithCode(1),
                "REPORT kind=4 text=Handle file=.*Error\\.cpp line=7");
}

TEST(Error, SetHandlerTwiceIsAnAssertion) {
    // The test main has already installed its handler, so this call is the second one and finds
    // that the default handler is no longer current.
    EXPECT_ENGINE_ASSERT(ErrorSetHandler(TestReportHandler, 0, 0),
                         "s_errorHandler == PlatformDefaultErrorReportHandler");
}

TEST(Error, SegfaultIsAnExceptionReportAndExits1) {
    // A fault has no source position to report, so the expected file and line are a fixed place in
    // the error code. The abort test below expects the same line, which means that a move of that
    // code must be followed here.
    EXPECT_EXIT(*static_cast<volatile int*>(nullptr) = 1, ::testing::ExitedWithCode(1),
                "REPORT kind=2 text=Exception file=.*Error\\.cpp line=333");
}

TEST(Error, AbortIsAnExceptionReportAndExits1) {
    EXPECT_EXIT(std::abort(), ::testing::ExitedWithCode(1), "REPORT kind=2 text=Exception file=.*line=333");
}

TEST(Error, PureVirtualCallIsAnAssertionAtLine93) {
    EXPECT_ENGINE_ASSERT(__cxa_pure_virtual(), "A pure virtual function is called\\. file=.* line=93");
}

TEST(Error, TerminateIsAnAssertion) {
    // Expects the terminate text, which shows that the report is made before the default path
    // through abort could turn it into an exception report.
    EXPECT_ENGINE_ASSERT(std::terminate(), "std::terminate was called\\.");
}

TEST(Error, StrayBreakpointIsSkipped) {
    int after = 0;
    // int3 leaves the instruction pointer behind itself, so a handler that simply returns resumes
    // at the next statement. Reaching the check at the end shows that both breakpoints were
    // passed.
    __asm__ volatile("int3");
    after = 1;
    __asm__ volatile("int3");
    EXPECT_EQ(after, 1);
}

TEST(Error, DebugBreakWithoutDebuggerDisablesBreaks) {
    // With no debugger attached the first call must survive its own break and switch further
    // breaks off, a state that lasts for the rest of the process.
    ErrorDebugBreak();
    EXPECT_FALSE(ErrorBreaksAvailable());
    ErrorDebugBreak();  // does nothing now
    EXPECT_FALSE(ErrorBreaksAvailable());
}

TEST(Error, SkipBreakpointOnlyForPlainBreakpoints) {
    // Expects 0 for a plain breakpoint, given by code or by SIGTRAP alone, and 1 for what must
    // still be reported. A breakpoint with one parameter counts as plain for value 3 but not for 1
    // or 2.
    struct Case {
        u32 code;
        u32 paramCount;
        u64 param;
        int signal;
        int expected;
    } cases[] = {
        {ERROR_CODE_BREAKPOINT, 0, 0, 0, 0},
        {ERROR_CODE_BREAKPOINT, 1, 3, 0, 0},
        {ERROR_CODE_BREAKPOINT, 1, 1, 0, 1},
        {ERROR_CODE_BREAKPOINT, 1, 2, 0, 1},
        {0, 0, 0, SIGTRAP, 0},
        {0, 0, 0, SIGSEGV, 1},
        {ERROR_CODE_ABORT, 0, 0, SIGABRT, 1},
    };
    for (const Case& c : cases) {
        ErrorExceptionPointers p = {};
        p.code = c.code;
        p.paramCount = c.paramCount;
        p.params[0] = c.param;
        p.signal = c.signal;
        EXPECT_EQ(ErrorSkipBreakpoint(&p), c.expected) << std::hex << c.code << " " << c.param << " " << c.signal;
    }
}

TEST(Error, HideEngineWindowCallsTheWindowLayerHook) {
    // Static because a lambda used as a plain function pointer cannot capture a local. It is reset
    // so that repeating the test in one process starts from zero.
    static int s_calls;
    s_calls = 0;
    ErrorHideEngineWindow();  // no window layer: nothing happens
    ErrorSetHideEngineWindowHook([] { ++s_calls; });
    ErrorHideEngineWindow();
    // Clears the hook for later tests. The calls before and after the hook's lifetime must not
    // count, which leaves 1 of three.
    ErrorSetHideEngineWindowHook(nullptr);
    ErrorHideEngineWindow();
    EXPECT_EQ(s_calls, 1);
}

TEST(Error, ReportDirsStartAtTheProgramFolder) {
    wchar dir[260];
    ErrorGetReportDir(260, dir);
    std::string exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    EXPECT_EQ(Narrow(dir), exeDir);
    wchar aux[260];
    ErrorGetAuxDir(260, aux);
    EXPECT_EQ(Narrow(aux), exeDir);
    // Room for 4 units means three characters and the terminator: a long path is cut, not refused.
    wchar small[4];
    ErrorGetReportDir(4, small);
    EXPECT_EQ(Narrow(small), exeDir.substr(0, 3));
}

TEST(Error, SetReportDirMakesFullPathAndCreatesIt) {
    wchar saved[260];
    // Report directories are global to the process, so the old one is kept and put back at the
    // end.
    ErrorGetReportDir(260, saved);
    std::filesystem::path base = std::filesystem::temp_directory_path() / ("zx_errdir_" + std::to_string(getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::create_directories(base);
    // The relative path below is resolved against the working directory, so the test moves into
    // its own folder for that one call.
    std::filesystem::current_path(base);
    // The backslash counts as a separator, "." vanishes and "c/.." cancels out, so a\b/./c/../d
    // ends up as a/b/d.
    EXPECT_TRUE(ErrorSetReportDir(u"a\\b/./c/../d"));
    std::filesystem::current_path(cwd);
    wchar dir[260];
    ErrorGetReportDir(260, dir);
    EXPECT_EQ(Narrow(dir), (base / "a/b/d").string());
    EXPECT_TRUE(std::filesystem::is_directory(base / "a/b/d"));
    // A path that cannot be created leaves the directory as it was.
    std::ofstream(base / "file").put('x');
    // "file" is a regular file, so nothing can be created beneath it, whatever rights the user
    // has.
    EXPECT_FALSE(ErrorSetReportDir(Wide((base / "file/sub").string()).c_str()));
    ErrorGetReportDir(260, dir);
    EXPECT_EQ(Narrow(dir), (base / "a/b/d").string());
    EXPECT_TRUE(ErrorSetAuxDir(Wide((base / "aux").string()).c_str()));
    ErrorGetAuxDir(260, dir);
    EXPECT_EQ(Narrow(dir), (base / "aux").string());
    // Must succeed before the folder is deleted, or later reports would point into a removed
    // directory.
    EXPECT_TRUE(ErrorSetReportDir(saved));
    EXPECT_TRUE(ErrorSetAuxDir(saved));
    std::filesystem::remove_all(base);
}

TEST(AppHooks, ProgramIdAndHostHandler) {
    EXPECT_EQ(AppGetProgramId(), 102u);
    AppInitHook(102, 1622, 0);
    // A report with no threads, no exception pointers and no extra text, so the host handler has
    // to manage with nulls.
    struct Fake final : IErrorReportInfo {
        u32 GetKind() const override { return 0; }
        const char* GetText() const override { return "x"; }
        const char* GetFile() const override { return "f"; }
        u32 GetLine() const override { return 1; }
        const char* GetExtraInfo() const override { return nullptr; }
        const ErrorExceptionPointers* GetExceptionPointers() const override { return nullptr; }
        u32 GetThreadCount() const override { return 0; }
        const wchar* GetThreadName(u32) const override { return u""; }
        bool IsHungThread(u32) const override { return false; }
        u32 GetThreadId(u32) const override { return 0; }
        const ErrorThreadContext* GetThreadContextRecord(u32) const override { return nullptr; }
    } report;
    EXPECT_EQ(AppErrorReportHandler(report), 0);
}

// The back end's report text reaches whatever receiver the program set, and
// nothing without one.
TEST(AppHooks, ReportTextGoesToTheReceiverTheProgramSets) {
    static std::u16string s_seen;
    AppReportText(u"dropped", u"no receiver yet");
    AppSetReportTextHook([](const wchar* title, const wchar* text) {
        // Copies both texts, so the check below does not rest on pointers handed over for the
        // call.
        s_seen = std::u16string(title) + u"|" + std::u16string(text);
    });
    AppReportText(u"Direct3D", u"device text");
    AppSetReportTextHook(nullptr);
    AppReportText(u"dropped", u"again");
    // Had the cleared receiver still been called, the value would now be "dropped|again".
    EXPECT_TRUE(s_seen == u"Direct3D|device text");
}

TEST(Error, ThreadSignalStackInitIsRepeatableAndShutdownFreesIt) {
    // An alternate signal stack belongs to one thread, so a fresh thread gives a known start and
    // leaves the main thread's stack alone.
    std::thread([] {
        EXPECT_TRUE(ErrorThreadInitSignalStack());
        stack_t st;
        // A null first argument only reads the current setting.
        ASSERT_EQ(sigaltstack(nullptr, &st), 0);
        EXPECT_FALSE(st.ss_flags & SS_DISABLE);
        EXPECT_GE(st.ss_size, std::size_t(64 * 1024));
        void* first = st.ss_sp;
        EXPECT_TRUE(ErrorThreadInitSignalStack());
        ASSERT_EQ(sigaltstack(nullptr, &st), 0);
        // The same address shows that the second call kept the first stack and did not replace it.
        EXPECT_EQ(st.ss_sp, first);
        ErrorThreadShutdownSignalStack();
        ASSERT_EQ(sigaltstack(nullptr, &st), 0);
        EXPECT_TRUE(st.ss_flags & SS_DISABLE);
    }).join();
}

// ---------------------------------------------------------------------------
// The probe program: default handler, behaviour table, exit codes
// ---------------------------------------------------------------------------

namespace {

struct ProbeResult {
    // Raw status from waitpid. The starting value -1 satisfies neither check below, so a run that
    // was never collected cannot pass.
    int status = -1;
    std::string output;  // standard output and error
    // The raw value holds more than the exit code: exit code 1 is stored as 256 on Linux, which is
    // what the failure messages print.
    bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool Signalled(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// Runs a copy of the probe placed in its own folder, so that the report file
// the default handler writes beside the program stays out of the build tree.
class ErrorProbe : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs and different tests apart.
        m_dir = std::filesystem::temp_directory_path() /
                ("zx_probe_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier interrupted run with the same id may have left, above all an old
        // log.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        m_exe = m_dir / "zx_error_probe";
        std::filesystem::copy_file(ZX_ERROR_PROBE_PATH, m_exe);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    ProbeResult Run(const char* mode) {
        std::filesystem::path out = m_dir / "output.txt";
        ProbeResult r;
        pid_t pid = fork();
        if (pid == 0) {
            // Truncating gives each run only its own output, while the log in the same folder
            // carries over from run to run.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(m_exe.c_str(), m_exe.c_str(), mode, static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves at once, so the forked copy of the test
            // program does not flush its buffers or run exit handlers.
            _exit(127);
        }
        // The file is read only after the probe has ended, when its output is complete.
        waitpid(pid, &r.status, 0);
        std::ifstream in(out);
        std::stringstream ss;
        ss << in.rdbuf();
        r.output = ss.str();
        return r;
    }

    // Runs the probe under a minimal debugger (ptrace): breakpoints either
    // stop and are continued past (swallowTraps) or are handed on to the
    // program; every other signal is handed on.
    ProbeResult RunTraced(const char* mode, bool swallowTraps) {
        std::filesystem::path out = m_dir / "output.txt";
        ProbeResult r;
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            // The leak checker cannot run in a traced process.
            std::string asan = std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") + ":detect_leaks=0";
            // The setting is appended last so that it overrides an earlier detect_leaks; if the
            // variable was unset, the value is just ":detect_leaks=0".
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
                _exit(126);  // tracing is not allowed here
            execl(m_exe.c_str(), m_exe.c_str(), mode, static_cast<char*>(nullptr));
            _exit(127);
        }
        // A traced program stops with SIGTRAP once after exec. Handing that one on would kill the
        // probe before it has installed any handler.
        bool execStopSeen = false;
        for (;;) {
            int status;
            // Leaving here keeps status at -1, which fails both status checks.
            if (waitpid(pid, &status, 0) < 0)
                break;
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                r.status = status;
                break;
            }
            int sig = WSTOPSIG(status);
            if (sig == SIGTRAP && !execStopSeen) {
                execStopSeen = true;  // the stop after exec
                sig = 0;
            } else if (sig == SIGTRAP && swallowTraps) {
                sig = 0;
            }
            // The last argument is the signal to deliver on resuming. 0 swallows the stop, so the
            // program runs on as if nothing happened; any other value reaches its handlers.
            ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(std::intptr_t(sig)));
        }
        std::ifstream in(out);
        std::stringstream ss;
        ss << in.rdbuf();
        r.output = ss.str();
        return r;
    }

    std::string Log() const {
        // Binary mode keeps the \r\n line ends that the tests compare. A missing log reads as an
        // empty string.
        std::ifstream in(m_dir / "Zentorix.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool HasLog() const { return std::filesystem::exists(m_dir / "Zentorix.log"); }

    std::filesystem::path m_dir;
    std::filesystem::path m_exe;
};

}  // namespace

TEST_F(ErrorProbe, HostHandlerAssertionExits1WithoutFile) {
    ProbeResult r = Run("assert-host");
    EXPECT_TRUE(r.Exited(1)) << r.status << r.output;
    EXPECT_EQ(r.output.find("assert returned"), std::string::npos);
    EXPECT_FALSE(HasLog());
}

TEST_F(ErrorProbe, DefaultHandlerAppendsOneRecordPerRun) {
    ProbeResult r = Run("assert-default");
    EXPECT_TRUE(r.Exited(1)) << r.status << r.output;
    // Runs again in the same folder, so the second record must be added to the first log and not
    // replace it.
    r = Run("assert-default");
    EXPECT_TRUE(r.Exited(1)) << r.status << r.output;
    std::string log = Log();
    // The pattern fixes the whole record: \r\n line ends, month and day without leading zeros
    // (3/7), a 24-hour time with them (09:05:00), and an empty line to close.
    std::regex record(
        "App: zx_error_probe\r\n"
        "Fatal error \\(0\\): probe assertion\r\n"
        "When: (1[0-2]|[1-9])/(3[01]|[12][0-9]|[1-9])/20[0-9][0-9] ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\r\n"
        "File: [^\r\n]*ErrorProbe\\.cpp\\([0-9]+\\)\r\n"
        "\r\n");
    auto begin = std::sregex_iterator(log.begin(), log.end(), record);
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << log;
}

TEST_F(ErrorProbe, AssertionReportCarriesCallerContext) {
    ProbeResult r = Run("assert-print");
    EXPECT_TRUE(r.Exited(1)) << r.status;
    EXPECT_NE(r.output.find("PROBE kind=0 text=probe assertion file="), std::string::npos) << r.output;
    // A failed assertion carries an exception code but signal=0, since it is raised by a call and
    // not by a signal. caller_ok=1 requires the context to lie within CallAssert.
    EXPECT_NE(r.output.find("threads=1 tid_ok=1 name_empty=1 hung=0 code=0x80000003 signal=0 caller_ok=1"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(HasLog());
}

// One run per mode with no debugger attached. Breaking modes die of SIGTRAP, passed-on faults end
// as the system or the abort path decides, and the rest exit with 1.
TEST_F(ErrorProbe, BehaviourTable) {
    struct Case {
        const char* mode;
        int exitCode;  // or -signal
    } cases[] = {
        {"assert-behavior2", 1},
        {"assert-behavior1", -SIGTRAP},
        {"assert-handler-nonzero", -SIGTRAP},
        {"segv", 1},
        {"segv-pass", -SIGSEGV},
        {"abort", 1},
        {"abort-pass", 3},
        {"stack-overflow", 1},
        {"thread-stack-overflow", 1},
        {"handler-crash", 1},
        {"reinstall", 1},
        {"heap-create-fail", 1},
        {"heap-twice", 1},
        {"fpe", 1},
        {"ill", 1},
    };
    for (const Case& c : cases) {
        ProbeResult r = Run(c.mode);
        if (c.exitCode >= 0)
            EXPECT_TRUE(r.Exited(c.exitCode)) << c.mode << " status " << r.status << "\n" << r.output;
        else
            EXPECT_TRUE(r.Signalled(-c.exitCode)) << c.mode << " status " << r.status << "\n" << r.output;
        // Several probe messages contain "went on", so this one search catches a return to main, a
        // start without a heap and a second heap failure that came back.
        EXPECT_EQ(r.output.find("went on"), std::string::npos) << c.mode;
        EXPECT_EQ(r.output.find("assert returned"), std::string::npos) << c.mode;
    }
}

TEST_F(ErrorProbe, ExceptionReportsCarryTheSignal) {
    ProbeResult r = Run("segv");
    EXPECT_NE(r.output.find("PROBE kind=2 text=Exception"), std::string::npos) << r.output;
    // 11 is SIGSEGV on Linux; the runs below look for 6 (SIGABRT), 8 (SIGFPE) and 4 (SIGILL). Only
    // the abort has a code of its own, the others report 0.
    EXPECT_NE(r.output.find("line=333 threads=1 tid_ok=1 name_empty=1 hung=0 code=0 signal=11"), std::string::npos)
        << r.output;
    r = Run("abort");
    EXPECT_NE(r.output.find("code=0x40000015 signal=6"), std::string::npos) << r.output;
    r = Run("thread-stack-overflow");
    EXPECT_NE(r.output.find("PROBE kind=2 text=Exception"), std::string::npos) << r.output;
    r = Run("fpe");
    EXPECT_NE(r.output.find("code=0 signal=8"), std::string::npos) << r.output;
    r = Run("ill");
    EXPECT_NE(r.output.find("code=0 signal=4"), std::string::npos) << r.output;
    r = Run("heap-create-fail");
    // A heap that cannot be created is a formatted fatal error (kind 3), not a heap report (kind
    // 5).
    EXPECT_NE(r.output.find("PROBE kind=3 text=Failed to initialize heap file="), std::string::npos) << r.output;
}

TEST_F(ErrorProbe, StrayBreakpointsContinue) {
    ProbeResult r = Run("trap");
    EXPECT_TRUE(r.Exited(0)) << r.status << r.output;
    EXPECT_NE(r.output.find("continued after breakpoints"), std::string::npos);
    // No PROBE line may appear: a stray breakpoint is passed over without calling the handler.
    EXPECT_EQ(r.output.find("PROBE"), std::string::npos);
}

TEST_F(ErrorProbe, BadBehavioursAreAssertionsReportedByDefaultHandler) {
    ProbeResult r = Run("assert-behavior3");
    EXPECT_TRUE(r.Exited(1)) << r.status;
    r = Run("except-behavior2");
    EXPECT_TRUE(r.Exited(1)) << r.status;
    // Both runs share one log, so it must hold both messages. That they are logged at all shows
    // that PrintHandler had not yet taken over when the bad value was refused.
    std::string log = Log();
    EXPECT_NE(log.find("Fatal error (0): assertBehavior < ERROR_ASSERT_BEHAVIORS\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Fatal error (0): exceptBehavior < ERROR_EXCEPT_BEHAVIORS\r\n"), std::string::npos) << log;
}

TEST_F(ErrorProbe, SegfaultWithDefaultHandlerIsLogged) {
    ProbeResult r = Run("segv-default");
    EXPECT_TRUE(r.Exited(1)) << r.status;
    EXPECT_NE(Log().find("Fatal error (2): Exception\r\n"), std::string::npos) << Log();
}

TEST_F(ErrorProbe, DeadlockCheckReportsEveryWatchedThreadAndGoesOn) {
    ProbeResult r = Run("deadlock-check");
    EXPECT_TRUE(r.Exited(0)) << r.status << r.output;
    // hung=-1 goes with the text "Check Deadlock"; this kind of report only informs, so the probe
    // carries on and exits with 0.
    EXPECT_NE(r.output.find("DEADLOCK kind=1 text=Check Deadlock line=690 threads=2 names=Alpha,Beta ids_ok=1 "
                            "contexts_ok=1 hung=-1 ptrs=null"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("probe went on after the report, leak check suppressed=1"), std::string::npos)
        << r.output;
}

TEST_F(ErrorProbe, DeadlockWithHungThreadFaultsThatThreadAndExits1) {
    ProbeResult r = Run("deadlock-hung");
    EXPECT_TRUE(r.Exited(1)) << r.status << r.output;
    EXPECT_NE(r.output.find("DEADLOCK kind=1 text=Deadlock line=690 threads=2 names=Alpha,Beta ids_ok=1 "
                            "contexts_ok=1 hung=1 ptrs=null"),
              std::string::npos)
        << r.output;
    // The hung thread reports the hang as a fault on its own stack.
    EXPECT_NE(r.output.find("PROBE kind=2 text=Exception"), std::string::npos) << r.output;
    // The handler compares the reported id with its own thread, so this shows that the fault was
    // reported by the faulting thread itself.
    EXPECT_NE(r.output.find("tid_ok=1"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("went on"), std::string::npos) << r.output;
}

TEST_F(ErrorProbe, SecondHeapFailureEndsOnlyItsThread) {
    ProbeResult r = Run("heap-twice");
    EXPECT_TRUE(r.Exited(1)) << r.status << r.output;
    std::string first = "PROBE kind=5 text=Heap";
    std::size_t at = r.output.find(first);
    ASSERT_NE(at, std::string::npos) << r.output;
    // The search starts one past the first match, so it finds only a second report.
    EXPECT_EQ(r.output.find(first, at + 1), std::string::npos) << r.output;  // reported once
    EXPECT_NE(r.output.find("second heap failure ended its thread"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("second heap failure went on"), std::string::npos) << r.output;
}

TEST_F(ErrorProbe, UnderADebugger) {
    // Shows how the outcome depends on whether the debugger swallows a break or hands it back to
    // the program.
    struct Case {
        const char* mode;
        bool swallowTraps;  // the debugger continues past each break
        int exitCode;       // or -signal
        bool returns;       // the failed assertion returned to its caller
    } cases[] = {
        // Behaviour 0 ends the process whatever the debugger does.
        {"assert-print", true, 1, false},
        // Breaks stop in the debugger; going on returns from the assertion.
        {"assert-behavior2", true, 0, true},
        {"assert-behavior1", true, 0, true},
        {"assert-handler-nonzero", true, 0, true},
        // A debugger that hands the breaks back: as without one.
        {"assert-behavior2", false, 1, false},
        {"assert-behavior1", false, -SIGTRAP, false},
        // Going on after a failed heap start never runs without a heap.
        {"heap-create-fail-b2", true, 1, false},
        {"trap", false, 0, false},
    };
    for (const Case& c : cases) {
        ProbeResult r = RunTraced(c.mode, c.swallowTraps);
        // The child uses 126 only when tracing is refused, so that is a limit of the machine and
        // the whole test is skipped.
        if (r.Exited(126))
            GTEST_SKIP() << "ptrace is not available";
        if (c.exitCode >= 0)
            EXPECT_TRUE(r.Exited(c.exitCode)) << c.mode << " status " << r.status << "\n" << r.output;
        else
            EXPECT_TRUE(r.Signalled(-c.exitCode)) << c.mode << " status " << r.status << "\n" << r.output;
        // Compares two truth values, so a missing return fails as surely as an unexpected one.
        EXPECT_EQ(r.output.find("assert returned") != std::string::npos, c.returns) << c.mode << "\n" << r.output;
        EXPECT_EQ(r.output.find("without a heap"), std::string::npos) << c.mode;
    }
}

// Signals at every moment of a run of the real program: SIGINT, SIGTERM and
// SIGHUP before the start script runs (while the interpreter starts, and once
// the handlers are armed), while it runs, and during the shut-down (in a
// DESTROY handler, and as the interpreter ends). Each ends the run through
// the normal shut-down with exit code 128 + the signal's number, never by the
// signal itself; one that came before the start script is raised at its
// first line, so that not even a busy script runs on.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "AppLifeRun.h"
#include "Support/TestSupport.h"

namespace {

// The host's signal thread as /proc shows it: it reads the signal numbers
// its handlers write into a pipe and forwards them.
class CSignalThread {
public:
    bool Find(pid_t pid) {
        m_task = "/proc/" + std::to_string(pid) + "/task/";
        DIR* dir = opendir(m_task.c_str());
        if (!dir)
            return false;
        std::string found;
        while (dirent* e = readdir(dir)) {
            std::string comm;
            std::getline(std::ifstream(m_task + e->d_name + "/comm"), comm);
            if (comm == "zx-signals")
                found = e->d_name;
        }
        closedir(dir);
        if (found.empty())
            return false;
        m_task += found;
        return true;
    }
    // Times it went to sleep.
    long Sleeps() const {
        std::ifstream in(m_task + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stol(line.substr(line.find(':') + 1));
        return -1;
    }
    // Asleep in read() (on its pipe: it reads nothing else).
    bool Reading() const {
        std::string syscall;
        std::getline(std::ifstream(m_task + "/syscall"), syscall);
        return syscall.rfind("0 ", 0) == 0;
    }

private:
    std::string m_task;
};

// Sends the signal and waits until the host has taken it: its signal thread
// woke, forwarded it and sleeps in its read again.
bool SignalAndWaitUntilForwarded(CAppLifeRun& run, int signum) {
    CSignalThread thread;
    if (!thread.Find(run.Pid()))
        return false;
    long before = -1;
    TestWaitUntil([&] {
        if (thread.Reading())
            before = thread.Sleeps();
        return before >= 0;
    });
    if (before < 0)
        return false;
    run.Signal(signum);
    return TestWaitUntil([&] { return thread.Sleeps() > before && thread.Reading(); });
}

// Holds the interpreter's start (a site module it imports) until the file
// "go" appears: while it starts, or at the first import once the host's
// handlers are armed (from then on the interpreter's handler of SIGINT is the
// host's own).
const char SITE_WHILE_STARTING[] =
    "import atexit, os, time\n"
    "atexit.register(print, 'atexit ran', flush=True)\n"
    "print('paused', flush=True)\n"
    "while not os.path.exists(os.environ['ZXT_GO']):\n"
    "    time.sleep(0.01)\n";
const char SITE_ONCE_ARMED[] =
    "import atexit, os, signal, sys, time\n"
    "atexit.register(print, 'atexit ran', flush=True)\n"
    "held = []\n"
    "def hook(what, args):\n"
    "    if held or what != 'import':\n"
    "        return\n"
    "    if getattr(signal.getsignal(signal.SIGINT), '__name__', '') != '_zentorix_sigint':\n"
    "        return\n"
    "    held.append(args[0])\n"
    "    print('paused', flush=True)\n"
    "    while not os.path.exists(os.environ['ZXT_GO']):\n"
    "        time.sleep(0.01)\n"
    "sys.addaudithook(hook)\n";

// A start script that never waits.
const char BUSY_SCRIPT[] =
    "print('script began', flush=True)\n"
    "while True:\n"
    "    pass\n";

}  // namespace

TEST(AppSignalTest, ASignalBeforeTheStartScriptIsRaisedAtItsFirstLine) {
    // The signal comes and is taken by the host while the start is held; the
    // busy start script then never runs (a first SIGINT or SIGTERM was lost
    // there and the script ran for good; SIGHUP ended the process by itself).
    struct Moment {
        const char* what;
        const char* site;
    } const moments[] = {
        {"while the interpreter starts", SITE_WHILE_STARTING},
        {"once the handlers are armed", SITE_ONCE_ARMED},
    };
    for (const Moment& m : moments) {
        for (int signum : {SIGINT, SIGTERM, SIGHUP}) {
            const std::string what = std::string(m.what) + ", signal " + std::to_string(signum);
            CAppLifeRun run;
            ASSERT_TRUE(run.Start(BUSY_SCRIPT, "-u DISPLAY PYTHONPATH={dir}/site ZXT_GO={dir}/go",
                                  {{"site/sitecustomize.py", m.site}}));
            ASSERT_TRUE(run.WaitFor("paused")) << what << ": " << run.Out();
            ASSERT_TRUE(SignalAndWaitUntilForwarded(run, signum)) << what << ": " << run.Out();
            std::ofstream(run.Dir() + "/go") << "go";
            if (run.WaitFor("script began")) {
                ADD_FAILURE() << what << ": the start script ran: " << run.Out();
                run.Signal(SIGKILL);
            }
            EXPECT_EQ(run.Wait(), 128 + signum) << what << ": " << run.Out();
            EXPECT_NE(run.Out().find("atexit ran"), std::string::npos) << what << ": " << run.Out();
            if (signum == SIGINT) {
                EXPECT_NE(run.Out().find("KeyboardInterrupt"), std::string::npos) << what << ": " << run.Out();
            }
        }
    }
}

TEST(AppSignalTest, EverySignalEndsTheRunThroughTheShutdownAtEveryMoment) {
    // SIGHUP (a closed terminal, a dropped session) is taken as SIGTERM (it
    // ended the process by itself); a signal while the interpreter ends, once
    // it had put back the default actions, ended it by itself too.
    const std::string prefix =
        "import atexit, event, misc, sys\n"
        "atexit.register(print, 'atexit ran', flush=True)\n";
    struct Moment {
        const char* what;
        std::string script;
        const char* ready;  // printed at the moment
        const char* shows;  // printed after the signal
    } const moments[] = {
        {"while the start script runs",
         prefix + "event.register(event.DESTROY, lambda: print('destroy ran', flush=True))\n"
                  "print('running', flush=True)\n"
                  "while True:\n"
                  "    pass\n",
         "running", "destroy ran"},
        {"in a DESTROY handler",
         prefix + "def destroy():\n"
                  "    try:\n"
                  "        print('in destroy', flush=True)\n"
                  "        misc.sleep(600000)\n"
                  "    except BaseException as e:\n"
                  "        print('destroy woke', type(e).__name__, flush=True)\n"
                  "event.register(event.DESTROY, destroy)\n"
                  "event.shutdown()\n",
         "in destroy", "destroy woke"},
        {"as the interpreter ends",
         prefix + "class Late:\n"
                  "    def __init__(self):\n"
                  "        self.sleep, self.out = misc.sleep, sys.stdout\n"
                  "    def __del__(self):\n"
                  "        try:\n"
                  "            self.out.write('finalizing\\n'); self.out.flush()\n"
                  "            self.sleep(600000)\n"
                  "        except BaseException as e:\n"
                  "            self.out.write('late woke\\n'); self.out.flush()\n"
                  "late = Late()\n",
         "finalizing", "late woke"},
    };
    for (const Moment& m : moments) {
        for (int signum : {SIGINT, SIGTERM, SIGHUP}) {
            const std::string what = std::string(m.what) + ", signal " + std::to_string(signum);
            CAppLifeRun run;
            ASSERT_TRUE(run.Start(m.script));
            ASSERT_TRUE(run.WaitFor(m.ready)) << what << ": " << run.Out();
            run.Signal(signum);
            EXPECT_EQ(run.Wait(), 128 + signum) << what << ": " << run.Out();
            EXPECT_NE(run.Out().find(m.shows), std::string::npos) << what << ": " << run.Out();
            EXPECT_NE(run.Out().find("atexit ran"), std::string::npos) << what << ": " << run.Out();
        }
    }
}

TEST(AppSignalTest, ASignalWhileTheProcessEndsGivesItsCode) {
    // The run ends by itself with 0; the process then pauses in its exit,
    // after its code has returned the exit code (a preloaded module's
    // destructor). SIGHUP there ends it at once with 129; the code had been
    // taken, and the process ended with 0 (as in a sanitizer build whose
    // leak check ran in the exit).
    CAppLifeRun run;
    ASSERT_TRUE(run.Start("import atexit\natexit.register(print, 'atexit ran', flush=True)\n",
                          "-u DISPLAY LD_PRELOAD=" ZX_EXIT_PAUSE_LIB " ZX_TEST_EXIT_PAUSE_FILE={dir}/go"));
    ASSERT_TRUE(run.WaitFor("exiting")) << run.Out();
    CSignalThread thread;
    ASSERT_TRUE(thread.Find(run.Pid())) << run.Out();
    long before = -1;
    TestWaitUntil([&] {
        if (thread.Reading())
            before = thread.Sleeps();
        return before >= 0;
    });
    ASSERT_GE(before, 0);
    run.Signal(SIGHUP);
    // Handled: the process ended (its threads are gone), or the signal
    // thread took it and reads again.
    TestWaitUntil([&] {
        const long sleeps = thread.Sleeps();
        return sleeps < 0 || (sleeps > before && thread.Reading());
    });
    std::ofstream(run.Dir() + "/go") << "go";
    EXPECT_EQ(run.Wait(), 128 + SIGHUP) << run.Out();
    EXPECT_NE(run.Out().find("atexit ran"), std::string::npos) << run.Out();
}

// A run that ends by itself and is signalled as its DESTROY callables run
// calls every one of them in full (the first signal asks for the end that is
// under way: it is not raised in the callable that runs, nor does it end the
// walk) and ends with the signal's code; a second signal ends the process at
// once, as anywhere else. The first callable signals its own process and runs
// Python code on for two seconds (a stop raised in it comes within
// milliseconds). Before, the first signal was raised in the callable.
TEST(AppSignalTest, TheFirstSignalDuringADestroyWalkLetsItFinishASecondEndsIt) {
    struct Row {
        int signals;
        int code;         // -1: ended by the signal itself
        bool finishes;  // the second callable and the atexit function run
    } const rows[] = {{1, 128 + SIGHUP, true}, {2, -1, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.signals) + " signal(s)");
        const std::string script =
            "import atexit, event, os, signal, time\n"
            "atexit.register(print, 'atexit ran', flush=True)\n"
            "def first():\n"
            "    for n in range(" + std::to_string(r.signals) + "):\n"
            "        os.kill(os.getpid(), signal.SIGHUP)\n"
            "        until = time.monotonic() + 2\n"
            "        while time.monotonic() < until:\n"
            "            pass\n"
            "    print('first done', flush=True)\n"
            "def second():\n"
            "    print('second ran', flush=True)\n"
            "event.register(event.DESTROY, first)\n"
            "event.register(event.DESTROY, second)\n"
            "event.shutdown()\n";
        CAppLifeRun run;
        ASSERT_TRUE(run.Start(script));
        EXPECT_EQ(run.Wait(), r.code) << run.Out();
        const std::string out = run.Out();
        EXPECT_EQ(out.find("first done") != std::string::npos, r.finishes) << out;
        EXPECT_EQ(out.find("second ran") != std::string::npos, r.finishes) << out;
        EXPECT_EQ(out.find("atexit ran") != std::string::npos, r.finishes) << out;
    }
}

// SIGHUP right after each change of its action in a run that ends by itself
// (the host arming its handler, the interpreter putting its own in place as
// it starts, the host's again before it ends and after): every run ends with
// 129 through the normal shut-down. Before, the interpreter's handlers were
// turned into "ignore" before its end and the host's armed again just after;
// the system dropped a signal in between and the run ended with 0 (SIGHUP
// soaks hit it a few times in a hundred within milliseconds of
// event.shutdown()).
TEST(AppSignalTest, ASignalAtEachChangeOfItsActionGivesItsCode) {
    const char script[] =
        "import atexit, event, os\n"
        "atexit.register(os.write, 1, b'atexit ran\\n')\n"
        "event.register(event.DESTROY, lambda: os.write(1, b'destroy ran\\n'))\n"
        "event.shutdown()\n";
    int n = 1;
    for (;; ++n) {
        SCOPED_TRACE("after change " + std::to_string(n));
        ASSERT_LE(n, 30) << "more changes than a run makes";
        CAppLifeRun run;
        ASSERT_TRUE(run.Start(script, "-u DISPLAY LD_PRELOAD=" ZX_SIGNAL_SHIM_LIB " ZX_TEST_SIGHUP_AFTER_CHANGE=" +
                                          std::to_string(n)));
        const int code = run.Wait();
        const std::string out = run.Out();
        if (out.find("no change " + std::to_string(n)) != std::string::npos) {
            EXPECT_EQ(code, 0) << out;
            break;
        }
        EXPECT_EQ(code, 128 + SIGHUP) << out;
    }
    // The host's, the interpreter's, the host's as the script starts, before
    // the interpreter ends and after.
    EXPECT_GE(n, 6);
}

// A signal the signal thread has read but not forwarded yet when the exit
// code is taken (the thread need not run again before the exit ends the
// process) gives its code all the same. The shim holds the thread once it has
// read the signal; the script waits for that and the run ends by itself.
// Before, it ended with 0.
TEST(AppSignalTest, ASignalNotForwardedYetWhenTheRunEndsGivesItsCode) {
    const char script[] =
        "import os, signal, time\n"
        "os.kill(os.getpid(), signal.SIGHUP)\n"
        "held = os.environ['ZX_TEST_HOLD_SIGNAL_THREAD']\n"
        "for i in range(60000):\n"
        "    if os.path.exists(held):\n"
        "        print('held', flush=True)\n"
        "        break\n"
        "    time.sleep(0.01)\n";
    CAppLifeRun run;
    ASSERT_TRUE(run.Start(script, "-u DISPLAY LD_PRELOAD=" ZX_SIGNAL_SHIM_LIB " ZX_TEST_HOLD_SIGNAL_THREAD={dir}/held"));
    EXPECT_EQ(run.Wait(), 128 + SIGHUP) << run.Out();
    EXPECT_NE(run.Out().find("held"), std::string::npos) << run.Out();
}

// The real program driven with start scripts written to a temporary folder:
// exit codes, output, error reports, the appended start script.
//
// [SECTION] Running the program
// [SECTION] Start scripts, exit codes and the interpreter
// [SECTION] Signals, closed output and running out of memory
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Support/TestSupport.h"

namespace {

// [SECTION] Running the program

struct RunResult {
    int code = -1;  // exit code; -1 when it did not end in time, 1000 + n after death by signal n
    std::string out;
    std::string err;
};

void WriteAll(const std::string& path, const std::string& text, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
}

class AppRunTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zx-app-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        (void)!system(cmd.c_str());
    }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    void Script(const std::string& name, const std::string& text) {
        std::string path = Path(name);
        std::string folder = path.substr(0, path.rfind('/'));
        mkdir(folder.c_str(), 0755);
        WriteAll(path, text);
    }

    // Runs program with the arguments in folder cwd (a hang is ended after a
    // minute and shows as code -1). Options: environment settings, a standard
    // output whose reader has gone, and a signal sent once the output holds
    // a given text.
    struct Options {
        std::vector<std::pair<std::string, std::string>> env;
        bool closedOutput = false;
        int signal = 0;
        std::string signalAfter;
        std::string signalAgainAfter;  // a second signal once the output holds this
        int image = -1;  // run the program image open on this descriptor, not the file of its name
    };
    RunResult Run(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& program = ZX_PROGRAM_PATH) {
        return RunWith(args, cwd, Options(), program);
    }
    RunResult RunWith(const std::vector<std::string>& args, const std::string& cwd, const Options& options,
                      const std::string& program = ZX_PROGRAM_PATH) {
        RunResult result;
        std::string outPath = Path(".out"), errPath = Path(".err");
        // No stale output from an earlier run may look like this run's.
        unlink(outPath.c_str());
        unlink(errPath.c_str());
        int pipeFds[2] = {-1, -1};
        if (options.closedOutput && pipe(pipeFds) != 0)
            ADD_FAILURE() << "no pipe";
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0)
                _exit(127);
            if (options.closedOutput) {
                close(pipeFds[0]);
                out = pipeFds[1];
            }
            // No display unless the case gives one: another test of this
            // program may have started a virtual display and pointed
            // DISPLAY at it, and a script error's box there would wait.
            unsetenv("DISPLAY");
            for (const auto& [name, value] : options.env)
                setenv(name.c_str(), value.c_str(), 1);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            if (options.image >= 0)
                fexecve(options.image, argv.data(), environ);
            else
                execv(program.c_str(), argv.data());
            _exit(127);
        }
        if (options.closedOutput) {
            close(pipeFds[0]);
            close(pipeFds[1]);
        }
        int status = 0;
        bool signalled = options.signal == 0;
        bool again = options.signalAgainAfter.empty();
        const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(TEST_WAIT_MS);
        for (;;) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid)
                break;
            if (!signalled && TestReadFile(outPath).find(options.signalAfter) != std::string::npos) {
                kill(pid, options.signal);
                signalled = true;
            } else if (signalled && !again && TestReadFile(outPath).find(options.signalAgainAfter) != std::string::npos) {
                kill(pid, options.signal);
                again = true;
            }
            if (std::chrono::steady_clock::now() > guard) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the program did not end";
                break;
            }
            usleep(10000);
        }
        if (WIFEXITED(status))
            result.code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.code = 1000 + WTERMSIG(status);  // death by a signal
        result.out = TestReadFile(outPath);
        result.err = TestReadFile(errPath);
        return result;
    }
    RunResult RunScript(const std::string& name, const std::string& text) {
        Script(name, text);
        return Run({name}, m_dir);
    }

    // A copy of the program with text appended after its file image.
    std::string ProgramWith(const std::string& name, const std::string& appended) {
        std::string path = Path(name);
        WriteAll(path, TestReadFile(ZX_PROGRAM_PATH) + appended);
        chmod(path.c_str(), 0755);
        return path;
    }

    std::string m_dir;
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

// [SECTION] Start scripts, exit codes and the interpreter

TEST_F(AppRunTest, CoreScriptRunsAndShutdownEndsWithZero) {
    RunResult r = RunScript("core.py",
                            "from core import *\n"
                            "import event\n"
                            "a = float3(1, 2, 3) + float3(0.5, 0.5, 0.5)\n"
                            "print('add', a)\n"
                            "print('scale', float2(1, 2) * 2)\n"
                            "print('dot', dot(float3(1, 0, 0), (2, 3, 4)))\n"
                            "print('text', repr(float4(1, 2, 3, 4)))\n"
                            "print('file', __file__)\n"
                            "event.shutdown()\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_HAS(r.out, "add (1.5, 2.5, 3.5)");
    EXPECT_HAS(r.out, "scale (2, 4)");
    EXPECT_HAS(r.out, "dot 2.0");
    EXPECT_HAS(r.out, "text (1, 2, 3, 4)");
    EXPECT_HAS(r.out, "file core.py");
    EXPECT_EQ(r.err, "");
}

TEST_F(AppRunTest, AdvanceCallbacksRunUntilShutdown) {
    // DESTROY callables bound on the root context run before the host's own
    // teardown.
    RunResult r = RunScript("adv.py",
                            "import event\n"
                            "n = [0]\n"
                            "def adv(dt):\n"
                            "    assert type(dt) is float and dt >= 0\n"
                            "    n[0] += 1\n"
                            "    if n[0] == 5:\n"
                            "        print('advanced', n[0])\n"
                            "        event.shutdown()\n"
                            "def gone():\n"
                            "    print('destroy called')\n"
                            "event.register(event.ADVANCE, adv)\n"
                            "event.register(event.DESTROY, gone)\n"
                            "print('registered')\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "registered\nadvanced 5\ndestroy called\n");
}

TEST_F(AppRunTest, ExitCodes) {
    struct Case {
        const char* script;
        int code;
        const char* err;  // expected in stderr ("" = stderr empty)
    } cases[] = {
        {"import sys\nsys.exit(7)\n", 7, ""},
        {"import sys\nsys.exit()\n", 0, ""},
        {"import sys\nsys.exit('bye now')\n", 1, "bye now"},
        {"raise ValueError('boom')\n", 2, "ValueError: boom"},
        {"x = (\n", 2, "SyntaxError"},
        {"import event, sys\n"
         "def adv(dt): sys.exit(3)\n"
         "event.register(event.ADVANCE, adv)\n",
         3, ""},
        {"import event\n"
         "def bad(dt): raise KeyError('in callback')\n"
         "def after(dt): print('after ran')\n"
         "event.register(event.ADVANCE, bad)\n"
         "event.register(event.ADVANCE, after)\n",
         2, "KeyError: 'in callback'"},
    };
    for (const Case& c : cases) {
        RunResult r = RunScript("exit.py", c.script);
        EXPECT_EQ(r.code, c.code) << c.script << r.err;
        if (c.err[0]) {
            EXPECT_HAS(r.err, c.err);
        } else {
            EXPECT_EQ(r.err, "") << c.script;
        }
        bool error = c.code == 2;
        EXPECT_EQ(r.err.find("Script errors encountered") != std::string::npos, error) << c.script << r.err;
        if (error) {  // the box comes after the error's own report
            EXPECT_LT(r.err.find(c.err), r.err.find("Script errors encountered")) << r.err;
        }
    }
}

TEST_F(AppRunTest, CallbackErrorStillRunsTheOtherCallables) {
    RunResult r = RunScript("cb.py",
                            "import event\n"
                            "def bad(dt): raise KeyError('in callback')\n"
                            "def after(dt): print('after ran')\n"
                            "event.register(event.ADVANCE, bad)\n"
                            "event.register(event.ADVANCE, after)\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_HAS(r.out, "after ran");
}

TEST_F(AppRunTest, MissingNamedScriptSaysSoAndEndsWithTwo) {
    RunResult r = Run({"no-such-script.py"}, m_dir);
    EXPECT_EQ(r.code, 2);
    EXPECT_HAS(r.err, "cannot open the start script 'no-such-script.py'");
    EXPECT_EQ(r.err.find("Script errors encountered"), std::string::npos);
}

TEST_F(AppRunTest, OverlongScriptPathIsRefusedNotCut) {
    // 259 units fit; a longer path would be cut into another file's name.
    std::string name(300, 'p');
    RunResult r = Run({name + ".py"}, m_dir);
    EXPECT_EQ(r.code, 2);
    EXPECT_HAS(r.err, "longer than 259 characters");
    EXPECT_EQ(r.out, "");
}

TEST_F(AppRunTest, ScriptInAnotherFolderImportsItsNeighbour) {
    Script("lib/helper.py", "def twice(x):\n    return 2 * x\n");
    Script("lib/main.py", "import helper, os, event\nprint(helper.twice(21), os.path.basename(os.getcwd()))\n"
                          "event.shutdown()\n");
    RunResult r = Run({"lib/main.py"}, m_dir);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "42 lib\n");
    // The same by absolute path from elsewhere.
    r = Run({Path("lib/main.py")}, "/");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "42 lib\n");
}

TEST_F(AppRunTest, AppendedScripts) {
    struct Case {
        const char* appended;
        int code;
        const char* out;
    } cases[] = {
        // The marker text inside the program's own data never counts.
        {"", 2, ""},
        {"from core import *\r\nimport event\r\nprint(float2(1, 2))\r\nevent.shutdown()\r\n", 0, "(1, 2)\n"},
        // Twice: from the later one.
        {"from core import *\nprint('first')\nfrom core import *\nimport event\nprint('second')\n"
         "event.shutdown()\n",
         0, "second\n"},
        // Only the first 12 bytes are compared.
        {"from core import float3\nimport event\nprint(float3(1, 1, 1))\nevent.shutdown()\n", 0, "(1, 1, 1)\n"},
        // Text without any marker after the image.
        {"print('no marker')\n", 2, ""},
        // A file that ends inside the marker.
        {"from core i", 2, ""},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string program = ProgramWith("prog" + std::to_string(i++), c.appended);
        RunResult r = Run({}, m_dir, program);
        EXPECT_EQ(r.code, c.code) << c.appended << r.err;
        EXPECT_EQ(r.out, c.out) << c.appended;
        if (c.code == 2) {
            EXPECT_HAS(r.err, "no start script");
        }
    }
}

// An appended script's __file__ and traceback lines name the program's file.
TEST_F(AppRunTest, AppendedScriptIsNamedAfterTheProgram) {
    const std::string program = ProgramWith(
        "my-prog", "from core import *\nprint(__file__)\ndef fail():\n    raise KeyError('boom')\nfail()\n");
    RunResult r = Run({}, m_dir, program);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "my-prog\n");
    EXPECT_HAS(r.err, "File \"my-prog\", line 5, in <module>");
    EXPECT_HAS(r.err, "File \"my-prog\", line 4, in fail");
    EXPECT_EQ(r.err.find("File \"\""), std::string::npos) << r.err;
}

// The appended script comes from the image the process runs: a program file
// deleted, or replaced by another (as a rebuild or an upgrade does) after the
// program started, still runs its own script.
TEST_F(AppRunTest, AppendedScriptComesFromTheRunningImage) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "deleted");
        const std::string program =
            ProgramWith("prog", "from core import *\nimport event\nprint('own script')\nevent.shutdown()\n");
        Options options;
        options.image = open(program.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(options.image, 0);
        if (replaced) {
            const std::string other =
                ProgramWith("other", "from core import *\nimport event\nprint('other script')\nevent.shutdown()\n");
            ASSERT_EQ(rename(other.c_str(), program.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(program.c_str()), 0);
        }
        RunResult r = RunWith({}, m_dir, options, program);
        close(options.image);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "own script\n");
        // The program says nothing (a sanitizer build's symbolizer may say it
        // cannot read the deleted file).
        EXPECT_EQ(r.err.find("zentorix:"), std::string::npos) << r.err;
    }
}

TEST_F(AppRunTest, MoreThanOneArgumentMeansNone) {
    Script("a.py", "print('a ran')\n");
    std::string program = ProgramWith("prog", "from core import *\nimport event\nprint('appended')\nevent.shutdown()\n");
    RunResult r = Run({"a.py", "b.py"}, m_dir, program);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "appended\n");
}

// A plain run takes exactly one start script and names the first argument it
// refuses (a lone flag that names no file gets the usage line); a program with
// an appended script runs a single named script instead of its own and its own
// whatever else the command line holds. Scripts named by absolute path (they begin with "/",
// which the parser first tries as a flag) take the same rules.
TEST_F(AppRunTest, CommandLinesAndTheirMessages) {
    Script("s.py", "import event\nprint('s ran')\nevent.shutdown()\n");
    Script("-dash.py", "import event\nprint('dash ran')\nevent.shutdown()\n");
    const std::string appended =
        ProgramWith("prog", "from core import *\nimport event\nprint('appended')\nevent.shutdown()\n");
    const std::string absolute = Path("s.py");
    struct Case {
        std::vector<std::string> args;
        bool withAppended;
        int code;
        const char* out;
        const char* err;  // a part of the message, or "" for an empty stderr
    } cases[] = {
        {{"s.py"}, false, 0, "s ran\n", ""},
        {{absolute}, false, 0, "s ran\n", ""},
        {{"-dash.py"}, false, 0, "dash ran\n", ""},
        {{"s.py", "a", "b"}, false, 2, "", "zentorix: Too many arguments: a; give one start script\n"},
        {{absolute, "a", "b"}, false, 2, "", "zentorix: Too many arguments: a; give one start script\n"},
        {{absolute, "/x/a", "b"}, false, 2, "", "zentorix: Too many arguments: /x/a; give one start script\n"},
        {{"-dash.py", "-a"}, false, 2, "", "zentorix: Too many arguments: -a; give one start script\n"},
        {{"s.py", absolute}, false, 2, "", "zentorix: Too many arguments: /tmp/zx-app-"},
        {{}, false, 2, "", "no start script"},
        {{}, true, 0, "appended\n", ""},
        {{absolute}, true, 0, "s ran\n", ""},
        {{absolute, "a", "b"}, true, 0, "appended\n", ""},
        {{"-q", "/x/a"}, true, 0, "appended\n", ""},
        // The program takes no flags: one that names no file gets the usage.
        {{"--help"}, false, 2, "", "usage: zentorix SCRIPT.py\n"},
        {{"-h"}, false, 2, "", "usage: zentorix SCRIPT.py\n"},
        {{"-"}, false, 2, "", "usage: zentorix SCRIPT.py\n"},
        {{"--help"}, true, 2, "", "usage: zentorix SCRIPT.py\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += "[" + a + "] ";
        RunResult r = c.withAppended ? Run(c.args, m_dir, appended) : Run(c.args, m_dir);
        EXPECT_EQ(r.code, c.code) << shown << r.err;
        EXPECT_EQ(r.out, c.out) << shown;
        if (c.err[0]) {
            EXPECT_HAS(r.err, c.err) << shown;
        } else {
            EXPECT_EQ(r.err, "") << shown;
        }
        EXPECT_EQ(r.err.find("Invalid argument"), std::string::npos) << shown << r.err;
        EXPECT_EQ(r.err.find("cannot open the start script '-"), std::string::npos) << shown << r.err;
    }
}

TEST_F(AppRunTest, EventModuleMisuseRaisesInTheScript) {
    RunResult r = RunScript("misuse.py",
                            "import event\n"
                            "for call in (lambda: event.register(2, print), lambda: event.register(-1, print),\n"
                            "             lambda: event.register(event.ADVANCE, 5)):\n"
                            "    try:\n"
                            "        call()\n"
                            "    except TypeError as e:\n"
                            "        print('TypeError', e)\n"
                            "try:\n"
                            "    event.createContext(print)\n"
                            "except RuntimeError:\n"
                            "    print('createContext refused')\n"
                            "event.waitForShutdown()\n"
                            "print('wait returned')\n"
                            "event.shutdown()\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "TypeError register: 2 is not an event id a script can bind\n"
              "TypeError register: -1 is not an event id a script can bind\n"
              "TypeError register: the callback must be callable, not 'int'\n"
              "createContext refused\nwait returned\n");
}

TEST_F(AppRunTest, ScriptThreadCreatesContextAndWaitsForShutdown) {
    // Only a thread the script starts runs outside every event context: there
    // createContext works, and waitForShutdown blocks until the shut-down.
    RunResult r = RunScript("thread.py",
                            "import threading, event\n"
                            "def made():\n"
                            "    print('context made', flush=True)\n"
                            "    event.shutdown()\n"
                            "def waiter():\n"
                            "    event.createContext(made)\n"
                            "    event.waitForShutdown()\n"
                            "    print('wait ended', flush=True)\n"
                            "threading.Thread(target=waiter).start()\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "context made\nwait ended\n");
}

TEST_F(AppRunTest, PlainInterpreterStart) {
    // help() and exit() from site, the system's Python packages, the
    // environment, UTF-8 mode, the script's folder first on sys.path; a run
    // that only prints ends by itself.
    Script("mods/envmod.py", "VALUE = 'from PYTHONPATH'\n");
    Script("plain.py",
           "import sys, os, core\n"
           "help(core.float3)\n"
           "import olefile\n"
           "print('system package', olefile.__name__)\n"
           "import envmod\n"
           "print(envmod.VALUE)\n"
           "print('utf8', sys.flags.utf8_mode, 'first', sys.path[0] == os.getcwd())\n"
           "exit(3)\n");
    Options options;
    options.env = {{"PYTHONPATH", Path("mods")}};
    RunResult r = RunWith({"plain.py"}, m_dir, options);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_HAS(r.out, "class float3");
    EXPECT_HAS(r.out, "system package olefile\n");
    EXPECT_HAS(r.out, "from PYTHONPATH\n");
    EXPECT_HAS(r.out, "utf8 1 first True\n");
    EXPECT_EQ(r.err, "");

    r = RunScript("print.py", "print('only printing')\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "only printing\n");
}

TEST_F(AppRunTest, CompiledExtensionModulesUseTheProgramsInterpreter) {
    // The interpreter is part of the program: no shared Python library is
    // mapped (except in the sanitizer build, which links the shared library;
    // see Tools/CMakeLists.txt), and compiled extension modules - the system's
    // numpy and the standard library's own from lib-dynload - find the C API
    // in the program and work. Each case prints one line; the table is what
    // it must print.
#ifdef ZX_SANITIZE
    const char* const sharedLibrary = "shared libpython True\n";
#else
    const char* const sharedLibrary = "shared libpython False\n";
#endif
    struct Case {
        const char* code;
        const char* expected;
    };
    const Case cases[] = {
        {"maps = open('/proc/self/maps').read()\n"
         "print('shared libpython', 'libpython' in maps)\n",
         sharedLibrary},
        {"import numpy as np\n"
         "a = np.arange(12, dtype=np.float64).reshape(3, 4)\n"
         "print('numpy', int((a @ a.T).trace()), a.sum(axis=0).tolist(), np.linalg.det(np.eye(3) * 2))\n",
         "numpy 506 [12.0, 15.0, 18.0, 21.0] 7.999999999999998\n"},
        {"import numpy as np\n"
         "b = np.frombuffer(bytes(range(8)), dtype='<u2')\n"
         "print('numpy buffer', b.tolist(), np.sort(np.array([3, 1, 2]))[::-1].tolist())\n",
         "numpy buffer [256, 770, 1284, 1798] [3, 2, 1]\n"},
        {"import decimal, _decimal\n"
         "decimal.getcontext().prec = 30\n"
         "print('decimal', decimal.Decimal(1) / decimal.Decimal(7))\n",
         "decimal 0.142857142857142857142857142857\n"},
        {"import ctypes\n"
         "libc = ctypes.CDLL(None)\n"
         "f = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int)(lambda x: x * 3)\n"
         "print('ctypes', libc.strlen(b'extension'), f(14))\n",
         "ctypes 9 42\n"},
        {"import sqlite3\n"
         "db = sqlite3.connect(':memory:')\n"
         "db.execute('create table t (v)')\n"
         "db.executemany('insert into t values (?)', [(i,) for i in range(10)])\n"
         "print('sqlite3', db.execute('select sum(v), count(*) from t').fetchone())\n",
         "sqlite3 (45, 10)\n"},
        {"import json, _json\n"
         "print('json', json.loads(json.dumps({'a': [1, 2.5, None]}))['a'])\n",
         "json [1, 2.5, None]\n"},
    };
    std::string script;
    std::string expected;
    for (const Case& c : cases) {
        script += c.code;
        expected += c.expected;
    }
    RunResult r = RunScript("ext.py", script);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, expected) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST_F(AppRunTest, RunsThatCanStillActKeepRunning) {
    // A thread of the script's own keeps the run alive until it ends it.
    RunResult r = RunScript("thr.py",
                            "import threading, time, event\n"
                            "def later():\n"
                            "    time.sleep(0.2)\n"
                            "    print('thread done', flush=True)\n"
                            "    event.shutdown()\n"
                            "threading.Thread(target=later).start()\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "thread done\n");
}

TEST_F(AppRunTest, ExceptHookCannotEndTheProcess) {
    struct Case {
        const char* script;
        int code;
        const char* err;
    } cases[] = {
        // The hook prints; the run ends as after any script error.
        {"import sys\nsys.excepthook = lambda t, v, tb: print('hooked', t.__name__, file=sys.stderr)\n"
         "raise ValueError('x')\n",
         2, "hooked ValueError"},
        // sys.exit in the hook: its code is the run's code, no hang.
        {"import sys\ndef hook(*a): sys.exit(5)\nsys.excepthook = hook\nraise ValueError('x')\n", 5, ""},
        {"import sys, event\ndef hook(*a): sys.exit(6)\nsys.excepthook = hook\n"
         "def adv(dt): raise KeyError('cb')\nevent.register(event.ADVANCE, adv)\n",
         6, ""},
        // A hook that fails itself: both are shown.
        {"import sys\ndef hook(*a): raise RuntimeError('in hook')\nsys.excepthook = hook\nraise ValueError('orig')\n",
         2, "RuntimeError: in hook"},
    };
    for (const Case& c : cases) {
        RunResult r = RunScript("hook.py", c.script);
        EXPECT_EQ(r.code, c.code) << c.script << r.err;
        if (c.err[0]) {
            EXPECT_HAS(r.err, c.err);
        }
    }
}

TEST_F(AppRunTest, DestroyCallbacksRunBeforeTheTeardown) {
    struct Case {
        const char* script;
        int code;
        const char* out;
    } cases[] = {
        // In a context made by createContext.
        {"import threading, event\n"
         "def gone(): print('made destroy', flush=True)\n"
         "def made():\n"
         "    event.register(event.DESTROY, gone)\n"
         "    event.shutdown()\n"
         "def maker():\n"
         "    event.createContext(made)\n"
         "threading.Thread(target=maker).start()\n",
         0, "made destroy\n"},
        // Raising: a script error; sys.exit(n): n.
        {"import event\ndef gone(): raise KeyError('in destroy')\n"
         "event.register(event.DESTROY, gone)\nevent.register(event.ADVANCE, lambda dt: event.shutdown())\n",
         2, ""},
        {"import event, sys\ndef gone(): sys.exit(4)\n"
         "event.register(event.DESTROY, gone)\nevent.register(event.ADVANCE, lambda dt: event.shutdown())\n",
         4, ""},
    };
    for (const Case& c : cases) {
        RunResult r = RunScript("destroy.py", c.script);
        EXPECT_EQ(r.code, c.code) << c.script << r.err;
        EXPECT_EQ(r.out, c.out) << c.script;
    }
}

TEST_F(AppRunTest, MadeContextIsAWindowContextWithAdvance) {
    RunResult r = RunScript("made.py",
                            "import threading, event\n"
                            "n = [0]\n"
                            "def adv(dt):\n"
                            "    n[0] += 1\n"
                            "    if n[0] == 3:\n"
                            "        print('advanced in the made context', flush=True)\n"
                            "        event.shutdown()\n"
                            "def made():\n"
                            "    print('created', flush=True)\n"
                            "    event.register(event.ADVANCE, adv)\n"
                            "threading.Thread(target=lambda: event.createContext(made), daemon=True).start()\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "created\nadvanced in the made context\n");
}

TEST_F(AppRunTest, StartScriptNamesAndFolders) {
    // A name outside ASCII: the file opens, and compile() and __file__ see it.
    const std::string name = "skript-\xc3\xa4\xc3\xb6-\xe6\x97\xa5\xe6\x9c\xac.py";
    RunResult r = RunScript(name, "import sys\nprint(__file__)\nraise ValueError('where')\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, name + "\n");
    EXPECT_HAS(r.err, "File \"" + name + "\", line 3");

    // A name whose bytes are not UTF-8 is refused, not altered.
    Script("\xff" "bad.py", "print('ran')\n");
    r = Run({"\xff" "bad.py"}, m_dir);
    EXPECT_EQ(r.code, 2);
    EXPECT_HAS(r.err, "is not UTF-8");
    EXPECT_EQ(r.out, "");

    // A folder that cannot be entered: the file of the same name in the
    // starting folder does not run instead.
    Script("x.py", "print('the wrong script ran')\n");
    r = Run({"no-such-folder/x.py"}, m_dir);
    EXPECT_EQ(r.code, 2);
    EXPECT_HAS(r.err, "cannot enter the folder of the start script 'no-such-folder/x.py'");
    EXPECT_EQ(r.out, "");

    // More than one argument and no appended script: the parser's message.
    r = Run({"x.py", "y.py"}, m_dir);
    EXPECT_EQ(r.code, 2);
    EXPECT_HAS(r.err, "Too many arguments: y.py");
}

TEST_F(AppRunTest, StartFilesThatAreNotRegularFilesAreRefusedAtOnce) {
    ASSERT_EQ(mkfifo(Path("fifo.py").c_str(), 0644), 0);
    for (const std::string& path : {Path("fifo.py"), std::string("/dev/null"), std::string("/proc/self/status")}) {
        RunResult r = Run({path}, m_dir);
        EXPECT_EQ(r.code, 2) << path;
        EXPECT_HAS(r.err, "not a regular file");
        EXPECT_EQ(r.out, "");
    }
}

// [SECTION] Signals, closed output and running out of memory

TEST_F(AppRunTest, SignalsEndTheRunThroughTheNormalShutdown) {
    struct Case {
        const char* script;
        int signal;
        int code;
        const char* out;
    } cases[] = {
        // A script asleep on the interpreter's thread: interrupted at once.
        {"import atexit, time\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "try:\n    print('ready', flush=True)\n    time.sleep(60)\nexcept KeyboardInterrupt:\n"
         "    print('interrupted', flush=True)\n    raise\n",
         SIGINT, 130, "ready\ninterrupted\natexit ran\n"},
        // An event-driven run that waits for events.
        {"import atexit, event\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "event.register(event.KEYDOWN, print)\nprint('ready', flush=True)\n",
         SIGINT, 130, "ready\natexit ran\n"},
        {"import atexit, event\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "event.register(event.ADVANCE, lambda dt: None)\nprint('ready', flush=True)\n",
         SIGTERM, 143, "ready\natexit ran\n"},
        {"import atexit, time\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "print('ready', flush=True)\nwhile True:\n    time.sleep(0.01)\n",
         SIGTERM, 143, "ready\natexit ran\n"},
        // misc.sleep, on the interpreter's thread and on a thread of the
        // script's own: the first signal ends the sleep.
        {"import atexit, misc\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "try:\n    print('ready', flush=True)\n    misc.sleep(600000)\nexcept KeyboardInterrupt:\n"
         "    print('interrupted', flush=True)\n    raise\n",
         SIGINT, 130, "ready\ninterrupted\natexit ran\n"},
        {"import atexit, misc\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "print('ready', flush=True)\nmisc.sleep(600000)\nprint('slept', flush=True)\n",
         SIGTERM, 143, "ready\natexit ran\n"},
        {"import atexit, event, misc, threading\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "def nap():\n    try:\n        misc.sleep(600000)\n    except SystemExit:\n"
         "        print('woken', flush=True)\n"
         "threading.Thread(target=nap).start()\nevent.register(event.KEYDOWN, print)\nprint('ready', flush=True)\n",
         SIGTERM, 143, "ready\nwoken\natexit ran\n"},
        // An ADVANCE handler that binds itself again in every call: each walk
        // ends, and the signal ends the run.
        {"import atexit, event\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "seen = []\n"
         "def h(dt):\n    event.register(event.ADVANCE, h)\n"
         "    if not seen:\n        seen.append(1)\n        print('ready', flush=True)\n"
         "event.register(event.ADVANCE, h)\n",
         SIGTERM, 143, "ready\natexit ran\n"},
        {"import atexit, event\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "seen = []\n"
         "def h(dt):\n    event.register(event.ADVANCE, h)\n"
         "    if not seen:\n        seen.append(1)\n        print('ready', flush=True)\n"
         "event.register(event.ADVANCE, h)\n",
         SIGINT, 130, "ready\natexit ran\n"},
        // Busy scripts that never block: the first signal stops them, at the
        // top level, in a handler of the root context and in a handler of a
        // context made by createContext (another thread).
        {"import atexit\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "try:\n    print('ready', flush=True)\n    while True: pass\nexcept KeyboardInterrupt:\n"
         "    print('interrupted', flush=True)\n    raise\n",
         SIGINT, 130, "ready\ninterrupted\natexit ran\n"},
        {"import atexit\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "print('ready', flush=True)\nwhile True: pass\n",
         SIGTERM, 143, "ready\natexit ran\n"},
        {"import atexit, event\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "def spin(dt):\n    print('ready', flush=True)\n    while True: pass\n"
         "event.register(event.ADVANCE, spin)\n",
         SIGINT, 130, "ready\natexit ran\n"},
        {"import atexit, event\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "def spin(dt):\n    print('ready', flush=True)\n    while True: pass\n"
         "event.register(event.ADVANCE, spin)\n",
         SIGTERM, 143, "ready\natexit ran\n"},
        {"import atexit, event, threading\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "def spin(dt):\n    print('ready', flush=True)\n    while True: pass\n"
         "threading.Thread(target=event.createContext, args=(lambda: event.register(event.ADVANCE, spin),)).start()\n",
         SIGINT, 130, "ready\natexit ran\n"},
        {"import atexit, event, threading\natexit.register(lambda: print('atexit ran', flush=True))\n"
         "def spin(dt):\n    print('ready', flush=True)\n    while True: pass\n"
         "threading.Thread(target=event.createContext, args=(lambda: event.register(event.ADVANCE, spin),)).start()\n",
         SIGTERM, 143, "ready\natexit ran\n"},
    };
    for (const Case& c : cases) {
        Script("sig.py", c.script);
        Options options;
        options.signal = c.signal;
        options.signalAfter = "ready\n";
        RunResult r = RunWith({"sig.py"}, m_dir, options);
        EXPECT_EQ(r.code, c.code) << c.script << r.err;
        EXPECT_EQ(r.out, c.out) << c.script;
        EXPECT_EQ(r.err.find("Script errors encountered"), std::string::npos) << r.err;
    }
}

TEST_F(AppRunTest, AHandlerThatBindsItselfAgainStillEndsTheRunWithShutdown) {
    // Each call binds it once more and asks for the shut-down: the walk ends
    // and the shut-down takes effect (before, each call added and called one
    // more copy, and the run never ended).
    RunResult r = RunScript("again.py",
                            "import atexit, event\n"
                            "atexit.register(lambda: print('atexit ran', flush=True))\n"
                            "calls = []\n"
                            "def h(seconds):\n"
                            "    calls.append(1)\n"
                            "    event.register(event.ADVANCE, h)\n"
                            "    event.shutdown()\n"
                            "event.register(event.DESTROY, lambda: print('calls', len(calls), flush=True))\n"
                            "event.register(event.ADVANCE, h)\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_HAS(r.out, "calls 1\n");
    EXPECT_HAS(r.out, "atexit ran\n");
}

TEST_F(AppRunTest, SecondCtrlCEndsAtOnce) {
    // The first interrupt is swallowed by the script; the second one ends the
    // process by the signal itself.
    Script("swallow.py",
           "import time\n"
           "while True:\n"
           "    try:\n"
           "        print('ready', flush=True)\n"
           "        while True:\n"
           "            time.sleep(0.01)\n"
           "    except KeyboardInterrupt:\n"
           "        print('swallowed', flush=True)\n");
    Options options;
    options.signal = SIGINT;
    options.signalAfter = "ready\n";
    options.signalAgainAfter = "swallowed\n";
    RunResult r = RunWith({"swallow.py"}, m_dir, options);
    EXPECT_EQ(r.code, 1000 + SIGINT) << r.err;
    EXPECT_HAS(r.out, "swallowed\n");
}

TEST_F(AppRunTest, ClosedOutputGivesBrokenPipeError) {
    Script("pipe.py",
           "import sys\n"
           "try:\n"
           "    for i in range(100000):\n"
           "        print('line', i)\n"
           "except BrokenPipeError:\n"
           "    sys.stderr.write('BrokenPipeError seen\\n')\n"
           "    sys.stdout = None\n");
    Options options;
    options.closedOutput = true;
    RunResult r = RunWith({"pipe.py"}, m_dir, options);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_HAS(r.err, "BrokenPipeError seen");
}

TEST_F(AppRunTest, OutOfMemoryInBindingsRaisesMemoryError) {
#ifdef ZX_SANITIZE
    GTEST_SKIP() << "the sanitizers' own allocator ends the process at an address-space cap";
#endif
    // The script caps its own address space, then fills it through the
    // bindings: MemoryError, never the fault path's exit code 1.
    const char* cap =
        "import resource\n"
        "size = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024\n"
        "resource.setrlimit(resource.RLIMIT_AS, (size + (32 << 20), resource.RLIM_INFINITY))\n";
    const std::string scripts[] = {
        std::string(cap) +
            "import core\nkeep = []\ntry:\n    while True:\n        keep.append(core.float4x4())\n"
            "except MemoryError:\n    keep = None\n    print('MemoryError')\n",
        std::string(cap) +
            "import event\nf = lambda dt: None\ntry:\n    while True:\n        event.register(event.MOUSEUP, f)\n"
            "except MemoryError:\n    print('MemoryError')\nevent.shutdown()\n",
    };
    for (const std::string& script : scripts) {
        RunResult r = RunScript("oom.py", script);
        EXPECT_EQ(r.code, 0) << script << r.err;
        EXPECT_EQ(r.out, "MemoryError\n") << script;
    }
}

}  // namespace

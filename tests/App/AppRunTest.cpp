// The real program driven with start scripts written to a temporary folder:
// exit codes, output, error reports, the appended start script.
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

struct RunResult {
    int code = -1;  // exit code; -1 when it did not exit normally in time
    std::string out;
    std::string err;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    // minute and shows as code -1).
    RunResult Run(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& program = ZX_PROGRAM_PATH) {
        RunResult result;
        std::string outPath = Path(".out"), errPath = Path(".err");
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0)
                _exit(127);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        for (int waited = 0;; waited += 10) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid)
                break;
            if (waited > 60000) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the program did not end";
                break;
            }
            usleep(10000);
        }
        if (WIFEXITED(status))
            result.code = WEXITSTATUS(status);
        result.out = ReadAll(outPath);
        result.err = ReadAll(errPath);
        return result;
    }
    RunResult RunScript(const std::string& name, const std::string& text) {
        Script(name, text);
        return Run({name}, m_dir);
    }

    // A copy of the program with text appended after its file image.
    std::string ProgramWith(const std::string& name, const std::string& appended) {
        std::string path = Path(name);
        WriteAll(path, ReadAll(ZX_PROGRAM_PATH) + appended);
        chmod(path.c_str(), 0755);
        return path;
    }

    std::string m_dir;
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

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

TEST_F(AppRunTest, MoreThanOneArgumentMeansNone) {
    Script("a.py", "print('a ran')\n");
    std::string program = ProgramWith("prog", "from core import *\nimport event\nprint('appended')\nevent.shutdown()\n");
    RunResult r = Run({"a.py", "b.py"}, m_dir, program);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "appended\n");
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

}  // namespace

// Runs the real program on a start script written to a fresh folder and
// collects its exit code and its output (stdout and stderr together).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

struct AppScriptResult {
    int code;
    std::string out;
};

// Without a display (off-screen device) by default, or with `env` in front
// of the program (a display, settings).
inline AppScriptResult AppRunScript(const std::string& script, int seconds = 120,
                                    const std::string& env = "-u DISPLAY") {
    char tmpl[] = "/tmp/zx-app-XXXXXX";
    if (!mkdtemp(tmpl))
        return {-1, "mkdtemp failed"};
    const std::string dir = tmpl;
    std::ofstream(dir + "/start.py") << script;
    const std::string line = "env -u WAYLAND_DISPLAY " + env + " timeout " + std::to_string(seconds) + " '" +
                             std::string(ZX_PROGRAM_PATH) + "' '" + dir + "/start.py' >'" + dir + "/out' 2>&1";
    const int status = system(line.c_str());
    std::ifstream in(dir + "/out");
    std::stringstream s;
    s << in.rdbuf();
    (void)!system(("rm -rf '" + dir + "'").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, s.str()};
}

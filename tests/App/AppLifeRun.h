// The real program on a start script, running in the background: its output
// goes to a file the test reads while it runs, and the test signals it and
// waits for it to end. Every wait is for a state, under a generous guard.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Support/TestSupport.h"

class CAppLifeRun {
public:
    CAppLifeRun() = default;
    CAppLifeRun(const CAppLifeRun&) = delete;
    CAppLifeRun& operator=(const CAppLifeRun&) = delete;
    ~CAppLifeRun() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty())
            (void)!system(("rm -rf '" + m_dir + "'").c_str());
    }

    // Starts the program on the script; `env` goes in front of it (by default
    // no display). Further files (name, text) go beside the script first
    // (in subfolders that exist); "{dir}" in `env` names that folder. False
    // when it cannot start.
    bool Start(const std::string& script, const std::string& env = "-u DISPLAY",
               const std::vector<std::pair<std::string, std::string>>& files = {}) {
        char tmpl[] = "/tmp/zx-life-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        m_dir = tmpl;
        std::ofstream(m_dir + "/start.py") << script;
        for (const auto& [name, text] : files) {
            const size_t slash = name.rfind('/');
            if (slash != std::string::npos)
                mkdir((m_dir + "/" + name.substr(0, slash)).c_str(), 0700);
            std::ofstream(m_dir + "/" + name) << text;
        }
        std::string vars = env;
        for (size_t at; (at = vars.find("{dir}")) != std::string::npos;)
            vars.replace(at, 5, m_dir);
        const std::string line = "exec env -u WAYLAND_DISPLAY " + vars + " '" + std::string(ZX_PROGRAM_PATH) +
                                 "' '" + m_dir + "/start.py' >'" + m_dir + "/out' 2>&1";
        m_pid = fork();
        if (m_pid == 0) {
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        clock_gettime(CLOCK_MONOTONIC, &m_started);
        return m_pid > 0;
    }

    std::string Out() const {
        std::ifstream in(m_dir + "/out");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Waits until the output holds the text (false: the guard ran out, or the
    // program ended without it).
    bool WaitFor(const std::string& text, u32 guardMs = TEST_WAIT_MS) {
        TestWaitUntil([&] { return Out().find(text) != std::string::npos || m_pid <= 0 || Ended(); }, guardMs);
        return Out().find(text) != std::string::npos;
    }

    void Signal(int signum) {
        if (m_pid > 0)
            kill(m_pid, signum);
        clock_gettime(CLOCK_MONOTONIC, &m_signalled);
    }

    // The exit code once it has ended (-1: killed by a signal, or the guard
    // ran out and the test killed it).
    int Wait(u32 guardMs = TEST_WAIT_MS) {
        TestWaitUntil([&] { return m_pid <= 0 || Ended(); }, guardMs);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            m_code = -1;
        }
        return m_code;
    }

    // Seconds from the signal (or the start) to the end seen by Wait.
    double SecondsSinceSignal() const { return Between(m_signalled, m_ended); }
    double SecondsSinceStart() const { return Between(m_started, m_ended); }
    pid_t Pid() const { return m_pid; }
    const std::string& Dir() const { return m_dir; }

private:
    bool Ended() {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid)
            return false;
        clock_gettime(CLOCK_MONOTONIC, &m_ended);
        m_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        return true;
    }
    static double Between(const timespec& a, const timespec& b) {
        return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
    }

    std::string m_dir;
    pid_t m_pid = -1;
    int m_code = -1;
    timespec m_started = {}, m_signalled = {}, m_ended = {};
};

// Virtual X displays for the tests: Xvfb servers started by the test program
// itself. A test whose display cannot start says why: under CI (CI=true) it
// fails with the server's own output, elsewhere it is skipped with the
// reason (XVFB_UNAVAILABLE).
#pragma once

#include "Support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// One Xvfb server on a display number it picks itself (told through a pipe).
// The server goes with the test program however the program ends: it is
// told to stop when the thread that started it ends (a crash included), so
// that no server outlives a crashed test holding the output the test runner
// reads. Start it on a thread that lives as long as the server is needed
// (the test's own).
class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() { Stop(); }
    // Starts the server; true when a client can connect to Name(). The
    // server may be started without one of its extensions (`without`).
    bool Start(const char* screen = "1024x768x24", const char* without = nullptr) {
        int fds[2];
        m_why.clear();
        if (pipe(fds) != 0) {
            m_why = "Xvfb could not be started (no pipe)";
            return false;
        }
        // The server's own output, kept for the reason of a failed start.
        char outputName[] = "/tmp/zx-xvfb-output-XXXXXX";
        const int output = mkstemp(outputName);
        if (output >= 0)
            unlink(outputName);
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            // The parent may have died before the request: then at once.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
                _exit(126);
            const int sink = output >= 0 ? output : open("/dev/null", O_RDWR);
            dup2(sink, 1);
            dup2(sink, 2);
            std::string fd = std::to_string(fds[1]);
            const char* disable = without ? "-extension" : nullptr;
            // Without key auto-repeat: xdotool, slowed by a loaded machine,
            // can hold a key past the repeat delay, and a typed letter would
            // come twice.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
                   "-noreset", "-r", disable, without, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (m_pid < 0) {
            close(fds[0]);
            if (output >= 0)
                close(output);
            m_why = "Xvfb could not be started (fork failed)";
            return false;
        }
        // The display number arrives when the server is ready. A server that
        // ends (it cannot start here) is seen at once; one that is slow on a
        // loaded machine gets two minutes in all.
        std::string number;
        bool whole = false;
        int status = 0;
        bool ended = false;
        pollfd p = {fds[0], POLLIN, 0};
        for (int second = 0; second < 120 && !whole;) {
            const int ready = poll(&p, 1, 1000);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready <= 0) {
                ++second;
                if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    ended = true;
                    break;
                }
                continue;
            }
            char c;
            if (read(fds[0], &c, 1) != 1)
                break;
            if (c == '\n')
                whole = true;
            else
                number.push_back(c);
        }
        close(fds[0]);
        if (!whole || number.empty()) {
            if (!ended && m_pid > 0) {
                kill(m_pid, SIGKILL);
                ended = waitpid(m_pid, &status, 0) == m_pid;
                m_pid = -1;
            }
            if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 127)
                m_why = "Xvfb is not installed (no Xvfb on PATH)";
            else if (ended && (WIFEXITED(status) || WIFSIGNALED(status)) && !whole)
                m_why = "Xvfb ended before it was ready (" + Ending(status) + ")";
            else
                m_why = "Xvfb gave no display number within 120 s";
            m_why += Output(output);
            return false;
        }
        m_name = ":" + number;
        Display* probe = XOpenDisplay(m_name.c_str());
        if (!probe) {
            m_why = "Xvfb started on " + m_name + " but no client could connect to it" + Output(output);
            return false;
        }
        XCloseDisplay(probe);
        if (output >= 0)
            close(output);
        return true;
    }
    // Why the last Start failed, with what the server printed.
    const std::string& Why() const { return m_why; }
    // Ends the server (its clients lose their connection).
    void Stop(int signal = SIGTERM) {
        if (m_pid > 0) {
            kill(m_pid, signal);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    const std::string& Name() const { return m_name; }
    pid_t Pid() const { return m_pid; }

private:
    static std::string Ending(int status) {
        if (WIFEXITED(status))
            return "exit code " + std::to_string(WEXITSTATUS(status));
        return "signal " + std::to_string(WTERMSIG(status));
    }
    // What the server printed (from the start of its output file, which the
    // call closes), as lines after the reason.
    static std::string Output(int fd) {
        if (fd < 0)
            return "";
        std::string text;
        char buffer[4096];
        for (off_t at = 0; text.size() < 16384;) {
            const ssize_t n = pread(fd, buffer, sizeof buffer, at);
            if (n <= 0)
                break;
            text.append(buffer, size_t(n));
            at += n;
        }
        close(fd);
        return text.empty() ? "; it printed nothing" : "; it printed:\n" + text;
    }
    pid_t m_pid = -1;
    std::string m_name;
    std::string m_why;
};

// Whether a display test must run here: under CI (CI=true, as the CI script
// sets it) a display that cannot start is a failure, not a skip.
inline bool XvfbMustRun() {
    const char* ci = std::getenv("CI");
    return ci && !std::strcmp(ci, "true");
}

// Ends the test for a display that cannot be had: a failure with the reason
// under CI, a skip with it elsewhere.
#define XVFB_UNAVAILABLE(why)                  \
    do {                                       \
        if (XvfbMustRun())                     \
            GTEST_FAIL() << (why);             \
        else                                   \
            GTEST_SKIP() << (why);             \
    } while (0)

// A virtual X display for the test program: Xvfb started on a free display
// number, DISPLAY pointing at it, stopped at the end. Tests skip when Xvfb
// cannot start.
class XvfbEnvironment {
public:
    static XvfbEnvironment& Get() {
        static XvfbEnvironment s_env;
        return s_env;
    }
    bool Ok() const { return m_ok; }
    const std::string& Name() const { return m_server.Name(); }
    const std::string& Why() const { return m_server.Why(); }

private:
    XvfbEnvironment() {
        if (!m_server.Start())
            return;
        setenv("DISPLAY", m_server.Name().c_str(), 1);
        // The display's own input method composes in a UTF-8 locale.
        setenv("LC_ALL", "C.UTF-8", 1);
        m_ok = true;
    }
    XvfbServer m_server;
    bool m_ok = false;
};

#define REQUIRE_XVFB()                                                          \
    do {                                                                        \
        if (!XvfbEnvironment::Get().Ok())                                       \
            XVFB_UNAVAILABLE("no virtual display: " + XvfbEnvironment::Get().Why()); \
    } while (0)

// A window property as 32-bit items (longs, as Xlib hands them out).
inline std::vector<long> XvfbProperty(Display* display, Window window, const char* name) {
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        XFree(data);
    }
    return out;
}

// Whether the extended window-manager state list holds the state.
inline bool XvfbHasState(Display* display, Window window, const char* state) {
    const std::vector<long> states = XvfbProperty(display, window, "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), long(XInternAtom(display, state, False))) != states.end();
}

// Starts openbox on the display `name` and waits until it manages windows:
// it has announced itself on the root window (the work area comes last) and
// has framed a window mapped after that, so its start-up is over. One that
// ended at its start (the display not ready) is started again. Returns its
// process id (the caller ends it), or -1 with the reason in `why`.
inline pid_t XvfbStartWindowManager(const std::string& name, std::string* why) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) {
        *why = "the display " + name + " does not open";
        return -1;
    }
    const Window root = DefaultRootWindow(d);
    pid_t wm = -1;
    Window probe = 0;
    bool manages = false;
    for (auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(TEST_WAIT_MS);
         !manages && std::chrono::steady_clock::now() < guard;) {
        if (wm <= 0 || waitpid(wm, nullptr, WNOHANG) == wm) {
            wm = fork();
            if (wm == 0) {
                setenv("DISPLAY", name.c_str(), 1);
                execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
                _exit(127);
            }
            if (wm < 0)
                break;
        }
        if (!probe && !XvfbProperty(d, root, "_NET_SUPPORTING_WM_CHECK").empty() &&
            !XvfbProperty(d, root, "_NET_WORKAREA").empty())
            probe = XCreateSimpleWindow(d, root, 0, 0, 8, 8, 0, 0, 0);
        if (probe) {
            // Asked again each time: a request that came while the manager
            // still started is not always served.
            XMapWindow(d, probe);
            Window r = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (XQueryTree(d, probe, &r, &parent, &children, &count)) {
                manages = parent != root;
                if (children)
                    XFree(children);
            }
        }
        if (!manages)
            usleep(20000);
    }
    if (probe)
        XDestroyWindow(d, probe);
    XCloseDisplay(d);
    if (manages)
        return wm;
    *why = wm < 0 ? "openbox could not be started" : "openbox did not start managing windows";
    if (wm > 0) {
        kill(wm, SIGKILL);
        waitpid(wm, nullptr, 0);
    }
    return -1;
}

// xdotool types a character the keyboard map lacks by putting it on a spare
// key for the moment of the press; a loaded program that reads the press
// after the map changed again (for the next character, or back) sees another
// character or none. A test puts such a symbol on a spare key for good
// before the program starts: whether it is on a key now.
inline bool XvfbKeepKeysymOnAKey(const std::string& display, KeySym sym) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d)
        return false;
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(d, &lo, &hi);
    KeySym* map = XGetKeyboardMapping(d, KeyCode(lo), hi - lo + 1, &per);
    bool mapped = false;
    for (int i = 0; map && i < (hi - lo + 1) * per && !mapped; ++i)
        mapped = map[i] == sym;
    for (int k = hi - lo; map && k >= 0 && !mapped; --k) {
        bool spare = true;
        for (int j = 0; j < per; ++j)
            spare = spare && map[k * per + j] == NoSymbol;
        if (spare) {
            KeySym syms[2] = {sym, sym};
            XChangeKeyboardMapping(d, lo + k, 2, syms, 1);
            mapped = true;
        }
    }
    if (map)
        XFree(map);
    XSync(d, False);
    XCloseDisplay(d);
    return mapped;
}

// Every character of UTF-8 text beyond ASCII on a key of its own, as above
// (Latin-1 by its own symbol, others by their Unicode symbol).
inline bool XvfbKeepTextOnKeys(const std::string& display, const std::string& utf8) {
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (n > 1) {
            if (i + size_t(n) > utf8.size())
                return false;
            unsigned cp = c & (0xFF >> (n + 1));
            for (int k = 1; k < n; ++k)
                cp = cp << 6 | (static_cast<unsigned char>(utf8[i + size_t(k)]) & 0x3F);
            if (!XvfbKeepKeysymOnAKey(display, cp < 0x100 ? KeySym(cp) : KeySym(0x1000000 | cp)))
                return false;
        }
        i += size_t(n);
    }
    return true;
}

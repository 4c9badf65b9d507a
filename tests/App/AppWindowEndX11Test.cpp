// The real program's windows as other X clients see and treat them, on a
// virtual display the test starts itself: a window example's top-level window
// destroyed by another client (what `xdotool windowclose` does) ends the run
// as its close button would; windows name their program and process; and the
// display lost at any point of the start-up (every connection of the program
// cut after a chosen count of the server's bytes, by a relay between the
// program and the server) ends the run cleanly, never through Xlib's own
// handlers; nor does the program's client killed by another one at each step
// of making a device window in a panel.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppLifeRun.h"
#include "Port/Window/X11/XvfbFixture.h"
#include "Support/TestSupport.h"

namespace {

// What Xlib's own handlers and its refused requests on a broken connection
// print, and the run's safety net: none may show. (An extension library's
// words when the connection broke during its own first query, "extension
// missing" or "ignoring invalid extension opcode", cannot be kept off by the
// caller: they do not count here.)
void ExpectNoXlibLines(const std::string& out, const std::string& what) {
    for (const char* line : {"X Error", "X connection to", "would exceed buffer size", "XIO:", "did not end within"})
        EXPECT_EQ(out.find(line), std::string::npos) << what << ": \"" << line << "\" in\n" << out;
}

// A display of the test's own and a connection to it.
class AppWindowEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!m_server.Start())
            XVFB_UNAVAILABLE(m_server.Why());
        m_display = XOpenDisplay(m_server.Name().c_str());
        ASSERT_TRUE(m_display);
        char tmpl[] = "/tmp/zx-wend-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        m_cache = tmpl;
    }
    void TearDown() override {
        if (m_display)
            XCloseDisplay(m_display);
        m_server.Stop();
        if (!m_cache.empty())
            (void)!system(("rm -rf '" + m_cache + "'").c_str());
    }

    std::string Env(const std::string& display = "") const {
        return "DISPLAY=" + (display.empty() ? m_server.Name() : display) + " XDG_CACHE_HOME=" + m_cache;
    }

    // The top-level window whose name starts so (0 when none): a viewable
    // one, or with viewableOnly false one mapped or not.
    Window FindTop(const std::string& prefix, bool viewableOnly = true) {
        XSync(m_display, False);
        Window root = DefaultRootWindow(m_display), parent = 0, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!XQueryTree(m_display, root, &root, &parent, &children, &count))
            return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            XWindowAttributes a = {};
            if (XFetchName(m_display, children[i], &name) && name) {
                if (std::string(name).rfind(prefix, 0) == 0 &&
                    (!viewableOnly ||
                     (XGetWindowAttributes(m_display, children[i], &a) && a.map_state == IsViewable)))
                    found = children[i];
                XFree(name);
            }
        }
        if (children)
            XFree(children);
        return found;
    }

    // Whether the window shows anything but black (it has been painted).
    bool Painted(Window w) {
        XWindowAttributes a = {};
        if (!XGetWindowAttributes(m_display, w, &a) || a.width < 2 || a.height < 2)
            return false;
        XImage* image = XGetImage(m_display, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        if (!image)
            return false;
        bool lit = false;
        for (int y = 0; y < a.height && !lit; y += 4)
            for (int x = 0; x < a.width && !lit; x += 4)
                lit = (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
        XDestroyImage(image);
        return lit;
    }

    // Waits for the painted top-level window (0: the guard ran out or the
    // run ended).
    Window WaitPainted(const std::string& prefix, CAppLifeRun& run) {
        Window painted = 0;
        TestWaitUntil([&] {
            if (Window w = FindTop(prefix); w && Painted(w))
                painted = w;
            return painted || run.Pid() <= 0;
        });
        return painted;
    }

    XvfbServer m_server;
    Display* m_display = nullptr;
    std::string m_cache;
};

// The start script that runs an example as the program would, with lines
// that show the DESTROY handlers and the `atexit` functions ran.
std::string ExampleScript(const std::string& example) {
    std::string root = __FILE__;  // the repository: three folders above this file
    for (int i = 0; i < 3; ++i)
        root = root.substr(0, root.rfind('/'));
    const std::string path = root + "/examples/" + example;
    return "import atexit, event, os, sys\n"
           "atexit.register(print, 'atexit ran', flush=True)\n"
           "event.register(event.DESTROY, lambda: print('destroy ran', flush=True))\n"
           "__file__ = '" + path + "'\n"
           "sys.path.insert(0, os.path.dirname(__file__))\n"
           "sys.argv = [__file__]\n"
           "exec(compile(open(__file__).read(), __file__, 'exec'))\n";
}

struct CWindowExample {
    const char* file;
    const char* title;  // the start of its top-level window's name
    const char* also;   // a further line the close makes it print ("" none)
};

class AppWindowEndExample : public AppWindowEnd, public testing::WithParamInterface<CWindowExample> {};

}  // namespace

// Another client destroys the example's top-level window: the next requests
// on it fail (Xlib's default handler printed the error and called exit() on
// the script thread, where a device window's run then hung in a static
// destructor), and the DestroyNotify ends the run as the close button does,
// with its exit code, the DESTROY handlers and the `atexit` functions.
TEST_P(AppWindowEndExample, DestroyedByAnotherClientEndsTheRunLikeItsClose) {
    const CWindowExample& c = GetParam();
    CAppLifeRun run;
    ASSERT_TRUE(run.Start(ExampleScript(c.file), Env()));
    const Window w = WaitPainted(c.title, run);
    ASSERT_TRUE(w) << c.file << ": no painted window; " << run.Out();
    XDestroyWindow(m_display, w);
    XSync(m_display, False);
    EXPECT_EQ(run.Wait(), 0) << c.file << ": " << run.Out();
    const std::string out = run.Out();
    EXPECT_NE(out.find("destroy ran"), std::string::npos) << c.file << ": " << out;
    EXPECT_NE(out.find("atexit ran"), std::string::npos) << c.file << ": " << out;
    if (c.also[0]) {
        EXPECT_NE(out.find(c.also), std::string::npos) << c.file << ": " << out;
    }
    ExpectNoXlibLines(out, c.file);
}

INSTANTIATE_TEST_SUITE_P(Examples, AppWindowEndExample,
                         testing::Values(CWindowExample{"clear.py", "Zentorix: clear colour", ""},
                                         CWindowExample{"spinning_box.py", "Zentorix: spinning box", ""},
                                         CWindowExample{"panel_tool.py", "Zentorix: panel tool", ""},
                                         CWindowExample{"viewport.py", "Zentorix: viewport", ""},
                                         CWindowExample{"curve_editor.py", "Curve editor", "saved "},
                                         CWindowExample{"demo.py", "", ""}),
                         [](const testing::TestParamInfo<CWindowExample>& info) {
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

// Task bars and window tools find the program and its process from the
// window: WM_CLASS, and _NET_WM_PID with the machine (WM_CLIENT_MACHINE).
TEST_F(AppWindowEnd, WindowsCarryTheirClassAndProcess) {
    CAppLifeRun run;
    ASSERT_TRUE(run.Start("import gr, panel, event\n"
                          "p = panel.Panel('Tool window', 300, 200)\n"
                          "d = gr.Device()\nd.setTitle('Device window')\nd.validate()\n"
                          "def advance(s):\n"
                          "    d.clear(gr.CLEAR_COLOR, 0xFF204080); d.present()\n"
                          "event.register(event.ADVANCE, advance)\n",
                          Env()));
    for (const char* title : {"Tool window", "Device window"}) {
        Window w = 0;
        TestWaitUntil([&] { return run.Pid() <= 0 || (w = FindTop(title)) != 0; });
        ASSERT_TRUE(w) << title << ": " << run.Out();
        XClassHint hint = {};
        ASSERT_TRUE(XGetClassHint(m_display, w, &hint)) << title;
        EXPECT_STREQ(hint.res_name, "zentorix") << title;
        EXPECT_STREQ(hint.res_class, "Zentorix") << title;
        XFree(hint.res_name);
        XFree(hint.res_class);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom pid = XInternAtom(m_display, "_NET_WM_PID", False);
        ASSERT_EQ(XGetWindowProperty(m_display, w, pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                                     &data),
                  Success);
        ASSERT_TRUE(data && items == 1 && format == 32) << title;
        EXPECT_EQ(*reinterpret_cast<long*>(data), long(run.Pid())) << title;
        XFree(data);
        XTextProperty machine = {};
        EXPECT_TRUE(XGetWMClientMachine(m_display, w, &machine) && machine.value) << title;
        if (machine.value)
            XFree(machine.value);
    }
}

namespace {

// A relay on a display number of its own in front of the test's server: it
// passes every connection of the program through until the server has sent
// `cut` bytes in all, then cuts every connection and takes no more, as a
// server that ended there would. A negative cut never cuts; Sent() then
// tells how many bytes a whole start-up takes.
class CCutRelay {
public:
    ~CCutRelay() { Stop(); }

    bool Start(const std::string& server, long cut) {
        m_server = server.substr(server.find(':') + 1);
        m_cut = cut;
        for (int n = 700 + int(getpid() % 200); n < 1700 && m_listen < 0; ++n) {
            int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a = {};
            a.sun_family = AF_UNIX;
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            // The abstract name, the one Xlib tries first (no file is left).
            std::memcpy(a.sun_path + 1, path.c_str(), path.size());
            if (bind(s, reinterpret_cast<sockaddr*>(&a), socklen_t(sizeof(sa_family_t) + 1 + path.size())) == 0 &&
                listen(s, 16) == 0) {
                m_listen = s;
                m_name = ":" + std::to_string(n);
            } else {
                close(s);
            }
        }
        if (m_listen < 0 || pipe(m_stop) != 0)
            return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        if (m_thread.joinable()) {
            (void)!write(m_stop[1], "x", 1);
            m_thread.join();
        }
        for (int fd : {m_listen, m_stop[0], m_stop[1]})
            if (fd >= 0)
                close(fd);
        m_listen = m_stop[0] = m_stop[1] = -1;
    }
    const std::string& Name() const { return m_name; }
    long Sent() const { return m_sent.load(); }
    // The bytes of the server's answer to the first connection's setup.
    long Setup() const { return m_setup.load(); }
    bool Cut() const { return m_done.load(); }

private:
    int ConnectServer() {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + m_server;
        std::memcpy(a.sun_path, path.c_str(), path.size());
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
    void CutAll(std::vector<std::pair<int, int>>& pairs) {
        for (auto& p : pairs) {
            shutdown(p.first, SHUT_RDWR);
            close(p.first);
            close(p.second);
        }
        pairs.clear();
        close(m_listen);
        m_listen = -1;
        m_done.store(true);
    }
    void Run() {
        std::vector<std::pair<int, int>> pairs;  // client, server
        char buffer[65536];
        for (;;) {
            std::vector<pollfd> fds = {{m_stop[0], POLLIN, 0}};
            if (m_listen >= 0)
                fds.push_back({m_listen, POLLIN, 0});
            for (auto& p : pairs) {
                fds.push_back({p.first, POLLIN, 0});
                fds.push_back({p.second, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents)
                break;
            size_t at = 1;
            const size_t polled = pairs.size();  // a connection accepted now waits for the next poll
            if (m_listen >= 0) {
                if (fds[1].revents & POLLIN) {
                    int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        if (m_cut == 0) {
                            close(c);
                            CutAll(pairs);
                            continue;
                        }
                        int s = ConnectServer();
                        if (s >= 0)
                            pairs.push_back({c, s});
                        else
                            close(c);
                    }
                }
                at = 2;
            }
            for (size_t i = 0; i < polled && !m_done.load(); ++i) {
                const pollfd& client = fds[at + 2 * i];
                const pollfd& server = fds[at + 2 * i + 1];
                bool closed = false;
                if (client.revents) {
                    ssize_t n = read(pairs[i].first, buffer, sizeof buffer);
                    closed = n <= 0 || write(pairs[i].second, buffer, size_t(n)) != n;
                }
                if (!closed && server.revents) {
                    ssize_t n = read(pairs[i].second, buffer, sizeof buffer);
                    if (n >= 8 && m_setup.load() == 0)
                        m_setup.store(8 + 4 * long(static_cast<unsigned char>(buffer[6]) |
                                                   static_cast<unsigned char>(buffer[7]) << 8));
                    if (n > 0 && m_cut > 0 && m_sent.load() + n >= m_cut) {
                        // Up to the cut, then the server is gone.
                        const ssize_t part = ssize_t(m_cut - m_sent.load());
                        (void)!write(pairs[i].first, buffer, size_t(part));
                        m_sent.fetch_add(part);
                        CutAll(pairs);
                        break;
                    }
                    closed = n <= 0 || write(pairs[i].first, buffer, size_t(n)) != n;
                    if (n > 0)
                        m_sent.fetch_add(n);
                }
                if (closed) {
                    close(pairs[i].first);
                    close(pairs[i].second);
                    pairs.erase(pairs.begin() + long(i));
                    break;  // the poll list no longer matches
                }
            }
        }
        for (auto& p : pairs) {
            close(p.first);
            close(p.second);
        }
    }

    std::string m_server, m_name;
    long m_cut = -1;
    int m_listen = -1, m_stop[2] = {-1, -1};
    std::atomic<long> m_sent{0}, m_setup{0};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// A device window and a panel window, the first frames shown, then frames
// until the run ends by itself (a run that kept no display ends so too).
const char START_LOSS_SCRIPT[] =
    "import atexit, event, gr, panel\n"
    "atexit.register(print, 'atexit ran', flush=True)\n"
    "event.register(event.DESTROY, lambda: print('destroy ran', flush=True))\n"
    "p = panel.Panel('tool', 300, 200)\n"
    "d = gr.Device()\nd.validate()\n"
    "n = [0]\n"
    "def advance(s):\n"
    "    n[0] += 1\n"
    "    d.clear(gr.CLEAR_COLOR, 0xFF204080); d.present()\n"
    "    if n[0] == 5:\n        print('ready', flush=True)\n"
    "    if n[0] == 200:\n        event.shutdown()\n"
    "event.register(event.ADVANCE, advance)\n";

}  // namespace

// The display lost at points spread over the whole start-up, up to the first
// frames: each run ends, with the DESTROY handlers and the `atexit` functions
// once the script runs, or with the program's own error line before; never
// through Xlib's own handlers (its "X connection ... broken" line and
// exit(1)), never after the run's 60 s safety net.
TEST_F(AppWindowEnd, ADisplayLostDuringTheStartUpEndsTheRunCleanly) {
    long whole = 0, setup = 0;
    {
        CCutRelay relay;
        ASSERT_TRUE(relay.Start(m_server.Name(), -1));
        CAppLifeRun run;
        ASSERT_TRUE(run.Start(START_LOSS_SCRIPT, Env(relay.Name())));
        ASSERT_TRUE(run.WaitFor("ready")) << run.Out();
        whole = relay.Sent();
        setup = relay.Setup();
        run.Signal(SIGTERM);
        run.Wait();
    }
    ASSERT_GT(setup, 0);
    ASSERT_GT(whole, setup);
    // Before the first connection, in its setup, in the replies Xlib reads
    // while it opens the connection (Xlib's own exit there came before any
    // handler), then spread up to the first frames.
    std::vector<long> cuts = {0, 1, setup - 1, setup + 1, setup + 32, setup + 33, setup + 64, setup + 96, setup + 160};
    constexpr int POINTS = 16;
    for (int i = 1; i <= POINTS; ++i)
        cuts.push_back(setup + 160 + (whole - setup - 160) * i / POINTS);
    for (long cut : cuts) {
        const std::string what = "cut after " + std::to_string(cut) + " of " + std::to_string(whole) + " bytes";
        CCutRelay relay;
        ASSERT_TRUE(relay.Start(m_server.Name(), cut));
        CAppLifeRun run;
        ASSERT_TRUE(run.Start(START_LOSS_SCRIPT, Env(relay.Name())));
        const int code = run.Wait();
        const std::string out = run.Out();
        EXPECT_TRUE(code == 0 || code == 1) << what << ": exit " << code << "\n" << out;
        const bool scriptRan = out.find("atexit ran") != std::string::npos;
        const bool saidWhy = out.find("X11:") != std::string::npos;
        EXPECT_TRUE(scriptRan || saidWhy) << what << ": " << out;
        if (scriptRan) {
            EXPECT_NE(out.find("destroy ran"), std::string::npos) << what << ": " << out;
        }
        ExpectNoXlibLines(out, what);
    }
}

namespace {

// A device window made in a panel, then frames until the run ends by itself.
const char PANEL_DEVICE_LOSS_SCRIPT[] =
    "import atexit, event, gr, panel\n"
    "atexit.register(print, 'atexit ran', flush=True)\n"
    "event.register(event.DESTROY, lambda: print('destroy ran', flush=True))\n"
    "p = panel.Panel('Zentorix: killed', 320, 240)\n"
    "d = gr.Device()\n"
    "d.setMetric(gr.METRIC_SIZE_X, 320); d.setMetric(gr.METRIC_SIZE_Y, 240)\n"
    "p.addGrWindow(d, 'gr', '')\n"
    "d.validate()\n"
    "def advance(s):\n"
    "    d.clear(gr.CLEAR_COLOR, 0xFF204080); d.present()\n"
    "event.register(event.ADVANCE, advance)\n";

// The steps of making a window's device, in their order (see GlTestStep):
// frames put as images (the software rasteriser's way), or through the
// driver's window surface (a GPU's way, asked for here with
// ZX_GL_WINDOW_SURFACE).
const char* const IMAGE_STEPS[] = {"window", "image", "context", "present"};
const char* const SURFACE_STEPS[] = {"window", "context", "display", "surface", "present"};

struct CDeviceStep {
    bool surface;
    const char* step;
};

std::vector<CDeviceStep> AllDeviceSteps() {
    std::vector<CDeviceStep> all;
    for (const char* step : IMAGE_STEPS)
        all.push_back({false, step});
    for (const char* step : SURFACE_STEPS)
        all.push_back({true, step});
    return all;
}

class AppWindowEndStep : public AppWindowEnd, public testing::WithParamInterface<CDeviceStep> {};

bool StepFileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
void TouchStepFile(const std::string& path) { (void)!system(("touch '" + path + "'").c_str()); }

}  // namespace

// Another client kills the program's connection (`xdotool windowkill` on its
// panel) while a device window is made in the panel, at each step of the
// making: the run ends with the display's exit code, the "was lost" line,
// the DESTROY handlers and the `atexit` functions, never by a signal (the GL
// driver faulted creating its window surface on the closed connection).
TEST_P(AppWindowEndStep, AClientKilledWhileADeviceWindowIsMadeEndsTheRunCleanly) {
    const CDeviceStep& c = GetParam();
    const std::string target = std::string(c.surface ? "surface path, " : "image path, ") + c.step;
    const std::vector<const char*> order = c.surface ? std::vector<const char*>(std::begin(SURFACE_STEPS), std::end(SURFACE_STEPS))
                                                     : std::vector<const char*>(std::begin(IMAGE_STEPS), std::end(IMAGE_STEPS));
    const std::string steps = m_cache + "/steps";
    ASSERT_EQ(system(("mkdir -p '" + steps + "'").c_str()), 0);
    CAppLifeRun run;
    ASSERT_TRUE(run.Start(PANEL_DEVICE_LOSS_SCRIPT, Env() + (c.surface ? " ZX_GL_WINDOW_SURFACE=1" : "") +
                                                        " ZX_TEST_GL_STEPS='" + steps + "'"));
    bool killed = false;
    for (const char* step : order) {
        const std::string at = steps + "/at-" + step;
        TestWaitUntil([&] { return run.Pid() <= 0 || StepFileExists(at); });
        ASSERT_TRUE(StepFileExists(at)) << "never at step " << step << ": " << run.Out();
        if (std::string(step) != c.step) {
            TouchStepFile(steps + "/go-" + step);
            continue;
        }
        const Window w = FindTop("Zentorix: killed", false);
        ASSERT_TRUE(w) << "no panel window at step " << step << ": " << run.Out();
        XKillClient(m_display, w);
        XSync(m_display, False);
        killed = true;
        // Every later step goes on at once (a step the run no longer takes
        // finds its file unused).
        for (const char* any : order)
            TouchStepFile(steps + "/go-" + any);
        break;
    }
    ASSERT_TRUE(killed);
    EXPECT_EQ(run.Wait(), 1) << target << ": " << run.Out();
    const std::string out = run.Out();
    EXPECT_NE(out.find("was lost"), std::string::npos) << target << ": " << out;
    EXPECT_NE(out.find("destroy ran"), std::string::npos) << target << ": " << out;
    EXPECT_NE(out.find("atexit ran"), std::string::npos) << target << ": " << out;
    ExpectNoXlibLines(out, target);
}

INSTANTIATE_TEST_SUITE_P(Steps, AppWindowEndStep, testing::ValuesIn(AllDeviceSteps()),
                         [](const testing::TestParamInfo<CDeviceStep>& info) {
                             return std::string(info.param.surface ? "Surface_" : "Image_") + info.param.step;
                         });

// The demo's first run with a display (an empty cache: it makes its package,
// compiling its effects) says nothing but what it does: no log line.
TEST_F(AppWindowEnd, TheDemosFirstRunWithADisplayIsQuiet) {
    std::string root = __FILE__;
    for (int i = 0; i < 3; ++i)
        root = root.substr(0, root.rfind('/'));
    int code = -1;
    const std::string out = TestShell(Env() + " ZX_AUDIO_OUTPUT=advance ZX_EXAMPLE_FRAMES=3 ZX_EXAMPLE_SIZE=160x90 "
                                              "timeout 300 '" ZX_PROGRAM_PATH "' '" + root + "/examples/demo.py'",
                                      &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_HAS(out, "making the package");
    EXPECT_HAS(out, "demo frames 3");
    // Every line is the demo's own (a log line has no such start).
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_EQ(line.rfind("demo", 0), 0u) << line << "\n" << out;
        at = end == std::string::npos ? out.size() : end + 1;
    }
}

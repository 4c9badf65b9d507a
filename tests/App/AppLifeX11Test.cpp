// The real program at the desktop's edges, on a virtual display the test
// starts itself: the modal "Script errors encountered" box and
// panel.messageBox under a window manager (painted, answered by Return, ended
// by the first signal, other script threads running meanwhile), and a display
// that goes away under a running panel or device window.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <string>

#include "AppLifeRun.h"
#include "Port/Window/X11/XvfbFixture.h"
#include "Support/TestSupport.h"

namespace {

// Whether the commands all run here.
bool LifeHasTools(const std::string& probe) { return system(("(" + probe + ") >/dev/null 2>&1").c_str()) == 0; }

// A shell command's standard output.
std::string LifeShell(const std::string& command) {
    int code = -1;
    return TestShell(command + " 2>/dev/null", &code);
}

// The display goes away while the run waits between frames or while a
// frame is being shown: nothing reaches Xlib any more (the device showed its
// window again on the dead connection and crashed there), and the run ends
// through the normal shut-down with 1. On a software rasteriser the frame
// goes out as an image on the window layer's own connection, whose loss the
// layer sees, not through the GL driver's swap, which spun on the dead
// connection until the 60 s safety net.
struct CLostDisplayCase {
    const char* what;
    const char* script;
};

// A display of the test's own, with openbox on it when asked.
class AppLifeDisplay : public testing::Test {
protected:
    void LoseTheDisplay(const CLostDisplayCase& c) {
        StartDisplay(false);
        if (IsSkipped() || HasFatalFailure())
            return;
        CAppLifeRun run;
        ASSERT_TRUE(run.Start(c.script, Env())) << c.what;
        ASSERT_TRUE(run.WaitFor("ready")) << c.what << ": " << run.Out();
        XCloseDisplay(m_display);
        m_display = nullptr;
        m_server.Stop(SIGKILL);
        EXPECT_EQ(run.Wait(), 1) << c.what << ": " << run.Out();
        EXPECT_NE(run.Out().find("was lost"), std::string::npos) << c.what << ": " << run.Out();
        EXPECT_NE(run.Out().find("destroy ran"), std::string::npos) << c.what << ": " << run.Out();
        EXPECT_NE(run.Out().find("atexit ran"), std::string::npos) << c.what << ": " << run.Out();
        EXPECT_EQ(run.Out().find("did not end within"), std::string::npos) << c.what << ": " << run.Out();
    }
    // Skips (or fails) in here return from the helper only: callers return
    // at once when IsSkipped() or HasFatalFailure().
    void StartDisplay(bool manager) {
        if (!LifeHasTools("command -v Xvfb && command -v xdotool" + std::string(manager ? " && command -v openbox" : "")))
            GTEST_SKIP() << "Xvfb, xdotool or openbox is not installed";
        if (!m_server.Start())
            XVFB_UNAVAILABLE(m_server.Why());
        m_display = XOpenDisplay(m_server.Name().c_str());
        ASSERT_TRUE(m_display);
        if (!manager)
            return;
        std::string why;
        m_wm = XvfbStartWindowManager(m_server.Name(), &why);
        ASSERT_GT(m_wm, 0) << why;
    }
    void TearDown() override {
        if (m_display)
            XCloseDisplay(m_display);
        if (m_wm > 0) {
            kill(m_wm, SIGTERM);
            waitpid(m_wm, nullptr, 0);
        }
        m_server.Stop();
    }

    std::string Env() const { return "DISPLAY=" + m_server.Name(); }

    // The top-level window with the name (0 while there is none).
    Window FindNamed(const std::string& name) {
        std::string out = LifeShell("DISPLAY=" + m_server.Name() + " xdotool search --name '^" + name + "$'");
        return out.empty() ? 0 : Window(std::strtoul(out.c_str(), nullptr, 10));
    }

    // The share of the window's pixels that are not black (0 when it cannot
    // be read).
    double PaintedShare(Window w) {
        XWindowAttributes a = {};
        if (!XGetWindowAttributes(m_display, w, &a) || a.map_state != IsViewable || a.width < 2 || a.height < 2)
            return 0;
        XImage* image = XGetImage(m_display, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        if (!image)
            return 0;
        long lit = 0;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                lit += (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
        XDestroyImage(image);
        return double(lit) / double(a.width * a.height);
    }

    // Waits for the window named so to show painted (its face, not the black
    // of a window nobody paints); 0 when the guard ran out.
    Window WaitPaintedBox(const std::string& name, CAppLifeRun& run) {
        Window painted = 0;
        TestWaitUntil([&] {
            if (Window w = FindNamed(name)) {
                XSync(m_display, False);
                if (PaintedShare(w) > 0.5)
                    painted = w;
            }
            return painted || run.Pid() <= 0;
        });
        return painted;
    }

    XvfbServer m_server;
    Display* m_display = nullptr;
    pid_t m_wm = -1;
};

const char LIFE_ERROR_SCRIPT[] =
    "import atexit, event\n"
    "atexit.register(print, 'atexit ran', flush=True)\n"
    "event.register(event.DESTROY, lambda: print('destroy ran', flush=True))\n"
    "raise RuntimeError('boom')\n";

}  // namespace

TEST_F(AppLifeDisplay, TheScriptErrorBoxIsPaintedAndReturnAnswersIt) {
    StartDisplay(true);
    if (IsSkipped() || HasFatalFailure())
        return;  // a skip or a failure in the helper ends the test
    CAppLifeRun run;
    ASSERT_TRUE(run.Start(LIFE_ERROR_SCRIPT, Env()));
    const Window box = WaitPaintedBox("Error", run);
    ASSERT_TRUE(box) << "no painted box; " << run.Out();
    // The key goes to the window that has the focus: the box's.
    LifeShell("DISPLAY=" + m_server.Name() + " xdotool key Return");
    EXPECT_EQ(run.Wait(), 2) << run.Out();
    EXPECT_NE(run.Out().find("RuntimeError: boom"), std::string::npos) << run.Out();
    EXPECT_NE(run.Out().find("atexit ran"), std::string::npos) << run.Out();
    // The box's line is on stderr as well, once.
    const size_t said = run.Out().find("Script errors encountered\n");
    EXPECT_NE(said, std::string::npos) << run.Out();
    EXPECT_EQ(run.Out().find("Script errors encountered", said + 1), std::string::npos) << run.Out();
}

TEST_F(AppLifeDisplay, TheFirstSignalClosesTheScriptErrorBoxAndEndsTheRun) {
    StartDisplay(true);
    if (IsSkipped() || HasFatalFailure())
        return;  // a skip or a failure in the helper ends the test
    for (int signum : {SIGTERM, SIGINT}) {
        CAppLifeRun run;
        ASSERT_TRUE(run.Start(LIFE_ERROR_SCRIPT, Env()));
        ASSERT_TRUE(WaitPaintedBox("Error", run)) << "no painted box; " << run.Out();
        run.Signal(signum);
        EXPECT_EQ(run.Wait(), 128 + signum) << run.Out();
        EXPECT_NE(run.Out().find("destroy ran"), std::string::npos) << run.Out();
        EXPECT_NE(run.Out().find("atexit ran"), std::string::npos) << run.Out();
    }
}

TEST_F(AppLifeDisplay, OtherScriptThreadsRunWhilePanelMessageBoxWaits) {
    StartDisplay(true);
    if (IsSkipped() || HasFatalFailure())
        return;  // a skip or a failure in the helper ends the test
    CAppLifeRun run;
    ASSERT_TRUE(run.Start("import panel, threading, time\n"
                          "shown = threading.Event()\n"
                          "def tick():\n"
                          "    shown.wait()\n"
                          "    for i in range(20):\n        time.sleep(0.01)\n"
                          "    print('ticked while the box waits', flush=True)\n"
                          "threading.Thread(target=tick, daemon=True).start()\n"
                          "shown.set()\n"
                          "print('answer', panel.messageBox('Question', 'Go on?'), flush=True)\n",
                          Env()));
    ASSERT_TRUE(WaitPaintedBox("Question", run)) << "no painted box; " << run.Out();
    EXPECT_TRUE(run.WaitFor("ticked while the box waits")) << run.Out();
    LifeShell("DISPLAY=" + m_server.Name() + " xdotool key Return");
    EXPECT_EQ(run.Wait(), 0) << run.Out();
    EXPECT_NE(run.Out().find("answer True"), std::string::npos) << run.Out();
}

TEST_F(AppLifeDisplay, APopupMenuIsDismissedByTheFirstSignal) {
    StartDisplay(false);
    if (IsSkipped() || HasFatalFailure())
        return;  // a skip or a failure in the helper ends the test
    CAppLifeRun run;
    ASSERT_TRUE(run.Start("import panel, atexit\n"
                          "atexit.register(print, 'atexit ran', flush=True)\n"
                          "p = panel.Panel('t', 200, 100)\n"
                          "m = panel.Menu()\nm.addItem(0, 'one', 1)\n"
                          "print('ready', flush=True)\n"
                          "print('chosen', p.menuPopup('', m, 1, 1), flush=True)\n",
                          Env()));
    ASSERT_TRUE(run.WaitFor("ready")) << run.Out();
    // The menu is up once a second window (the menu's, beside the panel's)
    // shows.
    const std::string count = "DISPLAY=" + m_server.Name() + " xdotool search --onlyvisible --name '' | wc -l";
    TestWaitUntil([&] { return std::atoi(LifeShell(count).c_str()) >= 2; });
    ASSERT_GE(std::atoi(LifeShell(count).c_str()), 2) << run.Out();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 143) << run.Out();
    EXPECT_NE(run.Out().find("atexit ran"), std::string::npos) << run.Out();
}

TEST_F(AppLifeDisplay, ALostDisplayEndsTheRunThroughTheShutDown) {
    const CLostDisplayCase cases[] = {
        {"frames from an ADVANCE handler",
         "import gr, event, atexit\n"
         "atexit.register(print, 'atexit ran', flush=True)\n"
         "event.register(event.DESTROY, lambda: print('destroy ran', flush=True))\n"
         "d = gr.Device()\nd.validate()\n"
         "n = [0]\n"
         "def advance(s):\n"
         "    n[0] += 1\n"
         "    if n[0] <= 5:\n        d.clear(gr.CLEAR_COLOR, 0xFF204080); d.present()\n"
         "    if n[0] == 5:\n        print('ready', flush=True)\n"
         "event.register(event.ADVANCE, advance)\n"},
        {"frames shown all the time (the server ends in the middle of one)",
         "import gr, event, atexit\n"
         "atexit.register(print, 'atexit ran', flush=True)\n"
         "event.register(event.DESTROY, lambda: print('destroy ran', flush=True))\n"
         "d = gr.Device()\nd.setMetric(gr.METRIC_SIZE_X, 1280); d.setMetric(gr.METRIC_SIZE_Y, 720)\n"
         "d.validate()\n"
         "n = [0]\n"
         "def advance(s):\n"
         "    n[0] += 1\n"
         "    d.clear(gr.CLEAR_COLOR, 0xFF204080); d.present()\n"
         "    if n[0] == 5:\n        print('ready', flush=True)\n"
         "event.register(event.ADVANCE, advance)\n"},
    };
    for (const CLostDisplayCase& c : cases) {
        LoseTheDisplay(c);
        if (IsSkipped() || HasFatalFailure())
            return;
    }
}

// A script looping on panel.advanceAll(False): the loss closes the panels for
// the pump, so the loop ends and the run shuts down as after a last window.
TEST_F(AppLifeDisplay, ALostDisplayEndsAPanelLoopThroughTheShutDown) {
    const CLostDisplayCase c =
        {"a panel loop with the device inside",
         "import panel, gr, event, atexit, time\n"
         "atexit.register(print, 'atexit ran', flush=True)\n"
         "event.register(event.DESTROY, lambda: print('destroy ran', flush=True))\n"
         "d = gr.Device()\n"
         "p = panel.Panel('tool', 400, 300)\n"
         "p.addGrWindow(d, 'view', '')\n"
         "p.place('view', 10, 10, 300, 200)\n"
         "d.validate()\n"
         "n = 0\n"
         "while panel.advanceAll(False):\n"
         "    n += 1\n"
         "    if n <= 5:\n        d.clear(gr.CLEAR_COLOR, 0xFF204080); d.present()\n"
         "    if n == 5:\n        print('ready', flush=True)\n"
         "    time.sleep(0.01)\n"};
    LoseTheDisplay(c);
}

// A tool script with four views in the real program on a virtual display:
// real mouse drags (xdotool) orbit view 1, pan view 0 and dolly view 2, and
// the script reports the cameras when the test asks it to stop; then the
// backtick opens the console and a typed line reaches the script's function.
// Also the viewport example runs its frames there.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Port/Window/X11/XvfbFixture.h"
#include "Support/TestSupport.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

const char SCRIPT[] = R"(import os
import console, event, gr, panel, viewport
w = panel.Panel('viewport-drag', 480, 360)
d = gr.Device()
d.setMetric(gr.METRIC_SIZE_X, 480)
d.setMetric(gr.METRIC_SIZE_Y, 360)
d.setMode(gr.MODE_WINDOWED)
w.addGrWindow(d, 'gr', '')
d.validate()
v = viewport.Viewport(w, d)
n = [0]
shown = [False]
def draw(p, q):
    pass
def typed(line):
    print('typed %r' % line, flush=True)
shell = console.Console(d, 'typed')
def advance(s):
    if not panel.advanceAll(False):
        event.shutdown()
        return
    n[0] += 1
    v.render(s, 'draw')
    shell.render(s)
    d.present()
    with open('frame.new', 'w') as f:
        f.write(str(n[0]))
    os.replace('frame.new', 'frame')
    if shell.isVisible() != shown[0]:
        shown[0] = not shown[0]
        print('console %s' % ('shown' if shown[0] else 'hidden'), flush=True)
    if n[0] == 10:
        print('ready', flush=True)
    if os.path.exists('stop'):
        for i in range(4):
            p, t = v.getCameraPosition(i), v.getCameraTarget(i)
            print('view %d %.2f %.2f %.2f %.2f %.2f %.2f' % (i, p.x, p.y, p.z, t.x, t.y, t.z), flush=True)
        print('active %d' % v.getActive(), flush=True)
        event.shutdown()
event.register(event.ADVANCE, advance)
)";

bool WaitFor(const std::string& path, const std::string& text) {
    return TestWaitUntil([&] { return TestReadFile(path).find(text) != std::string::npos; });
}

std::string Xdotool(const std::string& args) {
    int code = -1;
    return TestShell("DISPLAY=" + XvfbEnvironment::Get().Name() + " xdotool " + args, &code);
}

struct Camera {
    double p[3], t[3];
};

std::map<int, Camera> Cameras(const std::string& out) {
    std::map<int, Camera> cams;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        Camera c;
        int i;
        if (std::sscanf(line.c_str(), "view %d %lf %lf %lf %lf %lf %lf", &i, &c.p[0], &c.p[1], &c.p[2], &c.t[0],
                        &c.t[1], &c.t[2]) == 7)
            cams[i] = c;
    }
    return cams;
}

double Distance(const Camera& c) {
    return std::sqrt((c.p[0] - c.t[0]) * (c.p[0] - c.t[0]) + (c.p[1] - c.t[1]) * (c.p[1] - c.t[1]) +
                     (c.p[2] - c.t[2]) * (c.p[2] - c.t[2]));
}

// The frames the program has run (its advance writes the count).
int Frames(const std::string& dir) { return std::atoi(TestReadFile(dir + "/frame").c_str()); }

// Runs xdotool, then waits until the program has run a whole frame since:
// each step of a drag lands in a frame of its own, however slow the frames.
void Step(const std::string& dir, const std::string& args) {
    Xdotool(args);
    const int after = Frames(dir) + 2;
    EXPECT_TRUE(TestWaitUntil([&] { return Frames(dir) >= after; })) << "the program ran no frame after " << args;
}

// A drag with a button from one point of the window to another in steps,
// with keys held (xdotool key names) when given.
void Drag(const std::string& dir, const std::string& window, int button, int x0, int y0, int x1, int y1,
          const std::string& keys = "") {
    Step(dir, "mousemove --window " + window + " " + std::to_string(x0) + " " + std::to_string(y0));
    if (!keys.empty())
        Step(dir, "keydown " + keys);
    Step(dir, "mousedown " + std::to_string(button));
    for (int k = 1; k <= 5; ++k)
        Step(dir, "mousemove --window " + window + " " + std::to_string(x0 + (x1 - x0) * k / 5) + " " +
                      std::to_string(y0 + (y1 - y0) * k / 5));
    Step(dir, "mouseup " + std::to_string(button));
    if (!keys.empty())
        Step(dir, "keyup " + keys);
}

TEST(AppViewportX11, RealDragsOrbitPanAndDolly) {
    REQUIRE_XVFB();
    {
        int code = -1;
        TestShell("xdotool version", &code);
        if (code != 0)
            GTEST_SKIP() << "no xdotool";
    }
    ASSERT_TRUE(XvfbKeepKeysymOnAKey(XvfbEnvironment::Get().Name(), XK_eacute));
    char tmpl[] = "/tmp/zx-viewport-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/start.py") << SCRIPT;
    const std::string out = dir + "/out";
    // The typed line's letter beyond ASCII on a key for good (see XvfbKeepKeysymOnAKey).
    ASSERT_TRUE(XvfbKeepTextOnKeys(XvfbEnvironment::Get().Name(), "\xc3\xa9"));
    // In the background: the test drives the mouse while the program runs
    // (its time limit only ends a run the test has given up on).
    const std::string limit = std::to_string(3 * TEST_WAIT_MS / 1000);
    const std::string line = "(env -u WAYLAND_DISPLAY DISPLAY=" + XvfbEnvironment::Get().Name() + " timeout " + limit + " '" +
                             std::string(ZX_PROGRAM_PATH) + "' '" + dir + "/start.py' >'" + out +
                             "' 2>&1; echo \"exit $?\" >>'" + out + "') &";
    ASSERT_EQ(system(line.c_str()), 0);
    ASSERT_TRUE(WaitFor(out, "ready")) << TestReadFile(out);
    int code = -1;
    std::string window = TestShell("DISPLAY=" + XvfbEnvironment::Get().Name() +
                                       " timeout 120 xdotool search --sync --name viewport-drag | head -1",
                                   &code);
    while (!window.empty() && (window.back() == '\n' || window.back() == '\r'))
        window.pop_back();
    ASSERT_FALSE(window.empty());
    // The window's client area: the panel's frame is inside the X window, so
    // the points are taken well inside each quadrant.
    std::string geometry = Xdotool("getwindowgeometry --shell " + window);
    int w = 480, h = 360;
    std::sscanf(geometry.c_str() + geometry.find("WIDTH="), "WIDTH=%d", &w);
    std::sscanf(geometry.c_str() + geometry.find("HEIGHT="), "HEIGHT=%d", &h);
    // Orbit view 1 (top right) with the right button, pan view 0 (top left)
    // with the middle one, dolly view 2 (bottom left) with Alt and the right one.
    Drag(dir, window, 3, w * 70 / 100, h * 30 / 100, w * 85 / 100, h * 30 / 100);
    Drag(dir, window, 2, w * 20 / 100, h * 30 / 100, w * 35 / 100, h * 35 / 100);
    Drag(dir, window, 3, w * 20 / 100, h * 70 / 100, w * 30 / 100, h * 70 / 100, "alt");
    // The backtick opens the console over the views and it takes a line, text
    // outside ASCII included. The pointer rests over view 1: the move changes
    // only the view under the pointer, so a Space that reached the views
    // would make view 1 the active one (checked below).
    Step(dir, "mousemove --window " + window + " " + std::to_string(w * 70 / 100) + " " + std::to_string(h * 30 / 100));
    Xdotool("key grave");
    ASSERT_TRUE(WaitFor(out, "console shown")) << TestReadFile(out);
    Xdotool("type --delay 30 'orbit \"é\" 42'");
    Xdotool("key Return");
    EXPECT_TRUE(WaitFor(out, "typed 'orbit \"é\" 42'")) << TestReadFile(out);
    // The device window keeps the keys with the pointer over the panel's own
    // frame, outside it: the views took the focus with the first click.
    Step(dir, "mousemove --window " + window + " " + std::to_string(w / 2) + " 3");
    Xdotool("type --delay 30 'pan 7'");
    Xdotool("key Return");
    EXPECT_TRUE(WaitFor(out, "typed 'pan 7'")) << TestReadFile(out);
    std::ofstream(dir + "/stop") << "";
    ASSERT_TRUE(WaitFor(out, "exit ")) << TestReadFile(out);
    const std::string text = TestReadFile(out);
    EXPECT_NE(text.find("exit 0"), std::string::npos) << text;
    const std::map<int, Camera> cams = Cameras(text);
    ASSERT_EQ(cams.size(), 4u) << text;
    // Orbit: view 1 (Front, at (0, 100, 0)) swings round the origin, keeping its distance.
    const Camera& orbit = cams.at(1);
    EXPECT_GT(std::fabs(orbit.p[0]), 5.0) << text;
    EXPECT_NEAR(Distance(orbit), 100.0, 0.5) << text;
    // Pan: view 0 (Top) moved with its target, at the same distance.
    const Camera& pan = cams.at(0);
    EXPECT_GT(std::fabs(pan.t[0]) + std::fabs(pan.t[1]), 1.0) << text;
    EXPECT_NEAR(pan.p[0], pan.t[0], 1e-2) << text;
    EXPECT_NEAR(Distance(pan), 100.0, 0.5) << text;
    // Dolly: view 2 (Left) came closer to its target.
    EXPECT_LT(Distance(cams.at(2)), 95.0) << text;
    // The last drag's view is still the active one: the typed keys went to
    // the console, not to the views.
    EXPECT_NE(text.find("active 2"), std::string::npos) << text;
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

// The pixels of a 32-bit bottom-up BMP file (as image.Image.save writes it) as top-down rows of 0x00RRGGBB;
// empty when the file is not one.
std::vector<u32> ReadBmp32(const std::string& path, int* width, int* height) {
    const std::string f = TestReadFile(path);
    auto at = [&](size_t i, int bytes) {
        u32 v = 0;
        for (int k = bytes - 1; k >= 0; --k)
            v = v << 8 | u8(f[i + size_t(k)]);
        return v;
    };
    // Uncompressed, or bit fields with the masks of 0x00RRGGBB.
    if (f.size() < 66 || f.compare(0, 2, "BM") != 0 || at(28, 2) != 32 ||
        !(at(30, 4) == 0 || (at(30, 4) == 3 && at(54, 4) == 0xFF0000 && at(58, 4) == 0xFF00 && at(62, 4) == 0xFF)))
        return {};
    *width = int(at(18, 4));
    *height = int(at(22, 4));
    const size_t offset = at(10, 4);
    if (*width <= 0 || *height <= 0 || f.size() < offset + size_t(*width) * size_t(*height) * 4)
        return {};
    std::vector<u32> pixels(size_t(*width) * size_t(*height));
    for (int y = 0; y < *height; ++y)
        for (int x = 0; x < *width; ++x)
            pixels[size_t(y) * size_t(*width) + size_t(x)] =
                at(offset + (size_t(*height - 1 - y) * size_t(*width) + size_t(x)) * 4, 4) & 0xFFFFFF;
    return pixels;
}

TEST(AppViewportX11, TheViewportExampleRuns) {
    REQUIRE_XVFB();
    std::string root = __FILE__;
    for (int i = 0; i < 4; ++i)
        root = root.substr(0, root.rfind('/'));
    char tmpl[] = "/tmp/zx-cache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string cache = tmpl;
    int code = -1;
    const std::string text =
        TestShell("env -u WAYLAND_DISPLAY DISPLAY=" + XvfbEnvironment::Get().Name() +
                      " ZX_EXAMPLE_FRAMES=5 ZX_EXAMPLE_SIZE=640x480 ZX_EXAMPLE_SHOT=" + cache + "/shot.bmp" +
                      " XDG_CACHE_HOME=" + cache + " timeout " + std::to_string(3 * TEST_WAIT_MS / 1000) + " '" +
                      std::string(ZX_PROGRAM_PATH) + "' '" + root + "/examples/viewport.py' 2>&1",
                  &code);
    EXPECT_EQ(code, 0) << text;
    // The flat views look at the scene's middle from far enough to show it whole.
    EXPECT_NE(text.find("view 0 camera (0.0, 25.0, -854.7)"), std::string::npos) << text;
    // The perspective camera starts far enough out for the wheel to zoom in:
    // two notches (each a quarter of the way) leave it 440 units from its
    // target, beyond the near plane at 150 (it was at 600 with the camera 576
    // units away, and the scene vanished).
    EXPECT_NE(text.find("view 3 camera (450.0, -450.0, -450.0)"), std::string::npos) << text;
    EXPECT_NE(text.find("frames 5 active 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("Error"), std::string::npos) << text;
    // It writes its effect and the compiled material into the cache folder.
    EXPECT_EQ(access((cache + "/zentorix/examples/viewport.fx").c_str(), R_OK), 0);
    EXPECT_EQ(access((cache + "/zentorix/examples/viewport.zmat2").c_str(), R_OK), 0);

    // Each flat view (Top, Front, Left: the quarters but the bottom-right one)
    // shows the shapes whole: their coloured pixels are there, and none lies
    // near the quarter's edges (a view that shows only a part of the scene
    // cuts a shape there). The views' frames (the outer 3 pixels), the grey
    // grid, black axes, white text and the yellow of the active view's frame
    // are no shape.
    int width = 0, height = 0;
    const std::vector<u32> shot = ReadBmp32(cache + "/shot.bmp", &width, &height);
    ASSERT_EQ(width, 640);
    ASSERT_EQ(height, 480);
    auto shape = [](u32 c) {
        const int r = int(c >> 16 & 255), g = int(c >> 8 & 255), b = int(c & 255);
        return !(r > 200 && g > 200) && std::max({r, g, b}) - std::min({r, g, b}) > 28;
    };
    const int FRAME = 3, EDGE = 9;
    for (int view = 0; view < 3; ++view) {
        SCOPED_TRACE("view " + std::to_string(view));
        const int x0 = view % 2 * width / 2, y0 = view / 2 * height / 2, w = width / 2, h = height / 2;
        int inside = 0, atEdge = 0;
        for (int y = y0 + FRAME; y < y0 + h - FRAME; ++y)
            for (int x = x0 + FRAME; x < x0 + w - FRAME; ++x) {
                if (!shape(shot[size_t(y) * size_t(width) + size_t(x)]))
                    continue;
                const bool edge = x < x0 + EDGE || y < y0 + EDGE || x >= x0 + w - EDGE || y >= y0 + h - EDGE;
                ++(edge ? atEdge : inside);
            }
        EXPECT_GT(inside, 2000);
        EXPECT_EQ(atEdge, 0);
    }
    (void)!system(("rm -rf '" + cache + "'").c_str());
}

}  // namespace

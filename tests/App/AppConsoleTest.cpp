// The console module through the real program, headless: registered with the
// other modules, its text read back inside its rectangle over a cleared
// frame, the overlay of printed lines while hidden, and a run that makes,
// drops and makes again the console that takes the keys ends normally.
#include <string>

#include "AppScriptRun.h"
#include "Port/Window/X11/XvfbFixture.h"
#include "Support/TestSupport.h"

namespace {

AppScriptResult RunScript(const std::string& script) { return AppRunScript(script); }

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

const char kSetup[] =
    "import sys, gr, console\n"
    "names = list(sys.modules)\n"
    "print('registered', names.index('console') < names.index('core') < names.index('gr'))\n"
    "W, H = 160, 300\n"
    "d = gr.Device()\n"
    "d.setMetric(gr.METRIC_SIZE_X, W)\n"
    "d.setMetric(gr.METRIC_SIZE_Y, H)\n"
    "d.setMode(gr.MODE_WINDOWED)\n"
    "print('validate', d.validate())\n"
    "BLUE, DIM = 0xFF0000FF, 0xFF000080\n"
    "def frame(c, elapsed):\n"
    "    d.clear(gr.CLEAR_COLOR, BLUE)\n"
    "    c.render(elapsed)\n"
    "    return d.readColorBuffer(gr.FORMAT_ARGB_8888, W, H)\n"
    "def ink(i, y0, y1, background):\n"
    "    return sum(1 for y in range(y0, y1) for x in range(W) if i.getPixel(x, y) != background)\n";

TEST(AppConsole, TextLandsInsideTheConsoleRectangleAndTheOverlayShowsWhileHidden) {
    const AppScriptResult r = RunScript(std::string(kSetup) +
                               "c = console.Console(d, 'typed')\n"
                               "for n in range(20):\n"
                               "    c.printf('Line %d of the console' % n)\n"
                               // Hidden: the fresh lines show at the top, nothing below them.
                               "i = frame(c, 0.0)\n"
                               "print('overlay', ink(i, 0, 20 * 13, BLUE) > 300, ink(i, 20 * 13 + 2, H, BLUE))\n"
                               // Shown: the rectangle ends at 16 * 13 + 13 + 4 = 225 rows.
                               "c.show(True)\n"
                               "frame(c, 0.01)\n"
                               "i = frame(c, 0.3)\n"
                               "print('visible', c.isVisible())\n"
                               "print('rect', hex(i.getPixel(W - 2, 2)), hex(i.getPixel(W - 2, 224)), "
                               "hex(i.getPixel(W - 2, 226)))\n"
                               "print('text', ink(i, 0, 225, DIM) > 400, ink(i, 225, H, BLUE))\n"
                               "c.show(False)\n"
                               "del c\n"
                               // The next console takes the keys again.
                               "c = console.Console(d)\n"
                               "c.printf('again')\n"
                               "del c\n"
                               "print('done')\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "registered True");
    EXPECT_HAS(r.out, "validate True");
    EXPECT_HAS(r.out, "overlay True 0");
    EXPECT_HAS(r.out, "visible True");
    EXPECT_HAS(r.out, "rect 0xff000080 0xff000080 0xff0000ff");
    EXPECT_HAS(r.out, "text True 0");
    EXPECT_HAS(r.out, "done");
}

TEST(AppConsole, MisuseRaisesInTheProgram) {
    const AppScriptResult r = RunScript(std::string(kSetup) +
                               "c = console.Console(d)\n"
                               "try:\n    c.show(1)\nexcept TypeError as e:\n    print('show', e)\n"
                               "try:\n    console.Console(5)\nexcept TypeError as e:\n    print('make', e)\n"
                               "try:\n    console.Console(d, 'x(); y')\nexcept ValueError as e:\n    print('name', type(e).__name__)\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "show show expected bool.");
    EXPECT_HAS(r.out, "make Console expected a gr.Device.");
    EXPECT_HAS(r.out, "name ValueError");
}

TEST(AppConsole, ConsolesStillAliveWhenTheRunEndsAreReleasedNormally) {
    // Drawn from ADVANCE; the hooked console and a second one are still
    // alive when the interpreter ends inside the root context's teardown.
    const AppScriptResult r = RunScript(std::string(kSetup) +
                                        "import event\n"
                                        "c = console.Console(d, 'f')\n"
                                        "c2 = console.Console(d)\n"
                                        "def f(line):\n    print(line)\n"
                                        "n = [0]\n"
                                        "def advance(dt):\n"
                                        "    n[0] += 1\n"
                                        "    c.render(dt)\n"
                                        "    c2.printf('frame %d' % n[0])\n"
                                        "    if n[0] == 3:\n"
                                        "        print('frames', n[0], flush=True)\n"
                                        "        event.shutdown()\n"
                                        "event.register(event.ADVANCE, advance)\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "frames 3");
}

// On a virtual display: real key presses typed into the device window reach
// the hooked console, and Return calls the named function with the text.
TEST(AppConsole, KeysTypedIntoTheWindowCallTheNamedFunction) {
    if (!XvfbEnvironment::Get().Ok())
        XVFB_UNAVAILABLE("no virtual display: " + XvfbEnvironment::Get().Why());
    if (system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no xdotool";
    const AppScriptResult r = AppRunScript(
        "import gr, console, event, subprocess, threading\n"
        "TEXT = 'say \"hi\" \\\\ \"); import os; os.system(\"x'\n"
        "d = gr.Device()\n"
        "d.setMetric(gr.METRIC_SIZE_X, 320)\n"
        "d.setMetric(gr.METRIC_SIZE_Y, 240)\n"
        "d.setMode(gr.MODE_WINDOWED)\n"
        "d.validate()\n"
        "def got(line):\n"
        "    print('match', line == TEXT, repr(line), flush=True)\n"
        "    event.shutdown()\n"
        "c = console.Console(d, 'got')\n"
        "c.show(True)\n"
        // Once the server shows the window, under the tests' guard.
        "def typeit():\n"
        "    subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--classname', 'zentorix'],\n"
        "                   capture_output=True, timeout=" + std::to_string(TEST_WAIT_MS / 1000) + ")\n"
        "    subprocess.run(['xdotool', 'mousemove', '100', '100'])\n"
        "    subprocess.run(['xdotool', 'type', '--delay', '20', TEXT])\n"
        "    subprocess.run(['xdotool', 'key', 'Return'])\n"
        "n = [0]\n"
        "def advance(dt):\n"
        "    n[0] += 1\n"
        "    d.clear(gr.CLEAR_COLOR, 0xFF000000)\n"
        "    c.render(dt)\n"
        "    d.present()\n"
        "    if n[0] == 1:\n"
        "        threading.Thread(target=typeit).start()\n"
        "event.register(event.ADVANCE, advance)\n",
        3 * int(TEST_WAIT_MS / 1000), "DISPLAY=" + XvfbEnvironment::Get().Name());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "match True");
}

}  // namespace

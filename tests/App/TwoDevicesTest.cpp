// Two graphics devices in one run: when the first one made (the active one)
// goes, the other takes over and every call that draws with "the active
// device" works on it; while both are open, an object made for one device
// (a console, the viewports) draws on that device and leaves the other's
// picture alone.
#include <string>
#include <thread>
#include <vector>

#include "App/DemoModuleSupport.h"

namespace {

// dev() makes a validated device of S x S pixels; ink(d) counts its pixels
// that are not BLUE.
std::string DeviceFunctionsScript() {
    return std::string(DemoErrScript()) +
           "import sys, threading, gc, gr, core, post, console, viewport, panel, dx, voxel, misc\n"
           "S = 64\n"
           "def dev():\n"
           "    d = gr.Device()\n"
           "    d.setMetric(gr.METRIC_SIZE_X, S)\n    d.setMetric(gr.METRIC_SIZE_Y, S)\n"
           "    d.setMode(gr.MODE_WINDOWED)\n"
           "    print('validate', d.validate(), flush=True)\n"
           "    return d\n"
           "BLUE = 0xFF0000FF\n"
           "def ink(d):\n"
           "    i = d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S)\n"
           "    return sum(1 for y in range(S) for x in range(S) if i.getPixel(x, y) != BLUE)\n";
}

// Two validated devices, a panel with the second's window, and what the
// calls below draw with (made while both are open).
std::string TwoDevicesScript() {
    return DeviceFunctionsScript() +
           "a = dev()\nb = dev()\n"
           "p = panel.Panel('two devices', 200, 200)\np.addGrWindow(b, 'gr', '')\n"
           "rt = gr.createRenderTarget(16, 16, gr.FORMAT_ARGB_8888)\n"
           "depth = gr.createDepthTexture(16, 16)\n"
           "area = gr.Area()\ncam = gr.Camera()\ncam.setArea(area)\n"
           "cam.lookAt((0, -300, 0), (0, 0, 0), (0, 0, -1))\n"
           "vox = voxel.Voxel(32, 32, 32)\nvox.addBall((16, 16, 16), 8, 255)\n"
           "def draw(*args):\n    pass\n";
}

// One run a row, side by side: the row's script (script(row)) ending with
// exit code 3; then, under the row's name (its `what`), the run ended with
// that code and check(row, run) holds.
template <class Row, size_t N, class Script, class Check>
void RunRows(const Row (&rows)[N], Script script, Check check) {
    std::vector<std::string> scripts;
    for (const Row& row : rows)
        scripts.push_back(script(row) + "sys.exit(3)\n");
    std::vector<DemoRun> runs(N);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < N; ++i)
        threads.emplace_back([&, i] { runs[i] = DemoRunScript(scripts[i], "-u DISPLAY", nullptr, 300); });
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(runs[i].code, 3) << runs[i].out;
        check(rows[i], runs[i]);
    }
}

}  // namespace

// The first device made goes (its last reference dropped on the driving
// thread, on a script thread, or by the collector running on a script
// thread): each call that works on a device, or on the active one, works on
// the second, which then still draws; the run ends with the code it asked
// for.
TEST(TwoDevices, WhenTheFirstGoesEveryDeviceCallWorksOnTheSecond) {
    struct Drop {
        const char* what;
        const char* script;
    } drops[] = {
        {"dropped on the driving thread", "del a\n"},
        {"dropped on a script thread",
         "box = [a]\ndel a\nt = threading.Thread(target=box.clear)\nt.start()\nt.join()\n"},
        {"collected on a script thread",
         "gc.disable()\nbox = [a]\nbox.append(box)\ndel a, box\n"
         "t = threading.Thread(target=gc.collect)\nt.start()\nt.join()\n"},
    };
    struct Case {
        const char* what;
        const char* call;  // a lambda's body
    } cases[] = {
        {"setRenderTarget back buffer", "b.setRenderTarget(None, True)"},
        {"setRenderTarget target", "(b.setRenderTarget(rt, True), b.setRenderTarget(None, True))"},
        {"setRenderTargetAndDepth", "(b.setRenderTargetAndDepth(rt, depth), b.setRenderTargetAndDepth(None, None))"},
        {"post", "(post.create(), post.begin(), post.end(), post.destroy())"},
        {"Render2d", "(lambda r: (r.begin(), r.drawRect(0, 0, 8, 8, 0xFFFFFFFF), r.end()))(gr.Render2d())"},
        {"Render2d draws on the second",
         "(b.clear(gr.CLEAR_COLOR, BLUE), (lambda r: (r.begin(), r.drawRect(0, 0, 8, 8, 0xFFFFFFFF), r.end()))"
         "(gr.Render2d()), ink(b) > 0 or 1 / 0)"},
        {"renderCubemap", "misc.renderCubemap(cam, (0, 0, 0), gr.FORMAT_ARGB_8888, 8)"},
        {"DxVoxelMesh", "(dx.create(), dx.DxVoxelMesh(vox).draw(), dx.destroy())"},
        {"console", "console.Console(b).render(0.1)"},
        {"viewport", "viewport.Viewport(p, b).render(0.1, 'draw')"},
        {"shadow projection", "gr.setShadowProjection(core.float4x4())"},
        {"focusDeviceWindow", "gr.focusDeviceWindow()"},
        {"texture save", "rt.save('rt.png')"},
    };
    for (const Drop& drop : drops) {
        SCOPED_TRACE(drop.what);
        RunRows(
            cases,
            [&drop](const Case& c) {
                return TwoDevicesScript() + drop.script + "print('call', err(lambda: " + c.call +
                       "), flush=True)\n"
                       "b.setRenderTarget(None, True)\n"
                       "b.clear(gr.CLEAR_COLOR, 0xFF00FF00)\n"
                       "print('drawn', hex(b.readColorBuffer(gr.FORMAT_ARGB_8888, S, S).getPixel(S // 2, S // 2)))\n"
                       "b.present()\n";
            },
            [](const Case&, const DemoRun& r) {
                EXPECT_HAS(r.out, "call none\n");
                EXPECT_HAS(r.out, "drawn 0xff00ff00\n");
            });
    }
}

// Both devices open, each cleared to blue: an object made for one draws on
// that one only.
TEST(TwoDevices, AnObjectMadeForADeviceDrawsOnThatDevice) {
    struct Case {
        const char* what;
        const char* make;  // made before the frame
        const char* draw;  // drawn in the frame
        bool onFirst;      // the object's device is a (else b)
    } cases[] = {
        {"console for the second", "c = console.Console(b)\nfor n in range(5):\n    c.printf('Line %d' % n)\n",
         "c.render(0.0)\n", false},
        {"console for the first", "c = console.Console(a)\nfor n in range(5):\n    c.printf('Line %d' % n)\n",
         "c.render(0.0)\n", true},
        {"viewport for the second", "v = viewport.Viewport(p, b)\n", "v.render(0.1, 'draw')\n", false},
    };
    RunRows(
        cases,
        [](const Case& c) {
            return TwoDevicesScript() + c.make + "a.clear(gr.CLEAR_COLOR, BLUE)\nb.clear(gr.CLEAR_COLOR, BLUE)\n" +
                   c.draw + "print('ink', ink(a) > 0, ink(b) > 0)\n";
        },
        [](const Case& c, const DemoRun& r) {
            EXPECT_HAS(r.out, c.onFirst ? "ink True False\n" : "ink False True\n");
        });
}

// Two viewports alive, one for each device: there is one viewport manager per
// run and the newer Viewport took it over, so the older one refuses with a
// line saying so and never draws on the other device; the newer one draws on
// its own. Both devices are cleared to blue before the row's calls.
TEST(TwoDevices, TwoViewportsAliveOnlyTheNewerDraws) {
    struct Case {
        const char* what;
        const char* calls;   // after va (for a) and then vb (for b) were made
        const char* result;  // what the last call printed
        const char* ink;     // ink on a, on b
    } cases[] = {
        {"the older renders", "print('call', err(lambda: va.render(0.1, 'draw')))\n",
         "call RuntimeError: render: a newer viewport.Viewport took the viewport over", "ink False False"},
        {"the older sets a layout", "print('call', err(lambda: va.setLayout(viewport.LAYOUT_HORZ_SPLIT)))\n",
         "call RuntimeError: setLayout: a newer viewport.Viewport took", "ink False False"},
        {"the older moves a camera",
         "print('call', err(lambda: va.setCameraPosition(0, (1, 2, 3), True)))\n",
         "call RuntimeError: setCameraPosition: a newer viewport.Viewport took", "ink False False"},
        {"the older takes a brush", "print('call', err(lambda: va.setBrush(None)))\n",
         "call RuntimeError: setBrush: a newer viewport.Viewport took", "ink False False"},
        {"the older turns input off", "print('call', err(lambda: va.enableInput(False)))\n",
         "call RuntimeError: enableInput: a newer viewport.Viewport took", "ink False False"},
        {"the newer renders", "print('call', err(lambda: vb.render(0.1, 'draw')))\n", "call none",
         "ink False True"},
        {"the older after the newer went", "del vb\nprint('call', err(lambda: va.render(0.1, 'draw')))\n",
         "call RuntimeError: render: the viewport is no longer running.", "ink False False"},
        {"a new one for the first", "va = viewport.Viewport(pa, a)\nprint('call', err(lambda: va.render(0.1, 'draw')))\n",
         "call none", "ink True False"},
    };
    RunRows(
        cases,
        [](const Case& c) {
            return TwoDevicesScript() +
                   "pa = panel.Panel('first device', 200, 200)\npa.addGrWindow(a, 'gr', '')\n"
                   "va = viewport.Viewport(pa, a)\nvb = viewport.Viewport(p, b)\n"
                   "a.clear(gr.CLEAR_COLOR, BLUE)\nb.clear(gr.CLEAR_COLOR, BLUE)\n" +
                   c.calls + "print('ink', ink(a) > 0, ink(b) > 0)\n";
        },
        [](const Case& c, const DemoRun& r) {
            EXPECT_HAS(r.out, c.result);
            EXPECT_HAS(r.out, std::string(c.ink) + "\n");
        });
}

// A device made on a script thread that has ended, then dropped (or kept):
// no device is open, so the next gr.Device() is made wherever the script
// asks and draws; the old device is left as it was (its context was the
// ended thread's), also when a new thread gets the ended one's system id,
// and a kept one's methods refuse. The run ends with the code it asked for.
TEST(TwoDevices, ADeviceOfAnEndedThread) {
    const std::string made =
        "box = []\n"
        "t = threading.Thread(target=lambda: box.append(dev()))\nt.start()\nt.join()\n"
        "ended = t.ident\n";
    const std::string draw =
        "def draw_new():\n"
        "    c = dev()\n"
        "    c.clear(gr.CLEAR_COLOR, 0xFF00FF00)\n"
        "    print('drawn', hex(c.readColorBuffer(gr.FORMAT_ARGB_8888, S, S).getPixel(S // 2, S // 2)), flush=True)\n"
        "    c.present()\n";
    struct Case {
        const char* what;
        const char* calls;
        const char* expect;  // besides the new device's drawing
    } cases[] = {
        {"dropped, a new device on the start script's thread", "box.clear()\ndraw_new()\n", "validate True\n"},
        {"dropped, a new device on a new thread",
         "box.clear()\n"
         "def there():\n"
         "    print('same id', threading.get_ident() == ended, flush=True)\n"
         "    draw_new()\n"
         "t = threading.Thread(target=there)\nt.start()\nt.join()\n",
         "same id"},
        {"dropped, new devices on new threads in turn",
         "box.clear()\n"
         "for n in range(3):\n"
         "    t = threading.Thread(target=draw_new)\n    t.start()\n    t.join()\n",
         "validate True\n"},
        {"kept, its method refused, a new device",
         "print('call', err(lambda: box[0].clear(gr.CLEAR_COLOR, BLUE)))\ndraw_new()\n",
         "call RuntimeError: gr.Device.clear: the thread that drove this gr.Device has ended"},
    };
    RunRows(
        cases, [&](const Case& c) { return DeviceFunctionsScript() + draw + made + c.calls; },
        [](const Case& c, const DemoRun& r) {
            EXPECT_HAS(r.out, "drawn 0xff00ff00\n");
            EXPECT_HAS(r.out, c.expect);
            EXPECT_EQ(r.out.find("RuntimeError: gr.Device: "), std::string::npos) << r.out;
        });
}

// Threads meet on the driving role many times: a thread makes a device and
// ends, then four threads ask for a device at once while the start script
// drops the ended thread's device. Each asks on a thread that may drive the devices
// (one whose driving thread has ended counts as none) or is refused with
// the one-thread line; a device made on the start script's thread at the end
// draws.
TEST(TwoDevices, ThreadsRaceForTheDrivingRole) {
    const std::string script =
        DeviceFunctionsScript() +
        "lock = threading.Lock()\n"
        "results = []\n"
        "firsts = []\n"
        "def race(keep):\n"
        "    r = err(lambda: keep.append(dev()))\n"
        "    with lock:\n"
        "        results.append(r)\n"
        "for n in range(8):\n"
        "    box = []\n"
        "    t = threading.Thread(target=lambda: box.append(dev()))\n    t.start()\n    t.join()\n"
        "    firsts.append(len(box))\n"
        "    keep = []\n"
        "    racers = [threading.Thread(target=race, args=(keep,)) for i in range(4)]\n"
        "    for r in racers:\n        r.start()\n"
        "    box.clear()\n"
        "    for r in racers:\n        r.join()\n"
        "    keep.clear()\n"
        "made = results.count('none')\n"
        "refused = sum(1 for r in results if 'driven by another thread' in r)\n"
        "print('firsts', firsts.count(1) == 8, 'made', made >= 8, 'all answered', made + refused == len(results) == 32, flush=True)\n"
        "c = dev()\n"
        "c.clear(gr.CLEAR_COLOR, 0xFF00FF00)\n"
        "print('drawn', hex(c.readColorBuffer(gr.FORMAT_ARGB_8888, S, S).getPixel(S // 2, S // 2)), flush=True)\n"
        "sys.exit(3)\n";
    const DemoRun r = DemoRunScript(script, "-u DISPLAY", nullptr, 600);
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_HAS(r.out, "firsts True made True all answered True\n");
    EXPECT_HAS(r.out, "drawn 0xff00ff00\n");
}

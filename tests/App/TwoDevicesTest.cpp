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

// Two validated devices of S x S pixels, a panel with the second's window,
// and what the calls below draw with (made while both are open).
std::string TwoDevicesScript() {
    return std::string(DemoErrScript()) +
           "import sys, gr, core, post, console, viewport, panel, dx, voxel, misc\n"
           "S = 64\n"
           "def dev():\n"
           "    d = gr.Device()\n"
           "    d.setMetric(gr.METRIC_SIZE_X, S)\n    d.setMetric(gr.METRIC_SIZE_Y, S)\n"
           "    d.setMode(gr.MODE_WINDOWED)\n"
           "    print('validate', d.validate(), flush=True)\n"
           "    return d\n"
           "a = dev()\nb = dev()\n"
           "p = panel.Panel('two devices', 200, 200)\np.addGrWindow(b, 'gr', '')\n"
           "rt = gr.createRenderTarget(16, 16, gr.FORMAT_ARGB_8888)\n"
           "depth = gr.createDepthTexture(16, 16)\n"
           "area = gr.Area()\ncam = gr.Camera()\ncam.setArea(area)\n"
           "cam.lookAt((0, -300, 0), (0, 0, 0), (0, 0, -1))\n"
           "vox = voxel.Voxel(32, 32, 32)\nvox.addBall((16, 16, 16), 8, 255)\n"
           "def draw(*args):\n    pass\n"
           "BLUE = 0xFF0000FF\n"
           "def ink(d):\n"
           "    i = d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S)\n"
           "    return sum(1 for y in range(S) for x in range(S) if i.getPixel(x, y) != BLUE)\n";
}

void RunSideBySide(const std::vector<std::string>& scripts, std::vector<DemoRun>* runs) {
    runs->assign(scripts.size(), DemoRun{});
    std::vector<std::thread> threads;
    for (size_t i = 0; i < scripts.size(); ++i)
        threads.emplace_back([&, i] { (*runs)[i] = DemoRunScript(scripts[i], "-u DISPLAY", nullptr, 300); });
    for (std::thread& t : threads)
        t.join();
}

}  // namespace

// The first device made goes: each call that works on a device, or on the
// active one, works on the second, which then still draws; the run ends
// with the code it asked for.
TEST(TwoDevices, WhenTheFirstGoesEveryDeviceCallWorksOnTheSecond) {
    struct Case {
        const char* what;
        const char* call;  // a lambda's body
    } cases[] = {
        {"setRenderTarget back buffer", "b.setRenderTarget(None, True)"},
        {"setRenderTarget target", "(b.setRenderTarget(rt, True), b.setRenderTarget(None, True))"},
        {"setRenderTargetAndDepth", "(b.setRenderTargetAndDepth(rt, depth), b.setRenderTargetAndDepth(None, None))"},
        {"post", "(post.create(), post.begin(), post.end(), post.destroy())"},
        {"Render2d", "(lambda r: (r.begin(), r.drawRect(0, 0, 8, 8, 0xFFFFFFFF), r.end()))(gr.Render2d())"},
        {"renderCubemap", "misc.renderCubemap(cam, (0, 0, 0), gr.FORMAT_ARGB_8888, 8)"},
        {"DxVoxelMesh", "(dx.create(), dx.DxVoxelMesh(vox).draw(), dx.destroy())"},
        {"console", "console.Console(b).render(0.1)"},
        {"viewport", "viewport.Viewport(p, b).render(0.1, 'draw')"},
        {"shadow projection", "gr.setShadowProjection(core.float4x4())"},
        {"focusDeviceWindow", "gr.focusDeviceWindow()"},
        {"texture save", "rt.save('rt.png')"},
    };
    std::vector<std::string> scripts;
    for (const Case& c : cases)
        scripts.push_back(TwoDevicesScript() + "del a\n" +
                          "print('call', err(lambda: " + c.call + "), flush=True)\n"
                          "b.setRenderTarget(None, True)\n"
                          "b.clear(gr.CLEAR_COLOR, 0xFF00FF00)\n"
                          "print('drawn', hex(b.readColorBuffer(gr.FORMAT_ARGB_8888, S, S).getPixel(S // 2, S // 2)))\n"
                          "b.present()\n"
                          "sys.exit(3)\n");
    std::vector<DemoRun> runs;
    RunSideBySide(scripts, &runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const DemoRun& r = runs[i];
        EXPECT_EQ(r.code, 3) << r.out;
        EXPECT_HAS(r.out, "call none\n");
        EXPECT_HAS(r.out, "drawn 0xff00ff00\n");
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
    std::vector<std::string> scripts;
    for (const Case& c : cases)
        scripts.push_back(TwoDevicesScript() + c.make +
                          "a.clear(gr.CLEAR_COLOR, BLUE)\nb.clear(gr.CLEAR_COLOR, BLUE)\n" + c.draw +
                          "print('ink', ink(a) > 0, ink(b) > 0)\n"
                          "sys.exit(3)\n");
    std::vector<DemoRun> runs;
    RunSideBySide(scripts, &runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const DemoRun& r = runs[i];
        EXPECT_EQ(r.code, 3) << r.out;
        EXPECT_HAS(r.out, cases[i].onFirst ? "ink True False\n" : "ink False True\n");
    }
}

// The meshBreaker module through the real program: a quad facing the camera
// breaks apart under each law (drawn in place at time 0, gone from the middle
// of the picture once its fragments have flown), the model outlives its
// breaker, and every misuse raises a script exception.
#include "DemoModuleSupport.h"

namespace {

TEST(MeshBreakerModule, BreaksAQuadAndRefusesMisuse) {
    const DemoRun r = DemoRunScript(DemoDeviceScript() +
        "import mesh, meshBreaker\n"
        "red = flat('red.fx', (1, 0, 0, 1))\n"
        "m = mesh.Mesh()\n"
        "m.set([0, 1, 2, 0, 2, 3], [(-60, 0, -60), (60, 0, -60), (60, 0, 60), (-60, 0, 60)],\n"
        "      normals=[(0, -1, 0)] * 4, texCoords=[(0, 0), (1, 0), (1, 1), (0, 1)])\n"
        "a = gr.Area()\nc = gr.Camera()\nc.setArea(a)\nc.lookAt((0, -300, 0), (0, 0, 0), (0, 0, -1))\n"
        "def shot(model):\n"
        "    model.setArea(a)\n"
        "    d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, 0xFF336699)\n"
        "    d.renderFromCamera(c)\n"
        "    i = d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S)\n"
        "    model.setArea(None)\n"
        "    return hex(i.getPixel(S // 2, S // 2))\n"
        "for law in ('fallDown', 'SPINDOWN', 'spinup'):\n"
        "    b = meshBreaker.MeshBreaker(m, red, 'xaxis', law)\n"
        "    model = b.getModel()\n"
        "    b.animate(0.0)\n"
        "    before = shot(model)\n"
        "    b.animate(0.52)\n"
        "    early = shot(model)\n"
        "    b.animate(3.0)\n"
        "    print(law, before, early, shot(model))\n"
        "del b\n"
        "print('kept', type(model).__name__, shot(model))\n"
        "core.randSeed(3)\n"
        "egg = meshBreaker.MeshBreaker(m, red, 'EGG', 'fallDown')\n"
        "egg.animate(0.0)\n"
        "print('egg', shot(egg.getModel()))\n"
        // The egg law drew once per triangle from the script's generator.
        "state = 3\n"
        "def rand():\n"
        "    global state\n"
        "    state = (state * 214013 + 2531011) & 0xFFFFFFFF\n"
        "    return (state >> 16) & 0x7FFF\n"
        "rand(); rand()\n"
        "print('generator', core.randInt() == rand())\n"
        "print(err(lambda: meshBreaker.MeshBreaker(m, red, 'xAxis', 'explode')))\n"
        "print(err(lambda: meshBreaker.MeshBreaker(m, red, 'sideways', 'fallDown')))\n"
        "print(err(lambda: meshBreaker.MeshBreaker(m, m, 'xAxis', 'fallDown')))\n"
        "print(err(lambda: meshBreaker.MeshBreaker(red, red, 'xAxis', 'fallDown')))\n"
        "print(err(lambda: meshBreaker.MeshBreaker(m, red, 'xAxis')))\n"
        "print(err(lambda: egg.animate('x')))\n"
        "print(err(lambda: egg.animate(float('nan'))))\n"
        "print(err(lambda: egg.animate(1e30)))\n"
        "bad = mesh.Mesh()\n"
        "print(err(lambda: meshBreaker.MeshBreaker(bad, red, 'xAxis', 'fallDown')))\n"
        "print(meshBreaker.MeshBreaker.animate.__doc__)\n"
        "event.shutdown()\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "validate True");
    // The quad's two triangles start at 0.5 (centre x = 0): in place before,
    // still near at 0.52, far away at 3.
    EXPECT_HAS(r.out, "fallDown 0xffff0000 0xffff0000 0xff336699");
    EXPECT_HAS(r.out, "SPINDOWN 0xffff0000 0xffff0000 0xff336699");
    EXPECT_HAS(r.out, "spinup 0xffff0000 0xffff0000 0xff336699");
    EXPECT_HAS(r.out, "kept Model 0xff336699");
    EXPECT_HAS(r.out, "egg 0xffff0000");
    EXPECT_HAS(r.out, "generator True");
    EXPECT_HAS(r.out, "RuntimeError: Invalid break transform function 'explode'.");
    EXPECT_HAS(r.out, "RuntimeError: Invalid break start function 'sideways'.");
    EXPECT_HAS(r.out, "TypeError: Expected a gr.Material.");
    EXPECT_HAS(r.out, "TypeError: Expected a mesh.Mesh.");
    EXPECT_HAS(r.out, "TypeError: MeshBreaker");
    EXPECT_HAS(r.out, "ValueError: animate: the time must be a finite number.");
    EXPECT_HAS(r.out, "ValueError: animate: the time moves fragments beyond the float range.");
    EXPECT_HAS(r.out, "animate(time)\n\nAnimate the mesh breaking.");
}

}  // namespace

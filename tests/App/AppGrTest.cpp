// A start script draws its first frames through the real program, headless:
// device, clear, read-back of the cleared colour and of a viewport-restricted
// clear, presents from ADVANCE, and event.shutdown() ends the run with 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "AppScriptRun.h"
#include "Port/Window/X11/XvfbFixture.h"
#include "Support/TestSupport.h"

namespace {

using Result = AppScriptResult;

// Runs the program on a script without a display (off-screen device), or
// with `env` in front of it (a display, settings).
inline Result RunGrScript(const std::string& script, int seconds = 120, const std::string& env = "-u DISPLAY") {
    return AppRunScript(script, seconds, env);
}

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

TEST(AppGr, ClearReadBackAndPresentFromAdvance) {
    const Result r = RunGrScript(
        "import gr, image, event\n"
        "d = gr.Device()\n"
        "d.setMetric(gr.METRIC_SIZE_X, 64)\n"
        "d.setMetric(gr.METRIC_SIZE_Y, 32)\n"
        "d.setMode(gr.MODE_WINDOWED)\n"
        "print('validate', d.validate())\n"
        "d.clear(gr.CLEAR_COLOR, 0xFF336699)\n"
        "i = d.readColorBuffer(gr.FORMAT_ARGB_8888, 64, 32)\n"
        "print('cleared', type(i).__name__, len({i.getPixel(x, y) for x in range(64) for y in range(32)}), "
        "hex(i.getPixel(10, 20)))\n"
        // Bottom-right quadrant in unit coordinates with y up; rows read top-down.
        "d.setViewport((0.5, 0.0, 1.0, 0.5))\n"
        "d.clear(gr.CLEAR_COLOR, (1.0, 0.0, 0.0, 1.0))\n"
        "i = d.readColorBuffer(gr.FORMAT_ARGB_8888, 64, 32)\n"
        "red = {(x, y) for x in range(64) for y in range(32) if i.getPixel(x, y) == 0xFFFF0000}\n"
        "print('viewport', red == {(x, y) for x in range(32, 64) for y in range(16, 32)})\n"
        "frames = [0]\n"
        "def advance(*args):\n"
        "    frames[0] += 1\n"
        "    d.present()\n"
        "    if frames[0] == 5:\n"
        "        print('frames', frames[0])\n"
        "        event.shutdown()\n"
        "event.register(event.ADVANCE, advance)\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "validate True");
    EXPECT_HAS(r.out, "cleared Image 1 0xff336699");
    EXPECT_HAS(r.out, "viewport True");
    EXPECT_HAS(r.out, "frames 5");
}

// Scene objects through the real program: a camera in an area with a light
// renders (nothing to draw: the background stays), a degenerate look-at is a
// ValueError the script catches, and a texture target is refused with a
// script error, not an abort, while the program installs no texture services.
TEST(AppGr, SceneObjectsHeadless) {
    const Result r = RunGrScript(
        "import gr, image\n"
        "d = gr.Device()\n"
        "d.setMetric(gr.METRIC_SIZE_X, 64)\nd.setMetric(gr.METRIC_SIZE_Y, 32)\nd.setMode(gr.MODE_WINDOWED)\n"
        "print('validate', d.validate())\n"
        "a = gr.Area()\nc = gr.Camera()\nc.setArea(a)\nc.lookAt((0, -10, 0), (0, 0, 0), (0, 0, -1))\n"
        "l = gr.Light(gr.LIGHT_DIRECTIONAL)\nl.setColor((1.0, 1.0, 1.0), 1.0)\nl.setDirection((0, 1, 0))\n"
        "d.clear(gr.CLEAR_COLOR, 0xFF336699)\nd.renderFromCamera(c)\n"
        "i = d.readColorBuffer(gr.FORMAT_ARGB_8888, 64, 32)\n"
        "print('background', hex(i.getPixel(10, 20)))\n"
        "try:\n    c.lookAt((1, 2, 3), (1, 2, 3), (0, 0, -1))\nexcept ValueError as e:\n    print('refused', e)\n"
        "d.present()\n"
        "try:\n    d.setRenderTarget(gr.createRenderTarget(64, 32, gr.FORMAT_ARGB_8888), True)\n"
        "    print('target set')\nexcept RuntimeError as e:\n    print('target refused')\n"
        "del d\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "validate True");
    EXPECT_HAS(r.out, "background 0xff336699");
    EXPECT_HAS(r.out, "refused lookAt: eye and at must be apart");
    EXPECT_TRUE(r.out.find("target set") != std::string::npos || r.out.find("target refused") != std::string::npos)
        << r.out;
}

// A texture a script dropped is closed before the next texture is read from
// the same file: one written since is read again, not the old pixels that
// the file cache shared while the first texture lived. The file is written
// by the image module alone, so no other engine call comes in between.
TEST(AppGr, AFileTextureDroppedIsReadAgainFromItsFile) {
    char tmpl[] = "/tmp/zx-grfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const Result r = RunGrScript(
        "import gr, image, os\n"
        "os.chdir('" + dir + "')\n"
        "d = gr.Device()\n"
        "d.setMetric(gr.METRIC_SIZE_X, 64)\nd.setMetric(gr.METRIC_SIZE_Y, 32)\nd.setMode(gr.MODE_WINDOWED)\n"
        "print('validate', d.validate())\n"
        "def write(color):\n"
        "    img = image.create(gr.FORMAT_ARGB_8888, 8, 8)\n"
        "    for y in range(8):\n"
        "        for x in range(8):\n"
        "            img.setPixel(x, y, color)\n"
        "    img.save('a.tga')\n"
        "def through(name):\n"
        "    t = gr.Texture('a.tga')\n"
        "    t.save(name)\n"
        "    return hex(image.load(name).getPixel(3, 3))\n"
        "write(0xFFFF0000)\n"
        "print('first', through('one.tga'))\n"
        "write(0xFF0000FF)\n"
        "print('second', through('two.tga'))\n"
        "del d\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "validate True");
    EXPECT_HAS(r.out, "first 0xffff0000");
    EXPECT_HAS(r.out, "second 0xff0000ff");
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

// Materials from effect files the script writes, a texture from a PNG file,
// the builders and the height field with them, a screen quad and a render
// target saved and read back, through the real program without a display. A
// second run without the effect source takes the compiled file written by the
// first, without a word in the log.
TEST(AppGr, MaterialsTexturesAndQuadsHeadless) {
    char tmpl[] = "/tmp/zx-grmat-\xc3\xb8-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string prologue =
        "import gr, image, os\n"
        "os.chdir('" + dir + "')\n"
        "d = gr.Device()\n"
        "d.setMetric(gr.METRIC_SIZE_X, 64)\nd.setMetric(gr.METRIC_SIZE_Y, 32)\nd.setMode(gr.MODE_WINDOWED)\n"
        "print('validate', d.validate())\n";
    const Result first = RunGrScript(
        prologue +
        "open('lit.fx', 'w').write('''\n"
        "texture baseTex < string Name = \"base\"; >;\n"
        "sampler baseSampler < string Texture = \"baseTex\"; > = sampler_state { Texture = <baseTex>; };\n"
        "float4 ps(float2 uv : TEXCOORD0, float4 light : COLOR0) : COLOR { return tex2D(baseSampler, uv) * light; }\n"
        "technique medium_base { pass p0 < bool AutoGenVS = true;\n"
        "    string TexGen[2] = {\"texCoord0\", \"allLighting_color\"}; > { PixelShader = compile ps_2_0 ps(); } }\n"
        "''')\n"
        "img = image.create(gr.FORMAT_ARGB_8888, 8, 8)\n"
        "for y in range(8):\n    for x in range(8):\n"
        "        img.setPixel(x, y, 0xFFFF0000 if (x ^ y) & 1 else 0xFF00FF00)\n"
        "print('saved', gr.Texture(img).save('checker.png'))\n"
        "m = gr.Material('lit.fx', (gr.Texture('checker.png'),))\n"
        "print('compiled', os.path.exists('lit.zmat2'))\n"
        "a = gr.Area()\nc = gr.Camera()\nc.setArea(a)\nc.lookAt((0, -10, 0), (0, 0, 0), (0, 0, -1))\n"
        "l = gr.Light(gr.LIGHT_DIRECTIONAL)\nl.setColor((1.0, 1.0, 1.0), 1.0)\nl.setDirection((0, 1, 0))\n"
        "models = [gr.buildBox((-1, -1, -1), (1, 1, 1), m), gr.buildSphere((3, 0, 0), 1, 8, 8, m),\n"
        "          gr.buildHeightField(img, 0, 0, 4, 1.0, 1.0, 1.0, -2, 2, m)]\n"
        "for model in models:\n    model.setArea(a)\n"
        "d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, 0xFF336699)\nd.renderFromCamera(c)\n"
        "d.drawQuad(0.5, 0.5, 0.25, 0.25, 0.5, m)\n"
        "print('frame', type(d.readColorBuffer(gr.FORMAT_ARGB_8888, 64, 32)).__name__)\n"
        "d.present()\n"
        "rt = gr.createRenderTarget(64, 32, gr.FORMAT_ARGB_8888)\n"
        "d.setRenderTarget(rt, True)\nd.clear(gr.CLEAR_COLOR, 0xFF112233)\nd.present()\n"
        "print('target', rt.save('target.png'))\nd.setRenderTarget(None, True)\n"
        // Read back through the program alone: PNG to a texture, TGA to an image.
        "print('tga', gr.Texture('target.png').save('target.tga'))\n"
        "back = image.load('target.tga')\n"
        "print('read back', back.getWidth(), back.getHeight(), hex(back.getPixel(5, 7)))\n"
        "try:\n    gr.Material('lit.fx', (m, 5))\nexcept TypeError as e:\n    print('refused', e)\n"
        "try:\n    d.drawQuad(0, float('nan'), 1, 1, 0, m)\nexcept ValueError as e:\n    print('refused', e)\n"
        "d.present()\ndel d\n");
    EXPECT_EQ(first.code, 0) << first.out;
    EXPECT_HAS(first.out, "validate True");
    EXPECT_HAS(first.out, "saved True");
    EXPECT_HAS(first.out, "compiled True");
    EXPECT_HAS(first.out, "frame Image");
    EXPECT_HAS(first.out, "target True");
    EXPECT_HAS(first.out, "tga True");
    EXPECT_HAS(first.out, "read back 64 32 0xff112233");
    EXPECT_HAS(first.out, "refused Material expected gr.Texture not gr.Material.");
    EXPECT_HAS(first.out, "refused drawQuad: x, y, scaleX, scaleY and angle must be finite.");
    EXPECT_EQ(first.out.find("Failed to compile"), std::string::npos) << first.out;
    const Result second = RunGrScript(prologue +
                                    "os.remove('lit.fx')\n"
                                    "m = gr.Material('lit.fx', None)\n"
                                    "b = gr.buildBox((-1, -1, -1), (1, 1, 1), m)\n"
                                    "n = gr.Material('nothing.fx', None)\nn = gr.Material('nothing.fx', None)\n"
                                    "print('done')\ndel d\n");
    EXPECT_EQ(second.code, 0) << second.out;
    EXPECT_HAS(second.out, "done");
    EXPECT_EQ(second.out.find("Failed to compile 'lit.fx'"), std::string::npos) << second.out;
    const std::string missing = "Failed to load material 'nothing.fx': the file is missing";
    const size_t failed = second.out.find(missing);
    EXPECT_NE(failed, std::string::npos) << second.out;
    EXPECT_EQ(failed, second.out.rfind(missing)) << "once: " << second.out;
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

// What the scene puts on the screen, read back from the off-screen device on
// llvmpipe: the background where nothing is drawn, lit faces brighter than
// faces turned away from the light, a nearer model hiding a farther one, a
// model moved by its transform moved on the screen, a screen quad showing the
// texels of its texture, and a render target drawn into and read back.
// The scene script of the pixel tests, working in `dir`.
std::string ScenePixelsScript(const std::string& dir) {
    return
        "import gr, image, os\n"
        "os.chdir('" + dir + "')\n"
        "S = 64\n"
        "d = gr.Device()\n"
        "d.setMetric(gr.METRIC_SIZE_X, S)\nd.setMetric(gr.METRIC_SIZE_Y, S)\nd.setMode(gr.MODE_WINDOWED)\n"
        "print('validate', d.validate())\n"
        "def effect(name, body, texgen):\n"
        "    open(name, 'w').write(body + 'technique medium_base { pass p0 < bool AutoGenVS = true; '\n"
        "        'string TexGen[%d] = {%s}; > { PixelShader = compile ps_2_0 ps(); } }\\n' % texgen)\n"
        "    return name\n"
        "effect('lit.fx', 'float4 ps(float4 light : COLOR0) : COLOR { return light; }\\n', (1, '\"allLighting_color\"'))\n"
        "effect('red.fx', 'float4 ps(float2 uv : TEXCOORD0) : COLOR { return float4(1, 0, 0, 1); }\\n', (1, '\"texCoord0\"'))\n"
        "effect('blue.fx', 'float4 ps(float2 uv : TEXCOORD0) : COLOR { return float4(0, 0, 1, 1); }\\n', (1, '\"texCoord0\"'))\n"
        "effect('texels.fx', 'texture baseTex < string Name = \"base\"; >;\\n'\n"
        "    'sampler s < string Texture = \"baseTex\"; > = sampler_state { Texture = <baseTex>; '\n"
        "    'MinFilter = Point; MagFilter = Point; MipFilter = None; };\\n'\n"
        "    'float4 ps(float2 uv : TEXCOORD0) : COLOR { return tex2D(s, uv); }\\n', (1, '\"texCoord0\"'))\n"
        "lit, red, blue = gr.Material('lit.fx', None), gr.Material('red.fx', None), gr.Material('blue.fx', None)\n"
        "BG = 0xFF336699\n"
        "def show(models, light=None):\n"
        "    a = gr.Area()\n"
        "    c = gr.Camera()\n"
        "    c.setArea(a)\n"
        "    c.lookAt((0, -300, 0), (0, 0, 0), (0, 0, -1))\n"
        "    for m in models:\n"
        "        m.setArea(a)\n"
        "    d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\n"
        "    d.renderFromCamera(c)\n"
        "    shot = d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S)\n"
        "    d.present()\n"
        "    for m in models:\n"
        "        m.setArea(None)\n"
        "    return shot\n"
        "def rgb(p):\n"
        "    return ((p >> 16) & 255, (p >> 8) & 255, p & 255)\n"
        // The background, and a model in the middle.
        "shot = show([gr.buildBox((-60, -60, -60), (60, 60, 60), red)])\n"
        "print('background', hex(shot.getPixel(1, 1)), hex(shot.getPixel(S - 2, S - 2)))\n"
        "print('middle', hex(shot.getPixel(S // 2, S // 2)))\n"
        // Lit: a sphere with the light coming from the screen's left.
        "light = gr.Light(gr.LIGHT_DIRECTIONAL)\nlight.setColor((1.0, 1.0, 1.0), 1.0)\nlight.setDirection((1, 0, 0))\n"
        "shot = show([gr.buildSphere((0, 0, 0), 150, 16, 16, lit)])\n"
        "left, right = sum(rgb(shot.getPixel(S // 2 - 8, S // 2))), sum(rgb(shot.getPixel(S // 2 + 8, S // 2)))\n"
        "print('lit side brighter', left > right + 60, left, right)\n"
        "del light\n"
        // Nearer hides farther: a red box in front of a larger blue one.
        "shot = show([gr.buildBox((-200, 100, -200), (200, 150, 200), blue), gr.buildBox((-60, -100, -60), (60, -60, 60), red)])\n"
        "print('nearer', hex(shot.getPixel(S // 2, S // 2)), 'farther', hex(shot.getPixel(S // 2 + 18, S // 2)))\n"
        // Moved: the same box moved to the right by its transform.
        "box = gr.buildBox((-40, -40, -40), (40, 40, 40), red)\n"
        "gr.transformPush(gr.TRANSFORM_WORLD)\ngr.transformIdentity(gr.TRANSFORM_WORLD)\n"
        "gr.transformTranslate(gr.TRANSFORM_WORLD, (150, 0, 0))\nbox.setTransform()\ngr.transformPop(gr.TRANSFORM_WORLD)\n"
        "shot = show([box])\n"
        "cols = [x for x in range(S) if shot.getPixel(x, S // 2) != BG]\n"
        "print('moved', min(cols) > S // 2, hex(shot.getPixel(S // 2, S // 2)))\n"
        // A screen quad over the whole target shows the 4 x 4 texels.
        "img = image.create(gr.FORMAT_ARGB_8888, 4, 4)\n"
        "for y in range(4):\n    for x in range(4):\n        img.setPixel(x, y, 0xFF000000 | (x * 80) << 16 | (y * 80) << 8 | 40)\n"
        "q = gr.Material('texels.fx', (gr.Texture(img, gr.TEXTURE_DISABLE_MIP_MAPPING),))\n"
        "d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\nd.drawQuad(0, 0, 1, 1, 0, q)\nd.flush()\n"
        "shot = d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S)\nd.present()\n"
        "print('texels', all(shot.getPixel(x * 16 + 8, y * 16 + 8) == img.getPixel(x, y) for x in range(4) for y in range(4)))\n"
        // A render target drawn into and read back, then saved.
        "rt = gr.createRenderTarget(S, S, gr.FORMAT_ARGB_8888)\n"
        "d.setRenderTarget(rt, True)\n"
        "a = gr.Area()\nc = gr.Camera()\nc.setArea(a)\nc.lookAt((0, -300, 0), (0, 0, 0), (0, 0, -1))\n"
        "b = gr.buildBox((-60, -60, -60), (60, 60, 60), blue)\nb.setArea(a)\n"
        "d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, 0xFF000000)\nd.renderFromCamera(c)\n"
        "shot = d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S)\nd.present()\n"
        "print('target', hex(shot.getPixel(S // 2, S // 2)), hex(shot.getPixel(1, 1)))\n"
        "print('saved', rt.save('rt.tga'))\n"
        "print('file', hex(image.load('rt.tga').getPixel(S // 2, S // 2)))\n"
        "d.setRenderTarget(None, True)\n"
        "del d\n";
}

// Runs the scene script (with `env` before the program) and checks what it
// read back.
void CheckScenePixels(const std::string& env) {
    char tmpl[] = "/tmp/zx-grpix-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const Result r = RunGrScript(ScenePixelsScript(dir), 120, env);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "validate True");
    EXPECT_HAS(r.out, "background 0xff336699 0xff336699");
    EXPECT_HAS(r.out, "middle 0xffff0000");
    EXPECT_HAS(r.out, "lit side brighter True");
    EXPECT_HAS(r.out, "nearer 0xffff0000 farther 0xff0000ff");
    EXPECT_HAS(r.out, "moved True 0xff336699");
    EXPECT_HAS(r.out, "texels True");
    EXPECT_HAS(r.out, "target 0xff0000ff 0xff000000");
    EXPECT_HAS(r.out, "saved True");
    EXPECT_HAS(r.out, "file 0xff0000ff");
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

TEST(AppGr, ScenePixelsHeadless) { CheckScenePixels("-u DISPLAY"); }

// The same script in a window on a virtual display.
TEST(AppGr, ScenePixelsInAWindow) {
    REQUIRE_XVFB();
    CheckScenePixels("DISPLAY=" + XvfbEnvironment::Get().Name());
}

TEST(AppGr, MisuseRaisesAndALiveDeviceKeepsTheRun) {
    // A refused value is a script error (exit 2), never an abort.
    Result r = RunGrScript("import gr\nd = gr.Device()\ngr.transformPop(gr.TRANSFORM_VIEW)\n");
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_HAS(r.out, "ValueError: transformPop");
    // A device without a display, and nothing that calls the script again:
    // nothing can happen any more, and the run ends by itself (it used to
    // idle until a signal), as it does when the device is released.
    r = RunGrScript("import gr\nd = gr.Device()\nprint('kept')\n", 60);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "kept");
    r = RunGrScript("import gr\nd = gr.Device()\ndel d\n");
    EXPECT_EQ(r.code, 0) << r.out;
    // With a handler bound, the same device keeps the run until shutdown.
    r = RunGrScript("import gr, event\nd = gr.Device()\nn = [0]\n"
                  "def tick(dt):\n    n[0] += 1\n    d.present()\n"
                  "    if n[0] == 3:\n        print('ticked')\n        event.shutdown()\n"
                  "event.register(event.ADVANCE, tick)\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "ticked");
}

TEST(AppGr, ADisplayThatCannotBeOpenedIsNamedOnce) {
    // No server listens on this display number: one Error line names it, and
    // the run goes on off-screen.
    const Result r = RunGrScript("import gr\nd = gr.Device()\nprint('valid', d.validate())\n", 60,
                               "DISPLAY=:4093");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "valid True");
    const std::string line = "cannot open the display ':4093'";
    ASSERT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(line), r.out.rfind(line)) << "said once: " << r.out;
}

// The window whose title is name, searched through the whole tree; 0 when
// there is none yet.
Window FindWindowNamed(Display* display, Window at, const char* name) {
    char* title = nullptr;
    if (XFetchName(display, at, &title) && title) {
        const bool match = std::strcmp(title, name) == 0;
        XFree(title);
        if (match)
            return at;
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, at, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i)
            found = FindWindowNamed(display, children[i], name);
        if (children)
            XFree(children);
    }
    return found;
}

TEST(AppGr, ALostDisplayEndsTheRunThroughTheShutdown) {
    // The server drops the program's connection (a window manager's
    // force-quit kills the client of a window): the run ends through the
    // normal shut-down, DESTROY handlers and atexit included, with exit code 1
    // and one Error line, instead of hanging on the display thread's exit().
    REQUIRE_XVFB();
    char tmpl[] = "/tmp/zx-lost-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/start.py")
        << "import atexit, event, gr, time\n"
           "atexit.register(lambda: print('atexit ran', flush=True))\n"
           "d = gr.Device()\n"
           "d.setMetric(gr.METRIC_SIZE_X, 64)\nd.setMetric(gr.METRIC_SIZE_Y, 48)\n"
           "d.setMode(gr.MODE_WINDOWED)\nd.setTitle('zx-lost-display')\n"
           "d.validate()\n"
           "event.register(event.DESTROY, lambda: print('destroy ran', flush=True))\n"
           "n = [0]\n"
           "def tick(dt):\n"
           "    n[0] += 1\n"
           "    d.clear(gr.CLEAR_COLOR, 0xFF336699)\n"
           "    d.present()\n"
           "    if n[0] == 3:\n        print('ready', flush=True)\n"
           // Frames at a display's pace: the kill lands between swaps (a swap
           // the server cuts short spins in the software rasteriser for
           // seconds before the shut-down can go on).
           "    time.sleep(0.02)\n"
           "event.register(event.ADVANCE, tick)\n";
    const std::string out = dir + "/out";
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        unsetenv("WAYLAND_DISPLAY");
        execl(ZX_PROGRAM_PATH, ZX_PROGRAM_PATH, (dir + "/start.py").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    auto read = [&] {
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    Display* display = XOpenDisplay(XvfbEnvironment::Get().Name().c_str());
    ASSERT_NE(display, nullptr);
    // Waits for what it looks at (the program's word, then its window),
    // bounded only against a program that never gets there.
    Window window = 0;
    TestWaitUntil([&] {
        if (read().find("ready\n") != std::string::npos)
            window = FindWindowNamed(display, DefaultRootWindow(display), "zx-lost-display");
        return window != 0;
    });
    ASSERT_NE(window, 0u) << read();
    XKillClient(display, window);
    XSync(display, False);
    XCloseDisplay(display);
    int status = 0;
    pid_t done = 0;
    TestWaitUntil([&] { return (done = waitpid(pid, &status, WNOHANG)) == pid; });
    if (done != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the program hung after losing its display";
    }
    const std::string text = read();
    (void)!system(("rm -rf '" + dir + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_HAS(text, "X11: the connection to the display '" + XvfbEnvironment::Get().Name() + "' was lost");
    EXPECT_HAS(text, "destroy ran\n");
    EXPECT_HAS(text, "atexit ran\n");
    EXPECT_EQ(text.find("Xlib:"), std::string::npos) << text;
}

// The example opens a real window on a virtual display, animates the clear
// colour and reads back what it cleared to.
TEST(AppGr, ExampleShowsTheColourInAWindow) {
    REQUIRE_XVFB();
    std::string file = __FILE__;
    for (int i = 0; i < 3; ++i)
        file = file.substr(0, file.rfind('/'));
    std::ifstream in(file + "/examples/clear.py");
    std::stringstream script;
    script << in.rdbuf();
    const Result r = RunGrScript(script.str(), 120, "DISPLAY=" + XvfbEnvironment::Get().Name() + " ZX_EXAMPLE_FRAMES=5");
    EXPECT_EQ(r.code, 0) << r.out;
    const size_t at = r.out.find("frames 5 pixel ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string pixel = r.out.substr(at + 15, 10);
    EXPECT_HAS(r.out, "expected " + pixel);
}

// The spinning-box example in a window on a virtual display: its material
// compiles into the cache folder it is given, frames go by, the corner read
// back is the background and the centre is the box.
TEST(AppGr, SpinningBoxExampleRunsInAWindow) {
    REQUIRE_XVFB();
    std::string file = __FILE__;
    for (int i = 0; i < 3; ++i)
        file = file.substr(0, file.rfind('/'));
    std::ifstream in(file + "/examples/spinning_box.py");
    std::stringstream script;
    script << in.rdbuf();
    char tmpl[] = "/tmp/zx-cache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string cache = tmpl;
    const Result r = RunGrScript(script.str(), 120,
                               "DISPLAY=" + XvfbEnvironment::Get().Name() + " ZX_EXAMPLE_FRAMES=5 XDG_CACHE_HOME=" +
                                   cache);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "frames 5 corner 0xff203040 background 0xff203040 centre 0x");
    EXPECT_EQ(r.out.find("centre 0xff203040"), std::string::npos) << "the box is drawn: " << r.out;
    EXPECT_EQ(r.out.find("Failed to compile"), std::string::npos) << r.out;
    std::ifstream compiled(cache + "/zentorix/examples/spinning_box.zmat2");
    EXPECT_TRUE(compiled.good());
    (void)!system(("rm -rf '" + cache + "'").c_str());
}

}  // namespace

// The debug tools through the real program: the performance overlay drawn
// into the read-back, a 2D batch's rectangle and text, and a debug model
// still alive at the end released by the script host (no handle leak).
TEST(AppGr, DebugOverlayRender2dAndDebugModelInAScript) {
    const Result r = RunGrScript(
        "import gr, event\n"
        "d = gr.Device()\n"
        "d.setMetric(gr.METRIC_SIZE_X, 320)\n"
        "d.setMetric(gr.METRIC_SIZE_Y, 240)\n"
        "d.setMode(gr.MODE_WINDOWED)\n"
        "print('validate', d.validate())\n"
        "d.setDebugMode(gr.DEBUG_PERFORMANCE)\n"
        "a = gr.Area()\n"
        "dm = gr.DebugModel()\n"
        "dm.addBox((-1, -1, -1), (1, 1, 1), 0xFFFF0000)\n"
        "dm.addLine((0, 0, 0), (1, 1, 1), (0, 1, 0, 1))\n"
        "dm.setArea(a)\n"
        "dm.update()\n"
        "r2 = gr.Render2d()\n"
        "frames = [0]\n"
        "def advance(*args):\n"
        "    frames[0] += 1\n"
        "    d.clear(gr.CLEAR_COLOR, 0xFF000000)\n"
        "    r2.begin()\n"
        "    r2.drawRect(20, 200, 60, 230, 0xFF00FF00)\n"
        "    r2.drawText(80, 200, 'debug', 0xFFFFFFFF)\n"
        "    r2.end()\n"
        // The overlay shows its first graph once the first samples reached
        // it, which on a loaded machine can take more than a few frames.
        "    if frames[0] >= 4:\n"
        "        i = d.readColorBuffer(gr.FORMAT_ARGB_8888, 320, 240)\n"
        // The graph's left edge at x 4 from y 48 to 192 (a 320 x 240 frame).
        "        edge = any(i.getPixel(x, 120) & 0xFFFFFF == 0xFFFFFF for x in range(3, 6))\n"
        "        if edge or frames[0] >= 2000:\n"
        "            print('rect', hex(i.getPixel(40, 215)))\n"
        "            print('edge', edge)\n"
        "            print('text', sum(1 for x in range(80, 130) for y in range(200, 214) if i.getPixel(x, y) & 0xFFFFFF) > 10)\n"
        "            event.shutdown()\n"
        "    d.present()\n"
        "event.register(event.ADVANCE, advance)\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "validate True");
    EXPECT_HAS(r.out, "rect 0xff00ff00");
    EXPECT_HAS(r.out, "edge True");
    EXPECT_HAS(r.out, "text True");
}

// What the back end keeps between draws, seen by a script through the real
// program, headless: textures and targets still bound when the device goes or
// is reset, cached views of released cameras, the 2D renderer's projection
// after an empty batch, the shader quality and the filters changed after the
// first draw, and the channel order of the formats that keep red and blue the
// other way round on the device.
#include <cstdlib>
#include <iterator>
#include <string>

#include "AppScriptRun.h"
#include "Support/TestSupport.h"

namespace {

#define DEVSTATE_EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

// A device of S x S pixels and the materials the tests draw with.
std::string DeviceStatePrologue(const std::string& dir, int size) {
    return "import gr, image, os, struct, gc\n"
           "os.chdir('" + dir + "')\n"
           "S = " + std::to_string(size) + "\n"
           "d = gr.Device()\n"
           "d.setMetric(gr.METRIC_SIZE_X, S)\nd.setMetric(gr.METRIC_SIZE_Y, S)\nd.setMode(gr.MODE_WINDOWED)\n"
           "print('validate', d.validate())\n"
           "BG = 0xFF336699\n"
           "def effect(name, body):\n"
           "    open(name, 'w').write(body + 'technique medium_base { pass p0 < bool AutoGenVS = true; '\n"
           "        'string TexGen[1] = {\"texCoord0\"}; > { PixelShader = compile ps_2_0 ps(); } }\\n')\n"
           "    return gr.Material(name, None)\n"
           "red = effect('red.fx', 'float4 ps(float2 uv : TEXCOORD0) : COLOR { return float4(1, 0, 0, 1); }\\n')\n"
           "blue = effect('blue.fx', 'float4 ps(float2 uv : TEXCOORD0) : COLOR { return float4(0, 0, 1, 1); }\\n')\n"
           "open('texels.fx', 'w').write('texture baseTex < string Name = \"base\"; >;\\n'\n"
           "    'sampler s < string Texture = \"baseTex\"; > = sampler_state { Texture = <baseTex>; '\n"
           "    'MinFilter = Point; MagFilter = Point; MipFilter = None; };\\n'\n"
           "    'float4 ps(float2 uv : TEXCOORD0) : COLOR { return tex2D(s, uv); }\\n'\n"
           "    'technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >'\n"
           "    ' { PixelShader = compile ps_2_0 ps(); } }\\n')\n"
           "def texels(t):\n"
           "    return gr.Material('texels.fx', (t,))\n"
           "def shot():\n"
           "    d.flush()\n"
           "    return d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S)\n"
           "def columns(i, colour):\n"
           "    return [x for x in range(S) if i.getPixel(x, S // 2) == colour]\n";
}

struct DeviceStateRun {
    AppScriptResult result;
    std::string dir;
};

DeviceStateRun DeviceStateRunScript(const std::string& body, int size = 64) {
    char tmpl[] = "/tmp/zx-devstate-XXXXXX";
    if (!mkdtemp(tmpl))
        return {{-1, "mkdtemp failed"}, ""};
    const std::string dir = tmpl;
    DeviceStateRun run{AppRunScript(DeviceStatePrologue(dir, size) + body), dir};
    (void)!system(("rm -rf '" + dir + "'").c_str());
    return run;
}

// ---------------------------------------------------------------------------
// Teardown and reset with textures still bound

TEST(AppGrDeviceState, TexturesAndTargetsStillBoundAtTheEndOrAtAReset) {
    struct Case {
        const char* name;
        const char* code;
    } const cases[] = {
        // Each bind slot, the script ending with the texture bound.
        {"slot 0 at the end", "d.bindTexture(t, 0)\n"},
        {"slot 1 at the end", "d.bindTexture(t, 1)\n"},
        {"slot 2 at the end", "d.bindTexture(t, 2)\n"},
        // The device object deleted while a texture is bound, the run going on.
        {"slot 0, device deleted", "d.bindTexture(t, 0)\ndel d\ngc.collect()\n"},
        {"slot 2, device deleted", "d.bindTexture(t, 2)\ndel d\ngc.collect()\n"},
        // A reset with a texture bound, then a frame with it still bound.
        {"slot 1 across a reset",
         "d.bindTexture(t, 1)\nd.setMetric(gr.METRIC_SIZE_X, 80)\nprint('reset', d.validate())\n"
         "d.clear(gr.CLEAR_COLOR, BG)\nd.drawQuad(0, 0, 1, 1, 0, red)\nd.present()\n"},
        // A render target still set when the script ends, after a present.
        {"target at the end",
         "rt = gr.createRenderTarget(32, 32, gr.FORMAT_ARGB_8888)\nd.setRenderTarget(rt, True)\n"
         "d.clear(gr.CLEAR_COLOR, BG)\nd.present()\n"},
        {"target, device deleted",
         "rt = gr.createRenderTarget(32, 32, gr.FORMAT_ARGB_8888)\nd.setRenderTarget(rt, True)\n"
         "d.clear(gr.CLEAR_COLOR, BG)\nd.present()\ndel d\ngc.collect()\n"},
        {"target and depth texture at the end",
         "rt = gr.createRenderTarget(32, 32, gr.FORMAT_ARGB_8888)\nz = gr.createDepthTexture(32, 32)\n"
         "d.setRenderTargetAndDepth(rt, z)\nd.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\nd.present()\n"},
        // A target set, the frame presented, then a reset.
        {"target across a reset",
         "rt = gr.createRenderTarget(32, 32, gr.FORMAT_ARGB_8888)\nd.setRenderTarget(rt, True)\n"
         "d.clear(gr.CLEAR_COLOR, BG)\nd.present()\nd.setMetric(gr.METRIC_SIZE_X, 80)\nprint('reset', d.validate())\n"
         "d.setRenderTarget(None, True)\nd.clear(gr.CLEAR_COLOR, BG)\nd.present()\n"},
        // A post-processing pass drew into a surface outside begin/end, the
        // frame was presented, then the device was reset.
        {"post surface across a reset",
         "import post\npost.create()\npost.clear(post.SURFACE_RT_SCREEN_A, gr.CLEAR_COLOR, 0xFF808080)\n"
         "post.copy(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_SCREEN_B)\nd.present()\n"
         "d.setMetric(gr.METRIC_SIZE_X, 80)\nprint('reset', d.validate())\n"
         "d.clear(gr.CLEAR_COLOR, BG)\nd.present()\n"},
    };
    for (const Case& c : cases) {
        const DeviceStateRun run = DeviceStateRunScript(
            std::string("t = gr.Texture(image.create(gr.FORMAT_ARGB_8888, 8, 8))\n") + c.code + "print('done')\n");
        EXPECT_EQ(run.result.code, 0) << c.name << "\n" << run.result.out;
        DEVSTATE_EXPECT_HAS(run.result.out, "done");
        EXPECT_EQ(run.result.out.find("refCount"), std::string::npos) << c.name << "\n" << run.result.out;
        EXPECT_EQ(run.result.out.find("reset False"), std::string::npos) << c.name << "\n" << run.result.out;
    }
}

// A depth texture set with its target is let go from the script in both
// ways (the back buffer again, or None for both), after which the texture
// can go and the back buffer still tests depth: the nearer box hides the
// farther one.
TEST(AppGrDeviceState, ADepthTextureIsLetGo) {
    for (const char* back : {"d.setRenderTarget(None, True)\n", "d.setRenderTargetAndDepth(None, None)\n"}) {
        const DeviceStateRun run = DeviceStateRunScript(
            std::string("rt = gr.createRenderTarget(S, S, gr.FORMAT_ARGB_8888)\nz = gr.createDepthTexture(S, S)\n"
                        "d.setRenderTargetAndDepth(rt, z)\nd.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\n"
                        "d.drawQuad(0, 0, 1, 1, 0, red)\nd.present()\n") +
            back +
            "del z\ngc.collect()\n"
            "a = gr.Area()\nc = gr.Camera()\nc.setArea(a)\nc.lookAt((0, -300, 0), (0, 0, 0), (0, 0, -1))\n"
            "far = gr.buildBox((-200, 100, -200), (200, 150, 200), blue)\n"
            "near = gr.buildBox((-60, -100, -60), (60, -60, 60), red)\n"
            "far.setArea(a)\nnear.setArea(a)\n"
            "d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\nd.renderFromCamera(c)\ni = shot()\nd.present()\n"
            "print('nearer', hex(i.getPixel(S // 2, S // 2)))\n"
            "try:\n    d.setRenderTargetAndDepth(None, gr.createDepthTexture(8, 8))\n"
            "except ValueError as e:\n    print('refused', e)\n");
        EXPECT_EQ(run.result.code, 0) << back << run.result.out;
        DEVSTATE_EXPECT_HAS(run.result.out, "nearer 0xffff0000");
        DEVSTATE_EXPECT_HAS(run.result.out, "refused setRenderTargetAndDepth: a depth texture needs a colour target");
    }
}

// ---------------------------------------------------------------------------
// Cached views of released frusta

// A scene drawn from one side, released, and a new camera on the other side:
// the box left of the middle from the first camera shows right of it from
// the second, in the first frame and in the next.
TEST(AppGrDeviceState, ANewCameraDrawsWithItsOwnView) {
    const DeviceStateRun run = DeviceStateRunScript(
        "def frame(eye):\n"
        "    a = gr.Area()\n"
        "    c = gr.Camera()\n"
        "    c.setArea(a)\n"
        "    c.lookAt(eye, (0, 0, 0), (0, 0, -1))\n"
        "    b = gr.buildBox((-120, -20, -20), (-80, 20, 20), red)\n"
        "    b.setArea(a)\n"
        "    d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\n"
        "    d.renderFromCamera(c)\n"
        "    i = shot()\n"
        "    d.present()\n"
        "    b.setArea(None)\n"
        "    cols = columns(i, 0xFFFF0000)\n"
        "    return (min(cols) < S // 2 < max(cols), min(cols) > S // 2, max(cols) < S // 2) if cols else 'nothing'\n"
        "print('first', frame((0, -300, 0)))\n"
        "gc.collect()\n"
        "print('other side', frame((0, 300, 0)))\n"
        "print('again', frame((0, 300, 0)))\n",
        128);
    EXPECT_EQ(run.result.code, 0) << run.result.out;
    // From -y the box at x -100 is left of the middle; from +y it is right.
    DEVSTATE_EXPECT_HAS(run.result.out, "first (False, False, True)");
    DEVSTATE_EXPECT_HAS(run.result.out, "other side (False, True, False)");
    DEVSTATE_EXPECT_HAS(run.result.out, "again (False, True, False)");
}

// A depth buffer starts cleared: a quad drawn before any depth clear shows,
// on a new device, after a reset and into a target with a new depth texture.
TEST(AppGrDeviceState, DrawingBeforeTheFirstDepthClear) {
    const DeviceStateRun run = DeviceStateRunScript(
        "def centre():\n"
        "    i = shot()\n"
        "    d.present()\n"
        "    return hex(i.getPixel(S // 2, S // 2))\n"
        "d.clear(gr.CLEAR_COLOR, BG)\nd.drawQuad(0, 0, 1, 1, 0, red)\nprint('new device', centre())\n"
        "d.setMetric(gr.METRIC_SIZE_X, 80)\nprint('reset', d.validate())\n"
        "d.clear(gr.CLEAR_COLOR, BG)\nd.drawQuad(0, 0, 1, 1, 0, red)\nprint('after a reset', centre())\n"
        "rt = gr.createRenderTarget(S, S, gr.FORMAT_ARGB_8888)\nz = gr.createDepthTexture(S, S)\n"
        "d.setRenderTargetAndDepth(rt, z)\nd.clear(gr.CLEAR_COLOR, BG)\nd.drawQuad(0, 0, 1, 1, 0, red)\n"
        "d.setRenderTarget(None, True)\nd.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\n"
        "d.drawQuad(0, 0, 1, 1, 0, texels(rt))\nprint('new depth texture', centre())\n");
    EXPECT_EQ(run.result.code, 0) << run.result.out;
    DEVSTATE_EXPECT_HAS(run.result.out, "new device 0xffff0000");
    DEVSTATE_EXPECT_HAS(run.result.out, "reset True");
    DEVSTATE_EXPECT_HAS(run.result.out, "after a reset 0xffff0000");
    DEVSTATE_EXPECT_HAS(run.result.out, "new depth texture 0xffff0000");
}

// drawQuad(0, 0, 1, 1) right after a released camera covers the whole
// target.
TEST(AppGrDeviceState, AWholeTargetQuadAfterAReleasedCamera) {
    const DeviceStateRun run = DeviceStateRunScript(
        "a = gr.Area()\nc = gr.Camera()\nc.setArea(a)\nc.lookAt((0, -300, 0), (0, 0, 0), (0, 0, -1))\n"
        "b = gr.buildBox((-60, -60, -60), (60, 60, 60), blue)\nb.setArea(a)\n"
        "d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\nd.renderFromCamera(c)\nd.present()\n"
        "b.setArea(None)\ndel a, c, b\ngc.collect()\n"
        "d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\nd.drawQuad(0, 0, 1, 1, 0, red)\ni = shot()\nd.present()\n"
        "print('covered', sum(1 for x in range(S) for y in range(S) if i.getPixel(x, y) == 0xFFFF0000), 'of', S * S)\n");
    EXPECT_EQ(run.result.code, 0) << run.result.out;
    DEVSTATE_EXPECT_HAS(run.result.out, "covered 4096 of 4096");
}

// Every Render2d end sets the projection of its own rectangle, an empty
// batch in between included.
TEST(AppGrDeviceState, Render2dAfterAnEmptyBatch) {
    const DeviceStateRun run = DeviceStateRunScript(
        "r2 = gr.Render2d()\n"
        "d.clear(gr.CLEAR_COLOR, BG)\nr2.begin((32, 32))\nr2.drawRect(0, 0, 16, 16, 0xFF00FF00)\nr2.end()\nd.present()\n"
        "d.clear(gr.CLEAR_COLOR, BG)\nr2.begin()\nr2.end()\nd.present()\n"
        "d.clear(gr.CLEAR_COLOR, BG)\nr2.begin((128, 128))\nr2.drawRect(0, 0, 64, 64, 0xFF00FF00)\nr2.end()\n"
        "i = shot()\nd.present()\n"
        "print('quarter', sum(1 for x in range(S) for y in range(S) if i.getPixel(x, y) == 0xFF00FF00), "
        "hex(i.getPixel(S // 4, S // 4)), hex(i.getPixel(3 * S // 4, 3 * S // 4)))\n");
    EXPECT_EQ(run.result.code, 0) << run.result.out;
    // 64 x 64 of 128 x 128 is the top-left quarter of the 64 x 64 frame.
    DEVSTATE_EXPECT_HAS(run.result.out, "quarter 1024 0xff00ff00 0xff336699");
}

// ---------------------------------------------------------------------------
// Settings changed after the first draw

// The shader quality picks the technique again when it changes after the
// first draw: high quality draws red, low quality blue, and back.
TEST(AppGrDeviceState, ShaderQualityChangedAfterTheFirstDraw) {
    const DeviceStateRun run = DeviceStateRunScript(
        "open('q.fx', 'w').write('float4 hi(float2 uv : TEXCOORD0) : COLOR { return float4(1, 0, 0, 1); }\\n'\n"
        "    'float4 lo(float2 uv : TEXCOORD0) : COLOR { return float4(0, 0, 1, 1); }\\n'\n"
        "    'technique high_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >'\n"
        "    ' { PixelShader = compile ps_2_0 hi(); } }\\n'\n"
        "    'technique low_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >'\n"
        "    ' { PixelShader = compile ps_2_0 lo(); } }\\n')\n"
        "q = gr.Material('q.fx', None)\n"
        "def draw():\n"
        "    d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\n"
        "    d.drawQuad(0, 0, 1, 1, 0, q)\n"
        "    i = shot()\n"
        "    d.present()\n"
        "    return hex(i.getPixel(S // 2, S // 2))\n"
        "print('quality 3', draw())\n"
        "d.setMetric(9, 1)\nd.validate()\n"
        "print('quality 1', draw())\n"
        "d.setMetric(9, 3)\nd.validate()\n"
        "print('quality 3 again', draw())\n");
    EXPECT_EQ(run.result.code, 0) << run.result.out;
    DEVSTATE_EXPECT_HAS(run.result.out, "quality 3 0xffff0000");
    DEVSTATE_EXPECT_HAS(run.result.out, "quality 1 0xff0000ff");
    DEVSTATE_EXPECT_HAS(run.result.out, "quality 3 again 0xffff0000");
}

// The anisotropic metric (12) set after the first draw takes effect: the file
// shader asks for the nearest mip level, anisotropic filtering replaces its
// filters. A 64 x 64 texture whose levels are red, green, blue ... drawn on
// 38 x 38 pixels shows level 1 (green) with the file's filter and another
// colour once the anisotropic filter is in place.
TEST(AppGrDeviceState, FilteringChangedAfterTheFirstDraw) {
    const DeviceStateRun run = DeviceStateRunScript(
        "LEVELS = [0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF, 0xFFFF00FF, 0xFFFFFFFF]\n"
        "head = struct.pack('<4s7I', b'DDS ', 124, 0x21007, 64, 64, 0, 0, 7) + bytes(44)\n"
        "head += struct.pack('<8I', 32, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000)\n"
        "head += struct.pack('<5I', 0x401008, 0, 0, 0, 0)\n"
        "open('mips.dds', 'wb').write(head + b''.join(struct.pack('<I', c) * ((64 >> l) ** 2)\n"
        "                                         for l, c in enumerate(LEVELS)))\n"
        "open('nearest.fx', 'w').write('texture baseTex < string Name = \"base\"; >;\\n'\n"
        "    'sampler s < string Texture = \"baseTex\"; > = sampler_state { Texture = <baseTex>; '\n"
        "    'MinFilter = Linear; MagFilter = Linear; MipFilter = Point; };\\n'\n"
        "    'float4 ps(float2 uv : TEXCOORD0) : COLOR { return tex2D(s, uv); }\\n'\n"
        "    'technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >'\n"
        "    ' { PixelShader = compile ps_2_0 ps(); } }\\n')\n"
        "m = gr.Material('nearest.fx', (gr.Texture('mips.dds'),))\n"
        "def draw():\n"
        "    d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\n"
        "    d.drawQuad(0, 0, 0.6, 0.6, 0, m)\n"
        "    i = shot()\n"
        "    d.present()\n"
        "    return 'level 1' if i.getPixel(S * 3 // 10, S * 3 // 10) == 0xFF00FF00 else 'other'\n"
        "print('nearest level', draw())\n"
        "d.setMetric(12, 1)\nd.validate()\n"
        "print('anisotropic', draw())\n"
        "d.setMetric(12, 0)\nd.validate()\n"
        "print('nearest again', draw())\n");
    EXPECT_EQ(run.result.code, 0) << run.result.out;
    DEVSTATE_EXPECT_HAS(run.result.out, "nearest level level 1");
    DEVSTATE_EXPECT_HAS(run.result.out, "anisotropic other");
    DEVSTATE_EXPECT_HAS(run.result.out, "nearest again level 1");
}

// ---------------------------------------------------------------------------
// Channel order across the device boundary

// Every format the device holds, as a texture (uploaded, drawn, read back)
// and, where it can be one, as a render target (drawn into, read back,
// saved): red stays red, green green and blue blue. "ARGB 16161616" and
// "ARGB 2101010" textures come from DDS files written here with the image
// library's channel order.
TEST(AppGrDeviceState, ChannelsKeepTheirPlaceInEveryFormat) {
    const DeviceStateRun run = DeviceStateRunScript(
        "COLOURS = [0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF]\n"
        "def dds(name, fourcc, texel, size):\n"
        "    head = struct.pack('<4s7I', b'DDS ', 124, 0x1007, 4, 4, 0, 0, 0) + bytes(44)\n"
        "    head += struct.pack('<8I', 32, 0x4, fourcc, 0, 0, 0, 0, 0) + struct.pack('<5I', 0x1000, 0, 0, 0, 0)\n"
        "    open(name, 'wb').write(head + b''.join(texel(COLOURS[x]) for y in range(4) for x in range(4)))\n"
        "def split(c):\n"
        "    return ((c >> 16) & 255, (c >> 8) & 255, c & 255)\n"
        "def w16(c):\n"
        "    r, g, b = split(c)\n"
        "    return struct.pack('<4H', b * 257, g * 257, r * 257, 65535)\n"
        "def w10(c):\n"
        "    r, g, b = split(c)\n"
        "    return struct.pack('<I', (3 << 30) | (r * 1023 // 255) << 20 | (g * 1023 // 255) << 10 | (b * 1023 // 255))\n"
        "def near(a, b):\n"
        "    return all(abs(x - y) <= 40 for x, y in zip(split(a), split(b)))\n"
        "def texture(fmt):\n"
        "    if fmt == gr.FORMAT_ARGB_16161616:\n"
        "        dds('t0.dds', 36, w16, 8)\n"
        "        return gr.Texture('t0.dds', gr.TEXTURE_DISABLE_MIP_MAPPING)\n"
        "    if fmt == gr.FORMAT_ARGB_2101010:\n"
        "        dds('t1.dds', 31, w10, 4)\n"
        "        return gr.Texture('t1.dds', gr.TEXTURE_DISABLE_MIP_MAPPING)\n"
        "    img = image.create(gr.FORMAT_ARGB_8888, 4, 4)\n"
        "    for y in range(4):\n"
        "        for x in range(4):\n"
        "            img.setPixel(x, y, COLOURS[x])\n"
        "    img.save('t%d.dds' % fmt, fmt)\n"
        "    return gr.Texture('t%d.dds' % fmt, gr.TEXTURE_DISABLE_MIP_MAPPING)\n"
        "def drawn(i):\n"
        "    return [i.getPixel(x * S // 4 + S // 8, S // 2) for x in range(4)]\n"
        "def check(what, fmt, got):\n"
        "    ok = all(near(g, c) for g, c in zip(got, COLOURS))\n"
        "    print(what, fmt, 'ok' if ok else 'wrong ' + ' '.join(hex(g) for g in got))\n"
        "for fmt in (gr.FORMAT_ARGB_16161616, gr.FORMAT_ARGB_2101010, gr.FORMAT_ARGB_8888, gr.FORMAT_XRGB_8888,\n"
        "            gr.FORMAT_ARGB_4444, gr.FORMAT_ARGB_1555, gr.FORMAT_RGB_565, gr.FORMAT_RGB_555):\n"
        "    m = texels(texture(fmt))\n"
        "    d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\n    d.drawQuad(0, 0, 1, 1, 0, m)\n    i = shot()\n    d.present()\n"
        "    check('texture', fmt, drawn(i))\n"
        "    if fmt in (gr.FORMAT_ARGB_16161616, gr.FORMAT_ARGB_2101010, gr.FORMAT_ARGB_8888, gr.FORMAT_XRGB_8888,\n"
        "               gr.FORMAT_RGB_565):\n"
        "        rt = gr.createRenderTarget(S, S, fmt)\n"
        "        d.setRenderTarget(rt, True)\n"
        "        d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\n        d.drawQuad(0, 0, 1, 1, 0, m)\n"
        "        i = shot()\n        d.present()\n"
        "        check('target', fmt, drawn(i))\n"
        "        d.setRenderTarget(None, True)\n"
        "        name = 'rt%d.tga' % fmt\n"
        "        print('saved', fmt, rt.save(name))\n"
        "        check('file', fmt, drawn(image.load(name)))\n"
        "        d.setRenderTarget(rt, True)\n"
        "        d.clear(gr.CLEAR_COLOR, 0xFFFF0000)\n        i = shot()\n        d.present()\n"
        "        check('cleared', fmt, [i.getPixel(1, 1)] + COLOURS[1:])\n"
        "        d.setRenderTarget(None, True)\n");
    EXPECT_EQ(run.result.code, 0) << run.result.out;
    for (int fmt : {0, 1, 2, 3, 4, 5, 7, 8})
        DEVSTATE_EXPECT_HAS(run.result.out, "texture " + std::to_string(fmt) + " ok");
    for (int fmt : {0, 1, 2, 3, 7}) {
        const std::string f = std::to_string(fmt);
        DEVSTATE_EXPECT_HAS(run.result.out, "target " + f + " ok");
        DEVSTATE_EXPECT_HAS(run.result.out, "saved " + f + " True");
        DEVSTATE_EXPECT_HAS(run.result.out, "file " + f + " ok");
        DEVSTATE_EXPECT_HAS(run.result.out, "cleared " + f + " ok");
    }
}

// ---------------------------------------------------------------------------
// A device that did not start

// The GL driver cannot be loaded (its folder is empty), so validate() returns
// False: every call that draws, presents, reads back or switches targets on
// that device then gives an error or draws nothing, and the run goes on to the
// end it asked for, atexit functions included (it used to end at an engine
// check in the back end's clear).
TEST(AppGrDeviceState, DrawingOnADeviceThatDidNotStart) {
    char tmpl[] = "/tmp/zx-nodriver-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    const char* const calls[] = {
        "d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, 0xFF00FF00)",
        "d.setViewport((0, 0, 0.5, 0.5))",
        "d.drawQuad(0, 0, 1, 1, 0, red)",
        "d.renderFromCamera(cam)",
        "d.setRenderTarget(rt, True)",
        "d.setRenderTargetAndDepth(rt, depth)",
        "d.setRenderTarget(None, True)",
        "d.clear(gr.CLEAR_COLOR, 0xFF00FF00)",
        "d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S)",
        "d.flush()",
        "d.present()",
        ("(lambda r: (r.begin(), r.drawRect(0, 0, 8, 8, 0xFFFFFFFF), r.drawText(1, 1, 'x', 0xFFFFFFFF), r.end()))"
         "(gr.Render2d())"),
        "(post.create(), post.begin(), post.end(), post.destroy())",
        "console.Console(d).render(0.1)",
        "misc.renderCubemap(cam, (0, 0, 0), gr.FORMAT_ARGB_8888, 8)",
        "rt.save('rt.png')",
        "d.validate()",
        "(d.clear(gr.CLEAR_COLOR, 0), d.present())",
    };
    std::string script =
        "import atexit, os, sys, gr, post, console, misc\n"
        "os.chdir('" + dir + "')\n"  // the files below; no driver among them
        "def err(f):\n"
        "    try:\n"
        "        f()\n"
        "        return 'none'\n"
        "    except Exception as e:\n"
        "        return type(e).__name__\n"
        "atexit.register(lambda: print('atexit ran', flush=True))\n"
        "S = 64\n"
        "d = gr.Device()\n"
        "d.setMetric(gr.METRIC_SIZE_X, S)\nd.setMetric(gr.METRIC_SIZE_Y, S)\nd.setMode(gr.MODE_WINDOWED)\n"
        "print('validate', d.validate(), flush=True)\n"
        "open('red.fx', 'w').write('float4 ps(float2 uv : TEXCOORD0) : COLOR { return float4(1, 0, 0, 1); }\\n'\n"
        "    'technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >'\n"
        "    ' { PixelShader = compile ps_2_0 ps(); } }\\n')\n"
        "red = gr.Material('red.fx', None)\n"
        "rt = gr.createRenderTarget(16, 16, gr.FORMAT_ARGB_8888)\n"
        "depth = gr.createDepthTexture(16, 16)\n"
        "area = gr.Area()\ncam = gr.Camera()\ncam.setArea(area)\n"
        "cam.lookAt((0, -300, 0), (0, 0, 0), (0, 0, -1))\n"
        "calls = [\n";
    for (const char* call : calls)
        script += std::string("    lambda: ") + call + ",\n";
    script += "]\n"
              "for n, call in enumerate(calls):\n"
              "    print('call', n, err(call), flush=True)\n"
              "print('done', flush=True)\n"
              "sys.exit(3)\n";
    const AppScriptResult r = AppRunScript(script, 300, "-u DISPLAY LIBGL_DRIVERS_PATH='" + dir + "'");
    (void)!system(("rm -rf '" + dir + "'").c_str());
    EXPECT_EQ(r.code, 3) << r.out;
    DEVSTATE_EXPECT_HAS(r.out, "validate False\n");
    for (size_t n = 0; n < std::size(calls); ++n)
        DEVSTATE_EXPECT_HAS(r.out, "call " + std::to_string(n) + " ");
    DEVSTATE_EXPECT_HAS(r.out, "done\n");
    DEVSTATE_EXPECT_HAS(r.out, "atexit ran\n");
}

}  // namespace

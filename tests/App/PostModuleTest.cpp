// The `post` module through start scripts in the real program, without a
// display (off-screen GL device): its constants and doc strings, surfaces,
// passes on pictures the script checks against its own arithmetic, the
// render scale and letterbox, misuse raising instead of ending the process,
// and the context's DESTROY releasing what post.create and the passes made
// (a handle left at exit would end the program with a leak report).
#include <cstdlib>
#include <fstream>
#include <string>

#include "Support/TestSupport.h"

namespace {

// Writes the script to a fresh directory, runs the real program on it and returns what TestShell
// captured. When mkdtemp fails, code is left untouched, so callers start it at -1 to make the
// later comparison with 0 fail. The directory is gone by the time this returns: anything the
// script saves has to be checked inside the script.
std::string RunPostScript(const std::string& script, int* code) {
    // The two escaped bytes are UTF-8 for one non-ASCII letter, so the start script and the saved
    // pictures go through a path that is not plain ASCII. mkdtemp rewrites the six X characters in
    // place, which is why this is a writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/zx-post-\xc3\xa5-XXXXXX";
    if (!mkdtemp(tmpl))
        return "mkdtemp failed";
    const std::string dir = tmpl;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the program opens the file. The TMP line goes first, which moves every script line down by
    // one in Python tracebacks.
    std::ofstream(dir + "/start.py") << "TMP = '" << dir << "'\n" << script;
    // A hang ends after 120 seconds with status 124 from timeout, which fails the exit code check
    // instead of blocking the run. The single quotes keep each path one shell word, so the
    // template above must not contain a quote.
    const std::string out = TestShell("cd '" + dir + "' && env -u DISPLAY -u WAYLAND_DISPLAY timeout 120 '" +
                                          std::string(ZX_PROGRAM_PATH) + "' '" + dir + "/start.py'",
                                      code);
    (void)!system(("rm -rf '" + dir + "'").c_str());
    return out;
}

// Looks for part anywhere in the output, so the order of the printed lines is not checked. It is
// non-fatal and prints the whole output on failure; text is evaluated again then, so pass a
// variable, not a call.
#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

// attempt turns an exception into a printed line with its type and message, so one script can go
// through many failures and still reach its end. rgb drops alpha: 0xFF336699 gives (51, 102, 153).
// q clamps to 0..1 before scaling to bytes, as a colour target does, so expected sums above 1
// become 255.
const char* const kPrologue =
    "import gr, post, core, os\n"
    "def attempt(name, fn):\n"
    "    try:\n"
    "        print(name, 'ok', fn())\n"
    "    except Exception as e:\n"
    "        print(name, type(e).__name__, e)\n"
    "def rgb(c):\n"
    "    return tuple((c >> s) & 255 for s in (16, 8, 0))\n"
    "def q(values):\n"
    "    return tuple(round(min(1.0, max(0.0, v)) * 255) for v in values)\n"
    "def t2(v):\n"
    "    return (v.x, v.y)\n"
    "def t4(v):\n"
    "    return (v.x, v.y, v.z, v.w)\n";

// Needs the imports of kPrologue before it. read binds the surface, reads it back and calls
// post.end, since post.begin raises while a surface is bound. Its default size fits the 64 x 32
// surfaces; smaller ones need their own, such as 16 x 8 for the quarter surface.
const char* const kDevice =
    "d = gr.Device()\n"
    "d.setMetric(gr.METRIC_SIZE_X, 64)\nd.setMetric(gr.METRIC_SIZE_Y, 32)\nd.setMode(gr.MODE_WINDOWED)\n"
    "print('validate', d.validate())\n"
    "def read(surface, w=64, h=32):\n"
    "    post.setRenderTarget(surface, surface == 0)\n"
    "    i = d.readColorBuffer(gr.FORMAT_ARGB_8888, w, h)\n"
    "    post.end()\n"
    "    return i\n";

TEST(PostModule, FunctionsOnSurfacesAndTheirMisuse) {
    int code = -1;
    // The steps share one process and build on each other: the first attempt must run before
    // kDevice makes the device, and later passes reuse what A, B and Q hold. The mask 0x7FE sets
    // bits 1 to 10, leaving out surfaces 11 and 12, the shadow maps.
    const std::string out = RunPostScript(
        std::string(kPrologue) +
            "attempt('no device', lambda: post.create())\n"
            "print('constants', [post.SURFACE_BACK_BUFFER, post.SURFACE_DEPTH_TEXTURE, post.SURFACE_DEPTH_TEXTURE_24,\n"
            "    post.SURFACE_RENDER_BUFFER, post.SURFACE_RT_QUARTER_A, post.SURFACE_RT_QUARTER_B,\n"
            "    post.SURFACE_RT_SIXTEENTH_A, post.SURFACE_RT_SIXTEENTH_B, post.SURFACE_RT_SCREEN_A,\n"
            "    post.SURFACE_RT_SCREEN_B, post.SURFACE_SHADOW_MAP_0, post.SURFACE_SHADOW_MAP_1],\n"
            "    hasattr(post, 'SURFACE_RT_SCREEN_EXTRA'))\n"
            "print('docs', repr(post.add.__doc__), repr(post.copy.__doc__), repr(post.begin.__doc__))\n" +
            kDevice +
            "A, B, Q = post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_SCREEN_B, post.SURFACE_RT_QUARTER_A\n"
            "post.create(0x7FE)\n"
            "post.create()\n"
            "print('no shadow map', post.getSurfaceDims(11).x, type(post.getSurface(11)).__name__)\n"
            "attempt('shadows without a map', lambda: post.renderShadows(gr.Camera(), gr.Camera(), (0, 0, 1)))\n"
            "post.clear(A, gr.CLEAR_COLOR, 0xFF336699)\n"
            "post.copy(A, B)\n"
            "i = read(B)\n"
            "print('copy', hex(i.getPixel(3, 4)), hex(i.getPixel(63, 31)))\n"
            // Only True selects the smooth combine.
            "post.clear(Q, gr.CLEAR_COLOR, 0xFF808080)\n"
            "a = (0x33 / 255, 0x66 / 255, 0x99 / 255)\n"
            "b = 128 / 255\n"
            "post.copy(A, B)\n"
            "post.combineAddMod2(A, Q, B, 0.25, 1)\n"
            "print('plain', rgb(read(B).getPixel(5, 5)) == q([x + 0.5 * b for x in a]))\n"
            "post.combineAddMod2(A, Q, B, 0.25, True)\n"
            "s = q([1 - (1 - x) * (1 - 0.5 * b) for x in a])\n"
            "print('smooth', rgb(read(B).getPixel(5, 5)) == s)\n"
            "post.add(A, B, (0.5, 0.5, 0.5, 0.5))\n"
            "print('add', rgb(read(B).getPixel(7, 9)) == q([y / 255 + 0.5 * x for x, y in zip(a, s)]))\n"
            "post.downSample(A, Q, None)\n"
            "print('downsample', hex(read(Q, 16, 8).getPixel(1, 1) & 0xFFFFFF))\n"
            "post.downSampleHdr(A, Q, (0.1, 0.1, 0.1, 0))\n"
            "print('glare', rgb(read(Q, 16, 8).getPixel(1, 1)) == q([(x - 0.1) / 0.9 for x in a]))\n"
            "post.depthUnproject(post.SURFACE_DEPTH_TEXTURE, B, core.float4x4(), 100.0)\n"
            "print('dims', t2(post.getSurfaceDims(Q)), t2(post.getSurfaceDims(0)))\n"
            "print('back buffer', type(post.getSurface(0)).__name__)\n"
            "attempt('save nothing', lambda: post.getSurface(0).save(os.path.join(TMP, 'b.png')))\n"
            "attempt('save surface', lambda: post.getSurface(A).save(os.path.join(TMP, 'a.png')))\n"
            "attempt('surface 13', lambda: post.copy(13, A))\n"
            "attempt('surface -1', lambda: post.add(-1, A, 1.0))\n"
            "attempt('copy sizes', lambda: post.copy(0, Q))\n"
            "attempt('contrast back buffer', lambda: post.contrast(0, A, 0.5))\n"
            "attempt('tint ramp type', lambda: post.depthTint(A, 1, B, 5, 0.5))\n"
            "attempt('tint empty ramp', lambda: post.depthTint(A, 1, B, post.getSurface(0), 0.5))\n"
            "attempt('unproject matrix', lambda: post.depthUnproject(1, B, (1, 2, 3, 4), 100.0))\n"
            "attempt('render camera', lambda: post.render(A, 5))\n"
            "attempt('shadow camera', lambda: post.renderShadows(gr.Camera(), 5, (0, 0, 1)))\n"
            "attempt('scale 0', lambda: post.setRenderScale(0))\n"
            "attempt('aspect', lambda: post.setRenderScale(1, -1))\n"
            "attempt('shadow dims', lambda: post.setShadowDims(1000))\n"
            "attempt('hdr offset', lambda: post.combineHdr(A, Q, B, 1.0, 1.0))\n"
            "attempt('arguments', lambda: post.copy(A))\n"
            "attempt('begin while bound', lambda: (post.setRenderTarget(A, False), post.begin()))\n"
            "post.end()\n"
            "print('begin', post.begin())\n"
            // The render scale and the letterbox.
            "post.setRenderScale(1, 4)\n"
            "print('aspect begin', post.begin(), t4(post.getScreenViewport()), t2(post.getSurfaceDims(A)))\n"
            "post.setRenderScale(0.5)\n"
            "print('scale begin', post.begin(), t2(post.getSurfaceDims(A)), t2(post.getSurfaceDims(Q)))\n"
            "post.setRenderScale(1)\n"
            "post.begin()\n"
            "post.destroy()\n"
            "attempt('destroyed', lambda: post.getSurface(A).save(os.path.join(TMP, 'c.png')))\n"
            // Made again, and left for the context's end.
            "post.create(0x600)\n"
            "post.copy(A, B)\n"
            "print('done')\n",
        &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_HAS(out,
               "no device RuntimeError create: make and validate a gr.Device first (post-processing draws on it).");
    // The numbering has a gap at 6, and the script also checks that the name
    // SURFACE_RT_SCREEN_EXTRA is not exposed.
    EXPECT_HAS(out, "constants [0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12] False");
    EXPECT_HAS(out, "docs 'add(source, dest, amount)\\n\\nAdd source to dest modulated by amount.' "
                    "'copy(source, dest)' 'begin() -> bool'");
    EXPECT_HAS(out, "validate True");
    // Size and texture object are returned even for a surface that was not created, so neither
    // shows that it exists.
    EXPECT_HAS(out, "no shadow map 1024.0 Texture");
    EXPECT_HAS(out, "shadows without a map ValueError renderShadows: shadow map 0 does not exist");
    EXPECT_HAS(out, "copy 0xff336699 0xff336699");
    // 0.25 doubled is 0.5, and half of 128 is 64, so (51, 102, 153) becomes (115, 166, 217).
    EXPECT_HAS(out, "plain True");
    // The smooth form multiplies the inverses: red is 1 - 0.8 * 0.749 = 0.401, or 102, and the
    // full result is (102, 140, 179).
    EXPECT_HAS(out, "smooth True");
    // Adds half of A to the smooth result still in B. Blue would be 179 + 76.5, just above 255, so
    // this also covers clamping.
    EXPECT_HAS(out, "add True");
    EXPECT_HAS(out, "downsample 0x336699");
    // Subtracts the threshold and stretches the rest back to full range: (0.2 - 0.1) / 0.9 gives
    // 28 for red, and the whole colour is (28, 85, 142).
    EXPECT_HAS(out, "glare True");
    EXPECT_HAS(out, "dims (16.0, 8.0) (64.0, 32.0)");
    EXPECT_HAS(out, "back buffer Texture");
    EXPECT_HAS(out, "save nothing ValueError save: the texture holds no engine texture.");
    EXPECT_HAS(out, "save surface ok True");
    // 13 is the first number past the last constant, 12.
    EXPECT_HAS(out, "surface 13 ValueError copy: surface 13 is not a post.SURFACE_* number");
    EXPECT_HAS(out, "surface -1 ValueError add: surface -1");
    EXPECT_HAS(out, "copy sizes ValueError copy: surface 0 (64 x 32) is copied by the device");
    EXPECT_HAS(out, "contrast back buffer ValueError");
    EXPECT_HAS(out, "tint ramp type TypeError Expected gr.Texture.");
    EXPECT_HAS(out, "tint empty ramp ValueError depthTint: the ramp holds no engine texture.");
    EXPECT_HAS(out, "unproject matrix TypeError depthUnproject expected a core.float4x4.");
    EXPECT_HAS(out, "render camera TypeError Expected a gr.Camera.");
    EXPECT_HAS(out, "shadow camera TypeError Expected a gr.Camera.");
    EXPECT_HAS(out, "scale 0 ValueError");
    EXPECT_HAS(out, "aspect ValueError");
    EXPECT_HAS(out, "shadow dims ValueError setShadowDims: dims must be a power of two");
    EXPECT_HAS(out, "hdr offset ValueError");
    EXPECT_HAS(out, "arguments TypeError");
    // The attempt leaves A bound on purpose, so the script has to call post.end before the next
    // begin can succeed.
    EXPECT_HAS(out, "begin while bound RuntimeError begin: a surface is still the render target");
    EXPECT_HAS(out, "begin True");
    // 64 wide at aspect 4 gives 16 high. Centred in 32 rows, that leaves 8 above and below, hence
    // 0.25 to 0.75.
    EXPECT_HAS(out, "aspect begin True (0.0, 0.25, 1.0, 0.75) (64.0, 16.0)");
    // Leaving out the aspect drops the letterbox: half of 64 x 32 is 32 x 16, where a kept aspect
    // of 4 would give a height of 8.
    EXPECT_HAS(out, "scale begin True (32.0, 16.0) (8.0, 4.0)");
    EXPECT_HAS(out, "destroyed ValueError save: the texture holds no engine texture.");
    // Printed last, so it shows the script got past the second create. Its mask 0x600 is bits 9
    // and 10, the A and B that the final copy uses.
    EXPECT_HAS(out, "done");
}

// Passes without post.create make models of their own: the context's end
// releases them too, and a destroy without a create does nothing.
TEST(PostModule, PassesAloneLeaveNothingAtExit) {
    int code = -1;
    // Surfaces 9 and 10 are used here before any create. The later mask 0x1800 is bits 11 and 12,
    // the two shadow maps.
    const std::string out = RunPostScript(std::string(kPrologue) + kDevice +
                                              "post.destroy()\n"
                                              "post.clear(0, gr.CLEAR_COLOR, 0xFF204060)\n"
                                              "post.copy(9, 10)\n"
                                              "post.blurHorizontal(9, 0)\n"
                                              "post.mod2x(9, 0, 0.5)\n"
                                              "print('begin', post.begin())\n"
                                              // Shadows into the shadow maps of a later create.
                                              "post.create(0x1800)\n"
                                              "post.setShadowDims(64)\n"
                                              "a = gr.Area()\nc = gr.Camera()\nc.setArea(a)\n"
                                              "c.lookAt((0, -10, 0), (0, 0, 0), (0, 0, -1))\n"
                                              "attempt('shadows', lambda: post.renderShadows(c, gr.Camera(), (0, 0.6, 0.8)))\n"
                                              "attempt('shadow direction', lambda: post.renderShadows(c, c, (0, 0, 2)))\n"
                                              "print('shadow dims', t2(post.getSurfaceDims(post.SURFACE_SHADOW_MAP_1)))\n"
                                              "print('done')\n",
                                          &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_HAS(out, "begin True");
    // The direction (0, 0.6, 0.8) has unit length, as 0.36 + 0.64 = 1; the rejected (0, 0, 2) has
    // length 2.
    EXPECT_HAS(out, "shadows ok None");
    EXPECT_HAS(out, "shadow direction ValueError renderShadows: lightDir must have unit length.");
    // setShadowDims runs after create, so maps that already exist must report the new size too.
    EXPECT_HAS(out, "shadow dims (64.0, 64.0)");
    EXPECT_HAS(out, "done");
}

}  // namespace

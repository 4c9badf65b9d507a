// The demo modules `sh`, `voxel` and `particleField` and the package loaders
// through the real program: start scripts use each module as a demo does,
// print what they see, and try every misuse a script can make (each must
// raise a Python exception and leave the program running).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Support/TestSupport.h"

namespace {

// The helpers every script here starts with.
const char* const kDemoPrelude =
    "import math\n"
    "def ok(name, cond): print(name, 'ok' if cond else 'BAD')\n"
    "def err(f):\n"
    "    try: f(); return 'none'\n"
    "    except Exception as e: return type(e).__name__ + ': ' + str(e)\n"
    // A material compiled from a small effect (no device needed).
    "def material():\n"
    "    import gr\n"
    "    open('m.fx', 'w').write('float4 ps() : COLOR { return float4(1, 0, 0, 1); }\\n'\n"
    "        'technique medium_base < > { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 ps(); } }\\n')\n"
    "    return gr.Material('m.fx', None)\n"
    // An S x S off-screen device, and a camera 300 units before the origin
    // looking at it, in an area holding the model.
    "def device(S):\n"
    "    import gr\n"
    "    d = gr.Device()\n"
    "    d.setMetric(gr.METRIC_SIZE_X, S); d.setMetric(gr.METRIC_SIZE_Y, S); d.setMode(gr.MODE_WINDOWED)\n"
    "    ok('validate', d.validate())\n"
    "    return d\n"
    "def camera(model):\n"
    "    import gr\n"
    "    a = gr.Area(); c = gr.Camera(); c.setArea(a); c.lookAt((0, -300, 0), (0, 0, 0), (0, 0, -1))\n"
    "    model.setArea(a)\n"
    "    return a, c\n";

// Gives each test a fresh folder and runs one start script in it. A test calls Run with the body
// of its script, checks the exit code first and then looks for lines in the returned output. The
// scripts use bare file names, so everything they write lands in that folder and goes away with it
// in TearDown.
class DemoModulesTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zx-demo-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array and not
        // a pointer to a literal. A failure here is fatal and keeps the test body from running;
        // TearDown still runs, but m_dir is then empty and its rm -rf '' removes nothing.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        int code;
        // The exit code of the removal is taken only because TestShell wants a place for it; it
        // does not decide the test's result.
        TestShell("rm -rf '" + m_dir + "'", &code);
    }
    // Puts the prelude before the text and a shutdown after it, writes the whole as start.py and
    // returns what the program printed, with its exit code in *code. The text must end with a
    // newline, because "import event" is joined straight onto it. A script that never gets to the
    // shutdown is ended by timeout after 120 seconds with status 124, which fails the callers'
    // check for 0.
    std::string Run(const std::string& text, int* code) {
        // The stream is a temporary that dies at the end of this statement, so the script is
        // flushed and closed before the shell below starts the program on it.
        std::ofstream(m_dir + "/start.py", std::ios::binary)
            << kDemoPrelude << text << "import event\nevent.shutdown()\n";
        // The cd makes relative names in the script resolve inside m_dir. ZX_PROGRAM_PATH must be
        // a string literal, since it is joined to its neighbours at compile time.
        return TestShell("cd '" + m_dir + "' && env -u DISPLAY timeout 120 '" ZX_PROGRAM_PATH "' start.py", code);
    }
    // Goes into shell commands between single quotes, so it must hold no single quote itself; the
    // template in SetUp has none and mkdtemp fills in only letters and digits.
    std::string m_dir;
};

// Prints the whole output when the part is not found, so a failed run can be read from the test
// log. The text is evaluated a second time on failure, so pass a variable and not a call such as
// Run.
#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

// Every "name ok" line and no "BAD" one.
void ExpectDemoOks(const std::string& out, std::initializer_list<const char*> names) {
    // The names must be listed because a script that stops halfway prints neither "ok" nor "BAD"
    // for the checks it did not reach; asking for each line catches that.
    for (const char* name : names)
        EXPECT_HAS(out, std::string(name) + " ok\n");
    // This also covers checks that are not in the list: 'huge shapes' in the voxel test, for one,
    // fails here when it prints BAD.
    EXPECT_EQ(out.find(" BAD"), std::string::npos) << out;
}

// The 27 numbers are 9 coefficients for each of 3 colours, stored coefficient by coefficient:
// index 3 * i + channel. L[0::3] is therefore all of red, and h2.get()[6] is coefficient 2 of red,
// the one that goes with z. A pure red light along z must fill red coefficients 0, 2 and 6 and
// leave green and blue at zero.
TEST_F(DemoModulesTest, ShOrderLightsAndTheSevenConstants) {
    // Starts at -1 so that the check for 0 cannot pass on a value nobody stored.
    int code = -1;
    // constants() packs the coefficients into two vectors per channel and one shared by the three;
    // shade() evaluates them for a normal. c4 is three times c3 and c5 half of c2, from the 3zz -
    // 1 and xx - yy terms. A light must give colour * (3 + 16t + 15tt) / 34, where t is the cosine
    // between normal and light: 1 when facing it, 3/34 at a right angle. Dividing by dl shows that
    // the direction's length has no effect.
    const std::string out = Run(
        "import sh, particleField\n"
        "s = sh.Sh('ignored', 1)\n"
        "ok('zeros', s.get() == [0.0] * 27)\n"
        "s.set(list(range(27)))\n"
        "ok('set get', s.get() == [float(i) for i in range(27)])\n"
        "s.add(s)\n"
        "ok('add self', s.get() == [2.0 * i for i in range(27)])\n"
        "s.scale(0)\n"
        "ok('scale 0', s.get() == [0.0] * 27)\n"
        // Interleaved by coefficient: a red light fills every third slot.
        "r = sh.Sh(); r.addDirectionalLight((0, 0, 1), (1, 0, 0))\n"
        "L = r.get()\n"
        "ok('interleaved', all(L[0::3][i] != 0 for i in (0, 2, 6)) and not any(L[1::3]) and not any(L[2::3]))\n"
        // The seven constants as the shader gets them, and the radiance
        // they give for a normal.
        "c0, c1, c2 = 0.2820947766304016, 0.3257349729537964, 0.27313709259033203\n"
        "c3, c4, c5 = 0.07884789258241653, 0.2365436851978302, 0.13656854629516602\n"
        "def constants(L):\n"
        "    X = (L[0::3], L[1::3], L[2::3])\n"
        "    A = [(-c1 * x[3], -c1 * x[1], c1 * x[2], c0 * x[0] - c3 * x[6]) for x in X]\n"
        "    B = [(c2 * x[4], -c2 * x[5], c4 * x[6], -c2 * x[7]) for x in X]\n"
        "    return A, B, (c5 * X[0][8], c5 * X[1][8], c5 * X[2][8], 1)\n"
        "def shade(k, n, ch):\n"
        "    A, B, C = k; x, y, z = n\n"
        "    return (sum(a * b for a, b in zip(A[ch], (x, y, z, 1))) +\n"
        "            sum(a * b for a, b in zip(B[ch], (x * y, y * z, z * z, z * x))) + C[ch] * (x * x - y * y))\n"
        "worst = 0\n"
        "colour = (1.0, 0.5, 2.0)\n"
        "for d in ((0, 0, 1), (1, 2, -3), (-0.2, 0.9, 0.1)):\n"
        "    s = sh.Sh(); s.addDirectionalLight(d, colour)\n"
        "    k = constants(s.get())\n"
        "    dl = math.sqrt(sum(v * v for v in d))\n"
        "    for i in range(100):\n"
        "        z = 1 - (i + 0.5) / 50; rr = math.sqrt(1 - z * z); phi = i * 2.399963\n"
        "        n = (rr * math.cos(phi), rr * math.sin(phi), z)\n"
        "        t = sum(a * b for a, b in zip(n, d)) / dl\n"
        "        lobe = (3 + 16 * t + 15 * t * t) / 34\n"
        "        for ch in range(3):\n"
        "            worst = max(worst, abs(shade(k, n, ch) - colour[ch] * lobe))\n"
        "print('worst', worst)\n"
        "ok('clamped cosine', worst < 1e-5)\n"
        // A hemispherical light of one colour is uniform: band 0 only.
        "h = sh.Sh(); h.addHemisphericalLight((0, 1, 0), (0.5, 0.5, 0.5), 0.5)\n"
        "H = h.get()\n"
        "ok('uniform', abs(H[0] - 2 * math.sqrt(math.pi) * 0.5) < 1e-6 and max(map(abs, H[3:])) < 1e-7)\n"
        "h2 = sh.Sh(); h2.addHemisphericalLight((0, 0, 1), (1, 1, 1), (0, 0, 0))\n"
        "ok('sky above', h2.get()[6] > 0 and abs(shade(constants(h2.get()), (0, 0, 1), 0) - 5 / 6) < 1e-6)\n"
        // A DDS cube of one colour projects to band 0 alone.
        "import struct\n"
        "hdr = struct.pack('<4s18I', b'DDS ', 124, 0x100F, 4, 4, 16, 0, 1, *([0] * 11))\n"
        "pf = struct.pack('<8I', 32, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000)\n"
        "open('c\\u00e9.dds', 'wb').write(hdr + pf + struct.pack('<5I', 0x1008, 0xFE00, 0, 0, 0) +\n"
        "    struct.pack('<I', 0xFF336699) * (16 * 6))\n"
        "s.projectCubemap('c\\u00e9.dds'); P = s.get(); k = 2 * math.sqrt(math.pi) / 255\n"
        "ok('cube', max(abs(P[i] - k * v) for i, v in enumerate((0x33, 0x66, 0x99))) < 1e-5 and max(map(abs, P[3:])) < 1e-5)\n"
        "s.projectCubemap('missing.dds')\n"
        "ok('missing cube', s.get() == [0.0] * 27)\n"
        // A model to apply to: a particle field drawn with a material.
        "model = particleField.ParticleField().createModel(material())\n"
        "ok('apply', r.apply(model) is None)\n"
        "before = r.get()\n"
        "print(err(lambda: r.set([1.0] * 26)))\n"
        "print(err(lambda: r.set((1.0,) * 27)))\n"
        "print(err(lambda: r.set([1.0] * 26 + ['x'])))\n"
        "ok('refused set leaves it', r.get() == before)\n"
        "print(err(lambda: r.add(5)))\n"
        "print(err(lambda: r.apply(r)))\n"
        "print(err(lambda: r.addHemisphericalLight((0, 0, 1), 1)))\n"
        "print(err(lambda: r.addDirectionalLight('x', 1)))\n"
        "print(err(lambda: r.scale('x')))\n"
        "print(err(lambda: r.projectCubemap('x' * 5000)))\n"
        "print(sh.Sh.__doc__.split('\\n\\n', 1)[1], '|', sh.Sh.get.__doc__.split('\\n')[0])\n",
        &code);
    // Nothing below means much if the program failed, so this stops the test and shows the output.
    ASSERT_EQ(code, 0) << out;
    // 'uniform' expects 2 * sqrt(pi) * 0.5, about 1.772, in the first slot; times c0 that gives
    // back 0.5 for every normal. 'cube' does the same per channel: 0x33 is 51 of 255, or 0.2,
    // stored as about 0.709. 'refused set leaves it' comes after a list whose last item alone is
    // wrong, so set may store nothing until all 27 items have been converted.
    ExpectDemoOks(out, {"zeros", "set get", "add self", "scale 0", "interleaved", "clamped cosine", "uniform",
                    "sky above", "cube", "missing cube", "apply", "refused set leaves it"});
    // A cube map that cannot be loaded is reported in the output and does not raise. It also
    // clears the coefficients: s held the colours of the previous cube just before, and 'missing
    // cube' wants 27 zeros.
    EXPECT_HAS(out, "Error loading cubemap \"missing.dds\"");
    EXPECT_HAS(out, "ValueError: set expected a list of 27 numbers, not 26 items.");
    // The tuple had the right 27 numbers, so it is refused for its type alone; set takes a list
    // and no other sequence.
    EXPECT_HAS(out, "TypeError: set expected a list, not tuple.");
    EXPECT_HAS(out, "TypeError: must be real number, not str");
    EXPECT_HAS(out, "TypeError: add expected an sh.Sh, not int.");
    EXPECT_HAS(out, "TypeError: apply expected a gr.Model, not sh.Sh.");
    // The text is matched letter for letter as the program prints it, and its spelling differs
    // from the method's name in the script. Changing one side means changing this line too.
    EXPECT_HAS(out, "addHemispheicalLight() takes exactly 3 arguments (2 given)");
    EXPECT_HAS(out, "ValueError: projectCubemap: the file name is longer");
    // The script prints what follows the first blank line of the class's doc string, and the first
    // line of get's, so both doc strings are held to this layout.
    EXPECT_HAS(out, "Sh object | get() -> list");
}

// sh.apply on llvmpipe: a material whose pixel shader evaluates the seven
// constants for a fixed normal (0.6, 0, 0.8) shows the lobe of each light.
TEST_F(DemoModulesTest, AppliedConstantsLightAPixelShaderAsTheLobeSays) {
    int code = -1;
    // The normal is a constant in the shader, so the box's faces do not matter and the centre
    // pixel is enough. With light (0, 0, 1) the cosine is 0.8 and the lobe 25.4 / 34, about 0.747,
    // so red should be near 0.8 * 0.747 = 0.598, or 152 of 255. Light (2, 0, 0) counts as cosine
    // 0.6, its length divided out. The pixel is read before present, and the tolerance of 1.5
    // steps leaves room for 8-bit rounding.
    const std::string out = Run(
        "import gr, sh\n"
        "S = 32\n"
        "d = device(S)\n"
        "names = ('shenv', 'shenvb', 'shenvc', 'shenvd', 'shenve', 'shenvf', 'shenvg')\n"
        "open('shlit.fx', 'w').write(''.join('float4 %s : %s;\\n' % (n, n) for n in names) +\n"
        "    'float4 ps(float2 uv : TEXCOORD0) : COLOR {\\n'\n"
        "    '  float4 n = float4(0.6, 0.0, 0.8, 1.0);\\n'\n"
        "    '  float4 q = float4(n.x * n.y, n.y * n.z, n.z * n.z, n.z * n.x);\\n'\n"
        "    '  float k = n.x * n.x - n.y * n.y;\\n'\n"
        "    '  return float4(dot(shenv, n) + dot(shenvd, q) + shenvg.x * k,\\n'\n"
        "    '                dot(shenvb, n) + dot(shenve, q) + shenvg.y * k,\\n'\n"
        "    '                dot(shenvc, n) + dot(shenvf, q) + shenvg.z * k, 1);\\n'\n"
        "    '}\\n'\n"
        "    'technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; > '\n"
        "    '{ PixelShader = compile ps_2_0 ps(); } }\\n')\n"
        "box = gr.buildBox((-60, -60, -60), (60, 60, 60), gr.Material('shlit.fx', None))\n"
        "a, c = camera(box)\n"
        "worst = 0\n"
        "colour = (0.8, 0.5, 0.3)\n"
        "for dir, t in (((0, 0, 1), 0.8), ((2, 0, 0), 0.6), ((-0.6, 0, -0.8), -1.0), ((0, 1, 0), 0.0)):\n"
        "    s = sh.Sh(); s.addDirectionalLight(dir, colour); s.apply(box)\n"
        "    d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, 0xFF000000); d.renderFromCamera(c)\n"
        "    p = d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S).getPixel(S // 2, S // 2); d.present()\n"
        "    lobe = (3 + 16 * t + 15 * t * t) / 34\n"
        "    got = (((p >> 16) & 255) / 255, ((p >> 8) & 255) / 255, (p & 255) / 255)\n"
        "    print('dir', dir, 'got', got, 'lobe', lobe)\n"
        "    worst = max([worst] + [abs(got[i] - colour[i] * lobe) for i in range(3)])\n"
        "sh.Sh().apply(box)\n"
        "d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, 0xFFFFFFFF); d.renderFromCamera(c)\n"
        "print('zero', hex(d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S).getPixel(S // 2, S // 2)))\n"
        "print('worst', worst * 255)\n"
        "ok('pixels', worst < 1.5 / 255)\n",
        &code);
    ASSERT_EQ(code, 0) << out;
    ExpectDemoOks(out, {"validate", "pixels"});
    // For this shot the target was cleared to white, so opaque black can only come from the box,
    // drawn with all-zero constants. On a black clear, a box that was not drawn would look the
    // same.
    EXPECT_HAS(out, "zero 0xff000000");
}

// Goes through the field's rules in order: set clamps the value (300 becomes 255, -5 becomes 0),
// while get clamps the position, so get(-1, 2, 2) reads the 77 at x = 0. save accepts its
// extension in either case, and for another one returns False and leaves no file. load returns
// None where it cannot load.
TEST_F(DemoModulesTest, VoxelFieldsFilesAndMeshes) {
    // voxelizeMesh stretches the mesh's bounds over the whole field: cell x samples lo.x + ext * x
    // / 32. A sphere then fills pi / 6 of the cube, about 17157 of 32768 cells, and the check
    // allows 983 either way. Cells within 0.15 of the surface are not judged, because the
    // triangulated sphere is faceted.
    int code = -1;
    // triangulate returns a Mesh, a list of them when one cannot hold the surface, or None when it
    // is given an argument. For 'split', range(1, 62, 4) has 16 starts per axis, so 4096 cubes,
    // spaced so that they do not touch. In mix and downsample the argument is the destination:
    // half is added into small, which was all zero, so the two then agree cell for cell.
    const std::string out = Run(
        "import voxel, mesh\n"
        "v = voxel.Voxel(4, 4, 4)\n"
        "ok('zero', all(v.get(x, y, z) == 0 for x in range(4) for y in range(4) for z in range(4)))\n"
        "v.set(1, 2, 2, 300); a = v.get(1, 2, 2); v.set(1, 2, 2, -5)\n"
        "ok('set clamps', a == 255 and v.get(1, 2, 2) == 0)\n"
        "v.set(0, 2, 2, 77)\n"
        "ok('get clamps', v.get(-1, 2, 2) == 77 and v.get(9, 9, 9) == v.get(3, 3, 3))\n"
        "ok('ext case', v.save('f\\u00e9.VOXEL') is True and v.save('f.vox') is False)\n"
        "import os\n"
        "ok('nothing for .vox', not os.path.exists('f.vox'))\n"
        "e = voxel.Voxel(20, 10, 5); e.save('empty.voxel')\n"
        "ok('empty compressed', open('empty.voxel', 'rb').read(2) != b'PF')\n"
        "le = voxel.load('empty.voxel')\n"
        "ok('empty back', all(le.get(x, y, z) == 0 for x in range(20) for y in range(10) for z in range(5))\n"
        "   and le.get(19, 9, 4) == 0)\n"
        // A ball round-trips cell for cell.
        "b = voxel.Voxel(24, 20, 16)\n"
        "b.addBall((12, 10, 8), (7, 6, 5), 1.0); b.box((0, 0, 0), (3, 3, 3), 200); b.blur(1)\n"
        "ok('saved', b.save('ball.voxel'))\n"
        "c = voxel.load('ball.voxel')\n"
        "cells = [(x, y, z) for x in range(24) for y in range(20) for z in range(16)]\n"
        "ok('round trip', all(b.get(*p) == c.get(*p) for p in cells) and c.get(23, 19, 15) == b.get(23, 19, 15))\n"
        "ok('loads refused', voxel.load('missing.voxel') is None and voxel.load('f.vox') is None)\n"
        // triangulate and voxelizeMesh agree on a sphere: the sphere the
        // field's ball triangulates to is voxelised over its own bounds, and
        // every cell whose sample point lies clearly inside (or outside) the
        // sphere is 255 (or 0).
        "ball = voxel.Voxel(32, 32, 32)\n"
        "ball.addBall((16, 16, 16), 10, 1.0)\n"
        "m = ball.triangulate()\n"
        "lo, hi = m.getBounds()\n"
        "centre = [(lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2]\n"
        "radius = (hi.x - lo.x) / 2\n"
        "ok('sphere mesh', type(m).__name__ == 'Mesh' and 7 < radius < 10 and abs(centre[0] - 16) < 0.01)\n"
        "g = voxel.Voxel(32, 32, 32)\n"
        "g.voxelizeMesh(m)\n"
        "ext = [hi.x - lo.x, hi.y - lo.y, hi.z - lo.z]\n"
        "wrong = inside = 0\n"
        "for z in range(32):\n"
        "    for y in range(32):\n"
        "        for x in range(32):\n"
        "            p = (lo.x + ext[0] * x / 32, lo.y + ext[1] * y / 32, lo.z + ext[2] * z / 32)\n"
        "            r = math.sqrt(sum((p[i] - centre[i]) ** 2 for i in range(3)))\n"
        "            got = g.get(x, y, z)\n"
        "            inside += got == 255\n"
        "            if r < radius - 0.15 and got != 255 or r > radius + 0.15 and got != 0: wrong += 1\n"
        "print('voxelized', inside, 'wrong', wrong)\n"
        "ok('agree', wrong == 0 and abs(inside - 32 ** 3 * math.pi / 6) < 0.03 * 32 ** 3)\n"
        // ... and triangulating the voxelised field again gives a sphere
        // filling the field.
        "lo2, hi2 = g.triangulate().getBounds()\n"
        "ok('again', lo2.x < 2 and hi2.x > 29 and abs((lo2.y + hi2.y) / 2 - 15.5) < 1)\n"
        "empty = voxel.Voxel(8, 8, 8).triangulate()\n"
        "ok('no surface', type(empty).__name__ == 'Mesh' and str(empty.getBounds()[0].x) == 'inf')\n"
        "given = mesh.Mesh()\n"
        "ok('into a mesh', ball.triangulate(given) is None and given.getBounds()[0].x == lo.x)\n"
        "ok('other argument', ball.triangulate(5) is None)\n"
        // Many small cubes need more vertices than one mesh holds.
        "many = voxel.Voxel(64, 64, 64)\n"
        "for i in range(1, 62, 4):\n"
        "    for j in range(1, 62, 4):\n"
        "        for k in range(1, 62, 4):\n"
        "            many.box((i, j, k), (i + 2, j + 2, k + 2), 255)\n"
        "parts = many.triangulate()\n"
        "ok('split', type(parts) is list and len(parts) >= 2 and all(type(p).__name__ == 'Mesh' for p in parts))\n"
        // The other operations.
        "small = voxel.Voxel(12, 10, 16)\n"
        "ball.downsample(voxel.Voxel(16, 16, 16))\n"
        "half = voxel.Voxel(16, 16, 16); ball.downsample(half)\n"
        "ok('downsample', half.get(8, 8, 8) > 240 and half.get(0, 0, 0) == 0)\n"
        "half.mix(small, (0, 0, 0), voxel.MIX_ADD)\n"
        "ok('mix', small.get(8, 8, 8) == half.get(8, 8, 8) and small.get(11, 9, 15) == half.get(11, 9, 15))\n"
        "half.mix(half, (1, 1, 1), voxel.MIX_REPLACE)\n"
        "ok('intersect', 0 < ball.intersect((0, 16, 16), (31, 16, 16)) < 0.5 and"
        "   ball.intersect((0, 0, 0), (0, 31, 0)) == -1)\n"
        "ok('sample', ball.sample(16, 16, 16) == 255 and ball.sample(0.5, 0.5, 0.5) == 0)\n"
        "ball.smooth(2); ball.dilate(1); ball.distort('anything', 1.5)\n"
        "ok('filters', ball.get(16, 16, 16) == 255)\n"
        "ball.zero()\n"
        "ok('zeroed', ball.get(16, 16, 16) == 0)\n"
        "ok('constants', (voxel.MIX_ADD, voxel.MIX_ADD_SMOOTH, voxel.MIX_MODULATE, voxel.MIX_REPLACE,"
        "   voxel.MIX_SUBTRACT) == (0, 1, 2, 3, 4))\n"
        "print(err(lambda: voxel.Voxel(0, 4, 4)))\n"
        "print(err(lambda: voxel.Voxel(65536, 65536, 2)))\n"
        "print(err(lambda: voxel.Voxel(-1, 4, 4)))\n"
        "print(err(lambda: voxel.Voxel(4, 4)))\n"
        "print(err(lambda: small.downsample(small)))\n"
        "print(err(lambda: small.downsample(5)))\n"
        "print(err(lambda: small.mix(5, (0, 0, 0), 0)))\n"
        "print(err(lambda: small.mix(small, (0, 0, 0), 9)))\n"
        "print(err(lambda: small.voxelizeMesh(small)))\n"
        "print(err(lambda: small.voxelizeMesh(mesh.Mesh())))\n"
        "print(err(lambda: small.box((0, 0, 0), (1, 1, 1))))\n"
        "huge = voxel.Voxel(8, 8, 8); huge.box((0, 0, 0), (8, 8, 8), 100); last = huge.get(7, 7, 7)\n"
        "huge.addBall(2**64, 2**64, 2**64); b = huge.get(0, 0, 0); huge.addBox(2**64, 2**64, 2**64)\n"
        "ok('huge shapes', b == 100 and huge.get(0, 0, 0) == 255 and huge.get(7, 7, 7) == last)\n"
        "print(err(lambda: small.addBall((0, 0, float('nan')), 1, 1.0)))\n"
        "print(err(lambda: small.addBox((0, 0, 0), float('inf'), 1.0)))\n"
        "print(err(lambda: small.get('a', 1, 1)))\n"
        "print(err(lambda: small.save('x' * 5000 + '.voxel')))\n"
        "print(err(lambda: small.blur(-1)))\n",
        &code);
    ASSERT_EQ(code, 0) << out;
    // 'intersect' pins the result as a fraction of the segment: the ball's centre lies near the
    // middle of the line, so the entry comes before 0.5, and a line that hits nothing gives -1.
    // 'no surface' pins that an empty field still gives a Mesh, whose lower bound is inf.
    ExpectDemoOks(out, {"zero", "set clamps", "get clamps", "ext case", "nothing for .vox", "empty compressed",
                    "empty back", "saved", "round trip", "loads refused", "sphere mesh", "agree", "again",
                    "no surface", "into a mesh", "other argument", "split", "downsample", "mix", "intersect",
                    "sample", "filters", "zeroed", "constants"});
    EXPECT_HAS(out, "ValueError: Voxel: a field of 0 x 4 x 4 cells is not possible");
    // The script passes a NaN in the position here and an infinite radius to addBox; both must be
    // refused as ValueError, while finite values as large as 2**64 are accepted.
    EXPECT_HAS(out, "ValueError: addBall: pos, radius and strength must be finite.");
    EXPECT_HAS(out, "ValueError: addBox: pos, radius and strength must be finite.");
    // These sides make 2^33 cells, a product that would come out as 0 in 32 bits, so the size
    // check has to hold for values beyond that range.
    EXPECT_HAS(out, "ValueError: Voxel: a field of 65536 x 65536 x 2 cells is not possible");
    // Only the type is asked for, since err() puts it in front of the text.
    EXPECT_HAS(out, "OverflowError");
    EXPECT_HAS(out, "TypeError: Voxel() takes exactly 3 arguments (2 given)");
    // small is passed as its own destination. Half of 12 x 10 x 16 would be 6 x 5 x 8, so a field
    // can never be downsampled into itself.
    EXPECT_HAS(out, "ValueError: downsample: the destination is 12 x 10 x 16 cells, not half of 12 x 10 x 16.");
    EXPECT_HAS(out, "TypeError: downsample expected a voxel.Voxel, not int.");
    EXPECT_HAS(out, "TypeError: mix expected a voxel.Voxel, not int.");
    EXPECT_HAS(out, "ValueError: mix: mode 9 is not one of voxel.MIX_*.");
    EXPECT_HAS(out, "TypeError: voxelizeMesh expected a mesh.Mesh, not voxel.Voxel.");
    // A new Mesh has no triangles and so no bounds to stretch over the field; this is an exception
    // and not an empty result.
    EXPECT_HAS(out, "ValueError: voxelizeMesh: the mesh has no triangles.");
    // Comes from the call of box with two arguments: the message says add(), not box().
    EXPECT_HAS(out, "TypeError: add() takes exactly 3 arguments (2 given)");
    EXPECT_HAS(out, "TypeError: 'str' object cannot be interpreted as an integer");
    EXPECT_HAS(out, "ValueError: save: the file name is longer");
}

// smooth and dilate pass into a second, zeroed buffer and write only the
// interior: a field full of 200 keeps its faces after an even number of
// passes and has them 0 after an odd one.
TEST_F(DemoModulesTest, VoxelSmoothAndDilateZeroTheFacesAfterAnOddNumberOfPasses) {
    int code;
    // All cells start at 200. Pass 1 writes the interior into the zeroed buffer, so the faces read
    // 0; pass 2 writes back into the first buffer, whose faces are still 200; pass 3 ends in the
    // second again. The faces and two corners are collected in a set, so a list of one value means
    // that all eight cells agree.
    const std::string out = Run(
        "import voxel\n"
        "for call in ('smooth', 'dilate'):\n"
        "    for n in (1, 2, 3):\n"
        "        v = voxel.Voxel(6, 6, 6); v.box((0, 0, 0), (6, 6, 6), 200)\n"
        "        getattr(v, call)(n)\n"
        "        faces = {v.get(0, 3, 3), v.get(5, 3, 3), v.get(3, 0, 3), v.get(3, 5, 3), v.get(3, 3, 0),"
        " v.get(3, 3, 5), v.get(0, 0, 0), v.get(5, 5, 5)}\n"
        "        print('passes', call, n, sorted(faces), v.get(3, 3, 3))\n",
        &code);
    ASSERT_EQ(code, 0) << out;
    for (const char* call : {"smooth", "dilate"}) {
        // The space after the bracket stands before the centre cell's value, which this loop
        // leaves open because it checks only the faces.
        EXPECT_HAS(out, std::string("passes ") + call + " 1 [0] ");
        EXPECT_HAS(out, std::string("passes ") + call + " 2 [200] ");
        EXPECT_HAS(out, std::string("passes ") + call + " 3 [0] ");
    }
    // The centre and all its neighbours are 200, so smoothing must leave it at 200. The newline
    // keeps a longer number from matching.
    EXPECT_HAS(out, "passes smooth 1 [0] 200\n");
}

// distort has one direction, radial: another function name is said in one
// line, and the field distorted the same.
TEST_F(DemoModulesTest, VoxelDistortSaysAFunctionNameItDoesNotKnow) {
    int code;
    // Both balls start out equal and get the same strength, so equal cells along the x line
    // through the centre show that the unknown name was treated as 'radial'.
    const std::string out = Run(
        "import voxel\n"
        "def ball():\n"
        "    v = voxel.Voxel(16, 16, 16); v.addBall((8, 8, 8), (5, 5, 5), 1.0); return v\n"
        "a = ball(); a.distort('radial', 1.5)\n"
        "print('radial done')\n"
        "b = ball(); b.distort('twist', 1.5)\n"
        "ok('same', all(a.get(x, 8, 8) == b.get(x, 8, 8) for x in range(16)))\n",
        &code);
    ASSERT_EQ(code, 0) << out;
    ExpectDemoOks(out, {"same"});
    // The message has to follow "radial done" directly, which ties it to the second call. It is a
    // printed line and not an exception: the script goes on to its comparison.
    EXPECT_HAS(out, "radial done\nvoxel.Voxel.distort: no function is named 'twist'; the one there is, 'radial'");
}

TEST_F(DemoModulesTest, ParticleFieldsFromAStartScript) {
    int code = -1;
    // add takes a position, a parameter pair and a colour, each in several forms: a tuple, a core
    // vector or one number, and for the colour also a packed int. The limit is checked in update
    // and not in add, so the 16385th add succeeds and the next update raises. clear must make the
    // field usable again after that.
    const std::string out = Run(
        "import particleField, gr, core\n"
        "f = particleField.ParticleField('ignored')\n"
        "ok('empty update', f.update() is None)\n"
        "f.add((1, 2, 3), (0.5, 0.25), 0x80FF0000)\n"
        "f.add(core.float3(1, 2, 3), core.float2(1, 1), (1, 0, 0, 0.5))\n"
        "f.add(0, 0, 2.0)\n"
        "ok('update', f.update() is None)\n"
        "m = f.createModel(material())\n"
        "ok('model', type(m).__name__ == 'Model')\n"
        "f.clear()\n"
        "for i in range(16384): f.add((i, 0, 0), (0, 0), 0xFFFFFFFF)\n"
        "ok('full', f.update() is None)\n"
        "f.add((0, 0, 0), (0, 0), 0)\n"
        "print(err(lambda: f.update()))\n"
        "f.clear()\n"
        "ok('cleared', f.update() is None)\n"
        "print(err(lambda: f.createModel(5)))\n"
        "print(err(lambda: f.add('x', (0, 0), 0)))\n"
        "print(err(lambda: f.add((0, 0, 0), (0, 0), -1)))\n"
        "print(err(lambda: f.add((0, 0, 0), (0, 0), 1 << 40)))\n"
        "print(err(lambda: f.add((0, 0, 0), (0, 0))))\n"
        "print(err(lambda: f.add((0, 0, 0), (0, 0, 0), 0)))\n"
        "print(err(lambda: f.add((0, 0, 0), (0, 0), (1, 'x', 0, 0))))\n"
        "ok('odd colours', f.add((0, 0, 0), (0, 0), (-1, float('nan'), 1e30, 2)) is None)\n"
        "print(particleField.ParticleField.__doc__.split('\\n\\n', 1)[1], '|', f.createModel.__doc__)\n",
        &code);
    ASSERT_EQ(code, 0) << out;
    ExpectDemoOks(out, {"empty update", "update", "model", "full", "cleared", "odd colours"});
    // At four vertices a particle, 16384 particles make 65536 vertices, exactly as many as a
    // 16-bit index can tell apart.
    EXPECT_HAS(out, "ValueError: update: a field draws at most 16384 particles, not 16385.");
    EXPECT_HAS(out, "TypeError: Expected a gr.Material.");
    // The script tries both sides of the range, -1 and 1 << 40. Colours given as four floats are
    // not held to a range: 'odd colours' passes -1, NaN, 1e30 and 2 and expects no exception.
    EXPECT_HAS(out, "OverflowError: add: a packed colour is an int from 0 to 0xFFFFFFFF.");
    EXPECT_HAS(out, "TypeError: add() takes exactly 3 arguments (2 given)");
    // A value that is not taken names the call, the argument and what it takes.
    EXPECT_HAS(out, "TypeError: add() argument 'pos': expected 3 numbers (a tuple of 3, a core.float3 or one number), "
                    "not str\n");
    EXPECT_HAS(out, "TypeError: add() argument 'param': expected 2 numbers (a tuple of 2, a core.float2 or one "
                    "number), not a tuple of 3\n");
    // Items are counted from 0: in (1, 'x', 0, 0) the string is item 1.
    EXPECT_HAS(out, "TypeError: add() argument 'color': item 1 of the tuple must be a number, not str\n");
    EXPECT_HAS(out, "ParticleField object | createModel(material) -> gr.Model");
}

// Particles on llvmpipe: a vertex shader moves each of a particle's four
// vertices by its corner and the particle's size (parameter x), so every
// particle shows as a full square of its own size and colour.
TEST_F(DemoModulesTest, ParticlesDrawAsQuadsOfTheirOwnSize) {
    int code = -1;
    // The shader maps corner from 0..1 to -1..1 and multiplies by param.x and by w, which cancels
    // the perspective divide. A square is thus param.x * S pixels wide at any distance: 0.125 * 32
    // = 4, 0.25 * 32 = 8 and 0.1875 * 32 = 6. The camera's up is -z, so the blue particle at z =
    // 100 must appear lower, at a larger image y.
    const std::string out = Run(
        "import gr, particleField\n"
        "S = 32\n"
        "d = device(S)\n"
        "open('pf.fx', 'w').write(\n"
        "    'float4x4 wvp : WORLDVIEWPROJECTION;\\n'\n"
        "    'struct VO { float4 pos : POSITION; float4 col : COLOR0; };\\n'\n"
        "    'VO vs(float4 p : POSITION, float4 c : COLOR0, float2 corner : TEXCOORD0, float2 param : TEXCOORD1) {\\n'\n"
        "    '  VO o; o.pos = mul(p, wvp);\\n'\n"
        "    '  o.pos.xy += (corner * 2 - 1) * float2(1, -1) * param.x * o.pos.w; o.col = c; return o; }\\n'\n"
        "    'float4 ps(float4 c : COLOR0) : COLOR { return c; }\\n'\n"
        "    'technique medium_base { pass p0 { VertexShader = compile vs_2_0 vs(); '\n"
        "    'PixelShader = compile ps_2_0 ps(); } }\\n')\n"
        "f = particleField.ParticleField()\n"
        "f.add((-60, 0, 0), (0.125, 0), 0xFFFF0000)\n"
        "f.add((60, 0, 0), (0.25, 0), (0, 1, 0, 1))\n"
        "f.add((0, 0, 100), (0.1875, 0), 0xFF0000FF)\n"
        "f.update()\n"
        "model = f.createModel(gr.Material('pf.fx', None))\n"
        "a, c = camera(model)\n"
        "def shot():\n"
        "    d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, 0xFF000000); d.renderFromCamera(c)\n"
        "    i = d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S); d.present()\n"
        "    return {(x, y): i.getPixel(x, y) for x in range(S) for y in range(S)}\n"
        "def square(px, colour):\n"
        "    at = [p for p, v in px.items() if v == colour]\n"
        "    if not at: return None\n"
        "    xs = [p[0] for p in at]; ys = [p[1] for p in at]\n"
        "    w, h = max(xs) - min(xs) + 1, max(ys) - min(ys) + 1\n"
        "    return (w, h, len(at) == w * h, (min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2)\n"
        "px = shot()\n"
        "red, green, blue = square(px, 0xFFFF0000), square(px, 0xFF00FF00), square(px, 0xFF0000FF)\n"
        "print('squares', red, green, blue)\n"
        "ok('sizes', red[:3] == (4, 4, True) and green[:3] == (8, 8, True) and blue[:3] == (6, 6, True))\n"
        "ok('places', red[3] < blue[3] < green[3] and abs(red[4] - green[4]) < 1 and blue[4] > green[4])\n"
        "ok('nothing else', sum(v not in (0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF) for v in px.values()) == 0)\n"
        "f.clear(); f.update()\n"
        "ok('cleared', set(shot().values()) == {0xFF000000})\n",
        &code);
    ASSERT_EQ(code, 0) << out;
    // 'cleared' draws the model made earlier, without a new createModel, after clear and update on
    // the field. An all-black picture shows that the model follows its field and holds no
    // particles of its own.
    ExpectDemoOks(out, {"validate", "sizes", "places", "nothing else", "cleared"});
}

// A material, a mesh, a texture, a cube texture and an XML document, put
// into a package and loaded out of it with the files gone from the disk.
TEST_F(DemoModulesTest, PackageLoadersLoadEveryKindFromAPackage) {
    int code = -1;
    // Every kind is loaded from the disk first, so a failure later points to the package and not
    // to the files. The order then matters: close the new package, remove the files, and only then
    // open it, so the loaders cannot fall back on the disk. Compiling m.fx leaves m.zmat2 beside
    // it, and that compiled file is the one packed and removed.
    const std::string out = Run(
        "import package, gr, image, mesh, os, struct\n"
        "material()\n"
        "img = image.create(gr.FORMAT_ARGB_8888, 8, 4)\n"
        "img.setPixel(1, 2, 0xFF123456)\n"
        "gr.Texture(img).save('t.png')\n"
        "m = mesh.Mesh(); m.set([0, 1, 2, 0, 2, 3], [(0, 0, 0), (3, 0, 0), (3, 2, 0), (0, 2, 1)])\n"
        "ok('mesh saved', m.save('m.mesh'))\n"
        // A DDS cube of six 4 x 4 faces, 32-bit ARGB.
        "hdr = struct.pack('<4s18I', b'DDS ', 124, 0x100F, 4, 4, 16, 0, 1, *([0] * 11))\n"
        "pf = struct.pack('<8I', 32, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000)\n"
        "caps = struct.pack('<5I', 0x1008, 0xFE00, 0, 0, 0)\n"
        "open('c.dds', 'wb').write(hdr + pf + caps + struct.pack('<I', 0xFF336699) * (16 * 6))\n"
        "open('doc.xml', 'w').write('<root a=\"1\"><child/></root>')\n"
        "names = ('m.zmat2', 'm.mesh', 't.png', 'c.dds', 'doc.xml')\n"
        "print('from disk', [type(x).__name__ for x in (package.loadMaterial('m.zmat2', None),\n"
        "    package.loadMesh('m.mesh'), package.loadTexture('t.png'), package.loadTextureCube('c.dds'),\n"
        "    package.loadXml('doc.xml'))])\n"
        "package.create('d\\u00e9mo.trevk')\n"
        "ok('added', all(package.addFile(n) for n in names))\n"
        "package.close()\n"
        "for n in names: os.remove(n)\n"
        "ok('open', package.open('d\\u00e9mo.trevk'))\n"
        "got = [package.loadMaterial('m.zmat2', None), package.loadMesh('m.mesh'), package.loadTexture('t.png'),\n"
        "       package.loadTextureCube('c.dds'), package.loadXml('doc.xml')]\n"
        "print('from package', [type(x).__name__ for x in got])\n"
        "lo, hi = got[1].getBounds()\n"
        "ok('mesh content', (lo.x, lo.y, lo.z, hi.x, hi.y, hi.z) == (0, 0, 0, 3, 2, 1))\n"
        "ok('flags default', type(package.loadMaterial('m.zmat2', (got[2],))).__name__ == 'Material')\n"
        "ok('not a mesh', package.loadMesh('doc.xml') is None and package.loadMesh('nope.mesh') is None)\n"
        "print(err(lambda: package.loadMesh(5)))\n"
        "print(err(lambda: package.loadMesh()))\n"
        "print(package.loadMesh.__doc__)\n"
        "package.close()\n",
        &code);
    ASSERT_EQ(code, 0) << out;
    // 'mesh content' compares the bounds of the four points, (0, 0, 0) to (3, 2, 1), so the
    // vertices themselves came through. 'not a mesh' pins that a file of another kind and an
    // unknown name both give None.
    ExpectDemoOks(out, {"mesh saved", "added", "open", "mesh content", "flags default", "not a mesh"});
    EXPECT_HAS(out, "from disk ['Material', 'Mesh', 'Texture', 'Texture', 'XmlNode']");
    // The list must equal the one from the disk. A cube map has the same Python type as a flat
    // texture, so Texture stands there twice.
    EXPECT_HAS(out, "from package ['Material', 'Mesh', 'Texture', 'Texture', 'XmlNode']");
    // A wrong argument type or count raises, unlike a file that cannot be loaded, which gives
    // None.
    EXPECT_HAS(out, "TypeError: loadMesh() argument 1 must be str, not int");
    EXPECT_HAS(out, "TypeError: loadMesh() takes exactly 1 argument (0 given)");
    EXPECT_HAS(out, "loadMesh(filename) -> mesh.Mesh");
}

}  // namespace

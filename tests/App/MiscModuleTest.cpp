// The misc module through the real program: font images whose glyph cells
// match FreeType's metrics for the pinned font, closed 3D text meshes, RGBE
// cube encoding, misuse raising script exceptions, and on a virtual display
// the desktop capture reading a window's colour and the synthetic mouse
// clicking it.
#include "DemoModuleSupport.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <map>
#include <sstream>
#include <vector>

#include "Port/Window/X11/XvfbFixture.h"

namespace {

const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Metrics {
    int advance;  // whole pixels, as a text extent rounds them
    int height;   // cell: ascent + descent
};

// The pinned font's cell metrics at a pixel size, from FreeType directly.
std::map<int, Metrics> FontMetrics(int ppem, const std::vector<int>& codes) {
    std::map<int, Metrics> out;
    FT_Library lib;
    FT_Face face;
    if (FT_Init_FreeType(&lib) != 0)
        return out;
    if (FT_New_Face(lib, kFont, 0, &face) == 0) {
        FT_Set_Pixel_Sizes(face, 0, ppem);
        const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        const long upem = face->units_per_EM;
        const int ascent = int((long(os2->usWinAscent) * ppem + upem / 2) / upem);
        const int descent = int((long(os2->usWinDescent) * ppem + upem / 2) / upem);
        for (int c : codes) {
            FT_Load_Char(face, FT_ULong(c), FT_LOAD_TARGET_NORMAL);
            out[c] = {int((face->glyph->advance.x + 32) >> 6), ascent + descent};
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return out;
}

TEST(MiscModule, FontImageCellsMatchFreeTypeForThePinnedFont) {
    if (access(kFont, R_OK) != 0)
        GTEST_SKIP() << "the pinned font is not installed";
    const std::string chars = "AgW@ij ,Q";
    std::string list;
    for (char c : chars)
        list += std::to_string(int(c)) + ",";
    const DemoRun r = DemoRunScript(std::string(DemoErrScript()) +
        "import misc, image, event\n"
        "W, H = 96, 128\n"
        "img, rects = misc.createFontImage('DejaVu Sans', 20, 0, 1.0, W, H, [" + list + "])\n"
        "print('image', img.getFormat() if hasattr(img, 'getFormat') else '', len(rects))\n"
        "for r in rects:\n"
        "    print('rect', round(r.x * W), round(r.y * H), round(r.z * W), round(r.w * H))\n"
        "a = rects[0]\n"
        "inside = [img.getPixel(x, y) >> 24 for x in range(round(a.x * W), round(a.z * W)) for y in range(round(a.y * H), round(a.w * H))]\n"
        "print('A covered', max(inside) == 255, all((img.getPixel(x, y) & 0xFFFFFF) == 0xFFFFFF for x in range(W) for y in range(H)))\n"
        "print('corner', hex(img.getPixel(W - 1, H - 1)))\n"
        "e, er = misc.createFontImage('DejaVu Sans', 20, 0, 1.0, 8, 8, [])\n"
        "print('empty', er, {e.getPixel(x, y) for x in range(8) for y in range(8)} == {0xFFFFFF})\n"
        "b, br = misc.createFontImage('DejaVu Sans', 20, 1, 1.0, 96, 64, [" + list + "])\n"
        "print('bold wider', br[2].z - br[2].x > rects[2].z - rects[2].x)\n"
        "print(err(lambda: misc.createFontImage('DejaVu Sans', 20, 0, 1.0, 8, 8, [70000])))\n"
        "print(err(lambda: misc.createFontImage('DejaVu Sans', 20, 0, -1.0, 8, 8, [65])))\n"
        "print(err(lambda: misc.createFontImage('DejaVu Sans', 20, 0, 1.0, 0, 8, [65])))\n"
        "print(err(lambda: misc.createFontImage('DejaVu Sans', 20, 0, 1.0, 8, 8, 5)))\n"
        "print(err(lambda: misc.createFontImage('DejaVu Sans', 999999, 0, 1.0, 8, 8, [65])))\n"
        "print(err(lambda: misc.createFontImage('DejaVu Sans', 20, 0, 1.0, 8, 8, ['A'])))\n"
        "event.shutdown()\n");
    ASSERT_EQ(r.code, 0) << r.out;
    // 20 points at 96 pixels per inch: 27 pixels of em.
    std::vector<int> codes(chars.begin(), chars.end());
    codes.push_back(' ');
    const std::map<int, Metrics> m = FontMetrics(27, codes);
    ASSERT_EQ(m.size(), size_t(chars.size()));
    const int W = 96;
    const int pad = (3 * m.at(' ').advance + 9) / 10;  // ceil(0.3 * space)
    std::istringstream lines(r.out);
    std::string line;
    int x = pad, y = 0;
    size_t i = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("rect ", 0) != 0)
            continue;
        ASSERT_LT(i, chars.size()) << r.out;
        const Metrics g = m.at(chars[i]);
        if (x + pad + g.advance > W) {
            x = pad;
            y += g.height + 4;
        }
        std::ostringstream want;
        want << "rect " << x << " " << y << " " << x + g.advance << " " << y + g.height;
        EXPECT_EQ(line, want.str()) << "character '" << chars[i] << "'";
        x += pad + g.advance;
        ++i;
    }
    EXPECT_EQ(i, chars.size()) << r.out;
    EXPECT_GT(y, 0) << "the row wrapped";
    EXPECT_HAS(r.out, "A covered True True");
    EXPECT_HAS(r.out, "corner 0xffffff");
    EXPECT_HAS(r.out, "empty [] True");
    EXPECT_HAS(r.out, "bold wider True");
    EXPECT_HAS(r.out, "ValueError: createFontImage: character code 70000 is not a 16-bit code.");
    EXPECT_HAS(r.out, "ValueError: createFontImage: textScale must be above 0 and at most 1000.");
    EXPECT_HAS(r.out, "ValueError: createFontImage");
    EXPECT_HAS(r.out, "TypeError: createFontImage: chars must be a list of character codes.");
    EXPECT_HAS(r.out, "ValueError: createFontImage: a font of");
    EXPECT_HAS(r.out, "TypeError: 'str' object cannot be interpreted as an integer");
}

// Welds the saved mesh's corners by position; every edge of the surface must
// then be used once in each direction (closed and consistently wound).
TEST(MiscModule, TextMeshIsClosed) {
    std::string dir;
    const DemoRun r = DemoRunScript(std::string(DemoErrScript()) +
        "import misc, mesh, event\n"
        "m = misc.createFontMesh('DejaVu Sans', 20, 0, 'Zentorix 08 @&', 0.002, 0.25)\n"
        "lo, hi = m.getBounds()\n"
        "print('bounds', round(lo.z, 3), round(hi.z, 3), hi.x > 5, lo.x >= 0)\n"
        "print('saved', m.save('text.obj'))\n"
        "flat = misc.createFontMesh('DejaVu Sans', 20, 3, 'i', 0, 0)\n"
        "print('flat saved', flat.save('flat.obj'))\n"
        "print('empty', misc.createFontMesh('DejaVu Sans', 20, 0, '', 0.01, 0.1).getBounds())\n"
        "print(err(lambda: misc.createFontMesh('DejaVu Sans', 20, 0, 'x', -1.0, 0.1)))\n"
        "print(err(lambda: misc.createFontMesh('DejaVu Sans', 20, 0, 'x', 0.01, float('inf'))))\n"
        "print(err(lambda: misc.createFontMesh('DejaVu Sans', 20, 0, '@' * 120, 0.0001, 0.1)))\n"
        "event.shutdown()\n",
        "-u DISPLAY", &dir);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "bounds 0.0 0.25 True True");
    EXPECT_HAS(r.out, "saved True");
    EXPECT_HAS(r.out, "ValueError: createFontMesh: the deviation and the extrusion must be finite and not negative.");
    EXPECT_HAS(r.out, "ValueError: createFontMesh: the text needs");
    for (const char* file : {"/text.obj", "/flat.obj"}) {
        std::ifstream in(dir + file);
        std::map<std::string, int> weld;
        std::vector<int> vertex;
        std::map<std::pair<int, int>, int> directed;
        std::string line;
        size_t faces = 0;
        while (std::getline(in, line)) {
            std::istringstream s(line);
            std::string tag;
            s >> tag;
            if (tag == "v") {
                std::string rest;
                std::getline(s, rest);
                vertex.push_back(weld.emplace(rest, int(weld.size())).first->second);
            } else if (tag == "f") {
                int c[3];
                for (int& k : c) {
                    std::string item;
                    s >> item;
                    k = vertex.at(size_t(std::stoi(item) - 1));
                }
                ++faces;
                for (int e = 0; e < 3; ++e)
                    ++directed[{c[e], c[(e + 1) % 3]}];
            }
        }
        if (std::string(file) == "/flat.obj") {
            EXPECT_GT(faces, 0u);  // a flat text still has its two caps
            continue;
        }
        ASSERT_GT(faces, 100u) << file;
        size_t open = 0, doubled = 0;
        for (const auto& [edge, count] : directed) {
            if (count != 1)
                ++doubled;
            if (!directed.count({edge.second, edge.first}))
                ++open;
        }
        EXPECT_EQ(open, 0u) << "edges used by one triangle only";
        EXPECT_EQ(doubled, 0u) << "edges used twice in one direction";
    }
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

// A face name that no installed font has gets its closest face, and says so
// in one line; an installed one says nothing.
TEST(MiscModule, AnUnknownFaceNameIsSaidAndItsClosestFaceUsed) {
    const DemoRun r = DemoRunScript(std::string(DemoErrScript()) +
        "import misc, event\n"
        "known = misc.createFontMesh('DejaVu Sans', 20, 0, 'i', 0, 0)\n"
        "print('known made')\n"
        "other = misc.createFontMesh('No Such Face Anywhere', 20, 0, 'i', 0, 0)\n"
        "print('other made', other.getBounds()[1].x > 0)\n"
        "img, rects = misc.createFontImage('No Such Face Anywhere', 12, 0, 1.0, 32, 32, [65])\n"
        "event.shutdown()\n");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "known made\nmisc.createFontMesh: no installed font is named 'No Such Face Anywhere'; its "
                      "closest, '");
    EXPECT_HAS(r.out, "other made True");
    EXPECT_HAS(r.out, "misc.createFontImage: no installed font is named 'No Such Face Anywhere'");
    EXPECT_EQ(r.out.find("named 'DejaVu Sans'"), std::string::npos) << r.out;
}

// A half-float cube map written by the script, encoded to RGBE: the pixel
// (2, 1, 0.5) becomes red 255, green 127, blue 63, exponent 129.
TEST(MiscModule, RgbeEncodesHalfFloatCubes) {
    const DemoRun r = DemoRunScript(
        "import misc, struct, event\n"
        "def dds(path, fourcc, texel, flags=0x4, bits=0, masks=(0, 0, 0, 0), edge=2):\n"
        "    h = struct.pack('<4s7I44x8I2I12x', b'DDS ', 124, 0x1007, edge, edge, 0, 0, 1,\n"
        "                    32, flags, fourcc, bits, *masks, 0x1000, 0xFE00)\n"
        "    open(path, 'wb').write(h + texel * (edge * edge * 6))\n"
        "H = {2.0: 0x4000, 1.0: 0x3C00, 0.5: 0x3800, 0.0: 0, 1.5: 0x3E00}\n"
        "dds('hdr.dds', 113, struct.pack('<4H', H[2.0], H[1.0], H[0.5], H[1.0]))\n"
        "print('encoded', misc.rgbeEncodeCubemap('hdr.dds', 'rgbe.dds'))\n"
        "data = open('rgbe.dds', 'rb').read()\n"
        "print('cube', hex(struct.unpack_from('<I', data, 112)[0] & 0xFE00), len(data) - 128)\n"
        "print('texel', list(data[128:132]), list(data[-4:]))\n"
        "dds('ldr.dds', 0, b'\\x01\\x02\\x03\\x04', flags=0x41, bits=32, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000))\n"
        "print('ldr', misc.rgbeEncodeCubemap('ldr.dds', 'out.dds'))\n"
        "print('missing', misc.rgbeEncodeCubemap('nothing.dds', 'out.dds'))\n"
        "open('short.dds', 'wb').write(open('hdr.dds', 'rb').read()[:150])\n"
        "print('short', misc.rgbeEncodeCubemap('short.dds', 'out.dds'))\n"
        "try:\n    misc.rgbeEncodeCubemap('', 'out.dds')\nexcept ValueError as e:\n    print('refused', e)\n"
        "event.shutdown()\n");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "encoded True");
    EXPECT_HAS(r.out, "cube 0xfe00 96");
    EXPECT_HAS(r.out, "texel [63, 127, 255, 129] [63, 127, 255, 129]");
    EXPECT_HAS(r.out, "ldr False");
    EXPECT_HAS(r.out, "Unsupported HDR cubemap format 21");
    EXPECT_HAS(r.out, "missing False");
    EXPECT_HAS(r.out, "Error loading cubemap \"nothing.dds\"");
    EXPECT_HAS(r.out, "short False");
    EXPECT_HAS(r.out, "refused");
}

// sleep takes whole milliseconds from 0 to 2^32 - 1: a negative or larger
// time is refused (it wrapped to 49.7 days before), not slept.
TEST(MiscModule, SleepRefusesTimesOutOfRange) {
    const DemoRun r = DemoRunScript(
        "import misc, event\n"
        "for ms in (-1, -2**40, 2**32, 2**70, 1.5, 'x'):\n"
        "    try:\n        misc.sleep(ms)\n        print('slept', ms)\n"
        "    except Exception as e:\n        print('refused', ms, type(e).__name__)\n"
        "misc.sleep(0); misc.sleep(True); misc.sleep(5)\nprint('short sleeps done')\n"
        "event.shutdown()\n");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "refused -1 ValueError");
    EXPECT_HAS(r.out, "refused -1099511627776 ValueError");
    EXPECT_HAS(r.out, "refused 4294967296 OverflowError");
    EXPECT_HAS(r.out, "refused 1180591620717411303424 OverflowError");
    EXPECT_HAS(r.out, "refused 1.5 TypeError");
    EXPECT_HAS(r.out, "refused x TypeError");
    EXPECT_HAS(r.out, "short sleeps done");
    EXPECT_EQ(r.out.find("slept"), std::string::npos) << r.out;
}

// On a virtual display: a window the test paints in a known colour, read by
// getPixel and by the desktop capture (full size and scaled down, rows from
// the bottom), then clicked by mouseDown and mouseUp at its middle.
TEST(MiscModule, DesktopCaptureReadsAWindowAndTheMouseClicksIt) {
    REQUIRE_XVFB();
    Display* display = XOpenDisplay(XvfbEnvironment::Get().Name().c_str());
    ASSERT_NE(display, nullptr);
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attrs;
    attrs.background_pixel = 0x3366CC;
    attrs.override_redirect = True;
    attrs.event_mask = ButtonPressMask | ButtonReleaseMask;
    const Window w = XCreateWindow(display, RootWindow(display, screen), 200, 150, 100, 80, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(display, w);
    XClearWindow(display, w);
    XSync(display, False);
    const int sh = DisplayHeight(display, screen), sw = DisplayWidth(display, screen);
    std::ostringstream script;
    script << "import misc, event\n"
              "print('pixel', hex(misc.getPixel(250, 190)), hex(misc.getPixel(10, 10)))\n"
              "full = misc.getDesktopImage(" << sw << ", " << sh << ")\n"
              "print('full', hex(full.getPixel(250, " << sh - 1 - 190 << ") & 0xFFFFFF))\n"
              "half = misc.getDesktopImage(" << sw / 2 << ", " << sh / 2 << ")\n"
              "print('half', hex(half.getPixel(125, " << sh / 2 - 1 - 95 << ") & 0xFFFFFF))\n"
              "misc.mouseMove(250, 190)\nmisc.mouseDown(250, 190)\nmisc.sleep(20)\nmisc.mouseUp(250, 190)\n"
              "try:\n    misc.getPixel(-5, 99999)\nexcept ValueError as e:\n    print('refused', e)\n"
              "event.shutdown()\n";
    const DemoRun r = DemoRunScript(script.str(), "DISPLAY=" + XvfbEnvironment::Get().Name());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "pixel 0x3366cc 0x0");
    EXPECT_HAS(r.out, "full 0x3366cc");
    EXPECT_HAS(r.out, "half 0x3366cc");
    EXPECT_HAS(r.out, "refused getPixel: (-5, 99999) is not a pixel of the screen.");
    bool pressed = false, released = false;
    XSync(display, False);
    while (XPending(display)) {
        XEvent e;
        XNextEvent(display, &e);
        if (e.type == ButtonPress && e.xbutton.window == w && e.xbutton.button == Button1)
            pressed = e.xbutton.x == 50 && e.xbutton.y == 40;
        if (e.type == ButtonRelease && e.xbutton.window == w && e.xbutton.button == Button1)
            released = true;
    }
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(released);
    XDestroyWindow(display, w);
    XCloseDisplay(display);
}

// A cube map rendered from the origin of a scene with a box of its own colour
// on each axis: face f (+X, -X, +Y, -Y, +Z, -Z) shows the box in its
// direction, markers above and to the right land where the faces' up vectors
// and the left-handed convention put them, the requested format is kept, the
// device draws into its back buffer again afterwards, and misuse raises. The
// faces are read back by sampling the cube on the device.
TEST(MiscModule, RenderCubemapFacesHoldTheirDirections) {
    const DemoRun r = DemoRunScript(std::string(DemoErrScript()) +
        "import gr, misc, event\n"
        "print('no device', err(lambda: misc.renderCubemap(gr.Camera(), (0, 0, 0), gr.FORMAT_ARGB_8888, 16)))\n"
        "S = 32\n"
        "d = gr.Device()\n"
        "d.setMetric(gr.METRIC_SIZE_X, S)\nd.setMetric(gr.METRIC_SIZE_Y, S)\nd.setMode(gr.MODE_WINDOWED)\n"
        "print('validate', d.validate())\n"
        "def flat(name, rgb):\n"
        "    open(name, 'w').write('float4 ps(float2 uv : TEXCOORD0) : COLOR { return float4(%g, %g, %g, 1); }\\n'\n"
        "        'technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >'\n"
        "        ' { PixelShader = compile ps_2_0 ps(); } }\\n' % rgb)\n"
        "    return gr.Material(name, None)\n"
        "a = gr.Area()\nc = gr.Camera()\nc.setArea(a)\n"
        "O = (5, -3, 2)\n"  // the cube's centre, away from the origin
        "axes = [((1, 0, 0), (1, 0, 0)), ((-1, 0, 0), (0, 1, 0)), ((0, 1, 0), (0, 0, 1)),\n"
        "        ((0, -1, 0), (1, 1, 0)), ((0, 0, 1), (1, 0, 1)), ((0, 0, -1), (0, 1, 1))]\n"
        "models = []\n"
        "def box(centre, half, material):\n"
        "    half = half if isinstance(half, tuple) else (half, half, half)\n"
        "    m = gr.buildBox(tuple(centre[i] - half[i] for i in range(3)), tuple(centre[i] + half[i] for i in range(3)), material)\n"
        "    m.setArea(a)\n    models.append(m)\n"
        // Beyond the near distance of a view (some 100 units): each axis box
        // fills the middle of its face out to half the way to the edge.
        "for i, (axis, rgb) in enumerate(axes):\n"
        "    box([O[k] + 300 * axis[k] for k in range(3)], 100, flat('f%d.fx' % i, rgb))\n"
        "white, green = flat('white.fx', (1, 1, 1)), flat('green.fx', (0, 1, 0))\n"
        // Markers on the +X face: white above its middle (+Y), green to its
        // right (-Z); on the +Y face (up is -Z): white above (-Z), green to
        // the right (+X). Seen from the centre they lie 0.58 to 0.96 of the
        // way to the face's edge, where the axis boxes do not reach.
        "box([O[0] + 300, O[1] + 200, O[2]], (40, 50, 40), white)\n"
        "box([O[0] + 300, O[1], O[2] - 200], (40, 40, 50), green)\n"
        "box([O[0], O[1] + 300, O[2] - 200], (40, 40, 50), white)\n"
        "box([O[0] + 200, O[1] + 300, O[2]], (50, 40, 40), green)\n"
        "N = 32\n"
        // Each face read back by drawing it over the whole back buffer (N x N)
        // through a material that samples the cube in that face's directions
        // at its texel centres: a face stored in the wrong place or turned by
        // a wrong up vector shows another colour or moves the markers.
        "DIRS = ['1, -p.y, -p.x', '-1, -p.y, p.x', 'p.x, 1, p.y', 'p.x, -1, -p.y', 'p.x, -p.y, 1', '-p.x, -p.y, -1']\n"
        "for f in range(6):\n"
        "    open('face%d.fx' % f, 'w').write('textureCUBE cubeTex < string Name = \"cube\"; >;\\n'\n"
        "        'samplerCUBE s < string Texture = \"cubeTex\"; > = sampler_state { Texture = <cubeTex>; '\n"
        "        'MinFilter = Point; MagFilter = Point; MipFilter = None; };\\n'\n"
        "        'float4 ps(float2 uv : TEXCOORD0) : COLOR { float2 p = uv * 2 - 1; return texCUBE(s, float3(%s)); }\\n'\n"
        "        'technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >'\n"
        "        ' { PixelShader = compile ps_2_0 ps(); } }\\n' % DIRS[f])\n"
        "def faces(tex):\n"
        "    out = []\n"
        "    for f in range(6):\n"
        "        m = gr.Material('face%d.fx' % f, (tex,))\n"
        "        d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, 0xFF336699)\n"
        "        d.drawQuad(0, 0, 1, 1, 0, m)\n"
        "        d.flush()\n"
        "        shot = d.readColorBuffer(gr.FORMAT_ARGB_8888, N, N)\n"
        "        d.present()\n"
        "        out.append(lambda x, y, shot=shot: shot.getPixel(x, y) & 0xFFFFFF)\n"
        "    return out\n"
        "t = misc.renderCubemap(c, O, gr.FORMAT_ARGB_8888, N)\n"
        "print('type', type(t).__name__, 'saves', t.save('cube.dds'))\n"
        "fs = faces(t)\n"
        "for f in range(6):\n"
        "    print('face', f, '%06x' % fs[f](N // 2, N // 2), '%06x' % fs[f](1, 1))\n"
        "for f in (0, 2):\n"
        "    print('marks', f, '%06x' % fs[f](N // 2, N // 2 - 12), '%06x' % fs[f](N // 2 + 12, N // 2),\n"
        "          '%06x' % fs[f](N // 2, N // 2 + 12), '%06x' % fs[f](N // 2 - 12, N // 2))\n"
        "t565 = misc.renderCubemap(c, O, gr.FORMAT_RGB_565, N, gr.TEXTURE_DISABLE_MIP_MAPPING)\n"
        "gs = faces(t565)\n"
        "print('565', ' '.join('%06x' % gs[f](N // 2, N // 2) for f in range(6)))\n"
        // The device draws into its back buffer again.
        "d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, 0xFF336699)\nd.flush()\n"
        "print('back buffer', hex(d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S).getPixel(3, 3) & 0xFFFFFF))\nd.present()\n"
        "print(err(lambda: misc.renderCubemap(a, O, gr.FORMAT_ARGB_8888, N)))\n"
        "print(err(lambda: misc.renderCubemap(c, (float('nan'), 0, 0), gr.FORMAT_ARGB_8888, N)))\n"
        "print(err(lambda: misc.renderCubemap(c, (1e30, 0, 0), gr.FORMAT_ARGB_8888, N)))\n"
        "print(err(lambda: misc.renderCubemap(c, O, gr.FORMAT_ARGB_8888, 24)))\n"
        "print(err(lambda: misc.renderCubemap(c, O, gr.FORMAT_ARGB_8888, 1 << 20)))\n"
        "print(err(lambda: misc.renderCubemap(c, O, 9999, N)))\n"
        "print(err(lambda: misc.renderCubemap(c, O, gr.FORMAT_ARGB_8888, N, 0x1000)))\n"
        "event.shutdown()\n");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "no device ValueError: renderCubemap: make and validate a gr.Device first.");
    EXPECT_HAS(r.out, "validate True");
    EXPECT_HAS(r.out, "type Texture saves False");  // a cube texture is not written to a file
    // Middle: the box on the face's axis; a corner: black (nothing there, and
    // the quad covered the background).
    EXPECT_HAS(r.out, "face 0 ff0000 000000");
    EXPECT_HAS(r.out, "face 1 00ff00 000000");
    EXPECT_HAS(r.out, "face 2 0000ff 000000");
    EXPECT_HAS(r.out, "face 3 ffff00 000000");
    EXPECT_HAS(r.out, "face 4 ff00ff 000000");
    EXPECT_HAS(r.out, "face 5 00ffff 000000");
    // Above, right of, below and left of the middle.
    EXPECT_HAS(r.out, "marks 0 ffffff 00ff00 000000 000000");
    EXPECT_HAS(r.out, "marks 2 ffffff 00ff00 000000 000000");
    EXPECT_HAS(r.out, "565 ff0000 00ff00 0000ff ffff00 ff00ff 00ffff");
    EXPECT_HAS(r.out, "back buffer 0x336699");
    EXPECT_HAS(r.out, "TypeError: renderCubemap expected a gr.Camera.");
    EXPECT_HAS(r.out, "ValueError: renderCubemap: cameraPos must be finite.");
    EXPECT_HAS(r.out, "ValueError: renderCubemap: eye and at must be apart");
    EXPECT_HAS(r.out, "ValueError: renderCubemap: dims must be a power of two from 4 to 2048 (got 24).");
    EXPECT_HAS(r.out, "(got 1048576).");
    EXPECT_HAS(r.out, "ValueError: renderCubemap: format 9999 is not a cube format made from ARGB 8888.");
    EXPECT_HAS(r.out, "ValueError: renderCubemap: flags 0x1000 are not gr.TEXTURE_* bits allowed here.");
}

}  // namespace

// The image module: creation and its limits, pixels, bilinear sampling and the
// variance-shadow-map packing.
#include <cmath>
#include <string>

#include "PyGrTestEnv.h"
#include "Support/TestSupport.h"

namespace {

class PyImageModule : public testing::Test {
protected:
    void SetUp() override { PyGrTestStart(); }
};

TEST_F(PyImageModule, EmptyAndCreatedImages) {
    EXPECT_EQ(PyGrRun("i = image.Image()\nr = (i.getWidth(), i.getHeight())"), "(0, 0)");
    EXPECT_EQ(PyGrRun("i = image.create(2, 4, 4)\nr = (i.getWidth(), i.getHeight(), i.getPixel(3, 3))"), "(4, 4, 0)");
    EXPECT_EQ(PyGrRun("r = type(image.create(6, 3, 1)).__name__"), "Image");
    EXPECT_EQ(PyGrRun("r = image.Image.__doc__.split('\\n\\n', 1)[1]"), "Image object");
    EXPECT_EQ(PyGrRun("r = image.create.__doc__"), "create(format, width, height) -> image.Image\n\nCreate an image.");
    EXPECT_EQ(PyGrRun("r = [m for m in dir(image.Image) if not m.startswith('_')]"),
              "['alphaMip', 'getHeight', 'getPixel', 'getWidth', 'sample', 'save', 'setPixel', 'vsmCompress', "
              "'vsmDecompress']");
}

TEST_F(PyImageModule, CreateRefusesWhatCannotBeAllocated) {
    static const char* cases[] = {
        "image.create(28, 4, 4)", "image.create(-1, 4, 4)",      "image.create(2, 0, 4)",
        "image.create(2, 4, -4)", "image.create(2, 100000, 4)", "image.create(0, 16384, 16384)",
    };
    for (const char* c : cases)
        EXPECT_EQ(PyGrRun(std::string("r = ") + c).substr(0, 12), "<ValueError:") << c;
    EXPECT_EQ(PyGrRun("image.create(2, 4)").substr(0, 11), "<TypeError:");
}

TEST_F(PyImageModule, PixelsReadAndWrite) {
    EXPECT_EQ(PyGrRun("i = image.create(2, 4, 4)\ni.setPixel(1, 1, 0x80FF0000)\nr = hex(i.getPixel(1, 1))"),
              "0x80ff0000");
    // A float colour goes through the colour converter.
    EXPECT_EQ(PyGrRun("i = image.create(2, 2, 2)\ni.setPixel(0, 1, (1.0, 0.0, 0.0, 1.0))\nr = hex(i.getPixel(0, 1))"),
              "0xffff0000");
    // RGB 888 stores blue, green, red.
    EXPECT_EQ(PyGrRun("i = image.create(6, 2, 1)\nr = i.getPixel(1, 0)"), "0");
    static const char* outside[] = {"i.getPixel(4, 0)", "i.getPixel(-1, 0)", "i.getPixel(0, 4)",
                                    "i.setPixel(4, 0, 0)", "i.setPixel(0, -1, 0)"};
    for (const char* c : outside)
        EXPECT_EQ(PyGrRun(std::string("i = image.create(2, 4, 4)\nr = ") + c).substr(0, 12), "<IndexError:") << c;
    // A format a call does not take is named as scripts name it, with the
    // formats the call takes.
    const struct {
        const char* code;
        const char* error;
    } formats[] = {
        {"image.create(gr.FORMAT_L_8, 4, 4).getPixel(0, 0)",
         "<ValueError: getPixel: takes images of gr.FORMAT_ARGB_8888, gr.FORMAT_XRGB_8888 and gr.FORMAT_RGB_888 "
         "only, not gr.FORMAT_L_8.>"},
        {"image.create(gr.FORMAT_A_8, 4, 4).sample(0, 0)",
         "<ValueError: sample: takes images of gr.FORMAT_ARGB_8888, gr.FORMAT_XRGB_8888 and gr.FORMAT_RGB_888 "
         "only, not gr.FORMAT_A_8.>"},
        {"image.create(gr.FORMAT_RGB_888, 4, 4).setPixel(0, 0, 0)",
         "<ValueError: setPixel: takes images of gr.FORMAT_ARGB_8888 only, not gr.FORMAT_RGB_888.>"},
    };
    for (const auto& c : formats)
        EXPECT_EQ(PyGrRun(std::string("import gr\nr = ") + c.code), c.error) << c.code;
    EXPECT_NE(PyGrRun("import image\nr = image.Image.getPixel.__doc__").find("gr.FORMAT_RGB_888"), std::string::npos);
    EXPECT_EQ(PyGrRun("r = image.Image().getPixel(0, 0)").substr(0, 12), "<ValueError:");
    EXPECT_EQ(PyGrRun("i = image.create(2, 4, 4)\ni.setPixel(0, 0, 'red')").substr(0, 11), "<TypeError:");
}

TEST_F(PyImageModule, SampleBlendsAndWraps) {
    const std::string setup =
        "i = image.create(2, 2, 2)\n"
        "i.setPixel(0, 0, 0x10203040)\ni.setPixel(1, 0, 0x20304051)\n"
        "i.setPixel(0, 1, 0x30405060)\ni.setPixel(1, 1, 0x40506070)\n";
    EXPECT_EQ(PyGrRun(setup + "r = hex(i.sample(0, 0))"), "0x10203040");
    EXPECT_EQ(PyGrRun(setup + "r = hex(i.sample(1.0, 0))"), "0x10203040");  // wraps to column 0
    // Halfway between (0,0) and (1,0): channel means rounded down (0x40, 0x51 -> 0x48).
    EXPECT_EQ(PyGrRun(setup + "r = hex(i.sample(0.25, 0))"), "0x18283848");
    // Negative coordinates wrap into the image: -0.75 * 2 = -1.5 -> 0.5.
    EXPECT_EQ(PyGrRun(setup + "r = hex(i.sample(-0.75, 0))"), "0x18283848");
    EXPECT_EQ(PyGrRun(setup + "r = hex(i.sample(float('nan'), 0))"), "0x10203040");
    // The last column does not blend across the right edge.
    EXPECT_EQ(PyGrRun(setup + "r = hex(i.sample(0.75, 0))"), "0x20304051");
    EXPECT_EQ(PyGrRun("i = image.create(6, 1, 1)\nr = hex(i.sample(0.5, 0.5))"), "0xff000000");
    EXPECT_EQ(PyGrRun("r = image.create(14, 1, 1).sample(0, 0)").substr(0, 12), "<ValueError:");
}

TEST_F(PyImageModule, VarianceShadowMapRoundTrip) {
    // All pixels at one depth: (d, d + 0.01) and zeros.
    EXPECT_EQ(PyGrRun("i = image.create(0, 2, 2)\nlo, hi = i.vsmCompress()\n"
                  "r = (lo, round(hi, 4), i.getWidth())"),
              "(0.0, 0.01, 2)");
    EXPECT_EQ(PyGrRun("i = image.create(2, 2, 2)\nr = i.vsmCompress()").substr(0, 12), "<ValueError:");
    EXPECT_EQ(PyGrRun("i = image.create(2, 2, 2)\nr = i.vsmDecompress(0, 1)").substr(0, 12), "<ValueError:");
    // Compress then decompress then compress: the range comes back.
    EXPECT_EQ(PyGrRun("i = image.create(14, 2, 1)\ni.vsmDecompress(0.25, 0.75)\n"
                  "lo, hi = i.vsmCompress()\nr = (round(lo, 3), round(hi, 3))"),
              "(0.25, 0.26)");
    EXPECT_EQ(PyGrRun("r = image.Image().alphaMip()").substr(0, 21), "<NotImplementedError:");
    EXPECT_EQ(PyGrRun("r = (image.load('nothing.png'), image.create(2, 1, 1).save('x.png'))"), "(None, False)");
}

// Files through load and save: a folder and names outside ASCII, the writer
// chosen by extension, conversions on saving, paletted files arriving as
// ARGB 8888, bad and missing files giving None, misuse raising.
TEST_F(PyImageModule, LoadAndSaveFiles) {
    const std::string setup =
        "import os, tempfile\n"
        "d = tempfile.mkdtemp(prefix='zx_bild_\u00e4\u65e5_')\n"
        "i = image.create(2, 3, 2)\n"
        "for y in range(2):\n"
        "    for x in range(3):\n"
        "        i.setPixel(x, y, 0x80000000 | (x * 0x40 << 16) | (y * 0x70 << 8) | 0x33)\n";
    auto run = [&](const std::string& code) { return PyGrRun(setup + code + "\nimport shutil\nshutil.rmtree(d)"); };
    // TGA keeps ARGB 8888 exactly, under a name outside ASCII.
    EXPECT_EQ(run("p = os.path.join(d, 'b\u00fcld-\u00e9.tga')\nok = i.save(p)\nj = image.load(p)\n"
                  "r = (ok, os.path.exists(p), j.getWidth(), j.getHeight(), hex(j.getPixel(2, 1)), hex(i.getPixel(2, 1)))"),
              "(True, True, 3, 2, '0x80807033', '0x80807033')");
    // JPEG takes XRGB 8888: the default format is refused, format 3 is written and reads back close.
    EXPECT_EQ(run("p = os.path.join(d, 'x.jpg')\nr = (i.save(p), os.path.exists(p))"), "(False, False)");
    EXPECT_EQ(run("f = image.create(2, 16, 16)\nfor y in range(16):\n    for x in range(16):\n"
                  "        f.setPixel(x, y, 0x80807033)\n"
                  "p = os.path.join(d, 'x.jpg')\nok = f.save(p, 3)\nj = image.load(p)\n"
                  "q = j.getPixel(2, 1)\n"
                  "r = (ok, abs(((q >> 16) & 255) - 0x80) < 12, abs(((q >> 8) & 255) - 0x70) < 12, q >> 24)"),
              "(True, True, True, 255)");
    // Saving in another format converts every level; DDS keeps DXT1 blocks.
    EXPECT_EQ(run("p = os.path.join(d, 'x.dds')\nok = i.save(p, 18)\nj = image.load(p)\n"
                  "r = (ok, j.getWidth(), j.getHeight())"),
              "(True, 3, 2)");
    // A loaded chain saves again with its levels.
    EXPECT_EQ(run("i4 = image.create(2, 8, 4)\np = os.path.join(d, 'm.dds')\ni4.save(p)\n"
                  "j = image.load(p)\nq = os.path.join(d, 'n.dds')\n"
                  "r = (j.save(q), os.path.getsize(q) == os.path.getsize(p))"),
              "(True, True)");
    // GIF (paletted) arrives as ARGB 8888.
    EXPECT_EQ(run("p = os.path.join(d, 'x.gif')\n"
                  "open(p, 'wb').write(bytes.fromhex('47494638396101000100f0000000000000000021f90400000000002c00000000010001000002024401003b'))\n"
                  "j = image.load(p)\nr = hex(j.getPixel(0, 0))"),
              "0xff000000");
    // Bad, truncated and missing files: None, nothing raised.
    EXPECT_EQ(run("p = os.path.join(d, 'bad.tga')\nopen(p, 'wb').write(b'\\x00\\x01garbage' * 5)\n"
                  "q = os.path.join(d, 'cut.jpg')\ni.save(q, 3)\nb = open(q, 'rb').read()\n"
                  "open(q, 'wb').write(b[:len(b) // 2])\n"
                  "r = (image.load(p), image.load(q), image.load(os.path.join(d, 'none.tga')), "
                  "image.load(d), i.save(os.path.join(d, 'no', 'dir.tga')), i.save(os.path.join(d, 'x.png')))"),
              "(None, None, None, None, False, False)");
    // Misuse raises.
    static const char* misuse[][2] = {
        {"r = image.Image().save(os.path.join(d, 'e.tga'))", "<ValueError: save: the image is empty.>"},
        {"r = i.save(os.path.join(d, 'e.tga'), 16)", "<ValueError: save: paletted images (format 16) cannot be saved.>"},
        {"r = image.create(16, 2, 2).save(os.path.join(d, 'e.tga'))",
         "<ValueError: save: paletted images (format 16) cannot be saved.>"},
        {"r = i.save(os.path.join(d, 'e.tga'), 28)", "<ValueError: save: unknown image format 28.>"},
        {"r = image.load('')", "<ValueError: load: the file name is empty.>"},
        {"r = i.save('')", "<ValueError: save: the file name is empty.>"},
    };
    for (const auto& m : misuse)
        EXPECT_EQ(run(m[0]), m[1]) << m[0];
    EXPECT_EQ(run("r = image.load(3)").substr(0, 11), "<TypeError:");
    EXPECT_EQ(run("r = image.load('a\\x00b')").substr(0, 12), "<ValueError:");
}

// Arguments the engine cannot use raise instead of reaching it: non-finite
// shadow-map bounds, unsigned values beyond 32 bits (no wrapping).
TEST_F(PyImageModule, NonFiniteAndOutOfRangeArgumentsRaise) {
    static const char* cases[][2] = {
        {"i.vsmDecompress(float('nan'), 1)", "<ValueError: vsmDecompress: min and max must be finite.>"},
        {"i.vsmDecompress(0, float('inf'))", "<ValueError: vsmDecompress: min and max must be finite.>"},
        {"i.vsmDecompress(-float('inf'), 0)", "<ValueError: vsmDecompress: min and max must be finite.>"},
        {"i.vsmDecompress(1e39, 0)", "<ValueError: vsmDecompress: min and max must be finite.>"},  // inf as float
        {"i.save('x.tga', 2 ** 32 + 2)", "<OverflowError: unsigned int is out of range (0 to 4294967295)>"},
        {"i.save('x.tga', -1)", "<OverflowError: unsigned int is out of range (0 to 4294967295)>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PyGrRun(std::string("i = image.create(14, 2, 2)\nr = ") + c[0]), c[1]) << c[0];
    // The image is unchanged by a refused call; huge finite bounds are fine.
    EXPECT_EQ(PyGrRun("i = image.create(14, 2, 2)\ntry:\n    i.vsmDecompress(float('nan'), 1)\n"
                      "except ValueError:\n    pass\n"
                      "a = i.getWidth()\n"
                      "i.vsmDecompress(-3e38, 3e38)\nr = (a, i.vsmCompress()[0] <= 0)"),
              "(2, True)");
}

}  // namespace

namespace {

// Each failed load or save logs one Error line that names the file and says
// why; the results stay None and False (the doc strings promise them).
TEST_F(PyImageModule, FailedLoadsAndSavesSayWhy) {
    const std::string setup =
        "import os, tempfile\n"
        "d = tempfile.mkdtemp(prefix='zx_why_\u00e4_')\n"
        "i = image.create(2, 3, 2)\n"
        "open(os.path.join(d, 'bad.tga'), 'wb').write(b'\\x00\\x01garbage' * 5)\n"
        "open(os.path.join(d, 'empty.tga'), 'wb').close()\n"
        "os.mkdir(os.path.join(d, 'folder.tga'))\n"
        "open(os.path.join(d, 'p.jpg'), 'wb').write(b'\\xff\\xd8\\xff\\xc2\\x00\\x0b\\x08\\x00\\x04\\x00\\x04\\x01"
        "\\x01\\x11\\x00\\xff\\xd9')\n";
    const struct {
        const char* call;
        const char* result;
        const char* file;
        const char* reason;
    } cases[] = {
        {"image.load(os.path.join(d, 'none.tga'))", "None", "none.tga", "no such file"},
        {"image.load(os.path.join(d, 'no', 'x.tga'))", "None", "x.tga", "no such folder"},
        {"image.load(os.path.join(d, 'bad.tga'))", "None", "bad.tga", "not an image in a format the reader takes"},
        {"image.load(os.path.join(d, 'empty.tga'))", "None", "empty.tga", "is empty"},
        {"image.load(os.path.join(d, 'p.jpg'))", "None", "p.jpg",
         "' is a progressive JPEG, which the reader does not take"},
        {"i.save(os.path.join(d, 'x.png'))", "False", "x.png", "no image writer takes the extension"},
        {"i.save(os.path.join(d, 'x.jpg'))", "False", "x.jpg", "does not take format 2"},
        {"i.save(os.path.join(d, 'no', 'dir.tga'))", "False", "dir.tga", "No such file or directory"},
        {"i.save(os.path.join(d, 'folder.tga'))", "False", "folder.tga", "Is a directory"},
    };
    for (const auto& c : cases) {
        CTestErrorLog log;
        EXPECT_EQ(PyGrRun(setup + "r = " + c.call + "\nimport shutil\nshutil.rmtree(d)"), c.result) << c.call;
        std::string lines = log.All();
        EXPECT_NE(lines.find(c.file), std::string::npos) << c.call << "\n" << lines;
        EXPECT_NE(lines.find(c.reason), std::string::npos) << c.call << "\n" << lines;
    }
}

// Every writer the list names takes what a script has: a GIF is written from
// any colour image (256 colours of its own) and reads back the same when it
// has no more colours than that.
TEST_F(PyImageModule, GifFilesAreWrittenFromColourImages) {
    const std::string setup =
        "import os, tempfile, shutil, gr\n"
        "d = tempfile.mkdtemp()\n"
        "p = os.path.join(d, 'x.GIF')\n"
        "colours = [0xFF102030, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF, 0xFF000000]\n";
    const struct {
        const char* make;
        const char* result;
    } cases[] = {
        {"i = image.create(gr.FORMAT_ARGB_8888, 7, 5)\n"
         "[i.setPixel(x, y, colours[(x + y) % 6]) for x in range(7) for y in range(5)]\n",
         "True True"},
        // Through a conversion: XRGB and RGB 888 given as the target format.
        {"i = image.create(gr.FORMAT_ARGB_8888, 3, 9)\n"
         "[i.setPixel(x, y, colours[(x * y) % 6]) for x in range(3) for y in range(9)]\n"
         "i.save(os.path.join(d, 'c.tga'), gr.FORMAT_RGB_888)\ni = image.load(os.path.join(d, 'c.tga'))\n",
         "True True"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PyGrRun(setup + c.make +
                          "ok = i.save(p)\n"
                          "j = image.load(p)\n"
                          "same = j is not None and all(j.getPixel(x, y) | 0xFF000000 == i.getPixel(x, y) | 0xFF000000"
                          " for x in range(i.getWidth()) for y in range(i.getHeight()))\n"
                          "r = '%s %s' % (ok, same)\nshutil.rmtree(d)"),
                  c.result)
            << c.make;
    }
    // A block-compressed image goes through its decoder first.
    CTestErrorLog log;
    EXPECT_EQ(PyGrRun(setup + "i = image.create(gr.FORMAT_DXT1, 8, 8)\nr = i.save(p), image.load(p).getWidth()\n"
                              "shutil.rmtree(d)"),
              "(True, 8)");
    EXPECT_EQ(log.All(), "");
}

// A save returns once the file is written: read right after the call it is
// whole, and a second save replaces it whole.
TEST_F(PyImageModule, ASavedFileIsCompleteWhenSaveReturns) {
    EXPECT_EQ(PyGrRun("import os, tempfile, shutil\n"
                      "d = tempfile.mkdtemp()\n"
                      "p = os.path.join(d, 'f.raw')\n"
                      "i = image.create(2, 64, 64)\n"
                      "ok = i.save(p)\n"
                      "n = len(open(p, 'rb').read())\n"
                      "ok2 = image.create(2, 32, 32).save(p)\n"
                      "n2 = len(open(p, 'rb').read())\n"
                      "r = (ok, n == 64 * 64 * 4, ok2, n2 == 32 * 32 * 4, sorted(os.listdir(d)))\n"
                      "shutil.rmtree(d)"),
              "(True, True, True, True, ['f.raw'])");
}

}  // namespace

// The image module: creation and its limits, pixels, bilinear sampling and the
// variance-shadow-map packing.
#include <cmath>
#include <string>

#include "PyGrTestEnv.h"

namespace {

class PyImageModule : public testing::Test {
protected:
    void SetUp() override { PyGrTestStart(); }
};

TEST_F(PyImageModule, EmptyAndCreatedImages) {
    EXPECT_EQ(PyGrRun("i = image.Image()\nr = (i.getWidth(), i.getHeight())"), "(0, 0)");
    EXPECT_EQ(PyGrRun("i = image.create(2, 4, 4)\nr = (i.getWidth(), i.getHeight(), i.getPixel(3, 3))"), "(4, 4, 0)");
    EXPECT_EQ(PyGrRun("r = type(image.create(6, 3, 1)).__name__"), "Image");
    EXPECT_EQ(PyGrRun("r = image.Image.__doc__"), "Image object");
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
    EXPECT_EQ(PyGrRun("i = image.create(6, 4, 4)\ni.setPixel(0, 0, 0)").substr(0, 12), "<ValueError:");
    EXPECT_EQ(PyGrRun("i = image.create(14, 4, 4)\nr = i.getPixel(0, 0)").substr(0, 12), "<ValueError:");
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

}  // namespace

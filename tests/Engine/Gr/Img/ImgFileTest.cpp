// Image files: fixtures written by other programs read as stb_image reads
// them; every writer's output read back by our reader and by stb_image.
#include <cstdio>
#include <cstring>
#include <string>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO_WARNINGS
#include <stb/stb_image.h>

#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Gr/Img/ImgTga.h"
#include "ImgConvTestUtil.h"
#include "Support/TestSupport.h"

using namespace ImgConvTest;

namespace {

std::string FixtureDir() {
    std::string file = __FILE__;
    return file.substr(0, file.rfind('/')) + "/fixtures/";
}

std::vector<byte> Load(const std::string& name) {
    std::vector<byte> data;
    FILE* f = std::fopen((FixtureDir() + name).c_str(), "rb");
    if (!f)
        return data;
    byte buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    std::fclose(f);
    return data;
}

class ImgFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ImgRegisterConverters(); }
};

// Level 0 of an image read by GrImageRead, as ARGB words.
std::vector<u32> EngineArgb(const std::vector<byte>& data, Coord2u* dims, EGrFormat* format) {
    ImgMemBlock levels = nullptr;
    u32 count = 0;
    if (!GrImageRead(data.size(), data.data(), &levels, nullptr, format, dims, &count))
        return {};
    std::vector<u32> argb(size_t(dims->x) * dims->y);
    byte* d[1] = {reinterpret_cast<byte*>(argb.data())};
    ImgBlt(d, nullptr, GR_FORMAT_ARGB_8888, nullptr, levels, nullptr, *format, nullptr, *dims, 1, 0, nullptr);
    GrImageFree(levels);
    return argb;
}

std::vector<u32> StbArgb(const std::vector<byte>& data, Coord2u* dims) {
    int w = 0, h = 0, n = 0;
    stbi_uc* rgba = stbi_load_from_memory(data.data(), int(data.size()), &w, &h, &n, 4);
    if (!rgba)
        return {};
    std::vector<u32> argb(size_t(w) * h);
    for (size_t i = 0; i < argb.size(); ++i)
        argb[i] = Argb(rgba[4 * i + 3], rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]);
    stbi_image_free(rgba);
    *dims = Coord2u{u32(w), u32(h)};
    return argb;
}

TEST_F(ImgFileTest, TgaFixturesReadAsStbImageReadsThem) {
    struct Fixture {
        const char* name;
        EGrFormat format;
        u32 compareMask;  // stb_image ignores the alpha bit of 16-bit files
    } fixtures[] = {
        {"tga_32_raw.tga", GR_FORMAT_ARGB_8888, 0xFFFFFFFF},  {"tga_32_rle.tga", GR_FORMAT_ARGB_8888, 0xFFFFFFFF},
        {"tga_24_raw.tga", GR_FORMAT_RGB_888, 0xFFFFFFFF},    {"tga_24_rle.tga", GR_FORMAT_RGB_888, 0xFFFFFFFF},
        {"tga_24_topdown.tga", GR_FORMAT_RGB_888, 0xFFFFFFFF}, {"tga_8_map.tga", GR_FORMAT_RGB_888, 0xFFFFFFFF},
        {"tga_8_grey.tga", GR_FORMAT_L_8, 0xFFFFFFFF},        {"tga_8_grey_rle.tga", GR_FORMAT_L_8, 0xFFFFFFFF},
        {"tga_16_alpha.tga", GR_FORMAT_ARGB_1555, 0x00FFFFFF}, {"tga_16_topdown.tga", GR_FORMAT_RGB_555, 0xFFFFFFFF},
        {"tga_15.tga", GR_FORMAT_RGB_555, 0xFFFFFFFF},
    };
    const std::vector<u32> picture = StbArgb(Load("tga_32_raw.tga"), new Coord2u);
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::vector<byte> data = Load(f.name);
        ASSERT_FALSE(data.empty());
        Coord2u dims{}, stbDims{};
        EGrFormat format;
        const std::vector<u32> ours = EngineArgb(data, &dims, &format);
        const std::vector<u32> theirs = StbArgb(data, &stbDims);
        ASSERT_EQ(ours.size(), 13u * 7u);
        ASSERT_EQ(dims.x, stbDims.x);
        ASSERT_EQ(dims.y, stbDims.y);
        EXPECT_EQ(format, f.format);
        // 5-bit channels: stb_image widens by v x 255 / 31, the engine by bit replication.
        const u32 tolerance = ImgFmtGetBitCount(f.format) == 16 ? 1 : 0;
        for (size_t i = 0; i < ours.size(); ++i)
            ASSERT_LE(MaxChannelDiff(ours[i], theirs[i], f.compareMask), tolerance) << i;
        if (f.format == GR_FORMAT_ARGB_1555) {  // and the alpha bit as written
            for (size_t i = 0; i < ours.size(); ++i)
                ASSERT_EQ(ours[i] >> 24, (picture[i] >> 24) >= 128 ? 255u : 0u) << i;
        }
    }
}

// Every format the TGA writer takes comes back from our reader and from
// stb_image with the same pixels; runs make the file run-length encoded.
TEST_F(ImgFileTest, TgaWriterRoundTrips) {
    const std::vector<u32> palette = TestPalette();
    const EGrFormat formats[] = {GR_FORMAT_ARGB_8888, GR_FORMAT_ARGB_1555, GR_FORMAT_RGB_888, GR_FORMAT_RGB_555,
                                 GR_FORMAT_L_8,       GR_FORMAT_A_8,       GR_FORMAT_P_8};
    for (EGrFormat f : formats) {
        for (bool runs : {false, true}) {
            SCOPED_TRACE(Name(f) + (runs ? " runs" : " noise"));
            Levels img(f, {9, 5}, 1);
            FillRandom(img.data[0], 3);
            if (runs)
                std::memset(img.data[0].data(), img.data[0][0], img.data[0].size() / 2);
            if (f == GR_FORMAT_RGB_555)
                for (size_t i = 1; i < img.data[0].size(); i += 2)
                    img.data[0][i] &= 0x7F;
            ImgFileData out;
            auto p = img.CPtrs();
            ASSERT_EQ(GrImageWrite(&out, u"picture.TGA", p.data(), palette.data(), f, img.dims, 1), 1u);
            std::vector<byte> file(out.Ptr(), out.Ptr() + out.Count());
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + file.size() - 18), 17),
                      "TRUEVISION-XFILE.");
            EXPECT_EQ(bool(file[2] & 8), runs);
            ImgMemBlock levels = nullptr;
            u32* pal = nullptr;
            EGrFormat format;
            Coord2u dims;
            u32 count;
            ASSERT_EQ(GrImageRead(file.size(), file.data(), &levels, &pal, &format, &dims, &count), 1u);
            EXPECT_EQ(format, f);
            EXPECT_EQ(0, std::memcmp(levels[0], img.data[0].data(), img.data[0].size()));
            if (f == GR_FORMAT_P_8) {
                EXPECT_EQ(0, std::memcmp(pal, palette.data(), 1024));
            }
            GrImageFree(levels);
            if (f == GR_FORMAT_A_8 || f == GR_FORMAT_ARGB_1555)
                continue;  // stb_image reads these as grey and as RGB
            Coord2u stbDims{};
            const std::vector<u32> theirs = StbArgb(file, &stbDims);
            img.palette = palette;
            for (u32 y = 0; y < 5; ++y)
                for (u32 x = 0; x < 9; ++x)
                    ASSERT_LE(MaxChannelDiff(theirs[y * 9 + x], Decode(img, 0, x, y)), f == GR_FORMAT_RGB_555 ? 1u : 0u)
                        << x << "," << y;
        }
    }
}

TEST_F(ImgFileTest, WriterSelectionAndNamedCases) {
    u32 pixels[4] = {0xFF102030, 0xFF102030, 0xFF102030, 0xFF102030};
    const byte* levels[1] = {reinterpret_cast<const byte*>(pixels)};
    ImgFileData out;
    for (const wchar* name : {u"a.TGA", u"tga", u".tga", u"dir.x/b.tga"})
        EXPECT_EQ(GrImageWrite(&out, name, levels, nullptr, GR_FORMAT_ARGB_8888, {4, 1}, 1), 1u);
    EXPECT_EQ(GrImageWrite(&out, u"a.jpeg", levels, nullptr, GR_FORMAT_ARGB_8888, {4, 1}, 1), 0u);
    EXPECT_EQ(GrImageWrite(&out, u"a.tga", levels, nullptr, GR_FORMAT_RGB_565, {4, 1}, 1), 0u);
    // Four equal pixels: one run packet (0x83 and 4 bytes), image type 10.
    ASSERT_EQ(GrImageWrite(&out, u"tga", levels, nullptr, GR_FORMAT_ARGB_8888, {4, 1}, 1), 1u);
    EXPECT_EQ(out.Count(), 18u + 5u + 26u);
    EXPECT_EQ(out.Ptr()[2], 10);
    EXPECT_EQ(out.Ptr()[18], 0x83);
    // Four different pixels: one raw packet would take 17 bytes, so rows are stored as they are.
    pixels[1] = 1, pixels[2] = 2, pixels[3] = 3;
    ASSERT_EQ(GrImageWrite(&out, u"tga", levels, nullptr, GR_FORMAT_ARGB_8888, {4, 1}, 1), 1u);
    EXPECT_EQ(out.Count(), 18u + 16u + 26u);
    EXPECT_EQ(out.Ptr()[2], 2);
    // The raw writer: level 0 as it is.
    ASSERT_EQ(GrImageWrite(&out, u"x.raw", levels, nullptr, GR_FORMAT_ARGB_8888, {4, 1}, 1), 1u);
    EXPECT_EQ(0, std::memcmp(out.Ptr(), pixels, 16));
    EXPECT_EQ(GrImageWrite(&out, u"x.raw", levels, nullptr, GR_FORMAT_ARGB_8888, {4, 1}, 2), 0u);
}

// Reading a one-level file gives a block for the whole chain and count 1;
// a P 8 file read for its format alone reports the depalettised format.
TEST_F(ImgFileTest, ReadOutputs) {
    std::vector<byte> data = Load("tga_8_map.tga");
    EGrFormat format;
    Coord2u dims;
    u32 count;
    EXPECT_EQ(GrImageRead(data.size(), data.data(), nullptr, nullptr, &format, &dims, &count), 1u);
    EXPECT_EQ(format, GR_FORMAT_RGB_888);
    ImgMemBlock levels;
    u32* palette;
    EXPECT_EQ(GrImageRead(data.size(), data.data(), &levels, &palette, &format, &dims, &count), 1u);
    EXPECT_EQ(format, GR_FORMAT_P_8);
    EXPECT_TRUE(palette);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(ImgMemIsValid(levels, format, dims, ImgCalcLevelCount(dims), palette));
    GrImageFree(levels);
    EXPECT_EQ(GrImageRead(0, nullptr, &levels, nullptr, &format, &dims, &count), 0u);
    EXPECT_EQ(format, GR_FORMATS);
    EXPECT_EQ(GrImageReadFile(u"/nonexistent/picture.tga", &levels, nullptr, &format, &dims, &count), 0u);
}

// Malformed files are refused without reading outside the data: every
// truncation of every fixture, zero and huge dimensions, runs past the image.
TEST_F(ImgFileTest, MalformedTgaRefused) {
    for (const char* name : {"tga_32_rle.tga", "tga_8_map.tga", "tga_24_raw.tga", "tga_8_grey_rle.tga"}) {
        const std::vector<byte> data = Load(name);
        for (size_t n = 0; n < data.size(); ++n) {
            std::vector<byte> cut(data.begin(), data.begin() + n);  // exact size: ASan sees any overrun
            ImgMemBlock levels = nullptr;
            if (GrImageRead(cut.size(), cut.data(), &levels, nullptr, nullptr, nullptr, nullptr))
                GrImageFree(levels);
        }
    }
    std::vector<byte> zero = Load("tga_24_raw.tga");
    zero[12] = zero[13] = 0;
    EXPECT_EQ(GrImageRead(zero.size(), zero.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    std::vector<byte> huge = Load("tga_24_rle.tga");
    huge[12] = huge[13] = huge[14] = huge[15] = 0xFF;
    ImgMemBlock levels = nullptr;
    EXPECT_EQ(GrImageRead(huge.size(), huge.data(), &levels, nullptr, nullptr, nullptr, nullptr), 0u);
    // A run packet of 128 pixels in a 2x1 image stops at the image's end.
    std::vector<byte> run = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 32, 8, 0xFF, 1, 2, 3, 4};
    EGrFormat format;
    EXPECT_EQ(GrImageRead(run.size(), run.data(), &levels, nullptr, &format, nullptr, nullptr), 1u);
    EXPECT_EQ(levels[0][4], 1);
    GrImageFree(levels);
}

}  // namespace

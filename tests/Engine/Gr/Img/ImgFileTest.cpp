// Image files: fixtures written by other programs read as stb_image reads
// them; every writer's output read back by our reader and by stb_image.
//
// Sections:
// [SECTION] Helpers
// [SECTION] TGA and BMP
// [SECTION] DDS
// [SECTION] GIF
// [SECTION] PCX and DCX
// [SECTION] PSD
// [SECTION] Writers, outputs and wrappers
// [SECTION] Malformed TGA
// [SECTION] JPEG
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

// stb_image, the reference decoder, converts out-of-range floats to bytes in
// its PSD matte removal; the sanitizers watch our code, not the reference.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("undefined"))), apply_to = function)
#endif
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include "Core/Basics/Log.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgBmp.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgDds.h"
#include "Engine/Gr/Img/ImgJpeg.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Gr/Img/ImgTga.h"
#include "ImgConvTestUtil.h"
#include "Support/TestSupport.h"

using namespace ImgConvTest;

// [SECTION] Helpers
namespace {

// Stores a big-endian field of `bytes` bytes.
void PutBe(std::vector<byte>& data, size_t offset, u32 value, u32 bytes) {
    for (u32 i = 0; i < bytes; ++i)
        data[offset + i] = byte(value >> (8 * (bytes - 1 - i)));
}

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

// Reads every prefix of a file (exact-size copies: ASan sees any read past
// them), each adjusted by fix first, through GrImageRead and, with cubes,
// GrImageCubeRead. Expects the empty prefix refused and the whole file read.
template <typename F>
void ReadEveryPrefix(const std::vector<byte>& data, size_t step, F fix, bool cubes = false) {
    for (size_t n = 0; n <= data.size(); n = n < data.size() && n + step > data.size() ? data.size() : n + step) {
        std::vector<byte> cut(data.begin(), data.begin() + n);
        fix(cut);
        ImgMemBlock levels = nullptr;
        const u32 read = GrImageRead(cut.size(), cut.data(), &levels, nullptr, nullptr, nullptr, nullptr);
        if (read)
            GrImageFree(levels);
        if (!n) {
            EXPECT_EQ(read, 0u);
        }
        if (n == data.size() && !cubes) {
            EXPECT_EQ(read, 1u);
        }
        ImgMemCubeBlock faces = nullptr;
        if (cubes && GrImageCubeRead(cut.size(), cut.data(), &faces, nullptr, nullptr, nullptr))
            GrImageCubeFree(faces);
        if (n == data.size())
            break;
    }
}
void NoFix(std::vector<byte>&) {}

// The pixels ImageMagick reads from a file (empty when it is not installed).
std::vector<u32> MagickArgb(const std::vector<byte>& data, const char* extension, size_t pixels) {
    char path[] = "/tmp/zx_img_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    const std::string file = std::string(path) + "." + extension;
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    std::vector<u32> argb;
    const std::string command = "convert " + file + " -depth 8 rgba:- 2>/dev/null";
    if (FILE* p = popen(command.c_str(), "r")) {
        std::vector<byte> rgba(pixels * 4);
        if (std::fread(rgba.data(), 1, rgba.size(), p) == rgba.size()) {
            for (size_t i = 0; i < pixels; ++i)
                argb.push_back(Argb(rgba[4 * i + 3], rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]));
        }
        pclose(p);
    }
    std::remove(file.c_str());
    std::remove(path);
    return argb;
}

// [SECTION] TGA and BMP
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
    Coord2u pictureDims{};
    const std::vector<u32> picture = StbArgb(Load("tga_32_raw.tga"), &pictureDims);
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

TEST_F(ImgFileTest, BmpFixturesReadAsStbImageReadsThem) {
    const struct {
        const char* name;
        EGrFormat format;
    } fixtures[] = {
        {"bmp_8.bmp", GR_FORMAT_RGB_888},        {"bmp_8_rle.bmp", GR_FORMAT_RGB_888},  // stb_image: no RLE8
        {"bmp_24.bmp", GR_FORMAT_RGB_888},       {"bmp_32_alpha.bmp", GR_FORMAT_ARGB_8888},
        {"bmp_16_565.bmp", GR_FORMAT_RGB_565},   {"bmp_16_555.bmp", GR_FORMAT_RGB_555},
        {"bmp_32_x.bmp", GR_FORMAT_RGB_888},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::vector<byte> data = Load(f.name);
        ASSERT_FALSE(data.empty());
        Coord2u dims{}, stbDims{};
        EGrFormat format;
        const std::vector<u32> ours = EngineArgb(data, &dims, &format);
        // stb_image reads no RLE8: the same picture written uncompressed stands in.
        const std::vector<u32> theirs =
            StbArgb(std::string(f.name) == "bmp_8_rle.bmp" ? Load("bmp_8.bmp") : data, &stbDims);
        ASSERT_EQ(ours.size(), 13u * 7u);
        ASSERT_EQ(dims.x, stbDims.x);
        ASSERT_EQ(dims.y, stbDims.y);
        EXPECT_EQ(format, f.format);
        const u32 tolerance = ImgFmtGetBitCount(f.format) == 16 ? 1 : 0;  // 5- and 6-bit widening rules differ
        for (size_t i = 0; i < ours.size(); ++i)
            ASSERT_LE(MaxChannelDiff(ours[i], theirs[i]), tolerance) << i << std::hex << " " << ours[i] << " " << theirs[i];
    }
}

// Every format the BMP writer takes, plain and run-length encoded, comes back
// from our reader and from stb_image with the same pixels.
TEST_F(ImgFileTest, BmpWriterRoundTrips) {
    const std::vector<u32> palette = TestPalette();
    for (EGrFormat f : {GR_FORMAT_XRGB_8888, GR_FORMAT_RGB_888, GR_FORMAT_RGB_565, GR_FORMAT_RGB_555, GR_FORMAT_P_8}) {
        for (const wchar* ext : {u"bmp", u"rle"}) {
            for (bool runs : {false, true}) {
                SCOPED_TRACE(Name(f) + (runs ? " runs" : " noise") + (ext[0] == u'r' ? " rle" : ""));
                Levels img(f, {11, 5}, 1);
                FillRandom(img.data[0], 8);
                if (runs)
                    std::memset(img.data[0].data(), img.data[0][0], img.data[0].size() * 3 / 4);
                for (size_t i = 0; i < img.data[0].size(); ++i) {
                    if (f == GR_FORMAT_RGB_555 && (i & 1))
                        img.data[0][i] &= 0x7F;
                    if (f == GR_FORMAT_XRGB_8888 && (i & 3) == 3)
                        img.data[0][i] = 0xFF;
                }
                ImgFileData out;
                auto p = img.CPtrs();
                ASSERT_EQ(GrImageWrite(&out, ext, p.data(), palette.data(), f, img.dims, 1), 1u);
                std::vector<byte> file(out.Ptr(), out.Ptr() + out.Count());
                EXPECT_EQ(file[30] == 1, f == GR_FORMAT_P_8 && runs && ext[0] == u'r');
                ImgMemBlock levels = nullptr;
                u32* pal = nullptr;
                EGrFormat format;
                Coord2u dims;
                ASSERT_EQ(GrImageRead(file.size(), file.data(), &levels, &pal, &format, &dims, nullptr), 1u);
                EXPECT_EQ(format, f);
                EXPECT_EQ(0, std::memcmp(levels[0], img.data[0].data(), img.data[0].size()));
                GrImageFree(levels);
                Coord2u stbDims{};
                // stb_image wants the pixels right after the headers; the writer
                // aligns them to 4 bytes, which ImageMagick reads.
                std::vector<u32> theirs = StbArgb(file, &stbDims);
                if (theirs.empty())
                    theirs = MagickArgb(file, "bmp", 55);
                if (theirs.empty())
                    GTEST_SKIP() << "neither stb_image nor ImageMagick read the file";
                img.palette = palette;
                for (u32 y = 0; y < 5; ++y)
                    for (u32 x = 0; x < 11; ++x)
                        ASSERT_LE(MaxChannelDiff(theirs[y * 11 + x], Decode(img, 0, x, y)),
                                  ImgFmtGetBitCount(f) == 16 ? 1u : 0u)
                            << x << "," << y;
            }
        }
    }
}

TEST_F(ImgFileTest, BmpNamedCases) {
    // "RGB 888" of width 3: rows of 12 bytes, pixel offset 56.
    byte rgb[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const byte* l[1] = {rgb};
    ImgFileData out;
    ASSERT_EQ(GrImageWrite(&out, u"bmp", l, nullptr, GR_FORMAT_RGB_888, {3, 1}, 1), 1u);
    EXPECT_EQ(ImgFileU32(out.Ptr() + 10), 56u);
    EXPECT_EQ(out.Count(), 56u + 12u);
    // Four equal "P 8" pixels to "rle": 04 xx 00 01 at byte 1078.
    const std::vector<u32> palette = TestPalette();
    byte idx[4] = {9, 9, 9, 9};
    const byte* li[1] = {idx};
    ASSERT_EQ(GrImageWrite(&out, u"rle", li, palette.data(), GR_FORMAT_P_8, {4, 1}, 1), 1u);
    ASSERT_EQ(out.Count(), 1082u);
    EXPECT_EQ(out.Ptr()[1078], 4);
    EXPECT_EQ(out.Ptr()[1079], 9);
    EXPECT_EQ(out.Ptr()[1080], 0);
    EXPECT_EQ(out.Ptr()[1081], 1);
    ASSERT_EQ(GrImageWrite(&out, u"bmp", li, palette.data(), GR_FORMAT_P_8, {4, 1}, 1), 1u);
    EXPECT_EQ(ImgFileU32(out.Ptr() + 30), 0u);

    // RLE8 decoding on a 4-pixel-wide image: a delta (3, 1) skips 7 pixels
    // (set to 0); a line of 6 pixels keeps its first 4; end of line fills 255.
    std::vector<byte> file(out.Ptr(), out.Ptr() + 1078);
    ImgFilePutU32(file.data() + 22, 4);  // 4 x 4
    ImgFilePutU32(file.data() + 30, 1);
    ImgFilePutU32(file.data() + 10, 1078);
    const byte stream[] = {1, 5, 0, 2, 3, 1, 2, 7, 0, 0, 6, 8, 0, 1};
    file.insert(file.end(), stream, stream + sizeof stream);
    ImgFilePutU32(file.data() + 2, u32(file.size()));
    ImgFilePutU32(file.data() + 34, u32(sizeof stream));
    ImgMemBlock levels = nullptr;
    u32* pal = nullptr;
    ASSERT_EQ(GrImageRead(file.size(), file.data(), &levels, &pal, nullptr, nullptr, nullptr), 1u);
    // File rows go bottom-up. File row 0: 5, then the delta skips 3 + 1 x 4 = 7
    // pixels (to row 2, pixel 0); row 2: two sevens, end of line; row 3: a
    // run of 6 keeps 4.
    const byte expect[16] = {8, 8, 8, 8, 7, 7, 255, 255, 0, 0, 0, 0, 5, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(levels[0], expect, 16));
    GrImageFree(levels);
}

TEST_F(ImgFileTest, MalformedBmpRefused) {
    for (const char* name : {"bmp_8.bmp", "bmp_8_rle.bmp", "bmp_24.bmp", "bmp_32_alpha.bmp"}) {
        ReadEveryPrefix(Load(name), 1, [](std::vector<byte>& cut) {
            if (cut.size() >= 6)
                ImgFilePutU32(cut.data() + 2, u32(cut.size()));  // keep the size field honest
        });
    }
    // A negative height (top-down rows) and an image size of 0 with rows beyond the data are refused.
    std::vector<byte> data = Load("bmp_24.bmp");
    std::vector<byte> negative = data;
    ImgFilePutU32(negative.data() + 22, u32(-7));
    EXPECT_EQ(GrImageRead(negative.size(), negative.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    std::vector<byte> tall = data;
    ImgFilePutU32(tall.data() + 22, 700);
    ImgFilePutU32(tall.data() + 34, 0);
    EXPECT_EQ(GrImageRead(tall.size(), tall.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
}

// [SECTION] DDS
// DDS files written by ImageMagick decode as ImageMagick decodes them (stb_image
// reads no DDS); block formats within the rounding of the colour
// interpolation, which decoders choose differently.
TEST_F(ImgFileTest, DdsFixtures) {
    const struct {
        const char* name;
        EGrFormat format;
        u32 levels, tolerance;
    } fixtures[] = {
        {"dds_argb.dds", GR_FORMAT_ARGB_8888, 1, 0},
        {"dds_dxt1.dds", GR_FORMAT_DXT1, 1, 2},
        {"dds_dxt5.dds", GR_FORMAT_DXT5, 1, 2},
        {"dds_dxt5_mips.dds", GR_FORMAT_DXT5, 5, 2},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::vector<byte> data = Load(f.name);
        ASSERT_FALSE(data.empty());
        ImgMemBlock levels = nullptr;
        EGrFormat format;
        Coord2u dims;
        u32 count = 0;
        ASSERT_EQ(GrImageRead(data.size(), data.data(), &levels, nullptr, &format, &dims, &count), 1u);
        EXPECT_EQ(format, f.format);
        EXPECT_EQ(count, f.levels);
        // The levels are the file's bytes, level after level.
        size_t offset = 128;
        for (u32 l = 0; l < count; ++l) {
            const size_t size = size_t(ImgCalcFormatLevelSize(format, dims, l));
            EXPECT_EQ(0, std::memcmp(levels[l], data.data() + offset, size)) << l;
            offset += size;
        }
        std::vector<u32> ours(size_t(dims.x) * dims.y);
        byte* d[1] = {reinterpret_cast<byte*>(ours.data())};
        ImgBlt(d, nullptr, GR_FORMAT_ARGB_8888, nullptr, levels, nullptr, format, nullptr, dims, 1, 0, nullptr);
        GrImageFree(levels);
        const std::vector<u32> theirs = MagickArgb(data, "dds", ours.size());
        if (theirs.empty())
            GTEST_SKIP() << "ImageMagick is not installed";
        for (size_t i = 0; i < ours.size(); ++i)
            ASSERT_LE(MaxChannelDiff(ours[i], theirs[i]), f.tolerance) << i << std::hex << " " << ours[i] << " "
                                                                       << theirs[i];
    }
}

TEST_F(ImgFileTest, DdsCubesAndClaims) {
    // Six faces read as a cube block; a plain read of the cube takes face 0.
    std::vector<byte> cube = Load("dds_cube_dxt1.dds");
    ImgMemCubeBlock faces = nullptr;
    EGrFormat format;
    Coord2u dims;
    u32 count;
    ASSERT_EQ(GrImageCubeRead(cube.size(), cube.data(), &faces, &format, &dims, &count), 1u);
    const size_t faceBytes = (cube.size() - 128) / 6;
    for (u32 f = 0; f < 6; ++f)
        EXPECT_EQ(0, std::memcmp(faces[f][0], cube.data() + 128 + f * faceBytes, faceBytes)) << f;
    // Written back as a cube map, it is the same file but for the flags the writer sets.
    ImgFileData out;
    ASSERT_EQ(GrImageCubeWriteDds(&out, u"dds", faces, format, dims, count), 1u);
    EXPECT_EQ(out.Count(), cube.size());
    EXPECT_EQ(0, std::memcmp(out.Ptr() + 128, cube.data() + 128, cube.size() - 128));
    EXPECT_EQ(GrImageCubeWriteDds(&out, u"dds", faces, GR_FORMAT_3DC, dims, count), 0u);
    GrImageCubeFree(faces);
    // Five of six faces: refused; a cube whose six chains do not fit: refused.
    std::vector<byte> partial = Load("dds_cube_partial.dds");
    EXPECT_EQ(GrImageCubeRead(partial.size(), partial.data(), &faces, &format, &dims, &count), 0u);
    cube.resize(cube.size() - 1);
    EXPECT_EQ(GrImageCubeRead(cube.size(), cube.data(), &faces, &format, &dims, &count), 0u);

    // A claim of 10 levels on a 64x64 DXT1 file holding 3 reads 3; on a complete file 7.
    Levels img(GR_FORMAT_DXT1, {64, 64}, 7);
    auto p = img.CPtrs();
    ASSERT_EQ(GrImageWrite(&out, u"x.dds", p.data(), nullptr, GR_FORMAT_DXT1, {64, 64}, 7), 1u);
    std::vector<byte> full(out.Ptr(), out.Ptr() + out.Count());
    ImgFilePutU32(full.data() + 28, 10);
    EXPECT_EQ(GrImageRead(full.size(), full.data(), nullptr, nullptr, nullptr, nullptr, &count), 1u);
    EXPECT_EQ(count, 7u);
    full.resize(128 + 2048 + 512 + 128);
    EXPECT_EQ(GrImageRead(full.size(), full.data(), nullptr, nullptr, nullptr, nullptr, &count), 1u);
    EXPECT_EQ(count, 3u);
    ImgFilePutU32(full.data() + 28, 0xFFFFFFFF);
    EXPECT_EQ(GrImageRead(full.size(), full.data(), nullptr, nullptr, nullptr, nullptr, &count), 1u);
    EXPECT_EQ(count, 3u);
}

// Every format but "P 8" and "D24" is written and reads back with the same
// levels; the header fields are the ones the format asks for.
TEST_F(ImgFileTest, DdsWriterRoundTrips) {
    for (i32 fi = 0; fi < GR_FORMATS; ++fi) {
        const EGrFormat f = EGrFormat(fi);
        SCOPED_TRACE(Name(f));
        Levels img(f, {8, 4}, 3);
        for (u32 l = 0; l < 3; ++l)
            FillRandom(img.data[l], 50 + l);
        ImgFileData out;
        auto p = img.CPtrs();
        const std::vector<u32> palette = TestPalette();
        const u32 written = GrImageWrite(&out, u"a.dds", p.data(), palette.data(), f, img.dims, 3);
        if (f == GR_FORMAT_P_8 || f == GR_FORMAT_DEPTH_24) {
            EXPECT_EQ(written, 0u);
            continue;
        }
        ASSERT_EQ(written, 1u);
        ImgMemBlock levels = nullptr;
        EGrFormat format;
        Coord2u dims;
        u32 count;
        ASSERT_EQ(GrImageRead(out.Count(), out.Ptr(), &levels, nullptr, &format, &dims, &count), 1u);
        EXPECT_EQ(format, f);
        EXPECT_EQ(count, 3u);
        for (u32 l = 0; l < 3; ++l)
            EXPECT_EQ(0, std::memcmp(levels[l], img.data[l].data(), img.data[l].size())) << l;
        GrImageFree(levels);
    }
    // "RGB 888" of width 5: pitch 15, flags 0x100F; "DXT5" 64x64 with 7 levels:
    // flags 0xA1007, linear size 4096, caps 0x401008.
    Levels rgb(GR_FORMAT_RGB_888, {5, 1}, 1);
    ImgFileData out;
    auto p = rgb.CPtrs();
    ASSERT_EQ(GrImageWrite(&out, u"dds", p.data(), nullptr, GR_FORMAT_RGB_888, {5, 1}, 1), 1u);
    EXPECT_EQ(ImgFileU32(out.Ptr() + 8), 0x100Fu);
    EXPECT_EQ(ImgFileU32(out.Ptr() + 20), 15u);
    Levels dxt(GR_FORMAT_DXT5, {64, 64}, 7);
    auto q = dxt.CPtrs();
    ASSERT_EQ(GrImageWrite(&out, u"dds", q.data(), nullptr, GR_FORMAT_DXT5, {64, 64}, 7), 1u);
    EXPECT_EQ(ImgFileU32(out.Ptr() + 8), 0xA1007u);
    EXPECT_EQ(ImgFileU32(out.Ptr() + 20), 4096u);
    EXPECT_EQ(ImgFileU32(out.Ptr() + 108), 0x401008u);
}

TEST_F(ImgFileTest, MalformedDdsRefused) {
    for (const char* name : {"dds_dxt5_mips.dds", "dds_argb.dds", "dds_cube_dxt1.dds"}) {
        ReadEveryPrefix(Load(name), 3, NoFix, true);
    }
    std::vector<byte> data = Load("dds_dxt1.dds");
    ImgFilePutU32(data.data() + 4, 0xFFFFFFF0);  // a size field near 2^32
    EXPECT_EQ(GrImageRead(data.size(), data.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
}

// [SECTION] GIF
TEST_F(ImgFileTest, GifFixturesReadAsStbImageReadsThem) {
    for (const char* name : {"gif_plain.gif", "gif_transparent.gif", "gif_interlaced.gif"}) {
        SCOPED_TRACE(name);
        const std::vector<byte> data = Load(name);
        ASSERT_FALSE(data.empty());
        Coord2u dims{}, stbDims{};
        EGrFormat format;
        const std::vector<u32> ours = EngineArgb(data, &dims, &format);
        const std::vector<u32> theirs = StbArgb(data, &stbDims);
        ASSERT_EQ(ours.size(), 13u * 7u);
        EXPECT_EQ(format, GR_FORMAT_RGB_888);
        for (size_t i = 0; i < ours.size(); ++i)  // transparency is not kept: colours only
            ASSERT_EQ(ours[i] & 0xFFFFFF, theirs[i] & 0xFFFFFF) << i;
    }
}

// "P 8" images written as GIF read back the same by our reader and stb_image,
// also when the table fills up and the writer starts over with a clear code.
TEST_F(ImgFileTest, GifWriterRoundTrips) {
    const std::vector<u32> palette = TestPalette();
    for (Coord2u dims : {Coord2u{1, 1}, Coord2u{13, 7}, Coord2u{300, 200}}) {
        for (bool noise : {false, true}) {
            SCOPED_TRACE(testing::Message() << dims.x << "x" << dims.y << (noise ? " noise" : " runs"));
            Levels img(GR_FORMAT_P_8, dims, 1);
            if (noise) {
                FillRandom(img.data[0], 17);
            } else {
                for (size_t i = 0; i < img.data[0].size(); ++i)
                    img.data[0][i] = byte((i / 7) % 5);
            }
            ImgFileData out;
            auto p = img.CPtrs();
            ASSERT_EQ(GrImageWrite(&out, u"gif", p.data(), palette.data(), GR_FORMAT_P_8, dims, 1), 1u);
            std::vector<byte> file(out.Ptr(), out.Ptr() + out.Count());
            ImgMemBlock levels = nullptr;
            u32* pal = nullptr;
            ASSERT_EQ(GrImageRead(file.size(), file.data(), &levels, &pal, nullptr, nullptr, nullptr), 1u);
            EXPECT_EQ(0, std::memcmp(levels[0], img.data[0].data(), img.data[0].size()));
            GrImageFree(levels);
            Coord2u stbDims{};
            const std::vector<u32> theirs = StbArgb(file, &stbDims);
            ASSERT_EQ(theirs.size(), img.data[0].size()) << stbi_failure_reason();
            for (size_t i = 0; i < theirs.size(); ++i)
                ASSERT_EQ(theirs[i] & 0xFFFFFF, palette[img.data[0][i]] & 0xFFFFFF) << i;
        }
    }
    // A 1x1 image: GIF87a, packed 0xF7, minimum code size 8, codes 256, pixel, 257 in 9 bits.
    byte pixel = 5;
    const byte* l[1] = {&pixel};
    ImgFileData out;
    ASSERT_EQ(GrImageWrite(&out, u"gif", l, palette.data(), GR_FORMAT_P_8, {1, 1}, 1), 1u);
    EXPECT_EQ(0, std::memcmp(out.Ptr(), "GIF87a", 6));
    EXPECT_EQ(out.Ptr()[10], 0xF7);
    EXPECT_EQ(out.Ptr()[791], 8);
    const u32 bits = ImgFileU32(out.Ptr() + 793) & 0x7FFFFFF;
    EXPECT_EQ(bits & 511, 256u);
    EXPECT_EQ((bits >> 9) & 511, 5u);
    EXPECT_EQ((bits >> 18) & 511, 257u);
}

// Extensions are chains of data sub-blocks ended by an empty one, as common
// tools write them (comments of several sub-blocks, the looping application
// extension, XMP packets): the image reads as it does without them. Chains
// that are cut short or run past the file's end are still refused.
TEST_F(ImgFileTest, GifExtensionsOfSeveralSubBlocks) {
    const std::vector<byte> plain = Load("gif_plain.gif");
    ASSERT_FALSE(plain.empty());
    const size_t tableEnd = 13 + ((plain[10] & 0x80) ? 3 * (2u << (plain[10] & 7)) : 0);
    Coord2u dims{};
    EGrFormat format;
    const std::vector<u32> expected = EngineArgb(plain, &dims, &format);
    ASSERT_EQ(expected.size(), 13u * 7u);
    auto with = [&](const std::vector<byte>& extension) {
        std::vector<byte> data(plain.begin(), plain.begin() + std::ptrdiff_t(tableEnd));
        data.insert(data.end(), extension.begin(), extension.end());
        data.insert(data.end(), plain.begin() + std::ptrdiff_t(tableEnd), plain.end());
        return data;
    };
    auto bytesOf = [](std::initializer_list<int> head, const std::string& text = "") {
        std::vector<byte> v;
        for (int b : head)
            v.push_back(byte(b));
        v.insert(v.end(), text.begin(), text.end());
        return v;
    };
    std::vector<byte> xmp = bytesOf({0x21, 0xFF, 11}, "XMP DataXMP");
    for (int block = 0; block < 3; ++block) {
        xmp.push_back(255);
        xmp.insert(xmp.end(), 255, byte('a' + block));
    }
    xmp.push_back(0);
    std::vector<byte> comment = bytesOf({0x21, 0xFE, 5}, "hello");
    comment.push_back(6);
    comment.insert(comment.end(), {' ', 'w', 'o', 'r', 'l', 'd'});
    comment.push_back(0);
    std::vector<byte> netscape = bytesOf({0x21, 0xFF, 11}, "NETSCAPE2.0");
    netscape.insert(netscape.end(), {3, 1, 0, 0, 0});
    const struct {
        const char* what;
        std::vector<byte> extension;
    } good[] = {
        {"comment of two sub-blocks", comment},
        {"looping application extension", netscape},
        {"XMP packet of many sub-blocks", xmp},
        {"empty comment", bytesOf({0x21, 0xFE, 0})},
        {"graphic control, then comment, then looping",
         [&] {
             std::vector<byte> v = bytesOf({0x21, 0xF9, 4, 0, 0, 0, 0, 0});
             v.insert(v.end(), comment.begin(), comment.end());
             v.insert(v.end(), netscape.begin(), netscape.end());
             return v;
         }()},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.what);
        const std::vector<byte> data = with(c.extension);
        Coord2u got{};
        EGrFormat gotFormat;
        EXPECT_EQ(EngineArgb(data, &got, &gotFormat), expected);
        EXPECT_EQ(got.x, dims.x);
        EXPECT_EQ(got.y, dims.y);
    }
    // Broken chains: no terminator before the image, a size running past the
    // file's end, a label with nothing after it.
    std::vector<byte> unended = comment;
    unended.pop_back();
    std::vector<byte> cutShort = with(comment);
    cutShort.resize(tableEnd + 3 + 5 + 1 + 3);
    const std::vector<std::vector<byte>> bad = {
        with(unended),
        cutShort,
        with(bytesOf({0x21, 0xFE, 200}, "short")),
        std::vector<byte>(plain.begin(), plain.begin() + std::ptrdiff_t(tableEnd)),
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        std::vector<byte> data = bad[i];
        if (i == 3)
            data.insert(data.end(), {0x21, 0xFE});
        EXPECT_EQ(GrImageRead(data.size(), data.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 0u) << i;
    }
}

TEST_F(ImgFileTest, MalformedGifRefused) {
    ReadEveryPrefix(Load("gif_transparent.gif"), 1, [](std::vector<byte>& cut) {
        if (!cut.empty())
            cut.back() = 0x3B;  // a trailer where the data stops
    });
    // Minimum code size 9 is refused.
    std::vector<byte> nine = Load("gif_plain.gif");
    size_t image = 13 + 3 * (2u << (nine[10] & 7));
    while (nine[image] == 0x21)  // extensions of one sub-block
        image += 3 + nine[image + 2] + 1;
    ASSERT_EQ(nine[image], 0x2C);
    nine[image + 10] = 9;
    EXPECT_EQ(GrImageRead(nine.size(), nine.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
}

// [SECTION] PCX and DCX
// PCX and DCX files written by ImageMagick read as ImageMagick reads them
// (stb_image reads neither); the DCX holds a chain of three pages.
TEST_F(ImgFileTest, PcxAndDcxFixtures) {
    const struct {
        const char* name;
        const char* extension;
        EGrFormat format;
        u32 levels;
    } fixtures[] = {
        {"pcx_24.pcx", "pcx", GR_FORMAT_RGB_888, 1},
        {"pcx_8.pcx", "pcx", GR_FORMAT_RGB_888, 1},
        {"dcx_24.dcx", "dcx", GR_FORMAT_RGB_888, 3},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::vector<byte> data = Load(f.name);
        ASSERT_FALSE(data.empty());
        Coord2u dims{};
        EGrFormat format;
        u32 count = 0;
        ASSERT_EQ(GrImageRead(data.size(), data.data(), nullptr, nullptr, &format, &dims, &count), 1u);
        EXPECT_EQ(format, f.format);
        EXPECT_EQ(count, f.levels);
        const std::vector<u32> ours = EngineArgb(data, &dims, &format);
        const std::vector<u32> theirs = MagickArgb(data, f.extension, ours.size());
        if (theirs.empty())
            GTEST_SKIP() << "ImageMagick is not installed";
        for (size_t i = 0; i < ours.size(); ++i)
            ASSERT_EQ(ours[i], theirs[i]) << i;
    }
}

TEST_F(ImgFileTest, PcxAndDcxWriters) {
    const std::vector<u32> palette = TestPalette();
    for (EGrFormat f : {GR_FORMAT_RGB_888, GR_FORMAT_L_8, GR_FORMAT_P_8}) {
        SCOPED_TRACE(Name(f));
        Levels img(f, {9, 6}, 4);
        for (u32 l = 0; l < 4; ++l) {
            FillRandom(img.data[l], 60 + l);
            std::memset(img.data[l].data(), 200, img.data[l].size() / 3);  // runs and bytes of 192 and more
        }
        auto p = img.CPtrs();
        for (const wchar* ext : {u"pcx", u"dcx"}) {
            const u32 levels = ext[0] == u'p' ? 1 : 4;
            ImgFileData out;
            ASSERT_EQ(GrImageWrite(&out, ext, p.data(), palette.data(), f, img.dims, levels), 1u);
            std::vector<byte> file(out.Ptr(), out.Ptr() + out.Count());
            ImgMemBlock read = nullptr;
            u32* pal = nullptr;
            EGrFormat format;
            u32 count;
            ASSERT_EQ(GrImageRead(file.size(), file.data(), &read, &pal, &format, nullptr, &count), 1u);
            EXPECT_EQ(format, f);
            EXPECT_EQ(count, levels);
            for (u32 l = 0; l < levels; ++l)
                EXPECT_EQ(0, std::memcmp(read[l], img.data[l].data(), img.data[l].size())) << l;
            for (u32 i = 0; f == GR_FORMAT_P_8 && i < 256; ++i)
                EXPECT_EQ(pal[i], palette[i] | 0xFF000000u) << i;  // the file keeps no alpha
            GrImageFree(read);
        }
    }
    // A run of 70 equal bytes: 63 and 7; a single 200: 193, 200. "L 8": palette info 2.
    byte row[71];
    std::memset(row, 5, 70);
    row[70] = 200;
    const byte* l[1] = {row};
    ImgFileData out;
    ASSERT_EQ(GrImageWrite(&out, u"pcx", l, nullptr, GR_FORMAT_L_8, {71, 1}, 1), 1u);
    const byte expect[] = {192 + 63, 5, 192 + 7, 5, 193, 200};
    EXPECT_EQ(0, std::memcmp(out.Ptr() + 128, expect, sizeof expect));
    EXPECT_EQ(ImgFileU16(out.Ptr() + 68), 2u);
    EXPECT_EQ(out.Ptr()[out.Count() - 769], 12);
    // A DCX whose second page is as large as the first is refused.
    std::vector<byte> data = Load("dcx_24.dcx");
    const u32 second = ImgFileU32(data.data() + 8), first = ImgFileU32(data.data() + 4);
    std::memcpy(data.data() + second + 8, data.data() + first + 8, 4);  // x max, y max of page 0
    EXPECT_EQ(GrImageRead(data.size(), data.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST_F(ImgFileTest, MalformedPcxRefused) {
    for (const char* name : {"pcx_8.pcx", "pcx_24.pcx", "dcx_24.dcx"}) {
        ReadEveryPrefix(Load(name), 3, NoFix);
    }
    // A DCX page offset past the end of the file is refused without reading there.
    std::vector<byte> far = Load("dcx_24.dcx");
    ImgFilePutU32(far.data() + 12, u32(far.size() + 500));
    ImgFilePutU32(far.data() + 16, 0);
    std::vector<byte> exact(far.begin(), far.end());
    EXPECT_EQ(GrImageRead(exact.size(), exact.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    // Padded lines (bytes per line above the width) are refused.
    std::vector<byte> padded = Load("pcx_24.pcx");
    ImgFilePutU16(padded.data() + 66, 14);
    EXPECT_EQ(GrImageRead(padded.size(), padded.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
}

// [SECTION] PSD
TEST_F(ImgFileTest, PsdFixturesReadAsStbImageReadsThem) {
    const struct {
        const char* name;
        EGrFormat format;
    } fixtures[] = {
        {"psd_rgba_raw.psd", GR_FORMAT_ARGB_8888},
        {"psd_rgba_rle.psd", GR_FORMAT_ARGB_8888},
        {"psd_grey_rle.psd", GR_FORMAT_L_8},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::vector<byte> data = Load(f.name);
        ASSERT_FALSE(data.empty());
        Coord2u dims{}, stbDims{};
        EGrFormat format;
        const std::vector<u32> ours = EngineArgb(data, &dims, &format);
        ASSERT_EQ(ours.size(), 13u * 7u);
        EXPECT_EQ(format, f.format);
        // stb_image and ImageMagick take translucent colours of the merged
        // image as matted against white (Photoshop's convention) and remove
        // the matte; the engine delivers the planes as stored. They are
        // compared where the matte changes nothing (stb_image reads RGB files only).
        if (f.format == GR_FORMAT_ARGB_8888) {
            const std::vector<u32> stb = StbArgb(data, &stbDims);
            ASSERT_EQ(stb.size(), ours.size());
            for (size_t i = 0; i < ours.size(); ++i)
                if ((ours[i] >> 24) == 255) {
                    ASSERT_EQ(ours[i], stb[i]) << i;
                }
        }
        const std::vector<u32> theirs = MagickArgb(data, "psd", ours.size());
        if (theirs.empty())
            GTEST_SKIP() << "ImageMagick is not installed";
        for (size_t i = 0; i < ours.size(); ++i)
            if ((ours[i] >> 24) == 255) {
                ASSERT_EQ(ours[i], theirs[i]) << i << std::hex << " " << ours[i] << " " << theirs[i];
            }
    }
}

TEST_F(ImgFileTest, PsdWriterAndPackBits) {
    const std::vector<u32> palette = TestPalette();
    for (EGrFormat f : {GR_FORMAT_ARGB_8888, GR_FORMAT_RGB_888, GR_FORMAT_L_8, GR_FORMAT_P_8}) {
        SCOPED_TRACE(Name(f));
        Levels img(f, {7, 3}, 1);
        FillRandom(img.data[0], 70);
        ImgFileData out;
        auto p = img.CPtrs();
        ASSERT_EQ(GrImageWrite(&out, u"x.psd", p.data(), palette.data(), f, img.dims, 1), 1u);
        ImgMemBlock levels = nullptr;
        u32* pal = nullptr;
        EGrFormat format;
        ASSERT_EQ(GrImageRead(out.Count(), out.Ptr(), &levels, &pal, &format, nullptr, nullptr), 1u);
        EXPECT_EQ(format, f);
        EXPECT_EQ(0, std::memcmp(levels[0], img.data[0].data(), img.data[0].size()));
        GrImageFree(levels);
    }
    byte two[4] = {1, 2, 3, 4};
    const byte* l[1] = {two};
    ImgFileData out;
    ASSERT_EQ(GrImageWrite(&out, u"psd", l, palette.data(), GR_FORMAT_P_8, {2, 2}, 1), 1u);
    EXPECT_EQ(out.Count(), 812u);

    // PackBits rows: FE 07 gives three 7s; 02 01 02 03 gives 1 2 3; 80 gives nothing.
    std::vector<byte> file(out.Ptr(), out.Ptr() + 40);  // a grey 3x2 file of run-length rows
    PutBe(file, 12, 1, 2);
    PutBe(file, 14, 2, 4);
    PutBe(file, 18, 3, 4);
    PutBe(file, 24, 1, 2);
    PutBe(file, 26, 0, 4);
    file.resize(38);
    PutBe(file, 30, 0, 4);
    PutBe(file, 34, 0, 4);
    const byte rle[] = {0, 1, 0, 2, 0, 5, 0xFE, 7, 0x80, 2, 1, 2, 3};
    file.insert(file.end(), rle, rle + sizeof rle);
    ImgMemBlock levels = nullptr;
    ASSERT_EQ(GrImageRead(file.size(), file.data(), &levels, nullptr, nullptr, nullptr, nullptr), 1u);
    const byte expect[6] = {7, 7, 7, 1, 2, 3};
    EXPECT_EQ(0, std::memcmp(levels[0], expect, 6));
    GrImageFree(levels);
    // A row that overruns its width is refused, and so is one that falls short.
    std::vector<byte> over = file;
    over[over.size() - 4] = 3;  // 02 -> 03: four literal bytes for a row of 3
    over.push_back(4);
    PutBe(over, 42, 6, 2);
    EXPECT_EQ(GrImageRead(over.size(), over.data(), &levels, nullptr, nullptr, nullptr, nullptr), 0u);
    // Two channels of grey read the first plane; RGB with 2 channels and indexed with 3 are refused.
    std::vector<byte> modes = file;
    PutBe(modes, 12, 2, 2);
    PutBe(modes, 24, 3, 2);
    EXPECT_EQ(GrImageRead(modes.size(), modes.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST_F(ImgFileTest, MalformedPsdRefused) {
    for (const char* name : {"psd_rgba_rle.psd", "psd_rgba_raw.psd", "psd_grey_rle.psd"}) {
        ReadEveryPrefix(Load(name), 2, NoFix);
    }
    std::vector<byte> huge = Load("psd_grey_rle.psd");
    PutBe(huge, 26, 0xFFFFFFF0u, 4);  // a section length near 2^32
    EXPECT_EQ(GrImageRead(huge.size(), huge.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
}

// [SECTION] Writers, outputs and wrappers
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

std::vector<std::u16string>* s_logged = nullptr;
void CaptureLog(int, const wchar* text) {
    if (s_logged)
        s_logged->push_back(text);
}

// The conversion wrappers: GrImageBlt warns when two passes were needed,
// flips take bit 0 as horizontal and bit 1 as vertical, sizes add up levels.
TEST_F(ImgFileTest, InterfaceWrappers) {
    std::vector<std::u16string> logged;
    s_logged = &logged;
    LogAddCallback(CaptureLog);
    u16 c565[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
    u16 c4444[4] = {};
    const byte* s[1] = {reinterpret_cast<const byte*>(c565)};
    byte* d[1] = {reinterpret_cast<byte*>(c4444)};
    GrImageBlt(d, nullptr, GR_FORMAT_ARGB_4444, s, nullptr, GR_FORMAT_RGB_565, {4, 1}, 1, 0);
    LogRemoveCallback(CaptureLog);
    s_logged = nullptr;
    EXPECT_EQ(c4444[0], 0xFF00);
    EXPECT_EQ(c4444[3], 0xFFFF);
    bool warned = false;
    for (const auto& t : logged)
        warned = warned || t.find(u"GrImageBlt(): No direct blitter for conversion from RGB 565 to ARGB 4444") !=
                               std::u16string::npos;
    EXPECT_TRUE(warned);

    u32 px[4] = {1, 2, 3, 4};
    byte* l[1] = {reinterpret_cast<byte*>(px)};
    GrImageFlip(l, GR_FORMAT_ARGB_8888, {2, 2}, 1, 2);  // vertical only
    EXPECT_EQ(px[0], 3u);
    EXPECT_EQ(px[1], 4u);
    GrImageFlip(l, GR_FORMAT_ARGB_8888, {2, 2}, 1, 1);  // horizontal only
    EXPECT_EQ(px[0], 4u);
    EXPECT_EQ(GrImageCalcSize(GR_FORMAT_DXT1, {8, 8}, 0), 32u + 8u + 8u + 8u);
    EXPECT_EQ(GrImageCalcLevelCount({256, 16}), 9u);
    const u32 before[4] = {px[0], px[1], px[2], px[3]};
    GrImageAdjustColor(l, GR_FORMAT_ARGB_8888, {2, 2}, 1, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f);
    EXPECT_EQ(0, std::memcmp(px, before, sizeof px));
}

// The allocations by format and by block size give the layouts the reads
// return; paletted cubes and invalid formats are refused.
TEST_F(ImgFileTest, AllocationWrappers) {
    u32* palette = reinterpret_cast<u32*>(1);
    ImgMemBlock a = GrImageAlloc(GR_FORMAT_ARGB_8888, {8, 4}, 0, &palette);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(palette, nullptr);
    EXPECT_TRUE(ImgMemIsValid(a, GR_FORMAT_ARGB_8888, {8, 4}, 4, nullptr));
    GrImageFree(a);
    ImgMemBlock p = GrImageAlloc(GR_FORMAT_P_8, {4, 4}, 1, &palette);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(palette, nullptr);
    EXPECT_TRUE(ImgMemIsValid(p, GR_FORMAT_P_8, {4, 4}, 1, palette));
    GrImageFree(p);
    EXPECT_EQ(GrImageAlloc(GR_FORMATS, {4, 4}, 1, nullptr), nullptr);

    Coord2u block;
    ImgFmtGetBlockSize(&block, GR_FORMAT_DXT1);
    const u32 bits = ImgFmtGetBitCount(GR_FORMAT_DXT1);
    ImgMemBlock b = GrImageAllocBlocks(bits, block, {16, 8}, 2, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(ImgMemIsValidBlocks(b, bits, block, {16, 8}, 2, nullptr));
    EXPECT_TRUE(ImgMemIsValid(b, GR_FORMAT_DXT1, {16, 8}, 2, nullptr));
    GrImageFree(b);

    ImgMemCubeBlock c = GrImageCubeAlloc(GR_FORMAT_DXT1, {8, 8}, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(ImgMemCubeIsValid(c, GR_FORMAT_DXT1, {8, 8}, 4));
    GrImageCubeFree(c);
    EXPECT_EQ(GrImageCubeAlloc(GR_FORMAT_P_8, {8, 8}, 1), nullptr);
    ImgMemCubeBlock cb = GrImageCubeAllocBlocks(32, {1, 1}, {4, 4}, 1);
    ASSERT_NE(cb, nullptr);
    EXPECT_TRUE(ImgMemCubeIsValid(cb, GR_FORMAT_ARGB_8888, {4, 4}, 1));
    GrImageCubeFree(cb);
}

// A cube map written to a file by name reads back face by face; a missing
// file and a DDS that is no cube read as nothing.
TEST_F(ImgFileTest, CubeFilesByName) {
    char dir[] = "/tmp/zx_img_cube_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::u16string base;
    for (const char* p = dir; *p; ++p)
        base += char16_t(*p);
    const std::vector<byte> bytes = Load("dds_cube_dxt1.dds");
    ImgMemCubeBlock faces = nullptr;
    EGrFormat format;
    Coord2u dims;
    u32 count;
    ASSERT_EQ(GrImageCubeRead(bytes.size(), bytes.data(), &faces, &format, &dims, &count), 1u);
    const std::u16string path = base + u"/W\u00fcrfel.DDS";
    ASSERT_EQ(GrImageCubeWriteFile(path.c_str(), faces, format, dims, count), 1u);
    ImgMemCubeBlock back = nullptr;
    EGrFormat backFormat;
    Coord2u backDims;
    u32 backCount;
    ASSERT_EQ(GrImageCubeReadFile(path.c_str(), &back, &backFormat, &backDims, &backCount), 1u);
    EXPECT_EQ(backFormat, format);
    EXPECT_EQ(backDims.x, dims.x);
    EXPECT_EQ(backDims.y, dims.y);
    EXPECT_EQ(backCount, count);
    const u32 size = GrImageCalcSize(format, dims, count);
    for (u32 f = 0; f < 6; ++f)
        EXPECT_EQ(0, std::memcmp(back[f][0], faces[f][0], size)) << f;
    GrImageCubeFree(back);
    GrImageCubeFree(faces);

    back = reinterpret_cast<ImgMemCubeBlock>(1);
    EXPECT_EQ(GrImageCubeReadFile((base + u"/missing.dds").c_str(), &back, &backFormat, nullptr, nullptr), 0u);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(backFormat, GR_FORMATS);
    Levels plain(GR_FORMAT_ARGB_8888, {4, 4}, 1);
    auto levels = plain.CPtrs();
    const std::u16string flat = base + u"/flat.dds";
    ASSERT_EQ(GrImageWriteFile(flat.c_str(), levels.data(), nullptr, GR_FORMAT_ARGB_8888, {4, 4}, 1), 1u);
    EXPECT_EQ(GrImageCubeReadFile(flat.c_str(), &back, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(back, nullptr);
    (void)!system((std::string("rm -rf '") + dir + "'").c_str());
}

// Files by name, outside ASCII too: written whole, read back whole.
TEST_F(ImgFileTest, FilesByName) {
    char dir[] = "/tmp/zx_img_dir_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::u16string path;
    for (const char* p = dir; *p; ++p)
        path += char16_t(*p);
    path += u"/Bild-\u00e4\u00f6\u00fc-\u65e5\u672c.tga";
    u32 pixels[6] = {0xFF102030, 0x80405060, 0x00708090, 0xFFA0B0C0, 0x11223344, 0x55667788};
    const byte* l[1] = {reinterpret_cast<const byte*>(pixels)};
    ASSERT_EQ(GrImageWriteFile(path.c_str(), l, nullptr, GR_FORMAT_ARGB_8888, {3, 2}, 1), 1u);
    ImgMemBlock levels = nullptr;
    EGrFormat format;
    Coord2u dims;
    ASSERT_EQ(GrImageReadFile(path.c_str(), &levels, nullptr, &format, &dims, nullptr), 1u);
    EXPECT_EQ(format, GR_FORMAT_ARGB_8888);
    EXPECT_EQ(0, std::memcmp(levels[0], pixels, sizeof pixels));
    GrImageFree(levels);
    std::string utf8 = std::string(dir) + "/Bild-\xc3\xa4\xc3\xb6\xc3\xbc-\xe6\x97\xa5\xe6\x9c\xac.tga";
    EXPECT_EQ(std::remove(utf8.c_str()), 0);
    rmdir(dir);
}

// [SECTION] Malformed TGA
// Malformed files are refused without reading outside the data: every
// truncation of every fixture, zero and huge dimensions, runs past the image.
TEST_F(ImgFileTest, MalformedTgaRefused) {
    for (const char* name : {"tga_32_rle.tga", "tga_8_map.tga", "tga_24_raw.tga", "tga_8_grey_rle.tga"}) {
        ReadEveryPrefix(Load(name), 1, NoFix);
    }
    std::vector<byte> zero = Load("tga_24_raw.tga");
    zero[12] = zero[13] = 0;
    EXPECT_EQ(GrImageRead(zero.size(), zero.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    std::vector<byte> huge = Load("tga_24_rle.tga");
    huge[12] = huge[13] = huge[14] = huge[15] = 0xFF;
    ImgMemBlock levels = nullptr;
    EXPECT_EQ(GrImageRead(huge.size(), huge.data(), &levels, nullptr, nullptr, nullptr, nullptr), 0u);
    // Right-to-left rows (descriptor 0x10) are mirrored.
    std::vector<byte> rtl = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 32, 0x18, 1, 1, 1, 1, 2, 2, 2, 2};
    EXPECT_EQ(GrImageRead(rtl.size(), rtl.data(), &levels, nullptr, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(levels[0][0], 2);
    EXPECT_EQ(levels[0][4], 1);
    GrImageFree(levels);
    // A run packet of 128 pixels in a 2x1 image stops at the image's end.
    std::vector<byte> run = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 32, 8, 0xFF, 1, 2, 3, 4};
    EGrFormat format;
    EXPECT_EQ(GrImageRead(run.size(), run.data(), &levels, nullptr, &format, nullptr, nullptr), 1u);
    EXPECT_EQ(levels[0][4], 1);
    GrImageFree(levels);
}

// [SECTION] JPEG
// Offset of the first marker `code` in a JPEG file (0 when there is none).
size_t JpegMarker(const std::vector<byte>& data, byte code) {
    for (size_t i = 2; i + 1 < data.size(); ++i)
        if (data[i] == 0xFF && data[i + 1] == code)
            return i;
    return 0;
}

// Baseline JPEG files written by ImageMagick and libjpeg (4:4:4, 4:2:2,
// 4:2:0, grey, restart intervals, one scan per component) decode to what
// stb_image decodes: the inverse DCT is the same, the upsampling filters are
// the same, and the colour conversion differs by rounding only.
TEST_F(ImgFileTest, JpegFixturesReadAsStbImageReadsThem) {
    struct Fixture {
        const char* name;
        EGrFormat format;
    } fixtures[] = {
        {"jpeg_444.jpg", GR_FORMAT_XRGB_8888},         {"jpeg_422.jpg", GR_FORMAT_XRGB_8888},
        {"jpeg_420.jpg", GR_FORMAT_XRGB_8888},         {"jpeg_grey.jpg", GR_FORMAT_L_8},
        {"jpeg_420_restart.jpg", GR_FORMAT_XRGB_8888}, {"jpeg_420_scans.jpg", GR_FORMAT_XRGB_8888},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::vector<byte> data = Load(f.name);
        ASSERT_FALSE(data.empty());
        Coord2u dims{}, stbDims{};
        EGrFormat format;
        const std::vector<u32> ours = EngineArgb(data, &dims, &format);
        const std::vector<u32> theirs = StbArgb(data, &stbDims);
        ASSERT_EQ(ours.size(), 37u * 21u);
        ASSERT_EQ(dims.x, stbDims.x);
        ASSERT_EQ(dims.y, stbDims.y);
        EXPECT_EQ(format, f.format);
        const u32 tolerance = f.format == GR_FORMAT_L_8 ? 0 : 1;
        // stb_image weights the second-to-last chroma sample 3:1 for the
        // last-but-one column of a horizontally halved component; the decoder
        // weights the nearest sample, as everywhere else (and as libjpeg does).
        const bool halved = std::string(f.name) != "jpeg_444.jpg" && f.format != GR_FORMAT_L_8;
        for (size_t i = 0; i < ours.size(); ++i) {
            if (!halved || i % 37 != 36) {
                ASSERT_LE(MaxChannelDiff(ours[i], theirs[i], 0xFFFFFFFF), tolerance) << i;
            }
        }
        // ImageMagick (libjpeg) everywhere: its inverse DCT has 13-bit constants
        // and its filters round with alternating biases.
        const std::vector<u32> magick = MagickArgb(data, "jpg", ours.size());
        if (magick.empty())
            GTEST_SKIP() << "ImageMagick is not installed";
        for (size_t i = 0; i < ours.size(); ++i)
            ASSERT_LE(MaxChannelDiff(ours[i], magick[i], 0xFFFFFFFF), 3u) << i;
    }
}

// What the decoder refuses: other processes (progressive), four components,
// identifiers that are not 0, 1, 2 or 1, 2, 3, more than 256 Huffman symbols,
// DC categories beyond 16; and a file cut in its scan fails instead of
// delivering unwritten pixels. Every prefix of every fixture is safe.
TEST_F(ImgFileTest, MalformedJpegRefused) {
    auto reads = [](const std::vector<byte>& d) {
        ImgMemBlock levels = nullptr;
        const u32 r = GrImageRead(d.size(), d.data(), &levels, nullptr, nullptr, nullptr, nullptr);
        GrImageFree(levels);
        return r;
    };
    EXPECT_EQ(reads(Load("jpeg_progressive.jpg")), 0u);
    EXPECT_EQ(reads(Load("jpeg_cmyk.jpg")), 0u);

    const std::vector<byte> good = Load("jpeg_444.jpg");
    const size_t sof = JpegMarker(good, 0xC0), sos = JpegMarker(good, 0xDA);
    ASSERT_TRUE(sof && sos);
    ASSERT_EQ(good[sof + 9], 3);  // three components with identifiers 1, 2, 3
    {
        std::vector<byte> ids = good;  // 0, 1, 2 in the frame and the scan
        for (u32 i = 0; i < 3; ++i) {
            ids[sof + 10 + 3 * i] = byte(i);
            ids[sos + 5 + 2 * i] = byte(i);
        }
        EXPECT_EQ(reads(ids), 1u);
        ids[sof + 10 + 6] = 4;  // 1, 2, 4 (written as 0, 1, 4)
        ids[sos + 5 + 4] = 4;
        EXPECT_EQ(reads(ids), 0u);
    }
    {
        std::vector<byte> sof2 = good;  // a progressive frame header
        sof2[sof + 1] = 0xC2;
        EXPECT_EQ(reads(sof2), 0u);
    }
    // A DHT segment whose counts claim 17 x 16 = 272 symbols.
    {
        std::vector<byte> dht = good;
        const size_t at = JpegMarker(dht, 0xC4);
        ASSERT_TRUE(at);
        std::vector<byte> table = {0xFF, 0xC4, 0x01, 0x33, 0x00};
        for (u32 i = 0; i < 16; ++i)
            table.push_back(17);
        table.resize(table.size() + 272, 0);
        dht.insert(dht.begin() + long(at), table.begin(), table.end());
        EXPECT_EQ(reads(dht), 0u);
    }
    // A DC table with the symbol 17 (a magnitude category no 32-bit value has).
    {
        std::vector<byte> dc = good;
        const size_t at = JpegMarker(dc, 0xC4);
        std::vector<byte> table = {0xFF, 0xC4, 0x00, 0x14, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17};
        dc.insert(dc.begin() + long(at), table.begin(), table.end());
        EXPECT_EQ(reads(dc), 0u);
    }
    // Cut in the middle of the scan: the rest decodes from zero bits, no end marker
    // follows, the read fails and says so.
    {
        std::vector<byte> cut(good.begin(), good.begin() + long(sos + (good.size() - sos) / 2));
        EXPECT_EQ(reads(cut), 0u);
        EGrFormat format;
        Coord2u dims;
        EXPECT_EQ(GrImageRead(cut.size(), cut.data(), nullptr, nullptr, &format, &dims, nullptr), 1u);  // header only
        EXPECT_EQ(format, GR_FORMAT_XRGB_8888);
    }
    for (const char* name : {"jpeg_420.jpg", "jpeg_grey.jpg", "jpeg_420_restart.jpg", "jpeg_420_scans.jpg"}) {
        const std::vector<byte> data = Load(name);
        ReadEveryPrefix(data, 3, NoFix);
    }
}

// "XRGB 8888" written as JPEG at quality 95 reads back close to the source
// through our reader and through stb_image; other formats and the extension
// "jpeg" have no writer.
TEST_F(ImgFileTest, JpegWriterRoundTrips) {
    const u32 w = 40, h = 24;
    std::vector<u32> src(w * h);
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x)
            src[y * w + x] = Argb(0x55, x * 6, y * 10, 128 + (x + y) * 2);  // the fourth byte is ignored
    const byte* l[1] = {reinterpret_cast<const byte*>(src.data())};
    ImgFileData file;
    ASSERT_EQ(GrImageWrite(&file, u"out.JPG", l, nullptr, GR_FORMAT_XRGB_8888, {w, h}, 1), 1u);
    ASSERT_GT(file.Count(), 2u);
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xD8);
    std::vector<byte> data(file.Ptr(), file.Ptr() + file.Count());
    Coord2u dims{}, stbDims{};
    EGrFormat format;
    const std::vector<u32> ours = EngineArgb(data, &dims, &format);
    const std::vector<u32> theirs = StbArgb(data, &stbDims);
    ASSERT_EQ(ours.size(), src.size());
    ASSERT_EQ(theirs.size(), src.size());
    EXPECT_EQ(format, GR_FORMAT_XRGB_8888);
    double squared = 0;
    for (size_t i = 0; i < src.size(); ++i) {
        EXPECT_LE(MaxChannelDiff(ours[i], src[i], 0x00FFFFFF), 12u) << i;
        EXPECT_LE(MaxChannelDiff(ours[i], theirs[i], 0x00FFFFFF), 1u) << i;
        EXPECT_EQ(ours[i] >> 24, 255u);
        for (u32 s = 0; s < 24; s += 8) {
            const double d = double((ours[i] >> s) & 255) - double((src[i] >> s) & 255);
            squared += d * d;
        }
    }
    EXPECT_GT(10 * std::log10(255.0 * 255.0 / (squared / (3.0 * src.size()))), 38.0);  // PSNR in dB

    EXPECT_EQ(GrImageWrite(&file, u"out.jpg", l, nullptr, GR_FORMAT_ARGB_8888, {w, h}, 1), 0u);
    EXPECT_EQ(GrImageWrite(&file, u"out.jpeg", l, nullptr, GR_FORMAT_XRGB_8888, {w, h}, 1), 0u);
    EXPECT_EQ(GrImageWrite(&file, u"jpg", l, nullptr, GR_FORMAT_XRGB_8888, {w, h}, 2), 0u);
}

// The decoder's SSE2 inverse DCT gives the scalar form's samples for every
// block, the extremes of 16-bit coefficients included.
TEST_F(ImgFileTest, JpegIdctForms) {
    std::mt19937 rng(17);
    for (u32 round = 0; round < 3000; ++round) {
        alignas(16) i16 coef[64];
        const u32 kind = round % 3;
        for (i16& c : coef) {
            const int range = kind == 0 ? 2048 : kind == 1 ? 256 : 32768;
            c = i16(int(rng() % (2 * range)) - range);
            if (kind == 1 && rng() % 4)
                c = 0;  // sparse, as real blocks are
        }
        byte a[8 * 12], b[8 * 12];
        std::memset(a, 0xAA, sizeof a);
        std::memset(b, 0xAA, sizeof b);
        ImgJpegIdct(coef, a, 12);
        ImgJpegIdctScalar(coef, b, 12);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << round;  // the gaps between rows untouched alike
    }
}

// Decoding into an image the caller has: the same bytes as GrImageRead gives
// (every level, the palette of a "P 8" file), decoding again into the same
// image included; an image of another format, size or level count is
// refused and left as it was.
TEST_F(ImgFileTest, ReadIntoAnExistingImageMatchesRead) {
    for (const char* name : {"jpeg_420.jpg", "jpeg_grey.jpg", "jpeg_420_scans.jpg", "dds_dxt5_mips.dds",
                             "tga_8_map.tga", "tga_32_rle.tga", "gif_plain.gif"}) {
        SCOPED_TRACE(name);
        const std::vector<byte> data = Load(name);
        ASSERT_FALSE(data.empty());
        ImgMemBlock fresh = nullptr;
        u32* freshPalette = nullptr;
        EGrFormat format = GR_FORMATS;
        Coord2u dims{0, 0};
        u32 count = 0;
        ASSERT_EQ(GrImageRead(data.size(), data.data(), &fresh, &freshPalette, &format, &dims, &count), 1u);
        u32* palette = nullptr;
        ImgMemBlock into = ImgMemAlloc(format, dims, 0, &palette);
        ASSERT_TRUE(into);
        for (u32 round = 0; round < 2; ++round) {
            std::memset(into[count - 1], 0x5A, ImgCalcFormatLevelSize(format, dims, count - 1));
            ASSERT_EQ(GrImageReadInto(data.size(), data.data(), into, palette, format, dims, count), 1u);
            for (u32 l = 0; l < count; ++l)
                ASSERT_EQ(0, std::memcmp(into[l], fresh[l], ImgCalcFormatLevelSize(format, dims, l)))
                    << "level " << l;
            if (freshPalette) {
                ASSERT_EQ(0, std::memcmp(palette, freshPalette, IMG_MEM_PALETTE_BYTES));
            }
        }
        // Refusals: another size, another format, another level count, a
        // paletted image without its palette; the image stays as it was.
        std::vector<byte> before(ImgCalcFormatLevelSize(format, dims, 0), 0x3C);
        std::memset(into[0], 0x3C, before.size());
        const EGrFormat other = format == GR_FORMAT_L_8 ? GR_FORMAT_XRGB_8888 : GR_FORMAT_L_8;
        EXPECT_EQ(GrImageReadInto(data.size(), data.data(), into, palette, format, {dims.x, dims.y + 1}, count), 0u);
        EXPECT_EQ(GrImageReadInto(data.size(), data.data(), into, palette, format, {dims.x + 1, dims.y}, count), 0u);
        EXPECT_EQ(GrImageReadInto(data.size(), data.data(), into, palette, other, dims, count), 0u);
        EXPECT_EQ(GrImageReadInto(data.size(), data.data(), into, palette, format, dims, count + 1), 0u);
        if (format == GR_FORMAT_P_8) {
            EXPECT_EQ(GrImageReadInto(data.size(), data.data(), into, nullptr, format, dims, count), 0u);
        }
        EXPECT_EQ(GrImageReadInto(0, data.data(), into, palette, format, dims, count), 0u);
        EXPECT_EQ(0, std::memcmp(into[0], before.data(), before.size()));
        ImgMemFree(into);
        GrImageFree(fresh);
    }
}

}  // namespace

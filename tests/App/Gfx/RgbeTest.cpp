// RGBE encoding: the shared exponent's search over its table, the texel bytes,
// and cube files (bad headers, other formats, texels in face order).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <limits>
#include <vector>

#include "App/Gfx/Rgbe.h"
#include "Engine/Gr/Img/ImgDds.h"

namespace {

TEST(Rgbe, ExponentIsTheSmallestPowerAtOrAboveTheValue) {
    RgbeExponentTableInit();
    EXPECT_EQ(g_rgbeExponentTable[0], std::ldexp(1.0f, -128));
    EXPECT_EQ(g_rgbeExponentTable[256], std::ldexp(1.0f, 128) * 1.0f);
    const struct {
        float m;
        int e;
    } cases[] = {{1.0f, 0},   {1.5f, 1},   {0.5f, -1},  {0.0f, -127}, {std::ldexp(1.0f, -127), -127},
                 {-3.0f, -127}, {std::ldexp(1.0f, 127), 127}, {std::ldexp(1.5f, 127), 128},
                 {std::numeric_limits<float>::infinity(), 128}, {std::nanf(""), 128}, {65504.0f, 16},
                 {0.75f, 0}, {2.0f, 1}, {2.0001f, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(RgbeExponent(c.m), c.e) << c.m;
}

TEST(Rgbe, HalfFloatsAndTexels) {
    EXPECT_EQ(RgbeHalfToFloat(0x3C00), 1.0f);
    EXPECT_EQ(RgbeHalfToFloat(0xC000), -2.0f);
    EXPECT_EQ(RgbeHalfToFloat(0x7BFF), 65504.0f);
    EXPECT_EQ(RgbeHalfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isinf(RgbeHalfToFloat(0x7C00)));
    EXPECT_TRUE(std::isnan(RgbeHalfToFloat(0x7E00)));
    struct {
        u16 in[4];
        u8 out[4];
    } cases[] = {
        {{0x4000, 0x3C00, 0x3800, 0x3C00}, {63, 127, 255, 129}},  // (2, 1, 0.5)
        {{0, 0, 0, 0}, {0, 0, 0, 1}},                             // black: the smallest exponent
        {{0xBC00, 0x3C00, 0x7E00, 0}, {0, 255, 0, 128}},          // negative and NaN channels give 0
        {{0x7BFF, 0, 0, 0}, {0, 0, 254, 144}},
        {{0x7C00, 0x3C00, 0, 0}, {0, 0, 255, 255}},               // infinity saturates at the top exponent                    // the largest half: 65504 / 2^16
    };
    for (const auto& c : cases) {
        u8 out[4];
        RgbeEncodePixel(c.in, out);
        EXPECT_EQ(0, std::memcmp(out, c.out, 4)) << int(out[0]) << " " << int(out[1]) << " " << int(out[2]) << " "
                                                 << int(out[3]);
    }
}

std::vector<byte> Cube(u32 edge, u32 fourCC, u32 mips, u32 caps2 = 0xFE00) {
    std::vector<byte> f(128, 0);
    auto put = [&](u32 at, u32 v) { std::memcpy(&f[at], &v, 4); };
    std::memcpy(f.data(), "DDS ", 4);
    put(4, 124);
    put(12, edge);
    put(16, edge);
    put(28, mips);
    put(76, 32);
    put(80, 4);
    put(84, fourCC);
    put(108, 0x1000);
    put(112, caps2);
    return f;
}

TEST(Rgbe, CubeFilesTexelsInFaceOrderAndRefusals) {
    // Edge 2 with its two-level chains: face f level 0 holds f + 1 in red.
    std::vector<byte> f = Cube(2, RGBE_FORMAT_A16B16G16R16F, 2);
    for (u32 face = 0; face < 6; ++face) {
        for (u32 t = 0; t < 5; ++t) {  // four texels of level 0, one of level 1
            const u16 red = t < 4 ? u16(0x3C00 + (face << 10)) : 0x3C00;  // 1, 2, 4 ... 32
            const u16 texel[4] = {red, 0, 0, 0x3C00};
            f.insert(f.end(), reinterpret_cast<const byte*>(texel), reinterpret_cast<const byte*>(texel) + 8);
        }
    }
    ImgFileData out;
    u32 format = 0;
    ASSERT_EQ(RgbeEncodeCubeDds(f.data(), f.size(), &out, &format), RGBE_OK);
    EGrFormat fmt;
    Coord2u dims;
    u32 levels = 0;
    u32 kind = 0;
    ASSERT_TRUE(ImgDdsProbeKind(out.Ptr(), out.Count(), &fmt, &dims, &levels, &kind));
    EXPECT_EQ(kind, IMG_DDS_KIND_CUBE);
    EXPECT_EQ(fmt, GR_FORMAT_ARGB_8888);
    EXPECT_EQ(levels, 1u);
    ASSERT_EQ(out.Count(), 128u + 6 * 16);
    for (u32 face = 0; face < 6; ++face)
        for (u32 t = 0; t < 4; ++t) {
            const byte* px = out.Ptr() + 128 + face * 16 + t * 4;
            EXPECT_EQ(px[2], 255) << face;
            EXPECT_EQ(px[3], 128 + face) << face;  // 2^face
        }
    // Short data, a missing face, a plain texture, another format.
    EXPECT_EQ(RgbeEncodeCubeDds(f.data(), f.size() - 1, &out, &format), RGBE_NOT_A_CUBE);
    std::vector<byte> g = f;
    g[113] = 0xBE;  // caps2 without -Z
    EXPECT_EQ(RgbeEncodeCubeDds(g.data(), g.size(), &out, &format), RGBE_NOT_A_CUBE);
    std::vector<byte> h = Cube(2, 116, 1);  // 32-bit float texels
    h.resize(128 + 6 * 4 * 16);
    EXPECT_EQ(RgbeEncodeCubeDds(h.data(), h.size(), &out, &format), RGBE_UNSUPPORTED_FORMAT);
    EXPECT_EQ(format, 116u);
    std::vector<byte> big = Cube(16384, RGBE_FORMAT_A16B16G16R16F, 1);
    EXPECT_EQ(RgbeEncodeCubeDds(big.data(), big.size(), &out, &format), RGBE_NOT_A_CUBE);
    EXPECT_EQ(RgbeEncodeCubeDds(f.data(), 100, &out, &format), RGBE_NOT_A_CUBE);
}

// The fuzz target's starting corpus holds an 8 x 8 cube the encoder takes, so
// the fuzzer starts past the header checks.
TEST(Rgbe, FuzzStartingCorpusCubeIsEncoded) {
    std::string root = __FILE__;
    for (int i = 0; i < 4; ++i)
        root = root.substr(0, root.rfind('/'));
    FILE* file = std::fopen((root + "/fuzz/corpus/fuzz_rgbe_cube/half_8x8.dds").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::vector<byte> f(1 << 16);
    f.resize(std::fread(f.data(), 1, f.size(), file));
    std::fclose(file);
    ImgFileData out;
    u32 format = 0;
    ASSERT_EQ(RgbeEncodeCubeDds(f.data(), f.size(), &out, &format), RGBE_OK);
    EXPECT_EQ(out.Count(), 128u + 6 * 8 * 8 * 4);
}

}  // namespace

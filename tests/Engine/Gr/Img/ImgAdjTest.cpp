/*
 * Checks conversions that change image data in place: alpha values are remapped, and colours run
 * through a 3 x 4 matrix that builder functions compose one step after another. The conversion
 * tests build pixels or blocks, pass them as an array of level pointers, then compare what comes
 * back with a saved copy or a computed value. Block formats are compared partly as raw halves and
 * partly after decoding with a tolerance, because encoding loses precision. Converters have to be
 * registered first, which the fixture does for the whole suite.
 */
#include <cstring>
#include <thread>

#include "Engine/Gr/Img/ImgAdj.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Gr/Img/ImgUnpack.h"
#include "ImgConvTestUtil.h"
#include "Support/TestSupport.h"

using namespace ImgConvTest;

namespace {

class ImgAdjTest : public ::testing::Test {
protected:
    // Googletest calls this once before the first test of the suite, so each test finds the
    // converters whether it runs alone or with the others.
    static void SetUpTestSuite() { ImgRegisterConverters(); }
};

// The expected values follow two mappings. With 1 the alpha is doubled and saturates: 127 gives
// 254, 128 gives 255. With 0 the part above 128 is doubled: 128 gives 0 and 255 gives 2 * 127 =
// 254.
TEST_F(ImgAdjTest, UnpackValues) {
    EXPECT_EQ(ImgUnpackAlphaValue(127, 1), 254u);
    EXPECT_EQ(ImgUnpackAlphaValue(128, 1), 255u);
    EXPECT_EQ(ImgUnpackAlphaValue(0, 1), 0u);
    EXPECT_EQ(ImgUnpackAlphaValue(127, 0), 0u);
    EXPECT_EQ(ImgUnpackAlphaValue(128, 0), 0u);
    EXPECT_EQ(ImgUnpackAlphaValue(255, 0), 254u);

    // With mapping 0 the alphas 7F, 80, FF and 00 become 00, 00, FE and 00, and the low 24 bits
    // have to stay as they are.
    u32 pixels[4] = {0x7F112233, 0x80445566, 0xFF778899, 0x00AABBCC};
    byte* levels[1] = {reinterpret_cast<byte*>(pixels)};
    ImgUnpackAlpha(levels, GR_FORMAT_ARGB_8888, {2, 2}, 1, 0);
    EXPECT_EQ(pixels[0], 0x00112233u);
    EXPECT_EQ(pixels[1], 0x00445566u);
    EXPECT_EQ(pixels[2], 0xFE778899u);
    EXPECT_EQ(pixels[3], 0x00AABBCCu);
}

// A DXT5 block whose alpha 0 is 0 stays as it is; the others are mapped and
// encoded again, their colour halves untouched.
TEST_F(ImgAdjTest, UnpackDxt5) {
    byte blocks[2][16];
    u32 solid[2];
    ImgDxtSolidAlphaBlock(solid, 0);
    std::memcpy(blocks[0], solid, 8);
    std::memset(blocks[0] + 8, 0x33, 8);
    // The alphas run from 100 to 220 in steps of 8. Doubling saturates from 132 on, so this one
    // block covers both the rising and the flat part of the mapping.
    u32 px[16];
    for (u32 i = 0; i < 16; ++i)
        px[i] = (100 + 8 * i) << 24;
    u32 alpha[2];
    ImgDxtEncodeAlphaInterp(alpha, px);
    std::memcpy(blocks[1], alpha, 8);
    std::memset(blocks[1] + 8, 0x44, 8);
    byte before[2][16];
    std::memcpy(before, blocks, sizeof before);
    byte* levels[1] = {&blocks[0][0]};
    ImgUnpackAlpha(levels, GR_FORMAT_DXT5, {8, 4}, 1, 1);
    EXPECT_EQ(0, std::memcmp(blocks[0], before[0], 16));
    EXPECT_EQ(0, std::memcmp(blocks[1] + 8, before[1] + 8, 8));
    // The expected alphas come from decoding the saved block, not from px, so the loss of the
    // first encoding is not counted; the 6 allows for the second one.
    u32 decoded[16] = {}, original[16] = {};
    ImgDxtDecodeAlphaInterp(decoded, blocks[1]);
    ImgDxtDecodeAlphaInterp(original, before[1]);
    for (u32 i = 0; i < 16; ++i)
        EXPECT_LE(MaxChannelDiff(decoded[i], ImgUnpackAlphaValue(original[i] >> 24, 1) << 24), 6u) << i;
    // DXT3 has no entry for mapping 1, so a lookup gives a null result while the conversion itself
    // asserts.
    EXPECT_FALSE(ImgUnpackRegistryFind(GR_FORMAT_DXT3, 1));
    EXPECT_ENGINE_ASSERT(ImgUnpackAlpha(levels, GR_FORMAT_DXT3, {8, 4}, 1, 1), "unpack");
}

TEST_F(ImgAdjTest, MatrixBuilders) {
    ImgAdjMatrix m;
    ImgAdjMatrixIdentity(&m);
    ImgAdjBrightnessContrast(0.0f, 1.0f, &m);
    for (u32 r = 0; r < 3; ++r)
        for (u32 c = 0; c < 4; ++c)
            EXPECT_EQ(m.m[r][c], r == c ? 1.0f : 0.0f);
    ImgAdjMatrixIdentity(&m);
    ImgAdjHueSaturation(0.0f, 1.0f, 1.0f, &m);
    for (u32 r = 0; r < 3; ++r)
        for (u32 c = 0; c < 4; ++c)
            EXPECT_NEAR(m.m[r][c], r == c ? 1.0f : 0.0f, 1e-5f);
    // The given matrix acts first: scale, then brightness offsets.
    ImgAdjMatrixIdentity(&m);
    // The order shows in the offset: brightness 0.25 is 0.25 * 256 = 64. Had it acted before the
    // scale by 0.5, m[0][3] would be 32.
    ImgAdjScaleRgb(0.5f, 1.0f, 2.0f, &m);
    ImgAdjBrightnessContrastRgb(0.25f, 0.0f, 0.0f, 1.0f, &m);
    EXPECT_EQ(m.m[0][0], 0.5f);
    EXPECT_EQ(m.m[2][2], 2.0f);
    EXPECT_EQ(m.m[0][3], 64.0f);
    EXPECT_EQ(m.m[1][3], 0.0f);
}

// The hue transform's constant matrices are shared by threads safely.
TEST_F(ImgAdjTest, HueFromManyThreads) {
    ImgAdjMatrix reference;
    ImgAdjMatrixIdentity(&reference);
    ImgAdjHueSaturation(0.7f, 0.8f, 1.1f, &reference);
    std::vector<std::thread> threads;
    // Ints rather than bools: std::vector<bool> packs its flags into shared words, so threads
    // writing neighbouring flags would race. The vector is read only after every thread has been
    // joined.
    std::vector<int> same(4, 1);
    for (u32 t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (u32 i = 0; i < 500; ++i) {
                ImgAdjMatrix m;
                ImgAdjMatrixIdentity(&m);
                ImgAdjHueSaturation(0.7f, 0.8f, 1.1f, &m);
                // The comparison is bitwise, with no tolerance, since the same inputs have to give
                // the same floats on each thread.
                if (std::memcmp(&m, &reference, sizeof m))
                    same[t] = 0;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(same, std::vector<int>(4, 1));
}

TEST_F(ImgAdjTest, LinearFormats) {
    const EGrFormat formats[] = {GR_FORMAT_ARGB_8888, GR_FORMAT_XRGB_8888, GR_FORMAT_ARGB_4444, GR_FORMAT_ARGB_1555,
                                 GR_FORMAT_RGB_888,   GR_FORMAT_RGB_565,   GR_FORMAT_RGB_555,   GR_FORMAT_AL_88,
                                 GR_FORMAT_AL_44,     GR_FORMAT_AL_8,      GR_FORMAT_L_8};
    ImgAdjMatrix identity, grey;
    ImgAdjMatrixIdentity(&identity);
    ImgAdjMatrixIdentity(&grey);
    // Contrast 0 removes the input from the result and leaves middle grey, 128, in all three
    // colour channels.
    ImgAdjBrightnessContrast(0.0f, 0.0f, &grey);
    for (EGrFormat f : formats) {
        SCOPED_TRACE(Name(f));
        Levels img(f, {5, 3}, 2);
        for (u32 l = 0; l < 2; ++l) {
            FillRandom(img.data[l], 40 + l);
            // Bit 15 of a 555 word belongs to no channel. It is cleared in the high byte of each
            // word so that the identity comparison deals with canonical data.
            if (f == GR_FORMAT_RGB_555)
                for (size_t i = 1; i < img.data[l].size(); i += 2)
                    img.data[l][i] &= 0x7F;
        }
        const Levels before = img;
        auto p = img.Ptrs();
        ImgAdjust(p.data(), f, img.dims, 2, &identity);
        EXPECT_EQ(img.data, before.data);
        ImgAdjust(p.data(), f, img.dims, 2, &grey);
        for (u32 l = 0; l < 2; ++l) {
            const Coord2u d = img.LevelDims(l);
            for (u32 y = 0; y < d.y; ++y)
                for (u32 x = 0; x < d.x; ++x) {
                    const u32 out = Decode(img, l, x, y), in = Decode(before, l, x, y);
                    // The 9 covers the coarsest channels: four-bit levels are 17 apart, and the
                    // two around 128 are 119 and 136.
                    EXPECT_LE(MaxChannelDiff(out, 0x808080, 0xFFFFFF), 9u) << std::hex << out;
                    if (f != GR_FORMAT_AL_8) {  // its one byte is luminance and alpha
                        EXPECT_EQ(out >> 24, in >> 24);  // alpha kept
                    }
                }
        }
    }
    // Blue scaled by 0.5: a 565 blue field of 31 becomes 16.
    ImgAdjMatrix half;
    ImgAdjMatrixIdentity(&half);
    ImgAdjScaleRgb(0.5f, 1.0f, 1.0f, &half);
    // Half of 31 is 15.5, so the expected 16 also shows that the result is rounded and not cut
    // off.
    u16 pixel = 31;
    byte* levels[1] = {reinterpret_cast<byte*>(&pixel)};
    ImgAdjust(levels, GR_FORMAT_RGB_565, {1, 1}, 1, &half);
    EXPECT_EQ(pixel, 16);
    EXPECT_ENGINE_ASSERT(ImgAdjust(levels, GR_FORMAT_P_8, {1, 1}, 1, &half),
                         "!\\(ImgFmtClassify\\(format\\) & IMG_FMT_PALETTED\\)");
    EXPECT_ENGINE_ASSERT(ImgAdjust(levels, GR_FORMAT_A_8, {1, 1}, 1, &half), "ImgFmtClassify");
}

TEST_F(ImgAdjTest, BlockEndPoints) {
    ImgAdjMatrix identity, invert, flat;
    ImgAdjMatrixIdentity(&identity);
    ImgAdjMatrixIdentity(&invert);
    ImgAdjBrightnessContrast(0.0f, -1.0f, &invert);  // c -> 255 - c (+1, saturating)
    ImgAdjMatrixIdentity(&flat);
    ImgAdjBrightnessContrast(0.0f, 0.0f, &flat);
    // DXT5 with the identity keeps its block.
    byte dxt5[16];
    std::vector<byte> r(16);
    FillRandom(r, 3);
    std::memcpy(dxt5, r.data(), 16);
    // Bytes 8 to 11 are the two end points, stored low byte first: 0xF800 and 0x001F. The random
    // bytes are overwritten here so that their order is known.
    dxt5[8] = 0x00, dxt5[9] = 0xF8, dxt5[10] = 0x1F, dxt5[11] = 0x00;  // colour 0 > colour 1
    byte before[16];
    std::memcpy(before, dxt5, 16);
    byte* levels[1] = {dxt5};
    ImgAdjust(levels, GR_FORMAT_DXT5, {4, 4}, 1, &identity);
    EXPECT_EQ(0, std::memcmp(dxt5, before, 16));
    // End points made equal: every index 0.
    ImgAdjust(levels, GR_FORMAT_DXT5, {4, 4}, 1, &flat);
    // w0 holds both end points and w1 the sixteen two-bit indices of the colour half.
    u32 w0, w1;
    std::memcpy(&w0, dxt5 + 8, 4);
    std::memcpy(&w1, dxt5 + 12, 4);
    EXPECT_EQ(w0 & 0xFFFF, w0 >> 16);
    EXPECT_EQ(w1, 0u);
    // A three-colour DXT1 block whose end points swap keeps its transparent pixels.
    u32 dxt1[2] = {0x0000u | (0xFFFFu << 16), 0xFFFFFFE4u};  // indices 0,1,2,3 then all 3
    byte* l1[1] = {reinterpret_cast<byte*>(dxt1)};
    u32 decodedBefore[16], decodedAfter[16];
    ImgDxtDecodeBlock(decodedBefore, dxt1, 1, 0);
    // Inverting turns end points 0x0000 and 0xFFFF into a pair with colour 0 greater, which would
    // select four-colour mode and make index 3 opaque. The end points therefore have to be
    // exchanged, with indices 0 and 1 exchanged to match.
    ImgAdjust(l1, GR_FORMAT_DXT1, {4, 4}, 1, &invert);
    EXPECT_LE(dxt1[0] & 0xFFFF, dxt1[0] >> 16);  // still three-colour mode
    ImgDxtDecodeBlock(decodedAfter, dxt1, 1, 0);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(decodedAfter[i] >> 24, decodedBefore[i] >> 24) << i;
        // Colour is compared for opaque pixels only; for transparent ones the alpha check above is
        // enough.
        if (decodedBefore[i] >> 24) {
            EXPECT_LE(MaxChannelDiff(decodedAfter[i], ~decodedBefore[i], 0xFFFFFF), 9u) << i;
        }
    }
    // DXTL: decoded, adjusted, encoded again.
    u32 dxtl[4];
    u32 px[16];
    for (u32& p : px)
        p = 0xFF406080;
    u32 count;
    ImgDxtEncodeColor(dxtl, &count, px, 3, 2);
    byte* ll[1] = {reinterpret_cast<byte*>(dxtl)};
    ImgAdjust(ll, GR_FORMAT_DXTL, {4, 4}, 1, &invert);
    ImgDxtDecodeBlock(px, dxtl, 3, 2);
    // Each channel c becomes about 255 - c: 0x40, 0x60, 0x80 turn into 0xBF, 0x9F, 0x7F, while
    // alpha stays 0xFF.
    EXPECT_LE(MaxChannelDiff(px[0], 0xFFBF9F7F), 4u) << std::hex << px[0];
}

}  // namespace

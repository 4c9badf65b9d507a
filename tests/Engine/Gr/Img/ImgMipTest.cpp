#include <algorithm>
#include <cstring>

#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Gr/Img/ImgMip.h"
#include "ImgConvTestUtil.h"
#include "Support/TestSupport.h"

using namespace ImgConvTest;

namespace {

class ImgMipTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ImgRegisterConverters(); }
};

// Every format with a shrinker.
const EGrFormat SHRINK_FORMATS[] = {
    GR_FORMAT_ARGB_8888, GR_FORMAT_XRGB_8888, GR_FORMAT_ARGB_4444, GR_FORMAT_ARGB_1555, GR_FORMAT_RGB_888,
    GR_FORMAT_RGB_565,   GR_FORMAT_RGB_555,   GR_FORMAT_AL_88,     GR_FORMAT_AL_44,     GR_FORMAT_AL_8,
    GR_FORMAT_L_8,       GR_FORMAT_A_8,       GR_FORMAT_DXT1,      GR_FORMAT_DXT2,      GR_FORMAT_DXT3,
    GR_FORMAT_DXT4,      GR_FORMAT_DXT5,      GR_FORMAT_DXTA,      GR_FORMAT_DXTL,      GR_FORMAT_3DC};

// Shrinks one level of n pixels (4 bytes) and returns the next level.
std::vector<u32> Shrink(EGrFormat format, Coord2u dims, std::vector<u32> level0, u32 levels = 2) {
    Levels img(format, dims, levels);
    std::memcpy(img.data[0].data(), level0.data(), img.data[0].size());
    auto p = img.Ptrs();
    ImgMipGenerate(p.data(), format, dims, nullptr, 1, levels);
    std::vector<u32> out(img.data[levels - 1].size() / 4 ? img.data[levels - 1].size() / 4 : 1);
    std::memcpy(out.data(), img.data[levels - 1].data(), img.data[levels - 1].size());
    return out;
}

TEST_F(ImgMipTest, AlphaWeightedFilter) {
    // Alphas 255, 255, 0, 0: the truncated average of the opaque pair, alpha 127.
    std::vector<u32> out = Shrink(GR_FORMAT_ARGB_8888, {2, 2}, {0xFF102030, 0xFF203041, 0x00FFFFFF, 0x00FFFFFF});
    EXPECT_EQ(out[0], 0x7F182838u);
    // Equal alphas of 128: the rounded average, alpha kept.
    out = Shrink(GR_FORMAT_ARGB_8888, {2, 2}, {0x80000001, 0x80000001, 0x80000000, 0x80000000});
    EXPECT_EQ(out[0], 0x80000001u);
    // 4x1 shrinks horizontally only, 1x4 vertically only (rounded averages).
    out = Shrink(GR_FORMAT_ARGB_8888, {4, 1}, {0xFF000000, 0xFF000003, 0xFF0000FF, 0xFF0000FF}, 2);
    EXPECT_EQ(out[0], 0xFF000002u);
    EXPECT_EQ(out[1], 0xFF0000FFu);
    out = Shrink(GR_FORMAT_ARGB_8888, {1, 4}, {0xFF000000, 0xFF000003, 0xFF0000FF, 0xFF0000FF}, 3);
    EXPECT_EQ(out[0], 0xFF000081u);
    // "ARGB 1555": one pixel with the bit gives its colour with the bit clear;
    // two give their truncated average with the bit set.
    std::vector<u32> in(2);
    const u16 one[4] = {0x8000 | 0x0011, 0x0000, 0x0000, 0x0000};
    std::memcpy(in.data(), one, 8);
    out = Shrink(GR_FORMAT_ARGB_1555, {2, 2}, in);
    EXPECT_EQ(out[0] & 0xFFFF, 0x0011u);
    const u16 two[4] = {0x8000 | 0x0011, 0x8000 | 0x0014, 0x7FFF, 0x0000};
    std::memcpy(in.data(), two, 8);
    out = Shrink(GR_FORMAT_ARGB_1555, {2, 2}, in);
    EXPECT_EQ(out[0] & 0xFFFF, 0x8000u | 0x0012u);
    // "RGB 565": the rounded average of each field.
    const u16 c565[4] = {0xF800, 0x0000, 0x07E0, 0x001F};
    std::memcpy(in.data(), c565, 8);
    out = Shrink(GR_FORMAT_RGB_565, {2, 2}, in);
    EXPECT_EQ(out[0] & 0xFFFF, u32((8 << 11) | (16 << 5) | 8));
}

// A DXT1 level of 4x4 shrinks into one block of 2x2 pixels; the block's
// other pixels repeat those (nothing undefined enters the fit), so the result
// is the encoding of exactly that block.
TEST_F(ImgMipTest, BlockShrinkFillsPartialBlocksDefinitely) {
    u32 pixels[16];
    for (u32 i = 0; i < 16; ++i)
        pixels[i] = 0xFF000000u | (i * 0x0F0B07u);
    u32 words[4], count;
    u32 copy[16];
    std::memcpy(copy, pixels, sizeof copy);
    ImgDxtEncodeColor(words, &count, copy, 1, 0);
    Levels img(GR_FORMAT_DXT1, {4, 4}, 2);
    std::memcpy(img.data[0].data(), words, 8);
    FillRandom(img.data[1], 9);
    auto p = img.Ptrs();
    ImgMipGenerate(p.data(), GR_FORMAT_DXT1, {4, 4}, nullptr, 1, 2);

    u32 decoded[16], block[16];
    ImgDxtDecodeBlock(decoded, words, 1, 0);
    auto filter = [&](u32 x, u32 y) {
        u32 sum[3] = {};
        for (u32 k : {0u, 1u, 4u, 5u}) {
            const u32 q = decoded[8 * y + 2 * x + k];
            for (u32 c = 0; c < 3; ++c)
                sum[c] += (q >> (8 * c)) & 255;
        }
        return 0xFF000000u | (((sum[2] + 2) / 4) << 16) | (((sum[1] + 2) / 4) << 8) | ((sum[0] + 2) / 4);
    };
    const u32 f[4] = {filter(0, 0), filter(1, 0), filter(0, 1), filter(1, 1)};
    const u32 expected[16] = {f[0], f[1], f[1], f[1], f[2], f[3], f[3], f[3],
                              f[3], f[3], f[3], f[3], f[3], f[3], f[3], f[3]};
    std::memcpy(block, expected, sizeof block);
    ImgDxtEncodeColor(words, &count, block, 1, 0);
    EXPECT_EQ(0, std::memcmp(img.data[1].data(), words, 8));
}

// "3DC" keeps its channels apart: the first half of every destination block
// comes from the first halves of the source blocks only.
TEST_F(ImgMipTest, ThreeDcChannelsStayApart) {
    Levels a(GR_FORMAT_3DC, {8, 8}, 2);
    FillRandom(a.data[0], 4);
    Levels b = a;
    for (size_t i = 8; i < b.data[0].size(); i += 16)
        for (u32 k = 0; k < 8; ++k)
            b.data[0][i + k] ^= byte(0x5A + k);
    auto pa = a.Ptrs();
    auto pb = b.Ptrs();
    ImgMipGenerate(pa.data(), GR_FORMAT_3DC, {8, 8}, nullptr, 1, 2);
    ImgMipGenerate(pb.data(), GR_FORMAT_3DC, {8, 8}, nullptr, 1, 2);
    EXPECT_EQ(0, std::memcmp(a.data[1].data(), b.data[1].data(), 8));
    EXPECT_NE(0, std::memcmp(a.data[1].data() + 8, b.data[1].data() + 8, 8));
}

// Every format with a shrinker completes a chain whose decoded levels stay
// close to the box filter of the decoded level above.
TEST_F(ImgMipTest, ChainsOfEveryFormat) {
    const Coord2u dims{16, 8};
    for (EGrFormat f : SHRINK_FORMATS) {
        SCOPED_TRACE(Name(f));
        ASSERT_TRUE(ImgMipRegistryFind(f));
        Levels argb(GR_FORMAT_ARGB_8888, dims, 1);
        for (u32 y = 0; y < 8; ++y)
            for (u32 x = 0; x < 16; ++x) {
                const u32 p = Argb(255, 60 + 4 * (x + y), 50 + 5 * (x + y), 100);  // colours on one line
                std::memcpy(&argb.data[0][4 * (16 * y + x)], &p, 4);
            }
        Levels img(f, dims, 5);
        auto ip = img.Ptrs();
        auto ac = argb.CPtrs();
        ImgBlt(ip.data(), nullptr, f, nullptr, ac.data(), nullptr, GR_FORMAT_ARGB_8888, nullptr, dims, 1, 0, nullptr);
        ImgMipGenerate(ip.data(), f, dims, nullptr, 1, 5);
        for (u32 l = 1; l < 5; ++l) {
            const Coord2u d = img.LevelDims(l);
            for (u32 y = 0; y < d.y; ++y)
                for (u32 x = 0; x < d.x; ++x) {
                    u32 sum[4] = {};
                    const Coord2u up = img.LevelDims(l - 1);
                    const u32 sx = up.x > d.x ? 2 : 1, sy = up.y > d.y ? 2 : 1;
                    for (u32 j = 0; j < sy; ++j)
                        for (u32 i = 0; i < sx; ++i) {
                            const u32 q = Decode(img, l - 1, sx * x + i, sy * y + j);
                            for (u32 c = 0; c < 4; ++c)
                                sum[c] += (q >> (8 * c)) & 255;
                        }
                    u32 box = 0;
                    for (u32 c = 0; c < 4; ++c)
                        box |= (sum[c] / (sx * sy)) << (8 * c);
                    EXPECT_LE(MaxChannelDiff(Decode(img, l, x, y), box), 24u) << "level " << l << " " << x << "," << y;
                }
        }
    }
    EXPECT_FALSE(ImgMipRegistryFind(GR_FORMAT_P_8));
    EXPECT_FALSE(ImgMipRegistryFind(GR_FORMAT_DXTN));
}

// Odd dimensions (6 -> 3 -> 1 -> 1) are handled: the odd side shrinks with
// three taps, so 3 x 3 becomes the mean of all nine texels, and a level that
// shrinks in neither direction is a copy. Requesting as many levels as are
// provided changes nothing.
TEST_F(ImgMipTest, OddChainsAndNothingToDo) {
    const Coord2u dims{6, 6};
    ASSERT_EQ(ImgCalcLevelCount(dims), 4u);
    Levels img(GR_FORMAT_ARGB_8888, dims, 4);
    for (u32 i = 0; i < 36; ++i) {
        const u32 p = 0xFF000000u | (i * 7);
        std::memcpy(&img.data[0][4 * i], &p, 4);
    }
    FillRandom(img.data[1], 1);
    const Levels before = img;
    auto p = img.Ptrs();
    ImgMipGenerate(p.data(), GR_FORMAT_ARGB_8888, dims, nullptr, 2, 2);
    EXPECT_EQ(img.data, before.data);
    ImgMipGenerate(p.data(), GR_FORMAT_ARGB_8888, dims, nullptr, 1, 4);
    u32 l1[9], l2, l3;
    std::memcpy(l1, img.data[1].data(), 36);
    std::memcpy(&l2, img.data[2].data(), 4);
    std::memcpy(&l3, img.data[3].data(), 4);
    EXPECT_EQ(l1[0], 0xFF000000u | ((0 + 7 + 42 + 49 + 2) / 4));
    EXPECT_EQ(l1[8], 0xFF000000u | ((28 * 7 + 29 * 7 + 34 * 7 + 35 * 7 + 2) / 4));
    u32 sum9 = 0;
    for (u32 v : l1)
        sum9 += v & 0xFF;  // the blue channels (every value stays below 256)
    EXPECT_EQ(l2, 0xFF000000u | ((sum9 + 4) / 9));
    EXPECT_EQ(l3, l2);
}

// The box filter of an odd shrink, from first principles: destination pixel
// i of side d covers [i S / d, (i + 1) S / d) of the S source pixels; each
// source pixel weighs by its overlap with that footprint. Colours are
// alpha-weighted (truncated) unless all alphas are equal (rounded average),
// the alpha is the truncated weighted mean, as for the even shrinks.
u32 BoxReference(const std::vector<u32>& src, Coord2u s, Coord2u d, u32 x, u32 y) {
    auto overlap = [](u32 j, u32 i, u32 S, u32 D) -> u64 {
        // In units of 1 / D: source pixel j is [j D, (j + 1) D), the footprint [i S, (i + 1) S).
        const u64 lo = std::max<u64>(u64(j) * D, u64(i) * S), hi = std::min<u64>(u64(j + 1) * D, u64(i + 1) * S);
        return hi > lo ? hi - lo : 0;
    };
    u64 total = 0, alphaSum = 0, plain[3] = {}, weighted[3] = {};
    bool equal = true;
    for (u32 sy = 0; sy < s.y; ++sy)
        for (u32 sx = 0; sx < s.x; ++sx) {
            const u64 w = overlap(sx, x, s.x, d.x) * overlap(sy, y, s.y, d.y);
            if (!w)
                continue;
            const u32 p = src[sy * s.x + sx];
            equal = equal && (p >> 24) == (src[0] >> 24);
            total += w;
            alphaSum += w * (p >> 24);
            for (u32 c = 0; c < 3; ++c) {
                plain[c] += w * ((p >> (8 * c)) & 255);
                weighted[c] += w * (p >> 24) * ((p >> (8 * c)) & 255);
            }
        }
    u32 out = 0;
    for (u32 c = 0; c < 3; ++c)
        out |= u32(equal ? (plain[c] + total / 2) / total : weighted[c] / alphaSum) << (8 * c);
    return out | (equal ? src[0] >> 24 : u32(alphaSum / total)) << 24;
}

// 5 x 5, 3 x 1, 1 x 3 and 7 x 2 images (the alphas of some all equal, of
// others mixed) shrink to the box filter of every texel.
TEST_F(ImgMipTest, OddSidesMatchTheBoxFilter) {
    const Coord2u sizes[] = {{5, 5}, {3, 1}, {1, 3}, {7, 2}, {2, 7}, {3, 3}};
    for (const Coord2u dims : sizes)
        for (bool mixedAlpha : {false, true}) {
            SCOPED_TRACE(std::to_string(dims.x) + "x" + std::to_string(dims.y) + (mixedAlpha ? " mixed" : " opaque"));
            std::vector<u32> src(dims.x * dims.y);
            ImgTest::Rng rng(dims.x * 31 + dims.y + mixedAlpha);
            for (u32& p : src)
                p = (mixedAlpha ? u32(rng.Next()) << 24 : 0xFF000000u) | (u32(rng.Next()) & 0xFFFFFF);
            const Coord2u next{dims.x > 1 ? dims.x / 2 : 1, dims.y > 1 ? dims.y / 2 : 1};
            const std::vector<u32> out = Shrink(GR_FORMAT_ARGB_8888, dims, src);
            for (u32 y = 0; y < next.y; ++y)
                for (u32 x = 0; x < next.x; ++x)
                    EXPECT_EQ(out[y * next.x + x], BoxReference(src, dims, next, x, y)) << x << "," << y;
        }
}

// In every format with a shrinker, each texel of a 3 x 3 level (and of the
// last column and row of 5 x 5) changes the next level when it changes.
TEST_F(ImgMipTest, EveryTexelOfAnOddLevelCounts) {
    for (EGrFormat f : SHRINK_FORMATS)
        for (const Coord2u dims : {Coord2u{3, 3}, Coord2u{5, 5}}) {
            SCOPED_TRACE(Name(f) + " " + std::to_string(dims.x));
            const Coord2u next{dims.x / 2, dims.y / 2};
            // The next level's decoded pixels for a dark half-transparent level with one
            // opaque white texel.
            auto shrinkWith = [&](int lit) {
                Levels argb(GR_FORMAT_ARGB_8888, dims, 1);
                for (u32 i = 0; i < dims.x * dims.y; ++i) {
                    const u32 p = int(i) == lit ? 0xFFFFFFFFu : 0x80000000u;  // alpha-only formats see it too
                    std::memcpy(&argb.data[0][4 * i], &p, 4);
                }
                Levels img(f, dims, 2);
                auto ip = img.Ptrs();
                auto ac = argb.CPtrs();
                ImgBlt(ip.data(), nullptr, f, nullptr, ac.data(), nullptr, GR_FORMAT_ARGB_8888, nullptr, dims, 1, 0,
                       nullptr);
                ImgMipGenerate(ip.data(), f, dims, nullptr, 1, 2);
                std::vector<u32> out;
                for (u32 y = 0; y < next.y; ++y)
                    for (u32 x = 0; x < next.x; ++x)
                        out.push_back(Decode(img, 1, x, y));
                return out;
            };
            const std::vector<u32> dark = shrinkWith(-1);
            for (u32 y = 0; y < dims.y; ++y)
                for (u32 x = 0; x < dims.x; ++x) {
                    if (dims.x == 5 && x != 4 && y != 4)
                        continue;  // 5 x 5: the last column and row
                    EXPECT_NE(shrinkWith(int(y * dims.x + x)), dark) << "texel " << x << "," << y;
                }
        }
}

}  // namespace

// A solid colour stored as DXT1 keeps that colour at every level of its
// chain, whether the chain is completed block by block or through ARGB 8888
// (each level decoded, scaled and encoded again): level 0 lies within one
// 5-6-5 step of the colour, and every texel of every level within 1 of level
// 0. Colours that the encoder places between two end points used to drift
// by a step or more at each level.
TEST_F(ImgMipTest, SolidDxt1ColoursSurviveEveryLevel) {
    std::vector<u32> colours = {0xFF000000, 0xFFFFFFFF, 0xFF808080, 0xFF7F7F7F, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF,
                                0xFF123456, 0xFF010203, 0xFFC0A080, 0xFF3C6E9B, 0xFFFEFDFC, 0xFF959A9F, 0xFF8A2BE2};
    ImgTest::Rng rng(57);
    for (int i = 0; i < 300; ++i)
        colours.push_back(0xFF000000u | (u32(rng.Next()) & 0xFFFFFF));
    const Coord2u sizes[] = {{16, 16}, {64, 8}, {4, 32}, {12, 20}, {1, 1}, {2, 8}};
    for (const Coord2u dims : sizes) {
        const u32 count = ImgCalcLevelCount(dims);
        for (u32 colour : colours) {
            for (bool throughArgb : {false, true}) {
                SCOPED_TRACE(::testing::Message() << dims.x << "x" << dims.y << " " << std::hex << colour
                                                  << (throughArgb ? " through ARGB" : " blocks"));
                Levels argb(GR_FORMAT_ARGB_8888, dims, 1);
                for (u32 i = 0; i < dims.x * dims.y; ++i)
                    std::memcpy(&argb.data[0][4 * i], &colour, 4);
                Levels img(GR_FORMAT_DXT1, dims, count);
                auto ip = img.Ptrs();
                auto ac = argb.CPtrs();
                ImgBlt(ip.data(), nullptr, GR_FORMAT_DXT1, nullptr, ac.data(), nullptr, GR_FORMAT_ARGB_8888, nullptr,
                       dims, 1, 0, nullptr);
                if (throughArgb)
                    GrImageBuildMips(ip.data(), nullptr, GR_FORMAT_DXT1, dims, 1, count, 0.5f);
                else
                    ImgMipGenerate(ip.data(), GR_FORMAT_DXT1, dims, nullptr, 1, count);
                const u32 first = Decode(img, 0, 0, 0);
                ASSERT_LE(MaxChannelDiff(first, colour, 0x00FF00FF), 8u) << std::hex << first;
                ASSERT_LE(MaxChannelDiff(first, colour, 0x0000FF00), 4u) << std::hex << first;
                for (u32 l = 0; l < count; ++l) {
                    const Coord2u d = img.LevelDims(l);
                    for (u32 y = 0; y < d.y; ++y)
                        for (u32 x = 0; x < d.x; ++x) {
                            const u32 p = Decode(img, l, x, y);
                            ASSERT_EQ(p >> 24, 0xFFu) << "level " << l;
                            ASSERT_LE(MaxChannelDiff(p, first, 0x00FFFFFF), 1u)
                                << "level " << l << " " << std::hex << p << " level 0 " << first;
                        }
                }
            }
        }
    }
}

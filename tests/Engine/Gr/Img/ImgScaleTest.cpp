// Bicubic scaling against a double-precision reference, the alpha rule,
// normal maps, mip building and the ztex builder.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgDxt.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Gr/Img/ImgNormalMap.h"
#include "Engine/Gr/Img/ImgScale.h"
#include "Engine/Gr/Img/ImgZtex.h"
#include "Engine/Gr/Img/ImgZtexBuild.h"
#include "ImgConvTestUtil.h"
#include "Support/TestSupport.h"

using namespace ImgConvTest;

namespace {

class ImgScaleTest : public ::testing::Test {
protected:
    // The converters are registered once for the whole fixture: gtest runs this before the first
    // of its tests, and the later ones share the result.
    static void SetUpTestSuite() { ImgRegisterConverters(); }
};

// The filter as written down, in double precision.
std::vector<u32> Reference(const std::vector<u32>& src, Coord2u sd, Coord2u dd, double a) {
    // Weight of the k-th of four neighbours at fraction t past the second one, with a as the
    // sharpness. The four add up to 1 for every t, so a constant image keeps its value. The outer
    // two can go negative: a = 0.5 and t = 0.5 give -0.0625, 0.5625, 0.5625 and -0.0625.
    auto b = [a](int k, double t) {
        switch (k) {
        case 0: return -a * t * t * t + 2 * a * t * t - a * t;
        case 1: return (2 - a) * t * t * t + (a - 3) * t * t + 1;
        case 2: return (a - 2) * t * t * t + (3 - 2 * a) * t * t + a * t;
        default: return a * t * t * t - a * t * t;
        }
    };
    // Neighbours off one edge come from the opposite edge. The remainder of a negative int is
    // negative or zero in C++, hence the added n: i = -1 with n = 7 gives -1, then 6.
    auto wrap = [](int i, u32 n) { return u32(((i % int(n)) + int(n)) % int(n)); };
    std::vector<u32> out(size_t(dd.x) * dd.y);
    for (u32 i = 0; i < dd.y; ++i)
        for (u32 j = 0; j < dd.x; ++j) {
            // Pixel centres sit at half steps, so 256 to 128 puts output 0 at source 0.5, midway
            // between pixels 0 and 1. Going from 7 to 13 puts it at about -0.23, which needs floor
            // and not a cast: ix is -1 and the fraction stays within [0, 1).
            const double sx = (j + 0.5) * sd.x / dd.x - 0.5, sy = (i + 0.5) * sd.y / dd.y - 0.5;
            const int ix = int(std::floor(sx)), iy = int(std::floor(sy));
            double A = 0, plain[3] = {}, weighted[3] = {};
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) {
                    const double w = b(r, sy - iy) * b(c, sx - ix);
                    const u32 p = src[wrap(iy - 1 + r, sd.y) * sd.x + wrap(ix - 1 + c, sd.x)];
                    A += w * (p >> 24);
                    // Both sums are kept because the final alpha, which picks between them, is
                    // known only after all 16 neighbours.
                    for (int k = 0; k < 3; ++k) {
                        plain[k] += w * ((p >> (8 * k)) & 255);
                        weighted[k] += w * ((p >> (8 * k)) & 255) * (p >> 24);
                    }
                }
            // Negative weights can push a sum below 0 or above 255.
            auto clamp = [](double v) { return v < 0 ? 0.0 : v > 255 ? 255.0 : v; };
            const u32 alpha = u32(std::lround(clamp(A)));
            u32 px = alpha << 24;
            // Partial alpha takes the alpha-weighted mean, so transparent neighbours add no
            // colour. At alpha 0 there may be no weight to divide by, so the plain sum serves
            // there, as it does at 255. Any other rounded alpha means A is at least 0.5, so the
            // divisor is not zero.
            for (int k = 0; k < 3; ++k)
                px |= u32(std::lround(clamp(alpha == 0 || alpha == 255 ? plain[k] : weighted[k] / clamp(A))))
                      << (8 * k);
            out[size_t(i) * dd.x + j] = px;
        }
    return out;
}

TEST_F(ImgScaleTest, ScaleMatchesTheFilter) {
    std::mt19937 rng(5);
    struct Case {
        Coord2u from, to;
        float sharpness;
    } cases[] = {
        {{256, 256}, {128, 128}, 0.5f},  // the 2:1 reduction
        {{16, 8}, {8, 4}, 1.0f},          // the 2:1 reduction, sharper
        {{12, 10}, {6, 5}, 0.5f},         // 2:1 but not powers of two: the general path
        {{7, 5}, {13, 3}, 0.75f},
        {{9, 9}, {4, 4}, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.x << "x" << c.from.y << " -> " << c.to.x << "x" << c.to.y);
        std::vector<u32> src(size_t(c.from.x) * c.from.y);
        for (u32& p : src) {
            p = rng();
            // The second draw happens only when the first misses: about a third of the pixels
            // become opaque, two ninths transparent, and the rest keep their random alpha. That
            // mix exercises both colour rules.
            if (rng() % 3 == 0)
                p |= 0xFF000000u;  // opaque
            else if (rng() % 3 == 0)
                p &= 0x00FFFFFFu;  // transparent
        }
        std::vector<u32> ours(size_t(c.to.x) * c.to.y);
        ImgScale(ours.data(), c.to, src.data(), c.from, c.sharpness);
        const std::vector<u32> ref = Reference(src, c.from, c.to, c.sharpness);
        for (size_t i = 0; i < ours.size(); ++i) {
            // Single against double precision: alpha within one step; colour divided by a
            // small alpha is ill-conditioned (and switches rule at 0 and 255), so colour is
            // compared where the alpha is 16 or more and both chose the same rule.
            const u32 a = ours[i] >> 24, b = ref[i] >> 24;
            // The operands are unsigned, so the larger must come first; 3 - 4 would wrap to a huge
            // value.
            ASSERT_LE(a > b ? a - b : b - a, 1u) << i;
            if (a >= 16 && (a == 255) == (b == 255)) {
                ASSERT_LE(MaxChannelDiff(ours[i], ref[i], 0x00FFFFFF), 1u) << i;
            }
        }
    }
}

TEST_F(ImgScaleTest, ConstantImagesAndTheAlphaRule) {
    // Opaque, transparent and partial alpha must each return the exact input, including the colour
    // stored under alpha 0. The target sizes grow one axis while shrinking the other, shrink both,
    // and change the height alone.
    for (u32 colour : {0xFF336699u, 0x00C08040u, 0x80FFFFFFu}) {
        std::vector<u32> src(7 * 5, colour);
        for (Coord2u to : {Coord2u{13, 3}, Coord2u{2, 2}, Coord2u{7, 11}}) {
            std::vector<u32> out(size_t(to.x) * to.y);
            ImgScale(out.data(), to, src.data(), {7, 5}, 0.5f);
            for (u32 p : out)
                ASSERT_EQ(p, colour) << std::hex << colour;
        }
    }
    // Transparent green next to opaque red: the green does not bleed into the blend.
    std::vector<u32> src = {0xFFFF0000u, 0x0000FF00u, 0x0000FF00u, 0x0000FF00u,
                            0xFFFF0000u, 0x0000FF00u, 0x0000FF00u, 0x0000FF00u};
    std::vector<u32> out(2);
    // By the reference rule, output 0 samples at x = 0.5, where the red column weighs 0.5625 and
    // the green ones 0.4375 together. Alpha comes to 143 and the weighted red divides back to 255.
    // A plain sum would give a green of 112.
    ImgScale(out.data(), {2, 1}, src.data(), {4, 2}, 0.5f);
    EXPECT_GT(out[0] >> 24, 0u);
    EXPECT_LT(out[0] >> 24, 255u);
    EXPECT_EQ((out[0] >> 8) & 255, 0u);  // no green
    EXPECT_EQ((out[0] >> 16) & 255, 255u);
}

TEST_F(ImgScaleTest, NormalMaps) {
    // Flat: (0, 0, 1).
    std::vector<u32> flat(8 * 8, 0xFF808080u), out(8 * 8);
    const byte* s[1] = {reinterpret_cast<const byte*>(flat.data())};
    byte* d[1] = {reinterpret_cast<byte*>(out.data())};
    GrImageNormalMap(s, d, GR_FORMAT_ARGB_8888, {8, 8}, 1, 1.0f);
    for (u32 p : out) {
        EXPECT_EQ(p >> 24, 255u);
        // Equal heights have no slope, so x and y are zero, which is expected as 127; z = 1 may
        // come out as 254 or 255.
        EXPECT_EQ((p >> 16) & 255, 127u);
        EXPECT_EQ((p >> 8) & 255, 127u);
        EXPECT_GE(p & 255, 254u);
    }
    // Height = x: gx = 64 / 46, the normal (0.812, 0, 0.584) away from the wrap.
    std::vector<u32> ramp(64 * 4);
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 64; ++x)
            ramp[y * 64 + x] = 0xFF000000u | (x << 16);
    std::vector<u32> normals(64 * 4);
    s[0] = reinterpret_cast<const byte*>(ramp.data());
    d[0] = reinterpret_cast<byte*>(normals.data());
    ImgNormalMap(s, d, GR_FORMAT_XRGB_8888, {64, 4}, 1, 1.0f);
    // Column 20 is far from the jump between heights 63 and 0 at the wrap. The expected bytes fit
    // 127.5 + 127.5 * n cut to an integer: 0.812 gives 231, 0 gives 127 and 0.584 gives 201.
    const u32 p = normals[2 * 64 + 20];
    EXPECT_NEAR(double((p >> 16) & 255), 231.0, 1.0);
    EXPECT_EQ((p >> 8) & 255, 127u);
    EXPECT_NEAR(double(p & 255), 201.0, 1.0);
    // Every level of a chain.
    ImgMemBlock chain = ImgMemAlloc(GR_FORMAT_ARGB_8888, {8, 8}, 0, nullptr), outChain = ImgMemAlloc(GR_FORMAT_ARGB_8888, {8, 8}, 0, nullptr);
    // This fill also sets the source alpha to 0x80, so the 255 expected below cannot be a copied
    // alpha.
    for (u32 l = 0; l < 4; ++l)
        std::memset(chain[l], 0x80, ImgCalcFormatLevelSize(GR_FORMAT_ARGB_8888, {8, 8}, l));
    GrImageNormalMap(chain, outChain, GR_FORMAT_ARGB_8888, {8, 8}, 0, 2.0f);
    EXPECT_EQ(outChain[3][3], 255);  // 1x1: alpha
    // Byte 2 is red, since the pixel words are stored low byte first. A 1x1 level has only itself
    // as neighbour, so the slope is zero even at scale 2.
    EXPECT_EQ(outChain[3][2], 127);
    ImgMemFree(chain);
    ImgMemFree(outChain);
}

// Mip chains of a compressed format: each new level is the scaled level
// before, re-encoded; a solid colour stays that colour at every level.
TEST_F(ImgScaleTest, BuildMipsOfBlocks) {
    const Coord2u dims{16, 8};
    ImgMemBlock levels = ImgMemAlloc(GR_FORMAT_DXT1, dims, 0, nullptr);
    u32 solid[2];
    ImgDxtSolidColorBlock(solid, 0xFF3060C0u, true);
    // A 16x8 level is 4 by 2 blocks of 8 bytes. Its chain goes on with 8x4, 4x2, 2x1 and 1x1, the
    // levels 1 to 4 compared below.
    for (u32 b = 0; b < 8; ++b)
        std::memcpy(levels[0] + 8 * b, solid, 8);
    GrImageBuildMips(levels, nullptr, GR_FORMAT_DXT1, dims, 1, 0, 0.5f);
    ImgMemBlock argb = ImgMemAlloc(GR_FORMAT_ARGB_8888, dims, 0, nullptr);
    GrImageBlt(argb, nullptr, GR_FORMAT_ARGB_8888, levels, nullptr, GR_FORMAT_DXT1, dims, 0, 0);
    // The yardstick is the decoded level 0, not 0xFF3060C0, because 565 end points cannot hold
    // that colour exactly: red 0x30 widens back from five bits as 0x31.
    const u32 expect = reinterpret_cast<const u32*>(argb[0])[0];
    for (u32 l = 1; l < 5; ++l) {
        const Coord2u d = ImgCalcLevelDims(dims, l);
        // The tolerance of 8 is about one step of a five-bit channel and leaves room for
        // re-encoding at each level.
        for (u32 i = 0; i < d.x * d.y; ++i)
            ASSERT_LE(MaxChannelDiff(reinterpret_cast<const u32*>(argb[l])[i], expect), 8u) << l;
    }
    ImgMemFree(argb);
    ImgMemFree(levels);
}

// The ztex builder: one level in, the full chain out, one step per call with a
// holder and all at once without; several levels of DXT5 are refused.
TEST_F(ImgScaleTest, ZtexBuilder) {
    const Coord2u dims{16, 16};
    std::vector<byte> level(ImgCalcFormatLevelSize(GR_FORMAT_DXT1, dims, 0));
    std::mt19937 rng(9);
    for (byte& b : level)
        b = byte(rng());
    const byte* l[1] = {level.data()};
    ImgFileData one;
    ASSERT_EQ(GrImageWrite(&one, u"ztex", l, nullptr, GR_FORMAT_DXT1, dims, 1), 1u);
    ImgFileData out, all;
    ImgZtexBuildState* state = nullptr;
    u32 calls = 0, result = 1;
    // The first call sets state, and the loop runs until a call leaves it null. The cap of 100
    // ends the test should that not happen.
    do {
        result = GrImageZtexBuildStep(one.Count(), one.Ptr(), &out, &state);
        ++calls;
    } while (state && calls < 100);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(calls, 1u + 4u + 4u + 1u);  // decode, scale 4 levels, convert 4 back, write
    // Without a holder one call does all the work and must produce the same bytes.
    EXPECT_EQ(GrImageZtexBuildStep(one.Count(), one.Ptr(), &all, nullptr), 1u);
    ASSERT_EQ(out.Count(), all.Count());
    EXPECT_EQ(0, std::memcmp(out.Ptr(), all.Ptr(), out.Count()));
    EGrFormat f;
    Coord2u d;
    u32 n;
    ImgMemBlock levels = nullptr;
    ASSERT_EQ(GrImageRead(all.Count(), all.Ptr(), &levels, nullptr, &f, &d, &n), 1u);
    EXPECT_EQ(n, 5u);
    // Random blocks would hardly survive decoding and re-encoding, so equality shows that the
    // source level was passed through as blocks.
    EXPECT_EQ(0, std::memcmp(levels[0], level.data(), level.size()));
    // Levels from GrImageRead go back through GrImageFree; those from ImgMemAlloc go through
    // ImgMemFree.
    GrImageFree(levels);

    ImgMemBlock five = ImgMemAlloc(GR_FORMAT_DXT5, dims, 0, nullptr);
    for (u32 i = 0; i < 5; ++i)
        std::memset(five[i], 0x11, ImgCalcFormatLevelSize(GR_FORMAT_DXT5, dims, i));
    ImgFileData chain, refused;
    // Writing the chain must succeed first, so that the refusal below comes from the builder and
    // not from an empty input.
    ASSERT_EQ(GrImageWrite(&chain, u"ztex", five, nullptr, GR_FORMAT_DXT5, dims, 0), 1u);
    EXPECT_EQ(GrImageZtexBuildStep(chain.Count(), chain.Ptr(), &refused, nullptr), 0u);
    ImgMemFree(five);
    // Data that does not start with a container tag is refused with 0 as well.
    const byte tga[4] = {0, 0, 2, 0};
    EXPECT_EQ(GrImageZtexBuildStep(sizeof tga, tga, &refused, nullptr), 0u);
}

}  // namespace

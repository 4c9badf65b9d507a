// Spherical-harmonic light of the demo modules: the seven irradiance
// constants of a directional light give the normalised clamped-cosine lobe
// for every normal, a white uniform light gives its own radiance, and cube
// maps are read from float and 8-bit DDS files (broken files zero the set
// with the log line).
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "App/Gfx/Sh.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Support/TestSupport.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// The radiance the constants give for normal n, channel c (as a shader does).
double Shade(const float k[SH_CONSTANTS][4], const double n[3], u32 c) {
    const float* a = k[c];
    const float* b = k[3 + c];
    const double cc = k[6][c];
    return a[0] * n[0] + a[1] * n[1] + a[2] * n[2] + a[3] + b[0] * n[0] * n[1] + b[1] * n[1] * n[2] +
           b[2] * n[2] * n[2] + b[3] * n[2] * n[0] + cc * (n[0] * n[0] - n[1] * n[1]);
}

TEST(Sh, DirectionalLightConstantsGiveTheClampedCosineLobe) {
    const float dirs[][3] = {{0, 0, 1}, {0.3f, -0.5f, 0.2f}, {-1, 0, 0}};
    const float color[3] = {1.0f, 0.25f, 3.0f};
    for (const auto& d : dirs) {
        ShCoefficients sh{};
        ShAddDirectionalLight(&sh, d, color);
        float k[SH_CONSTANTS][4];
        ShIrradianceConstants(sh, k);
        EXPECT_EQ(k[6][3], 1.0f);
        const double dl = std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2]);
        for (int i = 0; i < 200; ++i) {
            // Normals spread over the sphere (a spiral).
            const double z = 1 - (i + 0.5) / 100.0, r = std::sqrt(1 - z * z), phi = i * 2.399963;
            const double n[3] = {r * std::cos(phi), r * std::sin(phi), z};
            const double t = (n[0] * d[0] + n[1] * d[1] + n[2] * d[2]) / dl;
            const double lobe = (3 + 16 * t + 15 * t * t) / 34;
            for (u32 c = 0; c < 3; ++c)
                ASSERT_NEAR(Shade(k, n, c), color[c] * lobe, 1e-5 * std::max(1.0f, color[c])) << i << " " << c;
        }
    }
}

TEST(Sh, ZeroSetsGiveZeroConstantsAndAUniformLightItsRadiance) {
    ShCoefficients sh{};
    float k[SH_CONSTANTS][4];
    ShIrradianceConstants(sh, k);
    for (u32 i = 0; i < 6; ++i)
        for (u32 j = 0; j < 4; ++j)
            EXPECT_EQ(k[i][j], 0.0f);
    EXPECT_EQ(k[6][0], 0.0f);
    EXPECT_EQ(k[6][3], 1.0f);
    const float up[3] = {0, 0, 1}, grey[3] = {0.5f, 0.5f, 0.5f};
    ShAddHemisphericalLight(&sh, up, grey, grey);
    ShIrradianceConstants(sh, k);
    const double n[3] = {0.6, 0, -0.8};
    EXPECT_NEAR(Shade(k, n, 1), 0.5, 1e-6);
}

std::vector<u8> Header(u32 side, u32 fourCC, u32 levels) {
    std::vector<u8> h(128, 0);
    auto put = [&](u32 at, u32 v) { std::memcpy(&h[at], &v, 4); };
    put(0, 0x20534444);
    put(4, 124);
    put(8, 0x1007 | (levels > 1 ? 0x20000 : 0));
    put(12, side);
    put(16, side);
    put(28, levels);
    put(76, 32);
    put(80, 4);
    put(84, fourCC);
    put(108, 0x1008);
    put(112, 0xFE00);
    return h;
}

// A float cube (16-bit when half) of one colour per face; two levels.
std::vector<u8> FloatCube(u32 side, bool half, const float colors[6][3]) {
    std::vector<u8> file = Header(side, half ? 113 : 116, 2);
    for (u32 f = 0; f < 6; ++f)
        for (u32 level = 0, s = side; level < 2; ++level, s /= 2)
            for (u32 t = 0; t < s * s; ++t)
                for (u32 c = 0; c < 4; ++c) {
                    const float v = c < 3 ? colors[f][c] : 1.0f;
                    if (half) {
                        // Exact for the values used (small dyadic fractions).
                        int e;
                        const float m = std::frexp(v, &e);
                        const u16 h = v == 0 ? 0 : u16(((e + 14) << 10) | (u32(m * 2048) & 0x3FF));
                        file.push_back(u8(h));
                        file.push_back(u8(h >> 8));
                    } else {
                        u8 b[4];
                        std::memcpy(b, &v, 4);
                        file.insert(file.end(), b, b + 4);
                    }
                }
    return file;
}

TEST(Sh, FloatCubeMapsProjectTheirRadiance) {
    const float same[6][3] = {{0.5f, 1.0f, 2.0f}, {0.5f, 1.0f, 2.0f}, {0.5f, 1.0f, 2.0f},
                              {0.5f, 1.0f, 2.0f}, {0.5f, 1.0f, 2.0f}, {0.5f, 1.0f, 2.0f}};
    for (bool half : {true, false}) {
        const auto file = FloatCube(8, half, same);
        ShCoefficients sh;
        ASSERT_TRUE(ShProjectCubeMapMemory(&sh, file.size(), file.data(), u"cube.dds")) << half;
        EXPECT_NEAR(sh.r[0], 2 * std::sqrt(PI) * 0.5, 1e-5);
        EXPECT_NEAR(sh.g[0], 2 * std::sqrt(PI) * 1.0, 1e-5);
        EXPECT_NEAR(sh.b[0], 2 * std::sqrt(PI) * 2.0, 1e-5);
        for (u32 i = 1; i < 9; ++i)
            EXPECT_NEAR(sh.b[i], 0, 1e-5) << i;
    }
    // Light only on the +Z face: band 1 points at +Z (coefficient 2 > 0,
    // 1 and 3 zero by symmetry).
    float plusZ[6][3] = {};
    plusZ[4][0] = 1.0f;
    const auto file = FloatCube(16, false, plusZ);
    ShCoefficients sh;
    ASSERT_TRUE(ShProjectCubeMapMemory(&sh, file.size(), file.data(), u"z.dds"));
    EXPECT_GT(sh.r[2], 0.1f);
    EXPECT_NEAR(sh.r[1], 0, 1e-6);
    EXPECT_NEAR(sh.r[3], 0, 1e-6);
    EXPECT_EQ(sh.g[0], 0.0f);
}

TEST(Sh, EightBitCubeMapsProjectTheirColour) {
    ImgRegisterConverters();  // as the program's start-up does
    const u32 side = 4;
    std::vector<u32> face(side * side, 0xFF336699u);
    const byte* level[1] = {reinterpret_cast<const byte*>(face.data())};
    const byte* const* faces[6] = {level, level, level, level, level, level};
    ImgFileData out;
    ASSERT_TRUE(GrImageCubeWriteDds(&out, u"dds", faces, GR_FORMAT_ARGB_8888, Coord2u{side, side}, 1));
    ShCoefficients sh;
    ASSERT_TRUE(ShProjectCubeMapMemory(&sh, out.Count(), out.Ptr(), u"rgb.dds"));
    EXPECT_NEAR(sh.r[0], 2 * std::sqrt(PI) * 0x33 / 255.0, 1e-5);
    EXPECT_NEAR(sh.g[0], 2 * std::sqrt(PI) * 0x66 / 255.0, 1e-5);
    EXPECT_NEAR(sh.b[0], 2 * std::sqrt(PI) * 0x99 / 255.0, 1e-5);
}

TEST(Sh, UnreadableCubeMapsZeroTheSetWithTheLogLine) {
    const float one[6][3] = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
    const auto good = FloatCube(4, true, one);
    std::vector<std::vector<u8>> bad;
    bad.push_back({});
    bad.push_back(std::vector<u8>(good.begin(), good.begin() + 128));        // header only
    bad.push_back(std::vector<u8>(good.begin(), good.end() - 1));            // one byte short
    auto notSquare = good;
    notSquare[16] = 8;
    bad.push_back(notSquare);
    auto oneFace = good;
    oneFace[113] = 0x04;  // caps2: +X only
    bad.push_back(oneFace);
    auto manyLevels = good;
    manyLevels[28] = 200;
    bad.push_back(manyLevels);
    auto huge = good;
    huge[13] = huge[17] = 0xFF;  // 65284 square
    bad.push_back(huge);
    for (size_t i = 0; i < bad.size(); ++i) {
        CTestErrorLog log;
        ShCoefficients sh;
        std::memset(&sh, 0x3F, sizeof sh);
        EXPECT_FALSE(ShProjectCubeMapMemory(&sh, bad[i].size(), bad[i].data(), u"bad.dds")) << i;
        for (u32 k = 0; k < 9; ++k)
            ASSERT_EQ(sh.r[k] + sh.g[k] + sh.b[k], 0.0f) << i;
        EXPECT_TRUE(log.Has("Error loading cubemap \"bad.dds\"")) << i << log.All();
    }
    CTestErrorLog log;
    ShCoefficients sh{};
    sh.r[0] = 1;
    EXPECT_FALSE(ShProjectCubeMapFile(&sh, u"/nonexistent/dir/cube.dds"));
    EXPECT_EQ(sh.r[0], 0.0f);
    EXPECT_TRUE(log.Has("Error loading cubemap")) << log.All();
}

}  // namespace

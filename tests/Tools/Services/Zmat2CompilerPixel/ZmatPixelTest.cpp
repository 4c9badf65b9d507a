// Effect files of our own, compiled by the material compiler and drawn through
// the back end's draw path on the GL device (surfaceless EGL, llvmpipe): each
// material file gives the pixels the same maths gives on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Core/Common/FileAsync.h"
#include "Engine/Gr/Dx9/Dx9GlCoreFixture.h"
#include "Engine/Gr/GrShaderBinary.h"
#include "Services/Token/Token.h"
#include "Support/TestLogCapture.h"
#include "Tools/Services/Zmat2Compiler/Zmat2Compiler.h"
#include "Tools/Services/Zmat2Compiler/ZmatEffectTable.h"

namespace {

constexpr u32 W = 32, H = 16;

u32 Channel(u32 argb, int shift) { return (argb >> shift) & 255; }
u32 Pack(const double c[4]) {
    auto q = [](double x) { return u32(std::lround(std::clamp(x, 0.0, 1.0) * 255.0)); };
    return (q(c[3]) << 24) | (q(c[0]) << 16) | (q(c[1]) << 8) | q(c[2]);
}

class ZmatPixelTest : public Dx9GlCoreFixture {
protected:
    void SetUp() override {
        FileAsyncStartup();
        Zmat2CompilerStartup();
        if (!StartCore(W, H))
            GTEST_SKIP() << "no GL device (surfaceless EGL) on this machine";
        // The registry asks the core whether a shader is an effect.
        DdiCallbackTable t = *IDxUpcalls();
        t.DdiShaderIsBinary = [](u32 id) { return IdMgrIsValid(DDI_ID_SHADER, id) && DdiShaderIsBinary(id); };
        IDxDdiReplaceUpcalls(t);
    }

    // The effect compiled to a material file, made a shader of the core and
    // of the back end at the device's current quality level; 0 on failure.
    u32 Material(const char* source) {
        CTestLogCapture log;
        TArray<byte> out;
        if (!Zmat2CompilerCompileMemory(u32(std::strlen(source)), source, nullptr, u"table.fx", 0, &out, nullptr)) {
            ADD_FAILURE() << "the effect does not compile: " << log.All();
            return 0;
        }
        m_files.emplace_back(out.Ptr(), out.Ptr() + out.Count());
        CIGrShaderBinary* core = IGrShaderBinaryCreateFromBytes(u32(m_files.back().size()), m_files.back().data(), 0,
                                                                 u32(m_files.size()));
        core->AddRef();
        core->m_flags = 0x10;  // no culling
        m_shaders.push_back(core);
        IDx9::CDxShader* shader = IDxShaderGet(m_context, u32(core->m_id));
        if (!shader || shader->GetPassCount() != 1) {
            ADD_FAILURE() << "the back end draws the material without its effect: " << log.All();
            return 0;
        }
        return u32(core->m_id);
    }
    // Vertices of engine format `fvf` (indexed 0, 1, 2, ...) as geoset and geometry `id`.
    template <class Vertex>
    void Geometry(u32 id, u32 fvf, const std::vector<Vertex>& v) {
        auto& g = m_core.geometries[id];
        g.fvf = fvf;
        g.count = u32(v.size());
        g.data.resize(v.size() * sizeof(Vertex));
        std::memcpy(g.data.data(), v.data(), g.data.size());
        auto& s = m_core.geosets[id];
        s.vertexCount = g.count;
        s.indices.clear();
        for (u32 i = 0; i < g.count; ++i)
            s.indices.push_back(u16(i));
    }
    // The quad over the whole target: position and one texture set, u from u0
    // at the left edge to u0 + 1 at the right, v from 0 at the top. Pixel
    // (x, y) samples at the target's point (x, y), its top-left corner in GL's
    // terms: u there is u0 + x / W.
    void Quad(u32 id, float u0 = 0) {
        struct Vertex {
            float x, y, z, u, v;
        };
        const Vertex a = {-1, -1, 0.5f, u0, 1}, b = {-1, 1, 0.5f, u0, 0}, c = {1, 1, 0.5f, u0 + 1, 0},
                     d = {1, -1, 0.5f, u0 + 1, 1};
        Geometry<Vertex>(id, GR_FVF_POSITION | GR_FVF_TEXCOORD0, {a, b, c, a, c, d});
    }
    // Clears, draws geoset `geoset` once with the material, its texture set and
    // constants (sorted by token here), reads the pixels back.
    std::vector<u32> Draw(u32 shaderId, u32 collage, u32 geoset, std::vector<GrMaterialConstant> constants = {},
                          u32 clear = 0xFF000000, u32 shaderFlags = 0, u32 lightMask = 0) {
        std::sort(constants.begin(), constants.end(),
                  [](const GrMaterialConstant& a, const GrMaterialConstant& b) { return a.key < b.key; });
        GrDeviceClear(m_device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH, &clear);
        GrDeviceFlush(m_device);
        Dx9BatchWriter w;
        w.Material(shaderId, 0x80 | shaderFlags).Collage(collage);  // no depth test
        DdiCmdDraw& d = w.Geoset(1, geoset, geoset);
        d.lightMask = lightMask;
        d.constants = constants.data();
        d.constantCount = u32(constants.size());
        EXPECT_EQ(IDxDdiExecute(ContextId(), w.Bytes(), w.Finish()), u32(DDI_OK));
        std::vector<u32> pixels(W * H, 0);
        EXPECT_TRUE(GrDeviceReadColorBuffer(m_device, GR_FORMAT_ARGB_8888, W, H, pixels.data()));
        return pixels;
    }
    // Every pixel within `tolerance` of what `expected(x, y)` gives, in the
    // colour channels (the back buffer keeps no alpha).
    template <class F>
    static ::testing::AssertionResult Near(const std::vector<u32>& pixels, F expected, int tolerance) {
        for (u32 y = 0; y < H; ++y)
            for (u32 x = 0; x < W; ++x) {
                const u32 got = pixels[y * W + x], want = expected(x, y);
                for (int shift = 0; shift < 24; shift += 8)
                    if (std::abs(int(Channel(got, shift)) - int(Channel(want, shift))) > tolerance) {
                        char text[96];
                        std::snprintf(text, sizeof text, "pixel (%u, %u) is 0x%08x, expected 0x%08x", x, y, got, want);
                        return ::testing::AssertionFailure() << text;
                    }
            }
        return ::testing::AssertionSuccess();
    }

    std::vector<std::vector<byte>> m_files;
};

TEST_F(ZmatPixelTest, ConstantColourIsTheDrawsConstantExactly) {
    Quad(1);
    m_core.collages[1] = {};
    const u32 shader = Material(kConstantColour);
    ASSERT_NE(shader, 0u);
    // 0.2, 0.4 and 0.6 are 51, 102 and 153 of 255 exactly.
    const GrMaterialConstant tint = {TokenEncode("tint"), {0.2f, 0.4f, 0.6f, 1}};
    EXPECT_TRUE(Near(Draw(shader, 1, 1, {tint}), [](u32, u32) { return 0xFF336699u; }, 0));
}

TEST_F(ZmatPixelTest, EachQualityLevelDrawsItsTechnique) {
    // Texture 0 is "high", texture 1 "low" (sorted by name).
    const u32 high = 0xFF80C0FF, low = 0xFF4080A0;
    Texture(1, high);
    Texture(1, low);
    Quad(1);
    const double h[4] = {0x80 / 255.0, 0xC0 / 255.0, 0xFF / 255.0, 1}, l[4] = {0x40 / 255.0, 0x80 / 255.0, 0xA0 / 255.0, 1};
    double product[4];
    for (int i = 0; i < 4; ++i)
        product[i] = h[i] * l[i];
    const struct {
        u32 quality;
        u32 expected;
        int tolerance;  // a product of two 8-bit texels rounds once more on the device
    } cases[] = {{3, Pack(product), 1}, {2, low, 0}, {1, low, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        m_context->shaderQuality = c.quality;
        const u32 shader = Material(kQualities);
        ASSERT_NE(shader, 0u);
        EXPECT_TRUE(Near(Draw(shader, 1, 1), [&](u32, u32) { return c.expected; }, c.tolerance));
    }
}

TEST_F(ZmatPixelTest, LongLoopBlurInPixelShaderThreeAveragesSixHundredTaps) {
    // 16 x 4 texels, each column its own colour; point sampling, clamped.
    constexpr u32 TW = 16;
    std::vector<u32> texels(TW * 4);
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < TW; ++x)
            texels[y * TW + x] = 0xFF000000 | ((x * 16) << 16) | ((255 - x * 16) << 8) | ((x * 37) & 255);
    Texture(1, TW, 4, texels);
    // A fiftieth of a texel per tap, twelve texels in all; with the quad a
    // quarter texel to the right no tap falls on a texel's edge.
    const double u0 = 0.25 / TW;
    Quad(1, float(u0));
    const u32 shader = Material(kBlur);
    ASSERT_NE(shader, 0u);
    const float step = 0.02f / TW;
    const GrMaterialConstant texel = {TokenEncode("texel"), {step, 0, 0, 0}};
    auto expected = [&](u32 x, u32) {
        double sum[4] = {};
        const double u = u0 + double(x) / W;
        for (int i = 0; i < 600; ++i) {
            const double s = u + double(step) * (i - 300);
            const u32 column = u32(std::clamp(int(std::floor(s * TW)), 0, int(TW) - 1));
            const u32 argb = texels[column];
            sum[0] += Channel(argb, 16) / 255.0;
            sum[1] += Channel(argb, 8) / 255.0;
            sum[2] += Channel(argb, 0) / 255.0;
            sum[3] += 1;
        }
        for (double& v : sum)
            v /= 600;
        return Pack(sum);
    };
    ASSERT_GT(std::abs(int(Channel(expected(0, 0), 16)) - int(Channel(expected(W - 1, 0), 16))), 100);
    // 600 single-precision additions and the 8-bit rounding of the target.
    EXPECT_TRUE(Near(Draw(shader, 1, 1, {texel}), expected, 1));
}

TEST_F(ZmatPixelTest, SkinnedVerticesLandWhereTheBoneMatricesPutThem) {
    // Two bones (the model's groups): a move, and a half scale with a move.
    GrTransformMatrix bones[2] = {};
    const float rows[2][3][4] = {{{1, 0, 0, 0.25f}, {0, 1, 0, -0.125f}, {0, 0, 1, 0}},
                                 {{0.5f, 0, 0, -0.25f}, {0, 0.5f, 0, 0.375f}, {0, 0, 0.5f, 0.25f}}};
    for (u32 b = 0; b < 2; ++b)
        std::memcpy(bones[b].m, rows[b], sizeof rows[b]);
    m_core.transforms[1] = {bones[0], bones[1]};
    struct Vertex {
        float x, y, z;
        u32 weights;  // a packed colour: red the first weight, green the second
        u8 index[4];
    };
    const u32 weights = 0x00996600;  // 0.6 and 0.4
    const std::vector<Vertex> v = {{-0.9f, -0.8f, 0.5f, weights, {0, 1, 0, 0}},
                                   {-0.3f, 0.9f, 0.5f, weights, {1, 0, 0, 0}},
                                   {0.8f, -0.2f, 0.5f, weights, {0, 1, 0, 0}}};
    Geometry<Vertex>(1, GR_FVF_POSITION | GR_FVF_WEIGHTS | GR_FVF_GROUP, v);
    m_core.collages[1] = {};
    const u32 shader = Material(kSkinned);
    ASSERT_NE(shader, 0u);
    const u32 clear = 0xFF204060;
    const std::vector<u32> pixels = Draw(shader, 1, 1, {}, clear);
    // The blend of the two bones on the CPU, then the target's pixels.
    const double w[2] = {0x99 / 255.0, 0x66 / 255.0};
    double sx[3], sy[3];
    for (u32 i = 0; i < 3; ++i) {
        double p[3] = {};
        for (u32 k = 0; k < 2; ++k) {
            const float(*m)[4] = rows[v[i].index[k]];
            for (u32 r = 0; r < 3; ++r)
                p[r] += w[k] * (m[r][0] * v[i].x + m[r][1] * v[i].y + m[r][2] * v[i].z + m[r][3]);
        }
        sx[i] = (p[0] + 1) / 2 * W;
        sy[i] = (1 - p[1]) / 2 * H;
    }
    const double area = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sy[1] - sy[0]) * (sx[2] - sx[0]);
    u32 inside = 0, outside = 0;
    for (u32 y = 0; y < H; ++y)
        for (u32 x = 0; x < W; ++x) {
            // The signed distance in pixels of the pixel's sample point (x, y)
            // from each edge, positive inside.
            double nearest = 1e9;
            for (u32 e = 0; e < 3; ++e) {
                const u32 a = e, b = (e + 1) % 3;
                const double ex = sx[b] - sx[a], ey = sy[b] - sy[a];
                const double cross = ex * (y - sy[a]) - ey * (x - sx[a]);
                nearest = std::min(nearest, (area > 0 ? cross : -cross) / std::hypot(ex, ey));
            }
            if (std::abs(nearest) < 0.5)
                continue;  // edges within half a pixel
            const u32 got = pixels[y * W + x] & 0xFFFFFF;
            if (nearest > 0) {
                EXPECT_EQ(got, 0x996600u) << x << ", " << y;  // the weights as the colour
                ++inside;
            } else {
                EXPECT_EQ(got, clear & 0xFFFFFF) << x << ", " << y;
                ++outside;
            }
        }
    EXPECT_GT(inside, 40u);
    EXPECT_GT(outside, 40u);
}

TEST_F(ZmatPixelTest, NormalMappedSurfaceIsLitAsTheCpuLightsIt) {
    // Texture 0 "Detail" is the normal map (point sampled), four columns
    // each its own normal; texture 1 "base" the colour.
    const u32 normals[4] = {0xFF6090E0, 0xFF80C0C0, 0xFFB070D8, 0xFF8080FF}, base = 0xFFC0A060;
    std::vector<u32> map(16);
    for (u32 i = 0; i < 16; ++i)
        map[i] = normals[i % 4];
    Texture(1, 4, 4, map);
    Texture(1, base);
    // One tangent frame over the quad, turned about z: tangent, bitangent, normal.
    const float c = 0.8f, sn = 0.6f;
    const float t[3] = {c, sn, 0}, b[3] = {-sn, c, 0}, n[3] = {0, 0, 1};
    struct Vertex {
        float x, y, z, n[3], t[3], b[3], u, v;
    };
    auto vertex = [&](float x, float y, float u, float v) {
        return Vertex{x, y, 0.5f, {n[0], n[1], n[2]}, {t[0], t[1], t[2]}, {b[0], b[1], b[2]}, u, v};
    };
    // u from a tenth of a column on: no pixel samples on a column's edge (u = u0 + x / W).
    const float u0 = 0.1f / 4;
    const Vertex q0 = vertex(-1, -1, u0, 1), q1 = vertex(-1, 1, u0, 0), q2 = vertex(1, 1, u0 + 1, 0),
                 q3 = vertex(1, -1, u0 + 1, 1);
    Geometry<Vertex>(1, GR_FVF_POSITION | GR_FVF_NORMAL | GR_FVF_TANGENT | GR_FVF_BITANGENT | GR_FVF_TEXCOORD0,
                     {q0, q1, q2, q0, q2, q3});
    // A directional light in slot 3 (its colour given blue first).
    const float dir[3] = {0.3f, -0.2f, 0.9f}, rgb[3] = {0.9f, 0.7f, 0.5f};
    DdiCmdSetLight light = {};
    light.hdr = {sizeof light, DDI_CMD_SET_LIGHT};
    light.slot = 3;
    light.type = DX_LIGHT_DIRECTIONAL;
    light.diffuse[0] = rgb[2];
    light.diffuse[1] = rgb[1];
    light.diffuse[2] = rgb[0];
    std::memcpy(light.position, dir, sizeof dir);
    light.farDistance = 100;
    ASSERT_EQ(IDxDdiExecute(ContextId(), sizeof light, &light), u32(DDI_OK));
    const u32 shader = Material(kNormalMapped);
    ASSERT_NE(shader, 0u);
    const GrMaterialConstant gloss = {TokenEncode("Gloss"), {2, 2, 2, 2}};
    // The same lighting on the CPU: the light in tangent space, the normal
    // from its texel, the cosine squared times the light's and the base colour.
    double l[3] = {}, length = 0;
    for (u32 i = 0; i < 3; ++i) {
        l[0] += dir[i] * t[i];
        l[1] += dir[i] * b[i];
        l[2] += dir[i] * n[i];
    }
    for (double v : l)
        length += v * v;
    u32 colours[4];
    for (u32 column = 0; column < 4; ++column) {
        double d = 0, lit[4] = {};
        for (u32 i = 0; i < 3; ++i)
            d += (Channel(normals[column], 16 - 8 * int(i)) / 255.0 * 2 - 1) * l[i] / std::sqrt(length);
        d = std::clamp(d, 0.0, 1.0);
        for (u32 i = 0; i < 3; ++i)
            lit[i] = Channel(base, 16 - 8 * int(i)) / 255.0 * rgb[i] * d * d;
        colours[column] = Pack(lit);
    }
    ASSERT_NE(colours[0], colours[1]);
    ASSERT_NE(colours[2], colours[3]);
    auto expected = [&](u32 x, u32) { return colours[u32(std::floor((u0 + double(x) / W) * 4))]; };
    // pow and the normalisation are approximations on a device: one step of
    // the 8-bit target either way.
    EXPECT_TRUE(Near(Draw(shader, 1, 1, {gloss}, 0xFF000000, 0x20000, 1u << 3), expected, 1));
}

}  // namespace

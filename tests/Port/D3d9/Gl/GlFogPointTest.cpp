// Vertex fog (oFog, the specular alpha of pre-transformed vertices), fog and
// shader models, the sRGB write, point sizes and point sprites on the GL device.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Gl/GlTestSupport.h"

namespace {

u32 Bits(float f) {
    u32 u;
    std::memcpy(&u, &f, 4);
    return u;
}

u8 Unorm(float v) { return u8(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f)); }

void ExpectNear(u32 got, u32 want, const std::string& what) {
    for (int shift : {0, 8, 16, 24})
        EXPECT_NEAR(int((got >> shift) & 0xFF), int((want >> shift) & 0xFF), 1)
            << what << std::hex << " got " << got << " want " << want;
}

struct FogFixture : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    static constexpr u32 W = 16, H = 8;

    void SetUp() override {
        if (!GlTestCreateDevice(W, H, &object, &device)) GTEST_SKIP() << "no GL device through surfaceless EGL";
        device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
        device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
        device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
        device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
        device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    }
    void TearDown() override {
        if (device) {
            device->SetVertexShader(nullptr);
            device->SetPixelShader(nullptr);
        }
        GlTestReleaseDevice(object, device);
    }
    std::vector<u32> Read() { return GlTestReadBackBuffer(device); }
    // A pre-transformed quad over the target: diffuse and specular colours per vertex.
    void RhwQuad(u32 diffuse, u32 specular, float rhw = 1.0f) {
        struct V {
            float x, y, z, rhw;
            u32 diffuse, specular;
        };
        const float r = float(W) - 0.5f, b = float(H) - 0.5f;
        const V quad[4] = {{-0.5f, -0.5f, 0.5f, rhw, diffuse, specular}, {r, -0.5f, 0.5f, rhw, diffuse, specular},
                           {-0.5f, b, 0.5f, rhw, diffuse, specular}, {r, b, 0.5f, rhw, diffuse, specular}};
        device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_SPECULAR);
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, sizeof(V)), D9_OK);
    }
    // A clip-space quad through the bound vertex shader (position only).
    void ShaderQuad() {
        const float quad[4][4] = {{-1, 1, 0.5f, 1}, {1, 1, 0.5f, 1}, {-1, -1, 0.5f, 1}, {1, -1, 0.5f, 1}};
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, 16), D9_OK);
    }
    ID9VertexShader* Vs(const char* s) {
        std::vector<u32> code = GlTestAssemble(s);
        ID9VertexShader* v = nullptr;
        EXPECT_EQ(device->CreateVertexShader(code.data(), &v), D9_OK) << s;
        return v;
    }
    ID9PixelShader* Ps(const char* s) {
        std::vector<u32> code = GlTestAssemble(s);
        ID9PixelShader* p = nullptr;
        EXPECT_EQ(device->CreatePixelShader(code.data(), &p), D9_OK) << s;
        return p;
    }
};

// D3D's fog blend of a colour word with the fog colour word by factor f.
u32 Fogged(u32 color, u32 fog, float f) {
    u32 out = color & 0xFF000000u;
    for (int shift : {0, 8, 16}) {
        float c = float((color >> shift) & 0xFF) / 255.0f, g = float((fog >> shift) & 0xFF) / 255.0f;
        out |= u32(Unorm(f * c + (1.0f - f) * g)) << shift;
    }
    return out;
}

TEST_F(FogFixture, VertexFogTakesThePerVertexFactor) {
    const u32 red = 0xFFFF0000, blue = 0xFF0000FF;
    device->SetRenderState(D9RS_FOGENABLE, 1);
    device->SetRenderState(D9RS_FOGCOLOR, blue);
    device->SetRenderState(D9RS_FOGTABLEMODE, D9FOG_NONE);
    // Pre-transformed vertices: the specular alpha is the factor, whatever
    // FOGVERTEXMODE and RANGEFOGENABLE say (they steer the vertex pipeline's own fog).
    struct Case {
        u32 vertexMode, range, specular;
        float factor;
    } cases[] = {
        {D9FOG_NONE, 0, 0x40000000, 64 / 255.0f},  {D9FOG_LINEAR, 0, 0xC0000000, 192 / 255.0f},
        {D9FOG_EXP, 1, 0x00000000, 0.0f},          {D9FOG_EXP2, 0, 0xFF000000, 1.0f},
    };
    for (const Case& c : cases) {
        device->SetRenderState(D9RS_FOGVERTEXMODE, c.vertexMode);
        device->SetRenderState(D9RS_RANGEFOGENABLE, c.range);
        RhwQuad(red, c.specular);
        ExpectNear(Read()[3 * W + 5], Fogged(red, blue, c.factor), "specular " + std::to_string(c.specular >> 24));
    }
    // Fog off: no blend.
    device->SetRenderState(D9RS_FOGENABLE, 0);
    RhwQuad(red, 0x00000000);
    EXPECT_EQ(Read()[3 * W + 5], red);
    device->SetRenderState(D9RS_FOGENABLE, 1);

    // A vertex shader's oFog is the factor; one that writes none is not fogged.
    const D9VertexElement elems[] = {{0, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_POSITION, 0}, D9DECL_END};
    ID9VertexDeclaration* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elems, &decl), D9_OK);
    device->SetVertexDeclaration(decl);
    ID9VertexShader* withFog = Vs("vs_2_0\ndcl_position v0\nmov oPos, v0\nmov oD0, c0\nmov oFog, c1.x\n");
    ID9VertexShader* noFog = Vs("vs_2_0\ndcl_position v0\nmov oPos, v0\nmov oD0, c0\n");
    const float c[2][4] = {{1, 0, 0, 1}, {0.25f, 0, 0, 0}};
    device->SetVertexShaderConstantF(0, &c[0][0], 2);
    device->SetVertexShader(withFog);
    ShaderQuad();
    ExpectNear(Read()[3 * W + 5], Fogged(red, blue, 0.25f), "oFog 0.25");
    // The same through a ps_2_0 (fixed fog follows it) and a ps_3_0 (which does its own fog).
    ID9PixelShader* ps2 = Ps("ps_2_0\ndcl v0\nmov oC0, v0\n");
    device->SetPixelShader(ps2);
    ShaderQuad();
    ExpectNear(Read()[3 * W + 5], Fogged(red, blue, 0.25f), "oFog 0.25 with ps_2_0");
    device->SetPixelShader(nullptr);
    device->SetVertexShader(noFog);
    ShaderQuad();
    EXPECT_EQ(Read()[3 * W + 5], red);

    ID9VertexShader* vs3 = Vs("vs_3_0\ndcl_position v0\ndcl_position o0\ndcl_color o1\ndcl_fog o2.x\n"
                              "mov o0, v0\nmov o1, c0\nmov o2.x, c1.x\n");
    ID9PixelShader* ps3 = Ps("ps_3_0\ndcl_color v0\nmov oC0, v0\n");
    device->SetVertexShader(vs3);
    device->SetPixelShader(ps3);
    for (u32 table : {u32(D9FOG_NONE), u32(D9FOG_LINEAR)}) {
        device->SetRenderState(D9RS_FOGTABLEMODE, table);
        ShaderQuad();
        EXPECT_EQ(Read()[3 * W + 5], red) << "ps_3_0, table mode " << table;
    }
    // ps_3_0 reads the fog value itself.
    ID9PixelShader* ps3fog = Ps("ps_3_0\ndcl_fog v1\ndcl_color v0\nmov r0, v0\nmov r0.g, v1.x\nmov oC0, r0\n");
    device->SetPixelShader(ps3fog);
    ShaderQuad();
    ExpectNear(Read()[3 * W + 5], 0xFFFF4000u, "ps_3_0 reading fog");
    device->SetRenderState(D9RS_FOGTABLEMODE, D9FOG_NONE);
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    for (auto* o : {static_cast<ID9Unknown*>(withFog), static_cast<ID9Unknown*>(noFog), static_cast<ID9Unknown*>(vs3),
                    static_cast<ID9Unknown*>(ps2), static_cast<ID9Unknown*>(ps3), static_cast<ID9Unknown*>(ps3fog),
                    static_cast<ID9Unknown*>(decl)})
        o->Release();
}

TEST_F(FogFixture, TableFogFormulasByEyeDepth) {
    // Eye depth 4 (RHW 0.25): LINEAR 2..10, EXP and EXP2 with density 0.2.
    const u32 green = 0xFF00FF00, grey = 0xFF808080;
    device->SetRenderState(D9RS_FOGENABLE, 1);
    device->SetRenderState(D9RS_FOGCOLOR, grey);
    device->SetRenderState(D9RS_FOGSTART, Bits(2.0f));
    device->SetRenderState(D9RS_FOGEND, Bits(10.0f));
    device->SetRenderState(D9RS_FOGDENSITY, Bits(0.2f));
    struct Case {
        u32 mode;
        float factor;
    } cases[] = {{D9FOG_LINEAR, (10.0f - 4.0f) / (10.0f - 2.0f)},
                 {D9FOG_EXP, std::exp(-0.2f * 4.0f)},
                 {D9FOG_EXP2, std::exp(-(0.2f * 4.0f) * (0.2f * 4.0f))}};
    for (const Case& c : cases) {
        device->SetRenderState(D9RS_FOGTABLEMODE, c.mode);
        RhwQuad(green, 0x00000000, 0.25f);  // a specular alpha of 0 does not matter for table fog
        ExpectNear(Read()[3 * W + 5], Fogged(green, grey, c.factor), "mode " + std::to_string(c.mode));
    }
}

TEST_F(FogFixture, SrgbWriteEncodesTheColour) {
    auto encode = [](u8 v) {
        float c = float(v) / 255.0f;
        float s = c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
        return Unorm(s);
    };
    u32 value = 0;
    ASSERT_EQ(device->SetRenderState(D9RS_SRGBWRITEENABLE, 1), D9_OK);
    ASSERT_EQ(device->GetRenderState(D9RS_SRGBWRITEENABLE, &value), D9_OK);
    EXPECT_EQ(value, 1u);
    ID9PixelShader* ps = Ps("ps_2_0\ndcl v0\nmov oC0, v0\n");
    for (u32 color : {0x80800000u, 0x40102040u, 0xFFFFFF00u, 0x00000000u}) {
        for (ID9PixelShader* p : {static_cast<ID9PixelShader*>(nullptr), ps}) {
            device->SetPixelShader(p);
            RhwQuad(color, 0);
            u32 want = (color & 0xFF000000u) | (u32(encode(u8(color >> 16))) << 16) |
                       (u32(encode(u8(color >> 8))) << 8) | encode(u8(color));
            ExpectNear(Read()[3 * W + 5], want, p ? "ps_2_0" : "fixed stages");
        }
    }
    device->SetPixelShader(nullptr);
    device->SetRenderState(D9RS_SRGBWRITEENABLE, 0);
    RhwQuad(0xFF808080u, 0);
    EXPECT_EQ(Read()[3 * W + 5], 0xFF808080u);
    ps->Release();
}

struct PointFixture : FogFixture {
    // One pre-transformed point at D3D pixel (x, y), optionally with its own size.
    void Point(float x, float y, u32 color, float size = 0.0f) {
        struct P {
            float x, y, z, rhw, size;
            u32 color;
            float u, v;
        } p = {x, y, 0.5f, 1.0f, size, color, 0.5f, 0.5f};
        if (size > 0.0f) {
            device->SetFVF(D9FVF_XYZRHW | D9FVF_PSIZE | D9FVF_DIFFUSE | D9FVF_TEX1);
            ASSERT_EQ(device->DrawPrimitiveUP(D9PT_POINTLIST, 1, &p, sizeof p), D9_OK);
        } else {
            struct Q {
                float x, y, z, rhw;
                u32 color;
                float u, v;
            } q = {x, y, 0.5f, 1.0f, color, 0.5f, 0.5f};
            device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1);
            ASSERT_EQ(device->DrawPrimitiveUP(D9PT_POINTLIST, 1, &q, sizeof q), D9_OK);
        }
    }
    // The covered pixels as a box (x0, y0, x1, y1), exclusive ends; all zero when none.
    D9Rect Covered() {
        std::vector<u32> px = Read();
        D9Rect r = {int(W), int(H), 0, 0};
        for (u32 y = 0; y < H; ++y)
            for (u32 x = 0; x < W; ++x)
                if (px[y * W + x] & 0xFFFFFF) {
                    r.left = std::min(r.left, int(x)), r.top = std::min(r.top, int(y));
                    r.right = std::max(r.right, int(x) + 1), r.bottom = std::max(r.bottom, int(y) + 1);
                }
        return r.right ? r : D9Rect{0, 0, 0, 0};
    }
};

TEST_F(PointFixture, PointSizesAndLimits) {
    struct Case {
        float state, min, max, vertex;
        D9Rect box;  // for a point at (8, 4)
    } cases[] = {
        {1.0f, 1.0f, 64.0f, 0.0f, {8, 4, 9, 5}},
        {4.0f, 1.0f, 64.0f, 0.0f, {6, 2, 10, 6}},
        {4.0f, 1.0f, 2.0f, 0.0f, {7, 3, 9, 5}},    // clamped to the maximum
        {1.0f, 6.0f, 64.0f, 0.0f, {5, 1, 11, 7}},  // raised to the minimum
        {1.0f, 1.0f, 64.0f, 6.0f, {5, 1, 11, 7}},  // the vertex's own size
    };
    for (const Case& c : cases) {
        device->SetRenderState(D9RS_POINTSIZE, Bits(c.state));
        device->SetRenderState(D9RS_POINTSIZE_MIN, Bits(c.min));
        device->SetRenderState(D9RS_POINTSIZE_MAX, Bits(c.max));
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        Point(8.0f, 4.0f, 0xFFFFFFFF, c.vertex);
        D9Rect r = Covered();
        EXPECT_EQ(r.left, c.box.left) << c.state << " " << c.vertex;
        EXPECT_EQ(r.top, c.box.top) << c.state << " " << c.vertex;
        EXPECT_EQ(r.right, c.box.right) << c.state << " " << c.vertex;
        EXPECT_EQ(r.bottom, c.box.bottom) << c.state << " " << c.vertex;
    }
    // The driver's magic values in POINTSIZE leave the size alone.
    device->SetRenderState(D9RS_POINTSIZE_MIN, Bits(1.0f));
    device->SetRenderState(D9RS_POINTSIZE_MAX, Bits(64.0f));
    device->SetRenderState(D9RS_POINTSIZE, Bits(4.0f));
    device->SetRenderState(D9RS_POINTSIZE, D9RSMAGIC_INST);
    u32 value = 0;
    device->GetRenderState(D9RS_POINTSIZE, &value);
    EXPECT_EQ(value, D9RSMAGIC_INST);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    Point(8.0f, 4.0f, 0xFFFFFFFF);
    D9Rect r = Covered();
    EXPECT_EQ(r.right - r.left, 4);

    // A vertex shader's oPts sets the size, clamped like the state.
    const D9VertexElement elems[] = {{0, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_POSITION, 0}, D9DECL_END};
    ID9VertexDeclaration* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elems, &decl), D9_OK);
    ID9VertexShader* vs = Vs("vs_2_0\ndcl_position v0\nmov oPos, v0\nmov oD0, c0\nmov oPts, c1.x\n");
    const float c[2][4] = {{1, 1, 1, 1}, {2, 0, 0, 0}};
    device->SetVertexShaderConstantF(0, &c[0][0], 2);
    device->SetVertexShader(vs);
    device->SetVertexDeclaration(decl);
    // Clip-space position of D3D pixel (8, 4)'s centre: x = (8 + 0.5) / 8 - 1, y = 1 - (4 + 0.5) / 4.
    const float pos[4] = {8.5f / 8.0f - 1.0f, 1.0f - 4.5f / 4.0f, 0.5f, 1.0f};
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    ASSERT_EQ(device->DrawPrimitiveUP(D9PT_POINTLIST, 1, pos, 16), D9_OK);
    r = Covered();
    EXPECT_EQ(r.right - r.left, 2);
    EXPECT_EQ(r.bottom - r.top, 2);
    device->SetVertexShader(nullptr);
    vs->Release();
    decl->Release();
}

// Through one vertex shader without oPts: triangles first (their vertex stage
// needs no point size), then points and polygons drawn as points, which take
// the state's size, and a clip plane that cuts them.
TEST_F(PointFixture, ShaderPointsAfterTrianglesTakeTheStatesSizeAndClipPlanes) {
    const D9VertexElement elems[] = {{0, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_POSITION, 0}, D9DECL_END};
    ID9VertexDeclaration* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elems, &decl), D9_OK);
    ID9VertexShader* vs = Vs("vs_2_0\ndcl_position v0\nmov oPos, v0\nmov oD0, c0\n");
    const float white[4] = {1, 1, 1, 1};
    device->SetVertexShaderConstantF(0, white, 1);
    device->SetVertexShader(vs);
    device->SetVertexDeclaration(decl);
    device->SetRenderState(D9RS_POINTSIZE_MIN, Bits(1.0f));
    device->SetRenderState(D9RS_POINTSIZE_MAX, Bits(64.0f));
    device->SetRenderState(D9RS_POINTSIZE, Bits(4.0f));
    // Clip-space position of D3D pixel (x, y) plus half a pixel (a 4-pixel
    // point there covers x - 1 to x + 2).
    auto at = [](float x, float y) {
        return std::array<float, 4>{(x + 0.5f) / 8.0f - 1.0f, 1.0f - (y + 0.5f) / 4.0f, 0.5f, 1.0f};
    };
    ShaderQuad();
    EXPECT_EQ(Covered().right, int(W));
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    const std::array<float, 4> point = at(8, 4);
    ASSERT_EQ(device->DrawPrimitiveUP(D9PT_POINTLIST, 1, point.data(), 16), D9_OK);
    D9Rect r = Covered();
    EXPECT_EQ((std::array<int, 4>{r.left, r.top, r.right, r.bottom}), (std::array<int, 4>{7, 3, 11, 7}));
    // A triangle drawn as points: a 4-pixel point at each corner.
    const std::array<float, 4> tri[3] = {at(3, 2), at(12, 2), at(3, 5)};
    device->SetRenderState(D9RS_FILLMODE, D9FILL_POINT);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLELIST, 1, tri, 16), D9_OK);
    r = Covered();
    EXPECT_EQ((std::array<int, 4>{r.left, r.top, r.right, r.bottom}), (std::array<int, 4>{2, 1, 15, 8}));
    device->SetRenderState(D9RS_FILLMODE, D9FILL_SOLID);
    // The quad again under a clip plane keeping y >= 0 (D3D clip space): the top half.
    const float plane[4] = {0, 1, 0, 0};
    ASSERT_EQ(device->SetClipPlane(0, plane), D9_OK);
    device->SetRenderState(D9RS_CLIPPLANEENABLE, 1);
    ShaderQuad();
    r = Covered();
    EXPECT_EQ((std::array<int, 4>{r.left, r.top, r.right, r.bottom}), (std::array<int, 4>{0, 0, int(W), int(H) / 2}));
    device->SetRenderState(D9RS_CLIPPLANEENABLE, 0);
    ShaderQuad();
    EXPECT_EQ(Covered().right, int(W));
    device->SetVertexShader(nullptr);
    vs->Release();
    decl->Release();
}

// Pre-transformed triangles take a program without point size; points of the
// same vertex layout right after them must still get the state's size, and a
// triangle drawn as points too.
TEST_F(PointFixture, PreTransformedPointsBetweenTrianglesKeepTheStatesSize) {
    device->SetRenderState(D9RS_POINTSIZE_MIN, Bits(1.0f));
    device->SetRenderState(D9RS_POINTSIZE_MAX, Bits(64.0f));
    device->SetRenderState(D9RS_POINTSIZE, Bits(4.0f));
    struct Q {
        float x, y, z, rhw;
        u32 color;
        float u, v;
    };
    auto triangle = [&](float x, float y) {
        const Q tri[3] = {{x, y, 0.5f, 1, 0xFFFFFFFF, 0, 0},
                          {x + 3, y, 0.5f, 1, 0xFFFFFFFF, 0, 0},
                          {x, y + 3, 0.5f, 1, 0xFFFFFFFF, 0, 0}};
        device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1);
        ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLELIST, 1, tri, sizeof(Q)), D9_OK);
    };
    for (int round = 0; round < 3; ++round) {
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        triangle(1.0f, 0.0f);
        D9Rect r = Covered();
        EXPECT_EQ((std::array<int, 4>{r.left, r.top, r.right, r.bottom}), (std::array<int, 4>{1, 0, 4, 3})) << round;
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        Point(8.0f, 4.0f, 0xFFFFFFFF);
        r = Covered();
        EXPECT_EQ((std::array<int, 4>{r.left, r.top, r.right, r.bottom}), (std::array<int, 4>{6, 2, 10, 6})) << round;
    }
    // A triangle drawn as points: a 4-pixel point at each corner.
    device->SetRenderState(D9RS_FILLMODE, D9FILL_POINT);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    triangle(4.0f, 2.0f);
    D9Rect r = Covered();
    EXPECT_EQ((std::array<int, 4>{r.left, r.top, r.right, r.bottom}), (std::array<int, 4>{2, 0, 9, 7}));
    device->SetRenderState(D9RS_FILLMODE, D9FILL_SOLID);
}

TEST_F(PointFixture, PointSpritesSpreadTheTextureTopLeftFirst) {
    // A 2x2 texture of four colours; a 4-pixel sprite shows each in its own quadrant.
    ID9Texture* tex = nullptr;
    ASSERT_EQ(device->CreateTexture(2, 2, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &tex, nullptr), D9_OK);
    D9LockedRect lr;
    ASSERT_EQ(tex->LockRect(0, &lr, nullptr, 0), D9_OK);
    const u32 texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
    for (u32 y = 0; y < 2; ++y) std::memcpy(static_cast<u8*>(lr.bits) + y * lr.pitch, &texels[y * 2], 8);
    tex->UnlockRect(0);
    device->SetTexture(0, tex);
    device->SetSamplerState(0, D9SAMP_MINFILTER, D9TEXF_POINT);
    device->SetSamplerState(0, D9SAMP_MAGFILTER, D9TEXF_POINT);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_TEXTURE);
    device->SetRenderState(D9RS_POINTSIZE, Bits(4.0f));
    device->SetRenderState(D9RS_POINTSPRITEENABLE, 1);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    Point(8.0f, 4.0f, 0xFFFFFFFF);
    std::vector<u32> px = Read();
    EXPECT_EQ(px[2 * W + 6], texels[0]);
    EXPECT_EQ(px[2 * W + 9], texels[1]);
    EXPECT_EQ(px[5 * W + 6], texels[2]);
    EXPECT_EQ(px[5 * W + 9], texels[3]);
    // Without sprites every pixel takes the vertex's coordinate (0.5, 0.5): one texel.
    device->SetRenderState(D9RS_POINTSPRITEENABLE, 0);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
    Point(8.0f, 4.0f, 0xFFFFFFFF);
    px = Read();
    EXPECT_EQ(px[2 * W + 6], px[5 * W + 9]);
    device->SetTexture(0, nullptr);
    tex->Release();
}

}  // namespace

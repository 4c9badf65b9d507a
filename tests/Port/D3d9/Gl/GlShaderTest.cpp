// Shader bytecode through MojoShader on the GL device: a triangle from
// vs_2_0/ps_2_0 assembled here, D3DCOLOR byte order, constants, clip-space
// orientation, two streams with instancing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Gl/GlTestSupport.h"

namespace {

std::vector<std::pair<int, std::u16string>> s_logged;
void CaptureLog(int severity, const wchar* text) { s_logged.emplace_back(severity, text); }

std::vector<u32> AssembleGl(const char* source) { return GlTestAssemble(source); }

struct ShaderFixture : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    static constexpr u32 W = 16, H = 8;

    void SetUp() override {
        if (!GlTestCreateDevice(W, H, &object, &device))
            GTEST_SKIP() << "no GL device through surfaceless EGL";
    }
    void TearDown() override { GlTestReleaseDevice(object, device); }
    std::vector<u32> Read() { return GlTestReadBackBuffer(device); }
    // Draws a strip of two triangles with the pixel shader assembled from
    // source and compares the pixel at (5, 3) with expect (each channel +-1).
    void ExpectPixelShaderDraws(const char* source, const void* strip, u32 stride, u32 expect) {
        std::vector<u32> code = GlTestAssemble(source);
        ASSERT_FALSE(code.empty()) << source;
        ID9PixelShader* p = nullptr;
        ASSERT_EQ(device->CreatePixelShader(code.data(), &p), D9_OK) << source;
        device->SetPixelShader(p);
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        EXPECT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, strip, stride), D9_OK);
        u32 px = Read()[3 * W + 5];
        for (int shift : {0, 8, 16, 24})
            EXPECT_NEAR(int((px >> shift) & 0xFF), int((expect >> shift) & 0xFF), 1) << source << std::hex << " " << px;
        device->SetPixelShader(nullptr);
        p->Release();
    }
};

// A vertex shader reading c0-c4 and a constant of its own between them: one
// register changed between draws, then the first and the last, then none;
// each draw shows the registers as they are (only changed ones are sent).
TEST_F(ShaderFixture, ChangedConstantsBetweenDrawsReachTheShader) {
    std::vector<u32> code = AssembleGl(
        "vs_2_0\n"
        "def c5, 0.0, 0.0, 0.0, 0.25\n"
        "dcl_position v0\n"
        "mov oPos, v0\n"
        "mov r0, c0\n"
        "add r0, r0, c1\n"
        "add r0, r0, c5\n"
        "add r0, r0, c2\n"
        "add r0, r0, c3\n"
        "add oD0, r0, c4\n");
    ASSERT_FALSE(code.empty());
    ID9VertexShader* v = nullptr;
    ASSERT_EQ(device->CreateVertexShader(code.data(), &v), D9_OK);
    const D9VertexElement elems[] = {{0, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_POSITION, 0}, D9DECL_END};
    ID9VertexDeclaration* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elems, &decl), D9_OK);
    device->SetVertexShader(v);
    device->SetVertexDeclaration(decl);
    device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    const float quad[4][4] = {{-1, 1, 0.5f, 1}, {1, 1, 0.5f, 1}, {-1, -1, 0.5f, 1}, {1, -1, 0.5f, 1}};
    auto draw = [&] {
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        EXPECT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, 16), D9_OK);
        return Read()[3 * W + 5];
    };
    float c[5][4] = {};
    auto set = [&](u32 reg, float r, float g, float b, float a) {
        c[reg][0] = r, c[reg][1] = g, c[reg][2] = b, c[reg][3] = a;
        device->SetVertexShaderConstantF(reg, c[reg], 1);
    };
    // (r, g, b, a) summed over c0-c4 and c5's alpha 0.25; D3DCOLOR bytes.
    auto expect = [&](u32 px) {
        float sum[4] = {0, 0, 0, 0.25f};
        for (auto& reg : c)
            for (u32 k = 0; k < 4; ++k) sum[k] += reg[k];
        const int want[4] = {int(sum[2] * 255 + 0.5f), int(sum[1] * 255 + 0.5f), int(sum[0] * 255 + 0.5f),
                             int(sum[3] * 255 + 0.5f)};
        for (u32 k = 0; k < 4; ++k) EXPECT_NEAR(int((px >> (8 * k)) & 0xFF), want[k], 1) << std::hex << px;
    };
    set(0, 0.1f, 0, 0, 0.1f);
    set(1, 0, 0.2f, 0, 0.1f);
    set(2, 0, 0, 0.3f, 0.1f);
    set(3, 0.1f, 0.1f, 0.1f, 0.1f);
    set(4, 0.2f, 0, 0.1f, 0.1f);
    expect(draw());
    set(2, 0, 0, 0.6f, 0);  // one register in the middle
    expect(draw());
    set(0, 0.4f, 0, 0, 0);  // the first and the last
    set(4, 0, 0.5f, 0, 0.2f);
    expect(draw());
    expect(draw());  // none
    set(3, 0, 0, 0, 0);
    set(3, 0.1f, 0.1f, 0.1f, 0.1f);  // set back before the draw: the same values
    expect(draw());
    device->SetVertexShader(nullptr);
    v->Release();
    decl->Release();
}

TEST_F(ShaderFixture, TriangleFromAssembledBytecode) {
    std::vector<u32> vs = AssembleGl(
        "vs_2_0\n"
        "dcl_position v0\n"
        "dcl_color v1\n"
        "dp4 oPos.x, v0, c0\n"
        "dp4 oPos.y, v0, c1\n"
        "dp4 oPos.z, v0, c2\n"
        "dp4 oPos.w, v0, c3\n"
        "mov oD0, v1\n");
    std::vector<u32> ps = AssembleGl(
        "ps_2_0\n"
        "dcl v0\n"
        "mul r0, v0, c1\n"
        "mov oC0, r0\n");
    ASSERT_FALSE(vs.empty());
    ASSERT_FALSE(ps.empty());
    ID9VertexShader* v = nullptr;
    ID9PixelShader* p = nullptr;
    ASSERT_EQ(device->CreateVertexShader(vs.data(), &v), D9_OK);
    ASSERT_EQ(device->CreatePixelShader(ps.data(), &p), D9_OK);
    const D9VertexElement elems[] = {{0, 0, D9DECLTYPE_FLOAT3, 0, D9DECLUSAGE_POSITION, 0},
                                     {0, 12, D9DECLTYPE_D3DCOLOR, 0, D9DECLUSAGE_COLOR, 0},
                                     D9DECL_END};
    ID9VertexDeclaration* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elems, &decl), D9_OK);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float tint[4] = {1.0f, 0.5f, 1.0f, 1.0f};
    device->SetVertexShaderConstantF(0, identity, 4);
    device->SetPixelShaderConstantF(1, tint, 1);
    device->SetVertexShader(v);
    device->SetPixelShader(p);
    device->SetVertexDeclaration(decl);
    device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
    struct V {
        float x, y, z;
        u32 color;
    };
    // The upper-left half of the target (D3D clip space: y up is the top row).
    const V tri[3] = {{-1, 1, 0.5f, 0xFF204080}, {1, 1, 0.5f, 0xFF204080}, {-1, -1, 0.5f, 0xFF204080}};
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLELIST, 1, tri, sizeof(V)), D9_OK);
    std::vector<u32> px = Read();
    EXPECT_EQ(px[0], 0xFF202080u);  // bytes B,G,R,A = 80,40,20,FF; green halved by c1
    EXPECT_EQ(px[W - 2], 0xFF202080u);
    EXPECT_EQ(px[(H - 1) * W + W - 1], 0xFF000000u);
    EXPECT_EQ(px[(H - 2) * W + 1], 0xFF202080u);

    // The default cull mode (counter-clockwise culled) keeps D3D's clockwise triangle.
    device->SetRenderState(D9RS_CULLMODE, D9CULL_CCW);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    device->DrawPrimitiveUP(D9PT_TRIANGLELIST, 1, tri, sizeof(V));
    EXPECT_EQ(Read()[0], 0xFF202080u);
    device->SetRenderState(D9RS_CULLMODE, D9CULL_CW);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    device->DrawPrimitiveUP(D9PT_TRIANGLELIST, 1, tri, sizeof(V));
    EXPECT_EQ(Read()[0], 0xFF000000u);

    // A clip plane in clip space keeps y >= 0 of the triangle: its lower part goes.
    const float plane[4] = {0, 1, 0, 0};
    device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
    ASSERT_EQ(device->SetClipPlane(0, plane), D9_OK);
    device->SetRenderState(D9RS_CLIPPLANEENABLE, 1);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    device->DrawPrimitiveUP(D9PT_TRIANGLELIST, 1, tri, sizeof(V));
    px = Read();
    EXPECT_EQ(px[1 * W + 1], 0xFF202080u);
    EXPECT_EQ(px[(H - 2) * W + 1], 0xFF000000u);
    device->SetRenderState(D9RS_CLIPPLANEENABLE, 0);

    // Bad bytecode is refused, and the reason goes to the log (not to stderr).
    const u32 junk[] = {0xFFFE0200, 0x0300FFAB, 1, 2, 3, 0x0000FFFF};
    ID9VertexShader* bad = nullptr;
    s_logged.clear();
    LogAddCallback(CaptureLog);
    EXPECT_EQ(device->CreateVertexShader(junk, &bad), D9ERR_INVALIDCALL);
    LogRemoveCallback(CaptureLog);
    ASSERT_EQ(s_logged.size(), 1u);
    EXPECT_EQ(s_logged[0].first, int(LOG_ERROR));
    EXPECT_EQ(s_logged[0].second.rfind(u"GlDevice: shader translation failed: ", 0), 0u)
        << std::string(s_logged[0].second.begin(), s_logged[0].second.end());
    decl->Release();
    v->Release();
    p->Release();
}

TEST_F(ShaderFixture, TwoStreamsWithInstancingAndUbyte4) {
    // Stream 0: a small quad; stream 1: one FLOAT4 offset per instance; UBYTE4 colour bytes as 0..255.
    std::vector<u32> vs = AssembleGl(
        "vs_2_0\n"
        "dcl_position v0\n"
        "dcl_blendindices v1\n"
        "dcl_texcoord1 v2\n"
        "add oPos, v0, v2\n"
        "mul oD0, v1, c0\n");
    ASSERT_FALSE(vs.empty());
    ID9VertexShader* v = nullptr;
    ASSERT_EQ(device->CreateVertexShader(vs.data(), &v), D9_OK);
    const float scale[4] = {1.0f / 255, 1.0f / 255, 1.0f / 255, 1.0f / 255};
    device->SetVertexShaderConstantF(0, scale, 1);
    const D9VertexElement elems[] = {{0, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_POSITION, 0},
                                     {0, 16, D9DECLTYPE_UBYTE4, 0, D9DECLUSAGE_BLENDINDICES, 0},
                                     {1, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_TEXCOORD, 1},
                                     D9DECL_END};
    ID9VertexDeclaration* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elems, &decl), D9_OK);
    struct G {
        float x, y, z, w;
        u8 c[4];
    };
    // Left quarter of the target's width, full height, around x = -0.75.
    const G quad[4] = {{-1, 1, 0.5f, 1, {255, 0, 0, 255}}, {-0.5f, 1, 0.5f, 1, {255, 0, 0, 255}},
                       {-1, -1, 0.5f, 1, {255, 0, 0, 255}}, {-0.5f, -1, 0.5f, 1, {255, 0, 0, 255}}};
    const u16 idx[6] = {0, 1, 2, 2, 1, 3};
    const float offsets[2][4] = {{0, 0, 0, 0}, {1.0f, 0, 0, 0}};  // second instance moved right by half the width
    ID9VertexBuffer* geo = nullptr;
    ID9VertexBuffer* inst = nullptr;
    ID9IndexBuffer* ib = nullptr;
    void* p;
    ASSERT_EQ(device->CreateVertexBuffer(sizeof quad, 0, 0, D9POOL_MANAGED, &geo, nullptr), D9_OK);
    geo->Lock(0, 0, &p, 0), std::memcpy(p, quad, sizeof quad), geo->Unlock();
    ASSERT_EQ(device->CreateVertexBuffer(sizeof offsets, 0, 0, D9POOL_MANAGED, &inst, nullptr), D9_OK);
    inst->Lock(0, 0, &p, 0), std::memcpy(p, offsets, sizeof offsets), inst->Unlock();
    ASSERT_EQ(device->CreateIndexBuffer(sizeof idx, 0, D9FMT_INDEX16, D9POOL_MANAGED, &ib, nullptr), D9_OK);
    ib->Lock(0, 0, &p, 0), std::memcpy(p, idx, sizeof idx), ib->Unlock();
    device->SetVertexShader(v);
    device->SetVertexDeclaration(decl);
    device->SetStreamSource(0, geo, 0, sizeof(G));
    device->SetStreamSource(1, inst, 0, 16);
    device->SetStreamSourceFreq(0, D9STREAMSOURCE_INDEXEDDATA | 2);
    device->SetStreamSourceFreq(1, D9STREAMSOURCE_INSTANCEDATA | 1);
    device->SetIndices(ib);
    device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    ASSERT_EQ(device->DrawIndexedPrimitive(D9PT_TRIANGLELIST, 0, 0, 4, 0, 2), D9_OK);
    std::vector<u32> px = Read();
    EXPECT_EQ(px[3 * W + 1], 0xFFFF0000u);            // first instance, x in 0..3
    EXPECT_EQ(px[3 * W + 9], 0xFFFF0000u);            // second instance, x in 8..11
    EXPECT_EQ(px[3 * W + 5], 0xFF000000u);            // between them
    EXPECT_EQ(px[3 * W + 14], 0xFF000000u);
    decl->Release();
    v->Release();
    geo->Release();
    inst->Release();
    ib->Release();
}

// Draws in a row through one vertex shader with nothing but constants
// changed reuse the last draw's program and inputs: each still takes its own
// constants, and a state change between them (index buffer, stream offset,
// texture factor of the fixed-function stages, a shader compiled meanwhile) is
// honoured.
TEST_F(ShaderFixture, DrawsRepeatingTheLastOneTakeTheirOwnConstantsAndStates) {
    std::vector<u32> vs = AssembleGl(
        "vs_2_0\n"
        "dcl_position v0\n"
        "add oPos, v0, c4\n"
        "mov oD0, c5\n");
    ASSERT_FALSE(vs.empty());
    ID9VertexShader* v = nullptr;
    ASSERT_EQ(device->CreateVertexShader(vs.data(), &v), D9_OK);
    const D9VertexElement elems[] = {{0, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_POSITION, 0}, D9DECL_END};
    ID9VertexDeclaration* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elems, &decl), D9_OK);
    struct P {
        float x, y, z, w;
    };
    // Two quads of a quarter of the width: x in 0..3 and x in 12..15.
    const P quads[8] = {{-1, 1, 0.5f, 1},   {-0.5f, 1, 0.5f, 1}, {-1, -1, 0.5f, 1},   {-0.5f, -1, 0.5f, 1},
                        {0.5f, 1, 0.5f, 1}, {1, 1, 0.5f, 1},     {0.5f, -1, 0.5f, 1}, {1, -1, 0.5f, 1}};
    const u16 first[6] = {0, 1, 2, 2, 1, 3}, second[6] = {4, 5, 6, 6, 5, 7};
    ID9VertexBuffer* vb = nullptr;
    ID9IndexBuffer* ib[2] = {};
    void* p;
    ASSERT_EQ(device->CreateVertexBuffer(sizeof quads, 0, 0, D9POOL_MANAGED, &vb, nullptr), D9_OK);
    vb->Lock(0, 0, &p, 0), std::memcpy(p, quads, sizeof quads), vb->Unlock();
    for (u32 i = 0; i < 2; ++i) {
        ASSERT_EQ(device->CreateIndexBuffer(12, 0, D9FMT_INDEX16, D9POOL_MANAGED, &ib[i], nullptr), D9_OK);
        ib[i]->Lock(0, 0, &p, 0), std::memcpy(p, i ? second : first, 12), ib[i]->Unlock();
    }
    device->SetVertexShader(v);
    device->SetVertexDeclaration(decl);
    device->SetStreamSource(0, vb, 0, sizeof(P));
    device->SetIndices(ib[0]);
    device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
    // Fixed-function stages: the diffuse colour times the texture factor.
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_MODULATE);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
    device->SetTextureStageState(0, D9TSS_COLORARG2, D9TA_TFACTOR);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    device->SetRenderState(D9RS_TEXTUREFACTOR, 0xFFFFFFFF);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    auto draw = [&](float dx, const float color[4]) {
        const float offset[4] = {dx, 0, 0, 0};
        device->SetVertexShaderConstantF(4, offset, 1);
        device->SetVertexShaderConstantF(5, color, 1);
        ASSERT_EQ(device->DrawIndexedPrimitive(D9PT_TRIANGLELIST, 0, 0, 8, 0, 2), D9_OK);
    };
    const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1}, blue[4] = {0, 0, 1, 1}, white[4] = {1, 1, 1, 1};
    draw(0, red);        // x 0..3
    draw(0.5f, green);   // the same quad moved right by 4 pixels: x 4..7
    device->SetIndices(ib[1]);
    draw(0, blue);       // the second quad: x 12..15
    device->SetStreamSource(0, vb, 4 * sizeof(P), sizeof(P));
    device->SetIndices(ib[0]);
    draw(-0.5f, white);  // the second quad's vertices through the first indices, moved left: x 8..11
    std::vector<u32> px = Read();
    EXPECT_EQ(px[3 * W + 1], 0xFFFF0000u);
    EXPECT_EQ(px[3 * W + 5], 0xFF00FF00u);
    EXPECT_EQ(px[3 * W + 9], 0xFFFFFFFFu);
    EXPECT_EQ(px[3 * W + 13], 0xFF0000FFu);
    // The texture factor halves what follows; a shader compiled between two
    // draws (not bound) changes nothing.
    device->SetStreamSource(0, vb, 0, sizeof(P));
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    draw(0, white);
    device->SetRenderState(D9RS_TEXTUREFACTOR, 0xFF808080);
    draw(0.5f, white);
    ID9VertexShader* other = nullptr;
    ASSERT_EQ(device->CreateVertexShader(vs.data(), &other), D9_OK);
    draw(1.0f, red);
    other->Release();
    draw(1.5f, green);
    px = Read();
    EXPECT_EQ(px[3 * W + 1], 0xFFFFFFFFu);
    EXPECT_EQ(px[3 * W + 5], 0xFF808080u);
    EXPECT_EQ(px[3 * W + 9], 0xFF800000u);
    EXPECT_EQ(px[3 * W + 13], 0xFF008000u);
    decl->Release();
    v->Release();
    vb->Release();
    ib[0]->Release();
    ib[1]->Release();
}

TEST_F(ShaderFixture, PretransformedVerticesWithAPixelShader) {
    // The overlay's way: XYZRHW vertices, a pixel shader reading the texture coordinate and a constant.
    std::vector<u32> ps = GlTestAssemble(
        "ps_2_0\n"
        "dcl t0.xy\n"
        "mov r0, c0\n"
        "mul r0.x, t0.x, c0.w\n"
        "mov oC0, r0\n");
    ID9PixelShader* p = nullptr;
    ASSERT_EQ(device->CreatePixelShader(ps.data(), &p), D9_OK);
    device->SetPixelShader(p);
    const float c0[4] = {0.0f, 0.5f, 1.0f, 1.0f};
    device->SetPixelShaderConstantF(0, c0, 1);
    device->SetFVF(D9FVF_XYZRHW | D9FVF_TEX1);
    struct V {
        float x, y, z, rhw, u, v;
    };
    const float r = float(W) - 0.5f, b = float(H) - 0.5f;
    const V quad[4] = {{-0.5f, -0.5f, 0.5f, 1, 0, 0}, {r, -0.5f, 0.5f, 1, 1, 0}, {-0.5f, b, 0.5f, 1, 0, 1}, {r, b, 0.5f, 1, 1, 1}};
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, sizeof(V)), D9_OK);
    std::vector<u32> px = Read();
    // Red follows u at pixel centres: (x + 0.5) / W.
    for (u32 x : {0u, 7u, 15u}) {
        u32 c = px[3 * W + x];
        EXPECT_NEAR(int((c >> 16) & 0xFF), int((x + 0.5f) / W * 255.0f + 0.5f), 1) << x;
        EXPECT_NEAR(int((c >> 8) & 0xFF), 128, 1);
        EXPECT_EQ(c & 0xFF, 0xFFu);
    }
    device->SetPixelShader(nullptr);
    p->Release();
}

TEST_F(ShaderFixture, ShaderModelOnePixelShaders) {
    // ps_1_1 and ps_1_4 (below the advertised 3.0, so material techniques may use them).
    struct Case {
        const char* source;
        u32 expect;
    } cases[] = {
        {"ps_1_1\ntex t0\nmul r0, t0, c0\n", 0xFF008000u},
        {"ps_1_1\nmov r0, v0\nadd_x2 r0, r0, c0\n", 0xFF20FF20u},
        // ps_1_4: texld samples the stage its destination names; texcrd copies
        // coordinates ((5.5 / 16, 3.5 / 8) at the pixel read); a dependent read
        // after phase; result and co-issued instructions.
        {"ps_1_4\ntexld r0, t0\nmul r0, r0, c0\n", 0xFF008000u},
        {"ps_1_4\ntexld r1, t0\nmov r0, r1\n", 0xFFFF0000u},
        {"ps_1_4\ntexcrd r0.rgb, t0\nmov r0.a, c0.a\n", 0xFF577000u},
        {"ps_1_4\ntexcrd r1.rgb, t0\nphase\ntexld r1, r1\nmul r0, r1, v0\n", 0xFF100000u},
        {"ps_1_4\ntexld r0, t0\nmul_x2 r0.rgb, r0, c1\n+mov r0.a, c1.a\n", 0x80808080u},
        {"ps_1_4\ntexld r0, t0\nmul_d2 r0, r0, c0\n", 0x80004000u},
        {"ps_1_4\nadd_x4_sat r0, c1, c1\n", 0xFFFFFFFFu},
    };
    // Stage 1: a 2x1 texture, red on the left half, black on the right.
    ID9Texture* red = nullptr;
    ASSERT_EQ(device->CreateTexture(2, 1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &red, nullptr), D9_OK);
    D9LockedRect redBits;
    red->LockRect(0, &redBits, nullptr, 0);
    static_cast<u32*>(redBits.bits)[0] = 0xFFFF0000;
    static_cast<u32*>(redBits.bits)[1] = 0xFF000000;
    red->UnlockRect(0);
    device->SetTexture(1, red);
    device->SetSamplerState(1, D9SAMP_MINFILTER, D9TEXF_POINT);
    device->SetSamplerState(1, D9SAMP_MAGFILTER, D9TEXF_POINT);
    const float c1[4] = {0.25f, 0.25f, 0.25f, 0.5f};
    device->SetPixelShaderConstantF(1, c1, 1);
    ID9Texture* white = nullptr;
    ASSERT_EQ(device->CreateTexture(1, 1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &white, nullptr), D9_OK);
    D9LockedRect lr;
    white->LockRect(0, &lr, nullptr, 0);
    *static_cast<u32*>(lr.bits) = 0xFFFFFFFF;
    white->UnlockRect(0);
    device->SetTexture(0, white);
    device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1);
    const float c0[4] = {0.0f, 128.0f / 255.0f, 0.0f, 1.0f};
    device->SetPixelShaderConstantF(0, c0, 1);
    struct V {
        float x, y, z, rhw;
        u32 color;
        float u, v;
    };
    const float r = float(W) - 0.5f, b = float(H) - 0.5f;
    const V quad[4] = {{-0.5f, -0.5f, 0.5f, 1, 0xFF100010, 0, 0}, {r, -0.5f, 0.5f, 1, 0xFF100010, 1, 0},
                       {-0.5f, b, 0.5f, 1, 0xFF100010, 0, 1}, {r, b, 0.5f, 1, 0xFF100010, 1, 1}};
    for (const Case& c : cases) {
        ExpectPixelShaderDraws(c.source, quad, sizeof(V), c.expect);
    }
    // What has no translation is refused, not drawn wrongly: bem, and texld with _dz.
    for (const char* refused : {"ps_1_4\ntexld r0, t0\nbem r1.rg, c0, r0\nmov r0, r1\n",
                                "ps_1_4\ntexld r0, t0_dz\n"}) {
        std::vector<u32> code = GlTestAssemble(refused);
        ASSERT_FALSE(code.empty()) << refused;
        ID9PixelShader* p = nullptr;
        EXPECT_EQ(device->CreatePixelShader(code.data(), &p), D9ERR_INVALIDCALL) << refused;
        EXPECT_EQ(p, nullptr);
    }
    device->SetTexture(0, nullptr);
    device->SetTexture(1, nullptr);
    white->Release();
    red->Release();
}

TEST_F(ShaderFixture, ShaderModelOnePointFourSamplesCubeTextures) {
    // ps_1_4 declares no sampler kinds: the texture bound decides, and a change of kind translates again.
    ID9CubeTexture* cube = nullptr;
    ASSERT_EQ(device->CreateCubeTexture(1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &cube, nullptr), D9_OK);
    const u32 faces[6] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF, 0xFFFF00FF};
    for (u32 f = 0; f < 6; ++f) {
        D9LockedRect lr;
        ASSERT_EQ(cube->LockRect(f, 0, &lr, nullptr, 0), D9_OK);
        *static_cast<u32*>(lr.bits) = faces[f];
        cube->UnlockRect(f, 0);
    }
    ID9Texture* flat = nullptr;
    ASSERT_EQ(device->CreateTexture(1, 1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &flat, nullptr), D9_OK);
    D9LockedRect lr;
    flat->LockRect(0, &lr, nullptr, 0);
    *static_cast<u32*>(lr.bits) = 0xFF808080;
    flat->UnlockRect(0);
    std::vector<u32> code = GlTestAssemble("ps_1_4\ntexld r0, t0\n");
    ID9PixelShader* p = nullptr;
    ASSERT_EQ(device->CreatePixelShader(code.data(), &p), D9_OK);
    device->SetPixelShader(p);
    device->SetFVF(D9FVF_XYZRHW | D9FVF_TEX1 | (1u << 16));  // one set of three coordinates
    struct V {
        float x, y, z, rhw, s, t, r;
    };
    const float r = float(W) - 0.5f, b = float(H) - 0.5f;
    auto draw = [&](float s, float t, float q) {
        const V quad[4] = {{-0.5f, -0.5f, 0.5f, 1, s, t, q}, {r, -0.5f, 0.5f, 1, s, t, q},
                           {-0.5f, b, 0.5f, 1, s, t, q}, {r, b, 0.5f, 1, s, t, q}};
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, sizeof(V)), D9_OK);
    };
    device->SetTexture(0, cube);
    draw(1, 0, 0);
    EXPECT_EQ(Read()[3 * W + 5], faces[D9CUBEMAP_FACE_POSITIVE_X]);
    draw(0, 0, -1);
    EXPECT_EQ(Read()[3 * W + 5], faces[D9CUBEMAP_FACE_NEGATIVE_Z]);
    device->SetTexture(0, flat);
    draw(0.5f, 0.5f, 0);
    EXPECT_EQ(Read()[3 * W + 5], 0xFF808080u);
    device->SetTexture(0, cube);
    draw(0, 1, 0);
    EXPECT_EQ(Read()[3 * W + 5], faces[D9CUBEMAP_FACE_POSITIVE_Y]);
    device->SetPixelShader(nullptr);
    device->SetTexture(0, nullptr);
    p->Release();
    cube->Release();
    flat->Release();
}

TEST_F(ShaderFixture, ShaderModelOneTextureInstructionsTheTranslatorLacks) {
    // Stage 0: one texel (a 0.25, r 0.75, g 0.75, b 0.25); stage 1: red | black, point sampled, clamped.
    ID9Texture* t0 = nullptr;
    ID9Texture* t1 = nullptr;
    ASSERT_EQ(device->CreateTexture(1, 1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &t0, nullptr), D9_OK);
    ASSERT_EQ(device->CreateTexture(2, 1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &t1, nullptr), D9_OK);
    D9LockedRect lr;
    t0->LockRect(0, &lr, nullptr, 0);
    *static_cast<u32*>(lr.bits) = 0x40C0C040;
    t0->UnlockRect(0);
    t1->LockRect(0, &lr, nullptr, 0);
    static_cast<u32*>(lr.bits)[0] = 0xFFFF0000;
    static_cast<u32*>(lr.bits)[1] = 0xFF000000;
    t1->UnlockRect(0);
    device->SetTexture(0, t0);
    device->SetTexture(1, t1);
    for (u32 s = 0; s < 2; ++s) {
        device->SetSamplerState(s, D9SAMP_MINFILTER, D9TEXF_POINT);
        device->SetSamplerState(s, D9SAMP_MAGFILTER, D9TEXF_POINT);
        device->SetSamplerState(s, D9SAMP_ADDRESSU, D9TADDRESS_CLAMP);
    }
    // Two sets of three coordinates; set 1 is the case's vector.
    device->SetFVF(D9FVF_XYZRHW | (2u << D9FVF_TEXCOUNT_SHIFT) | (1u << 16) | (1u << 18));
    struct V {
        float x, y, z, rhw, s0, t0, r0, s1, t1, r1;
    };
    struct Case {
        const char* source;
        float set1[3];
        u32 expect;
    } cases[] = {
        {"ps_1_1\ntex t0\ntexreg2ar t1, t0\nmov r0, t1\n", {0, 0, 0}, 0xFFFF0000u},  // (a, r) = (0.25, 0.75)
        {"ps_1_1\ntex t0\ntexreg2gb t1, t0\nmov r0, t1\n", {0, 0, 0}, 0xFF000000u},  // (g, b) = (0.75, 0.25)
        {"ps_1_2\ntex t0\ntexreg2rgb t1, t0\nmov r0, t1\n", {0, 0, 0}, 0xFF000000u},  // (r, g) = (0.75, 0.75)
        {"ps_1_2\ntex t0\ntexdp3tex t1, t0\nmov r0, t1\n", {0, 0, 1}, 0xFFFF0000u},  // u = b = 0.25
        {"ps_1_2\ntex t0\ntexdp3tex t1, t0\nmov r0, t1\n", {1, 0, 0}, 0xFF000000u},  // u = r = 0.75
        {"ps_1_2\ntex t0\ntexdp3 t1, t0\nmov r0, t1\n", {0, 1, 0}, 0xBFBFBFBFu},     // g = 0.75 everywhere
    };
    const float r = float(W) - 0.5f, b = float(H) - 0.5f;
    for (const Case& c : cases) {
        const float* v = c.set1;
        const V quad[4] = {{-0.5f, -0.5f, 0.5f, 1, 0.5f, 0.5f, 0, v[0], v[1], v[2]},
                           {r, -0.5f, 0.5f, 1, 0.5f, 0.5f, 0, v[0], v[1], v[2]},
                           {-0.5f, b, 0.5f, 1, 0.5f, 0.5f, 0, v[0], v[1], v[2]},
                           {r, b, 0.5f, 1, 0.5f, 0.5f, 0, v[0], v[1], v[2]}};
        ExpectPixelShaderDraws(c.source, quad, sizeof(V), c.expect);
    }
    device->SetTexture(0, nullptr);
    device->SetTexture(1, nullptr);
    t0->Release();
    t1->Release();
}

TEST_F(ShaderFixture, RelativeAddressingWithoutAConstantTable) {
    // As the back end writes skinning shaders: c[a0.x + n], no constant table in the bytecode.
    std::vector<u32> vs = GlTestAssemble(
        "vs_2_0\n"
        "dcl_position v0\n"
        "dcl_blendindices v1\n"
        "mova a0.x, v1.x\n"
        "mov oPos, v0\n"
        "mov oD0, c[a0.x + 10]\n");
    ASSERT_FALSE(vs.empty());
    ID9VertexShader* v = nullptr;
    ASSERT_EQ(device->CreateVertexShader(vs.data(), &v), D9_OK);
    const D9VertexElement elems[] = {{0, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_POSITION, 0},
                                     {0, 16, D9DECLTYPE_FLOAT1, 0, D9DECLUSAGE_BLENDINDICES, 0},
                                     D9DECL_END};
    ID9VertexDeclaration* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elems, &decl), D9_OK);
    const float colors[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
    device->SetVertexShaderConstantF(10, &colors[0][0], 3);
    device->SetVertexShader(v);
    device->SetVertexDeclaration(decl);
    device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
    struct V {
        float x, y, z, w, index;
    };
    // Index 2 for every vertex: the colour comes from c12.
    const V quad[4] = {{-1, 1, 0.5f, 1, 2}, {1, 1, 0.5f, 1, 2}, {-1, -1, 0.5f, 1, 2}, {1, -1, 0.5f, 1, 2}};
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000, 1.0f, 0);
    ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, sizeof(V)), D9_OK);
    std::vector<u32> px = Read();
    EXPECT_EQ(px[0], 0xFF0000FFu);
    EXPECT_EQ(px[W * H - 1], 0xFF0000FFu);
    decl->Release();
    v->Release();
}

}  // namespace

// Effects whose shaders are compiled from the effect language through the
// framework's compile hook: parameters reach the compiled shaders' constants
// by their constant tables, and the pass draws on the GL device.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "Port/D3d9/Recording/RecordingDevice.h"
#include "Port/D3dx/FxEffect.h"
#include "Port/D3dx/Hlsl/HlslFxCompiler.h"
#include "Port/D3dx/Hlsl/HlslTestSupport.h"

namespace {

// Routes compile statements in effects to HlslFxCompile while a test runs. The hook is global to
// the framework, so the one found at the start is kept and put back at the end.
struct HlslEffectFixture : HlslGlFixture {
    FxCompileFunction previous = nullptr;
    void SetUp() override {
        HlslGlFixture::SetUp();
        previous = FxSetCompiler(HlslFxCompile);
    }
    void TearDown() override {
        // Restored before the base class tears down, so the next test finds the hook it expects.
        FxSetCompiler(previous);
        HlslGlFixture::TearDown();
    }
};

// The argument in ps(0.5) fixes scale at compile time, so only tint and the matrix are constants
// to fill. Point filtering and clamping let the test predict exact texels.
const char kEffect[] =
    "float4x4 WorldViewProj;\n"
    "float4 tint = {1, 0.5, 0.25, 1};\n"
    "texture baseTex;\n"
    "sampler baseSampler = sampler_state { Texture = <baseTex>; MinFilter = Point; MagFilter = Point;\n"
    "  MipFilter = None; AddressU = Clamp; AddressV = Clamp; };\n"
    "struct VOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };\n"
    "VOut vs(float4 pos : POSITION, float2 uv : TEXCOORD0) {\n"
    "    VOut o;\n"
    "    o.pos = mul(pos, WorldViewProj);\n"
    "    o.uv = uv;\n"
    "    return o;\n"
    "}\n"
    "float4 ps(VOut i, uniform float scale) : COLOR { return tex2D(baseSampler, i.uv) * tint * scale; }\n"
    "technique t {\n"
    "  pass p { CullMode = None; ZEnable = false;\n"
    "    VertexShader = compile vs_2_0 vs();\n"
    "    PixelShader = compile ps_2_0 ps(0.5); }\n"
    "}\n";

// Follows the whole path from effect text to pixels: create, set parameters by name, begin the
// pass, draw and compare.
TEST_F(HlslEffectFixture, CompiledPassDrawsWithTheEffectsParameters) {
    IFxEffect* e = nullptr;
    IFxBuffer* errors = nullptr;
    ASSERT_EQ(FxCreateEffect(device, kEffect, u32(std::strlen(kEffect)), nullptr, nullptr, 0, &e, &errors, "quad.fx"),
              D9_OK)
        << (errors ? static_cast<const char*>(errors->GetBufferPointer()) : "");
    if (errors) errors->Release();
    FxPassDesc pd;
    ASSERT_EQ(e->GetPassDesc(e->GetPass(e->GetTechnique(0), 0), &pd), D9_OK);
    ASSERT_NE(pd.vertexShaderFunction, nullptr);
    ASSERT_NE(pd.pixelShaderFunction, nullptr);
    // The version token of ps_2_0, which opens the bytecode and shows that the profile named in
    // the pass was used.
    EXPECT_EQ(pd.pixelShaderFunction[0], 0xFFFF0200u);

    ID9Texture* tex = HlslTestTexture(device, 0);
    ASSERT_NE(tex, nullptr);
    // The texture is set on the parameter; the sampler_state block links it to the sampler that
    // the shader reads.
    ASSERT_EQ(e->SetTexture("baseTex", tex), D9_OK);
    // Row by row: x' = 0.5 x + 0.5 w, so the quad covers the right half. A
    // matrix packed the wrong way round would move w instead.
    const float m[16] = {0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, 0, 0, 1};
    ASSERT_EQ(e->SetMatrix("WorldViewProj", m), D9_OK);

    // Opaque black is what the uncovered left half must still show after the draw.
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000u, 1.0f, 0);
    u32 passes = 0;
    ASSERT_EQ(e->Begin(&passes, 0), D9_OK);
    ASSERT_EQ(e->BeginPass(0), D9_OK);
    // Only the geometry is issued here. The shaders, constants and sampler states must all come
    // from BeginPass.
    DrawQuadGeometry();
    EXPECT_EQ(e->EndPass(), D9_OK);
    EXPECT_EQ(e->End(), D9_OK);
    ExpectPixels(GlTestReadBackBuffer(device), [](float u, float v, HlslRgba* o) {
        if (u < 0.5f) {
            *o = {{0, 0, 0, 1}};
            return true;
        }
        // The quad spans u from 0.5 to 1, so its own coordinate is (u - 0.5) * 2, and four texels
        // across make the factor 8. u = 0.8 gives 2.4 and so column 2.
        HlslRgba t = HlslTestRgba(HlslTestTexel(u32((u - 0.5f) * 8), u32(v * 4)));
        const float tint[4] = {1, 0.5f, 0.25f, 1};
        // The 0.5 is the compile argument and applies to alpha too. No call sets tint, so its
        // initializer has to reach the shader.
        for (int c = 0; c < 4; ++c) o->v[c] = t.v[c] * tint[c] * 0.5f;
        return true;
    }, "compiled effect");
    tex->Release();
    e->Release();
}

TEST_F(HlslEffectFixture, CompileErrorsComeBackWithFileAndLine) {
    const char* src =
        "float4 ps(float2 uv : TEXCOORD0) : COLOR {\n"
        "    return tex2D(missingSampler, uv);\n"
        "}\n"
        "technique t { pass p { PixelShader = compile ps_2_0 ps(); } }\n";
    IFxEffect* e = nullptr;
    IFxBuffer* errors = nullptr;
    EXPECT_NE(FxCreateEffect(device, src, u32(std::strlen(src)), nullptr, nullptr, 0, &e, &errors, "bad.fx"), D9_OK);
    // Has to stop the test on failure, because the buffer is read on the next line.
    ASSERT_NE(errors, nullptr);
    // Copied into a string so that the text outlives the release of the buffer.
    std::string text(static_cast<const char*>(errors->GetBufferPointer()));
    EXPECT_NE(text.find("bad.fx(2): error: undeclared identifier 'missingSampler'"), std::string::npos) << text;
    errors->Release();
    if (e) e->Release();
}

// The recording device shows exactly which registers the pass fills: a
// column-major matrix arrives transposed, a row-major one as written, each
// parameter at the register the compiled shader's constant table names, and
// the sampler states at the sampler the table gives.
TEST(HlslEffectRecording, PassSetsTheConstantsAndSamplersOfTheCompiledShaders) {
    // This test does not use the fixture, so it swaps the hook itself and puts it back on its last
    // line.
    FxCompileFunction previous = FxSetCompiler(HlslFxCompile);
    ID9Object* object = RecordingCreateObject(D9_SDK_VERSION);
    ASSERT_NE(object, nullptr);
    D9PresentParams pp;
    pp.backBufferWidth = 1;
    pp.backBufferHeight = 1;
    pp.backBufferFormat = D9FMT_X8R8G8B8;
    pp.swapEffect = D9SWAPEFFECT_COPY;
    ID9Device* device = nullptr;
    ASSERT_EQ(object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_SOFTWARE_VERTEXPROCESSING, &pp, &device), D9_OK);
    const char* src =
        "float4x4 M;\n"
        "row_major float4x4 R;\n"
        "float4 unusedTint;\n"
        "float4 tint = {0.25, 0.5, 0.75, 1};\n"
        "texture tex;\n"
        "sampler first = sampler_state { Texture = <tex>; MinFilter = Point; };\n"
        "sampler second : register(s5) = sampler_state { Texture = <tex>; MagFilter = Anisotropic; AddressU = Mirror; };\n"
        "float4 vs(float4 p : POSITION) : POSITION { return mul(mul(p, M), R); }\n"
        "float4 ps(float2 uv : TEXCOORD0) : COLOR { return tex2D(first, uv) * tex2D(second, uv) * tint; }\n"
        "technique t { pass p { CullMode = CW; VertexShader = compile vs_2_0 vs(); PixelShader = compile ps_2_0 ps(); } }\n";
    IFxEffect* e = nullptr;
    IFxBuffer* errors = nullptr;
    ASSERT_EQ(FxCreateEffect(device, src, u32(std::strlen(src)), nullptr, nullptr, 0, &e, &errors, "rec.fx"), D9_OK)
        << (errors ? static_cast<const char*>(errors->GetBufferPointer()) : "");
    if (errors) errors->Release();
    // M holds 1 to 16 and R holds 100 to 115, so a wrong value tells which matrix and which
    // element it came from.
    float m[16], r[16];
    for (int i = 0; i < 16; ++i) m[i] = float(i + 1), r[i] = float(100 + i);
    ASSERT_EQ(e->SetMatrix("M", m), D9_OK);
    ASSERT_EQ(e->SetMatrix("R", r), D9_OK);
    FxPassDesc pd;
    ASSERT_EQ(e->GetPassDesc(e->GetPass(e->GetTechnique(0), 0), &pd), D9_OK);
    // The description gives a pointer but no length, so the code is scanned up to its end token
    // 0x0000FFFF. The + 1 below keeps that token in the copy for the parser.
    u32 len = 0;
    while (pd.vertexShaderFunction[len] != 0x0000FFFFu) ++len;
    HlslParsed vsTable = HlslTestParse(std::vector<u32>(pd.vertexShaderFunction, pd.vertexShaderFunction + len + 1));
    len = 0;
    while (pd.pixelShaderFunction[len] != 0x0000FFFFu) ++len;
    HlslParsed psTable = HlslTestParse(std::vector<u32>(pd.pixelShaderFunction, pd.pixelShaderFunction + len + 1));
    std::map<std::string, MOJOSHADER_symbol> vsSym, psSym;
    for (size_t i = 0; i < vsTable.symbols.size(); ++i) vsSym[vsTable.names[i]] = vsTable.symbols[i];
    for (size_t i = 0; i < psTable.symbols.size(); ++i) psSym[psTable.names[i]] = psTable.symbols[i];
    // Just M and R: the vertex shader reads nothing else.
    ASSERT_EQ(vsSym.size(), 2u);
    ASSERT_EQ(psSym.size(), 3u);  // tint and the two samplers, not unusedTint
    EXPECT_EQ(psSym["second"].register_index, 5u);

    u32 passes = 0;
    ASSERT_EQ(e->Begin(&passes, 0), D9_OK);
    ASSERT_EQ(e->BeginPass(0), D9_OK);
    float c[4 * 8];
    device->GetVertexShaderConstantF(vsSym["M"].register_index, c, 4);
    // Register j must hold column j of M, which is every fourth value from m[j] on: register 1
    // holds 2, 6, 10, 14. R below is row_major, so its values arrive in the order given, 100 to
    // 103 first.
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c[j * 4 + i], m[i * 4 + j]) << "M column " << j;
    device->GetVertexShaderConstantF(vsSym["R"].register_index, c, 4);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(c[k], r[k]) << "R row " << k / 4;
    // Never set by the test, so these are the defaults from the source text.
    device->GetPixelShaderConstantF(psSym["tint"].register_index, c, 1);
    EXPECT_EQ(c[0], 0.25f);
    EXPECT_EQ(c[2], 0.75f);
    u32 v = 0;
    // The source gives this sampler no register, so the table has to tell where the pass put its
    // states. The second one is read at 5, as its register(s5) demands.
    device->GetSamplerState(psSym["first"].register_index, D9SAMP_MINFILTER, &v);
    EXPECT_EQ(v, D9TEXF_POINT);
    device->GetSamplerState(5, D9SAMP_MAGFILTER, &v);
    EXPECT_EQ(v, D9TEXF_ANISOTROPIC);
    device->GetSamplerState(5, D9SAMP_ADDRESSU, &v);
    EXPECT_EQ(v, D9TADDRESS_MIRROR);
    device->GetRenderState(D9RS_CULLMODE, &v);
    EXPECT_EQ(v, D9CULL_CW);
    // The registers and states are read before this call, while the pass is still active, because
    // ending an effect may restore the device's earlier state.
    EXPECT_EQ(e->EndPass(), D9_OK);
    EXPECT_EQ(e->End(), D9_OK);
    // The effect goes first, so that the count checked next is not raised by references it holds
    // on the device.
    e->Release();
    EXPECT_EQ(device->Release(), 0u);
    object->Release();
    FxSetCompiler(previous);
}

}  // namespace

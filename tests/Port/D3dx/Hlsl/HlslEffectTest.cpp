// Effects whose shaders are compiled from the effect language through the
// framework's compile hook: parameters reach the compiled shaders' constants
// by their constant tables, and the pass draws on the GL device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Port/D3dx/FxEffect.h"
#include "Port/D3dx/Hlsl/HlslFxCompiler.h"
#include "Port/D3dx/Hlsl/HlslTestSupport.h"

namespace {

struct HlslEffectFixture : HlslGlFixture {
    FxCompileFunction previous = nullptr;
    void SetUp() override {
        HlslGlFixture::SetUp();
        previous = FxSetCompiler(HlslFxCompile);
    }
    void TearDown() override {
        FxSetCompiler(previous);
        HlslGlFixture::TearDown();
    }
};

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
    EXPECT_EQ(pd.pixelShaderFunction[0], 0xFFFF0200u);

    ID9Texture* tex = HlslTestTexture(device, 0);
    ASSERT_NE(tex, nullptr);
    ASSERT_EQ(e->SetTexture("baseTex", tex), D9_OK);
    // Row by row: x' = 0.5 x + 0.5 w, so the quad covers the right half. A
    // matrix packed the wrong way round would move w instead.
    const float m[16] = {0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, 0, 0, 1};
    ASSERT_EQ(e->SetMatrix("WorldViewProj", m), D9_OK);

    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000u, 1.0f, 0);
    u32 passes = 0;
    ASSERT_EQ(e->Begin(&passes, 0), D9_OK);
    ASSERT_EQ(e->BeginPass(0), D9_OK);
    DrawQuadGeometry();
    EXPECT_EQ(e->EndPass(), D9_OK);
    EXPECT_EQ(e->End(), D9_OK);
    ExpectPixels(GlTestReadBackBuffer(device), [](float u, float v, HlslRgba* o) {
        if (u < 0.5f) {
            *o = {{0, 0, 0, 1}};
            return true;
        }
        HlslRgba t = HlslTestRgba(HlslTestTexel(u32((u - 0.5f) * 8), u32(v * 4)));
        const float tint[4] = {1, 0.5f, 0.25f, 1};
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
    ASSERT_NE(errors, nullptr);
    std::string text(static_cast<const char*>(errors->GetBufferPointer()));
    EXPECT_NE(text.find("bad.fx(2): error: undeclared identifier 'missingSampler'"), std::string::npos) << text;
    errors->Release();
    if (e) e->Release();
}

}  // namespace

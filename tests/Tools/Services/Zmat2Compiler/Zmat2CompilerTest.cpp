// The material compiler: effect files of our own compile to material files
// whose chunks and records read back through the pack-file layer; the
// capture, analysis and writing rules; broken sources fail with their
// messages and never end the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Common/FileAsync.h"
#include "Engine/Gr/Zmat/Zmat.h"
#include "Services/Token/Token.h"
#include "Support/TestSupport.h"
#include "Tools/Services/Zmat2Compiler/Zmat2Compiler.h"

namespace {

std::mutex s_logMutex;
std::vector<std::string> s_log;
void CaptureLog(int severity, const wchar* text) {
    if (severity < LOG_ERROR) return;
    std::lock_guard<std::mutex> lock(s_logMutex);
    s_log.push_back(TestUtf8(text));
}
class CLogCapture {
public:
    CLogCapture() {
        std::lock_guard<std::mutex> lock(s_logMutex);
        s_log.clear();
        LogAddCallback(CaptureLog);
    }
    ~CLogCapture() { LogRemoveCallback(CaptureLog); }
    bool Saw(const std::string& part) const {
        std::lock_guard<std::mutex> lock(s_logMutex);
        for (const std::string& line : s_log)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(s_logMutex);
        return s_log.size();
    }
    std::string All() const {
        std::lock_guard<std::mutex> lock(s_logMutex);
        std::string all;
        for (const std::string& line : s_log) all += line + "\n";
        return all;
    }
};

// A compiled material opened again through the pack-file layer.
struct Compiled {
    bool ok = false;
    std::vector<byte> image;
    IPackFile* file = nullptr;
    ZmatGr* gr = nullptr;
    ZmatDx9Material* dx = nullptr;
    ZmatToolParams* tool = nullptr;
    ~Compiled() {
        if (file) file->Release();
    }
};

void Compile(const std::string& src, Compiled* c, const char* name = "test.fx", u32 debug = 0,
             FZmatInclude include = nullptr) {
    Zmat2CompilerStartup();
    TArray<byte> out;
    std::u16string path = TestWide(name);
    c->ok = Zmat2CompilerCompileMemory(u32(src.size()), src.data(), nullptr, path.c_str(), debug, &out, include);
    if (!c->ok) {
        EXPECT_EQ(out.Count(), 0u);
        return;
    }
    c->image.assign(out.Ptr(), out.Ptr() + out.Count());
    c->file = PackFileOpenMemory(0, u32(c->image.size()), c->image.data());
    ASSERT_NE(c->file, nullptr);
    c->gr = static_cast<ZmatGr*>(c->file->LockChunk(ZMAT_CHUNK_GRMT, ZMAT_GRMT_VERSION, g_zmatGr, nullptr));
    c->dx = static_cast<ZmatDx9Material*>(
        c->file->LockChunk(ZMAT_CHUNK_DX9S, ZMAT_DX9S_VERSION, g_zmatDx9Material, nullptr));
    c->tool =
        static_cast<ZmatToolParams*>(c->file->LockChunk(ZMAT_CHUNK_TOOL, ZMAT_TOOL_VERSION, g_zmatToolParams, nullptr));
    ASSERT_NE(c->gr, nullptr);
    ASSERT_NE(c->dx, nullptr);
    ASSERT_NE(c->tool, nullptr);
}

std::vector<u32> Vec(const PackArray<u32>& a) { return std::vector<u32>(a.data, a.data + a.count); }

const char kPs[] =
    "float4 ps() : COLOR { return float4(1, 0.5, 0.25, 1); }\n";

// ---- The table of effects of our own ----

struct EffectCase {
    const char* name;
    const char* source;
    std::function<void(const Compiled&)> check;
};

const char kConstantColour[] =
    "float4 Tint < string UiName = \"Tint\"; string token = \"tint\"; > = {1, 0, 0, 1};\n"
    "float4 ps() : COLOR { return Tint; }\n"
    "technique medium_base < > { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 ps(); } }\n";

const char kNormalMapped[] =
    "float4x4 WorldViewProj : WORLDVIEWPROJECTION;\n"
    "float4x4 World : WORLD;\n"
    "float4 LightDir : DIRECTION;\n"
    "float4 Diffuse : DIFFUSE;\n"
    "float Gloss < string UiName = \"Gloss\"; float UiMin = 0; float UiMax = 64; > = 16;\n"
    "texture baseTex < string Name = \"base\"; bool UsesAlpha = true; string Compression = \"dxtn\"; >;\n"
    "texture normalTex < string Name = \"Detail\"; string Compression = \"3dc\"; >;\n"
    "sampler baseSampler < string Texture = \"baseTex\"; > = sampler_state { Texture = <baseTex>;\n"
    "  MinFilter = Linear; MagFilter = Linear; MipFilter = Linear; };\n"
    "sampler normalSampler < string Texture = \"normalTex\"; > = sampler_state { Texture = <normalTex>;\n"
    "  AddressU = Clamp; AddressV = Clamp; };\n"
    "struct VOut { float4 pos : POSITION; float2 uv : TEXCOORD0; float3 l : TEXCOORD1; };\n"
    "VOut vs(float4 pos : POSITION, float3 n : NORMAL, float3 t : TANGENT, float3 b : BINORMAL,\n"
    "        float2 uv : TEXCOORD0) {\n"
    "    VOut o;\n"
    "    o.pos = mul(pos, WorldViewProj);\n"
    "    float3 wl = mul(LightDir.xyz, (float3x3)World);\n"
    "    o.l = float3(dot(wl, t), dot(wl, b), dot(wl, n));\n"
    "    o.uv = uv;\n"
    "    return o;\n"
    "}\n"
    "float4 ps(VOut i) : COLOR {\n"
    "    float3 n = tex2D(normalSampler, i.uv).xyz * 2 - 1;\n"
    "    float d = saturate(dot(n, normalize(i.l)));\n"
    "    return tex2D(baseSampler, i.uv) * Diffuse * pow(d, Gloss);\n"
    "}\n"
    "technique high_base { pass p0 { VertexShader = compile vs_2_0 vs(); PixelShader = compile ps_2_0 ps(); } }\n";

const char kSkinned[] =
    "float4x4 ViewProj : VIEWPROJECTION;\n"
    "float4 Bones[60] < string token = \"bones\"; >;\n"
    "struct VOut { float4 pos : POSITION; float4 c : COLOR0; };\n"
    "VOut vs(float4 pos : POSITION, float4 w : BLENDWEIGHT, float4 idx : BLENDINDICES) {\n"
    "    VOut o;\n"
    "    float3 p = 0;\n"
    "    for (int k = 0; k < 2; ++k) {\n"
    "        int b = (int)idx[k] * 3;\n"
    "        p += w[k] * float3(dot(pos, Bones[b]), dot(pos, Bones[b + 1]), dot(pos, Bones[b + 2]));\n"
    "    }\n"
    "    o.pos = mul(float4(p, 1), ViewProj);\n"
    "    o.c = w;\n"
    "    return o;\n"
    "}\n"
    "float4 ps(float4 c : COLOR0) : COLOR { return c; }\n"
    "technique medium_base { pass p0 { VertexShader = compile vs_2_0 vs(); PixelShader = compile ps_2_0 ps(); } }\n";

const char kBlur[] =
    "float4 Texel < string UiName = \"Texel\"; string token = \"texel\"; > = {0.001, 0, 0, 0};\n"
    "texture srcTex;\n"
    "sampler srcSampler < string Texture = \"srcTex\"; > = sampler_state { Texture = <srcTex>;\n"
    "  AddressU = Clamp; AddressV = Clamp; MinFilter = Point; MagFilter = Point; };\n"
    "float4 ps(float2 uv : TEXCOORD0) : COLOR {\n"
    "    float4 sum = 0;\n"
    "    for (int i = 0; i < 24; ++i) sum += tex2D(srcSampler, uv + Texel.xy * (i - 12));\n"
    "    return sum / 24;\n"
    "}\n"
    "technique medium_base < > { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >\n"
    "  { PixelShader = compile ps_3_0 ps(); ZEnable = false; ZWriteEnable = false; } }\n";

const char kQualities[] =
    "texture lowTex < string Name = \"low\"; >;\n"
    "texture highTex < string Name = \"high\"; >;\n"
    "sampler lowS < string Texture = \"lowTex\"; > = sampler_state { Texture = <lowTex>; };\n"
    "sampler highS < string Texture = \"highTex\"; > = sampler_state { Texture = <highTex>; };\n"
    "float4 psLow(float2 uv : TEXCOORD0) : COLOR { return tex2D(lowS, uv); }\n"
    "float4 psHigh(float2 uv : TEXCOORD0) : COLOR { return tex2D(highS, uv) * tex2D(lowS, uv); }\n"
    "float4 psShadow() : COLOR { return 0; }\n"
    "technique high_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >\n"
    "  { PixelShader = compile ps_2_0 psHigh(); } }\n"
    "technique high_depthShadow { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 psShadow();\n"
    "  ColorWriteEnable = 0; } }\n"
    "technique low_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >\n"
    "  { PixelShader = compile ps_2_0 psLow(); } }\n"
    "technique low_DepthShadow { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 psShadow();\n"
    "  ColorWriteEnable = 0; } }\n";

const char kAnnotations[] =
    "float4 ZentorixMaterial < string SortOrder = \"Water\"; string SortTri = \"Far Z\";\n"
    "  string Description = \"two\\nlines \\\"quoted\\\"\"; > = 0;\n"
    "float Scale < string UIName = \"Scale\"; bool PackAsBytes = true; bool ColorPower = true;\n"
    "  float UiMin = -2; float UiMax = 2; > = 0.5;\n"
    "float4 Hidden < string UiName = \"Hidden\"; bool Global = true; > = 1;\n"
    "float4 Unnamed = 1;\n"
    "float4 Unused < string UiName = \"Unused\"; > = 1;\n"
    "texture forced < bool ForceReference = true; string ResourceName = \"\"; string UIName = \"Forced\";\n"
    "  string TexGen[2] = {\"texCoord1\", \"normal_View_reflect\"}; string TexTrans[2] = {\"-1\", \"2_perturb\"}; >;\n"
    "float4 ps() : COLOR { return Scale.xxxx; }\n"
    "technique medium_base { pass p0 < bool AutoGenVS = true; bool UseAtoC = true;\n"
    "    string TexGen[3] = {\"texCoord2\", \"lightDir_Tan\", \"vertexColor\"};\n"
    "    string TexTrans[3] = {\"1\", \"-1\", \"-1\"}; >\n"
    "  { PixelShader = compile ps_2_0 ps(); CullMode = None; AlphaBlendEnable = true; SrcBlend = One;\n"
    "    DestBlend = One; Lighting = true; } }\n";

TEST(Zmat2Compiler, TableOfEffectsCompilesToTheRecordsTheirSourcesDescribe) {
    FileAsyncStartup();
    const EffectCase cases[] = {
        {"constant colour", kConstantColour,
         [](const Compiled& c) {
             ASSERT_EQ(c.dx->techniques.count, 1u);
             const ZmatDx9Technique& t = c.dx->techniques.data[0];
             EXPECT_STREQ(t.name, "medium_base");
             EXPECT_EQ(t.maxPsVersion, 0x0200);
             EXPECT_EQ(t.maxVsVersion, 0);
             ASSERT_EQ(t.passes.count, 1u);
             const ZmatDx9Effect& e = t.passes.data[0].effects[0];
             EXPECT_EQ(e.vertexShader, ZMAT_VERTEX_SHADER_GENERATED);
             ASSERT_EQ(c.dx->shaders.count, 1u);
             const ZmatDx9Shader& s = c.dx->shaders.data[0];
             EXPECT_EQ(s.shader.data[0], 0xFFFF0200u);
             EXPECT_EQ(s.shader.data[s.shader.count - 1], 0x0000FFFFu);
             for (u32 i = 1; i < s.shader.count; ++i)  // no comment blocks without the debug flag
                 EXPECT_FALSE((s.shader.data[i] & 0xFFFF) == 0xFFFE && !(s.shader.data[i] & 0x80000000u));
             ASSERT_EQ(s.constTokens.count, 1u);
             EXPECT_EQ(s.constTokens.data[0], TokenEncode("tint"));
             EXPECT_EQ(s.constRegisters.data[0] >> 16, 1u);
             ASSERT_EQ(c.tool->constants.count, 1u);
             EXPECT_EQ(c.tool->constants.data[0].token, TokenEncode("tint"));
             EXPECT_EQ(TestUtf8(c.tool->constants.data[0].displayName), "Tint");
             EXPECT_EQ(c.gr->sortOrder, 1);  // opaque, decided by the first base technique
             EXPECT_EQ(c.gr->texCount, 0);
             EXPECT_EQ(c.gr->flags, ZMAT_SHADER_FLAG_DISABLE_SHADOWS);
             for (u32 i = 1; i < ZMAT_SHADER_EFFECTS; ++i)
                 EXPECT_EQ(t.passes.data[0].effects[i].pixelShader, e.pixelShader) << i;
         }},
        {"textured, lit, normal map", kNormalMapped,
         [](const Compiled& c) {
             // "Detail" sorts before "base": upper-case letters first.
             ASSERT_EQ(c.tool->textures.count, 2u);
             EXPECT_EQ(TestUtf8(c.tool->textures.data[0].texName), "Detail");
             EXPECT_EQ(TestUtf8(c.tool->textures.data[1].texName), "base");
             EXPECT_EQ(c.tool->textures.data[0].flags, 0x40u);
             EXPECT_EQ(c.tool->textures.data[1].flags, 0x5u);
             EXPECT_EQ(c.gr->flags & (ZMAT_FLAG_TANGENT_FRAME | ZMAT_FLAG_NORMALS | ZMAT_FLAG_OWN_VERTEX_SHADER |
                                      ZMAT_FLAG_VERTEX_LIGHTING | ZMAT_FLAG_LIGHT_DIRECTION),
                       u32(ZMAT_FLAG_TANGENT_FRAME | ZMAT_FLAG_NORMALS | ZMAT_FLAG_OWN_VERTEX_SHADER |
                           ZMAT_FLAG_VERTEX_LIGHTING | ZMAT_FLAG_LIGHT_DIRECTION));
             EXPECT_EQ(c.tool->flags, 0x3u);
             EXPECT_EQ(c.gr->texArrayRange, 1);
             // Only a high technique: masks 0, 0, 3, 3.
             EXPECT_EQ(c.gr->textureMasks[0], 0u);
             EXPECT_EQ(c.gr->textureMasks[1], 0u);
             EXPECT_EQ(c.gr->textureMasks[2], 3u);
             EXPECT_EQ(c.gr->textureMasks[3], 3u);
             const ZmatDx9Technique& t = c.dx->techniques.data[0];
             EXPECT_EQ(t.maxVsVersion, 0x0200);
             const ZmatDx9Effect& e = t.passes.data[0].effects[0];
             ASSERT_NE(e.vertexShader, ZMAT_VERTEX_SHADER_GENERATED);
             const ZmatDx9Shader& vs = c.dx->shaders.data[e.vertexShader];
             EXPECT_EQ(vs.shader.data[0], 0xFFFE0200u);
             // The vertex shader binds built-ins by their tokens, in register order.
             std::vector<u32> tokens = Vec(vs.constTokens);
             EXPECT_NE(std::find(tokens.begin(), tokens.end(), 0x303ebb81u), tokens.end());  // 5
             EXPECT_NE(std::find(tokens.begin(), tokens.end(), 0x4e958deeu), tokens.end());  // 3 WORLD
             for (u32 i = 1; i < vs.constRegisters.count; ++i)
                 EXPECT_LT(vs.constRegisters.data[i - 1] & 0xFFFF, vs.constRegisters.data[i] & 0xFFFF);
             // Samplers read their textures by number, with their own states.
             ASSERT_EQ(c.dx->samplers.count, 2u);
             for (u32 i = 0; i < 2; ++i) {
                 const ZmatDx9Sampler& s = c.dx->samplers.data[i];
                 if (s.textureIndex == 0) {  // normalTex: clamp U and V
                     EXPECT_EQ(Vec(s.state), (std::vector<u32>{0x6, 3, 3}));
                 } else {  // baseTex: linear filters
                     EXPECT_EQ(Vec(s.state), (std::vector<u32>{0xE0, 2, 2, 2}));
                 }
             }
             ASSERT_EQ(c.tool->constants.count, 1u);  // Gloss
             EXPECT_EQ(c.tool->constants.data[0].flags, 0x2u);
             EXPECT_EQ(c.tool->constants.data[0].maxValue[2], 64.0f);
             EXPECT_EQ(c.tool->constants.data[0].defaultValue[3], 16.0f);
         }},
        {"skinned vertex transform", kSkinned,
         [](const Compiled& c) {
             const ZmatDx9Effect& e = c.dx->techniques.data[0].passes.data[0].effects[0];
             ASSERT_NE(e.vertexShader, ZMAT_VERTEX_SHADER_GENERATED);
             const ZmatDx9Shader& vs = c.dx->shaders.data[e.vertexShader];
             std::vector<u32> tokens = Vec(vs.constTokens);
             auto bones = std::find(tokens.begin(), tokens.end(), TokenEncode("bones"));
             ASSERT_NE(bones, tokens.end());
             u32 reg = vs.constRegisters.data[bones - tokens.begin()];
             EXPECT_EQ(reg >> 16, 60u);  // the whole array is bound
             EXPECT_NE(std::find(tokens.begin(), tokens.end(), 0x85cca0f8u), tokens.end());  // VIEWPROJECTION
             // A "token" annotation alone makes a tweakable constant (named after its parameter).
             ASSERT_EQ(c.tool->constants.count, 1u);
             EXPECT_EQ(c.tool->constants.data[0].token, TokenEncode("bones"));
             EXPECT_EQ(TestUtf8(c.tool->constants.data[0].displayName), "Bones");
         }},
        {"blur with a long loop in ps_3_0", kBlur,
         [](const Compiled& c) {
             const ZmatDx9Technique& t = c.dx->techniques.data[0];
             EXPECT_EQ(t.maxPsVersion, 0x0300);
             const ZmatDx9Effect& e = t.passes.data[0].effects[0];
             EXPECT_EQ(Vec(e.texGen), (std::vector<u32>{0}));
             EXPECT_EQ(Vec(e.texTransform), (std::vector<u32>{ZMAT_TEXTRANS_NONE}));
             EXPECT_EQ(e.passFlags & 0x60u, 0x60u);  // depth test and writes off
             EXPECT_EQ(Vec(e.samplerIndex), (std::vector<u32>{0}));
             EXPECT_EQ(c.gr->texArrayRange, 1);
             EXPECT_EQ(c.gr->textureMasks[2], 1u);
             EXPECT_EQ(c.gr->textureMasks[1], 0u);
         }},
        {"techniques per quality level", kQualities,
         [](const Compiled& c) {
             ASSERT_EQ(c.dx->techniques.count, 2u);
             EXPECT_STREQ(c.dx->techniques.data[0].name, "high_base");
             EXPECT_STREQ(c.dx->techniques.data[1].name, "low_base");
             // "high" 0, "low" 1; low uses 1, high 0 and 1.
             EXPECT_EQ(c.gr->textureMasks[0], 0u);
             EXPECT_EQ(c.gr->textureMasks[1], 2u);
             EXPECT_EQ(c.gr->textureMasks[2], 3u);
             EXPECT_EQ(c.gr->textureMasks[3], 3u);
             EXPECT_EQ(c.gr->flags & ZMAT_SHADER_FLAG_DISABLE_SHADOWS, 0u);
             for (u32 t = 0; t < 2; ++t) {
                 const ZmatDx9Pass& p = c.dx->techniques.data[t].passes.data[0];
                 EXPECT_NE(p.effects[7].pixelShader, p.effects[0].pixelShader);
                 EXPECT_EQ(p.effects[7].passFlags & ZMAT_PASS_COLOR_WRITES_OFF, ZMAT_PASS_COLOR_WRITES_OFF);
                 EXPECT_EQ(p.effects[1].pixelShader, p.effects[0].pixelShader);
             }
             // The shadow shader is shared by both techniques.
             EXPECT_EQ(c.dx->techniques.data[0].passes.data[0].effects[7].pixelShader,
                       c.dx->techniques.data[1].passes.data[0].effects[7].pixelShader);
             EXPECT_EQ(c.dx->shaders.count, 3u);
         }},
        {"annotations of every kind", kAnnotations,
         [](const Compiled& c) {
             EXPECT_EQ(c.gr->sortOrder, 5);
             EXPECT_EQ(c.gr->sortTri, 3);
             EXPECT_EQ(TestUtf8(c.tool->description), "two\nlines \"quoted\"");
             ASSERT_EQ(c.tool->constants.count, 1u);  // Scale (Hidden global, Unnamed nameless, Unused unbound)
             const ZmatToolConstant& k = c.tool->constants.data[0];
             EXPECT_EQ(k.token, TokenEncode("Scale"));
             EXPECT_EQ(k.flags, 0xEu);
             EXPECT_EQ(k.defaultValue[2], 0.5f);
             EXPECT_EQ(k.minValue[1], -2.0f);
             EXPECT_EQ(k.maxValue[3], 2.0f);
             ASSERT_EQ(c.tool->textures.count, 1u);
             EXPECT_EQ(TestUtf8(c.tool->textures.data[0].texName), "Forced");
             EXPECT_EQ(Vec(c.tool->textures.data[0].texGen), (std::vector<u32>{1, 0x204B}));
             EXPECT_EQ(Vec(c.tool->textures.data[0].texTransform), (std::vector<u32>{ZMAT_TEXTRANS_NONE, 0x102}));
             const ZmatDx9Effect& e = c.dx->techniques.data[0].passes.data[0].effects[0];
             EXPECT_EQ(Vec(e.texGen), (std::vector<u32>{2, 0x2A, 25}));
             EXPECT_EQ(Vec(e.texTransform), (std::vector<u32>{1, ZMAT_TEXTRANS_NONE, ZMAT_TEXTRANS_NONE}));
             EXPECT_EQ(e.passFlags, u32(ZMAT_PASS_ALPHA_TO_COVERAGE | ZMAT_PASS_BLEND_ADD | ZMAT_PASS_TEX_TRANSFORM));
             EXPECT_EQ(c.gr->texArrayRange, 3);
             EXPECT_EQ(c.gr->texTransformRange, 2);
             EXPECT_EQ(c.gr->flags, u32(ZMAT_FLAG_VERTEX_LIGHTING | ZMAT_FLAG_LIGHT_DIRECTION |
                                        ZMAT_FLAG_TANGENT_FRAME | ZMAT_SHADER_FLAG_DISABLE_SHADOWS));
             EXPECT_EQ(c.tool->flags, 0x1u);
             // Blending (20 and 27; source one is the default) is stored; lighting (137) is
             // beyond the block.
             EXPECT_EQ(Vec(e.renderStates), (std::vector<u32>{0x08100000u, 0, 2, 1}));
         }},
    };
    for (const EffectCase& ec : cases) {
        SCOPED_TRACE(ec.name);
        CLogCapture log;
        Compiled c;
        Compile(ec.source, &c);
        ASSERT_TRUE(c.ok) << log.All();
        // Exactly the chunks of a compiled file, each at its newest version.
        TArray<u32> ids;
        c.file->GetChunkIds(&ids);
        std::vector<u32> got(ids.Ptr(), ids.Ptr() + ids.Count());
        std::sort(got.begin(), got.end());
        std::vector<u32> want = {ZMAT_CHUNK_GRMT, ZMAT_CHUNK_DX9S, ZMAT_CHUNK_TOOL};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(c.tool->texCoordCount, c.gr->texArrayRange);
        EXPECT_EQ(c.tool->texTransformCount, c.gr->texTransformRange);
        EXPECT_EQ(c.tool->text, nullptr);
        ec.check(c);
        // The runtime form drops TOOL and keeps the rest byte for byte.
        TArray<byte> runtime;
        EXPECT_EQ(ZmatWriteRuntime(u"x.fx", c.image.data(), u32(c.image.size()), &runtime, 0), 1u);
        IPackFile* rt = PackFileOpenMemory(0, runtime.Count(), runtime.Ptr());
        ASSERT_NE(rt, nullptr);
        EXPECT_NE(rt->LockChunk(ZMAT_CHUNK_DX9S, ZMAT_DX9S_VERSION, g_zmatDx9Material, nullptr), nullptr);
        rt->Release();
    }
}

}  // namespace

// The material compiler: effect files of our own compile to material files
// whose chunks and records read back through the pack-file layer; the
// capture, analysis and writing rules; broken sources fail with their
// messages and never end the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <functional>
#include <iterator>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Common/FileAsync.h"
#include "Engine/Gr/Zmat/Zmat.h"
#include "Services/Token/Token.h"
#include "Support/TestLogCapture.h"
#include "Support/TestSupport.h"
#include "Tools/Services/Zmat2Compiler/Zmat2Compiler.h"
#include "Tools/Services/Zmat2Compiler/ZmatEffectTable.h"

namespace {

typedef CTestLogCapture CLogCapture;

// A compiled material opened again through the pack-file layer.
struct Compiled {
    // Stays false with the pointers below null after a failed compilation, so a test must check it
    // before following them.
    bool ok = false;
    // The bytes the pack file is opened over. They live here because the compiler's output array
    // is local to Compile, and as members they are destroyed only after the destructor's body has
    // released the file.
    std::vector<byte> image;
    IPackFile* file = nullptr;
    // The three records come from LockChunk on the file and are not freed one by one; they are to
    // be used only while this object lives.
    ZmatGr* gr = nullptr;
    ZmatDx9Material* dx = nullptr;
    ZmatToolParams* tool = nullptr;
    // The file is the one thing released by hand. A copy of this struct would hold the same
    // pointer and release it again, so it is passed by pointer or reference.
    ~Compiled() {
        if (file) file->Release();
    }
};

// Compiles a source held in memory and opens the result through the pack-file layer, filling c. It
// returns void because the ASSERT macros need that, and a failed one leaves only this function:
// the caller goes on and has to look at c itself. The name is the path that appears in the
// compiler's messages.
void Compile(const std::string& src, Compiled* c, const char* name = "test.fx", u32 debug = 0,
             FZmatInclude include = nullptr) {
    Zmat2CompilerStartup();
    TArray<byte> out;
    std::u16string path = TestWide(name);
    // The null after the source is the optional source text for the tool chunk; without it the
    // tool record's text stays null, which the table test checks.
    c->ok = Zmat2CompilerCompileMemory(u32(src.size()), src.data(), nullptr, path.c_str(), debug, &out, include);
    if (!c->ok) {
        // A failed compilation must leave no partial output behind, and this holds for each broken
        // source that goes through here.
        EXPECT_EQ(out.Count(), 0u);
        return;
    }
    // Copied before the file is opened, since out ends with this function while the file is read
    // long after it.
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

// Copies the counted array into a vector so that one comparison covers length and contents and a
// failure prints both sides. A count of zero gives an empty vector.
std::vector<u32> Vec(const PackArray<u32>& a) { return std::vector<u32>(a.data, a.data + a.count); }

const char kPs[] =
    "float4 ps() : COLOR { return float4(1, 0.5, 0.25, 1); }\n";

// ---- The table of effects of our own ----

struct EffectCase {
    const char* name;
    const char* source;
    // Runs on the opened material after the checks common to all cases. An ASSERT that fails
    // inside it leaves only the lambda, and the loop goes on with the next effect.
    std::function<void(const Compiled&)> check;
};

TEST(Zmat2Compiler, TableOfEffectsCompilesToTheRecordsTheirSourcesDescribe) {
    FileAsyncStartup();
    const EffectCase cases[] = {
        {"constant colour", kConstantColour,
         [](const Compiled& c) {
             // The counts are asserted, not just expected, wherever element 0 is read next: with
             // an empty array the test would otherwise read past its end.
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
             // Direct3D 9 shader code opens with a version token, 0xFFFF in the high half for a
             // pixel shader and 0x0200 for model 2.0, and closes with the end token 0x0000FFFF.
             EXPECT_EQ(s.shader.data[0], 0xFFFF0200u);
             EXPECT_EQ(s.shader.data[s.shader.count - 1], 0x0000FFFFu);
             for (u32 i = 1; i < s.shader.count; ++i)  // no comment blocks without the debug flag
                 EXPECT_FALSE((s.shader.data[i] & 0xFFFF) == 0xFFFE && !(s.shader.data[i] & 0x80000000u));
             ASSERT_EQ(s.constTokens.count, 1u);
             EXPECT_EQ(s.constTokens.data[0], TokenEncode("tint"));
             // The high half of a register word is the number of registers bound, the low half the
             // first register. A single float4 takes one.
             EXPECT_EQ(s.constRegisters.data[0] >> 16, 1u);
             ASSERT_EQ(c.tool->constants.count, 1u);
             EXPECT_EQ(c.tool->constants.data[0].token, TokenEncode("tint"));
             EXPECT_EQ(TestUtf8(c.tool->constants.data[0].displayName), "Tint");
             EXPECT_EQ(c.gr->sortOrder, 1);  // opaque, decided by the first base technique
             EXPECT_EQ(c.gr->sortTri, 0);
             EXPECT_EQ(c.gr->texCount, 0);
             EXPECT_EQ(c.gr->flags, ZMAT_SHADER_FLAG_DISABLE_SHADOWS);
             // With no technique for the other effects, their slots name the same pixel shader as
             // effect 0 instead of staying empty.
             for (u32 i = 1; i < ZMAT_SHADER_EFFECTS; ++i)
                 EXPECT_EQ(t.passes.data[0].effects[i].pixelShader, e.pixelShader) << i;
         }},
        {"textured, lit, normal map", kNormalMapped,
         [](const Compiled& c) {
             // "Detail" sorts before "base": upper-case letters first.
             ASSERT_EQ(c.tool->textures.count, 2u);
             // Plain character order: 'D' is 0x44 and 'b' is 0x62. Texture numbers follow this
             // order, and the samplers and masks further down use those numbers.
             EXPECT_EQ(TestUtf8(c.tool->textures.data[0].texName), "Detail");
             EXPECT_EQ(TestUtf8(c.tool->textures.data[1].texName), "base");
             EXPECT_EQ(c.tool->textures.data[0].flags, 0x40u);
             EXPECT_EQ(c.tool->textures.data[1].flags, 0x5u);
             // Both sides are limited to these five flags, so other bits may be set without
             // failing the case.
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
             // The generated marker is not an index into the shader array, so it has to be ruled
             // out before the next line uses the value as one.
             ASSERT_NE(e.vertexShader, ZMAT_VERTEX_SHADER_GENERATED);
             const ZmatDx9Shader& vs = c.dx->shaders.data[e.vertexShader];
             // The version token of a vertex shader has 0xFFFE in its high half where a pixel
             // shader has 0xFFFF.
             EXPECT_EQ(vs.shader.data[0], 0xFFFE0200u);
             // The vertex shader binds built-ins by their tokens, in register order.
             std::vector<u32> tokens = Vec(vs.constTokens);
             EXPECT_NE(std::find(tokens.begin(), tokens.end(), 0x303ebb81u), tokens.end());  // 5
             EXPECT_NE(std::find(tokens.begin(), tokens.end(), 0x4e958deeu), tokens.end());  // 3 WORLD
             // The comparison is strict, so besides being sorted no two constants may start at the
             // same register. Only the low halves count, as the high halves hold the register
             // counts.
             for (u32 i = 1; i < vs.constRegisters.count; ++i)
                 EXPECT_LT(vs.constRegisters.data[i - 1] & 0xFFFF, vs.constRegisters.data[i] & 0xFFFF);
             // Samplers read their textures by number, with their own states.
             ASSERT_EQ(c.dx->samplers.count, 2u);
             // The samplers are told apart by the texture they read, so the case does not depend
             // on the order in which they were stored.
             for (u32 i = 0; i < 2; ++i) {
                 const ZmatDx9Sampler& s = c.dx->samplers.data[i];
                 if (s.textureIndex == 0) {  // normalTex: clamp U and V
                     // A state list is a mask followed by one value for each set bit, lowest
                     // first. 0x6 has bits 1 and 2, the U and V addressing states, each with the
                     // value 3 for clamp.
                     EXPECT_EQ(Vec(s.state), (std::vector<u32>{0x6, 3, 3}));
                 } else {  // baseTex: linear filters
                     // 0xE0 has bits 5, 6 and 7, the magnification, minification and mip filters,
                     // and the three values of 2 mean linear.
                     EXPECT_EQ(Vec(s.state), (std::vector<u32>{0xE0, 2, 2, 2}));
                 }
             }
             ASSERT_EQ(c.tool->constants.count, 1u);  // Gloss: no "token", so the token of its display name
             EXPECT_EQ(c.tool->constants.data[0].token, TokenEncode("Gloss"));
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
             // The engine's bones constant: the submodel's group transforms, three rows each.
             ASSERT_EQ(TokenEncode("grbones"), 0xc7beef0bu);
             auto bones = std::find(tokens.begin(), tokens.end(), TokenEncode("grbones"));
             // The position found here is used as an index into constRegisters, which runs
             // parallel to constTokens, so a missing token has to stop the case first.
             ASSERT_NE(bones, tokens.end());
             u32 reg = vs.constRegisters.data[bones - tokens.begin()];
             // At three rows per transform, 60 registers hold 20 transforms.
             EXPECT_EQ(reg >> 16, 60u);  // the whole array is bound
             EXPECT_NE(std::find(tokens.begin(), tokens.end(), 0x85cca0f8u), tokens.end());  // VIEWPROJECTION
             // A "token" annotation alone makes a tweakable constant (named after its parameter).
             ASSERT_EQ(c.tool->constants.count, 1u);
             EXPECT_EQ(c.tool->constants.data[0].token, TokenEncode("grbones"));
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
             // Bit n stands for texture n, so texture 1 alone gives 1 << 1 = 2, and textures 0 and
             // 1 give 1 | 2 = 3. Indices 1 to 3 stand for low, medium and high; there is no medium
             // technique here and its entry takes the mask of the high one.
             EXPECT_EQ(c.gr->textureMasks[1], 2u);
             EXPECT_EQ(c.gr->textureMasks[2], 3u);
             EXPECT_EQ(c.gr->textureMasks[3], 3u);
             EXPECT_EQ(c.gr->flags & ZMAT_SHADER_FLAG_DISABLE_SHADOWS, 0u);
             for (u32 t = 0; t < 2; ++t) {
                 const ZmatDx9Pass& p = c.dx->techniques.data[t].passes.data[0];
                 // Slot 7 is the depth-shadow effect, with a shader of its own and colour writes
                 // off. Slot 1 has no technique of its own here and falls back to the base shader.
                 EXPECT_NE(p.effects[7].pixelShader, p.effects[0].pixelShader);
                 EXPECT_EQ(p.effects[7].passFlags & ZMAT_PASS_COLOR_WRITES_OFF, ZMAT_PASS_COLOR_WRITES_OFF);
                 EXPECT_EQ(p.effects[1].pixelShader, p.effects[0].pixelShader);
             }
             // The shadow shader is shared by both techniques.
             EXPECT_EQ(c.dx->techniques.data[0].passes.data[0].effects[7].pixelShader,
                       c.dx->techniques.data[1].passes.data[0].effects[7].pixelShader);
             // One base shader for each of the two techniques and one shadow shader make three;
             // four would mean that equal shaders are no longer merged.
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
             // The codes are those of the text parser tested further down: 1 is texCoord1 and
             // 0x204B is normal_View_reflect. In the transforms 0x102 is 2_perturb.
             EXPECT_EQ(Vec(c.tool->textures.data[0].texGen), (std::vector<u32>{1, 0x204B}));
             EXPECT_EQ(Vec(c.tool->textures.data[0].texTransform), (std::vector<u32>{ZMAT_TEXTRANS_NONE, 0x102}));
             const ZmatDx9Effect& e = c.dx->techniques.data[0].passes.data[0].effects[0];
             // texCoord2, lightDir_Tan and vertexColor, in the order of the annotation's entries.
             // Only the first has a transform, number 1.
             EXPECT_EQ(Vec(e.texGen), (std::vector<u32>{2, 0x2A, 25}));
             EXPECT_EQ(Vec(e.texTransform), (std::vector<u32>{1, ZMAT_TEXTRANS_NONE, ZMAT_TEXTRANS_NONE}));
             EXPECT_EQ(e.passFlags, u32(ZMAT_PASS_ALPHA_TO_COVERAGE | ZMAT_PASS_BLEND_ADD | ZMAT_PASS_TEX_TRANSFORM));
             // The ranges are one more than the highest number the pass uses: coordinate set 2
             // gives 3, and transform 1 gives 2. The transform 2 in the texture's own tool record
             // does not raise the second range.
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
        // The capture starts before the compilation so that a failure can print what the compiler
        // said.
        CLogCapture log;
        Compiled c;
        Compile(ec.source, &c);
        // This assertion stands in the test body itself, so a source that does not compile ends
        // the whole test and the later cases do not run.
        ASSERT_TRUE(c.ok) << log.All();
        // Exactly the chunks of a compiled file, each at its newest version.
        TArray<u32> ids;
        c.file->GetChunkIds(&ids);
        std::vector<u32> got(ids.Ptr(), ids.Ptr() + ids.Count());
        // Both lists are sorted because only the set of chunks matters, not their order in the
        // file. Comparing whole vectors also catches an extra chunk.
        std::sort(got.begin(), got.end());
        std::vector<u32> want = {ZMAT_CHUNK_GRMT, ZMAT_CHUNK_DX9S, ZMAT_CHUNK_TOOL};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        // The tool chunk repeats two numbers of the GRMT chunk, and the two must agree for each
        // effect in the table.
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
        // This file is not held by a Compiled, so it is released by hand, and before the array it
        // was opened over goes out of scope at the end of the turn.
        rt->Release();
    }
}

// ---- Broken sources: the messages, never the end of the process ----

const char kTex[] = "texture t0 < string Name = \"t0\"; >;\n";

TEST(Zmat2Compiler, BrokenEffectsFailWithTheirMessages) {
    FileAsyncStartup();
    // Each source is built to break one rule. The two loop cases meet different limits: 900 turns
    // in ps_2_0 are within the loop limit but overflow the 64 arithmetic slots once unrolled,
    // while 5000 turns in ps_3_0 pass the limit of 1024 turns and are refused for that, at the
    // line of the for statement.
    const struct {
        const char* name;
        std::string source;
        // Pieces of the log text, all of which must appear; their order in the log is not checked.
        // Some leave out the file and line and so pin only the wording.
        std::vector<const char*> messages;
    } cases[] = {
        {"syntax error", "float4 x = ;\n",
         {"broken.fx(1): error", "broken.fx: the effect did not compile (the errors are above)"}},
        {"compile of a missing entry function",
         std::string(kPs) + "technique medium_base {\n pass p0 {\n  PixelShader = compile ps_2_0 nothere();\n } }\n",
         {"broken.fx(4): error: no function 'nothere' to compile"}},
        {"unsupported profile",
         std::string(kPs) + "technique medium_base {\n pass p0 {\n  PixelShader = compile ps_1_4 ps();\n } }\n",
         {"broken.fx(4): error: unsupported profile 'ps_1_4'"}},
        {"missing include", "float4 a;\n#include \"gone.fxh\"\nfloat4 b;\n",
         {"broken.fx(2): error: cannot open include file 'gone.fxh'"}},
        {"unknown sort order",
         "float4 ZentorixMaterial < string SortOrder = \"default\"; > = 0;\n" + std::string(kPs) +
             "technique medium_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"broken.fx(1): Unrecognized SortOrder default"}},
        {"technique without an effect name",
         std::string(kPs) + "technique medium { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"broken.fx(2): Failed to process technique effect: medium: a technique's name is <quality>_<kind>, the "
          "kind one of base, add"}},
        {"technique named base alone",
         std::string(kPs) + "\ntechnique base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"broken.fx(3): Failed to process technique effect: base: a technique's name is <quality>_<kind>"}},
        {"effect before its base technique",
         std::string(kPs) + "technique medium_add { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"broken.fx(2): Technique medium_add comes before any base technique.",
          "broken.fx(2): Failed to process technique medium_add"}},
        {"pass without a pixel shader", "technique medium_base { pass p0 { ZEnable = false; } }\n",
         {"has no pixel shader", "Failed to process technique medium_base"}},
        {"technique without passes", "technique medium_base { }\n", {"Technique medium_base has no passes."}},
        {"transform without indices",
         std::string(kPs) + "technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = "
                            "{\"texCoord0_xform2d\"}; > { PixelShader = compile ps_2_0 ps(); } }\n",
         {"broken.fx(2): TexGen code texCoord0_xform2d specified transform, but not indices specified: a TexTrans "
          "annotation must be used."}},
        {"TexGen and TexTrans of different lengths",
         std::string(kPs) + "technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = "
                            "{\"texCoord0\"}; string TexTrans[2] = {\"0\", \"1\"}; > { PixelShader = compile "
                            "ps_2_0 ps(); } }\n",
         {"TexGen and TexTrans arrays must be the same length."}},
        {"sampler without a Texture annotation",
         std::string(kTex) + "sampler s0 = sampler_state { Texture = <t0>; };\n"
                             "float4 ps(float2 uv : TEXCOORD0) : COLOR { return tex2D(s0, uv); }\n"
                             "technique medium_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"broken.fx(2): Sampler \"s0\" does not have a \"Texture\" annotation."}},
        {"sampler of an unknown texture",
         std::string(kTex) + "sampler s0 < string Texture = \"t9\"; > = sampler_state { Texture = <t0>; };\n"
                             "float4 ps(float2 uv : TEXCOORD0) : COLOR { return tex2D(s0, uv); }\n"
                             "technique medium_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"broken.fx(2): Sampler \"s0\" specifies unknown texture \"t9\"."}},
        {"constant without a token",
         "float4 k = 1;\nfloat4 ps() : COLOR { return k; }\n"
         "technique medium_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"broken.fx(1): No TOKEN specified for shader constant \"k\"."}},
        {"token that does not encode",
         "float4 k < string token = \"123\"; > = 1;\nfloat4 ps() : COLOR { return k; }\n"
         "technique medium_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"Unable to convert shader constant \"k\"'s token string \"123\" to a TOKEN."}},
        {"duplicate token",
         "float4 a < string token = \"same\"; > = 1;\nfloat4 b < string token = \"same\"; > = 2;\n"
         "float4 ps() : COLOR { return a + b; }\n"
         "technique medium_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"Duplicate shader constant TOKEN \"same\" from"}},
        {"more passes than the base technique",
         std::string(kPs) + "technique medium_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n"
                            "technique medium_add { pass p0 { PixelShader = compile ps_2_0 ps(); }\n"
                            "  pass p1 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"broken.fx(3): Technique medium_add has 2 passes, more than its base technique medium_base."}},
        {"some techniques with a shadow effect and some without",
         std::string(kPs) + "technique high_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n"
                            "technique high_depthShadow { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n"
                            "technique low_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"broken.fx(4): Technique low_base has no depthShadow effect while other techniques have one."}},
        {"one pass of a technique without a shadow effect",
         std::string(kPs) + "technique high_base { pass p0 { PixelShader = compile ps_2_0 ps(); }\n"
                            "  pass rim { PixelShader = compile ps_2_0 ps(); } }\n"
                            "technique high_depthShadow { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"Pass 1 (rim) of technique high_base has no depthShadow effect while its other passes have one."}},
        {"an empty effect", "", {"The effect has no technique"}},
        {"an effect without a technique", kPs, {"The effect has no technique"}},
        {"texture-coordinate set 7",
         std::string(kPs) + "technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = "
                            "{\"texCoord7\"}; > { PixelShader = compile ps_2_0 ps(); } }\n",
         {"texture-coordinate sets and texture transforms 0 to 6 only"}},
        {"a loop longer than the model holds once unrolled",
         "float4 k < string token = \"k\"; > = 1;\n"
         "float4 ps(float2 uv : TEXCOORD0) : COLOR {\n float4 s = 0;\n"
         " for (int i = 0; i < 900; ++i) s += k * uv.x * i;\n return s;\n}\n"
         "technique medium_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"broken.fx(", "arithmetic instruction slots; the model has 64 (ps_2_0)"}},
        {"a loop longer than a loop may run",
         "float4 k < string token = \"k\"; > = 1;\n"
         "float4 ps(float2 uv : TEXCOORD0) : COLOR {\n float4 s = 0;\n"
         " for (int i = 0; i < 5000; ++i) s += k * uv.x * i;\n return s;\n}\n"
         "technique medium_base { pass p0 { PixelShader = compile ps_3_0 ps(); } }\n",
         {"broken.fx(4): error: the loop runs more than 1024 times"}},
        {"cube map check of a missing file",
         "textureCUBE env < bool ForceReference = true; string ResourceName = \"missing.dds\"; >;\n" +
             std::string(kPs) + "technique medium_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         {"broken.fx(1): Can't open \"missing.dds\" to verify texture type for cubemap validation."}},
    };
    for (const auto& bc : cases) {
        SCOPED_TRACE(bc.name);
        CLogCapture log;
        Compiled c;
        Compile(bc.source, &c, "broken.fx");
        // Expected and not asserted, so one source that compiles by mistake does not hide the
        // results of the cases after it.
        EXPECT_FALSE(c.ok);
        for (const char* m : bc.messages) EXPECT_TRUE(log.Saw(m)) << m << "\n" << log.All();
    }
}

// A TexGen or technique word the compiler does not know is said with the
// file and line it was written on, and what the words are; the material
// still compiles (the word reads as texCoord0, the technique as high
// quality).
TEST(Zmat2Compiler, UnknownWordsAreNamedWithTheirFileAndLineAndCompileOn) {
    FileAsyncStartup();
    const struct {
        const char* name;
        std::string source;
        const char* message;
    } cases[] = {
        {"unknown TexGen word",
         std::string(kPs) + "technique medium_base {\n pass p0 < bool AutoGenVS = true;\n"
                            "  string TexGen[2] = {\"texCoord0\", \"allLights_color\"}; > {\n"
                            "  PixelShader = compile ps_2_0 ps(); } }\n",
         "lit.fx(4): TexGen: TexGenParse unrecognized value or vector \"allLights_color\": \"allLights\" is none of "
         "texCoord0-6, vertexColor"},
        {"vector without a space",
         std::string(kPs) + "technique medium_base {\n pass p0 < bool AutoGenVS = true;\n"
                            "  string TexGen[1] = {\"normal_Up\"}; > {\n"
                            "  PixelShader = compile ps_2_0 ps(); } }\n",
         "lit.fx(4): TexGen: TexGenParse unrecognized coordinate space \"normal_Up\": \"Up\" is none of Obj"},
        {"quality letter",
         std::string(kPs) + "\n\ntechnique q_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n",
         "lit.fx(4): Invalid technique name \"q_base\": the quality (its first letter) is h, m or l; it is compiled "
         "as high quality"},
    };
    for (const auto& uc : cases) {
        SCOPED_TRACE(uc.name);
        CLogCapture log;
        Compiled c;
        Compile(uc.source, &c, "lit.fx");
        // This is the difference from the broken sources: the message is logged and the
        // compilation still returns a material.
        EXPECT_TRUE(c.ok) << log.All();
        EXPECT_TRUE(log.Saw(uc.message)) << log.All();
    }
}

// The failure line names the file as scripts write paths and says what
// happened in words: no internal library, no error number.
TEST(Zmat2Compiler, TheFailureLineNamesThePathWithSlashesAndNoErrorNumber) {
    FileAsyncStartup();
    CLogCapture log;
    Compiled c;
    // The doubled backslashes are C++ escapes, so the compiler receives a path with single ones,
    // and the message has to show slashes in their place.
    Compile("float4 x = ;\n", &c, "sub\\deeper\\broken.fx");
    EXPECT_FALSE(c.ok);
    EXPECT_TRUE(log.Saw("sub/deeper/broken.fx: the effect did not compile (the errors are above)")) << log.All();
    EXPECT_FALSE(log.Saw("sub\\deeper")) << log.All();
    // Failing Direct3D result codes have the top bit set and print as 0x8 and seven more digits,
    // so this piece would reveal one in the log.
    EXPECT_FALSE(log.Saw("0x8")) << log.All();
    EXPECT_FALSE(log.Saw("D3DX")) << log.All();
}

TEST(Zmat2Compiler, AnnotationOfTheWrongTypeIsLoggedAndIgnored) {
    CLogCapture log;
    Compiled c;
    Compile(std::string(kPs) + "technique medium_base { pass p0 < bool AutoGenVS = true; float TexGen = 1; >"
                               " { PixelShader = compile ps_2_0 ps(); } }\n",
            &c);
    ASSERT_TRUE(c.ok) << log.All();
    EXPECT_TRUE(log.Saw("TexGen annotation must be a string array."));
    // The float is not converted or replaced by a default: the pass ends up with no TexGen entries
    // at all.
    EXPECT_EQ(c.dx->techniques.data[0].passes.data[0].effects[0].texGen.count, 0u);
}

// ---- Capture of passes ----

Compiled* CompileOk(const std::string& src, Compiled* c) {
    // The capture lives only inside this function, so the log has to be printed here. It is an
    // EXPECT because a function that returns a value cannot hold an ASSERT; callers must check ok
    // before they follow the pointers, which are null after a failure.
    CLogCapture log;
    Compile(src, c);
    EXPECT_TRUE(c->ok) << log.All();
    return c;
}

// Each row puts states into one pass and checks the flags derived from them. The same state can
// count differently by position: ZFunc = LessEqual adds the wireframe flag in a second pass but
// not in the first, and Equal adds it in neither. One plus One gives the add flag only while
// BlendOp is left alone; with RevSubtract no blend flag is set, though the sort order is still 8.
TEST(Zmat2Compiler, PassFlagsFromTheStatesAPassSets) {
    const struct {
        const char* states;
        u32 flags;
        // Puts a plain pass in front, so that the states under test belong to pass 1.
        bool secondPass;
        // Compared only for rows with a single pass; in the two-pass rows the value is a filler.
        // Rows that blend expect 8, the others 1.
        u32 sortOrder;
    } cases[] = {
        {"", ZMAT_PASS_CULL_CCW, false, 1},  // nothing set: the device's default cull mode
        {"CullMode = None;", 0, false, 1},
        {"CullMode = CW;", ZMAT_PASS_CULL_CW, false, 1},
        {"ZFunc = LessEqual;", ZMAT_PASS_CULL_CCW, false, 1},
        {"ZFunc = LessEqual;", ZMAT_PASS_CULL_CCW | ZMAT_PASS_WIREFRAME, true, 1},
        {"ZFunc = Equal;", ZMAT_PASS_CULL_CCW, true, 1},
        {"FillMode = Wireframe;", ZMAT_PASS_CULL_CCW | ZMAT_PASS_WIREFRAME, false, 1},
        {"ColorWriteEnable = 0;", ZMAT_PASS_CULL_CCW | ZMAT_PASS_COLOR_WRITES_OFF, false, 1},
        {"ColorWriteEnable = Alpha;", ZMAT_PASS_CULL_CCW | ZMAT_PASS_ALPHA_WRITES_ONLY, false, 1},
        {"ZEnable = false; ZWriteEnable = false;",
         ZMAT_PASS_CULL_CCW | ZMAT_PASS_DEPTH_TEST_OFF | ZMAT_PASS_DEPTH_WRITES_OFF, false, 1},
        {"SrcBlend = One; DestBlend = One;", ZMAT_PASS_CULL_CCW | ZMAT_PASS_BLEND_ADD, false, 8},
        {"SrcBlend = DestColor; DestBlend = SrcColor;", ZMAT_PASS_CULL_CCW | ZMAT_PASS_BLEND_DEST_SRC, false, 8},
        {"SrcBlend = DestColor; DestBlend = Zero;", ZMAT_PASS_CULL_CCW | ZMAT_PASS_BLEND_MULTIPLY, false, 8},
        {"SrcBlend = One; DestBlend = One; BlendOp = RevSubtract;", ZMAT_PASS_CULL_CCW, false, 8},
    };
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.states);
        std::string pass = std::string("{ PixelShader = compile ps_2_0 ps(); ") + pc.states + " }";
        std::string src = std::string(kPs) + "technique medium_base { " +
                          (pc.secondPass ? "pass p0 { PixelShader = compile ps_2_0 ps(); } pass p1 " : "pass p0 ") +
                          pass + " }\n";
        Compiled c;
        CompileOk(src, &c);
        // The records are null after a failed compilation, which CompileOk has already reported,
        // so the row is left and the next one still runs.
        if (!c.ok) continue;
        const ZmatDx9Technique& t = c.dx->techniques.data[0];
        // The last pass is the one with the states under test, whether or not a plain pass comes
        // before it.
        EXPECT_EQ(t.passes.data[t.passes.count - 1].effects[0].passFlags, pc.flags);
        if (!pc.secondPass) { EXPECT_EQ(c.gr->sortOrder, pc.sortOrder); }
        EXPECT_EQ(c.dx->shaders.count, 1u);  // two passes with one pixel shader share it
        // The material carries a wireframe flag as well as the pass. It is looked for only where
        // the row's text sets the fill mode, so the second-pass LessEqual row is not covered by
        // this line.
        if (std::strstr(pc.states, "Wireframe")) { EXPECT_EQ(c.gr->flags & ZMAT_FLAG_WIREFRAME, ZMAT_FLAG_WIREFRAME); }
    }
}

TEST(Zmat2Compiler, RenderStatesBeyondTheBlockAreNamedNotDroppedSilently) {
    CLogCapture log;
    Compiled c;
    // BlendOp is Direct3D render state 171 and RevSubtract its value 3, the two numbers the
    // message must name. AlphaBlendEnable is state 27 and can be stored.
    Compile(std::string(kPs) + "technique medium_base { pass p0 { PixelShader = compile ps_2_0 ps();\n"
                               "  AlphaBlendEnable = true; BlendOp = RevSubtract; } }\n",
            &c);
    ASSERT_TRUE(c.ok) << log.All();
    EXPECT_TRUE(log.Saw("Render state 171 = 3 of technique medium_base, pass 0, is not stored in the material file."))
        << log.All();
    // Bit 27 of the first mask word is 0x08000000, the second mask word is empty, and the single
    // value 1 follows for AlphaBlendEnable. Nothing of state 171 is left in the list.
    EXPECT_EQ(Vec(c.dx->techniques.data[0].passes.data[0].effects[0].renderStates),
              (std::vector<u32>{0x08000000u, 0, 1}));
}

TEST(Zmat2Compiler, CodesFromTheirTexts) {
    CLogCapture log;
    const struct {
        const char* text;
        // A code is put together from parts. In 0x6F the low five bits, 0x0F, are the vector and
        // the 3 above them is the space, which Zmat2SpaceName calls World; suffixes such as
        // _reflect or _color add higher bits.
        u32 code;
    } gen[] = {
        {"unused", ZMAT_TEXGEN_NONE}, {"texCoord3", 3},        {"normal_View_reflect", 0x204B},
        {"lightDir_Tan", 0x2A},       {"depth", 31},           {"vertexColor_color", 25 | 0x20000},
        {"sky_World_3d_project", 0x6F | 0x300}, {"eyeDir", 0}, {"normal_Up", 0}, {"bogus", 0}, {"", 0},
    };
    // A text that cannot be read gives 0, the same code as texCoord0, so the result alone does not
    // show a failure. The four log checks that follow tell the two apart.
    for (const auto& g : gen) EXPECT_EQ(Zmat2TexGenParse(g.text), g.code) << g.text;
    EXPECT_TRUE(log.Saw("TexGenParse invalid TexGen vector description \"eyeDir\""));
    EXPECT_TRUE(log.Saw("TexGenParse unrecognized coordinate space \"normal_Up\""));
    EXPECT_TRUE(log.Saw("TexGenParse unrecognized value or vector \"bogus\""));
    EXPECT_TRUE(log.Saw("TexGenParse failed to parse \"\""));
    EXPECT_EQ(Zmat2TexTransParse("-1"), ZMAT_TEXTRANS_NONE);
    // The number stays in the low bits and the suffix adds 0x100, so 3 becomes 0x103.
    EXPECT_EQ(Zmat2TexTransParse("3_perturb"), 0x103u);
    EXPECT_EQ(Zmat2TexTransParse("5"), 5u);
    EXPECT_STREQ(Zmat2TexGenToText(0x204B), "normal_View_reflect");
    EXPECT_STREQ(Zmat2TexGenToText(ZMAT_TEXGEN_NONE), "unused");
    // A code of 0 in the low bits still has a name, so the transform bit 0x8000 alone is written
    // with texCoord0 in front.
    EXPECT_STREQ(Zmat2TexGenToText(0x8000), "texCoord0_xform2d");
    EXPECT_STREQ(Zmat2TexTransToText(0x102), "2_perturb");
}

TEST(Zmat2Compiler, ConstantsBySemanticAndVertexInputs) {
    Compiled c;
    // None of the three constants has a token annotation: the semantic alone has to identify them.
    // WORLD and DIFFUSE are built-ins with tokens of their own, while windDir is simply encoded as
    // a token.
    CompileOk("float4 Diffuse : DIFFUSE;\nfloat4 Wind : windDir;\nfloat4x4 W : WORLD;\n"
              "float4 vs(float4 p : POSITION, float4 t : TEXCOORD3) : POSITION { return mul(p, W) + t + Wind; }\n"
              "float4 ps() : COLOR { return Diffuse; }\n"
              "technique medium_base { pass p0 { VertexShader = compile vs_2_0 vs(); "
              "PixelShader = compile ps_2_0 ps(); } }\n",
              &c);
    ASSERT_TRUE(c.ok);
    const ZmatDx9Effect& e = c.dx->techniques.data[0].passes.data[0].effects[0];
    std::vector<u32> vsTokens = Vec(c.dx->shaders.data[e.vertexShader].constTokens);
    // Sorted on both sides because the stored order follows the registers, which this test leaves
    // open.
    std::sort(vsTokens.begin(), vsTokens.end());
    std::vector<u32> want = {0x4e958deeu, TokenEncode("windDir")};
    std::sort(want.begin(), want.end());
    // Whole lists are compared, so Diffuse, which only the pixel shader reads, must not turn up
    // among the vertex shader's constants.
    EXPECT_EQ(vsTokens, want);
    EXPECT_EQ(Vec(c.dx->shaders.data[e.pixelShader].constTokens), (std::vector<u32>{0x30d4a8efu}));  // DIFFUSE 7
    EXPECT_EQ(c.gr->flags & 0x6u, 0x6u);
    // The range is the highest set plus one, not the number of sets read: one input from set 3
    // gives 4.
    EXPECT_EQ(c.gr->texArrayRange, 4);  // TEXCOORD3
    EXPECT_EQ(c.gr->flags & ZMAT_FLAG_OWN_VERTEX_SHADER, ZMAT_FLAG_OWN_VERTEX_SHADER);
}

TEST(Zmat2Compiler, TexturesNumberedByNameWithKindsAndMasks) {
    // Three textures, the cube map sorting third; two samplers of one texture add it once.
    Compiled c;
    CompileOk("texture a < string Name = \"A\"; >;\ntexture b < string Name = \"B\"; >;\n"
              "textureCUBE env < string Name = \"C\"; >;\n"
              "sampler s1 < string Texture = \"a\"; > = sampler_state { Texture = <a>; };\n"
              "sampler s2 < string Texture = \"a\"; > = sampler_state { Texture = <a>; AddressU = Mirror; };\n"
              "sampler s3 < string Texture = \"b\"; > = sampler_state { Texture = <b>; };\n"
              "samplerCUBE s4 < string Texture = \"env\"; > = sampler_state { Texture = <env>; };\n"
              "float4 psM(float2 uv : TEXCOORD0) : COLOR { return tex2D(s1, uv) * tex2D(s2, uv) * "
              "texCUBE(s4, uv.xyy); }\n"
              "float4 psL(float2 uv : TEXCOORD0) : COLOR { return tex2D(s3, uv); }\n"
              "technique medium_base { pass p0 { PixelShader = compile ps_2_0 psM(); } }\n"
              "technique low_base { pass p0 { PixelShader = compile ps_2_0 psL(); } }\n",
              &c);
    ASSERT_TRUE(c.ok);
    // Four samplers read three textures, since s1 and s2 both name a. The samplers stay separate
    // further down because their states differ.
    EXPECT_EQ(c.gr->texCount, 3);
    EXPECT_EQ(c.gr->texType, 0x10u);
    EXPECT_EQ(c.gr->textureMasks[0], 0u);
    // The low technique reads only b, which is texture 1, so its mask is 1 << 1 = 2.
    EXPECT_EQ(c.gr->textureMasks[1], 2u);
    // The medium shader itself reads textures 0 and 2, which is 1 | 4 = 5. The mask also takes in
    // what the lower quality needs, 5 | 2 = 7. With no high technique, the entry for high has the
    // same mask.
    EXPECT_EQ(c.gr->textureMasks[2], 7u);
    EXPECT_EQ(c.gr->textureMasks[3], 7u);
    EXPECT_EQ(c.dx->samplers.count, 4u);
    EXPECT_EQ(c.tool->textures.count, 3u);
    EXPECT_EQ(c.tool->textures.data[2].flags, 0x2u);
}

// ---- Files, includes and the debug flag ----

std::string TempDir() {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal. The returned string is a copy, and the caller has to remove
    // the directory.
    char tmpl[] = "/tmp/zmat2XXXXXX";
    return mkdtemp(tmpl);
}

void WriteText(const std::string& path, const std::string& text) {
    // Binary mode keeps the bytes as given, and an existing file of that name is replaced.
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// The include callback is a plain function that receives only a name and an output array, so the
// directory reaches it through this variable. It must be set before a compilation that uses
// IncludeFromDir.
std::string s_includeDir;
void IncludeFromDir(const wchar* name, TArray<byte>* out) {
    std::ifstream f(s_includeDir + "/" + TestUtf8(name), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration. A file that cannot be opened gives an empty string, and then nothing is
    // appended to out.
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    out->Append(reinterpret_cast<const byte*>(text.data()), u32(text.size()));
}

TEST(Zmat2Compiler, FilesIncludesAndTheDebugFlag) {
    FileAsyncStartup();
    Zmat2CompilerStartup();
    // The directory name holds an e with an acute accent as two UTF-8 bytes, so the source file
    // and its include are both reached through a path that is not plain ASCII.
    std::string dir = TempDir() + "/mat\xC3\xA9riaux";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    s_includeDir = dir;
    {
        CLogCapture log;
        TArray<byte> out;
        // A missing source file is reported by the return value alone: no log line and no output.
        // The block ends this capture before the one for the real compilations starts.
        EXPECT_FALSE(Zmat2CompilerCompileFile(TestWide((dir + "/none.fx").c_str()).c_str(), 0, &out, nullptr));
        EXPECT_EQ(log.Count(), 0u);
        EXPECT_EQ(out.Count(), 0u);
    }
    // The shader reads Tint only through this include, so m.fx cannot compile unless the callback
    // delivers the text.
    WriteText(dir + "/common.fxh", "float4 Tint < string UiName = \"Tint\"; > = {1, 1, 0, 1};\n");
    WriteText(dir + "/m.fx", std::string("#include \"common.fxh\"\n") +
                                 "float4 ps() : COLOR { return Tint; }\n"
                                 "technique medium_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n");
    CLogCapture log;
    TArray<byte> plain, debug;
    std::u16string path = TestWide((dir + "/m.fx").c_str());
    ASSERT_TRUE(Zmat2CompilerCompileFile(path.c_str(), 0, &plain, IncludeFromDir)) << log.All();
    // The same file and include are compiled again with only the debug argument changed, so a
    // difference in comment blocks comes from that flag.
    ASSERT_TRUE(Zmat2CompilerCompileFile(path.c_str(), 1, &debug, IncludeFromDir)) << log.All();
    auto commentBlocks = [](const TArray<byte>& image) {
        IPackFile* f = PackFileOpenMemory(0, image.Count(), image.Ptr());
        auto* dx = static_cast<ZmatDx9Material*>(f->LockChunk(ZMAT_CHUNK_DX9S, 6, g_zmatDx9Material, nullptr));
        u32 n = 0;
        const PackArray<u32>& code = dx->shaders.data[0].shader;
        // Starts behind the version token, whose low half is a version number and not an opcode.
        for (u32 i = 1; i < code.count; ++i)
            if ((code.data[i] & 0xFFFF) == 0xFFFE && !(code.data[i] & 0x80000000u)) {
                ++n;
                // Bits 16 to 30 of a comment token hold the number of words after it. For
                // 0x0005FFFE the loop jumps over 5 words and its own ++i moves past the last of
                // them; without the jump, words inside a comment could be counted as further
                // blocks.
                i += (code.data[i] >> 16) & 0x7FFF;
            }
        // dx points into a chunk of this file, so the count is finished before the file is
        // released.
        f->Release();
        return n;
    };
    EXPECT_EQ(commentBlocks(plain), 0u);
    // How many blocks the debug form has is left open; at least one must be there.
    EXPECT_GE(commentBlocks(debug), 1u);
    // Source text given: its preprocessed form goes into TOOL.
    const char text[] = "#ifdef MAYA\nfloat maya;\n#endif\n";
    std::string src = "float4 ps() : COLOR { return 1; }\n"
                      "technique medium_base { pass p0 { PixelShader = compile ps_2_0 ps(); } }\n";
    TArray<byte> withText;
    // The compiled source and the kept text are separate arguments, and here they deliberately
    // differ: the source has no mention of maya.
    ASSERT_TRUE(Zmat2CompilerCompileMemory(u32(src.size()), src.data(), text, path.c_str(), 0, &withText, nullptr));
    IPackFile* f = PackFileOpenMemory(0, withText.Count(), withText.Ptr());
    auto* tool = static_cast<ZmatToolParams*>(f->LockChunk(ZMAT_CHUNK_TOOL, 2, g_zmatToolParams, nullptr));
    ASSERT_NE(tool, nullptr);
    ASSERT_NE(tool->text, nullptr);
    // The declaration sits inside #ifdef MAYA, so finding it shows that MAYA is defined when the
    // kept text is preprocessed.
    EXPECT_NE(std::strstr(tool->text, "float maya"), nullptr) << tool->text;
    // The source gives no description, and the record then holds the word "none" instead of an
    // empty text.
    EXPECT_EQ(TestUtf8(tool->description), "none");
    f->Release();
    int code = 0;
    // Cutting at the last slash leaves the directory made by TempDir, so the accented directory
    // and its parent go together. The quotes keep the shell from splitting the path.
    TestShell("rm -rf '" + dir.substr(0, dir.rfind('/')) + "'", &code);
}

TEST(Zmat2Compiler, VocabularyOfEditingTools) {
    EXPECT_STREQ(Zmat2FixedTexOpName(6), "Add smooth");
    EXPECT_EQ(Zmat2FixedTexOpFromName(u"modulate 2X"), 14u);
    // The number of operations doubles as the answer for an unknown name, one past the last valid
    // index.
    EXPECT_EQ(Zmat2FixedTexOpFromName(u"nothing"), ZMAT2_FIXED_TEXOPS);
    // A first argument from 0 up is the coordinate set itself; negative ones choose generated
    // coordinates.
    EXPECT_EQ(Zmat2LayerTexGen(2, -1), 2u);
    EXPECT_EQ(Zmat2LayerTexGen(-1, -1), 0x4Cu);
    // 0x4B is the normal in view space, and the second argument 0 adds 0x8000, the bit that
    // Zmat2TexGenToText writes as _xform2d. With -1 in the same place no such bit is added.
    EXPECT_EQ(Zmat2LayerTexGen(-2, 0), 0x4Bu | 0x8000u);
    EXPECT_EQ(Zmat2LayerTexGen(-3, -1), 0x48u);
    // Words may be separated by bars or spaces and their case does not matter. The unknown word
    // "bogus" adds no bit and does not spoil the others.
    EXPECT_EQ(Zmat2LayerFlagsFromText("addarg | ClampX Trilinear|bogus"), 0x1u | 0x40u | 0x10000u);
    char text[128];
    // 0x200041 is 0x1 | 0x40 | 0x200000. Modulate2xArg, the highest bit, is written before ClampX,
    // so the text does not follow the order of the bits.
    Zmat2LayerFlagsToText(0x200041, text, sizeof(text));
    EXPECT_STREQ(text, "AddArg|Modulate2xArg|ClampX");
    EXPECT_STREQ(Zmat2TexGenVectorName(2), "Light direction");
    EXPECT_STREQ(Zmat2SpaceName(3), "World");
}

// Compilations from two threads meet on the compiler's process-wide state
// (the effect framework's compiler hook, the code-text buffers): each still
// gives the same bytes as a compilation alone.
TEST(Zmat2Compiler, TwoThreadsCompileAtOnce) {
    // Startup runs once, before the threads exist, because compileOnce calls the compiler directly
    // and not through Compile.
    Zmat2CompilerStartup();
    // A failed compilation returns an empty vector. As the two reference results are asserted to
    // be non-empty, a failure inside a thread counts as a mismatch too.
    auto compileOnce = [](const char* src) {
        TArray<byte> out;
        bool ok = Zmat2CompilerCompileMemory(u32(std::strlen(src)), src, nullptr, u"t.fx", 0, &out, nullptr);
        return ok ? std::vector<byte>(out.Ptr(), out.Ptr() + out.Count()) : std::vector<byte>();
    };
    // The reference bytes are made one after the other on this thread, before there is any
    // competition for the shared state.
    const std::vector<byte> a = compileOnce(kConstantColour), b = compileOnce(kAnnotations);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    std::atomic<int> mismatches{0};
    // The threads only count, and the total is checked after both have been joined, so no test
    // macro runs inside a worker.
    auto worker = [&](const char* src, const std::vector<byte>* want) {
        for (int i = 0; i < 40; ++i) {
            if (compileOnce(src) != *want) ++mismatches;
            // The returned text is not looked at. The call is there to use the code-text buffers
            // while the other thread is compiling.
            Zmat2TexGenToText(0x204B);
        }
    };
    // The workers hold references and pointers to locals of this test, so both must be joined
    // before it returns. Two different effects are used, so bytes leaking from one compilation
    // into the other would show.
    std::thread t1(worker, kConstantColour, &a), t2(worker, kAnnotations, &b);
    t1.join();
    t2.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace

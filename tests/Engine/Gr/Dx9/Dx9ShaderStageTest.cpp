// Fixed-function stage shaders on the recording device: the blocks each pass
// compiles to, re-planning with fewer records, the blend table's alpha test,
// failing ops, texture-coordinate words, and the exact calls of a pass.
#include "Dx9ShaderFixture.h"
#include "Engine/Gr/Dx9/Dx9ShaderStage.h"
#include "Engine/Gr/GrId.h"
#include "Engine/Gr/GrStage.h"

namespace {

using namespace Dx9ShaderTest;

// Compiles planned stage records into Direct3D 9 fixed-function state blocks and checks the
// blocks, the pass flags and the device calls they cause. Scripted makes a core shader whose
// planner replays given passes, Make compiles it through the context by its id, and View reads one
// compiled pass back. A block starts with mask words, one for stage and sampler states and two for
// render states, followed by one value per set bit in ascending state order. States whose value is
// the default are left out, so the expected maps hold just the differences. The tests change the
// adapter's limits before Make, because plan and blocks are fixed there.
class StageShaderTest : public Dx9ShaderFixture {
protected:
    ScriptedShader* Scripted(u32 flags, const std::vector<std::vector<GrStageDef>>& passes) {
        return Keep(new ScriptedShader(flags, FixedPlan(passes)));
    }
    IDx9::CDxShader* Make(CIGrShader* core) { return IDxShaderStageCreate(m_context, u32(core->m_id)); }
    // The view starts zeroed, so when the inspection fails the test reports it and goes on with
    // empty counts and null blocks instead of stray values.
    DxStagePassView View(IDx9::CDxShader* shader, u32 pass = 0) {
        DxStagePassView view = {};
        EXPECT_TRUE(IDxShaderStageInspect(shader, pass, &view));
        return view;
    }
};

TEST_F(StageShaderTest, TwoLayerModulateOnTwoStagesIsOnePassOfThreeRecords) {
    // Two stages let the planner use three records: one for each texture layer and one for the
    // terminator.
    m_context->adapter.textureStages = 2;
    const u32 ops[2] = {GR_TEXOP_LOAD, GR_TEXOP_MODULATE};
    CIGrShaderNormal* core = Keep(IGrShaderNormalCreate(2, ops, nullptr, nullptr, 0x4));
    IDx9::CDxShader* shader = Make(core);
    ASSERT_TRUE(shader->IsValid());
    EXPECT_EQ(shader->GetPassCount(), 1u);
    // Creating the shader also registers it under the core's id, both as a resident id of the
    // device and in the context's shader array. The end of the test checks that deletion takes it
    // out again.
    EXPECT_TRUE(GrIdIsResident(m_context->deviceId, DDI_ID_SHADER, u32(core->m_id)));
    EXPECT_EQ(m_context->shaderArray[u32(core->m_id)], shader);

    const DxStagePassView v = View(shader);
    ASSERT_EQ(v.recordCount, 3u);
    EXPECT_EQ(v.bufferOp, 0u);
    EXPECT_EQ(v.passFlags, 0u);
    // A record without texture coordinates, here the terminator, carries 0xFFFFFFFF as its
    // coordinate word, and -1 as its layer below.
    EXPECT_EQ(Words(v.texGen, 3), (std::vector<u32>{0, 0, 0xFFFFFFFF}));
    EXPECT_EQ(v.texLayers[0], 0);
    EXPECT_EQ(v.texLayers[1], 1);
    EXPECT_EQ(v.texLayers[2], -1);
    // Stage 0 selects the texture (its colour-op default is modulate), stage 1 modulates.
    EXPECT_EQ(States(v.stageBlock[0], 1).at(D9TSS_COLOROP), u32(D9TOP_SELECTARG1));
    EXPECT_EQ(States(v.stageBlock[1], 1).at(D9TSS_COLOROP), u32(D9TOP_MODULATE));
    // In Direct3D's numbering 5, 6 and 7 are the magnification, minification and mip filters, so
    // this is linear filtering within a mip level and point selection between levels.
    EXPECT_EQ(States(v.samplerBlock[0], 1), (std::map<u32, u32>{{5, 2}, {6, 2}, {7, 1}}));
    // A lone zero mask names no state, so applying it drops the stage to its defaults. From stage
    // 1 on the default colour op is 1, disable, which is what stops the cascade.
    EXPECT_EQ(Words(v.stageBlock[2], v.stageWords[2]), std::vector<u32>{0}) << "the cascade ends at the terminator";
    EXPECT_EQ(Words(v.samplerBlock[2], v.samplerWords[2]), std::vector<u32>{0});
    // No blend states: culling counter-clockwise is the default, only the stencil replace remains.
    EXPECT_EQ(Words(v.renderBlock, v.renderWords), (std::vector<u32>{0, 1u << (55 - 32), 3}));

    // Applying it sets the blocks through the cache; a second time sets nothing.
    const TArray<DxConstBinding>* constants = reinterpret_cast<const TArray<DxConstBinding>*>(1);
    // The outputs start with values the call has to replace: passFlags 9 must become 0, and the
    // bogus constants pointer must become null.
    u32 stages = 0, texGenCount = 0, passFlags = 9;
    const i32* layers = nullptr;
    const u32* texGen = nullptr;
    ASSERT_EQ(shader->ApplyPass(0, 0, &constants, &stages, &layers, &texGenCount, &texGen, &passFlags), 1u);
    EXPECT_EQ(constants, nullptr);
    EXPECT_EQ(stages, 2u);
    EXPECT_EQ(texGenCount, 2u);
    // These two compare addresses, not contents: ApplyPass hands out the same arrays the
    // inspection shows and makes no copy.
    EXPECT_EQ(layers, v.texLayers);
    EXPECT_EQ(texGen, v.texGen);
    EXPECT_EQ(passFlags, 0u);
    const std::string calls = Calls();
    // Op 2 has to be sent for stage 0 because its default is modulate (4). Stage 1 starts at
    // disable (1), so there modulate is the change.
    EXPECT_NE(calls.find("SetTextureStageState(0, 1, 0x2)\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("SetTextureStageState(1, 1, 0x4)\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("SetSamplerState(1, 5, 0x2)\nSetSamplerState(1, 6, 0x2)\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("SetRenderState(55, 0x3)\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("SetPixelShader"), std::string::npos) << "no pixel shader was set";
    // State 19 is the source blend factor. Buffer op 0 leaves blending alone, so it must not
    // appear.
    EXPECT_EQ(calls.find("SetRenderState(19"), std::string::npos) << calls;
    ASSERT_EQ(shader->ApplyPass(0, 0, &constants, &stages, &layers, &texGenCount, &texGen, &passFlags), 1u);
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(shader->ApplyPass(1, 0, &constants, &stages, &layers, &texGenCount, &texGen, &passFlags), 0u)
        << "no second pass";

    // GetPassInfo answers without applying the pass. The start values differ from the expected
    // ones, so vsId 0xFFFFFFFF, meaning no vertex shader, must really have been written.
    u32 vsId = 0, genFlags = 9, count = 0;
    shader->GetPassInfo(0, 0, &vsId, &genFlags, &count, &texGen);
    EXPECT_EQ(vsId, 0xFFFFFFFFu);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(texGen, v.texGen);

    // Deleting the shader must clear its array slot and unlink it from the context's list. The
    // core shader outlives it, so its id can still be read here.
    delete shader;
    EXPECT_EQ(m_context->shaderArray[u32(core->m_id)], nullptr);
    EXPECT_EQ(m_context->shaderListHead, nullptr);
}

TEST_F(StageShaderTest, APassTheDeviceCannotTakeIsPlannedAgainWithFewerRecords) {
    // Three records or more give a stage without a fixed-function form
    // (colour op 1); two records are a plain texture.
    m_context->adapter.textureStages = 3;
    // The planner fills whatever capacity it is offered. Capacity 4 gives the texture, two effect
    // records and the terminator; capacity 2 skips the loop and leaves the texture and the
    // terminator.
    auto* core = Keep(new ScriptedShader(0x4, [](u32, u32 capacity, std::vector<GrStageDef>* records, bool* last) {
        *last = true;
        records->push_back(Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD, 0, 0));
        for (u32 i = 2; i < capacity; ++i)
            records->push_back(Textured(GR_TEXOP_LOAD_ALPHA, GR_TEXOP_FIRST_EFFECT, 0, i32(i) - 1));
        records->push_back(Term(0));
        return true;
    }));
    IDx9::CDxShader* shader = Make(core);
    // Three stages allow four records. The plans with four and three records contain the
    // unsupported colour op, so each is thrown away and asked for again one record smaller, until
    // two records compile.
    EXPECT_EQ(core->capacities, (std::vector<u32>{4, 3, 2}));
    ASSERT_EQ(shader->GetPassCount(), 1u);
    const DxStagePassView v = View(shader);
    EXPECT_EQ(v.recordCount, 2u);
    EXPECT_EQ(v.texLayers[0], 0);

    // A device with eight stages or more still plans with at most eight records.
    m_context->adapter.textureStages = 12;
    auto* wide = Scripted(0x4, {{Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD), Term(0)}});
    // Only the capacity the planner was asked for matters here, so the shader is deleted at once.
    // Twelve stages would allow 13 records, and the limit cuts that to 8.
    delete Make(wide);
    EXPECT_EQ(static_cast<ScriptedShader*>(wide)->capacities, std::vector<u32>{8});
}

TEST_F(StageShaderTest, ColourOpLoadAlphaFailsThePassAndAFailedPassLeavesTheShaderInvalid) {
    m_context->adapter.textureStages = 4;
    // The retry counts down from the records the failed plan used, not from the capacity offered.
    // This plan used two of five, and one record less would leave just the terminator, so the
    // planner is not asked again.
    auto* first = Scripted(0x4, {{Textured(GR_TEXOP_LOAD_ALPHA, GR_TEXOP_LOAD), Term(0)}});
    IDx9::CDxShader* a = Make(first);
    EXPECT_FALSE(a->IsValid());
    EXPECT_EQ(a->GetPassCount(), 0u);
    EXPECT_EQ(static_cast<ScriptedShader*>(first)->capacities, std::vector<u32>{5})
        << "one stage less than one stage is none";
    DxStagePassView view;
    EXPECT_FALSE(IDxShaderStageInspect(a, 0, &view));

    // The second pass failing (alpha op 9 has no form either) loses the whole shader.
    auto* second = Scripted(0x4, {{Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD), Term(0)},
                                  {Textured(GR_TEXOP_MODULATE, 9), Term(GR_TEXOP_MODULATE)}});
    IDx9::CDxShader* b = Make(second);
    // The first pass compiles on its own, yet the pass count is 0: a shader is kept whole or not
    // at all, so a caller can't draw half of it.
    EXPECT_EQ(b->GetPassCount(), 0u);
    // The outputs stay uninitialised on purpose: a return of 0 means no pass was applied, and
    // nothing else may be read then.
    const TArray<DxConstBinding>* constants;
    u32 stages, texGenCount, passFlags;
    const i32* layers;
    const u32* texGen;
    EXPECT_EQ(b->ApplyPass(0, 0, &constants, &stages, &layers, &texGenCount, &texGen, &passFlags), 0u);
    EXPECT_EQ(Calls(), "");

    // A planner failure fails the pass at once.
    auto* refusing = Keep(new ScriptedShader(0x4, [](u32, u32, std::vector<GrStageDef>*, bool*) { return false; }));
    IDx9::CDxShader* c = Make(refusing);
    EXPECT_FALSE(c->IsValid());
    // A single request shows that a refusal is not retried with a smaller capacity. Smaller plans
    // are for records the device cannot take.
    EXPECT_EQ(refusing->capacities, std::vector<u32>{5});
}

TEST_F(StageShaderTest, BufferOpsBlendAndTestAlphaAsTheTableSays) {
    m_context->adapter.textureStages = 2;
    constexpr u32 B = 0x40000;  // boolean alpha
    // Factors and compare functions are Direct3D's numbers. Op 7 blends source alpha (5) with its
    // inverse (6) and keeps pixels with alpha >= 1 (func 7), dropping those that would change
    // nothing. Op 8 is the mirror image: alpha <= 254 (func 4). Boolean alpha moves the limits to
    // 0xC0 and 0x3F, which add up to 255.
    const struct {
        u32 op, texFlags, src, dst;
        bool test;
        u32 ref, func;
    } cases[] = {
        {7, 0, 5, 6, true, 1, 7},      {7, B, 5, 6, true, 0xC0, 7},  {8, 0, 6, 5, true, 254, 4},
        {8, B, 6, 5, true, 0x3F, 4},   {1, 0, 2, 1, true, 0x80, 7},  {2, 0, 2, 1, true, 0x7F, 4},
        {5, B, 2, 5, true, 0, 7},      {4, 0, 5, 2, true, 1, 7},     {3, 0, 2, 2, false, 0, 0},
        {13, 0, 9, 1, false, 0, 0},    {14, 0, 9, 3, false, 0, 0},   {11, 0, 2, 6, false, 0, 0},
        {12, 0, 6, 2, true, 1, 7},     {15, 0, 1, 4, false, 0, 0},   {16, 0, 1, 2, false, 0, 0},
        {23, 0, 1, 1, false, 0, 0},    {6, 0, 2, 4, false, 0, 0},    {9, 0, 3, 4, false, 0, 0},
        {10, 0, 4, 3, false, 0, 0},    {22, 0, 6, 5, true, 1, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("buffer op " + std::to_string(c.op) + (c.texFlags ? " boolean alpha" : ""));
        EXPECT_EQ(IDxShaderStageBlend(c.op).source, c.src);
        // Shader flag 0x10 leaves culling off, which is where the 22 = 1 in every expected map
        // comes from.
        auto* core = Scripted(0x10, {{Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD, c.texFlags), Term(c.op)}});
        IDx9::CDxShader* shader = Make(core);
        ASSERT_TRUE(shader->IsValid());
        const DxStagePassView v = View(shader);
        EXPECT_EQ(v.bufferOp, c.op);
        // The map begins with the full set of states and is then reduced to what a block stores.
        // For op 1 the factors one (2) and zero (1) are the defaults, so 19 and 20 vanish while 27
        // = 1 stays.
        std::map<u32, u32> expected = {{19, c.src}, {20, c.dst}, {27, 1}, {22, 1}, {55, 3}};
        if (c.test) {
            expected[15] = 1;
            expected[24] = c.ref;
            expected[25] = c.func;
        }
        for (auto it = expected.begin(); it != expected.end();)  // defaults are left out
            it = IDxShaderGetDefaultRenderState(it->first) == it->second ? expected.erase(it) : std::next(it);
        EXPECT_EQ(States(v.renderBlock, 2), expected);
        delete shader;
    }
    // Buffer op 0 sets no blend at all; culling, stencil and wireframe come from the flags.
    const struct {
        // The same bit means different things in the two flag words: 0x400000 on the terminator
        // sets state 8 to 2, wireframe fill, while on the shader it makes the stencil pass op 5
        // instead of the usual 3.
        u32 shaderFlags, termFlags;
        // Flag 0x800000 makes the shader test the stencil instead of writing it: 56 changes and
        // the pass op in 55 stays at its default, so it is absent.
        std::map<u32, u32> states;
    } flags[] = {
        {0x4, 0, {{55, 3}}},
        {0x8, 0, {{22, 2}, {55, 3}}},
        {0x0, 0x400000, {{8, 2}, {22, 1}, {55, 3}}},
        {0x4 | 0x200000, 0, {{55, 4}}},
        {0x4 | 0x400000, 0, {{55, 5}}},
        {0x4 | 0x800000, 0, {{56, 2}}},
    };
    for (const auto& f : flags) {
        SCOPED_TRACE("shader flags " + std::to_string(f.shaderFlags));
        IDx9::CDxShader* shader = Make(Scripted(f.shaderFlags, {{Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD), Term(0, f.termFlags)}}));
        const DxStagePassView v = View(shader);
        EXPECT_EQ(States(v.renderBlock, 2), f.states);
        delete shader;
    }
}

TEST_F(StageShaderTest, ProjectedProceduralRecordsAndTextureCoordinateWords) {
    m_context->adapter.textureStages = 4;
    constexpr u32 P3D = DDI_TEXFLAG_PROCEDURAL_3D, PROJECT = GR_TEXFLAG_PROJECT;
    // The fifth argument of Textured is the coordinate source. The negative sources -1, -2 and -3
    // ask for generated coordinates, and the fourth record has no texture at all.
    IDx9::CDxShader* shader =
        Make(Scripted(0x4, {{Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD, PROJECT | P3D, 0, -1),
                             Textured(GR_TEXOP_MODULATE, GR_TEXOP_FIRST_EFFECT, P3D, 1, -2),
                             Textured(GR_TEXOP_ADD, GR_TEXOP_FIRST_EFFECT, P3D, 2, -3),
                             GrStageDef{0x10, GR_TEXOP_MODULATE, GR_TEXOP_FIRST_EFFECT, 0, -1, NO_TEX}, Term(0)}}));
    ASSERT_TRUE(shader->IsValid());
    const DxStagePassView v = View(shader);
    ASSERT_EQ(v.recordCount, 5u);
    // The projected record adds 0x100 to its source's code, the unprojected ones add 0x200. So
    // source -1 gives 0x4C + 0x100 = 0x14C, the word GetPassInfo returns below. Records without a
    // texture have no coordinate word.
    EXPECT_EQ(Words(v.texGen, 5), (std::vector<u32>{0x4C + 0x100, 0x4B + 0x200, 0x2048 + 0x200, 0xFFFFFFFF, 0xFFFFFFFF}));
    EXPECT_EQ(States(v.stageBlock[0], 1).count(D9TSS_TEXTURETRANSFORMFLAGS), 1u);
    // 256 is Direct3D's projected flag, which makes the device divide the coordinates by their
    // last component. Stage 1 is not projected, so its block must not mention the state.
    EXPECT_EQ(States(v.stageBlock[0], 1).at(D9TSS_TEXTURETRANSFORMFLAGS), 256u);
    EXPECT_EQ(States(v.stageBlock[1], 1).count(D9TSS_TEXTURETRANSFORMFLAGS), 0u);
    u32 vsId, genFlags, count;
    const u32* texGen;
    shader->GetPassInfo(0, 0, &vsId, &genFlags, &count, &texGen);
    // The untextured stage counts and the terminator does not: five records give four coordinate
    // words.
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(texGen[0], 0x14Cu);
    EXPECT_EQ(genFlags, 1u) << "the untextured stage reads the diffuse colour";

    // A texture-coordinate source the device has no form for fails the pass with a line.
    CTestLogCapture log;
    IDx9::CDxShader* bad = Make(Scripted(0x4, {{Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD, P3D, 0, -4), Term(0)}}));
    EXPECT_FALSE(bad->IsValid());
    EXPECT_TRUE(log.Saw("texture-coordinate source -4")) << log.All();
}

TEST_F(StageShaderTest, ArgumentsSwapsComplementsAndSamplerStates) {
    m_context->adapter.textureStages = 4;
    m_context->adapter.devCaps |= DDI_CAPS_ANISOTROPIC;
    m_context->trilinear = 0;
    // The two bits together clamp both texture axes, seen below as sampler states 1 and 2 with
    // value 3.
    const u32 clamp = 0x80 | 0x100;
    IDx9::CDxShader* shader = Make(Scripted(0x4, {{
        // Modulate complement: texture colour expected complemented; args 0x40 cancels it.
        Textured(15, GR_TEXOP_MODULATE, clamp | 0x2000 | 0x8000, 0, 0, 0x1 | 0x2 | 0x400 | 0x200 | 0x2000),
        // Op 19 swaps its arguments: constant colour (0x4) into argument 2, diffuse second into argument 1.
        Textured(19, GR_TEXOP_FIRST_EFFECT, 0x10000 | 0x4000, 1, 0, 0x4 | 0x40 | 0x400),
        Textured(GR_TEXOP_ADD, 22, 0x20000, 2, 0, 0x1 | 0x8 | 0x80 | 0x1000),
        Term(0)}}));
    ASSERT_TRUE(shader->IsValid());
    const DxStagePassView v = View(shader);
    // There is no entry for colour op 1 because modulate is the default of stage 0. 0x10 is
    // Direct3D's complement bit, on the texture (2) in argument 1 and on the constant (3) in alpha
    // argument 2.
    EXPECT_EQ(States(v.stageBlock[0], 1),
              (std::map<u32, u32>{{2, 2 | 0x10}, {3, 0}, {4, 4}, {6, 3 | 0x10}}));
    // State 8, the mip level bias, is a float passed as raw bits: 0xBF000000 is -0.5 here and
    // 0x3F000000 on the next stage is +0.5.
    EXPECT_EQ(States(v.samplerBlock[0], 1),
              (std::map<u32, u32>{{1, 3}, {2, 3}, {5, 2}, {6, 3}, {7, 1}, {8, 0xBF000000}, {10, 4}}));
    EXPECT_EQ(States(v.stageBlock[1], 1), (std::map<u32, u32>{{1, 18}, {2, 0}, {3, 3 | 0x10}, {4, 3}}));
    EXPECT_EQ(States(v.samplerBlock[1], 1), (std::map<u32, u32>{{5, 2}, {6, 2}, {7, 1}, {8, 0x3F000000}}));
    // Stage 2: alpha op 22 swaps, the constant alpha complemented goes to argument 2.
    EXPECT_EQ(States(v.stageBlock[2], 1),
              (std::map<u32, u32>{{1, 7}, {3, 1 | 0x10}, {4, 16}, {5, 1}, {6, 3 | 0x10}}));
    // Texture flag 0x20000 asks for linear filtering between mip levels on its own, although the
    // context's trilinear setting is still 0.
    EXPECT_EQ(States(v.samplerBlock[2], 1), (std::map<u32, u32>{{5, 2}, {6, 2}, {7, 2}}));

    // The filtering metric turns anisotropic and trilinear filtering on for every stage.
    GrDeviceSetMetric(m_device, GR_MODE_HIDDEN, GR_METRIC_ANISOTROPIC, 1);
    // Filter choices go into the sampler block when a shader is made, so the effect of the metric
    // is checked on a new shader.
    IDx9::CDxShader* aniso = Make(Scripted(0x8, {{Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD), Term(0)}}));
    EXPECT_EQ(States(View(aniso).samplerBlock[0], 1), (std::map<u32, u32>{{5, 2}, {6, 3}, {7, 2}, {10, 4}}));
    // Without the adapter's anisotropic filtering, or on a bump-mapping stage, it stays linear.
    m_context->adapter.devCaps &= ~DDI_CAPS_ANISOTROPIC;
    IDx9::CDxShader* plain = Make(Scripted(0x10, {{Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD), Term(0)}}));
    EXPECT_EQ(States(View(plain).samplerBlock[0], 1), (std::map<u32, u32>{{5, 2}, {6, 2}, {7, 2}}));
    GrDeviceSetMetric(m_device, GR_MODE_HIDDEN, GR_METRIC_ANISOTROPIC, 0);

    // Bump-environment mapping fails on adapters that cannot do it.
    auto* bumpCore = Scripted(0x4 | 0x100, {{Textured(GR_TEXOP_BUMP_ENV, GR_TEXOP_FIRST_EFFECT), Term(0)}});
    IDx9::CDxShader* bump = Make(bumpCore);
    EXPECT_TRUE(bump->IsValid());
    EXPECT_EQ(States(View(bump).stageBlock[0], 1).at(D9TSS_COLOROP), u32(D9TOP_BUMPENVMAP));
    // The same core is compiled again below, so the first device shader has to give up the slot of
    // that id before.
    delete bump;
    m_context->adapter.compatFlags |= 0x400;
    EXPECT_FALSE(Make(bumpCore)->IsValid());
}

TEST_F(StageShaderTest, PassFlagsOfLaterPassesAndColourWrites) {
    m_context->adapter.textureStages = 2;
    constexpr u32 TRANSLUCENT = 0x1000000;
    IDx9::CDxShader* shader = Make(Scripted(0x4 | TRANSLUCENT | 0x40, {
        {Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD), Term(0)},
        {Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD), Term(3)},
        {Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD, GR_TEXFLAG_PASS_CARRY), Term(3)},
    }));
    ASSERT_EQ(shader->GetPassCount(), 3u);
    // Both shaders in this test carry flag 0x40. With 0x1000000 it gives pass flag 0x8, with
    // 0x200000 it gives 0x4. The second pass adds 0x10 to its 0x8, which makes 0x18.
    EXPECT_EQ(View(shader, 0).passFlags, 0x8u) << "alpha-only writes on every pass";
    EXPECT_EQ(View(shader, 1).passFlags, 0x18u) << "later passes draw where the first did";
    EXPECT_EQ(View(shader, 2).passFlags, 0x8u) << "a carried texture draws its own coverage";
    EXPECT_EQ(View(shader, 1).bufferOp, 3u);
    IDx9::CDxShader* none = Make(Scripted(0x4 | 0x200000 | 0x40, {{Textured(GR_TEXOP_LOAD, GR_TEXOP_LOAD), Term(0)}}));
    EXPECT_EQ(View(none).passFlags, 0x4u) << "stencil-only passes write no colour";

    // Applying passes in turn: the third pass drops nothing the second set; a
    // pixel shader left by an effect is taken off.
    m_context->state.pixelShader = m_context->state.defaultPixelShader;
    const TArray<DxConstBinding>* constants;
    u32 stages, texGenCount, passFlags;
    const i32* layers;
    const u32* texGen;
    // The second pass is applied first, onto a cache still at its defaults, so its full set of
    // states shows up in the calls.
    ASSERT_EQ(shader->ApplyPass(1, 0, &constants, &stages, &layers, &texGenCount, &texGen, &passFlags), 1u);
    EXPECT_EQ(passFlags, 0x18u);
    // The order is part of the check: stage states, then samplers, then render states, and the
    // pixel shader last.
    EXPECT_EQ(Calls(),
              "SetTextureStageState(0, 1, 0x2)\n"  // select the texture
              "SetSamplerState(0, 5, 0x2)\nSetSamplerState(0, 6, 0x2)\nSetSamplerState(0, 7, 0x1)\n"
              "SetRenderState(20, 0x2)\nSetRenderState(27, 0x1)\n"  // one + one (the source's one is the default)
              "SetRenderState(55, 0x3)\n"
              "SetPixelShader(null)\n");
    EXPECT_EQ(m_context->state.pixelShader, nullptr);
    // The third pass has the same texture and buffer ops as the second and differs only in its
    // pass flags. Those go back to the caller and not to the device, so no call is made.
    ASSERT_EQ(shader->ApplyPass(2, 0, &constants, &stages, &layers, &texGenCount, &texGen, &passFlags), 1u);
    EXPECT_EQ(Calls(), "");
    ASSERT_EQ(shader->ApplyPass(0, 0, &constants, &stages, &layers, &texGenCount, &texGen, &passFlags), 1u);
    EXPECT_EQ(Calls(), "SetRenderState(20, 0x1)\nSetRenderState(27, 0x0)\n")
        << "blending goes back to its defaults";
}

}  // namespace

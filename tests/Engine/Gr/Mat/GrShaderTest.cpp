// Layer shaders, pass shaders, collages and materials: flags, sharing, the
// shader and collage up-calls and the model-facing operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "MatTestUtil.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrCollage.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrShader.h"
#include "Engine/Gr/GrShaderEffect.h"
#include "Engine/Gr/GrTex2d.h"

using namespace MatTest;

namespace {


// Keeps a shader alive for the test's length.
template <typename T>
T* Keep(T* object) {
    // The shader and collage creators are wrapped in Keep, so each wrapped call owes one Release,
    // even when two calls return the same object.
    object->AddRef();
    return object;
}

// Builds a layer shader from the ops, without texture arrays, and returns only its flags. A flag
// list that is passed in needs one entry per op, because the creator gets a single count for both
// arrays.
u32 Flags(std::vector<u32> ops, std::vector<u32> flags = {}) {
    // No flags means zero for each layer, so {3, 13} becomes {0, 0} and the two arrays keep the
    // same length.
    if (flags.empty())
        flags.assign(ops.size(), 0);
    CIGrShaderNormal* s = Keep(IGrShaderNormalCreate(u32(ops.size()), ops.data(), flags.data(), nullptr, 0x4));
    // The flags are copied out before the Release, which may destroy the shader.
    const u32 f = s->m_flags;
    s->Release();
    return f;
}

TEST(GrShaderNormal, FlagsOfLayerLists) {
    const u32 BA = GR_TEXFLAG_BOOLEAN_ALPHA;
    EXPECT_EQ(Flags({0}) & (GR_SHADER_TRANSLUCENT | GR_SHADER_COMBINES), 0u);
    // With boolean alpha on both layers the list stays opaque. The next check drops the flag from
    // the first layer alone, and that is enough to make the list translucent.
    EXPECT_EQ(Flags({4, 7}, {BA, BA}) & GR_SHADER_TRANSLUCENT, 0u);
    EXPECT_NE(Flags({4, 7}, {0, BA}) & GR_SHADER_TRANSLUCENT, 0u);
    // Two Adds blend with the frame buffer but give the same sum in whatever order surfaces are
    // drawn, so ORDERED stays clear.
    const u32 addAdd = Flags({3, 3});
    EXPECT_NE(addAdd & GR_SHADER_TRANSLUCENT, 0u);
    EXPECT_EQ(addAdd & GR_SHADER_ORDERED, 0u);
    EXPECT_NE(addAdd & GR_SHADER_COMBINES, 0u);
    // Add then Modulate depends on drawing order. Over a frame value of 0.5, a surface that adds
    // 0.2 and multiplies by 0.5, followed by one that adds 0.4 and multiplies by 1, gives 0.75.
    // Drawn the other way round they give 0.55.
    const u32 addMod = Flags({3, 13});
    EXPECT_NE(addMod & GR_SHADER_TRANSLUCENT, 0u);
    EXPECT_NE(addMod & GR_SHADER_ORDERED, 0u);
    EXPECT_NE(Flags({0, 13}, {0, GR_TEXFLAG_WIREFRAME}) & GR_SHADER_WIREFRAME, 0u);
    EXPECT_NE(Flags({0}, {GR_TEXFLAG_MODULATE_ARG | GR_TEXFLAG_ARG_COLOR_DIFFUSE}) & GR_SHADER_DIFFUSE, 0u);
    EXPECT_NE(Flags({0}, {GR_TEXFLAG_MODULATE_ARG | GR_TEXFLAG_ARG_COLOR_CONSTANT}) & GR_SHADER_CONSTANT, 0u);
}

TEST(GrShaderNormal, TexArrayRangeAndProceduralLayers) {
    const u32 ops[] = {0, 13};
    const i32 arrays[] = {0, 2};
    CIGrShaderNormal* s = Keep(IGrShaderNormalCreate(2, ops, nullptr, arrays, 0x4));
    // Arrays 0 and 2 give 3, one more than the highest index, so the unused array 1 still counts.
    EXPECT_EQ(s->m_texArrayRange, 3u);
    const i32 procedural[] = {-1};
    const u32 projected[] = {GR_TEXFLAG_PROJECT};
    // The count of 1 makes this shader use only the Load from ops. Its array index of -1 marks the
    // coordinates as procedural, which keeps the projection flag and adds the 3D one.
    CIGrShaderNormal* p = Keep(IGrShaderNormalCreate(1, ops, projected, procedural, 0x4));
    EXPECT_EQ(p->m_texArrayRange, 0u);
    EXPECT_EQ(p->m_texFlags[0], GR_TEXFLAG_PROJECT | DDI_TEXFLAG_PROCEDURAL_3D);
    const i32 set0[] = {0};
    CIGrShaderNormal* q = Keep(IGrShaderNormalCreate(1, ops, projected, set0, 0x4));
    EXPECT_EQ(q->m_texFlags[0], 0u);  // projection needs procedural coordinates
    s->Release();
    p->Release();
    q->Release();
}

// Creation looks for an existing shader with the same normalised description, so the pointers
// themselves are compared here.
TEST(GrShaderNormal, SharedWhenOnlyBitsOutsideTheIdentityMaskDiffer) {
    const u32 ops[] = {0, 3};
    CIGrShaderNormal* a = Keep(IGrShaderNormalCreate(2, ops, nullptr, nullptr, 0x4));
    // The extra bit 0x1 does not take part in the identity, while 0x10 in place of 0x4 below does.
    CIGrShaderNormal* b = Keep(IGrShaderNormalCreate(2, ops, nullptr, nullptr, 0x4 | 0x1));
    CIGrShaderNormal* c = Keep(IGrShaderNormalCreate(2, ops, nullptr, nullptr, 0x10));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    const u32 flags[] = {GR_TEXFLAG_BOOLEAN_ALPHA, 0};  // dropped: Load is no alpha op
    CIGrShaderNormal* d = Keep(IGrShaderNormalCreate(2, ops, flags, nullptr, 0x4));
    EXPECT_EQ(a, d);
    // Variables a, b and d name one object that was referenced three times, so it must be released
    // three times. Only c is separate.
    a->Release();
    b->Release();
    c->Release();
    d->Release();
}

// Asks for the plan through the shader id, as a back end would, and checks how a layer's argument
// and array index end up in the records.
TEST(GrShaderNormal, UpCallPlansWithArgumentsAndCoordinates) {
    const u32 ops[] = {0, 13};
    const u32 flags[] = {GR_TEXFLAG_MODULATE_ARG | GR_TEXFLAG_ARG_COLOR_DIFFUSE, 0};
    const i32 arrays[] = {1, 0};
    CIGrShaderNormal* s = Keep(IGrShaderNormalCreate(2, ops, flags, arrays, 0x4));
    // On input this is the room for pass 0, on output the number of records written. Two layers
    // and a closing record turn 8 into 3.
    u32 counts[1] = {8};
    GrStageDef stages[8];
    u32 shaderFlags = 0, last = 0;
    ASSERT_TRUE(DdiShaderPlanStages(u32(s->m_id), 0, counts, stages, &shaderFlags, &last));
    EXPECT_EQ(shaderFlags, s->m_flags);
    EXPECT_EQ(last, 1u);
    ASSERT_EQ(counts[0], 3u);
    // Texture 0 modulated by diffuse in one stage, then layer 1.
    EXPECT_EQ(stages[0].args, 0x401u);
    // The first layer is a Load, yet its record carries op 13, because texture and diffuse are
    // multiplied inside this one stage. Without an argument the same layer keeps op 0, as
    // FirstPlainRecordLoads shows.
    EXPECT_EQ(stages[0].colorOp, 13u);
    EXPECT_EQ(stages[0].texLayer, 0);
    EXPECT_EQ(stages[0].texArray, 1);
    EXPECT_EQ(stages[1].args, 0x1u);
    EXPECT_EQ(stages[1].colorOp, 13u);
    EXPECT_EQ(stages[1].texLayer, 1);
    EXPECT_EQ(stages[1].texArray, 0);
    // The closing record is recognised by an alpha op of GR_TEXOPS. It reads no texture, so its
    // argument word is zero and its array is the none value.
    EXPECT_EQ(stages[2].alphaOp, GR_TEXOPS);
    EXPECT_EQ(stages[2].args, 0u);
    EXPECT_EQ(stages[2].texArray, GR_TEXARRAY_NONE);
    EXPECT_FALSE(DdiShaderIsBinary(u32(s->m_id)));
    s->Release();
}

TEST(GrShaderNormal, FirstPlainRecordLoads) {
    const u32 ops[] = {0};
    CIGrShaderNormal* s = Keep(IGrShaderNormalCreate(1, ops, nullptr, nullptr, 0x4));
    // Room for two is exactly enough: one record for the layer and one to close the pass.
    u32 counts[1] = {2};
    GrStageDef stages[2];
    u32 shaderFlags = 0, last = 0;
    ASSERT_TRUE(DdiShaderPlanStages(u32(s->m_id), 0, counts, stages, &shaderFlags, &last));
    EXPECT_EQ(stages[0].args, 0x1u);
    EXPECT_EQ(stages[0].colorOp, 0u);
    EXPECT_EQ(stages[0].alphaOp, GR_TEXOP_FIRST_EFFECT);
    EXPECT_EQ(stages[0].texArray, 0);
    s->Release();
}

// ---------------------------------------------------------------------------

CIGrShaderEffect* Effect(std::vector<u32> bufferOps, std::vector<u32> counts, std::vector<u32> flags = {},
                         std::vector<i32> arrays = {}) {
    // The stage arrays are flat over all passes, so their length is the sum of the per-pass
    // counts. Counts {2, 1} need three entries, and flags or arrays given by a test must have that
    // length too.
    u32 total = 0;
    for (u32 c : counts)
        total += c;
    // Each stage starts with no texture layer, argument word 0x1 and a plain load, so a test
    // states only what it wants to differ.
    std::vector<i32> layers(total, -1);
    std::vector<u32> args(total, 0x1), colorOps(total, 0), alphaOps(total, GR_TEXOP_FIRST_EFFECT);
    if (flags.empty())
        flags.assign(total, 0);
    if (arrays.empty())
        arrays.assign(total, 0);
    return Keep(IGrShaderEffectCreate(u32(counts.size()), bufferOps.data(), counts.data(), total, layers.data(),
                                      args.data(), colorOps.data(), alphaOps.data(), flags.data(), arrays.data(),
                                      0x4));
}

TEST(GrShaderEffect, RecordsFlagsAndPlans) {
    CIGrShaderEffect* one = Effect({0}, {1});
    EXPECT_EQ(one->m_stageCount.Count(), 1u);
    // One stage is stored as two records, since creation appends a closing record to the pass.
    EXPECT_EQ(one->m_stageCount[0], 2u);
    EXPECT_EQ(one->m_flags & (GR_SHADER_TRANSLUCENT | GR_SHADER_COMBINES), 0u);

    CIGrShaderEffect* alpha = Effect({20}, {1});
    // The pass's buffer op lands in the closing record, where op 20 is stored as 5.
    EXPECT_EQ(alpha->m_stages[1].colorOp, 5u);
    EXPECT_EQ(alpha->m_stages[1].alphaOp, GR_TEXOPS);
    EXPECT_EQ(alpha->m_stages[1].args, 0x7FFFFFFFu);

    CIGrShaderEffect* addAdd = Effect({3, 3}, {1, 1});
    EXPECT_NE(addAdd->m_flags & GR_SHADER_TRANSLUCENT, 0u);
    EXPECT_EQ(addAdd->m_flags & GR_SHADER_ORDERED, 0u);
    CIGrShaderEffect* addMod = Effect({3, 13}, {1, 1});
    EXPECT_NE(addMod->m_flags & GR_SHADER_ORDERED, 0u);

    // Two passes of two and one stages are stored as records 0 to 2 and 3 to 4, each pass with its
    // closing record. The carry bit set on record 0 spreads to record 1, but record 3 starts the
    // second pass and stays without it.
    CIGrShaderEffect* carry = Effect({0, 3}, {2, 1}, {GR_TEXFLAG_PASS_CARRY, 0, 0});
    EXPECT_EQ(carry->m_stages[1].texFlags & GR_TEXFLAG_PASS_CARRY, GR_TEXFLAG_PASS_CARRY);
    EXPECT_EQ(carry->m_stages[3].texFlags & GR_TEXFLAG_PASS_CARRY, 0u);

    // Capacity below the pass's records: the up-call hands out the default plan.
    CIGrShaderEffect* three = Effect({0}, {2});
    // Two stages and the closing record need room for three, so a capacity of 2 is one short.
    u32 counts[1] = {2};
    GrStageDef stages[8];
    // The starting value 5 is one the planner would not produce, which shows further down that a
    // refused call leaves the last-pass word alone.
    u32 shaderFlags = 0, last = 5;
    EXPECT_FALSE(DdiShaderPlanStages(u32(three->m_id), 0, counts, stages, &shaderFlags, &last));
    EXPECT_EQ(counts[0], 2u);
    // The default plan fits the room of two: one stage without a texture, then the closing record.
    EXPECT_EQ(stages[0].args, 0x10u);
    EXPECT_EQ(stages[0].texLayer, -1);
    EXPECT_EQ(stages[1].alphaOp, GR_TEXOPS);
    EXPECT_EQ(last, 5u);
    // The count is both input and output, so the capacity has to be set again before the second
    // call.
    counts[0] = 8;
    EXPECT_TRUE(DdiShaderPlanStages(u32(three->m_id), 0, counts, stages, &shaderFlags, &last));
    EXPECT_EQ(counts[0], 3u);
    EXPECT_EQ(last, 1u);

    // This call returns the existing shader and adds a second reference to it. The separate
    // Release on the next line pays for that one, and the loop pays for the first.
    EXPECT_EQ(Effect({0}, {1}), one);  // shared
    one->Release();
    for (CIGrShaderEffect* s : {one, alpha, addAdd, addMod, carry, three})
        s->Release();
}

// ---------------------------------------------------------------------------

class GrMatTest : public ::testing::Test {
protected:
    // The line store is static and outlives a test, so it is emptied before capturing starts.
    void SetUp() override {
        Lines().clear();
        LogAddCallback(Capture);
        GrMaterialInstall();
        a = IGrBuildColorTexture(0xFFFF0000, 0);
        b = IGrBuildColorTexture(0xFF00FF00, 0);
    }
    void TearDown() override {
        a->Release();
        b->Release();
        // Takes the material operations away again, so they do not stay set for tests outside this
        // fixture.
        GrMaterialOpsSet(nullptr);
        LogRemoveCallback(Capture);
    }
    CIGrTexture* a = nullptr;
    CIGrTexture* b = nullptr;
};

// A layer finds its texture by position, so {a, b} and {b, a} must be different collages although
// they hold the same textures.
TEST_F(GrMatTest, CollagesSharedByOrder) {
    CIGrTexture* ab[] = {a, b};
    CIGrTexture* ba[] = {b, a};
    CIGrCollage* c1 = Keep(IGrCollageCreate(2, ab));
    CIGrCollage* c2 = Keep(IGrCollageCreate(2, ab));
    CIGrCollage* c3 = Keep(IGrCollageCreate(2, ba));
    // A collage without textures is valid: it accepts a null array and still gets an id.
    CIGrCollage* empty = Keep(IGrCollageCreate(0, nullptr));
    EXPECT_EQ(c1, c2);
    EXPECT_NE(c1, c3);
    EXPECT_NE(empty->m_id, DDI_INVALID_ID);
    u32 count = 0;
    const u32* ids = nullptr;
    DdiCollageGetTextureIds(u32(c1->m_id), &count, &ids);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[0], IGrTextureGetId(a));
    EXPECT_EQ(ids[1], IGrTextureGetId(b));
    EXPECT_TRUE(c1->IsReady());
    c1->Release();
    c2->Release();
    c3->Release();
    empty->Release();
}

TEST_F(GrMatTest, LayerMaterialRenderInfoAndSharing) {
    CIGrTexture* ab[] = {a, b};
    const u32 ops[] = {0, 13};
    // Material creators are not wrapped in Keep, because their result already carries the caller's
    // reference. Both calls return one object, which is therefore released twice.
    CIGrMaterial* m1 = IGrMaterialCreateFromLayers(2, ab, ops, nullptr, nullptr, 0, GR_SORT_DEFAULT);
    CIGrMaterial* m2 = IGrMaterialCreateFromLayers(2, ab, ops, nullptr, nullptr, 0, GR_SORT_DEFAULT);
    EXPECT_EQ(m1, m2);
    u32 shaderId, shaderFlags, collageId, materialFlags, sortOrder;
    IGrMaterialGetRenderInfo(m1, &shaderId, &shaderFlags, &collageId, &materialFlags, &sortOrder);
    EXPECT_EQ(shaderId, u32(m1->m_shader->m_id));
    EXPECT_EQ(collageId, u32(m1->m_collage->m_id));
    // The default sort order is resolved at creation, and Load followed by Modulate is opaque.
    EXPECT_EQ(sortOrder, GR_SORT_OPAQUE);
    // Two layers need just one coordinate set, since without an array list both read array 0.
    EXPECT_EQ(IGrMaterialGetTexCoordCount(m1), 1u);
    EXPECT_TRUE(IGrMaterialIsReady(m1));
    m1->Release();
    m2->Release();
}

// The device's material preparation reaches materials through the service
// table; start-up's install must fill both entries it asserts on.
TEST_F(GrMatTest, InstallGivesTheDeviceValidityAndShaderIds) {
    const GrServices& services = GrServicesGet();
    // Both entries are asserted before use, because calling an empty one would end the whole test
    // run.
    ASSERT_TRUE(services.materialIsValid);
    ASSERT_TRUE(services.materialGetShaderId);
    CIGrTexture* ab[] = {a, b};
    const u32 ops[] = {0, 13};
    CIGrMaterial* m = IGrMaterialCreateFromLayers(2, ab, ops, nullptr, nullptr, 0, GR_SORT_DEFAULT);
    EXPECT_TRUE(services.materialIsValid(m));
    EXPECT_EQ(services.materialGetShaderId(m), u32(m->m_shader->m_id));
    m->Release();
}

TEST_F(GrMatTest, SortOrderRules) {
    CIGrTexture* ab[] = {a, b};
    const u32 add[] = {3, 3};
    const u32 load[] = {0};
    // One row holds the layer list, the material flags and the requested order, then the order
    // expected back. A null message means that nothing may be logged.
    struct Case {
        const u32* ops;
        u32 layers, flags, sortOrder, expected;
        const char16_t* message;
    };
    const Case cases[] = {
        {add, 2, 0, GR_SORT_DEFAULT, GR_SORT_TRANSLUCENT, nullptr},
        {load, 1, 0, GR_SORT_DEFAULT, GR_SORT_OPAQUE, nullptr},
        {load, 1, 0x400000, GR_SORT_DEFAULT, 12, nullptr},
        {load, 1, 0x800000, GR_SORT_DEFAULT, 13, nullptr},
        {load, 1, 0x1000000, GR_SORT_DEFAULT, 14, nullptr},
        {add, 2, 0, GR_SORT_OPAQUE, GR_SORT_TRANSLUCENT, u"Sort order 2 not valid for translucent material"},
        {load, 1, 0, GR_SORT_TRANSLUCENT, GR_SORT_OPAQUE, u"Sort order 11 not valid for opaque material"},
        {load, 1, 0, GR_SORT_OPAQUE_BACKGROUND, GR_SORT_OPAQUE_BACKGROUND, nullptr},
    };
    // A requested order that contradicts the shader's translucency is replaced and logged, while
    // opaque background is accepted for an opaque material. The three flag rows turn the default
    // into 12, 13 and 14.
    for (const Case& c : cases) {
        // Emptied per row, so that the count of one below cannot include a message from an earlier
        // row.
        Lines().clear();
        CIGrMaterial* m = IGrMaterialCreateFromLayers(c.layers, ab, c.ops, nullptr, nullptr, c.flags, c.sortOrder);
        EXPECT_EQ(m->m_sortOrder, c.expected) << "flags " << c.flags << " sort " << c.sortOrder;
        if (c.message)
            EXPECT_EQ(LineCount(c.message), 1u);
        else
            EXPECT_TRUE(Lines().empty());
        m->Release();
    }
}

// Both materials ask for 0x100000, one of the three bits in the mask 0x380000. It survives only
// where the shader is order dependent.
TEST_F(GrMatTest, TriangleSortBitsNeedOrderDependentTranslucency) {
    CIGrTexture* ab[] = {a, b};
    const u32 addAdd[] = {3, 3};
    const u32 addMod[] = {3, 13};
    CIGrMaterial* free = IGrMaterialCreateFromLayers(2, ab, addAdd, nullptr, nullptr, 0x100000, 0);
    CIGrMaterial* ordered = IGrMaterialCreateFromLayers(2, ab, addMod, nullptr, nullptr, 0x100000, 0);
    EXPECT_EQ(free->m_flags & 0x380000u, 0u);
    EXPECT_EQ(ordered->m_flags & 0x380000u, 0x100000u);
    free->Release();
    ordered->Release();
}

// The Load in the middle overwrites whatever the Add below it produced, so layer 0 has no effect
// and is dropped. Three layers become two, and b moves to position 0.
TEST_F(GrMatTest, HandleLayersUnderTheTopLoadAreCut) {
    HGrTexture ta = IGrTextureMakeHandle(a);
    HGrTexture tb = IGrTextureMakeHandle(b);
    const HGrTexture textures[] = {ta, tb, ta};
    const u32 ops[] = {3, 0, 13};
    HGrMaterial h = GrMaterialCreateFromLayers(3, textures, ops, nullptr, nullptr, 0, 0);
    auto* m = HandleGetAs<CIGrMaterial>(h, HANDLE_KEY_MATERIAL);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->m_collage->GetTextureCount(), 2u);
    EXPECT_EQ(m->m_collage->m_texture[0], b);
    EXPECT_EQ(static_cast<CIGrShaderNormal*>(m->m_shader)->m_texOp.Count(), 2u);
    // The handle holds the only reference and the lookup added none, so m must not be used once h
    // is closed.
    EXPECT_EQ(m->GetRefCount(), 1u);
    EXPECT_TRUE(IGrMaterialIsReadyByHandle(h));
    HandleClose(h);
    HandleClose(ta);
    HandleClose(tb);
}

// Stage 0 has no texture and gets layer -1. Stage 1 then refers to layer 0 rather than 1, because
// the collage holds only the textures that exist.
TEST_F(GrMatTest, PassMaterialSkipsNullTextures) {
    HGrTexture ta = IGrTextureMakeHandle(a);
    const HGrTexture textures[] = {nullptr, ta};
    const u32 bufferOp[] = {0}, counts[] = {2}, args[] = {0x10, 0x1}, colorOps[] = {0, 13},
              alphaOps[] = {GR_TEXOP_FIRST_EFFECT, GR_TEXOP_FIRST_EFFECT};
    HGrMaterial h = GrMaterialCreateFromPasses(1, bufferOp, counts, 2, args, textures, colorOps, alphaOps, nullptr,
                                               nullptr, 0, 0);
    auto* m = HandleGetAs<CIGrMaterial>(h, HANDLE_KEY_MATERIAL);
    EXPECT_EQ(m->m_collage->GetTextureCount(), 1u);
    auto* s = static_cast<CIGrShaderEffect*>(m->m_shader);
    EXPECT_EQ(s->m_stages[0].texLayer, -1);
    EXPECT_EQ(s->m_stages[1].texLayer, 0);
    // The argument word 0x10 of the untextured stage is what sets the diffuse flag here.
    EXPECT_NE(s->m_flags & GR_SHADER_DIFFUSE, 0u);
    HandleClose(h);
    HandleClose(ta);
}

}  // namespace

// Models and the transform combiner: construction, edits, duplication, the
// combine program and its storage map, combined transforms against the
// matrix routines' own products, bounds and the plane bits.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Engine/Gr/GrArea.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFrust.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrLight.h"
#include "Engine/Gr/GrModelBounds.h"
#include "Engine/Gr/GrModelScene.h"
#include "Core/Basics/Log.h"
#include "GrSceneTestUtil.h"

using namespace GrTest;

namespace {

// The vertex buffer is handed over as raw bytes, so the member order must match GR_FVF_POSITION |
// GR_FVF_GROUP: three floats, then the group number.
struct GroupedVertex {
    float3 p;
    u32 group;
};

// A geoset of one triangle per group around x = 10 g; groupSizes[g] transforms
// for group g, taken from the flat list.
HGrGeoset GroupedGeoset(const std::vector<u32>& groupSizes, const std::vector<u32>& transforms) {
    std::vector<GroupedVertex> v;
    std::vector<u16> idx;
    for (u32 g = 0; g < groupSizes.size(); ++g) {
        // Each group's triangle covers x from 10g to 10g + 1. Groups never overlap, so a bound
        // shows which group's transform moved it.
        const float x = 10.0f * float(g);
        v.push_back({{x, 0, 0}, g});
        v.push_back({{x + 1, 0, 0}, g});
        v.push_back({{x, 1, 0}, g});
        // Each group owns three consecutive vertices, so group 2 gets the indices 6, 7 and 8.
        for (u32 k = 0; k < 3; ++k)
            idx.push_back(u16(3 * g + k));
    }
    // The flat list is consumed in group order, so the group sizes must add up to its length.
    // Sizes {1, 2} with transforms {0, 0, 1} give group 0 transform 0 and group 1 transforms 0 and
    // 1.
    return GrGeosetCreateGrouped(u32(v.size()), GR_FVF_POSITION | GR_FVF_GROUP, v.data(), u32(idx.size()),
                                 idx.data(), u32(groupSizes.size()), groupSizes.data(), u32(transforms.size()),
                                 transforms.data(), 0);
}

// The tolerance is absolute and applies to each of the twelve entries. The flags member is not
// compared, so a test that cares about flags has to check them separately.
bool MatrixNear(const GrTransformMatrix& a, const GrTransformMatrix& b, float tolerance = 1e-5f) {
    for (u32 r = 0; r < 3; ++r)
        for (u32 c = 0; c < 4; ++c)
            if (std::fabs(a.m[r][c] - b.m[r][c]) > tolerance)
                return false;
    return true;
}

// Translation sits in the last column of each row here. The float4x4 input used further down keeps
// it in the last row instead.
GrTransformMatrix Translation(float x, float y, float z) {
    GrTransformMatrix m;
    GrMatrixIdentity(&m);
    m.m[0][3] = x;
    m.m[1][3] = y;
    m.m[2][3] = z;
    return m;
}

// Models made through the fixture go through Keep and are not closed by the tests, while handles
// created directly are closed by hand. A geoset can be closed as soon as its model exists, because
// the model holds its own references.
class GrModelTest : public SceneTest {
protected:
    HGrModel Model(HGrGeoset geoset, HGrMaterial material) {
        return Keep(GrModelCreate(1, &geoset, &material, nullptr, nullptr));
    }
};

// Checks what a submodel takes from its material, its geoset and the optional arrays, and that
// closing the model gives back each reference it took.
TEST_F(GrModelTest, DefaultsReferencesAndRenderInfo) {
    // The values are all different so that each can be traced to its submodel field: sort order 3,
    // shader 7, material flags 0x40, shader flags 0x10000, collage 9.
    HGrMaterial mat = Material(3, 7, 0x40, 0x10000, 9);
    HGrGeoset geo = GrBuildBoxGeoset({0, 0, 0}, {1, 1, 1});
    CIGrGeoset* g = IGrGeosetFromHandle(geo);
    const u32 before = g->GetRefCount();
    // The same geoset is used twice, so two submodels at two references each raise the count by 4.
    HHandle geos[2] = {geo, geo};
    HGrMaterial mats[2] = {mat, mat};
    HGrModel model = GrModelCreate(2, geos, mats, nullptr, nullptr);
    EXPECT_EQ(g->GetRefCount(), before + 4);  // two per geoset submodel
    CIGrModel* m = IGrModelFromHandle(model);
    ASSERT_EQ(m->SubmodelCount(), 2u);
    for (u32 i = 0; i < 2; ++i) {
        const GrSubmodel& s = m->Submodel(i);
        EXPECT_EQ(s.flags, GrSubmodel::FLAG_VISIBLE);  // plane bits come with the first recombine
        EXPECT_EQ(s.color, 0xFFFFFFFFu);
        EXPECT_EQ(s.index, i);
        EXPECT_EQ(s.modelId, u32(m->m_id));
        EXPECT_EQ(s.geosetId, g->m_id);
        EXPECT_EQ(s.dynasetId, DDI_INVALID_ID);
        EXPECT_EQ(s.frustumId, DDI_INVALID_ID);
        EXPECT_EQ(s.sortOrder, 3u);
        EXPECT_EQ(s.shaderId, 7u);
        EXPECT_EQ(s.materialFlags, 0x40u);
        EXPECT_EQ(s.shaderFlags, 0x10000u);
        EXPECT_EQ(s.collageId, 9u);
    }
    // The box spans z from 0 to 1, which sets the above-plane bit. The second box below spans z
    // from -1 to -0.5 and gets the below-plane bit.
    m->Recombine();
    EXPECT_EQ(m->Submodel(1).flags, GrSubmodel::FLAG_VISIBLE | GrSubmodel::FLAG_ABOVE_PLANE);
    HandleClose(model);
    EXPECT_EQ(g->GetRefCount(), before);
    HandleClose(geo);

    // Visibles and colours given.
    HGrGeoset geo2 = GrBuildBoxGeoset({0, 0, -1}, {1, 1, -0.5f});
    // Both arrays hold one entry per submodel. A zero here leaves the visible bit out, so the
    // plane bit is the only flag expected after the recombine.
    const int visibles[1] = {0};
    const u32 colors[1] = {0x11223344};
    HGrModel model2 = Keep(GrModelCreate(1, &geo2, &mat, visibles, colors));
    HandleClose(geo2);
    IGrModelFromHandle(model2)->Recombine();
    const GrSubmodel& s = IGrModelFromHandle(model2)->Submodel(0);
    EXPECT_EQ(s.flags, GrSubmodel::FLAG_BELOW_PLANE);
    EXPECT_EQ(s.color, 0x11223344u);
}

// Constants are kept sorted by key with one entry per key, whatever the order of the writes.
TEST_F(GrModelTest, ConstantsStaySortedAndUpdateInPlace) {
    HGrGeoset geo = GrBuildBoxGeoset({0, 0, 0}, {1, 1, 1});
    HGrModel model = Model(geo, Material());
    HandleClose(geo);
    // Key 10 is written at i = 1 and again at i = 3. Five writes therefore leave four entries, and
    // the value 3 replaces 1.
    const u32 keys[5] = {50, 10, 40, 10, 30};
    for (u32 i = 0; i < 5; ++i) {
        const float v[4] = {float(i), 0, 0, 0};
        GrModelSetMaterialConstant(model, keys[i], v);
    }
    // This is a reference to the live array, so the counts checked after the texture input call
    // see its additions without fetching it again.
    const auto& c = IGrModelFromHandle(model)->Submodel(0).constants;
    ASSERT_EQ(c.Count(), 4u);
    const u32 expect[4] = {10, 30, 40, 50};
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(c[i].key, expect[i]);
    EXPECT_EQ(c[0].value[0], 3.0f);  // the second write of key 10

    // The eight floats become two constants of four under consecutive keys. Both keys sort after
    // 50, and the second constant holds 5 to 8, so its last value is 8.
    const float tex[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    GrModelSetTexInput(model, 7, tex);
    ASSERT_EQ(c.Count(), 6u);
    EXPECT_EQ(c[4].key, 0x743838D4u);
    EXPECT_EQ(c[5].key, 0x743838D5u);
    EXPECT_EQ(c[5].value[3], 8.0f);
    // Index 7 was accepted above, so 8 is the first index out of range.
    EXPECT_ENGINE_ASSERT(GrModelSetTexInput(model, 8, tex), "texInputIndex < 8");
}

// Covers the setters that change part of a submodel's state and must leave the rest alone, then
// the up-call that reads the model's own flags by id.
TEST_F(GrModelTest, AlphaUserFlagsVisibilityAndUpCall) {
    HGrGeoset geo = GrBuildBoxGeoset({0, 0, 0}, {1, 1, 1});
    HGrModel model = Model(geo, Material());
    HandleClose(geo);
    // The plane bit must be in place before the flag checks below, and it is a recombine that sets
    // it.
    IGrModelFromHandle(model)->Recombine();
    const u32 color = 0x80123456;
    GrModelSetColor(model, &color);
    // Only the top byte of the colour is replaced: 0x80123456 becomes 0x7F123456.
    GrModelSetAlpha(model, 0x7F);
    CIGrModel* m = IGrModelFromHandle(model);
    EXPECT_EQ(m->Submodel(0).color, 0x7F123456u);

    GrModelSetUserFlags(model, 0x1234);
    EXPECT_EQ(m->Submodel(0).flags, GrSubmodel::FLAG_VISIBLE | GrSubmodel::FLAG_ABOVE_PLANE | 0x1234u);
    GrModelSetVisible(model, false);
    // User flags are replaced, not merged: 0x1234 disappears and 0x1 takes its place. The cleared
    // visible bit stays cleared and the plane bit survives.
    GrModelSetUserFlags(model, 0x1);
    EXPECT_EQ(m->Submodel(0).flags, GrSubmodel::FLAG_ABOVE_PLANE | 0x1u);
    EXPECT_ENGINE_ASSERT(GrModelSetUserFlags(model, 0x20000000), "!\\(flags & GrSubmodel::INTERNAL_FLAG_MASK\\)");

    // These flags belong to the model and are separate from the submodel flags tested above. The
    // back end reads them through the callback table by model id.
    GrModelSetFlags(model, 0xABCD);
    const DdiCallbackTable* table = GrDdiGetCallbackTable();
    ASSERT_NE(table->DdiModelGetFlags, nullptr);
    EXPECT_EQ(table->DdiModelGetFlags(u32(m->m_id)), 0xABCDu);
}

// The back end's transform up-call reads live models straight from the id
// table: every live id (reused ones included) gives that model's own groups,
// recombined after a change; a freed or unknown id is still refused.
TEST_F(GrModelTest, TransformUpCallServesEachLiveIdAndRefusesOthers) {
    const DdiCallbackTable* table = GrDdiGetCallbackTable();
    ASSERT_NE(table->DdiModelGetSubmodelTransforms, nullptr);
    // Group 0 uses transform 0 alone and group 1 uses transforms 0 and 1, so one result is a plain
    // copy of a world transform and the other an average.
    HGrGeoset geo = Keep(GroupedGeoset({1, 2}, {0, 0, 1}));
    HGrMaterial mat = Material();
    std::vector<HGrModel> models;
    for (u32 i = 0; i < 6; ++i)
        models.push_back(GrModelCreate(1, &geo, &mat, nullptr, nullptr));
    // The id is saved before the close because the handle cannot be used afterwards. Model 4 is
    // closed last, so its id is the one the next model should receive.
    const u32 freedId = u32(IGrModelFromHandle(models[4])->m_id);
    HandleClose(models[1]);
    HandleClose(models[4]);
    models[1] = GrModelCreate(1, &geo, &mat, nullptr, nullptr);  // takes the last freed id
    // Drops the closed handle so that the loops below visit only the five live models.
    models.erase(models.begin() + 4);
    for (u32 i = 0; i < models.size(); ++i) {
        // The world stack carries over between iterations, so it is reset for each model. The
        // second translate adds to the first, giving transform 1 the offset (i, 5, 0) and group 1
        // the average (i, 2.5, 0).
        GrTransformIdentity(GR_TRANSFORM_WORLD);
        GrTransformTranslate(GR_TRANSFORM_WORLD, {float(i), 0, 0});
        GrModelSetTransform(models[i], 0);
        GrTransformTranslate(GR_TRANSFORM_WORLD, {0, 5, 0});
        GrModelSetTransform(models[i], 1);
    }
    for (u32 i = 0; i < models.size(); ++i) {
        CIGrModel* m = IGrModelFromHandle(models[i]);
        u32 count = 0;
        const GrTransformMatrix* served = nullptr;
        // No Recombine is called after the transforms were set, so the up-call itself has to bring
        // the result up to date.
        table->DdiModelGetSubmodelTransforms(u32(m->m_id), 0, &count, &served);
        // Group 0 is transform 0 alone, group 1 the average of 0 and 1.
        ASSERT_EQ(count, 2u) << i;
        // The pointer leads into the model's own combined array at the submodel's first group. It
        // is not a copy.
        EXPECT_EQ(served, m->m_combinedTransform.Ptr() + m->m_submodelGroupStart[0]) << i;
        EXPECT_TRUE(MatrixNear(served[0], Translation(float(i), 0, 0))) << i;
        EXPECT_TRUE(MatrixNear(served[1], Translation(float(i), 2.5f, 0))) << i;
    }
    EXPECT_EQ(u32(IGrModelFromHandle(models[1])->m_id), freedId);
    const u32 deadId = u32(IGrModelFromHandle(models[3])->m_id);
    HandleClose(models[3]);
    // The id must really be free at this point, or the refusal checked below would prove nothing.
    ASSERT_FALSE(IdMgrIsValid(DDI_ID_MODEL, deadId));
    u32 count = 0;
    const GrTransformMatrix* served = nullptr;
    EXPECT_ENGINE_ASSERT(table->DdiModelGetSubmodelTransforms(deadId, 0, &count, &served), "ptr");
    EXPECT_ENGINE_ASSERT(table->DdiModelGetSubmodelTransforms(100000, 0, &count, &served), "ptr");
    for (u32 i = 0; i < models.size(); ++i)
        if (i != 3)
            HandleClose(models[i]);
}

// A duplicate gets its own id and its own constant storage and keeps the world transforms, but
// starts with flags and category at zero. It joins the source's area at the tail.
TEST_F(GrModelTest, DuplicateResetsFlagsAndJoinsTheAreaAfterTheOthers) {
    HGrArea area = Keep(GrAreaCreate());
    HGrGeoset geo = GrBuildBoxGeoset({0, 0, 0}, {1, 1, 1});
    HGrMaterial mat = Material();
    HGrModel a = Model(geo, mat);
    HGrModel b = Model(geo, mat);
    HandleClose(geo);
    GrModelSetArea(a, area);
    GrModelSetArea(b, area);
    GrModelSetFlags(a, 5);
    GrModelSetCategory(a, 4);
    const float v[4] = {1, 2, 3, 4};
    GrModelSetMaterialConstant(a, 77, v);
    GrTransformTranslate(GR_TRANSFORM_WORLD, {3, 4, 5});
    GrModelSetTransform(a, 0);

    HGrModel c = Keep(GrModelDuplicate(a));
    CIGrModel* cm = IGrModelFromHandle(c);
    EXPECT_EQ(cm->m_flags, 0u);
    EXPECT_EQ(cm->m_category, 0u);
    EXPECT_NE(cm->m_id, IGrModelFromHandle(a)->m_id);
    EXPECT_EQ(cm->Submodel(0).modelId, u32(cm->m_id));
    ASSERT_EQ(cm->Submodel(0).constants.Count(), 1u);
    // Different pointers show that the constants were copied into separate storage, so editing one
    // model cannot change the other.
    EXPECT_NE(cm->Submodel(0).constants.Ptr(), IGrModelFromHandle(a)->Submodel(0).constants.Ptr());
    EXPECT_EQ(cm->GetWorldTransform(0).m[1][3], 4.0f);

    TArray<CIGrModel*, 256> gathered;
    IGrAreaGatherModels(IGrAreaFromHandle(area), &gathered);
    ASSERT_EQ(gathered.Count(), 3u);
    EXPECT_EQ(gathered[0], IGrModelFromHandle(a));
    EXPECT_EQ(gathered[1], IGrModelFromHandle(b));
    EXPECT_EQ(gathered[2], cm);

    // Same area again: nothing moves; none unlinks; rebinding moves to the tail.
    GrModelSetArea(c, area);
    GrModelSetArea(a, nullptr);
    GrModelSetArea(a, area);
    // Emptied first, so the three entries checked below come from this gather alone. The list went
    // from a, b, c to b, c when a was unbound, then to b, c, a.
    gathered.SetCount(0);
    IGrAreaGatherModels(IGrAreaFromHandle(area), &gathered);
    ASSERT_EQ(gathered.Count(), 3u);
    EXPECT_EQ(gathered[0], IGrModelFromHandle(b));
    EXPECT_EQ(gathered[1], cm);
    EXPECT_EQ(gathered[2], IGrModelFromHandle(a));
}

// Areas keep their list as an array between gathers: after every change of
// any list (binding, moving, unbinding, duplicating, closing a model) both
// gathers give the list's order, and the gather that hands out the frustum
// gives it to every model, over a long run of random changes to two areas.
TEST_F(GrModelTest, GatheredAreasFollowEveryChangeOfTheirLists) {
    HGrArea areas[2] = {Keep(GrAreaCreate()), Keep(GrAreaCreate())};
    HGrGeoset geo = GrBuildBoxGeoset({0, 0, 0}, {1, 1, 1});
    HGrMaterial mat = Material();
    CIGrFrustum* frustum = IGrTransformGetFrustum();
    ASSERT_TRUE(frustum);
    constexpr u32 SLOTS = 12;
    HGrModel slots[SLOTS] = {};
    // A plain mirror of each area's list in binding order. The gathers are compared with it after
    // the changes.
    std::vector<CIGrModel*> expected[2];
    // Removes the model from whichever mirror list holds it. A model is in at most one list and
    // only once, so going on with the loop after the erase misses nothing.
    auto leave = [&](CIGrModel* m) {
        for (auto& list : expected)
            for (size_t i = 0; i < list.size(); ++i)
                if (list[i] == m)
                    list.erase(list.begin() + long(i));
    };
    // The seed is fixed, so a failure repeats at the same step on each run.
    u32 state = 99;
    auto next = [&](u32 n) {
        state = state * 1103515245u + 12345u;
        // The high bits are used because the low bits of such a generator repeat after very short
        // cycles.
        return (state >> 16) % n;
    };
    for (u32 step = 0; step < 3000; ++step) {
        const u32 slot = next(SLOTS);
        const u32 op = next(6);
        // An empty slot is filled whatever the operation was. The new model belongs to no area, so
        // the expected lists do not change.
        if (!slots[slot]) {
            slots[slot] = GrModelCreate(1, &geo, &mat, nullptr, nullptr);
        } else if (op < 2) {
            // For operations 0 and 1 the number is also the index of the target area.
            GrModelSetArea(slots[slot], areas[op]);
            CIGrModel* m = IGrModelFromHandle(slots[slot]);
            // The same area again leaves the model where it is.
            if (std::find(expected[op].begin(), expected[op].end(), m) == expected[op].end()) {
                leave(m);
                expected[op].push_back(m);
            }
        } else if (op == 2) {
            GrModelSetArea(slots[slot], nullptr);
            leave(IGrModelFromHandle(slots[slot]));
        } else if (op == 3) {
            // The mirror is updated before the close, while the handle can still be turned into a
            // model pointer.
            leave(IGrModelFromHandle(slots[slot]));
            HandleClose(slots[slot]);
            slots[slot] = nullptr;
        } else if (op == 4) {
            const u32 other = next(SLOTS);
            // A taken slot, which includes the source's own, ends the step here, before the
            // gathers below.
            if (slots[other])
                continue;
            slots[other] = GrModelDuplicate(slots[slot]);
            CIGrModel* source = IGrModelFromHandle(slots[slot]);
            // The duplicate follows its source into that area's tail. If the source has no area,
            // neither list changes.
            for (auto& list : expected)
                if (std::find(list.begin(), list.end(), source) != list.end())
                    list.push_back(IGrModelFromHandle(slots[other]));
        }
        // op 5 (and a taken duplicate slot): no change, gathered again.
        for (u32 a = 0; a < 2; ++a) {
            TArray<CIGrModel*, 256> gathered;
            // Odd steps use the plain gather and even steps the one that also sets the frustum, so
            // both have to follow changes made while the other was in use.
            if (step % 2) {
                IGrAreaGatherModels(IGrAreaFromHandle(areas[a]), &gathered);
            } else {
                IGrAreaGatherModelsSetFrustum(IGrAreaFromHandle(areas[a]), &gathered, frustum);
                for (CIGrModel* m : gathered)
                    ASSERT_EQ(m->m_frustum, frustum);
            }
            ASSERT_EQ(std::vector<CIGrModel*>(gathered.begin(), gathered.end()), expected[a])
                << "step " << step << " area " << a;
        }
    }
    for (HGrModel& model : slots)
        if (model)
            HandleClose(model);
    HandleClose(geo);
}

// -- Combiner -----------------------------------------------------------------

TEST_F(GrModelTest, OneTransformGroupsGiveFourTerminatorsAndDirectSlots) {
    HGrGeoset geo = GroupedGeoset({1, 1, 1}, {2, 0, 1});
    ASSERT_TRUE(geo);
    HGrModel model = Model(geo, Material());
    HandleClose(geo);
    CIGrModel* m = IGrModelFromHandle(model);
    EXPECT_EQ(m->TransformCount(), 3u);
    // With one transform per group, each world transform can be stored directly in its group's
    // slot. Nothing is left to compute, and the program is just the four section terminators.
    ASSERT_EQ(m->m_instructions.Count(), 4u);
    for (u32 w : m->m_instructions)
        EXPECT_EQ(w, 0xFFFFFFFFu);
    EXPECT_EQ(m->m_worldToCombined[2], 0u);
    EXPECT_EQ(m->m_worldToCombined[0], 1u);
    EXPECT_EQ(m->m_worldToCombined[1], 2u);
    EXPECT_EQ(m->m_combinedTransform.Count(), 3u);
}

// When several groups use one transform alone, it is stored in the highest of their slots and the
// program copies it to the others.
TEST_F(GrModelTest, SharedTransformLivesInTheHigherGroupAndTheLowerCopies) {
    // Groups 0 and 1 both use transform 0; transform 1 is used by nobody.
    HGrGeoset geo = GroupedGeoset({1, 1}, {0, 0});
    HGrModel model = Model(geo, Material());
    HandleClose(geo);
    CIGrModel* m = IGrModelFromHandle(model);
    ASSERT_EQ(m->TransformCount(), 1u);
    EXPECT_EQ(m->m_worldToCombined[0], 1u);
    const std::vector<u32> program(m->m_instructions.begin(), m->m_instructions.end());
    // The first three sections are empty and consist of a terminator each. The last is a copy,
    // destination slot 0 from source slot 1, followed by its own terminator.
    EXPECT_EQ(program, (std::vector<u32>{~0u, ~0u, ~0u, 0, 1, ~0u}));

    GrTransformTranslate(GR_TRANSFORM_WORLD, {1, 2, 3});
    GrModelSetTransform(model, 0);
    u32 count;
    const GrTransformMatrix* t;
    m->GetSubmodelTransforms(0, &count, &t);
    ASSERT_EQ(count, 2u);
    EXPECT_TRUE(MatrixNear(t[0], Translation(1, 2, 3)));
    EXPECT_TRUE(MatrixNear(t[1], Translation(1, 2, 3)));
}

// A transform that no group uses alone has no group slot to live in, so it gets a slot after the
// groups. Writing to it must not disturb a group's result.
TEST_F(GrModelTest, UnreferencedTransformGetsAnExtraSlot) {
    // A dynamic set names transform 3 alone; transforms 0-2 exist but no group uses them.
    auto* dyn = new CIGrAppDynaset(GR_FVF_POSITION, 3);
    // The set and the model are raw objects without handles, so their references are counted by
    // hand and released at the end.
    dyn->AddRef();
    CIGrGeometry* geometry = dyn;
    CFakeMaterial* fm;
    Material(0, 1, 0, 0, 1, &fm);
    CRefObject* mat = fm;
    CIGrModel* m = IGrModelCreate(1, &geometry, &mat, nullptr, nullptr);
    // The count is the highest transform index plus one, so naming transform 3 gives four
    // transforms. Transform 3 takes the single group's slot 0, and 0 to 2 take slots 1 to 3.
    EXPECT_EQ(m->TransformCount(), 4u);
    EXPECT_EQ(m->m_worldToCombined[3], 0u);
    for (u32 t = 0; t < 3; ++t)
        EXPECT_GE(m->m_worldToCombined[t], 1u);
    EXPECT_EQ(m->m_combinedTransform.Count(), 4u);
    const GrTransformMatrix far = Translation(100, 0, 0);
    // This far translation goes to an unused transform. If it reached slot 0, the check after the
    // recombine would fail.
    m->SetWorldTransform(1, far);
    m->SetWorldTransform(3, Translation(0, 0, 7));
    m->Recombine();
    EXPECT_TRUE(MatrixNear(m->m_combinedTransform[0], Translation(0, 0, 7)));
    m->Release();
    dyn->Release();
}

// Compares groups of one to four transforms with averages worked out here, then changes a single
// transform to see that the groups using it follow.
TEST_F(GrModelTest, GroupAveragesMatchTheMatrixProductsAndFollowEveryChange) {
    // Group 0: transforms 0 and 1; group 1: transforms 0, 1, 2; group 2: 0-3; group 3: transform 2 alone.
    HGrGeoset geo = GroupedGeoset({2, 3, 4, 1}, {0, 1, 0, 1, 2, 0, 1, 2, 3, 2});
    ASSERT_TRUE(geo);
    HGrModel model = Model(geo, Material());
    HandleClose(geo);
    CIGrModel* m = IGrModelFromHandle(model);
    ASSERT_EQ(m->TransformCount(), 4u);
    // Program length: groups + transforms - 2 x direct + 4 = 4 + 10 - 2 + 4.
    EXPECT_EQ(m->m_instructions.Count(), 16u);

    // World transforms through the stacks: rotate x translate and scale products.
    GrTransformMatrix world[4];
    for (u32 t = 0; t < 4; ++t) {
        GrTransformIdentity(GR_TRANSFORM_WORLD);
        GrTransformTranslate(GR_TRANSFORM_WORLD, {float(t), 2.0f * float(t), -1.0f});
        GrTransformRotate(GR_TRANSFORM_WORLD, 0.3f * float(t + 1), {0, 0, 1});
        GrModelSetTransform(model, t);
        // The same product by the matrix routines.
        GrTransformMatrix translate = Translation(float(t), 2.0f * float(t), -1.0f), rotate;
        const float a = 0.3f * float(t + 1);
        const float4 x = {std::cos(a), std::sin(a), 0, 0}, y = {-std::sin(a), std::cos(a), 0, 0}, z = {0, 0, 1, 0};
        GrMatrixFromRows(&rotate, &x, &y, &z);
        GrMatrixMultiply(&world[t], &translate, &rotate);
        EXPECT_TRUE(MatrixNear(m->GetWorldTransform(t), world[t], 1e-5f)) << t;
    }
    auto average = [&](std::vector<u32> ts) {
        // Indexed by the number of transforms, up to the limit of four per group. The third entry
        // is the float nearest to one third.
        static constexpr float SCALE[5] = {0, 1, 0.5f, 0.3333333432674408f, 0.25f};
        GrTransformMatrix out{};
        for (u32 r = 0; r < 3; ++r)
            for (u32 c = 0; c < 4; ++c) {
                // The average is taken entry by entry, rotation part included, and is not made
                // orthogonal again.
                float sum = 0;
                for (u32 t : ts)
                    sum += world[t].m[r][c];
                out.m[r][c] = sum * SCALE[ts.size()];
            }
        return out;
    };
    u32 count;
    const GrTransformMatrix* t;
    m->GetSubmodelTransforms(0, &count, &t);
    ASSERT_EQ(count, 4u);
    EXPECT_TRUE(MatrixNear(t[0], average({0, 1})));
    EXPECT_TRUE(MatrixNear(t[1], average({0, 1, 2})));
    EXPECT_TRUE(MatrixNear(t[2], average({0, 1, 2, 3})));
    // Group 3 is the slot where transform 2 itself is stored, so it must equal the world matrix
    // with no averaging.
    EXPECT_TRUE(MatrixNear(t[3], world[2]));
    // A combined transform carries the union of its sources' flags.
    EXPECT_EQ(t[2].flags, world[0].flags | world[1].flags | world[2].flags | world[3].flags);

    // Change only transform 0: every group that uses it follows, and the
    // others' stored world transforms are untouched by the earlier averages.
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    GrTransformTranslate(GR_TRANSFORM_WORLD, {50, 0, 0});
    GrModelSetTransform(model, 0);
    // The averaging lambda captures the world array by reference, so this update changes the
    // expected values below.
    world[0] = Translation(50, 0, 0);
    m->GetSubmodelTransforms(0, &count, &t);
    EXPECT_TRUE(MatrixNear(t[0], average({0, 1})));
    EXPECT_TRUE(MatrixNear(t[1], average({0, 1, 2})));
    EXPECT_TRUE(MatrixNear(t[2], average({0, 1, 2, 3})));
    for (u32 i = 1; i < 4; ++i)
        EXPECT_TRUE(MatrixNear(m->GetWorldTransform(i), world[i])) << i;
}

// Covers the limits the model enforces: four transforms per group, the size of a translation, and
// the transform index.
TEST_F(GrModelTest, BadGroupsAndTransformsAreRefused) {
    HGrMaterial mat = Material();
    HGrGeoset five = Keep(GroupedGeoset({5}, {0, 1, 2, 3, 4}));
    EXPECT_ENGINE_ASSERT(GrModelCreate(1, &five, &mat, nullptr, nullptr), "transformCount <= 4");

    HGrGeoset geo = GrBuildBoxGeoset({0, 0, 0}, {1, 1, 1});
    HGrModel model = Model(geo, mat);
    HandleClose(geo);
    GrTransformTranslate(GR_TRANSFORM_WORLD, {1e6f, 0, 0});
    EXPECT_ENGINE_ASSERT(GrModelSetTransform(model, 0), "Invalid world transform set");
    // The refused translation is still on the stack. Without the reset the next one would add to
    // it and be refused as well.
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    GrTransformTranslate(GR_TRANSFORM_WORLD, {999999, 0, 0});
    // 999999 is accepted where 1e6 was refused, which pins the limit between the two.
    GrModelSetTransform(model, 0);
    EXPECT_EQ(IGrModelFromHandle(model)->GetWorldTransform(0).m[0][3], 999999.0f);
    // The box has a single transform, so index 1 is already past the end.
    EXPECT_ENGINE_ASSERT(GrModelSetTransform(model, 1), "index < m_worldToCombined.Count\\(\\)");
}

// Loads transforms from 4x4 matrices, then replaces the geometry and checks that the transforms
// which still exist keep their values.
TEST_F(GrModelTest, FourByFourLoadAndGeometryReplacementKeepTransforms) {
    HGrGeoset two = GroupedGeoset({1, 1}, {0, 1});
    HGrModel model = Model(two, Material());
    float4x4 m4[2] = {};
    for (u32 i = 0; i < 2; ++i) {
        m4[i].m[0][0] = m4[i].m[1][1] = m4[i].m[2][2] = m4[i].m[3][3] = 1;
        m4[i].m[3][0] = 5.0f + float(i);  // row-vector translation
    }
    GrModelSetTransforms4x4(model, 2, m4);
    CIGrModel* m = IGrModelFromHandle(model);
    // The x offset from the last row of the second input matrix, 5 + 1, arrives in the last column
    // of the stored transform.
    EXPECT_EQ(m->GetWorldTransform(1).m[0][3], 6.0f);
    // Group 0 is centred at 0.5 + 5 = 5.5 and group 1 at 10.5 + 6 = 16.5. The bound's centre lies
    // midway between them, at 11.
    EXPECT_EQ(m->Submodel(0).bound.centre.x, 0.5f + 5.0f + (10.5f + 6.0f - 0.5f - 5.0f) / 2);

    // The new geometry has one transform: transform 0 survives.
    HGrGeoset box = GrBuildBoxGeoset({0, 0, 0}, {2, 2, 2});
    GrModelSetGeometry(model, 0, box);
    EXPECT_EQ(m->TransformCount(), 1u);
    EXPECT_EQ(m->GetWorldTransform(0).m[0][3], 5.0f);
    m->Recombine();
    EXPECT_EQ(m->Submodel(0).geosetId, IGrGeosetFromHandle(box)->m_id);
    // The new box is centred at x = 1 and transform 0 still moves it by 5, giving 6.
    EXPECT_NEAR(m->Submodel(0).bound.centre.x, 6.0f, 1e-5f);
    HandleClose(box);
    HandleClose(two);
}

// The set's box is built around the submodels' bounding spheres, so it is looser than a box around
// the vertices. Here the half size is about 3.46 where the scaled box itself would give 2.
TEST_F(GrModelTest, SpheresServeTheModelSetBounds) {
    HGrGeoset geo = GrBuildBoxGeoset({-1, -1, -1}, {1, 1, 1});
    HGrModel model = Model(geo, Material());
    HandleClose(geo);
    GrTransformScaleTranslate(GR_TRANSFORM_WORLD, {2, 2, 2}, {10, 0, 0});
    GrModelSetTransform(model, 0);
    float3 centre, extent;
    GrModelsGetBox(1, &model, &centre, &extent);
    EXPECT_NEAR(centre.x, 10, 1e-4f);
    // The sphere of the unit box (radius ~sqrt 3) scaled by 2.
    EXPECT_NEAR(extent.x, 2 * std::sqrt(3.0f), 0.05f);
}

}  // namespace

namespace {

TEST_F(GrModelTest, SubmodelVerticesArePlacedByTheirTransforms) {
    // The geoset also carries texture coordinates, but only positions are requested below. The
    // output is therefore four vertices of 12 bytes each.
    HGrGeoset geo = GrBuildRectangleGeoset({0, 0, 1, 2}, 3, BUILD_TEXCOORDS_TEXTURE);
    HGrModel model = Model(geo, Material());
    HandleClose(geo);
    GrTransformTranslate(GR_TRANSFORM_WORLD, {10, 20, 30});
    GrModelSetTransform(model, 0);
    TArray<byte> out;
    GrModelGetSubmodelVertices(model, 0, GR_FVF_POSITION, &out);
    ASSERT_EQ(out.Count(), 4u * 12);
    float p[12];
    // The output is an array of bytes, so it is copied into floats before being read. Element 3 *
    // v + c is component c of vertex v.
    std::memcpy(p, out.Ptr(), sizeof(p));
    EXPECT_EQ(p[0], 10.0f);
    EXPECT_EQ(p[4], 22.0f);  // vertex 1: (0, 2, 3) + (10, 20, 30)
    EXPECT_EQ(p[5], 33.0f);
    // A larger array is kept, never shrunk.
    out.SetCount(1000);
    GrModelGetSubmodelVertices(model, 0, GR_FVF_POSITION, &out);
    EXPECT_EQ(out.Count(), 1000u);
}

// Kept at file scope because the log callback is a plain function with no place for user data.
// Tests that use it clear it before they register the callback.
std::vector<std::string> s_modelErrors;
void CaptureModelErrors(int severity, const wchar* text) {
    if (severity == LOG_ERROR)
        s_modelErrors.push_back(TestUtf8(text));
}

// Damages the combine program on purpose and checks that the next recombine notices, logs the
// program and builds the same one again.
TEST_F(GrModelTest, CombinerDumpLogsAndRebuilds) {
    s_modelErrors.clear();
    LogAddCallback(CaptureModelErrors);
    HGrGeoset geo = GroupedGeoset({2, 1}, {0, 1, 1});
    HGrModel model = Model(geo, Material());
    HandleClose(geo);
    CIGrModel* m = IGrModelFromHandle(model);
    // Group 0 averages two transforms. Transform 1 is stored directly in group 1's slot 1 and
    // transform 0 gets the extra slot 2, so the one instruction reads: destination 0, sources 2
    // and 1. With four terminators that makes 7 words.
    const std::vector<u32> program(m->m_instructions.begin(), m->m_instructions.end());
    m->m_instructions[0] = 999;  // a destination past the slots
    // Writing to the program directly does not mark the model as changed, so the flag is set by
    // hand to make the recombine run the program.
    m->m_combinedDirty = 1;
    m->Recombine();  // finds it, dumps and rebuilds
    EXPECT_EQ(std::vector<u32>(m->m_instructions.begin(), m->m_instructions.end()), program);
    // This second run uses the rebuilt program. It must finish with the dirty flag cleared and add
    // no errors to the two expected below.
    m->Recombine();
    EXPECT_EQ(m->m_combinedDirty, 0u);
    // Removed before the assertion on the error count, because a failing ASSERT leaves the test at
    // once and the callback would stay registered.
    LogRemoveCallback(CaptureModelErrors);
    ASSERT_EQ(s_modelErrors.size(), 2u);
    EXPECT_NE(s_modelErrors[0].find("GrCombiner: Invalid combine instruction at 0 of 7 for model 0x0"), std::string::npos);
    // The damaged word 999 shows up as 000003e7, so the dump was taken before the rebuild.
    EXPECT_NE(s_modelErrors[1].find("GrCombiner: All instructions: 000003e7 ffffffff 00000000 00000002 00000001 ffffffff ffffffff"),
              std::string::npos);
}

// A model takes whichever zone is current at the time of the call, and null when there is none.
TEST_F(GrModelTest, CurrentLightZone) {
    HGrGeoset geo = GrBuildBoxGeoset({0, 0, 0}, {1, 1, 1});
    HGrModel model = Model(geo, Material());
    HandleClose(geo);
    GrModelsSetCurrentLightZone(1, &model);
    EXPECT_EQ(IGrModelFromHandle(model)->m_lightZone, nullptr);  // no zone yet
    HGrLightZone zone = Keep(GrLightZoneCreate(0));
    GrLightZoneSetCurrent(zone);
    GrModelsSetCurrentLightZone(1, &model);
    EXPECT_EQ(IGrModelFromHandle(model)->m_lightZone, IGrLightZoneFromHandle(zone));
    // Detaches the model and clears the current zone, so that this test's zone does not remain
    // current for later tests.
    GrModelsSetLightZone(1, &model, nullptr);
    GrLightZoneResetCurrent();
}

}  // namespace

namespace {

// Subdivision swaps in a finer geoset for rendering while the submodel remembers the one it was
// given.
TEST_F(GrModelTest, SubdivisionRendersATessellatedCopyAndKeepsTransforms) {
    HGrGeoset geo = GrBuildSphereGeoset({0, 0, 0}, 1, 4, 6);
    HGrModel model = Model(geo, Material());
    CIGrGeoset* source = IGrGeosetFromHandle(geo);
    GrTransformTranslate(GR_TRANSFORM_WORLD, {4, 0, 0});
    GrModelSetTransform(model, 0);
    GrModelSetSubdivision(model, 3.0f, 0.0f);
    CIGrModel* m = IGrModelFromHandle(model);
    const GrSubmodel& s = m->Submodel(0);
    EXPECT_EQ(s.sourceGeoset, source);
    EXPECT_NE(s.geoset, source);
    // The submodel's geoset id must follow the geoset that is rendered, not the source.
    EXPECT_EQ(s.geosetId, s.geoset->m_id);
    EXPECT_GT(IGrGeosetGetIndexCount(s.geoset), IGrGeosetGetIndexCount(source));
    EXPECT_EQ(m->GetWorldTransform(0).m[0][3], 4.0f);
    HandleClose(geo);
}

}  // namespace

namespace {

// A built box carries tangents and bitangents: it is subdivided with them.
// A format the tessellator cannot split (colours) is refused with a logged
// error and the submodel keeps what it rendered.
TEST_F(GrModelTest, SubdivisionOfTangentBoxesAndRefusedFormats) {
    HGrGeoset box = GrBuildBoxGeoset({-1, -1, -1}, {1, 1, 1});
    HGrModel boxModel = Model(box, Material());
    CIGrGeoset* boxSource = IGrGeosetFromHandle(box);
    ASSERT_EQ(boxSource->m_vertex->fvf, GR_BUILD_BOX_FVF);
    GrModelSetSubdivision(boxModel, 3.0f, 0.0f);
    const GrSubmodel& b = IGrModelFromHandle(boxModel)->Submodel(0);
    ASSERT_NE(b.geoset, boxSource);
    EXPECT_EQ(b.geoset->m_vertex->fvf, GR_BUILD_BOX_FVF);
    // Each triangle is split into four, so the index count is exactly four times the source's.
    EXPECT_EQ(IGrGeosetGetIndexCount(b.geoset), 4 * IGrGeosetGetIndexCount(boxSource));
    HandleClose(box);

    // The layout must match the vertex format passed with it: position, normal, then the packed
    // colour, 28 bytes in all.
    struct PNC {
        float3 p, n;
        u32 color;
    };
    const PNC v[3] = {{{0, 0, 0}, {0, 0, 1}, 0xff0000ffu}, {{1, 0, 0}, {0, 0, 1}, 0xff00ff00u},
                      {{0, 1, 0}, {0, 0, 1}, 0xffff0000u}};
    const u16 idx[3] = {0, 1, 2};
    const u32 fvf = GR_FVF_POSITION | GR_FVF_NORMAL | GR_FVF_DIFFUSE;
    HGrGeoset colored = GrGeosetCreate(3, fvf, v, 3, idx, 0);
    ASSERT_NE(colored, nullptr);
    HGrModel model = Model(colored, Material());
    s_modelErrors.clear();
    LogAddCallback(CaptureModelErrors);
    GrModelSetSubdivision(model, 3.0f, 0.0f);
    // The direct call is refused as well and returns null. Together with the model call before it,
    // that accounts for the two errors counted below.
    EXPECT_EQ(GrGeosetCreateTessellated(colored, 3.0f, 0.0f), nullptr);
    LogRemoveCallback(CaptureModelErrors);
    const GrSubmodel& s = IGrModelFromHandle(model)->Submodel(0);
    EXPECT_EQ(s.geoset, IGrGeosetFromHandle(colored));  // unchanged
    ASSERT_EQ(s_modelErrors.size(), 2u);
    EXPECT_NE(s_modelErrors[0].find("Tessellation refused: vertex format 0x19"), std::string::npos) << s_modelErrors[0];
    HandleClose(colored);
}

}  // namespace

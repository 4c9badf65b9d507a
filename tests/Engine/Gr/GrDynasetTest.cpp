// Dynamic vertex sets: locks, bounds from corners, the checks of incoming
// indices and groups, and up-calls 10 to 13 as a driver sees them.
#include <cstring>
#include <vector>

#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFrust.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrTrans.h"
#include "RecordingDdi.h"
#include "Support/TestSupport.h"

using GrTest::RecordingDdi;

namespace {

// Laid out as FVF_PIN demands: 12 bytes of position, a 4-byte group index, 12 bytes of normal.
// Arrays of it go in and out as raw bytes, so the field order must follow the format.
struct PIN {
    float3 p;
    u32 group;
    float3 n;
};
constexpr u32 FVF_PIN = GR_FVF_POSITION | GR_FVF_GROUP | GR_FVF_NORMAL;

class GrDynasetTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (HGrDynaset h : m_handles)
            HandleClose(h);
    }
    // Keeps the handle for TearDown, which closes it even when an ASSERT ends the test early. The
    // transform argument is the highest group index: 0 gives one group, 3 gives four.
    HGrDynaset Make(u32 fvf, u32 transform = 0) {
        m_handles.push_back(GrDynasetCreate(fvf, transform));
        return m_handles.back();
    }
    std::vector<HGrDynaset> m_handles;
};

TEST_F(GrDynasetTest, CreationLocksAndBounds) {
    HGrDynaset h = Make(0x111, 3);
    CIGrAppDynaset* d = IGrDynasetFromHandle(h);
    // Position 12, colour 4 and one pair of texture coordinates 8 make 24 bytes.
    EXPECT_EQ(d->m_vertexSize, 24u);
    EXPECT_EQ(d->m_transformCount, 4u);
    EXPECT_EQ(d->GetFvf(), 0x111u);
    EXPECT_TRUE(GrBoundIsEmpty(d->m_bound));

    auto* v = static_cast<float*>(GrDynasetLockVertices(h, 3));
    std::memset(v, 0, 3 * 24);
    EXPECT_ENGINE_ASSERT(GrDynasetLockVertices(h, 3), "!m_verticesLocked");
    // A corner out of range does not make the unlock fail; the set just has no bound afterwards.
    EXPECT_TRUE(GrDynasetUnlockVertices(h, {0, 0, 0}, {2e6f, 1, 1}));
    EXPECT_TRUE(GrBoundIsEmpty(d->m_bound));  // beyond 1e6: no usable bound
    EXPECT_ENGINE_ASSERT(GrDynasetUnlockVertices(h, {0, 0, 0}, {1, 1, 1}), "m_verticesLocked");
    GrDynasetLockVertices(h, 3);
    // Exactly 1e6 is still in range. Extents are half sizes: (1e6 + 1e6) / 2 = 1e6 in x and (2 -
    // 0) / 2 = 1 in y.
    EXPECT_TRUE(GrDynasetUnlockVertices(h, {-1e6f, 0, 0}, {1e6f, 2, 2}));
    EXPECT_EQ(d->m_bound.m_boxExtent.x, 1e6f);
    GrBound groups[1];
    d->GetGroupBounds(groups);
    EXPECT_EQ(groups[0].m_boxExtent.y, 1);

    u16* idx = GrDynasetLockIndices(h, 3);
    idx[0] = 0, idx[1] = 1, idx[2] = 2;
    EXPECT_TRUE(GrDynasetUnlockIndices(h));
    EXPECT_EQ(d->GetIndexCount(), 3u);
    // Zero indices with a null pointer is a valid call, and it gives the storage back as well.
    EXPECT_TRUE(GrDynasetSetIndices(h, 0, nullptr));
    EXPECT_EQ(d->GetIndexCount(), 0u);
    EXPECT_EQ(d->m_index.Capacity(), 0u);
}

TEST_F(GrDynasetTest, BadIndicesAndGroupsAreRefused) {
    HGrDynaset h = Make(FVF_PIN);
    CIGrAppDynaset* d = IGrDynasetFromHandle(h);
    const PIN v[3] = {{{0, 0, 0}, 0, {}}, {{1, 0, 0}, 0, {}}, {{0, 1, 0}, 0, {}}};
    EXPECT_TRUE(GrDynasetSetVertices(h, 3, v, {0, 0, 0}, {1, 1, 0}));
    const u16 good[3] = {0, 1, 2}, bad[3] = {0, 1, 3};
    EXPECT_TRUE(GrDynasetSetIndices(h, 3, good));
    // Index 3 is one past the last of three vertices. A refused set call leaves the good indices
    // in place.
    EXPECT_FALSE(GrDynasetSetIndices(h, 3, bad));
    EXPECT_EQ(d->m_index[2], 2);  // unchanged

    u16* idx = GrDynasetLockIndices(h, 3);
    std::memcpy(idx, bad, sizeof(bad));
    // The bad values went in through the lock, so the refusal leaves no indices at all, not the
    // earlier three.
    EXPECT_FALSE(GrDynasetUnlockIndices(h));
    EXPECT_EQ(d->GetIndexCount(), 0u);

    // Fewer vertices than the indices name: the stale indices go.
    EXPECT_TRUE(GrDynasetSetIndices(h, 3, good));
    // The call succeeds although index 2 has lost its vertex; dropping the indices keeps the set
    // free of dangling ones.
    EXPECT_TRUE(GrDynasetSetVertices(h, 2, v, {0, 0, 0}, {1, 1, 0}));
    EXPECT_EQ(d->GetIndexCount(), 0u);

    // A group index beyond the one group.
    const PIN wrongGroup[3] = {{{0, 0, 0}, 0, {}}, {{1, 0, 0}, 1, {}}, {{0, 1, 0}, 0, {}}};
    EXPECT_FALSE(GrDynasetSetVertices(h, 3, wrongGroup, {0, 0, 0}, {1, 1, 0}));
    EXPECT_EQ(d->GetVertexCount(), 2u);  // unchanged
    auto* locked = static_cast<PIN*>(GrDynasetLockVertices(h, 3));
    std::memcpy(locked, wrongGroup, sizeof(wrongGroup));
    // As with indices, a refused unlock empties the set, while the refused set call kept two
    // vertices.
    EXPECT_FALSE(GrDynasetUnlockVertices(h, {0, 0, 0}, {1, 1, 0}));
    EXPECT_EQ(d->GetVertexCount(), 0u);
}

TEST_F(GrDynasetTest, UpCallsThroughTheDriver) {
    RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
    CGrTransformStacks stacks;
    CGrTransformStacks* previous = GrTransformStacksSetActive(&stacks);
    HGrDevice device = GrDeviceCreate(0, 0, nullptr);
    ASSERT_TRUE(device);
    GrTransformPerspective(GR_TRANSFORM_PROJECTION, 1.0f, 100.0f);
    const u32 frustumId = u32(IGrTransformGetFrustum()->m_id);
    const DdiCallbackTable* table = RecordingDdi::For(GR_DDI_BUILTIN).Table();
    ASSERT_TRUE(table);

    HGrDynaset h = Make(FVF_PIN);
    const u32 id = u32(IGrDynasetFromHandle(h)->m_id);
    const PIN v[3] = {{{0, 0, 0}, 0, {0, 0, 1}}, {{1, 0, 0}, 0, {0, 0, 1}}, {{0, 1, 0}, 0, {0, 0, 1}}};
    const u16 idx[3] = {0, 2, 1};
    GrDynasetSetVertices(h, 3, v, {0, 0, 0}, {1, 1, 0});
    GrDynasetSetIndices(h, 3, idx);
    EXPECT_EQ(table->DdiDynasetGetFvf(id), FVF_PIN);
    EXPECT_EQ(table->DdiDynasetGetIndexCount(id), 3u);
    EXPECT_EQ(table->DdiDynasetGetVertexCount(id), 3u);

    // The own format: a plain copy.
    PIN out[3];
    u16 outIdx[3];
    u32 flag = 9;
    GrTransformMatrix groups[1];
    GrMatrixIdentity(&groups[0]);
    groups[0].m[0][3] = 5;
    // The groups would shift x by 5, but equal formats are copied without it. The flag goes from
    // its marker 9 to 0: the transforms have not been applied.
    table->DdiDynasetOutputVertices(3, out, FVF_PIN, 3, outIdx, id, frustumId, groups, &flag, 0);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(std::memcmp(out, v, sizeof(v)), 0);
    EXPECT_EQ(outIdx[1], 2);
    // Another format without the group: converted, the group transforms applied.
    float pn[3][6];
    table->DdiDynasetOutputVertices(3, pn, GR_FVF_POSITION | GR_FVF_NORMAL, 3, outIdx, id, frustumId, groups, &flag,
                                    0);
    // 1 reports that the transforms are already in the output: x of the second vertex is 1 + 5 =
    // 6.
    EXPECT_EQ(flag, 1u);
    EXPECT_FLOAT_EQ(pn[1][0], 6);
    EXPECT_ENGINE_ASSERT(table->DdiDynasetOutputVertices(2, out, FVF_PIN, 3, outIdx, id, frustumId, groups, &flag, 0),
                         "vertexCount == m_vertexCount");

    HandleClose(device);
    // The stacks are a local of this test, so they must stop being the active set before it
    // returns.
    GrTransformStacksSetActive(previous);
    GrDdiUnregisterAll();
}

}  // namespace

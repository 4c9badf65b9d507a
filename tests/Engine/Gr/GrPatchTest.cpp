// The patch tessellator: edge table, vertex placement by group, the curved
// edge point and the refusals.
#include <cmath>
#include <cstring>
#include <vector>

#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrPatch.h"
#include "Support/TestSupport.h"

namespace {

struct PN {
    float3 p, n;
};
struct PIN {
    float3 p;
    u32 group;
    float3 n;
};

TEST(GrPatch, SingleTriangle) {
    std::vector<PN> v(6);
    v[0] = {{0, 0, 0}, {0, 0, 1}};
    v[1] = {{2, 0, 0}, {0, 0, 1}};
    v[2] = {{0, 2, 0}, {0, 0, 1}};
    std::vector<u16> idx = {0, 1, 2, 0xeeee};  // the trailing incomplete triple is ignored
    u32 vc, ic;
    ASSERT_TRUE(GrPatchBuildEdges(idx.data(), 4, 3, &vc, &ic));
    EXPECT_EQ(vc, 6u);
    EXPECT_EQ(ic, 12u);
    idx.resize(12);
    const u32 counts[1] = {3}, ranks[1] = {1};
    u32 outCounts[1];
    GrPatchSubdivide(GR_FVF_POSITION | GR_FVF_NORMAL, 24, v.data(), v.data(), 1, counts, ranks, outCounts,
                     idx.data(), idx.data(), 0.0f);  // in place
    EXPECT_EQ(outCounts[0], 6u);
    EXPECT_EQ(idx, (std::vector<u16>{0, 3, 5, 5, 3, 4, 4, 3, 1, 5, 4, 2}));
    // A flat triangle with equal normals: the new vertices are the midpoints.
    EXPECT_FLOAT_EQ(v[3].p.x, 1);
    EXPECT_FLOAT_EQ(v[4].p.y, 1);
    EXPECT_FLOAT_EQ(v[5].p.y, 1);
    EXPECT_FLOAT_EQ(v[5].p.x, 0);
    EXPECT_NEAR(v[4].n.z, 1, 0.01f);  // the fast normalisation
}

TEST(GrPatch, SharedEdgeGetsOneVertexAndIndexCountIsCut) {
    const u16 idx[7] = {0, 1, 2, 2, 1, 3, 9};
    u32 vc, ic;
    ASSERT_TRUE(GrPatchBuildEdges(idx, 7, 4, &vc, &ic));
    EXPECT_EQ(vc, 9u);   // 4 + 5
    EXPECT_EQ(ic, 24u);  // 7 is taken as 6
}

TEST(GrPatch, EdgePointAndTension) {
    const float3 a = {1, 0, 0}, b = {0, 1, 0};
    float3 out;
    GrPatchEdgePoint(a, b, a, b, &out, 0.125f);
    const float off = std::sqrt((out.x - 0.5f) * (out.x - 0.5f) + (out.y - 0.5f) * (out.y - 0.5f));
    EXPECT_NEAR(off, 0.125f * std::sqrt(2.0f), 1e-6f);
    EXPECT_GT(out.x, 0.5f);  // outward, towards the arc
    const float radius = std::sqrt(out.x * out.x + out.y * out.y);
    EXPECT_LT(radius, 1.0f);

    // Tension 0 gives 0.125, tension 1 gives 0.375, through the subdivision.
    for (float tension : {0.0f, 1.0f}) {
        std::vector<PN> v(6);
        v[0] = {{1, 0, 0}, {1, 0, 0}};
        v[1] = {{0, 1, 0}, {0, 1, 0}};
        v[2] = {{0, 0, 1}, {0, 0, 1}};
        std::vector<u16> idx = {0, 1, 2};
        u32 vc, ic;
        ASSERT_TRUE(GrPatchBuildEdges(idx.data(), 3, 3, &vc, &ic));
        idx.resize(ic);
        const u32 counts[1] = {3}, ranks[1] = {1};
        u32 outCounts[1];
        GrPatchSubdivide(GR_FVF_POSITION | GR_FVF_NORMAL, 24, v.data(), v.data(), 1, counts, ranks, outCounts,
                         idx.data(), idx.data(), tension);
        const float t = tension == 0 ? 0.125f : 0.375f;
        EXPECT_NEAR(v[3].p.x, 0.5f + t, 1e-6f);  // edge 0-1
        EXPECT_NEAR(v[3].p.y, 0.5f + t, 1e-6f);
    }
}

TEST(GrPatch, NewVerticesJoinTheGroupOfSmallerRankAndGroupsStayContiguous) {
    // Two triangles sharing edge 1-2; vertices 0-1 in group 0, 2-3 in group 1.
    std::vector<PIN> v(9);
    v[0] = {{0, 0, 0}, 0, {0, 0, 1}};
    v[1] = {{1, 0, 0}, 0, {0, 0, 1}};
    v[2] = {{0, 1, 0}, 1, {0, 0, 1}};
    v[3] = {{1, 1, 0}, 1, {0, 0, 1}};
    for (const u32 rank0 : {1u, 3u}) {
        std::vector<PIN> out(9);
        std::vector<u16> idx = {0, 1, 2, 2, 1, 3}, dst(24);
        u32 vc, ic;
        ASSERT_TRUE(GrPatchBuildEdges(idx.data(), 6, 4, &vc, &ic));
        const u32 counts[2] = {2, 2}, ranks[2] = {rank0, 2};
        u32 outCounts[2];
        GrPatchSubdivide(GR_FVF_POSITION | GR_FVF_GROUP | GR_FVF_NORMAL, 28, v.data(), out.data(), 2, counts, ranks,
                         outCounts, idx.data(), dst.data(), 0.0f);
        // Edges: 0-1 (group 0), 1-2 (mixed), 2-0 (mixed), 1-3 (mixed), 3-2 (group 1).
        if (rank0 < 2) {
            EXPECT_EQ(outCounts[0], 6u);  // the three mixed edges join group 0
            EXPECT_EQ(outCounts[1], 3u);
        } else {
            EXPECT_EQ(outCounts[0], 3u);  // ... or group 1
            EXPECT_EQ(outCounts[1], 6u);
        }
        for (u32 i = 0; i < 9; ++i)
            EXPECT_EQ(out[i].group, i < outCounts[0] ? 0u : 1u) << i;
        for (u16 index : dst)
            EXPECT_LT(index, 9u);
    }
}

TEST(GrPatch, RefusesIndicesOutOfRangeAndOverflowingRefinements) {
    u32 vc = 1, ic = 1;
    const u16 bad[3] = {0, 1, 3};
    EXPECT_FALSE(GrPatchBuildEdges(bad, 3, 3, &vc, &ic));
    EXPECT_EQ(vc, 0u);
    // 65000 vertices and a strip whose edges pass 65536 in all.
    std::vector<u16> strip;
    for (u16 i = 0; i + 2 < 1000; ++i)
        strip.insert(strip.end(), {i, u16(i + 1), u16(i + 2)});
    EXPECT_TRUE(GrPatchBuildEdges(strip.data(), u32(strip.size()), 63000, &vc, &ic));
    EXPECT_FALSE(GrPatchBuildEdges(strip.data(), u32(strip.size()), 65000, &vc, &ic));
}

TEST(GrPatch, OtherFormatsAreAnEngineCheck) {
    const u16 idx[3] = {0, 1, 2};
    u32 vc, ic;
    ASSERT_TRUE(GrPatchBuildEdges(idx, 3, 3, &vc, &ic));
    float v[6 * 3] = {};
    u16 dst[12];
    const u32 counts[1] = {3}, ranks[1] = {1};
    u32 outCounts[1];
    EXPECT_ENGINE_ASSERT(GrPatchSubdivide(GR_FVF_POSITION, 12, v, v, 1, counts, ranks, outCounts, idx, dst, 0),
                         "GrPatchSupportsFvf");
}

}  // namespace

namespace {

TEST(GrPatch, FormatsTheTessellatorTakes) {
    const struct {
        u32 fvf;
        bool taken;
    } cases[] = {
        {0x009, true},   // position, normal
        {0x00d, true},   // with a group index
        {0x109, true},   // one texture set
        {0x169, true},   // the built box: tangent, bitangent, one texture set
        {0x029, true},   // tangent only
        {0x20d, true},   // group, two texture sets
        {0x001, false},  // no normal
        {0x008, false},  // no position
        {0x019, false},  // colour
        {0x00b, false},  // weights
        {0x089, false},  // packed tangent frame
        {0x00f, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GrPatchSupportsFvf(c.fvf), c.taken) << std::hex << c.fvf;
}

// A new vertex of the box format: the tangent and bitangent are the
// normalised sums of its edge ends', the texture coordinates their means.
TEST(GrPatch, TangentsAndBitangentsOfNewVertices) {
    struct PNTBU {
        float3 p, n, t, b;
        float uv[2];
    };
    static_assert(sizeof(PNTBU) == 56, "0x169");
    std::vector<PNTBU> v(6);
    v[0] = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0}};
    v[1] = {{2, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 0, 1}, {1, 0}};
    v[2] = {{0, 2, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 1}};
    std::vector<u16> idx = {0, 1, 2};
    u32 vc, ic;
    ASSERT_TRUE(GrPatchBuildEdges(idx.data(), 3, 3, &vc, &ic));
    idx.resize(ic);
    const u32 counts[1] = {3}, ranks[1] = {1};
    u32 outCounts[1];
    GrPatchSubdivide(0x169, 56, v.data(), v.data(), 1, counts, ranks, outCounts, idx.data(), idx.data(), 0.0f);
    ASSERT_EQ(outCounts[0], 6u);
    // Vertex 3 lies on edge 0-1, vertex 5 on edge 2-0.
    const float h = std::sqrt(0.5f);
    EXPECT_NEAR(v[3].t.x, h, 0.01f);
    EXPECT_NEAR(v[3].t.y, h, 0.01f);
    EXPECT_NEAR(v[3].b.y, h, 0.01f);
    EXPECT_NEAR(v[3].b.z, h, 0.01f);
    EXPECT_FLOAT_EQ(v[3].uv[0], 0.5f);
    EXPECT_FLOAT_EQ(v[3].uv[1], 0.0f);
    EXPECT_NEAR(v[5].t.x, 1, 0.01f);
    EXPECT_NEAR(v[5].b.y, 1, 0.01f);
    EXPECT_FLOAT_EQ(v[5].uv[1], 0.5f);
    EXPECT_NEAR(v[3].n.z, 1, 0.01f);
    EXPECT_FLOAT_EQ(v[3].p.x, 1);
}

}  // namespace

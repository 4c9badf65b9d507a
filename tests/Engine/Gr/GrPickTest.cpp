// Picking and clip tests: outcode rejection, back faces, shared edges, the
// cone, cylinder and ray tests, the box query with its separating axes.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrPick.h"
#include "Engine/Gr/GrTrans.h"
#include "Support/TestSupport.h"

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

class GrPickTest : public ::testing::Test {
protected:
    void SetUp() override { m_previous = GrTransformStacksSetActive(&m_stacks); }
    void TearDown() override {
        for (HGrGeoset h : m_handles)
            HandleClose(h);
        GrTransformStacksSetActive(m_previous);
    }
    HGrGeoset Make(std::vector<float3> v, std::vector<u16> idx) {
        HGrGeoset h = GrGeosetCreate(u32(v.size()), GR_FVF_POSITION, v.data(), u32(idx.size()), idx.data(), 0);
        m_handles.push_back(h);
        return h;
    }
    // A square at depth z whose diagonal from (-1, -1) to (1, 1) is shared by
    // two front-facing triangles (clockwise seen along +z).
    HGrGeoset Square(float z) {
        return Make({{-1, -1, z}, {-1, 1, z}, {1, 1, z}, {1, -1, z}}, {0, 1, 2, 0, 2, 3});
    }

    CGrTransformStacks m_stacks;
    CGrTransformStacks* m_previous = nullptr;
    std::vector<HGrGeoset> m_handles;
    const float3 m_origin = {0, 0, 0}, m_forward = {0, 0, 1};
};

TEST_F(GrPickTest, RayThroughASharedEdgeHitsAndASecondPickFindsNothingNearer) {
    HGrGeoset square = Square(5);
    float depth = INF;
    EXPECT_EQ(GrGeosetPick(square, m_origin, m_forward, 0, &depth), 1);
    EXPECT_FLOAT_EQ(depth, 5);
    EXPECT_EQ(GrGeosetPick(square, m_origin, m_forward, 0, &depth), 0);
    EXPECT_FLOAT_EQ(depth, 5);
    // Both triangles touch the ray on their shared edge.
    TArray<float3> hit;
    GrGeosetFindTrianglesHit(square, m_origin, m_forward, 0, &hit);
    EXPECT_EQ(hit.Count(), 6u);
    hit.Free();
}

TEST_F(GrPickTest, BackFacesAreNeverHit) {
    HGrGeoset back = Make({{-1, -1, 5}, {1, -1, 5}, {0, 1, 5}}, {0, 1, 2});
    for (float slope : {0.0f, 0.5f}) {
        float depth = INF;
        EXPECT_EQ(GrGeosetPick(back, m_origin, m_forward, slope, &depth), 0);
        EXPECT_EQ(depth, INF);
        EXPECT_EQ(GrGeosetPickOrtho(back, m_origin, m_forward, slope, &depth), 0);
    }
    // Seen from the other side, the same triangle faces the origin.
    float depth = INF;
    const float3 from = {0, 0, 10}, backward = {0, 0, -1};
    EXPECT_EQ(GrGeosetPick(back, from, backward, 0, &depth), 1);
    EXPECT_FLOAT_EQ(depth, 5);
}

TEST_F(GrPickTest, GeosetBehindTheOriginIsRejected) {
    HGrGeoset behind = Square(-5);
    float depth = INF;
    EXPECT_EQ(GrGeosetPick(behind, m_origin, m_forward, 0.5f, &depth), 0);
    EXPECT_EQ(GrGeosetPickOrtho(behind, m_origin, m_forward, 3.0f, &depth), 0);
    u8 codes[4];
    const float3 pts[4] = {{-1, -1, -5}, {-1, 1, -5}, {1, 1, -5}, {1, -1, -5}};
    EXPECT_EQ(GrClipOutcodesPerspective(pts, 4, codes, 0.5f, INF) & GR_CLIP_NEAR, GR_CLIP_NEAR);
}

TEST_F(GrPickTest, ConeAndCylinder) {
    // A small triangle off the axis, wholly inside a wide cone: hit at its nearest corner.
    HGrGeoset small = Make({{0.1f, 0.1f, 4}, {0.1f, 0.3f, 5}, {0.3f, 0.1f, 6}}, {0, 1, 2});
    float depth = INF;
    EXPECT_EQ(GrGeosetPick(small, m_origin, m_forward, 1.0f, &depth), 1);
    EXPECT_FLOAT_EQ(depth, 4);
    // A narrow cone misses it, the ray too.
    depth = INF;
    EXPECT_EQ(GrGeosetPick(small, m_origin, m_forward, 0.01f, &depth), 0);
    // A cylinder of radius 0.2 reaches the corner edge region; radius 0.05 does not.
    depth = INF;
    EXPECT_EQ(GrGeosetPickOrtho(small, m_origin, m_forward, 0.2f, &depth), 1);
    EXPECT_GE(depth, 4.0f);
    EXPECT_LE(depth, 6.0f);
    depth = INF;
    EXPECT_EQ(GrGeosetPickOrtho(small, m_origin, m_forward, 0.05f, &depth), 0);

    // A large tilted plane z = x + 10: the cone of slope 0.1 first touches it
    // where its side x = -0.1 z meets it, at z = 10 / 1.1, before the ray (10).
    HGrGeoset tilted = Make({{-10, -10, 0}, {-10, 10, 0}, {10, 10, 20}, {10, -10, 20}}, {0, 1, 2, 0, 2, 3});
    float ray = INF, cone = INF;
    EXPECT_EQ(GrGeosetPick(tilted, m_origin, m_forward, 0, &ray), 1);
    EXPECT_EQ(GrGeosetPick(tilted, m_origin, m_forward, 0.1f, &cone), 1);
    EXPECT_NEAR(ray, 10, 1e-4f);
    EXPECT_NEAR(cone, 10 / 1.1f, 1e-3f);
    EXPECT_LT(cone, ray);
}

TEST_F(GrPickTest, RayDepthsStayWithinTheCornersUnderRounding) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> xy(-3, 3), z(0.1f, 1e4f);
    int hits = 0;
    for (int i = 0; i < 2000; ++i) {
        float3 v[3];
        for (float3& p : v)
            p = {xy(random), xy(random), z(random)};
        float depth = INF;
        GrPickRayTriangle(v[0], v[1], v[2], &depth);
        GrPickRayTriangle(v[0], v[2], v[1], &depth);  // one winding has the origin inside
        if (depth == INF)
            continue;
        ++hits;
        EXPECT_GE(depth, std::fmin(v[0].z, std::fmin(v[1].z, v[2].z)));
        EXPECT_LE(depth, std::fmax(v[0].z, std::fmax(v[1].z, v[2].z)));
        float cone = INF;
        GrPickConeTriangle(v[0], v[1], v[2], 1e-3f, &cone);  // no check fires from rounding
        GrPickCylinderTriangle(v[0], v[1], v[2], 1e-3f, &cone);
    }
    EXPECT_GT(hits, 100);
}

TEST_F(GrPickTest, BoxQuery) {
    GrTransformMatrix box;
    GrMatrixIdentity(&box);  // the cube [-1, 1]^3 itself
    HGrGeoset g = Make({{0.5f, 0.5f, 0}, {5, 0.5f, 0}, {0.5f, 5, 0},      // one corner inside
                        {-10, -10, 0.2f}, {10, -10, 0.2f}, {0, 20, 0.2f},  // large, crossing the box
                        {3, -10, 0}, {10, 3, 0}, {10, -10, 0}},            // corners outside, no overlap
                       {0, 1, 2, 3, 4, 5, 6, 7, 8});
    TArray<float3> found;
    GrGeosetFindTrianglesInBox(g, box, &found);
    ASSERT_EQ(found.Count(), 6u);
    EXPECT_EQ(found[0].x, 0.5f);
    EXPECT_EQ(found[3].x, -10);
    found.Free();

    EXPECT_TRUE(GrTriangleOverlapsCube({-10, -10, 0.2f}, {10, -10, 0.2f}, {0, 20, 0.2f}));
    EXPECT_FALSE(GrTriangleOverlapsCube({3, -10, 0}, {10, 3, 0}, {10, -10, 0}));
    EXPECT_FALSE(GrTriangleOverlapsCube({-10, -10, 1.5f}, {10, -10, 1.5f}, {0, 20, 1.5f}));
    EXPECT_TRUE(GrPlaneCrossesCube({0, 0, 1}, {0, 0, 1}));
    EXPECT_FALSE(GrPlaneCrossesCube({0, 0, 1}, {0, 0, 1.01f}));
}

TEST_F(GrPickTest, PlainTrianglesSkipIndicesBeyondTheVertices) {
    const float3 pos[3] = {{-1, -1, 2}, {0, 1, 2}, {1, -1, 2}};
    const u16 idx[6] = {0, 1, 7, 0, 1, 2};
    GrTransformMatrix world;
    GrMatrixIdentity(&world);
    float depth = INF;
    EXPECT_EQ(GrTrianglesPick(world, m_origin, m_forward, 0, &depth, 3, pos, 6, idx), 1);
    EXPECT_FLOAT_EQ(depth, 2);
    depth = INF;
    EXPECT_EQ(GrTrianglesPickOrtho(world, m_origin, m_forward, 0.5f, &depth, 3, pos, 3, idx), 0);
}

TEST_F(GrPickTest, OutcodeTables) {
    const float3 p[3] = {{-2, 0.5f, 1}, {0, 0, 3}, {0.5f, -3, 0.5f}};
    u8 c[3];
    EXPECT_EQ(GrClipOutcodesCube(p, 3, c), 0);
    EXPECT_EQ(c[0], GR_CLIP_X_BELOW);
    EXPECT_EQ(c[1], GR_CLIP_FAR);
    EXPECT_EQ(c[2], GR_CLIP_Y_BELOW);
    GrClipOutcodesRay(p, 3, c, 2);
    EXPECT_EQ(c[1], GR_CLIP_X_ABOVE | GR_CLIP_Y_ABOVE | GR_CLIP_FAR);  // x = 0 counts as above
    EXPECT_EQ(GrClipOutcodesOrtho(p, 0, c, 1, 1), 0x3f);
}

}  // namespace

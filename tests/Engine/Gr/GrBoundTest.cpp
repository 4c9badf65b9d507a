// Bounds: constructors and their consistency rule, overlap, cone, cylinder,
// ray and frustum tests.
#include <cmath>
#include <cstring>
#include <limits>

#include "Engine/Gr/GrBound.h"
#include "Support/TestSupport.h"

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

TEST(GrBound, Constructors) {
    GrBound b;
    GrBoundFromPoints(&b, 0, nullptr, 12);
    EXPECT_TRUE(GrBoundIsEmpty(b));
    const float3 one = {3, -2, 5};
    GrBoundFromPoints(&b, 1, &one, 12);
    EXPECT_EQ(b.centre.x, 3);
    EXPECT_EQ(b.centre.z, 5);
    EXPECT_EQ(b.m_sphereRadius, 0);
    EXPECT_EQ(b.m_boxExtent.y, 0);

    GrBoundFromBox(&b, {0, 0, 0}, {2, 2, 2});
    EXPECT_EQ(b.centre.y, 1);
    EXPECT_EQ(b.m_boxExtent.z, 1);
    EXPECT_NEAR(b.m_sphereRadius, 1.732f, 0.01f);

    // Points with a stride: the radius is the farthest point, not the half diagonal.
    struct V { float3 p; float pad; } pts[3] = {{{-1, 0, 0}, 9}, {{1, 0, 0}, 9}, {{0, 1, 0}, 9}};
    GrBoundFromPoints(&b, 3, &pts[0].p, sizeof(V));
    EXPECT_NEAR(b.centre.y, 0.5f, 1e-6f);
    EXPECT_NEAR(b.m_sphereRadius, std::sqrt(1.25f), 0.01f);

    const float4 spheres[2] = {{0, 0, 0, 1}, {4, 0, 0, 1}};
    GrBoundFromSpheres(&b, 2, spheres);
    EXPECT_EQ(b.centre.x, 2);
    EXPECT_EQ(b.m_boxExtent.x, 3);
    EXPECT_NEAR(b.m_sphereRadius, std::sqrt(11.0f), 0.02f);

    GrBound parts[2], all;
    GrBoundFromBox(&parts[0], {0, 0, 0}, {2, 2, 2});
    GrBoundFromBox(&parts[1], {4, 0, 0}, {6, 2, 2});
    GrBoundFromBounds(&all, 2, parts);
    EXPECT_EQ(all.centre.x, 3);
    EXPECT_EQ(all.m_boxExtent.x, 3);
    EXPECT_NEAR(all.m_sphereRadius, 2 + 1.732f, 0.02f);
}

TEST(GrBound, ConsistencyRule) {
    GrBound b;
    GrBoundSet(&b, {0, 0, 0}, {5, 5, 5}, 4);  // 4 + 1 >= 5
    EXPECT_TRUE(GrBoundIsConsistent(b));
    EXPECT_ENGINE_ASSERT(GrBoundSet(&b, {0, 0, 0}, {5, 5, 5}, 3), "\\(m_sphereRadius \\+ TOLERANCE >= m_boxExtent.x\\)");
}

TEST(GrBound, OverlapConeCylinderRay) {
    GrBound b;
    GrBoundFromBox(&b, {0, 0, 0}, {2, 2, 2});
    EXPECT_EQ(GrBoundOverlapsBox(b, {1, 1, 1}, {3, 3, 3}), 1);
    EXPECT_EQ(GrBoundOverlapsBox(b, {2, 0, 0}, {3, 2, 2}), 0);  // touching only

    GrBound s;
    GrBoundSet(&s, {0, 0, 10}, {1, 1, 1}, 1);
    const float3 origin = {0, 0, 0}, axis = {0, 0, 1};
    struct Ray {
        float3 origin;
        float expect;
    } rays[] = {
        {{0, 0, 0}, 9},        // entry at a distance
        {{0, 0, 10}, 0},       // from inside
        {{5, 0, 0}, INF},      // a miss
        {{0, 0, 20}, INF},     // the sphere lies behind the origin, beyond its radius
    };
    EXPECT_NEAR(GrBoundRayEntry(s, rays[0].origin, axis), rays[0].expect, 0.01f);  // approximate roots
    EXPECT_EQ(GrBoundRayEntry(s, rays[1].origin, axis), 0);
    EXPECT_EQ(GrBoundRayEntry(s, rays[2].origin, axis), INF);
    EXPECT_EQ(GrBoundRayEntry(s, rays[3].origin, axis), INF);  // centre 10 behind, beyond the radius

    EXPECT_EQ(GrBoundTestCone(s, origin, axis, 0.0f), 1);
    GrBound off;
    GrBoundSet(&off, {3, 0, 10}, {1, 1, 1}, 1);
    EXPECT_EQ(GrBoundTestCone(off, origin, axis, 0.1f), 0);   // 10 x 0.1 + 1 < 3
    EXPECT_EQ(GrBoundTestCone(off, origin, axis, 0.25f), 1);  // 2.5 + 1 >= 3
    EXPECT_EQ(GrBoundTestCylinder(off, origin, axis, 1.5f), 0);
    EXPECT_EQ(GrBoundTestCylinder(off, origin, axis, 2.02f), 1);
}

// A symmetric frustum looking down +z from the origin with a 90 degree field
// and the far plane at 100 (near plane at 100/1024).
struct Frustum {
    float4 planes[5];
    float length = 100.0f * 1023 / 1024;
    Frustum() {
        const float h = std::sqrt(0.5f);
        planes[0] = {-h, 0, -h, 0};  // left: x < -z is outside
        planes[1] = {0, -h, -h, 0};
        planes[2] = {h, 0, -h, 0};
        planes[3] = {0, h, -h, 0};
        planes[4] = {0, 0, 1, -100};
    }
};

TEST(GrBound, FrustumCullsAndDepths) {
    Frustum f;
    float depth = -1;
    GrBound b;
    GrBoundSet(&b, {0, 0, 150}, {1, 1, 1}, 1.8f);  // beyond the far plane
    EXPECT_EQ(GrBoundTestFrustum(b, f.planes, f.length, &depth), 0);
    GrBoundSet(&b, {0, 0, -50}, {1, 1, 1}, 1.8f);  // behind the eye, nearer than the near plane
    EXPECT_EQ(GrBoundTestFrustum(b, f.planes, f.length, &depth), 0);
    GrBoundSet(&b, {40, 0, 20}, {1, 1, 1}, 1.8f);  // outside the right plane
    EXPECT_EQ(GrBoundTestFrustum(b, f.planes, f.length, &depth), 0);

    // A long thin box crossing the far plane: the sphere straddles it, but the
    // box corner nearest the inside lies beyond it.
    GrBoundSet(&b, {0, 0, 100.5f}, {0.4f, 0.4f, 0.4f}, 30);
    EXPECT_EQ(GrBoundTestFrustum(b, f.planes, f.length, &depth), 0);

    // Touching the near plane: depth 1/1024.
    const float nearZ = 100.0f - f.length;
    GrBoundSet(&b, {0, 0, nearZ + 0.05f}, {0.05f, 0.05f, 0.05f}, 0.05f);
    ASSERT_EQ(GrBoundTestFrustum(b, f.planes, f.length, &depth), 1);
    EXPECT_NEAR(depth, 1.0f / 1024, 1e-5f);
    GrBoundSet(&b, {0, 0, 50}, {1, 1, 1}, 1.8f);
    ASSERT_EQ(GrBoundTestFrustum(b, f.planes, f.length, &depth), 1);
    EXPECT_GT(depth, 0.45f);
    EXPECT_LT(depth, 0.5f);
}

// The frustum test written plainly, plane by plane, as the reference for the
// engine's test over random bounds.
int ReferenceFrustumTest(const GrBound& b, const float4 planes[5], float length, float* depth) {
    const float r = b.m_sphereRadius;
    const float m = std::fmin(b.m_boxExtent.x, std::fmin(b.m_boxExtent.y, b.m_boxExtent.z));
    bool marked[5] = {};
    const float dFar = GrPlaneDistance(b.centre, planes[4]);
    if (dFar > r || dFar < -length - r)
        return 0;
    marked[4] = dFar > m;
    const float a = dFar + length - r;
    for (int side = 0; side < 2; ++side) {
        const float d = GrPlaneDistance(b.centre, planes[side]);
        if (d > r)
            return 0;
        if (d < -r) {
            const float dq = GrPlaneDistance(b.centre, planes[side + 2]);
            if (dq > r)
                return 0;
            marked[side + 2] = dq > m;
        } else {
            marked[side] = d > m;
        }
    }
    for (int p = 0; p < 5; ++p) {
        if (!marked[p])
            continue;
        const float4& n = planes[p];
        const float3 corner = {n.x > 0 ? b.centre.x - b.m_boxExtent.x : b.centre.x + b.m_boxExtent.x,
                               n.y > 0 ? b.centre.y - b.m_boxExtent.y : b.centre.y + b.m_boxExtent.y,
                               n.z > 0 ? b.centre.z - b.m_boxExtent.z : b.centre.z + b.m_boxExtent.z};
        if (GrPlaneDistance(corner, n) > 0)
            return 0;
    }
    *depth = a * 0.9990234375f / length + 0.0009765625f;
    return 1;
}

TEST(GrBound, FrustumTestMatchesThePlaneByPlaneReference) {
    Frustum f;
    u32 state = 2024;
    auto uniform = [&](float lo, float hi) {
        state = state * 1664525u + 1013904223u;
        return lo + (hi - lo) * float(state >> 8) / float(1u << 24);
    };
    u32 inside = 0, outside = 0;
    for (int i = 0; i < 200000; ++i) {
        const float3 extent = {uniform(0, 20), uniform(0, 20), uniform(0, 20)};
        const float diagonal = std::sqrt(extent.x * extent.x + extent.y * extent.y + extent.z * extent.z);
        const float smallest = std::fmin(extent.x, std::fmin(extent.y, extent.z));
        GrBound b;
        GrBoundSet(&b, {uniform(-130, 130), uniform(-130, 130), uniform(-40, 140)}, extent,
                   uniform(smallest, diagonal));
        float got = -7, want = -7;
        const int result = GrBoundTestFrustum(b, f.planes, f.length, &got);
        ASSERT_EQ(result, ReferenceFrustumTest(b, f.planes, f.length, &want)) << i;
        ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0) << i;
        (result ? inside : outside) += 1;
    }
    // Both outcomes and the box tests behind them were reached often.
    EXPECT_GT(inside, 10000u);
    EXPECT_GT(outside, 10000u);
}

// A sphere-like geoset whose far points lie on the box faces: the smallest
// extent equals the radius up to the approximate root, which the constructors
// allow; the frustum test must accept it.
TEST(GrBound, FrustumToleratesTheConstructorsRounding) {
    Frustum f;
    for (float r = 0.5f; r < 60.0f; r *= 1.37f) {
        const float3 octahedron[6] = {{r, 0, 0}, {-r, 0, 0}, {0, r, 0}, {0, -r, 0}, {0, 0, r}, {0, 0, -r}};
        float3 moved[6];
        for (int i = 0; i < 6; ++i)
            moved[i] = {octahedron[i].x, octahedron[i].y, octahedron[i].z + 50};
        GrBound b;
        GrBoundFromPoints(&b, 6, moved, sizeof(float3));
        float depth = 0;
        EXPECT_EQ(GrBoundTestFrustum(b, f.planes, f.length, &depth), 1) << r;
        // Force the worst case the rule allows.
        b.m_sphereRadius = b.m_boxExtent.x - 0.9f;
        EXPECT_EQ(GrBoundTestFrustum(b, f.planes, f.length, &depth), 1) << r;
    }
}

}  // namespace

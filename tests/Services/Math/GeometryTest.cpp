// Planes, rays, segments, circles, spheres, cylinders and vector angles.
#include <cmath>

#include "Services/Math/Matrix.h"
#include "Support/TestSupport.h"

namespace {

// The expected angles further down are fractions of this constant, held to float precision, so
// they need a tolerance and not an exact match.
constexpr float PI = 3.14159265358979f;

// Each component is checked on its own, so tol bounds the error per axis and not the distance
// between the points. The checks are non-fatal, so one failure still reports the other two.
// Passing 0 for tol demands equal values.
void ExpectNear3(const float3& v, float x, float y, float z, float tol = 1e-6f) {
    EXPECT_NEAR(v.x, x, tol);
    EXPECT_NEAR(v.y, y, tol);
    EXPECT_NEAR(v.z, z, tol);
}

}  // namespace

// A plane is stored as its unit normal in x, y, z and an offset in w, so that n . p + w is 0 for
// points on it. The first three points have edges (1, 0, 0) and (0, 1, 0), whose cross product is
// (0, 0, 1), and w is -(1 * 5).
TEST(MathGeometry, PlaneFromPoints) {
    float4 plane;
    MathPlaneFromPoints(&plane, float3{0, 0, 5}, float3{1, 0, 5}, float3{0, 1, 5});
    EXPECT_EQ(plane.x, 0.0f);
    EXPECT_EQ(plane.y, 0.0f);
    EXPECT_EQ(plane.z, 1.0f);
    EXPECT_EQ(plane.w, -5.0f);

    // Reversed winding flips the normal.
    MathPlaneFromPoints(&plane, float3{0, 0, 5}, float3{0, 1, 5}, float3{1, 0, 5});
    EXPECT_EQ(plane.z, -1.0f);
    EXPECT_EQ(plane.w, 5.0f);

    // The plane x + y = 2.
    MathPlaneFromPoints(&plane, float3{2, 0, 0}, float3{0, 2, 0}, float3{0, 2, 1});
    // The edges from the first point are (-2, 2, 0) and (-2, 2, 1). Their cross product (2, 2, 0)
    // normalises to 0.7071 in x and y, and w is -(0.7071 * 2).
    EXPECT_NEAR(plane.x, 0.70710678f, 1e-6f);
    EXPECT_NEAR(plane.y, 0.70710678f, 1e-6f);
    EXPECT_EQ(plane.z, 0.0f);
    EXPECT_NEAR(plane.w, -1.41421356f, 1e-6f);

    // Collinear points give a zero normal, not NaN.
    MathPlaneFromPoints(&plane, float3{0, 0, 0}, float3{1, 1, 1}, float3{2, 2, 2});
    // A caller can recognise points that span no plane by the zero normal. The edges (1, 1, 1) and
    // (2, 2, 2) are parallel, so their cross product vanishes.
    EXPECT_EQ(plane.x, 0.0f);
    EXPECT_EQ(plane.y, 0.0f);
    EXPECT_EQ(plane.z, 0.0f);
    EXPECT_EQ(plane.w, 0.0f);
}

TEST(MathGeometry, RayAndPlane) {
    const float4 plane = {0, 0, 1, -5};  // z = 5
    float t = -1;
    EXPECT_TRUE(MathRayPlaneIntersect(float3{1, 2, 0}, float3{0, 0, 2}, plane, &t));
    // The parameter counts multiples of the direction vector, not distance: 5 units of z at 2 per
    // step is 2.5. A caller that wants a distance must pass a unit direction.
    EXPECT_EQ(t, 2.5f);
    EXPECT_TRUE(MathRayPlaneIntersect(float3{0, 0, 10}, float3{0, 0, -1}, plane, &t));
    EXPECT_EQ(t, 5.0f);
    // Behind the origin still gives the (negative) parameter.
    EXPECT_TRUE(MathRayPlaneIntersect(float3{0, 0, 10}, float3{0, 0, 1}, plane, &t));
    // The plane lies 5 units behind, and the function still returns true, so a caller that wants a
    // true half-line must reject negative t itself.
    EXPECT_EQ(t, -5.0f);
    // Nearly parallel: |n . dir| below 0.01 is no hit.
    t = 42;
    EXPECT_FALSE(MathRayPlaneIntersect(float3{0, 0, 0}, float3{1, 0, 0.005f}, plane, &t));
    EXPECT_FALSE(MathRayPlaneIntersect(float3{0, 0, 0}, float3{1, 0, 0}, plane, &t));
    // The value 42 survives both misses, which shows that t is written on a hit only.
    EXPECT_EQ(t, 42.0f);
    // The cutoff itself counts as a hit. The direction is not normalised before the test, since
    // 0.01 / sqrt(1.0001) would fall just below the limit, so the length of the direction
    // influences what counts as parallel.
    EXPECT_TRUE(MathRayPlaneIntersect(float3{0, 0, 0}, float3{1, 0, 0.01f}, plane, &t));
}

TEST(MathGeometry, ClosestPointAndDistanceToSegment) {
    // The segment runs along x with length 10, so the unclamped projection parameter of a point is
    // simply x / 10.
    const float3 a = {0, 0, 0}, b = {10, 0, 0};
    struct Case {
        float3 p, closest;
        float distSq;
    } cases[] = {
        {{3, 4, 0}, {3, 0, 0}, 16},
        {{-2, 1, 0}, {0, 0, 0}, 5},     // clamped to a
        {{12, 0, 3}, {10, 0, 0}, 13},   // clamped to b
        {{5, 0, 0}, {5, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        float3 out;
        MathClosestPointOnSegment(&out, c.p, a, b);
        // Zero tolerance holds here because the inputs are small whole numbers, and clamping must
        // return the end point itself, not a value near it.
        ExpectNear3(out, c.closest.x, c.closest.y, c.closest.z, 0);
        EXPECT_EQ(MathPointSegmentDistanceSq(c.p, a, b), c.distSq);
        // In each row at least one of p.y and p.z is 0, so their sum is the signed offset from the
        // x axis and the flat version must give the same squared distance. For (12, 0, 3) that is
        // 2 * 2 + 3 * 3 = 13.
        EXPECT_EQ(MathPointSegmentDistanceSq2(float2{c.p.x, c.p.y + c.p.z}, float2{a.x, a.y},
                                              float2{b.x, b.y}),
                  c.distSq);
    }
}

// A segment whose ends coincide is a point, not a division by zero.
TEST(MathGeometry, DegenerateSegmentIsAPoint) {
    const float3 a = {1, 1, 1};
    float3 out;
    MathClosestPointOnSegment(&out, float3{1, 1, 3}, a, a);
    ExpectNear3(out, 1, 1, 1, 0);
    // The projection would divide by the squared length of the segment, which is 0 here. The
    // distance falls back to that of the single point: 2 squared is 4, and in 2D the offset (3, 4)
    // gives 25.
    EXPECT_EQ(MathPointSegmentDistanceSq(float3{1, 1, 3}, a, a), 4.0f);
    EXPECT_EQ(MathPointSegmentDistanceSq2(float2{4, 5}, float2{1, 1}, float2{1, 1}), 25.0f);
}

TEST(MathGeometry, SegmentIntersection2D) {
    struct Case {
        float2 a0, a1, b0, b1;
        // This test compares which side the end points lie on, so collinear overlapping segments
        // count as crossing although no single meeting point exists. That is why it can be true
        // where paramHit is false.
        bool crosses;       // sign test
        bool paramHit;      // both parameters in [0, 1]
        bool lineHit;       // infinite lines meet
        // s runs along a and t along b, each 0 at the first end and 1 at the second. In the last
        // row b meets the x axis at the origin, giving s = 0 but t = -0.5, so both parameters must
        // be in range for a hit.
        float s, t;
    } cases[] = {
        {{0, 0}, {2, 2}, {0, 2}, {2, 0}, true, true, true, 0.5f, 0.5f},
        {{0, 0}, {1, 0}, {1, 0}, {1, 1}, true, true, true, 1.0f, 0.0f},       // end touches end
        {{0, 0}, {2, 0}, {1, -1}, {1, 0}, true, true, true, 0.5f, 1.0f},      // end touches middle
        {{0, 0}, {1, 0}, {2, -1}, {2, 1}, false, false, true, 2.0f, 0.5f},    // lines meet beyond a
        {{0, 0}, {1, 0}, {0, 1}, {1, 1}, false, false, false, 0, 0},          // parallel
        {{0, 0}, {2, 0}, {1, 0}, {3, 0}, true, false, false, 0, 0},           // collinear overlap
        {{0, 0}, {1, 0}, {2, 0}, {3, 0}, false, false, false, 0, 0},          // collinear apart
        {{0, 0}, {4, 0}, {1, 1}, {3, 3}, false, false, true, 0.0f, -0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a0.x << "," << c.a0.y << " " << c.b0.x << "," << c.b0.y);
        EXPECT_EQ(MathSegmentsIntersect2(c.a0, c.a1, c.b0, c.b1), c.crosses);
        // Swapping the two segments must not change the answer.
        EXPECT_EQ(MathSegmentsIntersect2(c.b0, c.b1, c.a0, c.a1), c.crosses);
        float s = -7, t = -7;
        EXPECT_EQ(MathSegmentIntersect2(c.a0, c.a1, c.b0, c.b1, &s, &t), c.paramHit);
        EXPECT_EQ(MathLineIntersect2(c.a0, c.a1, c.b0, c.b1, &s, &t), c.lineHit);
        // Parallel rows have no meeting parameters, so the values listed for them are not
        // compared.
        if (c.lineHit) {
            EXPECT_EQ(s, c.s);
            EXPECT_EQ(t, c.t);
        }
    }
}

TEST(MathGeometry, CircleAndSegment) {
    const float2 centre = {0, 0};
    float t0 = 0, t1 = 0, t = 0;
    // Through the circle: roots 0.25 and 0.75.
    const float2 p0 = {-2, 0}, p1 = {2, 0};
    // On the segment x is -2 + 4t, and x = -1 and x = 1 give the roots 0.25 and 0.75. A failure
    // stops the test because the later checks read these roots.
    ASSERT_TRUE(MathCircleLineIntersect2(centre, 1, p0, p1, &t0, &t1));
    EXPECT_EQ(t0, 0.25f);
    EXPECT_EQ(t1, 0.75f);
    // The first variant looks at the smaller root only and the second at the larger. The last one
    // prefers the smaller and takes the larger when the smaller is off the segment.
    EXPECT_TRUE(MathCircleSegmentFirst2(centre, 1, p0, p1, &t));
    EXPECT_EQ(t, 0.25f);
    EXPECT_TRUE(MathCircleSegmentSecond2(centre, 1, p0, p1, &t));
    EXPECT_EQ(t, 0.75f);
    EXPECT_TRUE(MathCircleSegmentAny2(centre, 1, p0, p1, &t));
    EXPECT_EQ(t, 0.25f);

    // Starting inside: only the second crossing lies on the segment.
    const float2 q0 = {0, 0}, q1 = {2, 0};
    ASSERT_TRUE(MathCircleLineIntersect2(centre, 1, q0, q1, &t0, &t1));
    EXPECT_EQ(t0, -0.5f);
    EXPECT_EQ(t1, 0.5f);
    EXPECT_FALSE(MathCircleSegmentFirst2(centre, 1, q0, q1, &t));
    EXPECT_TRUE(MathCircleSegmentSecond2(centre, 1, q0, q1, &t));
    EXPECT_EQ(t, 0.5f);
    EXPECT_TRUE(MathCircleSegmentAny2(centre, 1, q0, q1, &t));
    EXPECT_EQ(t, 0.5f);

    // Segment ending before the circle; a line that misses; a point "segment".
    EXPECT_FALSE(MathCircleSegmentAny2(centre, 1, float2{-4, 0}, float2{-3, 0}, &t));
    EXPECT_TRUE(MathCircleLineIntersect2(centre, 1, float2{-4, 0}, float2{-3, 0}, &t0, &t1));
    // Here x is -4 + t, so the line enters at 3 and leaves at 5. The line function does not clamp
    // to [0, 1], which is why it hits where the segment function does not.
    EXPECT_EQ(t0, 3.0f);
    EXPECT_EQ(t1, 5.0f);
    EXPECT_FALSE(MathCircleLineIntersect2(centre, 1, float2{-2, 2}, float2{2, 2}, &t0, &t1));
    EXPECT_FALSE(MathCircleSegmentAny2(centre, 1, float2{-2, 2}, float2{2, 2}, &t));
    // The point lies inside the circle, yet a zero direction gives no crossing and so no hit. This
    // function cannot serve as an inside test.
    EXPECT_FALSE(MathCircleLineIntersect2(centre, 1, float2{0.5f, 0}, float2{0.5f, 0}, &t0, &t1));
}

TEST(MathGeometry, RayAndSphere) {
    const float3 c = {0, 0, 0};
    float t0 = 0, t1 = 0;
    // The return value is the number of crossings, and t0 is the nearer one.
    EXPECT_EQ(MathRaySphereIntersect(float3{0, 0, -5}, float3{0, 0, 1}, c, 1, &t0, &t1), 2);
    EXPECT_EQ(t0, 4.0f);
    EXPECT_EQ(t1, 6.0f);
    // Non-unit direction: parameters scale.
    EXPECT_EQ(MathRaySphereIntersect(float3{0, 0, -5}, float3{0, 0, 2}, c, 1, &t0, &t1), 2);
    EXPECT_EQ(t0, 2.0f);
    EXPECT_EQ(t1, 3.0f);
    // Grazing: discriminant 0 is one touching point.
    EXPECT_EQ(MathRaySphereIntersect(float3{1, 0, -5}, float3{0, 0, 1}, c, 1, &t0, &t1), 1);
    EXPECT_EQ(t0, 5.0f);
    // A single touch fills both outputs with the same value, so code that reads t1 still gets a
    // usable number.
    EXPECT_EQ(t1, 5.0f);
    // Discriminant within 0.001 of zero also counts as touching.
    EXPECT_EQ(MathRaySphereIntersect(float3{0, 0, -5}, float3{0, 0, 1}, c, 0.01f, &t0, &t1), 1);
    // The exact roots are 4.99 and 5.01, but the discriminant is so small that they merge into one
    // touch near 5. Very small spheres therefore report 1 where 2 would be exact.
    EXPECT_NEAR(t0, 5.0f, 1e-5f);
    EXPECT_EQ(MathRaySphereIntersect(float3{2, 0, -5}, float3{0, 0, 1}, c, 1, &t0, &t1), 0);
    // With a zero direction the quadratic term is 0, and the function reports no hit instead of
    // dividing by it.
    EXPECT_EQ(MathRaySphereIntersect(float3{0, 0, -5}, float3{0, 0, 0}, c, 1, &t0, &t1), 0);
}

TEST(MathGeometry, RayAndCylinder) {
    const float3 base = {0, 0, 0}, zAxis = {0, 0, 1};
    float t0 = 0, t1 = 0;
    EXPECT_EQ(MathRayCylinderIntersect(float3{-5, 0, 3}, float3{1, 0, 0}, base, zAxis, 2, &t0, &t1), 2);
    // The cylinder is centred on the z axis with radius 2, so -5 + t = -2 gives 3 and -5 + t = 2
    // gives 7.
    EXPECT_EQ(t0, 3.0f);
    EXPECT_EQ(t1, 7.0f);
    EXPECT_EQ(MathRayCylinderIntersect(float3{-5, 2, 0}, float3{1, 0, 0}, base, zAxis, 2, &t0, &t1), 1);
    EXPECT_EQ(t0, 5.0f);
    EXPECT_EQ(MathRayCylinderIntersect(float3{-5, 3, 0}, float3{1, 0, 0}, base, zAxis, 2, &t0, &t1), 0);
    // Parallel to the axis: never crosses the surface.
    EXPECT_EQ(MathRayCylinderIntersect(float3{0, 0, -5}, zAxis, base, zAxis, 2, &t0, &t1), 0);
    // A cylinder along y through (1, 0, 0), ray along z.
    EXPECT_EQ(MathRayCylinderIntersect(float3{1, 5, -10}, float3{0, 0, 1}, float3{1, 0, 0},
                                       float3{0, 1, 0}, 1, &t0, &t1),
              2);
    // The ray meets the axis line at z = 0 and radius 1, giving 9 and 11. Its y of 5 has no
    // influence, because the offset along the axis is removed first.
    EXPECT_EQ(t0, 9.0f);
    EXPECT_EQ(t1, 11.0f);
}

TEST(MathGeometry, AngleBetweenVectors) {
    struct Case {
        float3 a, b;
        float angle;
        // The default lets most rows leave the tolerance out; a row that needs a looser one adds a
        // fifth value.
        float tol = 2e-6f;
    } cases[] = {
        {{1, 0, 0}, {0, 1, 0}, PI / 2},
        {{1, 0, 0}, {3, 3, 0}, PI / 4},
        {{1, 0, 0}, {-1, 1, 0}, 3 * PI / 4},
        {{0, 2, 0}, {0, -5, 0}, PI},
        {{1, 2, 3}, {2, 4, 6}, 0, 1e-3f},  // acos is coarse near 1
        {{0, 0, 0}, {1, 0, 0}, 0},
        {{1e-7f, 0, 0}, {0, 1, 0}, 0},   // shorter than 1e-6
    };
    for (const Case& c : cases) {
        // Lengths do not matter, only directions. A vector that is too short yields 0 and not NaN,
        // so an angle of 0 does not prove that the vectors are parallel.
        EXPECT_NEAR(MathVec3AngleBetween(c.a, c.b), c.angle, c.tol);
    }
}

TEST(MathGeometry, RotationBetweenVectorsTurnsFromIntoTo) {
    float3 axis;
    float angle;
    ASSERT_TRUE(MathVec3RotationBetween(float3{1, 0, 0}, float3{0, 1, 0}, &axis, &angle));
    // A positive angle about +z takes x to -y in this library, so turning x towards +y by a
    // positive angle needs the axis -z.
    ExpectNear3(axis, 0, 0, -1);
    EXPECT_NEAR(angle, PI / 2, 1e-6f);

    // The opposite pairs and the parallel pair have a zero cross product, so the axis must come
    // from somewhere else. For opposite vectors any perpendicular axis will do, so the loop checks
    // the resulting rotation and not a particular axis.
    const float3 pairs[][2] = {
        {{1, 0, 0}, {0, 1, 0}},   {{1, 2, 3}, {-2, 0.5f, 1}}, {{0, 0, 1}, {1, 1, 1}},
        {{3, 0, 0}, {-3, 0, 0}},  {{0, 1, 1}, {0, -2, -2}},   {{1, 1, 0}, {2, 2, 0}},
    };
    for (const auto& p : pairs) {
        ASSERT_TRUE(MathVec3RotationBetween(p[0], p[1], &axis, &angle));
        EXPECT_NEAR(MathMagnitudeSq(axis), 1.0f, 1e-5f);
        float4x3 m;
        MathMatrix4x3FromAxisAngle(&m, axis, angle);
        float3 from, to, turned;
        // A rotation keeps length, so both vectors are brought to unit length before they are
        // compared.
        MathVec3Normalize(&from, p[0]);
        MathVec3Normalize(&to, p[1]);
        MathMatrix4x3TransformPoint(m, &turned, from);
        ExpectNear3(turned, to.x, to.y, to.z, 1e-5f);
    }

    // A zero vector, or one as short as 1e-7, has no reliable direction. The false result tells
    // the caller not to use axis and angle.
    EXPECT_FALSE(MathVec3RotationBetween(float3{0, 0, 0}, float3{0, 1, 0}, &axis, &angle));
    EXPECT_FALSE(MathVec3RotationBetween(float3{1, 0, 0}, float3{0, 1e-7f, 0}, &axis, &angle));
}

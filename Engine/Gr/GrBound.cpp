// Bounds: constructors with their consistency test, and the culling tests.
#include "Engine/Gr/GrBound.h"

#include <bit>
#include <cmath>
#include <limits>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"

namespace {

// Builds bounds (a box extent and a sphere radius about one centre) from boxes, points, spheres or
// other bounds, and tests them against volumes and rays. The builders gather a min/max box, take
// centre and extent from it, derive the radius and end in a consistency test that reports but
// repairs nothing. Doubles and clamps step in where floats would overflow. The cone, cylinder and
// ray tests share one projection on an axis; the frustum test tries the sphere first and the box
// where that can still reject.
constexpr float INF = std::numeric_limits<float>::infinity();

// The table root, with an exact 0 for 0 (a single point has radius 0).
float SqrtApprox(float v) {
    if (v == 0)
        return 0;
    MathSqrtApprox(v);
    return v;
}

void Check(const GrBound& b) {
    if (GrBoundIsConsistent(b))
        return;
    LogPrintf(LOG_ERROR, "sphereRadius = %f, boxExtent = (%f, %f, %f)", double(b.m_sphereRadius),
              double(b.m_boxExtent.x), double(b.m_boxExtent.y), double(b.m_boxExtent.z));
    ErrorAssertFailed("(m_sphereRadius + TOLERANCE >= m_boxExtent.x) || (m_sphereRadius + TOLERANCE >= "
                      "m_boxExtent.y) || (m_sphereRadius + TOLERANCE >= m_boxExtent.z)",
                      __FILE__, __LINE__);
}

// Halving before adding keeps the centre and extent of any finite box finite
// (and gives the same floats as halving afterwards for every ordinary box).
void CentreExtent(GrBound* b, const float3& mn, const float3& mx) {
    b->centre = {mn.x * 0.5f + mx.x * 0.5f, mn.y * 0.5f + mx.y * 0.5f, mn.z * 0.5f + mx.z * 0.5f};
    b->m_boxExtent = {mx.x * 0.5f - mn.x * 0.5f, mx.y * 0.5f - mn.y * 0.5f, mx.z * 0.5f - mn.z * 0.5f};
}

float ClampToFloat(double v) {
    constexpr double top = double(std::numeric_limits<float>::max());
    return float(v > top ? top : v < -top ? -top : v);
}

// The length of a - b. Where the squares overflow a float the length is taken
// in doubles and held at the largest float, so a bound of finite points stays
// finite and its sphere still covers its box.
float Distance(const float3& a, const float3& b) {
    float3 d;
    MathVec3Subtract(&d, a, b);
    // Points 1e20 apart have a square of 1e40, past the float limit of about 3.4e38, and take the
    // path in doubles.
    const float sq = MathMagnitudeSq(d);
    if (std::isfinite(sq))
        return SqrtApprox(sq);
    const double x = double(a.x) - double(b.x), y = double(a.y) - double(b.y), z = double(a.z) - double(b.z);
    return ClampToFloat(std::sqrt(x * x + y * y + z * z));
}

// The step the cone, cylinder and ray tests share: the distance of the centre
// from the axis (or from the apex when it lies behind it).
float AxisStep(const GrBound& b, const float3& origin, const float3& axis, float* t, float* hSq) {
    float3 v;
    MathVec3Subtract(&v, b.centre, origin);
    *t = MathVec3Dot(v, axis);
    if (*t > 0) {
        v.x -= *t * axis.x;
        v.y -= *t * axis.y;
        v.z -= *t * axis.z;
    } else {
        *t = 0;
    }
    *hSq = MathMagnitudeSq(v);
    return SqrtApprox(*hSq);
}

}  // namespace

// Inverted infinities let the first point added replace both ends without a special case.
void GrBoxSetEmpty(GrBox* box) {
    box->min = {INF, INF, INF};
    box->max = {-INF, -INF, -INF};
}

bool GrBoxIsEmpty(const GrBox& box) {
    return box.min.x > box.max.x || box.min.y > box.max.y || box.min.z > box.max.z;
}

void GrBoxAddPoint(GrBox* box, const float3& p) {
    box->min = {MathFloatMin(box->min.x, p.x), MathFloatMin(box->min.y, p.y), MathFloatMin(box->min.z, p.z)};
    box->max = {MathFloatMax(box->max.x, p.x), MathFloatMax(box->max.y, p.y), MathFloatMax(box->max.z, p.z)};
}

void GrBoundSetEmpty(GrBound* bound) { *bound = GrBound{}; }

// A bound of one point at the origin is all zeros too and reads as empty.
bool GrBoundIsEmpty(const GrBound& b) {
    return b.centre.x == 0 && b.centre.y == 0 && b.centre.z == 0 && b.m_sphereRadius == 0 && b.m_boxExtent.x == 0 &&
           b.m_boxExtent.y == 0 && b.m_boxExtent.z == 0;
}

bool GrBoundIsConsistent(const GrBound& b) {
    const float r = b.m_sphereRadius + GR_BOUND_TOLERANCE;
    return r >= b.m_boxExtent.x || r >= b.m_boxExtent.y || r >= b.m_boxExtent.z;
}

void GrBoundSet(GrBound* bound, const float3& centre, const float3& extent, float radius) {
    bound->centre = centre;
    bound->m_boxExtent = extent;
    bound->m_sphereRadius = radius;
    Check(*bound);
}

void GrBoundFromBox(GrBound* bound, const float3& minimum, const float3& maximum) {
    CentreExtent(bound, minimum, maximum);
    bound->m_sphereRadius = Distance(bound->m_boxExtent, float3{0, 0, 0});
    Check(*bound);
}

// stride is in bytes, so positions can be read out of larger vertices. The second pass needs the
// centre from the first; it measures to the farthest point, not to the box corner, so the radius
// can be smaller than GrBoundFromBox gives for the same box.
void GrBoundFromPoints(GrBound* bound, u32 count, const float3* first, u32 stride) {
    if (!count) {
        GrBoundSetEmpty(bound);
        return;
    }
    const byte* base = reinterpret_cast<const byte*>(first);
    auto at = [&](u32 i) { return reinterpret_cast<const float3*>(base + std::size_t(i) * stride); };
    float3 mn = *at(0), mx = *at(0);
    for (u32 i = 1; i < count; ++i) {
        const float3& p = *at(i);
        mn = {MathFloatMin(mn.x, p.x), MathFloatMin(mn.y, p.y), MathFloatMin(mn.z, p.z)};
        mx = {MathFloatMax(mx.x, p.x), MathFloatMax(mx.y, p.y), MathFloatMax(mx.z, p.z)};
    }
    CentreExtent(bound, mn, mx);
    float largest = 0;
    for (u32 i = 0; i < count; ++i) {
        float3 d;
        MathVec3Subtract(&d, *at(i), bound->centre);
        largest = MathFloatMax(largest, MathMagnitudeSq(d));
    }
    if (std::isfinite(largest)) {
        bound->m_sphereRadius = SqrtApprox(largest);
    } else {
        float radius = 0;
        for (u32 i = 0; i < count; ++i)
            radius = MathFloatMax(radius, Distance(*at(i), bound->centre));
        bound->m_sphereRadius = radius;
    }
    Check(*bound);
}

// The radius is half the diagonal of the box round the spheres, not a fit to them: one sphere of
// radius 1 comes back with radius about 1.73.
void GrBoundFromSpheres(GrBound* bound, u32 count, const float4* spheres) {
    ASSERTMSG(count, "count");
    float3 mn = {INF, INF, INF}, mx = {-INF, -INF, -INF};
    for (u32 i = 0; i < count; ++i) {
        const float4& s = spheres[i];
        mn = {MathFloatMin(mn.x, s.x - s.w), MathFloatMin(mn.y, s.y - s.w), MathFloatMin(mn.z, s.z - s.w)};
        mx = {MathFloatMax(mx.x, s.x + s.w), MathFloatMax(mx.y, s.y + s.w), MathFloatMax(mx.z, s.z + s.w)};
    }
    // An overflowed edge must be made finite before CentreExtent, where half of minus infinity
    // plus half of infinity would make the centre NaN.
    mn = {ClampToFloat(mn.x), ClampToFloat(mn.y), ClampToFloat(mn.z)};
    mx = {ClampToFloat(mx.x), ClampToFloat(mx.y), ClampToFloat(mx.z)};
    CentreExtent(bound, mn, mx);
    bound->m_sphereRadius = Distance(bound->m_boxExtent, float3{0, 0, 0});
    if (!GrBoundIsConsistent(*bound)) {
        LogPrintf(LOG_ERROR, "Bad bounds: min(%f,%f,%f) max(%f,%f,%f) radius(%f)", double(mn.x), double(mn.y),
                  double(mn.z), double(mx.x), double(mx.y), double(mx.z), double(bound->m_sphereRadius));
        ErrorAssertFailed("Bad bounds", __FILE__, __LINE__);
    }
}

void GrBoundFromBounds(GrBound* bound, u32 count, const GrBound* bounds) {
    ASSERTMSG(count, "count");
    float3 mn = {INF, INF, INF}, mx = {-INF, -INF, -INF};
    for (u32 i = 0; i < count; ++i) {
        const GrBound& b = bounds[i];
        mn = {MathFloatMin(mn.x, b.centre.x - b.m_boxExtent.x), MathFloatMin(mn.y, b.centre.y - b.m_boxExtent.y),
              MathFloatMin(mn.z, b.centre.z - b.m_boxExtent.z)};
        mx = {MathFloatMax(mx.x, b.centre.x + b.m_boxExtent.x), MathFloatMax(mx.y, b.centre.y + b.m_boxExtent.y),
              MathFloatMax(mx.z, b.centre.z + b.m_boxExtent.z)};
    }
    mn = {ClampToFloat(mn.x), ClampToFloat(mn.y), ClampToFloat(mn.z)};
    mx = {ClampToFloat(mx.x), ClampToFloat(mx.y), ClampToFloat(mx.z)};
    // Built aside, because the second loop still reads the inputs and bound may be one of them. An
    // empty bound in the list counts as a point at the origin.
    GrBound out;
    CentreExtent(&out, mn, mx);
    float radius = 0;
    for (u32 i = 0; i < count; ++i) {
        float reach = Distance(bounds[i].centre, out.centre) + bounds[i].m_sphereRadius;
        if (!std::isfinite(reach))
            reach = std::numeric_limits<float>::max();
        radius = i ? MathFloatMax(radius, reach) : reach;
    }
    out.m_sphereRadius = radius;
    *bound = out;
    Check(*bound);
}

// Uses the box part alone. The overlap must have thickness on each axis: spans 0 to 2 and 2 to 5
// give lo = hi = 2, which is no overlap.
int GrBoundOverlapsBox(const GrBound& b, const float3& minimum, const float3& maximum) {
    const float c[3] = {b.centre.x, b.centre.y, b.centre.z};
    const float e[3] = {b.m_boxExtent.x, b.m_boxExtent.y, b.m_boxExtent.z};
    const float mn[3] = {minimum.x, minimum.y, minimum.z};
    const float mx[3] = {maximum.x, maximum.y, maximum.z};
    for (int a = 0; a < 3; ++a) {
        const float lo = MathFloatMax(c[a] - e[a], mn[a]);
        const float hi = MathFloatMin(c[a] + e[a], mx[a]);
        if (!(lo < hi))
            return 0;
    }
    return 1;
}

// spread is the growth of the cone's radius per unit of axis: at t = 10 with spread 0.5 and sphere
// radius 1, a distance up to 6 passes. Behind the apex t is 0, and the sphere must reach the apex
// itself.
int GrBoundTestCone(const GrBound& b, const float3& apex, const float3& axis, float spread) {
    float t, hSq;
    const float dist = AxisStep(b, apex, axis, &t, &hSq);
    return t * spread + b.m_sphereRadius >= dist ? 1 : 0;
}

// The cylinder has no far end; behind the origin the distance is to the origin point, which rounds
// that end off.
int GrBoundTestCylinder(const GrBound& b, const float3& origin, const float3& axis, float radius) {
    float t, hSq;
    const float dist = AxisStep(b, origin, axis, &t, &hSq);
    return b.m_sphereRadius + radius >= dist ? 1 : 0;
}

float GrBoundRayEntry(const GrBound& b, const float3& origin, const float3& direction) {
    float t, hSq;
    AxisStep(b, origin, direction, &t, &hSq);
    const float rSq = b.m_sphereRadius * b.m_sphereRadius;
    if (rSq < hSq)
        return INF;
    // Half the chord is taken back from the nearest point: t = 10, radius 5 and hSq = 9 give 10 -
    // 4 = 6. An origin inside the sphere gives 0.
    return MathFloatMax(0.0f, t - SqrtApprox(rSq - hSq));
}

namespace {

[[gnu::always_inline]] inline int TestFrustum(const GrBound& b, const float4 planes[5], float length, float* depth) {
    const float r = b.m_sphereRadius;
    // With a unit plane normal the box reaches at least its smallest extent towards the plane. If
    // the centre is no farther out than m, the box therefore touches the inside, and the corner
    // test is skipped for that plane.
    const float m = MathFloatMin(b.m_boxExtent.x, MathFloatMin(b.m_boxExtent.y, b.m_boxExtent.z));

    // Planes the sphere crosses far enough that the box is tested against
    // them too, one bit per plane.
    u32 marked = 0;
    // The near plane is not in the array: it is the far plane moved back by length, so one
    // distance serves both ends.
    const float dFar = GrPlaneDistance(b.centre, planes[4]);
    if (dFar > r || dFar < -length - r)
        return 0;
    if (dFar > m)
        marked |= 1u << 4;
    // Distance from the near plane to the nearest point of the sphere. With length 100, dFar = -40
    // and radius 10, a is 50 and the depth about 0.5005. A sphere crossing the near plane has a
    // negative a and a depth below 1/1024.
    const float a = dFar + length - r;

    for (int side = 0; side < 2; ++side) {
        const int p = side, q = side + 2;
        const float d = GrPlaneDistance(b.centre, planes[p]);
        if (d > r)
            return 0;
        // The opposite plane of the pair is tried only when the sphere lies wholly inside the
        // first. The skipped test could only reject, so at worst a hidden bound is kept, never a
        // visible one lost.
        if (d < -r) {
            const float dq = GrPlaneDistance(b.centre, planes[q]);
            if (dq > r)
                return 0;
            if (dq > m)
                marked |= 1u << q;
        } else if (d > m) {
            marked |= 1u << p;
        }
    }

    for (; marked; marked &= marked - 1) {
        const float4& n = planes[std::countr_zero(marked)];
        // The corner farthest inside along the normal; if even that is outside, so is the whole
        // box.
        const float3 corner = {n.x > 0 ? b.centre.x - b.m_boxExtent.x : b.centre.x + b.m_boxExtent.x,
                               n.y > 0 ? b.centre.y - b.m_boxExtent.y : b.centre.y + b.m_boxExtent.y,
                               n.z > 0 ? b.centre.z - b.m_boxExtent.z : b.centre.z + b.m_boxExtent.z};
        if (GrPlaneDistance(corner, n) > 0)
            return 0;
    }
    *depth = a * 0.9990234375f / length + 0.0009765625f;
    return 1;
}

// A bound whose smallest extent passes its radius: reported, then tested.
[[gnu::cold, gnu::noinline]] int TestFrustumReported(const GrBound& b, const float4 planes[5], float length,
                                                     float* depth) {
    ASSERTMSG(false, "minBoxDist <= m_sphereRadius + TOLERANCE");
    return TestFrustum(b, planes, length, depth);
}

}  // namespace

int GrBoundTestFrustum(const GrBound& b, const float4 planes[5], float length, float* depth) {
    // The constructors allow the smallest extent to pass the radius by the
    // tolerance (approximate roots); so does this test. The report is out of
    // the test's way, which then needs nothing kept across a call.
    const float m = MathFloatMin(b.m_boxExtent.x, MathFloatMin(b.m_boxExtent.y, b.m_boxExtent.z));
    // The negated form also sends a NaN radius to the report.
    if (!(m <= b.m_sphereRadius + GR_BOUND_TOLERANCE)) [[unlikely]]
        return TestFrustumReported(b, planes, length, depth);
    return TestFrustum(b, planes, length, depth);
}

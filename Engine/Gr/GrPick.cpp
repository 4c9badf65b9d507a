// Picking and clip tests.
#include "Engine/Gr/GrPick.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "Core/Basics/Error.h"
#include "Engine/Gr/GrTrans.h"
#include "Services/Math/Matrix.h"

namespace {

// Serves as "no hit yet" and as "no depth limit".
constexpr float INF = std::numeric_limits<float>::infinity();

// Scratch buffers shared by every pick and box query here, kept between calls so that their
// storage can be reused. Their contents hold only until the next query, and queries must not
// overlap.
TArray<u8>     s_codes;
TArray<float3> s_positions;

// Shapes around the z axis of pick space, where the origin of the pick is at zero and its
// direction runs along +z. The cone widens by its slope per unit of z, the cylinder has a fixed
// radius, and the ray is the axis itself.
enum EPickVolume { PICK_CONE, PICK_CYLINDER, PICK_RAY };

float Min3(float a, float b, float c) { return MathFloatMin(a, MathFloatMin(b, c)); }
float Max3(float a, float b, float c) { return MathFloatMax(a, MathFloatMax(b, c)); }

// z component of (b - a) x (p - a) on the projected points.
float EdgeCross(const float3& a, const float3& b, float px, float py) {
    // Zero on the line through a and b, negative when p lies to its right with x pointing right
    // and y up.
    return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
}

// True for a point on or to the right of all three edges, so only one winding passes. The triangle
// (-1,-1), (0,1), (1,-1) with p at the origin gives -1, -2 and -1, which is inside.
bool InsideProjected(const float3& v0, const float3& v1, const float3& v2, float px, float py) {
    return EdgeCross(v1, v2, px, py) <= 0 && EdgeCross(v2, v0, px, py) <= 0 && EdgeCross(v0, v1, px, py) <= 0;
}

// The root rules shared by the cone and cylinder segments.
void SegmentCandidate(const float3& p, const float3& d, float a, float b, float c, float* nearest) {
    // Solves a*t*t + b*t + c = 0 for the points p + d*t where the segment's line meets the
    // surface. For a cylinder of radius 1 with p = (-2,0,4) and d = (4,0,2), the terms are 16, -16
    // and 3, so t is 0.25 and 0.75 and the nearer depth is 4 + 2 * 0.25 = 4.5.
    const float disc = b * b - 4 * a * c;
    // No real root: the line misses the surface altogether.
    if (disc < 0)
        return;
    float t0, t1;
    if (a == 0) {
        // With a and b both zero the equation no longer depends on t, and there is no crossing to
        // find.
        if (b == 0)
            return;
        // The equation is linear here, and this form comes to -c / b without dividing by the zero
        // a: b = -2 and c = 1 give 2 / (2 + 2) = 0.5.
        t0 = t1 = 2 * c / (-MathFloatSign(b) * std::sqrt(disc) - b);
    } else {
        const float q = std::sqrt(disc);
        t0 = (-b - q) / (2 * a);
        t1 = (-b + q) / (2 * a);
        // A negative a turns the order of the two roots round; the choices below need t0 to be the
        // smaller one.
        if (t0 > t1)
            std::swap(t0, t1);
    }
    // Roots outside 0..1 lie on the line but beyond the ends of the edge; the ends themselves
    // count.
    const bool ok0 = t0 >= 0 && t0 <= 1, ok1 = t1 >= 0 && t1 <= 1;
    float candidate;
    if (ok0 && ok1)
        candidate = d.z > 0 ? p.z + d.z * t0 : p.z + d.z * t1;
    else if (!ok0 && !ok1)
        return;
    else if (d.z < 0)
        candidate = ok0 ? p.z + d.z : p.z + d.z * t1;
    else
        candidate = ok0 ? p.z + d.z * t0 : p.z;
    *nearest = MathFloatMin(*nearest, candidate);
}

void ConeSegment(const float3& p, const float3& d, float s, float* nearest) {
    const float s2 = s * s;
    // The coefficients come from putting p + d*t into x*x + y*y = (s*z)*(s*z). Unlike the
    // cylinder's, a can be negative, when the edge runs more steeply along the axis than the
    // cone's side.
    const float a = d.x * d.x + d.y * d.y - s2 * d.z * d.z;
    const float b = 2 * (p.x * d.x + p.y * d.y - s2 * p.z * d.z);
    const float c = p.x * p.x + p.y * p.y - s2 * p.z * p.z;
    SegmentCandidate(p, d, a, b, c, nearest);
}

void CylinderSegment(const float3& p, const float3& d, float r, float* nearest) {
    const float a = d.x * d.x + d.y * d.y;
    const float b = 2 * (p.x * d.x + p.y * d.y);
    const float c = p.x * p.x + p.y * p.y - r * r;
    // An edge parallel to the axis never crosses the wall, so it is inside or outside as a whole.
    // Inside, its nearer end is the candidate; SegmentCandidate would find no root and drop it.
    if (a == 0) {
        if (c <= 0)
            *nearest = MathFloatMin(*nearest, d.z > 0 ? p.z : p.z + d.z);
        return;
    }
    SegmentCandidate(p, d, a, b, c, nearest);
}

void ConePlanePoint(const float4& n, float s, float3* out) {
    ASSERTMSG(n.z != 0, "plane.z");
    // The plane is square to the axis and has the same depth everywhere. Multiplying by n.z equals
    // dividing by it only for a unit normal, where n.z is 1 or -1.
    if (n.x == 0 && n.y == 0) {
        *out = {0, 0, -n.w * n.z};
        return;
    }
    const float l = std::sqrt(n.x * n.x + n.y * n.y);
    const float m = -n.w / n.z;
    const float q = l / n.z;
    // For the plane z = 10 - x, given as n = (-1, 0, -1, 10), and s = 0.5: m = 10, q = -1, t = 5 /
    // 1.5 = 3.33. The point is x = 3.33 at depth 6.67, where the cone's radius is 3.33 as well.
    const float t = m * s / (1 - s * q);
    *out = {-n.x * t / l, -n.y * t / l, m + q * t};
}

void CylinderPlanePoint(const float4& n, float r, float3* out) {
    ASSERTMSG(n.z != 0, "plane.z");
    if (n.x == 0 && n.y == 0) {
        *out = {0, 0, -n.w * n.z};
        return;
    }
    // The distance from the axis is known here, so only the depth has to be solved from the plane.
    // For the plane z = 10 - x and r = 2, the point is x = 2 at depth 8.
    const float e = std::sqrt(n.x * n.x + n.y * n.y);
    const float x = -n.x * r / e, y = -n.y * r / e;
    *out = {x, y, -(n.x * x + n.y * y + n.w) / n.z};
}

// The five steps both volume tests share; inside tells whether a pick-space
// point lies in the volume.
template <typename FInside, typename FPlane, typename FSegment>
void VolumeTriangle(const float3& v0, const float3& v1, const float3& v2, float* nearest, FInside inside,
                    FPlane planePoint, FSegment segment) {
    // No point of the triangle is nearer than its nearest corner, so it cannot improve on a hit at
    // or before that depth.
    const float minDist = Min3(v0.z, v1.z, v2.z);
    if (minDist >= *nearest)
        return;
    // With every corner inside there is no wall to intersect, and the nearest corner is the hit.
    if (inside(v0) && inside(v1) && inside(v2)) {
        *nearest = minDist;
        return;
    }
    float4 plane;
    MathPlaneFromPoints(&plane, v1, v2, v0);
    // Seen edge-on, the plane has no single depth for a given x and y, and planePoint would divide
    // by zero; the edges alone decide then.
    if (plane.z != 0) {
        float3 p;
        planePoint(plane, &p);
        // The point belongs to the whole plane, so it counts only if it falls within the
        // triangle's outline. When it does, the edges need no test.
        if (p.z < *nearest && InsideProjected(v0, v1, v2, p.x, p.y)) {
            *nearest = p.z;
            return;
        }
    }
    // Each edge goes in as a start point and a vector, and segment lowers *nearest itself when it
    // finds something closer.
    float3 d;
    MathVec3Subtract(&d, v2, v1);
    segment(v1, d);
    MathVec3Subtract(&d, v0, v2);
    segment(v2, d);
    MathVec3Subtract(&d, v1, v0);
    segment(v0, d);
    // The hit depth can miss minDist - TOLERANCE by rounding; that is no
    // reason to end the process, so the check is not enforced.
}

// The same cross product as in InsideProjected, taken for the corner v0 against the edge v1 to v2,
// so a triangle dropped here has the winding that test refuses. An edge-on triangle gives 0 and is
// kept.
bool IsBackFace(const float3& v0, const float3& v1, const float3& v2) {
    return (v2.x - v1.x) * (v0.y - v1.y) - (v0.x - v1.x) * (v2.y - v1.y) > 0;
}

// param is the slope for a cone and the radius for a cylinder; the ray has no width and ignores
// it.
u8 Outcodes(EPickVolume volume, const float3* points, u32 count, u8* codes, float param, float far) {
    switch (volume) {
        case PICK_CONE: return GrClipOutcodesPerspective(points, count, codes, param, far);
        case PICK_CYLINDER: return GrClipOutcodesOrtho(points, count, codes, param, far);
        default: return GrClipOutcodesRay(points, count, codes, far);
    }
}

void TriangleTest(EPickVolume volume, const float3& v0, const float3& v1, const float3& v2, float param,
                  float* nearest) {
    switch (volume) {
        case PICK_CONE: GrPickConeTriangle(v0, v1, v2, param, nearest); break;
        case PICK_CYLINDER: GrPickCylinderTriangle(v0, v1, v2, param, nearest); break;
        default: GrPickRayTriangle(v0, v1, v2, nearest); break;
    }
}

// The pick loop over pick-space positions. With trianglesOut, every hit
// triangle's stored positions are appended (stored: position at offset 0 of
// each stride bytes) and *nearest is left alone.
int PickLoop(EPickVolume volume, float param, float* nearest, u32 vertexCount, const float3* points, u32 indexCount,
             const u16* indices, const byte* stored, u32 storedStride, TArray<float3>* trianglesOut) {
    s_codes.SetCount(vertexCount);
    u8* codes = s_codes.Ptr();
    // When only the nearest hit is wanted, vertices beyond the caller's current best are already
    // out of reach. Collecting triangles wants every hit, at any depth.
    const float far = trianglesOut ? INF : *nearest;
    // All vertices lie beyond one common plane, so nothing can be hit. An empty mesh ends here
    // too, because the outcode functions return all bits set for a count of 0.
    if (Outcodes(volume, points, vertexCount, codes, param, far))
        return 0;
    const float entry = trianglesOut ? INF : *nearest;
    float depth = entry;
    // Leftover indices that do not make a whole triangle are ignored: of 8 indices 6 are used.
    const u32 n = indexCount - indexCount % 3;
    for (u32 i = 0; i < n; i += 3) {
        const u16 i0 = indices[i], i1 = indices[i + 1], i2 = indices[i + 2];
        // Must come before the codes and points are read, as both arrays have only vertexCount
        // entries.
        if (i0 >= vertexCount || i1 >= vertexCount || i2 >= vertexCount)
            continue;
        // A bit common to all three corners means the triangle lies wholly beyond that plane.
        // Corners outside different planes share no bit, and such a triangle can still cross the
        // volume.
        if (codes[i0] & codes[i1] & codes[i2])
            continue;
        const float3 &v0 = points[i0], &v1 = points[i1], &v2 = points[i2];
        if (IsBackFace(v0, v1, v2))
            continue;
        if (!trianglesOut) {
            // depth carries over from one triangle to the next, so each hit tightens the limit for
            // those that follow.
            TriangleTest(volume, v0, v1, v2, param, &depth);
            continue;
        }
        // Each triangle starts from its own unlimited depth; with a shared one, triangles behind
        // an earlier hit would be missed.
        float own = INF;
        TriangleTest(volume, v0, v1, v2, param, &own);
        if (own < INF)
            for (u16 k : {i0, i1, i2}) {
                float3 p;
                // Takes the position as stored, before any transform, so the output is in model
                // space and not in pick space. The copy by bytes works for any stride and
                // alignment.
                std::memcpy(&p, stored + std::size_t(k) * storedStride, sizeof(p));
                trianglesOut->Add(p);
            }
    }
    if (trianglesOut)
        return 0;
    *nearest = depth;
    // A hit is reported only if it beat the value passed in, so the caller has to set *nearest to
    // the largest distance it accepts before the first pick.
    return depth != entry ? 1 : 0;
}

// The common path of all geoset picks: the vertices go to pick space in s_positions, and PickLoop
// then rejects by outcode, by facing and by the exact test. The vertex bytes are passed along for
// the collecting mode, which copies positions from them.
int GeosetPick(const CIGrGeoset* g, const GrTransformMatrix* single, const GrTransformMatrix* groupMatrices,
               const float3& origin, const float3& direction, EPickVolume volume, float param, float* nearest,
               TArray<float3>* trianglesOut) {
    const float3* points = IGrGeosetTransformToPickSpace(g, single, groupMatrices, origin, direction);
    return PickLoop(volume, param, nearest, g->usedVertexCount, points, g->indices.Count(), g->indices.Ptr(),
                    g->m_vertex->bytes.Ptr(), g->m_vertexStride, trianglesOut);
}

// A slope or radius of exactly zero leaves no volume to intersect, so it becomes the ray test.
EPickVolume VolumeOf(bool ortho, float param) {
    if (param == 0)
        return PICK_RAY;
    return ortho ? PICK_CYLINDER : PICK_CONE;
}

int PlainPick(const GrTransformMatrix& world, const float3& origin, const float3& direction, EPickVolume volume,
              float param, float* nearest, u32 vertexCount, const float3* positions, u32 indexCount,
              const u16* indices) {
    GrTransformMatrix frame, m;
    GrPickFrame(&frame, origin, direction);
    // Combines both steps into one matrix, so each vertex is transformed once, from model space
    // through the world to pick space.
    GrMatrixMultiply(&m, &frame, &world);
    s_positions.SetCount(vertexCount);
    for (u32 i = 0; i < vertexCount; ++i)
        GrMatrixTransformPoint(&m, &s_positions[i], &positions[i]);
    // No triangles are collected in this form, so the stored positions passed here are not read.
    return PickLoop(volume, param, nearest, vertexCount, s_positions.Ptr(), indexCount, indices,
                    reinterpret_cast<const byte*>(positions), sizeof(float3), nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Outcodes

u8 GrClipOutcodesCube(const float3* points, u32 count, u8* codes) {
    // Starts with all six plane bits set, and each vertex clears those it is not outside of; what
    // is left are the planes that every vertex is beyond. For a count of 0 all bits stay set,
    // which callers take as a miss.
    u8 all = 0x3f;
    for (u32 i = 0; i < count; ++i) {
        const float3& p = points[i];
        u8 c = 0;
        c |= p.x < -1 ? GR_CLIP_X_BELOW : 0;
        c |= p.x > 1 ? GR_CLIP_X_ABOVE : 0;
        c |= p.y < -1 ? GR_CLIP_Y_BELOW : 0;
        c |= p.y > 1 ? GR_CLIP_Y_ABOVE : 0;
        c |= p.z < -1 ? GR_CLIP_NEAR : 0;
        c |= p.z > 1 ? GR_CLIP_FAR : 0;
        codes[i] = c;
        all &= c;
    }
    return all;
}

u8 GrClipOutcodesPerspective(const float3* points, u32 count, u8* codes, float slope, float far) {
    u8 all = 0x3f;
    for (u32 i = 0; i < count; ++i) {
        const float3& p = points[i];
        u8 c;
        if (p.z > 0) {
            // The sides are flat planes that enclose the round cone, so this only rejects what is
            // surely outside. With slope 0.5 and z = 4 the limit is 2, and x = 3 is marked as
            // above.
            const float w = slope * p.z;
            c = p.x < -w ? GR_CLIP_X_BELOW : (p.x > w ? GR_CLIP_X_ABOVE : 0);
            c |= p.y < -w ? GR_CLIP_Y_BELOW : (p.y > w ? GR_CLIP_Y_ABOVE : 0);
            c |= p.z > far ? GR_CLIP_FAR : 0;
        } else {
            // Behind the origin the scaled limits would change places, so the sign of x and y
            // decides. The side bit still agrees with the planes: a point with x >= 0 and z <= 0
            // is also beyond x = slope * z, and so can share that bit with points in front.
            c = GR_CLIP_NEAR | (p.x < 0 ? GR_CLIP_X_BELOW : GR_CLIP_X_ABOVE) |
                (p.y < 0 ? GR_CLIP_Y_BELOW : GR_CLIP_Y_ABOVE);
        }
        codes[i] = c;
        all &= c;
    }
    return all;
}

u8 GrClipOutcodesOrtho(const float3* points, u32 count, u8* codes, float radius, float far) {
    u8 all = 0x3f;
    for (u32 i = 0; i < count; ++i) {
        const float3& p = points[i];
        // The square of half-width radius encloses the circle, so its corners pass here and are
        // left to the exact test.
        u8 c = p.x < -radius ? GR_CLIP_X_BELOW : (p.x > radius ? GR_CLIP_X_ABOVE : 0);
        c |= p.y < -radius ? GR_CLIP_Y_BELOW : (p.y > radius ? GR_CLIP_Y_ABOVE : 0);
        c |= p.z < 0 ? GR_CLIP_NEAR : (p.z > far ? GR_CLIP_FAR : 0);
        codes[i] = c;
        all &= c;
    }
    return all;
}

u8 GrClipOutcodesRay(const float3* points, u32 count, u8* codes, float far) {
    u8 all = 0x3f;
    for (u32 i = 0; i < count; ++i) {
        const float3& p = points[i];
        // The ray has no width, so a point is always on one side or the other and no code is ever
        // 0. Only the bits shared by all corners mean something here; zero counts as above.
        u8 c = p.x < 0 ? GR_CLIP_X_BELOW : GR_CLIP_X_ABOVE;
        c |= p.y < 0 ? GR_CLIP_Y_BELOW : GR_CLIP_Y_ABOVE;
        c |= p.z < 0 ? GR_CLIP_NEAR : (p.z > far ? GR_CLIP_FAR : 0);
        codes[i] = c;
        all &= c;
    }
    return all;
}

// ---------------------------------------------------------------------------
// Triangle tests

void GrPickConeTriangle(const float3& v0, const float3& v1, const float3& v2, float slope, float* nearest) {
    // The three lambdas bind the slope and the caller's nearest, so the edge test lowers the same
    // value that VolumeTriangle compares with.
    VolumeTriangle(
        v0, v1, v2, nearest,
        [&](const float3& p) { return p.x * p.x + p.y * p.y <= (slope * p.z) * (slope * p.z); },
        [&](const float4& plane, float3* out) { ConePlanePoint(plane, slope, out); },
        [&](const float3& p, const float3& d) { ConeSegment(p, d, slope, nearest); });
}

void GrPickCylinderTriangle(const float3& v0, const float3& v1, const float3& v2, float radius, float* nearest) {
    VolumeTriangle(
        v0, v1, v2, nearest, [&](const float3& p) { return p.x * p.x + p.y * p.y <= radius * radius; },
        [&](const float4& plane, float3* out) { CylinderPlanePoint(plane, radius, out); },
        [&](const float3& p, const float3& d) { CylinderSegment(p, d, radius, nearest); });
}

void GrPickRayTriangle(const float3& v0, const float3& v1, const float3& v2, float* nearest) {
    // The ray is the z axis, so it hits exactly when the origin lies within the projected outline.
    if (!InsideProjected(v0, v1, v2, 0, 0))
        return;
    float3 n;
    MathTriangleNormal(&n, v0, v1, v2);
    const float lo = Min3(v0.z, v1.z, v2.z);
    float z = lo;
    // Along the axis x and y are 0, so the plane equation shrinks to n.z * z = n . v1. For n = (1,
    // 0, 2) and v1 = (2, 0, 4) that is 10 / 2 = 5. An edge-on triangle keeps its nearest corner
    // depth.
    if (n.z != 0) {
        // Rounding may put the depth a few units in the last place outside the
        // corners' range: it is kept inside instead of failing a check.
        z = MathVec3Dot(n, v1) / n.z;
        z = MathFloatMin(MathFloatMax(z, lo), Max3(v0.z, v1.z, v2.z));
    }
    *nearest = MathFloatMin(*nearest, z);
}

bool GrPlaneCrossesCube(const float3& n, const float3& p) {
    // Of the cube's corners, vmin lies furthest against n and vmax furthest along it, so these two
    // alone show whether the plane passes between corners. For n = (0, 0, 1) and p.z = 0.5 the
    // products are -1.5 and 0.5: it crosses. Touching counts as crossing, and n need not have unit
    // length.
    const float3 vmin = {n.x > 0 ? -1.0f : 1.0f, n.y > 0 ? -1.0f : 1.0f, n.z > 0 ? -1.0f : 1.0f};
    const float3 vmax = {-vmin.x, -vmin.y, -vmin.z};
    float3 a, b;
    MathVec3Subtract(&a, vmin, p);
    MathVec3Subtract(&b, vmax, p);
    return MathVec3Dot(n, a) <= 0 && MathVec3Dot(n, b) >= 0;
}

// A separating axis test against the cube from -1 to 1: the two are apart if their projections
// onto one of 13 axes do not meet. The axes are nine edge products, the three cube axes and the
// triangle's normal, and the first gap found settles it.
bool GrTriangleOverlapsCube(const float3& v0, const float3& v1, const float3& v2) {
    const float3 e[3] = {{v0.x - v2.x, v0.y - v2.y, v0.z - v2.z},
                         {v1.x - v0.x, v1.y - v0.y, v1.z - v0.z},
                         {v2.x - v1.x, v2.y - v1.y, v2.z - v1.z}};
    const float3* v[3] = {&v0, &v1, &v2};
    // The nine cross products of the edges with the coordinate axes.
    for (const float3& edge : e) {
        // Each is a coordinate axis crossed with the edge. An edge along x gives a zero vector for
        // the x axis; its projections and r are all 0, so it cannot report a gap.
        const float3 axes[3] = {{0, -edge.z, edge.y}, {edge.z, 0, -edge.x}, {-edge.y, edge.x, 0}};
        for (const float3& axis : axes) {
            float lo = INF, hi = -INF;
            for (const float3* p : v) {
                const float d = MathVec3Dot(axis, *p);
                lo = MathFloatMin(lo, d);
                hi = MathFloatMax(hi, d);
            }
            // The cube reaches from -r to r on this axis. The comparisons are strict, so a
            // triangle that just touches the cube overlaps it.
            const float r = MathFloatAbs(axis.x) + MathFloatAbs(axis.y) + MathFloatAbs(axis.z);
            if (lo > r || hi < -r)
                return false;
        }
    }
    // The coordinate axes.
    if (Min3(v0.x, v1.x, v2.x) > 1 || Max3(v0.x, v1.x, v2.x) < -1)
        return false;
    if (Min3(v0.y, v1.y, v2.y) > 1 || Max3(v0.y, v1.y, v2.y) < -1)
        return false;
    if (Min3(v0.z, v1.z, v2.z) > 1 || Max3(v0.z, v1.z, v2.z) < -1)
        return false;
    // The triangle's plane.
    float3 n;
    // Two edges give the normal without scaling, as only the signs of the products matter, and v2
    // serves as a point on the plane.
    MathVec3Cross(&n, e[0], e[1]);
    return GrPlaneCrossesCube(n, v2);
}

// ---------------------------------------------------------------------------
// Geosets

void GrPickFrame(GrTransformMatrix* out, const float3& origin, const float3& direction) {
    // The up vector must not be parallel to the direction, or no frame could be built. Taking the
    // axis of the smaller component avoids that: straight down (0, -1, 0) uses x, while (1, 0, 0)
    // and (0, 0, 1) use y.
    const float3 up = MathFloatAbs(direction.y) > MathFloatAbs(direction.x) ? float3{1, 0, 0} : float3{0, 1, 0};
    GrMatrixLookDirection(out, &origin, &direction, &up);
}

// Fills s_positions with all used vertices, group by group. A non-null single serves every group;
// otherwise groupMatrices must hold one matrix for each group. The pointer returned goes into the
// shared buffer and is valid until the next query.
const float3* IGrGeosetTransformToPickSpace(const CIGrGeoset* g, const GrTransformMatrix* single,
                                            const GrTransformMatrix* groupMatrices, const float3& origin,
                                            const float3& direction) {
    GrTransformMatrix frame, m;
    GrPickFrame(&frame, origin, direction);
    const u32 count = g->usedVertexCount;
    s_positions.SetCount(count);
    const byte* base = g->m_vertex->bytes.Ptr();
    u32 at = 0;
    for (u32 grp = 0; grp < g->groupCount && at < count; ++grp) {
        // Combined once per group, since the vertices of a group are stored in one run.
        GrMatrixMultiply(&m, &frame, single ? single : &groupMatrices[grp]);
        // Limits the run to the vertices that remain, so group counts that add up to too much
        // cannot write past the buffer.
        const u32 run = g->groupVertexCounts[grp] < count - at ? g->groupVertexCounts[grp] : count - at;
        for (u32 i = 0; i < run; ++i, ++at) {
            float3 p;
            std::memcpy(&p, base + std::size_t(at) * g->m_vertexStride, sizeof(p));
            GrMatrixTransformPoint(&m, &s_positions[at], &p);
        }
    }
    // Vertices beyond the groups' runs (none in a well-formed geoset) take
    // the last group's matrix.
    for (; at < count; ++at) {
        float3 p;
        std::memcpy(&p, base + std::size_t(at) * g->m_vertexStride, sizeof(p));
        GrMatrixTransformPoint(&m, &s_positions[at], &p);
    }
    return s_positions.Ptr();
}

// The engine forms take one matrix per group and so follow an animated pose; the handle forms
// place the whole geoset by the current world transform.
int IGrGeosetPick(const CIGrGeoset* g, const GrTransformMatrix* groupMatrices, const float3& origin,
                  const float3& direction, float slope, float* nearest) {
    return GeosetPick(g, nullptr, groupMatrices, origin, direction, VolumeOf(false, slope), slope, nearest, nullptr);
}

int IGrGeosetPickOrtho(const CIGrGeoset* g, const GrTransformMatrix* groupMatrices, const float3& origin,
                       const float3& direction, float radius, float* nearest) {
    return GeosetPick(g, nullptr, groupMatrices, origin, direction, VolumeOf(true, radius), radius, nearest,
                      nullptr);
}

int GrGeosetPick(HGrGeoset geoset, const float3& origin, const float3& direction, float slope, float* nearest) {
    const CIGrGeoset* g = IGrGeosetFromHandle(geoset);
    ASSERTMSG(g, "geoset");
    // The world matrix goes in as single, so the group matrices can be null.
    return GeosetPick(g, IGrTransformGetCurrent(GR_TRANSFORM_WORLD), nullptr, origin, direction,
                      VolumeOf(false, slope), slope, nearest, nullptr);
}

int GrGeosetPickOrtho(HGrGeoset geoset, const float3& origin, const float3& direction, float radius,
                      float* nearest) {
    const CIGrGeoset* g = IGrGeosetFromHandle(geoset);
    ASSERTMSG(g, "geoset");
    return GeosetPick(g, IGrTransformGetCurrent(GR_TRANSFORM_WORLD), nullptr, origin, direction,
                      VolumeOf(true, radius), radius, nearest, nullptr);
}

void GrGeosetFindTrianglesHit(HGrGeoset geoset, const float3& origin, const float3& direction, float slope,
                              TArray<float3>* trianglesOut) {
    const CIGrGeoset* g = IGrGeosetFromHandle(geoset);
    ASSERTMSG(g, "geoset");
    // Collecting mode neither reads nor writes the depth; the argument is only there to fill the
    // slot. Hits are appended as three positions each, after whatever the array already holds.
    float unused = INF;
    GeosetPick(g, IGrTransformGetCurrent(GR_TRANSFORM_WORLD), nullptr, origin, direction, VolumeOf(false, slope),
               slope, &unused, trianglesOut);
}

void GrGeosetFindTrianglesHitOrtho(HGrGeoset geoset, const float3& origin, const float3& direction, float radius,
                                   TArray<float3>* trianglesOut) {
    const CIGrGeoset* g = IGrGeosetFromHandle(geoset);
    ASSERTMSG(g, "geoset");
    float unused = INF;
    GeosetPick(g, IGrTransformGetCurrent(GR_TRANSFORM_WORLD), nullptr, origin, direction, VolumeOf(true, radius),
               radius, &unused, trianglesOut);
}

// boxMatrix must take model space to a space where the box is the cube from -1 to 1, which is what
// the outcodes and the overlap test measure against. Facing plays no part here, so triangles of
// both windings are collected.
void GrGeosetFindTrianglesInBox(HGrGeoset geoset, const GrTransformMatrix& boxMatrix, TArray<float3>* trianglesOut) {
    const CIGrGeoset* g = IGrGeosetFromHandle(geoset);
    ASSERTMSG(g, "geoset");
    const u32 count = g->usedVertexCount;
    s_positions.SetCount(count);
    s_codes.SetCount(count);
    const byte* base = g->m_vertex->bytes.Ptr();
    for (u32 i = 0; i < count; ++i) {
        float3 p;
        std::memcpy(&p, base + std::size_t(i) * g->m_vertexStride, sizeof(p));
        GrMatrixTransformPoint(&boxMatrix, &s_positions[i], &p);
    }
    u8* codes = s_codes.Ptr();
    const float3* points = s_positions.Ptr();
    if (GrClipOutcodesCube(points, count, codes))
        return;
    const u32 n = g->indices.Count() - g->indices.Count() % 3;
    for (u32 i = 0; i < n; i += 3) {
        const u16 i0 = g->indices[i], i1 = g->indices[i + 1], i2 = g->indices[i + 2];
        if (codes[i0] & codes[i1] & codes[i2])
            continue;
        // A corner with code 0 is inside the cube and proves the overlap by itself. Only when all
        // three are outside, yet not beyond a common plane, is the costlier exact test needed.
        if (codes[i0] && codes[i1] && codes[i2] && !GrTriangleOverlapsCube(points[i0], points[i1], points[i2]))
            continue;
        for (u16 k : {i0, i1, i2}) {
            float3 p;
            // Read again from the vertex bytes, because s_positions holds box-space values and the
            // caller gets model space.
            std::memcpy(&p, base + std::size_t(k) * g->m_vertexStride, sizeof(p));
            trianglesOut->Add(p);
        }
    }
}

// For plain position arrays without a geoset. The world matrix is passed in, so the current
// transform is not consulted, and a slope of 0 again picks along a ray.
int GrTrianglesPick(const GrTransformMatrix& world, const float3& origin, const float3& direction, float slope,
                    float* nearest, u32 vertexCount, const float3* positions, u32 indexCount, const u16* indices) {
    return PlainPick(world, origin, direction, VolumeOf(false, slope), slope, nearest, vertexCount, positions,
                     indexCount, indices);
}

int GrTrianglesPickOrtho(const GrTransformMatrix& world, const float3& origin, const float3& direction, float radius,
                         float* nearest, u32 vertexCount, const float3* positions, u32 indexCount,
                         const u16* indices) {
    return PlainPick(world, origin, direction, VolumeOf(true, radius), radius, nearest, vertexCount, positions,
                     indexCount, indices);
}

// Collision meshes: ray queries against a brute-force scan of every face, box
// queries against polygon clipping (an independent overlap test), bounds,
// face normals and the refusal of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "App/Gfx/Collision.h"

namespace {

// Three indices make a face, and being 16 bits wide they can address at most 65536 positions.
struct Soup {
    std::vector<float3> positions;
    std::vector<u16> indices;
};

// A bumpy sphere-like surface plus loose random triangles.
Soup Scene(u32 variant) {
    Soup s;
    // Seeding with the variant makes a scene repeatable, so a failing index can be looked up again
    // in the next run.
    std::mt19937 rng(variant);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const u32 rings = 12, slices = 16;
    for (u32 r = 0; r <= rings; ++r)
        for (u32 k = 0; k < slices; ++k) {
            // t runs from pole to pole and p around the axis. In the first ring sin(t) is 0, so
            // its 16 points lie on the z axis at slightly different heights and the faces there
            // are thin slivers, a useful hard case.
            const float t = 3.14159265f * r / rings, p = 6.2831853f * k / slices;
            const float radius = 2.0f + 0.2f * u(rng);
            s.positions.push_back({radius * std::sin(t) * std::cos(p), radius * std::sin(t) * std::sin(p),
                                   radius * std::cos(t)});
        }
    for (u32 r = 0; r < rings; ++r)
        for (u32 k = 0; k < slices; ++k) {
            // The modulo closes the seam: for k = 15 the neighbour is column 0 of the same ring.
            // Each quad is split along its b-c diagonal.
            const u16 a = u16(r * slices + k), b = u16(r * slices + (k + 1) % slices), c = u16(a + slices),
                      d = u16(b + slices);
            s.indices.insert(s.indices.end(), {a, c, b, b, c, d});
        }
    for (u32 i = 0; i < 60; ++i) {
        // Loose triangles get vertices of their own, within half a unit per axis of a random
        // centre, so some cross the surface and others float free of it.
        const float3 centre = {3 * u(rng), 3 * u(rng), 3 * u(rng)};
        for (u32 k = 0; k < 3; ++k) {
            s.indices.push_back(u16(s.positions.size()));
            s.positions.push_back({centre.x + 0.5f * u(rng), centre.y + 0.5f * u(rng), centre.z + 0.5f * u(rng)});
        }
    }
    return s;
}

// The caller releases the mesh. The result is null when creation is refused.
ICollisionMesh* Make(const Soup& s) {
    return CollisionMeshCreate(u32(s.positions.size()), s.positions.data(), u32(s.indices.size()), s.indices.data());
}

// Every face, double precision; the nearest t in [0, maxDist].
bool BruteRay(const Soup& s, const float3& o, const float3& d, float maxDist, float* best, u32* face) {
    bool hit = false;
    for (u32 f = 0; f < s.indices.size() / 3; ++f) {
        const float3 &a = s.positions[s.indices[3 * f]], &b = s.positions[s.indices[3 * f + 1]],
                     &c = s.positions[s.indices[3 * f + 2]];
        const double e1[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
        const double e2[3] = {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
        // The cross product of the direction and the second edge. Its dot product with the first
        // edge is the determinant, which nears 0 for a ray parallel to the face or a face without
        // area; both are skipped. The sign is not tested, so faces count from either side.
        const double p[3] = {d.y * e2[2] - d.z * e2[1], d.z * e2[0] - d.x * e2[2], d.x * e2[1] - d.y * e2[0]};
        const double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
        if (std::fabs(det) < 1e-12)
            continue;
        const double sv[3] = {double(o.x) - a.x, double(o.y) - a.y, double(o.z) - a.z};
        const double uu = (sv[0] * p[0] + sv[1] * p[1] + sv[2] * p[2]) / det;
        const double q[3] = {sv[1] * e1[2] - sv[2] * e1[1], sv[2] * e1[0] - sv[0] * e1[2], sv[0] * e1[1] - sv[1] * e1[0]};
        const double vv = (d.x * q[0] + d.y * q[1] + d.z * q[2]) / det;
        // t is measured in lengths of d, which is not normalised: with d = (0, 0, 2) a face 5
        // units away has t = 2.5.
        const double t = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
        if (uu < 0 || vv < 0 || uu + vv > 1 || t < 0 || t > maxDist)
            continue;
        // The strict comparison keeps the lower face index on a tie. best is read only once a hit
        // has filled it, and on a miss both outputs stay untouched.
        if (!hit || t < *best) {
            *best = float(t);
            *face = f;
            hit = true;
        }
    }
    return hit;
}

TEST(Collision, RaysFindTheNearestFaceOfABruteForceScan) {
    const Soup s = Scene(7);
    ICollisionMesh* mesh = Make(s);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetFaceCount(), u32(s.indices.size() / 3));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    u32 hits = 0;
    for (u32 i = 0; i < 3000; ++i) {
        const float3 o = {5 * u(rng), 5 * u(rng), 5 * u(rng)};
        float3 d = {u(rng), u(rng), u(rng)};
        // At t = 1 such a ray passes a point within one unit per axis of the origin, well inside
        // the closed surface.
        if (i % 2)  // aimed near the middle: most of these hit
            d = {-o.x + d.x, -o.y + d.y, -o.z + d.z};
        // Comes after the aiming and replaces it for every seventh ray.
        if (i % 7 == 0)
            d = {0.0f, 0.0f, u(rng) < 0 ? -1.0f : 1.0f};  // axis-aligned: zero direction components
        // A third of the rays are limited to 2.5 lengths of d, the others unlimited.
        const float maxDist = i % 3 == 0 ? 2.5f : INFINITY;
        float expectT = 0, gotT = 0;
        u32 expectFace = 0, gotFace = 0;
        float2 bary{};
        const bool expect = BruteRay(s, o, d, maxDist, &expectT, &expectFace);
        const bool got = mesh->Intersect(o, d, maxDist, &gotT, &gotFace, &bary);
        // Rays grazing an edge may go either way; skip near-ties.
        if (expect != got) {
            float t2;
            u32 f2;
            const bool nearEdge = BruteRay(s, o, d, maxDist * 1.0001f + 1e-4f, &t2, &f2) != expect;
            ASSERT_TRUE(nearEdge || std::fabs(expectT - maxDist) < 1e-3f) << i;
            continue;
        }
        // HitTest is held to the answer of Intersect, so the two queries cannot drift apart.
        ASSERT_EQ(mesh->HitTest(o, d, maxDist), got) << i;
        if (!got)
            continue;
        ++hits;
        ASSERT_NEAR(gotT, expectT, 1e-3f * std::max(1.0f, expectT)) << i;
        if (gotFace != expectFace)
            continue;  // two faces at (nearly) the same distance
        const float3 &a = s.positions[s.indices[3 * gotFace]], &b = s.positions[s.indices[3 * gotFace + 1]],
                     &c = s.positions[s.indices[3 * gotFace + 2]];
        // bary.x weighs the second corner and bary.y the third; the first gets the rest. The point
        // built from them must equal the point at gotT along the ray, which ties the face, the
        // distance and the coordinates together.
        const float w0 = 1 - bary.x - bary.y;
        const float3 at = {w0 * a.x + bary.x * b.x + bary.y * c.x, w0 * a.y + bary.x * b.y + bary.y * c.y,
                           w0 * a.z + bary.x * b.z + bary.y * c.z};
        ASSERT_NEAR(at.x, o.x + gotT * d.x, 1e-3f);
        ASSERT_NEAR(at.y, o.y + gotT * d.y, 1e-3f);
        ASSERT_NEAR(at.z, o.z + gotT * d.z, 1e-3f);
    }
    // Guards against a scene or ray choice in which hardly any ray hits and the checks above are
    // never reached.
    EXPECT_GT(hits, 1200u);
    mesh->Release();
}

// The part of a triangle inside a box, by clipping against its six planes.
bool ClipOverlap(const float3 tri[3], const float3& lo, const float3& hi) {
    // Starts with the whole triangle and cuts it by one plane at a time; what is left after six
    // cuts is the part inside the box.
    std::vector<float3> poly(tri, tri + 3);
    for (u32 axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            // Signed distance to the current plane, positive towards the inside. A point on the
            // plane counts as inside, so mere contact is an overlap.
            auto value = [&](const float3& p) {
                const float c = axis == 0 ? p.x : axis == 1 ? p.y : p.z;
                const float bound = axis == 0 ? (side ? hi.x : lo.x) : axis == 1 ? (side ? hi.y : lo.y)
                                                                                 : (side ? hi.z : lo.z);
                return side ? bound - c : c - bound;  // >= 0 inside
            };
            std::vector<float3> out;
            for (size_t i = 0; i < poly.size(); ++i) {
                const float3 &p = poly[i], &q = poly[(i + 1) % poly.size()];
                const float vp = value(p), vq = value(q);
                if (vp >= 0)
                    out.push_back(p);
                // The edge crosses the plane. The two distances lie on different sides of the
                // test, so the divisor cannot be 0: for 1 and -3, t = 1 / 4. A corner exactly on
                // the plane may be added twice, which does no harm as only emptiness matters.
                if ((vp >= 0) != (vq >= 0)) {
                    const float t = vp / (vp - vq);
                    out.push_back({p.x + t * (q.x - p.x), p.y + t * (q.y - p.y), p.z + t * (q.z - p.z)});
                }
            }
            poly.swap(out);
            // Leaving here also keeps the next plane from working on a polygon without corners.
            if (poly.empty())
                return false;
        }
    return true;
}

TEST(Collision, BoxQueriesMatchPolygonClipping) {
    const Soup s = Scene(3);
    ICollisionMesh* mesh = Make(s);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    u32 total = 0;
    for (u32 i = 0; i < 300; ++i) {
        const float3 c = {3 * u(rng), 3 * u(rng), 3 * u(rng)};
        // Half sizes are at least 0.05, so the box shrunk by 0.001 below cannot turn inside out.
        const float3 h = {0.05f + std::fabs(u(rng)), 0.05f + std::fabs(u(rng)), 0.05f + std::fabs(u(rng))};
        const float3 lo = {c.x - h.x, c.y - h.y, c.z - h.z}, hi = {c.x + h.x, c.y + h.y, c.z + h.z};
        TArray<u32> got;
        mesh->FindFacesInBox(lo, hi, &got);
        std::vector<u32> expect;
        for (u32 f = 0; f < s.indices.size() / 3; ++f) {
            const float3 tri[3] = {s.positions[s.indices[3 * f]], s.positions[s.indices[3 * f + 1]],
                                   s.positions[s.indices[3 * f + 2]]};
            if (ClipOverlap(tri, lo, hi))
                expect.push_back(f);
        }
        // Touching-only contacts may fall either way; demand agreement on
        // everything the slightly shrunk and grown boxes agree on.
        const float3 lo2 = {lo.x + 1e-3f, lo.y + 1e-3f, lo.z + 1e-3f}, hi2 = {hi.x - 1e-3f, hi.y - 1e-3f, hi.z - 1e-3f};
        const float3 lo3 = {lo.x - 1e-3f, lo.y - 1e-3f, lo.z - 1e-3f}, hi3 = {hi.x + 1e-3f, hi.y + 1e-3f, hi.z + 1e-3f};
        std::vector<u32> gotV(got.begin(), got.end());
        // Ascending order is part of what the query promises, and the binary search below depends
        // on it.
        ASSERT_TRUE(std::is_sorted(gotV.begin(), gotV.end()));
        for (u32 f = 0; f < s.indices.size() / 3; ++f) {
            const float3 tri[3] = {s.positions[s.indices[3 * f]], s.positions[s.indices[3 * f + 1]],
                                   s.positions[s.indices[3 * f + 2]]};
            const bool in = std::binary_search(gotV.begin(), gotV.end(), f);
            // A face reaching into the shrunk box must be reported, and one missing even the grown
            // box must not be. Faces between the two are left open.
            if (ClipOverlap(tri, lo2, hi2)) {
                ASSERT_TRUE(in) << i << " face " << f;
            }
            if (!ClipOverlap(tri, lo3, hi3)) {
                ASSERT_FALSE(in) << i << " face " << f;
            }
        }
        total += got.Count();
    }
    // More than one face per box on average, so the comparison is not passed by empty results.
    EXPECT_GT(total, 300u);
    mesh->Release();
}

TEST(Collision, BoundsNormalsAndRefusals) {
    const std::vector<float3> p = {{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0, 0, -1}};
    // The second face is the first with its winding reversed, and the third repeats a corner and
    // has no area.
    const std::vector<u16> idx = {0, 1, 2, 0, 2, 1, 0, 0, 3};
    ICollisionMesh* m = CollisionMeshCreate(4, p.data(), u32(idx.size()), idx.data());
    ASSERT_NE(m, nullptr);
    float3 lo, hi, n;
    m->GetBounds(&lo, &hi);
    // Vertex 3 belongs only to the face without area, yet it sets the lower bound in z.
    EXPECT_EQ(lo.z, -1.0f);
    EXPECT_EQ(hi.x, 2.0f);
    EXPECT_EQ(hi.y, 3.0f);
    ASSERT_TRUE(m->GetFaceNormal(&n, 0));
    // The edges (2, 0, 0) and (0, 3, 0) have the cross product (0, 0, 6), which normalises to +z;
    // the reversed face gives -z.
    EXPECT_EQ(n.z, 1.0f);
    ASSERT_TRUE(m->GetFaceNormal(&n, 1));
    EXPECT_EQ(n.z, -1.0f);
    ASSERT_TRUE(m->GetFaceNormal(&n, 2));  // degenerate: zero
    EXPECT_EQ(n.x == 0 && n.y == 0 && n.z == 0, true);
    // Three faces exist, so index 3 is one past the end and the call returns false, unlike the
    // degenerate face, which succeeds with a zero normal.
    EXPECT_FALSE(m->GetFaceNormal(&n, 3));
    // Double-sided: a ray from above and from below both hit; the lower face
    // index wins a tie.
    float t;
    u32 f;
    float2 b;
    ASSERT_TRUE(m->Intersect({0.5f, 0.5f, 5}, {0, 0, -1}, INFINITY, &t, &f, &b));
    EXPECT_EQ(t, 5.0f);
    EXPECT_EQ(f, 0u);
    EXPECT_FALSE(m->HitTest({0.5f, 0.5f, 5}, {0, 0, -1}, 4.9f));
    // The direction has length 2, so the face 5 units away is at t = 2.5, exactly the limit:
    // maxDist is inclusive.
    EXPECT_TRUE(m->HitTest({0.5f, 0.5f, -5}, {0, 0, 2}, 2.5f));
    // A NaN limit counts as a miss.
    EXPECT_FALSE(m->HitTest({0.5f, 0.5f, 5}, {0, 0, -1}, NAN));
    m->Release();
    const std::vector<u16> bad = {0, 1, 4};
    // Index 4 is out of range for four vertices. The next call passes just the two valid indices,
    // so there it is the count, no multiple of three, that is refused.
    EXPECT_EQ(CollisionMeshCreate(4, p.data(), 3, bad.data()), nullptr);
    EXPECT_EQ(CollisionMeshCreate(4, p.data(), 2, bad.data()), nullptr);
    // No vertices and no faces is valid input, even with null pointers. The bounds come back
    // inverted, low at +infinity and high at -infinity, the usual empty box that any point would
    // extend.
    ICollisionMesh* empty = CollisionMeshCreate(0, nullptr, 0, nullptr);
    ASSERT_NE(empty, nullptr);
    empty->GetBounds(&lo, &hi);
    EXPECT_EQ(lo.x, INFINITY);
    EXPECT_EQ(hi.x, -INFINITY);
    EXPECT_FALSE(empty->HitTest({0, 0, 0}, {1, 0, 0}, INFINITY));
    empty->Release();
}

}  // namespace

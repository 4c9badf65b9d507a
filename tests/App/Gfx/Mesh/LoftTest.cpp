// Lofts: the B-spline basis, the sweep with its moving frame for a table of
// paths, shapes and radius profiles (positions against an evaluation of our
// own in double precision), fins, geosets (skinned ones too), appending to a
// mesh, collision meshes and the refusals.
#include <cmath>
#include <cstring>
#include <vector>

#include "App/Gfx/Loft.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrSceneTestUtil.h"

using namespace GrTest;

namespace {

// Double-precision triple for the reference evaluation, so its rounding stays far below the
// tolerances. It also carries shape points, whose z is zero in these tests, and plain radius
// values, which sit in x.
struct D3 {
    double x, y, z;
};

// The frame is normalised with the table-driven reciprocal square root, good
// to about half a percent; tolerances allow for two such steps.
constexpr double APPROX = 1e-2;

// The uniform cubic B-spline of the control list, evaluated afresh.
D3 Spline(const std::vector<D3>& p, bool closed, double t, D3* derivative = nullptr) {
    const int n = int(p.size());
    // A closed list has one segment per point, an open one a segment between each pair of
    // neighbours. An open list of a single point has m = 0, so f stays 0 and the result is that
    // point for every t.
    const int m = closed ? n : n - 1;
    // The whole part of f picks the segment and the remainder u is the position inside it. Four
    // closed points at t = 0.37 give f = 1.48, so i = 1 and u = 0.48.
    const double f = m * t;
    const int i = int(std::floor(f));
    const double u = f - i;
    auto at = [&](int k) {
        if (closed)
            return p[((k % n) + n) % n];
        return p[k < 0 ? 0 : k > n - 1 ? n - 1 : k];
    };
    // Only a closed list at t = 1 reaches i = n, and it restarts at point 0. An open list at t = 1
    // already stands on its last point, n - 1, with u = 0.
    const int b = i < n ? i : (closed ? 0 : n - 1);
    const D3 P[4] = {at(b - 1), at(b), at(b + 1), at(b + 2)};
    // The four weights sum to 1 for every u, so equal control points reproduce themselves. At u =
    // 0 they are 1/6, 2/3, 1/6 and 0.
    const double w[4] = {(1 - u) * (1 - u) * (1 - u) / 6, (3 * u * u * u - 6 * u * u + 4) / 6,
                         (-3 * u * u * u + 3 * u * u + 3 * u + 1) / 6, u * u * u / 6};
    // These are derivatives by u, not by t; the derivative by t would be m times larger. The basis
    // test compares this value directly with what Evaluate returns, so the scale matters there.
    const double dw[4] = {-(1 - u) * (1 - u) / 2, (3 * u * u - 4 * u) / 2, (-3 * u * u + 2 * u + 1) / 2, u * u / 2};
    D3 v{0, 0, 0}, d{0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        v = {v.x + w[k] * P[k].x, v.y + w[k] * P[k].y, v.z + w[k] * P[k].z};
        d = {d.x + dw[k] * P[k].x, d.y + dw[k] * P[k].y, d.z + dw[k] * P[k].z};
    }
    if (derivative)
        *derivative = d;
    return v;
}

// Points are appended, so each caller passes a fresh loft. Only the shape is marked closed. An
// empty radius list stays empty here and leaves the default to Tessellate.
void Fill(CLoft& loft, const std::vector<D3>& shape, const std::vector<D3>& path, const std::vector<float>& radius) {
    for (const D3& s : shape)
        loft.shape.points.Add({float(s.x), float(s.y), float(s.z)});
    loft.shape.closed = 1;
    for (const D3& p : path)
        loft.path.points.Add({float(p.x), float(p.y), float(p.z)});
    for (float r : radius)
        loft.radius.points.Add(r);
}

// Widens before multiplying, so the products add no float rounding of their own to the values
// under test.
double Dot(const float3& a, const float3& b) { return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z; }

TEST(Loft, SplineBasisWrapsWhenClosedAndClampsWhenOpen) {
    CLoftPointSpline s;
    for (float3 p : {float3{0, 0, 0}, float3{1, 0, 0}, float3{1, 1, 0}, float3{0, 1, 0}})
        s.points.Add(p);
    float3 v0, v1, d;
    u8 idx[4];
    float w[4];
    s.closed = 1;
    s.Evaluate(0.0f, &v0, &d, idx, w);
    s.Evaluate(1.0f, &v1, nullptr, nullptr, nullptr);
    EXPECT_FLOAT_EQ(v0.x, v1.x);
    EXPECT_FLOAT_EQ(v0.y, v1.y);
    // At t = 0 the base is point 0, its predecessor wraps round to 3, and 1 and 2 follow.
    EXPECT_EQ(std::vector<u8>(idx, idx + 4), (std::vector<u8>{3, 0, 1, 2}));
    EXPECT_FLOAT_EQ(w[0], 1.0f / 6);
    EXPECT_FLOAT_EQ(w[1], 2.0f / 3);
    EXPECT_FLOAT_EQ(w[2], 1.0f / 6);
    // The last weight is u cubed over 6, which is exactly zero at u = 0, so an exact comparison
    // holds.
    EXPECT_EQ(w[3], 0.0f);
    s.closed = 0;
    s.Evaluate(0.0f, &v0, nullptr, idx, nullptr);
    // The same place on an open list: the missing predecessor of point 0 is replaced by point 0
    // itself.
    EXPECT_EQ(std::vector<u8>(idx, idx + 4), (std::vector<u8>{0, 0, 1, 2}));
    EXPECT_FLOAT_EQ(v0.x, 1.0f / 6);  // an open list does not pass through its end points
    s.Evaluate(1.0f, &v1, nullptr, idx, nullptr);
    // At t = 1 the base is point 3. Its two successors lie past the end and clamp back to 3.
    EXPECT_EQ(std::vector<u8>(idx, idx + 4), (std::vector<u8>{2, 3, 3, 3}));
    // The four points make three segments when open and four when closed, so t = 0.5 falls
    // mid-segment at f = 1.5 in one case and exactly on a control point at f = 2 in the other.
    for (double t : {0.1, 0.37, 0.5, 0.93}) {
        std::vector<D3> pts = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        for (bool closed : {false, true}) {
            s.closed = closed;
            D3 ed;
            const D3 e = Spline(pts, closed, t, &ed);
            s.Evaluate(float(t), &v0, &d, nullptr, nullptr);
            EXPECT_NEAR(v0.x, e.x, 1e-5) << t;
            EXPECT_NEAR(v0.y, e.y, 1e-5) << t;
            EXPECT_NEAR(d.x, ed.x, 1e-5) << t;
            EXPECT_NEAR(d.y, ed.y, 1e-5) << t;
        }
    }
    // A single control value must give a constant curve: all four indices clamp to the same point
    // and the weights sum to 1.
    CLoftValueSpline one;
    one.points.Add(2.5f);
    float r;
    one.Evaluate(0.7f, &r, nullptr, nullptr, nullptr);
    EXPECT_FLOAT_EQ(r, 2.5f);
}

TEST(Loft, SweepTableOfPathsShapesAndProfiles) {
    const std::vector<D3> square = {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}};
    const std::vector<D3> star = {{2, 0, 0}, {0.5, 0.5, 0}, {0, 2, 0}, {-0.5, 0.5, 0}, {-2, 0, 0}, {0, -1, 0}};
    // U counts the columns around the shape and V the rows along the path, both independent of the
    // number of control points. An empty radius asks for the default profile.
    struct Case {
        const char* what;
        std::vector<D3> shape, path;
        std::vector<float> radius;
        u32 U, V;
    } cases[] = {
        {"straight +z", square, {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}}, {1.0f}, 9, 5},
        {"straight +y (other world axis)", star, {{0, 0, 0}, {0, 2, 0}, {0, 4, 0}}, {0.5f, 2.0f}, 13, 7},
        {"arc in x-z", square, {{0, 0, 0}, {1, 0, 1}, {2, 0, 1.5}, {3, 0, 1}, {4, 0, 0}}, {1, 2, 1}, 6, 17},
        {"helix", star, {{1, 0, 0}, {0, 0.5, 1}, {-1, 1, 0}, {0, 1.5, -1}, {1, 2, 0}, {0, 2.5, 1}}, {}, 8, 33},
    };
    for (const Case& c : cases) {
        CLoft loft;
        Fill(loft, c.shape, c.path, c.radius);
        char why[160];
        ASSERT_TRUE(loft.Tessellate(c.U, c.V, why, sizeof why)) << c.what << ": " << why;
        // Rows and columns include both ends, so a 9 by 5 grid has 45 vertices but only 8 * 4
        // quads, which makes 192 indices.
        ASSERT_EQ(loft.vertices.Count(), c.U * c.V) << c.what;
        ASSERT_EQ(loft.indices.Count(), (c.U - 1) * (c.V - 1) * 6) << c.what;
        // Tessellate writes the default into the loft itself: one radius point of 1. The reference
        // radii below are read from the loft after the call for that reason.
        if (c.radius.empty()) {
            ASSERT_EQ(loft.radius.points.Count(), 1u);
            EXPECT_EQ(loft.radius.points[0], 1.0f);
        }
        std::vector<D3> radius;
        for (float r : loft.radius.points)
            radius.push_back({r, 0, 0});
        for (u32 j = 0; j < c.V; ++j) {
            const double s = double(j) / (c.V - 1);
            D3 dp;
            const D3 p = Spline(c.path, false, s, &dp);
            // The profile is a spline too and does not pass through its end values. With radii 0.5
            // and 2 the first row gets 5/6 * 0.5 + 1/6 * 2 = 0.75.
            const double r = Spline(radius, false, s).x;
            for (u32 i = 0; i < c.U; ++i) {
                // Vertices are stored row by row along the path, U to a row.
                const LoftVertex& v = loft.vertices[j * c.U + i];
                const D3 shape = Spline(c.shape, true, double(i) / (c.U - 1));
                // The spine point, the unit path tangent, u and v.
                ASSERT_NEAR(v.pathPosition.x, p.x, 1e-4) << c.what;
                ASSERT_NEAR(v.pathPosition.z, p.z, 1e-4) << c.what;
                // Dividing by the length leaves only the direction, so the derivative's scale by u
                // or by t plays no part here.
                const double len = std::sqrt(dp.x * dp.x + dp.y * dp.y + dp.z * dp.z);
                ASSERT_NEAR(v.alongTangent.x, dp.x / len, APPROX) << c.what;
                ASSERT_NEAR(v.alongTangent.y, dp.y / len, APPROX) << c.what;
                ASSERT_NEAR(v.alongTangent.z, dp.z / len, APPROX) << c.what;
                ASSERT_FLOAT_EQ(v.u, float(i) / (c.U - 1));
                ASSERT_FLOAT_EQ(v.v, float(s));
                // The surface point lies in the plane across the path, at the
                // shape point's distance scaled by the radius.
                const float3 offset = {v.position.x - v.pathPosition.x, v.position.y - v.pathPosition.y,
                                       v.position.z - v.pathPosition.z};
                // An error in the frame moves the surface point in proportion to its distance from
                // the path, so the tolerance grows with the radius.
                ASSERT_NEAR(Dot(offset, v.alongTangent), 0.0, APPROX * (1 + r)) << c.what << " " << i << "," << j;
                ASSERT_NEAR(std::sqrt(Dot(offset, offset)), r * std::sqrt(shape.x * shape.x + shape.y * shape.y),
                            2 * APPROX * (1 + r))
                    << c.what;
                ASSERT_NEAR(Dot(v.aroundTangent, v.alongTangent), 0.0, APPROX) << c.what;
            }
            // With a closed shape column U - 1 repeats column 0, u 0 and 1.
            const LoftVertex &first = loft.vertices[j * c.U], &last = loft.vertices[j * c.U + c.U - 1];
            EXPECT_NEAR(first.position.x, last.position.x, 1e-5);
            EXPECT_NEAR(first.position.y, last.position.y, 1e-5);
            EXPECT_NEAR(first.position.z, last.position.z, 1e-5);
            EXPECT_EQ(first.u, 0.0f);
            EXPECT_EQ(last.u, 1.0f);
        }
    }
}

TEST(Loft, StraightPathAlongZHasTheDocumentedFrameAndOutwardNormals) {
    CLoft loft;
    // A closed counter-clockwise square in the shape's x-y plane.
    Fill(loft, {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}}, {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}}, {2.0f});
    char why[160];
    ASSERT_TRUE(loft.Tessellate(4, 3, why, sizeof why));
    EXPECT_EQ(loft.vertices.Count(), 12u);
    ASSERT_EQ(loft.indices.Count(), 36u);
    // The first quad joins columns 0 and 1 of rows 0 and 1. A row is four vertices wide, so it
    // uses 0, 1, 4 and 5, split along the edge from 4 to 1.
    EXPECT_EQ(std::vector<u16>(loft.indices.begin(), loft.indices.begin() + 6), (std::vector<u16>{0, 4, 1, 1, 4, 5}));
    // R = (-1, 0, 0), N = (0, 1, 0): the shape point (x, y) lands at P + (-x r, y r, 0).
    D3 shape0 = Spline({{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}}, true, 0.0);
    // Vertex 4 is column 0 of the second row. The shape there is 2/3 * (1, 0), as its neighbours
    // (0, -1) and (0, 1) cancel, so with radius 2 the offset should be about (-4/3, 0, 0).
    const LoftVertex& v = loft.vertices[4];
    EXPECT_NEAR(v.position.x - v.pathPosition.x, -shape0.x * 2, 2 * APPROX);
    EXPECT_NEAR(v.position.y - v.pathPosition.y, shape0.y * 2, 2 * APPROX);
    EXPECT_NEAR(v.position.z, v.pathPosition.z, 1e-6);
    for (const LoftVertex& w : loft.vertices) {
        const float3 n = LoftVertexNormal(w);
        // The path runs along z, so the x-y offset is the outward direction. Its length is
        // irrelevant because only the sign of the dot product is tested.
        const float3 out = {w.position.x - w.pathPosition.x, w.position.y - w.pathPosition.y, 0};
        EXPECT_GT(Dot(n, out), 0.0) << "normals point away from the path";
        EXPECT_NEAR(Dot(n, n), 1.0, APPROX);
    }
}

TEST(Loft, FinsStandOutOfTheSurface) {
    CLoft loft;
    Fill(loft, {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}}, {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}}, {1.0f});
    char why[160];
    ASSERT_TRUE(loft.TessellateFins(4, 3, why, sizeof why));
    // Each of the 4 * 3 grid points yields a base and a tip, stored side by side, so a row is
    // eight vertices wide.
    EXPECT_EQ(loft.vertices.Count(), 24u);
    // Six quads: three fins over two path steps, one fin fewer than there are columns.
    ASSERT_EQ(loft.indices.Count(), 36u);
    // A fin runs along the path: base 0 and tip 1 of the first row join base 8 and tip 9 of the
    // next.
    EXPECT_EQ(std::vector<u16>(loft.indices.begin(), loft.indices.begin() + 6), (std::vector<u16>{0, 8, 1, 1, 8, 9}));
    for (u32 j = 0; j < 3; ++j)
        for (u32 i = 0; i < 4; ++i) {
            const LoftVertex &base = loft.vertices[j * 8 + 2 * i], &tip = loft.vertices[j * 8 + 2 * i + 1];
            EXPECT_EQ(base.v, 1.0f);
            EXPECT_EQ(tip.v, 0.0f);
            // On fins u follows the path and v goes from base to tip, whereas on the plain surface
            // u goes around and v along.
            EXPECT_FLOAT_EQ(base.u, j / 2.0f);
            // The tip is two units further out along the shape point's direction.
            const float3 b = {base.position.x - base.pathPosition.x, base.position.y - base.pathPosition.y, 0};
            const float3 t = {tip.position.x - tip.pathPosition.x, tip.position.y - tip.pathPosition.y, 0};
            // In column 0 the base lies 2/3 from the path and the tip about 8/3. The tolerance
            // covers the approximate frame in both lengths.
            EXPECT_NEAR(std::sqrt(Dot(t, t)) - std::sqrt(Dot(b, b)), 2.0, 4 * APPROX);
        }
}

TEST(Loft, RefusalsAndDegeneratePaths) {
    // The message is a fragment to look for in the reported reason. The last two cases just exceed
    // the 65,536 vertices that 16-bit indices can address: 257 * 256 = 65792, and for fins, with
    // two vertices per grid point, 2 * 256 * 129 = 66048.
    struct Case {
        u32 shapePoints, pathPoints, U, V;
        bool fins;
        const char* message;
    } cases[] = {
        {1, 3, 4, 4, false, "at least 2 shape and 2 path points"},
        {4, 1, 4, 4, false, "at least 2 shape and 2 path points"},
        {4, 3, 1, 4, false, "at least 2 each"},
        {4, 3, 4, 0, true, "at least 2 each"},
        {4, 3, 257, 256, false, "65792 vertices"},
        {4, 3, 256, 129, true, "66048 vertices"},
    };
    for (const Case& c : cases) {
        CLoft loft;
        for (u32 i = 0; i < c.shapePoints; ++i)
            loft.shape.points.Add({float(i), 1, 0});
        for (u32 i = 0; i < c.pathPoints; ++i)
            loft.path.points.Add({0, 0, float(i)});
        char why[160] = "";
        EXPECT_FALSE(c.fins ? loft.TessellateFins(c.U, c.V, why, sizeof why) : loft.Tessellate(c.U, c.V, why, sizeof why));
        EXPECT_NE(std::strstr(why, c.message), nullptr) << why;
        // A refused call must leave the loft without vertices, not with a partly built grid.
        EXPECT_EQ(loft.vertices.Count(), 0u);
    }
    // The largest grid that fits: 256 x 256 records.
    CLoft big;
    Fill(big, {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}}, {{0, 0, 0}, {0, 0, 1}}, {});
    char why[160];
    ASSERT_TRUE(big.Tessellate(256, 256, why, sizeof why));
    // The last index names the far corner of the last quad, 255 * 256 + 255 = 65535, the highest
    // value a 16-bit index can hold.
    EXPECT_EQ(big.indices[big.indices.Count() - 1], 65535u);
    // Coincident first path points: degenerate, but finite.
    CLoft flat;
    // Three equal points have a zero derivative everywhere, so the path offers no direction to
    // normalise. The frame and the normals must still come out finite.
    Fill(flat, {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}}, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {});
    ASSERT_TRUE(flat.Tessellate(5, 5, why, sizeof why));
    for (const LoftVertex& v : flat.vertices) {
        EXPECT_TRUE(std::isfinite(v.position.x) && std::isfinite(v.position.y) && std::isfinite(v.position.z));
        const float3 n = LoftVertexNormal(v);
        EXPECT_TRUE(std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.z));
    }
}

TEST(Loft, AppendToMeshSetsTheDefaultFormatAndOffsetsIndices) {
    CLoft loft;
    Fill(loft, {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}}, {{0, 0, 0}, {0, 0, 1}}, {});
    char why[160];
    ASSERT_TRUE(loft.Tessellate(4, 3, why, sizeof why));
    CMesh mesh;
    ASSERT_TRUE(loft.AppendToMesh(mesh, LOFT_APPEND_DEFAULT_FORMAT, why, sizeof why)) << why;
    // The first append goes into an empty mesh and sets its format; the second must fit the format
    // it finds.
    EXPECT_EQ(mesh.vertexFormat, 0x169u);
    ASSERT_TRUE(loft.AppendToMesh(mesh, LOFT_APPEND_DEFAULT_FORMAT, why, sizeof why)) << why;
    EXPECT_EQ(mesh.positions.Count(), 24u);
    EXPECT_EQ(mesh.normals.Count(), 24u);
    EXPECT_EQ(mesh.tangents.Count(), 24u);
    EXPECT_EQ(mesh.bitangents.Count(), 24u);
    EXPECT_EQ(mesh.texcoords[0].Count(), 24u);
    EXPECT_EQ(mesh.indices.Count(), 72u);
    // The second copy starts after the first 12 vertices and 36 indices, so its opening indices 0
    // and 4 become 12 and 16.
    EXPECT_EQ(mesh.indices[36], 12u);
    EXPECT_EQ(mesh.indices[37], 16u);
    EXPECT_TRUE(MeshCheck(mesh, why, sizeof why)) << why;
    // A mask with colours cannot be filled: refused, the mesh unchanged.
    mesh.vertexFormat |= 0x10;
    // The colour array is sized to match the 24 positions, so the mesh stays consistent and the
    // refusal comes from the loft having no colours to give.
    mesh.colors.SetCount(24);
    EXPECT_FALSE(loft.AppendToMesh(mesh, LOFT_APPEND_DEFAULT_FORMAT, why, sizeof why));
    EXPECT_EQ(mesh.positions.Count(), 24u);
    // Past 65,536 vertices: refused.
    CLoft big;
    Fill(big, {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}}, {{0, 0, 0}, {0, 0, 1}}, {});
    // 256 * 250 is 64000 vertices: one copy fits under the limit, two do not.
    ASSERT_TRUE(big.Tessellate(256, 250, why, sizeof why));
    CMesh m2;
    ASSERT_TRUE(big.AppendToMesh(m2, LOFT_APPEND_DEFAULT_FORMAT, why, sizeof why));
    EXPECT_FALSE(big.AppendToMesh(m2, LOFT_APPEND_DEFAULT_FORMAT, why, sizeof why));
    EXPECT_NE(std::strstr(why, "at most 65536"), nullptr) << why;
}

TEST(Loft, CollisionMeshOverTheSurface) {
    CLoft loft;
    Fill(loft, {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}}, {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}}, {1.0f});
    char why[160];
    // An untessellated loft gives an empty collision object rather than null, and the caller has
    // to release it like any other.
    ICollisionMesh* none = loft.BuildCollision();  // before tessellation: no faces
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->GetFaceCount(), 0u);
    none->Release();
    ASSERT_TRUE(loft.Tessellate(16, 8, why, sizeof why));
    ICollisionMesh* c = loft.BuildCollision();
    ASSERT_NE(c, nullptr);
    // 16 columns and 8 rows enclose 15 * 7 quads of two triangles each, 210 faces.
    EXPECT_EQ(c->GetFaceCount(), 15u * 7u * 2u);
    // From the axis outward: the tube wall is hit.
    float t;
    u32 face;
    float2 bary;
    // The open path spline covers z from 1/6 to 17/6, so the ray at z = 1.5 starts well inside the
    // tube. The wall lies roughly 0.65 from the axis, and the bounds below leave room for the flat
    // facets.
    ASSERT_TRUE(c->Intersect({0, 0, 1.5f}, {1, 0, 0}, 10.0f, &t, &face, &bary));
    EXPECT_GT(t, 0.3f);
    EXPECT_LT(t, 1.0f);
    EXPECT_LT(face, c->GetFaceCount());
    c->Release();
}

class LoftGrTest : public SceneTest {};

TEST_F(LoftGrTest, GeosetsPlainFromPathPositionsAndSkinned) {
    CLoft loft;
    Fill(loft, {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}},
         {{0, 0, 0}, {0, 0, 1}, {0, 1, 2}, {0, 0, 3}, {0, 0, 4}}, {1.0f, 0.5f});
    char why[160];
    // Geosets are built from the stored vertices, so Tessellate has to run first; otherwise the
    // call returns null and gives the reason.
    EXPECT_EQ(loft.BuildGeoset(0x109, false, why, sizeof why), nullptr);
    EXPECT_NE(std::strstr(why, "tessellate it first"), nullptr);
    ASSERT_TRUE(loft.Tessellate(5, 9, why, sizeof why));
    // The second argument selects the path position in place of the surface position, which the
    // check on vertex 7 confirms.
    HGrGeoset plain = Keep(loft.BuildGeoset(0x169, true, why, sizeof why));
    ASSERT_TRUE(plain) << why;
    CIGrGeoset* g = IGrGeosetFromHandle(plain);
    ASSERT_EQ(g->m_vertex->bytes.Count(), 45u * GrFvfGetSize(0x169));
    float3 p;
    std::memcpy(&p, g->m_vertex->bytes.Ptr() + 7 * GrFvfGetSize(0x169), 12);
    EXPECT_EQ(p.z, loft.vertices[7].pathPosition.z);
    float2 uv;
    // The texture coordinates follow four three-float vectors, 4 * 12 = 48 bytes into the vertex.
    std::memcpy(&uv, g->m_vertex->bytes.Ptr() + 7 * GrFvfGetSize(0x169) + 48, 8);
    EXPECT_EQ(uv.x, loft.vertices[7].u);
    EXPECT_EQ(uv.y, loft.vertices[7].v);
    // Skinned: weights are floors (a vertex's bytes may sum below 255),
    // groups are the path's control points.
    HGrGeoset skinned = Keep(loft.BuildGeoset(0x16f, false, why, sizeof why));
    ASSERT_TRUE(skinned) << why;
    g = IGrGeosetFromHandle(skinned);
    // One group for each of the five path control points.
    EXPECT_EQ(g->groupCount, 5u);
    const u32 stride = GrFvfGetSize(0x16f);
    bool someBelow = false;
    for (u32 i = 0; i < 45; ++i) {
        const byte* v = g->m_vertex->bytes.Ptr() + i * stride;
        u32 sum = 0;
        for (u32 k = 0; k < 4; ++k) {
            // Weights sit in bytes 12 to 15 and group indices in 16 to 19, after the position.
            // Rounding down loses a little: 1/6 * 255 = 42.5 is stored as 42, so weights 1/6, 2/3,
            // 1/6 and 0 sum to at most 254.
            ASSERT_EQ(v[12 + k], u8(std::floor(loft.vertices[i].boneWeights[k] * 255.0f)));
            ASSERT_EQ(v[16 + k], loft.vertices[i].boneIndices[k]);
            sum += v[12 + k];
        }
        ASSERT_LE(sum, 255u);
        someBelow |= sum < 255;
    }
    // Makes sure the data really contains a shortfall; without one, the floor rule would not have
    // been put to the test.
    EXPECT_TRUE(someBelow);
    EXPECT_EQ(loft.BuildGeoset(0x109 | 0x10, false, why, sizeof why), nullptr);
    // The path grows to 305 points while the old vertices stay, so the call gets past the
    // tessellation check and fails on the point count. A group index is one byte and can tell only
    // 256 points apart.
    for (u32 i = 0; i < 300; ++i)
        loft.path.points.Add({0, 0, float(i)});
    EXPECT_EQ(loft.BuildGeoset(0x16f, false, why, sizeof why), nullptr);
    EXPECT_NE(std::strstr(why, "at most 256 path points"), nullptr) << why;
}

}  // namespace

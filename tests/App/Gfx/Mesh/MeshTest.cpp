// The editable mesh: bounds, transform, relaxation, the invariant check, and
// the hand-over to the graphics core (models, dynasets, the box query) on
// the recording driver.
#include <csignal>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "App/Gfx/Mesh.h"
#include "Core/Common/Stop.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrSceneTestUtil.h"

using namespace GrTest;

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

// Replaces the positions and adds their format bit, leaving other bits alone. Tests that add
// normals, colours or texture sets must set those bits themselves when the code under test goes by
// the format.
void SetPositions(CMesh& m, const std::vector<float3>& p) {
    m.positions.Assign(p.data(), u32(p.size()));
    m.vertexFormat |= GR_FVF_POSITION;
}
void SetIndices(CMesh& m, const std::vector<u16>& i) { m.indices.Assign(i.data(), u32(i.size())); }

// Exact comparison, without a tolerance: the tests use values that floats hold exactly, or repeat
// the same arithmetic for the expected result. -0 equals 0 here, and a NaN equals nothing.
bool Eq(const float3& a, const float3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

TEST(Mesh, BoundsOfAnEmptyMeshStayUntouched) {
    CMesh m;
    EXPECT_EQ(m.vertexFormat, 0u);
    // Untouched bounds are inside out, with min at +infinity and max at -infinity, so the first
    // point replaces both without a special case. Code that uses bounds has to ask Untouched()
    // before computing a centre or size from them.
    MeshBounds b = MeshGetBounds(m);
    EXPECT_TRUE(b.Untouched());
    EXPECT_TRUE(Eq(b.min, {INF, INF, INF}));
    EXPECT_TRUE(Eq(b.max, {-INF, -INF, -INF}));
    // The extremes come from different vertices on different axes: the smallest y is from the
    // first, the smallest x and z from the second. Taking a whole vertex as the minimum would
    // fail.
    SetPositions(m, {{1, -2, 3}, {-4, 5, 0.5f}, {0, 0, 9}});
    b = MeshGetBounds(m);
    EXPECT_FALSE(b.Untouched());
    EXPECT_TRUE(Eq(b.min, {-4, -2, 0.5f}));
    EXPECT_TRUE(Eq(b.max, {1, 5, 9}));
}

TEST(Mesh, TransformMovesPositionsAndTurnsDirectionsWithoutTranslation) {
    CMesh m;
    SetPositions(m, {{1, 2, 3}});
    // The format names just positions at this point, so the transform has to go by the arrays that
    // are filled and not by the format bits.
    m.normals.Add({0, 0, 1});
    m.tangents.Add({1, 0, 0});
    m.bitangents.Add({0, 1, 0});
    m.colors.Add(0x11223344);
    m.texcoords[0].Add({0.25f, 0.75f});
    // Scale x by 2, y by 3, z by 4; swap nothing; translate (10, 20, 30).
    float4x3 s = {{{2, 0, 0, 10}, {0, 3, 0, 20}, {0, 0, 4, 30}}};
    MeshTransform(m, s);
    EXPECT_TRUE(Eq(m.positions[0], {12, 26, 42}));
    EXPECT_TRUE(Eq(m.normals[0], {0, 0, 4}));  // not renormalised
    EXPECT_TRUE(Eq(m.tangents[0], {2, 0, 0}));
    EXPECT_TRUE(Eq(m.bitangents[0], {0, 3, 0}));
    EXPECT_EQ(m.colors[0], 0x11223344u);
    EXPECT_EQ(m.texcoords[0][0].x, 0.25f);
    // A rotation about z by 90 degrees: each row gives one component of the
    // result (x' = -y, y' = x, z' = z).
    float4x3 r = {{{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}}};
    // Applied on top of the first result: (12, 26, 42) turns into (-26, 12, 42). Reading the
    // matrix by columns would turn it the other way.
    MeshTransform(m, r);
    EXPECT_TRUE(Eq(m.positions[0], {-26, 12, 42}));
    EXPECT_TRUE(Eq(m.tangents[0], {0, 2, 0}));
}

TEST(Mesh, RelaxOnePassOnTwoTrianglesSharingAnEdge) {
    const float3 a{0, 0, 0}, b{4, 0, 0}, c{1, 3, 0}, d{2, -5, 1};
    CMesh m;
    SetPositions(m, {a, b, c, d});
    const float3 na{0, 0, 1}, nb{1, 0, 0}, nc{0, 1, 0}, nd{0, 0, -1};
    m.normals.Add(na);
    m.normals.Add(nb);
    m.normals.Add(nc);
    m.normals.Add(nd);
    m.vertexFormat |= GR_FVF_NORMAL;
    // Each triangle adds its two other corners to every corner's sum, so a neighbour across a
    // shared edge counts twice. Corner a gets b and c from the first triangle, b and d from the
    // second.
    SetIndices(m, {0, 1, 2, 1, 0, 3});
    CMesh same;
    SetPositions(same, {a, b, c, d});
    MeshRelax(m, 0);
    EXPECT_TRUE(Eq(m.positions[0], a) && Eq(m.positions[2], c));
    MeshRelax(m, 1);
    // a: counter 4, sum 2b + c + d; c: counter 2, sum a + b.
    float3 expectA, expectC, avg;
    // The sum is (11, -2, 1), the average (2.75, -0.5, 0.25), and halfway from a lies (1.375,
    // -0.25, 0.125).
    avg = {(2 * b.x + c.x + d.x) * 0.25f, (2 * b.y + c.y + d.y) * 0.25f, (2 * b.z + c.z + d.z) * 0.25f};
    MathVec3Lerp(&expectA, a, avg, 0.5f);
    // Uses the original a and b although both move in the same pass: a pass must read only the
    // positions from before it, or the result would depend on vertex order.
    avg = {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f, (a.z + b.z) * 0.5f};
    MathVec3Lerp(&expectC, c, avg, 0.5f);
    EXPECT_TRUE(Eq(m.positions[0], expectA));
    EXPECT_TRUE(Eq(m.positions[2], expectC));
    float3 expectNc;
    avg = {(na.x + nb.x) * 0.5f, (na.y + nb.y) * 0.5f, (na.z + nb.z) * 0.5f};
    // Normals move a quarter of the way, not half, and are not made unit length again: (0, 1, 0)
    // towards (0.5, 0, 0.5) gives (0.125, 0.75, 0.125).
    MathVec3Lerp(&expectNc, nc, avg, 0.25f);
    EXPECT_TRUE(Eq(m.normals[2], expectNc));
    // Indices, colours and the rest untouched.
    EXPECT_EQ(m.indices[5], 3u);
}

// Relaxing in a script's call ends at a stop the scripts were not handed,
// also one that came while the call was on its way in; outside a call, or
// after the stop was handed (the run's end), every pass runs.
TEST(Mesh, RelaxEndsAtAStopOfItsCall) {
    const struct {
        const char* when;
        bool handed, scope;
        u32 done;
    } cases[] = {
        {"a stop before the call's scope began", false, true, 0},
        {"no call", false, false, 3},
        {"the stop handed before the call", true, true, 3},
    };
    for (const auto& c : cases) {
        CMesh m;
        SetPositions(m, {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}});
        SetIndices(m, {0, 1, 2});
        // The stop is pending before any scope exists. It ends the relaxation only in the first
        // case, where a scope is open and the stop has not been handed over.
        StopRequest(SIGTERM);
        if (c.handed)
            StopMarkHanded();
        u32 done;
        if (c.scope) {
            // The scope lasts until the end of this block, so it has to be declared before the
            // call it covers.
            CStopScope scope;
            done = MeshRelax(m, 3);
        } else {
            done = MeshRelax(m, 3);
        }
        EXPECT_EQ(done, c.done) << c.when;
        // One pass already moves x of vertex 1 from 2 to 1, so an unchanged 2 must go together
        // with a count of 0 passes.
        EXPECT_EQ(m.positions[1].x == 2.0f, done == 0) << c.when;
        // The stop is shared by the whole process, so it must be cleared before the next case and
        // the next test. The checks above are EXPECTs, which do not return early and skip this.
        StopResetForTest();
    }
}

TEST(Mesh, RelaxKeepsUnusedVerticesAndWorksWithoutNormals) {
    CMesh m;
    SetPositions(m, {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {7, 7, 7}});
    SetIndices(m, {0, 1, 2});
    MeshRelax(m, 3);
    // No triangle uses vertex 3, so its neighbour count is 0; averaging it anyway would divide by
    // zero.
    EXPECT_TRUE(Eq(m.positions[3], {7, 7, 7}));
    for (u32 i = 0; i < 3; ++i)
        EXPECT_TRUE(std::isfinite(m.positions[i].x) && std::isfinite(m.positions[i].y));
    // Every pass pulls the triangle's corners together.
    const float before = 2.0f, after = m.positions[1].x - m.positions[0].x;
    // With one triangle, each pass cuts the difference between two corners to a quarter, so three
    // passes take the distance in x from 2 to about 0.03.
    EXPECT_LT(after, before);
    EXPECT_EQ(m.normals.Count(), 0u);
}

TEST(Mesh, ReduceChangesNothing) {
    CMesh m;
    SetPositions(m, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    SetIndices(m, {0, 1, 2});
    // Neither zero, a huge value nor a negative one may alter counts, format or positions.
    for (float e : {0.0f, 0.5f, 1e9f, -1.0f}) {
        MeshReduce(m, e);
        EXPECT_EQ(m.positions.Count(), 3u);
        EXPECT_EQ(m.indices.Count(), 3u);
        EXPECT_EQ(m.vertexFormat, u32(GR_FVF_POSITION));
        EXPECT_TRUE(Eq(m.positions[1], {1, 0, 0}));
    }
}

TEST(Mesh, CheckNamesTheFirstBrokenRule) {
    struct Case {
        const char* what;
        // Lambdas without captures convert to plain function pointers, so each case can build its
        // mesh in the table. The normals-only case is valid because 0 normals match 0 vertices.
        void (*make)(CMesh&);
        const char* expect;  // null: valid
    } cases[] = {
        {"empty", [](CMesh&) {}, nullptr},
        {"triangle",
         [](CMesh& m) {
             SetPositions(m, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
             SetIndices(m, {0, 1, 2});
         },
         nullptr},
        {"index beyond",
         [](CMesh& m) {
             SetPositions(m, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
             SetIndices(m, {0, 1, 3});
         },
         "index 3 (entry 2) is not below the vertex count 3"},
        {"partial triangle",
         [](CMesh& m) {
             SetPositions(m, {{0, 0, 0}, {1, 0, 0}});
             SetIndices(m, {0, 1});
         },
         "2 indices are not whole triangles"},
        {"short normals",
         [](CMesh& m) {
             SetPositions(m, {{0, 0, 0}, {1, 0, 0}});
             m.normals.Add({0, 0, 1});
             m.vertexFormat |= GR_FVF_NORMAL;
         },
         "1 normals for 2 vertices"},
        {"unmasked short colours are ignored",
         [](CMesh& m) {
             SetPositions(m, {{0, 0, 0}, {1, 0, 0}});
             m.colors.Add(1);
         },
         nullptr},
        {"empty with a format of normals only",
         [](CMesh& m) { m.vertexFormat = GR_FVF_NORMAL; },
         nullptr},
        {"weights bit",
         [](CMesh& m) {
             SetPositions(m, {{0, 0, 0}});
             m.vertexFormat |= 0x2;
         },
         "vertex format 0x3 names components"},
    };
    for (const Case& c : cases) {
        CMesh m;
        c.make(m);
        // Starts empty so that the message can be printed even when the mesh is valid and no
        // reason was written.
        char why[160] = "";
        EXPECT_EQ(MeshCheck(m, why, sizeof why), c.expect == nullptr) << c.what << ": " << why;
        if (c.expect) {
            // A substring is enough, so wording around the expected part may change without
            // breaking the test.
            EXPECT_NE(std::strstr(why, c.expect), nullptr) << c.what << ": " << why;
        }
    }
    CMesh big;
    // One vertex over the limit with no format bits set, so the limit must apply to the array
    // itself.
    big.positions.SetCount(MESH_MAX_VERTICES + 1);
    char why[160];
    EXPECT_FALSE(MeshCheck(big, why, sizeof why));
}

TEST(Mesh, InterleaveFollowsTheFormatsFieldOrder) {
    CMesh m;
    SetPositions(m, {{1, 2, 3}, {4, 5, 6}});
    m.normals.Add({7, 8, 9});
    m.normals.Add({10, 11, 12});
    m.colors.Add(0xAABBCCDD);
    m.colors.Add(0x11223344);
    m.texcoords[1].Add({13, 14});
    m.texcoords[1].Add({15, 16});
    m.vertexFormat = GR_FVF_POSITION | GR_FVF_NORMAL | GR_FVF_DIFFUSE | (GR_FVF_TEXCOORD0 << 1);
    // A format with a texture set the mesh has no array for: zeros there.
    const u32 format = m.vertexFormat | GR_FVF_TEXCOORD0;
    // Room for two vertices of the requested format, which is larger than the mesh's own because
    // of the added texture set.
    std::vector<byte> out(GrFvfGetSize(format) * 2);
    MeshInterleave(m, format, out.data());
    const float* f = reinterpret_cast<const float*>(out.data());
    // p n c t0 t1 per vertex: 12 + 12 + 4 + 8 + 8 = 44 bytes.
    ASSERT_EQ(GrFvfGetSize(format), 44u);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[3], 7.0f);
    u32 color;
    // The colour is a packed integer at byte 24, after 12 bytes of position and 12 of normal, so
    // it is copied out as such and not read as a float.
    std::memcpy(&color, &out[24], 4);
    EXPECT_EQ(color, 0xAABBCCDDu);
    EXPECT_EQ(f[7], 0.0f);
    EXPECT_EQ(f[8], 0.0f);
    EXPECT_EQ(f[9], 13.0f);
    // The second vertex starts at float 11, since 44 / 4 = 11. Within a vertex, the missing set
    // takes floats 7 and 8 and the mesh's second set starts at 9, so index 20 holds its 15.
    EXPECT_EQ(f[11 + 0], 4.0f);
    EXPECT_EQ(f[11 + 9], 15.0f);
}

class MeshGrTest : public SceneTest {};

TEST_F(MeshGrTest, BuiltModelHasIdentitySlotZeroAndKeepsTheWorldMatrix) {
    CMesh m;
    SetPositions(m, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    m.texcoords[0].Add({0, 0});
    m.texcoords[0].Add({1, 0});
    m.texcoords[0].Add({0, 1});
    m.vertexFormat |= GR_FVF_TEXCOORD0;
    SetIndices(m, {0, 1, 2});
    // The fourth component of each row is the translation. Building a model goes through the same
    // global matrix, so this one must be back in place afterwards.
    const float4 x{1, 0, 0, 5}, y{0, 1, 0, 6}, z{0, 0, 1, 7};
    GrTransformSet(GR_TRANSFORM_WORLD, &x, &y, &z);
    HGrModel model = Keep(MeshBuildModel(m, Material()));
    ASSERT_TRUE(model);
    float4 wx, wy, wz;
    GrTransformGet(GR_TRANSFORM_WORLD, &wx, &wy, &wz);
    EXPECT_EQ(wx.w, 5.0f);
    EXPECT_EQ(wz.w, 7.0f);
    // Fetching slot 0 loads it into the world matrix, where the identity then replaces the
    // translation set above.
    GrModelGetTransform(model, 0);
    GrTransformGet(GR_TRANSFORM_WORLD, &wx, &wy, &wz);
    EXPECT_EQ(wx.x, 1.0f);
    EXPECT_EQ(wx.w, 0.0f);
    EXPECT_EQ(wz.w, 0.0f);
    auto* geoset = static_cast<CIGrGeoset*>(IGrModelGetGeometry(IGrModelFromHandle(model), 0));
    ASSERT_NE(geoset, nullptr);
    EXPECT_EQ(geoset->m_vertex->fvf, u32(GR_FVF_POSITION | GR_FVF_TEXCOORD0));
    // 12 bytes of position and 8 of texture coordinate make 20 per vertex, or 5 floats, which is
    // the stride used below.
    ASSERT_EQ(geoset->m_vertex->bytes.Count(), 3u * 20u);
    const float* v = reinterpret_cast<const float*>(geoset->m_vertex->bytes.Ptr());
    EXPECT_EQ(v[5 + 0], 1.0f);  // second vertex x
    EXPECT_EQ(v[5 + 3], 1.0f);  // its u
    // Positions go to the model whatever the format names (a mesh from a
    // failed load, or an empty one, has format 0).
    for (u32 count : {3u, 0u}) {
        CMesh bare;
        if (count)
            SetPositions(bare, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
        bare.vertexFormat = 0;
        HGrModel built = Keep(MeshBuildModel(bare, Material()));
        ASSERT_TRUE(built) << count;
        auto* g = static_cast<CIGrGeoset*>(IGrModelGetGeometry(IGrModelFromHandle(built), 0));
        EXPECT_EQ(g->m_vertex->fvf, u32(GR_FVF_POSITION)) << count;
        EXPECT_EQ(g->m_vertex->vertexCount, count);
    }
    // A mesh that breaks its invariants builds nothing.
    m.indices[2] = 9;
    CTestErrorLog log;
    EXPECT_EQ(MeshBuildModel(m, Material()), nullptr);
    EXPECT_TRUE(log.Has("index 9"));
}

TEST_F(MeshGrTest, DynasetOfFormatNineTakesPositionsAndNormals) {
    CMesh m;
    SetPositions(m, {{0, 0, 0}, {1, 2, 3}, {-1, 0, 4}});
    m.normals.Add({0, 0, 1});
    m.normals.Add({0, 1, 0});
    m.normals.Add({1, 0, 0});
    m.colors.Add(1);
    m.colors.Add(2);
    m.colors.Add(3);
    // The mesh also has colours, but the dynaset's format does not ask for them, so they must be
    // left out: 24 bytes per vertex, not 28.
    m.vertexFormat |= GR_FVF_NORMAL | GR_FVF_DIFFUSE;
    SetIndices(m, {0, 1, 2});
    HGrDynaset d = Keep(GrDynasetCreate(GR_FVF_POSITION | GR_FVF_NORMAL, 0));
    ASSERT_TRUE(MeshUpdateDynaset(m, d, 9));
    CIGrAppDynaset* set = IGrDynasetFromHandle(d);
    ASSERT_EQ(set->m_vertexCount, 3u);
    ASSERT_EQ(set->m_vertex.Count(), 3u * 24u);
    const float* v = reinterpret_cast<const float*>(set->m_vertex.Ptr());
    // The stride is 6 floats, so these are the second vertex's z of 3 and its normal's y of 1.
    EXPECT_EQ(v[6 + 2], 3.0f);
    EXPECT_EQ(v[6 + 4], 1.0f);
    EXPECT_EQ(set->m_index.Count(), 3u);
    EXPECT_EQ(set->m_index[2], 2u);
    // z runs from 0 to 4, so the box is centred on 2 and reaches 2 to each side.
    EXPECT_EQ(set->m_bound.centre.z, 2.0f);
    EXPECT_EQ(set->m_bound.m_boxExtent.z, 2.0f);
    // Without vertices: the bounds (0,0,0) to (0,0,0), not an empty bound.
    CMesh empty;
    empty.normals.SetCount(0);
    // The dynaset still holds the three vertices from before, so the update has to clear them too.
    // No normals are needed, because 0 normals match 0 vertices; the single vertex further down
    // has no such match.
    EXPECT_TRUE(MeshUpdateDynaset(empty, d, 9));
    EXPECT_EQ(set->m_vertexCount, 0u);
    EXPECT_EQ(set->m_bound.centre.x, 0.0f);
    EXPECT_EQ(set->m_bound.m_boxExtent.x, 0.0f);
    EXPECT_EQ(set->m_bound.m_sphereRadius, 0.0f);
    // Format 9 of a mesh without normals is refused.
    CMesh bare;
    SetPositions(bare, {{0, 0, 0}});
    CTestErrorLog log;
    EXPECT_FALSE(MeshUpdateDynaset(bare, d, 9));
    EXPECT_TRUE(log.Has("normals"));
}

TEST_F(MeshGrTest, BoxQueryReturnsTheCornersOfOverlappingTriangles) {
    CMesh m;
    SetPositions(m, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {10, 10, 0}, {11, 10, 0}, {10, 11, 0}});
    SetIndices(m, {0, 1, 2, 3, 4, 5});
    // The box of half size 2 around (10.5, 10.5, 0): maps p to (p - c) / 2.
    float4x3 inv = {{{0.5f, 0, 0, -5.25f}, {0, 0.5f, 0, -5.25f}, {0, 0, 0.5f, 0}}};
    TArray<float3, 21> out;
    ASSERT_TRUE(MeshFindTrianglesInBox(m, inv, &out));
    ASSERT_EQ(out.Count(), 3u);
    // Corners come back in mesh units, not in the box's own, and in the mesh's index order.
    EXPECT_TRUE(Eq(out[0], {10, 10, 0}));
    EXPECT_TRUE(Eq(out[1], {11, 10, 0}));
    EXPECT_TRUE(Eq(out[2], {10, 11, 0}));
    // Scaling by 0.01 brings the largest coordinate, 11, to 0.11, so both triangles lie inside the
    // cube.
    float4x3 everything = {{{0.01f, 0, 0, 0}, {0, 0.01f, 0, 0}, {0, 0, 0.01f, 0}}};
    // Emptied first, so the count of 6 below holds whether the query appends or overwrites.
    out.SetCount(0);
    ASSERT_TRUE(MeshFindTrianglesInBox(m, everything, &out));
    EXPECT_EQ(out.Count(), 6u);
}

}  // namespace

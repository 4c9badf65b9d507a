// Procedural builders: vertex and index counts per shape over a table of sizes
// (smallest and largest accepted, first refused), positions, normals,
// texture coordinates and bounds per formula, the 16-bit refusal, and the
// one-submodel models.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/Img/ImgDxt.h"
#include "GrSceneTestUtil.h"

using namespace GrTest;

namespace {

constexpr float PI = 3.14159265358979f;

// Holds copies of a geoset's contents, so the checks can run after the handle that owned them is
// closed.
struct Mesh {
    std::vector<GrBuildVertex> v;
    std::vector<u16> idx;
    GrBound bound;
};

// Takes over the handle: it copies the vertices, indices and group bounds out and then closes h. A
// caller can therefore pass a builder's result straight in, but must not use or close that handle
// afterwards.
Mesh Read(HGrGeoset h) {
    Mesh m{};
    const CIGrGeoset* g = IGrGeosetFromHandle(h);
    // The copy below lays the raw bytes over GrBuildVertex, which is right for this vertex format
    // alone. A box has its own format and cannot be read through here.
    EXPECT_EQ(g->m_vertex->fvf, GR_BUILD_SHAPE_FVF);
    m.v.resize(g->m_vertex->vertexCount);
    std::memcpy(m.v.data(), g->m_vertex->bytes.Ptr(), m.v.size() * sizeof(GrBuildVertex));
    m.idx.assign(g->indices.begin(), g->indices.end());
    // The bounds have to be computed while the handle is open, because g is reached through it.
    IGrGeosetComputeGroupBounds(g, &m.bound);
    HandleClose(h);
    return m;
}

float Length(const float3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

struct CountCase {
    const char* shape;
    u32 a, b;             // rings / slices, rings / sides, rings
    // A vertex count of 0 doubles as the mark for a refusal, so such a row expects a null handle
    // and its index count is not looked at.
    u64 vertices, indices;  // 0 vertices: refused
};

// Radii and positions are fixed and the counts alone vary. Any name other than the three tested
// falls through to the torus, so a misspelt shape in the table would build a torus instead of
// failing.
HGrGeoset BuildCase(const CountCase& c) {
    const std::string s = c.shape;
    if (s == "disc")
        return GrBuildDiscGeoset({0, 0, 0}, 1, c.a, 0);
    if (s == "cylinder")
        return GrBuildCylinderGeoset({0, 0}, 1, {0, 1}, c.a);
    if (s == "sphere")
        return GrBuildSphereGeoset({0, 0, 0}, 1, c.a, c.b);
    return GrBuildTorusGeoset({0, 0, 0}, 1, 2, c.a, c.b);
}

class GrBuildTest : public SceneTest {};

TEST_F(GrBuildTest, CountsPerShapeIncludingTheLimits) {
    // A disc has a + 1 vertices and 3a indices, a cylinder 4a + 6 and 12a, a sphere or torus (a +
    // 1)(b + 1) and 6ab. A 16-bit index reaches 65535, so 65536 vertices is the most: 256 * 256
    // fits, 257 * 256 = 65792 does not, and cylinder 16383 would need 65538. With 0xFFFFFFFF
    // twice, a + 1 wraps to 0 in 32 bits and the product wraps to 0 in 64, which must not pass for
    // a small mesh.
    const CountCase cases[] = {
        {"disc", 3, 0, 4, 9},
        {"disc", 65535, 0, 65536, 3 * 65535},
        {"disc", 65536, 0, 0, 0},
        {"cylinder", 3, 0, 18, 36},
        {"cylinder", 16382, 0, 65534, 12 * 16382},
        {"cylinder", 16383, 0, 0, 0},
        {"sphere", 1, 3, 8, 18},
        {"sphere", 255, 255, 65536, 6 * 255 * 255},
        {"sphere", 16383, 3, 65536, 6 * 16383 * 3},
        {"sphere", 256, 255, 0, 0},
        {"sphere", 1000000, 1000000, 0, 0},
        {"sphere", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0},
        {"torus", 3, 3, 16, 54},
        {"torus", 255, 255, 65536, 6 * 255 * 255},
        {"torus", 256, 255, 0, 0},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(std::string(c.shape) + " " + std::to_string(c.a) + " " + std::to_string(c.b));
        HGrGeoset h = BuildCase(c);
        if (!c.vertices) {
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        const Mesh m = Read(h);
        EXPECT_EQ(m.v.size(), c.vertices);
        EXPECT_EQ(m.idx.size(), c.indices);
        // An assertion that stops at the first bad index keeps a broken mesh from printing
        // hundreds of thousands of failures.
        for (u16 i : m.idx)
            ASSERT_LT(i, m.v.size());
    }
    EXPECT_EQ(GrBuildTorusGeoset({0, 0, 0}, 1, 2, 0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);
    // The counts a refusal names are the real ones; only 2^64 does not fit.
    EXPECT_EQ(GrBuildSphereVertexCount(1u << 20, 8), 9437193u);
    // The arguments are swapped against the sphere, and the product is the same: 9 * 1048577 =
    // 9437193.
    EXPECT_EQ(GrBuildTorusVertexCount(8, 1u << 20), 9437193u);
    // 2^32 * (2^32 - 1) = 2^64 - 2^32, the largest product of two such counts that a u64 still
    // holds.
    EXPECT_EQ(GrBuildSphereVertexCount(0xFFFFFFFFu, 0xFFFFFFFEu), 0xFFFFFFFF00000000u);
    // One more ring makes it 2^32 * 2^32, just past the u64 range, so a marker value is returned
    // in place of a wrapped 0.
    EXPECT_EQ(GrBuildSphereVertexCount(0xFFFFFFFFu, 0xFFFFFFFFu), GR_BUILD_COUNT_2_POW_64);
}

TEST_F(GrBuildTest, BoxVerticesBoundAndEqualExtents) {
    // The corners give three different half sizes, 1, 2 and 4, and a centre off the origin in z,
    // so mixed-up axes show.
    HGrGeoset h = GrBuildBoxGeoset({-1, -2, -3}, {1, 2, 5});
    const CIGrGeoset* g = IGrGeosetFromHandle(h);
    ASSERT_EQ(g->m_vertex->fvf, GR_BUILD_BOX_FVF);
    // The count is asserted, not just expected, because the copy below reads exactly 26 vertices
    // from the buffer.
    ASSERT_EQ(g->m_vertex->vertexCount, 26u);
    ASSERT_EQ(g->indices.Count(), 48u);
    std::vector<GrBuildBoxVertex> v(26);
    std::memcpy(v.data(), g->m_vertex->bytes.Ptr(), sizeof(GrBuildBoxVertex) * 26);
    // x = 0 lies halfway between the sides at -1 and 1, so the first vertex is not a corner of the
    // box.
    EXPECT_EQ(v[0].position.x, 0);
    EXPECT_EQ(v[0].position.z, -3);
    EXPECT_EQ(v[5].bitangent.y, -1);
    EXPECT_EQ(v[23].uv.x, 1);
    EXPECT_EQ(v[18].tangent.x, -1);
    // Every side vertex lies on the face its normal names; tangent frames are orthonormal.
    for (const GrBuildBoxVertex& x : v) {
        const float3& n = x.normal;
        // The sign of the normal picks the side, and the result is the distance from it: a normal
        // along +z gives z - 5, one along -y gives y + 2. A normal with no other match is measured
        // against the side at z = -3.
        const float face = n.x > 0 ? x.position.x - 1 : n.x < 0 ? x.position.x + 1 : n.y > 0 ? x.position.y - 2
                         : n.y < 0 ? x.position.y + 2 : n.z > 0 ? x.position.z - 5 : x.position.z + 3;
        EXPECT_EQ(face, 0);
        EXPECT_EQ(MathVec3Dot(n, x.tangent), 0);
        EXPECT_EQ(MathVec3Dot(n, x.bitangent), 0);
    }
    GrBound b;
    IGrGeosetComputeGroupBounds(g, &b);
    // The centre is (-3 + 5) / 2 = 1 and the half size (5 + 3) / 2 = 4.
    EXPECT_EQ(b.centre.z, 1);
    EXPECT_EQ(b.m_boxExtent.x, 1);
    EXPECT_EQ(b.m_boxExtent.y, 2);
    EXPECT_EQ(b.m_boxExtent.z, 4);
    // g and its buffers were read through this handle, so it is closed after the last check on
    // them.
    HandleClose(h);

    // A flat box (equal extent on one axis) builds; a reversed one is refused.
    HGrGeoset flat = GrBuildBoxGeoset({0, 0, 1}, {1, 1, 1});
    EXPECT_NE(flat, nullptr);
    HandleClose(flat);
    // x and y are in order here, so the z comparison alone trips. A reversed box is an engine
    // check, unlike too many vertices, which gives a null handle.
    EXPECT_ENGINE_ASSERT(GrBuildBoxGeoset({0, 0, 1}, {1, 1, 0}), "maxPoint.z >= minPoint.z");
}

// Shapes of huge but finite size: the group bounds stay finite and keep the
// sphere-covers-box rule (the squares of such sizes overflow a float).
TEST_F(GrBuildTest, HugeFiniteShapesHaveFiniteBounds) {
    constexpr float TOP = std::numeric_limits<float>::max();
    // Each row strains a different sum. At the float limit max - min overflows, for the box far
    // off min + max does (3e38 + 3.4e38), and for the sphere of 1e20 the squared radius of 1e40
    // does. The build is a function, so that it runs inside the loop under the row's trace.
    struct HugeCase {
        const char* name;
        std::function<HGrGeoset()> build;
        float reach;  // the largest coordinate the shape reaches
    } const cases[] = {
        {"box 1e38", [] { return GrBuildBoxGeoset({-1e38f, -1e38f, -1e38f}, {1e38f, 1e38f, 1e38f}); }, 1e38f},
        {"box at the float limit", [] { return GrBuildBoxGeoset({-TOP, -TOP, -TOP}, {TOP, TOP, TOP}); }, TOP},
        {"box far off", [] { return GrBuildBoxGeoset({3e38f, 3e38f, 3e38f}, {TOP, TOP, TOP}); }, TOP},
        {"sphere 1e20", [] { return GrBuildSphereGeoset({0, 0, 0}, 1e20f, 8, 8); }, 1e20f},
        {"sphere 1e38", [] { return GrBuildSphereGeoset({0, 0, 0}, 1e38f, 8, 8); }, 1e38f},
        {"cylinder 1e30", [] { return GrBuildCylinderGeoset({0, 0}, 1e30f, {-1e30f, 1e30f}, 8); }, 1e30f},
    };
    for (const HugeCase& c : cases) {
        SCOPED_TRACE(c.name);
        HGrGeoset h = c.build();
        ASSERT_NE(h, nullptr);
        GrBound b;
        IGrGeosetComputeGroupBounds(IGrGeosetFromHandle(h), &b);
        // The bound is a copy, so the geoset can go before the checks, and a failed check leaves
        // no handle open.
        HandleClose(h);
        for (float v : {b.centre.x, b.centre.y, b.centre.z, b.m_boxExtent.x, b.m_boxExtent.y, b.m_boxExtent.z,
                        b.m_sphereRadius})
            EXPECT_TRUE(std::isfinite(v)) << v;
        EXPECT_TRUE(GrBoundIsConsistent(b));
        // A sphere that encloses the box reaches at least as far as the box's longest half side.
        EXPECT_GE(b.m_sphereRadius, MathFloatMax(b.m_boxExtent.x, MathFloatMax(b.m_boxExtent.y, b.m_boxExtent.z)));
        // Being finite is not enough, since a bound of zeros would be that too. Centre plus half
        // size must come back to the shape's reach, with 1 % left for rounding.
        EXPECT_GE(std::fabs(b.centre.x) + b.m_boxExtent.x, c.reach * 0.99f);
    }
}

TEST_F(GrBuildTest, RectangleModes) {
    const Mesh t = Read(GrBuildRectangleGeoset({-1, -2, 3, 4}, 7, BUILD_TEXCOORDS_TEXTURE));
    ASSERT_EQ(t.v.size(), 4u);
    // The two triangles share the edge between vertices 1 and 2.
    EXPECT_EQ(t.idx, (std::vector<u16>{0, 1, 2, 2, 1, 3}));
    EXPECT_EQ(t.v[1].position.y, 4);
    EXPECT_EQ(t.v[2].position.x, 3);
    EXPECT_EQ(t.v[3].position.z, 7);
    EXPECT_EQ(t.v[0].uv.y, 1);
    EXPECT_EQ(t.v[3].uv.x, 1);
    EXPECT_EQ(t.v[3].uv.y, 0);
    EXPECT_EQ(t.v[0].normal.z, -1);
    const Mesh n = Read(GrBuildRectangleGeoset({0, 0, 1, 1}, 0, 2));  // 2 acts as normalised
    // In this mode the coordinates run from -1 to 1, where the texture mode runs from 0 to 1.
    EXPECT_EQ(n.v[0].uv.x, -1);
    EXPECT_EQ(n.v[1].uv.y, 1);
    EXPECT_EQ(n.v[2].uv.y, -1);
}

TEST_F(GrBuildTest, SphereNormalsPolesAndSeam) {
    const float3 c = {1, 2, 3};
    // Radius 2 with 4 slices and 6 rings gives 5 rows of 7 vertices. The centre is off the origin,
    // so a forgotten offset shows.
    const Mesh m = Read(GrBuildSphereGeoset(c, 2, 4, 6));
    const u32 r = 6, s = 4;
    for (u32 j = 0; j <= s; ++j)
        for (u32 i = 0; i <= r; ++i) {
            // Vertices lie row by row with r + 1 to a row, the extra one closing the seam.
            const GrBuildVertex& v = m.v[j * (r + 1) + i];
            EXPECT_NEAR(Length(v.normal), 1, 1e-6f);
            // The offset from the centre divided by the radius is a unit vector, which must equal
            // the normal.
            const float3 d = {(v.position.x - c.x) / 2, (v.position.y - c.y) / 2, (v.position.z - c.z) / 2};
            EXPECT_NEAR(d.x, v.normal.x, 1e-6f);
            EXPECT_NEAR(d.z, v.normal.z, 1e-6f);
            // Rows rise in steps of 45 degrees from -90 to 90. The tolerance is wide because asin
            // is steep at the poles: an error of 1e-6 in z becomes about sqrt(2e-6) = 0.0014 in
            // the angle.
            EXPECT_NEAR(std::asin(v.normal.z), -PI / 2 + float(j) * PI / float(s), 2e-3f);
            EXPECT_EQ(v.uv.x, float(i) / float(r));
            EXPECT_EQ(v.uv.y, float(j) / float(s));
        }
    // Row 0 is the pole at -z; the last column repeats the first exactly.
    EXPECT_NEAR(m.v[0].position.z, 1, 1e-6f);
    for (u32 j = 0; j <= s; ++j) {
        // Compared exactly, because sin and cos of a float 2 pi do not give back the values for 0.
        // A tiny difference here would be a visible crack along the seam.
        EXPECT_EQ(m.v[j * (r + 1)].position.x, m.v[j * (r + 1) + r].position.x);
        EXPECT_EQ(m.v[j * (r + 1)].position.y, m.v[j * (r + 1) + r].position.y);
    }
    EXPECT_NEAR(m.bound.centre.z, 3, 1e-5f);
    EXPECT_NEAR(m.bound.m_boxExtent.z, 2, 1e-5f);
    EXPECT_EQ(m.idx[0], 7);  // (A, B, A + 1) with A = r + 1, B = 0
    EXPECT_EQ(m.idx[1], 0);
    EXPECT_EQ(m.idx[2], 8);

    // One slice leaves two rows, both at the poles, of 3 + 1 vertices each.
    const Mesh small = Read(GrBuildSphereGeoset({0, 0, 0}, 1, 1, 3));
    EXPECT_EQ(small.v.size(), 8u);
    EXPECT_EQ(small.idx.size(), 18u);
    EXPECT_EQ(small.v[0].position.x, small.v[3].position.x);
}

TEST_F(GrBuildTest, CylinderCapsSidesAndReversedRange) {
    const u32 n = 8;
    const Mesh m = Read(GrBuildCylinderGeoset({1, 1}, 2, {5, 1}, n));  // top given first
    // Two caps of n + 2 vertices (centre, n rim points and the repeated first one) and n + 1 pairs
    // for the side: 20 + 18 = 38. The fixed indices below rely on this count.
    ASSERT_EQ(m.v.size(), 4 * n + 6);
    EXPECT_EQ(m.v[0].position.z, 1);  // the "top" cap sits at the second value
    EXPECT_EQ(m.v[0].normal.z, 1);
    EXPECT_EQ(m.v[n + 2].position.z, 5);
    EXPECT_EQ(m.v[n + 2].normal.z, -1);
    // The angle is 45 degrees, so a is 0.25 and the second coordinate becomes 0.75 on top and 0.25
    // at the bottom.
    const float a = std::atan2(2.0f, 2.0f) / PI;
    for (u32 i = 0; i <= n; ++i) {
        // The side starts after both caps at 2n + 4 = 20 and alternates top and bottom: 20 and 21
        // first, 36 and 37 last.
        const GrBuildVertex& top = m.v[2 * n + 4 + 2 * i];
        const GrBuildVertex& bottom = m.v[2 * n + 5 + 2 * i];
        EXPECT_NEAR(Length(top.normal), 1, 1e-6f);
        EXPECT_EQ(top.normal.z, 0);
        EXPECT_NEAR(top.position.x - 1, 2 * top.normal.x, 1e-5f);
        EXPECT_NEAR(top.uv.y, 0.5f + a, 1e-6f);
        EXPECT_NEAR(bottom.uv.y, 0.5f - a, 1e-6f);
        EXPECT_EQ(top.uv.x, float(i) / float(n));
    }
    EXPECT_EQ(m.v[1].position.x, m.v[1 + n].position.x);  // the seam repeats exactly
    EXPECT_EQ(m.v[1].position.y, m.v[1 + n].position.y);
    EXPECT_NEAR(m.bound.m_boxExtent.x, 2, 1e-5f);
    EXPECT_NEAR(m.bound.centre.z, 3, 1e-5f);
}

TEST_F(GrBuildTest, DiscAndTorusNormals) {
    const Mesh d = Read(GrBuildDiscGeoset({0, 0, 4}, 3, 6, BUILD_TEXCOORDS_TEXTURE));
    EXPECT_EQ(d.v[0].uv.x, 0.5f);
    for (const GrBuildVertex& v : d.v) {
        EXPECT_EQ(v.normal.z, -1);
        EXPECT_EQ(v.position.z, 4);
    }
    // Vertex 0 is the centre, so vertex 2 is the second rim point, one step of 60 degrees round: x
    // = 1.5.
    EXPECT_NEAR(d.v[2].position.x, 3 * std::cos(PI / 3), 1e-5f);
    EXPECT_NEAR(d.v[2].uv.y, 0.5f - 0.5f * std::sin(PI / 3), 1e-6f);
    EXPECT_EQ(d.idx[1], 2);  // (0, (k + 1) mod rings + 1, k + 1)
    // For the last triangle k = 5, and (5 + 1) mod 6 + 1 = 1 leads back to the first rim vertex,
    // so a disc needs no repeated seam vertex.
    EXPECT_EQ(d.idx[3 * 5 + 1], 1);

    const Mesh t = Read(GrBuildTorusGeoset({0, 0, 0}, 2, 4, 4, 8));
    for (const GrBuildVertex& v : t.v) {
        EXPECT_NEAR(Length(v.normal), 1, 1e-6f);
        // The tube centre is at distance R = 3 from the axis; the surface m = 1 from it along N.
        const float3 tube = {v.position.x - v.normal.x, v.position.y - v.normal.y, 0};
        // The tube's radius is 1, so stepping back by the unit normal lands on the tube's centre
        // line. Its z is left out, as the distance is measured from the axis.
        EXPECT_NEAR(std::sqrt(tube.x * tube.x + tube.y * tube.y), 3, 1e-5f);
    }
    EXPECT_NEAR(t.bound.m_boxExtent.x, 4, 1e-5f);
    EXPECT_NEAR(t.bound.m_boxExtent.z, 1, 0.05f);
}

TEST_F(GrBuildTest, ModelsHoldTheOnlyReferences) {
    HGrMaterial mat = Material(2);
    HGrModel box = Keep(GrBuildBox({0, 0, 0}, {1, 1, 1}, mat));
    ASSERT_NE(box, nullptr);
    CIGrModel* m = IGrModelFromHandle(box);
    EXPECT_EQ(m->SubmodelCount(), 1u);
    EXPECT_EQ(m->Submodel(0).geoset->GetRefCount(), 2u);
    EXPECT_EQ(m->Submodel(0).sortOrder, 2u);
    // 301 * 301 = 90601 vertices exceed the 16-bit limit, and the model builder passes the refusal
    // on as null.
    EXPECT_EQ(GrBuildSphere({0, 0, 0}, 1, 300, 300, mat), nullptr);
    const GrBuildVertex tri[3] = {{{0, 0, 0}, {0, 0, 1}, {0, 0}}, {{1, 0, 0}, {0, 0, 1}, {0, 0}},
                                  {{0, 1, 0}, {0, 0, 1}, {0, 0}}};
    // Index 3 is the first one past a list of three vertices.
    const u16 good[3] = {0, 1, 2}, bad[3] = {0, 1, 3};
    EXPECT_NE(Keep(GrBuildMesh(3, tri, 3, good, mat)), nullptr);
    EXPECT_EQ(GrBuildMesh(3, tri, 3, bad, mat), nullptr);
    EXPECT_NE(Keep(GrBuildTorus({0, 0, 0}, 1, 2, 3, 3, mat)), nullptr);
    EXPECT_NE(Keep(GrBuildDisc({0, 0, 0}, 1, 3, 0, mat)), nullptr);
    EXPECT_NE(Keep(GrBuildRectangle({0, 0, 1, 1}, 0, 0, mat)), nullptr);
    EXPECT_NE(Keep(GrBuildCylinder({0, 0}, 1, {0, 1}, 3, mat)), nullptr);
}

}  // namespace

namespace {

TEST(GrBuildColorTest, BlocksByAlpha) {
    // 16 bytes are room for a DXT5 block; a DXT1 block fills the first 8.
    u32 block[4] = {};
    EXPECT_EQ(GrBuildColorBlock(0x00123456, block), 18u);  // DXT1, transparent entry everywhere
    // Both end colours are equal and each selector is 3, which in DXT1 means transparent black.
    // The colour passed in with alpha 0 is lost.
    EXPECT_EQ(block[0], 0xFFFFFFFFu);
    EXPECT_EQ(block[1], 0xFFFFFFFFu);
    EXPECT_EQ(GrBuildColorBlock(0xFFFF0000, block), 18u);
    u32 pixels[16];
    ImgDxtDecodeBlock(pixels, block, 1, 0);
    EXPECT_EQ(pixels[5], 0xFFFF0000u);
    // An alpha that is neither 0 nor 0xFF needs the format with an alpha block of its own.
    EXPECT_EQ(GrBuildColorBlock(0x80FFFFFF, block), 22u);  // DXT5: alpha block, then colour block
    ImgDxtDecodeBlock(pixels, block, 3, 0);
    EXPECT_EQ(pixels[0], 0x80FFFFFFu);
    EXPECT_EQ(pixels[15], 0x80FFFFFFu);
}

TEST(GrBuildColorTest, NormalizationFacesPointOutward) {
    // Size 1: the one texel is the face's axis.
    const u32 expect[GR_CUBE_FACES] = {0x00FF8080u, 0x00008080u, 0x0080FF80u, 0x00800080u, 0x008080FFu, 0x00808000u};
    for (u32 face = 0; face < GR_CUBE_FACES; ++face) {
        u32 texel = 0;
        // Red, green and blue hold x, y and z with 0x80 for zero, 0xFF for +1 and 0x00 for -1.
        // Face 0 is +x, hence 0x00FF8080, and face 1 is -x, hence 0x00008080.
        GrBuildNormalizationFace(face, 1, false, &texel);
        EXPECT_EQ(texel, expect[face]) << face;
    }
    u32 alphaX = 0;
    // With the flag set x goes into the alpha byte, and red is left at 0x80.
    GrBuildNormalizationFace(0, 1, true, &alphaX);
    EXPECT_EQ(alphaX, 0xFF808080u);
    // +X at size 2: texel (0, 0) lies towards +y and +z, texel (1, 1) towards -y and -z.
    u32 t[4];
    GrBuildNormalizationFace(0, 2, false, t);
    // The second byte is y and the lowest is z, so above 0x80 means the positive side.
    EXPECT_GT((t[0] >> 8) & 0xFF, 0x80u);
    EXPECT_GT(t[0] & 0xFF, 0x80u);
    EXPECT_LT((t[3] >> 8) & 0xFF, 0x80u);
    EXPECT_LT(t[3] & 0xFF, 0x80u);
    EXPECT_ENGINE_ASSERT(GrBuildNormalizationFace(0, 3, false, t), "MathIsPow2\\(dims\\)");
}

}  // namespace

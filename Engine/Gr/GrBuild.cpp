// Procedural model builders.
#include "Engine/Gr/GrBuild.h"

#include <cmath>

#include "Core/Basics/BitMath.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTexCube.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgDxt.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Engine/Gr/Zmat/ZmatBuiltIn.h"

namespace {

// Builds simple shapes as one-submodel models, and solid-colour textures, cube maps and small
// materials. A shape builder fills vertex and index arrays and makes a geoset, which MakeModel
// wraps with the caller's material. Where the caller sets the vertex count, a count beyond the
// index range is refused before arrays are sized, and the refusal travels as a null handle from
// geoset to model. Triangles are wound so that the cross product of their first two edges points
// along the vertex normals. Handles made on the way are closed once the object that uses them
// exists.
constexpr float PI = 3.14159265358979323846f;

// The box: 26 vertices (a fan of four triangles on the bottom and the top
// face, a quad of two triangles on each side) and 48 indices.
constexpr u16 BOX_INDICES[48] = {0,  2,  1,  0,  3,  2,  0,  4,  3,  0,  1,  4,  5,  6,  7,  5,
                                 7,  8,  5,  8,  9,  5,  9,  6,  10, 11, 12, 12, 11, 13, 14, 15,
                                 16, 16, 15, 17, 18, 19, 20, 20, 19, 21, 22, 23, 24, 24, 23, 25};
constexpr u16 RECTANGLE_INDICES[6] = {0, 1, 2, 2, 1, 3};

// Callers pass the count in 64 bits and ask before sizing an array, so a huge ring count is
// refused instead of wrapping in the u32 arithmetic that follows. GR_BUILD_COUNT_2_POW_64 marks
// the one product that does not fit in a u64, hence its own message.
bool CheckVertexCount(const char* shape, u64 count) {
    if (count <= GR_BUILD_MAX_VERTICES)
        return true;
    if (count == GR_BUILD_COUNT_2_POW_64)
        LogPrintf(LOG_ERROR, "%s refused: 2^64 vertices exceed the 16-bit index range (%u)", shape,
                  GR_BUILD_MAX_VERTICES);
    else
        LogPrintf(LOG_ERROR, "%s refused: %llu vertices exceed the 16-bit index range (%u)", shape,
                  (unsigned long long)count, GR_BUILD_MAX_VERTICES);
    return false;
}

HGrGeoset MakeGeoset(const TArray<GrBuildVertex>& vertices, const TArray<u16>& indices) {
    return GrGeosetCreate(vertices.Count(), GR_BUILD_SHAPE_FVF, vertices.Ptr(), indices.Count(), indices.Ptr(), 0);
}

// The one-submodel model over a geoset; the model holds the only references.
HGrModel MakeModel(HGrGeoset geoset, HGrMaterial material) {
    // A refused count arrives as a null geoset and leaves as a null model.
    if (!geoset)
        return nullptr;
    HGrModel model = GrModelCreate(1, &geoset, &material, nullptr, nullptr);
    // Closed whether or not the model was made, so a failed creation leaves no geoset behind. The
    // material handle stays the caller's to close.
    HandleClose(geoset);
    return model;
}

void CheckMaterial(HGrMaterial material) {
    ASSERTMSG(HandleGet(material, HANDLE_KEY_MATERIAL), "materialPtr");
}

}  // namespace

u64 GrBuildDiscVertexCount(u32 rings) { return u64(rings) + 1; }
// Two caps of a centre and n + 1 rim vertices, plus n + 1 side pairs: 2(n + 2) + 2(n + 1) = 4n +
// 6, so 18 for 3 rings.
u64 GrBuildCylinderVertexCount(u32 rings) { return 4 * u64(rings) + 6; }
// (a + 1)(b + 1), exact: only two factors of 2^32 exceed 64 bits (they would
// wrap to 0), and that product is GR_BUILD_COUNT_2_POW_64.
static u64 GridCount(u32 a, u32 b) {
    // Widened before the 1 is added, or a count of 0xFFFFFFFF would wrap to 0.
    const u64 x = u64(a) + 1, y = u64(b) + 1;
    u64 product;
    return __builtin_mul_overflow(x, y, &product) ? GR_BUILD_COUNT_2_POW_64 : product;
}
// One more than the steps in each direction, as the seam column is stored twice, with u = 0 and u
// = 1: 2 slices and 4 rings give 3 * 5 = 15.
u64 GrBuildSphereVertexCount(u32 slices, u32 rings) { return GridCount(slices, rings); }
u64 GrBuildTorusVertexCount(u32 sides, u32 rings) { return GridCount(rings, sides); }

// Corners are repeated per face because normals, axes and texture coordinates differ: vertices 0
// to 4 are the bottom, 5 to 9 the top, then come four for each side. The sides unroll into a
// strip, with u from 0 to 0.25 on -y, then +x, +y and -x up to 1, and v from 0.25 at the bottom to
// 0.75 at the top. A flat box passes the assertions.
HGrGeoset GrBuildBoxGeoset(const float3& mn, const float3& mx) {
    ASSERTMSG(mx.x >= mn.x, "maxPoint.x >= minPoint.x");
    ASSERTMSG(mx.y >= mn.y, "maxPoint.y >= minPoint.y");
    ASSERTMSG(mx.z >= mn.z, "maxPoint.z >= minPoint.z");
    // Halved before adding: the centre of any finite box is finite.
    const float cx = mn.x * 0.5f + mx.x * 0.5f, cy = mn.y * 0.5f + mx.y * 0.5f;
    const float3 down = {0, 0, -1}, up = {0, 0, 1}, xAxis = {1, 0, 0}, yAxis = {0, 1, 0}, zDown = {0, 0, -1};
    const GrBuildBoxVertex v[26] = {
        {{cx, cy, mn.z}, down, xAxis, yAxis, {0, 0}},
        {{mn.x, mn.y, mn.z}, down, xAxis, yAxis, {0, 0.25f}},
        {{mx.x, mn.y, mn.z}, down, xAxis, yAxis, {0.25f, 0.25f}},
        {{mx.x, mx.y, mn.z}, down, xAxis, yAxis, {0.5f, 0.25f}},
        {{mn.x, mx.y, mn.z}, down, xAxis, yAxis, {0.75f, 0.25f}},
        {{cx, cy, mx.z}, up, xAxis, {0, -1, 0}, {0, 1}},
        {{mn.x, mn.y, mx.z}, up, xAxis, {0, -1, 0}, {0, 0.75f}},
        {{mx.x, mn.y, mx.z}, up, xAxis, {0, -1, 0}, {0.25f, 0.75f}},
        {{mx.x, mx.y, mx.z}, up, xAxis, {0, -1, 0}, {0.5f, 0.75f}},
        {{mn.x, mx.y, mx.z}, up, xAxis, {0, -1, 0}, {0.75f, 0.75f}},
        {{mn.x, mn.y, mn.z}, {0, -1, 0}, xAxis, zDown, {0, 0.25f}},
        {{mx.x, mn.y, mn.z}, {0, -1, 0}, xAxis, zDown, {0.25f, 0.25f}},
        {{mn.x, mn.y, mx.z}, {0, -1, 0}, xAxis, zDown, {0, 0.75f}},
        {{mx.x, mn.y, mx.z}, {0, -1, 0}, xAxis, zDown, {0.25f, 0.75f}},
        {{mx.x, mn.y, mn.z}, xAxis, yAxis, zDown, {0.25f, 0.25f}},
        {{mx.x, mx.y, mn.z}, xAxis, yAxis, zDown, {0.5f, 0.25f}},
        {{mx.x, mn.y, mx.z}, xAxis, yAxis, zDown, {0.25f, 0.75f}},
        {{mx.x, mx.y, mx.z}, xAxis, yAxis, zDown, {0.5f, 0.75f}},
        {{mx.x, mx.y, mn.z}, yAxis, {-1, 0, 0}, zDown, {0.5f, 0.25f}},
        {{mn.x, mx.y, mn.z}, yAxis, {-1, 0, 0}, zDown, {0.75f, 0.25f}},
        {{mx.x, mx.y, mx.z}, yAxis, {-1, 0, 0}, zDown, {0.5f, 0.75f}},
        {{mn.x, mx.y, mx.z}, yAxis, {-1, 0, 0}, zDown, {0.75f, 0.75f}},
        {{mn.x, mx.y, mn.z}, {-1, 0, 0}, {0, -1, 0}, zDown, {0.75f, 0.25f}},
        {{mn.x, mn.y, mn.z}, {-1, 0, 0}, {0, -1, 0}, zDown, {1, 0.25f}},
        {{mn.x, mx.y, mx.z}, {-1, 0, 0}, {0, -1, 0}, zDown, {0.75f, 0.75f}},
        {{mn.x, mn.y, mx.z}, {-1, 0, 0}, {0, -1, 0}, zDown, {1, 0.75f}},
    };
    return GrGeosetCreate(26, GR_BUILD_BOX_FVF, v, 48, BOX_INDICES, 0);
}

// r holds one corner in x, y and the opposite one in z, w. In texture mode v runs against y, from
// 1 at r.y to 0 at r.w; any other mode gives coordinates from -1 to 1 that grow with x and y. The
// winding agrees with the -z normal when z > x and w > y.
HGrGeoset GrBuildRectangleGeoset(const float4& r, float depth, u32 texCoordMode) {
    const float3 n = {0, 0, -1};
    const bool texture = texCoordMode == BUILD_TEXCOORDS_TEXTURE;
    const GrBuildVertex v[4] = {
        {{r.x, r.y, depth}, n, texture ? float2{0, 1} : float2{-1, -1}},
        {{r.x, r.w, depth}, n, texture ? float2{0, 0} : float2{-1, 1}},
        {{r.z, r.y, depth}, n, texture ? float2{1, 1} : float2{1, -1}},
        {{r.z, r.w, depth}, n, texture ? float2{1, 0} : float2{1, 1}},
    };
    return GrGeosetCreate(4, GR_BUILD_SHAPE_FVF, v, 6, RECTANGLE_INDICES, 0);
}

// rings counts the points on the rim. The triangles fan out from vertex 0 and run against the
// angle, which turns them to the -z normal.
HGrGeoset GrBuildDiscGeoset(const float3& c, float radius, u32 rings, u32 texCoordMode) {
    ASSERTMSG(rings >= 3, "rings >= 3");
    if (!CheckVertexCount("Disc", GrBuildDiscVertexCount(rings)))
        return nullptr;
    const bool texture = texCoordMode == BUILD_TEXCOORDS_TEXTURE;
    const float3 n = {0, 0, -1};
    TArray<GrBuildVertex> v;
    TArray<u16> idx;
    v.SetCount(rings + 1);
    idx.SetCount(3 * rings);
    v[0] = {c, n, texture ? float2{0.5f, 0.5f} : float2{0, 0}};
    for (u32 k = 0; k < rings; ++k) {
        const float t = float(k) * 2 * PI / float(rings);
        const float ct = std::cos(t), st = std::sin(t);
        v[k + 1] = {{c.x + radius * ct, c.y + radius * st, c.z},
                    n,
                    texture ? float2{0.5f + 0.5f * ct, 0.5f - 0.5f * st} : float2{ct, st}};
        idx[3 * k] = 0;
        // The modulo ties the last triangle to the first rim vertex: with 4 rings, k = 3 gives 0,
        // 1, 4.
        idx[3 * k + 1] = u16(((k + 1) % rings) + 1);
        idx[3 * k + 2] = u16(k + 1);
    }
    return MakeGeoset(v, idx);
}

// Vertex layout, which the index loops rest on: top centre 0, top rim 1 to n + 1, bottom centre n
// + 2, bottom rim n + 3 to 2n + 3, then side pairs (top, bottom) from 2n + 4. With n = 3 these
// start at 0, 1, 5, 6 and 10. The rims are stored apart from the sides, whose normals point
// outwards. Normals and winding take h1 as the upper height.
HGrGeoset GrBuildCylinderGeoset(const float2& c, float r, const float2& heightRange, u32 n) {
    ASSERTMSG(n >= 3, "rings >= 3");
    if (!CheckVertexCount("Cylinder", GrBuildCylinderVertexCount(n)))
        return nullptr;
    const float h0 = heightRange.x, h1 = heightRange.y;
    // The latitude of the rim seen from the cylinder's middle, as a fraction of half a turn, so v
    // follows the same rule as on the sphere. Height 2 and radius 1 give atan2(1, 1) / PI = 0.25,
    // and rims at v = 0.75 and 0.25.
    const float a = std::atan2(std::fabs(h1 - h0) / 2, r) / PI;
    TArray<GrBuildVertex> v;
    TArray<u16> idx;
    v.SetCount(4 * n + 6);
    idx.SetCount(12 * n);
    float cs = 1, sn = 0;
    v[0] = {{c.x, c.y, h1}, {0, 0, 1}, {0.5f, 1}};
    v[n + 2] = {{c.x, c.y, h0}, {0, 0, -1}, {0.5f, 0}};
    for (u32 i = 0; i <= n; ++i) {
        // Both ends of the seam use the same exact values; cos and sin of a rounded 2 PI could
        // leave the last column slightly off the first.
        if (i == 0 || i == n) {
            cs = 1;
            sn = 0;
        } else {
            const float t = float(i) * 2 * PI / float(n);
            cs = std::cos(t);
            sn = std::sin(t);
        }
        const float u = float(i) / float(n);
        const float x = c.x + r * cs, y = c.y + r * sn;
        v[1 + i] = {{x, y, h1}, {0, 0, 1}, {u, 0.5f + a}};
        v[n + 3 + i] = {{x, y, h0}, {0, 0, -1}, {u, 0.5f - a}};
        v[2 * n + 4 + 2 * i] = {{x, y, h1}, {cs, sn, 0}, {u, 0.5f + a}};
        v[2 * n + 5 + 2 * i] = {{x, y, h0}, {cs, sn, 0}, {u, 0.5f - a}};
    }
    u32 w = 0;
    for (u32 i = 0; i < n; ++i) {
        idx[w++] = 0;
        idx[w++] = u16(i + 1);
        idx[w++] = u16(i + 2);
    }
    for (u32 i = 0; i < n; ++i) {
        idx[w++] = u16(n + 2);
        idx[w++] = u16(n + 4 + i);
        idx[w++] = u16(n + 3 + i);
    }
    for (u32 i = 0; i < n; ++i) {
        // b is the top vertex of pair i, and b + 2 and b + 3 are the next pair, which exists for
        // the last i too because pair n repeats pair 0.
        const u32 b = 2 * n + 4 + 2 * i;
        idx[w++] = u16(b);
        idx[w++] = u16(b + 1);
        idx[w++] = u16(b + 2);
        idx[w++] = u16(b + 2);
        idx[w++] = u16(b + 1);
        idx[w++] = u16(b + 3);
    }
    return MakeGeoset(v, idx);
}

// Rows of latitude run from the -z pole (j = 0) to the +z pole (j = s), each with r + 1 vertices.
// A pole is thus a row of vertices at practically one spot that differ in u, and one triangle of
// each quad there has next to no area.
HGrGeoset GrBuildSphereGeoset(const float3& c, float radius, u32 s, u32 r) {
    ASSERTMSG(s >= 1, "slices >= 1");
    ASSERTMSG(r >= 3, "rings >= 3");
    if (!CheckVertexCount("Sphere", GrBuildSphereVertexCount(s, r)))
        return nullptr;
    TArray<GrBuildVertex> v;
    TArray<u16> idx;
    v.SetCount((s + 1) * (r + 1));
    idx.SetCount(6 * s * r);
    const float pStep = PI / float(s), tStep = 2 * PI / float(r);
    float p = -PI / 2;
    for (u32 j = 0; j <= s; ++j, p += pStep) {
        const float cp = std::cos(p), sp = std::sin(p);
        float t = 0;
        for (u32 i = 0; i <= r; ++i, t += tStep) {
            // The last column goes back to angle 0, so its positions match the first column
            // exactly, while its u is 1 instead of 0.
            const float tt = i == r ? 0.0f : t;
            const float3 n = {cp * std::cos(tt), cp * std::sin(tt), sp};
            v[j * (r + 1) + i] = {{c.x + radius * n.x, c.y + radius * n.y, c.z + radius * n.z},
                                  n,
                                  {float(i) / float(r), float(j) / float(s)}};
        }
    }
    u32 w = 0;
    for (u32 j = 0; j < s; ++j)
        for (u32 i = 0; i < r; ++i) {
            // a is in the row above b: with 4 rings, j = 0 and i = 0 give a = 5 and b = 0, so
            // triangles 5, 0, 6 and 6, 0, 1.
            const u32 a = (j + 1) * (r + 1) + i, b = j * (r + 1) + i;
            idx[w++] = u16(a);
            idx[w++] = u16(b);
            idx[w++] = u16(a + 1);
            idx[w++] = u16(a + 1);
            idx[w++] = u16(b);
            idx[w++] = u16(b + 1);
        }
    return MakeGeoset(v, idx);
}

HGrGeoset GrBuildTorusGeoset(const float3& c, float innerRadius, float outerRadius, u32 sides, u32 rings) {
    ASSERTMSG(outerRadius > innerRadius, "outerRadius > innerRadius");
    ASSERTMSG(sides >= 3, "sides >= 3");
    ASSERTMSG(rings >= 3, "rings >= 3");
    if (!CheckVertexCount("Torus", GrBuildTorusVertexCount(sides, rings)))
        return nullptr;
    // R is the radius of the tube's centre line and m that of the tube: inner 2 and outer 4 give R
    // = 3 and m = 1.
    const float R = (outerRadius + innerRadius) / 2, m = (outerRadius - innerRadius) / 2;
    TArray<GrBuildVertex> v;
    TArray<u16> idx;
    v.SetCount((rings + 1) * (sides + 1));
    idx.SetCount(6 * sides * rings);
    for (u32 j = 0; j <= rings; ++j) {
        // Ring and tube both end on angle 0 again, so they close without a gap.
        const float f = j == rings ? 0.0f : float(j) * 2 * PI / float(rings);
        const float cf = std::cos(f), sf = std::sin(f);
        for (u32 i = 0; i <= sides; ++i) {
            const float g = i == sides ? 0.0f : float(i) * 2 * PI / float(sides);
            const float cg = std::cos(g), sg = std::sin(g);
            // The normal points out of the tube. At g = 0 it points to the hole, so i = 0 lies at
            // R - m, the inner radius; a quarter turn on is the lowest point, and half a turn on
            // the outer radius.
            const float3 n = {-cg * cf, -cg * sf, -sg};
            v[j * (sides + 1) + i] = {{c.x + R * cf + m * n.x, c.y + R * sf + m * n.y, c.z + m * n.z},
                                      n,
                                      {float(j) / float(rings), float(i) / float(sides)}};
        }
    }
    u32 w = 0;
    for (u32 j = 0; j < rings; ++j)
        for (u32 i = 0; i < sides; ++i) {
            const u32 a = j * (sides + 1) + i, b = (j + 1) * (sides + 1) + i;
            idx[w++] = u16(a + 1);
            idx[w++] = u16(a);
            idx[w++] = u16(b + 1);
            idx[w++] = u16(b + 1);
            idx[w++] = u16(a);
            idx[w++] = u16(b);
        }
    return MakeGeoset(v, idx);
}

HGrModel GrBuildBox(const float3& minPoint, const float3& maxPoint, HGrMaterial material) {
    return MakeModel(GrBuildBoxGeoset(minPoint, maxPoint), material);
}

HGrModel GrBuildRectangle(const float4& rectangle, float depth, u32 texCoordMode, HGrMaterial material) {
    return MakeModel(GrBuildRectangleGeoset(rectangle, depth, texCoordMode), material);
}

HGrModel GrBuildDisc(const float3& centre, float radius, u32 rings, u32 texCoordMode, HGrMaterial material) {
    CheckMaterial(material);
    return MakeModel(GrBuildDiscGeoset(centre, radius, rings, texCoordMode), material);
}

HGrModel GrBuildCylinder(const float2& centre, float radius, const float2& heightRange, u32 rings,
                         HGrMaterial material) {
    return MakeModel(GrBuildCylinderGeoset(centre, radius, heightRange, rings), material);
}

HGrModel GrBuildSphere(const float3& centre, float radius, u32 slices, u32 rings, HGrMaterial material) {
    return MakeModel(GrBuildSphereGeoset(centre, radius, slices, rings), material);
}

HGrModel GrBuildTorus(const float3& centre, float innerRadius, float outerRadius, u32 sides, u32 rings,
                      HGrMaterial material) {
    CheckMaterial(material);
    return MakeModel(GrBuildTorusGeoset(centre, innerRadius, outerRadius, sides, rings), material);
}

// The vertices must be in GrBuildVertex layout and each index below vertexCount; the test here
// covers the number of vertices alone.
HGrModel GrBuildMesh(u32 vertexCount, const GrBuildVertex* vertices, u32 indexCount, const u16* indices,
                     HGrMaterial material) {
    CheckMaterial(material);
    if (!CheckVertexCount("Mesh", vertexCount))
        return nullptr;
    return MakeModel(GrGeosetCreate(vertexCount, GR_BUILD_SHAPE_FVF, vertices, indexCount, indices, 0), material);
}

// ---------------------------------------------------------------------------
// Colour blocks and the normalisation cube
// ---------------------------------------------------------------------------

u32 GrBuildColorBlock(u32 color, u32 block[4]) {
    const u32 alpha = color >> 24;
    if (alpha == 0) {
        block[0] = block[1] = 0xFFFFFFFFu;  // both end points 0xFFFF, every index 3: transparent
        return GR_FORMAT_DXT1;
    }
    if (alpha == 255) {
        ImgDxtSolidColorBlock(block, color & 0x00FFFFFFu, true);
        return GR_FORMAT_DXT1;
    }
    ImgDxtSolidAlphaBlock(block, alpha);
    ImgDxtSolidColorBlock(block + 2, color & 0x00FFFFFFu, false);
    return GR_FORMAT_DXT5;
}

namespace {

// Direction at texel corner (0, 0) and the directions u and v grow towards.
struct CubeFace {
    float3 corner, u, v;
};
// The axis that neither u nor v moves along names the face: in order +x, -x, +y, -y, +z, -z.
// Corner components are 1 or -1, so a face is 2 wide along u and v.
constexpr CubeFace CUBE_FACES[GR_CUBE_FACES] = {
    {{1, 1, 1}, {0, 0, -1}, {0, -1, 0}},   {{-1, 1, -1}, {0, 0, 1}, {0, -1, 0}},
    {{-1, 1, -1}, {1, 0, 0}, {0, 0, 1}},   {{-1, -1, 1}, {1, 0, 0}, {0, 0, -1}},
    {{-1, 1, 1}, {1, 0, 0}, {0, -1, 0}},   {{1, 1, -1}, {-1, 0, 0}, {0, -1, 0}},
};

u32 ToByte(float v) { return BitMathRoundToUint((v + 1) * 0.5f * 255); }

}  // namespace

// texels must hold size * size words. Each texel centre is interpolated between the face corners
// and then normalised; with size 1 that is the middle of the face, which for face 0 is (1, 0, 0).
void GrBuildNormalizationFace(u32 face, u32 size, bool alphaX, u32* texels) {
    ASSERTMSG(face < GR_CUBE_FACES, "face < 6");
    ASSERTMSG(MathIsPow2(size), "MathIsPow2(dims)");
    const CubeFace& f = CUBE_FACES[face];
    float3 c[4];  // the four corners: (0, 0), (1, 0), (0, 1), (1, 1)
    c[0] = f.corner;
    c[1] = {f.corner.x + 2 * f.u.x, f.corner.y + 2 * f.u.y, f.corner.z + 2 * f.u.z};
    c[2] = {f.corner.x + 2 * f.v.x, f.corner.y + 2 * f.v.y, f.corner.z + 2 * f.v.z};
    c[3] = {c[1].x + 2 * f.v.x, c[1].y + 2 * f.v.y, c[1].z + 2 * f.v.z};
    for (u32 y = 0; y < size; ++y)
        for (u32 x = 0; x < size; ++x) {
            const float s = (float(x) + 0.5f) / float(size), t = (float(y) + 0.5f) / float(size);
            float3 top, bottom, d;
            MathVec3Lerp(&top, c[0], c[1], s);
            MathVec3Lerp(&bottom, c[2], c[3], s);
            MathVec3Lerp(&d, top, bottom, t);
            MathVec3Normalize(&d, d);
            const u32 bx = ToByte(d.x), by = ToByte(d.y), bz = ToByte(d.z);
            // x, y and z go to red, green and blue with alpha 0; alphaX moves x to alpha and puts
            // 0x80 in red.
            texels[y * size + x] = alphaX ? (bx << 24) | (0x80u << 16) | (by << 8) | bz : (bx << 16) | (by << 8) | bz;
        }
}

// ---------------------------------------------------------------------------
// Colour textures and materials, the normalisation cube, built-in materials
// ---------------------------------------------------------------------------

CIGrTexture* IGrBuildColorTexture(u32 argb, u32 flags) {
    u32 block[4];
    const EGrFormat format = EGrFormat(GrBuildColorBlock(argb, block));
    ImgMemBlock bits = ImgMemAlloc(format, Coord2u{4, 4}, GR_BUILD_COLOR_LEVELS, nullptr);
    const u32 blockBytes = format == GR_FORMAT_DXT1 ? 8 : 16;
    for (u32 level = 0; level < GR_BUILD_COLOR_LEVELS; ++level)  // every level is one block
        MemCopy(bits[level], block, blockBytes);
    // The transfer flag hands the memory to the texture, so nothing is freed here.
    return IGrTextureCreate(bits, format, Coord2u{4, 4}, GR_BUILD_COLOR_LEVELS, flags | GR_TEXTURE_TRANSFER_OWNERSHIP);
}

HGrTexture GrBuildColorTexture(u32 argb, u32 flags) {
    CIGrTexture* texture = IGrBuildColorTexture(argb, flags);
    HGrTexture handle = IGrTextureMakeHandle(texture);
    // Released after the handle is made, not before: until then this reference is what keeps the
    // texture alive.
    texture->Release();
    return handle;
}

HGrTexture GrBuildColorTextureNoFlags(u32 color) { return GrBuildColorTexture(color, 0); }

HGrTextureCube GrBuildColorTextureCube(u32 color, u32 textureFlags) {
    u32 block[4];
    const EGrFormat format = EGrFormat(GrBuildColorBlock(color, block));
    const u32 blockBytes = format == GR_FORMAT_DXT1 ? 8 : 16;
    ImgMemCubeBlock faces = ImgMemCubeAlloc(format, Coord2u{4, 4}, GR_BUILD_COLOR_LEVELS);
    for (u32 face = 0; face < GR_CUBE_FACES; ++face)
        for (u32 level = 0; level < GR_BUILD_COLOR_LEVELS; ++level)
            MemCopy(faces[face][level], block, blockBytes);
    return GrTextureCubeCreate(faces, format, Coord2u{4, 4}, GR_BUILD_COLOR_LEVELS,
                               textureFlags | GR_TEXTURE_TRANSFER_OWNERSHIP);
}

HGrMaterial GrBuildColorMaterialWithFlags(u32 color, u32 materialFlags, u32 textureFlags) {
    HGrTexture texture = GrBuildColorTexture(color, textureFlags);
    // Alpha 255 selects op 0; any lower alpha, down to 0, selects 7.
    const u32 op = (color >> 24) == 255 ? 0 : 7;
    HGrMaterial material = GrMaterialCreateFromLayers(1, &texture, &op, nullptr, nullptr, materialFlags, 0);
    HandleClose(texture);
    return material;
}

HGrMaterial GrBuildColorMaterial(u32 color) { return GrBuildColorMaterialWithFlags(color, 0, 0); }

// The texture colour has alpha 0, so GrBuildColorBlock makes it the transparent block. alternate
// changes just the last two arguments of the material.
HGrMaterial GrBuildBlankMaterial(bool alternate) {
    HGrTexture texture = GrBuildColorTexture(0, 0);
    const u32 bufferOp = 0, stageCount = 1, stageArg = 12, colorOp = 16, alphaOp = 16;
    const i32 texArray = -1;
    HGrMaterial material =
        GrMaterialCreateFromPasses(1, &bufferOp, &stageCount, 1, &stageArg, &texture, &colorOp, &alphaOp, nullptr,
                                   &texArray, alternate ? 0x400000u : 0x800000u, alternate ? 12 : 13);
    HandleClose(texture);
    return material;
}

// Each level is computed from its own texel directions, not scaled down from the one above, since
// averaged vectors would lose their unit length.
HGrTextureCube GrBuildNormalizationCube(u32 size, bool alphaX) {
    ASSERTMSG(MathIsPow2(size), "MathIsPow2(dims)");
    const Coord2u dims{size, size};
    const u32 levels = GrImageCalcLevelCount(dims);
    ImgMemCubeBlock faces = ImgMemCubeAlloc(GR_FORMAT_ARGB_8888, dims, levels);
    for (u32 face = 0; face < GR_CUBE_FACES; ++face)
        for (u32 level = 0, n = size; level < levels; ++level, n = n > 1 ? n / 2 : 1)
            GrBuildNormalizationFace(face, n, alphaX, reinterpret_cast<u32*>(faces[face][level]));
    return GrTextureCubeCreate(faces, GR_FORMAT_ARGB_8888, dims, levels, GR_TEXTURE_TRANSFER_OWNERSHIP);
}

// A null texture becomes a count of 0 and a null array, so materials with and without a texture
// share this one call.
static HGrMaterial BuiltIn(const ZmatBuiltIn& file, HGrTexture texture, u32 materialFlags, u32 sortOrder) {
    return GrMaterialCreateFromData(file.size, file.bytes, texture ? 1 : 0, texture ? &texture : nullptr,
                                    materialFlags, sortOrder);
}

HGrMaterial GrBuildUntexturedMaterial(u32 materialFlags, bool sortLast) {
    return BuiltIn(g_zmatBuiltInUntextured, nullptr, materialFlags, sortLast ? 15 : 0);
}
HGrMaterial GrBuildTexturedMaterial(HGrTexture texture, u32 materialFlags) {
    // A null handle would otherwise reach BuiltIn as a request for no textures.
    ASSERTMSG(texture, "texture");
    return BuiltIn(g_zmatBuiltInTextured, texture, materialFlags, 0);
}
HGrMaterial GrBuildColorVertexMaterial(u32 materialFlags) {
    return BuiltIn(g_zmatBuiltInVertexColor, nullptr, materialFlags, 0);
}
HGrMaterial GrBuildTexturedMaterialAlt(HGrTexture texture, u32 materialFlags) {
    ASSERTMSG(texture, "texture");
    return BuiltIn(g_zmatBuiltInTexturedUnlit, texture, materialFlags, 0);
}

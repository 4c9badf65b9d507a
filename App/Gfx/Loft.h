// Lofted surfaces: a closed cross-section (the shape, x and y used) swept
// along a spine (the path) and scaled by a radius profile, each given as
// control points of a uniform cubic B-spline. Tessellation gives a regular
// grid of vertex records (or fins standing out of the surface), from which a
// loft builds geosets (skinned by the path's control points), collision
// meshes, or additions to an editable mesh.
#pragma once

#include "App/Gfx/Collision.h"
#include "App/Gfx/Mesh.h"
#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Services/Math/Math.h"

typedef HHandle HGrGeoset;

// Skinned geosets name path control points in bytes.
constexpr u32 LOFT_MAX_BONES = 256;
// Formats BuildGeoset can fill: position, weights, group, normal, tangent,
// bitangent, texture set 0.
constexpr u32 LOFT_GEOSET_FORMAT_BITS = 0x1 | 0x2 | 0x4 | 0x8 | 0x20 | 0x40 | 0x100;
constexpr u32 LOFT_APPEND_DEFAULT_FORMAT = 0x169;

// A control-point list: points (three floats) or values (floats), and
// whether it is closed.
template <typename T, u32 STEP>
struct CLoftSpline {
    TArray<T, STEP> points;
    u32 closed = 0;

    // t in [0, 1] (clamped). Derivative, indices and weights may be null.
    // With no control point the value and derivative are zero.
    void Evaluate(float t, T* value, T* derivative, u8 indices[4], float weights[4]) const;
};

using CLoftPointSpline = CLoftSpline<float3, 21>;
using CLoftValueSpline = CLoftSpline<float, 64>;

struct LoftVertex {
    float3 position;      // on the surface
    float3 pathPosition;  // the spine point of its path sample
    float u, v;
    float3 aroundTangent;  // along the cross-section
    float3 alongTangent;   // unit tangent of the path
    u8 boneIndices[4];
    float boneWeights[4];
};
static_assert(sizeof(LoftVertex) == 76, "loft vertex record");

// The unit normal: -(around x along), fast-normalised.
float3 LoftVertexNormal(const LoftVertex& v);

class CLoft {
public:
    CLoftPointSpline path;
    CLoftValueSpline radius;
    CLoftPointSpline shape;
    TArray<u16, 128> indices;
    TArray<LoftVertex, 3> vertices;

    // Replace the records and indices. False (with the reason in why,
    // nothing changed) for fewer than 2 shape or path points, counts below
    // 2, or more records than 16-bit indices address. An empty radius list
    // gets the value 1.0 first.
    bool Tessellate(u32 subdivU, u32 subdivV, char* why, u32 whyChars);
    bool TessellateFins(u32 subdivU, u32 subdivV, char* why, u32 whyChars);

    // A geoset of the records in the format (bits of
    // LOFT_GEOSET_FORMAT_BITS); grouped by path control point when the
    // format has GR_FVF_GROUP. Null (reason in why) without records, for
    // other bits, a position that is not finite, or a grouped format with
    // more than LOFT_MAX_BONES path points or a path point that weighs no
    // vertex.
    HGrGeoset BuildGeoset(u32 format, bool usePathPosition, char* why, u32 whyChars) const;
    // Appends the records to the mesh by its mask (set to defaultFormat when
    // 0). False (nothing changed) when the mask names components a loft does
    // not have (colours, texture sets 1 to 3) or the result would pass
    // 65,536 vertices.
    bool AppendToMesh(CMesh& mesh, u32 defaultFormat, char* why, u32 whyChars) const;
    ICollisionMesh* BuildCollision() const;

private:
    bool Prepare(u32 subdivU, u32 subdivV, u32 recordsPerSample, char* why, u32 whyChars);
    void Sweep(u32 subdivV, u32 row, bool fins);
    void BuildIndices(u32 subdivV, u32 row, u32 step);
};

// Picking and clip tests: how near is the first surface of a geoset seen
// along a pick volume (a cone, a cylinder or a bare ray about a direction),
// which triangles it hits, and which triangles touch a box. Vertices go into
// a pick space (+z along the direction), get 6-bit outcodes for cheap
// rejection, back faces are skipped, and exact tests run for the rest.
//
// The scratch arrays are module state: one pick at a time, on the thread that
// drives the scene.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrMatrix.h"

enum EGrClipOutcode : u8 {
    GR_CLIP_X_BELOW = 0x01,
    GR_CLIP_X_ABOVE = 0x02,
    GR_CLIP_Y_BELOW = 0x04,
    GR_CLIP_Y_ABOVE = 0x08,
    GR_CLIP_NEAR    = 0x10,
    GR_CLIP_FAR     = 0x20,
};

// Slack of the hit-depth consistency check.
constexpr float GR_PICK_TOLERANCE = 0.1f;

u8 GrClipOutcodesCube(const float3* points, u32 count, u8* codes);
u8 GrClipOutcodesPerspective(const float3* points, u32 count, u8* codes, float slope, float far);
u8 GrClipOutcodesOrtho(const float3* points, u32 count, u8* codes, float radius, float far);
u8 GrClipOutcodesRay(const float3* points, u32 count, u8* codes, float far);

// Exact tests on three pick-space corners; each may lower *nearest.
void GrPickConeTriangle(const float3& v0, const float3& v1, const float3& v2, float slope, float* nearest);
void GrPickCylinderTriangle(const float3& v0, const float3& v1, const float3& v2, float radius, float* nearest);
void GrPickRayTriangle(const float3& v0, const float3& v1, const float3& v2, float* nearest);

bool GrPlaneCrossesCube(const float3& normal, const float3& point);
bool GrTriangleOverlapsCube(const float3& v0, const float3& v1, const float3& v2);

// The pick frame: origin at the pick origin, +z along direction.
void GrPickFrame(GrTransformMatrix* out, const float3& origin, const float3& direction);
// Positions of the geoset's used vertices in pick space, into the scratch
// array (returned). With single null, groupMatrices holds one per group.
const float3* IGrGeosetTransformToPickSpace(const CIGrGeoset* geoset, const GrTransformMatrix* single,
                                            const GrTransformMatrix* groupMatrices, const float3& origin,
                                            const float3& direction);

// Handle forms through the current world transform. 1 when *nearest was lowered.
int GrGeosetPick(HGrGeoset geoset, const float3& origin, const float3& direction, float slope, float* nearest);
int GrGeosetPickOrtho(HGrGeoset geoset, const float3& origin, const float3& direction, float radius,
                      float* nearest);
void GrGeosetFindTrianglesHit(HGrGeoset geoset, const float3& origin, const float3& direction, float slope,
                              TArray<float3>* trianglesOut);
void GrGeosetFindTrianglesHitOrtho(HGrGeoset geoset, const float3& origin, const float3& direction, float radius,
                                   TArray<float3>* trianglesOut);
// boxMatrix maps positions into the cube [-1, 1]^3.
void GrGeosetFindTrianglesInBox(HGrGeoset geoset, const GrTransformMatrix& boxMatrix, TArray<float3>* trianglesOut);

// Object forms with one matrix per group.
int IGrGeosetPick(const CIGrGeoset* geoset, const GrTransformMatrix* groupMatrices, const float3& origin,
                  const float3& direction, float slope, float* nearest);
int IGrGeosetPickOrtho(const CIGrGeoset* geoset, const GrTransformMatrix* groupMatrices, const float3& origin,
                       const float3& direction, float radius, float* nearest);

// The same pick on a plain position array and index list (slope or radius 0:
// the ray). Triangles naming a vertex beyond the count are skipped.
int GrTrianglesPick(const GrTransformMatrix& world, const float3& origin, const float3& direction, float slope,
                    float* nearest, u32 vertexCount, const float3* positions, u32 indexCount, const u16* indices);
int GrTrianglesPickOrtho(const GrTransformMatrix& world, const float3& origin, const float3& direction, float radius,
                         float* nearest, u32 vertexCount, const float3* positions, u32 indexCount,
                         const u16* indices);

// Bounds of geometry: an axis-aligned box and a sphere about one centre, with
// their constructors and the frustum, cone, cylinder and ray tests the
// renderer and the model queries run on them every frame.
#pragma once

#include "Core/Basics/Types.h"
#include "Services/Math/Math.h"

// Slack of the consistency test, in world units: at least one box extent is
// not greater than the radius plus this.
constexpr float GR_BOUND_TOLERANCE = 1.0f;

struct GrBound {
    float3 centre;
    float  m_sphereRadius;
    float3 m_boxExtent;
};
static_assert(sizeof(GrBound) == 28, "seven floats");

// The box record of the group bounds and the font code: maximum, then minimum.
struct GrBox {
    float3 max;
    float3 min;
};
void GrBoxSetEmpty(GrBox* box);
bool GrBoxIsEmpty(const GrBox& box);
void GrBoxAddPoint(GrBox* box, const float3& point);

void GrBoundSetEmpty(GrBound* bound);
bool GrBoundIsEmpty(const GrBound& bound);
void GrBoundSet(GrBound* bound, const float3& centre, const float3& extent, float radius);
void GrBoundFromBox(GrBound* bound, const float3& minimum, const float3& maximum);
void GrBoundFromPoints(GrBound* bound, u32 count, const float3* first, u32 stride);
void GrBoundFromSpheres(GrBound* bound, u32 count, const float4* spheres);
void GrBoundFromBounds(GrBound* bound, u32 count, const GrBound* bounds);
// True when the consistency rule holds (no log, no assertion).
bool GrBoundIsConsistent(const GrBound& bound);

int   GrBoundOverlapsBox(const GrBound& bound, const float3& minimum, const float3& maximum);
int   GrBoundTestCone(const GrBound& bound, const float3& apex, const float3& axis, float spread);
int   GrBoundTestCylinder(const GrBound& bound, const float3& origin, const float3& axis, float radius);
float GrBoundRayEntry(const GrBound& bound, const float3& origin, const float3& direction);
// planes: 0 left, 1 bottom, 2 right, 3 top, 4 far (n.p + d <= 0 inside);
// length: distance from the near to the far plane. Writes the normalised
// depth (1/1024 at the near plane, 1 at the far plane) of a visible bound.
int GrBoundTestFrustum(const GrBound& bound, const float4 planes[5], float length, float* depth);

inline float GrPlaneDistance(const float3& p, const float4& plane) {
    return plane.x * p.x + plane.y * p.y + plane.z * p.z + plane.w;
}

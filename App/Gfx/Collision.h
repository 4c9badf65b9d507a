// Collision meshes: a triangle list copied out of a mesh (or any position and
// 16-bit index arrays) into a bounding-volume hierarchy, for ray and box
// queries that name the face they find. Face f is the triangle of indices
// 3f to 3f + 2. Rays hit faces from either side.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Services/Math/Math.h"

class ICollisionMesh {
public:
    // Destroys the object.
    virtual void Release() = 0;
    // The box around every vertex given (an empty mesh: +inf mins, -inf maxs).
    virtual void GetBounds(float3* mins, float3* maxs) const = 0;
    // Unit normal (v1 - v0) x (v2 - v0) of a face (zero for a degenerate
    // one); false, and the zero vector, for a face index beyond the count.
    virtual bool GetFaceNormal(float3* normal, u32 face) const = 0;
    // Whether the ray origin + t direction, 0 <= t <= maxDist, meets a face
    // (t counts in lengths of direction).
    virtual bool HitTest(const float3& origin, const float3& direction, float maxDist) const = 0;
    // The nearest such hit: its t, its face, and the barycentric weights of
    // the face's second and third corner there.
    virtual bool Intersect(const float3& origin, const float3& direction, float maxDist, float* dist, u32* face,
                           float2* barycentric) const = 0;
    // Appends the index of every face that overlaps the box, in face order.
    virtual void FindFacesInBox(const float3& mins, const float3& maxs, TArray<u32>* faces) const = 0;
    virtual u32 GetFaceCount() const = 0;

protected:
    virtual ~ICollisionMesh() = default;
};

// Copies what it needs. Null (logged) when the index count is not whole
// triangles or an index is not below the vertex count.
ICollisionMesh* CollisionMeshCreate(u32 vertexCount, const float3* positions, u32 indexCount, const u16* indices);

// The patch tessellator: refines an indexed triangle list once, splitting
// every triangle into four with one new vertex per edge (shared edges get one
// vertex, so closed meshes stay closed). New vertices are pushed off the chord
// along the vertex normals by a tension. Vertices of each transform group stay
// contiguous. The geoset code is the caller; it allocates the output between
// the two passes.
//
// The edge table is module state: one refinement at a time, on one thread.
#pragma once

#include "Core/Basics/Types.h"
#include "Services/Math/Math.h"

struct GrPatchEdge {
    u16 low;
    u16 high;
    u16 newVertex;
    u32 group;
    u32 hash;
};

// Builds the edge table of the source triangles. Refuses (false, nothing to
// subdivide) an index not below the vertex count, and a refinement whose
// vertices would not fit 16-bit indices.
bool GrPatchBuildEdges(const u16* indices, u32 indexCount, u32 vertexCount, u32* outVertexCount,
                       u32* outIndexCount);
// Whether the tessellator takes the vertex format: position and normal, and
// optionally a group index, tangent, bitangent and texture sets (a new
// vertex's normal, tangent and bitangent are the normalised sums of its edge
// ends', its texture coordinates their means). Weights, colours and packed
// tangent frames are not taken.
bool GrPatchSupportsFvf(u32 fvf);
// Moves the source vertices and creates the new ones (source and destination
// may be the same memory), and writes the refined indices (likewise). The
// format must be one GrPatchSupportsFvf takes.
void GrPatchSubdivide(u32 fvf, u32 stride, const void* sourceVertices, void* destVertices, u32 groupCount,
                      const u32* sourceGroupCounts, const u32* groupRanks, u32* outGroupCounts,
                      const u16* sourceIndices, u16* destIndices, float tension);
void GrPatchEdgePoint(const float3& normalA, const float3& normalB, const float3& positionA,
                      const float3& positionB, float3* out, float t);
// The edges of the last GrPatchBuildEdges, in order of first appearance.
u32 GrPatchGetEdges(const GrPatchEdge** edges);

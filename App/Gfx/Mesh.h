// The editable mesh: an indexed triangle list for procedural geometry. Every
// vertex component lives in its own growable array; the vertex format mask
// (the graphics core's vertex format bits) says which components are in use.
// Invariants: each component whose bit is set has one element per position,
// the index count is a multiple of 3 and every index is below the vertex
// count (so at most 65,536 vertices).
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Services/Handle/Handle.h"
#include "Services/Math/Math.h"

using MeshFloat3 = float3;
using MeshFloat2 = float2;  // (u, v) as (x, y)

// Growth steps: 256 divided by the element size.
using MeshFloat3Array = TArray<MeshFloat3, 256 / sizeof(MeshFloat3)>;
using MeshFloat2Array = TArray<MeshFloat2, 256 / sizeof(MeshFloat2)>;
using MeshColorArray = TArray<u32, 256 / sizeof(u32)>;
using MeshIndexArray = TArray<u16, 256 / sizeof(u16)>;

constexpr u32 MESH_TEXCOORD_SETS = 4;

// A new mesh has every array empty and the mask 0; destroying it frees the
// arrays. One owner at a time (not copyable).
struct CMesh {
    MeshFloat3Array positions;
    MeshColorArray  colors;
    MeshFloat3Array normals;
    MeshFloat3Array tangents;
    MeshFloat3Array bitangents;
    MeshFloat2Array texcoords[MESH_TEXCOORD_SETS];
    MeshIndexArray  indices;
    u32             vertexFormat = 0;

    CMesh() = default;
    CMesh(const CMesh&) = delete;
    CMesh& operator=(const CMesh&) = delete;
};

// The graphics core's handles (HHandle underneath).
typedef HHandle HGrModel;
typedef HHandle HGrMaterial;
typedef HHandle HGrDynaset;

constexpr u32 MESH_MAX_VERTICES = 65536;
// The components a mesh can carry: position, normal, colour, tangent,
// bitangent, texture sets 0 to 3.
constexpr u32 MESH_FORMAT_BITS = 0x0001 | 0x0008 | 0x0010 | 0x0020 | 0x0040 | 0x0F00;

// The bounds accumulator: max first, then min; starts "untouched" (min at
// +infinity, max at -infinity) and grows by strict comparisons.
struct MeshBounds {
    float3 max;
    float3 min;

    MeshBounds();
    void Add(const float3& p);
    bool Untouched() const;
};

// Whether the mesh keeps its invariants (see the top of the file); when it
// does not, a short English reason (the first broken rule) in why.
bool MeshCheck(const CMesh& mesh, char* why, u32 whyChars);

// Whether every position is a finite number (what the graphics core's
// bounds need); when not, the first one that is not, in why.
bool MeshCheckFinite(const CMesh& mesh, char* why, u32 whyChars);

// Empties every array and sets the mask to 0.
void MeshClear(CMesh& mesh);
MeshBounds MeshGetBounds(const CMesh& mesh);
// Positions through all of the matrix; normals, tangents and bitangents
// through its 3x3 part (not renormalised). Arrays by their counts.
void MeshTransform(CMesh& mesh, const float4x3& matrix);
// Uniform Laplacian smoothing along triangle edges, `iterations` passes:
// positions halfway, normals a quarter of the way to their neighbours'
// average. A vertex no triangle uses stays where it is; normals are left
// alone unless there is one per vertex. Indices must be valid (MeshCheck).
// A stop of the script's call that runs it (StopCalled, Core/Common/Stop.h),
// also one that came before the first pass, ends it between two passes:
// returns the passes done, `iterations` when it was not stopped.
u32 MeshRelax(CMesh& mesh, u32 iterations);
// Leaves the mesh unchanged.
void MeshReduce(CMesh& mesh, float error);

// The corner positions of every triangle that overlaps the box [-1, 1]^3
// after the matrix, three per triangle, appended to out. False (nothing
// appended, logged) when the mesh breaks its invariants.
bool MeshFindTrianglesInBox(const CMesh& mesh, const float4x3& matrix, TArray<float3, 21>* out);
// A model with one geoset of the mesh's vertices (interleaved by its mask)
// and the material; slot 0 identity, the caller's world matrix kept. Null
// (logged) when the mesh breaks its invariants, has a position that is not
// finite, or the graphics core refuses.
HGrModel MeshBuildModel(const CMesh& mesh, HGrMaterial material);
// Sets the model's world transform slot 0 to identity, leaving the world
// transform stack as it was.
void MeshModelResetTransform(HGrModel model);
// Writes the vertices, bounds and indices into an application dynaset of
// the given vertex format: format 9 takes positions and normals; any other
// format is filled component by component from the mesh's arrays (zeros for
// components the mesh does not have). False (logged) when the mesh breaks
// its invariants or has a position that is not finite, format 9 is asked of
// a mesh without normals, or the dynaset refuses the data.
bool MeshUpdateDynaset(const CMesh& mesh, HGrDynaset dynaset, u32 format);

// Interleaves the vertices in the format's field order; stride
// GrFvfGetSize(format). Components the mesh lacks are written as zeros.
void MeshInterleave(const CMesh& mesh, u32 format, byte* dest);

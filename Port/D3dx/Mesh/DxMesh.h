// Mesh utilities of the D3DX stand-in: a triangle-list mesh in system memory
// (fixed-size vertices with the position as three floats at offset 0, 32-bit
// indices, one attribute per face), face adjacency, cleaning, area-weighted
// vertex normals, optimisation (compaction, attribute sort, vertex-cache and
// vertex-fetch order) and the attribute table.
//
// Everything runs on the CPU and needs no device. Counts and indices handed
// in are the caller's; every operation that reads indices checks them
// against the vertex count and fails (false or null) instead of reading
// outside the mesh.
#pragma once

#include "Core/Basics/Types.h"

// Creation options (the values of the interface this stands in for).
constexpr u32 DX_MESH_32BIT     = 0x001;
constexpr u32 DX_MESH_SYSTEMMEM = 0x110;

// Cleaning: split vertices shared by back-to-back faces, and vertices where
// two fans of faces meet only at the vertex (bow ties).
constexpr u32 DX_CLEAN_BACKFACING     = 0x1;
constexpr u32 DX_CLEAN_BOWTIES        = 0x2;
constexpr u32 DX_CLEAN_SIMPLIFICATION = DX_CLEAN_BACKFACING | DX_CLEAN_BOWTIES;

// Tangent-frame options; only normal generation is provided.
constexpr u32 DX_TANGENT_WEIGHT_BY_AREA    = 0x040;
constexpr u32 DX_TANGENT_CALCULATE_NORMALS = 0x200;
constexpr u32 DX_TANGENT_GENERATE_IN_PLACE = 0x400;

// Optimisation flags.
constexpr u32 DX_MESHOPT_DEVICEINDEPENDENT = 0x00400000;
constexpr u32 DX_MESHOPT_COMPACT           = 0x01000000;
constexpr u32 DX_MESHOPT_ATTRSORT          = 0x02000000;
constexpr u32 DX_MESHOPT_VERTEXCACHE       = 0x04000000;

// No neighbour across an edge (adjacency), or a removed face's index.
constexpr u32 DX_MESH_NONE = 0xFFFFFFFFu;

// Limits of one mesh: enough for every 16-bit mesh and well inside 32 bits.
constexpr u32 DX_MESH_MAX_FACES    = 0x1000000;
constexpr u32 DX_MESH_MAX_VERTICES = 0x1000000;
constexpr u32 DX_MESH_MAX_STRIDE   = 1024;

struct DxAttributeRange {
    u32 attribId;
    u32 faceStart;
    u32 faceCount;
    u32 vertexStart;
    u32 vertexCount;
};

struct DxMesh;

// A new mesh with zeroed vertices, indices and attributes; null when a count
// is beyond the limits, the stride is below 12 or above the limit, or the
// options lack DX_MESH_32BIT (16-bit meshes are not provided).
DxMesh* DxMeshCreate(u32 faceCount, u32 vertexCount, u32 options, u32 stride);
void    DxMeshRelease(DxMesh* mesh);

u32 DxMeshGetFaceCount(const DxMesh* mesh);
u32 DxMeshGetVertexCount(const DxMesh* mesh);
u32 DxMeshGetStride(const DxMesh* mesh);
// The buffers, writable in place: stride * vertex count bytes, three indices
// per face, one attribute per face.
byte* DxMeshVertices(DxMesh* mesh);
u32*  DxMeshIndices(DxMesh* mesh);
u32*  DxMeshAttributes(DxMesh* mesh);
const byte* DxMeshVertices(const DxMesh* mesh);
const u32*  DxMeshIndices(const DxMesh* mesh);
const u32*  DxMeshAttributes(const DxMesh* mesh);

// Three entries per face: entry 3f + k names the face across edge k (the
// corners k and k + 1) or DX_MESH_NONE. Two corners are the same point when
// every position component differs by at most epsilon. False when an index
// is out of range.
bool DxMeshGenerateAdjacency(const DxMesh* mesh, float epsilon, u32* adjacency);

// A cleaned copy (new vertices appended where shared vertices are split) and
// its adjacency in adjacencyOut (3 entries per face); null when an index or
// an adjacency entry is out of range.
DxMesh* DxMeshClean(u32 cleanType, const DxMesh* mesh, const u32* adjacency, u32* adjacencyOut);

// Vertex normals written at normalOffset (three floats) of every vertex used
// by a face: the normalised sum of the face normals (v1 - v0) x (v2 - v0) of
// all faces around the corner's point, joined through adjacency and shared
// vertices (weighted by area, as the cross product's length is twice it).
// Needs DX_TANGENT_CALCULATE_NORMALS and DX_TANGENT_GENERATE_IN_PLACE; false
// when the options ask for anything else, the offset does not fit the
// stride, or an index or adjacency entry is out of range.
bool DxMeshComputeNormals(DxMesh* mesh, u32 normalOffset, const u32* adjacency, u32 options);

// Vertices whose bytes are all equal become one; faces keep their corners.
// Returns the new vertex count. Nothing changes when no two are equal.
u32 DxMeshWeldIdentical(DxMesh* mesh);

// An optimised copy: faces grouped by attribute (stable), each group in
// vertex-cache order, vertices in first-use order with unused ones dropped
// (faces naming DX_MESH_NONE are dropped too). adjacencyIn/adjacencyOut and
// the remaps may be null; faceRemap receives for every new face its old one,
// vertexRemap for every new vertex its old one. Null when an index is out of
// range or the flags name anything but the four above.
DxMesh* DxMeshOptimize(const DxMesh* mesh, u32 flags, const u32* adjacencyIn, u32* adjacencyOut, u32* faceRemap,
                       u32* vertexRemap);

// The attribute table of an optimised mesh (one range per run of equal
// attributes); the number of ranges. Ranges beyond max are counted, not
// written.
u32 DxMeshGetAttributeTable(const DxMesh* mesh, DxAttributeRange* ranges, u32 max);

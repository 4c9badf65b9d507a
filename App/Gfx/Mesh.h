// The editable mesh: an indexed triangle list for procedural geometry. Every
// vertex component lives in its own growable array; the vertex format mask
// (the graphics core's vertex format bits) says which components are in use.
// Invariants: each component whose bit is set has one element per position,
// the index count is a multiple of 3 and every index is below the vertex
// count (so at most 65,536 vertices).
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

struct MeshFloat3 {
    float x, y, z;
};

struct MeshFloat2 {
    float u, v;
};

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

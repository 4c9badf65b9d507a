// Vertex formats: the engine's 16-bit vertex-format mask as a 32-bit vertex
// format code (the Direct3D fixed-function code with four bits of our own),
// and the vertex declaration of a code, cached per device.
#pragma once

#include "Core/Basics/Types.h"
#include "Port/D3d9/D3d9.h"

struct DxDeviceContext;

enum : u32 {
    D3DFVF_GROUP_INDEX = 0x8000,     // with position field 6: the group index as 4 bytes
    D3DFVF_POSITION_MASK = 0x400E,
    D3DFVF_TANGENT = 0x10000,
    D3DFVF_BITANGENT = 0x20000,
    D3DFVF_TANGENT_FRAME = 0x40000,  // normal, tangent, bitangent as three packed vectors
    D3DFVF_WEIGHTS = 0x80000,        // four weights packed in 4 bytes
    D3DFVF_INSTANCED = 0x100000,     // three world rows per instance on stream 1
};

u32 IDxFvfFromGrFvf(u32 grfvf);
// Bytes of one vertex of an engine mask.
u32 IDxFvfGrStride(u32 grfvf);
// The element list of a code (ends with D9DECL_END); returns the element count
// without the end marker.
u32 IDxFvfCreateDeclaration(u32 fvf, D9VertexElement out[16]);
D9Result IDxFvfSetDeclaration(DxDeviceContext* context, u32 fvf);
void IDxFvfReleaseDeclarations(DxDeviceContext* context);

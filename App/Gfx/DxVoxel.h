// Voxel blocks drawn straight on the Direct3D device: a compact vertex and
// index buffer of one 32 x 32 x 32 block (8-byte vertices: position and
// biased gradient as two colour words) and the two shaders built into the
// program that show it as a reflective surface lit by an RGBE cube map.
//
// Vertex shader constants: WorldViewProjection c0..c3 (clip = four dot
// products with the position), World c4..c6 (three rows), CameraPosition c7.
// Pixel shader: the RGBE environment cube on sampler 0.
#pragma once

#include "Core/Basics/Types.h"
#include "Port/D3d9/D3d9.h"

constexpr u32 DX_VOXEL_BLOCK = 32;
constexpr u32 DX_VOXEL_BLOCK_CELLS = DX_VOXEL_BLOCK * DX_VOXEL_BLOCK * DX_VOXEL_BLOCK;
constexpr u32 DX_VOXEL_STRIDE = 8;

// The compiled shaders (generated at build time from Shaders/DxVoxel.fx).
extern const u32 g_dxVoxelVs[];
extern const u32 g_dxVoxelVsTokens;
extern const u32 g_dxVoxelPs[];
extern const u32 g_dxVoxelPsTokens;

struct DxVoxelShaders {
    ID9VertexShader* vertexShader = nullptr;
    ID9PixelShader* pixelShader = nullptr;
    ID9VertexDeclaration* decl = nullptr;
};

// Creates the shaders and the vertex declaration; false (nothing kept) when
// the device refuses one.
bool DxVoxelShadersCreate(ID9Device* device, DxVoxelShaders* out);
void DxVoxelShadersRelease(DxVoxelShaders* shaders);

struct DxVoxelMesh {
    ID9VertexBuffer* vertices = nullptr;
    ID9IndexBuffer* indices = nullptr;
    u32 vertexCount = 0;
    u32 triangleCount = 0;
};

// Triangulates the block (DX_VOXEL_BLOCK_CELLS bytes, x fastest) into managed
// write-only buffers. An empty block gives no buffers and no triangles. False
// (nothing kept) when the device refuses a buffer or a lock.
bool DxVoxelMeshCreate(ID9Device* device, const u8* block, DxVoxelMesh* out);
void DxVoxelMeshRelease(DxVoxelMesh* mesh);
// Sets the declaration, stream 0, the indices, and draws the triangle list
// (nothing for an empty mesh).
void DxVoxelMeshDraw(ID9Device* device, const DxVoxelMesh& mesh, ID9VertexDeclaration* decl);

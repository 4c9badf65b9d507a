// Voxel fields: dense grids of byte densities, x fastest, then y, then z
// (cell (x, y, z) at x + dims.x * (y + dims.y * z)). A value of 128 or more
// counts as inside. Buffers come from the Core heap (MEMALLOC/MemFree); the
// operations are plain functions over the dimensions and the buffer. Nothing
// here reads or writes outside the buffer, whatever the coordinates.
#pragma once

#include "Core/Basics/Types.h"

struct VoxelDims {
    u32 x, y, z;
};

enum VoxelMixMode : u32 {
    MIX_ADD = 0,
    MIX_ADD_SMOOTH = 1,
    MIX_MODULATE = 2,
    MIX_REPLACE = 3,
    MIX_SUBTRACT = 4,
};

// Cells of the field; 0 when a count is 0 or the product does not fit 64 bits.
u64 VoxelCellCount(const VoxelDims& dims);
// A zero-filled buffer of the field's size, or null when VoxelCellCount is 0.
u8* VoxelAlloc(const VoxelDims& dims);
void VoxelFree(u8* voxels);

// Separable box blur over 2r + 1 cells per axis; lines wrap around. Any
// radius is exact (the window may wrap several times round a line).
void VoxelBlur(const VoxelDims& dims, const u8* source, u8* result, u32 radius);
// One pass over the interior cells (1 .. dims - 2); faces of result untouched.
void VoxelSmoothPass(const VoxelDims& dims, const u8* source, u8* result);
void VoxelDilatePass(const VoxelDims& dims, const u8* source, u8* result);

// Add a rounded ball or a box shell around centre (a negative strength
// carves). A centre, radius or strength that is not finite, or a radius with
// a zero component, changes nothing.
void VoxelAddBall(const VoxelDims& dims, u8* voxels, const float centre[3], const float radius[3], float strength);
void VoxelAddBox(const VoxelDims& dims, u8* voxels, const float centre[3], const float radius[3], float strength);
// Cells mins .. maxs - 1 (clipped to the field) set to the low byte of value.
void VoxelFillBox(const VoxelDims& dims, u8* voxels, const i32 mins[3], const i32 maxs[3], u32 value);

// Mixes source, placed at pos in the destination, into the overlap. False
// (nothing changed) for a mode outside MIX_ADD .. MIX_SUBTRACT.
bool VoxelMix(const VoxelDims& sourceDims, const u8* source, const VoxelDims& destDims, u8* dest, const i32 pos[3],
              u32 mode);
// 2x2x2 rounded average; false (nothing written) unless destDims == sourceDims / 2.
bool VoxelDownsample(const VoxelDims& sourceDims, const u8* source, const VoxelDims& destDims, u8* dest);

// Trilinear value at p, clamped into the field (the last cell stands for its
// missing neighbour).
u32 VoxelSample(const VoxelDims& dims, const u8* voxels, const float p[3]);
// Marches from a to b in unit steps: -1 without a cell of 128 or more, else 0
// when the first step hits, or the fraction of a -> b one step before the hit.
// Only the steps that can meet the field are taken, however far b lies.
float VoxelIntersect(const VoxelDims& dims, const u8* voxels, const float a[3], const float b[3]);

// Per-cell displacement: result = sample of source at cell + dir * amount, or
// the source cell where dir is zero.
using VoxelDirectionFn = void (*)(float out[3], u32 x, u32 y, u32 z, void* context);
void VoxelDistort(const VoxelDims& dims, const u8* source, u8* result, VoxelDirectionFn direction, void* context,
                  float amount);
// The direction the script layer uses: unit vector from the field's centre.
void VoxelRadialDirection(float out[3], u32 x, u32 y, u32 z, void* dims);

// Cubic Bernstein basis rows for t = i / (count - 1).
struct VoxelBernsteinTable {
    float* rows = nullptr;  // count rows of four, 16-byte aligned
    u32    count = 0;
};
void VoxelBernsteinTableInit(VoxelBernsteinTable* table, u32 count);
void VoxelBernsteinTableFree(VoxelBernsteinTable* table);

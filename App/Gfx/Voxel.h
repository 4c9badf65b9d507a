// Voxel fields: dense grids of byte densities, x fastest, then y, then z
// (cell (x, y, z) at x + dims.x * (y + dims.y * z)). A value of 128 or more
// counts as inside. Buffers come from the Core heap (MEMALLOC/MemFree); the
// operations are plain functions over the dimensions and the buffer. Nothing
// here reads or writes outside the buffer, whatever the coordinates.
#pragma once

#include "App/Gfx/Mesh.h"
#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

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
// Up to `iterations` passes, each from *voxels into *other, swapping the two
// after each (both of the field's size), so *voxels holds the last result.
// A stop of the script's call that runs it (StopCalled) ends it between two
// passes, also one that came before the first; returns the passes done.
u32 VoxelPasses(const VoxelDims& dims, u8** voxels, u8** other, u32 iterations,
                void (*pass)(const VoxelDims&, const u8*, u8*));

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

// ---------------------------------------------------------------------------
// Marching cubes at the density level 128. A cell is the cube between voxel
// (x, y, z) and (x + 1, y + 1, z + 1); bit i of its case index is set when
// corner i is outside (value below 128).

constexpr u32 VOXEL_MAX_VERTICES = 65536;
constexpr u32 VOXEL_MAX_INDICES = 65536;
// The whole-field triangulator stops after the cell that takes the vertex
// count to this (a cell adds at most 12 vertices, so 16-bit indices hold).
constexpr u32 VOXEL_SPLIT_VERTICES = 65520;
constexpr u32 VOXEL_BLOCK_SIDE = 32;

// The classic triangle table: per case up to five triangles as edge numbers,
// ended by -1.
extern const i32 g_voxelTriangles[256][16];
// The 12-bit mask of the edges a case crosses (the classic edge table).
u32 VoxelEdgeMask(u32 caseIndex);

// Whole field -> float positions (cell units), float normals (minus the
// interpolated gradient, not normalised) and 16-bit indices, vertices shared
// between the cells of one call; the three arrays are emptied first.
// With `resume` (x, y, z): starts at that cell (coordinates below 1 count as
// 1) and, once the vertex count reaches VOXEL_SPLIT_VERTICES, writes the
// current cell there and returns false; the next call begins with that same
// cell. When the field is done it writes dims there and returns true.
// Without `resume`: starts at (1, 1, 1); stops the same way (false) rather
// than letting 16-bit indices wrap. A stop of the script's call (StopCalled,
// Core/Common/Stop.h) ends it between two slices of cells, false as well.
// Not reentrant on one thread; each thread has its own edge table.
bool VoxelTriangulate(const VoxelDims& dims, const u8* voxels, MeshFloat3Array& positions, MeshFloat3Array& normals,
                      MeshIndexArray& indices, u32* resume);
// The same into an editable mesh's position, normal and index arrays.
bool VoxelTriangulate(const VoxelDims& dims, const u8* voxels, CMesh& mesh, u32* resume);

// One block of 32 x 32 x 32 voxels (strides 1, 32, 1024) -> 8-byte vertices
// (two words: z, y, x in eighths of a cell, then the biased gradient z, y, x,
// from the low byte up) and 16-bit indices, one vertex per crossed edge of
// each cell. Gradient reads beyond the block take the voxel on its face.
// Returns false (the arrays holding the cells before) when the next cell
// could pass VOXEL_MAX_VERTICES or VOXEL_MAX_INDICES.
bool VoxelTriangulateBlock(const u8* block, TArray<u32>& vertices, MeshIndexArray& indices);

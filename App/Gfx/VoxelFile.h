// Voxel files (".voxel"): a pack file of content type 'VOXL' with one chunk
// 'VOXL' (version 0) holding the field's dimensions and its cells, stored
// plain or compressed behind its size (App/Gfx/PackImage.h).
#pragma once

#include "App/Gfx/Voxel.h"
#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

constexpr u32 VOXEL_FILE_TYPE = u32('V') | (u32('O') << 8) | (u32('X') << 16) | (u32('L') << 24);
// The most cells one file holds (the pack file's limit on a counted array).
constexpr u64 VOXEL_FILE_MAX_CELLS = 0x2000000;

// Writes the field; false, logged, when the extension is not ".voxel" (any
// case; then nothing is written), the field has more cells than a file holds,
// or the file cannot be written ("Couldn't not open '%s' for writing." when
// it did not open, the file layer's "did open for writing" line when it
// failed after that).
bool VoxelSave(const wchar* path, const VoxelDims& dims, const u8* voxels);
// A new buffer (VoxelFree) with the file's field, or null (dims 0): a wrong
// extension, a file that cannot be opened, or content that is not a voxel
// file (logged).
u8* VoxelLoad(const wchar* path, VoxelDims* dims);

// The file content for a field (compressed when smaller, or plain); false
// when the field has more cells than a file holds.
bool VoxelFormat(const VoxelDims& dims, const u8* voxels, bool allowCompressed, TArray<byte>* out);
// The field of file content, as VoxelLoad (name for the log only).
u8* VoxelLoadFromMemory(u32 bytes, const void* data, VoxelDims* dims, const wchar* name);

// Mesh files, chosen by the name's extension (any case): Wavefront ".obj"
// text (read and write; a file point (X, Y, Z) is the mesh point
// (X, -Z, -Y), which also reverses every triangle's corner order; texture
// coordinates read as (u, 1 - v)), ".3ds" chunk files (write only), and the
// engine's ".mesh" pack files (one 'MESH' chunk, compressed when that is
// smaller).
//
// Readers validate everything they read: a bad file yields no mesh and one
// Error line in the log naming the file (and for ".obj" the line). Writers
// replace a file only once its whole content is written.
#pragma once

#include "App/Gfx/Mesh.h"
#include "App/Gfx/PackImage.h"
#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

constexpr u32 MESH_FILE_TYPE = u32('M') | (u32('E') << 8) | (u32('S') << 16) | (u32('H') << 24);
// The largest plain image a compressed ".mesh" may announce.
constexpr u32 MESH_FILE_MAX_PLAIN = PACK_IMAGE_MAX_PLAIN;

// A new mesh (the caller owns it, delete), or null.
CMesh* MeshLoad(const wchar* path);
bool   MeshSave(const CMesh& mesh, const wchar* path);
// Either ".mesh" form from memory; name is used in messages only.
CMesh* MeshLoadFromMemory(u32 bytes, const void* data, const wchar* name = u"mesh data");
// ".obj" text from memory, through the whole cleaning and optimisation.
CMesh* MeshReadObjFromMemory(u32 bytes, const void* data, const wchar* name);

// The file contents the writers produce; false (with the reason in why)
// when the mesh cannot be written in that form.
bool MeshFormatObj(const CMesh& mesh, TArray<char>* out, char* why, u32 whyChars);
bool MeshFormat3ds(const CMesh& mesh, TArray<byte>* out, char* why, u32 whyChars);
bool MeshFormatMeshFile(const CMesh& mesh, TArray<byte>* out, char* why, u32 whyChars);

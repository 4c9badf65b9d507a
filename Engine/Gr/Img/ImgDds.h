// DirectDraw Surface files: 2D images with their mip chains, and cube maps of
// six faces. Level data is byte for byte the engine's own level data.
#pragma once

#include "Engine/Gr/Img/ImgFile.h"
#include "Engine/Gr/Img/ImgMem.h"

constexpr u32 IMG_DDS_KIND_PLAIN = 0;
constexpr u32 IMG_DDS_KIND_VOLUME = 1;
constexpr u32 IMG_DDS_KIND_CUBE = 2;

// kind may be null. For a cube map the level count is the one all six face
// chains fit the data with.
bool ImgDdsProbeKind(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount, u32* kind);
bool ImgDdsProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount);
bool ImgDdsRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette);
bool ImgDdsReadCube(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount,
                    ImgMemCubeBlock faces);
// Every format but "P 8" and "D24", any level count.
bool ImgDdsWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out);
// Not for paletted formats, "D24", "DXTN" or "3DC".
bool ImgDdsWriteCube(const byte* const* const* faces, EGrFormat format, Coord2u dims, u32 levelCount,
                     ImgFileData* out);

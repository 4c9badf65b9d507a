// ztex files: the engine's container of block-compressed textures with their
// mip chains. Runs of uniform blocks (transparent, one dominant alpha, one
// dominant colour) are described by a short bit-coded stream; the other
// blocks are stored as raw halves grouped by kind. The "zttx" variant drops
// the tile-border blocks of 256x256 terrain textures and rebuilds them.
#pragma once

#include "Engine/Gr/Img/ImgFile.h"

bool ImgZtexProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount);
bool ImgZtexRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                 u32* palette);

// Appends a container with the tag "ZTEX" or "ZTTX"; false for formats that
// are not block-compressed, a side of 65536 or more, or no levels.
bool ImgZtexWriteTagged(const byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, const char tag[4],
                        ImgFileData* out);
bool ImgZtexWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                  ImgFileData* out);
bool ImgZttxWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                  ImgFileData* out);

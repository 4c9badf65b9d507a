// GIF files: the first image of a file read into "P 8", and "P 8" images
// written, with LZW coding of the engine's own. One level; interlaced rows
// are put in place; transparency is not kept (every colour is opaque).
#pragma once

#include "Engine/Gr/Img/ImgFile.h"

bool ImgGifProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount);
bool ImgGifRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette);
bool ImgGifWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out);

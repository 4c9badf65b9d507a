// Truevision TGA files: colour-mapped, true-colour and grey images, raw or
// run-length encoded, with the optional footer. One level.
#pragma once

#include "Engine/Gr/Img/ImgFile.h"

bool ImgTgaProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount);
bool ImgTgaRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette);
// One level of "ARGB 8888", "ARGB 1555", "RGB 888", "RGB 555", "L 8", "A 8" or "P 8".
bool ImgTgaWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out);

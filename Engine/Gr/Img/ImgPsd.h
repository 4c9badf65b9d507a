// Photoshop PSD files: the flat (merged) image, 8 bits per channel, raw or
// PackBits; layers, resources and masks skipped on reading and written empty.
#pragma once

#include "Engine/Gr/Img/ImgFile.h"

bool ImgPsdProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount);
bool ImgPsdRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette);
// One level of "ARGB 8888", "RGB 888", "L 8" or "P 8".
bool ImgPsdWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out);

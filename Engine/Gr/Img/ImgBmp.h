// Windows BMP files of 8, 16, 24 and 32 bits per pixel: uncompressed, with
// bit fields, or RLE8. One level.
#pragma once

#include "Engine/Gr/Img/ImgFile.h"

bool ImgBmpProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount);
bool ImgBmpRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette);
// One level of "XRGB 8888", "RGB 888", "RGB 565", "RGB 555" or "P 8"; with rle
// an 8-bit image is run-length encoded when that is smaller.
bool ImgBmpWriteEx(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                   bool rle, ImgFileData* out);
bool ImgBmpWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out);
bool ImgRleWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out);

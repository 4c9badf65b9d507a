// PCX files of 8 bits per plane (one or three planes) and DCX files, the
// multi-page PCX container that stores a mip chain (page i is level i).
#pragma once

#include "Engine/Gr/Img/ImgFile.h"

bool ImgPcxProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount);
bool ImgPcxRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette);
// One level of "RGB 888", "L 8" or "P 8".
bool ImgPcxWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out);

bool ImgDcxProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount);
bool ImgDcxRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette);
// 1 to 1024 levels of "RGB 888", "L 8" or "P 8", one page each.
bool ImgDcxWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out);

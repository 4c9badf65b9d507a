// The shared contract of the image file readers and writers.
//
// A probe looks at untrusted bytes and accepts them only when its reader can
// decode them without reading outside the data: it reports the format, the
// dimensions (never zero) and the level count. A reader fills a block that
// GrImageRead allocated for the full chain of the probed dimensions; it
// checks everything it reads against the data and returns false (after
// logging an error) on data it cannot decode. A writer appends a file to a
// growable byte array and returns false for a request outside its formats.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/Img/ImgFmt.h"

typedef TArray<byte> ImgFileData;

// The largest side, and the most pixels, an image file may declare (a
// 16384 x 4096 or 8192 x 8192 image; its full chain as "ARGB 8888" is 360 MB).
constexpr u32 IMG_FILE_MAX_SIDE = 16384;
constexpr u64 IMG_FILE_MAX_PIXELS = u64(1) << 26;

typedef bool (*FImgProbe)(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount);
typedef bool (*FImgRead)(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount,
                         byte* const* levels, u32* palette);
typedef bool (*FImgWrite)(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims,
                          u32 levelCount, ImgFileData* out);

// Little-endian fields of file data (the caller has checked the bounds).
inline u32 ImgFileU16(const byte* p) { return u32(p[0]) | (u32(p[1]) << 8); }
inline u32 ImgFileU32(const byte* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
inline void ImgFilePutU16(byte* p, u32 v) {
    p[0] = byte(v);
    p[1] = byte(v >> 8);
}
inline void ImgFilePutU32(byte* p, u32 v) {
    for (u32 i = 0; i < 4; ++i)
        p[i] = byte(v >> (8 * i));
}

// Whether declared dimensions are acceptable: both sides 1 .. IMG_FILE_MAX_SIDE
// and at most IMG_FILE_MAX_PIXELS pixels.
inline bool ImgFileDimsOk(u64 x, u64 y) {
    return x && y && x <= IMG_FILE_MAX_SIDE && y <= IMG_FILE_MAX_SIDE && x * y <= IMG_FILE_MAX_PIXELS;
}

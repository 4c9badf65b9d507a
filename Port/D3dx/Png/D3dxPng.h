// PNG files for the D3DX stand-in (libpng behind it): any PNG (palette, grey,
// 16-bit samples, interlacing, transparency chunks) decoded into 32-bit
// pixels stored blue, green, red, alpha, top row first, and such pixels
// encoded as an 8-bit RGBA PNG.
//
// File bytes are untrusted: a file that does not decode, or declares more
// than the caller's limits, gives false with the reason logged at Error
// severity; nothing here ends the process.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

// True when the bytes start with the PNG signature.
bool D3dxPngIsPng(const void* data, u64 bytes);

// Decodes a PNG held in memory. Sides above maxSide or more than maxPixels
// pixels are refused before any pixel memory is taken. On success `pixels`
// holds width x height x 4 bytes.
bool D3dxPngDecode(const void* data, u64 bytes, u32 maxSide, u64 maxPixels, TArray<byte>* pixels, u32* width,
                   u32* height);

// Encodes width x height pixels (rows `stride` bytes apart, blue, green, red,
// alpha) and appends the file to `out`.
bool D3dxPngEncode(const byte* pixels, u32 width, u32 height, u32 stride, TArray<byte>* out);

// JPEG files: our own baseline decoder (sequential DCT, Huffman coding, 8-bit
// samples) into "XRGB 8888" or "L 8", and the writer of "XRGB 8888" images at
// quality 95. One level.
#pragma once

#include "Engine/Gr/Img/ImgFile.h"

bool ImgJpegProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount);
// A file that does not decode completely (a bad code, a refused marker, no
// end marker) logs "Error decoding JPEG data!" and fails; level 0 then holds
// no decoded pixel (left as it was, or cleared when rows had been written).
bool ImgJpegRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                 u32* palette);
// The decode behind ImgJpegRead, without the message. A file whose first
// scan holds every component is written into `level` band by band as it
// decodes; other files (and files with further scans, decoded again) go
// through whole component planes that are written at the end marker.
// `reference` always takes the whole planes, symbol-by-symbol Huffman
// decoding with a byte-wise bit refill, and the plain row filters and colour
// conversion: the form the fast one is checked against.
bool ImgJpegDecode(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, byte* level, bool reference);
// Test hook: with plain set, the fast form's block loop runs the copy built
// for every processor even where the BMI2 and AVX2 copy would be chosen.
void ImgJpegTestUsePlainCopy(bool plain);
// One level of "XRGB 8888".
bool ImgJpegWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                  ImgFileData* out);

// The inverse DCT of one block of dequantised coefficients (natural order,
// 16-byte aligned) into 8 x 8 samples, rows `stride` bytes apart: the SSE2
// form the decoder uses, and the scalar form it is checked against (the two
// agree wherever the column results fit 16 bits, which valid data always does).
void ImgJpegIdct(const i16 coef[64], byte* out, u32 stride);
void ImgJpegIdctScalar(const i16 coef[64], byte* out, u32 stride);

// RGBE encoding of floating-point HDR cube maps: each texel's red, green and
// blue share one exponent, kept in the alpha byte (biased by 128) of an
// ARGB 8888 texel; a colour decodes as mantissa / 255 * 2^(alpha - 128).
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Img/ImgFile.h"

// Entry i = 2^(i - 128), i = 0 .. 256; filled by RgbeExponentTableInit
// (called at start-up, and by the functions below when it has not run).
extern float g_rgbeExponentTable[257];
void RgbeExponentTableInit();

// The smallest e in -127 .. 128 with m <= 2^e (128 for NaN and beyond 2^127).
int RgbeExponent(float m);
// One texel from half floats (R, G, B, A) to the bytes blue, green, red,
// e + 128.
void RgbeEncodePixel(const u16 half[4], u8 out[4]);
float RgbeHalfToFloat(u16 h);

// D3D format numbers of the cube files.
constexpr u32 RGBE_FORMAT_A8R8G8B8 = 21;
constexpr u32 RGBE_FORMAT_A16B16G16R16F = 113;

enum ERgbeResult : u32 {
    RGBE_OK = 0,
    RGBE_NOT_A_CUBE = 1,       // not a DDS cube map with all six faces (or damaged)
    RGBE_UNSUPPORTED_FORMAT = 2,  // a cube map of another format (*format says which)
};
// Encodes level 0 of a DDS cube map of half-float texels (D3D format 113, or
// the DX10 header's R16G16B16A16_FLOAT) into a DDS cube map of ARGB 8888
// texels, one level.
ERgbeResult RgbeEncodeCubeDds(const byte* data, u64 bytes, ImgFileData* out, u32* format);

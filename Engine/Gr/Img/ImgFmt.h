// Pixel formats: the GR_FORMAT_ enumeration and the constant description of
// each format (name, classification flags, bits per pixel, alpha and luminance
// bits, packed channel widths, block size).
//
// Packed pixels are little-endian words, channel 0 in the lowest bits. Colour
// formats order their channels blue, green, red, alpha; luminance formats keep
// the luminance in channel 2 and alpha in channel 3.
#pragma once

#include "Core/Basics/Types.h"

enum EGrFormat : i32 {
    GR_FORMAT_ARGB_16161616 = 0,
    GR_FORMAT_ARGB_2101010  = 1,
    GR_FORMAT_ARGB_8888     = 2,
    GR_FORMAT_XRGB_8888     = 3,
    GR_FORMAT_ARGB_4444     = 4,
    GR_FORMAT_ARGB_1555     = 5,
    GR_FORMAT_RGB_888       = 6,
    GR_FORMAT_RGB_565       = 7,
    GR_FORMAT_RGB_555       = 8,
    GR_FORMAT_R_16F         = 9,
    GR_FORMAT_R_32F         = 10,
    GR_FORMAT_AL_88         = 11,
    GR_FORMAT_AL_44         = 12,
    GR_FORMAT_AL_8          = 13,
    GR_FORMAT_L_8           = 14,
    GR_FORMAT_A_8           = 15,
    GR_FORMAT_P_8           = 16,
    GR_FORMAT_VU_88         = 17,
    GR_FORMAT_DXT1          = 18,
    GR_FORMAT_DXT2          = 19,
    GR_FORMAT_DXT3          = 20,
    GR_FORMAT_DXT4          = 21,
    GR_FORMAT_DXT5          = 22,
    GR_FORMAT_DXTA          = 23,
    GR_FORMAT_DXTL          = 24,
    GR_FORMAT_DXTN          = 25,
    GR_FORMAT_3DC           = 26,
    GR_FORMAT_DEPTH_24      = 27,
    GR_FORMATS              = 28,  // the count, and "no format"
};

// Classification flags.
constexpr u32 IMG_FMT_COMPRESSED       = 0x001;  // stored in 4x4 blocks
constexpr u32 IMG_FMT_PACKED_COLOR     = 0x002;  // one packed word per pixel, colour and/or alpha
constexpr u32 IMG_FMT_PACKED_LUMINANCE = 0x004;  // one packed word per pixel, luminance in channel 2
constexpr u32 IMG_FMT_PALETTED         = 0x008;  // 8-bit indices into a 256-entry palette
constexpr u32 IMG_FMT_COLOR            = 0x010;
constexpr u32 IMG_FMT_ALPHA            = 0x020;
constexpr u32 IMG_FMT_ALPHA_1BIT       = 0x040;
constexpr u32 IMG_FMT_ALPHA_FULL       = 0x080;
constexpr u32 IMG_FMT_LUMINANCE        = 0x100;
constexpr u32 IMG_FMT_NORMAL           = 0x200;  // two-channel compressed normal map
constexpr u32 IMG_FMT_SIGNED           = 0x400;  // signed two-channel (bump) data

constexpr u32 DXT_BLOCK_CX = 4;
constexpr u32 DXT_BLOCK_CY = 4;

// An unsigned pair: image dimensions, block sizes, positions.
struct Coord2u {
    u32 x, y;
};

// True when value names a format (0 .. GR_FORMATS - 1). Code that takes a
// format from a file or a script tests it with this before any lookup.
inline bool ImgFmtIsValid(i32 value) { return u32(value) < u32(GR_FORMATS); }

// Lookups. Each asserts that the format is valid.
u32          ImgFmtClassify(EGrFormat format);
u32          ImgFmtGetBitCount(EGrFormat format);
u32          ImgFmtGetAlphaBits(EGrFormat format);
u32          ImgFmtGetLuminanceBits(EGrFormat format);
const wchar* ImgFmtGetName(EGrFormat format);
// Widths in bits of channels 0..3 of a packed format.
const u8*    ImgFmtGetChannelWidths(EGrFormat format);
Coord2u*     ImgFmtGetBlockSize(Coord2u* dims, EGrFormat format);

// The four 32-bit channel masks. Masks exist only for formats of at most 32
// bits whose channels are narrower than 32 bits; the others ("ARGB 16161616",
// "R 32F") report four zero masks.
u32*         ImgFmtGetChannelMasks(u32 masks[4], EGrFormat format);

// The first packed luminance (luminance != 0) or packed colour format whose
// masks equal the given ones; GR_FORMATS when none does.
EGrFormat    ImgFmtFromMasks(const u32 masks[4], u32 luminance);

// Converts one packed pixel between two packed colour or packed luminance
// formats that fit a 32-bit word.
u32          ImgFmtConvertPixel(EGrFormat destFormat, EGrFormat sourceFormat, u32 value);

// The DXT block codec: encodes a 4x4 block of ARGB pixels (alpha in bits 24-31,
// red 16-23, green 8-15, blue 0-7; pixel index = 4 x row + column) into a
// DXT1..DXT5 style block and decodes blocks back into 16 pixels.
//
// Blocks are handled as 32-bit words. A colour block is two words: colour 0
// in the low 16 bits of the first and colour 1 in its high 16 bits, then
// sixteen 2-bit indices (pixel 0 lowest). An alpha block is two words too.
#pragma once

#include "Core/Basics/Types.h"

// Alpha encodings of a block.
constexpr u32 IMG_DXT_ALPHA_1BIT     = 1;  // no alpha block; one-bit transparency in the colour block
constexpr u32 IMG_DXT_ALPHA_EXPLICIT = 2;  // sixteen 4-bit alphas
constexpr u32 IMG_DXT_ALPHA_INTERP   = 3;  // two end points and sixteen 3-bit codes

// What the colour block holds.
constexpr u32 IMG_DXT_COLOR_PLAIN   = 0;  // the colour as it is
constexpr u32 IMG_DXT_COLOR_PREMULT = 1;  // colour multiplied by the block's quantised alpha
constexpr u32 IMG_DXT_COLOR_SCALED  = 2;  // alpha carries max(R, G, B), colour divided by it
constexpr u32 IMG_DXT_COLOR_NONE    = 3;  // no colour block, only the alpha block

// Luma/chroma of a pixel (BT.709 weights, 8-bit full range scaled to 0..2^24-1).
struct ImgDxtYcc {
    u32 y, cb, cr;
};

ImgDxtYcc ImgDxtRgbToYcc(u32 argb);
// Back to RGB, each channel clamped to 0..255; the alpha byte is 0.
u32 ImgDxtYccToRgb(const ImgDxtYcc& ycc);

// The four colours of a colour block with 565 end points c0 and c1 (alpha 0).
// c0 > c1: four-colour mode (colours 2 and 3 at thirds); otherwise
// three-colour mode (colour 2 the midpoint, colour 3 left 0).
void ImgDxtColorPalette(u32 palette[4], u32 c0, u32 c1);

// Encodes one block into out (2 or 4 words, count stored in *wordCount): the
// alpha block first when alphaEnc is 2 or 3, then the colour block unless
// colorMode is 3. The pixels are modified in place on the way.
void ImgDxtEncodeColor(u32* out, u32* wordCount, u32 pixels[16], u32 alphaEnc, u32 colorMode);

// Decodes one block. With alphaEnc 1 the colour block starts at the block's
// first byte, otherwise at its ninth.
void ImgDxtDecodeBlock(u32 pixels[16], const void* block, u32 alphaEnc, u32 colorMode);

// The colour block alone: pixels with alpha at least `threshold` take part;
// with a threshold above 0 and some pixels below it the block is in
// three-colour mode and those pixels get index 3.
void ImgDxtEncodeColorBlock(u32 out[2], const u32 pixels[16], u32 threshold);

// Alpha blocks alone.
void ImgDxtEncodeAlphaExplicit(u32 out[2], const u32 pixels[16]);
void ImgDxtDecodeAlphaExplicit(u32 pixels[16], const void* block);
void ImgDxtEncodeAlphaInterp(u32 out[2], const u32 pixels[16]);
// Overwrites the alpha bytes of the pixels and keeps their colour bits.
void ImgDxtDecodeAlphaInterp(u32 pixels[16], const void* block);
// The value of code (0..7) of an interpolated alpha block with end points a0, a1.
u32 ImgDxtAlphaInterpValue(u32 a0, u32 a1, u32 code);

// A colour block showing one colour as closely as one index pattern can;
// threeColorAllowed lets it use three-colour mode (not for DXT2..DXT5).
void ImgDxtSolidColorBlock(u32 out[2], u32 argb, bool threeColorAllowed);
// An interpolated alpha block of one value (0..255).
void ImgDxtSolidAlphaBlock(u32 out[2], u32 alpha);

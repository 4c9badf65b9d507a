// Palettes of "P 8": the quantiser that chooses palette colours, the inverse
// palette (nearest entry for every 565 colour) used by blits into "P 8", and
// the translucency test.
//
// Colour distance is the plain squared RGB distance; near colours are found
// through a coarse 15 x 15 x 15 grid of candidate lists. Only palette entries
// of alpha 128 or more take part in matching.
#pragma once

#include "Core/Basics/Types.h"

constexpr u32 IMG_PAL_ENTRIES = 256;
// Bytes of an inverse palette: 65,536 indices by 565 colour, then the index
// of the entry with the smallest alpha.
constexpr u32 IMG_PAL_INVERSE_SIZE = 65537;
constexpr u32 IMG_PAL_INVERSE_TRANSPARENT = 65536;

// Chooses newCount colours for the source colours (ARGB), given fixedCount
// colours the palette already holds, and writes them to out. Colours of alpha
// below 128 are ignored; a weight of 0 drops a colour; without weights every
// colour counts once. quality (0..1) trades time against the number of
// clusters kept and candidates tried. The chosen colours are opaque.
void ImgPalGenerate(u32 sourceCount, const u32* sourceColors, const u32* sourceWeights, u32 fixedCount,
                    const u32* fixedColors, u32 newCount, u32* out, float quality);

// Allocates and fills the inverse palette of a 256-entry palette. A palette
// without any entry of alpha 128 or more maps every colour to the entry of
// the smallest alpha.
u8* ImgPalInverseCreate(const u32* palette);
void ImgPalInverseFree(u8* inverse);

// True when any of the 256 entries has an alpha other than 255.
bool ImgPalHasAlpha(const u32* palette);

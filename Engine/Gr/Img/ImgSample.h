// Reading single texels of compressed levels without decoding whole blocks.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Img/ImgFmt.h"

// The alpha (0..255) of the texel of a DXT5 level at the normalised
// coordinate (u, v), each within 0..1; (1, 1) is the last texel.
u32 ImgSampleAlphaDxt5(const void* bits, EGrFormat format, Coord2u dims, float u, float v);

// Tangent-space normal maps from height maps (the red channel).
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Img/ImgFmt.h"

// For every level (dimensions powers of two, halving): the normal of the
// 5 x 5 gradient of the heights, sampled with wrap-around, as red = x,
// green = y, blue = z (each (n + 1) x 127.5) and alpha 255. Both chains are
// "ARGB 8888" or "XRGB 8888".
void ImgNormalMap(const byte* const* sourceLevels, byte* const* destLevels, EGrFormat format, Coord2u dims,
                  u32 levelCount, float scale);

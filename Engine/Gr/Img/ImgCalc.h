// Level arithmetic of mip chains: how many levels a chain has and how many
// bytes each level takes. Level i of an image of {x, y} is
// {max(x >> i, 1), max(y >> i, 1)}; level 0 is the largest.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Img/ImgFmt.h"

// Sizes that do not fit 64 bits come out as this value.
constexpr u64 IMG_CALC_SIZE_OVERFLOW = ~u64(0);

// The number of levels of a full chain: with m = max(x, y) and h its highest
// set bit, h + 2 when h > 0, m is not a power of two and bit h - 1 of m is set,
// else h + 1. 0 when either dimension is 0 (no chain exists).
u32 ImgCalcLevelCount(Coord2u dims);

// The dimensions of one level.
Coord2u ImgCalcLevelDims(Coord2u dims, u32 level);

// Bytes of one level: its dimensions rounded up to whole blocks (block sizes
// are non-zero powers of two), times the bits per pixel, divided by 8.
// IMG_CALC_SIZE_OVERFLOW when the product does not fit 64 bits.
u64 ImgCalcLevelSize(u32 bitCount, Coord2u blockSize, Coord2u dims, u32 level);
u64 ImgCalcFormatLevelSize(EGrFormat format, Coord2u dims, u32 level);

// The bytes an image block uses: the largest end offset of the first count
// levels, measured from the level table.
u64 ImgCalcBlockBytes(byte* const* levels, EGrFormat format, Coord2u dims, u32 count);

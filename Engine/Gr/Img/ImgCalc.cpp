// Level counts and level sizes.
#include "Engine/Gr/Img/ImgCalc.h"

#include "Core/Basics/Error.h"
#include "Services/Math/Math.h"

namespace {

// Derives mip geometry from the level 0 dimensions: a shift gives a level's extent, rounding takes
// it to whole blocks, and the bit count turns the area into bytes. The format variant looks up
// block size and bit count, then joins that path, and the block total builds on it level by level.
// No state is kept between calls.
u32 LevelExtent(u32 extent, u32 level) {
    // Shifting a u32 by 32 or more is undefined, so such levels go straight to extent 1.
    const u32 v = level < 32 ? extent >> level : 0;
    return v ? v : 1;
}

// extent rounded up to a multiple of the power of two `block`, without
// wrapping for extents near 2^32.
u64 RoundToBlock(u32 extent, u32 block) {
    ASSERT(block);
    ASSERT(MathIsPow2(block));
    return (u64(extent) + block - 1) & ~u64(block - 1);
}

}  // namespace

u32 ImgCalcLevelCount(Coord2u dims) {
    if (!dims.x || !dims.y)
        return 0;
    const u32 m = dims.x > dims.y ? dims.x : dims.y;
    const u32 h = MathHighBit(m);
    // With m = 6, h is 2 and bit 1 is set, giving 4 levels (6, 3, 1, 1); m = 5 gives 3 (5, 2, 1).
    if (h > 0 && !MathIsPow2(m) && (m & (1u << (h - 1))))
        return h + 2;
    return h + 1;
}

Coord2u ImgCalcLevelDims(Coord2u dims, u32 level) {
    return Coord2u{LevelExtent(dims.x, level), LevelExtent(dims.y, level)};
}

u64 ImgCalcLevelSize(u32 bitCount, Coord2u blockSize, Coord2u dims, u32 level) {
    const u64 w = RoundToBlock(LevelExtent(dims.x, level), blockSize.x);
    const u64 h = RoundToBlock(LevelExtent(dims.y, level), blockSize.y);
    u64 pixels, bits;
    if (__builtin_mul_overflow(w, h, &pixels) || __builtin_mul_overflow(pixels, u64(bitCount), &bits))
        return IMG_CALC_SIZE_OVERFLOW;
    return bits / 8;
}

u64 ImgCalcFormatLevelSize(EGrFormat format, Coord2u dims, u32 level) {
    Coord2u blockSize;
    ImgFmtGetBlockSize(&blockSize, format);
    return ImgCalcLevelSize(ImgFmtGetBitCount(format), blockSize, dims, level);
}

u64 ImgCalcBlockBytes(byte* const* levels, EGrFormat format, Coord2u dims, u32 count) {
    const uintptr_t table = uintptr_t(levels);
    u64 result = 0;
    for (u32 i = 0; i < count; ++i) {
        // The subtraction is unsigned: level data must lie above the table, or the offset wraps to
        // a huge value.
        const u64 end = u64(uintptr_t(levels[i]) - table) + ImgCalcFormatLevelSize(format, dims, i);
        if (end > result)
            result = end;
    }
    return result;
}

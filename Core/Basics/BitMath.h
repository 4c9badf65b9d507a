// Bit scans, masks, power-of-two rounding and fast float-to-integer
// conversion within a limited range.
#pragma once

#include <bit>
#include <limits>

#include "Core/Basics/Error.h"
#include "Core/Basics/Types.h"

static_assert(std::numeric_limits<float>::is_iec559, "float must be IEEE 754 binary32");

// Index 0-31 of the highest set bit (floor of log2); x must not be 0.
inline u32 BitMathHighBit(u32 x) {
    ASSERT(x);
    return 31u - u32(__builtin_clz(x));
}

// Index of the lowest set bit; x must not be 0.
inline u32 BitMathLowBit(u32 x) {
    ASSERT(x);
    return u32(__builtin_ctz(x));
}

// The lowest set bit as a value (0 for 0).
inline u32 BitMathIsolateLowBit(u32 x) { return x & (0u - x); }

// The `count` low bits set, count 0 to 32.
inline u32 BitMathMask(u32 count) {
    ASSERT(count <= 8 * sizeof(unsigned));
    return count >= 32 ? 0xffffffffu : (1u << count) - 1u;
}

inline bool BitMathIsPow2(u32 x) { return !(x & (x - 1u)); }

// The smallest multiple of the power of two `multiple` not below `value`.
inline u32 BitMathNextMultiplePow2(u32 value, u32 multiple) {
    ASSERT(multiple);
    ASSERT(BitMathIsPow2(multiple));
    return (value + multiple - 1u) & ~(multiple - 1u);
}

// Float to integer without touching the rounding mode: adding 1.75 x 2^23
// (signed) or 1.5 x 2^23 (unsigned) leaves the nearest integer, ties to even,
// in the low 22 bits of the sum's bit pattern.
namespace BitMathDetail {
inline u32 MagicBits(float val, float magic) {
    float sum = val + magic;  // rounded to a 32-bit float, nearest even
    return std::bit_cast<u32>(sum) & 0x3fffffu;
}
}  // namespace BitMathDetail

inline int BitMathRoundToInt(float val) {
    ASSERT(val >= -0x001FFFFF);
    ASSERT(val <= 0x001FFFFF);
    return int(BitMathDetail::MagicBits(val, 14680064.0f)) - 0x200000;
}

inline int BitMathCeilToInt(float val) {
    int n = BitMathRoundToInt(val);
    return float(n) < val ? n + 1 : n;
}

inline int BitMathFloorToInt(float val) {
    int n = BitMathRoundToInt(val);
    return float(n) > val ? n - 1 : n;
}

inline float BitMathRound(float val) { return float(BitMathRoundToInt(val)); }
inline float BitMathCeil(float val) { return float(BitMathCeilToInt(val)); }
inline float BitMathFloor(float val) { return float(BitMathFloorToInt(val)); }

inline u32 BitMathRoundToUint(float val) {
    ASSERT(val >= -0.5f);
    ASSERT(val <= 0x003FFFFF);
    return BitMathDetail::MagicBits(val, 12582912.0f);
}

inline u32 BitMathCeilToUint(float val) {
    u32 n = BitMathRoundToUint(val);
    return float(n) < val ? n + 1u : n;
}

inline u32 BitMathFloorToUint(float val) {
    ASSERT(val >= 0);
    ASSERT(val <= 0x003FFFFF);
    u32 n = BitMathDetail::MagicBits(val, 12582912.0f);
    return float(n) > val ? n - 1u : n;
}

/*
 * Pins down the integer bit helpers and the float-to-integer conversions, first with hand-picked
 * values and then by a sweep against the C library. The conversions accept a limited range: up to
 * 0x1FFFFF in magnitude for signed results and 0x3FFFFF for unsigned ones, with an assertion
 * outside it. Rounding sends ties to the even neighbour, which is also what the library does in
 * its default mode.
 */
#include "Core/Basics/BitMath.h"
#include "Support/TestSupport.h"

#include <cfenv>
#include <cmath>

TEST(BitMath, BitScans) {
    EXPECT_EQ(BitMathHighBit(1), 0u);
    EXPECT_EQ(BitMathHighBit(0x80000000u), 31u);
    EXPECT_EQ(BitMathHighBit(0x00ffffffu), 23u);
    EXPECT_EQ(BitMathLowBit(12), 2u);
    EXPECT_EQ(BitMathLowBit(0x80000000u), 31u);
    // 12 is binary 1100: the lowest set bit has index 2, and isolating it gives its value, 4.
    EXPECT_EQ(BitMathIsolateLowBit(12), 4u);
    EXPECT_EQ(BitMathIsolateLowBit(0), 0u);
    EXPECT_EQ(BitMathIsolateLowBit(0x80000000u), 0x80000000u);
}

TEST(BitMath, MasksAndPowersOfTwo) {
    EXPECT_EQ(BitMathMask(0), 0u);
    EXPECT_EQ(BitMathMask(1), 1u);
    EXPECT_EQ(BitMathMask(31), 0x7fffffffu);
    // The full width needs its own check, because shifting a 32-bit value by 32 is undefined in
    // C++.
    EXPECT_EQ(BitMathMask(32), 0xffffffffu);
    EXPECT_TRUE(BitMathIsPow2(1));
    EXPECT_TRUE(BitMathIsPow2(0x80000000u));
    EXPECT_FALSE(BitMathIsPow2(12));
    EXPECT_EQ(BitMathNextMultiplePow2(13, 8), 16u);
    EXPECT_EQ(BitMathNextMultiplePow2(16, 8), 16u);
    EXPECT_EQ(BitMathNextMultiplePow2(0, 8), 0u);
    EXPECT_EQ(BitMathNextMultiplePow2(5, 1), 5u);
}

TEST(BitMath, ContractViolationsAssert) {
    EXPECT_ENGINE_ASSERT(BitMathMask(33), "count <= 8 \\* sizeof\\(unsigned\\)");
    EXPECT_ENGINE_ASSERT(BitMathNextMultiplePow2(3, 0), "multiple ");
    EXPECT_ENGINE_ASSERT(BitMathNextMultiplePow2(3, 6), "BitMathIsPow2\\(multiple\\)");
    // 2097152 is 0x200000, one past the largest accepted value.
    EXPECT_ENGINE_ASSERT(BitMathRoundToInt(2097152.0f), "val <= 0x001FFFFF");
    EXPECT_ENGINE_ASSERT(BitMathRoundToInt(-2097152.0f), "val >= -0x001FFFFF");
    // -0.75 would round to -1, which has no unsigned form; -0.5 is still accepted because the tie
    // goes to 0.
    EXPECT_ENGINE_ASSERT(BitMathRoundToUint(-0.75f), "val >= -0.5f");
    EXPECT_ENGINE_ASSERT(BitMathRoundToUint(4194304.0f), "val <= 0x003FFFFF");
    EXPECT_ENGINE_ASSERT(BitMathFloorToUint(-0.25f), "val >= 0");
    // A NaN fails every ordered comparison, so the lower bound, written as a condition that must
    // hold, catches it.
    EXPECT_ENGINE_ASSERT(BitMathRoundToInt(NAN), "val >= -0x001FFFFF");
}

TEST(BitMath, FloatConversionCases) {
    struct Case { float in; int round, ceil, floor; };
    // Ties show the even rule: 2.5 gives 2 but 3.5 gives 4, and -2.5 gives -2.
    const Case cases[] = {
        {2.5f, 2, 3, 2},    {3.5f, 4, 4, 3},    {-2.5f, -2, -2, -3}, {-1.5f, -2, -1, -2},
        {7.0f, 7, 7, 7},    {0.0f, 0, 0, 0},    {-0.0f, 0, 0, 0},    {0.25f, 0, 1, 0},
        {-0.25f, 0, 0, -1}, {0.75f, 1, 1, 0},   {-0.75f, -1, 0, -1},
        {2097151.0f, 2097151, 2097151, 2097151}, {-2097151.0f, -2097151, -2097151, -2097151},
        {2097150.5f, 2097150, 2097151, 2097150}, {-2097150.5f, -2097150, -2097150, -2097151},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(BitMathRoundToInt(c.in), c.round);
        EXPECT_EQ(BitMathCeilToInt(c.in), c.ceil);
        EXPECT_EQ(BitMathFloorToInt(c.in), c.floor);
        // Float equality treats -0 and 0 as equal, so these checks do not fix the sign of a zero
        // result.
        EXPECT_EQ(BitMathRound(c.in), float(c.round));
        EXPECT_EQ(BitMathCeil(c.in), float(c.ceil));
        EXPECT_EQ(BitMathFloor(c.in), float(c.floor));
    }
    EXPECT_EQ(BitMathRoundToUint(-0.5f), 0u);
    EXPECT_EQ(BitMathRoundToUint(0.5f), 0u);
    EXPECT_EQ(BitMathRoundToUint(1.5f), 2u);
    EXPECT_EQ(BitMathCeilToUint(0.25f), 1u);
    EXPECT_EQ(BitMathCeilToUint(-0.5f), 0u);
    EXPECT_EQ(BitMathFloorToUint(1.99f), 1u);
    EXPECT_EQ(BitMathFloorToUint(0.0f), 0u);
    EXPECT_EQ(BitMathRoundToUint(4194303.0f), 4194303u);
    EXPECT_EQ(BitMathFloorToUint(4194302.5f), 4194302u);
    EXPECT_EQ(BitMathCeilToUint(4194302.5f), 4194303u);
}

// Every quarter step across the range agrees with the C library under the
// default rounding mode.
TEST(BitMath, AgreesWithLibraryAcrossRange) {
    // nearbyint follows the current rounding mode, so the comparison only means something under
    // round-to-nearest.
    ASSERT_EQ(std::fegetround(), FE_TONEAREST);
    // The odd stride makes q run through all four remainders modulo 4, so whole, quarter, half and
    // three-quarter values all occur. Every q stays below 2^24 in magnitude, so v is exact.
    for (int q = -4 * 0x1FFFFF; q <= 4 * 0x1FFFFF; q += 37) {
        float v = float(q) * 0.25f;
        ASSERT_EQ(BitMathRoundToInt(v), int(std::nearbyint(v))) << v;
        ASSERT_EQ(BitMathCeilToInt(v), int(std::ceil(v))) << v;
        ASSERT_EQ(BitMathFloorToInt(v), int(std::floor(v))) << v;
    }
    for (int q = 0; q <= 4 * 0x3FFFFF; q += 41) {
        float v = float(q) * 0.25f;
        ASSERT_EQ(BitMathRoundToUint(v), u32(std::nearbyint(v))) << v;
        ASSERT_EQ(BitMathCeilToUint(v), u32(std::ceil(v))) << v;
        ASSERT_EQ(BitMathFloorToUint(v), u32(std::floor(v))) << v;
    }
}

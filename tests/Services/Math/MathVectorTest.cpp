// Vector, scalar and bit helpers, and the table-driven approximations.
#include <bit>
#include <cmath>
#include <cstring>

#include "Services/Math/Matrix.h"
#include "Support/TestSupport.h"

namespace {

// Comparing bit patterns tells +0 from -0 and catches a difference in the last bit, where == on
// floats treats the two zeros as equal.
u32 Bits(float f) { return std::bit_cast<u32>(f); }

}  // namespace

TEST(MathVector, AddSubtractScaleLerpAllowAliasing) {
    float3 a = {1.0f, 2.0f, 3.0f};
    const float3 b = {0.5f, -4.0f, 8.0f};
    // The destination is also the first operand throughout this block. Subtracting b again
    // restores the start value exactly, because these numbers and their sums have no rounding
    // error in float.
    MathVec3Add(&a, a, b);
    EXPECT_EQ(a.x, 1.5f);
    EXPECT_EQ(a.y, -2.0f);
    EXPECT_EQ(a.z, 11.0f);
    MathVec3Subtract(&a, a, b);
    EXPECT_EQ(a.x, 1.0f);
    EXPECT_EQ(a.y, 2.0f);
    EXPECT_EQ(a.z, 3.0f);
    MathVec3Scale(&a, a, -2.0f);
    EXPECT_EQ(a.x, -2.0f);
    EXPECT_EQ(a.y, -4.0f);
    EXPECT_EQ(a.z, -6.0f);

    float3 l;
    const float3 p = {0.0f, 10.0f, -2.0f}, q = {4.0f, 20.0f, 2.0f};
    // The weight belongs to the second point: p + (q - p) * 0.25 gives 0 + 1, 10 + 2.5 and -2 + 1.
    MathVec3Lerp(&l, p, q, 0.25f);
    EXPECT_EQ(l.x, 1.0f);
    EXPECT_EQ(l.y, 12.5f);
    EXPECT_EQ(l.z, -1.0f);
}

TEST(MathVector, NegateIsZeroMinusValue) {
    const float3 v = {0.0f, 2.0f, -3.0f};
    float3 n;
    // Flipping the sign bit would turn the zero component into 0x80000000, which the bit
    // comparison below rejects.
    MathVec3Negate(&n, v);
    // 0 - 0 is +0, not -0.
    EXPECT_EQ(Bits(n.x), 0u);
    EXPECT_EQ(n.y, -2.0f);
    EXPECT_EQ(n.z, 3.0f);
}

TEST(MathVector, CrossProductAndAliasedOutput) {
    const float3 x = {1.0f, 0.0f, 0.0f}, y = {0.0f, 1.0f, 0.0f};
    float3 z;
    // The product is right-handed, x cross y = +z; other tests rely on this order for normals.
    MathVec3Cross(&z, x, y);
    EXPECT_EQ(z.x, 0.0f);
    EXPECT_EQ(z.y, 0.0f);
    EXPECT_EQ(z.z, 1.0f);

    float3 a = {2.0f, 3.0f, 4.0f};
    const float3 b = {5.0f, 6.0f, 7.0f};
    // Each output component reads two others of the input, so the results must be held back until
    // all are computed. Had a.x already been overwritten with -3, y would come out as 4 * 5 + 3 *
    // 7 = 41 and not 6.
    MathVec3Cross(&a, a, b);  // (3*7-4*6, 4*5-2*7, 2*6-3*5)
    EXPECT_EQ(a.x, -3.0f);
    EXPECT_EQ(a.y, 6.0f);
    EXPECT_EQ(a.z, -3.0f);
}

TEST(MathVector, MagnitudeAndEquality) {
    const float3 v = {1.0f, 2.0f, 2.0f};
    EXPECT_EQ(MathMagnitudeSq(v), 9.0f);
    EXPECT_EQ(MathVec3LengthSquared(v), 9.0f);
    EXPECT_FALSE(MathVec3NotEqual(v, float3{1.0f, 2.0f, 2.0f}));
    EXPECT_TRUE(MathVec3NotEqual(v, float3{1.0f, 2.0f, 2.5f}));
    EXPECT_TRUE(MathVec3NotEqual(v, float3{1.5f, 2.0f, 2.0f}));
    // The limit is inclusive: the length of (1, 2, 2) is exactly 3.
    EXPECT_TRUE(MathVec3LengthAtLeast(v, 3.0f));
    EXPECT_FALSE(MathVec3LengthAtLeast(v, 3.001f));
}

TEST(MathVector, NormalizeExactValues) {
    float3 out;
    MathVec3Normalize(&out, float3{3.0f, 0.0f, 4.0f});
    // The length is 5 and the quotients must match 0.6f and 0.8f exactly, so an approximate
    // inverse root is not acceptable in this function; MathVec3NormalizeFast is the one with a
    // margin.
    EXPECT_EQ(out.x, 0.6f);
    EXPECT_EQ(out.y, 0.0f);
    EXPECT_EQ(out.z, 0.8f);

    float3 self = {0.0f, -2.0f, 0.0f};
    MathVec3NormalizeSelf(&self);
    EXPECT_EQ(self.x, 0.0f);
    EXPECT_EQ(self.y, -1.0f);
    EXPECT_EQ(self.z, 0.0f);
}

// Zero vectors in every sign combination, and vectors whose squared length
// underflows, give the zero vector rather than NaN or infinity.
TEST(MathVector, NormalizeZeroVectorsGiveZero) {
    // The square of 1e-30 is 1e-60, far below the smallest float, so the squared length is 0
    // although the vector is not. A check of the components against zero would miss these rows.
    const float3 cases[] = {
        {0.0f, 0.0f, 0.0f},      {-0.0f, 0.0f, 0.0f}, {0.0f, -0.0f, -0.0f},
        {-0.0f, -0.0f, -0.0f},   {1e-30f, 0.0f, 0.0f}, {0.0f, -1e-25f, 1e-28f},
    };
    for (const float3& v : cases) {
        // The output starts at 7, so a function that returned early without writing would fail
        // here.
        float3 out = {7.0f, 7.0f, 7.0f};
        MathVec3Normalize(&out, v);
        EXPECT_EQ(out.x, 0.0f);
        EXPECT_EQ(out.y, 0.0f);
        EXPECT_EQ(out.z, 0.0f);
        float2 out2 = {7.0f, 7.0f};
        MathVec2Normalize(&out2, float2{v.x, v.y});
        EXPECT_EQ(out2.x, 0.0f);
        EXPECT_EQ(out2.y, 0.0f);
    }
}

TEST(MathVector, NormalizeFastIsCloseAndZeroSafe) {
    float3 out;
    MathVec3NormalizeFast(&out, float3{3.0f, 0.0f, 4.0f});
    // The margin is relative, 0.4 percent of the expected value, the same bound the table-driven
    // approximations are held to below.
    EXPECT_NEAR(out.x, 0.6f, 0.6f * 0.004f);
    EXPECT_EQ(out.y, 0.0f);
    EXPECT_NEAR(out.z, 0.8f, 0.8f * 0.004f);

    MathVec3NormalizeFast(&out, float3{-0.0f, 0.0f, 0.0f});
    // The scale factor has to stay finite at zero length. Zero times a large finite number is 0,
    // but zero times infinity would be NaN.
    EXPECT_EQ(out.x, 0.0f);
    EXPECT_EQ(out.y, 0.0f);
    EXPECT_EQ(out.z, 0.0f);
}

TEST(MathVector, TriangleNormalFollowsRightHandRule) {
    float3 n;
    // Counter-clockwise in the x-y plane seen from +z.
    MathTriangleNormal(&n, float3{0, 0, 0}, float3{1, 0, 0}, float3{0, 1, 0});
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    // The normal is the cross product of the edges to the second and third point, here x cross y.
    // Its length is allowed to be off by 0.4 percent, so callers should not expect an exact unit
    // vector.
    EXPECT_NEAR(n.z, 1.0f, 0.004f);
    EXPECT_GT(n.z, 0.0f);
    MathTriangleNormal(&n, float3{0, 0, 0}, float3{0, 1, 0}, float3{1, 0, 0});
    EXPECT_NEAR(n.z, -1.0f, 0.004f);
}

TEST(MathVector, TwoAndFourComponentHelpers) {
    float2 a = {1.0f, 2.0f};
    // The helper updates its first argument and also returns the new value, so both are checked.
    const float2 sum = MathVec2AddTo(&a, float2{0.5f, -1.0f});
    EXPECT_EQ(a.x, 1.5f);
    EXPECT_EQ(a.y, 1.0f);
    EXPECT_EQ(sum.x, 1.5f);
    EXPECT_EQ(sum.y, 1.0f);

    float2 s;
    MathVec2Scale(&s, a, 2.0f);
    EXPECT_EQ(s.x, 3.0f);
    EXPECT_EQ(s.y, 2.0f);
    MathVec2DivideSelf(&s, 4.0f);
    EXPECT_EQ(s.x, 0.75f);
    EXPECT_EQ(s.y, 0.5f);
    EXPECT_EQ(MathVec2Dot(float2{2, 3}, float2{4, -1}), 5.0f);

    float2 n;
    MathVec2Normalize(&n, float2{-3.0f, 4.0f});
    EXPECT_EQ(n.x, -0.6f);
    EXPECT_EQ(n.y, 0.8f);

    float3 d;
    MathVec3Divide(&d, float3{1, 2, 4}, 4.0f);
    EXPECT_EQ(d.x, 0.25f);
    EXPECT_EQ(d.y, 0.5f);
    EXPECT_EQ(d.z, 1.0f);

    float4 f;
    MathVec4Add(&f, float4{1, 2, 3, 4}, float4{10, 20, 30, 40});
    EXPECT_EQ(f.w, 44.0f);
    EXPECT_EQ(f.x, 11.0f);
    // The input is also the output here, and the components are scaled independently.
    MathVec4Scale(&f, f, 0.5f);
    EXPECT_EQ(f.x, 5.5f);
    EXPECT_EQ(f.y, 11.0f);
    EXPECT_EQ(f.z, 16.5f);
    EXPECT_EQ(f.w, 22.0f);
}

TEST(MathScalar, MinMaxAbsSignArcs) {
    EXPECT_EQ(MathFloatMin(-1.0f, 2.0f), -1.0f);
    EXPECT_EQ(MathFloatMax(-1.0f, 2.0f), 2.0f);
    EXPECT_EQ(MathFloatAbs(-2.5f), 2.5f);
    // Both zeros give 0, so the result has three values and a caller cannot use it as a plain plus
    // or minus one. There is no dead zone: -1e-30 still counts as negative.
    EXPECT_EQ(MathFloatSign(-0.0f), 0.0f);
    EXPECT_EQ(MathFloatSign(0.0f), 0.0f);
    EXPECT_EQ(MathFloatSign(3.0f), 1.0f);
    EXPECT_EQ(MathFloatSign(-1e-30f), -1.0f);
    // Rounding can push a dot product of unit vectors slightly outside [-1, 1]. The clamped
    // versions pull it back to the nearest end, so 1.5 gives acos(1) = 0, while plain MathAcos
    // passes the NaN on.
    EXPECT_FLOAT_EQ(MathAcosClamped(1.5f), 0.0f);
    EXPECT_FLOAT_EQ(MathAcosClamped(-1.0001f), 3.14159265f);
    EXPECT_FLOAT_EQ(MathAsinClamped(2.0f), 1.57079633f);
    EXPECT_TRUE(std::isnan(MathAcos(1.5f)));
}

TEST(MathScalar, Int2Equal) {
    // The test brings its own type, so the helper cannot be tied to one particular vector type.
    struct Pair {
        i32 x, y;
    };
    EXPECT_TRUE(MathInt2Equal(Pair{3, -4}, Pair{3, -4}));
    EXPECT_FALSE(MathInt2Equal(Pair{3, -4}, Pair{3, 4}));
    EXPECT_FALSE(MathInt2Equal(Pair{2, -4}, Pair{3, -4}));
}

TEST(MathScalar, CatmullRomThroughInnerPoints) {
    // Points of (t + 1)^2 sampled at t = -1, 0, 1, 2: the spline is that parabola.
    MathCubic cubic;
    // The coefficients belong to a t^3 + b t^2 + c t + d, and (t + 1)^2 expands to t^2 + 2t + 1.
    // The curve runs from the second value at t = 0 to the third at t = 1; the outer two only
    // shape the slopes.
    MathCatmullRomSetup(&cubic, 0.0f, 1.0f, 4.0f, 9.0f);
    EXPECT_EQ(cubic.a, 0.0f);
    EXPECT_EQ(cubic.b, 1.0f);
    EXPECT_EQ(cubic.c, 2.0f);
    EXPECT_EQ(cubic.d, 1.0f);
    EXPECT_EQ(MathCubicEval(cubic, 0.0f), 1.0f);
    EXPECT_EQ(MathCubicEval(cubic, 0.5f), 2.25f);
    EXPECT_EQ(MathCubicEval(cubic, 1.0f), 4.0f);

    MathCatmullRomSetup(&cubic, 2.0f, 0.0f, 1.0f, -1.0f);
    // a = (-2 + 0 - 3 - 1) / 2, b = 2 - 0 + 2 + 0.5, c = (1 - 2) / 2
    EXPECT_EQ(cubic.a, -3.0f);
    EXPECT_EQ(cubic.b, 4.5f);
    EXPECT_EQ(cubic.c, -0.5f);
    EXPECT_EQ(cubic.d, 0.0f);
    // At t = 1 the value is the sum of the coefficients, -3 + 4.5 - 0.5 + 0 = 1, which is the
    // third control value.
    EXPECT_EQ(MathCubicEval(cubic, 1.0f), 1.0f);
}

TEST(MathScalar, RectIntersect) {
    struct Case {
        // The corners are x0, y0, x1, y1 and unsigned. The last row has values above 0x7FFFFFFF,
        // which a signed comparison would take as negative and order wrongly.
        Rect4u a, b, want;
    } cases[] = {
        {{0, 0, 10, 10}, {5, 2, 20, 8}, {5, 2, 10, 8}},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, {10, 0, 10, 10}},   // touching: empty in x
        {{0, 0, 10, 10}, {12, 15, 20, 30}, {12, 15, 10, 10}},  // disjoint, not normalised
        {{0, 0, 0xFFFFFFFFu, 4}, {0x80000000u, 1, 0xFFFFFFF0u, 9}, {0x80000000u, 1, 0xFFFFFFF0u, 4}},
    };
    for (const Case& c : cases) {
        Rect4u out;
        // The result takes the larger of the lower corners and the smaller of the upper ones. For
        // the disjoint row that leaves x0 = 12 above x1 = 10.
        RectIntersect(&out, c.a, c.b);
        EXPECT_EQ(out.x0, c.want.x0);
        EXPECT_EQ(out.y0, c.want.y0);
        EXPECT_EQ(out.x1, c.want.x1);
        EXPECT_EQ(out.y1, c.want.y1);
    }
    Rect4u out;
    RectIntersect(&out, cases[1].a, cases[1].b);
    // This is the emptiness check a caller needs before it subtracts corners. For the disjoint
    // rectangle the unsigned width 10 - 12 would wrap to a huge number.
    EXPECT_TRUE(out.x0 >= out.x1 || out.y0 >= out.y1);
    RectIntersect(&out, cases[2].a, cases[2].b);
    EXPECT_TRUE(out.x0 >= out.x1 || out.y0 >= out.y1);
}

TEST(MathBits, HighLowPow2Multiples) {
    EXPECT_EQ(MathHighBit(1), 0u);
    // Zero has no set bit and gives the same answer as 1, just as MathLowBit gives 31 for both 0
    // and 0x80000000. Callers that can see zero must test for it first.
    EXPECT_EQ(MathHighBit(0), 0u);
    EXPECT_EQ(MathHighBit(12), 3u);
    EXPECT_EQ(MathHighBit(0x80000000u), 31u);
    EXPECT_EQ(MathLowBit(12), 2u);
    EXPECT_EQ(MathLowBit(0), 31u);
    EXPECT_EQ(MathLowBit(0x80000000u), 31u);
    EXPECT_EQ(MathLowBitValue(12), 4u);
    EXPECT_EQ(MathLowBitValue(0), 0u);
    // Zero passes as a power of two, so code that needs a real one must check for zero separately,
    // as the assertions tested further down do.
    EXPECT_TRUE(MathIsPow2(0));
    EXPECT_TRUE(MathIsPow2(1));
    EXPECT_TRUE(MathIsPow2(0x80000000u));
    EXPECT_FALSE(MathIsPow2(6));
    // Rounding up adds 7 and clears the low three bits: 13 + 7 = 20 becomes 16. A value that is
    // already a multiple, such as 16, stays as it is.
    EXPECT_EQ(MathNextMultiplePow2(13, 8), 16u);
    EXPECT_EQ(MathNextMultiplePow2(16, 8), 16u);
    EXPECT_EQ(MathNextMultiplePow2(0, 4), 0u);
    EXPECT_EQ(MathNextMultiplePow2(5, 1), 5u);
}

TEST(MathBitsDeathTest, NextMultipleNeedsNonZeroPowerOfTwo) {
    EXPECT_ENGINE_ASSERT(MathNextMultiplePow2(13, 0), "multiple");
    // The expected text is a pattern, so the parentheses are escaped. 6 is not zero and fails only
    // the power-of-two condition.
    EXPECT_ENGINE_ASSERT(MathNextMultiplePow2(13, 6), "MathIsPow2\\(multiple\\)");
}

// ---------------------------------------------------------------------------
// Approximations

TEST(MathApprox, DocumentedValues) {
    // The approximations overwrite their argument, so v is loaded again before each call.
    float v = 4.0f;
    MathRsqrtApprox(v);
    // The low 16 mantissa bits are treated as ones, so 4 is looked up as about 4.03125, and 1 /
    // sqrt(4.03125) is 0.49806.
    EXPECT_NEAR(v, 0.49806f, 0.00001f);
    v = 1.0f;
    MathRsqrtApprox(v);
    EXPECT_NEAR(v, 0.99612f, 0.00001f);
    v = 4.0f;
    MathSqrtApprox(v);
    EXPECT_NEAR(v, 2.0078f, 0.0001f);
    v = 16.0f;
    MathSqrtApprox(v);
    EXPECT_NEAR(v, 4.0156f, 0.0001f);

    v = 0.0f;
    MathRsqrtApprox(v);
    EXPECT_TRUE(std::isfinite(v));
    // Zero is handled as if it had an implied leading one, which makes it about 1.0078 * 2^-127,
    // or 5.92e-39. Its root is 7.7e-20 and the inverse of that is 1.3e19, so the result is finite
    // but not a true zero or infinity.
    EXPECT_NEAR(v, 1.3e19f, 0.05e19f);
    v = 0.0f;
    MathSqrtApprox(v);
    EXPECT_NEAR(v, 7.7e-20f, 0.1e-20f);
}

// The result for every index is the float nearest to f(y), y being x with the
// mantissa bits below the index set to one. Checked against long double for
// every table entry at several exponents.
TEST(MathApprox, TablesFollowTheNearestFloatRule) {
    const int exponents[] = {1, 100, 126, 127, 128, 129, 150, 200, 250};
    for (int e : exponents) {
        for (u32 i = 0; i < 256; ++i) {
            // Roots: index = lowest exponent bit + top 7 mantissa bits.
            const u32 exponent = (u32(e) & ~1u) | (i >> 7);
            if (exponent == 0 || exponent >= 255) continue;
            // The last term varies the bits that the table ignores. Its maximum, 6 * 0x1234 =
            // 0x6D38, stays below bit 16 and cannot disturb the index.
            const u32 xBits = (exponent << 23) | ((i & 127) << 16) | (i % 7) * 0x1234;
            const float x = std::bit_cast<float>(xBits);
            const long double y = std::bit_cast<float>(xBits | 0xFFFF);

            float r = x;
            MathRsqrtApprox(r);
            // The work is done in long double and rounded to float at the end, so that the
            // reference is not spoiled by an intermediate float rounding.
            const float rWant = float(1.0L / std::sqrt(y));
            EXPECT_EQ(Bits(r), Bits(rWant)) << "rsqrt x=" << x;

            float s = x;
            MathSqrtApprox(s);
            const float sWant = float(std::sqrt(y));
            EXPECT_EQ(Bits(s), Bits(sWant)) << "sqrt x=" << x;

            // Reciprocal: index = top 8 mantissa bits; keep 1/y a normal float.
            if (u32(e) >= 253) continue;
            // A reciprocal needs no parity bit, so all eight index bits come from the mantissa,
            // bits 15 to 22. The filler reaches at most 0x444 and stays below them.
            const u32 rcpBits = (u32(e) << 23) | (i << 15) | (i % 5) * 0x111;
            const float rx = std::bit_cast<float>(rcpBits);
            float q = rx;
            MathRcpApprox(q);
            const long double ry = std::bit_cast<float>(rcpBits | 0x7FFF);
            EXPECT_EQ(Bits(q), Bits(float(1.0L / ry))) << "rcp x=" << rx;
        }
    }
}

TEST(MathApprox, ErrorBoundsAndDirection) {
    float worstRsqrt = 0, worstSqrt = 0, worstRcp = 0;
    // The sweep takes roughly 2,100 samples over the normal floats. The odd stride varies exponent
    // and mantissa together, and the upper end keeps 1/x from becoming subnormal.
    for (u32 bits = 0x00800000u; bits < 0x7E000000u; bits += 0x000F3A1Bu) {
        const float x = std::bit_cast<float>(bits);
        float r = x, s = x, q = x;
        MathRsqrtApprox(r);
        MathSqrtApprox(s);
        MathRcpApprox(q);
        const double rt = 1.0 / std::sqrt(double(x)), st = std::sqrt(double(x)), qt = 1.0 / x;
        // The errors are relative and keep their sign. The tables are built for the top of each
        // interval, which is never below x, so the inverse root can only come out low and the root
        // high.
        const double re = (r - rt) / rt, se = (s - st) / st, qe = (q - qt) / qt;
        // Apart from the last bit of the entries: rsqrt low, sqrt high.
        EXPECT_LE(re, 1e-7) << x;
        EXPECT_GE(se, -1e-7) << x;
        worstRsqrt = std::fmax(worstRsqrt, float(std::fabs(re)));
        worstSqrt = std::fmax(worstSqrt, float(std::fabs(se)));
        worstRcp = std::fmax(worstRcp, float(std::fabs(qe)));
    }
    // The ignored bits raise x by at most 65535 / 2^23, or 0.78 percent, and a root halves that to
    // 0.39. The reciprocal ignores one bit fewer and reaches the same 0.39 percent.
    EXPECT_LE(worstRsqrt, 0.0040f);
    EXPECT_LE(worstSqrt, 0.0040f);
    EXPECT_LE(worstRcp, 0.0040f);
    EXPECT_GT(worstRsqrt, 0.0030f);  // the tables are coarse, not exact

    const float3 v = {3.0f, 0.0f, 4.0f};
    // The margin of 0.02 is 0.4 percent of the exact length 5.
    EXPECT_NEAR(MathVec3LengthApprox(v), 5.0f, 0.02f);
}

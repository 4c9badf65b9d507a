// Matrix, approximation and geometry routines of the engine's math service.
//
// Sections:
// [SECTION] Constants
// [SECTION] Approximation tables
// [SECTION] Helpers
// [SECTION] Approximations
// [SECTION] 4x4
// [SECTION] 4x3
// [SECTION] Geometry
#include "Services/Math/Matrix.h"

#include <bit>
#include <cmath>

// ---------------------------------------------------------------------------
// [SECTION] Constants

namespace {

// Smallest determinant that is still inverted. The comparison is on the
// signed value: mirroring transforms (negative determinant) are not inverted.
constexpr float MATH_INVERT_MIN_DET = 1e-8f;

constexpr float MATH_PI = 3.14159265358979323846f;
constexpr float MATH_HALF_PI = 1.57079632679489661923f;

// ---------------------------------------------------------------------------
// [SECTION] Approximation tables
//
// Each table has 256 entries. For the roots the index is bits 16-23 of the
// float (lowest exponent bit, top 7 mantissa bits); for the reciprocal it is
// the top 8 mantissa bits. Every entry makes the approximation of a positive
// normal x come out as exactly the float nearest to f(y), where y is x with
// all mantissa bits below the index set to one. The tables are computed here
// in exact integer arithmetic, so they do not depend on the machine's libm.

typedef unsigned __int128 u128;

// Float bits of mant * 2^-shift, where mant is a 24-bit significand or 2^24.
constexpr u32 TableFloatBits(u64 mant, int shift) {
    // A significand of 2^24 is the next power of two, so it takes an exponent one higher and an
    // empty mantissa. Subtracting the hidden bit as below would let it spill into the exponent
    // field.
    if (mant >= (u64(1) << 24)) {
        return u32(127 + 24 - shift) << 23;
    }
    // The hidden bit is removed and the rest becomes the mantissa. For instance mant = 2^23 with
    // shift 24 is 0.5 and gives 126 << 23 = 0x3F000000.
    return (u32(127 + 23 - shift) << 23) | u32(mant - (u64(1) << 23));
}

// The integer nearest to sqrt(num / den) (no ties occur for the inputs used).
constexpr u64 TableNearestSqrt(u128 num, u128 den) {
    // Bisection that keeps lo passing the test below and hi above the answer. The test is r - 1/2
    // <= sqrt(num / den), squared and cleared of fractions, so the largest r that passes is the
    // rounded root. odd stays under 2^27 and den under 2^24, so the product stays far inside 128
    // bits.
    u64 lo = 1, hi = u64(1) << 26;
    // Largest r with (2r - 1)^2 den <= 4 num.
    while (lo + 1 < hi) {
        const u64 mid = (lo + hi) / 2;
        const u128 odd = u128(2 * mid - 1);
        if (odd * odd * den <= num * 4) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Entries are float bits with an exponent bias already subtracted. They mean nothing alone: the
// approximation functions add back an exponent taken from the argument, so each bias here must
// match the constant in its function.
struct MathTables {
    u32 rsqrt[256];
    u32 sqrt[256];
    u32 rcp[256];
};

// Fills the tables for one reference exponent per index. Other exponents need no entries, because
// scaling x by 4 only shifts the exponent of a root by one, and scaling it by 2 shifts that of a
// reciprocal by one.
constexpr MathTables BuildMathTables() {
    MathTables t{};
    for (u32 i = 0; i < 256; ++i) {
        // Roots: exponent 127 when the lowest exponent bit is set, else 128.
        const u32 exponent = (i >> 7) ? 127 : 128;
        // The low 16 bits are set to one, so y is the top of the interval sharing this index. As y
        // >= x, the reciprocal root errs low and the root errs high.
        const u64 y = (u64(1) << 23) | (u64(i & 127) << 16) | 0xFFFF;  // y = Y * 2^(exponent - 150)
        // The exponent without its lowest bit, 63 or 64. It equals bits >> 24 of a positive float
        // with the reference exponent, which is how the bias cancels in MathRsqrtApprox and
        // MathSqrtApprox.
        const u32 half = exponent >> 1;
        // 1 / sqrt(y) * 2^24 = sqrt(2^(71 or 70) / Y)
        const u64 r = TableNearestSqrt(u128(1) << (exponent == 127 ? 71 : 70), y);
        // MathRsqrtApprox adds 189 << 23 (0x5E800000) and subtracts the halved exponent. At the
        // reference exponent that undoes this subtraction and leaves exactly the bits of r.
        t.rsqrt[i] = TableFloatBits(r, 24) - ((189 - half) << 23);
        // sqrt(y) * 2^23 = sqrt(Y * 2^(23 or 24))
        const u64 s = TableNearestSqrt(u128(y) << (exponent == 127 ? 23 : 24), 1);
        t.sqrt[i] = TableFloatBits(s, 23) - ((half + 63) << 23);
        // Reciprocal: exponent 127, index = top 8 mantissa bits.
        const u64 yr = (u64(1) << 23) | (u64(i) << 15) | 0x7FFF;
        // Adding yr, half of the divisor 2 * yr, turns the truncating division into rounding to
        // nearest.
        const u64 q = ((u64(1) << 48) + yr) / (2 * yr);  // nearest to 2^47 / Y = (1 / y) * 2^24
        // For exponent 127, MathRcpApprox adds 0x7E800001 - 0x3F800000 = 0x3F000001, which cancels
        // this bias. Change the two constants together.
        t.rcp[i] = TableFloatBits(q, 24) - 0x3F000001u;
    }
    return t;
}

// Being constexpr, the tables are built during compilation. The approximations therefore work even
// when called from another file's static initialiser.
constexpr MathTables s_tables = BuildMathTables();

// ---------------------------------------------------------------------------
// [SECTION] Helpers

inline float Dot3(float ax, float ay, float az, const float3& b) {
    return ax * b.x + ay * b.y + az * b.z;
}

void ZeroMatrix(float* m, int count) {
    for (int i = 0; i < count; ++i) {
        m[i] = 0.0f;
    }
}

// A unit vector perpendicular to the unit vector v.
void Perpendicular(float3* out, const float3& v) {
    // The axis along the smallest component of v is the one furthest from parallel to it, so the
    // cross product cannot come out near zero. For v = (0, 0, 1) the tie goes to x, and v x (1, 0,
    // 0) = (0, 1, 0).
    const float ax = std::fabs(v.x), ay = std::fabs(v.y), az = std::fabs(v.z);
    float3 other = {0.0f, 0.0f, 0.0f};
    if (ax <= ay && ax <= az) {
        other.x = 1.0f;
    } else if (ay <= az) {
        other.y = 1.0f;
    } else {
        other.z = 1.0f;
    }
    float3 cross;
    MathVec3Cross(&cross, v, other);
    MathVec3Normalize(out, cross);
}

}  // namespace

// ---------------------------------------------------------------------------
// [SECTION] Approximations

void MathRsqrtApprox(float& value) {
    // The index keeps the lowest exponent bit because halving an odd exponent leaves a factor of
    // sqrt(2), which the table absorbs. For x = 4 the index is 128, the reference root is about
    // 0.9961 and the halved exponent is one above 63, giving about 0.498.
    const u32 bits = std::bit_cast<u32>(value);
    // The shifted exponent includes the sign bit, so the argument must not be negative. Zero reads
    // entry 0 and gives about 1.3e19, which is why a zero vector scaled by it stays zero.
    const u32 result = s_tables.rsqrt[(bits >> 16) & 255] - ((bits >> 24) << 23) + 0x5E800000u;
    value = std::bit_cast<float>(result);
}

// Works like MathRsqrtApprox, but the halved exponent is added instead of subtracted. x = 4 gives
// about 2.008. Zero gives about 7.7e-20 and not 0, so don't compare the result with zero.
void MathSqrtApprox(float& value) {
    const u32 bits = std::bit_cast<u32>(value);
    const u32 result = s_tables.sqrt[(bits >> 16) & 255] + (((bits >> 24) + 63) << 23);
    value = std::bit_cast<float>(result);
}

// Looks up the reciprocal by mantissa and negates the exponent by subtraction. x = 4 gives about
// 0.249. Holds for normal inputs below 2^126 in magnitude, beyond which the exponent field of the
// result runs out; zero gives a finite value of about 1.69e38.
void MathRcpApprox(float& value) {
    const u32 bits = std::bit_cast<u32>(value);
    // The sign bit is subtracted along with the exponent. Modulo 2^32 that flips the top bit of
    // the result, so a negative argument gives a negative reciprocal.
    const u32 result = s_tables.rcp[(bits >> 15) & 255] - ((bits & 0xFF800000u) - 0x7E800001u);
    value = std::bit_cast<float>(result);
}

// ---------------------------------------------------------------------------
// [SECTION] 4x4

float4x4* MathMatrix4x4Identity(float4x4* m) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            m->m[r][c] = r == c ? 1.0f : 0.0f;
        }
    }
    return m;
}

// m = a b. Points are row vectors here, so the product applies a first and then b, the same order
// as MathMatrix4x3Multiply.
void MathMatrix4x4Multiply(float4x4* m, const float4x4& a, const float4x4& b) {
    // Elements of m are written while a and b are still being read, so the output must be a
    // separate matrix.
    ASSERT(m != &a);
    ASSERT(m != &b);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            m->m[r][c] = a.m[r][0] * b.m[0][c] + a.m[r][1] * b.m[1][c] + a.m[r][2] * b.m[2][c] +
                         a.m[r][3] * b.m[3][c];
        }
    }
}

// Inverts in place through the adjugate, built from twelve shared 2x2 minors. When the determinant
// is too small, all 16 elements become zero, including the last diagonal one, and nothing is
// returned, so a caller has to look at the matrix to notice.
void MathMatrix4x4Invert(float4x4* m) {
    // a refers to m itself, not to a copy. All of adj must be finished before the first element is
    // written back.
    const float(&a)[4][4] = m->m;
    // 2x2 minors of rows 0-1 and of rows 2-3.
    const float s0 = a[0][0] * a[1][1] - a[1][0] * a[0][1];
    const float s1 = a[0][0] * a[1][2] - a[1][0] * a[0][2];
    const float s2 = a[0][0] * a[1][3] - a[1][0] * a[0][3];
    const float s3 = a[0][1] * a[1][2] - a[1][1] * a[0][2];
    const float s4 = a[0][1] * a[1][3] - a[1][1] * a[0][3];
    const float s5 = a[0][2] * a[1][3] - a[1][2] * a[0][3];
    const float c5 = a[2][2] * a[3][3] - a[3][2] * a[2][3];
    const float c4 = a[2][1] * a[3][3] - a[3][1] * a[2][3];
    const float c3 = a[2][1] * a[3][2] - a[3][1] * a[2][2];
    const float c2 = a[2][0] * a[3][3] - a[3][0] * a[2][3];
    const float c1 = a[2][0] * a[3][2] - a[3][0] * a[2][2];
    const float c0 = a[2][0] * a[3][1] - a[3][0] * a[2][1];

    // Laplace expansion over the row pairs 0-1 and 2-3: each minor of the upper pair multiplies
    // the minor of the lower pair that uses the other two columns.
    const float det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    // Written as a negated greater-than so that a NaN determinant also takes this branch; det <=
    // MATH_INVERT_MIN_DET would let it through.
    if (!(det > MATH_INVERT_MIN_DET)) {
        ZeroMatrix(&m->m[0][0], 16);
        return;
    }

    float adj[4][4];
    adj[0][0] = a[1][1] * c5 - a[1][2] * c4 + a[1][3] * c3;
    adj[0][1] = -a[0][1] * c5 + a[0][2] * c4 - a[0][3] * c3;
    adj[0][2] = a[3][1] * s5 - a[3][2] * s4 + a[3][3] * s3;
    adj[0][3] = -a[2][1] * s5 + a[2][2] * s4 - a[2][3] * s3;
    adj[1][0] = -a[1][0] * c5 + a[1][2] * c2 - a[1][3] * c1;
    adj[1][1] = a[0][0] * c5 - a[0][2] * c2 + a[0][3] * c1;
    adj[1][2] = -a[3][0] * s5 + a[3][2] * s2 - a[3][3] * s1;
    adj[1][3] = a[2][0] * s5 - a[2][2] * s2 + a[2][3] * s1;
    adj[2][0] = a[1][0] * c4 - a[1][1] * c2 + a[1][3] * c0;
    adj[2][1] = -a[0][0] * c4 + a[0][1] * c2 - a[0][3] * c0;
    adj[2][2] = a[3][0] * s4 - a[3][1] * s2 + a[3][3] * s0;
    adj[2][3] = -a[2][0] * s4 + a[2][1] * s2 - a[2][3] * s0;
    adj[3][0] = -a[1][0] * c3 + a[1][1] * c1 - a[1][2] * c0;
    adj[3][1] = a[0][0] * c3 - a[0][1] * c1 + a[0][2] * c0;
    adj[3][2] = -a[3][0] * s3 + a[3][1] * s1 - a[3][2] * s0;
    adj[3][3] = a[2][0] * s3 - a[2][1] * s1 + a[2][2] * s0;

    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            m->m[r][c] = adj[r][c] / det;
        }
    }
}

float4x4* MathMatrix4x4Transpose(float4x4* m) {
    for (int r = 0; r < 4; ++r) {
        // Starting right of the diagonal swaps each pair once. Starting at 0 would swap every pair
        // twice and restore the original.
        for (int c = r + 1; c < 4; ++c) {
            const float t = m->m[r][c];
            m->m[r][c] = m->m[c][r];
            m->m[c][r] = t;
        }
    }
    return m;
}

// ---------------------------------------------------------------------------
// [SECTION] 4x3

float4x3* MathMatrix4x3Identity(float4x3* m) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            m->m[r][c] = r == c ? 1.0f : 0.0f;
        }
    }
    return m;
}

float4x3* MathMatrix4x3Copy(float4x3* dest, const float4x3& source) {
    *dest = source;
    return dest;
}

// m = b a: with column points, a acts first and b second. With a moving by (1, 0, 0) and b scaling
// by 2, m[0][3] = 2 * 1 + 0 = 2, so x becomes 2 (x + 1).
void MathMatrix4x3Multiply(float4x3* m, const float4x3& a, const float4x3& b) {
    ASSERT(m != &a);
    ASSERT(m != &b);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m->m[r][c] = b.m[r][0] * a.m[0][c] + b.m[r][1] * a.m[1][c] + b.m[r][2] * a.m[2][c];
        }
        // The last term is b's own translation. It is multiplied by the 1 in the implicit fourth
        // row of a, which is why column 3 needs separate treatment.
        m->m[r][3] =
            b.m[r][0] * a.m[0][3] + b.m[r][1] * a.m[1][3] + b.m[r][2] * a.m[2][3] + b.m[r][3];
    }
}

// Inverts p' = A p + t in place as p = A^-1 p' - A^-1 t. With A a scale by 2 and t = (4, 0, 0),
// det is 8, the diagonal becomes 4 / 8 = 0.5 and the new translation is (-2, 0, 0).
void MathAffineInvert(float (&m)[3][4]) {
    const float(&a)[3][4] = m;
    float inv[3][3];
    // Cofactors stored already transposed, so inv is the adjugate until it is divided by det.
    inv[0][0] = a[1][1] * a[2][2] - a[1][2] * a[2][1];
    inv[0][1] = a[0][2] * a[2][1] - a[0][1] * a[2][2];
    inv[0][2] = a[0][1] * a[1][2] - a[0][2] * a[1][1];
    inv[1][0] = a[1][2] * a[2][0] - a[1][0] * a[2][2];
    inv[1][1] = a[0][0] * a[2][2] - a[0][2] * a[2][0];
    inv[1][2] = a[0][2] * a[1][0] - a[0][0] * a[1][2];
    inv[2][0] = a[1][0] * a[2][1] - a[1][1] * a[2][0];
    inv[2][1] = a[0][1] * a[2][0] - a[0][0] * a[2][1];
    inv[2][2] = a[0][0] * a[1][1] - a[0][1] * a[1][0];

    // Row 0 of a times column 0 of the adjugate. This must come before the division below, while
    // inv still holds undivided cofactors.
    const float det = a[0][0] * inv[0][0] + a[0][1] * inv[1][0] + a[0][2] * inv[2][0];
    // The limit applies to the volume factor, not to each axis: a uniform scale of 0.002 has det
    // 8e-9 and yields the zero matrix, while 0.003 has 2.7e-8 and is inverted. NaN also lands
    // here.
    if (!(det > MATH_INVERT_MIN_DET)) {
        ZeroMatrix(&m[0][0], 12);
        return;
    }

    // Divided, not multiplied by the reciprocal: the two differ in the last
    // bit for about two matrices in five, and results are compared exactly.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            inv[r][c] = inv[r][c] / det;
        }
    }
    // Saved first, because a and m are the same storage and the loop overwrites column 3 row by
    // row.
    const float tx = a[0][3], ty = a[1][3], tz = a[2][3];
    for (int r = 0; r < 3; ++r) {
        m[r][0] = inv[r][0];
        m[r][1] = inv[r][1];
        m[r][2] = inv[r][2];
        m[r][3] = -(inv[r][0] * tx + inv[r][1] * ty + inv[r][2] * tz);
    }
}

void MathMatrix4x3Invert(float4x3* m) { MathAffineInvert(m->m); }

float4x3* MathMatrix4x3Translation(float4x3* m, const float3& t) {
    MathMatrix4x3Identity(m);
    m->m[0][3] = t.x;
    m->m[1][3] = t.y;
    m->m[2][3] = t.z;
    return m;
}

// Leaves column 3 alone. For a pure rotation this inverts the linear part, but the translation is
// not adapted, so it is not a full inverse when a translation is present.
float4x3* MathMatrix4x3Transpose3x3(float4x3* m) {
    for (int r = 0; r < 3; ++r) {
        for (int c = r + 1; c < 3; ++c) {
            const float t = m->m[r][c];
            m->m[r][c] = m->m[c][r];
            m->m[c][r] = t;
        }
    }
    return m;
}

// The product Y X Z of three axis rotations: a column point is turned about z first, then x, then
// y. Row 1 is free of yAngle and its last element is sin(xAngle), which MathMatrix4x3ToEuler
// relies on. The angle sense is that of MathMatrix4x3FromAxisAngle: zAngle of 90 degrees gives
// m[0][1] = 1 and m[1][0] = -1.
float4x3* MathMatrix4x3FromEuler(float4x3* m, float zAngle, float xAngle, float yAngle) {
    const float cz = std::cos(zAngle), sz = std::sin(zAngle);
    const float cx = std::cos(xAngle), sx = std::sin(xAngle);
    const float cy = std::cos(yAngle), sy = std::sin(yAngle);
    m->m[0][0] = cz * cy - sz * sx * sy;
    m->m[0][1] = sz * cy + cz * sx * sy;
    m->m[0][2] = -cx * sy;
    m->m[0][3] = 0.0f;
    m->m[1][0] = -cx * sz;
    m->m[1][1] = cz * cx;
    m->m[1][2] = sx;
    m->m[1][3] = 0.0f;
    m->m[2][0] = cz * sy + sz * sx * cy;
    m->m[2][1] = sz * sy - cz * sx * cy;
    m->m[2][2] = cx * cy;
    m->m[2][3] = 0.0f;
    return m;
}

void MathMatrix4x3TransformPoint(const float4x3& m, float3* out, const float3& point) {
    // All three sums are finished before out is written, so out may be the point itself.
    const float x = m.m[0][0] * point.x + m.m[0][1] * point.y + m.m[0][2] * point.z + m.m[0][3];
    const float y = m.m[1][0] * point.x + m.m[1][1] * point.y + m.m[1][2] * point.z + m.m[1][3];
    const float z = m.m[2][0] * point.x + m.m[2][1] * point.y + m.m[2][2] * point.z + m.m[2][3];
    out->x = x;
    out->y = y;
    out->z = z;
}

// Expects a unit quaternion; the length is not divided out, so another length gives a matrix that
// is not a rotation. The sense is opposite to the Euler and axis-angle builders: q = (0, 0,
// 0.7071, 0.7071) gives m[1][0] = 1 and m[0][1] = -1.
float4x3* MathMatrix4x3FromQuaternion(float4x3* m, const float4& q) {
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    m->m[0][0] = 1.0f - 2.0f * y * y - 2.0f * z * z;
    m->m[0][1] = 2.0f * x * y - 2.0f * z * w;
    m->m[0][2] = 2.0f * x * z + 2.0f * y * w;
    m->m[0][3] = 0.0f;
    m->m[1][0] = 2.0f * x * y + 2.0f * z * w;
    m->m[1][1] = 1.0f - 2.0f * x * x - 2.0f * z * z;
    m->m[1][2] = 2.0f * y * z - 2.0f * x * w;
    m->m[1][3] = 0.0f;
    m->m[2][0] = 2.0f * x * z - 2.0f * y * w;
    m->m[2][1] = 2.0f * y * z + 2.0f * x * w;
    m->m[2][2] = 1.0f - 2.0f * x * x - 2.0f * y * y;
    m->m[2][3] = 0.0f;
    return m;
}

float4x3* MathMatrix4x3Compose(float4x3* m, const float3& scale, const float4& rotation,
                               const float3& translation) {
    // The rotation overwrites the whole matrix, so it has to come first. Scaling the columns then
    // puts the scale before the rotation, and the translation, set last, is not scaled. The result
    // scales, rotates and then moves a point.
    MathMatrix4x3FromQuaternion(m, rotation);
    MathMatrix4x3ScaleColumns(m, scale);
    return MathMatrix4x3SetTranslation(m, translation);
}

float4x3* MathMatrix4x3ComposeUniform(float4x3* m, float scale, const float4& rotation,
                                      const float3& translation) {
    const float3 s = {scale, scale, scale};
    return MathMatrix4x3Compose(m, s, rotation, translation);
}

float4x3* MathMatrix4x3FromEulerScaled(float4x3* m, float scale, const float3& translation,
                                       float zAngle, float xAngle, float yAngle) {
    MathMatrix4x3FromEuler(m, zAngle, xAngle, yAngle);
    // Only the 3x3 part is scaled. A uniform factor commutes with the rotation, so scaling rows or
    // columns makes no difference here.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m->m[r][c] = m->m[r][c] * scale;
        }
    }
    return MathMatrix4x3SetTranslation(m, translation);
}

// Rodrigues' formula; a must have unit length. The signs of the sine terms match
// MathMatrix4x3FromEuler and the axis returned by MathVec3RotationBetween, and are the reverse of
// the quaternion sense.
float4x3* MathMatrix4x3FromAxisAngle(float4x3* m, const float3& a, float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    const float k = 1.0f - c;
    m->m[0][0] = c + k * a.x * a.x;
    m->m[0][1] = k * a.x * a.y + a.z * s;
    m->m[0][2] = k * a.x * a.z - a.y * s;
    m->m[0][3] = 0.0f;
    m->m[1][0] = k * a.x * a.y - a.z * s;
    m->m[1][1] = c + k * a.y * a.y;
    m->m[1][2] = k * a.y * a.z + a.x * s;
    m->m[1][3] = 0.0f;
    m->m[2][0] = k * a.x * a.z + a.y * s;
    m->m[2][1] = k * a.y * a.z - a.x * s;
    m->m[2][2] = c + k * a.z * a.z;
    m->m[2][3] = 0.0f;
    return m;
}

float4x3* MathMatrix4x3Scale(float4x3* m, const float3& scale) {
    MathMatrix4x3Identity(m);
    m->m[0][0] = scale.x;
    m->m[1][1] = scale.y;
    m->m[2][2] = scale.z;
    return m;
}

float4x3* MathMatrix4x3FromRows(float4x3* m, const float4& row0, const float4& row1,
                                const float4& row2) {
    const float4* rows[3] = {&row0, &row1, &row2};
    for (int r = 0; r < 3; ++r) {
        m->m[r][0] = rows[r]->x;
        m->m[r][1] = rows[r]->y;
        m->m[r][2] = rows[r]->z;
        m->m[r][3] = rows[r]->w;
    }
    return m;
}

// Multiplies by the scale from the right, so the scale acts on a point before the existing linear
// part. Column 3 keeps its values.
float4x3* MathMatrix4x3ScaleColumns(float4x3* m, const float3& scale) {
    for (int r = 0; r < 3; ++r) {
        m->m[r][0] = m->m[r][0] * scale.x;
        m->m[r][1] = m->m[r][1] * scale.y;
        m->m[r][2] = m->m[r][2] * scale.z;
    }
    return m;
}

// The translation already in dest is kept, so dest must have been initialised if column 3 is used
// later.
float4x3* MathMatrix4x3Copy3x3(float4x3* dest, const float4x3& source) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            dest->m[r][c] = source.m[r][c];
        }
    }
    return dest;
}

void MathMatrix4x3GetTranslation(const float4x3& m, float3* out) {
    out->x = m.m[0][3];
    out->y = m.m[1][3];
    out->z = m.m[2][3];
}

float4x3* MathMatrix4x3SetTranslation(float4x3* m, const float3& t) {
    m->m[0][3] = t.x;
    m->m[1][3] = t.y;
    m->m[2][3] = t.z;
    return m;
}

float4x4* MathMatrix4x4From4x3(float4x4* out, const float4x3& in) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            // The indices swap because the two types use transposed conventions. Column 3 of the
            // input lands in row 3, elements 12 to 14.
            out->m[c][r] = in.m[r][c];
        }
    }
    out->m[0][3] = 0.0f;
    out->m[1][3] = 0.0f;
    out->m[2][3] = 0.0f;
    out->m[3][3] = 1.0f;
    return out;
}

// Transposes back and drops column 3 of the input unchecked. A projective matrix loses that part,
// while one made by MathMatrix4x4From4x3 returns unchanged.
float4x3* MathMatrix4x3From4x4(float4x3* out, const float4x4& in) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            out->m[r][c] = in.m[c][r];
        }
    }
    return out;
}

// Inverts MathMatrix4x3FromEuler for a matrix without scale. Returns 1 when the angles are
// determined and 0 at xAngle = +-90 degrees, where z and y turn about the same axis and only their
// combination can be recovered.
int MathMatrix4x3ToEuler(const float4x3& m, float* zAngle, float* xAngle, float* yAngle) {
    const float s = m.m[1][2];
    // Here m[2][0] and m[0][0] are the sine and cosine of z + y, so the whole turn is given to z:
    // z = 30 and y = 20 degrees come back as 50 and 0. Testing >= also keeps rounding overshoot
    // away from asin.
    if (s >= 1.0f) {
        *zAngle = std::atan2(m.m[2][0], m.m[0][0]);
        *xAngle = MATH_HALF_PI;
        *yAngle = 0.0f;
        return 0;
    }
    // At the opposite pole the same two elements hold the sine and cosine of y - z, hence the
    // minus sign on the angle.
    if (s <= -1.0f) {
        *zAngle = -std::atan2(m.m[2][0], m.m[0][0]);
        *xAngle = -MATH_HALF_PI;
        *yAngle = 0.0f;
        return 0;
    }
    *zAngle = std::atan2(-m.m[1][0], m.m[1][1]);
    *xAngle = std::asin(s);
    *yAngle = std::atan2(-m.m[0][2], m.m[2][2]);
    // In this range cos(xAngle) is positive and appears in both arguments of each atan2, so it
    // cancels without a division.
    return 1;
}

// Divides each linear column by its length and returns the lengths, undoing
// MathMatrix4x3ScaleColumns. A column (0, 3, 4) returns 5 and becomes (0, 0.6, 0.8). Lengths carry
// no sign, so a mirroring stays in the matrix.
float3 MathMatrix4x3ExtractScale(float4x3* m) {
    float lengths[3];
    for (int c = 0; c < 3; ++c) {
        const float length = std::sqrt(m->m[0][c] * m->m[0][c] + m->m[1][c] * m->m[1][c] +
                                       m->m[2][c] * m->m[2][c]);
        lengths[c] = length;
        // A zero column is left at zero instead of being divided into NaNs; its returned scale is
        // 0.
        if (length != 0.0f) {
            for (int r = 0; r < 3; ++r) {
                m->m[r][c] = m->m[r][c] / length;
            }
        }
    }
    return float3{lengths[0], lengths[1], lengths[2]};
}

// Keeps the direction of column 2, takes column 0 as column 1 x column 2, then rebuilds column 1
// from those two. The old column 0 is not read, so a mirrored input comes out right-handed. If the
// cross product is zero, columns 0 and 1 become zero. Translation is untouched.
float4x3* MathMatrix4x3Orthonormalize(float4x3* m) {
    float3 col0, col1 = {m->m[0][1], m->m[1][1], m->m[2][1]};
    float3 col2 = {m->m[0][2], m->m[1][2], m->m[2][2]};
    // The fast normalisation is table-driven, so the resulting columns have lengths close to 1,
    // not exactly 1.
    MathVec3NormalizeFast(&col2, col2);
    float3 cross;
    MathVec3Cross(&cross, col1, col2);
    MathVec3NormalizeFast(&col0, cross);
    MathVec3Cross(&col1, col2, col0);
    const float3* cols[3] = {&col0, &col1, &col2};
    for (int c = 0; c < 3; ++c) {
        m->m[0][c] = cols[c]->x;
        m->m[1][c] = cols[c]->y;
        m->m[2][c] = cols[c]->z;
    }
    return m;
}

// Reports one scale, the mean of the three column lengths: lengths 1, 2 and 3 give 2, and the
// differences between axes are lost. Returns the result of MathMatrix4x3ToEuler, so 0 means the
// angles are not unique.
int MathMatrix4x3DecomposeEuler(const float4x3& m, float3* translation, float* scale,
                                float* zAngle, float* xAngle, float* yAngle) {
    MathMatrix4x3GetTranslation(m, translation);
    // A copy, since MathMatrix4x3ExtractScale normalises its argument in place and m must keep its
    // scale.
    float4x3 rotation = m;
    const float3 lengths = MathMatrix4x3ExtractScale(&rotation);
    *scale = (lengths.x + lengths.y + lengths.z) / 3.0f;
    return MathMatrix4x3ToEuler(rotation, zAngle, xAngle, yAngle);
}

void MathMatrix4x3DecomposeQuaternion(const float4x3& m, float3* translation, float3* scale,
                                      float4* rotation) {
    MathMatrix4x3GetTranslation(m, translation);
    float4x3 n = m;
    *scale = MathMatrix4x3ExtractScale(&n);
    const float(&r)[3][4] = n.m;
    const float trace = r[0][0] + r[1][1] + r[2][2];
    // For a rotation, trace + 1 is 4 w^2 and s is 4 w. Near a half turn w vanishes and dividing by
    // s would magnify rounding errors, so below w = 0.005 one of the other components is used. The
    // identity has trace 3, s = 4 and w = 1.
    if (trace + 1.0f > 0.0001f) {
        const float s = std::sqrt(trace + 1.0f) * 2.0f;
        rotation->w = s / 4.0f;
        rotation->x = (r[2][1] - r[1][2]) / s;
        rotation->y = (r[0][2] - r[2][0]) / s;
        rotation->z = (r[1][0] - r[0][1]) / s;
        // Rounding may carry a trace of 3 slightly over; keep w a cosine.
        if (rotation->w > 1.0f) {
            rotation->w = 1.0f;
        }
    } else if (r[0][0] >= r[1][1] && r[0][0] >= r[2][2]) {
        // The largest diagonal element belongs to the largest of x, y and z, so s, four times that
        // component, is well away from zero. A half turn about x has the diagonal (1, -1, -1),
        // giving s = 4, x = 1 and w = 0.
        const float s = std::sqrt(1.0f + r[0][0] - r[1][1] - r[2][2]) * 2.0f;
        rotation->x = s / 4.0f;
        rotation->y = (r[0][1] + r[1][0]) / s;
        rotation->z = (r[0][2] + r[2][0]) / s;
        rotation->w = (r[2][1] - r[1][2]) / s;
    } else if (r[1][1] >= r[2][2]) {
        const float s = std::sqrt(1.0f + r[1][1] - r[0][0] - r[2][2]) * 2.0f;
        rotation->x = (r[0][1] + r[1][0]) / s;
        rotation->y = s / 4.0f;
        rotation->z = (r[1][2] + r[2][1]) / s;
        rotation->w = (r[0][2] - r[2][0]) / s;
    } else {
        const float s = std::sqrt(1.0f + r[2][2] - r[0][0] - r[1][1]) * 2.0f;
        rotation->x = (r[0][2] + r[2][0]) / s;
        rotation->y = (r[1][2] + r[2][1]) / s;
        rotation->z = s / 4.0f;
        rotation->w = (r[1][0] - r[0][1]) / s;
    }
    ASSERT(rotation->w >= -1.0f && rotation->w <= 1.0f);
}

// ---------------------------------------------------------------------------
// [SECTION] Geometry

void MathPlaneFromPoints(float4* plane, const float3& p0, const float3& p1, const float3& p2) {
    // The normal points to the side from which p0, p1, p2 run counter-clockwise. For (0, 0, 2),
    // (1, 0, 2), (0, 1, 2) the plane is (0, 0, 1, -2). Collinear points give a zero normal, which
    // MathRayPlaneIntersect then rejects.
    float3 e0, e1, n;
    MathVec3Subtract(&e0, p2, p1);
    MathVec3Subtract(&e1, p0, p1);
    MathVec3Cross(&n, e0, e1);
    MathVec3Normalize(&n, n);
    plane->x = n.x;
    plane->y = n.y;
    plane->z = n.z;
    plane->w = -MathVec3Dot(n, p0);
}

bool MathRayPlaneIntersect(const float3& origin, const float3& dir, const float4& plane, float* t) {
    const float denom = Dot3(plane.x, plane.y, plane.z, dir);
    // The limit applies to the raw dot product, so it depends on the length of dir: with unit
    // vectors it rejects rays within about 0.6 degrees of the plane, with a shorter dir many more.
    // *t is not written then. An accepted t may be negative, meaning the plane lies behind the
    // origin.
    if (std::fabs(denom) < 0.01f) {
        return false;
    }
    *t = -(Dot3(plane.x, plane.y, plane.z, origin) + plane.w) / denom;
    return true;
}

void MathClosestPointOnSegment(float3* out, const float3& p, const float3& a, const float3& b) {
    float3 ab, ap;
    MathVec3Subtract(&ab, b, a);
    MathVec3Subtract(&ap, p, a);
    const float lengthSq = MathMagnitudeSq(ab);
    // A segment of zero length is its own closest point.
    float t = lengthSq > 0.0f ? MathVec3Dot(ap, ab) / lengthSq : 0.0f;
    // Clamping moves projections beyond an end back to that end. For a = (0, 0, 0), b = (4, 0, 0)
    // and p = (6, 1, 0), t is 24 / 16 = 1.5, clamped to 1, and the result is b.
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    out->x = a.x + ab.x * t;
    out->y = a.y + ab.y * t;
    out->z = a.z + ab.z * t;
}

// The result is squared, so compare it with a squared radius.
float MathPointSegmentDistanceSq(const float3& p, const float3& a, const float3& b) {
    float3 closest, d;
    MathClosestPointOnSegment(&closest, p, a, b);
    MathVec3Subtract(&d, p, closest);
    return MathMagnitudeSq(d);
}

float MathPointSegmentDistanceSq2(const float2& p, const float2& a, const float2& b) {
    const float abx = b.x - a.x, aby = b.y - a.y;
    const float apx = p.x - a.x, apy = p.y - a.y;
    const float lengthSq = abx * abx + aby * aby;
    float t = lengthSq > 0.0f ? (apx * abx + apy * aby) / lengthSq : 0.0f;
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    const float dx = p.x - (a.x + abx * t);
    const float dy = p.y - (a.y + aby * t);
    return dx * dx + dy * dy;
}

namespace {

// Cross product of (a - o) and (b - o): positive when b lies left of o->a.
inline float Side2(const float2& o, const float2& a, const float2& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// For a point r collinear with p-q: whether it lies within the segment.
inline bool WithinBox2(const float2& p, const float2& q, const float2& r) {
    return MathFloatMin(p.x, q.x) <= r.x && r.x <= MathFloatMax(p.x, q.x) &&
           MathFloatMin(p.y, q.y) <= r.y && r.y <= MathFloatMax(p.y, q.y);
}

// Strict on both sides: a zero means an end point on the line and is left to the touching test in
// MathSegmentsIntersect2.
inline bool Opposite(float a, float b) {
    return (a > 0.0f && b < 0.0f) || (a < 0.0f && b > 0.0f);
}

}  // namespace

bool MathSegmentsIntersect2(const float2& a0, const float2& a1, const float2& b0, const float2& b1) {
    const float d1 = Side2(b0, b1, a0);
    const float d2 = Side2(b0, b1, a1);
    const float d3 = Side2(a0, a1, b0);
    const float d4 = Side2(a0, a1, b1);
    // Both tests are needed. The segment (5, -1)-(5, 1) has its ends on opposite sides of the line
    // through (0, 0)-(1, 0), yet both ends of the latter lie on one side of x = 5, so they do not
    // meet.
    if (Opposite(d1, d2) && Opposite(d3, d4)) {
        return true;
    }
    // Touching and collinear cases: an end point lying on the other segment.
    return (d1 == 0.0f && WithinBox2(b0, b1, a0)) || (d2 == 0.0f && WithinBox2(b0, b1, a1)) ||
           (d3 == 0.0f && WithinBox2(a0, a1, b0)) || (d4 == 0.0f && WithinBox2(a0, a1, b1));
}

// Solves a0 + s r = b0 + t q with cross products. For (0, 0)-(4, 0) and (1, -1)-(1, 1), denom is
// 8, s = 2 / 8 = 0.25 and t = 4 / 8 = 0.5. Parallel and coincident lines both return false with s
// and t unwritten.
bool MathLineIntersect2(const float2& a0, const float2& a1, const float2& b0, const float2& b1,
                        float* s, float* t) {
    const float rx = a1.x - a0.x, ry = a1.y - a0.y;
    const float qx = b1.x - b0.x, qy = b1.y - b0.y;
    const float denom = rx * qy - ry * qx;
    if (denom == 0.0f) {
        return false;
    }
    const float wx = b0.x - a0.x, wy = b0.y - a0.y;
    *s = (wx * qy - wy * qx) / denom;
    *t = (wx * ry - wy * rx) / denom;
    return true;
}

// Unlike MathSegmentsIntersect2, overlapping collinear segments count as no hit, because there is
// no single crossing. On false, s and t may still have been written with values outside [0, 1].
bool MathSegmentIntersect2(const float2& a0, const float2& a1, const float2& b0, const float2& b1,
                           float* s, float* t) {
    if (!MathLineIntersect2(a0, a1, b0, b1, s, t)) {
        return false;
    }
    return *s >= 0.0f && *s <= 1.0f && *t >= 0.0f && *t <= 1.0f;
}

bool MathCircleLineIntersect2(const float2& centre, float radius, const float2& p0,
                              const float2& p1, float* t0, float* t1) {
    const float dx = p1.x - p0.x, dy = p1.y - p0.y;
    const float fx = p0.x - centre.x, fy = p0.y - centre.y;
    const float a = dx * dx + dy * dy;
    if (a == 0.0f) {
        return false;  // no direction: not a line
    }
    // Substituting p0 + t d into the circle equation gives a quadratic. For the unit circle and
    // (-2, 0)-(2, 0): a = 16, b = -16, c = 3, disc = 64, so t0 = 0.25 and t1 = 0.75. As a is
    // positive, t0 <= t1; a tangent gives two equal values.
    const float b = 2.0f * (fx * dx + fy * dy);
    const float c = fx * fx + fy * fy - radius * radius;
    const float disc = b * b - 4.0f * a * c;
    if (disc < 0.0f) {
        return false;
    }
    const float root = std::sqrt(disc);
    *t0 = (-b - root) / (2.0f * a);
    *t1 = (-b + root) / (2.0f * a);
    return true;
}

// Reports only the entry point. A segment that starts inside the circle has t0 < 0 and returns
// false even if it leaves the circle.
bool MathCircleSegmentFirst2(const float2& centre, float radius, const float2& p0,
                             const float2& p1, float* t) {
    float t0, t1;
    if (!MathCircleLineIntersect2(centre, radius, p0, p1, &t0, &t1) || t0 < 0.0f || t0 > 1.0f) {
        return false;
    }
    *t = t0;
    return true;
}

// Reports only the exit point, so a segment that ends inside the circle returns false.
bool MathCircleSegmentSecond2(const float2& centre, float radius, const float2& p0,
                              const float2& p1, float* t) {
    float t0, t1;
    if (!MathCircleLineIntersect2(centre, radius, p0, p1, &t0, &t1) || t1 < 0.0f || t1 > 1.0f) {
        return false;
    }
    *t = t1;
    return true;
}

bool MathCircleSegmentAny2(const float2& centre, float radius, const float2& p0,
                           const float2& p1, float* t) {
    float t0, t1;
    if (!MathCircleLineIntersect2(centre, radius, p0, p1, &t0, &t1)) {
        return false;
    }
    // The entry point is preferred and the exit is the fallback for a segment starting inside. A
    // segment wholly inside has t0 < 0 and t1 > 1 and returns false.
    if (t0 >= 0.0f && t0 <= 1.0f) {
        *t = t0;
        return true;
    }
    if (t1 >= 0.0f && t1 <= 1.0f) {
        *t = t1;
        return true;
    }
    return false;
}

namespace {

// Roots of a t^2 + b t + c, a discriminant within 0.001 of zero counting as one.
int SolveRayQuadratic(float a, float b, float c, float* t0, float* t1) {
    if (a == 0.0f) {
        return 0;  // the ray has no direction across the surface
    }
    const float disc = b * b - 4.0f * a * c;
    // The tolerance is absolute. For a unit direction, disc is 4 (r^2 - d^2), with d the distance
    // of the line from the centre, so grazing means the squares differ by less than 0.00025.
    // Longer directions narrow that band.
    if (std::fabs(disc) < 0.001f) {
        *t0 = *t1 = -b / (2.0f * a);
        return 1;
    }
    if (disc < 0.0f) {
        return 0;
    }
    const float root = std::sqrt(disc);
    *t0 = (-b - root) / (2.0f * a);
    *t1 = (-b + root) / (2.0f * a);
    return 2;
}

}  // namespace

// Returns the number of hits, in units of dir. Negative parameters are counted too, so a caller
// wanting only hits ahead of the origin must check the signs. With 0 hits, t0 and t1 are not
// written.
int MathRaySphereIntersect(const float3& origin, const float3& dir, const float3& centre,
                           float radius, float* t0, float* t1) {
    float3 f;
    MathVec3Subtract(&f, origin, centre);
    const float a = MathMagnitudeSq(dir);
    const float b = 2.0f * MathVec3Dot(f, dir);
    const float c = MathMagnitudeSq(f) - radius * radius;
    return SolveRayQuadratic(a, b, c, t0, t1);
}

int MathRayCylinderIntersect(const float3& origin, const float3& dir, const float3& axisPoint,
                             const float3& axis, float radius, float* t0, float* t1) {
    // Work in the plane perpendicular to the axis.
    float3 f, along, fp, dp;
    MathVec3Subtract(&f, origin, axisPoint);
    // Subtracting the part along the axis is a projection only if axis has unit length. The
    // cylinder has no end caps, and a dir parallel to the axis leaves dp zero and gives no hits. t
    // still counts in units of the original dir.
    MathVec3Scale(&along, axis, MathVec3Dot(f, axis));
    MathVec3Subtract(&fp, f, along);
    MathVec3Scale(&along, axis, MathVec3Dot(dir, axis));
    MathVec3Subtract(&dp, dir, along);
    const float a = MathMagnitudeSq(dp);
    const float b = 2.0f * MathVec3Dot(fp, dp);
    const float c = MathMagnitudeSq(fp) - radius * radius;
    return SolveRayQuadratic(a, b, c, t0, t1);
}

float MathVec3AngleBetween(const float3& a, const float3& b) {
    // Vectors shorter than 1e-6 have no usable direction; the angle is reported as 0.
    if (MathMagnitudeSq(a) < 1e-12f || MathMagnitudeSq(b) < 1e-12f) {
        return 0.0f;
    }
    float3 na, nb;
    MathVec3Normalize(&na, a);
    MathVec3Normalize(&nb, b);
    const float d = MathVec3Dot(na, nb);
    // Obtuse angles are measured against the negated vector and subtracted from pi: d = -0.5 gives
    // pi - acos(0.5) = 3.1416 - 1.0472 = 2.0944.
    if (d < 0.0f) {
        float3 negated;
        MathVec3Negate(&negated, nb);
        return MATH_PI - MathAcosClamped(MathVec3Dot(na, negated));
    }
    return MathAcosClamped(d);
}

// Gives the axis and angle that turn from onto to when passed to MathMatrix4x3FromAxisAngle.
// Returns false, with both outputs unwritten, if either vector is shorter than 1e-6.
bool MathVec3RotationBetween(const float3& from, const float3& to, float3* axis, float* angle) {
    if (MathMagnitudeSq(from) < 1e-12f || MathMagnitudeSq(to) < 1e-12f) {
        return false;
    }
    float3 nf, nt;
    MathVec3Normalize(&nf, from);
    MathVec3Normalize(&nt, to);
    const float d = MathVec3Dot(nf, nt);
    // Near parallel, the cross product is too short to give a steady axis. The cut-off of 0.999 is
    // about 2.6 degrees, so smaller turns are reported as none, and those within 2.6 degrees of
    // opposite as exactly half a turn.
    if (d > 0.999f) {
        // Parallel: no turn; any axis will do.
        Perpendicular(axis, nf);
        *angle = 0.0f;
        return true;
    }
    if (d < -0.999f) {
        // Opposite: half a turn about any axis perpendicular to both.
        Perpendicular(axis, nf);
        *angle = MATH_PI;
        return true;
    }
    // With this library's angle sense, to x from is the positive axis.
    float3 cross;
    // For from = x and to = y this gives (0, 0, -1) and 90 degrees; MathMatrix4x3FromAxisAngle
    // then has m[1][0] = 1, which carries x to y. Swapping the operands would turn the other way.
    MathVec3Cross(&cross, nt, nf);
    MathVec3Normalize(axis, cross);
    *angle = MathAcosClamped(d);
    return true;
}

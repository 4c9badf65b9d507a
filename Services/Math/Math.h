// Vector, scalar and bit helpers of the engine's math service, inline wherever
// they are used. Matrix, approximation and geometry routines live in Matrix.h.
//
// All arithmetic is 32-bit float; results are meant to be bit-identical across
// machines, so the expressions keep the order of operations written here.
#pragma once

#include <cmath>

#include "Core/Basics/Error.h"
#include "Core/Basics/Types.h"

// ---------------------------------------------------------------------------
// Types. Their byte layout is part of several file formats (mesh files store
// matrices), so the sizes are fixed.

struct float2 {
    float x, y;
};

struct float3 {
    float x, y, z;
};

struct float4 {
    float x, y, z, w;
};

// Three rows of four floats, row-major. Columns 0-2 are the linear part,
// column 3 the translation. Points are column vectors: p' = M p, with an
// implicit fourth row (0, 0, 0, 1).
struct float4x3 {
    float m[3][4];

    float*       operator[](int row)       { return m[row]; }
    const float* operator[](int row) const { return m[row]; }
};

// Sixteen floats, row-major (element 4r + c is row r, column c). The transpose
// of the float4x3 convention: points are row vectors (p' = p M) and the
// translation sits in elements 12, 13 and 14.
struct float4x4 {
    float m[4][4];

    float*       operator[](int row)       { return m[row]; }
    const float* operator[](int row) const { return m[row]; }
};

// Integer rectangle, compared unsigned; x1 and y1 are exclusive.
struct Rect4u {
    u32 x0, y0, x1, y1;
};

// The cubic a t^3 + b t^2 + c t + d.
struct MathCubic {
    float a, b, c, d;
};

static_assert(sizeof(float2) == 8, "float2 layout");
static_assert(sizeof(float3) == 12, "float3 layout");
static_assert(sizeof(float4) == 16, "float4 layout");
static_assert(sizeof(float4x3) == 48, "float4x3 layout");
static_assert(sizeof(float4x4) == 64, "float4x4 layout");
static_assert(sizeof(Rect4u) == 16, "Rect4u layout");
static_assert(sizeof(MathCubic) == 16, "MathCubic layout");

// Table-driven approximations (Matrix.cpp), used by the fast normalisation.
void MathRsqrtApprox(float& value);
void MathSqrtApprox(float& value);

// ---------------------------------------------------------------------------
// Three-component vectors. The output may be one of the inputs.

inline void MathVec3Add(float3* out, const float3& a, const float3& b) {
    out->x = a.x + b.x;
    out->y = a.y + b.y;
    out->z = a.z + b.z;
}

inline void MathVec3Subtract(float3* out, const float3& a, const float3& b) {
    out->x = a.x - b.x;
    out->y = a.y - b.y;
    out->z = a.z - b.z;
}

// 0 - v, so a zero component stays +0.
inline void MathVec3Negate(float3* out, const float3& v) {
    out->x = 0.0f - v.x;
    out->y = 0.0f - v.y;
    out->z = 0.0f - v.z;
}

inline void MathVec3Scale(float3* out, const float3& v, float s) {
    out->x = v.x * s;
    out->y = v.y * s;
    out->z = v.z * s;
}

// a x b. Safe when out is one of the inputs.
inline void MathVec3Cross(float3* out, const float3& a, const float3& b) {
    const float x = a.y * b.z - a.z * b.y;
    const float y = a.z * b.x - a.x * b.z;
    const float z = a.x * b.y - a.y * b.x;
    out->x = x;
    out->y = y;
    out->z = z;
}

inline float MathVec3Dot(const float3& a, const float3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// a + (b - a) t
inline void MathVec3Lerp(float3* out, const float3& a, const float3& b, float t) {
    out->x = a.x + (b.x - a.x) * t;
    out->y = a.y + (b.y - a.y) * t;
    out->z = a.z + (b.z - a.z) * t;
}

inline float MathMagnitudeSq(const float3& v) {
    return v.x * v.x + v.y * v.y + v.z * v.z;
}

// Same as MathMagnitudeSq, under the name other modules use.
inline float MathVec3LengthSquared(const float3& v) {
    return MathMagnitudeSq(v);
}

inline bool MathVec3NotEqual(const float3& a, const float3& b) {
    return a.x != b.x || a.y != b.y || a.z != b.z;
}

// v / |v|. A vector whose squared length is zero (all components +0 or -0, or
// so small that the square underflows) gives the zero vector instead of
// dividing by zero.
inline void MathVec3Normalize(float3* out, const float3& v) {
    const float lengthSq = MathMagnitudeSq(v);
    if (lengthSq == 0.0f) {
        out->x = 0.0f;
        out->y = 0.0f;
        out->z = 0.0f;
        return;
    }
    const float length = std::sqrt(lengthSq);
    out->x = v.x / length;
    out->y = v.y / length;
    out->z = v.z / length;
}

inline void MathVec3NormalizeSelf(float3* v) {
    MathVec3Normalize(v, *v);
}

// v times the approximate reciprocal square root of its squared length. The
// approximation of 0 is finite, so the zero vector gives the zero vector.
inline void MathVec3NormalizeFast(float3* out, const float3& v) {
    float scale = v.x * v.x + v.y * v.y + v.z * v.z;
    MathRsqrtApprox(scale);
    out->x = v.x * scale;
    out->y = v.y * scale;
    out->z = v.z * scale;
}

// Unit normal of the triangle (a, b, c): (c - b) x (a - b), fast-normalised.
inline void MathTriangleNormal(float3* out, const float3& a, const float3& b, const float3& c) {
    float3 cb, ab, n;
    MathVec3Subtract(&cb, c, b);
    MathVec3Subtract(&ab, a, b);
    MathVec3Cross(&n, cb, ab);
    MathVec3NormalizeFast(out, n);
}

inline void MathVec3Divide(float3* out, const float3& v, float s) {
    out->x = v.x / s;
    out->y = v.y / s;
    out->z = v.z / s;
}

inline void MathVec3DivideSelf(float3* v, float s) {
    MathVec3Divide(v, *v, s);
}

// Approximate length with the table-driven square root.
inline float MathVec3LengthApprox(const float3& v) {
    float length = MathMagnitudeSq(v);
    MathSqrtApprox(length);
    return length;
}

// True when |v| >= length.
inline bool MathVec3LengthAtLeast(const float3& v, float length) {
    return std::sqrt(MathMagnitudeSq(v)) >= length;
}

// ---------------------------------------------------------------------------
// Two- and four-component vectors.

// Adds b into a and returns the sum.
inline float2 MathVec2AddTo(float2* a, const float2& b) {
    a->x = a->x + b.x;
    a->y = a->y + b.y;
    return *a;
}

inline void MathVec2Scale(float2* out, const float2& v, float s) {
    out->x = v.x * s;
    out->y = v.y * s;
}

inline void MathVec2Divide(float2* out, const float2& v, float s) {
    out->x = v.x / s;
    out->y = v.y / s;
}

inline void MathVec2DivideSelf(float2* v, float s) {
    MathVec2Divide(v, *v, s);
}

inline float MathVec2Dot(const float2& a, const float2& b) {
    return a.x * b.x + a.y * b.y;
}

// v / |v|; a vector of zero squared length stays zero.
inline void MathVec2Normalize(float2* out, const float2& v) {
    const float lengthSq = v.x * v.x + v.y * v.y;
    if (lengthSq == 0.0f) {
        out->x = 0.0f;
        out->y = 0.0f;
        return;
    }
    const float length = std::sqrt(lengthSq);
    out->x = v.x / length;
    out->y = v.y / length;
}

inline void MathVec2NormalizeSelf(float2* v) {
    MathVec2Normalize(v, *v);
}

inline void MathVec4Scale(float4* out, const float4& v, float s) {
    out->x = v.x * s;
    out->y = v.y * s;
    out->z = v.z * s;
    out->w = v.w * s;
}

inline void MathVec4Add(float4* out, const float4& a, const float4& b) {
    out->x = a.x + b.x;
    out->y = a.y + b.y;
    out->z = a.z + b.z;
    out->w = a.w + b.w;
}

// ---------------------------------------------------------------------------
// Scalars.

inline float MathFloatMin(float a, float b) { return a < b ? a : b; }
inline float MathFloatMax(float a, float b) { return a > b ? a : b; }
inline float MathFloatAbs(float v) { return std::fabs(v); }

// 0 for 0 (either sign), else 1 or -1.
inline float MathFloatSign(float v) {
    if (v > 0.0f) return 1.0f;
    if (v < 0.0f) return -1.0f;
    return 0.0f;
}

inline float MathAsin(float v) { return std::asin(v); }
inline float MathAcos(float v) { return std::acos(v); }

// asin and acos of the argument clamped to [-1, 1].
inline float MathAsinClamped(float v) {
    return std::asin(v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v));
}
inline float MathAcosClamped(float v) {
    return std::acos(v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v));
}

// Any type with 32-bit integer members x and y (a pair of coordinates).
template <typename T>
inline bool MathInt2Equal(const T& a, const T& b) {
    static_assert(sizeof(a.x) == 4 && sizeof(a.y) == 4, "pairs of 32-bit integers");
    return a.x == b.x && a.y == b.y;
}

// Cubic through the segment p1-p2 of the Catmull-Rom spline over p0..p3.
inline void MathCatmullRomSetup(MathCubic* out, float p0, float p1, float p2, float p3) {
    out->a = (-p0 + 3.0f * p1 - 3.0f * p2 + p3) / 2.0f;
    out->b = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
    out->c = (p2 - p0) / 2.0f;
    out->d = p1;
}

inline float MathCubicEval(const MathCubic& cubic, float t) {
    return ((cubic.a * t + cubic.b) * t + cubic.c) * t + cubic.d;
}

// Intersection of two rectangles, unsigned; an empty result (x0 >= x1 or
// y0 >= y1) is left as it comes out.
inline void RectIntersect(Rect4u* out, const Rect4u& a, const Rect4u& b) {
    const u32 x0 = a.x0 > b.x0 ? a.x0 : b.x0;
    const u32 y0 = a.y0 > b.y0 ? a.y0 : b.y0;
    const u32 x1 = a.x1 < b.x1 ? a.x1 : b.x1;
    const u32 y1 = a.y1 < b.y1 ? a.y1 : b.y1;
    out->x0 = x0;
    out->y0 = y0;
    out->x1 = x1;
    out->y1 = y1;
}

// ---------------------------------------------------------------------------
// Bits and multiples.

// Index of the highest set bit (floor of log2); 0 for 0.
inline u32 MathHighBit(u32 value) {
    return 31u - u32(__builtin_clz(value | 1u));
}

// Index of the lowest set bit; 31 for 0.
inline u32 MathLowBit(u32 value) {
    return u32(__builtin_ctz(value | 0x80000000u));
}

// True when at most one bit is set.
inline bool MathIsPow2(u32 value) {
    return (value & (value - 1u)) == 0;
}

// The value of the lowest set bit (0 for 0).
inline u32 MathLowBitValue(u32 value) {
    return value & ~(value - 1u);
}

// value rounded up to a multiple of a non-zero power of two.
inline u32 MathNextMultiplePow2(u32 value, u32 multiple) {
    ASSERT(multiple);
    ASSERT(MathIsPow2(multiple));
    return (value + multiple - 1u) & (0u - multiple);
}

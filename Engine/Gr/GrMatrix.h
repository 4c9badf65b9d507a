// The graphics core's affine matrix record and its routines.
//
// A GrTransformMatrix is three rows of four floats with column vectors:
// x' = m00 x + m01 y + m02 z + m03 (y', z' from rows 1 and 2), the implicit
// fourth row (0, 0, 0, 1). In a product A x B, B is applied first. A word of
// classification flags lets callers pick cheap inverses and skip roots; the
// flags are conservative (a product carries the union of its factors').
#pragma once

#include "Core/Basics/Types.h"
#include "Services/Math/Math.h"

enum EGrMatrixFlags : u32 {
    GR_MATRIX_ROTATION          = 0x1,   // an off-diagonal 3x3 element is non-zero
    GR_MATRIX_SCALE             = 0x2,   // a row of the 3x3 part is not unit length
    GR_MATRIX_NON_UNIFORM_SCALE = 0x4,   // the rows differ in length (with SCALE)
    GR_MATRIX_SHEAR             = 0x8,   // set by the projection builders only
    GR_MATRIX_ORTHOGRAPHIC      = 0x10,  // projection record whose third row is depth
};

enum EGrMatrixStrip : u32 {
    GR_MATRIX_STRIP_TRANSLATION = 0x1,
    GR_MATRIX_STRIP_ROTATION    = 0x2,
    GR_MATRIX_STRIP_SCALE       = 0x4,
};

struct GrTransformMatrix {
    float m[3][4];
    u32   flags;
};
static_assert(sizeof(GrTransformMatrix) == 52, "three rows of four floats and a flags word");

// Squared-length tolerance of the classification.
constexpr float GR_MATRIX_CLASSIFY_TOLERANCE = 0.01f;

void GrMatrixIdentity(GrTransformMatrix* out);
// Rows copied; the flags word stored as given.
void GrMatrixSetRows(GrTransformMatrix* out, const float4* x, const float4* y, const float4* z,
                     u32 flags);
// Rows copied; flags classified.
void GrMatrixFromRows(GrTransformMatrix* out, const float4* x, const float4* y, const float4* z);
// u row (a, b, offset), v row (c, d, offset): rows (a, b, 0, ou), (c, d, 0, ov),
// (0, 0, 1, 0), classified in two dimensions.
void GrMatrixFromTextureRows(GrTransformMatrix* out, const float3* u, const float3* v);
// Flags of the 3x3 part by the classification rule.
u32 GrMatrixClassify(const GrTransformMatrix& matrix);

// out = a x b (b first); flags a | b. out must not be an input.
GrTransformMatrix* GrMatrixMultiply(GrTransformMatrix* out, const GrTransformMatrix* a,
                                    const GrTransformMatrix* b);
// out = a x R, R given by rows and flags.
void GrMatrixMultiplyRows(GrTransformMatrix* out, const GrTransformMatrix* a, const float4* x,
                          const float4* y, const float4* z, u32 flags);
// out = R x b.
void GrMatrixRowsMultiply(GrTransformMatrix* out, const float4* x, const float4* y, const float4* z,
                          u32 flags, const GrTransformMatrix* b);
// 3x3 part of a; translation a.R v + a.t (a x T(v)).
void GrMatrixMultiplyTranslation(GrTransformMatrix* out, const GrTransformMatrix* a, const float3* v);
// 3x3 part of a; translation a.t + v (T(v) x a).
void GrMatrixTranslationMultiply(GrTransformMatrix* out, const float3* v, const GrTransformMatrix* a);

// General inverse in place, the math library's MathAffineInvert (cofactors
// divided by the determinant). A 3x3 determinant not above 1e-8 (every mirror
// included) gives twelve zeros. Flags unchanged.
void GrMatrixInvert(GrTransformMatrix* matrix);
// Inverse of rotation x uniform scale + translation, in place. Flags unchanged.
void GrMatrixInvertRigid(GrTransformMatrix* matrix);
// The inverse applied to a point or a direction (no non-uniform scale).
void GrMatrixInverseTransformPoint(const GrTransformMatrix* matrix, float3* out, float x, float y,
                                   float z);
void GrMatrixInverseTransformVector(const GrTransformMatrix* matrix, float3* out, float x, float y,
                                    float z);
// 3x3 part times the vector.
void GrMatrixRotateVector(const GrTransformMatrix* matrix, float3* out, const float3* in);
// Transforms a point (3x3 part and translation).
void GrMatrixTransformPoint(const GrTransformMatrix* matrix, float3* out, const float3* in);
// Largest row length (approximate root); exactly 1 without GR_MATRIX_SCALE.
float GrMatrixGetMaxScale(const GrTransformMatrix* matrix);
// Removes translation, rotation and/or scale (GR_MATRIX_STRIP_*), in place.
void GrMatrixStrip(GrTransformMatrix* matrix, u32 mask);
void GrMatrixTranspose3x3(GrTransformMatrix* matrix);
// View-style matrix at origin looking along forward (a unit vector).
void GrMatrixLookDirection(GrTransformMatrix* out, const float3* origin, const float3* forward,
                           const float3* up);

// Row-vector 4x4 form (the transpose, fourth column (0, 0, 0, 1)).
void GrMatrixTo4x4(float4x4* out, const GrTransformMatrix& matrix);

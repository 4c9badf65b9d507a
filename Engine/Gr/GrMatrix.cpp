// Affine matrix routines of the graphics core. Every routine is straight-line
// float code on caller-provided records: nothing allocates, nothing locks.
#include "Engine/Gr/GrMatrix.h"

#include <cmath>

#include "Core/Basics/Error.h"
#include "Services/Math/Matrix.h"

namespace {

// Builds, multiplies, inverts, applies and strips 3x4 matrices that carry classification flags
// beside their elements. Builders either classify the rows or store the caller's flags, and
// products merge the flags of their factors. Later routines use the flags to decide which work can
// be skipped, so elements and flags must change together. The full products write their output
// while still reading the factors, so the output must be a separate record there; the two
// translation products also work in place.
inline void Multiply3x4(float out[3][4], const float a[3][4], const float b[3][4]) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
        out[r][3] = a[r][0] * b[0][3] + a[r][1] * b[1][3] + a[r][2] * b[2][3] + a[r][3];
    }
}

inline void RowsToArray(float out[3][4], const float4* x, const float4* y, const float4* z) {
    const float4* rows[3] = {x, y, z};
    for (int r = 0; r < 3; ++r) {
        out[r][0] = rows[r]->x;
        out[r][1] = rows[r]->y;
        out[r][2] = rows[r]->z;
        out[r][3] = rows[r]->w;
    }
}

inline float RowLengthSq(const float row[4]) {
    return row[0] * row[0] + row[1] * row[1] + row[2] * row[2];
}

}  // namespace

void GrMatrixIdentity(GrTransformMatrix* out) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            out->m[r][c] = r == c ? 1.0f : 0.0f;
    out->flags = 0;
}

// The flags must describe the rows given, because other routines branch on them without looking at
// the elements: rows of length 2 stored without GR_MATRIX_SCALE make GrMatrixGetMaxScale return 1.
void GrMatrixSetRows(GrTransformMatrix* out, const float4* x, const float4* y, const float4* z,
                     u32 flags) {
    RowsToArray(out->m, x, y, z);
    out->flags = flags;
}

u32 GrMatrixClassify(const GrTransformMatrix& matrix) {
    const auto& m = matrix.m;
    u32 flags = 0;
    if (m[0][1] != 0.0f || m[0][2] != 0.0f || m[1][0] != 0.0f || m[1][2] != 0.0f ||
        m[2][0] != 0.0f || m[2][1] != 0.0f)
        flags |= GR_MATRIX_ROTATION;
    const float tol = GR_MATRIX_CLASSIFY_TOLERANCE;
    // Squared lengths save the roots. Rows of 1.008 still count as unit length; a scale of 2 gives
    // 4, 4, 4 and sets GR_MATRIX_SCALE alone; a diagonal of 1, 1, 2 gives 1, 1, 4 and sets the
    // non-uniform flag too.
    float l0 = RowLengthSq(m[0]), l1 = RowLengthSq(m[1]), l2 = RowLengthSq(m[2]);
    if (std::fabs(l0 - 1.0f) <= tol && std::fabs(l1 - 1.0f) <= tol && std::fabs(l2 - 1.0f) <= tol)
        return flags;
    flags |= GR_MATRIX_SCALE;
    if (std::fabs(l0 - l1) > tol || std::fabs(l0 - l2) > tol)
        flags |= GR_MATRIX_NON_UNIFORM_SCALE;
    return flags;
}

void GrMatrixFromRows(GrTransformMatrix* out, const float4* x, const float4* y, const float4* z) {
    RowsToArray(out->m, x, y, z);
    out->flags = GrMatrixClassify(*out);
}

void GrMatrixFromTextureRows(GrTransformMatrix* out, const float3* u, const float3* v) {
    const float a = u->x, b = u->y, c = v->x, d = v->y;
    auto& m = out->m;
    m[0][0] = a;    m[0][1] = b;    m[0][2] = 0.0f; m[0][3] = u->z;
    m[1][0] = c;    m[1][1] = d;    m[1][2] = 0.0f; m[1][3] = v->z;
    m[2][0] = 0.0f; m[2][1] = 0.0f; m[2][2] = 1.0f; m[2][3] = 0.0f;
    u32 flags = 0;
    if (b != 0.0f || c != 0.0f)
        flags |= GR_MATRIX_ROTATION;
    const float tol = GR_MATRIX_CLASSIFY_TOLERANCE;
    // Only the u and v rows are measured. A texture scale of 2 in both gives l0 = l1 = 4, uniform
    // here even though the third row keeps length 1; GrMatrixClassify would call the same matrix
    // non-uniform.
    float l0 = a * a + b * b, l1 = c * c + d * d;
    if (std::fabs(l0 - 1.0f) > tol || std::fabs(l1 - 1.0f) > tol) {
        flags |= GR_MATRIX_SCALE;
        if (std::fabs(l0 - l1) > tol)
            flags |= GR_MATRIX_NON_UNIFORM_SCALE;
    }
    out->flags = flags;
}

GrTransformMatrix* GrMatrixMultiply(GrTransformMatrix* out, const GrTransformMatrix* a,
                                    const GrTransformMatrix* b) {
    ASSERT(out != a && out != b);
    Multiply3x4(out->m, a->m, b->m);
    // The union may keep a flag the product no longer needs: scale 2 times scale 0.5 gives unit
    // rows still marked GR_MATRIX_SCALE.
    out->flags = a->flags | b->flags;
    return out;
}

void GrMatrixMultiplyRows(GrTransformMatrix* out, const GrTransformMatrix* a, const float4* x,
                          const float4* y, const float4* z, u32 flags) {
    ASSERT(out != a);
    // The rows are copied before out is written, so x, y and z may point into out; only a has to
    // be separate.
    float rows[3][4];
    RowsToArray(rows, x, y, z);
    Multiply3x4(out->m, a->m, rows);
    out->flags = a->flags | flags;
}

void GrMatrixRowsMultiply(GrTransformMatrix* out, const float4* x, const float4* y, const float4* z,
                          u32 flags, const GrTransformMatrix* b) {
    ASSERT(out != b);
    float rows[3][4];
    RowsToArray(rows, x, y, z);
    Multiply3x4(out->m, rows, b->m);
    out->flags = b->flags | flags;
}

void GrMatrixMultiplyTranslation(GrTransformMatrix* out, const GrTransformMatrix* a, const float3* v) {
    float3 t = *v;  // out may alias a here: read the vector first
    for (int r = 0; r < 3; ++r) {
        const float* row = a->m[r];
        // Computed before the row is written, which lets out and a be the same record.
        float translation = row[0] * t.x + row[1] * t.y + row[2] * t.z + row[3];
        out->m[r][0] = row[0];
        out->m[r][1] = row[1];
        out->m[r][2] = row[2];
        out->m[r][3] = translation;
    }
    out->flags = a->flags;
}

void GrMatrixTranslationMultiply(GrTransformMatrix* out, const float3* v, const GrTransformMatrix* a) {
    const float t[3] = {v->x, v->y, v->z};
    for (int r = 0; r < 3; ++r) {
        out->m[r][0] = a->m[r][0];
        out->m[r][1] = a->m[r][1];
        out->m[r][2] = a->m[r][2];
        out->m[r][3] = a->m[r][3] + t[r];
    }
    out->flags = a->flags;
}

void GrMatrixInvert(GrTransformMatrix* matrix) { MathAffineInvert(matrix->m); }

void GrMatrixInvertRigid(GrTransformMatrix* matrix) {
    ASSERT(!(matrix->flags & (GR_MATRIX_NON_UNIFORM_SCALE | GR_MATRIX_SHEAR)));
    auto& m = matrix->m;
    // The inverse of a rotation scaled by s is its transpose divided by s squared, and with a
    // uniform scale any row's squared length is s squared. For s = 2, no rotation and translation
    // (6, 0, 0), the factor is 0.25: the diagonal becomes 0.5 and the translation -(2 x 6) x 0.25
    // = -3.
    const float scale = 1.0f / RowLengthSq(m[0]);
    GrMatrixTranspose3x3(matrix);
    // Saved because the loop overwrites the translation column while later rows still need the old
    // values.
    const float tx = m[0][3], ty = m[1][3], tz = m[2][3];
    for (int r = 0; r < 3; ++r)
        m[r][3] = -(m[r][0] * tx + m[r][1] * ty + m[r][2] * tz);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            m[r][c] *= scale;
}

static void InverseApply(const GrTransformMatrix* matrix, float3* out, float dx, float dy, float dz) {
    ASSERT(!(matrix->flags & GR_MATRIX_NON_UNIFORM_SCALE));
    const auto& m = matrix->m;
    // Multiplies by the transpose, which is the inverse of a pure rotation. A uniform scale s
    // leaves the result s squared times too large, which the division by a column's squared length
    // takes out.
    float x = m[0][0] * dx + m[1][0] * dy + m[2][0] * dz;
    float y = m[0][1] * dx + m[1][1] * dy + m[2][1] * dz;
    float z = m[0][2] * dx + m[1][2] * dy + m[2][2] * dz;
    if (matrix->flags & GR_MATRIX_SCALE) {
        const float lengthSq = m[0][0] * m[0][0] + m[1][0] * m[1][0] + m[2][0] * m[2][0];
        x /= lengthSq;
        y /= lengthSq;
        z /= lengthSq;
    }
    out->x = x;
    out->y = y;
    out->z = z;
}

void GrMatrixInverseTransformPoint(const GrTransformMatrix* matrix, float3* out, float x, float y,
                                   float z) {
    InverseApply(matrix, out, x - matrix->m[0][3], y - matrix->m[1][3], z - matrix->m[2][3]);
}

void GrMatrixInverseTransformVector(const GrTransformMatrix* matrix, float3* out, float x, float y,
                                    float z) {
    InverseApply(matrix, out, x, y, z);
}

void GrMatrixRotateVector(const GrTransformMatrix* matrix, float3* out, const float3* in) {
    const auto& m = matrix->m;
    // Copied so that out and in may be the same vector.
    const float3 v = *in;
    out->x = m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z;
    out->y = m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z;
    out->z = m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z;
}

void GrMatrixTransformPoint(const GrTransformMatrix* matrix, float3* out, const float3* in) {
    const auto& m = matrix->m;
    const float3 v = *in;
    out->x = m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z + m[0][3];
    out->y = m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z + m[1][3];
    out->z = m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z + m[2][3];
}

float GrMatrixGetMaxScale(const GrTransformMatrix* matrix) {
    if (!(matrix->flags & GR_MATRIX_SCALE))
        return 1.0f;
    // Row 0 stands for all rows unless the non-uniform flag is set. The largest squared length is
    // found first, so one root is enough.
    float lengthSq = RowLengthSq(matrix->m[0]);
    if (matrix->flags & GR_MATRIX_NON_UNIFORM_SCALE) {
        lengthSq = MathFloatMax(lengthSq, RowLengthSq(matrix->m[1]));
        lengthSq = MathFloatMax(lengthSq, RowLengthSq(matrix->m[2]));
    }
    MathSqrtApprox(lengthSq);
    return lengthSq;
}

void GrMatrixStrip(GrTransformMatrix* matrix, u32 mask) {
    auto& m = matrix->m;
    if (mask & GR_MATRIX_STRIP_ROTATION) {
        // The 3x3 part becomes a diagonal: ones when scale goes too, otherwise the row lengths.
        // Row (0, -2, 0) leaves 2, so a mirrored axis comes back positive.
        float diag[3] = {1.0f, 1.0f, 1.0f};
        if (!(mask & GR_MATRIX_STRIP_SCALE)) {
            for (int r = 0; r < 3; ++r) {
                diag[r] = RowLengthSq(m[r]);
                MathSqrtApprox(diag[r]);
            }
        }
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m[r][c] = r == c ? diag[r] : 0.0f;
    } else if (mask & GR_MATRIX_STRIP_SCALE) {
        for (int r = 0; r < 3; ++r) {
            float scale = RowLengthSq(m[r]);
            MathRsqrtApprox(scale);
            m[r][0] *= scale;
            m[r][1] *= scale;
            m[r][2] *= scale;
        }
    }
    if (mask & GR_MATRIX_STRIP_TRANSLATION) {
        m[0][3] = 0.0f;
        m[1][3] = 0.0f;
        m[2][3] = 0.0f;
    }
    // Only the flags of what was removed are cleared. With rotation stripped alone GR_MATRIX_SCALE
    // stays, because the lengths live on in the diagonal.
    if (mask & GR_MATRIX_STRIP_SCALE)
        matrix->flags &= ~u32(GR_MATRIX_SCALE | GR_MATRIX_NON_UNIFORM_SCALE);
    if (mask & GR_MATRIX_STRIP_ROTATION)
        matrix->flags &= ~u32(GR_MATRIX_ROTATION);
}

// The fourth column and the flags stay as they are; GrMatrixInvertRigid reads the translation
// after this call.
void GrMatrixTranspose3x3(GrTransformMatrix* matrix) {
    auto& m = matrix->m;
    float t;
    t = m[0][1]; m[0][1] = m[1][0]; m[1][0] = t;
    t = m[0][2]; m[0][2] = m[2][0]; m[2][0] = t;
    t = m[1][2]; m[1][2] = m[2][1]; m[2][1] = t;
}

void GrMatrixLookDirection(GrTransformMatrix* out, const float3* origin, const float3* forward,
                           const float3* up) {
    const float3 o = *origin, f = *forward;
    // up need not be perpendicular to forward, since u is rebuilt from forward and s, but it must
    // not be parallel to it, where the cross product is zero. Forward (0, 0, 1) and up (0, 1, 0)
    // give s = (1, 0, 0) and u = (0, 1, 0).
    float3 s, u;
    MathVec3Cross(&s, *up, f);
    MathVec3Normalize(&s, s);
    MathVec3Cross(&u, f, s);
    MathVec3Normalize(&u, u);
    const float3* rows[3] = {&s, &u, &f};
    for (int r = 0; r < 3; ++r) {
        out->m[r][0] = rows[r]->x;
        out->m[r][1] = rows[r]->y;
        out->m[r][2] = rows[r]->z;
        out->m[r][3] = -MathVec3Dot(*rows[r], o);
    }
    out->flags = GR_MATRIX_ROTATION;
}

void GrMatrixTo4x4(float4x4* out, const GrTransformMatrix& matrix) {
    // Columns become rows, so the translation lands in out->m[3][0..2].
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 3; ++r)
            out->m[c][r] = matrix.m[r][c];
        out->m[c][3] = c == 3 ? 1.0f : 0.0f;
    }
}

// Matrix routines: conventions, composition order, Euler angles, inversion.
//
// Sections:
// [SECTION] Helpers
// [SECTION] Conventions and composition
// [SECTION] Inversion
// [SECTION] Builders and decompositions
#include <cmath>

#include "Services/Math/Matrix.h"
#include "Support/TestSupport.h"

// ---------------------------------------------------------------------------
// [SECTION] Helpers

namespace {

constexpr float PI = 3.14159265358979f;
// Multiplying by this turns degrees into radians, the unit of the angles passed to the matrix
// routines.
constexpr float DEG = PI / 180.0f;

void ExpectNear3(const float3& v, float x, float y, float z, float tol = 1e-6f) {
    EXPECT_NEAR(v.x, x, tol);
    EXPECT_NEAR(v.y, y, tol);
    EXPECT_NEAR(v.z, z, tol);
}

// A tolerance of 0 asks for equal values, though -0 still matches 0. The row and column are added
// to the message, since the values alone would not show which element failed.
void ExpectNear4x3(const float4x3& a, const float4x3& b, float tol = 1e-6f) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(a[r][c], b[r][c], tol) << r << "," << c;
}

void ExpectNear4x4(const float4x4& a, const float4x4& b, float tol = 1e-6f) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(a[r][c], b[r][c], tol) << r << "," << c;
}

// Taking a flat pointer lets one helper serve both the 12 and the 16 element matrices. NaN is not
// equal to 0, so a NaN left in the matrix fails as well.
void ExpectAllZero(const float* m, int count) {
    for (int i = 0; i < count; ++i) EXPECT_EQ(m[i], 0.0f) << i;
}

// The arguments read row by row as the matrix is written on paper, so a3, b3 and c3 are the
// translation.
float4x3 Rows(float a0, float a1, float a2, float a3, float b0, float b1, float b2, float b3,
              float c0, float c1, float c2, float c3) {
    return float4x3{{{a0, a1, a2, a3}, {b0, b1, b2, b3}, {c0, c1, c2, c3}}};
}

// The elementary rotations, in this library's angle sense.
float4x3 Rz(float a) {
    // The sine is positive in the upper right, so for column vectors a positive angle turns x
    // towards -y. At 90 degrees (1, 0, 0) becomes (0, -1, 0).
    return Rows(std::cos(a), std::sin(a), 0, 0, -std::sin(a), std::cos(a), 0, 0, 0, 0, 1, 0);
}
float4x3 Rx(float a) {
    // At 90 degrees this takes y to -z and z to y.
    return Rows(1, 0, 0, 0, 0, std::cos(a), std::sin(a), 0, 0, -std::sin(a), std::cos(a), 0);
}
float4x3 Ry(float a) {
    // At 90 degrees this takes x to z and z to -x.
    return Rows(std::cos(a), 0, -std::sin(a), 0, 0, 1, 0, 0, std::sin(a), 0, std::cos(a), 0);
}

// A general affine matrix with determinant well away from zero.
float4x3 General() {
    float4x3 m;
    // The uniform scale gives the matrix a determinant of 1.5 cubed, or 3.375. The shear below can
    // change that by at most 0.25 * 2.25, so it stays above 2.8 and well clear of the limit for
    // inversion.
    MathMatrix4x3FromEulerScaled(&m, 1.5f, float3{3.0f, -2.0f, 7.0f}, 0.3f, -1.1f, 2.0f);
    m[0][1] += 0.25f;  // add some shear
    // With the shear the columns are no longer perpendicular, so an inverse that merely transposed
    // and rescaled would be caught by the tests that use this matrix.
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// [SECTION] Conventions and composition

TEST(MathMatrix, LayoutSizes) {
    // The sizes show that there is no padding, which the flat element access below and in
    // ExpectAllZero depends on.
    EXPECT_EQ(sizeof(float3), 12u);
    EXPECT_EQ(sizeof(float4x3), 48u);
    EXPECT_EQ(sizeof(float4x4), 64u);
    float4x3 m;
    MathMatrix4x3Translation(&m, float3{1, 2, 3});
    const float* f = &m.m[0][0];
    EXPECT_EQ(f[3], 1.0f);   // translation in the fourth column of each row
    EXPECT_EQ(f[7], 2.0f);
    EXPECT_EQ(f[11], 3.0f);
}

TEST(MathMatrix, IdentityCopyTranslationTranspose) {
    float4x3 m;
    MathMatrix4x3Identity(&m);
    ExpectNear4x3(m, Rows(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0), 0);

    const float4x3 src = Rows(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
    float4x3 copy;
    // The function returns its destination pointer, which allows the call to be used inside
    // another expression.
    EXPECT_EQ(MathMatrix4x3Copy(&copy, src), &copy);
    ExpectNear4x3(copy, src, 0);

    // Only the 3x3 part is transposed. The fourth column 4, 8, 12 stays in place, so the result is
    // not the inverse of a rotation that also translates.
    MathMatrix4x3Transpose3x3(&copy);
    ExpectNear4x3(copy, Rows(1, 5, 9, 4, 2, 6, 10, 8, 3, 7, 11, 12), 0);

    float4x4 q = {{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}}};
    MathMatrix4x4Transpose(&q);
    EXPECT_EQ(q[0][1], 5.0f);
    EXPECT_EQ(q[3][0], 4.0f);
    // The 4x4 version swaps all rows and columns, the last ones included: 14 came from row 3,
    // column 1.
    EXPECT_EQ(q[1][3], 14.0f);
    EXPECT_EQ(q[2][2], 11.0f);

    float4x4 id;
    MathMatrix4x4Identity(&id);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(id[r][c], r == c ? 1.0f : 0.0f);
}

TEST(MathMatrix, TransformPointUsesColumnVectors) {
    const float4x3 m = Rows(1, 2, 3, 10, 4, 5, 6, 20, 7, 8, 9, 30);
    float3 out;
    // Each output is one row times (x, y, z, 1), so for x that is 1 * 1 + 2 * -1 + 3 * 2 + 10 =
    // 15.
    MathMatrix4x3TransformPoint(m, &out, float3{1, -1, 2});
    EXPECT_EQ(out.x, 1 - 2 + 6 + 10.0f);
    EXPECT_EQ(out.y, 4 - 5 + 12 + 20.0f);
    EXPECT_EQ(out.z, 7 - 8 + 18 + 30.0f);

    float3 p = {1, -1, 2};
    // Every row reads all three input components, so the function must finish reading p before it
    // writes p.x.
    MathMatrix4x3TransformPoint(m, &p, p);  // output may be the input
    EXPECT_EQ(p.x, out.x);
    EXPECT_EQ(p.z, out.z);
}

TEST(MathMatrix, EulerZOnlyMapsXToMinusY) {
    float4x3 m;
    // The angle order in the calls is z, x, y, not x, y, z. It follows the order in which the
    // rotations are applied.
    MathMatrix4x3FromEuler(&m, 90 * DEG, 0, 0);
    float3 out;
    MathMatrix4x3TransformPoint(m, &out, float3{1, 0, 0});
    ExpectNear3(out, 0, -1, 0);
    EXPECT_EQ(m[0][3], 0.0f);
    EXPECT_EQ(m[1][3], 0.0f);
    EXPECT_EQ(m[2][3], 0.0f);
}

TEST(MathMatrix, EulerSingleAxesByHand) {
    struct Case {
        // The fields follow the argument order of MathMatrix4x3FromEuler; exchanging x and y here
        // would go unnoticed by the compiler.
        float z, x, y;
        float3 in, want;
    } cases[] = {
        {0, 90 * DEG, 0, {0, 1, 0}, {0, 0, -1}},  // x: (0, cx, sx) . p / (0, -sx, cx) . p
        {0, 90 * DEG, 0, {0, 0, 1}, {0, 1, 0}},
        {0, 0, 90 * DEG, {1, 0, 0}, {0, 0, 1}},    // y: rows (cy, 0, -sy), (0, 1, 0), (sy, 0, cy)
        {0, 0, 90 * DEG, {0, 0, 1}, {-1, 0, 0}},
        {180 * DEG, 0, 0, {1, 2, 3}, {-1, -2, 3}},
        // z first, then x: (1,0,0) -z90-> (0,-1,0) -x90-> (0,0,1)
        {90 * DEG, 90 * DEG, 0, {1, 0, 0}, {0, 0, 1}},
        // z, x, then y: (1,0,0) -> (0,-1,0) -> (0,0,1) -y90-> (-1,0,0)
        {90 * DEG, 90 * DEG, 90 * DEG, {1, 0, 0}, {-1, 0, 0}},
    };
    for (const Case& c : cases) {
        float4x3 m;
        MathMatrix4x3FromEuler(&m, c.z, c.x, c.y);
        float3 out;
        MathMatrix4x3TransformPoint(m, &out, c.in);
        ExpectNear3(out, c.want.x, c.want.y, c.want.z);
    }
}

// The Euler matrix is Ry Rx Rz: z acts first, then x, then y.
TEST(MathMatrix, EulerEqualsComposedElementaryRotations) {
    const float angles[][3] = {{0.3f, -1.1f, 2.0f}, {-2.5f, 0.7f, -0.4f}, {1.0f, 1.0f, 1.0f}};
    for (const auto& a : angles) {
        float4x3 zx, zxy, euler;
        // The operand that acts first comes first, so this is z followed by x, and the y rotation
        // is added as the second operand of the next call. As a matrix product on column vectors
        // the factors stand in reverse order.
        MathMatrix4x3Multiply(&zx, Rz(a[0]), Rx(a[1]));
        MathMatrix4x3Multiply(&zxy, zx, Ry(a[2]));
        MathMatrix4x3FromEuler(&euler, a[0], a[1], a[2]);
        ExpectNear4x3(euler, zxy);
    }
}

TEST(MathMatrix, Multiply4x3AppliesFirstOperandFirst) {
    float4x3 t, r, m;
    MathMatrix4x3Translation(&t, float3{1, 0, 0});
    MathMatrix4x3FromEuler(&r, 90 * DEG, 0, 0);
    // The same two matrices are combined in both orders, and the origin tells them apart: it only
    // moves when the translation comes before the rotation.
    MathMatrix4x3Multiply(&m, t, r);
    float3 out;
    MathMatrix4x3TransformPoint(m, &out, float3{0, 0, 0});
    ExpectNear3(out, 0, -1, 0);  // translated first, then rotated

    MathMatrix4x3Multiply(&m, r, t);
    MathMatrix4x3TransformPoint(m, &out, float3{0, 0, 0});
    ExpectNear3(out, 1, 0, 0);   // rotated (no effect on the origin), then translated

    // Exact element rule: m[r][c] = sum b[r][k] a[k][c], plus b[r][3] in column 3.
    const float4x3 a = Rows(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
    const float4x3 b = Rows(2, 0, 1, 1, 0, 1, 0, -1, 1, 1, 1, 0);
    MathMatrix4x3Multiply(&m, a, b);
    // The top left element is 2 * 1 + 0 * 5 + 1 * 9 = 11, and the top right one is 2 * 4 + 0 * 8 +
    // 1 * 12 + 1 = 21, where the last 1 is b's own translation.
    ExpectNear4x3(m, Rows(11, 14, 17, 21, 5, 6, 7, 7, 15, 18, 21, 24), 0);
}

TEST(MathMatrix, Multiply4x4RowVectorsAppliesFirstOperandFirst) {
    float4x3 t3, r3;
    MathMatrix4x3Translation(&t3, float3{1, 0, 0});
    MathMatrix4x3FromEuler(&r3, 90 * DEG, 0, 0);
    float4x4 t, r, m;
    // The 4x4 matrices work on row vectors, so the conversion transposes: the translation moves
    // from the fourth column to the fourth row, and the column (0, 0, 0, 1) is added.
    MathMatrix4x4From4x3(&t, t3);
    MathMatrix4x4From4x3(&r, r3);
    EXPECT_EQ(t[3][0], 1.0f);  // translation in elements 12..14
    EXPECT_EQ(t.m[0][3], 0.0f);
    EXPECT_EQ(t.m[3][3], 1.0f);
    // For row vectors the plain product t * r already applies t first, so the argument order means
    // the same as in the 4x3 version although the element rule differs.
    MathMatrix4x4Multiply(&m, t, r);
    // Row vector (0, 0, 0, 1) times m.
    ExpectNear3(float3{m[3][0], m[3][1], m[3][2]}, 0, -1, 0);
    EXPECT_EQ(m[3][3], 1.0f);

    const float4x4 a = {{{1, 2, 0, 0}, {0, 1, 0, 0}, {0, 0, 2, 0}, {3, 4, 5, 1}}};
    const float4x4 b = {{{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    MathMatrix4x4Multiply(&m, a, b);
    const float4x4 want = {{{2, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 2, 0}, {4, 3, 5, 1}}};
    // b exchanges x and y, so each row of a has its first two values swapped: the translation (3,
    // 4, 5) becomes (4, 3, 5).
    ExpectNear4x4(m, want, 0);
}

// Multiplying and then converting must equal converting and then multiplying. This ties the
// column-vector and row-vector conventions together, so a change to one multiply or to the
// conversion alone breaks the test.
TEST(MathMatrix, ConvertingAgreesWithBothMultiplies) {
    const float4x3 a = General();
    float4x3 b, m3;
    MathMatrix4x3FromEuler(&b, -0.7f, 0.2f, 1.3f);
    MathMatrix4x3SetTranslation(&b, float3{-4, 5, 0.5f});
    MathMatrix4x3Multiply(&m3, a, b);
    float4x4 a4, b4, m4, m3as4;
    MathMatrix4x4From4x3(&a4, a);
    MathMatrix4x4From4x3(&b4, b);
    MathMatrix4x4Multiply(&m4, a4, b4);
    MathMatrix4x4From4x3(&m3as4, m3);
    ExpectNear4x4(m4, m3as4, 1e-5f);

    float4x3 back;
    // Going back drops the last column, which loses nothing here because the product of two affine
    // matrices still has (0, 0, 0, 1) there.
    MathMatrix4x3From4x4(&back, m4);
    ExpectNear4x3(back, m3, 1e-5f);
}

// An element of the product needs a full row and column of the operands, so writing into one of
// them would corrupt later elements. Both multiplies assert on this, unlike
// MathMatrix4x3TransformPoint, which accepts its input as output.
TEST(MathMatrixDeathTest, MultiplyDestinationMustDifferFromOperands) {
    float4x3 a, b;
    MathMatrix4x3Identity(&a);
    MathMatrix4x3Identity(&b);
    EXPECT_ENGINE_ASSERT(MathMatrix4x3Multiply(&a, a, b), "m != &a");
    EXPECT_ENGINE_ASSERT(MathMatrix4x3Multiply(&b, a, b), "m != &b");
    float4x4 c, d;
    MathMatrix4x4Identity(&c);
    MathMatrix4x4Identity(&d);
    EXPECT_ENGINE_ASSERT(MathMatrix4x4Multiply(&c, c, d), "m != &a");
    EXPECT_ENGINE_ASSERT(MathMatrix4x4Multiply(&d, c, d), "m != &b");
}

// ---------------------------------------------------------------------------
// [SECTION] Inversion

TEST(MathMatrixInvert, TranslationInvertsToNegatedTranslation) {
    float4x3 m;
    MathMatrix4x3Translation(&m, float3{3, -4.5f, 1e6f});
    MathMatrix4x3Invert(&m);
    // The comparison is exact even for 1e6, because with an identity rotation the inverse only
    // negates the translation.
    ExpectNear4x3(m, Rows(1, 0, 0, -3, 0, 1, 0, 4.5f, 0, 0, 1, -1e6f), 0);

    float4x4 q;
    MathMatrix4x4Identity(&q);
    // In the row-vector layout the translation sits in the bottom row, so the 4x4 case is the
    // transpose of the one above.
    q[3][0] = 3;
    q[3][1] = -4.5f;
    q[3][2] = 1e6f;
    MathMatrix4x4Invert(&q);
    const float4x4 want = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {-3, 4.5f, -1e6f, 1}}};
    ExpectNear4x4(q, want, 0);
}

TEST(MathMatrixInvert, ScaleAndTranslationByHand) {
    // p' = diag(2, 4, 0.5) p + (2, 4, 6)  ->  p = diag(0.5, 0.25, 2) p' - (1, 1, 12)
    float4x3 m = Rows(2, 0, 0, 2, 0, 4, 0, 4, 0, 0, 0.5f, 6);
    // The inverse translation is the old one negated and multiplied by the inverse scale: -(0.5 *
    // 2), -(0.25 * 4) and -(2 * 6). The scales are powers of two, so the result is exact.
    MathMatrix4x3Invert(&m);
    ExpectNear4x3(m, Rows(0.5f, 0, 0, -1, 0, 0.25f, 0, -1, 0, 0, 2, -12), 0);

    // This is the same mapping in the 4x4 layout, and its determinant is 2 * 4 * 0.5 = 4.
    float4x4 q = {{{2, 0, 0, 0}, {0, 4, 0, 0}, {0, 0, 0.5f, 0}, {2, 4, 6, 1}}};
    MathMatrix4x4Invert(&q);
    const float4x4 want = {{{0.5f, 0, 0, 0}, {0, 0.25f, 0, 0}, {0, 0, 2, 0}, {-1, -1, -12, 1}}};
    ExpectNear4x4(q, want, 0);
}

TEST(MathMatrixInvert, RotationInvertsToTranspose) {
    float4x3 m, t;
    MathMatrix4x3FromEuler(&m, 0.4f, -0.9f, 2.2f);
    t = m;
    // The matrix has no translation, so transposing the 3x3 part alone gives the whole inverse.
    MathMatrix4x3Transpose3x3(&t);
    MathMatrix4x3Invert(&m);
    ExpectNear4x3(m, t, 1e-6f);
}

TEST(MathMatrixInvert, ProductWithInverseIsIdentity) {
    const float4x3 a = General();
    float4x3 inv = a, prod, id;
    MathMatrix4x3Invert(&inv);
    MathMatrix4x3Identity(&id);
    // The product is checked in both orders, since one order alone could hide a translation
    // computed in the wrong space.
    MathMatrix4x3Multiply(&prod, a, inv);
    ExpectNear4x3(prod, id, 2e-5f);
    MathMatrix4x3Multiply(&prod, inv, a);
    ExpectNear4x3(prod, id, 2e-5f);

    // A general 4x4 (projective last column), determinant 26.
    const float4x4 g = {{{2, 1, 0, 0.5f}, {0, 3, 1, 0}, {1, 0, 2, 0.25f}, {4, -2, 1, 3}}};
    // The last column of g is not (0, 0, 0, 1), so an inverse that assumed an affine matrix would
    // fail here.
    float4x4 gi = g, p4, id4;
    MathMatrix4x4Invert(&gi);
    MathMatrix4x4Identity(&id4);
    MathMatrix4x4Multiply(&p4, g, gi);
    ExpectNear4x4(p4, id4, 1e-5f);
    MathMatrix4x4Multiply(&p4, gi, g);
    ExpectNear4x4(p4, id4, 1e-5f);

    float4x4 a4, a4i, p;
    MathMatrix4x4From4x3(&a4, a);
    a4i = a4;
    MathMatrix4x4Invert(&a4i);
    MathMatrix4x4Multiply(&p, a4, a4i);
    ExpectNear4x4(p, id4, 2e-5f);
    // The 4x4 inverse of a converted affine matrix is the converted 4x3 inverse.
    float4x4 inv4;
    MathMatrix4x4From4x3(&inv4, inv);
    // Both routines must agree on an affine matrix, so either layout can be inverted without a
    // change in meaning.
    ExpectNear4x4(a4i, inv4, 1e-5f);
}

// Determinants at or below 1e-8, negative ones (mirrors) included, and NaN
// give the zero matrix.
TEST(MathMatrixInvert, DegenerateAndMirroredGiveZeros) {
    const float nan = std::nanf("");
    const float4x3 cases[] = {
        Rows(-1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7),                // mirror in x: det -1
        Rows(1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0),                 // axis swap: det -1
        Rows(1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0),                 // singular
        Rows(1e-3f, 0, 0, 1, 0, 1e-3f, 0, 1, 0, 0, 1e-3f, 1),     // det 1e-9
        Rows(1e-4f, 0, 0, 0, 0, 1e-4f, 0, 0, 0, 0, 1, 0),         // det 1e-8 (not above)
        Rows(nan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0),
    };
    // Converting to 4x4 keeps the determinant, so both routines must reject the same rows.
    for (const float4x3& c : cases) {
        float4x3 m = c;
        // The condition has to be of the form det > limit, which is false for NaN; testing det <=
        // limit for failure would let NaN through.
        MathMatrix4x3Invert(&m);
        // The translation is cleared too, so such a matrix sends every point to the origin. A
        // caller that may pass mirrored or flat matrices has to look for the zeros.
        ExpectAllZero(&m.m[0][0], 12);

        float4x4 q;
        MathMatrix4x4From4x3(&q, c);
        MathMatrix4x4Invert(&q);
        ExpectAllZero(&q.m[0][0], 16);
    }

    // Just above the threshold still inverts.
    float4x3 m = Rows(1e-2f, 0, 0, 0, 0, 1e-2f, 0, 0, 0, 0, 1e-3f, 0);  // det 1e-7
    // The limit applies to the determinant and so depends on scale. A uniform scale of 0.002 has
    // the determinant 8e-9 and gives zeros, although the matrix is otherwise well formed.
    MathMatrix4x3Invert(&m);
    EXPECT_NEAR(m[0][0], 100.0f, 1e-3f);
    EXPECT_NEAR(m[2][2], 1000.0f, 1e-2f);
}

// ---------------------------------------------------------------------------
// [SECTION] Builders and decompositions

TEST(MathMatrixBuild, QuaternionRotations) {
    float4x3 m;
    // The real part comes last, in w, so this is the identity rotation.
    MathMatrix4x3FromQuaternion(&m, float4{0, 0, 0, 1});
    ExpectNear4x3(m, Rows(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0), 0);

    // 90 degrees about z: (0, 0, sin 45, cos 45); quaternions turn counter-clockwise.
    const float h = std::sqrt(0.5f);
    MathMatrix4x3FromQuaternion(&m, float4{0, 0, h, h});
    float3 out;
    MathMatrix4x3TransformPoint(m, &out, float3{1, 0, 0});
    // The quaternion takes x to +y, while the Euler and axis-angle builders take x to -y for the
    // same positive angle. Code that passes an angle from one form to the other must negate it.
    ExpectNear3(out, 0, 1, 0);

    // Compose: columns scaled, then translated.
    MathMatrix4x3Compose(&m, float3{2, 3, 4}, float4{0, 0, h, h}, float3{10, 20, 30});
    MathMatrix4x3TransformPoint(m, &out, float3{1, 0, 0});
    // The scale acts first: (1, 0, 0) becomes (2, 0, 0), the rotation makes it (0, 2, 0), and the
    // translation gives (10, 22, 30).
    ExpectNear3(out, 10, 22, 30, 1e-5f);
    MathMatrix4x3TransformPoint(m, &out, float3{0, 1, 0});
    // The scale of 3 belongs to the y axis before the rotation, so it ends up along -x: 10 - 3 =
    // 7.
    ExpectNear3(out, 7, 20, 30, 1e-5f);
    MathMatrix4x3TransformPoint(m, &out, float3{0, 0, 1});
    ExpectNear3(out, 10, 20, 34, 1e-5f);

    MathMatrix4x3ComposeUniform(&m, 2.0f, float4{0, 0, 0, 1}, float3{1, 1, 1});
    ExpectNear4x3(m, Rows(2, 0, 0, 1, 0, 2, 0, 1, 0, 0, 2, 1), 0);
}

TEST(MathMatrixBuild, AxisAngleMatchesEulerSense) {
    const float angle = 0.7f;
    float4x3 a, e;
    MathMatrix4x3FromAxisAngle(&a, float3{0, 0, 1}, angle);
    MathMatrix4x3FromEuler(&e, angle, 0, 0);
    // The three unit axes are compared with the Euler builder one by one, which fixes the sign of
    // the angle for each axis.
    ExpectNear4x3(a, e);
    MathMatrix4x3FromAxisAngle(&a, float3{1, 0, 0}, angle);
    MathMatrix4x3FromEuler(&e, 0, angle, 0);
    ExpectNear4x3(a, e);
    MathMatrix4x3FromAxisAngle(&a, float3{0, 1, 0}, angle);
    MathMatrix4x3FromEuler(&e, 0, 0, angle);
    ExpectNear4x3(a, e);

    // A general axis: the axis itself is fixed and the matrix is a rotation.
    float3 axis;
    // The builder takes the axis as given, so a caller brings it to unit length first, as done
    // here.
    MathVec3Normalize(&axis, float3{1, 2, 3});
    MathMatrix4x3FromAxisAngle(&a, axis, 1.9f);
    float3 out;
    MathMatrix4x3TransformPoint(a, &out, axis);
    ExpectNear3(out, axis.x, axis.y, axis.z);
    float4x3 inv = a, t = a;
    MathMatrix4x3Invert(&inv);
    MathMatrix4x3Transpose3x3(&t);
    // Equal inverse and transpose mean that lengths and angles are kept. A mirror would also have
    // that property, but MathMatrix4x3Invert turns it into zeros and the comparison would fail.
    ExpectNear4x3(inv, t, 1e-6f);
}

TEST(MathMatrixBuild, ScaleRowsColumnsTranslationAccess) {
    float4x3 m;
    MathMatrix4x3Scale(&m, float3{2, 3, 4});
    ExpectNear4x3(m, Rows(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0), 0);

    MathMatrix4x3FromRows(&m, float4{1, 2, 3, 4}, float4{5, 6, 7, 8}, float4{9, 10, 11, 12});
    ExpectNear4x3(m, Rows(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12), 0);
    // The factors multiply whole columns, which scales a point before the matrix acts on it. The
    // translation column keeps 4, 8, 12.
    MathMatrix4x3ScaleColumns(&m, float3{1, 2, -1});
    ExpectNear4x3(m, Rows(1, 4, -3, 4, 5, 12, -7, 8, 9, 20, -11, 12), 0);

    float3 t;
    MathMatrix4x3GetTranslation(m, &t);
    ExpectNear3(t, 4, 8, 12, 0);
    MathMatrix4x3SetTranslation(&m, float3{-1, -2, -3});
    EXPECT_EQ(m[1][3], -2.0f);

    float4x3 d;
    MathMatrix4x3Translation(&d, float3{7, 8, 9});
    // The destination keeps its own translation 7, 8, 9, and the one in m is ignored.
    MathMatrix4x3Copy3x3(&d, m);
    ExpectNear4x3(d, Rows(1, 4, -3, 7, 5, 12, -7, 8, 9, 20, -11, 9), 0);

    MathMatrix4x3FromEulerScaled(&m, 2.0f, float3{1, 2, 3}, 90 * DEG, 0, 0);
    float3 out;
    MathMatrix4x3TransformPoint(m, &out, float3{1, 0, 0});
    // The point is scaled to (2, 0, 0), turned to (0, -2, 0) and moved by (1, 2, 3), which gives
    // (1, 0, 3).
    ExpectNear3(out, 1, 0, 3);
}

TEST(MathMatrixBuild, EulerRoundTripAndPoles) {
    // The middle angle stays between -90 and +90 degrees and the others within 180, since only
    // then do the extracted angles have to equal the ones put in. The 1.5 in the last row comes
    // close to the pole on purpose.
    const float angles[][3] = {{0.3f, -1.1f, 2.0f}, {-2.5f, 0.7f, -0.4f}, {0, 0, 0}, {3.0f, 1.5f, -3.0f}};
    for (const auto& a : angles) {
        float4x3 m;
        MathMatrix4x3FromEuler(&m, a[0], a[1], a[2]);
        float z, x, y;
        // A return value of 1 says that all three angles were determined, and 0 reports a pole.
        EXPECT_EQ(MathMatrix4x3ToEuler(m, &z, &x, &y), 1);
        EXPECT_NEAR(z, a[0], 1e-4f);
        EXPECT_NEAR(x, a[1], 1e-4f);
        EXPECT_NEAR(y, a[2], 1e-4f);
    }

    // At x = +90 degrees the y angle folds into z; at -90 degrees z - y remains.
    const float pz = 0.5f, py = 0.25f;
    float4x3 pole;
    MathMatrix4x3FromEuler(&pole, pz, PI / 2, py);
    // This element is the sine of the x angle. It is overwritten because the float value of PI / 2
    // is not exact, and the test must not depend on how its sine rounds.
    pole[1][2] = 1.0f;  // exactly at the pole
    float z, x, y;
    EXPECT_EQ(MathMatrix4x3ToEuler(pole, &z, &x, &y), 0);
    // At the pole the z and y rotations turn about the same line, so only their sum 0.5 + 0.25 =
    // 0.75 can be recovered. The function puts it all into z and sets y to 0.
    EXPECT_NEAR(z, pz + py, 1e-5f);
    EXPECT_NEAR(x, PI / 2, 1e-6f);
    EXPECT_EQ(y, 0.0f);
    MathMatrix4x3FromEuler(&pole, pz, -PI / 2, py);
    pole[1][2] = -1.0f;
    EXPECT_EQ(MathMatrix4x3ToEuler(pole, &z, &x, &y), 0);
    // At the other pole the two turns oppose each other, leaving 0.5 - 0.25 = 0.25.
    EXPECT_NEAR(z, pz - py, 1e-5f);
    EXPECT_NEAR(x, -PI / 2, 1e-6f);
    EXPECT_EQ(y, 0.0f);
}

TEST(MathMatrixBuild, ScaleExtractionAndOrthonormalisation) {
    float4x3 m;
    MathMatrix4x3FromEulerScaled(&m, 1.0f, float3{5, 6, 7}, 0.5f, 0.2f, -0.3f);
    // The copy is taken before scaling, so it holds the rotation and translation that the
    // extraction must restore.
    float4x3 rot = m;
    MathMatrix4x3ScaleColumns(&m, float3{2, 3, 0.5f});
    // The call does two things: it returns the column lengths and divides the columns of m by them
    // in place. Copy the matrix first if the scaled one is still needed.
    const float3 s = MathMatrix4x3ExtractScale(&m);
    ExpectNear3(s, 2, 3, 0.5f, 1e-6f);
    ExpectNear4x3(m, rot, 1e-6f);

    // A zero column stays zero instead of becoming NaN.
    float4x3 z = Rows(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0);
    const float3 zs = MathMatrix4x3ExtractScale(&z);
    ExpectNear3(zs, 1, 0, 2, 0);
    // The first and last columns become unit length while the middle one cannot be divided by its
    // length of 0. The result is therefore still singular.
    ExpectNear4x3(z, Rows(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0), 0);

    // Orthonormalisation keeps column 2's direction and the translation.
    float4x3 o = rot;
    o[0][0] += 0.1f;
    o[1][1] -= 0.05f;
    MathMatrix4x3Orthonormalize(&o);
    for (int c = 0; c < 3; ++c) {
        // Unit length is only asked to within 0.01, while the two dot products below must vanish
        // to 1e-5. Callers get perpendicular axes but should not count on exact lengths.
        EXPECT_NEAR(o[0][c] * o[0][c] + o[1][c] * o[1][c] + o[2][c] * o[2][c], 1.0f, 0.01f);
    }
    EXPECT_NEAR(o[0][0] * o[0][1] + o[1][0] * o[1][1] + o[2][0] * o[2][1], 0.0f, 1e-5f);
    EXPECT_NEAR(o[0][0] * o[0][2] + o[1][0] * o[1][2] + o[2][0] * o[2][2], 0.0f, 1e-5f);
    // Column 2 was not disturbed above and serves as the reference, so it may only change by its
    // normalisation. The other two columns are adjusted to fit it.
    EXPECT_NEAR(o[0][2], rot[0][2], 0.005f);
    EXPECT_NEAR(o[2][2], rot[2][2], 0.005f);
    EXPECT_EQ(o[0][3], 5.0f);
    EXPECT_EQ(o[2][3], 7.0f);
    // Right-handed like the input rotation: col0 x col1 = col2.
    const float3 c0 = {o[0][0], o[1][0], o[2][0]}, c1 = {o[0][1], o[1][1], o[2][1]};
    float3 c2;
    MathVec3Cross(&c2, c0, c1);
    ExpectNear3(c2, o[0][2], o[1][2], o[2][2], 0.02f);
}

TEST(MathMatrixBuild, Decompositions) {
    float4x3 m;
    MathMatrix4x3FromEulerScaled(&m, 2.5f, float3{1, -2, 3}, 0.4f, 0.3f, -1.2f);
    float3 t;
    float s, z, x, y;
    EXPECT_EQ(MathMatrix4x3DecomposeEuler(m, &t, &s, &z, &x, &y), 1);
    // The translation is copied out unchanged, hence the zero tolerance.
    ExpectNear3(t, 1, -2, 3, 0);
    // A single factor is returned, so this decomposition is meant for matrices with the same scale
    // on all axes, as built above.
    EXPECT_NEAR(s, 2.5f, 1e-5f);
    EXPECT_NEAR(z, 0.4f, 1e-4f);
    EXPECT_NEAR(x, 0.3f, 1e-4f);
    EXPECT_NEAR(y, -1.2f, 1e-4f);

    // Quaternion round trips, through both branches (trace and largest diagonal).
    const float4 rotations[] = {
        {0, 0, 0, 1},
        {0.5f, 0.5f, 0.5f, 0.5f},
        {1, 0, 0, 0},                           // half turn about x: trace -1
        {0, 1, 0, 0},
        {0, 0.6f, 0.8f, 0},
        {0.1825742f, 0.3651484f, 0.5477226f, 0.7302967f},
    };
    for (const float4& q : rotations) {
        // The scale differs per axis, so it must be divided out of the columns before the rotation
        // can be read. Otherwise the diagonal would be distorted and the wrong branch could be
        // chosen.
        MathMatrix4x3Compose(&m, float3{2, 0.5f, 3}, q, float3{4, 5, 6});
        float3 scale;
        float4 r;
        MathMatrix4x3DecomposeQuaternion(m, &t, &scale, &r);
        ExpectNear3(t, 4, 5, 6, 0);
        ExpectNear3(scale, 2, 0.5f, 3, 1e-5f);
        // A quaternion and its negative describe the same rotation, so either may come back. A
        // negative dot product means the other one was returned, and the sign is flipped before
        // comparing.
        const float sign = (r.x * q.x + r.y * q.y + r.z * q.z + r.w * q.w) < 0 ? -1.0f : 1.0f;
        EXPECT_NEAR(r.x * sign, q.x, 1e-5f);
        EXPECT_NEAR(r.y * sign, q.y, 1e-5f);
        EXPECT_NEAR(r.z * sign, q.z, 1e-5f);
        // For half turns w is 0 and the trace is -1, so a formula that divides by the root of
        // trace + 1 would divide by 0. These rows need the branch that starts from the largest
        // diagonal element.
        EXPECT_NEAR(r.w * sign, q.w, 1e-5f);
    }
}

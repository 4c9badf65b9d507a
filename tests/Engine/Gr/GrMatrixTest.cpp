/*
 * Checks the 3x4 transform functions against values worked out by hand, with exact comparison
 * where the numbers are exact in float. A matrix carries flags next to its elements, and Make lets
 * a test set the two independently. This matters because several functions, such as the rigid
 * inverse and the maximum scale, go by the flags and not by the elements. Vectors are columns and
 * the translation is the fourth column. The tests share no state, and one of them also holds the
 * math library's inverse to the same bits.
 */
#include <cmath>
#include <cstring>

#include "Engine/Gr/GrMatrix.h"
#include "Services/Math/Matrix.h"
#include "Support/TestSupport.h"

namespace {

// Takes the values row by row, with the translation fourth in each row. The list must hold at
// least 12 values, as the loop reads that many without checking. The flags are stored as given and
// not derived from the elements.
GrTransformMatrix Make(std::initializer_list<float> values, u32 flags) {
    GrTransformMatrix m;
    auto it = values.begin();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            m.m[r][c] = *it++;
    m.flags = flags;
    return m;
}

// Flags are not compared here or in ExpectMatrixEq, so the expected matrices can pass 0 and a test
// checks flags on their own.
void ExpectMatrixNear(const GrTransformMatrix& a, const GrTransformMatrix& b, float tolerance) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(a.m[r][c], b.m[r][c], tolerance) << "element " << r << "," << c;
}

// Exact, except that 0 and -0 count as equal, so the sign a negated zero picks up does not matter.
void ExpectMatrixEq(const GrTransformMatrix& a, const GrTransformMatrix& b) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(a.m[r][c], b.m[r][c]) << "element " << r << "," << c;
}

// Rows along the axes whose squared lengths are the given values.
GrTransformMatrix DiagonalWithSquaredLengths(float l0, float l1, float l2) {
    // Square roots are taken because the table gives squared lengths. The translation 5, 6, 7 is
    // there to show that it does not affect the flags.
    float4 x{std::sqrt(l0), 0, 0, 5}, y{0, std::sqrt(l1), 0, 6}, z{0, 0, std::sqrt(l2), 7};
    GrTransformMatrix m;
    GrMatrixFromRows(&m, &x, &y, &z);
    return m;
}

struct ClassifyCase {
    float l0, l1, l2;
    u32 flags;
};

TEST(GrMatrix, ClassificationBySquaredRowLength) {
    const ClassifyCase cases[] = {
        {1.0f, 1.0f, 1.0f, 0},
        {1.009f, 1.0f, 0.995f, 0},
        {1.011f, 1.0f, 1.0f, GR_MATRIX_SCALE | GR_MATRIX_NON_UNIFORM_SCALE},
        {4.0f, 4.0f, 4.0f, GR_MATRIX_SCALE},
        {4.0f, 4.0f, 4.02f, GR_MATRIX_SCALE | GR_MATRIX_NON_UNIFORM_SCALE},
        {4.0f, 4.005f, 3.995f, GR_MATRIX_SCALE},
        {0.25f, 0.25f, 0.25f, GR_MATRIX_SCALE},
        {0.0f, 0.0f, 0.0f, GR_MATRIX_SCALE},
    };
    for (const ClassifyCase& c : cases) {
        GrTransformMatrix m = DiagonalWithSquaredLengths(c.l0, c.l1, c.l2);
        EXPECT_EQ(m.flags, c.flags) << c.l0 << " " << c.l1 << " " << c.l2;
    }
}

TEST(GrMatrix, AnyOffDiagonalElementMeansRotation) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (r == c)
                continue;
            GrTransformMatrix m;
            GrMatrixIdentity(&m);
            // There is no tolerance for these elements. The value squared would underflow to 0 in
            // float, so a test based on row lengths or squares would miss it.
            m.m[r][c] = -1e-30f;
            EXPECT_EQ(GrMatrixClassify(m), u32(GR_MATRIX_ROTATION)) << r << "," << c;
        }
    }
    // Translation alone is not classified.
    GrTransformMatrix t = Make({1, 0, 0, 9, 0, 1, 0, 8, 0, 0, 1, 7}, 0);
    EXPECT_EQ(GrMatrixClassify(t), 0u);
}

TEST(GrMatrix, TextureRowsClassifyInTwoDimensions) {
    GrTransformMatrix m;
    float3 u{2, 0, 0.5f}, v{0, 2, 0.25f};
    GrMatrixFromTextureRows(&m, &u, &v);
    // The third component of u and v is the translation and moves to the fourth column. The third
    // row is filled in as 0, 0, 1, 0.
    ExpectMatrixEq(m, Make({2, 0, 0, 0.5f, 0, 2, 0, 0.25f, 0, 0, 1, 0}, 0));
    // The flag is uniform scale although the filled-in third row has length 1: that row takes no
    // part in the comparison.
    EXPECT_EQ(m.flags, u32(GR_MATRIX_SCALE));
    u = {1, 0, 0};
    v = {0.5f, 1, 0};
    GrMatrixFromTextureRows(&m, &u, &v);
    // The 0.5 off the diagonal gives the rotation flag, and v's squared length of 1.25 against 1
    // for u gives both scale flags.
    EXPECT_EQ(m.flags, u32(GR_MATRIX_ROTATION | GR_MATRIX_SCALE | GR_MATRIX_NON_UNIFORM_SCALE));
    u = {1, 0, 3};
    v = {0, 1, 4};
    GrMatrixFromTextureRows(&m, &u, &v);
    EXPECT_EQ(m.flags, 0u);
}

TEST(GrMatrix, MultiplyAppliesRightFactorFirst) {
    // a: rotation of 90 degrees about z with translation (1, 2, 3);
    // b: scale (2, 3, 4) with translation (10, 0, 0).
    GrTransformMatrix a = Make({0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3}, GR_MATRIX_ROTATION);
    GrTransformMatrix b = Make({2, 0, 0, 10, 0, 3, 0, 0, 0, 0, 4, 0},
                               GR_MATRIX_SCALE | GR_MATRIX_NON_UNIFORM_SCALE);
    GrTransformMatrix out;
    EXPECT_EQ(GrMatrixMultiply(&out, &a, &b), &out);
    // The translation of b is rotated first and then a's is added: (10, 0, 0) turns into (0, 10,
    // 0), and adding (1, 2, 3) gives (1, 12, 3).
    ExpectMatrixEq(out, Make({0, -3, 0, 1, 2, 0, 0, 12, 0, 0, 4, 3}, 0));
    // The result's flags are the union of the factors' flags.
    EXPECT_EQ(out.flags, u32(GR_MATRIX_ROTATION | GR_MATRIX_SCALE | GR_MATRIX_NON_UNIFORM_SCALE));

    float4 x{2, 0, 0, 10}, y{0, 3, 0, 0}, z{0, 0, 4, 0};
    GrTransformMatrix rows;
    GrMatrixMultiplyRows(&rows, &a, &x, &y, &z, GR_MATRIX_SCALE);
    ExpectMatrixEq(rows, out);
    // The rows were passed with the uniform flag alone, so the non-uniform flag is absent although
    // the elements equal those of out. The product combines flags and does not classify its
    // elements.
    EXPECT_EQ(rows.flags, u32(GR_MATRIX_ROTATION | GR_MATRIX_SCALE));

    float4 ax{0, -1, 0, 1}, ay{1, 0, 0, 2}, az{0, 0, 1, 3};
    GrMatrixRowsMultiply(&rows, &ax, &ay, &az, GR_MATRIX_ROTATION, &b);
    ExpectMatrixEq(rows, out);
}

TEST(GrMatrix, TranslationProducts) {
    GrTransformMatrix a = Make({0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3}, GR_MATRIX_ROTATION);
    float3 v{1, 2, 3};
    GrTransformMatrix out;
    GrMatrixMultiplyTranslation(&out, &a, &v);  // a x T(v): translation R v + t
    // Rotating v gives (-2, 1, 3), and adding a's translation (1, 2, 3) gives (-1, 3, 6). In the
    // other order v is added unrotated: (2, 4, 6).
    ExpectMatrixEq(out, Make({0, -1, 0, -1, 1, 0, 0, 3, 0, 0, 1, 6}, 0));
    EXPECT_EQ(out.flags, u32(GR_MATRIX_ROTATION));
    GrMatrixTranslationMultiply(&out, &v, &a);  // T(v) x a: translation t + v
    ExpectMatrixEq(out, Make({0, -1, 0, 2, 1, 0, 0, 4, 0, 0, 1, 6}, 0));
}

TEST(GrMatrix, GeneralInverseOfHandComputedMatrices) {
    GrTransformMatrix m = Make({2, 0, 0, 1, 0, 4, 0, 2, 0, 0, 0.5f, 3},
                               GR_MATRIX_SCALE | GR_MATRIX_NON_UNIFORM_SCALE);
    GrMatrixInvert(&m);
    // The new translation is the inverse applied to the old one, negated: -(0.5 x 1), -(0.25 x 2)
    // and -(2 x 3). The scales are powers of two, so the results are exact.
    ExpectMatrixEq(m, Make({0.5f, 0, 0, -0.5f, 0, 0.25f, 0, -0.5f, 0, 0, 2, -6}, 0));
    EXPECT_EQ(m.flags, u32(GR_MATRIX_SCALE | GR_MATRIX_NON_UNIFORM_SCALE));

    // A shear: [1 2 0; 0 1 0; 0 0 1] has inverse [1 -2 0; 0 1 0; 0 0 1].
    GrTransformMatrix s = Make({1, 2, 0, 4, 0, 1, 0, 5, 0, 0, 1, 6}, GR_MATRIX_ROTATION);
    GrMatrixInvert(&s);
    // The shear mixes y into x: the x translation is -(4 - 2 x 5) = 6.
    ExpectMatrixEq(s, Make({1, -2, 0, 6, 0, 1, 0, -5, 0, 0, 1, -6}, 0));

    // A general matrix: the product with its inverse is the identity.
    GrTransformMatrix g = Make({0.8f, 0.3f, -0.2f, 1, -0.1f, 1.2f, 0.4f, -2, 0.3f, 0.2f, 0.9f, 0.5f}, 0);
    GrTransformMatrix inverse = g, product, identity;
    GrMatrixInvert(&inverse);
    GrMatrixMultiply(&product, &g, &inverse);
    GrMatrixIdentity(&identity);
    // These entries have no exact float form, so a small tolerance is needed.
    ExpectMatrixNear(product, identity, 1e-6f);
}

// A negative, tiny or zero determinant gives twelve zeros, translation included, and leaves the
// flags as they were. A caller can't tell from the flags that the inversion failed. The swap of
// two axes shows that a determinant of -1 is refused like any mirror, although the matrix has an
// inverse.
TEST(GrMatrix, InverseOfMirrorOrDegenerateIsZero) {
    const GrTransformMatrix cases[] = {
        Make({-1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3}, 0x1234),                 // mirror
        Make({0.001f, 0, 0, 1, 0, 0.001f, 0, 2, 0, 0, 0.001f, 3}, 0x1234),   // det 1e-9
        Make({1, 2, 3, 1, 2, 4, 6, 2, 0, 0, 1, 3}, 0x1234),                  // singular
        Make({0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}, 0x1234),                  // swap (det -1)
    };
    for (const GrTransformMatrix& c : cases) {
        GrTransformMatrix m = c;
        GrMatrixInvert(&m);
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(m.m[r][k], 0.0f);
        EXPECT_EQ(m.flags, 0x1234u);
    }
}

// Matrices on which dividing by the determinant and multiplying by its
// reciprocal give different last bits. Their entries are quarters, so the
// cofactors and the determinant are exact in float and in double; the quotient
// rounded once from double is the correctly rounded float quotient. Both the
// graphics core and the math library must give exactly that.
TEST(GrMatrix, InverseDividesByTheDeterminant) {
    const float cases[][12] = {
        {0, -1, -2.25f, -6, -0.5f, 1, -1, -1, 0.5f, 2.25f, 1.5f, -10},
        {1.75f, 0.5f, 0.5f, -1, -2.5f, -0.75f, -2, 4, -0.5f, 0.5f, 2.25f, 10},
        {-2, 0.75f, 1, 2, 2.5f, 0, -0.5f, 4, -0.5f, -0.75f, -2.5f, 0},
    };
    for (const auto& values : cases) {
        double a[3][4];
        for (int i = 0; i < 12; ++i)
            a[i / 4][i % 4] = values[i];
        // Cofactor of element (c, r): the inverse's (r, c) numerator.
        double cof[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                // Taking the indices in cyclic order builds the cofactor's sign in. For r = 0, c =
                // 1 it gives a[2][1] x a[0][2] - a[2][2] x a[0][1], which is already negated.
                const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
                cof[r][c] = a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1];
            }
        // The cofactors are stored transposed, so expanding along row 0 of a walks down the first
        // column of cof. For the first case that is 0 x 3.75 - 1 x 0.25 + 2.25 x 1.625 = 3.40625.
        const double det = a[0][0] * cof[0][0] + a[0][1] * cof[1][0] + a[0][2] * cof[2][0];
        GrTransformMatrix expected;
        int differs = 0;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                expected.m[r][c] = float(cof[r][c] / det);
                // The volatile store rounds the product to float, so extra precision in a register
                // can't hide a difference.
                volatile float reciprocal = float(cof[r][c]) * (1.0f / float(det));
                differs += reciprocal != expected.m[r][c];
            }
            // The translation is computed from the rounded float entries, as the result is
            // compared bit for bit; using the double quotients here could change the last bit.
            expected.m[r][3] = -(expected.m[r][0] * values[3] + expected.m[r][1] * values[7] +
                                 expected.m[r][2] * values[11]);
        }
        // Guards the test data: if the two methods agreed on nearly every entry, the comparisons
        // below would pass for either of them.
        EXPECT_GE(differs, 4) << "the case must tell the two ways apart";

        GrTransformMatrix gr;
        std::memcpy(gr.m, values, sizeof gr.m);
        gr.flags = 0;
        GrMatrixInvert(&gr);
        float4x3 math;
        std::memcpy(math.m, values, sizeof math.m);
        MathMatrix4x3Invert(&math);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(gr.m[r][c], expected.m[r][c]) << "element " << r << "," << c;
                EXPECT_EQ(math.m[r][c], expected.m[r][c]) << "element " << r << "," << c;
            }
    }
}

TEST(GrMatrix, RigidInverseOfScaledRotation) {
    // 2 x R (R: 90 degrees about z) with t = (1, 2, 3): R^T / 2, -(R^T t) / 2.
    GrTransformMatrix m = Make({0, -2, 0, 1, 2, 0, 0, 2, 0, 0, 2, 3}, GR_MATRIX_ROTATION | GR_MATRIX_SCALE);
    GrMatrixInvertRigid(&m);
    // The transpose is divided by row 0's squared length, 4: element (0, 1) is 2 / 4 = 0.5. The
    // translation follows as -(0.5 x 2), -(-0.5 x 1) and -(0.5 x 3).
    ExpectMatrixEq(m, Make({0, 0.5f, 0, -1, -0.5f, 0, 0, 0.5f, 0, 0, 0.5f, -1.5f}, 0));
    EXPECT_EQ(m.flags, u32(GR_MATRIX_ROTATION | GR_MATRIX_SCALE));

    // The scaling by the squared length of row 0 happens without the flag too.
    GrTransformMatrix n = Make({2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0}, 0);
    GrMatrixInvertRigid(&n);
    // A bare transpose would leave 2 here; 2 / 4 = 0.5 shows the division.
    EXPECT_EQ(n.m[0][0], 0.5f);
}

// The refusal goes by the flags. The second part sets the shear flag alone on the same elements
// and still asserts, so a matrix with wrong flags would be judged by those flags.
TEST(GrMatrix, RigidInverseRefusesNonUniformScaleAndShear) {
    GrTransformMatrix m = Make({2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, GR_MATRIX_SCALE | GR_MATRIX_NON_UNIFORM_SCALE);
    EXPECT_ENGINE_ASSERT(GrMatrixInvertRigid(&m), ".*NON_UNIFORM_SCALE.*");
    m.flags = GR_MATRIX_SHEAR;
    EXPECT_ENGINE_ASSERT(GrMatrixInvertRigid(&m), ".*SHEAR.*");
}

TEST(GrMatrix, InverseTransformOfPointsAndVectors) {
    GrTransformMatrix m = Make({0, -2, 0, 1, 2, 0, 0, 2, 0, 0, 2, 3}, GR_MATRIX_ROTATION | GR_MATRIX_SCALE);
    const float3 q{0.5f, -1.5f, 2.0f};
    float3 p, back;
    GrMatrixTransformPoint(&m, &p, &q);
    EXPECT_EQ(p.x, 4.0f);
    EXPECT_EQ(p.y, 3.0f);
    EXPECT_EQ(p.z, 7.0f);
    // Subtracting the translation gives (3, 1, 4). The transposed rows divided by 4 then give 2 x
    // 1 / 4 = 0.5, -2 x 3 / 4 = -1.5 and 2 x 4 / 4 = 2, all exact in float.
    GrMatrixInverseTransformPoint(&m, &back, p.x, p.y, p.z);
    EXPECT_EQ(back.x, q.x);
    EXPECT_EQ(back.y, q.y);
    EXPECT_EQ(back.z, q.z);
    float3 v;
    GrMatrixRotateVector(&m, &v, &q);
    GrMatrixInverseTransformVector(&m, &back, v.x, v.y, v.z);
    EXPECT_EQ(back.x, q.x);
    EXPECT_EQ(back.y, q.y);
    EXPECT_EQ(back.z, q.z);

    m.flags |= GR_MATRIX_NON_UNIFORM_SCALE;
    EXPECT_ENGINE_ASSERT(GrMatrixInverseTransformPoint(&m, &back, 0, 0, 0), ".*NON_UNIFORM_SCALE.*");
}

// The flags decide how much is read: without the scale flag the answer is 1 whatever the elements
// are, and the longest of the three rows is looked for when the non-uniform flag is set. The
// scaled results are checked to within 1%.
TEST(GrMatrix, MaxScale) {
    GrTransformMatrix m = Make({3, 0, 0, 0, 0, 3, 0, 0, 0, 0, 3, 0}, 0);
    EXPECT_EQ(GrMatrixGetMaxScale(&m), 1.0f);  // no scale flag: exactly 1
    m.flags = GR_MATRIX_SCALE;
    EXPECT_NEAR(GrMatrixGetMaxScale(&m), 3.0f, 3.0f * 0.01f);
    m = Make({1, 0, 0, 0, 0, 5, 0, 0, 0, 0, 2, 0}, GR_MATRIX_SCALE);
    EXPECT_NEAR(GrMatrixGetMaxScale(&m), 1.0f, 0.01f);  // uniform claim: row 0 only
    m.flags |= GR_MATRIX_NON_UNIFORM_SCALE;
    EXPECT_NEAR(GrMatrixGetMaxScale(&m), 5.0f, 5.0f * 0.01f);
}

TEST(GrMatrix, StripRotationAndScaleKeepsTranslation) {
    const GrTransformMatrix start = Make({0, -2, 0, 1, 2, 0, 0, 2, 0, 0, 2, 3},
                                         GR_MATRIX_ROTATION | GR_MATRIX_SCALE | GR_MATRIX_SHEAR);
    GrTransformMatrix m = start;
    GrMatrixStrip(&m, GR_MATRIX_STRIP_ROTATION | GR_MATRIX_STRIP_SCALE);
    ExpectMatrixEq(m, Make({1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3}, 0));
    // Stripping clears the rotation and scale flags but leaves the shear flag, even though the 3x3
    // part is now the identity.
    EXPECT_EQ(m.flags, u32(GR_MATRIX_SHEAR));

    m = start;
    GrMatrixStrip(&m, GR_MATRIX_STRIP_ROTATION | GR_MATRIX_STRIP_SCALE | GR_MATRIX_STRIP_TRANSLATION);
    ExpectMatrixEq(m, Make({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, 0));

    m = start;
    GrMatrixStrip(&m, GR_MATRIX_STRIP_ROTATION);  // diagonal of the row lengths
    ExpectMatrixNear(m, Make({2, 0, 0, 1, 0, 2, 0, 2, 0, 0, 2, 3}, 0), 0.02f);
    EXPECT_EQ(m.m[0][1], 0.0f);
    EXPECT_EQ(m.flags, u32(GR_MATRIX_SCALE | GR_MATRIX_SHEAR));

    m = start;
    GrMatrixStrip(&m, GR_MATRIX_STRIP_SCALE);  // rows normalised, rotation kept
    ExpectMatrixNear(m, Make({0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3}, 0), 0.01f);
    EXPECT_EQ(m.flags, u32(GR_MATRIX_ROTATION | GR_MATRIX_SHEAR));

    m = start;
    GrMatrixStrip(&m, GR_MATRIX_STRIP_TRANSLATION);
    ExpectMatrixEq(m, Make({0, -2, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0}, 0));
    // No flag describes the translation, so removing it changes none.
    EXPECT_EQ(m.flags, start.flags);
}

// The product is the identity, yet it keeps the rotation flag, because flags are combined and not
// worked out again. Code that wants the flag gone has to classify the result itself.
TEST(GrMatrix, ProductWithInverseKeepsRotationFlag) {
    GrTransformMatrix r = Make({0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}, GR_MATRIX_ROTATION);
    GrTransformMatrix inverse = r, product;
    GrMatrixInvertRigid(&inverse);
    GrMatrixMultiply(&product, &r, &inverse);
    EXPECT_EQ(product.flags, u32(GR_MATRIX_ROTATION));
    EXPECT_EQ(product.m[0][0], 1.0f);
    EXPECT_EQ(product.m[0][1], 0.0f);
}

TEST(GrMatrix, TransposeAndLookDirection) {
    GrTransformMatrix m = Make({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0);
    GrMatrixTranspose3x3(&m);
    // The translation column 4, 8, 12 stays in place; only the 3x3 part is transposed.
    ExpectMatrixEq(m, Make({1, 5, 9, 4, 2, 6, 10, 8, 3, 7, 11, 12}, 0));

    float3 origin{1, 2, 3}, forward{0, 0, 1}, up{0, 1, 0};
    GrMatrixLookDirection(&m, &origin, &forward, &up);
    // The rows are side, up and forward, and the translation is minus the origin's dot product
    // with each row. The rotation flag is set although the axes are those of the identity, which
    // classification would report as 0.
    ExpectMatrixEq(m, Make({1, 0, 0, -1, 0, 1, 0, -2, 0, 0, 1, -3}, 0));
    EXPECT_EQ(m.flags, u32(GR_MATRIX_ROTATION));

    // Looking along +x with a slightly tilted up hint still gives unit rows.
    forward = {1, 0, 0};
    up = {0, 2, 0.1f};
    GrMatrixLookDirection(&m, &origin, &forward, &up);
    for (int r = 0; r < 3; ++r)
        EXPECT_NEAR(m.m[r][0] * m.m[r][0] + m.m[r][1] * m.m[r][1] + m.m[r][2] * m.m[r][2], 1.0f, 1e-6f);
    // The cross product of (0, 2, 0.1) and (1, 0, 0) is (0, 0.1, -2), and normalised its z is
    // about -0.9988.
    EXPECT_NEAR(m.m[0][2], -1.0f, 1e-2f);  // side vector up x forward points to -z
}

TEST(GrMatrix, FourByFourFormIsTheTranspose) {
    GrTransformMatrix m = Make({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0);
    float4x4 out;
    GrMatrixTo4x4(&out, m);
    // The translation ends up in the last row. The comparison is by bytes, so a negative zero
    // would fail.
    const float expected[4][4] = {{1, 5, 9, 0}, {2, 6, 10, 0}, {3, 7, 11, 0}, {4, 8, 12, 1}};
    EXPECT_EQ(0, std::memcmp(out.m, expected, sizeof(expected)));
}

TEST(GrMatrix, MultiplyRefusesAliasedOutput) {
    GrTransformMatrix a, b;
    GrMatrixIdentity(&a);
    GrMatrixIdentity(&b);
    // The check is on the pointers, so a caller who wants to update a matrix in place needs a
    // temporary for the result.
    EXPECT_ENGINE_ASSERT(GrMatrixMultiply(&a, &a, &b), "out != a && out != b");
}

}  // namespace

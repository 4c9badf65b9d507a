/*
 * Checks the world, view and projection matrix stacks through the GrTransform* functions. The
 * fixture makes its own stack set the active one, so those calls change it, and the tests then
 * read back slot indices, matrix cells and flags from the set or from IGrTransformGetCurrent.
 * Changes to the projection are also checked against the inverse that the set keeps beside it.
 * Round-trip tests unproject a screen position and send the world point back through the 4x4 view
 * and projection forms. Limits and refused arguments are checked by the text of the assertion they
 * raise.
 */
#include <cmath>
#include <cstring>

#include "Engine/Gr/GrTrans.h"
#include "Support/TestSupport.h"

namespace {

constexpr float PI = 3.14159265358979f;

// Each test works on its own set, made active for the GrTransform* functions.
class GrTransTest : public testing::Test {
protected:
    // The GrTransform* calls name no set, so the active one is hidden shared state. The set that
    // was active before is kept here for TearDown to put back.
    void SetUp() override { m_previous = GrTransformStacksSetActive(&m_stacks); }
    // Must run before the fixture is destroyed: the active pointer refers to its member m_stacks
    // and would otherwise dangle into the next test.
    void TearDown() override { GrTransformStacksSetActive(m_previous); }

    // Const access to the bookkeeping, so a test can look at indices and slots but has to move
    // them through the GrTransform* calls.
    const GrTransformStack& World() { return m_stacks.Stack(GR_TRANSFORM_WORLD); }
    const GrTransformStack& Projection() { return m_stacks.Stack(GR_TRANSFORM_PROJECTION); }

    // current projection x current inverse projection, as 3x4 records.
    void ExpectProjectionInverseConsistent(float tolerance) {
        // Multiplying the two records must give the identity: ones on the diagonal, zeros
        // elsewhere, including the fourth column. An operation that updates the projection but not
        // its stored inverse, or multiplies the inverse on the wrong side, shows up here.
        GrTransformMatrix product;
        GrMatrixMultiply(&product, IGrTransformGetCurrent(GR_TRANSFORM_PROJECTION),
                         m_stacks.GetCurrentInverseProjection());
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(product.m[r][c], r == c ? 1.0f : 0.0f, tolerance) << r << "," << c;
    }

    // Camera at eye looking at `at`, perspective of fov and zFar.
    void SetCamera(const float3& eye, const float3& at, float fov, float zFar) {
        // Both stacks are reset first, so the camera does not build on whatever matrix an earlier
        // step left current.
        GrTransformIdentity(GR_TRANSFORM_VIEW);
        GrTransformLookAt(GR_TRANSFORM_VIEW, eye, at, float3{0, 1, 0});
        GrTransformIdentity(GR_TRANSFORM_PROJECTION);
        GrTransformPerspective(GR_TRANSFORM_PROJECTION, fov, zFar);
    }

    // World point to normalised device coordinates and depth through the 4x4
    // forms handed to the driver interface.
    float3 ToScreen(const float3& world) {
        // The 4x4 forms are used with row vectors: the sums run down the columns and the
        // translation sits in row 3. The 3x4 records are the transpose of that, with the
        // translation in column 3. Mixing the two conventions would give wrong positions without
        // any error.
        float4x4 view, projection;
        GrTransformGetViewProjection(&view, &projection);
        float in[4] = {world.x, world.y, world.z, 1}, v[4], p[4];
        for (int c = 0; c < 4; ++c)
            v[c] = in[0] * view.m[0][c] + in[1] * view.m[1][c] + in[2] * view.m[2][c] + in[3] * view.m[3][c];
        for (int c = 0; c < 4; ++c)
            p[c] = v[0] * projection.m[0][c] + v[1] * projection.m[1][c] + v[2] * projection.m[2][c] +
                   v[3] * projection.m[3][c];
        // The perspective divide. The point must not have w = 0, so with a perspective it has to
        // lie off the plane through the eye.
        return float3{p[0] / p[3], p[1] / p[3], p[2] / p[3]};
    }

    // GoogleTest builds a new fixture object per test, so indices start from 0 again and the
    // absolute slot numbers expected below hold whatever the test order.
    CGrTransformStacks  m_stacks;
    CGrTransformStacks* m_previous = nullptr;
};

// Traces the slot index: a load goes from 0 to 1, the translation stays in 1, the scale takes 2, a
// push records 2 without moving, and the next load takes 3. Popping sets the index back to the
// recorded 2.
TEST_F(GrTransTest, SlotNumberingOfLoadMultiplyPushAndPop) {
    EXPECT_EQ(World().m_matrixIndex, 0);
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    EXPECT_EQ(World().m_matrixIndex, 1);
    GrTransformTranslate(GR_TRANSFORM_WORLD, float3{1, 2, 3});  // in place: slot 1 is not saved
    EXPECT_EQ(World().m_matrixIndex, 1);
    GrTransformScaleUniform(GR_TRANSFORM_WORLD, 2.0f);
    EXPECT_EQ(World().m_matrixIndex, 2);
    GrTransformPush(GR_TRANSFORM_WORLD);
    EXPECT_EQ(World().m_pushIndex, 1);
    EXPECT_EQ(World().m_pushedIndex[1], 2);
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    EXPECT_EQ(World().m_matrixIndex, 3);
    GrTransformPop(GR_TRANSFORM_WORLD, 1);
    EXPECT_EQ(World().m_matrixIndex, 2);
    EXPECT_EQ(World().m_pushIndex, 0);
    // The matrix is translation x scale, so the scale shows on the diagonal while the earlier
    // translation stays at 1, not 2.
    EXPECT_EQ(IGrTransformGetCurrent(GR_TRANSFORM_WORLD)->m[0][0], 2.0f);
    EXPECT_EQ(IGrTransformGetCurrent(GR_TRANSFORM_WORLD)->m[0][3], 1.0f);
}

// Compares bytes, not values within a tolerance: a pop has to return to the untouched saved slots
// of the projection and its inverse. Undoing the region, scale and rotation by arithmetic would
// leave rounding differences.
TEST_F(GrTransTest, PushMultiplyPopRestoresMatrixAndInverse) {
    GrTransformPerspective(GR_TRANSFORM_PROJECTION, PI / 3, 500.0f);
    // Copied by value, because the comparison needs the contents from before the push, not a
    // pointer into the stack.
    GrTransformMatrix before = *IGrTransformGetCurrent(GR_TRANSFORM_PROJECTION);
    GrTransformMatrix beforeInverse = *m_stacks.GetCurrentInverseProjection();
    GrTransformPush(GR_TRANSFORM_PROJECTION);
    GrTransformRegion(GR_TRANSFORM_PROJECTION, float4{-1, -1, 1, 1}, float4{0, 0, 1, 1}, float2{0.1f, 0},
                      float2{1, 1}, true);
    GrTransformScaleUniform(GR_TRANSFORM_PROJECTION, 3.0f);
    GrTransformRotate(GR_TRANSFORM_PROJECTION, 0.3f, float3{0, 1, 0});
    GrTransformPop(GR_TRANSFORM_PROJECTION, 1);
    EXPECT_EQ(0, std::memcmp(&before, IGrTransformGetCurrent(GR_TRANSFORM_PROJECTION), sizeof(before)));
    EXPECT_EQ(0, std::memcmp(&beforeInverse, m_stacks.GetCurrentInverseProjection(), sizeof(before)));
}

// Runs a chain of different multiplies on one projection, since each kind has to update the stored
// inverse by its own reversed step. The last check allows 1e-4 instead of 1e-5 because rounding
// from four more multiplies has piled up.
TEST_F(GrTransTest, ProjectionAndInverseStayInverse) {
    GrTransformPerspectiveOffCenter(GR_TRANSFORM_PROJECTION, float4{-3, -1, 5, 2}, 200.0f);
    ExpectProjectionInverseConsistent(1e-5f);
    GrTransformRegion(GR_TRANSFORM_PROJECTION, float4{0, 0, 2, 2}, float4{1, 1, 2, 3}, float2{0.25f, -0.5f},
                      float2{1.5f, 1}, false);
    ExpectProjectionInverseConsistent(1e-5f);
    GrTransformTranslate(GR_TRANSFORM_PROJECTION, float3{0.5f, -2, 0});
    ExpectProjectionInverseConsistent(1e-5f);
    GrTransformScaleTranslate(GR_TRANSFORM_PROJECTION, float3{2, 3, 4}, float3{1, 2, 3});
    GrTransformRotate(GR_TRANSFORM_PROJECTION, 1.1f, float3{0.6f, 0, 0.8f});
    GrTransformLookAt(GR_TRANSFORM_PROJECTION, float3{1, 2, 3}, float3{4, 0, -1}, float3{0, 1, 0});
    GrTransformTransformation(GR_TRANSFORM_PROJECTION, float3{1, -1, 2}, float3{0.1f, 0.2f, 0.3f}, 1.5f);
    ExpectProjectionInverseConsistent(1e-4f);
}

// 29 nested pushes fit; the thirtieth asserts.
TEST_F(GrTransTest, PushLimit) {
    for (int i = 0; i < 29; ++i)
        GrTransformPush(GR_TRANSFORM_WORLD);
    EXPECT_EQ(World().m_pushIndex, 29);
    EXPECT_ENGINE_ASSERT(GrTransformPush(GR_TRANSFORM_WORLD), "m_pushIndex != PUSH_COUNT");
}

// A rotation takes a new slot even with no push in between, so a long run of multiplies without a
// reload or pop uses up the stack. From index 0, 95 rotations reach index 95 and the next one
// asserts.
TEST_F(GrTransTest, SlotLimit) {
    for (int i = 0; i < 95; ++i)
        GrTransformRotate(GR_TRANSFORM_WORLD, 0.01f, float3{0, 0, 1});
    EXPECT_EQ(World().m_matrixIndex, 95);
    EXPECT_ENGINE_ASSERT(GrTransformRotate(GR_TRANSFORM_WORLD, 0.01f, float3{0, 0, 1}),
                         "m_matrixIndex != MATRIX_COUNT");
}

// With one level pushed, a pop of 0 is refused as meaningless and a pop of 2 as deeper than the
// stack; PopPush applies the same depth check. Transform index 3 is the first one out of range.
TEST_F(GrTransTest, PopCountChecks) {
    GrTransformPush(GR_TRANSFORM_VIEW);
    EXPECT_ENGINE_ASSERT(GrTransformPop(GR_TRANSFORM_VIEW, 0), "popCount");
    EXPECT_ENGINE_ASSERT(GrTransformPop(GR_TRANSFORM_VIEW, 2), "m_pushIndex >= popCount");
    EXPECT_ENGINE_ASSERT(GrTransformPopPush(GR_TRANSFORM_VIEW, 2), "m_pushIndex >= popCount");
    EXPECT_ENGINE_ASSERT(GrTransformIdentity(3), "transform < GR_TRANSFORMS");
}

// PopPush(2) from level 2 drops to level 0 and pushes again, ending at level 1. The current slot
// is then the one that the first push saved, so both scales are gone and the translation remains.
TEST_F(GrTransTest, PopPushReturnsToTheResultingLevel) {
    GrTransformTranslate(GR_TRANSFORM_WORLD, float3{1, 0, 0});
    const int saved = World().m_matrixIndex;
    GrTransformPush(GR_TRANSFORM_WORLD);
    GrTransformScaleUniform(GR_TRANSFORM_WORLD, 2);
    GrTransformPush(GR_TRANSFORM_WORLD);
    GrTransformScaleUniform(GR_TRANSFORM_WORLD, 3);
    GrTransformPopPush(GR_TRANSFORM_WORLD, 2);
    EXPECT_EQ(World().m_pushIndex, 1);
    EXPECT_EQ(World().m_matrixIndex, saved);
    GrTransformPopPush(GR_TRANSFORM_WORLD, 1);  // pop one and push again: same state
    EXPECT_EQ(World().m_pushIndex, 1);
    EXPECT_EQ(World().m_matrixIndex, saved);
    GrTransformPop(GR_TRANSFORM_WORLD, 1);
    EXPECT_EQ(World().m_pushIndex, 0);
    EXPECT_EQ(World().m_matrixIndex, saved);
}

// A translation normally edits the current slot in place, but a slot saved by a push must survive
// for the pop. The first translation therefore copies to saved + 1, and the second, finding that
// slot unsaved, works in place.
TEST_F(GrTransTest, TranslateAfterPushCopiesTheSavedSlot) {
    GrTransformScaleUniform(GR_TRANSFORM_WORLD, 2);
    GrTransformPush(GR_TRANSFORM_WORLD);
    const int saved = World().m_matrixIndex;
    const GrTransformMatrix savedMatrix = World().m_matrix[saved];
    GrTransformTranslate(GR_TRANSFORM_WORLD, float3{1, 2, 3});
    EXPECT_EQ(World().m_matrixIndex, saved + 1);
    EXPECT_EQ(0, std::memcmp(&savedMatrix, &World().m_matrix[saved], sizeof(savedMatrix)));
    GrTransformTranslate(GR_TRANSFORM_WORLD, float3{1, 0, 0});
    EXPECT_EQ(World().m_matrixIndex, saved + 1);
    const GrTransformMatrix* m = IGrTransformGetCurrent(GR_TRANSFORM_WORLD);
    EXPECT_EQ(m->m[0][3], 4.0f);  // 2 x (1 + 1)
    EXPECT_EQ(m->m[1][3], 4.0f);
    EXPECT_EQ(m->m[2][3], 6.0f);
    GrTransformPop(GR_TRANSFORM_WORLD, 1);
    // Back on the saved slot, which holds the scale without either translation.
    EXPECT_EQ(IGrTransformGetCurrent(GR_TRANSFORM_WORLD)->m[0][3], 0.0f);
}

// The angle spans the diagonal of the view. With 90 degrees and zFar 1000 the half diagonal at the
// far plane is 1000, and at equal sides half the width is 1000 / sqrt(2), about 707.1. The matrix
// holds its reciprocal, and the tangents are 707.1 / 1000.
TEST_F(GrTransTest, PerspectiveUsesTheDiagonalFieldOfView) {
    const float zFar = 1000.0f;
    GrTransformPerspective(GR_TRANSFORM_PROJECTION, PI / 2, zFar);
    const GrTransformMatrix* m = IGrTransformGetCurrent(GR_TRANSFORM_PROJECTION);
    const float half = std::tan(PI / 4) * zFar / std::sqrt(2.0f);
    EXPECT_NEAR(m->m[0][0], 1.0f / half, 1e-8f);
    EXPECT_NEAR(m->m[1][1], 1.0f / half, 1e-8f);
    EXPECT_EQ(m->m[2][2], 1.0f / zFar);
    EXPECT_EQ(m->m[0][2], 0.0f);
    EXPECT_EQ(m->flags, u32(GR_MATRIX_SCALE | GR_MATRIX_NON_UNIFORM_SCALE));
    float2 tangents;
    GrTransformGetFovTangents(&tangents);
    EXPECT_NEAR(tangents.x, 1.0f / std::sqrt(2.0f), 1e-6f);
    EXPECT_NEAR(tangents.y, 1.0f / std::sqrt(2.0f), 1e-6f);

    // Aspect 2: the diagonal splits as 2 : 1.
    m_stacks.SetAspect(2.0f);
    // Resets first, so the second perspective does not multiply onto the first. Half sizes of
    // 894.4 by 447.2 again give a half diagonal of 1000, since 2 squared + 1 squared = 5.
    GrTransformIdentity(GR_TRANSFORM_PROJECTION);
    GrTransformPerspective(GR_TRANSFORM_PROJECTION, PI / 2, zFar);
    m = IGrTransformGetCurrent(GR_TRANSFORM_PROJECTION);
    const float halfHeight = zFar / std::sqrt(5.0f);
    EXPECT_NEAR(m->m[1][1], 1.0f / halfHeight, 1e-8f);
    EXPECT_NEAR(m->m[0][0], 1.0f / (2 * halfHeight), 1e-8f);
}

TEST_F(GrTransTest, RefusedArguments) {
    EXPECT_ENGINE_ASSERT(GrTransformPerspective(GR_TRANSFORM_PROJECTION, 0.0f, 100.0f), "r");
    EXPECT_ENGINE_ASSERT(GrTransformPerspective(GR_TRANSFORM_VIEW, 1.0f, 100.0f),
                         "transform != GR_TRANSFORM_VIEW");
    EXPECT_ENGINE_ASSERT(GrTransformScale(GR_TRANSFORM_WORLD, float3{1, 0, 1}), "scale.y > 0");
    // The upper bound is exclusive: exactly 10000 is already refused.
    EXPECT_ENGINE_ASSERT(GrTransformScaleUniform(GR_TRANSFORM_WORLD, 10000.0f), "scale < 10000.0f");
    // The axis must be near unit length, checked on its square: 1.1 squared is 1.21, which is 0.21
    // off against an allowed 0.02. The pattern escapes its parentheses because it is matched as a
    // regular expression.
    EXPECT_ENGINE_ASSERT(GrTransformRotate(GR_TRANSFORM_WORLD, 1.0f, float3{0, 0, 1.1f}),
                         "fabs\\(magSq - 1.0f\\) < 0.02f");
    // Here the length itself is checked, and more tightly: 1.02 is off by 0.02 against an allowed
    // 0.01.
    EXPECT_ENGINE_ASSERT(GrTransformLookAt(GR_TRANSFORM_VIEW, float3{0, 0, 0}, float3{0, 0, 1}, float3{0, 1.02f, 0}),
                         "fabs\\(upMag - 1.0f\\) < 0.01f");
    float4 x{1, 0, 0, 0}, y{0, 1, 0, 0}, z{0, 0, 1, 0};
    EXPECT_ENGINE_ASSERT(GrTransformSet(GR_TRANSFORM_VIEW, &x, &y, &z), "transform == GR_TRANSFORM_WORLD");
    EXPECT_ENGINE_ASSERT(GrTransformGet(GR_TRANSFORM_WORLD, &x, nullptr, &z), "x && y && z");
}

// The three arguments are the rows of the record, with the translation in w. The length check
// covers xyz alone: x has w = 1 and still passes as a unit row.
TEST_F(GrTransTest, BasisChecksRowLengths) {
    float4 x{0, 1, 0, 1}, y{-1, 0, 0, 2}, z{0, 0, 1, 3};
    GrTransformBasis(GR_TRANSFORM_WORLD, &x, &y, &z);
    const GrTransformMatrix* m = IGrTransformGetCurrent(GR_TRANSFORM_WORLD);
    EXPECT_EQ(m->m[0][1], 1.0f);
    EXPECT_EQ(m->m[1][3], 2.0f);
    EXPECT_EQ(m->flags, u32(GR_MATRIX_ROTATION));
    GrTransformBasis(GR_TRANSFORM_PROJECTION, &x, &y, &z);
    ExpectProjectionInverseConsistent(1e-6f);
    float4 bad{0, 1.1f, 0, 0};
    // EXPECT_EXIT runs the call in a child process, which must end with code 1 and print the
    // matching text. The reported magnitude is the squared length, 1.1 x 1.1 = 1.21.
    EXPECT_EXIT(GrTransformBasis(GR_TRANSFORM_WORLD, &bad, &y, &z), testing::ExitedWithCode(1),
                "GrTransformBasis: Invalid or unset transform.  Magnitude = \\(1.21.*REPORT kind=0 text=validMag");
}

// Depth runs from 0 at zFar / 1024 to 1 at zFar; with zFar 1000 the near plane lies at about
// 0.977.
TEST_F(GrTransTest, PerspectiveDepthRange) {
    const float zFar = 1000.0f;
    GrTransformPerspective(GR_TRANSFORM_PROJECTION, 1.0f, zFar);
    float4 points[2] = {{0, 0, zFar, 1}, {0, 0, zFar / 1024, 1}};
    GrTransformProject(2, points);
    EXPECT_NEAR(points[0].z / points[0].w, 1.0f, 1e-6f);
    EXPECT_NEAR(points[1].z / points[1].w, 0.0f, 1e-6f);
    EXPECT_EQ(points[0].w, zFar);  // w is the view depth after the normalisation

    // In the row-vector form column 3 produces w. A lone 1 in row 2 makes w equal to the view
    // depth, which the perspective divide relies on.
    float4x4 view, projection;
    GrTransformGetViewProjection(&view, &projection);
    EXPECT_EQ(projection.m[2][3], 1.0f);
    EXPECT_EQ(projection.m[3][3], 0.0f);
    EXPECT_EQ(projection.m[0][3], 0.0f);
}

// The third row of a perspective record becomes w, so it must keep a zero translation. Moving by 5
// along z puts 5 / 100 = 0.05 there, and the expansion to 4x4 then refuses the matrix.
TEST_F(GrTransTest, ProjectionTranslationAlongZBreaksExpansion) {
    GrTransformPerspective(GR_TRANSFORM_PROJECTION, 1.0f, 100.0f);
    GrTransformTranslate(GR_TRANSFORM_PROJECTION, float3{2, 3, 0});
    const GrTransformMatrix* m = IGrTransformGetCurrent(GR_TRANSFORM_PROJECTION);
    EXPECT_EQ(m->m[2][3], 0.0f);  // x and y leave the w row alone
    float4x4 out;
    IGrTransformExpandProjection(&out, *m);
    GrTransformTranslate(GR_TRANSFORM_PROJECTION, float3{0, 0, 5});
    EXPECT_ENGINE_ASSERT(IGrTransformExpandProjection(&out, *IGrTransformGetCurrent(GR_TRANSFORM_PROJECTION)),
                         "m\\[3\\]\\[3\\] == 0");
}

// Projecting (4, -2, 25) gives 4 / 4, -2 / 2 and 25 / 50 with w = 1: depth is linear from the eye
// and no divide is needed.
TEST_F(GrTransTest, OrthographicFormIsAffine) {
    GrTransformOrtho(GR_TRANSFORM_PROJECTION, float4{-4, -2, 4, 2}, 50.0f);
    const GrTransformMatrix* m = IGrTransformGetCurrent(GR_TRANSFORM_PROJECTION);
    EXPECT_EQ(m->flags, 0x16u);
    ExpectProjectionInverseConsistent(1e-6f);
    float4 points[1] = {{4, -2, 25, 1}};
    GrTransformProject(1, points);
    EXPECT_EQ(points[0].x, 1.0f);
    EXPECT_EQ(points[0].y, -1.0f);
    EXPECT_EQ(points[0].z, 0.5f);
    EXPECT_EQ(points[0].w, 1.0f);
}

// The scale flag records that a scale was applied, not that it changed anything: (1, 1, 1) sets it
// too. Unequal factors add the non-uniform flag, already at a difference of 0.02.
TEST_F(GrTransTest, ScaleFlags) {
    GrTransformScale(GR_TRANSFORM_WORLD, float3{2, 2, 2});
    EXPECT_EQ(IGrTransformGetCurrent(GR_TRANSFORM_WORLD)->flags, u32(GR_MATRIX_SCALE));
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    GrTransformScale(GR_TRANSFORM_WORLD, float3{1, 1, 1});
    EXPECT_EQ(IGrTransformGetCurrent(GR_TRANSFORM_WORLD)->flags, u32(GR_MATRIX_SCALE));
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    GrTransformScale(GR_TRANSFORM_WORLD, float3{1, 1, 1.02f});
    EXPECT_EQ(IGrTransformGetCurrent(GR_TRANSFORM_WORLD)->flags, u32(GR_MATRIX_SCALE | GR_MATRIX_NON_UNIFORM_SCALE));
}

// The scale multiplies the rotation rows but not the translation column, which stays 1, 2, 3.
// Unlike GrTransformScale, a scale of 1 and zero angles set no flags, and the translation has none
// of its own.
TEST_F(GrTransTest, TransformationRows) {
    GrTransformTransformation(GR_TRANSFORM_WORLD, float3{1, 2, 3}, float3{0, 0, PI / 2}, 2.0f);
    const GrTransformMatrix* m = IGrTransformGetCurrent(GR_TRANSFORM_WORLD);
    const float expected[3][4] = {{0, 2, 0, 1}, {-2, 0, 0, 2}, {0, 0, 2, 3}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(m->m[r][c], expected[r][c], 1e-6f) << r << "," << c;
    EXPECT_EQ(m->flags, u32(GR_MATRIX_SCALE | GR_MATRIX_ROTATION));
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    GrTransformTransformation(GR_TRANSFORM_WORLD, float3{1, 2, 3}, float3{0, 0, 0}, 1.0f);
    EXPECT_EQ(IGrTransformGetCurrent(GR_TRANSFORM_WORLD)->flags, 0u);
}

// The screen centre lies on the view axis, so x and y stay those of the eye. The far point is at 3
// + 500 = 503 and the near point at 3 + 500 / 1024, about 3.488.
TEST_F(GrTransTest, UnprojectCentreOnFarPlane) {
    const float3 eye{1, 2, 3};
    SetCamera(eye, float3{1, 2, 13}, 1.2f, 500.0f);  // looking along +z
    float3 p;
    GrTransformUnproject(&p, 0, 0, true);
    EXPECT_NEAR(p.x, 1.0f, 1e-3f);
    EXPECT_NEAR(p.y, 2.0f, 1e-3f);
    EXPECT_NEAR(p.z, 503.0f, 1e-3f);
    GrTransformUnproject(&p, 0, 0, false);
    EXPECT_NEAR(p.z, 3.0f + 500.0f / 1024, 1e-4f);
    float3 d;
    GrTransformUnprojectDirection(&d, 0, 0);
    EXPECT_NEAR(d.x, 0.0f, 1e-6f);
    // The wider tolerance leaves room for a direction that is not exactly of unit length.
    EXPECT_NEAR(d.z, 1.0f, 0.01f);
}

TEST_F(GrTransTest, UnprojectedPointsProjectBackToTheScreen) {
    SetCamera(float3{-3, 4, 10}, float3{2, 0.5f, -1}, 1.0f, 300.0f);
    // Pass 0 unprojects while the projection is pushed. Pass 1 pops and loads an off-centre
    // projection, whose view axis does not meet the screen centre, so a missing offset term would
    // show.
    GrTransformPush(GR_TRANSFORM_PROJECTION);
    const float screen[][2] = {{0, 0}, {0.5f, -0.25f}, {-1, 1}, {0.9f, 0.9f}, {-0.3f, -0.8f}};
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            GrTransformPop(GR_TRANSFORM_PROJECTION, 1);
            GrTransformIdentity(GR_TRANSFORM_PROJECTION);
            GrTransformPerspectiveOffCenter(GR_TRANSFORM_PROJECTION, float4{-50, -10, 150, 90}, 300.0f);
        }
        for (const auto& s : screen) {
            for (bool far : {false, true}) {
                float3 world;
                GrTransformUnproject(&world, s[0], s[1], far);
                float3 back = ToScreen(world);
                EXPECT_NEAR(back.x, s[0], 1e-4f);
                EXPECT_NEAR(back.y, s[1], 1e-4f);
                EXPECT_NEAR(back.z, far ? 1.0f : 0.0f, 1e-4f);
            }
            // The direction runs from the near point to the far point.
            float3 nearPoint, farPoint, direction, expected;
            GrTransformUnproject(&nearPoint, s[0], s[1], false);
            GrTransformUnproject(&farPoint, s[0], s[1], true);
            GrTransformUnprojectDirection(&direction, s[0], s[1]);
            MathVec3Subtract(&expected, farPoint, nearPoint);
            MathVec3Normalize(&expected, expected);
            EXPECT_NEAR(direction.x, expected.x, 0.01f);
            EXPECT_NEAR(direction.y, expected.y, 0.01f);
            EXPECT_NEAR(direction.z, expected.z, 0.01f);
        }
    }
}

// With an orthographic projection the screen position is not scaled by the
// depth, and every ray runs along the view direction.
TEST_F(GrTransTest, OrthographicUnprojectionRoundTrips) {
    GrTransformIdentity(GR_TRANSFORM_VIEW);
    // The camera looks straight down, so up has to be +z; the usual +y would be parallel to the
    // view direction and give no basis.
    GrTransformLookAt(GR_TRANSFORM_VIEW, float3{2, 10, 1}, float3{2, 0, 1}, float3{0, 0, 1});  // top view
    GrTransformOrtho(GR_TRANSFORM_PROJECTION, float4{-8, -6, 8, 6}, 100.0f);
    const float screen[][2] = {{0, 0}, {0.5f, -0.25f}, {-1, 1}};
    for (const auto& s : screen) {
        for (bool far : {false, true}) {
            float3 world;
            GrTransformUnproject(&world, s[0], s[1], far);
            const float3 back = ToScreen(world);
            EXPECT_NEAR(back.x, s[0], 1e-5f);
            EXPECT_NEAR(back.y, s[1], 1e-5f);
            // The near point lies at zFar / 1024 as before, but orthographic depth is z / zFar, so
            // it lands on 1 / 1024 and not on 0 as in the perspective case.
            EXPECT_NEAR(back.z, far ? 1.0f : 1.0f / 1024, 1e-5f);
        }
        float3 direction;
        GrTransformUnprojectDirection(&direction, s[0], s[1]);
        EXPECT_NEAR(direction.x, 0.0f, 1e-6f);
        EXPECT_NEAR(direction.y, -1.0f, 0.01f);
        EXPECT_NEAR(direction.z, 0.0f, 1e-6f);
    }
}

// For column vectors the last multiply acts first: (1, 0, 0) is scaled to (2, 0, 0), turned to (0,
// -2, 0) and moved to (1, 0, 3). As a vector it skips the move and stays (0, -2, 0). Passing true
// applies the inverse and recovers the start.
TEST_F(GrTransTest, CoordAndVectorBothWays) {
    GrTransformTranslate(GR_TRANSFORM_WORLD, float3{1, 2, 3});
    GrTransformRotate(GR_TRANSFORM_WORLD, PI / 2, float3{0, 0, 1});
    GrTransformScaleUniform(GR_TRANSFORM_WORLD, 2);
    // The rotation turns +x towards -y about +z (its rows are (c, s z, ..),
    // (-s z, c, ..) for column vectors).
    float3 p[1] = {{1, 0, 0}};
    GrTransformCoord(GR_TRANSFORM_WORLD, false, 1, p);
    EXPECT_NEAR(p[0].x, 1.0f, 1e-6f);
    EXPECT_NEAR(p[0].y, 0.0f, 1e-6f);
    EXPECT_NEAR(p[0].z, 3.0f, 1e-6f);
    GrTransformCoord(GR_TRANSFORM_WORLD, true, 1, p);
    EXPECT_NEAR(p[0].x, 1.0f, 1e-6f);
    EXPECT_NEAR(p[0].y, 0.0f, 1e-6f);
    EXPECT_NEAR(p[0].z, 0.0f, 1e-6f);
    float3 v[1] = {{1, 0, 0}};
    GrTransformVector(GR_TRANSFORM_WORLD, false, 1, v);
    EXPECT_NEAR(v[0].x, 0.0f, 1e-6f);
    EXPECT_NEAR(v[0].y, -2.0f, 1e-6f);
    GrTransformVector(GR_TRANSFORM_WORLD, true, 1, v);
    EXPECT_NEAR(v[0].x, 1.0f, 1e-6f);

    GrTransformPerspective(GR_TRANSFORM_PROJECTION, 1.0f, 100.0f);
    float3 q[1] = {{3, -2, 50}};
    GrTransformCoord(GR_TRANSFORM_PROJECTION, false, 1, q);
    EXPECT_NEAR(q[0].z, 0.5f, 1e-6f);  // w' = z / zFar, undivided
    // The inverse expects the undivided result; dividing by w' first would lose the depth and the
    // point could not be recovered.
    GrTransformCoord(GR_TRANSFORM_PROJECTION, true, 1, q);
    EXPECT_NEAR(q[0].x, 3.0f, 1e-5f);
    EXPECT_NEAR(q[0].y, -2.0f, 1e-5f);
    EXPECT_NEAR(q[0].z, 50.0f, 1e-4f);
}

// World starts as identity, so multiplying by the inverse view leaves exactly that inverse: view x
// world is the identity, and the translation column is the eye.
TEST_F(GrTransTest, MultiplyInverseViewGivesTheCameraPlacement) {
    SetCamera(float3{5, -1, 2}, float3{0, 0, 0}, 1.0f, 100.0f);
    GrTransformMultiplyInverseView(GR_TRANSFORM_WORLD);
    GrTransformMatrix product;
    GrMatrixMultiply(&product, IGrTransformGetCurrent(GR_TRANSFORM_VIEW), IGrTransformGetCurrent(GR_TRANSFORM_WORLD));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(product.m[r][c], r == c ? 1.0f : 0.0f, 1e-5f);
    const GrTransformMatrix* world = IGrTransformGetCurrent(GR_TRANSFORM_WORLD);
    EXPECT_NEAR(world->m[0][3], 5.0f, 1e-5f);  // the camera position
    EXPECT_NEAR(world->m[1][3], -1.0f, 1e-5f);

    // On the projection the stored inverse has to be multiplied as well, by the view itself on the
    // left.
    GrTransformMultiplyInverseView(GR_TRANSFORM_PROJECTION);
    ExpectProjectionInverseConsistent(1e-5f);
}

TEST_F(GrTransTest, PopInverseOfWorld) {
    GrTransformTranslate(GR_TRANSFORM_WORLD, float3{1, 2, 3});
    GrTransformPush(GR_TRANSFORM_WORLD);
    GrTransformRotate(GR_TRANSFORM_WORLD, 0.7f, float3{0, 1, 0});
    GrTransformScaleUniform(GR_TRANSFORM_WORLD, 2);
    // C = S x R x 2; the pop leaves inverse(C) x S = (1/2) R^-1.
    GrTransformPopInverse(GR_TRANSFORM_WORLD);
    EXPECT_EQ(World().m_pushIndex, 0);
    float3 p[1] = {{1, 0, 0}};
    GrTransformCoord(GR_TRANSFORM_WORLD, false, 1, p);
    EXPECT_NEAR(p[0].x, 0.5f * std::cos(0.7f), 1e-6f);
    EXPECT_NEAR(p[0].y, 0.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(p[0].z), 0.5f * std::sin(0.7f), 1e-6f);
    // The pop used up the one pushed level, so a second one has nothing to combine with.
    EXPECT_ENGINE_ASSERT(GrTransformPopInverse(GR_TRANSFORM_WORLD), "m_pushIndex >= popCount");
}

// The popped result is inverse(C) x S, whose own inverse is inverse(S) x C. The stored inverse
// must be rebuilt to that and not just restored from the saved slot.
TEST_F(GrTransTest, PopInverseOfProjectionKeepsTheInverse) {
    GrTransformPerspective(GR_TRANSFORM_PROJECTION, 1.0f, 100.0f);
    GrTransformPush(GR_TRANSFORM_PROJECTION);
    GrTransformRegion(GR_TRANSFORM_PROJECTION, float4{-1, -1, 1, 1}, float4{-0.5f, 0, 1, 1}, float2{0, 0},
                      float2{1, 1}, true);
    GrTransformTranslate(GR_TRANSFORM_PROJECTION, float3{0.25f, 0.5f, 0});
    GrTransformPopInverse(GR_TRANSFORM_PROJECTION);
    ExpectProjectionInverseConsistent(1e-5f);
}

// The hook fires once per change to view or projection: push, pop, load, translate and strip make
// 5. Pushing or changing world, loading through IGrTransformLoad and merely transforming a point
// leave the count alone, so code that uses IGrTransformLoad on the view gets no release from it.
TEST_F(GrTransTest, ViewAndProjectionChangesReleaseTheFrustum) {
    int released = 0;
    m_stacks.SetFrustumReleaseHook([](void* context) { ++*static_cast<int*>(context); }, &released);
    GrTransformPush(GR_TRANSFORM_VIEW);  // even a push that changes nothing
    GrTransformPop(GR_TRANSFORM_VIEW, 1);
    GrTransformIdentity(GR_TRANSFORM_PROJECTION);
    GrTransformTranslate(GR_TRANSFORM_VIEW, float3{1, 0, 0});
    GrTransformStrip(GR_TRANSFORM_PROJECTION, GR_MATRIX_STRIP_TRANSLATION);
    EXPECT_EQ(released, 5);
    GrTransformMatrix m;
    GrMatrixIdentity(&m);
    GrTransformPush(GR_TRANSFORM_WORLD);
    GrTransformTranslate(GR_TRANSFORM_WORLD, float3{1, 0, 0});
    IGrTransformLoad(GR_TRANSFORM_VIEW, &m);
    float3 p[1] = {{0, 0, 0}};
    GrTransformCoord(GR_TRANSFORM_VIEW, false, 1, p);
    EXPECT_EQ(released, 5);
    EXPECT_EQ(m_stacks.GetFrustumReleaseCount(), 5u);
}

// Setting null selects a default set, distinct from the fixture's. The push must show up there and
// leave m_stacks at level 0.
TEST_F(GrTransTest, DefaultSetIsUsedWithoutAnActiveOne) {
    GrTransformStacksSetActive(nullptr);
    CGrTransformStacks* defaultSet = GrTransformStacksGetActive();
    EXPECT_NE(defaultSet, &m_stacks);
    GrTransformPush(GR_TRANSFORM_WORLD);
    EXPECT_EQ(defaultSet->Stack(GR_TRANSFORM_WORLD).m_pushIndex, 1);
    // The default set is not owned by this fixture, so the push is undone to leave its level as it
    // was found.
    GrTransformPop(GR_TRANSFORM_WORLD, 1);
    EXPECT_EQ(m_stacks.Stack(GR_TRANSFORM_WORLD).m_pushIndex, 0);
    GrTransformStacksSetActive(&m_stacks);
    EXPECT_EQ(GrTransformStacksGetActive(), &m_stacks);
}

}  // namespace

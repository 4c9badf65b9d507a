// Frusta: the build from the transform stacks, the cache and its spares,
// shut-down, and up-calls 35 to 38 as a driver sees them.
#include <cmath>
#include <vector>

#include "Engine/Gr/GrBound.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrFrust.h"
#include "Engine/Gr/GrTrans.h"
#include "RecordingDdi.h"
#include "Support/TestSupport.h"

using GrTest::RecordingDdi;

namespace {

constexpr float kFrustPi = 3.14159265f;

class GrFrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
        m_previous = GrTransformStacksSetActive(&m_stacks);
        m_device = GrDeviceCreate(0, 0, nullptr);
        ASSERT_TRUE(m_device);
        GrTransformIdentity(GR_TRANSFORM_PROJECTION);
        GrTransformPerspective(GR_TRANSFORM_PROJECTION, kFrustPi / 2, 100.0f);
        GrTransformIdentity(GR_TRANSFORM_VIEW);
    }
    void TearDown() override {
        if (m_device)
            HandleClose(m_device);
        EXPECT_EQ(IGrFrustumCacheGetCurrent(), nullptr);
        EXPECT_EQ(IGrFrustumCacheGetSpareCount(), 0u);
        GrTransformStacksSetActive(m_previous);
        GrDdiUnregisterAll();
    }
    CGrTransformStacks m_stacks;
    CGrTransformStacks* m_previous = nullptr;
    HGrDevice m_device = nullptr;
};

TEST_F(GrFrustTest, PerspectiveParamsLengthAndPlanes) {
    CIGrFrustum* f = IGrTransformGetFrustum();
    float n, fa, l, r, t, b;
    int perspective;
    GrTransformMatrix view;
    GrFrustumGetParams(f, &n, &fa, &l, &r, &t, &b, &perspective, &view);
    EXPECT_EQ(perspective, 1);
    EXPECT_NEAR(n, 100.0f / 1024, 1e-5f);
    EXPECT_NEAR(fa, 100.0f, 1e-3f);
    EXPECT_LT(l, 0);
    EXPECT_GT(r, 0);
    EXPECT_GT(t, b);
    EXPECT_NEAR(f->m_length, 100.0f * 1023 / 1024, 1e-3f);
    EXPECT_NEAR(f->m_corners[0].z, 0, 1e-5f);  // the eye
    EXPECT_NEAR(f->m_corners[3].z, 100, 1e-3f);

    // Unit normals pointing out: points inside are on the negative side.
    const float3 inside[3] = {{0, 0, 50}, {0, 0, 0.01f}, {0, 0, 99}};  // 0.01: before the near plane (not tested)
    for (const float3& p : inside)
        for (const float4& plane : f->m_planes)
            EXPECT_LE(GrPlaneDistance(p, plane), 1e-4f);
    EXPECT_GT(GrPlaneDistance({0, 0, 101}, f->m_planes[4]), 0);
    EXPECT_TRUE(GrTransformIsPointVisible({0, 0, 100.0f / 2048}));
    EXPECT_FALSE(GrTransformIsPointVisible({0, 0, 101}));
    EXPECT_FALSE(GrTransformIsPointVisible({-80, 0, 50}));
}

TEST_F(GrFrustTest, DepthRowViewProjectionAndCullInfo) {
    GrTransformTranslate(GR_TRANSFORM_VIEW, {0, 0, -5});
    CIGrFrustum* f = IGrTransformGetFrustum();
    float4 row;
    float length;
    f->GetDepthRow(&row, &length);
    const float3 p = {1, 2, 25};
    EXPECT_FLOAT_EQ(row.x * p.x + row.y * p.y + row.z * p.z + row.w, 20);  // view-space depth
    EXPECT_EQ(length, f->m_length);
    float4x4 vp;
    f->GetViewProjection(&vp);
    // A world point on the far plane projects to depth w: z' / w' = 1.
    const float in[4] = {0, 0, 105, 1};
    float out[4];
    for (int c = 0; c < 4; ++c)
        out[c] = in[0] * vp.m[0][c] + in[1] * vp.m[1][c] + in[2] * vp.m[2][c] + in[3] * vp.m[3][c];
    EXPECT_NEAR(out[2] / out[3], 1, 1e-4f);
    i32 id;
    const float4* planes;
    f->GetCullInfo(&id, &planes, &length);
    EXPECT_EQ(id, f->m_id);
    EXPECT_EQ(planes, f->m_planes);
}

TEST_F(GrFrustTest, OrthographicCornerZeroIsTheDepthZeroCentre) {
    GrTransformIdentity(GR_TRANSFORM_PROJECTION);
    GrTransformOrtho(GR_TRANSFORM_PROJECTION, {-2, -1, 4, 3}, 50);
    GrTransformTranslate(GR_TRANSFORM_VIEW, {0, 0, -10});  // world z 10 is view z 0
    CIGrFrustum* f = IGrTransformGetFrustum();
    EXPECT_NEAR(f->m_corners[0].x, 1, 1e-5f);
    EXPECT_NEAR(f->m_corners[0].y, 1, 1e-5f);
    EXPECT_NEAR(f->m_corners[0].z, 10, 1e-5f);
    float n, fa, l, r, t, b;
    int perspective;
    f->GetParams(&n, &fa, &l, &r, &t, &b, &perspective, nullptr);
    EXPECT_EQ(perspective, 0);
    EXPECT_NEAR(l, -2, 1e-5f);
    EXPECT_NEAR(r, 4, 1e-5f);
    EXPECT_NEAR(t, 3, 1e-5f);
    EXPECT_NEAR(b, -1, 1e-5f);
    EXPECT_TRUE(GrTransformIsPointVisible({0, 0, 30}));
    EXPECT_FALSE(GrTransformIsPointVisible({5, 0, 30}));
}

TEST_F(GrFrustTest, CacheReuseAndInvalidation) {
    CIGrFrustum* a = IGrTransformGetFrustum();
    EXPECT_EQ(IGrTransformGetFrustum(), a);  // no change in between
    GrTransformTranslate(GR_TRANSFORM_WORLD, {1, 2, 3});
    EXPECT_EQ(IGrTransformGetFrustum(), a);  // the world stack does not matter
    GrTransformPush(GR_TRANSFORM_VIEW);
    EXPECT_EQ(IGrFrustumCacheGetCurrent(), nullptr);
    EXPECT_EQ(IGrFrustumCacheGetSpareCount(), 1u);  // released and parked, id gone
    EXPECT_EQ(a->m_id, DDI_INVALID_ID);
    // The next build reuses the spare with a new id.
    CIGrFrustum* b = IGrTransformGetFrustum();
    EXPECT_EQ(b, a);
    EXPECT_NE(b->m_id, DDI_INVALID_ID);
    EXPECT_EQ(b->m_type, u32(DDI_ID_FRUSTUM));
    GrTransformPop(GR_TRANSFORM_VIEW, 1);
    EXPECT_EQ(IGrFrustumCacheGetCurrent(), nullptr);
    // Another active set of stacks: the cached frustum belonged to the old one.
    IGrTransformGetFrustum();
    CGrTransformStacks other;
    GrTransformStacksSetActive(&other);
    EXPECT_EQ(IGrFrustumCacheGetCurrent(), nullptr);
    GrTransformStacksSetActive(&m_stacks);
}

TEST_F(GrFrustTest, ACapturedFrustumKeepsItsIdAndBecomesSpareWhenDropped) {
    CIGrFrustum* held = IGrTransformGetFrustum();
    IGrFrustumAddRef(held);  // a model captures it
    const i32 id = held->m_id;
    GrTransformTranslate(GR_TRANSFORM_VIEW, {0, 0, 1});
    EXPECT_EQ(held->m_id, id);  // still valid for queued draws
    EXPECT_EQ(IGrFrustumCacheGetSpareCount(), 0u);
    CIGrFrustum* next = IGrTransformGetFrustum();
    EXPECT_NE(next, held);
    IGrFrustumRelease(held);  // the model drops it
    EXPECT_EQ(held->m_id, DDI_INVALID_ID);
    EXPECT_EQ(IGrFrustumCacheGetSpareCount(), 1u);
    GrTransformTranslate(GR_TRANSFORM_VIEW, {0, 0, 1});
    EXPECT_EQ(IGrTransformGetFrustum(), held);  // oldest spare first
    EXPECT_EQ(IGrFrustumCacheGetSpareCount(), 1u);  // next is spare now
}

TEST_F(GrFrustTest, TheLastUserFlushesAndLateReleasesDoNotLinger) {
    CIGrFrustum* camera = IGrTransformGetFrustum();
    IGrFrustumAddRef(camera);
    GrTransformTranslate(GR_TRANSFORM_VIEW, {0, 0, 1});
    IGrTransformGetFrustum();
    GrTransformTranslate(GR_TRANSFORM_VIEW, {0, 0, 1});  // one spare now
    EXPECT_EQ(IGrFrustumCacheGetSpareCount(), 1u);
    HandleClose(m_device);  // the last user: the cache flushes
    m_device = nullptr;
    EXPECT_EQ(IGrTransformGetUserCount(), 0u);
    EXPECT_EQ(IGrFrustumCacheGetSpareCount(), 0u);
    // A camera releasing its frustum after the last device: destroyed at
    // once, nothing is left for an exit-time check.
    IGrFrustumRelease(camera);
    EXPECT_EQ(IGrFrustumCacheGetSpareCount(), 0u);
    EXPECT_ENGINE_ASSERT(IGrTransformGetFrustum(), "IGrDeviceGetCount\\(\\)");
}

// The model code's stand-in: two group transforms for model 7, submodel 1.
GrTransformMatrix s_groups[2];
void FakeModelTransforms(u32 modelId, u32 submodel, u32* count, const GrTransformMatrix** transforms) {
    ASSERT_EQ(modelId, 7u);
    ASSERT_EQ(submodel, 1u);
    *count = 2;
    *transforms = s_groups;
}

TEST_F(GrFrustTest, UpCallsThroughTheDriver) {
    GrTransformTranslate(GR_TRANSFORM_VIEW, {0, 0, -5});  // the camera at world z 5
    CIGrFrustum* f = IGrTransformGetFrustum();
    const DdiCallbackTable* table = RecordingDdi::For(GR_DDI_BUILTIN).Table();
    ASSERT_TRUE(table);
    float view[16], projection[16], eye[3], reciprocal = 0;
    table->DdiFrustumGetView(u32(f->m_id), view, projection, eye, &reciprocal);
    EXPECT_NEAR(eye[2], 5, 1e-5f);
    EXPECT_EQ(view[14], -5);  // translation in row 3 of the row-vector form
    EXPECT_EQ(view[15], 1);
    EXPECT_NEAR(reciprocal, 1 / f->m_length, 1e-7f);
    EXPECT_EQ(projection[11], 1);  // perspective: w' from z

    GrMatrixIdentity(&s_groups[0]);
    GrMatrixIdentity(&s_groups[1]);
    s_groups[1].m[2][3] = 10;  // group 1 sits 10 further along z
    GrFrustumSetModelSource(FakeModelTransforms);
    float planes[2][4];
    table->DdiFrustumGetSubmodelDepthPlanes(u32(f->m_id), 7, 1, planes);
    // w' of a model-space point: the dot product with its group's plane; the
    // depth grows with z, and group 1 is deeper by 10 x the z coefficient.
    EXPECT_GT(planes[0][2], 0);
    EXPECT_NEAR(planes[1][3] - planes[0][3], 10 * planes[0][2], 1e-5f);
    u32 count = 0;
    const float(*matrices)[16] = nullptr;
    table->DdiModelGetSubmodelMatrices4x4(7, 1, &count, &matrices);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(matrices[1][14], 10);
    const float(*packed)[12] = nullptr;
    DdiModelGetSubmodelMatrices(7, 1, &count, &packed);
    EXPECT_EQ(packed[1][11], 10);
    GrFrustumSetModelSource(nullptr);
    EXPECT_ENGINE_ASSERT(table->DdiFrustumGetView(u32(f->m_id) + 100, view, projection, eye, &reciprocal), "ptr");
}

}  // namespace

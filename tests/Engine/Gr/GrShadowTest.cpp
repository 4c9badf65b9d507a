// Depth and shadow rendering: the light basis, the clamped frustum box, the
// fitted light view-projection against where the casters are, the matrices
// handed back, and the records of the depth and shadow passes.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrModelScene.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrShadow.h"
#include "Engine/Gr/GrSort.h"
#include "GrSceneTestUtil.h"
#include "Services/Math/Matrix.h"

using namespace GrTest;

namespace {

class CFakeTexture : public CRefObject {
public:
    explicit CFakeTexture(i32 i) : id(i) {}
    i32 id;
};
i32 FakeTextureId(CRefObject* t) { return static_cast<CFakeTexture*>(t)->id; }

float4 Times(const float3& p, const float4x4& m) {
    const float in[4] = {p.x, p.y, p.z, 1};
    float out[4];
    for (int c = 0; c < 4; ++c)
        out[c] = in[0] * m.m[0][c] + in[1] * m.m[1][c] + in[2] * m.m[2][c] + in[3] * m.m[3][c];
    return {out[0], out[1], out[2], out[3]};
}
float4 Times4(const float4& p, const float4x4& m) {
    const float in[4] = {p.x, p.y, p.z, p.w};
    float out[4];
    for (int c = 0; c < 4; ++c)
        out[c] = in[0] * m.m[0][c] + in[1] * m.m[1][c] + in[2] * m.m[2][c] + in[3] * m.m[3][c];
    return {out[0], out[1], out[2], out[3]};
}

bool IsIdentity(const float4x4& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (m.m[r][c] != (r == c ? 1.0f : 0.0f))
                return false;
    return true;
}

class GrShadowTest : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        m_services = GrServicesGet();
        GrServices s = m_services;
        s.textureGetId = FakeTextureId;
        GrServicesSet(&s);
        m_area = Keep(GrAreaCreate());
        m_camera = Keep(GrCameraCreate());
        m_shadowCamera = Keep(GrCameraCreate());
        GrCameraSetArea(m_camera, m_area);
        GrCameraSetArea(m_shadowCamera, m_area);
        GrCameraSetFrustum(m_camera);
        m_depth = Keep(HandleCreate(new CFakeTexture(41), HANDLE_TYPE_TEXTURE, HANDLE_KEY_TEXTURE, nullptr, nullptr));
        m_map = Keep(HandleCreate(new CFakeTexture(42), HANDLE_TYPE_TEXTURE, HANDLE_KEY_TEXTURE, nullptr, nullptr));
        GrDeviceFlush(m_device);
        Ddi().traceDrawDetail = true;
    }
    void TearDown() override {
        SceneTest::TearDown();
        GrServicesSet(&m_services);
    }
    RecordingDdi& Ddi() { return RecordingDdi::For(GR_DDI_BUILTIN); }
    HGrModel Box(const float3& mn, const float3& mx) {
        HGrModel model = Keep(GrBuildBox(mn, mx, Material(1)));
        GrModelSetArea(model, m_area);
        return model;
    }
    void Render(const float3& dir, HGrTexture depth, float range) {
        GrDeviceRenderDepthAndShadows(m_device, m_camera, dir, depth, range, m_shadowCamera, m_map, &m_invProj,
                                      &m_camToLight, &m_lightVP, &m_depthScale);
    }
    std::vector<std::string> Lines(const std::string& what) {
        std::vector<std::string> out;
        for (const std::string& line : Ddi().Trace())
            if (line.find(what) != std::string::npos)
                out.push_back(line);
        return out;
    }
    GrServices m_services{};
    HGrArea m_area = nullptr;
    HGrCamera m_camera = nullptr, m_shadowCamera = nullptr;
    HGrTexture m_depth = nullptr, m_map = nullptr;
    float4x4 m_invProj{}, m_camToLight{}, m_lightVP{};
    float m_depthScale = 0;
};

TEST_F(GrShadowTest, LightBasis) {
    float3 axes[3];
    float3 up = IGrShadowLightBasis({0, -1, 0}, axes);
    EXPECT_EQ(up.x, 1.0f);
    EXPECT_EQ(up.y, 0.0f);
    up = IGrShadowLightBasis({0, 0, 1}, axes);
    EXPECT_EQ(up.y, -1.0f);
    // Orthonormal, the direction last.
    EXPECT_NEAR(MathVec3Dot(axes[0], axes[1]), 0, 1e-6f);
    EXPECT_NEAR(MathVec3Dot(axes[0], axes[2]), 0, 1e-6f);
    EXPECT_NEAR(MathVec3Dot(axes[1], axes[1]), 1, 1e-5f);
    EXPECT_EQ(axes[2].z, 1.0f);
}

TEST_F(GrShadowTest, FrustumBoxClampsTheFarCorners) {
    GrLightSpaceBox box{};
    IGrShadowLightBasis({0, 0, 1}, box.axis);  // depth along the view axis
    const CIGrFrustum* f = IGrCameraFromHandle(m_camera)->m_frustum;
    IGrShadowFrustumBox(f, 1.0f, &box);
    // The limit is range x the frustum's length (near to far), measured from the apex (the eye):
    // with range 1 the far corners move in by the near distance, zFar / 1024.
    EXPECT_NEAR(box.frustumMax.z, f->m_length, 1e-3f);
    EXPECT_NEAR(f->m_corners[1].z - box.frustumMax.z, f->m_corners[1].z / 1024, 1e-3f);
    EXPECT_NEAR(box.frustumMin.z, 0, 1e-4f);
    GrLightSpaceBox half = box;
    IGrShadowFrustumBox(f, 0.5f, &half);
    EXPECT_NEAR(half.frustumMax.z, f->m_length * 0.5f, 1e-3f);
    EXPECT_NEAR(half.frustumMax.x, box.frustumMax.x * 0.5f, 1e-3f);
}

TEST_F(GrShadowTest, EmptyAreaGivesIdentityAndNoShadowPass) {
    Ddi().ClearTrace();
    Render({0, -1, 0}, nullptr, 1.0f);
    EXPECT_TRUE(IsIdentity(m_invProj));
    EXPECT_TRUE(IsIdentity(m_camToLight));
    EXPECT_TRUE(IsIdentity(m_lightVP));
    EXPECT_EQ(m_depthScale, 1.0f);
    const std::vector<std::string> targets = Lines("SET_RENDER_TARGET");
    ASSERT_EQ(targets.size(), 1u) << Ddi().TraceText();
    EXPECT_NE(targets[0].find("color=-1 depth=-1 useDepth=1"), std::string::npos);
    EXPECT_TRUE(Lines("DRAW_BATCH").empty());
    EXPECT_ENGINE_ASSERT(Render({0, -2, 0}, nullptr, 1.0f), "fabsf\\(MathMagnitudeSq\\(lightDir\\) - 1.0f\\) < .01f");
}

TEST_F(GrShadowTest, CastersLandWhereTheLightViewProjectionPutsThem) {
    // Two casters off the view axis, in the view; a light from above and the side.
    Box({2, -1, 20}, {4, 1, 22});
    Box({-6, 0, 30}, {-5, 3, 31});
    const float3 dir = {0.6f, -0.8f, 0};
    Ddi().ClearTrace();
    Render(dir, m_depth, 1.0f);
    const CIGrFrustum* f = IGrCameraFromHandle(m_camera)->m_frustum;
    EXPECT_FLOAT_EQ(m_depthScale, 1.0f / f->m_length);
    EXPECT_FALSE(IsIdentity(m_lightVP));
    // Every caster corner lies inside the shadow map's square and depth range; the box is tight
    // on at least one side per axis.
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    const float3 corners[2][2] = {{{2, -1, 20}, {4, 1, 22}}, {{-6, 0, 30}, {-5, 3, 31}}};
    for (const auto& c : corners)
        for (u32 k = 0; k < 8; ++k) {
            const float3 p = {(k & 1) ? c[1].x : c[0].x, (k & 2) ? c[1].y : c[0].y, (k & 4) ? c[1].z : c[0].z};
            const float4 q = Times(p, m_lightVP);
            EXPECT_NEAR(q.w, 1, 1e-6f);
            const float v[3] = {q.x, q.y, q.z};
            for (int i = 0; i < 3; ++i) {
                lo[i] = std::fmin(lo[i], v[i]);
                hi[i] = std::fmax(hi[i], v[i]);
            }
            EXPECT_GE(q.x, -1.001f);
            EXPECT_LE(q.x, 1.001f);
            EXPECT_GE(q.y, -1.001f);
            EXPECT_LE(q.y, 1.001f);
            EXPECT_GT(q.z, 0);
            EXPECT_LE(q.z, 1.001f);
        }
    // The fit uses the casters' sphere bounds, so it is looser than the boxes but not by much.
    EXPECT_LT(lo[0], -0.5f);
    EXPECT_GT(hi[0], 0.5f);
    // Camera-to-light takes camera clip space to the light's.
    const float3 p = {3, 0, 21};
    const float4 camClip = Times(p, [&] {
        float4x4 vp;
        f->GetViewProjection(&vp);
        return vp;
    }());
    const float4 viaCamera = Times4(camClip, m_camToLight);
    const float4 direct = Times(p, m_lightVP);
    EXPECT_NEAR(viaCamera.x / viaCamera.w, direct.x, 1e-3f);
    EXPECT_NEAR(viaCamera.y / viaCamera.w, direct.y, 1e-3f);
    // The inverse projection undoes the camera projection.
    float4x4 proj;
    float length;
    f->GetProjection(&proj, &length);
    float4x4 product;
    MathMatrix4x4Multiply(&product, proj, m_invProj);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(product.m[r][c], r == c ? 1.0f : 0.0f, 1e-4f);

    // The records: depth target, depth pass (5), shadow target, shadow pass (7), back buffer.
    const std::vector<std::string> targets = Lines("SET_RENDER_TARGET");
    ASSERT_EQ(targets.size(), 3u) << Ddi().TraceText();
    EXPECT_NE(targets[0].find("color=41 depth=-1 useDepth=1"), std::string::npos);
    EXPECT_NE(targets[1].find("color=42 depth=-1 useDepth=1"), std::string::npos);
    EXPECT_NE(targets[2].find("color=-1 depth=-1 useDepth=1"), std::string::npos);
    const std::vector<std::string> draws = Lines("DRAW_GEOSET");
    ASSERT_EQ(draws.size(), 4u);
    EXPECT_NE(draws[0].find("pass=5"), std::string::npos);
    EXPECT_NE(draws[3].find("pass=7"), std::string::npos);
    EXPECT_EQ(Lines("CLEAR flags=3 color=0xffffffff").size(), 2u);
    // The shadow camera keeps the fitted frustum, and its view-projection is the one handed back.
    const CIGrFrustum* shadow = IGrCameraFromHandle(m_shadowCamera)->m_frustum;
    ASSERT_NE(shadow, nullptr);
    EXPECT_NE(shadow, f);
    float4x4 shadowVP;
    shadow->GetViewProjection(&shadowVP);
    EXPECT_EQ(std::memcmp(&shadowVP, &m_lightVP, sizeof(shadowVP)), 0);
}

TEST_F(GrShadowTest, CastersOutsideTheClampedFrustumCastNothing) {
    HGrModel aside = Box({500, -1, 20}, {502, 1, 22});  // far off to the side
    Ddi().ClearTrace();
    Render({0, -1, 0}, nullptr, 1.0f);
    EXPECT_TRUE(IsIdentity(m_lightVP));
    EXPECT_EQ(m_depthScale, 1.0f);
    EXPECT_EQ(Lines("SET_RENDER_TARGET").size(), 1u);
    // Beyond half the frustum with range 0.5: nothing either.
    GrModelSetArea(aside, nullptr);
    Box({-1, -1, 80}, {1, 1, 82});
    Render({0, 0, 1}, nullptr, 0.5f);
    EXPECT_TRUE(IsIdentity(m_lightVP));
}

}  // namespace

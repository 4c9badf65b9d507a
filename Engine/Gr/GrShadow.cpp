// Depth and shadow rendering.
#include "Engine/Gr/GrShadow.h"

#include <cmath>

#include "Core/Basics/Error.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrTrans.h"
#include "Services/Math/Matrix.h"

namespace {

// Renders an optional depth image for a camera, then fits an orthographic shadow camera to the
// overlap of the visible range and the shadow casters and draws the shadow map through it. The fit
// happens in light space: a basis is built from the light direction, and the shortened view
// frustum and the casters' bounds are both projected onto it as boxes. The model list is shared
// scratch that each gather refills, so the casters must be measured before the shadow pass
// replaces it.
constexpr float INF = INFINITY;
// How far the shadow eye is pulled back towards the light from the near face of the fitted box,
// leaving room for casters that stand in front of it.
constexpr float SHADOW_EYE_DISTANCE = 5000.0f;

TArray<CIGrModel*, 256> s_shadowModels;

void Widen(float3* mn, float3* mx, const float3 axes[3], const float3& p) {
    // A dot product with each axis gives the point's light-space coordinates. The box must start
    // inverted, at +INF and -INF, so that the first point sets both ends.
    const float v[3] = {MathVec3Dot(p, axes[0]), MathVec3Dot(p, axes[1]), MathVec3Dot(p, axes[2])};
    float* lo = &mn->x;
    float* hi = &mx->x;
    for (u32 i = 0; i < 3; ++i) {
        lo[i] = MathFloatMin(lo[i], v[i]);
        hi[i] = MathFloatMax(hi[i], v[i]);
    }
}

void AddCaster(GrLightSpaceBox* box, CIGrModel* model) {
    u32 count;
    const float4* spheres;
    model->GetSpheres(&count, &spheres);
    // A model without spheres adds neither to the box nor to the caster count.
    if (!count)
        return;
    GrBound bound;
    GrBoundFromSpheres(&bound, count, spheres);
    const float3& c = bound.centre;
    const float3& e = bound.m_boxExtent;
    // The bits of k choose the signs, so k = 5 is the corner (+x, -y, +z). All eight are needed
    // because the light axes are generally not aligned with the box.
    for (u32 k = 0; k < 8; ++k) {
        const float3 corner = {c.x + ((k & 1) ? e.x : -e.x), c.y + ((k & 2) ? e.y : -e.y),
                               c.z + ((k & 4) ? e.z : -e.z)};
        Widen(&box->casterMin, &box->casterMax, box->axis, corner);
    }
    ++box->casterCount;
}

void Gather(const CIGrCamera* camera) {
    // A camera without an area leaves the list empty, so a pass drawn through it shows no models.
    s_shadowModels.SetCount(0);
    if (camera->m_area)
        IGrAreaGatherModels(camera->m_area, &s_shadowModels);
}

// Draws the models of camera's area through camera's frustum into target.
void RenderPass(HGrDevice device, CIGrDevice* devicePtr, HGrTexture target, const CIGrCamera* camera, u32 flags,
                u32 filter) {
    GrDeviceSetRenderTarget(device, target, true);
    // Pixels that no model covers keep the highest value in every channel.
    const u32 white = 0xFFFFFFFFu;
    GrDeviceClear(device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH, &white);
    devicePtr->BeginSubFrame();
    Gather(camera);
    // The frustum is set again for each pass, since the scene camera and the shadow camera see the
    // same models differently.
    IGrModelsSetFrustum(s_shadowModels.Count(), s_shadowModels.Ptr(), camera->m_frustum);
    IGrDeviceRenderModelList(devicePtr, s_shadowModels.Count(), s_shadowModels.Ptr(), flags, filter);
}

void Identity(float4x4* m) { MathMatrix4x4Identity(m); }

}  // namespace

float3 IGrShadowLightBasis(const float3& direction, float3 axes[3]) {
    // A light nearly parallel to the up vector would make the cross product vanish. For direction
    // (0, -1, 0), up becomes (1, 0, 0), side is (0, 0, 1) and second is (1, 0, 0).
    const float3 up = std::fabs(direction.y) < 0.9f ? float3{0, -1, 0} : float3{1, 0, 0};
    float3 side, second;
    MathVec3Cross(&side, direction, up);
    MathVec3NormalizeSelf(&side);
    // Needs no normalising: side and direction are perpendicular unit vectors, provided the
    // direction passed in has unit length.
    MathVec3Cross(&second, side, direction);
    axes[0] = second;
    axes[1] = side;
    axes[2] = direction;
    return up;
}

void IGrShadowFrustumBox(const CIGrFrustum* frustum, float range, GrLightSpaceBox* box) {
    const float3* corners = frustum->m_corners;
    const float limit = frustum->m_length * range;
    // Corner 0 is the apex and corners 1 to 4 are the far ones; the view axis runs from the apex
    // to their average. box->axis must already be filled.
    const float3& apex = corners[0];
    float3 average = {0, 0, 0};
    for (u32 i = 1; i <= 4; ++i)
        MathVec3Add(&average, average, corners[i]);
    MathVec3Scale(&average, average, 0.25f);
    float3 viewAxis;
    MathVec3Subtract(&viewAxis, average, apex);
    MathVec3NormalizeSelf(&viewAxis);
    box->frustumMin = {INF, INF, INF};
    box->frustumMax = {-INF, -INF, -INF};
    Widen(&box->frustumMin, &box->frustumMax, box->axis, apex);
    for (u32 i = 1; i <= 4; ++i) {
        float3 ray;
        MathVec3Subtract(&ray, corners[i], apex);
        // Measuring along the view axis, not along the ray, keeps the shortened far face flat.
        // With length 1000 and range 0.25 the limit is 250, so a corner 1000 deep has its ray
        // scaled by 0.25.
        const float along = MathVec3Dot(ray, viewAxis);
        float3 corner = corners[i];
        if (along > limit) {
            MathVec3Scale(&ray, ray, limit / along);
            MathVec3Add(&corner, apex, ray);
        }
        Widen(&box->frustumMin, &box->frustumMax, box->axis, corner);
    }
}

void GrDeviceRenderDepthAndShadows(HGrDevice device, HGrCamera camera, const float3& lightDir, HGrTexture depthTexture,
                                   float shadowRange, HGrCamera shadowCamera, HGrTexture shadowMap,
                                   float4x4* inverseCameraProjection, float4x4* cameraToLight,
                                   float4x4* lightViewProjection, float* depthScale) {
    CIGrDevice* devicePtr = IGrDeviceFromHandle(device);
    ASSERTMSG(devicePtr, "devicePtr");
    ASSERTMSG(std::fabs(MathMagnitudeSq(lightDir) - 1.0f) < .01f, "fabsf(MathMagnitudeSq(lightDir) - 1.0f) < .01f");
    CIGrCamera* cameraPtr = IGrCameraFromHandle(camera);
    if (depthTexture)
        ASSERTMSG(HandleGet(depthTexture, HANDLE_KEY_TEXTURE), "depthTexturePtr");
    ASSERTMSG(HandleGet(shadowMap, HANDLE_KEY_TEXTURE), "shadowMapPtr");
    ASSERTMSG(cameraPtr->m_frustum, "frustum");

    GrLightSpaceBox box{};
    const float3 up = IGrShadowLightBasis(lightDir, box.axis);
    (void)up;
    IGrShadowFrustumBox(cameraPtr->m_frustum, shadowRange, &box);
    box.casterMin = {INF, INF, INF};
    box.casterMax = {-INF, -INF, -INF};

    // Either branch leaves the models of the camera's area in s_shadowModels for the caster loop.
    if (depthTexture)
        RenderPass(device, devicePtr, depthTexture, cameraPtr, GR_RENDER_DEPTH_OUTPUT, cameraPtr->m_filter);
    else
        Gather(cameraPtr);
    for (CIGrModel* model : s_shadowModels)
        AddCaster(&box, model);

    // The overlap of the two boxes on each axis: casters from -50 to 20 and a frustum from -10 to
    // 100 give -10 to 20.
    const float x0 = MathFloatMax(box.casterMin.x, box.frustumMin.x), x1 = MathFloatMin(box.casterMax.x, box.frustumMax.x);
    const float y0 = MathFloatMax(box.casterMin.y, box.frustumMin.y), y1 = MathFloatMin(box.casterMax.y, box.frustumMax.y);
    const float z0 = MathFloatMax(box.casterMin.z, box.frustumMin.z), z1 = MathFloatMin(box.casterMax.z, box.frustumMax.z);
    // Written as !(x1 > x0) so that a NaN bound also counts as empty. On this path the shadow map
    // is not touched and keeps its earlier contents.
    if (!box.casterCount || !(x1 > x0) || !(y1 > y0) || !(z1 > z0)) {
        Identity(inverseCameraProjection);
        Identity(cameraToLight);
        Identity(lightViewProjection);
        *depthScale = 1.0f;
    } else {
        CIGrCamera* shadowPtr = HandleGetAs<CIGrCamera>(shadowCamera, HANDLE_KEY_CAMERA);
        ASSERTMSG(shadowPtr, "shadowCameraPtr");
        float3 target, eye;
        // Eye and target lie on the line through the world origin along the light, where the first
        // two light coordinates are 0. That lets x0 to y1 serve directly as the orthographic
        // rectangle.
        MathVec3Scale(&target, lightDir, z0);
        MathVec3Scale(&eye, lightDir, SHADOW_EYE_DISTANCE);
        MathVec3Subtract(&eye, target, eye);
        GrTransformPush(GR_TRANSFORM_VIEW);
        GrTransformPush(GR_TRANSFORM_PROJECTION);
        GrTransformIdentity(GR_TRANSFORM_VIEW);
        GrTransformLookAt(GR_TRANSFORM_VIEW, eye, target, box.axis[1]);
        GrTransformIdentity(GR_TRANSFORM_PROJECTION);
        // The added distance makes up for the pulled-back eye, so the depth range ends at z1: for
        // z0 = 100 and z1 = 400 the eye is at -4900 and the range is 5300.
        GrTransformOrtho(GR_TRANSFORM_PROJECTION, {x0, y0, x1, y1}, z1 - z0 + SHADOW_EYE_DISTANCE);
        // The frustum has to be taken before the pops below bring back the caller's view and
        // projection.
        IGrCameraSetFrustum(shadowPtr, IGrTransformGetFrustum());
        shadowPtr->m_frustum->GetViewProjection(lightViewProjection);
        GrTransformPop(GR_TRANSFORM_VIEW, 1);
        GrTransformPop(GR_TRANSFORM_PROJECTION, 1);

        float4x4 cameraViewProjection;
        cameraPtr->m_frustum->GetViewProjection(&cameraViewProjection);
        MathMatrix4x4Invert(&cameraViewProjection);
        // With row vectors this takes a point from the camera's clip space back to the world and
        // on into the light's clip space. It needs lightViewProjection, filled above.
        MathMatrix4x4Multiply(cameraToLight, cameraViewProjection, *lightViewProjection);
        float length;
        cameraPtr->m_frustum->GetProjection(inverseCameraProjection, &length);
        MathMatrix4x4Invert(inverseCameraProjection);
        *depthScale = 1.0f / length;

        // Uses the scene camera's filter, not the shadow camera's, so both passes select models by
        // the same filter.
        RenderPass(device, devicePtr, shadowMap, shadowPtr, GR_RENDER_DEPTH_SHADOW, cameraPtr->m_filter);
    }
    // Queued work is flushed before the render target is reset, while the last pass's target is
    // still set.
    devicePtr->ApplySettings();
    devicePtr->FlushQueues();
    GrDeviceSetRenderTarget(device, nullptr, true);
}

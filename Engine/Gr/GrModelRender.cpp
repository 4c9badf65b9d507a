// What happens to a model during a render call: which submodels are drawn
// (visibility, material readiness, render-pass filters, the frustum and user
// clip planes), the depth used for sorting, the sort group and, in a split
// render, the set, and the frame's counters. Also picking a model with a ray,
// a cone or a cylinder.
#include <cmath>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFrust.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrPick.h"

namespace {

constexpr u32 SPLIT_COUNTERS[GR_SORT_SETS] = {12, 14};

// Normalised depth of a bound from the frustum's far plane alone (no cull).
float DepthFromFarPlane(const GrBound& bound, const float4& farPlane, float length) {
    const long double d = (long double)farPlane.x * bound.centre.x + (long double)farPlane.y * bound.centre.y +
                          (long double)farPlane.z * bound.centre.z + (long double)farPlane.w;
    const long double depth =
        (((long double)length + d) - bound.m_sphereRadius) * 0.9990234375L / length + 0.0009765625L;
    return float(depth);
}

}  // namespace

void IGrModelRender(CIGrModel* model, u32 deviceId, u32 clipPlaneCount, const float4* clipPlanes, u32 categoryMask,
                    u32 renderFlags, u32 submodelMask, GrSortArray* queue) {
    if (model->NeedsRecombine())
        model->Recombine();
    if (!model->m_frustum) {
        GR_LOG_THROTTLED(u"Model 0x%x rendered without a frustum; not drawn", model->m_flags);
        return;
    }
    for (u32 i = 0; i < model->m_submodelCount; ++i)
        if (model->m_submodel[i].flags & submodelMask)
            IGrModelQueueSubmodel(model, deviceId, i, model->m_frustum, clipPlaneCount, clipPlanes, categoryMask,
                                  renderFlags, queue);
}

void IGrModelQueueSubmodelById(u32 modelId, u32 deviceId, u32 submodel, CIGrFrustum* frustum, u32 clipPlaneCount,
                               const float4* clipPlanes, u32 categoryMask, u32 renderFlags, GrSortArray* queue) {
    auto* model = IGrIdObjectFromIdAs<CIGrModel>(DDI_ID_MODEL, modelId);
    IGrModelQueueSubmodel(model, deviceId, submodel, frustum, clipPlaneCount, clipPlanes, categoryMask, renderFlags,
                          queue);
}

void IGrModelQueueSubmodel(CIGrModel* model, u32 deviceId, u32 submodelIndex, CIGrFrustum* frustum,
                           u32 clipPlaneCount, const float4* clipPlanes, u32 categoryMask, u32 renderFlags,
                           GrSortArray* queue) {
    if (!(categoryMask & (1u << model->m_category)))
        return;
    GrPerfAddCounter(GR_COUNTER_SUBMODELS, 1);
    GrSubmodel* sub = &model->Submodel(submodelIndex);
    if (!(sub->flags & GrSubmodel::FLAG_VISIBLE) || !IGrMaterialIsReady(sub->material))
        return;
    if ((renderFlags & GR_RENDER_DEPTH_SHADOW) && (sub->materialFlags & MATERIAL_NO_SHADOW_DEPTH))
        return;
    if ((renderFlags & GR_RENDER_DEPTH_PREPASS) && i32(sub->sortOrder) > 2)
        return;

    i32 frustumId;
    const float4* planes;
    float length;
    frustum->GetCullInfo(&frustumId, &planes, &length);
    const GrBound& bound = sub->bound;
    if (!(renderFlags & GR_RENDER_NO_CULL)) {
        float depth;
        if (GrBoundTestFrustum(bound, planes, length, &depth))
            sub->depth = depth;
        else if (!(sub->materialFlags & MATERIAL_UNBOUNDED))
            return;
    } else {
        sub->depth = DepthFromFarPlane(bound, planes[4], length);
    }
    if (sub->depth < 0)
        sub->depth = 0;

    for (u32 i = 0; i < clipPlaneCount; ++i) {
        const float4& p = clipPlanes[i];
        if (p.x * bound.centre.x + p.y * bound.centre.y + p.z * bound.centre.z + p.w < -bound.m_sphereRadius)
            return;
    }

    u32 indexCount, vertexCount;
    if (sub->geoset) {
        indexCount = IGrGeosetGetIndexCount(sub->geoset);
        vertexCount = IGrGeosetGetVertexCount(sub->geoset);
    } else {
        vertexCount = sub->dynaset->GetVertexCount();
        indexCount = sub->dynaset->GetIndexCount();
        if (!indexCount)
            indexCount = vertexCount;
    }
    const u32 triangles = indexCount / 3;
    if (!triangles)
        return;
    ASSERTMSG(vertexCount, "vertexCount");

    sub->frustumId = frustumId;
    sub->lightZone = model->m_lightZone;
    sub->ownLightZone = model->m_ownLightZone;
    ASSERTMSG(sub->sortOrder < GR_SORTS, "submodel->sortOrder < GR_SORTS");
    ASSERTMSG(sub->effect < GR_SHADER_EFFECTS, "submodel->effect < GR_SHADER_EFFECTS");
    const u32 group = sub->effect == SHADER_EFFECT_TRANSPARENT ? 11 : sub->sortOrder;

    if (!(renderFlags & GR_RENDER_SPLIT)) {
        queue[group].Add(sub);
    } else {
        const u32 second = (renderFlags >> 4) & 1;
        const u32 planeBits = sub->flags & (GrSubmodel::FLAG_BELOW_PLANE | GrSubmodel::FLAG_ABOVE_PLANE);
        u32 set;
        if (sub->sortOrder == 5)
            set = second;
        else if (planeBits == GrSubmodel::FLAG_ABOVE_PLANE)
            set = 1;
        else if (planeBits == GrSubmodel::FLAG_BELOW_PLANE)
            set = 0;
        else
            set = sub->sortOrder >= 5 ? second : 1 - second;
        queue[set * GR_SORTS + group].Add(sub);
        GrPerfAddCounter(SPLIT_COUNTERS[set], 1);
    }

    IGrMaterialNoteTextureUse(sub->material, deviceId, IGrDeviceGetShaderQuality(deviceId), sub->depth);

    GrPerfAddCounter(GR_COUNTER_TRIANGLES_CATEGORY_0 + model->m_category, triangles);
    GrPerfAddCounter(GR_COUNTER_TRIANGLES, triangles);
    GrPerfAddCounter(GR_COUNTER_VERTICES, vertexCount);
    GrPerfAddCounter(GR_COUNTER_SUBMODELS_VISIBLE, 1);
    GrPerfAddCounter(GR_COUNTER_BONES, model->TransformCount());
}

// ---------------------------------------------------------------------------
// Picking
// ---------------------------------------------------------------------------

int IGrModelPick(CIGrModel* model, const float3& origin, const float3& direction, float spread, float* nearest,
                 u32* submodelIndex, u32 pickFlags, bool ortho) {
    if (model->m_combinedDirty)
        model->Recombine();
    int result = 0;
    for (u32 i = model->m_submodelCount; i-- > 0;) {
        const GrSubmodel& sub = model->m_submodel[i];
        if (!(sub.flags & GrSubmodel::FLAG_VISIBLE) || !sub.geoset)
            continue;
        if ((sub.shaderFlags & GR_SHADER_FLAG_NO_PICK) && (pickFlags & GR_PICK_SKIP_MARKED))
            continue;
        if (spread == 0) {
            if (!(GrBoundRayEntry(sub.bound, origin, direction) < *nearest))
                continue;
        } else if (ortho) {
            if (!GrBoundTestCylinder(sub.bound, origin, direction, spread))
                continue;
        } else if (!GrBoundTestCone(sub.bound, origin, direction, spread)) {
            continue;
        }
        u32 count;
        const GrTransformMatrix* transforms;
        model->GetSubmodelTransforms(i, &count, &transforms);
        const float before = *nearest;
        const int hit = ortho ? IGrGeosetPickOrtho(sub.sourceGeoset, transforms, origin, direction, spread, nearest)
                              : IGrGeosetPick(sub.sourceGeoset, transforms, origin, direction, spread, nearest);
        result |= hit;
        if (*nearest < before && submodelIndex)
            *submodelIndex = i;
    }
    return result;
}

int GrModelPick(HGrModel model, const float3& origin, const float3& direction, float spread, float* nearest,
                u32* submodelIndex, u32 pickFlags) {
    CIGrModel* ptr = IGrModelFromHandle(model);
    ASSERTMSG(ptr, "ptr");
    const float magSq = MathMagnitudeSq(direction);
    if (std::fabs(magSq - 1.0f) > 0.02f) {
        LogPrintf(LOG_ERROR, "(%g, %g, %g) magnitude %g", double(direction.x), double(direction.y),
                  double(direction.z), double(std::sqrt(magSq)));
        ASSERTMSG(false, "Invalid unit vector");
    }
    return IGrModelPick(ptr, origin, direction, spread, nearest, submodelIndex, pickFlags, false);
}

int GrModelPickOrtho(HGrModel model, const float3& origin, const float3& direction, float radius, float* nearest,
                     u32* submodelIndex, u32 pickFlags) {
    CIGrModel* ptr = IGrModelFromHandle(model);
    ASSERTMSG(ptr, "ptr");
    const float magSq = MathMagnitudeSq(direction);
    ASSERTMSG(std::fabs(magSq - 1.0f) < 0.02f, "fabs(magSq - 1.0f) < 0.02f");
    return IGrModelPick(ptr, origin, direction, radius, nearest, submodelIndex, pickFlags, true);
}

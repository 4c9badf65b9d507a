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

// Decides for each submodel whether it is queued and in which sort array, and records per-render
// values on the submodel itself. The render entry points build a QueueContext, select a frustum in
// it and end in QueueSubmodel, which runs its tests in order, stores depth, frustum id and light
// zones, and adds the submodel to the queue. IGrModelRender and IGrModelRenderList get there
// through RenderModel, which brings the model's transforms up to date first. QueueSubmodel reads
// the planes cached by UseFrustum, so that call has to come before it. Picking is a separate path
// whose single loop keeps shortening one nearest distance.
constexpr u32 SPLIT_COUNTERS[GR_SORT_SETS] = {12, 14};

// Normalised depth of a bound from the frustum's far plane alone (no cull).
float DepthFromFarPlane(const GrBound& bound, const float4& farPlane, float length) {
    const long double d = (long double)farPlane.x * bound.centre.x + (long double)farPlane.y * bound.centre.y +
                          (long double)farPlane.z * bound.centre.z + (long double)farPlane.w;
    // Subtracting the radius measures the sphere's point nearest the viewer. The scale is
    // 1023/1024 and the offset 1/1024, so with radius 0 a centre on the far plane gives 1 and one
    // a full length before it gives 1/1024. With length 100, d = -50 and radius 10 the result is
    // 40 * 0.99902 / 100 + 0.00098, about 0.4006.
    const long double depth =
        (((long double)length + d) - bound.m_sphereRadius) * 0.9990234375L / length + 0.0009765625L;
    return float(depth);
}

}  // namespace

namespace {

// What stays the same for every submodel of one render call: the device, the
// filters, the queue, and (fetched once per frustum rather than per submodel)
// the frustum's cull information and (fetched when first needed) the device's
// shader quality.
struct QueueContext {
    u32 deviceId;
    u32 clipPlaneCount;
    const float4* clipPlanes;
    u32 categoryMask;
    u32 renderFlags;
    GrSortArray* queue;
    CIGrFrustum* frustum = nullptr;
    i32 frustumId = 0;
    const float4* planes = nullptr;
    float length = 0;
    // A separate flag, so that a quality of 0 is cached like any other value.
    bool qualityKnown = false;
    u32 quality = 0;
    // The material ops, read once per render.
    bool (*isReady)(CRefObject* material) = IGrMaterialOpsGet().isReady;
    void (*noteTextureUse)(CRefObject* material, u32 deviceId, u32 shaderQuality, float depth) =
        IGrMaterialOpsGet().noteTextureUse;

    // Compares the pointer alone: consecutive models with one frustum share a single fetch, while
    // the sequence A, B, A fetches three times. The plane pointer is kept, not the planes, so it
    // must stay valid until the context is done.
    void UseFrustum(CIGrFrustum* f) {
        if (f == frustum)
            return;
        frustum = f;
        f->GetCullInfo(&frustumId, &planes, &length);
    }
    u32 ShaderQuality() {
        if (!qualityKnown) {
            quality = IGrDeviceGetShaderQuality(deviceId);
            qualityKnown = true;
        }
        return quality;
    }
};

// Inlined into the model loop, which runs it once a draw.
[[gnu::always_inline]] inline void QueueSubmodel(CIGrModel* model, GrSubmodel* sub, QueueContext& ctx) {
    const u32 renderFlags = ctx.renderFlags;
    // Counted ahead of the tests, so this total includes the submodels rejected below.
    GrPerfAddCounter(GR_COUNTER_SUBMODELS, 1);
    if (!(sub->flags & GrSubmodel::FLAG_VISIBLE) || (ctx.isReady && !ctx.isReady(sub->material)))
        return;
    if ((renderFlags & GR_RENDER_DEPTH_SHADOW) && (sub->materialFlags & MATERIAL_NO_SHADOW_DEPTH))
        return;
    // Sort orders 0, 1 and 2 pass in a depth prepass.
    if ((renderFlags & GR_RENDER_DEPTH_PREPASS) && i32(sub->sortOrder) > 2)
        return;

    const GrBound& bound = sub->bound;
    if (!(renderFlags & GR_RENDER_NO_CULL)) {
        float depth;
        // The local depth is taken over only when the test succeeds. An unbounded submodel outside
        // the frustum goes on with the depth it already had.
        if (GrBoundTestFrustum(bound, ctx.planes, ctx.length, &depth))
            sub->depth = depth;
        else if (!(sub->materialFlags & MATERIAL_UNBOUNDED))
            return;
    } else {
        sub->depth = DepthFromFarPlane(bound, ctx.planes[4], ctx.length);
    }
    // A sphere reaching past the near end gives a negative depth: with length 100, d = -95 and
    // radius 20 it is about -0.149, which becomes 0.
    if (sub->depth < 0)
        sub->depth = 0;

    // Drops a sphere lying wholly behind one plane. With radius 2, a centre at distance -3 is
    // dropped and one at -1 is kept, since part of it still reaches the front. Comparing against
    // the radius requires planes with unit normals.
    for (u32 i = 0; i < ctx.clipPlaneCount; ++i) {
        const float4& p = ctx.clipPlanes[i];
        if (p.x * bound.centre.x + p.y * bound.centre.y + p.z * bound.centre.z + p.w < -bound.m_sphereRadius)
            return;
    }

    u32 indexCount, vertexCount;
    // Without a geoset the dynaset is used unchecked, so a submodel reaching this point needs one
    // of the two. A dynaset without indices is counted as if each vertex were an index.
    if (sub->geoset) {
        indexCount = sub->geoset->indices.Count();
        vertexCount = sub->geoset->usedVertexCount;
    } else {
        vertexCount = sub->dynaset->GetVertexCount();
        indexCount = sub->dynaset->GetIndexCount();
        if (!indexCount)
            indexCount = vertexCount;
    }
    // Whole triangles: 8 indices give 2, and fewer than 3 give 0, which leaves nothing to queue.
    const u32 triangles = indexCount / 3;
    if (!triangles)
        return;
    ASSERTMSG(vertexCount, "vertexCount");

    // These values live on the submodel, as the depth does, so queueing the same submodel again
    // overwrites what the earlier call stored.
    sub->frustumId = ctx.frustumId;
    sub->lightZone = model->m_lightZone;
    sub->ownLightZone = model->m_ownLightZone;
    ASSERTMSG(sub->sortOrder < GR_SORTS, "submodel->sortOrder < GR_SORTS");
    ASSERTMSG(sub->effect < GR_SHADER_EFFECTS, "submodel->effect < GR_SHADER_EFFECTS");
    // The transparent effect overrides the sort group but leaves sortOrder alone, and the choice
    // of set below still goes by sortOrder.
    const u32 group = sub->effect == SHADER_EFFECT_TRANSPARENT ? 11 : sub->sortOrder;

    if (!(renderFlags & GR_RENDER_SPLIT)) {
        ctx.queue[group].Add(sub);
    } else {
        // Bit 4 of the render flags names the set for sort order 5 and for later orders not tied
        // to one side of the plane; earlier ones go to the opposite set. With the bit clear, a
        // submodel with both plane bits or neither goes to set 1 at order 3 and to set 0 at order
        // 7. Exactly one plane bit decides by itself, except at order 5.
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
        // A split render needs GR_SORT_SETS * GR_SORTS arrays, laid out set after set: set 1,
        // group 11 is array 1 * 17 + 11 = 28. An unsplit render uses the first 17.
        ctx.queue[set * GR_SORTS + group].Add(sub);
        GrPerfAddCounter(SPLIT_COUNTERS[set], 1);
    }

    // The shader quality is looked up only when a material op wants it.
    if (ctx.noteTextureUse)
        ctx.noteTextureUse(sub->material, ctx.deviceId, ctx.ShaderQuality(), sub->depth);

    // Relies on the category counters being consecutive and in category order.
    GrPerfAddCounter(GR_COUNTER_TRIANGLES_CATEGORY_0 + model->m_category, triangles);
    GrPerfAddCounter(GR_COUNTER_TRIANGLES, triangles);
    GrPerfAddCounter(GR_COUNTER_VERTICES, vertexCount);
    GrPerfAddCounter(GR_COUNTER_SUBMODELS_VISIBLE, 1);
    // Added per queued submodel: a model with three queued submodels adds its transform count
    // three times.
    GrPerfAddCounter(GR_COUNTER_BONES, model->TransformCount());
}

// The fields a render reads lie together from m_frustum to m_worldToCombined.
void PrefetchModel(const CIGrModel* model) {
    __builtin_prefetch(&model->m_frustum);
    __builtin_prefetch(&model->m_combinedTransform);
    __builtin_prefetch(&model->m_worldToCombined + 1);
}

// The first submodel's record (the usual model has one).
void PrefetchSubmodels(const CIGrModel* model) {
    const char* first = reinterpret_cast<const char*>(model->m_submodel);
    if (!first)
        return;
    // Steps by 64-byte cache lines. The extra fetch of the last byte covers a record that starts
    // inside a line: 128 bytes from offset 40 are touched at 40 and 104, but end at 167 in a third
    // line.
    for (u32 at = 0; at < sizeof(GrSubmodel); at += 64)
        __builtin_prefetch(first + at);
    __builtin_prefetch(first + sizeof(GrSubmodel) - 1);
}

[[gnu::always_inline]] inline void RenderModel(CIGrModel* model, u32 submodelMask, QueueContext& ctx) {
    // Must precede the submodel loop, because the culling there reads the submodel bounds.
    if (model->NeedsRecombine())
        model->Recombine();
    if (!model->m_frustum) {
        // A model in this state would warn on each render, so the throttled log holds back the
        // repeats.
        GR_LOG_THROTTLED(u"Model 0x%x rendered without a frustum; not drawn", model->m_flags);
        return;
    }
    // The category decides for every submodel alike (and nothing is counted).
    if (!(ctx.categoryMask & (1u << model->m_category)))
        return;
    // Loads the planes, length and id that QueueSubmodel uses for all submodels of this model.
    ctx.UseFrustum(model->m_frustum);
    GrSubmodel* subs = model->m_submodel;
    for (u32 i = 0, n = model->m_submodelCount; i < n; ++i)
        if (subs[i].flags & submodelMask)
            QueueSubmodel(model, &subs[i], ctx);
}

}  // namespace

void IGrModelRender(CIGrModel* model, u32 deviceId, u32 clipPlaneCount, const float4* clipPlanes, u32 categoryMask,
                    u32 renderFlags, u32 submodelMask, GrSortArray* queue) {
    QueueContext ctx{deviceId, clipPlaneCount, clipPlanes, categoryMask, renderFlags, queue};
    RenderModel(model, submodelMask, ctx);
}

void IGrModelRenderList(u32 count, CIGrModel* const* models, u32 deviceId, u32 clipPlaneCount,
                        const float4* clipPlanes, u32 categoryMask, u32 renderFlags, u32 submodelMask,
                        GrSortArray* queue) {
    // One context serves the whole list, so the shader quality is looked up at most once and the
    // frustum again only when it changes from one model to the next.
    QueueContext ctx{deviceId, clipPlaneCount, clipPlanes, categoryMask, renderFlags, queue};
    // Models and their submodel records lie apart on the heap: the fields the
    // queueing reads are fetched a few models ahead so that the misses overlap.
    constexpr u32 MODELS_AHEAD = 8, SUBMODELS_AHEAD = 4;
    // Model k is fetched at step k - 8 and its submodels at step k - 4. The gap gives the model's
    // own fields time to arrive before PrefetchSubmodels reads the submodel pointer from them.
    for (u32 i = 0; i < count; ++i) {
        if (i + MODELS_AHEAD < count)
            PrefetchModel(models[i + MODELS_AHEAD]);
        if (i + SUBMODELS_AHEAD < count)
            PrefetchSubmodels(models[i + SUBMODELS_AHEAD]);
        RenderModel(models[i], submodelMask, ctx);
    }
}

void IGrModelQueueSubmodelById(u32 modelId, u32 deviceId, u32 submodel, CIGrFrustum* frustum, u32 clipPlaneCount,
                               const float4* clipPlanes, u32 categoryMask, u32 renderFlags, GrSortArray* queue) {
    // The result is dereferenced at once, so the id must name an existing model.
    auto* model = IGrIdObjectFromIdAs<CIGrModel>(DDI_ID_MODEL, modelId);
    IGrModelQueueSubmodel(model, deviceId, submodel, frustum, clipPlaneCount, clipPlanes, categoryMask, renderFlags,
                          queue);
}

void IGrModelQueueSubmodel(CIGrModel* model, u32 deviceId, u32 submodelIndex, CIGrFrustum* frustum,
                           u32 clipPlaneCount, const float4* clipPlanes, u32 categoryMask, u32 renderFlags,
                           GrSortArray* queue) {
    // Unlike RenderModel, this path takes the caller's frustum, applies no submodel mask and does
    // not recombine, so the bounds must already be current.
    if (!(categoryMask & (1u << model->m_category)))
        return;
    GrSubmodel* sub = &model->Submodel(submodelIndex);
    QueueContext ctx{deviceId, clipPlaneCount, clipPlanes, categoryMask, renderFlags, queue};
    ctx.UseFrustum(frustum);
    QueueSubmodel(model, sub, ctx);
}

// ---------------------------------------------------------------------------
// Picking
// ---------------------------------------------------------------------------

int IGrModelPick(CIGrModel* model, const float3& origin, const float3& direction, float spread, float* nearest,
                 u32* submodelIndex, u32 pickFlags, bool ortho) {
    // The bound tests and the transforms passed on below need the recombined state.
    if (model->m_combinedDirty)
        model->Recombine();
    int result = 0;
    // Runs from the last submodel to the first; with a count of 0 the body never runs. The caller
    // sets *nearest to its greatest accepted distance beforehand.
    for (u32 i = model->m_submodelCount; i-- > 0;) {
        const GrSubmodel& sub = model->m_submodel[i];
        if (!(sub.flags & GrSubmodel::FLAG_VISIBLE) || !sub.geoset)
            continue;
        if ((sub.shaderFlags & GR_SHADER_FLAG_NO_PICK) && (pickFlags & GR_PICK_SKIP_MARKED))
            continue;
        // A plain ray can skip a bound entered at or beyond the nearest hit so far. The cylinder
        // and cone tests do not look at that distance.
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
        // Hit results are combined over all submodels, but the index changes only when the
        // distance strictly shrinks. On a tie the submodel tested first, the one with the higher
        // index, stays; without a closer hit *submodelIndex is left untouched.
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
    // Tests the squared length, which avoids a root: 0.99 gives 0.9801 and passes, 1.02 gives
    // 1.0404 and fails. The vector is logged before the assertion so that its values are on
    // record.
    if (std::fabs(magSq - 1.0f) > 0.02f) {
        LogPrintf(LOG_ERROR, "(%g, %g, %g) magnitude %g", double(direction.x), double(direction.y),
                  double(direction.z), double(std::sqrt(magSq)));
        ASSERTMSG(false, "Invalid unit vector");
    }
    return IGrModelPick(ptr, origin, direction, spread, nearest, submodelIndex, pickFlags, false);
}

// Takes the same path as GrModelPick with the ortho flag set, so a nonzero radius selects the
// cylinder test instead of the cone.
int GrModelPickOrtho(HGrModel model, const float3& origin, const float3& direction, float radius, float* nearest,
                     u32* submodelIndex, u32 pickFlags) {
    CIGrModel* ptr = IGrModelFromHandle(model);
    ASSERTMSG(ptr, "ptr");
    const float magSq = MathMagnitudeSq(direction);
    ASSERTMSG(std::fabs(magSq - 1.0f) < 0.02f, "fabs(magSq - 1.0f) < 0.02f");
    return IGrModelPick(ptr, origin, direction, radius, nearest, submodelIndex, pickFlags, true);
}

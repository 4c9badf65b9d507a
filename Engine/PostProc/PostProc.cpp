/*
 * Keeps the off-screen surfaces in step with the back buffer and draws textured full-screen passes
 * into them. PostProcCreate names the wanted surfaces, and RebuildCheck, run there and in
 * PostProcBegin, makes or resizes them and tests that the device accepts them. Passes, clears and
 * camera renders bind through SelectTarget, which compares with s_activeRenderTarget, so that
 * variable has to match what the device has bound. Draws take a cached model from
 * PostProcGetPassModel, whose keys are dropped when the surfaces are rebuilt or released. A frame
 * starts with PostProcBegin while the back buffer is bound, and PostProcEnd returns to it.
 */
#include "Engine/PostProc/PostProc.h"

#include <cmath>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTrans.h"

namespace {

constexpr u32 SURFACE_FLAGS = 0x200;      // preloaded
constexpr u32 SHADOW_MAP_FLAGS = 0x201;   // preloaded, mips generated
constexpr u32 CAPABILITY_PACKED_DEPTH = 0x10;

// The back buffer size is the one seen at the last rebuild, and RebuildCheck compares it with the
// device's; writing a size that does not match is how other functions ask for a rebuild. An aspect
// of 0 means the render size keeps the back buffer's shape.
struct SurfaceSet {
    u32 failed = 0;
    u32 multisample = 0;
    u32 renderWidth = 0, renderHeight = 0;
    float aspect = 0;
    float scale = 1.0f;
    HGrTexture surfaces[POST_SURFACES] = {};
    u32 backBufferWidth = 0, backBufferHeight = 0;
    u32 resetCount = ~0u;
    u32 shadowDims = 1024;
    u32 surfaceMask = 0;
};

// One cached model with the inputs it was built from. The model survives a forgotten key: a null
// material only makes the next request put a new material into the same model.
struct PassSlot {
    const ZmatBuiltIn* material = nullptr;
    HGrModel model = nullptr;
    bool grid = false;
    HGrTexture texture[POST_PASS_MAX_TEXTURES] = {};
};

struct PassState {
    HGrGeoset quad = nullptr;
    HGrGeoset grid = nullptr;
    // What a material samples in place of a surface that was not created: a
    // texture of opaque black, as an unbound sampler reads.
    HGrTexture none = nullptr;
    PassSlot slots[POST_PASS_SLOTS];
};

SurfaceSet s_renderTargets;
PassState s_passes;
HGrTexture s_activeRenderTarget = nullptr;
bool s_capability = false;
u32 s_materialsMade = 0;

u32 Reduced(u32 side, u32 shift) {
    const u32 r = side >> shift;
    return r ? r : 1;
}

// Slots keyed on surfaces that were closed would keep materials over the old
// textures (and a new surface may get the old handle's value): every slot is
// made again on its next use.
void ForgetSlotKeys() {
    for (PassSlot& slot : s_passes.slots)
        slot.material = nullptr;
}

bool Wanted(u32 surface) { return (s_renderTargets.surfaceMask >> surface) & 1; }

EGrFormat FormatOf(u32 surface) {
    switch (surface) {
    case POST_SURFACE_DEPTH_TEXTURE: return GR_FORMAT_R_32F;
    case POST_SURFACE_DEPTH_TEXTURE_24: return GR_FORMAT_DEPTH_24;
    case POST_SURFACE_SHADOW_MAP_0:
    case POST_SURFACE_SHADOW_MAP_1: return GR_FORMAT_ARGB_16161616;
    default: return GR_FORMAT_XRGB_8888;
    }
}

void CloseSurface(u32 surface) {
    HGrTexture& h = s_renderTargets.surfaces[surface];
    if (h) {
        HandleClose(h);
        h = nullptr;
    }
}

// A colour target resized in place, or made when missing.
void MakeOrResize(u32 surface) {
    const PostProcDims d = PostProcGetDims(surface);
    const Coord2u dims{d.width, d.height};
    HGrTexture& h = s_renderTargets.surfaces[surface];
    if (h) {
        GrTextureUpdateRenderTarget(h, dims, FormatOf(surface));
        return;
    }
    const bool shadow = surface == POST_SURFACE_SHADOW_MAP_0 || surface == POST_SURFACE_SHADOW_MAP_1;
    h = GrTextureCreateRenderTarget(dims, FormatOf(surface), shadow ? SHADOW_MAP_FLAGS : SURFACE_FLAGS,
                                    surface == POST_SURFACE_RENDER_BUFFER);
}

// Binds every surface as the target in turn; false at the first flush the
// driver refuses. The back buffer is bound again afterwards.
bool Validate() {
    // Surface 2 is left out because it is a depth texture, not a colour target, and surface 0
    // because the back buffer has no handle in the set.
    static const u32 kOrder[] = {3, 9, 10, 1, 11, 12, 6, 4, 5, 7, 8};
    bool ok = true;
    for (u32 surface : kOrder) {
        const HGrTexture h = s_renderTargets.surfaces[surface];
        if (!h)
            continue;
        // Work already queued is sent first, so the result of the second flush speaks for this
        // surface alone.
        GrDeviceFlush(nullptr);
        GrDeviceSetRenderTarget(nullptr, h, false);
        ok = GrDeviceFlush(nullptr);
        if (!ok)
            break;
    }
    GrDeviceSetRenderTarget(nullptr, nullptr, true);
    s_activeRenderTarget = nullptr;
    return ok;
}

// There are three ways through. With nothing changed, the set is usable at once; with only the
// reset count changed, it is kept if Validate still passes; otherwise the wanted surfaces are
// brought to the new sizes. A refused surface sets failed, and later checks then return false
// until PostProcCreate clears it.
bool RebuildCheck() {
    SurfaceSet& s = s_renderTargets;
    if (s.failed)
        return false;
    const u32 reset = GrDeviceGetResetCount(nullptr);
    const u32 multisample = GrDeviceGetMetric(nullptr, GR_METRIC_MULTISAMPLE);
    const u32 width = GrDeviceGetMetric(nullptr, GR_METRIC_SIZE_X);
    const u32 height = GrDeviceGetMetric(nullptr, GR_METRIC_SIZE_Y);
    if (width == s.backBufferWidth && height == s.backBufferHeight && multisample == s.multisample) {
        if (reset == s.resetCount)
            return true;
        if (Validate()) {
            s.resetCount = reset;
            return true;
        }
    }
    // Nothing has been recorded yet, so the next check still compares with the old sizes.
    if (!width || !height)
        return false;
    s.multisample = multisample;
    s.backBufferWidth = width;
    s.backBufferHeight = height;
    s.resetCount = reset;
    u32 rw, rh;
    // The longer side follows the back buffer and the other follows from the aspect. On 1920 x
    // 1080 at scale 1, an aspect of 2 gives 1920 x 960 and one of 0.5 gives 540 x 1080; an aspect
    // of 0 scales both sides.
    if (s.aspect == 0) {
        rw = u32(std::floor(float(width) * s.scale));
        rh = u32(std::floor(float(height) * s.scale));
    } else if (s.aspect > 1) {
        rw = u32(std::floor(float(width) * s.scale));
        rh = u32(std::floor(float(rw) / s.aspect));
    } else {
        rh = u32(std::floor(float(height) * s.scale));
        rw = u32(std::floor(float(rh) * s.aspect));
    }
    s.renderWidth = rw ? rw : 1;
    s.renderHeight = rh ? rh : 1;

    ForgetSlotKeys();
    static const u32 kOrder[] = {3, 9, 10, 6, 2, 1, 11, 12, 4, 5, 7, 8};
    for (u32 surface : kOrder) {
        if (!Wanted(surface))
            continue;
        switch (surface) {
        case POST_SURFACE_RENDER_BUFFER:
            // At the back buffer's own size no render buffer is kept: its handle is null, and
            // binding a null handle means the back buffer, so callers may name surface 3 in either
            // case.
            if (s.renderWidth != width || s.renderHeight != height)
                MakeOrResize(surface);
            else
                CloseSurface(surface);
            break;
        case POST_SURFACE_DEPTH_TEXTURE_24:
            CloseSurface(surface);
            s.surfaces[surface] = GrTextureCreateDepth(Coord2u{s.renderWidth, s.renderHeight});
            break;
        case POST_SURFACE_SHADOW_MAP_0:
        case POST_SURFACE_SHADOW_MAP_1:
            // The shadow maps do not depend on the back buffer, so an existing one is kept;
            // PostProcSetShadowDims resizes it.
            if (!s.surfaces[surface])
                MakeOrResize(surface);
            break;
        default:
            MakeOrResize(surface);
            break;
        }
    }
    if (!Validate()) {
        LogPrintf(LOG_ERROR, "Post-processing: the %u x %u surfaces could not be bound; post-processing is off",
                  s.renderWidth, s.renderHeight);
        // The release below leaves this flag alone but empties the wanted mask, so PostProcCreate
        // has to name the surfaces again as well as clear the failure.
        s.failed = 1;
        PostProcReleaseSurfaces();
        return false;
    }
    GrDeviceReset(nullptr);
    // Read after the reset call, so that a count it may have changed does not send the next check
    // through Validate.
    s.resetCount = GrDeviceGetResetCount(nullptr);
    // The passes that do not set the texel size read the last one: until a
    // pass sets it, that of the render size.
    const float texel[4] = {1.0f / float(s.renderWidth), 1.0f / float(s.renderHeight), 0, 0};
    GrDeviceSetMaterialConstant(nullptr, 0xB9198626, texel);
    return true;
}

HGrGeoset MakeQuad() {
    const float positions[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const u16 indices[6] = {0, 1, 2, 2, 1, 3};
    return GrGeosetCreate(4, GR_FVF_POSITION, positions, 6, indices, 0);
}

// The quad's unit square cut into 39 x 39 cells with the same winding: 1600 vertices and 9126
// indices. The first cell is 0, 1, 40 and 40, 1, 41. Indices are 16 bits wide, which is enough up
// to a side of 256.
HGrGeoset MakeGrid() {
    constexpr u32 N = POST_GRID_SIDE;
    static float positions[N * N][3];
    static u16 indices[(N - 1) * (N - 1) * 6];
    for (u32 row = 0; row < N; ++row)
        for (u32 col = 0; col < N; ++col) {
            float* p = positions[row * N + col];
            p[0] = float(col) / float(N - 1);
            p[1] = float(row) / float(N - 1);
            p[2] = 0;
        }
    u32 k = 0;
    for (u32 row = 0; row + 1 < N; ++row)
        for (u32 col = 0; col + 1 < N; ++col) {
            const u16 i = u16(row * N + col);
            const u16 cell[6] = {i, u16(i + 1), u16(i + N), u16(i + N), u16(i + 1), u16(i + N + 1)};
            for (u16 v : cell)
                indices[k++] = v;
        }
    return GrGeosetCreate(N * N, GR_FVF_POSITION, positions, k, indices, 0);
}

// Binds a pass's target: flushed when it changes, with the depth buffer only
// for the back buffer.
void SelectTarget(HGrTexture target, bool useDepth) {
    // The target alone decides: a call with the bound target and another useDepth changes nothing.
    if (target == s_activeRenderTarget)
        return;
    // Draws queued for the old target have to be sent before the switch, or they would land in the
    // new one.
    GrDeviceFlush(nullptr);
    GrDeviceSetRenderTarget(nullptr, target, useDepth || !target);
    s_activeRenderTarget = target;
}

void Draw(HGrTexture target, const ZmatBuiltIn* material, u32 slot, u32 texCount, const HGrTexture* textures,
          bool grid) {
    SelectTarget(target, false);
    const HGrModel model = PostProcGetPassModel(slot, material, texCount, textures, grid);
    if (!model)
        return;
    // Only the back buffer gets the letterbox. The flush sends the draw while that viewport is
    // set; putting the full one back before it would lose the letterbox.
    if (!target)
        PostProcApplyScreenViewport();
    GrDeviceRenderModels(nullptr, 1, &model, 0);
    GrDeviceFlush(nullptr);
    if (!target)
        GrDeviceSetViewport(nullptr, 0, 0, 1, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Surfaces

bool PostProcCreate(u32 mask) {
    if (!s_passes.quad)
        s_passes.quad = MakeQuad();
    // Surfaces newly wanted are made now, even when the sizes stayed.
    if (mask & ~s_renderTargets.surfaceMask)
        s_renderTargets.backBufferWidth = s_renderTargets.backBufferHeight = 0;
    s_renderTargets.surfaceMask |= mask;
    s_renderTargets.failed = 0;
    RebuildCheck();
    // The result reports the capability alone; whether the surfaces are usable is what
    // PostProcBegin tells.
    s_capability = (GrDeviceGetMetric(nullptr, GR_METRIC_CAPABILITIES) & CAPABILITY_PACKED_DEPTH) != 0;
    return s_capability;
}

bool PostProcBegin() {
    ASSERTMSG(!s_activeRenderTarget, "!s_activeRenderTarget");
    return RebuildCheck();
}

void PostProcEnd() {
    if (!s_activeRenderTarget)
        return;
    GrDeviceFlush(nullptr);
    GrDeviceSetRenderTarget(nullptr, nullptr, true);
    s_activeRenderTarget = nullptr;
}

void PostProcDestroy() {
    // Passes go first, so their models are closed and flushed while the surfaces they sample still
    // exist.
    PostProcReleasePasses();
    PostProcReleaseSurfaces();
}

// The scale, the aspect and the shadow side are kept, so a later PostProcCreate builds with the
// same settings.
void PostProcReleaseSurfaces() {
    SurfaceSet& s = s_renderTargets;
    s.renderWidth = s.renderHeight = 0;
    s.backBufferWidth = s.backBufferHeight = 0;
    s.surfaceMask = 0;
    // A surface still bound goes back to the device's back buffer first, so
    // that no stale handle is taken for the bound target later.
    if (s_activeRenderTarget) {
        if (GrDeviceHasActive()) {
            GrDeviceFlush(nullptr);
            GrDeviceSetRenderTarget(nullptr, nullptr, true);
        }
        s_activeRenderTarget = nullptr;
    }
    for (u32 i = 0; i < POST_SURFACES; ++i)
        CloseSurface(i);
    ForgetSlotKeys();
}

void PostProcReleasePasses() {
    bool closed = false;
    for (PassSlot& slot : s_passes.slots) {
        if (slot.model) {
            HandleClose(slot.model);
            closed = true;
        }
        slot = PassSlot{};
    }
    // The last draws' models wait for their queue to be sent: sent now, they
    // go with their handles.
    if (closed && GrDeviceHasActive())
        GrDeviceFlush(nullptr);
    IGrSortGetPendingCount();
    for (HHandle* g : {&s_passes.quad, &s_passes.grid, &s_passes.none})
        if (*g) {
            HandleClose(*g);
            *g = nullptr;
        }
}

HGrTexture PostProcGetSurface(u32 surface) {
    ASSERTMSG(surface < POST_SURFACES, "surface < POST_SURFACES");
    // Surface 0 is never created, so it yields null, which SelectTarget takes as the back buffer.
    return s_renderTargets.surfaces[surface];
}

PostProcDims PostProcGetDims(u32 surface) {
    const SurfaceSet& s = s_renderTargets;
    switch (surface) {
    case POST_SURFACE_BACK_BUFFER: return {s.backBufferWidth, s.backBufferHeight};
    // A render size of 1920 x 1080 gives 480 x 270 for the quarter targets and 120 x 67 for the
    // sixteenth ones.
    case POST_SURFACE_RT_QUARTER_A:
    case POST_SURFACE_RT_QUARTER_B: return {Reduced(s.renderWidth, 2), Reduced(s.renderHeight, 2)};
    case POST_SURFACE_RT_SIXTEENTH_A:
    case POST_SURFACE_RT_SIXTEENTH_B: return {Reduced(s.renderWidth, 4), Reduced(s.renderHeight, 4)};
    case POST_SURFACE_SHADOW_MAP_0:
    case POST_SURFACE_SHADOW_MAP_1: return {s.shadowDims, s.shadowDims};
    default: return {s.renderWidth, s.renderHeight};
    }
}

bool PostProcGetCapability() { return s_capability; }

void PostProcSetRenderScale(float scale, float aspect) {
    SurfaceSet& s = s_renderTargets;
    if (scale == s.scale && aspect == s.aspect)
        return;
    s.scale = scale;
    s.aspect = aspect;
    // A size of 1 x 1 does not match a real back buffer, so the next RebuildCheck rebuilds. Until
    // then PostProcGetDims reports sides of 1, and the letterbox comes out as the full target.
    s.backBufferWidth = s.backBufferHeight = 1;
    s.renderWidth = s.renderHeight = 1;
    s.resetCount = ~0u;
}

float PostProcGetRenderScale(float* aspect) {
    if (aspect)
        *aspect = s_renderTargets.aspect;
    return s_renderTargets.scale;
}

void PostProcSetShadowDims(u32 dims) {
    SurfaceSet& s = s_renderTargets;
    if (dims == s.shadowDims)
        return;
    s.shadowDims = dims;
    // A map that does not exist yet needs nothing now: MakeOrResize reads the new side when it
    // creates it.
    for (u32 surface : {u32(POST_SURFACE_SHADOW_MAP_0), u32(POST_SURFACE_SHADOW_MAP_1)})
        if (s.surfaces[surface] && Wanted(surface))
            GrTextureUpdateRenderTarget(s.surfaces[surface], Coord2u{dims, dims}, GR_FORMAT_ARGB_16161616);
}

u32 PostProcGetShadowDims() { return s_renderTargets.shadowDims; }

// Dividing the two ratios cancels the render scale and leaves only the difference in shape. For
// 960 x 480 on 1920 x 1080, h is 0.444 and w is 0.5, so y runs from 0.056 to 0.944 and x over the
// full width.
PostProcRect PostProcGetScreenViewport() {
    const SurfaceSet& s = s_renderTargets;
    if (s.aspect == 0 || !s.backBufferWidth || !s.backBufferHeight)
        return {0, 0, 1, 1};
    const float h = float(s.renderHeight) / float(s.backBufferHeight);
    const float w = float(s.renderWidth) / float(s.backBufferWidth);
    PostProcRect r;
    if (h <= w) {
        r.x0 = 0;
        r.y0 = (1 - h / w) / 2;
    } else {
        r.y0 = 0;
        r.x0 = (1 - w / h) / 2;
    }
    r.x1 = 1 - r.x0;
    r.y1 = 1 - r.y0;
    return r;
}

void PostProcApplyScreenViewport() {
    const PostProcRect r = PostProcGetScreenViewport();
    GrDeviceSetViewport(nullptr, r.x0, r.y0, r.x1, r.y1);
}

HGrTexture PostProcGetActiveTarget() { return s_activeRenderTarget; }

void PostProcSetRenderTarget(u32 surface, bool useDepth) {
    SelectTarget(PostProcGetSurface(surface), useDepth);
}

void PostProcClear(u32 surface, u32 flags, u32 color) {
    const HGrTexture target = PostProcGetSurface(surface);
    SelectTarget(target, (flags & GR_CLEAR_DEPTH) || surface == POST_SURFACE_BACK_BUFFER);
    GrDeviceClear(nullptr, flags, &color);
}

void PostProcRender(u32 surface, HGrCamera camera, bool withTargets) {
    const HGrTexture target = PostProcGetSurface(surface);
    SelectTarget(target, true);
    if (withTargets)
        GrDeviceRenderFromCameraEx(nullptr, camera, target, s_renderTargets.surfaces[POST_SURFACE_RT_SCREEN_A]);
    else
        GrDeviceRenderFromCamera(nullptr, camera, 0);
}

PostProcInfo PostProcGetInfo() {
    const SurfaceSet& s = s_renderTargets;
    return {s.failed != 0, s.multisample, {s.renderWidth, s.renderHeight}, {s.backBufferWidth, s.backBufferHeight},
            s.resetCount, s.surfaceMask, s_materialsMade};
}

// ---------------------------------------------------------------------------
// Pass models

HGrModel PostProcGetPassModel(u32 slotIndex, const ZmatBuiltIn* material, u32 texCount, const HGrTexture* textures,
                              bool useGrid) {
    ASSERTMSG(slotIndex < POST_PASS_SLOTS, "slot < POST_PASS_SLOTS");
    ASSERTMSG(material, "material");
    if (!s_passes.quad && !useGrid)
        s_passes.quad = MakeQuad();
    if (useGrid && !s_passes.grid)
        s_passes.grid = MakeGrid();
    ASSERTMSG(texCount, "texCount");
    ASSERTMSG(texCount <= POST_PASS_MAX_TEXTURES, "texCount <= arrsize(model.texture)");
    PassSlot& slot = s_passes.slots[slotIndex];
    // The material is compared by address, not by content, so a copy of the same material at
    // another address makes the slot build again.
    bool stale = !slot.model || slot.material != material || slot.grid != useGrid;
    for (u32 i = 0; i < texCount && !stale; ++i)
        stale = slot.texture[i] != textures[i];
    if (!stale)
        return slot.model;
    HGrTexture bound[POST_PASS_MAX_TEXTURES];
    // The slot's key later stores the caller's null, not the black texture bound for it; once the
    // surface exists the handles differ and the slot is made again.
    for (u32 i = 0; i < texCount; ++i) {
        if (!textures[i] && !s_passes.none)
            s_passes.none = GrBuildColorTexture(0xFF000000u, 0);
        bound[i] = textures[i] ? textures[i] : s_passes.none;
    }
    const HGrMaterial mat =
        GrMaterialCreateFromData(material->size, material->bytes, texCount, bound, POST_MATERIAL_FLAGS, 0);
    // On failure the keys stay unchanged, so the next call tries again. A slot that has no model
    // yet returns null, and Draw then skips the pass.
    if (!mat)
        return slot.model;
    ++s_materialsMade;
    const HGrGeoset geometry = useGrid ? s_passes.grid : s_passes.quad;
    // An existing model stays in its slot and gets the new material, with new geometry only when
    // the grid flag changed. The transforms and the frustum are set once, when the model is
    // created.
    if (slot.model) {
        GrModelSetMaterial(slot.model, mat);
        if (slot.grid != useGrid)
            GrModelSetGeometry(slot.model, 0, geometry);
    } else {
        slot.model = GrModelCreate(1, &geometry, &mat, nullptr, nullptr);
        GrTransformIdentity(GR_TRANSFORM_WORLD);
        GrTransformIdentity(GR_TRANSFORM_VIEW);
        GrTransformIdentity(GR_TRANSFORM_PROJECTION);
        GrModelSetTransform(slot.model, 0);
        GrModelCaptureFrustum(slot.model);
    }
    // This function's own handle is closed once the model has the material; without this, each
    // rebuild of a slot would leave one open.
    HandleClose(mat);
    slot.material = material;
    slot.grid = useGrid;
    for (u32 i = 0; i < POST_PASS_MAX_TEXTURES; ++i)
        slot.texture[i] = i < texCount ? textures[i] : nullptr;
    return slot.model;
}

void PostProcDrawPass1(HGrTexture target, const ZmatBuiltIn* material, u32 slot, HGrTexture a) {
    Draw(target, material, slot, 1, &a, false);
}

void PostProcDrawPass2(HGrTexture target, const ZmatBuiltIn* material, u32 slot, HGrTexture a, HGrTexture b,
                       bool useGrid) {
    const HGrTexture t[2] = {a, b};
    Draw(target, material, slot, 2, t, useGrid);
}

void PostProcDrawPass3(HGrTexture target, const ZmatBuiltIn* material, u32 slot, HGrTexture a, HGrTexture b,
                       HGrTexture c, bool useGrid) {
    const HGrTexture t[3] = {a, b, c};
    Draw(target, material, slot, 3, t, useGrid);
}

// Drawing a viewport frame: the frame start of the post-processing chain,
// each view's background or clear, its reference grid and the caller's
// scene, the chain, the overlay pass, and the frames and mode labels over
// the views. Also the grid geometry and the background image.
#include <cmath>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Path.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrDebug.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrStage.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTrans.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Engine/PostProc/PostProc.h"
#include "Engine/PostProc/PostProcManager.h"
#include "Tools/Services/Viewport/ViewportInternal.h"

namespace NViewport {

namespace {

constexpr u32 GRID_GREY = 0xFF959595u;
constexpr u32 GRID_BLACK = 0xFF000000u;
constexpr u32 GRID_GREEN = 0xFF00FF00u;
constexpr u32 GRID_RED = 0xFFFF0000u;
constexpr u32 FRAME_CLEAR = 0xC5C5C5C5u;  // 197 in every channel
constexpr u32 VIEW_CLEAR = 0x7D7D7D7Du;   // 125 in every channel
constexpr u32 FRAME_ACTIVE = 0xFFFFF600u;
constexpr u32 FRAME_OTHER = 0xFF363F4Bu;
constexpr u32 LABEL_SHADOW = 0xFF000000u;
constexpr u32 LABEL_TEXT = 0xFFFFFFFFu;
// The grid's lines: a white texture modulated by the vertex colour, drawn in
// wireframe with alpha blending (a segment is the triangle start, end, end).
constexpr u32 GRID_TEXOP = GR_TEXOP_BLEND_ALPHA;
constexpr u32 GRID_TEXFLAGS = 0x62 | GR_TEXFLAG_WIREFRAME;

// Adds three vertices, the end point twice, so the triangle collapses to a line. Different end
// colours make a line that fades from one to the other.
void Segment(TArray<ViewportGridVertex, 256>& out, const float3& a, const float3& b, u32 colorA, u32 colorB) {
    out.Add({a, colorA});
    out.Add({b, colorB});
    out.Add({b, colorB});
}

void Segment(TArray<ViewportGridVertex, 256>& out, const float3& a, const float3& b, u32 color) {
    Segment(out, a, b, color, color);
}

}  // namespace

// ---------------------------------------------------------------------------
// Grid

CViewportGrid::~CViewportGrid() { Release(); }

// Nulling the handles makes a second call harmless and lets the next Upload create both again.
void CViewportGrid::Release() {
    HandleCloseSafe(model);
    HandleCloseSafe(dynaset);
    model = nullptr;
    dynaset = nullptr;
}

// Replaces the dynaset's contents with the current vertex list. The caller must keep within
// VIEWPORT_GRID_MAX_SEGMENTS: 21000 segments are 63000 vertices, below the 65536 that 16-bit
// indexes reach.
void CViewportGrid::Upload() {
    // The model and the dynaset are created and released together, so testing one is enough.
    if (!model) {
        dynaset = GrDynasetCreate(GR_DEBUG_FVF, 0);
        HGrTexture white = GrBuildColorTextureNoFlags(0xFFFFFFFF);
        const u32 op = GRID_TEXOP, flags = GRID_TEXFLAGS;
        HGrMaterial material =
            GrMaterialCreateFromLayers(1, &white, &op, &flags, nullptr, GR_MATERIAL_DISABLE_CULLING, GR_SORT_DEFAULT);
        const HHandle sets[1] = {dynaset};
        model = GrModelCreate(1, sets, &material, nullptr, nullptr);
        HandleClose(white);
        HandleClose(material);
        // The grid's vertices are world positions already, so the model gets its transform while
        // the world matrix is identity. The push and pop keep the caller's matrix.
        GrTransformPush(GR_TRANSFORM_WORLD);
        GrTransformIdentity(GR_TRANSFORM_WORLD);
        GrModelSetTransform(model, 0);
        GrTransformPop(GR_TRANSFORM_WORLD, 1);
    }
    const u32 count = vertices.Count();
    float3 lo = {0, 0, 0}, hi = {0, 0, 0};
    // The bounds start from the first vertex rather than from zero, which would stretch them to
    // the origin for a grid lying elsewhere. An empty list keeps a box of zero size.
    if (count) {
        lo = hi = vertices[0].position;
        for (u32 i = 1; i < count; ++i) {
            const float3& p = vertices[i].position;
            lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
            hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
        }
    }
    auto* out = static_cast<GrDebugVertex*>(GrDynasetLockVertices(dynaset, count));
    if (out)
        for (u32 i = 0; i < count; ++i) {
            const ViewportGridVertex& v = vertices[i];
            out[i] = {v.position.x, v.position.y, v.position.z, v.color, 0, 0};
        }
    GrDynasetUnlockVertices(dynaset, lo, hi);
}

// Chooses between two grids: a fixed floor in the plane z = 0 for perspective, free and user
// cameras or a tilted view, and an endless-looking grid in the view's own plane for aligned views.
// Either way the old lines are dropped and the result is uploaded, even when it is empty.
void CViewport::RebuildGrid() {
    ++grid.rebuilds;
    auto& out = grid.vertices;
    out.SetCount(0);
    const float3 n = Cross(right, up);
    const float3 f = Unit(Sub(target.current, position.current), {0, 0, 0});
    const float nv[3] = {n.x, n.y, n.z}, fv[3] = {f.x, f.y, f.z};
    // On each axis where the camera looks by more than 0.1, the view plane's normal must exceed
    // 0.57. Looking along (0, 0, -1) passes; a normal and direction of about (0.9, 0.44, 0) fail
    // on y, since 0.44 lies between the limits. A camera sitting on its target has no direction
    // and passes.
    bool aligned = true;
    for (int i = 0; i < 3; ++i)
        aligned = aligned && (std::fabs(nv[i]) > 0.57f || std::fabs(fv[i]) <= 0.1f);
    const float size = grid.size;
    if (mode == VIEW_MODE_FREECAM || mode == VIEW_MODE_PERSPECTIVE || mode == VIEW_MODE_USER || !aligned) {
        // The floor: lines at -size + k * step up to +size; the step is
        // widened while the lines would not fit the dynaset.
        float step = grid.step;
        // Estimates both directions plus the four axis halves. Size 1024 with step 0.1 needs about
        // 40966 segments; doubled to 0.2 it needs 20486 and fits.
        while (2 * (double(2 * size) / step + 1) + 4 > VIEWPORT_GRID_MAX_SEGMENTS)
            step *= 2;
        // The small addition keeps rounding from losing the last line when size is a multiple of
        // step: 2048 / 128 gives 16 intervals and 17 lines. With size 100 and step 30 the 7 lines
        // run from -100 to 80 and stop short of the edge.
        const u32 count = u32(std::floor(double(2 * size) / step + 1e-6)) + 1;
        grid.spacing = 0;
        for (int axis = 0; axis < 2; ++axis)
            for (u32 k = 0; k < count; ++k) {
                const float x = float(-double(size) + double(k) * step);
                // With size 1024 and step 128, k = 8 lands on 0 and is skipped. The limit scales
                // with step because rounding may leave a tiny remainder instead of an exact 0.
                if (std::fabs(x) < step * 1e-4f)
                    continue;  // the axis is drawn below
                if (axis == 0)
                    Segment(out, {x, -size, 0}, {x, size, 0}, GRID_GREY);
                else
                    Segment(out, {-size, x, 0}, {size, x, 0}, GRID_GREY);
            }
        // Each axis is drawn in two halves, so that only the positive half fades from black to its
        // colour, green for y and red for x.
        Segment(out, {0, -size, 0}, {0, 0, 0}, GRID_BLACK);
        Segment(out, {0, 0, 0}, {0, size, 0}, GRID_BLACK, GRID_GREEN);
        Segment(out, {-size, 0, 0}, {0, 0, 0}, GRID_BLACK);
        Segment(out, {0, 0, 0}, {size, 0, 0}, GRID_BLACK, GRID_RED);
    } else {
        // The plane of the view through the origin, over what the view shows.
        const double x0 = double(orthoRect[0]) + Dot(target.current, right);
        const double x1 = double(orthoRect[2]) + Dot(target.current, right);
        const double y0 = double(orthoRect[1]) + Dot(target.current, up);
        const double y1 = double(orthoRect[3]) + Dot(target.current, up);
        // Written so that NaN fails as well. An unusable range leaves the list empty instead of
        // entering the loops below.
        if (!std::isfinite(x1 - x0) || !std::isfinite(y1 - y0) || !(x1 > x0) || !(y1 > y0)) {
            grid.spacing = 0;
        } else {
            double s = grid.step;
            // Allows at most 32 intervals across the width: 10000 units at step 128 would be 78,
            // at 256 still 39, so the spacing becomes 512. Doubling keeps the coarser lines on
            // places where finer ones were.
            while ((x1 - x0) / s > 32)
                s *= 2;
            // The width is already limited, so this matters for very tall, narrow views. The extra
            // 3 per direction cover the margin lines, the 2 the axes.
            while (((x1 - x0) / s + 3) + ((y1 - y0) / s + 3) + 2 > VIEWPORT_GRID_MAX_SEGMENTS)
                s *= 2;
            grid.spacing = float(s);
            // fmod rounds towards zero, so the range is first widened by one step to be sure that
            // the lines reach past the edges. With s = 128, x0 = -300 gives -428 and then -384;
            // without the widening it would give -256, inside the view.
            const double xLo = (x0 - s) - std::fmod(x0 - s, s), xHi = (x1 + s) - std::fmod(x1 + s, s);
            const double yLo = (y0 - s) - std::fmod(y0 - s, s), yHi = (y1 + s) - std::fmod(y1 + s, s);
            // Whole line numbers keep the positions exact multiples of s, without a sum that
            // drifts, and make the test for the axis exact.
            const i64 kxLo = std::llround(xLo / s), kxHi = std::llround(xHi / s);
            const i64 kyLo = std::llround(yLo / s), kyHi = std::llround(yHi / s);
            const auto at = [&](double x, double y) { return Add(Mul(right, float(x)), Mul(up, float(y))); };
            for (i64 k = kxLo; k <= kxHi; ++k)
                if (k)
                    Segment(out, at(double(k) * s, yLo), at(double(k) * s, yHi), GRID_GREY);
            for (i64 k = kyLo; k <= kyHi; ++k)
                if (k)
                    Segment(out, at(xLo, double(k) * s), at(xHi, double(k) * s), GRID_GREY);
            // Drawn last, and in place of the lines with k = 0, so no grey line shares their
            // position.
            Segment(out, at(0, yLo), at(0, yHi), GRID_BLACK);
            Segment(out, at(xLo, 0), at(xHi, 0), GRID_BLACK);
        }
    }
    grid.Upload();
}

// ---------------------------------------------------------------------------
// Views

CViewport::~CViewport() { HandleCloseSafe(background); }

void CViewport::Render(IViewportRender* callback, const float viewport[4], u32 index) {
    // The background needs no camera, since its model captured its own projection when it was
    // created; it also replaces the clear, as it fills the viewport.
    if (background) {
        GrDeviceRenderModels(nullptr, 1, &background, 0);
    } else {
        const u32 color = VIEW_CLEAR;
        GrDeviceClear(nullptr, GR_CLEAR_COLOR, &color);
    }
    ComputeProjection();
    SetTransforms();
    if (gridVisible) {
        // A first draw has no model yet, so it builds the grid even if dirty is false.
        if (dirty || !grid.model) {
            dirty = false;
            RebuildGrid();
        }
        // Must follow SetTransforms, so that the grid takes this frame's camera, and RebuildGrid,
        // which creates the model.
        GrModelCaptureFrustum(grid.model);
        GrDeviceRenderModels(nullptr, 1, &grid.model, 0);
    }
    callback->Render(MakeRenderInfo(index, viewport));
}

void CViewport::RenderOverlay(IViewportRender* callback, const float viewport[4], u32 index) {
    // Other views have set their own transforms since this one's Render. The projection computed
    // there is reused.
    SetTransforms();
    callback->RenderOverlay(MakeRenderInfo(index, viewport));
}

}  // namespace NViewport

using namespace NViewport;

// Draws one frame in three passes: the views' scenes, the post-processing chain over all of them,
// then overlays, frames and labels, which the chain therefore does not alter. The caller's object
// is called back once per visible view in each of the first and last passes.
void ViewportManagerRender(IViewportRender* render) {
    ASSERTMSG(render, "render");
    ASSERTMSG(s_manager, "s_manager");
    CViewportManager& m = *s_manager;
    // The views, the script's drawing and the frames go to the manager's
    // device.
    CGrDeviceActiveScope onDevice(m.device);
    // Laying out in each frame picks up window resizes and the maximise toggles made by key
    // presses.
    ManagerLayout();
    if (!m.width || !m.height)
        return;
    PostProcManagerBeginFrame(FRAME_CLEAR, true);
    const float W = float(m.width), H = float(m.height);
    float viewports[VIEWPORT_VIEWS][4];
    for (u32 i = 0; i < VIEWPORT_VIEWS; ++i) {
        const i32* r = m.rects[i];
        // Unit coordinates of the window, the form that both the device viewport and the callbacks
        // receive.
        viewports[i][0] = float(r[0]) / W;
        viewports[i][1] = float(r[1]) / H;
        viewports[i][2] = float(r[2]) / W;
        viewports[i][3] = float(r[3]) / H;
    }
    for (u32 i = 0; i < VIEWPORT_VIEWS; ++i) {
        if (RectEmpty(m.rects[i]))
            continue;
        const float* v = viewports[i];
        GrDeviceSetViewport(nullptr, v[0], v[1], v[2], v[3]);
        m.views[i].Render(render, v, i);
    }
    PostProcManagerRun();
    for (u32 i = 0; i < VIEWPORT_VIEWS; ++i) {
        if (RectEmpty(m.rects[i]))
            continue;
        const float* v = viewports[i];
        GrDeviceSetViewport(nullptr, v[0], v[1], v[2], v[3]);
        m.views[i].RenderOverlay(render, v, i);
    }
    // The frames and labels use window pixels, so the last view's viewport must be replaced by the
    // whole window.
    GrDeviceSetViewport(nullptr, 0, 0, 1, 1);
    static const float whole[4] = {0, 0, 1, 1};
    CGrDebugRender2d* r2d = m.render2d;
    r2d->Begin(0, 0, whole);
    const i32 h = i32(m.height);
    for (u32 i = 0; i < VIEWPORT_VIEWS; ++i) {
        const i32* r = m.rects[i];
        if (RectEmpty(r))
            continue;
        const u32 color = m.views[i].active ? FRAME_ACTIVE : FRAME_OTHER;
        // The 2D drawing counts y downward, hence h minus the rectangle's y. The second outline is
        // a pixel narrower at each side and a pixel longer at top and bottom, which thickens the
        // frame.
        r2d->DrawRect(r[0], h - r[1] - 2, r[2], h - r[3], color, false);
        r2d->DrawRect(r[0] + 1, h - r[1] - 1, r[2] - 1, h - r[3] - 1, color, false);
        const wchar* name = ViewportModeName(m.views[i].mode);
        // The shadow goes first, and the text covers it one pixel up and to the left. This corner
        // is also where OnMouseUp opens the context menu.
        r2d->DrawText(r[0], h - r[3], name, LABEL_SHADOW);
        r2d->DrawText(r[0] - 1, h - r[3] - 1, name, LABEL_TEXT);
    }
    r2d->End();
}

// A null path removes the background and counts as success. An image that cannot be used returns
// false and also leaves the views without a background.
bool ViewportManagerSetBackground(const wchar* path) {
    ASSERTMSG(s_manager, "s_manager");
    CGrDeviceActiveScope onDevice(s_manager->device);
    HGrModel model = nullptr;
    if (path) {
        ImgMemBlock levels = nullptr;
        EGrFormat format = GR_FORMATS;
        Coord2u dims = {0, 0};
        u32 levelCount = 0;
        const bool read = GrImageReadFile(path, &levels, nullptr, &format, &dims, &levelCount) && levels;
        // Textures take power-of-two sides of at least 4 and no palette.
        const bool usable = read && !CIGrTexture2dData::CheckDimsError(dims) &&
                            !(ImgFmtClassify(format) & IMG_FMT_PALETTED) && levelCount;
        // The texture takes the pixel levels over only when it is created, so on this path they
        // must be freed here.
        if (!usable) {
            if (levels)
                GrImageFree(levels);
            LogPrintf(LOG_ERROR, u"Error loading image '%s'.\n", PathGetName(path));
        } else {
            HGrTexture texture = GrTextureCreate(levels, format, dims, levelCount, GR_TEXTURE_TRANSFER_OWNERSHIP);
            const u32 op = 0, texFlags = 0;
            HGrMaterial material =
                GrMaterialCreateFromLayers(1, &texture, &op, &texFlags, nullptr, POST_MATERIAL_FLAGS, 0);
            model = GrBuildRectangle(float4{0, 0, 1, 1}, 0, BUILD_TEXCOORDS_TEXTURE, material);
            // The model is built from these, so the local handles are no longer needed.
            HandleClose(texture);
            HandleClose(material);
            // Fills whatever viewport it is drawn in: identity world and view,
            // the unit square as the orthographic projection.
            for (u32 t : {GR_TRANSFORM_PROJECTION, GR_TRANSFORM_VIEW, GR_TRANSFORM_WORLD})
                GrTransformPush(t);
            for (u32 t : {GR_TRANSFORM_PROJECTION, GR_TRANSFORM_VIEW, GR_TRANSFORM_WORLD})
                GrTransformIdentity(t);
            GrTransformOrtho(GR_TRANSFORM_PROJECTION, float4{0, 0, 1, 1}, 1);
            GrModelSetTransform(model, 0);
            // Stores the unit square projection in the model while it is set, so Render can draw
            // the background before the camera's transforms.
            GrModelCaptureFrustum(model);
            for (u32 t : {GR_TRANSFORM_PROJECTION, GR_TRANSFORM_VIEW, GR_TRANSFORM_WORLD})
                GrTransformPop(t, 1);
        }
    }
    // Each view gets its own duplicate and can close it on its own; the original handle is closed
    // after the loop.
    for (CViewport& view : s_manager->views) {
        HandleCloseSafe(view.background);
        view.background = model ? HandleDuplicate(model) : nullptr;
    }
    HandleCloseSafe(model);
    return model != nullptr || !path;
}

// The 2D debug renderer: lines, rectangles, pie charts, 8-bit bitmaps and
// text in pixel coordinates (origin top-left, y down) collected between
// Begin and End and drawn by End through the ordinary model renderer with an
// orthographic projection whose origin is the bottom-left corner. Text comes
// from a fixed-pitch font rasterised once into an "ARGB 4444" atlas.
#include <cmath>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Str.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrDebug.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTrans.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Port/Gdi/GdiText.h"

namespace {

constexpr u32 TEXOP_LOAD = 0, TEXOP_BLEND_ALPHA = 7;
constexpr u32 TEXFLAG_MODULATE = 0x62;
constexpr u32 TEXFLAG_WIREFRAME = 0x400000;
constexpr u32 TEXFLAG_CLAMP_XY = 0x180;
constexpr u32 TEXTURE_FLAGS = 0x1020;  // ownership moves in, no mip levels
constexpr u32 OVERLAY_MATERIAL_FLAGS =
    GR_MATERIAL_DISABLE_DEPTH_TEST | GR_MATERIAL_DISABLE_DEPTH_WRITE | GR_MATERIAL_DISABLE_CULLING;

// Gives the smallest power of two not below v: 100 gives 128, 128 stays 128, and 0 gives 1. v must
// be at most 0x80000000, the largest power of two a u32 holds.
u32 NextPow2(u32 v) {
    u32 p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

HGrMaterial LayerMaterial(HGrTexture texture, u32 op, u32 texFlags, u32 materialFlags) {
    return GrMaterialCreateFromLayers(1, &texture, &op, &texFlags, nullptr, materialFlags, GR_SORT_DEFAULT);
}

// The bound handed over is the whole target in pixels, flat at z 0, rather than the extent of the
// shapes in the list.
void Upload(HGrDynaset set, const TArray<GrDebugVertex, 64>& list, float w, float h) {
    void* dest = GrDynasetLockVertices(set, list.Count());
    if (list.Count())
        std::memcpy(dest, list.Ptr(), list.Bytes());
    GrDynasetUnlockVertices(set, float3{0, 0, 0}, float3{w, h, 0});
}

}  // namespace

// Draws the characters white on black into a bitmap of the atlas size, notes where each one landed
// as a rectangle in texture coordinates, then turns the bitmap into texels. The returned image
// belongs to the caller; the constructor passes it on to the atlas texture.
byte** GrDebugRasterizeFont(u32 width, u32 height, u32 style, const wchar* face, u32 pointSize, float scale,
                            u32 count, const wchar* chars, float (*rects)[4], u32* margin) {
    CGdiSurface* surface = CGdiSurface::Create(i32(width), i32(height));
    ASSERTMSG(surface, "bitmap");
    CGdiDc dc(surface);
    // -MulDiv(points, dpi, 72), rounded to nearest as MulDiv rounds.
    const i32 dpi = i32(scale * 96.0f);
    // 10 points at scale 1 give (10 * 96 * 2 + 72) / 144 = 13 pixels, for an exact 13.33. The
    // product is taken in 64 bits so that a large size cannot overflow.
    const i32 pixels = i32((i64(pointSize) * dpi * 2 + 72) / 144);
    // A negative height asks GDI for the character height without the internal leading; a positive
    // one would mean the whole cell.
    CGdiFont* font = CGdiFont::Create(face, -pixels, (style & 1) ? GDI_FW_BOLD : GDI_FW_NORMAL, (style & 2) != 0,
                                      GDI_ANTIALIASED_QUALITY);
    ASSERTMSG(font, "font");
    dc.SelectFont(font);
    dc.SetTextColor(GdiRgb(255, 255, 255));
    dc.SetBkColor(GdiRgb(0, 0, 0));
    dc.SetTextAlign(0);
    const wchar space = u' ';
    const GdiSize spaceExtent = GdiTextExtent(dc, &space, 1);
    // The margin is 0.3 of the line height, rounded up: a height of 16 gives 4.8, so 5 pixels. It
    // is kept free on both sides of a glyph, and DrawText derives its pen step from it.
    const i32 m = i32(std::ceil(0.3 * double(spaceExtent.cy)));
    *margin = u32(m);
    i32 x = m, y = 0;
    for (u32 i = 0; i < count; ++i) {
        const GdiSize e = GdiTextExtent(dc, &chars[i], 1);
        // A glyph that would not fit with its right margin starts a new row, one pixel below the
        // previous one so that rows do not touch.
        if (x + e.cx + m > i32(width)) {
            x = m;
            y += e.cy + 1;
        }
        GdiTextOut(dc, x, y, &chars[i], 1);
        // The rectangle takes in both margins, and the step below is just as wide, so neighbours
        // meet without overlapping. With a margin of 5 and a glyph 8 wide, the first rectangle
        // covers pixels 0 to 18 and the next begins at 18.
        rects[i][0] = float(x - m) / float(width);
        rects[i][1] = float(y) / float(height);
        rects[i][2] = float(x + e.cx + m) / float(width);
        rects[i][3] = float(y + e.cy) / float(height);
        x += e.cx + 2 * m;
    }
    byte** image = ImgMemAlloc(GR_FORMAT_ARGB_4444, Coord2u{width, height}, 1, nullptr);
    auto* texels = reinterpret_cast<u16*>(image[0]);
    const u32* dib = surface->Pixels();
    for (u32 i = 0; i < width * height; ++i) {
        // White text on black has equal channels, so red alone serves as coverage. Its upper four
        // bits become alpha over full white: 0x80 gives 0x8FFF. Coverage below 16 gives a texel of
        // 0.
        const u32 r = (dib[i] >> 16) & 0xFF;
        texels[i] = (r >> 4) ? u16(((r >> 4) << 12) | 0x0FFF) : u16(0);
    }
    // The font is taken out of the device context before it is deleted, as GDI requires of a
    // selected object.
    dc.SelectFont(nullptr);
    delete font;
    delete surface;
    return image;
}

// ---------------------------------------------------------------------------
// Creation and destruction
// ---------------------------------------------------------------------------

CGrDebugRender2d::CGrDebugRender2d() {
    wchar chars[GR_DEBUG_FONT_CHARS];
    // The characters are consecutive, so the glyph of c sits at c - GR_DEBUG_FONT_FIRST; DrawText
    // relies on this.
    for (u32 i = 0; i < GR_DEBUG_FONT_CHARS; ++i)
        chars[i] = wchar(GR_DEBUG_FONT_FIRST + i);
    byte** atlas = GrDebugRasterizeFont(GR_DEBUG_ATLAS_WIDTH, GR_DEBUG_ATLAS_HEIGHT, 0, u"Courier New", 10, 1.0f,
                                        GR_DEBUG_FONT_CHARS, chars, m_glyphs, &m_glyphMargin);
    HGrTexture atlasTexture = GrTextureCreate(atlas, GR_FORMAT_ARGB_4444,
                                              Coord2u{GR_DEBUG_ATLAS_WIDTH, GR_DEBUG_ATLAS_HEIGHT}, 1, TEXTURE_FLAGS);
    m_fillSet = GrDynasetCreate(GR_DEBUG_FVF, 0);
    m_lineSet = GrDynasetCreate(GR_DEBUG_FVF, 0);
    m_textSet = GrDynasetCreate(GR_DEBUG_FVF, 0);
    HGrTexture white = GrBuildColorTexture(0xFFFFFFFF, 0);
    HGrTexture whiteNoFlags = GrBuildColorTextureNoFlags(0xFFFFFFFF);
    // The order must match sets below: fills, lines, text. The line material leaves depth testing
    // and writing on, unlike the other two.
    HGrMaterial materials[3] = {
        LayerMaterial(white, TEXOP_BLEND_ALPHA, TEXFLAG_MODULATE, OVERLAY_MATERIAL_FLAGS),
        LayerMaterial(whiteNoFlags, TEXOP_BLEND_ALPHA, TEXFLAG_MODULATE | TEXFLAG_WIREFRAME,
                      GR_MATERIAL_DISABLE_CULLING),
        LayerMaterial(atlasTexture, TEXOP_BLEND_ALPHA, TEXFLAG_MODULATE, OVERLAY_MATERIAL_FLAGS)};
    const HHandle sets[3] = {m_fillSet, m_lineSet, m_textSet};
    m_model = GrModelCreate(3, sets, materials, nullptr, nullptr);
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    GrModelSetTransform(m_model, 0);
    // The model is built, so the local handles can go. The three sets stay in members because End
    // uploads into them.
    for (HGrMaterial material : materials)
        HandleClose(material);
    HandleClose(white);
    HandleClose(whiteNoFlags);
    HandleClose(atlasTexture);
}

CGrDebugRender2d* GrDebugRender2dCreate() {
    auto* renderer = new CGrDebugRender2d;
    renderer->AddRef();
    return renderer;
}

CGrDebugRender2d::~CGrDebugRender2d() {
    HandleCloseSafe(m_fillSet);
    HandleCloseSafe(m_lineSet);
    HandleCloseSafe(m_textSet);
    HandleCloseSafe(m_model);
    for (HGrModel model : m_bitmaps)
        HandleClose(model);
    m_bitmaps.Free();
    m_fills.Free();
    m_lineList.Free();
    m_texts.Free();
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

void CGrDebugRender2d::Begin(u32 width, u32 height, const float viewport[4]) {
    // A width or height of 0 means that GetWidth or GetHeight works it out from the viewport and
    // the device size.
    m_width = width;
    m_height = height;
    for (u32 i = 0; i < 4; ++i)
        m_viewport[i] = viewport[i];
    m_fills.SetCount(0);
    m_lineList.SetCount(0);
    m_texts.SetCount(0);
    // Bitmap models live from DrawBitmap until the next Begin, not just until End. An index
    // returned by DrawBitmap is of no use after this.
    while (m_bitmaps.Count())
        HandleClose(m_bitmaps.Pop());
}

// Without a width from Begin, this is the viewport's share of the active device's width: 0.5 to 1
// of 1920 pixels gives 960. Outside a frame the query also applies pending device settings.
u32 CGrDebugRender2d::GetWidth() const {
    if (m_width)
        return m_width;
    return u32(std::floor(float(GrDeviceGetMetric(nullptr, GR_METRIC_SIZE_X)) * (m_viewport[2] - m_viewport[0])));
}

// Works like GetWidth. The drawing methods use the value at once to turn y over, and End uses it
// for the projection, so both must see the same height.
u32 CGrDebugRender2d::GetHeight() const {
    if (m_height)
        return m_height;
    return u32(std::floor(float(GrDeviceGetMetric(nullptr, GR_METRIC_SIZE_Y)) * (m_viewport[3] - m_viewport[1])));
}

// Uses the same step per character as DrawText; the two must change together. With a margin of 5,
// three characters take 3 * 8 = 24 pixels.
u32 CGrDebugRender2d::GetTextWidth(const wchar* text) const { return StrLen(text) * (m_glyphMargin + 3); }

void CGrDebugRender2d::Append(TArray<GrDebugVertex, 64>& list, float x, float y, u32 color, float u, float v) {
    *list.Grow(1) = GrDebugVertex{x, y, 0.0f, color, u, v};
}

// Pixel rows count downwards but the projection counts upwards, hence H - y: with a height of 600,
// row 0 lies at 600. The end point is stored twice to make the degenerate triangle.
void CGrDebugRender2d::DrawLine(i32 ax, i32 ay, i32 bx, i32 by, u32 color) {
    const float H = float(GetHeight());
    Append(m_lineList, float(ax), H - float(ay), color, 0, 0);
    Append(m_lineList, float(bx), H - float(by), color, 1, 0);
    Append(m_lineList, float(bx), H - float(by), color, 1, 0);
}

void CGrDebugRender2d::DrawRect(i32 x0, i32 y0, i32 x1, i32 y1, u32 color, bool filled) {
    const float H = float(GetHeight());
    struct Corner {
        float x, y, u, v;
    };
    const Corner c00{float(x0), H - float(y0), 0, 0}, c10{float(x1), H - float(y0), 1, 0},
        c01{float(x0), H - float(y1), 0, 1}, c11{float(x1), H - float(y1), 1, 1};
    auto put = [&](TArray<GrDebugVertex, 64>& list, const Corner& c) { Append(list, c.x, c.y, color, c.u, c.v); };
    // A filled rectangle is two triangles that share the diagonal from c10 to c01; the outline is
    // four lines in a closed loop.
    if (filled) {
        for (const Corner* c : {&c00, &c10, &c01, &c01, &c10, &c11})
            put(m_fills, *c);
        return;
    }
    const Corner* edges[4][2] = {{&c00, &c10}, {&c10, &c11}, {&c11, &c01}, {&c01, &c00}};
    for (const auto& e : edges) {
        put(m_lineList, *e[0]);
        put(m_lineList, *e[1]);
        put(m_lineList, *e[1]);
    }
}

void CGrDebugRender2d::DrawPieChart(i32 cx, i32 cy, float radius, u32 count, const float* values,
                                    const u32* colors) {
    float total = 0;
    for (u32 j = 0; j < count; ++j)
        total += values[j];
    // Also covers a count of 0, and keeps the shares below from dividing by 0.
    if (total == 0)
        return;
    const float pi = 3.14159265358979f;
    float start = 0;
    for (u32 j = 0; j < count; ++j) {
        if (values[j] == 0)
            continue;
        const float share = values[j] / total;
        const float span = 2 * pi * share;
        // n counts points on the arc, 24 for a full circle, and gives n - 1 triangles: a quarter
        // gets 6 points and 5 triangles. The minimum of 2 gives a thin slice one triangle and
        // keeps n - 1 from being 0.
        u32 n = u32(std::ceil(24.0f * share));
        if (n < 2)
            n = 2;
        float px = 0, py = 0;
        for (u32 k = 0; k < n; ++k) {
            const float t = -(start + span * float(k) / float(n - 1));
            const float x = float(cx) + radius * std::cos(t), y = float(cy) + radius * std::sin(t);
            // The first point has no predecessor, so it is just remembered. The last point lies
            // exactly at start + span, where the next slice begins.
            if (k) {
                Append(m_fills, float(cx), float(cy), colors[j], 0, 0);
                Append(m_fills, px, py, colors[j], 0, 0);
                Append(m_fills, x, y, colors[j], 0, 0);
            }
            px = x;
            py = y;
        }
        start += span;
    }
}

// Copies the 8-bit pixels into a texture padded to powers of two and builds a model of one quad.
// The position is in pixels and is not scaled; scale enlarges just the size. The caller's pixels
// are not needed after the call.
u32 CGrDebugRender2d::DrawBitmap(i32 x, i32 y, u32 width, u32 height, const u8* pixels, float scale) {
    const u32 tw = NextPow2(width), th = NextPow2(height);
    byte** image = ImgMemAlloc(GR_FORMAT_L_8, Coord2u{tw, th}, 1, nullptr);
    // Cleared first because the rows and columns beyond the bitmap are not written by the copy.
    std::memset(image[0], 0, size_t(tw) * th);
    for (u32 row = 0; row < height; ++row)
        std::memcpy(image[0] + size_t(row) * tw, pixels + size_t(row) * width, width);
    // The image moves into the texture, so it is not freed here.
    HGrTexture texture = GrTextureCreate(image, GR_FORMAT_L_8, Coord2u{tw, th}, 1, TEXTURE_FLAGS);
    const u32 op = TEXOP_LOAD, texFlags = TEXFLAG_CLAMP_XY;
    HGrMaterial material =
        GrMaterialCreateFromLayers(1, &texture, &op, &texFlags, nullptr, OVERLAY_MATERIAL_FLAGS, GR_SORT_DEFAULT);
    HandleClose(texture);
    const float H = float(GetHeight());
    // Limits the quad to the used part of the texture: 100 by 60 pixels in 128 by 64 give 0.78125
    // and 0.9375. The upper edge takes vMax and the lower edge 0, the other way round from
    // DrawText.
    const float uMax = float(width) / float(tw), vMax = float(height) / float(th);
    const float x0 = float(x), x1 = float(x) + float(width) * scale;
    const float y0 = H - float(y), y1 = H - float(y) - float(height) * scale;
    const GrDebugVertex vertices[4] = {{x0, y0, 0, 0xFFFFFFFF, 0, vMax},
                                       {x1, y0, 0, 0xFFFFFFFF, uMax, vMax},
                                       {x0, y1, 0, 0xFFFFFFFF, 0, 0},
                                       {x1, y1, 0, 0xFFFFFFFF, uMax, 0}};
    const u16 indices[6] = {0, 1, 2, 2, 1, 3};
    HGrGeoset geoset = GrGeosetCreate(4, GR_DEBUG_FVF, vertices, 6, indices, 0);
    HGrModel model = GrModelCreate(1, &geoset, &material, nullptr, nullptr);
    HandleClose(geoset);
    HandleClose(material);
    GrTransformIdentity(GR_TRANSFORM_WORLD);
    GrModelSetTransform(model, 0);
    return m_bitmaps.Add(model);
}

void CGrDebugRender2d::DrawText(i32 x, i32 y, const wchar* text, u32 color) {
    const float H = float(GetHeight());
    // The pen and the glyph edges in 64 bits: a text may start anywhere in
    // the 32-bit range and run past its end.
    i64 pen = x;
    // Half a texel, added to both edges of a glyph alike, so the sampled area moves but keeps its
    // size.
    const float du = 0.5f / float(GR_DEBUG_ATLAS_WIDTH), dv = 0.5f / float(GR_DEBUG_ATLAS_HEIGHT);
    for (const wchar* c = text; *c; ++c) {
        // A character outside the font draws nothing and leaves the pen where it is.
        if (*c < GR_DEBUG_FONT_FIRST || *c >= GR_DEBUG_FONT_FIRST + GR_DEBUG_FONT_CHARS)
            continue;
        const float* r = m_glyphs[*c - GR_DEBUG_FONT_FIRST];
        // The pixel size is recovered from the atlas rectangle and so includes both margins. Quads
        // are therefore wider than the pen step: with a margin of 5 and a glyph 8 wide, the quad
        // is 18 wide while the pen moves 8.
        const i32 w = i32(std::floor((r[2] - r[0]) * float(GR_DEBUG_ATLAS_WIDTH)));
        const i32 h = i32(std::floor((r[3] - r[1]) * float(GR_DEBUG_ATLAS_HEIGHT)));
        const float left = float(pen), right = float(pen + w), top = H - float(y), bottom = H - float(i64(y) + h);
        const float u0 = r[0] + du, v0 = r[1] + dv, u1 = r[2] + du, v1 = r[3] + dv;
        Append(m_texts, left, top, color, u0, v0);
        Append(m_texts, right, top, color, u1, v0);
        Append(m_texts, left, bottom, color, u0, v1);
        Append(m_texts, left, bottom, color, u0, v1);
        Append(m_texts, right, top, color, u1, v0);
        Append(m_texts, right, bottom, color, u1, v1);
        // The step is fixed and does not depend on the glyph.
        pen += i64(m_glyphMargin) + 3;
    }
}

void CGrDebugRender2d::End() {
    const u32 W = GetWidth(), H = GetHeight();
    // An empty target (a viewport without width or height) shows nothing
    // and has no projection.
    if (!W || !H)
        return;
    Upload(m_fillSet, m_fills, float(W), float(H));
    Upload(m_lineSet, m_lineList, float(W), float(H));
    Upload(m_textSet, m_texts, float(W), float(H));
    // Projection and view are replaced and not put back, so whoever draws a scene afterwards has
    // to set its own.
    GrTransformIdentity(GR_TRANSFORM_PROJECTION);
    GrTransformIdentity(GR_TRANSFORM_VIEW);
    GrTransformOrtho(GR_TRANSFORM_PROJECTION, float4{0, 0, float(W), float(H)}, 1.0f);
    // The capture comes after the transforms above, since it is their frustum that the models are
    // to carry. The bitmaps need it as much as the main model.
    GrModelCaptureFrustum(m_model);
    if (m_bitmaps.Count())
        GrModelsCaptureFrustum(m_bitmaps.Count(), m_bitmaps.Ptr());
    GrDeviceSetViewport(nullptr, m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]);
    GrDeviceRenderModels(nullptr, 1, &m_model, 0);
    // The bitmaps are handed over after the fills, lines and text.
    if (m_bitmaps.Count())
        GrDeviceRenderModels(nullptr, m_bitmaps.Count(), m_bitmaps.Ptr(), 0);
    // Flushed while the caller's viewport is still set; the viewport then goes back to the full
    // target.
    GrDeviceFlush(nullptr);
    GrDeviceSetViewport(nullptr, 0, 0, 1, 1);
}

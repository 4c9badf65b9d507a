// Text models from band pages.
#include "Engine/Gr/Fnt/FntGeo.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/Fnt/FntCache.h"
#include "Engine/Gr/Fnt/FntColor.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrTex.h"

namespace {

// Turns a run of text into a model with one textured quad per band and one geoset per page.
// BuildBandModel measures the text, renders and colours its bands into 16-bit page images, and
// hands those to the font cache for textures. FntGeoBuild then lays the quads side by side with
// page-relative coordinates, which BuildBandModel remaps to each page's rectangle in its texture.
// Bands must arrive in page order, since a page's vertices and indices are taken as one contiguous
// range.
u32 Max(u32 a, u32 b) { return a > b ? a : b; }
u32 Min(u32 a, u32 b) { return a < b ? a : b; }
float MaxF(float a, float b) { return a > b ? a : b; }

struct PageLayout {
    u32 count;
    Coord2u full, last;
    // The last page can have its own size; with a single page, last is the one that applies.
    Coord2u Dims(u32 p) const { return p + 1 == count ? last : full; }
};

PageLayout GetLayout(const CFontBand& band) {
    PageLayout l{};
    band.GetPageLayout(&l.count, &l.full, &l.last, nullptr, nullptr);
    return l;
}

}  // namespace

// Writes four vertices and six indices per band. pageEnds holds running vertex totals behind a
// leading 0: two bands on page 0 and one on page 1 give 0, 8, 12, so page p owns the vertices from
// pageEnds[p] up to pageEnds[p + 1].
void FntGeoBuild(float height, const float pos[3], const float clip[4], Coord2u textDims, const CFontBand& band,
                 u32 bandCount, TArray<FontPageVertex, 64>* vertices, TArray<u16, 64>* indices,
                 TArray<u32, 8>* pageEnds) {
    const PageLayout layout = GetLayout(band);
    // Bands of a page that does not exist (a text 0 pixels wide) get no quad.
    u32 n = 0;
    while (n < bandCount) {
        u32 page;
        band.GetPlacement(n, &page, nullptr);
        if (page >= layout.count)
            break;
        ++n;
    }
    vertices->SetCount(4 * n);
    indices->SetCount(6 * n);
    pageEnds->SetCount(layout.count + 1);
    // Entry 0 has to be 0, and a page that gets no band keeps 0 until the last loop raises it to
    // its predecessor's end.
    MemZero(pageEnds->Ptr(), pageEnds->Bytes());
    // Model units per text pixel; a text without height gets 0 instead of a division by zero.
    const float s = textDims.y ? height / float(textDims.y) : 0.0f;
    // The row starts no further left or lower than the clip's first two values.
    float x = MaxF(pos[0], clip[0]);
    const float y = MaxF(pos[1], clip[1]);
    const float z = pos[2];
    u32 lastPage = 0;
    u32 quad = 0;
    for (u32 i = 0; i < n; ++i) {
        i32 bc[4];
        band.GetBand(i, nullptr, bc, nullptr);
        const float bw = float(bc[2] - bc[0]), bh = float(bc[3] - bc[1]);
        FontPageVertex* v = vertices->Ptr() + 4 * i;
        // The quad is one pixel narrower than its band, matching the half texel that
        // BuildBandModel later takes off each side of u: a band of 256 pixels spans 255 * s.
        const float right = x + (bw - 1.0f) * s, top = y + bh * s;
        v[0] = {x, top, z, 0, 0};
        v[1] = {right, top, z, 0, 0};
        v[2] = {x, y, z, 0, 0};
        v[3] = {right, y, z, 0, 0};
        u32 page;
        Coord2u offset;
        band.GetPlacement(i, &page, &offset);
        ASSERTMSG(page >= lastPage, "page >= lastPage");
        // Quad numbers restart with each page because its geoset receives a vertex pointer that
        // already starts at the page's first vertex.
        if (page != lastPage) {
            lastPage = page;
            quad = 0;
        }
        const Coord2u pd = layout.Dims(page);
        const float pw = float(pd.x), ph = float(pd.y);
        const float ox = float(offset.x), oy = float(offset.y);
        v[0].u = ox / pw;
        v[0].v = oy / ph;
        v[1].u = (ox + bw) / pw;
        v[1].v = oy / ph;
        v[2].u = ox / pw;
        v[2].v = (oy + bh) / ph;
        v[3].u = (ox + bw) / pw;
        v[3].v = (oy + bh) / ph;
        const u16 b = u16(4 * quad);
        u16* idx = indices->Ptr() + 6 * i;
        // Two triangles, 0-1-2 and 2-1-3, share the edge between the top right and bottom left
        // corners.
        idx[0] = b;
        idx[1] = u16(b + 1);
        idx[2] = u16(b + 2);
        idx[3] = u16(b + 2);
        idx[4] = u16(b + 1);
        idx[5] = u16(b + 3);
        (*pageEnds)[page + 1] = 4 * (i + 1);
        ++quad;
        // The next quad starts exactly on this one's right edge, leaving no gap.
        x = right;
    }
    // Pages after the last drawn band end where it ends.
    for (u32 p = 1; p <= layout.count; ++p)
        if ((*pageEnds)[p] < (*pageEnds)[p - 1])
            (*pageEnds)[p] = (*pageEnds)[p - 1];
}

CIGrModel* CIGrFont::BuildBandModel(const wchar* text, const wchar* end, float height, const float pos[3],
                                    const float clip[4], const u32* color, u32 flags) {
    const Coord2u textDims = Measure(text, end, 0xFFFFFFFFu, flags, nullptr);
    CFontBand band;
    band.InitScreen(height, pos[0], pos[1], clip, textDims);
    const PageLayout layout = GetLayout(band);
    TArray<ImgMemBlock, 8> pages;
    for (u32 p = 0; p < layout.count; ++p) {
        const Coord2u d = layout.Dims(p);
        ImgMemBlock image = ImgMemAlloc(GR_FORMAT_ARGB_4444, d, 1, nullptr);
        ASSERT(image);
        // Bands cover just parts of a page, so the remainder must start as zero, which is
        // transparent in this format. Pixels take two bytes.
        MemZero(image[0], size_t(d.x) * d.y * 2);
        pages.Add(image);
    }
    // Must come before the ramp request, which builds a missing ramp with whatever converter is
    // installed.
    FntColorSetConverter(FntColorConvertFromArgb);
    const u32* ramp = FntColorGetRamp(GR_FORMAT_ARGB_4444, color, m_low, m_high);
    const wchar* cursor = text;
    // Starts as an empty range, top below bottom, so a text that marks no rows is recognised
    // further down.
    u32 penX = 0, minTop = 256, maxBottom = 0;
    u32 drawn = 0;
    Coord2u bandDims;
    // The cursor, pen position and row range carry over from band to band, so bands have to be
    // rendered in order.
    while (RenderBand(&band, drawn, &bandDims, end, &cursor, &penX, flags, &minTop, &maxBottom)) {
        u32 page;
        Coord2u offset;
        band.GetPlacement(drawn, &page, &offset);
        // A band without a page is still counted in drawn but has no image to be written to.
        if (page < layout.count)
            FontConvert(pages[page], offset, layout.Dims(page).x, band.Levels(), bandDims, 1, flags, ramp, 2);
        ++drawn;
    }
    TArray<CIGrTexture*, 8> textures;
    TArray<Rect4u, 8> rects;
    for (u32 p = 0; p < layout.count; ++p) {
        const Coord2u d = layout.Dims(p);
        u32 rows = d.y;
        // With fewer than two bands, just the rows in use are requested, rounded up to a multiple
        // of four, at least 4 and at most the page height: rows 3 to 17 span 15 and give 16.
        if (drawn < 2) {
            const u32 span = maxBottom >= minTop ? maxBottom - minTop + 1 : 1;
            rows = Min(Max(4, (span + 3) & ~3u), d.y);
        }
        Rect4u rect{};
        CIGrTexture* texture =
            IGrFontCacheGet()->AllocPageRect(Coord2u{d.x, rows}, pages[p], GR_FORMAT_ARGB_4444, d, 1, &rect);
        ASSERT(texture);
        textures.Add(texture);
        rects.Add(rect);
        ImgMemFree(pages[p]);
    }
    TArray<FontPageVertex, 64> vertices;
    TArray<u16, 64> indices;
    TArray<u32, 8> pageEnds;
    FntGeoBuild(height, pos, clip, textDims, band, drawn, &vertices, &indices, &pageEnds);
    TArray<CIGrGeometry*, 8> geosets;
    TArray<CRefObject*, 8> materials;
    for (u32 p = 0; p < layout.count; ++p) {
        const Coord2u d = layout.Dims(p);
        const float pw = float(d.x), ph = float(d.y);
        const u32 first = pageEnds[p], count = pageEnds[p + 1] - first;
        for (u32 k = first; k < first + count; ++k) {
            FontPageVertex& v = vertices[k];
            // From a fraction of the page to a fraction of a 256-texel texture, offset by the
            // page's rectangle.
            v.u = (float(rects[p].x0) + pw * v.u) / 256.0f;
            v.v = (float(rects[p].y0) + ph * v.v) / 256.0f + 1.0f / 512.0f;
            // Odd vertices are right corners. Each side moves in by half a texel: a 128-texel page
            // at x0 = 0 ends at 127.5 / 256.
            v.u += (k & 1) ? -1.0f / 512.0f : 1.0f / 512.0f;
        }
        CIGrTexture* texture = textures[p];
        const u32 texOp = 7, texFlags = 0x19A;
        materials.Add(IGrMaterialCreateFromLayers(1, &texture, &texOp, &texFlags, nullptr, 0x5E00, 0));
        // Six indices per four vertices make the factor 3 / 2: 12 vertices use 18 indices, and the
        // index start scales the same way.
        CIGrGeoset* geoset = IGrGeosetCreate(count, FONT_PAGE_FVF, vertices.Ptr() + first, count * 3 / 2,
                                             indices.Ptr() + first * 3 / 2, 0);
        ASSERT(geoset);
        geosets.Add(geoset);
    }
    // Nothing visible: the graphics core's models need at least one
    // submodel, so the text gets the cache's hidden placeholder.
    CIGrModel* model = layout.count
                           ? IGrModelCreate(layout.count, geosets.Ptr(), materials.Ptr(), nullptr, nullptr)
                           : IGrFontCacheGet()->BuildEmptyModel();
    model->m_category = 7;
    if (layout.count)
        IGrModelResetTransform(model, 0);
    // The references gathered above are dropped only after the model has been created from them.
    for (CIGrGeometry* g : geosets)
        g->Release();
    for (CRefObject* m : materials)
        m->Release();
    for (CIGrTexture* t : textures)
        t->Release();
    return model;
}

HGrModel GrFontBuildModel(HGrFont handle, const wchar* text, u32 length, float height, const float pos[3],
                          const float clip[4], const u32* color, u32 flags) {
    CIGrFont* font = IGrFontFromHandle(handle);
    ASSERTMSG(text, "text");
    ASSERTMSG(height > 0, "height > 0");
    IGrFontNoteBuildCall();
    // The length 0xFFFFFFFF means no explicit end and is passed on as null.
    const wchar* end = length == 0xFFFFFFFFu ? nullptr : text + length;
    return IGrModelMakeHandle(font->BuildBandModel(text, end, height, pos, clip, color, flags));
}

// Text models from cached glyphs: one quad per glyph textured from the glyph
// cache, grouped into one dynamic vertex set per sheet texture.
#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/Fnt/FntCache.h"
#include "Engine/Gr/Fnt/FntColor.h"
#include "Engine/Gr/Fnt/FntGeo.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrTex2d.h"

namespace {

// Turns a line of text into a model of textured quads, one per visible glyph.
// IGrFontBuildCachedModel lays the text out, sorts the placed glyphs by sheet texture, builds one
// geometry and one material per run of equal texture, adds strike and underline quads, and hands
// everything to the model. Layout takes one use of the cached glyph per placement. That use passes
// to a geometry through its character list and is given back by the geometry's destructor, or
// directly when no geometry takes it. Geometries and materials are parallel lists and must grow
// together.
float MaxF(float a, float b) { return a > b ? a : b; }
float MinF(float a, float b) { return a < b ? a : b; }

}  // namespace

// ---------------------------------------------------------------------------
// Geometry

CIGrFontGeometry::CIGrFontGeometry(const TArray<u16, 64>& characters, u32 fontId, u32 effects,
                                   TArray<u16, 64>* indices, TArray<byte, 256>* vertices, u32 vertexCount)
    : CIGrDynaset(0u), m_effects(effects), m_fontId(fontId), m_vertexCount(vertexCount) {
    m_characters.Assign(characters.Ptr(), characters.Count());
    m_index.Assign(indices->Ptr(), indices->Count());
    m_vertex.Assign(vertices->Ptr(), vertices->Count());
    // Emptying the caller's arrays here lets CloseBatch go on with the same Batch; the character
    // list is only copied, and CloseBatch truncates it itself.
    indices->Free();
    vertices->Free();
    // The box starts inside out so that the first vertex sets both corners. Without vertices it
    // would stay that way, hence the count check before the bound is set.
    float3 mn{1e30f, 1e30f, 1e30f}, mx{-1e30f, -1e30f, -1e30f};
    for (u32 i = 0; i < m_vertexCount; ++i) {
        FontGlyphVertex v;
        // The vertices are stored as raw bytes, so each is copied into a proper struct before its
        // floats are read.
        MemCopy(&v, m_vertex.Ptr() + size_t(i) * sizeof(v), sizeof(v));
        mn = {MinF(mn.x, v.x), MinF(mn.y, v.y), MinF(mn.z, v.z)};
        mx = {MaxF(mx.x, v.x), MaxF(mx.y, v.y), MaxF(mx.z, v.z)};
    }
    if (m_vertexCount)
        SetBoundFromBox(mn, mx);
}

CIGrFontGeometry::~CIGrFontGeometry() {
    // A model may outlive every font: the glyphs went with the cache then.
    if (CIGrFontCache* cache = IGrFontCacheGet()) {
        // One release for each list entry, repeats included, to match the one use per placement:
        // "aa" took two uses of the same glyph and gives two back. The lookup by key means that a
        // glyph no longer cached is simply skipped.
        for (u16 c : m_characters)
            if (FontCachedGlyph* g = cache->GetCachedGlyph(c, m_fontId, m_effects))
                IGrFontReleaseCachedGlyph(g);
    }
}

void CIGrFontGeometry::OutputVertices(u32 vertexCount, void* vertices, u32 fvf, u32 indexCount, u16* indices,
                                      const GrTransformMatrix*, const GrTransformMatrix*, u32* outFlag, u32) {
    // The buffers must have been sized from this geometry's own counts and format, since the
    // copies below use the stored sizes. The vertices go out as built; the transforms are not
    // applied here.
    ASSERTMSG(fvf == m_vertexFormat, "vertexFvf == m_vertexFormat");
    ASSERTMSG(indexCount == m_index.Count(), "indexCount == m_index.Count()");
    ASSERTMSG(vertexCount == m_vertexCount, "vertexCount == m_vertexCount");
    if (indices)
        MemCopy(indices, m_index.Ptr(), m_index.Bytes());
    MemCopy(vertices, m_vertex.Ptr(), m_vertex.Bytes());
    if (outFlag)
        *outFlag = 0;
}

// ---------------------------------------------------------------------------
// The glyph fill of a font

FontCachedGlyph* CIGrFont::CacheGlyph(u16 c, u32 effects) {
    // Returns the glyph with its use count untouched, so the caller has to take the use. On a miss
    // the glyph is drawn as 8-bit coverage, converted to ARGB 4444 with the effects applied, and
    // copied into a sheet. The font must have the character; LayoutCachedGlyphs checks that before
    // calling.
    CIGrFontCache* cache = IGrFontCacheGet();
    ASSERTMSG(cache, "s_fontCache");
    if (FontCachedGlyph* hit = cache->GetCachedGlyph(c, m_id, effects))
        return hit;
    const byte* block = nullptr;
    u32 blockBytes = 0;
    const FontGlyph* glyph = FindGlyph(c, &block, &blockBytes);
    ASSERTMSG(glyph, "fontGlyph");
    // The cell height read below must be current, so pending metrics are settled first.
    UpdateMetricsIfDirty();
    u32 gw, gh;
    glyph->GetSize(block, blockBytes, &gw, &gh);
    const Coord2u size{gw + 3, m_cellHeight + 1};
    byte* buffer = static_cast<byte*>(MEMALLOCZ(size_t(size.x) * size.y));
    glyph->Blit(block, blockBytes, buffer, size.x, 0, 0, size.x, size.y);
    FntColorSetConverter(FntColorConvertFromArgb);
    // The image is made with a white ramp and the text colour travels in the vertices. That is why
    // the cache key has no colour and one image serves text of every colour.
    const u32 white = 0xFFFFFFFFu;
    const u32* ramp = FntColorGetRamp(GR_FORMAT_ARGB_4444, &white, m_low, m_high);
    // The image is rounded up to powers of two, while only the size part is converted; clearing
    // keeps the rest blank. A glyph 10 wide in a cell 16 high gives size 13 x 17 and an image of
    // 16 x 32, or 1024 bytes.
    const Coord2u imageDims{FntNextPow2(size.x), FntNextPow2(size.y)};
    ImgMemBlock image = ImgMemAlloc(GR_FORMAT_ARGB_4444, imageDims, 1, nullptr);
    MemZero(image[0], size_t(imageDims.x) * imageDims.y * 2);
    const byte* const levels[1] = {buffer};
    FontConvert(image, Coord2u{0, 0}, imageDims.x, levels, size, 1, effects, ramp, 2);
    FontCachedGlyph* added = cache->AddGlyph(c, m_id, effects, size, image, GR_FORMAT_ARGB_4444, imageDims, 1);
    ASSERTMSG(cache->GetCachedGlyph(added->character, m_id, effects) == added,
              "s_fontCache->GetCachedGlyph(glyph->character, m_id, effects)");
    ImgMemFree(image);
    MemFree(buffer);
    return added;
}

// ---------------------------------------------------------------------------
// Layout

u32 CIGrFont::LayoutCachedGlyphs(const wchar* text, const wchar* end, u32 effects, bool mnemonic,
                                 TArray<FontPlacedGlyph, 64>* placed) {
    UpdateMetricsIfDirty();
    u32 length = 0;
    // The end is tested before the character is read, so text bounded by end needs no terminator;
    // with a null end the zero character stops the scan.
    while ((!end || text + length < end) && text[length])
        ++length;
    placed->SetCapacityCount(placed->Count() + length, placed->Count());
    const bool bold = effects & FONT_EFFECT_BOLD;
    // Bold adds one pixel to both spacings. Kernable glyphs are followed by T, which includes the
    // tracking, and the others by S, which does not: with tracking 1, bold text has T = 2 and S =
    // 1.
    const u32 T = m_tracking + (bold ? 1 : 0), S = bold ? 1 : 0;
    CFontPen pen;
    pen.Start(0);
    bool prevKernable = true;
    bool mark = false;
    u32 width = 0;
    for (u32 i = 0; i < length; ++i) {
        const wchar c = text[i];
        // An underscore is swallowed and marks the next character, so "_File" marks the F. A
        // second underscore in a row is drawn itself, as the marked character.
        if (mnemonic && c == u'_' && !mark) {
            mark = true;
            continue;
        }
        const FontGlyph* glyph = FindGlyph(u16(c));
        if (!glyph) {
            // A character without a glyph only moves the pen by the space width. The returned
            // width is not updated, so such characters at the end of the line do not lengthen it.
            pen.AdvanceBox(m_space);
            prevKernable = true;
            mark = false;
            continue;
        }
        UpdateMetricsIfDirty();
        // A copy, so that Commit does not depend on the glyph pointer staying good across
        // CacheGlyph, which looks the character up again.
        const FontKernProfile profile = glyph->profile;
        // A non-kernable glyph commits without tracking, so the first kernable one after it adds T
        // in front here.
        const u32 x = pen.Place(profile, (profile.kernable && !prevKernable) ? T : 0, prevKernable);
        FontCachedGlyph* cached = CacheGlyph(u16(c), effects);
        ASSERTMSG(cached, "cachedGlyph");
        // Taken once per placement and before the next character is handled; an idle glyph that is
        // picked up again is thereby kept from being destroyed at the end of the frame.
        ++cached->uses;
        placed->Add(FontPlacedGlyph{cached, x, mark ? 1u : 0u});
        width = pen.Commit(profile, profile.kernable ? T : S);
        prevKernable = profile.kernable != 0;
        mark = false;
    }
    return width;
}

// ---------------------------------------------------------------------------
// Quads

namespace {

struct Batch {
    TArray<u16, 64>   characters;
    TArray<u16, 64>   indices;
    TArray<byte, 256> vertices;
    u32               vertexCount = 0;
    CIGrTexture*      texture = nullptr;
};

void AppendVertex(Batch* b, float x, float y, float z, u32 color, float u, float v) {
    const FontGlyphVertex vertex{x, y, z, color, u, v};
    b->vertices.Append(reinterpret_cast<const byte*>(&vertex), sizeof(vertex));
}

void CloseBatch(Batch* b, CIGrFont* font, u32 effects, TArray<CIGrGeometry*, 64>* geometries,
                TArray<CIGrTexture*, 64>* textures) {
    auto* geometry = new CIGrFontGeometry(b->characters, font->m_id, effects, &b->indices, &b->vertices,
                                          b->vertexCount);
    // The reference goes to the geometry list, and the list's owner must release it. The texture
    // is added without a reference and stays alive through the cached glyphs whose uses the
    // geometry now holds.
    geometry->AddRef();
    geometries->Add(geometry);
    textures->Add(b->texture);
    b->characters.Truncate(0);
    b->vertexCount = 0;
}

}  // namespace

void IGrFontBuildGlyphGeometry(CIGrFont* font, FontPlacedGlyph* placed, u32 count, float height, u32 effects,
                               const u32* color, const float pos[3], const float clip[4],
                               TArray<CIGrGeometry*, 64>* geometries, TArray<CIGrTexture*, 64>* textures) {
    // Screen units per font pixel.
    const float s = height / float(font->m_cellHeight);
    Batch batch;
    batch.texture = count ? placed[0].glyph->texture : nullptr;
    const float x0 = clip[0], y0 = clip[1], x1 = clip[2], y1 = clip[3];
    for (u32 i = 0; i < count; ++i) {
        const FontPlacedGlyph& g = placed[i];
        const FontCachedGlyph* G = g.glyph;
        // Glyphs must arrive with equal textures adjacent, or a sheet is split over several
        // geometries. Clipped glyphs at the start of a run cause no empty geometry: their
        // characters move on to the next batch, which is fine because uses are released by key and
        // not by texture.
        if (G->texture != batch.texture && batch.vertexCount)
            CloseBatch(&batch, font, effects, geometries, textures);
        const float gw = float(G->width), gh = float(G->height);
        const float x = pos[0] + float(g.x) * s, w = gw * s;
        const float bottom = MaxF(pos[1], y0), top = MinF(pos[1] + height, y1);
        // Glyphs outside the rectangle vertically are clipped away too.
        if (x < x1 && x + w > x0 && bottom < top) {
            const float left = MaxF(x, x0), right = MinF(x + w, x1);
            // 1/512 is half a texel of a 256-pixel sheet. For rect.x0 = 64 and a width of 13, u
            // runs from 64.5/256 to 77.5/256; v is inset by half a texel at both ends.
            const float u0 = float(G->rect.x0) / 256.0f + 1.0f / 512.0f;
            const float u1 = (float(G->rect.x0) + gw) / 256.0f + 1.0f / 512.0f;
            const float vt = float(G->rect.y0) / 256.0f + 1.0f / 512.0f;
            const float vb = (float(G->rect.y0) + gh) / 256.0f - 1.0f / 512.0f;
            // Texture coordinates are cut by the same fraction as the quad. A glyph 10 wide at x =
            // 95 with the clip starting at 100 loses its left half, so cu0 lies halfway between u0
            // and u1.
            const float cu0 = u0 + (u1 - u0) * (left - x) / w;
            const float cu1 = u1 - (u1 - u0) * (x + w - right) / w;
            // Screen y grows upward while v grows downward, so a cut at the top moves v away from
            // vt and one at the bottom moves it away from vb.
            const float cvt = vt + (vb - vt) * (pos[1] + height - top) / height;
            const float cvb = vb - (vb - vt) * (bottom - pos[1]) / height;
            const u32 k = g.marked ? FontMarkColor(*color) : *color;
            const u16 b = u16(batch.vertexCount);
            AppendVertex(&batch, left, top, pos[2], k, cu0, cvt);
            AppendVertex(&batch, right, top, pos[2], k, cu1, cvt);
            AppendVertex(&batch, left, bottom, pos[2], k, cu0, cvb);
            AppendVertex(&batch, right, bottom, pos[2], k, cu1, cvb);
            // Two triangles over the order top left, top right, bottom left, bottom right, both
            // clockwise with y up.
            const u16 idx[6] = {b, u16(b + 3), u16(b + 2), b, u16(b + 1), u16(b + 3)};
            batch.indices.Append(idx, 6);
            batch.vertexCount += 4;
        }
        // Clipped glyphs are listed too, because layout has taken a use for them that must be
        // given back. This comes after CloseBatch so that the glyph counts towards the new batch.
        batch.characters.Add(G->character);
        batch.texture = G->texture;
    }
    if (batch.vertexCount) {
        CloseBatch(&batch, font, effects, geometries, textures);
    } else if (CIGrFontCache* cache = IGrFontCacheGet()) {
        // What is left in the batch drew nothing, so no geometry will release these uses and it
        // has to happen here.
        for (u16 c : batch.characters) {
            FontCachedGlyph* glyph = cache->GetCachedGlyph(c, font->m_id, effects);
            ASSERTMSG(glyph, "glyph");
            IGrFontReleaseCachedGlyph(glyph);
        }
    }
    ASSERTMSG(geometries->Count() == textures->Count(), "geosets->Count() == textures->Count()");
}

CIGrMaterial* CIGrFont::CreateGlyphMaterial(CIGrTexture* texture) {
    // Mode bit 1 means the two-stage material has yet to be tried on the device, bit 2 that it was
    // accepted. The first call turns mode 1 into 2 or 0; with 2, later calls skip the trial, and
    // with 0 they go straight to the single-layer material. The caller owns the reference
    // returned.
    if (m_glyphMaterialMode) {
        const u32 bufferOp = 7, stageCount = 2;
        const u32 stageArgs[2] = {0x303, 0x30};
        CIGrTexture* const tex[2] = {texture, nullptr};
        const u32 colorOp[2] = {13, 13}, alphaOp[2] = {13, 13}, flags[2] = {0x180, 0x180};
        CIGrMaterial* material = IGrMaterialCreateFromPasses(1, &bufferOp, &stageCount, 2, stageArgs, tex, colorOp,
                                                             alphaOp, flags, nullptr, 0x5E00, 0);
        if (material && (m_glyphMaterialMode & 1)) {
            m_glyphMaterialMode &= ~1u;
            bool prepared = false;
            // Preparing needs an active device and the material queries in
            // the graphics core's service table; without them the material
            // counts as one the device cannot run.
            const GrServices& services = GrServicesGet();
            if (IGrDeviceGetActive() && services.materialIsValid && services.materialGetShaderId) {
                HHandle h = HandleCreate(material, HANDLE_TYPE_MATERIAL, HANDLE_KEY_MATERIAL, nullptr, nullptr);
                prepared = GrDevicePrepareMaterial(h);
                HandleClose(h);
            }
            if (prepared) {
                m_glyphMaterialMode |= 2;
            } else {
                // The rejected material is dropped and the null pointer lets this same call fall
                // through to the simple one.
                material->Release();
                material = nullptr;
                m_glyphMaterialMode &= ~2u;
            }
        }
        if (material)
            return material;
    }
    const u32 texOp = 7, texFlags = 0x1B2;
    return IGrMaterialCreateFromLayers(1, &texture, &texOp, &texFlags, nullptr, 0x5E00, 0);
}

CIGrGeoset* IGrFontBuildQuad(const float origin[3], float width, float height, const u32* color) {
    // Same vertex order and winding as the glyph quads. The texture coordinates are all 0, which
    // suits a texture of a single colour.
    const float x = origin[0], y = origin[1], z = origin[2];
    const FontGlyphVertex v[4] = {{x, y + height, z, *color, 0, 0},
                                  {x + width, y + height, z, *color, 0, 0},
                                  {x, y, z, *color, 0, 0},
                                  {x + width, y, z, *color, 0, 0}};
    const u16 indices[6] = {0, 3, 2, 0, 1, 3};
    return IGrGeosetCreate(4, FONT_GLYPH_FVF, v, 6, indices, 0);
}

void IGrFontBuildLineQuads(CIGrFont* font, u32 flags, u32 lineWidth, float height, const u32* color,
                           const float pos[3], const float clip[4], TArray<CIGrGeometry*, 64>* geometries,
                           TArray<CIGrMaterial*, 64>* materials) {
    const float s = height / float(font->m_cellHeight);
    // Lines are cut to the clip horizontally. Vertically a line is either drawn whole or left out,
    // depending on whether its lower edge lies inside.
    const float left = MaxF(pos[0], clip[0]);
    const float right = MinF(pos[0] + float(lineWidth) * s, clip[2]);
    if (!(right > left))
        return;
    CIGrTexture* texture = IGrBuildColorTexture(*color, 0);
    const u32 texOp = 7, texFlags = 0x19A;
    CIGrMaterial* material = IGrMaterialCreateFromLayers(1, &texture, &texOp, &texFlags, nullptr, 0x5E00, 0);
    texture->Release();
    auto add = [&](float y) {
        const float origin[3] = {left, y, pos[2]};
        // The quad is s high, one font pixel at the current scale.
        geometries->Add(IGrFontBuildQuad(origin, right - left, s, color));
        // Each quad's list entry holds its own reference to the shared material; the creation
        // reference is dropped at the end, which also frees the material if no line was added.
        material->AddRef();
        materials->Add(material);
    };
    if (flags & FONT_EFFECT_STRIKE) {
        const float y = pos[1] + height / 2.0f;
        if (clip[1] <= y && y < clip[3])
            add(y);
    }
    if ((flags & FONT_EFFECT_UNDERLINE) && clip[1] <= pos[1] && pos[1] < clip[3])
        add(pos[1]);
    material->Release();
}

// ---------------------------------------------------------------------------
// Model

static void SortByTexture(FontPlacedGlyph* placed, u32 count) {
    // Glyphs of one sheet texture become adjacent (stable: text order is
    // kept within a texture).
    for (u32 i = 1; i < count; ++i) {
        const FontPlacedGlyph g = placed[i];
        u32 j = i;
        // Compared as integers because ordering pointers to unrelated objects is not defined by
        // the language. Text that sits on one sheet moves nothing, so the usual cost is a single
        // pass, but it grows with the square of the count for mixed sheets.
        while (j > 0 && reinterpret_cast<unsigned_ptr>(placed[j - 1].glyph->texture) >
                            reinterpret_cast<unsigned_ptr>(g.glyph->texture)) {
            placed[j] = placed[j - 1];
            --j;
        }
        placed[j] = g;
    }
}

CIGrModel* IGrFontBuildCachedModel(CIGrFont* font, const wchar* text, const wchar* end, float height,
                                   const float pos[3], const float clip[4], const u32* color, u32 flags) {
    ASSERTMSG(font, "fontPtr");
    ASSERTMSG(text, "text");
    ASSERTMSG(height > 0, "height > 0");
    // Only these bits reach the cache key, so texts that differ in other flags share their glyph
    // images.
    const u32 effects = flags & 0x79;
    TArray<FontPlacedGlyph, 64> placed;
    const u32 width = font->LayoutCachedGlyphs(text, end, effects, (flags & FONT_EFFECT_MNEMONIC) != 0, &placed);
    if (placed.Count() >= 2)
        SortByTexture(placed.Ptr(), placed.Count());
    TArray<CIGrGeometry*, 64> geometries;
    TArray<CIGrTexture*, 64> textures;
    IGrFontBuildGlyphGeometry(font, placed.Ptr(), placed.Count(), height, effects, color, pos, clip, &geometries,
                              &textures);
    // By now the uses of clipped glyphs have been given back, so the placeholder owes the cache
    // nothing. The lines are not considered in this case.
    if (!geometries.Count())
        return IGrFontCacheGet()->BuildEmptyModel();
    TArray<CIGrMaterial*, 64> materials;
    // Material i must belong to geometry i, so the glyph materials are made in texture order
    // before the line quads append to both lists.
    for (CIGrTexture* t : textures)
        materials.Add(font->CreateGlyphMaterial(t));
    if (flags & (FONT_EFFECT_STRIKE | FONT_EFFECT_UNDERLINE))
        IGrFontBuildLineQuads(font, flags, width, height, color, pos, clip, &geometries, &materials);
    ASSERTMSG(materials.Count() == geometries.Count(), "materials.Count() == geosets.Count()");
    TArray<CRefObject*, 64> materialRefs;
    for (CIGrMaterial* m : materials)
        materialRefs.Add(m);
    CIGrModel* model = IGrModelCreate(geometries.Count(), geometries.Ptr(), materialRefs.Ptr(), nullptr, nullptr);
    model->m_category = 7;
    IGrModelResetTransform(model, 0);
    // Drops the references held by the local lists; from here on the geometries, and through them
    // the glyph uses, live as long as the model keeps them.
    for (CIGrGeometry* g : geometries)
        g->Release();
    for (CIGrMaterial* m : materials)
        m->Release();
    return model;
}

// The glyph cache, the glyph fill of a font and the end-of-frame pump.
#include "Engine/Gr/Fnt/FntCache.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Time.h"
#include "Engine/Gr/Fnt/FntColor.h"
#include "Engine/Gr/Fnt/FntConv.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrSheet.h"
#include "Engine/Gr/GrTex2d.h"

namespace {

// Keeps one reference-counted glyph cache for all fonts and frees unused glyphs once per frame.
// The first IGrFontCacheAddRef creates the cache, and its destructor clears the shared pointer so
// that a later font can start a new one. Glyphs and text pages draw rectangles from the same list
// of sheets, which grows when no sheet has room. A glyph whose use count drops to 0 waits on the
// idle list, and IGrFontEndFrame either destroys it or, if it was used again meanwhile, just takes
// it off the list.
CIGrFontCache* s_fontCache = nullptr;
TList<FontCachedGlyph> s_idle{LIST_LINK_OFFSET(FontCachedGlyph, idleLink)};

// End-of-frame state.
u32 s_callsThisFrame = 0;
u32 s_busyFrames = 0;
u32 s_callAccumulator = 0;
bool s_haveFrameTime = false;
u32 s_frameTime = 0;

constexpr u32 FONT_SHEET_FLAGS = GR_TEXTURE_DISABLE_MIP_MAPPING;

}  // namespace

u32 IGrFontFrameTime() { return s_frameTime; }
void IGrFontSetFrameTime(u32 ms) { s_frameTime = ms; }

u32 FontCachedGlyphKey::GetHash() const {
    // The key is hashed byte by byte because the struct has padding after the 16-bit character,
    // whose contents could make equal keys hash differently.
    const byte bytes[10] = {byte(character), byte(character >> 8), byte(effects),  byte(effects >> 8),
                            byte(effects >> 16), byte(effects >> 24), byte(fontId), byte(fontId >> 8),
                            byte(fontId >> 16), byte(fontId >> 24)};
    return HashBytes(bytes, 10);
}

CIGrFontCache* IGrFontCacheGet() { return s_fontCache; }

void IGrFontCacheAddRef() {
    if (!s_fontCache)
        s_fontCache = new CIGrFontCache;
    s_fontCache->AddRef();
}

void IGrFontCacheRelease() {
    ASSERTMSG(s_fontCache, "s_fontCache");
    s_fontCache->Release();
}

CIGrFontCache::CIGrFontCache() { m_glyphs.Init(LIST_LINK_OFFSET(FontCachedGlyph, link), HASH_MIN_SLOTS); }

CIGrFontCache::~CIGrFontCache() {
    // Glyphs go before the sheets because DestroyGlyph still gives rectangles back to them. Use
    // counts are ignored here, so geometry that outlives the cache must look its glyphs up again
    // instead of keeping pointers.
    while (FontCachedGlyph* g = m_glyphs.Head())
        DestroyGlyph(g);
    for (CIGrTextureSheet* sheet : m_sheets)
        sheet->Release();
    if (m_emptyMaterial)
        m_emptyMaterial->Release();
    if (m_emptyTexture)
        m_emptyTexture->Release();
    if (s_fontCache == this)
        s_fontCache = nullptr;
    m_sheets.Free();
    m_glyphs.Destroy();
}

u32 CIGrFontCache::GlyphCount() const {
    u32 n = 0;
    for (FontCachedGlyph* g = m_glyphs.Head(); g; g = m_glyphs.Next(g))
        ++n;
    return n;
}

FontCachedGlyph* CIGrFontCache::GetCachedGlyph(u16 c, u32 fontId, u32 effects) const {
    return m_glyphs.Find(FontCachedGlyphKey{c, effects, fontId});
}

// Does not check the use count; the caller must know that the glyph is unused or that the whole
// cache is going away.
void CIGrFontCache::DestroyGlyph(FontCachedGlyph* glyph) {
    if (glyph->entry)
        IGrTextureSheetFreeRect(glyph->entry);
    if (glyph->texture)
        glyph->texture->Release();
    glyph->idleLink.Unlink();
    m_glyphs.Remove(glyph);
    delete glyph;
}

static CIGrTextureSheet* NewSheet(TArray<CIGrTextureSheet*, 64>* sheets) {
    CIGrTextureSheet* sheet =
        IGrTextureSheetCreate(Coord2u{FONT_SHEET_SIZE, FONT_SHEET_SIZE}, GR_FORMAT_ARGB_4444, FONT_SHEET_FLAGS);
    // This reference belongs to the sheet list and is dropped in the cache's destructor.
    sheet->AddRef();
    sheets->Add(sheet);
    return sheet;
}

CIGrTexture* CIGrFontCache::AllocGlyphRect(Coord2u size, const byte* const* image, EGrFormat format,
                                           Coord2u imageDims, u32 levels, Rect4u* rect, GrTextureSheetEntry** entry) {
    ASSERT(size.x <= FONT_SHEET_SIZE && size.y <= FONT_SHEET_SIZE);
    // First fit in order of creation, so a new sheet is made only after every existing one has
    // refused the rectangle.
    for (CIGrTextureSheet* sheet : m_sheets)
        if (CIGrTexture* t = IGrTextureSheetAllocRectShared(sheet, size, image, format, imageDims, levels, rect, entry))
            return t;
    CIGrTexture* t = IGrTextureSheetAllocRectShared(NewSheet(&m_sheets), size, image, format, imageDims, levels,
                                                    rect, entry);
    ASSERT(t);
    return t;
}

CIGrTexture* CIGrFontCache::AllocPageRect(Coord2u size, const byte* const* image, EGrFormat format, Coord2u imageDims,
                                          u32 levels, Rect4u* rect) {
    // Unlike a glyph, an oversized page is an expected case: the caller gets null and has to
    // handle it.
    if (size.x > FONT_SHEET_SIZE || size.y > FONT_SHEET_SIZE)
        return nullptr;
    for (CIGrTextureSheet* sheet : m_sheets)
        if (CIGrTexture* t = IGrTextureSheetAllocRectWithBits(sheet, size, image, format, imageDims, levels, rect))
            return t;
    return IGrTextureSheetAllocRectWithBits(NewSheet(&m_sheets), size, image, format, imageDims, levels, rect);
}

FontCachedGlyph* CIGrFontCache::AddGlyph(u16 c, u32 fontId, u32 effects, Coord2u size, const byte* const* image,
                                         EGrFormat format, Coord2u imageDims, u32 levels) {
    // No check for duplicates, so GetCachedGlyph must have missed first. The new glyph has 0 uses
    // and is not on the idle list; until somebody takes and releases a use, the end-of-frame pump
    // will not free it.
    auto* g = new FontCachedGlyph;
    g->character = c;
    g->effects = effects;
    g->fontId = fontId;
    g->width = size.x;
    g->height = size.y;
    g->texture = AllocGlyphRect(size, image, format, imageDims, levels, &g->rect, &g->entry);
    m_glyphs.Insert(g, g->GetHash());
    return g;
}

CIGrTexture* CIGrFontCache::GetEmptyTexture() {
    if (!m_emptyTexture) {
        ImgMemBlock block = ImgMemAlloc(GR_FORMAT_DXT1, Coord2u{4, 4}, 1, nullptr);
        // A 4 x 4 DXT1 image is a single block of 8 bytes.
        MemSet(block[0], 0xFF, 8);
        m_emptyTexture = IGrTextureCreate(block, GR_FORMAT_DXT1, Coord2u{4, 4}, 1, 0);
        ImgMemFree(block);
    }
    m_emptyTexture->AddRef();
    return m_emptyTexture;
}

CIGrMaterial* CIGrFontCache::GetEmptyMaterial() {
    if (!m_emptyMaterial) {
        CIGrTexture* texture = GetEmptyTexture();
        const u32 texOp = 7, texFlags = 0x19A;
        m_emptyMaterial = IGrMaterialCreateFromLayers(1, &texture, &texOp, &texFlags, nullptr, 0x5E00, 0);
        texture->Release();
    }
    // The cache keeps the creation reference for itself, and each call adds one that the caller
    // must release.
    m_emptyMaterial->AddRef();
    return m_emptyMaterial;
}

CIGrModel* CIGrFontCache::BuildEmptyModel() {
    // Three vertices of 24 zero bytes form a triangle without area, and the model is hidden as
    // well.
    const byte vertices[3 * 24] = {};
    const u16 indices[3] = {0, 1, 2};
    CIGrGeoset* geoset = IGrGeosetCreate(3, 0x111, vertices, 3, indices, 0);
    CIGrMaterial* material = GetEmptyMaterial();
    CIGrGeometry* geometry = geoset;
    CRefObject* materialRef = material;
    CIGrModel* model = IGrModelCreate(1, &geometry, &materialRef, nullptr, nullptr);
    IGrModelResetTransform(model, 0);
    IGrModelSetVisible(model, false);
    geoset->Release();
    material->Release();
    return model;
}

void IGrFontReleaseCachedGlyph(FontCachedGlyph* glyph) {
    ASSERTMSG(glyph->uses, "refCount");
    // The glyph stays findable in the cache while idle, so text rebuilt within the same frame can
    // pick it up again without rasterising.
    if (!--glyph->uses)
        s_idle.LinkTail(glyph);
}

u32 IGrFontIdleCount() {
    u32 n = 0;
    for (FontCachedGlyph* g = s_idle.Head(); g; g = s_idle.Next(g))
        ++n;
    return n;
}

// ---------------------------------------------------------------------------
// End of frame

void IGrFontNoteBuildCall() { ++s_callsThisFrame; }

void IGrFontResetCallRate() {
    s_callsThisFrame = 0;
    s_busyFrames = 0;
    s_callAccumulator = 0;
    s_haveFrameTime = false;
}

u32 IGrFontGetCallAccumulator() { return s_callAccumulator; }

void IGrFontEndFrame() {
    if (s_fontCache)
        GrPerfAddCounter(GR_COUNTER_FONT_PAGES, s_fontCache->SheetCount());
    // A frame with 51 or more calls is busy; each quieter frame takes one off the busy count.
    if (s_callsThisFrame < 51) {
        if (s_busyFrames)
            --s_busyFrames;
    } else {
        // The calls of the first busy frame are forgotten.
        if (!s_busyFrames)
            s_callsThisFrame = 0;
        ++s_busyFrames;
    }
    s_callAccumulator += s_callsThisFrame;
    s_callsThisFrame = 0;
    const u32 now = TimeGetMs();
    // The sum falls by 1 per frame and is dropped after a gap of more than 100 ms between pumps.
    // At a steady 200 calls a frame it runs 0, 199, 398, 597, 796, and the sixth frame reaches 996
    // and logs the warning.
    if (s_callAccumulator < 800) {
        // The stored time is still that of the previous pump. The unsigned difference stays right
        // when the millisecond counter wraps.
        if (!s_haveFrameTime || now - IGrFontFrameTime() < 101) {
            if (s_callAccumulator)
                --s_callAccumulator;
        } else {
            s_callAccumulator = 0;
        }
    } else {
        GR_LOG_THROTTLED(u"GrFontBuildModel(): Extremely frequent calls. %u pages allocated.",
                         s_fontCache ? s_fontCache->SheetCount() : 0u);
        s_callAccumulator = 0;
    }
    IGrFontSetFrameTime(now);
    s_haveFrameTime = true;
    // Both branches must take the head off the list, or the loop would not end.
    while (FontCachedGlyph* g = s_idle.Head()) {
        if (!g->uses && s_fontCache)
            s_fontCache->DestroyGlyph(g);
        else
            g->idleLink.Unlink();
    }
}

// ---------------------------------------------------------------------------
// Installation

static void PurgeService(bool all) { FntColorCachePurge(all); }

void GrFontInstall() {
    FontConvRegister();
    FntColorCacheInit();
    // The whole table is read, changed in two places and written back, so the entries set by
    // others survive.
    GrServices services = GrServicesGet();
    services.fontEndFrame = IGrFontEndFrame;
    services.fontColorCachePurge = PurgeService;
    GrServicesSet(&services);
}

void GrFontShutdown() {
    FntColorCacheDestroy();
    FontConvCacheDestroy();
}

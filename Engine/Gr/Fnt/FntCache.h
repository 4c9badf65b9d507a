// The process-wide glyph cache: rasterised, colour-converted glyph images of
// any font in 256 x 256 "ARGB 4444" texture sheets, keyed by character,
// effect bits and font id. Created by the first font and destroyed with the
// last; a cached glyph lives while text geometry uses it and is freed at the
// end of the frame in which its last user went away (IGrFontEndFrame). The
// same sheets hold the band pages of text models (FntGeo.h).
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Collections/Hash.h"
#include "Core/Collections/List.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Services/Handle/Handle.h"
#include "Services/Math/Math.h"

class CIGrTexture;
class CIGrTextureSheet;
class CIGrMaterial;
class CIGrModel;
struct GrTextureSheetEntry;

constexpr u32 FONT_SHEET_SIZE = 256;

struct FontCachedGlyphKey {
    u16 character;
    u32 effects;
    u32 fontId;
    u32 GetHash() const;
    bool operator==(const FontCachedGlyphKey& o) const {
        return character == o.character && effects == o.effects && fontId == o.fontId;
    }
};

struct FontCachedGlyph : FontCachedGlyphKey {
    u32 width;   // glyph width + 3
    u32 height;  // cell height + 1
    CHashLink link;
    TLink<FontCachedGlyph> idleLink;
    Rect4u rect;  // in its sheet
    u32 uses = 0;
    CIGrTexture* texture = nullptr;       // the sheet's texture, one reference
    GrTextureSheetEntry* entry = nullptr;  // the sheet rectangle
};

class CIGrFontCache : public CRefObject {
public:
    CIGrFontCache();
    ~CIGrFontCache() override;

    FontCachedGlyph* GetCachedGlyph(u16 c, u32 fontId, u32 effects) const;
    FontCachedGlyph* AddGlyph(u16 c, u32 fontId, u32 effects, Coord2u size, const byte* const* image,
                              EGrFormat format, Coord2u imageDims, u32 levels);
    CIGrTexture* AllocGlyphRect(Coord2u size, const byte* const* image, EGrFormat format, Coord2u imageDims,
                                u32 levels, Rect4u* rect, GrTextureSheetEntry** entry);
    // A texture of its own (one reference) that gives the rectangle back when
    // it goes; null when the page is larger than a sheet.
    CIGrTexture* AllocPageRect(Coord2u size, const byte* const* image, EGrFormat format, Coord2u imageDims,
                               u32 levels, Rect4u* rect);
    CIGrTexture* GetEmptyTexture();    // one reference for the caller
    CIGrMaterial* GetEmptyMaterial();  // one reference for the caller
    CIGrModel* BuildEmptyModel();      // hidden placeholder, one reference
    void DestroyGlyph(FontCachedGlyph* glyph);
    u32 SheetCount() const { return m_sheets.Count(); }
    u32 GlyphCount() const;

    THash<FontCachedGlyph, FontCachedGlyphKey> m_glyphs;
    TArray<CIGrTextureSheet*, 64> m_sheets;
    CIGrMaterial* m_emptyMaterial = nullptr;
    CIGrTexture* m_emptyTexture = nullptr;
};

// The font frame time: the millisecond time of the last end-of-frame pump
// (0 before the first); ranges note it as their last use.
u32  IGrFontFrameTime();
void IGrFontSetFrameTime(u32 ms);

// The cache while a font exists, else null.
CIGrFontCache* IGrFontCacheGet();
void IGrFontCacheAddRef();
void IGrFontCacheRelease();

// Drops one use; at 0 the glyph joins the idle list.
void IGrFontReleaseCachedGlyph(FontCachedGlyph* glyph);
u32  IGrFontIdleCount();

// The per-frame pump of the device's end of frame: the sheet count to the
// font pages counter, the call-rate warning of GrFontBuildModel, the font
// frame time, and the idle glyphs freed.
void IGrFontEndFrame();
// Counted by every GrFontBuildModel.
void IGrFontNoteBuildCall();
// Resets the call-rate state (tests).
void IGrFontResetCallRate();
u32  IGrFontGetCallAccumulator();

// Puts the end-of-frame pump and the colour-ramp purge into the graphics
// core's service table, registers the effect converters and sets up the
// colour-ramp cache; GrFontShutdown empties the converter registry and the
// ramp cache at exit.
void GrFontInstall();
void GrFontShutdown();

// Fonts: sets of pre-rasterised glyphs of one size grouped in character
// ranges (files registered by path and read on first use, or bytes in
// memory such as the built-in range), with the metrics that turn coverage
// into colour (four thresholds) and glyphs into a line (ink threshold,
// tracking, space). Texts are measured, drawn into images and turned into
// models (band pages, FntGeo.h; cached glyphs, FntCache.h).
//
// Everything here runs on the thread that drives the graphics device.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Collections/List.h"
#include "Engine/Gr/Fnt/FntBand.h"
#include "Engine/Gr/Fnt/FntCache.h"
#include "Engine/Gr/Fnt/FntConv.h"
#include "Engine/Gr/Fnt/FntHash.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Services/Handle/Handle.h"

typedef HHandle HGrFont;
typedef HHandle HGrModel;
class CIGrModel;

// Range states.
enum : u32 {
    FONT_RANGE_LOADED     = 0,
    FONT_RANGE_FAILED     = 1,
    FONT_RANGE_REGISTERED = 2,
    FONT_RANGE_MEMORY     = 3,
    FONT_RANGE_UNLOADED   = 4,
};

// Automatic flags: which values are derived.
constexpr u32 FONT_AUTO_T0       = 0x01;
constexpr u32 FONT_AUTO_T1       = 0x02;
constexpr u32 FONT_AUTO_U0       = 0x04;
constexpr u32 FONT_AUTO_U1       = 0x08;
constexpr u32 FONT_AUTO_TRACKING = 0x10;
constexpr u32 FONT_AUTO_SPACE    = 0x20;

constexpr u32 FONT_PURGE_AGE_MS = 300000;
constexpr u32 FONT_MAX_CELL_HEIGHT = 255;
constexpr u32 FONT_MAX_GLYPH_WIDTH = 128;

struct FontParams {
    u32 automatic;
    u8  low[2];   // t0, t1
    u8  high[2];  // u0, u1
    u32 tracking;
    u32 space;
};

struct FontRange {
    u32        state;
    wchar*     path;       // registered ranges: the file path with its terminator (Core heap)
    u16        first;
    u32        lastUse;    // font frame time of the last use
    u16        termChar;   // first character after the range
    byte*      bytes;      // the coded glyphs (Core heap), null while not loaded
    u32        byteCount;
    CFontHash* hash;
};

class CIGrFont : public CRefObject {
public:
    CIGrFont(Coord2u cellDims, const FontParams& params);
    ~CIGrFont() override;

    void AddRange(u16 first, u16 end, const wchar* path);
    // False (logged; the range is kept as a failed one covering nothing) when
    // the bytes are not a valid sequence of coded glyphs.
    bool AddMemoryRange(u16 first, u32 bytes, const void* data);
    bool LoadRange(u32 index);
    void TouchRange(u32 index);
    // The glyph record of a character and the block it lies in, or null.
    const FontGlyph* FindGlyph(u16 c, const byte** block = nullptr, u32* blockBytes = nullptr);
    void UpdateMetrics();
    void UpdateMetricsIfDirty() {
        if (m_dirty)
            UpdateMetrics();
    }
    void PurgeRanges();

    // Layout and rendering (FntLayout.cpp).
    // With `placed`, every character laid out is recorded (in order, the
    // mnemonic marks left out) for RenderBand to draw without laying the
    // line out again.
    Coord2u Measure(const wchar* text, const wchar* end, u32 budget, u32 flags, u32* outCount,
                    TArray<struct FontPlaced, 128>* placed = nullptr);
    bool RenderBand(CFontBand* band, u32 n, Coord2u* outDims, const wchar* end, const wchar** cursor, u32* penX,
                    u32 flags, u32* minTop, u32* maxBottom, const TArray<struct FontPlaced, 128>* placed = nullptr);
    ImgMemBlock RenderImage(const wchar* text, const wchar* end, const u32* color, u32 flags, EGrFormat format,
                            Coord2u* outDims);
    // Models (FntGeo.cpp, FntCached.cpp).
    CIGrModel* BuildBandModel(const wchar* text, const wchar* end, float height, const float pos[3],
                              const float clip[4], const u32* color, u32 flags);
    struct FontCachedGlyph* CacheGlyph(u16 c, u32 effects);
    u32 LayoutCachedGlyphs(const wchar* text, const wchar* end, u32 effects, bool mnemonic,
                           TArray<struct FontPlacedGlyph, 64>* placed);
    class CIGrMaterial* CreateGlyphMaterial(class CIGrTexture* texture);

    u32 m_dirty = 1;
    u32 m_metricUpdates = 0;  // counts UpdateMetrics calls
    u32 m_id;
    FontRange* m_recentA = nullptr;
    FontRange* m_recentB = nullptr;
    u32 m_glyphMaterialMode = 1;
    u32 m_cellWidth;
    u32 m_cellHeight;
    u32 m_automatic;
    u8  m_low[2];
    u8  m_high[2];
    u32 m_tracking;
    u32 m_space;
    u8  m_inkThreshold = 0;
    TArray<FontRange, 4> m_ranges;
    TLink<CIGrFont> m_link;

private:
    FontRange* NewRange();
    bool FillRange(FontRange* range, u32 index, const byte* data, u32 bytes, u32 maxRecords, u32* records);
    const FontGlyph* Search(FontRange* range, u16 c, const byte** block, u32* blockBytes);
};

// The global font list (newest first).
TList<CIGrFont>& IGrFontList();

// Handle operations.
HGrFont GrFontCreate(u32 allAutomatic, u32 cellWidth, u32 cellHeight);
HGrFont GrFontCreateEx(const u8 low[2], const u8 high[2], u32 tracking, u32 space, u32 cellWidth, u32 cellHeight);
HGrFont GrFontCreateBuiltIn();
void    GrFontAddRange(HGrFont font, u16 first, u16 end, const wchar* path);
// n: index in the global font list, 0 = the most recently created font.
bool    GrFontAddMemoryRange(u32 n, u16 first, u32 bytes, const void* data);
void    GrFontGetCellSize(HGrFont font, u32* width, u32* height);
void    GrFontPurgeRanges();
CIGrFont* IGrFontFromHandle(HGrFont font);
// length 0xFFFFFFFF: up to code 0. The caller frees the image (ImgMemFree);
// null for a format that text cannot be converted into (logged).
ImgMemBlock GrFontRenderImage(HGrFont font, const wchar* text, u32 length, const u32* color, u32 flags,
                              EGrFormat format, Coord2u* outDims);
// Either output may be null, not both.
void GrFontMeasureText(HGrFont font, const wchar* text, u32 length, float maxWidth, float height, u32 flags,
                       u32* outCount, float* outWidth);

// The built-in range: 94 coded glyphs for 33..126 in an 18 x 21 cell.
extern const byte g_fntBuiltInRange[];
extern const u32  g_fntBuiltInRangeBytes;
constexpr u32 FONT_BUILTIN_CELL_WIDTH = 18;
constexpr u32 FONT_BUILTIN_CELL_HEIGHT = 21;

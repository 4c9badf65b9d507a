// Fonts: creation, character ranges (registration, loading, purging), glyph
// lookup through the two recent ranges, and the automatic metrics.
#include "Engine/Gr/Fnt/GrFont.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Engine/Gr/Fnt/FntCache.h"
#include "Engine/Gr/Fnt/FntColor.h"
#include "Engine/Gr/Fnt/FntHist.h"
#include "Engine/Gr/Fnt/FntRle.h"
#include "Services/File/File.h"

namespace {

// Keeps the fonts in one global list and finds their glyphs in character ranges. FindGlyph picks a
// range, Search has TouchRange load it if needed, and FillRange checks, copies and indexes the
// coded glyphs. New glyph data sets m_dirty, and UpdateMetrics then derives thresholds and glyph
// profiles from what is in memory. PurgeRanges drops file data that has been idle, and the next
// lookup loads it again from the kept path.
TList<CIGrFont> s_fonts{LIST_LINK_OFFSET(CIGrFont, m_link)};
u32 s_nextFontId = 0;

u32 Max(u32 a, u32 b) { return a > b ? a : b; }
u32 Min(u32 a, u32 b) { return a < b ? a : b; }

}  // namespace

TList<CIGrFont>& IGrFontList() { return s_fonts; }

CIGrFont::CIGrFont(Coord2u cellDims, const FontParams& params) : m_id(s_nextFontId++) {
    // A cell plus one row must fit the 256-row band pages and glyph sheets,
    // and glyph images (glyph width + 3) their 256-column sheets: sizes
    // outside that are clamped, never drawn past those limits.
    u32 w = cellDims.x, h = cellDims.y;
    if (h < 1 || h > FONT_MAX_CELL_HEIGHT || w < 1 || w > FONT_MAX_GLYPH_WIDTH) {
        LogPrintf(LOG_ERROR, u"GrFontCreate(): cell size %u x %u clamped to %u x %u\n", w, h,
                  Min(Max(w, 1), FONT_MAX_GLYPH_WIDTH), Min(Max(h, 1), FONT_MAX_CELL_HEIGHT));
        // A 0 x 300 cell becomes 1 x 255.
        w = Min(Max(w, 1), FONT_MAX_GLYPH_WIDTH);
        h = Min(Max(h, 1), FONT_MAX_CELL_HEIGHT);
    }
    m_cellWidth = w;
    m_cellHeight = h;
    m_automatic = params.automatic;
    m_low[0] = params.low[0];
    m_low[1] = params.low[1];
    m_high[0] = params.high[0];
    m_high[1] = params.high[1];
    m_tracking = params.tracking;
    m_space = params.space;
    // Linking at the head makes the newest font index 0 for GrFontAddMemoryRange.
    s_fonts.LinkHead(this);
    IGrFontCacheAddRef();
}

CIGrFont::~CIGrFont() {
    FntColorCachePurge(true);
    IGrFontCacheRelease();
    m_link.Unlink();
    // Each range owns its path copy, its glyph bytes and its hash, so all three go before the
    // array does.
    for (FontRange& r : m_ranges) {
        MemFree(r.path);
        MemFree(r.bytes);
        delete r.hash;
    }
    m_ranges.Free();
    ASSERTMSG(!GetRefCount(), "!m_refCount");
}

FontRange* CIGrFont::NewRange() {
    // Appending may move the array.
    m_recentA = m_recentB = nullptr;
    // A zeroed state equals FONT_RANGE_LOADED, so the caller has to set the real state at once.
    // The returned pointer holds only until the next range is added.
    FontRange blank{};
    const u32 i = m_ranges.Add(blank);
    FontRange& r = m_ranges[i];
    r.lastUse = IGrFontFrameTime();
    r.hash = new CFontHash;
    return &r;
}

// The file is not opened here, so a bad path shows up only at the first lookup. The path is
// copied, and the caller may release its own.
void CIGrFont::AddRange(u16 first, u16 end, const wchar* path) {
    ASSERTMSG(path, "path");
    FontRange* r = NewRange();
    r->state = FONT_RANGE_REGISTERED;
    const u32 chars = StrLen(path) + 1;
    r->path = static_cast<wchar*>(MEMALLOC(size_t(chars) * sizeof(wchar)));
    MemCopy(r->path, path, size_t(chars) * sizeof(wchar));
    r->first = first;
    r->termChar = end;
    // For 33 up to 127 the argument is 95. With end at or below first it is 1, and such a range
    // covers no character.
    r->hash->SetMask(end > first ? u32(end - first) + 1 : 1);
}

// Copies the bytes into the range and indexes its records; false when they
// are not a whole sequence of at most maxRecords valid coded glyphs.
bool CIGrFont::FillRange(FontRange* range, u32 index, const byte* data, u32 bytes, u32 maxRecords, u32* records) {
    // The whole block is checked before anything is allocated, so a failure leaves the range
    // without bytes and the hash without new entries.
    const u32 count = FntRleCountRecords(data, bytes, maxRecords);
    if (count == 0xFFFFFFFFu)
        return false;
    // At least one byte is allocated, so valid but empty data still gives a non-null block.
    range->bytes = static_cast<byte*>(MEMALLOC(bytes ? bytes : 1));
    if (bytes)
        MemCopy(range->bytes, data, bytes);
    range->byteCount = bytes;
    u32 offset = 0;
    u32 ch = range->first;
    while (offset != bytes) {
        FontGlyph glyph;
        // Glyphs are built against the range's own copy, because the caller's data may be gone
        // after the call.
        const u32 length = glyph.Build(range->bytes, bytes, offset, index);
        ASSERTMSG(length && offset + length <= bytes, "index <= fileBytes");
        // Records carry no character code: the position alone decides, so the third record of a
        // range starting at 33 is character 35.
        range->hash->Insert(u16(ch), glyph);
        offset += length;
        ++ch;
    }
    *records = count;
    return true;
}

bool CIGrFont::AddMemoryRange(u16 first, u32 bytes, const void* data) {
    ASSERTMSG(data || !bytes, "data");
    FontRange* r = NewRange();
    const u32 index = m_ranges.Count() - 1;
    r->state = FONT_RANGE_MEMORY;
    r->first = first;
    // The range covers nothing until its records are counted, and stays that way if they turn out
    // to be invalid.
    r->termChar = first;
    u32 records = 0;
    if (!FillRange(r, index, static_cast<const byte*>(data), bytes, 0x10000u - first, &records)) {
        LogPrintf(LOG_ERROR, u"Font range 0x%x: %u bytes in memory are not valid glyph data\n", u32(first), bytes);
        r->state = FONT_RANGE_FAILED;
        r->hash->Free();
        return false;
    }
    // 94 records starting at 33 give 127, the first character after the range.
    r->termChar = u16(first + records);
    m_dirty = 1;
    return true;
}

bool CIGrFont::LoadRange(u32 index) {
    FontRange& r = m_ranges[index];
    // Failure is final: a range that could not be loaded is neither opened nor logged again on
    // later lookups.
    if (r.state == FONT_RANGE_FAILED)
        return false;
    HFile file = r.path ? FileOpen(r.path, FILE_OPEN_READ, nullptr) : nullptr;
    if (!file) {
        LogPrintf(LOG_ERROR, u"Failed to load font range 0x%x - 0x%x\n", u32(r.first), u32(r.termChar));
        r.state = FONT_RANGE_FAILED;
        return false;
    }
    u32 bytes = 0;
    const void* content = FileLock(file, &bytes);
    // Null content with zero bytes is an empty file, not a read error; it loads as a range with no
    // glyphs.
    const bool readFailed = FileLockFailed(file) || (!content && bytes);
    const u32 maxRecords = r.termChar > r.first ? u32(r.termChar - r.first) : 0;
    u32 records = 0;
    // Entries from an earlier load go first, since FillRange only inserts.
    r.hash->Free();
    const bool ok = !readFailed && FillRange(&r, index, static_cast<const byte*>(content), bytes, maxRecords, &records);
    // Unlocking has to wait until FillRange has copied the content.
    FileUnlock(file, content);
    HandleClose(file);
    if (!ok) {
        // A file whose records overrun it, hold more characters than it was
        // registered for, or fail the span checks is treated like one that
        // cannot be read.
        LogPrintf(LOG_ERROR, u"Failed to load font range 0x%x - 0x%x: the file is not valid glyph data\n",
                  u32(r.first), u32(r.termChar));
        r.hash->Free();
        r.state = FONT_RANGE_FAILED;
        return false;
    }
    // The new glyphs have no profiles yet and may shift the automatic thresholds, so the metrics
    // must be updated.
    m_dirty = 1;
    r.state = FONT_RANGE_LOADED;
    return true;
}

void CIGrFont::TouchRange(u32 index) {
    FontRange& r = m_ranges[index];
    if (r.state == FONT_RANGE_FAILED || r.state == FONT_RANGE_REGISTERED || r.state == FONT_RANGE_UNLOADED)
        LoadRange(index);
    // Each lookup renews the time, which keeps a range in use from being purged.
    r.lastUse = IGrFontFrameTime();
}

const FontGlyph* CIGrFont::Search(FontRange* range, u16 c, const byte** block, u32* blockBytes) {
    // The index comes from pointer arithmetic, so range must be an element of m_ranges. Loading
    // does not add ranges, so the pointer stays good across the call.
    TouchRange(u32(range - m_ranges.Ptr()));
    if (range->state != FONT_RANGE_LOADED && range->state != FONT_RANGE_MEMORY)
        return nullptr;
    const FontHashEntry* e = range->hash->Find(c);
    if (!e)
        return nullptr;
    // The block belongs to the range and is freed by PurgeRanges, so it must not be kept across a
    // purge.
    if (block)
        *block = range->bytes;
    if (blockBytes)
        *blockBytes = range->byteCount;
    return &e->glyph;
}

const FontGlyph* CIGrFont::FindGlyph(u16 c, const byte** block, u32* blockBytes) {
    // The space yields no glyph, even when a range covers 32.
    if (c == 32)
        return nullptr;
    auto covers = [c](const FontRange* r) { return r && r->first <= c && c < r->termChar; };
    if (covers(m_recentA))
        return Search(m_recentA, c, block, blockBytes);
    // A hit in the second range swaps the two, so text that alternates between two ranges never
    // reaches the full search.
    if (covers(m_recentB)) {
        FontRange* b = m_recentB;
        m_recentB = m_recentA;
        m_recentA = b;
        return Search(m_recentA, c, block, blockBytes);
    }
    // The first covering range in order of registration wins, unless a recent one also covers the
    // character. If the chosen range lacks the glyph, no other is tried.
    for (FontRange& r : m_ranges) {
        if (covers(&r)) {
            m_recentB = m_recentA;
            m_recentA = &r;
            return Search(&r, c, block, blockBytes);
        }
    }
    return nullptr;
}

void CIGrFont::UpdateMetrics() {
    ASSERTMSG(m_dirty, "m_dirty");
    m_dirty = 0;
    ++m_metricUpdates;
    // The low four flags are the thresholds; tracking and space are handled at the end.
    if (m_automatic & 0xF) {
        // Starting values for the scan: u0 is lowered by Min from 255, while t1 and u1 are raised
        // by Max from 0.
        if (m_automatic & FONT_AUTO_U0)
            m_high[0] = 255;
        if (m_automatic & FONT_AUTO_T1)
            m_low[1] = 0;
        if (m_automatic & FONT_AUTO_U1)
            m_high[1] = 0;
        for (const FontRange& r : m_ranges) {
            // A range without glyphs in memory (not loaded yet, unloaded or
            // failed) has nothing to say about the thresholds: counting it
            // as an empty histogram would pull u0 down to 1.
            if (!r.bytes || !r.byteCount)
                continue;
            FntHist hist;
            FntHistBuild(&hist, r.bytes, r.bytes + r.byteCount);
            if (m_automatic & FONT_AUTO_U0)
                m_high[0] = u8(Min(m_high[0], FntHistMode(&hist, FntHistPercentile(&hist, 1, 254, 50), 254)));
            const u32 u0 = m_high[0];
            // The neighbours of u0 bound the two searches: 200 gives 1 to 199 for t1 and 201 to
            // 255 for u1. At 1 or 255 the bound stays on u0 itself and keeps within 1 to 255.
            const u32 lo = u0 > 1 ? u0 - 1 : u0;
            const u32 hi = u0 < 255 ? u0 + 1 : u0;
            if (m_automatic & FONT_AUTO_T0)
                m_low[0] = 0;
            if (m_automatic & FONT_AUTO_T1)
                m_low[1] = u8(Max(m_low[1], FntHistPercentile(&hist, 1, lo, 90)));
            if (m_automatic & FONT_AUTO_U1)
                m_high[1] = u8(Max(m_high[1], FntHistPercentile(&hist, hi, 255, 95)));
        }
    }
    m_inkThreshold = u8((u32(m_low[0]) + m_low[1]) / 2);
    m_low[1] = u8(Max(m_low[0], m_low[1]));
    // Keeps u1 from falling below u0. With all thresholds automatic and no glyphs in memory, u1 is
    // still 0 here and becomes 255 like u0.
    m_high[1] = u8(Max(m_high[0], m_high[1]));
    // Thresholds given as 0 are derived; a u0 of 0 cannot reach the ramp.
    if (!m_high[0])
        m_high[0] = 1;
    for (FontRange& r : m_ranges) {
        if (!r.bytes)
            continue;
        // Profiles depend on the ink threshold, so every glyph in memory is rebuilt, not just
        // those of the range that was added last.
        for (FontHashEntry* e = r.hash->Next(nullptr); e; e = r.hash->Next(e))
            e->glyph.BuildProfile(r.bytes, r.byteCount, m_cellHeight, m_inkThreshold, FontIsLetter(e->character));
    }
    if (m_automatic & FONT_AUTO_TRACKING)
        m_tracking = (m_cellHeight + 23) / 24;
    if (m_automatic & FONT_AUTO_SPACE)
        m_space = (m_cellHeight + 3) / 4;
}

void CIGrFont::PurgeRanges() {
    for (FontRange& r : m_ranges) {
        // Only ranges read from a file are dropped, after more than five minutes without use.
        // Memory ranges have no path to come back from.
        if (r.state != FONT_RANGE_LOADED || IGrFontFrameTime() - r.lastUse <= FONT_PURGE_AGE_MS)
            continue;
        r.hash->Free();
        MemFree(r.bytes);
        // UpdateMetrics skips ranges by this null pointer, so it must not be left dangling.
        r.bytes = nullptr;
        r.byteCount = 0;
        // This state makes TouchRange load the file again. The path and character bounds are kept,
        // so FindGlyph still picks the range.
        r.state = FONT_RANGE_UNLOADED;
    }
}

// ---------------------------------------------------------------------------
// Handles

static HGrFont MakeHandle(CIGrFont* font) { return HandleCreate(font, "HGrFont", HANDLE_KEY_FONT, nullptr, nullptr); }

CIGrFont* IGrFontFromHandle(HGrFont handle) {
    auto* font = static_cast<CIGrFont*>(HandleGet(handle, HANDLE_KEY_FONT));
    ASSERTMSG(font, "fontPtr");
    return font;
}

HGrFont GrFontCreate(u32 allAutomatic, u32 cellWidth, u32 cellHeight) {
    // 0x30 derives only tracking and space and leaves the thresholds at 0, 255 and 255, 255; all
    // bits set derives the thresholds as well.
    FontParams p{allAutomatic ? 0xFFFFFFFFu : 0x30u, {0, 255}, {255, 255}, 0, 0};
    return MakeHandle(new CIGrFont(Coord2u{cellWidth, cellHeight}, p));
}

HGrFont GrFontCreateEx(const u8 low[2], const u8 high[2], u32 tracking, u32 space, u32 cellWidth, u32 cellHeight) {
    FontParams p{0, {low[0], low[1]}, {high[0], high[1]}, tracking, space};
    // Zero means "derive this value". Low values of 0 and 128 flag t0 alone and keep t1 at 128.
    p.automatic = (low[0] ? 0 : FONT_AUTO_T0) | (low[1] ? 0 : FONT_AUTO_T1) | (high[0] ? 0 : FONT_AUTO_U0) |
                  (high[1] ? 0 : FONT_AUTO_U1) | (tracking ? 0 : FONT_AUTO_TRACKING) | (space ? 0 : FONT_AUTO_SPACE);
    return MakeHandle(new CIGrFont(Coord2u{cellWidth, cellHeight}, p));
}

HGrFont GrFontCreateBuiltIn() {
    FontParams p{0x30, {0, 255}, {255, 255}, 0, 0};
    auto* font = new CIGrFont(Coord2u{FONT_BUILTIN_CELL_WIDTH, FONT_BUILTIN_CELL_HEIGHT}, p);
    // Starts at 33, so the 94 built-in glyphs end at 126.
    font->AddMemoryRange(33, g_fntBuiltInRangeBytes, g_fntBuiltInRange);
    return MakeHandle(font);
}

void GrFontAddRange(HGrFont font, u16 first, u16 end, const wchar* path) {
    IGrFontFromHandle(font)->AddRange(first, end, path);
}

bool GrFontAddMemoryRange(u32 n, u16 first, u32 bytes, const void* data) {
    CIGrFont* font = s_fonts.Head();
    // The list runs newest first, so a font's index grows with each font created after it. An
    // index past the end leaves font null and trips the assertion.
    for (u32 i = 0; font && i < n; ++i)
        font = s_fonts.Next(font);
    ASSERTMSG(font, "font");
    return font->AddMemoryRange(first, bytes, data);
}

void GrFontGetCellSize(HGrFont handle, u32* width, u32* height) {
    CIGrFont* font = IGrFontFromHandle(handle);
    if (width)
        *width = font->m_cellWidth;
    if (height)
        *height = font->m_cellHeight;
}

void GrFontPurgeRanges() {
    for (CIGrFont* f = s_fonts.Head(); f; f = s_fonts.Next(f))
        f->PurgeRanges();
}

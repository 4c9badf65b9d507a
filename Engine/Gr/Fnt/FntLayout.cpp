// Text layout and band rendering: measuring a line, drawing one band of it
// into a coverage buffer, and rendering a whole line into an image.
#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Fnt/FntColor.h"
#include "Engine/Gr/Fnt/GrFont.h"

namespace {

u32 Max(u32 a, u32 b) { return a > b ? a : b; }
u32 Min(u32 a, u32 b) { return a < b ? a : b; }

struct Spacing {
    u32 kern;  // T: between kernable glyphs
    u32 box;   // S: after a box glyph
};

Spacing GetSpacing(const CIGrFont* font, u32 flags) {
    const bool bold = flags & FONT_EFFECT_BOLD;
    return Spacing{font->m_tracking + (bold ? 1 : 0), bold ? 1u : 0u};
}

bool More(const wchar* p, const wchar* end) { return (!end || p < end) && *p; }

}  // namespace

// One placed character: its x, the glyph (null without one), the line end;
// in a recorded line also where it stands in the text and whether a
// mnemonic mark came before it.
struct FontPlaced {
    u32 x;
    u32 lineEnd;
    const FontGlyph* glyph;
    const byte* block;
    u32 blockBytes;
    const wchar* at;
    bool marked;
};

static FontPlaced PlaceCharacter(CIGrFont* font, CFontPen* pen, wchar c, bool* prevKernable, const Spacing& sp) {
    FontPlaced r{0, 0, nullptr, nullptr, 0, nullptr, false};
    r.glyph = font->FindGlyph(u16(c), &r.block, &r.blockBytes);
    if (!r.glyph) {
        r.x = pen->AdvanceBox(font->m_space);
        r.lineEnd = r.x + font->m_space;
        *prevKernable = true;
        return r;
    }
    // The lookup may have loaded a range: its profiles come with the metrics.
    font->UpdateMetricsIfDirty();
    const FontKernProfile& p = r.glyph->profile;
    const u32 spacing = (p.kernable && !*prevKernable) ? sp.kern : 0;
    r.x = pen->Place(p, spacing, *prevKernable);
    r.lineEnd = pen->Commit(p, p.kernable ? sp.kern : sp.box);
    *prevKernable = p.kernable != 0;
    return r;
}

Coord2u CIGrFont::Measure(const wchar* text, const wchar* end, u32 budget, u32 flags, u32* outCount,
                          TArray<FontPlaced, 128>* placedLine) {
    if (outCount)
        *outCount = 0;
    UpdateMetricsIfDirty();
    const Spacing sp = GetSpacing(this, flags);
    CFontPen pen;
    pen.Reset();
    u32 width = 0;
    bool prevKernable = true;
    bool mark = false;
    for (const wchar* p = text; More(p, end); ++p) {
        if ((flags & FONT_EFFECT_MNEMONIC) && *p == u'_' && !mark) {
            mark = true;
            if (outCount)
                ++*outCount;
            continue;
        }
        const bool marked = mark;
        mark = false;
        FontPlaced placed = PlaceCharacter(this, &pen, *p, &prevKernable, sp);
        if (placed.lineEnd > budget)
            break;
        if (placedLine) {
            placed.at = p;
            placed.marked = marked;
            placedLine->Add(placed);
        }
        width = placed.lineEnd;
        if (outCount)
            ++*outCount;
    }
    return Coord2u{width, m_cellHeight};
}

bool CIGrFont::RenderBand(CFontBand* band, u32 n, Coord2u* outDims, const wchar* end, const wchar** cursor, u32* penX,
                          u32 flags, u32* minTop, u32* maxBottom, const TArray<FontPlaced, 128>* placedLine) {
    const Spacing sp = GetSpacing(this, flags);
    Coord2u dims;
    i32 clip[4];
    i32 nextLeft;
    if (!band->GetBand(n, &dims, clip, &nextLeft))
        return false;
    if (outDims)
        *outDims = dims;
    UpdateMetricsIfDirty();
    byte* buffer = band->Clear(dims);
    CFontPen pen;
    pen.Start(*penX);
    const i64 L = clip[0], R = clip[2];
    const u32 top = u32(clip[1]), bottom = u32(clip[3]);
    const u32 rows = Min(m_cellHeight, bottom);
    // The band's columns in the buffer: lines never pass them.
    const u32 span = u32(Min(u32(R - L), dims.x));
    bool underline = false;
    u32 underlineStart = 0, underlineLength = 0;
    bool prevKernable = true;
    bool mark = false;
    // The line as Measure recorded it, or laid out here character by
    // character.
    const u32 recorded = placedLine ? placedLine->Count() : 0;
    u32 next = 0;
    for (const wchar* p = *cursor; placedLine ? next < recorded : More(p, end); ++p) {
        FontPlaced placed;
        if (placedLine) {
            placed = (*placedLine)[next++];
            p = placed.at;
        } else {
            // Codes below 32 are laid out as any other character (normally
            // without glyph), exactly as Measure places them.
            if ((flags & FONT_EFFECT_MNEMONIC) && *p == u'_' && !mark) {
                mark = true;
                continue;
            }
            placed = PlaceCharacter(this, &pen, *p, &prevKernable, sp);
            placed.marked = mark;
            mark = false;
        }
        const bool marked = placed.marked;
        const i64 x = placed.x;
        if (placed.glyph) {
            // Drawn from its decoded coverage, kept by the range from the
            // first time the glyph is drawn, else from its coding.
            const u32 rangeIndex = placed.glyph->rangeIndex;
            const byte* decoded = rangeIndex < m_ranges.Count() && m_ranges[rangeIndex].hash
                                      ? m_ranges[rangeIndex].hash->Decoded(*placed.glyph, placed.block,
                                                                            placed.blockBytes)
                                      : nullptr;
            u32 gw, gh;
            if (decoded) {
                gw = decoded[1];
                gh = decoded[2];
            } else {
                placed.glyph->GetSize(placed.block, placed.blockBytes, &gw, &gh);
            }
            if (x + i64(Max(m_cellWidth, gw)) > L && x < R) {
                const u32 column = u32(x > L ? x - L : 0);
                const u32 localLeft = u32(L > x ? L - x : 0);
                if (decoded)
                    FontGlyph::BlitDecoded(decoded, buffer + column, dims.x, localLeft, top, u32(R - x), rows);
                else
                    placed.glyph->Blit(placed.block, placed.blockBytes, buffer + column, dims.x, localLeft, top,
                                       u32(R - x), rows);
                if (marked && !underline) {
                    underline = true;
                    underlineStart = column;
                    underlineLength = gw;
                }
            }
        }
        if (x <= nextLeft) {
            *cursor = p;
            *penX = u32(x);
        }
        if (x >= R)
            break;
    }
    if (rows > top) {
        byte* last = buffer + size_t(rows - 1 - top) * dims.x;
        if (underline && !(flags & FONT_EFFECT_UNDERLINE) && underlineStart < span)
            MemSet(last + underlineStart, 255, Min(underlineLength, span - underlineStart));
        if (flags & FONT_EFFECT_UNDERLINE)
            MemSet(last, 255, span);
        if (flags & FONT_EFFECT_STRIKE)
            MemSet(buffer + size_t((rows - top) / 2) * dims.x, 255, span);
    }
    if (minTop)
        *minTop = Min(*minTop, top);
    if (maxBottom)
        *maxBottom = Max(*maxBottom, rows);
    return true;
}

ImgMemBlock CIGrFont::RenderImage(const wchar* text, const wchar* end, const u32* color, u32 flags, EGrFormat format,
                                  Coord2u* outDims) {
    const u32 pixelBytes = FontConvPixelBytes(format);
    if (!pixelBytes) {
        LogPrintf(LOG_ERROR, u"GrFontRenderImage(): text cannot be rendered into format %d\n", i32(format));
        return nullptr;
    }
    // The line is laid out once and drawn from the record, unless laying it
    // out loaded glyphs that changed the font's metrics (the first use of a
    // range): then it is laid out again as it is drawn, with the metrics
    // that hold from now on.
    TArray<FontPlaced, 128> placedLine;
    UpdateMetricsIfDirty();
    const u32 updates = m_metricUpdates;
    const Coord2u textDims = Measure(text, end, 0xFFFFFFFFu, flags, nullptr, &placedLine);
    const bool replace = m_metricUpdates != updates;
    CFontBand band;
    band.InitImage(textDims);
    const Coord2u dims = band.BandDims();
    ImgMemBlock image = ImgMemAlloc(format, dims, 1, nullptr);
    if (!image)
        return nullptr;
    if (outDims)
        *outDims = dims;
    FntColorSetConverter(FntColorConvertFromArgb);
    const u32* ramp = FntColorGetRamp(u32(format), color, m_low, m_high);
    const wchar* cursor = text;
    u32 penX = 0;
    Coord2u bandDims = dims;
    RenderBand(&band, 0, &bandDims, end, &cursor, &penX, flags, nullptr, nullptr, replace ? nullptr : &placedLine);
    band.BuildMips(bandDims);
    FontConvert(image, Coord2u{0, 0}, dims.x, band.Levels(), bandDims, 1, flags, ramp, pixelBytes);
    band.Free();
    return image;
}

ImgMemBlock GrFontRenderImage(HGrFont handle, const wchar* text, u32 length, const u32* color, u32 flags,
                              EGrFormat format, Coord2u* outDims) {
    CIGrFont* font = IGrFontFromHandle(handle);
    ASSERTMSG(text, "text");
    ASSERTMSG(color, "color");
    const wchar* end = nullptr;
    if (length != 0xFFFFFFFFu) {
        end = text + length;
        ASSERTMSG(end >= text, "textTerm >= text");
    }
    return font->RenderImage(text, end, color, flags, format, outDims);
}

void GrFontMeasureText(HGrFont handle, const wchar* text, u32 length, float maxWidth, float height, u32 flags,
                       u32* outCount, float* outWidth) {
    CIGrFont* font = IGrFontFromHandle(handle);
    ASSERTMSG(text, "text");
    ASSERTMSG(height > 0, "height > 0");
    ASSERTMSG(outCount || outWidth, "chars || width");
    font->UpdateMetricsIfDirty();
    const float b = (float(font->m_cellHeight) * maxWidth + height * 0.5f) / height;
    u32 budget;
    if (!(b > 0.0f))
        budget = 0;
    else if (b >= 4294967296.0f)
        budget = 0xFFFFFFFFu;
    else
        budget = u32(b);
    const Coord2u size = font->Measure(text, text + length, budget, flags, outCount);
    if (outWidth)
        *outWidth = float(size.x) * height / float(size.y);
}

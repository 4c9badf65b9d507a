// Text layout state and band buffers.
#include "Engine/Gr/Fnt/FntBand.h"

#include <cmath>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

// Places the glyphs of a line by kerning and cuts the visible part of the line into overlapping
// bands. For each glyph, Place reads the right edges left by earlier glyphs and settles the pen,
// then Commit pushes those edges out by the new ink. On the band side, InitImage or InitScreen
// sets the clip and allocates the levels, and the other methods work from that clip and the band
// size. For a band the order is GetBand for its size, Clear, the drawing, then BuildMips with the
// same size.
static u32 Max(u32 a, u32 b) { return a > b ? a : b; }
static u32 Min(u32 a, u32 b) { return a < b ? a : b; }

u32 FntNextPow2(u32 v) {
    u32 p = 1;
    while (p < v && p < 0x80000000u)
        p <<= 1;
    return p;
}

u32 FntLog2(u32 v) {
    u32 n = 0;
    while (v > 1) {
        v >>= 1;
        ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Pen

u32 CFontPen::AdvanceBox(u32 advance) {
    // The box starts past the pen and all four right edges, so it never kerns into earlier ink,
    // and afterwards all positions are equal again.
    u32 m = m_pen;
    for (u32 r : m_right)
        m = Max(m, r);
    m_pen = m + advance;
    for (u32& r : m_right)
        r = m + advance;
    return m;
}

// Returns the glyph's x and leaves the pen there; the right edges wait for Commit. Between two
// non-kernable glyphs m_right[0] is enough, because Commit gives all four bands one edge after a
// non-kernable glyph.
u32 CFontPen::Place(const FontKernProfile& p, u32 spacing, bool prevKernable) {
    if (!p.kernable && !prevKernable) {
        const u32 x = Max(m_pen, m_right[0]) + spacing;
        m_pen = x;
        return x;
    }
    u32 x = m_pen;
    u32 inkEnd = 0;
    for (u32 b = 0; b < 4; ++b) {
        if (!p.extent[b])
            continue;
        // The unsigned difference would wrap when the left gap exceeds the band's right edge, so
        // that case takes the edge itself.
        const u32 c = p.left[b] <= m_right[b] ? m_right[b] - p.left[b] : m_right[b];
        x = Max(x, c);
        inkEnd = Max(inkEnd, p.left[b] + p.extent[b]);
    }
    m_pen = x + spacing;
    // Limits the overlap to a third of the ink end, measured against all bands, even those where
    // this glyph has no ink. With pen 3, edges 10, 10, 4, 4 and a glyph of left 0 and extent 6 in
    // the last two bands, x is 4, d is 2 and the pen ends at 8.
    const u32 d = inkEnd / 3;
    for (u32 b = 0; b < 4; ++b)
        if (d <= m_right[b])
            m_pen = Max(m_pen, m_right[b] - d);
    return m_pen;
}

u32 CFontPen::Commit(const FontKernProfile& p, u32 spacing) {
    // The pen advances by the spacing only; the glyph's width goes into the right edges, from
    // which the next Place derives its position.
    m_pen += spacing;
    if (p.kernable) {
        u32 end = m_pen;
        for (u32 b = 0; b < 4; ++b) {
            const u32 e = p.extent[b] ? p.left[b] + p.extent[b] : 0;
            m_right[b] = Max(m_right[b] + spacing, m_pen + e);
            end = Max(end, m_right[b]);
        }
        return end;
    }
    const u32 v = Max(m_pen + p.extent[0], m_right[0] + spacing);
    for (u32& r : m_right)
        r = v;
    return v;
}

// ---------------------------------------------------------------------------
// Band

void CFontBand::Free() {
    MemFree(m_storage);
    m_storage = nullptr;
    m_levels = nullptr;
    m_levelCount = 0;
}

void CFontBand::InitImage(Coord2u textDims) {
    m_clip[0] = 0;
    m_clip[1] = 0;
    m_clip[2] = textDims.x;
    m_clip[3] = textDims.y;
    AllocLevels(false);
}

void CFontBand::InitScreen(float height, float px, float py, const float clip[4], Coord2u textDims) {
    m_clip[0] = m_clip[1] = m_clip[2] = m_clip[3] = 0;
    const u32 w = textDims.x, h = textDims.y;
    if (w && h) {
        const float H = height;
        const float Ww = H * float(w) / float(h);
        if (Ww != 0.0f && H != 0.0f) {
            u32 left = 0, top = 0, right = w, bottom = h;
            const float x0 = clip[0], y0 = clip[1], x1 = clip[2], y1 = clip[3];
            // Each value is clamped to the text so that a clip far outside it
            // cannot turn into a wrapped or undefined conversion.
            auto toU = [](float v, u32 hi) -> u32 {
                if (!(v > 0.0f))
                    return 0;
                return v >= float(hi) ? hi : u32(v);
            };
            // Clip edges are turned into text pixels, rounded outwards so that partly visible
            // columns and rows stay. For a 100 x 20 text of height 10 at px 0, Ww is 50: x0 =
            // 10.25 gives left 20 and x1 = 40.25 gives right 81.
            if (px < x0)
                left = toU(std::floor(float(w) * (x0 - px) / Ww), w);
            if (px + Ww > x1)
                right = toU(std::ceil(float(w) * (x1 - px > 0.0f ? x1 - px : 0.0f) / Ww), w);
            if (py < y0)
                bottom = h - toU(std::floor(float(h) * (y0 - py) / H), h);
            if (py + H > y1)
                top = toU(std::floor(float(h) * (py + H - y1) / H), h);
            if (right > left && bottom > top) {
                m_clip[0] = left;
                m_clip[1] = top;
                m_clip[2] = right;
                m_clip[3] = bottom;
            }
        }
    }
    AllocLevels(true);
}

void CFontBand::AllocLevels(bool withMips) {
    const u32 cw = m_clip[2] - m_clip[0], ch = m_clip[3] - m_clip[1];
    u32 w, h;
    if (withMips) {
        // The extra pixels are a margin of one column on either side and one row. A 100 x 20 clip
        // gives 128 x 32 and 8 levels; an empty clip still gets a 4 x 4 buffer.
        w = Max(4, FntNextPow2(Min(256, cw + 2)));
        h = Max(4, FntNextPow2(Min(256, ch + 1)));
        m_levelCount = Max(FntLog2(w), FntLog2(h)) + 1;
    } else {
        w = Max(4, cw + 2);
        h = Max(4, ch + 1);
        m_levelCount = 1;
    }
    m_bandDims = {w, h};
    size_t bytes = sizeof(byte*) * m_levelCount;
    size_t levelBytes[16];
    u32 lw = w, lh = h;
    for (u32 l = 0; l < m_levelCount; ++l) {
        size_t b = 0;
        ASSERT(MemMulSize(lw, lh, &b));
        levelBytes[l] = b;
        bytes += b;
        lw = Max(1, lw / 2);
        lh = Max(1, lh / 2);
    }
    // Room after the last level for the glyph blit's last step.
    bytes += FONT_BLIT_SLACK;
    // The pointer table and all pixels share one block, so a new allocation invalidates pointers
    // obtained earlier from Levels or Clear.
    MemFree(m_storage);
    m_storage = static_cast<byte*>(MEMALLOCZ(bytes));
    m_levels = reinterpret_cast<byte**>(m_storage);
    byte* p = m_storage + sizeof(byte*) * m_levelCount;
    for (u32 l = 0; l < m_levelCount; ++l) {
        m_levels[l] = p;
        p += levelBytes[l];
    }
}

bool CFontBand::GetBand(u32 n, Coord2u* dims, i32 clip[4], i32* nextLeft) const {
    ASSERT(dims || clip || nextLeft);
    // L = (band width - 1) n + clip.left - 1 in signed arithmetic: band 0
    // starts one pixel left of the clip, which may be -1.
    const i64 L = i64(m_bandDims.x - 1) * n + i64(m_clip[0]) - 1;
    // Neighbouring bands share one column. With 256-pixel bands and a clip from 0 to 300, band 0
    // covers -1 to 255, band 1 covers 254 to 301 and shrinks to 64 pixels wide, and band 2 does
    // not exist.
    i64 E = L + m_bandDims.x;
    if (L >= i64(m_clip[2]))
        return false;
    Coord2u d = m_bandDims;
    if (E > i64(m_clip[2]) + 1) {
        E = i64(m_clip[2]) + 1;
        d.x = Max(4, FntNextPow2(u32(E - L)));
    }
    if (dims)
        *dims = d;
    if (clip) {
        clip[0] = i32(L);
        clip[1] = i32(m_clip[1]);
        clip[2] = i32(E);
        clip[3] = i32(m_clip[3]);
    }
    if (nextLeft)
        *nextLeft = i32(E - 1);
    return true;
}

void CFontBand::GetPlacement(u32 n, u32* page, Coord2u* offset) const {
    // Bands are stacked downwards in a page: at height 32 a page holds 8, so band 9 goes to page 1
    // at y 32. The minimum of 1 avoids dividing by zero for bands taller than a page.
    const u32 perPage = Max(1, FONT_MAX_CY / m_bandDims.y);
    if (page)
        *page = n / perPage;
    if (offset)
        *offset = {0, m_bandDims.y * (n % perPage)};
}

void CFontBand::GetPageLayout(u32* pageCount, Coord2u* fullDims, Coord2u* lastDims, u32* fullLevels,
                              u32* lastLevels) const {
    const u32 W = m_clip[2] - m_clip[0];
    u32 w = W + 2;
    const u32 B = FONT_MAX_CY / m_bandDims.y;
    ASSERTMSG(B * m_bandDims.y == FONT_MAX_CY, "bandsPerPage * m_bandDims.y == FONT_MAX_CY");
    // A text 0 pixels wide (entirely clipped) has no band worth a page.
    const u32 N = W ? (W + 255) / 255 : 0;
    const u32 P = (B - 1 + N) / B;
    // The number of bands on the last page, from 1 to B: with B = 8, 8 bands give 8 and 9 bands
    // give 1.
    const u32 K = ((B - 1 + N) % B) + 1;
    if (w > 256)
        w = w - (N - 1) * 255;
    Coord2u last;
    if (K < 2)
        last = {Max(Max(FntNextPow2(w), m_bandDims.y), 4), m_bandDims.y};
    else
        last = {256, Max(4, FntNextPow2(m_bandDims.y * K))};
    // The last page is made taller until its width is at most 8 times its height, so 256 x 16
    // becomes 256 x 32.
    while (i32(FntLog2(last.x)) - i32(FntLog2(last.y)) > 3)
        last.y *= 2;
    const u32 lastLevelCount = Min(m_levelCount, Max(FntLog2(last.x), FntLog2(last.y)) + 1);
    if (pageCount)
        *pageCount = P;
    if (lastDims)
        *lastDims = last;
    if (fullDims)
        *fullDims = P > 1 ? Coord2u{256, 256} : last;
    if (lastLevels)
        *lastLevels = lastLevelCount;
    if (fullLevels)
        *fullLevels = P > 1 ? m_levelCount : lastLevelCount;
}

byte* CFontBand::Clear(Coord2u dims) {
    MemZero(m_levels[0], size_t(dims.x) * dims.y);
    return m_levels[0];
}

void CFontBand::BuildMips(Coord2u dims) {
    u32 w = dims.x, h = dims.y;
    for (u32 l = 1; l < m_levelCount; ++l) {
        // Rows are packed at the level's own width, so dims must be the size the band was drawn
        // with. Averages round down, and once one side is 1 only pairs along the other are
        // averaged.
        const byte* s = m_levels[l - 1];
        byte* d = m_levels[l];
        const u32 nw = Max(1, w / 2), nh = Max(1, h / 2);
        for (u32 y = 0; y < nh; ++y)
            for (u32 x = 0; x < nw; ++x) {
                u32 v;
                if (w > 1 && h > 1)
                    v = (s[(2 * y) * w + 2 * x] + s[(2 * y) * w + 2 * x + 1] + s[(2 * y + 1) * w + 2 * x] +
                         s[(2 * y + 1) * w + 2 * x + 1]) >> 2;
                else if (w > 1)
                    v = (s[2 * x] + s[2 * x + 1]) >> 1;
                else if (h > 1)
                    v = (s[(2 * y) * w] + s[(2 * y + 1) * w]) >> 1;
                else
                    v = s[0];
                d[y * nw + x] = byte(v);
            }
        w = nw;
        h = nh;
    }
}

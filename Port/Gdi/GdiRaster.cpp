// The rasteriser behind CGdiDc: clipping, raster operations, lines, shapes and
// blits on 32-bit surfaces.
#include "Port/Gdi/Gdi.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// Draws points, lines, shapes and blits into 32-bit surfaces for CGdiDc. Drawing calls take
// logical coordinates, add the viewport origin in 64-bit arithmetic and test the result against
// EffectiveClip, which never reaches past the surface, so a passed test also makes the pixel index
// valid. Lines and shapes end in PlotRop, which applies a binary raster operation. Ellipses, arcs
// and polygons first gather pixel sets that PaintSet merges, while blits bypass PlotRop and
// combine whole words with a ternary operation. Pen, brush, raster operation, origin and clip are
// state of the context and must be set before the call that uses them.
CGdiSurface* CGdiSurface::Create(i32 width, i32 height) {
    if (width < 1 || height < 1 || width > 32768 || height > 32768)
        return nullptr;
    return new CGdiSurface(width, height);
}

u32 GdiApplyRop2(u32 rop2, u32 pen, u32 dst) {
    // The operation number less one is the truth table itself. GDI_R2_COPYPEN is 13, so t is 12
    // (binary 1100): the two terms with the pen bit set remain and their union is the pen.
    // GDI_R2_XORPEN is 7, so t is 6 (0110), which leaves the two terms where pen and destination
    // differ.
    u32 t = (rop2 - 1) & 15;   // truth table indexed by (pen bit << 1) | dst bit
    u32 r = 0;
    if (t & 1) r |= ~pen & ~dst;
    if (t & 2) r |= ~pen & dst;
    if (t & 4) r |= pen & ~dst;
    if (t & 8) r |= pen & dst;
    return (dst & 0xFF000000u) | (r & 0x00FFFFFFu);
}

u32 GdiApplyRop3(u32 rop3, u32 pat, u32 src, u32 dst) {
    // Only bits 16 to 23 of the code matter here. For GDI_SRCCOPY they are 0xCC, with bits 2, 3, 6
    // and 7 set; those are the indices that contain S, so the result equals the source.
    u32 t = (rop3 >> 16) & 0xFF;   // truth table indexed by (P << 2) | (S << 1) | D
    u32 r = 0;
    for (u32 i = 0; i < 8; ++i) {
        if (!(t & (1u << i)))
            continue;
        u32 p = (i & 4) ? pat : ~pat;
        u32 s = (i & 2) ? src : ~src;
        u32 d = (i & 1) ? dst : ~dst;
        // The eight terms are mutually exclusive for each bit position, so the union picks exactly
        // the table entry that belongs to that bit's P, S and D.
        r |= p & s & d;
    }
    return r;
}

// Saturates instead of wrapping. A coordinate pushed past the 32-bit range stays far outside any
// surface and is clipped, where a wrapped one could land on a visible pixel.
static i32 Clamp32(i64 v) { return i32(std::clamp<i64>(v, INT32_MIN, INT32_MAX)); }

// The context keeps a plain pointer and does not delete it. The surface must be non-null and
// outlive the context, as EffectiveClip dereferences it on every drawing path.
CGdiDc::CGdiDc(CGdiSurface* surface) : m_surface(surface) {}

// Affects later calls only. An existing clip stays where it is, because it is stored in surface
// pixels.
GdiPoint CGdiDc::SetViewportOrg(i32 x, i32 y) {
    GdiPoint old = m_org;
    m_org = {x, y};
    return old;
}

// The intersection of two rectangles (empty ones keep right >= left and
// bottom >= top).
static GdiRect Intersect(GdiRect r, const GdiRect& with) {
    r.left = std::max(r.left, with.left);
    r.top = std::max(r.top, with.top);
    r.right = std::min(r.right, with.right);
    r.bottom = std::min(r.bottom, with.bottom);
    // Disjoint inputs would give right < left; collapsing them to zero width keeps later loops and
    // comparisons simple. For example, columns 0..5 with 8..10 give left 8 and right 5, which
    // becomes 8..8.
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    return r;
}

// The stored clip may extend beyond the surface, so it is cut to the surface bounds on each query.
// Every pixel access relies on this for its index.
GdiRect CGdiDc::EffectiveClip() const {
    GdiRect r = {0, 0, m_surface->Width(), m_surface->Height()};
    return m_hasClip ? Intersect(r, m_clip) : r;
}

void CGdiDc::IntersectClipRect(const GdiRect& logical) {
    GdiRect r = {Clamp32(i64(logical.left) + m_org.x), Clamp32(i64(logical.top) + m_org.y),
                 Clamp32(i64(logical.right) + m_org.x), Clamp32(i64(logical.bottom) + m_org.y)};
    // Without a previous clip the rectangle is intersected with itself, which leaves a proper one
    // unchanged and collapses an inverted one to empty. An empty clip still counts as a clip and
    // blocks all drawing.
    m_clip = Intersect(r, m_hasClip ? m_clip : r);
    m_hasClip = true;
}

// The old rectangle stays in m_clip but is ignored while the flag is off. Saved clips on the stack
// are not touched.
void CGdiDc::RemoveClip() { m_hasClip = false; }

bool CGdiDc::ClipBox(GdiRect* out) const {
    if (!m_hasClip)
        return false;
    *out = m_clip;
    return true;
}

// Saves the flag together with the rectangle, so the state of having no clip can be restored too.
void CGdiDc::SaveClip() { m_clipStack.push_back({m_hasClip, m_clip}); }

bool CGdiDc::RestoreClip() {
    if (m_clipStack.empty())
        return false;
    m_hasClip = m_clipStack.back().has;
    m_clip = m_clipStack.back().r;
    m_clipStack.pop_back();
    return true;
}

// The setters swap the member with the parameter, which then holds the previous value to return.
GdiColor CGdiDc::SetPenColor(GdiColor c) { std::swap(m_pen, c); return c; }
u32 CGdiDc::SetPenStyle(u32 s) { std::swap(m_penStyle, s); return s; }
GdiColor CGdiDc::SetBrushColor(GdiColor c) { std::swap(m_brush, c); return c; }
bool CGdiDc::SetBrushNull(bool none) { std::swap(m_brushNull, none); return none; }
u32 CGdiDc::SetRop2(u32 rop) {
    // An unknown operation leaves the current one in place. The 0 returned is not a valid
    // operation, so a caller can tell it from a previous value.
    if (rop < GDI_R2_BLACK || rop > GDI_R2_WHITE)
        return 0;
    std::swap(m_rop2, rop);
    return rop;
}
GdiColor CGdiDc::SetTextColor(GdiColor c) { std::swap(m_textColor, c); return c; }
GdiColor CGdiDc::SetBkColor(GdiColor c) { std::swap(m_bkColor, c); return c; }
bool CGdiDc::SetBkTransparent(bool t) { std::swap(m_bkTransparent, t); return t; }
u32 CGdiDc::SetTextAlign(u32 a) { std::swap(m_textAlign, a); return a; }
CGdiFont* CGdiDc::SelectFont(CGdiFont* f) { std::swap(m_font, f); return f; }

void CGdiDc::PlotRop(i32 sx, i32 sy, u32 pixel, u32 rop2) {
    GdiRect c = EffectiveClip();
    if (sx < c.left || sx >= c.right || sy < c.top || sy >= c.bottom)
        return;
    // The reference is formed only after the clip test, which guarantees that both coordinates lie
    // within the surface.
    u32& d = m_surface->Pixels()[size_t(sy) * size_t(m_surface->Width()) + size_t(sx)];
    d = GdiApplyRop2(rop2, pixel, d);
}

void CGdiDc::Plot(i32 x, i32 y, u32 pixel) { PlotRop(Clamp32(i64(x) + m_org.x), Clamp32(i64(y) + m_org.y), pixel, m_rop2); }

GdiColor CGdiDc::SetPixel(i32 x, i32 y, GdiColor c) {
    GdiRect clip = EffectiveClip();
    i64 sx = i64(x) + m_org.x, sy = i64(y) + m_org.y;
    if (sx < clip.left || sx >= clip.right || sy < clip.top || sy >= clip.bottom)
        return GDI_CLR_INVALID;
    u32& d = m_surface->Pixels()[size_t(sy) * size_t(m_surface->Width()) + size_t(sx)];
    // Replaces the colour bits and keeps the top byte of the pixel, as pens and brushes do.
    d = (d & 0xFF000000u) | GdiColorToPixel(c & 0xFFFFFF);
    // The result has its top byte cleared, so it can never equal GDI_CLR_INVALID.
    return c & 0xFFFFFF;
}

GdiColor CGdiDc::GetPixel(i32 x, i32 y) const {
    GdiRect clip = EffectiveClip();
    i64 sx = i64(x) + m_org.x, sy = i64(y) + m_org.y;
    if (sx < clip.left || sx >= clip.right || sy < clip.top || sy >= clip.bottom)
        return GDI_CLR_INVALID;
    return GdiPixelToColor(m_surface->At(sx, sy) & 0xFFFFFF);
}

GdiPoint CGdiDc::MoveTo(i32 x, i32 y) {
    GdiPoint old = m_cur;
    m_cur = {x, y};
    return old;
}

// The pixels of the segment from (x0, y0) towards (x1, y1), the end left
// out: along the major axis one pixel per step, the minor coordinate rounded
// to nearest with halves rounded away from the start.
void CGdiDc::LinePixels(i32 x0, i32 y0, i32 x1, i32 y1, std::vector<GdiPoint>* out) const {
    i64 dx = i64(x1) - x0, dy = i64(y1) - y0;
    i64 adx = std::llabs(dx), ady = std::llabs(dy);
    i32 sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    // A tie counts as x-major. If both distances are zero the loop does not run, so the division
    // by adx is never reached.
    if (adx >= ady) {
        for (i64 i = 0; i < adx; ++i) {
            // Adding half the divisor rounds to nearest. From (0, 0) to (4, 2) the minor steps are
            // 4/8, 8/8, 12/8 and 16/8, cut to 0, 1, 1 and 2, giving (0,0), (1,1), (2,1) and (3,2).
            // Working with distances and applying the sign afterwards makes lines in opposite
            // directions mirror each other.
            i64 m = (2 * i * ady + adx) / (2 * adx);
            out->push_back({i32(x0 + sx * i), i32(y0 + sy * m)});
        }
    } else {
        for (i64 i = 0; i < ady; ++i) {
            i64 m = (2 * i * adx + ady) / (2 * ady);
            out->push_back({i32(x0 + sx * m), i32(y0 + sy * i)});
        }
    }
}

void CGdiDc::LineTo(i32 x, i32 y) {
    if (m_penStyle != GDI_PS_NULL) {
        // Only the steps whose major coordinate lies inside the clip are
        // walked, so a line far longer than the surface costs no more.
        GdiRect clip = EffectiveClip();
        // From here on s is the major axis and m the minor one, with n and nm as their lengths, so
        // one loop serves all directions. The rounding matches LinePixels.
        i64 x0 = m_cur.x, y0 = m_cur.y;
        i64 dx = i64(x) - x0, dy = i64(y) - y0;
        i64 adx = std::llabs(dx), ady = std::llabs(dy);
        bool xMajor = adx >= ady;
        i64 n = xMajor ? adx : ady, nm = xMajor ? ady : adx;
        i64 s0 = xMajor ? x0 : y0, m0 = xMajor ? y0 : x0;
        i32 ss = (xMajor ? dx : dy) < 0 ? -1 : 1, ms = (xMajor ? dy : dx) < 0 ? -1 : 1;
        // The clip is moved into logical coordinates by subtracting the origin, since the steps
        // are counted from the logical start point.
        i64 lo = xMajor ? i64(clip.left) - m_org.x : i64(clip.top) - m_org.y;
        i64 hi = xMajor ? i64(clip.right) - m_org.x : i64(clip.bottom) - m_org.y;   // exclusive
        // Steps i with lo <= s0 + ss * i < hi.
        i64 iFrom = 0, iTo = n;
        // Walking backwards, the exclusive bound changes sides, hence the + 1. With s0 = 10, lo =
        // 0 and hi = 8, the range is 3 to 10 inclusive, which is positions 7 down to 0.
        if (ss > 0) { iFrom = std::max<i64>(iFrom, lo - s0); iTo = std::min<i64>(iTo, hi - s0); }
        else { iFrom = std::max<i64>(iFrom, s0 - hi + 1); iTo = std::min<i64>(iTo, s0 - lo + 1); }
        u32 pen = GdiColorToPixel(m_pen);
        for (i64 i = iFrom; i < iTo; ++i) {
            // The step number counts from the true start of the line, not from the clip edge, so
            // clipping does not shift the dots. Each LineTo begins again with a set pixel.
            if (m_penStyle == GDI_PS_DOT && (i & 1))
                continue;
            // Twice the product of two 32-bit distances can exceed 64 bits, hence the 128-bit
            // intermediate. A zero-length line has iTo = 0 and never divides by n.
            i64 m = m0 + ms * i64((2 * __int128(i) * nm + n) / (2 * n));
            i64 s = s0 + ss * i;
            i64 px = xMajor ? s : m, py = xMajor ? m : s;
            if (px >= INT32_MIN && px <= INT32_MAX && py >= INT32_MIN && py <= INT32_MAX)
                Plot(i32(px), i32(py), pen);
        }
    }
    // The position moves even with the null pen or when the whole line is clipped away.
    m_cur = {x, y};
}

void CGdiDc::Polyline(const GdiPoint* pts, size_t count) {
    if (count < 2)
        return;
    // Drawing goes through MoveTo and LineTo, which overwrite the current position; it is put back
    // so that the caller's position survives.
    GdiPoint saved = m_cur;
    MoveTo(pts[0].x, pts[0].y);
    // Each segment omits its end and the next one starts there, so a joint is not drawn twice. A
    // dotted pen restarts its pattern at each joint.
    for (size_t i = 1; i < count; ++i)
        LineTo(pts[i].x, pts[i].y);
    m_cur = saved;
}

// Paints a primitive's pixels once each: the outline in the pen, the fill
// (those pixels not on the outline) in the brush.
void CGdiDc::PaintSet(const std::vector<GdiPoint>& fill, const std::vector<GdiPoint>& outline) {
    if (fill.empty() && outline.empty())
        return;
    // The sets may list a pixel repeatedly, as where polygon edges cross. A byte per pixel of
    // their common bounding box records what is painted, because a second write would undo an
    // exclusive-or. The memory grows with the box area, so callers reject oversized boxes first.
    i32 minx = INT32_MAX, miny = INT32_MAX, maxx = INT32_MIN, maxy = INT32_MIN;
    for (const auto* v : {&fill, &outline})
        for (const GdiPoint& p : *v) {
            minx = std::min(minx, p.x); maxx = std::max(maxx, p.x);
            miny = std::min(miny, p.y); maxy = std::max(maxy, p.y);
        }
    size_t w = size_t(i64(maxx) - minx + 1), h = size_t(i64(maxy) - miny + 1);
    std::vector<u8> mark(w * h, 0);
    auto at = [&](const GdiPoint& p) -> u8& { return mark[size_t(p.y - miny) * w + size_t(p.x - minx)]; };
    u32 pen = GdiColorToPixel(m_pen);
    // The outline goes first and marks its pixels, which makes the fill skip them. With the null
    // pen nothing is marked, so fill pixels under the outline take the brush.
    if (m_penStyle != GDI_PS_NULL)
        for (const GdiPoint& p : outline)
            if (!at(p)) { at(p) = 1; Plot(p.x, p.y, pen); }
    if (!m_brushNull) {
        u32 brush = GdiColorToPixel(m_brush);
        for (const GdiPoint& p : fill)
            if (!at(p)) { at(p) = 1; Plot(p.x, p.y, brush); }
    }
}

static GdiRect Normalised(const GdiRect& r) {
    return {std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right), std::max(r.top, r.bottom)};
}

// The visible part of a logical rectangle, in logical coordinates.
static GdiRect ClipLogical(const GdiRect& r, const GdiRect& clip, GdiPoint org) {
    // The clip is shifted back by the origin: with origin 10, a clip starting at surface column 0
    // starts at logical column -10. Loops over the result visit visible pixels only.
    GdiRect o = {Clamp32(std::max<i64>(r.left, i64(clip.left) - org.x)), Clamp32(std::max<i64>(r.top, i64(clip.top) - org.y)),
                 Clamp32(std::min<i64>(r.right, i64(clip.right) - org.x)),
                 Clamp32(std::min<i64>(r.bottom, i64(clip.bottom) - org.y))};
    if (o.right < o.left) o.right = o.left;
    if (o.bottom < o.top) o.bottom = o.top;
    return o;
}

void CGdiDc::Rectangle(const GdiRect& rect) {
    GdiRect r = Normalised(rect);
    if (i64(r.right) - r.left < 1 || i64(r.bottom) - r.top < 1)
        return;
    GdiRect clip = EffectiveClip();
    auto fill = [&](GdiRect area, u32 pixel, bool dotted) {
        GdiRect vis = ClipLogical(area, clip, m_org);
        // The dot test uses the distance from the rectangle's own corner, not from the clipped
        // one. Its parity in x plus y carries the alternation around the corners of the outline.
        for (i32 y = vis.top; y < vis.bottom; ++y)
            for (i32 x = vis.left; x < vis.right; ++x)
                if (!dotted || ((i64(x) - r.left) + (i64(y) - r.top)) % 2 == 0)
                    Plot(x, y, pixel);
    };
    u32 brush = GdiColorToPixel(m_brush);
    if (m_penStyle == GDI_PS_NULL) {
        // The null pen drops the last column and row: a rectangle 0, 0, 3, 3 fills only 2 by 2
        // pixels.
        if (!m_brushNull)
            fill({r.left, r.top, r.right - 1, r.bottom - 1}, brush, false);
        return;
    }
    // The outline as four disjoint runs, so each pixel is written once.
    u32 pen = GdiColorToPixel(m_pen);
    bool dotted = m_penStyle == GDI_PS_DOT;
    fill({r.left, r.top, r.right, r.top + 1}, pen, dotted);
    // For a rectangle one row high the bottom run would be the top run again, and a second write
    // would cancel an exclusive-or. The test on the right column does the same for a width of one.
    if (r.bottom - 1 > r.top)
        fill({r.left, r.bottom - 1, r.right, r.bottom}, pen, dotted);
    fill({r.left, r.top + 1, r.left + 1, r.bottom - 1}, pen, dotted);
    if (r.right - 1 > r.left)
        fill({r.right - 1, r.top + 1, r.right, r.bottom - 1}, pen, dotted);
    if (!m_brushNull)
        fill({r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, brush, false);
}

void CGdiDc::FillRect(const GdiRect& rect, GdiColor c) {
    // Unlike Rectangle, the corners are not reordered here; an inverted rectangle becomes empty
    // and draws nothing.
    GdiRect vis = ClipLogical(rect, EffectiveClip(), m_org);
    u32 p = GdiColorToPixel(c & 0xFFFFFF);
    for (i32 y = vis.top; y < vis.bottom; ++y)
        for (i32 x = vis.left; x < vis.right; ++x)
            PlotRop(Clamp32(i64(x) + m_org.x), Clamp32(i64(y) + m_org.y), p, GDI_R2_COPYPEN);
}

void CGdiDc::FrameRect(const GdiRect& r, GdiColor c) {
    if (r.right <= r.left || r.bottom <= r.top)
        return;
    // At a height or width of one, some of these runs coincide. That is harmless because FillRect
    // is a plain copy, so the second write stores the same colour.
    FillRect({r.left, r.top, r.right, r.top + 1}, c);
    FillRect({r.left, r.bottom - 1, r.right, r.bottom}, c);
    FillRect({r.left, r.top + 1, r.left + 1, r.bottom - 1}, c);
    FillRect({r.right - 1, r.top + 1, r.right, r.bottom - 1}, c);
}

void CGdiDc::Bevel(const GdiRect& r, GdiColor topLeft, GdiColor bottomRight) {
    if (r.right <= r.left || r.bottom <= r.top)
        return;
    FillRect({r.left, r.top, r.right - 1, r.top + 1}, topLeft);
    FillRect({r.left, r.top + 1, r.left + 1, r.bottom - 1}, topLeft);
    // The second colour must come last: in a rectangle one pixel wide or high it covers what the
    // first colour painted there.
    FillRect({r.right - 1, r.top, r.right, r.bottom}, bottomRight);
    FillRect({r.left, r.bottom - 1, r.right - 1, r.bottom}, bottomRight);
}

// Inside test of a pixel centre against the ellipse inscribed in the box, in
// doubled integer coordinates so that no rounding enters.
static bool InEllipse(i64 x, i64 y, const GdiRect& b) {
    // X and Y are twice the offset of the pixel centre from the box centre, and A and B are the
    // full box sizes, thus twice the half-axes. In a box of 4 by 4, pixel (0, 0) has X = Y = -3
    // and 288 > 256, so it is outside; pixel (0, 1) has Y = -1 and 160 <= 256, so it is inside.
    i64 X = 2 * x + 1 - (i64(b.left) + b.right), Y = 2 * y + 1 - (i64(b.top) + b.bottom);
    i64 A = i64(b.right) - b.left, B = i64(b.bottom) - b.top;
    // X^2 B^2 + Y^2 A^2 <= A^2 B^2, in long double to keep the range.
    long double lhs = (long double)X * X * B * B + (long double)Y * Y * A * A;
    return lhs <= (long double)A * A * B * B;
}

static void EllipseSets(const GdiRect& b, std::vector<GdiPoint>* fill, std::vector<GdiPoint>* outline) {
    for (i32 y = b.top; y < b.bottom; ++y)
        for (i32 x = b.left; x < b.right; ++x) {
            if (!InEllipse(x, y, b))
                continue;
            // Neighbours beyond the box need no special case, since they fail the ellipse test.
            // The two sets are disjoint; a 4 by 4 box yields eight outline pixels and four fill
            // pixels.
            bool edge = !InEllipse(i64(x) - 1, y, b) || !InEllipse(i64(x) + 1, y, b) || !InEllipse(x, i64(y) - 1, b) ||
                        !InEllipse(x, i64(y) + 1, b);
            (edge ? outline : fill)->push_back({x, y});
        }
}

// Limits a shape's box so that a huge box far outside the surface costs no
// more than the surface itself would.
static bool ShapeTooLarge(const GdiRect& b) {
    // The sizes are taken in 64 bits because the difference of two extreme 32-bit corners would
    // overflow.
    return i64(b.right) - b.left > 65536 || i64(b.bottom) - b.top > 65536;
}

void CGdiDc::Ellipse(const GdiRect& box) {
    GdiRect b = Normalised(box);
    if (i64(b.right) - b.left < 1 || i64(b.bottom) - b.top < 1 || ShapeTooLarge(b))
        return;
    std::vector<GdiPoint> fill, outline;
    EllipseSets(b, &fill, &outline);
    PaintSet(fill, outline);
}

void CGdiDc::Arc(const GdiRect& box, GdiPoint start, GdiPoint end) {
    GdiRect b = Normalised(box);
    if (i64(b.right) - b.left < 1 || i64(b.bottom) - b.top < 1 || ShapeTooLarge(b) || m_penStyle == GDI_PS_NULL)
        return;
    std::vector<GdiPoint> fill, outline;
    EllipseSets(b, &fill, &outline);
    double cx = (double(b.left) + b.right) / 2, cy = (double(b.top) + b.bottom) / 2;
    // Angles counter-clockwise on the screen (y grows downwards).
    auto angle = [&](double x, double y) {
        // Negating y turns the downward screen axis up, and the next line shifts atan2's range to
        // 0 up to two pi.
        double a = std::atan2(-(y - cy), x - cx);
        return a < 0 ? a + 2 * M_PI : a;
    };
    double a0 = angle(start.x, start.y), a1 = angle(end.x, end.y);
    double sweep = a1 - a0;
    // An arc that passes angle zero has an end angle below its start. From 270 to 90 degrees the
    // difference is -180, which becomes a sweep of 180; the pixel angles below are wrapped the
    // same way.
    if (sweep <= 0) sweep += 2 * M_PI;
    // A start point on the centre defines no ray, so it selects the whole outline. The tolerance
    // treats nearly equal angles as equal, which would otherwise leave a sliver.
    bool full = start.x - cx == 0 && start.y - cy == 0 ? true : std::fabs(a1 - a0) < 1e-12;
    std::vector<GdiPoint> part;
    for (const GdiPoint& p : outline) {
        double d = angle(p.x + 0.5, p.y + 0.5) - a0;
        if (d < 0) d += 2 * M_PI;
        if (full || d <= sweep)
            part.push_back(p);
    }
    bool brushNull = SetBrushNull(true);
    PaintSet({}, part);
    SetBrushNull(brushNull);
}

void CGdiDc::Polygon(const GdiPoint* pts, size_t count) {
    if (count < 2)
        return;
    i32 minx = pts[0].x, maxx = pts[0].x, miny = pts[0].y, maxy = pts[0].y;
    for (size_t i = 1; i < count; ++i) {
        minx = std::min(minx, pts[i].x); maxx = std::max(maxx, pts[i].x);
        miny = std::min(miny, pts[i].y); maxy = std::max(maxy, pts[i].y);
    }
    if (ShapeTooLarge({minx, miny, maxx, maxy}))
        return;
    std::vector<GdiPoint> fill, outline;
    // Even-odd rule on pixel centres: a scan line at y + 0.5 crosses the edges.
    std::vector<double> xs;
    for (i32 y = miny; y < maxy; ++y) {
        double cy = y + 0.5;
        xs.clear();
        for (size_t i = 0; i < count; ++i) {
            GdiPoint a = pts[i], b = pts[(i + 1) % count];
            // Points have integer y and the scan line lies at a half, so no vertex falls on it.
            // Horizontal edges are skipped here, which also keeps the division below from dividing
            // by zero, and a closed polygon gives an even number of crossings.
            if ((a.y <= cy) == (b.y <= cy))
                continue;
            xs.push_back(a.x + (cy - a.y) * double(b.x - a.x) / double(b.y - a.y));
        }
        std::sort(xs.begin(), xs.end());
        // Sorted crossings pair up as entry and exit. A centre exactly on the left crossing is
        // included and one on the right is not: crossings 1.0 and 4.0 fill columns 1, 2 and 3.
        for (size_t k = 0; k + 1 < xs.size(); k += 2)
            for (i32 x = i32(std::ceil(xs[k] - 0.5)); x + 0.5 < xs[k + 1]; ++x)
                fill.push_back({x, y});
    }
    for (size_t i = 0; i < count; ++i) {
        // The modulo joins the last point to the first. Each edge leaves out its end, which the
        // following edge supplies as its start.
        GdiPoint a = pts[i], b = pts[(i + 1) % count];
        LinePixels(a.x, a.y, b.x, b.y, &outline);
    }
    if (m_penStyle == GDI_PS_DOT) {
        std::vector<GdiPoint> dotted;
        // The dots alternate over the whole closed outline instead of restarting at each vertex.
        // Skipped pixels that belong to the fill are painted with the brush.
        for (size_t i = 0; i < outline.size(); i += 2)
            dotted.push_back(outline[i]);
        outline.swap(dotted);
    }
    PaintSet(fill, outline);
}

// Blits: the destination rectangle in surface pixels, clipped; each
// destination pixel maps back to one source pixel.
bool CGdiDc::BitBlt(i32 x, i32 y, i32 w, i32 h, const CGdiDc& src, i32 sx, i32 sy, u32 rop) {
    // With equal sizes the sampling formula reduces to the identity, so each destination pixel
    // reads the source pixel at the same offset.
    return StretchBlt(x, y, w, h, src, sx, sy, w, h, rop);
}

bool CGdiDc::PatBlt(i32 x, i32 y, i32 w, i32 h, u32 rop) {
    // The context serves as its own source at the same position, so only the pattern and the
    // destination matter for operations that ignore the source. The brush colour is used even when
    // the brush is set hollow.
    return StretchBlt(x, y, w, h, *this, x, y, w, h, rop);
}

bool CGdiDc::StretchBlt(i32 x, i32 y, i32 w, i32 h, const CGdiDc& src, i32 sx, i32 sy, i32 sw, i32 sh, u32 rop) {
    if (w < 0 || h < 0 || sw < 0 || sh < 0)
        return false;
    if (w == 0 || h == 0 || sw == 0 || sh == 0)
        return true;
    GdiRect clip = EffectiveClip();
    i64 dx0 = i64(x) + m_org.x, dy0 = i64(y) + m_org.y;
    i64 ssx = i64(sx) + src.m_org.x, ssy = i64(sy) + src.m_org.y;
    i64 x0 = std::max<i64>(dx0, clip.left), x1 = std::min<i64>(dx0 + w, clip.right);
    i64 y0 = std::max<i64>(dy0, clip.top), y1 = std::min<i64>(dy0 + h, clip.bottom);
    // Being clipped away entirely counts as success; only negative sizes return false.
    if (x0 >= x1 || y0 >= y1)
        return true;
    const CGdiSurface& s = *src.m_surface;
    // Copy the source rows first so that overlapping blits on one surface
    // read what was there before.
    std::vector<u32> copy(size_t(x1 - x0) * size_t(y1 - y0));
    std::vector<u8> valid(copy.size(), 0);
    for (i64 ty = y0; ty < y1; ++ty) {
        i64 py = ssy + ((2 * (ty - dy0) + 1) * sh) / (2 * i64(h));
        for (i64 tx = x0; tx < x1; ++tx) {
            // Takes the source pixel under the centre of the destination pixel. Stretching 2
            // columns to 4 gives 2/8, 6/8, 10/8 and 14/8, that is 0, 0, 1, 1. The offset is
            // measured from the unclipped edge dx0, so clipping does not shift the image.
            i64 px = ssx + ((2 * (tx - dx0) + 1) * sw) / (2 * i64(w));
            size_t k = size_t(ty - y0) * size_t(x1 - x0) + size_t(tx - x0);
            // Only the bounds of the source surface count here; the source context's clip is not
            // consulted.
            if (px >= 0 && py >= 0 && px < s.Width() && py < s.Height()) {
                copy[k] = s.At(i32(px), i32(py));
                valid[k] = 1;
            }
        }
    }
    // A raster operation that does not read the source fills the whole area.
    u32 t = (rop >> 16) & 0xFF;
    // Table entries 2, 3, 6 and 7 have the source bit set, and the shift lines them up with
    // entries 0, 1, 4 and 5, where it is clear. If both halves agree, the source has no influence:
    // 0xF0 of GDI_PATCOPY gives 0x30 twice, while 0xCC gives 0x33 against 0.
    bool usesSrc = ((t >> 2) & 0x33) != (t & 0x33);
    u32 pat = GdiColorToPixel(m_brush);
    u32* d = m_surface->Pixels();
    for (i64 ty = y0; ty < y1; ++ty)
        for (i64 tx = x0; tx < x1; ++tx) {
            size_t k = size_t(ty - y0) * size_t(x1 - x0) + size_t(tx - x0);
            if (usesSrc && !valid[k])
                continue;
            u32& p = d[size_t(ty) * size_t(m_surface->Width()) + size_t(tx)];
            // Whole words are written, so the top byte changes as well: a source copy carries over
            // the source's, and GDI_PATCOPY stores 0 because the converted brush colour has none.
            p = rop == GDI_SRCCOPY ? copy[k] : GdiApplyRop3(rop, pat, copy[k], p);
        }
    return true;
}

// Pixel tests of the painter on memory surfaces, each primitive against a
// reference rasteriser written here from the pixel rules.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <utility>

#include "Port/Gdi/Gdi.h"

namespace {

// Sets compare by coordinates alone, so drawing order does not matter and a pixel drawn twice
// looks the same as one drawn once. Double drawing has to be caught through XOR instead.
typedef std::set<std::pair<i32, i32>> PixelSet;

// Changed finds drawn pixels by their difference from this word, so a test that paints this very
// colour would see nothing.
constexpr u32 kBack = 0x00102030;

// The dc is built on a raw pointer to the surface. Members are destroyed in reverse order, so
// declaring surface first keeps it alive until the dc is gone.
struct Canvas {
    std::unique_ptr<CGdiSurface> surface;
    std::unique_ptr<CGdiDc> dc;
    explicit Canvas(i32 w = 40, i32 h = 40) {
        surface.reset(CGdiSurface::Create(w, h));
        for (i32 i = 0; i < w * h; ++i)
            surface->Pixels()[i] = kBack;
        dc = std::make_unique<CGdiDc>(surface.get());
    }
    // Surface pixels that differ from the background.
    PixelSet Changed() const {
        PixelSet out;
        for (i32 y = 0; y < surface->Height(); ++y)
            for (i32 x = 0; x < surface->Width(); ++x)
                if (surface->At(x, y) != kBack)
                    out.insert({x, y});
        return out;
    }
    // The whole 32-bit word is compared, top byte included, so a pixel with the right colour but
    // another top byte does not match.
    PixelSet WithValue(u32 v) const {
        PixelSet out;
        for (i32 y = 0; y < surface->Height(); ++y)
            for (i32 x = 0; x < surface->Width(); ++x)
                if (surface->At(x, y) == v)
                    out.insert({x, y});
        return out;
    }
};

// Reference line: one pixel per step along the major axis, the minor
// coordinate the exact value rounded half away from the start, end left out.
PixelSet RefLine(i32 x0, i32 y0, i32 x1, i32 y1) {
    PixelSet out;
    i32 dx = x1 - x0, dy = y1 - y0;
    // A zero-length line gives n = 0, which skips the loop and with it the division by n.
    i32 n = std::max(std::abs(dx), std::abs(dy));
    for (i32 i = 0; i < n; ++i) {
        double t = double(i) / n;
        double fx = x0 + t * dx, fy = y0 + t * dy;
        // From (20, 20) to (22, 21) the middle step has y = 20.5, which rounds to 21. Towards (18,
        // 19) it has y = 19.5, below the start, so the floor 19 is taken. Plain rounding would
        // give 20 there and lose the symmetry about the start. The 1e-9 margin recognises ties in
        // inexact doubles.
        auto r = [](double v, double from) {   // half away from the start point
            double f = std::floor(v + 0.5);
            if (std::fabs(v - std::floor(v) - 0.5) < 1e-9 && v < from)
                f = std::floor(v);
            return i32(f);
        };
        out.insert({r(fx, x0), r(fy, y0)});
    }
    return out;
}

TEST(GdiRaster, LinesInEveryOctantLeaveOutTheirEndPixel) {
    const i32 cx = 20, cy = 20;
    // The ends cover the eight octants, the axes, the diagonals and one-pixel lines, since
    // stepping errors tend to show in one direction and not in others.
    const GdiPoint ends[] = {{30, 24}, {24, 30}, {16, 30}, {10, 24}, {10, 16}, {16, 10}, {24, 10}, {30, 16},
                             {30, 20}, {20, 30}, {10, 20}, {20, 10}, {30, 30}, {10, 10}, {30, 10}, {10, 30},
                             {27, 22}, {13, 17}, {21, 20}, {20, 21},
                             // ties of the minor coordinate, in all four directions
                             {22, 21}, {18, 19}, {16, 22}, {21, 18}, {26, 23}};
    for (GdiPoint e : ends) {
        Canvas c;
        c.dc->SetPenColor(GdiRgb(255, 0, 0));
        c.dc->MoveTo(cx, cy);
        c.dc->LineTo(e.x, e.y);
        PixelSet got = c.Changed();
        EXPECT_EQ(got, RefLine(cx, cy, e.x, e.y)) << "to " << e.x << "," << e.y;
        // The start is drawn and the end is not, so that chained LineTo calls touch a shared joint
        // once. Under XOR a second touch would erase it.
        EXPECT_EQ(got.count({e.x, e.y}), 0u);
        EXPECT_EQ(got.count({cx, cy}), 1u);
        EXPECT_EQ(c.surface->At(cx, cy), 0x00FF0000u);   // red in the surface word
    }
    Canvas c;   // a zero-length line draws nothing
    c.dc->MoveTo(5, 5);
    c.dc->LineTo(5, 5);
    EXPECT_TRUE(c.Changed().empty());
}

TEST(GdiRaster, OriginAndClipMoveAndCutLines) {
    Canvas c;
    c.dc->SetViewportOrg(10, 5);
    // Logical coordinates are shifted by the origin: the line runs from surface column 5 to 30 on
    // row 5, and the clip keeps columns 10 to 14.
    c.dc->IntersectClipRect({0, 0, 5, 40});   // surface columns 10..14
    c.dc->MoveTo(-5, 0);
    c.dc->LineTo(20, 0);
    PixelSet want;
    for (i32 x = 10; x < 15; ++x)
        want.insert({x, 5});
    EXPECT_EQ(c.Changed(), want);
    GdiRect box;
    ASSERT_TRUE(c.dc->ClipBox(&box));
    // The box comes back in surface coordinates, with the origin already added, and not in the
    // logical ones given to IntersectClipRect.
    EXPECT_EQ(box.left, 10);
    EXPECT_EQ(box.right, 15);
    // Save, narrow, restore.
    c.dc->SaveClip();
    c.dc->IntersectClipRect({100, 100, 200, 200});
    // The narrowed clip is empty, so SetPixel reports the invalid colour instead of the one it was
    // given. After the restore the same logical pixel (1, 1) lands on surface (11, 6).
    EXPECT_EQ(c.dc->SetPixel(1, 1, 0xFF), GDI_CLR_INVALID);
    EXPECT_TRUE(c.dc->RestoreClip());
    EXPECT_EQ(c.dc->SetPixel(1, 1, GdiRgb(1, 2, 3)), GdiRgb(1, 2, 3));
    EXPECT_EQ(c.surface->At(11, 6), 0x00010203u);
    EXPECT_EQ(c.dc->GetPixel(1, 1), GdiRgb(1, 2, 3));
    // One save allows one restore; with nothing left to restore the call returns false.
    EXPECT_FALSE(c.dc->RestoreClip());
    c.dc->RemoveClip();
    // False here means that no clip is set, not that nothing can be drawn: the next line still
    // reads logical (29, 34), which is the last surface pixel (39, 39).
    EXPECT_FALSE(c.dc->ClipBox(&box));
    EXPECT_EQ(c.dc->GetPixel(29, 34), GdiPixelToColor(kBack));
    EXPECT_EQ(c.dc->GetPixel(30, 0), GDI_CLR_INVALID);   // outside the surface
}

// Right and bottom are left out, so (2, 3, 7, 5) is five columns by two rows, and an empty or
// reversed rectangle gives an empty set.
PixelSet RectSet(i32 l, i32 t, i32 r, i32 b) {
    PixelSet s;
    for (i32 y = t; y < b; ++y)
        for (i32 x = l; x < r; ++x)
            s.insert({x, y});
    return s;
}

TEST(GdiRaster, RectanglesAreHalfOpenAndClipped) {
    // The cases cover a plain fill, reversed edges, overhang at the top left and bottom right, a
    // clip smaller than the rectangle and zero width.
    struct Case {
        GdiRect r, clip;
        PixelSet want;
    } cases[] = {
        {{2, 3, 7, 5}, {0, 0, 40, 40}, RectSet(2, 3, 7, 5)},
        {{7, 5, 2, 3}, {0, 0, 40, 40}, PixelSet()},   // FillRect does not reorder
        {{-5, -5, 3, 2}, {0, 0, 40, 40}, RectSet(0, 0, 3, 2)},
        {{2, 2, 30, 30}, {10, 12, 14, 13}, RectSet(10, 12, 14, 13)},
        {{38, 38, 60, 60}, {0, 0, 40, 40}, RectSet(38, 38, 40, 40)},
        {{5, 5, 5, 9}, {0, 0, 40, 40}, PixelSet()},
    };
    for (const Case& k : cases) {
        Canvas c;
        c.dc->IntersectClipRect(k.clip);
        c.dc->FillRect(k.r, GdiRgb(0, 255, 0));
        EXPECT_EQ(c.Changed(), k.want) << k.r.left << "," << k.r.top << "," << k.r.right << "," << k.r.bottom;
    }
    // Rectangle with a pen: outline on the boundary, fill inside; with the
    // null pen one column and one row less.
    Canvas c;
    c.dc->SetPenColor(GdiRgb(255, 0, 0));
    c.dc->SetBrushColor(GdiRgb(0, 0, 255));
    c.dc->Rectangle({2, 2, 6, 5});
    // The box covers four columns and three rows. The pen takes its outermost ring of ten pixels,
    // which leaves (3, 3) and (4, 3) to the brush.
    PixelSet inner = RectSet(3, 3, 5, 4), all = RectSet(2, 2, 6, 5);
    EXPECT_EQ(c.WithValue(0x000000FF), inner);
    PixelSet border;
    for (auto p : all)
        if (!inner.count(p))
            border.insert(p);
    EXPECT_EQ(c.WithValue(0x00FF0000), border);
    Canvas n;
    n.dc->SetPenStyle(GDI_PS_NULL);
    n.dc->Rectangle({2, 2, 6, 5});
    EXPECT_EQ(n.Changed(), RectSet(2, 2, 5, 4));
    // FrameRect and Bevel.
    Canvas f;
    f.dc->FrameRect({1, 1, 5, 4}, GdiRgb(9, 9, 9));
    // The set border was filled above, so the lambda supplies the expected set: a ring of ten
    // pixels around the untouched (2, 2) and (3, 2).
    EXPECT_EQ(f.Changed(), border.empty() ? PixelSet() : [] {
        PixelSet s = RectSet(1, 1, 5, 4);
        s.erase({2, 2});
        s.erase({3, 2});
        return s;
    }());
    Canvas b;
    b.dc->Bevel({0, 0, 4, 3}, GdiRgb(255, 255, 255), GdiRgb(0, 0, 0));
    // The first colour takes the top row and left column, the second the right column and bottom
    // row. The corners (3, 0) and (0, 2), where they meet, belong to the second colour.
    EXPECT_EQ(b.WithValue(0x00FFFFFF), (PixelSet{{0, 0}, {1, 0}, {2, 0}, {0, 1}}));
    EXPECT_EQ(b.WithValue(0x00000000), (PixelSet{{3, 0}, {3, 1}, {3, 2}, {0, 2}, {1, 2}, {2, 2}}));
}

TEST(GdiRaster, XorTwiceRestoresEveryPrimitive) {
    Canvas c;
    // A pattern underneath with varied top bytes.
    for (i32 i = 0; i < 40 * 40; ++i)
        c.surface->Pixels()[i] = u32(i) * 2654435761u;
    std::vector<u32> before(c.surface->Pixels(), c.surface->Pixels() + 40 * 40);
    c.dc->SetRop2(GDI_R2_XORPEN);
    c.dc->SetPenColor(GdiRgb(255, 255, 255));
    c.dc->SetBrushColor(GdiRgb(255, 255, 255));
    const GdiPoint poly[] = {{3, 3}, {30, 8}, {12, 35}, {20, 5}};
    // Shapes overlap each other here on purpose. A pixel hit k times in one pass is hit 2k times
    // after two, and an even number of XORs with one value cancels out.
    auto drawAll = [&] {
        c.dc->MoveTo(1, 1);
        c.dc->LineTo(37, 20);
        c.dc->LineTo(2, 38);
        c.dc->Rectangle({5, 5, 25, 18});
        c.dc->Ellipse({4, 10, 33, 31});
        c.dc->Arc({1, 1, 39, 39}, {0, 20}, {20, 0});
        c.dc->Polygon(poly, 4);
    };
    drawAll();
    // Without this check a painter that drew nothing would pass the comparison that follows.
    EXPECT_NE(std::vector<u32>(c.surface->Pixels(), c.surface->Pixels() + 1600), before);
    // XOR with white inverts the colour and keeps the top byte.
    drawAll();
    EXPECT_EQ(std::vector<u32>(c.surface->Pixels(), c.surface->Pixels() + 1600), before);

    Canvas one;
    one.dc->SetRop2(GDI_R2_XORPEN);
    one.dc->SetPenColor(GdiRgb(255, 255, 255));
    one.dc->SetBrushColor(GdiRgb(255, 255, 255));
    one.dc->Rectangle({2, 2, 6, 6});
    // A corner drawn by two sides would be inverted twice, return to the background and go missing
    // from this set. The same holds for a border pixel that the brush also filled.
    EXPECT_EQ(one.WithValue(kBack ^ 0x00FFFFFF), RectSet(2, 2, 6, 6));   // corners once each
    // SetRop2 returns the previous mode, which lets a caller put it back; an unknown mode returns
    // 0.
    EXPECT_EQ(one.dc->SetRop2(GDI_R2_COPYPEN), GDI_R2_XORPEN);
    EXPECT_EQ(one.dc->SetRop2(99), 0u);
}

TEST(GdiRaster, RasterOperationTables) {
    // The arguments are the operation, the pen and the destination. Just the low 24 bits are
    // combined, and the top byte is kept from the destination: 0xAA stays in front of 123456. In
    // the XOR row, 00FF00 with 123456 gives 12CB56 behind the kept 01.
    EXPECT_EQ(GdiApplyRop2(GDI_R2_COPYPEN, 0x123456, 0xAA000000), 0xAA123456u);
    EXPECT_EQ(GdiApplyRop2(GDI_R2_XORPEN, 0x00FF00, 0x01123456), 0x0112CB56u);
    EXPECT_EQ(GdiApplyRop2(GDI_R2_NOT, 0, 0x00000F0F), 0x00FFF0F0u);
    EXPECT_EQ(GdiApplyRop2(GDI_R2_BLACK, 0xFFFFFF, 0xFF123456), 0xFF000000u);
    EXPECT_EQ(GdiApplyRop2(GDI_R2_WHITE, 0, 0), 0x00FFFFFFu);
    EXPECT_EQ(GdiApplyRop2(GDI_R2_MASKPEN, 0x0F0F0F, 0x00FF00), 0x000F00u);
    EXPECT_EQ(GdiApplyRop2(GDI_R2_NOP, 0xFFFFFF, 0x00ABCDEF), 0x00ABCDEFu);
    // The ternary operations take pattern, source and destination and work on all 32 bits, so a
    // copy brings the source's top byte along and an inversion flips it.
    EXPECT_EQ(GdiApplyRop3(GDI_SRCCOPY, 0, 0xDEADBEEF, 0x12345678), 0xDEADBEEFu);
    EXPECT_EQ(GdiApplyRop3(GDI_SRCINVERT, 0, 0xF0F0F0F0, 0xFF00FF00), 0x0FF00FF0u);
    EXPECT_EQ(GdiApplyRop3(GDI_SRCAND, 0, 0xF0F0F0F0, 0xFF00FF00), 0xF000F000u);
    EXPECT_EQ(GdiApplyRop3(GDI_SRCPAINT, 0, 0xF0F0F0F0, 0xFF00FF00), 0xFFF0FFF0u);
    EXPECT_EQ(GdiApplyRop3(GDI_PATCOPY, 0x00AB0000, 1, 2), 0x00AB0000u);
    EXPECT_EQ(GdiApplyRop3(GDI_DSTINVERT, 0, 0, 0x0000FFFF), 0xFFFF0000u);
    EXPECT_EQ(GdiApplyRop3(GDI_BLACKNESS, 5, 6, 7), 0u);
    EXPECT_EQ(GdiApplyRop3(GDI_WHITENESS, 5, 6, 7), 0xFFFFFFFFu);
}

// Reference ellipse: pixel centres inside the inscribed ellipse (floating
// point), outline those with a 4-neighbour outside.
bool RefIn(double x, double y, const GdiRect& b) {
    double cx = (b.left + b.right) / 2.0, cy = (b.top + b.bottom) / 2.0;
    double rx = (b.right - b.left) / 2.0, ry = (b.bottom - b.top) / 2.0;
    // The pixel centre is scaled so that the ellipse becomes the unit circle. In the box 2 to 12,
    // pixel (2, 7) gives u = -0.9 and v = 0.1, a sum of 0.82, so it is inside; pixel (2, 2) gives
    // 1.62 and is outside. The box must not be empty, as the radii are divisors.
    double u = (x + 0.5 - cx) / rx, v = (y + 0.5 - cy) / ry;
    return u * u + v * v <= 1.0 + 1e-12;
}

TEST(GdiRaster, EllipsesAndArcsAgainstReference) {
    const GdiRect boxes[] = {{2, 2, 12, 12}, {5, 3, 30, 14}, {0, 0, 1, 1}, {3, 4, 6, 30}, {10, 10, 13, 12},
                             {-10, -4, 20, 25}};
    for (const GdiRect& b : boxes) {
        PixelSet inside, outline;
        for (i32 y = b.top; y < b.bottom; ++y)
            for (i32 x = b.left; x < b.right; ++x)
                if (RefIn(x, y, b)) {
                    // Neighbours are tested against the ellipse before the surface bounds are
                    // applied, so a shape cut by the surface edge gets no false outline along the
                    // cut. A 1 x 1 box has no inside neighbours and is all outline.
                    bool edge = !RefIn(x - 1, y, b) || !RefIn(x + 1, y, b) || !RefIn(x, y - 1, b) || !RefIn(x, y + 1, b);
                    if (x >= 0 && y >= 0 && x < 40 && y < 40)
                        (edge ? outline : inside).insert({x, y});
                }
        Canvas c;
        c.dc->SetPenColor(GdiRgb(255, 0, 0));
        c.dc->SetBrushColor(GdiRgb(0, 0, 255));
        c.dc->Ellipse(b);
        EXPECT_EQ(c.WithValue(0x00FF0000), outline) << b.left << "," << b.top;
        EXPECT_EQ(c.WithValue(0x000000FF), inside) << b.left << "," << b.top;
        // A full arc (start and end the box's top-left corner) is the outline.
        Canvas a;
        a.dc->SetPenColor(GdiRgb(255, 0, 0));
        a.dc->Arc(b, {b.left, b.top}, {b.left, b.top});
        EXPECT_EQ(a.Changed(), outline);
        // The right half, counter-clockwise from the bottom to the top.
        Canvas h;
        // The two points give directions from the centre and need not lie on the ellipse. For odd
        // widths the integer halving puts them half a pixel left of the centre, which keeps the
        // middle column within the arc at both ends.
        h.dc->Arc(b, {(b.left + b.right) / 2, b.bottom + 100}, {(b.left + b.right) / 2, b.top - 100});
        double cx = (b.left + b.right) / 2.0;
        PixelSet right;
        for (auto p : outline)
            if (p.first + 0.5 >= cx)
                right.insert(p);
        EXPECT_EQ(h.Changed(), right);
    }
    Canvas hollow;   // a null brush leaves the inside alone
    // The outline is still drawn with the pen; pixel (7, 7) lies at the middle of the box, well
    // away from it.
    hollow.dc->SetBrushNull(true);
    hollow.dc->Ellipse({2, 2, 12, 12});
    EXPECT_FALSE(hollow.Changed().count({7, 7}));
}

bool RefInPolygon(double x, double y, const std::vector<GdiPoint>& p) {
    bool in = false;
    // Even-odd rule: a ray to the right flips the answer at each edge it crosses. An edge counts
    // when its ends lie on different sides of y, which also skips horizontal edges and keeps the
    // divisor from being zero. Starting j at the last point includes the closing edge.
    for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++)
        if ((p[i].y > y) != (p[j].y > y) && x < (p[j].x - p[i].x) * (y - p[i].y) / double(p[j].y - p[i].y) + p[i].x)
            in = !in;
    return in;
}

TEST(GdiRaster, PolygonsAgainstReference) {
    const std::vector<std::vector<GdiPoint>> polys = {
        {{2, 2}, {20, 4}, {10, 18}},
        {{5, 5}, {35, 5}, {35, 30}, {5, 30}},
        {{20, 2}, {25, 35}, {2, 12}, {38, 12}, {14, 35}},   // a star: the centre is outside
        {{-5, 10}, {50, 12}, {20, 45}},
    };
    for (const auto& poly : polys) {
        PixelSet outline;
        for (size_t i = 0; i < poly.size(); ++i) {
            // The edges are walked in the order of the points, because a tie rounds away from the
            // start and the reverse direction could choose other pixels. The modulo closes the
            // shape from the last point to the first.
            GdiPoint a = poly[i], b = poly[(i + 1) % poly.size()];
            for (auto p : RefLine(a.x, a.y, b.x, b.y))
                if (p.first >= 0 && p.second >= 0 && p.first < 40 && p.second < 40)
                    outline.insert(p);
        }
        PixelSet inside;
        for (i32 y = 0; y < 40; ++y)
            for (i32 x = 0; x < 40; ++x)
                if (RefInPolygon(x + 0.5, y + 0.5, poly) && !outline.count({x, y}))
                    inside.insert({x, y});
        Canvas c;
        c.dc->SetPenColor(GdiRgb(255, 0, 0));
        c.dc->SetBrushColor(GdiRgb(0, 0, 255));
        c.dc->Polygon(poly.data(), poly.size());
        EXPECT_EQ(c.WithValue(0x00FF0000), outline);
        EXPECT_EQ(c.WithValue(0x000000FF), inside);
    }
}

TEST(GdiRaster, BitBltCopiesClipsAndOverlaps) {
    Canvas src(8, 8);
    // The low byte holds the row in its high digit and the column in its low digit, so a copied
    // word names its source: 0x65 came from row 6, column 5.
    for (i32 y = 0; y < 8; ++y)
        for (i32 x = 0; x < 8; ++x)
            src.surface->Pixels()[y * 8 + x] = 0xAA000000u | u32(y * 16 + x);
    Canvas dst(20, 20);
    dst.dc->IntersectClipRect({0, 0, 12, 20});
    // From source (5, 6): only 3 x 2 source pixels exist; the clip cuts at x 12.
    ASSERT_TRUE(dst.dc->BitBlt(10, 1, 6, 6, *src.dc, 5, 6, GDI_SRCCOPY));
    PixelSet want = RectSet(10, 1, 12, 3);
    EXPECT_EQ(dst.Changed(), want);
    EXPECT_EQ(dst.surface->At(10, 1), 0xAA000065u);   // whole words, alpha included
    EXPECT_EQ(dst.surface->At(11, 2), 0xAA000076u);
    // A negative width is refused rather than treated as a mirrored copy.
    EXPECT_FALSE(dst.dc->BitBlt(0, 0, -1, 2, *src.dc, 0, 0, GDI_SRCCOPY));

    // Overlapping copy on one surface reads the old pixels.
    Canvas o(10, 1);
    // Source and destination overlap by one pixel to the right. Copying left to right in place
    // would read pixels already overwritten and smear word 0 along the row.
    for (i32 x = 0; x < 10; ++x)
        o.surface->Pixels()[x] = u32(x);
    o.dc->BitBlt(1, 0, 9, 1, *o.dc, 0, 0, GDI_SRCCOPY);
    for (i32 x = 1; x < 10; ++x)
        EXPECT_EQ(o.surface->At(x, 0), u32(x - 1));
    // Source origin applies.
    Canvas d2(4, 4);
    // The source's own origin shifts where reading starts: logical (0, 0) is column 2, row 3,
    // hence the 0x32 in the expected word.
    src.dc->SetViewportOrg(2, 3);
    d2.dc->BitBlt(0, 0, 1, 1, *src.dc, 0, 0, GDI_SRCCOPY);
    EXPECT_EQ(d2.surface->At(0, 0), 0xAA000032u);
    // PatBlt with the brush and an inverting blit.
    d2.dc->SetBrushColor(GdiRgb(0x11, 0x22, 0x33));
    d2.dc->PatBlt(1, 1, 2, 1, GDI_PATCOPY);
    EXPECT_EQ(d2.surface->At(1, 1), 0x00112233u);
    EXPECT_EQ(d2.surface->At(2, 1), 0x00112233u);
    // The inversion covers the whole word: 00112233 becomes FFEEDDCC, top byte included, unlike
    // XOR drawing with a pen.
    d2.dc->PatBlt(2, 1, 1, 1, GDI_DSTINVERT);
    EXPECT_EQ(d2.surface->At(2, 1), 0xFFEEDDCCu);
}

TEST(GdiRaster, StretchBltSamplesNearest) {
    Canvas src(4, 2);
    // The words 1 to 8 in row order identify their pixel by value. Doubled in size, each fills a 2
    // x 2 block: destination (5, 3) reads row 1, column 2, which is word 7.
    for (i32 i = 0; i < 8; ++i)
        src.surface->Pixels()[i] = u32(i + 1);
    Canvas up(8, 4);
    up.dc->StretchBlt(0, 0, 8, 4, *src.dc, 0, 0, 4, 2, GDI_SRCCOPY);
    for (i32 y = 0; y < 4; ++y)
        for (i32 x = 0; x < 8; ++x)
            EXPECT_EQ(up.surface->At(x, y), u32((y / 2) * 4 + x / 2 + 1));
    Canvas down(2, 1);
    down.dc->StretchBlt(0, 0, 2, 1, *src.dc, 0, 0, 4, 2, GDI_SRCCOPY);
    // Centres 0.5 and 1.5 of 2 map to 1 and 3 of 4; row 0.5 of 1 maps to row 1.
    EXPECT_EQ(down.surface->At(0, 0), 6u);
    // In a source four wide, row 1 holds words 5 to 8, so columns 1 and 3 give 6 and 8.
    EXPECT_EQ(down.surface->At(1, 0), 8u);
}

TEST(GdiRaster, DottedPenAndSurfaceLimits) {
    Canvas c;
    c.dc->SetPenStyle(GDI_PS_DOT);
    c.dc->MoveTo(0, 0);
    c.dc->LineTo(9, 0);
    // The dotted pen draws one pixel and skips one, starting with the pen down. The end at 9 is
    // left out in any case, so five pixels remain, and the counts below build on them.
    EXPECT_EQ(c.Changed(), (PixelSet{{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}}));
    // A size of zero and one that is too large both give a null surface, which the caller has to
    // check.
    EXPECT_EQ(CGdiSurface::Create(0, 5), nullptr);
    EXPECT_EQ(CGdiSurface::Create(5, 40000), nullptr);
    // Enormous shapes far off the surface are refused quickly.
    c.dc->Ellipse({-2000000000, -2000000000, 2000000000, 2000000000});
    const GdiPoint huge[] = {{-2000000000, 0}, {2000000000, 0}, {0, 2000000000}};
    c.dc->Polygon(huge, 3);
    c.dc->MoveTo(-2000000000, 5);
    c.dc->SetPenStyle(GDI_PS_SOLID);
    c.dc->LineTo(-1999999000, 5);
    // The count is still the five dots, so the huge ellipse and polygon and the line left of the
    // surface added nothing.
    EXPECT_EQ(c.Changed().size(), 5u);
    // A line across the whole coordinate range walks only the visible steps.
    c.dc->MoveTo(-2000000000, 7);
    c.dc->LineTo(2000000000, 7);
    // The visible part of row 7 is 40 pixels, which with the five dots makes 45. The line is
    // 4000000000 steps long, a length that does not fit a signed 32-bit integer.
    EXPECT_EQ(c.Changed().size(), 45u);
}

TEST(GdiRaster, ExtremeCoordinatesDrawNothingAndStaySound) {
    // The smallest value is written as a subtraction because 2147483648 does not fit an int, and
    // the minus sign would be applied after the literal is read.
    const i32 big = 2147483647, small = -2147483647 - 1;
    const GdiPoint origins[] = {{0, 0}, {big, big}, {small, small}, {big, small}, {3, small}};
    const GdiRect rects[] = {{small, small, big, big}, {big - 1, big - 1, big, big}, {small, small, small + 1, small + 1}};
    for (GdiPoint org : origins) {
        Canvas c(8, 8);
        c.dc->SetViewportOrg(org.x, org.y);
        // With the origin at the bottom of the range every rectangle maps
        // above the surface; the other origins reach it with some.
        bool offSurface = org.y == small;
        for (const GdiRect& r : rects) {
            // Saving before narrowing and restoring at the end of the pass keeps one rectangle's
            // clip from limiting the next, and the check on RestoreClip shows that no drawing call
            // disturbed the saved state.
            c.dc->SaveClip();
            c.dc->IntersectClipRect(r);
            c.dc->MoveTo(r.left, r.top);
            c.dc->LineTo(r.right, r.bottom);
            c.dc->Rectangle(r);
            c.dc->FrameRect(r, 1);
            c.dc->Bevel(r, 1, 2);
            c.dc->Ellipse(r);
            c.dc->Arc(r, {r.left, r.top}, {r.right, r.bottom});
            const GdiPoint tri[] = {{r.left, r.top}, {r.right, r.top}, {r.left, r.bottom}};
            c.dc->Polygon(tri, 3);
            c.dc->SetPixel(r.right, r.bottom, 1);
            c.dc->GetPixel(r.left, r.top);
            c.dc->BitBlt(r.left, r.top, 4, 4, *c.dc, r.right, r.bottom, GDI_SRCCOPY);
            // With a start near the top of the range, adding an extent of 2147483647 leaves the
            // 32-bit range, and so does adding the origin to many of the corners used above.
            c.dc->StretchBlt(r.left, r.top, big, big, *c.dc, small, small, big, 3, GDI_SRCINVERT);
            EXPECT_TRUE(c.dc->RestoreClip());
            // Pixels are checked just for origins that put everything off the surface. For the
            // others the test asks that the calls return and the clip is restored.
            if (offSurface) {
                EXPECT_TRUE(c.Changed().empty()) << org.x << "," << org.y << " " << r.left << "," << r.top;
            }
        }
    }
}

}  // namespace

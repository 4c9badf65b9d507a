// The painter on memory surfaces: primitives pixel by pixel, the origin and
// clip stacks, fonts and text, bitmaps, the update rectangle and presenting.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnPaintTestSupport.h"

#include <string>

#include "Port/Gdi/GdiText.h"
#include "Tools/Services/Panel/PnColorScheme.h"

using namespace NPanel;

namespace {

// Checks the painter by drawing on its 40 x 30 back buffer and reading the surface back. The
// fixture opens a window, creates the painter and blackens the buffer, so whatever a test paints
// in another colour stands out in Lit. Origins and clips live on stacks inside the painter and
// change where later calls draw. The window itself changes only through Present and the ScreenXor
// calls, which are checked with ClientPixels. Fonts come from a cache that the painters share and
// that empties with the last of them.
constexpr PnColor BLACK = 0xFF000000u;
constexpr PnColor RED = 0xFFFF0000u;
constexpr PnColor WHITE = 0xFFFFFFFFu;
constexpr PnColor GREY = 0xFF808080u;

// The surface is reached through the painter's device context and is not released here, so
// m_surface must not be used once the painter is destroyed.
class PnPainterTest : public PnWindowFixture {
protected:
    void SetUp() override {
        OpenWindow(40, 30);
        m_painter = PnPainterCreate(m_window, 1);
        m_surface = m_painter->GetDC()->Surface();
        m_painter->FillRect({0, 0, 40, 30}, BLACK);
    }
    void TearDown() override {
        // The painter goes first, because the base class then shuts down the window layer its
        // window belongs to.
        PnPainterDestroy(m_painter);
        PnWindowFixture::TearDown();
    }
    // The alpha byte is forced to 0xFF, so a comparison with the colour constants depends on red,
    // green and blue alone.
    u32 At(i32 x, i32 y) const { return PnTestPixel(m_surface, x, y); }
    // The pixels that differ from black, as (x, y) pairs in row order.
    std::vector<std::pair<i32, i32>> Lit() const {
        std::vector<std::pair<i32, i32>> out;
        for (i32 y = 0; y < m_surface->Height(); ++y)
            for (i32 x = 0; x < m_surface->Width(); ++x)
                if (At(x, y) != BLACK)
                    out.push_back({x, y});
        return out;
    }
    IPainter* m_painter = nullptr;
    CGdiSurface* m_surface = nullptr;
};

// Lit scans row by row, so an expected list must be in that order whatever the direction of
// drawing. The line from (2, 5) up to (2, 2) is therefore listed from y = 2 downwards.
typedef std::vector<std::pair<i32, i32>> PaintedPixels;

}  // namespace

TEST_F(PnPainterTest, BackBufferHasTheClientSize) {
    EXPECT_EQ(m_surface->Width(), 40);
    EXPECT_EQ(m_surface->Height(), 30);
}

TEST_F(PnPainterTest, FillAndFrameCoverTheHalfOpenRectangle) {
    m_painter->FillRect({0, 0, 4, 3}, RED);
    EXPECT_EQ(Lit().size(), 12u);
    for (auto [x, y] : Lit()) {
        EXPECT_LT(x, 4);
        EXPECT_LT(y, 3);
        EXPECT_EQ(At(x, y), RED);
    }
    m_painter->FillRect({0, 0, 40, 30}, BLACK);
    m_painter->FrameRect({0, 0, 4, 3}, RED);
    // Ten of the twelve pixels: the frame is one pixel wide and leaves out (1, 1) and (2, 1).
    EXPECT_EQ(Lit(), (PaintedPixels{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {3, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}}));
}

TEST_F(PnPainterTest, LinesIncludeBothEnds) {
    struct Case {
        PnPoint from, to;
        PaintedPixels want;
    } cases[] = {
        {{0, 0}, {3, 0}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        {{2, 5}, {2, 2}, {{2, 2}, {2, 3}, {2, 4}, {2, 5}}},
        {{1, 1}, {3, 3}, {{1, 1}, {2, 2}, {3, 3}}},
        {{5, 5}, {5, 5}, {{5, 5}}},
    };
    for (const Case& c : cases) {
        // Lit reports everything that is not black, so the line of the previous case has to be
        // wiped first.
        m_painter->FillRect({0, 0, 40, 30}, BLACK);
        m_painter->DrawLine(c.from, c.to, RED);
        EXPECT_EQ(Lit(), c.want) << c.from.x << "," << c.from.y << " -> " << c.to.x << "," << c.to.y;
    }
}

TEST_F(PnPainterTest, XorPrimitivesUndoThemselves) {
    m_painter->FillRect({2, 2, 10, 8}, 0xFF123456);
    m_painter->DrawLine({0, 0}, {20, 20}, RED);
    // A raw copy with the alpha bytes, so the later comparison also shows whether the second xor
    // brings them back.
    std::vector<u32> before(m_surface->Pixels(), m_surface->Pixels() + 40 * 30);
    m_painter->XorRect({1, 1, 12, 9});
    // (6, 3) lies on the filled rectangle but off the diagonal line, so 0x123456 turns into
    // 0xEDCBA9.
    EXPECT_EQ(At(6, 3), 0xFF000000u | (0x123456 ^ 0xFFFFFF));
    EXPECT_EQ(At(5, 5), 0xFF00FFFFu);    // red on the line inverted
    EXPECT_EQ(At(1, 2), WHITE);          // black inverted
    EXPECT_EQ(At(12, 12), RED);          // outside: untouched
    m_painter->XorRect({1, 1, 12, 9});
    EXPECT_EQ(std::vector<u32>(m_surface->Pixels(), m_surface->Pixels() + 40 * 30), before);

    // The xor line's end pixel is set white by a plain write.
    m_painter->DrawXorLine({0, 25}, {4, 25});
    EXPECT_EQ(At(0, 25), WHITE);
    EXPECT_EQ(At(3, 25), WHITE);
    EXPECT_EQ(At(4, 25), WHITE);
    // Drawing the line again restores pixels 0 to 3, but the end pixel is written white and not
    // inverted, so it stays white. A DrawXorLine over anything but white does not fully undo
    // itself.
    m_painter->DrawXorLine({0, 25}, {4, 25});
    EXPECT_EQ(At(0, 25), BLACK);
    EXPECT_EQ(At(4, 25), WHITE);
}

TEST_F(PnPainterTest, EllipseFillsOnlyWithAlpha) {
    // The fill colour is white with an alpha of 0, and that alpha is what leaves the inside
    // unpainted.
    m_painter->DrawEllipse({2, 2, 18, 18}, RED, 0x00FFFFFF);
    EXPECT_EQ(At(10, 10), BLACK);         // inside: not filled
    EXPECT_EQ(At(10, 2), RED);            // top of the outline
    EXPECT_EQ(At(2, 10), RED);            // left of it
    EXPECT_EQ(At(1, 10), BLACK);
    size_t outline = Lit().size();
    EXPECT_GT(outline, 30u);

    m_painter->FillRect({0, 0, 40, 30}, BLACK);
    m_painter->DrawEllipse({2, 2, 18, 18}, RED, WHITE);
    EXPECT_EQ(At(10, 10), WHITE);
    EXPECT_EQ(At(10, 2), RED);
    EXPECT_EQ(At(2, 2), BLACK);           // corner of the box stays outside
    size_t red = 0;
    for (auto [x, y] : Lit())
        red += At(x, y) == RED;
    // The filled ellipse must show as many red pixels as the outline alone, so the fill neither
    // covers the outline nor changes its size.
    EXPECT_EQ(red, outline);
}

TEST_F(PnPainterTest, PolygonIsFilledAndOutlined) {
    PnPoint tri[3] = {{2, 2}, {20, 2}, {2, 20}};
    // The slanted side runs along x + y = 22. (5, 5) adds up to 10 and is inside, (18, 18) adds up
    // to 36 and is outside.
    m_painter->FillPolygon(3, tri, RED, WHITE);
    EXPECT_EQ(At(2, 2), RED);
    EXPECT_EQ(At(10, 2), RED);
    EXPECT_EQ(At(2, 10), RED);
    EXPECT_EQ(At(5, 5), WHITE);
    EXPECT_EQ(At(18, 18), BLACK);
    m_painter->FillPolygon(0, tri, RED, RED);   // nothing
    EXPECT_EQ(At(18, 18), BLACK);
}

TEST_F(PnPainterTest, BevelShadesAndFill) {
    // The light shade is about 1.44 times each channel of the base, cut at 255: 100 gives 144,
    // while 240 would give 345 and becomes 255. The dark shade is a little over 0.41 times: 100
    // gives 41.
    struct Case {
        PnColor base;
        int raised;
        u32 light, dark;
    } cases[] = {
        {GREY, 1, 0xFFB8B8B8, 0xFF353535},              // 128 -> 184 and 53
        {GREY, 0, 0xFFB8B8B8, 0xFF353535},
        {0xFFF06410, 1, 0xFFFF9017, 0xFF632906},        // 240 clamps at 255
    };
    for (const Case& c : cases) {
        m_painter->FillRect({0, 0, 40, 30}, BLACK);
        m_painter->DrawBevel({4, 4, 14, 10}, c.base, c.raised, 1);
        // Raised and sunken bevels use the same two shades and only swap the sides they are on.
        u32 topLeft = c.raised ? c.light : c.dark, bottomRight = c.raised ? c.dark : c.light;
        // The rectangle is half-open, so its last column is 13 and its last row is 9. Column 14
        // and row 10 must stay black.
        EXPECT_EQ(At(8, 4), topLeft);       // top edge
        EXPECT_EQ(At(4, 7), topLeft);       // left edge
        EXPECT_EQ(At(8, 9), bottomRight);   // bottom edge
        EXPECT_EQ(At(13, 7), bottomRight);  // right edge
        EXPECT_EQ(At(8, 7), c.base);        // inside, filled
        EXPECT_EQ(At(14, 7), BLACK);        // outside
        EXPECT_EQ(At(8, 10), BLACK);
    }
    m_painter->FillRect({0, 0, 40, 30}, BLACK);
    // The last argument turns the fill off; the buffer was cleared just before, so a grey inside
    // could only come from this call.
    m_painter->DrawBevel({4, 4, 14, 10}, GREY, 1, 0);
    EXPECT_EQ(At(8, 7), BLACK);             // no fill
}

TEST_F(PnPainterTest, OriginStackPlacesDrawing) {
    m_painter->PushOrigin();
    m_painter->OffsetOrigin({10, 5});
    m_painter->SetPixel(0, 0, RED);
    m_painter->PushOrigin();
    // Offsets add up: (10, 5) and (3, 3) put the 2 x 1 fill at (13, 8) and (14, 8).
    m_painter->OffsetOrigin({3, 3});
    m_painter->FillRect({0, 0, 2, 1}, WHITE);
    m_painter->PopOrigin();
    m_painter->SetPixel(1, 0, RED);
    // This zeroes the current origin but leaves the stack depth alone, so the PopOrigin below
    // still matches the first PushOrigin.
    m_painter->ResetOrigin();
    m_painter->SetPixel(0, 0, RED);
    m_painter->PopOrigin();
    m_painter->SetPixel(39, 29, RED);
    EXPECT_EQ(Lit(), (PaintedPixels{{0, 0}, {10, 5}, {11, 5}, {13, 8}, {14, 8}, {39, 29}}));
}

TEST_F(PnPainterTest, PoppingTheLastOriginIsAnEngineError) {
    // The bottom entry is the painter's base origin and must stay, so each PopOrigin needs a
    // PushOrigin before it. The text is a regular expression, hence the escaped brackets.
    EXPECT_ENGINE_ASSERT(m_painter->PopOrigin(), "m_stack.Count\\(\\) > 1");
}

TEST_F(PnPainterTest, ClipStackNestsAndRestores) {
    m_painter->PushClip();                          // no clip: saves none
    m_painter->ClipRect({5, 5, 15, 15});
    m_painter->PushClip();
    m_painter->PushOrigin();
    m_painter->OffsetOrigin({10, 10});
    // A new clip is intersected with the current one: (5, 5) - (15, 15) and (10, 10) - (20, 20)
    // leave (10, 10) - (15, 15).
    m_painter->ClipRect({0, 0, 10, 10});            // (10, 10) - (20, 20) on the surface
    // With the origin at (10, 10) this fill reaches from -10 to 50 both ways and covers the whole
    // surface, so only the clip limits what turns red.
    m_painter->FillRect({-20, -20, 40, 40}, RED);
    m_painter->PopOrigin();
    for (i32 y = 0; y < 30; ++y)
        for (i32 x = 0; x < 40; ++x)
            EXPECT_EQ(At(x, y), x >= 10 && x < 15 && y >= 10 && y < 15 ? RED : BLACK) << x << "," << y;
    m_painter->PopClip();                           // back to (5, 5, 15, 15)
    m_painter->FillRect({0, 0, 40, 30}, WHITE);
    EXPECT_EQ(At(5, 5), WHITE);
    EXPECT_EQ(At(4, 5), BLACK);
    EXPECT_EQ(At(15, 14), BLACK);
    m_painter->PopClip();                           // no clip again
    m_painter->FillRect({0, 0, 40, 30}, GREY);
    EXPECT_EQ(At(0, 0), GREY);
    EXPECT_EQ(At(39, 29), GREY);
}

TEST_F(PnPainterTest, ClipRestoresUnderAnotherOrigin) {
    m_painter->PushOrigin();
    m_painter->OffsetOrigin({4, 4});
    m_painter->ClipRect({0, 0, 6, 6});              // (4, 4) - (10, 10)
    m_painter->PushClip();
    m_painter->ClipRect({0, 0, 2, 2});
    // The origin is still (4, 4) here. If the saved clip were offset once more on its return, it
    // would land at (8, 8) - (14, 14) and the checks below would fail.
    m_painter->PopClip();                           // the saved clip is in surface pixels
    m_painter->ResetOrigin();
    m_painter->FillRect({0, 0, 40, 30}, RED);
    m_painter->PopOrigin();
    // 6 x 6 pixels, the whole outer clip and not the 2 x 2 one.
    EXPECT_EQ(Lit().size(), 36u);
    EXPECT_EQ(At(4, 4), RED);
    EXPECT_EQ(At(9, 9), RED);
    EXPECT_EQ(At(10, 9), BLACK);
}

TEST_F(PnPainterTest, BitmapCopiesItsTopLeft) {
    // Two rows of three: indices 0 to 2 are the top row, 3 to 5 the bottom one.
    const u32 px[6] = {0xFF010203, 0xFF040506, 0xFF070809, 0xFF0A0B0C, 0xFF0D0E0F, 0xFF101112};
    HPnBitmap bm = PnBitmapCreate(px, {3, 2});
    ASSERT_TRUE(bm);
    m_painter->PushOrigin();
    m_painter->OffsetOrigin({1, 1});
    // The target rectangle cuts the bitmap and does not scale it, so the two pixels drawn are
    // px[0] and px[1], moved by the origin to (5, 5) and (6, 5).
    m_painter->DrawBitmap({4, 4, 6, 5}, bm);        // 2 x 1 of the 3 x 2
    m_painter->PopOrigin();
    EXPECT_EQ(Lit(), (PaintedPixels{{5, 5}, {6, 5}}));
    EXPECT_EQ(At(5, 5), px[0]);
    EXPECT_EQ(At(6, 5), px[1]);
    m_painter->DrawBitmap({20, 20, 30, 30}, bm);    // larger than the bitmap: only its pixels
    // Bitmap pixel (2, 1) has index 1 * 3 + 2 = 5.
    EXPECT_EQ(At(22, 21), px[5]);
    EXPECT_EQ(At(23, 21), BLACK);
    PnBitmapDestroy(bm);
    PnBitmapDestroy(nullptr);
    // An empty size or missing pixels yield no bitmap, so callers have to expect null.
    EXPECT_EQ(PnBitmapCreate(px, {0, 2}), nullptr);
    EXPECT_EQ(PnBitmapCreate(nullptr, {3, 2}), nullptr);
}

TEST_F(PnPainterTest, VisibilityFollowsTheUpdateRectangle) {
    PortWindowValidateRect(m_window, nullptr);
    // With nothing waiting to be updated, everything counts as visible, even a rectangle far
    // outside the window.
    EXPECT_TRUE(m_painter->IsRectVisible({1000, 1000, 1010, 1010}));
    PortRect update = {10, 10, 20, 20};
    PortWindowInvalidateRect(m_window, &update, false);
    // Both rectangles are half-open, so sharing only an edge or a corner is no overlap. (0, 0) -
    // (11, 11) shares the single pixel (10, 10) and is visible.
    struct Case {
        PnRect r;
        bool visible;
    } cases[] = {
        {{0, 0, 10, 10}, false},   // touches the corner only
        {{0, 0, 11, 11}, true},
        {{19, 19, 30, 30}, true},
        {{20, 10, 30, 20}, false},
        {{12, 0, 13, 40}, true},
        {{15, 15, 15, 18}, false}, // empty
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_painter->IsRectVisible(c.r), c.visible) << c.r.left << "," << c.r.top;
    m_painter->PushOrigin();
    m_painter->OffsetOrigin({10, 10});
    // The origin is added before the test: this becomes (10, 10) - (11, 11), and the next one
    // becomes (5, 5) - (10, 10), which only touches the update rectangle.
    EXPECT_TRUE(m_painter->IsRectVisible({0, 0, 1, 1}));
    EXPECT_FALSE(m_painter->IsRectVisible({-5, -5, 0, 0}));
    m_painter->PopOrigin();
    m_painter->Present();                   // paints: the window is validated
    PortRect none;
    EXPECT_FALSE(PortWindowGetUpdateRect(m_window, &none));
    EXPECT_TRUE(m_painter->IsRectVisible({-50, -50, -40, -40}));
}

TEST_F(PnPainterTest, FontsAreSharedByFaceIgnoringCase) {
    // The fixture's painter and its cache already exist, so the counts are taken relative to this
    // value.
    u32 start = PnPainterFontCount();
    m_painter->SetFont(u"Verdana", 10, 0);
    CGdiFont* font = m_painter->GetDC()->Font();
    ASSERT_TRUE(font);
    EXPECT_EQ(PnPainterFontCount(), start + 1);
    IPainter* second = PnPainterCreate(m_window, 1);
    second->SetFont(u"verdana", 10, 0);
    EXPECT_EQ(second->GetDC()->Font(), font);
    EXPECT_EQ(PnPainterFontCount(), start + 1);
    second->SetFont(u"Verdana", 11, 0);
    second->SetFont(u"Verdana", 10, PN_FONT_BOLD);
    second->SetFont(u"Verdana", 10, PN_FONT_ANTIALIAS);
    // The size, the bold flag and the antialias flag each tell fonts apart, so these three calls
    // add three entries to the shared one.
    EXPECT_EQ(PnPainterFontCount(), start + 4);
    EXPECT_TRUE(second->GetDC()->Font()->Antialiased());
    EXPECT_FALSE(font->Antialiased());
    PnPainterDestroy(second);
    EXPECT_EQ(PnPainterFontCount(), start + 4);    // kept while a painter lives
    // A face name longer than 63 characters is cut: both find one entry.
    std::u16string longName(70, u'x');
    m_painter->SetFont(longName.c_str(), 10, 0);
    std::u16string cut = longName.substr(0, 63) + u"yyy";
    // This name starts with the same 63 characters as the one before, so after the cut it matches
    // that entry and the count rises by one for both.
    m_painter->SetFont(cut.c_str(), 10, 0);
    EXPECT_EQ(PnPainterFontCount(), start + 5);
}

// Does without the fixture, whose own painter would keep the cache alive and hide the moment it
// empties.
TEST(PnPainterFonts, CacheGoesWithTheLastPainter) {
    ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
    ASSERT_TRUE(PortWindowRegisterClass(u"PnFontWindow", PortWindowDefProc, 0));
    PortWnd w = PortWindowCreate(u"PnFontWindow", u"f", 0, 0, 0, 0, 10, 10, nullptr);
    IPainter* a = PnPainterCreate(w, 1);
    IPainter* b = PnPainterCreate(w, 1);
    a->SetFont(u"Verdana", 10, 0);
    EXPECT_EQ(PnPainterFontCount(), 1u);
    PnPainterDestroy(a);
    EXPECT_EQ(PnPainterFontCount(), 1u);
    PnPainterDestroy(b);
    EXPECT_EQ(PnPainterFontCount(), 0u);
    PnPainterDestroy(nullptr);
    PortWindowShutdown();
    PortWindowUnregisterClass(u"PnFontWindow");
}

TEST_F(PnPainterTest, TextIsDrawnTransparentInTheSelectedFont) {
    m_painter->FillRect({0, 0, 40, 30}, GREY);
    m_painter->SetFont(u"Verdana", 10, 0);
    const wchar* text = u"Hi";
    i32 w = m_painter->GetTextWidth(text), h = m_painter->GetTextHeight(text);
    GdiSize ext = m_painter->GetDC()->Font()->TextExtent(text, 2);
    EXPECT_EQ(w, ext.cx);
    EXPECT_EQ(h, ext.cy);
    EXPECT_GT(w, 5);
    m_painter->PushOrigin();
    m_painter->OffsetOrigin({3, 2});
    m_painter->DrawText(text, {1, 1}, RED);
    m_painter->PopOrigin();

    // The same text through the graphics layer on a grey surface.
    CGdiSurface* ref = CGdiSurface::Create(40, 30);
    CGdiDc dc(ref);
    dc.FillRect({0, 0, 40, 30}, PnColorToGdi(GREY));
    dc.SelectFont(m_painter->GetDC()->Font());
    dc.SetTextColor(PnColorToGdi(RED));
    dc.SetBkTransparent(true);
    // (4, 3) is the origin (3, 2) plus the text position (1, 1), so both surfaces should carry the
    // glyphs in the same place.
    GdiTextOut(dc, 4, 3, text, 2);
    size_t red = 0;
    for (i32 y = 0; y < 30; ++y)
        for (i32 x = 0; x < 40; ++x) {
            // The alpha bytes are masked off, as only the visible colours have to agree.
            EXPECT_EQ(m_surface->At(x, y) & 0xFFFFFF, ref->At(x, y) & 0xFFFFFF) << x << "," << y;
            red += At(x, y) == RED;
            if (At(x, y) != GREY) {   // transparent: nothing outside the glyphs' box
                EXPECT_GE(x, 4);
                EXPECT_LT(x, 4 + w);
                EXPECT_GE(y, 3);
                EXPECT_LT(y, 3 + h);
            }
        }
    // Two surfaces without any text would also be equal, so some red pixels are required.
    EXPECT_GT(red, 5u);
    delete ref;
}

TEST_F(PnPainterTest, TextShowsCharactersFromOtherInstalledFaces) {
    // Liberation Sans has no snowman and no check mark; another installed
    // face draws them.
    m_painter->SetFont(u"Liberation Sans", 14, 0);
    std::u16string text = TestWide("\xE2\x98\x83\xE2\x9C\x93");
    // The result depends on the fonts of the machine: some installed face has to contain these two
    // characters.
    EXPECT_GT(m_painter->GetTextWidth(text.c_str()), 10);
    m_painter->DrawText(text.c_str(), {2, 2}, WHITE);
    size_t lit = 0;
    for (auto [x, y] : Lit())
        lit += At(x, y) == WHITE;
    EXPECT_GT(lit, 20u);
}

TEST_F(PnPainterTest, TextWithoutAFaceDrawsNothing) {
    m_painter->DrawText(u"abc", {0, 0}, WHITE);   // no font selected yet
    m_painter->DrawText(nullptr, {0, 0}, WHITE);
    EXPECT_TRUE(Lit().empty());
    // With no font selected the width is 0, and the drawing calls above return without touching
    // the buffer, with null text as well.
    EXPECT_EQ(m_painter->GetTextWidth(u"abc"), 0);
}

TEST_F(PnPainterTest, PresentCopiesTheBackBufferToTheWindow) {
    m_painter->FillRect({0, 0, 40, 30}, 0xFF203040);
    m_painter->FillRect({5, 6, 7, 8}, RED);
    m_painter->Present();
    // The window's pixels carry no alpha, unlike the colours passed to the painter, so the
    // expected values have a zero top byte.
    std::vector<u32> px = ClientPixels();
    EXPECT_EQ(px[0], 0x203040u);
    EXPECT_EQ(px[6 * 40 + 5], 0xFF0000u);
    EXPECT_EQ(px[7 * 40 + 6], 0xFF0000u);
    EXPECT_EQ(px[8 * 40 + 7], 0x203040u);
}

TEST_F(PnPainterTest, ScreenXorDrawsOnTheWindowAndUndoes) {
    m_painter->FillRect({0, 0, 40, 30}, 0xFF203040);
    m_painter->Present();
    std::vector<u32> before = ClientPixels();
    m_painter->PushOrigin();
    m_painter->OffsetOrigin({2, 2});
    // The origin applies on the window too: the outline spans (2, 2) - (22, 12), so its edges are
    // columns 2 and 21 and rows 2 and 11.
    m_painter->ScreenXorRect({0, 0, 20, 10});
    std::vector<u32> after = ClientPixels();
    EXPECT_EQ(after[2 * 40 + 2], 0x203040u ^ 0xFFFFFFu);   // the first pixel of the dotted outline
    EXPECT_EQ(after[2 * 40 + 3], 0x203040u);               // a gap of the dots
    EXPECT_EQ(after[6 * 40 + 10], 0x203040u);              // inside
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        changed += after[i] != before[i];
        i32 x = i32(i % 40), y = i32(i / 40);
        if (after[i] != before[i]) {
            EXPECT_TRUE(x == 2 || x == 21 || y == 2 || y == 11) << x << "," << y;
        }
    }
    // The outline is 56 pixels long and about every second one is inverted, so around 28 should
    // change.
    EXPECT_GT(changed, 20u);
    // The xor goes straight to the window. The back buffer knows nothing of it, so a Present in
    // between would overwrite the outline, and the second call would then draw it anew.
    EXPECT_EQ(PnTestPixel(m_surface, 2, 2), 0xFF203040u);  // not on the back buffer
    m_painter->ScreenXorRect({0, 0, 20, 10});
    EXPECT_EQ(ClientPixels(), before);
    // Unlike DrawXorLine, this one undoes itself completely, its end pixel included.
    m_painter->ScreenXorLine({0, 20}, {30, 20});
    EXPECT_NE(ClientPixels(), before);
    m_painter->ScreenXorLine({0, 20}, {30, 20});
    EXPECT_EQ(ClientPixels(), before);
    m_painter->PopOrigin();
}

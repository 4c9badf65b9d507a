// The colour swatch in a panel on the in-memory window backend: its face with
// and without alpha, the picker popup's place near the screen's edges, drags
// in the popup reaching the bound colour and the owner on every move, and the
// popup's close, reopening and release.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include "Port/Window/Headless/Headless.h"
#include "Tools/Services/Panel/PnCtlColor.h"
#include "Tools/Services/Panel/PnCtlColorPick.h"
#include "Tools/Services/Panel/PnCtlCommon.h"

using namespace NPanel;
using namespace NPanel::NColor;
using NPanel::NColorPick::CheckerPixel;

namespace {

using Notes = std::vector<std::string>;

// A panel 300 x 200 with the swatch "sw" at (10, 20, 70, 42) bound to m_color.
class PnColorTest : public PnCtlFixture {
protected:
    void Make(u32 color, int alpha) {
        if (m_panel)
            PanelRelease(m_panel);
        m_panel = nullptr;
        m_color = color;
        OpenPanel(300, 200);
        PanelAddColor(m_panel, "sw", nullptr, &m_color, alpha);
        Place("sw", 10, 20, 60, 22);
        Layout();
        m_swatch = static_cast<CColor*>(PanelFromHandle(m_panel)->FindControl("sw"));
        ASSERT_TRUE(m_swatch);
    }
    // The popup's top-left corner on the screen.
    PortPoint PopupCorner() {
        PortRect r = {};
        EXPECT_TRUE(PortWindowGetWindowRect(PanelGetWindow(m_swatch->GetPopup()), &r));
        return {r.left, r.top};
    }
    // Mouse input at a point of the popup's client area.
    void PopupMove(i32 x, i32 y) {
        const PortPoint c = PopupCorner();
        PortInputSendMouseMove(c.x + x, c.y + y);
        PumpAll();
    }
    u32 m_color = 0;
    CColor* m_swatch = nullptr;
};

}  // namespace

TEST_F(PnColorTest, FaceWithAndWithoutAlpha) {
    const PnColor face = PanelGetColor(0);
    const PnColor light = PnColorScale(face, 143, 99), dark = PnColorScale(face, 41, 99);
    struct Case {
        u32 color;
        int alpha;
        std::vector<std::pair<PnPoint, u32>> pixels;   // swatch coordinates
    } cases[] = {
        // Without alpha the colour fills the inside whatever its alpha.
        {0x80FF0000u, 0, {{{1, 1}, 0xFFFF0000u}, {{58, 20}, 0xFFFF0000u}, {{0, 0}, light}, {{59, 21}, dark}}},
        // With alpha: the colour over an 8-pixel checkerboard starting dark.
        {0x80FF0000u,
         1,
         {{{1, 1}, 0xFF800000u},
          {{9, 1}, 0xFFFF7F7Fu},
          {{9, 9}, 0xFF800000u},
          {{1, 9}, 0xFFFF7F7Fu},
          {{17, 1}, 0xFF800000u},
          {{58, 20}, 0xFFFF7F7Fu},   // bitmap (57, 19): 57 ^ 19 = 42 has bit 8, a light square
          {{0, 0}, light}}},
        {0xFF00FF00u, 1, {{{1, 1}, 0xFF00FF00u}, {{9, 1}, 0xFF00FF00u}}},
        {0x00123456u, 1, {{{1, 1}, 0xFF000000u}, {{9, 1}, 0xFFFFFFFFu}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.color << " alpha " << c.alpha);
        Make(c.color, c.alpha);
        EXPECT_EQ(m_swatch->GetKind(), PN_KIND_OTHER);
        const CGdiSurface* s = PaintAll();
        EXPECT_EQ(m_swatch->GetBitmap() != nullptr, c.alpha != 0);
        for (const auto& [p, want] : c.pixels)
            EXPECT_EQ(Px(s, 10 + p.x, 20 + p.y), want) << p.x << "," << p.y;
    }
    // The checkerboard's formula at its two extremes of alpha.
    EXPECT_EQ(CheckerPixel(0x80FF0000u, 8, 0), 0xFFFF7F7Fu);
    EXPECT_EQ(CheckerPixel(0x80FF0000u, 8, 8), 0xFF800000u);
    EXPECT_EQ(CheckerPixel(0x00FFFFFFu, 0, 8), 0xFFFFFFFFu);
    EXPECT_EQ(CheckerPixel(0xFF123456u, 0, 8), 0xFF123456u);
}

TEST_F(PnColorTest, ThePopupOpensBelowAndStaysOnTheScreen) {
    i32 sw = 0, sh = 0;
    PortWindowGetScreenSize(&sw, &sh);
    struct Case {
        const char* name;
        i32 x, y;   // the panel window's place
        bool shiftLeft, shiftUp;
    } cases[] = {
        {"room below", 100, 100, false, false},
        {"right edge", sw - 200, 100, true, false},
        {"bottom edge", 100, sh - 150, false, true},
        {"corner", sw - 100, sh - 100, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(0xFF336699u, 0);
        PanelSetPlacement(m_panel, c.x, c.y, 320, 240, 0);
        PumpAll();
        const NPanel::PnPoint below = Screen({10, 42});
        Click({20, 30});
        ASSERT_TRUE(m_swatch->IsOpen());
        ASSERT_TRUE(m_swatch->GetPopup());
        const PortPoint at = PopupCorner();
        EXPECT_EQ(at.x, c.shiftLeft ? sw - COLOR_POPUP_WIDTH : below.x);
        EXPECT_EQ(at.y, c.shiftUp ? sh - COLOR_POPUP_HEIGHT : below.y);
        PortRect r = {};
        PortWindowGetClientRect(PanelGetWindow(m_swatch->GetPopup()), &r);
        EXPECT_EQ(r.right - r.left, COLOR_POPUP_WIDTH);
        EXPECT_EQ(r.bottom - r.top, COLOR_POPUP_HEIGHT);
        // The picker fills it, bound to the swatch's colour, with its alpha.
        auto* pick = static_cast<NColorPick::CColorPick*>(PnFindControl(m_swatch->GetPopup(), "color"));
        EXPECT_EQ(pick->GetSize(), (PnSize{COLOR_POPUP_WIDTH, COLOR_POPUP_HEIGHT}));
        EXPECT_EQ(pick->GetColor(), 0xFF336699u);
        EXPECT_EQ(pick->HasAlpha(), 0);
    }
}

TEST_F(PnColorTest, DragsInThePopupReachTheOwnerOnEveryMove) {
    struct Case {
        const char* name;
        int alpha;
        u32 start;
        std::vector<PnPoint> path;   // press, moves, release at the last
        u32 want;
        Notes notes;
    } cases[] = {
        {"field", 0, 0xFF808080u, {{5 + 255, 5}, {5, 5}, {5 + 255, 5 + 255}}, 0xFF000000u,
         {"sw:0", "sw:0", "sw:0", "sw:1"}},
        {"field to red", 1, 0x40808080u, {{5 + 128, 5 + 128}, {5 + 255, 5}}, 0x40FF0000u, {"sw:0", "sw:0", "sw:1"}},
        {"alpha strip", 1, 0xFF00FF00u, {{285, 5 + 255}}, 0x0000FF00u, {"sw:0", "sw:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.start, c.alpha);
        Click({20, 30});
        ASSERT_TRUE(m_swatch->IsOpen());
        auto* pick = static_cast<NColorPick::CColorPick*>(PnFindControl(m_swatch->GetPopup(), "color"));
        if (c.name == std::string("alpha strip")) {
            PopupMove(318, NColorPick::RowTop(NColorPick::PICK_MODE_ALPHA) + 7);
            Button(true);
            Button(false);
            ASSERT_EQ(pick->GetMode(), NColorPick::PICK_MODE_ALPHA);
        }
        s_notes.clear();
        PaintAll();
        std::vector<u32> seen;
        for (size_t i = 0; i < c.path.size(); ++i) {
            PopupMove(c.path[i].x, c.path[i].y);
            if (i == 0)
                Button(true);
            // Each step reaches the bound colour and the swatch's face.
            EXPECT_EQ(m_swatch->GetColor(), m_color);
            EXPECT_EQ(Px(PaintAll(), 11, 21), c.alpha ? CheckerPixel(m_color, 0, 0) : (m_color | 0xFF000000u));
            seen.push_back(m_color);
        }
        EXPECT_NE(seen.front(), c.start);   // the press already changed it
        Button(false);
        EXPECT_EQ(m_color, c.want) << std::hex << m_color;
        EXPECT_EQ(s_notes, c.notes);
        // The swatch shows it.
        const CGdiSurface* s = PaintAll();
        EXPECT_EQ(Px(s, 11, 21), c.alpha ? CheckerPixel(c.want, 0, 0) : (c.want | 0xFF000000u));
    }
}

TEST_F(PnColorTest, ClosingKeepsThePanelUntilTheNextClick) {
    const PnColor face = PanelGetColor(0);
    struct Case {
        const char* name;
        bool byDeactivation;   // else PanelClose
    } cases[] = {{"closed", false}, {"owner activated", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(0xFF102030u, 1);
        Click({20, 30});
        const HPanel first = m_swatch->GetPopup();
        ASSERT_TRUE(first);
        const u32 timer = static_cast<NColorPick::CColorPick*>(PnFindControl(first, "color"))->GetTimer();
        EXPECT_EQ(Px(PaintAll(), 10, 20), PnColorScale(face, 41, 99));   // sunken while open
        if (c.byDeactivation) {
            // A click on the swatch while it is open changes nothing but the
            // focus, which activates the owner: the popup then closes itself.
            m_swatch->OnMouseDown(PN_BUTTON_LEFT, 0, {5, 5});
            EXPECT_EQ(m_swatch->GetPopup(), first);
            EXPECT_EQ(CControl::GetFocus(), m_swatch);
            EXPECT_TRUE(m_swatch->IsOpen());
            EXPECT_EQ(PortWindowGetActive(), PanelGetWindow(m_panel));
        } else {
            PanelClose(first);
        }
        PumpAll();
        EXPECT_FALSE(m_swatch->IsOpen());
        EXPECT_EQ(m_swatch->GetPopup(), first);          // kept, without its window
        EXPECT_EQ(PanelGetWindow(first), nullptr);
        EXPECT_FALSE(PanelHasControl(first, "color"));    // its picker is gone
        EXPECT_FALSE(PnTimerExists(timer));
        EXPECT_EQ(m_color, 0xFF102030u);
        EXPECT_EQ(Px(PaintAll(), 10, 20), PnColorScale(face, 143, 99));   // raised again

        // The next click releases it and opens a new one.
        Click({20, 30});
        EXPECT_TRUE(m_swatch->IsOpen());
        ASSERT_TRUE(m_swatch->GetPopup());
        EXPECT_TRUE(PanelGetWindow(m_swatch->GetPopup()));
        EXPECT_TRUE(PanelHasControl(m_swatch->GetPopup(), "color"));

        // Releasing the owner with the popup open takes the popup with it.
        PanelRelease(m_panel);
        m_panel = nullptr;
        EXPECT_FALSE(PanelAnyWindowOpen());
    }
}

TEST_F(PnColorTest, RefreshReadsTheBoundColour) {
    Make(0xFF000000u, 1);
    PaintAll();
    ASSERT_TRUE(m_swatch->GetBitmap());
    m_color = 0xFFFFFF00u;
    PanelRefresh(m_panel, "sw");
    EXPECT_EQ(m_swatch->GetColor(), 0xFFFFFF00u);
    EXPECT_EQ(m_swatch->GetBitmap(), nullptr);
    EXPECT_EQ(Px(PaintAll(), 11, 21), 0xFFFFFF00u);
    EXPECT_TRUE(s_notes.empty());

    // Without a bound colour the swatch keeps its own.
    PanelAddColor(m_panel, "free", nullptr, nullptr, 0);
    auto* free = static_cast<CColor*>(PanelFromHandle(m_panel)->FindControl("free"));
    EXPECT_EQ(free->GetColor(), 0u);
    PanelRefresh(m_panel, "free");
    EXPECT_EQ(free->GetColor(), 0u);
}

// A swatch with alpha keeps one checkerboard tile, not a bitmap of its own
// size: a 32767 x 32767 swatch paints (a full bitmap would be 4 GB) and shows
// the same checkerboard as a small one.
TEST_F(PnColorTest, HugeSwatchesPaintTheCheckerboardFromOneTile) {
    struct Case {
        i32 w, h;
    } cases[] = {{32767, 32767}, {300, 40}, {40, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        Make(0x80FF0000u, 1);
        Place("sw", 0, 0, c.w, c.h);
        Layout();
        const CGdiSurface* s = PaintAll();
        ASSERT_TRUE(m_swatch->GetBitmap());
        EXPECT_LE(m_swatch->GetBitmap()->Width(), SWATCH_TILE);
        EXPECT_LE(m_swatch->GetBitmap()->Height(), SWATCH_TILE);
        // Every visible pixel of the inside, across tile seams (x and y of
        // 257, 258, ...), is the checkerboard's.
        for (i32 y = 1; y < 200 && y < c.h - 1; ++y)
            for (i32 x = 1; x < 300 && x < c.w - 1; ++x)
                ASSERT_EQ(Px(s, x, y), CheckerPixel(0x80FF0000u, x - 1, y - 1)) << x << "," << y;
    }
}

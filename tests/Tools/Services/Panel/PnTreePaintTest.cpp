// The control tree painted into a panel window's back buffer on the
// in-memory backend, read back from the window's image.
#include <vector>

#include "Support/TestSupport.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnPainter.h"

using namespace NPanel;

namespace {

// Fills its rectangle grown by `spill` pixels on every side (to show
// clipping), and counts its paints.
class CSwatch : public CControl {
public:
    CSwatch(PnColor color, i32 spill = 0) : CControl(PN_KIND_OTHER), m_color(color), m_spill(spill) {}
    void Paint(IPainter* painter) override {
        ++m_paints;
        painter->FillRect({-m_spill, -m_spill, m_size.cx + m_spill, m_size.cy + m_spill}, m_color);
        CControl::Paint(painter);
    }
    PnColor m_color;
    i32 m_spill;
    int m_paints = 0;
};

void PumpAll() {
    PortMsg msg;
    for (int i = 0; i < 1000 && PortWindowPeek(&msg, nullptr, 0, 0, PM_NOREMOVE); ++i)
        PanelPumpMessages(0);
}

class PnTreePaintTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS)); }
    void TearDown() override { PortWindowShutdown(); }
    static u32 Pixel(HPanel h, i32 x, i32 y) {
        u32 p = 0;
        EXPECT_TRUE(PortWindowReadPixels(PanelGetWindow(h), {x, y, x + 1, y + 1}, &p));
        return p;
    }
};

constexpr PnColor RED = 0xFFFF0000u, BLUE = 0xFF0000FFu, GREEN = 0xFF00FF00u;

}  // namespace

TEST_F(PnTreePaintTest, LaterChildrenCoverEarlierOnesAndClippingKeepsChildrenInside) {
    HPanel h = PanelCreate(u"paint", 120, 80, nullptr, nullptr, 0, nullptr);
    CSwatch* first = new CSwatch(RED);
    CSwatch* second = new CSwatch(BLUE);
    CSwatch* empty = new CSwatch(GREEN);
    PanelAddControl(h, "first", nullptr, first);
    PanelAddControl(h, "second", nullptr, second);
    PanelAddControl(h, "empty", nullptr, empty);
    PanelPlace(h, "first", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 50, PLACE_MIN + 50);
    PanelPlace(h, "second", PLACE_MIN + 30, PLACE_MIN + 30, PLACE_MIN + 70, PLACE_MIN + 70);
    PanelPlace(h, "empty", PLACE_MIN + 90, PLACE_MIN + 10, PLACE_MIN + 90, PLACE_MIN + 60);   // no width
    // A box that clips its children, with a child that draws 5 pixels past
    // its rectangle on every side.
    PanelAddControl(h, "box", nullptr, new CSwatch(0xFF202020u));
    PanelPlace(h, "box", PLACE_MIN + 80, PLACE_MIN + 20, PLACE_MIN + 110, PLACE_MIN + 70);
    PanelFromHandle(h)->FindControl("box")->SetClipChildren(1);
    CSwatch* spill = new CSwatch(GREEN, 5);
    PanelAddControl(h, "spill", "box", spill);
    PanelPlace(h, "spill", PLACE_MIN, PLACE_MIN + 10, PLACE_MAX, PLACE_MIN + 20);
    PumpAll();
    // Layout runs children first, so the box's child was sized against the
    // box's old size and again when the box painted: the first paint leaves
    // that child dirty. A second paint settles the tree.
    PanelFromHandle(h)->Invalidate();
    PumpAll();

    const u32 bg = PanelGetColor(8) & 0xFFFFFF;
    EXPECT_EQ(Pixel(h, 5, 5), bg);
    EXPECT_EQ(Pixel(h, 20, 20), 0xFF0000u);
    EXPECT_EQ(Pixel(h, 40, 40), 0x0000FFu);   // the overlap: the later child on top
    EXPECT_EQ(Pixel(h, 60, 60), 0x0000FFu);
    EXPECT_EQ(Pixel(h, 70, 70), bg);          // right and bottom excluded
    EXPECT_EQ(empty->m_paints, 0);            // an empty rectangle is not painted
    // A parent that clips its children keeps each inside its own rectangle:
    // the spilling child covers its rows (30 to 40) and nothing around them.
    EXPECT_EQ(Pixel(h, 80, 32), 0x00FF00u);
    EXPECT_EQ(Pixel(h, 109, 39), 0x00FF00u);
    EXPECT_EQ(Pixel(h, 110, 32), bg);
    EXPECT_EQ(Pixel(h, 85, 29), 0x202020u);   // above its rectangle: the box
    EXPECT_EQ(Pixel(h, 85, 40), 0x202020u);   // below it
    EXPECT_EQ(Pixel(h, 79, 32), bg);
    // Overlap: the first child still receives the mouse where both lie.
    EXPECT_EQ(PanelFromHandle(h)->HitTest({40, 40}), first);

    // Invalidating one control repaints only what meets the dirty area.
    int firstPaints = first->m_paints, secondPaints = second->m_paints, spillPaints = spill->m_paints;
    first->m_color = GREEN;
    first->Invalidate();
    PumpAll();
    EXPECT_EQ(first->m_paints, firstPaints + 1);
    EXPECT_EQ(second->m_paints, secondPaints + 1);   // it overlaps the dirty area
    EXPECT_EQ(spill->m_paints, spillPaints);         // outside it
    EXPECT_EQ(Pixel(h, 20, 20), 0x00FF00u);
    EXPECT_EQ(Pixel(h, 40, 40), 0x0000FFu);
    PanelRelease(h);
}

TEST_F(PnTreePaintTest, ResizingRebuildsTheBackBufferAndLaysOutAgain) {
    HPanel h = PanelCreate(u"resize", 100, 60, nullptr, nullptr, 0, nullptr);
    CSwatch* right = new CSwatch(RED);
    PanelAddControl(h, "right", nullptr, right);
    PanelPlace(h, "right", PLACE_MAX + 0xFFF6, PLACE_MIN, PLACE_MAX, PLACE_MAX);   // the last 10 columns
    PumpAll();
    EXPECT_EQ(Pixel(h, 95, 30), 0xFF0000u);
    PortWnd w = PanelGetWindow(h);
    PortRect r;
    PortWindowGetClientRect(w, &r);
    PortPoint at = {0, 0};
    PortWindowClientToScreen(w, &at);
    PortWindowMove(w, at.x, at.y, 200, 90);
    PumpAll();
    EXPECT_EQ(PanelFromHandle(h)->GetSize().cx, 200);
    EXPECT_EQ(Pixel(h, 195, 80), 0xFF0000u);
    EXPECT_EQ(Pixel(h, 95, 30), PanelGetColor(8) & 0xFFFFFF);
    PanelRelease(h);
}

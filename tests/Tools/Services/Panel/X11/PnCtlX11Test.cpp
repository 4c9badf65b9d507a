// Controls on a virtual X display under xdotool: a button and a check box
// answer real clicks and the space key, and a splitter dragged with the
// mouse moves and sizes the X window kept by a window host in its second
// pane.
#include "Tools/Services/Panel/X11/PanelX11Support.h"  // before the X11 headers and their macros

#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlButton.h"
#include "Tools/Services/Panel/PnCtlCheckBox.h"
#include "Tools/Services/Panel/PnCtlLabel.h"
#include "Tools/Services/Panel/PnCtlSplitter.h"
#include "Tools/Services/Panel/PnCtlWindow.h"

using namespace NPanel;

namespace {

class PnCtlX11Test : public PanelXdotoolFixture {
protected:
    void SetUp() override {
        PanelXdotoolFixture::SetUp();
        if (!IsSkipped()) {
            ASSERT_TRUE(PortWindowRegisterClass(u"PnHostedX11", PortWindowDefProc, 0));
        }
    }
    void TearDown() override {
        PanelXdotoolFixture::TearDown();
        PortWindowUnregisterClass(u"PnHostedX11");
    }
};

}  // namespace

TEST_F(PnCtlX11Test, ButtonCheckBoxAndAHostedWindowInASplitter) {
    m_panel = PanelCreate(u"Controls", 300, 200, nullptr, nullptr, 0, nullptr);
    PanelSetPlacement(m_panel, 100, 100, 316, 248, 0);
    PortWnd hosted = PortWindowCreate(u"PnHostedX11", u"device", WS_CHILD | WS_VISIBLE, 0, 0, 0, 50, 50,
                                      PanelGetWindow(m_panel));
    ASSERT_TRUE(hosted);
    i32 checked = 0;
    PanelAddButton(m_panel, "ok", nullptr, u"OK");
    PanelPlace(m_panel, "ok", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 90, PLACE_MIN + 34);
    PanelAddCheckBox(m_panel, "chk", nullptr, &checked, 0);
    PanelPlace(m_panel, "chk", PLACE_MIN + 100, PLACE_MIN + 10, PLACE_MIN + 120, PLACE_MIN + 30);
    PanelAddSplitter(m_panel, "split", nullptr, 100, SPLIT_VERTICAL);
    PanelPlace(m_panel, "split", PLACE_MIN, PLACE_MIN + 40, PLACE_MAX, PLACE_MAX);
    PanelAddLabel(m_panel, "left", "split", u"Left");
    PanelAddWindow(m_panel, hosted, "host", "split");
    for (const char* id : {"ok", "chk"})
        PanelSetCallback(m_panel, id, Record, nullptr);
    PanelFromHandle(m_panel)->LayoutAll();
    PumpSettle();

    // The hosted window sits over the second pane: (104, 40), 196 x 160.
    auto hostedAt = [&](i32 x, i32 w) {
        PortPoint o = Screen(x, 40);
        const PortRect want = {o.x, o.y, o.x + w, o.y + 160};
        return SameRect(XGeometry(hosted), want);
    };
    ASSERT_TRUE(PumpUntil([&] { return hostedAt(104, 196); })) << RectStr(XGeometry(hosted));
    // The button face is on the screen.
    ASSERT_TRUE(PumpUntil([&] {
        PortPoint p = Screen(50, 13);
        return PortScreenGetPixel(p.x, p.y) == (PnColorScale(PanelGetColor(0), 100, 100) & 0xFFFFFFu);
    }));

    Click(50, 22);
    ASSERT_TRUE(PumpUntil([&] { return s_notes.size() == 1; }));
    EXPECT_EQ(s_notes[0], "ok:1");
    // The click gave the button the keyboard focus: space is a click too.
    ASSERT_TRUE(Xdotool("key space"));
    ASSERT_TRUE(PumpUntil([&] { return s_notes.size() == 2; }));
    EXPECT_EQ(s_notes[1], "ok:1");

    Click(110, 20);
    ASSERT_TRUE(PumpUntil([&] { return checked == 1 && s_notes.size() == 3; }));
    EXPECT_EQ(s_notes[2], "chk:1");
    // Checked: the accent colour on the screen.
    ASSERT_TRUE(PumpUntil([&] {
        PortPoint p = Screen(110, 13);
        return PortScreenGetPixel(p.x, p.y) == (PanelGetColor(4) & 0xFFFFFFu);
    }));

    // Drag the splitter's bar from x 100 to x 60 in steps.
    MoveTo(100, 120);
    ASSERT_TRUE(Xdotool("mousedown 1"));
    PumpSettle();
    for (int i = 1; i <= 4; ++i)
        MoveTo(100 - 10 * i, 120);
    ASSERT_TRUE(Xdotool("mouseup 1"));
    ASSERT_TRUE(PumpUntil([&] { return PanelGetSplitterPosition(m_panel, "split") == 60; }))
        << PanelGetSplitterPosition(m_panel, "split");
    ASSERT_TRUE(PumpUntil([&] { return hostedAt(64, 236); })) << RectStr(XGeometry(hosted));
    EXPECT_EQ(s_notes.size(), 3u);   // the splitter does not notify
}

// Row layout, scroll view and window host: where they put their children
// (or the hosted window) for the sizes they are given, the scroll view's bar
// driven by the wheel and by clicks, and a plain child window kept over the
// host's rectangle while the panel is resized.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include "Tools/Services/Panel/PnCtlCheckBox.h"
#include "Tools/Services/Panel/PnCtlColumnLayout.h"
#include "Tools/Services/Panel/PnCtlLabel.h"
#include "Tools/Services/Panel/PnCtlRollOut.h"
#include "Tools/Services/Panel/PnCtlSlider.h"
#include "Tools/Services/Panel/PnCtlSplitter.h"
#include "Tools/Services/Panel/PnCtlRowLayout.h"
#include "Tools/Services/Panel/PnCtlScrollView.h"
#include "Tools/Services/Panel/PnCtlWindow.h"

using namespace NPanel;

namespace {

std::vector<i32> V(const CControl* c) {
    return {c->GetPos().x, c->GetPos().y, c->GetSize().cx, c->GetSize().cy};
}

class PnLayoutTest : public PnCtlFixture {
protected:
    CControl* Find(const char* id) { return PanelFromHandle(m_panel)->FindControl(id); }
    // Adds a label under the parent placed at (0, 0, w, h) of its parent.
    void AddChild(const char* id, const char* parent, i32 w, i32 h) {
        PanelAddLabel(m_panel, id, parent, u"x");
        PanelPlace(m_panel, id, PLACE_MIN, PLACE_MIN, PLACE_MIN + u32(w), PLACE_MIN + u32(h));
    }
};

}  // namespace

TEST_F(PnLayoutTest, RowLayoutPlacesAndScalesItsChildren) {
    OpenPanel(300, 100);
    PanelAddRowLayout(m_panel, "row", nullptr);
    const char* ids[] = {"c0", "c1", "c2"};
    for (const char* id : ids)
        AddChild(id, "row", 40, 20);
    auto* row = static_cast<NRowLayout::CRowLayout*>(Find("row"));
    struct Case {
        i32 offered;
        std::vector<std::vector<i32>> children;
        std::vector<i32> rect;
    } cases[] = {
        {0, {{0, 4, 40, 20}, {44, 4, 40, 20}, {88, 4, 40, 20}}, {0, 0, 136, 24}},
        {200, {{0, 4, 40, 20}, {44, 4, 40, 20}, {88, 4, 40, 20}}, {0, 0, 136, 24}},
        {128, {{0, 4, 40, 20}, {44, 4, 40, 20}, {88, 4, 40, 20}}, {0, 0, 136, 24}},   // exactly fits
        // 40 x 100 / 128 = 31 each, the last 6 narrower.
        {100, {{0, 4, 31, 20}, {35, 4, 31, 20}, {70, 4, 25, 20}}, {0, 0, 103, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        PnRect r;
        row->CalcRect(&r, {c.offered, 50});
        EXPECT_EQ((std::vector<i32>{r.left, r.top, r.right, r.bottom}), c.rect);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(V(Find(ids[i])), c.children[size_t(i)]) << ids[i];
    }
    // In the panel: at the parent's origin with the content's size, whatever
    // its placement says.
    PanelPlace(m_panel, "row", PLACE_MIN + 20, PLACE_MIN + 20, PLACE_MAX, PLACE_MAX);
    Layout();
    EXPECT_EQ(V(row), (std::vector<i32>{0, 0, 136, 24}));
    // Children are clipped to the layout: a child placed beyond it paints nothing outside.
    const CGdiSurface* s = PaintAll();
    EXPECT_EQ(Px(s, 140, 10), PanelGetColor(8) | 0xFF000000u);
    EXPECT_EQ(Px(s, 45, 10), PanelGetColor(6));   // c1's background
}

TEST_F(PnLayoutTest, ScrollViewShowsItsBarOnlyForTallContent) {
    OpenPanel(300, 300);
    PanelAddScrollView(m_panel, "view", nullptr);
    Place("view", 10, 10, 100, 200);
    AddChild("tall", "view", 100, 500);
    Layout();
    auto* view = static_cast<NScrollView::CScrollView*>(Find("view"));
    CScrollBar* bar = view->GetBar();
    PanelFromHandle(m_panel)->LayoutAll();
    EXPECT_EQ(view->GetContentHeight(), 500);
    EXPECT_EQ(V(bar), (std::vector<i32>{86, 0, 14, 200}));
    EXPECT_EQ(V(Find("tall")), (std::vector<i32>{0, 0, 86, 500}));
    // Page 200 of 500: the thumb covers 2/5 of the 172-pixel track.
    EXPECT_EQ(bar->ThumbRect().bottom - bar->ThumbRect().top, 172 * 200 / 500);
    struct Case {
        const char* name;
        int wheel;          // 0: click the bar's lower arrow
        i32 want;
    } cases[] = {
        {"wheel down", -120, 60},
        {"wheel down", -120, 120},
        {"arrow: a line step of 150", 0, 270},
        {"arrow at the end", 0, 300},
        {"wheel up", 240, 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.wheel) {
            MoveTo({30, 100});   // over the child, not the bar
            PortInputSendWheel(c.wheel);
            PumpAll();
        } else {
            MoveTo({10 + 86 + 7, 10 + 200 - 5});
            Button(true);
            Button(false);
        }
        EXPECT_EQ(view->GetScroll(), c.want);
        EXPECT_EQ(V(Find("tall")), (std::vector<i32>{0, -c.want, 86, 500}));
    }
    // Content that fits: the bar goes, the position returns to 0, the child
    // gets the whole width.
    PanelPlace(m_panel, "tall", PLACE_MIN, PLACE_MIN, PLACE_MIN + 100, PLACE_MIN + 150);
    PanelFromHandle(m_panel)->LayoutAll();
    EXPECT_EQ(view->GetScroll(), 0);
    EXPECT_EQ(V(bar), (std::vector<i32>{0, 0, 0, 0}));
    EXPECT_EQ(V(Find("tall")), (std::vector<i32>{0, 0, 100, 150}));
}

namespace {

class PnWindowHostTest : public PnLayoutTest {
protected:
    void SetUp() override {
        PnLayoutTest::SetUp();
        ASSERT_TRUE(PortWindowRegisterClass(u"PnHostedWindow", PortWindowDefProc, 0));
    }
    void TearDown() override {
        if (m_hosted)
            PortWindowDestroy(m_hosted);
        PnLayoutTest::TearDown();
        PortWindowUnregisterClass(u"PnHostedWindow");
    }
    // The hosted window's rectangle in the panel's client coordinates.
    std::vector<i32> Hosted() {
        PortRect r = {};
        EXPECT_TRUE(PortWindowGetWindowRect(m_hosted, &r));
        PortPoint p = {r.left, r.top};
        PortWindowScreenToClient(PanelGetWindow(m_panel), &p);
        return {p.x, p.y, r.right - r.left, r.bottom - r.top};
    }
    PortWnd m_hosted = nullptr;
};

}  // namespace

TEST_F(PnWindowHostTest, TheHostedWindowFollowsTheHost) {
    OpenPanel(300, 200);
    m_hosted = PortWindowCreate(u"PnHostedWindow", u"device", WS_CHILD | WS_VISIBLE, 0, 0, 0, 50, 50,
                                PanelGetWindow(m_panel));
    ASSERT_TRUE(m_hosted);
    // Inside a child panel at (30, 20), so the position is the root window's.
    PanelAddChildPanel(m_panel, "side", nullptr);
    PanelPlace(m_panel, "side", PLACE_MIN + 30, PLACE_MIN + 20, PLACE_MAX, PLACE_MAX);
    PanelAddWindow(m_panel, m_hosted, "host", "side");
    auto* host = static_cast<IWindow::CWindowContainer*>(Find("host"));
    EXPECT_EQ(host->GetHosted(), m_hosted);
    struct Case {
        u32 x0, y0, x1, y1;    // placement in the child panel
        i32 panelW, panelH;    // the panel's client size
        std::vector<i32> want;
    } cases[] = {
        {PLACE_MIN + 10, PLACE_MIN + 5, PLACE_MAX + 0xFFF6, PLACE_MAX + 0xFFF6, 300, 200, {40, 25, 250, 165}},
        {PLACE_MIN + 10, PLACE_MIN + 5, PLACE_MAX + 0xFFF6, PLACE_MAX + 0xFFF6, 400, 300, {40, 25, 350, 265}},
        {PLACE_CENTER, PLACE_MIN, PLACE_MAX, PLACE_CENTER, 400, 300, {30 + 185, 20, 185, 140}},
        {PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 12, PLACE_MIN + 12, 400, 300, {40, 30, 4, 4}},   // 2 x 2
        {PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 100, 400, 300, {40, 30, 4, 90}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.panelW << "x" << c.panelH);
        PanelPlace(m_panel, "host", c.x0, c.y0, c.x1, c.y1);
        i32 x, y, w, h;
        int maximised;
        PanelGetPlacement(m_panel, &x, &y, &w, &h, &maximised);
        PortRect client = {};
        PortWindowGetClientRect(PanelGetWindow(m_panel), &client);
        if (client.right != c.panelW || client.bottom != c.panelH)
            PanelSetPlacement(m_panel, x, y, w + c.panelW - client.right, h + c.panelH - client.bottom, 0);
        PumpAll();
        PanelFromHandle(m_panel)->LayoutAll();
        PortWindowGetClientRect(PanelGetWindow(m_panel), &client);
        ASSERT_EQ(client.right, c.panelW);
        ASSERT_EQ(client.bottom, c.panelH);
        EXPECT_EQ(Hosted(), c.want);
    }
    // The host never destroys the window.
    PanelReset(m_panel);
    EXPECT_FALSE(PanelHasControl(m_panel, "host"));
    EXPECT_TRUE(PortWindowIsWindow(m_hosted));
}

// Containers that take their height from their content (column layouts and
// roll-outs) with children left at the default placement (filling the
// parent): the same rectangles on every pass, and the children as high as
// the area the outer view offers, not growing with each pass.
TEST_F(PnLayoutTest, NestedContentSizedContainersReachTheSameRectanglesOnEveryPass) {
    OpenPanel(400, 300);
    i32 checked = 0;
    float value = 0.5f;
    PanelAddSplitter(m_panel, "split", nullptr, 120, 4);
    PanelAddLabel(m_panel, "left", "split", u"left");
    PanelAddScrollView(m_panel, "view", "split");
    PanelAddColumnLayout(m_panel, "outer", "view");
    PanelAddRollOut(m_panel, "roll", "outer", u"Group");
    PanelAddColumnLayout(m_panel, "inner", "roll");
    PanelAddCheckBox(m_panel, "check", "inner", &checked, 0);
    PanelAddLabel(m_panel, "label", "inner", u"label");
    PanelAddSlider(m_panel, "slider", "inner", 0.0f, 1.0f, &value);
    const char* ids[] = {"split", "left", "view", "outer", "roll", "inner", "check", "label", "slider"};
    auto rects = [&] {
        std::vector<std::vector<i32>> out;
        for (const char* id : ids)
            out.push_back(V(Find(id)));
        return out;
    };
    Layout();
    const auto first = rects();
    for (int pass = 2; pass <= 4; ++pass) {
        SCOPED_TRACE(testing::Message() << "pass " << pass);
        PanelFromHandle(m_panel)->LayoutAll();
        EXPECT_EQ(rects(), first);
    }
    // Each filling child is as high as the view that holds the outer layout,
    // no more.
    const i32 viewHeight = Find("view")->GetSize().cy;
    EXPECT_GT(viewHeight, 0);
    for (const char* id : {"check", "label", "slider"}) {
        SCOPED_TRACE(id);
        EXPECT_LE(Find(id)->GetSize().cy, viewHeight);
        EXPECT_GT(Find(id)->GetSize().cy, 0);
    }
    // The column layout stacks the three, 4 pixels apart, and the roll-out
    // holds them below its title.
    EXPECT_EQ(Find("label")->GetPos().y, Find("check")->GetPos().y + Find("check")->GetSize().cy + 4);
    EXPECT_EQ(Find("roll")->GetSize().cy, Find("inner")->GetSize().cy + 16 + 4);
    // Painting the whole tree ends normally.
    PaintAll();
}

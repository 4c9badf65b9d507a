// The timeline in a panel on the in-memory window backend: mapping, hit
// zones, track layout, the splitter, cursor-strip and ruler drags, zoom,
// scroll bar, listeners, tick spacing and labels, and the header's pixels.
#include "Port/Window/Tools/ToolTestSupport.h"
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnPaintTestSupport.h"

#include <cmath>
#include <string>
#include <vector>

#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlScroll.h"
#include "Tools/Services/Panel/PnTimeline.h"
#include "Tools/Services/Panel/PnWindow.h"

using namespace NPanel;

namespace {

struct TimelineHeard {
    char who;
    int kind;
    float value;
};
std::vector<TimelineHeard> g_heard;

void Listen(void* user, int kind, void* value) {
    float v = 0;
    if (kind == PN_TIMELINE_ORIGIN)
        v = float(*static_cast<i32*>(value));
    else if (value)
        v = *static_cast<float*>(value);
    g_heard.push_back({char(reinterpret_cast<uintptr_t>(user)), kind, v});
}

void* Who(char c) { return reinterpret_cast<void*>(uintptr_t(c)); }

// What was heard, as listener letter and kind digit pairs ("a3b3").
std::string Order() {
    std::string order;
    for (const TimelineHeard& h : g_heard)
        order += std::string(1, h.who) + char('0' + h.kind);
    return order;
}

// A 500 x 300 timeline filling a panel, with the creator's listener 'c'.
class PnTimelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
        g_heard.clear();
        m_panel = PanelCreate(u"timeline", 500, 300, nullptr, nullptr, 0, nullptr);
        m_handle = PnTimelineCreate(m_panel, "tl", nullptr, Listen, Who('c'));
        m_tl = PnTimelineFromHandle(m_handle);
        // The panel sizes the timeline, which then places its own children
        // (as the next paint would).
        PanelFromHandle(m_panel)->LayoutAll();
        m_tl->LayoutAll();
        g_heard.clear();
    }
    void TearDown() override {
        if (m_handle)
            HandleClose(m_handle);
        if (m_panel)
            PanelRelease(m_panel);
        PortWindowShutdown();
    }
    void Drag(PnPoint from, PnPoint to) {
        m_tl->OnMouseDown(PN_BUTTON_LEFT, 0, from);
        m_tl->OnMouseMove(0, to);
        m_tl->OnMouseUp(PN_BUTTON_LEFT, 0, to);
    }
    HPanel m_panel = nullptr;
    HTimeline m_handle = nullptr;
    CTimeline* m_tl = nullptr;
};

}  // namespace

TEST_F(PnTimelineTest, DefaultsMappingAndZones) {
    EXPECT_EQ(m_tl->GetKind(), PN_KIND_TIMELINE);
    EXPECT_EQ(m_tl->GetSize(), (PnSize{500, 300}));
    EXPECT_EQ(PnTimelineGetOrigin(m_handle), 100);
    EXPECT_EQ(PnTimelineGetZoom(m_handle), 16.0f);
    EXPECT_EQ(PnTimelineGetTime(m_handle), 0.0f);
    EXPECT_EQ(m_tl->TimeToX(2.5f), 140);
    EXPECT_EQ(PnTimelinePixelToTime(m_handle, 164), 4.0f);
    struct Case {
        PnPoint p;
        int zone;
    } cases[] = {
        {{150, 0}, PN_TIMELINE_ZONE_CURSOR}, {{100, 13}, PN_TIMELINE_ZONE_CURSOR},   // the strip wins
        {{99, 13}, PN_TIMELINE_ZONE_SPLITTER}, {{101, 20}, PN_TIMELINE_ZONE_SPLITTER},
        {{99, 30}, PN_TIMELINE_ZONE_SPLITTER}, {{50, 5}, PN_TIMELINE_ZONE_NONE},
        {{98, 20}, PN_TIMELINE_ZONE_NONE},     {{102, 14}, PN_TIMELINE_ZONE_RULER},
        {{499, 36}, PN_TIMELINE_ZONE_RULER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_tl->HitZone(c.p), c.zone) << c.p.x << "," << c.p.y;
    // The scroll bar: bottom 14 rows, range 300 s x zoom, page w - o.
    CScrollBar* bar = m_tl->GetScrollBar();
    EXPECT_EQ(bar->GetPos(), (PnPoint{0, 286}));
    EXPECT_EQ(bar->GetSize(), (PnSize{500, 14}));
}

TEST_F(PnTimelineTest, TracksAreLaidOutBelowTheHeader) {
    struct Case {
        u32 x0, x1, y1;
        PnPoint pos;
        PnSize size;
    } cases[] = {
        {PLACE_MIN + 160, PLACE_MAX, PLACE_MAX, {101, 37}, {399, 249}},   // track area whatever the 160
        {PLACE_MIN, PLACE_MAX, PLACE_MAX, {0, 37}, {500, 249}},           // full width
        {PLACE_MIN, PLACE_MIN + 160, PLACE_MAX, {0, 37}, {100, 249}},     // the label column, not 160
        {PLACE_MIN + 5, PLACE_MAX, PLACE_MIN + 40, {101, 37}, {399, 0}},  // not to the bottom: no height
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string id = "track" + std::to_string(n++);
        HPanel child = PanelAddPanel(m_panel, nullptr, nullptr, id.c_str(), "tl");
        PanelPlace(m_panel, id.c_str(), c.x0, PLACE_MIN, c.x1, c.y1);
        PanelFromHandle(m_panel)->LayoutAll();
        CControl* track = PanelFromHandle(m_panel)->FindControl(id.c_str());
        EXPECT_EQ(track->GetPos(), c.pos) << id;
        EXPECT_EQ(track->GetSize(), c.size) << id;
        PanelRelease(child);
    }
}

TEST_F(PnTimelineTest, DragsAsATableOfCases) {
    struct Case {
        const char* name;
        float zoom, offset;
        PnPoint from, to;
        i32 origin;
        float time, wantOffset;
        std::vector<int> kinds;   // heard by the creator
    } cases[] = {
        {"splitter to 10 stops at 36", 16, 0, {100, 20}, {10, 20}, 36, 0, 0, {PN_TIMELINE_ORIGIN}},
        {"splitter to w - 5 stops at w - 32", 16, 0, {100, 20}, {495, 20}, 468, 0, 0, {PN_TIMELINE_ORIGIN}},
        {"cursor click jumps", 16, 0, {164, 5}, {164, 5}, 100, 4, 0, {PN_TIMELINE_TIME}},
        {"cursor drag", 16, 0, {164, 5}, {180, 5}, 100, 5, 0, {PN_TIMELINE_TIME, PN_TIMELINE_TIME}},
        {"cursor left of 0 holds 0", 16, 2, {200, 5}, {20, 5}, 100, 0, 2, {PN_TIMELINE_TIME, PN_TIMELINE_TIME}},
        {"ruler pan left", 16, 10, {300, 20}, {268, 20}, 100, 0, 12, {PN_TIMELINE_OFFSET}},
        {"ruler pan right at zoom 4", 4, 10, {300, 20}, {340, 20}, 100, 0, 0, {PN_TIMELINE_OFFSET}},
        {"label corner does nothing", 16, 0, {50, 20}, {60, 20}, 100, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_tl->SetOrigin(100);
        m_tl->SetZoomAndOffset(c.zoom, c.offset);
        g_heard.clear();
        Drag(c.from, c.to);
        EXPECT_EQ(m_tl->GetDragMode(), 0);
        EXPECT_EQ(CControl::GetCapture(), nullptr);
        EXPECT_EQ(m_tl->GetOrigin(), c.origin);
        EXPECT_FLOAT_EQ(m_tl->GetTime(), c.time);
        EXPECT_FLOAT_EQ(m_tl->GetOffset(), c.wantOffset);
        std::vector<int> kinds;
        for (const TimelineHeard& h : g_heard)
            kinds.push_back(h.kind);
        EXPECT_EQ(kinds, c.kinds);
        // Reset the time without the creator hearing (it hears only drags).
        if (m_tl->GetTime() != 0)
            PnTimelineSetTime(m_handle, 0);
    }
}

TEST_F(PnTimelineTest, ZoomKeepsTheCursorColumnAndClamps) {
    struct Case {
        float zoom, want;
    } cases[] = {{32, 32}, {0.25f, 1}, {5000, 1024}, {16, 16}};
    PnTimelineSetTime(m_handle, 10);   // 160 px right of the origin at zoom 16
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zoom);
        g_heard.clear();
        PnTimelineSetZoom(m_handle, c.zoom);
        EXPECT_EQ(PnTimelineGetZoom(m_handle), c.want);
        EXPECT_EQ(m_tl->TimeToX(10), 260);   // the cursor stays in its column
        ASSERT_EQ(g_heard.size(), 2u);        // all listeners: offset, then zoom
        EXPECT_EQ(g_heard[0].kind, PN_TIMELINE_OFFSET);
        EXPECT_EQ(g_heard[1].kind, PN_TIMELINE_ZOOM);
        EXPECT_EQ(g_heard[1].value, c.want);
        // The scroll bar follows: position round(t0 x z).
        EXPECT_EQ(m_tl->GetScrollPos(), i32(std::lround(m_tl->GetOffset() * c.want)));
    }
    // The zoom menu checks the item of the current zoom only.
    EXPECT_EQ(m_tl->CheckedZoomItem(), 16);
    PnTimelineSetZoom(m_handle, 20);
    EXPECT_EQ(m_tl->CheckedZoomItem(), -1);
}

TEST_F(PnTimelineTest, SetTimeAndListeners) {
    // Same time: nothing. Outside the span: the offset follows, only added
    // listeners hear.
    PnTimelineSetTime(m_handle, 0);
    EXPECT_TRUE(g_heard.empty());
    PnTimelineSetTime(m_handle, 3);
    EXPECT_TRUE(g_heard.empty());
    EXPECT_EQ(PnTimelineGetOffset(m_handle), 0.0f);
    PnTimelineAddListener(m_tl, Listen, Who('a'));
    PnTimelineAddListener(m_tl, Listen, Who('b'));
    g_heard.clear();
    PnTimelineSetTime(m_handle, 100);   // span is 400 / 16 = 25 s
    EXPECT_EQ(PnTimelineGetOffset(m_handle), 100.0f);
    EXPECT_EQ(Order(), "a3b3a1b1");
    // A new listener learns time, offset and zoom, and so do the other added.
    m_tl->SetZoomAndOffset(16, 1);
    PnTimelineSetTime(m_handle, 3);
    g_heard.clear();
    PnTimelineAddListener(m_tl, Listen, Who('d'));
    EXPECT_EQ(Order(), "a1b1d1a3b3d3a4b4d4");
    EXPECT_EQ(g_heard[2].value, 3.0f);
    EXPECT_EQ(g_heard[5].value, 1.0f);
    EXPECT_EQ(g_heard[8].value, 16.0f);
    // Removing: the first match only; an unknown one does nothing.
    PnTimelineRemoveListener(m_tl, Listen, Who('b'));
    PnTimelineRemoveListener(m_tl, Listen, Who('x'));
    g_heard.clear();
    PnTimelineSetOrigin(m_handle, 120);
    EXPECT_EQ(Order(), "a0d0");
    // Destruction tells everyone.
    g_heard.clear();
    HandleClose(m_handle);
    m_handle = nullptr;
    EXPECT_EQ(Order(), "c2a2d2");
}

TEST_F(PnTimelineTest, TickStepsLabelsAndScrolling) {
    struct Step {
        float zoom, step;
    } steps[] = {{16, 4}, {1, 64}, {1024, 0.0625f}, {60, 1}, {100, 1}, {121, 0.5f}};
    for (const Step& s : steps)
        EXPECT_EQ(CTimeline::TickStep(s.zoom), s.step) << s.zoom;
    struct Label {
        float t;
        const char16_t* text;
    } labels[] = {{0.5f, u"0.50"}, {75.25f, u"1:15.25"}, {-2, u"-2.00"}, {60, u"1:00.00"}, {59.99f, u"59.99"},
                  {0, u"0.00"}, {1e12f, u"4294967295:24.00"}};
    for (const Label& l : labels)
        EXPECT_EQ(std::u16string(CTimeline::TimeLabel(l.t)), std::u16string(l.text)) << l.t;
    // Scroll steps move by 20 pixels' worth; the auto-scroll follows the
    // last mouse x.
    m_tl->SetZoomAndOffset(16, 10);
    m_tl->ScrollRight();
    EXPECT_FLOAT_EQ(m_tl->GetOffset(), 11.25f);
    m_tl->ScrollLeft();
    EXPECT_FLOAT_EQ(m_tl->GetOffset(), 10.0f);
    m_tl->OnMouseDown(PN_BUTTON_LEFT, 0, {200, 5});
    m_tl->OnMouseMove(0, {600, 5});
    m_tl->AutoScrollTick();
    EXPECT_FLOAT_EQ(m_tl->GetOffset(), 11.25f);
    m_tl->OnMouseMove(0, {50, 5});
    m_tl->AutoScrollTick();
    EXPECT_FLOAT_EQ(m_tl->GetOffset(), 10.0f);
    m_tl->OnMouseUp(PN_BUTTON_LEFT, 0, {50, 5});
    // The scroll bar moves the view.
    m_tl->GetScrollBar()->OnMouseWheel(-120, 0, {250, 290});
    PanelFromHandle(m_panel)->FlushNotifications();
    EXPECT_FLOAT_EQ(m_tl->GetOffset(), float(m_tl->GetScrollPos()) / 16.0f);
    // A far offset paints without stalling.
    m_tl->SetZoomAndOffset(1024, 3.0e7f);
    IPainter* p = m_tl->GetPainter();
    m_tl->Paint(p);
    m_tl->ReleasePainter(p);
}

TEST_F(PnTimelineTest, HeaderPixels) {
    m_tl->SetZoomAndOffset(16, 0);
    PnTimelineSetTime(m_handle, 4);
    IPainter* p = m_tl->GetPainter();
    m_tl->Paint(p);
    m_tl->ReleasePainter(p);
    const CGdiSurface* s = p->GetDC()->Surface();
    const PnColor back = PanelGetColor(0), text = PanelGetColor(1);
    const PnColor light = PnColorScale(back, 143, 99), dark = PnColorScale(back, 41, 99);
    struct Probe {
        i32 x, y;
        PnColor want;
        const char* what;
    } probes[] = {
        {150, 14, light, "ruler top line"},
        {150, 36, dark, "ruler bottom line"},
        {100, 25, text, "tick at 0 s over the ruler's left line"},
        {164, 16, text, "major tick at 4 s"},
        {228, 16, text, "major tick at 8 s"},
        {170, 33, dark, "minor tick at 4.4 s"},
        {222, 33, dark, "minor tick at 7.6 s"},
        {222, 25, back, "above the minor tick"},
        {300, 0, dark, "strip top line"},
        {300, 6, light, "strip light line"},
        {300, 8, dark, "strip dark line"},
        {300, 3, back, "strip face"},
        {164, 3, PanelGetColor(4), "cursor marker at 4 s"},
        {168, 3, 0xFF000000u, "cursor marker's black edge"},
        {50, 14, light, "label corner light"},
        {50, 36, dark, "label corner dark"},
        {50, 25, back, "label corner face"},
    };
    for (const Probe& pr : probes)
        EXPECT_EQ(PnTestPixel(s, pr.x, pr.y), pr.want) << pr.what;
}

TEST_F(PnTimelineTest, TheZoomMenuAppliesTheChosenZoom) {
    struct Case {
        const char* name;
        PnPoint at;
        std::vector<u32> keys;
        float want;
    } cases[] = {
        {"first item from the ruler", {300, 20}, {VK_DOWN, VK_RIGHT, VK_RETURN}, 2},
        {"third item from the strip", {300, 5}, {VK_DOWN, VK_RIGHT, VK_DOWN, VK_DOWN, VK_RETURN}, 8},
        {"last item", {300, 20}, {VK_DOWN, VK_RIGHT, VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN}, 32},
        {"dismissed", {300, 20}, {VK_ESCAPE, VK_ESCAPE}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_tl->SetZoomAndOffset(16, 0);
        PnTimelineSetTime(m_handle, 10);
        std::vector<std::function<void()>> steps;
        for (u32 vk : c.keys)
            steps.push_back([vk] { ModalKey(vk); });
        steps.push_back([] { PortMenuEndTracking(); });
        {
            CModalScript script(std::move(steps));
            m_tl->OnMouseDown(PN_BUTTON_RIGHT, 0, c.at);
        }
        EXPECT_EQ(m_tl->GetZoom(), c.want);
        EXPECT_EQ(m_tl->TimeToX(10), 260);
        EXPECT_EQ(m_tl->GetDragMode(), 0);
    }
    // Outside the strip and the ruler the right button does nothing.
    CModalScript none({[] { ADD_FAILURE() << "no menu expected"; }});
    m_tl->OnMouseDown(PN_BUTTON_RIGHT, 0, {50, 20});
}

TEST_F(PnTimelineTest, TheTimelineOutlivesItsPanelAndItsDragTimer) {
    // A cursor drag runs the auto-scroll timer; the panel goes first, the
    // timeline lives on through its handle and stops the timer when closed.
    m_tl->OnMouseDown(PN_BUTTON_LEFT, 0, {200, 5});
    PanelRelease(m_panel);
    m_panel = nullptr;
    EXPECT_EQ(m_tl->GetParent(), nullptr);
    PnTimelineSetTime(m_handle, 42);
    EXPECT_EQ(PnTimelineGetTime(m_handle), 42.0f);
    g_heard.clear();
    HandleClose(m_handle);
    m_handle = nullptr;
    EXPECT_EQ(Order(), "c2");
}

TEST_F(PnTimelineTest, TheRulerLightsUpWhilePanningAndTheLabelIsClipped) {
    PnTimelineSetText(m_handle, u"Tr\u00e4ck label that is far too long for the column");
    auto paint = [&] {
        IPainter* p = m_tl->GetPainter();
        m_tl->Paint(p);
        m_tl->ReleasePainter(p);
        return p->GetDC()->Surface();
    };
    const PnColor back = PanelGetColor(0);
    const PnColor highlight = PnColorAdd(back, 0x141414);
    // Sample a ruler column between ticks (t = 2.8 s).
    EXPECT_EQ(PnTestPixel(paint(), 145, 30), back);
    m_tl->OnMouseDown(PN_BUTTON_LEFT, 0, {300, 20});
    EXPECT_EQ(m_tl->GetDragMode(), PN_TIMELINE_ZONE_RULER);
    EXPECT_EQ(PnTestPixel(paint(), 145, 30), highlight);
    m_tl->OnMouseUp(PN_BUTTON_LEFT, 0, {300, 20});
    const CGdiSurface* s = paint();
    EXPECT_EQ(PnTestPixel(s, 145, 30), back);
    // The label is drawn in the text colour, left of the origin only.
    bool inColumn = false;
    for (i32 y = 18; y < 36 && !inColumn; ++y)
        for (i32 x = 4; x < 99 && !inColumn; ++x)
            inColumn = PnTestPixel(s, x, y) == PanelGetColor(1);
    EXPECT_TRUE(inColumn);
    for (i32 y = 18; y < 36; ++y)
        EXPECT_NE(PnTestPixel(s, 101, y), PanelGetColor(1)) << y;
}

// The scroll bar in a panel: geometry, arrows, track, thumb and wheel with
// their clamping and notifications, auto-repeat through the pump, and its
// pixels in every colour scheme.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnPaintTestSupport.h"

#include "Core/Basics/Time.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlScroll.h"
#include "Tools/Services/Panel/PnPump.h"
#include "Tools/Services/Panel/PnWindow.h"

using namespace NPanel;

namespace {

// Final flags in the order the bar reported them. It is a global because RecordFinal is passed as
// a plain function pointer and gets no user data here. SetUp and Make empty it, and a test that
// checks the exact sequence clears it again after its own setup.
std::vector<int> g_finals;

int RecordFinal(void*, const char*, int final) {
    g_finals.push_back(final);
    return 0;
}

// A panel with one scroll bar "bar" bound to m_value: vertical 16 x 200 at
// (10, 10), or horizontal 200 x 16.
class PnScrollTest : public ::testing::Test {
protected:
    // PortWindowStartup returns zero on success, hence ASSERT_FALSE.
    void SetUp() override {
        ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
        g_finals.clear();
    }
    // The panel goes before the window layer it lives on. A test that releases the panel itself
    // must set m_panel to null, or it would be released twice here. The colour scheme is global,
    // so the one saved in m_scheme is put back for the tests that follow.
    void TearDown() override {
        if (m_panel)
            PanelRelease(m_panel);
        PanelSetColorScheme(m_scheme);
        PortWindowShutdown();
    }
    // The layout is run directly, so the bar has its size before any message is pumped. The log is
    // cleared last so that nothing reported during setup counts. An earlier panel must be released
    // first, because m_panel is simply overwritten.
    void Make(int vertical, i32* variable = nullptr) {
        m_panel = PanelCreate(u"scroll", 260, 260, nullptr, nullptr, 0, nullptr);
        m_bar = PnScrollBarCreate(vertical, variable ? variable : &m_value);
        PanelAddControl(m_panel, "bar", nullptr, m_bar);
        if (vertical)
            PanelPlace(m_panel, "bar", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 26, PLACE_MIN + 210);
        else
            PanelPlace(m_panel, "bar", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 210, PLACE_MIN + 26);
        PanelSetCallback(m_panel, "bar", RecordFinal, nullptr);
        PanelFromHandle(m_panel)->LayoutAll();
        g_finals.clear();
    }
    // Down and Up call the bar's handlers directly with points relative to the bar, not the panel,
    // so neither hit testing nor the message queue takes part.
    void Down(PnPoint p) { m_bar->OnMouseDown(PN_BUTTON_LEFT, 0, p); }
    void Up(PnPoint p = {0, 0}) { m_bar->OnMouseUp(PN_BUTTON_LEFT, 0, p); }
    // Writes the bound variable as a caller would, then has the bar take it over. The value is not
    // limited on the way: 950 stays 950 although stepping forward stops at 900.
    void SetValue(i32 v) {
        m_value = v;
        m_bar->Refresh();
    }
    HPanel m_panel = nullptr;
    CScrollBar* m_bar = nullptr;
    i32 m_value = 0;
    // Read when the fixture is constructed, before a test body can change the scheme.
    u32 m_scheme = PanelGetColorScheme();
};

// Turns a rectangle into a vector so that one EXPECT_EQ compares all four edges and prints them on
// failure.
std::vector<i32> V(const PnRect& r) { return {r.left, r.top, r.right, r.bottom}; }

}  // namespace

TEST_F(PnScrollTest, GeometryOfBothDirections) {
    Make(1);
    EXPECT_EQ(m_bar->GetKind(), PN_KIND_SCROLL_BAR);
    EXPECT_EQ(m_bar->GetSize(), (PnSize{16, 200}));
    // 200 minus the two 16-pixel arrows.
    EXPECT_EQ(m_bar->TrackLength(), 168);
    EXPECT_EQ(V(m_bar->FirstArrowRect()), (std::vector<i32>{0, 0, 16, 16}));
    EXPECT_EQ(V(m_bar->SecondArrowRect()), (std::vector<i32>{0, 184, 16, 200}));
    EXPECT_EQ(V(m_bar->ThumbRect()), (std::vector<i32>{0, 16, 16, 32}));   // 168 x 100 / 1000
    SetValue(500);
    // The thumb starts after the first arrow: 16 + 168 x 500 / 1000 = 100.
    EXPECT_EQ(V(m_bar->ThumbRect()), (std::vector<i32>{0, 100, 16, 116}));
    PnScrollBarSetRange(m_bar, 0, 100, 10);
    // A range of 0 cannot be divided by; the rectangle must collapse to no height although the
    // position is still 500.
    EXPECT_EQ(V(m_bar->ThumbRect()), (std::vector<i32>{0, 0, 16, 0}));     // empty at the start
    {
        // Painted without a thumb: the track shows where it would be.
        IPainter* p = m_bar->GetPainter();
        m_bar->Paint(p);
        m_bar->ReleasePainter(p);
        // The surface belongs to the whole panel, so the bar's offset is added. Row 24 lies in
        // 16..32, where the thumb is drawn at position 0.
        const PnPoint at = m_bar->GetWindowOffset();
        EXPECT_EQ(PnTestPixel(p->GetDC()->Surface(), at.x + 8, at.y + 24), PnColorScale(PanelGetColor(0), 2, 3));
    }
    // Large ranges: the products need more than 32 bits.
    PnScrollBarSetRange(m_bar, 100000000, 10000000, 1);
    // 168 x 50,000,000 is 8.4 billion, past 32 bits, yet divided by the range it must give 84
    // again, the same thumb as 500 of 1000.
    SetValue(50000000);
    EXPECT_EQ(V(m_bar->ThumbRect()), (std::vector<i32>{0, 100, 16, 116}));
    PanelRelease(m_panel);
    m_panel = nullptr;

    // The horizontal bar is bound to the same variable, which still holds 50,000,000; its thumb is
    // expected at the start.
    m_value = 0;
    Make(0);
    EXPECT_EQ(m_bar->TrackLength(), 168);
    EXPECT_EQ(V(m_bar->FirstArrowRect()), (std::vector<i32>{0, 0, 16, 16}));
    EXPECT_EQ(V(m_bar->SecondArrowRect()), (std::vector<i32>{184, 0, 200, 16}));
    EXPECT_EQ(V(m_bar->ThumbRect()), (std::vector<i32>{16, 0, 32, 16}));
}

// With the default range of 1000, page of 100 and line of 10, stepping forward ends at 900. From
// 895 a line would reach 905 and is cut to 900; from 5 a line back would reach -5 and is cut to 0.
// Each case also checks that a press takes the capture and starts the repeat timer, and that the
// release gives both up.
TEST_F(PnScrollTest, ArrowsStepTrackPagesAndTheEndsHold) {
    Make(1);
    struct Case {
        i32 start;
        PnPoint at;
        i32 want;
        int part;
    } cases[] = {
        {0, {8, 190}, 10, PN_SCROLL_SECOND_ARROW},
        {895, {8, 190}, 900, PN_SCROLL_SECOND_ARROW},   // stops at range - page
        {5, {8, 5}, 0, PN_SCROLL_FIRST_ARROW},
        {0, {8, 100}, 100, PN_SCROLL_TRACK_AFTER},      // below the thumb: a page
        {500, {8, 20}, 400, PN_SCROLL_TRACK_BEFORE},    // thumb at 100..116
        {850, {8, 180}, 900, PN_SCROLL_TRACK_AFTER},
        {950, {8, 20}, 850, PN_SCROLL_TRACK_BEFORE},    // backwards steps keep no upper limit
        {950, {8, 5}, 940, PN_SCROLL_FIRST_ARROW},
    };
    for (const Case& c : cases) {
        SetValue(c.start);
        // Cleared after SetValue, so the log holds only what the press and the release report.
        g_finals.clear();
        Down(c.at);
        EXPECT_EQ(m_bar->GetPressed(), c.part) << c.start;
        EXPECT_EQ(m_bar->GetPosition(), c.want) << c.start;
        EXPECT_EQ(m_value, c.want) << c.start;
        EXPECT_NE(m_bar->GetRepeatTimer(), 0u);
        EXPECT_EQ(CControl::GetCapture(), m_bar);
        Up();
        EXPECT_EQ(m_bar->GetPressed(), 0);
        EXPECT_EQ(m_bar->GetRepeatTimer(), 0u);
        EXPECT_EQ(CControl::GetCapture(), nullptr);
        EXPECT_EQ(g_finals, (std::vector<int>{0, 0, 1}));   // the step, the press, the release
    }
    // A step from the timer keeps going and holds at the end.
    SetValue(880);
    Down({8, 190});
    EXPECT_EQ(m_value, 890);
    // Calls the timer's function by hand, so no time has to pass: the first step goes from 890 to
    // 900, the second has nowhere to go.
    CScrollBar::Step(m_bar, m_bar->GetRepeatTimer());
    CScrollBar::Step(m_bar, m_bar->GetRepeatTimer());
    EXPECT_EQ(m_value, 900);
    Up();
}

TEST_F(PnScrollTest, HoldingAnArrowRepeatsThroughThePump) {
    Make(1);
    Down({8, 190});
    EXPECT_EQ(m_value, 10);
    const u32 timer = m_bar->GetRepeatTimer();
    ASSERT_TRUE(PnTimerExists(timer));
    // Steps of 10 come while the pump runs, no faster than one every 100 ms.
    u32 start = TimeGetSystemMs();
    // The time limit ends the loop if no step ever comes; the checks below then fail instead of
    // the test hanging.
    while (m_value < 30 && TimeGetSystemMs() - start < TEST_WAIT_MS)
        PanelPumpMessages(0);
    const u32 elapsed = TimeGetSystemMs() - start;
    EXPECT_GE(m_value, 30);
    // One step is allowed on top of the elapsed periods, since the timer was started before the
    // clock was read. After 210 ms the limit is 10 + 10 x (2 + 1) = 40.
    EXPECT_LE(m_value, i32(10 + 10 * (elapsed / 100 + 1))) << elapsed << " ms";
    Up();
    EXPECT_FALSE(PnTimerExists(timer));
    const i32 held = m_value;
    start = TimeGetSystemMs();
    // 150 ms is longer than one 100 ms period, so a timer still running would show as a changed
    // value.
    while (TimeGetSystemMs() - start < 150)
        PanelPumpMessages(0);
    EXPECT_EQ(m_value, held);
}

// The panel is released while the arrow is still held, with no mouse-up to end the repeat. The
// timer's function is handed the bar, so a timer that outlived it would step a destroyed object.
TEST_F(PnScrollTest, DestroyingARepeatingBarStopsItsTimer) {
    Make(1);
    Down({8, 190});
    const u32 timer = m_bar->GetRepeatTimer();
    ASSERT_TRUE(PnTimerExists(timer));
    PanelRelease(m_panel);
    m_panel = nullptr;
    EXPECT_FALSE(PnTimerExists(timer));
}

TEST_F(PnScrollTest, DraggingTheThumb) {
    Make(1);
    Down({8, 20});   // grabbed 4 pixels into the thumb
    EXPECT_EQ(m_bar->GetPressed(), PN_SCROLL_THUMB);
    EXPECT_EQ(m_bar->GetRepeatTimer(), 0u);
    EXPECT_EQ(m_value, 0);   // no step for the thumb
    // Less the 4 pixels of the grab and the 16 of the arrow, the thumb is 84 pixels down the
    // track: 84 x 1000 / 168 = 500.
    m_bar->OnMouseMove(0, {8, 16 + 4 + 84});
    EXPECT_EQ(m_value, 500);
    m_bar->OnMouseMove(0, {8, 400});
    EXPECT_EQ(m_value, 900);   // the bottom is range - page
    m_bar->OnMouseMove(0, {8, -50});
    EXPECT_EQ(m_value, 0);
    Up();
    EXPECT_EQ(g_finals.back(), 1);
    m_bar->OnMouseMove(0, {8, 100});   // not pressed: nothing
    EXPECT_EQ(m_value, 0);
    // With a large range the position is exact.
    PnScrollBarSetRange(m_bar, 100000000, 10000000, 1);
    Down({8, 20});
    // The same 84 pixels: 84 x 100,000,000 / 168 is 50,000,000 exactly, but the product does not
    // fit in 32 bits.
    m_bar->OnMouseMove(0, {8, 16 + 4 + 84});
    EXPECT_EQ(m_value, 50000000);
    Up();
}

TEST_F(PnScrollTest, WheelAndDoubleClick) {
    Make(1);
    // One notch moves 60, not a multiple of the page, and reports once with final set, as there is
    // no release to wait for. Two notches back from 60 would give -60 and stop at 0.
    m_bar->OnMouseWheel(-120, 0, {8, 100});
    EXPECT_EQ(m_value, 60);
    EXPECT_EQ(g_finals, std::vector<int>{1});
    m_bar->OnMouseWheel(240, 0, {8, 100});
    EXPECT_EQ(m_value, 0);
    SetValue(880);
    m_bar->OnMouseWheel(-120, 0, {8, 100});
    EXPECT_EQ(m_value, 900);
    // A double click on an arrow: the press, then the double click acting as one.
    SetValue(0);
    Down({8, 190});
    // Windows sends a double click in place of the second press, so a bar that ignored it would
    // lose every other step of fast clicking.
    m_bar->OnDoubleClick(PN_BUTTON_LEFT, 0, {8, 190});
    EXPECT_EQ(m_value, 20);
    Up();
    // Other buttons do nothing.
    m_bar->OnMouseDown(PN_BUTTON_RIGHT, 0, {8, 190});
    EXPECT_EQ(m_value, 20);
    EXPECT_EQ(m_bar->GetPressed(), 0);
}

TEST_F(PnScrollTest, ARangeBelowThePageStaysAtZero) {
    Make(1);
    // Range minus page is -50 here. Taken as the upper limit it would push the position below 0,
    // so arrows, track, dragging and wheel must all leave it at 0.
    PnScrollBarSetRange(m_bar, 50, 100, 10);
    for (PnPoint p : {PnPoint{8, 190}, PnPoint{8, 5}, PnPoint{8, 150}}) {
        Down(p);
        Up();
        EXPECT_EQ(m_value, 0) << p.y;
    }
    Down({8, 40});
    m_bar->OnMouseMove(0, {8, 190});
    Up();
    EXPECT_EQ(m_value, 0);
    m_bar->OnMouseWheel(-120, 0, {8, 100});
    EXPECT_EQ(m_value, 0);
}

TEST_F(PnScrollTest, InputThroughTheWindowReachesTheBar) {
    Make(1);
    PortWnd w = PanelGetWindow(m_panel);
    // The bar's own point (8, 190), on the second arrow, shifted by the bar's place in the panel;
    // injected input takes screen coordinates.
    PortPoint p = {10 + 8, 10 + 190};
    PortWindowClientToScreen(w, &p);
    PortInputSendMouseMove(p.x, p.y);
    PortInputSendButton(0, true);
    EXPECT_TRUE(TestWaitUntil([&] {
        PanelPumpMessages(0);
        // At least 10 rather than exactly 10, because the repeat timer may add steps while the
        // pump runs.
        return m_value >= 10;
    })) << m_value;
    PortInputSendButton(0, false);
    EXPECT_TRUE(TestWaitUntil([&] {
        PanelPumpMessages(0);
        return m_bar->GetPressed() == 0;
    }));
    EXPECT_EQ(m_bar->GetPressed(), 0);
    EXPECT_EQ(m_bar->GetRepeatTimer(), 0u);
}

namespace {

// One pixel to check, relative to the bar's top left corner; the text only names it in a failure
// message.
struct Expect {
    i32 x, y;
    PnColor want;
    const char* what;
};

// Paints the bar through its panel's painter and checks pixels of it.
void CheckPixels(CScrollBar* bar, const std::vector<Expect>& probes, u32 scheme) {
    IPainter* p = bar->GetPainter();
    bar->Paint(p);
    bar->ReleasePainter(p);
    const CGdiSurface* s = p->GetDC()->Surface();
    const PnPoint at = bar->GetWindowOffset();
    for (const Expect& e : probes)
        EXPECT_EQ(PnTestPixel(s, at.x + e.x, at.y + e.y), e.want)
            << "scheme " << scheme << ": " << e.what << " at " << e.x << "," << e.y;
}

}  // namespace

TEST_F(PnScrollTest, EachSchemePaintsTheBarInItsColours) {
    Make(1);
    for (u32 s = 0; s < PN_COLOR_SCHEME_COUNT; ++s) {
        PanelSetColorScheme(s);
        const PnColor c = PanelGetColor(0), a = PanelGetColor(4);
        const PnColor track = PnColorScale(c, 2, 3);
        const PnColor light = PnColorScale(c, 170, 99), dark = PnColorScale(c, 41, 99);
        const PnColor bevelLight = PnColorScale(c, 143, 99), bevelDark = PnColorScale(c, 41, 99);
        // The presses at the end of the previous round left the value at 10, while the probes
        // below expect the thumb at 16..32.
        SetValue(0);
        CheckPixels(m_bar,
                    {
                        {8, 100, track, "track"},
                        {0, 100, PnColorScale(track, 41, 99), "track, sunken left edge"},
                        {15, 100, PnColorScale(track, 143, 99), "track, light right edge"},
                        {0, 20, bevelLight, "thumb, raised left edge"},
                        {15, 20, bevelDark, "thumb, right edge"},
                        {8, 16, bevelLight, "thumb, top edge"},
                        {8, 31, bevelDark, "thumb, bottom edge"},
                        {5, 24, c, "thumb face"},
                        {0, 8, bevelLight, "up arrow, left edge"},
                        {15, 8, bevelDark, "up arrow, right edge"},
                        {2, 2, c, "up arrow face"},
                        {8, 9, a, "up triangle"},
                        {8, 12, light, "up triangle, base"},
                        {6, 8, dark, "up triangle, left side"},
                        {10, 8, light, "up triangle, right side"},
                        {8, 191, a, "down triangle"},
                        {8, 188, dark, "down triangle, top"},
                        {6, 192, dark, "down triangle, left side"},
                        {10, 192, light, "down triangle, right side"},
                        {8, 199, bevelDark, "down arrow, bottom edge"},
                    },
                    s);
        // Pressed parts are sunken.
        Down({8, 190});
        m_bar->OnMouseMove(0, {8, 190});
        CheckPixels(m_bar, {{0, 190, bevelDark, "pressed down arrow, left edge"}}, s);
        Up();
        Down({8, 20});
        // The arrow press moved the position to 10, which shifts the thumb by one pixel to 17..33,
        // so row 20 still hits it. Pressed, its light and dark edges change places.
        CheckPixels(m_bar, {{0, 20, bevelDark, "pressed thumb, left edge"}, {15, 20, bevelLight, "pressed thumb"}},
                    s);
        Up();
    }
    // Nothing is drawn outside the bar.
    IPainter* p = m_bar->GetPainter();
    m_bar->Paint(p);
    m_bar->ReleasePainter(p);
    // A depth of 0 shows that each clip pushed while painting was popped again; one left over
    // would cut off whatever is painted next.
    EXPECT_EQ(p->GetDC()->ClipDepth(), 0u);
}

TEST_F(PnScrollTest, HorizontalArrowsPointSideways) {
    Make(0);
    PanelSetColorScheme(1);
    const PnColor c = PanelGetColor(0), a = PanelGetColor(4);
    const PnColor light = PnColorScale(c, 170, 99), dark = PnColorScale(c, 41, 99);
    // Here x runs along the bar: left arrow 0..16, thumb 16..32, right arrow 184..200.
    CheckPixels(m_bar,
                {
                    {7, 8, a, "left triangle"},
                    {12, 8, light, "left triangle, right side"},
                    {8, 6, dark, "left triangle, upper side"},
                    {192, 8, a, "right triangle"},
                    {188, 8, dark, "right triangle, left side"},
                    {192, 10, light, "right triangle, lower side"},
                    {20, 0, PnColorScale(c, 143, 99), "thumb top edge"},
                },
                1);
    Down({190, 8});
    EXPECT_EQ(m_value, 10);
    Up();
    // At position 10 the thumb ends at 33, so 100 is on the track after it and adds a page: 10 +
    // 100.
    Down({100, 8});
    EXPECT_EQ(m_value, 110);
    Up();
}

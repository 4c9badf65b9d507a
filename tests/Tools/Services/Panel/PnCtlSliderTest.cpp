// The slider and the range slider in a panel: the track geometry, values
// set by real clicks and drags, the thumbs the range slider picks, the
// bound floats, notifications and the pixels of track and thumbs.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include "Tools/Services/Panel/PnCtlSlider.h"
#include "Tools/Services/Panel/PnCtlSliderRange.h"
#include "Tools/Services/Panel/PnCtlSpinner.h"

#include <cmath>

using namespace NPanel;

namespace {

using Notes = std::vector<std::string>;

// A mouse script in the control's own coordinates: press at x, move through
// the rest, release at the last (press and release at x when alone).
struct Drag {
    // Must hold at least one column, since the press reads the first without a check.
    std::vector<i32> xs;
};

// A panel 300 x 60 with the control "s" at (10, 10), 200 x 20: a track of
// 182 pixels, so that with limits (0, 182) a value is its thumb's x and the
// value under column x is x - 9.
class PnSliderTest : public PnCtlFixture {
protected:
    // Open and Finish stand on either side of the call that adds the control, so each test picks
    // its own type, limits and binding before "s" is placed and laid out.
    void Open() {
        OpenPanel(300, 60);
    }
    void Finish() {
        Place("s", 10, 10, 200, 20);
        Layout();
    }
    CControl* Control() { return PanelFromHandle(m_panel)->FindControl("s"); }
    void Run(const Drag& d, u32 button = 0) {
        // 10 is the control's left edge in the panel and 20 its middle row, so column 100 is
        // pressed at panel x 110.
        MoveTo({10 + d.xs.front(), 20});
        Button(true, button);
        for (size_t i = 1; i < d.xs.size(); ++i)
            MoveTo({10 + d.xs[i], 20});
        Button(false, button);
    }
};

}  // namespace

TEST(PnSliderGeometry, ValueToXAndBack) {
    // The thumb travels over w - 18 pixels: 5 in 0..10 at width 118 is half of 100, so 50. The
    // result is rounded: over a single pixel, 1 of 3 gives 0 and 2 of 3 gives 1. Values outside
    // the limits stop at the ends; equal limits or a width of 18 or less give 0.
    struct Case {
        float v, lo, hi;
        i32 w;
        i32 x;
    } toX[] = {
        {5, 0, 10, 118, 50},  {0, 0, 10, 118, 0},     {10, 0, 10, 118, 100}, {-3, 0, 10, 118, 0},
        {42, 0, 10, 118, 100}, {1, 0, 3, 19, 0},      {2, 0, 3, 19, 1},      {5, 0, 10, 18, 0},
        {5, 0, 10, 10, 0},    {5, 5, 5, 118, 0},      {-1, -2, 2, 58, 10},   {0.5f, 0, 1, 21, 2},
    };
    for (const Case& c : toX)
        EXPECT_EQ(ISlider::ValueToX(c.v, c.lo, c.hi, c.w), c.x) << c.v << " in " << c.lo << ".." << c.hi << " w " << c.w;
    // The way back first takes off 9, half the thumb's width: x 59 is 50 of 100 pixels, so 50.
    // With no track left the middle of the limits comes back, as 6 for 4..8 at width 10.
    struct Back {
        i32 x;
        float lo, hi;
        i32 w;
        float v;
    } toV[] = {
        {9, 0, 100, 118, 0},   {59, 0, 100, 118, 50}, {109, 0, 100, 118, 100}, {-40, 0, 100, 118, 0},
        {500, 0, 100, 118, 100}, {3, 0, 100, 18, 50},  {17, 4, 8, 10, 6},       {60, 5, 5, 118, 5},
        {9, -1, 1, 218, -1},   {109, -1, 1, 218, 0},
    };
    for (const Back& c : toV)
        EXPECT_FLOAT_EQ(ISlider::XToValue(c.x, c.lo, c.hi, c.w), c.v) << c.x << " w " << c.w;
}

TEST(PnSliderGeometry, LimitsFromCallersAreCheckedAndInvertedOnesAssert) {
    const float nan = std::nanf("");
    const float inf = INFINITY;
    // Equal limits are the case that parts the two checks: a slider accepts them, a spinner needs
    // a real span. Both refuse inverted limits, NaN and infinity.
    struct Case {
        float lo, hi;
        bool slider, spinner;
    } cases[] = {{0, 1, true, true}, {1, 1, true, false}, {2, 1, false, false},
                 {nan, 1, false, false}, {0, inf, false, false}};
    for (const Case& c : cases)
    {
        EXPECT_EQ(PanelSliderLimitsValid(c.lo, c.hi), c.slider) << c.lo << ".." << c.hi;
        EXPECT_EQ(PanelSpinnerLimitsValid(c.lo, c.hi), c.spinner) << c.lo << ".." << c.hi;
    }
    // The delete frees the control in case the assert lets it through.
    EXPECT_ENGINE_ASSERT(delete ISlider::Create(2, 1, nullptr), "minValue <= maxValue");
    // NaN <= 1 is false, so a NaN minimum trips the same assert as an inverted pair.
    EXPECT_ENGINE_ASSERT(delete ISliderRange::Create(nan, 1, nullptr), "minValue <= maxValue");
}

TEST_F(PnSliderTest, ClicksAndDragsSetTheBoundValue) {
    // With limits 0 to 182, column 100 gives 91. The press and each move report s:0 even when the
    // value stays put, as on the move from 250 to 280 or with equal limits; the release adds s:1.
    struct Case {
        const char* name;
        float lo, hi;
        bool bound;
        Drag drag;
        u32 button;
        float value;
        Notes notes;
    } cases[] = {
        {"click at the left end", 0, 182, true, {{9}}, 0, 0, {"s:0", "s:1"}},
        {"click in the middle", 0, 182, true, {{100}}, 0, 91, {"s:0", "s:1"}},
        {"drag right", 0, 182, true, {{50, 60, 70}}, 0, 61, {"s:0", "s:0", "s:0", "s:1"}},
        {"drag beyond the end (captured)", 0, 182, true, {{50, 250, 280}}, 0, 182, {"s:0", "s:0", "s:0", "s:1"}},
        {"drag beyond the start", -1, 1, true, {{100, -5}}, 0, -1, {"s:0", "s:0", "s:1"}},
        {"right button", 0, 182, true, {{100}}, 1, 7, {}},
        {"no binding", 0, 182, false, {{30}}, 0, 21, {"s:0", "s:1"}},
        {"equal limits", 4, 4, true, {{150}}, 0, 4, {"s:0", "s:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        float bound = 7;
        PanelAddSlider(m_panel, "s", nullptr, c.lo, c.hi, c.bound ? &bound : nullptr);
        Finish();
        auto* s = static_cast<ISlider::CSlider*>(Control());
        EXPECT_EQ(s->GetKind(), PN_KIND_SLIDER);
        // The bound value is taken over unclamped: with limits -1 to 1 or 4 to 4 the slider still
        // reads 7 until the first press. Without a binding it starts at the lower limit.
        EXPECT_FLOAT_EQ(s->GetValue(), c.bound ? 7 : c.lo);
        Run(c.drag, c.button);
        EXPECT_FLOAT_EQ(s->GetValue(), c.value);
        // In the unbound case the local float was never handed over, so it must keep its 7.
        EXPECT_FLOAT_EQ(bound, c.bound ? c.value : 7);
        EXPECT_EQ(s_notes, c.notes);
        EXPECT_EQ(s->IsDragging(), 0);
        EXPECT_EQ(CControl::GetCapture(), nullptr);
        // A left press takes the focus and the release leaves it there, which is why it is dropped
        // before the panel goes. The right-button case, the one without notes, never gets it.
        EXPECT_EQ(CControl::GetFocus(), c.notes.empty() ? nullptr : s);
        CControl::SetFocus(nullptr);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

TEST_F(PnSliderTest, RefreshReadsTheBindingAndSetValueNotifies) {
    Open();
    float bound = 10;
    PanelAddSlider(m_panel, "s", nullptr, 0, 182, &bound);
    Finish();
    auto* s = static_cast<ISlider::CSlider*>(Control());
    bound = 33;
    // The slider works on its own copy, so the 33 written to the float stays unseen until the
    // refresh.
    EXPECT_FLOAT_EQ(s->GetValue(), 10);
    PanelRefresh(m_panel, "s");
    EXPECT_FLOAT_EQ(s->GetValue(), 33);
    // SetValue writes through to the bound float and passes its second argument on as the number
    // in the note.
    s->SetValue(12, 1);
    EXPECT_FLOAT_EQ(bound, 12);
    EXPECT_EQ(s_notes, Notes{"s:1"});
}

TEST_F(PnSliderTest, PaintsTheTrackAndTheOpenThumb) {
    for (float value : {0.0f, 91.0f, 182.0f, 500.0f}) {
        SCOPED_TRACE(value);
        Open();
        float bound = value;
        PanelAddSlider(m_panel, "s", nullptr, 0, 182, &bound);
        Finish();
        const CGdiSurface* s = PaintAll();
        const i32 m = 10, X = 10, Y = 10;   // middle row; the control's origin
        // The left column of the thumb. A value of 500 is drawn at 182, just like the maximum.
        const i32 b = value > 182 ? 182 : i32(value);
        const PnColor grey = 0xFF646464u, black = 0xFF000000u, back = PanelGetColor(8), groove = PanelGetColor(4);
        // The track's bevel, sunken: dark above, light below, away from the thumb.
        const i32 away = b < 100 ? 150 : 40;
        EXPECT_EQ(Px(s, X + away, Y + m - 1), PnColorScale(0x60606060u, 41, 99));
        EXPECT_EQ(Px(s, X + away, Y + m + 1), PnColorScale(0x60606060u, 143, 99));
        EXPECT_EQ(Px(s, X + away, Y + m), groove);
        EXPECT_EQ(Px(s, X + 1, Y + m), b == 0 ? black : groove);   // the thumb's inner edge at b + 1
        // 198 is 182 + 16, the right inner edge of a thumb at the far end; for other positions the
        // groove shows here.
        EXPECT_EQ(Px(s, X + 198, Y + m), b == 182 ? black : groove);
        // The groove ends at w - 2; the thumb at the right end covers the bevel.
        EXPECT_EQ(Px(s, X + 199, Y + m), b == 182 ? grey : PnColorScale(0x60606060u, 143, 99));
        EXPECT_EQ(Px(s, X + away, Y + m - 3), back);
        // Offsets count from the thumb's left column and the middle row. The grey outline lacks
        // its corners, so (0, -4) is background; black lies inside it, and in the centre groove
        // and background show through.
        struct Pix {
            i32 dx, dy;
            PnColor c;
        } thumb[] = {
            {1, -4, grey},  {16, -4, grey}, {1, 4, grey},    {16, 4, grey},  {0, -3, grey},  {0, 3, grey},
            {17, -3, grey}, {17, 3, grey},  {1, -2, black},  {1, 2, black},  {16, -2, black}, {16, 2, black},
            {2, -1, black}, {15, -1, black}, {2, 1, black},  {15, 1, black}, {8, 0, groove}, {8, -2, back},
            {8, 2, back},   {0, -4, back},  {17, 4, back},   {8, -5, back},
        };
        for (const Pix& p : thumb)
            EXPECT_EQ(Px(s, X + b + p.dx, Y + m + p.dy), p.c) << p.dx << "," << p.dy;
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

TEST_F(PnSliderTest, RangeSliderPicksTheThumbsItDrags) {
    using namespace ISliderRange;
    // A press outside the pair moves the nearer thumb to the pointer, if the thumbs are far enough
    // apart. A press between them shifts both by the pointer's way: pressed at value 70 and moved
    // to 80, 50 and 100 become 60 and 110.
    struct Case {
        const char* name;
        float low, high;
        Drag drag;     // columns; value = column - 9
        int mode;      // while the button is down
        // Thumbs 3 apart are joined at the high value before they move: 50 and 53 shifted by 10
        // give 63 twice, not 60 and 63. With both at 50, a press at value 52 takes the two
        // together, while one at 55 takes the high thumb alone and sets it to 55.
        float wantLow, wantHigh;
        // The press and each move count one, the release one more: {29, 19} makes 3 and {64} makes
        // 2.
        size_t notes;
    } cases[] = {
        {"left of a low thumb far from high: low only", 50, 100, {{29, 19}}, DRAG_LOW, 10, 100, 3},
        {"low dragged past high stops at high", 50, 100, {{29, 150}}, DRAG_LOW, 100, 100, 3},
        {"right of the high thumb: high only", 50, 100, {{159, 199}}, DRAG_HIGH, 50, 182, 3},
        {"high dragged below low stops at low", 50, 100, {{159, 20}}, DRAG_HIGH, 50, 50, 3},
        {"between: both keep their distance", 50, 100, {{79, 89}}, DRAG_BOTH, 60, 110, 3},
        {"both against the maximum", 50, 100, {{79, 200}}, DRAG_BOTH, 132, 182, 3},
        {"both against the minimum", 50, 100, {{79, 0}}, DRAG_BOTH, 0, 50, 3},
        {"3 apart, 1 left of low: joined at high", 50, 53, {{58, 68}}, DRAG_BOTH, 63, 63, 3},
        {"3 apart, between: joined at high", 50, 53, {{60, 70}}, DRAG_BOTH, 63, 63, 3},
        {"right of high but near low: joined", 50, 50, {{61, 71}}, DRAG_BOTH, 60, 60, 3},
        {"right of high, 5 from low: high", 50, 50, {{64}}, DRAG_HIGH, 50, 55, 2},
        {"between, released in place", 50, 100, {{79}}, DRAG_BOTH, 50, 100, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        float pair[2] = {c.low, c.high};
        PanelAddSliderRange(m_panel, "s", nullptr, 0, 182, pair);
        Finish();
        auto* r = static_cast<CSliderRange*>(Control());
        EXPECT_EQ(r->GetKind(), PN_KIND_SLIDER);
        // The script is written out instead of calling Run, because mode and capture have to be
        // read while the button is down; the release resets both.
        MoveTo({10 + c.drag.xs.front(), 20});
        Button(true);
        EXPECT_EQ(r->GetMode(), c.mode);
        EXPECT_EQ(CControl::GetCapture(), r);
        for (size_t i = 1; i < c.drag.xs.size(); ++i)
            MoveTo({10 + c.drag.xs[i], 20});
        Button(false);
        EXPECT_EQ(r->GetMode(), DRAG_NONE);
        EXPECT_EQ(CControl::GetCapture(), nullptr);
        EXPECT_FLOAT_EQ(r->GetLow(), c.wantLow);
        EXPECT_FLOAT_EQ(r->GetHigh(), c.wantHigh);
        EXPECT_FLOAT_EQ(pair[0], c.wantLow);
        EXPECT_FLOAT_EQ(pair[1], c.wantHigh);
        // The final s:1 must come last and just once, so the other notes are filled in as s:0
        // before it.
        Notes want(c.notes - 1, "s:0");
        want.push_back("s:1");
        EXPECT_EQ(s_notes, want);
        // Moving afterwards changes nothing.
        MoveTo({10 + 5, 20});
        EXPECT_EQ(s_notes.size(), c.notes);
        CControl::SetFocus(nullptr);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

TEST_F(PnSliderTest, RangeSliderWithoutBindingRightButtonAndRefresh) {
    Open();
    PanelAddSliderRange(m_panel, "s", nullptr, -5, 5, nullptr);
    Finish();
    auto* r = static_cast<ISliderRange::CSliderRange*>(Control());
    // With nothing bound the pair starts at the limits themselves, so the span covers the whole
    // track.
    EXPECT_FLOAT_EQ(r->GetLow(), -5);
    EXPECT_FLOAT_EQ(r->GetHigh(), 5);
    Run({{100, 120}}, 1);
    EXPECT_TRUE(s_notes.empty());
    r->SetValue(-1, 2, 1);
    PanelRefresh(m_panel, "s");   // nothing bound: the pair stays
    EXPECT_FLOAT_EQ(r->GetLow(), -1);
    EXPECT_FLOAT_EQ(r->GetHigh(), 2);
    EXPECT_EQ(s_notes, Notes{"s:1"});

    float pair[2] = {1, 2};
    // "t" is neither placed nor laid out: a refresh reads the bound pair without needing either.
    PanelAddSliderRange(m_panel, "t", nullptr, 0, 10, pair);
    pair[0] = 3;
    pair[1] = 4;
    PanelRefresh(m_panel, "t");
    auto* t = static_cast<ISliderRange::CSliderRange*>(PanelFromHandle(m_panel)->FindControl("t"));
    EXPECT_FLOAT_EQ(t->GetLow(), 3);
    EXPECT_FLOAT_EQ(t->GetHigh(), 4);
}

TEST_F(PnSliderTest, RangeSliderPaintsTheSpanAndBothThumbs) {
    Open();
    // A value is its thumb's left column here: the low thumb covers 40 to 57 and the high one 120
    // to 137. Columns 20 and 170 therefore lie outside both, and 90 lies on the open span between
    // them.
    float pair[2] = {40, 120};
    PanelAddSliderRange(m_panel, "s", nullptr, 0, 182, pair);
    Finish();
    const CGdiSurface* s = PaintAll();
    const i32 m = 10, X = 10, Y = 10, xl = 40, xh = 120;
    // The roles differ from the plain slider: colour 4, the whole groove there, fills just the
    // span here, and colour 0 the groove on either side.
    const PnColor face = PanelGetColor(0), accent = PanelGetColor(4), grey = 0xFF646464u, black = 0xFF000000u;
    // The thumbs point at each other, with their backs at xl and xh + 17. Both tips are 9 columns
    // in, at 49 and 129, the columns that stand for the values 40 and 120 when clicked.
    struct Pix {
        const char* what;
        i32 x, y;
        PnColor c;
    } pixels[] = {
        {"groove left of the span", 20, m, face},
        {"groove right of the span", 170, m, face},
        {"span", 90, m, accent},
        {"span's end under the high thumb's back", xh + 17, m - 4, black},
        {"low thumb's back edge", xl, m, black},
        {"low thumb's tip", xl + 9, m, black},
        {"inside the low thumb", xl + 3, m, face},
        {"inside the low thumb, above the middle", xl + 2, m - 1, face},
        {"high thumb's tip", xh + 9, m, black},
        {"inside the high thumb", xh + 14, m, face},
        {"grey above the span", 90, m - 5, grey},
        {"grey below the span", 90, m + 4, grey},
        {"grey above, at the low end", xl + 1, m - 5, grey},
        {"grey above, at the high end", xh + 16, m - 5, grey},
        {"nothing above the grey", 90, m - 6, PanelGetColor(8)},
        {"track bevel above the groove", 20, m - 1, PnColorScale(0x60606060u, 41, 99)},
        {"track bevel below the groove", 20, m + 1, PnColorScale(0x60606060u, 143, 99)},
    };
    for (const Pix& p : pixels)
        EXPECT_EQ(Px(s, X + p.x, Y + p.y), p.c) << p.what;
}

// The spinner and the knob in a panel: arrow keys and vertical drags on the
// bound floats, the shown (cut) value against the bound one, notifications,
// and the pixels of the spinner's box and of the knob's face and pointer.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include "Core/Basics/StrFmt.h"
#include "Tools/Services/Panel/PnCtlKnob.h"
#include "Tools/Services/Panel/PnCtlSpinner.h"

#include <cmath>
#include <cstdio>
#include <functional>

using namespace NPanel;

namespace {

using Notes = std::vector<std::string>;

// Goes through FormatValue, so the cases compare the text as the box displays it, cut decimals
// included, not the float behind it.
std::string Shown(const ISpinner::CSpinner* s) {
    wchar text[96];
    s->FormatValue(text, 96);
    return TestUtf8(text);
}

// A panel 300 x 400 with one control "c" at (10, 250), 100 x 100 (a knob)
// or 80 x 20 (a spinner): room above for drags of 200 pixels.
class PnValueCtlTest : public PnCtlFixture {
protected:
    // Looks the control up by id at each call. Callers cast the result statically, so the cast
    // must match the opener they used: CSpinner after Spinner(), CKnob after Knob().
    CControl* Control() { return PanelFromHandle(m_panel)->FindControl("c"); }
    // Opens a new panel each time and overwrites m_panel, so a test that loops over cases must
    // call Close() before the next one. Layout() runs last and clears s_notes, so a case starts
    // with an empty record.
    void Spinner(float* bound, float lo, float hi, u32 decimals) {
        OpenPanel(300, 400);
        PanelAddSpinner(m_panel, "c", nullptr, bound, lo, hi, decimals);
        Place("c", 10, 250, 80, 20);
        Layout();
    }
    void Knob(float* bound, i32 size = 100) {
        OpenPanel(300, 400);
        PanelAddKnob(m_panel, "c", nullptr, bound);
        Place("c", 10, 250, size, size);
        Layout();
    }
    // Left-button drag from (x, y) by dy in steps (panel coordinates).
    void DragBy(i32 x, i32 y, i32 dy, int steps = 4) {
        // The pointer must be over the control before the press. The steps use integer division
        // but end exactly on dy: -50 in four steps gives -12, -25, -37, -50. MoveTo pumps the
        // messages after each step, so the moves arrive one by one.
        MoveTo({x, y});
        Button(true);
        for (int i = 1; i <= steps; ++i)
            MoveTo({x, y + dy * i / steps});
        Button(false);
    }
    // Takes the focus away before the control is released with its panel. The null m_panel keeps
    // TearDown from releasing the same panel again.
    void Close() {
        CControl::SetFocus(nullptr);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
};

}  // namespace

TEST_F(PnValueCtlTest, SpinnerKeys) {
    struct Case {
        const char* name;
        float start;
        u32 vk;
        bool handled;
        float bound;
        std::string shown;
    } cases[] = {
        {"up at the maximum keeps it", 1, VK_UP, true, 1, "1.00"},
        {"right steps up", 0.5f, VK_RIGHT, true, 0.51f, "0.51"},
        {"down at the minimum keeps it", 0, VK_DOWN, true, 0, "0.00"},
        {"left steps down", 0.5f, VK_LEFT, true, 0.49f, "0.49"},
        {"the binding gets the value, the box shows it cut", 0.259f, VK_UP, true, 0.269f, "0.26"},
        {"other keys are not the spinner's", 0.5f, VK_HOME, false, 0.5f, "0.50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float bound = c.start;
        Spinner(&bound, 0, 1, 2);
        auto* s = static_cast<ISpinner::CSpinner*>(Control());
        EXPECT_EQ(s->GetKind(), PN_KIND_OTHER);
        CControl::SetFocus(s);
        Key(c.vk);
        EXPECT_FLOAT_EQ(bound, c.bound);
        EXPECT_EQ(Shown(s), c.shown);
        // A handled key notifies once as final, even when the value is already at its limit and
        // stays there. The key's release adds nothing.
        EXPECT_EQ(s_notes, c.handled ? Notes{"c:1"} : Notes{});
        Close();
    }
}

TEST_F(PnValueCtlTest, SpinnerStepsThroughEveryValueWithTheKeys) {
    // 0.57 as a float is a hair below 0.57: cut naively it would show 0.56,
    // and Up from 0.56 would come back to 0.56.
    float bound = 0;
    Spinner(&bound, 0, 1, 2);
    auto* s = static_cast<ISpinner::CSpinner*>(Control());
    CControl::SetFocus(s);
    char want[16];
    for (int i = 1; i <= 100; ++i) {
        Key(VK_UP);
        // The expected text is built from integers, so no float error can enter it: 57 gives
        // "0.57" and 100 gives "1.00".
        std::snprintf(want, sizeof want, "%d.%02d", i / 100, i % 100);
        // Stops at the first mismatch, because one lost step would shift the values after it too.
        ASSERT_EQ(Shown(s), want) << "after " << i;
    }
    // Starts at 99, since the first Down already leaves 1.00.
    for (int i = 99; i >= 0; --i) {
        Key(VK_DOWN);
        std::snprintf(want, sizeof want, "%d.%02d", i / 100, i % 100);
        ASSERT_EQ(Shown(s), want) << "down to " << i;
    }
    EXPECT_EQ(s_notes.size(), 200u);
}

// A drag of 300 pixels covers the whole range, upwards being positive: value = start - dy / 300 *
// (hi - lo). So 100 down from 0.5 gives 0.1667, cut to 0.16, and 40 down in -10..10 gives -2.667,
// cut to -2.6.
TEST_F(PnValueCtlTest, SpinnerDrags) {
    struct Case {
        const char* name;
        float lo, hi;
        u32 decimals;
        float start;
        i32 dy;
        float bound;
        std::string shown;
    } cases[] = {
        {"150 up from 0 is half the range", 0, 1, 2, 0, -150, 0.5f, "0.50"},
        {"up beyond the range stops at the maximum", 0, 1, 2, 0.5f, -200, 1, "1.00"},
        {"100 down from 0.5: shown cut", 0, 1, 2, 0.5f, 100, 0.16f, "0.16"},
        {"down beyond the minimum", 0, 1, 2, 0.5f, 200, 0, "0.00"},
        {"no decimals", -10, 10, 0, 0, -15, 1, "1"},
        {"negative values are cut toward zero", -10, 10, 1, 0, 40, -2.6f, "-2.6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float bound = c.start;
        Spinner(&bound, c.lo, c.hi, c.decimals);
        auto* s = static_cast<ISpinner::CSpinner*>(Control());
        // While dragging the binding gets the value itself; the release sets
        // the shown value again, so the binding ends with the cut one.
        MoveTo({50, 260});
        Button(true);
        MoveTo({50, 260 + c.dy / 2});
        // Uses the same truncated dy / 2 as the move above. For dy -15 that is -7 pixels, so the
        // binding holds 7 / 300 * 20 = 0.467 in mid-drag, although no decimals are shown.
        const float half = c.start - float(c.dy / 2) / 300 * (c.hi - c.lo);
        // The limits apply during the drag too, not just at the release.
        EXPECT_NEAR(bound, half < c.lo ? c.lo : half > c.hi ? c.hi : half, 1e-6);
        for (int i = 3; i <= 4; ++i)
            MoveTo({50, 260 + c.dy * i / 4});
        Button(false);
        EXPECT_NEAR(bound, c.bound, 1e-6);
        EXPECT_EQ(Shown(s), c.shown);
        // The press itself does not notify: three moves, then the release.
        EXPECT_EQ(s_notes, (Notes{"c:0", "c:0", "c:0", "c:1"}));
        // The release ends the drag and gives up the mouse capture, but the focus taken by the
        // press stays, so the arrow keys work right after a drag.
        EXPECT_EQ(s->IsDragging(), 0);
        EXPECT_EQ(CControl::GetCapture(), nullptr);
        EXPECT_EQ(CControl::GetFocus(), s);
        Close();
    }
}

// The minimum must be strictly below the maximum: equal limits and reversed ones both raise the
// engine assert.
TEST_F(PnValueCtlTest, SpinnerRefusesEqualLimitsAndCapsDecimals) {
    EXPECT_ENGINE_ASSERT(delete ISpinner::Create(nullptr, 1, 1, 2), "minValue < maxValue");
    EXPECT_ENGINE_ASSERT(delete ISpinner::Create(nullptr, 2, 1, 2), "minValue < maxValue");
    // Without a binding the spinner keeps its own value, from the minimum.
    Spinner(nullptr, 0, 1, 40);
    auto* s = static_cast<ISpinner::CSpinner*>(Control());
    // The 40 decimals asked for are capped, and the text shows nine. The key step follows the
    // capped count, so Up from 0 gives 1e-9.
    EXPECT_EQ(s->GetDecimals(), ISpinner::MAX_DECIMALS);
    EXPECT_EQ(Shown(s), "0.000000000");
    CControl::SetFocus(s);
    Key(VK_UP);
    EXPECT_TRUE(std::isfinite(s->GetValue()));
    EXPECT_FLOAT_EQ(s->GetValue(), 1e-9f);
    EXPECT_EQ(Shown(s), "0.000000001");
    Close();
    // Refresh takes the binding again.
    float bound = 0.25f;
    Spinner(&bound, 0, 1, 1);
    // Writing the variable does not tell the control. PanelRefresh makes it read the binding
    // again.
    bound = 0.75f;
    PanelRefresh(m_panel, "c");
    EXPECT_FLOAT_EQ(static_cast<ISpinner::CSpinner*>(Control())->GetValue(), 0.75f);
}

TEST_F(PnValueCtlTest, SpinnerPaintsItsBoxTextAndArrows) {
    float bound = 0.5f;
    Spinner(&bound, 0, 1, 2);
    auto* s = static_cast<ISpinner::CSpinner*>(Control());
    const PnColor face = PanelGetColor(0), ink = PanelGetColor(1);
    for (int focused = 0; focused < 2; ++focused) {
        SCOPED_TRACE(focused);
        CControl::SetFocus(focused ? s : nullptr);
        const CGdiSurface* surface = PaintAll();
        const i32 X = 10, Y = 250;
        // With the focus, the ground inside the box is the face colour scaled by 5/4. The bevel
        // and the arrows keep their colours in both passes.
        const PnColor inside = focused ? PnColorScale(face, 5, 4) : face;
        struct Pix {
            const char* what;
            i32 x, y;
            PnColor c;
        } pixels[] = {
            {"bevel top", 40, 0, PnColorScale(face, 41, 99)},   {"bevel left", 0, 10, PnColorScale(face, 41, 99)},
            {"bevel bottom", 40, 19, PnColorScale(face, 143, 99)}, {"bevel right", 79, 10, PnColorScale(face, 143, 99)},
            {"inside", 3, 3, inside},                            {"inside, lower right", 70, 17, inside},
            {"down arrow", 76, 12, ink},                         {"down arrow's corner", 74, 11, ink},
            {"below the down arrow", 76, 15, inside},            {"up arrow", 76, 8, ink},
            {"up arrow's tip", 76, 6, ink},                      {"above the up arrow", 76, 5, inside},
        };
        // The table's offsets count from the control's top left corner at (10, 250).
        for (const Pix& p : pixels)
            EXPECT_EQ(Px(surface, X + p.x, Y + p.y), p.c) << p.what;
        // The text, centred: the same drawn by hand on the same ground.
        IPainter* p = PanelFromHandle(m_panel)->GetPainter();
        // The font has to be selected before measuring, or the widths and the centring below would
        // be those of another font.
        s->SelectFont(p);
        const wchar* text = u"0.50";
        const i32 tw = p->GetTextWidth(text), th = p->GetTextHeight(text);
        EXPECT_GT(tw, 0);
        // The reference goes into the same back buffer at (10, 50), well above the spinner, in a
        // box of the same 80 x 20 size. Equal offsets in the two boxes can then be compared
        // directly.
        p->FillRect({10, 50, 90, 70}, inside);
        p->DrawText(text, {10 + (80 - tw) / 2, 50 + (20 - th) / 2}, ink);
        PanelFromHandle(m_panel)->ReleasePainter(p);
        int inked = 0;
        // Leaves out the one-pixel bevel, which the reference lacks, and stops at column 71,
        // before the arrows that start at 74.
        for (i32 y = 1; y < 19; ++y)
            for (i32 x = 1; x < 72; ++x) {
                ASSERT_EQ(Px(surface, X + x, Y + y), Px(surface, 10 + x, 50 + y)) << x << "," << y;
                inked += Px(surface, X + x, Y + y) == ink;
            }
        // Without this, two blank boxes would also compare as equal.
        EXPECT_GT(inked, 0);
    }
}

// Here 100 pixels cover the range 0 to 1, so 50 up from 0.2 gives 0.7, and larger drags stop at
// the limits.
TEST_F(PnValueCtlTest, KnobDrags) {
    struct Case {
        const char* name;
        bool bound;
        float start;
        i32 dy;
        float value;
    } cases[] = {
        {"50 up from 0.2", true, 0.2f, -50, 0.7f},
        {"200 up stops at 1", true, 0.2f, -200, 1},
        {"50 down from 0.2 stops at 0", true, 0.2f, 50, 0},
        {"unbound: from 0", false, 0, -30, 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float bound = c.start;
        Knob(c.bound ? &bound : nullptr);
        auto* k = static_cast<IKnob::CKnob*>(Control());
        EXPECT_EQ(k->GetKind(), PN_KIND_OTHER);
        EXPECT_FLOAT_EQ(k->GetValue(), c.start);
        // Starts near the knob's lower edge at 350. The drag 50 down ends at 390, outside the knob
        // but inside the panel, so it also needs the mouse capture to work.
        DragBy(60, 340, c.dy);
        EXPECT_NEAR(k->GetValue(), c.value, 1e-6);
        // Without a binding the knob keeps its own value, and the local float must stay as it was.
        EXPECT_NEAR(bound, c.bound ? c.value : c.start, 1e-6);
        EXPECT_EQ(s_notes, (Notes{"c:0", "c:0", "c:0", "c:0", "c:1"}));
        EXPECT_EQ(CControl::GetCapture(), nullptr);
        EXPECT_EQ(CControl::GetFocus(), k);
        // Keys are not the knob's; the right button does nothing.
        EXPECT_EQ(k->OnKeyDown(PN_KEY_UP, 0), 0);
        // Drops the notes of the left drag, so that the check below sees just what the right
        // button caused.
        s_notes.clear();
        MoveTo({60, 300});
        Button(true, 1);
        MoveTo({60, 280});
        Button(false, 1);
        EXPECT_TRUE(s_notes.empty());
        Close();
    }
}

TEST_F(PnValueCtlTest, KnobPointerAndFace) {
    // The pointer sweeps 270 degrees clockwise from the lower left.
    struct Ptr {
        // Half the sweep points straight up. A third of it is 90 degrees, which leads from the
        // lower left to the upper left.
        float value;
        PnPoint end;
    } pointers[] = {{0, {27, 73}}, {1, {73, 73}}, {0.5f, {50, 17}}, {1.0f / 3, {27, 27}}};
    for (const Ptr& p : pointers)
        EXPECT_EQ(IKnob::PointerEnd({100, 100}, p.value), p.end) << p.value;

    OpenPanel(10, 10);
    const PnColor base = 0xFF406080u, back = PanelGetColor(8), accent = PanelGetColor(4);
    // Allows a difference of 2 in each colour channel and ignores alpha, which the loop never
    // reaches.
    auto near = [](PnColor a, PnColor b) {
        for (int shift = 0; shift < 24; shift += 8)
            if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 2)
                return false;
        return true;
    };
    // The arc starts at the lower left, as the pointer does. The left side lies 45 of 270 degrees
    // along it, at value 0.167, so 0.2 lights it and 0.15 does not. The right side lies at 225 /
    // 270 = 0.833, so 0.8 falls just short.
    struct Pix {
        const char* what;
        float value;
        i32 x, y;
        PnColor c;
    } pixels[] = {
        {"centre", 0.5f, 50, 50, base},
        {"corner", 0.5f, 0, 0, back},
        {"lit ring, upper left: brightest", 0.5f, 27, 27, PnColorScale(base, 175, 100)},
        {"lit ring, lower right: darkest", 0.5f, 72, 72, PnColorScale(base, 50, 100)},
        {"arc at the left, value past it", 0.2f, 10, 49, accent},
        {"arc at the left, value short of it", 0.15f, 10, 49, back},
        {"arc at the right, full", 1, 89, 49, accent},
        {"arc at the right, 0.8", 0.8f, 89, 49, back},
        {"the gap at the bottom, full", 1, 49, 89, back},
        {"shade ring outside the arc", 0.5f, 8, 49, PnColorScale(back, 80, 100)},
    };
    for (const Pix& p : pixels) {
        HPnBitmap face = IKnob::RenderFace({100, 100}, p.value, base);
        ASSERT_TRUE(face);
        EXPECT_TRUE(near(face->At(p.x, p.y) | 0xFF000000u, p.c))
            << p.what << ": " << std::hex << face->At(p.x, p.y) << " want " << p.c;
        // RenderFace hands its bitmap to the caller, who has to destroy it.
        PnBitmapDestroy(face);
    }
    // One side of 5 pixels is enough to get no face, whichever side it is.
    EXPECT_EQ(IKnob::RenderFace({5, 20}, 0.5f, base), nullptr);
    EXPECT_EQ(IKnob::RenderFace({20, 5}, 0.5f, base), nullptr);
}

TEST_F(PnValueCtlTest, KnobPaintsItsFaceAndRenewsIt) {
    float bound = 0;
    Knob(&bound);
    auto* k = static_cast<IKnob::CKnob*>(Control());
    const i32 X = 10, Y = 250;
    // The cases build on each other and must stay in this order: the value 0.5 set in the third is
    // still expected after the scheme change and the resize.
    struct Case {
        const char* name;
        std::function<void()> change;
        float value;
        i32 size;
    } cases[] = {
        {"first paint", [] {}, 0, 100},
        {"refresh", [&] { bound = 1; PanelRefresh(m_panel, "c"); }, 1, 100},
        {"set value", [&] { k->SetValue(0.5f, 1); }, 0.5f, 100},
        {"scheme", [&] { PanelSetColorScheme((m_scheme + 1) % PN_COLOR_SCHEME_COUNT); }, 0.5f, 100},
        {"resize", [&] { Place("c", 10, 250, 60, 60); }, 0.5f, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // Place() just records the new rectangle; the layout gives the knob its size, which the
        // resize case needs before the check below.
        PanelFromHandle(m_panel)->LayoutAll();
        // Each change must drop the kept face, or the next paint would show the old value, colours
        // or size. The first case, with value 0, has not changed anything yet and is left out.
        if (c.value != 0) {
            EXPECT_EQ(k->GetFace(), nullptr);   // made at the next paint
        }
        const CGdiSurface* s = PaintAll();
        ASSERT_TRUE(k->GetFace());
        // The expected face is rendered separately with the case's size and value and the current
        // scheme's face colour, so a stale face shows up as a pixel difference.
        HPnBitmap want = IKnob::RenderFace({c.size, c.size}, c.value, PanelGetColor(0));
        const PnPoint tip = IKnob::PointerEnd({c.size, c.size}, c.value);
        // Probes the edges and the upper left quarter. The pointer's end is skipped because the
        // pointer is painted over the face there.
        for (PnPoint p : {PnPoint{c.size / 2, 2}, PnPoint{3, c.size / 2}, PnPoint{c.size - 4, c.size / 2},
                          PnPoint{c.size / 4, c.size / 4}, PnPoint{c.size / 2, c.size - 2}})
            if (!(p == tip)) {
                EXPECT_EQ(Px(s, X + p.x, Y + p.y), want->At(p.x, p.y) | 0xFF000000u) << p.x << "," << p.y;
            }
        // The pointer runs from the centre to the tip in the accent colour, so both ends are
        // checked.
        EXPECT_EQ(Px(s, X + tip.x, Y + tip.y), PanelGetColor(4));
        EXPECT_EQ(Px(s, X + c.size / 2, Y + c.size / 2), PanelGetColor(4));
        PnBitmapDestroy(want);
    }
    // Too small for a face: the pointer alone.
    Place("c", 10, 250, 5, 5);
    PanelFromHandle(m_panel)->LayoutAll();
    const CGdiSurface* s = PaintAll();
    EXPECT_EQ(k->GetFace(), nullptr);
    // Pixel (2, 2) is the centre of the 5 x 5 control, where the pointer starts.
    EXPECT_EQ(Px(s, X + 2, Y + 2), PanelGetColor(4));
}

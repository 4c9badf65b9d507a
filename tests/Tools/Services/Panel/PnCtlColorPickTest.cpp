// The colour picker in a panel on the in-memory window backend: the HSV and
// RGB conversions, the texts, drags of the field and the strip in every
// channel mode, typed numbers and hexadecimal text, the generated field and
// strip checked pixel by pixel against their formulas, the painted markers,
// and screen picking without a screen.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include <cmath>
#include <set>
#include <string>

#include "Tools/Services/Panel/PnCtlCheckBox.h"
#include "Tools/Services/Panel/PnCtlColorPick.h"
#include "Tools/Services/Panel/PnCtlEdit.h"

using namespace NPanel;
using namespace NPanel::NColorPick;

namespace {

using Notes = std::vector<std::string>;

// Narrows a picker text so that it compares with a plain string. The cast keeps the low part of
// each character only, which is enough for the digits and hexadecimal letters these tests expect.
std::string Text(const wchar* w) {
    std::string s;
    for (; *w; ++w)
        s += char(*w);
    return s;
}

// ---- the formulas of the field and the strip, written out plainly ----

// floor of a number of levels, allowing a thousandth of a level.
i32 Lv(float v) { return i32(std::floor(v + 0.001f)); }

// Packs the channels with red at bit 16, green at bit 8, blue at bit 0 and alpha forced to 255.
// Levels round down, so 0.5 becomes 127 (127.5 cut), not 128. Nothing is clamped: a channel above
// 1 would spill into the one above it.
u32 Opaque(PnRgb c) {
    auto b = [](float v) { return u32(Lv(v * 255.0f)); };
    return 0xFF000000u | (b(c.r) << 16) | (b(c.g) << 8) | b(c.b);
}
// One byte of a packed colour: shift 16 gives red, 8 green and 0 blue.
u32 Chan(u32 p, int shift) { return (p >> shift) & 0xFF; }

// The expected pixel of the 256 x 256 field, with x and y from 0 to 255 and row 0 at the top. The
// hue, saturation, value and alpha modes give opaque pixels; the red, green and blue modes carry
// the alpha of color through, so a comparison with painted pixels has to force it to 255 first.
u32 FieldFormula(int mode, PnHsv hsv, u32 color, i32 x, i32 y) {
    const float fx = float(x) / 255.0f;
    switch (mode) {
    case PICK_MODE_HUE:
    case PICK_MODE_ALPHA:
    case PICK_MODE_SATURATION: {
        // The top row has full value. In saturation mode x runs through the hues at the picker's
        // saturation; in hue and alpha mode x is the saturation at the picker's hue.
        const u32 top = mode == PICK_MODE_SATURATION ? Opaque(HsvToRgb(fx, hsv.s, 1)) : Opaque(HsvToRgb(hsv.h, fx, 1));
        if (y == 0)
            return top;
        // The brightness of the row, 255 at the top and 0 at the bottom. Row 127 gives 128, so a
        // top channel of 255 becomes 255 * 128 / 255 = 128. Both the level and the division round
        // down, and the expected pixels depend on that.
        const u32 k = u32(Lv((1.0f - float(y) / 255.0f) * 255.0f));
        return 0xFF000000u | (Chan(top, 16) * k / 255 << 16) | (Chan(top, 8) * k / 255 << 8) | (Chan(top, 0) * k / 255);
    }
    case PICK_MODE_VALUE: {
        // Each row mixes the fully saturated hues with the grey of the same value. The weights l
        // and y add up to 255, and the 128 rounds the quotient to the nearest level, unlike the
        // hue field, which rounds down. At y = 255 only the grey is left.
        const u32 top = Opaque(HsvToRgb(fx, 1, hsv.v));
        const u32 grey = Opaque(HsvToRgb(0, 0, hsv.v));
        if (y == 0)
            return top;
        const u32 l = u32(255 - y);
        u32 out = 0xFF000000u;
        for (int s : {16, 8, 0})
            out |= ((l * Chan(top, s) + u32(y) * Chan(grey, s) + 128) / 255) << s;
        return out;
    }
    // In these three modes the mask keeps alpha and the channel the strip controls, and the field
    // supplies the other two. Rows count down from 255, so the top row has the highest level.
    case PICK_MODE_RED: return (color & 0xFFFF0000u) | (u32(255 - y) << 8) | u32(x);   // x blue, y green
    case PICK_MODE_GREEN: return (color & 0xFF00FF00u) | (u32(255 - y) << 16) | u32(x);   // x blue, y red
    case PICK_MODE_BLUE: return (color & 0xFF0000FFu) | (u32(x) << 16) | (u32(255 - y) << 8);   // x red, y green
    }
    return 0;
}

// The expected pixel of the strip, 19 wide and 256 high, with the highest level at the top. Only
// the alpha mode depends on x, through its checkerboard; in the others a row has a single colour.
u32 StripFormula(int mode, PnHsv hsv, u32 color, i32 x, i32 y) {
    const float c = 1.0f - float(y) / 255.0f;
    const u32 t = u32(255 - y);
    switch (mode) {
    case PICK_MODE_HUE: return Opaque(HsvToRgb(c, 1, 1));
    case PICK_MODE_SATURATION: return Opaque(HsvToRgb(hsv.h, c, hsv.v));
    case PICK_MODE_VALUE: return Opaque(HsvToRgb(hsv.h, hsv.s, c));
    case PICK_MODE_RED: return (color & 0xFF00FFFFu) | (t << 16);
    case PICK_MODE_GREEN: return (color & 0xFFFF00FFu) | (t << 8);
    case PICK_MODE_BLUE: return (color & 0xFFFFFF00u) | t;
    case PICK_MODE_ALPHA: {
        // The light squares' share of the blend: squares are 8 pixels wide, light where bit 3 of x
        // and y differs, and a dark one adds nothing. For red at (0, 127), t is 128 and w is 127 *
        // 255 = 32385, so green is (32385 + 128) / 255 = 127 and red stays 255.
        const u32 w = ((x ^ y) & 8) ? (255 - t) * 255 : 0;
        u32 out = 0xFF000000u;
        for (int s : {16, 8, 0})
            out |= ((Chan(color, s) * t + w + 128) / 255) << s;
        return out;
    }
    }
    return 0;
}

// A panel 400 x 300 with the picker "pick" filling (0, 0, 382, 268), bound
// to m_color.
class PnColorPickTest : public PnCtlFixture {
protected:
    // Binds the picker to m_color by address, so m_color is set before the picker is added and
    // reads it. A panel that is already open is not released here; Remake does that for tests that
    // loop over cases.
    void Make(u32 color, int alpha) {
        m_color = color;
        OpenPanel(400, 300);
        PanelAddColorPick(m_panel, "pick", nullptr, &m_color, alpha);
        Place("pick", 0, 0, 382, 268);
        Layout();
        m_pick = static_cast<CColorPick*>(PanelFromHandle(m_panel)->FindControl("pick"));
        ASSERT_TRUE(m_pick);
    }
    // Starts a case with a new panel. The old one is released before m_color changes, and s_notes
    // is emptied last, so a test sees only the notes of its own input.
    void Remake(u32 color, int alpha) {
        if (m_panel)
            PanelRelease(m_panel);
        m_panel = nullptr;
        Make(color, alpha);
        s_notes.clear();
    }
    // Turns a point inside a control into panel coordinates, which is what Click and the other
    // mouse helpers take.
    PnPoint At(CControl* c, i32 dx, i32 dy) {
        PnPoint o = PanelFromHandle(m_panel)->GetOffsetOf(c);
        return {o.x + dx, o.y + dy};
    }
    // The mode through its radio box, as a click.
    void ChooseMode(int mode) {
        // (8, 7) is the middle of the 16 x 14 radio box.
        Click(At(m_pick->GetRadio(mode), 8, 7));
        ASSERT_EQ(m_pick->GetMode(), mode);
        s_notes.clear();
    }
    // Selects the whole text of an edit by mouse and keys, types the text
    // and presses Return.
    void TypeInto(CControl* edit, const char* text) {
        // The click gives the edit the focus; Home and then End with Shift held select the old
        // text, so the first typed character replaces it. Without the selection the new digits
        // would be added to the old ones.
        Click(At(edit, 4, 7));
        Key(VK_HOME);
        Key(VK_SHIFT, true, false);
        Key(VK_END);
        Key(VK_SHIFT, false, true);
        for (const char* p = text; *p; ++p) {
            const char ch = *p;
            // Key takes virtual key codes, not characters: a letter has the code of its capital, a
            // digit its own character code, and the full stop a code of its own. Shift is up by
            // now.
            Key(ch >= 'a' && ch <= 'z' ? u32(ch - 'a' + 'A') : ch == '.' ? VK_OEM_PERIOD : u32(ch));
        }
        Key(VK_RETURN);
    }
    // The bound colour: the picker reads it when it is made and writes it on drags and typing.
    u32 m_color = 0;
    // Found in m_panel, not owned; it is valid only until that panel is released, and Make sets it
    // again.
    CColorPick* m_pick = nullptr;
};

}  // namespace

TEST(PnColorPickModel, Conversions) {
    const float third = 1.0f / 3.0f;
    struct Case {
        PnHsv hsv;
        PnRgb rgb;
        // False where several HSV values share one colour. Hue 1 and hue 0 are both red, and red
        // converts back to hue 0, so the way back cannot return the 1.
        bool roundTrip;   // RgbToHsv gives the hsv back
    } cases[] = {
        {{0, 0, 0.5f}, {0.5f, 0.5f, 0.5f}, true},                // grey: no hue, no saturation
        {{0, 0, 0}, {0, 0, 0}, true},
        {{0, 1, 1}, {1, 0, 0}, true},                             // sector 0
        {{1.0f / 12, 1, 1}, {1, 0.5f, 0}, true},                 // sector 0, halfway
        {{third, 1, 1}, {0, 1, 0}, true},                         // sector 2
        {{0.5f, 0.5f, 1}, {0.5f, 1, 1}, true},                    // sector 3
        {{2 * third, 1, 1}, {0, 0, 1}, true},                     // sector 4
        {{0.75f, 1, 0.8f}, {0.4f, 0, 0.8f}, true},                // sector 4, halfway
        {{11.0f / 12, 1, 1}, {1, 0, 0.5f}, true},                 // sector 5: the hue wraps below 0 first
        {{1, 1, 1}, {1, 0, 0}, false},                            // 6 h taken as 0
        {{0.5f, 0.5f, 0.4f}, {0.2f, 0.4f, 0.4f}, true},           // green and blue tie: green counts
        {{210.0f / 360, 2.0f / 3, 0.6f}, {0.2f, 0.4f, 0.6f}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hsv.h << " " << c.hsv.s << " " << c.hsv.v);
        const PnRgb rgb = HsvToRgb(c.hsv.h, c.hsv.s, c.hsv.v);
        EXPECT_NEAR(rgb.r, c.rgb.r, 1e-5f);
        EXPECT_NEAR(rgb.g, c.rgb.g, 1e-5f);
        EXPECT_NEAR(rgb.b, c.rgb.b, 1e-5f);
        if (!c.roundTrip)
            continue;
        const PnHsv hsv = RgbToHsv(c.rgb.r, c.rgb.g, c.rgb.b);
        EXPECT_NEAR(hsv.h, c.hsv.h, 1e-5f);
        EXPECT_NEAR(hsv.s, c.hsv.s, 1e-5f);
        EXPECT_NEAR(hsv.v, c.hsv.v, 1e-5f);
    }
    EXPECT_EQ(PackColor(1, 0, 0, 1), 0xFFFF0000u);
    EXPECT_EQ(PackColor(0.5f, 0.25f, 1, 0.5f), 0x7F7F3FFFu);   // floor(c x 255), blue lowest
    EXPECT_EQ(PackColor(2, -1, std::nanf(""), 1), 0xFFFF0000u);   // out of range clamps, not a number is 0
    for (u32 k = 0; k < 256; ++k) {   // a byte made into k / 255 or 1 - k / 255 packs back to itself
        ASSERT_EQ(PackColor(float(k) / 255.0f, 0, 0, 0), k << 16);
        // 1 - (255 - k) / 255 can come out a hair below k / 255, and plain rounding down would
        // then lose a level. This is the form a strip or field row takes, where levels count down
        // from the top.
        ASSERT_EQ(PackColor(0, 0, 1.0f - float(255 - k) / 255.0f, 0), k) << k;
    }
}

// Hue is shown in degrees, saturation and value in per cent, the rest as 0 to 255. The texts round
// to the nearest number: 0x336699 has a saturation of 2/3, shown as 67, while packed colours round
// down.
TEST_F(PnColorPickTest, TextsRowsAndIdsAtCreation) {
    struct Case {
        u32 color;
        int alpha;
        // When false the picker gets a null pointer and starts from 0 in every row, whatever color
        // says.
        bool bound;
        // In row order: hue, saturation, value, red, green, blue and, only with alpha, the
        // seventh.
        std::vector<std::string> texts;
        std::string hex;
    } cases[] = {
        {0xFFFF0000u, 1, true, {"0", "100", "100", "255", "0", "0", "255"}, "ffff0000"},
        {0xFFFF0000u, 0, true, {"0", "100", "100", "255", "0", "0"}, "ff0000"},
        {0x80336699u, 1, true, {"210", "67", "60", "51", "102", "153", "128"}, "80336699"},
        {0x80336699u, 0, true, {"210", "67", "60", "51", "102", "153"}, "336699"},
        {0x12345678u, 1, false, {"0", "0", "0", "0", "0", "0", "0"}, "00000000"},
    };
    // Kept across all the cases, so an id may not come back even in a later panel.
    std::set<std::string> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.color << " alpha " << c.alpha);
        if (m_panel)
            PanelRelease(m_panel);
        m_panel = nullptr;
        m_color = c.color;
        OpenPanel(400, 300);
        PanelAddColorPick(m_panel, "pick", nullptr, c.bound ? &m_color : nullptr, c.alpha);
        Place("pick", 0, 0, 382, 268);
        Layout();
        m_pick = static_cast<CColorPick*>(PanelFromHandle(m_panel)->FindControl("pick"));
        EXPECT_EQ(m_pick->GetKind(), PN_KIND_OTHER);
        EXPECT_EQ(m_pick->GetMode(), PICK_MODE_HUE);
        EXPECT_EQ(m_pick->GetDragTarget(), PICK_DRAG_NONE);
        EXPECT_EQ(m_pick->GetRebuildFlags(), 0);
        EXPECT_TRUE(PnTimerExists(m_pick->GetTimer()));
        EXPECT_EQ(m_color, c.color);   // reading the colour does not write it
        const int rows = c.alpha ? 7 : 6;
        for (int k = 0; k < 7; ++k) {
            SCOPED_TRACE(k);
            if (k >= rows) {
                // Without alpha the seventh row has no controls at all, so both getters return
                // null for it.
                EXPECT_EQ(m_pick->GetRowEdit(k), nullptr);
                EXPECT_EQ(m_pick->GetRadio(k), nullptr);
                continue;
            }
            EXPECT_EQ(Text(m_pick->GetRowText(k)), c.texts[size_t(k)]);
            // Rows are 16 apart, with 20 between value (74) and red (94) to set the two groups
            // apart.
            const i32 y = std::vector<i32>{42, 58, 74, 94, 110, 126, 142}[size_t(k)];
            EXPECT_EQ(m_pick->GetRadio(k)->GetPos(), (PnPoint{310, y}));
            EXPECT_EQ(m_pick->GetRadio(k)->GetSize(), (PnSize{16, 14}));
            EXPECT_EQ(m_pick->GetRowEdit(k)->GetPos(), (PnPoint{346, y}));
            EXPECT_EQ(m_pick->GetRowEdit(k)->GetSize(), (PnSize{32, 14}));
            EXPECT_EQ(m_pick->GetRadio(k)->IsChecked(), k == 0);
            for (CControl* child : {static_cast<CControl*>(m_pick->GetRadio(k)),
                                    static_cast<CControl*>(m_pick->GetRowEdit(k))}) {
                const std::string id = child->GetId();
                EXPECT_EQ(id.substr(0, 2), "__");
                EXPECT_EQ(id.substr(id.size() - 2), "__");
                EXPECT_TRUE(ids.insert(id).second) << id;
            }
        }
        EXPECT_EQ(Text(m_pick->GetHexText()), c.hex);
        // The hexadecimal edit moves up by one row when there is no alpha. Its top is 162 or 146,
        // which is 20 below the last row (142 or 126) either way.
        const i32 L = c.alpha ? 159 : 143;
        EXPECT_EQ(m_pick->GetHexEdit()->GetPos(), (PnPoint{328, L + 3}));
        EXPECT_EQ(m_pick->GetHexEdit()->GetSize(), (PnSize{50, 14}));
        EXPECT_TRUE(ids.insert(m_pick->GetHexEdit()->GetId()).second);
    }
    // The timer goes with the picker.
    const u32 timer = m_pick->GetTimer();
    PanelRelease(m_panel);
    m_panel = nullptr;
    EXPECT_FALSE(PnTimerExists(timer));
}

// The field image covers 5 to 260 on both axes and the strip starts at x = 276, its rows also from
// 5. A press on the strip counts from x = 268 to 302. In the table, 5 + n therefore means column
// or row n of an image: row 85 of the hue strip is hue 1 - 85 / 255 = 2/3, which is blue.
TEST_F(PnColorPickTest, DragsOfTheStripAndTheFieldInEveryMode) {
    const i32 S = 285;   // a column of the strip
    struct Case {
        const char* name;
        int mode;
        u32 start;
        int alpha;
        PnPoint press;
        std::vector<PnPoint> moves;
        u32 want;
        // One "pick:0" for the press and one for each move, then "pick:1" at the release. An empty
        // list means that the press hits neither the field nor the strip, and the test takes it
        // that way below.
        Notes notes;
        float hue = -1;   // the hue afterwards, when it matters
    } cases[] = {
        {"hue strip", PICK_MODE_HUE, 0xFFFF0000u, 1, {S, 5 + 85}, {}, 0xFF0000FFu, {"pick:0", "pick:1"}, 2.0f / 3},
        {"hue strip above the top", PICK_MODE_HUE, 0xFF00FF00u, 1, {S, 90}, {{S, -40}}, 0xFFFF0000u,
         {"pick:0", "pick:0", "pick:1"}, 1},
        {"value strip below the bottom", PICK_MODE_VALUE, 0xFF336699u, 1, {S, 100}, {{S, 300}, {S + 200, 999}},
         0xFF000000u, {"pick:0", "pick:0", "pick:0", "pick:1"}},
        {"saturation strip", PICK_MODE_SATURATION, 0xFFFF0000u, 1, {S, 5 + 255}, {}, 0xFFFFFFFFu, {"pick:0", "pick:1"}},
        {"red strip", PICK_MODE_RED, 0xFF112233u, 1, {S, 5 + 255 - 0x40}, {}, 0xFF402233u, {"pick:0", "pick:1"}},
        {"green strip", PICK_MODE_GREEN, 0xFF112233u, 1, {S, 5}, {}, 0xFF11FF33u, {"pick:0", "pick:1"}},
        {"blue strip", PICK_MODE_BLUE, 0xFF112233u, 1, {S, 5 + 255}, {}, 0xFF112200u, {"pick:0", "pick:1"}},
        {"alpha strip", PICK_MODE_ALPHA, 0xFF112233u, 1, {S, 5 + 127}, {}, 0x80112233u, {"pick:0", "pick:1"}},
        {"strip slack left", PICK_MODE_RED, 0xFF112233u, 1, {268, 5}, {}, 0xFFFF2233u, {"pick:0", "pick:1"}},
        {"strip slack right", PICK_MODE_RED, 0xFF112233u, 1, {302, 5}, {}, 0xFFFF2233u, {"pick:0", "pick:1"}},
        {"beside the slack", PICK_MODE_RED, 0xFF112233u, 1, {267, 5}, {}, 0xFF112233u, {}},
        {"hue field on grey", PICK_MODE_HUE, 0xFF808080u, 1, {5 + 255, 5}, {}, 0xFFFF0000u, {"pick:0", "pick:1"}, 0},
        {"hue field clamps", PICK_MODE_HUE, 0xFF00FF00u, 1, {100, 100}, {{-50, -50}, {400, 400}}, 0xFF000000u,
         {"pick:0", "pick:0", "pick:0", "pick:1"}, 1.0f / 3},
        {"saturation field", PICK_MODE_SATURATION, 0xFFFF0000u, 1, {5 + 85, 5}, {}, 0xFF00FF00u, {"pick:0", "pick:1"},
         1.0f / 3},
        {"value field", PICK_MODE_VALUE, 0xFFFF0000u, 1, {5 + 170, 5 + 255}, {}, 0xFFFFFFFFu, {"pick:0", "pick:1"},
         2.0f / 3},
        {"red field", PICK_MODE_RED, 0xFF804020u, 1, {5 + 0x11, 5 + 255 - 0x22}, {}, 0xFF802211u, {"pick:0", "pick:1"}},
        {"green field", PICK_MODE_GREEN, 0xFF804020u, 1, {5 + 0x11, 5 + 255 - 0x22}, {}, 0xFF224011u,
         {"pick:0", "pick:1"}},
        {"blue field", PICK_MODE_BLUE, 0xFF804020u, 1, {5 + 0x11, 5 + 255 - 0x22}, {}, 0xFF112220u,
         {"pick:0", "pick:1"}},
        {"alpha field keeps alpha", PICK_MODE_ALPHA, 0x40FF0000u, 1, {5, 5}, {}, 0x40FFFFFFu, {"pick:0", "pick:1"}},
        {"field edge", PICK_MODE_RED, 0xFF000000u, 0, {260, 260}, {}, 0xFF0000FFu, {"pick:0", "pick:1"}},
        {"below the field", PICK_MODE_RED, 0xFF000000u, 0, {100, 261}, {}, 0xFF000000u, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake(c.start, c.alpha);
        ChooseMode(c.mode);
        MoveTo(c.press);
        Button(true);
        const bool dragging = !c.notes.empty();
        // Any x between the field's last column and the strip's slack would separate the two here;
        // presses in the gap expect no drag at all.
        EXPECT_EQ(m_pick->GetDragTarget(), !dragging ? PICK_DRAG_NONE : c.press.x < 262 ? PICK_DRAG_FIELD : PICK_DRAG_STRIP);
        // The capture keeps the moves coming when the mouse leaves the picker, as in the cases
        // that go to negative coordinates or past the panel's edge. Those points clamp to the
        // nearest end of the image.
        EXPECT_EQ(CControl::GetCapture(), dragging ? static_cast<CControl*>(m_pick) : nullptr);
        for (PnPoint p : c.moves)
            MoveTo(p);
        Button(false);
        EXPECT_EQ(m_pick->GetDragTarget(), PICK_DRAG_NONE);
        EXPECT_EQ(CControl::GetCapture(), nullptr);
        EXPECT_EQ(m_color, c.want) << std::hex << m_color;
        EXPECT_EQ(m_pick->GetColor(), c.want);
        EXPECT_EQ(s_notes, c.notes);
        // The colour alone cannot show the hue: black has none, and 0 and 1 are both red. The
        // picker has to keep its own, for example 1/3 after green is dragged down to black.
        if (c.hue >= 0) {
            EXPECT_NEAR(m_pick->GetHsv().h, c.hue, 1e-5f);
        }
        // The images follow the new colour.
        const PnHsv hsv = m_pick->GetHsv();
        for (PnPoint p : {PnPoint{0, 0}, PnPoint{128, 64}, PnPoint{255, 255}, PnPoint{17, 200}})
            EXPECT_EQ(m_pick->GetField()[p.y * 256 + p.x], FieldFormula(c.mode, hsv, m_color, p.x, p.y));
        for (i32 y : {0, 77, 255})
            EXPECT_EQ(m_pick->GetStrip()[y * 19 + 9], StripFormula(c.mode, hsv, m_color, 9, y));
    }
}

// Compares all 65536 field pixels and all 4864 strip pixels with the formulas, then samples the
// painted panel, which also shows that the images land at (5, 5) and (276, 5).
TEST_F(PnColorPickTest, FieldAndStripFollowTheirFormulasInEveryMode) {
    struct Case {
        u32 color;
        int mode;
    } cases[] = {
        {0xFFFF0000u, PICK_MODE_HUE},        {0x80336699u, PICK_MODE_HUE},   {0xC0808080u, PICK_MODE_SATURATION},
        {0x80336699u, PICK_MODE_SATURATION}, {0xFF20A040u, PICK_MODE_VALUE}, {0xFF000000u, PICK_MODE_VALUE},
        {0x80336699u, PICK_MODE_RED},        {0x80336699u, PICK_MODE_GREEN}, {0x80336699u, PICK_MODE_BLUE},
        {0x80336699u, PICK_MODE_ALPHA},      {0x00FFFFFFu, PICK_MODE_ALPHA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.color << " mode " << c.mode);
        Remake(c.color, 1);
        ChooseMode(c.mode);
        const PnHsv hsv = m_pick->GetHsv();
        // Mismatches are counted and checked once, so a wrong formula gives one failure and not
        // thousands.
        int wrong = 0;
        for (i32 y = 0; y < 256; ++y)
            for (i32 x = 0; x < 256; ++x)
                wrong += m_pick->GetField()[y * 256 + x] != FieldFormula(c.mode, hsv, c.color, x, y);
        EXPECT_EQ(wrong, 0);
        wrong = 0;
        for (i32 y = 0; y < 256; ++y)
            for (i32 x = 0; x < 19; ++x)
                wrong += m_pick->GetStrip()[y * 19 + x] != StripFormula(c.mode, hsv, c.color, x, y);
        EXPECT_EQ(wrong, 0);
        // The painted field and strip, away from the markers.
        const CGdiSurface* s = PaintAll();
        float fx = 0, fy = 0;
        // The marked point as fractions from 0 to 1, the second one growing upwards; hence the 255
        // minus below, which puts 1 at row 0.
        m_pick->FieldAxes(&fx, &fy);
        const i32 mx = Lv(fx * 255), my = 255 - Lv(fy * 255);
        for (PnPoint p : {PnPoint{0, 0}, PnPoint{255, 0}, PnPoint{0, 255}, PnPoint{255, 255}, PnPoint{100, 150}}) {
            if (p.x >= mx - 1 && p.x <= mx + 12 && p.y >= my - 1 && p.y <= my + 12)
                continue;
            // Painted pixels read back as opaque, while the field in the red, green and blue modes
            // holds the colour's own alpha, such as 0x80.
            EXPECT_EQ(Px(s, 5 + p.x, 5 + p.y), FieldFormula(c.mode, hsv, c.color, p.x, p.y) | 0xFF000000u);
        }
        for (PnPoint p : {PnPoint{0, 0}, PnPoint{18, 255}, PnPoint{9, 128}, PnPoint{8, 3}})
            EXPECT_EQ(Px(s, 276 + p.x, 5 + p.y), StripFormula(c.mode, hsv, c.color, p.x, p.y) | 0xFF000000u);
    }
    // A few pixels by hand.
    struct Pixel {
        u32 color;
        int mode;
        // True reads the field, 256 pixels to a row; false reads the strip, 19 to a row.
        bool field;
        PnPoint at;
        u32 want;
    } pixels[] = {
        {0xFFFF0000u, PICK_MODE_HUE, true, {0, 0}, 0xFFFFFFFFu},        // no saturation, full value
        {0xFFFF0000u, PICK_MODE_HUE, true, {255, 0}, 0xFFFF0000u},
        {0xFFFF0000u, PICK_MODE_HUE, true, {255, 255}, 0xFF000000u},
        {0xFF20A040u, PICK_MODE_VALUE, true, {0, 255}, 0xFFA0A0A0u},    // the grey of the value at the bottom
        {0x80402010u, PICK_MODE_RED, true, {0x11, 0}, 0x8040FF11u},     // red and alpha stay
        {0xFFFF0000u, PICK_MODE_HUE, false, {0, 0}, 0xFFFF0000u},       // hue 1 wraps to red
        {0xFFFF0000u, PICK_MODE_HUE, false, {5, 255}, 0xFFFF0000u},
        {0x80FF0000u, PICK_MODE_ALPHA, false, {0, 127}, 0xFFFF7F7Fu},   // a light square at alpha 128
        {0x80FF0000u, PICK_MODE_ALPHA, false, {8, 127}, 0xFF800000u},   // a dark one
        {0x80FF0000u, PICK_MODE_ALPHA, false, {0, 0}, 0xFFFF0000u},     // opaque at the top
    };
    for (const Pixel& p : pixels) {
        SCOPED_TRACE(testing::Message() << std::hex << p.color << " mode " << p.mode << " " << p.at.x << "," << p.at.y);
        Remake(p.color, 1);
        ChooseMode(p.mode);
        const u32 got = p.field ? m_pick->GetField()[p.at.y * 256 + p.at.x] : m_pick->GetStrip()[p.at.y * 19 + p.at.x];
        EXPECT_EQ(got, p.want) << std::hex << got;
    }
}

TEST_F(PnColorPickTest, PaintsFramesPreviewAndMarkers) {
    struct Case {
        u32 color;
        int mode;
        u32 ring;    // the field marker's colour
        i32 strip;   // the row the strip arrows point at
    } cases[] = {
        {0xFF000000u, PICK_MODE_HUE, 0xFFFFFFFFu, 255},     // dark: a white ring; hue 0 at the bottom
        {0xFFFF0000u, PICK_MODE_RED, 0xFF000000u, 0},       // light: a black ring; full red at the top
        {0x80404040u, PICK_MODE_VALUE, 0xFFFFFFFFu, 255 - 0x40},
        {0x00FFFF00u, PICK_MODE_ALPHA, 0xFF000000u, 255},
    };
    const PnColor face = PanelGetColor(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.color << " mode " << c.mode);
        Remake(c.color, 1);
        ChooseMode(c.mode);
        const CGdiSurface* s = PaintAll();
        // Scale 143 is the light edge and 41 the dark one. A raised frame is light at the top left
        // and dark at the bottom right; a sunk one has them the other way round. The sunk frames
        // lie one pixel outside their contents, so the field from 5 to 260 has edges at 4 and 261.
        EXPECT_EQ(Px(s, 0, 0), PnColorScale(face, 143, 99));     // raised outside
        EXPECT_EQ(Px(s, 381, 267), PnColorScale(face, 41, 99));
        EXPECT_EQ(Px(s, 4, 4), PnColorScale(face, 41, 99));      // the field sunk
        EXPECT_EQ(Px(s, 261, 261), PnColorScale(face, 143, 99));
        EXPECT_EQ(Px(s, 275, 100), PnColorScale(face, 41, 99));  // the strip sunk
        EXPECT_EQ(Px(s, 309, 4), PnColorScale(face, 41, 99));    // the preview sunk
        for (PnPoint p : {PnPoint{310, 5}, PnPoint{376, 37}, PnPoint{340, 20}})
            EXPECT_EQ(Px(s, p.x, p.y), c.color | 0xFF000000u);   // alpha does not show
        // Arrows on both sides of the strip, filled with the accent colour.
        EXPECT_EQ(Px(s, 266 + 3, c.strip + 1 + 4), PanelGetColor(4));
        EXPECT_EQ(Px(s, 297 + 4, c.strip + 1 + 4), PanelGetColor(4));
        EXPECT_EQ(Px(s, 266 + 3, c.strip + 1 + 12) == PanelGetColor(4), false);
        // The ring: drawn only inside its 11 x 11 box around the point.
        float fx = 0, fy = 0;
        m_pick->FieldAxes(&fx, &fy);
        const i32 mx = Lv(fx * 255), my = 255 - Lv(fy * 255);
        // A painted pixel that differs from the field image must belong to the marker. Those in
        // the box and in the ring's colour are counted, and one outside the box is an error.
        int inBox = 0, outside = 0;
        for (i32 y = 0; y < 256; ++y)
            for (i32 x = 0; x < 256; ++x) {
                const u32 got = Px(s, 5 + x, 5 + y);
                if (got == (m_pick->GetField()[y * 256 + x] | 0xFF000000u))
                    continue;
                const bool in = x >= mx - 5 && x < mx + 6 && y >= my - 5 && y < my + 6;
                inBox += in && got == c.ring;
                outside += !in;
            }
        // A low bound, because the marker can sit in a corner: for black the point is column 0,
        // row 255, and only part of the ring falls on the field.
        EXPECT_GE(inBox, 8);
        EXPECT_EQ(outside, 0);
        // The frame is clipped to the picker: nothing outside it changes.
        EXPECT_EQ(Px(s, 390, 100), PanelGetColor(8));
    }
}

TEST_F(PnColorPickTest, TypedNumbersAndHexadecimalText) {
    // One past the last row index, 6, so a case can name the hexadecimal edit in its row field.
    enum { HEX = 7 };
    struct Case {
        const char* name;
        int alpha;
        u32 start;
        int row;
        const char* typed;
        u32 want;
        std::string wantText;   // the row's text afterwards
        // A number row applies the text after each key, so "120" passes through 1, 12 and 120 and
        // gives three "pick:0" before the "pick:1" of Return. The hexadecimal edit notifies only
        // once, on Return.
        Notes notes;
    } cases[] = {
        {"hue", 1, 0xFFFF0000u, 0, "120", 0xFF00FF00u, "120", {"pick:0", "pick:0", "pick:0", "pick:1"}},
        {"hue 400 clamps", 1, 0xFFFF0000u, 0, "400", 0xFFFF0000u, "360", {"pick:0", "pick:0", "pick:0", "pick:1"}},
        {"saturation", 1, 0xFFFF0000u, 1, "50", 0xFFFF7F7Fu, "50", {"pick:0", "pick:0", "pick:1"}},
        {"saturation 150 clamps", 1, 0xFFFF0000u, 1, "150", 0xFFFF0000u, "100", {"pick:0", "pick:0", "pick:0", "pick:1"}},
        {"value", 0, 0xFFFF0000u, 2, "0", 0xFF000000u, "0", {"pick:0", "pick:1"}},
        {"red", 1, 0xFF000000u, 3, "128", 0xFF800000u, "128", {"pick:0", "pick:0", "pick:0", "pick:1"}},
        {"green not a number", 1, 0xFF00FF00u, 4, "x", 0xFF000000u, "0", {"pick:0", "pick:1"}},
        {"blue", 1, 0xFF000000u, 5, "99", 0xFF000063u, "99", {"pick:0", "pick:0", "pick:1"}},
        {"alpha", 1, 0xFFFF0000u, 6, "64", 0x40FF0000u, "64", {"pick:0", "pick:0", "pick:1"}},
        {"hex with alpha", 1, 0xFFFF0000u, HEX, "40123456", 0x40123456u, "40123456", {"pick:1"}},
        {"hex short with alpha", 1, 0xFFFF0000u, HEX, "ff", 0x000000FFu, "000000ff", {"pick:1"}},
        {"hex keeps the hidden alpha", 0, 0x80FF0000u, HEX, "00ff00", 0x8000FF00u, "00ff00", {"pick:1"}},
        {"hex not a number", 0, 0xFFFF0000u, HEX, "zz", 0xFF000000u, "000000", {"pick:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake(c.start, c.alpha);
        CControl* edit = c.row == HEX ? static_cast<CControl*>(m_pick->GetHexEdit())
                                      : static_cast<CControl*>(m_pick->GetRowEdit(c.row));
        // A text that is no number counts as 0, and a short hexadecimal text is filled with zeros
        // on the left: "ff" with alpha gives 0x000000FF, alpha 0. Without alpha the old alpha byte
        // stays in m_color.
        TypeInto(edit, c.typed);
        EXPECT_EQ(m_color, c.want) << std::hex << m_color;
        EXPECT_EQ(Text(c.row == HEX ? m_pick->GetHexText() : m_pick->GetRowText(c.row)), c.wantText);
        EXPECT_EQ(s_notes, c.notes);
        // The texts of the other rows follow.
        EXPECT_EQ(Text(m_pick->GetRowText(3)), std::to_string((c.want >> 16) & 0xFF));
        // The images are rebuilt for the new colour.
        const PnHsv hsv = m_pick->GetHsv();
        // The top right pixel is the pure hue, so it shows whether the field followed a new hue.
        // The picker is still in hue mode, as no other was chosen.
        EXPECT_EQ(m_pick->GetField()[255], FieldFormula(PICK_MODE_HUE, hsv, m_color, 255, 0));
        // No rebuild is left pending once the images have been read.
        EXPECT_EQ(m_pick->GetRebuildFlags(), 0);
    }
}

TEST_F(PnColorPickTest, ScreenPickingWithoutAScreenKeepsTheColour) {
    Make(0xFF336699u, 1);
    // Alt held: the timer runs and reads nothing on the in-memory backend.
    Key(VK_MENU, true, false);
    EXPECT_TRUE(PnTimerExists(m_pick->GetTimer()));
    // Asks for a pick directly as well, besides the one the timer may make while messages are
    // pumped.
    m_pick->PickScreen();
    PumpAll();
    EXPECT_EQ(m_color, 0xFF336699u);
    EXPECT_EQ(m_pick->GetColor(), 0xFF336699u);
    // Make does not empty s_notes as Remake does, so a note sent while the picker is created would
    // fail here too.
    EXPECT_TRUE(s_notes.empty());
    // Ends the press begun above, so Alt is not left held.
    Key(VK_MENU, false, true);
}

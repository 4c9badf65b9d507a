// The slider group and the range slider group in a panel: their children's
// places and generated ids, the slider and the typed numbers kept in step
// over the bound floats, crossing numbers in the range group, the group
// text operations, and a group destroyed while its edit's final change is
// still queued.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnCtlLabel.h"
#include "Tools/Services/Panel/PnCtlSlider.h"
#include "Tools/Services/Panel/PnCtlSliderGroup.h"
#include "Tools/Services/Panel/PnCtlSliderRange.h"
#include "Tools/Services/Panel/PnCtlSliderRangeGroup.h"

#include <cstdlib>

using namespace NPanel;

namespace {

using Notes = std::vector<std::string>;

// Edges rather than position and size: right is left plus width. A control 60 wide at x 72 reads
// {72, 0, 132, 20}, so the 2 pixels between neighbours can be read straight from the expected
// numbers.
struct Rect {
    i32 left, top, right, bottom;
    bool operator==(const Rect&) const = default;
};

// The position counts from the parent control: the label of a group placed at (10, 10) still
// starts at (0, 0).
Rect Where(const CControl* c) {
    return {c->GetPos().x, c->GetPos().y, c->GetPos().x + c->GetSize().cx, c->GetPos().y + c->GetSize().cy};
}

// Lets a failed EXPECT_EQ print the four edges. It must stay in the namespace of Rect, where
// argument lookup finds it.
std::ostream& operator<<(std::ostream& o, const Rect& r) {
    return o << r.left << "," << r.top << "," << r.right << "," << r.bottom;
}

// Label 70 and edits 60 pixels wide; the group "g" at (10, 10), 20 high.
class PnSliderGroupTest : public PnCtlFixture {
protected:
    // In group columns the label takes 0 to 70, the edit 72 to 132 and the slider 134 to 360,
    // which is 226 wide. Less 18 for the thumb that leaves 208, the default upper limit, so a
    // value is the slider's own column minus 9.
    void Single(float* bound, float lo = 0, float hi = 208) {
        // 360 wide: the slider from 134 to 360, a track of 208 pixels.
        OpenPanel(400, 60);
        PanelAddSliderGroup(m_panel, "g", nullptr, lo, hi, u"Gain", bound, 70, 60);
        Place("g", 10, 10, 360, 20);
        Layout();
        // The pointer is borrowed from the panel and usable only until the panel is reset or
        // released. The cast is unchecked, so "g" must be the single slider group here.
        m_single = static_cast<ISliderGroup::CSliderGroup*>(Group());
    }
    // The second edit, from 134 to 194, pushes the slider to 196, 264 wide with a track of 246. A
    // non-null bound must point to two floats, the low one first.
    void Range(float* bound, float lo = 0, float hi = 246) {
        // 460 wide: the range slider from 196 to 460, a track of 246 pixels.
        OpenPanel(500, 60);
        PanelAddSliderRangeGroup(m_panel, "g", nullptr, lo, hi, u"Band", bound, 70, 60);
        Place("g", 10, 10, 460, 20);
        Layout();
        m_range = static_cast<ISliderRangeGroup::CSliderRangeGroup*>(Group());
    }
    CControl* Group() { return PanelFromHandle(m_panel)->FindControl("g"); }
    // Focuses the edit (all its text selected), types and ends with Enter,
    // or with the focus going elsewhere.
    void Type(IEdit::CEdit* edit, const char* text, bool enter = true) {
        // With the old text selected the first key replaces it: 40 typed over 50 gives 40, not a
        // mix of both.
        CControl::SetFocus(edit);
        for (const char* p = text; *p; ++p) {
            const char c = *p;
            // Digits and capital letters have key codes equal to their characters, so toupper is
            // enough for them; the period and the minus have codes of their own.
            const u32 vk = c == '.' ? VK_OEM_PERIOD : c == '-' ? VK_OEM_MINUS : u32(std::toupper(c));
            Key(vk);
        }
        if (enter)
            Key(VK_RETURN);
        else
            CControl::SetFocus(nullptr);
        // Losing the focus only queues the edit's final change. Without pumping here the bound
        // float would still hold its old value when the test reads it.
        PumpAll();
    }
    // A left-button drag along the group's row through group columns.
    void Drag(std::vector<i32> xs) {
        // 10 is the group's left edge in the panel and 20 the middle of its row, so group column
        // 193 is pressed at panel x 203. The list needs at least one column.
        MoveTo({10 + xs.front(), 20});
        Button(true);
        for (size_t i = 1; i < xs.size(); ++i)
            MoveTo({10 + xs[i], 20});
        Button(false);
    }
    // The focus is dropped while the control that holds it still exists. m_single and m_range are
    // not cleared, so Single or Range has to set them again before they are used.
    void Close() {
        CControl::SetFocus(nullptr);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
    ISliderGroup::CSliderGroup* m_single = nullptr;
    ISliderRangeGroup::CSliderRangeGroup* m_range = nullptr;
};

// The number of a generated id "__N__", or -1.
long IdNumber(const char* id) {
    std::string s = id ? id : "";
    // Five characters is the shortest form with a digit, such as __7__. The size check turns away
    // "____", where prefix and suffix both match, and keeps size() - 2 from wrapping on shorter
    // strings.
    if (s.size() < 5 || s.rfind("__", 0) != 0 || s.substr(s.size() - 2) != "__")
        return -1;
    return std::strtol(s.c_str() + 2, nullptr, 10);
}

}  // namespace

TEST_F(PnSliderGroupTest, ChildrenPlacesAndGeneratedIds) {
    float value = 3, pair[2] = {1, 2};
    Single(&value);
    CControl* g = Group();
    EXPECT_EQ(g->GetKind(), PN_KIND_SLIDER_GROUP);
    EXPECT_EQ(TestUtf8(m_single->GetLabel()->GetLabel()), "Gain");
    EXPECT_EQ(Where(m_single->GetLabel()), (Rect{0, 0, 70, 20}));
    EXPECT_EQ(Where(m_single->GetEdit()), (Rect{72, 0, 132, 20}));
    EXPECT_EQ(Where(m_single->GetSlider()), (Rect{134, 0, 360, 20}));
    EXPECT_EQ(m_single->GetSlider()->GetKind(), PN_KIND_SLIDER);
    const long editId = IdNumber(m_single->GetEdit()->GetId());
    const long sliderId = IdNumber(m_single->GetSlider()->GetId());
    EXPECT_GT(editId, 0);
    // The edit takes its number first and the slider the next one, so the two inner ids of a
    // single group differ.
    EXPECT_EQ(sliderId, editId + 1);
    EXPECT_EQ(TestUtf8(m_single->GetEditText()), "3");
    Close();

    Range(pair);
    // Both groups report the same kind, so the kind alone does not tell which of the two casts is
    // right.
    EXPECT_EQ(Group()->GetKind(), PN_KIND_SLIDER_GROUP);
    EXPECT_EQ(Where(m_range->GetLowEdit()), (Rect{72, 0, 132, 20}));
    EXPECT_EQ(Where(m_range->GetHighEdit()), (Rect{134, 0, 194, 20}));
    EXPECT_EQ(Where(m_range->GetSlider()), (Rect{196, 0, 460, 20}));
    // One new number, shared by the three inner controls.
    const long rangeId = IdNumber(m_range->GetLowEdit()->GetId());
    // The count runs on after the first panel is released: had that edit got 5 and its slider 6,
    // this group's inner controls would share 7.
    EXPECT_EQ(rangeId, sliderId + 1);
    EXPECT_STREQ(m_range->GetHighEdit()->GetId(), m_range->GetLowEdit()->GetId());
    EXPECT_STREQ(m_range->GetSlider()->GetId(), m_range->GetLowEdit()->GetId());
    EXPECT_EQ(TestUtf8(m_range->GetLowEditText()), "1");
    EXPECT_EQ(TestUtf8(m_range->GetHighEditText()), "2");
}

TEST_F(PnSliderGroupTest, SliderAndTypedNumbersKeepInStep) {
    // With limits 0 to 208, slider column 59 gives 59 - 9 = 50 and column 109 gives 100. The press
    // and each move report g:0 and the release g:1, while typing reports a single g:1 at its end.
    struct Case {
        const char* name;
        std::vector<i32> drag;   // group columns; empty: type instead
        const char* typed;
        bool enter;
        float value;
        std::string text;
        Notes notes;
    } cases[] = {
        {"drag the slider", {134 + 59, 134 + 109}, nullptr, true, 100, "100", {"g:0", "g:0", "g:1"}},
        {"click the slider", {134 + 9}, nullptr, true, 0, "0", {"g:0", "g:1"}},
        {"type a number, Enter", {}, "12.5", true, 12.5f, "12.5", {"g:1"}},
        {"type a number, focus leaves", {}, "40", false, 40, "40", {"g:1"}},
        {"beyond the maximum is kept", {}, "250", true, 250, "250", {"g:1"}},
        {"below the minimum is kept", {}, "-3", true, -3, "-3", {"g:1"}},
        {"not a number is 0", {}, "abc", true, 0, "abc", {"g:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float value = 50;
        Single(&value);
        if (c.typed)
            Type(m_single->GetEdit(), c.typed, c.enter);
        else
            Drag(c.drag);
        EXPECT_FLOAT_EQ(value, c.value);
        EXPECT_FLOAT_EQ(m_single->GetValue(), c.value);
        // The slider takes a typed number unclamped as well: 250 stays 250 although its upper
        // limit is 208.
        EXPECT_FLOAT_EQ(m_single->GetSlider()->GetValue(), c.value);
        EXPECT_EQ(TestUtf8(m_single->GetEditText()), c.text);
        EXPECT_EQ(s_notes, c.notes);
        Close();
    }
}

TEST_F(PnSliderGroupTest, GroupTextRefreshAndSetValue) {
    float value = 5;
    Single(&value);
    EXPECT_FLOAT_EQ(PanelGetFloat(m_panel, "g"), 5);
    PanelSetFloat(m_panel, "g", 42.5f);
    EXPECT_FLOAT_EQ(value, 42.5f);
    EXPECT_FLOAT_EQ(m_single->GetSlider()->GetValue(), 42.5f);
    EXPECT_EQ(TestUtf8(m_single->GetEditText()), "42.5");
    EXPECT_TRUE(s_notes.empty());   // set by the program: no notification
    // The leading number of the text counts, so the value becomes 7, while the edit keeps the text
    // as given instead of a reformatted 7.
    EXPECT_TRUE(m_single->SetText(u" 7x"));
    EXPECT_FLOAT_EQ(value, 7);
    EXPECT_EQ(TestUtf8(m_single->GetEditText()), " 7x");

    // The refresh goes the other way, from the bound float to slider and edit, and replaces the
    // text left over from SetText.
    value = 9;
    PanelRefresh(m_panel, "g");
    EXPECT_FLOAT_EQ(m_single->GetValue(), 9);
    EXPECT_FLOAT_EQ(m_single->GetSlider()->GetValue(), 9);
    EXPECT_EQ(TestUtf8(m_single->GetEditText()), "9");

    // Unlike PanelSetFloat this notifies, and the second argument comes back as the digit after
    // the colon.
    m_single->SetValue(11, 0);
    EXPECT_FLOAT_EQ(value, 11);
    EXPECT_EQ(TestUtf8(m_single->GetEditText()), "11");
    EXPECT_EQ(s_notes, Notes{"g:0"});
    Close();

    // Without a binding the group keeps its own value, from the minimum.
    Single(nullptr, -2, 2);
    EXPECT_FLOAT_EQ(PanelGetFloat(m_panel, "g"), -2);
    Type(m_single->GetEdit(), "1.5");
    EXPECT_FLOAT_EQ(PanelGetFloat(m_panel, "g"), 1.5f);
}

TEST_F(PnSliderGroupTest, RangeGroupTypedNumbersThatCross) {
    // The number just typed wins and the other one is moved to it, which keeps low at or below
    // high: with 1 and 3, a low of 5 gives 5 and 5. The limits play no part, so 900 stays although
    // the track ends at 246.
    struct Case {
        const char* name;
        float low, high;
        bool lowEdit;
        const char* typed;
        float wantLow, wantHigh;
        std::string lowText, highText;
    } cases[] = {
        {"low typed above high raises high", 1, 3, true, "5", 5, 5, "5", "5"},
        {"high typed below low lowers low", 2, 3, false, "1", 1, 1, "1", "1"},
        {"no crossing", 2, 3, true, "2.5", 2.5f, 3, "2.5", "3"},
        {"high not a number is 0, below low", 2, 3, false, "x", 0, 0, "0", "0"},
        {"outside the limits is kept", 2, 3, false, "900", 2, 900, "2", "900"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float pair[2] = {c.low, c.high};
        Range(pair);
        Type(c.lowEdit ? m_range->GetLowEdit() : m_range->GetHighEdit(), c.typed);
        EXPECT_FLOAT_EQ(pair[0], c.wantLow);
        EXPECT_FLOAT_EQ(pair[1], c.wantHigh);
        EXPECT_FLOAT_EQ(m_range->GetSlider()->GetLow(), c.wantLow);
        EXPECT_FLOAT_EQ(m_range->GetSlider()->GetHigh(), c.wantHigh);
        EXPECT_EQ(TestUtf8(m_range->GetLowEditText()), c.lowText);
        EXPECT_EQ(TestUtf8(m_range->GetHighEditText()), c.highText);
        // One final note is sent even when the crossing changed both numbers.
        EXPECT_EQ(s_notes, Notes{"g:1"});
        Close();
    }
}

TEST_F(PnSliderGroupTest, RangeGroupSliderDragThenTypingUsesTheDraggedPair) {
    float pair[2] = {50, 100};
    Range(pair);
    // Grab between the thumbs (value 70) and move both by 20.
    Drag({196 + 79, 196 + 99});
    EXPECT_FLOAT_EQ(pair[0], 70);
    EXPECT_FLOAT_EQ(pair[1], 120);
    EXPECT_EQ(TestUtf8(m_range->GetLowEditText()), "70");
    EXPECT_EQ(TestUtf8(m_range->GetHighEditText()), "120");
    EXPECT_EQ(s_notes, (Notes{"g:0", "g:0", "g:1"}));
    s_notes.clear();
    // High typed below the dragged low: the low follows it.
    Type(m_range->GetHighEdit(), "60");
    // Against the starting pair of 50 and 100 a high of 60 would not cross and the low would stay
    // 50. Getting 60 shows that the drag also updated the pair which typing is compared with.
    EXPECT_FLOAT_EQ(pair[0], 60);
    EXPECT_FLOAT_EQ(pair[1], 60);
    EXPECT_EQ(TestUtf8(m_range->GetLowEditText()), "60");
    EXPECT_EQ(s_notes, Notes{"g:1"});
}

TEST_F(PnSliderGroupTest, RangeGroupRefreshAndTextOperations) {
    float pair[2] = {1, 2};
    Range(pair);
    pair[0] = 5;
    pair[1] = 6;
    PanelRefresh(m_panel, "g");
    EXPECT_FLOAT_EQ(m_range->GetSlider()->GetLow(), 5);
    EXPECT_EQ(TestUtf8(m_range->GetLowEditText()), "5");
    EXPECT_EQ(TestUtf8(m_range->GetHighEditText()), "6");
    // The refreshed pair is the last accepted one: a high of 4 moves the low.
    Type(m_range->GetHighEdit(), "4");
    // Had the group still compared with 1 and 2, a high of 4 would cross nothing and the low would
    // not become 4.
    EXPECT_FLOAT_EQ(pair[0], 4);
    EXPECT_FLOAT_EQ(pair[1], 4);

    wchar text[64];
    // Setting one side by text leaves the other alone as long as they don't cross: 1.5 is below 4,
    // and 8 is above 1.5.
    EXPECT_TRUE(m_range->SetLowText(u"1.5"));
    EXPECT_FLOAT_EQ(pair[0], 1.5f);
    EXPECT_FLOAT_EQ(pair[1], 4);
    EXPECT_FLOAT_EQ(m_range->GetSlider()->GetLow(), 1.5f);
    EXPECT_TRUE(m_range->SetHighText(u"8"));
    EXPECT_FLOAT_EQ(pair[1], 8);
    EXPECT_EQ(TestUtf8(m_range->GetHighEditText()), "8");
    EXPECT_TRUE(m_range->GetLowText(text, 64));
    EXPECT_EQ(TestUtf8(text), "1.5");
    EXPECT_TRUE(m_range->GetHighText(text, 64));
    EXPECT_EQ(TestUtf8(text), "8");
    // The range group has no single value.
    EXPECT_FALSE(Group()->GetText(text, 64));
}

TEST_F(PnSliderGroupTest, AGroupGoneBeforeItsEditsChangeArrivesIsNotCalled) {
    for (int range = 0; range < 2; ++range) {
        SCOPED_TRACE(range);
        // Two floats serve both passes: the range group binds the pair, the single group just the
        // first.
        float value[2] = {1, 2};
        if (range)
            Range(value);
        else
            Single(value);
        IEdit::CEdit* edit = range ? m_range->GetLowEdit() : m_single->GetEdit();
        CControl::SetFocus(edit);
        // The 9 replaces the selected text, so a delivered change would turn value[0] from 1 into
        // 9.
        Key('9');
        // The focus leaves: the final change is queued, not yet delivered.
        CControl::SetFocus(nullptr);
        // The reset has to come between queuing and pumping; pumped first, the change would reach
        // a living group. From here on the edit and group pointers must not be used.
        PanelReset(m_panel);
        PumpAll();
        EXPECT_TRUE(s_notes.empty());
        EXPECT_FLOAT_EQ(value[0], 1);
        Close();
    }
}

// Roll-out, splitter and column layout: where their children go, the
// roll-out's title-bar clicks and painting, the splitter's bar dragged with
// the mouse (clamped, measured from either edge, locked), rows of the
// column layout.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include "Tools/Services/Panel/PnCtlButton.h"
#include "Tools/Services/Panel/PnCtlColumnLayout.h"
#include "Tools/Services/Panel/PnCtlLabel.h"
#include "Tools/Services/Panel/PnCtlRollOut.h"
#include "Tools/Services/Panel/PnCtlSplitter.h"

using namespace NPanel;

namespace {

using Notes = std::vector<std::string>;

// Position, then size: an expected {4, 16, 192, 20} means width 192 and height 20, not a right and
// bottom edge.
std::vector<i32> V(const CControl* c) {
    return {c->GetPos().x, c->GetPos().y, c->GetSize().cx, c->GetSize().cy};
}

class PnContainerTest : public PnCtlFixture {
protected:
    CControl* Find(const char* id) { return PanelFromHandle(m_panel)->FindControl(id); }
    // Takes a size, but PanelPlace wants edges, each counted from PLACE_MIN: (10, 0, 50, 10)
    // becomes left 10, top 0, right 60, bottom 10.
    void AddLabel(const char* id, const char* parent, i32 x, i32 y, i32 w, i32 h) {
        PanelAddLabel(m_panel, id, parent, u"x");
        PanelPlace(m_panel, id, PLACE_MIN + u32(x), PLACE_MIN + u32(y), PLACE_MIN + u32(x + w),
                   PLACE_MIN + u32(y + h));
    }
};

}  // namespace

// The title is 16 high. Expanded, the 20-high child and a 4-pixel rim below it make 16 + 20 + 4 =
// 40; collapsed, the title is all that remains. The child is placed across the full width and
// loses 4 on each side: 200 - 8 = 192.
TEST_F(PnContainerTest, RollOutStartsExpandedUnlessCollapsedFirst) {
    struct Case {
        bool collapseFirst;
        int expanded;
        i32 height;
    } cases[] = {{false, 1, 40}, {true, 0, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.collapseFirst);
        OpenPanel(200, 200);
        PanelAddRollOut(m_panel, "roll", nullptr, u"Lighting");
        PanelAddButton(m_panel, "child", "roll", u"Go");
        PanelPlace(m_panel, "child", PLACE_MIN, PLACE_MIN, PLACE_MAX, PLACE_MIN + 20);
        PanelSetCallback(m_panel, "child", Record, nullptr);
        if (c.collapseFirst)
            PanelSetRollOutExpanded(m_panel, "roll", 0);
        Layout();
        auto* roll = static_cast<NRollOut::CRollOut*>(Find("roll"));
        EXPECT_EQ(PanelGetRollOutExpanded(m_panel, "roll"), c.expanded);
        EXPECT_EQ(roll->HidesChildren(), !c.expanded);
        EXPECT_EQ(V(roll), (std::vector<i32>{0, 0, 200, c.height}));
        if (c.expanded) {
            EXPECT_EQ(V(Find("child")), (std::vector<i32>{4, 16, 192, 20}));
        }
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

// The cases share one roll-out and each starts from the state the one before left, so their order
// matters. It begins expanded: y 25 lies in the child's rows 16 to 35 and toggles nothing, y 15
// collapses it, y 3 expands it, y 5 collapses it again.
TEST_F(PnContainerTest, RollOutTitleClicksToggleAndTheRestReachesTheChildren) {
    OpenPanel(200, 200);
    PanelAddRollOut(m_panel, "roll", nullptr, u"Lighting");
    PanelAddButton(m_panel, "child", "roll", u"Go");
    PanelPlace(m_panel, "child", PLACE_MIN, PLACE_MIN, PLACE_MAX, PLACE_MIN + 20);
    PanelSetCallback(m_panel, "child", Record, nullptr);
    Layout();
    auto* roll = static_cast<NRollOut::CRollOut*>(Find("roll"));
    struct Case {
        PnPoint at;
        int expanded;
        i32 height;
        Notes notes;
    } cases[] = {
        {{100, 25}, 1, 40, {"child:1"}},   // below the title: the button
        {{100, 15}, 0, 16, {}},            // the title bar's last row
        {{60, 3}, 1, 40, {}},
        {{100, 5}, 0, 16, {}},
        {{100, 30}, 0, 16, {}},            // below a collapsed roll-out: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at.y);
        s_notes.clear();
        Click(c.at);
        // Laid out again so that the height read below belongs to the state after the click.
        PanelFromHandle(m_panel)->LayoutAll();
        EXPECT_EQ(roll->IsExpanded(), c.expanded);
        EXPECT_EQ(roll->GetSize().cy, c.height);
        EXPECT_EQ(s_notes, c.notes);
    }
}

// The sign is centred at (8, 8). Its horizontal stroke is there in both states, the upright just
// while collapsed, so (8, 5) and (8, 11) tell plus from minus.
TEST_F(PnContainerTest, RollOutPaintsThePlusOrMinusAndItsBevels) {
    OpenPanel(200, 200);
    PanelAddRollOut(m_panel, "roll", nullptr, u"Lighting");
    AddLabel("child", "roll", 0, 0, 100, 20);
    Layout();
    auto* roll = static_cast<NRollOut::CRollOut*>(Find("roll"));
    for (int expanded : {1, 0}) {
        SCOPED_TRACE(expanded);
        roll->SetExpanded(expanded);
        PanelFromHandle(m_panel)->LayoutAll();
        const CGdiSurface* s = PaintAll();
        const PnColor ink = PanelGetColor(1), face = PanelGetColor(0), back = PanelGetColor(8);
        EXPECT_EQ(Px(s, 5, 8), ink);                            // the minus
        EXPECT_EQ(Px(s, 11, 8), ink);
        EXPECT_EQ(Px(s, 8, 5), expanded ? face : ink);          // the plus's upright
        EXPECT_EQ(Px(s, 8, 11), expanded ? face : ink);
        // The title bar: raised (light top) while collapsed, sunken while expanded.
        EXPECT_EQ(Px(s, 100, 1), PnColorScale(face, expanded ? 41 : 143, 99));
        // The bottom edge takes the opposite shade of the top: 41/99 darkens the face, 143/99
        // lightens it.
        EXPECT_EQ(Px(s, 100, 15), PnColorScale(face, expanded ? 143 : 41, 99));
        if (expanded) {
            EXPECT_EQ(Px(s, 1, 30), PnColorScale(back, 41, 99));   // the frame around the children
            EXPECT_EQ(Px(s, 10, 20), PanelGetColor(6));             // the child's background at (4, 16)
        } else {
            EXPECT_EQ(Px(s, 10, 20), back | 0xFF000000u);            // no child painted
        }
    }
}

// The position is the middle of a bar 8 pixels thick: at 100 the children get 0 to 96 and 104 to
// 200. Clamping keeps the whole bar inside, so it stops at 4 on the left and at 96 in a height of
// 100. With SPLIT_REL_MAX the position counts from the far edge: 50 puts the bar at 150, and
// dragging to x 1 stops it at 4, which reads back as 200 - 4 = 196.
TEST_F(PnContainerTest, SplitterDragsClampMeasureFromEitherEdgeAndLock) {
    struct Case {
        const char* name;
        int flags;
        i32 position;
        PnPoint press, release;
        i32 wantPosition;
        std::vector<i32> first, second;
        Notes notes;
    } cases[] = {
        {"vertical to the left end", SPLIT_VERTICAL, 100, {100, 50}, {1, 50}, 4, {0, 0, 0, 100}, {8, 0, 192, 100}, {}},
        {"from the right edge", SPLIT_VERTICAL | SPLIT_REL_MAX, 50, {153, 50}, {1, 50}, 196, {0, 0, 0, 100},
         {8, 0, 192, 100}, {}},
        {"horizontal, clamped at the bottom", 0, 50, {100, 46}, {100, 110}, 96, {0, 0, 200, 92}, {0, 100, 200, 0}, {}},
        {"horizontal to 30", 0, 50, {100, 54}, {100, 30}, 30, {0, 0, 200, 26}, {0, 34, 200, 66}, {}},
        {"locked", SPLIT_VERTICAL | SPLIT_LOCKED, 100, {100, 50}, {20, 50}, 100, {0, 0, 96, 100},
         {104, 0, 96, 100}, {}},
        {"off the bar: the child", SPLIT_VERTICAL, 100, {20, 50}, {30, 50}, 100, {0, 0, 96, 100},
         {104, 0, 96, 100}, {"left:1"}},
    };
    // The presses at 46 and 54 on a bar at 50 show that both rims grab it. The bar's middle goes
    // to the mouse, with no allowance for where it was grabbed: pressed at 54 and released at 30,
    // it ends at 30 and not at 26.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenPanel(200, 120);
        PanelAddSplitter(m_panel, "split", nullptr, c.position, c.flags);
        Place("split", 0, 0, 200, 100);
        PanelAddButton(m_panel, "left", "split", u"L");
        PanelAddLabel(m_panel, "right", "split", u"R");
        PanelSetCallback(m_panel, "left", Record, nullptr);
        Layout();
        auto* split = static_cast<NSplitter::CSplitter*>(Find("split"));
        MoveTo(c.press);
        Button(true);
        // SPLIT_LOCKED counts as no drag whatever IsDragging reports, so a locked splitter must
        // show no band.
        const bool drags = !(c.flags & SPLIT_LOCKED) && split->IsDragging();
        EXPECT_EQ(split->IsBandDrawn(), drags);
        MoveTo(c.release);
        if (drags) {
            // The drag coordinate runs from the left or top even under SPLIT_REL_MAX. In this
            // table 196 is a position just in that case, where it means coordinate 4.
            EXPECT_EQ(split->GetDragCoord(), c.wantPosition == 196 ? 4 : c.wantPosition);
        }
        Button(false);
        EXPECT_FALSE(split->IsDragging());
        EXPECT_FALSE(split->IsBandDrawn());
        EXPECT_EQ(CControl::GetCapture(), nullptr);
        EXPECT_EQ(PanelGetSplitterPosition(m_panel, "split"), c.wantPosition);
        EXPECT_EQ(V(Find("left")), c.first);
        EXPECT_EQ(V(Find("right")), c.second);
        EXPECT_EQ(s_notes, c.notes);
        // The bar in scheme colour 7.
        const CGdiSurface* s = PaintAll();
        const i32 b = split->BarCoord();
        if (c.flags & SPLIT_VERTICAL) {
            EXPECT_EQ(Px(s, b, 50), PanelGetColor(7));
        } else if (b < 100) {
            EXPECT_EQ(Px(s, 100, b), PanelGetColor(7));
        }
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
    // The position set through the panel lays the children out at once.
    OpenPanel(200, 120);
    PanelAddSplitter(m_panel, "split", nullptr, 100, SPLIT_VERTICAL);
    PanelAddLabel(m_panel, "a", "split", u"a");
    PanelAddLabel(m_panel, "b", "split", u"b");
    PanelAddLabel(m_panel, "c", "split", u"c");   // a third child takes no part
    Layout();
    PanelSetSplitterPosition(m_panel, "split", 60);
    // There is no Layout call in between. Around 60 the bar covers 56 to 64, which leaves 200 - 64
    // = 136 for b.
    EXPECT_EQ(V(Find("a")), (std::vector<i32>{0, 0, 56, 120}));
    EXPECT_EQ(V(Find("b")), (std::vector<i32>{64, 0, 136, 120}));
    EXPECT_EQ(V(Find("c")), (std::vector<i32>{0, 0, 0, 0}));
}

// A child left of the row's right edge starts a new row, 4 below the tallest child of the last;
// one at or beyond that edge joins. The given y is ignored: the second child's 7 becomes 4 + 10 +
// 4 = 18. The gap also comes above a first child at left 0, but not above one at left 10, which
// stays at 0.
TEST_F(PnContainerTest, ColumnLayoutRows) {
    struct Child {
        i32 x, y, w, h;
        std::vector<i32> want;
    };
    struct Case {
        const char* name;
        std::vector<Child> children;
        i32 height;
    } cases[] = {
        {"all at left 0 stack", {{0, 0, 50, 10, {0, 4, 50, 10}}, {0, 7, 60, 20, {0, 18, 60, 20}},
                                  {0, 0, 70, 30, {0, 42, 70, 30}}}, 72},
        {"right of the row joins it", {{0, 0, 50, 10, {0, 4, 50, 10}}, {50, 0, 30, 20, {50, 4, 30, 20}},
                                        {0, 0, 20, 10, {0, 28, 20, 10}}}, 38},
        {"left of the row's right edge starts a row", {{10, 0, 50, 10, {10, 0, 50, 10}},
                                                        {40, 0, 30, 12, {40, 14, 30, 12}}}, 26},
        {"no children", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenPanel(200, 200);
        PanelAddColumnLayout(m_panel, "col", nullptr);
        int i = 0;
        for (const Child& ch : c.children)
            AddLabel(("c" + std::to_string(i++)).c_str(), "col", ch.x, ch.y, ch.w, ch.h);
        Layout();
        auto* col = static_cast<NColumnLayout::CColumnLayout*>(Find("col"));
        // The height ends at the bottom of the last row with no gap after it: 28 + 10 = 38 in the
        // second case, whose first row is 20 high because of its second child.
        EXPECT_EQ(col->GetContentHeight(), c.height);
        EXPECT_EQ(V(col), (std::vector<i32>{0, 0, 200, c.height}));
        i = 0;
        for (const Child& ch : c.children)
            EXPECT_EQ(V(Find(("c" + std::to_string(i++)).c_str())), ch.want);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

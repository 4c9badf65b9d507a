// The list box in a panel: sorting and the order map, clicks, keys, the wheel
// and hover mode writing the bound index and notifying, double clicks, and
// the rows, the highlight and the frame at their pixels.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include "Tools/Services/Panel/PnCtlList.h"

#include <string>

using namespace NPanel;

namespace {

using Notes = std::vector<std::string>;
using Texts = std::vector<std::u16string>;

std::vector<const wchar*> Ptrs(const Texts& texts) {
    std::vector<const wchar*> p;
    for (const std::u16string& t : texts)
        p.push_back(t.c_str());
    return p;
}

// Thirty items, some of them outside ASCII.
Texts ThirtyItems() {
    Texts t;
    const char16_t* tails[] = {u"é", u"Ж", u"中", u"ß", u"ω", u"x"};
    for (int i = 0; i < 30; ++i) {
        std::u16string s = u"item ";
        s += char16_t(u'0' + i / 10);
        s += char16_t(u'0' + i % 10);
        s += u' ';
        s += tails[i % 6];
        t.push_back(s);
    }
    return t;
}

// A panel 300 x 200 with the list "list" at (10, 10), 120 x 100: rows of 12
// from y = 12, the scroll bar at x = 116..130.
class PnListTest : public PnCtlFixture {
protected:
    void Make(const Texts& texts, i32* bound, int flags) {
        m_texts = texts;
        OpenPanel(300, 200);
        std::vector<const wchar*> p = Ptrs(m_texts);
        PanelAddList(m_panel, "list", nullptr, u32(p.size()), p.data(), bound, flags);
        Place("list", 10, 10, 120, 100);
        Layout();
        m_list = static_cast<IList::CList*>(PanelFromHandle(m_panel)->FindControl("list"));
    }
    // A point in a visible row (the list's scroll offset taken into
    // account); successive calls move along x, so that two clicks in a row
    // are never taken for a double click.
    PnPoint Row(i32 row) {
        m_x = m_x >= 90 ? 20 : m_x + 10;
        return {m_x, 10 + 2 + 12 * row - m_list->GetScroll() + 6};
    }
    Texts m_texts;
    IList::CList* m_list = nullptr;
    i32 m_x = 20;
};

}  // namespace

TEST(PnListOrder, SortingTheOrderMapAndTheFirstSelection) {
    const Texts mixed = {u"Zebra", u"éclair", u"apple", u"Ωmega", u"b", u"Ärger"};
    struct Case {
        const char* name;
        Texts texts;
        int flags;
        bool bound;
        i32 value;
        std::vector<i32> order;   // caller index of each display row
        i32 selected, hover;
    } cases[] = {
        {"b A c sorted", {u"b", u"A", u"c"}, LIST_SORT, true, 0, {1, 0, 2}, 1, -1},
        {"b A c unsorted", {u"b", u"A", u"c"}, 0, true, 0, {0, 1, 2}, 0, -1},
        // ASCII letters ignore case; other characters compare by code unit.
        {"outside ASCII", mixed, LIST_SORT, true, 5, {2, 4, 0, 5, 1, 3}, 3, -1},
        {"hover starts on the bound row", mixed, LIST_SORT | LIST_ITEM_HOVER, true, 1, {2, 4, 0, 5, 1, 3}, 4, 4},
        {"no item has the value", mixed, LIST_SORT, true, 7, {2, 4, 0, 5, 1, 3}, -1, -1},
        {"no bound value", mixed, LIST_SORT | LIST_ITEM_HOVER, false, 0, {2, 4, 0, 5, 1, 3}, 0, -1},
        {"empty", {}, LIST_SORT, true, 0, {}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        i32 value = c.value;
        std::vector<const wchar*> p = Ptrs(c.texts);
        IList::CList* list = IList::Create(u32(p.size()), p.data(), c.bound ? &value : nullptr, c.flags);
        ASSERT_EQ(list->GetCount(), c.order.size());
        for (u32 r = 0; r < list->GetCount(); ++r) {
            EXPECT_EQ(list->GetRowIndex(i32(r)), c.order[r]) << r;
            // The rows hold copies of the caller's texts.
            EXPECT_NE(list->GetRowText(i32(r)), c.texts[u32(c.order[r])].c_str());
            EXPECT_EQ(std::u16string(list->GetRowText(i32(r))), c.texts[u32(c.order[r])]);
        }
        EXPECT_EQ(list->GetSelected(), c.selected);
        EXPECT_EQ(list->GetHover(), c.hover);
        EXPECT_EQ(list->GetKind(), PN_KIND_OTHER);
        EXPECT_EQ(value, c.value);   // creating writes nothing
        EXPECT_TRUE(IList::IsList(list));
        delete list;
    }
}

TEST_F(PnListTest, ClicksSelectAndNotify) {
    i32 bound = 0;
    Make({u"b", u"A", u"c"}, &bound, LIST_SORT);
    EXPECT_EQ(m_list->GetSelected(), 1);
    enum Where { ROW, BELOW_ROWS, RIGHT_ROW, TOP_BORDER };
    struct Case {
        const char* name;
        Where where;
        i32 row;
        i32 bound;
        Notes notes;
    } cases[] = {
        {"first row shows A", ROW, 0, 1, {"list:1"}},
        {"again: notifies again", ROW, 0, 1, {"list:1"}},
        {"last row", ROW, 2, 2, {"list:1"}},
        {"empty space below the rows", BELOW_ROWS, 0, 2, {}},
        {"right button", RIGHT_ROW, 1, 2, {}},
        {"top border row formula", TOP_BORDER, 0, 1, {"list:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_notes.clear();
        CControl::SetFocus(nullptr);
        switch (c.where) {
        case ROW: Click(Row(c.row)); break;
        case BELOW_ROWS: Click({40, 90}); break;
        case RIGHT_ROW: Click(Row(c.row), 2); break;
        case TOP_BORDER: Click({60, 10}); break;
        }
        EXPECT_EQ(bound, c.bound);
        EXPECT_EQ(m_list->GetRowIndex(m_list->GetSelected()), c.bound);
        EXPECT_EQ(s_notes, c.notes);
        // Every left press left of the scroll bar takes the keyboard focus.
        EXPECT_EQ(CControl::GetFocus(), c.where == RIGHT_ROW ? nullptr : m_list);
    }
}

TEST_F(PnListTest, KeysMoveTheSelectionAndScrollItIntoView) {
    i32 bound = 0;
    Make(ThirtyItems(), &bound, 0);
    Click(Row(0));
    ASSERT_EQ(CControl::GetFocus(), m_list);
    struct Case {
        const char* name;
        i32 from;   // bound value set (and refreshed) first
        u32 vk;
        i32 selected;
        i32 scroll;
        Notes notes;
    } cases[] = {
        // Page: (100 - 4) / 12 = 8 rows.
        {"page down from 0", 0, VK_NEXT, 8, 8 * 12 - 84, {"list:1"}},
        {"page down scrolls", 8, VK_NEXT, 16, 16 * 12 - 84, {"list:1"}},
        {"page down stops at the last", 25, VK_NEXT, 29, 29 * 12 - 84, {"list:1"}},
        {"page up scrolls to the row", 29, VK_PRIOR, 21, 21 * 12, {"list:1"}},
        {"page up stops at the first", 5, VK_PRIOR, 0, 0, {"list:1"}},
        {"end", 0, VK_END, 29, 29 * 12 - 84, {"list:1"}},
        {"home", 29, VK_HOME, 0, 0, {"list:1"}},
        {"down", 0, VK_DOWN, 1, 0, {"list:1"}},
        {"up", 1, VK_UP, 0, 0, {"list:1"}},
        {"up on the first row", 0, VK_UP, 0, 0, {}},
        {"down on the last row", 29, VK_DOWN, 29, 29 * 12 - 84, {}},
        {"home on the first row", 0, VK_HOME, 0, 0, {}},
        {"other key", 3, VK_LEFT, 3, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bound = c.from;
        PanelRefresh(m_panel, "list");
        ASSERT_EQ(m_list->GetSelected(), c.from);
        s_notes.clear();
        Key(c.vk);
        EXPECT_EQ(m_list->GetSelected(), c.selected);
        EXPECT_EQ(bound, c.selected);
        if (!c.notes.empty()) {
            EXPECT_EQ(m_list->GetScroll(), c.scroll);
        }
        EXPECT_EQ(m_list->GetScrollBar()->GetPosition(), m_list->GetScroll());
        EXPECT_EQ(s_notes, c.notes);
    }
    // Escape gives the focus up and is left to the panel.
    Key(VK_ESCAPE);
    EXPECT_EQ(CControl::GetFocus(), nullptr);
}

TEST_F(PnListTest, TheWheelAndTheBarScrollTheRows) {
    i32 bound = -1;
    Make(ThirtyItems(), &bound, 0);
    EXPECT_EQ(m_list->GetSelected(), -1);
    Click(Row(0));   // the window takes the focus (and row 0 the selection)
    s_notes.clear();
    // One notch down scrolls 60 pixels, then the range ends at
    // 30 x 12 - (100 - 4) = 264.
    const i32 want[] = {60, 120, 180, 240, 264, 264};
    for (i32 w : want) {
        MoveTo({50, 50});
        PortInputSendWheel(-120);
        PumpAll();
        EXPECT_EQ(m_list->GetScroll(), w);
    }
    // A click now hits the row under the pointer at that offset:
    // (264 + 50 - 2) / 12 = 26.
    Click({50, 60});
    EXPECT_EQ(m_list->GetSelected(), 26);
    EXPECT_EQ(bound, 26);
    EXPECT_EQ(s_notes, Notes{"list:1"});
    // A press on the bar's up arrow goes to the bar, not to the rows.
    s_notes.clear();
    Click({123, 14});
    EXPECT_LT(m_list->GetScroll(), 264);
    EXPECT_EQ(m_list->GetSelected(), 26);
    EXPECT_TRUE(s_notes.empty());
}

TEST_F(PnListTest, HoverModeFollowsTheMouseAndDoubleClicksCallBack) {
    i32 bound = 2;
    Make({u"naïve", u"Ωmega", u"zebra", u"Äpfel"}, &bound, LIST_ITEM_HOVER);
    struct Call {
        std::string id;
        int final;
        void* user;
    };
    static std::vector<Call> calls;
    calls.clear();
    PanelSetListCallback(m_panel, "list", [](void* user, const char* id, int final) {
        calls.push_back({id, final, user});
        return 0;
    }, &bound);
    EXPECT_EQ(m_list->GetHover(), 2);
    struct Case {
        PnPoint at;
        i32 hover;
    } moves[] = {
        {{40, 20}, 0},
        {{40, 50}, 3},
        {{40, 80}, 3},    // below the rows: the hover row stays
        {{120, 20}, 3},   // over the scroll bar: stays
        {{40, 34}, 1},
    };
    for (const Case& m : moves) {
        MoveTo(m.at);
        EXPECT_EQ(m_list->GetHover(), m.hover) << m.at.x << "," << m.at.y;
    }
    EXPECT_EQ(m_list->GetSelected(), 2);   // moving selects nothing
    // The highlight is on the hover row, not on the selected one.
    {
        const CGdiSurface* s = PaintAll();
        const PnColor face = PanelGetColor(0) | 0xFF000000u;
        EXPECT_EQ(Px(s, 10 + 100, 10 + 2 + 12 * 1 + 6), (face ^ 0x00FFFFFFu) | 0xFF000000u);
        EXPECT_EQ(Px(s, 10 + 100, 10 + 2 + 12 * 2 + 6), face);
    }
    // A double click: the first press selects, the second calls back.
    Click({40, 34});
    Click({41, 34});
    EXPECT_EQ(bound, 1);
    EXPECT_EQ(s_notes, Notes{"list:1"});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, "list");
    EXPECT_EQ(calls[0].final, 1);
    EXPECT_EQ(calls[0].user, &bound);
}

TEST_F(PnListTest, RowsHighlightAndFrameAtTheirPixels) {
    i32 bound = 1;
    Make({u"plain", u"Ωmega ÄÖÜ", u"中文", u"end"}, &bound, 0);
    const i32 w = 120, h = 100;
    for (u32 scheme = 0; scheme < PN_COLOR_SCHEME_COUNT; ++scheme) {
        SCOPED_TRACE(scheme);
        PanelSetColorScheme(scheme);
        const PnColor face = PanelGetColor(0) | 0xFF000000u, ink = PanelGetColor(2);
        const u32 inverted = (face ^ 0x00FFFFFFu) | 0xFF000000u;
        const CGdiSurface* s = PaintAll();
        auto at = [&](i32 x, i32 y) { return Px(s, 10 + x, 10 + y); };
        struct Probe {
            i32 x, y;
            PnColor want;
        } probes[] = {
            {0, 50, PnColorScale(face, 41, 99)},        // sunken: dark left
            {5, 0, PnColorScale(face, 41, 99)},         // and top
            {w - 15, 50, PnColorScale(face, 143, 99)},  // light right
            {50, h - 1, PnColorScale(face, 143, 99)},   // and bottom
            {w - 20, 80, face},                         // no row there
            {w - 20, 2 + 12 * 1 + 6, inverted},         // the selected row, inverted
            {w - 20, 2 + 12 * 1 + 11, inverted},        // its last line
            {w - 17, 2 + 12 * 1, inverted},             // the clip's last column
            {w - 16, 2 + 12 * 1 + 6, face},             // clipped
            {1, 2 + 12 * 1 + 6, face},                  // left of the clip
            {w - 20, 2 + 12 * 0 + 6, face},             // other rows are not
            {w - 20, 2 + 12 * 2 + 6, face},
            {-1, 50, PanelGetColor(8) | 0xFF000000u},   // the panel around it
        };
        for (const Probe& p : probes)
            EXPECT_EQ(at(p.x, p.y), p.want) << p.x << "," << p.y;
        // Each row's text as the painter draws it at (2, 2 + 12 r), the
        // selected one inverted with its row: drawn again by hand below.
        IPainter* painter = PanelFromHandle(m_panel)->GetPainter();
        PanelFromHandle(m_panel)->SelectFont(painter);
        const i32 bandW = w - 16 - 2;
        for (i32 r = 0; r < 4; ++r) {
            const PnRect band = {150, 10 + 14 * r, 150 + bandW, 10 + 14 * r + 12};
            painter->PushClip();
            painter->ClipRect(band);
            painter->FillRect(band, face);
            painter->DrawText(m_list->GetRowText(r), {150, band.top}, ink);
            if (r == 1)
                painter->XorRect(band);
            painter->PopClip();
        }
        PanelFromHandle(m_panel)->ReleasePainter(painter);
        for (i32 r = 0; r < 4; ++r) {
            int inked = 0;
            for (i32 y = 0; y < 12; ++y)
                for (i32 x = 0; x < bandW; ++x) {
                    const u32 got = at(2 + x, 2 + 12 * r + y), want = Px(s, 150 + x, 10 + 14 * r + y);
                    ASSERT_EQ(got, want) << "row " << r << " at " << x << "," << y;
                    inked += got != face && got != inverted;
                }
            EXPECT_GT(inked, 0) << "row " << r;
        }
    }
}

TEST_F(PnListTest, RefreshAndAnEmptyList) {
    i32 bound = 0;
    Make({}, &bound, 0);
    EXPECT_EQ(m_list->GetSelected(), -1);
    const CGdiSurface* s = PaintAll();
    const PnColor face = PanelGetColor(0) | 0xFF000000u;
    for (i32 y = 2; y < 98; y += 7)
        EXPECT_EQ(Px(s, 10 + 50, 10 + y), face);
    // Clicks in the item area select nothing; keys do not move past nothing.
    Click({50, 20});
    Key(VK_DOWN);
    Key(VK_UP);
    EXPECT_TRUE(s_notes.empty());
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(m_list->GetScroll(), 0);
}

TEST_F(PnListTest, RefreshReadsTheBoundIndexThroughTheOrderMap) {
    i32 bound = 0;
    Make({u"b", u"A", u"c"}, &bound, LIST_SORT);
    const struct {
        i32 value, row;
    } cases[] = {{1, 0}, {0, 1}, {2, 2}, {3, -1}, {-1, -1}};
    for (const auto& c : cases) {
        bound = c.value;
        PanelRefresh(m_panel, "list");
        EXPECT_EQ(m_list->GetSelected(), c.row) << c.value;
    }
    PumpAll();
    EXPECT_TRUE(s_notes.empty());
}

// The drop list in a panel: its popup's place and size, picking in the popup
// with the mouse, the second click that closes, a popup dismissed elsewhere,
// keys, and the body, arrow box, arrow and text at their pixels.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include "Tools/Services/Panel/PnCtlDropList.h"
#include "Tools/Services/Panel/PnCtlList.h"

#include <string>

using namespace NPanel;

namespace {

using Notes = std::vector<std::string>;
using Texts = std::vector<std::u16string>;

// A panel 300 x 200 with the drop list "drop" at (10, 10), 120 x 20: the
// body is (0, 0, 100, 20), the arrow box (100, 0, 120, 20).
class PnDropListTest : public PnCtlFixture {
protected:
    void Make(const Texts& texts, i32* bound, int sort) {
        m_texts = texts;
        std::vector<const wchar*> p;
        for (const std::u16string& t : m_texts)
            p.push_back(t.c_str());
        OpenPanel(300, 200);
        PanelAddDropList(m_panel, "drop", nullptr, u32(p.size()), p.data(), bound, sort);
        Place("drop", 10, 10, 120, 20);
        Layout();
        m_drop = static_cast<IDropList::CDropList*>(PanelFromHandle(m_panel)->FindControl("drop"));
    }
    // Clicks the drop list; successive calls move along x so that two are
    // never one double click.
    void ClickDrop() {
        m_x = m_x >= 100 ? 20 : m_x + 10;
        Click({m_x, 20});
    }
    // Clicks row r of the open popup (screen coordinates).
    void PickRow(i32 row) {
        PortRect r;
        ASSERT_TRUE(PortWindowGetWindowRect(PanelGetWindow(m_drop->GetPopup()), &r));
        PortInputSendMouseMove(r.left + 30, r.top + 2 + 12 * row + 6);
        PumpAll();
        Button(true);
        Button(false);
    }
    IList::CList* PopupList() {
        return static_cast<IList::CList*>(PanelFromHandle(m_drop->GetPopup())->FindControl("list"));
    }
    Texts m_texts;
    IDropList::CDropList* m_drop = nullptr;
    i32 m_x = 20;
};

Texts Many(u32 n) {
    Texts t;
    for (u32 i = 0; i < n; ++i)
        t.push_back(u"wert " + std::u16string(1, char16_t(u'A' + i % 26)) + u" ü");
    return t;
}

}  // namespace

TEST_F(PnDropListTest, ThePopupOpensBelowAsWideAndAtMost400High) {
    struct Case {
        u32 count;
        i32 height;
    } cases[] = {{0, 4}, {3, 40}, {32, 388}, {33, 400}, {40, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(IDropList::CDropList::PopupHeight(c.count), c.height);
        i32 bound = 0;
        Make(Many(c.count), &bound, 0);
        ClickDrop();
        ASSERT_TRUE(m_drop->GetPopup());
        EXPECT_TRUE(m_drop->IsOpen());
        PortRect r;
        ASSERT_TRUE(PortWindowGetWindowRect(PanelGetWindow(m_drop->GetPopup()), &r));
        const PnPoint corner = Screen({10, 30});
        EXPECT_EQ(r.left, corner.x);
        EXPECT_EQ(r.top, corner.y);
        EXPECT_EQ(r.right - r.left, 120);
        EXPECT_EQ(r.bottom - r.top, c.height);
        // The popup's list holds every item, hovers, and is not sorted.
        IList::CList* list = PopupList();
        ASSERT_TRUE(list);
        EXPECT_EQ(list->GetCount(), c.count);
        EXPECT_EQ(list->GetFlags(), LIST_ITEM_HOVER);
        EXPECT_EQ(PortWindowGetActive(), PanelGetWindow(m_drop->GetPopup()));
        // Releasing the panel closes the popup with the drop list.
        PanelRelease(m_panel);
        m_panel = nullptr;
        EXPECT_EQ(PanelAnyWindowOpen(), 0);
    }
}

TEST_F(PnDropListTest, PickingInThePopupWritesTheCallersIndex) {
    i32 bound = 2;
    Make({u"b", u"Ärger", u"A", u"c"}, &bound, 1);
    struct Case {
        const char* name;
        i32 row;       // row of the sorted popup: A, b, c, Ärger
        i32 bound;
    } cases[] = {
        {"first row", 0, 2},     // A again: still notifies
        {"second row", 1, 0},
        {"outside ASCII sorts last", 3, 1},
        {"third row", 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_notes.clear();
        ClickDrop();
        ASSERT_TRUE(m_drop->IsOpen());
        EXPECT_EQ(PopupList()->GetFlags(), LIST_ITEM_HOVER | LIST_SORT);
        // The hover row starts on the selected item.
        EXPECT_EQ(PopupList()->GetRowIndex(PopupList()->GetHover()), bound);
        const HPanel popup = m_drop->GetPopup();
        PickRow(c.row);
        EXPECT_EQ(bound, c.bound);
        EXPECT_EQ(m_drop->GetSelected(), c.bound);
        EXPECT_EQ(s_notes, Notes{"drop:1"});
        EXPECT_FALSE(m_drop->IsOpen());
        // The popup's window has closed; its handle is kept until the next click.
        EXPECT_FALSE(PanelGetWindow(popup));
        EXPECT_EQ(m_drop->GetPopup(), popup);
        EXPECT_EQ(CControl::GetFocus(), m_drop);
    }
}

TEST_F(PnDropListTest, ASecondClickClosesAndADismissedPopupNeedsTwo) {
    i32 bound = 0;
    Make({u"eins", u"zwei", u"drei"}, &bound, 0);
    enum Step { DROP, ELSEWHERE };
    struct Case {
        Step step;
        bool open, popupWindow, popupHandle;
    } steps[] = {
        {DROP, true, true, true},         // opens
        {DROP, false, false, false},      // closes, and opens nothing
        {DROP, true, true, true},         // opens again
        {ELSEWHERE, true, false, true},   // deactivated: its window closes, the flag stays
        {DROP, false, false, false},      // only clears the flag
        {DROP, true, true, true},         // opens
    };
    int i = 0;
    for (const Case& c : steps) {
        SCOPED_TRACE(i++);
        if (c.step == DROP)
            ClickDrop();
        else
            Click({200, 150});
        EXPECT_EQ(bool(m_drop->IsOpen()), c.open);
        EXPECT_EQ(m_drop->GetPopup() != nullptr, c.popupHandle);
        EXPECT_EQ(m_drop->GetPopup() && PanelGetWindow(m_drop->GetPopup()), c.popupWindow);
    }
    EXPECT_TRUE(s_notes.empty());
    EXPECT_EQ(bound, 0);
    // The right button opens nothing.
    ClickDrop();
    ASSERT_FALSE(m_drop->IsOpen());
    Click({50, 20}, 2);
    EXPECT_FALSE(m_drop->IsOpen());
}

TEST_F(PnDropListTest, KeysStepThroughTheItems) {
    i32 bound = 1;
    Make({u"один", u"два", u"три", u"четыре"}, &bound, 0);
    CControl::SetFocus(m_drop);
    struct Case {
        i32 from;
        u32 vk;
        i32 selected;
        Notes notes;
    } cases[] = {
        {1, VK_DOWN, 2, {"drop:1"}}, {3, VK_DOWN, 3, {}},         {2, VK_UP, 1, {"drop:1"}},
        {0, VK_UP, 0, {}},           {0, VK_END, 3, {"drop:1"}},  {3, VK_HOME, 0, {"drop:1"}},
        {0, VK_HOME, 0, {}},         {1, VK_NEXT, 1, {}},         {1, VK_PRIOR, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " key " << c.vk);
        bound = c.from;
        PanelRefresh(m_panel, "drop");
        s_notes.clear();
        Key(c.vk);
        EXPECT_EQ(m_drop->GetSelected(), c.selected);
        EXPECT_EQ(bound, c.selected);
        EXPECT_EQ(s_notes, c.notes);
    }
    Key(VK_ESCAPE);
    EXPECT_EQ(CControl::GetFocus(), nullptr);
}

TEST_F(PnDropListTest, BodyArrowAndTextAtTheirPixels) {
    i32 bound = 1;
    Make({u"alpha", u"Ωmega ÄÖÜ 中"}, &bound, 0);
    struct Case {
        const char* name;
        bool focused;
        i32 selected;
        u32 scheme;
    } cases[] = {
        {"plain", false, 1, 0},
        {"focused", true, 1, 1},
        {"out of range draws no text", false, 2, 2},
        {"none", true, -1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelSetColorScheme(c.scheme);
        CControl::SetFocus(c.focused ? m_drop : nullptr);
        bound = c.selected;
        PanelRefresh(m_panel, "drop");
        const CGdiSurface* s = PaintAll();
        auto at = [&](i32 x, i32 y) { return Px(s, 10 + x, 10 + y); };
        const PnColor face = PanelGetColor(0) | 0xFF000000u;
        const PnColor body = c.focused ? PnColorScale(face, 5, 4) : face;
        const PnColor light = PnColorScale(face, 170, 99), dark = PnColorScale(face, 41, 99);
        struct Probe {
            i32 x, y;
            PnColor want;
        } probes[] = {
            {0, 10, PnColorScale(body, 41, 99)},     // sunken body: dark left
            {99, 10, PnColorScale(body, 143, 99)},   // light right
            {95, 17, body},                          // filled
            {100, 10, PnColorScale(face, 143, 99)},  // raised box: light left
            {119, 10, PnColorScale(face, 41, 99)},   // dark right
            {102, 17, face},
            {110, 8, PanelGetColor(4) | 0xFF000000u},   // inside the arrow
            {108, 5, dark},                          // P2 -> P1
            {105, 5, dark},                          // P2
            {115, 5, light},                         // P1, drawn last by P1 -> P0
            {110, 15, light},                        // P0
            {112, 11, light},                        // on P1 -> P0
            {108, 11, dark},                         // on P0 -> P2
        };
        for (const Probe& p : probes)
            EXPECT_EQ(at(p.x, p.y), p.want) << p.x << "," << p.y;
        // The text at (2, 2) clipped to the body, drawn again by hand below.
        const bool text = c.selected >= 0 && c.selected < 2;
        IPainter* painter = PanelFromHandle(m_panel)->GetPainter();
        PanelFromHandle(m_panel)->SelectFont(painter);
        const PnRect ref = {150, 100, 150 + 97, 100 + 17};
        painter->FillRect(ref, body);
        painter->PushClip();
        painter->ClipRect(ref);
        if (text)
            painter->DrawText(m_texts[u32(c.selected)].c_str(), {150, 100}, PanelGetColor(2));
        painter->PopClip();
        PanelFromHandle(m_panel)->ReleasePainter(painter);
        int inked = 0;
        for (i32 y = 0; y < 17; ++y)
            for (i32 x = 0; x < 97; ++x) {
                ASSERT_EQ(at(2 + x, 2 + y), Px(s, 150 + x, 100 + y)) << x << "," << y;
                inked += at(2 + x, 2 + y) != body;
            }
        EXPECT_EQ(inked > 0, text);
    }
}

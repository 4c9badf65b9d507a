// Label, image, tabs and menu bar in a panel: their pixels in the scheme's
// colours, tab clicks writing the binding and notifying, the menu bar's call
// of its owner and its highlight.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include "Tools/Services/Panel/PnCtlImage.h"
#include "Tools/Services/Panel/PnCtlLabel.h"
#include "Tools/Services/Panel/PnCtlMenuBar.h"
#include "Tools/Services/Panel/PnCtlTabs.h"

using namespace NPanel;

namespace {

using Notes = std::vector<std::string>;

class PnSimpleCtlTest : public PnCtlFixture {
protected:
    CControl* Find(const char* id) { return PanelFromHandle(m_panel)->FindControl(id); }
    // Whether the w x h block at a equals the one at b.
    static bool SameBlock(const CGdiSurface* s, PnPoint a, PnPoint b, i32 w, i32 h) {
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x)
                if (Px(s, a.x + x, a.y + y) != Px(s, b.x + x, b.y + y))
                    return false;
        return true;
    }
};

}  // namespace

TEST_F(PnSimpleCtlTest, LabelCentredOrClippedFromItsStart) {
    struct Case {
        const wchar* text;
        i32 width;
        bool wide;
    } cases[] = {
        {u"Gain", 80, false},
        {u"Überschrift", 120, false},
        {u"A label far wider than its control", 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        OpenPanel(300, 100);
        PanelAddLabel(m_panel, "label", nullptr, c.text);
        Place("label", 10, 10, c.width, 16);
        Layout();
        const CGdiSurface* s = PaintAll();
        const PnColor back = PanelGetColor(6), text = PanelGetColor(5), panel = PanelGetColor(8);
        // Corners left out, the rest of the edge in the background colour.
        EXPECT_EQ(Px(s, 10, 10), panel | 0xFF000000u);
        EXPECT_EQ(Px(s, 10 + c.width - 1, 25), panel | 0xFF000000u);
        EXPECT_EQ(Px(s, 11, 10), back);
        EXPECT_EQ(Px(s, 10, 11), back);
        EXPECT_EQ(Px(s, 10 + c.width - 1, 24), back);
        // Nothing drawn outside the label, even by the wide text.
        EXPECT_EQ(Px(s, 10 + c.width, 18), panel | 0xFF000000u);
        // The same text by hand at the expected place.
        IPainter* p = PanelFromHandle(m_panel)->GetPainter();
        const i32 tw = p->GetTextWidth(c.text), th = p->GetTextHeight(c.text);
        EXPECT_EQ(tw > c.width, c.wide);
        p->FillRect({10, 50, 10 + c.width, 66}, back);
        p->PushClip();
        p->ClipRect({10, 50, 10 + c.width, 66});
        p->DrawText(c.text, {10 + (c.wide ? 0 : (c.width - tw) / 2), 50 + (16 - th) / 2}, text);
        p->PopClip();
        PanelFromHandle(m_panel)->ReleasePainter(p);
        EXPECT_TRUE(SameBlock(s, {11, 11}, {11, 51}, c.width - 2, 14));
        int ink = 0;
        for (i32 x = 11; x < 10 + c.width - 1; ++x)
            for (i32 y = 11; y < 25; ++y)
                ink += Px(s, x, y) != back;
        EXPECT_GT(ink, 0);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

TEST_F(PnSimpleCtlTest, ImageUnscaledClippedAndRefreshed) {
    OpenPanel(100, 100);
    u32 pixels[3 * 2] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFF101010u, 0xFF202020u, 0xFF303030u};
    PanelAddImage(m_panel, "img", nullptr, {3, 2}, pixels);
    Place("img", 10, 20, 2, 5);   // narrower than the image, taller
    Layout();
    const PnColor panel = PanelGetColor(8) | 0xFF000000u;
    struct Case {
        i32 x, y;
        PnColor want;
    } cases[] = {
        {10, 20, 0xFFFF0000u}, {11, 20, 0xFF00FF00u}, {12, 20, panel},   // clipped at the control
        {10, 21, 0xFF101010u}, {11, 21, 0xFF202020u}, {10, 22, panel},   // not stretched
    };
    const CGdiSurface* s = PaintAll();
    for (const Case& c : cases)
        EXPECT_EQ(Px(s, c.x, c.y), c.want) << c.x << "," << c.y;
    pixels[0] = 0xFF123456u;
    s = PaintAll();
    EXPECT_EQ(Px(s, 10, 20), 0xFFFF0000u);   // the bitmap is kept...
    PanelRefresh(m_panel, "img");
    s = PaintAll();
    EXPECT_EQ(Px(s, 10, 20), 0xFF123456u);   // ...until a refresh
}

TEST_F(PnSimpleCtlTest, TabsPaintSelectAndNotify) {
    OpenPanel(400, 60);
    i32 bound = 2;
    const wchar* names[] = {u"One", u"Two", u"Three"};
    PanelAddTabs(m_panel, "tabs", nullptr, u"Mode", 3, names, &bound);
    Place("tabs", 0, 0, 400, 24);
    Layout();
    auto* tabs = static_cast<ITabs::CTabs*>(Find("tabs"));
    EXPECT_EQ(tabs->GetSelected(), 2);
    for (u32 scheme = 0; scheme < PN_COLOR_SCHEME_COUNT; ++scheme) {
        SCOPED_TRACE(scheme);
        PanelSetColorScheme(scheme);
        const CGdiSurface* s = PaintAll();
        const PnColor back = PanelGetColor(6), light = PnColorAdd(back, 0x00323232u);
        IPainter* p = tabs->GetPainter();
        tabs->SelectFont(p);
        const i32 captionWidth = p->GetTextWidth(u"Mode");
        i32 x = captionWidth + 8;
        for (u32 i = 0; i < 3; ++i) {
            const PnRect& r = tabs->GetTabRect(i);
            EXPECT_EQ(r.left, x);
            EXPECT_EQ(r.top, 4);
            EXPECT_EQ(r.right, x + p->GetTextWidth(names[i]) + 8);
            EXPECT_EQ(r.bottom, 24);
            x = r.right + 4;
        }
        tabs->ReleasePainter(p);
        const PnRect r0 = tabs->GetTabRect(0), r1 = tabs->GetTabRect(1), r2 = tabs->GetTabRect(2);
        // The selected tab: raised bevel (light top edge) and filled inside.
        EXPECT_EQ(Px(s, r2.left + 2, 5), light);
        EXPECT_EQ(Px(s, r2.left + 1, 20), light);
        EXPECT_EQ(Px(s, r2.left, 10), PnColorScale(light, 143, 99));
        // One separator: after the first tab, none next to the selected one.
        EXPECT_EQ(Px(s, r0.right, 10), light);
        EXPECT_EQ(Px(s, r1.right, 10), back);
        EXPECT_EQ(Px(s, r0.left + 1, 20), back);   // unselected tabs are not filled
        // The outer bevel is sunken: dark top-left.
        EXPECT_EQ(Px(s, 5, 0), PnColorScale(back, 41, 99));
    }
    struct Case {
        i32 tab;        // -1: the caption
        u32 button;     // 0 left, 1 right
        i32 want;
        Notes notes;
    } cases[] = {
        {0, 0, 0, {"tabs:1"}},
        {0, 0, 0, {"tabs:1"}},   // the selected tab notifies again
        {-1, 0, 0, {}},
        {1, 1, 0, {}},
        {2, 0, 2, {"tabs:1"}},
    };
    // Repeated clicks land 6 pixels apart: the same place twice would be a
    // double click, which the tabs leave alone.
    i32 shift = 0;
    for (const Case& c : cases) {
        s_notes.clear();
        PnPoint at = {4, 12};
        if (c.tab >= 0) {
            const PnRect& r = tabs->GetTabRect(u32(c.tab));
            at = {r.left + 2 + shift, r.bottom - 2};
        }
        shift = 6 - shift;
        Click(at, c.button);
        EXPECT_EQ(bound, c.want) << c.tab;
        EXPECT_EQ(tabs->GetSelected(), c.want);
        EXPECT_EQ(s_notes, c.notes) << c.tab;
    }
    bound = 1;
    PanelRefresh(m_panel, "tabs");
    EXPECT_EQ(tabs->GetSelected(), 1);
}

namespace {

struct SMenuCall {
    IMenuBar::CMenuBar* bar;
    std::vector<std::string> calls;
    int openDuring = -2;
    PnColor colourDuring = 0;
    PnPoint paintAt = {0, 0};
    const CGdiSurface* surface = nullptr;
};

void MenuCallback(void* user, int index, i32 x, i32 y) {
    SMenuCall* m = static_cast<SMenuCall*>(user);
    m->calls.push_back(std::to_string(index) + "@" + std::to_string(x) + "," + std::to_string(y));
    m->openDuring = m->bar->GetOpenItem();
    // A paint while the menu is up shows the item highlighted...
    IPainter* p = m->bar->GetPainter();
    m->bar->Paint(p);
    m->bar->ReleasePainter(p);
    m->colourDuring = p->GetDC()->Surface()->At(m->paintAt.x, m->paintAt.y) | 0xFF000000u;
    // ...and a click on the open item is ignored.
    const PnRect r = m->bar->GetItemRect(u32(index));
    m->bar->OnMouseDown(PN_BUTTON_LEFT, 0, {r.left + 1, r.top + 1});
}

}  // namespace

TEST_F(PnSimpleCtlTest, MenuBarCallsItsOwnerAndHighlightsTheOpenItem) {
    OpenPanel(300, 60);
    SMenuCall m;
    const wchar* names[] = {u"File", u"Edit", u"Vue"};
    PanelAddMenuBar(m_panel, "menu", nullptr, 3, names, MenuCallback, &m);
    Place("menu", 0, 0, 300, 20);
    Layout();
    m.bar = static_cast<IMenuBar::CMenuBar*>(Find("menu"));
    const CGdiSurface* s = PaintAll();
    const PnColor face = PanelGetColor(0);
    EXPECT_EQ(Px(s, 150, 10), face);
    EXPECT_EQ(Px(s, 150, 0), PnColorScale(face, 41, 99));   // sunken bevel
    IPainter* p = m.bar->GetPainter();
    m.bar->SelectFont(p);
    i32 x = 4;
    for (u32 i = 0; i < 3; ++i) {
        const PnRect& r = m.bar->GetItemRect(i);
        EXPECT_EQ(r.left, x);
        EXPECT_EQ(r.top, 2);
        EXPECT_EQ(r.right, x + p->GetTextWidth(names[i]) + 8);
        EXPECT_EQ(r.bottom, 20);
        x = r.right + 4;
    }
    m.bar->ReleasePainter(p);
    struct Case {
        u32 item;
        u32 button;
        std::vector<std::string> calls;
    } cases[] = {{1, 0, {"1@"}}, {1, 0, {"1@"}}, {2, 1, {}}, {0, 0, {"0@"}}};
    i32 shift = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        m.calls.clear();
        const PnRect r = m.bar->GetItemRect(c.item);
        m.paintAt = {r.left + 1, r.top + 1};
        Click({r.left + 1 + shift, r.top + 1}, c.button);   // 6 apart: no double click
        shift = 6 - shift;
        if (c.calls.empty()) {
            EXPECT_TRUE(m.calls.empty());
            continue;
        }
        ASSERT_EQ(m.calls.size(), 1u);
        EXPECT_EQ(m.calls[0], c.calls[0] + std::to_string(r.left) + "," + std::to_string(r.bottom));
        EXPECT_EQ(m.openDuring, int(c.item));
        EXPECT_EQ(m.colourDuring, PanelGetColor(4));
        // After the call the highlight goes at the next paint (the pump's).
        s = PaintAll();
        EXPECT_EQ(m.bar->GetOpenItem(), -1);
        EXPECT_EQ(Px(s, r.left + 1, r.top + 1), face);
    }
}

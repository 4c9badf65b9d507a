// Buttons and check boxes in a panel: clicks, the space key and releases
// outside, radio groups, the bound integers, notifications and the face's
// pixels.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include "Tools/Services/Panel/PnCtlButton.h"
#include "Tools/Services/Panel/PnCtlCheckBox.h"

#include <functional>

using namespace NPanel;

namespace {

using Notes = std::vector<std::string>;

PnColor S(PnColor c, u32 n, u32 d) { return PnColorScale(c, n, d); }

// A panel 300 x 100 with the button "btn" at (10, 10, 90, 34).
class PnButtonTest : public PnCtlFixture {
protected:
    void Make(const wchar* label = u"OK") {
        OpenPanel(300, 100);
        PanelAddButton(m_panel, "btn", nullptr, label);
        Place("btn", 10, 10, 80, 24);
        Layout();
        m_button = static_cast<IButton::CButton*>(PanelFromHandle(m_panel)->FindControl("btn"));
    }
    IButton::CButton* m_button = nullptr;
};

}  // namespace

TEST_F(PnButtonTest, ClicksKeysAndReleasesOutside) {
    Make();
    EXPECT_EQ(m_button->GetKind(), PN_KIND_OTHER);
    enum Step { PRESS_IN, PRESS_RIGHT, MOVE_OUT, RELEASE, RELEASE_RIGHT, SPACE_DOWN, SPACE_UP, RETURN_KEY };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int pressedBeforeLast;
        Notes notes;
    } cases[] = {
        {"click inside", {PRESS_IN, RELEASE}, 1, {"btn:1"}},
        {"release outside", {PRESS_IN, MOVE_OUT, RELEASE}, 1, {}},
        {"right button", {PRESS_RIGHT, RELEASE_RIGHT}, 0, {}},
        {"space", {PRESS_IN, RELEASE, SPACE_DOWN, SPACE_UP}, 1, {"btn:1", "btn:1"}},
        {"other key", {PRESS_IN, RELEASE, RETURN_KEY}, 0, {"btn:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_notes.clear();
        int pressed = -1;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            if (i + 1 == c.steps.size())
                pressed = m_button->IsPressed();
            switch (c.steps[i]) {
            case PRESS_IN: MoveTo({50, 20}); Button(true); break;
            case PRESS_RIGHT: MoveTo({50, 20}); Button(true, 1); break;
            case MOVE_OUT: MoveTo({150, 80}); break;
            case RELEASE: Button(false); break;
            case RELEASE_RIGHT: Button(false, 1); break;
            case SPACE_DOWN: Key(VK_SPACE, true, false); break;
            case SPACE_UP: Key(VK_SPACE, false, true); break;
            case RETURN_KEY: Key(VK_RETURN); break;
            }
        }
        EXPECT_EQ(pressed, c.pressedBeforeLast);
        EXPECT_EQ(m_button->IsPressed(), 0);
        EXPECT_EQ(CControl::GetCapture(), nullptr);
        EXPECT_EQ(s_notes, c.notes);
    }
}

TEST_F(PnButtonTest, FaceRowsAndColumns) {
    OpenPanel(100, 100);
    const PnColor F = 0xFF608040u;
    const PnColor B = PanelGetColor(8);
    struct Case {
        i32 w, h;
        int pressed;
        i32 x, y;
        PnColor want;
    } cases[] = {
        {20, 10, 0, 0, 0, B},
        {20, 10, 0, 1, 0, S(B, 83, 100)},
        {20, 10, 0, 10, 0, S(B, 69, 100)},
        {20, 10, 0, 19, 0, B},
        {20, 10, 0, 10, 1, 0},
        {20, 10, 0, 19, 1, S(B, 124, 100)},
        {20, 10, 0, 2, 2, S(F, 75, 100)},
        {20, 10, 0, 10, 2, S(F, 217, 100)},
        {20, 10, 1, 10, 2, S(F, 62, 100)},
        {20, 10, 0, 2, 3, S(F, 168, 100)},
        {20, 10, 1, 2, 3, S(F, 62, 100)},
        {20, 10, 0, 10, 3, S(F, 100, 100)},            // gradient: 4 x 40 / 4 + 60
        {20, 10, 0, 10, 6, S(F, 70, 100)},             // 1 x 40 / 4 + 60
        {20, 10, 0, 17, 4, S(F, 68, 225)},
        {20, 10, 0, 18, 4, 0},
        {20, 10, 0, 19, 4, S(B, 148, 100)},
        {20, 10, 0, 10, 7, S(F, 58, 100)},
        {20, 10, 0, 17, 7, S(F, 24, 225)},
        {20, 10, 0, 0, 8, S(B, 81, 97)},
        {20, 10, 0, 10, 8, 0},
        {20, 10, 0, 18, 8, S(B, 135, 100)},
        {20, 10, 0, 1, 9, S(B, 120, 97)},
        {20, 10, 0, 10, 9, S(B, 144, 97)},
        {20, 10, 0, 19, 9, B},
        // 6 x 6: the rim only, rows 2 and 3 meet rows h - 3 and h - 4.
        {6, 6, 0, 2, 2, S(F, 75, 100)},
        {6, 6, 0, 3, 2, S(F, 42, 100)},
        {6, 6, 0, 2, 3, S(F, 39, 100)},
        {6, 6, 0, 3, 3, S(F, 24, 225)},
        {6, 6, 0, 5, 5, B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " p" << c.pressed << " at " << c.x << "," << c.y);
        HPnBitmap face = IButton::CreateFace({c.w, c.h}, c.pressed, F);
        ASSERT_TRUE(face);
        EXPECT_EQ(face->At(c.x, c.y) & 0x00FFFFFFu, c.want & 0x00FFFFFFu);
        PnBitmapDestroy(face);
    }
    EXPECT_EQ(IButton::CreateFace({5, 20}, 0, F), nullptr);
    EXPECT_EQ(IButton::CreateFace({20, 5}, 0, F), nullptr);
}

TEST_F(PnButtonTest, PaintsTheFaceAndTheCentredLabel) {
    // Label narrower and wider than the button: both sit at (w - text width) / 2.
    for (const wchar* label : {u"OK", u"A much longer label than fits é"}) {
        Make(label);
        const CGdiSurface* s = PaintAll();
        HPnBitmap face = IButton::CreateFace({80, 24}, 0, PanelGetColor(0));
        ASSERT_TRUE(face);
        // The same face and text drawn by hand below the button.
        IPainter* p = PanelFromHandle(m_panel)->GetPainter();
        m_button->SelectFont(p);
        p->DrawBitmap({10, 50, 90, 74}, face);
        const i32 tw = p->GetTextWidth(label), th = p->GetTextHeight(label);
        EXPECT_GT(tw, 0);
        p->PushClip();
        p->ClipRect({10, 50, 90, 74});
        p->DrawText(label, {10 + (80 - tw) / 2, 50 + (24 - th) / 2}, 0xFFFFFFFFu);
        p->PopClip();
        PanelFromHandle(m_panel)->ReleasePainter(p);
        int white = 0;
        for (i32 y = 0; y < 24; ++y)
            for (i32 x = 0; x < 80; ++x) {
                ASSERT_EQ(Px(s, 10 + x, 10 + y), Px(s, 10 + x, 50 + y)) << x << "," << y;
                white += Px(s, 10 + x, 10 + y) == 0xFFFFFFFFu;
            }
        EXPECT_GT(white, 0);
        PnBitmapDestroy(face);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

TEST_F(PnButtonTest, TheFaceIsRebuiltAfterResizeSchemeChangeAndPress) {
    Make();
    const CGdiSurface* s = PaintAll();
    ASSERT_TRUE(m_button->GetFace());
    struct Case {
        const char* name;
        std::function<void()> change;
        i32 w;
        int pressed;
    } cases[] = {
        {"resize", [&] { PanelPlace(m_panel, "btn", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 50, PLACE_MIN + 34); },
         40, 0},
        {"scheme", [&] { PanelSetColorScheme((m_scheme + 1) % PN_COLOR_SCHEME_COUNT); }, 40, 0},
        {"press", [&] { m_button->OnKeyDown(PN_KEY_SPACE, 0); }, 40, 1},
        {"release", [&] { m_button->OnKeyUp(PN_KEY_SPACE, 0); }, 40, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        PanelFromHandle(m_panel)->LayoutAll();
        EXPECT_EQ(m_button->GetFace(), nullptr);   // dropped before the next paint
        s = PaintAll();
        ASSERT_TRUE(m_button->GetFace());
        HPnBitmap want = IButton::CreateFace({c.w, 24}, c.pressed, PanelGetColor(0));
        for (PnPoint p : {PnPoint{c.w - 1, 23}, PnPoint{c.w - 1, 0}, PnPoint{4, 2}, PnPoint{4, 12}})
            EXPECT_EQ(Px(s, 10 + p.x, 10 + p.y), want->At(p.x, p.y) | 0xFF000000u) << p.x << "," << p.y;
        PnBitmapDestroy(want);
    }
}

namespace {

// A row of siblings: plain box "a"; group one "r1" (starts it), "r2", "r3";
// a button "sep" between; group two "s1" (starts it), "s2"; plain box "p".
class PnCheckTest : public PnCtlFixture {
protected:
    void SetUp() override {
        PnCtlFixture::SetUp();
        OpenPanel(400, 60);
        struct Def {
            const char* id;
            int flags;
        } defs[] = {{"a", 0},           {"r1", CHECK_RADIO | CHECK_GROUP}, {"r2", CHECK_RADIO},
                    {"r3", CHECK_RADIO}, {"sep", -1},                      {"s1", CHECK_RADIO | CHECK_GROUP},
                    {"s2", CHECK_RADIO}, {"p", 0}};
        i32 x = 10;
        int i = 0;
        for (const Def& d : defs) {
            if (d.flags < 0)
                PanelAddButton(m_panel, d.id, nullptr, u"-");
            else
                PanelAddCheckBox(m_panel, d.id, nullptr, &m_bound[i], d.flags);
            Place(d.id, x, 10, 20, 20);
            x += 30;
            ++i;
        }
        PanelSetCheckRadio(m_panel, "r1", &m_group1, 1);
        PanelSetCheckRadio(m_panel, "r2", &m_group1, 2);
        PanelSetCheckRadio(m_panel, "r3", &m_group1, 3);
        PanelSetCheckRadio(m_panel, "s1", &m_group2, 10);
        PanelSetCheckRadio(m_panel, "s2", &m_group2, 20);
        Layout();
    }
    ICheckBox::CCheckBox* Box(const char* id) {
        return static_cast<ICheckBox::CCheckBox*>(PanelFromHandle(m_panel)->FindControl(id));
    }
    PnPoint At(const char* id) {
        PnPoint p = PanelFromHandle(m_panel)->FindControl(id)->GetPos();
        return {p.x + 10, p.y + 10};
    }
    // The checked states of a, r1, r2, r3, s1, s2, p as a string.
    std::string States() {
        std::string s;
        for (const char* id : {"a", "r1", "r2", "r3", "s1", "s2", "p"})
            s += Box(id)->IsChecked() ? '1' : '0';
        return s;
    }
    i32 m_bound[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    i32 m_group1 = 3;
    i32 m_group2 = 20;
};

}  // namespace

TEST_F(PnCheckTest, RadioGroupsPlainBoxesAndBindings) {
    // SetRadio checked the boxes standing for the variables' values, wrote
    // their bindings and sent nothing.
    EXPECT_EQ(States(), "0001011");
    EXPECT_EQ(m_bound[3], 1);
    EXPECT_EQ(m_bound[6], 1);
    EXPECT_EQ(Box("a")->GetKind(), PN_KIND_CHECK_BOX);
    struct Case {
        const char* click;
        std::string states;
        i32 group1, group2;
        Notes notes;
    } cases[] = {
        {"r2", "0010011", 2, 20, {"r2:1"}},     // unchecks r3, writes 2
        {"r2", "0010011", 2, 20, {}},           // a checked radio box: nothing
        {"a", "1010011", 2, 20, {"a:1"}},       // a plain box toggles
        {"a", "0010011", 2, 20, {"a:1"}},
        {"s1", "0010101", 2, 10, {"s1:1"}},     // group two only; "p" is no member
        {"r1", "0100101", 1, 10, {"r1:1"}},     // a group's first box finds its group
        {"s2", "0100011", 1, 20, {"s2:1"}},
        {"p", "0100010", 1, 20, {"p:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.click);
        s_notes.clear();
        Click(At(c.click));
        EXPECT_EQ(States(), c.states);
        EXPECT_EQ(m_group1, c.group1);
        EXPECT_EQ(m_group2, c.group2);
        EXPECT_EQ(s_notes, c.notes);
        // The bound integers follow the boxes.
        const char* ids[] = {"a", "r1", "r2", "r3", "", "s1", "s2", "p"};
        for (int i = 0; i < 8; ++i)
            if (*ids[i]) {
                EXPECT_EQ(m_bound[i], Box(ids[i])->IsChecked()) << ids[i];
            }
    }
}

TEST_F(PnCheckTest, SpaceReleaseOutsideAndRefresh) {
    // Space toggles the focus box (the click gave it the focus).
    Click(At("a"));
    Key(VK_SPACE);
    EXPECT_EQ(s_notes, (Notes{"a:1", "a:1"}));
    EXPECT_EQ(m_bound[0], 0);
    // A release outside repaints it released and changes nothing.
    s_notes.clear();
    MoveTo(At("a"));
    Button(true);
    EXPECT_EQ(Box("a")->IsPressed(), 1);
    MoveTo({390, 50});
    Button(false);
    EXPECT_EQ(Box("a")->IsPressed(), 0);
    EXPECT_EQ(Box("a")->IsChecked(), 0);
    EXPECT_TRUE(s_notes.empty());
    // The caller changes the bound integer: Refresh shows it without a notification.
    m_bound[0] = 1;
    PanelRefresh(m_panel, "a");
    EXPECT_EQ(Box("a")->IsChecked(), 1);
    PumpAll();
    EXPECT_TRUE(s_notes.empty());
}

TEST_F(PnCheckTest, PaintsTheAccentWhenCheckedInEveryScheme) {
    for (u32 scheme = 0; scheme < PN_COLOR_SCHEME_COUNT; ++scheme) {
        SCOPED_TRACE(scheme);
        PanelSetColorScheme(scheme);
        const CGdiSurface* s = PaintAll();
        // Row 3 of the 20-pixel face, middle column: 100 % of the face colour;
        // row 2: 217 %. "p" is checked, "a" is not.
        PnPoint p = Box("p")->GetPos(), a = Box("a")->GetPos();
        EXPECT_EQ(Px(s, p.x + 10, p.y + 3), S(PanelGetColor(4), 100, 100));
        EXPECT_EQ(Px(s, p.x + 10, p.y + 2), S(PanelGetColor(4), 217, 100));
        EXPECT_EQ(Px(s, a.x + 10, a.y + 3), S(PanelGetColor(0), 100, 100));
        EXPECT_EQ(Px(s, a.x, a.y), PanelGetColor(8) | 0xFF000000u);
        // While pressed the top edge of the face goes dark.
        MoveTo({a.x + 5, a.y + 5});
        Button(true);
        s = PaintAll();
        EXPECT_EQ(Px(s, a.x + 10, a.y + 2), S(PanelGetColor(0), 62, 100));
        Button(false);
        Box("a")->Toggle();   // back to unchecked for the next scheme
        m_bound[0] = 0;
        Box("a")->Refresh();
    }
}

// Faces too large for a bitmap are drawn with rectangles: the same pixels as
// the bitmap where both can be made, and large buttons and check boxes paint
// without a full-size bitmap (a 24000 x 24000 face would be 2.1 GB).
TEST_F(PnButtonTest, PaintedFacesMatchTheBitmapFace) {
    OpenPanel(400, 300);
    const PnColor F = 0xFF608040u;
    struct Case {
        i32 w, h;
        int pressed;
    } cases[] = {{6, 6, 0}, {7, 9, 1}, {20, 10, 0}, {80, 24, 1}, {300, 97, 0}, {33, 280, 0}};
    IPainter* p = PanelFromHandle(m_panel)->GetPainter();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " p" << c.pressed);
        HPnBitmap face = IButton::CreateFace({c.w, c.h}, c.pressed, F);
        ASSERT_TRUE(face);
        p->FillRect({0, 0, 400, 300}, 0xFF123456u);
        p->ResetOrigin();
        p->PushOrigin();
        p->OffsetOrigin({50, 10});
        IButton::PaintFace(p, {c.w, c.h}, c.pressed, F);
        p->PopOrigin();
        const CGdiSurface* s = p->GetDC()->Surface();
        for (i32 y = 0; y < c.h; ++y)
            for (i32 x = 0; x < c.w; ++x)
                ASSERT_EQ(Px(s, 50 + x, 10 + y), face->At(x, y) | 0xFF000000u) << x << "," << y;
        EXPECT_EQ(Px(s, 50 + c.w, 10), 0xFF123456u);   // nothing beyond the face
        EXPECT_EQ(Px(s, 50, 10 + c.h), 0xFF123456u);
        PnBitmapDestroy(face);
    }
    PanelFromHandle(m_panel)->ReleasePainter(p);
    EXPECT_EQ(IButton::CreateFace({24000, 24000}, 0, F), nullptr);
    EXPECT_EQ(IButton::CreateFace({2048, 2049}, 0, F), nullptr);
    // The shade falls from 100 to 60 down the inner rows, whatever their count.
    for (i32 inner : {1, 4, 41, 23994, 3188634}) {
        EXPECT_EQ(IButton::InnerShade(0, inner), 100u);
        EXPECT_EQ(IButton::InnerShade(inner - 1, inner), inner == 1 ? 100u : 60u + 40u / u32(inner));
    }
}

TEST_F(PnButtonTest, HugeButtonsAndCheckBoxesPaint) {
    struct Case {
        bool check;
        i32 w, h;
    } cases[] = {{false, 24000, 24000}, {true, 30000, 20000}, {false, 32767, 32767}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.check ? "check box " : "button ") << c.w << "x" << c.h);
        OpenPanel(300, 200);
        i32 bound = 0;
        if (c.check)
            PanelAddCheckBox(m_panel, "big", nullptr, &bound, 0);
        else
            PanelAddButton(m_panel, "big", nullptr, u"Big");
        Place("big", 0, 0, c.w, c.h);
        Layout();
        const CGdiSurface* s = PaintAll();
        const PnColor F = PanelGetColor(0), B = PanelGetColor(8);
        EXPECT_EQ(Px(s, 0, 0), B | 0xFF000000u);
        EXPECT_EQ(Px(s, 1, 0), S(B, 83, 100));
        EXPECT_EQ(Px(s, 150, 2), S(F, 217, 100));
        EXPECT_EQ(Px(s, 2, 100), S(F, 168, 100));
        EXPECT_EQ(Px(s, 150, 100), S(F, IButton::InnerShade(97, c.h - 6), 100));
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

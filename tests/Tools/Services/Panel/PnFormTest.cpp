// The form builder: the call sequences with the ids they generate, where each
// control goes and how it is placed, the layout stack, callbacks, fitting the
// window to the content, curve bindings, roll-out states, Clear and the close
// event.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include "Tools/Services/Panel/PnCtlCheckBox.h"
#include "Tools/Services/Panel/PnCtlImageList.h"
#include "Tools/Services/Panel/PnCtlList.h"
#include "Tools/Services/Panel/PnCtlRollOut.h"
#include "Tools/Services/Panel/PnForm.h"

#include <functional>
#include <set>
#include <string>

using namespace NPanel;

namespace {

using Ids = std::vector<std::string>;

// A placement word as text: "5", "-1", "M", "M-3".
std::string Word(u32 w) {
    const i32 o = PLACE_OFFSET(w);
    if (PLACE_REL(w) == PLACE_MIN)
        return std::to_string(o);
    if (PLACE_REL(w) == PLACE_MAX)
        return o ? "M" + std::string(o > 0 ? "+" : "") + std::to_string(o) : "M";
    return "?";
}

int NoteChange(void*, const char*, int) { return 0; }
int OtherChange(void*, const char*, int) { return 0; }

void Pixels(void*, u32, u32* pixels) { pixels[0] = 0xFF102030u; }

class PnFormTest : public PnCtlFixture {
protected:
    void TearDown() override {
        if (m_form)
            m_form->Release();
        PnCtlFixture::TearDown();
    }
    CPanel* Panel() { return PanelFromHandle(m_form->GetPanel()); }
    // "parent id|x0,y0,x1,y1" of a control ("-" for the panel itself).
    std::string Describe(const char* id) {
        CControl* c = Panel()->FindControl(id);
        if (!c)
            return "missing";
        const char* parent = c->GetParent() == Panel() ? "-" : c->GetParent()->GetId();
        const PnPlacement& p = c->GetPlacement();
        return std::string(parent) + "|" + Word(p.x0) + "," + Word(p.y0) + "," + Word(p.x1) + "," + Word(p.y1);
    }
    u32 ControlCount() {
        u32 n = 0;
        for (CControl* c = Panel()->FirstControl(); c; c = Panel()->NextControl(c))
            ++n;
        return n;
    }
    void ClientSize(i32* w, i32* h) {
        PortRect r;
        ASSERT_TRUE(PortWindowGetClientRect(PanelGetWindow(m_form->GetPanel()), &r));
        *w = r.right - r.left;
        *h = r.bottom - r.top;
    }
    IPanelForm* m_form = nullptr;
    std::vector<u32> m_image = std::vector<u32>(500 * 10, 0xFF336699u);
};

}  // namespace

TEST_F(PnFormTest, CallSequencesGenerateIdsParentsAndPlacements) {
    m_form = PanelFormCreate(u"Werkzeug", nullptr, nullptr, nullptr);
    i32 check = 0, drop = 0, list = 0, images = -1;
    u32 color = 0xFF00FF00u;
    wchar text[32] = u"", path[260] = u"";
    float value = 0.5f, range[2] = {0.25f, 0.75f};
    const wchar* items[] = {u"eins", u"zwei"};
    const u32 image[8 * 6] = {};
    TArray<CurvePoint> points;
    IPanelForm* nested = nullptr;
    struct Step {
        const char* name;
        std::function<void()> call;
        // id and "parent|x0,y0,x1,y1" of every control the call adds
        std::vector<std::pair<std::string, std::string>> added;
        const char* parentAfter;   // null: the panel itself
    } steps[] = {
        {"button", [&] { m_form->AddButton(u"OK", nullptr, nullptr); }, {{"OK_btn_0", "-|0,0,M,22"}}, nullptr},
        {"same label", [&] { m_form->AddButton(u"OK", nullptr, nullptr); }, {{"OK_btn_1", "-|0,0,M,22"}}, nullptr},
        {"check box: two ids",
         [&] { m_form->AddCheckBox(u"Show", CHECK_GROUP, &check, nullptr, nullptr); },
         {{"Show_lbl_2", "-|0,0,70,14"}, {"Show_chk_3", "-|73,-1,105,15"}},
         nullptr},
        {"column layout", [&] { m_form->PushColumnLayout(); }, {{"col_4", "-|0,0,M,M"}}, "col_4"},
        {"colour",
         [&] { m_form->AddColor(u"Farbe", &color, 1, nullptr, nullptr); },
         {{"Farbe_lbl_5", "col_4|0,0,70,14"}, {"Farbe_clr_6", "col_4|73,0,134,22"}},
         "col_4"},
        {"roll-out, label outside ASCII", [&] { m_form->PushRollOut(u"Größe"); },
         {{"Größe_ro_7", "col_4|0,0,M,18"}}, "Größe_ro_7"},
        {"drop list",
         [&] { m_form->AddDropList(u"Liste", 2, items, &drop, 0, nullptr, nullptr); },
         {{"Liste_lbl_8", "Größe_ro_7|0,0,70,14"}, {"Liste_drp_9", "Größe_ro_7|73,-1,M-3,15"}},
         "Größe_ro_7"},
        {"edit",
         [&] { m_form->AddEdit(u"Name", 32, text, 0, nullptr, nullptr); },
         {{"Name_lbl_10", "Größe_ro_7|0,0,70,14"}, {"Name_edt_11", "Größe_ro_7|73,-1,M-1,15"}},
         "Größe_ro_7"},
        {"file edit: label, edit and button",
         [&] { m_form->AddFileEdit(u"Datei", 260, path, 0, nullptr, nullptr); },
         {{"Datei_lbl_12", "Größe_ro_7|0,0,73,14"},
          {"Datei_edt_13", "Größe_ro_7|74,0,M-25,14"},
          {"Datei_btn_14", "Größe_ro_7|M-25,0,M-1,14"}},
         "Größe_ro_7"},
        {"pop", [&] { m_form->PopLayout(); }, {}, "col_4"},
        {"slider", [&] { m_form->AddSlider(u"Wert", 0.0f, 1.0f, &value, nullptr, nullptr); },
         {{"Wert_sld_15", "col_4|0,0,M,14"}}, "col_4"},
        {"range slider", [&] { m_form->AddSliderRange(u"Bereich", 0.0f, 1.0f, range, nullptr, nullptr); },
         {{"Bereich_sldrng_16", "col_4|0,0,M,14"}}, "col_4"},
        {"image",
         [&] { m_form->AddImage(u"Bild", {8, 6}, image); },
         {{"Bild_lbl_17", "col_4|0,0,70,14"}, {"Bild_img_18", "col_4|73,0,81,6"}},
         "col_4"},
        {"image list",
         [&] { m_form->AddImageList(u"Bilder", {16, 16}, &images, 5, Pixels, nullptr); },
         {{"Bilder_lbl_19", "col_4|3,0,M-3,14"}, {"Bilder_il_20", "col_4|3,0,M-3,64"}},
         "col_4"},
        {"label", [&] { m_form->AddLabel(u"Hinweis"); }, {{"Hinweis_lbl_21", "col_4|0,0,M,14"}}, "col_4"},
        {"list",
         [&] { m_form->AddList(2, items, &list, 60, 1, nullptr, nullptr, nullptr); },
         {{"lst_22", "col_4|-1,-1,M-3,60"}},
         "col_4"},
        {"row layout", [&] { m_form->PushRowLayout(); }, {{"row_23", "col_4|0,0,M,M"}}, "row_23"},
        {"scroll view", [&] { m_form->PushScrollView(); }, {{"scroll_24", "row_23|0,0,M,M"}}, "scroll_24"},
        {"pop", [&] { m_form->PopLayout(); }, {}, "row_23"},
        {"pop", [&] { m_form->PopLayout(); }, {}, "col_4"},
        {"curve",
         [&] { m_form->AddCurve(u"Kurve", 16, &points, nullptr, nullptr, nullptr); },
         {{"Kurve_lbl_26", "col_4|0,0,M,14"}, {"Kurve_crv_25", "col_4|0,0,419,150"}},
         "col_4"},
        {"nested form", [&] { nested = m_form->AddForm(); }, {{"form_27", "col_4|0,0,M,M"}}, "col_4"},
        {"pop to the panel", [&] { m_form->PopLayout(); }, {}, nullptr},
        {"button on the panel again", [&] { m_form->AddButton(u"Zu", nullptr, nullptr); },
         {{"Zu_btn_28", "-|0,0,M,22"}}, nullptr},
    };
    u32 total = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.call();
        for (const auto& [id, where] : s.added)
            EXPECT_EQ(Describe(id.c_str()), where) << id;
        total += u32(s.added.size());
        EXPECT_EQ(ControlCount(), total);   // nothing else was added
        const char* parent = m_form->GetParentId();
        EXPECT_EQ(std::string(parent ? parent : "(panel)"), std::string(s.parentAfter ? s.parentAfter : "(panel)"));
    }
    // The image list got its five images; the list is sorted.
    auto* il = static_cast<IImageList::CImageList*>(Panel()->FindControl("Bilder_il_20"));
    EXPECT_EQ(il->GetCount(), 5u);
    EXPECT_EQ(static_cast<IList::CList*>(Panel()->FindControl("lst_22"))->GetFlags(), LIST_SORT);
    // The nested form counts its own ids on its own panel.
    ASSERT_TRUE(nested);
    nested->AddButton(u"Unten", nullptr, nullptr);
    EXPECT_TRUE(PanelFromHandle(nested->GetPanel())->FindControl("Unten_btn_0"));
    EXPECT_EQ(nested->GetRefCount(), 1);
    nested->Release();
}

TEST_F(PnFormTest, LongLabelsAreCutBeforeTheCounter) {
    m_form = PanelFormCreate(u"", nullptr, nullptr, nullptr);
    // 70 characters: the label part is cut so that the suffix and the
    // counter stay, and the two ids differ.
    std::u16string label(70, u'x');
    std::u16string wide(40, u'é');   // two bytes each in the id
    m_form->AddButton(label.c_str(), nullptr, nullptr);
    m_form->AddButton(label.c_str(), nullptr, nullptr);
    m_form->AddButton(wide.c_str(), nullptr, nullptr);
    const std::string a = std::string(63 - 6, 'x') + "_btn_0", b = std::string(63 - 6, 'x') + "_btn_1";
    std::string c;
    for (int i = 0; i < 28; ++i)   // 56 bytes of whole characters fit before "_btn_2"
        c += "é";
    c += "_btn_2";
    for (const std::string& id : {a, b, c}) {
        EXPECT_LE(id.size(), 63u);
        EXPECT_EQ(Describe(id.c_str()), "-|0,0,M,22") << id;
    }
}

TEST_F(PnFormTest, CallbacksAreSetOnlyWhenGiven) {
    m_form = PanelFormCreate(u"", nullptr, nullptr, nullptr);
    wchar path[64] = u"";
    i32 check = 0, list = 0;
    const wchar* items[] = {u"a"};
    int user = 0;
    m_form->AddButton(u"Ohne", nullptr, &user);
    m_form->AddCheckBox(u"Mit", 0, &check, NoteChange, &user);
    m_form->AddFileEdit(u"Pfad", 64, path, 0, NoteChange, &user);
    m_form->AddList(1, items, &list, 40, 0, NoteChange, OtherChange, &user);
    struct Case {
        const char* id;
        FPnChangeCallback callback;
        void* user;
    } cases[] = {
        {"Ohne_btn_0", nullptr, nullptr}, {"Mit_lbl_1", nullptr, nullptr}, {"Mit_chk_2", NoteChange, &user},
        {"Pfad_lbl_3", nullptr, nullptr}, {"Pfad_edt_4", NoteChange, &user}, {"Pfad_btn_5", NoteChange, &user},
        {"lst_6", NoteChange, &user},
    };
    for (const Case& c : cases) {
        CControl* control = Panel()->FindControl(c.id);
        ASSERT_TRUE(control) << c.id;
        EXPECT_EQ(control->GetCallback(), c.callback) << c.id;
        EXPECT_EQ(control->GetUser(), c.user) << c.id;
    }
    // The list's double-click callback gets the same user.
    static void* s_got = nullptr;
    s_got = nullptr;
    m_form->AddList(1, items, &list, 40, 0, nullptr,
                    [](void* u, const char*, int) {
                        s_got = u;
                        return 0;
                    },
                    &user);
    Panel()->FindControl("lst_7")->OnDoubleClick(PN_BUTTON_LEFT, 0, {5, 5});
    EXPECT_EQ(s_got, &user);
    EXPECT_EQ(Panel()->FindControl("lst_7")->GetCallback(), nullptr);
}

TEST_F(PnFormTest, TheWindowFitsTheContent) {
    m_form = PanelFormCreate(u"Größe", nullptr, nullptr, nullptr);
    i32 w = 0, h = 0;
    ClientSize(&w, &h);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 0);
    struct Step {
        const char* name;
        std::function<void()> call;
        i32 width, height;
    } steps[] = {
        // One button, 22 high at the top: 22 + 4.
        {"one button", [&] { m_form->AddButton(u"OK", nullptr, nullptr); }, 256, 26},
        // A column starts each row 4 below the last: 4 + 22, 4 + 22 + 4 + 22, ...
        {"a column", [&] { m_form->PushColumnLayout(); }, 256, 26},
        {"first row in it", [&] { m_form->AddButton(u"A", nullptr, nullptr); }, 256, 30},
        {"second row", [&] { m_form->AddButton(u"B", nullptr, nullptr); }, 256, 56},
        // Rows placed to the right edge do not widen the window.
        {"third row", [&] { m_form->AddButton(u"C", nullptr, nullptr); }, 256, 82},
        // A label is not fitted.
        {"label", [&] { m_form->AddLabel(u"L"); }, 256, 82},
        {"pop", [&] { m_form->PopLayout(); }, 256, 82},
        // 419 x 150 at the top of the panel: the content is 419 wide and
        // 150 high.
        {"curve", [&] { m_form->AddCurve(u"K", 4, nullptr, nullptr, nullptr, nullptr); }, 423, 154},
        {"after it", [&] { m_form->AddButton(u"D", nullptr, nullptr); }, 423, 154},
        // A fixed row wider than the window widens it again.
        {"a wide image", [&] { m_form->AddImage(u"I", {500, 10}, m_image.data()); }, 577, 154},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.call();
        PumpAll();
        ClientSize(&w, &h);
        EXPECT_EQ(w, s.width);
        EXPECT_EQ(h, s.height);
    }
}

// A curve editor in a column (a form's usual layout) has its label on the
// row above it, and the window grows to the editor's whole width: the column
// follows the window's width, so a window left at 256 pixels cut the editor's
// right side, and its label was never added.
TEST_F(PnFormTest, ACurveInAColumnHasItsLabelAboveAndTheWindowHoldsItsWidth) {
    struct Case {
        const char* name;
        bool rollOut;   // in a roll-out inside the column as well
    } cases[] = {{"column", false}, {"roll-out in a column", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (m_form)
            m_form->Release();
        m_form = PanelFormCreate(u"Kurven", nullptr, nullptr, nullptr);
        m_form->PushColumnLayout();
        if (k.rollOut) {
            m_form->PushRollOut(u"Gruppe");
            m_form->PushColumnLayout();
        }
        float value = 0.5f;
        m_form->AddSlider(u"Wert", 0.0f, 1.0f, &value, nullptr, nullptr);
        TArray<CurvePoint> points;
        m_form->AddCurve(u"Gain", 8, &points, nullptr, nullptr, nullptr);
        PumpAll();
        i32 w = 0, h = 0;
        ClientSize(&w, &h);
        CControl* curve = Panel()->FindControl(k.rollOut ? "Gain_crv_4" : "Gain_crv_2");
        CControl* label = Panel()->FindControl(k.rollOut ? "Gain_lbl_5" : "Gain_lbl_3");
        ASSERT_TRUE(curve);
        ASSERT_TRUE(label);
        const PnPoint at = Panel()->GetOffsetOf(curve), labelAt = Panel()->GetOffsetOf(label);
        EXPECT_GE(at.y, labelAt.y + 14) << "the label is not above the editor";
        EXPECT_EQ(curve->GetSize().cx, 419) << "the editor's right side is cut; window " << w << ", editor at " << at.x << ", " << curve->GetPos().x << " in its parent";
        EXPECT_GE(w, at.x + 419);
        EXPECT_LE(w, at.x + 419 + 12);
    }
}

TEST_F(PnFormTest, TheLayoutStackHoldsSevenContainers) {
    m_form = PanelFormCreate(u"", nullptr, nullptr, nullptr);
    for (u32 i = 0; i < 7; ++i) {
        EXPECT_EQ(m_form->GetLayoutDepth(), i);
        m_form->PushColumnLayout();
    }
    EXPECT_EQ(m_form->GetLayoutDepth(), MAX_LAYOUT_STACK_DEPTH - 1);
    EXPECT_STREQ(m_form->GetParentId(), "col_6");
    EXPECT_ENGINE_ASSERT(m_form->PushRowLayout(), "m_parentStackIndex \\+ 1 < MAX_LAYOUT_STACK_DEPTH");
    for (int i = 0; i < 7; ++i)
        m_form->PopLayout();
    EXPECT_EQ(m_form->GetParentId(), nullptr);
    EXPECT_EQ(m_form->GetLayoutDepth(), 0u);
    EXPECT_ENGINE_ASSERT(m_form->PopLayout(), "m_parentStackIndex");
}

TEST_F(PnFormTest, CurveEditsReachThePointArray) {
    m_form = PanelFormCreate(u"", nullptr, nullptr, nullptr);
    TArray<CurvePoint> points;
    points.Add({40, 0.5f, 0.5f});
    points.Add({7, 0.25f, 0.1f});
    m_form->AddCurve(u"K", 3, &points, nullptr, nullptr, nullptr);
    EXPECT_GE(PanelFormPointIdCounter(), 40);
    PumpAll();
    auto* curve = static_cast<ICurve::CCurve*>(Panel()->FindControl("K_crv_0"));
    ASSERT_TRUE(curve);
    EXPECT_TRUE(curve->HasPoint(40) && curve->HasPoint(7));
    PortWnd window = PanelGetWindow(m_form->GetPanel());
    // Mouse input at a curve position (time, value).
    auto at = [&](float t, float v) {
        const PnPoint off = curve->GetWindowOffset();
        PortPoint p = {off.x + curve->XOfTime(t), off.y + curve->YOfValue(v)};
        PortWindowClientToScreen(window, &p);
        PortInputSendMouseMove(p.x, p.y);
        PumpAll();
    };
    auto press = [&](bool down, u32 button = 0) {
        PortInputSendButton(button, down);
        PumpAll();
    };
    auto find = [&](i32 id) -> const CurvePoint* {
        for (const CurvePoint& p : points)
            if (p.id == id)
                return &p;
        return nullptr;
    };
    auto sorted = [&] {
        for (u32 i = 1; i < points.Count(); ++i)
            if (points[i - 1].time > points[i].time)
                return false;
        return true;
    };
    // A click on the line between the two points adds a third with the
    // next id, in the array and in the editor.
    const i32 next = PanelFormPointIdCounter() + 1;
    const float lineValue = 0.1f + (0.4f - 0.25f) * (0.5f - 0.1f) / (0.5f - 0.25f);
    ASSERT_EQ(curve->HitTest({curve->XOfTime(0.4f), curve->YOfValue(lineValue)}).what, ICurve::HIT_CURVE);
    at(0.4f, lineValue);
    press(true);
    press(false);
    ASSERT_EQ(points.Count(), 3u);
    ASSERT_TRUE(find(next));
    EXPECT_NEAR(find(next)->time, 0.4f, 0.02f);
    EXPECT_TRUE(curve->HasPoint(next));
    EXPECT_TRUE(sorted());
    // Full (3 of 3): another add is ignored, in the array and the editor.
    const float v2 = find(next)->value + (0.45f - find(next)->time) * (0.5f - find(next)->value) /
                                             (0.5f - find(next)->time);
    ASSERT_EQ(curve->HitTest({curve->XOfTime(0.45f), curve->YOfValue(v2)}).what, ICurve::HIT_CURVE);
    at(0.45f, v2);
    press(true);
    press(false);
    EXPECT_EQ(points.Count(), 3u);
    EXPECT_FALSE(curve->HasPoint(next + 1));
    // Dragging point 7 far right: the array stores time 1 and the editor
    // shows it there.
    at(0.25f, 0.1f);
    press(true);
    at(1.3f, 0.1f);
    press(false);
    ASSERT_TRUE(find(7));
    EXPECT_EQ(find(7)->time, 1.0f);
    PnCurvePos shown;
    ASSERT_TRUE(curve->GetPoint(7, &shown));
    EXPECT_EQ(shown.x, 1.0f);
    EXPECT_EQ(shown.y, find(7)->value);
    EXPECT_TRUE(sorted());
    EXPECT_EQ(points[points.Count() - 1].id, 7);
    // A right click on the selected point deletes it from both.
    at(1.0f, find(7)->value);
    press(true, 2);
    press(false, 2);
    EXPECT_FALSE(find(7));
    EXPECT_FALSE(curve->HasPoint(7));
    EXPECT_EQ(points.Count(), 2u);
    // ReloadCurves shows the array again after the caller changed it, and
    // raises the counter past its ids.
    points.Add({500, 0.9f, 0.9f});
    m_form->ReloadCurves();
    EXPECT_TRUE(curve->HasPoint(500));
    EXPECT_GE(PanelFormPointIdCounter(), 501);
    // Points the editor cannot hold are left out and logged, not fatal.
    points.Add({500, 0.2f, 0.2f});
    points.Add({9, 5e6f, 0.2f});
    m_form->ReloadCurves();
    EXPECT_TRUE(curve->HasPoint(500));
    EXPECT_FALSE(curve->HasPoint(9));
}

TEST_F(PnFormTest, RollOutStatesClearAndTheCloseEvent) {
    struct SOwner {
        std::vector<int> events;
        int keepOpen = 1;
    } owner;
    m_form = PanelFormCreate(u"", nullptr,
                             [](void* user, int eventId, int* args) {
                                 auto* o = static_cast<SOwner*>(user);
                                 o->events.push_back(eventId);
                                 if (eventId == EVENT_CLOSE && o->keepOpen)
                                     args[0] = 0;
                             },
                             &owner);
    m_form->PushColumnLayout();
    for (int i = 0; i < 34; ++i) {
        m_form->PushRollOut(u"Gruppe");
        m_form->PopLayout();
    }
    // Roll-outs expand at their first layout.
    EXPECT_EQ(m_form->GetRollOutStates(), 0u);
    Panel()->LayoutAll();
    // All expanded: the first 32 have bits.
    EXPECT_EQ(m_form->GetRollOutStates(), 0xFFFFFFFFu);
    struct Case {
        u32 mask;
        u32 states;
        int last;   // the 34th roll-out expanded
    } cases[] = {{5, 5, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0}, {0, 0, 0}, {2, 2, 0}};
    for (const Case& c : cases) {
        m_form->SetRollOutStates(c.mask);
        EXPECT_EQ(m_form->GetRollOutStates(), c.states) << c.mask;
        EXPECT_EQ(PanelGetRollOutExpanded(m_form->GetPanel(), "Gruppe_ro_34"), c.last);
    }
    // The example: three roll-outs, the second collapsed, give 5.
    IPanelForm* three = PanelFormCreate(u"", nullptr, nullptr, nullptr);
    for (int i = 0; i < 3; ++i) {
        three->PushRollOut(u"R");
        three->PopLayout();
    }
    PanelSetRollOutExpanded(three->GetPanel(), "R_ro_1", 0);
    PanelFromHandle(three->GetPanel())->LayoutAll();
    EXPECT_EQ(three->GetRollOutStates(), 5u);
    three->Release();
    // Clear removes every control; the counter and the stack stay, and the
    // states of roll-outs that are gone read as collapsed.
    m_form->PushRowLayout();
    m_form->Clear();
    EXPECT_EQ(ControlCount(), 0u);
    EXPECT_EQ(m_form->GetRollOutStates(), 0u);
    m_form->SetRollOutStates(0xFFFFFFFFu);
    EXPECT_STREQ(m_form->GetParentId(), "row_35");
    m_form->PopLayout();
    m_form->PopLayout();
    m_form->AddButton(u"Neu", nullptr, nullptr);
    EXPECT_TRUE(Panel()->FindControl("Neu_btn_36"));
    // A close request sets the closed bit and reaches the owner, who can
    // refuse it.
    EXPECT_FALSE(m_form->IsClosed());
    PanelClose(m_form->GetPanel());
    PumpAll();
    EXPECT_TRUE(m_form->IsClosed());
    EXPECT_TRUE(PanelGetWindow(m_form->GetPanel()));
    EXPECT_EQ(owner.events, std::vector<int>{EVENT_CLOSE});
    owner.keepOpen = 0;
    PanelClose(m_form->GetPanel());
    PumpAll();
    EXPECT_FALSE(PanelGetWindow(m_form->GetPanel()));
    // References: the form lives until its last release.
    m_form->AddRef();
    EXPECT_EQ(m_form->GetRefCount(), 2);
    m_form->Release();
    EXPECT_EQ(m_form->GetRefCount(), 1);
}

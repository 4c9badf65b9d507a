// Popup menus of panels on the in-memory backend, driven from inside their
// modal loop.
#include "Port/Window/Tools/ToolTestSupport.h"
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/Panel.h"

using namespace NPanel;

namespace {

// Drives popup menus on a 300 x 200 panel and checks the ids they return, how they close and where
// they appear. PanelMenuPopup does not return while its menu is open, so a test prepares its input
// beforehand: Track hands the steps to a CModalScript, which runs them from inside the popup's
// loop. The popup then answers with the chosen item's id, or with -1 when nothing was chosen.
// SetUp leaves the menu empty, so each test adds the items it needs before tracking.
class PnMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
        m_panel = PanelCreate(u"menus", 300, 200, nullptr, nullptr, 0, nullptr);
        m_menu = PnMenuCreate();
    }
    // The menu and the panel are released while the window layer still runs, in the reverse order
    // of SetUp.
    void TearDown() override {
        PnMenuRelease(m_menu);
        PanelRelease(m_panel);
        PortWindowShutdown();
    }
    CMenu* Menu() { return static_cast<CMenu*>(HandleGet(m_menu, HANDLE_KEY_MENU)); }
    // Items 0 "Zero", 1 "One", a separator, submenu 5 "More" holding 7
    // "Seven" and 8 (checked and disabled), then 9 "Nine" in the root.
    void Fill() {
        // The second argument is the id of the submenu that takes the item, 0 for the root. The
        // fourth is the item's own id, so 0 in both places means two different things.
        PnMenuAddItem(m_menu, 0, u"Zero", 0, 0);
        PnMenuAddItem(m_menu, 0, u"One", 1, MENU_FLAG_CHECKED);
        // The text "-" alone makes a separator, as no flag is given. It still takes a position,
        // which gives the root five entries.
        PnMenuAddItem(m_menu, 0, u"-", 2, 0);
        PnMenuAddSubMenu(m_menu, 0, u"More", 5, 0);
        PnMenuAddItem(m_menu, 5, u"Seven", 7, 0);
        PnMenuAddItem(m_menu, 5, u"Eight", 8, MENU_FLAG_CHECKED | MENU_FLAG_DISABLED);
        PnMenuAddItem(m_menu, 0, u"Nine", 9, 0);
    }
    int Track(std::vector<std::function<void()>> steps, const char* id = nullptr, i32 x = 10, i32 y = 10) {
        // A script that leaves the menu open would otherwise keep PanelMenuPopup waiting, so the
        // last step ends the tracking and the result is -1.
        steps.push_back([] { PortMenuEndTracking(); });
        CModalScript script(std::move(steps));
        return PanelMenuPopup(m_panel, id, m_menu, x, y);
    }
    // The rectangle is looked up when the step runs and not when it is built, because the item has
    // its place on the screen only once the menu is open.
    std::function<void()> PointAt(PortMenu menu, u32 item) {
        return [menu, item] {
            PortRect r;
            ASSERT_TRUE(PortMenuGetItemRect(menu, item, &r));
            ModalPointAt(r);
        };
    }
    HPanel m_panel = nullptr;
    HMenu m_menu = nullptr;
};

}  // namespace

TEST_F(PnMenuTest, ItemsAndSubmenusReturnTheCallersIds) {
    Fill();
    PortMenu root = Menu()->GetRootMenu();
    PortMenu more = Menu()->FindSubMenu(5)->menu;
    ASSERT_EQ(PortMenuGetItemCount(root), 5);
    ASSERT_EQ(PortMenuGetItemCount(more), 2);
    PortMenuItemInfo info;
    wchar text[16];
    ASSERT_TRUE(PortMenuGetItem(root, 1, &info, text, 16));
    EXPECT_EQ(info.id, 2u);   // kept as id + 1
    EXPECT_TRUE(info.state & MFS_CHECKED);
    ASSERT_TRUE(PortMenuGetItem(root, 2, &info, text, 16));
    EXPECT_EQ(info.type, MFT_SEPARATOR);
    ASSERT_TRUE(PortMenuGetItem(more, 1, &info, text, 16));
    EXPECT_TRUE(info.state & MFS_CHECKED);
    EXPECT_TRUE(info.state & MFS_GRAYED);

    EXPECT_EQ(Track({PointAt(root, 1), [] { ModalClick(); }}), 1);
    EXPECT_EQ(Track({PointAt(root, 0), [] { ModalClick(); }}), 0);   // id 0 is an ordinary item
    // Into the submenu: hover opens it, a click chooses.
    EXPECT_EQ(Track({PointAt(root, 3), [] {}, PointAt(more, 0), [] { ModalClick(); }}), 7);
    // A greyed item cannot be chosen: the menu stays until the script ends.
    EXPECT_EQ(Track({PointAt(root, 3), [] {}, PointAt(more, 1), [] { ModalClick(); }}), -1);
    EXPECT_EQ(Track({[] { ModalKey(VK_ESCAPE); }}), -1);
}

TEST_F(PnMenuTest, AClickOutsideClosesTheMenu) {
    Fill();
    HPanel other = PanelCreate(u"other", 100, 100, nullptr, nullptr, 0, nullptr);
    // The panel covers (1500, 900) to (1600, 1000), so the click at (1550, 950) lands in its
    // middle and not on the menu.
    PanelSetPlacement(other, 1500, 900, 100, 100, 0);
    // The second step runs only if the menu survives the click, so reaching it is the failure.
    int r = Track({[] {
                       PortInputSendMouseMove(1550, 950);
                       ModalClick();
                   },
                   [] { ADD_FAILURE() << "the menu should have closed"; }});
    EXPECT_EQ(r, -1);
    EXPECT_EQ(PortWindowGetCapture(), nullptr);
    PanelRelease(other);
}

TEST_F(PnMenuTest, MenusShowRelativeToAControlOrTheClientArea) {
    PnMenuAddItem(m_menu, 0, u"Only", 3, 0);
    CControl* c = new CControl(PN_KIND_OTHER);
    PanelAddControl(m_panel, "c", nullptr, c);
    PanelPlace(m_panel, "c", PLACE_MIN + 50, PLACE_MIN + 40, PLACE_MAX, PLACE_MAX);
    PanelFromHandle(m_panel)->LayoutAll();
    PortRect item;
    PortMenu root = Menu()->GetRootMenu();
    // Measures the first item from the client origin of the panel. The popup offset (5, 6) is the
    // same in each call and cancels out in the differences, which leaves the control's own offset
    // of 50 and 40.
    auto where = [&](const char* id) {
        Track({[&] { ASSERT_TRUE(PortMenuGetItemRect(root, 0, &item)); }}, id, 5, 6);
        PortPoint p = {0, 0};
        PortWindowClientToScreen(PanelGetWindow(m_panel), &p);
        return std::make_pair(item.left - p.x, item.top - p.y);
    };
    auto atControl = where("c");
    auto atClient = where(nullptr);
    auto atUnknown = where("no such control");
    EXPECT_EQ(atControl.first - atClient.first, 50);
    EXPECT_EQ(atControl.second - atClient.second, 40);
    EXPECT_EQ(atUnknown, atClient);
}

TEST_F(PnMenuTest, ItemsForAMissingSubmenuGoToTheRootAndDuplicatesAreRefusable) {
    PnMenuAddItem(m_menu, 5, u"Early", 1, 0);   // no submenu 5 yet: the root
    PnMenuAddSubMenu(m_menu, 0, u"Five", 5, 0);
    PnMenuAddItem(m_menu, 5, u"Late", 2, 0);
    // "Early" stays in the root after submenu 5 appears, so the root counts "Early" and "Five"
    // while the submenu holds only "Late".
    EXPECT_EQ(PortMenuGetItemCount(Menu()->GetRootMenu()), 2);
    EXPECT_EQ(PortMenuGetItemCount(Menu()->FindSubMenu(5)->menu), 1);
    EXPECT_TRUE(PnMenuHasSubMenu(m_menu, 5));
    EXPECT_FALSE(PnMenuHasSubMenu(m_menu, 6));
    // -1 is the popup's answer for no choice, so it cannot serve as an item id.
    EXPECT_FALSE(PnMenuItemIdValid(-1));
    EXPECT_TRUE(PnMenuItemIdValid(0));
    EXPECT_ENGINE_ASSERT(PnMenuAddSubMenu(m_menu, 0, u"Again", 5, 0), "!FindSubMenu\\(id\\)");
    EXPECT_ENGINE_ASSERT(PnMenuAddItem(m_menu, 0, u"Bad", -1, 0), "id != -1");
}

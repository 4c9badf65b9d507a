#include "Support/TestSupport.h"

#include <string>
#include <vector>

#include "Port/Window/Tools/Menu.h"
#include "ToolTestSupport.h"

namespace {

std::vector<u32> g_menuOwnerMessages;
std::vector<u64> g_commands;

PortLParam MenuOwnerProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    g_menuOwnerMessages.push_back(message);
    if (message == WM_COMMAND)
        g_commands.push_back(wParam);
    return PortWindowDefProc(window, message, wParam, lParam);
}

class MenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
        PortWindowRegisterClass(u"MenuTestOwner", MenuOwnerProc, 0);
        m_owner = PortWindowCreate(u"MenuTestOwner", u"owner", WS_VISIBLE, 0, 100, 100, 400, 300, nullptr);
        ASSERT_TRUE(m_owner);
        g_menuOwnerMessages.clear();
        g_commands.clear();
        m_menu = PortMenuCreatePopup();
        ASSERT_TRUE(m_menu);
    }
    void TearDown() override {
        PortMenuDestroy(m_menu);
        PortWindowShutdown();
        PortWindowUnregisterClass(u"MenuTestOwner");
    }
    // Items 10 "First", 11 "Second", a separator, 12 checked and greyed.
    void Fill() {
        ASSERT_TRUE(PortMenuAppend(m_menu, MF_STRING, 10, u"First"));
        ASSERT_TRUE(PortMenuAppend(m_menu, MF_STRING, 11, u"Second"));
        ASSERT_TRUE(PortMenuAppend(m_menu, MF_SEPARATOR, 0, nullptr));
        ASSERT_TRUE(PortMenuAppend(m_menu, MF_STRING | MF_CHECKED | MF_GRAYED, 12, u"Checked and grey"));
    }
    i32 Track(std::vector<std::function<void()>> steps, u32 flags = TPM_RETURNCMD) {
        steps.push_back([] { PortMenuEndTracking(); });  // never waits for good
        CModalScript script(std::move(steps));
        i32 r = PortMenuTrackPopup(m_menu, flags, 150, 150, m_owner);
        m_stepsRun = script.Done();
        return r;
    }
    std::function<void()> PointAt(PortMenu menu, u32 item) {
        return [menu, item] {
            PortRect r;
            ASSERT_TRUE(PortMenuGetItemRect(menu, item, &r));
            ModalPointAt(r);
        };
    }
    PortWnd m_owner = nullptr;
    PortMenu m_menu = nullptr;
    size_t m_stepsRun = 0;
};

TEST_F(MenuTest, ClickChoosesTheItemUnderThePointerAndEscapeChoosesNone) {
    Fill();
    EXPECT_EQ(Track({PointAt(m_menu, 1), [] { ModalClick(); }}), 11);
    EXPECT_EQ(m_stepsRun, 2u);  // it ended on the click, not at the end of the script
    EXPECT_EQ(Track({[] { ModalKey(VK_ESCAPE); }}), 0);
    EXPECT_EQ(m_stepsRun, 1u);
    // Nothing is left behind: no menu window, no capture.
    EXPECT_EQ(PortWindowFind(u"#32768", nullptr), nullptr);
    EXPECT_EQ(PortWindowGetCapture(), nullptr);
}

TEST_F(MenuTest, KeysWalkOverSeparatorsAndGreyItemsCannotBeChosen) {
    Fill();
    // Down twice lands on the second item; Enter chooses it.
    EXPECT_EQ(Track({[] { ModalKey(VK_DOWN); }, [] { ModalKey(VK_DOWN); }, [] { ModalKey(VK_RETURN); }}), 11);
    // Up from nothing wraps to the last item (grey): Enter does nothing, the
    // menu stays open until the end of the script.
    EXPECT_EQ(Track({[] { ModalKey(VK_UP); }, [] { ModalKey(VK_RETURN); }, [] {}}), 0);
    EXPECT_EQ(m_stepsRun, 4u);
    // Clicking the grey item does nothing either; a separator is no item.
    EXPECT_EQ(Track({PointAt(m_menu, 3), [] { ModalClick(); }, PointAt(m_menu, 2), [] { ModalClick(); }, [] {}}), 0);
    EXPECT_EQ(m_stepsRun, 6u);
}

TEST_F(MenuTest, AReleaseWithoutAPressInsideChoosesNothing) {
    Fill();
    // The release of the button that opened the menu, over an item.
    EXPECT_EQ(Track({PointAt(m_menu, 0), [] { PortInputSendButton(2, false); }, [] {}}), 0);
    EXPECT_EQ(m_stepsRun, 4u);
    // A right click works like a left one once pressed inside.
    EXPECT_EQ(Track({PointAt(m_menu, 0), [] { ModalClick(2); }}), 10);
}

TEST_F(MenuTest, AClickOutsideDismisses) {
    Fill();
    EXPECT_EQ(Track({[] { PortInputSendMouseMove(20, 20); }, [] { ModalClick(); }, [] {}}), 0);
    EXPECT_EQ(m_stepsRun, 2u);
}

TEST_F(MenuTest, SubmenusOpenByPointerAndKeys) {
    PortMenu sub = PortMenuCreatePopup();
    ASSERT_TRUE(PortMenuAppend(sub, MF_STRING, 21, u"Inner one"));
    ASSERT_TRUE(PortMenuAppend(sub, MF_STRING, 22, u"Inner two"));
    ASSERT_TRUE(PortMenuAppend(m_menu, MF_STRING, 10, u"Top"));
    ASSERT_TRUE(PortMenuAppend(m_menu, MF_POPUP, u64(reinterpret_cast<uintptr_t>(sub)), u"More"));
    // Hovering opens the submenu beside its item; clicking its item chooses.
    EXPECT_EQ(Track({PointAt(m_menu, 1),
                     [&] {
                         PortRect outer, inner;
                         ASSERT_TRUE(PortMenuGetItemRect(m_menu, 1, &outer));
                         ASSERT_TRUE(PortMenuGetItemRect(sub, 0, &inner));
                         EXPECT_GE(inner.left, outer.right);
                         EXPECT_EQ(inner.top, outer.top);
                     },
                     PointAt(sub, 1), [] { ModalClick(); }}),
              22);
    // Keys: Down, Down (More), Right opens with its first item, Down, Enter.
    EXPECT_EQ(Track({[] { ModalKey(VK_DOWN); }, [] { ModalKey(VK_DOWN); }, [] { ModalKey(VK_RIGHT); },
                     [] { ModalKey(VK_DOWN); }, [] { ModalKey(VK_RETURN); }}),
              22);
    // Escape closes the submenu only; a second Escape closes the menu.
    EXPECT_EQ(Track({[] { ModalKey(VK_DOWN); }, [] { ModalKey(VK_DOWN); }, [] { ModalKey(VK_RIGHT); },
                     [&] { EXPECT_TRUE(PortMenuGetWindow(sub)); }, [] { ModalKey(VK_ESCAPE); },
                     [&] {
                         EXPECT_FALSE(PortMenuGetWindow(sub));
                         EXPECT_TRUE(PortMenuGetWindow(m_menu));
                     },
                     [] { ModalKey(VK_ESCAPE); }}),
              0);
    EXPECT_EQ(m_stepsRun, 7u);
    // Destroying the menu takes the submenu with it.
    ASSERT_TRUE(PortMenuDestroy(m_menu));
    EXPECT_FALSE(PortMenuIsMenu(sub));
    m_menu = nullptr;
}

TEST_F(MenuTest, OtherMessagesAreDispatchedWhileTracking) {
    Fill();
    EXPECT_EQ(Track({[&] { PortWindowPost(m_owner, WM_USER + 7, 0, 0); },
                     [&] {
                         EXPECT_NE(std::find(g_menuOwnerMessages.begin(), g_menuOwnerMessages.end(), WM_USER + 7),
                                   g_menuOwnerMessages.end());
                     },
                     [] { ModalKey(VK_ESCAPE); }}),
              0);
    EXPECT_EQ(m_stepsRun, 3u);
    // The owner was not deactivated by the menu.
    EXPECT_EQ(PortWindowGetActive(), m_owner);
}

TEST_F(MenuTest, WithoutReturnCmdTheChoiceIsPostedAsACommand) {
    Fill();
    EXPECT_EQ(Track({[] { ModalKey(VK_DOWN); }, [] { ModalKey(VK_RETURN); }}, 0), 1);
    PortMsg msg;
    while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE))
        PortWindowDispatch(&msg);
    ASSERT_EQ(g_commands.size(), 1u);
    EXPECT_EQ(g_commands[0], 10u);
    // TPM_NONOTIFY keeps it quiet.
    EXPECT_EQ(Track({[] { ModalKey(VK_DOWN); }, [] { ModalKey(VK_RETURN); }}, TPM_NONOTIFY), 1);
    while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE))
        PortWindowDispatch(&msg);
    EXPECT_EQ(g_commands.size(), 1u);
}

TEST_F(MenuTest, TheOwnerGoingAwayEndsTracking) {
    Fill();
    EXPECT_EQ(Track({[&] { PortWindowDestroy(m_owner); }, [] {}, [] {}}), 0);
    EXPECT_EQ(m_stepsRun, 1u);
    EXPECT_EQ(PortWindowFind(u"#32768", nullptr), nullptr);
}

TEST_F(MenuTest, PaintsHotCheckedAndGreyItems) {
    Fill();
    std::vector<u32> hotPixels, checkedPixels;
    PortRect hotRect = {}, checkedRect = {}, windowRect = {};
    Track({[] { ModalKey(VK_DOWN); },
           [&] {
               PortWnd w = PortMenuGetWindow(m_menu);
               ASSERT_TRUE(w);
               PortWindowGetWindowRect(w, &windowRect);
               ASSERT_TRUE(PortMenuGetItemRect(m_menu, 0, &hotRect));
               ASSERT_TRUE(PortMenuGetItemRect(m_menu, 3, &checkedRect));
               auto read = [&](PortRect r, std::vector<u32>* out) {
                   PortRect client = {r.left - windowRect.left, r.top - windowRect.top, r.right - windowRect.left,
                                      r.bottom - windowRect.top};
                   out->resize(size_t(r.right - r.left) * size_t(r.bottom - r.top));
                   ASSERT_TRUE(PortWindowReadPixels(w, client, out->data()));
               };
               read(hotRect, &hotPixels);
               read(checkedRect, &checkedPixels);
           },
           [] { ModalKey(VK_ESCAPE); }});
    ASSERT_FALSE(hotPixels.empty());
    const i32 w = hotRect.right - hotRect.left;
    // The hot item is filled with the highlight, its label white on it.
    EXPECT_EQ(hotPixels[0] & 0xFFFFFF, 0x3399FFu);
    EXPECT_NE(std::count(hotPixels.begin(), hotPixels.end(), 0xFFFFFFu), 0);
    // The grey item: grey label and tick, nothing black.
    size_t grey = 0, black = 0, tick = 0;
    for (size_t i = 0; i < checkedPixels.size(); ++i) {
        u32 p = checkedPixels[i] & 0xFFFFFF;
        grey += p == 0x808080;
        black += p == 0;
        tick += p == 0x808080 && i32(i % size_t(w)) < 22;
    }
    EXPECT_GT(grey, 10u);
    EXPECT_EQ(black, 0u);
    EXPECT_GE(tick, 10u);  // the check mark in its column
}

TEST_F(MenuTest, LabelsOutsideAsciiAreKeptAndLaidOut) {
    const std::u16string labels[] = {u"\u00d6ffnen\u2026", u"\u6587\u4ef6", u"\u05e9\u05dc\u05d5\u05dd",
                                     u"\U0001F600 smile"};
    for (u32 i = 0; i < 4; ++i)
        ASSERT_TRUE(PortMenuAppend(m_menu, MF_STRING, 100 + i, labels[i].c_str()));
    for (u32 i = 0; i < 4; ++i) {
        wchar text[32];
        PortMenuItemInfo info;
        ASSERT_TRUE(PortMenuGetItem(m_menu, i, &info, text, 32));
        EXPECT_EQ(std::u16string(text), labels[i]);
        EXPECT_EQ(info.id, 100 + i);
    }
    // Cut to the buffer, always terminated.
    wchar small[3];
    PortMenuItemInfo info;
    ASSERT_TRUE(PortMenuGetItem(m_menu, 0, &info, small, 3));
    EXPECT_EQ(std::u16string(small), u"\u00d6f");
    EXPECT_EQ(Track({PointAt(m_menu, 2), [] { ModalClick(); }}), 102);
}

TEST_F(MenuTest, AccessKeysChooseTheirItems) {
    ASSERT_TRUE(PortMenuAppend(m_menu, MF_STRING, 1, u"&Open"));
    ASSERT_TRUE(PortMenuAppend(m_menu, MF_STRING, 2, u"Save &As"));
    ASSERT_TRUE(PortMenuAppend(m_menu, MF_STRING, 3, u"Salt && Pepper"));  // no access key
    ASSERT_TRUE(PortMenuAppend(m_menu, MF_STRING, 4, u"&\u00c4rger"));
    ASSERT_TRUE(PortMenuAppend(m_menu, MF_STRING, 5, u"&ok"));
    EXPECT_EQ(Track({[] { ModalKey('A'); }}), 2);
    // A character outside ASCII, as an input method would give it.
    EXPECT_EQ(Track({[&] { PortWindowPost(PortMenuGetWindow(m_menu), WM_CHAR, u'\u00c4', 0); }}), 4);
    // 'P' names nothing ("&&" is an ampersand); 'O' is shared: it steps
    // through the two, and Enter chooses the one it reached.
    EXPECT_EQ(Track({[] { ModalKey('P'); }, [] { ModalKey('O'); }, [] { ModalKey('O'); }, [] { ModalKey(VK_RETURN); }}),
              5);
    EXPECT_EQ(m_stepsRun, 4u);
}

TEST_F(MenuTest, TheStoreRefusesWhatWouldBreakIt) {
    Fill();
    // Check and grey by command and by position, with the previous state.
    EXPECT_EQ(PortMenuCheckItem(m_menu, 10, MF_BYCOMMAND | MF_CHECKED), MF_UNCHECKED);
    EXPECT_EQ(PortMenuCheckItem(m_menu, 0, MF_BYPOSITION | MF_UNCHECKED), MF_CHECKED);
    EXPECT_EQ(PortMenuCheckItem(m_menu, 99, MF_CHECKED), u32(-1));
    EXPECT_EQ(PortMenuEnableItem(m_menu, 12, MF_BYCOMMAND), MFS_GRAYED);
    EXPECT_EQ(PortMenuGetItemCount(m_menu), 4);
    // A menu cannot open itself, directly or through a submenu.
    PortMenu sub = PortMenuCreatePopup();
    ASSERT_TRUE(PortMenuAppend(m_menu, MF_POPUP, u64(reinterpret_cast<uintptr_t>(sub)), u"Sub"));
    EXPECT_FALSE(PortMenuAppend(sub, MF_POPUP, u64(reinterpret_cast<uintptr_t>(m_menu)), u"Loop"));
    EXPECT_FALSE(PortMenuAppend(m_menu, MF_POPUP, u64(reinterpret_cast<uintptr_t>(m_menu)), u"Self"));
    EXPECT_FALSE(PortMenuAppend(m_menu, MF_POPUP, 0, u"Null"));
    // A checked item found inside the submenu by command.
    ASSERT_TRUE(PortMenuAppend(sub, MF_STRING, 30, u"Deep"));
    EXPECT_EQ(PortMenuCheckItem(m_menu, 30, MF_CHECKED), MF_UNCHECKED);
    // Position past the end appends; insertion in front works.
    PortMenuItemInfo info = {MIIM_TYPE | MIIM_ID, MFT_STRING, 0, 40, nullptr, u"Front"};
    ASSERT_TRUE(PortMenuInsertItem(m_menu, 0, &info));
    PortMenuItemInfo got;
    ASSERT_TRUE(PortMenuGetItem(m_menu, 0, &got, nullptr, 0));
    EXPECT_EQ(got.id, 40u);
    // A menu being shown is not destroyed under the tracker.
    Track({[&] { EXPECT_FALSE(PortMenuDestroy(m_menu)); }});
    EXPECT_TRUE(PortMenuIsMenu(m_menu));
    // A stale handle is refused everywhere.
    EXPECT_TRUE(PortMenuDestroy(sub));
    PortMenu gone = PortMenuCreatePopup();
    ASSERT_TRUE(PortMenuDestroy(gone));
    EXPECT_FALSE(PortMenuDestroy(gone));
    EXPECT_FALSE(PortMenuAppend(gone, MF_STRING, 1, u"x"));
    EXPECT_EQ(PortMenuGetItemCount(gone), -1);
    EXPECT_EQ(PortMenuTrackPopup(gone, TPM_RETURNCMD, 0, 0, m_owner), 0);
}

TEST_F(MenuTest, MenusNearTheScreenEdgeStayOnIt) {
    Fill();
    i32 sw, sh;
    PortWindowGetScreenSize(&sw, &sh);
    PortRect r = {};
    CModalScript script({[&] {
                             PortWindowGetWindowRect(PortMenuGetWindow(m_menu), &r);
                             PortMenuEndTracking();
                         }});
    PortMenuTrackPopup(m_menu, TPM_RETURNCMD, sw - 5, sh - 5, m_owner);
    EXPECT_LE(r.right, sw);
    EXPECT_LE(r.bottom, sh);
    EXPECT_GT(r.right - r.left, 40);
}

}  // namespace

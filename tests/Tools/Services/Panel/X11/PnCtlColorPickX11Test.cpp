// The colour picker on a virtual X display: while Alt is held it takes the
// screen's colour under the pointer, outside its own window too (the 3 x 3
// average with Ctrl as well), notifies with final 1 and keeps the alpha the
// screen does not have.
#include "Support/TestSupport.h"  // before the X11 headers and their macros

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "Port/Window/Window.h"
#include "Port/Window/X11/X11Window.h"
#include "Port/Window/X11/XvfbFixture.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnCtlColorPick.h"
#include "Tools/Services/Panel/X11/PanelX11Support.h"

using namespace NPanel;

namespace {

std::vector<int> g_finals;

int Record(void*, const char*, int final) {
    g_finals.push_back(final);
    return 0;
}

class PnColorPickX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_XVFB();
        PortWindowX11Register();
        ASSERT_TRUE(PortWindowStartup(PORT_WINDOW_AUTO));
        ASSERT_STREQ(PortWindowBackendName(), "x11");
        g_finals.clear();
    }
    void TearDown() override {
        // No key stays down for the tests after this one, whatever failed.
        PortInputSendKey(VK_MENU, 0, KEYEVENTF_KEYUP);
        PortInputSendKey(VK_CONTROL, 0, KEYEVENTF_KEYUP);
        PortInputSync(i32(TEST_WAIT_MS));
        if (m_panel)
            PanelRelease(m_panel);
        PortWindowShutdown();
        if (m_display)
            XCloseDisplay(m_display);
    }
    // A window of another client: a block of one colour on the screen.
    void Block(i32 x, i32 y, i32 w, i32 h, u32 rgb) {
        if (!m_display)
            m_display = XOpenDisplay(nullptr);
        ASSERT_TRUE(m_display);
        XSetWindowAttributes attrs = {};
        attrs.background_pixel = rgb;
        attrs.override_redirect = True;
        Window win = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, u32(w), u32(h), 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
        XMapRaised(m_display, win);
        XSync(m_display, False);
    }
    HPanel m_panel = nullptr;
    Display* m_display = nullptr;
};

}  // namespace

TEST_F(PnColorPickX11Test, AltTakesTheScreenColourUnderThePointer) {
    // A block of 60 x 40 at (600, 500) away from the picker's window: its
    // left half black, its right half blue.
    Block(600, 500, 30, 40, 0x000000u);
    Block(630, 500, 30, 40, 0x0000FFu);

    u32 color = 0x80102030u;
    m_panel = PanelCreate(u"picker", 382, 268, nullptr, nullptr, 0, nullptr);
    PanelSetPlacement(m_panel, 50, 50, 400, 300, 0);
    PanelAddColorPick(m_panel, "pick", nullptr, &color, 1);
    PanelSetCallback(m_panel, "pick", Record, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return PortScreenGetPixel(640, 520) == 0x0000FFu && PortScreenGetPixel(610, 520) == 0; }));

    struct Case {
        const char* name;
        PortPoint at;
        bool ctrl;
        u32 want;
    } cases[] = {
        {"one pixel", {640, 520}, false, 0x800000FFu},
        {"black", {610, 520}, false, 0x80000000u},
        // The first blue column: two of the three columns are blue.
        {"3 x 3 average", {630, 520}, true, 0x800000AAu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        color = 0x80102030u;
        PortInputSendMouseMove(c.at.x, c.at.y);
        PortInputSync(i32(TEST_WAIT_MS));
        // Without Alt nothing is taken.
        PumpFor(150);
        EXPECT_EQ(color, 0x80102030u);
        g_finals.clear();
        if (c.ctrl)
            PortInputSendKey(VK_CONTROL, 0, 0);
        PortInputSendKey(VK_MENU, 0, 0);
        PortInputSync(i32(TEST_WAIT_MS));
        EXPECT_TRUE(PumpUntil([&] { return color == c.want; })) << std::hex << color;
        PortInputSendKey(VK_MENU, 0, KEYEVENTF_KEYUP);
        if (c.ctrl)
            PortInputSendKey(VK_CONTROL, 0, KEYEVENTF_KEYUP);
        PortInputSync(i32(TEST_WAIT_MS));
        ASSERT_FALSE(g_finals.empty());
        for (int f : g_finals)
            EXPECT_EQ(f, 1);
    }
}

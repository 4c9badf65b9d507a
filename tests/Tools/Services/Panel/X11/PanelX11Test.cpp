// A panel window on a virtual X display: it opens, paints its tree, comes
// back from the back buffer after being covered, and the keyboard focus
// follows clicks.
#include "Support/X11TestSupport.h"  // before the X11 headers and their macros

#include <X11/Xlib.h>

#include <functional>
#include <vector>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Port/Window/Window.h"
#include "Port/Window/X11/X11Window.h"
#include "Port/Window/X11/XvfbFixture.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlColor.h"
#include "Tools/Services/Panel/PnPainter.h"
#include "Tools/Services/Panel/X11/PanelX11Support.h"

using namespace NPanel;

namespace {

// A focusable block of one colour that counts its paints.
class CBlock : public CControl {
public:
    explicit CBlock(PnColor color) : CControl(PN_KIND_OTHER), m_color(color) {}
    int AcceptsFocus() override { return 1; }
    void Paint(IPainter* painter) override {
        // The count is what lets a test tell a real repaint from the window layer copying its
        // stored image back to the screen.
        ++m_paints;
        // The rectangle is in the control's own coordinates: a block placed from 20, 20 to 80, 60
        // fills 0, 0 to 60, 40.
        painter->FillRect({0, 0, m_size.cx, m_size.cy}, m_color);
    }
    // The block asks for the focus itself; the focus tests below wait for the result of this call.
    void OnMouseDown(int, int, PnPoint) override { SetFocus(this); }
    PnColor m_color;
    int m_paints = 0;
};

// Turns a client point of the panel into a screen point. The result holds only while the window
// stays where it is.
PortPoint ScreenOf(HPanel panel, i32 x, i32 y) {
    PortPoint p = {x, y};
    PortWindowClientToScreen(PanelGetWindow(panel), &p);
    return p;
}

// Drops the alpha, since the screen pixels compared here have none: 0xFFFF0000 becomes 0x00FF0000.
u32 Rgb(PnColor c) { return c & 0x00FFFFFFu; }

class PanelX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        START_X11_WINDOW_LAYER();
    }
    void TearDown() override {
        // The focus is static and a failed ASSERT leaves a test before its PanelRelease, so it is
        // cleared here, while the window layer still runs.
        CControl::SetFocus(nullptr);
        PortWindowShutdown();
    }
};

}  // namespace

TEST_F(PanelX11Test, APanelOpensPaintsAndComesBackAfterBeingCovered) {
    HPanel h = PanelCreate(u"Xvfb panel", 200, 120, nullptr, nullptr, 0, nullptr);
    CBlock* red = new CBlock(0xFFFF0000u);
    PanelAddControl(h, "red", nullptr, red);
    PanelPlace(h, "red", PLACE_MIN + 20, PLACE_MIN + 20, PLACE_MIN + 80, PLACE_MIN + 60);
    // Laid out before the first paint, so that painting changes no size and
    // leaves nothing to paint again.
    PanelFromHandle(h)->LayoutAll();
    // Read once and used for every screen point below, so the panel must not move during the test.
    PortPoint origin = ScreenOf(h, 0, 0);
    const u32 background = Rgb(PanelGetColor(8));
    // One point in the middle of the block and one outside it: a screen filled with a single
    // colour cannot pass for the panel.
    auto shows = [&] {
        return PortScreenGetPixel(origin.x + 50, origin.y + 40) == 0x00FF0000u &&
               PortScreenGetPixel(origin.x + 150, origin.y + 100) == background;
    };
    ASSERT_TRUE(PumpUntil(shows)) << std::hex << PortScreenGetPixel(origin.x + 50, origin.y + 40) << " "
                                  << PortScreenGetPixel(origin.x + 150, origin.y + 100);
    std::vector<u32> px(200 * 120);
    ASSERT_TRUE(PortScreenCapture({origin.x, origin.y, origin.x + 200, origin.y + 120}, px.data()));
    for (i32 y = 0; y < 120; y += 7)
        for (i32 x = 0; x < 200; x += 7) {
            // The right and bottom edges are exclusive. With steps of 7, column 77 is the last one
            // expected red and column 84 is background again.
            bool in = x >= 20 && x < 80 && y >= 20 && y < 60;
            ASSERT_EQ(px[size_t(y) * 200 + size_t(x)], in ? 0x00FF0000u : background) << x << "," << y;
        }
    // Taken only once the whole image has been checked, so the first paints are not mistaken for
    // repaints after the covering.
    const int paints = red->m_paints;
    ASSERT_GE(paints, 1);

    // Another client's window covers part of the panel, then goes away.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    XSetWindowAttributes attrs = {};
    attrs.background_pixel = 0x000000FF;
    // Keeps a window manager from moving or framing the window, so it lands exactly on the
    // rectangle asked for.
    attrs.override_redirect = True;
    // Covers panel columns 10 to 129 and rows 10 to 89: the whole block, but not the background
    // point at 150, 100.
    Window cover = XCreateWindow(d, DefaultRootWindow(d), origin.x + 10, origin.y + 10, 120, 80, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
    XMapRaised(d, cover);
    XSync(d, False);
    // The cover must be seen first; otherwise the later wait for the panel's image could succeed
    // on the image from before the covering.
    ASSERT_TRUE(PumpUntil([&] { return PortScreenGetPixel(origin.x + 50, origin.y + 40) == 0x000000FFu; }));
    XDestroyWindow(d, cover);
    XSync(d, False);
    XCloseDisplay(d);
    // The uncovered part is repainted from the back buffer: the same image,
    // without any control painting again.
    ASSERT_TRUE(PumpUntil(shows));
    ASSERT_TRUE(PortScreenCapture({origin.x, origin.y, origin.x + 200, origin.y + 120}, px.data()));
    for (i32 y = 0; y < 120; y += 3)
        for (i32 x = 0; x < 200; x += 3) {
            bool in = x >= 20 && x < 80 && y >= 20 && y < 60;
            ASSERT_EQ(px[size_t(y) * 200 + size_t(x)], in ? 0x00FF0000u : background) << x << "," << y;
        }
    EXPECT_EQ(red->m_paints, paints);
    PanelRelease(h);
}

TEST_F(PanelX11Test, KeyboardFocusFollowsClicks) {
    HPanel first = PanelCreate(u"first", 160, 100, nullptr, nullptr, 0, nullptr);
    HPanel second = PanelCreate(u"second", 160, 100, nullptr, nullptr, 0, nullptr);
    // The panels lie side by side, columns 60 to 219 and 400 to 559, so neither can take a click
    // meant for the other.
    PanelSetPlacement(first, 60, 100, 160, 100, 0);
    PanelSetPlacement(second, 400, 100, 160, 100, 0);
    CBlock* a = new CBlock(0xFF00FF00u);
    CBlock* b = new CBlock(0xFF0000FFu);
    PanelAddControl(first, "a", nullptr, a);
    PanelAddControl(second, "b", nullptr, b);
    ASSERT_TRUE(PumpUntil([&] { return a->m_paints > 0 && b->m_paints > 0; }));
    // The pointer moves first because a button event carries no position of its own.
    auto click = [](PortPoint p) {
        PortInputSendMouseMove(p.x, p.y);
        PortInputSendButton(0, true);
        PortInputSendButton(0, false);
        PortInputSync(i32(TEST_WAIT_MS));
    };
    click(ScreenOf(first, 30, 30));
    // Two focuses are checked: the control's, set by the block, and the window layer's, which has
    // to move to the panel's window.
    ASSERT_TRUE(PumpUntil([&] { return CControl::GetFocus() == a; }));
    EXPECT_TRUE(PumpUntil([&] { return PortWindowGetFocus() == PanelGetWindow(first); }));
    click(ScreenOf(second, 30, 30));
    ASSERT_TRUE(PumpUntil([&] { return CControl::GetFocus() == b; }));
    EXPECT_TRUE(PumpUntil([&] { return PortWindowGetFocus() == PanelGetWindow(second); }));
    PanelRelease(first);
    PanelRelease(second);
}

TEST_F(PanelX11Test, APopupClosesWhenAClickElsewhereTakesTheActivation) {
    HPanel main = PanelCreate(u"main", 300, 200, nullptr, nullptr, 0, nullptr);
    CBlock* block = new CBlock(0xFF00FF00u);
    PanelAddControl(main, "block", nullptr, block);
    ASSERT_TRUE(PumpUntil([&] { return block->m_paints > 0; }));
    HPanel popup = PanelCreatePopup(PanelGetWindow(main), {20, 20}, 80, 60, nullptr, nullptr);
    CBlock* inside = new CBlock(0xFFFF00FFu);
    PanelAddControl(popup, "inside", nullptr, inside);
    ASSERT_TRUE(PumpUntil([&] { return inside->m_paints > 0; }));
    // The popup has to hold the activation before the click, because losing it is what closes the
    // popup.
    ASSERT_TRUE(PumpUntil([&] { return PortWindowGetActive() == PanelGetWindow(popup); }));
    // The popup shows at the window point.
    PortPoint at = ScreenOf(main, 20, 20);
    // The popup is 80 x 60, so this is its middle, at 60, 50 in the main panel.
    ASSERT_TRUE(PumpUntil([&] { return PortScreenGetPixel(at.x + 40, at.y + 30) == 0x00FF00FFu; }));
    // A click in the main panel, outside the popup.
    PortPoint p = ScreenOf(main, 250, 150);
    PortInputSendMouseMove(p.x, p.y);
    PortInputSendButton(0, true);
    PortInputSendButton(0, false);
    PortInputSync(i32(TEST_WAIT_MS));
    // The popup's window goes but its handle stays valid: it is still asked for its window here
    // and released at the end.
    EXPECT_TRUE(PumpUntil([&] { return !PanelGetWindow(popup); }));
    EXPECT_TRUE(PanelGetWindow(main));
    // The click that closes the popup is not swallowed: it also reaches the block beneath, which
    // takes the focus.
    EXPECT_TRUE(PumpUntil([&] { return CControl::GetFocus() == block; }));
    PanelRelease(popup);
    PanelRelease(main);
}

// Escape closes a popup as a click elsewhere does: the colour swatch's
// picker, opened by a real click, goes with a real Escape.
TEST_F(PanelX11Test, EscapeClosesTheColourPicker) {
    // The control is bound to this variable by address, so it has to outlive the panel.
    u32 color = 0xFF336699u;
    HPanel main = PanelCreate(u"swatch", 300, 200, nullptr, nullptr, 0, nullptr);
    PanelAddColor(main, "color", nullptr, &color, 0);
    PanelPlace(main, "color", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 60, PLACE_MIN + 30);
    auto* swatch = static_cast<NColor::CColor*>(PanelFromHandle(main)->FindControl("color"));
    ASSERT_TRUE(swatch);
    // On the screen and painted: its clicks arrive.
    ASSERT_TRUE(PumpUntil([&] {
        // Viable for clicks means both that the X server shows the window and that no area still
        // waits to be painted.
        Display* display = nullptr;
        Window xwindow = None;
        PortRect update = {};
        return PortX11GetWindow(PanelGetWindow(main), &display, &xwindow) && XViewable(display, xwindow) &&
               !PortWindowGetUpdateRect(PanelGetWindow(main), &update);
    }));
    PortPoint p = ScreenOf(main, 30, 20);
    PortInputSendMouseMove(p.x, p.y);
    PortInputSendButton(0, true);
    PortInputSendButton(0, false);
    PortInputSync(i32(TEST_WAIT_MS));
    // The order matters: the popup's handle is tested before its window is asked for.
    ASSERT_TRUE(PumpUntil([&] { return swatch->IsOpen() && swatch->GetPopup() && PanelGetWindow(swatch->GetPopup()); }))
        << "open " << swatch->IsOpen() << " popup " << (swatch->GetPopup() != nullptr);
    HPanel popup = swatch->GetPopup();
    // The key events name no window, so the picker must be active before Escape is sent.
    ASSERT_TRUE(PumpUntil([&] { return PortWindowGetActive() == PanelGetWindow(popup); }));
    PortInputSendKey(VK_ESCAPE, 0, 0);
    PortInputSendKey(VK_ESCAPE, 0, KEYEVENTF_KEYUP);
    PortInputSync(i32(TEST_WAIT_MS));
    EXPECT_TRUE(PumpUntil([&] { return !swatch->IsOpen(); }));
    EXPECT_TRUE(PanelGetWindow(main));
    // Opening the picker and leaving it with Escape must not write to the bound colour.
    EXPECT_EQ(color, 0xFF336699u);
    PanelRelease(main);
}

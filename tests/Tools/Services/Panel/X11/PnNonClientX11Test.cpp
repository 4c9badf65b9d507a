// The panel frame on a virtual X display, without a window manager and with
// one: it is on the screen in the scheme's colours, moves the window by its
// caption and sizes it by its border under xdotool drags, and its caption
// buttons minimise, maximise and close the window.
#include "Tools/Services/Panel/X11/PanelX11Support.h"  // before the X11 headers and their macros

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Port/Window/Window.h"
#include "Port/Window/X11/X11Window.h"
#include "Port/Window/X11/XvfbFixture.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnPump.h"

using namespace NPanel;

namespace {

u32 NonClientRgb(PnColor c) { return c & 0x00FFFFFFu; }

class PnFrameX11Test : public PanelXdotoolFixture {
protected:
    void SetUp() override {
        PanelXdotoolFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_panel = PanelCreate(u"Frame", 300, 200, nullptr, nullptr, 0, nullptr);
        PanelSetPlacement(m_panel, 100, 100, 316, 248, 0);
        m_window = PanelGetWindow(m_panel);
        ASSERT_TRUE(m_window);
        // The frame is on the screen (a window manager maps the window in its own time).
        const u32 t0 = TimeGetSystemMs();
        ASSERT_TRUE(PumpUntil([&] { return XMapped(m_window); })) << "not mapped";
        m_mapMs = TimeGetSystemMs() - t0;
        ASSERT_TRUE(PumpUntil([&] { return ScreenAt(150, 20) == NonClientRgb(PanelGetColor(10)); }))
            << std::hex << ScreenAt(150, 20) << std::dec << " " << RectStr(XGeometry(m_window)) << " "
            << RectStr(WindowRect()) << " mapped " << XMapped(m_window);
    }
    PortRect WindowRect() {
        PortRect r = {};
        PortWindowGetWindowRect(m_window, &r);
        return r;
    }
    // A screen pixel at a point of the window (window coordinates).
    u32 ScreenAt(i32 x, i32 y) {
        PortRect r = WindowRect();
        return PortScreenGetPixel(r.left + x, r.top + y);
    }
    // A drag with the left button from a window point by (dx, dy), in steps.
    void Drag(i32 x, i32 y, i32 dx, i32 dy) {
        PortRect r = WindowRect();
        const i32 sx = r.left + x, sy = r.top + y;
        ASSERT_TRUE(Xdotool(XdotoolMove(sx, sy)));
        PumpSettle();
        ASSERT_TRUE(Xdotool("mousedown 1"));
        PumpSettle();
        for (int i = 1; i <= 4; ++i) {
            ASSERT_TRUE(Xdotool(XdotoolMove(sx + dx * i / 4, sy + dy * i / 4)));
            PumpSettle();
        }
        ASSERT_TRUE(Xdotool("mouseup 1"));
        PumpSettle();
    }
    void ClickAt(i32 x, i32 y) {
        PortRect r = WindowRect();
        ASSERT_TRUE(Xdotool(XdotoolMove(r.left + x, r.top + y) + " click 1"));
        PumpSettle();
    }
    PortWnd m_window = nullptr;
    u32 m_mapMs = 0;
};

}  // namespace

TEST_F(PnFrameX11Test, TheFrameIsOnTheScreenInTheSchemesColours) {
    const i32 W = 316, H = 248;
    const u32 border = NonClientRgb(PanelGetColor(7));
    EXPECT_EQ(ScreenAt(3, 100), border);
    EXPECT_EQ(ScreenAt(W - 3, 100), border);
    EXPECT_EQ(ScreenAt(150, H - 3), border);
    EXPECT_EQ(ScreenAt(150, 36), border);
    EXPECT_EQ(ScreenAt(W - 25, 15), 0xFFFFFFu);   // the close glyph
    EXPECT_TRUE(PumpUntil([&] { return ScreenAt(50, 100) == NonClientRgb(PanelGetColor(8)); }));   // the panel inside
    EXPECT_TRUE(SameRect(XGeometry(m_window), WindowRect())) << RectStr(XGeometry(m_window)) << " " << RectStr(WindowRect());
}

TEST_F(PnFrameX11Test, TheCaptionMovesAndTheBorderSizesTheWindow) {
    const PortRect r0 = WindowRect();
    Drag(150, 20, 60, 45);
    const PortRect moved = {r0.left + 60, r0.top + 45, r0.right + 60, r0.bottom + 45};
    ASSERT_TRUE(PumpUntil([&] { return SameRect(WindowRect(), moved) && SameRect(XGeometry(m_window), moved); }))
        << RectStr(WindowRect()) << " " << RectStr(XGeometry(m_window));
    PortRect client;
    PortWindowGetClientRect(m_window, &client);
    EXPECT_EQ(client.right, 300);
    EXPECT_EQ(client.bottom, 200);
    EXPECT_EQ(PortWindowGetCapture(), nullptr);

    // The bottom-right corner.
    const i32 W = moved.right - moved.left, H = moved.bottom - moved.top;
    Drag(W - 3, H - 3, 50, 30);
    const PortRect sized = {moved.left, moved.top, moved.right + 50, moved.bottom + 30};
    ASSERT_TRUE(PumpUntil([&] { return SameRect(WindowRect(), sized) && SameRect(XGeometry(m_window), sized); }))
        << RectStr(WindowRect()) << " " << RectStr(XGeometry(m_window));
    PortWindowGetClientRect(m_window, &client);
    EXPECT_EQ(client.right, 350);
    EXPECT_EQ(client.bottom, 230);
    // Frame and panel are painted at the new size.
    const u32 border = NonClientRgb(PanelGetColor(7));
    ASSERT_TRUE(PumpUntil([&] {
        return ScreenAt(W + 50 - 3, 100) == border && ScreenAt(W + 50 - 20, H + 30 - 20) == NonClientRgb(PanelGetColor(8));
    })) << std::hex << ScreenAt(W + 50 - 3, 100) << " " << ScreenAt(W + 50 - 20, H + 30 - 20);

    // The left border.
    Drag(3, 100, -40, 0);
    const PortRect left = {sized.left - 40, sized.top, sized.right, sized.bottom};
    ASSERT_TRUE(PumpUntil([&] { return SameRect(WindowRect(), left) && SameRect(XGeometry(m_window), left); }))
        << RectStr(WindowRect()) << " " << RectStr(XGeometry(m_window));
}

TEST_F(PnFrameX11Test, CaptionButtonsMinimiseMaximiseAndClose) {
    const PortRect r0 = WindowRect();
    const i32 W = r0.right - r0.left;
    // Maximise: the window covers the screen; again: back where it was.
    ClickAt(W - 34, 20);
    i32 sw, sh;
    PortWindowGetScreenSize(&sw, &sh);
    const PortRect screen = {0, 0, sw, sh};
    ASSERT_TRUE(PumpUntil([&] { return SameRect(XGeometry(m_window), screen) && SameRect(WindowRect(), screen); }))
        << RectStr(XGeometry(m_window)) << " " << RectStr(WindowRect());
    EXPECT_TRUE(PortWindowIsMaximized(m_window));
    ASSERT_TRUE(PumpUntil([&] { return ScreenAt(sw - 3, sh / 2) == NonClientRgb(PanelGetColor(7)); }));
    ClickAt(sw - 34, 20);
    ASSERT_TRUE(PumpUntil([&] { return SameRect(XGeometry(m_window), r0) && SameRect(WindowRect(), r0); }))
        << RectStr(XGeometry(m_window)) << " " << RectStr(WindowRect());
    EXPECT_FALSE(PortWindowIsMaximized(m_window));

    // Minimise: out of view until restored.
    ClickAt(W - 48, 20);
    ASSERT_TRUE(PumpUntil([&] { return PortWindowIsMinimized(m_window); }));
    ASSERT_TRUE(PumpUntil([&] { return !XMapped(m_window); }));
    PortWindowShow(m_window, SW_RESTORE);
    ASSERT_TRUE(PumpUntil([&] { return XMapped(m_window) && ScreenAt(150, 20) == NonClientRgb(PanelGetColor(10)); }));

    // The scheme button.
    const u32 before = PanelGetColorScheme();
    ClickAt(W - 62, 20);
    EXPECT_TRUE(PumpUntil([&] { return PanelGetColorScheme() == (before + 1) % PN_COLOR_SCHEME_COUNT; }))
        << PanelGetColorScheme();
    ASSERT_TRUE(PumpUntil([&] { return ScreenAt(3, 100) == NonClientRgb(PanelGetColor(7)); }));
    PanelSetColorScheme(before);

    // Close.
    ClickAt(W - 20, 20);
    ASSERT_TRUE(PumpUntil([&] { return !PanelGetWindow(m_panel); }));
    EXPECT_FALSE(PortWindowIsWindow(m_window));
}

namespace {

// A display of its own with a window manager (openbox) running on it; the
// window layer opens on it. Skips when either cannot start.
class PnFrameWmTest : public PnFrameX11Test {
protected:
    void SetUp() override {
        REQUIRE_XVFB();
        if (!X11TestHasTools("command -v openbox && xdotool version"))
            GTEST_SKIP() << "openbox or xdotool is not installed";
        if (!m_server.Start())
            XVFB_UNAVAILABLE("a second display: " + m_server.Why());
        m_savedDisplay = getenv("DISPLAY");
        setenv("DISPLAY", m_server.Name().c_str(), 1);
        std::string why;
        m_wm = XvfbStartWindowManager(m_server.Name(), &why);
        ASSERT_GT(m_wm, 0) << why;
        PnFrameX11Test::SetUp();
    }
    void TearDown() override {
        PnFrameX11Test::TearDown();
        if (m_wm > 0) {
            kill(m_wm, SIGTERM);
            waitpid(m_wm, nullptr, 0);
        }
        m_server.Stop();
        if (!m_savedDisplay.empty())
            setenv("DISPLAY", m_savedDisplay.c_str(), 1);
    }
    // The panel with the keyboard focus as the server has it: a first click
    // lets the manager give it (its own use of that click); a manager that
    // let that click go by is asked to activate the window.
    void Focus() {
        ClickAt(150, 150);
        Display* display = nullptr;
        Window xwindow = 0;
        ASSERT_TRUE(PortX11GetWindow(m_window, &display, &xwindow));
        ASSERT_TRUE(PumpUntil([&] {
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(display, &focus, &revert);
            int code = -1;
            if (focus != xwindow)  // bounded: the manager may not answer the first request
                TestShell("timeout 5 xdotool windowactivate --sync " + std::to_string(xwindow), &code);
            return focus == xwindow && PortWindowGetForeground() == m_window;
        })) << "the manager never gave the panel the focus";
    }
    XvfbServer m_server;
    std::string m_savedDisplay;
    pid_t m_wm = -1;
};

}  // namespace

TEST_F(PnFrameWmTest, UnderAWindowManagerTheFrameMovesSizesAndMinimises) {
    // No decoration of the manager's own around the panel's frame.
    EXPECT_TRUE(PumpUntil([&] { return SameRect(XGeometry(m_window), WindowRect()); }))
        << RectStr(XGeometry(m_window)) << " " << RectStr(WindowRect());
    // A first click in the panel lets the manager give it the focus (its
    // own use of that click), so that the drags below reach the frame whole.
    Focus();
    const PortRect r0 = WindowRect();
    Drag(150, 20, 60, 45);
    const PortRect moved = {r0.left + 60, r0.top + 45, r0.right + 60, r0.bottom + 45};
    ASSERT_TRUE(PumpUntil([&] { return SameRect(WindowRect(), moved) && SameRect(XGeometry(m_window), moved); }))
        << RectStr(WindowRect()) << " " << RectStr(XGeometry(m_window));
    const i32 W = moved.right - moved.left, H = moved.bottom - moved.top;
    Drag(W - 3, H - 3, 50, 30);
    const PortRect sized = {moved.left, moved.top, moved.right + 50, moved.bottom + 30};
    ASSERT_TRUE(PumpUntil([&] { return SameRect(WindowRect(), sized) && SameRect(XGeometry(m_window), sized); }))
        << RectStr(WindowRect()) << " " << RectStr(XGeometry(m_window));
    ASSERT_TRUE(PumpUntil([&] { return ScreenAt(W + 50 - 3, 100) == NonClientRgb(PanelGetColor(7)); }));

    // Minimise: the manager iconifies it; restored, it is back in view.
    ClickAt(W + 50 - 48, 20);
    EXPECT_TRUE(PumpUntil([&] { return PortWindowIsMinimized(m_window); }));
    ASSERT_TRUE(PumpUntil([&] { return !XMapped(m_window); }));
    PortWindowShow(m_window, SW_RESTORE);
    ASSERT_TRUE(PumpUntil([&] { return XMapped(m_window) && !PortWindowIsMinimized(m_window); }));

    // Close.
    // Shown again, frame and all: the close button's face.
    ASSERT_TRUE(PumpUntil([&] { return ScreenAt(W + 50 - 20, 15) == NonClientRgb(PanelGetColor(10)); }))
        << std::hex << ScreenAt(W + 50 - 20, 15);
    ClickAt(W + 50 - 20, 20);
    ASSERT_TRUE(PumpUntil([&] { return !PanelGetWindow(m_panel); }));
}

// Maximised by its caption button and restored by it again, the panel goes
// back where it was, not to the corner where the manager had put it.
TEST_F(PnFrameWmTest, UnderAWindowManagerMaximiseThenRestoreGoesBackWhereItWas) {
    EXPECT_TRUE(PumpUntil([&] { return SameRect(XGeometry(m_window), WindowRect()); }))
        << RectStr(XGeometry(m_window)) << " " << RectStr(WindowRect());
    Focus();
    const PortRect r0 = WindowRect();
    const i32 W = r0.right - r0.left;
    ClickAt(W - 34, 20);
    ASSERT_TRUE(PumpUntil([&] { return PortWindowIsMaximized(m_window); }));
    PortRect full = {};
    ASSERT_TRUE(PumpUntil([&] {
        full = WindowRect();
        return full.right - full.left > W + 100 && SameRect(XGeometry(m_window), full);
    })) << RectStr(XGeometry(m_window)) << " " << RectStr(WindowRect());
    ClickAt(full.right - full.left - 34, 20);
    ASSERT_TRUE(PumpUntil([&] { return !PortWindowIsMaximized(m_window); }));
    ASSERT_TRUE(PumpUntil([&] { return SameRect(WindowRect(), r0) && SameRect(XGeometry(m_window), r0); }))
        << RectStr(WindowRect()) << " " << RectStr(XGeometry(m_window)) << " wanted " << RectStr(r0);
    // And it stays there once the manager has had its say.
    PumpFor(300);
    EXPECT_TRUE(SameRect(WindowRect(), r0) && SameRect(XGeometry(m_window), r0))
        << RectStr(WindowRect()) << " " << RectStr(XGeometry(m_window)) << " wanted " << RectStr(r0);
}

// The device window on a virtual X display (Xvfb started by the test): it
// appears, shows the cleared frame after present, takes keys and the mouse
// into the event system, and closing the last one ends the run.
#include "Support/X11TestSupport.h"  // before the X11 headers and their macros

#include "Engine/Input/InputTestSupport.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <vector>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Engine/Event/Event.h"
#include "Engine/Event/EventQueue.h"
#include "Engine/Gr/Dx9/Dx9.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9TestSupport.h"
#include "Engine/Gr/Dx9X11/Dx9X11Support.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Input/EventInput.h"
#include "Engine/Input/Input.h"
#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9Window/D3d9Window.h"
#include "Port/Window/X11/X11Window.h"
#include "Port/Window/X11/XvfbFixture.h"
#include "Services/Handle/Handle.h"

namespace {

// The window layer keeps one display connection for all the tests: the GL
// device's EGL display stays initialised on the connection it was made for,
// and a connection opened later at the same address would find it stale.
class Dx9WindowTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { PortWindowShutdown(); }
    void SetUp() override {
        START_X11_WINDOW_LAYER();
        Dx9X11Start();
        EventInputResetForTest();
    }
    void TearDown() override {
        if (!XvfbEnvironment::Get().Ok())
            return;
        if (m_device)
            HandleClose(m_device);
        Dx9X11Stop();
        EventInputResetForTest();
    }
    // Pumps the window's messages into the input queue until the server is idle.
    bool Settle() {
        PortInputSync(i32(TEST_WAIT_MS));
        int quit = 0;
        for (int i = 0; i < 3 && !quit; ++i) {
            while (InputPumpMessage(&quit) && !quit) {
            }
            PortInputSync(i32(TEST_WAIT_MS));
        }
        return quit != 0;
    }
    // Settles until the condition holds (the window manager answers in its
    // own time); whether it does.
    template <class F>
    bool SettleUntil(F done) {
        return TestWaitUntil([&] {
            Settle();
            return done();
        });
    }
    bool Width(i32 width) {
        XWindowAttributes attrs = {};
        XGetWindowAttributes(m_display, m_xwindow, &attrs);
        return attrs.width == width;
    }
    // The device's window, once the server shows it, with the input focus.
    bool ShowAndFocus() {
        m_window = reinterpret_cast<PortWnd>(GrDeviceGetWindow(m_device));
        if (!PortX11GetWindow(m_window, &m_display, &m_xwindow))
            return false;
        XWaitViewable(m_display, m_xwindow);
        XSetInputFocus(m_display, m_xwindow, RevertToParent, CurrentTime);
        XSync(m_display, False);
        Settle();
        return true;
    }
    static void SendAltEnter() {
        PortInputSendKey(VK_LMENU, 0, 0);
        PortInputSendKey(VK_RETURN, 0, 0);
        PortInputSendKey(VK_RETURN, 0, KEYEVENTF_KEYUP);
        PortInputSendKey(VK_LMENU, 0, KEYEVENTF_KEYUP);
    }
    u32 Pixel(u32 x, u32 y) { return XWindowPixel(m_display, m_xwindow, i32(x), i32(y)); }
    HGrDevice m_device = nullptr;
    PortWnd m_window = nullptr;
    Display* m_display = nullptr;
    Window m_xwindow = None;
};

TEST_F(Dx9WindowTest, WindowShowsTheFrameTakesInputAndClosingEndsTheRun) {
    m_device = GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr);
    ASSERT_TRUE(m_device);
    GrDeviceSetMode(m_device, GR_MODE_WINDOWED);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_POS_X, 40);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_POS_Y, 30);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_SIZE_X, 160);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_SIZE_Y, 120);
    ASSERT_TRUE(GrDeviceValidate(m_device));
    m_window = reinterpret_cast<PortWnd>(GrDeviceGetWindow(m_device));
    ASSERT_TRUE(m_window);
    EXPECT_TRUE(PortWindowIsVisible(m_window));
    ASSERT_TRUE(PortX11GetWindow(m_window, &m_display, &m_xwindow));

    // The window appears on the display.
    ASSERT_TRUE(XWaitViewable(m_display, m_xwindow));
    XWindowAttributes attrs = {};
    XGetWindowAttributes(m_display, m_xwindow, &attrs);
    EXPECT_EQ(attrs.width, 160);
    EXPECT_EQ(attrs.height, 120);
    XSetInputFocus(m_display, m_xwindow, RevertToParent, CurrentTime);
    XSync(m_display, False);
    Settle();

    // It shows the cleared frame after present.
    const u32 color = 0xff20c040;
    GrDeviceClear(m_device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH, &color);
    GrDevicePresent(m_device);
    XSync(m_display, False);
    EXPECT_EQ(GrDeviceGetResetCount(m_device), 0u) << "the server's placement notices reset nothing";
    EXPECT_EQ(Pixel(80, 60), 0x20c040u);
    EXPECT_EQ(Pixel(0, 0), 0x20c040u);
    EXPECT_EQ(Pixel(159, 119), 0x20c040u);

    // Keys and the mouse reach the event system through the window procedure.
    CEventQueue queue;
    {
        InputRecord r = {};
        while (InputPopRecord(&r))
            EventTranslateInput(&r, &queue);
        TakeEvents(queue);
    }
    PortInputSendKey('A', 0, 0);
    PortInputSendKey('A', 0, KEYEVENTF_KEYUP);
    PortInputSendMouseMove(40 + 50, 30 + 20);
    PortInputSendButton(0, true);
    PortInputSendButton(0, false);
    InputRecord r = {};
    bool keyDown = false, keyUp = false, move = false, press = false;
    TestWaitUntil([&] {
        Settle();
        while (InputPopRecord(&r))
            EventTranslateInput(&r, &queue);
        for (const QueuedEvent& e : TakeEvents(queue)) {
            keyDown |= e.id == Event::KEYDOWN && e.Word(0) == 65;
            keyUp |= e.id == Event::KEYUP && e.Word(0) == 65;
            move |= e.id == Event::MOUSEMOVE;
            press |= e.id == Event::MOUSEDOWN;
        }
        return keyDown && keyUp && move && press;
    });
    EXPECT_TRUE(keyDown);
    EXPECT_TRUE(keyUp);
    EXPECT_TRUE(move);
    EXPECT_TRUE(press);

    // Closing the last device window ends the run: WM_CLOSE goes through the
    // input queue, which destroys the window; its WM_DESTROY posts the quit.
    PortWindowPost(m_window, WM_CLOSE, 0, 0);
    bool quit = false;
    TestWaitUntil([&] {
        quit = Settle();
        while (InputPopRecord(&r))
            EventTranslateInput(&r, &queue);
        return quit;
    });
    EXPECT_TRUE(quit);
    EXPECT_FALSE(PortWindowIsWindow(m_window));
    EXPECT_EQ(GrDeviceGetMode(m_device), u32(GR_MODE_HIDDEN)) << "the device falls back to hidden";
}

}  // namespace

namespace {

TEST_F(Dx9WindowTest, FullScreenIsABorderlessTopmostWindowCoveringTheScreen) {
    m_device = GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr);
    ASSERT_TRUE(m_device);
    GrDeviceSetMode(m_device, GR_MODE_WINDOWED);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_SIZE_X, 160);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_SIZE_Y, 120);
    ASSERT_TRUE(GrDeviceValidate(m_device));
    m_window = reinterpret_cast<PortWnd>(GrDeviceGetWindow(m_device));
    ASSERT_TRUE(PortX11GetWindow(m_window, &m_display, &m_xwindow));
    XSync(m_display, False);
    EXPECT_FALSE(XvfbHasState(m_display, m_xwindow, "_NET_WM_STATE_FULLSCREEN"));
    std::vector<long> motif = XvfbProperty(m_display, m_xwindow, "_MOTIF_WM_HINTS");
    ASSERT_EQ(motif.size(), 5u);
    EXPECT_NE(motif[2] & 8, 0) << "windowed: a title bar";

    i32 sw = 0, sh = 0;
    PortWindowGetScreenSize(&sw, &sh);
    GrDeviceSetMode(m_device, GR_MODE_FULL_SCREEN);
    GrDeviceSetMetric(m_device, GR_MODE_FULL_SCREEN, GR_METRIC_SIZE_X, u32(sw));
    GrDeviceSetMetric(m_device, GR_MODE_FULL_SCREEN, GR_METRIC_SIZE_Y, u32(sh));
    ASSERT_TRUE(GrDeviceValidate(m_device));
    XSync(m_display, False);
    XWindowAttributes attrs = {};
    TestWaitUntil([&] {
        XGetWindowAttributes(m_display, m_xwindow, &attrs);
        return attrs.map_state == IsViewable && attrs.width == sw;
    });
    EXPECT_EQ(attrs.x, 0);
    EXPECT_EQ(attrs.y, 0);
    EXPECT_EQ(attrs.width, sw);
    EXPECT_EQ(attrs.height, sh);
    EXPECT_TRUE(XvfbHasState(m_display, m_xwindow, "_NET_WM_STATE_FULLSCREEN"));
    EXPECT_TRUE(XvfbHasState(m_display, m_xwindow, "_NET_WM_STATE_ABOVE"));
    motif = XvfbProperty(m_display, m_xwindow, "_MOTIF_WM_HINTS");
    ASSERT_EQ(motif.size(), 5u);
    EXPECT_EQ(motif[2], 0) << "no decorations";
    Settle();
    // The frame in which the device was reset is not shown; the GL surface
    // takes the window's new size at the swap after that, so the third frame
    // fills the screen.
    const u32 color = 0xff4080c0;
    for (int frame = 0; frame < 3; ++frame) {
        GrDeviceClear(m_device, GR_CLEAR_COLOR, &color);
        GrDevicePresent(m_device);
    }
    XSync(m_display, False);
    EXPECT_EQ(Pixel(u32(sw) - 1, u32(sh) - 1), 0x4080c0u) << "the frame covers the screen";

    GrDeviceSetMode(m_device, GR_MODE_WINDOWED);
    ASSERT_TRUE(GrDeviceValidate(m_device));
    XSync(m_display, False);
    XGetWindowAttributes(m_display, m_xwindow, &attrs);
    EXPECT_EQ(attrs.width, 160);
    EXPECT_FALSE(XvfbHasState(m_display, m_xwindow, "_NET_WM_STATE_FULLSCREEN"));
    EXPECT_FALSE(XvfbHasState(m_display, m_xwindow, "_NET_WM_STATE_ABOVE"));
}

TEST_F(Dx9WindowTest, TheTextureCursorIsTheImageTheServerShowsOverTheWindow) {
    int fixesEvent = 0, fixesError = 0;
    DdiCallbackTable table = {};
    table.DdiTextureBlt = Dx9CursorTextureBlt;
    DdiCmdCreateContext create = {};
    create.hdr = {sizeof create, DDI_CMD_CREATE_CONTEXT};
    create.table = &table;
    ASSERT_EQ(IDxDdiExecute(3, sizeof create, &create), u32(DDI_OK));
    m_window = IDxDeviceGetContext(3)->devWindow;
    ASSERT_TRUE(PortX11GetWindow(m_window, &m_display, &m_xwindow));
    if (!XFixesQueryExtension(m_display, &fixesEvent, &fixesError)) {
        GrDdiCommand destroy = {sizeof destroy, DDI_CMD_DESTROY_CONTEXT};
        IDxDdiExecute(3, sizeof destroy, &destroy);
        GTEST_SKIP() << "no XFixes to read the cursor back";
    }
    PortWindowMove(m_window, 100, 100, 200, 150);
    PortWindowShow(m_window, SW_SHOW);
    DdiCmdSetCursor set = {{sizeof set, DDI_CMD_SET_CURSOR}, 9, 3, 4, 0};
    ASSERT_EQ(IDxDdiExecute(3, sizeof set, &set), u32(DDI_OK));
    PortCursorSet(nullptr);  // the pointer moving in shows it
    PortInputSendMouseMove(150, 150);
    XFixesCursorImage* image = nullptr;
    TestWaitUntil([&] {
        Settle();
        if (image)
            XFree(image);
        image = XFixesGetCursorImage(m_display);
        return image && image->width == 32 && image->xhot == 3;
    });
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 32);
    EXPECT_EQ(image->xhot, 3);
    EXPECT_EQ(image->yhot, 4);
    EXPECT_EQ(u32(image->pixels[0]) >> 24, 0u) << "alpha 127: transparent";
    EXPECT_EQ(u32(image->pixels[1]), 0xff1045a5u) << "alpha 128: the colour, RGB 565 widened";
    EXPECT_EQ(u32(image->pixels[20 * 32 + 5]) >> 24, 0u);
    EXPECT_EQ(u32(image->pixels[20 * 32 + 1]), 0xff1045a5u);
    XFree(image);
    GrDdiCommand destroy = {sizeof destroy, DDI_CMD_DESTROY_CONTEXT};
    EXPECT_EQ(IDxDdiExecute(3, sizeof destroy, &destroy), u32(DDI_OK));
    m_window = nullptr;
}

}  // namespace

namespace {

TEST_F(Dx9WindowTest, AltEnterAndTheManagersMaximiseSwitchToFullScreen) {
    i32 sw = 0, sh = 0;
    PortWindowGetScreenSize(&sw, &sh);
    m_device = GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr);
    ASSERT_TRUE(m_device);
    GrDeviceSetMode(m_device, GR_MODE_WINDOWED);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_SIZE_X, 160);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_SIZE_Y, 120);
    // The stand-in's adapter mode is not the virtual screen's: full screen takes the screen's size.
    GrDeviceSetMetric(m_device, GR_MODE_FULL_SCREEN, GR_METRIC_SIZE_X, u32(sw));
    GrDeviceSetMetric(m_device, GR_MODE_FULL_SCREEN, GR_METRIC_SIZE_Y, u32(sh));
    ASSERT_TRUE(GrDeviceValidate(m_device));
    ASSERT_TRUE(ShowAndFocus());
    XWindowAttributes attrs = {};

    // Alt+Enter from the keyboard: full screen, and back.
    for (u32 expected : {u32(GR_MODE_FULL_SCREEN), u32(GR_MODE_WINDOWED)}) {
        SendAltEnter();
        const i32 width = expected == GR_MODE_FULL_SCREEN ? sw : 160;
        SettleUntil([&] { return GrDeviceGetMode(m_device) == expected && Width(width); });
        EXPECT_EQ(GrDeviceGetMode(m_device), expected);
        XGetWindowAttributes(m_display, m_xwindow, &attrs);
        EXPECT_EQ(attrs.width, expected == GR_MODE_FULL_SCREEN ? sw : 160);
        EXPECT_EQ(XvfbHasState(m_display, m_xwindow, "_NET_WM_STATE_FULLSCREEN"), expected == GR_MODE_FULL_SCREEN);
    }

    // The window manager's maximise (this client in its place) is full screen too.
    Atom states[2] = {XInternAtom(m_display, "_NET_WM_STATE_MAXIMIZED_VERT", False),
                      XInternAtom(m_display, "_NET_WM_STATE_MAXIMIZED_HORZ", False)};
    Display* manager = XOpenDisplay(nullptr);
    ASSERT_TRUE(manager);
    XChangeProperty(manager, m_xwindow, XInternAtom(manager, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(states), 2);
    XSync(manager, False);
    XCloseDisplay(manager);
    SettleUntil([&] { return GrDeviceGetMode(m_device) == u32(GR_MODE_FULL_SCREEN) && Width(sw); });
    EXPECT_EQ(GrDeviceGetMode(m_device), u32(GR_MODE_FULL_SCREEN));
    XGetWindowAttributes(m_display, m_xwindow, &attrs);
    EXPECT_EQ(attrs.width, sw);
}

}  // namespace

namespace {

// Full screen at a size that is no display mode is refused by the device (as
// on the original), so Alt+Enter falls back: the device stays windowed, at its
// size, and keeps drawing.
TEST_F(Dx9WindowTest, FullScreenAtASizeThatIsNoDisplayModeFallsBackToWindowed) {
    m_device = GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr);
    ASSERT_TRUE(m_device);
    GrDeviceSetMode(m_device, GR_MODE_WINDOWED);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_SIZE_X, 160);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_SIZE_Y, 120);
    GrDeviceSetMetric(m_device, GR_MODE_FULL_SCREEN, GR_METRIC_SIZE_X, 200);
    GrDeviceSetMetric(m_device, GR_MODE_FULL_SCREEN, GR_METRIC_SIZE_Y, 100);
    ASSERT_TRUE(GrDeviceValidate(m_device));
    ASSERT_TRUE(ShowAndFocus());
    XWindowAttributes attrs = {};

    SendAltEnter();
    Settle();
    EXPECT_EQ(GrDeviceGetMode(m_device), u32(GR_MODE_WINDOWED)) << "200 x 100 is no display mode";
    XGetWindowAttributes(m_display, m_xwindow, &attrs);
    EXPECT_EQ(attrs.width, 160);
    EXPECT_FALSE(XvfbHasState(m_display, m_xwindow, "_NET_WM_STATE_FULLSCREEN"));

    const u32 color = 0xff20a040;
    for (int frame = 0; frame < 3; ++frame) {
        GrDeviceClear(m_device, GR_CLEAR_COLOR, &color);
        GrDevicePresent(m_device);
    }
    XSync(m_display, False);
    EXPECT_EQ(Pixel(10, 10), 0x20a040u) << "the windowed device draws on";
}

// Device windows made and dropped while another stays open leave nothing of
// theirs behind: the GL device's record of each X11 window goes with it, and
// the device kept open still shows its frames.
TEST_F(Dx9WindowTest, DeviceWindowsMadeAndDroppedLeaveNoRecordBehind) {
    auto make = [](i32 x) {
        HGrDevice device = GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr);
        if (!device)
            return device;
        GrDeviceSetMode(device, GR_MODE_WINDOWED);
        GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_POS_X, x);
        GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_SIZE_X, 64);
        GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_SIZE_Y, 48);
        EXPECT_TRUE(GrDeviceValidate(device));
        return device;
    };
    m_device = make(0);
    ASSERT_TRUE(m_device);
    ASSERT_TRUE(ShowAndFocus());
    const size_t kept = PortD3d9GlDeviceWindowCount();
    EXPECT_EQ(kept, 1u);
    for (int cycle = 0; cycle < 12; ++cycle) {
        HGrDevice other = make(100);
        ASSERT_TRUE(other);
        const u32 color = 0xff000000u | u32(cycle * 16);
        GrDeviceClear(other, GR_CLEAR_COLOR, &color);
        GrDevicePresent(other);
        HandleClose(other);
        EXPECT_EQ(PortD3d9GlDeviceWindowCount(), kept) << cycle;
    }
    const u32 color = 0xff3060a0;
    GrDeviceClear(m_device, GR_CLEAR_COLOR, &color);
    GrDevicePresent(m_device);
    XSync(m_display, False);
    EXPECT_EQ(Pixel(10, 10), 0x3060a0u);
}

}  // namespace

// Screen capture and the work area on the virtual display.
#include "Support/X11TestSupport.h"  // before the X11 headers and their macros

#include <X11/Xlib.h>

#include <vector>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Port/Window/Window.h"
#include "Port/Window/X11/X11Window.h"
#include "XvfbFixture.h"

namespace {

TEST(X11Screen, CaptureReadsTheRootAndWorkAreaIsTheMonitor) {
    START_X11_WINDOW_LAYER();
    // A window of another client with a known background.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    XSetWindowAttributes attrs = {};
    attrs.background_pixel = 0x00FF8000;
    attrs.override_redirect = True;
    Window w = XCreateWindow(d, DefaultRootWindow(d), 50, 60, 30, 20, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWOverrideRedirect, &attrs);
    XMapRaised(d, w);
    XSync(d, False);
    TestWaitUntil([] { return PortScreenGetPixel(60, 70) == 0x00FF8000u; });
    std::vector<u32> px(40 * 30, 0x12345678u);
    ASSERT_TRUE(PortScreenCapture({45, 55, 85, 85}, px.data()));
    for (i32 y = 0; y < 30; ++y)
        for (i32 x = 0; x < 40; ++x) {
            bool in = x >= 5 && x < 35 && y >= 5 && y < 25;
            if (in)
                EXPECT_EQ(px[y * 40 + x], 0x00FF8000u) << x << "," << y;
            else
                EXPECT_NE(px[y * 40 + x], 0x00FF8000u) << x << "," << y;
        }
    i32 sw = 0, sh = 0;
    PortWindowGetScreenSize(&sw, &sh);
    EXPECT_FALSE(PortScreenCapture({sw - 1, 0, sw + 1, 1}, px.data()));
    EXPECT_FALSE(PortScreenCapture({3, 3, 3, 9}, px.data()));
    // One monitor and no window manager: the work area is the screen, from
    // a point on it and from one beside it.
    for (PortPoint p : {PortPoint{10, 10}, PortPoint{-500, 99999}}) {
        PortRect r = {};
        PortWindowGetWorkArea(p, &r);
        EXPECT_EQ(r.left, 0);
        EXPECT_EQ(r.top, 0);
        EXPECT_EQ(r.right, sw);
        EXPECT_EQ(r.bottom, sh);
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);

    // Pixels presented into one of our windows appear on the screen there.
    PortWindowRegisterClass(u"ScreenTestClass", PortWindowDefProc, 0);
    PortWnd ours = PortWindowCreate(u"ScreenTestClass", u"present", WS_VISIBLE, 0, 200, 150, 16, 8, nullptr);
    ASSERT_TRUE(ours);
    std::vector<u32> image(16 * 8);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = u32(i * 0x010307);
    // Wait until the server shows it (a loaded machine can take a while).
    Display* ourDisplay = nullptr;
    Window ourWindow = 0;
    ASSERT_TRUE(PortX11GetWindow(ours, &ourDisplay, &ourWindow));
    ASSERT_TRUE(XWaitViewable(ourDisplay, ourWindow));
    PortPoint origin = {0, 0};
    ASSERT_TRUE(PortWindowClientToScreen(ours, &origin));
    std::vector<u32> back(16 * 8, 0);
    TestWaitUntil([&] {
        return PortWindowPresentPixels(ours, 0, 0, 16, 8, image.data(), 16) &&
               PortScreenCapture({origin.x, origin.y, origin.x + 16, origin.y + 8}, back.data()) && back == image;
    });
    EXPECT_EQ(back, image);
    PortWindowDestroy(ours);
    PortWindowUnregisterClass(u"ScreenTestClass");
    PortWindowShutdown();
}

}  // namespace

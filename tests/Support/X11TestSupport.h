// What the tests on a virtual X display share besides the display itself
// (Port/Window/X11/XvfbFixture.h): the window layer started on it, real
// pointer and keyboard input through xdotool, and windows and pixels as the
// X server has them.
#pragma once

#include "Support/TestSupport.h"  // before the X11 headers and their macros

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Port/Window/Window.h"
#include "Port/Window/X11/X11Window.h"
#include "Port/Window/X11/XvfbFixture.h"

// Skips the test without the virtual display; otherwise starts the window
// layer on it.
#define START_X11_WINDOW_LAYER()                                  \
    do {                                                          \
        REQUIRE_XVFB();                                           \
        PortWindowX11Register();                                  \
        ASSERT_TRUE(PortWindowStartup(PORT_WINDOW_AUTO));         \
        ASSERT_STREQ(PortWindowBackendName(), "x11");             \
    } while (0)

// Whether the commands (a shell list, e.g. "xdotool version") all run here.
inline bool X11TestHasTools(const std::string& probe) {
    int code = -1;
    TestShell(probe, &code);
    return code == 0;
}

// Skips the test when xdotool is missing (asked without a display, which
// xdotool's own commands need).
#define REQUIRE_XDOTOOL()                               \
    do {                                                \
        if (!X11TestHasTools("command -v xdotool"))     \
            GTEST_SKIP() << "xdotool is not installed"; \
    } while (0)

// Runs xdotool with the arguments (several commands may be chained); true
// when it succeeded.
inline bool Xdotool(const std::string& args) {
    int code = -1;
    TestShell("xdotool " + args, &code);
    return code == 0;
}

// xdotool's pointer commands for a screen point.
inline std::string XdotoolMove(i32 x, i32 y) { return "mousemove " + std::to_string(x) + " " + std::to_string(y); }

// The window's X rectangle on the screen as the server has it (empty when
// the window has no X window).
inline PortRect XGeometry(PortWnd w) {
    Display* d = nullptr;
    Window xw = 0;
    if (!PortX11GetWindow(w, &d, &xw))
        return {0, 0, 0, 0};
    XSync(d, False);
    XWindowAttributes a = {};
    XGetWindowAttributes(d, xw, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, xw, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y, x + a.width, y + a.height};
}

// Whether the server shows the X window.
inline bool XViewable(Display* display, Window window) {
    XWindowAttributes a = {};
    return window && XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable;
}

inline bool XMapped(PortWnd w) {
    Display* d = nullptr;
    Window xw = 0;
    return PortX11GetWindow(w, &d, &xw) && XViewable(d, xw);
}

// Waits until the server shows the X window (under the tests' guard);
// whether it does.
inline bool XWaitViewable(Display* display, Window window) {
    return TestWaitUntil([&] { return XViewable(display, window); });
}

// A pixel of an X window as the server shows it (0xRRGGBB), ~0 when it
// cannot be read.
inline u32 XWindowPixel(Display* display, Window window, i32 x, i32 y) {
    XSync(display, False);
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return ~0u;
    const u32 p = u32(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
    return p;
}

inline u32 XWindowPixel(PortWnd window, i32 x, i32 y) {
    Display* display = nullptr;
    Window xwindow = None;
    if (!PortX11GetWindow(window, &display, &xwindow))
        return ~0u;
    return XWindowPixel(display, xwindow, x, y);
}

inline bool SameRect(const PortRect& a, const PortRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// "left,top,right,bottom", for failure messages.
inline std::string RectStr(const PortRect& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// Present into an X11 window on a virtual display (Xvfb started here on a
// display number it picks itself): the window shows the back buffer's picture.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Gl/GlTestSupport.h"

namespace {

// Xvfb on a free display; -displayfd reports the number once the server accepts clients.
class VirtualDisplay {
public:
    bool Start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-nolisten", "tcp",
                   (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        if (m_pid < 0) {
            close(fds[0]);
            return false;
        }
        std::string number;
        pollfd p = {fds[0], POLLIN, 0};
        while (poll(&p, 1, 20000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) return false;
        m_name = ":" + number;
        return true;
    }
    ~VirtualDisplay() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& Name() const { return m_name; }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

TEST(GlPresent, WindowShowsTheBackBuffer) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) GTEST_SKIP() << "Xvfb cannot start";
    Display* dpy = XOpenDisplay(xvfb.Name().c_str());
    ASSERT_NE(dpy, nullptr);
    constexpr u32 W = 32, H = 16;
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, W, H, 0, 0, 0);
    XMapWindow(dpy, win);
    XSync(dpy, False);

    GlX11Window target = {dpy, win};
    ID9Object* object = GlCreateObject(D9_SDK_VERSION);
    D9PresentParams pp;
    pp.backBufferWidth = W;
    pp.backBufferHeight = H;
    pp.backBufferFormat = D9FMT_X8R8G8B8;
    pp.deviceWindow = &target;
    pp.presentationInterval = D9PRESENT_INTERVAL_IMMEDIATE;
    ID9Device* device = nullptr;
    D9Result r = object->CreateDevice(0, D9DEVTYPE_HAL, &target, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &device);
    if (r != D9_OK) {
        object->Release();
        XDestroyWindow(dpy, win);
        XCloseDisplay(dpy);
        GTEST_SKIP() << "no EGL window surface on the virtual display";
    }
    // Four colours in the four quadrants: any flip or offset shows.
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFFFF0000, 1.0f, 0);
    D9Rect rects[3] = {{16, 0, 32, 8}, {0, 8, 16, 16}, {16, 8, 32, 16}};
    device->Clear(1, &rects[0], D9CLEAR_TARGET, 0xFF00FF00, 1.0f, 0);
    device->Clear(1, &rects[1], D9CLEAR_TARGET, 0xFF0000FF, 1.0f, 0);
    device->Clear(1, &rects[2], D9CLEAR_TARGET, 0xFFFFFFFF, 1.0f, 0);
    std::vector<u32> back = GlTestReadBackBuffer(device);
    ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
    XSync(dpy, False);

    XImage* img = XGetImage(dpy, win, 0, 0, W, H, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    for (u32 y = 0; y < H; ++y)
        for (u32 x = 0; x < W; ++x)
            ASSERT_EQ(u32(XGetPixel(img, int(x), int(y))) & 0xFFFFFF, back[y * W + x] & 0xFFFFFF)
                << "pixel " << x << "," << y;
    XDestroyImage(img);
    EXPECT_EQ(device->Release(), 0u);
    object->Release();
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
}

}  // namespace

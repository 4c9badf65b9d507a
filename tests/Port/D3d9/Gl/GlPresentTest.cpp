// Present into an X11 window on a virtual display (Xvfb started here on a
// display number it picks itself): the window shows the back buffer's picture.
//
// Sections:
// [SECTION] Windows and display modes
// [SECTION] Frames put as images
// [SECTION] Pacing
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/randr.h>
#include <X11/Xlib-xcb.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "Core/Common/Stop.h"
#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Gl/GlDisplayModes.h"
#include "Port/D3d9/Gl/GlTestSupport.h"
#include "Port/D3d9/Gl/GlX11Present.h"
#include "Port/Window/X11/XvfbFixture.h"

namespace {

// [SECTION] Windows and display modes
// Xvfb on a free display, small enough for a full-screen device (it goes
// with the test program, a crashed one included: see XvfbServer).
class VirtualDisplay {
public:
    bool Start(const char* without = nullptr) { return m_server.Start("320x240x24", without); }
    const std::string& Name() const { return m_server.Name(); }
    const std::string& Why() const { return m_server.Why(); }

private:
    XvfbServer m_server;
};

TEST(GlPresent, WindowShowsTheBackBuffer) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) XVFB_UNAVAILABLE(xvfb.Why());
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

// A device presenting into a new window of the virtual display; null (with
// the window gone) where EGL gives no window surface.
struct WindowDevice {
    Display* dpy = nullptr;
    Window win = 0;
    GlX11Window target{};
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;

    u32 width = 0;
    u32 interval = D9PRESENT_INTERVAL_IMMEDIATE;
    u32 format = D9FMT_X8R8G8B8;
    u32 flags = 0;
    // Full screen takes a display mode's size: with fullScreenMode the
    // object's first (smallest) mode instead of w x h.
    bool Create(Display* display, u32 w, u32 h, bool windowed, int x = 0, bool fullScreenMode = false) {
        dpy = display;
        if (fullScreenMode) {
            ID9Object* modes = GlCreateObject(D9_SDK_VERSION);
            D9DisplayMode mode = {};
            if (modes->EnumAdapterModes(0, D9FMT_X8R8G8B8, 0, &mode) == D9_OK) {
                w = mode.width;
                h = mode.height;
            }
            modes->Release();
        }
        width = w;
        return CreateSized(display, w, h, w, h, windowed, x);
    }
    // A window of w x h at (x, 0) with a back buffer of bw x bh.
    bool CreateSized(Display* display, u32 w, u32 h, u32 bw, u32 bh, bool windowed, int x = 0) {
        dpy = display;
        win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, 0, w, h, 0, 0, 0);
        XMapWindow(dpy, win);
        XSync(dpy, False);
        target = {dpy, win};
        object = GlCreateObject(D9_SDK_VERSION);
        D9PresentParams pp = Params(bw, bh, windowed);
        return object->CreateDevice(0, D9DEVTYPE_HAL, &target, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &device) ==
               D9_OK;
    }
    // A back buffer of bw x bh on the window, of the device's format, flags and interval.
    D9PresentParams Params(u32 bw, u32 bh, bool windowed) {
        D9PresentParams pp;
        pp.backBufferWidth = bw;
        pp.backBufferHeight = bh;
        pp.backBufferFormat = format;
        pp.deviceWindow = &target;
        pp.windowed = windowed;
        pp.presentationInterval = interval;
        pp.flags = flags;
        return pp;
    }
    u32 WindowPixel(int x, int y) {
        XImage* img = XGetImage(dpy, win, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!img) return 0xDEADBEEF;
        u32 v = u32(XGetPixel(img, 0, 0)) & 0xFFFFFF;
        XDestroyImage(img);
        return v;
    }
    ~WindowDevice() {
        if (device) {
            EXPECT_EQ(device->Release(), 0u);
        }
        if (object) object->Release();
        if (win) XDestroyWindow(dpy, win);
    }
};

TEST(GlPresent, GammaRampAppliesInFullScreenOnly) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) XVFB_UNAVAILABLE(xvfb.Why());
    Display* dpy = XOpenDisplay(xvfb.Name().c_str());
    ASSERT_NE(dpy, nullptr);
    // Red halved, green inverted, blue at full whatever comes in.
    D9GammaRamp ramp;
    for (u32 i = 0; i < 256; ++i) {
        ramp.red[i] = u16(i * 257 / 2);
        ramp.green[i] = u16((255 - i) * 257);
        ramp.blue[i] = 0xFFFF;
    }
    const u32 color = 0xFF804020;
    const u32 ramped = (u32(0x80 * 257 / 2 >> 8) << 16) | (u32(255 - 0x40) << 8) | 0xFF;
    for (bool windowed : {false, true}) {
        WindowDevice w;
        if (!w.Create(dpy, 16, 8, windowed, 0, !windowed)) GTEST_SKIP() << "no EGL window surface on the virtual display";
        w.device->SetGammaRamp(0, D9SGR_NO_CALIBRATION, &ramp);
        D9GammaRamp back;
        w.device->GetGammaRamp(0, &back);
        EXPECT_EQ(std::memcmp(&back, &ramp, sizeof ramp), 0);
        w.device->Clear(0, nullptr, D9CLEAR_TARGET, color, 1.0f, 0);
        ASSERT_EQ(w.device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
        XSync(dpy, False);
        EXPECT_EQ(w.WindowPixel(3, 2), windowed ? (color & 0xFFFFFF) : ramped) << (windowed ? "windowed" : "full screen");
        EXPECT_EQ(w.WindowPixel(15, 7), windowed ? (color & 0xFFFFFF) : ramped);
        // Read-back shows the back buffer itself, before the ramp.
        EXPECT_EQ(GlTestReadBackBuffer(w.device)[2 * w.width + 3] & 0xFFFFFF, color & 0xFFFFFF);
        // Drawing after a ramped present still draws with the device's own states.
        const D9Rect rect = {0, 0, 4, 4};
        w.device->Clear(1, &rect, D9CLEAR_TARGET, 0xFF0000FF, 1.0f, 0);
        EXPECT_EQ(GlTestReadBackBuffer(w.device)[0] & 0xFFFFFF, 0x0000FFu);
    }
    XCloseDisplay(dpy);
}

// As on the original, full screen takes a display mode's size only, at
// creation and at a reset; windowed takes any size.
TEST(GlPresent, FullScreenTakesOnlyADisplayModesSize) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) XVFB_UNAVAILABLE(xvfb.Why());
    Display* dpy = XOpenDisplay(xvfb.Name().c_str());
    ASSERT_NE(dpy, nullptr);
    {
        WindowDevice odd;
        EXPECT_FALSE(odd.Create(dpy, 16, 8, false)) << "16 x 8 is no display mode";
        EXPECT_EQ(odd.device, nullptr);
    }
    bool skipped = false;
    {
        // The device goes before the connection it presents on.
        WindowDevice w;
        if (w.Create(dpy, 16, 8, false, 0, true)) {
            D9PresentParams pp;
            pp.backBufferWidth = 16;
            pp.backBufferHeight = 8;
            pp.backBufferFormat = D9FMT_X8R8G8B8;
            pp.deviceWindow = &w.target;
            pp.windowed = false;
            EXPECT_EQ(w.device->Reset(&pp), D9ERR_INVALIDCALL) << "a reset to full screen at 16 x 8";
            pp.windowed = true;
            EXPECT_EQ(w.device->Reset(&pp), D9_OK) << "windowed, any size";
            w.device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF102030, 1.0f, 0);
            EXPECT_EQ(w.device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
        } else {
            skipped = true;
        }
    }
    XCloseDisplay(dpy);
    if (skipped) GTEST_SKIP() << "no EGL window surface on the virtual display";
}

TEST(GlPresent, DisplayModesComeFromTheDisplay) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) XVFB_UNAVAILABLE(xvfb.Why());
    const char* before = std::getenv("DISPLAY");
    std::string saved = before ? before : "";
    // Headless: the fixed list.
    unsetenv("DISPLAY");
    ID9Object* headless = GlCreateObject(D9_SDK_VERSION);
    u32 fixedCount = headless->GetAdapterModeCount(0, D9FMT_X8R8G8B8);
    EXPECT_GE(fixedCount, 5u);
    headless->Release();
    // On the virtual display (320 x 240): its modes, its current mode as the desktop.
    setenv("DISPLAY", xvfb.Name().c_str(), 1);
    ID9Object* object = GlCreateObject(D9_SDK_VERSION);
    D9DisplayMode desktop{};
    EXPECT_EQ(object->GetAdapterDisplayMode(0, &desktop), D9_OK);
    EXPECT_EQ(desktop.width, 320u);
    EXPECT_EQ(desktop.height, 240u);
    EXPECT_EQ(desktop.format, u32(D9FMT_X8R8G8B8));
    u32 count = object->GetAdapterModeCount(0, D9FMT_X8R8G8B8);
    EXPECT_GE(count, 1u);
    bool found = false;
    D9DisplayMode previous{};
    for (u32 i = 0; i < count; ++i) {
        D9DisplayMode m{};
        ASSERT_EQ(object->EnumAdapterModes(0, D9FMT_X8R8G8B8, i, &m), D9_OK);
        found |= m.width == desktop.width && m.height == desktop.height && m.refreshRate == desktop.refreshRate;
        EXPECT_TRUE(i == 0 || m.width > previous.width || (m.width == previous.width && m.height >= previous.height));
        previous = m;
    }
    EXPECT_TRUE(found) << "the current mode is in the list";
    D9DisplayMode m{};
    EXPECT_EQ(object->EnumAdapterModes(0, D9FMT_X8R8G8B8, count, &m), D9ERR_INVALIDCALL);
    EXPECT_EQ(object->GetAdapterModeCount(0, D9FMT_R5G6B5), 0u);
    object->Release();
    if (before)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

// Sets an environment variable for the scope of one case.
struct ScopedPresentEnv {
    const char* name;
    ScopedPresentEnv(const char* n, bool set) : name(n) {
        if (set) setenv(name, "1", 1);
    }
    ~ScopedPresentEnv() { unsetenv(name); }
};

constexpr int kTwoThreadRounds = 16;

// The display's modes are read on a connection of their own, opened and
// closed for each object: objects made on two threads at once (and the other
// thread's connections closing meanwhile) read the same modes every time.
TEST(GlPresent, DisplayModesReadOnTwoThreadsAtOnce) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) XVFB_UNAVAILABLE(xvfb.Why());
    const char* before = std::getenv("DISPLAY");
    std::string saved = before ? before : "";
    setenv("DISPLAY", xvfb.Name().c_str(), 1);
    Display* keep = XOpenDisplay(xvfb.Name().c_str());  // the server is never left without a client
    ASSERT_NE(keep, nullptr);
    std::vector<D9DisplayMode> expected;
    D9DisplayMode expectedCurrent{};
    ASSERT_TRUE(GlReadDisplayModes(&expected, &expectedCurrent));
    std::atomic<int> same{0};
    constexpr int kRounds = 200;
    auto run = [&] {
        for (int i = 0; i < kRounds; ++i) {
            std::vector<D9DisplayMode> modes;
            D9DisplayMode current{};
            if (GlReadDisplayModes(&modes, &current) && modes.size() == expected.size() &&
                std::memcmp(modes.data(), expected.data(), modes.size() * sizeof modes[0]) == 0 &&
                std::memcmp(&current, &expectedCurrent, sizeof current) == 0)
                ++same;
        }
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    XCloseDisplay(keep);
    if (before)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
    EXPECT_EQ(same.load(), 2 * kRounds);
}

// A server without shared memory gets plain images, and one without RandR
// leaves the fixed list of modes: their requests are never sent (a request
// of an extension the server lacks would close the connection).
TEST(GlPresent, ServersWithoutTheExtensions) {
    {
        VirtualDisplay xvfb;
        if (!xvfb.Start("MIT-SHM")) XVFB_UNAVAILABLE(xvfb.Why());
        Display* dpy = XOpenDisplay(xvfb.Name().c_str());
        ASSERT_NE(dpy, nullptr);
        {
            WindowDevice w;
            GlDriverInfo info{};
            if (w.Create(dpy, 8, 8, true) && GlGetDriverInfo(w.device, &info) &&
                info.windowPresent != GLPRESENT_SWAP) {
                EXPECT_EQ(info.windowPresent, u32(GLPRESENT_IMAGE));
                for (u32 color : {0xFF203040u, 0xFF506070u}) {
                    w.device->Clear(0, nullptr, D9CLEAR_TARGET, color, 1.0f, 0);
                    ASSERT_EQ(w.device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
                    XSync(dpy, False);
                    EXPECT_EQ(w.WindowPixel(4, 4), color & 0xFFFFFF) << "without MIT-SHM";
                }
            }
        }
        XCloseDisplay(dpy);
    }
    VirtualDisplay xvfb;
    if (!xvfb.Start("RANDR")) XVFB_UNAVAILABLE(xvfb.Why());
    const char* before = std::getenv("DISPLAY");
    std::string saved = before ? before : "";
    std::vector<D9DisplayMode> modes;
    D9DisplayMode current{};
    setenv("DISPLAY", xvfb.Name().c_str(), 1);
    const bool read = GlReadDisplayModes(&modes, &current);
    if (before)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
    EXPECT_FALSE(read) << "without RandR";
    EXPECT_TRUE(modes.empty());
}

TEST(GlPresent, WindowDevicesOnTwoThreadsComeAndGo) {
    // Each thread opens its own connection, presents through a device and
    // closes it again, many times: the contexts meet on the table of EGL
    // displays, and a later connection at a freed one's address must not find
    // the display EGL kept for it.
    VirtualDisplay xvfb;
    if (!xvfb.Start()) XVFB_UNAVAILABLE(xvfb.Why());
    // Each present is counted by what it shows, not within a time: the swap
    // goes out on the window's own connection, so once XSync has come back
    // the server has drawn it. A connection is never refused here: the
    // server keeps running with no client (-noreset), and one stays open.
    Display* keep = XOpenDisplay(xvfb.Name().c_str());
    ASSERT_NE(keep, nullptr);
    std::atomic<int> presented{0}, noSurface{0};
    std::atomic<int> unopened{0}, failedPresents{0}, wrongPixels{0};
    auto run = [&](u32 color, int x) {  // side by side: windows that overlap hide each other's pixels
        for (int i = 0; i < kTwoThreadRounds; ++i) {
            Display* dpy = XOpenDisplay(xvfb.Name().c_str());
            if (!dpy) {
                ++unopened;
                continue;
            }
            {
                WindowDevice w;
                if (w.Create(dpy, 8, 8, true, x)) {
                    w.device->Clear(0, nullptr, D9CLEAR_TARGET, color, 1.0f, 0);
                    if (w.device->Present(nullptr, nullptr, nullptr, nullptr) != D9_OK) {
                        ++failedPresents;
                    } else {
                        XSync(dpy, False);
                        if (w.WindowPixel(4, 4) == (color & 0xFFFFFF))
                            ++presented;
                        else
                            ++wrongPixels;
                    }
                } else {
                    ++noSurface;
                }
            }
            XCloseDisplay(dpy);
        }
    };
    std::thread a(run, 0xFFFF0000u, 0), b(run, 0xFF00FF00u, 100);
    a.join();
    b.join();
    XCloseDisplay(keep);
    if (noSurface && !presented) GTEST_SKIP() << "no EGL window surface on the virtual display";
    EXPECT_EQ(unopened.load(), 0);
    EXPECT_EQ(noSurface.load(), 0);
    EXPECT_EQ(failedPresents.load(), 0);
    EXPECT_EQ(wrongPixels.load(), 0);
    EXPECT_EQ(presented.load(), 2 * kTwoThreadRounds);
}

// Xlib's extension library keeps each extension's records of the process's
// connections in lists of its own, one of them freed when the last connection
// on it closes: a connection's first frame, put while another thread closes
// its connection, wrote into freed memory. Frames go out without leaving a
// record on the connection (an extension number is all Xlib hands out for
// one: the next one free tells how many the connection has).
int GlPresentExtensionRecords(Display* dpy) {
    XExtCodes* codes = XAddExtension(dpy);
    return codes ? codes->extension - 1 : -1;
}

TEST(GlPresent, FramesLeaveNoExtensionRecordOnTheConnection) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) XVFB_UNAVAILABLE(xvfb.Why());
    bool skipped = false;
    for (bool noShm : {false, true}) {
        ScopedPresentEnv shm("ZX_GL_NO_SHM", noShm);
        Display* dpy = XOpenDisplay(xvfb.Name().c_str());
        ASSERT_NE(dpy, nullptr);
        const int before = GlPresentExtensionRecords(dpy);
        {
            WindowDevice w;
            GlDriverInfo info{};
            if (w.Create(dpy, 8, 8, true) && GlGetDriverInfo(w.device, &info) &&
                info.windowPresent == (noShm ? GLPRESENT_IMAGE : GLPRESENT_SHARED_IMAGE)) {
                for (u32 color : {0xFF112233u, 0xFF445566u}) {
                    w.device->Clear(0, nullptr, D9CLEAR_TARGET, color, 1.0f, 0);
                    ASSERT_EQ(w.device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
                    XSync(dpy, False);
                    EXPECT_EQ(w.WindowPixel(4, 4), color & 0xFFFFFF) << (noShm ? "plain" : "shared");
                }
            } else {
                skipped = true;
            }
        }
        // Only this test's own probe came since.
        EXPECT_EQ(GlPresentExtensionRecords(dpy), before + 1) << (noShm ? "plain images" : "shared memory");
        XCloseDisplay(dpy);
    }
    if (skipped) GTEST_SKIP() << "no images on a software rasteriser on the virtual display";
}

// The window images themselves, on two threads that each open a connection,
// put a frame on a new window and close the connection again, many times: a
// first frame on one connection meets the other's closing again and again.
TEST(GlPresent, ImagesOnTwoThreadsMeetConnectionsClosing) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) XVFB_UNAVAILABLE(xvfb.Why());
    // One connection stays open without any extension in use (a server
    // with no client left would be reset between rounds otherwise).
    Display* keep = XOpenDisplay(xvfb.Name().c_str());
    ASSERT_NE(keep, nullptr);
    constexpr int kRounds = 300;
    std::atomic<int> shown{0}, shared{0}, failed{0};
    auto run = [&](u32 color, int x) {
        for (int i = 0; i < kRounds; ++i) {
            Display* dpy = XOpenDisplay(xvfb.Name().c_str());
            if (!dpy) {
                ++failed;
                continue;
            }
            Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, 0, 4, 4, 0, 0, 0);
            XMapWindow(dpy, win);
            std::unique_ptr<GlX11Image> image(GlX11Image::Create(dpy, win, nullptr));
            u32 w = 0, h = 0, pitch = 0;
            u32* pixels = image && image->WindowSize(&w, &h) ? image->Frame(w, h, &pitch) : nullptr;
            if (pixels) {
                for (u32 y = 0; y < h; ++y)
                    for (u32 x2 = 0; x2 < w; ++x2) pixels[y * (pitch / 4) + x2] = color;
                if (image->Put()) {
                    shared += image->SharedMemory();
                    XImage* img = XGetImage(dpy, win, 1, 1, 1, 1, AllPlanes, ZPixmap);
                    if (img && (u32(XGetPixel(img, 0, 0)) & 0xFFFFFF) == (color & 0xFFFFFF)) ++shown;
                    if (img) XDestroyImage(img);
                } else {
                    ++failed;
                }
            } else {
                ++failed;
            }
            image.reset();
            XCloseDisplay(dpy);
        }
    };
    std::thread a(run, 0xFFFF0000u, 0), b(run, 0xFF00FF00u, 100);
    a.join();
    b.join();
    XCloseDisplay(keep);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(shown.load(), 2 * kRounds);
    EXPECT_EQ(shared.load(), 2 * kRounds) << "a local server shares memory";
}

// [SECTION] Frames put as images
// A device on a new window of its own size w x h with a back buffer of bw x
// bh; the picture drawn has four quadrants of other colours and a 2 x 2
// marker at the top left, so that any flip, offset or swap of channels shows.
struct SizedWindowDevice : WindowDevice {
    u32 w = 0, h = 0;

    bool Create(Display* display, u32 ww, u32 wh, u32 bw, u32 bh, bool windowed = true) {
        w = ww, h = wh;
        return CreateSized(display, ww, wh, bw, bh, windowed);
    }
    void DrawQuadrants(u32 bw, u32 bh) {
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFFC00000, 1.0f, 0);
        const D9Rect rects[4] = {{i32(bw / 2), 0, i32(bw), i32(bh / 2)},
                                 {0, i32(bh / 2), i32(bw / 2), i32(bh)},
                                 {i32(bw / 2), i32(bh / 2), i32(bw), i32(bh)},
                                 {0, 0, 2, 2}};
        const u32 colors[4] = {0xFF00A000, 0xFF0000B0, 0xFFF0E0D0, 0xFF102030};
        for (int i = 0; i < 4; ++i) device->Clear(1, &rects[i], D9CLEAR_TARGET, colors[i], 1.0f, 0);
    }
    // The window's pixels as the server has them (0xRRGGBB, row 0 at the
    // top), of the part on the screen (rows of `w` pixels still).
    std::vector<u32> Pixels() {
        std::vector<u32> out;
        u32 sw = std::min(w, u32(DisplayWidth(dpy, DefaultScreen(dpy))));
        u32 sh = std::min(h, u32(DisplayHeight(dpy, DefaultScreen(dpy))));
        XImage* img = XGetImage(dpy, win, 0, 0, sw, sh, AllPlanes, ZPixmap);
        if (!img) return out;
        out.assign(size_t(w) * h, 0);
        for (u32 y = 0; y < sh; ++y)
            for (u32 x = 0; x < sw; ++x) out[size_t(y) * w + x] = u32(XGetPixel(img, int(x), int(y))) & 0xFFFFFF;
        XDestroyImage(img);
        return out;
    }
    u32 Present() {
        GlDriverInfo info{};
        GlGetDriverInfo(device, &info);
        EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
        XSync(dpy, False);
        return info.windowPresent;
    }
};

// Sets an environment variable for the scope of one case.
struct ScopedEnv {
    const char* name;
    ScopedEnv(const char* n, bool set) : name(n) {
        if (set) setenv(name, "1", 1);
    }
    ~ScopedEnv() { unsetenv(name); }
};

bool SoftwareRenderer(ID9Device* device) {
    GlDriverInfo info{};
    GlGetDriverInfo(device, &info);
    return std::strstr(info.renderer, "llvmpipe") || std::strstr(info.renderer, "softpipe") ||
           std::strstr(info.renderer, "swrast");
}

// On a software rasteriser the window shows frames put as images (through
// shared memory on a local server, plain images without it) with the very
// pixels the driver's window surface showed: the same picture, the same
// way up, stretched the same where the window's size differs from the back
// buffer's, ramped the same in full screen.
TEST(GlPresent, ImagesShowTheSamePictureAsTheSwap) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) XVFB_UNAVAILABLE(xvfb.Why());
    Display* dpy = XOpenDisplay(xvfb.Name().c_str());
    ASSERT_NE(dpy, nullptr);
    D9GammaRamp ramp;
    for (u32 i = 0; i < 256; ++i) {
        ramp.red[i] = u16((255 - i) * 257);
        ramp.green[i] = u16(i * 257 / 2);
        ramp.blue[i] = u16(i * 257);
    }
    struct Case {
        const char* what;
        u32 ww, wh, bw, bh;
        bool noShm, fullScreen;
    } cases[] = {
        {"same size", 48, 32, 48, 32, false, false},
        {"same size, no shared memory", 48, 32, 48, 32, true, false},
        {"window larger than the back buffer", 96, 40, 48, 32, false, false},
        {"window smaller than the back buffer", 40, 24, 48, 32, false, false},
        {"stretched, no shared memory", 96, 40, 48, 32, true, false},
        {"full screen with a gamma ramp", 0, 0, 0, 0, false, true},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        u32 ww = c.ww, wh = c.wh, bw = c.bw, bh = c.bh;
        if (c.fullScreen) {
            ID9Object* modes = GlCreateObject(D9_SDK_VERSION);
            D9DisplayMode mode = {};
            ASSERT_EQ(modes->EnumAdapterModes(0, D9FMT_X8R8G8B8, 0, &mode), D9_OK);
            modes->Release();
            ww = bw = mode.width, wh = bh = mode.height;
        }
        std::vector<u32> shown[2];
        for (int swap = 0; swap < 2; ++swap) {
            ScopedEnv surface("ZX_GL_WINDOW_SURFACE", swap == 1), shm("ZX_GL_NO_SHM", c.noShm);
            SizedWindowDevice d;
            if (!d.Create(dpy, ww, wh, bw, bh, !c.fullScreen)) {
                skipped = true;
                break;
            }
            if (!SoftwareRenderer(d.device)) {
                skipped = true;
                break;
            }
            if (c.fullScreen) d.device->SetGammaRamp(0, D9SGR_NO_CALIBRATION, &ramp);
            d.DrawQuadrants(bw, bh);
            u32 how = d.Present();
            EXPECT_EQ(how, swap ? GLPRESENT_SWAP : c.noShm ? GLPRESENT_IMAGE : GLPRESENT_SHARED_IMAGE) << c.what;
            // A frame that goes through the window-sized target is read in
            // the window's order, with no turn of its own.
            GlDriverInfo info{};
            GlGetDriverInfo(d.device, &info);
            if (!swap && (ww != bw || wh != bh || c.fullScreen)) {
                EXPECT_EQ(info.framesTurned, 0u) << c.what;
            }
            shown[swap] = d.Pixels();
            ASSERT_EQ(shown[swap].size(), size_t(ww) * wh) << c.what;
            if (ww == bw && wh == bh && !c.fullScreen) {
                // As it is: the back buffer's pixels.
                std::vector<u32> back = GlTestReadBackBuffer(d.device);
                for (u32 i = 0; i < ww * wh; ++i)
                    ASSERT_EQ(shown[swap][i], back[i] & 0xFFFFFF) << c.what << ", pixel " << i % ww << "," << i / ww;
            }
            // The marker at the top left, the quadrants' colours at their middles.
            if (!c.fullScreen) {
                EXPECT_EQ(shown[swap][0], 0x102030u) << c.what;
                EXPECT_EQ(shown[swap][ww / 4 + (wh / 4) * ww], 0xC00000u) << c.what;
                EXPECT_EQ(shown[swap][3 * ww / 4 + (wh / 4) * ww], 0x00A000u) << c.what;
                EXPECT_EQ(shown[swap][ww / 4 + (3 * wh / 4) * ww], 0x0000B0u) << c.what;
                EXPECT_EQ(shown[swap][3 * ww / 4 + (3 * wh / 4) * ww], 0xF0E0D0u) << c.what;
            } else {
                EXPECT_EQ(shown[swap][0], 0xEF1030u) << c.what;  // 0x102030 through the ramp
            }
        }
        if (skipped) break;
        size_t differ = 0;
        for (size_t i = 0; i < shown[0].size(); ++i) differ += shown[0][i] != shown[1][i];
        EXPECT_EQ(differ, 0u) << c.what << ": pixels the image shows otherwise than the swap";
    }
    XCloseDisplay(dpy);
    if (skipped) GTEST_SKIP() << "no software rasteriser with a window surface on the virtual display";
}

// A frame whose back buffer was only cleared, all of it, is put as the
// clear's colour without a read-back; every other write that reaches the
// back buffer after that clear shows in the window as the back buffer holds
// it: a clear of a part, a draw, a copy into it, an upload through a lock,
// a clear through a viewport of a part, a reset. A clear of another target
// leaves the colour known; so does a clear with the back buffer as a second
// target.
TEST(GlPresent, AFrameOfOneColourIsPutAsItAndEveryOtherWriteShows) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) XVFB_UNAVAILABLE(xvfb.Why());
    Display* dpy = XOpenDisplay(xvfb.Name().c_str());
    ASSERT_NE(dpy, nullptr);
    constexpr u32 W = 40, H = 24;
    // A clear with a target of W x H bound first, and the back buffer as the second target or not bound.
    static auto clearWithAnotherTarget = [](ID9Device* d, bool backBufferSecond, u32 colour) {
        ID9Surface *rt = nullptr, *bb = nullptr;
        ASSERT_EQ(d->CreateRenderTarget(W, H, D9FMT_X8R8G8B8, D9MULTISAMPLE_NONE, 0, false, &rt, nullptr), D9_OK);
        ASSERT_EQ(d->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &bb), D9_OK);
        ASSERT_EQ(d->SetRenderTarget(0, rt), D9_OK);
        if (backBufferSecond) {
            ASSERT_EQ(d->SetRenderTarget(1, bb), D9_OK);
        }
        EXPECT_EQ(d->Clear(0, nullptr, D9CLEAR_TARGET, colour, 1.0f, 0), D9_OK);
        ASSERT_EQ(d->SetRenderTarget(0, bb), D9_OK);
        ASSERT_EQ(d->SetRenderTarget(1, nullptr), D9_OK);
        bb->Release();
        rt->Release();
    };
    struct RhwVertex {
        float x, y, z, rhw;
        u32 color;
    };
    using Step = void (*)(WindowDevice&);
    struct Case {
        const char* what;
        u32 format;
        Step after;   // what follows the whole clear, null: nothing
        bool filled;  // put as one colour
        u32 shown = 0;  // that colour where not the frame's clear's
    } cases[] = {
        {"a clear only", D9FMT_X8R8G8B8, nullptr, true},
        {"a clear only, with alpha", D9FMT_A8R8G8B8, nullptr, true},
        {"a clear only, sixteen-bit", D9FMT_R5G6B5, nullptr, false},
        {"a clear of a part after", D9FMT_X8R8G8B8,
         [](WindowDevice& w) {
             ID9Device* d = w.device;
             const D9Rect r = {4, 2, 20, 12};
             EXPECT_EQ(d->Clear(1, &r, D9CLEAR_TARGET, 0xFF00A000u, 1.0f, 0), D9_OK);
         },
         false},
        {"a clear through a viewport of a part", D9FMT_X8R8G8B8,
         [](WindowDevice& w) {
             ID9Device* d = w.device;
             const D9Viewport vp = {8, 4, 16, 8, 0.0f, 1.0f};
             EXPECT_EQ(d->SetViewport(&vp), D9_OK);
             EXPECT_EQ(d->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF0000B0u, 1.0f, 0), D9_OK);
         },
         false},
        {"a draw", D9FMT_X8R8G8B8,
         [](WindowDevice& w) {
             ID9Device* d = w.device;
             d->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE);
             d->SetRenderState(D9RS_ZENABLE, D9ZB_FALSE);
             d->SetRenderState(D9RS_LIGHTING, 0);
             d->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
             d->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
             d->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
             RhwVertex q[4] = {{5.5f, 3.5f, 0.5f, 1, 0xFFF0E0D0u}, {25.5f, 3.5f, 0.5f, 1, 0xFFF0E0D0u},
                               {5.5f, 15.5f, 0.5f, 1, 0xFFF0E0D0u}, {25.5f, 15.5f, 0.5f, 1, 0xFFF0E0D0u}};
             EXPECT_EQ(d->BeginScene(), D9_OK);
             EXPECT_EQ(d->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, q, sizeof(RhwVertex)), D9_OK);
             EXPECT_EQ(d->EndScene(), D9_OK);
         },
         false},
        {"a copy into it", D9FMT_X8R8G8B8,
         [](WindowDevice& w) {
             ID9Device* d = w.device;
             ID9Surface *rt = nullptr, *bb = nullptr;
             ASSERT_EQ(d->CreateRenderTarget(8, 8, D9FMT_X8R8G8B8, D9MULTISAMPLE_NONE, 0, false, &rt, nullptr), D9_OK);
             ASSERT_EQ(d->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &bb), D9_OK);
             ASSERT_EQ(d->SetRenderTarget(0, rt), D9_OK);
             EXPECT_EQ(d->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF405060u, 1.0f, 0), D9_OK);
             ASSERT_EQ(d->SetRenderTarget(0, bb), D9_OK);
             const D9Rect to = {10, 6, 30, 18};
             EXPECT_EQ(d->StretchRect(rt, nullptr, bb, &to, D9TEXF_NONE), D9_OK);
             bb->Release();
             rt->Release();
         },
         false},
        {"an upload through a lock", D9FMT_X8R8G8B8,
         [](WindowDevice& w) {
             ID9Device* d = w.device;
             ID9Surface* bb = nullptr;
             ASSERT_EQ(d->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &bb), D9_OK);
             D9LockedRect lr;
             ASSERT_EQ(bb->LockRect(&lr, nullptr, 0), D9_OK);
             for (u32 y = 0; y < H / 2; ++y)
                 for (u32 x = 0; x < W / 2; ++x)
                     std::memcpy(static_cast<u8*>(lr.bits) + y * lr.pitch + x * 4, "\x11\x22\x33\xFF", 4);
             EXPECT_EQ(bb->UnlockRect(), D9_OK);
             bb->Release();
         },
         false},
        {"a reset", D9FMT_X8R8G8B8,
         [](WindowDevice& w) {
             D9PresentParams pp = w.Params(W, H, true);
             EXPECT_EQ(w.device->Reset(&pp), D9_OK);
         },
         false},
        {"a clear of another target after", D9FMT_X8R8G8B8,
         [](WindowDevice& w) { clearWithAnotherTarget(w.device, false, 0xFF405060u); }, true},
        {"the back buffer cleared as the second target", D9FMT_X8R8G8B8,
         [](WindowDevice& w) { clearWithAnotherTarget(w.device, true, 0xFF708090u); }, true, 0x708090u},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        SizedWindowDevice d;
        d.format = c.format;
        d.flags = D9PRESENTFLAG_LOCKABLE_BACKBUFFER;  // for the upload through a lock
        if (!d.Create(dpy, W, H, W, H) || !SoftwareRenderer(d.device)) {
            skipped = true;
            break;
        }
        // Twice: the second frame starts from the first one's pending clear.
        for (int frame = 0; frame < 2; ++frame) {
            GlDriverInfo before{}, after{};
            GlGetDriverInfo(d.device, &before);
            const u32 colour = frame ? 0x80C0A020u : 0x40206080u;
            ASSERT_EQ(d.device->Clear(0, nullptr, D9CLEAR_TARGET, colour, 1.0f, 0), D9_OK) << c.what;
            if (c.after) c.after(d);
            EXPECT_EQ(d.Present(), GLPRESENT_SHARED_IMAGE) << c.what;
            GlGetDriverInfo(d.device, &after);
            EXPECT_EQ(after.framesFilled - before.framesFilled, c.filled ? 1u : 0u) << c.what << ", frame " << frame;
            std::vector<u32> shown = d.Pixels(), back = GlTestReadBackBuffer(d.device);
            ASSERT_EQ(shown.size(), size_t(W) * H) << c.what;
            ASSERT_EQ(back.size(), size_t(W) * H) << c.what;
            size_t differ = 0, first = 0;
            for (size_t i = 0; i < shown.size(); ++i) {
                // Sixteen-bit pixels read back as they are stored: compared as the window shows them.
                u32 want = back[i] & 0xFFFFFF;
                if (c.format == D9FMT_R5G6B5) {
                    const u32 r = back[i] >> 11 & 0x1F, g = back[i] >> 5 & 0x3F, b = back[i] & 0x1F;
                    want = (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
                }
                if (shown[i] != want && !differ++) first = i;
            }
            EXPECT_EQ(differ, 0u) << c.what << ", frame " << frame << ": first at " << first % W << "," << first / W
                                  << " shows " << std::hex << shown[first] << " where the back buffer has "
                                  << back[first];
            if (c.filled) {
                const u32 want = c.shown ? c.shown : colour & 0xFFFFFF;
                EXPECT_EQ(shown[0], want) << c.what;
                EXPECT_EQ(shown[W * H - 1], want) << c.what;
            } else if (c.after && c.format != D9FMT_R5G6B5 && std::strcmp(c.what, "a reset") != 0) {
                // The write shows: the picture is not one colour.
                EXPECT_NE(std::count(shown.begin(), shown.end(), shown[0]), std::ptrdiff_t(shown.size())) << c.what;
            }
        }
    }
    XCloseDisplay(dpy);
    if (skipped) GTEST_SKIP() << "no software rasteriser on the virtual display";
}

// The window is resized, its events read and its attributes asked on one
// thread while another presents into it on the same connection, many times:
// each frame is put at the size the server has at that moment, and the last
// one, at the final size, shows the whole picture.
TEST(GlPresent, PresentsMeetTheWindowsOwnThreadOnOneConnection) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) XVFB_UNAVAILABLE(xvfb.Why());
    Display* dpy = XOpenDisplay(xvfb.Name().c_str());
    ASSERT_NE(dpy, nullptr);
    // The device goes before the connection it presents on.
    auto d = std::make_unique<SizedWindowDevice>();
    if (!d->Create(dpy, 32, 24, 32, 24)) {
        d.reset();
        XCloseDisplay(dpy);
        GTEST_SKIP() << "no GL device on the virtual display";
    }
    XSelectInput(dpy, d->win, StructureNotifyMask | ExposureMask);
    XSync(dpy, False);
    std::atomic<bool> done{false};
    std::atomic<int> events{0};
    std::thread windowThread([&] {
        int i = 0;
        while (!done.load()) {
            XResizeWindow(dpy, d->win, 16 + (i % 7) * 9, 12 + (i % 5) * 7);
            XWindowAttributes a;
            XGetWindowAttributes(dpy, d->win, &a);
            while (XPending(dpy)) {
                XEvent e;
                XNextEvent(dpy, &e);
                ++events;
            }
            ++i;
        }
    });
    int failed = 0;
    for (int frame = 0; frame < 300; ++frame) {
        d->device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000u | u32(frame * 0x010203), 1.0f, 0);
        failed += d->device->Present(nullptr, nullptr, nullptr, nullptr) != D9_OK;
    }
    done = true;
    windowThread.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(events.load(), 0);
    XResizeWindow(dpy, d->win, 32, 24);
    XSync(dpy, False);
    d->DrawQuadrants(32, 24);
    d->Present();
    std::vector<u32> back = GlTestReadBackBuffer(d->device);
    std::vector<u32> shown = d->Pixels();
    ASSERT_EQ(shown.size(), back.size());
    size_t differ = 0;
    for (size_t i = 0; i < shown.size(); ++i) differ += shown[i] != (back[i] & 0xFFFFFF);
    EXPECT_EQ(differ, 0u);
    d.reset();
    XCloseDisplay(dpy);
}

// Once the program knows the connection is lost, a present makes no request
// on it and says the device is lost.
bool g_presentTestLost = false;
bool PresentTestLost(void*) { return g_presentTestLost; }

TEST(GlPresent, NoPresentOnALostConnection) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) XVFB_UNAVAILABLE(xvfb.Why());
    Display* dpy = XOpenDisplay(xvfb.Name().c_str());
    ASSERT_NE(dpy, nullptr);
    GlSetDisplayLostTest(PresentTestLost);
    {
        SizedWindowDevice d;
        if (d.Create(dpy, 16, 8, 16, 8)) {
            d.device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF00FF00, 1.0f, 0);
            EXPECT_EQ(d.device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
            XSync(dpy, False);
            unsigned long before = NextRequest(dpy);
            g_presentTestLost = true;
            d.device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFFFF0000, 1.0f, 0);
            EXPECT_EQ(d.device->Present(nullptr, nullptr, nullptr, nullptr), D9ERR_DEVICELOST);
            EXPECT_EQ(NextRequest(dpy), before) << "a request went out on the lost connection";
            g_presentTestLost = false;
        }
    }
    GlSetDisplayLostTest(nullptr);
    XCloseDisplay(dpy);
}

}  // namespace

// [SECTION] Pacing
namespace {

// A clock for paced presents that stands still unless a wait moves it to
// its deadline: every wait a present makes is recorded, whatever the time
// the machine takes meanwhile.
struct StillClock {
    u64 now = 1000000000000ull;
    std::vector<u64> waits;
    GlPresentClock hook{Now, Wait, this};
    static u64 Now(void* self) { return static_cast<StillClock*>(self)->now; }
    static void Wait(void* self, u64 deadline) {
        auto* c = static_cast<StillClock*>(self);
        c->waits.push_back(deadline);
        c->now = std::max(c->now, deadline);
    }
    StillClock() { GlSetPresentClockTest(&hook); }
    ~StillClock() { GlSetPresentClockTest(nullptr); }
};

// Gives the virtual display's only output a mode of its size refreshed at
// `hz` (Xvfb's own modes carry no timings); the mode lasts as long as the
// connection it was made on.
bool SetRefreshRate(Display* dpy, u32 hz) {
    xcb_connection_t* c = XGetXCBConnection(dpy);
    xcb_window_t root = xcb_window_t(DefaultRootWindow(dpy));
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_randr_query_version_reply_t, decltype(&std::free)> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), &error), &std::free);
    std::free(error);
    if (!version) return false;
    std::unique_ptr<xcb_randr_get_screen_resources_current_reply_t, decltype(&std::free)> res(
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), &error),
        &std::free);
    std::free(error);
    if (!res || !xcb_randr_get_screen_resources_current_crtcs_length(res.get()) ||
        !xcb_randr_get_screen_resources_current_outputs_length(res.get()))
        return false;
    xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(res.get())[0];
    xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(res.get())[0];
    const u16 w = u16(DisplayWidth(dpy, DefaultScreen(dpy))), h = u16(DisplayHeight(dpy, DefaultScreen(dpy)));
    xcb_randr_mode_info_t info{};
    const char name[] = "zx-paced";
    info.width = w, info.height = h, info.htotal = w, info.vtotal = h;
    info.dot_clock = u32(w) * h * hz;
    info.name_len = sizeof name - 1;
    std::unique_ptr<xcb_randr_create_mode_reply_t, decltype(&std::free)> mode(
        xcb_randr_create_mode_reply(c, xcb_randr_create_mode(c, root, info, sizeof name - 1, name), &error),
        &std::free);
    std::free(error);
    if (!mode) return false;
    std::free(xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, mode->mode)));
    std::unique_ptr<xcb_randr_set_crtc_config_reply_t, decltype(&std::free)> set(
        xcb_randr_set_crtc_config_reply(c,
                                        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, res->config_timestamp,
                                                                  0, 0, mode->mode, XCB_RANDR_ROTATION_ROTATE_0, 1,
                                                                  &output),
                                        &error),
        &std::free);
    std::free(error);
    return set && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

// Frames put as images keep the presentation interval: with the default and
// ONE each frame waits for the refresh after the one before (the rate of the
// window's output, 60 Hz where RandR gives none), a frame later than its
// refresh goes at once (a refresh or more late, the refreshes start again
// from it); IMMEDIATE
// never waits, and neither does a present once a stop is pending. The
// clock stands still, so each wait shows as a deadline, whatever the load.
TEST(GlPacing, FramesWaitForTheRefreshAsTheIntervalAsks) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) XVFB_UNAVAILABLE(xvfb.Why());
    Display* dpy = XOpenDisplay(xvfb.Name().c_str());
    ASSERT_NE(dpy, nullptr);
    struct Case {
        const char* what;
        u32 interval, hz;  // hz: a mode of that rate set first (0: Xvfb's own, without timings)
        bool stop;
        u32 expectedRate;  // 0: not paced
    } cases[] = {
        {"default", D9PRESENT_INTERVAL_DEFAULT, 0, false, 60},
        {"one", D9PRESENT_INTERVAL_ONE, 0, false, 60},
        {"immediate", D9PRESENT_INTERVAL_IMMEDIATE, 0, false, 0},
        {"default with a stop pending", D9PRESENT_INTERVAL_DEFAULT, 0, true, 60},
        {"default on a 50 Hz output (the mode stays: last)", D9PRESENT_INTERVAL_DEFAULT, 50, false, 50},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.hz) {
            ASSERT_TRUE(SetRefreshRate(dpy, c.hz)) << "a mode of " << c.hz << " Hz on the virtual display";
        }
        StillClock clock;
        const u64 start = clock.now;
        {
            WindowDevice d;
            d.interval = c.interval;
            GlDriverInfo info{};
            if (!d.CreateSized(dpy, 16, 8, 16, 8, true) || !GlGetDriverInfo(d.device, &info) ||
                info.windowPresent == GLPRESENT_SWAP) {
                skipped = true;
                break;
            }
            if (c.stop) StopRequest(SIGTERM);
            auto present = [&](u32 color) {
                d.device->Clear(0, nullptr, D9CLEAR_TARGET, color, 1.0f, 0);
                EXPECT_EQ(d.device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
                XSync(dpy, False);
                EXPECT_EQ(d.WindowPixel(3, 3), color & 0xFFFFFF);
            };
            for (u32 color : {0xFF102030u, 0xFF405060u, 0xFF708090u}) present(color);
            const u64 period = c.expectedRate ? u64(1e9 / c.expectedRate + 0.5) : 0;
            // Less than a refresh late (the next deadline is start + 3
            // periods): the frame goes at once, the next one at the deadline after.
            clock.now = start + 3 * period + period / 2;
            for (u32 color : {0xFF0A0B0Cu, 0xFF0D0E0Fu}) present(color);
            // Ten seconds late: the frame goes at once, the deadlines start again from it.
            clock.now += 10 * 1000000000ull;
            const u64 late = clock.now;
            for (u32 color : {0xFFA0B0C0u, 0xFFD0E0F0u}) present(color);
            ASSERT_TRUE(GlGetDriverInfo(d.device, &info));
            if (c.stop) StopResetForTest();
            EXPECT_EQ(u32(info.pacedRate + 0.5), c.expectedRate);
            if (!c.expectedRate || c.stop) {
                EXPECT_TRUE(clock.waits.empty());
                EXPECT_EQ(info.pacedWaits, 0u);
                continue;
            }
            const std::vector<u64> expected = {start + period, start + 2 * period, start + 4 * period, late + period};
            EXPECT_EQ(clock.waits, expected);
            EXPECT_EQ(info.pacedWaits, 4u);
        }
    }
    XCloseDisplay(dpy);
    if (skipped) GTEST_SKIP() << "no frames put as images on the virtual display";
}

int g_goneErrors = 0;
int CountGoneError(Display*, XErrorEvent*) {
    ++g_goneErrors;
    return 0;
}

// A window another client destroyed: each present shows its frame nowhere,
// says the device is fine, and still waits for the refresh after the frame
// before, with no more than two frames' work in flight (presents returned at
// once, and a script drawing into the gone window took cores).
TEST(GlPacing, AFrameForAGoneWindowIsPacedAndShownNowhere) {
    VirtualDisplay xvfb;
    if (!xvfb.Start()) GTEST_SKIP() << "Xvfb cannot start";
    Display* dpy = XOpenDisplay(xvfb.Name().c_str());
    Display* other = XOpenDisplay(xvfb.Name().c_str());
    ASSERT_NE(dpy, nullptr);
    ASSERT_NE(other, nullptr);
    XErrorHandler old = XSetErrorHandler(CountGoneError);
    bool skipped = false;
    {
        StillClock clock;
        const u64 start = clock.now;
        WindowDevice d;
        d.interval = D9PRESENT_INTERVAL_DEFAULT;
        GlDriverInfo info{};
        if (!d.CreateSized(dpy, 16, 8, 16, 8, true) || !GlGetDriverInfo(d.device, &info) ||
            info.windowPresent == GLPRESENT_SWAP) {
            skipped = true;
        } else {
            d.device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF102030, 1.0f, 0);
            EXPECT_EQ(d.device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
            XDestroyWindow(other, d.win);
            XSync(other, False);
            d.win = 0;
            for (u32 color : {0xFF405060u, 0xFF708090u, 0xFFA0B0C0u}) {
                d.device->Clear(0, nullptr, D9CLEAR_TARGET, color, 1.0f, 0);
                EXPECT_EQ(d.device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
            }
            ASSERT_TRUE(GlGetDriverInfo(d.device, &info));
            EXPECT_EQ(info.framesNowhere, 3u);
            EXPECT_LE(info.framesInFlightMax, 2u);
            const u64 period = u64(1e9 / 60 + 0.5);
            const std::vector<u64> expected = {start + period, start + 2 * period, start + 3 * period};
            EXPECT_EQ(clock.waits, expected);
            EXPECT_EQ(info.pacedWaits, 3u);
        }
    }
    XSync(dpy, False);
    XSetErrorHandler(old);
    XCloseDisplay(other);
    XCloseDisplay(dpy);
    if (skipped) GTEST_SKIP() << "no frames put as images on the virtual display";
}

}  // namespace

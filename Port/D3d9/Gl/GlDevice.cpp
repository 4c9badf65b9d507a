// GlDevice: contexts, formats, resources, targets, clears, copies and draws on OpenGL.
//
// Sections:
// [SECTION] Formats
// [SECTION] EGL context: surfaceless, or on an X11 window
// [SECTION] Waits on the driver
// [SECTION] The device
// [SECTION] Render state to GL
// [SECTION] The object
#define GL_GLEXT_PROTOTYPES 1
#include <dlfcn.h>
#include <sys/resource.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Common/Stop.h"
#include "Core/Common/Thread.h"
#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Gl/GlDisplayModes.h"
#include "Port/D3d9/Gl/GlFixedFunction.h"
#include "Port/D3d9/Gl/GlPixelTurn.h"
#include "Port/D3d9/Gl/GlShader.h"
#include "Port/D3d9/Gl/GlX11Present.h"
#include "Port/D3d9/Mem/D9Adapter.h"

namespace {

// [SECTION] Formats
struct GlFormat {
    GLenum internal = 0, format = 0, type = 0;
    GLint swizzle[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
    bool compressed = false;
    bool a4l4 = false;  // no GL format: widened to RG8 on upload
};

// `target`: the storage of a render target. X8R8G8B8 targets are kept as
// RGBA8 (their alpha written but meaning nothing, see StoresUnusedAlpha): the
// software rasteriser copies RGBA8 rows as they are on a read-back, where it
// converts an RGB8 target's every pixel one byte at a time.
bool GlFormatOf(u32 f, GlFormat* g, bool target = false) {
    *g = GlFormat{};
    auto set = [&](GLenum i, GLenum fm, GLenum t) {
        g->internal = i, g->format = fm, g->type = t;
    };
    auto swz = [&](GLint r, GLint gg, GLint b, GLint a) {
        g->swizzle[0] = r, g->swizzle[1] = gg, g->swizzle[2] = b, g->swizzle[3] = a;
    };
    switch (f) {
    case D9FMT_A8R8G8B8: set(GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV); break;
    case D9FMT_X8R8G8B8: set(GL_RGB8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV); swz(GL_RED, GL_GREEN, GL_BLUE, GL_ONE); break;
    case D9FMT_A8B8G8R8: set(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE); break;
    case D9FMT_X8B8G8R8: set(GL_RGB8, GL_RGBA, GL_UNSIGNED_BYTE); swz(GL_RED, GL_GREEN, GL_BLUE, GL_ONE); break;
    case D9FMT_R8G8B8: set(GL_RGB8, GL_BGR, GL_UNSIGNED_BYTE); break;
    case D9FMT_R5G6B5: set(GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5); break;
    case D9FMT_X1R5G5B5: set(GL_RGB5_A1, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV); swz(GL_RED, GL_GREEN, GL_BLUE, GL_ONE); break;
    case D9FMT_A1R5G5B5: set(GL_RGB5_A1, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV); break;
    case D9FMT_A4R4G4B4: set(GL_RGBA4, GL_BGRA, GL_UNSIGNED_SHORT_4_4_4_4_REV); break;
    case D9FMT_X4R4G4B4: set(GL_RGBA4, GL_BGRA, GL_UNSIGNED_SHORT_4_4_4_4_REV); swz(GL_RED, GL_GREEN, GL_BLUE, GL_ONE); break;
    case D9FMT_A2B10G10R10: set(GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV); break;
    case D9FMT_A2R10G10B10: set(GL_RGB10_A2, GL_BGRA, GL_UNSIGNED_INT_2_10_10_10_REV); break;
    case D9FMT_A16B16G16R16: set(GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT); break;
    case D9FMT_G16R16: set(GL_RG16, GL_RG, GL_UNSIGNED_SHORT); swz(GL_RED, GL_GREEN, GL_ONE, GL_ONE); break;
    case D9FMT_R16F: set(GL_R16F, GL_RED, GL_HALF_FLOAT); swz(GL_RED, GL_ONE, GL_ONE, GL_ONE); break;
    case D9FMT_G16R16F: set(GL_RG16F, GL_RG, GL_HALF_FLOAT); swz(GL_RED, GL_GREEN, GL_ONE, GL_ONE); break;
    case D9FMT_A16B16G16R16F: set(GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT); break;
    case D9FMT_R32F: set(GL_R32F, GL_RED, GL_FLOAT); swz(GL_RED, GL_ONE, GL_ONE, GL_ONE); break;
    case D9FMT_G32R32F: set(GL_RG32F, GL_RG, GL_FLOAT); swz(GL_RED, GL_GREEN, GL_ONE, GL_ONE); break;
    case D9FMT_A32B32G32R32F: set(GL_RGBA32F, GL_RGBA, GL_FLOAT); break;
    case D9FMT_L8: set(GL_R8, GL_RED, GL_UNSIGNED_BYTE); swz(GL_RED, GL_RED, GL_RED, GL_ONE); break;
    case D9FMT_A8L8: set(GL_RG8, GL_RG, GL_UNSIGNED_BYTE); swz(GL_RED, GL_RED, GL_RED, GL_GREEN); break;
    case D9FMT_A4L4: set(GL_RG8, GL_RG, GL_UNSIGNED_BYTE); swz(GL_RED, GL_RED, GL_RED, GL_GREEN); g->a4l4 = true; break;
    case D9FMT_A8: set(GL_R8, GL_RED, GL_UNSIGNED_BYTE); swz(GL_ZERO, GL_ZERO, GL_ZERO, GL_RED); break;
    case D9FMT_V8U8: set(GL_RG8_SNORM, GL_RG, GL_BYTE); swz(GL_RED, GL_GREEN, GL_ONE, GL_ONE); break;
    case D9FMT_V16U16: set(GL_RG16_SNORM, GL_RG, GL_SHORT); swz(GL_RED, GL_GREEN, GL_ONE, GL_ONE); break;
    case D9FMT_DXT1: set(GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, 0, 0); g->compressed = true; break;
    case D9FMT_DXT2:
    case D9FMT_DXT3: set(GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, 0, 0); g->compressed = true; break;
    case D9FMT_DXT4:
    case D9FMT_DXT5: set(GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 0, 0); g->compressed = true; break;
    // ATI2 keeps y (green) in the first half of each block and x (red) in the
    // second; RGTC2 reads the first half as red.
    case D9FMT_ATI2: set(GL_COMPRESSED_RG_RGTC2, 0, 0); g->compressed = true; swz(GL_GREEN, GL_RED, GL_ONE, GL_ONE); break;
    case D9FMT_D24S8:
    case D9FMT_INTZ: set(GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8); swz(GL_RED, GL_RED, GL_RED, GL_RED); break;
    case D9FMT_D24X8:
    case D9FMT_DF24: set(GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT); swz(GL_RED, GL_RED, GL_RED, GL_RED); break;
    case D9FMT_D32: set(GL_DEPTH_COMPONENT32, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT); break;
    case D9FMT_D16:
    case D9FMT_D16_LOCKABLE:
    case D9FMT_DF16: set(GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT); swz(GL_RED, GL_RED, GL_RED, GL_RED); break;
    default: return false;
    }
    if (target && f == D9FMT_X8R8G8B8) g->internal = GL_RGBA8;
    return true;
}

GLenum GlCompare(u32 f) {
    static const GLenum t[] = {GL_ALWAYS, GL_NEVER, GL_LESS, GL_EQUAL, GL_LEQUAL, GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS};
    return f < 9 ? t[f] : GL_ALWAYS;
}

// `opaqueDest`: the target's stored alpha is not its alpha (an X format kept
// in a GL format with alpha), whose destination alpha is one.
GLenum GlBlend(u32 b, bool opaqueDest) {
    if (opaqueDest) {
        if (b == D9BLEND_DESTALPHA) return GL_ONE;
        if (b == D9BLEND_INVDESTALPHA || b == D9BLEND_SRCALPHASAT) return GL_ZERO;  // min(As, 1 - 1) = 0
    }
    switch (b) {
    case D9BLEND_ZERO: return GL_ZERO;
    case D9BLEND_ONE: return GL_ONE;
    case D9BLEND_SRCCOLOR: return GL_SRC_COLOR;
    case D9BLEND_INVSRCCOLOR: return GL_ONE_MINUS_SRC_COLOR;
    case D9BLEND_SRCALPHA: return GL_SRC_ALPHA;
    case D9BLEND_INVSRCALPHA: return GL_ONE_MINUS_SRC_ALPHA;
    case D9BLEND_DESTALPHA: return GL_DST_ALPHA;
    case D9BLEND_INVDESTALPHA: return GL_ONE_MINUS_DST_ALPHA;
    case D9BLEND_DESTCOLOR: return GL_DST_COLOR;
    case D9BLEND_INVDESTCOLOR: return GL_ONE_MINUS_DST_COLOR;
    case D9BLEND_SRCALPHASAT: return GL_SRC_ALPHA_SATURATE;
    case D9BLEND_BLENDFACTOR: return GL_CONSTANT_COLOR;
    case D9BLEND_INVBLENDFACTOR: return GL_ONE_MINUS_CONSTANT_COLOR;
    default: return GL_ONE;
    }
}

GLenum GlBlendOp(u32 op) {
    switch (op) {
    case D9BLENDOP_SUBTRACT: return GL_FUNC_SUBTRACT;
    case D9BLENDOP_REVSUBTRACT: return GL_FUNC_REVERSE_SUBTRACT;
    case D9BLENDOP_MIN: return GL_MIN;
    case D9BLENDOP_MAX: return GL_MAX;
    default: return GL_FUNC_ADD;
    }
}

GLenum GlStencilOp(u32 op) {
    static const GLenum t[] = {GL_KEEP, GL_KEEP, GL_ZERO, GL_REPLACE, GL_INCR, GL_DECR, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP};
    return op < 9 ? t[op] : GL_KEEP;
}

GLenum GlAddress(u32 a) {
    switch (a) {
    case D9TADDRESS_MIRROR: return GL_MIRRORED_REPEAT;
    case D9TADDRESS_CLAMP: return GL_CLAMP_TO_EDGE;
    case D9TADDRESS_BORDER: return GL_CLAMP_TO_BORDER;
    case D9TADDRESS_MIRRORONCE: return GL_MIRROR_CLAMP_TO_EDGE;
    default: return GL_REPEAT;
    }
}

void ColorToFloats(u32 c, float out[4]) {
    out[0] = float((c >> 16) & 0xFF) / 255.0f;
    out[1] = float((c >> 8) & 0xFF) / 255.0f;
    out[2] = float(c & 0xFF) / 255.0f;
    out[3] = float(c >> 24) / 255.0f;
}

float FloatOf(u32 bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// [SECTION] EGL context: surfaceless, or on an X11 window
// EGL displays on X11 connections, counted by the contexts on them: the last
// one terminates its display, because EGL keeps displays by the connection's
// address and a later connection at the same address would find the old one.
std::mutex g_x11DisplaysLock;
std::unordered_map<EGLDisplay, int> g_x11Displays;

std::atomic<FGlDisplayLost> g_displayLost{nullptr};
std::atomic<const GlPresentClock*> g_presentClock{nullptr};

// A test's pause between the steps of making a window's device: with
// ZX_TEST_GL_STEPS naming a folder, each step leaves a file "at-STEP" there
// and waits for "go-STEP" (or a stop), so that a test can close the display
// at that very point.
void GlTestStep(const char* step) {
    static const char* const folder = std::getenv("ZX_TEST_GL_STEPS");
    if (!folder || !*folder) return;
    const std::string at = std::string(folder) + "/at-" + step, go = std::string(folder) + "/go-" + step;
    if (FILE* f = std::fopen(at.c_str(), "w")) std::fclose(f);
    while (!StopPending()) {
        if (FILE* f = std::fopen(go.c_str(), "r")) {
            std::fclose(f);
            return;
        }
        StopSleepMs(10, 0);
    }
}

// A connection the driver's window surface has to itself closed by the
// server: Xlib's exit there is turned into a mark, and nothing more goes out
// on it (Xlib drops every later request; XCB answers with errors).
void OnOwnConnectionLost(Display* display, void*) {
    // Xlib took the display's lock for an exit that does not come.
    XUnlockDisplay(display);
}

struct GlContext {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    bool x11 = false;
    // The window surface's own connection to the window's display: the
    // driver never shares the window layer's connection, which another
    // client may have the server close (XKillClient on any of the program's
    // windows) while the driver is amid a call on it. A closed window layer's
    // connection takes the window with it; on this one the driver then meets
    // request errors, not a closed connection.
    Display* own = nullptr;

    // Whether the window's connection or ours broke, or the window is gone:
    // asked after each step on the window.
    // The driver's first start (Mesa's llvmpipe: LLVM's libraries and a
    // rasteriser thread a core) takes some 400 MB of address space, and not
    // every allocation on its way survives a failure: under an address-space
    // limit (ulimit -v) that leaves less, it faulted in the middle of its
    // start. Such a limit refuses the device, with the reason, before the
    // driver is asked; once a driver has started, later devices need less.
    static bool AddressSpaceForTheDriver(std::string* error) {
        static std::atomic<bool> started{false};
        if (started.load(std::memory_order_relaxed))
            return true;
        struct rlimit limit;
        if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            started.store(true, std::memory_order_relaxed);
            return true;
        }
        unsigned long long usedKb = 0;
        if (FILE* status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, status))
                if (std::sscanf(line, "VmSize: %llu kB", &usedKb) == 1)
                    break;
            std::fclose(status);
        }
        constexpr unsigned long long kNeedMb = 400;
        const unsigned long long limitMb = static_cast<unsigned long long>(limit.rlim_cur) >> 20;
        const unsigned long long leftMb = limitMb > (usedKb >> 10) ? limitMb - (usedKb >> 10) : 0;
        if (leftMb < kNeedMb) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "the address-space limit (ulimit -v, %llu MB) leaves %llu MB, less than the GL driver "
                          "needs to start (about %llu MB)",
                          limitMb, leftMb, kNeedMb);
            *error = text;
            return false;
        }
        started.store(true, std::memory_order_relaxed);
        return true;
    }

    static bool WindowLost(const GlX11Window* window, Display* own) {
        FGlDisplayLost lost = g_displayLost.load();
        if (lost && lost(window->display)) return true;
        return own && xcb_connection_has_error(XGetXCBConnection(own));
    }

    bool Create(const GlX11Window* window, std::string* error) {
        if (!AddressSpaceForTheDriver(error))
            return false;
        auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getPlatformDisplay) {
            *error = "EGL has no eglGetPlatformDisplayEXT";
            return false;
        }
        if (window) {
            if (WindowLost(window, nullptr)) {
                *error = "the window's display was lost";
                return false;
            }
            own = XOpenDisplay(DisplayString(static_cast<Display*>(window->display)));
            if (!own) {
                *error = "no connection of its own to the window's display";
                return false;
            }
            XSetIOErrorExitHandler(own, OnOwnConnectionLost, nullptr);
            GlTestStep("display");
            display = getPlatformDisplay(EGL_PLATFORM_X11_KHR, own, nullptr);
        } else
            display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major, minor;
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
            *error = "no EGL display";
            return false;
        }
        if (window) {
            std::lock_guard<std::mutex> lock(g_x11DisplaysLock);
            ++g_x11Displays[display];
            x11 = true;
        }
        if (!eglBindAPI(EGL_OPENGL_API)) {
            *error = "EGL cannot bind OpenGL";
            return false;
        }
        EGLConfig config = EGL_NO_CONFIG_KHR;
        if (window) {
            const EGLint attrs[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                    EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
            EGLint n = 0;
            if (!eglChooseConfig(display, attrs, &config, 1, &n) || n < 1) {
                *error = "no EGL window configuration";
                return false;
            }
        }
        const EGLint ctxAttrs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                   EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                   EGL_NONE};
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, ctxAttrs);
        if (context == EGL_NO_CONTEXT) {
            const EGLint fallback[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                       EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                       EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
            context = eglCreateContext(display, config, EGL_NO_CONTEXT, fallback);
        }
        if (context == EGL_NO_CONTEXT) {
            *error = "no OpenGL compatibility context";
            return false;
        }
        if (!window) return MakeCurrent();
        if (WindowLost(window, own)) {
            *error = "the window's display was lost";
            return false;
        }
        GlTestStep("surface");
        // The driver faults making a surface on a window that is gone: the
        // window is asked for and the surface made while our connection
        // holds the server, so that no other client can destroy the window
        // (or close the connection that made it) in between.
        XGrabServer(own);
        XWindowAttributes attributes;
        const bool there = XGetWindowAttributes(own, window->window, &attributes) && !WindowLost(window, own);
        bool made = false;
        if (there) {
            surface = eglCreateWindowSurface(display, config, EGLNativeWindowType(window->window), nullptr);
            made = surface != EGL_NO_SURFACE && MakeCurrent();
        }
        XUngrabServer(own);
        XFlush(own);
        if (!there) {
            *error = "the window was gone before its surface was made";
            return false;
        }
        if (surface == EGL_NO_SURFACE) {
            *error = "no EGL surface on the window";
            return false;
        }
        return made;
    }
    bool MakeCurrent() { return eglMakeCurrent(display, surface, surface, context); }
    // The current context rasterises on the CPU (Mesa's llvmpipe, softpipe
    // or swrast): its window surface would copy each frame once more at the
    // swap, and upload it through a loop of its own that a closed connection
    // holds for up to a minute.
    static bool Software() {
        const char* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        if (!r) return false;
        for (const char* name : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"})
            if (std::strstr(r, name)) return true;
        return false;
    }
    void Destroy() {
        if (display == EGL_NO_DISPLAY) {
            CloseOwn();
            return;
        }
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
        if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
        // The surfaceless display stays initialised for the process's other
        // devices; an X11 one goes with the last context on it.
        if (x11) {
            std::lock_guard<std::mutex> lock(g_x11DisplaysLock);
            if (--g_x11Displays[display] == 0) {
                g_x11Displays.erase(display);
                eglTerminate(display);
            }
        }
        display = EGL_NO_DISPLAY;
        x11 = false;
        CloseOwn();
    }
    void CloseOwn() {
        if (own) XCloseDisplay(own);
        own = nullptr;
    }
};

// [SECTION] Waits on the driver
// Every wait on work the driver was given is bounded (see GlDevice.h): a
// driver that did not start all its threads (an address-space or process
// limit) never signals a fence, and a wait without a bound never ended.
std::atomic<FGlDriverLost> g_driverLost{nullptr};
std::atomic<bool> g_driverSilent{false};  // a driver did not answer: no device is made after that

constexpr u32 kDriverAnswerMs = 10000;
// After a stop the driver gets this much more, so that the run ends soon.
constexpr u32 kDriverAnswerAfterStopMs = 2000;
constexpr u64 kFenceSliceNs = 5000000;

u32 DriverAnswerMs() {
    // A test's shorter (or longer) bound.
    static const u32 ms = [] {
        const char* v = std::getenv("ZX_TEST_GL_DRIVER_WAIT_MS");
        const long n = v && *v ? std::strtol(v, nullptr, 10) : 0;
        return n > 0 ? u32(n) : kDriverAnswerMs;
    }();
    return ms;
}

// A test's fences the driver is taken not to signal: with
// ZX_TEST_GL_HOLD_FENCES=n, those of the frames presented after the first n.
u32 HeldFencesAfter() {
    static const u32 n = [] {
        const char* v = std::getenv("ZX_TEST_GL_HOLD_FENCES");
        return v && *v ? u32(std::strtoul(v, nullptr, 10)) : ~0u;
    }();
    return n;
}

u64 NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return u64(t.tv_sec) * 1000u + u64(t.tv_nsec) / 1000000u;
}

// Waits for the driver to signal `fence` (`held`: a test's fence that it
// never signals): true when it did. False when it did not within the bound,
// or within kDriverAnswerAfterStopMs of a stop that came first; `waitedMs`
// gets the time waited.
bool WaitFence(GLsync fence, bool held, u64* waitedMs) {
    const u64 start = NowMs();
    u64 deadline = start + DriverAnswerMs();
    bool stopSeen = false;
    GLbitfield flags = GL_SYNC_FLUSH_COMMANDS_BIT;
    for (;;) {
        if (!held) {
            const GLenum r = glClientWaitSync(fence, flags, kFenceSliceNs);
            if (r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED || r == GL_WAIT_FAILED) return true;
            flags = 0;
        } else {
            std::this_thread::sleep_for(std::chrono::nanoseconds(kFenceSliceNs));
        }
        const u64 now = NowMs();
        if (!stopSeen && StopPending()) {
            stopSeen = true;
            deadline = std::min(deadline, now + kDriverAnswerAfterStopMs);
        }
        if (now >= deadline) {
            *waitedMs = now - start;
            return false;
        }
    }
}

}  // namespace

// [SECTION] The device
class GlDeviceImpl final : public MemDevice {
public:
    GlDeviceImpl(const D9PresentParams& params, u32 behavior, const D9Caps& caps, GlX11Window* window,
                 const std::vector<D9DisplayMode>& modes, bool software)
        : MemDevice(params, behavior, caps), m_window(window), m_modes(modes), m_software(software) {}
    ~GlDeviceImpl() override {
        // Work still in flight is waited for, within the bound: a driver that
        // does not finish it would hold the context's destruction as well.
        if (!m_silent && !m_frameFences.empty()) {
            m_ctx.MakeCurrent();
            u64 waited = 0;
            if (!WaitFence(m_frameFences.back().fence, m_frameFences.back().held, &waited))
                DriverSilent("a frame", waited);
        }
        if (m_silent) {
            // Nothing more goes to the driver: its context, display and
            // connection are left as they are (see DriverSilent).
            Shutdown();
            m_image.reset();
            return;
        }
        m_ctx.MakeCurrent();
        DropFrameFences();
        Shutdown();
        m_shaders.Destroy();
        GLuint fbos[] = {m_fbo, m_readFbo, m_gammaFbo};
        glDeleteFramebuffers(3, fbos);
        GLuint textures[] = {m_gammaTex, m_gammaRampTex};
        glDeleteTextures(2, textures);
        glDeleteBuffers(1, &m_upVb);
        glDeleteBuffers(1, &m_upIb);
        glDeleteVertexArrays(1, &m_vao);
        glDeleteSamplers(D9_SAMPLER_SLOTS, m_samplers);
        glDeleteFramebuffers(1, &m_presentFbo);
        glDeleteTextures(1, &m_presentTex);
        m_driverContext = nullptr;
        m_ctx.Destroy();
        m_image.reset();
    }

    D9Result Init(std::string* error) {
        // On a software rasteriser the window shows frames put as images
        // (see BackendPresent): the context then needs no window surface,
        // and none of the driver's own traffic on the window's connection.
        // The rasteriser is known from the object's surfaceless probe, before
        // the window is touched: the driver never sees the window's
        // connection, which another client may close at any moment (the
        // driver's X11 platform then read through null replies). The image
        // makes its requests on the window layer's connection, whose loss
        // each of them survives.
        FGlDisplayLost lost = g_displayLost.load();
        if (m_window) GlTestStep("window");
        if (m_window && m_software && !std::getenv("ZX_GL_WINDOW_SURFACE")) {
            GlTestStep("image");
            m_image.reset(GlX11Image::Create(m_window->display, m_window->window, lost));
            if (!m_image && lost && lost(m_window->display)) {
                *error = "the window's display was lost";
                return D9ERR_DEVICELOST;
            }
        }
        if (m_window) GlTestStep("context");
        if (m_window && !m_image && lost && lost(m_window->display)) {
            *error = "the window's display was lost";
            return D9ERR_DEVICELOST;
        }
        // Once a driver has stopped answering, the run is ending: no device more.
        if (g_driverSilent.load()) return D9ERR_NOTAVAILABLE;
        if (!m_ctx.Create(m_image ? nullptr : m_window, error)) return D9ERR_NOTAVAILABLE;
        glGenFramebuffers(1, &m_fbo);
        glGenFramebuffers(1, &m_readFbo);
        glGenVertexArrays(1, &m_vao);
        glBindVertexArray(m_vao);
        glGenBuffers(1, &m_upVb);
        glGenBuffers(1, &m_upIb);
        glGenSamplers(D9_SAMPLER_SLOTS, m_samplers);
        glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        glProvokingVertex(GL_FIRST_VERTEX_CONVENTION);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Points: the size comes from the vertex programs; sprites replace
        // the texture coordinates of the eight stages, (0, 0) at the top left.
        glEnable(GL_PROGRAM_POINT_SIZE);
        glPointParameteri(GL_POINT_SPRITE_COORD_ORIGIN, GL_LOWER_LEFT);
        for (u32 i = 0; i < D9_STAGES; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            glTexEnvi(GL_POINT_SPRITE, GL_COORD_REPLACE, GL_TRUE);
        }
        glActiveTexture(GL_TEXTURE0);
        GLint maxTex = 0, maxSamples = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTex);
        glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
        m_caps.maxTextureWidth = m_caps.maxTextureHeight = u32(std::min(maxTex, 16384));
        m_maxSamples = u32(maxSamples);
        m_shaders.Init();
        TagContext();
        if (!DriverAnswers()) return D9ERR_NOTAVAILABLE;
        return InitDevice();
    }

    // A clear of one pixel, waited for: a driver that cannot run the work it
    // is given (it could not start all its threads) is found here, before
    // anything waits on it without a bound.
    bool DriverAnswers() {
        GLuint rb = 0, fb = 0;
        glGenRenderbuffers(1, &rb);
        glBindRenderbuffer(GL_RENDERBUFFER, rb);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 1, 1);
        glGenFramebuffers(1, &fb);
        glBindFramebuffer(GL_FRAMEBUFFER, fb);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        u64 waited = 0;
        const bool answered = !fence || WaitFence(fence, false, &waited);
        if (fence) glDeleteSync(fence);
        if (!answered) {
            DriverSilent("its first work", waited);
            return false;
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
        glDeleteFramebuffers(1, &fb);
        glDeleteRenderbuffers(1, &rb);
        return true;
    }

    // The driver did not finish work it was given within the bound: the
    // device is lost, and nothing more goes to the driver, whose context is
    // left as it is (its destruction would wait for that work too). The
    // first time in the process one line says so and the program's handler
    // ends the run.
    void DriverSilent(const char* what, u64 waitedMs) {
        m_silent = true;
        m_lost = LostLost;
        if (g_driverSilent.exchange(true)) return;
        LogPrintf(LOG_ERROR, "GlDevice: the GL driver did not finish %s within %.1f s; the device is lost", what,
                  double(waitedMs) / 1000.0);
        if (FGlDriverLost handler = g_driverLost.load()) handler();
    }
    std::atomic<bool> m_silent{false};

    // Several devices may live on one thread, and the program may make other
    // contexts current between any two calls: each call works in its own
    // context. Asking EGL costs a system call in the dispatch library, so the
    // context carries the device's address as its debug-callback parameter, a
    // value only this device puts there: reading it back names the context
    // current on the thread (none current: nothing is read). Where the
    // driver cannot keep the parameter, EGL is asked every time.
    // Cheaper still where the driver's dispatch library names the thread's
    // context itself (Mesa's _glapi_get_context: a thread-local read, where
    // the tag's read-back takes the driver's debug lock): the context is ours
    // while that name is the one our context had when it was made, as no
    // other living context can have the same.
    // The usual case (ours current, nothing doomed) decided inline.
    void Current() {
        if (!m_driverContext || m_driverContextOfThread() != m_driverContext) MakeOursCurrent();
        // A plain read first: the exchange is a locked instruction, and
        // releases on other threads are rare (a flag set just now is seen
        // at a later call).
        if (m_hasDoomed.load(std::memory_order_relaxed)) TakeDoomed();
    }
    [[gnu::noinline]] void MakeOursCurrent() {
        if (!m_tagged || CurrentTag() != this) {
            if (eglGetCurrentContext() != m_ctx.context) m_ctx.MakeCurrent();
        }
    }
    [[gnu::noinline]] void TakeDoomed() {
        if (m_hasDoomed.exchange(false)) DeleteDoomed();
    }
    using DriverContextFn = void* (*)();
    static DriverContextFn DriverContextOfThread() {
        static const DriverContextFn fn = [] {
            void* lib = dlopen("libglapi.so.0", RTLD_NOW | RTLD_NOLOAD);
            return lib ? reinterpret_cast<DriverContextFn>(dlsym(lib, "_glapi_get_context")) : nullptr;
        }();
        return fn;
    }
    void* m_driverContext = nullptr;
    DriverContextFn m_driverContextOfThread = nullptr;  // DriverContextOfThread() where m_driverContext is set
    static const void* CurrentTag() {
        void* tag = nullptr;
        glGetPointerv(GL_DEBUG_CALLBACK_USER_PARAM, &tag);
        return tag;
    }
    static void GLAPIENTRY QuietDebug(GLenum, GLenum, GLuint, GLenum, GLsizei, const GLchar*, const void*) {}
    void TagContext() {
        while (glGetError() != GL_NO_ERROR) {}
        glDebugMessageCallback(QuietDebug, this);
        m_tagged = CurrentTag() == this && glGetError() == GL_NO_ERROR;
        // Only where the dispatch library names our context (the one EGL has
        // current here) and no other.
        DriverContextFn driver = DriverContextOfThread();
        m_driverContext = driver && m_tagged && eglGetCurrentContext() == m_ctx.context ? driver() : nullptr;
        m_driverContextOfThread = driver;
    }
    bool m_tagged = false;

    GlDriverInfo Info() {
        Current();
        GlDriverInfo info{};
        std::snprintf(info.renderer, sizeof info.renderer, "%s", (const char*)glGetString(GL_RENDERER));
        std::snprintf(info.version, sizeof info.version, "%s", (const char*)glGetString(GL_VERSION));
        info.maxTextureSize = m_caps.maxTextureWidth;
        info.maxSamples = m_maxSamples;
        info.glObjects = m_glObjects + i32(m_shaders.TranslatedCount());
        info.framesInFlight = u32(m_frameFences.size());
        info.framesInFlightMax = m_framesInFlightMax;
        info.windowPresent = !m_window ? GLPRESENT_NONE
                             : m_image ? (m_image->SharedMemory() ? GLPRESENT_SHARED_IMAGE : GLPRESENT_IMAGE)
                                       : GLPRESENT_SWAP;
        info.pacedRate = m_pacedRate;
        info.pacedWaits = m_pacedWaits;
        info.framesTurned = m_framesTurned;
        info.framesFilled = m_framesFilled;
        info.framesNowhere = m_framesNowhere;
        return info;
    }

    // --- resources
    D9Result BackendCreate(MemTracked* object) override {
        if (m_silent) return D9_OK;  // no GL object: the device is lost
        Current();
        if (auto* s = dynamic_cast<MemSurface*>(object)) return CreateSurface(s);
        if (auto* t = dynamic_cast<MemTexture*>(object)) return CreateTexture(t, GL_TEXTURE_2D, t->m_width, t->m_height, t->m_levels, t->m_format, t->m_pool, t->m_usage);
        if (auto* c = dynamic_cast<MemCubeTexture*>(object)) return CreateTexture(c, GL_TEXTURE_CUBE_MAP, c->m_width, c->m_height, c->m_levels, c->m_format, c->m_pool, c->m_usage);
        if (auto* vb = dynamic_cast<MemVertexBuffer*>(object)) return CreateBuffer(vb, vb->m_bytes);
        if (auto* ib = dynamic_cast<MemIndexBuffer*>(object)) return CreateBuffer(ib, ib->m_bytes);
        if (dynamic_cast<MemQuery*>(object)) {
            glGenQueries(1, &object->m_backendName);
            ++m_glObjects;
            return D9_OK;
        }
        if (auto* vs = dynamic_cast<MemVertexShader*>(object)) return m_shaders.Compile(object->m_serial, vs->m_tokens, true);
        if (auto* ps = dynamic_cast<MemPixelShader*>(object)) return m_shaders.Compile(object->m_serial, ps->m_tokens, false);
        return D9_OK;
    }

    // GL names to delete; releases on other threads leave theirs here for the
    // device's thread, which deletes them at its next call.
    struct Doomed {
        MemTracked::Kind kind;
        GLuint name;  // the GL name, or the serial of a shader
        bool renderbuffer;
    };

    void BackendDestroy(MemTracked* object) override {
        bool shader = object->m_kind == MemTracked::KindVertexShader || object->m_kind == MemTracked::KindPixelShader;
        if (!object->m_backendName && !shader) return;
        Doomed d = {object->m_kind, shader ? object->m_serial : object->m_backendName,
                    object->m_backendAux == kRenderbuffer};
        object->m_backendName = 0;
        if (m_silent) return;
        if (ThreadSerial() != m_thread) {
            // Shaders are found by their object: forget the pointer now, delete later.
            std::lock_guard<std::mutex> lock(m_doomedLock);
            m_doomed.push_back(d);
            m_hasDoomed = true;
            return;
        }
        Current();
        Delete(d);
    }

    void Delete(const Doomed& d) {
        if (d.name == m_backKnown.name) ForgetBackColour();
        if (d.kind == MemTracked::KindSurface || d.kind == MemTracked::KindTexture)
            std::erase_if(m_stencilKnown, [&](const auto& known) {
                return u32(known.first) == d.name && ((known.first >> 32) & 1) == u64(d.renderbuffer);
            });
        switch (d.kind) {
        case MemTracked::KindSurface:
            if (d.renderbuffer) glDeleteRenderbuffers(1, &d.name);
            else glDeleteTextures(1, &d.name);
            --m_glObjects;
            break;
        case MemTracked::KindTexture:
        case MemTracked::KindCubeTexture: {
            auto view = m_srgbViews.find(d.name);
            if (view != m_srgbViews.end()) {
                for (u32 i = 0; i < D9_SAMPLER_SLOTS; ++i) if (m_units[i].name == view->second) InvalidateUnit(i);
                glDeleteTextures(1, &view->second);
                m_srgbViews.erase(view);
            }
            glDeleteTextures(1, &d.name);
            --m_glObjects;
            break;
        }
        case MemTracked::KindVertexBuffer:
        case MemTracked::KindIndexBuffer:
            glDeleteBuffers(1, &d.name);
            m_fvfLayoutValid = m_vsInputsValid = false;
            --m_glObjects;
            break;
        case MemTracked::KindVertexShader:
        case MemTracked::KindPixelShader:
            m_shaders.Forget(d.name);  // the serial
            return;
        case MemTracked::KindQuery:
            if (m_activeQuery == d.name) {
                glEndQuery(GL_SAMPLES_PASSED);
                m_activeQuery = 0;
            }
            glDeleteQueries(1, &d.name);
            --m_glObjects;
            break;
        default: break;
        }
        for (auto& a : m_attached) if (a.name == d.name) a = Attach{};
        for (u32 i = 0; i < D9_SAMPLER_SLOTS; ++i) if (m_units[i].name == d.name) InvalidateUnit(i);
    }

    void DeleteDoomed() {
        std::vector<Doomed> doomed;
        {
            std::lock_guard<std::mutex> lock(m_doomedLock);
            doomed.swap(m_doomed);
        }
        for (const Doomed& d : doomed) Delete(d);
    }

    static constexpr u32 kRenderbuffer = 1;

    D9Result CreateSurface(MemSurface* s) {
        const D9SurfaceDesc& d = s->m_desc;
        if (s->m_container || d.pool == D9POOL_SYSTEMMEM || d.pool == D9POOL_SCRATCH) return D9_OK;
        GlFormat f;
        if (!GlFormatOf(d.format, &f, (d.usage & D9USAGE_RENDERTARGET) != 0) || f.compressed) return D9ERR_NOTAVAILABLE;
        while (glGetError() != GL_NO_ERROR) {}
        u32 samples = SamplesOf(d);
        if ((d.usage & D9USAGE_DEPTHSTENCIL) || samples > 1) {
            glGenRenderbuffers(1, &s->m_backendName);
            ++m_glObjects;
            s->m_backendAux = kRenderbuffer;
            glBindRenderbuffer(GL_RENDERBUFFER, s->m_backendName);
            if (samples > 1)
                glRenderbufferStorageMultisample(GL_RENDERBUFFER, GLsizei(samples), f.internal, GLsizei(d.width), GLsizei(d.height));
            else
                glRenderbufferStorage(GL_RENDERBUFFER, f.internal, GLsizei(d.width), GLsizei(d.height));
        } else {
            glGenTextures(1, &s->m_backendName);
            ++m_glObjects;
            glBindTexture(GL_TEXTURE_2D, s->m_backendName);
            InvalidateUnit(0);
            glTexStorage2D(GL_TEXTURE_2D, 1, f.internal, GLsizei(d.width), GLsizei(d.height));
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        }
        return glGetError() == GL_OUT_OF_MEMORY ? D9ERR_OUTOFVIDEOMEMORY : D9_OK;
    }

    // Eight-bit storage of the bound 2D texture kept in an X window's B, G,
    // R, A byte order where the driver offers it: the unsized format lets the
    // driver take the order of the pixels it is given (Mesa then stores
    // B8G8R8A8), and a read in that order copies rows as they are, where
    // from RGBA8 storage it converts every pixel. For the window-sized
    // target of a present only, which is blitted into: targets drawn into
    // stay RGBA8, as llvmpipe draws some shaders into B8G8R8A8 targets
    // through a rasteriser of its own that gets their colours wrong.
    static void BgraStorage(u32 w, u32 h) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(w), GLsizei(h), 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    }
    // Whether the bound framebuffer's colour is stored in B, G, R, A byte
    // order (the driver's preferred read says so), to be read as it is.
    static bool ReadsAsBgra() {
        GLint format = 0, type = 0;
        glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &format);
        glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &type);
        return format == GL_BGRA && (type == GL_UNSIGNED_BYTE || type == GL_UNSIGNED_INT_8_8_8_8_REV);
    }

    template <class T>
    D9Result CreateTexture(T* t, GLenum target, u32 w, u32 h, u32 levels, u32 format, u32 pool, u32 usage) {
        if (pool == D9POOL_SYSTEMMEM || pool == D9POOL_SCRATCH) return D9_OK;
        GlFormat f;
        if (!GlFormatOf(format, &f, (usage & D9USAGE_RENDERTARGET) != 0)) return D9ERR_NOTAVAILABLE;
        while (glGetError() != GL_NO_ERROR) {}
        glGenTextures(1, &t->m_backendName);
        ++m_glObjects;
        glBindTexture(target, t->m_backendName);
        InvalidateUnit(0);
        u32 glLevels = levels;
        if (usage & D9USAGE_AUTOGENMIPMAP) {
            glLevels = 1;
            for (u32 x = std::max(w, h); x > 1; x /= 2) ++glLevels;
        }
        glTexStorage2D(target, GLsizei(glLevels), f.internal, GLsizei(w), GLsizei(h));
        glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, GLint(glLevels - 1));
        glTexParameteriv(target, GL_TEXTURE_SWIZZLE_RGBA, f.swizzle);
        if (f.format == GL_DEPTH_STENCIL) glTexParameteri(target, GL_DEPTH_STENCIL_TEXTURE_MODE, GL_DEPTH_COMPONENT);
        if (glGetError() == GL_OUT_OF_MEMORY) return D9ERR_OUTOFVIDEOMEMORY;
        if (!(usage & (D9USAGE_RENDERTARGET | D9USAGE_DEPTHSTENCIL))) UploadAll(t);
        return D9_OK;
    }

    template <class B>
    D9Result CreateBuffer(B* b, const std::vector<u8>& bytes) {
        glGenBuffers(1, &b->m_backendName);
        ++m_glObjects;
        glBindBuffer(GL_COPY_WRITE_BUFFER, b->m_backendName);
        glBufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(bytes.size()), bytes.data(),
                     (b->m_desc.usage & D9USAGE_DYNAMIC) ? GL_STREAM_DRAW : GL_STATIC_DRAW);
        return D9_OK;
    }

    // Uploads one level of a texture (or a stand-alone surface) from its bytes.
    void Upload(MemSurface* s) {
        const D9SurfaceDesc& d = s->m_desc;
        GLuint name;
        GLenum target, bindTarget;
        GLint level = 0;
        if (s->m_container) {
            auto* owner = dynamic_cast<MemTracked*>(s->m_container);
            name = owner->m_backendName;
            bool cube = dynamic_cast<MemCubeTexture*>(s->m_container) != nullptr;
            target = cube ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + s->m_face : GL_TEXTURE_2D;
            bindTarget = cube ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D;
            level = GLint(s->m_level);
        } else {
            name = s->m_backendName;
            target = bindTarget = GL_TEXTURE_2D;
            if (s->m_backendAux == kRenderbuffer) return;
        }
        if (!name) return;
        GlFormat f;
        if (!GlFormatOf(d.format, &f) || f.format == GL_DEPTH_STENCIL || f.format == GL_DEPTH_COMPONENT) return;
        glBindTexture(bindTarget, name);
        InvalidateUnit(0);
        if (f.compressed) {
            glCompressedTexSubImage2D(target, level, 0, 0, GLsizei(d.width), GLsizei(d.height), f.internal,
                                      GLsizei(s->m_bits.size()), s->m_bits.data());
        } else if (f.a4l4) {
            std::vector<u8> wide(size_t(d.width) * d.height * 2);
            for (size_t y = 0; y < d.height; ++y)
                for (size_t x = 0; x < d.width; ++x) {
                    u8 v = s->m_bits[y * s->m_pitch + x];
                    wide[(y * d.width + x) * 2] = u8((v & 0xF) * 17);
                    wide[(y * d.width + x) * 2 + 1] = u8((v >> 4) * 17);
                }
            glTexSubImage2D(target, level, 0, 0, GLsizei(d.width), GLsizei(d.height), f.format, f.type, wide.data());
        } else {
            u32 bpp = D9GetFormatInfo(d.format).bitsPerPixel / 8;
            glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(s->m_pitch / bpp));
            glTexSubImage2D(target, level, 0, 0, GLsizei(d.width), GLsizei(d.height), f.format, f.type, s->m_bits.data());
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        }
    }

    template <class T>
    void UploadAll(T* t) {
        // Render targets hold their pixels in GL; their bytes are not newer.
        if (t->m_usage & (D9USAGE_RENDERTARGET | D9USAGE_DEPTHSTENCIL)) return;
        for (u32 f = 0; f < t->m_faces; ++f)
            for (u32 l = 0; l < t->m_levels; ++l) Upload(t->Level(f, l));
        if (t->m_usage & D9USAGE_AUTOGENMIPMAP) {
            GLenum target = t->m_faces == 6 ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D;
            glBindTexture(target, t->m_backendName);
            InvalidateUnit(0);
            glGenerateMipmap(target);
        }
        m_boundDirty = true;
    }

    void BackendSurfaceLock(MemSurface* s, u32) override {
        if (m_silent) return;
        Current();
        // Render targets and depth buffers hold their pixels in GL: bring them to the bytes first.
        if (s->m_desc.usage & (D9USAGE_RENDERTARGET | D9USAGE_DEPTHSTENCIL)) ReadBack(s, s);
    }

    void BackendSurfaceUnlock(MemSurface* s) override {
        if (m_silent) return;
        Current();
        ForgetBackColour();
        if (s->m_container) {
            MemTextureView v = MemViewTexture(dynamic_cast<ID9BaseTexture*>(s->m_container));
            Upload(s);
            if ((v.usage & D9USAGE_AUTOGENMIPMAP) && v.Tracked()->m_backendName) {
                GLenum target = v.faces == 6 ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D;
                glBindTexture(target, v.Tracked()->m_backendName);
                InvalidateUnit(0);
                glGenerateMipmap(target);
            }
        } else {
            Upload(s);
        }
        m_boundDirty = true;
    }

    void BackendTextureDirty(MemTracked* t) override {
        if (m_silent) return;
        Current();
        ForgetBackColour();
        if (auto* tex = dynamic_cast<MemTexture*>(t)) UploadAll(tex);
        if (auto* cube = dynamic_cast<MemCubeTexture*>(t)) UploadAll(cube);
    }

    void BackendBufferUnlock(MemTracked* b, u32 offset, u32 size, u32 flags) override {
        if (m_silent) return;
        Current();
        const std::vector<u8>* bytes = nullptr;
        u32 usage = 0;
        if (auto* vb = dynamic_cast<MemVertexBuffer*>(b)) bytes = &vb->m_bytes, usage = vb->m_desc.usage;
        if (auto* ib = dynamic_cast<MemIndexBuffer*>(b)) bytes = &ib->m_bytes, usage = ib->m_desc.usage;
        if (!bytes || !b->m_backendName) return;
        glBindBuffer(GL_COPY_WRITE_BUFFER, b->m_backendName);
        if (flags & D9LOCK_DISCARD) {
            // A new store, so that draws still reading the old one are not waited for.
            glBufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(bytes->size()), bytes->data(),
                         (usage & D9USAGE_DYNAMIC) ? GL_STREAM_DRAW : GL_STATIC_DRAW);
        } else {
            glBufferSubData(GL_COPY_WRITE_BUFFER, offset, size, bytes->data() + offset);
        }
    }

    // --- targets
    struct Attach {
        GLuint name = 0;
        GLenum target = 0;
        GLint level = 0;
    };
    Attach m_attached[5];  // 4 colour targets, depth

    Attach LocOf(ID9Surface* surface) {
        Attach a;
        auto* s = dynamic_cast<MemSurface*>(surface);
        if (!s) return a;
        if (s->m_container) {
            auto* owner = dynamic_cast<MemTracked*>(s->m_container);
            a.name = owner->m_backendName;
            a.target = dynamic_cast<MemCubeTexture*>(s->m_container) ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + s->m_face
                                                                      : GL_TEXTURE_2D;
            a.level = GLint(s->m_level);
        } else {
            a.name = s->m_backendName;
            a.target = s->m_backendAux == kRenderbuffer ? GL_RENDERBUFFER : GL_TEXTURE_2D;
        }
        return a;
    }

    static void AttachTo(GLenum fbTarget, GLenum point, const Attach& a) {
        if (a.target == GL_RENDERBUFFER)
            glFramebufferRenderbuffer(fbTarget, point, GL_RENDERBUFFER, a.name);
        else
            glFramebufferTexture2D(fbTarget, point, a.target ? a.target : GL_TEXTURE_2D, a.name, a.level);
    }

    // The GL sample count a surface gets (1 without multisampling).
    u32 SamplesOf(const D9SurfaceDesc& d) const {
        u32 samples = d.multiSampleType == D9MULTISAMPLE_NONMASKABLE ? 2u << std::min<u32>(d.multiSampleQuality, 3)
                                                                     : d.multiSampleType;
        samples = std::min(samples, m_maxSamples);
        return samples > 1 ? samples : 1;
    }
    u32 SamplesOf(ID9Surface* s) const {
        D9SurfaceDesc d;
        s->GetDesc(&d);
        return SamplesOf(d);
    }

    static GLenum DepthPoint(ID9Surface* ds) {
        D9SurfaceDesc d;
        ds->GetDesc(&d);
        return D9GetFormatInfo(d.format).stencil ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT;
    }

    // What the stencil of a depth-stencil buffer holds, where it holds one
    // value everywhere. A depth clear has to keep the stencil: the software
    // rasteriser then reads and writes back every pixel, at several times the
    // cost of a fill. Where the stencil is known, the depth clear clears it
    // to the value it holds, which is a fill and leaves the same bytes. A
    // buffer is known after a stencil clear of all of it (a new one gets one,
    // see MemDevice::ClearNewDepthStencil); a draw that may write its stencil
    // (an operation other than KEEP under a write mask) or a copy into it
    // makes it unknown. Keyed by StencilKey.
    std::unordered_map<u64, u8> m_stencilKnown;
    static u64 StencilKey(const Attach& a) {
        return u64(a.name) | (u64(a.target == GL_RENDERBUFFER) << 32) | (u64(u32(a.level)) << 33);
    }
    // Whether a draw with the current states may change a stencil value.
    bool WritesStencil() const {
        const u32* rs = m_rs;
        if (!rs[D9RS_STENCILENABLE] || !(rs[D9RS_STENCILWRITEMASK] & 0xFF)) return false;
        auto keeps = [&](u32 fail, u32 zfail, u32 pass) {
            return rs[fail] == D9STENCILOP_KEEP && rs[zfail] == D9STENCILOP_KEEP && rs[pass] == D9STENCILOP_KEEP;
        };
        if (!keeps(D9RS_STENCILFAIL, D9RS_STENCILZFAIL, D9RS_STENCILPASS)) return true;
        return rs[D9RS_TWOSIDEDSTENCILMODE] && !keeps(D9RS_CCW_STENCILFAIL, D9RS_CCW_STENCILZFAIL, D9RS_CCW_STENCILPASS);
    }
    void ForgetStencil(ID9Surface* ds) {
        if (!m_stencilKnown.empty()) m_stencilKnown.erase(StencilKey(LocOf(ds)));
    }

    // The colour the back buffer holds where it holds one everywhere: its
    // last write was a clear of all of it. Such a frame (a window cleared and
    // shown, as a loading or paused screen is) is put into the window image
    // as that colour without a read-back (see PresentImage), and the software
    // rasteriser, which keeps whole clears pending until something reads or
    // draws, then never runs them. Known after a clear of all of the back
    // buffer (eight-bit formats only, whose bytes are the clear's colour);
    // any other write that may reach it makes it unknown: a draw, a copy, an
    // upload, a clear of a part, a reset, and the deletion of a GL object of
    // its name (names come again).
    struct KnownColour {
        GLuint name = 0;
        GLenum target = 0;
        u32 pixel = 0;  // as the window image holds it: 0xAARRGGBB
        bool valid = false;
    } m_backKnown;
    void ForgetBackColour() { m_backKnown.valid = false; }
    bool BackColourKnown() {
        if (!m_backKnown.valid || !m_backBuffer) return false;
        Attach bb = LocOf(m_backBuffer);
        return bb.name == m_backKnown.name && bb.target == m_backKnown.target;
    }
    // A clear of the bound targets with `color` (a target clear): the back
    // buffer, where bound, becomes known when all of it was cleared.
    void NoteBackBufferClear(u32 count, u32 color) {
        for (u32 i = 0; i < 4; ++i) {
            if (!m_backBuffer || m_renderTargets[i] != m_backBuffer || !m_attached[i].name) continue;
            const D9SurfaceDesc& d = m_backBuffer->m_desc;
            const D9Viewport& vp = m_viewport;
            const bool whole = count == 0 && vp.x == 0 && vp.y == 0 && vp.width >= d.width && vp.height >= d.height;
            if (!whole || (d.format != D9FMT_A8R8G8B8 && d.format != D9FMT_X8R8G8B8)) {
                ForgetBackColour();
                return;
            }
            m_backKnown = {m_attached[i].name, m_attached[i].target,
                           d.format == D9FMT_X8R8G8B8 ? color | 0xFF000000u : color, true};
            return;
        }
    }
    u32 m_framesFilled = 0;

    void BindTargets() {
        glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
        GLenum buffers[4];
        u32 count = 0;
        for (u32 i = 0; i < 4; ++i) {
            Attach a = LocOf(m_renderTargets[i]);
            if (a.name != m_attached[i].name || a.target != m_attached[i].target || a.level != m_attached[i].level) {
                AttachTo(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, a);
                m_attached[i] = a;
            }
            buffers[i] = a.name ? GL_COLOR_ATTACHMENT0 + i : GL_NONE;
            if (a.name) count = i + 1;
        }
        glDrawBuffers(GLsizei(count ? count : 1), buffers);
        // GL needs one sample count over the framebuffer; a depth buffer that
        // does not match the colour target is left off (D3D leaves that case undefined).
        Attach d = LocOf(m_depthStencil);
        if (m_depthStencil && m_renderTargets[0] && SamplesOf(m_depthStencil) != SamplesOf(m_renderTargets[0]))
            d = Attach{};
        GLenum point = m_depthStencil ? DepthPoint(m_depthStencil) : GL_DEPTH_STENCIL_ATTACHMENT;
        if (d.name != m_attached[4].name || point != m_depthPoint) {
            Attach none;
            AttachTo(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, none);
            if (d.name) AttachTo(GL_FRAMEBUFFER, point, d);
            m_attached[4] = d;
            m_depthPoint = point;
        }
    }

    // --- clear
    D9Result BackendClear(u32 count, const D9Rect* rects, u32 flags, u32 color, float z, u32 stencil) override {
        Current();
        if (IsLost()) return D9_OK;
        BindTargets();
        // The clear leaves all masks open: the next draw sets them again.
        m_colorMaskDirty = m_depthMaskDirty = true;
        m_appliedSerial = ~0u;
        // It also attached its own targets: the next draw attaches its
        // targets again even when they are those of the draw before.
        m_applied = false;
        float c[4];
        ColorToFloats(color, c);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glDepthMask(GL_TRUE);
        glStencilMask(0xFF);
        glClearColor(c[0], c[1], c[2], c[3]);
        glClearDepth(z);
        glClearStencil(GLint(stencil & 0xFF));
        GLbitfield mask = 0;
        if (flags & D9CLEAR_TARGET) mask |= GL_COLOR_BUFFER_BIT;
        if ((flags & D9CLEAR_ZBUFFER) && m_depthStencil) mask |= GL_DEPTH_BUFFER_BIT;
        if ((flags & D9CLEAR_STENCIL) && m_depthStencil) mask |= GL_STENCIL_BUFFER_BIT;
        // The stencil a depth clear keeps, where it holds one value: cleared
        // to that value (see m_stencilKnown). A stencil clear of the whole
        // buffer makes it known; of a part, known only where the value is the
        // one it held.
        std::unordered_map<u64, u8>::iterator known = m_stencilKnown.end();
        bool whole = false;
        if (m_depthStencil && m_attached[4].name && m_depthPoint == GL_DEPTH_STENCIL_ATTACHMENT) {
            known = m_stencilKnown.find(StencilKey(m_attached[4]));
            if ((mask & GL_DEPTH_BUFFER_BIT) && !(mask & GL_STENCIL_BUFFER_BIT) && known != m_stencilKnown.end()) {
                glClearStencil(known->second);
                mask |= GL_STENCIL_BUFFER_BIT;
            } else if (mask & GL_STENCIL_BUFFER_BIT) {
                D9SurfaceDesc dd;
                m_depthStencil->GetDesc(&dd);
                whole = count == 0 && m_viewport.x == 0 && m_viewport.y == 0 && m_viewport.width >= dd.width &&
                        m_viewport.height >= dd.height;
                if (!whole && known != m_stencilKnown.end() && known->second != u8(stencil & 0xFF))
                    m_stencilKnown.erase(known);
            }
        }
        if (whole) m_stencilKnown[StencilKey(m_attached[4])] = u8(stencil & 0xFF);
        if (mask & GL_COLOR_BUFFER_BIT) NoteBackBufferClear(count, color);
        glEnable(GL_SCISSOR_TEST);
        // Without rectangles the clear covers the viewport; rectangles are clipped to it.
        const D9Viewport& vp = m_viewport;
        D9Rect view = {i32(vp.x), i32(vp.y), i32(vp.x + vp.width), i32(vp.y + vp.height)};
        u32 n = count ? count : 1;
        for (u32 i = 0; i < n; ++i) {
            D9Rect r = count ? rects[i] : view;
            r.left = std::max(r.left, view.left), r.top = std::max(r.top, view.top);
            r.right = std::min(r.right, view.right), r.bottom = std::min(r.bottom, view.bottom);
            if (r.left >= r.right || r.top >= r.bottom) continue;
            glScissor(r.left, r.top, r.right - r.left, r.bottom - r.top);
            glClear(mask);
        }
        glDisable(GL_SCISSOR_TEST);
        return D9_OK;
    }

    // --- copies
    // Alpha one over a rectangle of the bound draw framebuffer.
    void FillOpaqueAlpha(i32 x, i32 y, i32 w, i32 h) {
        glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_TRUE);
        glClearColor(0, 0, 0, 1);
        glEnable(GL_SCISSOR_TEST);
        glScissor(x, y, w, h);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        m_colorMaskDirty = true;
    }

    void ReadBack(MemSurface* src, MemSurface* dst) {
        ReadBackTo(src, dst->m_desc.format, dst->m_desc.width, dst->m_desc.height, dst->m_bits.data(), dst->m_pitch);
    }

    // src's pixels as a surface of format, w x h takes them, into rows pitch bytes apart.
    bool ReadBackTo(MemSurface* src, u32 format, u32 w, u32 h, u8* bits, u32 pitch) {
        GlFormat f;
        if (!GlFormatOf(format, &f) || f.compressed) return false;
        Attach a = LocOf(src);
        if (!a.name) return false;
        // Colour through the colour attachment; a lockable depth buffer (D16_LOCKABLE) through the depth one.
        bool depth = f.format == GL_DEPTH_COMPONENT || f.format == GL_DEPTH_STENCIL;
        if (depth && format != D9FMT_D16_LOCKABLE) return false;
        GLenum point = depth ? GL_DEPTH_ATTACHMENT : GL_COLOR_ATTACHMENT0;
        glBindFramebuffer(GL_READ_FRAMEBUFFER, m_readFbo);
        AttachTo(GL_READ_FRAMEBUFFER, point, a);
        glReadBuffer(depth ? GL_NONE : GL_COLOR_ATTACHMENT0);
        u32 bpp = D9GetFormatInfo(format).bitsPerPixel / 8;
        glPixelStorei(GL_PACK_ROW_LENGTH, GLint(pitch / bpp));
        // X formats read their unused channel as opaque. Eight-bit BGRA comes
        // as RGBA bytes, turned here (see SwapRedBlueRows).
        bool turn = format == D9FMT_A8R8G8B8 || format == D9FMT_X8R8G8B8;
        if (turn) {
            glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, bits);
            SwapRedBlueRows(bits, pitch, w, h, format == D9FMT_X8R8G8B8 ? 0xFF000000u : 0);
        } else {
            glReadPixels(0, 0, GLsizei(w), GLsizei(h), f.format, f.type, bits);
            if (StoresUnusedAlpha(format)) {
                const u16 top = format == D9FMT_X1R5G5B5 ? 0x8000 : 0xF000;
                for (u32 y = 0; y < h; ++y) {
                    u8* row = bits + size_t(y) * pitch;
                    for (u32 x = 0; x < w; ++x) {
                        u16 v;
                        std::memcpy(&v, row + x * 2, 2);
                        v = u16(v | top);
                        std::memcpy(row + x * 2, &v, 2);
                    }
                }
            }
        }
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        Attach none;
        AttachTo(GL_READ_FRAMEBUFFER, point, none);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, m_fbo);
        return true;
    }

    D9Result BackendReadTarget(MemSurface* src, void* bits, u32 pitch) override {
        if (m_silent) return D9ERR_DEVICELOST;
        Current();
        const u32 format = src->m_desc.format;
        if (D9GetFormatInfo(format).depth) return D9ERR_NOTAVAILABLE;
        return ReadBackTo(src, format, src->m_desc.width, src->m_desc.height, static_cast<u8*>(bits), pitch)
                   ? D9_OK
                   : D9ERR_NOTAVAILABLE;
    }

    D9Result BackendCopySurface(MemSurface* src, const D9Rect* srcRect, MemSurface* dst, const D9Rect* dstRect,
                                u32 filter, bool toCpu) override {
        if (m_silent) return D9ERR_DEVICELOST;
        Current();
        if (toCpu) {
            ReadBack(src, dst);
            return D9_OK;
        }
        ForgetBackColour();
        Attach s = LocOf(src), d = LocOf(dst);
        if (!s.name || !d.name) return D9ERR_INVALIDCALL;
        D9Rect sr = srcRect ? *srcRect : D9Rect{0, 0, i32(src->m_desc.width), i32(src->m_desc.height)};
        D9Rect dr = dstRect ? *dstRect : D9Rect{0, 0, i32(dst->m_desc.width), i32(dst->m_desc.height)};
        bool depth = (src->m_desc.usage & D9USAGE_DEPTHSTENCIL) != 0;
        GLenum point = depth ? DepthPoint(src) : GL_COLOR_ATTACHMENT0;
        if (depth) ForgetStencil(dst);
        GLuint drawFbo = 0;
        glGenFramebuffers(1, &drawFbo);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, m_readFbo);
        AttachTo(GL_READ_FRAMEBUFFER, point, s);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, drawFbo);
        AttachTo(GL_DRAW_FRAMEBUFFER, point, d);
        glDisable(GL_SCISSOR_TEST);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glBlitFramebuffer(sr.left, sr.top, sr.right, sr.bottom, dr.left, dr.top, dr.right, dr.bottom,
                          depth ? GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT : GL_COLOR_BUFFER_BIT,
                          (filter == D9TEXF_LINEAR && !depth) ? GL_LINEAR : GL_NEAREST);
        // The copy took the source's stored alpha, which means nothing: opaque instead.
        if (!depth && StoresUnusedAlpha(src->m_desc.format))
            FillOpaqueAlpha(dr.left, dr.top, dr.right - dr.left, dr.bottom - dr.top);
        Attach none;
        AttachTo(GL_READ_FRAMEBUFFER, point, none);
        glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
        glDeleteFramebuffers(1, &drawFbo);
        m_applied = false;
        m_lastDraw.valid = false;
        return D9_OK;
    }

    // --- present and reset
    D9Result BackendPresent() override {
        Current();
        if (m_window && !m_presentedOnce) {
            m_presentedOnce = true;
            GlTestStep("present");
        }
        if (m_image) return PresentImage();
        if (m_ctx.surface == EGL_NO_SURFACE) return PaceHeadlessFrame() ? D9_OK : D9ERR_DEVICELOST;
        // A swap on a connection the server has closed never returns (the
        // software rasteriser's image upload retries it): not begun once the
        // program knows. (One already under way when the connection breaks
        // spins for many seconds before it gives up.)
        if (m_window && GlContext::WindowLost(m_window, m_ctx.own)) return D9ERR_DEVICELOST;
        // The window's row 0 is its bottom row: mirror while copying. A gamma
        // ramp (full screen only, as on the original) goes through a copy.
        EGLint w = 0, h = 0;
        eglQuerySurface(m_ctx.display, m_ctx.surface, EGL_WIDTH, &w);
        eglQuerySurface(m_ctx.display, m_ctx.surface, EGL_HEIGHT, &h);
        bool gamma = !m_params.windowed && !IdentityRamp(m_gamma) && GammaTarget(w, h);
        Attach bb = LocOf(m_backBuffer);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, m_readFbo);
        AttachTo(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, bb);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, gamma ? m_gammaFbo : 0);
        glDisable(GL_SCISSOR_TEST);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        i32 bw = i32(m_params.backBufferWidth), bh = i32(m_params.backBufferHeight);
        glBlitFramebuffer(0, 0, bw, bh, 0, h, w, 0, GL_COLOR_BUFFER_BIT, (w == bw && h == bh) ? GL_NEAREST : GL_LINEAR);
        if (!gamma && StoresUnusedAlpha(m_backBuffer)) FillOpaqueAlpha(0, 0, w, h);
        Attach none;
        AttachTo(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, none);
        if (gamma) DrawThroughRamp(w, h);
        glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
        m_applied = false;
        m_lastDraw.valid = false;
        EGLint interval = m_params.presentationInterval == D9PRESENT_INTERVAL_IMMEDIATE ? 0 : 1;
        eglSwapInterval(m_ctx.display, interval);
        if (!eglSwapBuffers(m_ctx.display, m_ctx.surface)) return D9ERR_DEVICELOST;
        // The driver's requests leave on the surface's own connection, which
        // nothing else flushes: the frame is at the server when the present
        // returns, as it was on the window's connection.
        if (m_ctx.own) XSync(m_ctx.own, False);
        return D9_OK;
    }

    // On a software rasteriser: the frame is read straight into the window
    // image's memory and put on the window's own connection. The back
    // buffer keeps D3D's row 0 in GL's row 0, which is the image's top row:
    // read as it is, no mirroring. A window of another size than the back
    // buffer gets it stretched (linearly, as the swap path does) and a gamma
    // ramp drawn through, both into a window-sized target that is read then.
    // The frame is read in the window's B, G, R, A order where the target
    // read stores it so (the window-sized one, see BgraStorage): the rows
    // are copied as they are. The back buffer's RGBA8 rows are read as they
    // are and turned here (see SwapRedBlueRows), which costs less than the
    // driver's own turn in a read as B, G, R, A.
    // The window's size is asked of the server before each frame is
    // written, and the answer comes only after the frame put before was
    // shown, so the image's memory is free again and at most one frame waits
    // at the server. Then the frame waits for its refresh (see PaceToRefresh).
    D9Result PresentImage() {
        FGlDisplayLost lost = g_displayLost.load();
        if (lost && lost(m_window->display)) return D9ERR_DEVICELOST;
        u32 w = 0, h = 0, pitch = 0;
        if (!m_image->WindowSize(&w, &h)) return PresentNowhere();
        u32* pixels = m_image->Frame(w, h, &pitch);
        if (!pixels) return PresentNowhere();
        i32 bw = i32(m_params.backBufferWidth), bh = i32(m_params.backBufferHeight);
        bool gamma = !m_params.windowed && !IdentityRamp(m_gamma) && GammaTarget(EGLint(w), EGLint(h));
        // A back buffer of one colour everywhere shows that colour at any
        // size: put without the rasteriser (see m_backKnown).
        if (!gamma && BackColourKnown()) {
            for (u32 y = 0; y < h; ++y)
                std::fill_n(reinterpret_cast<u32*>(reinterpret_cast<u8*>(pixels) + size_t(y) * pitch), w,
                            m_backKnown.pixel);
            ++m_framesFilled;
            PaceToRefresh(w, h);
            if (!m_image->Put() && lost && lost(m_window->display)) return D9ERR_DEVICELOST;
            return D9_OK;
        }
        bool direct = !gamma && i32(w) == bw && i32(h) == bh && m_params.multiSampleType == D9MULTISAMPLE_NONE;
        if (!direct) PresentTarget(w, h);
        Attach bb = LocOf(m_backBuffer), none;
        glBindFramebuffer(GL_READ_FRAMEBUFFER, m_readFbo);
        AttachTo(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, bb);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        if (!direct) {
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, gamma ? m_gammaFbo : m_presentFbo);
            glDisable(GL_SCISSOR_TEST);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            glBlitFramebuffer(0, 0, bw, bh, 0, 0, GLint(w), GLint(h), GL_COLOR_BUFFER_BIT,
                              (i32(w) == bw && i32(h) == bh) ? GL_NEAREST : GL_LINEAR);
            AttachTo(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, none);
            if (gamma) DrawThroughRamp(EGLint(w), EGLint(h), m_presentFbo);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, m_presentFbo);
            glReadBuffer(GL_COLOR_ATTACHMENT0);
        }
        glPixelStorei(GL_PACK_ROW_LENGTH, GLint(pitch / 4));
        // The window's depth-24 pixels ignore the top byte: a frame read as
        // it is gets no opaque pass (the turn sets it, at no cost).
        if (!direct && m_presentBgra) {
            glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        } else {
            glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, pixels);
            SwapRedBlueRows(reinterpret_cast<u8*>(pixels), pitch, w, h,
                            StoresUnusedAlpha(m_backBuffer) ? 0xFF000000u : 0);
            ++m_framesTurned;
        }
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        if (direct) AttachTo(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, none);
        glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
        m_applied = false;
        m_lastDraw.valid = false;
        PaceToRefresh(w, h);
        if (!m_image->Put() && lost && lost(m_window->display)) return D9ERR_DEVICELOST;
        return D9_OK;
    }
    // A frame with no window to show it (another client destroyed the
    // window, or it has no size): shown nowhere, but at the pace of one that
    // is, and with at most two frames' work in flight, so that a script
    // drawing into a gone window does not draw as fast as it can.
    D9Result PresentNowhere() {
        FGlDisplayLost lost = g_displayLost.load();
        if (lost && lost(m_window->display)) return D9ERR_DEVICELOST;
        if (!PaceHeadlessFrame()) return D9ERR_DEVICELOST;
        PaceToRefresh(m_rateW, m_rateH);
        ++m_framesNowhere;
        return D9_OK;
    }
    u32 m_framesNowhere = 0;
    // The window-sized target a stretched or ramped frame is read from.
    void PresentTarget(u32 w, u32 h) {
        if (m_presentFbo && w == m_presentW && h == m_presentH) return;
        if (!m_presentFbo) glGenFramebuffers(1, &m_presentFbo);
        glDeleteTextures(1, &m_presentTex);
        glGenTextures(1, &m_presentTex);
        glBindTexture(GL_TEXTURE_2D, m_presentTex);
        BgraStorage(w, h);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        InvalidateUnit(0);
        glBindFramebuffer(GL_FRAMEBUFFER, m_presentFbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_presentTex, 0);
        m_presentBgra = ReadsAsBgra();
        glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
        m_presentW = w, m_presentH = h;
    }

    // The presentation interval for frames put as images, as the driver's
    // swap keeps it on a window surface: with the default or ONE a frame is
    // put no sooner than one refresh of the window's output after the frame
    // before (the rate RandR gives that output, 60 Hz where none is known),
    // at the refreshes' deadlines; a frame later than its deadline is put at
    // once (more than a refresh late, the deadlines start again from it, as
    // a display's own would be missed). IMMEDIATE puts every frame
    // at once. The wait ends at once when the program is asked to stop, and
    // no present waits after that.
    void PaceToRefresh(u32 w, u32 h) {
        if (m_params.presentationInterval == D9PRESENT_INTERVAL_IMMEDIATE) {
            m_pacedRate = 0;
            m_nextRefresh = 0;
            return;
        }
        // The rate of the output the window is on, asked again when the
        // window's size changed or a few seconds went by (the window may have
        // moved to another output, or the output changed its mode).
        const u64 real = MonotonicNs();
        if (m_pacedRate == 0 || w != m_rateW || h != m_rateH || real - m_rateAsked >= kRateAskedAgainNs) {
            const double rate = m_image->RefreshRate();
            m_pacedRate = rate >= 1 && rate <= 1000 ? rate : kDefaultRefreshRate;
            m_rateW = w, m_rateH = h, m_rateAsked = real;
        }
        const GlPresentClock* clock = g_presentClock.load();
        const u64 period = u64(1e9 / m_pacedRate + 0.5);
        u64 now = clock ? clock->now(clock->user) : real;
        if (StopPending()) return;
        // A frame a whole refresh or more behind its deadline starts the
        // deadlines again from now; one less late keeps them, so that the
        // next frame may catch up.
        if (m_nextRefresh == 0 || now >= m_nextRefresh + period) m_nextRefresh = now;
        if (m_nextRefresh > now) {
            ++m_pacedWaits;
            if (clock) {
                clock->waitUntil(clock->user, m_nextRefresh);
            } else {
                const timespec deadline = {time_t(m_nextRefresh / 1000000000u), long(m_nextRefresh % 1000000000u)};
                if (StopWaitUntil(deadline)) return;
            }
        }
        m_nextRefresh += period;
    }
    static u64 MonotonicNs() {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return u64(t.tv_sec) * 1000000000u + u64(t.tv_nsec);
    }
    static constexpr double kDefaultRefreshRate = 60;
    static constexpr u64 kRateAskedAgainNs = 2000000000u;
    double m_pacedRate = 0;       // Hz; 0: not asked yet, or not paced (IMMEDIATE)
    u64 m_nextRefresh = 0;        // the deadline (ns, monotonic) the next frame waits for
    u64 m_rateAsked = 0;          // when the rate was asked (ns, monotonic)
    u32 m_rateW = 0, m_rateH = 0; // the window's size then
    u32 m_pacedWaits = 0;
    u32 m_framesTurned = 0;
    std::unique_ptr<GlX11Image> m_image;  // the window shows frames as images (software rasteriser)
    GLuint m_presentFbo = 0, m_presentTex = 0;
    u32 m_presentW = 0, m_presentH = 0;
    bool m_presentBgra = false;  // the window-sized target is read in the window's order (see BgraStorage)

    // Without a window nothing paces the frames: the driver would queue the
    // work of many frames and a later call would wait for all of it at once.
    // As a swap chain of two buffers would, at most two presented frames are
    // in flight: each present leaves a fence, and waits for the one of the
    // frame before the last (within the bound: false when the driver did
    // not finish it, and the device is lost).
    bool PaceHeadlessFrame() {
        while (!m_frameFences.empty() && !m_frameFences.front().held) {  // frames already done leave
            GLenum r = glClientWaitSync(m_frameFences.front().fence, 0, 0);
            if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) break;
            glDeleteSync(m_frameFences.front().fence);
            m_frameFences.erase(m_frameFences.begin());
        }
        while (m_frameFences.size() >= MAX_FRAMES_IN_FLIGHT) {
            u64 waited = 0;
            if (!WaitFence(m_frameFences.front().fence, m_frameFences.front().held, &waited)) {
                DriverSilent("a frame", waited);
                return false;
            }
            glDeleteSync(m_frameFences.front().fence);
            m_frameFences.erase(m_frameFences.begin());
        }
        GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        glFlush();
        if (!fence) return true;
        m_frameFences.push_back({fence, ++m_fencedFrames > HeldFencesAfter()});
        m_framesInFlightMax = std::max(m_framesInFlightMax, u32(m_frameFences.size()));
        return true;
    }
    void DropFrameFences() {
        for (const FrameFence& f : m_frameFences) glDeleteSync(f.fence);
        m_frameFences.clear();
    }
    static constexpr size_t MAX_FRAMES_IN_FLIGHT = 2;
    struct FrameFence {
        GLsync fence;
        bool held;  // a test's fence, taken as never signalled (see HeldFencesAfter)
    };
    std::vector<FrameFence> m_frameFences;  // presented frames whose work may still run, oldest first
    u32 m_fencedFrames = 0;
    u32 m_framesInFlightMax = 0;

    // --- the gamma ramp at present
    static bool IdentityRamp(const D9GammaRamp& r) {
        for (u32 i = 0; i < 256; ++i)
            if (r.red[i] != i * 257 || r.green[i] != i * 257 || r.blue[i] != i * 257) return false;
        return true;
    }

    // The window-sized copy the ramp reads, its table and program; false when GL refuses them.
    bool GammaTarget(EGLint w, EGLint h) {
        if (!m_gammaProgram) {
            const char* vs = "#version 130\nvoid main() {\n"
                             "  vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);\n"
                             "  gl_Position = vec4(p, 0.0, 1.0);\n}\n";
            const char* fs = "#version 130\nuniform sampler2D d9_picture;\nuniform sampler2D d9_ramp;\n"
                             "void main() {\n  vec3 c = texelFetch(d9_picture, ivec2(gl_FragCoord.xy), 0).rgb;\n"
                             "  ivec3 i = ivec3(floor(clamp(c, 0.0, 1.0) * 255.0 + 0.5));\n"
                             "  gl_FragColor = vec4(texelFetch(d9_ramp, ivec2(i.r, 0), 0).r,\n"
                             "                      texelFetch(d9_ramp, ivec2(i.g, 0), 0).g,\n"
                             "                      texelFetch(d9_ramp, ivec2(i.b, 0), 0).b, 1.0);\n}\n";
            m_gammaProgram = m_shaders.Link(m_shaders.BuildVertex(vs), m_shaders.BuildFixedFragment(fs));
            if (!m_gammaProgram) return false;
            glGenTextures(1, &m_gammaRampTex);
            glBindTexture(GL_TEXTURE_2D, m_gammaRampTex);
            glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGB16, 256, 1);
            glGenFramebuffers(1, &m_gammaFbo);
            InvalidateUnit(0);
        }
        if (w != m_gammaW || h != m_gammaH) {
            glDeleteTextures(1, &m_gammaTex);
            glGenTextures(1, &m_gammaTex);
            glBindTexture(GL_TEXTURE_2D, m_gammaTex);
            glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, w, h);
            glBindFramebuffer(GL_FRAMEBUFFER, m_gammaFbo);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_gammaTex, 0);
            glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
            m_gammaW = w, m_gammaH = h;
            InvalidateUnit(0);
        }
        return true;
    }

    void DrawThroughRamp(EGLint w, EGLint h, GLuint target = 0) {
        u16 table[256 * 3];
        for (u32 i = 0; i < 256; ++i)
            table[i * 3] = m_gamma.red[i], table[i * 3 + 1] = m_gamma.green[i], table[i * 3 + 2] = m_gamma.blue[i];
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, m_gammaRampTex);
        glBindSampler(1, 0);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 256, 1, GL_RGB, GL_UNSIGNED_SHORT, table);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, m_gammaTex);
        glBindSampler(0, 0);
        InvalidateUnit(0), InvalidateUnit(1);
        m_boundDirty = true;
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target);
        glViewport(0, 0, w, h);
        for (GLenum cap : {GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE, GL_SAMPLE_ALPHA_TO_COVERAGE,
                           GL_POLYGON_OFFSET_FILL})
            glDisable(cap);
        for (u32 i = 0; i < D9MAX_CLIP_PLANES; ++i) glDisable(GL_CLIP_PLANE0 + i);
        glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        m_shaders.Use(m_gammaProgram);
        glUniform1i(glGetUniformLocation(m_gammaProgram, "d9_picture"), 0);
        glUniform1i(glGetUniformLocation(m_gammaProgram, "d9_ramp"), 1);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        m_colorMaskDirty = true;
        m_fvfLayoutValid = m_vsInputsValid = false;
    }
    GLuint m_gammaProgram = 0, m_gammaTex = 0, m_gammaRampTex = 0, m_gammaFbo = 0;
    EGLint m_gammaW = 0, m_gammaH = 0;

    D9Result BackendReset() override {
        // A reset to full screen takes a display mode's size too.
        if (!m_params.windowed &&
            std::none_of(m_modes.begin(), m_modes.end(), [&](const D9DisplayMode& m) {
                return m.width == m_params.backBufferWidth && m.height == m_params.backBufferHeight;
            }))
            return D9ERR_INVALIDCALL;
        if (m_silent) return D9ERR_DEVICELOST;
        Current();
        ForgetBackColour();
        m_pointSize = 1.0f;
        for (auto& a : m_attached) a = Attach{};
        glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
        Attach none;
        for (u32 i = 0; i < 4; ++i) AttachTo(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, none);
        AttachTo(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, none);
        m_applied = false;
        m_lastDraw.valid = false;
        return D9_OK;
    }

    // --- queries
    void BackendQueryIssue(MemQuery* q, u32 flags) override {
        if (m_silent) return;
        Current();
        if (q->m_type != D9QUERYTYPE_OCCLUSION) return;
        if (flags == D9ISSUE_BEGIN) {
            if (m_activeQuery) glEndQuery(GL_SAMPLES_PASSED);
            glBeginQuery(GL_SAMPLES_PASSED, q->m_backendName);
            m_activeQuery = q->m_backendName;
        } else if (m_activeQuery == q->m_backendName) {
            glEndQuery(GL_SAMPLES_PASSED);
            m_activeQuery = 0;
        }
    }

    D9Result BackendQueryGetData(MemQuery* q, u32 flags) override {
        if (m_silent) return D9ERR_DEVICELOST;
        Current();
        if (q->m_type != D9QUERYTYPE_OCCLUSION) {
            glFlush();
            return D9_OK;
        }
        GLuint ready = 0;
        glGetQueryObjectuiv(q->m_backendName, GL_QUERY_RESULT_AVAILABLE, &ready);
        if (!ready) {
            if (flags & D9GETDATA_FLUSH) glFlush();
            return D9_S_FALSE;
        }
        GLuint samples = 0;
        glGetQueryObjectuiv(q->m_backendName, GL_QUERY_RESULT, &samples);
        q->m_result = samples;
        return D9_OK;
    }

    // The point size: POINTSIZE's magic values reach driver features and leave the size as it was.
    D9Result SetRenderState(u32 state, u32 value) override {
        D9Result r = MemDevice::SetRenderState(state, value);
        if (r == D9_OK && state < D9RS_COUNT) m_rsGroupsDirty |= m_rsGroupOf[state];
        if (r == D9_OK && state == D9RS_POINTSIZE && value != D9RSMAGIC_INST && value != D9RSMAGIC_A2M1 &&
            value != D9RSMAGIC_A2M0)
            m_pointSize = FloatOf(value);
        return r;
    }
    float m_pointSize = 1.0f;

    // --- draws
    D9Result BackendDraw(const D9DrawArgs& a) override;
    // The GL draw call (binding the index buffer unless a repeated draw has it bound).
    D9Result Submit(const D9DrawArgs& a, GLenum mode, u32 instances, bool repeat);
    void ApplyState();
    // Whether a state of the group (numbered in ApplyState) differs from what
    // was applied; records the values as applied.
    bool Changed(u32 group, std::initializer_list<u32> states) {
        if (m_applied && !(m_rsGroupsApplying & (1u << group))) return false;  // none set since applied
        return CompareGroup(group, states);
    }
    bool CompareGroup(u32 group, std::initializer_list<u32> states);
    u32 m_rsGroupOf[D9RS_COUNT] = {};  // the groups a render state belongs to (bit = group)
    u32 m_rsGroupsDirty = 0;           // groups with a state set since the last apply
    u32 m_rsGroupsApplying = 0;
    // A view of the texture that decodes sRGB when sampled (the texture itself
    // when its format has no sRGB form).
    GLuint SrgbView(const MemTextureView& v, GLuint name, GLenum target) {
        GLenum viewFormat;
        switch (v.format) {
        case D9FMT_A8R8G8B8: viewFormat = GL_SRGB8_ALPHA8; break;
        case D9FMT_X8R8G8B8: viewFormat = (v.usage & D9USAGE_RENDERTARGET) ? GL_SRGB8_ALPHA8 : GL_SRGB8; break;
        case D9FMT_DXT1: viewFormat = GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1_EXT; break;
        case D9FMT_DXT2:
        case D9FMT_DXT3: viewFormat = GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3_EXT; break;
        case D9FMT_DXT4:
        case D9FMT_DXT5: viewFormat = GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT; break;
        default: return name;
        }
        GLuint& view = m_srgbViews[name];
        if (!view) {
            GLint levels = 1;
            glBindTexture(target, name);
            glGetTexParameteriv(target, GL_TEXTURE_IMMUTABLE_LEVELS, &levels);
            glGenTextures(1, &view);
            glTextureView(view, target, name, viewFormat, 0, GLuint(levels), 0, target == GL_TEXTURE_CUBE_MAP ? 6 : 1);
            glBindTexture(target, view);
            GlFormat f;
            GlFormatOf(v.format, &f);
            glTexParameteriv(target, GL_TEXTURE_SWIZZLE_RGBA, f.swizzle);
            glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, GLint(levels - 1));
            glBindTexture(target, 0);
            for (u32 i = 0; i < D9_SAMPLER_SLOTS; ++i) InvalidateUnit(i);
        }
        return view;
    }
    std::unordered_map<GLuint, GLuint> m_srgbViews;  // texture -> its sRGB view
    // The thread that made the device, by its serial: a thread that ends
    // leaves its system id to the next one, which must not pass for it.
    u64 m_thread = ThreadSerial();
    std::mutex m_doomedLock;
    std::vector<Doomed> m_doomed;
    std::atomic<bool> m_hasDoomed{false};
    i32 m_glObjects = 0;  // GL names the device's objects hold
    struct UnitShadow {
        bool valid = false;
        GLuint name = 0;
        GLenum target = 0;
        u32 lod = 0;
        u32 samp[D9SAMP_COUNT] = {};
    };
    UnitShadow m_units[D9_SAMPLER_SLOTS];
    u32 m_emptyMatched = 0;  // slots last seen empty with their shadow matching (bit = slot)
    // The unit's binding or sampler may differ from its shadow: looked at again.
    void InvalidateUnit(u32 i) {
        m_units[i].valid = false;
        m_emptyMatched &= ~(1u << i);
    }
    u32 m_appliedRs[D9RS_COUNT] = {};
    ID9Surface* m_appliedTargets[5] = {};
    D9Viewport m_appliedViewport{};
    float m_appliedPlanes[D9MAX_CLIP_PLANES][4] = {};
    bool m_colorMaskDirty = true, m_depthMaskDirty = true;
    // The colour targets whose destination alpha blends as one (bit per
    // target; kAllOpaque when that is every bound target).
    static constexpr u32 kAllOpaque = 0x10;
    u32 m_blendOpaqueDest = 0;
    // X1R5G5B5, X4R4G4B4 and X8R8G8B8 targets are kept in GL formats with
    // alpha, whose alpha is written by clears, draws and uploads but means
    // nothing: read-backs, presents and copies give it as opaque, blending
    // takes it as one, sampling through the swizzle as one. (X8R8G8B8 that is
    // not a target is RGB8; taking its alpha as one changes nothing.)
    static bool StoresUnusedAlpha(u32 format) {
        return format == D9FMT_X1R5G5B5 || format == D9FMT_X4R4G4B4 || format == D9FMT_X8R8G8B8;
    }
    static bool StoresUnusedAlpha(ID9Surface* s) {
        auto* m = dynamic_cast<MemSurface*>(s);
        return m && StoresUnusedAlpha(m->m_desc.format);
    }
    bool m_appliedShaderClip = false;
    void ApplyTextures();
    GLuint FfFragment();
    // plain: a draw that is not points, whose program needs no point size.
    GLuint FfProgram(u32 texCoords, bool plain);
    bool SetUpFvf(const D9DrawArgs& a, u32* texCoords);
    struct FvfLayout {
        u32 fvf, buffer, base, stride;
    };
    FvfLayout m_fvfLayout{};
    bool m_fvfLayoutValid = false;
    bool m_vsInputsValid = false;  // the vertex inputs GlShaders::Prepare set stand

    GlX11Window* m_window;
    std::vector<D9DisplayMode> m_modes;  // the sizes full screen may take
    bool m_software;                     // the driver rasterises on the CPU (the object's probe)
    bool m_presentedOnce = false;
    GlContext m_ctx;
    GlShaders m_shaders;
    GLuint m_fbo = 0, m_readFbo = 0, m_vao = 0, m_upVb = 0, m_upIb = 0;
    GLuint m_samplers[D9_SAMPLER_SLOTS] = {};
    GLenum m_depthPoint = 0;
    GLuint m_activeQuery = 0;
    u32 m_maxSamples = 1;
    bool m_applied = false;
    bool m_boundDirty = true;
    u32 m_appliedSerial = ~0u;
    std::unordered_map<GlFfKey, GLuint, GlFfKeyHash> m_ffPrograms;
    GlFfKey m_lastFfKey{};  // the key FfFragment last looked up, and its program
    GLuint m_lastFf = 0;
    struct {
        GLuint program = 0;
        u32 generation = 0, vsKey = 0;
        GLuint fs = 0;
    } m_lastFfLink;  // the pre-transformed program FfProgram last linked or found
    u32 m_enabledAttribs = 0;
    // The last draw through a vertex shader, for draws that repeat it.
    struct LastDraw {
        bool valid = false;
        u32 serial = 0, generation = 0;
        u32 primType = 0;
        GLenum mode = 0;
        GLuint program = 0;
        u32 instances = 1;
        GlShaders::ProgramInfo* info = nullptr;
        GLuint indexBuffer = 0;  // bound to the element array, 0: not yet
    };
    LastDraw m_lastDraw;
};

// [SECTION] Render state to GL
// Only the groups whose render states changed since they were last applied
// reach GL: draws with one state change each stay near the cost of the GL
// calls that change alone.
bool GlDeviceImpl::CompareGroup(u32 group, std::initializer_list<u32> states) {
    if (!m_applied)
        for (u32 st : states) m_rsGroupOf[st] |= 1u << group;
    bool changed = !m_applied;
    for (u32 st : states)
        if (m_appliedRs[st] != m_rs[st]) {
            changed = true;
            m_appliedRs[st] = m_rs[st];
        }
    return changed;
}

void GlDeviceImpl::ApplyState() {
    if (m_applied && m_appliedSerial == m_stateSerial) return;
    m_appliedSerial = m_stateSerial;
    // The groups with a state set since the last apply (all of them before
    // the first, which also records each state's group).
    m_rsGroupsApplying = m_rsGroupsDirty;
    m_rsGroupsDirty = 0;
    bool targetsChanged = !m_applied;
    for (u32 i = 0; i < 4; ++i) targetsChanged |= m_appliedTargets[i] != m_renderTargets[i];
    targetsChanged |= m_appliedTargets[4] != m_depthStencil;
    bool blendTargetChanged = false;
    if (targetsChanged) {
        BindTargets();
        for (u32 i = 0; i < 4; ++i) m_appliedTargets[i] = m_renderTargets[i];
        m_appliedTargets[4] = m_depthStencil;
        u32 opaque = 0, bound = 0;
        for (u32 i = 0; i < 4; ++i) {
            if (!m_renderTargets[i]) continue;
            bound |= 1u << i;
            if (StoresUnusedAlpha(m_renderTargets[i])) opaque |= 1u << i;
        }
        // Targets all alike blend alike; else each target gets its own factors.
        opaque = opaque == 0 ? 0 : opaque == bound ? kAllOpaque : opaque;
        blendTargetChanged = opaque != m_blendOpaqueDest;
        m_blendOpaqueDest = opaque;
    }
    const u32* rs = m_rs;
    const D9Viewport& vp = m_viewport;
    if (!m_applied || std::memcmp(&vp, &m_appliedViewport, sizeof vp) != 0) {
        glViewport(GLint(vp.x), GLint(vp.y), GLsizei(vp.width), GLsizei(vp.height));
        glDepthRange(vp.minZ, vp.maxZ);
        m_appliedViewport = vp;
    }
    if (!m_applied) glDisable(GL_SCISSOR_TEST);
    // Depth
    if (Changed(0, {D9RS_ZENABLE, D9RS_ZFUNC, D9RS_ZWRITEENABLE}) || targetsChanged) {
        if (rs[D9RS_ZENABLE] && m_depthStencil) {
            glEnable(GL_DEPTH_TEST);
            glDepthFunc(GlCompare(rs[D9RS_ZFUNC]));
        } else {
            glDisable(GL_DEPTH_TEST);
        }
        glDepthMask(rs[D9RS_ZWRITEENABLE] ? GL_TRUE : GL_FALSE);
    }
    if (Changed(1, {D9RS_DEPTHBIAS, D9RS_SLOPESCALEDEPTHBIAS}) || targetsChanged) {
        float bias = FloatOf(rs[D9RS_DEPTHBIAS]), slope = FloatOf(rs[D9RS_SLOPESCALEDEPTHBIAS]);
        if (bias != 0.0f || slope != 0.0f) {
            glEnable(GL_POLYGON_OFFSET_FILL);
            glEnable(GL_POLYGON_OFFSET_LINE);
            // D3D's bias is a depth value; GL's units are the depth buffer's smallest step.
            D9SurfaceDesc dd{};
            if (m_depthStencil) m_depthStencil->GetDesc(&dd);
            bool d16 = dd.format == D9FMT_D16 || dd.format == D9FMT_D16_LOCKABLE || dd.format == D9FMT_DF16;
            glPolygonOffset(slope, bias * (d16 ? 65535.0f : 16777215.0f));
        } else {
            glDisable(GL_POLYGON_OFFSET_FILL);
            glDisable(GL_POLYGON_OFFSET_LINE);
        }
    }
    // Stencil
    if (Changed(2, {D9RS_STENCILENABLE, D9RS_STENCILFUNC, D9RS_STENCILREF, D9RS_STENCILMASK, D9RS_STENCILFAIL,
                 D9RS_STENCILZFAIL, D9RS_STENCILPASS, D9RS_TWOSIDEDSTENCILMODE, D9RS_CCW_STENCILFUNC,
                 D9RS_CCW_STENCILFAIL, D9RS_CCW_STENCILZFAIL, D9RS_CCW_STENCILPASS, D9RS_STENCILWRITEMASK}) ||
        targetsChanged) {
        if (rs[D9RS_STENCILENABLE] && m_depthStencil) {
            glEnable(GL_STENCIL_TEST);
            GLint ref = GLint(rs[D9RS_STENCILREF] & 0xFF);
            glStencilFuncSeparate(GL_FRONT, GlCompare(rs[D9RS_STENCILFUNC]), ref, rs[D9RS_STENCILMASK]);
            glStencilOpSeparate(GL_FRONT, GlStencilOp(rs[D9RS_STENCILFAIL]), GlStencilOp(rs[D9RS_STENCILZFAIL]),
                                GlStencilOp(rs[D9RS_STENCILPASS]));
            bool two = rs[D9RS_TWOSIDEDSTENCILMODE] != 0;
            glStencilFuncSeparate(GL_BACK, GlCompare(rs[two ? D9RS_CCW_STENCILFUNC : D9RS_STENCILFUNC]), ref,
                                  rs[D9RS_STENCILMASK]);
            glStencilOpSeparate(GL_BACK, GlStencilOp(rs[two ? D9RS_CCW_STENCILFAIL : D9RS_STENCILFAIL]),
                                GlStencilOp(rs[two ? D9RS_CCW_STENCILZFAIL : D9RS_STENCILZFAIL]),
                                GlStencilOp(rs[two ? D9RS_CCW_STENCILPASS : D9RS_STENCILPASS]));
            glStencilMask(rs[D9RS_STENCILWRITEMASK]);
        } else {
            glDisable(GL_STENCIL_TEST);
        }
    }
    // Blend
    if (Changed(3, {D9RS_ALPHABLENDENABLE})) {
        if (rs[D9RS_ALPHABLENDENABLE])
            glEnable(GL_BLEND);
        else
            glDisable(GL_BLEND);
    }
    bool blendChanged = Changed(4, {D9RS_SEPARATEALPHABLENDENABLE, D9RS_SRCBLEND, D9RS_DESTBLEND, D9RS_SRCBLENDALPHA,
                                    D9RS_DESTBLENDALPHA, D9RS_BLENDOP, D9RS_BLENDOPALPHA, D9RS_BLENDFACTOR});
    if (blendChanged || blendTargetChanged) {
        const bool separate = rs[D9RS_SEPARATEALPHABLENDENABLE] != 0;
        const u32 srcA = separate ? rs[D9RS_SRCBLENDALPHA] : rs[D9RS_SRCBLEND];
        const u32 dstA = separate ? rs[D9RS_DESTBLENDALPHA] : rs[D9RS_DESTBLEND];
        if (m_blendOpaqueDest == 0 || m_blendOpaqueDest == kAllOpaque) {
            const bool o = m_blendOpaqueDest != 0;
            glBlendFuncSeparate(GlBlend(rs[D9RS_SRCBLEND], o), GlBlend(rs[D9RS_DESTBLEND], o), GlBlend(srcA, o),
                                GlBlend(dstA, o));
        } else {
            for (u32 i = 0; i < 4; ++i) {
                const bool o = (m_blendOpaqueDest >> i) & 1;
                glBlendFuncSeparatei(i, GlBlend(rs[D9RS_SRCBLEND], o), GlBlend(rs[D9RS_DESTBLEND], o),
                                     GlBlend(srcA, o), GlBlend(dstA, o));
            }
        }
        if (separate)
            glBlendEquationSeparate(GlBlendOp(rs[D9RS_BLENDOP]), GlBlendOp(rs[D9RS_BLENDOPALPHA]));
        else
            glBlendEquation(GlBlendOp(rs[D9RS_BLENDOP]));
        float bf[4];
        ColorToFloats(rs[D9RS_BLENDFACTOR], bf);
        glBlendColor(bf[0], bf[1], bf[2], bf[3]);
    }
    if (Changed(5, {D9RS_COLORWRITEENABLE}) || m_colorMaskDirty) {
        u32 cw = rs[D9RS_COLORWRITEENABLE];
        glColorMask(cw & 1, (cw >> 1) & 1, (cw >> 2) & 1, (cw >> 3) & 1);
        m_colorMaskDirty = false;
    }
    if (m_depthMaskDirty) {
        glDepthMask(rs[D9RS_ZWRITEENABLE] ? GL_TRUE : GL_FALSE);
        if (rs[D9RS_STENCILENABLE]) glStencilMask(rs[D9RS_STENCILWRITEMASK]);
        m_depthMaskDirty = false;
    }
    if (Changed(6, {D9RS_POINTSPRITEENABLE})) {
        if (rs[D9RS_POINTSPRITEENABLE])
            glEnable(GL_POINT_SPRITE);
        else
            glDisable(GL_POINT_SPRITE);
    }
    // Alpha to coverage through the driver's magic values.
    if (Changed(7, {D9RS_POINTSIZE, D9RS_ADAPTIVETESS_Y})) {
        if (rs[D9RS_POINTSIZE] == D9RSMAGIC_A2M1 || rs[D9RS_ADAPTIVETESS_Y] == D9RSMAGIC_ATOC)
            glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
        else
            glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    }
    // Rasteriser: positions are mirrored in y, so D3D's clockwise is GL's counter-clockwise.
    if (Changed(8, {D9RS_CULLMODE})) {
        glFrontFace(GL_CCW);
        if (rs[D9RS_CULLMODE] == D9CULL_NONE) {
            glDisable(GL_CULL_FACE);
        } else {
            glEnable(GL_CULL_FACE);
            glCullFace(rs[D9RS_CULLMODE] == D9CULL_CW ? GL_FRONT : GL_BACK);
        }
    }
    // Flat shading takes the first vertex's colours, as D3D does.
    if (Changed(9, {D9RS_SHADEMODE})) glShadeModel(rs[D9RS_SHADEMODE] == D9SHADE_FLAT ? GL_FLAT : GL_SMOOTH);
    if (Changed(10, {D9RS_DITHERENABLE})) {
        if (rs[D9RS_DITHERENABLE])
            glEnable(GL_DITHER);
        else
            glDisable(GL_DITHER);
    }
    if (Changed(11, {D9RS_FILLMODE}))
        glPolygonMode(GL_FRONT_AND_BACK, rs[D9RS_FILLMODE] == D9FILL_WIREFRAME ? GL_LINE
                                         : rs[D9RS_FILLMODE] == D9FILL_POINT   ? GL_POINT
                                                                               : GL_FILL);
    if (Changed(12, {D9RS_MULTISAMPLEANTIALIAS})) {
        if (rs[D9RS_MULTISAMPLEANTIALIAS])
            glEnable(GL_MULTISAMPLE);
        else
            glDisable(GL_MULTISAMPLE);
    }
    // Clip planes (clip space: the vertex programs write gl_ClipVertex there).
    // Pre-transformed vertices are not clipped by user planes, as on the original.
    bool shaderClip = m_vs != nullptr;
    if (Changed(13, {D9RS_CLIPPLANEENABLE}) || shaderClip != m_appliedShaderClip ||
        std::memcmp(m_clipPlanes, m_appliedPlanes, sizeof m_clipPlanes) != 0) {
        std::memcpy(m_appliedPlanes, m_clipPlanes, sizeof m_clipPlanes);
        m_appliedShaderClip = shaderClip;
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        for (u32 i = 0; i < D9MAX_CLIP_PLANES; ++i) {
            if (shaderClip && (rs[D9RS_CLIPPLANEENABLE] & (1u << i))) {
                double pl[4] = {m_clipPlanes[i][0], m_clipPlanes[i][1], m_clipPlanes[i][2], m_clipPlanes[i][3]};
                glClipPlane(GL_CLIP_PLANE0 + i, pl);
                glEnable(GL_CLIP_PLANE0 + i);
            } else {
                glDisable(GL_CLIP_PLANE0 + i);
            }
        }
    }
    m_applied = true;
    m_boundDirty = true;
}

void GlDeviceImpl::ApplyTextures() {
    if (!m_boundDirty) return;
    m_boundDirty = false;
    static_assert(D9_SAMPLER_SLOTS <= 32, "one bit per sampler slot");
    // Empty slots found matching their shadow stay so until their sampler
    // states are set again (or the shadow is invalidated): no comparison.
    // Slots whose texture or sampler states were set drop out of that set.
    m_emptyMatched &= ~m_samplersChanged;
    m_samplersChanged = 0;
    constexpr u32 kAllSlots = D9_SAMPLER_SLOTS == 32 ? ~0u : (1u << D9_SAMPLER_SLOTS) - 1;
    // Unit 0 is the active one outside this walk; a unit is made active only
    // when a bind needs another, and unit 0 again at the end only then.
    u32 active = 0;
    auto activate = [&active](u32 unit) {
        if (active == unit) return;
        glActiveTexture(GL_TEXTURE0 + unit);
        active = unit;
    };
    for (u32 todo = kAllSlots & ~m_emptyMatched; todo; todo &= todo - 1) {
        const u32 i = u32(std::countr_zero(todo));
        UnitShadow& sh = m_units[i];
        const u32* s = m_samp[i];
        // A slot that was empty and stays empty under the same sampler states
        // (most of them, in most draws): nothing to bind or set.
        if (!m_textures[i] && sh.valid && sh.name == 0 && sh.target == GL_TEXTURE_2D &&
            sh.lod == s[D9SAMP_MAXMIPLEVEL] && std::memcmp(sh.samp, s, sizeof sh.samp) == 0) {
            m_emptyMatched |= 1u << i;
            continue;
        }
        m_emptyMatched &= ~(1u << i);
        MemTextureView v = MemViewTexture(m_textures[i]);
        GLuint name = v.Tracked() ? v.Tracked()->m_backendName : 0;
        GLenum target = v.faces == 6 ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D;
        if (name && m_samp[i][D9SAMP_SRGBTEXTURE]) {
            // A first view is made through the active unit: this slot's own
            // (bound again below), not an earlier slot's just bound.
            activate(i);
            name = SrgbView(v, name, target);
        }
        if (sh.name != name || sh.target != target || !sh.valid) {
            activate(i);
            if (sh.target && sh.target != target) glBindTexture(sh.target, 0);
            glBindTexture(target, name);
            sh.name = name, sh.target = target;
        }
        u32 lod = s[D9SAMP_MAXMIPLEVEL];
        if (v.Tracked() && v.Tracked()->m_device) lod = std::max(lod, v.tex ? v.tex->GetLOD() : v.cube ? v.cube->GetLOD() : 0);
        if (sh.valid && sh.lod == lod && std::memcmp(sh.samp, s, sizeof sh.samp) == 0) continue;
        sh.valid = true;
        sh.lod = lod;
        std::memcpy(sh.samp, s, sizeof sh.samp);
        GLuint smp = m_samplers[i];
        glSamplerParameteri(smp, GL_TEXTURE_WRAP_S, GlAddress(s[D9SAMP_ADDRESSU]));
        glSamplerParameteri(smp, GL_TEXTURE_WRAP_T, GlAddress(s[D9SAMP_ADDRESSV]));
        glSamplerParameteri(smp, GL_TEXTURE_WRAP_R, GlAddress(s[D9SAMP_ADDRESSW]));
        float border[4];
        ColorToFloats(s[D9SAMP_BORDERCOLOR], border);
        glSamplerParameterfv(smp, GL_TEXTURE_BORDER_COLOR, border);
        bool magLinear = s[D9SAMP_MAGFILTER] >= D9TEXF_LINEAR, minLinear = s[D9SAMP_MINFILTER] >= D9TEXF_LINEAR;
        glSamplerParameteri(smp, GL_TEXTURE_MAG_FILTER, magLinear ? GL_LINEAR : GL_NEAREST);
        GLenum minf;
        u32 mip = s[D9SAMP_MIPFILTER];
        if (mip == D9TEXF_NONE)
            minf = minLinear ? GL_LINEAR : GL_NEAREST;
        else if (mip == D9TEXF_POINT)
            minf = minLinear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST;
        else
            minf = minLinear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_LINEAR;
        glSamplerParameteri(smp, GL_TEXTURE_MIN_FILTER, minf);
        float aniso = (s[D9SAMP_MINFILTER] == D9TEXF_ANISOTROPIC || s[D9SAMP_MAGFILTER] == D9TEXF_ANISOTROPIC)
                          ? float(std::max<u32>(1, s[D9SAMP_MAXANISOTROPY]))
                          : 1.0f;
        glSamplerParameterf(smp, GL_TEXTURE_MAX_ANISOTROPY, aniso);
        glSamplerParameterf(smp, GL_TEXTURE_LOD_BIAS, FloatOf(s[D9SAMP_MIPMAPLODBIAS]));
        glSamplerParameterf(smp, GL_TEXTURE_MIN_LOD, float(lod));
        glBindSampler(i, smp);
    }
    activate(0);
}

GLuint GlDeviceImpl::FfFragment() {
    GlFfKey key;
    std::memset(&key, 0, sizeof key);
    for (u32 i = 0; i < D9_STAGES; ++i) {
        const u32* t = m_tss[i];
        if (t[D9TSS_COLOROP] == D9TOP_DISABLE) break;
        GlFfStage& st = key.stages[i];
        st.colorOp = u8(t[D9TSS_COLOROP]), st.colorArg1 = u8(t[D9TSS_COLORARG1]), st.colorArg2 = u8(t[D9TSS_COLORARG2]);
        st.alphaOp = u8(t[D9TSS_ALPHAOP]), st.alphaArg1 = u8(t[D9TSS_ALPHAARG1]), st.alphaArg2 = u8(t[D9TSS_ALPHAARG2]);
        st.texCoord = u8(t[D9TSS_TEXCOORDINDEX] & 7);
        MemTextureView v = MemViewTexture(m_textures[i]);
        if (v.Tracked()) st.flags |= GLFF_TEXTURE;
        if (v.faces == 6) st.flags |= GLFF_CUBE;
        if (t[D9TSS_TEXTURETRANSFORMFLAGS] & D9TTFF_PROJECTED) st.flags |= GLFF_PROJECTED;
        key.stageCount = u8(i + 1);
    }
    if (m_rs[D9RS_ALPHATESTENABLE]) key.alphaFunc = u8(m_rs[D9RS_ALPHAFUNC]);
    key.specular = m_rs[D9RS_SPECULARENABLE] ? 1 : 0;
    key.fogMode = u8(GlFogMode(m_rs));
    key.srgb = m_rs[D9RS_SRGBWRITEENABLE] ? 1 : 0;
    // Draws in a row mostly share their stages: the last key's program stands.
    if (m_lastFf && std::memcmp(&key, &m_lastFfKey, sizeof key) == 0) return m_lastFf;
    GLuint& fs = m_ffPrograms[key];
    if (!fs) fs = m_shaders.BuildFixedFragment(GlFfFragmentSource(key));
    m_lastFfKey = key;
    m_lastFf = fs;
    return fs;
}

GLuint GlDeviceImpl::FfProgram(u32 texCoords, bool plain) {
    const bool pointSize = (m_fvf & D9FVF_PSIZE) != 0;
    const u32 vsKey = texCoords | (pointSize ? 0x100u : 0u) | (plain ? 0x200u : 0u);
    if (!m_ps) {
        // The fixed-function stages and vertex layout of the last draw: its
        // program, without looking the pair up again.
        const GLuint fs = FfFragment();
        if (m_lastFfLink.program && m_lastFfLink.generation == m_shaders.Generation() &&
            m_lastFfLink.vsKey == vsKey && m_lastFfLink.fs == fs)
            return m_lastFfLink.program;
        const GLuint program = m_shaders.Link(m_shaders.RhwVertex(texCoords, pointSize, plain), fs);
        m_lastFfLink = {program, m_shaders.Generation(), vsKey, fs};
        return program;
    }
    m_shaders.Retarget(dynamic_cast<MemTracked*>(m_ps)->m_serial, GlShaders::CubeMask(this));
    GLuint vs = m_shaders.RhwVertex(texCoords, pointSize, plain);
    GLuint fs = m_shaders.PixelShader(dynamic_cast<MemTracked*>(m_ps)->m_serial,
                                      m_rs[D9RS_ALPHATESTENABLE] ? m_rs[D9RS_ALPHAFUNC] : 0, GlFogMode(m_rs),
                                      m_rs[D9RS_SRGBWRITEENABLE] != 0);
    return m_shaders.Link(vs, fs);
}


bool GlDeviceImpl::SetUpFvf(const D9DrawArgs& a, u32* texCoords) {
    u32 fvf = m_fvf;
    if (!(fvf & D9FVF_XYZRHW)) return false;
    u32 offset = 16;
    u32 stride;
    GLuint buffer;
    u32 base = 0;
    if (a.upVertices) {
        stride = a.upStride;
        glBindBuffer(GL_ARRAY_BUFFER, m_upVb);
        size_t bytes = size_t(a.indexed ? a.minIndex + a.numVertices : a.count) * stride;
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(bytes), a.upVertices, GL_STREAM_DRAW);
        buffer = m_upVb;
    } else {
        auto* vb = dynamic_cast<MemVertexBuffer*>(m_streams[0].buffer);
        if (!vb) return false;
        stride = m_streams[0].stride;
        buffer = vb->m_backendName;
        base = m_streams[0].offset;
    }
    *texCoords = std::min<u32>((fvf & D9FVF_TEXCOUNT_MASK) >> D9FVF_TEXCOUNT_SHIFT, 8);
    // The same layout from the same buffer as the last draw: the attributes stand.
    FvfLayout layout = {fvf, buffer, base, stride};
    if (m_fvfLayoutValid && std::memcmp(&layout, &m_fvfLayout, sizeof layout) == 0) return true;
    m_fvfLayout = layout;
    m_fvfLayoutValid = true;
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    for (u32 i = 0; i < 16; ++i)
        if (m_enabledAttribs & (1u << i)) glDisableVertexAttribArray(i);
    m_enabledAttribs = 0;
    auto attrib = [&](u32 index, GLint size, GLenum type, bool norm, u32 off) {
        glEnableVertexAttribArray(index);
        glVertexAttribDivisor(index, 0);
        glVertexAttribPointer(index, size, type, norm, GLsizei(stride), reinterpret_cast<void*>(uintptr_t(base + off)));
        m_enabledAttribs |= 1u << index;
    };
    attrib(0, 4, GL_FLOAT, false, 0);
    if (fvf & D9FVF_PSIZE) {
        attrib(11, 1, GL_FLOAT, false, offset);
        offset += 4;
    }
    if (fvf & D9FVF_DIFFUSE) {
        attrib(1, GL_BGRA, GL_UNSIGNED_BYTE, true, offset);
        offset += 4;
    } else {
        glVertexAttrib4f(1, 1.0f, 1.0f, 1.0f, 1.0f);
    }
    if (fvf & D9FVF_SPECULAR) {
        attrib(2, GL_BGRA, GL_UNSIGNED_BYTE, true, offset);
        offset += 4;
    } else {
        // No specular colour: black, and a fog factor of 1 (not fogged).
        glVertexAttrib4f(2, 0.0f, 0.0f, 0.0f, 1.0f);
    }
    u32 count = (fvf & D9FVF_TEXCOUNT_MASK) >> D9FVF_TEXCOUNT_SHIFT;
    for (u32 i = 0; i < count && i < 8; ++i) {
        u32 fmt = (fvf >> (16 + i * 2)) & 3;  // 0: 2 floats, 1: 3, 2: 4, 3: 1
        GLint size = fmt == 0 ? 2 : fmt == 1 ? 3 : fmt == 2 ? 4 : 1;
        attrib(3 + i, size, GL_FLOAT, false, offset);
        offset += u32(size) * 4;
    }
    *texCoords = std::min<u32>(count, 8);
    return true;
}

D9Result GlDeviceImpl::BackendDraw(const D9DrawArgs& a) {
    Current();
    if (IsLost()) return D9_OK;
    if (!m_applied || m_appliedSerial != m_stateSerial) ApplyState();
    if (m_depthStencil && WritesStencil()) ForgetStencil(m_depthStencil);
    ForgetBackColour();
    // A draw through the vertex shader with the states, shaders, textures and
    // vertex inputs of the last one (only shader constants may differ): that
    // draw's program, vertex inputs and uniforms that follow states stand.
    if (m_lastDraw.valid && m_lastDraw.serial == m_stateSerial && m_lastDraw.primType == a.primType && m_vs &&
        !a.upVertices && m_lastDraw.generation == m_shaders.Generation() && m_vsInputsValid) {
        if (m_boundDirty) ApplyTextures();
        m_shaders.Use(m_lastDraw.program);
        GlShaders::SetShaderConstants(*m_lastDraw.info, this);
        if (a.indexed && m_lastDraw.indexBuffer && m_lastDraw.instances == 1) {
            // Its index buffer bound already (a.upIndices is null: no user-pointer vertices).
            const bool wide = a.indexFormat == D9FMT_INDEX32;
            glDrawElementsBaseVertex(m_lastDraw.mode, GLsizei(a.count), wide ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT,
                                     reinterpret_cast<void*>(uintptr_t(a.start) * (wide ? 4 : 2)), a.baseVertex);
            return D9_OK;
        }
        return Submit(a, m_lastDraw.mode, m_lastDraw.instances, true);
    }
    m_lastDraw.valid = false;
    GLenum mode;
    switch (a.primType) {
    case D9PT_POINTLIST: mode = GL_POINTS; break;
    case D9PT_LINELIST: mode = GL_LINES; break;
    case D9PT_LINESTRIP: mode = GL_LINE_STRIP; break;
    case D9PT_TRIANGLESTRIP: mode = GL_TRIANGLE_STRIP; break;
    case D9PT_TRIANGLEFAN: mode = GL_TRIANGLE_FAN; break;
    default: mode = GL_TRIANGLES; break;
    }
    // Points drawn: a point list, or triangles filled as points.
    const bool pointDraw = mode == GL_POINTS || m_rs[D9RS_FILLMODE] == D9FILL_POINT;
    GLuint program = 0;
    u32 instances = 1;
    if (m_vs) {
        // Programmable vertex stage: bytecode translated to GLSL.
        GlShaderDraw draw;
        draw.device = this;
        draw.upVertices = a.upVertices;
        draw.upStride = a.upStride;
        draw.upBuffer = m_upVb;
        draw.upBytes = size_t(a.indexed ? a.minIndex + a.numVertices : a.count) * a.upStride;
        draw.enabledAttribs = &m_enabledAttribs;
        draw.inputsValid = &m_vsInputsValid;
        draw.plainVertex = !pointDraw && !m_rs[D9RS_CLIPPLANEENABLE];
        m_fvfLayoutValid = false;
        GLuint ff = m_ps ? 0 : FfFragment();
        program = m_shaders.Prepare(draw, ff, &instances);
    } else {
        u32 texCoords = 0;
        m_vsInputsValid = false;
        if (!SetUpFvf(a, &texCoords)) return D9_OK;  // untransformed fixed-function vertices are not drawn
        program = FfProgram(texCoords, !pointDraw);
    }
    if (!program) return D9_OK;
    ApplyTextures();
    // The fixed-function parts' uniforms (the pre-transformed vertex program's
    // viewport, the stages' factor and bump matrices) wherever either part is fixed.
    float point[4] = {m_pointSize, FloatOf(m_rs[D9RS_POINTSIZE_MIN]), FloatOf(m_rs[D9RS_POINTSIZE_MAX]),
                      pointDraw ? 1.0f : 0.0f};
    if (!m_vs || !m_ps) m_shaders.SetFixedUniforms(program, m_rs, m_tss, m_viewport, point);
    if (m_vs || m_ps) {
        GlShaders::ProgramInfo* info = m_shaders.FindInfo(program, this);
        m_shaders.SetShaderUniforms(*info, program, this, point);
        if (m_vs && !a.upVertices)
            m_lastDraw = {true, m_stateSerial, m_shaders.Generation(), a.primType, mode, program, instances, info, 0};
    }
    return Submit(a, mode, instances, false);
}

D9Result GlDeviceImpl::Submit(const D9DrawArgs& a, GLenum mode, u32 instances, bool repeat) {
    if (!a.indexed) {
        if (instances > 1)
            glDrawArraysInstanced(mode, GLint(a.upVertices ? 0 : a.start), GLsizei(a.count), GLsizei(instances));
        else
            glDrawArrays(mode, GLint(a.upVertices ? 0 : a.start), GLsizei(a.count));
        return D9_OK;
    }
    GLenum itype = a.indexFormat == D9FMT_INDEX32 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT;
    u32 isz = a.indexFormat == D9FMT_INDEX32 ? 4 : 2;
    const void* offset;
    if (a.upIndices) {
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_upIb);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(size_t(a.count) * isz), a.upIndices, GL_STREAM_DRAW);
        offset = nullptr;
    } else {
        // The index buffer of a repeated draw is bound already.
        if (!repeat || !m_lastDraw.indexBuffer) {
            GLuint name = dynamic_cast<MemIndexBuffer*>(m_indices)->m_backendName;
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, name);
            if (m_lastDraw.valid) m_lastDraw.indexBuffer = name;
        }
        offset = reinterpret_cast<void*>(uintptr_t(a.start) * isz);
    }
    if (instances > 1)
        glDrawElementsInstancedBaseVertex(mode, GLsizei(a.count), itype, offset, GLsizei(instances), a.baseVertex);
    else
        glDrawElementsBaseVertex(mode, GLsizei(a.count), itype, offset, a.baseVertex);
    return D9_OK;
}

// [SECTION] The object
namespace {

class GlObject final : public D9AdapterObject {
public:
    // Asks the driver for its name and limits through a short-lived context;
    // without one the fixed identity and limits stay.
    GlObject() {
        // Shader model 3 translates (vs_3_0 and ps_3_0 linked by semantic);
        // the recording device keeps the shader model 2 capabilities.
        m_caps.vertexShaderVersion = D9VsVersion(3, 0);
        m_caps.pixelShaderVersion = D9PsVersion(3, 0);
        // With a display, its modes; headless, the fixed list stays.
        std::vector<D9DisplayMode> modes;
        D9DisplayMode current;
        if (GlReadDisplayModes(&modes, &current)) {
            m_modes = modes;
            m_desktop = current;
        }
        EGLDisplay prevDisplay = eglGetCurrentDisplay();
        EGLContext prevContext = eglGetCurrentContext();
        EGLSurface prevDraw = eglGetCurrentSurface(EGL_DRAW), prevRead = eglGetCurrentSurface(EGL_READ);
        GlContext probe;
        std::string error;
        if (probe.Create(nullptr, &error)) {
            const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
            if (renderer && *renderer) m_description = renderer;
            m_software = GlContext::Software();
            GLint maxTex = 0, maxSamples = 0;
            glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTex);
            glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
            if (maxTex > 0) m_caps.maxTextureWidth = m_caps.maxTextureHeight = u32(std::min(maxTex, 16384));
            m_maxSamples = u32(std::max(maxSamples, 1));
        }
        probe.Destroy();
        if (prevContext != EGL_NO_CONTEXT) eglMakeCurrent(prevDisplay, prevDraw, prevRead, prevContext);
    }

    // Vertex textures (texldl in vs_3_0) read every 2D and cube texture format.
    D9Result CheckDeviceFormat(u32 adapter, u32 devType, u32 adapterFormat, u32 usage, u32 rtype,
                               u32 checkFormat) override {
        if ((usage & D9USAGE_QUERY_VERTEXTEXTURE) && (usage & D9USAGE_DEPTHSTENCIL)) return D9ERR_NOTAVAILABLE;
        return D9AdapterObject::CheckDeviceFormat(adapter, devType, adapterFormat, usage & ~D9USAGE_QUERY_VERTEXTEXTURE,
                                                  rtype, checkFormat);
    }

    D9Result CheckDeviceMultiSampleType(u32 adapter, u32 devType, u32 surfaceFormat, bool windowed, u32 multiSample,
                                        u32* qualityLevels) override {
        D9Result r = D9AdapterObject::CheckDeviceMultiSampleType(adapter, devType, surfaceFormat, windowed,
                                                                 multiSample, qualityLevels);
        if (r != D9_OK) return r;
        if (multiSample == D9MULTISAMPLE_NONMASKABLE) {
            // Quality q asks for 2 << q samples.
            u32 levels = 0;
            while ((2u << levels) <= m_maxSamples && levels < 4) ++levels;
            if (qualityLevels) *qualityLevels = levels;
            return levels ? D9_OK : D9ERR_NOTAVAILABLE;
        }
        if (multiSample > m_maxSamples) {
            if (qualityLevels) *qualityLevels = 0;
            return D9ERR_NOTAVAILABLE;
        }
        return D9_OK;
    }

    D9Result CreateDevice(u32 adapter, u32 devType, void* focusWindow, u32 behaviorFlags, D9PresentParams* params,
                          ID9Device** device) override {
        if (!device) return D9ERR_INVALIDCALL;
        *device = nullptr;
        if (adapter != 0 || devType < D9DEVTYPE_HAL || devType > D9DEVTYPE_REF || !params) return D9ERR_INVALIDCALL;
        auto* window = static_cast<GlX11Window*>(params->deviceWindow ? params->deviceWindow : focusWindow);
        D9Result r = CompleteParams(params, 640, 480);
        if (r != D9_OK) return r;
        // Full screen is a display mode's size, as on the original: the
        // caller's fallback (windowed, or another size) applies to the rest.
        if (!params->windowed && !IsModeSize(params->backBufferWidth, params->backBufferHeight))
            return D9ERR_INVALIDCALL;
        D9Caps caps = m_caps;
        caps.deviceType = devType;
        auto* dev = new GlDeviceImpl(*params, behaviorFlags, caps, window, Modes(), m_software);
        std::string error;
        r = dev->Init(&error);
        if (r != D9_OK) {
            if (!error.empty()) LogPrintf(LOG_ERROR, "GlDevice: %s", error.c_str());
            dev->Release();
            return r;
        }
        *device = dev;
        return D9_OK;
    }

private:
    u32 m_maxSamples = 4;
    bool m_software = false;
};

}  // namespace

ID9Object* GlCreateObject(u32 sdkVersion) {
    if (sdkVersion != D9_SDK_VERSION) return nullptr;
    GlGuardDriverCache();
    return new GlObject();
}

bool GlGetDriverInfo(ID9Device* device, GlDriverInfo* info) {
    auto* dev = dynamic_cast<GlDeviceImpl*>(device);
    if (!dev || !info) return false;
    *info = dev->Info();
    return true;
}

void GlSetDisplayLostTest(FGlDisplayLost test) { g_displayLost.store(test); }

void GlSetPresentClockTest(const GlPresentClock* clock) { g_presentClock.store(clock); }

void GlSetDriverLostHandler(FGlDriverLost handler) { g_driverLost.store(handler); }

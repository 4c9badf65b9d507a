// The windowed present's peer: a plain program that shows frames in an X11
// window the way the GL device does on a software rasteriser, for
// bench/window_present.py. Each frame is cleared in a surfaceless EGL context
// (an RGBA8 framebuffer texture, as the device's back buffer), read back as
// B, G, R, A bytes straight into an MIT-SHM image and put on the window
// through XCB. With --wait round-trip the window's geometry is asked before
// each frame is written (the answer comes once the server has finished with
// the frame before, as the device waits); with --wait none the next frame is
// written at once (the server may still be reading the last). With --pace HZ
// each frame is put no sooner than 1/HZ s after the one before, at those
// deadlines, and a frame a whole period late starts them again from itself
// (as the device paces its presents to the display's refresh).
// With --frame fill the frame, known to be one colour, is written as that
// colour into the image with no GL work (as the device puts a back buffer
// that was only cleared); with --frame read-back (the default) it is
// cleared in GL and read back.
//
//   window_present_peer [--width 1280] [--height 720] [--seconds 4]
//                       [--wait round-trip|none] [--pace HZ] [--frame read-back|fill]
// Prints "FPS <frames a second> CPU <share of a core>" after the warm-up frames.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double Seconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    int width = 1280, height = 720;
    double seconds = 4;
    bool wait = true;
    double pace = 0;
    bool fill = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--width") width = std::atoi(argv[i + 1]);
        else if (a == "--height") height = std::atoi(argv[i + 1]);
        else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--wait") wait = std::string(argv[i + 1]) != "none";
        else if (a == "--pace") pace = std::atof(argv[i + 1]);
        else if (a == "--frame") fill = std::string(argv[i + 1]) == "fill";
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, unsigned(width), unsigned(height), 0, 0, 0);
    XMapWindow(dpy, win);
    XSync(dpy, False);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    xcb_connection_t* c = XGetXCBConnection(dpy);

    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay ed = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (!eglInitialize(ed, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_API)) return 1;
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3, EGL_NONE};
    EGLContext ctx = eglCreateContext(ed, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
    if (ctx == EGL_NO_CONTEXT || !eglMakeCurrent(ed, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) return 1;
    GLuint tex = 0, fbo = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, width, height);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    // A depth and stencil buffer, cleared with the colour as the device's is.
    GLuint depth = 0;
    glGenRenderbuffers(1, &depth);
    glBindRenderbuffer(GL_RENDERBUFFER, depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);

    const size_t bytes = size_t(width) * size_t(height) * 4;
    int shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* pixels = shmId >= 0 ? shmat(shmId, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (pixels == reinterpret_cast<void*>(-1)) return 1;
    xcb_shm_seg_t seg = xcb_generate_id(c);
    xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, seg, u_int32_t(shmId), 1));
    shmctl(shmId, IPC_RMID, nullptr);
    if (error) {
        std::fprintf(stderr, "no shared memory with the server\n");
        return 1;
    }

    long frames = 0, base = 0;
    double start = 0, cpuStart = 0;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long period = pace > 0 ? long(1e9 / pace + 0.5) : 0;
    for (;;) {
        if (!fill) {
            glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);  // as the script clears
        }
        if (wait)
            std::free(xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_drawable_t(win)), nullptr));
        if (fill)
            std::fill_n(static_cast<uint32_t*>(pixels), size_t(width) * size_t(height), 0xFF336699u);
        else
            glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        if (period) {
            // As the device paces: a frame a whole period or more behind its
            // deadline starts the deadlines again from now (no burst of frames
            // to catch up), one less late keeps them.
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long long nowNs = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
            long long nextNs = (long long)deadline.tv_sec * 1000000000LL + deadline.tv_nsec + period;
            if (nowNs >= nextNs + period) nextNs = nowNs;
            deadline.tv_sec = time_t(nextNs / 1000000000LL);
            deadline.tv_nsec = long(nextNs % 1000000000LL);
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {}
        }
        xcb_shm_put_image(c, xcb_drawable_t(win), xcb_gcontext_t(XGContextFromGC(gc)), u_int16_t(width),
                          u_int16_t(height), 0, 0, u_int16_t(width), u_int16_t(height), 0, 0, 24,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 0, seg, 0);
        xcb_flush(c);
        ++frames;
        const double now = Seconds(CLOCK_MONOTONIC);
        if (frames == 30) {
            start = now, base = frames, cpuStart = Seconds(CLOCK_PROCESS_CPUTIME_ID);
        } else if (frames > 30 && now - start >= seconds) {
            const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
            std::printf("FPS %.3f CPU %.4f\n", double(frames - base) / (now - start), cpu / (now - start));
            break;
        }
    }
    std::free(xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_drawable_t(win)), nullptr));
    std::free(xcb_request_check(c, xcb_shm_detach_checked(c, seg)));
    shmdt(pixels);
    XCloseDisplay(dpy);
    return 0;
}

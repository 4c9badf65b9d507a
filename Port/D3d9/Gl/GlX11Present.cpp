// GlX11Image: frames shown as images in an X11 window (see the header).
#include "Port/D3d9/Gl/GlX11Present.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The server refusing to attach a segment (another host, or a server that
// cannot see our memory) is found out with a handler of our own for that one
// round trip; handlers are per process, so one trap at a time.
std::mutex g_trapLock;
std::atomic<bool> g_trapped{false};
int TrapError(Display*, XErrorEvent*) {
    g_trapped.store(true);
    return 0;
}

// Shared memory only reaches a server on this machine: a local socket.
bool LocalConnection(Display* display) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(ConnectionNumber(display), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    return address.ss_family == AF_UNIX;
}

}  // namespace

GlX11Image* GlX11Image::Create(void* displayPtr, unsigned long window, FLost lost) {
    auto* display = static_cast<Display*>(displayPtr);
    if (!display || !window || (lost && lost(display))) return nullptr;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return nullptr;
    Visual* visual = attributes.visual;
    if (attributes.depth != 24 || !visual || visual->c_class != TrueColor || visual->red_mask != 0xFF0000 ||
        visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF)
        return nullptr;
    auto* image = new GlX11Image();
    image->m_display = display;
    image->m_window = window;
    image->m_lost = lost;
    image->m_visual = visual;
    image->m_gc = XCreateGC(display, window, 0, nullptr);
    image->m_shm = XShmQueryExtension(display) && LocalConnection(display) && !std::getenv("ZX_GL_NO_SHM");
    return image;
}

GlX11Image::~GlX11Image() {
    Free();
    if (m_gc && !Lost()) XFreeGC(static_cast<Display*>(m_display), static_cast<GC>(m_gc));
}

bool GlX11Image::Lost() const { return m_lost && m_lost(m_display); }

void GlX11Image::Free() {
    auto* display = static_cast<Display*>(m_display);
    if (m_image) {
        auto* image = static_cast<XImage*>(m_image);
        image->data = nullptr;  // the memory is ours, and so is the segment's
        std::free(image->obdata);  // description (a shared image's destroy leaves it)
        image->obdata = nullptr;
        XDestroyImage(image);  // client-side only
        m_image = nullptr;
    }
    if (m_attached && !Lost()) {
        XShmSegmentInfo info = {};
        info.shmseg = m_shmSeg;
        XShmDetach(display, &info);
        XSync(display, False);  // the server lets go before the memory does
    }
    m_attached = false;
    if (m_shmAddr) shmdt(m_shmAddr);
    m_shmAddr = nullptr;
    m_shmId = -1;
    std::free(m_plain);
    m_plain = nullptr;
    m_width = m_height = 0;
}

bool GlX11Image::WindowSize(u32* width, u32* height) {
    if (Lost()) return false;
    Window root;
    int x, y;
    unsigned w = 0, h = 0, border, depth;
    if (!XGetGeometry(static_cast<Display*>(m_display), m_window, &root, &x, &y, &w, &h, &border, &depth))
        return false;
    if (Lost()) return false;
    *width = w;
    *height = h;
    return w > 0 && h > 0;
}

u32* GlX11Image::Frame(u32 width, u32 height, u32* pitch) {
    if (!width || !height || width > 32767 || height > 32767) return nullptr;
    if (m_image && width == m_width && height == m_height) {
        *pitch = u32(static_cast<XImage*>(m_image)->bytes_per_line);
        return reinterpret_cast<u32*>(static_cast<XImage*>(m_image)->data);
    }
    Free();
    if (Lost()) return nullptr;
    auto* display = static_cast<Display*>(m_display);
    auto* visual = static_cast<Visual*>(m_visual);
    size_t bytes = size_t(width) * height * 4;
    if (m_shm) {
        // The segment is marked for removal once both sides hold it: it goes
        // with the process however the process ends.
        m_shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        void* addr = m_shmId >= 0 ? shmat(m_shmId, nullptr, 0) : reinterpret_cast<void*>(-1);
        XShmSegmentInfo info = {};
        if (addr != reinterpret_cast<void*>(-1)) {
            m_shmAddr = static_cast<char*>(addr);
            info.shmid = m_shmId;
            info.shmaddr = m_shmAddr;
            info.readOnly = True;
            {
                std::lock_guard<std::mutex> guard(g_trapLock);
                g_trapped.store(false);
                XErrorHandler before = XSetErrorHandler(TrapError);
                Status ok = XShmAttach(display, &info);
                XSync(display, False);
                XSetErrorHandler(before);
                m_attached = ok && !g_trapped.load() && !Lost();
            }
            m_shmSeg = info.shmseg;
        }
        if (m_shmId >= 0) shmctl(m_shmId, IPC_RMID, nullptr);
        if (!m_attached) {
            // No sharing with this server: plain images from now on.
            if (m_shmAddr) shmdt(m_shmAddr);
            m_shmAddr = nullptr;
            m_shmId = -1;
            m_shm = false;
            if (Lost()) return nullptr;
        } else {
            // The image keeps the segment's description; Free lets it go.
            auto* kept = static_cast<XShmSegmentInfo*>(std::malloc(sizeof(XShmSegmentInfo)));
            if (kept) *kept = info;
            XImage* image = kept ? XShmCreateImage(display, visual, 24, ZPixmap, m_shmAddr, kept, width, height)
                                 : nullptr;
            if (!image || image->bits_per_pixel != 32 || image->bytes_per_line != int(width * 4)) {
                if (image) image->data = nullptr, image->obdata = nullptr, XDestroyImage(image);
                std::free(kept);
                Free();
                return nullptr;
            }
            m_image = image;
        }
    }
    if (!m_image) {
        m_plain = static_cast<u32*>(std::malloc(bytes));
        if (!m_plain) return nullptr;
        XImage* image = XCreateImage(display, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(m_plain), width,
                                     height, 32, int(width * 4));
        if (!image) {
            std::free(m_plain);
            m_plain = nullptr;
            return nullptr;
        }
        m_image = image;
    }
    m_width = width;
    m_height = height;
    *pitch = width * 4;
    return reinterpret_cast<u32*>(static_cast<XImage*>(m_image)->data);
}

bool GlX11Image::Put() {
    if (!m_image || Lost()) return false;
    auto* display = static_cast<Display*>(m_display);
    auto* image = static_cast<XImage*>(m_image);
    if (m_attached)
        XShmPutImage(display, m_window, static_cast<GC>(m_gc), image, 0, 0, 0, 0, m_width, m_height, False);
    else
        XPutImage(display, m_window, static_cast<GC>(m_gc), image, 0, 0, 0, 0, m_width, m_height);
    XFlush(display);
    return !Lost();
}

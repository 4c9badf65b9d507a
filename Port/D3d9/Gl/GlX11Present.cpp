// GlX11Image: frames shown as images in an X11 window (see the header).
#include "Port/D3d9/Gl/GlX11Present.h"

#include "Port/D3d9/Gl/GlDisplayModes.h"

#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

// Shared memory only reaches a server on this machine: a local socket.
bool LocalConnection(Display* display) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(ConnectionNumber(display), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    return address.ss_family == AF_UNIX;
}

// Whether the server keeps depth-24 pixels in 32 bits, rows unpadded: a
// shared segment is read in the server's own layout.
bool Depth24In32Bits(Display* display) {
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool ok = false;
    for (int i = 0; i < count; ++i)
        if (formats[i].depth == 24) ok = formats[i].bits_per_pixel == 32 && formats[i].scanline_pad <= 32;
    XFree(formats);
    return ok;
}

// Whether the server answers MIT-SHM's version request. Asked through XCB,
// which keeps an extension's state with the connection: Xlib's extension
// library keeps it in lists shared by every connection of the process, and
// a connection closed on another thread meanwhile frees entries the first
// use on this one writes into.
bool ServerSharesMemory(xcb_connection_t* connection) {
    // A request of an extension the server lacks would close the connection.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_shm_id);
    if (!extension || !extension->present) return false;
    xcb_shm_query_version_reply_t* reply =
        xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr);
    bool ok = reply != nullptr;
    std::free(reply);
    return ok && !xcb_connection_has_error(connection);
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
    image->m_connection = XGetXCBConnection(display);
    image->m_shm = !std::getenv("ZX_GL_NO_SHM") && LocalConnection(display) && Depth24In32Bits(display) &&
                   ServerSharesMemory(static_cast<xcb_connection_t*>(image->m_connection));
    return image;
}

GlX11Image::~GlX11Image() {
    Free();
    if (m_gc && !Lost()) XFreeGC(static_cast<Display*>(m_display), static_cast<GC>(m_gc));
}

bool GlX11Image::Lost() const { return m_lost && m_lost(m_display); }

void GlX11Image::Free() {
    if (m_image) {
        auto* image = static_cast<XImage*>(m_image);
        image->data = nullptr;  // the memory is ours
        XDestroyImage(image);   // client-side only
        m_image = nullptr;
    }
    if (m_attached && !Lost()) {
        // Checked: the answer comes once the server has let go, before the
        // memory does.
        auto* connection = static_cast<xcb_connection_t*>(m_connection);
        std::free(xcb_request_check(connection, xcb_shm_detach_checked(connection, m_shmSeg)));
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
    if ((m_image || m_attached) && width == m_width && height == m_height) {
        *pitch = width * 4;
        return m_attached ? reinterpret_cast<u32*>(m_shmAddr) : m_plain;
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
        if (addr != reinterpret_cast<void*>(-1)) {
            m_shmAddr = static_cast<char*>(addr);
            // A server that cannot attach (another host, or one that cannot
            // see our memory) answers this request with an error, which XCB
            // hands back here instead of to the process's error handler.
            auto* connection = static_cast<xcb_connection_t*>(m_connection);
            m_shmSeg = xcb_generate_id(connection);
            xcb_generic_error_t* error =
                xcb_request_check(connection, xcb_shm_attach_checked(connection, m_shmSeg, u32(m_shmId), 1));
            m_attached = !error && !xcb_connection_has_error(connection) && !Lost();
            std::free(error);
        }
        if (m_shmId >= 0) shmctl(m_shmId, IPC_RMID, nullptr);
        if (!m_attached) {
            // No sharing with this server: plain images from now on.
            if (m_shmAddr) shmdt(m_shmAddr);
            m_shmAddr = nullptr;
            m_shmId = -1;
            m_shm = false;
            if (Lost()) return nullptr;
        }
    }
    if (!m_attached) {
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
    return m_attached ? reinterpret_cast<u32*>(m_shmAddr) : m_plain;
}

double GlX11Image::RefreshRate() {
    if (Lost()) return 0;
    double rate = GlWindowRefreshRate(m_connection, m_window);
    return Lost() ? 0 : rate;
}

bool GlX11Image::Put() {
    if ((!m_image && !m_attached) || Lost()) return false;
    auto* display = static_cast<Display*>(m_display);
    if (m_attached) {
        auto* connection = static_cast<xcb_connection_t*>(m_connection);
        xcb_shm_put_image(connection, xcb_drawable_t(m_window), xcb_gcontext_t(XGContextFromGC(static_cast<GC>(m_gc))),
                          u16(m_width), u16(m_height), 0, 0, u16(m_width), u16(m_height), 0, 0, 24,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 0, m_shmSeg, 0);
        xcb_flush(connection);
    } else {
        XPutImage(display, m_window, static_cast<GC>(m_gc), static_cast<XImage*>(m_image), 0, 0, 0, 0, m_width,
                  m_height);
        XFlush(display);
    }
    return !Lost();
}

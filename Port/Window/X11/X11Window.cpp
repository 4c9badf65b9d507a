// The X11 backend: top-level windows, input through Xlib (keys through the
// input method when one runs), pointer grabs for capture and clipping, XFixes
// for hiding the cursor, XTest for synthetic input, XRandR for the screen
// size, XInput2 for pen pressure, XRender for image cursors, the keyboard
// extension for sticky keys. Window styles become the window manager's hints:
// Motif decorations and functions, fixed sizes as size hints, topmost, full
// screen and maximised as extended window-manager states.
//
// Sections:
// [SECTION] Native windows
// [SECTION] The backend
// [SECTION] The pen (IPortTablet)
// [SECTION] Styles as window-manager hints
// [SECTION] Image cursors
// [SECTION] The pen
// [SECTION] The owner
// [SECTION] Interface
#include "Port/Window/X11/X11Window.h"

#include <X11/XKBlib.h>
#include <X11/cursorfont.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Basics/Time.h"
#include "Port/Tablet/Tablet.h"
#include "Port/Window/Backend.h"
#include "Port/Window/Clipboard.h"
#include "Port/Window/Keys.h"
#include "Port/Window/X11/X11Internal.h"
#include "Port/Window/X11/X11Ime.h"
#include "Port/Window/X11/X11Register.h"

// [SECTION] Native windows
struct PortNativeWindow {
    PortWnd window;
    Window xwindow;
    XIC ic;
    u32 style = 0, exStyle = 0;
    bool child = false;
    bool maximized = false;
    bool styled = false;  // style 0 leaves the frame to the window manager
    u32 width = 0, height = 0;
};

namespace {

class CX11Backend;
CX11Backend* s_running = nullptr;
std::mutex s_runningLock;

// The connections the layer opened (the windows' and the clipboard's): the
// ones that broke make no more requests (Xlib would refuse each with a line
// on stderr once its buffer is full), and the protocol errors each met are
// counted instead of ending the process. A slot is taken on opening and
// given back on closing; lookups take no lock (Xlib's handlers run with the
// display locked, on whichever thread met the fault).
struct CX11Connection {
    std::atomic<Display*> display{nullptr};
    std::atomic<bool> lost{false};
    std::atomic<u32> errors{0};
};
constexpr u32 MAX_CONNECTIONS = 8;
CX11Connection s_connections[MAX_CONNECTIONS];
// Broken connections left open at their close (see X11CloseConnection).
std::atomic<Display*> s_broken[MAX_CONNECTIONS];
std::atomic<u32> s_brokenCount{0};

CX11Connection* FindConnection(const void* display) {
    if (!display)
        return nullptr;
    for (CX11Connection& c : s_connections)
        if (c.display.load() == display)
            return &c;
    return nullptr;
}

bool ConnectionLost(const void* display) {
    const CX11Connection* c = FindConnection(display);
    return c && c->lost.load();
}

constexpr u32 PEN_RING = 64;

// [SECTION] The backend
class CX11Backend final : public IPortWindowBackend, public IPortTablet {
public:
    explicit CX11Backend(Display* display) : m_display(display) {
        m_root = DefaultRootWindow(display);
        m_wmProtocols = XInternAtom(display, "WM_PROTOCOLS", False);
        m_wmDelete = XInternAtom(display, "WM_DELETE_WINDOW", False);
        m_netWmName = XInternAtom(display, "_NET_WM_NAME", False);
        m_utf8 = XInternAtom(display, "UTF8_STRING", False);
        m_netWmState = XInternAtom(display, "_NET_WM_STATE", False);
        m_netWmStateAbove = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
        m_netWmStateFullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
        m_netWmStateMaxVert = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False);
        m_netWmStateMaxHorz = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
        m_netSupportingWmCheck = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        m_motifWmHints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
        m_wmState = XInternAtom(display, "WM_STATE", False);
        m_netWmPid = XInternAtom(display, "_NET_WM_PID", False);
        // A connection that broke here takes no more requests: an extension
        // set up on a failed query would be given codes that are none (Xlib
        // says so on stderr). The loss is reported; the backend stays idle.
        if (Lost())
            return;
        Bool detectable = False;
        XkbSetDetectableAutoRepeat(display, True, &detectable);
        int event, error, major = 2, minor = 2;
        m_hasXTest = !Lost() && XTestQueryExtension(display, &event, &error, &major, &minor);
        m_hasXFixes = !Lost() && XFixesQueryExtension(display, &event, &error);
        int renderMajor = 0, renderMinor = 0;
        m_hasRender = !Lost() && XRenderQueryExtension(display, &event, &error) &&
                      XRenderQueryVersion(display, &renderMajor, &renderMinor) &&
                      (renderMajor > 0 || renderMinor >= 5);
        if (!Lost() && XRRQueryExtension(display, &m_randrEvent, &error)) {
            m_hasRandr = true;
            XRRSelectInput(display, m_root, RRScreenChangeNotifyMask);
        }
        int opcode;
        if (!Lost() && XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
            major = 2;
            minor = 2;
            if (XIQueryVersion(display, &major, &minor) == Success && !Lost()) {
                m_xiOpcode = opcode;
                FindPen();
            }
        }
        if (Lost())
            return;
        m_ime = X11ImeOpen(display);
        XFlush(display);
    }

    ~CX11Backend() override {
        if (m_clipWindow && !Lost())
            XDestroyWindow(m_display, m_clipWindow);
        X11ImeClose(m_ime);
        X11CloseConnection(m_display);
    }

    Display* GetDisplay() const { return m_display; }
    // Not the interface's Lost (the window layer asks that one through the
    // wrapper below); this const helper is what the back end's own calls mean.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
    bool Lost() const { return ConnectionLost(m_display); }
#pragma GCC diagnostic pop
    X11Ime* GetIme() const { return m_ime; }

    bool XWindowOf(PortWnd window, Window* out) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& entry : m_windows) {
            if (entry.second->window == window) {
                *out = entry.first;
                return true;
            }
        }
        return false;
    }

    const char* Name() const override { return "x11"; }

    PortNativeWindow* CreateNative(PortWnd window, const PortRect& rect, const wchar* title, u32 style,
                                   u32 exStyle) override {
        XSetWindowAttributes attrs = {};
        attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                           PointerMotionMask | EnterWindowMask | LeaveWindowMask | FocusChangeMask |
                           StructureNotifyMask | ExposureMask | PropertyChangeMask;
        attrs.background_pixel = BlackPixel(m_display, DefaultScreen(m_display));
        u32 w = u32(rect.right - rect.left), h = u32(rect.bottom - rect.top);
        unsigned long valueMask = CWEventMask | CWBackPixel;
        if ((style & WS_POPUP) && (exStyle & WS_EX_NOACTIVATE)) {
            // Placed and stacked by us alone (a menu): no manager frames,
            // moves or focuses it.
            attrs.override_redirect = True;
            attrs.save_under = True;
            valueMask |= CWOverrideRedirect | CWSaveUnder;
        }
        Window xw = XCreateWindow(m_display, m_root, rect.left, rect.top, w ? w : 1, h ? h : 1, 0, CopyFromParent,
                                  InputOutput, CopyFromParent, valueMask, &attrs);
        if (!xw)
            return nullptr;
        XSetWMProtocols(m_display, xw, &m_wmDelete, 1);
        // The requested position is a wish the window manager may ignore.
        XSizeHints hints = {};
        hints.flags = PPosition | PSize;
        hints.x = rect.left;
        hints.y = rect.top;
        hints.width = int(w);
        hints.height = int(h);
        XSetWMNormalHints(m_display, xw, &hints);
        // The program's name and class and its process, as task bars and
        // window tools look for them (the machine comes with the title's
        // properties).
        char resName[] = "zentorix", resClass[] = "Zentorix";
        const char* named = std::getenv("RESOURCE_NAME");
        XClassHint classHint = {named && named[0] ? const_cast<char*>(named) : resName, resClass};
        XSetClassHint(m_display, xw, &classHint);
        const long pid = long(getpid());
        XChangeProperty(m_display, xw, m_netWmPid, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        auto* native = new PortNativeWindow{window, xw, nullptr};
        native->style = style;
        native->exStyle = exStyle;
        native->width = w;
        native->height = h;
        native->styled = (style & ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE)) != 0;
        UpdateHints(native);
        native->ic = X11ImeCreateContext(m_ime, xw, window);
        if (native->ic) {
            long mask = 0;
            XGetICValues(native->ic, XNFilterEvents, &mask, nullptr);
            attrs.event_mask |= mask;
            XChangeWindowAttributes(m_display, xw, CWEventMask, &attrs);
        }
        SelectPen(xw);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_windows[xw] = native;
        }
        SetTitleNative(native, title);
        XFlush(m_display);
        return native;
    }

    void DestroyNative(PortNativeWindow* native) override {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_windows.erase(native->xwindow);
        }
        if (!Lost()) {
            if (native->ic)
                X11ImeDestroyContext(m_ime, native->window);
            XDestroyWindow(m_display, native->xwindow);
            DropEventsOf(native->xwindow);
        }
        delete native;
    }

    // The events of a window we destroyed: nothing would handle them (it has
    // left the table), and while nothing pumps (a script's loop that makes and
    // drops device windows) they stayed in Xlib's queue, some 10 KB a window.
    // Those the server sends up to the destruction are read in and dropped.
    void DropEventsOf(Window xw) {
        std::lock_guard<std::mutex> guard(m_pumpLock);
        XSync(m_display, False);
        XEvent ev;
        auto of = [](Display*, XEvent* e, XPointer arg) -> Bool {
            const Window w = *reinterpret_cast<Window*>(arg);
            return e->xany.window == w || (e->type == DestroyNotify && e->xdestroywindow.window == w);
        };
        while (!Lost() && XCheckIfEvent(m_display, &ev, of, reinterpret_cast<XPointer>(&xw))) {
        }
    }

    void ShowNative(PortNativeWindow* native, int command) override {
        const bool maximized = command == SW_SHOWMAXIMIZED || (native->maximized && command != SW_RESTORE);
        if (maximized != native->maximized) {
            native->maximized = maximized;
            UpdateState(native);
        }
        switch (command) {
            case SW_HIDE: XUnmapWindow(m_display, native->xwindow); break;
            case SW_MINIMIZE:
            case SW_SHOWMINIMIZED:
                // Without a window manager nobody iconifies it: it goes out of view.
                if (ManagerRuns())
                    XIconifyWindow(m_display, native->xwindow, DefaultScreen(m_display));
                else
                    XUnmapWindow(m_display, native->xwindow);
                break;
            default: XMapRaised(m_display, native->xwindow); break;
        }
        XFlush(m_display);
    }

    void MoveNative(PortNativeWindow* native, const PortRect& rect) override {
        u32 w = u32(rect.right - rect.left), h = u32(rect.bottom - rect.top);
        // A fixed size and full screen follow the size, before the move: a
        // window manager holds a request to the old fixed size (and a window
        // so large on the screen's edge), or leaves full screen for the place
        // it saved, after the move.
        if (native->width != w || native->height != h) {
            native->width = w;
            native->height = h;
            UpdateHints(native);
        }
        XMoveResizeWindow(m_display, native->xwindow, rect.left, rect.top, w ? w : 1, h ? h : 1);
        XFlush(m_display);
    }

    void SetStyleNative(PortNativeWindow* native, u32 style, u32 exStyle, const PortRect& rect) override {
        native->style = style;
        native->exStyle = exStyle;
        native->styled = true;
        native->width = u32(rect.right - rect.left);
        native->height = u32(rect.bottom - rect.top);
        UpdateHints(native);
        XFlush(m_display);
    }

    void SetParentNative(PortNativeWindow* native, PortNativeWindow* parent, const PortRect& rect) override {
        native->child = parent != nullptr;
        XReparentWindow(m_display, native->xwindow, parent ? parent->xwindow : m_root, rect.left, rect.top);
        if (!parent)
            UpdateHints(native);
        XFlush(m_display);
    }

    void* CreateCursorNative(u32 width, u32 height, const u32* argb, i32 hotX, i32 hotY) override {
        Cursor cursor = m_hasRender ? RenderCursor(width, height, argb, hotX, hotY)
                                    : BitmapCursor(width, height, argb, hotX, hotY);
        XFlush(m_display);
        return reinterpret_cast<void*>(static_cast<uintptr_t>(cursor));
    }
    void* CreateStandardCursorNative(u32 name) override {
        unsigned shape;
        switch (name) {
            case IDC_ARROW: shape = XC_left_ptr; break;
            case IDC_IBEAM: shape = XC_xterm; break;
            case IDC_WAIT:
            case IDC_APPSTARTING: shape = XC_watch; break;
            case IDC_CROSS: shape = XC_crosshair; break;
            case IDC_UPARROW: shape = XC_sb_up_arrow; break;
            case IDC_SIZENWSE: shape = XC_bottom_right_corner; break;
            case IDC_SIZENESW: shape = XC_bottom_left_corner; break;
            case IDC_SIZEWE: shape = XC_sb_h_double_arrow; break;
            case IDC_SIZENS: shape = XC_sb_v_double_arrow; break;
            case IDC_SIZEALL: shape = XC_fleur; break;
            case IDC_NO: shape = XC_X_cursor; break;
            case IDC_HAND: shape = XC_hand2; break;
            case IDC_HELP: shape = XC_question_arrow; break;
            default: return nullptr;
        }
        Cursor cursor = XCreateFontCursor(m_display, shape);
        XFlush(m_display);
        return cursor ? reinterpret_cast<void*>(static_cast<uintptr_t>(cursor)) : nullptr;
    }

    void DestroyCursorNative(void* cursor) override {
        XFreeCursor(m_display, Cursor(reinterpret_cast<uintptr_t>(cursor)));
        XFlush(m_display);
    }
    void SetCursorNative(PortNativeWindow* native, void* cursor) override {
        if (cursor)
            XDefineCursor(m_display, native->xwindow, Cursor(reinterpret_cast<uintptr_t>(cursor)));
        else
            XUndefineCursor(m_display, native->xwindow);
        XFlush(m_display);
    }

    bool GetStickyKeys(u32* flags) override {
        XkbDescPtr desc = XkbAllocKeyboard();
        if (!desc)
            return false;
        bool ok = XkbGetControls(m_display, XkbControlsEnabledMask, desc) == Success && desc->ctrls;
        if (ok) {
            const unsigned enabled = desc->ctrls->enabled_ctrls;
            *flags = SKF_AVAILABLE | ((enabled & XkbStickyKeysMask) ? SKF_STICKYKEYSON : 0) |
                     ((enabled & XkbAccessXKeysMask) ? SKF_HOTKEYACTIVE : 0);
        }
        XkbFreeKeyboard(desc, 0, True);
        return ok;
    }
    bool SetStickyKeys(u32 flags) override {
        const unsigned values = ((flags & SKF_STICKYKEYSON) ? XkbStickyKeysMask : 0) |
                                ((flags & SKF_HOTKEYACTIVE) ? XkbAccessXKeysMask : 0);
        if (!XkbChangeEnabledControls(m_display, XkbUseCoreKbd, XkbStickyKeysMask | XkbAccessXKeysMask, values))
            return false;
        XSync(m_display, False);
        return true;
    }

    void SetTitleNative(PortNativeWindow* native, const wchar* title) override {
        TArray<char> utf8;
        u32 n = 0;
        while (title && title[n])
            ++n;
        X11WideToUtf8(title ? title : u"", n, &utf8);
        utf8.Add('\0');
        Xutf8SetWMProperties(m_display, native->xwindow, utf8.Ptr(), utf8.Ptr(), nullptr, 0, nullptr, nullptr,
                             nullptr);
        XChangeProperty(m_display, native->xwindow, m_netWmName, m_utf8, 8, PropModeReplace,
                        reinterpret_cast<unsigned char*>(utf8.Ptr()), int(utf8.Count() - 1));
        XFlush(m_display);
    }

    void FocusNative(PortNativeWindow* native) override {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(m_display, native->xwindow, &attrs) && attrs.map_state == IsViewable)
            XSetInputFocus(m_display, native->xwindow, RevertToParent, CurrentTime);
        // The input method serves the window that now has the keys (a child
        // of this one may), when its context is on.
        X11ImeFocus(m_ime, PortReportKeyTarget(native->window));
        XFlush(m_display);
    }

    void GetScreenSize(i32* width, i32* height) override {
        int screen = DefaultScreen(m_display);
        *width = DisplayWidth(m_display, screen);
        *height = DisplayHeight(m_display, screen);
    }

    // The monitor (RandR) nearest the point, less the desktop's work area
    // (_NET_WORKAREA of the first desktop) where a window manager sets one.
    bool GetWorkArea(PortPoint point, PortRect* rect) override {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(m_display, m_root, True, &count);
        if (!monitors || count <= 0) {
            if (monitors)
                XRRFreeMonitors(monitors);
            return false;
        }
        i64 best = -1;
        PortRect found = {0, 0, 0, 0};
        for (int i = 0; i < count; ++i) {
            const XRRMonitorInfo& m = monitors[i];
            PortRect r = {m.x, m.y, m.x + m.width, m.y + m.height};
            i64 dx = point.x < r.left ? r.left - point.x : point.x >= r.right ? point.x - r.right + 1 : 0;
            i64 dy = point.y < r.top ? r.top - point.y : point.y >= r.bottom ? point.y - r.bottom + 1 : 0;
            i64 d = dx * dx + dy * dy;
            if (best < 0 || d < best) {
                best = d;
                found = r;
            }
        }
        XRRFreeMonitors(monitors);
        Atom workArea = XInternAtom(m_display, "_NET_WORKAREA", True);
        if (workArea != None) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(m_display, m_root, workArea, 0, 4, False, XA_CARDINAL, &type, &format, &items,
                                   &after, &data) == Success && data) {
                if (format == 32 && items >= 4) {
                    const long* v = reinterpret_cast<const long*>(data);
                    PortRect w = {i32(v[0]), i32(v[1]), i32(v[0] + v[2]), i32(v[1] + v[3])};
                    PortRect cut = {std::max(found.left, w.left), std::max(found.top, w.top),
                                    std::min(found.right, w.right), std::min(found.bottom, w.bottom)};
                    if (cut.right > cut.left && cut.bottom > cut.top)
                        found = cut;
                }
                XFree(data);
            }
        }
        *rect = found;
        return true;
    }

    bool PresentNative(PortNativeWindow* native, i32 x, i32 y, i32 width, i32 height, const u32* pixels,
                       i32 stride) override {
        if (!native || width <= 0 || height <= 0)
            return false;
        Visual* visual = DefaultVisual(m_display, DefaultScreen(m_display));
        int depth = DefaultDepth(m_display, DefaultScreen(m_display));
        if (depth != 24 || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF)
            return false;   // only the common 24-bit true-colour display
        std::vector<u32> rows(size_t(width) * size_t(height));
        for (i32 r = 0; r < height; ++r)
            std::memcpy(&rows[size_t(r) * size_t(width)], pixels + size_t(r) * size_t(stride), size_t(width) * 4);
        XImage* image = XCreateImage(m_display, visual, unsigned(depth), ZPixmap, 0,
                                     reinterpret_cast<char*>(rows.data()), unsigned(width), unsigned(height), 32,
                                     width * 4);
        if (!image)
            return false;
        GC gc = XCreateGC(m_display, native->xwindow, 0, nullptr);
        XPutImage(m_display, native->xwindow, gc, image, 0, 0, x, y, unsigned(width), unsigned(height));
        XFreeGC(m_display, gc);
        image->data = nullptr;   // the rows belong to the vector
        XDestroyImage(image);
        XFlush(m_display);
        return true;
    }

    bool CaptureScreen(const PortRect& rect, u32* pixels) override {
        i32 w = rect.right - rect.left, h = rect.bottom - rect.top;
        XImage* image = XGetImage(m_display, m_root, rect.left, rect.top, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
        if (!image)
            return false;
        // Each channel scaled from its mask to 8 bits.
        auto channel = [](unsigned long p, unsigned long mask) -> u32 {
            if (!mask)
                return 0;
            int shift = __builtin_ctzl(mask);
            unsigned long max = mask >> shift;
            return u32((((p & mask) >> shift) * 255 + max / 2) / max);
        };
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) {
                unsigned long p = XGetPixel(image, x, y);
                pixels[size_t(y) * size_t(w) + size_t(x)] = (channel(p, image->red_mask) << 16) |
                                                            (channel(p, image->green_mask) << 8) |
                                                            channel(p, image->blue_mask);
            }
        XDestroyImage(image);
        return true;
    }

    void GetCursorPos(PortPoint* point) override {
        Window root, child;
        int rx = 0, ry = 0, wx, wy;
        unsigned mask;
        XQueryPointer(m_display, m_root, &root, &child, &rx, &ry, &wx, &wy, &mask);
        *point = {rx, ry};
    }

    void SetCursorPos(i32 x, i32 y) override {
        XWarpPointer(m_display, None, m_root, 0, 0, 0, 0, x, y);
        XFlush(m_display);
    }

    void ClipCursor(const PortRect* rect) override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (rect) {
            u32 w = u32(rect->right - rect->left), h = u32(rect->bottom - rect->top);
            if (!m_clipWindow) {
                // An input-only window at the bottom of the stack: viewable, so
                // the pointer can be confined to it, and never in the way.
                XSetWindowAttributes attrs = {};
                attrs.override_redirect = True;
                m_clipWindow = XCreateWindow(m_display, m_root, rect->left, rect->top, w, h, 0, 0, InputOnly,
                                             CopyFromParent, CWOverrideRedirect, &attrs);
            } else {
                XMoveResizeWindow(m_display, m_clipWindow, rect->left, rect->top, w, h);
            }
            XMapWindow(m_display, m_clipWindow);
            XLowerWindow(m_display, m_clipWindow);
            m_clipped = true;
            Grab();
        } else if (m_clipped) {
            m_clipped = false;
            XUnmapWindow(m_display, m_clipWindow);
            Grab();
        }
        XFlush(m_display);
    }

    void ShowCursor(bool show) override {
        if (!m_hasXFixes)
            return;
        std::lock_guard<std::mutex> guard(m_lock);
        if (show == m_cursorShown)
            return;
        m_cursorShown = show;
        if (show)
            XFixesShowCursor(m_display, m_root);
        else
            XFixesHideCursor(m_display, m_root);
        XFlush(m_display);
    }

    void Capture(PortNativeWindow* native) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_capture = native ? native->xwindow : None;
        Grab();
        XFlush(m_display);
    }

    // Whether a focus change read now still holds: one that a later change
    // (ours, already asked for) overtook is dropped, or two windows that
    // each take the focus back on reading the other's old notice would
    // trade it for good.
    bool FocusIsStill(Window xw, bool gained) {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        return gained ? focus == xw : focus != xw;
    }

    void Pump() override {
        for (;;) {
            XEvent ev;
            {
                std::lock_guard<std::mutex> guard(m_pumpLock);
                if (!XPending(m_display))
                    return;
                XNextEvent(m_display, &ev);
            }
            if (ev.type == KeyPress || ev.type == KeyRelease)
                ToKeyTarget(ev);
            if (XFilterEvent(&ev, None))
                continue;  // the input method took it
            Handle(ev);
        }
    }

    // A key goes through the context of the window that gets it (the
    // display gives it to the window under the pointer, the layer to the
    // window with the focus): the event is made that window's, and its
    // context has the input method's focus.
    void ToKeyTarget(XEvent& ev) {
        PortNativeWindow* native = Native(ev.xkey.window);
        if (!native)
            return;
        PortWnd target = PortReportKeyTarget(native->window);
        PortNativeWindow* to = target && target != native->window ? PortWindowNative(target) : nullptr;
        if (to && to->xwindow != native->xwindow && Native(to->xwindow) == to)
            ev.xkey.window = to->xwindow;
        X11ImeFocus(m_ime, target);
    }

    int Fd() override { return ConnectionNumber(m_display); }
    bool HasBufferedInput() override { return XQLength(m_display) > 0; }

    bool SendKey(u32 scan, bool extended, bool down) override {
        u32 evdev = PortKeyScanToEvdev(scan, extended);
        if (!m_hasXTest || !evdev)
            return false;
        XTestFakeKeyEvent(m_display, evdev + 8, down, CurrentTime);
        XFlush(m_display);
        return true;
    }
    bool SendMouseMove(i32 x, i32 y) override {
        if (!m_hasXTest)
            return false;
        XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
        XFlush(m_display);
        return true;
    }
    bool SendButton(u32 button, bool down) override {
        static const u32 s_x[5] = {1, 2, 3, 8, 9};
        if (!m_hasXTest || button >= 5)
            return false;
        XTestFakeButtonEvent(m_display, s_x[button], down, CurrentTime);
        XFlush(m_display);
        return true;
    }
    bool SendWheel(i32 steps) override {
        if (!m_hasXTest)
            return false;
        u32 button = steps > 0 ? 4 : 5;
        for (i32 i = 0; i < (steps > 0 ? steps : -steps); ++i) {
            XTestFakeButtonEvent(m_display, button, True, CurrentTime);
            XTestFakeButtonEvent(m_display, button, False, CurrentTime);
        }
        XFlush(m_display);
        return true;
    }
    bool Sync(i32) override {
        XSync(m_display, False);
        return true;
    }

    int AsyncKeyState(u32 vk) override {
        char keys[32];
        XQueryKeymap(m_display, keys);
        auto down = [&](u32 v) {
            bool ext;
            u32 scan = PortKeyVkToScan(v, &ext);
            u32 evdev = scan ? PortKeyScanToEvdev(scan, ext) : 0;
            u32 code = evdev + 8;
            return evdev && code < 256 && (keys[code / 8] >> (code % 8)) & 1;
        };
        bool isDown;
        switch (vk) {
            case VK_SHIFT: isDown = down(VK_LSHIFT) || down(VK_RSHIFT); break;
            case VK_CONTROL: isDown = down(VK_LCONTROL) || down(VK_RCONTROL); break;
            case VK_MENU: isDown = down(VK_LMENU) || down(VK_RMENU); break;
            default: {
                bool ext;
                if (!PortKeyVkToScan(vk, &ext))
                    return -1;
                isDown = down(vk);
                break;
            }
        }
        unsigned indicators = 0;
        XkbGetIndicatorState(m_display, XkbUseCoreKbd, &indicators);
        int toggled = 0;
        if (vk == VK_CAPITAL)
            toggled = indicators & 1;
        else if (vk == VK_NUMLOCK)
            toggled = (indicators >> 1) & 1;
        return (isDown ? 0x8000 : 0) | toggled;
    }

    // [SECTION] The pen (IPortTablet)

    bool Open(PortWnd, wchar* name, u32 nameChars, PortTabletAxis* pressure) override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_penDevice)
            return false;
        // Tablet drivers name the maker in capitals: so does this name.
        u32 i = 0;
        for (; i + 1 < nameChars && m_penName[i]; ++i) {
            char c = m_penName[i];
            name[i] = wchar(i < 5 && m_penIsMaker && c >= 'a' && c <= 'z' ? c - 32 : c);
        }
        name[i] = 0;
        *pressure = {i32(m_penMin), i32(m_penMax), 0, 0};
        m_penOpen = true;
        return true;
    }
    void Close() override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_penOpen = false;
    }
    bool Packet(u32 serial, PortTabletPacket* packet) override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_penOpen || serial >= m_penSerial || m_penSerial - serial > PEN_RING)
            return false;
        *packet = m_penRing[serial % PEN_RING];
        return true;
    }

private:

    // [SECTION] Styles as window-manager hints
    // --- styles as window-manager hints ----------------------------------------

    // Decorations and functions (Motif hints), a fixed size without a thick
    // frame, and the extended states.
    void UpdateHints(PortNativeWindow* native) {
        if (native->child)
            return;
        if (!native->styled) {
            UpdateState(native);
            return;
        }
        const u32 style = native->style;
        enum : long { FUNCTIONS = 1, DECORATIONS = 2 };
        enum : long { F_RESIZE = 2, F_MOVE = 4, F_MINIMIZE = 8, F_MAXIMIZE = 16, F_CLOSE = 32 };
        enum : long { D_BORDER = 2, D_RESIZEH = 4, D_TITLE = 8, D_MENU = 16, D_MINIMIZE = 32, D_MAXIMIZE = 64 };
        const bool caption = (style & WS_CAPTION) == WS_CAPTION;
        long decorations = 0, functions = F_MOVE;
        if (caption)
            decorations |= D_BORDER | D_TITLE;
        if (style & (WS_BORDER | WS_THICKFRAME))
            decorations |= D_BORDER;
        if (style & WS_THICKFRAME) {
            decorations |= D_RESIZEH;
            functions |= F_RESIZE;
        }
        if (caption && (style & WS_SYSMENU))
            decorations |= D_MENU;
        if (style & WS_SYSMENU)
            functions |= F_CLOSE;
        if (style & WS_MINIMIZEBOX) {
            functions |= F_MINIMIZE;
            if (caption)
                decorations |= D_MINIMIZE;
        }
        if (style & WS_MAXIMIZEBOX) {
            functions |= F_MAXIMIZE;
            if (caption)
                decorations |= D_MAXIMIZE;
        }
        long hints[5] = {FUNCTIONS | DECORATIONS, functions, decorations, 0, 0};
        XChangeProperty(m_display, native->xwindow, m_motifWmHints, m_motifWmHints, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(hints), 5);
        XSizeHints size = {};
        size.flags = PPosition | PSize;
        size.width = int(native->width);
        size.height = int(native->height);
        if (!(style & WS_THICKFRAME)) {
            size.flags |= PMinSize | PMaxSize;
            size.min_width = size.max_width = int(native->width);
            size.min_height = size.max_height = int(native->height);
        }
        XSetWMNormalHints(m_display, native->xwindow, &size);
        UpdateState(native);
    }

    // Full screen is a top-level window without frame or caption covering the
    // screen.
    bool IsFullScreen(const PortNativeWindow* native) {
        i32 w = 0, h = 0;
        GetScreenSize(&w, &h);
        return native->styled && !(native->style & (WS_CAPTION | WS_BORDER | WS_THICKFRAME)) &&
               i32(native->width) >= w &&
               i32(native->height) >= h;
    }

    // The extended states: set directly while the window is withdrawn or no
    // window manager runs, else asked of the manager.
    void UpdateState(PortNativeWindow* native) {
        if (native->child)
            return;
        struct {
            Atom atom;
            bool on;
        } states[] = {{m_netWmStateAbove, (native->exStyle & WS_EX_TOPMOST) != 0},
                      {m_netWmStateFullscreen, IsFullScreen(native)},
                      {m_netWmStateMaxVert, native->maximized},
                      {m_netWmStateMaxHorz, native->maximized}};
        XWindowAttributes attrs = {};
        const bool mapped = XGetWindowAttributes(m_display, native->xwindow, &attrs) && attrs.map_state != IsUnmapped;
        if (mapped && ManagerRuns()) {
            for (const auto& state : states) {
                XEvent ev = {};
                ev.xclient.type = ClientMessage;
                ev.xclient.window = native->xwindow;
                ev.xclient.message_type = m_netWmState;
                ev.xclient.format = 32;
                ev.xclient.data.l[0] = state.on ? 1 : 0;  // add or remove
                ev.xclient.data.l[1] = long(state.atom);
                ev.xclient.data.l[3] = 1;  // from an application
                XSendEvent(m_display, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
            }
            return;
        }
        Atom list[4];
        int n = 0;
        for (const auto& state : states)
            if (state.on)
                list[n++] = state.atom;
        XChangeProperty(m_display, native->xwindow, m_netWmState, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), n);
    }

    bool ManagerMaximized(const PortNativeWindow* native) {
        const std::vector<long> states = StateList(native->xwindow);
        bool vert = false, horz = false;
        for (long atom : states) {
            vert |= Atom(atom) == m_netWmStateMaxVert;
            horz |= Atom(atom) == m_netWmStateMaxHorz;
        }
        return vert && horz;
    }

    // The ICCCM state the window manager keeps for the window, or -1.
    long WmState(Window xw) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long state = -1;
        if (XGetWindowProperty(m_display, xw, m_wmState, 0, 2, False, m_wmState, &type, &format, &count, &after,
                               &data) == Success &&
            data && type == m_wmState && format == 32 && count >= 1)
            state = reinterpret_cast<long*>(data)[0];
        if (data)
            XFree(data);
        return state;
    }

    std::vector<long> StateList(Window xw) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> out;
        if (XGetWindowProperty(m_display, xw, m_netWmState, 0, 32, False, XA_ATOM, &type, &format, &count, &after,
                               &data) == Success &&
            data && type == XA_ATOM && format == 32)
            out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        if (data)
            XFree(data);
        return out;
    }

    bool ManagerRuns() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool runs = XGetWindowProperty(m_display, m_root, m_netSupportingWmCheck, 0, 1, False, XA_WINDOW, &type,
                                       &format, &count, &after, &data) == Success &&
                    type == XA_WINDOW && count == 1;
        if (data)
            XFree(data);
        return runs;
    }

    // [SECTION] Image cursors

    Cursor RenderCursor(u32 width, u32 height, const u32* argb, i32 hotX, i32 hotY) {
        XRenderPictFormat* format = XRenderFindStandardFormat(m_display, PictStandardARGB32);
        if (!format)
            return BitmapCursor(width, height, argb, hotX, hotY);
        // Premultiplied: a transparent texel is all zero, an opaque one keeps its colour.
        u32* pixels = static_cast<u32*>(std::malloc(size_t(width) * height * 4));
        if (!pixels)
            return None;
        for (u32 i = 0; i < width * height; ++i)
            pixels[i] = (argb[i] >> 24) ? (argb[i] | 0xff000000u) : 0;
        XImage* image = XCreateImage(m_display, DefaultVisual(m_display, DefaultScreen(m_display)), 32, ZPixmap, 0,
                                     reinterpret_cast<char*>(pixels), width, height, 32, int(width * 4));
        if (!image) {
            std::free(pixels);
            return None;
        }
        image->byte_order = LSBFirst;  // the texels are host words
        Pixmap pixmap = XCreatePixmap(m_display, m_root, width, height, 32);
        GC gc = XCreateGC(m_display, pixmap, 0, nullptr);
        XPutImage(m_display, pixmap, gc, image, 0, 0, 0, 0, width, height);
        XFreeGC(m_display, gc);
        XDestroyImage(image);  // frees the texels
        Picture picture = XRenderCreatePicture(m_display, pixmap, format, 0, nullptr);
        Cursor cursor = XRenderCreateCursor(m_display, picture, unsigned(hotX), unsigned(hotY));
        XRenderFreePicture(m_display, picture);
        XFreePixmap(m_display, pixmap);
        return cursor;
    }

    // Two colours only: opaque texels of light colours white, of dark ones black.
    Cursor BitmapCursor(u32 width, u32 height, const u32* argb, i32 hotX, i32 hotY) {
        const u32 pitch = (width + 7) / 8;
        std::vector<char> source(size_t(pitch) * height, 0), mask(size_t(pitch) * height, 0);
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                const u32 c = argb[y * width + x];
                if (!(c >> 24))
                    continue;
                mask[y * pitch + x / 8] = char(mask[y * pitch + x / 8] | (1 << (x % 8)));
                const u32 light = ((c >> 16) & 0xff) * 30 + ((c >> 8) & 0xff) * 59 + (c & 0xff) * 11;
                if (light >= 128 * 100)
                    source[y * pitch + x / 8] = char(source[y * pitch + x / 8] | (1 << (x % 8)));
            }
        }
        Pixmap sourceMap = XCreateBitmapFromData(m_display, m_root, source.data(), width, height);
        Pixmap maskMap = XCreateBitmapFromData(m_display, m_root, mask.data(), width, height);
        XColor white = {}, black = {};
        white.red = white.green = white.blue = 0xffff;
        Cursor cursor = XCreatePixmapCursor(m_display, sourceMap, maskMap, &white, &black, unsigned(hotX),
                                            unsigned(hotY));
        XFreePixmap(m_display, sourceMap);
        XFreePixmap(m_display, maskMap);
        return cursor;
    }

    // Holds the pointer while capture or clipping asks for it. Caller holds
    // m_lock.
    void Grab() {
        if (m_capture || m_clipped) {
            Window owner = m_capture ? m_capture : (m_windows.empty() ? m_root : m_windows.begin()->first);
            XGrabPointer(m_display, owner, m_capture ? False : True,
                         ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync,
                         m_clipped ? m_clipWindow : None, None, CurrentTime);
        } else {
            XUngrabPointer(m_display, CurrentTime);
        }
    }

    PortNativeWindow* Native(Window xw) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_windows.find(xw);
        return it == m_windows.end() ? nullptr : it->second;
    }

    void Handle(XEvent& ev) {
        if (m_hasRandr && ev.type == m_randrEvent + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&ev);
            // Every top-level window hears of the new display mode.
            const auto& change = reinterpret_cast<const XRRScreenChangeNotifyEvent&>(ev);
            std::vector<PortWnd> windows;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                for (auto& entry : m_windows)
                    if (!entry.second->child)
                        windows.push_back(entry.second->window);
            }
            const PortWParam bits = PortWParam(DefaultDepth(m_display, DefaultScreen(m_display)));
            for (PortWnd window : windows)
                PortReportPost(window, WM_DISPLAYCHANGE, bits, PortMakeLParam(change.width, change.height));
            return;
        }
        if (ev.type == GenericEvent && ev.xcookie.extension == m_xiOpcode) {
            HandlePen(ev);
            return;
        }
        PortNativeWindow* native = Native(ev.xany.window);
        PortWnd window = native ? native->window : nullptr;
        switch (ev.type) {
            case KeyPress:
            case KeyRelease: HandleKey(ev.xkey, native); break;
            case ButtonPress:
            case ButtonRelease: {
                bool down = ev.type == ButtonPress;
                u32 b = ev.xbutton.button;
                if (b == 4 || b == 5) {
                    if (down)
                        PortReportWheel(b == 4 ? WHEEL_DELTA : -WHEEL_DELTA, ev.xbutton.x_root, ev.xbutton.y_root);
                    break;
                }
                static const int s_map[10] = {-1, 0, 1, 2, -1, -1, -1, -1, 3, 4};
                if (b < 10 && s_map[b] >= 0)
                    PortReportButton(u32(s_map[b]), down, ev.xbutton.x_root, ev.xbutton.y_root);
                break;
            }
            case MotionNotify: PortReportMouseMove(ev.xmotion.x_root, ev.xmotion.y_root); break;
            case LeaveNotify:
                if (window && ev.xcrossing.mode == NotifyNormal)
                    PortReportPointerLeft(window);
                break;
            case FocusIn:
            case FocusOut:
                if (window && ev.xfocus.mode != NotifyGrab && ev.xfocus.mode != NotifyUngrab &&
                    ev.xfocus.detail != NotifyPointer && FocusIsStill(ev.xfocus.window, ev.type == FocusIn))
                    PortReportFocus(window, ev.type == FocusIn);
                break;
            case ConfigureNotify:
                if (window) {
                    Window child;
                    int x = 0, y = 0;
                    XTranslateCoordinates(m_display, ev.xconfigure.window, m_root, 0, 0, &x, &y, &child);
                    PortReportConfigure(window, {x, y, x + ev.xconfigure.width, y + ev.xconfigure.height});
                }
                break;
            case Expose:
                if (window)
                    PortReportExpose(window, {ev.xexpose.x, ev.xexpose.y, ev.xexpose.x + ev.xexpose.width,
                                              ev.xexpose.y + ev.xexpose.height});
                break;
            case MappingNotify:
                XRefreshKeyboardMapping(&ev.xmapping);
                break;
            case ClientMessage:
                if (window && ev.xclient.message_type == m_wmProtocols && Atom(ev.xclient.data.l[0]) == m_wmDelete)
                    PortReportClose(window);
                break;
            case DestroyNotify:
                // Another client destroyed a top-level window (ours leave the
                // table before they are destroyed; a child goes with its
                // top-level window): the program hears it as the close
                // button, and the requests still made on it until then fail
                // harmlessly (OnProtocolError).
                if (window && !native->child && ev.xdestroywindow.window == native->xwindow)
                    PortReportClose(window);
                break;
            case PropertyNotify:
                // The window manager maximised the window (its button or a
                // key): the window hears of it as the maximise command.
                if (window && ev.xproperty.atom == m_netWmState && ev.xproperty.state == PropertyNewValue &&
                    !native->child && !native->maximized && !IsFullScreen(native) && ManagerMaximized(native))
                    PortReportPost(window, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
                // The manager iconified the window or brought it back.
                if (window && ev.xproperty.atom == m_wmState && ev.xproperty.state == PropertyNewValue &&
                    !native->child) {
                    const long state = WmState(native->xwindow);
                    if (state == NormalState || state == IconicState)
                        PortReportMinimized(window, state == IconicState);
                }
                break;
            default: break;
        }
    }

    void HandleKey(XKeyEvent& key, PortNativeWindow* native) {
        bool down = key.type == KeyPress;
        char buf[64];
        KeySym sym = 0;
        int n = 0;
        TArray<wchar> text;
        if (down) {
            if (native && native->ic) {
                Status status = 0;
                n = Xutf8LookupString(native->ic, &key, buf, sizeof buf, &sym, &status);
                if (status == XBufferOverflow)
                    n = 0;
                if (status != XLookupChars && status != XLookupBoth)
                    n = 0;
            } else {
                n = XLookupString(&key, buf, sizeof buf, &sym, nullptr);
                // Latin-1 from the plain lookup: widen byte by byte.
                for (int i = 0; i < n; ++i)
                    text.Add(wchar(u8(buf[i])));
                n = 0;
            }
            if (n > 0)
                X11Utf8ToWide(buf, size_t(n), &text);
            X11KeepTypedText(sym, &text);
        }
        PortWnd window = native ? native->window : nullptr;
        if (key.keycode == 0) {
            // A commit of the input method, with no key behind it: a result
            // string when the engine reads compositions, else characters.
            if (text.Count() && !X11ImeCommit(m_ime, window, text.Ptr(), text.Count()))
                PortReportText(window, text.Ptr(), text.Count());
            return;
        }
        bool extended = false;
        u32 scan = key.keycode >= 8 ? PortKeyEvdevToScan(key.keycode - 8, &extended) : 0;
        PortReportKey(window, scan, extended, down, text.Ptr(), text.Count(), false);
    }

    // [SECTION] The pen

    void FindPen() {
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(m_display, XIAllDevices, &count);
        Atom pressureLabel = XInternAtom(m_display, "Abs Pressure", True);
        for (int i = 0; i < count && !m_penDevice; ++i) {
            XIDeviceInfo& d = devices[i];
            if (d.use != XISlavePointer)
                continue;
            for (int c = 0; c < d.num_classes; ++c) {
                if (d.classes[c]->type != XIValuatorClass)
                    continue;
                auto* v = reinterpret_cast<XIValuatorClassInfo*>(d.classes[c]);
                if (pressureLabel && v->label == pressureLabel) {
                    m_penDevice = d.deviceid;
                    m_penValuator = v->number;
                    m_penMin = v->min > 0 ? u32(v->min) : 0;
                    m_penMax = v->max > 0 ? u32(v->max) : 0;
                    std::strncpy(m_penName, d.name, sizeof m_penName - 1);
                    m_penIsMaker = strncasecmp(d.name, "wacom", 5) == 0;
                    m_penInverted = strcasestr(d.name, "eraser") != nullptr;
                }
            }
        }
        if (devices)
            XIFreeDeviceInfo(devices);
    }

    void SelectPen(Window xw) {
        if (!m_penDevice)
            return;
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask, XI_Motion);
        XISetMask(mask, XI_ButtonPress);
        XISetMask(mask, XI_ButtonRelease);
        XIEventMask em = {m_penDevice, int(sizeof mask), mask};
        XISelectEvents(m_display, xw, &em, 1);
    }

    void HandlePen(XEvent& ev) {
        if (!XGetEventData(m_display, &ev.xcookie))
            return;
        auto* e = static_cast<XIDeviceEvent*>(ev.xcookie.data);
        PortNativeWindow* native = Native(e->event);
        if (native && e->deviceid == m_penDevice) {
            double pressure = 0;
            const double* values = e->valuators.values;
            for (int i = 0; i < e->valuators.mask_len * 8 && i <= m_penValuator; ++i) {
                if (!XIMaskIsSet(e->valuators.mask, i))
                    continue;
                if (i == m_penValuator)
                    pressure = *values;
                ++values;
            }
            PortTabletPacket packet = {};
            packet.status = m_penInverted ? 0x10 : 0;
            packet.cursor = u32(e->deviceid) & 0xFF;
            packet.buttons = e->buttons.mask_len ? e->buttons.mask[0] : 0;
            packet.normalPressure = pressure > 0 ? u32(pressure) : 0;
            u32 serial;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                serial = m_penSerial++;
                m_penRing[serial % PEN_RING] = packet;
            }
            PortReportPost(native->window, WT_PACKET, serial, 0);
        }
        XFreeEventData(m_display, &ev.xcookie);
    }

    Display* m_display;
    Window m_root;
    Atom m_wmProtocols, m_wmDelete, m_netWmName, m_utf8, m_netWmState, m_netWmStateAbove;
    Atom m_netWmStateFullscreen, m_netWmStateMaxVert, m_netWmStateMaxHorz, m_netSupportingWmCheck, m_motifWmHints;
    Atom m_wmState, m_netWmPid;
    bool m_hasXTest = false, m_hasXFixes = false, m_hasRandr = false, m_hasRender = false;
    int m_randrEvent = 0;
    int m_xiOpcode = -1;
    X11Ime* m_ime = nullptr;
    std::mutex m_lock;      // the window map and the grab state
    std::mutex m_pumpLock;  // one reader of the event queue at a time
    std::unordered_map<Window, PortNativeWindow*> m_windows;
    Window m_capture = None;
    Window m_clipWindow = None;
    bool m_clipped = false;
    bool m_cursorShown = true;
    int m_penDevice = 0;
    int m_penValuator = -1;
    u32 m_penMin = 0, m_penMax = 0;
    char m_penName[128] = {};
    bool m_penIsMaker = false, m_penInverted = false, m_penOpen = false;
    u32 m_penSerial = 0;
    PortTabletPacket m_penRing[PEN_RING] = {};
};

// [SECTION] The owner
// The backend as the window layer owns it: closing it also takes the
// clipboard and tablet that came with the display. No request reaches Xlib
// once the connection is found broken: each call looks first (a peek at the
// socket, no request), so that a closed connection is seen before Xlib
// stumbles on it in the middle of a request.
class CX11Owner final : public IPortWindowBackend {
public:
    CX11Owner(CX11Backend* backend, IPortClipboard* clipboard) : m_backend(backend), m_clipboard(clipboard) {
        if (clipboard)
            m_oldClipboard = PortClipboardSetBackend(clipboard);
        PortTabletSetBackend(backend);
        X11ImeInstall(backend->GetIme(), true);
        std::lock_guard<std::mutex> guard(s_runningLock);
        s_running = backend;
    }
    ~CX11Owner() override {
        {
            std::lock_guard<std::mutex> guard(s_runningLock);
            s_running = nullptr;
        }
        if (PortTabletGetBackend() == m_backend)
            PortTabletSetBackend(nullptr);
        if (m_clipboard) {
            if (PortClipboardGetBackend() == m_clipboard)
                PortClipboardSetBackend(m_oldClipboard == PortClipboardInProcess() ? nullptr : m_oldClipboard);
            X11ClipboardDestroy(m_clipboard);
        }
        delete m_backend;
    }
    const char* Name() const override { return m_backend->Name(); }
    PortNativeWindow* CreateNative(PortWnd w, const PortRect& r, const wchar* t, u32 s, u32 e) override {
        return Lost() ? nullptr : m_backend->CreateNative(w, r, t, s, e);
    }
    void DestroyNative(PortNativeWindow* n) override { m_backend->DestroyNative(n); }
    void ShowNative(PortNativeWindow* n, int c) override {
        if (!Lost())
            m_backend->ShowNative(n, c);
    }
    void MoveNative(PortNativeWindow* n, const PortRect& r) override {
        if (!Lost())
            m_backend->MoveNative(n, r);
    }
    void SetTitleNative(PortNativeWindow* n, const wchar* t) override {
        if (!Lost())
            m_backend->SetTitleNative(n, t);
    }
    void FocusNative(PortNativeWindow* n) override {
        if (!Lost())
            m_backend->FocusNative(n);
    }
    void SetStyleNative(PortNativeWindow* n, u32 s, u32 e, const PortRect& r) override {
        if (!Lost())
            m_backend->SetStyleNative(n, s, e, r);
    }
    void SetParentNative(PortNativeWindow* n, PortNativeWindow* p, const PortRect& r) override {
        if (!Lost())
            m_backend->SetParentNative(n, p, r);
    }
    void* CreateCursorNative(u32 w, u32 h, const u32* argb, i32 x, i32 y) override {
        return Lost() ? nullptr : m_backend->CreateCursorNative(w, h, argb, x, y);
    }
    void* CreateStandardCursorNative(u32 name) override {
        return Lost() ? nullptr : m_backend->CreateStandardCursorNative(name);
    }
    void DestroyCursorNative(void* c) override {
        if (!Lost())
            m_backend->DestroyCursorNative(c);
    }
    void SetCursorNative(PortNativeWindow* n, void* c) override {
        if (!Lost())
            m_backend->SetCursorNative(n, c);
    }
    bool GetStickyKeys(u32* f) override { return !Lost() && m_backend->GetStickyKeys(f); }
    bool SetStickyKeys(u32 f) override { return !Lost() && m_backend->SetStickyKeys(f); }
    void GetScreenSize(i32* w, i32* h) override { m_backend->GetScreenSize(w, h); }
    bool GetWorkArea(PortPoint p, PortRect* r) override { return !Lost() && m_backend->GetWorkArea(p, r); }
    bool CaptureScreen(const PortRect& r, u32* p) override { return !Lost() && m_backend->CaptureScreen(r, p); }
    bool PresentNative(PortNativeWindow* n, i32 x, i32 y, i32 w, i32 h, const u32* p, i32 s) override {
        return !Lost() && m_backend->PresentNative(n, x, y, w, h, p, s);
    }
    void GetCursorPos(PortPoint* p) override {
        if (Lost())
            *p = {0, 0};
        else
            m_backend->GetCursorPos(p);
    }
    void SetCursorPos(i32 x, i32 y) override {
        if (!Lost())
            m_backend->SetCursorPos(x, y);
    }
    void ClipCursor(const PortRect* r) override {
        if (!Lost())
            m_backend->ClipCursor(r);
    }
    void ShowCursor(bool s) override {
        if (!Lost())
            m_backend->ShowCursor(s);
    }
    void Capture(PortNativeWindow* n) override {
        if (!Lost())
            m_backend->Capture(n);
    }
    void Pump() override {
        if (!Lost())
            m_backend->Pump();
    }
    int Fd() override { return m_backend->Fd(); }
    bool HasBufferedInput() override { return m_backend->HasBufferedInput(); }
    bool Lost() override { return PortWindowX11DisplayLost(m_backend->GetDisplay()); }
    bool SendKey(u32 s, bool e, bool d) override { return !Lost() && m_backend->SendKey(s, e, d); }
    bool SendMouseMove(i32 x, i32 y) override { return !Lost() && m_backend->SendMouseMove(x, y); }
    bool SendButton(u32 b, bool d) override { return !Lost() && m_backend->SendButton(b, d); }
    bool SendWheel(i32 s) override { return !Lost() && m_backend->SendWheel(s); }
    bool Sync(i32 ms) override { return !Lost() && m_backend->Sync(ms); }
    int AsyncKeyState(u32 vk) override { return Lost() ? 0 : m_backend->AsyncKeyState(vk); }

private:
    CX11Backend* m_backend;
    IPortClipboard* m_clipboard;
    IPortClipboard* m_oldClipboard = nullptr;
};

// [SECTION] Interface
std::atomic<FPortDisplayLost> s_displayLost{nullptr};
std::atomic<bool> s_displayLostReported{false};
std::atomic<bool> s_programOpening{false};

// A connection that breaks while Xlib opens it, before it is the layer's: its
// exit cannot be turned away any more (Xlib chose it before calling here),
// so it is said in the log and the program ends with the fault's code.
thread_local const char* t_opening = nullptr;

// Xlib's own handler prints to stderr; the exit handler below says it.
int OnConnectionError(Display* display) {
    if (t_opening && !FindConnection(display))
        LogPrintf(LOG_ERROR, "X11: the connection to the display '%s' was lost while it opened", t_opening);
    return 0;
}

// Once per process: the Error line and the program's handler. Each broken
// connection of the layer is marked, so that none of them takes requests.
void ReportConnectionLost(Display* display) {
    if (CX11Connection* c = FindConnection(display))
        c->lost.store(true);
    if (s_displayLostReported.exchange(true))
        return;
    LogPrintf(LOG_ERROR, "X11: the connection to the display '%s' was lost%s", DisplayString(display),
              s_programOpening.load() ? " while it opened" : "");
    if (FPortDisplayLost handler = s_displayLost.load())
        handler();
}

// Called by Xlib in place of exit(): the display is marked dead, and every
// later call on it returns at once.
void OnConnectionLost(Display* display, void*) {
    // Xlib took the display's user lock for an exit that does not come:
    // another thread that locks the display would wait for good.
    XUnlockDisplay(display);
    ReportConnectionLost(display);
}

// A request that failed: most often one on a window another client destroyed
// (its DestroyNotify, read later, closes ours). Xlib's own handler would print
// it and end the process from whichever thread read the error; here it is
// counted for its connection and said in the log. Errors on a connection
// another library opened (GTK's) go to the handler that library installed.
std::atomic<XErrorHandler> s_passErrors{nullptr};
std::atomic<Display*> s_passErrorsDisplay{nullptr};

int OnProtocolError(Display* display, XErrorEvent* error) {
    CX11Connection* c = FindConnection(display);
    if (!c) {
        XErrorHandler pass = s_passErrors.load();
        if (pass && s_passErrorsDisplay.load() == display)
            return pass(display, error);
    }
    const u32 count = c ? c->errors.fetch_add(1) + 1 : 1;
    // A window gone takes with it what was made on it since (a GC, a
    // pixmap): those errors are the same fault.
    const u8 code = error->error_code;
    const bool gone = code == BadWindow || code == BadDrawable || code == BadGC || code == BadPixmap ||
                      code == BadMatch;
    if (!gone || count <= 4)
        LogPrintf(gone ? LOG_DEBUG : LOG_ERROR, "X11: request %u.%u on 0x%lx failed with error %u",
                  unsigned(error->request_code), unsigned(error->minor_code), error->resourceid,
                  unsigned(error->error_code));
    return 0;
}

// The process's Xlib handlers, put in once, before the first connection
// opens; nothing swaps them afterwards but GTK's start (GtkChooser), which
// gives them back at once.
void InstallHandlers() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        XSetIOErrorHandler(OnConnectionError);
        XSetErrorHandler(OnProtocolError);
    });
}

IPortWindowBackend* CreateX11() {
    static bool s_threads = XInitThreads() != 0;
    (void)s_threads;
    std::setlocale(LC_CTYPE, "");  // the input method needs the locale's character set
    Display* display = X11OpenConnection(nullptr);
    if (!display) {
        // A display that was asked for and cannot be had is worth a word:
        // the program goes on off-screen, and nothing else shows why.
        const char* name = std::getenv("DISPLAY");
        if (name && name[0])
            LogPrintf(LOG_ERROR, "X11: cannot open the display '%s'; running without one (off-screen)", name);
        return nullptr;
    }
    auto* backend = new CX11Backend(display);
    IPortClipboard* clipboard = X11ClipboardCreate(DisplayString(display));
    return new CX11Owner(backend, clipboard);
}

}  // namespace

void PortWindowX11Register() { PortWindowRegisterDisplayBackend(CreateX11); }

bool PortWindowX11DisplayLost(void* display) {
    if (!display)
        return false;
    if (ConnectionLost(display))
        return true;
    // The server closed the connection, found without a request: the socket
    // is hung up even while events it sent before wait unread in front of the
    // end of the stream (the GL driver's swap must not begin then: on a
    // connection in error it spins for long).
    Display* x = static_cast<Display*>(display);
    pollfd p = {ConnectionNumber(x), POLLRDHUP, 0};
    if (poll(&p, 1, 0) != 1 || !(p.revents & (POLLHUP | POLLRDHUP | POLLERR)))
        return false;
    ReportConnectionLost(x);
    return true;
}

void PortWindowX11SetDisplayLostHandler(FPortDisplayLost handler) { s_displayLost.store(handler); }

void PortWindowX11SetOpening(bool opening) { s_programOpening.store(opening); }

Display* X11OpenConnection(const char* name) {
    InstallHandlers();
    const char* shown = name ? name : std::getenv("DISPLAY");
    t_opening = shown ? shown : "";
    Display* display = XOpenDisplay(name);
    t_opening = nullptr;
    if (!display)
        return nullptr;
    CX11Connection* slot = nullptr;
    for (CX11Connection& c : s_connections) {
        Display* none = nullptr;
        if (c.display.compare_exchange_strong(none, display)) {
            slot = &c;
            break;
        }
    }
    if (!slot) {
        LogPrintf(LOG_ERROR, "X11: too many connections to the display");
        XCloseDisplay(display);
        return nullptr;
    }
    slot->lost.store(false);
    slot->errors.store(0);
    XSetIOErrorExitHandler(display, OnConnectionLost, nullptr);
    return display;
}

void X11CloseConnection(Display* display) {
    CX11Connection* c = FindConnection(display);
    // Closing a broken connection would make requests Xlib refuses one by
    // one on stderr: it stays as it is (the run is ending), kept here, where
    // the leak checker sees it held on purpose.
    if (!c || !c->lost.load()) {
        XCloseDisplay(display);
    } else {
        const u32 at = s_brokenCount.fetch_add(1);
        if (at < MAX_CONNECTIONS)
            s_broken[at].store(display);
    }
    if (c)
        c->display.store(nullptr);
}

void PortX11TakeBackHandlers(Display* other) {
    XSetIOErrorHandler(OnConnectionError);
    XErrorHandler theirs = XSetErrorHandler(OnProtocolError);
    if (other && theirs != OnProtocolError) {
        s_passErrorsDisplay.store(other);
        s_passErrors.store(theirs);
    }
}

bool PortX11GetWindow(PortWnd window, Display** display, Window* xwindow) {
    std::lock_guard<std::mutex> guard(s_runningLock);
    if (!s_running || !s_running->XWindowOf(window, xwindow))
        return false;
    *display = s_running->GetDisplay();
    return true;
}

Display* PortX11GetDisplay() {
    std::lock_guard<std::mutex> guard(s_runningLock);
    return s_running ? s_running->GetDisplay() : nullptr;
}

// Window properties, the work area of a monitor and the screen's pixels.
#include "Port/Window/Backend.h"
#include "Port/Window/Window.h"
#include "Port/Window/WindowInternal.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex s_propLock;
// Properties by window handle. Handles are never reused, so entries of a
// window that is gone are never read again; they are dropped at the next
// change of any property. They stay readable while the window is being
// destroyed (its WM_DESTROY and WM_NCDESTROY).
std::map<PortWnd, std::map<std::u16string, void*>>& Props() {
    static auto* props = new std::map<PortWnd, std::map<std::u16string, void*>>;
    return *props;
}

void DropDeadWindows() {
    auto& props = Props();
    for (auto it = props.begin(); it != props.end();)
        it = PortWindowExists(it->first) ? std::next(it) : props.erase(it);
}

}  // namespace

bool PortWindowSetProp(PortWnd window, const wchar* name, void* value) {
    if (!name || !*name || !PortWindowIsWindow(window))
        return false;
    std::lock_guard<std::mutex> hold(s_propLock);
    DropDeadWindows();
    Props()[window][name] = value;
    return true;
}

// The value of a property, null when unset; with remove it is taken out.
// The caller holds s_propLock.
static void* FindProp(PortWnd window, const wchar* name, bool remove) {
    auto w = Props().find(window);
    if (w == Props().end())
        return nullptr;
    auto p = w->second.find(name);
    if (p == w->second.end())
        return nullptr;
    void* value = p->second;
    if (remove) {
        w->second.erase(p);
        DropDeadWindows();
    }
    return value;
}

// A window's properties stay readable until its WM_NCDESTROY has been handled.
void* PortWindowGetProp(PortWnd window, const wchar* name) {
    if (!name || !PortWindowExists(window))
        return nullptr;
    std::lock_guard<std::mutex> hold(s_propLock);
    return FindProp(window, name, false);
}

void* PortWindowRemoveProp(PortWnd window, const wchar* name) {
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> hold(s_propLock);
    return FindProp(window, name, true);
}

void PortWindowGetWorkArea(PortPoint point, PortRect* rect) {
    IPortWindowBackend* backend = PortWindowCurrentBackend();
    if (backend && backend->GetWorkArea(point, rect))
        return;
    i32 w = 0, h = 0;
    PortWindowGetScreenSize(&w, &h);
    *rect = {0, 0, w, h};
}

bool PortScreenCapture(const PortRect& rect, u32* pixels) {
    IPortWindowBackend* backend = PortWindowCurrentBackend();
    if (!backend || !pixels || rect.right <= rect.left || rect.bottom <= rect.top)
        return false;
    i32 w = 0, h = 0;
    backend->GetScreenSize(&w, &h);
    if (rect.left < 0 || rect.top < 0 || rect.right > w || rect.bottom > h)
        return false;
    return backend->CaptureScreen(rect, pixels);
}

u32 PortScreenGetPixel(i32 x, i32 y) {
    // The one-pixel rectangle must not wrap at the end of the range.
    if (x < 0 || y < 0 || x == INT32_MAX || y == INT32_MAX)
        return 0xFFFFFFFFu;
    u32 p = 0;
    return PortScreenCapture({x, y, x + 1, y + 1}, &p) ? p : 0xFFFFFFFFu;
}

namespace {

// What was presented to a window: an image of the whole window rectangle,
// frame and client.
struct WindowImage {
    i32 width = 0, height = 0;
    std::vector<u32> pixels;
};
std::mutex s_imageLock;
std::map<PortWnd, WindowImage>& Images() {
    static auto* images = new std::map<PortWnd, WindowImage>;
    return *images;
}

// The window's image at its current window size (pixels kept where both
// sizes overlap), and its client rectangle in window coordinates; null for
// a bad window.
WindowImage* ImageOf(PortWnd window, PortRect* client) {
    PortRect outer, frame;
    if (!PortWindowGetWindowRect(window, &outer) || !PortWindowGetFrame(window, &frame))
        return nullptr;
    for (auto it = Images().begin(); it != Images().end();)
        it = PortWindowIsWindow(it->first) ? std::next(it) : Images().erase(it);
    WindowImage& img = Images()[window];
    i32 w = std::max(0, outer.right - outer.left), h = std::max(0, outer.bottom - outer.top);
    if (img.width != w || img.height != h) {
        std::vector<u32> next(size_t(w) * size_t(h), 0);
        for (i32 y = 0; y < std::min(h, img.height); ++y)
            for (i32 x = 0; x < std::min(w, img.width); ++x)
                next[size_t(y) * size_t(w) + size_t(x)] = img.pixels[size_t(y) * size_t(img.width) + size_t(x)];
        img.pixels.swap(next);
        img.width = w;
        img.height = h;
    }
    *client = {frame.left, frame.top, std::max(frame.left, w - frame.right), std::max(frame.top, h - frame.bottom)};
    return &img;
}

bool Inside(const PortRect& r, i64 x, i64 y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// Shows the block l, t .. r, b of the image (window coordinates) on the
// display, with the caret's rectangle inverted where the caret shows in it.
// Caller holds s_imageLock.
void ShowBlock(PortWnd window, PortNativeWindow* native, const WindowImage& img, const PortRect& client, i32 l,
               i32 t, i32 r, i32 b) {
    const u32* pixels = img.pixels.data() + size_t(t) * size_t(img.width) + size_t(l);
    i32 stride = img.width;
    std::vector<u32> shown;
    PortRect caret;
    if (CaretShownIn(window, &caret)) {
        const i32 cl = std::max({caret.left + client.left, client.left, l});
        const i32 ct = std::max({caret.top + client.top, client.top, t});
        const i32 cr = std::min({caret.right + client.left, client.right, r});
        const i32 cb = std::min({caret.bottom + client.top, client.bottom, b});
        if (cl < cr && ct < cb) {
            shown.resize(size_t(r - l) * size_t(b - t));
            for (i32 y = t; y < b; ++y)
                std::copy(pixels + size_t(y - t) * size_t(stride), pixels + size_t(y - t) * size_t(stride) + (r - l),
                          shown.begin() + long(y - t) * long(r - l));
            for (i32 y = ct; y < cb; ++y)
                for (i32 x = cl; x < cr; ++x)
                    shown[size_t(y - t) * size_t(r - l) + size_t(x - l)] ^= 0x00FFFFFFu;
            pixels = shown.data();
            stride = r - l;
        }
    }
    PortWindowCurrentBackend()->PresentNative(native, l, t, r - l, b - t, pixels, stride);
}

// Copies the block to the image: a client block (x, y in client
// coordinates) inside the client area, a frame block (window coordinates)
// outside it; then shows the changed part on the display.
bool Present(PortWnd window, bool frame, i32 x, i32 y, i32 width, i32 height, const u32* pixels, i32 stride) {
    if (!pixels || width < 0 || height < 0 || stride < width)
        return false;
    std::lock_guard<std::mutex> hold(s_imageLock);
    PortRect client;
    WindowImage* img = ImageOf(window, &client);
    if (!img)
        return false;
    // The block's origin in window coordinates.
    const i64 ox = frame ? i64(x) : i64(x) + client.left, oy = frame ? i64(y) : i64(y) + client.top;
    const PortRect whole = {0, 0, img->width, img->height};
    const PortRect& area = frame ? whole : client;
    i64 l = std::max<i64>(ox, area.left), t = std::max<i64>(oy, area.top);
    i64 r = std::min<i64>(ox + width, area.right), b = std::min<i64>(oy + height, area.bottom);
    if (l >= r || t >= b)
        return true;
    for (i64 ty = t; ty < b; ++ty)
        for (i64 tx = l; tx < r; ++tx)
            if (!frame || !Inside(client, tx, ty))
                img->pixels[size_t(ty) * size_t(img->width) + size_t(tx)] =
                    pixels[size_t(ty - oy) * size_t(stride) + size_t(tx - ox)] & 0x00FFFFFFu;
    if (PortNativeWindow* native = PortWindowNative(window))
        ShowBlock(window, native, *img, client, i32(l), i32(t), i32(r), i32(b));
    return true;
}

}  // namespace

void PortWindowRepresent(PortWnd window, const PortRect& rect) {
    std::lock_guard<std::mutex> hold(s_imageLock);
    PortRect client;
    WindowImage* img = ImageOf(window, &client);
    PortNativeWindow* native = PortWindowNative(window);
    if (!img || !native)
        return;
    const i32 l = std::max(rect.left, 0), t = std::max(rect.top, 0);
    const i32 r = std::min(rect.right, img->width), b = std::min(rect.bottom, img->height);
    if (l < r && t < b)
        ShowBlock(window, native, *img, client, l, t, r, b);
}

namespace WindowLayer {

void RepresentClient(PortWnd window, const PortRect& rect) {
    PortRect frame = {0, 0, 0, 0};
    if (!PortWindowGetFrame(window, &frame))
        return;
    PortWindowRepresent(window, {rect.left + frame.left, rect.top + frame.top, rect.right + frame.left,
                                 rect.bottom + frame.top});
}

}  // namespace WindowLayer

namespace {

bool Read(PortWnd window, bool frame, const PortRect& rect, u32* pixels) {
    if (!pixels || rect.right < rect.left || rect.bottom < rect.top)
        return false;
    std::lock_guard<std::mutex> hold(s_imageLock);
    PortRect client;
    WindowImage* img = ImageOf(window, &client);
    if (!img)
        return false;
    const i32 dx = frame ? 0 : client.left, dy = frame ? 0 : client.top;
    const PortRect area = frame ? PortRect{0, 0, img->width, img->height}
                                : PortRect{0, 0, client.right - client.left, client.bottom - client.top};
    if (rect.left < area.left || rect.top < area.top || rect.right > area.right || rect.bottom > area.bottom)
        return false;
    i32 w = rect.right - rect.left;
    for (i32 y = rect.top; y < rect.bottom; ++y)
        for (i32 x = rect.left; x < rect.right; ++x)
            pixels[size_t(y - rect.top) * size_t(w) + size_t(x - rect.left)] =
                img->pixels[size_t(y + dy) * size_t(img->width) + size_t(x + dx)];
    return true;
}

}  // namespace

bool PortWindowPresentPixels(PortWnd window, i32 x, i32 y, i32 width, i32 height, const u32* pixels, i32 stride) {
    return Present(window, false, x, y, width, height, pixels, stride);
}

bool PortWindowPresentFramePixels(PortWnd window, i32 x, i32 y, i32 width, i32 height, const u32* pixels,
                                  i32 stride) {
    return Present(window, true, x, y, width, height, pixels, stride);
}

bool PortWindowReadPixels(PortWnd window, const PortRect& rect, u32* pixels) {
    return Read(window, false, rect, pixels);
}

bool PortWindowReadWindowPixels(PortWnd window, const PortRect& rect, u32* pixels) {
    return Read(window, true, rect, pixels);
}

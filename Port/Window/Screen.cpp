// Window properties, the work area of a monitor and the screen's pixels.
#include "Port/Window/Backend.h"
#include "Port/Window/Window.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex s_propLock;
// Properties by window handle. Handles are never reused, so entries of a
// window that is gone are never read again; they are dropped at the next
// change of any property.
std::map<PortWnd, std::map<std::u16string, void*>>& Props() {
    static auto* props = new std::map<PortWnd, std::map<std::u16string, void*>>;
    return *props;
}

void DropDeadWindows() {
    auto& props = Props();
    for (auto it = props.begin(); it != props.end();)
        it = PortWindowIsWindow(it->first) ? std::next(it) : props.erase(it);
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

void* PortWindowGetProp(PortWnd window, const wchar* name) {
    if (!name || !PortWindowIsWindow(window))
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
    u32 p = 0;
    return PortScreenCapture({x, y, x + 1, y + 1}, &p) ? p : 0xFFFFFFFFu;
}

namespace {

struct ClientImage {
    i32 width = 0, height = 0;
    std::vector<u32> pixels;
};
std::mutex s_imageLock;
std::map<PortWnd, ClientImage>& Images() {
    static auto* images = new std::map<PortWnd, ClientImage>;
    return *images;
}

// The window's client image at its current client size (pixels kept where
// both sizes overlap); null for a bad window.
ClientImage* ImageOf(PortWnd window) {
    PortRect client;
    if (!PortWindowGetClientRect(window, &client))
        return nullptr;
    for (auto it = Images().begin(); it != Images().end();)
        it = PortWindowIsWindow(it->first) ? std::next(it) : Images().erase(it);
    ClientImage& img = Images()[window];
    i32 w = std::max(0, client.right - client.left), h = std::max(0, client.bottom - client.top);
    if (img.width != w || img.height != h) {
        std::vector<u32> next(size_t(w) * size_t(h), 0);
        for (i32 y = 0; y < std::min(h, img.height); ++y)
            for (i32 x = 0; x < std::min(w, img.width); ++x)
                next[size_t(y) * size_t(w) + size_t(x)] = img.pixels[size_t(y) * size_t(img.width) + size_t(x)];
        img.pixels.swap(next);
        img.width = w;
        img.height = h;
    }
    return &img;
}

}  // namespace

bool PortWindowPresentPixels(PortWnd window, i32 x, i32 y, i32 width, i32 height, const u32* pixels, i32 stride) {
    if (!pixels || width < 0 || height < 0 || stride < width)
        return false;
    {
        std::lock_guard<std::mutex> hold(s_imageLock);
        ClientImage* img = ImageOf(window);
        if (!img)
            return false;
        for (i32 row = 0; row < height; ++row) {
            i64 ty = i64(y) + row;
            if (ty < 0 || ty >= img->height)
                continue;
            for (i32 col = 0; col < width; ++col) {
                i64 tx = i64(x) + col;
                if (tx >= 0 && tx < img->width)
                    img->pixels[size_t(ty) * size_t(img->width) + size_t(tx)] =
                        pixels[size_t(row) * size_t(stride) + size_t(col)] & 0x00FFFFFFu;
            }
        }
    }
    IPortWindowBackend* backend = PortWindowCurrentBackend();
    if (PortNativeWindow* native = PortWindowNative(window))
        backend->PresentNative(native, x, y, width, height, pixels, stride);
    return true;
}

bool PortWindowReadPixels(PortWnd window, const PortRect& rect, u32* pixels) {
    if (!pixels || rect.right < rect.left || rect.bottom < rect.top)
        return false;
    std::lock_guard<std::mutex> hold(s_imageLock);
    ClientImage* img = ImageOf(window);
    if (!img || rect.left < 0 || rect.top < 0 || rect.right > img->width || rect.bottom > img->height)
        return false;
    i32 w = rect.right - rect.left;
    for (i32 y = rect.top; y < rect.bottom; ++y)
        for (i32 x = rect.left; x < rect.right; ++x)
            pixels[size_t(y - rect.top) * size_t(w) + size_t(x - rect.left)] =
                img->pixels[size_t(y) * size_t(img->width) + size_t(x)];
    return true;
}

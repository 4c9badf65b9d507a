// Window properties, the work area of a monitor and the screen's pixels.
#include "Port/Window/Backend.h"
#include "Port/Window/Window.h"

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

void* PortWindowGetProp(PortWnd window, const wchar* name) {
    if (!name || !PortWindowIsWindow(window))
        return nullptr;
    std::lock_guard<std::mutex> hold(s_propLock);
    auto w = Props().find(window);
    if (w == Props().end())
        return nullptr;
    auto p = w->second.find(name);
    return p == w->second.end() ? nullptr : p->second;
}

void* PortWindowRemoveProp(PortWnd window, const wchar* name) {
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> hold(s_propLock);
    auto w = Props().find(window);
    if (w == Props().end())
        return nullptr;
    auto p = w->second.find(name);
    if (p == w->second.end())
        return nullptr;
    void* value = p->second;
    w->second.erase(p);
    DropDeadWindows();
    return value;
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

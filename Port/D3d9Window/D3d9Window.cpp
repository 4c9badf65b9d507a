#include "Port/D3d9Window/D3d9Window.h"

#include <map>
#include <mutex>
#include <vector>

#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/Window/X11/X11Window.h"

namespace {

std::mutex s_lock;
std::map<PortWnd, GlX11Window> s_windows;

// The records of windows that are gone are let go: a program that makes and
// drops device windows keeps one record per window it has open, not one per
// window it ever made. A device is released before its window is destroyed,
// so no device still names a record let go here. The window layer is asked
// outside our lock (it may call out under its own).
void ForgetGone() {
    std::vector<PortWnd> known;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        for (const auto& [window, record] : s_windows)
            known.push_back(window);
    }
    std::vector<PortWnd> gone;
    for (PortWnd window : known)
        if (!PortWindowIsWindow(window))
            gone.push_back(window);
    std::lock_guard<std::mutex> guard(s_lock);
    for (PortWnd window : gone)
        s_windows.erase(window);
}

}  // namespace

void* PortD3d9GlDeviceWindow(PortWnd window) {
    ForgetGone();
    Display* display = nullptr;
    Window xwindow = 0;
    if (!PortX11GetWindow(window, &display, &xwindow))
        return nullptr;
    std::lock_guard<std::mutex> guard(s_lock);
    GlX11Window& entry = s_windows[window];
    entry.display = display;
    entry.window = xwindow;
    return &entry;
}

size_t PortD3d9GlDeviceWindowCount() {
    ForgetGone();
    std::lock_guard<std::mutex> guard(s_lock);
    return s_windows.size();
}

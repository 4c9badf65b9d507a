#include "Port/D3d9Window/D3d9Window.h"

#include <map>
#include <mutex>

#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/Window/X11/X11Window.h"

void* PortD3d9GlDeviceWindow(PortWnd window) {
    static std::mutex lock;
    static std::map<PortWnd, GlX11Window> windows;
    Display* display = nullptr;
    Window xwindow = 0;
    if (!PortX11GetWindow(window, &display, &xwindow))
        return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    GlX11Window& entry = windows[window];
    entry.display = display;
    entry.window = xwindow;
    return &entry;
}

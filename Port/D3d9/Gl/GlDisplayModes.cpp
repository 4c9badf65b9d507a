// The display's modes through XRandR.
#include "Port/D3d9/Gl/GlDisplayModes.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

namespace {

u32 RefreshOf(const XRRModeInfo& m) {
    if (!m.hTotal || !m.vTotal) return 0;
    double lines = double(m.vTotal);
    if (m.modeFlags & RR_DoubleScan) lines *= 2;
    if (m.modeFlags & RR_Interlace) lines /= 2;
    return u32(double(m.dotClock) / (double(m.hTotal) * lines) + 0.5);
}

}  // namespace

bool GlReadDisplayModes(std::vector<D9DisplayMode>* modes, D9DisplayMode* current) {
    modes->clear();
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    u32 format = DefaultDepth(dpy, DefaultScreen(dpy)) == 16 ? u32(D9FMT_R5G6B5) : u32(D9FMT_X8R8G8B8);
    Window root = DefaultRootWindow(dpy);
    bool have = false;
    if (XRRQueryExtension(dpy, &event, &error) && XRRQueryVersion(dpy, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 2))) {
        if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
            // The primary output, else the first connected output with a mode set.
            RROutput chosen = XRRGetOutputPrimary(dpy, root);
            XRROutputInfo* out = chosen ? XRRGetOutputInfo(dpy, res, chosen) : nullptr;
            if (out && (out->connection != RR_Connected || !out->crtc)) XRRFreeOutputInfo(out), out = nullptr;
            for (int i = 0; !out && i < res->noutput; ++i) {
                out = XRRGetOutputInfo(dpy, res, res->outputs[i]);
                if (out && (out->connection != RR_Connected || !out->crtc)) XRRFreeOutputInfo(out), out = nullptr;
            }
            if (out) {
                RRMode active = 0;
                if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, out->crtc)) {
                    active = crtc->mode;
                    XRRFreeCrtcInfo(crtc);
                }
                for (int k = 0; k < out->nmode; ++k)
                    for (int m = 0; m < res->nmode; ++m) {
                        const XRRModeInfo& info = res->modes[m];
                        if (info.id != out->modes[k]) continue;
                        D9DisplayMode mode = {info.width, info.height, RefreshOf(info), format};
                        modes->push_back(mode);
                        if (info.id == active) *current = mode, have = true;
                    }
                XRRFreeOutputInfo(out);
            }
            XRRFreeScreenResources(res);
        }
    }
    if (modes->empty()) {
        // RandR 1.0: the screen's sizes at its current rate.
        if (XRRScreenConfiguration* config = XRRGetScreenInfo(dpy, root)) {
            int count = 0;
            XRRScreenSize* sizes = XRRConfigSizes(config, &count);
            Rotation rotation;
            SizeID now = XRRConfigCurrentConfiguration(config, &rotation);
            u32 rate = u32(std::max<short>(XRRConfigCurrentRate(config), 0));
            for (int i = 0; i < count; ++i) {
                D9DisplayMode mode = {u32(sizes[i].width), u32(sizes[i].height), rate, format};
                modes->push_back(mode);
                if (i == now) *current = mode, have = true;
            }
            XRRFreeScreenConfigInfo(config);
        }
    }
    XCloseDisplay(dpy);
    auto key = [](const D9DisplayMode& m) { return std::make_tuple(m.width, m.height, m.refreshRate); };
    std::sort(modes->begin(), modes->end(), [&](const D9DisplayMode& a, const D9DisplayMode& b) { return key(a) < key(b); });
    modes->erase(std::unique(modes->begin(), modes->end(),
                             [&](const D9DisplayMode& a, const D9DisplayMode& b) { return key(a) == key(b); }),
                 modes->end());
    if (modes->empty()) return false;
    if (!have) *current = modes->back();
    return true;
}

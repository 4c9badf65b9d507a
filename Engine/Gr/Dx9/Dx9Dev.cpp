// The device context: its device window on the window layer, the Direct3D
// device's creation, settings updates, reset, loss and teardown, and the
// frame commands (scene, clear, viewport, clip planes, present, read-back).
#include <cmath>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Input/IME/Ime.h"
#include "Engine/Input/Input.h"
#include "Port/Window/Messages.h"

namespace {

const wchar kWindowClass[] = u"Zentorix_Dx_Window_Class";

bool s_updating = false;
// The class cursor from the window's creation to the first settings update:
// all transparent, so that nothing is shown before the device is.
PortCursor s_blankCursor = nullptr;
bool s_infoSent = false;
u32 s_windowCount = 0;
DxDeviceContext* s_creating = nullptr;

struct Callback {
    void (*release)();
    void (*restore)();
};
std::vector<Callback> s_callbacks;

// --- up-calls ------------------------------------------------------------

bool GetMode(const DxDeviceContext* context, u32* mode) {
    const DdiCallbackTable* up = IDxUpcalls();
    return up && up->DdiDeviceGetMode && up->DdiDeviceGetMode(context->deviceId, mode);
}

void SetMode(const DxDeviceContext* context, u32 mode) {
    if (const DdiCallbackTable* up = IDxUpcalls(); up && up->DdiDeviceSetMode)
        up->DdiDeviceSetMode(context->deviceId, mode, false);
}

void SetMetricMode(const DxDeviceContext* context, u32 mode, u32 metric, u32 value, bool markDirty) {
    if (const DdiCallbackTable* up = IDxUpcalls(); up && up->DdiDeviceSetMetric)
        up->DdiDeviceSetMetric(context->deviceId, mode, metric, value, markDirty);
}

u32 MetricOr(const DxDeviceContext* context, u32 metric, u32 fallback) {
    u32 value = 0;
    return IDxGetMetric(context, metric, &value) ? value : fallback;
}

// Keeps the count of device windows that are not hidden in step with a
// context's mode; the last one leaving ends the run.
void SyncWindowCount(DxDeviceContext* context) {
    const bool counted = context->devWindow && context->devMode != GR_MODE_HIDDEN;
    if (counted != context->windowCounted) {
        context->windowCounted = counted;
        if (counted)
            ++s_windowCount;
        else
            --s_windowCount;
    }
}

// --- window ----------------------------------------------------------------

void QueryDisplayMode(DxDeviceContext* context) {
    ID9Object* d3d = IDxBindGetD3d();
    D9Result r = d3d ? d3d->GetAdapterDisplayMode(context->adapter.ordinal, &context->adapterMode) : D9ERR_DEVICELOST;
    if (r == D9ERR_DEVICELOST)
        context->adapterMode = {1024, 768, 0, D9FMT_X8R8G8B8};
    else
        DX_CHECK(r);
    i32 w = 0, h = 0;
    PortWindowGetScreenSize(&w, &h);
    context->workArea = {0, 0, w, h};
}

PortLParam WndProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam);

// The front end's title (narrow text, UTF-8) in the wide form the window
// layer takes, at most 256 units; what is not UTF-8 becomes U+FFFD.
void ReadTitle(const DxDeviceContext* context, wchar (&title)[257]) {
    title[0] = 0;
    if (const DdiCallbackTable* up = IDxUpcalls(); up && up->DdiDeviceGetTitle)
        if (const char* text = up->DdiDeviceGetTitle(context->deviceId))
            StrUtf8ToWide(title, text, 257, STR_UTF_REPLACE);
}

// The window the front end hands in to hold the device window, or null.
PortWnd HostWindow(const DxDeviceContext* context) {
    const DdiCallbackTable* up = IDxUpcalls();
    if (!up || !up->DdiDeviceGetWindow)
        return nullptr;
    PortWnd host = reinterpret_cast<PortWnd>(up->DdiDeviceGetWindow(context->deviceId));
    return host && host != context->devWindow && PortWindowIsWindow(host) ? host : nullptr;
}

bool CreateWindow(DxDeviceContext* context) {
    // The original looked for and destroyed another program's top-level window
    // here; a device window never touches windows that are not its own. There
    // is no icon resource to load: the window manager shows its own icon.
    // The window functions are the wide ones only (left to the implementer).
    PortWindowRegisterClass(kWindowClass, WndProc, CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS);
    QueryDisplayMode(context);
    ImeInit();
    wchar title[257];
    ReadTitle(context, title);
    s_creating = context;
    const PortRect& wa = context->workArea;
    PortWnd window = PortWindowCreate(kWindowClass, title, WS_OVERLAPPEDWINDOW, 0, wa.left, wa.top,
                                      wa.right - wa.left, wa.bottom - wa.top, nullptr);
    s_creating = nullptr;
    if (!window)
        return false;
    context->devWindow = window;
    if (!s_blankCursor || !PortWindowSetClassCursor(window, s_blankCursor)) {
        // The first device window, or the window layer was restarted since.
        static const u32 kClear[32 * 32] = {};
        s_blankCursor = PortCursorCreate(32, 32, kClear, 0, 0);
        PortWindowSetClassCursor(window, s_blankCursor);
    }
    ImeSetWindow(window);
    PortRect outer = {}, client = {};
    PortWindowGetWindowRect(window, &outer);
    PortWindowGetClientRect(window, &client);
    PortPoint origin = {0, 0};
    PortWindowClientToScreen(window, &origin);
    context->frameMargins[0] = origin.x - outer.left;
    context->frameMargins[1] = origin.y - outer.top;
    context->frameMargins[2] = outer.right - (origin.x + client.right);
    context->frameMargins[3] = outer.bottom - (origin.y + client.bottom);
    return true;
}

// The style for the mode: a child of the front end's host window, an
// overlapped window, or in full screen a topmost popup (which the window
// layer shows borderless, covering the screen, once it is placed there).
void ApplyWindowStyle(DxDeviceContext* context) {
    ASSERTMSG(context->devWindow, "context->devWindow");
    ASSERTMSG(PortWindowIsWindow(context->devWindow), "IsWindow(context->devWindow)");
    PortWnd window = context->devWindow;
    if (PortWnd host = HostWindow(context)) {
        if (PortWindowGetParent(window) != host)
            PortWindowSetParent(window, host);
        PortWindowSetStyle(window, WS_CHILD, 0);
        return;
    }
    if (context->devMode == GR_MODE_HIDDEN)
        return;
    if (PortWindowGetParent(window))
        PortWindowSetParent(window, nullptr);
    if (context->devMode == GR_MODE_WINDOWED)
        PortWindowSetStyle(window, WS_OVERLAPPEDWINDOW, 0);
    else
        PortWindowSetStyle(window, WS_POPUP | WS_SYSMENU, WS_EX_TOPMOST);
}

void ComputeWindowRect(DxDeviceContext* context) {
    i32 x = 0, y = 0;
    u32 width = 256, height = 256;
    if (context->devMode == GR_MODE_FULL_SCREEN) {
        width = context->adapterMode.width;
        height = context->adapterMode.height;
    } else if (context->devMode == GR_MODE_WINDOWED) {
        PortRect client = {};
        PortWindowGetClientRect(context->devWindow, &client);
        // A child's position is in its host's client area.
        PortPoint origin = {0, 0};
        PortWindowMapPoints(context->devWindow, PortWindowGetParent(context->devWindow), &origin, 1);
        x = origin.x;
        y = origin.y;
        width = u32(client.right);
        height = u32(client.bottom);
        u32 v;
        if (IDxGetMetric(context, GR_METRIC_POS_X, &v)) x = i32(v);
        if (IDxGetMetric(context, GR_METRIC_POS_Y, &v)) y = i32(v);
    }
    u32 v;
    if (IDxGetMetric(context, GR_METRIC_SIZE_X, &v)) width = v;
    if (IDxGetMetric(context, GR_METRIC_SIZE_Y, &v)) height = v;
    if (context->devMode != GR_MODE_FULL_SCREEN) {
        static const i32 kNone[4] = {};
        const i32* m = HostWindow(context) ? kNone : context->frameMargins;
        const PortRect& wa = context->workArea;
        if (x < wa.left + m[0]) x = wa.left + m[0];
        if (y < wa.top + m[1]) y = wa.top + m[1];
        const u32 maxW = u32(wa.right - wa.left - m[0] - m[2]), maxH = u32(wa.bottom - wa.top - m[1] - m[3]);
        if (width > maxW) width = maxW;
        if (height > maxH) height = maxH;
    }
    context->windowRect = {x, y, x + i32(width), y + i32(height)};
    IDxSetMetric(context, GR_METRIC_POS_X, u32(x), false);
    IDxSetMetric(context, GR_METRIC_POS_Y, u32(y), false);
    IDxSetMetric(context, GR_METRIC_SIZE_X, width, false);
    IDxSetMetric(context, GR_METRIC_SIZE_Y, height, false);
}

void PlaceWindow(DxDeviceContext* context) {
    if (context->devMode == GR_MODE_HIDDEN)
        return;
    const i32 x = i32(MetricOr(context, GR_METRIC_POS_X, 0)), y = i32(MetricOr(context, GR_METRIC_POS_Y, 0));
    const i32 w = i32(MetricOr(context, GR_METRIC_SIZE_X, 0)), h = i32(MetricOr(context, GR_METRIC_SIZE_Y, 0));
    if (context->devMode == GR_MODE_FULL_SCREEN) {
        ASSERTMSG(!x, "!x");
        ASSERTMSG(!y, "!y");
        // Full screen is a window covering the screen at the origin.
        PortWindowSend(context->devWindow, WM_SIZE, SIZE_MAXIMIZED, PortLParam(u32(w) | (u32(h) << 16)));
    }
    PortWindowMove(context->devWindow, x, y, w, h);
}

// Switches to another mode through a settings update; the previous mode
// comes back when the switch fails. Going full screen is tried again with
// the display's own refresh rate before giving up.
bool SwitchMode(DxDeviceContext* context, u32 target) {
    const u32 previous = context->devMode;
    SetMode(context, target);
    bool ok = IDxDeviceUpdate(context, 0x40);
    if (!ok && target == GR_MODE_FULL_SCREEN) {
        u32 refresh = 0;
        const bool had = IDxGetMetric(context, GR_METRIC_REFRESH_RATE, &refresh);
        SetMetricMode(context, GR_MODE_FULL_SCREEN, GR_METRIC_REFRESH_RATE, 0, false);
        ok = IDxDeviceUpdate(context, 0x40);
        if (!ok && had)
            SetMetricMode(context, GR_MODE_FULL_SCREEN, GR_METRIC_REFRESH_RATE, refresh, false);
    }
    if (!ok) {
        SetMode(context, previous);
        IDxDeviceUpdate(context, 0x40);
    }
    return ok;
}

// The sticky-keys hot key is off while a device window is active, so that
// holding Shift in a game does not bring up the system's question.
void SaveStickyKeys(DxDeviceContext* context) {
    context->stickyKeys = {sizeof(PortStickyKeys), 0};
    if (!PortStickyKeysGet(&context->stickyKeys) || !(context->stickyKeys.flags & SKF_HOTKEYACTIVE))
        return;
    PortStickyKeys off = context->stickyKeys;
    off.flags &= ~SKF_HOTKEYACTIVE;
    PortStickyKeysSet(&off);
}

void RestoreStickyKeys(DxDeviceContext* context) {
    if (!(context->stickyKeys.flags & SKF_HOTKEYACTIVE))
        return;
    PortStickyKeysSet(&context->stickyKeys);
    context->stickyKeys.flags = 0;
}

// The display server confirms placements after the update that made them:
// only a real change marks the settings (a size change re-creates the device).
void ReportIfChanged(DxDeviceContext* context, u32 metric, u32 value) {
    u32 current = 0;
    if (!IDxGetMetric(context, metric, &current) || current != value)
        IDxSetMetric(context, metric, value, true);
}

PortLParam WndProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    auto* context = static_cast<DxDeviceContext*>(PortWindowGetUserData(window));
    if (message == WM_CREATE && s_creating) {
        context = s_creating;
        PortWindowSetUserData(window, context);
    }
    bool handled = false;
    PortLParam result = 0;
    if (context) {
        switch (message) {
            case WM_DESTROY:
                // A shown device window going away may be the last one: that ends the run.
                if (context->devMode != GR_MODE_HIDDEN) {
                    context->devMode = GR_MODE_HIDDEN;
                    SetMode(context, GR_MODE_HIDDEN);
                    if (context->windowCounted) {
                        context->windowCounted = false;
                        if (--s_windowCount == 0) {
                            PortProcessSetPriorityClass(PORT_PRIORITY_NORMAL);
                            PortWindowPostQuit(0);
                        }
                    }
                }
                context->devWindow = nullptr;
                ImeShutdown(window);
                PortCursorClip(nullptr);
                break;
            case WM_MOVE:
                if (!s_updating && !PortWindowIsMinimized(window) && context->devMode != GR_MODE_HIDDEN) {
                    // The screen position, or the position in the host window's client area.
                    PortPoint origin = {0, 0};
                    PortWindowMapPoints(window, PortWindowGetParent(window), &origin, 1);
                    ReportIfChanged(context, GR_METRIC_POS_X, u32(origin.x));
                    ReportIfChanged(context, GR_METRIC_POS_Y, u32(origin.y));
                }
                break;
            case WM_SIZE:
                if (!s_updating && wParam != SIZE_MINIMIZED && wParam != SIZE_MAXIMIZED &&
                    context->devMode != GR_MODE_HIDDEN) {
                    ReportIfChanged(context, GR_METRIC_SIZE_X, u32(lParam & 0xffff));
                    ReportIfChanged(context, GR_METRIC_SIZE_Y, u32((lParam >> 16) & 0xffff));
                }
                break;
            case WM_CLOSE:
                handled = true;
                break;
            case WM_ERASEBKGND:
                handled = true;  // the background is never erased
                result = 1;
                break;
            case WM_ACTIVATEAPP:
                PortProcessSetPriorityClass(wParam ? PORT_PRIORITY_NORMAL : PORT_PRIORITY_IDLE);
                if (wParam) {
                    SaveStickyKeys(context);
                    if (context->devMode == GR_MODE_FULL_SCREEN) {
                        // The full-screen window sits at the origin: its client rectangle is the screen's.
                        PortRect clip = {};
                        PortWindowGetClientRect(window, &clip);
                        PortCursorClip(&clip);
                    } else {
                        PortCursorClip(nullptr);
                    }
                } else {
                    RestoreStickyKeys(context);
                    PortCursorClip(nullptr);
                }
                break;
            case WM_SETCURSOR:
                if (context->adapter.compatFlags & COMPAT_NO_CURSOR_SHAPE)
                    handled = true;
                break;
            case WM_NCHITTEST:
                if (context->devMode == GR_MODE_FULL_SCREEN) {
                    handled = true;  // all of a full-screen window is client area
                    result = HTCLIENT;
                }
                break;
            case WM_MOUSEMOVE:
                if (context->cursor)
                    PortCursorSet(context->cursor);
                break;
            case WM_DISPLAYCHANGE:
                if (context->devMode == GR_MODE_WINDOWED && !s_updating) {
                    QueryDisplayMode(context);
                    IDxDeviceUpdate(context, 0x1005);
                }
                break;
            case WM_SYSKEYDOWN:
                // Alt+Enter: the window layer hands it over as the key itself.
                if (wParam == VK_RETURN && !s_updating &&
                    (context->devMode == GR_MODE_WINDOWED || context->devMode == GR_MODE_FULL_SCREEN)) {
                    SwitchMode(context, context->devMode == GR_MODE_WINDOWED ? GR_MODE_FULL_SCREEN : GR_MODE_WINDOWED);
                    handled = true;
                }
                break;
            case WM_SYSCOMMAND:
                if ((wParam & 0xfff0) == SC_MAXIMIZE && !s_updating) {
                    if (PortWindowIsMinimized(window))
                        PortWindowShow(window, SW_RESTORE);
                    SwitchMode(context, GR_MODE_FULL_SCREEN);
                    handled = true;
                } else if ((wParam & 0xfff0) == SC_KEYMENU) {
                    if (lParam == '\r' && !s_updating &&
                        (context->devMode == GR_MODE_WINDOWED || context->devMode == GR_MODE_FULL_SCREEN))
                        SwitchMode(context,
                                   context->devMode == GR_MODE_WINDOWED ? GR_MODE_FULL_SCREEN : GR_MODE_WINDOWED);
                    handled = true;  // the system menu does not open from the keyboard
                }
                break;
            default:
                break;
        }
        if (context->devMode != GR_MODE_HIDDEN && context->devWindow) {
            if (InputPostMessage(window, message, wParam, lParam))
                return result;
        }
    }
    if (handled)
        return result;
    return PortWindowDefProc(window, message, wParam, lParam);
}

void DestroyCursor(DxDeviceContext* context) {
    if (context->cursor) {
        PortCursorDestroy(context->cursor);
        context->cursor = nullptr;
    }
    context->hasCursor = false;
}

// Makes the device cursor from level 0 of the cursor texture; a texel whose
// alpha is below 128 is transparent. It becomes the window class's cursor and
// the current one.
void UpdateCursor(DxDeviceContext* context) {
    DestroyCursor(context);
    if (context->devWindow)
        PortWindowSetClassCursor(context->devWindow, nullptr);
    PortCursorSet(nullptr);
    if (context->cursorTextureId == -1)
        return;
    const DdiCallbackTable* up = IDxUpcalls();
    if (!up || !up->DdiTextureBlt)
        return;
    static u8 alpha[32 * 32];
    const bool deep = IDxFormatGetBits(context->displayMode.format) >= 24;
    std::memset(alpha, 0, sizeof alpha);
    std::memset(context->cursorColor, 0, sizeof context->cursorColor);
    up->DdiTextureBlt(u32(context->cursorTextureId), alpha, 15 /* A 8 */, 32, 0);
    context->cursorColorFormat = deep ? 2 /* ARGB 8888 */ : 7 /* RGB 565 */;
    up->DdiTextureBlt(u32(context->cursorTextureId), context->cursorColor, context->cursorColorFormat, deep ? 128 : 64, 0);
    u8* colorBytes = reinterpret_cast<u8*>(context->cursorColor);
    const u32 texelBytes = deep ? 4 : 2;
    for (u32 y = 0; y < 32; ++y) {
        u32 mask = 0;
        for (u32 x = 0; x < 32; ++x) {
            if (alpha[y * 32 + x] < 128) {
                mask |= 0x80000000u >> x;
                std::memset(colorBytes + (y * 32 + x) * texelBytes, 0, texelBytes);
            }
        }
        context->cursorMask[y] = mask;
    }
    context->hasCursor = true;
    // The window layer takes ARGB texels: the mask as alpha, 16-bit colours widened.
    u32 argb[32 * 32];
    for (u32 i = 0; i < 32 * 32; ++i) {
        u32 c;
        if (deep) {
            c = context->cursorColor[i] & 0xffffff;
        } else {
            const u16 v = reinterpret_cast<const u16*>(context->cursorColor)[i];
            const u32 r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
            c = ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
        }
        const bool clear = (context->cursorMask[i / 32] << (i % 32)) & 0x80000000u;
        argb[i] = clear ? 0 : 0xff000000u | c;
    }
    // A hot spot outside the 32 x 32 image is held at its edge.
    const i32 hotX = context->hotSpotX < 0 ? 0 : context->hotSpotX > 31 ? 31 : context->hotSpotX;
    const i32 hotY = context->hotSpotY < 0 ? 0 : context->hotSpotY > 31 ? 31 : context->hotSpotY;
    context->cursor = PortCursorCreate(32, 32, argb, hotX, hotY);
    if (!context->cursor)
        return;
    if (context->devWindow)
        PortWindowSetClassCursor(context->devWindow, context->cursor);
    PortCursorSet(context->cursor);
}

// --- device life cycle ---------------------------------------------------------

void ReportInfoOnce(DxDeviceContext* context) {
    if (s_infoSent)
        return;
    s_infoSent = true;
    ID9Object* d3d = IDxBindGetD3d();
    D9AdapterIdentifier id = {};
    if (!d3d || D9Failed(d3d->GetAdapterIdentifier(context->adapter.ordinal, 0, &id)))
        return;
    const u64 v = id.driverVersion;
    LogPrintf(LOG_DEBUG,
              "DirectX Device Info: VendorId = 0x%04x, DeviceId = 0x%04x, Version = %u.%u.%04u.%04u, "
              "Description = %s, Compat = 0x%08x, VidMem = %u MB",
              id.vendorId, id.deviceId, u32(v >> 48), u32((v >> 32) & 0xffff), u32((v >> 16) & 0xffff),
              u32(v & 0xffff), id.description, context->adapter.compatFlags,
              u32((u64(context->adapter.videoMemory) + (1u << 19)) >> 20));
}

D9Result CreateD3dDevice(DxDeviceContext* context, D9PresentParams* params, u32 behaviour) {
    ID9Object* d3d = IDxBindGetD3d();
    u32 ordinal = context->adapter.ordinal, type = D9DEVTYPE_HAL;
    for (u32 i = 0, n = d3d->GetAdapterCount(); i < n; ++i) {
        D9AdapterIdentifier id = {};
        if (D9Succeeded(d3d->GetAdapterIdentifier(i, 0, &id)) && strcasestr(id.description, "PerfHUD")) {
            ordinal = i;
            type = D9DEVTYPE_REF;
            LogPrintf(LOG_DEBUG, "nVidia PerfHUD enabled.");
        }
    }
    void* focus = context->devMode == GR_MODE_HIDDEN ? nullptr : IDxBindDeviceWindow(context->devWindow);
    D9Result r = d3d->CreateDevice(ordinal, type, focus, behaviour, params, &context->device);
    if (D9Succeeded(r)) {
        for (u32 mode = 0; mode < GR_MODES; ++mode) {
            SetMetricMode(context, mode, GR_METRIC_VIDEO_MEMORY, context->adapter.videoMemory, false);
            SetMetricMode(context, mode, 19, context->adapter.qualityLevels[0], false);
            SetMetricMode(context, mode, 20, context->adapter.qualityLevels[1], false);
            SetMetricMode(context, mode, GR_METRIC_ADAPTER_DEVICE, context->adapter.pciDevice, false);
            SetMetricMode(context, mode, GR_METRIC_ADAPTER_VENDOR, context->adapter.pciVendor, false);
        }
        ReportInfoOnce(context);
    } else {
        context->device = nullptr;
    }
    return r;
}

void GetMultisample(DxDeviceContext* context, u32* type, u32* quality) {
    *type = 0;
    *quality = 0;
    u32 level = 0;
    if ((context->adapter.compatFlags & COMPAT_NO_MULTISAMPLE) || !IDxGetMetric(context, GR_METRIC_MULTISAMPLE, &level) ||
        !level || level > 3)
        return;
    if (context->adapter.nonMaskableOnly) {
        *type = D9MULTISAMPLE_NONMASKABLE;
        *quality = context->adapter.qualityTable[level];
    } else {
        static const u32 kTypes[4] = {0, 2, 3, 4};
        *type = kTypes[level];
    }
}

void ApplyGamma(DxDeviceContext* context) {
    u32 metric = 0;
    if (!(context->adapter.devCaps & DDI_CAPS_GAMMA) || !IDxGetMetric(context, 3, &metric))
        return;
    const double g = metric ? metric / 65536.0 : 1.0;
    D9GammaRamp ramp = {}, current = {};
    for (u32 i = 0; i < 256; ++i) {
        const u16 value = u16(std::floor(65535.0 * std::pow(i / 255.0, 1.0 / g)));
        ramp.red[i] = ramp.green[i] = ramp.blue[i] = value;
    }
    context->device->GetGammaRamp(0, &current);
    if (!std::memcmp(&ramp, &current, sizeof ramp)) {
        ramp.red[255] ^= 1;
        ramp.green[255] ^= 1;
        ramp.blue[255] ^= 1;
    }
    context->device->SetGammaRamp(0, D9SGR_NO_CALIBRATION, &ramp);
}

void ReleaseResources(DxDeviceContext* context) {
    DestroyCursor(context);
    IDxDeviceReleaseQueries(context);
    if (context->bigDepthSurface) {
        const u32 refs = context->bigDepthSurface->Release();
        ASSERTMSG(!refs, "!refCount || !requireZeroRefCount");
        context->bigDepthSurface = nullptr;
    }
    context->bigDepthWidth = context->bigDepthHeight = 0;
    D9SafeRelease(context->spareSurfaces[0]);
    D9SafeRelease(context->spareSurfaces[1]);
    for (const Callback& c : s_callbacks)
        if (c.release) c.release();
}

void ReleaseDevice(DxDeviceContext* context, bool final) {
    D9SafeRelease(context->backBuffer);
    D9SafeRelease(context->depthSurface);
    D9SafeRelease(context->resolveSurface);
    if (final && context->device) {
        const u32 refs = context->device->Release();
        ASSERTMSG(!refs, "!refCount || !requireZeroRefCount");
        context->device = nullptr;
        s_callbacks.clear();
    }
}

void RestoreResources(DxDeviceContext* context) {
    // Two small spare surfaces, made at every restore; failures are of no concern.
    for (ID9Surface*& spare : context->spareSurfaces)
        if (D9Failed(context->device->CreateOffscreenPlainSurface(16, 16, D9FMT_A8R8G8B8, D9POOL_DEFAULT, &spare,
                                                                  nullptr)))
            spare = nullptr;
    for (const Callback& c : s_callbacks)
        if (c.restore) c.restore();
}

u32 ReportedCaps(const DxDeviceContext* context) {
    return context->adapter.devCaps | (context->hasStencil ? u32(DDI_CAPS_STENCIL) : 0u);
}

// Creates the device, or resets the one there is; 1 on success, 0 when lost.
u32 CreateDevice(DxDeviceContext* context) {
    ReleaseResources(context);
    ASSERTMSG(IDxBindGetD3d(), "d3d");
    const bool fullScreen = context->devMode == GR_MODE_FULL_SCREEN;
    u32 format = context->adapterMode.format, refresh = 0;
    if (fullScreen) {
        const bool deep = IDxFormatGetBits(context->adapterMode.format) >= 24;
        u32 depth = MetricOr(context, GR_METRIC_COLOR_DEPTH, deep ? 32 : 16);
        depth = depth > 16 ? 32 : 16;
        IDxSetMetric(context, GR_METRIC_COLOR_DEPTH, depth, false);
        format = depth == 32 ? D9FMT_X8R8G8B8 : D9FMT_R5G6B5;
        refresh = MetricOr(context, GR_METRIC_REFRESH_RATE, 0);
    }
    u32 interval = D9PRESENT_INTERVAL_DEFAULT, vsync = 0;
    if (IDxGetMetric(context, GR_METRIC_VERTICAL_SYNC, &vsync))
        interval = vsync ? D9PRESENT_INTERVAL_ONE : D9PRESENT_INTERVAL_IMMEDIATE;
    u32 msType, msQuality;
    GetMultisample(context, &msType, &msQuality);
    ImeSetActive(fullScreen ? 1 : 0);
    // The lockable back buffer belongs to systems older than this one's
    // counterpart (version below 6): never asked for here.
    D9PresentParams params;
    const PortRect& r = context->windowRect;
    params.backBufferWidth = r.right - r.left > 0 ? u32(r.right - r.left) : 1;
    params.backBufferHeight = r.bottom - r.top > 0 ? u32(r.bottom - r.top) : 1;
    params.backBufferFormat = format;
    params.backBufferCount = 1;
    params.multiSampleType = msType;
    params.multiSampleQuality = msQuality;
    params.swapEffect = D9SWAPEFFECT_DISCARD;
    params.deviceWindow = context->devMode == GR_MODE_HIDDEN ? nullptr : IDxBindDeviceWindow(context->devWindow);
    params.windowed = !fullScreen;
    params.enableAutoDepthStencil = true;
    params.flags = 0;
    params.fullScreenRefreshRateInHz = refresh;
    params.presentationInterval = interval;

    const u32 ladder[2] = {D9FMT_D24S8, D9FMT_D16};
    const u32 first = (!fullScreen && (context->adapter.compatFlags & COMPAT_WINDOWED_DEPTH_16)) ? 1 : 0;
    const bool reset = context->device != nullptr;
    bool made = false;
    u32 usedDepth = 0;
    if (reset) {
        ReleaseDevice(context, false);
        for (u32 i = first; i < 2 && !made; ++i) {
            D9PresentParams p = params;
            p.autoDepthStencilFormat = ladder[i];
            context->device->TestCooperativeLevel();
            if (D9Succeeded(context->device->Reset(&p))) {
                made = true;
                usedDepth = ladder[i];
            }
        }
    } else {
        const bool software = (context->adapter.compatFlags & COMPAT_DISABLE_HARDWARE_VERTEX_PROCESSING) ||
                              !(context->adapter.devCaps & DDI_CAPS_VS_1_1);
        context->softwareVertexProcessing = software;
        const u32 chosen = software ? D9CREATE_SOFTWARE_VERTEXPROCESSING : D9CREATE_HARDWARE_VERTEXPROCESSING;
        for (u32 i = first; i < 2 && !made; ++i) {
            D9PresentParams p = params;
            p.autoDepthStencilFormat = ladder[i];
            if (context->adapter.deviceType == D9DEVTYPE_HAL) {
                D9PresentParams q = p;
                if (D9Succeeded(CreateD3dDevice(context, &q, chosen | D9CREATE_PUREDEVICE))) {
                    made = true;
                } else {
                    q = p;
                    made = D9Succeeded(CreateD3dDevice(context, &q, chosen));
                }
            }
            if (!made) {
                D9PresentParams q = p;
                if (D9Succeeded(CreateD3dDevice(context, &q, D9CREATE_SOFTWARE_VERTEXPROCESSING))) {
                    made = true;
                    context->softwareVertexProcessing = 1;
                }
            }
            if (made)
                usedDepth = ladder[i];
        }
    }
    if (!made) {
        context->devLost = 1;
        return 0;
    }
    context->hasStencil = usedDepth == D9FMT_D24S8;
    context->devLost = 0;
    if (fullScreen)
        context->device->SetDialogBoxMode(false);
    DX_CHECK(context->device->GetDisplayMode(0, &context->displayMode));
    context->depthFormat = usedDepth;
    context->multiSampleType = msType;
    context->multiSampleQuality = msQuality;
    DX_CHECK(context->device->SetRenderState(D9RS_DITHERENABLE, IDxFormatGetBits(format) == 16 ? 1 : 0));
    D9Material material = {{1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0};
    DX_CHECK(context->device->SetMaterial(&material));
    if ((context->adapter.devCaps & DDI_CAPS_INSTANCING) && !(context->adapter.devCaps & DDI_CAPS_VS_3_0)) {
        DX_CHECK(context->device->SetRenderState(D9RS_POINTSIZE, D9RSMAGIC_INST));
        if (D9Failed(context->device->SetStreamSourceFreq(0, D9STREAMSOURCE_INDEXEDDATA | 2))) {
            context->adapter.devCaps &= ~DDI_CAPS_INSTANCING;
            LogPrintf(LOG_PERF, "Geometry instancing disabled due to debug DirectX runtime.");
        }
        context->device->SetStreamSourceFreq(0, 1);
    }
    RestoreResources(context);
    ApplyGamma(context);
    IDxSetMetric(context, GR_METRIC_CAPABILITIES, ReportedCaps(context), false);
    if (reset) {
        if (context->devWindow)
            InputPostMessage(context->devWindow, DX_MSG_DEVICE_RESET, 0, 0);
        if (const DdiCallbackTable* up = IDxUpcalls(); up && up->DdiDeviceNotifyReset)
            up->DdiDeviceNotifyReset(context->deviceId);
    }
    return 1;
}

// --- frame helpers ------------------------------------------------------------------

bool CacheTargets(DxDeviceContext* context) {
    if (!context->backBuffer) {
        if (D9Failed(context->device->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &context->backBuffer)))
            return false;
        context->backBuffer->GetDesc(&context->backBufferDesc);
    }
    if (!context->depthSurface)
        context->device->GetDepthStencilSurface(&context->depthSurface);
    return true;
}

i32 Round(float v) { return i32(std::lround(v)); }

u32 ApplyViewport(DxDeviceContext* context) {
    ASSERTMSG(context->device, "context->device");
    if (!CacheTargets(context))
        return DDI_NOT_AVAILABLE;
    const u32 W = context->backBufferDesc.width, H = context->backBufferDesc.height;
    if (i32(W) < 0 || i32(H) < 0)
        LogPrintf(LOG_ERROR, "rt 0x%x, width %u, height %u, bb width %u, bb height %u", u32(context->renderTarget), W,
                  H, context->backBufferDesc.width, context->backBufferDesc.height);
    ASSERTMSG(i32(W) >= 0, "(int)width >= 0");
    ASSERTMSG(i32(H) >= 0, "(int)height >= 0");
    const float* v = context->viewport;
    const i32 X = Round(v[0] * float(W)), Y = Round((1 - v[3]) * float(H));
    i32 width = Round(v[2] * float(W)) - X, height = Round((1 - v[1]) * float(H)) - Y;
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    D9Viewport vp = {u32(X < 0 ? 0 : X), u32(Y < 0 ? 0 : Y), u32(width), u32(height), 0.0f, 1.0f};
    return D9Failed(context->device->SetViewport(&vp)) ? DDI_NOT_AVAILABLE : DDI_OK;
}

u32 ApplyClipPlanes(DxDeviceContext* context, const float* matrix) {
    const u32 n = u32(context->clipPlaneArray.size() / 4);
    context->clipPlanes = n;
    if (context->adapter.compatFlags & COMPAT_NO_CLIP_PLANES)
        return DDI_OK;
    if (!matrix)
        context->clipFrustumId = -1;
    bool ok = true;
    for (u32 i = 0; i < n; ++i) {
        float plane[4];
        const float* p = &context->clipPlaneArray[i * 4];
        for (u32 c = 0; c < 4; ++c)
            plane[c] = matrix ? p[0] * matrix[c] + p[1] * matrix[4 + c] + p[2] * matrix[8 + c] + p[3] * matrix[12 + c]
                              : p[c];
        ok &= D9Succeeded(context->device->SetClipPlane(i, plane));
    }
    ok &= D9Succeeded(context->device->SetRenderState(D9RS_CLIPPLANEENABLE, (1u << n) - 1));
    return ok ? DDI_OK : DDI_NOT_AVAILABLE;
}

// Display format -> pixel format of the image library for read-back.
u32 ReadBackFormat(u32 format) {
    switch (format) {
        case D9FMT_R8G8B8: return 6;
        case D9FMT_A8R8G8B8:
        case D9FMT_X8R8G8B8: return 2;
        case D9FMT_R5G6B5: return 7;
        case D9FMT_X1R5G5B5:
        case D9FMT_A1R5G5B5: return 5;
        case D9FMT_A4R4G4B4:
        case D9FMT_X4R4G4B4: return 4;
        default:
            ErrorAssertFailed("No valid case for switch variable 'mode.Format'", __FILE__, __LINE__);
            return 2;
    }
}

u32 ReadColorBuffer(DxDeviceContext* context, const DdiCmdReadColorBuffer* cmd) {
    ASSERTMSG(context->device, "context->device");
    if (context->devLost)
        return DDI_DEVICE_LOST;
    IDxDeviceEndScene(context);
    const u32 dims[2] = {cmd->width, cmd->height};
    if (context->renderTarget != -1) {
        // Texture render targets arrive with the texture records.
        cmd->callback(cmd->bits, cmd->format, dims, nullptr, 0, dims, 0);
        return DDI_NOT_AVAILABLE;
    }
    if (!CacheTargets(context))
        return DDI_NOT_AVAILABLE;
    const u32 W = context->backBufferDesc.width, H = context->backBufferDesc.height;
    if (!W || !H)
        return DDI_OK;
    const u32 format = context->backBufferDesc.format;
    const u32 sourceFormat = ReadBackFormat(format);
    if (!context->resolveSurface || context->resolveWidth != W || context->resolveHeight != H ||
        context->resolveFormat != format) {
        D9SafeRelease(context->resolveSurface);
        D9Result r = context->device->CreateOffscreenPlainSurface(W, H, format, D9POOL_SYSTEMMEM,
                                                                   &context->resolveSurface, nullptr);
        if (r == D9ERR_INVALIDCALL)
            LogPrintf(LOG_ERROR, "(%u, %u, %u)\n", W, H, format);
        DX_CHECK(r);
        context->resolveWidth = W;
        context->resolveHeight = H;
        context->resolveFormat = format;
    }
    ID9Surface* source = context->backBuffer;
    ID9Surface* resolved = nullptr;
    if (context->backBufferDesc.multiSampleType != D9MULTISAMPLE_NONE) {
        D9Result r = context->device->CreateRenderTarget(W, H, format, 0, 0, false, &resolved, nullptr);
        if (D9Failed(r)) {
            context->device->EvictManagedResources();
            r = context->device->CreateRenderTarget(W, H, format, 0, 0, false, &resolved, nullptr);
        }
        if (D9Failed(r)) {
            LogPrintf(LOG_ERROR, "Unable to create temp resolving surface for anti-aliased back buffer. (%u, %u) %u 0x%08x",
                      W, H, format, u32(r));
            resolved = nullptr;
        } else if (D9Failed(r = context->device->StretchRect(source, nullptr, resolved, nullptr, D9TEXF_POINT))) {
            LogPrintf(LOG_ERROR, "StretchRect to resolve surface failed. (%u, %u) %u 0x%08x", W, H, format, u32(r));
            D9SafeRelease(resolved);
        }
        if (resolved)
            source = resolved;
    }
    u32 result = DDI_OK;
    const D9Result copied = context->device->GetRenderTargetData(source, context->resolveSurface);
    D9SafeRelease(resolved);
    if (copied == D9ERR_DEVICELOST)
        result = DDI_DEVICE_LOST;
    else if (copied == D9ERR_NOTAVAILABLE)
        result = DDI_NOT_AVAILABLE;
    else if (D9Failed(copied))
        result = DDI_UNSUPPORTED;
    D9LockedRect locked = {};
    const u32 sourceDims[2] = {W, H};
    if (result == DDI_OK && D9Succeeded(context->resolveSurface->LockRect(&locked, nullptr, D9LOCK_READONLY))) {
        cmd->callback(cmd->bits, cmd->format, dims, locked.bits, sourceFormat, sourceDims, u32(locked.pitch));
        DX_CHECK(context->resolveSurface->UnlockRect());
    } else {
        cmd->callback(cmd->bits, cmd->format, dims, nullptr, sourceFormat, sourceDims, 0);
    }
    return result;
}

u32 Present(DxDeviceContext* context, const DdiCmdPresent* cmd) {
    ASSERTMSG(context->device, "context->device");
    if (!context->devWindow)
        return DDI_OK;
    IDxDeviceEndScene(context);
    const DdiCallbackTable* up = IDxUpcalls();
    u64 estimate = u64(IDxFormatGetBits(context->displayMode.format) >= 24 ? 4 : 2) * context->displayMode.width *
                   context->displayMode.height;
    for (ID9Surface* s : {context->backBuffer, context->depthSurface, context->bigDepthSurface}) {
        D9SurfaceDesc d = {};
        if (s && D9Succeeded(s->GetDesc(&d)))
            estimate += IDxSurfaceDescGetBytes(d);
    }
    if (up && up->DdiPerfAddCounter) {
        up->DdiPerfAddCounter(GR_COUNTER_VIDMEM_RESOURCES, context->frameTextureBytes);
        up->DdiPerfAddCounter(GR_COUNTER_VIDMEM_TOTAL, u32(context->frameTextureBytes + estimate));
    }
    D9SafeRelease(context->backBuffer);
    D9SafeRelease(context->depthSurface);
    if (!cmd->wasReset) {
        if (context->device->Present(nullptr, nullptr, nullptr, nullptr) == D9ERR_DEVICELOST)
            context->devLost = 1;
    }
    if (++context->frameCount == 0)
        context->frameCount = 1;
    context->frameTextureBytes = 0;
    InputQueueCompact(context->devWindow);
    if (context->resetPending) {
        context->resetPending = 0;
        InputPostMessage(context->devWindow, DX_MSG_RESET_NOTICE, 0, 0);
        if (up && up->DdiDevicePresentDone)
            up->DdiDevicePresentDone(context->deviceId);
    }
    return DDI_OK;
}

}  // namespace

// --- shared helpers -------------------------------------------------------------

bool IDxGetMetric(const DxDeviceContext* context, u32 metric, u32* value) {
    const DdiCallbackTable* up = IDxUpcalls();
    return up && up->DdiDeviceGetMetric && up->DdiDeviceGetMetric(context->deviceId, metric, value);
}

void IDxSetMetric(const DxDeviceContext* context, u32 metric, u32 value, bool markDirty) {
    SetMetricMode(context, context->devMode, metric, value, markDirty);
}

u32 IDxFormatGetBits(u32 format) {
    switch (format) {
        case D9FMT_DXT1: return 4;
        case D9FMT_R3G3B2: case D9FMT_A8: case D9FMT_DXT2: case D9FMT_DXT3: case D9FMT_DXT4: case D9FMT_DXT5:
        case D9FMT_ATI2: return 8;
        case D9FMT_R5G6B5: case D9FMT_X1R5G5B5: case D9FMT_A1R5G5B5: case D9FMT_A4R4G4B4: case D9FMT_A8R3G3B2:
        case D9FMT_X4R4G4B4: case D9FMT_A8P8: case D9FMT_V8U8: case D9FMT_R16F: return 16;
        case D9FMT_R8G8B8: return 24;
        case D9FMT_A8R8G8B8: case D9FMT_X8R8G8B8: case D9FMT_A2B10G10R10: case D9FMT_G16R16: case D9FMT_V16U16:
        case D9FMT_R32F: return 32;
        case D9FMT_A16B16G16R16: return 64;
        default: return 0;
    }
}

u32 IDxSurfaceDescGetBytes(const D9SurfaceDesc& desc) {
    return u32(u64(IDxFormatGetBits(desc.format)) * desc.width * desc.height / 8);
}

u32 IDxDeviceSetClipFrustum(DxDeviceContext* context, const float* matrix, i32 frustumId) {
    ASSERTMSG(frustumId == DDI_INVALID_ID || matrix, "frustumId == DDI_INVALID_ID || matrix");
    context->clipFrustumId = frustumId;
    return ApplyClipPlanes(context, matrix);
}

i32 IDxDeviceGetRenderTarget(const DxDeviceContext* context) { return context->renderTarget; }

u32 IDxDeviceChooseDepthSurface(DxDeviceContext* context, u32 width, u32 height, bool multisampledTarget,
                                bool useDepth, ID9Surface** depth) {
    ASSERTMSG(context->device, "context->device");
    *depth = nullptr;
    if (!useDepth && !(context->adapter.compatFlags & COMPAT_RT_ALWAYS_DEPTH))
        return DDI_OK;
    if (!CacheTargets(context))
        return DDI_NOT_AVAILABLE;
    const D9SurfaceDesc& bb = context->backBufferDesc;
    if (width <= bb.width && height <= bb.height &&
        (bb.multiSampleType == D9MULTISAMPLE_NONE || multisampledTarget)) {
        *depth = context->depthSurface;
        return DDI_OK;
    }
    if (width > context->bigDepthWidth || height > context->bigDepthHeight || !context->bigDepthSurface) {
        // Per axis the larger of the old size and the target's.
        const u32 w = width > context->bigDepthWidth ? width : context->bigDepthWidth;
        const u32 h = height > context->bigDepthHeight ? height : context->bigDepthHeight;
        if (context->bigDepthSurface) {
            const u32 refs = context->bigDepthSurface->Release();
            ASSERTMSG(!refs, "!refCount || !requireZeroRefCount");
            context->bigDepthSurface = nullptr;
        }
        context->bigDepthWidth = context->bigDepthHeight = 0;
        context->device->EvictManagedResources();
        const D9Result r = context->device->CreateDepthStencilSurface(w, h, context->depthFormat, D9MULTISAMPLE_NONE,
                                                                      0, true, &context->bigDepthSurface, nullptr);
        if (r == D9ERR_OUTOFVIDEOMEMORY || r == D9_E_OUTOFMEMORY) {
            context->bigDepthSurface = nullptr;
            return DDI_OUT_OF_VIDEO_MEMORY;
        }
        DX_CHECK(r);
        context->bigDepthWidth = w;
        context->bigDepthHeight = h;
    }
    *depth = context->bigDepthSurface;
    return DDI_OK;
}

void IDxDeviceRegisterCallbacks(void (*release)(), void (*restore)()) { s_callbacks.push_back({release, restore}); }

u32 IDxDeviceCreateContext(DxDeviceContext* context, u32 adapterIndex) {
    context->devMode = GR_MODE_HIDDEN;
    if (!IDxBindAddRef())
        return DDI_NO_INTERFACE;
    if (!IDxEnumGetAdapter(adapterIndex, &context->adapter))
        return DDI_NO_DEVICE;
    if (!CreateWindow(context))
        return DDI_NO_DEVICE;
    context->clipFrustumId = -1;
    context->cursorTextureId = -1;
    context->renderTarget = -1;
    context->viewport[0] = context->viewport[1] = 0;
    context->viewport[2] = context->viewport[3] = 1;
    context->frameCount = 1;
    context->devMode = GR_MODE_WINDOWED;
    SyncWindowCount(context);
    if (context->adapter.devCaps & DDI_CAPS_VS_1_1)
        context->skinningCapacity = (context->adapter.vertexConstants - 64) / 3;
    return DDI_OK;
}

void IDxDeviceEndScene(DxDeviceContext* context) {
    if (context->inScene) {
        context->inScene = 0;
        context->device->EndScene();
    }
}

u32 IDxDeviceBeginScene(DxDeviceContext* context) {
    if (context->inScene)
        return DDI_OK;
    if (context->devLost && !IDxDeviceUpdate(context, 0x40))
        return DDI_DEVICE_LOST;
    if (!context->device || D9Failed(context->device->BeginScene()))
        return DDI_DEVICE_LOST;
    context->inScene = 1;
    return DDI_OK;
}

bool IDxDeviceUpdate(DxDeviceContext* context, u32 dirty) {
    if (!context->devWindow)
        return false;
    if (context->device)
        IDxDeviceEndScene(context);
    ASSERTMSG(!s_updating, "!s_updating");
    s_updating = true;
    if (context->devMode == GR_MODE_WINDOWED)
        QueryDisplayMode(context);
    u32 mode = context->devMode;
    if (GetMode(context, &mode) && mode < GR_MODES) {
        if ((context->adapter.compatFlags & COMPAT_FULL_SCREEN_ONLY) && mode == GR_MODE_WINDOWED)
            mode = GR_MODE_FULL_SCREEN;
    }
    context->devMode = mode;
    SetMode(context, mode);
    SyncWindowCount(context);
    if (dirty & GR_DIRTY_TITLE) {
        wchar title[257];
        ReadTitle(context, title);
        PortWindowSetTitle(context->devWindow, title);
    }
    if ((dirty & 0x15cd) && !PortWindowIsMinimized(context->devWindow)) {
        ApplyWindowStyle(context);
        ComputeWindowRect(context);
        // The window takes its size before the device is made on it: a GL
        // surface made on a window of another size keeps that size until its
        // first swap, and the first frame would land outside the window.
        PlaceWindow(context);
        const u32 made = CreateDevice(context);
        // The size the device got; 0 without a device. A failed reset keeps
        // the device object and leaves the requested size for the next try.
        u32 w = 0, h = 0;
        if (made && CacheTargets(context)) {
            w = context->backBufferDesc.width;
            h = context->backBufferDesc.height;
        }
        if (made || !context->device) {
            IDxSetMetric(context, GR_METRIC_SIZE_X, w, false);
            IDxSetMetric(context, GR_METRIC_SIZE_Y, h, false);
        }
        if (!made) {
            ASSERTMSG(context->devLost, "context->devLost");
            s_updating = false;
            return false;
        }
        PlaceWindow(context);
        PortWindowShow(context->devWindow, context->devMode == GR_MODE_HIDDEN ? SW_HIDE : SW_SHOW);
    } else if (dirty & GR_DIRTY_POSITION) {
        ComputeWindowRect(context);
        PlaceWindow(context);
    }
    if (context->device && !context->devLost) {
        if (dirty & 0x1042)
            ApplyClipPlanes(context, nullptr);
        if (dirty & 0x1040)
            UpdateCursor(context);
        if (dirty & 0x1060)
            ApplyGamma(context);
        if (dirty & 0x21040)
            ApplyViewport(context);
    }
    if (dirty & 0x12000)
        context->trilinear = MetricOr(context, GR_METRIC_TRILINEAR, 0) && (context->adapter.devCaps & DDI_CAPS_TRILINEAR);
    if (dirty & GR_DIRTY_SHADER)
        context->shaderQuality = MetricOr(context, GR_METRIC_SHADER_QUALITY, 3);
    s_updating = false;
    return true;
}

u32 IDxDeviceDestroy(DxDeviceContext* context) {
    ASSERTMSG(!s_updating, "!s_updating");
    s_updating = true;
    ReleaseResources(context);
    ReleaseDevice(context, true);
    if (context->devWindow) {
        PortWindowDestroy(context->devWindow);
        ASSERTMSG(!context->devWindow, "!context->devWindow");
    } else {
        ASSERTMSG(context->devMode == GR_MODE_HIDDEN, "context->devMode == GR_MODE_HIDDEN");
    }
    s_updating = false;
    if (!s_windowCount && PortWindowUnregisterClass(kWindowClass) && s_blankCursor) {
        PortCursorDestroy(s_blankCursor);
        s_blankCursor = nullptr;
    }
    IDxBindRelease();
    return DDI_OK;
}

// Commands of a live context other than those of the dispatcher itself.
u32 IDxDeviceHandle(DxDeviceContext* context, const GrDdiCommand* record, u32 /*contextId*/) {
    switch (record->id) {
        case DDI_CMD_CLEAR: {
            const auto* cmd = reinterpret_cast<const DdiCmdClear*>(record);
            ASSERTMSG(context->device, "context->device");
            if (u32 r = IDxDeviceBeginScene(context))
                return r;
            u32 flags = 0;
            if ((cmd->flags & GR_CLEAR_COLOR) ||
                (context->renderTarget == -1 && (context->adapter.compatFlags & COMPAT_CLEAR_ALWAYS_COLOR)))
                flags |= D9CLEAR_TARGET;
            if (cmd->flags & GR_CLEAR_DEPTH) {
                ASSERTMSG(!context->depthDisabled, "!context->depthDisabled");
                flags |= D9CLEAR_ZBUFFER;
            }
            if ((cmd->flags & GR_CLEAR_STENCIL) && context->hasStencil) {
                ASSERTMSG(!context->depthDisabled, "!context->depthDisabled");
                flags |= D9CLEAR_STENCIL;
            }
            context->device->Clear(0, nullptr, flags, cmd->color, 1.0f, 0);
            return DDI_OK;
        }
        case DDI_CMD_SET_CLIP_PLANES: {
            const auto* cmd = reinterpret_cast<const DdiCmdSetClipPlanes*>(record);
            ASSERTMSG(context->device, "context->device");
            // The count must fit the record and the device: a larger one is refused.
            const u32 fits = (record->size - u32(sizeof(DdiCmdSetClipPlanes))) / 16;
            const u32 limit = context->adapter.userClipPlanes < D9MAX_CLIP_PLANES ? context->adapter.userClipPlanes
                                                                                  : D9MAX_CLIP_PLANES;
            if (cmd->count > fits || (cmd->count > limit && !(context->adapter.compatFlags & COMPAT_NO_CLIP_PLANES)) ||
                cmd->count > D9MAX_CLIP_PLANES) {
                LogPrintf(LOG_ERROR, "Direct3D 9 back end: %u clip planes refused (record holds %u, device takes %u)",
                          cmd->count, fits, limit);
                return DDI_NOT_AVAILABLE;
            }
            const float* planes = reinterpret_cast<const float*>(cmd + 1);
            context->clipPlaneArray.assign(planes, planes + cmd->count * 4);
            if (cmd->applyNow && !context->devLost)
                return ApplyClipPlanes(context, nullptr);
            context->clipPlanes = cmd->count;
            return DDI_OK;
        }
        case DDI_CMD_DESTROY_WINDOW:
            if (context->devWindow) {
                PortWindowDestroy(context->devWindow);
                ASSERTMSG(!context->devWindow, "!context->devWindow");
            }
            return DDI_OK;
        case DDI_CMD_COPY_TEXTURE:
            if (context->devLost)
                return DDI_DEVICE_LOST;
            IDxDeviceEndScene(context);
            return DDI_NOT_AVAILABLE;  // both ends are texture surfaces: they land with the texture records
        case DDI_CMD_SET_CURSOR:
            if (!(context->adapter.devCaps & DDI_CAPS_HARDWARE))
                return DDI_NOT_AVAILABLE;
            context->cursorTextureId = reinterpret_cast<const DdiCmdSetCursor*>(record)->textureId;
            context->hotSpotX = reinterpret_cast<const DdiCmdSetCursor*>(record)->hotX;
            context->hotSpotY = reinterpret_cast<const DdiCmdSetCursor*>(record)->hotY;
            UpdateCursor(context);
            return DDI_OK;
        case DDI_CMD_DISABLE_CAPS: {
            const u32 bits = reinterpret_cast<const DdiCmdDisableCaps*>(record)->disabledDevCaps;
            ASSERTMSG(bits & DDI_CAPS_ALLOW_DISABLE, "cmd.disabledDevCaps & allowDisable");
            context->adapter.devCaps &= ~bits;
            IDxSetMetric(context, GR_METRIC_CAPABILITIES, ReportedCaps(context), false);
            return DDI_OK;
        }
        case DDI_CMD_SET_FOG: {
            const auto* cmd = reinterpret_cast<const DdiCmdSetFog*>(record);
            context->hazeMode = cmd->hazeMode;
            std::memcpy(context->hazeColors[0], cmd->color0, 16);
            std::memcpy(context->hazeColors[1], cmd->color1, 16);
            context->hazeFade = cmd->depthCue;
            const float* ranges[2] = {cmd->range0, cmd->range1};
            for (u32 i = 0; i < 2; ++i) {
                const float start = ranges[i][0], end = ranges[i][1];
                const float scale = end == start ? 0.0f : 1.0f / (end - start);
                context->hazeRanges[i * 2] = scale;
                context->hazeRanges[i * 2 + 1] = end == start ? 0.0f : -start * scale;
            }
            return DDI_OK;
        }
        case DDI_CMD_GET_WINDOW: {
            const auto* cmd = reinterpret_cast<const DdiCmdGetWindow*>(record);
            ASSERTMSG(IDxBindGetD3d(), "d3d");
            if (cmd->window)
                *cmd->window = GrWindowHandle(reinterpret_cast<uintptr_t>(context->devWindow));
            return DDI_OK;
        }
        case DDI_CMD_WINDOW_COMMAND: {
            const auto* cmd = reinterpret_cast<const DdiCmdWindowCommand*>(record);
            PortWnd w = context->devWindow;
            if (!w)
                return DDI_OK;
            switch (cmd->command) {
                case 0: ImeDisable(w); break;
                case 1: ImeEnable(w); break;
                case 2: ImeCloseCandidates(w, cmd->a); break;
                case 3: ImeSelectCandidate(w, cmd->a, cmd->b); break;
                case 4: ImeSetCandidatePageStart(w, cmd->a, cmd->b); break;
                case 5: ImeCancelComposition(w); break;
                case 6: ImeCompleteComposition(w); break;
                NO_DEFAULT_CASE(command);
            }
            return DDI_OK;
        }
        case DDI_CMD_SET_INSTANCING:
            ASSERTMSG(context->device, "context->device");
            if (context->devLost)
                return DDI_DEVICE_LOST;
            context->instancing = reinterpret_cast<const DdiCmdSetInstancing*>(record)->allowed != 0;
            return DDI_OK;
        case DDI_CMD_MINIMIZE:
            ASSERTMSG(IDxBindGetD3d(), "d3d");
            if (context->devWindow && PortWindowIsWindow(context->devWindow) &&
                !PortWindowIsMinimized(context->devWindow))
                PortWindowShow(context->devWindow, SW_MINIMIZE);
            return DDI_OK;
        case DDI_CMD_RESET:
            if (context->device) {
                IDxDeviceEndScene(context);
                if (!context->devLost && !(context->adapter.compatFlags & COMPAT_NO_RESET_ON_COMMAND))
                    CreateDevice(context);
            }
            return DDI_OK;
        case DDI_CMD_SET_OVERLAY:
            ASSERTMSG(context->device, "context->device");
            if (context->devLost)
                return DDI_DEVICE_LOST;
            context->overlay = reinterpret_cast<const DdiCmdSetOverlay*>(record)->on != 0;
            return DDI_OK;  // the overlay itself lands with its own code; the switch is kept
        case DDI_CMD_PRESENT:
            return Present(context, reinterpret_cast<const DdiCmdPresent*>(record));
        case DDI_CMD_READ_COLOR_BUFFER:
            return ReadColorBuffer(context, reinterpret_cast<const DdiCmdReadColorBuffer*>(record));
        case DDI_CMD_APPLY_SETTINGS:
            if (!context->devWindow)
                return DDI_OK;
            return IDxDeviceUpdate(context, reinterpret_cast<const DdiCmdApplySettings*>(record)->dirty) ? DDI_OK
                                                                                                      : DDI_FAILED;
        case DDI_CMD_SET_RENDER_TARGET: {
            const auto* cmd = reinterpret_cast<const DdiCmdSetRenderTarget*>(record);
            ASSERTMSG(context->device, "context->device");
            if (context->devLost)
                return DDI_DEVICE_LOST;
            if (!CacheTargets(context))
                return DDI_NOT_AVAILABLE;
            if (cmd->colorId != -1 || cmd->depthId != -1)
                return DDI_NOT_AVAILABLE;  // texture targets land with the texture records
            context->renderTarget = -1;
            context->depthDisabled = 0;
            context->device->SetRenderTarget(0, context->backBuffer);
            context->device->SetDepthStencilSurface(context->depthSurface);
            return ApplyViewport(context);
        }
        case DDI_CMD_SET_VIEWPORT: {
            const auto* cmd = reinterpret_cast<const DdiCmdSetViewport*>(record);
            context->viewport[0] = cmd->x0;
            context->viewport[1] = cmd->y0;
            context->viewport[2] = cmd->x1;
            context->viewport[3] = cmd->y1;
            if (cmd->applyNow && !context->devLost)
                ApplyViewport(context);
            return DDI_OK;
        }
        case DDI_CMD_SET_SHADER_VECTOR: {
            const auto* cmd = reinterpret_cast<const DdiCmdSetShaderVector*>(record);
            std::memcpy(context->globalVector, cmd->v, 12);
            context->globalVector[3] = cmd->w;
            return DDI_OK;
        }
        case DDI_CMD_TEXTURES_NEEDED:
            return DDI_OK;  // ignored without texture records
        case DDI_CMD_BIND_TEXTURE:
        case DDI_CMD_SET_LIGHT:
        case DDI_CMD_PERF_GRAPH_SAMPLE:
        case DDI_CMD_PREPARE_SHADER:
        case DDI_CMD_TEXTURE_STATE:
        case DDI_CMD_TEXTURE_UPDATE:
            // Handlers of the texture records, lights, overlay and shaders are not built yet.
            return DDI_UNSUPPORTED;
        default:
            return DDI_UNSUPPORTED;
    }
}

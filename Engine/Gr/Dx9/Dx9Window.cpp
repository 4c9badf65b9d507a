// The device window (its class, creation, styles and placement for the three
// device modes, its window procedure, the device cursor made from a texture)
// and the window and input-method commands 3, 5, 10, 11 and 14.
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Str.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9PerfHud.h"
#include "Engine/Gr/Dx9/Dx9Tex.h"
#include "Engine/Input/IME/Ime.h"
#include "Engine/Input/Input.h"
#include "Port/Window/Messages.h"

namespace {

const wchar kWindowClass[] = u"Zentorix_Dx_Window_Class";

// The class cursor from the window's creation to the first settings update:
// all transparent, so that nothing is shown before the device is.
PortCursor s_blankCursor = nullptr;
u32 s_windowCount = 0;
DxDeviceContext* s_creating = nullptr;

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

}  // namespace

// Keeps the count of device windows that are not hidden in step with a
// context's mode; the last one leaving ends the run.
void IDxWindowSyncCount(DxDeviceContext* context) {
    const bool counted = context->devWindow && context->devMode != GR_MODE_HIDDEN;
    if (counted != context->windowCounted) {
        context->windowCounted = counted;
        if (counted)
            ++s_windowCount;
        else
            --s_windowCount;
    }
}

void IDxWindowQueryDisplayMode(DxDeviceContext* context) {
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

bool IDxWindowCreate(DxDeviceContext* context) {
    // A device window never looks for or touches windows that are not its own
    // (another program's top-level window with the same class stays). There is
    // no icon resource to load: the window manager shows its own icon. The
    // window layer takes UTF-16 names and titles only.
    PortWindowRegisterClass(kWindowClass, WndProc, CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS);
    IDxWindowQueryDisplayMode(context);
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
void IDxWindowApplyStyle(DxDeviceContext* context) {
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

void IDxWindowComputeRect(DxDeviceContext* context) {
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

void IDxWindowPlace(DxDeviceContext* context) {
    if (context->devMode == GR_MODE_HIDDEN)
        return;
    const i32 x = i32(IDxMetricOr(context, GR_METRIC_POS_X, 0)), y = i32(IDxMetricOr(context, GR_METRIC_POS_Y, 0));
    const i32 w = i32(IDxMetricOr(context, GR_METRIC_SIZE_X, 0)), h = i32(IDxMetricOr(context, GR_METRIC_SIZE_Y, 0));
    if (context->devMode == GR_MODE_FULL_SCREEN) {
        ASSERTMSG(!x, "!x");
        ASSERTMSG(!y, "!y");
        // Full screen is a window covering the screen at the origin.
        PortWindowSend(context->devWindow, WM_SIZE, SIZE_MAXIMIZED, PortLParam(u32(w) | (u32(h) << 16)));
    }
    PortWindowMove(context->devWindow, x, y, w, h);
}

namespace {

// Switches to another mode through a settings update; the previous mode
// comes back when the switch fails. Going full screen is tried again with
// the display's own refresh rate before giving up.
bool SwitchMode(DxDeviceContext* context, u32 target) {
    const u32 previous = context->devMode;
    IDxSetMode(context, target);
    bool ok = IDxDeviceUpdate(context, 0x40);
    if (!ok && target == GR_MODE_FULL_SCREEN) {
        u32 refresh = 0;
        const bool had = IDxGetMetric(context, GR_METRIC_REFRESH_RATE, &refresh);
        IDxSetMetricMode(context, GR_MODE_FULL_SCREEN, GR_METRIC_REFRESH_RATE, 0, false);
        ok = IDxDeviceUpdate(context, 0x40);
        if (!ok && had)
            IDxSetMetricMode(context, GR_MODE_FULL_SCREEN, GR_METRIC_REFRESH_RATE, refresh, false);
    }
    if (!ok) {
        IDxSetMode(context, previous);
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
                    IDxSetMode(context, GR_MODE_HIDDEN);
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
                if (!IDxDeviceIsUpdating() && !PortWindowIsMinimized(window) && context->devMode != GR_MODE_HIDDEN) {
                    // The screen position, or the position in the host window's client area.
                    PortPoint origin = {0, 0};
                    PortWindowMapPoints(window, PortWindowGetParent(window), &origin, 1);
                    ReportIfChanged(context, GR_METRIC_POS_X, u32(origin.x));
                    ReportIfChanged(context, GR_METRIC_POS_Y, u32(origin.y));
                }
                break;
            case WM_SIZE:
                if (!IDxDeviceIsUpdating() && wParam != SIZE_MINIMIZED && wParam != SIZE_MAXIMIZED &&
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
                if (context->devMode == GR_MODE_WINDOWED && !IDxDeviceIsUpdating()) {
                    IDxWindowQueryDisplayMode(context);
                    IDxDeviceUpdate(context, 0x1005);
                }
                break;
            case WM_CHAR:
                // Tab cycles the overlay's graphs.
                handled = IDxDeviceOverlayKey(context, message, u32(wParam));
                break;
            case WM_SYSKEYDOWN:
                // Alt+Enter: the window layer hands it over as the key itself.
                if (wParam == VK_RETURN && !IDxDeviceIsUpdating() &&
                    (context->devMode == GR_MODE_WINDOWED || context->devMode == GR_MODE_FULL_SCREEN)) {
                    SwitchMode(context, context->devMode == GR_MODE_WINDOWED ? GR_MODE_FULL_SCREEN : GR_MODE_WINDOWED);
                    handled = true;
                }
                break;
            case WM_SYSCHAR:
                // Alt with a digit or letter flips a toggle of the overlay's
                // graph; Alt+T also opens or closes the texture debugger.
                handled = IDxDeviceOverlayKey(context, message, u32(wParam));
                if (wParam == 't')
                    IDxTextureToggleDebugger(context);
                break;
            case WM_SYSCOMMAND:
                if ((wParam & 0xfff0) == SC_MAXIMIZE && !IDxDeviceIsUpdating()) {
                    if (PortWindowIsMinimized(window))
                        PortWindowShow(window, SW_RESTORE);
                    SwitchMode(context, GR_MODE_FULL_SCREEN);
                    handled = true;
                } else if ((wParam & 0xfff0) == SC_KEYMENU) {
                    if (lParam == '\r' && !IDxDeviceIsUpdating() &&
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

}  // namespace

void IDxCursorDestroy(DxDeviceContext* context) {
    if (context->cursor) {
        PortCursorDestroy(context->cursor);
        context->cursor = nullptr;
    }
    context->hasCursor = false;
}

// Makes the device cursor from level 0 of the cursor texture; a texel whose
// alpha is below 128 is transparent. It becomes the window class's cursor and
// the current one.
void IDxCursorUpdate(DxDeviceContext* context) {
    IDxCursorDestroy(context);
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

void IDxWindowSetTitle(DxDeviceContext* context) {
    wchar title[257];
    ReadTitle(context, title);
    PortWindowSetTitle(context->devWindow, title);
}

void IDxWindowReleaseClass() {
    if (!s_windowCount && PortWindowUnregisterClass(kWindowClass) && s_blankCursor) {
        PortCursorDestroy(s_blankCursor);
        s_blankCursor = nullptr;
    }
}

// --- commands 3, 5, 10, 11 and 14 ----------------------------------------------

u32 IDxWindowDestroy(DxDeviceContext* context) {
    if (context->devWindow) {
        PortWindowDestroy(context->devWindow);
        ASSERTMSG(!context->devWindow, "!context->devWindow");
    }
    return DDI_OK;
}

u32 IDxWindowSetCursor(DxDeviceContext* context, const DdiCmdSetCursor* cmd) {
    if (!(context->adapter.devCaps & DDI_CAPS_HARDWARE))
        return DDI_NOT_AVAILABLE;
    context->cursorTextureId = cmd->textureId;
    context->hotSpotX = cmd->hotX;
    context->hotSpotY = cmd->hotY;
    IDxCursorUpdate(context);
    return DDI_OK;
}

u32 IDxWindowGet(DxDeviceContext* context, const DdiCmdGetWindow* cmd) {
    ASSERTMSG(IDxBindGetD3d(), "d3d");
    if (cmd->window)
        *cmd->window = GrWindowHandle(reinterpret_cast<uintptr_t>(context->devWindow));
    return DDI_OK;
}

u32 IDxWindowCommand(DxDeviceContext* context, const DdiCmdWindowCommand* cmd) {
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

u32 IDxWindowMinimize(DxDeviceContext* context) {
    ASSERTMSG(IDxBindGetD3d(), "d3d");
    if (context->devWindow && PortWindowIsWindow(context->devWindow) && !PortWindowIsMinimized(context->devWindow))
        PortWindowShow(context->devWindow, SW_MINIMIZE);
    return DDI_OK;
}

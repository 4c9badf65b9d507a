// Device creation, settings updates, reset, loss and teardown of the Direct3D
// device behind a device context, the metrics it reads and writes through the
// up-call table, and the commands 6 (through the entry), 7, 12, 15 and 19.
#include <cmath>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Dx9/Dx9Buffer.h"
#include "Engine/Gr/Dx9/Dx9Draw.h"
#include "Engine/Gr/Dx9/Dx9Fvf.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9Shader.h"
#include "Engine/Gr/Dx9/Dx9State.h"
#include "Engine/Gr/Dx9/Dx9Tex.h"
#include "Engine/Input/IME/Ime.h"
#include "Engine/Input/Input.h"
#include "Port/Window/Messages.h"

namespace {

// Set for the whole of IDxDeviceUpdate and IDxDeviceDestroy. Both assert on entry that it is
// clear, so neither may be entered from inside the other, and every return after the set has to
// clear it again.
bool s_updating = false;
// One flag for the whole process, not one per context: a second device does not log its adapter.
bool s_infoSent = false;

// A pair of hooks run around a device reset: release with the other resources before it, restore
// once the device works again. Either pointer may be null.
struct Callback {
    void (*release)();
    void (*restore)();
};
// Shared by all contexts and run in order of registration, for release as well as for restore. The
// list is emptied when a device is finally released, so a client has to register again for the
// next one.
std::vector<Callback> s_callbacks;

}  // namespace

// --- up-calls ------------------------------------------------------------------

bool IDxGetMode(const DxDeviceContext* context, u32* mode) {
    // False stands for a missing table, a missing entry or a refusal by the call itself, so
    // callers treat the three alike.
    const DdiCallbackTable* up = IDxUpcalls();
    return up && up->DdiDeviceGetMode && up->DdiDeviceGetMode(context->deviceId, mode);
}

void IDxSetMode(const DxDeviceContext* context, u32 mode) {
    if (const DdiCallbackTable* up = IDxUpcalls(); up && up->DdiDeviceSetMode)
        up->DdiDeviceSetMode(context->deviceId, mode, false);
}

// Takes the mode explicitly, which lets CreateD3dDevice fill in the metrics of modes that are not
// current. Without the table entry the write is silently dropped.
void IDxSetMetricMode(const DxDeviceContext* context, u32 mode, u32 metric, u32 value, bool markDirty) {
    if (const DdiCallbackTable* up = IDxUpcalls(); up && up->DdiDeviceSetMetric)
        up->DdiDeviceSetMetric(context->deviceId, mode, metric, value, markDirty);
}

u32 IDxMetricOr(const DxDeviceContext* context, u32 metric, u32 fallback) {
    u32 value = 0;
    return IDxGetMetric(context, metric, &value) ? value : fallback;
}

bool IDxGetMetric(const DxDeviceContext* context, u32 metric, u32* value) {
    const DdiCallbackTable* up = IDxUpcalls();
    return up && up->DdiDeviceGetMetric && up->DdiDeviceGetMetric(context->deviceId, metric, value);
}

void IDxSetMetric(const DxDeviceContext* context, u32 metric, u32 value, bool markDirty) {
    // The value goes under the current devMode, so devMode has to be settled first.
    // IDxDeviceUpdate stores the new mode before it calls CreateDevice for this reason.
    IDxSetMetricMode(context, context->devMode, metric, value, markDirty);
}

bool IDxDeviceIsUpdating() { return s_updating; }

namespace {

// --- device life cycle ---------------------------------------------------------

void ReportInfoOnce(DxDeviceContext* context) {
    if (s_infoSent)
        return;
    // Set before the adapter is asked, so a failed query is not repeated at the next device
    // creation.
    s_infoSent = true;
    ID9Object* d3d = IDxBindGetD3d();
    D9AdapterIdentifier id = {};
    if (!d3d || D9Failed(d3d->GetAdapterIdentifier(context->adapter.ordinal, 0, &id)))
        return;
    // Four 16-bit fields, highest first: 0x0009000F000B1234 is logged as 9.15.0011.4660.
    const u64 v = id.driverVersion;
    // Half a megabyte is added before the shift, which rounds to the nearest megabyte: 268000000
    // bytes give 256, not 255. The sum is made in 64 bits because sizes close to 4 GB would
    // overflow 32.
    LogPrintf(LOG_DEBUG,
              "DirectX Device Info: VendorId = 0x%04x, DeviceId = 0x%04x, Version = %u.%u.%04u.%04u, "
              "Description = %s, Compat = 0x%08x, VidMem = %u MB",
              id.vendorId, id.deviceId, u32(v >> 48), u32((v >> 32) & 0xffff), u32((v >> 16) & 0xffff),
              u32(v & 0xffff), id.description, context->adapter.compatFlags,
              u32((u64(context->adapter.videoMemory) + (1u << 19)) >> 20));
}

// One attempt at creating the device with the given behaviour flags. The runtime may write into
// params, so CreateDevice hands over a fresh copy for each attempt. On success the adapter's fixed
// properties are published as metrics; on failure context->device is null.
D9Result CreateD3dDevice(DxDeviceContext* context, D9PresentParams* params, u32 behaviour) {
    ID9Object* d3d = IDxBindGetD3d();
    u32 ordinal = context->adapter.ordinal, type = D9DEVTYPE_HAL;
    // An adapter whose description contains "PerfHUD" replaces the context's own, and that tool
    // needs the reference device type. The loop does not stop at a match, so the last one wins.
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
        // Written under each mode, since a metric belongs to one mode and a later switch would
        // otherwise not find these values. They are not marked dirty, as they report facts and ask
        // for no update.
        for (u32 mode = 0; mode < GR_MODES; ++mode) {
            IDxSetMetricMode(context, mode, GR_METRIC_VIDEO_MEMORY, context->adapter.videoMemory, false);
            IDxSetMetricMode(context, mode, 19, context->adapter.qualityLevels[0], false);
            IDxSetMetricMode(context, mode, 20, context->adapter.qualityLevels[1], false);
            IDxSetMetricMode(context, mode, GR_METRIC_ADAPTER_DEVICE, context->adapter.pciDevice, false);
            IDxSetMetricMode(context, mode, GR_METRIC_ADAPTER_VENDOR, context->adapter.pciVendor, false);
        }
        ReportInfoOnce(context);
    } else {
        // Keeps the pointer usable as the test for an existing device: the next CreateDevice takes
        // the creation path instead of resetting.
        context->device = nullptr;
    }
    return r;
}

// Turns the multisample metric into Direct3D's type and quality. A missing metric, level 0, a
// level above 3 or the compatibility flag leaves both at 0, which means no multisampling.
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
        // Maskable types equal their sample count, so levels 1, 2 and 3 ask for 2, 3 and 4
        // samples.
        static const u32 kTypes[4] = {0, 2, 3, 4};
        *type = kTypes[level];
    }
}

// Builds a 256-entry ramp from metric 3 and loads it into the device. Nothing happens without the
// gamma capability or the metric. It needs a live device, as context->device is not tested here.
void ApplyGamma(DxDeviceContext* context) {
    u32 metric = 0;
    if (!(context->adapter.devCaps & DDI_CAPS_GAMMA) || !IDxGetMetric(context, 3, &metric))
        return;
    // The metric is 16.16 fixed point: 98304 is 1.5. Zero counts as 1.0, which also keeps the
    // division by g below valid.
    const double g = metric ? metric / 65536.0 : 1.0;
    D9GammaRamp ramp = {}, current = {};
    for (u32 i = 0; i < 256; ++i) {
        // The curve runs from 0 at entry 0 to 65535 at entry 255. With g = 2, entry 64 becomes
        // floor(65535 * sqrt(64 / 255)) = 32831 instead of the linear 16448.
        const u16 value = u16(std::floor(65535.0 * std::pow(i / 255.0, 1.0 / g)));
        ramp.red[i] = ramp.green[i] = ramp.blue[i] = value;
    }
    context->device->GetGammaRamp(0, &current);
    // When the device already reports this ramp, the top entries go from 65535 to 65534, so that
    // the call below still passes a changed ramp. This can happen within one update: dirty bit
    // 0x40 applies gamma in CreateDevice and again at the end of IDxDeviceUpdate.
    if (!std::memcmp(&ramp, &current, sizeof ramp)) {
        ramp.red[255] ^= 1;
        ramp.green[255] ^= 1;
        ramp.blue[255] ^= 1;
    }
    context->device->SetGammaRamp(0, D9SGR_NO_CALIBRATION, &ramp);
}

// Direct3D 9 refuses a reset while resources of the default pool exist, so CreateDevice calls this
// before anything else. Whatever is released here has to be made again by RestoreResources or on
// its next use.
void ReleaseResources(DxDeviceContext* context) {
    IDxTextureReleaseAll(context, false);
    IDxCursorDestroy(context);
    IDxDeviceReleaseQueries(context);
    IDxFvfReleaseDeclarations(context);
    IDxBufferReleaseAll(context);
    if (context->bigDepthSurface) {
        // The count has to reach zero: another holder would keep the surface alive and make the
        // reset fail.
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

// With final false, the device object survives and gives up just the surfaces held from it, which
// is what a reset needs. With final true, the device itself goes as well.
void ReleaseDevice(DxDeviceContext* context, bool final) {
    D9SafeRelease(context->backBuffer);
    D9SafeRelease(context->depthSurface);
    D9SafeRelease(context->resolveSurface);
    if (final && context->device) {
        // Shaders hold references to the device, so they go first; otherwise the count checked
        // below would not reach zero.
        IDxShaderReleaseAll(context);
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
    // The draw code sets a render state only when it differs from its cached copy. The cached draw
    // states therefore return to their defaults along with the device's, before anything draws.
    IDxShaderResetDeviceState(context);
    IDxDrawStateInit(context);
    IDxTextureRestoreAll(context);
    // The clients' hooks come last, when states and textures are back in place.
    for (const Callback& c : s_callbacks)
        if (c.restore) c.restore();
}

// Stencil depends on the depth buffer actually obtained, not on the adapter, so it is added here
// and kept out of devCaps. A device that fell back to D16 reports none.
u32 ReportedCaps(const DxDeviceContext* context) {
    return context->adapter.devCaps | (context->hasStencil ? u32(DDI_CAPS_STENCIL) : 0u);
}

// Creates the device, or resets the one there is; 1 on success, 0 when lost.
u32 CreateDevice(DxDeviceContext* context) {
    ReleaseResources(context);
    ASSERTMSG(IDxBindGetD3d(), "d3d");
    const bool fullScreen = context->devMode == GR_MODE_FULL_SCREEN;
    // A windowed device takes the format of the adapter's current mode, and Direct3D 9 requires a
    // refresh rate of 0 for it. The two are chosen from metrics for full screen alone.
    u32 format = context->adapterMode.format, refresh = 0;
    if (fullScreen) {
        const bool deep = IDxFormatGetBits(context->adapterMode.format) >= 24;
        u32 depth = IDxMetricOr(context, GR_METRIC_COLOR_DEPTH, deep ? 32 : 16);
        // Only 16 and 32 are used: a metric of 24 becomes 32, and 8 becomes 16. The result is
        // written back so that the metric shows the depth in use.
        depth = depth > 16 ? 32 : 16;
        IDxSetMetric(context, GR_METRIC_COLOR_DEPTH, depth, false);
        format = depth == 32 ? D9FMT_X8R8G8B8 : D9FMT_R5G6B5;
        refresh = IDxMetricOr(context, GR_METRIC_REFRESH_RATE, 0);
    }
    // Without the metric the runtime's default interval stays; 0 presents at once, and other
    // values wait for one vertical blank.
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
    // An empty or inverted rectangle gives 1. A zero would make Direct3D take the size from the
    // window when windowed, and is invalid in full screen.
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

    // Depth formats in order of preference. Windowed devices on adapters with the compatibility
    // flag start at index 1, so D16 is the one format they try.
    const u32 ladder[2] = {D9FMT_D24S8, D9FMT_D16};
    const u32 first = (!fullScreen && (context->adapter.compatFlags & COMPAT_WINDOWED_DEPTH_16)) ? 1 : 0;
    const bool reset = context->device != nullptr;
    bool made = false;
    u32 usedDepth = 0;
    if (reset) {
        // Surfaces still held from the device would make the reset fail. The behaviour flags are
        // fixed at creation, so this path leaves softwareVertexProcessing as it was.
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
            // For one depth format a hardware device is tried as a pure device, then without that
            // flag, then with software vertex processing. Both formats together make up to six
            // attempts, and D16 is reached when all three have failed with D24S8. Other device
            // types get the software attempt alone.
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
        // After a failed reset the device object still exists; after a failed creation it is null.
        // The flag covers both, and IDxDeviceBeginScene tries again while it is set.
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
    // Dithering helps with 16-bit colour and is off for deeper formats.
    DX_CHECK(context->device->SetRenderState(D9RS_DITHERENABLE, IDxFormatGetBits(format) == 16 ? 1 : 0));
    D9Material material = {{1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0};
    DX_CHECK(context->device->SetMaterial(&material));
    // Adapters without vertex shader 3.0 have instancing switched on by a magic value in the point
    // size state. A trial call then shows whether the runtime accepts it; a refusal removes the
    // capability. This has to come before the capabilities metric is written below.
    if ((context->adapter.devCaps & DDI_CAPS_INSTANCING) && !(context->adapter.devCaps & DDI_CAPS_VS_3_0)) {
        DX_CHECK(context->device->SetRenderState(D9RS_POINTSIZE, D9RSMAGIC_INST));
        if (D9Failed(context->device->SetStreamSourceFreq(0, D9STREAMSOURCE_INDEXEDDATA | 2))) {
            context->adapter.devCaps &= ~DDI_CAPS_INSTANCING;
            LogPrintf(LOG_PERF, "Geometry instancing disabled due to debug DirectX runtime.");
        }
        // Undoes the trial, which asked for two instances, so that ordinary draws are not
        // repeated.
        context->device->SetStreamSourceFreq(0, 1);
    }
    RestoreResources(context);
    ApplyGamma(context);
    IDxSetMetric(context, GR_METRIC_CAPABILITIES, ReportedCaps(context), false);
    // Sent for a reset, not for a first creation. The message is queued, but the up-call runs
    // right here, with s_updating still set when IDxDeviceUpdate is the caller, so it must not
    // start another update.
    if (reset) {
        if (context->devWindow)
            InputPostMessage(context->devWindow, DX_MSG_DEVICE_RESET, 0, 0);
        if (const DdiCallbackTable* up = IDxUpcalls(); up && up->DdiDeviceNotifyReset)
            up->DdiDeviceNotifyReset(context->deviceId);
    }
    return 1;
}

}  // namespace

// --- life cycle ------------------------------------------------------------------

void IDxDeviceRegisterCallbacks(void (*release)(), void (*restore)()) { s_callbacks.push_back({release, restore}); }

// Prepares the adapter data, the window and the defaults but makes no device. That is left to an
// IDxDeviceUpdate whose dirty bits ask for one.
u32 IDxDeviceCreateContext(DxDeviceContext* context, u32 adapterIndex) {
    // Hidden until the window exists: IDxDeviceDestroy asserts this mode when it finds no window.
    context->devMode = GR_MODE_HIDDEN;
    if (!IDxBindAddRef())
        return DDI_NO_INTERFACE;
    if (!IDxEnumGetAdapter(adapterIndex, &context->adapter))
        return DDI_NO_DEVICE;
    if (!IDxWindowCreate(context))
        return DDI_NO_DEVICE;
    context->clipFrustumId = -1;
    context->cursorTextureId = -1;
    context->renderTarget = -1;
    context->viewport[0] = context->viewport[1] = 0;
    context->viewport[2] = context->viewport[3] = 1;
    context->frameCount = 1;
    context->devMode = GR_MODE_WINDOWED;
    IDxWindowSyncCount(context);
    // Sets 64 constant registers aside and counts three for each transform: 256 registers give
    // (256 - 64) / 3 = 64.
    if (context->adapter.devCaps & DDI_CAPS_VS_1_1)
        context->skinningCapacity = (context->adapter.vertexConstants - 64) / 3;
    return DDI_OK;
}

// Does nothing outside a scene, so callers need not check first. The flag is what pairs this with
// IDxDeviceBeginScene.
void IDxDeviceEndScene(DxDeviceContext* context) {
    if (context->inScene) {
        context->inScene = 0;
        context->device->EndScene();
    }
}

u32 IDxDeviceBeginScene(DxDeviceContext* context) {
    if (context->inScene)
        return DDI_OK;
    // Bit 0x40 is part of the mask that remakes the device, so this is the attempt to get a lost
    // one back. With a minimized window the update returns true without touching the device, which
    // is why the pointer is tested again below.
    if (context->devLost && !IDxDeviceUpdate(context, 0x40))
        return DDI_DEVICE_LOST;
    if (!context->device || D9Failed(context->device->BeginScene()))
        return DDI_DEVICE_LOST;
    context->inScene = 1;
    return DDI_OK;
}

// Brings window, device and cached settings in line with the metrics named by dirty. False means
// that there is no window or that the device could not be made.
bool IDxDeviceUpdate(DxDeviceContext* context, u32 dirty) {
    if (!context->devWindow)
        return false;
    // An open scene has to be closed before the device may be reset.
    if (context->device)
        IDxDeviceEndScene(context);
    ASSERTMSG(!s_updating, "!s_updating");
    s_updating = true;
    if (context->devMode == GR_MODE_WINDOWED)
        IDxWindowQueryDisplayMode(context);
    u32 mode = context->devMode;
    if (IDxGetMode(context, &mode) && mode < GR_MODES) {
        if ((context->adapter.compatFlags & COMPAT_FULL_SCREEN_ONLY) && mode == GR_MODE_WINDOWED)
            mode = GR_MODE_FULL_SCREEN;
    }
    context->devMode = mode;
    // Written back because the mode in use may differ from the one asked for, as on adapters
    // limited to full screen.
    IDxSetMode(context, mode);
    IDxWindowSyncCount(context);
    // A new shader quality or filter (anisotropic, trilinear) takes effect at
    // the next draw: every back-end shader goes now and is built again with
    // the new values; the device state is put back to its defaults once, by
    // the device's creation or reset below or without one.
    const bool rebuildShaders = (dirty & (GR_DIRTY_SHADER | 0x12000)) != 0;
    if (rebuildShaders)
        IDxShaderReleaseAll(context);
    if (dirty & GR_DIRTY_TITLE)
        IDxWindowSetTitle(context);
    // These bits need a new or reset device. While the window is minimized they are passed over,
    // and the function can still return true.
    if ((dirty & 0x15cd) && !PortWindowIsMinimized(context->devWindow)) {
        IDxWindowApplyStyle(context);
        IDxWindowComputeRect(context);
        // The window takes its size before the device is made on it: a GL
        // surface made on a window of another size keeps that size until its
        // first swap, and the first frame would land outside the window.
        IDxWindowPlace(context);
        const u32 made = CreateDevice(context);
        // The size the device got; 0 without a device. A failed reset keeps
        // the device object and leaves the requested size for the next try.
        u32 w = 0, h = 0;
        if (made && IDxFrameCacheTargets(context)) {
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
        IDxWindowPlace(context);
        PortWindowShow(context->devWindow, context->devMode == GR_MODE_HIDDEN ? SW_HIDE : SW_SHOW);
    } else {
        if (dirty & GR_DIRTY_POSITION) {
            IDxWindowComputeRect(context);
            IDxWindowPlace(context);
        }
        // The branch above gets this from RestoreResources; here no device was made, so it is done
        // directly after the shaders were dropped.
        if (rebuildShaders && context->device)
            IDxShaderResetDeviceState(context);
    }
    // The masks below share 0x1000 and 0x40, so either bit runs all four steps. Other bits are
    // narrower: 0x2 touches the clip planes alone, 0x20 the gamma and 0x20000 the viewport.
    if (context->device && !context->devLost) {
        if (dirty & 0x1042)
            IDxFrameApplyClipPlanes(context, nullptr);
        if (dirty & 0x1040)
            IDxCursorUpdate(context);
        if (dirty & 0x1060)
            ApplyGamma(context);
        if (dirty & 0x21040)
            IDxFrameApplyViewport(context);
    }
    // Both the metric and the adapter's capability are needed; a missing metric means off.
    if (dirty & 0x12000)
        context->trilinear = IDxMetricOr(context, GR_METRIC_TRILINEAR, 0) && (context->adapter.devCaps & DDI_CAPS_TRILINEAR);
    if (dirty & GR_DIRTY_SHADER)
        context->shaderQuality = IDxMetricOr(context, GR_METRIC_SHADER_QUALITY, 3);
    if (dirty & GR_DIRTY_TEXTURE_LEVEL)
        IDxTextureSetLevelReduction(context, IDxMetricOr(context, 13 /* texture level reduction */, 0));
    s_updating = false;
    return true;
}

// Tears down in order of dependence: resources, remaining textures, device, window, window class,
// and last the reference taken by IDxBindAddRef in IDxDeviceCreateContext.
u32 IDxDeviceDestroy(DxDeviceContext* context) {
    ASSERTMSG(!s_updating, "!s_updating");
    s_updating = true;
    ReleaseResources(context);
    IDxTextureReleaseAll(context, true);
    ReleaseDevice(context, true);
    // ReleaseDevice drops the shaders only when a device exists; this call covers a context that
    // has none.
    IDxShaderReleaseAll(context);
    if (context->devWindow) {
        PortWindowDestroy(context->devWindow);
        // Destroying the window is expected to clear devWindow in the context before the call
        // returns.
        ASSERTMSG(!context->devWindow, "!context->devWindow");
    } else {
        ASSERTMSG(context->devMode == GR_MODE_HIDDEN, "context->devMode == GR_MODE_HIDDEN");
    }
    s_updating = false;
    IDxWindowReleaseClass();
    IDxBindRelease();
    return DDI_OK;
}

// --- commands 7, 15 and 19 -----------------------------------------------------------

u32 IDxDeviceDisableCaps(DxDeviceContext* context, const DdiCmdDisableCaps* cmd) {
    const u32 bits = cmd->disabledDevCaps;
    ASSERTMSG(bits & DDI_CAPS_ALLOW_DISABLE, "cmd.disabledDevCaps & allowDisable");
    // The bits stay off across later resets, since CreateDevice works from the same devCaps. The
    // metric is rewritten so that readers see the reduced set.
    context->adapter.devCaps &= ~bits;
    IDxSetMetric(context, GR_METRIC_CAPABILITIES, ReportedCaps(context), false);
    return DDI_OK;
}

// Reports success whatever happens. A lost device is left to IDxDeviceBeginScene, and a reset that
// fails here sets devLost and so ends up there too.
u32 IDxDeviceReset(DxDeviceContext* context) {
    if (context->device) {
        IDxDeviceEndScene(context);
        if (!context->devLost && !(context->adapter.compatFlags & COMPAT_NO_RESET_ON_COMMAND))
            CreateDevice(context);
    }
    return DDI_OK;
}

u32 IDxDeviceApplySettings(DxDeviceContext* context, const DdiCmdApplySettings* cmd) {
    // Without a window there is nothing to apply, which counts as success here although
    // IDxDeviceUpdate would return false.
    if (!context->devWindow)
        return DDI_OK;
    return IDxDeviceUpdate(context, cmd->dirty) ? DDI_OK : DDI_FAILED;
}

// The device object: creation with the choice of interface, settings (modes,
// metrics, window, title, debug mode, material constants, cursor), queries
// that go straight to the interface, validation, reset, destruction, and the
// device up-calls.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrFrust.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrTrans.h"

namespace {

// The device that a null handle stands for. GrDeviceCreate fills it just when it is empty, so a
// later device does not displace the first.
CIGrDevice* s_activeDevice = nullptr;
// Counts from the constructor on, so it includes a device whose Init has not yet run.
u32 s_deviceCount = 0;
// The devices made and not yet destroyed, oldest first: when the active one
// goes, the oldest left takes its place.
TArray<CIGrDevice*> s_openDevices;
// The thread that drives the devices while any is open (its ThreadSerial, 0
// for none; see GrDeviceThreadOk); read from any thread.
std::atomic<u64> s_drivingThread{0};
// Goes up once for each call turned away by IGrDeviceThreadAdmit.
std::atomic<u32> s_threadRefusals{0};
// The ids of abandoned devices (their driving thread ended): never released,
// so no new device gets the context they leave in the driver. Guarded by
// s_abandonLock; s_anyAbandoned lets the common case skip the lock.
std::mutex s_abandonLock;
// Ids are added here and not taken out again, and IGrDeviceIdAdmit rejects those it finds.
std::vector<u32> s_abandonedIds;
std::atomic<bool> s_anyAbandoned{false};

// The driving thread `ended` has ended: its devices are abandoned and the
// role is free. Runs on whichever thread asks first; the ended thread can
// touch nothing any more, and the lock keeps two askers apart.
void AbandonDevicesOf(u64 ended) {
    std::lock_guard<std::mutex> hold(s_abandonLock);
    // Two threads may both have seen the ended thread as the driver. The second gets the lock
    // after the role was cleared or passed on, and must leave the new state alone.
    if (s_drivingThread.load() != ended)
        return;  // another asker did it
    const u32 count = s_openDevices.Count();
    for (CIGrDevice* device : s_openDevices) {
        device->m_abandoned = true;
        s_abandonedIds.push_back(u32(device->m_id));
    }
    s_anyAbandoned.store(!s_abandonedIds.empty());
    // Frees just the list. The device objects stay, marked as abandoned, because handles may still
    // refer to them.
    s_openDevices.Free();
    s_activeDevice = nullptr;
    s_deviceCount = 0;
    // Cleared after the rest of the shared state, so a thread that reads 0 and goes on to make a
    // device finds the list and the count already reset.
    s_drivingThread.store(0);
    LogPrintf(LOG_ERROR,
              "Graphics device: the thread that drove %u device(s) has ended; they are left to the process's end",
              count);
}

const char UNTITLED[] = "Untitled";

// Accepts an empty slot and leaves the slot null, so a second call does nothing.
void ReleaseRef(CRefObject** ref) {
    if (*ref) {
        (*ref)->Release();
        *ref = nullptr;
    }
}

// The new object gains its reference before the old one loses its own; otherwise putting the same
// object in again could destroy it. A null object just empties the slot.
void ReplaceRef(CRefObject** ref, CRefObject* object) {
    if (object)
        object->AddRef();
    ReleaseRef(ref);
    *ref = object;
}

// The handle must name a texture. No reference is added here; a caller that keeps the pointer has
// to add one, as ReplaceRef does.
CRefObject* TextureFromHandle(HGrTexture texture) {
    CRefObject* texturePtr = HandleGet(texture, HANDLE_KEY_TEXTURE);
    ASSERTMSG(texturePtr, "texturePtr");
    return texturePtr;
}

CIGrDevice* DeviceFromId(u32 deviceId) { return IGrIdObjectFromIdAs<CIGrDevice>(DDI_ID_DEVICE, deviceId); }

void CloseDeviceHandle(HHandle) {}

// The three performance graphs every device carries (when the graph code is
// installed).
const wchar* const FRAME_SERIES[] = {u"Time", u"Smooth time"};
// The series, colour and toggle arrays go to the graph service with their lengths written out as
// numbers in the constructor. Adding an entry means changing that number as well.
const u32 FRAME_COLORS[] = {0xff4040ff, 0xffffff00};
const wchar* const FRAME_TOGGLES[] = {u"0. None",   u"1. Characters", u"2. Ground cover", u"3. Effects",
                                      u"4. Props",  u"5. Sky",        u"6. Terrain",      u"7. Ui",
                                      u"8. Water",  u"9. Zones",      u"A. Point Lights", u"B. Fog",
                                      u"C. Instancing"};
const wchar* const TRIANGLE_SERIES[] = {u"None",  u"Characters", u"Ground cover", u"Effects", u"Props",
                                        u"Sky",   u"Terrain",    u"Ui",           u"Water",   u"Zones"};
const u32 TRIANGLE_COLORS[] = {0xff0000ff, 0xff00ff00, 0xff4040c0, 0xffff0000, 0xff00ffff,
                               0xffff00ff, 0xffffff00, 0xff0060ff, 0xff60ff00, 0xffff8040};
const wchar* const VERTEX_SERIES[] = {u"Hardware", u"Software"};
const u32 VERTEX_COLORS[] = {0xff00ff00, 0xffff0000};

}  // namespace

// Tells which setting has to be applied again when a metric changes. Related metrics share a bit,
// such as the two positions or the two sizes. 0 means that there is nothing to apply, which is
// also the answer for an index out of range.
u32 GrDeviceMetricDirtyBit(u32 metric) {
    // Indexed by metric number, so the order of the entries must follow the GR_METRIC values.
    static const u32 bits[GR_METRICS] = {
        GR_DIRTY_COLOR_DEPTH, GR_DIRTY_METRIC_1, GR_DIRTY_LOCKABLE, GR_DIRTY_GAMMA, GR_DIRTY_MULTISAMPLE,
        0,  // occlusion mode
        GR_DIRTY_POSITION, GR_DIRTY_POSITION, GR_DIRTY_REFRESH, GR_DIRTY_SHADER, GR_DIRTY_SIZE, GR_DIRTY_SIZE,
        GR_DIRTY_ANISOTROPIC, GR_DIRTY_TEXTURE_LEVEL, GR_DIRTY_TRILINEAR, GR_DIRTY_REFRESH,
        0, 0, 0, 0, 0, 0, 0, 0,  // 16-23: reported by the interface
    };
    return metric < GR_METRICS ? bits[metric] : 0;
}

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

CIGrDevice::CIGrDevice() : CIGrIdObject(DDI_ID_DEVICE) {
    // Bit n of m_metricsReported says that metric n has a value in that mode. These two start with
    // defaults in every mode; a metric whose bit is clear reads as 0 through GrDeviceGetMetric and
    // as absent through DdiDeviceGetMetric.
    for (u32 mode = 0; mode < GR_MODES; ++mode) {
        m_metrics[mode][GR_METRIC_OCCLUSION_MODE] = 0;
        m_metrics[mode][GR_METRIC_SHADER_QUALITY] = 3;
        m_metricsReported[mode] = (1u << GR_METRIC_OCCLUSION_MODE) | (1u << GR_METRIC_SHADER_QUALITY);
    }
    // The first frame's time is measured from here, not from the clock's 0.
    m_lastFrameTime = TimeGetFileTime();
    // The first device gives the driving role to the thread that makes it. The test sees the count
    // before the increment.
    if (!s_deviceCount++)
        s_drivingThread.store(ThreadSerial());
    // Listed before Init has run. m_ready keeps the destructor of another device from choosing
    // this one as the active device meanwhile.
    s_openDevices.Add(this);
    IGrTransformAddRef();

    const GrServices& services = GrServicesGet();
    // The graph service is optional. Without it the graph members get no object, and
    // IGrDeviceGetToggleMask tests for that.
    if (services.perfGraphCreate) {
        const float frameRange[2] = {0, 100};
        const float triangleRange[2] = {0, 100000};
        const float vertexRange[2] = {0, 200000};
        m_graphFrameTime = services.perfGraphCreate(u"Frame Time (ms)", 2, FRAME_SERIES, FRAME_COLORS, frameRange,
                                                    13, FRAME_TOGGLES);
        m_graphTriangles = services.perfGraphCreate(u"Triangle Counts", 10, TRIANGLE_SERIES, TRIANGLE_COLORS,
                                                    triangleRange, 0, nullptr);
        m_graphVertices = services.perfGraphCreate(u"Vertices", 2, VERTEX_SERIES, VERTEX_COLORS, vertexRange, 0,
                                                   nullptr);
    }
}

// Ends the context first, then drops what the device refers to, then takes it out of the shared
// lists. An abandoned device skips nearly all of this and frees just its own memory.
CIGrDevice::~CIGrDevice() {
    const GrServices& services = GrServicesGet();
    if (m_abandoned) {
        // Its context stays with the ended thread's, and what it holds with
        // it (the id stays taken, so no device gets that context): left to
        // the process's end. The bindings never close one.
        for (auto& queue : m_queues)
            queue.Free();
        m_materialConstants.Free();
        return;
    }
    if (services.fontEndFrame)
        services.fontEndFrame();

    // Sent through the render queue, so it follows commands already waiting there. The id is
    // released after the flush; released sooner, it could go to a new device while the old context
    // still existed.
    auto* cmd = static_cast<GrDdiCommand*>(AllocCommand(GR_QUEUE_RENDER, sizeof(GrDdiCommand)));
    cmd->id = DDI_CMD_DESTROY_CONTEXT;
    FlushQueues();  // the result is not looked at
    GrIdDeviceRelease(u32(m_id));
    // What the back end named is no longer used: the context is gone.
    ReleaseAllHeld();

    ReleaseRef(&m_debug);
    ReleaseRef(&m_cursor);
    for (CRefObject*& texture : m_boundTextures)
        ReleaseRef(&texture);
    ReleaseRef(&m_renderTarget);
    if (m_title) {
        MemFree(m_title);
        m_title = nullptr;
    }
    ReleaseRef(&m_graphFrameTime);
    ReleaseRef(&m_graphTriangles);
    ReleaseRef(&m_graphVertices);

    // The later entries move down one place instead of the last one filling the gap, because the
    // list has to stay oldest first for the choice of the next active device.
    for (u32 i = 0; i < s_openDevices.Count(); ++i)
        if (s_openDevices[i] == this) {
            for (u32 k = i + 1; k < s_openDevices.Count(); ++k)
                s_openDevices[k - 1] = s_openDevices[k];
            s_openDevices.SetCount(s_openDevices.Count() - 1);
            break;
        }
    // Work for "the active device" goes on with one that is still open (the
    // oldest; a device still being made, not yet handed out, is not one).
    if (s_activeDevice == this) {
        s_activeDevice = nullptr;
        for (CIGrDevice* other : s_openDevices)
            if (other->m_ready) {
                s_activeDevice = other;
                break;
            }
    }
    if (!s_openDevices.Count())
        s_openDevices.Free();
    ASSERTMSG(s_deviceCount, "s_deviceCount");
    // With the last device gone the font colour cache is purged and the driving role is free, so
    // the next device may be made on any thread.
    if (!--s_deviceCount) {
        if (services.fontColorCachePurge)
            services.fontColorCachePurge(true);
        s_drivingThread.store(0);
    }
    // Pairs with the IGrTransformAddRef in the constructor.
    IGrTransformRelease();
    for (auto& queue : m_queues)
        queue.Free();
    m_materialConstants.Free();
}

// Takes over the settings of copyFrom, if given, and asks the back end for a context. An
// interfaceId of 0 means the default choice. Returns the result of the flush; when it is false,
// GrDeviceCreate deletes the device.
bool CIGrDevice::Init(u32 interfaceId, u32 adapter, const CIGrDevice* copyFrom) {
    m_interfaceId = interfaceId ? interfaceId : IGrDeviceSelectInterface();
    // Copies the metrics, the mode and the title. The window, debug mode, material constants and
    // cursor are not taken over.
    if (copyFrom) {
        std::memcpy(m_metrics, copyFrom->m_metrics, sizeof(m_metrics));
        std::memcpy(m_metricsReported, copyFrom->m_metricsReported, sizeof(m_metricsReported));
        m_mode = copyFrom->m_mode;
        ASSERTMSG(!m_title, "!m_title");
        // The device needs a copy of its own because each destructor frees its title.
        if (copyFrom->m_title)
            m_title = static_cast<char*>(MEMDUP(copyFrom->m_title, std::strlen(copyFrom->m_title) + 1));
    }
    auto* cmd = static_cast<DdiCmdCreateContext*>(AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdCreateContext)));
    cmd->hdr.id = DDI_CMD_CREATE_CONTEXT;
    cmd->adapter = adapter;
    cmd->pad = 0;
    cmd->table = GrDdiGetCallbackTable();
    return FlushQueues();
}

void CIGrDevice::MarkMetricDirty(u32 metric) { m_dirty |= GrDeviceMetricDirtyBit(metric); }

// Width over height of what is drawn into: the render target if one is set, otherwise the size in
// the current mode. Without a valid mode or with a side of 0 it answers 1, which avoids dividing
// by 0. 1920 by 1080 gives about 1.78.
float CIGrDevice::GetAspect() const {
    if (m_renderTarget) {
        const GrServices& services = GrServicesGet();
        ASSERTMSG(services.textureGetAspect, "services.textureGetAspect");
        return services.textureGetAspect(m_renderTarget);
    }
    if (m_mode >= GR_MODES)
        return 1.0f;
    const u32 x = m_metrics[m_mode][GR_METRIC_SIZE_X];
    const u32 y = m_metrics[m_mode][GR_METRIC_SIZE_Y];
    if (!x || !y)
        return 1.0f;
    return float(x) / float(y);
}

// Falls back to 3, the same value the constructor stores.
u32 CIGrDevice::GetShaderQuality() const {
    if (m_mode < GR_MODES && (m_metricsReported[m_mode] >> GR_METRIC_SHADER_QUALITY) & 1u)
        return m_metrics[m_mode][GR_METRIC_SHADER_QUALITY];
    return 3;
}

// ---------------------------------------------------------------------------
// The driving thread
// ---------------------------------------------------------------------------

bool GrDeviceThreadOk() {
    // Read once, so that the tests below all speak of the same thread. 0 means that no device is
    // open and any thread may start.
    const u64 driving = s_drivingThread.load();
    if (!driving || driving == ThreadSerial())
        return true;
    // Another thread still drives the devices, so the caller is turned away.
    if (ThreadSerialRunning(driving))
        return false;
    // Asks again instead of returning true: by now another thread may have taken the role.
    AbandonDevicesOf(driving);
    return GrDeviceThreadOk();
}

// A null handle gives false here; it does not stand for the active device as it does elsewhere.
bool GrDeviceIsAbandoned(HGrDevice device) {
    return device && IGrIdObjectFromHandleAs<CIGrDevice>(DDI_ID_DEVICE, device)->m_abandoned;
}

bool IGrDeviceIdAdmit(u32 deviceId) {
    // Until a device has been abandoned, this answers without taking the lock.
    if (!s_anyAbandoned.load())
        return true;
    std::lock_guard<std::mutex> hold(s_abandonLock);
    return std::find(s_abandonedIds.begin(), s_abandonedIds.end(), deviceId) == s_abandonedIds.end();
}

u32 GrDeviceThreadRefusals() { return s_threadRefusals.load(); }

// The check for entry points: a call from the wrong thread is counted and logged with the name
// given in what, and the caller gets false. It can have the side effect of abandoning the devices
// of a thread that has ended.
bool IGrDeviceThreadAdmit(const char* what) {
    if (GrDeviceThreadOk())
        return true;
    s_threadRefusals.fetch_add(1);
    LogPrintf(LOG_ERROR, "Graphics device: %s refused: the devices are driven by the thread that made the first "
              "one open now", what);
    return false;
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

CIGrDevice* IGrDeviceFromHandle(HGrDevice device) {
    // A null handle means the active device. With no handle and no active device the assertion
    // below fails, so callers that may run without a device ask GrDeviceHasActive first, as
    // GrDeviceScriptErrorStep does.
    CIGrDevice* ptr = device ? IGrIdObjectFromHandleAs<CIGrDevice>(DDI_ID_DEVICE, device) : s_activeDevice;
    ASSERTMSG(ptr, "ptr");
    return ptr;
}

CIGrDevice* IGrDeviceGetActive() { return s_activeDevice; }
// -1 stands for no active device.
i32 IGrDeviceGetActiveId() { return s_activeDevice ? s_activeDevice->m_id : -1; }
u32 IGrDeviceGetCount() { return s_deviceCount; }
float IGrDeviceGetAspect(CIGrDevice* device) { return device ? device->GetAspect() : 1.0f; }

namespace {
// Passed to the transform code by GrDeviceCreate. Without an active device it gives 0, where
// IGrDeviceGetAspect gives 1 for a null device.
float ActiveDeviceAspect() { return s_activeDevice ? s_activeDevice->GetAspect() : 0.0f; }
}  // namespace

u32 IGrDeviceGetShaderQuality(u32 deviceId) { return DeviceFromId(deviceId)->GetShaderQuality(); }

// The toggles come from the frame time graph. Without that graph or its service all bits are set.
u32 IGrDeviceGetToggleMask(CIGrDevice* device) {
    const GrServices& services = GrServicesGet();
    if (!device->m_graphFrameTime || !services.perfGraphGetToggle)
        return 0xffffffffu;
    return services.perfGraphGetToggle(device->m_graphFrameTime);
}

// ---------------------------------------------------------------------------
// Creation and the active device
// ---------------------------------------------------------------------------

HGrDevice GrDeviceCreate(u32 interfaceId, u32 adapter, HGrDevice copyFrom) {
    const CIGrDevice* source = copyFrom ? IGrDeviceFromHandle(copyFrom) : nullptr;
    // The hooks are in place before the device is built. Setting them again for each further
    // device changes nothing, since the same functions are passed.
    IGrFrustumSetDeviceCount(IGrDeviceGetCount);
    IGrIdSetCommandAlloc(IGrDeviceAllocCommandById);
    IGrTransformSetAspectSource(ActiveDeviceAspect);
    CIGrDevice* device = new CIGrDevice;
    // Deleting runs the full destructor, which takes the device out of the list and the count
    // again.
    if (!device->Init(interfaceId, adapter, source)) {
        delete device;
        return nullptr;
    }
    // Set once the context exists; from here on the device can be chosen as the active one.
    device->m_ready = true;
    if (!s_activeDevice)
        s_activeDevice = device;
    return HandleCreate(device, HANDLE_TYPE_DEVICE, HANDLE_KEY_DEVICE, CloseDeviceHandle, nullptr);
}

// A null handle resolves to the device that is already active, so it changes nothing.
void GrDeviceSetActive(HGrDevice device) { s_activeDevice = IGrDeviceFromHandle(device); }
bool GrDeviceHasActive() { return s_activeDevice != nullptr; }

// Makes a device active for the life of the scope. A null handle leaves both the active device and
// m_changed alone, so the destructor then has nothing to restore.
CGrDeviceActiveScope::CGrDeviceActiveScope(HGrDevice device) {
    if (!device)
        return;
    m_previous = s_activeDevice;
    m_changed = true;
    s_activeDevice = IGrDeviceFromHandle(device);
}

// Puts the previous device back if it is still open. m_previous is compared with the open devices
// and not followed, since the object may have been destroyed during the scope.
CGrDeviceActiveScope::~CGrDeviceActiveScope() {
    if (!m_changed)
        return;
    // A device destroyed meanwhile left the choice to its end.
    for (CIGrDevice* open : s_openDevices)
        if (open == m_previous) {
            s_activeDevice = m_previous;
            return;
        }
}
u32 GrDeviceGetInterface(HGrDevice device) { return IGrDeviceFromHandle(device)->m_interfaceId; }

// ---------------------------------------------------------------------------
// Modes and metrics
// ---------------------------------------------------------------------------

void GrDeviceSetMode(HGrDevice device, u32 mode) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(mode < GR_MODES, "mode < GR_MODES");
    // Each mode has its own set of metrics, so a change of mode marks everything for applying
    // again. Setting the current mode costs nothing.
    if (ptr->m_mode != mode) {
        ptr->m_mode = mode;
        ptr->m_dirty = GR_DIRTY_ALL;
    }
}

// Outside a frame the pending settings are applied first, because the back end can change the mode
// through DdiDeviceSetMode while they are. Inside a frame the stored value is returned as it is.
u32 GrDeviceGetMode(HGrDevice device) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    if (!ptr->InFrame())
        ptr->ApplySettings();
    return ptr->m_mode;
}

// A value for a mode other than the current one is kept without a dirty bit; GrDeviceSetMode marks
// everything once that mode is chosen.
static void StoreMetric(CIGrDevice* ptr, u32 mode, u32 metric, u32 value, bool markDirty) {
    ptr->m_metrics[mode][metric] = value;
    ptr->m_metricsReported[mode] |= 1u << metric;
    if (markDirty && mode == ptr->m_mode)
        ptr->MarkMetricDirty(metric);
}

void GrDeviceSetMetric(HGrDevice device, u32 mode, u32 metric, u32 value) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(mode < GR_MODES, "mode < GR_MODES");
    ASSERTMSG(metric < GR_METRICS, "metric < GR_METRICS");
    // The texture limits can be read but not set by the program; DdiDeviceSetMetric, the back
    // end's way in, does not test for them.
    ASSERTMSG(metric != GR_METRIC_TEXTURE_MAX_CX, "metric != GR_METRIC_TEXTURE_MAX_CX");
    ASSERTMSG(metric != GR_METRIC_TEXTURE_MAX_CY, "metric != GR_METRIC_TEXTURE_MAX_CY");
    StoreMetric(ptr, mode, metric, value, true);
}

// Answers 0 for a mode out of range and for a metric that has no value yet, so the caller cannot
// tell a missing value from a real 0.
static u32 ModeMetric(const CIGrDevice* ptr, u32 mode, u32 metric) {
    if (mode >= GR_MODES)
        return 0;
    return (ptr->m_metricsReported[mode] >> metric) & 1u ? ptr->m_metrics[mode][metric] : 0;
}

u32 GrDeviceGetMetric(HGrDevice device, u32 metric) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(metric < GR_METRICS, "metric < GR_METRICS");
    if (!ptr->InFrame())
        ptr->ApplySettings();
    return ModeMetric(ptr, ptr->m_mode, metric);
}

u32 GrDeviceGetModeMetric(HGrDevice device, u32 mode, u32 metric) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(mode < GR_MODES, "mode < GR_MODES");
    ASSERTMSG(metric < GR_METRICS, "metric < GR_METRICS");
    // As in GrDeviceGetMetric, applying first lets the back end correct values before they are
    // read; during a frame the settings are left alone.
    if (!ptr->InFrame())
        ptr->ApplySettings();
    return ModeMetric(ptr, mode, metric);
}

// ---------------------------------------------------------------------------
// Window, title, debug mode, material constants, cursor
// ---------------------------------------------------------------------------

void GrDeviceSetWindow(HGrDevice device, GrWindowHandle window) {
    // Just stored and marked here; it reaches the back end when the settings are next applied.
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ptr->m_window = window;
    ptr->m_dirty |= GR_DIRTY_WINDOW;
}

void GrDeviceSetTitle(HGrDevice device, const wchar* title) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(title, "title");
    // Kept whole, as UTF-8 (what the driver hands on to the window system);
    // a lone surrogate becomes U+FFFD.
    const u32 bytes = StrUtf8Size(title);
    char* text = static_cast<char*>(MEMALLOC(bytes));
    StrWideToUtf8(text, title, bytes, STR_UTF_REPLACE);
    // The device owns its title, so the old one is freed before the pointer is replaced.
    if (ptr->m_title)
        MemFree(ptr->m_title);
    ptr->m_title = text;
    ptr->m_dirty |= GR_DIRTY_TITLE;
}

// Releases the old debug object before making the new one. Without the debug service m_debug stays
// null, but the mode is still recorded for GrDeviceGetDebugMode.
void GrDeviceSetDebugMode(HGrDevice device, u32 mode) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(mode < GR_DEBUGS, "debugMode < GR_DEBUGS");
    ReleaseRef(&ptr->m_debug);
    const GrServices& services = GrServicesGet();
    ptr->m_debug = services.debugCreate ? services.debugCreate(mode) : nullptr;  // holds the one reference
    ptr->m_debugMode = mode;
}

u32 GrDeviceGetDebugMode(HGrDevice device) { return IGrDeviceFromHandle(device)->m_debugMode; }

// Keeps the table sorted by key without duplicates. The binary search ends with lo at the first
// key not below the wanted one, or at the count if there is none.
void GrDeviceSetMaterialConstant(HGrDevice device, u32 key, const float value[4]) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    TArray<GrMaterialConstant, 12>& table = ptr->m_materialConstants;
    u32 lo = 0, hi = table.Count();
    while (lo < hi) {
        const u32 mid = (lo + hi) / 2;
        if (table[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    // A new key opens a gap by moving entries from the end, so none is overwritten before it is
    // copied. With keys 2, 5 and 9, key 7 gives lo = 2: 9 moves to index 3 and 7 goes to index 2.
    // A known key just gets its value replaced.
    if (lo == table.Count() || table[lo].key != key) {
        table.Grow(1);
        for (u32 i = table.Count() - 1; i > lo; --i)
            table[i] = table[i - 1];
        table[lo].key = key;
    }
    std::memcpy(table[lo].value, value, sizeof(table[lo].value));
}

// Shows the texture as the cursor with the given hot spot, or with a null handle sets none. The
// command is queued after the flush and is not flushed here, so it goes out with the next one.
void GrDeviceShowCursor(HGrDevice device, HGrTexture texture, i32 hotX, i32 hotY) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    CRefObject* texturePtr = nullptr;
    if (texture) {
        texturePtr = TextureFromHandle(texture);
        ASSERTMSG(!ptr->InSubFrame(), "!ptr->InSubFrame()");
    }
    // Pending settings and earlier commands go out before the texture is touched.
    ptr->ApplySettings();
    ptr->FlushQueues();
    const GrServices& services = GrServicesGet();
    i32 textureId = DDI_INVALID_ID;
    if (texturePtr) {
        // The texture is flushed before its id is asked for and put in the command.
        if (services.textureFlush)
            services.textureFlush(texturePtr);
        ASSERTMSG(services.textureGetId, "services.textureGetId");
        textureId = services.textureGetId(texturePtr);
    }
    // The device keeps its own reference, so the cursor texture survives the caller closing its
    // handle.
    ReplaceRef(&ptr->m_cursor, texturePtr);
    auto* cmd = static_cast<DdiCmdSetCursor*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdSetCursor)));
    cmd->hdr.id = DDI_CMD_SET_CURSOR;
    cmd->textureId = textureId;
    cmd->hotX = hotX;
    cmd->hotY = hotY;
    cmd->pad = 0;
    ptr->SetNamedState(GR_NAMED_CURSOR, GR_QUEUE_RENDER, DDI_ID_TEXTURE, textureId);
}

// ---------------------------------------------------------------------------
// Validation, reset, window queries
// ---------------------------------------------------------------------------

bool GrDeviceValidate(HGrDevice device) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(!ptr->InSubFrame(), "!ptr->InSubFrame()");
    return ptr->ApplySettings();
}

// Waiting commands go out first, then the reset is sent by itself instead of through a queue. The
// count lets users notice that a reset took place.
void GrDeviceReset(HGrDevice device) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ptr->FlushQueues();
    const GrDdiCommand cmd = {u32(sizeof(GrDdiCommand)), DDI_CMD_RESET};
    ptr->SendAlone(&cmd);
    ++ptr->m_resetCount;
}

u32 GrDeviceGetResetCount(HGrDevice device) { return IGrDeviceFromHandle(device)->m_resetCount; }

void GrDeviceMinimize(HGrDevice device) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(!ptr->InSubFrame(), "!ptr->InSubFrame()");
    ptr->ApplySettings();
    const GrDdiCommand cmd = {u32(sizeof(GrDdiCommand)), DDI_CMD_MINIMIZE};
    ptr->SendAlone(&cmd);
}

// Brings the screen out of the way after a script error: finishes what is queued, then minimises
// if there is a window. Does nothing without an active device.
void GrDeviceScriptErrorStep() {
    if (!GrDeviceHasActive())
        return;
    GrDeviceFlush(nullptr);
    if (GrDeviceGetWindow(nullptr))
        GrDeviceMinimize(nullptr);
}

GrWindowHandle GrDeviceGetWindow(HGrDevice device) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(!ptr->InSubFrame(), "!ptr->InSubFrame()");
    ptr->ApplySettings();
    // The back end writes into this local through the pointer in the command, so the flush must
    // come before the return. It stays 0 if nothing is written.
    GrWindowHandle window = 0;
    auto* cmd = static_cast<DdiCmdGetWindow*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdGetWindow)));
    cmd->hdr.id = DDI_CMD_GET_WINDOW;
    cmd->window = &window;
    ptr->FlushQueues();
    return window;
}

// The meaning of a and b depends on the operation. Returns the result of the flush, which also
// covers commands queued earlier.
bool GrDeviceWindowCommand(HGrDevice device, u32 operation, u32 a, u32 b) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(!ptr->InSubFrame(), "!ptr->InSubFrame()");
    ASSERTMSG(operation < DDI_WINDOW_COMMANDS, "command < DDI_WINDOW_COMMANDS");
    auto* cmd = static_cast<DdiCmdWindowCommand*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdWindowCommand)));
    cmd->hdr.id = DDI_CMD_WINDOW_COMMAND;
    cmd->command = operation;
    cmd->a = a;
    cmd->b = b;
    cmd->pad = 0;
    return ptr->FlushQueues();
}

bool GrDeviceGetDescription(HGrDevice device, u32* current, u32 vendorChars, wchar* vendor) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    // vendor may be null just when vendorChars is 0. The back end fills both outputs during the
    // flush, so the caller's buffers need to last no longer than this call.
    ASSERTMSG(vendor || !vendorChars, "vendor || !vendorChars");
    ASSERTMSG(current, "current");
    auto* cmd = static_cast<DdiCmdGetDescription*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdGetDescription)));
    cmd->hdr.id = DDI_CMD_GET_DESCRIPTION;
    cmd->current = current;
    cmd->vendorChars = vendorChars;
    cmd->pad = 0;
    cmd->vendor = vendor;
    return ptr->FlushQueues();
}

bool GrDeviceDisableCaps(HGrDevice device, u32 mask) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    auto* cmd = static_cast<DdiCmdDisableCaps*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdDisableCaps)));
    cmd->hdr.id = DDI_CMD_DISABLE_CAPS;
    cmd->disabledDevCaps = mask;
    cmd->pad = 0;
    return ptr->FlushQueues();
}

// Turns 0 into the default interface and passes the two known ones through; other values are not
// allowed.
static u32 ResolveInterface(u32 interfaceId) {
    switch (interfaceId) {
        case 0: return IGrDeviceSelectInterface();
        case GR_DDI_EXTERNAL:
        case GR_DDI_BUILTIN: return interfaceId;
        NO_DEFAULT_CASE(interfaceId);
    }
    return GR_DDI_BUILTIN;
}

// Needs no device: the command goes straight to the interface with 0 as the device id. The outputs
// are cleared first, so after a failure they hold empty values. Each output may be null.
bool GrDeviceGetAdapter(u32 interfaceId, u32 adapter, u32 nameChars, wchar* name, u32* flags, u32* videoMemory) {
    if (nameChars && name)
        name[0] = 0;
    if (flags)
        *flags = 0;
    if (videoMemory)
        *videoMemory = 0;
    DdiCmdGetAdapter cmd = {};
    cmd.hdr = {u32(sizeof(cmd)), DDI_CMD_GET_ADAPTER};
    cmd.adapter = adapter;
    // A length without a buffer, or a buffer without a length, is sent as neither.
    cmd.nameChars = name ? nameChars : 0;
    cmd.name = nameChars ? name : nullptr;
    cmd.capabilities = flags;
    cmd.videoMemory = videoMemory;
    return GrDdiExecute(ResolveInterface(interfaceId), 0, sizeof(cmd), &cmd) == DDI_OK;
}

bool GrDeviceGetDisplayMode(u32 interfaceId, u32 adapter, u32 modeIndex, u32* width, u32* height, u32* colorBits,
                            u32* refreshRate) {
    // Unlike in GrDeviceGetAdapter, all four outputs are required. They are set to 0 before the
    // query, so a modeIndex the back end refuses leaves zeros.
    ASSERTMSG(width, "width");
    ASSERTMSG(height, "height");
    ASSERTMSG(refreshRate, "refreshRate");
    ASSERTMSG(colorBits, "colorBits");
    *width = *height = *colorBits = *refreshRate = 0;
    DdiCmdGetDisplayMode cmd = {};
    cmd.hdr = {u32(sizeof(cmd)), DDI_CMD_GET_DISPLAY_MODE};
    cmd.adapter = adapter;
    cmd.mode = modeIndex;
    cmd.width = width;
    cmd.height = height;
    cmd.colorBits = colorBits;
    cmd.refreshRate = refreshRate;
    return GrDdiExecute(ResolveInterface(interfaceId), 0, sizeof(cmd), &cmd) == DDI_OK;
}

// ---------------------------------------------------------------------------
// Materials and texture preloading
// ---------------------------------------------------------------------------

static bool PrepareMaterial(CIGrDevice* ptr, CRefObject* material) {
    const GrServices& services = GrServicesGet();
    ASSERTMSG(services.materialIsValid && services.materialGetShaderId, "services.materialGetShaderId");
    // An invalid material is turned away before a command is allocated, so nothing is left half
    // filled in the queue.
    if (!services.materialIsValid(material))
        return false;
    auto* cmd = static_cast<DdiCmdPrepareShader*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdPrepareShader)));
    cmd->hdr.id = DDI_CMD_PREPARE_SHADER;
    cmd->shaderId = services.materialGetShaderId(material);
    cmd->pad = 0;
    // The queued command names the shader by id, so the shader is held for that queue before the
    // flush.
    ptr->HoldNamed(GR_QUEUE_RENDER, DDI_ID_SHADER, i32(cmd->shaderId));
    return ptr->FlushQueues();
}

// Works on the active device, which must exist. GrDevicePrepareMaterialOn takes a device, with
// null for the active one, and must not be called inside a sub-frame.
bool GrDevicePrepareMaterial(HGrMaterial material) {
    ASSERTMSG(s_activeDevice, "s_activeDevice");
    CRefObject* materialPtr = HandleGet(material, HANDLE_KEY_MATERIAL);
    ASSERTMSG(materialPtr, "materialPtr");
    return PrepareMaterial(s_activeDevice, materialPtr);
}

bool GrDevicePrepareMaterialOn(HGrDevice device, HGrMaterial material) {
    CIGrDevice* devicePtr = device ? IGrIdObjectFromHandleAs<CIGrDevice>(DDI_ID_DEVICE, device) : s_activeDevice;
    ASSERTMSG(devicePtr, "devicePtr");
    CRefObject* materialPtr = HandleGet(material, HANDLE_KEY_MATERIAL);
    ASSERTMSG(materialPtr, "materialPtr");
    ASSERTMSG(!devicePtr->InSubFrame(), "!devicePtr->InSubFrame()");
    return PrepareMaterial(devicePtr, materialPtr);
}

void GrDevicePreloadTextures(HGrDevice device, u32 count, const HGrTexture* textures) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    if (!count)
        return;
    const GrServices& services = GrServicesGet();
    ASSERTMSG(services.textureGetId, "services.textureGetId");
    TArray<i32> ids;
    ids.SetCount(count);
    // The ids are gathered first so that all textures are marked as used in one call; the flush
    // then sends what that queued.
    for (u32 i = 0; i < count; ++i)
        ids[i] = services.textureGetId(TextureFromHandle(textures[i]));
    GrIdMarkUsed(u32(ptr->m_id), ids.Ptr(), count, 0xffffffffu, 0.0f);
    ptr->FlushQueues();
}

// ---------------------------------------------------------------------------
// Up-calls
// ---------------------------------------------------------------------------

void DdiDevicePresentDone(u32 deviceId) { DeviceFromId(deviceId); }

// Hands out the device's own table, sorted by key, without copying. The pointer holds until
// GrDeviceSetMaterialConstant next adds a key, which may move the table.
void DdiDeviceGetMaterialConstants(u32 deviceId, u32* count, const GrMaterialConstant** entries) {
    CIGrDevice* ptr = DeviceFromId(deviceId);
    *count = ptr->m_materialConstants.Count();
    *entries = ptr->m_materialConstants.Ptr();
}

bool DdiDeviceGetMetric(u32 deviceId, u32 metric, u32* value) {
    CIGrDevice* ptr = DeviceFromId(deviceId);
    ASSERTMSG(ptr->m_mode < GR_MODES, "mode < GR_MODES");
    ASSERTMSG(metric < GR_METRICS, "metric < GR_METRICS");
    // A metric without a value gives false and leaves *value alone, which tells it apart from a
    // real 0.
    if (!((ptr->m_metricsReported[ptr->m_mode] >> metric) & 1u))
        return false;
    *value = ptr->m_metrics[ptr->m_mode][metric];
    return true;
}

bool DdiDeviceGetMode(u32 deviceId, u32* mode) {
    CIGrDevice* ptr = DeviceFromId(deviceId);
    // Without a valid mode the result is false and *mode is not written.
    if (ptr->m_mode >= GR_MODES)
        return false;
    *mode = ptr->m_mode;
    return true;
}

GrWindowHandle DdiDeviceGetWindow(u32 deviceId) { return DeviceFromId(deviceId)->m_window; }

// The result is not null: a device without a title gives the fixed text. The string belongs to the
// device and lasts until the next GrDeviceSetTitle.
const char* DdiDeviceGetTitle(u32 deviceId) {
    CIGrDevice* ptr = DeviceFromId(deviceId);
    return ptr->m_title ? ptr->m_title : UNTITLED;
}

// With markDirty false the back end can record what it really uses without causing the setting to
// be applied again.
void DdiDeviceSetMetric(u32 deviceId, u32 mode, u32 metric, u32 value, bool markDirty) {
    CIGrDevice* ptr = DeviceFromId(deviceId);
    ASSERTMSG(mode < GR_MODES, "mode < GR_MODES");
    ASSERTMSG(metric < GR_METRICS, "metric < GR_METRICS");
    StoreMetric(ptr, mode, metric, value, markDirty);
}

// As with GrDeviceSetMode, but the caller decides whether the change makes all settings dirty.
void DdiDeviceSetMode(u32 deviceId, u32 mode, bool markDirty) {
    CIGrDevice* ptr = DeviceFromId(deviceId);
    ASSERTMSG(mode < GR_MODES, "mode < GR_MODES");
    if (ptr->m_mode != mode) {
        ptr->m_mode = mode;
        if (markDirty)
            ptr->m_dirty = GR_DIRTY_ALL;
    }
}

// For a reset that the back end reports. It counts like GrDeviceReset and also sets m_wasReset,
// which GrDeviceReset does not do itself.
void DdiDeviceNotifyReset(u32 deviceId) {
    CIGrDevice* ptr = DeviceFromId(deviceId);
    ++ptr->m_resetCount;
    ptr->m_wasReset = 1;
}

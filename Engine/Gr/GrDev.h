// The graphics device: the graphics core's connection to one renderer.
//
// A device chooses a driver interface, keeps the display settings the
// renderer reads back through up-calls, owns three command queues and the
// frame state. Every public function takes a device handle where the null
// handle means the active device (the first one created, or the one named by
// GrDeviceSetActive; when it is destroyed, the oldest device still open). One thread drives the devices (GrDeviceThreadOk);
// nothing is locked.
#pragma once

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/GrDdi.h"
#include "Engine/Gr/GrId.h"
#include "Services/Handle/Handle.h"

typedef HHandle HGrDevice;
typedef HHandle HGrTexture;
typedef HHandle HGrMaterial;

constexpr u32 GR_QUEUE_CHUNK = 65536;

constexpr u32 MAX_CLIP_PLANES = 4;
constexpr u32 GR_DEBUGS       = 6;

enum EGrBind : u32 {
    BIND_ENVIRONMENT_MAP = 0,
    BIND_SCREEN          = 1,
    BIND_SHADOW_MAP      = 2,
    GR_BINDS             = 3,
};

// What the back end keeps naming after a record set it, until a later record
// replaces it: the three texture slots, the colour and depth targets, the
// cursor.
enum EGrNamedState : u32 {
    GR_NAMED_SLOT_0 = 0,  // GR_NAMED_SLOT_0 + slot
    GR_NAMED_TARGET = GR_BINDS,
    GR_NAMED_DEPTH,
    GR_NAMED_CURSOR,
    GR_NAMED_STATES,
};

// Toggle bits of the frame-time graph.
constexpr u32 GR_TOGGLE_OMNI_LIGHTS = 1u << 10;
constexpr u32 GR_TOGGLE_FOG         = 1u << 11;
constexpr u32 GR_TOGGLE_INSTANCING  = 1u << 12;

// ---------------------------------------------------------------------------
// Driver registry
// ---------------------------------------------------------------------------

// Resolves a driver's entry; null when it cannot start now (every command
// then answers DDI_NO_INTERFACE, and the next send asks again).
typedef FGrDdiEntry (*FGrDdiCreate)();
// Answers the interface probe for adapter 0 (result and capability word);
// null for the standard probe, command 30 sent through the entry.
typedef u32 (*FGrDdiProbe)(u32* capabilities);

struct GrDdiDriver {
    u32          id;      // GR_DDI_EXTERNAL or GR_DDI_BUILTIN
    FGrDdiProbe  probe;
    FGrDdiCreate create;
};

// Drivers are registered by explicit calls, in probe order. Registering an id
// again replaces its record.
void GrDdiRegister(const GrDdiDriver& driver);
// Forgets every driver and the chosen interface (exit and tests).
void GrDdiUnregisterAll();
// The external driver module: "libGraphics.so" in the program's own folder
// (never looked for on a search path), entry "GrDdi". The create function of
// its driver record: loads it at the first send and remembers it; when the
// file or the entry is missing it answers null (the send answers
// DDI_NO_INTERFACE) and the next send tries again. Registered before the
// built-in back end, so that the probe asks it first.
FGrDdiEntry GrDdiExternalCreate();
// Tests: the folder taken for the program's (null: the program's own); the
// remembered module is forgotten (register the driver again after it).
void GrDdiExternalSetFolder(const char* folder);
// Sends a buffer to an interface; DDI_NO_INTERFACE when none is registered
// under that id or it cannot start.
u32 GrDdiExecute(u32 interfaceId, u32 deviceId, u32 bytes, const void* buffer);
// The interface devices use when created with id 0: chosen once by the probe.
u32 IGrDeviceSelectInterface();

// The up-call table devices hand over with command 12.
const DdiCallbackTable* GrDdiGetCallbackTable();

// ---------------------------------------------------------------------------
// Device object
// ---------------------------------------------------------------------------

class CIGrDevice : public CIGrIdObject {
public:
    CIGrDevice();
    ~CIGrDevice() override;

    bool Init(u32 interfaceId, u32 adapter, const CIGrDevice* copyFrom);

    bool InFrame() const { return m_inFrame != 0; }
    bool InSubFrame() const { return m_inSubFrame != 0; }

    // Reserves a record of `bytes` (size field set) in a queue; a write into
    // the queue being flushed goes to the next one.
    // Inline: the batch writer takes one or more records per draw.
    void* AllocCommand(u32 queue, u32 bytes) {
        ASSERTMSG(queue < GR_QUEUES, "type < GR_QUEUES");
        ASSERTMSG(bytes >= sizeof(GrDdiCommand) && !(bytes & 3), "bytes >= sizeof(GrDdiCommand) && !(bytes & 3)");
        if (queue == m_queueFlushing)
            queue = (queue + 1) % GR_QUEUES;
        TArray<byte, GR_QUEUE_CHUNK>& buffer = m_queues[queue];
        if (bytes > buffer.Capacity() - buffer.Count())
            return AllocCommandGrowing(queue, bytes);
        // Room left (the usual case: queues keep their capacity).
        byte* record = buffer.m_data + buffer.m_count;
        buffer.m_count += bytes;
        static_cast<GrDdiCommand*>(static_cast<void*>(record))->size = bytes;
        return record;
    }
    // The same for a queue that must grow first (queue already chosen).
    void* AllocCommandGrowing(u32 queue, u32 bytes);
    // The queue a record asked for in `queue` goes to now.
    u32 WriteQueue(u32 queue) const { return queue == m_queueFlushing ? (queue + 1) % GR_QUEUES : queue; }

    // Whatever a queued record names stays alive until the record has been
    // replayed or dropped. Call right after writing the record: takes a
    // reference on the id object `id` of `type` names (nothing for
    // DDI_INVALID_ID), given back once the queue the record went to has
    // been sent, or when the device goes.
    void HoldNamed(u32 queue, u32 type, i32 id);
    // The same for an object the caller names otherwise; takes a reference.
    void HoldUntilSent(u32 queue, CRefObject* object);
    // A record that sets back-end state (EGrNamedState) was just written to
    // `queue`: the device holds the id object it names for as long as the
    // back end may use it, and the object it replaces stays alive until the
    // record has been replayed.
    void SetNamedState(u32 state, u32 queue, u32 type, i32 id);
    // Gives back every reference above (the device's end, after its last
    // flush: the records still queued are dropped).
    void ReleaseAllHeld();
    // The shader and collage records of a draw whose state differs.
    void BatchState(u32 shaderId, u32 shaderFlags, u32 collageId);
    // Sends queues 0, 1, 2 (each only when it holds bytes); true when the
    // last one sent answered DDI_OK, or nothing was sent.
    bool FlushQueues();
    // Sends the dirty mask (command 19) and flushes; clears the mask when
    // the flush succeeded. True when nothing was pending.
    bool ApplySettings();
    // Sends one local record alone, outside the queues.
    u32 SendAlone(const GrDdiCommand* record);

    void BeginSubFrame();
    bool EndSubFrame();
    void EndFrame();

    void MarkMetricDirty(u32 metric);
    float GetAspect() const;
    u32 GetShaderQuality() const;
    u32 GetQueueBytes(u32 queue) const { return m_queues[queue].Count(); }

    // Draw-batch writer: command 24 with the total patched at the end;
    // 29 and 25 only when the shader or collage changes.
    void BatchBegin(u32 ambient);
    // Inline: a batch writes one a draw, mostly with the state of the one
    // before; the records of a change are written out of line.
    DdiCmdDraw* BatchDraw(u32 cmdId, u32 shaderId, u32 shaderFlags, u32 collageId) {
        ASSERTMSG(m_batchOffset != ~0u, "m_batchOffset != ~0u");
        ASSERTMSG(cmdId == DDI_CMD_DRAW_DYNASET || cmdId == DDI_CMD_DRAW_GEOSET,
                  "cmdId == DDI_CMD_DRAW_DYNASET || cmdId == DDI_CMD_DRAW_GEOSET");
        if (!m_batchHasState || shaderId != m_batchShader || shaderFlags != m_batchShaderFlags ||
            collageId != m_batchCollage)
            BatchState(shaderId, shaderFlags, collageId);
        auto* draw = static_cast<DdiCmdDraw*>(AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdDraw)));
        std::memset(reinterpret_cast<byte*>(draw) + sizeof(GrDdiCommand), 0, sizeof(DdiCmdDraw) - sizeof(GrDdiCommand));
        draw->hdr.id = cmdId;
        return draw;
    }
    void BatchEnd();

    u32   m_clipPlaneCount = 0;
    float m_clipPlanes[MAX_CLIP_PLANES][4] = {};
    CRefObject* m_debug = nullptr;
    u32   m_debugMode = 0;
    u32   m_wasReset = 0;
    bool  m_ready = false;  // made whole and handed out (GrDeviceCreate)
    // Its driving thread ended while it was open: its back-end context was
    // that thread's, so nothing reaches the driver for it any more and it is
    // left to the process's end (GrDeviceThreadOk).
    bool  m_abandoned = false;
    u32   m_inFrame = 0;
    u32   m_inSubFrame = 0;
    u32   m_interfaceId = ~0u;
    TArray<GrMaterialConstant, 12> m_materialConstants;
    u32   m_metrics[GR_MODES][GR_METRICS] = {};
    u32   m_metricsReported[GR_MODES] = {};
    u32   m_mode = GR_MODES;
    GrWindowHandle m_window = 0;
    TArray<byte, GR_QUEUE_CHUNK> m_queues[GR_QUEUES];
    u32   m_queueFlushing = GR_QUEUES;
    CRefObject* m_boundTextures[GR_BINDS] = {};
    CRefObject* m_cursor = nullptr;
    CRefObject* m_renderTarget = nullptr;
    u32   m_resetCount = 0;
    char* m_title = nullptr;
    u32   m_dirty = GR_DIRTY_ALL;
    u64   m_lastFrameTime = 0;
    CRefObject* m_graphFrameTime = nullptr;
    CRefObject* m_graphTriangles = nullptr;
    CRefObject* m_graphVertices = nullptr;
    CRefObject* m_namedState[GR_NAMED_STATES] = {};

private:
    // References given back once queue k has been sent (HoldNamed).
    TArray<CRefObject*> m_held[GR_QUEUES];
    void ReleaseHeld(u32 queue);

    u32 m_batchOffset = ~0u;  // queue offset of the open batch's command 24
    u32 m_batchShader = 0, m_batchShaderFlags = 0, m_batchCollage = 0;
    bool m_batchHasState = false;
};

// Dirty bit of a metric (0 for those that mark nothing).
u32 GrDeviceMetricDirtyBit(u32 metric);

// ---------------------------------------------------------------------------
// The driving thread
// ---------------------------------------------------------------------------

// The devices are driven by one thread: the one that made the first device
// open now (claimed when the count of devices goes from 0 to 1, given up when
// the last one is destroyed). Work for a driver from any other thread is
// refused where the core hands work to a driver (GrDdiExecute; a flush asks
// first and keeps its queues for the driving thread), logged as an error and
// counted, so that no call from another thread reaches a back end's own
// thread check. True when the calling thread may drive the devices now.
// Threads are told apart by ThreadSerial, never reused: when the driving
// thread has ended with devices open, those devices are abandoned (no work
// for them reaches a driver again; they stay as they are until the process
// ends, since their back-end contexts were that thread's), none is open, and
// the calling thread may make the next one.
bool GrDeviceThreadOk();
// Whether the device was abandoned because its driving thread ended.
bool GrDeviceIsAbandoned(HGrDevice device);
// Whether work for the driver's context deviceId may go (not an abandoned
// device's).
bool IGrDeviceIdAdmit(u32 deviceId);
// The sends refused so far (tests).
u32 GrDeviceThreadRefusals();
// Refuses work for a driver from a thread that may not drive the devices now:
// false (logged, counted) there, true on the driving thread or with no device
// open. `what` names the work in the log line.
bool IGrDeviceThreadAdmit(const char* what);

// Object lookups (null handle = active device; asserts "ptr").
CIGrDevice* IGrDeviceFromHandle(HGrDevice device);
CIGrDevice* IGrDeviceGetActive();
i32  IGrDeviceGetActiveId();
u32  IGrDeviceGetCount();
void* IGrDeviceAllocCommandById(u32 deviceId, u32 queue, u32 bytes);
float IGrDeviceGetAspect(CIGrDevice* device);
u32  IGrDeviceGetShaderQuality(u32 deviceId);
u32  IGrDeviceGetToggleMask(CIGrDevice* device);

// ---------------------------------------------------------------------------
// Public device functions
// ---------------------------------------------------------------------------

HGrDevice GrDeviceCreate(u32 interfaceId, u32 adapter, HGrDevice copyFrom);
void GrDeviceSetActive(HGrDevice device);
bool GrDeviceHasActive();
// For an object that holds a device of its own (a console, the viewports):
// makes that device the active one while the scope lasts, so that what the
// object draws, and every part of the engine it asks for "the active
// device", reaches its device; then the device active before comes back
// (when it is still open). A null handle changes nothing.
class CGrDeviceActiveScope {
public:
    explicit CGrDeviceActiveScope(HGrDevice device);
    ~CGrDeviceActiveScope();
    CGrDeviceActiveScope(const CGrDeviceActiveScope&) = delete;
    CGrDeviceActiveScope& operator=(const CGrDeviceActiveScope&) = delete;

private:
    CIGrDevice* m_previous = nullptr;
    bool m_changed = false;
};
// The script-error report's device step: hands the active device's queued
// work to its driver and minimises its window; nothing without an active
// device (install with ScriptErrorSetDeviceStep).
void GrDeviceScriptErrorStep();
u32  GrDeviceGetInterface(HGrDevice device);
void GrDeviceSetMode(HGrDevice device, u32 mode);
u32  GrDeviceGetMode(HGrDevice device);
void GrDeviceSetMetric(HGrDevice device, u32 mode, u32 metric, u32 value);
u32  GrDeviceGetMetric(HGrDevice device, u32 metric);
u32  GrDeviceGetModeMetric(HGrDevice device, u32 mode, u32 metric);
void GrDeviceSetWindow(HGrDevice device, GrWindowHandle window);
void GrDeviceSetTitle(HGrDevice device, const wchar* title);
void GrDeviceSetDebugMode(HGrDevice device, u32 mode);
u32  GrDeviceGetDebugMode(HGrDevice device);
void GrDeviceSetMaterialConstant(HGrDevice device, u32 key, const float value[4]);
void GrDeviceShowCursor(HGrDevice device, HGrTexture texture, i32 hotX, i32 hotY);
bool GrDeviceValidate(HGrDevice device);
void GrDeviceReset(HGrDevice device);
u32  GrDeviceGetResetCount(HGrDevice device);
void GrDeviceMinimize(HGrDevice device);
GrWindowHandle GrDeviceGetWindow(HGrDevice device);
bool GrDeviceWindowCommand(HGrDevice device, u32 operation, u32 a, u32 b);
bool GrDeviceGetDescription(HGrDevice device, u32* current, u32 vendorChars, wchar* vendor);
bool GrDeviceDisableCaps(HGrDevice device, u32 mask);
bool GrDeviceGetAdapter(u32 interfaceId, u32 adapter, u32 nameChars, wchar* name, u32* flags, u32* videoMemory);
bool GrDeviceGetDisplayMode(u32 interfaceId, u32 adapter, u32 modeIndex, u32* width, u32* height, u32* colorBits,
                            u32* refreshRate);
bool GrDevicePrepareMaterial(HGrMaterial material);
bool GrDevicePrepareMaterialOn(HGrDevice device, HGrMaterial material);
void GrDevicePreloadTextures(HGrDevice device, u32 count, const HGrTexture* textures);

// Frames and rendering.
void GrDeviceClear(HGrDevice device, u32 flags, const u32* color);
void GrDeviceSetViewport(HGrDevice device, float x0, float y0, float x1, float y1);
void GrDeviceSetClipPlanes(HGrDevice device, u32 count, const float (*planes)[4]);
void GrDeviceSetFog(HGrDevice device, u32 mode, const float (*colors)[4], const float (*ranges)[2], float parameter);
void GrDeviceSetShaderVector(HGrDevice device, const float v[3], float w);
void GrDeviceBindTexture(HGrDevice device, HGrTexture texture, u32 slot);
void GrDeviceCopyTexture(HGrDevice device, HGrTexture source, HGrTexture dest);
void GrDeviceCopyFromBackBuffer(HGrDevice device, HGrTexture dest);
void GrDeviceSetRenderTarget(HGrDevice device, HGrTexture texture, bool useDepthBuffer);
void GrDeviceSetRenderTargetAndDepth(HGrDevice device, HGrTexture texture, HGrTexture depth);
bool GrDeviceFlush(HGrDevice device);
// Reads the current render target converted to `format`, one of the formats
// GrDeviceCanReadColorBuffer accepts (an engine check).
bool GrDeviceReadColorBuffer(HGrDevice device, u32 format, u32 width, u32 height, void* bits);
// Whether the colour buffer converts to `format`: uncompressed, not paletted,
// and reachable from "ARGB 8888" (not "ARGB 2101010" or "D24", for instance).
bool GrDeviceCanReadColorBuffer(u32 format);
void GrDevicePresent(HGrDevice device);

// The conversion callback command 18 carries.
void DdiReadColorBufferCallback(void* destBits, u32 destFormat, const u32 destDims[2], const void* sourceBits,
                                u32 sourceFormat, const u32 sourceDims[2], u32 sourcePitch);

// Frame-time smoothing (module-wide): seconds in, seconds out.
float GrDeviceSmoothFrameTime(float seconds);
void  GrDeviceResetSmoothing();

// Up-calls of the device (entries 1-9 of the table).
void DdiDevicePresentDone(u32 deviceId);
void DdiDeviceGetMaterialConstants(u32 deviceId, u32* count, const GrMaterialConstant** entries);
bool DdiDeviceGetMetric(u32 deviceId, u32 metric, u32* value);
bool DdiDeviceGetMode(u32 deviceId, u32* mode);
GrWindowHandle DdiDeviceGetWindow(u32 deviceId);
const char* DdiDeviceGetTitle(u32 deviceId);
void DdiDeviceSetMetric(u32 deviceId, u32 mode, u32 metric, u32 value, bool markDirty);
void DdiDeviceSetMode(u32 deviceId, u32 mode, bool markDirty);
void DdiDeviceNotifyReset(u32 deviceId);

// The device's side of the driver interface: the driver registry and the
// interface probe, the up-call table, the three command queues with their
// flush, records sent alone, and the draw-batch writer.
#include <cstring>

#include "Core/Basics/Error.h"
#include "Engine/Gr/GrCollage.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFrust.h"
#include "Engine/Gr/GrFvfConvert.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrPerfGraph.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrShader.h"
#include "Engine/Gr/GrShaderBinary.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTexCube.h"

namespace {

constexpr u32 MAX_DRIVERS = 4;

struct DriverSlot {
    GrDdiDriver driver;
    FGrDdiEntry entry;  // resolved on first use, retried while null
};

DriverSlot s_drivers[MAX_DRIVERS];
u32 s_driverCount = 0;
u32 s_chosenInterface = 0;  // 0 until the probe chose one

DriverSlot* FindDriver(u32 id) {
    for (u32 i = 0; i < s_driverCount; ++i)
        if (s_drivers[i].driver.id == id)
            return &s_drivers[i];
    return nullptr;
}

GrServices s_services;

}  // namespace

void GrServicesSet(const GrServices* services) { s_services = services ? *services : GrServices{}; }
const GrServices& GrServicesGet() { return s_services; }

// ---------------------------------------------------------------------------
// Registry and probe
// ---------------------------------------------------------------------------

void GrDdiRegister(const GrDdiDriver& driver) {
    ASSERTMSG(driver.create, "driver.create");
    if (DriverSlot* slot = FindDriver(driver.id)) {
        slot->driver = driver;
        slot->entry = nullptr;
        return;
    }
    ASSERTMSG(s_driverCount < MAX_DRIVERS, "s_driverCount < MAX_DRIVERS");
    s_drivers[s_driverCount++] = DriverSlot{driver, nullptr};
}

void GrDdiUnregisterAll() {
    s_driverCount = 0;
    s_chosenInterface = 0;
}

u32 GrDdiExecute(u32 interfaceId, u32 deviceId, u32 bytes, const void* buffer) {
    // Every buffer for a driver passes here: none from a thread that may not
    // drive the devices now.
    if (!IGrDeviceThreadAdmit("work for a driver"))
        return DDI_NO_DEVICE;
    // An abandoned device's context was its ended thread's.
    if (deviceId && !IGrDeviceIdAdmit(deviceId))
        return DDI_NO_DEVICE;
    DriverSlot* slot = FindDriver(interfaceId);
    if (!slot)
        return DDI_NO_INTERFACE;
    if (!slot->entry)
        slot->entry = slot->driver.create();
    if (!slot->entry)
        return DDI_NO_INTERFACE;
    return slot->entry(deviceId, bytes, buffer);
}

static u32 ProbeDriver(const DriverSlot& slot, u32* capabilities) {
    if (slot.driver.probe)
        return slot.driver.probe(capabilities);
    DdiCmdGetAdapter cmd = {};
    cmd.hdr = {u32(sizeof(cmd)), DDI_CMD_GET_ADAPTER};
    cmd.adapter = 0;
    cmd.capabilities = capabilities;
    return GrDdiExecute(slot.driver.id, 0, sizeof(cmd), &cmd);
}

u32 IGrDeviceSelectInterface() {
    if (s_chosenInterface)
        return s_chosenInterface;
    for (u32 i = 0; i < s_driverCount; ++i) {
        u32 capabilities = 0;
        if (ProbeDriver(s_drivers[i], &capabilities) == DDI_OK && !(capabilities & DDI_CAPS_REFERENCE)) {
            s_chosenInterface = s_drivers[i].driver.id;
            return s_chosenInterface;
        }
    }
    s_chosenInterface = GR_DDI_BUILTIN;
    return s_chosenInterface;
}

// ---------------------------------------------------------------------------
// Up-call table
// ---------------------------------------------------------------------------

// Entries whose owners arrive later (material texture sets, dynamic vertex
// sets, vertex conversion, geosets and geometry, models, frusta and shaders)
// are null until those owners
// fill them in; a driver must not call them before.
// The depth planes arrive as rows of four floats.
static void UpFvfComputeVertexDepths(float* depths, const void* vertices, u32 fvf, u32 count,
                                     const float (*planes)[4]) {
    static_assert(sizeof(float4) == sizeof(float[4]));
    DdiFvfComputeVertexDepths(depths, vertices, fvf, count, reinterpret_cast<const float4*>(planes));
}

static const DdiCallbackTable s_callbackTable = {
    /* 0  */ DdiCollageGetTextureIds,
    /* 1  */ DdiDevicePresentDone,
    /* 2  */ DdiDeviceGetMaterialConstants,
    /* 3  */ DdiDeviceGetMetric,
    /* 4  */ DdiDeviceGetMode,
    /* 5  */ DdiDeviceGetWindow,
    /* 6  */ DdiDeviceGetTitle,
    /* 7  */ DdiDeviceSetMetric,
    /* 8  */ DdiDeviceSetMode,
    /* 9  */ DdiDeviceNotifyReset,
    /* 10 */ DdiDynasetGetFvf,
    /* 11 */ DdiDynasetGetIndexCount,
    /* 12 */ DdiDynasetGetVertexCount,
    /* 13 */ DdiDynasetOutputVertices,
    /* 14 */ UpFvfComputeVertexDepths,
    /* 15 */ DdiFvfConvert,
    /* 16 */ DdiGeosetGetIndices,
    /* 17 */ DdiGeosetGetGroupCount,
    /* 18 */ DdiGeometryGetVertices,
    /* 19 */ DdiIdMarkResident,
    /* 20 */ DdiModelGetFlags,
    /* 21 */ DdiPerfAddCounter,
    /* 22 */ DdiPerfGraphGetInfo,
    /* 23 */ DdiPerfGraphSetToggle,
    /* 24 */ DdiShaderPlanStages,
    /* 25 */ DdiShaderGetChunk,
    /* 26 */ DdiShaderIsBinary,
    /* 27 */ DdiTextureReleaseBits,
    /* 28 */ DdiTextureBlt,
    /* 29 */ DdiTextureBltRect,
    /* 30 */ DdiTextureCubeBlt,
    /* 31 */ DdiTextureGetInfo,
    /* 32 */ DdiTextureGetFormat,
    /* 33 */ DdiTextureGetType,
    /* 34 */ DdiTextureIsValid,
    /* 35 */ DdiFrustumGetView,
    /* 36 */ DdiFrustumGetSubmodelDepthPlanes,
    /* 37 */ DdiModelGetSubmodelTransforms,  // served by the model code (GrFrustumSetModelSource)
    /* 38 */ DdiModelGetSubmodelMatrices4x4,
};

const DdiCallbackTable* GrDdiGetCallbackTable() { return &s_callbackTable; }

// ---------------------------------------------------------------------------
// Queues
// ---------------------------------------------------------------------------

void* CIGrDevice::AllocCommandGrowing(u32 queue, u32 bytes) {
    byte* record = m_queues[queue].Grow(bytes);
    static_cast<GrDdiCommand*>(static_cast<void*>(record))->size = bytes;
    return record;
}

bool CIGrDevice::FlushQueues() {
    ASSERTMSG(m_queueFlushing == GR_QUEUES, "m_queueFlushing == GR_QUEUES");
    ASSERTMSG(m_batchOffset == ~0u, "m_batchOffset == ~0u");  // no batch left open
    // Refused on a thread that may not drive the devices; the queues stay
    // whole for the driving thread's next flush.
    if (!IGrDeviceThreadAdmit("a queue flush"))
        return false;
    if (m_abandoned) {
        // Nothing goes to the driver for it again: its records are dropped
        // (and what they named let go) as if the driver had refused them.
        for (u32 queue = 0; queue < GR_QUEUES; ++queue) {
            m_queues[queue].Truncate(0);
            ReleaseHeld(queue);
        }
        return false;
    }
    GrIdFlushUsed(u32(m_id));
    if (s_services.texture2dNotifyChanged)
        s_services.texture2dNotifyChanged();
    bool ok = true;
    for (u32 queue = 0; queue < GR_QUEUES; ++queue) {
        TArray<byte, GR_QUEUE_CHUNK>& buffer = m_queues[queue];
        if (!buffer.Count())
            continue;
        m_queueFlushing = queue;
        const u32 result = GrDdiExecute(m_interfaceId, u32(m_id), buffer.Count(), buffer.Ptr());
        m_queueFlushing = GR_QUEUES;
        buffer.Truncate(0);
        // Replayed (or dropped by a driver that could not take them): what
        // the records named may go now.
        ReleaseHeld(queue);
        ok = result == DDI_OK;
    }
    GrIdClearUsed(u32(m_id));
    IGrPerfGraphFlushDone(u32(m_id));
    return ok;
}

void CIGrDevice::HoldUntilSent(u32 queue, CRefObject* object) {
    ASSERTMSG(object, "object");
    object->AddRef();
    m_held[WriteQueue(queue)].Add(object);
}

// The live id object an id names; null for DDI_INVALID_ID and for an id that
// names nothing (the back end reports that one when it replays the record).
static CRefObject* NamedObject(u32 type, i32 id) {
    if (id == DDI_INVALID_ID || !IdMgrIsValid(type, u32(id)))
        return nullptr;
    return IdMgrLookup(IdMgrGetTable(type), u32(id));
}

void CIGrDevice::HoldNamed(u32 queue, u32 type, i32 id) {
    if (CRefObject* object = NamedObject(type, id))
        HoldUntilSent(queue, object);
}

void CIGrDevice::SetNamedState(u32 state, u32 queue, u32 type, i32 id) {
    ASSERTMSG(state < GR_NAMED_STATES, "state < GR_NAMED_STATES");
    CRefObject* object = NamedObject(type, id);
    if (object)
        object->AddRef();
    // The replaced object's reference goes with the record that replaces it:
    // the back end names it until that record has been replayed.
    if (CRefObject* old = m_namedState[state])
        m_held[WriteQueue(queue)].Add(old);
    m_namedState[state] = object;
}

void CIGrDevice::ReleaseHeld(u32 queue) {
    TArray<CRefObject*>& held = m_held[queue];
    if (!held.Count())
        return;
    // Taken out first: an object let go here releases its id, which writes a
    // record for the next flush.
    TArray<CRefObject*> done;
    done.SetCount(held.Count());
    for (u32 i = 0; i < held.Count(); ++i)
        done[i] = held[i];
    held.Truncate(0);
    for (CRefObject* object : done)
        object->Release();
    done.Free();
}

void CIGrDevice::ReleaseAllHeld() {
    for (CRefObject*& object : m_namedState)
        if (CRefObject* old = object) {
            object = nullptr;
            old->Release();
        }
    for (u32 queue = 0; queue < GR_QUEUES; ++queue) {
        ReleaseHeld(queue);
        m_held[queue].Free();
    }
}

bool CIGrDevice::ApplySettings() {
    if (!m_dirty)
        return true;
    auto* cmd = static_cast<DdiCmdApplySettings*>(AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdApplySettings)));
    cmd->hdr.id = DDI_CMD_APPLY_SETTINGS;
    cmd->dirty = m_dirty;
    cmd->pad = 0;
    const bool ok = FlushQueues();
    if (ok)
        m_dirty = 0;
    return ok;
}

u32 CIGrDevice::SendAlone(const GrDdiCommand* record) {
    return GrDdiExecute(m_interfaceId, u32(m_id), record->size, record);
}

// ---------------------------------------------------------------------------
// Draw batches
// ---------------------------------------------------------------------------

void CIGrDevice::BatchBegin(u32 ambient) {
    ASSERTMSG(m_batchOffset == ~0u, "m_batchOffset == ~0u");
    ASSERTMSG(m_queueFlushing != GR_QUEUE_RENDER, "m_queueFlushing != GR_QUEUE_RENDER");
    m_batchOffset = m_queues[GR_QUEUE_RENDER].Count();
    auto* cmd = static_cast<DdiCmdDrawBatch*>(AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdDrawBatch)));
    cmd->hdr.id = DDI_CMD_DRAW_BATCH;
    cmd->ambient = ambient;
    cmd->totalBytes = 0;
    m_batchHasState = false;
}

void CIGrDevice::BatchState(u32 shaderId, u32 shaderFlags, u32 collageId) {
    if (!m_batchHasState || shaderId != m_batchShader || shaderFlags != m_batchShaderFlags) {
        auto* shader = static_cast<DdiCmdSetShader*>(AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdSetShader)));
        shader->hdr.id = DDI_CMD_SET_SHADER;
        shader->shaderId = shaderId;
        shader->shaderFlags = shaderFlags;
        m_batchShader = shaderId;
        m_batchShaderFlags = shaderFlags;
    }
    if (!m_batchHasState || collageId != m_batchCollage) {
        auto* collage = static_cast<DdiCmdSetCollage*>(AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdSetCollage)));
        collage->hdr.id = DDI_CMD_SET_COLLAGE;
        collage->collageId = collageId;
        collage->pad = 0;
        m_batchCollage = collageId;
    }
    m_batchHasState = true;
}

void CIGrDevice::BatchEnd() {
    ASSERTMSG(m_batchOffset != ~0u, "m_batchOffset != ~0u");
    TArray<byte, GR_QUEUE_CHUNK>& queue = m_queues[GR_QUEUE_RENDER];
    auto* cmd = reinterpret_cast<DdiCmdDrawBatch*>(queue.Ptr() + m_batchOffset);
    cmd->totalBytes = queue.Count() - m_batchOffset;
    m_batchOffset = ~0u;
}

void* IGrDeviceAllocCommandById(u32 deviceId, u32 queue, u32 bytes) {
    ASSERTMSG(queue < GR_QUEUES, "type < GR_QUEUES");
    CIGrDevice* device = IGrIdObjectFromIdAs<CIGrDevice>(DDI_ID_DEVICE, deviceId);
    return device->AllocCommand(queue, bytes);
}

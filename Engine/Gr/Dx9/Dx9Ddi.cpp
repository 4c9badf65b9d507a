// The back end's entry: the render-thread rule, the context table, the walk
// over a command buffer and the one replay switch over the forty command ids.
#include <array>
#include <cstring>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Common/Thread.h"
#include "Engine/Gr/Dx9/Dx9Buffer.h"
#include "Engine/Gr/Dx9/Dx9Draw.h"
#include "Engine/Gr/Dx9/Dx9DrawConst.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9PerfHud.h"
#include "Engine/Gr/Dx9/Dx9Shader.h"
#include "Engine/Gr/Dx9/Dx9Tex.h"

namespace {

std::vector<DxDeviceContext*> s_contexts;
// The thread that drives the back end (its ThreadSerial) while any context
// lives. A thread that ended leaves its contexts to the process's end (the
// graphics core sends nothing for them again) and the claim to the next
// thread that comes.
u64 s_threadId = 0;
bool s_threadClaimed = false;

bool OnClaimedThread() { return s_threadClaimed && s_threadId == ThreadSerial(); }
DdiCallbackTable s_upcalls = {};
bool s_haveUpcalls = false;

void TrimContextTable() {
    while (!s_contexts.empty() && !s_contexts.back())
        s_contexts.pop_back();
    if (s_contexts.empty())
        s_threadClaimed = false;
}

template <class T>
const T* As(const GrDdiCommand* record) {
    return reinterpret_cast<const T*>(record);
}

// The smallest record each command's handler reads (0: header only; the
// reserved ids are refused before their size matters).
constexpr std::array<u32, DDI_CMDS> kMinimumBytes = [] {
    std::array<u32, DDI_CMDS> bytes = {};
    for (u32 id = 0; id < DDI_CMDS; ++id)
        bytes[id] = DDI_CMD_SIZES[id];
    bytes[DDI_CMD_SET_CLIP_PLANES] = sizeof(DdiCmdSetClipPlanes);
    bytes[DDI_CMD_TEXTURES_NEEDED] = sizeof(DdiCmdTexturesNeeded);
    bytes[DDI_CMD_DRAW_BATCH] = sizeof(DdiCmdDrawBatch);
    bytes[DDI_CMD_RESERVED_21] = bytes[DDI_CMD_SET_SHADER] = bytes[DDI_CMD_RESERVED_35] = 0;
    return bytes;
}();

// The live context a command runs on; a command for a context that does not
// exist is the graphics core's fault.
DxDeviceContext* Live(u32 contextId) {
    DxDeviceContext* context = IDxDeviceGetContext(contextId);
    ASSERTMSG(context, "context");
    return context;
}

// The commands that draw, present, read back or switch targets need the
// device itself; a context whose device did not start (its creation failed:
// the display went, memory ran short) answers them as a lost device does, and
// nothing is drawn. The state-only commands (viewport, clip planes, fog,
// shader vector) keep their values for a device made later.
bool NeedsStartedDevice(EDdiCmd id) {
    switch (id) {
        case DDI_CMD_CLEAR:
        case DDI_CMD_COPY_TEXTURE:
        case DDI_CMD_SET_INSTANCING:
        case DDI_CMD_SET_OVERLAY:
        case DDI_CMD_PRESENT:
        case DDI_CMD_READ_COLOR_BUFFER:
        case DDI_CMD_SET_RENDER_TARGET:
        case DDI_CMD_DRAW_BATCH:
            return true;
        default:
            return false;
    }
}

// The replay switch: every command id has its case and there is no default,
// so a new id without a handler does not compile (this file is built with
// -Werror=switch).
u32 Dispatch(const GrDdiCommand* record, u32 contextId, u32* consumed) {
    *consumed = record->size;
    if (record->id >= DDI_CMDS)
        return DDI_UNSUPPORTED;
    const auto id = EDdiCmd(record->id);
    // A record shorter than what its handler reads is refused, whole.
    if (record->size < kMinimumBytes[id]) {
        LogPrintf(LOG_ERROR, "Direct3D 9 back end: command %u of %u bytes refused (needs %u)", u32(id), record->size,
                  kMinimumBytes[id]);
        return DDI_UNSUPPORTED;
    }
    if (NeedsStartedDevice(id) && !Live(contextId)->device) {
        if (id == DDI_CMD_DRAW_BATCH)
            *consumed = As<DdiCmdDrawBatch>(record)->totalBytes;
        return DDI_DEVICE_LOST;
    }
    switch (id) {
        // Without a context: the probe, the display modes and the creation.
        case DDI_CMD_CREATE_CONTEXT: {
            const auto* cmd = As<DdiCmdCreateContext>(record);
            if (cmd->table) {
                s_upcalls = *cmd->table;
                s_haveUpcalls = true;
            }
            ASSERTMSG(!s_contexts[contextId], "!s_contexts[contextId]");
            auto* context = new DxDeviceContext;
            s_contexts[contextId] = context;
            context->deviceId = contextId;
            const u32 result = IDxDeviceCreateContext(context, cmd->adapter);
            context->ddi = new IDx9::CDx9Ddi(context);
            return result;
        }
        case DDI_CMD_GET_ADAPTER: {
            const u32 result = IDxEnumGetAdapterIdentifier(As<DdiCmdGetAdapter>(record));
            TrimContextTable();
            return result;
        }
        case DDI_CMD_GET_DISPLAY_MODE:
            return IDxEnumGetDisplayMode(As<DdiCmdGetDisplayMode>(record));

        // Device life cycle (Dx9Dev).
        case DDI_CMD_DESTROY_CONTEXT: {
            DxDeviceContext* context = Live(contextId);
            context->ddi->Release();
            context->ddi = nullptr;
            Dx9PerfHudDestroy(context->perfHud);
            context->perfHud = nullptr;
            const u32 result = IDxDeviceDestroy(context);
            delete context;
            s_contexts[contextId] = nullptr;
            TrimContextTable();
            return result;
        }
        case DDI_CMD_DISABLE_CAPS:
            return IDxDeviceDisableCaps(Live(contextId), As<DdiCmdDisableCaps>(record));
        case DDI_CMD_RESET:
            return IDxDeviceReset(Live(contextId));
        case DDI_CMD_APPLY_SETTINGS:
            return IDxDeviceApplySettings(Live(contextId), As<DdiCmdApplySettings>(record));
        case DDI_CMD_GET_DESCRIPTION:
            return IDxDeviceGetDescription(Live(contextId), As<DdiCmdGetDescription>(record));

        // The device window (Dx9Window).
        case DDI_CMD_DESTROY_WINDOW:
            return IDxWindowDestroy(Live(contextId));
        case DDI_CMD_SET_CURSOR:
            return IDxWindowSetCursor(Live(contextId), As<DdiCmdSetCursor>(record));
        case DDI_CMD_GET_WINDOW:
            return IDxWindowGet(Live(contextId), As<DdiCmdGetWindow>(record));
        case DDI_CMD_WINDOW_COMMAND:
            return IDxWindowCommand(Live(contextId), As<DdiCmdWindowCommand>(record));
        case DDI_CMD_MINIMIZE:
            return IDxWindowMinimize(Live(contextId));

        // Frame commands (Dx9Frame).
        case DDI_CMD_CLEAR:
            return IDxFrameClear(Live(contextId), As<DdiCmdClear>(record));
        case DDI_CMD_SET_CLIP_PLANES:
            return IDxFrameSetClipPlanes(Live(contextId), As<DdiCmdSetClipPlanes>(record));
        case DDI_CMD_COPY_TEXTURE:
            return IDxFrameCopyTexture(Live(contextId), As<DdiCmdCopyTexture>(record));
        case DDI_CMD_SET_FOG:
            return IDxFrameSetFog(Live(contextId), As<DdiCmdSetFog>(record));
        case DDI_CMD_SET_INSTANCING:
            return IDxFrameSetInstancing(Live(contextId), As<DdiCmdSetInstancing>(record));
        case DDI_CMD_SET_OVERLAY:
            return IDxFrameSetOverlay(Live(contextId), As<DdiCmdSetOverlay>(record));
        case DDI_CMD_PRESENT:
            return IDxFramePresent(Live(contextId), As<DdiCmdPresent>(record));
        case DDI_CMD_READ_COLOR_BUFFER:
            return IDxFrameReadColorBuffer(Live(contextId), As<DdiCmdReadColorBuffer>(record));
        case DDI_CMD_SET_RENDER_TARGET:
            return IDxFrameSetRenderTarget(Live(contextId), As<DdiCmdSetRenderTarget>(record));
        case DDI_CMD_SET_VIEWPORT:
            return IDxFrameSetViewport(Live(contextId), As<DdiCmdSetViewport>(record));
        case DDI_CMD_SET_SHADER_VECTOR:
            return IDxFrameSetShaderVector(Live(contextId), As<DdiCmdSetShaderVector>(record));

        // Draws: a batch is consumed by its total length; the draw records
        // belong inside one.
        case DDI_CMD_DRAW_BATCH: {
            *consumed = As<DdiCmdDrawBatch>(record)->totalBytes;
            DxDeviceContext* context = Live(contextId);
            if ((context->devLost || context->resetPending) && context->inScene)
                return DDI_OK;
            return IDxDrawBatch(context, As<DdiCmdDrawBatch>(record));
        }
        case DDI_CMD_SET_COLLAGE:
        case DDI_CMD_DRAW_DYNASET:
        case DDI_CMD_DRAW_GEOSET:
        case DDI_CMD_DRAW_RESERVED:
            ErrorAssertFailed("Encountered draw command outside of draw batch", __FILE__, __LINE__);
            return DDI_UNSUPPORTED;

        // Ids of back-end objects.
        case DDI_CMD_RELEASE_ID: {
            Live(contextId);
            const auto* cmd = As<DdiCmdReleaseId>(record);
            switch (cmd->type) {
                case DDI_ID_GEOSET:
                    IDxBufferReleaseGeoset(Live(contextId), cmd->id);
                    return DDI_OK;
                case DDI_ID_GEOMETRY:
                    IDxBufferReleaseGeometry(Live(contextId), cmd->id);
                    return DDI_OK;
                case DDI_ID_SHADER:
                    IDxShaderRelease(Live(contextId), cmd->id);
                    return DDI_OK;
                case DDI_ID_PERFGRAPH:
                    if (DxDeviceContext* context = Live(contextId); context->perfHud)
                        Dx9PerfHudReleaseGraph(context->perfHud, cmd->id);
                    return DDI_OK;
                case DDI_ID_TEXTURE:
                    IDxTextureRelease(Live(contextId), cmd->id);
                    return DDI_OK;
                case DDI_ID_FRUSTUM:
                    IDxDrawForgetFrustum(Live(contextId), i32(cmd->id));
                    return DDI_OK;
                default:
                    ErrorAssertFailed("No valid case for switch variable 'cmd.type'", __FILE__, __LINE__);
                    return DDI_UNSUPPORTED;
            }
        }
        // Texture records (Dx9Tex).
        case DDI_CMD_TEXTURES_NEEDED:
            return IDxTexturesNeeded(Live(contextId), As<DdiCmdTexturesNeeded>(record),
                                     reinterpret_cast<const GrDdiCommand*>(record)->size);
        case DDI_CMD_BIND_TEXTURE:
            return IDxTextureBindCommand(Live(contextId), As<DdiCmdBindTexture>(record));
        case DDI_CMD_TEXTURE_STATE:
            return IDxTextureUpdateFaces(Live(contextId), As<DdiCmdTextureState>(record));
        case DDI_CMD_TEXTURE_UPDATE:
            return IDxTextureUpdateRegion(Live(contextId), As<DdiCmdTextureUpdate>(record));
        case DDI_CMD_SET_LIGHT:
            return IDxDeviceSetLight(Live(contextId), As<DdiCmdSetLight>(record));
        case DDI_CMD_PREPARE_SHADER: {
            DxDeviceContext* context = Live(contextId);
            if (!context->device)
                return DDI_NO_DEVICE;
            if (context->devLost)
                return DDI_DEVICE_LOST;
            return IDxShaderPrepare(context, As<DdiCmdPrepareShader>(record));
        }
        case DDI_CMD_PERF_GRAPH_SAMPLE: {
            const auto* cmd = As<DdiCmdPerfGraphSample>(record);
            return IDxDeviceAddPerfSample(Live(contextId), cmd->graphId, cmd->sample);
        }

        // Reserved ids: no handler ever.
        case DDI_CMD_RESERVED_21:
        case DDI_CMD_SET_SHADER:
        case DDI_CMD_RESERVED_35:
        case DDI_CMDS:
            return DDI_UNSUPPORTED;
    }
    return DDI_UNSUPPORTED;  // not reached: every id has its case
}

}  // namespace

IDx9::CDx9Ddi* IDxDdiGetInterface(u32 contextId) {
    ASSERTMSG(OnClaimedThread(), "s_threadId == threadId");
    DxDeviceContext* context = IDxDeviceGetContext(contextId);
    ASSERTMSG(context, "context");
    return context->ddi;
}

const DdiCallbackTable* IDxUpcalls() { return s_haveUpcalls ? &s_upcalls : nullptr; }

void IDxDdiReplaceUpcalls(const DdiCallbackTable& table) {
    s_upcalls = table;
    s_haveUpcalls = true;
}

DxDeviceContext* IDxDeviceGetContext(u32 contextId) {
    ASSERTMSG(contextId < s_contexts.size(), "contextId < s_contexts.Count()");
    return s_contexts[contextId];
}

u32 IDxDeviceGetContextTableSize() { return u32(s_contexts.size()); }

ID9Device* IDxDeviceGetD3dDevice(u32 contextId) {
    // The device belongs to the thread that drives the back end: none for
    // any other (the callers take null as no device).
    if (s_threadClaimed && !OnClaimedThread())
        return nullptr;
    return contextId && contextId < s_contexts.size() && s_contexts[contextId] ? s_contexts[contextId]->device
                                                                               : nullptr;
}

void IDxDeviceReleaseQueries(DxDeviceContext* context) {
    if (context->ddi)
        context->ddi->ReleaseQueries();
}

u32 IDxDdiExecute(u32 contextId, u32 bytes, const void* buffer) {
    const u64 threadId = ThreadSerial();
    if (!s_threadClaimed || (s_threadId != threadId && !ThreadSerialRunning(s_threadId))) {
        s_threadClaimed = true;
        s_threadId = threadId;
    }
    ASSERTMSG(s_threadId == threadId, "s_threadId == threadId");
    if (s_contexts.size() < contextId + 1)
        s_contexts.resize(contextId + 1, nullptr);
    // The x87 precision is a matter of the 32-bit original: SSE arithmetic on
    // x86-64 is single or double by type, so there is nothing to switch.
    u32 result = DDI_OK;
    const byte* p = static_cast<const byte*>(buffer);
    u32 remaining = bytes;
    while (remaining) {
        const auto* record = reinterpret_cast<const GrDdiCommand*>(p);
        if (remaining < sizeof(GrDdiCommand) || record->size < sizeof(GrDdiCommand) || record->size > remaining) {
            // A record that does not fit its header or the buffer ends the walk.
            LogPrintf(LOG_ERROR, "Direct3D 9 back end: malformed command record (%u of %u bytes left)",
                      remaining >= sizeof(GrDdiCommand) ? record->size : 0u, remaining);
            result = DDI_UNSUPPORTED;
            break;
        }
        u32 consumed = 0;
        u32 r = Dispatch(record, contextId, &consumed);
        if (r == DDI_DEVICE_LOST || r == DDI_BATCH_REFUSED)
            r = DDI_OK;
        result = r;
        if (consumed < sizeof(GrDdiCommand))
            consumed = remaining;  // a draw batch of no length is consumed whole
        p += consumed;
        remaining -= consumed < remaining ? consumed : remaining;
    }
    // A query without a context (the adapter probe) claims no thread for good.
    TrimContextTable();
    return result;
}

FGrDdiEntry Dx9GetEntry() { return IDxDdiExecute; }

void Dx9SetPlatform(const Dx9Platform& platform) {
    ASSERTMSG(s_contexts.empty(), "no device context while the platform changes");
    IDxBindSetPlatform(platform);
}

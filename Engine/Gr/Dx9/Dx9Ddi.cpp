// The back end's entry: the render-thread rule, the context table, the walk
// over a command buffer and the dispatch of the forty command ids.
#include <cstring>
#include <thread>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/GrDev.h"
#include "Port/Window/Messages.h"

void IDxBindSetPlatform(const Dx9Platform& platform);


namespace {

std::vector<DxDeviceContext*> s_contexts;
std::thread::id s_threadId;
bool s_threadClaimed = false;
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

// The smallest record each command's handler reads (0: header only).
u32 MinimumBytes(u32 id) {
    switch (id) {
        case DDI_CMD_SET_CLIP_PLANES: return sizeof(DdiCmdSetClipPlanes);
        case DDI_CMD_TEXTURES_NEEDED: return sizeof(DdiCmdTexturesNeeded);
        case DDI_CMD_DRAW_BATCH: return sizeof(DdiCmdDrawBatch);
        default: return id < DDI_CMDS ? DDI_CMD_SIZES[id] : 0;
    }
}

u32 Dispatch(const GrDdiCommand* record, u32 contextId, u32* consumed) {
    *consumed = record->size;
    const u32 id = record->id;
    if (id >= DDI_CMDS || id == DDI_CMD_RESERVED_21 || id == DDI_CMD_SET_SHADER || id == DDI_CMD_RESERVED_35)
        return DDI_UNSUPPORTED;
    // A record shorter than what its handler reads is refused, whole.
    if (record->size < MinimumBytes(id)) {
        LogPrintf(LOG_ERROR, "Direct3D 9 back end: command %u of %u bytes refused (needs %u)", id, record->size,
                  MinimumBytes(id));
        return DDI_UNSUPPORTED;
    }
    switch (id) {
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
        case DDI_CMD_DRAW_BATCH:
            *consumed = As<DdiCmdDrawBatch>(record)->totalBytes;
            break;
        case DDI_CMD_SET_COLLAGE:
        case DDI_CMD_DRAW_DYNASET:
        case DDI_CMD_DRAW_GEOSET:
        case DDI_CMD_DRAW_RESERVED:
            ErrorAssertFailed("Encountered draw command outside of draw batch", __FILE__, __LINE__);
            return DDI_UNSUPPORTED;
        default:
            break;
    }
    DxDeviceContext* context = IDxDeviceGetContext(contextId);
    ASSERTMSG(context, "context");
    switch (id) {
        case DDI_CMD_DESTROY_CONTEXT: {
            context->ddi->Release();
            context->ddi = nullptr;
            const u32 result = IDxDeviceDestroy(context);
            delete context;
            s_contexts[contextId] = nullptr;
            TrimContextTable();
            return result;
        }
        case DDI_CMD_RELEASE_ID: {
            const auto* cmd = As<DdiCmdReleaseId>(record);
            switch (cmd->type) {
                case DDI_ID_GEOSET:
                case DDI_ID_GEOMETRY:
                case DDI_ID_PERFGRAPH:
                case DDI_ID_SHADER:
                case DDI_ID_TEXTURE:
                    // No back-end object of these kinds is made yet: nothing to release.
                    return DDI_OK;
                default:
                    ErrorAssertFailed("No valid case for switch variable 'cmd.type'", __FILE__, __LINE__);
                    return DDI_UNSUPPORTED;
            }
        }
        case DDI_CMD_GET_DESCRIPTION:
            return IDxDeviceGetDescription(context, As<DdiCmdGetDescription>(record));
        case DDI_CMD_DRAW_BATCH:
            if ((context->devLost || context->resetPending) && context->inScene)
                return DDI_OK;
            return DDI_UNSUPPORTED;  // draw batches land with the draw code
        default:
            return IDxDeviceHandle(context, record, contextId);
    }
}

}  // namespace

IDx9::CDx9Ddi* IDxDdiGetInterface(u32 contextId) {
    ASSERTMSG(s_threadClaimed && s_threadId == std::this_thread::get_id(), "s_threadId == threadId");
    DxDeviceContext* context = IDxDeviceGetContext(contextId);
    ASSERTMSG(context, "context");
    return context->ddi;
}

const DdiCallbackTable* IDxUpcalls() { return s_haveUpcalls ? &s_upcalls : nullptr; }

DxDeviceContext* IDxDeviceGetContext(u32 contextId) {
    ASSERTMSG(contextId < s_contexts.size(), "contextId < s_contexts.Count()");
    return s_contexts[contextId];
}

u32 IDxDeviceGetContextTableSize() { return u32(s_contexts.size()); }

ID9Device* IDxDeviceGetD3dDevice() {
    return s_contexts.size() > 1 && s_contexts[1] ? s_contexts[1]->device : nullptr;
}

void IDxDeviceReleaseQueries(DxDeviceContext* context) {
    if (context->ddi)
        context->ddi->ReleaseQueries();
}

u32 IDxDdiExecute(u32 contextId, u32 bytes, const void* buffer) {
    const std::thread::id threadId = std::this_thread::get_id();
    if (!s_threadClaimed) {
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
    return result;
}

namespace {
FGrDdiEntry CreateEntry() { return IDxDdiExecute; }
}  // namespace

void Dx9Register(const Dx9Platform& platform) {
    ASSERTMSG(s_contexts.empty(), "no device context while the platform changes");
    IDxBindSetPlatform(platform);
    GrDdiRegister({GR_DDI_BUILTIN, nullptr, CreateEntry});
}

void Dx9ScriptErrorDeviceStep() {
    if (!GrDeviceHasActive())
        return;
    GrDeviceFlush(nullptr);
    if (GrWindowHandle window = GrDeviceGetWindow(nullptr))
        PortWindowShow(reinterpret_cast<PortWnd>(window), SW_MINIMIZE);
}

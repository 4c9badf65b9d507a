// A driver module for the tests of the external-module loader: it answers the
// adapter probe with the result and capabilities the test puts into its
// state, and counts the buffers it got. Built a second time without its entry.
#include "Engine/Gr/GrDdi.h"

extern "C" {

struct GraphicsModuleState {
    u32 buffers;
    u32 probes;
    u32 probeResult;
    u32 capabilities;
};

__attribute__((visibility("default"))) GraphicsModuleState g_graphicsModule = {
    0, 0, DDI_OK, DDI_CAPS_HARDWARE | DDI_CAPS_ALWAYS};

#ifndef ZX_MODULE_NO_ENTRY
__attribute__((visibility("default"))) u32 GrDdi(u32, u32 bytes, const void* buffer) {
    ++g_graphicsModule.buffers;
    u32 result = DDI_OK;
    const byte* p = static_cast<const byte*>(buffer);
    while (bytes >= sizeof(GrDdiCommand)) {
        const auto* record = reinterpret_cast<const GrDdiCommand*>(p);
        if (record->size < sizeof(GrDdiCommand) || record->size > bytes)
            return DDI_UNSUPPORTED;
        if (record->id == DDI_CMD_GET_ADAPTER) {
            const auto* cmd = reinterpret_cast<const DdiCmdGetAdapter*>(record);
            ++g_graphicsModule.probes;
            if (cmd->capabilities)
                *cmd->capabilities = g_graphicsModule.capabilities;
            result = g_graphicsModule.probeResult;
        }
        p += record->size;
        bytes -= record->size;
    }
    return result;
}
#endif
}

// Draw constants and lights.
#include "Engine/Gr/Dx9/Dx9DrawConst.h"

#include <bit>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"

u32 IDxDeviceSetLight(DxDeviceContext* context, const DdiCmdSetLight* cmd) {
    // The slot comes from the graphics core's light table; a bad one is refused
    // rather than written past the table.
    if (cmd->slot >= DX_MAX_LIGHTS)
        return DDI_OUT_OF_RANGE;
    DxLightEntry& e = context->lights[cmd->slot];
    e.type = cmd->type;
    std::memcpy(e.position, cmd->position, sizeof e.position);
    e.diffuse[0] = cmd->diffuse[2];
    e.diffuse[1] = cmd->diffuse[1];
    e.diffuse[2] = cmd->diffuse[0];
    e.diffuse[3] = 0;
    e.ambient[0] = cmd->ambient[2];
    e.ambient[1] = cmd->ambient[1];
    e.ambient[2] = cmd->ambient[0];
    e.ambient[3] = 0;
    e.invFar32 = 32.0f / cmd->farDistance;
    e.farDistance = cmd->farDistance < 1e19f ? cmd->farDistance : 1e19f;
    return DDI_OK;
}

void IDxDrawSelectLights(u32 lightMask, u32 drawFlags, DxDrawLights* lights, const DxDeviceContext* context) {
    *lights = DxDrawLights{};
    if (drawFlags & 0x10000) {
        lights->ambient[0] = lights->ambient[1] = lights->ambient[2] = 1;
        return;
    }
    for (u32 bits = lightMask; bits;) {
        const u32 slot = 31 - u32(std::countl_zero(bits));
        bits &= ~(1u << slot);
        const DxLightEntry& light = context->lights[slot];
        ASSERTMSG(light.type == DX_LIGHT_DIRECTIONAL || light.type == DX_LIGHT_OMNI,
                  "(light.type == GR_LIGHT_DIRECTIONAL) || (light.type == GR_LIGHT_OMNI)");
        if (light.type == DX_LIGHT_DIRECTIONAL) {
            if (lights->directionalCount < DX_MAX_DRAW_LIGHTS)
                lights->directional[lights->directionalCount++] = i32(slot);
        } else if (lights->omniCount < DX_MAX_DRAW_LIGHTS) {
            lights->omni[lights->omniCount++] = i32(slot);
        }
        for (u32 i = 0; i < 3; ++i)
            lights->ambient[i] += light.ambient[i];
    }
}

namespace {

void SetIfUsed(DxDeviceContext* context, const u32 vsConstants[65], u32 index, const float value[4]) {
    if (vsConstants[index] != 0xFFFFFFFFu)
        IDxDrawSetVertexConstant(value, context, vsConstants[index]);
}

}  // namespace

void IDxDrawSetLightConstants(DxDeviceContext* context, const DxDrawLights& lights, const u32 vsConstants[65]) {
    SetIfUsed(context, vsConstants, 6, lights.ambient);
    const float zero[4] = {};
    for (u32 i = 0; i < lights.directionalCount; ++i) {
        ASSERTMSG(u32(lights.directional[i]) < DX_MAX_LIGHTS, "lightIndex < arrsize(context->lights)");
        const DxLightEntry& l = context->lights[lights.directional[i]];
        const float dir[4] = {l.position[0], l.position[1], l.position[2], 0};
        SetIfUsed(context, vsConstants, 15 + i, dir);
        SetIfUsed(context, vsConstants, 7 + i, l.diffuse);
    }
    if (!lights.directionalCount) {
        SetIfUsed(context, vsConstants, 15, zero);
        SetIfUsed(context, vsConstants, 7, zero);
    }
    for (u32 i = 0; i < lights.omniCount; ++i) {
        ASSERTMSG(u32(lights.omni[i]) < DX_MAX_LIGHTS, "lightIndex < arrsize(context->lights)");
        const DxLightEntry& l = context->lights[lights.omni[i]];
        const float pos[4] = {l.position[0], l.position[1], l.position[2], 1.0f / l.invFar32};
        const float col[4] = {l.diffuse[0], l.diffuse[1], l.diffuse[2], l.farDistance};
        SetIfUsed(context, vsConstants, 31 + i, pos);
        SetIfUsed(context, vsConstants, 23 + i, col);
    }
}

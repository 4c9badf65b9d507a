// Draw constants and lights.
#include "Engine/Gr/Dx9/Dx9DrawConst.h"

#include <bit>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9State.h"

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

void DxMatrixMultiply(float out[16], const float a[16], const float b[16]) {
    float r[16];
    for (u32 i = 0; i < 4; ++i)
        for (u32 j = 0; j < 4; ++j)
            r[i * 4 + j] = a[i * 4] * b[j] + a[i * 4 + 1] * b[4 + j] + a[i * 4 + 2] * b[8 + j] + a[i * 4 + 3] * b[12 + j];
    std::memcpy(out, r, sizeof r);
}

void DxMatrixTranspose(float out[16], const float m[16]) {
    float r[16];
    for (u32 i = 0; i < 4; ++i)
        for (u32 j = 0; j < 4; ++j)
            r[j * 4 + i] = m[i * 4 + j];
    std::memcpy(out, r, sizeof r);
}

void DxMatrixInverse(float out[16], const float m[16]) {
    float inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (!(det > 1e-8f)) {
        std::memset(out, 0, 16 * sizeof(float));
        return;
    }
    for (u32 i = 0; i < 16; ++i)
        out[i] = inv[i] / det;
}

void DxVectorTransform(float out[4], const float v[4], const float m[16]) {
    float r[4];
    for (u32 j = 0; j < 4; ++j)
        r[j] = v[0] * m[j] + v[1] * m[4 + j] + v[2] * m[8 + j] + v[3] * m[12 + j];
    std::memcpy(out, r, sizeof r);
}

void DxProjectionClipPlane(float out[16], const float plane[4], const float view[16], const float projection[16]) {
    float m[16], inv[16], clip[4];
    DxMatrixMultiply(m, view, projection);
    DxMatrixInverse(inv, m);
    DxMatrixTranspose(inv, inv);
    DxVectorTransform(clip, plane, inv);
    float fold[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (u32 r = 0; r < 4; ++r)
        fold[r * 4 + 2] = clip[r];
    DxMatrixMultiply(out, projection, fold);
}

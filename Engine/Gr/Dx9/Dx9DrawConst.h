// Draw constants and lights: the light table that command 33 fills, the
// choice of the lights of a draw, and the light constants of a draw.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/GrDdi.h"

struct DxDeviceContext;


// The lights selected for one draw.
struct DxDrawLights {
    float ambient[4] = {};
    u32 directionalCount = 0, omniCount = 0;
    i32 directional[DX_MAX_DRAW_LIGHTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
    i32 omni[DX_MAX_DRAW_LIGHTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

u32 IDxDeviceSetLight(DxDeviceContext* context, const DdiCmdSetLight* cmd);
void IDxDrawSelectLights(u32 lightMask, u32 drawFlags, DxDrawLights* lights, const DxDeviceContext* context);
// Ambient sum, then per directional light direction and colour, per omni
// light colour and position, through the cached registers at the built-in
// constants' registers (vsConstants, -1 = not used).
void IDxDrawSetLightConstants(DxDeviceContext* context, const DxDrawLights& lights, const u32 vsConstants[65]);

// 4x4 matrices in rows, row vectors (v' = v x M).
void DxMatrixMultiply(float out[16], const float a[16], const float b[16]);
void DxMatrixTranspose(float out[16], const float m[16]);
// By cofactors; a determinant not above 1e-8 gives the zero matrix.
void DxMatrixInverse(float out[16], const float m[16]);
void DxVectorTransform(float out[4], const float v[4], const float m[16]);
// The projection with one clip plane folded into its third column: the plane
// goes to clip space through the transposed inverse of view x projection.
void DxProjectionClipPlane(float out[16], const float plane[4], const float view[16], const float projection[16]);

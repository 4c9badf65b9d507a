// The device state cache of a context: managed render, sampler and stage
// states with their defaults, packed state blocks, the cached shader constant
// registers and the preset states of the 2D and occlusion paths.
//
// Packed blocks: a render-state block is {mask 0-31, mask 32-63, one value per
// set bit, lowest bit first, first mask first}; sampler and stage blocks are
// {mask 0-31, one value per set bit}. A state whose bit is clear is at its
// default on the device. A block with only zero masks restores every managed
// state to its default.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"

struct DxDeviceContext;
class ID9PixelShader;
class ID9VertexShader;


u32 IDxShaderGetDefaultRenderState(u32 state);
u32 IDxShaderGetDefaultSamplerState(u32 state);
u32 IDxShaderGetDefaultStageState(u32 state, u32 stage);
// Whether the cache manages a state (it has a default): blocks may hold only
// managed states.
bool IDxShaderIsManagedRenderState(u32 state);
bool IDxShaderIsManagedSamplerState(u32 state);

void IDxShaderApplyStates(DxDeviceContext* context, u32 count, const u32* block);
void IDxShaderApplySamplerStates(DxDeviceContext* context, u32 sampler, u32 count, const u32* block);
void IDxShaderApplyStageStates(DxDeviceContext* context, u32 stage, u32 count, const u32* block);
void IDxShaderSetRenderState(DxDeviceContext* context, u32 state, u32 value);
// After device creation and every reset: clears the cache and puts every
// managed state, the two fixed samplers (13, 15) and the constant registers
// on the device; makes the default shaders when missing.
void IDxShaderResetDeviceState(DxDeviceContext* context);
// Releases the default shaders (device teardown and re-creation).
void IDxShaderReleaseDefaults(DxDeviceContext* context);

void IDxShaderSetUserLineState(DxDeviceContext* context);
void IDxShaderSetOcclusionState(DxDeviceContext* context);
void IDxShaderSetOverlayState(DxDeviceContext* context);

// The value of a material constant: the draw's list first, then the
// device-wide one (both arrays of {u32 token, 4 floats} sorted by token). A
// token in neither is logged and reads as zeros.
struct DxMaterialConstant {
    u32 token;
    float value[4];
};
static_assert(sizeof(DxMaterialConstant) == 20);
// The entry of a token in a list sorted by token, or null.
const DxMaterialConstant* IDxShaderFindConstantEntry(u32 token, u32 count, const DxMaterialConstant* list);
void IDxShaderFindMaterialConstant(u32 token, u32 drawCount, const DxMaterialConstant* drawList, u32 deviceCount,
                                   const DxMaterialConstant* deviceList, float out[4]);

// Compare-before-upload of the cached constant registers. The vertex range
// word holds the first register in bits 0-15 and the count in bits 16-31;
// ranges from register 64 up are uploaded uncached.
void IDxDrawSetVertexConstant(const float value[4], DxDeviceContext* context, u32 registerWord);
void IDxDrawSetVertexConstants(u32 registerWord, const float* values, DxDeviceContext* context);
void IDxDrawSetPixelConstant(u32 reg, const float value[4], DxDeviceContext* context);

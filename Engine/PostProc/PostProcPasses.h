// Post-processing passes: image operations over the numbered surfaces.
//
// Each pass sets a few device-wide material constants (texel size first),
// takes its slot's model with its source textures and draws it into the
// destination. A surface that was not created has a null handle: a null
// destination is the back buffer (drawn inside the screen viewport), a null
// source reaches the material as no texture.
#pragma once

#include "Engine/PostProc/PostProc.h"
#include "Services/Math/Math.h"

// Material-constant keys of the passes' materials.
constexpr u32 POST_KEY_TEXEL          = 0xB9198626;
constexpr u32 POST_KEY_BLUR           = 0xBD6C7B78;
constexpr u32 POST_KEY_AMOUNT         = 0xD30EB601;
constexpr u32 POST_KEY_BLEND          = 0x364E5CB6;
constexpr u32 POST_KEY_COMBINE_VALUE  = 0x3716DB6B;
constexpr u32 POST_KEY_SATURATION     = 0xC4C49528;
constexpr u32 POST_KEY_TINT_COLOR     = 0x3113A916;
constexpr u32 POST_KEY_INV_TINT_COLOR = 0x45069F42;
constexpr u32 POST_KEY_GRID_GLOW      = 0x3731E64A;
constexpr u32 POST_KEY_OFFSET         = 0xC8035EF0;
constexpr u32 POST_KEY_DEBUG_RECT     = 0x598BEC6F;
constexpr u32 POST_KEY_FOCUS          = 0x97355970;
constexpr u32 POST_KEY_THRESHOLD      = 0x8E2A9A84;
constexpr u32 POST_KEY_UNPROJECT[4]   = {0x33BAF13C, 0x3C8DCA6D, 0x4560A39E, 0x4E337CCF};
constexpr u32 POST_KEY_SHADOW_ROW[3]  = {0x3002B968, 0x3006FE89, 0x300B43AA};
constexpr u32 POST_KEY_SHADOW_DEPTH   = 0x300F88CB;

// The pass slots.
enum EPostSlot : u32 {
    POST_SLOT_COMBINE = 0,
    POST_SLOT_GLOW_GRID = 1,
    POST_SLOT_BLUR_H = 2,
    POST_SLOT_BLUR_V = 3,
    POST_SLOT_CONTRAST = 5,
    POST_SLOT_COPY = 6,
    POST_SLOT_DEBUG = 8,
    POST_SLOT_DEPTH_OF_FIELD = 9,
    POST_SLOT_DOWNSAMPLE = 10,
    POST_SLOT_DOWNSAMPLE_EXTRACT = 11,
    POST_SLOT_HDR_COMBINE = 12,
    POST_SLOT_BLEND_SCALED = 14,
    POST_SLOT_BLEND = 16,
    POST_SLOT_DEPTH_UNPROJECT = 17,
    POST_SLOT_VSM = 18,
};

// The saturation the combines take: saturation * 0.98 + 0.008.
float PostProcSaturation(float saturation);

// One-texture passes.
void PostProcAdd(u32 source, u32 dest, const float4& amount);
void PostProcAddSmooth(u32 source, u32 dest, const float4& amount);
void PostProcMod(u32 source, u32 dest, float amount);
void PostProcMod2x(u32 source, u32 dest, float amount);
void PostProcBlendScaled(u32 source, u32 dest, float alpha, float scale);
void PostProcBlurHorizontal(u32 source, u32 dest, float radius, float amplify);
void PostProcBlurVertical(u32 source, u32 dest, float radius, float amplify);
// The source may not be the back buffer (an engine check).
void PostProcContrast(u32 source, u32 dest, float amount);
void PostProcDebug(u32 source, u32 dest, const float4& rect);
void PostProcDownSample(u32 source, u32 dest, const float4& threshold);
void PostProcDownSampleHdr(u32 source, u32 dest, const float4& threshold);
void PostProcDownSampleIntensity(u32 source, u32 dest, const float4& threshold);
void PostProcDepthUnproject(u32 source, u32 dest, const float4x4& clipToView, float zFar);
// From the back buffer or the render buffer (which cannot be sampled) a
// device copy: equal sizes and no filtering (an engine check, which
// PostProcCopyIsAllowed answers beforehand).
void PostProcCopy(u32 source, u32 dest, bool bilerp);
bool PostProcCopyIsAllowed(u32 source, u32 dest, bool bilerp);

// Two-texture passes.
void PostProcCombineAddMod2(u32 a, u32 b, u32 dest, const float4& value);
void PostProcCombineAddMod2Smooth(u32 a, u32 b, u32 dest, const float4& value);
void PostProcCombineAddSmooth(u32 a, u32 b, u32 dest, const float4& value, float saturation);
void PostProcCombineAddMod2Tint(u32 a, u32 b, u32 dest, const float4& value, float tint, float saturation,
                                const float3& color);
void PostProcCombineGlowGrid(u32 a, u32 b, u32 dest, const float4& value, float tint, float saturation,
                             const float3& color, float glowAmount, float glowScale, const float2& offset);
void PostProcCombineHdr(u32 a, u32 b, u32 dest, const float4& glow, const float4& offset);
void PostProcVsmProject(u32 depth, u32 shadowMap, u32 dest);

// Three-texture passes. The depth tint's source may not be the back buffer
// and its ramp must be given (engine checks).
void PostProcDepthOfField(u32 source, u32 blurred, u32 depth, u32 dest, float focalDepth, float focalRange,
                          float zNear, float zFar);
void PostProcDepthTint(u32 source, u32 depth, u32 dest, HGrTexture ramp, float amount);

// Shadows: the depth and shadow passes into shadow map 0, blurred through
// shadow map 1, and the constants that project it. The light direction is of
// unit length within 0.01 and shadow map 0 exists (engine checks).
void PostProcRenderShadows(HGrCamera camera, HGrCamera shadowCamera, const float3& lightDir);
void PostProcSetShadowRange(float range, bool showShadowMap);
float PostProcGetShadowRange();
bool PostProcGetShowShadowMap();

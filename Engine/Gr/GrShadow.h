// Depth and shadow rendering: for a camera and one directional light, an
// optional depth image of the scene and a shadow map fitted to the part of
// the view that needs shadows, with the matrices a material needs to look the
// shadow map up. The shadow camera is orthographic, placed along the light.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/GrCamera.h"
#include "Engine/Gr/GrDev.h"
#include "Services/Math/Math.h"

// The working record of the fit: three projection axes (a side axis, a second
// side axis, the light direction), the caster box and the clamped frustum's
// box along them.
struct GrLightSpaceBox {
    float3 axis[3];
    float3 casterMin, casterMax;
    float3 frustumMin, frustumMax;
    u32 casterCount;
};

// The light basis: up = (0, -1, 0) unless the direction is nearly vertical,
// then (1, 0, 0); side = normalise(direction x up); second = side x direction.
// Axes in order: second, side, direction. Returns the up vector used.
float3 IGrShadowLightBasis(const float3& direction, float3 axes[3]);
// The camera frustum's box along the axes, far corners pulled in to
// range x the frustum's length from the apex along the view axis.
void IGrShadowFrustumBox(const CIGrFrustum* frustum, float range, GrLightSpaceBox* box);

// Matrices are 4x4 row-vector floats. With nothing to shadow (no caster, or
// an empty box) the three matrices are identity, the depth scale is 1 and no
// shadow pass is drawn.
void GrDeviceRenderDepthAndShadows(HGrDevice device, HGrCamera camera, const float3& lightDir, HGrTexture depthTexture,
                                   float shadowRange, HGrCamera shadowCamera, HGrTexture shadowMap,
                                   float4x4* inverseCameraProjection, float4x4* cameraToLight,
                                   float4x4* lightViewProjection, float* depthScale);

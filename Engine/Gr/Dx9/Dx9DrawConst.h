// Draw constants and lights: the light table that command 33 fills, the
// choice of the lights of a draw, and the light constants of a draw.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/GrDdi.h"

struct DxDeviceContext;


// The three rows of four floats of group transform i: the first 48 bytes of
// each 52-byte transform record the graphics core hands out.
constexpr u32 DX_TRANSFORM_RECORD_BYTES = 52;
inline const float* DxTransformRows(const GrTransformMatrix* transforms, u32 i) {
    return reinterpret_cast<const float*>(reinterpret_cast<const byte*>(transforms) + DX_TRANSFORM_RECORD_BYTES * size_t(i));
}

// The lights selected for one draw.
struct DxDrawLights {
    float ambient[4] = {};
    u32 directionalCount = 0, omniCount = 0;
    i32 directional[DX_MAX_DRAW_LIGHTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
    i32 omni[DX_MAX_DRAW_LIGHTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

u32 IDxDeviceSetLight(DxDeviceContext* context, const DdiCmdSetLight* cmd);
void IDxDrawSelectLights(u32 lightMask, u32 drawFlags, DxDrawLights* lights, const DxDeviceContext* context);
// The lights of a draw into a fresh record: those of its mask when the
// material is lit, else none (the full-bright flag still gives the full
// ambient), as IDxDrawSelectLights with an empty mask would; an unlit draw
// makes no call.
inline void IDxDrawLightsOfDraw(bool lit, u32 lightMask, u32 drawFlags, DxDrawLights* fresh,
                                const DxDeviceContext* context) {
    if (lit) {
        IDxDrawSelectLights(lightMask, drawFlags, fresh, context);
    } else if (drawFlags & 0x10000) {
        fresh->ambient[0] = fresh->ambient[1] = fresh->ambient[2] = 1;
    }
}
// Ambient sum, then per directional light direction and colour, per omni
// light colour and position, through the cached registers at the built-in
// constants' registers (vsConstants, -1 = not used).
void IDxDrawSetLightConstants(DxDeviceContext* context, const DxDrawLights& lights, const u32 vsConstants[65]);

// 4x4 matrices in rows, row vectors (v' = v x M).
void DxMatrixMultiply(float out[16], const float a[16], const float b[16]);
void DxMatrixTranspose(float out[16], const float m[16]);
// By cofactors; a determinant within 1e-8 of zero gives the zero matrix.
void DxMatrixInverse(float out[16], const float m[16]);
void DxVectorTransform(float out[4], const float v[4], const float m[16]);
// The projection with one clip plane folded into its third column: the plane
// goes to clip space through the transposed inverse of view x projection.
void DxProjectionClipPlane(float out[16], const float plane[4], const float view[16], const float projection[16]);

// Per-item constants, in the order a draw sets them. Each writes only the
// built-in constants the current vertex shader reads (the draw state's
// register table).
struct DdiCmdDraw;
// The texture factor (shader flag 0x8000: zero; 0x4000: the draw colour) and
// the draw colour constant.
void IDxDrawSetColorConstants(DxDeviceContext* context, u32 shaderFlags, u32 color);
void IDxDrawSetHazeConstants(DxDeviceContext* context);
// View, projection and their product (fetched when the frustum changes, the
// one clip plane folded into the projection on drivers without user clip
// planes), the world (identity for vertices transformed on the CPU), the
// bones, the eye and the eight texture-matrix pairs.
void IDxDrawSetTransformConstants(DxDeviceContext* context, const DdiCmdDraw* draw, u32 software);
// The cached view and projection (and the clip frustum) name a frustum id:
// held marks the id resident so that its release is sent here, forget drops
// whatever the released id had cached.
void IDxDrawHoldFrustum(DxDeviceContext* context, i32 frustumId);
void IDxDrawForgetFrustum(DxDeviceContext* context, i32 frustumId);
// The same with the model's transforms of the draw already asked for (groups
// of them at transforms, the rows of the first at world; unused for vertices
// transformed on the CPU).
// reads: what the shader's register table reads (IDxDrawTableReads and
// IDxDrawTableTransformReads); the transform constants it does not read are
// skipped.
void IDxDrawSetTransformConstants(DxDeviceContext* context, const DdiCmdDraw* draw, u32 software, u32 groups,
                                  const GrTransformMatrix* transforms, const float world[12], u32 reads);
// Which groups of constants a vertex shader's register table reads, as
// DX_READS_* bits: a draw skips the steps whose registers are all unread.
enum : u32 {
    DX_READS_LIGHTS = 1u << 0,            // 6, the directional and the omni lights (7-38)
    DX_READS_TEXTURE_MATRICES = 1u << 1,  // 39-54
    DX_READS_MISC = 1u << 2,              // 57-59
    DX_READS_HAZE = 1u << 3,              // 60-63
    DX_READS_VIEW = 1u << 4,              // 0-2: projection, view, view-projection
    DX_READS_WORLD = 1u << 5,             // 3
    DX_READS_WORLD_VIEW = 1u << 6,        // 4
    DX_READS_WORLD_VIEW_PROJECTION = 1u << 7,  // 5
    DX_READS_EYE = 1u << 8,               // 55
    DX_READS_BONES = 1u << 9,             // 64
    // World-view-projection without world-view, its word naming four
    // registers (or none, meaning four) that end at 64 at the latest.
    DX_READS_WORLD_VIEW_PROJECTION_ALONE = 1u << 10,
};
u32 IDxDrawTableReads(const u32 vsConstants[65]);
// The transform constants the table reads, as DX_READS_* bits (from
// DX_READS_VIEW on): a draw's transform step skips the others.
u32 IDxDrawTableTransformReads(const u32 vsConstants[65]);
// For tests: whether the transform products take their eight-lane form (the
// one chosen at start where the processor has AVX) or the four-lane one; both
// give the same bits. False: the processor has not the form asked for.
bool IDxDrawUseWideProducts(bool wide);
// The pixel constants of a pass: material constants by token, the ambient,
// the first directional light, the draw colour and the first haze vector.
void IDxDrawSetPixelConstants(DxDeviceContext* context, const struct DxConstBinding* bindings, u32 count,
                              const DxDrawLights& lights, const DdiCmdDraw* draw);
// Time, the draw's own constant of index 58, the global vector.
void IDxDrawSetMiscConstants(DxDeviceContext* context, const DdiCmdDraw* draw);
// Seconds of the time source modulo 28800 s.
float IDxDrawTimeSeconds(u64 ticks100ns);

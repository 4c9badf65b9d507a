// Post-processing surfaces and full-screen passes.
//
// One process-wide set of thirteen numbered surfaces on the active graphics
// device (the back buffer, two depth surfaces, a scaled render buffer, full,
// quarter and sixteenth-size colour targets and two shadow maps), rebuilt
// when the back buffer's size or multisample setting changes, the render
// scale or aspect changes, or the device was reset and the surfaces no longer
// validate. The passes draw one full-screen model per slot (19 slots) whose
// material is one of the compiled materials built into the program.
//
// Everything runs on the thread that renders; every device call goes to the
// active device (the null handle), which must exist while these run.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Zmat/ZmatBuiltIn.h"
#include "Services/Handle/Handle.h"

typedef HHandle HGrTexture;
typedef HHandle HGrCamera;
typedef HHandle HGrModel;

enum EPostSurface : u32 {
    POST_SURFACE_BACK_BUFFER      = 0,
    POST_SURFACE_DEPTH_TEXTURE    = 1,   // R 32F colour target, render size
    POST_SURFACE_DEPTH_TEXTURE_24 = 2,   // D24 depth texture, render size
    POST_SURFACE_RENDER_BUFFER    = 3,   // multisampled surface, only while the render size is not the back buffer's
    POST_SURFACE_RT_QUARTER_A     = 4,   // render size >> 2
    POST_SURFACE_RT_QUARTER_B     = 5,
    POST_SURFACE_RT_SCREEN_EXTRA  = 6,   // render size
    POST_SURFACE_RT_SIXTEENTH_A   = 7,   // render size >> 4
    POST_SURFACE_RT_SIXTEENTH_B   = 8,
    POST_SURFACE_RT_SCREEN_A      = 9,   // render size
    POST_SURFACE_RT_SCREEN_B      = 10,
    POST_SURFACE_SHADOW_MAP_0     = 11,  // ARGB 16161616 with mip generation, shadow dims square
    POST_SURFACE_SHADOW_MAP_1     = 12,
    POST_SURFACES                 = 13,
};

constexpr u32 POST_PASS_SLOTS = 19;
constexpr u32 POST_PASS_MAX_TEXTURES = 3;
// Depth test and writes, culling and haze off, and the post-processing bit.
constexpr u32 POST_MATERIAL_FLAGS = 0x5E00;
constexpr u32 POST_GRID_SIDE = 40;

struct PostProcRect {
    float x0, y0, x1, y1;
};

struct PostProcDims {
    u32 width, height;
    bool operator==(const PostProcDims& o) const { return width == o.width && height == o.height; }
};

// Widens the wanted surfaces by mask (bit n = surface n), clears a failed
// state and runs the rebuild check; returns the device capability bit (bit 4
// of metric 18) that selects the packed-depth materials.
bool PostProcCreate(u32 mask);
// Runs the rebuild check: true when the surfaces are usable. Nothing may be
// bound by post-processing when it is called (an engine check).
bool PostProcBegin();
// Back to the back buffer (with depth) when a surface is bound.
void PostProcEnd();
// Releases the pass state and every surface.
void PostProcDestroy();
// Forgets the sizes and the wanted mask and closes every surface.
void PostProcReleaseSurfaces();
// Closes the quad, the grid and the slots' models.
void PostProcReleasePasses();

// The surface's handle (null when it was not created); no reference added.
HGrTexture PostProcGetSurface(u32 surface);
// 0: the back buffer's size; 4, 5: render size >> 2; 7, 8: >> 4; 11, 12:
// the shadow maps' side; others the render size. A reduced side is never
// below 1.
PostProcDims PostProcGetDims(u32 surface);
bool PostProcGetCapability();

// The render size is the back buffer's scaled by scale; an aspect above 0
// fixes its shape. A change forces a rebuild at the next check.
void PostProcSetRenderScale(float scale, float aspect);
float PostProcGetRenderScale(float* aspect);
void PostProcSetShadowDims(u32 dims);
u32 PostProcGetShadowDims();

// The letterbox the scaled picture takes on the back buffer, in unit
// coordinates of the target.
PostProcRect PostProcGetScreenViewport();
void PostProcApplyScreenViewport();

// The surface post-processing last bound (null: the back buffer).
HGrTexture PostProcGetActiveTarget();
void PostProcSetRenderTarget(u32 surface, bool useDepth);
void PostProcClear(u32 surface, u32 flags, u32 color);
void PostProcRender(u32 surface, HGrCamera camera, bool withTargets);

// The model of a pass slot over the material and textures (made again only
// when one of them, or the grid flag, changed).
HGrModel PostProcGetPassModel(u32 slot, const ZmatBuiltIn* material, u32 texCount, const HGrTexture* textures,
                              bool useGrid);
void PostProcDrawPass1(HGrTexture target, const ZmatBuiltIn* material, u32 slot, HGrTexture a);
void PostProcDrawPass2(HGrTexture target, const ZmatBuiltIn* material, u32 slot, HGrTexture a, HGrTexture b,
                       bool useGrid);
void PostProcDrawPass3(HGrTexture target, const ZmatBuiltIn* material, u32 slot, HGrTexture a, HGrTexture b,
                       HGrTexture c, bool useGrid);

// What the set holds, for tests and tools.
struct PostProcInfo {
    bool failed;
    u32 multisample;
    PostProcDims render;
    PostProcDims backBuffer;
    u32 resetCount;
    u32 surfaceMask;
    u32 materialsMade;  // pass materials made since start (a slot's reuse makes none)
};
PostProcInfo PostProcGetInfo();

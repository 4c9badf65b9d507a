// Back-end texture records (Dx9Tex.cpp): per device context, one record per
// texture id used on that device.
#pragma once

#include "Engine/Gr/Dx9/Dx9Internal.h"

constexpr u32 GR_TEXTURE_FORMATS = 28;
constexpr u32 DX_MAX_LEVELS = 16;

// Texture flags of the front end read here.
enum : u32 {
    DX_TEX_AUTOGEN_MIPMAPS    = 0x1,
    DX_TEX_HIGH_DETAIL        = 0x8,
    DX_TEX_NO_LOD             = 0x10,
    DX_TEX_NO_DXT1            = 0x80,
    DX_TEX_PRELOAD            = 0x200,
    DX_TEX_SCREEN_RESOLUTION  = 0x800,
    DX_TEX_DEPTH              = 0x10000,
    DX_TEX_MULTISAMPLE        = 0x20000,
    DX_TEX_RENDER_TARGET      = 0x40000,
    DX_TEX_TRANSFER_DEVICE    = 0x80000,
};

// Driver workarounds the texture records consult.
enum : u32 {
    COMPAT_RT_NO_16_BIT               = 0x4,
    COMPAT_NO_RENDER_TARGET_TEXTURES  = 0x1000,
    COMPAT_NO_24_32_BIT_TEXTURES      = 0x8000,
    COMPAT_NO_DXT1_FOR_FLAGGED        = 0x200000,
};

// Feature flags the capability probe sets in the adapter's devCaps.
enum : u32 {
    DX_FEATURE_2101010_BLEND       = 0x1,
    DX_FEATURE_DEPTH_TEXTURE       = 0x8,
    DX_FEATURE_RAWZ                = 0x10,
    DX_FEATURE_16161616_BLEND      = 0x4000,
    DX_FEATURE_RENDER_TARGETS      = 0x100000,
    DX_FEATURE_ALPHA_RENDER_TARGETS = 0x200000,
};

struct DxTextureRecord {
    ID9BaseTexture*  texture = nullptr;
    ID9BaseTexture*  staging = nullptr;
    DxDeviceContext* context = nullptr;
    u32 managed = 1;
    u32 width = 0, height = 0;
    u32 flags = 0;
    u32 format = GR_TEXTURE_FORMATS;
    u32 bits = 0;
    u32 frameStamp = 0;
    u32 levels = 1;
    u32 firstLevel = 0;
    ID9Surface* multiSampled = nullptr;
    u32 textureId = 0;
    u32 type = DDI_TEXTURE_2D;
    u32 size = 0;
    DxTextureRecord* prev = nullptr;  // least recently used first
    DxTextureRecord* next = nullptr;
};

// The Direct3D format of a pixel format (D9FMT_UNKNOWN when none).
u32 IDxTextureGetD3dFormat(u32 format);

// "ARGB 16161616" and "ARGB 2101010" keep blue in their lowest channel in the
// image library and red in the device's formats for them: texels are turned
// around on their way to the device (uploads) and back (read-back, saves).
bool IDxTextureSwapsRedBlue(u32 format);
// Turns width x height pixels (rows pitch bytes apart) of such a format from
// one order to the other; other formats are left alone.
void IDxTextureSwapRedBlue(u32 format, void* bits, u32 pitch, u32 width, u32 height);

void IDxTextureCheckCaps(DxDeviceContext* context);
DxTextureRecord* IDxTextureCreate(DxDeviceContext* context, u32 textureId);
DxTextureRecord* IDxTextureFind(const DxDeviceContext* context, u32 textureId);
void IDxTextureUse(DxDeviceContext* context, DxTextureRecord* record);
// Alt+T: closes an open texture debugger, else opens a new one (dropping a
// closed one) that lists every texture of the context.
void IDxTextureToggleDebugger(DxDeviceContext* context);
void IDxTextureBindSamplers(DxDeviceContext* context, u32 count, const i32* ids);
void IDxTextureUnbindAll(DxDeviceContext* context);
// The surface of level 0 (one reference for the caller); with copy, a render
// target or depth texture is first read back into its staging copy, whose
// surface is returned.
u32 IDxTextureGetSurface(DxDeviceContext* context, u32 textureId, bool copy, bool renderTargetRequired, u32* format,
                         u32* width, u32* height, ID9Surface** surface);
bool IDxTextureGetSize(DxDeviceContext* context, u32 textureId, u32* width, u32* height);
bool IDxTextureIsMultisampled(DxDeviceContext* context, u32 textureId);
void IDxTextureRelease(DxDeviceContext* context, u32 textureId);
void IDxTextureReleaseAll(DxDeviceContext* context, bool final);
void IDxTextureRestoreAll(DxDeviceContext* context);
void IDxTextureSetLevelReduction(DxDeviceContext* context, u32 levels);

u32 IDxTextureBindCommand(DxDeviceContext* context, const DdiCmdBindTexture* cmd);
u32 IDxTexturesNeeded(DxDeviceContext* context, const DdiCmdTexturesNeeded* cmd, u32 recordBytes);
u32 IDxTextureUpdateRegion(DxDeviceContext* context, const DdiCmdTextureUpdate* cmd);
u32 IDxTextureUpdateFaces(DxDeviceContext* context, const DdiCmdTextureState* cmd);

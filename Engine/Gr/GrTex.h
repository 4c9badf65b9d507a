// Texture objects: the small reference-counted CIGrTexture that handles,
// materials, fonts and devices hold, and the shared texture data behind it.
//
// A texture is two objects. CIGrTexture (behind 'grtx' handles) points to one
// CIGrTextureData (GrId.h), a graphics id object of type DDI_ID_TEXTURE that
// the driver interface names by its id. Several textures may share one data
// object; data that may be modified (GR_TEXTURE_ENABLE_MODIFICATION) may have
// many owners, each made private on its first change (IGrTextureMakeUnique).
//
// Everything here runs on the one thread that drives the graphics device; no
// function takes a lock.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Common/MemPool.h"
#include "Engine/Gr/GrId.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Services/Handle/Handle.h"

typedef HHandle HGrTexture;
typedef HHandle HGrTextureCube;

// Texture flags: one word given at creation and kept in the data.
constexpr u32 GR_TEXTURE_AUTOGEN_MIPMAPS      = 0x1;
constexpr u32 GR_TEXTURE_BLIT_SOURCE          = 0x2;
constexpr u32 GR_TEXTURE_CURSOR               = 0x4;
constexpr u32 GR_TEXTURE_HIGH_DETAIL          = 0x8;
constexpr u32 GR_TEXTURE_NO_LOD               = 0x10;
constexpr u32 GR_TEXTURE_DISABLE_MIP_MAPPING  = 0x20;
constexpr u32 GR_TEXTURE_ENABLE_MODIFICATION  = 0x40;
constexpr u32 GR_TEXTURE_NO_DXT1              = 0x80;  // read by the back end only
constexpr u32 GR_TEXTURE_FORCE_MIP_LEVELS     = 0x100;
constexpr u32 GR_TEXTURE_PRELOAD              = 0x200;
constexpr u32 GR_TEXTURE_LOW_RESOLUTION       = 0x400;
constexpr u32 GR_TEXTURE_SCREEN_RESOLUTION    = 0x800;
constexpr u32 GR_TEXTURE_TRANSFER_OWNERSHIP   = 0x1000;
constexpr u32 GR_TEXTURE_MODIFY_SHARED        = 0x2000;
constexpr u32 DDI_TEXTURE_DEPTH               = 0x10000;
constexpr u32 GR_TEXTURE_MULTISAMPLE          = 0x20000;
constexpr u32 DDI_TEXTURE_RENDER_TARGET       = 0x40000;
constexpr u32 DDI_TEXTURE_TRANSFER_DEVICE     = 0x80000;

// The placeholder a texture without pixels shows the driver interface: one
// 4 x 4 "DXT1" block whose eight bytes are all 0xFF (transparent black).
constexpr u32 GR_TEXTURE_PLACEHOLDER_SIZE = 4;
extern const byte g_grTexturePlaceholderBlock[8];

// The flags a data object keeps for the flags it was created with: the
// transfer bit cleared, then the implied bits added. depthImpliesSingle is
// true for 2D data (a depth texture has one level), false for cubes.
u32 IGrTextureNormalizeFlags(u32 flags, bool depthImpliesSingle);

// The levels data keeps when its pixels are set: the requested count with
// GR_TEXTURE_FORCE_MIP_LEVELS, one with GR_TEXTURE_DISABLE_MIP_MAPPING, else
// the full chain; no more than the caller gives when the format has no mip
// generator.
u32 IGrTextureChooseLevels(u32 flags, EGrFormat format, Coord2u dims, bool hasBits, u32 providedLevels,
                           u32 requestedLevels);
// tooSmall when a side is below 4, notPowerOfTwo when a side is not a power
// of two, else null.
const wchar* IGrTextureCheckDims(Coord2u dims, const wchar* tooSmall, const wchar* notPowerOfTwo);

typedef void (*FGrTextureRelease)(CIGrTexture* texture, void* parameter);

class CIGrTexture : public CRefObject {
public:
    explicit CIGrTexture(CIGrTextureData* data) : m_data(data) {}
    // Scripts make and drop these by the thousand, in any order.
    MEM_POOLED_CLASS(CIGrTexture)
    ~CIGrTexture() override;
    // The data object, then (when this owner holds its last reference) what
    // the data's destruction touches.
    void PrefetchRelease(u32 depth) const override;

    CIGrTextureData*  m_data;
    FGrTextureRelease m_releaseCallback = nullptr;
    void*             m_callbackParameter = nullptr;
};

CIGrTexture*     IGrTextureAlloc(CIGrTextureData* data, bool readOnly);
CIGrTextureData* IGrTextureGetData(CIGrTexture* texture);
u32              IGrTextureGetType(CIGrTexture* texture);
bool             IGrTextureIsReady(CIGrTexture* texture);
void             IGrTextureFlush(CIGrTexture* texture);
u32              IGrTextureGetId(CIGrTexture* texture);
void             IGrTextureSetReleaseCallback(CIGrTexture* texture, FGrTextureRelease callback, void* parameter);
bool             IGrTextureSave(CIGrTexture* texture, const wchar* fileName);
void             IGrTextureMakeUnique(CIGrTexture* texture);
u32              IGrTextureGetChangeCount();
float            IGrTextureGetAspect(CIGrTexture* texture, const u32 screenDims[2]);
// The n-th format to try for a format (n = 0 is the format itself);
// GR_FORMATS when the candidates are exhausted.
u32              IGrTextureGetFallbackFormat(u32 n, u32 format);

// The texture behind a handle (asserts "texturePtr" for a handle that names
// none) and a new handle on a texture (one more reference).
CIGrTexture* IGrTextureFromHandle(HGrTexture handle);
HGrTexture   IGrTextureMakeHandle(CIGrTexture* texture, bool cube = false);
HGrTexture   GrTextureDuplicate(HGrTexture handle);

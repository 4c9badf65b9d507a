// 2D texture data: the CPU image block, its description, the owners, the
// file record of a texture opened by name, and the queue of pending
// modifications. Creation from pixels, render targets and depth textures;
// the up-calls through which a driver pulls pixels; how the data tells the
// devices that their copy is stale (a whole-texture release, or a changed
// rectangle collected until the next queue flush).
//
// Modifications (GrTexMod.cpp), files (GrTexFile.cpp) and sheets
// (GrSheet.cpp) share this data class.
#pragma once

#include "Core/Collections/List.h"
#include "Core/Common/MemPool.h"
#include "Engine/Gr/GrTex.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Services/Math/Math.h"

class CIGrTexture2dFile;
struct CIGrTexture2dMod;

// A record's place in one party's queue.
struct GrTexture2dModLink {
    class CIGrTexture2dData* data = nullptr;
    CIGrTexture2dMod*        prev = nullptr;
    CIGrTexture2dMod*        next = nullptr;
};

class CIGrTexture2dData : public CIGrTextureData {
public:
    explicit CIGrTexture2dData(u32 flags);
    // Scripts make and drop these by the thousand, in any order.
    MEM_POOLED_CLASS(CIGrTexture2dData)
    ~CIGrTexture2dData() override;
    // Its own lines, then its pixels' block, file record, id entry and list
    // neighbours, then the heap block after its pixels.
    void PrefetchRelease(u32 depth) const override;

    // The data interface.
    void AddOwner(CIGrTexture* texture, bool readOnly) override;
    void RemoveOwner(CIGrTexture* texture) override;
    void DiscardBits() override;
    CIGrTextureData* Clone(u32 flags) override;
    void Flush() override;
    void GetInfo(u32 dims[2], u32* levelCount, u32* flags) override;
    u32  GetFlags() override { return m_flags; }
    u32  GetFormat() override;
    u32  GetType() override { return DDI_TEXTURE_2D; }
    bool IsReady() override { return m_ready && !m_modHead; }
    bool ReleaseFile() override;
    bool SaveToFile(const wchar* fileName) override;

    // The message format for a size that a texture cannot have (below 4, or
    // not a power of two), with one %s for the texture's name; null when the
    // size is fine.
    static const wchar* CheckDimsError(Coord2u dims);

    // Sets the pixels, once. bits may be null (a render target, a blank
    // texture); with transfer the block is adopted when its layout is valid,
    // else copied and freed. Returns false when the pixels were refused (a
    // cursor of the wrong size).
    bool SetBits(ImgMemBlock bits, EGrFormat format, Coord2u dims, u32 providedLevels, u32 requestedLevels,
                 bool transfer, bool* transferRejected);
    // The error placeholder: valid cleared, the 4 x 4 "DXT1" block set.
    void SetPlaceholder();

    bool IsRenderTarget() const { return m_flags & DDI_TEXTURE_RENDER_TARGET; }
    bool IsRenderTargetOrDepth() const { return m_flags & (DDI_TEXTURE_RENDER_TARGET | DDI_TEXTURE_DEPTH); }

    // Device synchronisation.
    void NotifyRelease();                       // whole texture
    void NotifyChangedRect(const Rect4u& rect); // a rectangle of level 0
    void NotifyChangedAll();                    // the whole level-0 rectangle

    // Files (GrTexFile.cpp).
    void SetFile(CIGrTexture2dFile* file);
    void AddFlags(u32 flags);
    void Reload(bool block);
    void FinishRead();                          // a read in flight, finished now
    void StartReloadIfDropped();                // the CPU copy was dropped: read the file again
    bool IsReadInFlight() const;

    ImgMemBlock        m_bits = nullptr;
    Coord2u            m_dims = {0, 0};
    Rect4u             m_dirty = {0, 0, 0, 0};
    CIGrTexture2dFile* m_file = nullptr;
    u32                m_flags;
    u32                m_format = GR_FORMATS;
    u32                m_levels = 0;
    bool               m_ready = false;
    bool               m_releasePending = false;
    bool               m_valid = true;
    CIGrTexture2dMod*  m_modHead = nullptr;
    CIGrTexture2dMod*  m_modTail = nullptr;
    TLink<CIGrTexture2dData> m_modListLink;
    TLink<CIGrTexture2dData> m_changedLink;

    static u32 s_textureCount;
};

// Creation. The handle forms return 'grtx' handles.
HGrTexture   GrTextureCreate(ImgMemBlock bits, EGrFormat format, Coord2u dims, u32 levels, u32 flags);
CIGrTexture* IGrTextureCreate(ImgMemBlock bits, EGrFormat format, Coord2u dims, u32 levels, u32 flags);
HGrTexture   GrTextureCreateBlank(EGrFormat format, Coord2u dims, u32 levels, u32 flags);
HGrTexture   GrTextureCreateDepth(Coord2u dims);
HGrTexture   GrTextureCreateRenderTarget(Coord2u dims, EGrFormat format, u32 flags, bool multisample);
HGrTexture   GrTextureCreateRenderTargetRgb(Coord2u dims, bool alpha);
void         GrTextureUpdateRenderTarget(HGrTexture handle, Coord2u dims, EGrFormat format);
bool         GrTextureSave(HGrTexture handle, const wchar* fileName);
// Whether a texture was made to be drawn into: a colour render target
// (GrTextureCreateRenderTarget), a depth texture (GrTextureCreateDepth).
bool         GrTextureIsRenderTarget(HGrTexture handle);
bool         GrTextureIsDepth(HGrTexture handle);
// The 2D data behind a texture (asserts that it is 2D).
CIGrTexture2dData* IGrTexture2dGetData(CIGrTexture* texture);

// Up-calls of the driver interface (entries 28 and 29 of the table).
void DdiTextureBlt(u32 textureId, void* bits, u32 format, u32 pitch, u32 level);
void DdiTextureBltRect(u32 textureId, void* const* levelBits, u32 format, const u32 position[2], const u32 dims[2],
                       const u32* levelPitches, const u32 rect[4], u32 levelCount);

// Files (GrTexFile.cpp): a record freed with its data, and the pump of the
// files waiting to be decoded.
void IGrTexture2dFileDelete(CIGrTexture2dFile* file);
void IGrTexture2dPumpPending();

// End-of-frame and flush hooks of the device.
void IGrTexture2dBeginFrame();
void IGrTexture2dNotifyChanged();
void IGrTexture2dPumpFrame();

// Modifications (GrTexMod.cpp).
void IGrTexture2dSetModificationBudget(bool limited);
u32  IGrTexture2dGetModificationCost();
void IGrTexture2dApplyModifications(CIGrTexture2dData* data, bool force);
void IGrTexture2dDropQueue(CIGrTexture2dData* data);  // destructor: every record of the queue
void IGrTexture2dDropOwnChanges(CIGrTexture2dData* data);  // the last owner leaves
void IGrTexture2dModPump();
u32  IGrTexture2dGetModifyListCount();

void GrTextureAddLevel(HGrTexture handle, EGrFormat format, Coord2u dims, const void* bits);
void GrTextureAdjust(HGrTexture handle, float brightness, float contrast, float hue, float saturation, float value);
void GrTextureAdjustRgb(HGrTexture handle, float v0, float v1, float v2, float v3);
void GrTextureFlip(HGrTexture handle, u32 flags);
void GrTextureScaleRgb(HGrTexture handle, float r, float g, float b);
void GrTextureRemoveLevel(HGrTexture handle, bool notify);
void GrTextureUnpackAlpha(HGrTexture handle, bool upper);
void GrTextureBlt(HGrTexture dest, u32 x, u32 y, HGrTexture source, const Rect4u& sourceRect, u32 sourceLevel,
                  u32 bltFlags);
void GrTextureBltAll(HGrTexture dest, u32 x, u32 y, HGrTexture source, u32 bltFlags);
u32  GrTextureSampleAlpha(HGrTexture handle, float u, float v, u32 level);

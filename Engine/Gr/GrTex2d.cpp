// 2D texture data: construction, pixels, creation functions, the queries the
// driver interface answers from it, the pixel up-calls and the stale-copy
// notices to the devices.
#include "Engine/Gr/GrTex2d.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgDxt.h"
#include "Engine/Gr/Img/ImgMip.h"

// Keeps the CPU copy of a 2D texture's pixels and the devices' copies in step with it. The
// creation functions build a data object, give it pixels or just a description through SetBits,
// and wrap it in a texture. The driver then pulls: GetInfo and GetFormat describe the image and
// the two blit up-calls copy it out. Changes reach the devices by two routes: a whole release,
// latched by m_releasePending until the next GetInfo, or a rectangle that waits on a shared list
// until IGrTexture2dNotifyChanged drains it. Data that lacks its CPU copy and is no drawing target
// is described as a DXT1 placeholder.
u32 CIGrTexture2dData::s_textureCount = 0;

// Data whose changed rectangle waits for the next queue flush.
static TList<CIGrTexture2dData>& ChangedList() {
    // Threaded through m_changedLink, so a data object is on the list at most once, however many
    // rectangles it collects. As a function static it is built on the first call, whatever the
    // order of the static initialisers.
    static TList<CIGrTexture2dData> s_list(LIST_LINK_OFFSET(CIGrTexture2dData, m_changedLink));
    return s_list;
}

CIGrTexture2dData::CIGrTexture2dData(u32 flags) : m_flags(IGrTextureNormalizeFlags(flags, true)) {
    ++s_textureCount;
}

CIGrTexture2dData::~CIGrTexture2dData() {
    // The pixels' block, the id's table entry and the list neighbours are
    // reached one after the other below (the free, the id's release, the
    // unlinks); textures dropped in a random order find them far from the
    // last ones, so all are asked for at once here (a batch of closes asked
    // already).
    PrefetchRelease(1);
    // Queued modifications go first, while the pixels and the list links are still intact.
    IGrTexture2dDropQueue(this);
    if (m_bits)
        ImgMemFree(m_bits);
    if (m_file)
        IGrTexture2dFileDelete(m_file);
    ASSERTMSG(s_textureCount, "s_textureCount");
    --s_textureCount;
    // Data can die with a rectangle still waiting. Off the list, it can no longer be reached by
    // IGrTexture2dNotifyChanged.
    m_modListLink.Unlink();
    m_changedLink.Unlink();
}

// Each depth reads memory that the depth before it asked for: 1 follows the object's own members,
// 2 reads the size in the header of the pixels' block. Call them in rising order, with other work
// in between, or the reads stall on the misses they are meant to hide. No state changes.
void CIGrTexture2dData::PrefetchRelease(u32 depth) const {
    if (!depth) {
        IGrPrefetchRest(this, sizeof(*this));
    } else if (depth == 1) {
        IGrPrefetchBlock(m_bits);
        if (m_bits)  // the heap's words of the block, just ahead of it
            __builtin_prefetch(reinterpret_cast<const byte*>(m_bits) - 2 * MEM_HEAP_WORD, 1);
        IGrPrefetchBlock(m_file);
        PrefetchId();
        m_modListLink.PrefetchNeighbours(LIST_LINK_OFFSET(CIGrTexture2dData, m_modListLink));
        m_changedLink.PrefetchNeighbours(LIST_LINK_OFFSET(CIGrTexture2dData, m_changedLink));
    } else if (depth == 2 && m_bits) {
        // The heap's free of the pixels' block reads the block after it (to
        // merge a free neighbour), found from the size in the block's own
        // header, which the step before asked for.
        if (const std::size_t size = MemHeapBlockSize(m_bits))
            __builtin_prefetch(reinterpret_cast<const byte*>(m_bits) + size - MEM_HEAP_WORD, 1);
    }
}

const wchar* CIGrTexture2dData::CheckDimsError(Coord2u dims) {
    return IGrTextureCheckDims(dims, u"Texture '%s' dimensions too small", u"Texture '%s' dimensions not a power of two");
}

// ---------------------------------------------------------------------------
// Pixels
// ---------------------------------------------------------------------------

bool CIGrTexture2dData::SetBits(ImgMemBlock bits, EGrFormat format, Coord2u dims, u32 providedLevels,
                                u32 requestedLevels, bool transfer, bool* transferRejected) {
    // A second call would lose the block already held, so the pixels can be set only while there
    // are none.
    ASSERTMSG(!m_bits, "!m_bits");
    if (transferRejected)
        *transferRejected = false;
    // A refused cursor leaves format, size and readiness as they were. The block is still freed
    // when transfer is set, because ownership passed to this call whatever its result.
    if ((m_flags & GR_TEXTURE_CURSOR) && (dims.x != 32 || dims.y != 32)) {
        LogPrintf(LOG_ERROR, "Cursor dimensions must be %ux%u\n", 32u, 32u);
        if (bits && transfer)
            ImgMemFree(bits);
        return false;
    }
    // The final level count is needed before adoption is judged: the block must be laid out for
    // the levels the texture will have, not just for those provided. With 1 level provided and 7
    // chosen, a block valid for 1 level only is copied instead.
    const u32 levels = IGrTextureChooseLevels(m_flags, format, dims, bits != nullptr, providedLevels, requestedLevels);
    bool adopt = false;
    if (bits && transfer) {
        adopt = ImgMemIsValid(bits, format, dims, levels, nullptr);
        if (transferRejected)
            *transferRejected = !adopt;
    }
    m_format = format;
    m_dims = dims;
    m_levels = levels;
    if (adopt) {
        m_bits = bits;
    } else if (bits && !IsRenderTargetOrDepth()) {
        m_bits = ImgMemAlloc(format, dims, levels, nullptr);
        ASSERTMSG(m_bits, "m_bits");
        // Copies the smaller of the two counts. With 3 levels provided and 7 chosen, levels 0 to 2
        // are copied and the mip generator below is asked for 3 to 6; with 7 provided and 3
        // chosen, 3 are copied and none generated.
        const u32 copy = providedLevels < levels ? providedLevels : levels;
        ImgBlt(m_bits, nullptr, format, nullptr, bits, nullptr, format, nullptr, dims, copy, 0, nullptr);
    }
    // The rejected block is freed only here, after the blit above has read from it.
    if (bits && transfer && !adopt)
        ImgMemFree(bits);
    if (m_bits && providedLevels && providedLevels < levels)
        ImgMipGenerate(m_bits, format, dims, nullptr, providedLevels, levels);
    m_ready = true;
    NotifyRelease();
    // Modifications may have been queued while the pixels were still awaited. They are not forced
    // here; Flush forces what remains in the queue.
    if (m_modHead)
        IGrTexture2dApplyModifications(this, false);
    return true;
}

void CIGrTexture2dData::SetPlaceholder() {
    m_valid = false;
    // A 4 x 4 DXT1 image is a single 8-byte block. SetBits is called without transfer and makes
    // its own copy, so a stack array is enough.
    byte block[8];
    MemCopy(block, g_grTexturePlaceholderBlock, sizeof(block));
    byte* level = block;
    // The flags change only for the SetBits call. With the cursor flag left on, the 4 x 4 size
    // would fail the 32 x 32 test and no placeholder would be set. Restoring them lets GetInfo
    // report what the texture was created with.
    const u32 saved = m_flags;
    // The placeholder has one level whatever the texture asked for.
    m_flags = (m_flags & ~(GR_TEXTURE_FORCE_MIP_LEVELS | GR_TEXTURE_CURSOR)) | GR_TEXTURE_DISABLE_MIP_MAPPING;
    SetBits(&level, GR_FORMAT_DXT1, Coord2u{4, 4}, 1, 1, false, nullptr);
    m_flags = saved;
}

// ---------------------------------------------------------------------------
// Device synchronisation
// ---------------------------------------------------------------------------

void CIGrTexture2dData::NotifyRelease() {
    // One release covers all changes until a device asks for the texture again; GetInfo clears the
    // latch.
    if (m_releasePending)
        return;
    m_releasePending = true;
    // The whole texture will be fetched anew, so a rectangle still waiting has nothing to add.
    m_changedLink.Unlink();
    // Without an id there is no one to tell, but the latch stays set, so changed rectangles are
    // ignored until the first GetInfo.
    if (m_id != DDI_INVALID_ID)
        GrIdNotifyRelease(DDI_ID_TEXTURE, u32(m_id));
}

void CIGrTexture2dData::NotifyChangedRect(const Rect4u& rect) {
    // A pending release already makes the devices fetch everything, this rectangle included.
    if (m_releasePending)
        return;
    if (m_changedLink.IsLinked()) {
        // Grows the waiting rectangle to the bounding box of both. (0,0)-(8,8) joined with
        // (32,16)-(40,24) gives (0,0)-(40,24), so unchanged pixels between them are sent too.
        m_dirty.x0 = rect.x0 < m_dirty.x0 ? rect.x0 : m_dirty.x0;
        m_dirty.y0 = rect.y0 < m_dirty.y0 ? rect.y0 : m_dirty.y0;
        m_dirty.x1 = rect.x1 > m_dirty.x1 ? rect.x1 : m_dirty.x1;
        m_dirty.y1 = rect.y1 > m_dirty.y1 ? rect.y1 : m_dirty.y1;
    } else {
        m_dirty = rect;
        ChangedList().LinkTail(this);
    }
}

void CIGrTexture2dData::NotifyChangedAll() { NotifyChangedRect(Rect4u{0, 0, m_dims.x, m_dims.y}); }

void IGrTexture2dNotifyChanged() {
    // Takes the head until the list is empty. Each entry is unlinked before its notice goes out,
    // so a change reported during the notice links the data again and this loop picks it up.
    while (CIGrTexture2dData* data = ChangedList().Head()) {
        ChangedList().Unlink(data);
        const u32 region[4] = {data->m_dirty.x0, data->m_dirty.y0, data->m_dirty.x1, data->m_dirty.y1};
        GrIdNotifyTextureUpdate(u32(data->m_id), region);
    }
}

// ---------------------------------------------------------------------------
// The data interface
// ---------------------------------------------------------------------------

void CIGrTexture2dData::AddOwner(CIGrTexture* texture, bool readOnly) {
    CIGrTextureData::AddOwner(texture, readOnly);
}

void CIGrTexture2dData::RemoveOwner(CIGrTexture* texture) {
    ASSERTMSG(m_ownerCount, "m_ownerCount");
    // Tested before the base class removes the owner, so a count of 1 means that the last one is
    // leaving.
    if (m_ownerCount == 1)
        IGrTexture2dDropOwnChanges(this);
    CIGrTextureData::RemoveOwner(texture);
}

void CIGrTexture2dData::DiscardBits() {
    // The asserts state when the CPU copy may go: no modification waits for it, neither blits nor
    // modifications may need it later, and a file record exists to read it from again. Size,
    // format and level count stay, and StartReloadIfDropped brings the pixels back.
    ASSERTMSG(!m_modHead, "!m_modHead");
    ASSERTMSG(m_flags & DDI_TEXTURE_TRANSFER_DEVICE, "m_flags & DDI_TEXTURE_TRANSFER_DEVICE");
    ASSERTMSG(!(m_flags & (GR_TEXTURE_BLIT_SOURCE | GR_TEXTURE_ENABLE_MODIFICATION)),
              "!(m_flags & (GR_TEXTURE_BLIT_SOURCE | GR_TEXTURE_ENABLE_MODIFICATION))");
    ASSERTMSG(m_file, "m_file");
    if (m_bits) {
        ImgMemFree(m_bits);
        m_bits = nullptr;
    }
}

void CIGrTexture2dData::Flush() {
    // The read comes first, since the modifications work on the pixels it delivers.
    if (!m_ready)
        FinishRead();
    if (m_modHead)
        IGrTexture2dApplyModifications(this, true);
}

void CIGrTexture2dData::GetInfo(u32 dims[2], u32* levelCount, u32* flags) {
    // Finishing a read or a modification can change the size and level count, so this happens
    // before they are reported.
    if (m_modHead || !m_ready)
        Flush();
    // The device is about to take the current state, so later changes must be announced again.
    // Cleared after Flush, because a read that ends in SetBits sets the latch.
    m_releasePending = false;
    StartReloadIfDropped();
    *flags = m_flags;
    // The same test as in GetFormat, so that size, level count and format together describe either
    // the real image or the placeholder.
    if (!m_bits && !IsRenderTargetOrDepth()) {
        dims[0] = dims[1] = GR_TEXTURE_PLACEHOLDER_SIZE;
        *levelCount = 1;
        return;
    }
    dims[0] = m_dims.x;
    dims[1] = m_dims.y;
    *levelCount = m_levels;
}

u32 CIGrTexture2dData::GetFormat() {
    StartReloadIfDropped();
    if (!m_bits && !IsRenderTargetOrDepth())
        return GR_FORMAT_DXT1;
    return m_format;
}

bool CIGrTexture2dData::SaveToFile(const wchar* fileName) {
    // Nothing to write without a CPU copy (a render target, or a copy the
    // device took over).
    if (!m_bits)
        return false;
    return GrImageWriteFile(fileName, m_bits, nullptr, EGrFormat(m_format), m_dims, m_levels) != 0;
}

CIGrTexture2dData* IGrTexture2dGetData(CIGrTexture* texture) {
    ASSERTMSG(texture->m_data->GetType() == DDI_TEXTURE_2D, "IGrTextureGetType(texturePtr) == DDI_TEXTURE_2D");
    return static_cast<CIGrTexture2dData*>(texture->m_data);
}

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

static void CheckCreateArguments(ImgMemBlock bits, EGrFormat format, Coord2u dims, u32 levels) {
    ASSERTMSG(bits, "bits");
    ASSERTMSG(u32(format) < GR_FORMATS, "format < GR_FORMATS");
    ASSERTMSG(!(ImgFmtClassify(format) & IMG_FMT_PALETTED), "!(ImgFmtClassify(format) & IMG_FMT_PALETTED)");
    ASSERTMSG(!CIGrTexture2dData::CheckDimsError(dims), "!CIGrTexture2dData::CheckDimsError(dims)");
    ASSERTMSG(levels, "levels");
}

static CIGrTexture* CreateFromBits(ImgMemBlock bits, EGrFormat format, Coord2u dims, u32 levels, u32 flags,
                                   const wchar* warning) {
    CheckCreateArguments(bits, format, dims, levels);
    auto* data = new CIGrTexture2dData(flags);
    bool rejected = false;
    data->SetBits(bits, format, dims, levels, levels, (flags & GR_TEXTURE_TRANSFER_OWNERSHIP) != 0, &rejected);
    // A rejected transfer is no failure: SetBits has copied the pixels and freed the block. The
    // caller must not touch the block afterwards in either case.
    if (rejected)
        GrLogThrottled(__FILE__, __LINE__, warning, dims.x, dims.y, levels);
    // Read-only unless modification was asked for.
    return IGrTextureAlloc(data, !(flags & GR_TEXTURE_ENABLE_MODIFICATION));
}

HGrTexture GrTextureCreate(ImgMemBlock bits, EGrFormat format, Coord2u dims, u32 levels, u32 flags) {
    CIGrTexture* texture = CreateFromBits(
        bits, format, dims, levels, flags, u"GrTextureCreate(): Transfer of texture ownership rejected (%ux%u, %u levels)");
    return IGrTextureMakeHandle(texture);
}

CIGrTexture* IGrTextureCreate(ImgMemBlock bits, EGrFormat format, Coord2u dims, u32 levels, u32 flags) {
    CIGrTexture* texture = CreateFromBits(
        bits, format, dims, levels, flags, u"IGrTextureCreate(): Transfer of texture ownership rejected (%ux%u, %u levels)");
    // No handle is made here, so the caller gets a reference of its own and has to release it.
    texture->AddRef();
    return texture;
}

static HGrTexture CreateEmpty(EGrFormat format, Coord2u dims, u32 levels, u32 flags) {
    auto* data = new CIGrTexture2dData(flags);
    // Null pixels and 0 provided levels: SetBits records only the format, size and chosen level
    // count, and marks the data ready.
    data->SetBits(nullptr, format, dims, 0, levels, false, nullptr);
    return IGrTextureMakeHandle(IGrTextureAlloc(data, false));
}

HGrTexture GrTextureCreateBlank(EGrFormat format, Coord2u dims, u32 levels, u32 flags) {
    ASSERTMSG(u32(format) < GR_FORMATS, "format < GR_FORMATS");
    ASSERTMSG(!(ImgFmtClassify(format) & IMG_FMT_PALETTED), "!(ImgFmtClassify(format) & IMG_FMT_PALETTED)");
    ASSERTMSG(!CIGrTexture2dData::CheckDimsError(dims), "!CIGrTexture2dData::CheckDimsError(dims)");
    // A level count may be given only together with the force flag; 0 leaves the choice to
    // IGrTextureChooseLevels.
    ASSERTMSG(!levels || (flags & GR_TEXTURE_FORCE_MIP_LEVELS), "!levels || (flags & GR_TEXTURE_FORCE_MIP_LEVELS)");
    return CreateEmpty(format, dims, levels, flags | GR_TEXTURE_ENABLE_MODIFICATION);
}

HGrTexture GrTextureCreateDepth(Coord2u dims) {
    return CreateEmpty(GR_FORMAT_DEPTH_24, dims, 1,
                       DDI_TEXTURE_DEPTH | GR_TEXTURE_PRELOAD | GR_TEXTURE_DISABLE_MIP_MAPPING | GR_TEXTURE_NO_LOD);
}

HGrTexture GrTextureCreateRenderTarget(Coord2u dims, EGrFormat format, u32 flags, bool multisample) {
    constexpr u32 validFlags =
        GR_TEXTURE_AUTOGEN_MIPMAPS | GR_TEXTURE_NO_LOD | GR_TEXTURE_PRELOAD | GR_TEXTURE_SCREEN_RESOLUTION;
    // Callers may pass only these flags. The target flag is added below and multisampling comes
    // from its own parameter, so passing either as a flag asserts.
    ASSERTMSG(!(flags & ~validFlags), "!(flags & ~validFlags)");
    flags |= DDI_TEXTURE_RENDER_TARGET | GR_TEXTURE_FORCE_MIP_LEVELS | GR_TEXTURE_NO_LOD;
    if (multisample)
        flags |= GR_TEXTURE_MULTISAMPLE;
    return CreateEmpty(format, dims, 1, flags);
}

HGrTexture GrTextureCreateRenderTargetRgb(Coord2u dims, bool alpha) {
    return GrTextureCreateRenderTarget(dims, alpha ? GR_FORMAT_ARGB_8888 : GR_FORMAT_XRGB_8888, 0, false);
}

void GrTextureUpdateRenderTarget(HGrTexture handle, Coord2u dims, EGrFormat format) {
    CIGrTexture* texture = IGrTextureFromHandle(handle);
    ASSERTMSG(IGrTextureGetType(texture) == DDI_TEXTURE_2D, "IGrTextureGetType(texturePtr) == DDI_TEXTURE_2D");
    auto* data = static_cast<CIGrTexture2dData*>(texture->m_data);
    ASSERTMSG(data->GetFlags() & DDI_TEXTURE_RENDER_TARGET, "data->GetFlags() & DDI_TEXTURE_RENDER_TARGET");
    // Only the description changes, as a render target has no copied pixels to resize. The release
    // makes the devices drop their surface and ask for the new size and format; the level count
    // stays.
    data->m_dims = dims;
    data->m_format = format;
    GrIdNotifyRelease(DDI_ID_TEXTURE, u32(data->m_id));
}

bool GrTextureSave(HGrTexture handle, const wchar* fileName) {
    return IGrTextureSave(IGrTextureFromHandle(handle), fileName);
}

bool GrTextureIsRenderTarget(HGrTexture handle) {
    CIGrTexture* texture = IGrTextureFromHandle(handle);
    // The type is tested first: a cube texture gives false even when its data carries the render
    // target flag.
    return IGrTextureGetType(texture) == DDI_TEXTURE_2D && (texture->m_data->GetFlags() & DDI_TEXTURE_RENDER_TARGET);
}

bool GrTextureIsDepth(HGrTexture handle) {
    CIGrTexture* texture = IGrTextureFromHandle(handle);
    return IGrTextureGetType(texture) == DDI_TEXTURE_2D && (texture->m_data->GetFlags() & DDI_TEXTURE_DEPTH);
}

// ---------------------------------------------------------------------------
// Pixel up-calls
// ---------------------------------------------------------------------------

static CIGrTexture2dData* Lookup2d(u32 textureId) {
    // The id must belong to a live texture, since the object is used straight away.
    auto* data = static_cast<CIGrTextureData*>(IGrIdObjectFromId(DDI_ID_TEXTURE, textureId));
    ASSERTMSG(data->GetType() == DDI_TEXTURE_2D, "data.GetType() == DDI_TEXTURE_2D");
    return static_cast<CIGrTexture2dData*>(data);
}

void DdiTextureBlt(u32 textureId, void* bits, u32 format, u32 pitch, u32 level) {
    CIGrTexture2dData* data = Lookup2d(textureId);
    // A dropped copy is requested again but may not have arrived by the next line, in which case
    // the placeholder is handed out.
    data->StartReloadIfDropped();
    const byte* sourceLevel;
    EGrFormat sourceFormat;
    Coord2u dims;
    if (data->m_bits) {
        ASSERTMSG(level < data->m_levels, "level < m_levels");
        sourceLevel = data->m_bits[level];
        sourceFormat = EGrFormat(data->m_format);
        dims = ImgCalcLevelDims(data->m_dims, level);
    } else {
        sourceLevel = g_grTexturePlaceholderBlock;
        sourceFormat = GR_FORMAT_DXT1;
        dims = ImgCalcLevelDims(Coord2u{4, 4}, level);
    }
    // ImgBlt takes arrays of level pointers. The address of one pointer with a count of 1 copies
    // just this level, with dims already reduced to its size.
    byte* destLevel = static_cast<byte*>(bits);
    u32 passes = 1;
    ImgBlt(&destLevel, nullptr, EGrFormat(format), &pitch, &sourceLevel, nullptr, sourceFormat, nullptr, dims, 1, 0,
           &passes);
    // More than one pass means that no single blitter joins the two formats; the copy is done, but
    // slowly enough to be worth a warning.
    if (passes > 1)
        ImgBltWarnNoBlitter(__FILE__, __LINE__, u"DdiTextureBlt()", EGrFormat(format), sourceFormat, 0);
}

void DdiTextureBltRect(u32 textureId, void* const* levelBits, u32 format, const u32 position[2], const u32 dims[2],
                       const u32* levelPitches, const u32 rect[4], u32 levelCount) {
    // An update for a texture that has since gone is ignored.
    if (!IdMgrIsValid(DDI_ID_TEXTURE, textureId))
        return;
    CIGrTexture2dData* data = Lookup2d(textureId);
    data->StartReloadIfDropped();
    // No placeholder here, unlike DdiTextureBlt: the rectangle refers to the real image, so the
    // destination is left untouched.
    if (!data->m_bits)
        return;
    // The caller may have more levels than the data; the extra ones are not written.
    const u32 levels = levelCount < data->m_levels ? levelCount : data->m_levels;
    const Rect4u sourceRect{rect[0], rect[1], rect[2], rect[3]};
    u32 passes = 1;
    ImgBltRect(reinterpret_cast<byte* const*>(levelBits), nullptr, EGrFormat(format), Coord2u{position[0], position[1]},
               Coord2u{dims[0], dims[1]}, levelPitches, data->m_bits, nullptr, EGrFormat(data->m_format), sourceRect,
               data->m_dims, nullptr, levels, 0, &passes);
    if (passes > 1)
        ImgBltWarnNoBlitter(__FILE__, __LINE__, u"DdiTextureBlt()", EGrFormat(format), EGrFormat(data->m_format), 0);
}

// ---------------------------------------------------------------------------
// Frame hooks
// ---------------------------------------------------------------------------

void IGrTexture2dPumpFrame() {
    // Files before modifications, so that pixels decoded in this frame can have their queued
    // modifications applied in the same frame.
    IGrTexture2dPumpPending();
    IGrTexture2dModPump();
}

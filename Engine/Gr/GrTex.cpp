// Texture objects, the owner rules of texture data, copy-on-write, aspect
// ratio and the fallback-format ladder.
#include "Engine/Gr/GrTex.h"

#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgMip.h"
#include "Services/Math/Math.h"

// Implements textures as small owners that reach their shared CIGrTextureData through m_data.
// AddOwner and RemoveOwner keep that data's owner count and references in step, from
// IGrTextureAlloc to the destructor. IGrTextureMakeUnique swaps m_data for a clone; handles name
// the texture and not the data, so they stay valid across the swap. The rest works out flags,
// level counts, size checks and substitute formats.
const byte g_grTexturePlaceholderBlock[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

static u32 s_textureChangeCount = 0;

u32 IGrTextureNormalizeFlags(u32 flags, bool depthImpliesSingle) {
    flags &= ~GR_TEXTURE_TRANSFER_OWNERSHIP;
    // The order of the steps matters, since each may set the bit the next one tests:
    // GR_TEXTURE_CURSOR alone, 0x4, becomes 0x34.
    u32 single = GR_TEXTURE_CURSOR | DDI_TEXTURE_RENDER_TARGET;
    if (depthImpliesSingle)
        single |= DDI_TEXTURE_DEPTH;
    if (flags & single)
        flags |= GR_TEXTURE_DISABLE_MIP_MAPPING;
    if (flags & GR_TEXTURE_DISABLE_MIP_MAPPING)
        flags |= GR_TEXTURE_NO_LOD;
    if (flags & GR_TEXTURE_ENABLE_MODIFICATION)
        flags |= GR_TEXTURE_BLIT_SOURCE;
    return flags;
}

u32 IGrTextureChooseLevels(u32 flags, EGrFormat format, Coord2u dims, bool hasBits, u32 providedLevels,
                           u32 requestedLevels) {
    u32 levels;
    if (requestedLevels && (flags & GR_TEXTURE_FORCE_MIP_LEVELS))
        levels = requestedLevels;
    else if (flags & GR_TEXTURE_DISABLE_MIP_MAPPING)
        levels = 1;
    else
        levels = ImgCalcLevelCount(dims);
    // Without a mip generator for the format missing levels cannot be made, so 4 given levels cut
    // a chain of 9 to 4; with one the chain stays at 9.
    if (hasBits && providedLevels && providedLevels < levels && !ImgMipRegistryFind(format))
        levels = providedLevels;
    return levels;
}

const wchar* IGrTextureCheckDims(Coord2u dims, const wchar* tooSmall, const wchar* notPowerOfTwo) {
    // The size test comes first, so a side of 0 counts as too small; 6 x 8 passes it and then
    // fails as no power of two.
    if (dims.x < 4 || dims.y < 4)
        return tooSmall;
    if (!MathIsPow2(dims.x) || !MathIsPow2(dims.y))
        return notPowerOfTwo;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Owner rules shared by both data kinds
// ---------------------------------------------------------------------------

void CIGrTextureData::AddOwner(CIGrTexture* texture, bool readOnly) {
    // Data that cannot be modified takes a single owner, which is why GrTextureDuplicate shares
    // the texture itself in that case.
    if (!(GetFlags() & GR_TEXTURE_ENABLE_MODIFICATION))
        ASSERTMSG(!m_ownerCount, "!m_ownerCount");
    if (readOnly) {
        ASSERTMSG(!m_readOnlyTexture, "!m_readOnlyTexture");
        m_readOnlyTexture = texture;
    }
    AddRef();
    ++m_ownerCount;
}

void CIGrTextureData::RemoveOwner(CIGrTexture* texture) {
    ASSERTMSG(m_ownerCount, "m_ownerCount");
    --m_ownerCount;
    if (m_readOnlyTexture == texture)
        m_readOnlyTexture = nullptr;
    // Releasing comes last, as it may destroy this object.
    Release();
}

// Base version for data kinds without a copy. IGrTextureMakeUnique uses the result directly, so a
// kind that reaches it must override this.
CIGrTextureData* CIGrTextureData::Clone(u32) {
    ASSERTMSG(false, "Clone of this texture kind is not supported");
    return nullptr;
}

bool CIGrTextureData::SaveToFile(const wchar*) { return false; }

// ---------------------------------------------------------------------------
// CIGrTexture
// ---------------------------------------------------------------------------

CIGrTexture::~CIGrTexture() {
    // The callback runs while the data is still owned, so it can read m_data, but it must not keep
    // the texture pointer.
    if (m_releaseCallback)
        m_releaseCallback(this, m_callbackParameter);
    m_data->RemoveOwner(this);
    ASSERTMSG(!GetRefCount(), "!m_refCount");
}

void CIGrTexture::PrefetchRelease(u32 depth) const {
    // Depth 0 fetches the data block whose reference count depth 1 then reads; going deeper pays
    // off only when this release would destroy the data.
    if (!depth)
        IGrPrefetchBlock(m_data);
    else if (m_data->GetRefCount() == 1)
        m_data->PrefetchRelease(depth - 1);
}

CIGrTexture* IGrTextureAlloc(CIGrTextureData* data, bool readOnly) {
    ASSERTMSG(data, "data");
    auto* texture = new CIGrTexture(data);
    data->AddOwner(texture, readOnly);
    return texture;
}

CIGrTextureData* IGrTextureGetData(CIGrTexture* texture) { return texture->m_data; }
u32 IGrTextureGetType(CIGrTexture* texture) { return texture->m_data->GetType(); }
bool IGrTextureIsReady(CIGrTexture* texture) { return texture->m_data->IsReady(); }
void IGrTextureFlush(CIGrTexture* texture) { texture->m_data->Flush(); }
u32 IGrTextureGetId(CIGrTexture* texture) { return u32(texture->m_data->m_id); }

void IGrTextureSetReleaseCallback(CIGrTexture* texture, FGrTextureRelease callback, void* parameter) {
    texture->m_releaseCallback = callback;
    texture->m_callbackParameter = parameter;
}

bool IGrTextureSave(CIGrTexture* texture, const wchar* fileName) {
    texture->m_data->Flush();
    return texture->m_data->SaveToFile(fileName);
}

void IGrTextureMakeUnique(CIGrTexture* texture) {
    CIGrTextureData* data = texture->m_data;
    // A true result leaves the texture on its present data object, with no clone and no new change
    // count.
    if (data->ReleaseFile())
        return;
    // Keep the old data alive until the clone has read it.
    data->AddRef();
    data->RemoveOwner(texture);
    CIGrTextureData* clone = data->Clone(data->GetFlags());
    texture->m_data = clone;
    clone->AddOwner(texture, false);
    data->Release();
    ++s_textureChangeCount;
}

u32 IGrTextureGetChangeCount() { return s_textureChangeCount; }

float IGrTextureGetAspect(CIGrTexture* texture, const u32 screenDims[2]) {
    u32 dims[2];
    u32 levels;
    u32 flags;
    texture->m_data->GetInfo(dims, &levels, &flags);
    u32 x = dims[0];
    u32 y = dims[1];
    if (flags & GR_TEXTURE_SCREEN_RESOLUTION) {
        x = screenDims[0];
        y = screenDims[1];
    }
    // A side of 0 gives an aspect of 1 instead of a division by zero; 1024 x 512 gives 2.0.
    if (!x || !y)
        return 1.0f;
    return float(x) / float(y);
}

// Builds the whole list of substitutes, then picks entry n - 1. For GR_FORMAT_RGB_888, if classed
// without any alpha flag, the order is ARGB_8888, RGB_565, RGB_555, ARGB_1555, ARGB_4444, and n =
// 6 gives GR_FORMATS.
u32 IGrTextureGetFallbackFormat(u32 n, u32 format) {
    if (!n)
        return format;
    ASSERTMSG(format < GR_FORMATS, "format < GR_FORMATS");
    const u32 cls = ImgFmtClassify(EGrFormat(format));
    if (cls & IMG_FMT_SIGNED)
        return GR_FORMATS;
    const bool noAlpha = !(cls & IMG_FMT_ALPHA);
    u32 candidates[12];
    u32 count = 0;
    auto add = [&](u32 candidate) {
        if (candidate != format)
            candidates[count++] = candidate;
    };
    if (cls & IMG_FMT_PACKED_LUMINANCE)
        add(GR_FORMAT_AL_88);
    switch (format) {
        case GR_FORMAT_RGB_888: add(GR_FORMAT_ARGB_8888); break;
        case GR_FORMAT_RGB_555: add(GR_FORMAT_ARGB_1555); break;
        case GR_FORMAT_DXTA:    add(GR_FORMAT_DXT5); break;
        case GR_FORMAT_3DC:     add(GR_FORMAT_VU_88); break;
        case GR_FORMAT_DXT1:    add(GR_FORMAT_DXT3); break;
        default: break;
    }
    if (noAlpha)
        add(GR_FORMAT_RGB_565);
    if (noAlpha)
        add(GR_FORMAT_RGB_555);
    if (!(cls & IMG_FMT_ALPHA_FULL) && format != GR_FORMAT_RGB_555)
        add(GR_FORMAT_ARGB_1555);
    add(GR_FORMAT_ARGB_4444);
    if (noAlpha)
        add(GR_FORMAT_RGB_888);
    // GR_FORMAT_RGB_888 already took ARGB_8888 in the switch, so this test keeps it from being
    // listed twice; the test for GR_FORMAT_RGB_555 above does the same for ARGB_1555.
    if (format != GR_FORMAT_RGB_888) {
        if (noAlpha)
            add(GR_FORMAT_XRGB_8888);
        add(GR_FORMAT_ARGB_8888);
    }
    return n <= count ? candidates[n - 1] : u32(GR_FORMATS);
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

CIGrTexture* IGrTextureFromHandle(HGrTexture handle) {
    auto* texture = static_cast<CIGrTexture*>(HandleGet(handle, HANDLE_KEY_TEXTURE));
    ASSERTMSG(texture, "texturePtr");
    return texture;
}

// Cubes and plain textures share one handle key, so IGrTextureFromHandle accepts both; cube only
// picks the type name.
HGrTexture IGrTextureMakeHandle(CIGrTexture* texture, bool cube) {
    return HandleCreate(texture, cube ? "HGrTextureCube" : "HGrTexture", HANDLE_KEY_TEXTURE, nullptr, nullptr);
}

HGrTexture GrTextureDuplicate(HGrTexture handle) {
    CIGrTexture* texture = IGrTextureFromHandle(handle);
    // Modifiable data gets a second texture, so a later IGrTextureMakeUnique on one leaves the
    // other on the old data. Otherwise both handles name the same texture.
    if (texture->m_data->GetFlags() & GR_TEXTURE_ENABLE_MODIFICATION) {
        CIGrTexture* other = IGrTextureAlloc(texture->m_data, false);
        return IGrTextureMakeHandle(other, IGrTextureGetType(other) == DDI_TEXTURE_CUBE);
    }
    return IGrTextureMakeHandle(texture, IGrTextureGetType(texture) == DDI_TEXTURE_CUBE);
}

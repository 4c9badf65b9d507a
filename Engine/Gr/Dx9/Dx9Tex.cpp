// Back-end texture records: one per context and texture id used on that
// device. A record holds the Direct3D texture made from the texture data
// (pulled through the texture up-calls), an optional system-memory staging
// copy, the format and levels chosen for this device, and its place in the
// context's least-recently-used list.
//
// Sections:
// [SECTION] Formats and the capability probe
// [SECTION] Records
// [SECTION] Binding and surfaces
// [SECTION] Region and face updates
// [SECTION] Release, reset and rebuild, level reduction
// [SECTION] Commands
// [SECTION] Channel order at the device boundary
#include "Engine/Gr/Dx9/Dx9Tex.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Core/Basics/Log.h"
#include "Engine/Gr/Dx9/Dx9TexDbg.h"

namespace {

// ---------------------------------------------------------------------------
// [SECTION] Formats and the capability probe
// ---------------------------------------------------------------------------

u32 s_formatTable[GR_TEXTURE_FORMATS] = {
    D9FMT_A16B16G16R16, D9FMT_A2B10G10R10, D9FMT_A8R8G8B8, D9FMT_X8R8G8B8, D9FMT_A4R4G4B4, D9FMT_A1R5G5B5,
    D9FMT_R8G8B8,       D9FMT_R5G6B5,      D9FMT_X1R5G5B5, D9FMT_R16F,     D9FMT_R32F,     D9FMT_A8L8,
    D9FMT_A4L4,         D9FMT_UNKNOWN,     D9FMT_L8,       D9FMT_A8,       D9FMT_UNKNOWN,  D9FMT_V8U8,
    D9FMT_DXT1,         D9FMT_DXT2,        D9FMT_DXT3,     D9FMT_DXT4,     D9FMT_DXT5,     D9FMT_UNKNOWN,
    D9FMT_DXT5,         D9FMT_DXT5,        D9FMT_ATI2,     D9FMT_DF24,
};

// The FORMAT_ constants are indexes into s_formatTable, so they must change together with the
// order of its entries. The same index is the bit number in the context's support masks.
constexpr u32 FORMAT_ARGB_16161616 = 0;
constexpr u32 FORMAT_ARGB_2101010 = 1;
constexpr u32 FORMAT_D24 = 27;
constexpr u32 FORMAT_3DC = 26;
constexpr u32 FORMAT_DXT1 = 18;
// Bit f stands for table index f; 0x3f << 18 covers 18 to 23. IDxTextureCheckCaps uses the mask to
// see whether a working render-target format also holds alpha.
constexpr u32 ALPHA_FORMATS = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 4) | (1u << 5) | (1u << 11) | (1u << 12) |
                              (1u << 15) | (0x3fu << 18);

// Takes a Direct3D format, not a table index, because FormatUsable also applies it to the display
// mode's format.
bool IsSixteenBit(u32 d9Format) {
    return d9Format == D9FMT_R5G6B5 || d9Format == D9FMT_X1R5G5B5 || d9Format == D9FMT_A1R5G5B5 ||
           d9Format == D9FMT_A4R4G4B4 || d9Format == D9FMT_X4R4G4B4;
}

// Counts the halvings of the longer side down to 1, plus the full level: 256 by 64 gives 9. An odd
// side rounds down, so 100 goes 50, 25, 12, 6, 3, 1 and gives 7.
u32 LevelCountOf(u32 w, u32 h) {
    u32 side = std::max(w, h), n = 1;
    while (side > 1) {
        side >>= 1;
        ++n;
    }
    return n;
}

// Texture descriptions and pixels come through this table, so no record can be made before it is
// set.
const DdiCallbackTable& Up() {
    const DdiCallbackTable* up = IDxUpcalls();
    ASSERTMSG(up, "up-call table");
    return *up;
}

// Swaps a locked level of a 2D or cube texture between the two channel
// orders (see IDxTextureSwapRedBlue).
template <class T>
void SwapLevel(T* texture, u32 format, u32 level, const D9LockedRect& lock) {
    // A failed lock leaves the bits null and nothing is swapped. The size is read per level, since
    // the smaller levels have fewer rows and shorter ones.
    D9SurfaceDesc desc = {};
    if (IDxTextureSwapsRedBlue(format) && lock.bits && D9Succeeded(texture->GetLevelDesc(level, &desc)))
        IDxTextureSwapRedBlue(format, lock.bits, u32(lock.pitch), desc.width, desc.height);
}

}  // namespace

// IDxTextureCheckCaps may change the entry for FORMAT_D24, so a result should not be kept across a
// device reset.
u32 IDxTextureGetD3dFormat(u32 format) { return format < GR_TEXTURE_FORMATS ? s_formatTable[format] : D9FMT_UNKNOWN; }

// Fills the two support masks and the related devCaps bits by asking Direct3D about one format at
// a time. FormatUsable reads the masks, so this has to run before textures are created. The
// context's depth format must be chosen already, because a render-target format counts only if it
// can be used together with it.
void IDxTextureCheckCaps(DxDeviceContext* context) {
    ASSERTMSG(context->depthFormat, "depthBuffer");
    ID9Object* d3d = IDxBindGetD3d();
    const u32 adapter = context->adapter.ordinal, type = context->adapter.deviceType;
    const u32 display = context->displayMode.format;
    // The code below only adds bits, so results of an earlier probe have to be cleared first.
    context->adapter.devCaps &= ~(DX_FEATURE_2101010_BLEND | DX_FEATURE_16161616_BLEND | DX_FEATURE_RENDER_TARGETS |
                                  DX_FEATURE_ALPHA_RENDER_TARGETS | DX_FEATURE_DEPTH_TEXTURE | DX_FEATURE_RAWZ);
    context->texSupported = 0;
    context->texSupportedRenderTargets = 0;
    // An earlier probe may have put another depth code here.
    s_formatTable[FORMAT_D24] = D9FMT_DF24;
    for (u32 f = 0; f < FORMAT_D24; ++f) {
        const u32 d9 = s_formatTable[f];
        if (d9 == D9FMT_UNKNOWN)
            continue;
        // Indexes 6, 2 and 3 are R8G8B8, A8R8G8B8 and X8R8G8B8. Skipping them here passes over
        // both probes, so they are not offered as render targets either.
        if ((context->adapter.compatFlags & COMPAT_NO_24_32_BIT_TEXTURES) && (f == 6 || f == 2 || f == 3))
            continue;
        const D9Result r = d3d->CheckDeviceFormat(adapter, type, display, 0, D9RTYPE_TEXTURE, d9);
        ASSERTMSG(r == D9_OK || r == D9ERR_NOTAVAILABLE, "(result == D3D_OK) || (result == D3DERR_NOTAVAILABLE)");
        if (r == D9_OK)
            context->texSupported |= 1u << f;
        if (context->adapter.compatFlags & COMPAT_NO_RENDER_TARGET_TEXTURES)
            continue;
        if (d3d->CheckDeviceFormat(adapter, type, display, D9USAGE_RENDERTARGET, D9RTYPE_TEXTURE, d9) == D9_OK &&
            d3d->CheckDepthStencilMatch(adapter, type, display, d9, context->depthFormat) == D9_OK) {
            context->texSupportedRenderTargets |= 1u << f;
            context->adapter.devCaps |= DX_FEATURE_RENDER_TARGETS;
            // The first flag says that some render-target format works, this one that a format
            // with alpha does.
            if (ALPHA_FORMATS & (1u << f))
                context->adapter.devCaps |= DX_FEATURE_ALPHA_RENDER_TARGETS;
        }
    }
    // Being able to render to the two wide formats does not imply blending into them, so that is
    // asked separately with its own usage flag.
    if (d3d->CheckDeviceFormat(adapter, type, display, D9USAGE_QUERY_POSTPIXELSHADER_BLENDING, D9RTYPE_TEXTURE,
                               D9FMT_A16B16G16R16) == D9_OK)
        context->adapter.devCaps |= DX_FEATURE_16161616_BLEND;
    if (d3d->CheckDeviceFormat(adapter, type, display, D9USAGE_QUERY_POSTPIXELSHADER_BLENDING, D9RTYPE_TEXTURE,
                               D9FMT_A2B10G10R10) == D9_OK)
        context->adapter.devCaps |= DX_FEATURE_2101010_BLEND;
    // In order of preference: the first code the device accepts becomes the table entry for
    // FORMAT_D24 and ends the search. If none is accepted, bit 27 of texSupported stays clear and
    // FormatUsable refuses the format.
    const u32 depthCodes[4] = {D9FMT_INTZ, D9FMT_RAWZ, D9FMT_DF24, D9FMT_DF16};
    for (u32 code : depthCodes) {
        if (d3d->CheckDeviceFormat(adapter, type, display, D9USAGE_DEPTHSTENCIL, D9RTYPE_TEXTURE, code) != D9_OK)
            continue;
        s_formatTable[FORMAT_D24] = code;
        context->adapter.devCaps |= DX_FEATURE_DEPTH_TEXTURE | (code == D9FMT_RAWZ ? DX_FEATURE_RAWZ : 0u);
        context->texSupported |= 1u << FORMAT_D24;
        break;
    }
}

// ---------------------------------------------------------------------------
// [SECTION] Records
// ---------------------------------------------------------------------------

static void ListUnlink(DxDeviceContext* context, DxTextureRecord* r) {
    // Head and tail move only if they point at this record, so unlinking a record that is not in
    // the list leaves the list as it was.
    if (r->prev)
        r->prev->next = r->next;
    else if (context->texListHead == r)
        context->texListHead = r->next;
    if (r->next)
        r->next->prev = r->prev;
    else if (context->texListTail == r)
        context->texListTail = r->prev;
    r->prev = r->next = nullptr;
}

// The tail is the most recently used end. IDxTextureUse moves records here, which leaves the
// longest unused one at the head.
static void ListAppend(DxDeviceContext* context, DxTextureRecord* r) {
    r->prev = context->texListTail;
    r->next = nullptr;
    if (context->texListTail)
        context->texListTail->next = r;
    else
        context->texListHead = r;
    context->texListTail = r;
}

// Estimates the bytes from the first level in use, so ApplyLevelReduction has to run before it. A
// 256 by 256 texture with 32 bits per pixel and firstLevel 1 counts 128 * 128 * 32 / 8 = 65536
// bytes, or 87381 with its smaller levels.
static void ComputeSize(DxTextureRecord* r) {
    // This format value means that no usable format was found; such a record counts as 0 bytes.
    if (r->format >= GR_TEXTURE_FORMATS) {
        r->size = 0;
        return;
    }
    const u32 l = r->levels > 1 ? r->firstLevel : 0;
    // The product needs 64 bits: 8192 * 8192 * 64 is 2 to the power 32, one more than a u32 holds.
    const u64 w = std::max(1u, r->width >> l), h = std::max(1u, r->height >> l);
    u64 bytes = w * h * r->bits / 8;
    // Each level has a quarter of the pixels of the one before, so a full chain adds about a
    // third.
    if (r->levels > 1)
        bytes = bytes * 4 / 3;
    r->size = u32(bytes);
}

// Makes the texture start at a smaller level through SetLOD, which works on managed textures only.
// With a reduction of 2 an ordinary texture starts at level 2 and a high-detail one at level 1;
// with 0 both start at level 0.
static void ApplyLevelReduction(DxDeviceContext* context, DxTextureRecord* r) {
    const u32 reduction = context->texLevelReduction;
    if (!r->texture || !r->managed || (r->flags & DX_TEX_NO_LOD) || (r->width <= 4 && r->height <= 4))
        return;
    u32 first = 0;
    if (reduction > 0)
        first = (r->flags & DX_TEX_HIGH_DETAIL) ? reduction - 1 : reduction;
    // Keeps at least the smallest level: with 2 levels, a reduction of 3 is held to 1.
    if (first > r->levels - 1)
        first = r->levels - 1;
    r->firstLevel = first;
    r->texture->SetLOD(first);
}

// Tests the adapter's compatibility exceptions first, then the support mask that fits the
// texture's use; render targets have a mask of their own. IDxTextureCreate takes the first
// candidate format that passes.
static bool FormatUsable(const DxDeviceContext* context, const DxTextureRecord* r, u32 format) {
    if (format >= GR_TEXTURE_FORMATS)
        return false;
    if (format == FORMAT_DXT1 && (r->flags & DX_TEX_NO_DXT1) && (context->adapter.compatFlags & COMPAT_NO_DXT1_FOR_FLAGGED))
        return false;
    // Under this compatibility flag a 16-bit target is refused unless the display mode is 16-bit
    // as well.
    if (r->flags & DX_TEX_RENDER_TARGET) {
        if ((context->adapter.compatFlags & COMPAT_RT_NO_16_BIT) && IsSixteenBit(s_formatTable[format]) &&
            !IsSixteenBit(context->displayMode.format))
            return false;
        return context->texSupportedRenderTargets & (1u << format);
    }
    return context->texSupported & (1u << format);
}

// Makes a cube, a multisampled target or a 2D texture. The multisampled target is a surface and
// not a texture, so it goes to multiSampled and leaves texture null; a check for an existing
// object has to look at both fields. Cubes are tested first, so the multisample flag has no effect
// on them.
static D9Result MakeObjects(DxDeviceContext* context, DxTextureRecord* r, u32 d9, u32 usage, u32 pool) {
    if (r->type == DDI_TEXTURE_CUBE) {
        ID9CubeTexture* cube = nullptr;
        const D9Result res = context->device->CreateCubeTexture(r->width, r->levels, usage, d9, pool, &cube, nullptr);
        r->texture = cube;
        return res;
    }
    if (r->flags & DX_TEX_MULTISAMPLE) {
        ASSERTMSG(r->flags & DX_TEX_RENDER_TARGET, "m_flags & DDI_TEXTURE_RENDER_TARGET");
        return context->device->CreateRenderTarget(r->width, r->height, d9, context->multiSampleType,
                                                   context->multiSampleQuality, false, &r->multiSampled, nullptr);
    }
    ID9Texture* texture = nullptr;
    const D9Result res =
        context->device->CreateTexture(r->width, r->height, r->levels, usage, d9, pool, &texture, nullptr);
    r->texture = texture;
    return res;
}

// Lets the up-call write each level straight into the locked memory, then turns the channel order
// while the lock still holds. A level that cannot be locked is skipped.
static void Fill(DxTextureRecord* r) {
    const DdiCallbackTable& up = Up();
    if (r->type == DDI_TEXTURE_CUBE) {
        auto* cube = static_cast<ID9CubeTexture*>(r->texture);
        for (u32 face = 0; face < 6; ++face)
            for (u32 level = 0; level < r->levels; ++level) {
                D9LockedRect lock = {};
                if (D9Failed(cube->LockRect(face, level, &lock, nullptr, 0)))
                    continue;
                up.DdiTextureCubeBlt(r->textureId, face, lock.bits, r->format, u32(lock.pitch), level);
                SwapLevel(cube, r->format, level, lock);
                cube->UnlockRect(face, level);
            }
        return;
    }
    auto* texture = static_cast<ID9Texture*>(r->texture);
    for (u32 level = 0; level < r->levels; ++level) {
        D9LockedRect lock = {};
        if (D9Failed(texture->LockRect(level, &lock, nullptr, 0)))
            continue;
        up.DdiTextureBlt(r->textureId, lock.bits, r->format, u32(lock.pitch), level);
        SwapLevel(texture, r->format, level, lock);
        texture->UnlockRect(level);
    }
}

// Builds the record in steps that depend on each other: the description from the up-calls, a
// usable format, the Direct3D object, the level reduction, the pixels and then the size. The id
// must not have a record yet. A record is returned even when no object could be made, so callers
// have to check texture and multiSampled.
DxTextureRecord* IDxTextureCreate(DxDeviceContext* context, u32 textureId) {
    // The array is indexed by texture id; ids without a record hold null.
    if (context->texArray.size() <= textureId)
        context->texArray.resize(textureId + 1, nullptr);
    ASSERTMSG(!context->texArray[textureId], "!context->texArray[textureId]");
    const DdiCallbackTable& up = Up();
    auto* r = new DxTextureRecord;
    r->context = context;
    r->textureId = textureId;
    r->managed = 1;
    // One past the last format: it stays here when no candidate is usable and selects the small
    // fallback texture below.
    r->format = GR_TEXTURE_FORMATS;
    r->frameStamp = context->frameCount;
    r->type = up.DdiTextureGetType(textureId);
    u32 dims[2] = {4, 4};
    up.DdiTextureGetInfo(textureId, dims, &r->levels, &r->flags);
    r->width = dims[0];
    r->height = dims[1];
    // The size comes from the context's metrics, so a record rebuilt after a reset reads it anew.
    if (r->flags & DX_TEX_SCREEN_RESOLUTION) {
        ASSERTMSG(r->flags & (DX_TEX_RENDER_TARGET | DX_TEX_DEPTH), "m_flags & (DDI_TEXTURE_RENDER_TARGET | DDI_TEXTURE_DEPTH)");
        r->width = IDxMetricOr(context, GR_METRIC_SIZE_X, r->width);
        r->height = IDxMetricOr(context, GR_METRIC_SIZE_Y, r->height);
    }
    if (r->type == DDI_TEXTURE_CUBE && !(context->adapter.devCaps & DDI_CAPS_CUBE_MIP_FILTER))
        r->levels = 1;
    // Candidates are asked for by number from 0 until the up-call has no more. The first usable
    // one wins, so their order is the order of preference.
    for (u32 n = 0;; ++n) {
        u32 format = GR_TEXTURE_FORMATS, bits = 0;
        if (!up.DdiTextureGetFormat(textureId, n, &format, &bits))
            break;
        if (FormatUsable(context, r, format)) {
            r->format = format;
            r->bits = bits;
            break;
        }
    }
    // Stops the chain where the shorter side reaches 4. For 256 by 64 the side is 16, which gives
    // 5 levels, from 256 by 64 down to 16 by 4. A shorter side below 4 gives one level.
    if (r->format == FORMAT_3DC) {
        const u32 side = std::min(r->width, r->height) / 4;
        r->levels = std::min(r->levels, LevelCountOf(side ? side : 1, side ? side : 1));
    }
    if ((r->flags & DX_TEX_RENDER_TARGET) && r->format < GR_TEXTURE_FORMATS &&
        !(context->texSupportedRenderTargets & (1u << r->format))) {
        LogPrintf(LOG_ERROR, "Format %u, BB format %u, Tex formats 0x%x, Rt formats 0x%x, devCaps 0x%x\n", r->format,
                  context->displayMode.format, context->texSupported, context->texSupportedRenderTargets,
                  context->adapter.devCaps);
        ASSERTMSG(false, "context->texSupportedRenderTargets & (1 << m_format)");
    }
    const u32 d9 = r->format < GR_TEXTURE_FORMATS ? s_formatTable[r->format] : u32(D9FMT_UNKNOWN);
    if (d9 != D9FMT_UNKNOWN) {
        u32 usage = 0;
        if (r->flags & DX_TEX_RENDER_TARGET)
            usage |= D9USAGE_RENDERTARGET;
        if (r->flags & DX_TEX_DEPTH)
            usage |= D9USAGE_DEPTHSTENCIL;
        if (r->flags & DX_TEX_AUTOGEN_MIPMAPS)
            usage |= D9USAGE_AUTOGENMIPMAP;
        // Direct3D wants these in the default pool, which does not survive a device reset. A
        // managed value of 0 makes IDxTextureReleaseAll release them and WriteTarget use a staging
        // copy.
        const bool targetOrDepth = r->flags & (DX_TEX_RENDER_TARGET | DX_TEX_DEPTH);
        if (targetOrDepth)
            r->managed = 0;
        const u32 pool = r->managed ? D9POOL_MANAGED : D9POOL_DEFAULT;
        // A target or depth texture that fails gets one more try after the managed resources have
        // been evicted to free video memory. Other textures are tried once.
        for (u32 attempt = 0; attempt < 2; ++attempt) {
            if (D9Succeeded(MakeObjects(context, r, d9, usage, pool)) && (r->texture || r->multiSampled))
                break;
            if (!targetOrDepth)
                break;
            context->device->EvictManagedResources();
        }
    } else {
        // Without a usable format a 4 by 4 managed texture is made, so that samplers have
        // something to bind. Dropping the flags makes later code treat it as an ordinary texture,
        // and IDxTextureGetSurface answers DDI_NOT_AVAILABLE when a render target is required.
        r->flags &= ~(DX_TEX_RENDER_TARGET | DX_TEX_DEPTH | DX_TEX_MULTISAMPLE);
        r->levels = 1;
        r->managed = 1;
        if (r->type == DDI_TEXTURE_CUBE) {
            ID9CubeTexture* cube = nullptr;
            context->device->CreateCubeTexture(4, 1, 0, D9FMT_A4R4G4B4, D9POOL_MANAGED, &cube, nullptr);
            r->texture = cube;
        } else {
            ID9Texture* texture = nullptr;
            context->device->CreateTexture(4, 4, 1, 0, D9FMT_A4R4G4B4, D9POOL_MANAGED, &texture, nullptr);
            r->texture = texture;
        }
    }
    if (r->texture && (r->flags & DX_TEX_PRELOAD) && r->managed) {
        r->texture->SetPriority(1);
        r->texture->PreLoad();
    }
    ApplyLevelReduction(context, r);
    // Targets and depth textures get their contents from drawing. The fallback texture is left out
    // as well, since it has no format in which to ask for pixels.
    if (r->texture && d9 != D9FMT_UNKNOWN && !(r->flags & (DX_TEX_RENDER_TARGET | DX_TEX_DEPTH))) {
        Fill(r);
        // The pixels now sit in the managed texture, so their owner is told that it may let go of
        // its copy.
        if (r->flags & DX_TEX_TRANSFER_DEVICE)
            up.DdiTextureReleaseBits(textureId);
    }
    ComputeSize(r);
    // From here on the id can be found. The array and the list must both know the record, because
    // Destroy takes it out of both.
    context->texArray[textureId] = r;
    ListAppend(context, r);
    if (context->texDbg && r->texture)
        Dx9TexDbgAddTexture(context->texDbg, r->texture);
    // This up-call is optional, so its pointer is tested before use.
    if (up.DdiIdMarkResident)
        up.DdiIdMarkResident(context->deviceId, DDI_ID_TEXTURE, textureId);
    return r;
}

// Never creates: an id beyond the array or without a record gives null.
DxTextureRecord* IDxTextureFind(const DxDeviceContext* context, u32 textureId) {
    return textureId < context->texArray.size() ? context->texArray[textureId] : nullptr;
}

// For callers that need the texture now. Change notices use IDxTextureFind instead, because a
// texture not made yet will read the current data when it is created.
static DxTextureRecord* FindOrCreate(DxDeviceContext* context, u32 textureId) {
    DxTextureRecord* r = IDxTextureFind(context, textureId);
    return r ? r : IDxTextureCreate(context, textureId);
}

// Adds a record's size to the frame's total at most once per frame, however often it is bound,
// then moves it to the most recently used end of the list.
void IDxTextureUse(DxDeviceContext* context, DxTextureRecord* r) {
    if (r->frameStamp != context->frameCount) {
        r->frameStamp = context->frameCount;
        context->frameTextureBytes += r->size;
    }
    ListUnlink(context, r);
    ListAppend(context, r);
    if (context->texDbg && r->texture)
        Dx9TexDbgUseTexture(context->texDbg, r->texture);
}

// An open debugger is closed. Otherwise what is left of an earlier one is destroyed and a new one
// made, which is then told of the existing textures, least recently used first.
void IDxTextureToggleDebugger(DxDeviceContext* context) {
    if (Dx9TexDbgIsOpen(context->texDbg)) {
        Dx9TexDbgDestroy(context->texDbg);
        context->texDbg = nullptr;
        return;
    }
    Dx9TexDbgDestroy(context->texDbg);
    context->texDbg = Dx9TexDbgCreate(context->devWindow);
    for (DxTextureRecord* r = context->texListHead; r; r = r->next)
        if (r->texture)
            Dx9TexDbgUseTexture(context->texDbg, r->texture);
}

// ---------------------------------------------------------------------------
// [SECTION] Binding and surfaces
// ---------------------------------------------------------------------------

static void SetSampler(DxDeviceContext* context, u32 sampler, DxTextureRecord* r) {
    if (!r) {
        context->device->SetTexture(sampler, nullptr);
        return;
    }
    // A multisampled target is a bare surface, which Direct3D cannot bind to a sampler.
    ASSERTMSG(!r->multiSampled, "!m_multiSampledRenderTarget");
    if (r->texture)
        context->device->SetTexture(sampler, r->texture);
}

// A 2D texture on a sampler the pass's pixel shader declares as a cube (or a
// cube on a 2D sampler) samples black: one line per pass and sampler.
static void ReportSamplerKinds(DxDeviceContext* context, u32 count, const i32* ids) {
    // One bit per sampler remembers what was logged. A null pointer, or a pass that declares no
    // samplers, turns the check off.
    u32* reported = context->passSamplersReported;
    if (!reported || !(context->passCubeSamplers | context->passFlatSamplers))
        return;
    for (u32 s = 0; s < count; ++s) {
        const bool cube = context->passCubeSamplers & (1u << s), flat = context->passFlatSamplers & (1u << s);
        if (ids[s] == -1 || (*reported & (1u << s)) || (!cube && !flat))
            continue;
        // The kind of a texture is known only from its record, so the record is made here if it
        // does not exist.
        const DxTextureRecord* r = FindOrCreate(context, u32(ids[s]));
        if (!r || (r->type == DDI_TEXTURE_CUBE) == cube)
            continue;
        *reported |= 1u << s;
        LogPrintf(LOG_ERROR, "Direct3D 9 back end: material shader %u samples a %s on sampler %u, texture %d is %s",
                  context->passShaderId, cube ? "cube" : "2D texture", s, ids[s],
                  cube ? "no cube (it samples black)" : "a cube (it samples black)");
    }
}

// Sends just the differences between the ids bound last time and the new ones. Going from {5, 7,
// 9} to {5, -1} clears samplers 2 and 1 and leaves sampler 0 alone.
void IDxTextureBindSamplers(DxDeviceContext* context, u32 count, const i32* ids) {
    ASSERTMSG(count <= DX_SHADER_MAX_SAMPLERS, "samplerCount <= SHADER_MAX_SAMPLERS");
    ReportSamplerKinds(context, count, ids);
    // Samplers at or above samplerCount hold nothing, so the added entries start as -1 to match.
    while (context->samplerCount < count)
        context->samplerTexture[context->samplerCount++] = -1;
    for (u32 s = context->samplerCount; s-- > 0;) {
        if (context->samplerTexture[s] == -1)
            continue;
        if (s >= count || ids[s] == -1) {
            context->device->SetTexture(s, nullptr);
            context->samplerTexture[s] = -1;
        }
    }
    for (u32 s = count; s-- > 0;) {
        if (ids[s] == -1 || ids[s] == context->samplerTexture[s])
            continue;
        DxTextureRecord* r = FindOrCreate(context, u32(ids[s]));
        IDxTextureUse(context, r);
        SetSampler(context, s, r);
        context->samplerTexture[s] = ids[s];
    }
    context->samplerCount = count;
}

// Clears what IDxTextureBindSamplers has recorded as bound. The ids in slotTexture, set by
// IDxTextureBindCommand, are not changed.
void IDxTextureUnbindAll(DxDeviceContext* context) {
    for (u32 s = 0; s < context->samplerCount; ++s)
        if (context->samplerTexture[s] != -1) {
            context->device->SetTexture(s, nullptr);
            context->samplerTexture[s] = -1;
        }
    context->samplerCount = 0;
}

// On DDI_OK the caller owns a reference to the surface and has to release it; on failure the
// surface is null. A plain texture, or a call without copy, gives level 0 itself. With copy, a
// target or depth texture is read back into the staging texture first. Format and size are filled
// in even when the call then fails.
u32 IDxTextureGetSurface(DxDeviceContext* context, u32 textureId, bool copy, bool renderTargetRequired, u32* format,
                         u32* width, u32* height, ID9Surface** surface) {
    *surface = nullptr;
    DxTextureRecord* r = FindOrCreate(context, textureId);
    ASSERTMSG(r, "texture");
    *format = r->format;
    *width = r->width;
    *height = r->height;
    ASSERTMSG(r->type == DDI_TEXTURE_2D, "m_type == DDI_TEXTURE_2D");
    if (renderTargetRequired && !(r->flags & DX_TEX_RENDER_TARGET))
        return DDI_NOT_AVAILABLE;
    // AddRef matches the reference that GetSurfaceLevel adds on the other paths, so the caller
    // releases the surface the same way.
    if (r->multiSampled) {
        r->multiSampled->AddRef();
        *surface = r->multiSampled;
        return DDI_OK;
    }
    if (!r->texture)
        return DDI_OUT_OF_VIDEO_MEMORY;
    auto* texture = static_cast<ID9Texture*>(r->texture);
    ID9Surface* level0 = nullptr;
    DX_CHECK(texture->GetSurfaceLevel(0, &level0));
    if (!copy || !(r->flags & (DX_TEX_RENDER_TARGET | DX_TEX_DEPTH))) {
        *surface = level0;
        return DDI_OK;
    }
    // The staging texture stays with the record for the next read-back and is freed by
    // ReleaseObjects.
    if (!r->staging) {
        ID9Texture* staging = nullptr;
        if (D9Failed(context->device->CreateTexture(r->width, r->height, 1, 0, s_formatTable[r->format],
                                                    D9POOL_SYSTEMMEM, &staging, nullptr))) {
            level0->Release();
            return DDI_OUT_OF_VIDEO_MEMORY;
        }
        r->staging = staging;
    }
    ID9Surface* stagingSurface = nullptr;
    DX_CHECK(static_cast<ID9Texture*>(r->staging)->GetSurfaceLevel(0, &stagingSurface));
    const D9Result res = context->device->GetRenderTargetData(level0, stagingSurface);
    // Released here once for all the exits below. A reference left over would trip the count check
    // in ReleaseObjects.
    level0->Release();
    // Treated as a need for a device reset: resetPending is set and this request is refused.
    if (res == D9ERR_DRIVERINTERNALERROR) {
        context->resetPending = 1;
        stagingSurface->Release();
        return DDI_BATCH_REFUSED;
    }
    if (res == D9ERR_DEVICELOST) {
        stagingSurface->Release();
        return DDI_DEVICE_LOST;
    }
    if (res == D9ERR_NOTAVAILABLE) {
        stagingSurface->Release();
        return DDI_NOT_AVAILABLE;
    }
    DX_CHECK(res);
    *surface = stagingSurface;
    return DDI_OK;
}

// Creates the record if needed and reports its size in either case; the result says whether a
// Direct3D object exists.
bool IDxTextureGetSize(DxDeviceContext* context, u32 textureId, u32* width, u32* height) {
    DxTextureRecord* r = FindOrCreate(context, textureId);
    *width = r->width;
    *height = r->height;
    return r->texture || r->multiSampled;
}

// Reads the flag after creation, which clears it when no format was usable.
bool IDxTextureIsMultisampled(DxDeviceContext* context, u32 textureId) {
    return FindOrCreate(context, textureId)->flags & DX_TEX_MULTISAMPLE;
}

// ---------------------------------------------------------------------------
// [SECTION] Region and face updates
// ---------------------------------------------------------------------------

// The texture to write into: the staging copy of a default-pool texture
// (made on demand with all levels), else the texture itself.
static ID9BaseTexture* WriteTarget(DxDeviceContext* context, DxTextureRecord* r) {
    // Default-pool textures cannot in general be locked, so they are written through a
    // system-memory copy. Callers compare the result with the record's texture to see whether
    // UpdateTexture has to follow.
    if (r->managed)
        return r->texture;
    if (!r->staging) {
        // The copy has the texture's own format and level count, since UpdateTexture copies level
        // by level without converting.
        const u32 d9 = s_formatTable[r->format];
        if (r->type == DDI_TEXTURE_CUBE) {
            ID9CubeTexture* cube = nullptr;
            if (D9Failed(context->device->CreateCubeTexture(r->width, r->levels, 0, d9, D9POOL_SYSTEMMEM, &cube,
                                                            nullptr)))
                return nullptr;
            r->staging = cube;
        } else {
            ID9Texture* texture = nullptr;
            if (D9Failed(context->device->CreateTexture(r->width, r->height, r->levels, 0, d9, D9POOL_SYSTEMMEM,
                                                        &texture, nullptr)))
                return nullptr;
            r->staging = texture;
        }
    }
    return r->staging;
}

void IDxTextureRelease(DxDeviceContext* context, u32 textureId);

// The record a change notice applies to; none while the device is lost (the
// record is released instead), for an id without a record, or for a record
// without a texture.
static DxTextureRecord* NoticeRecord(DxDeviceContext* context, u32 textureId, u32 type, const char* typeCheck) {
    // With the record gone, the next use builds the texture from the data as it is then, so the
    // change is not lost.
    if (context->devLost) {
        IDxTextureRelease(context, textureId);
        return nullptr;
    }
    DxTextureRecord* r = IDxTextureFind(context, textureId);
    if (!r || !r->texture)
        return nullptr;
    ASSERTMSG(r->type == type, typeCheck);
    return r;
}

// Locks the levels together because the up-call updates the whole chain in one call. Having
// nothing to write (no record, no staging copy, an empty region) also returns DDI_OK.
u32 IDxTextureUpdateRegion(DxDeviceContext* context, const DdiCmdTextureUpdate* cmd) {
    DxTextureRecord* r = NoticeRecord(context, cmd->textureId, DDI_TEXTURE_2D, "m_type == DDI_TEXTURE_2D");
    if (!r)
        return DDI_OK;
    auto* target = static_cast<ID9Texture*>(WriteTarget(context, r));
    if (!target)
        return DDI_OK;
    // Clamping handles regions beyond the edge: on a width of 256, 200 to 300 becomes 200 to 256,
    // while 300 to 400 becomes 256 to 256 and ends as empty below.
    const u32 x0 = std::min(cmd->x0, r->width), y0 = std::min(cmd->y0, r->height);
    const u32 x1 = std::min(cmd->x1, r->width), y1 = std::min(cmd->y1, r->height);
    if (x1 <= x0 || y1 <= y0)
        return DDI_OK;
    if (context->texDbg)
        Dx9TexDbgInvalidate(context->texDbg, r->texture);
    void* bits[DX_MAX_LEVELS] = {};
    u32 pitches[DX_MAX_LEVELS] = {};
    const u32 levels = std::min(r->levels, DX_MAX_LEVELS);
    for (u32 l = 0; l < levels; ++l) {
        D9LockedRect lock = {};
        // The lock covers the whole level and would mark all of it for upload, so marking is
        // switched off and AddDirtyRect below names just the region.
        DX_CHECK(target->LockRect(l, &lock, nullptr, D9LOCK_NO_DIRTY_UPDATE));
        bits[l] = lock.bits;
        pitches[l] = u32(lock.pitch);
        // The region is written in the image library's order: the level is
        // turned to it and back, so the pixels outside the region stay.
        SwapLevel(target, r->format, l, lock);
    }
    const u32 position[2] = {x0, y0}, dims[2] = {r->width, r->height}, rect[4] = {x0, y0, x1, y1};
    Up().DdiTextureBltRect(r->textureId, bits, r->format, position, dims, pitches, rect, levels);
    // The swap is its own inverse, so a second call restores the device order. It has to come
    // before UnlockRect, after which the pointers are no longer valid.
    for (u32 l = 0; l < levels; ++l) {
        D9LockedRect lock = {};
        lock.bits = bits[l];
        lock.pitch = i32(pitches[l]);
        SwapLevel(target, r->format, l, lock);
        target->UnlockRect(l);
    }
    // The rectangle is in level 0 pixels; Direct3D scales it for the smaller levels.
    const D9Rect dirty = {i32(x0), i32(y0), i32(x1), i32(y1)};
    target->AddDirtyRect(&dirty);
    // Copies the dirty parts from system memory to the default-pool texture. A managed texture was
    // written directly, and the runtime uploads it.
    if (target != r->texture)
        DX_CHECK(context->device->UpdateTexture(target, r->texture));
    return DDI_OK;
}

// Whole faces are rewritten, so unlike in the region update the old pixels need no swap
// beforehand, only the new ones afterwards.
u32 IDxTextureUpdateFaces(DxDeviceContext* context, const DdiCmdTextureState* cmd) {
    DxTextureRecord* r = NoticeRecord(context, cmd->textureId, DDI_TEXTURE_CUBE, "m_type == DDI_TEXTURE_CUBE");
    if (!r)
        return DDI_OK;
    auto* target = static_cast<ID9CubeTexture*>(WriteTarget(context, r));
    if (!target)
        return DDI_OK;
    if (context->texDbg)
        Dx9TexDbgInvalidate(context->texDbg, r->texture);
    for (u32 face = 0; face < 6; ++face) {
        // Bit f of the state stands for face f: 0x21 rewrites faces 0 and 5.
        if (!(cmd->state & (1u << face)))
            continue;
        for (u32 l = 0; l < r->levels; ++l) {
            D9LockedRect lock = {};
            target->LockRect(face, l, &lock, nullptr, D9LOCK_NO_DIRTY_UPDATE);
            ASSERTMSG(lock.bits, "lock.pBits");
            Up().DdiTextureCubeBlt(r->textureId, face, lock.bits, r->format, u32(lock.pitch), l);
            SwapLevel(target, r->format, l, lock);
            target->UnlockRect(face, l);
        }
        // The locks above marked nothing, so the face is marked as a whole here; null means its
        // full area.
        target->AddDirtyRect(face, nullptr);
    }
    if (target != r->texture)
        DX_CHECK(context->device->UpdateTexture(target, r->texture));
    return DDI_OK;
}

// ---------------------------------------------------------------------------
// [SECTION] Release, reset and rebuild, level reduction
// ---------------------------------------------------------------------------

static void ReleaseObjects(DxTextureRecord* r) {
    // The debugger is told first, while the pointer is still valid.
    if (r->context && r->context->texDbg && r->texture)
        Dx9TexDbgReleaseTexture(r->context->texDbg, r->texture);
    auto drop = [](auto*& object) {
        if (object) {
            // Release returns the references that remain. Anything but 0 means something still
            // holds the object, and a default-pool texture kept alive that way makes a device
            // reset fail.
            const u32 refs = object->Release();
            ASSERTMSG(!refs, "!refCount");
            object = nullptr;
        }
    };
    drop(r->texture);
    drop(r->staging);
    drop(r->multiSampled);
}

// Undoes IDxTextureCreate. The device has to let go of the texture before its objects are
// released, and the record must leave the list before it is deleted, because the links run through
// it.
static void Destroy(DxDeviceContext* context, DxTextureRecord* r) {
    ASSERTMSG(r == context->texArray[r->textureId], "this == m_context->texArray[m_textureId]");
    context->texArray[r->textureId] = nullptr;
    // An id left here would make IDxTextureBindSamplers take a later texture with the same id for
    // already bound and skip it.
    for (u32 s = 0; s < context->samplerCount; ++s)
        if (context->samplerTexture[s] == i32(r->textureId)) {
            context->device->SetTexture(s, nullptr);
            context->samplerTexture[s] = -1;
        }
    // A bound slot keeps its id: a record rebuilt after a reset is bound again.
    for (u32 k = 0; k < 3; ++k)
        if (context->slotTexture[k] == i32(r->textureId))
            context->device->SetTexture(13 + k, nullptr);
    ReleaseObjects(r);
    ListUnlink(context, r);
    delete r;
}

// An id without a record is ignored. The current render target must be changed before its texture
// is released.
void IDxTextureRelease(DxDeviceContext* context, u32 textureId) {
    DxTextureRecord* r = IDxTextureFind(context, textureId);
    if (!r)
        return;
    ASSERTMSG(i32(textureId) != IDxDeviceGetRenderTarget(context), "textureId != IDxDeviceGetRenderTarget(context)");
    Destroy(context, r);
}

// Without final this prepares a device reset: the records stay and only default-pool objects go,
// since Direct3D refuses a reset while they exist. IDxTextureRestoreAll then rebuilds them. With
// final the records go too.
void IDxTextureReleaseAll(DxDeviceContext* context, bool final) {
    // The device lets go of the textures it holds (sampler bindings, the
    // bound slots, a texture render target) before they are released.
    for (u32 k = 0; k < 3; ++k)
        if (context->slotTexture[k] != -1) {
            if (context->device)
                context->device->SetTexture(13 + k, nullptr);
            // Before a reset the id is kept, so that IDxTextureRestoreAll can bind the slot again.
            if (final)
                context->slotTexture[k] = -1;
        }
    if (final) {
        // A texture still set as render target would keep a reference, and ReleaseObjects expects
        // the count to reach zero.
        IDxFrameDropTextureTarget(context);
        // Destroy unlinks the record, so the head moves on until the list is empty.
        while (DxTextureRecord* r = context->texListHead)
            Destroy(context, r);
        context->texArray.clear();
        context->texArray.shrink_to_fit();
        context->samplerCount = 0;
        Dx9TexDbgDestroy(context->texDbg);
        context->texDbg = nullptr;
        return;
    }
    for (u32 s = 0; s < context->samplerCount; ++s)
        if (context->samplerTexture[s] != -1) {
            context->device->SetTexture(s, nullptr);
            context->samplerTexture[s] = -1;
        }
    IDxFrameDropTextureTarget(context);
    for (DxTextureRecord* r = context->texListHead; r; r = r->next)
        if (!r->managed)
            ReleaseObjects(r);
}

// Brings the textures back after a reset. The probe comes first because IDxTextureCreate picks
// formats by its results.
void IDxTextureRestoreAll(DxDeviceContext* context) {
    IDxTextureCheckCaps(context);
    // Gathered before any work, since Destroy and IDxTextureCreate change the list. It also takes
    // in records whose object could not be made earlier, so those get another try.
    std::vector<DxTextureRecord*> rebuild;
    for (DxTextureRecord* r = context->texListHead; r; r = r->next)
        if (!r->texture && !r->multiSampled)
            rebuild.push_back(r);
    // Smaller numbers are rebuilt first, so depth textures and targets claim default-pool memory
    // before managed textures fill it.
    auto group = [](const DxTextureRecord* r) {
        if (r->flags & DX_TEX_DEPTH)
            return 0;
        if (r->flags & DX_TEX_RENDER_TARGET)
            return 1;
        if (r->flags & DX_TEX_PRELOAD)
            return 2;
        return 3;
    };
    // Within a group the largest go first, being the hardest to fit: an 8 MB target comes before a
    // 4 MB one, and both before a 16 MB ordinary texture.
    std::stable_sort(rebuild.begin(), rebuild.end(), [&](const DxTextureRecord* a, const DxTextureRecord* b) {
        if (group(a) != group(b))
            return group(a) < group(b);
        return a->size > b->size;
    });
    for (DxTextureRecord* r : rebuild) {
        // Read before Destroy, which deletes the record.
        const u32 id = r->textureId;
        Destroy(context, r);
        IDxTextureCreate(context, id);
    }
    // Destroy took the slot textures off the device but left their ids, so the rebuilt records can
    // be bound again.
    for (u32 k = 0; k < 3; ++k)
        if (context->slotTexture[k] != -1)
            if (DxTextureRecord* r = IDxTextureFind(context, u32(context->slotTexture[k])))
                SetSampler(context, 13 + k, r);
}

// The value is stored even while the device is lost, because IDxTextureCreate applies it to
// textures made later.
void IDxTextureSetLevelReduction(DxDeviceContext* context, u32 levels) {
    context->texLevelReduction = levels;
    if (context->devLost)
        return;
    for (DxTextureRecord* r = context->texListHead; r; r = r->next) {
        // Same test as in ApplyLevelReduction: a texture it would leave alone keeps its recorded
        // size too.
        if (!r->texture || !r->managed || (r->flags & DX_TEX_NO_LOD) || (r->width <= 4 && r->height <= 4))
            continue;
        ApplyLevelReduction(context, r);
        ComputeSize(r);
    }
}

// ---------------------------------------------------------------------------
// [SECTION] Commands
// ---------------------------------------------------------------------------

u32 IDxTextureBindCommand(DxDeviceContext* context, const DdiCmdBindTexture* cmd) {
    // Slots 0 to 2 are samplers 13 to 15, kept apart from the ids that IDxTextureBindSamplers
    // tracks.
    if (cmd->slot > 2) {
        LogPrintf(LOG_ERROR, "Texture binding slot %u is not valid\n", cmd->slot);
        return DDI_NOT_AVAILABLE;
    }
    const u32 sampler = 13 + cmd->slot;
    // Recorded for -1 too, so that IDxTextureRestoreAll does not bring back a texture that was
    // unbound.
    context->slotTexture[cmd->slot] = cmd->textureId;
    if (cmd->textureId == -1) {
        context->device->SetTexture(sampler, nullptr);
        return DDI_OK;
    }
    DxTextureRecord* r = FindOrCreate(context, u32(cmd->textureId));
    IDxTextureUse(context, r);
    SetSampler(context, sampler, r);
    return DDI_OK;
}

// Loads textures ahead of use. The command is followed by a bit set with one bit per texture id;
// each valid id named there gets a record if it has none and moves to the most recently used end.
u32 IDxTexturesNeeded(DxDeviceContext* context, const DdiCmdTexturesNeeded* cmd, u32 recordBytes) {
    // The record size includes the command header, so the count is held to the words that fit
    // behind it.
    const u32 words = std::min(cmd->count, (recordBytes - u32(sizeof(DdiCmdTexturesNeeded))) / 4);
    const u32* bits = reinterpret_cast<const u32*>(cmd + 1);
    // One resize covers the highest possible id, 32 * words - 1, so the array need not grow while
    // textures are created.
    if (context->texArray.size() < 32 * words + 1)
        context->texArray.resize(32 * words + 1, nullptr);
    for (u32 w = 0; w < words; ++w)
        for (u32 b = 32; b-- > 0;) {
            if (!(bits[w] & (1u << b)))
                continue;
            // Bit 5 of word 2 is id 69.
            const u32 id = w * 32 + b;
            // Id 0 never names texture data: skipped rather than looked up.
            if (!id || (Up().DdiTextureIsValid && !Up().DdiTextureIsValid(id)))
                continue;
            IDxTextureUse(context, FindOrCreate(context, id));
        }
    return DDI_OK;
}

// ---------------------------------------------------------------------------
// [SECTION] Channel order at the device boundary
// ---------------------------------------------------------------------------

bool IDxTextureSwapsRedBlue(u32 format) {
    // The Direct3D formats behind these two indexes keep red in the low bits, where the image
    // library's order has blue. Other formats pass through unchanged.
    return format == FORMAT_ARGB_16161616 || format == FORMAT_ARGB_2101010;
}

// Works in place, and a second call undoes the first, which IDxTextureUpdateRegion relies on.
// Formats other than the two handled here are left as they are.
void IDxTextureSwapRedBlue(u32 format, void* bits, u32 pitch, u32 width, u32 height) {
    if (!bits)
        return;
    for (u32 y = 0; y < height; ++y) {
        // Rows lie pitch bytes apart, which can be more than the pixels take; the padding is not
        // touched.
        byte* row = static_cast<byte*>(bits) + size_t(y) * pitch;
        if (format == FORMAT_ARGB_16161616) {
            for (u32 x = 0; x < width; ++x) {
                u16 c[4];
                std::memcpy(c, row + size_t(x) * 8, 8);
                // A pixel is four 16-bit channels: the first and third trade places, green and
                // alpha stay.
                std::swap(c[0], c[2]);
                std::memcpy(row + size_t(x) * 8, c, 8);
            }
        } else if (format == FORMAT_ARGB_2101010) {
            for (u32 x = 0; x < width; ++x) {
                u32 v;
                std::memcpy(&v, row + size_t(x) * 4, 4);
                // The mask keeps the top two bits and the middle ten (10 to 19), while the lower
                // and upper ten trade places. So 0xC00003FF becomes 0xFFF00000, and a second pass
                // gives 0xC00003FF again.
                v = (v & 0xC00FFC00u) | ((v & 0x3FFu) << 20) | ((v >> 20) & 0x3FFu);
                std::memcpy(row + size_t(x) * 4, &v, 4);
            }
        }
    }
}

// The texture debugger's records: what each knows of its Direct3D texture,
// thumbnails of level 0 in three colour modes, the fill patterns with their
// system-memory backup, and the listing, grid and scroll arithmetic the
// windows (Dx9TexDbgWnd.cpp) use.
#include "Engine/Gr/Dx9/Dx9TexDbg.h"

#include <algorithm>
#include <cstring>

#include "Core/Basics/Log.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgScale.h"
#include "Port/Gdi/Gdi.h"

// Reads Direct3D textures back for display and overwrites them with test patterns. A
// CDxTexDbgEntry captures the type, level 0 description, size and creation number of one texture;
// GetBitmap then reads level 0, scales it and shades it, and may keep the result as the thumbnail.
// Fill must take a system-memory backup before it writes, UndoFill copies that backup back, and
// both drop the thumbnail because the pixels have changed. The list and grid functions hold no
// state: Dx9TexDbgColumns gives the column count that the cell, hit-test and scroll functions must
// share to agree.
u32 Dx9TexDbgThumbnailSize = 64;

namespace {

// Shared by the records of every debugger and never reset here, so a creation number also serves
// as a tie-breaker when sizes are equal.
u32 s_creationCounter = 0;

// One 16-byte block per pattern, four little-endian words; DXT1 takes the
// last two.
const u32 kPatterns[DX_TEXDBG_FILL_PATTERNS][4] = {
    {0x00000000, 0x00000000, 0x00000001, 0x55555555},  // black / transparent
    {0xFFFFFFFF, 0xFFFFFFFF, 0x0000FFFF, 0x00555555},  // horizontal stripes
    {0xFFFFFFFE, 0xFFFFFFFF, 0x0000FFFF, 0x15151515},  // vertical stripes
    {0xFFFFFFFE, 0xFFFFFFFF, 0xFFFEFFFF, 0x00000000},  // white
    {0xFFFFFFFE, 0xFFFFFFFF, 0x7BEF8410, 0xFFFFFFFF},  // grey
    {0x00008080, 0x00000000, 0x7BFF841F, 0xFFFFFFFF},  // DXTN
};

// LevelRows relies on this to count in 4x4 blocks. A block format left out would be measured as
// pixel rows, and copies and fills would then use wrong row counts and lengths.
bool IsBlockFormat(u32 format) {
    return format == D9FMT_DXT1 || format == D9FMT_DXT2 || format == D9FMT_DXT3 || format == D9FMT_DXT4 ||
           format == D9FMT_DXT5 || format == D9FMT_ATI2;
}

// v & (v - 1) clears the lowest set bit, so only a single-bit value gives 0: 64 & 63 is 0, but 96
// & 95 is 64. Zero is excluded explicitly because it would pass that test too.
bool IsPowerOfTwo(u32 v) { return v && !(v & (v - 1)); }

// The rows of a level as they lie in memory: block rows of compressed
// formats, pixel rows of the others, and the bytes of each.
void LevelRows(const D9SurfaceDesc& desc, u32* rows, u32* rowBytes) {
    // Partial blocks round up, since even a 1x1 mip level occupies a whole block. A 10x10 DXT1
    // level has 3 block rows of 3 * 8 = 24 bytes; in DXT5 each row has 48. The other branch
    // multiplies in 64 bits and rounds up to whole bytes.
    if (IsBlockFormat(desc.format)) {
        *rows = (desc.height + 3) / 4;
        *rowBytes = (desc.width + 3) / 4 * (desc.format == D9FMT_DXT1 ? 8u : 16u);
    } else {
        *rows = desc.height;
        *rowBytes = u32((u64(desc.width) * IDxFormatGetBits(desc.format) + 7) / 8);
    }
}

void WriteLe32(u8* p, u32 v) {
    // Written byte by byte, so neither the alignment of p nor the byte order of the processor
    // matters.
    p[0] = u8(v);
    p[1] = u8(v >> 8);
    p[2] = u8(v >> 16);
    p[3] = u8(v >> 24);
}

}  // namespace

// ---------------------------------------------------------------------------
// Formats, sizes, patterns
// ---------------------------------------------------------------------------

u32 Dx9TexDbgSourceFormat(u32 d9Format) {
    // GR_FORMATS stands for "no counterpart", and GetBitmap then returns null. DXT2 and DXT4 end
    // there, although IsBlockFormat knows them.
    switch (d9Format) {
        case D9FMT_R8G8B8: return GR_FORMAT_RGB_888;
        case D9FMT_A8R8G8B8: return GR_FORMAT_ARGB_8888;
        case D9FMT_X8R8G8B8: return GR_FORMAT_XRGB_8888;
        case D9FMT_R5G6B5: return GR_FORMAT_RGB_565;
        case D9FMT_A1R5G5B5: return GR_FORMAT_ARGB_1555;
        case D9FMT_A4R4G4B4: return GR_FORMAT_ARGB_4444;
        case D9FMT_A8: return GR_FORMAT_A_8;
        case D9FMT_A2B10G10R10: return GR_FORMAT_ARGB_2101010;
        case D9FMT_A16B16G16R16: return GR_FORMAT_ARGB_16161616;
        case D9FMT_V8U8: return GR_FORMAT_VU_88;
        case D9FMT_R16F: return GR_FORMAT_R_16F;
        case D9FMT_R32F: return GR_FORMAT_R_32F;
        case D9FMT_DXT1: return GR_FORMAT_DXT1;
        case D9FMT_DXT3: return GR_FORMAT_DXT3;
        case D9FMT_DXT5: return GR_FORMAT_DXT5;
        case D9FMT_ATI2: return GR_FORMAT_3DC;
        default: return GR_FORMATS;
    }
}

const char* Dx9TexDbgFormatName(u32 d9Format) {
    // An unlisted format gives an empty string, not null, so the result can be printed without a
    // check.
    switch (d9Format) {
        case D9FMT_A8R8G8B8: return "A8R8G8B8";
        case D9FMT_X8R8G8B8: return "X8R8G8B8";
        case D9FMT_R5G6B5: return "R5G6B5";
        case D9FMT_A1R5G5B5: return "A1R5G5B5";
        case D9FMT_A4R4G4B4: return "A4R4G4B4";
        case D9FMT_A2B10G10R10: return "A2B10G10R10";
        case D9FMT_A16B16G16R16: return "A16B16G16R16";
        case D9FMT_V8U8: return "V8U8";
        case D9FMT_R32F: return "R32F";
        case D9FMT_DXT1: return "DXT1";
        case D9FMT_DXT3: return "DXT3";
        case D9FMT_DXT5: return "DXT5";
        case D9FMT_ATI2: return "3DC";
        default: return "";
    }
}

u32 Dx9TexDbgTextureBytes(ID9BaseTexture* texture) {
    const u32 type = texture->GetType();
    const u32 levels = texture->GetLevelCount();
    // Summed in 64 bits and capped at the end, so a huge texture reports 0xFFFFFFFF instead of
    // wrapping to a small size. A level whose description cannot be read adds nothing.
    u64 bytes = 0;
    if (type == D9RTYPE_TEXTURE) {
        auto* t = static_cast<ID9Texture*>(texture);
        for (u32 l = 0; l < levels; ++l) {
            D9SurfaceDesc d = {};
            if (D9Succeeded(t->GetLevelDesc(l, &d)))
                bytes += IDxSurfaceDescGetBytes(d);
        }
    } else if (type == D9RTYPE_CUBETEXTURE) {
        auto* c = static_cast<ID9CubeTexture*>(texture);
        for (u32 l = 0; l < levels; ++l) {
            D9SurfaceDesc d = {};
            if (D9Succeeded(c->GetLevelDesc(l, &d)))
                bytes += IDxSurfaceDescGetBytes(d);
        }
        // The level descriptions of a cube cover a single face, so the sum of one mip chain is
        // taken six times.
        bytes *= 6;
    } else {
        // Volume textures are not made by this back end; nothing else is a texture.
        ASSERTMSG(type == D9RTYPE_VOLUMETEXTURE, "type == D3DRTYPE_CUBETEXTURE");
    }
    return u32(std::min<u64>(bytes, 0xFFFFFFFFu));
}

u32 Dx9TexDbgShade(u32 argb, u32 mode) {
    // Signed on purpose: the blend below subtracts 255 from a channel, which would wrap in
    // unsigned arithmetic.
    const i32 a = i32(argb >> 24), r = i32((argb >> 16) & 0xFF), g = i32((argb >> 8) & 0xFF), b = i32(argb & 0xFF);
    switch (mode) {
        case DX_TEXDBG_MODE_A: return 0xFF000000u | u32(a) << 16 | u32(a) << 8 | u32(a);
        case DX_TEXDBG_MODE_ARGB: {
            // Blends over magenta, so transparent areas stand out. 65153 is 255 * 255 + 128, the
            // background's full red or blue plus half a divisor for rounding, and it keeps the sum
            // from going below 128. Half-transparent red 0x80FF0000 gives red 255, green 0 and
            // blue (128 * -255 + 65153) / 255 = 127, so 0xFFFF007F.
            const u32 red = u32((a * (r - 255) + 65153) / 255);
            const u32 green = u32((a * g + 128) / 255);
            const u32 blue = u32((a * (b - 255) + 65153) / 255);
            return 0xFF000000u | red << 16 | green << 8 | blue;
        }
        default: return argb;
    }
}

void Dx9TexDbgFillRows(u8* bits, i32 pitch, u32 rows, u32 rowBytes, u32 d9Format, u32 pattern) {
    ASSERTMSG(pattern < DX_TEXDBG_FILL_PATTERNS, "pattern < DX_TEXDBG_FILL_PATTERNS");
    const u32* words = kPatterns[pattern];
    for (u32 y = 0; y < rows; ++y) {
        // Rows are stepped by the locked pitch, but only rowBytes of each are written, so padding
        // between rows is left as it was. The product is 64-bit to avoid overflow on large levels.
        u8* row = bits + i64(y) * pitch;
        if (d9Format == D9FMT_DXT1) {
            for (u32 x = 0; x + 8 <= rowBytes; x += 8) {
                // A DXT1 block is 8 bytes: two 16-bit colours, then 2-bit indices with one byte
                // per texel row. For horizontal stripes, 0x0000FFFF makes colour 0 white and
                // colour 1 black, and 0x00555555 stores bytes 55 55 55 00, so three black rows are
                // followed by a white one.
                WriteLe32(row + x, words[2]);
                WriteLe32(row + x + 4, words[3]);
            }
        } else if (d9Format == D9FMT_DXT3 || d9Format == D9FMT_DXT5) {
            // These blocks are 16 bytes, with the alpha half in words 0 and 1 ahead of the same
            // colour half that DXT1 uses.
            for (u32 x = 0; x + 16 <= rowBytes; x += 16)
                for (u32 w = 0; w < 4; ++w)
                    WriteLe32(row + x + 4 * w, words[w]);
        } else {
            // One byte value fills all channels, alpha included: grey makes an A8R8G8B8 pixel
            // 0x80808080. Stripes cannot be expressed this way and would come out as 0xFF
            // throughout.
            std::memset(row, pattern == 0 ? 0x00 : pattern == 4 ? 0x80 : 0xFF, rowBytes);
        }
    }
}

u32 Dx9TexDbgFillMenuItems(const CDxTexDbgEntry& entry, u32 ids[8]) {
    // At most seven ids are stored: undo, three plain fills, two stripe fills and the DXTN fill,
    // which fits the array of eight. Ids 1 to 6 are one above the matching index in kPatterns.
    u32 n = 0;
    if (entry.HasBackup())
        ids[n++] = DX_TEXDBG_FILL_UNDO;
    ids[n++] = 1;
    ids[n++] = 4;
    ids[n++] = 5;
    const u32 format = entry.Desc().format;
    // Stripes are drawn through the index bits of a block, so they are not offered for
    // uncompressed formats.
    if (format >= u32(D9FMT_DXT1) && format <= u32(D9FMT_DXT5)) {
        ids[n++] = 2;
        ids[n++] = 3;
    }
    if (format == u32(D9FMT_DXT5))
        ids[n++] = 6;
    return n;
}

const wchar* Dx9TexDbgFillMenuText(u32 id) {
    // The ids are the ones Dx9TexDbgFillMenuItems hands out; a new pattern needs an entry in both
    // functions and in kPatterns.
    switch (id) {
        case 1: return u"Fill Black / Transparent";
        case 2: return u"Fill Horizontal Stripes";
        case 3: return u"Fill Vertical Stripes";
        case 4: return u"Fill White";
        case 5: return u"Fill Gray";
        case 6: return u"Fill DXTN";
        case DX_TEXDBG_FILL_UNDO: return u"Undo Fill";
        default: return u"";
    }
}

// ---------------------------------------------------------------------------
// Copies of levels
// ---------------------------------------------------------------------------

bool Dx9TexDbgCopyLevels(ID9Texture* source, ID9Texture* dest) {
    // Only the levels both textures have are copied. Row sizes come from the source alone, so dest
    // must have the same format and level dimensions, or the memcpy would run past its rows.
    const u32 levels = std::min(source->GetLevelCount(), dest->GetLevelCount());
    bool ok = true;
    for (u32 l = 0; l < levels; ++l) {
        D9SurfaceDesc desc = {};
        if (D9Failed(source->GetLevelDesc(l, &desc))) {
            // A failing level does not stop the copy: the remaining levels are still tried, and
            // the false result tells the caller that the copy is incomplete.
            ok = false;
            continue;
        }
        D9LockedRect from = {}, to = {};
        if (D9Failed(source->LockRect(l, &from, nullptr, D9LOCK_READONLY))) {
            ok = false;
            continue;
        }
        if (D9Failed(dest->LockRect(l, &to, nullptr, 0))) {
            // The source level is already locked here and must be unlocked before moving on.
            source->UnlockRect(l);
            ok = false;
            continue;
        }
        // Row by row: the two levels may have different pitches.
        u32 rows = 0, rowBytes = 0;
        LevelRows(desc, &rows, &rowBytes);
        for (u32 y = 0; y < rows; ++y)
            std::memcpy(static_cast<u8*>(to.bits) + i64(y) * to.pitch,
                        static_cast<const u8*>(from.bits) + i64(y) * from.pitch, rowBytes);
        dest->UnlockRect(l);
        source->UnlockRect(l);
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

CDxTexDbgEntry::CDxTexDbgEntry(ID9BaseTexture* texture) : m_texture(texture) {
    // No reference is taken on the texture and the destructor releases none, so the texture must
    // outlive this record.
    m_type = texture->GetType();
    if (m_type == D9RTYPE_TEXTURE) {
        const D9Result r = static_cast<ID9Texture*>(texture)->GetLevelDesc(0, &m_desc);
        ASSERTMSG(D9Succeeded(r), "SUCCEEDED(result)");
    } else if (m_type == D9RTYPE_CUBETEXTURE) {
        const D9Result r = static_cast<ID9CubeTexture*>(texture)->GetLevelDesc(0, &m_desc);
        ASSERTMSG(D9Succeeded(r), "SUCCEEDED(result)");
    }
    m_size = Dx9TexDbgTextureBytes(texture);
    // Numbers are handed out in construction order, which is what the creation sort shows.
    m_creation = s_creationCounter++;
}

CDxTexDbgEntry::~CDxTexDbgEntry() {
    // Frees what the record owns. A fill that is still in place is not undone: the backup goes and
    // the texture keeps the pattern.
    DropThumbnail();
    D9SafeRelease(m_backup);
}

void CDxTexDbgEntry::DropThumbnail() {
    // Bitmaps that GetBitmap returned from the cache are this same object, so such pointers are
    // invalid after this call.
    delete m_thumbnail;
    m_thumbnail = nullptr;
}

namespace {

// Level 0 (face +X of a cube) as "ARGB 8888" pixels of its own size into
// pixels; false when it cannot be read (the bitmap then stays black).
bool ReadLevel0(ID9BaseTexture* texture, u32 type, const D9SurfaceDesc& desc, bool renderTarget, u32 sourceFormat,
                std::vector<u32>* pixels) {
    ID9Surface* surface = nullptr;
    if (type == D9RTYPE_TEXTURE) {
        if (D9Failed(static_cast<ID9Texture*>(texture)->GetSurfaceLevel(0, &surface)))
            return false;
    } else if (D9Failed(static_cast<ID9CubeTexture*>(texture)->GetCubeMapSurface(0, 0, &surface))) {
        return false;
    }
    // A render target is not locked directly; its pixels are fetched into a system-memory surface
    // of the same size and format, as GetRenderTargetData requires.
    if (renderTarget) {
        ID9Device* device = nullptr;
        ID9Surface* copy = nullptr;
        if (D9Succeeded(texture->GetDevice(&device))) {
            if (D9Succeeded(device->CreateOffscreenPlainSurface(desc.width, desc.height, desc.format,
                                                                D9POOL_SYSTEMMEM, &copy, nullptr)) &&
                D9Failed(device->GetRenderTargetData(surface, copy)))
                D9SafeRelease(copy);
            // GetDevice added a reference, which is given back whether or not the copy worked.
            device->Release();
        }
        surface->Release();
        // From here the code treats the copy like any other surface. It is null if a step above
        // failed, which ends the read.
        surface = copy;
        if (!surface)
            return false;
    }
    D9LockedRect lock = {};
    if (D9Failed(surface->LockRect(&lock, nullptr, D9LOCK_READONLY))) {
        surface->Release();
        return false;
    }
    const u32 w = desc.width, h = desc.height;
    pixels->assign(size_t(w) * h, 0u);
    bool ok = true;
    // The converter is used only for power-of-two levels. Other sizes reach this function only as
    // X8R8G8B8, by the test in GetBitmap, and those already have the 32-bit layout wanted. A
    // 640x480 A8R8G8B8 texture is therefore not read at all.
    if (IsPowerOfTwo(w) && IsPowerOfTwo(h)) {
        const Rect4u rect{0, 0, w, h};
        const u32 destPitch = w * 4, sourcePitch = u32(lock.pitch);
        byte* dest = reinterpret_cast<byte*>(pixels->data());
        const byte* source = static_cast<const byte*>(lock.bits);
        // Blocks of compressed formats need a level of whole blocks.
        if (ImgBltRectCheck(nullptr, GR_FORMAT_ARGB_8888, {0, 0}, {w, h}, nullptr, EGrFormat(sourceFormat), rect,
                            {w, h}, 1, 0))
            ok = false;
        else
            ImgBltRect(&dest, nullptr, GR_FORMAT_ARGB_8888, {0, 0}, {w, h}, &destPitch, &source, nullptr,
                       EGrFormat(sourceFormat), rect, {w, h}, &sourcePitch, 1, 0, nullptr);
    } else {
        // X8R8G8B8 of any size: rows of 32-bit pixels at the lock's pitch.
        for (u32 y = 0; y < h; ++y)
            std::memcpy(pixels->data() + size_t(y) * w, static_cast<const u8*>(lock.bits) + i64(y) * lock.pitch,
                        size_t(w) * 4);
    }
    // Reached even when the format check refused the level, so the lock and the surface reference
    // are released on that path too.
    surface->UnlockRect();
    surface->Release();
    return ok;
}

}  // namespace

CGdiSurface* CDxTexDbgEntry::GetBitmap(u32 mode, u32 width, u32 height, bool cache) {
    // With cache, the record owns the returned bitmap and keeps just one, for the last mode and
    // size. Without it, the caller owns a fresh bitmap and an existing thumbnail stays untouched.
    if (cache && m_thumbnail) {
        // A thumbnail of another size (another debugger changed the size) is made again.
        if (m_thumbnailMode == mode && u32(m_thumbnail->Width()) == width && u32(m_thumbnail->Height()) == height)
            return m_thumbnail;
        DropThumbnail();
    }
    if (m_type != D9RTYPE_TEXTURE && m_type != D9RTYPE_CUBETEXTURE)
        return nullptr;
    const u32 sourceFormat = Dx9TexDbgSourceFormat(m_desc.format);
    if (sourceFormat == GR_FORMATS)
        return nullptr;
    CGdiSurface* bitmap = CGdiSurface::Create(i32(std::min(width, 32768u)), i32(std::min(height, 32768u)));
    if (!bitmap)
        return nullptr;
    // Opaque black is what remains visible if the level cannot be read. With cache, that black
    // bitmap is kept too, so the read is not retried until the thumbnail is dropped or asked for
    // in another mode or size.
    std::fill(bitmap->Pixels(), bitmap->Pixels() + size_t(bitmap->Width()) * bitmap->Height(), 0xFF000000u);
    const bool powerOfTwo = IsPowerOfTwo(m_desc.width) && IsPowerOfTwo(m_desc.height);
    std::vector<u32> level;
    if ((m_desc.format == D9FMT_X8R8G8B8 || powerOfTwo) &&
        ReadLevel0(m_texture, m_type, m_desc, IsRenderTarget(), sourceFormat, &level)) {
        // Taken from the bitmap rather than the arguments, because the requested size may have
        // been cut to 32768 above.
        const Coord2u dims{u32(bitmap->Width()), u32(bitmap->Height())};
        std::vector<u32> scaled;
        const u32* pixels = level.data();
        if (dims.x != m_desc.width || dims.y != m_desc.height) {
            scaled.resize(size_t(dims.x) * dims.y);
            ImgScale(scaled.data(), dims, level.data(), {m_desc.width, m_desc.height}, 0.0f);
            pixels = scaled.data();
        }
        u32* out = bitmap->Pixels();
        // Shading follows scaling, so the scaler works on the original channels and alpha, not on
        // colours already blended with the background.
        for (size_t i = 0, n = size_t(dims.x) * dims.y; i < n; ++i)
            out[i] = Dx9TexDbgShade(pixels[i], mode);
    }
    if (cache) {
        m_thumbnail = bitmap;
        m_thumbnailMode = mode;
    }
    return bitmap;
}

bool CDxTexDbgEntry::MakeBackup() {
    // An existing backup is kept, so after several fills in a row the undo still restores the
    // content from before the first one.
    if (m_backup)
        return true;
    ASSERTMSG(!IsRenderTarget() && m_texture->GetType() == D9RTYPE_TEXTURE,
              "!IsRenderTarget() && GetValue()->GetType() == D3DRTYPE_TEXTURE");
    auto* texture = static_cast<ID9Texture*>(m_texture);
    ID9Device* device = nullptr;
    ID9Texture* backup = nullptr;
    if (D9Succeeded(texture->GetDevice(&device))) {
        if (D9Failed(device->CreateTexture(m_desc.width, m_desc.height, texture->GetLevelCount(), 0, m_desc.format,
                                           D9POOL_SYSTEMMEM, &backup, nullptr)))
            backup = nullptr;
        device->Release();
    }
    // An incomplete copy is discarded, since undoing from it would bring back wrong levels; Fill
    // then leaves the texture alone.
    if (!backup || !Dx9TexDbgCopyLevels(texture, backup)) {
        D9SafeRelease(backup);
        LogPrintf(LOG_ERROR, "Engine\\Gr\\Dx9\\Dx9TexDbg: Error creating backup texture.\n");
        return false;
    }
    m_backup = backup;
    return true;
}

void CDxTexDbgEntry::Fill(u32 pattern) {
    // MakeBackup stands last so that it runs only for textures that pass the other tests, which it
    // asserts itself, and nothing is written without a backup.
    if (pattern >= DX_TEXDBG_FILL_PATTERNS || IsRenderTarget() || m_type != D9RTYPE_TEXTURE || !MakeBackup())
        return;
    DropThumbnail();
    auto* texture = static_cast<ID9Texture*>(m_texture);
    for (u32 l = 0, levels = texture->GetLevelCount(); l < levels; ++l) {
        D9SurfaceDesc desc = {};
        D9LockedRect lock = {};
        // A level that cannot be described or locked keeps its old content while the others are
        // still filled.
        if (D9Failed(texture->GetLevelDesc(l, &desc)) || D9Failed(texture->LockRect(l, &lock, nullptr, 0)))
            continue;
        u32 rows = 0, rowBytes = 0;
        LevelRows(desc, &rows, &rowBytes);
        Dx9TexDbgFillRows(static_cast<u8*>(lock.bits), lock.pitch, rows, rowBytes, desc.format, pattern);
        texture->UnlockRect(l);
    }
}

void CDxTexDbgEntry::UndoFill() {
    // Valid only after a Fill that made a backup. The backup is released afterwards, so the next
    // Fill saves the content anew.
    ASSERTMSG(m_backup, "m_backup");
    Dx9TexDbgCopyLevels(m_backup, static_cast<ID9Texture*>(m_texture));
    D9SafeRelease(m_backup);
    DropThumbnail();
}

// ---------------------------------------------------------------------------
// Listing, grid and scrolling
// ---------------------------------------------------------------------------

void Dx9TexDbgList(const std::vector<CDxTexDbgEntry*>& entries, u32 filter, u32 sort, u32 frame,
                   std::vector<CDxTexDbgEntry*>* out) {
    out->clear();
    for (CDxTexDbgEntry* e : entries) {
        bool pass = false;
        switch (filter) {
            case DX_TEXDBG_FILTER_TEXTURES: pass = !e->IsRenderTarget(); break;
            // Used within the last four frames: at frame 10, a texture last used in frame 7 passes
            // and one from frame 6 does not. The unsigned difference also holds across a counter
            // wrap, as frame 2 minus 0xFFFFFFFF is 3.
            case DX_TEXDBG_FILTER_ACTIVE: pass = !e->IsRenderTarget() && frame - e->LastUsed() < 4; break;
            // Cube maps that are render targets are listed here as well, while the two texture
            // filters above leave render targets out.
            case DX_TEXDBG_FILTER_CUBEMAPS: pass = e->IsCube(); break;
            case DX_TEXDBG_FILTER_RENDER_TARGETS: pass = e->IsRenderTarget(); break;
            default: break;
        }
        if (pass)
            out->push_back(e);
    }
    if (sort == DX_TEXDBG_SORT_CREATION) {
        std::sort(out->begin(), out->end(),
                  [](const CDxTexDbgEntry* a, const CDxTexDbgEntry* b) { return a->Creation() < b->Creation(); });
    } else {
        std::sort(out->begin(), out->end(), [](const CDxTexDbgEntry* a, const CDxTexDbgEntry* b) {
            // Largest first. std::sort does not keep the order of equal elements, so the creation
            // number settles ties and the grid does not reshuffle between listings.
            return a->Size() != b->Size() ? a->Size() > b->Size() : a->Creation() < b->Creation();
        });
    }
}

u32 Dx9TexDbgColumns(i32 paneWidth, u32 thumbSize) {
    // Each cell is a thumbnail plus a 2-pixel gap, after a 2-pixel left margin: a pane of 200 with
    // thumbnails of 64 gives 198 / 66 = 3. The minimum of 1 keeps narrow panes usable and the
    // divisions by columns below valid.
    const i32 n = (paneWidth - 2) / i32(thumbSize + 2);
    return n < 1 ? 1u : u32(n);
}

PortPoint Dx9TexDbgCellOrigin(u32 index, u32 columns, u32 thumbSize, i32 scroll) {
    const i32 pitch = i32(thumbSize + 2);
    // With 3 columns, size 64 and scroll 10, index 4 is column 1 of row 1, at x = 2 + 66 = 68 and
    // y = 2 + 66 - 10 = 58.
    return {2 + i32(index % columns) * pitch, 2 + i32(index / columns) * pitch - scroll};
}

i32 Dx9TexDbgHitTest(i32 x, i32 y, i32 scroll, u32 columns, u32 thumbSize, u32 count) {
    const i32 pitch = i32(thumbSize + 2);
    // Needed because integer division rounds toward zero: x = -1 would otherwise land in column 0.
    // The gap left of and above a thumbnail counts as part of its cell.
    if (x < 0 || y + scroll < 0)
        return -1;
    // A point right of the last column is outside the grid, not in a later row.
    const i64 column = x / pitch, row = (i64(y) + scroll) / pitch;
    if (column >= i64(columns))
        return -1;
    // Inverse of Dx9TexDbgCellOrigin: point (70, 60) with scroll 10, 3 columns and size 64 gives
    // column 1, row 1 and index 4. Empty cells after the last entry give -1.
    const i64 index = column + row * columns;
    return index < i64(count) ? i32(index) : -1;
}

i32 Dx9TexDbgScrollMaximum(u32 count, u32 columns, u32 thumbSize) {
    // Rounds up to whole rows; columns must not be 0. Ten entries in 3 columns take 4 rows, so
    // with size 64 the result is 4 * 66 + 2 = 266, the full content height rather than the last
    // scroll position.
    const u64 rows = (u64(count) + columns - 1) / columns;
    return i32(std::min<u64>(rows * (thumbSize + 2) + 2, 0x7FFFFFFF));
}

i32 Dx9TexDbgClampScroll(i32 position, i32 maximum, i32 page) {
    // The last position shows the final page: a content height of 266 and a page of 200 allow 0 to
    // 66. Content that fits gives 0, which also keeps the upper bound from falling below the lower
    // one, as std::clamp requires.
    const i32 top = maximum > page ? maximum - page : 0;
    return std::clamp(position, 0, top);
}

// Cube texture data, creation, the cube file cache and its pump, and the
// face up-call of the driver interface.
#include "Engine/Gr/GrTexCube.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgMip.h"
#include "Services/File/File.h"

// Keeps the CPU pixels of cube textures, creates them from memory, from files or from archive ids,
// and copies single faces out to the driver. A file request goes through a shared cache keyed by
// name and load flags, which finds or makes a record tied to its data; Load opens and decodes the
// file, and SetBits stores the six faces. The data owns its record once the first Load has
// succeeded, and deleting the record takes it out of the cache. GetInfo clears the release latch
// that SetBits sets.
u32 CIGrTextureCubeData::s_textureCubeCount = 0;

typedef TGrTextureFileCache<CIGrTextureCubeFile> CCubeCache;

static CCubeCache& Cache() {
    static CCubeCache s_cache;
    // Called on each access, so no user can reach a cache that has not been made ready.
    s_cache.Ready();
    return s_cache;
}

CIGrTextureCubeData::CIGrTextureCubeData(u32 flags) : m_flags(IGrTextureNormalizeFlags(flags, false)) {
    ++s_textureCubeCount;
}

CIGrTextureCubeData::~CIGrTextureCubeData() {
    if (m_bits)
        ImgMemCubeFree(m_bits);
    // The record's destructor removes it from the name hash, so a later request cannot find data
    // that is gone.
    delete m_file;
    ASSERTMSG(s_textureCubeCount, "s_textureCubeCount");
    --s_textureCubeCount;
}

const wchar* CIGrTextureCubeData::CheckDimsError(Coord2u dims) {
    return IGrTextureCheckDims(dims, u"Cube texture '%s' dimensions too small", u"Cube texture '%s' dimensions not a power of two");
}

void CIGrTextureCubeData::SetBits(ImgMemCubeBlock bits, EGrFormat format, Coord2u dims, u32 providedLevels,
                                  u32 requestedLevels, bool transfer, bool* transferRejected) {
    // Pixels are set once; GrTextureCubeUpdate is the way to replace them.
    ASSERTMSG(!m_bits, "!m_bits");
    if (transferRejected)
        *transferRejected = false;
    const u32 levels = IGrTextureChooseLevels(m_flags, format, dims, bits != nullptr, providedLevels, requestedLevels);
    bool adopt = false;
    if (bits && transfer) {
        // Checked against the chosen level count, not the provided one, since the adopted block
        // must hold all the levels the texture reports.
        adopt = ImgMemCubeIsValid(bits, format, dims, levels);
        if (transferRejected)
            *transferRejected = !adopt;
    }
    m_format = format;
    m_dims = dims;
    m_levels = levels;
    const bool renderTarget = m_flags & DDI_TEXTURE_RENDER_TARGET;
    if (adopt) {
        m_bits = bits;
    } else if (bits && !renderTarget) {
        m_bits = ImgMemCubeAlloc(format, dims, levels);
        ASSERTMSG(m_bits, "m_bits");
        // Each face has its own chain of levels, and all get the same count. With 2 provided and 5
        // chosen, levels 0 and 1 are copied for each face and the generator below is asked for 2
        // to 4.
        const u32 copy = providedLevels < levels ? providedLevels : levels;
        for (u32 face = 0; face < IMG_MEM_CUBE_FACES; ++face)
            ImgBlt(m_bits[face], nullptr, format, nullptr, bits[face], nullptr, format, nullptr, dims, copy, 0, nullptr);
    }
    if (bits && transfer && !adopt)
        ImgMemCubeFree(bits);
    if (m_bits && providedLevels && providedLevels < levels)
        for (u32 face = 0; face < IMG_MEM_CUBE_FACES; ++face)
            ImgMipGenerate(m_bits[face], format, dims, nullptr, providedLevels, levels);
    m_ready = true;
    // Only the first change since the last GetInfo sends a notice.
    if (!m_releasePending) {
        m_releasePending = true;
        GrIdNotifyRelease(DDI_ID_TEXTURE, u32(m_id));
    }
}

void CIGrTextureCubeData::SetPlaceholder() {
    m_valid = false;
    // Unlike the 2D placeholder, this one is allocated as a full cube block and handed over. Its
    // format, size and single level match the SetBits call below, so it can be adopted without a
    // copy.
    ImgMemCubeBlock cube = ImgMemCubeAlloc(GR_FORMAT_DXT1, Coord2u{4, 4}, 1);
    for (u32 face = 0; face < IMG_MEM_CUBE_FACES; ++face)
        MemCopy(cube[face][0], g_grTexturePlaceholderBlock, 8);
    const u32 saved = m_flags;
    // Holds the level choice to one level for this call only; the flags the texture was created
    // with are put back afterwards.
    m_flags = (m_flags & ~GR_TEXTURE_FORCE_MIP_LEVELS) | GR_TEXTURE_DISABLE_MIP_MAPPING;
    SetBits(cube, GR_FORMAT_DXT1, Coord2u{4, 4}, 1, 1, true, nullptr);
    m_flags = saved;
}

void CIGrTextureCubeData::GetInfo(u32 dims[2], u32* levelCount, u32* flags) {
    // Waits for a read only when the file is already open. A record whose file could not be opened
    // yet is left alone, and the placeholder is described instead.
    if (!m_ready && m_file && m_file->m_handle)
        m_file->Load(true, nullptr);
    // Follows the load, because SetBits sets the latch and it would otherwise block the next
    // notice.
    m_releasePending = false;
    *flags = m_flags;
    // GetFormat uses the same condition, so the placeholder's size goes with its DXT1 format.
    if (!m_bits && !(m_flags & DDI_TEXTURE_RENDER_TARGET)) {
        dims[0] = dims[1] = GR_TEXTURE_PLACEHOLDER_SIZE;
        *levelCount = 1;
        return;
    }
    dims[0] = m_dims.x;
    dims[1] = m_dims.y;
    *levelCount = m_levels;
}

u32 CIGrTextureCubeData::GetFormat() {
    if (m_bits || (m_flags & DDI_TEXTURE_RENDER_TARGET))
        return m_format;
    return GR_FORMAT_DXT1;
}

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

HGrTextureCube GrTextureCubeCreate(ImgMemCubeBlock bits, EGrFormat format, Coord2u dims, u32 levels, u32 flags) {
    ASSERTMSG(bits, "bits");
    ASSERTMSG(u32(format) < GR_FORMATS, "format < GR_FORMATS");
    ASSERTMSG(!(ImgFmtClassify(format) & IMG_FMT_PALETTED), "!(ImgFmtClassify(format) & IMG_FMT_PALETTED)");
    ASSERTMSG(!CIGrTextureCubeData::CheckDimsError(dims), "!CIGrTextureCubeData::CheckDimsError(dims)");
    ASSERTMSG(levels, "levels");
    ASSERTMSG(!(flags & GR_TEXTURE_ENABLE_MODIFICATION), "!(flags & GR_TEXTURE_ENABLE_MODIFICATION)");
    auto* data = new CIGrTextureCubeData(flags);
    bool rejected = false;
    data->SetBits(bits, format, dims, levels, levels, (flags & GR_TEXTURE_TRANSFER_OWNERSHIP) != 0, &rejected);
    // The pixels are in place even so: SetBits copied them and freed the caller's block.
    if (rejected)
        GrLogThrottled(__FILE__, __LINE__,
                       u"GrTextureCubeCreate(): Transfer of cube texture ownership rejected (%ux%u, %u levels)", dims.x,
                       dims.y, levels);
    return IGrTextureMakeHandle(IGrTextureAlloc(data, true), true);
}

ImgMemCubeBlock GrTextureCubeUpdate(HGrTextureCube handle, ImgMemCubeBlock bits, EGrFormat format, Coord2u dims,
                                    u32 levels, u32 faceMask) {
    ASSERTMSG(bits, "sourceBits");
    ASSERTMSG(u32(format) < GR_FORMATS, "sourceFormat < GR_FORMATS");
    ASSERTMSG(!(ImgFmtClassify(format) & IMG_FMT_PALETTED), "!(ImgFmtClassify(sourceFormat) & IMG_FMT_PALETTED)");
    ASSERTMSG(!CIGrTextureCubeData::CheckDimsError(dims), "!CIGrTextureCubeData::CheckDimsError(sourceDims)");
    ASSERTMSG(levels, "sourceLevels");
    auto* texture = static_cast<CIGrTexture*>(HandleGet(handle, HANDLE_KEY_TEXTURE));
    ASSERTMSG(texture, "destTex");
    ASSERTMSG(texture->m_data->GetType() == DDI_TEXTURE_CUBE, "destData");
    auto* data = static_cast<CIGrTextureCubeData*>(texture->m_data);
    // Nothing is converted or rescaled, so format, size and level count must match exactly, and
    // the layout must be valid because the block becomes the data's own. On a mismatch null is
    // returned and the caller keeps its block.
    if (u32(format) != data->m_format || dims.x != data->m_dims.x || dims.y != data->m_dims.y ||
        levels != data->m_levels || !ImgMemCubeIsValid(bits, format, dims, levels))
        return nullptr;
    // The blocks are swapped, not copied: the data now owns the new one, and the old one goes back
    // to the caller, who has to free it.
    ImgMemCubeBlock old = data->m_bits;
    data->m_bits = bits;
    data->m_faceMask = u8(faceMask ? faceMask : 0xff);
    data->m_ready = true;
    GrIdNotifyTextureState(u32(data->m_id), u8(faceMask));
    return old;
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

CIGrTextureCubeFile::CIGrTextureCubeFile(const wchar* name, u32 loadFlags, CIGrTextureCubeData* data)
    : CIGrTextureFileBase(name, loadFlags, Cache().m_tick), m_data(data) {}

CIGrTextureCubeFile::~CIGrTextureCubeFile() {
    // Guards against removing a record that was never inserted.
    if (m_inHash)
        Cache().m_hash.Remove(this);
}

void CIGrTextureCubeFile::ReportError(const wchar* format) {
    LogLoadError(format, false);
    // Pixels already there are kept, as SetBits asserts when a block exists; the data is marked
    // invalid in both cases.
    if (!m_data->m_bits)
        m_data->SetPlaceholder();
    m_data->m_valid = false;
}

bool CIGrTextureCubeFile::Load(bool block, u32* bytesRead) {
    // True means only that the record may stay: already loaded, still waiting, or decoded with an
    // error. False is kept for a file that was not found, and the creator then deletes the record.
    if (!IsPending())
        return true;
    if (!m_handle) {
        m_handle = FileOpen(m_name, FILE_OPEN_READ, nullptr);
        if (!m_handle) {
            // A name that stands for an archive file is no error when it cannot be opened. The
            // handle stays null and the record pending, so a later Load tries again.
            if (ExtractArchiveFileId(m_name, nullptr))
                return true;
            ReportError(u"Cube texture '%s' file not found");
            return false;
        }
        Cache().m_pending.LinkTail(this);
    }
    ImgMemCubeBlock faces = nullptr;
    EGrFormat format = GR_FORMATS;
    Coord2u dims = {0, 0};
    u32 levels = 0;
    u32 result = 0;
    const bool taken = TakeContent(block, bytesRead, [&](const void* content, u32 count) {
        // Missing content gives a result of 0 and so ends in the same error as content that cannot
        // be decoded.
        result = content ? GrImageCubeRead(count, content, &faces, &format, &dims, &levels) : 0;
    });
    // The content is not there yet; the record stays as it is for a later call.
    if (!taken)
        return true;
    // The reader can fail after it has allocated faces, so they are freed on this path too.
    if (!result || !faces) {
        if (faces)
            GrImageCubeFree(faces);
        ReportError(u"Cube texture '%s' format unrecognized");
        return true;
    }
    if (const wchar* error = CIGrTextureCubeData::CheckDimsError(dims)) {
        GrImageCubeFree(faces);
        ReportError(error);
        return true;
    }
    // Ownership passes with the call: SetBits either adopts the faces or copies and frees them, so
    // nothing is freed here.
    m_data->SetBits(faces, format, dims, levels, levels, true, nullptr);
    return true;
}

HGrTextureCube GrTextureCubeCreateFromFile(const wchar* fileName, u32 flags) {
    ASSERTMSG(fileName, "filename");
    ASSERTMSG(!(flags & GR_TEXTURE_CURSOR), "!(flags & GR_TEXTURE_CURSOR)");
    ASSERTMSG(!(flags & GR_TEXTURE_TRANSFER_OWNERSHIP), "!(flags & GR_TEXTURE_TRANSFER_OWNERSHIP)");
    ASSERTMSG(!(flags & GR_TEXTURE_ENABLE_MODIFICATION), "!(flags & GR_TEXTURE_ENABLE_MODIFICATION)");
    // Part of the cache key, so the same file asked for with and without mip mapping gives two
    // records, with 1 and 0.
    const u32 loadFlags = (flags & GR_TEXTURE_DISABLE_MIP_MAPPING) ? 0u : 1u;
    CCubeCache& cache = Cache();
    CIGrTextureCubeFile* file = cache.m_hash.Find(CIGrTexture2dKeyBase(fileName, loadFlags));
    CIGrTextureCubeData* data;
    bool created = false;
    if (!file) {
        data = new CIGrTextureCubeData(flags);
        file = new CIGrTextureCubeFile(fileName, loadFlags, data);
        cache.m_hash.Insert(file, file->GetHash());
        file->m_inHash = true;
        cache.m_pending.LinkTail(file);
        created = true;
    } else {
        data = file->m_data;
        // A shared texture collects the flags of all its requests; a later one can add flags but
        // not take any away.
        data->m_flags |= IGrTextureNormalizeFlags(flags, false);
    }
    // Requests for the same record share the read-only texture while there is one, but each gets
    // its own handle.
    CIGrTexture* texture = data->m_readOnlyTexture ? data->m_readOnlyTexture : IGrTextureAlloc(data, true);
    HGrTextureCube handle = IGrTextureMakeHandle(texture, true);
    if (created) {
        // The first attempt does not block, so the handle may show the placeholder for a while.
        // Until it succeeds the data does not own the record.
        if (file->Load(false, nullptr)) {
            ASSERTMSG(!data->m_file, "!m_file");
            data->m_file = file;
        } else {
            // The destructor takes the record out of the hash, so the next request for this name
            // tries the file again. The data keeps the placeholder that Load has set.
            delete file;
        }
    }
    return handle;
}

HGrTextureCube GrTextureCubeCreateFromArchive(u32 fileId, u32 flags) {
    ASSERTMSG(!(flags & GR_TEXTURE_ENABLE_MODIFICATION), "!(flags & GR_TEXTURE_ENABLE_MODIFICATION)");
    // The record is queued like any file's: cube data has no later read that
    // would load a record left waiting, so it would stay a placeholder.
    wchar path[ARCHIVE_PATH_CHARS];
    // The id becomes a path and goes through the same cache, so two requests for one id share a
    // record. Clearing the mip flag below keeps the load flags at 1 for all of them.
    ArchiveFileIdMakePath(fileId, 0, path);
    return GrTextureCubeCreateFromFile(path, flags & ~GR_TEXTURE_DISABLE_MIP_MAPPING);
}

void IGrTextureCubePumpPending() { Cache().Pump(); }

void IGrTextureCubePumpFrame() { IGrTextureCubePumpPending(); }

u32 IGrTextureCubeGetPendingCount() { return Cache().PendingCount(); }

u32 IGrTextureCubeFileCacheDestroy() {
    CCubeCache& cache = Cache();
    u32 leaks = 0;
    // A record still in the hash belongs to data that was never released, so each one counts as a
    // leak.
    for (CIGrTextureCubeFile* file = cache.m_hash.Head(); file; file = cache.m_hash.Next(file)) {
        u32 dims[2];
        u32 levels;
        u32 flags;
        file->m_data->GetInfo(dims, &levels, &flags);
        LogPrintf(LOG_ERROR, "%u x %u leaked.\n", dims[0], dims[1]);
        ++leaks;
    }
    // With leaks the cache is left standing, because the records that remain still use its hash
    // when they are deleted.
    if (!leaks)
        cache.Destroy();
    return leaks;
}

// ---------------------------------------------------------------------------
// The face up-call
// ---------------------------------------------------------------------------

void DdiTextureCubeBlt(u32 textureId, u32 face, void* bits, u32 format, u32 pitch, u32 level) {
    auto* base = static_cast<CIGrTextureData*>(IGrIdObjectFromId(DDI_ID_TEXTURE, textureId));
    ASSERTMSG(base->GetType() == DDI_TEXTURE_CUBE, "data.GetType() == DDI_TEXTURE_CUBE");
    auto* data = static_cast<CIGrTextureCubeData*>(base);
    ASSERTMSG(face < IMG_MEM_CUBE_FACES, "face < 6");
    const byte* source;
    EGrFormat sourceFormat;
    Coord2u dims;
    if (data->m_bits) {
        // Pixels and the render target flag exclude each other here.
        ASSERTMSG(!(data->m_flags & DDI_TEXTURE_RENDER_TARGET), "!(m_flags & DDI_TEXTURE_RENDER_TARGET)");
        ASSERTMSG(level < data->m_levels, "level < m_levels");
        source = data->m_bits[face][level];
        sourceFormat = EGrFormat(data->m_format);
        dims = ImgCalcLevelDims(data->m_dims, level);
    } else {
        // All faces share the same placeholder block.
        source = g_grTexturePlaceholderBlock;
        sourceFormat = GR_FORMAT_DXT1;
        dims = ImgCalcLevelDims(Coord2u{4, 4}, level);
    }
    byte* dest = static_cast<byte*>(bits);
    u32 passes = 1;
    ImgBlt(&dest, nullptr, EGrFormat(format), &pitch, &source, nullptr, sourceFormat, nullptr, dims, 1, 0, &passes);
    if (passes > 1)
        ImgBltWarnNoBlitter(__FILE__, __LINE__, u"DdiTextureCubeBlt()", EGrFormat(format), sourceFormat, 0);
}

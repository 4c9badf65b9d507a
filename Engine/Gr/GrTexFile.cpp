// The 2D texture file cache, asynchronous loading, the pending-file pump,
// reloads of dropped CPU copies, half-resolution archive copies and the leak
// report at exit.
#include "Engine/Gr/GrTexFile.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgFile.h"
#include "Engine/Gr/Img/ImgMip.h"

// Opens texture files as shared records and turns their content into pixels. OpenFile looks a
// record up by name and load flags, makes the data and the record on a miss, and hands back a
// handle. Load is one step of the work and acts only on a pending record: it opens the handle,
// waits for the content, decodes it and passes the pixels to the data. The pump repeats that step,
// while Reload and FinishRead can force it to block. One cache holds the hash, the pending list
// and the tick for the functions here.
typedef TGrTextureFileCache<CIGrTexture2dFile> CFileCache;

static CFileCache& Cache() {
    static CFileCache s_cache;
    // Destroy leaves the cache without a hash table, so each access makes sure there is one before
    // handing the cache out.
    s_cache.Ready();
    return s_cache;
}

// The result is part of the cache key, so one file opened with and without mip mapping gives two
// records. Low resolution with mip mapping left on gives 0x1 | 0x2 = 3.
u32 IGrTextureGetLoadFlags(u32 textureFlags) {
    u32 load = 0;
    if (!(textureFlags & GR_TEXTURE_DISABLE_MIP_MAPPING))
        load |= GR_TEXTURE_LOAD_MIPMAPS;
    if (textureFlags & GR_TEXTURE_LOW_RESOLUTION)
        load |= GR_TEXTURE_LOAD_LOW_RESOLUTION;
    return load;
}

// The name is hashed without regard to case because the comparison below ignores it too; equal
// keys must hash alike or Find would miss them.
u32 CIGrTexture2dKeyBase::GetHash() const { return StrHashI(m_name) ^ m_loadFlags; }

bool CIGrTexture2dKeyBase::operator==(const CIGrTexture2dKeyBase& other) const {
    return m_loadFlags == other.m_loadFlags && !StrCmpI(m_name, other.m_name);
}

void IGrTextureGetDisplayName(const wchar* path, wchar* out, u32 outChars) {
    if (const u32 fileId = ExtractArchiveFileId(path, nullptr)) {
        // Eleven units hold "0x", eight hex digits and the terminator.
        wchar buffer[11];
        StrPrintf(buffer, 11, u"%#08x", fileId);
        StrCopy(out, buffer, outChars);
        return;
    }
    StrCopy(out, path, outChars);
}

// ---------------------------------------------------------------------------
// File records
// ---------------------------------------------------------------------------

static wchar* CopyName(const wchar* name) {
    const u32 chars = StrLen(name) + 1;
    auto* copy = static_cast<wchar*>(MEMALLOC(chars * sizeof(wchar)));
    MemCopy(copy, name, chars * sizeof(wchar));
    return copy;
}

// Starting at the current tick keeps the pump off a new record for GR_TEXTURE_PUMP_RETRY_TICKS
// ticks: made at tick 5, it is first retried at tick 15.
CIGrTextureFileBase::CIGrTextureFileBase(const wchar* name, u32 loadFlags, u32 tick)
    : CIGrTexture2dKeyBase(CopyName(name), loadFlags), m_lastTry(tick) {}

CIGrTextureFileBase::~CIGrTextureFileBase() {
    if (m_handle)
        HandleClose(m_handle);
    m_pendingLink.Unlink();
    // The key declares the name const, but this record owns the copy made by CopyName.
    MemFree(const_cast<wchar*>(m_name));
}

void CIGrTextureFileBase::LogLoadError(const wchar* format, bool throttled) {
    wchar name[1024];
    IGrTextureGetDisplayName(m_name, name, 1024);
    wchar line[1200];
    StrPrintf(line, 1200, format, name);
    if (throttled)
        LogPrintfThrottled(LOG_ERROR, __FILE__, __LINE__, u"%s\n", line);
    else
        LogPrintf(LOG_ERROR, u"%s\n", line);
    m_pendingLink.Unlink();
    if (m_handle) {
        HandleClose(m_handle);
        m_handle = nullptr;
    }
}

CIGrTexture2dFile::CIGrTexture2dFile(const wchar* name, u32 loadFlags, CIGrTexture2dData* data)
    : CIGrTextureFileBase(name, loadFlags, Cache().m_tick), m_data(data) {}

CIGrTexture2dFile::~CIGrTexture2dFile() {
    // The record leaves the hash here, while its key is still whole; the base destructor that runs
    // next frees the name.
    if (m_inHash)
        Cache().m_hash.Remove(this);
}

void IGrTexture2dFileDelete(CIGrTexture2dFile* file) { delete file; }

// Data without pixels gets the placeholder. Data that still has pixels keeps them and is only
// marked invalid.
void CIGrTexture2dFile::ReportError(const wchar* format) {
    LogLoadError(format, true);
    // The data now holds the placeholder, whose pixels cannot be replaced.
    if (!m_data->m_bits)
        m_data->SetPlaceholder();
    else
        m_data->m_valid = false;
}

bool CIGrTexture2dFile::Load(bool block, u32* bytesRead) {
    // A record off the pending list has either finished or not been queued, so callers that want a
    // read must link it first.
    if (!IsPending())
        return true;
    const u32 archiveId = ExtractArchiveFileId(m_name, nullptr);
    if (!m_handle) {
        const bool lowResolution = m_loadFlags & GR_TEXTURE_LOAD_LOW_RESOLUTION;
        // Stream 1 of an archive entry is where the code further down stores the half-size copy.
        // When it cannot be opened, the full image is read instead.
        if (lowResolution && archiveId)
            m_handle = FileArchiveOpen(nullptr, archiveId, 1, FILE_OPEN_READ, nullptr);
        if (!m_handle) {
            m_needsLowResolution = lowResolution;
            m_handle = FileOpen(m_name, FILE_OPEN_READ, nullptr);
        }
        if (!m_handle) {
            if (archiveId)
                return true;  // the entry may arrive later: tried again by the pump
            ReportError(u"Texture '%s' file not found");
            // OpenFile deletes the record on false, so a later open of the same name tries the
            // disk again.
            return false;
        }
        // The record is pending already, so this moves it behind the others.
        Cache().m_pending.LinkTail(this);
    }
    ImgMemBlock bits = nullptr;
    EGrFormat format = GR_FORMATS;
    Coord2u dims = {0, 0};
    u32 levels = 0;
    u32 result = 0;
    // An empty file reaches the lambda as null content and leaves result at 0. Once this returns
    // true the handle is closed and the record is off the pending list, so the error paths below
    // end the load for good.
    const bool taken = TakeContent(block, bytesRead, [&](const void* content, u32 count) {
        result = content ? GrImageRead(count, content, &bits, nullptr, &format, &dims, &levels) : 0;
    });
    if (!taken)
        return true;
    ASSERTMSG(!result == !bits, "result == (bits != NULL)");

    if (!result) {
        ReportError(u"Texture '%s' format unrecognized");
        return true;
    }
    if (const wchar* error = CIGrTexture2dData::CheckDimsError(dims)) {
        // SetBits, which would take over the block, is not reached on this path, so the block is
        // freed here.
        GrImageFree(bits);
        ReportError(error);
        return true;
    }
    if (m_needsLowResolution && dims.x >= 8 && dims.y >= 8) {
        // The half-size image: level 1 of the full chain. An image already at
        // the smallest size keeps its level 0.
        const u32 chain = ImgCalcLevelCount(dims);
        // Without a mip generator for the format the levels stay as decoded: 256 x 128 with 3
        // levels becomes 128 x 64 with 2, and an image with a single level keeps its full size.
        if (levels < chain && ImgMipRegistryFind(format)) {
            // A null result leaves bits as the block in use, so levels changes only after success.
            if (ImgMemBlock grown = ImgMemSetLevelCount(bits, format, dims, chain)) {
                bits = grown;
                ImgMipGenerate(bits, format, dims, nullptr, levels, chain);
                levels = chain;
            }
        }
        if (levels > 1) {
            const Coord2u half = {dims.x / 2, dims.y / 2};
            if (ImgMemBlock reduced = ImgMemSetLevelCount(bits, format, half, levels - 1)) {
                bits = reduced;
                dims = half;
                --levels;
                // The half-size image goes back into the archive for later opens. A failure is
                // only logged, since the pixels in memory are good either way.
                if ((m_loadFlags & GR_TEXTURE_LOAD_LOW_RESOLUTION) && archiveId) {
                    wchar name[16];
                    IGrTextureGetDisplayName(m_name, name, 16);
                    ImgFileData encoded;
                    if (!GrImageWrite(&encoded, u".ztex", bits, nullptr, format, dims, levels)) {
                        LogPrintf(LOG_ERROR, u"Error saving low resolution texture for file '%s'\n", name);
                    } else if (HFile out = FileArchiveOpen(nullptr, archiveId, 1, FILE_OPEN_WRITE, nullptr)) {
                        FileWrite(out, encoded.Ptr(), encoded.Count());
                        HandleClose(out);
                    } else {
                        LogPrintf(LOG_ERROR, u"Error storing low resolution texture for file '%s'\n", name);
                    }
                }
            }
        }
    }
    // A block whose layout the data cannot adopt (fewer levels kept than
    // decoded) is copied and freed by SetBits.
    m_data->SetBits(bits, format, dims, levels, levels, true, nullptr);
    return true;
}

// ---------------------------------------------------------------------------
// Data operations that belong to files
// ---------------------------------------------------------------------------

void CIGrTexture2dData::SetFile(CIGrTexture2dFile* file) {
    ASSERTMSG(!m_file, "!m_file");
    ASSERTMSG(file, "file");
    m_file = file;
    // Pixels that are neither modified nor used as a blit source can be read from the file again,
    // so their CPU copy may go; StartReloadIfDropped brings it back.
    if (!(m_flags & (GR_TEXTURE_ENABLE_MODIFICATION | GR_TEXTURE_BLIT_SOURCE)))
        m_flags |= DDI_TEXTURE_TRANSFER_DEVICE;
}

void CIGrTexture2dData::AddFlags(u32 flags) {
    flags = IGrTextureNormalizeFlags(flags, true);
    if ((m_flags & DDI_TEXTURE_TRANSFER_DEVICE) && (flags & (GR_TEXTURE_ENABLE_MODIFICATION | GR_TEXTURE_BLIT_SOURCE))) {
        // A later open can ask for pixels that were already dropped. The record is then queued
        // again and the data is not ready until the read ends.
        if (m_valid && !m_bits && m_file && !m_file->IsPending()) {
            m_ready = false;
            Cache().m_pending.LinkTail(m_file);
        }
        // Cleared even when a read is still running, so that the pixels it delivers count as
        // needed.
        m_flags &= ~DDI_TEXTURE_TRANSFER_DEVICE;
    }
    m_flags |= flags;
}

bool CIGrTexture2dData::ReleaseFile() {
    // False tells the caller that other owners share this data and it stays tied to its file.
    if (m_ownerCount > 1 && !(m_flags & GR_TEXTURE_MODIFY_SHARED))
        return false;
    if (m_file) {
        if (!m_file->IsPending()) {
            delete m_file;
            m_file = nullptr;
        } else if (m_file->m_inHash) {
            // Still loading into this data, but a later open makes new data.
            Cache().m_hash.Remove(m_file);
            // Keeps the record's destructor from removing it from the hash a second time.
            m_file->m_inHash = false;
        }
    }
    return true;
}

// A pending record may have no handle, for example an archive entry that could not be opened yet;
// that does not count as a running read.
bool CIGrTexture2dData::IsReadInFlight() const { return m_file && m_file->m_handle; }

void CIGrTexture2dData::FinishRead() {
    if (m_file && m_file->m_handle && !m_ready)
        m_file->Load(true, nullptr);
}

void CIGrTexture2dData::Reload(bool block) {
    ASSERTMSG(m_file, "m_file");
    m_ready = false;
    // Load returns at once for a record that is not pending, so linking has to come before the
    // blocking call.
    if (!m_file->IsPending())
        Cache().m_pending.LinkTail(m_file);
    if (block) {
        GrLogThrottled(__FILE__, __LINE__, u"CIGrTexture2dData::Reload() Forcing reload of texture data from file '%s'",
                       m_file->m_name);
        m_file->Load(true, nullptr);
    }
}

void CIGrTexture2dData::StartReloadIfDropped() {
    // Data that is not ready while its file is pending is already being loaded and is left alone.
    // Archive records that OpenFile did not queue get their first read through here.
    if (!m_bits && m_valid && m_file && (m_flags & DDI_TEXTURE_TRANSFER_DEVICE) && (m_ready || !m_file->IsPending()))
        Reload(false);
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

static HGrTexture OpenFile(const wchar* fileName, u32 flags, u32 loadFlags, bool queue) {
    CFileCache& cache = Cache();
    CIGrTexture2dFile* file = cache.m_hash.Find(CIGrTexture2dKeyBase(fileName, loadFlags));
    CIGrTexture2dData* data;
    bool created = false;
    if (!file) {
        data = new CIGrTexture2dData(flags);
        file = new CIGrTexture2dFile(fileName, loadFlags, data);
        // Load flags are part of the key, so they come from the caller and not from the data's
        // texture flags.
        cache.m_hash.Insert(file, file->GetHash());
        file->m_inHash = true;
        if (queue)
            cache.m_pending.LinkTail(file);
        created = true;
    } else {
        data = file->m_data;
        data->AddFlags(flags);
    }
    CIGrTexture* texture;
    // Each modifiable open gets a texture of its own over the shared data; read-only opens reuse
    // one texture where the data has it.
    if (flags & GR_TEXTURE_ENABLE_MODIFICATION)
        texture = IGrTextureAlloc(data, false);
    else if (data->m_readOnlyTexture)
        texture = data->m_readOnlyTexture;
    else
        texture = IGrTextureAlloc(data, true);
    HGrTexture handle = IGrTextureMakeHandle(texture);
    if (created) {
        // An unqueued record is attached without any read. A queued one takes its first step now,
        // and if its disk file is missing the data already holds the placeholder, so the record
        // can go.
        if (!queue || file->Load(false, nullptr))
            data->SetFile(file);
        else
            delete file;
    }
    return handle;
}

HGrTexture GrTextureCreateFromFile(const wchar* fileName, u32 flags) {
    ASSERTMSG(fileName, "filename");
    ASSERTMSG(!(flags & GR_TEXTURE_TRANSFER_OWNERSHIP), "!(flags & GR_TEXTURE_TRANSFER_OWNERSHIP)");
    return OpenFile(fileName, flags, IGrTextureGetLoadFlags(flags), true);
}

HGrTexture GrTextureCreateFromArchive(u32 fileId, u32 flags) {
    // The path that names stream 0 of the entry in the default archive (the
    // five-unit id name of ArchiveFileIdToPath is not an archive path).
    wchar path[ARCHIVE_PATH_CHARS];
    ArchiveFileIdMakePath(fileId, 0, path);
    // The low-resolution load flag is used whatever the texture flags say, and the pump does not
    // see the record until AddFlags or Reload links it.
    return OpenFile(path, flags, GR_TEXTURE_LOAD_LOW_RESOLUTION, false);
}

// ---------------------------------------------------------------------------
// The pump
// ---------------------------------------------------------------------------

void IGrTexture2dPumpPending() { Cache().Pump(); }

u32 IGrTexture2dGetPendingCount() { return Cache().PendingCount(); }

u32 IGrTexture2dGetPumpTick() { return Cache().m_tick; }

void IGrTexture2dFileCacheInit() { Cache(); }

u32 IGrTexture2dFileCacheDestroy() {
    CFileCache& cache = Cache();
    u32 leaks = 0;
    for (CIGrTexture2dFile* file = cache.m_hash.Head(); file; file = cache.m_hash.Next(file)) {
        u32 dims[2];
        u32 levels;
        u32 flags;
        file->m_data->GetInfo(dims, &levels, &flags);
        wchar name[1024];
        IGrTextureGetDisplayName(file->m_name, name, 1024);
        LogPrintf(LOG_ERROR, u"Texture file %s (%u x %u) leaked.\n", name, dims[0], dims[1]);
        ++leaks;
    }
    // The tables stay while records remain, because the destructor of a leaked record still
    // removes itself from the hash.
    if (!leaks)
        cache.Destroy();
    return leaks;
}

// Shader data, material file records and their tables.
#include "Engine/Gr/GrMatFile.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Engine/Gr/Zmat/Zmat.h"
#include "Services/Packfile/PackFormat.h"
#include "Services/Packfile/Packfile.h"

namespace {

// A file record has separate links for the path table and the pending list, so it can be in both
// at once. Those two are set up once, while the data table can be destroyed and made again through
// Data().
struct Tables {
    THash<CIGrShaderData, CIGrShaderData::Key> data;
    THash<CIGrMaterialFile, CIGrMaterialFile::Key> files;
    TList<CIGrMaterialFile> pending{LIST_LINK_OFFSET(CIGrMaterialFile, m_pendingLink)};
    bool dataReady = false;  // the data cache is made again on first use after its destruction
    Tables() { files.Init(LIST_LINK_OFFSET(CIGrMaterialFile, m_hashLink), 8); }
    THash<CIGrShaderData, CIGrShaderData::Key>& Data() {
        if (!dataReady) {
            data.Init(LIST_LINK_OFFSET(CIGrShaderData, m_link), 8);
            dataReady = true;
        }
        return data;
    }
};

Tables& T() {
    static Tables s_tables;
    return s_tables;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shader data
// ---------------------------------------------------------------------------

u32 CIGrShaderData::Key::GetHash() const { return HashBytes(bytes, count); }

// The count test keeps memcmp from being called for two empty blocks, whose pointers may be null.
bool CIGrShaderData::Key::operator==(const Key& other) const {
    return count == other.count && (!count || !std::memcmp(bytes, other.bytes, count));
}

// The data owns its file record, and deleting the record takes it out of the path table. The pack
// file was opened on m_bytes, so it is released here, before the members are destroyed.
CIGrShaderData::~CIGrShaderData() {
    if (m_packFile)
        m_packFile->Release();
    delete m_file;
}

void CIGrShaderData::Open(u32 byteCount, const void* bytes) {
    // The old pack file was opened on the memory of m_bytes, so it must go before the array is
    // resized.
    if (m_packFile) {
        m_packFile->Release();
        m_packFile = nullptr;
    }
    m_bytes.SetCount(byteCount);
    if (byteCount)
        std::memcpy(m_bytes.Ptr(), bytes, byteCount);
    // The key points into the object's own copy and not at the caller's bytes, so it has to be set
    // after the copy is in place.
    m_key = Key{byteCount, m_bytes.Ptr()};
    // Bytes of another type are kept, but no pack file is opened for them, and GetChunk then
    // returns null.
    if (byteCount && PackFileGetType(byteCount, m_bytes.Ptr()) == ZMAT_CONTENT_TYPE) {
        m_packFile = PackFileOpenMemory(0, m_bytes.Count(), m_bytes.Ptr());
        if (m_packFile)
            ZmatUpgradeChunks(m_packFile);
    }
}

void CIGrShaderData::Complete() {
    if (m_file)
        m_file->Load(true);
}

// Waits for a pending read first. Without a pack file it returns null and leaves *bytes unwritten,
// so callers should test the pointer and not the size.
const void* CIGrShaderData::GetChunk(u32 tag, u32 version, u32* bytes) {
    Complete();
    if (!m_packFile)
        return nullptr;
    const PackTypeDef* def = nullptr;
    switch (tag) {
    case ZMAT_CHUNK_GRMT: def = g_zmatGr; break;
    case ZMAT_CHUNK_GRSN: def = g_zmatGrShaderNormal; break;
    case ZMAT_CHUNK_DX9S: def = g_zmatDx9Material; break;
    default: break;
    }
    u32 size = 0;
    const void* chunk = m_packFile->LockChunk(tag, version, def, &size);
    if (bytes)
        *bytes = size;
    return chunk;
}

u32 CIGrShaderData::GetTextureMask(u32 technique) {
    Complete();
    return technique < 4 ? m_textureMask[technique] : 0;
}

void CIGrShaderData::SetTextureMasks(const u32 masks[4]) { std::memcpy(m_textureMask, masks, sizeof(m_textureMask)); }

void CIGrShaderData::SetFile(CIGrMaterialFile* file) {
    // The destructor deletes m_file, so a second record would replace the first without anyone
    // freeing it.
    ASSERTMSG(!m_file, "!m_file");
    m_file = file;
}

CIGrShaderData* IGrShaderDataCreateFromBytes(u32 byteCount, const void* data) {
    // This key borrows the caller's bytes for the lookup only. The object is inserted under its
    // own key, which Open pointed at the copy, so the caller may free its buffer afterwards.
    const CIGrShaderData::Key key{byteCount, static_cast<const byte*>(data)};
    if (CIGrShaderData* found = T().Data().Find(key))
        return found;
    auto* shaderData = new CIGrShaderData;
    shaderData->Open(byteCount, data);
    T().Data().Insert(shaderData, shaderData->GetKey().GetHash());
    shaderData->m_cached = true;
    return shaderData;
}

void IGrShaderDataCacheDestroy() {
    // Shader data still alive leave the table; their links are unlinked.
    if (T().dataReady) {
        T().data.Destroy();
        T().dataReady = false;
    }
}

// ---------------------------------------------------------------------------
// Material files
// ---------------------------------------------------------------------------

u32 CIGrMaterialFile::Key::GetHash() const { return HashBytes(path, chars * u32(sizeof(wchar))); }

// Paths are compared unit by unit, so two spellings of the same file give two records.
bool CIGrMaterialFile::Key::operator==(const Key& other) const {
    return chars == other.chars && !std::memcmp(path, other.path, chars * sizeof(wchar));
}

CIGrMaterialFile::CIGrMaterialFile(const wchar* path, CIGrShaderData* data) : m_data(data) {
    // The terminator is copied but not counted in the key. The record joins the pending list at
    // once, so the frame pump will start its read even if nobody else does.
    const u32 chars = StrLen(path);
    m_path.SetCount(chars + 1);
    std::memcpy(m_path.Ptr(), path, (chars + 1) * sizeof(wchar));
    m_key = Key{m_path.Ptr(), chars};
    T().files.Insert(this, m_key.GetHash());
    T().pending.LinkTail(this);
}

CIGrMaterialFile::~CIGrMaterialFile() {
    if (m_fileHandle)
        HandleClose(m_fileHandle);
    // The hash and pending links leave their lists with the members.
}

void IGrMaterialGetDisplayName(const wchar* path, wchar* out, u32 outChars) {
    // An id of 0 means the path names no archive file, and the path itself is shown. Otherwise the
    // id is printed in hex, for example 0x1234 as 0x001234.
    if (const u32 fileId = ExtractArchiveFileId(path, nullptr)) {
        StrPrintf(out, outChars, u"%#08x", fileId);
        return;
    }
    StrCopy(out, path, outChars);
}

// Opens the file on the first call and takes its content once it is ready; with block set it does
// not check readiness and goes straight to the lock. False is returned only when a file outside
// the archive cannot be opened.
bool CIGrMaterialFile::Load(bool block) {
    if (!IsPending())
        return true;
    wchar name[1024];
    if (!m_fileHandle) {
        m_fileHandle = FileOpen(m_path.Ptr(), FILE_OPEN_READ, nullptr);
        if (m_fileHandle) {
            T().pending.LinkTail(this);
        } else {
            m_pendingLink.Unlink();
            // An archive file that cannot be opened yet keeps its record, so that
            // IGrMaterialFillDeferred can find it and deliver the bytes later. It has already left
            // the pending list, so the pump does not try it again.
            if (ExtractArchiveFileId(m_path.Ptr(), nullptr))
                return true;
            IGrMaterialGetDisplayName(m_path.Ptr(), name, 1024);
            LogPrintf(LOG_ERROR, u"Material '%s' file not found", name);
            return false;
        }
    }
    if (!block && !FileIsReady(m_fileHandle))
        return true;
    u32 count = 0;
    const void* content = FileLock(m_fileHandle, &count);
    if (content && count >= 2) {
        if (PackFileGetType(count, content) == ZMAT_CONTENT_TYPE)
            m_data->Open(count, content);
    } else {
        IGrMaterialGetDisplayName(m_path.Ptr(), name, 1024);
        LogPrintf(LOG_ERROR, u"Failed to load material from '%s': %s", name, u"No or insufficient data");
    }
    // Open has copied the content into m_bytes, so the lock and the handle can be given up here,
    // in that order.
    FileUnlock(m_fileHandle, content);
    HandleClose(m_fileHandle);
    m_fileHandle = nullptr;
    m_pendingLink.Unlink();
    return true;
}

CIGrMaterialFile* IGrMaterialFileFind(const wchar* path) {
    const CIGrMaterialFile::Key key{path, StrLen(path)};
    return T().files.Find(key);
}

void IGrMaterialPumpFrame() {
    TList<CIGrMaterialFile>& pending = T().pending;
    // Each record runs once; a record moved to the tail is not met again.
    CIGrMaterialFile* stop = pending.Tail();
    for (CIGrMaterialFile* file = pending.Head(); file;) {
        // The next record is taken before Load, which may unlink this one or move it to the tail.
        // With A, B, C pending, opening A gives B, C, A, and the loop still ends after C.
        CIGrMaterialFile* next = file == stop ? nullptr : pending.Next(file);
        file->Load(false);
        file = next;
    }
}

u32 IGrMaterialFilePendingCount() {
    u32 n = 0;
    for (CIGrMaterialFile* f = T().pending.Head(); f; f = T().pending.Next(f))
        ++n;
    return n;
}

void IGrMaterialFillDeferred(u32 fileId, u32 byteCount, const void* bytes) {
    // The record is under the file's archive path (the form a material is made
    // on); the cache id name of the file id is looked up as well.
    wchar path[8];
    ArchiveFileIdToPath(fileId, path);
    CIGrMaterialFile* file = IGrMaterialFileFind(path);
    if (!file && fileId) {
        ArchiveFileIdMakeBasePath(fileId, path);
        file = IGrMaterialFileFind(path);
    }
    if (!file) {
        LogPrintf(LOG_ERROR, u"IGrMaterialFillDeferred(): Material data not found for completed fill");
        return;
    }
    // A read of the record still in flight is superseded by the delivered bytes.
    if (file->m_fileHandle) {
        HandleClose(file->m_fileHandle);
        file->m_fileHandle = nullptr;
    }
    // Off the pending list, the record is no longer met by the pump, which would otherwise open
    // the file again.
    file->m_pendingLink.Unlink();
    // Bytes already taken stay: materials may hold chunks of them.
    if (!file->m_data->m_bytes.Count())
        file->m_data->Open(byteCount, bytes);
}

// Only logs and counts the records; they stay in the table and are not freed.
u32 IGrMaterialFileLeakReport() {
    u32 left = 0;
    wchar name[1024];
    for (CIGrMaterialFile* f = T().files.Head(); f; f = T().files.Next(f)) {
        IGrMaterialGetDisplayName(f->m_path.Ptr(), name, 1024);
        LogPrintf(LOG_ERROR, u"Material file '%s' leaked.", name);
        ++left;
    }
    return left;
}

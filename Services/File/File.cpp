#include "Services/File/File.h"

#include <atomic>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Time.h"
#include "Core/Common/FileSync.h"
#include "Core/Common/Thread.h"

namespace File {

class CArchive;

class CFileHandle final : public CRefObject {
public:
    CFileHandle(IFile* shared, u32 flags) : m_shared(shared), m_flags(flags) { m_shared->AddRef(); }
    ~CFileHandle() override {
        ASSERTMSG(!m_lockCount.load(), "!m_lockCount");
        if (m_shared)
            m_shared->Release();
    }

    IFile* m_shared;
    CArchive* m_archive = nullptr;  // archive streams: not opened in this system
    u32 m_fileId = 0;
    u8 m_stream = 0;
    u32 m_flags;
    u32 m_entryRef = 0;
    std::atomic<u32> m_lockCount{0};
};

}  // namespace File

using File::CFileHandle;

namespace {

std::atomic<u32> s_ioThrottle{0};

// The default archive store: none is ever opened in this system, so archive
// file id paths have nowhere to go and name disk files.
File::CArchive* DefaultArchive() { return nullptr; }

CFileHandle* Get(HFile file) {
    CFileHandle* handle = HandleGetAs<CFileHandle>(file, HANDLE_KEY_FILE);
    ASSERT(handle);
    return handle;
}

}  // namespace

HFile FileOpen(const wchar* path, u32 flags, u32* error) {
    u8 stream = 0;
    if (u32 fileId = ExtractArchiveFileId(path, &stream)) {
        if (DefaultArchive())
            return FileArchiveOpen(nullptr, fileId, stream, flags, error);
    }
    IFile* shared = nullptr;
    int openError = FILE_ERROR_NONE;
    u32 mode = (flags & FILE_OPEN_WRITE) ? FILE_OPEN_ALWAYS : FILE_OPEN_EXISTING;
    bool ok = FileSyncOpen(path, flags, mode, &shared, &openError);
    if (error)
        *error = u32(openError);
    if (!ok) {
        if (shared)
            shared->Release();
        return nullptr;
    }
    CFileHandle* handle = new CFileHandle(shared, flags);
    HFile result = HandleCreate(handle, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    shared->Release();
    return result;
}

HFile FileArchiveOpen(HArchive archive, u32 fileId, u8 stream, u32 flags, u32* error) {
    (void)stream;
    (void)flags;
    u32 localError;
    if (!error)
        error = &localError;
    *error = FILE_ERROR_NONE;
    ASSERT(fileId);
    // An archive handle names an archive access object, and without one the
    // default archive is the only place to go. No archive store exists in
    // this system: the open fails like an open of a missing disk file.
    if (!archive && !DefaultArchive()) {
        LogPrintf(LOG_ERROR, "FileArchiveOpen(%u): no archive is open", fileId);
        *error = FILE_ERROR_NOT_FOUND;
        return nullptr;
    }
    LogPrintf(LOG_ERROR, "FileArchiveOpen(%u): archive streams are not available", fileId);
    *error = FILE_ERROR_NOT_FOUND;
    return nullptr;
}

HFile FileArchiveOpenDefault(u32 fileId, u32 flags, u32* error) {
    return FileArchiveOpen(nullptr, fileId, 0, flags, error);
}

bool FileIsReady(HFile file) {
    CFileHandle* handle = Get(file);
    ASSERTMSG(handle->m_flags & FILE_OPEN_READ, "m_flags & FILE_OPEN_READ");
    return handle->m_shared->IsLoaded();
}

const void* FileLock(HFile file, u32* bytes) {
    CFileHandle* handle = Get(file);
    ASSERTMSG(handle->m_flags & FILE_OPEN_READ, "m_flags & FILE_OPEN_READ");
    handle->m_lockCount.fetch_add(1);
    return handle->m_shared->Lock(bytes);
}

void FileUnlock(HFile file, const void* content) {
    CFileHandle* handle = Get(file);
    ASSERTMSG(handle->m_flags & FILE_OPEN_READ, "m_flags & FILE_OPEN_READ");
    u32 count = handle->m_lockCount.load();
    do {
        ASSERTMSG(count, "m_lockCount");
    } while (!handle->m_lockCount.compare_exchange_weak(count, count - 1));
    handle->m_shared->Unlock(content);
}

void FileWrite(HFile file, const void* data, u32 bytes) {
    CFileHandle* handle = Get(file);
    ASSERTMSG(handle->m_flags & FILE_OPEN_WRITE, "m_flags & FILE_OPEN_WRITE");
    handle->m_shared->Save(bytes, data);
}

u64 FileGetTime(HFile file) { return Get(file)->m_shared->GetTime(); }

u32 ExtractArchiveFileId(const wchar* data, u8* stream) {
    ASSERT(data);
    if (stream)
        *stream = 0;
    if (data[0] < 256 || data[1] < 256)
        return 0;
    u32 u2 = data[2];
    if (u2 != 0) {
        if (u2 < 256 || data[3] != 0)
            return 0;
        if (stream)
            *stream = u8((u2 - 256) & 255);
    }
    return u32(data[0]) + 65280u * u32(data[1]) - 0xFF00FFu;
}

void ArchiveFileIdMakePath(u32 fileId, u8 stream, wchar* dest) {
    ASSERT(fileId);
    ASSERT(dest);
    u32 quotient = (fileId - 1) / 65280u;
    u32 remainder = (fileId - 1) % 65280u;
    dest[0] = wchar(256 + remainder);
    dest[1] = wchar(256 + quotient);
    if (stream) {
        dest[2] = wchar(256 + stream);
        dest[3] = 0;
    } else {
        dest[2] = 0;
    }
}

void ArchiveFileIdMakeBasePath(u32 fileId, wchar* dest) { ArchiveFileIdMakePath(fileId, 0, dest); }

void ArchiveFileIdToPath(u32 id, wchar* dest) {
    ASSERT(dest);
    dest[0] = 1;
    dest[1] = wchar(256 + (id & 0xFFF));
    dest[2] = wchar(256 + ((id >> 12) & 0xFFF));
    dest[3] = wchar(256 + (id >> 24));
    dest[4] = 0;
}

bool FileExistsAny(const wchar* path) {
    // Archive file id paths reach an archive only when one is the default.
    return FileExists(path);
}

bool FileDeleteAny(const wchar* path) { return FileDelete(path); }

void FileSetIoThrottle(u32 bytes) { s_ioThrottle.store(bytes); }

void FileWaitIoThrottle() {
    for (u32 tries = 0;; ++tries) {
        u32 limit = s_ioThrottle.load();
        if (!limit)
            return;
        i64 inFlight = PerfGet(PERF_FILE_READ_BYTES) + PerfGet(PERF_FILE_WRITE_BYTES);
        if (inFlight < i64(limit))
            return;
        ThreadSleep(tries ? 1 : 0);
    }
}

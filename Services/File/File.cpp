/*
 * Puts disk files and archive streams behind one HFile, so a caller reads and writes both the same
 * way. FileOpen and FileArchiveOpen build a CFileHandle around either a shared IFile or an archive
 * with a file id and stream; later calls fetch it through Get and branch on m_archive. Reading
 * goes open, FileIsReady, FileLock, FileUnlock, close, and the handle's destructor asserts that
 * the locks are balanced. A path goes to the archive when ExtractArchiveFileId gives an id and a
 * default archive is set; the open, save, exists and delete calls share that test.
 */
#include "Services/File/File.h"

#include "Services/File/FileArchive.h"

#include <atomic>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Time.h"
#include "Core/Common/FileSave.h"
#include "Core/Common/FileSync.h"
#include "Core/Common/Thread.h"

namespace File {

// Exactly one of m_shared and m_archive is set, and that choice holds for the life of the handle.
// The disk constructor adds a reference of its own; the archive constructor takes over the one its
// caller already holds.
class CFileHandle final : public CRefObject {
public:
    CFileHandle(IFile* shared, u32 flags) : m_shared(shared), m_flags(flags) { m_shared->AddRef(); }
    // An archive stream; the handle holds the archive through its entry
    // reference, or (with none yet) a reference of its own.
    CFileHandle(CArchive* archive, u32 fileId, u8 stream, u32 flags, void* entryRef)
        : m_shared(nullptr), m_archive(archive), m_fileId(fileId), m_stream(stream), m_flags(flags),
          m_entryRef(entryRef) {}
    ~CFileHandle() override {
        ASSERTMSG(!m_lockCount.load(), "!m_lockCount");
        if (m_shared)
            m_shared->Release();
        if (m_archive) {
            // Close comes first because it still works on the archive: it drops the entry and the
            // archive reference that came with the entry. The handle's own reference has to
            // outlast that call.
            IArchive* archive = ArchiveInterface(m_archive);
            archive->Close(m_fileId, m_stream, &m_entryRef);
            archive->Release();  // the handle's own reference
        }
    }

    IFile* m_shared;
    CArchive* m_archive = nullptr;
    u32 m_fileId = 0;
    u8 m_stream = 0;
    u32 m_flags;
    // Null until OpenRead or the first Write fills it in; a handle opened for writing and closed
    // unwritten leaves it null.
    void* m_entryRef = nullptr;
    std::atomic<u32> m_lockCount{0};
};

}  // namespace File

using File::CFileHandle;

namespace {

std::atomic<u32> s_ioThrottle{0};

// The key makes HandleGetAs look for a file handle; a handle that yields no object stops at the
// assert.
CFileHandle* Get(HFile file) {
    CFileHandle* handle = HandleGetAs<CFileHandle>(file, HANDLE_KEY_FILE);
    ASSERT(handle);
    return handle;
}

}  // namespace

HFile FileOpen(const wchar* path, u32 flags, u32* error) {
    u8 stream = 0;
    // While no default archive is set such a path names a disk file (two or
    // three characters from beyond Latin-1 make an ordinary name too).
    if (u32 fileId = ExtractArchiveFileId(path, &stream)) {
        if (FileArchiveGetDefault())
            return FileArchiveOpen(nullptr, fileId, stream, flags, error);
    }
    IFile* shared = nullptr;
    int openError = FILE_ERROR_NONE;
    u32 mode = (flags & FILE_OPEN_WRITE) ? FILE_OPEN_ALWAYS : FILE_OPEN_EXISTING;
    bool ok = FileSyncOpen(path, flags, mode, &shared, &openError);
    if (error)
        *error = u32(openError);
    if (!ok) {
        // A failed open may still have handed out an object, whose reference would otherwise leak.
        if (shared)
            shared->Release();
        return nullptr;
    }
    CFileHandle* handle = new CFileHandle(shared, flags);
    HFile result = HandleCreate(handle, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    // The handle added its own reference in its constructor, so the one from FileSyncOpen is given
    // back here.
    shared->Release();
    return result;
}

HFile FileArchiveOpen(HArchive archive, u32 fileId, u8 stream, u32 flags, u32* error) {
    u32 localError;
    if (!error)
        error = &localError;
    *error = FILE_ERROR_NONE;
    ASSERTMSG(fileId, "fileId");
    // A null handle names the default archive; with none set the open fails
    // like an open of a missing file.
    File::CArchive* object = File::ArchiveAcquire(archive);
    if (!object) {
        LogPrintf(LOG_ERROR, "FileArchiveOpen(%u): no archive is open", fileId);
        *error = FILE_ERROR_NOT_FOUND;
        return nullptr;
    }
    File::IArchive* iarchive = File::ArchiveInterface(object);
    void* entryRef = nullptr;
    bool ok = iarchive->Open(fileId, stream, flags, &entryRef);
    if (!ok) {
        if (!(flags & (FILE_OPEN_READ | FILE_OPEN_WRITE)))
            *error = FILE_ERROR_BAD_PATH;
        // No handle was made to take over the reference from ArchiveAcquire, so it is returned
        // here.
        iarchive->Release();
        return nullptr;
    }
    // The handle keeps the reference taken above.
    CFileHandle* handle = new CFileHandle(object, fileId, stream, flags, entryRef);
    return HandleCreate(handle, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
}

HFile FileArchiveOpenDefault(u32 fileId, u32 flags, u32* error) {
    return FileArchiveOpen(nullptr, fileId, 0, flags, error);
}

bool FileIsReady(HFile file) {
    CFileHandle* handle = Get(file);
    ASSERTMSG(handle->m_flags & FILE_OPEN_READ, "m_flags & FILE_OPEN_READ");
    if (handle->m_archive)
        return File::ArchiveInterface(handle->m_archive)->IsReady(handle->m_fileId, handle->m_stream);
    return handle->m_shared->IsLoaded();
}

const void* FileLock(HFile file, u32* bytes) {
    CFileHandle* handle = Get(file);
    ASSERTMSG(handle->m_flags & FILE_OPEN_READ, "m_flags & FILE_OPEN_READ");
    // Counted before the lock itself and whatever it returns, so a lock that gave 0 bytes needs
    // its FileUnlock too.
    handle->m_lockCount.fetch_add(1);
    if (handle->m_archive)
        return File::ArchiveInterface(handle->m_archive)->Lock(handle->m_fileId, handle->m_stream, bytes);
    return handle->m_shared->Lock(bytes);
}

bool FileLockFailed(HFile file) {
    CFileHandle* handle = Get(file);
    if (handle->m_archive)
        return File::ArchiveInterface(handle->m_archive)->IsDamaged(handle->m_fileId, handle->m_stream);
    return false;
}

void FileUnlock(HFile file, const void* content) {
    CFileHandle* handle = Get(file);
    ASSERTMSG(handle->m_flags & FILE_OPEN_READ, "m_flags & FILE_OPEN_READ");
    u32 count = handle->m_lockCount.load();
    // A failed exchange reloads count, so the assert sees the current value on every turn and an
    // unlock without a lock is caught before the count could wrap below 0.
    do {
        ASSERTMSG(count, "m_lockCount");
    } while (!handle->m_lockCount.compare_exchange_weak(count, count - 1));
    if (handle->m_archive)
        File::ArchiveInterface(handle->m_archive)->Unlock(handle->m_fileId, handle->m_stream, content);
    else
        handle->m_shared->Unlock(content);
}

void FileWrite(HFile file, const void* data, u32 bytes) {
    CFileHandle* handle = Get(file);
    ASSERTMSG(handle->m_flags & FILE_OPEN_WRITE, "m_flags & FILE_OPEN_WRITE");
    if (handle->m_archive) {
        // A store that refuses the change (an earlier commit failed) has
        // logged why; the stream keeps its last committed content.
        if (!File::ArchiveInterface(handle->m_archive)
                 ->Write(handle->m_fileId, handle->m_stream, bytes, data, 0, &handle->m_entryRef))
            LogPrintf(LOG_ERROR,
                      "FileWrite: file 0x%x stream 0x%x did open for writing; the write failed after that and it "
                      "was not stored",
                      handle->m_fileId, handle->m_stream);
        return;
    }
    handle->m_shared->Save(bytes, data);
}

bool FileSave(const wchar* path, const void* data, u32 bytes, bool* openedOut) {
    ASSERT(path);
    bool ok = false;
    bool opened = false;
    if (openedOut)
        *openedOut = false;
    if (ExtractArchiveFileId(path, nullptr) && FileArchiveGetDefault()) {
        HFile file = FileOpen(path, FILE_OPEN_WRITE, nullptr);
        if (!file)
            return false;
        if (openedOut)
            *openedOut = true;
        // Write is called directly, not through FileWrite, because FileWrite returns nothing and
        // the caller has to learn whether the store took the bytes.
        CFileHandle* handle = Get(file);
        ok = File::ArchiveInterface(handle->m_archive)
                 ->Write(handle->m_fileId, handle->m_stream, bytes, data, 0, &handle->m_entryRef);
        // An archive path is no name to show: the stream says it opened.
        if (!ok)
            LogPrintf(LOG_ERROR,
                      "FileSave: file 0x%x stream 0x%x did open for writing; the save failed after that and it was "
                      "not stored",
                      handle->m_fileId, handle->m_stream);
        HandleClose(file);
    } else {
        // A file that opened and then failed (a write, the flush, the
        // rename) is said so there, once, after its reason.
        ok = FileSaveWhole(path, data, bytes);
        opened = FileSaveWholeOpened();
        if (openedOut)
            *openedOut = opened;
    }
    return ok;
}

u64 FileGetTime(HFile file) {
    CFileHandle* handle = Get(file);
    // Streams carry no time of their own here: all streams of an archive report the time of the
    // archive file.
    if (handle->m_archive)
        return File::ArchiveGetTime(handle->m_archive);
    return handle->m_shared->GetTime();
}

u32 ExtractArchiveFileId(const wchar* data, u8* stream) {
    ASSERT(data);
    if (stream)
        *stream = 0;
    // Tested in order, so a short string is not read past its end: a terminator is below 256 and
    // stops the test at once.
    if (data[0] < 256 || data[1] < 256)
        return 0;
    u32 u2 = data[2];
    // With no third unit the stream stays 0. A third unit must be the last one; 256 gives stream
    // 0, 261 gives stream 5, and from 512 on the numbers repeat because just the low 8 bits count.
    if (u2 != 0) {
        if (u2 < 256 || data[3] != 0)
            return 0;
        if (stream)
            *stream = u8((u2 - 256) & 255);
    }
    // The same as (data[0] - 256) + 65280 * (data[1] - 256) + 1, as 0xFF00FF is 65280 * 256 + 255.
    // Units 256, 256 give 1 and 256, 257 give 65281; the largest units give ARCHIVE_FILE_ID_MAX,
    // and no step overflows 32 bits. The result is at least 1, which leaves 0 free to mean no id.
    return u32(data[0]) + 65280u * u32(data[1]) - 0xFF00FFu;
}

void ArchiveFileIdMakePath(u32 fileId, u8 stream, wchar* dest) {
    ASSERT(fileId);
    ASSERT(dest);
    // The inverse of ExtractArchiveFileId: ids start at 1 and a unit has 65280 values from 256 up.
    // Id 65281 gives quotient 1 and remainder 0, so units 256, 257.
    u32 quotient = (fileId - 1) / 65280u;
    u32 remainder = (fileId - 1) % 65280u;
    dest[0] = wchar(256 + remainder);
    dest[1] = wchar(256 + quotient);
    // Stream 0 is written as a two-unit path; dest needs ARCHIVE_PATH_CHARS units for the longer
    // form.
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
    // A first unit below 256 makes ExtractArchiveFileId return 0, so an id name is not mistaken
    // for an archive path. The 256 added to the other units keeps them from being 0 and ending the
    // string early: id 0x12345678 gives 1, 0x778, 0x445, 0x112.
    dest[0] = 1;
    dest[1] = wchar(256 + (id & 0xFFF));
    dest[2] = wchar(256 + ((id >> 12) & 0xFFF));
    dest[3] = wchar(256 + (id >> 24));
    dest[4] = 0;
}

bool FileExistsAny(const wchar* path) {
    u8 stream = 0;
    u32 fileId = ExtractArchiveFileId(path, &stream);
    if (fileId && FileArchiveGetDefault())
        return FileArchiveExists(nullptr, fileId, stream);
    return FileExists(path);
}

bool FileDeleteAny(const wchar* path) {
    // The stream in the path is ignored: a path to one stream deletes by file id alone.
    u32 fileId = ExtractArchiveFileId(path, nullptr);
    if (fileId && FileArchiveGetDefault())
        return FileArchiveDelete(nullptr, fileId);
    return FileDelete(path);
}

void FileSetIoThrottle(u32 bytes) { s_ioThrottle.store(bytes); }

void FileWaitIoThrottle() {
    for (u32 tries = 0;; ++tries) {
        // Read again on each turn, so setting a new limit, or 0 for none, also frees callers
        // already waiting.
        u32 limit = s_ioThrottle.load();
        if (!limit)
            return;
        // Reads and writes count together against the limit, which must be undercut: with a limit
        // of 1000, 600 read and 400 write bytes still wait. The caller's own transfer is not
        // counted, so the total may pass the limit once it starts.
        i64 inFlight = PerfGet(PERF_FILE_READ_BYTES) + PerfGet(PERF_FILE_WRITE_BYTES);
        if (inFlight < i64(limit))
            return;
        ThreadSleep(tries ? 1 : 0);
    }
}

/*
 * Keeps one shared object per open file, found by its resolved name in a table, whose content is
 * read into or written from reference-counted memory buffers by asynchronous transfers.
 * FileSyncOpen finds or makes the object and starts its load; Lock waits for the current buffer's
 * transfer and hands out the content, and Save swaps in a new buffer whose write is already under
 * way. Each running transfer holds a reference on both its buffer and its file object, so either
 * may outlive the last caller. Object counts and the table share one lock, while buffer counts are
 * atomic. The rest is path utilities built on the same name resolution: delete, move, copy, folder
 * creation and removal, and a wildcard search.
 */
#include "Core/Common/FileSync.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/Basics/PathShown.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Collections/Hash.h"
#include "Core/Common/Env.h"
#include "Core/Common/FileSave.h"
#include "Core/Common/Sync.h"
#include "Core/Platform/Linux/ErrorLinux.h"
#include "Core/Platform/Linux/FileLinux.h"

namespace Platform {

class CFileSync;

// One heap block: this header, then the content, then a 16-bit zero.
class CFileBuffer final : public IFileNotify, public IRefCount {
public:
    // A buffer goes from INIT to READING or WRITING once, then to DONE in Finish. A buffer is not
    // used for a second transfer: StartLoad and StartSave both assert INIT.
    enum : u32 { STATE_INIT = 0, STATE_READING = 1, STATE_WRITING = 2, STATE_DONE = 3 };

    // The count starts at 1, and that reference belongs to the caller, who passes it on to
    // m_buffer or releases it. The two extra bytes also exist for size 0, so the content can be
    // read as an empty 16-bit string even then.
    static CFileBuffer* Create(u32 size) {
        void* block = MEMALLOC(sizeof(CFileBuffer) + size + 2);
        CFileBuffer* buffer = new (block) CFileBuffer(size);
        byte* content = buffer->Content();
        content[size] = 0;
        content[size + 1] = 0;
        return buffer;
    }
    // Works only for a pointer that Content returned, with no offset added, since the header is
    // found by stepping back exactly its size.
    static CFileBuffer* FromContent(const void* content) {
        return reinterpret_cast<CFileBuffer*>(const_cast<byte*>(static_cast<const byte*>(content)) - sizeof(CFileBuffer));
    }

    byte* Content() { return reinterpret_cast<byte*>(this) + sizeof(CFileBuffer); }
    u32 Size() const { return m_size; }
    // The acquire load pairs with the release store in Finish: a thread that sees DONE also sees
    // the content and the failure flag written before it.
    bool IsDone() const { return __atomic_load_n(&m_state, __ATOMIC_ACQUIRE) == STATE_DONE; }
    bool Failed() const { return __atomic_load_n(&m_failed, __ATOMIC_ACQUIRE) != 0; }
    u32 IoId() const { return __atomic_load_n(&m_ioId, __ATOMIC_ACQUIRE); }

    void StartLoad(CFileSync* owner, IFileAsync* file);
    void StartSave(CFileSync* owner, IFileAsync* file);

    // IFileNotify
    void OnRead(IFileAsync*, u32, u64, u32, void*) override { Finish(); }
    void OnFlush(IFileAsync*, u32, u64) override { Finish(); }
    // Only records the failure. The state change and the release of the transfer's references stay
    // with Finish, which OnRead and OnFlush call, so they are not done twice for one transfer.
    void OnFailed(IFileAsync*, u32, u64, u32, u32) override {
        // Lock never hands out a partial file: the content reads as empty.
        Content()[0] = 0;
        Content()[1] = 0;
        __atomic_store_n(&m_failed, 1u, __ATOMIC_RELEASE);
    }

    // IRefCount
    void Release() override {
        u32 before = m_refCount.count.load();
        ASSERTMSG(before, "m_refCount.count");
        // The value returned by fetch_sub picks the one thread that destroys the buffer; the count
        // loaded earlier serves the assertion alone. The object was built in place in a MEMALLOC
        // block, hence the explicit destructor call and MemFree in place of delete.
        if (m_refCount.count.fetch_sub(1) == 1) {
            this->~CFileBuffer();
            MemFree(this);
        }
    }
    void AddRef() override { m_refCount.count.fetch_add(1); }
    u32 RefCount() const override { return m_refCount.count.load(); }

    // Counts Lock calls not yet matched by Unlock. It catches an Unlock too many, while the
    // lifetime of the buffer hangs on m_refCount.
    std::atomic<u32> m_lockCount{0};

private:
    explicit CFileBuffer(u32 size) : m_size(size) {}
    ~CFileBuffer() override = default;
    void Finish();

    struct {
        std::atomic<u32> count{1};
    } m_refCount;
    // Set when a transfer starts and not cleared afterwards. It is valid only until Finish
    // releases the owner, which may destroy it.
    CFileSync* m_owner = nullptr;
    u32 m_state = STATE_INIT;
    IFileAsync* m_file = nullptr;
    u32 m_ioId = 0;
    u32 m_size;
    u32 m_failed = 0;
};
static_assert(sizeof(CFileBuffer) % 8 == 0, "the content starts 8-byte aligned");

typedef THashKeyStrPtr<wchar, THashKeyStrCmp<wchar>> FileSyncKey;

// The table's entry for one open file. Its count covers the callers' opens as well as the
// transfers still running, so a caller may release the object right after Save and the write still
// completes.
class CFileSync final : public IFile, public FileSyncKey {
public:
    CFileSync(const wchar* path, IFileAsync* file, u32 savedError, u64 size)
        : m_file(file), m_savedError(savedError), m_initialFileSize(size) {
        StrCopy(m_path, path, PATH_MAX_CHARS);
        // The key is set from the object's own copy of the path, which lasts as long as the
        // object; the array passed in belongs to FileSyncOpen's stack frame.
        SetString(m_path);
    }

    // IRefCount (counted under the table lock)
    void Release() override;
    void AddRef() override;
    u32 RefCount() const override;

    // IFile
    u64 GetTime() override { return m_file->GetTime(); }
    // Needs a buffer, so the file must have been opened for reading or saved before; the same
    // holds for Lock.
    bool IsLoaded() override {
        CFileBuffer* buffer = CurrentBuffer();
        ASSERTMSG(buffer, "m_buffer");
        bool done = buffer->IsDone();
        buffer->Release();
        return done;
    }
    // Blocks until the transfer of the current buffer is over, then returns its content. The
    // reference taken here is kept until Unlock, so a Save in between replaces m_buffer without
    // pulling the content from under the reader. After a failed transfer the size is 0 and the
    // content starts with a 16-bit zero.
    const void* Lock(u32* bytes) override {
        CFileBuffer* buffer = CurrentBuffer();  // the lock's reference
        ASSERTMSG(buffer, "m_buffer");
        buffer->m_lockCount.fetch_add(1);
        if (!buffer->IsDone())
            m_file->Wait(buffer->IoId(), SYNC_INFINITE);
        if (bytes)
            *bytes = buffer->Failed() ? 0 : buffer->Size();
        return buffer->Content();
    }
    // Finds the buffer from the content pointer and not from m_buffer, because a Save may have
    // installed another one since the Lock. The exchange loop checks the very count it lowers, so
    // two threads unlocking at once cannot both take the last lock.
    void Unlock(const void* content) override {
        CFileBuffer* buffer = CFileBuffer::FromContent(content);
        u32 count = buffer->m_lockCount.load();
        do {
            ASSERTMSG(count, "m_lockCount");
        } while (!buffer->m_lockCount.compare_exchange_weak(count, count - 1));
        buffer->Release();
    }
    // Copies the data, so the caller's memory is free again on return, which comes without waiting
    // for the disk. Concurrent calls are put in order by m_saveLock, held from the start of the
    // write to the swap of the buffer.
    void Save(u32 bytes, const void* data) override {
        CFileBuffer* buffer = CFileBuffer::Create(bytes);
        if (bytes)
            MemCopy(buffer->Content(), data, bytes);
        // The save starts before the buffer becomes visible: a Lock on
        // another thread always finds its transfer's io id. Saves of one
        // object go in order, so the object ends with what the file ends with.
        CCritSectLock saving(m_saveLock);
        buffer->StartSave(this, m_file);
        CFileBuffer* old;
        {
            CCritSectLock lock(m_bufferLock);
            old = m_buffer;
            m_buffer = buffer;
        }
        // Released outside m_bufferLock. Readers that hold a Lock on the old buffer, and its own
        // transfer if still running, keep it alive through their references.
        if (old)
            old->Release();
    }

    // Under the table lock. The load starts before the buffer becomes
    // visible, and a buffer that a concurrent Save installed meanwhile stays:
    // the load's buffer then goes when its read is done.
    void StartLoadLocked() {
        // Uses the size found when the file was opened. FileSyncOpen has to check it against
        // FILE_SYNC_MAX_BYTES before this call, as it is narrowed to 32 bits here.
        CFileBuffer* buffer = CFileBuffer::Create(u32(m_initialFileSize));
        buffer->StartLoad(this, m_file);
        {
            CCritSectLock lock(m_bufferLock);
            if (!m_buffer) {
                m_buffer = buffer;
                buffer = nullptr;
            }
        }
        if (buffer)
            buffer->Release();
    }
    // Once true it stays true: m_buffer is replaced but not set back to null, so later read opens
    // share the content instead of loading it again.
    bool HasBuffer() {
        CCritSectLock lock(m_bufferLock);
        return m_buffer != nullptr;
    }

    CHashLink m_link;
    u32 m_refs = 0;
    IFileAsync* m_file;
    CFileBuffer* m_buffer = nullptr;
    // The result of the first attempt to open for reading and writing. When it is nonzero the file
    // is held for shared reading only, and later opens for writing get this error from the table
    // without a new attempt.
    u32 m_savedError;
    u64 m_initialFileSize;
    wchar m_path[PATH_MAX_CHARS];
    CCritSect m_bufferLock;  // the buffer pointer: Save replaces it while others lock
    CCritSect m_saveLock;    // one Save at a time; never held by the table lock's holders

private:
    friend void DestroyFileSync(CFileSync* file);
    // Asserts that the object has left the table, so Release removes it before DestroyFileSync
    // runs. The destructor is private to keep that the way out.
    ~CFileSync() override {
        ASSERTMSG(!m_link.m_fullLink.IsLinked(), "!m_link.IsLinked()");
        if (m_buffer)
            m_buffer->Release();
    }

    // The current buffer with a reference for the caller, or null.
    CFileBuffer* CurrentBuffer() {
        CCritSectLock lock(m_bufferLock);
        if (m_buffer)
            m_buffer->AddRef();
        return m_buffer;
    }
};

// Takes the transfer's two references before the read starts, since the completion may run at once
// on another thread and Finish drops both.
void CFileBuffer::StartLoad(CFileSync* owner, IFileAsync* file) {
    ASSERTMSG(m_state == STATE_INIT, "m_state == STATE_INIT");
    AddRef();
    owner->AddRef();
    m_owner = owner;
    m_file = file;
    m_state = STATE_READING;
    u32 ioId = 0;
    // The io id is written before the read can complete.
    file->ReadAsync(0, m_size, Content(), this, &m_ioId);
    (void)ioId;
}

void CFileBuffer::StartSave(CFileSync* owner, IFileAsync* file) {
    ASSERTMSG(m_state == STATE_INIT, "m_state == STATE_INIT");
    AddRef();
    owner->AddRef();
    m_owner = owner;
    m_file = file;
    m_state = STATE_WRITING;
    // An empty save queues no write; the flush alone carries the size 0. The write passes no
    // notify object because the flush reports for the whole transfer: a second completion would
    // run Finish twice and drop the references twice.
    if (m_size)
        file->WriteAsync(0, m_size, Content(), nullptr, nullptr);
    file->FlushWithSize(m_size, this, &m_ioId);
}

void CFileBuffer::Finish() {
    // The owner's transfer reference goes first: whoever sees the buffer
    // done finds the object's count settled.
    m_owner->Release();
    __atomic_store_n(&m_state, u32(STATE_DONE), __ATOMIC_RELEASE);
    Release();
}

}  // namespace Platform

using Platform::CFileBuffer;
using Platform::CFileSync;
using Platform::FileSyncKey;

namespace {

// Guards the table and every object's m_refs. The same thread takes it again while holding it:
// FileSyncOpen keeps it across StartLoadLocked, which calls AddRef, and across Release on its
// error path, so it has to be a lock that can be re-entered.
CCritSect s_tableLock;

// Call only with s_tableLock held: the first call initialises the table behind a plain flag that
// nothing else guards.
THash<CFileSync, FileSyncKey>& Table() {
    static THash<CFileSync, FileSyncKey> s_table;
    static bool s_init = false;
    if (!s_init) {
        s_table.Init(LIST_LINK_OFFSET(CFileSync, m_link), 8);
        s_init = true;
    }
    return s_table;
}

// Leaves room in the largest allocation for the header and the two zero bytes that
// CFileBuffer::Create adds to the content.
constexpr u64 FILE_SYNC_MAX_BYTES = MAX_ALLOC - sizeof(CFileBuffer) - 2;

}  // namespace

namespace Platform {

// Undoes the MEMALLOC and placement new of FileSyncOpen.
void DestroyFileSync(CFileSync* file) {
    file->~CFileSync();
    MemFree(file);
}

void CFileSync::AddRef() {
    CCritSectLock lock(s_tableLock);
    ++m_refs;
}

u32 CFileSync::RefCount() const {
    CCritSectLock lock(s_tableLock);
    return m_refs;
}

// The lock is held from the decrement to the removal, so FileSyncOpen cannot find an object whose
// count has reached zero and revive it.
void CFileSync::Release() {
    CCritSectLock lock(s_tableLock);
    ASSERTMSG(m_refs, "m_refs");
    if (--m_refs)
        return;
    m_file->Close();
    Table().Remove(this);
    DestroyFileSync(this);
}

}  // namespace Platform

// On success the caller owns one reference in *dest; on failure *dest is null and *error holds the
// reason. The lock is held across the disk open, so two threads opening the same file end up with
// one object.
bool FileSyncOpen(const wchar* path, u32 flags, u32 openMode, IFile** dest, int* error) {
    ASSERT(path);
    ASSERTMSG(dest, "fileDest");
    ASSERT(openMode < FILE_OPEN_MODES);
    *dest = nullptr;
    int localError;
    if (!error)
        error = &localError;
    wchar full[PATH_MAX_CHARS];
    if (!EnvGetFullPath(path, PATH_MAX_CHARS, full)) {
        *error = FILE_ERROR_NOT_FOUND;
        return false;
    }
    wchar key[PATH_MAX_CHARS];
    char sys[Platform::FILE_SYS_PATH_BYTES];
    // The table is keyed by the resolved name, so different spellings that resolve to the same
    // name share one object and its buffer.
    if (!Platform::FileResolvePath(full, key, PATH_MAX_CHARS, sys, sizeof sys)) {
        *error = FILE_ERROR_BAD_PATH;
        return false;
    }

    CCritSectLock lock(s_tableLock);
    ASSERTMSG((flags & WRITE_SHARED_FLAGS) != WRITE_SHARED_FLAGS, "(flags & WRITE_SHARED_FLAGS) != WRITE_SHARED_FLAGS");
    THash<CFileSync, FileSyncKey>& table = Table();
    CFileSync* file = table.Find(FileSyncKey(key));
    if (file) {
        if ((flags & FILE_OPEN_WRITE) && file->m_savedError) {
            *error = int(file->m_savedError);
            return false;
        }
        *error = FILE_ERROR_NONE;
        ++file->m_refs;
    } else {
        // The starting value matters when FILE_OPEN_SHARED is set: no exclusive open is tried, so
        // FILE_ERROR_SHARING itself becomes the object's saved error and refuses later opens for
        // writing.
        int openError = FILE_ERROR_SHARING;
        u64 size = 0;
        IFileAsync* async = nullptr;
        if (!(flags & FILE_OPEN_SHARED))
            async = FileAsyncOpenSystemPath(key, sys, FILE_OPEN_READ | FILE_OPEN_WRITE, openMode, &openError, &size);
        if (flags & FILE_OPEN_WRITE) {
            if (!async) {
                *error = openError;
                return false;
            }
            *error = FILE_ERROR_NONE;
        } else if (!async) {
            // A reader that could not get the file for writing too falls back to a shared read
            // open. The reason for the first failure stays in openError and is saved in the
            // object, while *error tells about this second attempt.
            async = FileAsyncOpenSystemPath(key, sys, FILE_OPEN_READ | FILE_OPEN_SHARED, openMode, error, &size);
            if (!async)
                return false;
        } else {
            *error = FILE_ERROR_NONE;
        }
        void* block = MEMALLOC(sizeof(CFileSync));
        file = new (block) CFileSync(key, async, u32(openError), size);
        table.Insert(file, file->GetHash());
        file->m_refs = 1;
    }

    // Opens without FILE_OPEN_READ start no load. The first open that asks for reading does, even
    // when the object was already in the table.
    if ((flags & FILE_OPEN_READ) && !file->HasBuffer()) {
        if (file->m_initialFileSize > FILE_SYNC_MAX_BYTES) {
            LogPrintf(LOG_ERROR, u"FileSyncOpen(%s): %llu bytes are more than one buffer holds", key,
                      static_cast<unsigned long long>(file->m_initialFileSize));
            // Gives back the reference just taken. A new object is thereby closed and leaves the
            // table; one that others hold only loses this count.
            file->Release();
            *error = FILE_ERROR_ACCESS_DENIED;
            return false;
        }
        file->StartLoadLocked();
    }
    *dest = file;
    return true;
}

u32 FileSyncGetOpenCount() {
    CCritSectLock lock(s_tableLock);
    u32 count = 0;
    for (CFileSync* f = Table().Head(); f; f = Table().Next(f))
        ++count;
    return count;
}

// ---------------------------------------------------------------------------
// Utilities

namespace {

constexpr u32 SYS = Platform::FILE_SYS_PATH_BYTES;

// The system path of an engine path (full path formed in 260 units); with
// exactName its last component as given (a name about to be made).
bool SysPathOf(const wchar* path, char* sys, bool exactName = false) {
    wchar full[PATH_MAX_CHARS];
    return path && EnvGetFullPath(path, PATH_MAX_CHARS, full) && Platform::FileSysPath(full, sys, SYS, exactName);
}

}  // namespace

bool FileDelete(const wchar* path) {
    char sys[SYS];
    if (!SysPathOf(path, sys))
        return false;
    struct stat st;
    // lstat looks at the name itself, so a symbolic link to a folder is not taken for a folder:
    // unlink removes the link and leaves what it names.
    if (lstat(sys, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return unlink(sys) == 0;
}

// Follows symbolic links, so a dangling link does not exist here. Whatever is not a folder counts,
// devices and pipes included.
bool FileExists(const wchar* path) {
    char sys[SYS];
    struct stat st;
    return SysPathOf(path, sys) && stat(sys, &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

u32 MapDirError(int err, const wchar* callerPath, bool existsIsError) {
    if (err == EACCES || err == EPERM || err == EROFS)
        return FILE_DIR_ACCESS_DENIED;
    // mkdir reports EEXIST for whatever already has the name, so a stat has to tell a folder from
    // a file. An existing folder counts as created unless existsIsError asks otherwise; a dangling
    // link ends as FILE_DIR_FAILED because stat finds nothing.
    if (err == EEXIST) {
        char sys[SYS];
        struct stat st;
        if (!SysPathOf(callerPath, sys) || stat(sys, &st) != 0)
            return FILE_DIR_FAILED;
        if (!S_ISDIR(st.st_mode))
            return FILE_DIR_FILE_EXISTS;
        return existsIsError ? FILE_DIR_EXISTS : FILE_DIR_CREATED;
    }
    return FILE_DIR_FAILED;
}

int MakeDir(const wchar* fullPath) {
    char sys[SYS];
    if (!Platform::FileSysPath(fullPath, sys, SYS))
        return ENAMETOOLONG;
    return mkdir(sys, 0777) == 0 ? 0 : errno;
}

}  // namespace

u32 FileCreateDirectory(const wchar* path, bool existsIsError) {
    wchar full[PATH_MAX_CHARS];
    if (!path || !EnvGetFullPath(path, PATH_MAX_CHARS, full))
        return FILE_DIR_FAILED;
    int err = MakeDir(full);
    return err ? MapDirError(err, path, existsIsError) : FILE_DIR_CREATED;
}

u32 FileCreateDirectoryTree(const wchar* path, bool existsIsError) {
    wchar full[PATH_MAX_CHARS];
    if (!path || !EnvGetFullPath(path, PATH_MAX_CHARS, full))
        return FILE_DIR_FAILED;
    // Every prefix that ends just after a separator, from the first
    // component below the root on (no drive to skip here), then the whole path.
    wchar prefix[PATH_MAX_CHARS];
    u32 i = 0;
    while (IsSlash(full[i]))
        ++i;
    for (; full[i]; ++i) {
        // For "/a/b/c" this makes "/a/" at index 2 (4 units copied, the end zero included) and
        // "/a/b/" at index 4. In a run of separators only the last one counts.
        if (IsSlash(full[i]) && !IsSlash(full[i + 1])) {
            StrCopy(prefix, full, i + 2 < PATH_MAX_CHARS ? i + 2 : PATH_MAX_CHARS);
            // The result is dropped on purpose: the upper folders mostly exist already, and one
            // that truly could not be made lets the final MakeDir fail, whose error is the one
            // reported.
            MakeDir(prefix);
        }
    }
    int err = MakeDir(full);
    return err ? MapDirError(err, path, existsIsError) : FILE_DIR_CREATED;
}

bool FileRemoveDirectory(const wchar* path) {
    char sys[SYS];
    if (!SysPathOf(path, sys))
        return false;
    size_t len = std::strlen(sys);
    // With a slash at the end, lstat would follow a symbolic link to its folder. Without it the
    // link itself is seen and refused. The root "/" keeps its one character.
    while (len > 1 && sys[len - 1] == '/')
        sys[--len] = 0;
    struct stat st;
    if (lstat(sys, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return rmdir(sys) == 0;
}

// Does not replace an existing target: that ends in EEXIST. The target's last component is taken
// as given, so a rename that changes only letter case is not matched back to the old name. A move
// to another file system fails with EXDEV; there is no fallback to copying.
bool FileMove(const wchar* src, const wchar* dst) {
    ASSERT(src);
    ASSERT(dst);
    char from[SYS], to[SYS];
    if (!SysPathOf(src, from) || !SysPathOf(dst, to, true)) {
        LogPrintf(LOG_ERROR, u"Cannot move '%s' to '%s': the name is not a usable path",
                  CPathShown(src).text, CPathShown(dst).text);
        return false;
    }
    int err = 0;
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without the no-replace rename.
        struct stat st;
        if (lstat(to, &st) == 0)
            err = EEXIST;
        else if (rename(from, to) == 0)
            return true;
        else
            err = errno;
    }
    const char* text = strerrordesc_np(err);
    LogPrintf(LOG_ERROR, u"Cannot move '%s' to '%s': %S",
              CPathShown(src).text, CPathShown(dst).text, text ? text : "error");
    // Logging may change errno, so the reason is put back for the caller.
    errno = err;
    return false;
}

namespace {

const char* CopyReason(int err) {
    const char* text = strerrordesc_np(err);
    return text ? text : "error";
}

// The bytes of `in` from its start into `out`: the kernel's copy where the
// file systems allow it, else reads and writes. 0 or the failing call's errno.
int CopyBytes(int in, int out) {
    for (;;) {
        // With null offsets the call uses and advances the positions of both descriptors. That is
        // why the plain loop below can go on from there without seeking when the kernel gives up
        // part-way.
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0)
            return 0;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return errno;
        break;
    }
    // Plain copy from where the fast path stopped.
    char block[65536];
    for (;;) {
        ssize_t r = read(in, block, sizeof block);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            return 0;
        for (ssize_t w = 0; w < r;) {
            ssize_t k = write(out, block + w, size_t(r - w));
            if (k < 0 && errno == EINTR)
                continue;
            // A write that takes nothing becomes EIO, since going round again could loop without
            // end.
            if (k <= 0)
                return k < 0 ? errno : EIO;
            w += k;
        }
    }
}

}  // namespace

// The copy goes to a temporary file beside the target that is renamed over
// it once complete and on disk (the save's steps), so a failed copy leaves an
// existing target as it was, and a file copied onto itself stays whole.
bool FileCopy(const wchar* src, const wchar* dst) {
    ASSERT(src);
    ASSERT(dst);
    char from[SYS];
    if (!SysPathOf(src, from)) {
        LogPrintf(LOG_ERROR, u"Cannot copy '%s' to '%s': the source is not a usable path",
                  CPathShown(src).text, CPathShown(dst).text);
        return false;
    }
    // O_NONBLOCK keeps the open of a pipe without a writer from hanging, so that the fstat below
    // gets to refuse it. The source is checked before FileSaveBegin, so a bad one leaves no
    // temporary file.
    int in = open(from, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0) {
        LogPrintf(LOG_ERROR, u"Cannot copy '%s' to '%s': the source cannot be opened (%S)",
                  CPathShown(src).text, CPathShown(dst).text,
                  CopyReason(errno));
        return false;
    }
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        LogPrintf(LOG_ERROR, u"Cannot copy '%s' to '%s': the source is not a regular file",
                  CPathShown(src).text, CPathShown(dst).text);
        close(in);
        return false;
    }
    CFileSaveNames* names = new CFileSaveNames;
    bool ok = FileSaveBegin(dst, names);
    if (!ok) {
        // The line before says why.
        LogPrintf(LOG_ERROR, u"Cannot copy '%s' to '%s': the target cannot be written",
                  CPathShown(src).text, CPathShown(dst).text);
        delete names;
        close(in);
        return false;
    }
    struct stat target;
    // Asked before the commit, while the target's name still stands for the old file.
    const bool replacing = stat(names->targetSys, &target) == 0;
    int err = 0;
    int out = open(names->tempSys, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (out < 0) {
        err = errno;
    } else {
        // A new target takes the source's permission bits less those the
        // creation mask took from the temporary file; a replaced one keeps its own.
        struct stat temp;
        // With a creation mask of 022 the temporary file has 0644, so the bits held back are ~0644
        // & 0666 = 022: a source of 0777 gives 0755, and one of 0666 gives 0644.
        if (!replacing && fstat(out, &temp) == 0)
            (void)!fchmod(out, st.st_mode & 0777 & ~(~temp.st_mode & 0666));
        err = CopyBytes(in, out);
        if (!err) {
            // The times are set after the last write, which would change them again, and before
            // the fsync, so they reach the disk with the content. A failure to set them does not
            // fail the copy.
            timespec times[2] = {st.st_atim, st.st_mtim};
            futimens(out, times);
            if (fsync(out) != 0)
                err = errno;
        }
        if (close(out) != 0 && !err)
            err = errno;
    }
    close(in);
    if (err) {
        LogPrintf(LOG_ERROR, u"Cannot copy '%s' to '%s': %S; the target is left as it was",
                  CPathShown(src).text, CPathShown(dst).text,
                  CopyReason(err));
        FileSaveAbandon(*names);
        ok = false;
    } else {
        // A failed commit has already removed the temporary file, so no FileSaveAbandon is needed
        // here.
        ok = FileSaveCommit(*names);
        if (!ok)
            LogPrintf(LOG_ERROR, u"Cannot copy '%s' to '%s': the copy could not take the target's name",
                      CPathShown(src).text, CPathShown(dst).text);
    }
    delete names;
    return ok;
}

// Gives 0 when the path is unusable or names nothing; a symbolic link gives the time of its
// target.
u64 FileGetLastWriteTime(const wchar* path) {
    char sys[SYS];
    struct stat st;
    if (!SysPathOf(path, sys) || stat(sys, &st) != 0)
        return 0;
    return Platform::FileTimeFromTimespec(st.st_mtim);
}

// ---------------------------------------------------------------------------
// Search

namespace {

wchar Fold(wchar c) { return c >= u'A' && c <= u'Z' ? wchar(c + (u'a' - u'A')) : c; }

// '*' any run (also "**"), '?' one unit, ASCII case ignored.
bool Match(const wchar* pattern, const wchar* name) {
    // On a mismatch only the latest star is retried, swallowing one more unit. For "*.txt" and
    // "a.txt.txt" the first ".txt" matches at index 1, the pattern runs out with text left, and
    // the retries move on until the match at index 5 reaches the end.
    const wchar* star = nullptr;
    const wchar* resume = nullptr;
    while (*name) {
        if (*pattern == u'*') {
            while (*pattern == u'*')
                ++pattern;
            star = pattern;
            resume = name;
            continue;
        }
        if (*pattern && (*pattern == u'?' || Fold(*pattern) == Fold(*name))) {
            ++pattern;
            ++name;
            continue;
        }
        if (!star)
            return false;
        pattern = star;
        name = ++resume;
    }
    while (*pattern == u'*')
        ++pattern;
    return !*pattern;
}

bool NamePatternMatches(const wchar* pattern, const wchar* name) {
    // Compared as a whole string: "*.*" also finds a name like "Makefile", whereas "a*.*" goes to
    // Match and needs a real dot.
    if (!StrCmp(pattern, u"*.*"))
        return true;  // every name, with or without a dot
    return Match(pattern, name);
}

constexpr u32 FIND_CHARS = 4096;

// Reports one folder's matches, then walks the folder again to enter its subfolders, so a folder's
// own entries come before those below it. dirPart is empty or ends in a separator and is put
// before each name as it stands, so reported paths keep the form the caller used.
void FindIn(const wchar* dirPart, const wchar* pattern, u32 flags, bool recurse, IFileFindNotify* notify,
            const wchar* searchPath, u32 depth) {
    wchar full[FIND_CHARS];
    char sys[SYS];
    bool ok = dirPart[0] ? EnvGetFullPath(dirPart, FIND_CHARS, full) : EnvGetFullPath(u".", FIND_CHARS, full);
    if (!ok || !Platform::FileSysPath(full, sys, SYS))
        return;
    DIR* dir = opendir(sys);
    if (!dir) {
        int err = errno;
        // A folder that is missing or is no folder simply has no matches; other failures are
        // logged.
        if (err != ENOENT && err != ENOTDIR)
            LogPrintf(LOG_ERROR, u"FileFindFiles(%s) failed %#x", searchPath, unsigned(err));
        errno = err;
        return;
    }
    u32 dirLen = StrLen(dirPart);
    u32 sysLen = u32(std::strlen(sys));
    while (dirent* e = readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        wchar name[FIND_CHARS];
        if (!StrUtf8ToWide(name, e->d_name, FIND_CHARS, STR_UTF_SYSTEM))
            continue;
        char entry[SYS];
        if (sysLen + 2 + std::strlen(e->d_name) > SYS)
            continue;
        std::snprintf(entry, SYS, "%s%s%s", sys, sysLen && sys[sysLen - 1] == '/' ? "" : "/", e->d_name);
        struct stat lst, st;
        if (lstat(entry, &lst) != 0)
            continue;
        bool link = S_ISLNK(lst.st_mode);
        // A link is described by its target, so one to a folder is reported as a folder. A
        // dangling link falls back to its own data and is reported as a file.
        if (!link || stat(entry, &st) != 0)
            st = lst;
        bool isDir = S_ISDIR(st.st_mode);
        bool hidden = e->d_name[0] == '.';
        if (hidden && !(flags & FIND_HIDDEN))
            continue;
        if (dirLen + StrLen(name) + 1 > FIND_CHARS)
            continue;
        wchar path[FIND_CHARS];
        StrCopy(path, dirPart, FIND_CHARS);
        StrAppend(path, name, FIND_CHARS);
        if ((isDir ? (flags & FIND_DIRECTORIES) : (flags & FIND_FILES)) && NamePatternMatches(pattern, name)) {
            u32 kind = (isDir ? FILE_KIND_DIRECTORY : FILE_KIND_FILE) | (hidden ? FILE_KIND_HIDDEN : 0);
            notify->Found(kind, isDir ? 0 : u64(st.st_size), Platform::FileTimeFromTimespec(st.st_mtim), path);
        }
    }
    // The pattern does not limit which subfolders are entered. Each level keeps its directory open
    // and several large arrays on the stack while those below it run, and the depth limit bounds
    // both.
    if (recurse && depth < 256) {
        rewinddir(dir);
        while (dirent* e = readdir(dir)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
                continue;
            if (e->d_name[0] == '.' && !(flags & FIND_HIDDEN))
                continue;
            char entry[SYS];
            if (sysLen + 2 + std::strlen(e->d_name) > SYS)
                continue;
            std::snprintf(entry, SYS, "%s%s%s", sys, sysLen && sys[sysLen - 1] == '/' ? "" : "/", e->d_name);
            struct stat lst;
            // Symbolic links are not entered: a link to a parent would never end.
            if (lstat(entry, &lst) != 0 || !S_ISDIR(lst.st_mode))
                continue;
            wchar name[FIND_CHARS];
            if (!StrUtf8ToWide(name, e->d_name, FIND_CHARS, STR_UTF_SYSTEM))
                continue;
            wchar sub[FIND_CHARS];
            if (dirLen + StrLen(name) + 2 > FIND_CHARS)
                continue;
            StrCopy(sub, dirPart, FIND_CHARS);
            StrAppend(sub, name, FIND_CHARS);
            StrAppend(sub, u"/", FIND_CHARS);
            FindIn(sub, pattern, flags, recurse, notify, searchPath, depth + 1);
        }
    }
    closedir(dir);
}

}  // namespace

void FileFindFiles(const wchar* fileSpec, u32 flags, IFileFindNotify* notify) {
    ASSERT(fileSpec);
    ASSERT(notify);
    u32 len = StrLen(fileSpec);
    if (len >= FIND_CHARS)
        return;
    u32 nameStart = len;
    while (nameStart > 0 && !IsSlash(fileSpec[nameStart - 1]))
        --nameStart;
    wchar dirPart[FIND_CHARS];
    StrCopy(dirPart, fileSpec, nameStart + 1);
    const wchar* pattern = fileSpec + nameStart;
    bool recurse = (flags & FIND_RECURSE) || StrStr(fileSpec, u"**");
    FindIn(dirPart, pattern, flags, recurse, notify, fileSpec, 0);
}

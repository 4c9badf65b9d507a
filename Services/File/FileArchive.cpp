// Sections:
// [SECTION] Buffers
// [SECTION] Entries
// [SECTION] The store's callbacks
// [SECTION] Streams
// [SECTION] The file layer's side
#include "Services/File/FileArchive.h"

#include <new>
#include <unordered_map>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Time.h"
#include "Core/Common/Env.h"
#include "Core/Common/Platform.h"
#include "Core/Common/Sync.h"
#include "Core/Common/Thread.h"
#include "Services/Archive/ArchiveStore.h"
#include "Services/Compress/CmpApi.h"
#include "Services/Crc/Crc.h"

namespace File {

namespace {

// A buffer has one transfer at a time; StartRead and StartWrite assert OP_READY and EndTransfer
// restores it.
enum EBufferOp : u32 {
    OP_READY = 0,
    OP_READING = 1,
    OP_WRITING = 2,
};

// One lock for every archive, their entries and buffers, and every store.
CCritSect& ArchiveLock() {
    // The lock must be re-entrant: Close releases an entry while holding it, and ~EmbeddedFile
    // enters it again. It belongs to no archive, so a method may drop the last reference to its
    // archive and still leave the lock afterwards.
    static CCritSect s_lock;
    return s_lock;
}

CArchive* s_defaultArchive = nullptr;  // holds a reference
// Keeps FileArchiveSetDefault from adding the shutdown callback more than once.
bool s_shutdownRegistered = false;

// What a lock of a stream that is gone returns: no bytes.
alignas(8) const byte s_noBytes[8] = {};

}  // namespace

class EmbeddedFile;

// The stored bytes of one stream, in the same allocation as its fields.
class CArchiveBuffer final : public CRefObject, public IFileNotify {
public:
    // Null when the heap has no block of that size.
    static CArchiveBuffer* Create(u32 bytes) {
        // Two bytes beyond the content are set to 0, so text of 8-bit or 16-bit units ends in a
        // terminator when the content fills the buffer. The sum is checked because a size near the
        // limit could wrap and give too small a block.
        std::size_t total;
        if (!MemAddSize(sizeof(CArchiveBuffer), std::size_t(bytes) + 2, &total))
            return nullptr;
        void* p = MEMTRYALLOC(total);
        if (!p)
            return nullptr;
        // The new buffer has no reference yet. Whoever creates it must add one, directly or
        // through SetBuffer, before a Release can free it.
        auto* buffer = new (p) CArchiveBuffer(bytes);
        buffer->Bytes()[bytes] = 0;
        buffer->Bytes()[bytes + 1] = 0;
        return buffer;
    }
    // The block comes from MEMTRYALLOC and not from new, so the delete that follows the last
    // Release has to end in MemFree.
    static void operator delete(void* p) { MemFree(p); }

    byte* Bytes() { return reinterpret_cast<byte*>(this + 1); }
    static CArchiveBuffer* FromBytes(const void* bytes) {
        // Undoes Bytes(), so it holds for pointers that Bytes() returned and no others; s_noBytes
        // has no buffer in front of it.
        return reinterpret_cast<CArchiveBuffer*>(const_cast<byte*>(static_cast<const byte*>(bytes))) - 1;
    }

    // Sizes can only shrink, as the block is not reallocated. Compressing 1000 bytes to 400 with,
    // say, an 8-byte trailer makes total 408 and extra 8: extra is the tail part of total, not an
    // addition to it.
    void SetSizes(u32 total, u32 extra) {
        ASSERTMSG(total <= m_totalBytes, "totalBytes <= m_totalBytes");
        ASSERTMSG(extra <= total, "extraBytes <= totalBytes");
        m_totalBytes = total;
        m_extraBytes = extra;
    }

    void StartRead(CArchive* archive, EmbeddedFile* entry, IFileAsync* file, u64 offset, u32 bytes);
    void StartWrite(CArchive* archive, EmbeddedFile* entry, IFileAsync* file, u64 offset, u32 bytes);

    void OnRead(IFileAsync* file, u32 ioId, u64 offset, u32 bytes, void* buffer) override;
    void OnWrite(IFileAsync* file, u32 ioId, u64 offset, u32 bytes, void* buffer) override;
    void OnFailed(IFileAsync* file, u32 ioId, u64 offset, u32 bytes, u32 error) override;

    u32 m_op = OP_READY;
    // Nonzero once the content proved unusable; Lock and LockStored then give 0 bytes.
    u32 m_error = 0;
    u32 m_crc = 0;
    bool m_checkCrc = false;  // m_crc is to be checked: a real CRC may be 0
    bool m_ioFailed = false;
    // From here to m_archive the fields are set for the length of one transfer; EndTransfer clears
    // them.
    IFileAsync* m_file = nullptr;
    u32 m_ioId = 0;
    EmbeddedFile* m_entry = nullptr;
    CArchive* m_archive = nullptr;
    u32 m_totalBytes;
    u32 m_extraBytes = 0;
    // All locks together hold one reference, taken by the first and dropped by the last, so locked
    // bytes stay valid after the entry has moved on to another buffer.
    u32 m_lockCount = 0;

private:
    explicit CArchiveBuffer(u32 bytes) : m_totalBytes(bytes) {}
    void EndTransfer();
};
static_assert(sizeof(CArchiveBuffer) % 8 == 0, "the bytes follow the fields aligned");

// The in-memory entry of one stream, keyed by its MFT index.
class EmbeddedFile final : public CRefObject {
public:
    EmbeddedFile(CArchive* archive, u32 fileId, u8 stream);
    ~EmbeddedFile() override;
    // The new buffer gains its reference before the old one loses its own, so setting the same
    // buffer again cannot free it.
    void SetBuffer(CArchiveBuffer* buffer) {
        if (buffer)
            buffer->AddRef();
        if (m_buffer)
            m_buffer->Release();
        m_buffer = buffer;
    }

    u32 m_key = 0;  // the MFT index (uniqueStreamId)
    // Tells the destructor whether m_key is still this entry's place in the table. After
    // ForgetDeadEntries the index may belong to another entry, which an erase by key would throw
    // out.
    bool m_inTable = false;
    CArchive* m_archive;
    u32 m_fileId;
    u8 m_stream;
    CArchiveBuffer* m_buffer = nullptr;
};

class CArchive final : public CRefObject, public IFileNotify, public IArchive {
public:
    CArchive(IFileAsync* file, u32 flags, FArchiveProgress progress)
        : m_file(file), m_flags(flags), m_progress(progress) {}
    ~CArchive() override {
        // Holds because every entry keeps a reference to its archive: the archive cannot get here
        // while an entry lives.
        ASSERT(m_entries.empty());
        // The store goes before the file it reads and writes through.
        ArchiveStoreClose(m_store, nullptr);
        m_store = nullptr;
        if (m_file)
            m_file->Close();
    }

    // IArchive
    void Release() override { CRefObject::Release(); }
    void AddRef() override { CRefObject::AddRef(); }
    u32 RefCount() override { return GetRefCount(); }
    void SetAutoCommit(bool on) override {
        ASSERTMSG(m_flags & FILE_OPEN_WRITE, "GetFlags() & FILE_OPEN_WRITE");
        CCritSectLock lock(ArchiveLock());
        ArchiveStoreSetAutoCommit(m_store, on);
    }
    void ListStreams(TArray<ArchiveStreamInfo>* files) override {
        CCritSectLock lock(ArchiveLock());
        ArchiveStoreListStreams(m_store, files);
    }
    bool Link(u32 fileId, u32 sourceFileId) override {
        ASSERTMSG(m_flags & FILE_OPEN_WRITE, "GetFlags() & FILE_OPEN_WRITE");
        CCritSectLock lock(ArchiveLock());
        bool ok = ArchiveStoreLink(m_store, fileId, sourceFileId);
        // Done under the same lock as the change, so no other thread can find an entry under an
        // index that the store has just freed. Delete does the same.
        ForgetDeadEntries();
        return ok;
    }
    bool Delete(u32 fileId) override {
        ASSERTMSG(m_flags & FILE_OPEN_WRITE, "GetFlags() & FILE_OPEN_WRITE");
        CCritSectLock lock(ArchiveLock());
        bool ok = ArchiveStoreDelete(m_store, fileId);
        ForgetDeadEntries();
        return ok;
    }
    bool GetAliasRange(u32 fileId, u32* first, u32* last) override {
        CCritSectLock lock(ArchiveLock());
        return ArchiveStoreGetAliasRange(m_store, fileId, first, last);
    }
    bool Exists(u32 fileId, u8 stream) override {
        CCritSectLock lock(ArchiveLock());
        return ArchiveStoreFind(m_store, fileId, stream, nullptr);
    }
    bool Open(u32 fileId, u8 stream, u32 flags, void** entryRef) override;
    void Close(u32 fileId, u8 stream, void** entryRef) override;
    bool IsReady(u32 fileId, u8 stream) override;
    const void* Lock(u32 fileId, u8 stream, u32* bytes) override;
    const void* LockStored(u32 fileId, u8 stream, u32* totalBytes, u32* extraBytes) override;
    void Unlock(u32 fileId, u8 stream, const void* data) override;
    bool Write(u32 fileId, u8 stream, u32 bytes, const void* data, u32 flags, void** entryRef) override;
    bool WriteStored(u32 fileId, u8 stream, const void* data, u32 totalBytes, u32 extraBytes) override;
    u32 GetFlags() override { return m_flags; }

    // IFileNotify: the store's flush and signal requests.
    void OnFlush(IFileAsync*, u32, u64) override { IoDone(0); }
    // A flush the system could not confirm: the commit must not publish.
    void OnFailed(IFileAsync*, u32, u64, u32, u32) override {
        CCritSectLock lock(ArchiveLock());
        IoFailed();
    }
    void OnSignal(IFileAsync*, u32) override { IoDone(1); }

    bool OpenStore(u32 version, u64 size);
    // Under the archive lock: the entry reading (file id, stream) with a
    // reference for the caller, or null when the stream does not exist.
    EmbeddedFile* OpenRead(u32 fileId, u8 stream);
    EmbeddedFile* FindEntry(u32 fileId, u8 stream);
    // FindEntry for a stream a handle has open: logs when it is gone.
    EmbeddedFile* FindOpenEntry(u32 fileId, u8 stream);
    void ForgetDeadEntries();
    void IoFailed() {
        // m_store is null until ArchiveStoreOpen has returned, while the callbacks are handed over
        // before that.
        if (m_store)
            ArchiveStoreOnIoFailed(m_store);
    }
    bool IsIdle() { return ArchiveStoreIsIdle(m_store); }

    IFileAsync* m_file;
    u32 m_flags;
    FArchiveProgress m_progress;
    CArchiveStore* m_store = nullptr;
    // Flush and signal requests not yet completed. Together they hold one reference to the
    // archive, so it outlives its handles until the last completion.
    u32 m_ioCount = 0;
    // Set just around the store calls that read or write a stream. It tells CbReadForCaller and
    // CbWrite whose buffer the store is passing back to them.
    EmbeddedFile* m_activeFile = nullptr;
    // Holds no references. Handles and running transfers keep an entry alive, and the entry takes
    // itself out when it dies.
    std::unordered_map<u32, EmbeddedFile*> m_entries;

private:
    void IoDone(u32 which);
    CArchiveBuffer* LockBuffer(EmbeddedFile* entry);
    static void UnlockBuffer(CArchiveBuffer* buffer);
    void Request(bool signal);

    static bool CbReadNow(void* context, u64 offset, void* buffer, u32 bytes);
    static u64 CbReadForCaller(void* context, u64 offset, void* buffer, u32 bytes);
    static void CbWrite(void* context, u64 offset, const void* data, u32 bytes);
    static void CbFlush(void* context) { static_cast<CArchive*>(context)->Request(false); }
    static void CbSignal(void* context) { static_cast<CArchive*>(context)->Request(true); }
    static void CbProgress(void* context, u32 numerator, u32 denominator);
};

// [SECTION] Buffers

void CArchiveBuffer::StartRead(CArchive* archive, EmbeddedFile* entry, IFileAsync* file, u64 offset, u32 bytes) {
    ASSERTMSG(m_op == OP_READY, "m_op == OP_READY");
    // OnRead runs the CRC over m_totalBytes, so a partial read could not be checked.
    ASSERTMSG(m_totalBytes == bytes, "m_totalBytes == bytes");
    // The transfer holds the buffer, the entry and the archive.
    AddRef();
    if (entry)
        entry->AddRef();
    archive->AddRef();
    m_error = 0;
    m_ioFailed = false;
    m_file = file;
    m_entry = entry;
    m_archive = archive;
    // The fields are complete before the request goes out, since OnRead asserts the state and
    // EndTransfer uses the references.
    m_op = OP_READING;
    file->ReadAsync(offset, bytes, Bytes(), this, &m_ioId);
}

void CArchiveBuffer::StartWrite(CArchive* archive, EmbeddedFile* entry, IFileAsync* file, u64 offset, u32 bytes) {
    ASSERTMSG(m_op == OP_READY, "m_op == OP_READY");
    ASSERTMSG(bytes <= m_totalBytes, "bytes <= m_totalBytes");
    // A CRC still to be checked belongs to a read; the bytes must not be written before that check
    // is done.
    ASSERTMSG(!m_checkCrc, "!m_crc");
    AddRef();
    if (entry)
        entry->AddRef();
    archive->AddRef();
    m_ioFailed = false;
    m_file = file;
    m_entry = entry;
    m_archive = archive;
    m_op = OP_WRITING;
    file->WriteAsync(offset, bytes, Bytes(), this, &m_ioId);
}

void CArchiveBuffer::OnFailed(IFileAsync*, u32, u64, u32, u32) {
    CCritSectLock lock(ArchiveLock());
    // Ends nothing: the references stay until OnRead or OnWrite calls EndTransfer. A failed read
    // is dealt with in OnRead, while a failed write has to reach the store, so that it does not
    // commit as if the bytes were on disk.
    m_ioFailed = true;
    if (m_op == OP_WRITING && m_archive)
        m_archive->IoFailed();
}

// Under the archive lock: the transfer lets go of what it held (last of all
// the buffer itself).
void CArchiveBuffer::EndTransfer() {
    m_file = nullptr;
    m_ioId = 0;
    m_op = OP_READY;
    // Copied to locals because the fields are cleared before anything is released. Releasing the
    // entry may destroy it along with its reference to this buffer, so the transfer's own
    // reference is what keeps this object alive up to the last line.
    EmbeddedFile* entry = m_entry;
    CArchive* archive = m_archive;
    m_entry = nullptr;
    m_archive = nullptr;
    if (entry)
        entry->Release();
    archive->Release();
    Release();
}

void CArchiveBuffer::OnRead(IFileAsync*, u32, u64, u32, void*) {
    CCritSectLock lock(ArchiveLock());
    ASSERTMSG(m_op == OP_READING, "m_op == OP_READING");
    // The CRC covers the stored form, trailer included, before any decompression. On a mismatch or
    // a failed read the sizes drop to 0, so damaged bytes are not handed out.
    if (m_checkCrc && (m_ioFailed || CrcUpdate32(0, Bytes(), m_totalBytes) != m_crc)) {
        m_totalBytes = 0;
        m_extraBytes = 0;
        m_error = 1;
    }
    m_checkCrc = false;
    m_crc = 0;
    EndTransfer();
}

void CArchiveBuffer::OnWrite(IFileAsync*, u32, u64, u32, void*) {
    CCritSectLock lock(ArchiveLock());
    ASSERTMSG(m_op == OP_WRITING, "m_op == OP_WRITING");
    EndTransfer();
}

// [SECTION] Entries

EmbeddedFile::EmbeddedFile(CArchive* archive, u32 fileId, u8 stream)
    : m_archive(archive), m_fileId(fileId), m_stream(stream) {
    archive->AddRef();
}

EmbeddedFile::~EmbeddedFile() {
    CCritSectLock lock(ArchiveLock());
    // An entry whose write failed, or whose stream was deleted, is not in the table and must leave
    // it alone.
    if (m_inTable)
        m_archive->m_entries.erase(m_key);
    SetBuffer(nullptr);
    // Last, because the erase above still needs the archive and this may destroy it.
    m_archive->Release();
}

// [SECTION] The store's callbacks

bool CArchive::CbReadNow(void* context, u64 offset, void* buffer, u32 bytes) {
    ASSERTMSG(bytes, "bytes");
    // The blocking read, for data the store needs before it can go on; stream contents go through
    // CbReadForCaller.
    return static_cast<CArchive*>(context)->m_file->Read(offset, bytes, buffer);
}

u64 CArchive::CbReadForCaller(void* context, u64 offset, void* buffer, u32 bytes) {
    ASSERTMSG(bytes, "bytes");
    auto* archive = static_cast<CArchive*>(context);
    EmbeddedFile* active = archive->m_activeFile;
    ASSERTMSG(active, "m_activeFile");
    ASSERTMSG(active->m_buffer && active->m_buffer->Bytes() == buffer, "m_activeFile->buffer == fileBuffer");
    // Starts the read and returns at once. The caller learns of the end through IsReady or
    // LockBuffer, and the result through m_error.
    active->m_buffer->StartRead(archive, active, archive->m_file, offset, bytes);
    return 0;
}

void CArchive::CbWrite(void* context, u64 offset, const void* data, u32 bytes) {
    ASSERTMSG(bytes, "bytes");
    auto* archive = static_cast<CArchive*>(context);
    EmbeddedFile* active = archive->m_activeFile;
    // Stream content is written straight from the entry's buffer, without a copy. The transfer's
    // reference keeps that buffer alive even if a later Write gives the entry a new one.
    if (active && active->m_buffer && active->m_buffer->Bytes() == data) {
        active->m_buffer->StartWrite(archive, active, archive->m_file, offset, bytes);
        return;
    }
    // Tables and headers: the store may change its copy at once.
    CArchiveBuffer* copy = CArchiveBuffer::Create(bytes);
    if (!copy) {
        LogPrintf(LOG_ERROR, "Archive write of %u bytes: out of memory", bytes);
        // This callback returns no result, so the store hears of the failure the way it hears of a
        // failed write.
        archive->IoFailed();
        return;
    }
    MemCopy(copy->Bytes(), data, bytes);
    copy->AddRef();
    copy->StartWrite(archive, nullptr, archive->m_file, offset, bytes);
    // From here the transfer's reference is the only one, and EndTransfer frees the copy.
    copy->Release();
}

void CArchive::CbProgress(void* context, u32 numerator, u32 denominator) {
    auto* archive = static_cast<CArchive*>(context);
    if (archive->m_progress)
        archive->m_progress(numerator, denominator);
}

void CArchive::Request(bool signal) {
    // The first outstanding request takes the archive reference that IoDone gives back with the
    // last.
    if (m_ioCount++ == 0)
        AddRef();
    if (signal)
        m_file->Signal(this, nullptr);
    else
        m_file->Flush(this, nullptr);
}

void CArchive::IoDone(u32 which) {
    CCritSectLock lock(ArchiveLock());
    // The store is told first, as it may answer with a new request. That request is counted before
    // this one is taken off, so the count does not touch 0 and drop the archive in between.
    ArchiveStoreOnIoDone(m_store, which);
    ASSERTMSG(m_ioCount, "m_ioCount");
    if (--m_ioCount == 0)
        Release();
}

bool CArchive::OpenStore(u32 version, u64 size) {
    // Cleared first, so an archive opened without FILE_OPEN_WRITE leaves the write, flush and
    // signal callbacks null.
    ArchiveStoreCallbacks callbacks{};
    callbacks.readNow = CbReadNow;
    callbacks.readForCaller = CbReadForCaller;
    callbacks.progress = CbProgress;
    bool writable = (m_flags & FILE_OPEN_WRITE) != 0;
    if (writable) {
        callbacks.write = CbWrite;
        callbacks.writeHeader = CbWrite;
        callbacks.flushRequest = CbFlush;
        callbacks.signalRequest = CbSignal;
    }
    m_store = ArchiveStoreOpen(version, size, writable, &callbacks, this);
    return m_store != nullptr;
}

// [SECTION] Streams

EmbeddedFile* CArchive::FindEntry(u32 fileId, u8 stream) {
    u32 index;
    // The store turns file id and stream into an index and entries are keyed by that index, so
    // names that lead to one index share one entry. Null means either no such stream or none of
    // its content in memory.
    if (!ArchiveStoreFind(m_store, fileId, stream, &index))
        return nullptr;
    auto it = m_entries.find(index);
    return it == m_entries.end() ? nullptr : it->second;
}

void CArchive::ForgetDeadEntries() {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        EmbeddedFile* entry = it->second;
        if (ArchiveStoreEntryInUse(m_store, entry->m_key, entry->m_stream)) {
            ++it;
            continue;
        }
        // The stream is gone: its handles keep the entry, but its MFT index
        // may now be given to another stream.
        entry->m_inTable = false;
        it = m_entries.erase(it);
    }
}

EmbeddedFile* CArchive::OpenRead(u32 fileId, u8 stream) {
    u32 index, size, extra;
    // The size is that of the stored form, trailer included, and so may be smaller than what Lock
    // returns.
    if (!ArchiveStoreGetStreamInfo(m_store, fileId, stream, &index, &size, &extra))
        return nullptr;
    EmbeddedFile* entry;
    auto it = m_entries.find(index);
    // A stream already in memory is shared: no second read starts, and one still running serves
    // this open as well.
    if (it != m_entries.end()) {
        entry = it->second;
    } else {
        entry = new EmbeddedFile(this, fileId, stream);
        entry->m_key = index;
        entry->m_inTable = true;
        m_entries[index] = entry;
        CArchiveBuffer* buffer = CArchiveBuffer::Create(size);
        if (!buffer) {
            LogPrintf(LOG_ERROR, "File 0x%x stream 0x%x: no memory for %u bytes", fileId, stream, size);
            // The open still succeeds, with an empty buffer marked as failed, so the caller meets
            // the failure at Lock. Setting size to 0 skips the read, as it does for an empty
            // stream.
            buffer = CArchiveBuffer::Create(0);
            ASSERT(buffer);
            buffer->m_error = 1;
            size = 0;
        } else {
            buffer->m_extraBytes = extra;
        }
        entry->SetBuffer(buffer);
        if (size) {
            ASSERTMSG(!m_activeFile, "!m_activeFile");
            m_activeFile = entry;
            ArchiveStoreReadStream(m_store, index, buffer->Bytes(), &buffer->m_crc);
            // The read cannot complete before this: its completion takes the lock.
            buffer->m_checkCrc = true;
            m_activeFile = nullptr;
        }
    }
    ASSERTMSG(entry->m_buffer, "file->buffer");
    // Two references for the caller, one on the entry and one on the archive; Close gives back
    // both.
    entry->AddRef();
    AddRef();
    return entry;
}

bool CArchive::Open(u32 fileId, u8 stream, u32 flags, void** entryRef) {
    ASSERTMSG(!(~GetFlags() & (flags & (FILE_OPEN_READ | FILE_OPEN_WRITE))),
              "!(~GetFlags() & (flags & (FILE_OPEN_READ | FILE_OPEN_WRITE)))");
    *entryRef = nullptr;
    // Without read or write this is just a test for existence, and the handle gets no entry.
    if (!(flags & (FILE_OPEN_READ | FILE_OPEN_WRITE)))
        return Exists(fileId, stream);
    if (flags & FILE_OPEN_READ) {
        CCritSectLock lock(ArchiveLock());
        *entryRef = OpenRead(fileId, stream);
    }
    // Opening for writing succeeds even when the stream is missing, also together with reading:
    // the entry then comes with the first Write.
    return *entryRef || (flags & FILE_OPEN_WRITE);
}

void CArchive::Close(u32, u8, void** entryRef) {
    // Nothing was taken: the open was an existence test, or the handle was for writing and wrote
    // nothing.
    if (!*entryRef)
        return;
    CCritSectLock lock(ArchiveLock());
    auto* entry = static_cast<EmbeddedFile*>(*entryRef);
    *entryRef = nullptr;
    entry->Release();
    Release();  // may be the last reference: nothing of this after it
}

EmbeddedFile* CArchive::FindOpenEntry(u32 fileId, u8 stream) {
    EmbeddedFile* entry = FindEntry(fileId, stream);
    if (!entry)
        LogPrintf(LOG_ERROR, "File 0x%x stream 0x%x deleted while open for reading", fileId, stream);
    return entry;
}

bool CArchive::IsReady(u32 fileId, u8 stream) {
    CCritSectLock lock(ArchiveLock());
    // A stream deleted while open is refused cleanly: it is ready, and its
    // lock gives no bytes.
    EmbeddedFile* entry = FindOpenEntry(fileId, stream);
    if (!entry)
        return true;
    ASSERTMSG(entry->m_buffer, "file->buffer");
    // A buffer being written counts as ready, because its bytes are already complete in memory.
    return entry->m_buffer->m_op != OP_READING;
}

// Called and returns with the archive lock held, but gives it up while waiting for a read, so a
// caller must not rely on state it looked at before. The result carries one lock that UnlockBuffer
// has to undo.
CArchiveBuffer* CArchive::LockBuffer(EmbeddedFile* entry) {
    for (;;) {
        CArchiveBuffer* buffer = entry->m_buffer;
        ASSERTMSG(buffer, "file->buffer");
        // The first lock's reference keeps the buffer alive during the wait, when a Write may
        // replace it in the entry.
        if (buffer->m_lockCount++ == 0)
            buffer->AddRef();
        while (buffer->m_op == OP_READING) {
            // Copied while the lock is held, because EndTransfer clears both fields as soon as the
            // read completes.
            u32 ioId = buffer->m_ioId;
            IFileAsync* file = buffer->m_file;
            ASSERTMSG(ioId, "ioId");
            // OnRead needs this lock to finish the transfer, so waiting with it held could not
            // end. Leave undoes a single Enter; a caller of Lock must therefore not hold the lock
            // already.
            ArchiveLock().Leave();
            file->Wait(ioId, SYNC_INFINITE);
            ArchiveLock().Enter();
        }
        ASSERTMSG(buffer->GetRefCount(), "buffer->GetRefCount()");
        if (entry->m_buffer == buffer)
            return buffer;
        // Replaced while waiting: lock the new one.
        UnlockBuffer(buffer);
    }
}

void CArchive::UnlockBuffer(CArchiveBuffer* buffer) {
    ASSERTMSG(buffer->m_lockCount, "m_lockCount");
    // Frees the buffer if the entry has replaced it meanwhile and no transfer is using it.
    if (--buffer->m_lockCount == 0)
        buffer->Release();
}

namespace {

// The trailer's uncompressed size (0 when it has no such record); false when
// the trailer is not valid.
bool ParseTrailer(const byte* trailer, u32 extra, bool* compressed, u32* size) {
    *compressed = false;
    *size = 0;
    // Walks records of a 2-byte length, a 2-byte type and a payload, where the length includes the
    // 4-byte header. The fields are copied out because a record may start at an odd address.
    u32 at = 0;
    while (at < extra) {
        if (extra - at < 4)
            return false;
        u16 recordBytes, type;
        MemCopy(&recordBytes, trailer + at, 2);
        MemCopy(&type, trailer + at + 2, 2);
        // A length below 4 could keep the walk from moving on, and one beyond the rest would lead
        // out of the trailer.
        if (recordBytes < 4 || recordBytes > extra - at)
            return false;
        // A type with the high bit set has to be understood, so an unknown one makes the trailer
        // invalid; types without that bit are skipped by their length.
        if (type & 0x8000) {
            if (type != ARCHIVE_TRAILER_UNCOMPRESSED_SIZE || recordBytes != ARCHIVE_TRAILER_RECORD_BYTES)
                return false;
            MemCopy(size, trailer + at + 4, 4);
            *compressed = true;
        }
        at += recordBytes;
    }
    return true;
}

}  // namespace

const void* CArchive::Lock(u32 fileId, u8 stream, u32* bytes) {
    CCritSectLock lock(ArchiveLock());
    *bytes = 0;
    EmbeddedFile* entry = FindOpenEntry(fileId, stream);
    if (!entry)
        return s_noBytes;
    // Locked before any look at the sizes: a read may still be running, and OnRead can set both
    // sizes to 0.
    CArchiveBuffer* buffer = LockBuffer(entry);
    if (!buffer->m_error) {
        u32 total = buffer->m_totalBytes;
        u32 extra = buffer->m_extraBytes;
        // No trailer means the content is stored plain. This is also the quick way for later
        // locks, once the decompressed buffer has taken its place.
        if (!extra) {
            *bytes = total;
            return buffer->Bytes();
        }
        bool compressed;
        u32 size;
        // The trailer is the tail of the stored bytes: with total 408 and extra 8 it starts at
        // byte 400, and the first 400 bytes are the content.
        if (extra <= total && ParseTrailer(buffer->Bytes() + total - extra, extra, &compressed, &size)) {
            if (!compressed) {
                *bytes = total - extra;
                return buffer->Bytes();
            }
            // Bounded before anything is allocated.
            CArchiveBuffer* plain = size <= ARCHIVE_MAX_UNCOMPRESSED ? CArchiveBuffer::Create(size) : nullptr;
            if (plain && CmpDecompress(plain->Bytes(), size, buffer->Bytes(), total - extra, nullptr, 0)) {
                // Moves the lock from the stored buffer to the plain one. The plain buffer has no
                // transfer running, so LockBuffer returns it at once without leaving the archive
                // lock. Bytes handed out earlier from the old buffer stay valid through their own
                // lock.
                UnlockBuffer(buffer);
                entry->SetBuffer(plain);
                plain = LockBuffer(entry);
                *bytes = size;
                return plain->Bytes();
            }
            if (plain) {
                // The rejected buffer has no reference yet; adding one and releasing it is what
                // frees it.
                plain->AddRef();
                plain->Release();
            }
        }
        buffer->m_error = 1;
    }
    // Reached by a failed read, a bad trailer and failed decompression alike. The buffer stays
    // locked and its address is returned with 0 bytes, so the caller unlocks as usual.
    LogPrintf(LOG_ERROR, "File 0x%x stream 0x%x is corrupt", fileId, stream);
    buffer->m_totalBytes = 0;
    buffer->m_extraBytes = 0;
    buffer->m_error = 1;
    if (m_flags & FILE_OPEN_WRITE)
        ArchiveStoreMarkForRepair(m_store);
    return buffer->Bytes();
}

const void* CArchive::LockStored(u32 fileId, u8 stream, u32* totalBytes, u32* extraBytes) {
    CCritSectLock lock(ArchiveLock());
    *totalBytes = 0;
    *extraBytes = 0;
    EmbeddedFile* entry = FindOpenEntry(fileId, stream);
    if (!entry)
        return s_noBytes;
    // No decompression here. If Lock has already put the plain form in the entry, that form is
    // returned, with extraBytes 0.
    CArchiveBuffer* buffer = LockBuffer(entry);
    if (!buffer->m_error) {
        *totalBytes = buffer->m_totalBytes;
        *extraBytes = buffer->m_extraBytes;
    }
    return buffer->Bytes();
}

void CArchive::Unlock(u32, u8, const void* data) {
    // This address stands for a stream that was gone at lock time; there is no buffer behind it to
    // unlock.
    if (data == s_noBytes)
        return;
    CCritSectLock lock(ArchiveLock());
    // The buffer is found from the address, not from the file id, so unlocking works even when the
    // stream was deleted or rewritten meanwhile.
    UnlockBuffer(CArchiveBuffer::FromBytes(data));
}

bool CArchive::Write(u32 fileId, u8 stream, u32 bytes, const void* data, u32 flags, void** entryRef) {
    ASSERTMSG(m_flags & FILE_OPEN_WRITE, "GetFlags() & FILE_OPEN_WRITE");
    ASSERTMSG(data || !bytes, "data || !bytes");
    CCritSectLock lock(ArchiveLock());
    if (ArchiveStoreHasFailed(m_store))
        return false;
    // The stored form, built before anything changes.
    CArchiveBuffer* buffer = CArchiveBuffer::Create(bytes);
    if (!buffer) {
        LogPrintf(LOG_ERROR, "File 0x%x stream 0x%x: no memory for %u bytes", fileId, stream, bytes);
        return false;
    }
    buffer->AddRef();
    // Stored plain on request, when empty, or when larger than ARCHIVE_MAX_UNCOMPRESSED, since
    // Lock refuses to decompress to more than that.
    bool raw = (flags & ARCHIVE_WRITE_RAW) || bytes > ARCHIVE_MAX_UNCOMPRESSED || !bytes;
    if (!raw) {
        u32 stored = 0;
        CmpCompress(buffer->Bytes(), &stored, data, bytes, nullptr, 0, 0);
        u32 trailer = 0;
        // The trailer has to fit in the space the compression saved: 1000 bytes packed to 400
        // leave 600, but packed to 995 they leave 5, too few for a record.
        if (stored < bytes && ArchiveTrailerWriteUncompressedSize(buffer->Bytes() + stored, bytes - stored, bytes, &trailer)) {
            buffer->SetSizes(stored + trailer, trailer);
        } else if (stored < bytes) {
            // The compressed bytes have already overwritten the buffer, so the plain data is
            // copied over them below. Both sizes are still those of the plain form.
            raw = true;
        }
    }
    if (raw && bytes)
        MemCopy(buffer->Bytes(), data, bytes);

    EmbeddedFile* entry = FindEntry(fileId, stream);
    bool isNew = !entry;
    if (isNew)
        entry = new EmbeddedFile(this, fileId, stream);
    entry->AddRef();  // held through this call
    // The handle's first write gives it an entry and an archive reference, as OpenRead does for a
    // reader, so Close can treat both alike.
    if (!*entryRef) {
        entry->AddRef();
        AddRef();
        *entryRef = entry;
    } else if (*entryRef != entry) {
        // The handle's old entry was of a stream deleted meanwhile.
        entry->AddRef();
        // Just the entry is exchanged; the archive reference taken with the first one still
        // stands.
        static_cast<EmbeddedFile*>(*entryRef)->Release();
        *entryRef = entry;
    }
    entry->SetBuffer(buffer);
    // The entry holds the buffer now, so the reference taken at creation can go.
    buffer->Release();
    ASSERTMSG(!m_activeFile, "!m_activeFile");
    // Lets CbWrite recognise the buffer during the store call and write from it directly.
    m_activeFile = entry;
    u32 index = 0;
    bool ok = ArchiveStoreWrite(m_store, fileId, stream, &index, buffer->Bytes(), buffer->m_totalBytes,
                                buffer->m_extraBytes);
    m_activeFile = nullptr;
    if (ok) {
        // The index is known only once the store has accepted the write. After a failure a new
        // entry stays out of the table, and its destructor leaves the table alone.
        if (isNew) {
            entry->m_key = index;
            entry->m_inTable = true;
            m_entries[index] = entry;
        } else {
            // Rewriting a stream that has an entry must keep its index, or the table would lead to
            // the wrong entry.
            ASSERTMSG(entry->m_key == index, "file->GetValue() == uniqueStreamId");
        }
    }
    entry->Release();
    return ok;
}

bool CArchive::WriteStored(u32 fileId, u8 stream, const void* data, u32 totalBytes, u32 extraBytes) {
    ASSERTMSG(m_flags & FILE_OPEN_WRITE, "GetFlags() & FILE_OPEN_WRITE");
    CCritSectLock lock(ArchiveLock());
    // The entry made below would displace an existing one in the table, so the stream must have
    // none in memory.
    ASSERTMSG(!FindEntry(fileId, stream), "!file");
    if (ArchiveStoreHasFailed(m_store))
        return false;
    CArchiveBuffer* buffer = CArchiveBuffer::Create(totalBytes);
    if (!buffer) {
        LogPrintf(LOG_ERROR, "File 0x%x stream 0x%x: no memory for %u bytes", fileId, stream, totalBytes);
        return false;
    }
    if (totalBytes)
        MemCopy(buffer->Bytes(), data, totalBytes);
    // The data is already in stored form, trailer included, and is kept as given: with totalBytes
    // 408 and extraBytes 8 the last 8 bytes are the trailer.
    buffer->m_extraBytes = extraBytes;
    // A passing entry: its write holds it (and it stays in the table, so a
    // read meanwhile takes the bytes from memory, not from a disk the write
    // has not reached yet) until the write is done.
    EmbeddedFile* entry = new EmbeddedFile(this, fileId, stream);
    entry->AddRef();
    entry->SetBuffer(buffer);
    ASSERTMSG(!m_activeFile, "!m_activeFile");
    m_activeFile = entry;
    u32 index = 0;
    bool ok = ArchiveStoreWrite(m_store, fileId, stream, &index, buffer->Bytes(), totalBytes, extraBytes);
    m_activeFile = nullptr;
    if (ok) {
        entry->m_key = index;
        entry->m_inTable = true;
        m_entries[index] = entry;
    }
    // A write started through CbWrite holds the entry until OnWrite. If none was started, the
    // entry dies here and its destructor takes it out of the table.
    entry->Release();
    return ok;
}

// [SECTION] The file layer's side

CArchive* ArchiveAcquire(HArchive archive) {
    // The lock spans the lookup and the AddRef, so another thread cannot replace and free the
    // default archive in between. The caller has to release what it gets.
    CCritSectLock lock(ArchiveLock());
    CArchive* object = archive ? HandleGetAs<CArchive>(archive, HANDLE_KEY_ARCHIVE) : s_defaultArchive;
    if (object)
        object->AddRef();
    return object;
}

IArchive* ArchiveInterface(CArchive* archive) { return archive; }

u64 ArchiveGetTime(CArchive* archive) { return archive->m_file->GetTime(); }

}  // namespace File

using File::CArchive;

bool ArchiveTrailerWriteUncompressedSize(void* dest, u32 room, u32 uncompressedBytes, u32* bytes) {
    *bytes = 0;
    // With too little room nothing is written and bytes stays 0, which Write takes as the sign to
    // store the data plain.
    if (room < ARCHIVE_TRAILER_RECORD_BYTES)
        return false;
    byte* p = static_cast<byte*>(dest);
    u16 recordBytes = ARCHIVE_TRAILER_RECORD_BYTES;
    u16 type = ARCHIVE_TRAILER_UNCOMPRESSED_SIZE;
    // The layout ParseTrailer reads: length at byte 0, type at 2, uncompressed size at 4.
    MemCopy(p, &recordBytes, 2);
    MemCopy(p + 2, &type, 2);
    MemCopy(p + 4, &uncompressedBytes, 4);
    *bytes = ARCHIVE_TRAILER_RECORD_BYTES;
    return true;
}

namespace {

// The archive a call names, with a reference for the call; asserts there is one.
class CArchiveRef {
public:
    explicit CArchiveRef(HArchive archive) : m_archive(File::ArchiveAcquire(archive)) {
        ASSERTMSG(m_archive, "archive");
    }
    ~CArchiveRef() {
        // Releasing the last reference closes the store, which this lock guards.
        CCritSectLock lock(File::ArchiveLock());
        m_archive->Release();
    }
    CArchive* operator->() const { return m_archive; }
    CArchive* Get() const { return m_archive; }

private:
    CArchive* m_archive;
};

}  // namespace

HArchive FileArchiveOpenPath(const wchar* path, u32 version, u32 flags, u32* error, FArchiveProgress progress) {
    ASSERTMSG(path, "path");
    // The archive itself has to be a disk file; a path that names a stream inside an archive is
    // refused.
    ASSERTMSG(!ExtractArchiveFileId(path, nullptr), "!ExtractArchiveFileId(path, NULL)");
    u32 localError;
    if (!error)
        error = &localError;
    *error = FILE_ERROR_NONE;
    wchar full[260];
    if (!EnvGetFullPath(path, 260, full)) {
        *error = FILE_ERROR_BAD_PATH;
        return nullptr;
    }
    // Held across OpenStore, so a flush or signal that completes meanwhile waits in IoDone until
    // m_store is set.
    CCritSectLock lock(File::ArchiveLock());
    int openError = FILE_ERROR_NONE;
    u64 size = 0;
    u32 mode = (flags & FILE_OPEN_WRITE) ? FILE_OPEN_ALWAYS : FILE_OPEN_EXISTING;
    IFileAsync* file = FileAsyncOpen(full, flags, mode, &openError, &size);
    if (!file) {
        *error = u32(openError);
        return nullptr;
    }
    CArchive* archive = new CArchive(file, flags, progress);
    archive->AddRef();
    if (!archive->OpenStore(version, size)) {
        *error = FILE_ERROR_ARCHIVE;
        // Drops the last reference, and the destructor closes the file.
        archive->Release();
        return nullptr;
    }
    HArchive handle = HandleCreate(archive, HANDLE_TYPE_ARCHIVE, HANDLE_KEY_ARCHIVE, nullptr, nullptr);
    // The handle keeps the archive from here on.
    archive->Release();
    return handle;
}

void FileArchiveShutdown() {
    CCritSectLock lock(File::ArchiveLock());
    CArchive* old = File::s_defaultArchive;
    File::s_defaultArchive = nullptr;
    if (old)
        old->Release();
}

void FileArchiveSetDefault(HArchive archive) {
    CCritSectLock lock(File::ArchiveLock());
    CArchive* object = archive ? HandleGetAs<CArchive>(archive, HANDLE_KEY_ARCHIVE) : nullptr;
    // The default has its own reference, so the archive stays open after its handle is closed. It
    // is taken before the old one is released, so setting the same archive again is harmless.
    if (object)
        object->AddRef();
    CArchive* old = File::s_defaultArchive;
    File::s_defaultArchive = object;
    if (old)
        old->Release();
    if (object && !File::s_shutdownRegistered) {
        File::s_shutdownRegistered = true;
        PlatformAddShutdownCallback(FileArchiveShutdown);
    }
}

File::IArchive* FileArchiveGetDefault() {
    CCritSectLock lock(File::ArchiveLock());
    // No reference is added; File.cpp uses the result just to see whether a default is set, and
    // takes its reference through ArchiveAcquire.
    return File::s_defaultArchive;
}

bool FileArchiveExists(HArchive archive, u32 fileId, u8 stream) {
    ASSERTMSG(fileId, "fileId");
    CArchiveRef a(archive);
    return a->Exists(fileId, stream);
}

bool FileArchiveExistsPath(HArchive archive, const wchar* path) {
    u8 stream = 0;
    u32 fileId = ExtractArchiveFileId(path, &stream);
    return fileId && FileArchiveExists(archive, fileId, stream);
}

bool FileArchiveDelete(HArchive archive, u32 fileId) {
    CArchiveRef a(archive);
    return a->Delete(fileId);
}

bool FileArchiveLink(HArchive archive, u32 fileId, u32 sourceFileId) {
    CArchiveRef a(archive);
    return a->Link(fileId, sourceFileId);
}

void FileArchiveListStreams(HArchive archive, TArray<ArchiveStreamInfo>* files) {
    ASSERTMSG(files, "files");
    CArchiveRef a(archive);
    a->ListStreams(files);
}

void FileArchiveSetAutoCommit(HArchive archive, bool on) {
    CArchiveRef a(archive);
    a->SetAutoCommit(on);
}

bool FileArchiveGetAliasRange(HArchive archive, u32 fileId, u32* first, u32* last) {
    CArchiveRef a(archive);
    return a->GetAliasRange(fileId, first, last);
}

bool FileArchiveGetAliasRangePath(HArchive archive, const wchar* path, u32* first, u32* last) {
    u32 fileId = ExtractArchiveFileId(path, nullptr);
    if (!fileId) {
        *first = *last = 0;
        return false;
    }
    return FileArchiveGetAliasRange(archive, fileId, first, last);
}

void FileArchiveGetInterface(HArchive archive, File::IArchive** out) {
    ASSERTMSG(archive, "archive");
    CCritSectLock lock(File::ArchiveLock());
    CArchive* object = HandleGetAs<CArchive>(archive, HANDLE_KEY_ARCHIVE);
    // The caller gets a reference of its own and gives it back through the interface's Release.
    object->AddRef();
    *out = object;
}

bool FileArchiveWaitIdle(HArchive archive, u32 timeoutMs) {
    CArchiveRef a(archive);
    u32 start = TimeGetSystemMs();
    for (u32 tries = 0;; ++tries) {
        {
            // Taken anew for each look, because the completions that make the store idle need this
            // lock as well.
            CCritSectLock lock(File::ArchiveLock());
            if (a->IsIdle())
                return !ArchiveStoreHasFailed(a->m_store);
        }
        // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
        // The test comes after the look at the store, so a timeout of 0 still looks once.
        if (TimeGetSystemMs() - start > timeoutMs)
            return false;
        ThreadSleep(tries < 10 ? 0 : 1);
    }
}

bool FileArchiveHasFailed(HArchive archive) {
    CArchiveRef a(archive);
    // m_store is used directly here, not through a CArchive method that would take the lock
    // itself.
    CCritSectLock lock(File::ArchiveLock());
    return ArchiveStoreHasFailed(a->m_store);
}

u32 FileArchiveGetOpenReport(HArchive archive) {
    CArchiveRef a(archive);
    CCritSectLock lock(File::ArchiveLock());
    return ArchiveStoreGetOpenReport(a->m_store);
}

u32 FileArchiveCheck(HArchive archive) {
    CArchiveRef a(archive);
    CCritSectLock lock(File::ArchiveLock());
    return ArchiveStoreCheck(a->m_store, true);
}

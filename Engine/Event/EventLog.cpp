// Event log files: format, recorder and parser.
#include "Engine/Event/EventLog.h"

#include <new>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Common/FileAsync.h"
#include "Core/Common/FileSync.h"
#include "Core/Common/Thread.h"
#include "Core/Standalone/AppHooks.h"

namespace {

const u8 kMagic[4] = {'r', 't', 'v', 'e'};
constexpr u32 kChunkMin = 8192;
constexpr u32 kRound = 1024;

// Raised when Record::Open succeeds and lowered in FileNotifyObject::Finish, so a log whose
// recorder is already gone still counts while its last write is in flight.
std::atomic<u32> s_openLogs{0};

// The mask works because kRound is a power of two: 1 gives 1024, 1024 stays 1024, 1025 gives 2048.
u32 RoundUp(u32 bytes) { return (bytes + kRound - 1) & ~(kRound - 1); }

u32 ReadU32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// Carries one write (or the closing flush) through the file pool: frees its
// buffer, flushes the file, then closes and deletes as its flags say.
class FileNotifyObject final : public IFileNotify {
public:
    enum : u32 { WRITE = 1, CLOSE = 2, DELETE = 4 };

    // Takes ownership of the buffer and copies the path, because the Record that started the write
    // may be destroyed before the completion runs.
    FileNotifyObject(void* buffer, u32 flags, const wchar* path) : m_buffer(buffer), m_flags(flags) {
        StrCopy(m_path, path, EVENT_LOG_PATH_CHARS);
    }

    void OnRead(IFileAsync*, u32, u64, u32, void*) override {}
    void OnSignal(IFileAsync*, u32) override {}

    void OnFailed(IFileAsync*, u32, u64 offset, u32 bytes, u32 error) override {
        LogPrintf(LOG_ERROR, u"EvtRec: writing %u bytes at %u to '%s' failed (%u)", bytes,
                  u32(offset), m_path, error);
    }

    // The buffer has to outlive the asynchronous write, so it is freed here and not by Record.
    // Clearing the pointer keeps the destructor from freeing it a second time.
    void OnWrite(IFileAsync* file, u32, u64, u32, void*) override {
        MemFree(m_buffer);
        m_buffer = nullptr;
        // Every write is followed by a flush of the file's buffers; the
        // object lives on until that completes.
        file->Flush(this, nullptr);
    }

    void OnFlush(IFileAsync* file, u32, u64) override { Finish(file); }

    // The count drops last, after the close and any deletion, so EventWaitForLogFiles does not
    // return while a file is still being closed or removed.
    void Finish(IFileAsync* file) {
        if (m_flags & CLOSE) {
            file->Close();
            if (m_flags & DELETE)
                (void)FileDelete(m_path);
            s_openLogs.fetch_sub(1, std::memory_order_acq_rel);
        }
        delete this;
    }

private:
    // Private, so the object can only live on the heap, where Finish deletes it.
    ~FileNotifyObject() { MemFree(m_buffer); }

    void* m_buffer;
    u32 m_flags;
    wchar m_path[EVENT_LOG_PATH_CHARS];
};

bool IsSep(wchar ch) { return ch == u'/' || ch == u'\\'; }

}  // namespace

void EventLogMakeHeader(u8 header[EVENT_LOG_HEADER_BYTES]) {
    const u32 build = AppGetBuildNumber();
    MemCopy(header, kMagic, 4);
    header[4] = u8(build);
    header[5] = u8(build >> 8);
    header[6] = u8(build >> 16);
    header[7] = u8(build >> 24);
}

u32 EventLogReadHeader(const u8** pos, const u8* end, u32* buildId) {
    ASSERTMSG(buildId, "buildId");
    if (!buildId)
        return 0;
    *buildId = 0;
    if (!pos || !*pos || !end || end < *pos || size_t(end - *pos) < EVENT_LOG_HEADER_BYTES)
        return 0;
    const u8* p = *pos;
    *pos = p + EVENT_LOG_HEADER_BYTES;
    if (MemCmp(p, kMagic, 4) != 0)
        return 0;
    *buildId = ReadU32(p + 4);
    // A zero result with a nonzero *buildId means the magic matched but the build differs;
    // CStreamFile::Attach picks its error message by this.
    return *buildId == AppGetBuildNumber() ? 1 : 0;
}

const void* EventLogParseRecord(const u8** pos, const u8* end, u32* id, u32* bytes, u32* source, u32* invalid) {
    ASSERTMSG(pos && *pos, "ptr");
    ASSERTMSG(end, "term");
    ASSERTMSG(id, "id");
    ASSERTMSG(bytes, "bytes");
    if (!pos || !*pos || !end || !id || !bytes)
        return nullptr;
    *id = 0;
    *bytes = 0;
    const u8* p = *pos;
    if (p >= end)
        return nullptr;
    // Bit 7 carries the source flag, so it is masked off before the id is range checked and used
    // as a table index.
    const u32 recordId = *p & 0x7f;
    if (recordId >= EVENT_IDS) {
        LogPrintf(LOG_ERROR, "Event log file invalid");
        if (invalid)
            *invalid = 1;
        return nullptr;
    }
    ++p;
    u32 size = g_eventPayloadBytes[recordId];
    // Until the whole record is known to be present only the local p moves, so an early return
    // here or below leaves *pos at the record's first byte.
    if (size == EVENT_SIZE_VARIABLE) {
        if (end - p < 2)
            return nullptr;
        size = u32(p[0]) | u32(p[1]) << 8;
        p += 2;
    }
    if (size_t(end - p) < size)
        return nullptr;
    *id = recordId;
    *bytes = size;
    // Reads the flag through *pos, so this must come before *pos is moved on.
    if (source)
        *source = (**pos & EVENT_HDR_ID_FLAG_SOURCE) ? 1 : 0;
    *pos = p + size;
    return p;
}

u32 EventCheckLogHeader(u32 count, const u8** data, u32* buildId) {
    ASSERTMSG(data, "data");
    ASSERTMSG(buildId, "buildId");
    if (!data || !buildId)
        return 0;
    return EventLogReadHeader(data, *data + count, buildId);
}

// One id byte, the payload, and two length bytes for variable ids: a fixed payload of 4 takes 5
// bytes, a variable payload of 10 takes 13. The id must be below EVENT_IDS, as it indexes the
// table unchecked.
u32 EventLogRecordBytes(u32 id, u32 bytes) {
    return 1 + bytes + (g_eventPayloadBytes[id] == EVENT_SIZE_VARIABLE ? 2 : 0);
}

bool EventLogResolvePath(const wchar* name, wchar* dest, u32 destChars) {
    if (destChars)
        dest[0] = 0;
    if (!name || !name[0] || !dest || !destChars)
        return false;
    const u32 len = StrLen(name);
    if (len + 1 > destChars || len + 1 > EVENT_LOG_PATH_CHARS)
        return false;
    // Relative names only: no root, no drive, no climbing.
    if (IsSep(name[0]) || name[0] == u'~')
        return false;
    for (u32 i = 0; i < len; ++i)
        if (name[i] == u':' || name[i] < 0x20)
            return false;
    // Visits the name part by part. Running while start <= len lets a trailing separator show up
    // as an empty last part: "a/" has len 2, and its second part starts and stops at 2. "a/../b"
    // is refused at its second part, while "a..b" passes because the part is four characters long.
    for (u32 start = 0; start <= len;) {
        u32 stop = start;
        while (stop < len && !IsSep(name[stop]))
            ++stop;
        if (stop - start == 2 && name[start] == u'.' && name[start + 1] == u'.')
            return false;
        if (stop == len && stop == start)
            return false;  // a name that ends with a separator names a folder
        start = stop + 1;
    }
    StrCopy(dest, name, destChars);
    return true;
}

u32 EventLogOpenCount() { return s_openLogs.load(std::memory_order_acquire); }

void EventWaitForLogFiles() {
    while (EventLogOpenCount() != 0)
        ThreadSleep(10);
}

namespace Event {

Record::~Record() { Destroy(); }

u32 Record::Open(const wchar* name) {
    ASSERTMSG(!m_file, "!m_file");
    if (m_file)
        return 0;
    if (!EventLogResolvePath(name, m_path, EVENT_LOG_PATH_CHARS)) {
        LogPrintf(LOG_ERROR, u"EvtRec: unable to open '%s' (%u)", name ? name : u"", u32(FILE_ERROR_BAD_PATH));
        return 0;
    }
    int error = 0;
    m_file = FileAsyncOpen(m_path, FILE_OPEN_READ | FILE_OPEN_WRITE, FILE_OPEN_CREATE_ALWAYS, &error, nullptr);
    if (!m_file) {
        LogPrintf(LOG_ERROR, u"EvtRec: unable to open '%s' (%u)", m_path, u32(error));
        return 0;
    }
    // Offset 0 also tells Flush and Write that the header has yet to be written.
    m_offset = 0;
    m_flags &= ~FLAG_STOPPED;
    s_openLogs.fetch_add(1, std::memory_order_acq_rel);
    return 1;
}

void Record::SetLimit(u32 bytes) {
    ASSERTMSG(bytes > FILE_FLUSH_CHUNK_SIZE, "bytes > FILE_FLUSH_CHUNK_SIZE");
    m_limit = bytes;
}

void Record::Stop(const char* why) {
    if (m_flags & FLAG_STOPPED)
        return;
    m_flags |= FLAG_STOPPED;
    LogPrintf(LOG_ERROR, u"EvtRec: recording to '%s' stopped: %S; the log holds the run up to here", m_path,
              why);
}

// Returns room for one record in a single contiguous piece. Only the tail chunk is tried; if it is
// too full, its rest stays unused and a new chunk is linked. The bytes count as used at once, so
// the caller must fill all of them. A request of 9000 gets a chunk of 9216, a small one gets 8192.
u8* Record::Reserve(u32 bytes) {
    if (m_tail && m_tail->capacity - m_tail->used >= bytes) {
        u8* at = m_tail->Data() + m_tail->used;
        m_tail->used += bytes;
        return at;
    }
    const u32 capacity = RoundUp(bytes > kChunkMin ? bytes : kChunkMin);
    Chunk* chunk = static_cast<Chunk*>(MEMALLOC(sizeof(Chunk) + capacity));
    chunk->next = nullptr;
    chunk->used = bytes;
    chunk->capacity = capacity;
    if (m_tail)
        m_tail->next = chunk;
    else
        m_head = chunk;
    m_tail = chunk;
    return chunk->Data();
}

void Record::FreeChunks(bool keepFirst) {
    Chunk* chunk = m_head;
    // Keeping the first chunk, emptied, spares an allocation for the records that follow a flush.
    if (keepFirst && chunk) {
        chunk = chunk->next;
        m_head->next = nullptr;
        m_head->used = 0;
        m_tail = m_head;
    } else {
        m_head = m_tail = nullptr;
    }
    while (chunk) {
        Chunk* next = chunk->next;
        MemFree(chunk);
        chunk = next;
    }
}

u32 Record::Write(u32 id, u32 bytes, const void* payload, u32 source) {
    ASSERTMSG(id < EVENT_IDS, "id < arrsize(s_sizeof)");
    if (id >= EVENT_IDS)
        return 0;
    ASSERTMSG(g_eventPayloadBytes[id] == EVENT_SIZE_VARIABLE || g_eventPayloadBytes[id] == bytes,
              "s_sizeof[id] == (unsigned)-1 || s_sizeof[id] == bytes");
    ASSERTMSG(bytes <= 0xffff, "bytes <= 0xffff");
    if (m_flags & FLAG_STOPPED)
        return 0;
    const u32 size = EventLogRecordBytes(id, bytes);
    // Flushes ahead of the record that would pass the chunk size: with 524280 bytes pending, a
    // 13-byte record would make 524293, over 524288. Without an open file Flush does nothing and
    // the data keeps piling up until m_limit.
    if (m_pending + size > FILE_FLUSH_CHUNK_SIZE)
        (void)Flush(false);
    // Adds up the file's length as it would be with this record, including the header while it is
    // still unwritten. It follows the flush, which moves bytes from m_pending to m_offset and
    // leaves their sum right.
    if (m_file && m_offset + (m_offset ? 0 : EVENT_LOG_HEADER_BYTES) + m_pending + size > m_fileLimit) {
        Stop("the file reached its size limit");
        return 0;
    }
    // The 64-bit sum cannot wrap, which matters because the default m_limit is the largest u32.
    if (u64(m_pending) + size > m_limit) {
        Stop("the buffer reached its limit");
        return 0;
    }
    u8* at = Reserve(size);
    *at++ = u8(id | (source ? EVENT_HDR_ID_FLAG_SOURCE : 0));
    if (g_eventPayloadBytes[id] == EVENT_SIZE_VARIABLE) {
        *at++ = u8(bytes);
        *at++ = u8(bytes >> 8);
    }
    if (bytes)
        MemCopy(at, payload, bytes);
    m_pending += size;
    return 1;
}

u32 Record::Flush(bool close) {
    if (!m_file)
        return 0;
    // The first write carries the header, so closing a log with no records still produces an
    // 8-byte file. A size of 0 is reached only once something has been written and nothing new is
    // pending.
    const u32 header = m_offset == 0 ? EVENT_LOG_HEADER_BYTES : 0;
    const u32 size = m_pending + header;
    if (size == 0) {
        if (close)
            CloseFile(FileNotifyObject::CLOSE);
        return 1;
    }
    u32 alloc = RoundUp(size > FILE_FLUSH_CHUNK_SIZE ? size : FILE_FLUSH_CHUNK_SIZE);
    u8* buffer = static_cast<u8*>(MEMALLOC(alloc));
    u32 at = 0;
    if (header) {
        EventLogMakeHeader(buffer);
        at = header;
    }
    for (Chunk* chunk = m_head; chunk; chunk = chunk->next) {
        MemCopy(buffer + at, chunk->Data(), chunk->used);
        at += chunk->used;
    }
    // The records now live in the flat buffer, so the chunks can be reused while the write is
    // still running.
    FreeChunks(true);
    FileNotifyObject* notify =
        new FileNotifyObject(buffer, close ? FileNotifyObject::CLOSE : FileNotifyObject::WRITE, m_path);
    m_file->WriteAsync(m_offset, size, buffer, notify, nullptr);
    m_pending = 0;
    if (close) {
        m_file = nullptr;
        m_offset = 0;
    } else {
        // Advances when the write is queued, not when it completes, so the next flush is placed
        // right behind this one.
        m_offset += size;
    }
    return 1;
}

// Drains the same chunks as Flush, so a buffered record goes either to the sink or to the file,
// not to both. The header flag is kept for the recorder's lifetime.
void Record::FlushToStream(CEventStreamSend* sink) {
    if (!sink)
        return;
    if (!(m_flags & FLAG_HEADER_SENT)) {
        u8 header[EVENT_LOG_HEADER_BYTES];
        EventLogMakeHeader(header);
        sink->Write(EVENT_LOG_HEADER_BYTES, header);
        m_flags |= FLAG_HEADER_SENT;
    }
    for (Chunk* chunk = m_head; chunk; chunk = chunk->next)
        if (chunk->used)
            sink->Write(chunk->used, chunk->Data());
    FreeChunks(true);
    m_pending = 0;
}

void Record::CloseFile(u32 notifyFlags) {
    if (!m_file)
        return;
    // With nothing to write there is no buffer; the completed flush leads straight to Finish,
    // which closes the file.
    FileNotifyObject* notify = new FileNotifyObject(nullptr, notifyFlags, m_path);
    m_file->Flush(notify, nullptr);
    m_file = nullptr;
    m_offset = 0;
}

void Record::Destroy() {
    // A normal end keeps what was recorded: the buffered records are written
    // and the file closed.
    if (m_file)
        (void)Flush(true);
    // Releases the chunk that Flush kept, or all buffered records if no file was open.
    FreeChunks(false);
    m_pending = 0;
}

// Drops the buffered records before closing, so they are not written to a file that is about to be
// deleted.
void Record::Discard() {
    FreeChunks(false);
    m_pending = 0;
    CloseFile(FileNotifyObject::CLOSE | FileNotifyObject::DELETE);
}

}  // namespace Event

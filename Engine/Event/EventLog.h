// Event log files: the byte format of recorded runs, the buffered recorder
// that writes them through asynchronous flushes, and the parser that reads
// them back.
//
// File (little-endian, no alignment):
//   "rtve", u32 build id, then records back to back.
// Record:
//   u8 id (bits 0-6 the event id, bit 7 EVENT_HDR_ID_FLAG_SOURCE),
//   u16 payload bytes (only for ids of variable size), payload.
#pragma once

#include <atomic>

#include "Core/Basics/Types.h"
#include "Engine/Event/Event.h"

class IFileAsync;

constexpr u32 EVENT_LOG_HEADER_BYTES = 8;
constexpr u32 FILE_FLUSH_CHUNK_SIZE = 0x80000;        // pending data is written before it passes this
constexpr u64 EVENT_LOG_FILE_LIMIT = 52428800;         // 50 MiB: a log stops growing here
constexpr u32 EVENT_LOG_CONTEXT_LIMIT = 5 * 1024 * 1024;  // pending limit of a context's log
constexpr u32 EVENT_LOG_PATH_CHARS = 260;

// The 8-byte header of this build.
void EventLogMakeHeader(u8 header[EVENT_LOG_HEADER_BYTES]);

// Reads the header at *pos: 1 when it is valid for this build. With 8 bytes
// or more the position moves past it; *buildId gets the stored build id when
// the magic matches, else 0.
u32 EventLogReadHeader(const u8** pos, const u8* end, u32* buildId);

// Parses the record at *pos: the payload address, or null. An invalid id is
// logged ("Event log file invalid") and *invalid (may be null) set to 1; a
// record that runs past the end leaves the position where it was (it waits
// for more data). id and bytes start as 0.
const void* EventLogParseRecord(const u8** pos, const u8* end, u32* id, u32* bytes, u32* source,
                                u32* invalid = nullptr);

// EventLogReadHeader over count bytes at *data.
u32 EventCheckLogHeader(u32 count, const u8** data, u32* buildId);

// Bytes a record of this id and payload size takes in a log.
u32 EventLogRecordBytes(u32 id, u32 bytes);

// Makes a record file name into a path inside the folder that record files
// go to (the current directory): the name must be relative and must not
// climb out with "..". False (and empty text) when it is refused.
bool EventLogResolvePath(const wchar* name, wchar* dest, u32 destChars);

// Log files whose closing write has not completed yet.
u32 EventLogOpenCount();
// Waits (10 ms at a time) until every log file is closed.
void EventWaitForLogFiles();

// A sink for a context's log bytes (the header first).
class CEventStreamSend {
public:
    virtual ~CEventStreamSend() = default;
    virtual void Attach(EventContext* context) { (void)context; }
    virtual void Write(u32 bytes, const void* data) = 0;
};

// A source of event log bytes for a playback context.
class CEventStreamRecv {
public:
    virtual ~CEventStreamRecv() = default;
    // Called once at the context's creation, with the new context current.
    virtual void Attach(EventContext* context) { (void)context; }
    // Feeds the context (EventPushStream); 0 when the source has nothing
    // more, after which the context releases it.
    virtual u32 Pump(u32 pendingBytes) = 0;
};

class IFile;

namespace Event {

// Feeds a whole event log file to a playback context. A file that cannot be
// opened, is not an event log of this build, or is damaged or cut short
// ends the replay with a logged error; every record before the damage is
// replayed.
class CStreamFile final : public CEventStreamRecv {
public:
    explicit CStreamFile(const wchar* filename);
    ~CStreamFile() override;
    void Attach(EventContext* context) override;
    u32 Pump(u32 pendingBytes) override;
    // The file was refused or found damaged.
    bool Failed() const { return m_failed; }

private:
    EventContext* m_context = nullptr;
    const u8* m_curr = nullptr;
    const u8* m_data = nullptr;
    const u8* m_term = nullptr;
    IFile* m_file = nullptr;
    bool m_failed = false;
    wchar m_name[EVENT_LOG_PATH_CHARS];
};

// A recorder: buffers records and writes them to its file in flushes of up
// to FILE_FLUSH_CHUNK_SIZE bytes (more when one record is larger). Used by
// one thread at a time; completions run on the file pool and touch only the
// objects they carry.
class Record {
public:
    Record() = default;
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    // Opens (creates or empties) the file named by name inside the record
    // folder (EventLogResolvePath). Logs and returns 0 when it fails.
    u32 Open(const wchar* name);
    // Asserts bytes > FILE_FLUSH_CHUNK_SIZE.
    void SetLimit(u32 bytes);
    // The size at which the file stops growing (EVENT_LOG_FILE_LIMIT unless
    // a test sets a smaller one).
    void SetFileLimit(u64 bytes) { m_fileLimit = bytes; }

    // 1 written, 0 dropped. Once a record is dropped (pending limit or file
    // limit reached), every later one is dropped too, so a log never has a
    // hole: it holds the run from its start up to the point it stopped.
    u32 Write(u32 id, u32 bytes, const void* payload, u32 source);
    // 1 when data was handed to the file, 0 when no file is open.
    u32 Flush(bool close);
    // Sends the buffered records to the sink, the header first time.
    void FlushToStream(CEventStreamSend* sink);
    // Ends the recorder: an open file is written out and closed (kept).
    void Destroy();
    // Ends the recorder and deletes its file.
    void Discard();

    bool IsOpen() const { return m_file != nullptr; }
    bool IsStopped() const { return (m_flags & FLAG_STOPPED) != 0; }
    u32 PendingBytes() const { return m_pending; }
    const wchar* Path() const { return m_path; }

private:
    struct Chunk {
        Chunk* next;
        u32 used;
        u32 capacity;
        u8* Data() { return reinterpret_cast<u8*>(this + 1); }
    };
    enum : u32 { FLAG_HEADER_SENT = 1, FLAG_STOPPED = 2 };

    void Stop(const char* why);
    u8* Reserve(u32 bytes);
    void FreeChunks(bool keepFirst);
    void CloseFile(u32 notifyFlags);

    u32 m_flags = 0;
    IFileAsync* m_file = nullptr;
    u64 m_offset = 0;
    u32 m_pending = 0;
    u32 m_limit = 0xffffffffu;
    u64 m_fileLimit = EVENT_LOG_FILE_LIMIT;
    Chunk* m_head = nullptr;
    Chunk* m_tail = nullptr;
    wchar m_path[EVENT_LOG_PATH_CHARS] = {};
};

}  // namespace Event

// Event queues: variable-size event records stored back to back in large
// chunks. Any number of threads post; the thread that steps the context takes
// every waiting chunk into a reader at once and reads it without a lock.
//
// Record layout inside a chunk (little-endian):
//   u16 id (bits 0-14 the event id, bit 15 EVENT_SOURCE_FLAG)
//   u16 payload bytes
//   payload, then padding to the next multiple of 4 from the chunk's data start
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/List.h"
#include "Core/Common/Sync.h"

constexpr u32 EVENT_QUEUE_CHUNK_MIN = 8192;     // smallest data area of a chunk
constexpr u32 EVENT_QUEUE_CHUNK_ROUND = 1024;   // data areas are multiples of this
constexpr u32 EVENT_QUEUE_MAX_PAYLOAD = 0xffff; // the 16-bit byte count's limit

struct EventQueueNode {
    TLink<EventQueueNode> link;
    u8* curr;      // read position
    u8* term;      // write end
    u32 dataSize;  // bytes of the data area behind the header
    u32 pad;

    u8* Data() { return reinterpret_cast<u8*>(this + 1); }
    u8* DataEnd() { return Data() + dataSize; }
};
static_assert(sizeof(EventQueueNode) % 8 == 0, "the data area starts aligned");

class CEventQueue;

class CEventQueueReader {
public:
    CEventQueueReader();
    ~CEventQueueReader();
    CEventQueueReader(const CEventQueueReader&) = delete;
    CEventQueueReader& operator=(const CEventQueueReader&) = delete;

    // The next record's payload, or null at the end.
    const void* Next(u32* id, u32* bytes, u32* source);
    // Returns the record read last once more at the next Next.
    void PushBack();
    // Gives what was not read back to the queue (ahead of newer records).
    void Release();

private:
    friend class CEventQueue;
    void ReturnChunk(EventQueueNode* node);

    CEventQueue* m_queue = nullptr;
    TList<EventQueueNode> m_chunks;
    u8* m_last = nullptr;  // start of the record returned last
    TLink<CEventQueueReader> m_link;
};

class CEventQueue {
public:
    CEventQueue();
    ~CEventQueue();
    CEventQueue(const CEventQueue&) = delete;
    CEventQueue& operator=(const CEventQueue&) = delete;

    void SetDefaultSource(bool source);
    bool GetDefaultSource() const { return (m_flags & FLAG_DEFAULT_SOURCE) != 0; }

    // 1 posted, 0 refused (the queue is closed after a DESTROY, or the
    // payload does not fit the 16-bit byte count).
    u32 Post(u32 id, u32 bytes, const void* data, u32 bytes2, const void* data2, u32 source);
    u32 Post(u32 id, u32 bytes, const void* data) { return Post(id, bytes, data, 0, nullptr, GetDefaultSource()); }
    u32 Post(u32 id, u32 bytes, const void* data, u32 bytes2, const void* data2) {
        return Post(id, bytes, data, bytes2, data2, GetDefaultSource());
    }
    u32 Post(u32 id, u32 bytes, const void* data, u32 source) { return Post(id, bytes, data, 0, nullptr, source); }

    // One STREAM_DATA record {b, a, total bytes} followed by the buffers.
    u32 PostStreamData(u32 a, u32 b, u32 count, const void* const* buffers, const u32* sizes);

    bool IsEmpty();
    u32 PendingBytes();
    bool IsClosed();

    void Take(CEventQueueReader* reader);
    void Destroy();

    // Chunk counts (for tests).
    u32 FullChunkCount();
    u32 FreeChunkCount();

private:
    friend class CEventQueueReader;
    enum : u32 { FLAG_CLOSED = 1, FLAG_DEFAULT_SOURCE = 2 };

    // A chunk at the tail of the full list with room for totalBytes; lock held.
    EventQueueNode* GetChunk(u32 totalBytes);
    EventQueueNode* NewChunk(u32 totalBytes);
    void FreeList(TList<EventQueueNode>& list);

    u32 m_flags = 0;
    TList<CEventQueueReader> m_readers;
    TList<EventQueueNode> m_full;
    TList<EventQueueNode> m_free;
    CCritSect m_lock;
};

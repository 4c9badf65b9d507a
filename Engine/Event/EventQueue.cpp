/*
 * Moves event records from posting threads to a single reader by handing whole chunks between
 * three places: the queue's full list, a reader's own list and the queue's free list. Posting
 * appends under the lock to the last full chunk, and Take moves the entire full list to a reader,
 * so later posts go to other chunks and the reader can walk its own without locking. Chunks that
 * have been read return to the free list for reuse. Release puts unread chunks back at the front,
 * which keeps records in posting order. Once the queue is destroyed, a reader still holding chunks
 * frees them itself.
 */
#include "Engine/Event/EventQueue.h"

#include <new>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Engine/Event/Event.h"

namespace {

constexpr u32 HEADER_BYTES = 4;

// Rounds the offset from the chunk's data start, not the address, up to a multiple of 4: offset 13
// becomes 16, and 16 stays 16. Data areas are multiples of 1024 bytes, so rounding a position
// inside the area never passes its end.
inline u8* AlignRecord(EventQueueNode* node, u8* at) {
    std::size_t offset = std::size_t(at - node->Data());
    return node->Data() + ((offset + 3) & ~std::size_t(3));
}

// Both values are cut to 16 bits here, so callers must have checked the payload limit and put the
// source flag into id beforehand.
inline void WriteHeader(u8* at, u32 id, u32 bytes) {
    u16 word[2] = {u16(id), u16(bytes)};
    MemCopy(at, word, sizeof word);
}

}  // namespace

// ---------------------------------------------------------------------------
// Queue
// ---------------------------------------------------------------------------

CEventQueue::CEventQueue() {
    // The lists are intrusive. The full, free and reader chunk lists share the one link in a node,
    // so a chunk can be in only one of them at a time.
    m_readers.SetLinkOffset(LIST_LINK_OFFSET(CEventQueueReader, m_link));
    m_full.SetLinkOffset(LIST_LINK_OFFSET(EventQueueNode, link));
    m_free.SetLinkOffset(LIST_LINK_OFFSET(EventQueueNode, link));
}

CEventQueue::~CEventQueue() { Destroy(); }

// The lock matters because the closed flag lives in the same word: an unlocked read-modify-write
// could drop a close made by a concurrent Post.
void CEventQueue::SetDefaultSource(bool source) {
    CCritSectLock lock(m_lock);
    if (source)
        m_flags |= FLAG_DEFAULT_SOURCE;
    else
        m_flags &= ~FLAG_DEFAULT_SOURCE;
}

EventQueueNode* CEventQueue::NewChunk(u32 totalBytes) {
    u32 size = totalBytes > EVENT_QUEUE_CHUNK_MIN ? totalBytes : EVENT_QUEUE_CHUNK_MIN;
    // Rounds up to a multiple of 1024, so a request for 8193 bytes gets 9216. The node header and
    // data area share one allocation and are freed together.
    size = (size + EVENT_QUEUE_CHUNK_ROUND - 1) & ~(EVENT_QUEUE_CHUNK_ROUND - 1);
    void* block = MEMALLOC(sizeof(EventQueueNode) + size);
    EventQueueNode* node = new (block) EventQueueNode;
    node->dataSize = size;
    node->pad = 0;
    node->curr = node->term = node->Data();
    return node;
}

// Only the last chunk is tried, because filling a gap in an earlier one would put the new record
// ahead of older ones. If 100 bytes are left and 104 are needed, those 100 stay unused. Otherwise
// the first free chunk that is large enough is reused before a new one is allocated. The caller
// must write a record into the result, since a chunk on the full list counts as pending.
EventQueueNode* CEventQueue::GetChunk(u32 totalBytes) {
    if (EventQueueNode* tail = m_full.Tail()) {
        if (std::size_t(tail->DataEnd() - tail->term) >= totalBytes)
            return tail;
    }
    EventQueueNode* node = nullptr;
    for (EventQueueNode* at = m_free.Head(); at; at = m_free.Next(at)) {
        if (at->dataSize >= totalBytes) {
            node = at;
            break;
        }
    }
    if (node)
        m_free.Unlink(node);
    else
        node = NewChunk(totalBytes);
    ASSERTMSG(node->dataSize >= totalBytes, "ptr->dataSize >= totalBytes");
    node->curr = node->term = node->Data();
    m_full.LinkTail(node);
    return node;
}

u32 CEventQueue::Post(u32 id, u32 bytes, const void* data, u32 bytes2, const void* data2, u32 source) {
    ASSERTMSG(!bytes || data, "!bytes || data");
    ASSERTMSG(!bytes2 || data2, "!bytes2 || data2");
    ASSERTMSG(id < EVENT_SOURCE_FLAG, "hdr.id < SOURCE_FLAG");
    // Repeats the asserted conditions so that a bad call posts nothing even if execution continues
    // past the asserts. An id with bit 15 set would be read back as a source flag.
    if ((bytes && !data) || (bytes2 && !data2) || id >= EVENT_SOURCE_FLAG)
        return 0;
    // The byte count has 16 bits: a larger payload would be cut and the
    // records behind it read from the wrong place.
    u64 payload = u64(bytes) + bytes2;
    if (payload > EVENT_QUEUE_MAX_PAYLOAD) {
        LogPrintf(LOG_ERROR, "Event %u refused: payload of %llu bytes exceeds %u", id, (unsigned long long)payload,
                  EVENT_QUEUE_MAX_PAYLOAD);
        return 0;
    }
    u32 idWord = id | (source ? EVENT_SOURCE_FLAG : 0);
    u32 total = HEADER_BYTES + u32(payload);

    CCritSectLock lock(m_lock);
    if (m_flags & FLAG_CLOSED)
        return 0;
    // Set after the closed test and under the same lock, so this DESTROY is still stored and no
    // later post can follow it.
    if (id == Event::DESTROY)
        m_flags |= FLAG_CLOSED;
    EventQueueNode* node = GetChunk(total);
    u8* at = node->term;
    WriteHeader(at, idWord, u32(payload));
    if (bytes)
        MemCopy(at + HEADER_BYTES, data, bytes);
    if (bytes2)
        MemCopy(at + HEADER_BYTES + bytes, data2, bytes2);
    // The write end moves last and includes the padding: a 5-byte payload takes 9 bytes and
    // advances it by 12 from an aligned start.
    node->term = AlignRecord(node, at + total);
    return 1;
}

// Builds the record in place, buffer by buffer, and moves it to a larger chunk when the next
// buffer does not fit. The 12-byte stream header counts toward the payload limit, leaving 65523
// bytes for data. With no data at all, a record holding just that header is still posted.
u32 CEventQueue::PostStreamData(u32 a, u32 b, u32 count, const void* const* buffers, const u32* sizes) {
    constexpr u32 STREAM_HEADER = 12;
    u64 payload = STREAM_HEADER;
    for (u32 i = 0; i < count; ++i) {
        ASSERTMSG(!sizes[i] || buffers[i], "!bytes || data");
        if (sizes[i] && !buffers[i])
            return 0;
        payload += sizes[i];
    }
    if (payload > EVENT_QUEUE_MAX_PAYLOAD) {
        LogPrintf(LOG_ERROR, "Event %u refused: payload of %llu bytes exceeds %u", u32(Event::STREAM_DATA),
                  (unsigned long long)payload, EVENT_QUEUE_MAX_PAYLOAD);
        return 0;
    }

    CCritSectLock lock(m_lock);
    if (m_flags & FLAG_CLOSED)
        return 0;
    u32 totalBytes = HEADER_BYTES + STREAM_HEADER;
    EventQueueNode* node = GetChunk(totalBytes);
    ASSERTMSG(node->dataSize >= totalBytes, "node->dataSize >= totalBytes");
    // The write end stays at the record's start until the record is finished, so a partial copy
    // left behind by a move lies outside the old chunk's readable range.
    u8* record = node->term;
    u32 written = 0;  // data bytes behind the stream header
    for (u32 i = 0; i < count; ++i) {
        u32 size = sizes[i];
        if (!size)
            continue;
        u32 msgSize = HEADER_BYTES + STREAM_HEADER + written;
        if (std::size_t(node->DataEnd() - (record + msgSize)) < size) {
            // Move the record written so far into a chunk that holds it whole.
            EventQueueNode* old = node;
            EventQueueNode* nextNode = nullptr;
            for (EventQueueNode* at = m_free.Head(); at; at = m_free.Next(at)) {
                if (at->dataSize >= msgSize + size) {
                    nextNode = at;
                    break;
                }
            }
            if (nextNode)
                m_free.Unlink(nextNode);
            else
                nextNode = NewChunk(msgSize + size);
            ASSERTMSG(nextNode->dataSize >= msgSize + size, "nextNode->dataSize >= msgSize + bytes");
            nextNode->curr = nextNode->term = nextNode->Data();
            // The first 16 bytes are still unwritten at this point; copying them along keeps the
            // data at the same offset from the record start.
            MemCopy(nextNode->Data(), record, msgSize);
            m_full.LinkTail(nextNode);
            if (old->curr == record) {
                // The record was all the old chunk held.
                m_full.Unlink(old);
                old->curr = old->term = old->Data();
                m_free.LinkTail(old);
            }
            node = nextNode;
            record = node->Data();
        }
        u8* at = record + HEADER_BYTES + STREAM_HEADER + written;
        ASSERTMSG(at + size <= node->DataEnd(), "node->term + bytes <= node->data + node->dataSize");
        MemCopy(at, buffers[i], size);
        written += size;
    }
    // Headers are written last, when the record's final place and total size are known.
    u32 idWord = u32(Event::STREAM_DATA) | ((m_flags & FLAG_DEFAULT_SOURCE) ? EVENT_SOURCE_FLAG : 0);
    WriteHeader(record, idWord, STREAM_HEADER + written);
    u32 header[3] = {b, a, written};
    MemCopy(record + HEADER_BYTES, header, sizeof header);
    node->term = AlignRecord(node, record + HEADER_BYTES + STREAM_HEADER + written);
    return 1;
}

// Testing the list is enough: a chunk left without unread records is taken off it by
// PostStreamData or Release.
bool CEventQueue::IsEmpty() {
    CCritSectLock lock(m_lock);
    return m_full.IsEmpty();
}

// Counts headers and padding as well as payloads, but not chunks a reader currently holds.
u32 CEventQueue::PendingBytes() {
    CCritSectLock lock(m_lock);
    u32 bytes = 0;
    for (EventQueueNode* at = m_full.Head(); at; at = m_full.Next(at))
        bytes += u32(at->term - at->curr);
    return bytes;
}

bool CEventQueue::IsClosed() {
    CCritSectLock lock(m_lock);
    return (m_flags & FLAG_CLOSED) != 0;
}

// The reader must not be attached to a queue already. Spare chunks are freed first when there is
// something to take, because the taken chunks will refill the free list as they are read; this
// keeps spares from piling up over successive rounds.
void CEventQueue::Take(CEventQueueReader* reader) {
    ASSERTMSG(reader, "queue");
    CCritSectLock lock(m_lock);
    if (!m_full.IsEmpty() && !m_free.IsEmpty())
        FreeList(m_free);
    ASSERTMSG(!reader->m_queue, "!reader->queue");
    reader->m_queue = this;
    m_readers.LinkTail(reader);
    reader->m_chunks.Splice(&m_full, nullptr, nullptr, LIST_LINK_BEFORE, nullptr);
}

void CEventQueue::FreeList(TList<EventQueueNode>& list) {
    while (EventQueueNode* node = list.Head()) {
        list.Unlink(node);
        // The node was built with placement new, so its destructor is called by hand before the
        // block is freed.
        node->~EventQueueNode();
        MemFree(node);
    }
}

// Attached readers are only detached, and their chunks stay readable. With no queue set,
// ReturnChunk later frees those chunks instead of recycling them.
void CEventQueue::Destroy() {
    CCritSectLock lock(m_lock);
    while (CEventQueueReader* reader = m_readers.Head()) {
        m_readers.Unlink(reader);
        reader->m_queue = nullptr;
    }
    FreeList(m_full);
    FreeList(m_free);
}

u32 CEventQueue::FullChunkCount() {
    CCritSectLock lock(m_lock);
    u32 n = 0;
    for (EventQueueNode* at = m_full.Head(); at; at = m_full.Next(at))
        ++n;
    return n;
}

u32 CEventQueue::FreeChunkCount() {
    CCritSectLock lock(m_lock);
    u32 n = 0;
    for (EventQueueNode* at = m_free.Head(); at; at = m_free.Next(at))
        ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

CEventQueueReader::CEventQueueReader() { m_chunks.SetLinkOffset(LIST_LINK_OFFSET(EventQueueNode, link)); }

CEventQueueReader::~CEventQueueReader() { Release(); }

void CEventQueueReader::ReturnChunk(EventQueueNode* node) {
    m_chunks.Unlink(node);
    if (m_queue) {
        CCritSectLock lock(m_queue->m_lock);
        node->curr = node->term = node->Data();
        m_queue->m_free.LinkTail(node);
    } else {
        node->~EventQueueNode();
        MemFree(node);
    }
}

// The returned pointer refers into the chunk itself and holds only until the next call to Next or
// Release. A finished chunk is not returned when its last record is handed out but on the
// following call, which keeps that payload readable and lets PushBack step back to it.
const void* CEventQueueReader::Next(u32* id, u32* bytes, u32* source) {
    ASSERT(id);
    ASSERT(bytes);
    for (;;) {
        EventQueueNode* node = m_chunks.Head();
        if (!node) {
            m_last = nullptr;
            return nullptr;
        }
        ASSERTMSG(node->curr != nullptr, "node->curr != NULL");
        if (node->curr >= node->term) {
            ReturnChunk(node);
            continue;
        }
        u8* hdr = node->curr;
        ASSERTMSG(hdr + HEADER_BYTES <= node->term, "hdr");
        u16 word[2];
        MemCopy(word, hdr, sizeof word);
        u8* data = hdr + HEADER_BYTES;
        ASSERTMSG(data + word[1] <= node->term, "data");
        *id = word[0] & ~EVENT_SOURCE_FLAG;
        *bytes = word[1];
        if (source)
            *source = (word[0] & EVENT_SOURCE_FLAG) ? 1 : 0;
        m_last = hdr;
        node->curr = AlignRecord(node, data + word[1]);
        return data;
    }
}

// Goes back one record at most: a second call without a Next between them finds m_last null, as
// does a call after Next has reported the end.
void CEventQueueReader::PushBack() {
    EventQueueNode* node = m_chunks.Head();
    ASSERTMSG(node && m_last, "reader->last");
    if (node && m_last) {
        node->curr = m_last;
        m_last = nullptr;
    }
}

void CEventQueueReader::Release() {
    m_last = nullptr;
    if (!m_queue) {
        while (EventQueueNode* node = m_chunks.Head())
            ReturnChunk(node);
        return;
    }
    EventQueueNode* first = m_chunks.Head();
    // Only the first chunk can be fully read, since Next returns finished ones as it passes them.
    // ReturnChunk takes the queue's lock itself, so this comes before the lock below.
    if (first && first->curr >= first->term)
        ReturnChunk(first);
    CCritSectLock lock(m_queue->m_lock);
    // A partly read chunk keeps its read position, so the next Take resumes at its first unread
    // record.
    m_queue->m_full.Splice(&m_chunks, nullptr, nullptr, LIST_LINK_AFTER, nullptr);
    m_queue->m_readers.Unlink(this);
    m_queue = nullptr;
}

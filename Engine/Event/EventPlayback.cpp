// Playback: the replay step of a context fed by an event log stream, the
// stream entry points and the file source.
#include <new>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/Time.h"
#include "Core/Common/FileSync.h"
#include "Core/Common/Prop.h"
#include "Core/Common/ThreadPool.h"
#include "Core/Standalone/AppHooks.h"
#include "Engine/Event/EventContext.h"
#include "Services/TimeEvent/TimeEvent.h"

using Event::EventContext;

// Cuts the bytes into records and queues the complete ones for playback. On return *byteCount is
// the number consumed: given 20 bytes holding records of 9 and 5 and a partial third, it becomes
// 14, and the caller must offer the other 6 again with more data. An incomplete tail still returns
// 1; an invalid id or a record the queue refuses returns 0. *invalid is written only for a bad id,
// so the caller sets it to 0 first.
u32 EventPushStream(EventContext* context, const void* bytes, u32* byteCount, u32* invalid) {
    ASSERTMSG(context, "contextPtr");
    ASSERTMSG(bytes, "streamData");
    ASSERTMSG(byteCount, "streamBytes");
    if (!context || !bytes || !byteCount)
        return 0;
    const u8* start = static_cast<const u8*>(bytes);
    const u8* pos = start;
    const u8* end = start + *byteCount;
    u32 result = 1;
    for (;;) {
        const u8* before = pos;
        u32 id, size, source, bad = 0;
        const void* payload = EventLogParseRecord(&pos, end, &id, &size, &source, &bad);
        if (!payload) {
            if (bad) {
                if (invalid)
                    *invalid = 1;
                result = 0;
            }
            break;
        }
        if (!context->playbackQueue.Post(id, size, payload, source)) {
            // The parser has already moved past the refused record; going back keeps it out of the
            // consumed count.
            pos = before;
            result = 0;
            break;
        }
    }
    *byteCount = u32(pos - start);
    CCritSectLock lock(EventGetLock());
    EventContextWakeAt(context, EventSystemTick());
    return result;
}

u32 EventPostStreamData(EventContext* context, u32 a, u32 b, u32 count, const void* const* buffers,
                        const u32* sizes) {
    ASSERTMSG(context, "contextPtr");
    if (!context)
        return 0;
    // In a playback context such a post reports success without queueing anything.
    if ((context->flags & EVENT_CREATE_PLAYBACK) && a == 0)
        return 1;
    if (!context->queue.PostStreamData(a, b, count, buffers, sizes))
        return 0;
    if (!(context->flags & EVENT_CREATE_WINDOW)) {
        {
            CCritSectLock lock(EventGetLock());
            const u32 now = EventSystemTick();
            // A context due later is brought forward to now; otherwise its time is left alone and
            // only wakePending is set. The pool is woken after the lock is released.
            if (TimeMsBefore(now, context->readyNode.GetTime()))
                EventContextWakeAt(context, now);
            else
                context->wakePending = 1;
        }
        ThreadPoolWake();
    }
    return 1;
}

u32 EventPostStreamBuffer(EventContext* context, u32 a, u32 b, const void* data, u32 bytes) {
    const void* buffers[1] = {data};
    const u32 sizes[1] = {bytes};
    return EventPostStreamData(context, a, b, 1, buffers, sizes);
}

u32 EventMarkStreamChunk(EventContext* context, u32 index) {
    ASSERTMSG(context, "context");
    if (!context)
        return 0;
    if (index >= EVENT_STREAM_CHUNK_LIMIT) {
        LogPrintf(LOG_ERROR, "EventMarkStreamChunk: chunk index %u is out of range", index);
        return 0;
    }
    // Outside playback the mark is posted as a STREAM_MARK event. In playback it only sets a bit,
    // which the replayed STREAM_MARK record waits for.
    if (!(context->flags & EVENT_CREATE_PLAYBACK))
        return context->queue.Post(Event::STREAM_MARK, 4, &index);
    bool awaited;
    {
        CCritSectLock lock(context->streamLock);
        const u32 word = index / 64;
        // Grows by doubling from 4 words of 64 bits. Index 300 falls in word 4, bit 44, so 4 words
        // become 8. The new array is zeroed, which leaves the added chunks unmarked.
        if (word >= context->chunkWords) {
            u32 words = context->chunkWords ? context->chunkWords : 4;
            while (words <= word)
                words *= 2;
            u64* bits = static_cast<u64*>(MEMALLOCZ(words * sizeof(u64)));
            if (context->chunkBits)
                MemCopy(bits, context->chunkBits, context->chunkWords * sizeof(u64));
            MemFree(context->chunkBits);
            context->chunkBits = bits;
            context->chunkWords = words;
        }
        context->chunkBits[word] |= u64(1) << (index % 64);
        // Read under the same lock that guards the bit. The replay tests the bit and sets
        // awaitedChunk under it too, so either it sees the chunk or this call sees the wait, and
        // no wake-up is lost.
        awaited = context->awaitedChunk == index;
    }
    if (awaited) {
        {
            CCritSectLock lock(EventGetLock());
            EventContextWakeAt(context, EventSystemTick());
        }
        ThreadPoolWake();
    }
    return 1;
}

void EventSetPlaybackUnpaced() {
    EventContext* context = EventContextCurrent();
    ASSERTMSG(context, "context");
    if (context)
        context->flags |= EVENT_CONTEXT_PLAYBACK_UNPACED;
}

// Replays one record and tells EventContextProcessPlayback what to do next: 1 means done with it,
// 0 means stop and put the record back, 2 means the stream is damaged and the rest is dropped.
u32 EventContextReplayRecord(EventContext* context, u32 id, u32 bytes, const void* payload, u32 source) {
    switch (id) {
        case Event::ADVANCE:
            // The controlled clock starts with CREATE: time cannot pass before.
            if (!(context->flags & EVENT_CONTEXT_STARTED)) {
                LogPrintf(LOG_ERROR, "Playback stream has an ADVANCE before its CREATE; playback stops there");
                return 2;
            }
            context->flags &= ~EVENT_CONTEXT_PLAYBACK_WAITING;
            if (!(context->flags & EVENT_CONTEXT_PLAYBACK_UNPACED) && bytes == 4) {
                u32 ms;
                MemCopy(&ms, payload, 4);
                // Compares the replayed time, including this step, with the real time since the
                // start. With the clock 500 ms in, a step of 20 and 505 ms really elapsed, 520 is
                // ahead by 15, so the record is held back and idleWait becomes 15. Subtracting
                // unsigned ticks stays right when the tick counter wraps.
                const u32 played = (context->controlledTick - context->controlledStartTick) + ms;
                const u32 real = context->lastStepTick - context->startTick;
                if (played > real) {
                    context->idleWait = played - real;
                    context->flags |= EVENT_CONTEXT_PLAYBACK_WAITING;
                    return 0;
                }
            }
            break;
        case Event::UPDATE:
            // Events the replayed handlers posted come before the recorded UPDATE.
            EventContextProcessQueue(context, 0);
            // A handler run by the line above may have destroyed the context, so the UPDATE is not
            // delivered.
            if (context->flags & EVENT_CONTEXT_DESTROYED)
                return 0;
            break;
        case Event::STREAM_MARK: {
            u32 index = EVENT_CHUNK_NONE;
            if (bytes == 4)
                MemCopy(&index, payload, 4);
            CCritSectLock lock(context->streamLock);
            // The word check comes first because chunkBits may be null or too short for this
            // index.
            const bool arrived = index / 64 < context->chunkWords &&
                                 (context->chunkBits[index / 64] >> (index % 64) & 1) != 0;
            // An index at or past the limit is not waited for, since EventMarkStreamChunk refuses
            // to mark it and the wait could not be met.
            if (!arrived && index < EVENT_STREAM_CHUNK_LIMIT) {
                // Wait (at most the longest idle wait) until the chunk is marked.
                context->awaitedChunk = index;
                context->idleWait = EVENT_IDLE_WAIT_MS;
                context->flags |= EVENT_CONTEXT_PLAYBACK_WAITING;
                return 0;
            }
            context->awaitedChunk = EVENT_CHUNK_NONE;
            context->flags &= ~EVENT_CONTEXT_PLAYBACK_WAITING;
            break;
        }
        case Event::CREATE: {
            // Only one well-formed CREATE starts a replay; anything else is a
            // damaged stream, which ends here.
            EventCreatePayload header{};
            if (bytes >= sizeof header)
                MemCopy(&header, payload, sizeof header);
            // The length test must stay first: with fewer bytes than the header, the subtraction
            // after it would wrap around.
            if (bytes < sizeof header || header.userBytes != bytes - sizeof header || !header.startTime ||
                (context->flags & EVENT_CONTEXT_STARTED)) {
                LogPrintf(LOG_ERROR, "Playback stream has an invalid CREATE record; playback stops there");
                return 2;
            }
            break;
        }
        case Event::DESTROY:
        case Event::INIT:
        case Event::PLAYBACK_END:
            // The playback context makes its own.
            return 1;
        default:
            break;
    }
    EventContextHandle(context, id, bytes, payload, 1, source);
    return 1;
}

// Replays queued records up to and including one UPDATE, so each call advances playback by at most
// one such step, then asks the source for more. It also stops early at a record that has to wait,
// at damage, or when the context is destroyed.
void EventContextProcessPlayback(EventContext* context) {
    CEventQueueReader reader;
    context->playbackQueue.Take(&reader);
    u32 id, bytes, source;
    while (const void* payload = reader.Next(&id, &bytes, &source)) {
        if ((context->flags & EVENT_CREATE_SOURCE_ONLY) && !source)
            continue;
        const u32 replayed = EventContextReplayRecord(context, id, bytes, payload, source);
        if (replayed == 2) {
            // A damaged stream: drop what is left of it.
            while (reader.Next(&id, &bytes, &source)) {
            }
            // Without its source the context is not pumped again, so nothing after the damage gets
            // queued.
            delete context->source;
            context->source = nullptr;
            break;
        }
        if (!replayed) {
            // Puts back the record just read, so that a later call tries it again.
            reader.PushBack();
            break;
        }
        if (id == Event::UPDATE || (context->flags & EVENT_CONTEXT_DESTROYED))
            break;
    }
    reader.Release();
    // Pumps only after the reader is released, and not for a destroyed context. A source that
    // returns 0 is finished and deleted here.
    if (context->source && !(context->flags & EVENT_CONTEXT_DESTROYED)) {
        if (!context->source->Pump(context->playbackQueue.PendingBytes())) {
            delete context->source;
            context->source = nullptr;
        }
    }
}

// ---------------------------------------------------------------------------
// The file source
// ---------------------------------------------------------------------------

namespace Event {

CStreamFile::CStreamFile(const wchar* filename) { StrCopy(m_name, filename ? filename : u"", EVENT_LOG_PATH_CHARS); }

CStreamFile::~CStreamFile() {
    if (m_file) {
        m_file->Unlock(m_data);
        m_file->Release();
    }
}

// Opens and locks the file and checks its header. The unpaced flag goes to the current context,
// not to the argument, so the two must be the same. On failure the object stays usable: Pump then
// returns 0 at once, as there is either no file or nothing left to read.
void CStreamFile::Attach(EventContext* context) {
    ASSERTMSG(!m_context, "!m_context");
    ASSERTMSG(!m_file, "!m_file");
    m_context = context;
    EventSetPlaybackUnpaced();
    int error = 0;
    if (!FileSyncOpen(m_name, FILE_OPEN_READ | FILE_OPEN_SHARED, FILE_OPEN_EXISTING, &m_file, &error)) {
        m_file = nullptr;
        m_failed = true;
        LogPrintf(LOG_ERROR, u"Failed to open playback file '%s' (%u)", m_name, u32(error));
        return;
    }
    u32 size = 0;
    m_data = static_cast<const u8*>(m_file->Lock(&size));
    m_curr = m_data;
    m_term = m_data + size;
    u32 build = 0;
    if (!EventLogReadHeader(&m_curr, m_term, &build)) {
        m_failed = true;
        // The build id is nonzero only if the magic matched, which separates a log of another
        // build from a file that is no log at all.
        if (build)
            LogPrintf(LOG_ERROR, u"Incorrect build id for playback file '%s': found %u, expected %u", m_name, build,
                      AppGetBuildNumber());
        else
            LogPrintf(LOG_ERROR, u"Invalid playback file '%s'", m_name);
        m_curr = m_term;
    }
}

u32 CStreamFile::Pump(u32) {
    if (!m_context || !m_file || m_curr >= m_term)
        return 0;
    // Offers everything that is left and moves on by what was consumed. An intact log is normally
    // taken in one call, and the next call returns 0 at the top without an error. With a damaged
    // one, the first call queues the good records and returns 1; the following call consumes
    // nothing and reports the failure.
    u32 count = u32(m_term - m_curr);
    u32 invalid = 0;
    (void)EventPushStream(m_context, m_curr, &count, &invalid);
    m_curr += count;
    ASSERTMSG(m_curr <= m_term, "m_curr <= m_term");
    if (count)
        return 1;
    // Nothing more could be parsed, yet bytes are left: the log is damaged or
    // was cut inside a record. What came before has been replayed.
    m_failed = true;
    LogPrintf(LOG_ERROR, u"Playback file '%s' is %S at byte %u; playback stops there", m_name,
              invalid ? "damaged" : "cut short", u32(m_curr - m_data));
    m_curr = m_term;
    return 0;
}

}  // namespace Event

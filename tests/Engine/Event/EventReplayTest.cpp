// Replay driven by hand: contexts that no worker sees, stepped with chosen
// system ticks, so that pacing is tested against the scheduler's own time
// without sleeping. Group parents with a source and a sink stream, the
// events made up when a stream ends, and stream data posted from threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Engine/Event/EventContext.h"
#include "EventTestSupport.h"

namespace {

// Event log records (no header), as a stream source pushes them.
class CLogBytes {
public:
    CLogBytes& Add(u32 id, u32 bytes, const void* payload, bool source = true) {
        m_bytes.push_back(u8(id | (source ? EVENT_HDR_ID_FLAG_SOURCE : 0)));
        if (g_eventPayloadBytes[id] == EVENT_SIZE_VARIABLE) {
            m_bytes.push_back(u8(bytes));
            m_bytes.push_back(u8(bytes >> 8));
        }
        const u8* p = static_cast<const u8*>(payload);
        m_bytes.insert(m_bytes.end(), p, p + bytes);
        return *this;
    }
    CLogBytes& Word(u32 id, u32 value) { return Add(id, 4, &value); }
    CLogBytes& Create(u32 startTick) {
        EventCreatePayload header{TimeGetSystemFileTime(), startTick, 0};
        return Add(Event::CREATE, sizeof header, &header);
    }
    CLogBytes& Frame(u32 ms) {
        const u8 check[8] = {};
        Word(Event::ADVANCE, ms);
        Word(Event::UPDATE, ms);
        return Add(Event::UPDATE_CHECK, 8, check);
    }
    std::vector<u8> m_bytes;
};

// Pushes its bytes at the first Pump and is finished at the second.
class CMemorySource final : public CEventStreamRecv {
public:
    explicit CMemorySource(std::vector<u8> bytes) : m_bytes(std::move(bytes)) {}
    void Attach(EventContext* context) override { m_context = context; }
    u32 Pump(u32) override {
        if (m_pushed || m_bytes.empty())
            return 0;
        u32 count = u32(m_bytes.size());
        EXPECT_EQ(EventPushStream(m_context, m_bytes.data(), &count), 1u);
        EXPECT_EQ(count, m_bytes.size());
        m_pushed = true;
        return 1;
    }

private:
    std::vector<u8> m_bytes;
    EventContext* m_context = nullptr;
    bool m_pushed = false;
};

class CMemorySink final : public CEventStreamSend {
public:
    explicit CMemorySink(std::vector<u8>* out) : m_out(out) {}
    void Write(u32 bytes, const void* data) override {
        const u8* p = static_cast<const u8*>(data);
        m_out->insert(m_out->end(), p, p + bytes);
    }

private:
    std::vector<u8>* m_out;
};

struct ReplaySeen {
    EventContext* context;
    u32 id, flags, bytes, word;
};
std::vector<ReplaySeen> g_replaySeen;  // the tests step on this thread only
bool g_unpaced = false;

void Note(const EventInfo* info, const void* payload) {
    ReplaySeen s{EventGetContext(), info->id, info->flags, info->bytes, 0};
    if (payload && info->bytes >= 4)
        memcpy(&s.word, payload, 4);
    if (info->id == Event::CREATE && info->bytes >= 16)
        memcpy(&s.word, static_cast<const u8*>(payload) + 12, 4);  // the user byte count
    g_replaySeen.push_back(s);
}

void ReplayTestInit(const EventInfo*, const void*) {
    for (u32 id : {Event::CREATE, Event::ADVANCE, Event::UPDATE, Event::KEYDOWN, Event::PLAYBACK_END,
                   Event::DESTROY, Event::STREAM_DATA})
        EventHandlerAdd(id, Note, 0);
    if (g_unpaced && (EventGetContext()->flags & EVENT_CREATE_RECORD_PLAYBACK))
        EventSetPlaybackUnpaced();
}

u32 Count(EventContext* context, u32 id) {
    u32 n = 0;
    for (const ReplaySeen& s : g_replaySeen)
        n += s.context == context && s.id == id;
    return n;
}

// A group parent that no worker steps: created as EventContextCreateChildren
// creates it, without queueing.
EventContext* NewParent(std::vector<u8> stream, std::vector<u8>* sinkBytes, u32 children) {
    EventContext* parent = EventContextNew(EVENT_CREATE_RECORD_PLAYBACK | EVENT_CREATE_PLAYBACK, nullptr, ReplayTestInit,
                                           0, 0, nullptr, new CMemorySource(std::move(stream)),
                                           sinkBytes ? new CMemorySink(sinkBytes) : nullptr, nullptr);
    for (u32 i = 0; i < children; ++i)
        parent->children.LinkTail(EventContextNew(EVENT_CREATE_PLAYBACK, nullptr, ReplayTestInit, 0, 0, nullptr, nullptr,
                                                  nullptr, nullptr));
    return parent;
}

// Closes a hand-driven context: it is destroyed within a few steps (a
// replay still pending goes first).
void Finish(EventContext* context) {
    PropContextSet(context->property);
    EventContextClose();
    PropContextSet(nullptr);
    u32 steps = 0;
    while (steps < 10 && EventContextStep(context->lastStepTick + 1, context))
        ++steps;
    EXPECT_LT(steps, 10u);
    EventWaitForShutdown();
    EventClearQuitting();
}

}  // namespace

TEST(EventReplay, PacedReplayWaitsForRealTimeAndUnpacedDoesNot) {
    EventTestStartup();
    // Ten frames of one second each: ten seconds of recorded time.
    CLogBytes log;
    log.Create(5000);
    for (int i = 0; i < 10; ++i)
        log.Frame(1000);
    for (bool unpaced : {false, true}) {
        g_replaySeen.clear();
        g_unpaced = unpaced;
        EventContext* context = NewParent(log.m_bytes, nullptr, 0);
        const u32 t0 = context->startTick;
        EXPECT_EQ(EventContextStep(t0, context), 1u);  // the source pushes the stream
        EXPECT_EQ(EventContextStep(t0, context), 1u);  // CREATE, then the first ADVANCE
        EXPECT_EQ(Count(context, Event::CREATE), 1u);
        if (unpaced) {
            // As fast as steps come, one UPDATE each, without time passing.
            for (int i = 0; i < 12; ++i)
                EXPECT_EQ(EventContextStep(t0, context), 1u);
            EXPECT_EQ(Count(context, Event::ADVANCE), 10u + 2u) << "ten replayed, then live";
        } else {
            EXPECT_EQ(Count(context, Event::ADVANCE), 0u);
            EXPECT_TRUE(context->flags & EVENT_CONTEXT_PLAYBACK_WAITING);
            EXPECT_EQ(EventContextNextWake(context), t0 + 1000);
            for (u32 second = 1; second <= 10; ++second) {
                // Just before the second is over the replay still waits, and
                // wakes when it is.
                EXPECT_EQ(EventContextStep(t0 + second * 1000 - 1, context), 1u);
                EXPECT_EQ(Count(context, Event::ADVANCE), second - 1);
                EXPECT_EQ(EventContextNextWake(context), t0 + second * 1000);
                EXPECT_EQ(EventContextStep(t0 + second * 1000, context), 1u);
                EXPECT_EQ(Count(context, Event::ADVANCE), second);
                EXPECT_EQ(Count(context, Event::UPDATE), second);
            }
            EXPECT_EQ(context->controlledTick, 5000u + 10000u);
        }
        // The stream is exhausted: PLAYBACK_END once, then live steps.
        EXPECT_EQ(EventContextStep(context->lastStepTick + 7, context), 1u);
        EXPECT_EQ(EventContextStep(context->lastStepTick + 7, context), 1u);
        EXPECT_EQ(Count(context, Event::PLAYBACK_END), 1u);
        EXPECT_TRUE(context->flags & EVENT_CONTEXT_PLAYBACK_ENDED);
        EXPECT_EQ(Count(context, Event::CREATE), 1u) << "the recorded CREATE is the only one";
        Finish(context);
    }
    g_unpaced = false;
}

TEST(EventReplay, AStreamWithoutCreateGetsOneWhenItEndsAndTheSinkAndChildrenSeeEverything) {
    EventTestStartup();
    g_replaySeen.clear();
    const u8 key[12] = {7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    CLogBytes log;
    log.Add(Event::KEYDOWN, sizeof key, key);
    std::vector<u8> sink;
    EventContext* parent = NewParent(log.m_bytes, &sink, 2);
    EventContext* child0 = parent->children.Head();
    EventContext* child1 = parent->children.Next(child0);
    const u32 t0 = parent->startTick;
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(EventContextStep(t0 + 10 * i, parent), 1u);

    // The parent: the replayed key, then a made-up CREATE (user byte count 0,
    // neither replayed nor source), PLAYBACK_END once, and live steps.
    std::vector<u32> ids;
    for (const ReplaySeen& s : g_replaySeen)
        if (s.context == parent)
            ids.push_back(s.id);
    ASSERT_GE(ids.size(), 5u);
    EXPECT_EQ(std::vector<u32>(ids.begin(), ids.begin() + 5),
              (std::vector<u32>{Event::KEYDOWN, Event::CREATE, Event::PLAYBACK_END, Event::ADVANCE, Event::UPDATE}));
    for (const ReplaySeen& s : g_replaySeen) {
        if (s.context != parent)
            continue;
        if (s.id == Event::KEYDOWN)
            EXPECT_EQ(s.flags, EVENT_INFO_REPLAYED | EVENT_INFO_SOURCE);
        else
            EXPECT_EQ(s.flags, 0u) << s.id;
        if (s.id == Event::CREATE) {
            EXPECT_EQ(s.bytes, 16u);
            EXPECT_EQ(s.word, 0u);
        }
    }
    EXPECT_EQ(Count(parent, Event::PLAYBACK_END), 1u);
    EXPECT_TRUE(parent->flags & EVENT_CONTEXT_STARTED);

    // Each child handles what the parent handled, in order, as replayed events.
    for (EventContext* child : {child0, child1}) {
        std::vector<u32> childIds;
        for (const ReplaySeen& s : g_replaySeen)
            if (s.context == child) {
                childIds.push_back(s.id);
                EXPECT_TRUE(s.flags & EVENT_INFO_REPLAYED);
            }
        EXPECT_EQ(childIds, ids);
    }

    // The sink got the header first, then INIT and every handled event.
    ASSERT_GE(sink.size(), 8u);
    const u8* pos = sink.data();
    const u8* end = pos + sink.size();
    u32 build = 0;
    ASSERT_EQ(EventLogReadHeader(&pos, end, &build), 1u);
    std::vector<u32> logged;
    u32 id, bytes, source;
    while (EventLogParseRecord(&pos, end, &id, &bytes, &source))
        logged.push_back(id);
    EXPECT_EQ(pos, end);
    ASSERT_GE(logged.size(), 6u);
    EXPECT_EQ(std::vector<u32>(logged.begin(), logged.begin() + 6),
              (std::vector<u32>{Event::INIT, Event::KEYDOWN, Event::CREATE, Event::PLAYBACK_END, Event::ADVANCE,
                                Event::UPDATE}));
    EXPECT_EQ(logged[6], u32(Event::UPDATE_CHECK));
    Finish(parent);
}

TEST(EventReplay, StreamDataPostedFromThreadsArrivesWholeAndPlaybackDropsTheZeroStream) {
    EventTestStartup();
    g_replaySeen.clear();
    EventContext* context = EventContextNew(0, ReplayTestInit, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    const u32 t0 = context->startTick;
    EXPECT_EQ(EventContextStep(t0, context), 1u);  // CREATE

    // A sleeping context is due at once after a post.
    {
        CCritSectLock lock(EventGetLock());
        context->readyNode.SetTime(EventSystemTick() + 500000);
    }
    const u8 one[3] = {1, 2, 3};
    EXPECT_EQ(EventPostStreamBuffer(context, 9, 4, one, sizeof one), 1u);
    {
        CCritSectLock lock(EventGetLock());
        EXPECT_LE(TimeMsDiff(context->readyNode.GetTime(), EventSystemTick()), 0);
    }
    // Two buffers arrive as one payload {b, a, total} + the bytes.
    const u8 two[2] = {4, 5};
    const void* buffers[2] = {one, two};
    const u32 sizes[2] = {3, 2};
    EXPECT_EQ(EventPostStreamData(context, 9, 5, 2, buffers, sizes), 1u);
    // A payload past 65535 bytes is refused.
    std::vector<u8> big(65535 - 12 + 1);
    EXPECT_EQ(EventPostStreamBuffer(context, 9, 6, big.data(), u32(big.size())), 0u);
    g_replaySeen.clear();
    EXPECT_EQ(EventContextStep(t0 + 1, context), 1u);
    ASSERT_EQ(Count(context, Event::STREAM_DATA), 2u);
    for (const ReplaySeen& seen : g_replaySeen)
        if (seen.id == Event::STREAM_DATA && seen.word == 5) {
            EXPECT_EQ(seen.bytes, 12u + 5u) << "{b, a, total} and both buffers";
        }

    // Posts from four threads meet the stepping thread; none is lost.
    constexpr u32 kReplayThreads = 4, kReplayPosts = 300;
    std::atomic<u32> refused{0};
    std::vector<std::thread> posters;
    for (u32 t = 0; t < kReplayThreads; ++t)
        posters.emplace_back([&, t] {
            for (u32 i = 0; i < kReplayPosts; ++i) {
                u32 word = t * kReplayPosts + i;
                if (!EventPostStreamBuffer(context, 1, t, &word, 4))
                    ++refused;
            }
        });
    u32 now = t0 + 2;
    const u32 deadline = ThreadTickMs() + 20000;
    while (Count(context, Event::STREAM_DATA) < 2 + kReplayThreads * kReplayPosts && TimeMsBefore(ThreadTickMs(), deadline))
        EXPECT_EQ(EventContextStep(++now, context), 1u);
    for (auto& th : posters)
        th.join();
    EXPECT_EQ(EventContextStep(++now, context), 1u);
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(Count(context, Event::STREAM_DATA), 2 + kReplayThreads * kReplayPosts);
    Finish(context);

    // A playback context takes a post on stream 0 and drops it.
    EventContext* playback = NewParent({}, nullptr, 0);
    EXPECT_EQ(EventPostStreamBuffer(playback, 0, 1, one, sizeof one), 1u);
    EXPECT_TRUE(playback->queue.IsEmpty());
    EXPECT_EQ(EventPostStreamBuffer(playback, 2, 1, one, sizeof one), 1u);
    EXPECT_FALSE(playback->queue.IsEmpty());
    Finish(playback);
}

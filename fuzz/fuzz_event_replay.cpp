// Fuzz target of replay: untrusted event log bytes replayed by a group
// parent (with a child and a sink stream) that the fuzzer steps by hand, its
// clock jumping to each wake tick, so that paced replay, stream-chunk waits,
// check values and the end of the stream are all reached. The first byte
// chooses source-only replay, pacing and whether a child follows the parent;
// the rest is an event log (its header is skipped when present).
// Checks: nothing the bytes say ends the process, the sink receives a log
// the parser reads back whole, and the context ends at shut-down.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Core/Common/Platform.h"
#include "Core/Common/Prop.h"
#include "Engine/Event/EventContext.h"
#include "Services/TimeEvent/TimeEvent.h"

namespace {

void Check(bool ok) {
    if (!ok)
        abort();
}

class CSource final : public CEventStreamRecv {
public:
    CSource(const u8* data, size_t size) : m_data(data), m_end(data + size) {}
    void Attach(EventContext* context) override { m_context = context; }
    // Feeds the bytes in pieces of up to 64, as a stream arriving over time.
    u32 Pump(u32) override {
        if (m_data >= m_end)
            return 0;
        u32 count = u32(m_end - m_data < 64 ? m_end - m_data : 64);
        u32 invalid = 0;
        (void)EventPushStream(m_context, m_data, &count, &invalid);
        if (invalid || !count)
            return 0;  // damaged, or a record cut by the end of the bytes
        m_data += count;
        return 1;
    }

private:
    EventContext* m_context = nullptr;
    const u8* m_data;
    const u8* m_end;
};

std::vector<u8> g_sink;

class CSink final : public CEventStreamSend {
public:
    void Write(u32 bytes, const void* data) override {
        const u8* p = static_cast<const u8*>(data);
        g_sink.insert(g_sink.end(), p, p + bytes);
    }
};

u32 g_sum = 0;

// Reads every payload byte and writes a check value on UPDATE.
void Touch(const EventInfo* info, const void* payload) {
    const u8* p = static_cast<const u8*>(payload);
    for (u32 i = 0; p && i < info->bytes; ++i)
        g_sum += p[i];
    if (info->id == Event::UPDATE && info->extra)
        static_cast<u8*>(info->extra)[0] = u8(g_sum);
}

void Init(const EventInfo*, const void*) {
    for (u32 id = 0; id < EVENT_HANDLER_IDS; ++id)
        if (id != EVENT_TIMER && id != Event::INIT)
            EventHandlerAdd(id, Touch, 0);
    EventTimerAdd(0.05f, Touch, 1);
}

bool g_unpaced = false;

void ParentInit(const EventInfo* info, const void* payload) {
    Init(info, payload);
    if (g_unpaced)
        EventSetPlaybackUnpaced();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_started = false;
    if (!s_started) {
        s_started = true;
        PlatformInit();
        PropStartup();
        TimeEventRegisterPropSlot();
        EventStartup();
    }
    if (size < 1)
        return 0;
    const u8 mode = data[0];
    const u8* pos = data + 1;
    const u8* end = data + size;
    u32 build = 0;
    const u8* afterHeader = pos;
    if (EventLogReadHeader(&afterHeader, end, &build))
        pos = afterHeader;
    g_unpaced = (mode & 2) != 0;
    g_sink.clear();

    const u32 flags = EVENT_CREATE_RECORD_PLAYBACK | EVENT_CREATE_PLAYBACK | ((mode & 1) ? EVENT_CREATE_SOURCE_ONLY : 0);
    EventContext* parent = EventContextNew(flags, nullptr, ParentInit, 0, 0, nullptr, new CSource(pos, size_t(end - pos)),
                                           new CSink, nullptr);
    if (mode & 4)
        parent->children.LinkTail(
            EventContextNew(EVENT_CREATE_PLAYBACK, nullptr, Init, 0, 0, nullptr, nullptr, nullptr, nullptr));

    u32 now = parent->startTick;
    bool lives = true;
    for (u32 step = 0; step < 400 && lives; ++step) {
        // A replay that waits for a stream chunk gets it.
        if (parent->awaitedChunk != EVENT_CHUNK_NONE)
            (void)EventMarkStreamChunk(parent, parent->awaitedChunk);
        lives = EventContextStep(now, parent) != 0;
        PropContextSet(nullptr);
        if (lives) {
            const u32 wake = EventContextNextWake(parent);
            now = i32(wake - now) > 0 ? wake : now + 1;
        }
    }
    if (lives) {
        // Shut-down ends it in its next step.
        EventShutdown();
        Check(EventContextStep(now + 1, parent) == 0);
        PropContextSet(nullptr);
    }
    EventWaitForShutdown();
    EventClearQuitting();
    Check(EventGetContextCount() == 0);

    // The sink got a log that reads back whole.
    if (!g_sink.empty()) {
        const u8* p = g_sink.data();
        const u8* e = p + g_sink.size();
        Check(EventLogReadHeader(&p, e, &build) == 1);
        u32 id, bytes, source;
        while (EventLogParseRecord(&p, e, &id, &bytes, &source)) {
        }
        Check(p == e);
    }
    return 0;
}

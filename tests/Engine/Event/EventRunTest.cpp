// Whole runs of the event system on the I/O pool's idle workers.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Engine/Event/EventContext.h"
#include "EventTestSupport.h"
#include "Support/TestSupport.h"

namespace {

struct TraceEntry {
    u32 id;
    u32 step;        // sequence number of the step (differs between steps)
    u32 controlled;  // the handler's clock (TimeGetMs)
    u32 value;       // payload word or timer parameter
    u32 flags;
    u32 contextCount;
};

// Guards g_trace, g_threads and g_index, which handlers touch on worker threads.
std::mutex g_runMutex;
std::vector<TraceEntry> g_trace;
u32 g_createTick;
float g_timerSeconds;

// Appends one entry for the running handler. The value is the first four payload bytes, copied
// with memcpy so alignment does not matter, and stays 0 when the payload is null or shorter. For a
// timer that word is its parameter, which is how the test finds the 7 given in RootCreate.
void Trace(const EventInfo* info, const void* payload) {
    EventContext* context = EventGetContext();
    TraceEntry e;
    e.id = info->id;
    e.step = context->readyNode.GetSequence();
    e.controlled = TimeGetMs();
    e.value = 0;
    if (payload && info->bytes >= 4)
        std::memcpy(&e.value, payload, 4);
    e.flags = info->flags;
    e.contextCount = EventGetContextCount();
    std::lock_guard<std::mutex> lock(g_runMutex);
    g_trace.push_back(e);
}

void ShutdownTimer(const EventInfo* info, const void* payload) {
    const EventTimerPayload* p = static_cast<const EventTimerPayload*>(payload);
    g_timerSeconds = p->seconds;
    // Traced before EventShutdown, so the timer's entry comes ahead of the DESTROY entry that must
    // end the trace.
    Trace(info, payload);
    EventShutdown();
}

// Keeps startTick as the zero point for the later clock checks. CREATE is traced by hand here,
// while ADVANCE and DESTROY reach Trace as handlers of their own.
void RootCreate(const EventInfo* info, const void* payload) {
    EventCreatePayload header;
    std::memcpy(&header, payload, sizeof header);
    g_createTick = header.startTick;
    Trace(info, payload);
    EventHandlerAdd(Event::ADVANCE, Trace, 0);
    EventHandlerAdd(Event::DESTROY, Trace, 0);
    EventTimerAdd(0.25f, ShutdownTimer, 7);
}

// Must run before a test creates its contexts. EventTestStartup does its work once per process,
// but the quitting state left by an earlier run's EventShutdown has to be cleared each time.
void StartRunLoop() {
    EventTestStartup();
    EventClearQuitting();
    std::lock_guard<std::mutex> lock(g_runMutex);
    g_trace.clear();
}

std::vector<TraceEntry> TraceCopy() {
    std::lock_guard<std::mutex> lock(g_runMutex);
    return g_trace;
}

}  // namespace

TEST(EventRun, RootContextRunsUntilItsTimerShutsDown) {
    StartRunLoop();
    const char user[] = "hello";
    EventContextCreate(RootCreate, sizeof user, user, nullptr);
    EventWaitForShutdown();
    EXPECT_EQ(EventGetContextCount(), 0u);

    std::vector<TraceEntry> trace = TraceCopy();
    ASSERT_GE(trace.size(), 4u);
    // First step: CREATE only. Second step: the first ADVANCE.
    EXPECT_EQ(trace[0].id, u32(Event::CREATE));
    EXPECT_EQ(trace[0].flags, EVENT_INFO_SOURCE);
    EXPECT_EQ(trace[0].controlled, g_createTick);
    EXPECT_EQ(trace[1].id, u32(Event::ADVANCE));
    EXPECT_NE(trace[1].step, trace[0].step);
    // The timer fires once, after 0.25 s or more of controlled time.
    u32 timers = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].id != EVENT_TIMER)
            continue;
        ++timers;
        EXPECT_EQ(trace[i].value, 7u);
        // Unsigned subtraction stays right across a tick wrap: a start of 0xFFFFFFF0 and a firing
        // at 0xEA give 250.
        EXPECT_GE(trace[i].controlled - g_createTick, 250u);
        EXPECT_GE(g_timerSeconds, 0.25f);
    }
    EXPECT_EQ(timers, 1u);
    // The controlled clock equals the start tick plus every ADVANCE so far.
    u32 clock = g_createTick;
    // With a start tick of 1000, advances of 16 and 17 must show handler clocks of 1016 and 1033.
    for (const TraceEntry& e : trace) {
        if (e.id == Event::ADVANCE) {
            clock += e.value;
            EXPECT_LE(e.value, 600000u);
            EXPECT_EQ(e.controlled, clock);
        }
    }
    // DESTROY last, while the context still exists.
    EXPECT_EQ(trace.back().id, u32(Event::DESTROY));
    EXPECT_EQ(trace.back().contextCount, 1u);
}

// ---------------------------------------------------------------------------
// Pinning
// ---------------------------------------------------------------------------

namespace {

std::set<pthread_t> g_threads;
u32 g_runUpdates;

void PinnedUpdate(const EventInfo*, const void*) {
    {
        std::lock_guard<std::mutex> lock(g_runMutex);
        g_threads.insert(pthread_self());
    }
    // Equality lets only the 40th update ask for shutdown. The test expects exactly 40, so one
    // more UPDATE after that call would fail it.
    if (++g_runUpdates == 40)
        EventShutdown();
}

// Re-arms itself on every firing, so timer callbacks keep mixing with updates and their threads
// are checked too.
void PinnedTimer(const EventInfo*, const void*) {
    {
        std::lock_guard<std::mutex> lock(g_runMutex);
        g_threads.insert(pthread_self());
    }
    EventTimerAdd(0.002f, PinnedTimer, 0);
}

void PinnedCreate(const EventInfo*, const void*) {
    {
        std::lock_guard<std::mutex> lock(g_runMutex);
        g_threads.insert(pthread_self());
    }
    EventHandlerAdd(Event::UPDATE, PinnedUpdate, 0);
    EventTimerAdd(0.002f, PinnedTimer, 0);
}

}  // namespace

TEST(EventRun, WindowAndPinnedRootStayOnTheFirstWorker) {
    for (u32 flags : {EVENT_CREATE_WINDOW, EVENT_CREATE_PINNED}) {
        SCOPED_TRACE(flags);
        StartRunLoop();
        // Reset before the context exists, because its handlers change both on a worker thread.
        g_threads.clear();
        g_runUpdates = 0;
        EventContextCreate(PinnedCreate, 0, nullptr, nullptr, flags);
        EventWaitForShutdown();
        EXPECT_EQ(g_runUpdates, 40u);
        // Create, update and timer callbacks all insert their thread, so a single element means
        // none of them ran elsewhere.
        EXPECT_EQ(g_threads.size(), 1u);
        EXPECT_EQ(EventGetContextCount(), 0u);
    }
}

// ---------------------------------------------------------------------------
// Many contexts: never two workers in one context, never two steps per call
// ---------------------------------------------------------------------------

namespace {

constexpr u32 CONTEXTS = 8;
constexpr u32 ROUNDS = 60;
std::map<EventContext*, u32> g_index;
// Holds 1 while a handler of that context is inside Busy, otherwise 0.
std::atomic<u32> g_inStep[CONTEXTS];
std::atomic<u32> g_overlaps;
std::atomic<u32> g_rounds[CONTEXTS];
std::atomic<u32> g_finished;
// Plain, not atomic: a slot is used only by its own context's handlers, so it relies on the very
// rule under test, one worker per context at a time.
u32 g_lastSeq[CONTEXTS];
std::atomic<u32> g_sameCall;

// ManyCreate stores the entry before it adds any handler, so the lookup finds it. For an unknown
// context operator[] would insert index 0.
u32 IndexOf(EventContext* context) {
    std::lock_guard<std::mutex> lock(g_runMutex);
    return g_index[context];
}

// Detects two workers in one context. The first exchange returns 0; a second worker arriving
// before the store at the end gets 1 back and counts an overlap.
void Busy(u32 index) {
    if (g_inStep[index].exchange(1))
        ++g_overlaps;
    // Stay inside a while: a second worker entering now would be seen.
    u64 until = TimeGetPerfCounter() + 20000;
    while (TimeGetPerfCounter() < until) {
    }
    g_inStep[index].store(0);
}

// Handles one round and posts the next, so each context runs a chain of KEYDOWN records carrying 0
// to 59. Round 59 posts nothing and counts the context as finished.
void ManyKey(const EventInfo*, const void* payload) {
    u32 index = IndexOf(EventGetContext());
    Busy(index);
    u32 seq = EventGetContext()->readyNode.GetSequence();
    // A record posted by the previous step is handled in a later worker call.
    if (seq == g_lastSeq[index])
        ++g_sameCall;
    g_lastSeq[index] = seq;
    u32 round = *static_cast<const u32*>(payload);
    g_rounds[index].store(round);
    if (round + 1 < ROUNDS) {
        u32 next = round + 1;
        EventGetContext()->queue.Post(Event::KEYDOWN, 4, &next);
    } else if (++g_finished == CONTEXTS) {
        EventShutdown();
    }
}

void ManyTimer(const EventInfo*, const void*) {
    Busy(IndexOf(EventGetContext()));
    EventTimerAdd(0.001f, ManyTimer, 0);
}

// The creation data follows the header in the payload, so the index is read from just past it.
void ManyCreate(const EventInfo*, const void* payload) {
    EventCreatePayload header;
    std::memcpy(&header, payload, sizeof header);
    u32 index;
    std::memcpy(&index, static_cast<const u8*>(payload) + sizeof header, 4);
    {
        std::lock_guard<std::mutex> lock(g_runMutex);
        g_index[EventGetContext()] = index;
    }
    // Seeds the comparison in ManyKey, so round 0 must already come in a later step than CREATE.
    g_lastSeq[index] = EventGetContext()->readyNode.GetSequence();
    EventHandlerAdd(Event::KEYDOWN, ManyKey, 0);
    EventHandlerAdd(Event::UPDATE, [](const EventInfo*, const void*) { Busy(IndexOf(EventGetContext())); }, 0);
    EventTimerAdd(0.0f, ManyTimer, 0);
    u32 zero = 0;
    EventGetContext()->queue.Post(Event::KEYDOWN, 4, &zero);
}

}  // namespace

TEST(EventRun, ContextsAreNeverSteppedByTwoWorkersAtOnce) {
    StartRunLoop();
    g_index.clear();
    g_overlaps = 0;
    g_finished = 0;
    g_sameCall = 0;
    for (u32 i = 0; i < CONTEXTS; ++i) {
        g_inStep[i] = 0;
        g_rounds[i] = 0;
        EventContextCreate(ManyCreate, 4, &i, nullptr, 0);
    }
    // Wake-ups from an outside thread while the contexts run.
    std::atomic<bool> stop{false};
    pthread_t waker;
    struct Arg {
        std::atomic<bool>* stop;
    } arg{&stop};
    pthread_create(
        &waker, nullptr,
        [](void* p) -> void* {
            Arg* a = static_cast<Arg*>(p);
            while (!a->stop->load()) {
                {
                    std::lock_guard<std::mutex> lock(g_runMutex);
                    // Taken after g_runMutex and held from the quitting check through the last
                    // wake. The outer mutex keeps ManyCreate from inserting into g_index during
                    // the loop.
                    CCritSectLock eventLock(EventGetLock());
                    // Contexts end only once the run is quitting.
                    if (!EventIsQuitting())
                        for (auto& entry : g_index)
                            EventContextWake(entry.first);
                }
                ThreadSleep(1);
            }
            return nullptr;
        },
        &arg);
    EventWaitForShutdown();
    // The waker uses stop and arg from this stack frame, so it is told to end and joined before
    // they go away.
    stop = true;
    pthread_join(waker, nullptr);
    EXPECT_EQ(g_overlaps.load(), 0u);
    EXPECT_EQ(g_sameCall.load(), 0u);
    EXPECT_EQ(g_finished.load(), CONTEXTS);
    for (u32 i = 0; i < CONTEXTS; ++i)
        EXPECT_EQ(g_rounds[i].load(), ROUNDS - 1);
    EXPECT_EQ(EventGetContextCount(), 0u);
}

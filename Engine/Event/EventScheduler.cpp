// The scheduler: the ready queue of contexts ordered by wake tick, the idle
// callback that steps due contexts on the I/O pool's idle workers, one step
// of a context and the handling of one event.
//
// Every scheduling time is the system millisecond tick, compared wrap-safe.
// The window context runs the frame loop (due again at once after every step)
// only while something needs frames: a frame handler (ADVANCE or UPDATE), a
// window to pump (a device always has one), children or a replay. Without
// any, it waits like every other context, until its queue, a timer or input
// needs it, so a script that only waits costs no processor time. In the frame
// loop, a step that presented nothing while a window is shown (a tool waiting
// for keys over a device window, a device whose window is gone) is followed
// by a wait for the next refresh, not by the next step at once: frames that
// are presented keep their own pace (the present waits for the refresh).
// A step is not wrapped in any fault filter: a breakpoint that is not an
// assertion report already continues on this system, and every other fault
// goes straight to the error path's signal handler.
#include <atomic>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Time.h"
#include "Core/Common/Prop.h"
#include "Core/Common/Thread.h"
#include "Engine/Event/EventContext.h"
#include "Engine/Input/EventInput.h"
#include "Port/Window/Window.h"
#include "Services/TimeEvent/TimeEvent.h"

using Event::EventContext;

u32 EventNextSequence();

namespace {

TPriorityQueue<EventContext, Event::CEventContextPriority>& ReadyQueue() {
    static TPriorityQueue<EventContext, Event::CEventContextPriority> s_queue(
        LIST_LINK_OFFSET(EventContext, readyNode));
    return s_queue;
}

std::atomic<u32> s_framePeriod{0};
std::atomic<u32> s_frameRate{0};
std::atomic<u32> s_presents{0};
std::atomic<u32> s_refreshWaits{0};
std::atomic<FEventWindowShownTest> s_windowShownTest{nullptr};

// A window the user sees: a live one of the display backend (the in-memory
// backend shows none).
bool WindowShown() {
    if (FEventWindowShownTest test = s_windowShownTest.load())
        return test();
    const char* backend = PortWindowBackendName();
    return backend[0] && std::strcmp(backend, "headless") != 0 && PortWindowFind(nullptr, nullptr) != nullptr;
}

// Whether a window context in its frame loop waits for the refresh after its
// step: a live context with nothing queued whose step presented nothing
// while a window is shown.
bool WaitsForRefresh(EventContext* context) {
    if (EventIsQuitting() || (context->flags & EVENT_CREATE_PLAYBACK) || context->source ||
        !context->playbackQueue.IsEmpty() || !context->queue.IsEmpty())
        return false;
    return s_presents.load(std::memory_order_relaxed) == context->presentsAtStep && WindowShown();
}

inline bool IsPinned(const EventContext* context) {
    return (context->flags & (EVENT_CREATE_WINDOW | EVENT_CREATE_PINNED)) != 0;
}

// Whether a window context runs the frame loop after its step (see the top).
bool RunsFrameLoop(EventContext* context) {
    if (!(context->flags & EVENT_CREATE_WINDOW))
        return false;
    if (!context->dispatcher.IsEmpty(Event::ADVANCE) || !context->dispatcher.IsEmpty(Event::UPDATE))
        return true;
    // A replay keeps its own pace; children hear every step's events.
    if ((context->flags & EVENT_CREATE_PLAYBACK) || context->source || !context->playbackQueue.IsEmpty() ||
        !context->children.IsEmpty())
        return true;
    return PortWindowFind(nullptr, nullptr) != nullptr;  // any live window
}

// The destroy notice of a step: DESTROY to the hook, the children and the handlers.
void DestroyNotice(EventContext* context, u32 source) {
    context->flags |= EVENT_CONTEXT_DESTROYED;
    EventContextLog(context, Event::DESTROY, 0, nullptr, source);
    for (EventContext* child = context->children.Head(); child; child = context->children.Next(child))
        child->queue.Post(Event::DESTROY, 0, nullptr, source);
    context->flags &= ~(EVENT_CONTEXT_EVENT_REPLAYED | EVENT_CONTEXT_EVENT_SOURCE);
    if (source)
        context->flags |= EVENT_CONTEXT_EVENT_SOURCE;
    context->dispatcher.Dispatch(source ? EVENT_INFO_SOURCE : 0, Event::DESTROY, 0, nullptr, nullptr);
}

// The parts of a step after the replay (a started context: ADVANCE, its
// queue, due timers, UPDATE; else its queue) and the children's turn.
void LiveStep(EventContext* context, u32 elapsed, u32 source);
void ChildrenStep(EventContext* context);

}  // namespace

void EventReadyInsert(EventContext* context) { ReadyQueue().Insert(context); }

void EventWakeAll(u32 tick) {
    // Repositioning reorders the heap, so take the contexts out of it first.
    TPriorityQueue<EventContext, Event::CEventContextPriority>& queue = ReadyQueue();
    u32 count = queue.Count();
    if (!count)
        return;
    EventContext** all = static_cast<EventContext**>(MEMALLOC(sizeof(EventContext*) * count));
    for (u32 i = 0; i < count; ++i)
        all[i] = queue.At(i);
    for (u32 i = 0; i < count; ++i)
        all[i]->readyNode.SetTime(tick);
    MemFree(all);
}

void EventContextWakeAt(EventContext* context, u32 tick) {
    context->readyNode.SetTime(tick);
    context->wakePending = 1;
}

void EventContextWake(EventContext* context) {
    ASSERTMSG(context, "context");
    if (!context)
        return;
    CCritSectLock lock(EventGetLock());
    EventContextWakeAt(context, EventSystemTick());
}

// ---------------------------------------------------------------------------
// The worker
// ---------------------------------------------------------------------------

u32 EventWorker(u32 threadId) {
    u32 now = EventSystemTick();
    ASSERTMSG(threadId, "threadId");
    u32 seq = EventNextSequence();
    u32 result;
    CCritSect& lock = EventGetLock();
    lock.Enter();
    for (;;) {
        TPriorityQueue<EventContext, Event::CEventContextPriority>& queue = ReadyQueue();
        EventContext* context = queue.Top();
        if (!context) {
            result = 0xffffffffu;
            break;
        }
        // A window context in its frame loop is due again at once.
        bool window = (context->flags & EVENT_CREATE_WINDOW) && context->frameLoop;
        i32 untilWake = TimeMsDiff(context->readyNode.GetTime(), now);
        bool ready = i32(seq - context->readyNode.GetSequence()) > 0 && untilWake <= 0;
        if (IsPinned(context) && context->pinnedThread && context->pinnedThread != threadId) {
            // Another worker owns it: come back soon while it is due.
            result = (window || ready) ? 1 : u32(untilWake > 1 ? untilWake : 1);
            break;
        }
        if (!ready) {
            result = window || untilWake <= 0 ? 0 : u32(untilWake);
            break;
        }
        if (IsPinned(context) && !context->pinnedThread)
            context->pinnedThread = threadId;
        queue.Pop();
        context->wakePending = 0;
        lock.Leave();
        u32 lives = EventContextStep(now, context);
        lock.Enter();
        if (lives) {
            // A wake from outside during the step (a marked chunk, arrived
            // stream data) must not be lost to the step's own next wake.
            const u32 next = context->wakePending ? EventSystemTick() : EventContextNextWake(context);
            context->wakePending = 0;
            context->readyNode.SetTimeSequence(next, seq);
            queue.Insert(context);
        }
    }
    lock.Leave();
    PropContextSet(nullptr);
    return result;
}

// ---------------------------------------------------------------------------
// One step
// ---------------------------------------------------------------------------

u32 EventContextStep(u32 now, EventContext* context) {
    // Load statistics: a new window every EVENT_LOAD_WINDOW_MS.
    if (now - context->windowStart > EVENT_LOAD_WINDOW_MS) {
        context->busyTimePrev = context->busyTime;
        context->busyTime = 0;
        context->windowStart = now;
    }
    u64 started = TimeGetPerfCounter();
    context->presentsAtStep = s_presents.load(std::memory_order_relaxed);

    // Elapsed time since the last step, clamped to the longest idle wait.
    i32 diff = TimeMsDiff(now, context->lastStepTick);
    u32 elapsed = diff <= 0 ? 0 : u32(diff) >= EVENT_IDLE_WAIT_MS ? EVENT_IDLE_WAIT_MS : u32(diff);
    context->lastStepTick = now;

    // The context's property set becomes the worker's current one.
    PropContextSet(context->property);

    // The window context pumps the window and posts the translated input.
    if (context->flags & EVENT_CREATE_WINDOW)
        EventPumpWindow(&context->queue);

    // Events of a playback context carry no source flag.
    u32 source = (context->flags & EVENT_CREATE_PLAYBACK) ? 0 : 1;

    if (EventIsQuitting()) {
        // Quitting: the context hears DESTROY.
        DestroyNotice(context, source);
    } else if (context->source || !context->playbackQueue.IsEmpty()) {
        // Replay: recorded records up to and including one UPDATE.
        EventContextProcessPlayback(context);
    } else if ((context->flags & (EVENT_CREATE_PLAYBACK | EVENT_CREATE_END_WITH_PLAYBACK)) ==
               (EVENT_CREATE_PLAYBACK | EVENT_CREATE_END_WITH_PLAYBACK)) {
        // The replayed stream is exhausted: the context ends with it.
        DestroyNotice(context, 0);
    } else {
        if (context->flags & EVENT_CREATE_PLAYBACK) {
            // The replayed stream is exhausted and the context lives on: it
            // gets a CREATE when the stream had none, PLAYBACK_END once, and
            // then runs like a live context whose events carry no source flag.
            if (!(context->flags & EVENT_CONTEXT_STARTED)) {
                EventCreatePayload header;
                header.startTime = TimeGetSystemFileTime();
                header.startTick = context->lastStepTick;
                header.userBytes = 0;
                EventContextHandle(context, Event::CREATE, sizeof header, &header, 0, 0);
            }
            if (!(context->flags & EVENT_CONTEXT_PLAYBACK_ENDED))
                EventContextHandle(context, Event::PLAYBACK_END, 0, nullptr, 0, 0);
        }
        LiveStep(context, elapsed, source);
    }

    // A context with a sink stream sends it what the step logged.
    if (context->sink)
        context->sinkLog.FlushToStream(context->sink);

    // Children handle what the parent forwarded, as replayed events.
    ChildrenStep(context);

    // A context destroyed during the step goes now.
    if (context->flags & EVENT_CONTEXT_DESTROYED) {
        EventContextDestroy(context);
        return 0;
    }
    // The step's time counts toward the load.
    context->busyTime += TimeGetPerfCounter() - started;
    return 1;
}

namespace {

void LiveStep(EventContext* context, u32 elapsed, u32 source) {
    if (context->flags & EVENT_CONTEXT_STARTED) {
        // A started context: ADVANCE, its queue, due timers, UPDATE to the
        // children and itself, then the check value to the children.
        EventContextHandle(context, Event::ADVANCE, 4, &elapsed, 0, source);
        EventContextProcessQueue(context, 0);
        if (!(context->flags & EVENT_CONTEXT_DESTROYED)) {
            context->timers.FireDue(context->controlledTick);
            MemSet(context->checkValue, 0, sizeof context->checkValue);
            context->idleWait = EVENT_IDLE_WAIT_MS;
            EventContextLog(context, Event::UPDATE, 4, &elapsed, source);
            for (EventContext* child = context->children.Head(); child; child = context->children.Next(child))
                child->queue.Post(Event::UPDATE, 4, &elapsed, source);
            context->flags &= ~(EVENT_CONTEXT_EVENT_REPLAYED | EVENT_CONTEXT_EVENT_SOURCE);
            if (source)
                context->flags |= EVENT_CONTEXT_EVENT_SOURCE;
            context->dispatcher.Dispatch(source ? EVENT_INFO_SOURCE : 0, Event::UPDATE, 4, &elapsed,
                                         context->checkValue);
            EventContextLog(context, Event::UPDATE_CHECK, 8, context->checkValue, source);
            for (EventContext* child = context->children.Head(); child; child = context->children.Next(child))
                child->queue.Post(Event::UPDATE_CHECK, 8, context->checkValue, source);
        }
    } else {
        // Not started yet: the step in which CREATE is handled.
        EventContextProcessQueue(context, 0);
    }
}

void ChildrenStep(EventContext* context) {
    if (context->children.IsEmpty())
        return;
    for (EventContext* child = context->children.Head(); child; child = context->children.Next(child)) {
        PropContextSet(child->property);
        EventContextProcessQueue(child, 1);
    }
    PropContextSet(context->property);
}

}  // namespace

void EventContextHandle(EventContext* context, u32 id, u32 bytes, const void* payload, u32 replayed, u32 source) {
    void* extra = nullptr;
    u32 advanced = 0;
    // 1. The input-state hook sees every handled event of its table size (it
    // reads only input ids, whose sizes are fixed; a replayed record of
    // another size is not read).
    if (payload && id < EVENT_IDS && bytes == g_eventPayloadBytes[id])
        EventTrackInputState(id, payload);
    switch (id) {
        case Event::ADVANCE: {
            u32 ms;
            MemCopy(&ms, payload, 4);
            u32 period = s_framePeriod.load(std::memory_order_relaxed);
            if ((context->flags & EVENT_CREATE_WINDOW) && period && ms < period) {
                ThreadSleepOrMessage(i32(period - ms));
                ms = period;
            }
            context->controlledTick = TimeEventAdvance(ms);
            // The log holds the time the clock really advanced by.
            advanced = ms;
            payload = &advanced;
            break;
        }
        case Event::UPDATE:
            context->timers.FireDue(context->controlledTick);
            MemSet(context->checkValue, 0, sizeof context->checkValue);
            context->idleWait = EVENT_IDLE_WAIT_MS;
            extra = context->checkValue;
            break;
        case Event::CREATE: {
            EventCreatePayload header;
            MemCopy(&header, payload, sizeof header);
            TimeEventSet(header.startTime, header.startTick);
            context->flags |= EVENT_CONTEXT_STARTED;
            context->controlledTick = context->controlledStartTick = header.startTick;
            break;
        }
        case Event::DESTROY:
            context->flags |= EVENT_CONTEXT_DESTROYED;
            break;
        case Event::PLAYBACK_END:
            context->flags |= EVENT_CONTEXT_PLAYBACK_ENDED;
            break;
        case Event::UPDATE_CHECK:
            if (bytes == 8 && std::memcmp(payload, context->checkValue, 8) != 0) {
                u8 both[16];
                MemCopy(both, payload, 8);
                MemCopy(both + 8, context->checkValue, 8);
                context->dispatcher.Dispatch(0, Event::CHECK_MISMATCH, 16, both, nullptr);
            }
            break;
        default:
            break;
    }
    if (id < EVENT_IDS && (g_eventPayloadBytes[id] == EVENT_SIZE_VARIABLE || g_eventPayloadBytes[id] == bytes))
        EventContextLog(context, id, bytes, payload, source);
    for (EventContext* child = context->children.Head(); child; child = context->children.Next(child))
        child->queue.Post(id, bytes, payload, source);
    if (id < EVENT_HANDLER_IDS) {
        u32 infoFlags = 0;
        context->flags &= ~(EVENT_CONTEXT_EVENT_REPLAYED | EVENT_CONTEXT_EVENT_SOURCE);
        if (replayed) {
            context->flags |= EVENT_CONTEXT_EVENT_REPLAYED;
            infoFlags |= EVENT_INFO_REPLAYED;
        }
        if (source) {
            context->flags |= EVENT_CONTEXT_EVENT_SOURCE;
            infoFlags |= EVENT_INFO_SOURCE;
        }
        context->dispatcher.Dispatch(infoFlags, id, bytes, payload, extra);
    }
}

void EventContextProcessQueue(EventContext* context, u32 replayed) {
    CEventQueueReader reader;
    context->queue.Take(&reader);
    u32 id, bytes, source;
    while (const void* payload = reader.Next(&id, &bytes, &source))
        EventContextHandle(context, id, bytes, payload, replayed, source);
    reader.Release();
}

u32 EventContextNextWake(EventContext* context) {
    u32 last = context->lastStepTick;
    if (context->flags & EVENT_CREATE_WINDOW) {
        context->frameLoop = RunsFrameLoop(context) ? 1 : 0;
        if (context->frameLoop) {
            if (!WaitsForRefresh(context))
                return last;
            // Due at the refresh, not at once.
            context->frameLoop = 0;
            s_refreshWaits.fetch_add(1, std::memory_order_relaxed);
            return last + EVENT_REFRESH_WAIT_MS;
        }
    }
    if (EventIsQuitting())
        return last;
    if (context->flags & EVENT_CONTEXT_PLAYBACK_WAITING)
        return last + context->idleWait;
    if (!context->playbackQueue.IsEmpty())
        return last;
    if (context->source)
        return last + EVENT_IDLE_WAIT_MS;  // stream input wakes it
    if ((context->flags & (EVENT_CREATE_PLAYBACK | EVENT_CREATE_END_WITH_PLAYBACK)) ==
        (EVENT_CREATE_PLAYBACK | EVENT_CREATE_END_WITH_PLAYBACK))
        return last;  // the stream is exhausted: the next step ends the context
    if (!context->queue.IsEmpty())
        return last;
    u32 due;
    if (context->timers.NextDue(&due)) {
        i32 d = TimeMsDiff(due, context->controlledTick);
        if (d < 0)
            d = 0;
        if (u32(d) < context->idleWait)
            return last + u32(d);
    }
    return last + context->idleWait;
}

// ---------------------------------------------------------------------------
// Load and frame rate
// ---------------------------------------------------------------------------

float EventGetLoad(EventContext* context) {
    if (!context)
        context = EventContextCurrent();
    ASSERTMSG(context, "context");
    if (!context)
        return 0.0f;
    return float(double(TimePerfToMs(context->busyTimePrev)) / 60000.0);
}

void EventSetFrameRate(u32 fps) {
    s_frameRate.store(fps);
    s_framePeriod.store(fps ? 1000 / fps : 0);
}

u32 EventGetFrameRate() { return s_frameRate.load(); }

void EventNotePresent() { s_presents.fetch_add(1, std::memory_order_relaxed); }

u32 EventRefreshWaitCount() { return s_refreshWaits.load(std::memory_order_relaxed); }

void EventSetWindowShownTestForTest(FEventWindowShownTest test) { s_windowShownTest.store(test); }

// Event contexts: creation, destruction, the run-wide state (context count,
// quitting flag) and the context API.
#include "Engine/Event/EventContext.h"

#include <atomic>
#include <new>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/Time.h"
#include "Core/Common/Platform.h"
#include "Core/Common/Thread.h"
#include "Core/Common/ThreadPool.h"
#include "Services/TimeEvent/TimeEvent.h"

using Event::EventContext;

// Builds event contexts, hands them to the scheduler's ready queue and tears them down again. A
// context is the slot 4 value of a property set: creation makes the new set current, fills in the
// context, runs its init handler and restores the caller's set, and destroying the set frees the
// context. The handler and timer functions further down act on whichever context is current. The
// context count ties everything to the run: the first context starts the time source and the idle
// worker, and freeing the last one stops them and signals the end. EventStartup has to register
// the slot callbacks before a context is created.
const u32 g_eventPayloadBytes[EVENT_IDS] = {
    4,                    // ACTIVATE
    4,                    // ADVANCE
    4,                    // UPDATE
    12,                   // CHAR
    EVENT_SIZE_VARIABLE,  // CREATE
    4,                    // CAPTURE
    0,                    // DESTROY
    16,                   // CHECK_MISMATCH
    0,                    // DEVICE_ERROR
    0,                    // DEVICE_RESET
    EVENT_SIZE_VARIABLE,  // IME_CANDIDATES_CHANGED
    0,                    // IME_CANDIDATES_CLOSED
    EVENT_SIZE_VARIABLE,  // IME_CANDIDATES_OPENED
    12,                   // IME_CHAR
    12,                   // IME_STATUS
    EVENT_SIZE_VARIABLE,  // IME_READING
    0,                    // IME_READING_CLOSED
    12,                   // IME_SELECTION
    EVENT_SIZE_VARIABLE,  // IME_COMPOSITION
    4,                    // INIT
    12,                   // KEYDOWN
    12,                   // KEYUP
    0,                    // FOCUS_LOST
    24,                   // MOUSEDELTA
    24,                   // MOUSEDOWN
    0,                    // MOUSELEAVE
    24,                   // MOUSEMOVE
    24,                   // MOUSEUP
    24,                   // MOUSEWHEEL
    8,                    // MOVE
    EVENT_SIZE_VARIABLE,  // STREAM_DATA
    0,                    // FOCUS_GAINED
    8,                    // SIZE
    0,                    // PLAYBACK_END
    8,                    // EVENT_TIMER
    12,                   // TABLET
    4,                    // STREAM_MARK
    8,                    // UPDATE_CHECK
};

namespace {

// The event lock guards the quitting flag, the context count and the ready queue.
CCritSect s_eventLock;
// Set by EventShutdown or by the freeing of a window context, and it stays set until
// EventClearQuitting. While it is set, a new context is destroyed instead of queued.
u32 s_quitting = 0;
// Raised in EventContextAlloc and lowered in EventContextFree after the context's memory is gone,
// so 0 means that no context is left to write a log.
u32 s_contextCount = 0;
std::atomic<u32> s_sequence{0};
// Taken out with an exchange when a window context is freed, so one installation runs at most
// once; a later run has to install it again.
std::atomic<FEventWindowDestroyHook> s_windowDestroyHook{nullptr};
// Read without being cleared, so unlike the window hook it stays installed from one shut-down to
// the next.
std::atomic<FEventShutdownHook> s_shutdownHook{nullptr};
std::atomic<bool> s_started{false};

// Declared ahead because EventStartup passes both callbacks on before their definitions.
void* EventContextAlloc();
void EventContextFree(void* value);

// The end of a run: the platform's quit event is signalled for the program,
// and this automatic-reset event releases one EventWaitForShutdown per run (the
// quit event is never reset, so it cannot tell a later run's end). It is
// never destroyed: the main thread may still wait on it when another thread
// ends the process with exit(), and destroying a condition with a waiter
// blocks that exit for good.
CSyncEvent& RunEndEvent() {
    static CSyncEvent* s_event = new CSyncEvent(false, true);
    return *s_event;
}

// Both callers let go of the event lock before they come here, so a thread released by either
// event does not find the lock still held by the signalling code.
void SignalRunEnd() {
    RunEndEvent().Set();
    PlatformSignalQuit();
}

}  // namespace

// fetch_add returns the old value, so the first number handed out is 1. The counter is atomic, so
// callers need no lock.
u32 EventNextSequence() { return s_sequence.fetch_add(1) + 1; }

CCritSect& EventGetLock() { return s_eventLock; }

// The answer can be out of date as soon as the lock is released. Code that must act on the flag
// reads s_quitting inside its own locked block, as QueueOrDestroy does.
bool EventIsQuitting() {
    CCritSectLock lock(s_eventLock);
    return s_quitting != 0;
}

u32 EventGetContextCount() {
    CCritSectLock lock(s_eventLock);
    return s_contextCount;
}

// The scheduler's tick: the system millisecond tick, never a context's
// controlled clock (TimeGetMs answers that one while the time source runs).
u32 EventSystemTick() { return ThreadTickMs(); }

void EventStartup() {
    // exchange returns the previous value, so just the first caller goes on to register, even when
    // two threads arrive together.
    if (s_started.exchange(true))
        return;
    PropSetCreateCallback(PROP_SLOT_EVENT_CONTEXT, EventContextAlloc);
    PropSetDestroyCallback(PROP_SLOT_EVENT_CONTEXT, EventContextFree);
}

// ---------------------------------------------------------------------------
// Slot 4 callbacks
// ---------------------------------------------------------------------------

namespace {

void* EventContextAlloc() {
    {
        // The count and the start of the services change under one lock hold, so a last context
        // being freed on another thread cannot stop the services between the two. With a count of
        // 0 this call starts them and leaves 1; the next call sees 1 and skips the start.
        CCritSectLock lock(s_eventLock);
        if (s_contextCount++ == 0) {
            TimeEventStart();
            ThreadRegisterIdleCallback(EventWorker);
        }
    }
    // The block comes from the memory layer and the constructor runs in place, which is why
    // EventContextFree calls the destructor by hand and then MemFree instead of using delete.
    void* block = MEMALLOCZ(sizeof(EventContext));
    EventContext* context = new (block) EventContext;
    // Children are chained through their own link member, so the list must know that member's
    // offset before the first LinkTail.
    context->children.SetLinkOffset(LIST_LINK_OFFSET(EventContext, link));
    context->flags = 0;
    context->property = nullptr;
    MemSet(context->checkValue, 0, sizeof context->checkValue);
    context->idleWait = EVENT_IDLE_WAIT_MS;
    context->recordFilename[0] = 0;
    context->source = nullptr;
    context->sink = nullptr;
    context->chunkBits = nullptr;
    context->chunkWords = 0;
    // Chunk index 0 is valid, so "waits for nothing" needs a value outside the accepted range,
    // which ends below 65536.
    context->awaitedChunk = EVENT_CHUNK_NONE;
    return context;
}

void EventContextFree(void* value) {
    EventContext* context = static_cast<EventContext*>(value);
    // The end of a window context is the end of the run. The destroy hook runs first and outside
    // the lock; then the other queued contexts are made due so that they can wind down. If the
    // flag is already set, EventShutdown has done that waking.
    if (context->flags & EVENT_CREATE_WINDOW) {
        if (FEventWindowDestroyHook hook = s_windowDestroyHook.exchange(nullptr))
            hook();
        CCritSectLock lock(s_eventLock);
        if (!s_quitting) {
            s_quitting = 1;
            EventWakeAll(context->lastStepTick);
        }
    }
    // A window context's log is written out and closed before the rest goes;
    // every other context's recorder does the same when it is destroyed
    // below (a normal end keeps what was recorded).
    if (context->flags & EVENT_CREATE_WINDOW)
        (void)context->log.Flush(true);
    {
        // The ready node leaves the ready queue under the lock that guards it.
        CCritSectLock lock(s_eventLock);
        // A node left in the queue would point into freed memory once the context is released
        // below.
        if (context->readyNode.IsLinked())
            context->readyNode.GetQueue()->Remove(context->readyNode.GetIndex());
    }
    delete context->source;
    context->source = nullptr;
    delete context->sink;
    context->sink = nullptr;
    MemFree(context->chunkBits);
    context->chunkBits = nullptr;
    context->~EventContext();
    MemFree(context);

    // The result is carried out of the locked block so that the wait for the log files and the end
    // signal happen without the event lock.
    bool last;
    {
        CCritSectLock lock(s_eventLock);
        ASSERTMSG(s_contextCount, "s_contextCount");
        // Lowering a count of 0 would wrap to 4294967295, so this path leaves without stopping the
        // services or signalling an end.
        if (!s_contextCount)
            return;
        last = --s_contextCount == 0;
        if (last) {
            ThreadUnregisterIdleCallback(EventWorker);
            TimeEventStop();
        }
    }
    if (last) {
        // The process may end once every log's closing write has completed.
        EventWaitForLogFiles();
        SignalRunEnd();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction
// ---------------------------------------------------------------------------

EventContext* EventContextNew(u32 flags, EventHandler createHandler, EventHandler initHandler, u32 initParam,
                              u32 userBytes, const void* userData, CEventStreamRecv* source, CEventStreamSend* sink,
                              const wchar* recordFilename) {
    // A window context is pinned as well: creation flags 0x1 are stored as 0x2001, while 0x2000
    // stays 0x2000 and 0 stays 0.
    bool pinned = (flags & (EVENT_CREATE_WINDOW | EVENT_CREATE_PINNED)) != 0;
    PropContext* property = PropContextCreate((flags & EVENT_CREATE_WINDOW) ? PROP_CONTEXT_DEFAULT : 0);
    ASSERTMSG(property, "property");
    // The caller's set may be null, as it must be for root contexts, or belong to a running
    // context that creates children. It is put back before returning, so the caller's later calls
    // reach its own context again.
    PropContext* saved = PropContextGet();
    PropContextSet(property);
    EventContext* context = EventContextCurrent();
    ASSERTMSG(context, "context");

    u32 now = EventSystemTick();
    context->idleWait = EVENT_IDLE_WAIT_MS;
    context->flags = flags | (pinned ? EVENT_CREATE_PINNED : 0);
    context->frameLoop = (flags & EVENT_CREATE_WINDOW) ? 1 : 0;
    context->property = property;
    // One reading of the tick serves all of these fields, the ready node and the CREATE header, so
    // the context's clocks start from the same moment.
    context->lastStepTick = context->startTick = context->windowStart = now;
    // Timers added before CREATE (by INIT handlers) count from the creation
    // tick, the time CREATE gives the controlled clock.
    context->controlledTick = now;
    // The queue's default source mark is on for a live context and off for a replaying one.
    context->queue.SetDefaultSource(!(flags & EVENT_CREATE_PLAYBACK));
    // The node must have its time before EventReadyInsert sees it. The creation tick has already
    // been reached, so the first step is due at once.
    context->readyNode.SetTimeSequence(context->lastStepTick, EventNextSequence());

    // If the log cannot be opened, creation goes on: EventContextLog writes to the log just while
    // it is open.
    if (recordFilename && recordFilename[0]) {
        StrCopy(context->recordFilename, recordFilename, EVENT_RECORD_FILENAME_CHARS);
        if (context->log.Open(context->recordFilename))
            context->log.SetLimit(EVENT_LOG_CONTEXT_LIMIT);
    }

    // The streams are attached with the new context current.
    if (source) {
        context->source = source;
        source->Attach(context);
    }
    // Attached before the INIT event below, because EventContextLog checks the sink and INIT
    // belongs in the sink's records too.
    if (sink) {
        context->sink = sink;
        sink->Attach(context);
    }

    // INIT does not go through this context's queue. The handler runs right here on the creating
    // thread, before the context can be stepped, and what it registers with EventHandlerAdd or
    // EventTimerAdd lands in the new context.
    if (initHandler) {
        context->dispatcher.Add(Event::INIT, initHandler, 0);
        for (EventContext* child = context->children.Head(); child; child = context->children.Next(child))
            child->queue.Post(Event::INIT, 4, &initParam, 1);
        // Logged ahead of the dispatch, so INIT precedes whatever the handler itself causes to be
        // logged.
        EventContextLog(context, Event::INIT, 4, &initParam, 1);
        // While the handler runs, EventIsSourceEvent answers 1 and EventIsReplayEvent 0, even in a
        // playback context.
        context->flags = (context->flags & ~EVENT_CONTEXT_EVENT_REPLAYED) | EVENT_CONTEXT_EVENT_SOURCE;
        context->dispatcher.Dispatch(EVENT_INFO_SOURCE, Event::INIT, 4, &initParam, nullptr);
    }
    if (createHandler)
        context->dispatcher.Add(Event::CREATE, createHandler, 0);
    // A replaying context gets its CREATE from the replayed or forwarded events; posting one here
    // would deliver a second. A live context finds this one in its queue at its first step.
    if (!(flags & EVENT_CREATE_PLAYBACK)) {
        EventCreatePayload header;
        header.startTime = TimeGetSystemFileTime();
        header.startTick = context->lastStepTick;
        header.userBytes = userBytes;
        // The payload is the 16-byte header followed by the user bytes, so 100 user bytes make
        // 116. The public creation functions check the limit beforehand.
        context->queue.Post(Event::CREATE, sizeof header, &header, userBytes, userData);
    }
    PropContextSet(saved);
    return context;
}

void EventContextDestroy(EventContext* context) {
    // Children go before the parent that holds their list. The loop reads the head afresh each
    // time, so it depends on a child's destruction taking that child off the list.
    while (EventContext* child = context->children.Head())
        PropContextDestroy(child->property);
    PropContextDestroy(context->property);
}

void EventReadyInsert(EventContext* context);

namespace {

// Queues a new context, or destroys it when the run is already ending.
void QueueOrDestroy(EventContext* context) {
    // The flag is tested and the context inserted under one lock hold. A shut-down therefore
    // either comes first and is seen here, or comes later and finds the context in the queue to
    // wake. Destruction waits until the lock is released, since freeing a context can wait for log
    // files.
    bool destroy;
    {
        CCritSectLock lock(s_eventLock);
        destroy = s_quitting != 0;
        if (!destroy)
            EventReadyInsert(context);
    }
    if (destroy)
        EventContextDestroy(context);
    else
        ThreadPoolWake();
}

}  // namespace

void EventContextCreate(EventHandler createHandler, u32 userBytes, const void* userData,
                        const wchar* recordFilename, u32 createFlags) {
    ASSERTMSG(!PropContextGet(), "!PropContextGet()");
    ASSERTMSG(createHandler, "createHandler");
    if (PropContextGet() || !createHandler)
        return;
    // Taking the header size off the limit, instead of adding it to userBytes, keeps a huge count
    // from wrapping past the check. A non-zero count with no data is refused too.
    if (userBytes > EVENT_QUEUE_MAX_PAYLOAD - sizeof(EventCreatePayload) || (userBytes && !userData)) {
        LogPrintf(LOG_ERROR, "EventContextCreate: %u user bytes do not fit the CREATE event", userBytes);
        return;
    }
    // Internal bits are masked off, so a caller cannot ask for a replay this way: 0x2005 becomes
    // 0x2001.
    u32 flags = createFlags & (EVENT_CREATE_WINDOW | EVENT_CREATE_PINNED);
    EventContext* context =
        EventContextNew(flags, createHandler, nullptr, 0, userBytes, userData, nullptr, nullptr, recordFilename);
    QueueOrDestroy(context);
}

void EventContextCreatePlayback(EventHandler createHandler, const wchar* playbackFilename) {
    ASSERTMSG(!PropContextGet(), "PropIsDefault()");
    ASSERTMSG(createHandler, "createHandler");
    ASSERTMSG(playbackFilename, "recordFilename");
    if (PropContextGet() || !createHandler || !playbackFilename)
        return;
    // The create handler is registered but no CREATE is posted for a playback context, so it first
    // runs when the stream delivers one. The new context owns the file stream and deletes it when
    // freed.
    const u32 flags = EVENT_CREATE_WINDOW | EVENT_CREATE_PLAYBACK | EVENT_CREATE_END_WITH_PLAYBACK;
    EventContext* context = EventContextNew(flags, createHandler, nullptr, 0, 0, nullptr,
                                            new Event::CStreamFile(playbackFilename), nullptr, nullptr);
    QueueOrDestroy(context);
}

void EventContextCreateHeadless(EventHandler initHandler, const wchar* playbackFilename, u32 sourceOnly) {
    ASSERTMSG(!PropContextGet(), "PropIsDefault()");
    ASSERTMSG(initHandler, "initHandler");
    ASSERTMSG(playbackFilename, "recordFilename");
    if (PropContextGet() || !initHandler || !playbackFilename)
        return;
    // Without the window bit, the end of this replay does not set the quitting flag. If it was the
    // last context, the run end is still signalled.
    u32 flags = EVENT_CREATE_PLAYBACK | EVENT_CREATE_END_WITH_PLAYBACK | (sourceOnly ? EVENT_CREATE_SOURCE_ONLY : 0);
    EventContext* context = EventContextNew(flags, nullptr, initHandler, 0, 0, nullptr,
                                            new Event::CStreamFile(playbackFilename), nullptr, nullptr);
    QueueOrDestroy(context);
}

EventContext* EventContextCreateChildren(EventHandler initHandler, u32 initParam, u32 userBytes,
                                         const void* userData, const wchar* recordFilename, u32 childCount,
                                         CEventStreamRecv* source, CEventStreamSend* sink) {
    ASSERTMSG(initHandler, "initHandler");
    if (!initHandler) {
        // The streams given are the context's to own: nothing takes them.
        delete source;
        delete sink;
        return nullptr;
    }
    if (userBytes > EVENT_QUEUE_MAX_PAYLOAD - sizeof(EventCreatePayload) || (userBytes && !userData)) {
        LogPrintf(LOG_ERROR, "EventContextCreateChildren: %u user bytes do not fit the CREATE event", userBytes);
        delete source;
        delete sink;
        return nullptr;
    }
    // With a source the parent replays and may record at the same time (flags 0x6); without one it
    // is a live context with flags 0.
    const u32 flags = source ? EVENT_CREATE_RECORD_PLAYBACK | EVENT_CREATE_PLAYBACK : 0;
    EventContext* parent =
        EventContextNew(flags, nullptr, initHandler, initParam, userBytes, userData, source, sink, recordFilename);
    // Children replay without a stream or record file of their own, and their init handler gets
    // parameter 0 instead of the parent's initParam. Each is linked after its init handler has
    // run. They are not put in the ready queue; the parent alone goes there.
    for (u32 i = 0; i < childCount; ++i) {
        EventContext* child = EventContextNew(EVENT_CREATE_PLAYBACK, nullptr, initHandler, 0, userBytes, userData,
                                              nullptr, nullptr, nullptr);
        ASSERTMSG(child->flags & EVENT_CREATE_PLAYBACK, "playback");
        parent->children.LinkTail(child);
    }
    bool quitting;
    {
        // The same test-and-insert under one lock as in QueueOrDestroy, written out because the
        // caller must get null when the contexts were destroyed.
        CCritSectLock lock(s_eventLock);
        quitting = s_quitting != 0;
        if (!quitting)
            EventReadyInsert(parent);
    }
    if (quitting) {
        EventContextDestroy(parent);
        return nullptr;
    }
    ThreadPoolWake();
    // A worker may already be stepping the parent by the time the caller receives this pointer.
    return parent;
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

void EventContextClose() {
    EventContext* context = EventContextCurrent();
    ASSERTMSG(context, "context");
    if (!context)
        return;
    // DESTROY goes behind the events already queued, and nothing is freed during this call, so the
    // calling handler can finish normally.
    context->queue.Post(Event::DESTROY, 0, nullptr);
    CCritSectLock lock(s_eventLock);
    // The last step's tick has already passed, which makes the context due at once. The event lock
    // is needed because the ready queue orders its nodes by this time.
    context->readyNode.SetTime(context->lastStepTick);
}

void EventShutdown() {
    EventContext* context = EventContextCurrent();
    // A shut-down requested by code running in a replay is ignored, hook included, so replayed
    // handlers cannot end the run.
    if (context && (context->flags & EVENT_CREATE_PLAYBACK))
        return;
    bool signal;
    {
        CCritSectLock lock(s_eventLock);
        s_quitting = 1;
        // With no context alive, no EventContextFree will follow to signal the end, so it is done
        // here. With two alive, both are woken and the freeing of the second one signals.
        signal = s_contextCount == 0;
        if (!signal)
            EventWakeAll(EventSystemTick());
    }
    if (signal)
        SignalRunEnd();
    else
        ThreadPoolWake();
    // Runs with the lock released, so the hook may call back into functions that take it.
    if (FEventShutdownHook hook = s_shutdownHook.load())
        hook();
}

void EventWaitForShutdown() {
    ASSERTMSG(!PropContextGet(), "!PropContextGet()");
    ThreadPoolWake();
    ASSERT_CAN_WAIT();
    // If the run ended before this call, the event is still set and the wait returns at once.
    // Returning consumes it, so the next wait belongs to the next run.
    RunEndEvent().Wait();
}

void EventClearQuitting() {
    // Needed between two runs in one process; otherwise QueueOrDestroy would destroy the next
    // run's contexts straight away.
    ASSERTMSG(PropIsDefault(), "PropIsDefault()");
    CCritSectLock lock(s_eventLock);
    s_quitting = 0;
}

EventContext* EventGetContext() {
    ASSERTMSG(PropContextGet(), "PropContextGet()");
    if (!PropContextGet())
        return nullptr;
    return EventContextCurrent();
}

namespace {
u32 ContextFlag(u32 flag) {
    EventContext* context = EventContextCurrent();
    ASSERTMSG(context, "context");
    // Reduces whichever bit was asked for to 1, so 0x100 also answers 1; without a context the
    // answer is 0.
    return context && (context->flags & flag) ? 1 : 0;
}
}  // namespace

u32 EventIsPlayback() { return ContextFlag(EVENT_CREATE_PLAYBACK); }
u32 EventIsRecordingPlayback() { return ContextFlag(EVENT_CREATE_RECORD_PLAYBACK); }
u32 EventIsPlaybackFinished() {
    EventContext* context = EventContextCurrent();
    ASSERTMSG(context && (context->flags & EVENT_CREATE_PLAYBACK), "context->flags & CONTEXT_CREATE_PLAYBACK");
    return context && (context->flags & EVENT_CONTEXT_PLAYBACK_ENDED) ? 1 : 0;
}
// This bit and the source bit are per-event state, unlike the creation bits above, so the answers
// are meant for the handler of the current event.
u32 EventIsReplayEvent() { return ContextFlag(EVENT_CONTEXT_EVENT_REPLAYED); }
u32 EventIsSourceEvent() { return ContextFlag(EVENT_CONTEXT_EVENT_SOURCE); }

u32 EventGetRecordFilename(u32 chars, wchar* buffer) {
    EventContext* context = EventContextCurrent();
    ASSERTMSG(context, "context");
    ASSERTMSG(buffer, "filename");
    ASSERTMSG(chars, "chars");
    if (!context || !buffer || !chars)
        return 0;
    if (!context->recordFilename[0]) {
        buffer[0] = 0;
        return 0;
    }
    StrCopy(buffer, context->recordFilename, chars);
    // A context that replays without recording returns here with the name copied and its log left
    // alone. A parent that replays and records goes on and closes its log.
    if ((context->flags & EVENT_CREATE_PLAYBACK) && !(context->flags & EVENT_CREATE_RECORD_PLAYBACK))
        return 1;
    return context->log.Flush(true);
}

void EventSetWindowDestroyHook(FEventWindowDestroyHook hook) { s_windowDestroyHook.store(hook); }
void EventSetShutdownHook(FEventShutdownHook hook) { s_shutdownHook.store(hook); }

// ---------------------------------------------------------------------------
// Handlers and timers
// ---------------------------------------------------------------------------

void EventHandlerAdd(u32 id, EventHandler handler, int priority) {
    EventContext* context = EventContextCurrent();
    ASSERTMSG(context, "context");
    ASSERTMSG(id < EVENT_HANDLER_IDS, "id < EVENTS");
    // The timer id 34 is below 36 and would pass the range test, so it is refused separately:
    // timers carry their handler themselves and have no list.
    ASSERTMSG(id != EVENT_TIMER, "id != EVENT_TIMER");
    ASSERTMSG(handler, "handler");
    if (!context || id >= EVENT_HANDLER_IDS || id == EVENT_TIMER || !handler)
        return;
    context->dispatcher.Add(id, handler, priority);
}

void EventHandlerRemove(u32 id, EventHandler handler) {
    EventContext* context = EventContextCurrent();
    ASSERTMSG(context, "context");
    ASSERTMSG(id < EVENT_HANDLER_IDS, "id < EVENTS");
    ASSERTMSG(id != EVENT_TIMER, "id != EVENT_TIMER");
    ASSERTMSG(handler, "handler");
    if (!context || id >= EVENT_HANDLER_IDS || id == EVENT_TIMER || !handler)
        return;
    context->dispatcher.Remove(id, handler);
}

void EventTimerAdd(float delaySeconds, EventHandler handler, u32 param) {
    EventContext* context = EventContextCurrent();
    ASSERTMSG(context, "context");
    ASSERTMSG(handler, "handler");
    if (!context || !handler)
        return;
    // The delay counts from the context's controlled tick, not from the system tick, so a handler
    // that runs long does not shift it.
    context->timers.Add(context->controlledTick, delaySeconds, handler, param);
    // Window contexts are stepped without pause and playback contexts follow their replay, so
    // neither needs its wake tick moved for a timer.
    if (context->flags & (EVENT_CREATE_WINDOW | EVENT_CREATE_PLAYBACK))
        return;
    u32 due = 0;
    bool timerValid = context->timers.NextDue(&due) != 0;
    ASSERT(timerValid);
    if (!timerValid)
        return;
    CCritSectLock lock(s_eventLock);
    // The wake tick is moved earlier, not later: with a node time of 1500 and a timer due at 1000
    // it becomes 1000, while a node time of 1000 stays when the timer is due at 1500.
    if (!TimeMsBefore(context->readyNode.GetTime(), due))
        context->readyNode.SetTime(due);
}

void EventTimerCancel(EventHandler handler, u32 param) {
    EventContext* context = EventContextCurrent();
    ASSERTMSG(context, "context");
    if (!context)
        return;
    // The ready node keeps its time, so a wake tick set for the cancelled timer is not withdrawn
    // here.
    context->timers.Cancel(handler, param);
}

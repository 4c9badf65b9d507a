// The event context record and the internal entry points of the context life
// cycle and the scheduler (shared by the event code and its tests).
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/List.h"
#include "Core/Common/Prop.h"
#include "Engine/Event/Event.h"
#include "Engine/Event/EventDispatch.h"
#include "Engine/Event/EventLog.h"
#include "Engine/Event/EventQueue.h"
#include "Engine/Event/EventTimer.h"
#include "Services/PriQ.h"

// Context flags: the creation bits, then the record's own state bits. The
// creation bits callers pass (EVENT_CREATE_WINDOW 0x1, EVENT_CREATE_PINNED
// 0x2000) are defined once, in Event.h.
constexpr u32 EVENT_CREATE_RECORD_PLAYBACK = 0x2;
constexpr u32 EVENT_CREATE_PLAYBACK = 0x4;
constexpr u32 EVENT_CREATE_SOURCE_ONLY = 0x8;
constexpr u32 EVENT_CREATE_END_WITH_PLAYBACK = 0x10;
constexpr u32 EVENT_CONTEXT_STARTED = 0x40;
constexpr u32 EVENT_CONTEXT_DESTROYED = 0x80;
constexpr u32 EVENT_CONTEXT_EVENT_REPLAYED = 0x100;
constexpr u32 EVENT_CONTEXT_EVENT_SOURCE = 0x200;
constexpr u32 EVENT_CONTEXT_PLAYBACK_WAITING = 0x400;
constexpr u32 EVENT_CONTEXT_PLAYBACK_ENDED = 0x800;
constexpr u32 EVENT_CONTEXT_PLAYBACK_UNPACED = 0x1000;
static_assert(((EVENT_CREATE_WINDOW | EVENT_CREATE_PINNED) &
               (EVENT_CREATE_RECORD_PLAYBACK | EVENT_CREATE_PLAYBACK | EVENT_CREATE_SOURCE_ONLY |
                EVENT_CREATE_END_WITH_PLAYBACK | EVENT_CONTEXT_STARTED | EVENT_CONTEXT_DESTROYED |
                EVENT_CONTEXT_EVENT_REPLAYED | EVENT_CONTEXT_EVENT_SOURCE | EVENT_CONTEXT_PLAYBACK_WAITING |
                EVENT_CONTEXT_PLAYBACK_ENDED | EVENT_CONTEXT_PLAYBACK_UNPACED)) == 0,
              "the creation bits callers pass share no bit with the record's own flags");

constexpr u32 EVENT_IDLE_WAIT_MS = 600000;    // longest sleep of a context, longest ADVANCE
constexpr u32 EVENT_REFRESH_WAIT_MS = 16;     // a window context's wait when its step presented nothing
constexpr u32 EVENT_LOAD_WINDOW_MS = 60000;
constexpr u32 EVENT_RECORD_FILENAME_CHARS = 260;
constexpr u32 EVENT_CHUNK_NONE = 0xffffffffu;
// Stream chunk indices from outside are refused from here on, so that the
// arrived-chunk bits stay small (8 KiB at most).
constexpr u32 EVENT_STREAM_CHUNK_LIMIT = 65536;

namespace Event {

// The ready-queue node: wake tick and sequence number.
class CEventContextPriority : public TPriorityTimeSequence {};

struct EventContext {
    TLink<EventContext> link;           // in the parent's children list
    TList<EventContext> children;
    u32 flags;
    PropContext* property;
    CEventDispatcher dispatcher;
    CEventQueue queue;
    CEventQueue playbackQueue;
    CITimer timers;
    CEventContextPriority readyNode;
    u32 wakePending;                    // woken from outside while its step ran (event lock)
    u32 frameLoop;                      // a window context due again at once after each step (event lock)
    u32 presentsAtStep;                 // the present count when its last step began
    u8 checkValue[8];
    u32 idleWait;
    u32 lastStepTick;
    u32 startTick;
    u32 controlledTick;
    u32 controlledStartTick;
    u64 busyTime;
    u64 busyTimePrev;
    u32 windowStart;
    u32 pinnedThread;                   // worker index, 0 until the first step
    wchar recordFilename[EVENT_RECORD_FILENAME_CHARS];
    Record log;                         // the event log (open while the context records)
    CEventStreamRecv* source;           // the playback source stream, released when finished
    CEventStreamSend* sink;             // receives the context's log bytes, owned
    Record sinkLog;                     // buffers the records the sink receives at the end of each step
    CCritSect streamLock;               // guards the chunk fields below
    u64* chunkBits;                     // arrived stream chunks (playback), one bit each
    u32 chunkWords;
    u32 awaitedChunk;                   // the chunk a recorded STREAM_MARK waits for, or none
};

// Writes an event to the context's event log when it records, and to its
// sink recorder when it has a sink stream.
inline void EventContextLog(EventContext* context, u32 id, u32 bytes, const void* payload, u32 source) {
    if (context->log.IsOpen())
        (void)context->log.Write(id, bytes, payload, source);
    if (context->sink)
        (void)context->sinkLog.Write(id, bytes, payload, source);
}

}  // namespace Event

// Scheduler.
u32 EventWorker(u32 threadId);
u32 EventContextStep(u32 now, EventContext* context);
void EventContextHandle(EventContext* context, u32 id, u32 bytes, const void* payload, u32 replayed, u32 source);
void EventContextProcessQueue(EventContext* context, u32 replayed);
u32 EventContextNextWake(EventContext* context);
// Every queued context gets the tick as wake tick (event lock held).
void EventWakeAll(u32 tick);
// Due at `tick` because of something from outside (event lock held); a wake
// that comes while the context's step runs is kept for after the step.
void EventContextWakeAt(EventContext* context, u32 tick);

// Playback (a step of a context with a source stream or replayed records).
void EventContextProcessPlayback(EventContext* context);
// 1 consumed, 0 not yet (the replay waits), 2 a damaged record (the replay stops).
u32 EventContextReplayRecord(EventContext* context, u32 id, u32 bytes, const void* payload, u32 source);

// Life cycle.
EventContext* EventContextNew(u32 flags, EventHandler createHandler, EventHandler initHandler, u32 initParam,
                              u32 userBytes, const void* userData, CEventStreamRecv* source, CEventStreamSend* sink,
                              const wchar* recordFilename);
void EventContextDestroy(EventContext* context);

// The run-wide state under the event lock.
CCritSect& EventGetLock();
bool EventIsQuitting();      // lock held or a snapshot
u32 EventGetContextCount();  // a snapshot
// Inserts a context into the ready queue (lock held).
void EventReadyInsert(EventContext* context);

// The system millisecond tick, whatever clock the calling thread sees.
u32 EventSystemTick();

// The calling thread's event context (slot 4 of its current property set).
inline EventContext* EventContextCurrent() { return static_cast<EventContext*>(PropGet(PROP_SLOT_EVENT_CONTEXT)); }

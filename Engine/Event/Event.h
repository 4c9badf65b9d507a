// The event system: numbered events delivered to handlers of event contexts,
// which the idle workers of the I/O pool step one at a time.
//
// Most functions act on the calling context: the event context of the calling
// thread's current property set (slot 4). The scheduler makes a context
// current while it steps it, and creation makes the new context current while
// its init handlers run, so handler code never passes a context.
#pragma once

#include "Core/Basics/Types.h"

namespace Event {

// Event ids. Ids below EVENT_HANDLER_IDS have handler lists; STREAM_MARK and
// UPDATE_CHECK live only in queues and event logs.
enum EEventId : u32 {
    ACTIVATE = 0,
    ADVANCE = 1,
    UPDATE = 2,
    CHAR = 3,
    CREATE = 4,
    CAPTURE = 5,
    DESTROY = 6,
    CHECK_MISMATCH = 7,
    DEVICE_ERROR = 8,
    DEVICE_RESET = 9,
    IME_CANDIDATES_CHANGED = 10,
    IME_CANDIDATES_CLOSED = 11,
    IME_CANDIDATES_OPENED = 12,
    IME_CHAR = 13,
    IME_STATUS = 14,
    IME_READING = 15,
    IME_READING_CLOSED = 16,
    IME_SELECTION = 17,
    IME_COMPOSITION = 18,
    INIT = 19,
    KEYDOWN = 20,
    KEYUP = 21,
    FOCUS_LOST = 22,
    MOUSEDELTA = 23,
    MOUSEDOWN = 24,
    MOUSELEAVE = 25,
    MOUSEMOVE = 26,
    MOUSEUP = 27,
    MOUSEWHEEL = 28,
    MOVE = 29,
    STREAM_DATA = 30,
    FOCUS_GAINED = 31,
    SIZE = 32,
    PLAYBACK_END = 33,
    // EVENT_TIMER = 34 (below)
    TABLET = 35,
    STREAM_MARK = 36,
    UPDATE_CHECK = 37,
};

struct EventContext;

}  // namespace Event

typedef Event::EventContext EventContext;

constexpr u32 EVENT_HANDLER_IDS = 36;         // ids with handler lists (0 to 35)
constexpr u32 EVENT_TIMER = 34;               // the id timer callbacks see; no handler list
constexpr u32 EVENT_IDS = 38;                 // every valid id (0 to 37)
constexpr u32 EVENT_SOURCE_FLAG = 0x8000;     // bit 15 of a queue record's id word
constexpr u32 EVENT_HDR_ID_FLAG_SOURCE = 0x80;  // bit 7 of an event log record's id byte
constexpr u32 EVENT_SIZE_VARIABLE = 0xffffffffu;

// Payload bytes of each id; EVENT_SIZE_VARIABLE for variable-size payloads.
extern const u32 g_eventPayloadBytes[EVENT_IDS];

// Modifier bits of input payloads.
constexpr u32 EVENT_MODIFIER_ALT = 1;
constexpr u32 EVENT_MODIFIER_CONTROL = 2;
constexpr u32 EVENT_MODIFIER_SHIFT = 4;

constexpr u32 EVENT_BUTTONS = 5;
constexpr u32 EVENT_BUTTON_LEFT = 0;
constexpr u32 EVENT_BUTTON_MIDDLE = 1;
constexpr u32 EVENT_BUTTON_RIGHT = 2;
constexpr u32 EVENT_BUTTON_EXT_1 = 3;
constexpr u32 EVENT_BUTTON_EXT_2 = 4;
constexpr u32 EVENT_KEYS = 117;

// EventInfo flags.
constexpr u32 EVENT_INFO_REPLAYED = 1;  // from a playback stream or forwarded by a parent
constexpr u32 EVENT_INFO_SOURCE = 2;    // the event carries the source flag

// The record every handler receives.
struct EventInfo {
    u32 flags;
    u32 id;
    u32 bytes;     // payload bytes
    u32* handled;  // 0 before the first handler; non-zero stops the walk; null for timers
    void* extra;   // UPDATE: the context's 8-byte check value; else null
};

typedef void (*EventHandler)(const EventInfo* info, const void* payload);

// Payload of CREATE (followed by the user bytes).
struct EventCreatePayload {
    u64 startTime;   // 100-ns units since 1601 (UTC)
    u32 startTick;   // system millisecond tick
    u32 userBytes;
};
static_assert(sizeof(EventCreatePayload) == 16, "CREATE header is 16 bytes");

// Payload of a timer callback.
struct EventTimerPayload {
    u32 param;
    float seconds;  // controlled time between the timer's creation and its firing
};
static_assert(sizeof(EventTimerPayload) == 8, "timer payload is 8 bytes");

// Context creation flags (EventContextCreate's last argument).
constexpr u32 EVENT_CREATE_WINDOW = 0x1;     // the window context (pinned, stepped without pause)
constexpr u32 EVENT_CREATE_PINNED = 0x2000;  // stepped only by the first worker that steps it

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

// Registers the event context as the value of property slot 4. Called once at
// start-up after PropStartup; repeat calls do nothing.
void EventStartup();

// ---------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------

void EventHandlerAdd(u32 id, EventHandler handler, int priority);
void EventHandlerRemove(u32 id, EventHandler handler);

// ---------------------------------------------------------------------------
// Contexts and the run
// ---------------------------------------------------------------------------

// Creates the root context from a thread without a property set. By default
// it is the window context; EVENT_CREATE_PINNED alone makes a root context
// that sleeps between steps like any other but is always stepped by the same
// worker (for code bound to one thread, such as an embedded interpreter).
// The create handler runs in the context's first step. With a record file
// name (relative to the current directory, not climbing out of it) the
// context records every event it handles into that event log.
void EventContextCreate(EventHandler createHandler, u32 userBytes, const void* userData,
                        const wchar* recordFilename, u32 createFlags = EVENT_CREATE_WINDOW);

class CEventStreamRecv;
class CEventStreamSend;

// Creates a group parent and its children (replaying contexts stepped by the
// parent, which forwards every event it handles to them). With a source
// stream the parent replays it (and records, with a record file name); with
// a sink stream the parent's log bytes go to the sink at the end of every
// step, the log header first. The context owns both streams (a failed
// creation deletes them). Null when the run is quitting or a request cannot
// be met.
EventContext* EventContextCreateChildren(EventHandler initHandler, u32 initParam, u32 userBytes,
                                         const void* userData, const wchar* recordFilename,
                                         u32 childCount, CEventStreamRecv* source, CEventStreamSend* sink);

// Creates the window context as a replay of an event log file (relative to
// the current directory): the create handler runs when the recorded CREATE
// is replayed, and the context, and with it the run, ends when the file is
// exhausted. Call from a thread without a property set.
void EventContextCreatePlayback(EventHandler createHandler, const wchar* playbackFilename);

// Creates a context that replays an event log file (relative to the current
// directory) and is destroyed when the file is exhausted; its init handler
// (parameter 0) registers the handlers that see the replayed events. With
// sourceOnly, records without the source flag are skipped. Call from a
// thread without a property set. A file that cannot be read, is not an event
// log of this build or is damaged ends the replay with a logged error.
void EventContextCreateHeadless(EventHandler initHandler, const wchar* playbackFilename, u32 sourceOnly);

// Parses whole event log records from bytes into the context's playback
// queue; *byteCount becomes the bytes consumed. 0 when the queue refused a
// record or a record is invalid (*invalid, may be null, set to 1).
u32 EventPushStream(EventContext* context, const void* bytes, u32* byteCount, u32* invalid = nullptr);

// Posts one STREAM_DATA event {b, a, total bytes} followed by the buffers
// to the context's queue (the payload must fit 65535 bytes). A playback
// context accepts a post with a = 0 and discards it. 0 when the queue is
// closed or the payload does not fit; else 1, and a context that is not the
// window context is due at once. Any thread.
u32 EventPostStreamData(EventContext* context, u32 a, u32 b, u32 count, const void* const* buffers,
                        const u32* sizes);
u32 EventPostStreamBuffer(EventContext* context, u32 a, u32 b, const void* data, u32 bytes);

// Notes that stream chunk index has completed. A live context records where
// (STREAM_MARK); a playback context remembers it and resumes a replay that
// waits for it. Indices of EVENT_STREAM_CHUNK_LIMIT (65536) or more are
// refused (logged, 0); else 1.
u32 EventMarkStreamChunk(EventContext* context, u32 index);

// The calling context's record file name (cut to chars). 0 and empty text
// when it does not record; else its event log is written out and closed
// (what follows is no longer written) and 1 is returned when that worked.
u32 EventGetRecordFilename(u32 chars, wchar* buffer);

// Replay of the calling context no longer waits for real time.
void EventSetPlaybackUnpaced();

void EventContextClose();
void EventContextWake(EventContext* context);
void EventShutdown();
// Whether a shut-down was asked for (a snapshot).
bool EventIsQuitting();
void EventWaitForShutdown();
void EventClearQuitting();
EventContext* EventGetContext();
u32 EventIsPlayback();
u32 EventIsRecordingPlayback();
u32 EventIsPlaybackFinished();
u32 EventIsReplayEvent();
u32 EventIsSourceEvent();
float EventGetLoad(EventContext* context);
void EventSetFrameRate(u32 fps);
u32 EventGetFrameRate();
// A frame was presented (the graphics back end calls it at each present). A
// window context whose step presented nothing while a window is shown waits
// for the next refresh before its next step, instead of stepping at once.
void EventNotePresent();
// How often a window context waited for the refresh so (for tests and
// measurements).
u32 EventRefreshWaitCount();
// Tests: whether a window is shown, asked in place of the window layer
// (null: the display backend's live windows).
typedef bool (*FEventWindowShownTest)();
void EventSetWindowShownTestForTest(FEventWindowShownTest test);
typedef void (*FEventWindowDestroyHook)();
void EventSetWindowDestroyHook(FEventWindowDestroyHook hook);
// Called by every EventShutdown (on the calling thread, no lock held): the
// program ends the waits of its own that a shut-down must end.
typedef void (*FEventShutdownHook)();
void EventSetShutdownHook(FEventShutdownHook hook);

// ---------------------------------------------------------------------------
// Timers (one-shot, on the calling context's controlled clock)
// ---------------------------------------------------------------------------

void EventTimerAdd(float delaySeconds, EventHandler handler, u32 param);
void EventTimerCancel(EventHandler handler, u32 param);

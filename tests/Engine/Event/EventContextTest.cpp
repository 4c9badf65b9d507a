// Context life cycle, the run-wide state and single steps driven by hand.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Core/Common/ThreadPool.h"
#include "Engine/Event/EventContext.h"
#include "EventTestSupport.h"
#include "Support/TestSupport.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_log;

void Log(const std::string& s) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.push_back(s);
}

std::vector<std::string> LogCopy() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_log;
}

void StartRun() {
    EventTestStartup();
    EventClearQuitting();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.clear();
}

// ---------------------------------------------------------------------------
// Children
// ---------------------------------------------------------------------------

std::vector<EventContext*> g_children;
EventContext* g_parent;
std::atomic<u32> g_parentUpdates;

std::string Name(EventContext* context) {
    if (context == g_parent)
        return "parent";
    for (size_t i = 0; i < g_children.size(); ++i)
        if (g_children[i] == context)
            return "child" + std::to_string(i);
    return "?";
}

void GroupDestroy(const EventInfo* info, const void*) {
    Log(Name(EventGetContext()) + " DESTROY flags" + std::to_string(info->flags));
}

void GroupCreate(const EventInfo* info, const void*) {
    Log(Name(EventGetContext()) + " CREATE flags" + std::to_string(info->flags) + " started" +
        std::to_string((EventGetContext()->flags & EVENT_CONTEXT_STARTED) != 0));
}

void GroupUpdate(const EventInfo* info, const void*) {
    EventContext* context = EventGetContext();
    if (context == g_parent) {
        if (++g_parentUpdates == 3)
            EventContextClose();
    } else if (g_parentUpdates == 1) {
        EventShutdown();  // ignored inside a replaying context
        Log(Name(context) + " UPDATE flags" + std::to_string(info->flags) + " replay" +
            std::to_string(EventIsReplayEvent()) + " source" + std::to_string(EventIsSourceEvent()) + " quit" +
            std::to_string(EventIsQuitting()));
    }
}

void GroupTick(const EventInfo*, const void*) { EventTimerAdd(0.001f, GroupTick, 0); }

void GroupInit(const EventInfo* info, const void* payload) {
    u32 param;
    std::memcpy(&param, payload, 4);
    // The clock is not set before CREATE: reading it gives the system tick.
    u32 clock = TimeGetMs();
    u32 system = ThreadTickMs();
    bool near = clock - system + 1000u < 2000u;
    Log("INIT param" + std::to_string(param) + " flags" + std::to_string(info->flags) + " playback" +
        std::to_string(EventIsPlayback()) + " clock" + (near ? "ok" : "bad"));
    EventHandlerAdd(Event::CREATE, GroupCreate, 0);
    EventHandlerAdd(Event::UPDATE, GroupUpdate, 0);
    EventHandlerAdd(Event::DESTROY, GroupDestroy, 0);
    if (!EventIsPlayback())
        EventTimerAdd(0.0f, GroupTick, 0);  // keeps the parent stepping
}

}  // namespace

TEST(EventContext, ChildrenAreCreatedAfterAndDestroyedBeforeTheirParent) {
    StartRun();
    g_children.clear();
    g_parent = nullptr;
    g_parentUpdates = 0;
    u32 user = 5;
    EventContext* parent;
    {
        // Hold the run back until the names are known.
        CCritSectLock lock(EventGetLock());
        parent = EventContextCreateChildren(GroupInit, 42, 4, &user, nullptr, 3, nullptr, nullptr);
        ASSERT_TRUE(parent);
        g_parent = parent;
        for (EventContext* c = parent->children.Head(); c; c = parent->children.Next(c))
            g_children.push_back(c);
        // Counted while the run is held back: once the lock goes, a fast run
        // may already have ended.
        EXPECT_EQ(EventGetContextCount(), 4u);
    }
    ASSERT_EQ(g_children.size(), 3u);
    EventWaitForShutdown();
    EXPECT_EQ(EventGetContextCount(), 0u);

    std::vector<std::string> expected = {
        "INIT param42 flags2 playback0 clockok",
        "INIT param0 flags2 playback1 clockok",
        "INIT param0 flags2 playback1 clockok",
        "INIT param0 flags2 playback1 clockok",
        "parent CREATE flags2 started1",
        "child0 CREATE flags3 started1",
        "child1 CREATE flags3 started1",
        "child2 CREATE flags3 started1",
        "child0 UPDATE flags3 replay1 source1 quit0",
        "child1 UPDATE flags3 replay1 source1 quit0",
        "child2 UPDATE flags3 replay1 source1 quit0",
        "parent DESTROY flags2",
        "child0 DESTROY flags3",
        "child1 DESTROY flags3",
        "child2 DESTROY flags3",
    };
    EXPECT_EQ(LogCopy(), expected);
}

// ---------------------------------------------------------------------------
// Shut-down rules
// ---------------------------------------------------------------------------

TEST(EventContext, ShutdownWithoutContextsReleasesTheWaitAtOnce) {
    StartRun();
    ASSERT_EQ(EventGetContextCount(), 0u);
    EventShutdown();
    EventWaitForShutdown();  // returns: the quit event was signalled
    EXPECT_TRUE(EventIsQuitting());
    EventClearQuitting();
    EXPECT_FALSE(EventIsQuitting());
}

namespace {
void NeverCreate(const EventInfo*, const void*) { Log("CREATE ran"); }
void QuitInit(const EventInfo*, const void*) { Log("INIT ran"); }
}  // namespace

TEST(EventContext, ContextCreatedWhileQuittingNeverSteps) {
    StartRun();
    EventShutdown();
    EventWaitForShutdown();
    // Each destruction of the last context signals the quit event.
    EXPECT_EQ(EventContextCreateChildren(QuitInit, 0, 0, nullptr, nullptr, 2, nullptr, nullptr), nullptr);
    EXPECT_EQ(EventGetContextCount(), 0u);
    EventWaitForShutdown();
    EventContextCreate(NeverCreate, 0, nullptr, nullptr);
    EXPECT_EQ(EventGetContextCount(), 0u);
    EventWaitForShutdown();
    EXPECT_EQ(LogCopy(), (std::vector<std::string>{"INIT ran", "INIT ran", "INIT ran"}));
    EventClearQuitting();
}

namespace {
EventContext* g_window;
void WindowCreate(const EventInfo*, const void*) {
    g_window = EventGetContext();
    EventHandlerAdd(Event::DESTROY, [](const EventInfo*, const void*) { Log("window DESTROY"); }, 0);
    EventHandlerAdd(Event::UPDATE, [](const EventInfo*, const void*) {
        static u32 n;
        if (++n % 5 == 0)
            EventContextClose();
    }, 0);
}
void OtherCreate(const EventInfo*, const void*) {
    EventHandlerAdd(Event::DESTROY, [](const EventInfo*, const void*) { Log("other DESTROY"); }, 0);
}
}  // namespace

TEST(EventContext, ClosingTheWindowContextEndsTheWholeRun) {
    StartRun();
    static std::atomic<u32> hookCalls;
    hookCalls = 0;
    EventSetWindowDestroyHook([] { ++hookCalls; });
    EventContextCreate(OtherCreate, 0, nullptr, nullptr, 0);
    EventContextCreate(WindowCreate, 0, nullptr, nullptr);
    EventWaitForShutdown();
    EXPECT_EQ(EventGetContextCount(), 0u);
    EXPECT_EQ(hookCalls.load(), 1u);
    std::vector<std::string> log = LogCopy();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "window DESTROY");
    EXPECT_EQ(log[1], "other DESTROY");
    EventClearQuitting();
}

// ---------------------------------------------------------------------------
// Single steps by hand
// ---------------------------------------------------------------------------

namespace {
std::vector<u32> g_advances;
void StepCreate(const EventInfo*, const void*) {
    EventHandlerAdd(Event::ADVANCE, [](const EventInfo*, const void* p) {
        g_advances.push_back(*static_cast<const u32*>(p));
    }, 0);
}
void RecordDestroy(const EventInfo* info, const void*) {
    Log("DESTROY flags" + std::to_string(info->flags));
}
void Handles(const EventInfo* info, const void*) {
    Log("stop");
    *info->handled = 1;
}
}  // namespace

TEST(EventContext, ElapsedTimeIsClampedAndZeroWhenTheTickGoesBack) {
    StartRun();
    g_advances.clear();
    // A context made by hand and never queued: the workers never see it.
    EventContext* context = EventContextNew(0, StepCreate, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    u32 t = context->lastStepTick;
    EXPECT_EQ(EventContextStep(t + 5, context), 1u);  // CREATE
    EXPECT_TRUE(context->flags & EVENT_CONTEXT_STARTED);
    EXPECT_EQ(EventContextStep(t + 5 + 700000, context), 1u);  // long pause
    EXPECT_EQ(EventContextStep(t + 5 + 700000 - 10, context), 1u);  // tick went back
    EXPECT_EQ(EventContextStep(t + 5 + 700000 + 16, context), 1u);
    EXPECT_EQ(g_advances, (std::vector<u32>{600000, 0, 26}));
    EXPECT_EQ(context->controlledTick, t + 600026);
    EXPECT_EQ(context->lastStepTick, t + 700021);

    // Next wake: nothing pending waits the idle time; a due timer wakes at once.
    EXPECT_EQ(EventContextNextWake(context), context->lastStepTick + 600000);
    EventTimerAdd(0.1f, [](const EventInfo*, const void*) {}, 0);
    EXPECT_EQ(EventContextNextWake(context), context->lastStepTick + 100);
    EventTimerAdd(-5.0f, [](const EventInfo*, const void*) {}, 0);
    EXPECT_EQ(EventContextNextWake(context), context->lastStepTick);

    // A handler that marks DESTROY handled stops the later handlers, not the teardown.
    EventHandlerAdd(Event::DESTROY, Handles, 1);
    EventHandlerAdd(Event::DESTROY, RecordDestroy, 0);
    EventContextClose();
    EXPECT_EQ(EventContextNextWake(context), context->lastStepTick);
    EXPECT_EQ(EventContextStep(t + 700100, context), 0u);
    EXPECT_EQ(PropContextGet(), nullptr);
    EXPECT_EQ(LogCopy(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(EventGetContextCount(), 0u);
    EventWaitForShutdown();  // the last context's end signalled the quit event
}

namespace {
void WaitNop(const EventInfo*, const void*) {}
}  // namespace

// The window context runs the frame loop (due at once after each step) only
// while something needs frames; a script that only waits lets it sleep until
// its queue or a timer needs it, as every other context does.
TEST(EventContext, AWindowContextWithoutFrameHandlersWaitsForItsQueueOrTimers) {
    StartRun();
    EventContext* context =
        EventContextNew(EVENT_CREATE_WINDOW, WaitNop, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    const u32 t = context->lastStepTick;
    EXPECT_EQ(EventContextNextWake(context), t);  // CREATE is queued
    EXPECT_EQ(EventContextStep(t + 5, context), 1u);
    ASSERT_TRUE(context->flags & EVENT_CONTEXT_STARTED);
    const u32 last = context->lastStepTick;
    struct Case {
        const char* what;
        u32 handlerId;      // EVENT_HANDLER_IDS for none
        float timerSeconds; // < 0 for none
        bool posted;
        u32 wake;           // after the last step
        u32 frameLoop;
    };
    const Case cases[] = {
        {"nothing to do", EVENT_HANDLER_IDS, -1.0f, false, last + EVENT_IDLE_WAIT_MS, 0},
        {"a key handler only", Event::KEYDOWN, -1.0f, false, last + EVENT_IDLE_WAIT_MS, 0},
        {"a timer", EVENT_HANDLER_IDS, 0.25f, false, last + 250, 0},
        {"a queued event", EVENT_HANDLER_IDS, -1.0f, true, last, 0},
        {"an ADVANCE handler", Event::ADVANCE, -1.0f, false, last, 1},
        {"an UPDATE handler", Event::UPDATE, 0.25f, false, last, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.handlerId < EVENT_HANDLER_IDS)
            EventHandlerAdd(c.handlerId, WaitNop, 0);
        if (c.timerSeconds >= 0.0f)
            EventTimerAdd(c.timerSeconds, WaitNop, 7);
        if (c.posted)
            context->queue.Post(Event::CHAR, 0, nullptr);
        EXPECT_EQ(EventContextNextWake(context), c.wake);
        EXPECT_EQ(context->frameLoop, c.frameLoop);
        if (c.handlerId < EVENT_HANDLER_IDS)
            EventHandlerRemove(c.handlerId, WaitNop);
        if (c.timerSeconds >= 0.0f)
            EventTimerCancel(WaitNop, 7);
        if (c.posted) {
            CEventQueueReader reader;
            context->queue.Take(&reader);
            u32 id, bytes, source;
            while (reader.Next(&id, &bytes, &source)) {
            }
            reader.Release();
        }
    }
    // Once the handler is gone the frame loop ends again.
    EXPECT_EQ(EventContextNextWake(context), last + EVENT_IDLE_WAIT_MS);
    EXPECT_EQ(context->frameLoop, 0u);
    EventContextClose();
    EXPECT_EQ(EventContextStep(last + 10, context), 0u);
    EXPECT_EQ(PropContextGet(), nullptr);
    EventWaitForShutdown();
}

namespace {
std::atomic<u32> g_waitSteps;
std::atomic<u32> g_waitFired;
void WaitStepCount(const EventInfo*, const void*) {}
void WaitTimer(const EventInfo*, const void*) {
    ++g_waitFired;
    EventShutdown();
}
void WaitCreate(const EventInfo*, const void*) {
    // A key handler and a timer, no frame handler: the context waits.
    EventHandlerAdd(Event::KEYDOWN, WaitStepCount, 0);
    EventTimerAdd(0.3f, WaitTimer, 0);
}
u32 g_waitWorkerCalls;
void CountWaitCalls(u32, u32 timeout) {
    if (timeout == 0)
        __atomic_add_fetch(&g_waitWorkerCalls, 1, __ATOMIC_RELAXED);
}
}  // namespace

// A live run of a waiting window context: its timer still fires on time, and
// the workers do not spin while it waits (each spin is a wait of 0 ms).
TEST(EventContext, AWaitingWindowContextDoesNotSpinTheWorkers) {
    StartRun();
    g_waitFired = 0;
    __atomic_store_n(&g_waitWorkerCalls, 0, __ATOMIC_RELAXED);
    ThreadSetIdleWaitObserverForTest(CountWaitCalls);
    const u32 start = TimeGetSystemMs();
    EventContextCreate(WaitCreate, 0, nullptr, nullptr);
    EventWaitForShutdown();
    ThreadSetIdleWaitObserverForTest(nullptr);
    EXPECT_EQ(g_waitFired.load(), 1u);
    EXPECT_GE(TimeMsDiff(TimeGetSystemMs(), start), 300);  // the timer's time passed
    // Spinning would make thousands of calls in the timer's 300 ms; a waiting
    // context needs a handful (creation, CREATE, the timer, the shut-down).
    EXPECT_LT(__atomic_load_n(&g_waitWorkerCalls, __ATOMIC_RELAXED), 100u);
    EventClearQuitting();
}

namespace {
bool g_shown = true;
bool ShownForTest() { return g_shown; }
bool g_presentInAdvance = false;
void RefreshAdvance(const EventInfo*, const void*) {
    if (g_presentInAdvance)
        EventNotePresent();
}
}  // namespace

// A window context in its frame loop whose step presented nothing while a
// window is shown waits for the refresh before its next step (it stepped at
// once, taking a whole core, while a tool waited for keys over a device
// window); a step that presented, no window shown, or queued input keep it
// due at once.
TEST(EventContext, AFrameLoopThatPresentedNothingWaitsForTheRefresh) {
    StartRun();
    EventSetWindowShownTestForTest(ShownForTest);
    EventContext* context =
        EventContextNew(EVENT_CREATE_WINDOW, WaitNop, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(EventContextStep(context->lastStepTick + 5, context), 1u);  // CREATE
    ASSERT_TRUE(context->flags & EVENT_CONTEXT_STARTED);
    EventHandlerAdd(Event::ADVANCE, RefreshAdvance, 0);
    struct Case {
        const char* what;
        bool shown, presents, posted;
        bool waits;
    };
    const Case cases[] = {
        {"shown, nothing presented", true, false, false, true},
        {"shown, a frame presented", true, true, false, false},
        {"no window shown", false, false, false, false},
        {"shown, input queued", true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_shown = c.shown;
        g_presentInAdvance = c.presents;
        EXPECT_EQ(EventContextStep(context->lastStepTick + 20, context), 1u);
        if (c.posted)
            context->queue.Post(Event::CHAR, 0, nullptr);
        const u32 waitsBefore = EventRefreshWaitCount();
        const u32 last = context->lastStepTick;
        EXPECT_EQ(EventContextNextWake(context), c.waits ? last + EVENT_REFRESH_WAIT_MS : last);
        EXPECT_EQ(context->frameLoop, c.waits ? 0u : 1u);
        EXPECT_EQ(EventRefreshWaitCount() - waitsBefore, c.waits ? 1u : 0u);
        if (c.posted) {
            CEventQueueReader reader;
            context->queue.Take(&reader);
            u32 id, bytes, source;
            while (reader.Next(&id, &bytes, &source)) {
            }
            reader.Release();
        }
    }
    EventHandlerRemove(Event::ADVANCE, RefreshAdvance);
    EventSetWindowShownTestForTest(nullptr);
    g_shown = true;
    g_presentInAdvance = false;
    EventContextClose();
    EXPECT_EQ(EventContextStep(context->lastStepTick + 10, context), 0u);
    EventWaitForShutdown();
}

namespace {
std::atomic<u32> g_refreshAdvances;
std::atomic<u32> g_refreshWaitsAtCreate;
std::atomic<u32> g_refreshSleeps;
void CountRefreshSleeps(u32, u32 timeout) {
    if (timeout > 0 && timeout <= EVENT_REFRESH_WAIT_MS)
        g_refreshSleeps.fetch_add(1);
}
void RefreshRunAdvance(const EventInfo*, const void*) {
    // Nothing is presented; once the workers slept in the refresh wait a
    // few times (or after a generous count of steps, when they never do)
    // the run ends.
    const u32 n = g_refreshAdvances.fetch_add(1) + 1;
    if ((g_refreshSleeps.load() >= 20 && EventRefreshWaitCount() - g_refreshWaitsAtCreate.load() >= 20) ||
        n == 100000)
        EventShutdown();
}
void RefreshRunCreate(const EventInfo*, const void*) {
    g_refreshWaitsAtCreate = EventRefreshWaitCount();
    EventHandlerAdd(Event::ADVANCE, RefreshRunAdvance, 0);
}
}  // namespace

// A live run of a window context with a frame handler that presents nothing
// while a window is shown: the workers sleep in the refresh wait between
// the steps (they stepped without a pause, 100000 steps in a few seconds).
TEST(EventContext, AFrameLoopThatPresentsNothingSleepsBetweenItsSteps) {
    StartRun();
    g_refreshAdvances = 0;
    g_refreshSleeps = 0;
    g_shown = true;
    EventSetWindowShownTestForTest(ShownForTest);
    ThreadSetIdleWaitObserverForTest(CountRefreshSleeps);
    EventContextCreate(RefreshRunCreate, 0, nullptr, nullptr);
    EventWaitForShutdown();
    ThreadSetIdleWaitObserverForTest(nullptr);
    EventSetWindowShownTestForTest(nullptr);
    EXPECT_LT(g_refreshAdvances.load(), 100000u);
    EXPECT_GE(EventRefreshWaitCount() - g_refreshWaitsAtCreate.load(), 20u);
    // About one step per wait (each step is followed by one).
    EXPECT_LE(g_refreshAdvances.load(), EventRefreshWaitCount() - g_refreshWaitsAtCreate.load() + 3);
    EventClearQuitting();
}

namespace {
std::vector<std::pair<u32, u32>> g_frames;  // ADVANCE payload, controlled clock step
u32 g_lastClock;
void FrameAdvance(const EventInfo*, const void* payload) {
    u32 clock = TimeGetMs();
    g_frames.push_back({*static_cast<const u32*>(payload), clock - g_lastClock});
    g_lastClock = clock;
    if (g_frames.size() == 6)
        EventShutdown();
}
void FrameCreate(const EventInfo*, const void*) {
    g_lastClock = TimeGetMs();
    EventHandlerAdd(Event::ADVANCE, FrameAdvance, 0);
}
}  // namespace

TEST(EventContext, FrameRateStretchesTheWindowClock) {
    StartRun();
    g_frames.clear();
    EventSetFrameRate(50);
    EXPECT_EQ(EventGetFrameRate(), 50u);
    EventContextCreate(FrameCreate, 0, nullptr, nullptr);
    EventWaitForShutdown();
    EventSetFrameRate(0);
    EXPECT_EQ(EventGetFrameRate(), 0u);
    ASSERT_EQ(g_frames.size(), 6u);
    for (const auto& f : g_frames) {
        // The payload keeps the measured time; the clock advances by at least the period.
        EXPECT_EQ(f.second, f.first < 20 ? 20u : f.first);
    }
}

// ---------------------------------------------------------------------------
// Engine checks
// ---------------------------------------------------------------------------

namespace {
void Nop(const EventInfo*, const void*) {}
void EnterContext() {
    EventTestStartup();
    EventContext* context = EventContextNew(0, Nop, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    PropContextSet(context->property);
}
}  // namespace

TEST(EventContextDeathTest, RegistrationChecks) {
    EXPECT_ENGINE_ASSERT((EnterContext(), EventHandlerAdd(EVENT_TIMER, Nop, 0)), "id != EVENT_TIMER");
    EXPECT_ENGINE_ASSERT((EnterContext(), EventHandlerAdd(Event::STREAM_MARK, Nop, 0)), "id < EVENTS");
    EXPECT_ENGINE_ASSERT((EnterContext(), EventHandlerAdd(Event::KEYDOWN, nullptr, 0)), "handler");
    EXPECT_ENGINE_ASSERT((EventTestStartup(), EventHandlerAdd(Event::KEYDOWN, Nop, 0)), "context");
    EXPECT_ENGINE_ASSERT((EnterContext(), EventContextCreate(Nop, 0, nullptr, nullptr)), "!PropContextGet\\(\\)");
    EXPECT_ENGINE_ASSERT((EventTestStartup(), EventContextCreate(nullptr, 0, nullptr, nullptr)), "createHandler");
}

TEST(EventContext, TabletHandlerIsAccepted) {
    EventTestStartup();
    EventContext* context = EventContextNew(0, Nop, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    PropContextSet(context->property);
    EventHandlerAdd(Event::TABLET, Nop, 0);
    EXPECT_FALSE(context->dispatcher.IsEmpty(Event::TABLET));
    EventContextDestroy(context);
    EXPECT_EQ(PropContextGet(), nullptr);
    EventWaitForShutdown();
}

TEST(EventContext, RecordFileNameIsLoggedAndTheContextRuns) {
    StartRun();
    // The log goes to the current directory: a fresh one, removed after.
    char dir[] = "/tmp/zx_evctx_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    EventContextCreate([](const EventInfo*, const void*) {
        Log("created");
        EventShutdown();
    }, 0, nullptr, u"run.rtv", 0);
    EventWaitForShutdown();
    EXPECT_EQ(LogCopy(), (std::vector<std::string>{"created"}));
    EXPECT_EQ(access("run.rtv", F_OK), 0);
    EXPECT_EQ(unlink("run.rtv"), 0);
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(rmdir(dir), 0);
}

namespace {
void BusyUpdate(const EventInfo*, const void*) {
    u64 until = TimeGetPerfCounter() + 30000000;  // 30 ms of work in the step
    while (TimeGetPerfCounter() < until) {
    }
}
}  // namespace

TEST(EventContext, LoadIsTheBusyShareOfThePreviousMinute) {
    StartRun();
    EventContext* context = EventContextNew(0, Nop, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    u32 t = context->lastStepTick;
    EventContextStep(t + 1, context);  // CREATE
    EventHandlerAdd(Event::UPDATE, BusyUpdate, 0);
    EventContextStep(t + 2, context);
    EXPECT_EQ(EventGetLoad(context), 0.0f);  // no window completed yet
    EventHandlerRemove(Event::UPDATE, BusyUpdate);
    EventContextStep(t + 60002, context);   // a new window begins
    float load = EventGetLoad(nullptr);     // the calling context
    EXPECT_GE(load, 30.0f / 60000.0f);
    EXPECT_LT(load, 0.01f);
    EventContextDestroy(context);
    EventWaitForShutdown();
}

TEST(EventContext, RequestsThatCannotBeMetCreateNothing) {
    StartRun();
    std::vector<u8> user(65535 - 16 + 1);
    EventContextCreate(Nop, u32(user.size()), user.data(), nullptr);
    EXPECT_EQ(EventGetContextCount(), 0u);
    EXPECT_EQ(EventContextCreateChildren(QuitInit, 0, u32(user.size()), user.data(), nullptr, 1, nullptr, nullptr),
              nullptr);
    // Streams handed to a creation that fails are released with it.
    struct CCountedStream : CEventStreamRecv {
        explicit CCountedStream(int* deleted) : m_deleted(deleted) {}
        ~CCountedStream() override { ++*m_deleted; }
        u32 Pump(u32) override { return 0; }
        int* m_deleted;
    };
    int deleted = 0;
    EXPECT_EQ(EventContextCreateChildren(QuitInit, 0, u32(user.size()), user.data(), nullptr, 1,
                                         new CCountedStream(&deleted), nullptr),
              nullptr);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(EventGetContextCount(), 0u);
    EXPECT_TRUE(LogCopy().empty());  // no init handler ran
}

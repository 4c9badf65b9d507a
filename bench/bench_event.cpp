// Event system speed: events through a queue and a handler list, and how late
// a context whose timer falls due is stepped by the pool's idle workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Time.h"
#include "Core/Common/Platform.h"
#include "Core/Common/Prop.h"
#include "Core/Common/Sync.h"
#include "Engine/Event/EventContext.h"
#include "Services/TimeEvent/TimeEvent.h"

namespace {

u64 g_sink;

void Count(const EventInfo* info, const void* payload) { g_sink += info->bytes + *static_cast<const u32*>(payload); }

// Posts a batch of KEYDOWN events, then takes them and dispatches each
// through a list of four handlers (the stepping thread's work per event).
void BM_QueueDispatch(benchmark::State& state) {
    const u32 batch = u32(state.range(0));
    CEventQueue queue;
    queue.SetDefaultSource(true);
    CEventDispatcher dispatcher;
    for (int i = 0; i < 4; ++i)
        dispatcher.Add(Event::KEYDOWN, Count, i);
    u32 payload[3] = {65, 0, 0};
    for (auto _ : state) {
        for (u32 i = 0; i < batch; ++i) {
            payload[1] = i;
            queue.Post(Event::KEYDOWN, sizeof payload, payload);
        }
        CEventQueueReader reader;
        queue.Take(&reader);
        u32 id, bytes, source;
        while (const void* p = reader.Next(&id, &bytes, &source))
            dispatcher.Dispatch(source ? EVENT_INFO_SOURCE : 0, id, bytes, p, nullptr);
        reader.Release();
    }
    benchmark::DoNotOptimize(g_sink);
    state.SetItemsProcessed(i64(state.iterations()) * batch);
}
BENCHMARK(BM_QueueDispatch)->Arg(64)->Arg(4096);

// ---------------------------------------------------------------------------
// Timer wake-up latency
// ---------------------------------------------------------------------------

constexpr float TIMER_DELAY = 0.005f;
CSyncEvent* g_fired;
std::atomic<bool> g_stop;
u64 g_lateSum;      // ns late, summed
u64 g_lateMax;
u64 g_fires;

void LatencyTimer(const EventInfo*, const void*) {
    // The context was queued to wake at tick W; the system tick (monotonic
    // milliseconds) reached W at W x 1,000,000 ns of the same clock.
    u64 now = TimeGetPerfCounter();
    u32 wake = EventGetContext()->readyNode.GetTime();
    u32 tickNow = u32(now / 1000000u);
    i64 lateNs = i64(now % 1000000u) + i64(i32(tickNow - wake)) * 1000000;
    u64 late = lateNs > 0 ? u64(lateNs) : 0;
    g_lateSum += late;
    if (late > g_lateMax)
        g_lateMax = late;
    ++g_fires;
    g_fired->Set();
    if (g_stop.load()) {
        EventShutdown();
        return;
    }
    EventTimerAdd(TIMER_DELAY, LatencyTimer, 0);
}

void LatencyCreate(const EventInfo*, const void*) {
    EventTimerAdd(TIMER_DELAY, LatencyTimer, 0);
}

// One iteration = one timer of 5 ms firing on a sleeping context. The figure
// that matters is the counter late_us: time between the due moment and the
// callback: from the moment the system tick reached the context's wake tick
// to the timer callback.
void BM_TimerWakeLatency(benchmark::State& state) {
    CSyncEvent fired(false, true);
    g_fired = &fired;
    g_stop = false;
    g_lateSum = g_lateMax = g_fires = 0;
    EventClearQuitting();
    EventContextCreate(LatencyCreate, 0, nullptr, nullptr, 0);
    for (auto _ : state)
        fired.Wait();
    g_stop = true;
    EventWaitForShutdown();
    state.counters["late_us_mean"] = g_fires ? double(g_lateSum) / double(g_fires) / 1000.0 : 0.0;
    state.counters["late_us_max"] = double(g_lateMax) / 1000.0;
}
BENCHMARK(BM_TimerWakeLatency)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ErrorStartup();
    PlatformInit();
    PropStartup();
    TimeEventRegisterPropSlot();
    EventStartup();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

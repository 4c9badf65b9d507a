/*
 * Drives the timer queue directly with hand-picked ticks, so no worker thread or real clock is
 * involved. Callbacks append what they receive to g_fired, and the tests compare that list with
 * the ticks passed to Add and FireDue. The list is shared, so each test that fires timers clears
 * it first.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "Engine/Event/EventTimer.h"
#include "Support/TestSupport.h"

namespace {

struct Fired {
    u32 param;
    float seconds;
    bool handledNull;
    u32 id;
};
std::vector<Fired> g_fired;
// Points at a local queue of the one test that uses AddsDue, so it is valid only while that test
// runs.
Event::CITimer* g_timers;

void Record(const EventInfo* info, const void* payload) {
    const EventTimerPayload* p = static_cast<const EventTimerPayload*>(payload);
    g_fired.push_back({p->param, p->seconds, info->handled == nullptr, info->id});
}
// Behaves like Record but has its own address, which lets the cancel test show that the function
// is matched as well as the parameter.
void Other(const EventInfo* info, const void* payload) { Record(info, payload); }
void AddsDue(const EventInfo* info, const void* payload) {
    Record(info, payload);
    g_timers->Add(1000, 0.0f, Record, 77);
}

}  // namespace

// Fractions of a millisecond are cut off: 0.0019 s is 1.9 ms and gives 1. Negative values and NaN
// give 0, and 3e6 s, or 3000000000 ms, is capped at 2147483647. The last case needs more than
// float precision, since a float product would round 2147483000 to 2147483008.
TEST(EventTimer, DelayConversionClampsWhatDoesNotFit) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float delay;
        u32 ms;
    } cases[] = {
        {0.0f, 0},        {0.25f, 250},     {0.0019f, 1},          {1.5f, 1500},
        {-1.0f, 0},       {-1e30f, 0},      {std::nanf(""), 0},    {-inf, 0},
        {3e6f, 2147483647u}, {1e30f, 2147483647u}, {inf, 2147483647u}, {2147483.0f, 2147483000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        EXPECT_EQ(Event::CITimer::DelayToMs(c.delay), c.ms);
    }
}

TEST(EventTimer, FiresInDueOrderWithSecondsSinceAdd) {
    Event::CITimer timers;
    g_fired.clear();
    timers.Add(1000, 0.5f, Record, 1);
    timers.Add(1000, 0.1f, Record, 2);
    timers.Add(1100, 0.0f, Record, 3);  // due 1100 too
    timers.Add(1000, 2.0f, Record, 4);
    u32 due = 0;
    ASSERT_EQ(timers.NextDue(&due), 1u);
    EXPECT_EQ(due, 1100u);
    timers.FireDue(1099);
    EXPECT_TRUE(g_fired.empty());
    // The due ticks are 1500, 1100, 1100 and 3000, so this call leaves only timer 4.
    timers.FireDue(1600);
    ASSERT_EQ(g_fired.size(), 3u);
    // 2 and 3 share the due tick; both fire in the same call, then 1.
    EXPECT_TRUE((g_fired[0].param == 2 && g_fired[1].param == 3) || (g_fired[0].param == 3 && g_fired[1].param == 2));
    EXPECT_EQ(g_fired[2].param, 1u);
    // Measured to the tick of the call, not the requested delay: 1600 - 1000 is 0.6 s although 0.5
    // s was asked for.
    EXPECT_FLOAT_EQ(g_fired[2].seconds, 0.6f);
    for (const Fired& f : g_fired) {
        EXPECT_TRUE(f.handledNull);
        EXPECT_EQ(f.id, EVENT_TIMER);
    }
    EXPECT_EQ(timers.Count(), 1u);
    timers.FireDue(3000);
    EXPECT_EQ(g_fired.size(), 4u);
    EXPECT_EQ(timers.NextDue(&due), 0u);
}

TEST(EventTimer, NegativeAndHugeDelaysBehave) {
    Event::CITimer timers;
    g_fired.clear();
    const u32 now = 0xfffffff0u;  // next to the wrap
    timers.Add(now, -1e30f, Record, 1);
    timers.Add(now, std::nanf(""), Record, 2);
    timers.Add(now, 1e30f, Record, 3);
    timers.FireDue(now);
    ASSERT_EQ(g_fired.size(), 2u);
    // The huge delay is still ahead a day later.
    timers.FireDue(now + 86400000u);
    EXPECT_EQ(g_fired.size(), 2u);
    timers.FireDue(now + 2147483647u);
    EXPECT_EQ(g_fired.size(), 3u);
}

TEST(EventTimer, CancelTakesOneOfTwoMatching) {
    Event::CITimer timers;
    g_fired.clear();
    timers.Add(0, 0.01f, Record, 5);
    timers.Add(0, 0.02f, Record, 5);
    timers.Add(0, 0.03f, Other, 5);
    timers.Add(0, 0.04f, Record, 6);
    // Two timers match both function and parameter, but one call removes just one of them; the
    // checks leave open which.
    timers.Cancel(Record, 5);
    EXPECT_EQ(timers.Count(), 3u);
    timers.Cancel(Record, 42);  // nothing matches
    EXPECT_EQ(timers.Count(), 3u);
    timers.FireDue(100);
    ASSERT_EQ(g_fired.size(), 3u);
    u32 fives = 0;
    for (const Fired& f : g_fired)
        fives += f.param == 5;
    EXPECT_EQ(fives, 2u);  // one Record(5) and Other(5)
}

TEST(EventTimer, TimerAddedByACallbackAndAlreadyDueFiresInTheSameCall) {
    Event::CITimer timers;
    g_timers = &timers;
    g_fired.clear();
    timers.Add(1000, 0.0f, AddsDue, 1);
    // The callback adds a timer due at 1000, the tick being fired, so FireDue has to look at the
    // queue again after a callback returns.
    timers.FireDue(1000);
    ASSERT_EQ(g_fired.size(), 2u);
    EXPECT_EQ(g_fired[1].param, 77u);
    EXPECT_EQ(timers.Count(), 0u);
}

TEST(EventTimer, DestroyFreesWithoutCalling) {
    Event::CITimer timers;
    g_fired.clear();
    timers.Add(0, 0.0f, Record, 1);
    timers.Destroy();
    // The timer was due at tick 0, so it would fire here had Destroy left it queued.
    timers.FireDue(10);
    EXPECT_TRUE(g_fired.empty());
}

#include "Services/TimeEvent/TimeEvent.h"

#include <ctime>
#include <thread>

#include "Core/Basics/Time.h"
#include "Core/Common/Prop.h"
#include "Support/TestSupport.h"

namespace {

u32 MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u32(u64(ts.tv_sec) * 1000u + u64(ts.tv_nsec) / 1000000u);
}

// A property set made current on this thread, with the clock record the
// registered slot callback gives it.
class TimeEventTest : public testing::Test {
protected:
    void SetUp() override {
        PropStartup();
        TimeEventRegisterPropSlot();
        m_context = PropContextCreate(0);
        PropContextSet(m_context);
    }
    void TearDown() override {
        if (TimeEventGetState() == TIME_EVENT_STATE_STARTED)
            TimeEventStop();
        PropContextSet(nullptr);
        PropContextDestroy(m_context);
    }
    const TimeEventClock* Clock() const {
        return static_cast<const TimeEventClock*>(m_context->slots[PROP_SLOT_TIME]);
    }
    PropContext* m_context = nullptr;
};

constexpr u64 START_TIME = 133000000000000000ull;  // a file time in 2022

TEST_F(TimeEventTest, EveryNewSetOwnsAZeroedRecordTheDefaultSetNone) {
    ASSERT_NE(Clock(), nullptr);
    EXPECT_EQ(Clock()->realTime, 0u);
    EXPECT_EQ(Clock()->tick, 0u);
    PropContext* other = PropContextCreate(0);
    EXPECT_NE(other->slots[PROP_SLOT_TIME], nullptr);
    EXPECT_NE(other->slots[PROP_SLOT_TIME], m_context->slots[PROP_SLOT_TIME]);
    PropContextDestroy(other);
    PropContextSet(nullptr);
    EXPECT_EQ(PropGet(PROP_SLOT_TIME), nullptr);
    PropContextSet(m_context);
}

TEST_F(TimeEventTest, AdvanceAddsExactlyItsMilliseconds) {
    TimeEventSet(START_TIME, 1000);
    EXPECT_EQ(TimeEventAdvance(16), 1016u);
    EXPECT_EQ(Clock()->realTime, START_TIME + 160000u);
    EXPECT_EQ(Clock()->tick, 1016u);
    EXPECT_EQ(TimeEventAdvance(0), 1016u);
    EXPECT_EQ(TimeEventAdvance(600000), 601016u);
    EXPECT_EQ(Clock()->realTime, START_TIME + 160000u + 6000000000ull);
}

TEST_F(TimeEventTest, TickWrapsTimeDoesNot) {
    TimeEventSet(START_TIME, 0xfffffff0u);
    EXPECT_EQ(TimeEventAdvance(0x20), 0x10u);
    EXPECT_EQ(Clock()->realTime, START_TIME + 0x20u * 10000u);
    // The largest step: 2^32 - 1 ms in 100 ns units does not wrap 64 bits.
    EXPECT_EQ(TimeEventAdvance(0xffffffffu), 0xfu);
    EXPECT_EQ(Clock()->realTime, START_TIME + 0x20u * 10000u + 0xffffffffull * 10000u);
}

TEST_F(TimeEventTest, CoreClockReadsTheContextClockWhileStarted) {
    TimeEventSet(START_TIME, 5000);
    TimeEventStart();
    EXPECT_EQ(TimeEventGetState(), TIME_EVENT_STATE_STARTED);
    EXPECT_EQ(TimeGetMs(), 5000u);
    EXPECT_EQ(TimeGetFileTime(), START_TIME);
    // Stands still between steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(TimeGetMs(), 5000u);
    TimeEventAdvance(40);
    EXPECT_EQ(TimeGetMs(), 5040u);
    EXPECT_EQ(TimeGetFileTime(), START_TIME + 400000u);

    // A thread without a current set reads the system clocks.
    u32 before = 0, seen = 0, after = 0;
    u64 fileBefore = 0, fileSeen = 0, fileAfter = 0;
    std::thread([&] {
        before = MonotonicMs();
        fileBefore = TimeGetSystemFileTime();
        seen = TimeGetMs();
        fileSeen = TimeGetFileTime();
        after = MonotonicMs();
        fileAfter = TimeGetSystemFileTime();
    }).join();
    EXPECT_FALSE(TimeMsBefore(seen, before));
    EXPECT_FALSE(TimeMsBefore(after, seen));
    EXPECT_GE(fileSeen, fileBefore);
    EXPECT_LE(fileSeen, fileAfter);

    TimeEventStop();
    EXPECT_EQ(TimeEventGetState(), TIME_EVENT_STATE_STOPPED);
    // Stopped: the context's clock is no longer what the Core clock reads.
    u32 now = MonotonicMs();
    u32 read = TimeGetMs();
    EXPECT_FALSE(TimeMsBefore(read, now));
    EXPECT_GT(TimeGetFileTime(), START_TIME);
}

TEST_F(TimeEventTest, NotStartedTheCallbacksReadTheSystemClocks) {
    TimeEventSet(START_TIME, 7);
    u32 before = MonotonicMs();
    u32 read = TimeEventMs();
    EXPECT_FALSE(TimeMsBefore(read, before));
    EXPECT_NE(TimeEventFileTime(), START_TIME);
}

// A context whose clock is not set yet (its INIT handlers run before the
// creation payload sets it) reads the system clocks instead of failing a
// check that would end the process.
TEST_F(TimeEventTest, UnsetClockReadsTheSystemClocks) {
    TimeEventStart();
    u32 before = MonotonicMs();
    u32 read = TimeGetMs();
    u32 after = MonotonicMs();
    EXPECT_FALSE(TimeMsBefore(read, before));
    EXPECT_FALSE(TimeMsBefore(after, read));
    EXPECT_GT(TimeGetFileTime(), START_TIME);
    TimeEventStop();
}

TEST_F(TimeEventTest, ContractChecks) {
    EXPECT_ENGINE_ASSERT(TimeEventSet(0, 1), "realTime file=");
    EXPECT_ENGINE_ASSERT(TimeEventAdvance(1), "context->realTime");
    TimeEventSet(START_TIME, 1);
    EXPECT_ENGINE_ASSERT(TimeEventSet(START_TIME, 1), "!context->realTime");
    // The default set has no clock record.
    PropContextSet(nullptr);
    EXPECT_ENGINE_ASSERT(TimeEventAdvance(1), "context file=");
    PropContextSet(m_context);
}

}  // namespace

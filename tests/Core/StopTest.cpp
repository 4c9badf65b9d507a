// The stop's own wait: it sleeps until its deadline on the monotonic clock,
// and a stop asked for before or during it ends it at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "Core/Common/Stop.h"

namespace {

timespec AfterSeconds(double seconds) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const long long ns = (long long)t.tv_nsec + (long long)(seconds * 1e9);
    t.tv_sec += time_t(ns / 1000000000);
    t.tv_nsec = long(ns % 1000000000);
    return t;
}

bool Reached(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

struct StopWait : ::testing::Test {
    void SetUp() override { StopResetForTest(); }
    void TearDown() override { StopResetForTest(); }
};

TEST_F(StopWait, WithoutAStopItSleepsToItsDeadline) {
    for (double seconds : {-1.0, 0.0, 0.02}) {
        const timespec deadline = AfterSeconds(seconds);
        EXPECT_FALSE(StopWaitUntil(deadline)) << seconds;
        EXPECT_TRUE(Reached(deadline)) << seconds;
    }
}

TEST_F(StopWait, AStopPendingAlreadyEndsItAtOnce) {
    StopRequest(SIGTERM);
    // Ten minutes away: a wait that slept would outlast the test's guard.
    EXPECT_TRUE(StopWaitUntil(AfterSeconds(600)));
}

// A wait begun after a stop (an atexit function's sleep) ends only at a later
// stop; the sleep in milliseconds is the same wait.
TEST_F(StopWait, AWaitFromAnEpochIgnoresTheStopsBeforeIt) {
    StopRequest(SIGTERM);
    const u32 epoch = StopEpoch();
    const timespec deadline = AfterSeconds(0.02);
    EXPECT_FALSE(StopWaitUntil(deadline, epoch));
    EXPECT_TRUE(Reached(deadline));
    EXPECT_TRUE(StopSleepMs(20, epoch));
    EXPECT_FALSE(StopSleepMs(600000, epoch - 1));  // a stop after that epoch is there already
    auto ended = std::make_shared<std::promise<bool>>();
    std::future<bool> result = ended->get_future();
    std::thread sleeper([ended, epoch] { ended->set_value(StopSleepMs(600000, epoch)); });
    StopRequest(SIGINT);
    const bool woke = result.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    if (!woke) {
        sleeper.detach();
        FAIL() << "the second stop did not end the sleep";
    }
    sleeper.join();
    EXPECT_FALSE(result.get());
}

// A stop while another thread sleeps wakes it, however the two meet: the
// waiter may have begun to sleep, or be about to, when the stop comes.
TEST_F(StopWait, AStopWakesAThreadAsleepInIt) {
    for (int round = 0; round < 50; ++round) {
        StopResetForTest();
        auto ended = std::make_shared<std::promise<bool>>();  // outlives a waiter left behind
        std::future<bool> result = ended->get_future();
        std::thread waiter([ended] { ended->set_value(StopWaitUntil(AfterSeconds(600))); });
        if (round % 2) std::this_thread::yield();
        StopRequest(SIGINT);
        // A guard far beyond any scheduling delay; without the wake the
        // waiter sleeps its ten minutes.
        const bool woke = result.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        if (!woke) {
            waiter.detach();
            FAIL() << "round " << round << ": the stop did not end the wait";
        }
        waiter.join();
        EXPECT_TRUE(result.get()) << round;
    }
}

}  // namespace

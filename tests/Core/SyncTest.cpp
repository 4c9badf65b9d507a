/*
 * Checks the lock, event and atomic primitives of Core/Common/Sync.h. The exclusion tests let
 * several threads update a plain counter under one lock and compare the total after joining them,
 * so a lost update shows as a smaller sum. The event tests cover time-outs, both reset modes,
 * closing and shared references. The atomic tests check return values, wrap-around and carries
 * between the halves of a 64-bit value.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "Core/Common/Sync.h"
#include "Support/TestSupport.h"

TEST(Sync, CritSectIsRecursiveAndExcludesOtherThreads) {
    CCritSect lock;
    lock.Enter();
    lock.Enter();  // the same thread enters again
    std::atomic<bool> otherGotIn{false};
    // TryEnter keeps this thread from blocking: the main thread holds the lock until after the
    // join, so a blocking Enter here would deadlock.
    std::thread other([&] {
        otherGotIn = lock.TryEnter();
        if (otherGotIn)
            lock.Leave();
    });
    other.join();
    EXPECT_FALSE(otherGotIn);
    // Two Enter calls need two Leave calls; with only one, the threads below could never take the
    // lock.
    lock.Leave();
    lock.Leave();

    u32 counter = 0;  // plain: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                CCritSectLock hold(lock);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000u);
}

// Threads take one spin lock many times over for a plain counter, some of
// them holding it across a yield, so that waiters spin and give up their
// time slices; no increment is lost.
TEST(Sync, SpinLockExcludesOtherThreads) {
    static CSpinLock lock;
    u32 counter = 0;  // plain: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                CSpinLockHold hold(lock);
                // The read and the write are kept apart so that thread 0 can yield between them.
                // If the lock let another thread in there, its increments would be overwritten by
                // seen + 1.
                const u32 seen = counter;
                if (t == 0 && i % 1000 == 0)
                    std::this_thread::yield();
                counter = seen + 1;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 120000u);
}

TEST(Sync, ManualResetEventStaysSignalledUntilReset) {
    // The first argument is the initial state, the second selects auto-reset.
    CSyncEvent event(false, false);
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.Wait(5));  // time-out
    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait());
    EXPECT_TRUE(event.Reset());
    EXPECT_FALSE(event.Wait(0));

    CSyncEvent initially(true, false);
    EXPECT_TRUE(initially.Wait(0));
}

TEST(Sync, AutoResetEventReleasesOneWait) {
    CSyncEvent event(false, true);
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
}

TEST(Sync, EventSetFromAnotherThreadReleasesAnInfiniteWait) {
    CSyncEvent event(false, true);
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = event.Wait(); });
    // Set may come before the waiter blocks; the event then stays signalled until that wait
    // consumes it, so both orders pass.
    event.Set();
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST(Sync, ClosedEventFailsEveryOperationAndReleasesWaiters) {
    CSyncEvent event(false, false);
    // Starts at -1 so that 0 can only mean that Wait returned false.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = event.Wait() ? 1 : 0; });
    EXPECT_TRUE(event.Close());
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(event.Close());
    EXPECT_FALSE(event.Set());
    EXPECT_FALSE(event.Reset());
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.IsOpen());
}

TEST(Sync, SharedEventOutlivesTheFirstClose) {
    CSharedEvent* event = CSharedEvent::Create(false, false);
    CSharedEvent* copy = event->Duplicate();
    event->Set();
    event->Close();
    EXPECT_TRUE(copy->Wait(0));  // still valid: the copy holds a reference
    copy->Close();
}

TEST(Sync, AtomicsReturnTheDocumentedValue) {
    volatile i32 v = 5;
    EXPECT_EQ(AtomicAdd(&v, 3), 5);  // before
    EXPECT_EQ(v, 8);
    EXPECT_EQ(AtomicIncrement(&v), 9);  // after
    EXPECT_EQ(AtomicDecrement(&v), 8);
    EXPECT_EQ(AtomicExchange(&v, -2), 8);
    EXPECT_EQ(v, -2);

    volatile u32 u = 0;
    EXPECT_EQ(AtomicDecrement(&u), 0xffffffffu);
    EXPECT_EQ(AtomicAdd(&u, 2), 0xffffffffu);
    EXPECT_EQ(u, 1u);

    struct Case {
        u64 start;
        i32 add32;
        u64 after;
    } cases[] = {
        {0xffffffffull, 1, 0x100000000ull},  // carry into the high half
        {0x100000000ull, -1, 0xffffffffull},
        {0, -1, 0xffffffffffffffffull},
    };
    for (const Case& c : cases) {
        volatile u64 w = c.start;
        // A negative add32 is sign-extended: 0x100000000 plus -1 borrows from the high half and
        // gives 0xffffffff.
        EXPECT_EQ(AtomicAdd64(&w, c.add32), c.start);
        EXPECT_EQ(w, c.after);
    }
    volatile u64 w = 0x00000001ffffffffull;
    // The addend comes as low and high halves, here 0x200000001; the low half wraps to 0 and
    // carries, so the high half becomes 1 + 2 + 1 = 4.
    EXPECT_EQ(AtomicAdd64(&w, 1u, 2u), 0x00000001ffffffffull);
    EXPECT_EQ(w, 0x0000000400000000ull);
}

TEST(Sync, AtomicAdd64IsAtomicAcrossThreads) {
    volatile u64 total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                AtomicAdd64(&total, 0x10000u, 1u);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(total, 40000ull * 0x100010000ull);
}

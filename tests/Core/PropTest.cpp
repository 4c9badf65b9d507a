/*
 * Checks the slot contexts of Prop: which context a get or set reaches, when create and destroy
 * callbacks run, and what startup and shutdown leave behind. The callbacks append short marks to
 * g_log, and the tests compare the whole string, so order, repeats and omissions all show.
 * Addresses inside g_token serve as slot values. The current context belongs to a thread, while
 * the callbacks and the default context are shared, so the fixture installs and removes them
 * around each test.
 */
#include "Core/Common/Prop.h"
#include "Core/Common/Random.h"
#include "Support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Slots 0, 2 and 4 belong to the random generator, the time source and the
// event context; the tests borrow them and free slots, then put the
// generator's registration back.
std::string g_log;
// The contents are never read; the distinct addresses are what matters, with element n usually
// standing for the value of slot n.
int g_token[PROP_SLOTS];

void* Create0() { g_log += "c0 "; return &g_token[0]; }
void* Create2() { g_log += "c2 "; return &g_token[2]; }
void* Create4() {
    // Runs with the new context current: sees the values created before it.
    g_log += "c4 ";
    if (PropGet(2) == &g_token[2] && PropGet(0) == &g_token[0])
        g_log += "(sees 0,2) ";
    // Slot 9 has no create callback, so its value can come from here alone. That lets the tests
    // check that a set inside a callback lands in the context being built.
    PropSet(9, &g_token[9]);
    return &g_token[4];
}
// A question mark in the log means the callback was handed a pointer other than the one stored in
// its slot.
void Destroy0(void* v) { g_log += v == &g_token[0] ? "d0 " : "d0? "; }
void Destroy2(void* v) { g_log += v == &g_token[2] ? "d2 " : "d2? "; }
void Destroy4(void* v) {
    // Runs with the destroyed context current.
    g_log += v == &g_token[4] ? "d4 " : "d4? ";
    if (PropGet(9) == &g_token[9])
        g_log += "(sees 9) ";
}
void Destroy9(void*) { g_log += "d9 "; }

class PropTest : public testing::Test {
protected:
    void SetUp() override {
        // PropStartup comes first, since the registrations below need Prop running. RandomStartup
        // precedes Create0 and Destroy0, so that these are the callbacks left in slot 0.
        PropStartup();
        RandomStartup();
        g_log.clear();
        PropSetCreateCallback(0, Create0);
        PropSetCreateCallback(2, Create2);
        PropSetCreateCallback(4, Create4);
        PropSetDestroyCallback(0, Destroy0);
        PropSetDestroyCallback(2, Destroy2);
        PropSetDestroyCallback(4, Destroy4);
        PropSetDestroyCallback(9, Destroy9);
    }
    void TearDown() override {
        // Detaches whatever context a test left current, so the next test begins on the default
        // one. Slot 0 is missing from the loop because RandomRegisterPropSlot takes it over again.
        PropContextSet(nullptr);
        for (u32 slot : {2u, 4u, 9u}) {
            PropSetCreateCallback(slot, nullptr);
            PropSetDestroyCallback(slot, nullptr);
        }
        RandomRegisterPropSlot();
    }
};

}  // namespace

TEST_F(PropTest, CreateRunsTheCallbacksInSlotOrderInTheNewContext) {
    // Made without callbacks, so its slots start null and any write that leaked out of the
    // creation below would show in slot 9.
    PropContext* outer = PropContextCreate(PROP_CONTEXT_NO_CREATE);
    PropContextSet(outer);
    g_log.clear();

    PropContext* context = PropContextCreate(0);
    EXPECT_EQ(g_log, "c0 c2 c4 (sees 0,2) ");
    EXPECT_EQ(context->flags, 1u);
    EXPECT_EQ(context->slots[0], &g_token[0]);
    EXPECT_EQ(context->slots[2], &g_token[2]);
    EXPECT_EQ(context->slots[4], &g_token[4]);
    EXPECT_EQ(context->slots[9], &g_token[9]);  // set by a callback into the new context
    EXPECT_EQ(context->slots[1], nullptr);
    // The caller's current context is back and untouched.
    EXPECT_EQ(PropContextGet(), outer);
    EXPECT_EQ(outer->slots[9], nullptr);

    PropContextDestroy(context);
    EXPECT_EQ(PropContextGet(), outer);
    PropContextDestroy(outer);
}

TEST_F(PropTest, CreateFlags) {
    PropContext* plain = PropContextCreate(PROP_CONTEXT_NO_CREATE);
    for (void* slot : plain->slots)
        EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(plain->flags, 1u);
    EXPECT_EQ(g_log, "");

    // The default flag turns the flags value from 1 to 0. PropIsDefault then answers true for this
    // context as well, although it is separate from the real default one.
    PropContext* defaultLike = PropContextCreate(PROP_CONTEXT_DEFAULT | PROP_CONTEXT_NO_CREATE);
    EXPECT_EQ(defaultLike->flags, 0u);

    EXPECT_TRUE(PropIsDefault());  // no current context: the default one
    PropContextSet(plain);
    EXPECT_FALSE(PropIsDefault());
    PropContextSet(defaultLike);
    EXPECT_TRUE(PropIsDefault());
    PropContextSet(nullptr);

    PropContextDestroy(plain);
    PropContextDestroy(defaultLike);
    EXPECT_EQ(g_log, "");  // null slots run no destroy callback
}

TEST_F(PropTest, DestroyRunsCallbacksBackwardsAndSkipsNullSlots) {
    PropContext* context = PropContextCreate(0);
    // Creation filled slots 0, 2, 4 and 9. With slot 2 emptied, destruction goes 9, 4, 0. Destroy4
    // still finds the value of slot 9, so a slot stays readable after its own destroy callback has
    // run.
    context->slots[2] = nullptr;
    g_log.clear();
    PropContextDestroy(context);
    EXPECT_EQ(g_log, "d9 d4 (sees 9) d0 ");
}

TEST_F(PropTest, DestroyingTheCurrentContextLeavesNone) {
    PropContext* context = PropContextCreate(PROP_CONTEXT_NO_CREATE);
    PropContextSet(context);
    PropSet(12, &g_token[12]);
    EXPECT_EQ(PropGet(12), &g_token[12]);
    EXPECT_EQ(GetContextSafe(), context);

    PropContextDestroy(context);
    EXPECT_EQ(PropContextGet(), nullptr);
    // With no current context, GetContextSafe falls back to the default one, and PropGet reads
    // there. The value put in slot 12 went away with the destroyed context.
    EXPECT_NE(GetContextSafe(), nullptr);
    EXPECT_EQ(PropGet(12), nullptr);  // the default context's slot
    EXPECT_EQ(PropGet(PROP_SLOT_RANDOM), GetContextSafe()->slots[PROP_SLOT_RANDOM]);
}

TEST_F(PropTest, ThreadsWithoutAContextShareTheDefaultOne) {
    PropContext* mine = PropContextCreate(PROP_CONTEXT_NO_CREATE);
    PropContextSet(mine);
    PropSet(13, &g_token[13]);

    // Both start as non-null values, so the nulls checked after the join must have been written by
    // the thread.
    void* seenByOther = &g_token[0];
    PropContext* otherCurrent = mine;
    std::thread other([&] {
        otherCurrent = PropContextGet();  // a new thread starts without a context
        seenByOther = PropGet(13);
        PropSet(14, &g_token[14]);       // goes to the default context
    });
    other.join();
    EXPECT_EQ(otherCurrent, nullptr);
    EXPECT_EQ(seenByOther, nullptr);
    EXPECT_EQ(PropGet(14), nullptr);  // not in this thread's own context

    PropContextSet(nullptr);
    EXPECT_EQ(PropGet(14), &g_token[14]);
    // The default context outlives this test, so the slot is emptied again.
    PropSet(14, nullptr);
    PropContextDestroy(mine);
}

TEST_F(PropTest, EachThreadHasItsOwnCurrentContext) {
    void* seen[2] = {};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([i, &seen] {
            PropContext* context = PropContextCreate(PROP_CONTEXT_NO_CREATE);
            PropContextSet(context);
            for (int n = 0; n < 1000; ++n) {
                // Both threads write the same slot number and yield before reading it back, which
                // gives the other a chance to interfere. On a mismatch the thread returns early,
                // its seen entry stays null and the checks below fail.
                PropSet(15, &g_token[i]);
                std::this_thread::yield();
                if (PropGet(15) != &g_token[i])
                    return;
            }
            seen[i] = PropGet(15);
            PropContextDestroy(context);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(seen[0], &g_token[0]);
    EXPECT_EQ(seen[1], &g_token[1]);
}

// A barred context answers reads with null but asserts on writes.
TEST_F(PropTest, BarredContext) {
    PropContextSet(PROP_CONTEXT_BARRED);
    EXPECT_EQ(PropGet(0), nullptr);
    PropContextSet(nullptr);
    EXPECT_ENGINE_ASSERT(
        {
            PropContextSet(PROP_CONTEXT_BARRED);
            PropSet(3, &g_token[3]);
        },
        " file=.*Prop\\.cpp");
}

// PROP_SLOTS is the first slot number out of range, so it tests the edge of the bound. The default
// context may not be destroyed through PropContextDestroy, and even asking for the current context
// asserts once Prop is shut down.
TEST_F(PropTest, ContractChecks) {
    EXPECT_ENGINE_ASSERT(PropContextDestroy(GetContextSafe()), "context != GetContextSafe\\(\\)");
    EXPECT_ENGINE_ASSERT(PropGet(PROP_SLOTS), "slot < PROP_SLOTS");
    EXPECT_ENGINE_ASSERT(PropSet(PROP_SLOTS, nullptr), "slot < PROP_SLOTS");
    EXPECT_ENGINE_ASSERT(PropSetCreateCallback(PROP_SLOTS, nullptr), "slot < PROP_SLOTS");
    EXPECT_ENGINE_ASSERT(PropSetDestroyCallback(100, nullptr), "slot < PROP_SLOTS");
    EXPECT_ENGINE_ASSERT(
        {
            PropShutdown();
            PropContextGet();
        },
        "s_tlsIndex != \\(DWORD\\) -1");
}

TEST_F(PropTest, VerifyReportsTheMessage) {
    PropContext* context = PropContextCreate(PROP_CONTEXT_NO_CREATE);
    PropContextSet(context);
    PropContextVerify(u"fine", context);  // no report
    // The expected text has a question mark where the message has an accented letter, so the
    // report replaces characters it cannot carry in narrow text.
    EXPECT_ENGINE_ASSERT(PropContextVerify(u"Wrong context \u00e9 here", nullptr), "Wrong context \\? here");
    PropContextSet(nullptr);
    PropContextDestroy(context);
}

TEST_F(PropTest, ShutdownDestroysTheDefaultSlotsOnce) {
    // Runs in a child process, as it takes Prop down. The log goes to stderr, where EXPECT_EXIT
    // looks for its pattern. One "d9 " is expected: the first shutdown destroys the default slot,
    // the second adds nothing, and the context destroyed after the restart has a value but no
    // callback.
    EXPECT_EXIT(
        {
            PropContextSet(nullptr);
            PropSet(9, &g_token[9]);
            RandomShutdown();  // the generator leaves slot 0 first
            PropShutdown();
            PropShutdown();  // a repeat does nothing
            PropStartup();
            // The destroy callback of slot 9 was cleared by the shutdown.
            PropContext* c = PropContextCreate(PROP_CONTEXT_NO_CREATE);
            c->slots[9] = &g_token[9];
            PropContextDestroy(c);
            std::fprintf(stderr, "log=%s\n", g_log.c_str());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "log=d9 \n");
    // Shutdown also requires that the calling thread is on the default context.
    EXPECT_ENGINE_ASSERT(
        {
            PropContextSet(PropContextCreate(PROP_CONTEXT_NO_CREATE));
            PropShutdown();
        },
        "context == &s_defaultContext");
}

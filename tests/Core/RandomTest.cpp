/*
 * Compares the random generator with a second implementation of the same recurrence, then checks
 * its floats, ranges and per-context streams. RefStep gives the expected sequence, and StateBefore
 * runs it backwards to place a generator just ahead of a chosen output. The RandomGen tests use
 * the class alone; the RandomTest ones go through the Prop slot that holds each context's
 * generator. Exact values depend on how many numbers were drawn since the last seeding, so the
 * order of calls within a test matters.
 */
#include "Core/Common/Prop.h"
#include "Core/Common/Random.h"
#include "Support/TestSupport.h"

#include <cmath>
#include <thread>
#include <vector>

namespace {

// The generator written independently: Schrage's form in signed 64-bit
// arithmetic, with the system's rule of adding 2^31 to a negative value and
// replacing 0 by the default start value.
u32 RefStep(u32 state) {
    // 44488 and 3399 are the quotient and remainder of 2147483647 / 48271. State 2147483646 splits
    // into 48271 * 44488 + 3398, so t is 48271 * 3398 - 3399 * 48271 = -48271, and adding 2^31
    // gives 2147435377.
    i64 t = 48271 * i64(state % 44488) - 3399 * i64(state / 44488);
    if (t < 0)
        t += i64(1) << 31;
    if (t == 0)
        t = 123459876;
    return u32(t);
}

std::vector<u32> RefSequence(u32 startValue, int count) {
    std::vector<u32> out;
    // A start of 0 is swapped before the first step. Left to RefStep, it would put 123459876
    // itself at the head of the sequence and shift everything by one.
    u32 s = startValue ? startValue : 123459876;
    for (int i = 0; i < count; ++i)
        out.push_back(s = RefStep(s));
    return out;
}

// A state whose next value is `target` (for the float boundaries).
u32 StateBefore(u32 target) {
    // The modulus is prime, so raising 48271 to m - 2 gives its inverse, and multiplying by that
    // undoes a step. Factors stay below 2^31, so the products fit in 64 bits.
    const u64 m = 2147483647;
    u64 inv = 1, base = 48271, e = m - 2;  // 48271^(m-2) mod m
    while (e) {
        if (e & 1)
            inv = inv * base % m;
        base = base * base % m;
        e >>= 1;
    }
    // A step that went negative gives one more than the true remainder, because 2^31 is m + 1. So
    // the target may stem from remainder target or target - 1; running RefStep on each candidate
    // decides.
    for (u64 t : {u64(target), u64(target) - 1}) {
        u32 s = u32(t * inv % m);
        if (RefStep(s) == target)
            return s;
    }
    ADD_FAILURE() << "no state before " << target;
    return 1;
}

class RandomTest : public testing::Test {
protected:
    void SetUp() override {
        PropStartup();
        RandomStartup();
        // Puts the generator's own callbacks in its slot, so that PropContextCreate(0) makes a
        // generator for each context.
        RandomRegisterPropSlot();
    }
    void TearDown() override { PropContextSet(nullptr); }
};

}  // namespace

TEST(RandomGen, KnownValues) {
    RandomGen gen;
    EXPECT_EQ(gen.Seed(1), 1u);
    EXPECT_EQ(gen.Next(), 48271u);

    EXPECT_EQ(gen.Seed(0), 123459876u);
    EXPECT_EQ(gen.m_seed, 123459876u);
    const u32 first[5] = {264553971, 1346969079, 182032190, 1520243613, 2015741486};
    for (u32 v : first)
        EXPECT_EQ(gen.Next(), v);

    // The step that goes negative adds 2^31, not the modulus.
    EXPECT_EQ(RandomGen::Step(2147483646u), 2147483648u - 48271u);
    // From 2^31 - 1 the step gives 0, which is replaced by the default start value.
    EXPECT_EQ(RandomGen::Step(2147483647u), 123459876u);
    EXPECT_EQ(RandomGen::Step(0), 123459876u);
}

TEST(RandomGen, MatchesTheReferenceOverALongRun) {
    // Covers the replaced start value, both ends of the modulus, and a start above 2^31, which
    // must be taken as unsigned.
    for (u32 startValue : {0u, 1u, 123459876u, 2147483646u, 2147483647u, 0xdeadbeefu}) {
        RandomGen gen;
        gen.Seed(startValue);
        std::vector<u32> ref = RefSequence(startValue, 100000);
        for (size_t i = 0; i < ref.size(); ++i)
            ASSERT_EQ(gen.Next(), ref[i]) << "start " << startValue << " step " << i;
    }
}

TEST(RandomGen, SeedZeroIsTheDefaultSeedAndResetRestarts) {
    RandomGen a, b;
    a.Seed(0);
    b.Seed(123459876);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(a.Next(), b.Next());
    // Reset goes back to the start value after 1000 draws. Advance then passes over 264553971,
    // leaving the second known value as the next.
    a.Reset();
    a.Advance();
    EXPECT_EQ(a.Next(), 1346969079u);
}

TEST(RandomGen, FloatBoundaries) {
    RandomGen gen;
    gen.Seed(1);

    // NextFloat never reaches 1.0.
    gen.m_state = StateBefore(2147483647u);
    float f = gen.NextFloat();
    EXPECT_LT(f, 1.0f);
    // The factor is (2^21 - 1) / 2^52. The largest state, 2^31 - 1, therefore gives about 1 -
    // 2^-21, far enough below 1 that rounding to float cannot reach it.
    EXPECT_EQ(f, 0.99999952316284f);
    gen.m_state = StateBefore(1);
    EXPECT_EQ(gen.NextFloat(), float(double((1 << 21) - 1) / 4503599627370496.0));

    // NextFloatInclusive gives 1.0 for the 64 largest states only.
    gen.m_state = StateBefore(2147483584u);
    EXPECT_EQ(gen.NextFloatInclusive(), 1.0f);
    gen.m_state = StateBefore(2147483583u);
    EXPECT_LT(gen.NextFloatInclusive(), 1.0f);
    gen.m_state = StateBefore(2147483647u);
    EXPECT_EQ(gen.NextFloatInclusive(), 1.0f);
    gen.m_state = StateBefore(1073741824u);
    EXPECT_EQ(gen.NextFloatInclusive(), 0.5f);

    gen.Seed(0);
    for (int i = 0; i < 100000; ++i) {
        float x = gen.NextFloat();
        ASSERT_GE(x, 0.0f);
        ASSERT_LT(x, 1.0f);
    }
}

TEST(RandomGen, RangeInclusive) {
    RandomGen gen;
    gen.Seed(0);
    bool seen[7] = {};
    for (int i = 0; i < 1000; ++i) {
        u32 v = gen.NextRangeInclusive(10, 16);
        ASSERT_GE(v, 10u);
        ASSERT_LE(v, 16u);
        seen[v - 10] = true;
    }
    for (bool s : seen)
        EXPECT_TRUE(s);

    gen.Seed(0);
    EXPECT_EQ(gen.NextRangeInclusive(5, 5), 5u);
    // The whole 32-bit span has no divisor: the value is a + Next.
    gen.Seed(0);
    // The count b - a + 1 wraps to 0 here, and also for 3 and 2 below, where the bounds are
    // reversed. Each call takes one draw, so the second uses 1346969079.
    EXPECT_EQ(gen.NextRangeInclusive(0, 0xffffffffu), 264553971u);
    EXPECT_EQ(gen.NextRangeInclusive(3, 2), 3u + 1346969079u);
}

TEST_F(RandomTest, FreshContextGivesTheDefaultSequence) {
    std::vector<u32> ref = RefSequence(0, 20);

    PropContext* context = PropContextCreate(0);
    PropContextSet(context);
    for (u32 v : ref)  // unseeded: the create callback seeded it with 0
        ASSERT_EQ(RandomNext(), v);
    EXPECT_EQ(RandomSeed(0), 123459876u);
    for (u32 v : ref)
        ASSERT_EQ(RandomNext(), v);

    // A second context has its own stream.
    RandomSeed(0);
    EXPECT_EQ(RandomNext(), ref[0]);
    PropContext* other = PropContextCreate(0);
    PropContextSet(other);
    // The other context starts from the beginning although one number was already drawn in the
    // first; going back then continues there with the second number.
    EXPECT_EQ(RandomNext(), ref[0]);
    PropContextSet(context);
    EXPECT_EQ(RandomNext(), ref[1]);

    PropContextSet(nullptr);
    PropContextDestroy(other);
    PropContextDestroy(context);
}

TEST_F(RandomTest, ThreadWithoutAContextUsesTheDefaultGenerator) {
    ASSERT_EQ(PropContextGet(), nullptr);
    RandomGen* def = static_cast<RandomGen*>(PropGet(PROP_SLOT_RANDOM));
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(RandomGetContextGen(), def);

    u32 fromThread = 0;
    u32 before = def->m_state;
    std::thread t([&] { fromThread = RandomNext(); });
    t.join();
    // The thread draws from the same generator as this one: its number is one step past the saved
    // state. The state is read again after the join, so the two threads do not touch it at once.
    EXPECT_EQ(fromThread, RefStep(before));
    EXPECT_EQ(def->m_state, fromThread);

    // Destroying a context that holds the default generator leaves it alive.
    PropContext* context = PropContextCreate(PROP_CONTEXT_NO_CREATE);
    // Two contexts now hold the same generator. The draw at the end checks that it is still usable
    // after one of them is gone.
    context->slots[PROP_SLOT_RANDOM] = def;
    PropContextDestroy(context);
    EXPECT_EQ(RandomGetContextGen(), def);
    RandomNext();
}

TEST_F(RandomTest, NoGeneratorInTheContext) {
    EXPECT_ENGINE_ASSERT(
        {
            PropContextSet(PropContextCreate(PROP_CONTEXT_NO_CREATE));
            RandomNext();
        },
        "context");
}

TEST_F(RandomTest, RangeHelpers) {
    PropContext* context = PropContextCreate(0);
    PropContextSet(context);
    bool seen[10] = {};
    for (int i = 0; i < 1000; ++i) {
        // The upper bound is excluded, unlike in NextRangeInclusive: 10 and 20 give ten values, 10
        // to 19.
        u32 v = RandomRange(10, 20);
        ASSERT_GE(v, 10u);
        ASSERT_LE(v, 19u);
        seen[v - 10] = true;
    }
    for (bool s : seen)
        EXPECT_TRUE(s);

    // An empty range gives its start instead of dividing by zero.
    EXPECT_EQ(RandomRange(7, 7), 7u);
    EXPECT_EQ(RandomRange(0xffffffffu, 0xffffffffu), 0xffffffffu);

    RandomSeed(0);
    // The span is 1000 and the first draw ends in 971, so the result is 1071.
    EXPECT_EQ(RandomRange(100, 1100), 100u + 264553971u % 1000u);

    for (int i = 0; i < 1000; ++i) {
        float f = RandomFloatRange(-2.0f, 3.0f);
        ASSERT_GE(f, -2.0f);
        ASSERT_LT(f, 3.0f);
        float g = RandomFloatInclusive();
        ASSERT_GE(g, 0.0f);
        ASSERT_LE(g, 1.0f);
        float h = RandomFloat();
        ASSERT_LT(h, 1.0f);
    }
    RandomSeed(0);
    // The first draw as NextFloat scales it, about 0.123, then stretched over the width of 4 and
    // moved up by 1, giving about 1.49. The inclusive float after it uses the second draw, divided
    // by 2^31.
    float expected = float(double(264553971u) * double((1 << 21) - 1) / 4503599627370496.0);
    EXPECT_EQ(RandomFloatRange(1.0f, 5.0f), 1.0f + expected * 4.0f);
    EXPECT_EQ(RandomFloatInclusive(), float(1346969079.0 / 2147483648.0));

    PropContextSet(nullptr);
    PropContextDestroy(context);
}

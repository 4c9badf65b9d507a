/*
 * Checks random points in a triangle and in the unit disc by replaying the generator. RandomGen is
 * a plain copyable state, so a test copies it, draws the expected values from the copy, calls the
 * sampler on the original, and compares both the point and the state left behind. The last test
 * does the same for the functions that take no generator and use the one in the current property
 * context.
 */
#include "Core/Common/Prop.h"
#include "Services/Random/RandomSample.h"
#include "Support/TestSupport.h"

namespace {

class RandomSampleTest : public testing::Test {
protected:
    void SetUp() override {
        PropStartup();
        RandomStartup();
        RandomRegisterPropSlot();
    }
    // Deselects the context so that the next test starts without one.
    void TearDown() override { PropContextSet(nullptr); }
};

// Barycentric containment with a small tolerance for float rounding.
bool InTriangle(const float2& p, const float2& a, const float2& b, const float2& c) {
    // d is twice the signed area of the triangle, so a, b and c must not lie on one line. l1, l2
    // and l3 are the weights of a, b and c; they sum to 1, and a negative one means p lies
    // outside.
    double d = (double(b.y) - c.y) * (double(a.x) - c.x) + (double(c.x) - b.x) * (double(a.y) - c.y);
    double l1 = ((double(b.y) - c.y) * (double(p.x) - c.x) + (double(c.x) - b.x) * (double(p.y) - c.y)) / d;
    double l2 = ((double(c.y) - a.y) * (double(p.x) - c.x) + (double(a.x) - c.x) * (double(p.y) - c.y)) / d;
    double l3 = 1.0 - l1 - l2;
    const double eps = 1e-5;
    return l1 >= -eps && l2 >= -eps && l3 >= -eps;
}

}  // namespace

TEST(RandomSample, Cross2d) {
    EXPECT_EQ(RandomCross2d({1.0f, 0.0f}, {0.0f, 1.0f}), 1.0f);
    EXPECT_EQ(RandomCross2d({0.0f, 1.0f}, {1.0f, 0.0f}), -1.0f);
    // 2 * 5 - 3 * 4 = -2.
    EXPECT_EQ(RandomCross2d({2.0f, 3.0f}, {4.0f, 5.0f}), -2.0f);
}

TEST(RandomSample, PointInTriangleStaysInsideAndCoversBothHalves) {
    // Clockwise in a y-up frame.
    const float2 a = {-1.0f, -1.0f}, b = {0.5f, 3.0f}, c = {4.0f, 0.25f};
    RandomGen gen;
    gen.Seed(0);
    int folded = 0;
    for (int i = 0; i < 20000; ++i) {
        RandomGen before = gen;
        float u = before.NextFloatInclusive();
        float v = before.NextFloatInclusive();
        float2 p;
        ASSERT_EQ(PointInTriangle(&gen, &p, a, b, c), &p);
        ASSERT_EQ(gen.m_state, before.m_state) << "two steps per point";
        ASSERT_TRUE(InTriangle(p, a, b, c)) << p.x << ", " << p.y;
        if (u + v > 1.0f)
            ++folded;
    }
    // About half of the 20000 pairs should sum above 1, so 5000 leaves a wide margin.
    EXPECT_GT(folded, 5000);  // points beyond the b-c edge were folded back, not dropped

    // The first point, worked out by hand from the first two values.
    gen.Seed(0);
    // The divisor is 2^31, which gives about 0.123 and 0.627. Their sum is below 1, so no fold
    // happens; u weighs b and v weighs c, hence p = (v, u) for this triangle.
    float u = float(264553971.0 / 2147483648.0), v = float(1346969079.0 / 2147483648.0);
    ASSERT_LE(u + v, 1.0f);
    float2 p;
    PointInTriangle(&gen, &p, {0.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 0.0f});
    EXPECT_EQ(p.x, v);
    EXPECT_EQ(p.y, u);
    // A pair that sums above 1 is folded: (1 - v, 1 - u).
    float u2, v2;
    for (;;) {
        RandomGen peek = gen;
        u2 = peek.NextFloatInclusive();
        v2 = peek.NextFloatInclusive();
        if (u2 + v2 > 1.0f)
            break;
        // Skips a pair that needs no fold. On the break gen still stands before the wanted pair,
        // so the next call draws exactly that one.
        gen = peek;
    }
    PointInTriangle(&gen, &p, {0.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 0.0f});
    EXPECT_EQ(p.x, 1.0f - v2);
    EXPECT_EQ(p.y, 1.0f - u2);
}

TEST(RandomSample, PointInTriangleChecksTheWinding) {
    RandomGen gen;
    gen.Seed(0);
    float2 p;
    // A degenerate triangle is accepted.
    PointInTriangle(&gen, &p, {0.0f, 0.0f}, {1.0f, 1.0f}, {2.0f, 2.0f});
    EXPECT_EQ(p.x, p.y);
    // Swapping b and c turns the winding round: the edges from a now have a cross product of +1.
    EXPECT_ENGINE_ASSERT(PointInTriangle(&gen, &p, {0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}), "det <= 0");
}

TEST(RandomSample, PointInDisc) {
    RandomGen gen;
    gen.Seed(0);
    for (int i = 0; i < 20000; ++i) {
        // Expected: the first pair of values that falls inside the disc.
        RandomGen ref = gen;
        float ex, ey;
        do {
            // Dividing by 2^30 and subtracting 1 maps 0 to -1 and 2^30 to 0. A miss redraws both
            // coordinates, so the number of steps per point varies.
            ex = float(double(ref.Next()) / 1073741824.0) - 1.0f;
            ey = float(double(ref.Next()) / 1073741824.0) - 1.0f;
        } while (ex * ex + ey * ey > 1.0f);

        float2 p;
        ASSERT_EQ(PointInDisc(&gen, &p), &p);
        ASSERT_EQ(p.x, ex);
        ASSERT_EQ(p.y, ey);
        ASSERT_EQ(gen.m_state, ref.m_state);
        ASSERT_EQ(gen.m_seed, ref.m_seed);
        ASSERT_LE(p.x * p.x + p.y * p.y, 1.0f);
        ASSERT_GE(p.x, -1.0f);
        ASSERT_GE(p.y, -1.0f);
    }
}

TEST_F(RandomSampleTest, ThreadOperationsUseTheContextGenerator) {
    PropContext* context = PropContextCreate(0);
    PropContextSet(context);
    RandomGen local;

    RandomSeed(0);
    // Both generators start from the same seed and must then make the same calls in the same
    // order.
    local.Seed(0);
    float2 p, q;
    EXPECT_EQ(RandomPointInDisc(&p), &p);
    PointInDisc(&local, &q);
    EXPECT_EQ(p.x, q.x);
    EXPECT_EQ(p.y, q.y);

    const float2 a = {0.0f, 0.0f}, b = {0.0f, 2.0f}, c = {2.0f, 0.0f};
    EXPECT_EQ(RandomPointInTriangle(&p, a, b, c), &p);
    PointInTriangle(&local, &q, a, b, c);
    EXPECT_EQ(p.x, q.x);
    EXPECT_EQ(p.y, q.y);
    // Equal next values show that the context generator took as many steps as the local one.
    EXPECT_EQ(RandomNext(), local.Next());

    // The context is deselected before it is destroyed, so the current one is never a dead
    // pointer.
    PropContextSet(nullptr);
    PropContextDestroy(context);
}

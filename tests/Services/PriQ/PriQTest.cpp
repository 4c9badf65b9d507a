// Priority queue: heap order for each node kind, wrap-safe times, ties by
// sequence, removal at any index, linking rules and the node destructor.
#include <algorithm>
#include <memory>
#include <vector>

#include "Core/Common/Random.h"
#include "Services/PriQ.h"
#include "Support/TestSupport.h"

namespace {

// The priority node sits inside the element, and the queue reaches it through the byte offset
// given at construction. The queue stores pointers, so a linked element must keep its address.
struct CTimer {
    int id = 0;
    TPriorityTime node;
};

struct CContext {
    int id = 0;
    TPriorityTimeSequence node;
};

struct CBuffer {
    TPriorityNumeric node;
};

// Gives a value from 0 to n - 1; n must not be zero.
u32 Pick(RandomGen& random, u32 n) { return random.Next() % n; }

typedef TPriorityQueue<CTimer, TPriorityTime> CTimerQueue;
typedef TPriorityQueue<CContext, TPriorityTimeSequence> CContextQueue;

// Every index holds its element, every node knows its index, and no child
// comes before its parent.
template <typename T, typename P>
void ExpectHeap(const TPriorityQueue<T, P>& q) {
    for (u32 i = 0; i < q.Count(); ++i) {
        const P* node = q.Node(q.At(i));
        EXPECT_EQ(node->GetQueue(), &q);
        EXPECT_EQ(node->GetIndex(), i);
        // Index 0 is the root and has no parent. For the others the parent is at (i - 1) / 2, so
        // index 5 is checked against index 2. The test is "child not before parent", which lets
        // equal priorities pass.
        if (i) {
            EXPECT_FALSE(P::Before(*node, *q.Node(q.At((i - 1) / 2)))) << "index " << i;
        }
    }
}

}  // namespace

TEST(PriQ, TimesComeOutEarliestFirstAcrossTheWrap) {
    CTimerQueue q(LIST_LINK_OFFSET(CTimer, node));
    // Times around 2^32: 0xfffffff0 is before 0x10.
    const u32 times[] = {0x10, 0xfffffff0, 5, 0xffffff00, 0x7ff, 0, 0xfffffffe, 1};
    // Sized once up front, because growing the vector later would move elements the queue points
    // to.
    std::vector<CTimer> timers(arrsize(times));
    for (size_t i = 0; i < timers.size(); ++i) {
        timers[i].id = int(i);
        timers[i].node.SetTime(times[i]);
        q.Insert(&timers[i]);
        ExpectHeap(q);
    }
    EXPECT_EQ(q.Count(), 8u);
    // 0xffffff00 is the earliest: the latest time, 0x7ff, lies just 0x8ff ticks after it when
    // counted across the wrap. A plain unsigned comparison would put 0 on top instead.
    EXPECT_EQ(q.Top(), &timers[3]);
    std::vector<u32> order;
    while (CTimer* t = q.Pop()) {
        EXPECT_FALSE(t->node.IsLinked());
        order.push_back(t->node.GetTime());
        ExpectHeap(q);
    }
    EXPECT_EQ(order, (std::vector<u32>{0xffffff00, 0xfffffff0, 0xfffffffe, 0, 1, 5, 0x10, 0x7ff}));
    EXPECT_EQ(q.Pop(), nullptr);
    EXPECT_EQ(q.Top(), nullptr);
}

TEST(PriQ, EqualTicksComeOutInSequenceOrder) {
    CContextQueue q(LIST_LINK_OFFSET(CContext, node));
    std::vector<CContext> contexts(40);
    RandomGen random;
    random.Seed(7);
    // Ticks 100..103 in random order; sequence numbers that wrap.
    for (size_t i = 0; i < contexts.size(); ++i) {
        contexts[i].id = int(i);
        // The sequence starts at 0xfffffff0 and reaches 0 at i = 16, so both sides of the wrap
        // occur among the 40 elements.
        contexts[i].node.SetTimeSequence(100 + Pick(random, 4), 0xfffffff0u + u32(i));
    }
    std::vector<size_t> insertOrder(contexts.size());
    for (size_t i = 0; i < insertOrder.size(); ++i)
        insertOrder[i] = i;
    // Shuffles the order of insertion, so that the order of removal can come only from the
    // priorities and not from when an element went in.
    for (size_t i = insertOrder.size(); i > 1; --i)
        std::swap(insertOrder[i - 1], insertOrder[Pick(random, u32(i))]);
    for (size_t i : insertOrder)
        q.Insert(&contexts[i]);
    ExpectHeap(q);

    // Moving an element re-sorts it by both fields.
    contexts[0].node.SetTimeSequence(101, 0xfffffff0u + 100);
    // These nodes are already linked, so the setters themselves have to move them in the heap.
    // Tick 99 is below all the others and must surface first, while element 0 now has a sequence
    // later than any other at tick 101.
    contexts[1].node.SetTime(99);
    ExpectHeap(q);

    std::vector<std::pair<u32, u32>> out;
    // Adding 16 undoes the wrap: 0xfffffff0 becomes 0 and the moved element's sequence becomes
    // 100. Plain pair comparison, time first and then sequence, can then check the order.
    while (CContext* c = q.Pop())
        out.push_back({c->node.GetTime(), c->node.GetSequence() + 16u});
    ASSERT_EQ(out.size(), contexts.size());
    EXPECT_EQ(out[0].first, 99u);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
}

TEST(PriQ, NumbersComeOutLargestFirst) {
    TPriorityQueue<CBuffer, TPriorityNumeric> q(LIST_LINK_OFFSET(CBuffer, node));
    // 65536 appears twice to show that equal numbers are both kept.
    const u32 sizes[] = {500, 65536, 1000, 4, 65536, 70000};
    CBuffer buffers[arrsize(sizes)];
    for (size_t i = 0; i < arrsize(sizes); ++i) {
        buffers[i].node.SetNumber(sizes[i]);
        q.Insert(&buffers[i]);
    }
    std::vector<u32> out;
    while (CBuffer* b = q.Pop())
        out.push_back(b->node.GetNumber());
    EXPECT_EQ(out, (std::vector<u32>{70000, 65536, 65536, 1000, 500, 4}));
}

TEST(PriQ, RemoveAtAnyIndexKeepsTheHeap) {
    CTimerQueue q(LIST_LINK_OFFSET(CTimer, node));
    RandomGen random;
    random.Seed(11);
    std::vector<CTimer> timers(200);
    for (auto& t : timers) {
        // 200 elements share at most 50 different times, so removal also runs through many ties.
        t.node.SetTime(Pick(random, 50));
        q.Insert(&t);
    }
    while (q.Count()) {
        u32 index = Pick(random, q.Count());
        // Fetched before the removal, since afterwards another element may sit at this index.
        CTimer* t = q.At(index);
        q.Remove(index);
        EXPECT_FALSE(t->node.IsLinked());
        // An unlinked node reports index 0, which is also the root's index, so only IsLinked tells
        // the two apart.
        EXPECT_EQ(t->node.GetIndex(), 0u);
        ExpectHeap(q);
    }
}

TEST(PriQ, RemovingTheLastElementMovesNothing) {
    CTimerQueue q(LIST_LINK_OFFSET(CTimer, node));
    std::vector<CTimer> timers(7);
    for (size_t i = 0; i < timers.size(); ++i) {
        // Rising times are already in heap order, so no insertion has to swap anything.
        timers[i].node.SetTime(u32(i));
        q.Insert(&timers[i]);
    }
    std::vector<CTimer*> before;
    for (u32 i = 0; i < q.Count(); ++i)
        before.push_back(q.At(i));
    q.Remove(q.Count() - 1);
    for (u32 i = 0; i < q.Count(); ++i)
        EXPECT_EQ(q.At(i), before[i]);
    q.Clear();
}

TEST(PriQ, LinkRules) {
    CTimerQueue unset;
    CTimer t;
    EXPECT_ENGINE_ASSERT(unset.Insert(&t), "m_linkOffset != LINK_OFFSET_UNINIT");
    unset.SetLinkOffset(LIST_LINK_OFFSET(CTimer, node));
    // The offset can be set once; changing it later would make the queue look for nodes in the
    // wrong place.
    EXPECT_ENGINE_ASSERT(unset.SetLinkOffset(0), "m_linkOffset == LINK_OFFSET_UNINIT");

    unset.Insert(&t);
    EXPECT_TRUE(t.node.IsLinked());
    EXPECT_ENGINE_ASSERT(unset.Insert(&t), "!priority->IsLinked\\(\\)");
    unset.Remove(0);
    EXPECT_FALSE(t.node.IsLinked());
    unset.Insert(&t);  // removed elements can be inserted again
    EXPECT_EQ(unset.Count(), 1u);
    EXPECT_ENGINE_ASSERT(unset.Remove(1), "index < m_count");
    unset.Clear();
    EXPECT_FALSE(t.node.IsLinked());
    EXPECT_EQ(unset.Count(), 0u);
    EXPECT_ENGINE_ASSERT(unset.Remove(0), "m_count");
}

TEST(PriQ, DestroyedElementLeavesItsQueue) {
    CTimerQueue q(LIST_LINK_OFFSET(CTimer, node));
    CTimer a, c;
    a.node.SetTime(1);
    c.node.SetTime(3);
    q.Insert(&a);
    {
        // With time 0 this element becomes the root, so its destruction at the end of the block
        // takes out the top while a and c are still linked. The node's destructor does the
        // unlinking; otherwise the queue would keep a dangling pointer.
        auto b = std::make_unique<CTimer>();
        b->node.SetTime(0);
        q.Insert(b.get());
        q.Insert(&c);
        EXPECT_EQ(q.Count(), 3u);
    }
    EXPECT_EQ(q.Count(), 2u);
    ExpectHeap(q);
    EXPECT_EQ(q.Pop(), &a);
    EXPECT_EQ(q.Pop(), &c);
}

TEST(PriQ, ClearUnlinksEveryNode) {
    CTimerQueue q(LIST_LINK_OFFSET(CTimer, node));
    std::vector<CTimer> timers(10);
    for (auto& t : timers)
        q.Insert(&t);
    q.Clear();
    for (auto& t : timers)
        EXPECT_FALSE(t.node.IsLinked());
    EXPECT_EQ(q.Count(), 0u);
}

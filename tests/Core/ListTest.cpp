/*
 * Checks an intrusive doubly linked list whose links live inside the nodes and are found by a byte
 * offset given to the list, which lets one node sit on several lists. Values reads a list in both
 * directions, so the tests that use it also verify the backward links. Linking, moving, splicing
 * and destruction of either side are compared with expected value sequences, and the last test
 * breaks the preconditions one at a time.
 */
#include "Core/Collections/List.h"
#include "Support/TestSupport.h"

#include <memory>
#include <vector>

namespace {

struct Node {
    int        value = 0;
    TLink<Node> a;       // first list
    // Keeps the two links well apart, so using the wrong offset cannot land on the right link by
    // chance.
    char       pad[40] = {};
    TLink<Node> b;       // second list, at another offset
    explicit Node(int v = 0) : value(v) {}
};

// The offset passed to a list selects which link member of a node that list uses.
const u32 OFFSET_A = LIST_LINK_OFFSET(Node, a);
const u32 OFFSET_B = LIST_LINK_OFFSET(Node, b);

// Values walked forwards; also checks that the backward walk mirrors it.
std::vector<int> Values(const TList<Node>& list) {
    std::vector<int> fwd, back;
    for (Node* n = list.Head(); n; n = list.Next(n))
        fwd.push_back(n->value);
    // Inserting at the front undoes the reversed walk: 3, 2, 1 read from the tail becomes {1, 2,
    // 3}, which equals fwd only if both directions agree.
    for (Node* n = list.Tail(); n; n = list.Prev(n))
        back.insert(back.begin(), n->value);
    EXPECT_EQ(fwd, back);
    return fwd;
}

using V = std::vector<int>;

}  // namespace

TEST(List, EmptyAndSingleNode) {
    TList<Node> list(OFFSET_A);
    EXPECT_EQ(list.Head(), nullptr);
    EXPECT_EQ(list.Tail(), nullptr);
    Node n(1);
    EXPECT_FALSE(n.a.IsLinked());
    list.LinkTail(&n);
    EXPECT_TRUE(n.a.IsLinked());
    EXPECT_EQ(list.Head(), &n);
    EXPECT_EQ(list.Tail(), &n);
    // Walking off either end gives null, which is what ends the loops in Values.
    EXPECT_EQ(list.Next(&n), nullptr);
    EXPECT_EQ(list.Prev(&n), nullptr);
    list.Unlink(&n);
    EXPECT_FALSE(n.a.IsLinked());
    EXPECT_TRUE(list.IsEmpty());
}

TEST(List, LinkPositions) {
    TList<Node> list(OFFSET_A);
    Node n1(1), n2(2), n3(3), n4(4), n5(5);
    // A null existing node stands for the list's end marker, so "before" it is the tail and
    // "after" it is the head. The calls build 2, then 1 2, then 1 2 4, then 1 2 3 4, then 1 2 3 4
    // 5.
    list.Link(&n2, LIST_LINK_BEFORE, nullptr);   // tail
    list.Link(&n1, LIST_LINK_AFTER, nullptr);    // head
    list.Link(&n4, LIST_LINK_BEFORE, nullptr);
    list.Link(&n3, LIST_LINK_AFTER, &n2);
    list.Link(&n5, LIST_LINK_BEFORE, nullptr);
    EXPECT_EQ(Values(list), (V{1, 2, 3, 4, 5}));
    list.Link(&n5, LIST_LINK_BEFORE, &n1);       // already linked: moved
    EXPECT_EQ(Values(list), (V{5, 1, 2, 3, 4}));
    list.Link(&n5, LIST_LINK_AFTER, &n4);
    EXPECT_EQ(Values(list), (V{1, 2, 3, 4, 5}));
    list.Unlink(&n3);
    list.Unlink(&n3);                             // unlinking twice changes nothing
    EXPECT_EQ(Values(list), (V{1, 2, 4, 5}));
    list.Unlink(&n1);
    list.Unlink(&n5);
    EXPECT_EQ(Values(list), (V{2, 4}));
}

// Nodes far apart in memory (stack and heap) and one node on two lists.
TEST(List, NodesOnTwoListsAndFarApart) {
    TList<Node> la(OFFSET_A), lb(OFFSET_B);
    Node onStack(1);
    auto onHeap = std::make_unique<Node>(2);
    la.LinkTail(&onStack);
    la.LinkTail(onHeap.get());
    // Linked in the opposite order to la, so links mixed up between the two lists would show in
    // the values.
    lb.LinkTail(onHeap.get());
    lb.LinkTail(&onStack);
    EXPECT_EQ(Values(la), (V{1, 2}));
    EXPECT_EQ(Values(lb), (V{2, 1}));
    la.Unlink(&onStack);
    EXPECT_EQ(Values(la), (V{2}));
    EXPECT_EQ(Values(lb), (V{2, 1}));
    // A node destroyed while linked leaves both lists intact.
    onHeap.reset();
    EXPECT_TRUE(la.IsEmpty());
    EXPECT_EQ(Values(lb), (V{1}));
}

TEST(List, UnlinkAllAndDestroy) {
    // Declared outside the inner block so that the nodes outlive the list and their links can be
    // read after its destruction.
    Node n[4] = {Node(0), Node(1), Node(2), Node(3)};
    {
        TList<Node> list(OFFSET_A);
        for (Node& x : n)
            list.LinkTail(&x);
        ListUnlinkAll(&list);
        EXPECT_TRUE(list.IsEmpty());
        for (Node& x : n) {
            EXPECT_FALSE(x.a.IsLinked());
            // Unlinking a link that is on no list has no effect.
            x.a.Unlink();
            EXPECT_FALSE(x.a.IsLinked());
        }
        // The list is usable again afterwards.
        list.LinkTail(&n[2]);
        list.LinkTail(&n[0]);
        EXPECT_EQ(Values(list), (V{2, 0}));
    }
    // Destroying the list unlinked its nodes.
    EXPECT_FALSE(n[2].a.IsLinked());
    EXPECT_FALSE(n[0].a.IsLinked());
}

// One splice of a run from a five-node source (values 0 to 4) into a two-node destination (10 and
// 11), with the contents expected in both afterwards.
struct SpliceCase {
    const char* name;
    // Both bounds are exclusive: 0 and 3 move nodes 1 and 2. A null bound extends the run to that
    // end of the source, and neighbours such as 1 and 2 enclose nothing.
    int after, before;       // indices into the source nodes, -1 for null
    // Together with position this places the run as Link places a single node, so a null position
    // means the tail for "before" and the head for "after".
    u32 linkType;
    int position;            // index into the destination nodes, -1 for null
    V source, dest;
};

TEST(List, Splice) {
    const SpliceCase cases[] = {
        {"whole list at tail", -1, -1, LIST_LINK_BEFORE, -1, {}, {10, 11, 0, 1, 2, 3, 4}},
        {"whole list at head", -1, -1, LIST_LINK_AFTER, -1, {}, {0, 1, 2, 3, 4, 10, 11}},
        {"inner run after a node", 0, 3, LIST_LINK_AFTER, 0, {0, 3, 4}, {10, 1, 2, 11}},
        {"inner run before a node", 1, 4, LIST_LINK_BEFORE, 0, {0, 1, 4}, {2, 3, 10, 11}},
        {"head run", -1, 2, LIST_LINK_AFTER, 1, {2, 3, 4}, {10, 11, 0, 1}},
        {"tail run", 2, -1, LIST_LINK_BEFORE, 1, {0, 1, 2}, {10, 3, 4, 11}},
        {"empty run", 1, 2, LIST_LINK_AFTER, -1, {0, 1, 2, 3, 4}, {10, 11}},
    };
    for (const SpliceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh nodes for each case, declared before the lists so that the lists are destroyed
        // first.
        Node src[5] = {Node(0), Node(1), Node(2), Node(3), Node(4)};
        Node dst[2] = {Node(10), Node(11)};
        // Both lists use the same offset, which Splice requires.
        TList<Node> source(OFFSET_A), dest(OFFSET_A);
        for (Node& x : src)
            source.LinkTail(&x);
        for (Node& x : dst)
            dest.LinkTail(&x);
        dest.Splice(&source, c.after < 0 ? nullptr : &src[c.after],
                    c.before < 0 ? nullptr : &src[c.before], c.linkType,
                    c.position < 0 ? nullptr : &dst[c.position]);
        EXPECT_EQ(Values(source), c.source);
        EXPECT_EQ(Values(dest), c.dest);
        // Links stay sound after the move: unlink everything one by one.
        for (Node& x : src)
            x.a.Unlink();
        // The nodes are unlinked through their own links, without naming a list, so this works
        // whichever list a node ended up on.
        for (Node& x : dst)
            x.a.Unlink();
        EXPECT_TRUE(source.IsEmpty());
        EXPECT_TRUE(dest.IsEmpty());
    }
}

// The expected texts are regular expressions, hence the escaped brackets. A trailing "file=" ties
// the match to the end of the failed condition: "node" alone would also match "node !=
// existingNode".
TEST(List, ContractViolationsAssert) {
    EXPECT_ENGINE_ASSERT(
        {
            TList<Node> list(OFFSET_A);
            Node n;
            list.LinkTail(&n);
            list.SetLinkOffset(OFFSET_B);
        },
        "!Head\\(\\)");
    // A list built without an offset cannot find the links and must be given one before its first
    // use.
    EXPECT_ENGINE_ASSERT(
        {
            TList<Node> list;
            Node n;
            list.LinkTail(&n);
        },
        "m_linkOffset != LINK_OFFSET_UNINIT");
    EXPECT_ENGINE_ASSERT(
        {
            TList<Node> list(OFFSET_A);
            Node n;
            list.Link(&n, 3, nullptr);
        },
        "\\(linkType == LIST_LINK_AFTER\\) \\|\\| \\(linkType == LIST_LINK_BEFORE\\)");
    // A node cannot be placed relative to itself, even when it is already on the list.
    EXPECT_ENGINE_ASSERT(
        {
            TList<Node> list(OFFSET_A);
            Node n;
            list.LinkTail(&n);
            list.Link(&n, LIST_LINK_AFTER, &n);
        },
        "node != existingNode");
    // The existing node sits on a list of another offset.
    EXPECT_ENGINE_ASSERT(
        {
            TList<Node> la(OFFSET_A);
            TList<Node> lb(OFFSET_B);
            Node n;
            Node m;
            lb.LinkTail(&n);
            la.Link(&m, LIST_LINK_AFTER, &n);
        },
        "linkOffset == CalcLinkOffset\\(\\) file=");
    EXPECT_ENGINE_ASSERT(
        {
            TList<Node> la(OFFSET_A);
            TList<Node> lb(OFFSET_B);
            Node n;
            lb.LinkTail(&n);
            ListSplice(&la, &lb, nullptr, nullptr, LIST_LINK_AFTER, nullptr);
        },
        "m_linkOffset == list->m_linkOffset file=");
    // A list cannot be spliced into itself.
    EXPECT_ENGINE_ASSERT(
        {
            TList<Node> la(OFFSET_A);
            Node n;
            la.LinkTail(&n);
            la.Splice(&la, nullptr, nullptr, LIST_LINK_AFTER, nullptr);
        },
        "sourceTerminator != &m_terminator file=");
    // The offsets match here, so the check that fails is the one on the link type.
    EXPECT_ENGINE_ASSERT(
        {
            TList<Node> la(OFFSET_A);
            TList<Node> lb(OFFSET_A);
            Node n;
            lb.LinkTail(&n);
            ListSplice(&la, &lb, nullptr, nullptr, 0, nullptr);
        },
        "No valid case for switch variable 'linkType'");
    EXPECT_ENGINE_ASSERT(
        {
            TList<Node> list(OFFSET_A);
            list.Next(nullptr);
        },
        "node file=");
}

#include "Core/Collections/Array.h"
#include "Support/TestSupport.h"

#include <vector>

TEST(Array, GrowthSequenceOneAtATime) {
    TArray<u32> a;
    std::vector<u32> caps;
    for (u32 i = 0; i < 1500; ++i) {
        a.Add(i);
        if (caps.empty() || caps.back() != a.Capacity())
            caps.push_back(a.Capacity());
    }
    std::vector<u32> expect = {1, 2, 4, 8, 16, 32, 64, 128};
    for (u32 c = 192; c <= 1024; c += 64)
        expect.push_back(c);
    for (u32 c = 1152; c <= 1536; c += 128)
        expect.push_back(c);
    EXPECT_EQ(caps, expect);
    EXPECT_EQ(a.Chunk(), 128u);
    for (u32 i = 0; i < 1500; ++i)
        ASSERT_EQ(a[i], i);
}

TEST(Array, GrowthRuleCases) {
    struct Case { u32 request, capacity, chunk, result, chunkAfter; };
    const Case cases[] = {
        {5, 0, 64, 5, 64},              // empty: the request
        {3, 2, 64, 4, 64},              // small: doubles
        {40, 2, 64, 40, 64},            // below the chunk, above twice
        {1000, 100, 64, 1000, 64},      // at least twice and the chunk: the request
        {170, 100, 64, 192, 64},        // capacity + chunk or more: next multiple of the chunk
        {65, 64, 64, 128, 64},
        {193, 192, 64, 256, 64},        // one chunk more
        {1025, 1024, 64, 1152, 128},    // 16 chunks reached: the chunk doubles first
        {1100, 1024, 64, 1152, 64},     // raised to a multiple, chunk kept
        {10, 8, 3, 11, 3},              // chunk need not be a power of two
        // Near the top of the 32-bit range nothing wraps below the request.
        {0xfffffff0u, 0x90000000u, 64, 0xfffffff0u, 64},
        {0xf0000001u, 0xf0000000u, 0x10000000u, 0xf0000001u, 0x10000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.request << " " << c.capacity << " " << c.chunk);
        u32 chunk = c.chunk;
        EXPECT_EQ(ArrayGrowCapacity(c.request, c.capacity, &chunk), c.result);
        EXPECT_EQ(chunk, c.chunkAfter);
    }
}

TEST(Array, GrowFromCapacity100) {
    TArray<u32> a(100);
    EXPECT_EQ(a.Capacity(), 100u);
    EXPECT_EQ(a.Count(), 100u);
    a.SetCount(170);
    EXPECT_EQ(a.Capacity(), 192u);
    TArray<u32> b(100);
    b.SetCount(1000);
    EXPECT_EQ(b.Capacity(), 1000u);
    TArray<u16, 128> c(10);
    EXPECT_EQ(c.Chunk(), 128u);
}

TEST(Array, CountCapacityAndStorage) {
    TArray<u32> a;
    a.SetCount(10);
    u32* block = a.Ptr();
    a.SetCount(0);
    EXPECT_EQ(a.Capacity(), 10u);      // set count 0 keeps the storage
    EXPECT_EQ(a.Ptr(), block);
    a.Resize(0, 0);
    EXPECT_EQ(a.Capacity(), 0u);       // resize to 0 frees it
    EXPECT_EQ(a.Ptr(), nullptr);

    a.SetCapacityCount(20, 5);
    EXPECT_EQ(a.Capacity(), 20u);
    EXPECT_EQ(a.Count(), 5u);
    a.ReserveMore(30);
    EXPECT_EQ(a.Capacity(), 40u);      // 35 rounded by the rule: twice 20
    EXPECT_EQ(a.Count(), 5u);

    for (u32 i = 0; i < 5; ++i)
        a[i] = 100 + i;
    a.GrowCount(8, true);
    EXPECT_EQ(a.Count(), 8u);
    EXPECT_EQ(a[4], 104u);
    EXPECT_EQ(a[5], 0u);
    EXPECT_EQ(a[7], 0u);
    a.GrowCount(3, true);              // never lowers
    EXPECT_EQ(a.Count(), 8u);

    EXPECT_EQ(a.Top(), 0u);
    EXPECT_EQ(a.Pop(), 0u);
    EXPECT_EQ(a.Count(), 7u);
    a.Truncate(2);
    EXPECT_EQ(a.Count(), 2u);
    EXPECT_EQ(a.Bytes(), 8u);
    EXPECT_EQ(a.Capacity(), 40u);

    // Shrinking the core step keeps the leading elements.
    a.Resize(2, 2);
    EXPECT_EQ(a.Capacity(), 2u);
    EXPECT_EQ(a[0], 100u);
    EXPECT_EQ(a[1], 101u);
}

TEST(Array, AddAppendGrowAssign) {
    TArray<u8, 16> a;
    EXPECT_EQ(a.Add('x'), 0u);
    EXPECT_EQ(a.Append(reinterpret_cast<const u8*>("hello"), 5), 1u);
    u8* p = a.Grow(3);
    EXPECT_EQ(p, a.Ptr() + 6);
    p[0] = '1'; p[1] = '2'; p[2] = '3';
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.Ptr()), a.Count()), "xhello123");

    a.Assign(reinterpret_cast<const u8*>("ab"), 2);
    EXPECT_EQ(a.Count(), 2u);
    EXPECT_EQ(a.Capacity(), 12u);      // growable assign keeps its room
    EXPECT_EQ(a[1], 'b');

    TPlainArray<u8> plain;
    plain.Assign(reinterpret_cast<const u8*>("abcdef"), 6);
    EXPECT_EQ(plain.Capacity(), 6u);   // plain assign is exact
    plain.Assign(reinterpret_cast<const u8*>("xy"), 2);
    EXPECT_EQ(plain.Capacity(), 2u);
    EXPECT_EQ(plain[0], 'x');

    TArray<u32> copySource;
    for (u32 i = 0; i < 7; ++i)
        copySource.Add(i * 3);
    TArray<u32> copy(copySource);
    EXPECT_EQ(copy.Count(), 7u);
    EXPECT_EQ(copy.Capacity(), 7u);
    EXPECT_NE(copy.Ptr(), copySource.Ptr());
    copySource[6] = 99;
    EXPECT_EQ(copy[6], 18u);
}

// Elements taken from the array's own storage while it moves.
TEST(Array, SourcesInsideOwnStorage) {
    struct Rec { u32 a, b, c; };   // 12-byte elements
    TArray<Rec> r;
    r.Add({1, 2, 3});
    for (u32 i = 0; i < 10; ++i)
        r.Add(r[0]);               // each add at a full capacity moves the storage
    for (const Rec& x : r)
        EXPECT_EQ(x.b, 2u);

    TArray<u32> a;
    for (u32 i = 0; i < 4; ++i)
        a.Add(i);
    ASSERT_EQ(a.Capacity(), 4u);
    a.Append(a.Ptr(), 4);          // grows while copying from itself
    ASSERT_EQ(a.Count(), 8u);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(a[i], i % 4);

    a.Assign(a.Ptr() + 5, 3);      // a disjoint part of itself
    ASSERT_EQ(a.Count(), 3u);
    EXPECT_EQ(a[0], 1u);
    EXPECT_EQ(a[2], 3u);

    TPlainArray<u32> p(10);
    for (u32 i = 0; i < 10; ++i)
        p[i] = i;
    p.Assign(p.Ptr() + 6, 4);
    ASSERT_EQ(p.Count(), 4u);
    EXPECT_EQ(p.Capacity(), 4u);
    EXPECT_EQ(p[0], 6u);
    EXPECT_EQ(p[3], 9u);
}

TEST(Array, AdoptAndHeapBuffer) {
    TArray<u32> a;
    a.Add(5);
    u32* block = static_cast<u32*>(MEMALLOC(10 * sizeof(u32)));
    block[0] = 7;
    block[2] = 9;
    a.Adopt(block, 3);
    EXPECT_EQ(a.Ptr(), block);
    EXPECT_GE(a.Capacity(), 10u);
    EXPECT_EQ(a.Count(), 3u);
    EXPECT_EQ(a[2], 9u);
    a.Adopt(nullptr, 0);
    EXPECT_EQ(a.Capacity(), 0u);

    CHeapBuf buf;
    EXPECT_EQ(buf.Size(), 0u);
    buf.SetSize(10);
    ASSERT_GE(buf.Size(), 10u);
    MemCopy(buf.Ptr(), "0123456789", 10);
    buf.SetSize(5000);
    ASSERT_GE(buf.Size(), 5000u);
    EXPECT_EQ(MemCmp(buf.Ptr(), "0123456789", 10), 0);
    buf.SetSize(4);
    EXPECT_EQ(MemCmp(buf.Ptr(), "0123", 4), 0);
    buf.SetSize(0);
    EXPECT_EQ(buf.Ptr(), nullptr);
    EXPECT_EQ(buf.Size(), 0u);
}

TEST(Array, ContractViolationsAssert) {
    EXPECT_ENGINE_ASSERT(
        {
            TArray<u32> a(4);
            a[4] = 1;
        },
        "index < m_count");
    EXPECT_ENGINE_ASSERT(
        {
            TArray<u32> a;
            a.Top();
        },
        "m_count file=");
    EXPECT_ENGINE_ASSERT(
        {
            TArray<u32> a;
            a.Pop();
        },
        "m_count file=");
    EXPECT_ENGINE_ASSERT(
        {
            TArray<u32> a(2);
            a.Truncate(3);
        },
        "count <= m_count");
    EXPECT_ENGINE_ASSERT(
        {
            TArray<u32> a(8);
            a.Assign(a.Ptr() + 2, 4);
        },
        "\\(dest \\+ count <= source\\) \\|\\| \\(source \\+ count <= dest\\)");
    EXPECT_ENGINE_ASSERT(
        {
            TArray<u32> a;
            a.Adopt(MEMALLOC(8), 100);
        },
        "m_alloc >= m_count");
}

// A count whose byte size does not fit the heap fails loudly instead of
// wrapping into a small block.
TEST(Array, StorageSizeOverflowAsserts) {
    struct Rec { u32 a, b, c; };
    // 0x15555556 x 12 passes 2^32: a 32-bit product would wrap to 8 bytes.
    EXPECT_ENGINE_ASSERT(
        {
            TArray<Rec> a;
            a.SetCount(0x15555556u);
        },
        "Array capacity overflow");
    EXPECT_ENGINE_ASSERT(
        {
            TPlainArray<u64> a;
            a.SetCount(0x20000000u);
        },
        "Array capacity overflow");
    EXPECT_ENGINE_ASSERT(
        {
            TArray<u8> a;
            a.Add(1);
            a.ReserveMore(0xffffffffu);
        },
        "Array count overflow");
    EXPECT_ENGINE_ASSERT(
        {
            TArray<u8> a;
            a.Add(1);
            a.Grow(0xffffffffu);
        },
        "Array count overflow");
}

TEST(Array, TryReserveMoreGrowsByTheRuleOrLeavesTheArrayAlone) {
    TArray<u32, 4> a;
    for (u32 i = 0; i < 5; ++i)
        a.Add(i);
    const u32 capacity = a.Capacity();
    ASSERT_TRUE(a.TryReserveMore(capacity - a.Count()));  // fits: nothing moves
    EXPECT_EQ(a.Capacity(), capacity);
    ASSERT_TRUE(a.TryReserveMore(capacity));
    EXPECT_GE(a.Capacity(), 2 * capacity);
    EXPECT_EQ(a.Count(), 5u);
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(a[i], i);
    // Counts past 32 bits and storage past the heap's limit: refused, unchanged.
    const u32 before = a.Capacity();
    EXPECT_FALSE(a.TryReserveMore(0xffffffffu));
    EXPECT_FALSE(a.TryReserveMore(0x7fffffffu));
    EXPECT_EQ(a.Capacity(), before);
    EXPECT_EQ(a.Count(), 5u);
    EXPECT_EQ(a[4], 4u);
}

// Appending in steps larger than the chunk: by the rule alone every step is
// answered with exactly its request (a new block and a copy of everything so
// far, each time); ReserveAppend doubles instead, so 640 steps of 16 KB move
// the storage a dozen times, and the contents arrive whole.
TEST(Array, ReserveAppendDoublesWhereTheRuleWouldAnswerEachLargeStepExactly) {
    struct Case {
        bool reserve;
        u32 mostMoves;
        u32 leastMoves;
    } cases[] = {{false, 640, 640}, {true, 12, 10}};
    std::vector<byte> piece(16384);
    for (const Case& c : cases) {
        TArray<byte> a;
        u32 moves = 0, capacity = 0;
        for (u32 step = 0; step < 640; ++step) {
            for (u32 i = 0; i < piece.size(); ++i)
                piece[i] = byte(step + i);
            if (c.reserve)
                a.ReserveAppend(u32(piece.size()));
            a.Append(piece.data(), u32(piece.size()));
            moves += a.Capacity() != capacity;
            capacity = a.Capacity();
        }
        EXPECT_LE(moves, c.mostMoves) << c.reserve;
        EXPECT_GE(moves, c.leastMoves) << c.reserve;
        ASSERT_EQ(a.Count(), 640u * 16384u);
        for (u32 step = 0; step < 640; ++step)
            ASSERT_EQ(a[step * 16384 + 7], byte(step + 7)) << step;
    }
    // Room already there: nothing moves; a step past double: exactly the need.
    TArray<u32> b;
    b.SetCount(100);
    const u32 capacity = b.Capacity();
    b.ReserveAppend(capacity - 100);
    EXPECT_EQ(b.Capacity(), capacity);
    b.ReserveAppend(3 * capacity);
    EXPECT_EQ(b.Capacity(), 100 + 3 * capacity);
    EXPECT_EQ(b.Count(), 100u);
    b.ReserveAppend(b.Capacity() - 99);
    EXPECT_EQ(b.Capacity(), 2 * (100 + 3 * capacity));
}

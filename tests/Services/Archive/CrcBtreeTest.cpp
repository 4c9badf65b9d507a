// CRC-32 against zlib's crc32 and the check values, CRC-64/WE against its
// check value, the B-tree against a sorted multiset, and the archive free
// space: best fit, deferred release, merging and 64-bit sizes.
#include <zlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "Services/Archive/ArchiveFreeSpace.h"
#include "Services/Btree/Btree.h"
#include "Services/Crc/Crc.h"
#include "Support/TestSupport.h"

namespace {

// Checks the checksums, the B-tree and the archive free space against answers worked out
// separately: zlib, a bitwise loop, an ordered set, and offsets computed by hand. The random
// generators have fixed seeds, so a failure repeats with the same data. Walk and FreeRanges copy a
// structure's contents into vectors, which lets a test compare content and order at once. Freed
// archive space goes through ArchiveSpaceFreeLater, MovePendingToReleased and ArchiveSpaceRelease,
// in that order, before it can be handed out again.
TEST(Crc, CheckValuesAndZlib) {
    const char* check = "123456789";
    EXPECT_EQ(CrcUpdate32(0, check, 9), 0xCBF43926u);
    EXPECT_EQ(CrcUpdate64(0, check, 9), 0x62EC59E3F1A4F00Aull);
    EXPECT_EQ(CrcUpdate32(0, nullptr, 0), 0u);
    EXPECT_EQ(CrcUpdate32(0x12345678u, nullptr, 0), 0x12345678u);
    EXPECT_EQ(CrcUpdate64(0x1234ull, nullptr, 0), 0x1234ull);
    std::mt19937 rng(7);
    std::vector<byte> data(4099);
    for (auto& b : data)
        b = byte(rng());
    // Every length up to 70 and some large ones, at odd alignments, against zlib.
    for (u32 offset = 0; offset < 3; ++offset) {
        // Steps by one up to 70, then takes 211, 634 and 1903; the next value, 5710, ends the
        // loop.
        for (u32 len = 0; len < 4096; len = len < 70 ? len + 1 : len * 3 + 1) {
            uLong expect = crc32(0, data.data() + offset, uInt(len));
            EXPECT_EQ(CrcUpdate32(0, data.data() + offset, len), u32(expect)) << len;
        }
    }
    // Chaining at every split point equals one call.
    u32 whole32 = CrcUpdate32(0, data.data(), 100);
    u64 whole64 = CrcUpdate64(0, data.data(), 100);
    for (u32 split = 0; split <= 100; ++split) {
        // Splits 0 and 100 make one of the two pieces empty, so an empty piece must hand the
        // running checksum through unchanged.
        EXPECT_EQ(CrcUpdate32(CrcUpdate32(0, data.data(), split), data.data() + split, 100 - split), whole32);
        EXPECT_EQ(CrcUpdate64(CrcUpdate64(0, data.data(), split), data.data() + split, 100 - split), whole64);
    }
    // CRC-64 eight bytes at a time equals the bitwise definition.
    auto bitwise64 = [](const byte* p, size_t n) {
        // CrcUpdate64 takes and returns the finished checksum, so its start value 0 corresponds to
        // a register of all ones here, and the result is inverted at the end.
        u64 c = ~0ull;
        for (size_t i = 0; i < n; ++i) {
            // The highest bit goes first: each byte enters at the top of the register, and the bit
            // shifted out decides whether the polynomial is applied.
            c ^= u64(p[i]) << 56;
            for (int k = 0; k < 8; ++k)
                c = (c >> 63) ? (c << 1) ^ 0x42F0E1EBA9EA3693ull : c << 1;
        }
        return ~c;
    };
    // The lengths lie just below, on and just above the eight-byte step, and the data starts one
    // byte into the buffer.
    for (u32 len : {1u, 7u, 8u, 9u, 63u, 1000u})
        EXPECT_EQ(CrcUpdate64(0, data.data() + 1, len), bitwise64(data.data() + 1, len)) << len;
}

TEST(Crc, FoldingAndTablesMatchZlibAtEveryLengthAndAlignment) {
    // Both methods (folding where the processor has carry-less multiplies),
    // every length to 1100 (each path through the 64- and 16-byte blocks and
    // the tail) at all 16 alignments, continuing random checksums; then
    // large and odd lengths.
    std::mt19937 rng(11);
    // The 64 spare bytes keep the 1 MB length inside the buffer when it starts at an offset.
    std::vector<byte> data((1u << 20) + 64);
    for (auto& b : data)
        b = byte(rng());
    // Counted and checked once after the loops, since they make 35232 comparisons.
    u32 mismatches = 0;
    for (u32 align = 0; align < 16; ++align) {
        for (u32 len = 0; len <= 1100; ++len) {
            // A random start value shows that both methods continue an earlier checksum as zlib
            // does, not just one started from 0.
            u32 start = rng();
            const byte* p = data.data() + align;
            u32 expect = u32(crc32(start, p, uInt(len)));
            mismatches += CrcUpdate32(start, p, len) != expect;
            mismatches += CrcUpdate32Tables(start, p, len) != expect;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    for (u32 len : {4095u, 4096u, 65537u, 1u << 20}) {
        for (u32 align : {0u, 5u}) {
            u32 expect = u32(crc32(0xA5A5A5A5u, data.data() + align, uInt(len)));
            EXPECT_EQ(CrcUpdate32(0xA5A5A5A5u, data.data() + align, len), expect) << len;
            EXPECT_EQ(CrcUpdate32Tables(0xA5A5A5A5u, data.data() + align, len), expect) << len;
        }
    }
    // All ones and all zeros (the register's extremes).
    for (byte fill : {byte(0), byte(0xFF)}) {
        std::vector<byte> same(777, fill);
        EXPECT_EQ(CrcUpdate32(0, same.data(), same.size()), u32(crc32(0, same.data(), uInt(same.size()))));
    }
    // Printed, not checked, because the answer depends on the processor; it tells which method the
    // run could exercise.
    std::printf("CRC-32 folds with carry-less multiplies: %s\n", CrcHasCarrylessMultiply() ? "yes" : "no");
}

TEST(Crc, NullDataWithBytesAsserts) {
    EXPECT_ENGINE_ASSERT(CrcUpdate32(0, nullptr, 1), "data \\|\\| !bytes");
}

struct Key {
    u32 value;
    u32 serial;  // tells equal keys apart
};

// Compares instead of subtracting: 0 - 3000000000 in u32 is 1294967296, which would wrongly put 0
// after 3000000000.
int CompareValue(const void* a, const void* b, void*) {
    u32 x = static_cast<const Key*>(a)->value, y = static_cast<const Key*>(b)->value;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Orders by value and then serial, as std::pair does, so the tree and the std::set model must list
// their keys in the same order.
int CompareExact(const void* a, const void* b, void*) {
    int c = CompareValue(a, b, nullptr);
    if (c)
        return c;
    u32 x = static_cast<const Key*>(a)->serial, y = static_cast<const Key*>(b)->serial;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Returns copies of the keys, which stay valid when the tree changes later. The iterator is local,
// so it is gone before the caller inserts or removes again.
std::vector<Key> Walk(CBtree* tree, bool forward) {
    std::vector<Key> out;
    CBtreeIterator it;
    for (const void* k = forward ? it.BeginFirst(tree) : it.BeginLast(tree); k; k = forward ? it.Next() : it.Prev())
        out.push_back(*static_cast<const Key*>(k));
    return out;
}

TEST(Btree, RandomInsertRemoveMatchesMultiset) {
    CBtree tree;
    tree.Init(CompareExact, sizeof(Key));
    std::set<std::pair<u32, u32>> model;
    std::mt19937 rng(11);
    u32 serial = 0;
    for (int step = 0; step < 20000; ++step) {
        // Two steps in three insert, so the tree keeps growing while it is also being removed
        // from. The test for an empty model also keeps the modulo below from dividing by zero.
        if (model.empty() || rng() % 3) {
            Key k{u32(rng() % 500), serial++};
            tree.BtreeInsert(&k);
            model.insert({k.value, k.serial});
        } else {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            // The key is rebuilt from the model, so the tree has to find its entry by comparing
            // and not by address.
            Key k{it->first, it->second};
            ASSERT_TRUE(tree.BtreeRemove(&k));
            model.erase(it);
        }
        if (step % 997 == 0) {
            ASSERT_TRUE(tree.Validate()) << step;
            std::vector<Key> walk = Walk(&tree, true);
            ASSERT_EQ(walk.size(), model.size());
            size_t i = 0;
            for (auto& m : model) {
                EXPECT_EQ(walk[i].value, m.first);
                EXPECT_EQ(walk[i].serial, m.second);
                ++i;
            }
            std::vector<Key> back = Walk(&tree, false);
            ASSERT_EQ(back.size(), walk.size());
            // Serials are unique in this test, so comparing them alone proves that the backward
            // walk is the exact reverse.
            EXPECT_TRUE(std::equal(back.rbegin(), back.rend(), walk.begin(),
                                   [](const Key& a, const Key& b) { return a.serial == b.serial; }));
        }
    }
    // Find, BeginAt in both directions, removal of absent keys.
    Key absent{100000, 0};
    EXPECT_EQ(tree.BtreeFind(&absent), nullptr);
    EXPECT_FALSE(tree.BtreeRemove(&absent));
    // Starts in the middle so that the key has a neighbour on both sides for Next and Prev.
    auto mid = model.begin();
    std::advance(mid, model.size() / 2);
    Key at{mid->first, mid->second};
    ASSERT_NE(tree.BtreeFind(&at), nullptr);
    CBtreeIterator it;
    auto* k = static_cast<const Key*>(it.BeginAt(&tree, &at, true));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->serial, at.serial);
    auto next = std::next(mid);
    k = static_cast<const Key*>(it.Next());
    ASSERT_TRUE(k);
    EXPECT_EQ(k->serial, next->second);
    it.End();
    k = static_cast<const Key*>(it.BeginAt(&tree, &at, false));
    k = static_cast<const Key*>(it.Prev());
    ASSERT_TRUE(k);
    EXPECT_EQ(k->serial, std::prev(mid)->second);
    it.End();
    EXPECT_EQ(it.BeginAt(&tree, &absent, true), nullptr);
    tree.BtreeClear();
    EXPECT_TRUE(tree.IsEmpty());
}

TEST(Btree, EqualKeysGoAfterAndChangeDuringIterationAsserts) {
    CBtree tree;
    tree.Init(CompareValue, sizeof(Key));
    for (u32 i = 0; i < 100; ++i) {
        // Gives three groups of equal keys; value 0, for example, gets serials 0, 3, 6 up to 99,
        // and the walk must return them in that order.
        Key k{i % 3, i};
        tree.BtreeInsert(&k);
    }
    std::vector<Key> walk = Walk(&tree, true);
    for (size_t i = 1; i < walk.size(); ++i)
        if (walk[i].value == walk[i - 1].value) {
            EXPECT_LT(walk[i - 1].serial, walk[i].serial);
        }
    // The iterator is still in scope when the insertion runs, which is what the assertion must
    // catch.
    auto insertWhileWalking = [&tree] {
        CBtreeIterator it;
        it.BeginFirst(&tree);
        Key k{1, 0};
        tree.BtreeInsert(&k);
    };
    EXPECT_ENGINE_ASSERT(insertWhileWalking(), "!m_iterators");
}

std::vector<std::pair<u64, u64>> FreeRanges(CArchiveFreeSpace* space) {
    std::vector<std::pair<u64, u64>> out;
    space->ForEachFree([&](u64 o, u64 s) { out.push_back({o, s}); });
    return out;
}

TEST(ArchiveFreeSpace, AllocReleaseAndMerge) {
    CArchiveFreeSpace space;
    space.SetBlockSize(512);
    // Sizes round up to whole blocks: 32 bytes take 512, so the next request starts at 512.
    EXPECT_EQ(space.ArchiveSpaceAlloc(32), 0u);
    EXPECT_EQ(space.End(), 512u);
    EXPECT_EQ(space.ArchiveSpaceAlloc(384), 512u);
    EXPECT_EQ(space.End(), 1024u);

    // Free 1024 at 4096 and 512 at 8192: a 300-byte request takes 8192.
    ArchiveSpaceRange used[] = {{0, 4096}, {5120, 3072}, {8704, 512}};
    ASSERT_TRUE(space.ArchiveSpaceInit(512, used, 3, 1 << 20));
    EXPECT_EQ(FreeRanges(&space), (std::vector<std::pair<u64, u64>>{{4096, 1024}, {8192, 512}}));
    EXPECT_EQ(space.ArchiveSpaceAlloc(300), 8192u);
    EXPECT_EQ(FreeRanges(&space), (std::vector<std::pair<u64, u64>>{{4096, 1024}}));
    // Part of a larger range: the rest stays free, 512 bytes higher.
    EXPECT_EQ(space.ArchiveSpaceAlloc(512), 4096u);
    EXPECT_EQ(FreeRanges(&space), (std::vector<std::pair<u64, u64>>{{4608, 512}}));

    // A freed range is not reused before the release, even when it fits.
    space.ArchiveSpaceFreeLater(0, 512);
    u64 end = space.End();
    EXPECT_EQ(space.ArchiveSpaceAlloc(1024), end);
    space.MovePendingToReleased();
    // Moving the range out of the pending stage does not make it available yet, so the end grows
    // again.
    EXPECT_EQ(space.ArchiveSpaceAlloc(1024), end + 1024);
    space.ArchiveSpaceRelease();
    // Ranges of 512 bytes are now free at 0 and 4608; with equal sizes, the lower offset is taken.
    EXPECT_EQ(space.ArchiveSpaceAlloc(512), 0u);
    EXPECT_TRUE(space.Validate());
}

TEST(ArchiveFreeSpace, ThreeNeighboursMergeInAnyOrderAndTheEndSwallows) {
    // Must start sorted, since next_permutation stops after the last ordering; this way all six
    // are tried.
    std::vector<int> order = {0, 1, 2};
    do {
        CArchiveFreeSpace space;
        ArchiveSpaceRange used[] = {{0, 512}, {512, 512}, {1024, 512}, {1536, 512}, {2048, 512}};
        ASSERT_TRUE(space.ArchiveSpaceInit(512, used, 5, 4096));
        for (int i : order)
            space.ArchiveSpaceFreeLater(512 + 512 * u64(i), 512);
        space.MovePendingToReleased();
        space.ArchiveSpaceRelease();
        EXPECT_EQ(FreeRanges(&space), (std::vector<std::pair<u64, u64>>{{512, 1536}}));
        EXPECT_TRUE(space.Validate());
        // Releasing the last range lowers the end and swallows the free range below.
        space.ArchiveSpaceFreeLater(2048, 512);
        space.MovePendingToReleased();
        space.ArchiveSpaceRelease();
        // Releasing 2048 to 2560 lowers the end to 2048, where it meets the free range 512 to
        // 2048, so the end drops to 512 and nothing is left to list.
        EXPECT_EQ(space.End(), 512u);
        EXPECT_TRUE(FreeRanges(&space).empty());
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(ArchiveFreeSpace, RangesBeyondFourGigabytesMergeWithoutWrapping) {
    CArchiveFreeSpace space;
    const u64 GB = 1ull << 30;
    // Three 3 GB allocations, then a small one so the end stays put.
    ArchiveSpaceRange used[] = {{0, 512}, {512, 3 * GB}, {512 + 3 * GB, 3 * GB}, {512 + 6 * GB, 512}};
    ASSERT_TRUE(space.ArchiveSpaceInit(512, used, 4, 8 * GB));
    space.ArchiveSpaceFreeLater(512, 3 * GB);
    space.ArchiveSpaceFreeLater(512 + 3 * GB, 3 * GB);
    space.MovePendingToReleased();
    space.ArchiveSpaceRelease();
    EXPECT_EQ(FreeRanges(&space), (std::vector<std::pair<u64, u64>>{{512, 6 * GB}}));
    // Best fit orders a 6 GB range after a small one.
    EXPECT_EQ(space.ArchiveSpaceAlloc(5 * GB), 512u);
    EXPECT_EQ(FreeRanges(&space), (std::vector<std::pair<u64, u64>>{{512 + 5 * GB, GB}}));
    EXPECT_TRUE(space.Validate());
}

TEST(ArchiveFreeSpace, InitRejectsOverlapAndOutsideRanges) {
    CArchiveFreeSpace space;
    // The second range, 512 to 1024, lies inside the first.
    ArchiveSpaceRange overlap[] = {{0, 1024}, {512, 512}};
    EXPECT_FALSE(space.ArchiveSpaceInit(512, overlap, 2, 4096));
    // The second range ends at 5120, past the limit of 4096.
    ArchiveSpaceRange outside[] = {{0, 512}, {1024, 4096}};
    EXPECT_FALSE(space.ArchiveSpaceInit(512, outside, 2, 4096));
    // The start is 512 below 2^64, so start plus size wraps to 512 and would pass a plain
    // comparison with the limit.
    ArchiveSpaceRange wrap[] = {{0, 512}, {~0ull - 511, 1024}};
    EXPECT_FALSE(space.ArchiveSpaceInit(512, wrap, 2, ~0ull));
}

}  // namespace

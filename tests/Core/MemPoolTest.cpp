// Fixed-size block pools: blocks come back to the pool and go out again
// before a new slab is cut; a class of another size than its pool's goes to
// the heap; threads meet on one pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/Basics/Mem.h"
#include "Core/Common/MemPool.h"
#include "Support/TestSupport.h"

namespace {

TEST(MemPool, FreedBlocksGoOutAgainBeforeANewSlab) {
    CMemPool pool(40);
    EXPECT_EQ(pool.GetBlockSize(), 48u);
    // More blocks than one slab holds: a second slab is cut, never a third.
    constexpr u32 COUNT = (64 << 10) / 48 + 10;
    std::vector<void*> blocks;
    std::set<void*> seen;
    for (u32 i = 0; i < COUNT; ++i) {
        void* p = pool.Alloc();
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        std::memset(p, int(i), 48);
        EXPECT_TRUE(seen.insert(p).second) << "a block handed out twice";
        blocks.push_back(p);
    }
    for (u32 i = 0; i < COUNT; ++i)
        EXPECT_EQ(static_cast<byte*>(blocks[i])[47], byte(i)) << "blocks overlap";
    EXPECT_EQ(pool.GetSlabCount(), 2u);
    EXPECT_EQ(pool.GetLiveCount(), COUNT);
    // Freed in any order, the last freed goes out first, and all of them
    // come back before anything new is cut.
    for (u32 i = 0; i < COUNT; i += 2)
        pool.Free(blocks[i]);
    for (u32 i = 1; i < COUNT; i += 2)
        pool.Free(blocks[i]);
    pool.Free(nullptr);
    EXPECT_EQ(pool.GetLiveCount(), 0u);
    EXPECT_EQ(pool.Alloc(), blocks[COUNT % 2 ? COUNT - 2 : COUNT - 1]);
    for (u32 i = 1; i < COUNT; ++i)
        EXPECT_EQ(seen.count(pool.Alloc()), 1u);
    EXPECT_EQ(pool.GetSlabCount(), 2u);
    EXPECT_EQ(pool.GetLiveCount(), COUNT);
    for (u32 i = 0; i < COUNT; ++i)
        pool.Free(blocks[i]);
}

class CPooled {
public:
    virtual ~CPooled() = default;
    MEM_POOLED_CLASS(CPooled)
    u64 a = 1;
};

class CPooledBigger : public CPooled {
public:
    u64 more[8] = {};
};

TEST(MemPool, AClassOfAnotherSizeGoesToTheHeap) {
    const u32 before = CPooled::Pool().GetLiveCount();
    CPooled* small = new CPooled;
    EXPECT_EQ(CPooled::Pool().GetLiveCount(), before + 1);
    CPooled* big = new CPooledBigger;  // the sized delete below takes it back to the heap
    EXPECT_EQ(CPooled::Pool().GetLiveCount(), before + 1);
    delete big;
    delete small;
    EXPECT_EQ(CPooled::Pool().GetLiveCount(), before);
}

TEST(MemPool, ABlockLargerThanASlabComesFromTheHeap) {
    CMemPool pool(100 << 10);
    void* p = pool.Alloc();
    std::memset(p, 1, 100 << 10);
    pool.Free(p);
    EXPECT_EQ(pool.GetSlabCount(), 0u);
}

// Threads take and give back blocks of one pool at once, each writing its
// own mark into its blocks and finding it intact before it frees them.
TEST(MemPool, ThreadsMeetOnOnePool) {
    static CMemPool pool(64);
    constexpr int THREADS = 4, ROUNDS = 2000, PER_ROUND = 50;
    std::atomic<bool> wrong{false};
    auto work = [&](int index) {
        std::vector<byte*> blocks(PER_ROUND);
        for (int round = 0; round < ROUNDS; ++round) {
            for (byte*& p : blocks) {
                p = static_cast<byte*>(pool.Alloc());
                std::memset(p, index + 1, 64);
            }
            for (int k = 0; k < PER_ROUND; ++k) {
                byte* p = blocks[(round + k * 7) % PER_ROUND];
                if (p[0] != index + 1 || p[63] != index + 1)
                    wrong = true;
                p[0] = 0;  // a block freed twice would be seen by its next owner
            }
            for (byte* p : blocks)
                pool.Free(p);
        }
    };
    TestRunThreadsTogether(THREADS, work);
    EXPECT_FALSE(wrong.load()) << "a block was written by two threads at once";
    EXPECT_EQ(pool.GetLiveCount(), 0u);
    EXPECT_LE(pool.GetSlabCount(), 1u);  // 200 blocks of 64 bytes fit one slab
}

// The size word before a heap block says what MemSize says, and the word
// itself, for blocks of the main heap and of another thread's; a block
// mapped on its own has none.
TEST(MemKeep, AHeapBlocksSizeWordMatchesItsUsableSize) {
    if (!CMemKeep::ACTIVE)
        GTEST_SKIP() << "a sanitizer build's heap keeps no size word";
    auto check = [](std::size_t bytes) {
        void* p = MEMALLOC(bytes);
        EXPECT_EQ(MemHeapBlockSize(p), MemSize(p) + 8) << bytes << " bytes";
        MemFree(p);
    };
    for (std::size_t bytes : {1, 24, 25, 40, 100, 1000, 4088, 4096, 70000})
        check(bytes);
    std::thread other([&] {
        for (std::size_t bytes : {1, 100, 4088})
            check(bytes);
    });
    other.join();
    void* mapped = MEMALLOC(std::size_t(512) << 20);
    EXPECT_EQ(MemHeapBlockSize(mapped), 0u);
    MemFree(mapped);
}

// Kept heap blocks go out again for a request the heap would have answered
// with a block of the same usable size, and only for such a request; past
// the byte bound, for a block over the size bound and for a block the heap
// gave more room than asked, nothing is kept.
TEST(MemKeep, AKeptBlockGoesOutForARequestOfItsHeapSize) {
    if (!CMemKeep::ACTIVE)
        GTEST_SKIP() << "a sanitizer build keeps no heap blocks";
    CMemKeep keep(1000, 4096);
    struct Case {
        std::size_t kept, asked;
        bool same;
    };
    const Case cases[] = {
        {100, 100, true}, {100, 97, true}, {100, 104, true}, {100, 105, false},
        {100, 88, false}, {1, 24, true},   {24, 25, false},  {600, 600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kept) + " kept, " + std::to_string(c.asked) + " asked");
        void* p = MEMALLOC(c.kept);
        const std::size_t heapSize = MemSize(p);
        ASSERT_TRUE(keep.Keep(p));
        EXPECT_EQ(keep.GetKeptBytes(), heapSize + 8);
        void* q = keep.Take(c.asked);
        EXPECT_EQ(q == p, c.same);
        if (q) {
            void* fresh = MEMALLOC(c.asked);
            EXPECT_EQ(MemSize(q), MemSize(fresh)) << "a block the heap would not have given";
            MemFree(fresh);
            std::memset(q, 7, c.asked);
            MemFree(q);
        }
        keep.Clear();
        EXPECT_EQ(keep.GetKeptBytes(), 0u);
    }
    // The bounds: blocks over 1,000 bytes, and past 4 KB in all.
    void* big = MEMALLOC(2000);
    EXPECT_FALSE(keep.Keep(big));
    MemFree(big);
    std::vector<void*> kept;
    for (;;) {
        void* p = MEMALLOC(500);
        if (!keep.Keep(p)) {
            MemFree(p);
            break;
        }
        kept.push_back(p);
    }
    EXPECT_EQ(kept.size(), 4096 / (MemSize(kept[0]) + 8));
    EXPECT_FALSE(keep.Keep(nullptr));
    // Last kept, first out.
    for (std::size_t i = kept.size(); i-- > 0;)
        EXPECT_EQ(keep.Take(500), kept[i]);
    EXPECT_EQ(keep.Take(500), nullptr);
    for (void* p : kept)
        MemFree(p);
}

// Threads keep and take blocks of one set at once, each marking the blocks
// it holds and finding its mark intact.
TEST(MemKeep, ThreadsMeetOnOneSet) {
    if (!CMemKeep::ACTIVE)
        GTEST_SKIP() << "a sanitizer build keeps no heap blocks";
    static CMemKeep keep(256, 1 << 20);
    constexpr int THREADS = 4, ROUNDS = 2000, PER_ROUND = 40;
    std::atomic<bool> wrong{false};
    auto work = [&](int index) {
        std::vector<byte*> blocks(PER_ROUND);
        for (int round = 0; round < ROUNDS; ++round) {
            for (int k = 0; k < PER_ROUND; ++k) {
                const std::size_t bytes = 16 + 16 * ((round + k) % 8);
                byte* p = static_cast<byte*>(keep.Take(bytes));
                if (!p)
                    p = static_cast<byte*>(MEMALLOC(bytes));
                std::memset(p, index + 1, bytes);
                blocks[k] = p;
            }
            for (int k = 0; k < PER_ROUND; ++k) {
                const std::size_t bytes = 16 + 16 * ((round + k) % 8);
                if (blocks[k][0] != index + 1 || blocks[k][bytes - 1] != index + 1)
                    wrong = true;
                if (!keep.Keep(blocks[k]))
                    MemFree(blocks[k]);
            }
        }
    };
    TestRunThreadsTogether(THREADS, work);
    EXPECT_FALSE(wrong.load()) << "a block was written by two threads at once";
    EXPECT_LE(keep.GetKeptBytes(), std::size_t(1) << 20);
    keep.Clear();
}

}  // namespace

// Block pools (chunk growth rule, free-list order) and the temporary heap
// (block use, own blocks for large requests, alignment).
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "Services/TempHeap/TempHeap.h"
#include "Support/TestSupport.h"

namespace {

// Allocates the whole free list of the newest chunk and returns the chunk
// sizes in blocks, chunk by chunk, for `chunks` chunks.
std::vector<u32> ChunkSizes(std::size_t blockSize, u32 chunks) {
    CBlockPool pool;
    pool.Init();
    std::vector<u32> sizes;
    std::vector<void*> blocks;
    u32 last = 0;
    while (sizes.size() < chunks) {
        blocks.push_back(pool.Alloc(blockSize, "TestPool"));
        if (pool.BlocksPerChunk() != last || blocks.size() == 1) {
            last = pool.BlocksPerChunk();
            sizes.push_back(last);
        }
        // Use up the rest of the chunk.
        for (u32 i = 1; i < last; ++i)
            blocks.push_back(pool.Alloc(blockSize, "TestPool"));
    }
    pool.Destroy(blockSize);
    return sizes;
}

}  // namespace

TEST(BlockPool, ChunksDoubleFromLowerToUpperBound) {
    const struct {
        std::size_t size;
        std::vector<u32> counts;
    } cases[] = {
        // lower = max(1, 256 / size), upper = max(512, 32768 / size)
        {8, {32, 64, 128, 256, 512, 1024, 2048, 4096, 4096}},
        {16, {16, 32, 64, 128, 256, 512, 1024, 2048, 2048}},
        {64, {4, 8, 16, 32, 64, 128, 256, 512, 512}},
        {1024, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512}},
        {100000, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512}},
        {24, {10, 20, 40, 80, 160, 320, 640, 1280, 1365, 1365}},
    };
    for (const auto& c : cases) {
        std::vector<u32> rule;
        u32 last = 0;
        for (size_t i = 0; i < c.counts.size(); ++i)
            rule.push_back(last = CBlockPool::NextChunkBlocks(last, c.size));
        EXPECT_EQ(rule, c.counts) << "block size " << c.size;
    }
    // The pool itself follows the rule.
    EXPECT_EQ(ChunkSizes(16, 5), (std::vector<u32>{16, 32, 64, 128, 256}));
    EXPECT_EQ(ChunkSizes(1024, 4), (std::vector<u32>{1, 2, 4, 8}));
}

TEST(BlockPool, HighestBlockFirstAndFreedBlockComesBack) {
    CBlockPool pool;
    pool.Init();
    EXPECT_EQ(pool.BlocksPerChunk(), 0u);
    std::vector<byte*> blocks;
    for (int i = 0; i < 16; ++i)
        blocks.push_back(static_cast<byte*>(pool.Alloc(16, "TestPool")));
    EXPECT_EQ(pool.BlocksPerChunk(), 16u);
    // One chunk, handed out from the highest address down.
    for (int i = 1; i < 16; ++i)
        EXPECT_EQ(blocks[i], blocks[i - 1] - 16);
    for (byte* b : blocks)
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 16, 0u);
    std::memset(blocks[3], 0xab, 16);

    pool.Free(blocks[5], 16);
    EXPECT_EQ(pool.Alloc(16, "TestPool"), blocks[5]);
    // The 17th block opens a second chunk of 32.
    void* next = pool.Alloc(16, "TestPool");
    EXPECT_EQ(pool.BlocksPerChunk(), 32u);
    EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).count(next), 0u);
    pool.Destroy(16);
    EXPECT_EQ(pool.BlocksPerChunk(), 0u);
    // Usable again after Destroy.
    void* again = pool.Alloc(16, "TestPool");
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(pool.BlocksPerChunk(), 16u);
    pool.Destroy(16);
}

TEST(BlockPool, BlocksHoldAPointerLink) {
    CBlockPool pool;
    pool.Init();
    EXPECT_ENGINE_ASSERT(pool.Alloc(4, "TestPool"), "blockSize >= sizeof\\(void\\*\\)");
    void* a = pool.Alloc(8, "TestPool");
    void* b = pool.Alloc(8, "TestPool");
    EXPECT_EQ(static_cast<byte*>(a) - static_cast<byte*>(b), 8);
    pool.Destroy(8);
}

TEST(TempHeap, SmallAllocationsShareBlocksAndLargeOnesGetTheirOwn) {
    CTempHeap heap;
    heap.Init(4096);
    byte* a = static_cast<byte*>(heap.Alloc(1500));
    byte* b = static_cast<byte*>(heap.Alloc(1500));
    EXPECT_EQ(b, a + 1500);
    EXPECT_EQ(heap.BytesLeft(), 4096u - 3000u);
    // The third does not fit: a new block; the last 1096 bytes of the first
    // are never handed out.
    byte* c = static_cast<byte*>(heap.Alloc(1500));
    EXPECT_TRUE(c < a || c >= a + 4096);
    EXPECT_EQ(heap.BytesLeft(), 4096u - 1500u);
    // A large request gets a block of its own; the current block stays.
    byte* big = static_cast<byte*>(heap.Alloc(5000));
    std::memset(big, 0x5a, 5000);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big) % 16, 0u);
    byte* d = static_cast<byte*>(heap.Alloc(100));
    EXPECT_EQ(d, c + 1500);
    EXPECT_EQ(heap.BytesLeft(), 4096u - 1600u);
    heap.FreeAll();
    EXPECT_EQ(heap.BytesLeft(), 0u);
    EXPECT_EQ(heap.BlockSize(), 4096u);
    // Reusable after FreeAll.
    EXPECT_NE(heap.Alloc(10), nullptr);
    heap.Destroy();
}

TEST(TempHeap, FirstLargeRequestIsTheOnlyBlock) {
    CTempHeap heap;
    heap.Init(256);
    void* big = heap.Alloc(1000);
    EXPECT_EQ(heap.BytesLeft(), 0u);
    byte* small = static_cast<byte*>(heap.Alloc(8));
    EXPECT_NE(small, nullptr);
    EXPECT_EQ(heap.BytesLeft(), 248u);
    EXPECT_NE(static_cast<void*>(small), big);
    heap.Destroy();
}

TEST(TempHeap, AllocationsStartAtTheAlignmentTheirSizeGives) {
    CTempHeap heap;
    heap.Init(4096);
    byte* start = static_cast<byte*>(heap.Alloc(3));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(start) % 16, 0u);
    // Align(4) after 3 bytes: the next allocation starts 1 byte later.
    heap.Align(4);
    byte* p = static_cast<byte*>(heap.Alloc(1));
    EXPECT_EQ(p, start + 4);
    // Sizes that are multiples of 8 and 16 land on 8 and 16.
    byte* q = static_cast<byte*>(heap.Alloc(24));
    EXPECT_EQ(q, start + 8);
    byte* r = static_cast<byte*>(heap.Alloc(32));
    EXPECT_EQ(r, start + 32);
    byte* s = static_cast<byte*>(heap.Alloc(6));
    EXPECT_EQ(s, start + 64);
    byte* t = static_cast<byte*>(heap.Alloc(5));
    EXPECT_EQ(t, start + 70);
    heap.Align(16);
    byte* u = static_cast<byte*>(heap.Alloc(1));
    EXPECT_EQ(u, start + 80);

    EXPECT_ENGINE_ASSERT(heap.Align(32), "multiple <= 16");
    EXPECT_ENGINE_ASSERT(heap.Align(6), "!\\(multiple & \\(multiple - 1\\)\\)");
    heap.Destroy();
}

TEST(TempHeap, AlignNeverTakesBytesLeftBelowZero) {
    CTempHeap heap;
    heap.Init(16);
    heap.Alloc(15);
    EXPECT_EQ(heap.BytesLeft(), 1u);
    heap.Align(8);
    EXPECT_EQ(heap.BytesLeft(), 0u);
    heap.Destroy();
}

TEST(TempHeap, AllocZeroClearsTheBytes) {
    CTempHeap heap;
    heap.Init(1024);
    byte* a = static_cast<byte*>(heap.AllocZero(64));
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(a[i], 0);
    heap.Destroy();
}

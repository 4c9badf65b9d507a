// Block pools whose block size is not a multiple of the pointer size.
#include "Services/TempHeap/TempHeap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Support/TestSupport.h"

// Blocks of 12 bytes (a three-float vector) lie at every multiple of 12 in a
// chunk, so half of them start off the pointer alignment; the free-list links
// they hold must still be read and written correctly (the sanitizer build
// checks the accesses themselves).
TEST(BlockPoolAudit, TwelveByteBlocksKeepTheirLinksAtAnyAlignment) {
    constexpr std::size_t kSize = 12;
    CBlockPool pool;
    pool.Init();
    std::vector<byte*> blocks;
    for (int i = 0; i < 200; ++i) {  // 21, 42, 84, 168 blocks: four chunks
        byte* block = static_cast<byte*>(pool.Alloc(kSize, "Vec3Pool"));
        std::memset(block, 0xA0 + (i & 15), kSize);
        blocks.push_back(block);
    }
    bool offAligned = false;
    for (byte* block : blocks)
        offAligned |= (reinterpret_cast<uintptr_t>(block) % alignof(void*)) != 0;
    EXPECT_TRUE(offAligned);

    std::vector<byte*> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());

    for (byte* block : blocks)
        pool.Free(block, kSize);
    // Freed blocks come back last freed first.
    for (std::size_t i = blocks.size(); i-- > 0;)
        EXPECT_EQ(pool.Alloc(kSize, "Vec3Pool"), blocks[i]);
    pool.Destroy(kSize);
}

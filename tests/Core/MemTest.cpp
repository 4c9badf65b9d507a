#include "Core/Basics/Mem.h"
#include "Support/TestSupport.h"

TEST(Mem, CheckedSizeArithmetic) {
    std::size_t out = 7;
    EXPECT_TRUE(MemMulSize(1u << 20, 1u << 10, &out));
    EXPECT_EQ(out, std::size_t(1) << 30);
    EXPECT_FALSE(MemMulSize(SIZE_MAX / 2 + 1, 2, &out));
    EXPECT_EQ(out, std::size_t(1) << 30);
    EXPECT_FALSE(MemAddSize(SIZE_MAX, 1, &out));
}

TEST(Mem, AllocOfMaxAllocAsserts) {
    EXPECT_ENGINE_ASSERT(MEMALLOC(MAX_ALLOC), "bytes < MAX_ALLOC");
}

// Scratch-buffer cache: reuse of buffers up to 64 KiB, larger ones never
// kept, growth of the largest free buffer, zero fill and misuse.
#include <cstring>
#include <thread>
#include <vector>

#include "Services/Space/Space.h"
#include "Support/TestSupport.h"

namespace {

// Each test starts with an empty cache and checks that everything came back.
class Space : public ::testing::Test {
protected:
    void SetUp() override { SpaceCacheInit(); }
    void TearDown() override { SpaceCacheDestroy(); }
};

}  // namespace

TEST_F(Space, ZeroBytesAsserts) { EXPECT_ENGINE_ASSERT(SpaceGet(0, false), "bytes > 0"); }

TEST_F(Space, A64KiBBufferIsReused) {
    void* p = SpaceGet(65536, false);
    std::memset(p, 0x11, 65536);
    SpaceRelease(p);
    // A small request takes the largest free buffer, which keeps its size.
    void* q = SpaceGet(100, false);
    EXPECT_EQ(q, p);
    SpaceRelease(q);
    void* r = SpaceGet(65536, false);
    EXPECT_EQ(r, p);
    EXPECT_EQ(static_cast<byte*>(r)[65535], 0x11);  // contents as they were
    SpaceRelease(r);
}

TEST_F(Space, ALargerBufferIsNotCached) {
    void* kept = SpaceGet(65536, false);
    SpaceRelease(kept);
    void* big = SpaceGet(65537, false);
    EXPECT_NE(big, kept);  // above the limit: never from the cache
    std::memset(big, 0x22, 65537);
    SpaceRelease(big);
    // Its entry is gone: releasing it again names an unknown address.
    EXPECT_ENGINE_ASSERT(SpaceRelease(big), "space");
    // The cached buffer is still the free one.
    void* again = SpaceGet(10, false);
    EXPECT_EQ(again, kept);
    SpaceRelease(again);
}

TEST_F(Space, OnlyTheLargestFreeBufferIsConsideredAndGrows) {
    byte* a = static_cast<byte*>(SpaceGet(1000, false));
    byte* b = static_cast<byte*>(SpaceGet(500, false));
    SpaceRelease(a);
    SpaceRelease(b);
    byte* c = static_cast<byte*>(SpaceGet(2000, false));  // the 1000-byte buffer grows
    std::memset(c, 0x33, 2000);
    byte* d = static_cast<byte*>(SpaceGet(400, false));   // the 500-byte one is still free
    EXPECT_EQ(d, b);
    SpaceRelease(d);
    SpaceRelease(c);
    // c is now the largest (2000 bytes): a 1500-byte request takes it unchanged.
    EXPECT_EQ(SpaceGet(1500, false), c);
    SpaceRelease(c);
    // The old address of the grown buffer is no longer known (unless the heap
    // grew it in place).
    if (c != a) {
        EXPECT_ENGINE_ASSERT(SpaceRelease(a), "space");
    }
}

TEST_F(Space, ZeroFillCoversOnlyTheRequest) {
    byte* p = static_cast<byte*>(SpaceGet(4096, false));
    std::memset(p, 0xcc, 4096);
    SpaceRelease(p);
    byte* q = static_cast<byte*>(SpaceGet(16, true));
    ASSERT_EQ(q, p);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(q[i], 0) << i;
    EXPECT_EQ(q[16], 0xcc);
    EXPECT_EQ(q[4095], 0xcc);
    SpaceRelease(q);
}

TEST_F(Space, MisuseAsserts) {
    void* p = SpaceGet(64, false);
    int local = 0;
    EXPECT_ENGINE_ASSERT(SpaceRelease(&local), "space");
    SpaceRelease(p);
    EXPECT_ENGINE_ASSERT(SpaceRelease(p), "!priority->IsLinked\\(\\)");
}

TEST_F(Space, BufferOutstandingAtShutDownAsserts) {
    void* p = SpaceGet(64, false);
    EXPECT_ENGINE_ASSERT(SpaceCacheDestroy(), "spaceReleased");
    SpaceRelease(p);
}

TEST_F(Space, ThreadsShareTheCache) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                u32 bytes = 1 + u32((i * 37 + t * 1000) % 70000);
                byte* p = static_cast<byte*>(SpaceGet(bytes, (i & 1) != 0));
                p[0] = byte(t);
                p[bytes - 1] = byte(i);
                SpaceRelease(p);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    SUCCEED();  // TearDown checks that every buffer came back
}

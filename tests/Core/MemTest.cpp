#include "Core/Basics/Mem.h"
#include "Core/Platform/Linux/MemLeak.h"
#include "Support/TestSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <vector>
#include <unistd.h>

TEST(Mem, CheckedSizeArithmetic) {
    std::size_t out = 7;
    EXPECT_TRUE(MemMulSize(1u << 20, 1u << 10, &out));
    EXPECT_EQ(out, std::size_t(1) << 30);
    EXPECT_FALSE(MemMulSize(SIZE_MAX / 2 + 1, 2, &out));
    EXPECT_EQ(out, std::size_t(1) << 30);
    EXPECT_FALSE(MemAddSize(SIZE_MAX, 1, &out));
    EXPECT_TRUE(MemAddSize(SIZE_MAX - 1, 1, &out));
    EXPECT_EQ(out, SIZE_MAX);
}

TEST(Mem, AllocOfMaxAllocAsserts) {
    EXPECT_ENGINE_ASSERT(MEMALLOC(MAX_ALLOC), "bytes < MAX_ALLOC");
    EXPECT_ENGINE_ASSERT(MEMALLOCZ(SIZE_MAX), "bytes < MAX_ALLOC");
}

TEST(Mem, AllocJustBelowMaxAllocReachesTheHeap) {
    void* p = MEMALLOC(MAX_ALLOC - 1);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(MemSize(p), MAX_ALLOC - 1);
    MemFree(p);
}

TEST(Mem, ZeroByteAllocationIsAValidBlock) {
    void* p = MEMALLOC(0);
    ASSERT_NE(p, nullptr);
    void* q = MEMALLOCZ(0);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(p, q);
    MemFree(p);
    MemFree(q);
    MemFree(nullptr);
}

TEST(Mem, ZeroFill) {
    byte* p = static_cast<byte*>(MEMALLOCZ(1000));
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(p[i], 0) << i;
    MemFree(p);
}

TEST(Mem, ReallocOfNullAllocates) {
    void* p = MEMREALLOC(nullptr, 40);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(MemSize(p), 40u);
    MemFree(p);
}

TEST(Mem, ReallocShrinkKeepsBlockAndGrowKeepsContents) {
    byte* p = static_cast<byte*>(MEMALLOC(256));
    for (int i = 0; i < 256; ++i)
        p[i] = byte(i);
    EXPECT_EQ(MEMREALLOC(p, 100), p);
    byte* q = static_cast<byte*>(MEMREALLOC(p, 1 << 20));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(q[i], byte(i)) << i;
    MemFree(q);
}

TEST(Mem, ResizeInPlace) {
    byte* p = static_cast<byte*>(MEMALLOC(32));
    std::memset(p, 0xab, 32);
    std::size_t usable = MemSize(p);
    EXPECT_TRUE(MemResizeInPlace(p, usable));
    EXPECT_TRUE(MemResizeInPlace(p, 1));
    EXPECT_FALSE(MemResizeInPlace(p, 1 << 20));
    EXPECT_EQ(MemSize(p), usable);
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(p[i], 0xab);
    EXPECT_ENGINE_ASSERT(MemResizeInPlace(p, MAX_ALLOC), "bytes < MAX_ALLOC");
    EXPECT_ENGINE_ASSERT(MemResizeInPlace(nullptr, 4), "ptr");
    MemFree(p);
}

TEST(Mem, Dup) {
    const char text[] = "duplicate me";
    char* p = static_cast<char*>(MEMDUP(text, sizeof text));
    EXPECT_STREQ(p, text);
    EXPECT_NE(p, text);
    MemFree(p);
}

TEST(Mem, CompareIsUnsignedAndSigned3Way) {
    struct Case {
        std::vector<byte> a, b;
        std::size_t bytes;
        int expected;
    } cases[] = {
        {{1, 2, 3, 4, 1}, {1, 2, 3, 4, 2}, 5, -1},
        {{1, 2, 3, 4, 1}, {1, 2, 3, 4, 2}, 4, 0},
        {{1, 2, 3, 4, 9}, {1, 2, 3, 4, 2}, 5, 1},
        {{0x80}, {0x7f}, 1, 1},
        {{0x7f}, {0x80}, 1, -1},
        {{0x00, 0xff}, {0x01, 0x00}, 2, -1},  // the first difference decides
        {{5}, {6}, 0, 0},
        {{1, 1, 1, 1, 1, 1, 1, 1, 0xff}, {1, 1, 1, 1, 1, 1, 1, 1, 0xfe}, 9, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MemCmp(c.a.data(), c.b.data(), c.bytes), c.expected) << c.bytes;
}

TEST(Mem, SetUsesLow8BitsAndMoveHandlesOverlap) {
    byte buf[16];
    MemSet(buf, 0x1ff, sizeof buf);
    for (byte b : buf)
        EXPECT_EQ(b, 0xff);
    MemZero(buf, 8);
    EXPECT_EQ(buf[7], 0);
    EXPECT_EQ(buf[8], 0xff);
    for (int i = 0; i < 16; ++i)
        buf[i] = byte(i);
    MemMove(buf + 2, buf, 10);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(buf[11], 9);
    byte copy[16];
    MemCopy(copy, buf, 16);
    EXPECT_EQ(MemCmp(copy, buf, 16), 0);
    MemCopy(nullptr, nullptr, 0);
    MemSet(nullptr, 0, 0);
}

// The VmFlags line of the mapping that holds addr, from /proc/self/smaps.
std::string MappingFlags(const void* addr) {
    std::ifstream smaps("/proc/self/smaps");
    const auto a = reinterpret_cast<std::uintptr_t>(addr);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {
            inside = a >= lo && a < hi;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return {};
}

// Large blocks ask for huge pages (the 2 MB-aligned inside of the block);
// small ones are left as they are.
TEST(Mem, LargeBlocksAreAdvisedForHugePages) {
    std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(thp, modes);
    if (modes.empty() || modes.find("[never]") != std::string::npos)
        GTEST_SKIP() << "no transparent huge pages here";
    const std::size_t big = std::size_t(32) << 20;
    for (bool zero : {false, true}) {
        byte* p = static_cast<byte*>(zero ? MEMALLOCZ(big) : MEMALLOC(big));
        ASSERT_NE(p, nullptr);
        const auto inner = (reinterpret_cast<std::uintptr_t>(p) + (std::size_t(4) << 20)) & ~((std::size_t(2) << 20) - 1);
        EXPECT_NE(MappingFlags(reinterpret_cast<void*>(inner)).find(" hg"), std::string::npos) << zero;
        std::memset(p, 1, big);  // still an ordinary block
        EXPECT_GE(MemSize(p), big);
        MemFree(p);
    }
    byte* s = static_cast<byte*>(MEMALLOC(std::size_t(1) << 20));
    EXPECT_EQ(MappingFlags(s + 4096).find(" hg"), std::string::npos);
    MemFree(s);
}

TEST(Mem, HeapIsCreatedByStartup) { EXPECT_TRUE(MemHeapIsCreated()); }

#ifndef ZX_SANITIZE
// Small freed blocks past the per-thread cache go back to the bins at once
// (merged with their free neighbours) instead of waiting in the C library's
// fast lists for a merge later: a script dropping thousands of engine
// objects would otherwise pay for that merge a second time. (The
// sanitizer's allocator is not the C library's.)
TEST(Mem, SmallFreedBlocksWaitInNoFastList) {
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i)
        blocks.push_back(MEMALLOC(24 + (i % 4) * 16));
    for (std::size_t i = 0; i < blocks.size(); i += 2)
        MemFree(blocks[i]);
    for (std::size_t i = 1; i < blocks.size(); i += 2)
        MemFree(blocks[i]);
    const struct mallinfo2 info = mallinfo2();
    EXPECT_EQ(info.smblks, 0u);
    EXPECT_EQ(info.fsmblks, 0u);
}
#endif

#ifndef ZX_SANITIZE
// A thread started after the heap's set-up (as a script's thread is) keeps
// what it freed as the main thread does: loading a 20 MB piece four times and
// an 80 MB block (past the 64 MB a thread's own heap could hold) again takes
// no fresh pages the second time. The faults of each round are this thread's.
TEST(Mem, WorkerThreadsKeepFreedLargeBlocksAsTheMainThreadDoes) {
    long faults[2] = {0, 0};
    std::thread worker([&] {
        for (long& round : faults) {
            struct rusage before, after;
            getrusage(RUSAGE_THREAD, &before);
            std::vector<byte*> blocks;
            for (std::size_t bytes : {std::size_t(20) << 20, std::size_t(20) << 20, std::size_t(20) << 20,
                                      std::size_t(20) << 20, std::size_t(80) << 20}) {
                blocks.push_back(static_cast<byte*>(MEMALLOC(bytes)));
                std::memset(blocks.back(), 1, bytes);
            }
            for (byte* p : blocks)
                MemFree(p);
            getrusage(RUSAGE_THREAD, &after);
            round = after.ru_minflt - before.ru_minflt;
        }
    });
    worker.join();
    EXPECT_GT(faults[0], 0);
    EXPECT_LE(faults[1], faults[0] / 8) << faults[0];
}
#endif

#ifndef ZX_SANITIZE
// The sanitizer's allocator reserves more address space than any small limit.
namespace {
// clang-format off
constexpr int ALLOC_LINE = __LINE__; void* AllocBig() { return MEMALLOC(std::size_t(3) << 29); }
// clang-format on
void AllocUnderSmallLimit() {
    struct rlimit limit = {std::size_t(1) << 30, std::size_t(1) << 30};
    setrlimit(RLIMIT_AS, &limit);
    MemFree(AllocBig());
}
}  // namespace

TEST(Mem, ExhaustionIsAHeapReportAtTheCallersPosition) {
    EXPECT_EXIT(AllocUnderSmallLimit(), ::testing::ExitedWithCode(1),
                "REPORT kind=5 text=Heap file=.*MemTest\\.cpp line=" + std::to_string(ALLOC_LINE));
}
#endif

TEST(Mem, ReportSuppressesLeakCheck) {
    // The flag is set once a report's handler has returned; the test handler
    // ends the process right after, so check it inside a handler-free path.
    EXPECT_EXIT(
        {
            bool before = MemIsLeakCheckSuppressed();
            MemSuppressLeakCheck();
            _exit(!before && MemIsLeakCheckSuppressed() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Mem, LeakNotifyWritesMemLeakLog) {
    wchar saved[260];
    ErrorGetReportDir(260, saved);
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zx_leak_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::string s = dir.string();
    ASSERT_TRUE(ErrorSetReportDir(std::u16string(s.begin(), s.end()).c_str()));
    std::ofstream(dir / "MemLeak.log") << "old content\n";
    {
        Platform::CLeakCheckNotify notify;
        notify.OnLeakedBlock(reinterpret_cast<void*>(std::uintptr_t(0x12345678abcull)), 40, "a/b.cpp", 12);
        notify.OnLeakedBlock(reinterpret_cast<void*>(std::uintptr_t(0x10)), 7, "c.cpp", 3);
    }
    std::ifstream in(dir / "MemLeak.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(),
              "offset 0000012345678ABC size 40 a/b.cpp:12\r\n"
              "offset 0000000000000010 size 7 c.cpp:3\r\n");
    EXPECT_TRUE(ErrorSetReportDir(saved));
    std::filesystem::remove_all(dir);
}

TEST(Mem, LeakNotifyWithoutFileLogsOnceAndWritesNothing) {
    wchar saved[260];
    ErrorGetReportDir(260, saved);
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zx_leak2_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::string s = dir.string();
    ASSERT_TRUE(ErrorSetReportDir(std::u16string(s.begin(), s.end()).c_str()));
    std::filesystem::create_directories(dir / "MemLeak.log");  // a folder where the file should go
    ::testing::internal::CaptureStderr();
    {
        Platform::CLeakCheckNotify notify;
        notify.OnLeakedBlock(nullptr, 1, "x.cpp", 1);
        notify.OnLeakedBlock(nullptr, 2, "x.cpp", 2);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to create file '" + (dir / "MemLeak.log").string() + "' (21)"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("Unable", err.find("Unable") + 1), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "MemLeak.log"));
    EXPECT_TRUE(ErrorSetReportDir(saved));
    std::filesystem::remove_all(dir);
}

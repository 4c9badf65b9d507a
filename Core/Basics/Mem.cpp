// The engine heap. Linux has no private-heap service, so the heap is the C
// library's allocator: sizes, zero fill, usable sizes (malloc_usable_size)
// and in-place resizing (the block's usable size already covers the request)
// come from it. Every allocation names its caller so that exhaustion is
// reported at the caller's position.
#include "Core/Basics/Mem.h"

#include "Core/Basics/Error.h"
#include "Core/Platform/Linux/MemLeak.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
std::atomic<bool> s_reportBegun{false};
std::atomic<bool> s_heapCreated{false};
std::atomic<bool> s_failNextCreate{false};

// Large blocks (image levels, voxel fields, sound) are asked to be backed by
// huge pages where the system offers them: first touching a fresh 48 MB image
// otherwise costs more than decoding a photo into it. Only the 2 MB-aligned
// interior is advised; a system without huge pages ignores the advice.
constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;
constexpr std::size_t HUGE_BLOCK = std::size_t(8) << 20;

// Freed blocks the C library keeps for the next request instead of handing
// their pages back: a script that loads a 10 MB document or a 12 MP image
// again and again would otherwise pay for fresh, zeroed pages on every load
// (a third of the time of such a load). Blocks up to 256 MB come from the
// heap rather than from mappings of their own, and up to 512 MB of free
// space at the top of the heap stays with the process. The cost is resident
// memory: what a script freed stays counted to the process up to that
// bound, never more than the process had in use at its peak. The C
// library's own environment settings (MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_) still win.
constexpr int KEEP_BLOCKS_BELOW = 256 << 20;
constexpr int KEEP_FREE_TOP = 512 << 20;

// Every thread's blocks come from the one heap these settings govern. By
// default the C library gives each further thread a heap of its own (up to
// eight per core), and those follow other rules: they grow in pieces of at
// most 64 MB that go back to the system as soon as they are empty, and a
// block above 64 MB is mapped on its own whatever the threshold above says.
// A script runs on such a thread, so its loads above about 10 MB paid for
// fresh pages on every load again (a 40 MB document three times what the same
// load costs on one heap). The cost is what the one heap costs: threads that
// allocate at the same moment take turns at its lock for whatever their own
// small-block caches do not hold, and memory one thread freed is reused by
// any. MALLOC_ARENA_MAX or glibc.malloc.arena_max in the environment still
// win. Set before any other thread allocates: a thread takes its heap at its
// first allocation and keeps it.
void OneHeapForAllThreads() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!std::getenv("MALLOC_ARENA_MAX") && (!tunables || !std::strstr(tunables, "glibc.malloc.arena_max")))
        mallopt(M_ARENA_MAX, 1);
}

// Small freed blocks past the C library's per-thread cache go straight back
// to its bins, merged with free neighbours, instead of waiting in its "fast"
// lists: those are merged all at once later, by a walk over every block
// waiting there (at the next larger request), which reaches each one a
// second time. A script that drops thousands of engine objects (each a
// dozen small blocks) in any order paid for that walk: dropping 32,000
// models costs a fifth less without the fast lists, textures the same, and
// the resident memory is the same. GLIBC_TUNABLES=glibc.malloc.mxfast=...
// still wins.
void KeepFreedBlocks() {
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_"))
        mallopt(M_MMAP_THRESHOLD, KEEP_BLOCKS_BELOW);
    if (!std::getenv("MALLOC_TRIM_THRESHOLD_"))
        mallopt(M_TRIM_THRESHOLD, KEEP_FREE_TOP);
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!tunables || !std::strstr(tunables, "glibc.malloc.mxfast"))
        mallopt(M_MXFAST, 0);
}

void AdviseHugePages(void* p, std::size_t bytes) {
    if (bytes < HUGE_BLOCK)
        return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(HUGE_PAGE - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
}

void* MemAlloc(std::size_t bytes, bool zero, const char file[], int line) {
    ASSERT(bytes < MAX_ALLOC);
    std::size_t ask = bytes ? bytes : 1;
    void* p = zero ? std::calloc(1, ask) : std::malloc(ask);
    if (!p)
        ErrorFatal(ERROR_KIND_HEAP, "Heap", file ? file : __FILE__, line, nullptr);
    AdviseHugePages(p, ask);
    return p;
}

void* MemTryAlloc(std::size_t bytes, const char*, int) {
    if (bytes >= MAX_ALLOC)
        return nullptr;
    void* p = std::malloc(bytes ? bytes : 1);
    if (p)
        AdviseHugePages(p, bytes);
    return p;
}

void MemFree(void* ptr) { std::free(ptr); }

std::size_t MemSize(const void* ptr) { return malloc_usable_size(const_cast<void*>(ptr)); }

bool MemResizeInPlace(void* ptr, std::size_t bytes) {
    ASSERT(ptr);
    ASSERT(bytes < MAX_ALLOC);
    return bytes <= MemSize(ptr);
}

void* MemRealloc(void* ptr, std::size_t bytes, const char file[], int line) {
    if (!ptr)
        return MemAlloc(bytes, false, file, line);
    if (MemResizeInPlace(ptr, bytes))
        return ptr;
    void* p = MemAlloc(bytes, false, file, line);
    if (!p)
        return nullptr;
    std::size_t old = MemSize(ptr);
    std::memcpy(p, ptr, old < bytes ? old : bytes);
    MemFree(ptr);
    return p;
}

void* MemDup(const void* src, std::size_t bytes, const char file[], int line) {
    void* p = MemAlloc(bytes, false, file, line);
    if (p && bytes)
        std::memcpy(p, src, bytes);
    return p;
}

int MemCmp(const void* a, const void* b, std::size_t bytes) {
    // memcmp compares as unsigned bytes; only the sign is kept.
    int r = bytes ? std::memcmp(a, b, bytes) : 0;
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void MemCopy(void* dest, const void* src, std::size_t bytes) {
    if (bytes)
        std::memcpy(dest, src, bytes);
}
void MemMove(void* dest, const void* src, std::size_t bytes) {
    if (bytes)
        std::memmove(dest, src, bytes);
}
void MemSet(void* dest, unsigned value, std::size_t bytes) {
    if (bytes)
        std::memset(dest, int(value & 0xff), bytes);
}
void MemZero(void* dest, std::size_t bytes) {
    if (bytes)
        std::memset(dest, 0, bytes);
}

bool MemIsLeakCheckSuppressed() { return s_reportBegun.load(); }
void MemSuppressLeakCheck() { s_reportBegun.store(true); }

void MemHeapCreate() {
    // The C library's heap exists already; check that it serves.
    void* probe = s_failNextCreate.exchange(false) ? nullptr : std::malloc(1);
    if (!probe) {
        ErrorFatalPrintf(__FILE__, __LINE__, "Failed to initialize heap");
        // Never go on without a heap, whatever the report handler decided.
        _exit(1);
    }
    std::free(probe);
    KeepFreedBlocks();
    OneHeapForAllThreads();
    s_heapCreated.store(true);
}

void MemHeapShutdown() {
    if (!s_reportBegun.load()) {
        // The heap keeps no per-block records, so the walk finds nothing to
        // hand to the notify object.
        Platform::CLeakCheckNotify notify;
        (void)notify;
    }
    s_heapCreated.store(false);
}

bool MemHeapIsCreated() { return s_heapCreated.load(); }
void MemTestFailNextHeapCreate() { s_failNextCreate.store(true); }

bool MemMulSize(std::size_t a, std::size_t b, std::size_t* out) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}

bool MemAddSize(std::size_t a, std::size_t b, std::size_t* out) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}

// Blocks of one size for engine objects that scripts make and drop by the
// thousand (a texture and its data). A freed block goes on the pool's free
// list, and the next request takes the block freed last. The C library's
// heap would instead merge the block with its free neighbours, whose free
// lists lead to blocks anywhere in the heap: when objects are dropped in a
// random order, each of those reads is a cache miss of its own, and they
// were most of what such a drop cost.
//
// Blocks are cut from slabs of 64 KB that stay with the process, so a pool
// holds at most as much as was alive in it at once. Sanitizer builds mark a
// free block's bytes past its link unreadable until it is handed out again.
#pragma once

#include <cstddef>

#include "Core/Basics/Types.h"
#include "Core/Common/Sync.h"

// Builds with the address sanitizer: pools poison their free blocks, and no
// heap block is kept.
#if defined(ZX_SANITIZE) || defined(__SANITIZE_ADDRESS__)
#define ZX_MEM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZX_MEM_SANITIZED 1
#endif
#endif

// The word the C library keeps just before each heap block: the block's
// size and flags.
constexpr std::size_t MEM_HEAP_WORD = sizeof(std::size_t);

// A heap block's size as the C library records it in the word just before
// the block: the usable size and that word (a multiple of 16). MemSize
// reads the block after it as well, a cache miss of its own when blocks are
// freed in a random order. 0 for a block mapped on its own, and in
// sanitizer builds, whose heap keeps no such word.
inline std::size_t MemHeapBlockSize(const void* block) {
#ifdef ZX_MEM_SANITIZED
    (void)block;
    return 0;
#else
    const std::size_t word = static_cast<const std::size_t*>(block)[-1];
    return (word & 2) ? 0 : word & ~std::size_t(7);  // the low bits are flags; 2: mapped
#endif
}

class CMemPool {
public:
    // Blocks of `bytes` (rounded up to 16); constant-initialised, so a pool
    // can be a static object used from any static initialiser.
    constexpr explicit CMemPool(std::size_t bytes) : m_bytes((bytes + 15) & ~std::size_t(15)) {}
    // Gives the slabs back when no block is out (a block still out keeps
    // them all: an object left alive at exit must stay readable).
    ~CMemPool();
    CMemPool(const CMemPool&) = delete;
    CMemPool& operator=(const CMemPool&) = delete;

    std::size_t GetBlockSize() const { return m_bytes; }

    // A block of the pool's size (never null: exhaustion ends the process as
    // the engine heap's does). Any thread.
    void* Alloc();
    // Takes back a block from Alloc of this pool; null is ignored.
    void Free(void* block);

    // Slabs taken from the heap so far, and blocks handed out now.
    u32 GetSlabCount() const;
    u32 GetLiveCount() const;

private:
    struct FreeBlock {
        FreeBlock* next;
    };

    mutable CSpinLock m_lock;
    std::size_t m_bytes;
    FreeBlock*  m_free = nullptr;
    byte*       m_next = nullptr;    // the current slab's first block never handed out
    byte*       m_end = nullptr;
    void*       m_slabs = nullptr;   // slab list (each slab's first word links the next)
    u32         m_slabCount = 0;
    u32         m_live = 0;
};

// Heap blocks of one kind kept for the next request that the heap would
// answer with a block of the same size: small image blocks, freed by the
// thousand when a script drops its textures. Freeing them to the C library
// merged each with its free neighbours (as for the pools above); a kept block
// is only linked in front of the others of its size, and the request takes
// the one kept last. The blocks stay the heap's own (MemSize, MemFree and
// MemRealloc work on them as on any), up to `maxBytes` in all; past that,
// and for blocks over `maxBlock` bytes, they are freed. Sanitizer builds
// keep nothing: their heap gives blocks of exactly the size asked, so a
// block kept could be short for another request of the same step.
class CMemKeep {
public:
#ifdef ZX_MEM_SANITIZED
    static constexpr bool ACTIVE = false;
#else
    static constexpr bool ACTIVE = true;
#endif
    static constexpr std::size_t STEP = 16;
    static constexpr std::size_t MAX_CLASSES = 257;

    constexpr CMemKeep(std::size_t maxBlock, std::size_t maxBytes) : m_maxBlock(maxBlock), m_maxBytes(maxBytes) {}
    CMemKeep(const CMemKeep&) = delete;
    CMemKeep& operator=(const CMemKeep&) = delete;

    // A kept block that a heap request of `bytes` would have given (the
    // same usable size), or null.
    void* Take(std::size_t bytes);
    // Keeps a heap block; false when it is not kept (the caller frees it).
    bool Keep(void* block);
    // Frees every kept block.
    void Clear();

    std::size_t GetKeptBytes() const;

private:
    struct KeptBlock {
        KeptBlock* next;
    };

    mutable CSpinLock m_lock;
    std::size_t m_maxBlock;
    std::size_t m_maxBytes;
    std::size_t m_bytes = 0;
    KeptBlock*  m_head[MAX_CLASSES] = {};
};

// A class whose objects come from a pool of their size: operator new and
// delete for the class body. A subclass of another size is allocated on the
// engine heap (the sized delete tells which).
#define MEM_POOLED_CLASS(Class)                                                   \
    static CMemPool& Pool() {                                                     \
        static constinit CMemPool s_pool(sizeof(Class));                          \
        return s_pool;                                                            \
    }                                                                             \
    static void* operator new(std::size_t bytes) { return MemPoolNew(Pool(), bytes); } \
    static void operator delete(void* block, std::size_t bytes) { MemPoolDelete(Pool(), block, bytes); }

void* MemPoolNew(CMemPool& pool, std::size_t bytes);
void  MemPoolDelete(CMemPool& pool, void* block, std::size_t bytes);

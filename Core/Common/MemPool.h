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

    mutable CCritSect m_lock;
    std::size_t m_bytes;
    FreeBlock*  m_free = nullptr;
    byte*       m_next = nullptr;    // the current slab's first block never handed out
    byte*       m_end = nullptr;
    void*       m_slabs = nullptr;   // slab list (each slab's first word links the next)
    u32         m_slabCount = 0;
    u32         m_live = 0;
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

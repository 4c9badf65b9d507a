// Fixed-size block pools: a free list, and slabs cut in order.
#include "Core/Common/MemPool.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

#if defined(__SANITIZE_ADDRESS__) || defined(ZX_SANITIZE)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr std::size_t SLAB_BYTES = 64 << 10;
// The slab's link to the next slab, ahead of its blocks (16 bytes keep the
// blocks aligned as the heap's own).
constexpr std::size_t SLAB_HEADER = 16;

// Sanitizer builds mark a free block unreadable until it is handed out
// again, so that a use after free is still found.
#if defined(__SANITIZE_ADDRESS__)
#define ZX_POOL_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZX_POOL_POISON 1
#endif
#endif

#ifdef ZX_POOL_POISON
inline void Poison(void* block, std::size_t bytes) { ASAN_POISON_MEMORY_REGION(block, bytes); }
inline void Unpoison(void* block, std::size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(block, bytes); }
#else
inline void Poison(void*, std::size_t) {}
inline void Unpoison(void*, std::size_t) {}
#endif

}  // namespace

CMemPool::~CMemPool() {
    CCritSectLock lock(m_lock);
    if (m_live)
        return;
    while (m_slabs) {
        void* next = *static_cast<void**>(m_slabs);
        MemFree(m_slabs);
        m_slabs = next;
    }
    m_free = nullptr;
    m_next = m_end = nullptr;
    m_slabCount = 0;
}

void* CMemPool::Alloc() {
    if (m_bytes > SLAB_BYTES - SLAB_HEADER)
        return MEMALLOC(m_bytes);
    CCritSectLock lock(m_lock);
    ++m_live;
    if (FreeBlock* block = m_free) {
        Unpoison(block, m_bytes);
        m_free = block->next;
        return block;
    }
    if (!m_next || m_next + m_bytes > m_end) {
        byte* slab = static_cast<byte*>(MEMALLOC(SLAB_BYTES));
        *reinterpret_cast<void**>(slab) = m_slabs;
        m_slabs = slab;
        ++m_slabCount;
        m_next = slab + SLAB_HEADER;
        m_end = slab + SLAB_BYTES;
    }
    void* block = m_next;
    m_next += m_bytes;
    return block;
}

void CMemPool::Free(void* block) {
    if (!block)
        return;
    if (m_bytes > SLAB_BYTES - SLAB_HEADER) {
        MemFree(block);
        return;
    }
    CCritSectLock lock(m_lock);
    ASSERTMSG(m_live, "m_live");
    --m_live;
    FreeBlock* freed = static_cast<FreeBlock*>(block);
    // The link is written while the block is readable; the rest is marked.
    freed->next = m_free;
    m_free = freed;
    Poison(freed + 1, m_bytes - sizeof(FreeBlock));
}

u32 CMemPool::GetSlabCount() const {
    CCritSectLock lock(m_lock);
    return m_slabCount;
}

u32 CMemPool::GetLiveCount() const {
    CCritSectLock lock(m_lock);
    return m_live;
}

namespace {
// A class's own size, or a subclass's that rounds to the same block.
bool Fits(const CMemPool& pool, std::size_t bytes) {
    return bytes <= pool.GetBlockSize() && bytes + 16 > pool.GetBlockSize();
}
}  // namespace

void* MemPoolNew(CMemPool& pool, std::size_t bytes) { return Fits(pool, bytes) ? pool.Alloc() : MEMALLOC(bytes); }

void MemPoolDelete(CMemPool& pool, void* block, std::size_t bytes) {
    if (Fits(pool, bytes))
        pool.Free(block);
    else
        MemFree(block);
}

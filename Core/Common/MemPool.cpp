// Fixed-size block pools: a free list, and slabs cut in order.
#include "Core/Common/MemPool.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

#ifdef ZX_MEM_SANITIZED
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr std::size_t SLAB_BYTES = 64 << 10;
// The slab's link to the next slab, ahead of its blocks (16 bytes keep the
// blocks aligned as the heap's own).
constexpr std::size_t SLAB_HEADER = 16;

// Sanitizer builds mark a free block unreadable until it is handed out
// again, so that a use after free is still found.
#ifdef ZX_MEM_SANITIZED
inline void Poison(void* block, std::size_t bytes) { ASAN_POISON_MEMORY_REGION(block, bytes); }
inline void Unpoison(void* block, std::size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(block, bytes); }
#else
inline void Poison(void*, std::size_t) {}
inline void Unpoison(void*, std::size_t) {}
#endif

}  // namespace

CMemPool::~CMemPool() {
    CSpinLockHold lock(m_lock);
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
    CSpinLockHold lock(m_lock);
    ++m_live;
    if (FreeBlock* block = m_free) {
        Unpoison(block, m_bytes);
        m_free = block->next;
        // The list's order is the order of the frees, anywhere in the slabs:
        // the next request's read of the next block's link starts now.
        if (m_free)
            __builtin_prefetch(m_free, 1);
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
    CSpinLockHold lock(m_lock);
    ASSERTMSG(m_live, "m_live");
    --m_live;
    FreeBlock* freed = static_cast<FreeBlock*>(block);
    // The link is written while the block is readable; the rest is marked.
    freed->next = m_free;
    m_free = freed;
    Poison(freed + 1, m_bytes - sizeof(FreeBlock));
}

u32 CMemPool::GetSlabCount() const {
    CSpinLockHold lock(m_lock);
    return m_slabCount;
}

u32 CMemPool::GetLiveCount() const {
    CSpinLockHold lock(m_lock);
    return m_live;
}

namespace {

// The C library's block for a request: the size word before it, then the
// request rounded up to its steps, at least 32 bytes in all; its usable size
// is the block less that word.
std::size_t HeapChunk(std::size_t bytes) {
    const std::size_t chunk = (bytes + MEM_HEAP_WORD + CMemKeep::STEP - 1) & ~(CMemKeep::STEP - 1);
    return chunk < 2 * CMemKeep::STEP ? 2 * CMemKeep::STEP : chunk;
}

}  // namespace

void* CMemKeep::Take(std::size_t bytes) {
    if (!ACTIVE || bytes > m_maxBlock)
        return nullptr;
    const std::size_t index = HeapChunk(bytes) / STEP;
    if (index >= MAX_CLASSES)
        return nullptr;
    CSpinLockHold lock(m_lock);
    KeptBlock* block = m_head[index];
    if (!block)
        return nullptr;
    m_head[index] = block->next;
    if (m_head[index])  // as in the pools: the next request reads its link
        __builtin_prefetch(m_head[index], 1);
    m_bytes -= index * STEP;
    return block;
}

bool CMemKeep::Keep(void* block) {
    if (!ACTIVE || !block)
        return false;
    const std::size_t chunk = MemHeapBlockSize(block);
    const std::size_t usable = chunk - MEM_HEAP_WORD;
    const std::size_t index = chunk / STEP;
    // Only a block a request would get again: one of the heap's own steps
    // (a block the heap gave with more room than asked is not one).
    if (chunk <= MEM_HEAP_WORD || usable > m_maxBlock || chunk % STEP || index >= MAX_CLASSES ||
        HeapChunk(usable) != chunk)
        return false;
    CSpinLockHold lock(m_lock);
    if (m_bytes + chunk > m_maxBytes)
        return false;
    KeptBlock* kept = static_cast<KeptBlock*>(block);
    kept->next = m_head[index];
    m_head[index] = kept;
    m_bytes += chunk;
    return true;
}

void CMemKeep::Clear() {
    CSpinLockHold lock(m_lock);
    for (std::size_t i = 0; i < MAX_CLASSES; ++i) {
        while (KeptBlock* block = m_head[i]) {
            m_head[i] = block->next;
            MemFree(block);
        }
    }
    m_bytes = 0;
}

std::size_t CMemKeep::GetKeptBytes() const {
    CSpinLockHold lock(m_lock);
    return m_bytes;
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

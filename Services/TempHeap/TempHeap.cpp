// Block pools and the temporary heap.
#include "Services/TempHeap/TempHeap.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

namespace {

// Links are copied bytewise: a pool's blocks lie at multiples of a block size
// that need not be a multiple of the pointer size (12-byte vectors), so a
// link may sit at any address.
inline void* LoadLink(const void* p) {
    void* link;
    std::memcpy(&link, p, sizeof link);
    return link;
}

inline void StoreLink(void* p, void* link) { std::memcpy(p, &link, sizeof link); }

}  // namespace

// ---------------------------------------------------------------------------
// CBlockPool

void CBlockPool::Init() {
    m_freeList = nullptr;
    m_chunkList = nullptr;
    m_blocksPerChunk = 0;
}

u32 CBlockPool::NextChunkBlocks(u32 last, std::size_t blockSize) {
    ASSERT(blockSize);
    std::size_t lower = 256 / blockSize;
    if (lower < 1)
        lower = 1;
    std::size_t upper = 32768 / blockSize;
    if (upper < 512)
        upper = 512;
    std::size_t count = std::size_t(last) * 2;
    if (count < lower)
        count = lower;
    if (count > upper)
        count = upper;
    return u32(count);
}

void CBlockPool::Grow(std::size_t blockSize, const char* name) {
    ASSERTMSG(blockSize >= MIN_BLOCK, "blockSize >= sizeof(void*)");
    u32 count = NextChunkBlocks(m_blocksPerChunk, blockSize);
    std::size_t bytes;
    bool fits = MemMulSize(count, blockSize, &bytes) && MemAddSize(bytes, CHUNK_HEADER, &bytes);
    ASSERTMSG(fits, "chunk size fits");
    byte* chunk = static_cast<byte*>(MemAlloc(bytes, false, name, 0));
    m_blocksPerChunk = count;
    StoreLink(chunk, m_chunkList);
    m_chunkList = chunk;

    // Pushed in address order: the block at the highest address comes first.
    byte* block = chunk + CHUNK_HEADER;
    for (u32 i = 0; i < count; ++i, block += blockSize) {
        StoreLink(block, m_freeList);
        m_freeList = block;
    }
}

void* CBlockPool::Alloc(std::size_t blockSize, const char* name) {
    if (!m_freeList)
        Grow(blockSize, name);
    void* block = m_freeList;
    m_freeList = LoadLink(block);
    return block;
}

void CBlockPool::Free(void* block, std::size_t blockSize) {
    (void)blockSize;
    StoreLink(block, m_freeList);
    m_freeList = block;
}

void CBlockPool::Destroy(std::size_t blockSize) {
    (void)blockSize;
    void* chunk = m_chunkList;
    while (chunk) {
        void* next = LoadLink(chunk);
        MemFree(chunk);
        chunk = next;
    }
    Init();
}

// ---------------------------------------------------------------------------
// CTempHeap

void CTempHeap::Init(u32 blockSize) {
    ASSERT(blockSize);
    m_blockSize = blockSize;
    m_blockList = nullptr;
    m_bytesLeft = 0;
}

void* CTempHeap::Alloc(std::size_t bytes) {
    ASSERT(bytes < MAX_ALLOC);
    if (bytes >= m_blockSize) {
        // A block of its own, linked after the current block so that the
        // current block keeps its remaining room.
        byte* block = static_cast<byte*>(MEMALLOC(BLOCK_HEADER + bytes));
        if (m_blockList) {
            StoreLink(block, LoadLink(m_blockList));
            StoreLink(m_blockList, block);
        } else {
            StoreLink(block, nullptr);
            m_blockList = block;
        }
        return block + BLOCK_HEADER;
    }

    // The alignment the size gives: its lowest set bit, at most 16.
    u32 align = bytes ? u32(bytes & (~bytes + 1)) : 1;
    if (align > MAX_ALIGN)
        align = MAX_ALIGN;
    u32 used = m_blockSize - m_bytesLeft;
    u32 pad = (align - (used & (align - 1))) & (align - 1);
    if (!m_blockList || std::size_t(pad) + bytes > m_bytesLeft) {
        byte* block = static_cast<byte*>(MEMALLOC(BLOCK_HEADER + std::size_t(m_blockSize)));
        StoreLink(block, m_blockList);
        m_blockList = block;
        m_bytesLeft = m_blockSize;
        pad = 0;
    }
    m_bytesLeft -= pad;
    byte* p = CurrentData() + (m_blockSize - m_bytesLeft);
    m_bytesLeft -= u32(bytes);
    return p;
}

void* CTempHeap::AllocZero(std::size_t bytes) {
    void* p = Alloc(bytes);
    MemZero(p, bytes);
    return p;
}

void CTempHeap::Align(u32 multiple) {
    ASSERTMSG(multiple <= MAX_ALIGN, "multiple <= 16");
    ASSERT(!(multiple & (multiple - 1)));
    if (!multiple || !m_blockList)
        return;
    u32 used = m_blockSize - m_bytesLeft;
    u32 pad = (multiple - (used & (multiple - 1))) & (multiple - 1);
    m_bytesLeft = pad >= m_bytesLeft ? 0 : m_bytesLeft - pad;
}

void CTempHeap::FreeAll() {
    byte* block = m_blockList;
    while (block) {
        byte* next = static_cast<byte*>(LoadLink(block));
        MemFree(block);
        block = next;
    }
    m_blockList = nullptr;
    m_bytesLeft = 0;
}

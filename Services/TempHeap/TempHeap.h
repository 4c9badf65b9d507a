// Two small allocators on top of the Core heap.
//
// CTempHeap is a bump allocator for short-lived data built up piece by piece
// and thrown away all at once. CBlockPool hands out blocks of one fixed size
// from chunks and takes them back on a free list. Neither locks: each
// instance belongs to one owner, who serialises its use.
#pragma once

#include "Core/Basics/Types.h"

// Block pool. The block size is not stored: every call passes it, and it must
// stay the same for the life of the pool. A free block holds the link to the
// next free block, so blocks are at least pointer-sized.
class CBlockPool {
public:
    // Blocks begin this far into a chunk (after the chunk link), which keeps
    // blocks whose size is a multiple of 16 aligned to 16.
    static constexpr std::size_t CHUNK_HEADER = 16;
    static constexpr std::size_t MIN_BLOCK    = sizeof(void*);

    void  Init();
    void* Alloc(std::size_t blockSize, const char* name);
    void  Free(void* block, std::size_t blockSize);
    void  Grow(std::size_t blockSize, const char* name);
    void  Destroy(std::size_t blockSize);

    // Blocks in the newest chunk (0 before the first).
    u32 BlocksPerChunk() const { return m_blocksPerChunk; }

    // The block count of the chunk after one of `last` blocks.
    static u32 NextChunkBlocks(u32 last, std::size_t blockSize);

private:
    void* m_freeList;
    void* m_chunkList;
    u32   m_blocksPerChunk;
};

// Temporary heap. Ordinary blocks hold `block size` bytes of data; requests
// of the block size or more get a block of their own. An allocation starts at
// the alignment its size gives (the lowest set bit of the size, at most 16),
// so any structure - pointers, doubles, SSE values - lands on its alignment;
// Align can raise the start of the next allocation further.
class CTempHeap {
public:
    static constexpr std::size_t BLOCK_HEADER = 16;  // link to the next block, then data aligned to 16
    static constexpr u32 MAX_ALIGN = 16;

    void  Init(u32 blockSize);
    void* Alloc(std::size_t bytes);
    void* AllocZero(std::size_t bytes);
    // Pads the next allocation to a multiple of `multiple` (1, 2, 4, 8 or 16).
    void  Align(u32 multiple);
    void  FreeAll();
    void  Destroy() { FreeAll(); }

    u32 BlockSize() const { return m_blockSize; }
    u32 BytesLeft() const { return m_bytesLeft; }

private:
    byte* CurrentData() const { return m_blockList ? m_blockList + BLOCK_HEADER : nullptr; }

    u32   m_blockSize;
    byte* m_blockList;  // current block; every block starts with the link to the next
    u32   m_bytesLeft;
};

// Free space of an archive store file: ranges in whole blocks, handed out by
// best fit. A freed range waits (pending, then released by the commit that
// stops using it) and enters the free trees only once that commit's header is
// on disk; neighbours merge, and a range at the end lowers the end instead.
// Offsets and sizes are 64-bit throughout, so stores beyond 4 GB never wrap.
#pragma once

#include "Core/Basics/Types.h"
#include "Services/Btree/Btree.h"

struct ArchiveSpaceKey {
    u64 offset;
    u64 size;
};

struct ArchiveRangeNode {
    u64 offset;
    u64 size;
    ArchiveRangeNode* next;
};

// A range in use, for ArchiveSpaceInit.
struct ArchiveSpaceRange {
    u64 offset;
    u64 size;
};

class CArchiveFreeSpace {
public:
    CArchiveFreeSpace();
    ~CArchiveFreeSpace();
    CArchiveFreeSpace(const CArchiveFreeSpace&) = delete;
    CArchiveFreeSpace& operator=(const CArchiveFreeSpace&) = delete;

    // Rebuilds from the ranges in use, sorted by offset; false when two
    // overlap or one passes the file size.
    bool ArchiveSpaceInit(u32 blockSize, const ArchiveSpaceRange* ranges, u32 count, u64 fileSize);
    u64  ArchiveSpaceAlloc(u64 size);
    void ArchiveSpaceFreeLater(u64 offset, u64 size);
    void MovePendingToReleased();
    void ArchiveSpaceRelease();
    void Reset();
    void SetBlockSize(u32 blockSize);

    u64 End() const { return m_end; }
    u32 BlockSize() const { return m_blockSize; }
    u32 SpareCount() const { return m_spareCount; }
    bool HasPending() const { return m_pending.head || m_released.head; }

    // Visits the free ranges in offset order.
    template <typename F>
    void ForEachFree(F f) {
        CBtreeIterator it;
        for (auto* k = static_cast<const ArchiveSpaceKey*>(it.BeginFirst(&m_offsetTree)); k;
             k = static_cast<const ArchiveSpaceKey*>(it.Next()))
            f(k->offset, k->size);
    }
    // Both trees hold the same ranges, none touching or overlapping, all
    // below the end.
    bool Validate();

private:
    struct List {
        ArchiveRangeNode* head = nullptr;
        ArchiveRangeNode* tail = nullptr;
    };
    static void Append(List* list, ArchiveRangeNode* node);
    void FreeList(List* list);
    void InsertFree(u64 offset, u64 size);
    void RemoveFree(u64 offset, u64 size);
    u64 Padded(u64 size) const;

    u32 m_blockSize = ARCHIVE_BLOCK_DEFAULT;
    u32 m_spareCount = 0;
    u64 m_end = 0;
    List m_pending;
    List m_released;
    List m_spare;
    CBtree m_sizeTree;
    CBtree m_offsetTree;

    static constexpr u32 ARCHIVE_BLOCK_DEFAULT = 512;
    static constexpr u32 MAX_SPARE = 16;
};

/*
 * Hands out block-aligned ranges of a file and takes them back. The same free ranges sit in two
 * trees, by size for the best fit and by offset for finding neighbours, so InsertFree and
 * RemoveFree change both. Space from m_end on is unallocated and is used when no free range fits.
 * A freed range passes through m_pending and m_released, and only ArchiveSpaceRelease makes it
 * usable again. Free ranges never touch each other or m_end, since release merges them or lowers
 * m_end.
 */
#include "Services/Archive/ArchiveFreeSpace.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

namespace {

inline int Cmp64(u64 a, u64 b) { return a < b ? -1 : a > b ? 1 : 0; }

int CompareBySize(const void* search, const void* stored, void*) {
    auto* a = static_cast<const ArchiveSpaceKey*>(search);
    auto* b = static_cast<const ArchiveSpaceKey*>(stored);
    int c = Cmp64(a->size, b->size);
    return c ? c : Cmp64(a->offset, b->offset);
}

int CompareByOffset(const void* search, const void* stored, void*) {
    auto* a = static_cast<const ArchiveSpaceKey*>(search);
    auto* b = static_cast<const ArchiveSpaceKey*>(stored);
    int c = Cmp64(a->offset, b->offset);
    return c ? c : Cmp64(a->size, b->size);
}

// Best fit: never "equal", so the search runs to a leaf; the smallest range
// at least as large as the request is recorded on the way (an exact fit met
// later replaces an earlier one).
struct BestFit {
    u64 request;
    ArchiveSpaceKey found;
};

int CompareBestFit(const void* search, const void* stored, void* context) {
    (void)search;
    auto* fit = static_cast<BestFit*>(context);
    auto* key = static_cast<const ArchiveSpaceKey*>(stored);
    // 1 sends the search to larger sizes and -1 to smaller ones. For a request of 1024 with 512,
    // 1536 and 4096 free, 1536 is kept.
    if (key->size < fit->request)
        return 1;
    if (key->size == fit->request || key->size < fit->found.size)
        fit->found = *key;
    return -1;
}

// A free range that ends exactly where the search range starts.
int CompareEndsAt(const void* search, const void* stored, void*) {
    auto* range = static_cast<const ArchiveSpaceKey*>(search);
    auto* key = static_cast<const ArchiveSpaceKey*>(stored);
    // Free ranges do not overlap, so their ends rise in the same order as their offsets and the
    // offset tree can be searched by end.
    u64 keyEnd = key->offset + key->size;
    if (keyEnd == range->offset)
        return 0;
    if (keyEnd < range->offset)
        return 1;
    ASSERTMSG(key->offset >= range->offset + range->size, "free ranges do not overlap");
    return -1;
}

// A free range that starts exactly where the search range ends.
int CompareStartsAt(const void* search, const void* stored, void*) {
    auto* range = static_cast<const ArchiveSpaceKey*>(search);
    auto* key = static_cast<const ArchiveSpaceKey*>(stored);
    u64 end = range->offset + range->size;
    if (key->offset == end)
        return 0;
    if (key->offset < end) {
        // After a merge with the lower neighbour this holds only because that neighbour has
        // already left the tree.
        ASSERTMSG(key->offset + key->size <= range->offset, "free ranges do not overlap");
        return 1;
    }
    return -1;
}

}  // namespace

CArchiveFreeSpace::CArchiveFreeSpace() {
    m_sizeTree.Init(CompareBySize, sizeof(ArchiveSpaceKey));
    m_offsetTree.Init(CompareByOffset, sizeof(ArchiveSpaceKey));
}

CArchiveFreeSpace::~CArchiveFreeSpace() {
    Reset();
}

void CArchiveFreeSpace::Append(List* list, ArchiveRangeNode* node) {
    node->next = nullptr;
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
}

void CArchiveFreeSpace::FreeList(List* list) {
    for (ArchiveRangeNode* node = list->head; node;) {
        ArchiveRangeNode* next = node->next;
        MemFree(node);
        node = next;
    }
    list->head = list->tail = nullptr;
}

void CArchiveFreeSpace::Reset() {
    m_sizeTree.BtreeClear();
    m_offsetTree.BtreeClear();
    FreeList(&m_pending);
    FreeList(&m_released);
    FreeList(&m_spare);
    m_spareCount = 0;
    m_end = 0;
}

void CArchiveFreeSpace::SetBlockSize(u32 blockSize) {
    ASSERT(blockSize && !(blockSize & (blockSize - 1)));
    m_blockSize = blockSize;
}

u64 CArchiveFreeSpace::Padded(u64 size) const {
    ASSERT(m_blockSize && !(m_blockSize & (m_blockSize - 1)));
    // With 512-byte blocks 1 gives 512, 512 stays and 513 gives 1024; 0 stays 0. The mask is
    // inverted as u64 to keep the upper bits of the size.
    return (size + m_blockSize - 1) & ~u64(m_blockSize - 1);
}

void CArchiveFreeSpace::InsertFree(u64 offset, u64 size) {
    ArchiveSpaceKey key{offset, size};
    m_sizeTree.BtreeInsert(&key);
    m_offsetTree.BtreeInsert(&key);
}

void CArchiveFreeSpace::RemoveFree(u64 offset, u64 size) {
    ArchiveSpaceKey key{offset, size};
    // Two statements, so that the second tree is changed even when the first lacks the key.
    bool a = m_sizeTree.BtreeRemove(&key);
    bool b = m_offsetTree.BtreeRemove(&key);
    ASSERT(a && b);
}

u64 CArchiveFreeSpace::ArchiveSpaceAlloc(u64 size) {
    ASSERT(size);
    u64 padded = Padded(size);
    BestFit fit{padded, {0, ~u64(0)}};
    ArchiveSpaceKey none{0, 0};
    m_sizeTree.BtreeFind(&none, CompareBestFit, &fit);
    // The starting size ~0 is still there when no range was large enough.
    if (fit.found.size == ~u64(0)) {
        u64 offset = m_end;
        m_end += padded;
        return offset;
    }
    ArchiveSpaceKey found = fit.found;
    RemoveFree(found.offset, found.size);
    // A request of 700 is padded to 1024; from 2048 free bytes at 4096 it gets offset 4096, and
    // 1024 bytes at 5120 go back. That rest needs no merge, as the whole range touched no other
    // free range.
    if (found.size > padded) {
        u64 rest = found.size - padded;
        ASSERT(!(rest & (m_blockSize - 1)));
        InsertFree(found.offset + padded, rest);
    }
    return found.offset;
}

void CArchiveFreeSpace::ArchiveSpaceFreeLater(u64 offset, u64 size) {
    ArchiveRangeNode* node = m_spare.head;
    if (node) {
        m_spare.head = node->next;
        if (!m_spare.head)
            m_spare.tail = nullptr;
        --m_spareCount;
    } else {
        node = static_cast<ArchiveRangeNode*>(MEMALLOC(sizeof(ArchiveRangeNode)));
    }
    node->offset = offset;
    // Padded as ArchiveSpaceAlloc padded it, so the caller may pass the unpadded size again.
    node->size = Padded(size);
    Append(&m_pending, node);
}

void CArchiveFreeSpace::MovePendingToReleased() {
    if (!m_pending.head)
        return;
    if (m_released.tail)
        m_released.tail->next = m_pending.head;
    else
        m_released.head = m_pending.head;
    m_released.tail = m_pending.tail;
    m_pending.head = m_pending.tail = nullptr;
}

void CArchiveFreeSpace::ArchiveSpaceRelease() {
    while (ArchiveRangeNode* node = m_released.head) {
        m_released.head = node->next;
        if (!m_released.head)
            m_released.tail = nullptr;
        ArchiveSpaceKey range{node->offset, node->size};
        if (range.size) {
            if (range.offset + range.size < m_end) {
                ASSERT(!(range.size & (m_blockSize - 1)));
                // Releasing 512 bytes at 1536 between free ranges of 512 at 1024 and 1024 at 2048
                // leaves one range of 2048 at 1024.
                if (auto* below = static_cast<const ArchiveSpaceKey*>(
                        m_offsetTree.BtreeFind(&range, CompareEndsAt, nullptr))) {
                    // Copied first, since below points to a key that RemoveFree takes out of the
                    // tree.
                    ArchiveSpaceKey b = *below;
                    RemoveFree(b.offset, b.size);
                    range.offset = b.offset;
                    range.size += b.size;
                }
                if (auto* above = static_cast<const ArchiveSpaceKey*>(
                        m_offsetTree.BtreeFind(&range, CompareStartsAt, nullptr))) {
                    ArchiveSpaceKey a = *above;
                    RemoveFree(a.offset, a.size);
                    range.size += a.size;
                }
                InsertFree(range.offset, range.size);
            } else {
                // The last range lowers m_end instead of entering the trees. With m_end 8192,
                // releasing 1024 bytes at 7168 gives 7168, and a free range of 1024 at 6144 then
                // gives 6144. One look is enough, because free ranges never touch.
                ASSERT(range.offset + range.size == m_end);
                m_end = range.offset;
                ArchiveSpaceKey last{0, 0};
                bool found = false;
                {
                    CBtreeIterator it;
                    if (auto* k = static_cast<const ArchiveSpaceKey*>(it.BeginLast(&m_offsetTree))) {
                        last = *k;
                        found = true;
                    }
                }
                if (found && last.offset + last.size == m_end) {
                    m_end = last.offset;
                    RemoveFree(last.offset, last.size);
                }
            }
        }
        if (m_spareCount < MAX_SPARE) {
            node->next = m_spare.head;
            m_spare.head = node;
            if (!m_spare.tail)
                m_spare.tail = node;
            ++m_spareCount;
        } else {
            MemFree(node);
        }
    }
}

// Takes the used ranges, sorted by offset, and frees the gaps between them. Returns false when a
// range starts before the padded end of the previous one or leaves the file; gaps found so far
// then stay in m_pending until the next Reset.
bool CArchiveFreeSpace::ArchiveSpaceInit(u32 blockSize, const ArchiveSpaceRange* ranges, u32 count, u64 fileSize) {
    SetBlockSize(blockSize);
    Reset();
    u64 end = 0;
    for (u32 i = 0; i < count; ++i) {
        u64 offset = ranges[i].offset;
        u64 size = ranges[i].size;
        if (!size)
            continue;
        // Testing offset against fileSize first keeps the subtraction from wrapping.
        if (offset < end || offset > fileSize || size > fileSize - offset)
            return false;
        // end is a multiple of the block size, so rounding down cannot go below it. With 512-byte
        // blocks, 32 bytes used at 0 and a range at 2048 leave a gap of 1536 at 512.
        offset &= ~u64(blockSize - 1);
        if (offset > end) {
            u64 gap = offset - end;
            ASSERTMSG(!(gap & (blockSize - 1)), "!(gap & (blockSize - 1))");
            ArchiveSpaceFreeLater(end, gap);
        }
        end = Padded(ranges[i].offset + size);
        m_end = end;
    }
    // m_end already lies behind the last used range, so each gap goes into the trees.
    MovePendingToReleased();
    ArchiveSpaceRelease();
    return true;
}

bool CArchiveFreeSpace::Validate() {
    if (!m_sizeTree.Validate() || !m_offsetTree.Validate())
        return false;
    bool ok = true;
    u64 prevEnd = 0;
    bool first = true;
    u32 count = 0;
    ForEachFree([&](u64 offset, u64 size) {
        ++count;
        if (!size || (offset & (m_blockSize - 1)) || (size & (m_blockSize - 1)))
            ok = false;
        // Without first, a free range at offset 0 would fail against prevEnd = 0.
        if (!first && offset <= prevEnd)  // touching neighbours would have merged
            ok = false;
        if (offset + size >= m_end)
            ok = false;
        ArchiveSpaceKey key{offset, size};
        if (!m_sizeTree.BtreeFind(&key))
            ok = false;
        prevEnd = offset + size;
        first = false;
    });
    u32 sizeCount = 0;
    CBtreeIterator it;
    for (const void* k = it.BeginFirst(&m_sizeTree); k; k = it.Next())
        ++sizeCount;
    // Each range was looked up in the size tree, so equal counts show that both trees hold the
    // same ranges.
    return ok && sizeCount == count;
}

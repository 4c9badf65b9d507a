// The file-id directory of an archive store: the slot array written to disk,
// a hash of file ids, and for every MFT index the list of ids that refer to
// it. Several ids may refer to one MFT index (they share its data).
#pragma once

#include "Core/Collections/Array.h"
#include "Services/Archive/ArchiveFormat.h"

class CArchiveDirectory {
public:
    CArchiveDirectory();
    CArchiveDirectory(const CArchiveDirectory&) = delete;
    CArchiveDirectory& operator=(const CArchiveDirectory&) = delete;

    // The MFT index a file id refers to, or 0.
    u32 Lookup(u32 fileId) const;
    void Add(u32 fileId, u32 mftIndex);
    // false when absent; *deleteMftIndex is the MFT index when this was its
    // last file id, else 0.
    bool Remove(u32 fileId, u32* deleteMftIndex);
    // Removes every file id of an MFT index.
    void RemoveAllOf(u32 mftIndex);
    void Clear();
    // Sizes the hash for slotCount slots.
    void Rehash(u32 slotCount);

    // Replaces the slots by the stored ones (count of them, from disk) and
    // builds the hash; slots whose MFT index fails `valid` are dropped (and
    // reported through `dropped`). False when a file id occurs twice.
    template <typename FValid, typename FDropped>
    bool Load(const ArchiveDirEntry* slots, u32 count, u32 mftCount, FValid valid, FDropped dropped);

    u32 RefCount(u32 mftIndex) const { return mftIndex < m_mftArray.m_count ? m_mftArray.m_data[mftIndex].refCount : 0; }
    u32 MftArrayCount() const { return m_mftArray.m_count; }
    // The smallest and largest file id referring to an MFT index.
    void IdRange(u32 mftIndex, u32* first, u32* last) const;
    // The first file id referring to an MFT index (0 when none).
    u32 FirstIdOf(u32 mftIndex) const;

    const ArchiveDirEntry* Slots() const { return m_slots.m_data; }
    u32 SlotCount() const { return m_slots.m_count; }
    u32 IdCount() const { return m_idCount; }

    // The hash, the lists and the slots agree (tests and checks).
    bool Validate() const;

private:
    struct Record {
        u32 fileId;       // 0 while idle
        u32 slot;
        u32 mftIndex;
        i32 nextInBucket; // idle records: the next idle one
        i32 prevInMft;
        i32 nextInMft;
    };
    struct MftRef {
        i32 head;
        u32 refCount;
    };

    i32 Find(u32 fileId) const;
    void Unlink(i32 rec);
    void Rebucket();
    void GrowMft(u32 count);
    // Hashes a file id held in a slot and lists it under its MFT index.
    void LinkRecord(u32 fileId, u32 slot, u32 mftIndex);

    TArray<ArchiveDirEntry, 32> m_slots;
    TArray<u32, 64> m_freeSlots;
    TArray<i32> m_buckets;
    u32 m_mask = 0;
    TArray<Record> m_records;
    i32 m_idle = -1;
    TArray<MftRef, 32> m_mftArray;
    u32 m_idCount = 0;
};

template <typename FValid, typename FDropped>
bool CArchiveDirectory::Load(const ArchiveDirEntry* slots, u32 count, u32 mftCount, FValid valid, FDropped dropped) {
    Clear();
    m_slots.Assign(slots, count);
    Rehash(count);
    // Sized from the table's own count, never from an index read from disk.
    GrowMft(mftCount);
    for (u32 i = 0; i < count; ++i) {
        ArchiveDirEntry& slot = m_slots.m_data[i];
        if (slot.fileId == FILE_ID_UNUSED) {
            slot.mftIndex = 0;
            m_freeSlots.Add(i);
            continue;
        }
        if (slot.mftIndex >= mftCount || !valid(slot.mftIndex)) {
            dropped(slot.fileId, slot.mftIndex);
            slot = {0, 0};
            m_freeSlots.Add(i);
            continue;
        }
        if (Find(slot.fileId) >= 0)
            return false;
        // The slot is already in place; only the hash record is new.
        LinkRecord(slot.fileId, i, slot.mftIndex);
    }
    return true;
}

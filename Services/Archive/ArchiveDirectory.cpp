/*
 * Maps file ids to MFT indices and keeps three views of the pairs in step: the slot array, the
 * hash buckets and a doubly linked list per MFT index. LinkRecord enters a Record into its bucket
 * chain and MFT list; Unlink takes it out of both and frees its slot. Links are positions in
 * m_records with -1 as the end, so they stay valid when that array grows. Unused records wait in a
 * chain that starts at m_idle and reuses nextInBucket.
 */
#include "Services/Archive/ArchiveDirectory.h"

#include "Core/Basics/Error.h"

CArchiveDirectory::CArchiveDirectory() { Rehash(0); }

void CArchiveDirectory::GrowMft(u32 count) {
    u32 old = m_mftArray.m_count;
    if (count <= old)
        return;
    // Clear sets the count to 0, so growing again also resets entries left from before. An empty
    // list has head -1, because 0 is a valid record.
    m_mftArray.GrowCount(count, false);
    for (u32 i = old; i < count; ++i)
        m_mftArray.m_data[i] = {-1, 0};
}

i32 CArchiveDirectory::Find(u32 fileId) const {
    if (!m_buckets.m_count)
        return -1;
    for (i32 rec = m_buckets.m_data[fileId & m_mask]; rec >= 0; rec = m_records.m_data[rec].nextInBucket)
        if (m_records.m_data[rec].fileId == fileId)
            return rec;
    return -1;
}

u32 CArchiveDirectory::Lookup(u32 fileId) const {
    i32 rec = Find(fileId);
    return rec < 0 ? 0 : m_records.m_data[rec].mftIndex;
}

void CArchiveDirectory::Rebucket() {
    for (u32 b = 0; b < m_buckets.m_count; ++b)
        m_buckets.m_data[b] = -1;
    for (u32 i = 0; i < m_records.m_count; ++i) {
        Record& r = m_records.m_data[i];
        // In an idle record nextInBucket belongs to the m_idle chain; relinking it here would lose
        // the idle records behind it.
        if (r.fileId == FILE_ID_UNUSED)
            continue;
        u32 bucket = r.fileId & m_mask;
        r.nextInBucket = m_buckets.m_data[bucket];
        m_buckets.m_data[bucket] = i32(i);
    }
}

// Never shrinks. Rehash(0) gives want = 512, so 512 buckets and (512 + 767) / 512 * 512 = 1024
// records; 1025 slots give 1024 buckets and 1536 records. Below the cap the rounding leaves at
// least 256 more records than slots, so LinkRecord finds an idle one afterwards.
void CArchiveDirectory::Rehash(u32 slotCount) {
    u64 want = u64(slotCount) + 512;
    u32 buckets = 16;
    while (u64(buckets) * 2 <= want && buckets < 0x40000000u)
        buckets *= 2;
    u64 records = ((u64(buckets > slotCount ? buckets : slotCount) + 767) / 512) * 512;
    if (records > 0x7FFFFFFFu)
        records = 0x7FFFFFFFu;
    if (m_records.m_count < records) {
        u32 old = m_records.m_count;
        m_records.GrowCount(u32(records), false);
        for (u32 i = u32(records); i-- > old;) {
            Record& r = m_records.m_data[i];
            r = {FILE_ID_UNUSED, 0, 0, m_idle, -1, -1};
            m_idle = i32(i);
        }
    }
    if (buckets > m_buckets.m_count) {
        m_buckets.SetCount(buckets);
        m_mask = buckets - 1;
        Rebucket();
    }
}

void CArchiveDirectory::Add(u32 fileId, u32 mftIndex) {
    ASSERT(fileId != FILE_ID_UNUSED);
    ASSERTMSG(Find(fileId) < 0, "the file id is new");
    u32 slot;
    if (m_freeSlots.m_count) {
        slot = m_freeSlots.m_data[--m_freeSlots.m_count];
    } else {
        slot = m_slots.Add({0, 0});
    }
    // The slot is counted before LinkRecord runs, which sizes the hash from m_slots.m_count.
    m_slots.m_data[slot] = {fileId, mftIndex};
    LinkRecord(fileId, slot, mftIndex);
}

void CArchiveDirectory::LinkRecord(u32 fileId, u32 slot, u32 mftIndex) {
    // Must come before r is taken and the bucket computed: Rehash can move m_records and change
    // m_mask.
    if (m_idle < 0)
        Rehash(m_slots.m_count + 1);
    i32 rec = m_idle;
    Record& r = m_records.m_data[rec];
    m_idle = r.nextInBucket;
    r.fileId = fileId;
    r.slot = slot;
    r.mftIndex = mftIndex;
    u32 bucket = fileId & m_mask;
    r.nextInBucket = m_buckets.m_data[bucket];
    m_buckets.m_data[bucket] = rec;
    GrowMft(mftIndex + 1);
    MftRef& ref = m_mftArray.m_data[mftIndex];
    r.prevInMft = -1;
    r.nextInMft = ref.head;
    if (ref.head >= 0)
        m_records.m_data[ref.head].prevInMft = rec;
    ref.head = rec;
    ++ref.refCount;
    ++m_idCount;
}

void CArchiveDirectory::Unlink(i32 rec) {
    Record& r = m_records.m_data[rec];
    // Out of its bucket.
    i32* link = &m_buckets.m_data[r.fileId & m_mask];
    // Walks the links themselves, so the first record of a chain needs no case of its own.
    while (*link != rec)
        link = &m_records.m_data[*link].nextInBucket;
    *link = r.nextInBucket;
    // Out of its MFT index's list.
    MftRef& ref = m_mftArray.m_data[r.mftIndex];
    if (r.prevInMft >= 0)
        m_records.m_data[r.prevInMft].nextInMft = r.nextInMft;
    else
        ref.head = r.nextInMft;
    if (r.nextInMft >= 0)
        m_records.m_data[r.nextInMft].prevInMft = r.prevInMft;
    ASSERT(ref.refCount);
    --ref.refCount;
    // Its slot becomes free; the last slot goes.
    m_slots.m_data[r.slot] = {0, 0};
    // Only one slot is cut off. Free slots just below it stay counted and stay in m_freeSlots, so
    // each number there remains below m_slots.m_count.
    if (r.slot + 1 == m_slots.m_count)
        --m_slots.m_count;
    else
        m_freeSlots.Add(r.slot);
    r.fileId = FILE_ID_UNUSED;
    r.nextInBucket = m_idle;
    m_idle = rec;
    --m_idCount;
}

bool CArchiveDirectory::Remove(u32 fileId, u32* deleteMftIndex) {
    if (deleteMftIndex)
        *deleteMftIndex = 0;
    i32 rec = Find(fileId);
    if (rec < 0)
        return false;
    u32 mftIndex = m_records.m_data[rec].mftIndex;
    Unlink(rec);
    // With ids 5 and 6 on index 20, removing 5 reports 0 and removing 6 reports 20.
    if (deleteMftIndex && !m_mftArray.m_data[mftIndex].refCount)
        *deleteMftIndex = mftIndex;
    return true;
}

void CArchiveDirectory::RemoveAllOf(u32 mftIndex) {
    if (mftIndex >= m_mftArray.m_count)
        return;
    while (m_mftArray.m_data[mftIndex].refCount)
        Unlink(m_mftArray.m_data[mftIndex].head);
}

void CArchiveDirectory::Clear() {
    for (u32 i = 0; i < m_records.m_count; ++i) {
        Record& r = m_records.m_data[i];
        // Records already idle are in the chain; adding them again would make it circular.
        if (r.fileId != FILE_ID_UNUSED) {
            r.fileId = FILE_ID_UNUSED;
            r.nextInBucket = m_idle;
            m_idle = i32(i);
        }
    }
    for (u32 b = 0; b < m_buckets.m_count; ++b)
        m_buckets.m_data[b] = -1;
    m_slots.m_count = 0;
    m_freeSlots.m_count = 0;
    m_mftArray.m_count = 0;
    m_idCount = 0;
}

void CArchiveDirectory::IdRange(u32 mftIndex, u32* first, u32* last) const {
    u32 lo = 0, hi = 0;
    if (mftIndex < m_mftArray.m_count) {
        for (i32 rec = m_mftArray.m_data[mftIndex].head; rec >= 0; rec = m_records.m_data[rec].nextInMft) {
            u32 id = m_records.m_data[rec].fileId;
            // 0 can mean that no id was seen yet, since FILE_ID_UNUSED is never listed.
            if (!lo || id < lo)
                lo = id;
            if (id > hi)
                hi = id;
        }
    }
    *first = lo;
    *last = hi;
}

// LinkRecord inserts at the head, so this is the id linked last, not the smallest.
u32 CArchiveDirectory::FirstIdOf(u32 mftIndex) const {
    if (mftIndex >= m_mftArray.m_count || m_mftArray.m_data[mftIndex].head < 0)
        return 0;
    return m_records.m_data[m_mftArray.m_data[mftIndex].head].fileId;
}

bool CArchiveDirectory::Validate() const {
    u32 used = 0;
    for (u32 i = 0; i < m_slots.m_count; ++i) {
        const ArchiveDirEntry& slot = m_slots.m_data[i];
        if (slot.fileId == FILE_ID_UNUSED) {
            if (slot.mftIndex)
                return false;
            continue;
        }
        ++used;
        i32 rec = Find(slot.fileId);
        // An id held by two slots fails here, because Find gives one record and that names one
        // slot.
        if (rec < 0 || m_records.m_data[rec].slot != i || m_records.m_data[rec].mftIndex != slot.mftIndex)
            return false;
    }
    if (used != m_idCount)
        return false;
    u32 listed = 0;
    for (u32 m = 0; m < m_mftArray.m_count; ++m) {
        u32 n = 0;
        i32 prev = -1;
        for (i32 rec = m_mftArray.m_data[m].head; rec >= 0; rec = m_records.m_data[rec].nextInMft) {
            if (m_records.m_data[rec].prevInMft != prev || m_records.m_data[rec].mftIndex != m)
                return false;
            prev = rec;
            if (++n > m_idCount)
                return false;
        }
        if (n != m_mftArray.m_data[m].refCount)
            return false;
        listed += n;
    }
    return listed == m_idCount;
}

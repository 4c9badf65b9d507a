/*
 * Keeps an archive's stream entries, file ids and free space in memory and makes changes durable
 * through commits. New data goes to free space and the range it replaces stays reserved, so the
 * last committed tables remain valid. A commit writes directory and MFT, waits for a flush, and
 * only then writes the header that names them; a second flush lets the old ranges be reused. The
 * host drives this by calling ArchiveStoreOnIoDone and ArchiveStoreOnIoFailed. m_dirty and
 * m_writeState carry changes made during a commit over to the next one. Nothing here locks, so
 * calls on one store must not overlap.
 */
#include <initializer_list>

#include "Services/Archive/ArchiveStoreInt.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Services/Crc/Crc.h"

// Packs the version into the low byte, followed by 'Z', 'X' and the end mark. The sum is cut to 8
// bits, so versions that are 256 apart give the same word.
u32 ArchiveVersionWord(u32 version) {
    return u32(u8(ARCHIVE_VERSION_BASE + version)) | (u32('Z') << 8) | (u32('X') << 16) | (u32(ARCHIVE_END_MARK) << 24);
}

// Runs over the table as if the MFT's own entry were cut out, because that entry holds this CRC
// and the place of the table, both settled later. The count must exceed INDEX_MFT or the second
// length would wrap.
u32 ArchiveMftCrc(const ArchiveMftEntry* entries, u32 count) {
    ASSERT(count > INDEX_MFT);
    u32 crc = CrcUpdate32(0, entries, INDEX_MFT * sizeof(ArchiveMftEntry));
    return CrcUpdate32(crc, entries + INDEX_MFT + 1, (count - INDEX_MFT - 1) * sizeof(ArchiveMftEntry));
}

CArchiveStore::CArchiveStore(const ArchiveStoreCallbacks* callbacks, void* context, bool writable)
    : m_callbacks(*callbacks), m_context(context), m_writable(writable) {
    MemZero(&m_header, sizeof m_header);
    m_header.blockSize = ARCHIVE_BLOCK_SIZE;
    // The callbacks are the store's own copy, so a read-only store can drop the writing ones.
    // WriteHeaderMovingPart relies on the null to do nothing.
    if (!writable) {
        m_callbacks.write = nullptr;
        m_callbacks.writeHeader = nullptr;
        m_callbacks.flushRequest = nullptr;
        m_callbacks.signalRequest = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Entries

u32 CArchiveStore::FindStream(u32 firstIndex, u8 stream) const {
    u32 steps = 0;
    for (u32 index = firstIndex; index && steps <= m_entries.m_count; ++steps) {
        const ArchiveMftEntry& e = m_entries.m_data[index];
        if (e.stream == stream)
            return index;
        index = e.nextStream;
    }
    return 0;
}

// With firstIndex 0 the new entry starts a file; otherwise it joins that file's chain. It has no
// data until ArchiveEntrySetData is called.
u32 CArchiveStore::ArchiveEntryAlloc(u32 firstIndex, u8 stream) {
    if (firstIndex) {
        ASSERT(firstIndex >= INDEX_FIRST_FILE && firstIndex < m_entries.m_count);
        ASSERT((Entry(firstIndex).flags & (FLAG_ENTRY_USED | FLAG_FIRST_STREAM)) ==
               (FLAG_ENTRY_USED | FLAG_FIRST_STREAM));
        ASSERTMSG(!FindStream(firstIndex, stream), "no entry of the chain has this stream number");
    }
    u32 index;
    if (m_freeIndices.m_count)
        index = m_freeIndices.m_data[--m_freeIndices.m_count];
    else
        index = m_entries.Add(ArchiveMftEntry{});
    // Taken only after Add, which may move the array.
    ArchiveMftEntry& e = Entry(index);
    MemZero(&e, sizeof e);
    e.flags = firstIndex ? FLAG_ENTRY_USED : (FLAG_ENTRY_USED | FLAG_FIRST_STREAM);
    e.stream = stream;
    if (firstIndex) {
        // The new entry goes right behind the first one, so the first index, which the directory
        // holds, stays the same. Adding 21 to 16->20 gives 16->21->20.
        e.nextStream = Entry(firstIndex).nextStream;
        Entry(firstIndex).nextStream = index;
    }
    return index;
}

// Gives an entry a new place and description but writes no data; the caller writes to the offset
// chosen here. The old offset must not be used afterwards.
void CArchiveStore::ArchiveEntrySetData(u32 index, u32 size, u32 extraBytes, u32 crc) {
    ASSERT(extraBytes <= size && extraBytes <= 0xFFFF);
    ArchiveMftEntry& e = Entry(index);
    ASSERT(e.flags & FLAG_ENTRY_USED);
    if (index == INDEX_HEADER)
        ASSERT(!crc);
    // The old range only becomes pending, so the allocation below cannot return it. The last
    // committed tables still point there until a later commit is complete.
    if (e.size)
        m_space.ArchiveSpaceFreeLater(e.offset, e.size);
    u64 offset = size ? m_space.ArchiveSpaceAlloc(size) : 0;
    // Holds only when the header is the first allocation after a reset of the free space, as in
    // ArchiveStoreCreate.
    if (index == INDEX_HEADER)
        ASSERTMSG(offset == 0, "the header lands at offset 0");
    e.offset = offset;
    e.size = size;
    e.extraBytes = u16(extraBytes);
    e.crc = crc;
}

// Frees the given stream and all that follow it, so it needs the head of the chain. Directory ids
// are not touched; callers remove them.
void CArchiveStore::ArchiveFileFree(u32 firstIndex) {
    u32 index = firstIndex;
    for (u32 steps = 0; index && steps <= m_entries.m_count; ++steps) {
        ASSERT(index >= INDEX_FIRST_FILE && index < m_entries.m_count);
        ArchiveMftEntry& e = Entry(index);
        // Read before the entry is cleared, or the rest of the chain would be lost.
        u32 next = e.nextStream;
        if (e.size)
            m_space.ArchiveSpaceFreeLater(e.offset, e.size);
        MemZero(&e, sizeof e);
        // A last entry shortens the table instead of joining the free list. Entries in that list
        // are already unused and never freed again, so every listed index stays below the count.
        if (index + 1 == m_entries.m_count)
            --m_entries.m_count;
        else
            m_freeIndices.Add(index);
        index = next;
    }
}

// ---------------------------------------------------------------------------
// Modification and commit

void CArchiveStore::WriteHeaderMovingPart() {
    // After a failure no header may go out, since it could name tables that never reached the
    // disk.
    if (m_failed || !m_callbacks.write)
        return;
    m_callbacks.write(m_context, ARCHIVE_HEADER_MOVING_OFFSET,
                      reinterpret_cast<const byte*>(&m_header) + ARCHIVE_HEADER_MOVING_OFFSET,
                      ARCHIVE_HEADER_MOVING_BYTES);
}

// Marks the store as changed. The modifying flag is written only when no commit is running; during
// one it is already set, and the change simply waits for the next commit.
void CArchiveStore::ArchiveStoreBeginModification() {
    ASSERT(!m_dirty);
    ASSERT(m_writable);
    m_dirty = true;
    if (m_writeState == STATE_READY) {
        ASSERTMSG(!(m_header.flags & HEADER_FLAG_MODIFYING), "!(m_header.flags & HEADER_FLAG_MODIFYING)");
        m_header.flags |= HEADER_FLAG_MODIFYING;
        WriteHeaderMovingPart();
    }
}

void CArchiveStore::ArchiveMftWrite() {
    ArchiveMftDescriptor& d = Descriptor();
    // Skips 0 on wrapping, because the repair scan lets any other generation replace 0.
    d.generation = d.generation == 0xFFFFFFFFu ? 1 : d.generation + 1;
    u32 count = m_entries.m_count;
    d.count = count;
    u32 bytes = count * u32(sizeof(ArchiveMftEntry));
    // The table's own place is part of what it records, but not of its CRC.
    u32 crc = ArchiveMftCrc(m_entries.m_data, count);
    // Changes just the one entry that the CRC leaves out, so the CRC stays right. It must precede
    // the write, as the table on disk has to contain its own place.
    ArchiveEntrySetData(INDEX_MFT, bytes, 0, crc);
    m_callbacks.write(m_context, Entry(INDEX_MFT).offset, m_entries.m_data, bytes);
    // Changed in memory only; ArchiveStoreOnIoDone writes it once the tables are flushed.
    m_header.mftOffset = Entry(INDEX_MFT).offset;
    m_header.mftSize = bytes;
}

void CArchiveStore::ArchiveStoreCommit() {
    ASSERT(m_dirty && m_writeState == STATE_READY && (m_header.flags & HEADER_FLAG_MODIFYING));
    ASSERT(!m_failed);
    // Cleared first, so that any change made while the commit is running counts for the next one.
    m_dirty = false;
    // Done before the tables get new places, so the ranges of the previous directory and MFT stay
    // pending for one commit more. Until that next commit is complete they are not reused.
    m_space.MovePendingToReleased();
    u32 slots = m_directory.SlotCount();
    u32 dirBytes = slots * u32(sizeof(ArchiveDirEntry));
    // The directory entry must be final before ArchiveMftWrite, which takes the CRC over it.
    ArchiveEntrySetData(INDEX_DIRECTORY, dirBytes, 0, CrcUpdate32(0, m_directory.Slots(), dirBytes));
    if (slots)
        m_callbacks.write(m_context, Entry(INDEX_DIRECTORY).offset, m_directory.Slots(), dirBytes);
    ArchiveMftWrite();
    // Set before the request, so a host that reports completion from within the callback finds the
    // right state.
    m_writeState = STATE_FLUSHING_TABLES;
    m_callbacks.flushRequest(m_context);
}

void CArchiveStore::CommitIfDue() {
    if (m_autoCommit && m_dirty && m_writeState == STATE_READY && !m_failed)
        ArchiveStoreCommit();
}

void CArchiveStore::ArchiveMftCreate() {
    m_entries.SetCount(INDEX_FIRST_FILE);
    MemZero(m_entries.m_data, INDEX_FIRST_FILE * sizeof(ArchiveMftEntry));
    m_freeIndices.m_count = 0;
    ArchiveMftDescriptor& d = Descriptor();
    d.signature = ARCHIVE_MFT_SIGNATURE;
    d.generation = 0;
    d.count = INDEX_FIRST_FILE;
    // The commit and the load expect these three entries to exist in this form, even before they
    // have data.
    for (u32 index : {INDEX_HEADER, INDEX_MFT, INDEX_DIRECTORY})
        Entry(index).flags = FLAG_ENTRY_USED | FLAG_FIRST_STREAM;
    // With all space free again the next allocation lands at offset 0, so it has to be the one for
    // the header.
    m_space.Reset();
    m_space.SetBlockSize(ARCHIVE_BLOCK_SIZE);
}

void CArchiveStore::ArchiveHeaderCreate(u32 version) {
    u32 word = ArchiveVersionWord(version);
    MemCopy(&m_header, &word, 4);
    m_header.headerSize = ARCHIVE_HEADER_SIZE;
    m_header.blockSize = ARCHIVE_BLOCK_SIZE;
    m_header.headerCrc = CrcUpdate32(0, &m_header, 12);
    m_header.mftOffset = 0;
    m_header.mftSize = 0;
    // Set directly because a new store does not pass through ArchiveStoreBeginModification, while
    // the commit asserts the flag.
    m_header.flags = HEADER_FLAG_MODIFYING;
    ArchiveEntrySetData(INDEX_HEADER, ARCHIVE_HEADER_SIZE, 0, 0);
    // Writes the whole header once, still with mftSize 0. Commits later rewrite just the moving
    // part.
    m_callbacks.writeHeader(m_context, 0, &m_header, ARCHIVE_HEADER_SIZE);
}

void CArchiveStore::ArchiveStoreCreate(u32 version) {
    m_header.blockSize = ARCHIVE_BLOCK_SIZE;
    ArchiveMftCreate();
    ArchiveHeaderCreate(version);
    m_directory.Clear();
    m_directory.Rehash(0);
    m_dirty = true;
    // Replaces the report, so flags from a load that failed before this do not remain.
    m_openReport = ARCHIVE_OPEN_CREATED;
    ArchiveStoreCommit();
}

// ---------------------------------------------------------------------------
// The API

CArchiveStore* ArchiveStoreOpen(u32 version, u64 fileSize, bool writable, const ArchiveStoreCallbacks* callbacks,
                                void* context, bool repair) {
    ASSERT(callbacks && callbacks->readNow);
    if (writable)
        ASSERT(callbacks->write && callbacks->writeHeader && callbacks->flushRequest && callbacks->signalRequest);
    CArchiveStore* store = new CArchiveStore(callbacks, context, writable);
    // Must be set before the load, which looks past a damaged header only when it is on.
    store->m_repairAsked = writable && repair;
    if (store->ArchiveStoreLoad(version, fileSize))
        return store;
    // Only an empty file becomes a new store unasked: a store whose header
    // or tables cannot be read keeps its bytes for a read-only open or an
    // explicit repair.
    if (!writable || (fileSize && !repair)) {
        delete store;
        return nullptr;
    }
    if (fileSize)
        LogPrintf(LOG_ERROR, "Archive store: nothing could be recovered; the repair makes it a new empty store");
    store->m_space.Reset();
    store->ArchiveStoreCreate(version);
    return store;
}

// Starts no commit itself. With automatic commits off, call ArchiveStoreSetAutoCommit and wait for
// ArchiveStoreIsIdle first if changes are to be kept. A null store gives end 0.
void ArchiveStoreClose(CArchiveStore* store, u64* end) {
    if (end)
        *end = store ? store->m_space.End() : 0;
    delete store;
}

bool ArchiveStoreFind(CArchiveStore* store, u32 fileId, u8 stream, u32* mftIndex) {
    u32 index = 0;
    if (u32 first = store->m_directory.Lookup(fileId))
        index = store->FindStream(first, stream);
    if (mftIndex)
        *mftIndex = index;
    return index != 0;
}

bool ArchiveStoreGetStreamInfo(CArchiveStore* store, u32 fileId, u8 stream, u32* mftIndex, u32* size,
                               u32* extraBytes) {
    u32 index = 0;
    bool found = ArchiveStoreFind(store, fileId, stream, &index);
    if (mftIndex)
        *mftIndex = index;
    if (size)
        *size = found ? store->Entry(index).size : 0;
    if (extraBytes)
        *extraBytes = found ? store->Entry(index).extraBytes : 0;
    return found;
}

// The data is not checked here: crc receives the stored value for the caller to compare. The
// stream must not be empty, and the buffer must hold its full size.
u64 ArchiveStoreReadStream(CArchiveStore* store, u32 mftIndex, void* buffer, u32* crc) {
    ASSERT(mftIndex >= INDEX_FIRST_FILE && mftIndex < store->EntryCount());
    const ArchiveMftEntry& e = store->Entry(mftIndex);
    ASSERT(e.size);
    if (crc)
        *crc = e.crc;
    return store->m_callbacks.readForCaller(store->m_context, e.offset, buffer, e.size);
}

// Replaces a stream, adds one to a file, or creates the file, depending on what the id already
// has. Ids joined by ArchiveStoreLink share their entries, so writing through one changes all of
// them. True means the change was accepted, not that it is on disk.
bool ArchiveStoreWrite(CArchiveStore* store, u32 fileId, u8 stream, u32* mftIndex, const void* data, u32 bytes,
                       u32 extraBytes) {
    ASSERT(fileId != FILE_ID_UNUSED);
    ASSERT(extraBytes <= bytes && extraBytes <= 0xFFFF);
    if (mftIndex)
        *mftIndex = 0;
    if (store->m_failed)
        return false;
    if (!store->m_dirty)
        store->ArchiveStoreBeginModification();
    u32 first = store->m_directory.Lookup(fileId);
    u32 index;
    if (!first) {
        index = store->ArchiveEntryAlloc(0, stream);
        store->m_directory.Add(fileId, index);
    } else {
        index = store->FindStream(first, stream);
        if (!index)
            index = store->ArchiveEntryAlloc(first, stream);
    }
    u32 crc = CrcUpdate32(0, data, bytes);
    store->ArchiveEntrySetData(index, bytes, extraBytes, crc);
    if (bytes)
        store->m_callbacks.write(store->m_context, store->Entry(index).offset, data, bytes);
    if (mftIndex)
        *mftIndex = index;
    store->CommitIfDue();
    return true;
}

// Makes fileId a second name for the source's streams without copying data. What fileId named
// before is let go first.
bool ArchiveStoreLink(CArchiveStore* store, u32 fileId, u32 sourceFileId) {
    ASSERT(fileId != FILE_ID_UNUSED);
    u32 source = store->m_directory.Lookup(sourceFileId);
    if (!source)
        return false;
    if (fileId == sourceFileId)
        return true;
    if (store->m_failed)
        return false;
    u32 freed = 0;
    store->m_directory.Remove(fileId, &freed);
    // Remove hands back a first index when its streams are to be freed; 0 leaves them in place.
    // Freeing never moves other entries, so source stays valid.
    if (freed)
        store->ArchiveFileFree(freed);
    store->m_directory.Add(fileId, source);
    if (!store->m_dirty)
        store->ArchiveStoreBeginModification();
    store->CommitIfDue();
    return true;
}

bool ArchiveStoreDelete(CArchiveStore* store, u32 fileId) {
    // False covers both an unknown id and a store that has failed.
    if (!store->m_directory.Lookup(fileId) || store->m_failed)
        return false;
    u32 freed = 0;
    store->m_directory.Remove(fileId, &freed);
    if (freed)
        store->ArchiveFileFree(freed);
    if (!store->m_dirty)
        store->ArchiveStoreBeginModification();
    store->CommitIfDue();
    return true;
}

bool ArchiveStoreGetAliasRange(CArchiveStore* store, u32 fileId, u32* first, u32* last) {
    u32 index = store->m_directory.Lookup(fileId);
    u32 lo = 0, hi = 0;
    if (index)
        store->m_directory.IdRange(index, &lo, &hi);
    if (first)
        *first = lo;
    if (last)
        *last = hi;
    return index != 0;
}

// Goes by entries rather than ids, so a file shared by several ids is listed once, with its lowest
// and highest id on each stream. Results are appended to the array.
void ArchiveStoreListStreams(CArchiveStore* store, TArray<ArchiveStreamInfo>* files) {
    ASSERTMSG(files, "files");
    files->ReserveMore(65536);
    CArchiveDirectory& dir = store->m_directory;
    for (u32 m = INDEX_FIRST_FILE; m < dir.MftArrayCount() && m < store->EntryCount(); ++m) {
        if (!dir.RefCount(m))
            continue;
        u32 lo, hi;
        dir.IdRange(m, &lo, &hi);
        u32 steps = 0;
        for (u32 index = m; index && steps <= store->EntryCount(); ++steps) {
            const ArchiveMftEntry& e = store->Entry(index);
            ArchiveStreamInfo info{};
            info.offset = e.offset;
            info.bytes = e.size + e.extraBytes;
            info.stream = e.stream;
            info.firstFileId = lo;
            info.lastFileId = hi;
            files->Add(info);
            index = e.nextStream;
        }
    }
}

void ArchiveStoreMarkForRepair(CArchiveStore* store) {
    store->m_header.flags |= HEADER_FLAG_REPAIR;
    // While a commit is running the flag just stays in m_header and goes out with the next header
    // written. The next open sees it in ArchiveHeaderCheck.
    if (store->m_writeState == STATE_READY)
        store->WriteHeaderMovingPart();
}

void ArchiveStoreSetAutoCommit(CArchiveStore* store, bool on) {
    store->m_autoCommit = on;
    // Does not look at on: waiting changes are committed at once either way, so a call with false
    // works as a single commit by hand.
    if (store->m_dirty && store->m_writeState == STATE_READY && !store->m_failed)
        store->ArchiveStoreCommit();
}

// Moves the commit on: which 0 ends the flush of the tables, which 1 the flush of the header. A
// report that does not fit the current state is ignored. After a failure the host must still
// report, or the state never returns to ready.
void ArchiveStoreOnIoDone(CArchiveStore* store, u32 which) {
    if (store->m_writeState == STATE_FLUSHING_TABLES && which == 0) {
        if (store->m_failed) {
            // A write of this commit failed: its header is never written,
            // so the file stays at the last committed state.
            LogPrintf(LOG_ERROR, "Archive commit failed: the store keeps its last committed state");
            store->m_writeState = STATE_READY;
            return;
        }
        // Only now are the tables known to be on disk. Written earlier, the header could name
        // tables that a crash had left incomplete.
        store->WriteHeaderMovingPart();
        store->m_writeState = STATE_FLUSHING_HEADER;
        store->m_callbacks.flushRequest(store->m_context);
        store->m_callbacks.signalRequest(store->m_context);
        return;
    }
    if (store->m_writeState == STATE_FLUSHING_HEADER && which == 1) {
        store->m_writeState = STATE_READY;
        if (store->m_failed) {
            // The header may not be on disk: what the old tables used stays
            // unusable.
            LogPrintf(LOG_ERROR, "Archive commit failed writing its header");
            return;
        }
        // The header on disk no longer refers to the replaced data, so its ranges may be handed
        // out again.
        store->m_space.ArchiveSpaceRelease();
        // Changes that arrived meanwhile keep the modifying flag set. They are committed right
        // away, or wait for ArchiveStoreSetAutoCommit when automatic commits are off.
        if (!store->m_dirty) {
            store->m_header.flags &= ~HEADER_FLAG_MODIFYING;
            store->WriteHeaderMovingPart();
        } else if (store->m_autoCommit) {
            store->ArchiveStoreCommit();
        }
    }
}

// The failure lasts as long as the store is open: writes, links and deletes are refused from now
// on, and no header is written.
void ArchiveStoreOnIoFailed(CArchiveStore* store) {
    if (!store->m_failed)
        LogPrintf(LOG_ERROR, "Archive store: a write failed; no further changes are committed");
    store->m_failed = true;
}

bool ArchiveStoreHasFailed(CArchiveStore* store) { return store->m_failed; }

// After a failure, waiting changes no longer count because they cannot be committed. Otherwise
// changes keep the store busy only if automatic commits are on.
bool ArchiveStoreIsIdle(CArchiveStore* store) {
    if (store->m_failed)
        return store->m_writeState == STATE_READY;
    return store->m_writeState == STATE_READY && (!store->m_dirty || !store->m_autoCommit);
}

u32 ArchiveStoreGetOpenReport(CArchiveStore* store) { return store->m_openReport; }

// Accepts any index, even one kept from long ago. True shows only that the slot holds this stream
// number now; it may have been reused for another file.
bool ArchiveStoreEntryInUse(CArchiveStore* store, u32 mftIndex, u8 stream) {
    if (mftIndex < INDEX_FIRST_FILE || mftIndex >= store->EntryCount())
        return false;
    const ArchiveMftEntry& e = store->Entry(mftIndex);
    return (e.flags & FLAG_ENTRY_USED) && e.stream == stream;
}

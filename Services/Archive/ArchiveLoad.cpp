// Opening an archive store: the header, the MFT and directory it names, the
// free space rebuilt from them; the repair pass (find the newest intact MFT
// anywhere in the file, verify every stream's data, drop damaged files); and
// the full check of a store in memory.
//
// Everything here reads the file, so every count, size, offset and index is
// checked before it sizes or indexes anything.
#include <algorithm>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Services/Archive/ArchiveStoreInt.h"
#include "Services/Crc/Crc.h"

namespace {

// Both the table scan and the data check read the file in pieces of this size, through one shared
// buffer.
constexpr u32 REPAIR_BUFFER_BYTES = 0x100000;

// The flags are compared whole, so one extra flag bit is enough to fail. IsFirstInUse masks its
// two bits instead and lets other flags pass.
bool IsReserved(const ArchiveMftEntry& e) {
    return e.flags == (FLAG_ENTRY_USED | FLAG_FIRST_STREAM) && e.extraBytes == 0 && e.stream == 0 &&
           e.nextStream == 0;
}

bool IsFirstInUse(const ArchiveMftEntry& e) {
    return (e.flags & (FLAG_ENTRY_USED | FLAG_FIRST_STREAM)) == (FLAG_ENTRY_USED | FLAG_FIRST_STREAM);
}

// Tests by subtraction because offset + size could wrap for values read from a damaged file. The
// first test keeps the subtraction itself from wrapping. With a file of 1000 bytes, offset 900
// passes with size 100 and fails with 101.
bool EndsInside(u64 offset, u64 size, u64 fileSize) { return offset <= fileSize && size <= fileSize - offset; }

}  // namespace

// Zero bytes count as a successful read and never reach the callback.
bool CArchiveStore::ReadNow(u64 offset, void* buffer, u32 bytes) {
    if (!bytes)
        return true;
    // What a failed read leaves behind is never looked at as data.
    MemZero(buffer, bytes);
    return m_callbacks.readNow(m_context, offset, buffer, bytes);
}

void CArchiveStore::Progress(u32 numerator, u32 denominator) {
    if (m_callbacks.progress)
        m_callbacks.progress(m_context, numerator, denominator);
}

// Reads the header into m_header and tells two kinds of trouble apart. False means the fixed part
// cannot be used at all; true with repairNeeded set means the fixed part is good, but the tables
// lie outside the file or an earlier session asked for a repair.
bool CArchiveStore::ArchiveHeaderCheck(u32 version, u64 fileSize, bool* repairNeeded) {
    *repairNeeded = false;
    if (fileSize < ARCHIVE_HEADER_SIZE)
        return false;
    bool read = ReadNow(0, &m_header, ARCHIVE_HEADER_SIZE);
    u32 word;
    MemCopy(&word, &m_header, 4);
    u32 block = m_header.blockSize;
    // The CRC covers the first 12 bytes only, so table position and flags can change with each
    // commit without touching it. block & (block - 1) is zero just for powers of two: 512 & 511 is
    // 0, while 768 & 767 is 512. The masks built from the block size later depend on that.
    bool ok = read && word == ArchiveVersionWord(version) && m_header.headerSize >= ARCHIVE_HEADER_SIZE && block &&
              block <= ARCHIVE_MAX_BLOCK_SIZE && !(block & (block - 1)) &&
              m_header.headerCrc == CrcUpdate32(0, &m_header, 12);
    if (!ok) {
        // Whatever block size was read has failed its checks, so a usable one replaces it before
        // anything derives a mask or a step from it.
        m_header.blockSize = ARCHIVE_BLOCK_SIZE;
        return false;
    }
    if (!EndsInside(m_header.mftOffset, m_header.mftSize, fileSize) || (m_header.flags & HEADER_FLAG_REPAIR))
        *repairNeeded = true;
    // Cleared in memory only; the file keeps its flags until the next header write.
    // ArchiveStoreBeginModification asserts that the modifying flag is off when no commit is
    // running.
    m_header.flags &= ~(HEADER_FLAG_MODIFYING | HEADER_FLAG_REPAIR);
    return true;
}

// Loads one candidate table straight into the store's own entries, free indices and free space.
// After a false return these hold a partial mix, so the caller must load another table or reset
// them before use. The repair scan calls this once per candidate.
bool CArchiveStore::ArchiveMftLoad(u64 offset, u64 size, u64 fileSize, u32* generation) {
    constexpr u32 ENTRY = sizeof(ArchiveMftEntry);
    // The upper limit keeps the byte count within 32 bits, as the header and the table's own entry
    // store it.
    if (size % ENTRY || size < ARCHIVE_MFT_MIN_BYTES || size > 0xFFFFFFFFu || !EndsInside(offset, size, fileSize))
        return false;
    u32 count = u32(size / ENTRY);
    // Indices collected by an earlier attempt belong to another table.
    m_freeIndices.m_count = 0;
    m_entries.SetCount(INDEX_FIRST_FILE);
    // The reserved entries come first and alone: a wrong candidate is turned down on them before
    // memory is taken for the whole table.
    if (!ReadNow(offset, m_entries.m_data, ARCHIVE_MFT_MIN_BYTES))
        return false;
    const ArchiveMftDescriptor& d = Descriptor();
    if (d.signature != ARCHIVE_MFT_SIGNATURE || d.reserved0 != 0 || d.count != count)
        return false;
    *generation = d.generation;
    const ArchiveMftEntry& header = Entry(INDEX_HEADER);
    if (!IsReserved(header) || header.offset != 0 || header.size != ARCHIVE_HEADER_SIZE)
        return false;
    if (!IsReserved(Entry(INDEX_DIRECTORY)) || !IsReserved(Entry(INDEX_MFT)))
        return false;
    // The table records its own place. A copy of a table lying elsewhere, for instance inside some
    // stream's data, names a different offset and is refused here.
    if (Entry(INDEX_MFT).offset != offset || Entry(INDEX_MFT).size != size)
        return false;
    // Growing may move the array, so d and header, which refer into it, must not be used from here
    // on.
    if (count > INDEX_FIRST_FILE) {
        // The rest of the table: its size is known to lie inside the file.
        if (!m_entries.TryReserveMore(count - INDEX_FIRST_FILE))
            return false;
        m_entries.SetCount(count);
        if (!ReadNow(offset + ARCHIVE_MFT_MIN_BYTES, m_entries.m_data + INDEX_FIRST_FILE,
                     u32(size) - ARCHIVE_MFT_MIN_BYTES))
            return false;
    }
    // The entry that holds this CRC is left out of it; see ArchiveMftCrc.
    if (ArchiveMftCrc(m_entries.m_data, count) != Entry(INDEX_MFT).crc)
        return false;
    // For 512-byte blocks the mask is 511: offset 1024 leaves 0 and passes, offset 1000 leaves 488
    // and is refused. Entries without data are not tested, as their offset is not used.
    u64 blockMask = u64(m_header.blockSize) - 1;
    for (u32 i = INDEX_HEADER; i < count; ++i) {
        const ArchiveMftEntry& e = Entry(i);
        if (e.size && ((e.offset & blockMask) || !EndsInside(e.offset, e.size, fileSize)))
            return false;
        // A trailer longer than the stream would reach the writer's checks.
        if (e.extraBytes > e.size)
            return false;
    }
    // Chains: every link stays inside the file entries and points at a used
    // stream entry that no other link points at, and no chain comes back to
    // itself. (A link into an unused or shared entry would free it twice.)
    TArray<u32> mark(count);
    // mark[i] becomes 1 once some link points at entry i.
    MemZero(mark.m_data, count * sizeof(u32));
    for (u32 i = INDEX_FIRST_FILE; i < count; ++i) {
        const ArchiveMftEntry& e = Entry(i);
        if (!(e.flags & FLAG_ENTRY_USED)) {
            // Unused slots inside the table are kept for ArchiveEntryAlloc, which takes them from
            // the back of this list, highest index first.
            m_freeIndices.Add(i);
            continue;
        }
        u32 next = e.nextStream;
        if (!next)
            continue;
        if (next < INDEX_FIRST_FILE || next >= count)
            return false;
        const ArchiveMftEntry& n = Entry(next);
        // The target must be in use, must not be the first stream of a file, and must not have
        // been linked to before.
        if ((n.flags & (FLAG_ENTRY_USED | FLAG_FIRST_STREAM)) != FLAG_ENTRY_USED || mark.m_data[next])
            return false;
        mark.m_data[next] = 1;
    }
    // With every entry reached at most once, a cycle is a loop of entries
    // none of which is a chain's head: walk from each head and count.
    u32 reached = 0;
    // Here a head is any used entry that no link points at, first stream or not, so chains without
    // a first stream are counted too. The inner walk ends because entering a loop from outside
    // would need an entry with two links to it, and those were refused above.
    for (u32 i = INDEX_FIRST_FILE; i < count; ++i) {
        const ArchiveMftEntry& e = Entry(i);
        if (!(e.flags & FLAG_ENTRY_USED) || mark.m_data[i])
            continue;
        for (u32 index = i; index; index = Entry(index).nextStream)
            ++reached;
    }
    u32 used = 0;
    for (u32 i = INDEX_FIRST_FILE; i < count; ++i)
        used += (Entry(i).flags & FLAG_ENTRY_USED) ? 1 : 0;
    // With 16->17->18 and 19->20->19, five entries are used but only three are reached from a
    // head, so the table is refused.
    if (reached != used)
        return false;
    // Free space from the allocations in offset order.
    TArray<ArchiveSpaceRange> ranges;
    ranges.ReserveMore(count);
    for (u32 i = INDEX_HEADER; i < count; ++i)
        if (Entry(i).size)
            ranges.Add({Entry(i).offset, Entry(i).size});
    // ArchiveSpaceInit wants its ranges sorted by offset. It also makes the last check of the
    // table, as it fails when two allocations overlap.
    std::sort(ranges.m_data, ranges.m_data + ranges.m_count,
              [](const ArchiveSpaceRange& a, const ArchiveSpaceRange& b) { return a.offset < b.offset; });
    return m_space.ArchiveSpaceInit(m_header.blockSize, ranges.m_data, ranges.m_count, fileSize);
}

// Reads the slots, checks them as a whole by CRC, then brings directory and MFT into agreement.
// Disagreements do not fail the load: they are corrected in memory, reported through m_openReport,
// and reach the file with the next commit.
bool CArchiveStore::ArchiveDirectoryLoad(u64 offset, u32 size, u32 expectedCrc) {
    m_directory.Clear();
    if (size % sizeof(ArchiveDirEntry))
        return false;
    u32 slotCount = size / u32(sizeof(ArchiveDirEntry));
    // The size lies inside the file (checked with the MFT entry).
    TArray<ArchiveDirEntry> slots;
    if (!slots.TryReserveMore(slotCount))
        return false;
    slots.SetCount(slotCount);
    if (!ReadNow(offset, slots.m_data, size))
        return false;
    if (CrcUpdate32(0, slots.m_data, size) != expectedCrc)
        return false;
    // Taken before any entry is freed. ArchiveFileFree can shorten the table, so the loop below
    // compares i with the live count as well: freeing entry 19 of 20 leaves 19 entries.
    u32 count = m_entries.m_count;
    bool fixed = false;
    // The first function tells Load which indices a slot may name: file entries that are the used
    // first stream of a file. The second notes each index reported as failing that.
    bool ok = m_directory.Load(
        slots.m_data, slotCount, count, [&](u32 index) { return index >= INDEX_FIRST_FILE && IsFirstInUse(Entry(index)); },
        [&](u32, u32 index) {
            LogPrintf(LOG_ERROR, u"Entry %u exists in directory but not mft", index);
            fixed = true;
        });
    if (!ok)
        return false;
    // First streams that no file id refers to.
    for (u32 i = INDEX_FIRST_FILE; i < count; ++i) {
        // Only first streams are looked at, since the directory names a file by its first stream;
        // the other streams go with their chain.
        if (i < m_entries.m_count && IsFirstInUse(Entry(i)) && !m_directory.RefCount(i)) {
            LogPrintf(LOG_ERROR, u"Entry %u exists in mft but not directory", i);
            ArchiveFileFree(i);
            fixed = true;
        }
    }
    if (fixed)
        m_openReport |= ARCHIVE_OPEN_DIR_FIXED;
    return true;
}

// The MFT has to come first, because the place, size and CRC of the directory stand in one of its
// entries.
bool CArchiveStore::ArchiveStoreLoadTables(u64 offset, u64 size, u64 fileSize, u32* generation) {
    if (!ArchiveMftLoad(offset, size, fileSize, generation))
        return false;
    bool anyFile = false;
    for (u32 i = INDEX_FIRST_FILE; i < m_entries.m_count && !anyFile; ++i)
        anyFile = (Entry(i).flags & FLAG_ENTRY_USED) != 0;
    // Without any file the directory needs no bytes on disk, so its entry is not even looked at
    // and an empty one is set up.
    if (!anyFile) {
        m_directory.Clear();
        m_directory.Rehash(0);
        return true;
    }
    const ArchiveMftEntry& dir = Entry(INDEX_DIRECTORY);
    // Files exist, so an empty directory would leave all of them without an id; the tables count
    // as damaged.
    if (!dir.size || dir.extraBytes)
        return false;
    return ArchiveDirectoryLoad(dir.offset, dir.size, dir.crc);
}

// Looks at every block start for a table descriptor and loads each candidate in full, directory
// included, so only a complete and consistent pair can win. On true the store holds the tables of
// the newest generation and m_header names them.
bool CArchiveStore::RepairScan(u64 fileSize, byte* buffer, u32 chunks, u32* numerator, u32 denominator) {
    u32 block = m_header.blockSize;
    u64 bestOffset = 0, bestSize = 0;
    u32 bestGeneration = 0;
    bool haveBest = false;
    bool lastWasBest = false;
    for (u32 chunk = 0; chunk < chunks; ++chunk) {
        Progress(*numerator, denominator);
        ++*numerator;
        // Widened before multiplying: chunk 4096 already begins at 4 GB, which 32 bits cannot
        // hold.
        u64 base = u64(chunk) * REPAIR_BUFFER_BYTES;
        u32 bytes = u32(std::min<u64>(REPAIR_BUFFER_BYTES, fileSize - base));
        // An unreadable chunk only hides the tables that begin in it; the scan goes on with the
        // next.
        if (!ReadNow(base, buffer, bytes))
            continue;
        // Only the descriptor must lie within this chunk. The table may run on past it, since
        // ArchiveStoreLoadTables reads it again from the file.
        for (u32 at = 0; at + sizeof(ArchiveMftEntry) <= bytes; at += block) {
            ArchiveMftDescriptor d;
            MemCopy(&d, buffer + at, sizeof d);
            if (d.signature != ARCHIVE_MFT_SIGNATURE || d.reserved0 || d.count < INDEX_FIRST_FILE)
                continue;
            u64 size = u64(d.count) * sizeof(ArchiveMftEntry);
            u32 generation = 0;
            bool ok = ArchiveStoreLoadTables(base + at, size, fileSize, &generation);
            lastWasBest = false;
            // The signed difference keeps the order right when the counter wraps: after
            // 0xFFFFFFFE, generation 1 differs by 3 and counts as newer. ArchiveMftWrite never
            // writes generation 0, so a best of 0 gives way to any other candidate. Of two equal
            // generations above 0 the first one found stays.
            if (ok && (!haveBest || bestGeneration == 0 || i32(generation - bestGeneration) > 0)) {
                haveBest = true;
                bestOffset = base + at;
                bestSize = size;
                bestGeneration = generation;
                lastWasBest = true;
            }
        }
    }
    if (!haveBest)
        return false;
    // Every attempt overwrites the store's tables, so unless the winner was the last one tried it
    // has to be loaded again.
    if (!lastWasBest) {
        u32 generation;
        bool ok = ArchiveStoreLoadTables(bestOffset, bestSize, fileSize, &generation);
        ASSERT(ok);
    }
    // In a writable open, ArchiveStoreBeginModification writes these fields out before the
    // repair's commit finishes, so the header on disk already names intact tables. The size fits
    // 32 bits because ArchiveMftLoad refuses larger ones.
    m_header.mftOffset = bestOffset;
    m_header.mftSize = u32(bestSize);
    return true;
}

// Reads the data of each used entry and compares its CRC. One damaged stream costs the whole file
// with all its ids. numerator must equal scanDenom on entry, which holds after a scan and, with
// both at 0, without one.
void CArchiveStore::RepairFiles(u64 fileSize, byte* buffer, u32* numerator, u32 scanDenom, u32 filesDenom) {
    u32 count = m_entries.m_count;
    u32 denominator = scanDenom + filesDenom;
    // Links point back once: chains are disjoint (checked on load), so the
    // entries of a chain freed below are never met again.
    TArray<u32> prev(count);
    MemZero(prev.m_data, count * sizeof(u32));
    for (u32 i = INDEX_FIRST_FILE; i < count; ++i)
        if ((Entry(i).flags & FLAG_ENTRY_USED) && Entry(i).nextStream)
            prev.m_data[Entry(i).nextStream] = i;
    // Uses the live count because dropping a file can shorten the table. prev keeps its full size,
    // so its indices stay valid.
    for (u32 i = INDEX_FIRST_FILE; i < m_entries.m_count; ++i) {
        // Compares the share of entries done with the share of steps reported, both scaled by
        // 65536. With 100 entries and 10 steps, step 2 waits for entry 20, where both sides are
        // 13107.
        if (u64(i) * 65536 / count >= u64(*numerator - scanDenom) * 65536 / filesDenom) {
            Progress(*numerator, denominator);
            ++*numerator;
        }
        const ArchiveMftEntry e = Entry(i);
        if (!(e.flags & FLAG_ENTRY_USED))
            continue;
        u32 crc = 0;
        if (e.size && EndsInside(e.offset, e.size, fileSize)) {
            bool read = true;
            for (u32 done = 0; done < e.size && read;) {
                u32 piece = std::min<u32>(REPAIR_BUFFER_BYTES, e.size - done);
                read = ReadNow(e.offset + done, buffer, piece);
                crc = CrcUpdate32(crc, buffer, piece);
                done += piece;
            }
            // The complement can never equal the stored CRC, so an unreadable stream is treated as
            // damaged.
            if (!read)
                crc = ~e.crc;
        }
        if (crc == e.crc)
            continue;
        // The whole file goes: every stream and every id that shares it. An
        // entry no first stream leads to is freed from the head of its chain.
        u32 head = i;
        // Follows the links backwards. If 16->21->20 and entry 20 is damaged, prev leads from 20
        // to 21 to 16, and the file is dropped from there.
        for (u32 steps = 0; prev.m_data[head] && steps < count; ++steps)
            head = prev.m_data[head];
        LogPrintf(LOG_ERROR, u"Entry %u is damaged: file at entry %u dropped", i, head);
        m_directory.RemoveAllOf(head);
        ArchiveFileFree(head);
        m_openReport |= ARCHIVE_OPEN_FILES_DROPPED;
    }
}

// Takes the tables the header names if they load and no repair is due. Otherwise it scans for
// tables if needed, checks all stream data, and starts a commit of the result when writable. A
// read-only open may be repaired too, but only in memory.
bool CArchiveStore::ArchiveStoreLoad(u32 version, u64 fileSize) {
    m_fileSize = fileSize;
    bool repairNeeded = false;
    bool headerRebuilt = false;
    if (!ArchiveHeaderCheck(version, fileSize, &repairNeeded)) {
        // Only a repair asked for looks past a damaged header: the tables
        // are searched for and a new header written over the old one.
        if (!m_writable || !m_repairAsked || fileSize < ARCHIVE_HEADER_SIZE)
            return false;
        u32 word = ArchiveVersionWord(version);
        // This also leaves mftSize at 0, so the load of named tables below is skipped and the scan
        // decides.
        MemZero(&m_header, sizeof m_header);
        MemCopy(&m_header, &word, 4);
        m_header.headerSize = ARCHIVE_HEADER_SIZE;
        m_header.blockSize = ARCHIVE_BLOCK_SIZE;
        m_header.headerCrc = CrcUpdate32(0, &m_header, 12);
        headerRebuilt = true;
    }
    bool loaded = false;
    if (m_header.mftSize) {
        u32 generation;
        loaded = ArchiveStoreLoadTables(m_header.mftOffset, m_header.mftSize, fileSize, &generation);
        if (loaded && !repairNeeded)
            return true;
    }
    if (loaded && !m_writable) {
        // Only the repair flag asks for a repair: a read-only open cannot
        // clear it, so repairing here would repeat on every open. Streams are
        // still checked against their CRCs as they are read.
        LogPrintf(LOG_PERF, "Archive needs repair; opened read-only, left for a writable open");
        m_openReport |= ARCHIVE_OPEN_REPAIR_SKIPPED;
        return true;
    }
    LogPrintf(LOG_PERF, "Repairing corrupt archive");
    m_openReport |= ARCHIVE_OPEN_REPAIRED;
    byte* buffer = static_cast<byte*>(MEMALLOC(REPAIR_BUFFER_BYTES));
    // Rounded up so that a partial last chunk is scanned: 2.5 MB gives 3 chunks.
    u32 chunks = u32((fileSize + REPAIR_BUFFER_BYTES - 1) / REPAIR_BUFFER_BYTES);
    // Tables that loaded need no scan, so the progress then consists of the file check alone.
    u32 scanDenom = loaded ? 0 : chunks;
    u32 filesDenom = std::max<u32>(chunks, 10);
    u32 denominator = scanDenom + filesDenom;
    u32 numerator = 0;
    if (!loaded) {
        m_openReport |= ARCHIVE_OPEN_TABLES_FOUND;
        if (!fileSize || !RepairScan(fileSize, buffer, chunks, &numerator, denominator)) {
            MemFree(buffer);
            return false;
        }
        if (headerRebuilt) {
            LogPrintf(LOG_ERROR, "Archive store: the header was damaged; the newest intact tables were found and a new "
                                 "header written");
            // Later commits rewrite only the moving part, so the fixed part has to be put on disk
            // here. A rebuilt header implies a writable store, hence the callback is set.
            m_callbacks.writeHeader(m_context, 0, &m_header, ARCHIVE_HEADER_SIZE);
        } else if (m_header.mftSize) {
            // The tables the header names are gone: what the scan found is
            // an older state, and the changes after it are lost.
            LogPrintf(LOG_ERROR, "Archive store: the current tables are damaged; rolled back to the newest intact ones");
            m_openReport |= ARCHIVE_OPEN_ROLLED_BACK;
        }
    }
    RepairFiles(fileSize, buffer, &numerator, scanDenom, filesDenom);
    Progress(denominator, denominator);
    // Done even when no file was dropped, so that a header without the repair flag replaces the
    // old one. The commit is only started here; ArchiveStoreOnIoDone carries it to its end.
    if (m_writable) {
        ArchiveStoreBeginModification();
        ArchiveStoreCommit();
    }
    MemFree(buffer);
    return true;
}

// ---------------------------------------------------------------------------
// The full check

u32 ArchiveStoreCheck(CArchiveStore* store, bool readData) {
    // Changes nothing in the store and goes on after a problem, so one run logs all it finds. Only
    // a table without its reserved entries ends the check early, since the steps below index them.
    u32 problems = 0;
    auto problem = [&](const char* what, u32 index) {
        LogPrintf(LOG_ERROR, "Archive check: %s (entry %u)", what, index);
        ++problems;
    };
    CArchiveStore& s = *store;
    u32 count = s.EntryCount();
    if (count < INDEX_FIRST_FILE) {
        problem("table too small", count);
        return problems;
    }
    const ArchiveMftDescriptor& d = s.Descriptor();
    if (d.signature != ARCHIVE_MFT_SIGNATURE || d.reserved0)
        problem("descriptor", 0);
    const ArchiveMftEntry& header = s.Entry(INDEX_HEADER);
    if (!IsReserved(header) || header.offset || header.size != ARCHIVE_HEADER_SIZE || header.crc)
        problem("header entry", INDEX_HEADER);
    if (!IsReserved(s.Entry(INDEX_DIRECTORY)) || !IsReserved(s.Entry(INDEX_MFT)))
        problem("reserved entries", INDEX_DIRECTORY);
    for (u32 i = 4; i < INDEX_FIRST_FILE; ++i) {
        static const ArchiveMftEntry zero{};
        if (MemCmp(&s.Entry(i), &zero, sizeof zero))
            problem("entries 4 to 15 are not empty", i);
    }
    u64 blockMask = u64(s.m_header.blockSize) - 1;
    TArray<ArchiveSpaceRange> ranges;
    for (u32 i = INDEX_HEADER; i < count; ++i) {
        const ArchiveMftEntry& e = s.Entry(i);
        if (!(e.flags & FLAG_ENTRY_USED)) {
            static const ArchiveMftEntry zero{};
            // ArchiveFileFree clears an entry completely, so anything left in an unused one is a
            // sign of damage.
            if (i >= INDEX_FIRST_FILE && MemCmp(&e, &zero, sizeof zero))
                problem("unused entry is not zero", i);
            continue;
        }
        if (e.extraBytes > e.size)
            problem("extra bytes above size", i);
        if (e.size) {
            if (e.offset & blockMask)
                problem("offset not block aligned", i);
            ranges.Add({e.offset, e.size});
        } else if (e.offset) {
            // ArchiveEntrySetData stores offset 0 for an entry without data.
            problem("offset without size", i);
        }
    }
    std::sort(ranges.m_data, ranges.m_data + ranges.m_count,
              [](const ArchiveSpaceRange& a, const ArchiveSpaceRange& b) { return a.offset < b.offset; });
    u64 end = 0;
    // For the overlap checks, the number logged is the position in this sorted list, not an MFT
    // index.
    for (u32 r = 0; r < ranges.m_count; ++r) {
        if (ranges.m_data[r].offset < end)
            problem("allocations overlap", r);
        // Space is handed out in whole blocks, so the end is rounded up: offset 512 with size 600
        // ends at 1112 and occupies up to 1536. The next range may begin exactly there.
        end = (ranges.m_data[r].offset + ranges.m_data[r].size + blockMask) & ~blockMask;
    }
    if (end > s.m_space.End())
        problem("allocation past the end of the allocated space", 0);
    // Free ranges overlap no allocation.
    u32 r = 0;
    // Both sequences ascend by offset, so r only moves forward and one pass compares them all.
    s.m_space.ForEachFree([&](u64 offset, u64 size) {
        while (r < ranges.m_count && ranges.m_data[r].offset + ranges.m_data[r].size <= offset)
            ++r;
        if (r < ranges.m_count && ranges.m_data[r].offset < offset + size)
            problem("free range overlaps an allocation", r);
    });
    if (!s.m_space.Validate())
        problem("free space trees", 0);
    // Chains.
    for (u32 i = INDEX_FIRST_FILE; i < count; ++i) {
        const ArchiveMftEntry& e = s.Entry(i);
        if (!IsFirstInUse(e))
            continue;
        u32 steps = 0;
        // One bit for each of the 256 possible stream numbers: stream 70 is bit 6 of word 2.
        u32 streams[256 / 32] = {};
        for (u32 index = i; index; index = s.Entry(index).nextStream) {
            // The range is tested before the entry is touched. A loop is noticed only after count
            // steps, so its stream numbers are reported as repeated too.
            if (index < INDEX_FIRST_FILE || index >= count || ++steps > count) {
                problem("chain leaves the table or loops", i);
                break;
            }
            u8 stream = s.Entry(index).stream;
            if (streams[stream / 32] & (1u << (stream % 32)))
                problem("stream number twice in a file", index);
            streams[stream / 32] |= 1u << (stream % 32);
        }
        if (!s.m_directory.RefCount(i))
            problem("file without a file id", i);
    }
    if (!s.m_directory.Validate())
        problem("directory structures", 0);
    for (u32 slot = 0; slot < s.m_directory.SlotCount(); ++slot) {
        const ArchiveDirEntry& e = s.m_directory.Slots()[slot];
        // A slot with file id 0 is taken as empty. The index is range-checked before it is used to
        // reach the entry.
        if (e.fileId && (e.mftIndex < INDEX_FIRST_FILE || e.mftIndex >= count || !IsFirstInUse(s.Entry(e.mftIndex))))
            problem("directory slot names no file", e.mftIndex);
    }
    if (readData) {
        TArray<byte> buffer;
        for (u32 i = INDEX_FIRST_FILE; i < count; ++i) {
            const ArchiveMftEntry& e = s.Entry(i);
            if (!(e.flags & FLAG_ENTRY_USED))
                continue;
            if (!e.size) {
                if (e.crc)
                    problem("crc without data", i);
                continue;
            }
            // Holds a whole stream at once, unlike the repair pass, so the memory needed follows
            // the largest stream.
            buffer.SetCount(e.size);
            if (!s.ReadNow(e.offset, buffer.m_data, e.size) || CrcUpdate32(0, buffer.m_data, e.size) != e.crc)
                problem("stream data does not match its crc", i);
        }
    }
    return problems;
}

// The store object, shared by its operations (ArchiveStore.cpp) and its
// opening, checking and repair (ArchiveLoad.cpp).
#pragma once

#include "Services/Archive/ArchiveDirectory.h"
#include "Services/Archive/ArchiveFreeSpace.h"
#include "Services/Archive/ArchiveStore.h"

// A commit goes from ready to waiting for the tables to be flushed, then to waiting for the header
// that names them, and back to ready. The header has to come second, or a crash could leave it
// naming tables that never reached the disk.
enum EArchiveWriteState : u32 {
    STATE_READY = 0,
    STATE_FLUSHING_TABLES = 1,
    STATE_FLUSHING_HEADER = 2,
};

// Holds no lock of its own: the host's lock around each operation keeps the tables, the free space
// and the write state in step.
class CArchiveStore {
public:
    CArchiveStore(const ArchiveStoreCallbacks* callbacks, void* context, bool writable);

    // Operations.
    u32 ArchiveEntryAlloc(u32 firstIndex, u8 stream);
    void ArchiveEntrySetData(u32 index, u32 size, u32 extraBytes, u32 crc);
    void ArchiveFileFree(u32 firstIndex);
    void ArchiveStoreBeginModification();
    void ArchiveStoreCommit();
    void CommitIfDue();
    void WriteHeaderMovingPart();
    void ArchiveMftWrite();
    void ArchiveStoreCreate(u32 version);
    void ArchiveMftCreate();
    void ArchiveHeaderCreate(u32 version);
    u32 FindStream(u32 firstIndex, u8 stream) const;
    // Entry 0 of the table is viewed as the descriptor, so the table must hold at least one entry.
    // The reference points into the array's storage and must not be kept across a call that may
    // grow it.
    ArchiveMftDescriptor& Descriptor() { return *reinterpret_cast<ArchiveMftDescriptor*>(&m_entries.m_data[0]); }
    u32 EntryCount() const { return m_entries.m_count; }
    ArchiveMftEntry& Entry(u32 index) { return m_entries.m_data[index]; }

    // Opening, checking, repair.
    bool ArchiveStoreLoad(u32 version, u64 fileSize);
    bool ArchiveHeaderCheck(u32 version, u64 fileSize, bool* repairNeeded);
    bool ArchiveMftLoad(u64 offset, u64 size, u64 fileSize, u32* generation);
    bool ArchiveDirectoryLoad(u64 offset, u32 size, u32 expectedCrc);
    bool ArchiveStoreLoadTables(u64 offset, u64 size, u64 fileSize, u32* generation);
    bool RepairScan(u64 fileSize, byte* buffer, u32 chunks, u32* numerator, u32 denominator);
    void RepairFiles(u64 fileSize, byte* buffer, u32* numerator, u32 scanDenom, u32 filesDenom);
    bool ReadNow(u64 offset, void* buffer, u32 bytes);
    void Progress(u32 numerator, u32 denominator);

    ArchiveStoreCallbacks m_callbacks;
    void* m_context;
    bool m_writable;
    bool m_repairAsked = false;  // a writable open that may rebuild a damaged header

    CArchiveFreeSpace m_space;
    CArchiveDirectory m_directory;
    ArchiveHeader m_header;
    TArray<ArchiveMftEntry, 10> m_entries;
    TArray<u32, 64> m_freeIndices;

    bool m_autoCommit = true;
    bool m_dirty = false;
    bool m_failed = false;
    // A flush completion is reported as 0 for tables and header alike, so this state tells the two
    // apart.
    u32 m_writeState = STATE_READY;
    u32 m_openReport = 0;
    u64 m_fileSize = 0;   // the file size at open (checks and repair)
};

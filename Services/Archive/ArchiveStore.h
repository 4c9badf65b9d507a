// One open archive store file: many numbered files of numbered streams in
// one file, crash-safe by copy-on-commit (format in ArchiveFormat.h).
//
// The store keeps the whole MFT and directory in memory and does no file I/O
// of its own: the host (the file layer's archive object) gives it callbacks
// that read, write, flush and signal, and calls every operation under one
// lock. A change goes to fresh space; a commit writes a new directory and MFT,
// asks for a flush, then writes the header's moving part, flushes and asks
// for a signal. Space freed by a commit is reused only once that commit's
// header is on disk, so after a crash the header names either the old or the
// new tables, both complete.
//
// Writes, flushes and signals can fail: the host reports a failed request
// with ArchiveStoreOnIoFailed. A commit that saw a failure never writes its
// header; the store then takes no further changes (ArchiveStoreHasFailed),
// and the file keeps its last committed state.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Services/Archive/ArchiveFormat.h"

class CArchiveStore;

struct ArchiveStoreCallbacks {
    // Blocking read of the header, tables and repair passes; false when not
    // every byte arrived.
    bool (*readNow)(void* context, u64 offset, void* buffer, u32 bytes);
    // Reads a stream for the caller of ArchiveStoreReadStream.
    u64 (*readForCaller)(void* context, u64 offset, void* buffer, u32 bytes);
    // Queued writes, performed in the order asked; the host takes the bytes
    // at the call.
    void (*write)(void* context, u64 offset, const void* data, u32 bytes);
    void (*writeHeader)(void* context, u64 offset, const void* data, u32 bytes);
    // Completion comes back through ArchiveStoreOnIoDone (0 flush, 1 signal).
    void (*flushRequest)(void* context);
    void (*signalRequest)(void* context);
    // Optional: repair progress.
    void (*progress)(void* context, u32 numerator, u32 denominator);
};

// What an open found (ArchiveStoreGetOpenReport).
constexpr u32 ARCHIVE_OPEN_CREATED = 1;        // a new empty store was made over the (empty, or repaired) file
constexpr u32 ARCHIVE_OPEN_REPAIRED = 2;       // the repair pass ran
constexpr u32 ARCHIVE_OPEN_TABLES_FOUND = 4;   // the tables came from the MFT scan
constexpr u32 ARCHIVE_OPEN_DIR_FIXED = 8;      // directory and MFT disagreed and were reconciled
constexpr u32 ARCHIVE_OPEN_FILES_DROPPED = 16; // files with damaged data were dropped
constexpr u32 ARCHIVE_OPEN_REPAIR_SKIPPED = 32;// read-only: the repair flag was left for a writable open
constexpr u32 ARCHIVE_OPEN_ROLLED_BACK = 64;   // the current tables were damaged: an older state was taken

// Read-only stores get no write, write header, flush or signal callbacks.
// Null when the file holds no store that can be read. A writable open makes
// a new empty store only over an empty file, or over a damaged one when
// `repair` asks for it (logged at Error); otherwise a damaged store is left
// as it is. Tables that had to be recovered from an older state are logged
// at Error (a roll-back).
CArchiveStore* ArchiveStoreOpen(u32 version, u64 fileSize, bool writable, const ArchiveStoreCallbacks* callbacks,
                                void* context, bool repair = false);
// Frees the store without committing; *end (may be null) gets the end of the
// allocated space.
void ArchiveStoreClose(CArchiveStore* store, u64* end);

bool ArchiveStoreFind(CArchiveStore* store, u32 fileId, u8 stream, u32* mftIndex);
bool ArchiveStoreGetStreamInfo(CArchiveStore* store, u32 fileId, u8 stream, u32* mftIndex, u32* size,
                               u32* extraBytes);
u64 ArchiveStoreReadStream(CArchiveStore* store, u32 mftIndex, void* buffer, u32* crc);
// false (nothing changed) once the store has failed.
bool ArchiveStoreWrite(CArchiveStore* store, u32 fileId, u8 stream, u32* mftIndex, const void* data, u32 bytes,
                       u32 extraBytes);
bool ArchiveStoreLink(CArchiveStore* store, u32 fileId, u32 sourceFileId);
bool ArchiveStoreDelete(CArchiveStore* store, u32 fileId);
bool ArchiveStoreGetAliasRange(CArchiveStore* store, u32 fileId, u32* first, u32* last);
void ArchiveStoreListStreams(CArchiveStore* store, TArray<ArchiveStreamInfo>* files);
void ArchiveStoreMarkForRepair(CArchiveStore* store);
void ArchiveStoreSetAutoCommit(CArchiveStore* store, bool on);
void ArchiveStoreOnIoDone(CArchiveStore* store, u32 which);

// The host's report that a write, flush or signal it was asked for failed.
void ArchiveStoreOnIoFailed(CArchiveStore* store);
bool ArchiveStoreHasFailed(CArchiveStore* store);
// No commit is in flight and, with auto-commit on, no change waits for one
// (or the store has failed, after which nothing more happens).
bool ArchiveStoreIsIdle(CArchiveStore* store);
u32 ArchiveStoreGetOpenReport(CArchiveStore* store);

// Checks every rule of the format on the tables in memory, the directory's
// and the free space's own structures, and (readData) every stream's CRC
// through the read-now callback. The count of problems found; each is
// logged.
u32 ArchiveStoreCheck(CArchiveStore* store, bool readData);

// The CRC of the table with entry 3 left out.
u32 ArchiveMftCrc(const ArchiveMftEntry* entries, u32 count);
// The first four header bytes of a store version.
u32 ArchiveVersionWord(u32 version);

// True while MFT index holds a used entry of this stream number (the host
// forgets in-memory entries of streams a delete or link removed).
bool ArchiveStoreEntryInUse(CArchiveStore* store, u32 mftIndex, u8 stream);

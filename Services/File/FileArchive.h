// Archives: an archive store file (Services/Archive) opened for the file
// layer. An archive is an HArchive handle; its streams open as HFile handles
// through FileArchiveOpen, or through archive file id paths once the archive
// is the default one.
//
// The store's reads, writes, flushes and signals run as asynchronous
// transfers of the archive's disk file. One lock (the archive lock) covers
// every archive: every store call and every transfer completion runs under
// it. A stream is read from disk once per in-memory entry and its CRC-32
// checked when it arrives; a written stream is compressed when that pays,
// and a compressed stream is decompressed once, on its first lock.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Services/Archive/ArchiveFormat.h"
#include "Services/File/File.h"

// Trailer record type: the bytes before the trailer are a compressed block
// that decompresses to the record's u32 size.
constexpr u16 ARCHIVE_TRAILER_UNCOMPRESSED_SIZE = 0x8001;
constexpr u32 ARCHIVE_TRAILER_RECORD_BYTES = 8;
// A trailer's uncompressed size above this is corrupt; larger streams are
// written raw.
constexpr u32 ARCHIVE_MAX_UNCOMPRESSED = 0x40000000u;
// IArchive::Write flags: store the bytes as given (no compression).
constexpr u32 ARCHIVE_WRITE_RAW = 1;
// FileArchiveOpenPath error: the file is neither a store nor can become one.
constexpr u32 FILE_ERROR_ARCHIVE = 6;

typedef void (*FArchiveProgress)(u32 numerator, u32 denominator);

// Writes the uncompressed-size trailer record into dest when room allows
// its 8 bytes (*bytes = 8); false otherwise.
bool ArchiveTrailerWriteUncompressedSize(void* dest, u32 room, u32 uncompressedBytes, u32* bytes);

namespace File {

// The archive as its users see it (the object behind an HArchive).
class IArchive {
public:
    virtual void Release() = 0;
    virtual void AddRef() = 0;
    virtual u32 RefCount() = 0;
    virtual void SetAutoCommit(bool on) = 0;
    virtual void ListStreams(TArray<ArchiveStreamInfo>* files) = 0;
    virtual bool Link(u32 fileId, u32 sourceFileId) = 0;
    virtual bool Delete(u32 fileId) = 0;
    virtual bool GetAliasRange(u32 fileId, u32* first, u32* last) = 0;
    virtual bool Exists(u32 fileId, u8 stream) = 0;
    // entryRef: the caller's reference on the stream's in-memory entry
    // (null when it holds none).
    virtual bool Open(u32 fileId, u8 stream, u32 flags, void** entryRef) = 0;
    virtual void Close(u32 fileId, u8 stream, void** entryRef) = 0;
    virtual bool IsReady(u32 fileId, u8 stream) = 0;
    virtual const void* Lock(u32 fileId, u8 stream, u32* bytes) = 0;
    virtual const void* LockStored(u32 fileId, u8 stream, u32* totalBytes, u32* extraBytes) = 0;
    virtual void Unlock(u32 fileId, u8 stream, const void* data) = 0;
    // false when the store takes no more changes (a write of an earlier
    // commit failed).
    virtual bool Write(u32 fileId, u8 stream, u32 bytes, const void* data, u32 flags, void** entryRef) = 0;
    virtual bool WriteStored(u32 fileId, u8 stream, const void* data, u32 totalBytes, u32 extraBytes) = 0;
    virtual u32 GetFlags() = 0;
    // The stream's last lock found its data corrupt (it then read as 0
    // bytes; an empty stream is not damaged).
    virtual bool IsDamaged(u32 fileId, u8 stream) = 0;

protected:
    ~IArchive() = default;
};

}  // namespace File

// version: the store format version; flags FILE_OPEN_READ / WRITE / SHARED,
// and FILE_ARCHIVE_OPEN_REPAIR. With write access a new or empty file
// becomes a new empty store; a file whose store is damaged (its header, or
// tables cut short) is refused with FILE_ERROR_ARCHIVE and an Error line
// naming it, so that nothing is lost unasked: it still opens read-only, and
// FILE_ARCHIVE_OPEN_REPAIR with write access repairs it (what cannot be
// recovered is dropped, logged at Error).
constexpr u32 FILE_ARCHIVE_OPEN_REPAIR = 0x100;
HArchive FileArchiveOpenPath(const wchar* path, u32 version, u32 flags, u32* error, FArchiveProgress progress);
// The default archive, which archive file id paths name, holds a reference
// on the archive until it is replaced, cleared (null) or the platform shuts
// down.
void FileArchiveSetDefault(HArchive archive);
File::IArchive* FileArchiveGetDefault();
bool FileArchiveExists(HArchive archive, u32 fileId, u8 stream);
bool FileArchiveExistsPath(HArchive archive, const wchar* path);
bool FileArchiveDelete(HArchive archive, u32 fileId);
bool FileArchiveLink(HArchive archive, u32 fileId, u32 sourceFileId);
void FileArchiveListStreams(HArchive archive, TArray<ArchiveStreamInfo>* files);
void FileArchiveSetAutoCommit(HArchive archive, bool on);
bool FileArchiveGetAliasRange(HArchive archive, u32 fileId, u32* first, u32* last);
bool FileArchiveGetAliasRangePath(HArchive archive, const wchar* path, u32* first, u32* last);
// Adds a reference for the caller.
void FileArchiveGetInterface(HArchive archive, File::IArchive** out);

// Waits (at most timeoutMs) until no commit is in flight and, with
// auto-commit on, every change is committed; false on time-out or when a
// commit failed. Not on pool workers.
bool FileArchiveWaitIdle(HArchive archive, u32 timeoutMs);
// True once a write, flush or signal of the archive failed: later changes
// are refused and the file keeps its last committed state.
bool FileArchiveHasFailed(HArchive archive);
// What the open found (ARCHIVE_OPEN_*).
u32 FileArchiveGetOpenReport(HArchive archive);
// The full check of the store (format rules, free space, every stream's
// CRC); the number of problems found.
u32 FileArchiveCheck(HArchive archive);
// Drops the default archive (the platform's shut-down does it too).
void FileArchiveShutdown();

namespace File {
class CArchive;
// The file layer's side: the archive a handle or the default names, with a
// reference for the caller (null when there is none).
CArchive* ArchiveAcquire(HArchive archive);
IArchive* ArchiveInterface(CArchive* archive);
u64 ArchiveGetTime(CArchive* archive);
}  // namespace File

// The file layer: the one way the engine opens files by name. An open file
// is an HFile handle; files are read and written whole.
//
// Reading: FileOpen(path, FILE_OPEN_READ) starts loading the whole file;
// poll FileIsReady (pool threads must, they may not wait), then FileLock for
// the whole content and its size, FileUnlock, HandleClose. Writing:
// FileOpen(path, FILE_OPEN_WRITE), one FileWrite of the whole content,
// HandleClose.
//
// A path of exactly two or three UTF-16 units, each 256 or more, names a
// stream of a file of the default archive store (ExtractArchiveFileId,
// FileArchiveSetDefault in FileArchive.h). While no default archive is set
// such a path is an ordinary disk file name.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Common/FileAsync.h"
#include "Services/Handle/Handle.h"

typedef HHandle HFile;
typedef HHandle HArchive;

constexpr u32 ARCHIVE_FILE_ID_MAX = 0xFE010000u;  // the largest file id a path carries
constexpr u32 ARCHIVE_PATH_CHARS = 4;           // an archive file id path with its terminator
constexpr u32 ARCHIVE_ID_NAME_CHARS = 5;        // an id name with its terminator

// error (may be null) receives a Core file error code (FILE_ERROR_*).
HFile FileOpen(const wchar* path, u32 flags, u32* error);
// archive null: the default archive. With no archive to go to the open
// fails with FILE_ERROR_NOT_FOUND.
HFile FileArchiveOpen(HArchive archive, u32 fileId, u8 stream, u32 flags, u32* error);
HFile FileArchiveOpenDefault(u32 fileId, u32 flags, u32* error);

bool FileIsReady(HFile file);
const void* FileLock(HFile file, u32* bytes);
void FileUnlock(HFile file, const void* content);
// After FileLock: true when the content could not be read whole (an archive
// stream whose data is corrupt), which Lock gives as 0 bytes; an empty file
// is not a failure.
bool FileLockFailed(HFile file);
void FileWrite(HFile file, const void* data, u32 bytes);
// Saves a whole file and returns once its bytes are written: a stream of the
// default archive (an archive file id path) is stored, a disk file replaced
// through a temporary file beside it (FileSaveWhole), so that a failed save
// leaves the old file as it was. False on failure, with the reason logged
// (and, when the file did open, a line that says so and that the save failed
// after that). opened (may be null) receives whether the file did open, so
// that a caller says "could not open" only of a file that did not.
bool FileSave(const wchar* path, const void* data, u32 bytes, bool* opened = nullptr);
u64  FileGetTime(HFile file);

// The file id of an archive file id path (stream out may be null), or 0.
u32  ExtractArchiveFileId(const wchar* data, u8* stream);
void ArchiveFileIdMakePath(u32 fileId, u8 stream, wchar* dest);
void ArchiveFileIdMakeBasePath(u32 fileId, wchar* dest);
// The five-unit id name of the texture and material caches.
void ArchiveFileIdToPath(u32 id, wchar* dest);

bool FileExistsAny(const wchar* path);
bool FileDeleteAny(const wchar* path);

void FileSetIoThrottle(u32 bytes);
void FileWaitIoThrottle();

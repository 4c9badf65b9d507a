// FileSync: whole-file objects that load in the background, shared per path,
// and the small file-system utilities.
//
// FileSyncOpen gives one reference-counted IFile per file: every opener of
// the same file shares it. Opening for reading starts loading the whole
// content at once in the background; Lock waits for it (not on pool workers:
// poll IsLoaded there) and returns it in place; Save replaces the content
// and writes it in one piece. The objects are keyed by the file's resolved
// name on disk (exact name first, else a case-insensitive match per
// component; symbolic links resolved), so two spellings of one file share an
// object while two files whose names differ only in case stay apart.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Common/FileAsync.h"
#include "Core/Common/Thread.h"

constexpr u32 WRITE_SHARED_FLAGS = FILE_OPEN_WRITE | FILE_OPEN_SHARED;

// A whole-file object: one file's entire content in memory, loaded in the
// background when opened for reading and shared by every opener.
class IFile : public IRefCount {
public:
    virtual u64 GetTime() = 0;
    virtual bool IsLoaded() = 0;
    // The whole content and its size; a load that failed (the file shrank
    // or vanished under the read) gives 0 bytes. The content is followed by
    // a 16-bit zero. Every Lock is undone by one Unlock.
    virtual const void* Lock(u32* bytes) = 0;
    virtual void Unlock(const void* content) = 0;
    virtual void Save(u32 bytes, const void* data) = 0;
};

// path: UTF-16; flags: FILE_OPEN_READ, FILE_OPEN_WRITE, FILE_OPEN_SHARED;
// openMode: FILE_OPEN_CREATE_NEW .. FILE_OPEN_ALWAYS (used only when the file
// is not open yet). error may be null. On success *dest holds one reference.
bool FileSyncOpen(const wchar* path, u32 flags, u32 openMode, IFile** dest, int* error);

// Objects in the open-file table.
u32 FileSyncGetOpenCount();

// ---------------------------------------------------------------------------
// Utilities (UTF-16 paths, relative to the current directory or full)

enum EFileDirResult : u32 {
    FILE_DIR_CREATED = 0,
    FILE_DIR_FAILED = 1,
    FILE_DIR_ACCESS_DENIED = 2,
    FILE_DIR_FILE_EXISTS = 3,
    FILE_DIR_EXISTS = 4,
};

bool FileDelete(const wchar* path);
// The path names something that is not a directory.
bool FileExists(const wchar* path);
u32  FileCreateDirectory(const wchar* path, bool existsIsError);
// Creates every missing directory on the way, then the path itself.
u32  FileCreateDirectoryTree(const wchar* path, bool existsIsError);
// Only an empty directory that is not a symbolic link.
bool FileRemoveDirectory(const wchar* path);
// Fails when dst exists.
bool FileMove(const wchar* src, const wchar* dst);
// Replaces an existing dst.
bool FileCopy(const wchar* src, const wchar* dst);
// 100-ns units since 1601; 0 on failure.
u64  FileGetLastWriteTime(const wchar* path);

// Kinds reported to IFileFindNotify.
constexpr u32 FILE_KIND_FILE = 1;
constexpr u32 FILE_KIND_DIRECTORY = 2;
constexpr u32 FILE_KIND_HIDDEN = 4;  // the name starts with '.'
constexpr u32 FILE_KIND_SYSTEM = 8;  // never on this system

// Flags of FileFindFiles.
constexpr u32 FIND_FILES = 1;
constexpr u32 FIND_DIRECTORIES = 2;
constexpr u32 FIND_HIDDEN = 4;
constexpr u32 FIND_SYSTEM = 8;
constexpr u32 FIND_RECURSE = 16;

class IFileFindNotify {
public:
    virtual void Found(u32 kind, u64 size, u64 lastWriteTime, const wchar* fullPath) = 0;

protected:
    ~IFileFindNotify() = default;
};

// fileSpec: a directory part and a name pattern with '*' and '?' (ASCII case
// ignored; "**" also searches every subdirectory, as FIND_RECURSE does).
// Symbolic links to directories are reported but not entered.
void FileFindFiles(const wchar* fileSpec, u32 flags, IFileFindNotify* notify);

// The engine's path entry points: the program's own folder, full paths,
// directory creation and removal, existence tests and file searches. Paths
// are UTF-16 engine paths ('\' or '/').
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

constexpr u32 PATH_FIND_PATH_CHARS = 260;

// One match of PathFindFiles.
struct PathFindRecord {
    u32 kind;                           // FILE_KIND_* bits (file, directory, hidden, system)
    u64 size;                           // bytes
    u64 lastWriteTime;                  // 100 ns units since 1601
    wchar path[PATH_FIND_PATH_CHARS];   // full path, cut to 259 units
};

// PathCreateDirectory flags.
constexpr u32 PATH_CREATE_TREE = 1;             // create every missing parent as well
constexpr u32 PATH_CREATE_EXISTS_IS_ERROR = 2;  // an existing directory gives 4

// PathRemoveDirectory flags.
constexpr u32 PATH_REMOVE_EMPTY_PARENTS = 1;

// '\' or '/'.
bool PathIsSeparator(wchar ch);

// Results as FileCreateDirectory: 0 created (or exists, without
// PATH_CREATE_EXISTS_IS_ERROR), 1 failed, 2 access denied, 3 a file has that
// name, 4 exists already.
u32  PathCreateDirectory(const wchar* path, u32 flags);

// The program file's folder (with its trailing separator) and full path.
// Assert "dst" and "dstChars".
void PathGetModuleDir(wchar* dst, u32 dstChars);
void PathGetModulePath(wchar* dst, u32 dstChars);
// Makes the program's folder the current directory.
bool PathSetCurrentToModuleDir();

// Full paths, the second relative to baseDir; false and empty text when the
// result does not fit.
bool PathGetFull(wchar* dest, const wchar* source, u32 destChars);
bool PathGetFullFrom(wchar* dest, const wchar* source, u32 destChars, const wchar* baseDir);

// The path names something that is not a directory.
bool PathFileExists(const wchar* path);

// Removes the (empty) directory path names. With PATH_REMOVE_EMPTY_PARENTS
// its parents follow as they become empty: the climb stops at the first one
// that cannot be removed (not empty), at the root, and before the current
// directory or any folder above it, so only folders that the path itself
// names below its starting point can go. True when the directory itself was
// removed.
bool PathRemoveDirectory(const wchar* path, u32 flags);

// Appends one record per match of pattern (FileFindFiles flags).
void PathFindFiles(TArray<PathFindRecord>* records, const wchar* pattern, u32 flags);

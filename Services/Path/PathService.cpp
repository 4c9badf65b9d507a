// Path services over the Core environment, path and file utilities.
#include "Services/Path/PathService.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Env.h"
#include "Core/Common/FileSync.h"

// Forwards path requests to the Core environment and file functions, mostly by reordering
// arguments and translating flags. Two operations do more. PathRemoveDirectory removes a directory
// and can then climb through its parents, with HoldsFolder deciding where the climb must stop.
// PathFindFiles passes a CFindAppender to the file search, which turns each reported match into a
// record in the caller's array. No state is kept between calls, but PathSetCurrentToModuleDir
// changes the current directory, which also bounds later climbs.
bool PathIsSeparator(wchar ch) {
    return ch == u'\\' || ch == u'/';
}

u32 PathCreateDirectory(const wchar* path, u32 flags) {
    bool existsIsError = (flags & PATH_CREATE_EXISTS_IS_ERROR) != 0;
    u32 result = (flags & PATH_CREATE_TREE) ? FileCreateDirectoryTree(path, existsIsError)
                                            : FileCreateDirectory(path, existsIsError);
    // Passes on only the listed results; any other value becomes FILE_DIR_FAILED, so callers have
    // a closed set to handle.
    switch (result) {
    case FILE_DIR_CREATED:
    case FILE_DIR_FAILED:
    case FILE_DIR_ACCESS_DENIED:
    case FILE_DIR_FILE_EXISTS:
    case FILE_DIR_EXISTS:
        return result;
    default:
        return FILE_DIR_FAILED;
    }
}

void PathGetModuleDir(wchar* dst, u32 dstChars) {
    ASSERT(dst);
    ASSERT(dstChars);
    EnvGetModulePath(dstChars, dst);
    // Cuts the module path down to its folder in place, so dst must have room for the whole path,
    // not just the folder.
    PathGetDir(dst, dst, dstChars);
}

void PathGetModulePath(wchar* dst, u32 dstChars) {
    ASSERT(dst);
    ASSERT(dstChars);
    EnvGetModulePath(dstChars, dst);
}

bool PathSetCurrentToModuleDir() {
    wchar dir[PATH_MAX_CHARS];
    PathGetModuleDir(dir, PATH_MAX_CHARS);
    return EnvSetCurrentDir(dir);
}

bool PathGetFull(wchar* dest, const wchar* source, u32 destChars) {
    return EnvGetFullPath(source, destChars, dest);
}

bool PathGetFullFrom(wchar* dest, const wchar* source, u32 destChars, const wchar* baseDir) {
    return EnvGetFullPathFrom(source, destChars, dest, baseDir);
}

bool PathFileExists(const wchar* path) {
    return FileExists(path);
}

namespace {

// dir is `base` or a folder above it (both full paths, '/' or '\').
bool HoldsFolder(const wchar* dir, const wchar* base) {
    u32 n = StrLen(dir);
    if (PathCompare(dir, base, n) != 0 || StrLen(base) < n)
        return false;
    // A match must end at a folder boundary: "C:\work" holds "C:\work\a" but not "C:\work2". A dir
    // that ends in a separator, such as a root, is already at one.
    wchar next = base[n];
    return !next || PathIsSeparator(next) || (n && PathIsSeparator(dir[n - 1]));
}

}  // namespace

bool PathRemoveDirectory(const wchar* path, u32 flags) {
    wchar full[PATH_MAX_CHARS];
    // Resolved before anything is removed, so a path that does not fit fails with the directory
    // untouched.
    if (!EnvGetFullPath(path, PATH_MAX_CHARS, full))
        return false;
    if (!FileRemoveDirectory(path))
        return false;
    if (!(flags & PATH_REMOVE_EMPTY_PARENTS))
        return true;

    // The climb never reaches the folder the path started from (the current
    // directory) or anything above it; without a current directory it does
    // not climb at all.
    wchar base[PATH_MAX_CHARS];
    if (!EnvGetCurrentDir(PATH_MAX_CHARS, base))
        return true;
    for (;;) {
        // With "C:\w" current and "C:\w\a\b" just removed, the first pass cuts the text to
        // "C:\w\a" and removes that folder. The second cuts it to "C:\w", which holds the current
        // directory, and stops.
        wchar* name = PathGetName(full);
        if (!*name)
            break;
        u32 length = StrLen(full);
        wchar* cut = name;
        while (cut > full && PathIsSeparator(cut[-1]))
            --cut;
        if (cut == full && PathIsSeparator(full[0]))
            ++cut;  // keep the root itself
        *cut = 0;
        // Text that did not get shorter would repeat the same step forever.
        if (StrLen(full) == length || !full[0])
            break;
        if (PathIsSeparator(full[0]) && !full[1])
            break;  // the root
        if (HoldsFolder(full, base))
            break;
        if (!FileRemoveDirectory(full))
            break;
    }
    // A parent that stays does not count as a failure, since the named directory is already gone.
    return true;
}

namespace {

class CFindAppender final : public IFileFindNotify {
public:
    explicit CFindAppender(TArray<PathFindRecord>* records) : m_records(records) {}
    void Found(u32 kind, u64 size, u64 lastWriteTime, const wchar* fullPath) override {
        PathFindRecord* record = m_records->Grow(1);
        record->kind = kind;
        record->size = size;
        record->lastWriteTime = lastWriteTime;
        StrCopy(record->path, fullPath, PATH_FIND_PATH_CHARS);
    }

private:
    TArray<PathFindRecord>* m_records;
};

}  // namespace

void PathFindFiles(TArray<PathFindRecord>* records, const wchar* pattern, u32 flags) {
    ASSERT(records);
    // The array's growth chunk is 64 records (the default) or more.
    static_assert(ARRAY_DEFAULT_CHUNK >= 64, "records grow in chunks of at least 64");
    // The array is not emptied first, so several searches can collect into one list.
    CFindAppender appender(records);
    FileFindFiles(pattern, flags, &appender);
}

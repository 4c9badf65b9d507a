#include "App/Gfx/Package.h"

#include "Core/Basics/Log.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Env.h"
#include "Core/Common/FileSave.h"
#include "Port/Storage/CompoundFile.h"
#include "Services/File/File.h"

#include <string>
#include <unordered_map>

namespace {

ICompoundFile* s_storage = nullptr;  // the open package
// A created package is written to a temporary file beside its name and put
// in its place at close, so that a failed or cut-short save leaves an older
// package as it was.
CFileSaveNames* s_created = nullptr;
constexpr u64 PACKAGE_SECTOR_BYTES = 512;  // the compound file's sector
constexpr u64 PACKAGE_ENTRY_BYTES = 128;   // one directory entry
u64 s_createdBytes = 0;  // what the created package takes on disk, at most
// The first file of the created package that could not be written (a full
// disk, a file-size limit): the package is then not whole, and its close
// leaves an older file of its name as it was. Empty while every add went in.
wchar s_createdLost[PACKAGE_NAME_CHARS];
wchar s_streamName[PACKAGE_NAME_CHARS];
// The full path each stream of the open package was added from: a package
// keeps names without their folders, so a second file of the same name from
// another folder replaces the first, and the add says so.
std::unordered_map<std::u16string, std::u16string> s_addedFrom;

// The full engine path of a script's path (relative names from the
// current directory).
bool FullPath(const wchar* path, wchar* dest) { return EnvGetFullPath(path, PATH_MAX_CHARS, dest); }

}  // namespace

bool PackageReadDiskFile(const wchar* path, TArray<u8>* out) {
    HFile file = FileOpen(path, FILE_OPEN_READ | FILE_OPEN_SHARED, nullptr);
    if (!file)
        return false;
    u32 bytes = 0;
    const void* content = FileLock(file, &bytes);
    out->Assign(static_cast<const u8*>(content), bytes);
    FileUnlock(file, content);
    HandleClose(file);
    return true;
}

const wchar* PackageStreamName(const wchar* path) {
    const wchar* name = PathGetName(path);
    u32 length = StrLen(name);
    if (length >= PACKAGE_NAME_CHARS) {
        s_streamName[0] = 0;
        return s_streamName;
    }
    for (u32 i = 0; i <= length; ++i)
        s_streamName[i] = name[i] == u'!' ? u'_' : name[i];
    return s_streamName;
}

bool PackageCreate(const wchar* path) {
    if (s_storage)
        return false;
    // The save resolves the name itself and says why one cannot be used.
    CFileSaveNames* names = new CFileSaveNames;
    if (!FileSaveBegin(path, names)) {
        delete names;
        return false;
    }
    if (!names->temp[0]) {
        LogPrintf(LOG_ERROR, u"package.create: the name '%s' is too long", names->target);
        FileSaveAbandon(*names);
        delete names;
        return false;
    }
    u32 error = 0;
    s_storage = CompoundFileCreate(names->temp, &error);
    if (!s_storage) {
        LogPrintf(LOG_ERROR, u"package.create: cannot write '%s' (%S)", names->target,
                  error == COMPOUND_ERROR_IO ? "a write failed" : "the file cannot be created");
        if (error == COMPOUND_ERROR_IO)
            LogPrintf(LOG_ERROR,
                      u"'%s' did open for writing; the save failed after that and the file is left as it was.",
                      names->target);
        FileSaveAbandon(*names);
        delete names;
        return false;
    }
    s_created = names;
    s_createdBytes = PACKAGE_SECTOR_BYTES * 8;  // header, tables, directory
    s_createdLost[0] = 0;
    return true;
}

bool PackageOpen(const wchar* path) {
    wchar full[PATH_MAX_CHARS];
    if (s_storage) {
        LogPrintf(LOG_ERROR, u"package.open: '%s' is not opened: a package is open already (close it first)", path);
        return false;
    }
    if (!FullPath(path, full)) {
        LogPrintf(LOG_ERROR, u"package.open: '%s' is no file path", path);
        return false;
    }
    s_storage = CompoundFileOpen(full, nullptr);
    if (!s_storage)
        LogPrintf(LOG_ERROR, u"package.open: '%s' %s", full,
                  FileExistsAny(full) ? u"is no package file (a compound file that can be read)" : u"does not exist");
    return s_storage != nullptr;
}

void PackageClose() {
    if (!s_storage)
        return;
    s_addedFrom.clear();
    CFileSaveNames* created = s_created;
    // A package that lost a file part-way is not put in place of an older one.
    const bool whole = !created || !s_createdLost[0];
    if (!whole)
        LogPrintf(LOG_ERROR, u"package.close: '%s' is not whole ('%s' could not be written into it)",
                  created->target, s_createdLost);
    bool written = !created || (whole && s_storage->Commit());
    if (whole)
        s_storage->Release();
    else
        s_storage->Discard();
    s_storage = nullptr;
    s_created = nullptr;
    if (!created)
        return;
    if (written)
        written = FileSaveCommit(*created);  // logs a failure
    else
        FileSaveAbandon(*created);
    if (!written)
        LogPrintf(LOG_ERROR, u"package.close: '%s' was not written; an older file of that name is left as it was",
                  created->target);
    delete created;
}

bool PackageIsOpen() { return s_storage != nullptr; }

bool PackageWriteStream(const wchar* path, u32 bytes, const void* data) {
    if (!s_storage)
        return false;
    const wchar* name = PackageStreamName(path);
    // The disk space a created package will take at close is reserved first,
    // so that a full disk or a file-size limit fails this call rather than
    // the close: the data rounded up to whole sectors, its share of the
    // allocation table and a directory entry (a replaced stream's old share
    // stays counted: the reservation errs high).
    u64 grown = s_createdBytes;
    if (s_created) {
        u64 sectors = (u64(bytes) + PACKAGE_SECTOR_BYTES - 1) / PACKAGE_SECTOR_BYTES;
        grown += sectors * PACKAGE_SECTOR_BYTES + sectors * 4 + PACKAGE_ENTRY_BYTES;
        if (!FileSaveReserve(*s_created, grown)) {
            LogPrintf(LOG_ERROR, "PackageWriteStream - '%S' does not fit on the disk", name);
            if (!s_createdLost[0])
                StrCopy(s_createdLost, name[0] ? name : u"?", PACKAGE_NAME_CHARS);
            return false;
        }
    }
    if (!s_storage->WriteStream(name, data, bytes)) {
        LogPrintf(LOG_ERROR, "PackageWriteStream - the package refuses the name '%S'", name);
        return false;
    }
    s_createdBytes = grown;
    return true;
}

bool PackageAddFile(const wchar* path) {
    if (!s_storage)
        return false;
    TArray<u8> content;
    if (!PackageReadDiskFile(path, &content)) {
        LogPrintf(LOG_ERROR, "PackageAddFile - couldn't open '%S'", path);
        return false;
    }
    std::u16string name = PackageStreamName(path);
    wchar full[PATH_MAX_CHARS];
    std::u16string from = FullPath(path, full) ? std::u16string(full) : std::u16string(path);
    u64 bytes = 0;
    if (!name.empty() && s_storage->StreamSize(name.c_str(), &bytes)) {
        auto it = s_addedFrom.find(name);
        if (it == s_addedFrom.end())
            LogPrintf(LOG_ERROR, u"PackageAddFile - '%s' replaces the package's '%s' (the file added last wins)", path,
                      name.c_str());
        else if (it->second != from)
            LogPrintf(LOG_ERROR,
                      u"PackageAddFile - '%s' replaces '%s' as the package's '%s' (a package keeps file names without "
                      u"their folders; the file added last wins)",
                      path, it->second.c_str(), name.c_str());
    }
    if (!PackageWriteStream(path, content.Count(), content.Ptr()))
        return false;
    s_addedFrom[name] = from;
    return true;
}

bool PackageReadFile(const wchar* path, TArray<u8>* out) {
    out->SetCount(0);
    if (!s_storage)
        return PackageReadDiskFile(path, out);
    const wchar* name = PackageStreamName(path);
    u64 bytes = 0;
    // Stream sizes were checked against the file when it was opened; sizes
    // are 32-bit here.
    if (!name[0] || !s_storage->StreamSize(name, &bytes) || bytes > 0xFFFFFFFFull)
        return false;
    out->SetCount(u32(bytes));
    if (!s_storage->ReadStream(name, out->Ptr(), bytes)) {
        // A damaged package hands out nothing rather than bytes it did not hold.
        LogPrintf(LOG_ERROR, "PackageReadFile - stream '%S' cannot be read whole", name);
        out->SetCount(0);
        return false;
    }
    return true;
}

namespace {

// A package still open at exit is written out and closed by the exit-time
// destruction, after the interpreter has finished.
struct PackageExitClose {
    ~PackageExitClose() { PackageClose(); }
} s_exitClose;

}  // namespace

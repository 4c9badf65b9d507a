#include "App/Gfx/Package.h"

#include "Core/Basics/Log.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Env.h"
#include "Port/Storage/CompoundFile.h"
#include "Services/File/File.h"

namespace {

ICompoundFile* s_storage = nullptr;  // the open package
wchar s_streamName[PACKAGE_NAME_CHARS];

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
    wchar full[PATH_MAX_CHARS];
    if (s_storage || !FullPath(path, full))
        return false;
    s_storage = CompoundFileCreate(full, nullptr);
    return s_storage != nullptr;
}

bool PackageOpen(const wchar* path) {
    wchar full[PATH_MAX_CHARS];
    if (s_storage || !FullPath(path, full))
        return false;
    s_storage = CompoundFileOpen(full, nullptr);
    return s_storage != nullptr;
}

void PackageClose() {
    if (!s_storage)
        return;
    s_storage->Release();
    s_storage = nullptr;
}

bool PackageIsOpen() { return s_storage != nullptr; }

bool PackageWriteStream(const wchar* path, u32 bytes, const void* data) {
    if (!s_storage)
        return false;
    if (!s_storage->WriteStream(PackageStreamName(path), data, bytes)) {
        LogPrintf(LOG_ERROR, "PackageWriteStream - the package refuses the name '%S'", PackageStreamName(path));
        return false;
    }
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
    return PackageWriteStream(path, content.Count(), content.Ptr());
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

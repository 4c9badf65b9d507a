// Reading response files and the process's arguments.
//
// Response files are read with plain POSIX calls here. (When the shared
// synchronous file object of Core is available, CmdReadResponseFile is the
// one place to move onto it.)
#include "Services/Cmd/CmdFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Env.h"

namespace {

// Largest file read whole: the text must fit the array's 32-bit counts.
constexpr u64 MAX_FILE_BYTES = 0x3fffffffull;

// The whole file at a system path (UTF-8); false when it cannot be read.
bool ReadWholeFile(const char* sysPath, TArray<byte>* data) {
    int fd = open(sysPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && u64(st.st_size) <= MAX_FILE_BYTES;
    if (ok) {
        u32 size = u32(st.st_size);
        data->SetCount(size);
        u32 done = 0;
        while (done < size) {
            ssize_t got = read(fd, data->Ptr() + done, size - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;  // shorter than it was: keep what was read
            done += u32(got);
        }
        data->SetCount(done);
    }
    close(fd);
    return ok;
}

}  // namespace

void CmdDecodeResponseText(const byte* data, u32 size, TArray<wchar>* text) {
    ASSERT(text);
    ASSERT(data || !size);
    text->SetCount(0);
    if (size >= 2 && data[0] == 0xff && data[1] == 0xfe) {
        // UTF-16 LE: whole units after the mark; an odd last byte is dropped.
        u32 units = (size - 2) / 2;
        wchar* dest = text->Grow(ArrayAddCount(units, 1));
        for (u32 i = 0; i < units; ++i)
            dest[i] = wchar(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
        dest[units] = 0;
        return;
    }
    // UTF-8: every byte gives at most one unit.
    TArray<char> narrow;
    narrow.SetCount(ArrayAddCount(size, 1));
    if (size)
        MemCopy(narrow.Ptr(), data, size);
    narrow[size] = 0;
    const char* source = narrow.Ptr();
    if (size >= 3 && data[0] == 0xef && data[1] == 0xbb && data[2] == 0xbf)
        source += 3;
    wchar* dest = text->Grow(ArrayAddCount(size, 1));
    u32 units = StrUtf8ToWide(dest, source, size + 1);
    text->SetCount(units + 1);
}

bool CmdReadResponseFile(const wchar* path, TArray<wchar>* text) {
    ASSERT(path && text);
    wchar full[PATH_MAX_CHARS];
    if (!EnvGetFullPath(path, PATH_MAX_CHARS, full))
        return false;
    for (wchar* p = full; *p; ++p)
        *p = *p == u'\\' ? u'/' : *p;
    char sysPath[PATH_MAX_CHARS * 3 + 1];
    if (!StrWideToUtf8(sysPath, full, sizeof sysPath))
        return false;
    TArray<byte> data;
    if (!ReadWholeFile(sysPath, &data))
        return false;
    CmdDecodeResponseText(data.Ptr(), data.Count(), text);
    return true;
}

bool CmdReadProcessArguments(TArray<char>* raw) {
    ASSERT(raw);
    raw->SetCount(0);
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        raw->Append(buffer, u32(got));
    }
    close(fd);
    if (raw->Count() && raw->Top() != 0)
        raw->Add(0);
    return raw->Count() != 0;
}

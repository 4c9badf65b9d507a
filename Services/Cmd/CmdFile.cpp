// Reading response files and the process's arguments.
#include "Services/Cmd/CmdFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Common/FileSync.h"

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
    IFile* file = nullptr;
    if (!FileSyncOpen(path, FILE_OPEN_READ | FILE_OPEN_SHARED, FILE_OPEN_EXISTING, &file, nullptr))
        return false;
    // The text is decoded into an array of its own: nothing reads the
    // content past its size, whatever its length.
    u32 bytes = 0;
    const void* content = file->Lock(&bytes);
    CmdDecodeResponseText(static_cast<const byte*>(content), bytes, text);
    file->Unlock(content);
    file->Release();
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

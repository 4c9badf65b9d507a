#include "Port/Window/MessageBox.h"

#include <unistd.h>

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"

namespace {

void WriteAll(const char* data, size_t bytes) {
    while (bytes) {
        ssize_t n = write(STDERR_FILENO, data, bytes);
        if (n <= 0)
            return;
        data += n;
        bytes -= size_t(n);
    }
}

}  // namespace

int PortMessageBox(void* owner, const wchar* text, const wchar* caption, u32 type) {
    (void)owner;
    (void)type;
    const wchar empty[] = {0};
    if (!text)
        text = empty;
    if (!caption)
        caption = empty;
    // "caption: text\n", or "text\n" without a caption, in one write.
    u32 bytes = StrUtf8Size(caption) + StrUtf8Size(text) + 4;
    char* line = static_cast<char*>(MEMALLOC(bytes));
    u32 used = 0;
    if (caption[0]) {
        used = StrWideToUtf8(line, caption, bytes);
        line[used++] = ':';
        line[used++] = ' ';
    }
    used += StrWideToUtf8(line + used, text, bytes - used);
    line[used++] = '\n';
    WriteAll(line, used);
    MemFree(line);
    return PORT_ID_OK;
}

/*
 * Writes leaked blocks to a log file that is opened at the first one, so a run without leaks
 * creates no file. The descriptor also holds the state: -2 before the first block, -1 after a
 * failed open, which silences later blocks instead of retrying, and otherwise the open file until
 * the destructor closes it.
 */
#include "Core/Platform/Linux/MemLeak.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Platform/Linux/ErrorLinux.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Platform {

CLeakCheckNotify::~CLeakCheckNotify() {
    if (m_fd >= 0)
        close(m_fd);
}

void CLeakCheckNotify::OnLeakedBlock(const void* ptr, std::size_t bytes, const char file[], int line) {
    if (m_fd == FILE_NONE) {
        ErrorDebugBreak();
        wchar path[300];
        ErrorGetReportDir(260, path);
        u32 len = 0;
        while (path[len])
            ++len;
        if (len && path[len - 1] != u'/' && path[len - 1] != u'\\')
            path[len++] = u'/';
        const wchar name[] = u"MemLeak.log";
        // arrsize counts the terminator too, so this copy also ends the path.
        for (u32 i = 0; i < arrsize(name); ++i)
            path[len + i] = name[i];
        char utf8[1024];
        m_fd = StrWideToUtf8(utf8, path, sizeof utf8, STR_UTF_SYSTEM)
                   ? open(utf8, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                   : -1;
        if (m_fd < 0) {
            m_fd = -1;
            LogPrintf(LOG_ERROR, u"Unable to create file '%s' (%u)", path, unsigned(errno));
        }
    }
    if (m_fd < 0)
        return;
    char text[512];
    StrPrintf(text, sizeof text, "offset %p size %u %s:%d\r\n", ptr, unsigned(bytes), file ? file : "", line);
    ssize_t written = write(m_fd, text, std::strlen(text));
    (void)written;
}

}  // namespace Platform

/*
 * Turns engine paths into the names the system opens, and translates file times and errno values.
 * FileResolvePath runs the whole chain: FileSysPath changes separators and encoding and repairs
 * letter case one component at a time, then FileSysRealPath resolves links in the prefix that
 * exists and appends the rest. Both work in fixed stack buffers and return false when a path
 * outgrows them. Nothing is kept between calls, but the results depend on what the file system
 * holds at that moment.
 */
#include "Core/Platform/Linux/FileLinux.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "Core/Basics/FileError.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Core/Platform/Linux/ErrorLinux.h"

namespace Platform {

namespace {

// Seconds from the start of 1601, where file times count from, to the Unix epoch.
constexpr u64 FILETIME_UNIX_EPOCH_SECONDS = 11644473600ull;

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

// Only the first n characters of a count, while b must end right there; a shorter b already
// differs at its terminator, so nothing past it is read.
bool EqualsFolded(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return b[n] == 0;
}

// Finds an entry of dir named like name[0..n) without regard to ASCII case.
bool FindFolded(const char* dir, const char* name, size_t n, char* found, size_t foundBytes) {
    DIR* d = opendir(dir[0] ? dir : "/");
    if (!d)
        return false;
    bool ok = false;
    while (dirent* e = readdir(d)) {
        if (EqualsFolded(name, e->d_name, n) && std::strlen(e->d_name) < foundBytes) {
            std::memcpy(found, e->d_name, std::strlen(e->d_name) + 1);
            ok = true;
            break;
        }
    }
    closedir(d);
    return ok;
}

}  // namespace

bool FileSysPath(const wchar* fullPath, char* dest, u32 bytes, bool exactName) {
    wchar work[FILE_SYS_PATH_BYTES];
    if (!fullPath || StrLen(fullPath) >= FILE_SYS_PATH_BYTES)
        return false;
    StrCopy(work, fullPath, FILE_SYS_PATH_BYTES);
    for (wchar* p = work; *p; ++p)
        if (*p == u'\\')
            *p = u'/';
    char utf8[FILE_SYS_PATH_BYTES];
    // A result of 0 also stands for an empty text, so it is a failure only when there was
    // something to convert.
    if (!StrWideToUtf8(utf8, work, sizeof utf8, STR_UTF_SYSTEM) && work[0])
        return false;

    // Walk the components; `out` always holds the resolved prefix.
    char out[FILE_SYS_PATH_BYTES];
    size_t len = 0;
    const char* p = utf8;
    bool resolving = true;
    if (*p == '/') {
        out[len++] = '/';
        while (*p == '/')
            ++p;
    }
    out[len] = 0;
    while (*p) {
        const char* end = std::strchr(p, '/');
        size_t n = end ? size_t(end - p) : std::strlen(p);
        // Room for the component, a separator and the terminator, so the separator added further
        // down needs no check of its own.
        if (len + n + 2 >= sizeof out)
            return false;
        size_t start = len;
        std::memcpy(out + len, p, n);
        len += n;
        out[len] = 0;
        const char* after = p + n;
        while (*after == '/')
            ++after;
        // Trailing separators were skipped in after, so with exactName the last component of
        // "/a/B/" is still B and keeps its spelling.
        if (resolving && !(exactName && !*after)) {
            struct stat st;
            // lstat does not follow links, so a dangling link counts as present; errors other than
            // ENOENT leave the name as given.
            if (lstat(out, &st) != 0 && errno == ENOENT) {
                char dir[FILE_SYS_PATH_BYTES];
                std::memcpy(dir, out, start);
                dir[start] = 0;
                char found[NAME_MAX + 1];
                if (FindFolded(dir, p, n, found, sizeof found)) {
                    size_t fn = std::strlen(found);
                    if (start + fn + 2 >= sizeof out)
                        return false;
                    std::memcpy(out + start, found, fn + 1);
                    len = start + fn;
                } else {
                    resolving = false;  // nothing below a missing component exists
                }
            }
        }
        p += n;
        // A run of separators becomes one: "/Data//Maps/" gives "/data/maps/" if the disk has
        // those names in lower case.
        if (*p == '/') {
            while (*p == '/')
                ++p;
            if (*p)
                out[len++] = '/';
            else if (len && out[len - 1] != '/')
                out[len++] = '/';  // keep a trailing separator
            out[len] = 0;
        }
    }
    if (len + 1 > bytes)
        return false;
    std::memcpy(dest, out, len + 1);
    return true;
}

bool FileSysRealPath(const char* sysPath, char* dest, u32 bytes) {
    size_t len = std::strlen(sysPath);
    if (len >= FILE_SYS_PATH_BYTES)
        return false;
    char work[FILE_SYS_PATH_BYTES];
    std::memcpy(work, sysPath, len + 1);
    // Cut components off the end until what is left exists.
    size_t cut = len;
    char real[PATH_MAX];
    // With only "/a" present, "/a/b/new.txt" is tried at cut 12, 4 and 2; real is then "/a" and
    // the rest "/b/new.txt".
    for (;;) {
        char saved = work[cut];
        work[cut] = 0;
        bool ok = cut && realpath(work, real);
        work[cut] = saved;
        if (ok)
            break;
        while (cut > 0 && work[cut - 1] != '/')
            --cut;
        if (cut == 0)
            return false;
        --cut;  // drop the separator as well
        if (cut == 0) {
            real[0] = '/';
            real[1] = 0;
            break;
        }
    }
    size_t realLen = std::strlen(real);
    const char* rest = sysPath + cut;  // "" or "/..."
    if (realLen == 1 && *rest == '/')
        realLen = 0;  // the root: avoid "//"
    size_t restLen = std::strlen(rest);
    if (realLen + restLen + 1 > bytes)
        return false;
    std::memmove(dest, real, realLen);
    std::memcpy(dest + realLen, rest, restLen + 1);
    return true;
}

bool FileResolvePath(const wchar* fullPath, wchar* dest, u32 chars, char* sysDest, u32 sysBytes, bool exactName) {
    char sys[FILE_SYS_PATH_BYTES];
    if (!FileSysPath(fullPath, sys, sizeof sys, exactName) || !FileSysRealPath(sys, sysDest, sysBytes))
        return false;
    return StrUtf8ToWide(dest, sysDest, chars, STR_UTF_SYSTEM) != 0;
}

// The fraction is cut to whole 100-ns units: 1 s and 250 ns after the Unix epoch give 11644473601
// * 10000000 + 2. A negative tv_sec wraps as u64 and the addition wraps it back, so times from
// 1601 on convert correctly.
u64 FileTimeFromTimespec(const timespec& ts) {
    return (u64(ts.tv_sec) + FILETIME_UNIX_EPOCH_SECONDS) * 10000000ull + u64(ts.tv_nsec) / 100;
}

timespec FileTimeToTimespec(u64 fileTime) {
    timespec ts;
    u64 seconds = fileTime / 10000000ull;
    // The subtraction is signed, so times before 1970 give a negative tv_sec while tv_nsec stays
    // at 0 or above.
    ts.tv_sec = time_t(i64(seconds) - i64(FILETIME_UNIX_EPOCH_SECONDS));
    ts.tv_nsec = long(fileTime % 10000000ull) * 100;
    return ts;
}

u32 FileMapOpenError(int err, const char* sysPath) {
    switch (err) {
    case 0:
        return FILE_ERROR_NONE;
    case ENOENT: {
        // Not found when the directory exists, else the path is bad.
        char dir[FILE_SYS_PATH_BYTES];
        size_t len = std::strlen(sysPath);
        if (len >= sizeof dir)
            return FILE_ERROR_BAD_PATH;
        std::memcpy(dir, sysPath, len + 1);
        char* slash = std::strrchr(dir, '/');
        if (!slash)
            return FILE_ERROR_NOT_FOUND;
        // For a name directly under the root the slash itself is kept: "/x" leaves "/", not an
        // empty name that stat would reject.
        slash[slash == dir ? 1 : 0] = 0;
        struct stat st;
        return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) ? FILE_ERROR_NOT_FOUND : FILE_ERROR_BAD_PATH;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return FILE_ERROR_BAD_PATH;
    case EACCES:
    case EPERM:
    case EEXIST:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
        return FILE_ERROR_ACCESS_DENIED;
    case EWOULDBLOCK:
        return FILE_ERROR_SHARING;
    default:
        LogPrintf(LOG_PERF, "Unexpected Win32 error [%#x]", unsigned(err));
        return FILE_ERROR_BAD_PATH;
    }
}

}  // namespace Platform

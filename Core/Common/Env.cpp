/*
 * Answers environment queries by fetching UTF-8 text from the system, converting it to wide
 * characters in fixed stack buffers and copying it out only once it is known to fit. StoreName
 * does this for the user and computer names, while the path queries check and copy for themselves.
 * Both full-path functions end in Platform::FullPath, the one with a base directory by joining the
 * two texts first. No state is shared between calls, but the current directory belongs to the
 * whole process.
 */
#include "Core/Common/Env.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Platform/Linux/ErrorLinux.h"

namespace {

constexpr u32 WORK_CHARS = 4096;
constexpr wchar TEMP_FALLBACK[] = u"/tmp/";

// Stores a UTF-8 system string; false (and empty text) when it does not fit.
bool StoreName(const char* utf8, u32* size, wchar* dest) {
    u32 capacity = *size;
    wchar work[WORK_CHARS];
    u32 len = utf8 && *utf8 ? StrUtf8ToWide(work, utf8, WORK_CHARS, STR_UTF_SYSTEM) : 0;
    // Null, empty and unconvertible names all end here with *size left as it was, so only a buffer
    // that is too small reports a needed size.
    if (!len) {
        if (capacity)
            dest[0] = 0;
        return false;
    }
    // The terminator counts: "bob" with a capacity of 3 gives empty text, false and *size 4, and a
    // second call with 4 succeeds.
    if (len + 1 > capacity) {
        if (capacity)
            dest[0] = 0;
        *size = len + 1;
        return false;
    }
    StrCopy(dest, work, capacity);
    *size = len + 1;
    return true;
}

void Clear(u32 chars, wchar* dest) {
    if (chars && dest)
        dest[0] = 0;
}

}  // namespace

bool EnvGetUserName(u32* size, wchar* dest) {
    char buffer[WORK_CHARS];
    passwd entry;
    passwd* found = nullptr;
    // Looks up the effective user; $USER serves only when the lookup fails or finds no entry.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return StoreName(found->pw_name, size, dest);
    return StoreName(std::getenv("USER"), size, dest);
}

bool EnvGetComputerName(u32* size, wchar* dest) {
    char name[256];
    if (gethostname(name, sizeof name) != 0) {
        Clear(*size, dest);
        return false;
    }
    // gethostname may leave a truncated name without a terminator.
    name[sizeof name - 1] = 0;
    return StoreName(name, size, dest);
}

u32 EnvGetModulePath(u32 chars, wchar* dest) {
    char path[WORK_CHARS];
    wchar wide[WORK_CHARS];
    u32 len = 0;
    if (Platform::GetProgramPath(path, sizeof path))
        len = StrUtf8ToWide(wide, path, WORK_CHARS, STR_UTF_SYSTEM);
    if (!len || len + 1 > chars) {
        Clear(chars, dest);
        return 0;
    }
    StrCopy(dest, wide, chars);
    return len;
}

u32 EnvGetModuleHandlePath(u32 chars, wchar* dest) { return EnvGetModulePath(chars, dest); }

bool EnvGetFullPath(const wchar* source, u32 destChars, wchar* dest) {
    // source may be dest: work on a copy.
    wchar copy[WORK_CHARS];
    wchar full[WORK_CHARS];
    if (!source || StrLen(source) >= WORK_CHARS) {
        Clear(destChars, dest);
        return false;
    }
    StrCopy(copy, source, WORK_CHARS);
    if (!copy[0] || !Platform::FullPath(copy, full, WORK_CHARS) || StrLen(full) + 1 > destChars || !full[0]) {
        Clear(destChars, dest);
        return false;
    }
    StrCopy(dest, full, destChars);
    return true;
}

// dest is written only on failure or by the final call, after source and baseDir have been read,
// so either may be dest.
bool EnvGetFullPathFrom(const wchar* source, u32 destChars, wchar* dest, const wchar* baseDir) {
    // An empty path has no full path, whatever the base (as EnvGetFullPath).
    if (!source || !source[0] || !baseDir || StrLen(source) >= WORK_CHARS) {
        Clear(destChars, dest);
        return false;
    }
    if (IsSlash(source[0]))
        return EnvGetFullPath(source, destChars, dest);
    // The base directory made full against the current directory, then the
    // relative path appended to it: the process's current directory stays.
    wchar joined[WORK_CHARS];
    if (!EnvGetFullPath(baseDir, WORK_CHARS, joined)) {
        Clear(destChars, dest);
        return false;
    }
    u32 len = StrLen(joined);
    // The two extra characters are the slash and the terminator: a base of 4000 and a source of 95
    // need 4097 and are refused.
    if (len + 1 + StrLen(source) + 1 > WORK_CHARS) {
        Clear(destChars, dest);
        return false;
    }
    joined[len++] = u'/';
    StrCopy(joined + len, source, WORK_CHARS - len);
    return EnvGetFullPath(joined, destChars, dest);
}

u32 EnvGetCurrentDir(u32 chars, wchar* dest) {
    wchar wide[WORK_CHARS];
    bool notUtf8 = false;
    // Cleared so that a stale errno is not reported; a failure that sets none counts as ERANGE.
    errno = 0;
    u32 len = Platform::CurrentDir(wide, WORK_CHARS, &notUtf8);
    int err = len ? 0 : errno ? errno : ERANGE;
    if (len && len >= chars)
        err = ERANGE;
    if (notUtf8) {
        LogPrintf(LOG_ERROR, "GetCurrentDirectory() failed: the current folder's name is not UTF-8");
        Clear(chars, dest);
        return 0;
    }
    if (err) {
        LogPrintf(LOG_ERROR, "GetCurrentDirectory() failed %#x", unsigned(err));
        Clear(chars, dest);
        return 0;
    }
    StrCopy(dest, wide, chars);
    return len;
}

bool EnvCurrentDirIsUtf8() {
    wchar wide[WORK_CHARS];
    bool notUtf8 = false;
    Platform::CurrentDir(wide, WORK_CHARS, &notUtf8);
    return !notUtf8;
}

bool EnvSetCurrentDir(const wchar* path) {
    wchar normal[WORK_CHARS];
    // A UTF-16 unit takes at most three bytes in UTF-8, as a surrogate pair needs four for two
    // units.
    char utf8[WORK_CHARS * 3];
    if (!path || !path[0] || StrLen(path) >= WORK_CHARS)
        return false;
    StrCopy(normal, path, WORK_CHARS);
    for (wchar* p = normal; *p; ++p)
        if (*p == u'\\')
            *p = u'/';
    if (!StrWideToUtf8(utf8, normal, sizeof utf8, STR_UTF_SYSTEM))
        return false;
    return chdir(utf8) == 0;
}

void EnvGetTempDir(u32 chars, wchar* dest) {
    ASSERT(dest);
    ASSERT(chars);
    const char* tmp = std::getenv("TMPDIR");
    wchar wide[WORK_CHARS];
    // The capacity is one short to leave room for the slash added below.
    u32 len = tmp && *tmp ? StrUtf8ToWide(wide, tmp, WORK_CHARS - 1, STR_UTF_SYSTEM) : 0;
    if (len && !IsSlash(wide[len - 1])) {
        wide[len++] = u'/';
        wide[len] = 0;
    }
    if (!len || len + 1 > chars) {
        StrCopy(dest, TEMP_FALLBACK, chars);
        return;
    }
    StrCopy(dest, wide, chars);
}

#include "Core/Common/FileSave.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/Basics/Log.h"
#include "Core/Basics/PathShown.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Common/Env.h"
#include "Core/Common/FileAsync.h"
#include "Core/Common/Sync.h"
#include "Core/Platform/Linux/FileLinux.h"

namespace {

std::atomic<u32> s_saveCounter{0};

const char* Reason(int err) {
    const char* text = strerrordesc_np(err);
    return text ? text : "error";
}

// The end of a flush, with its outcome.
class CFlushWait final : public IFileNotify {
public:
    void OnFlush(IFileAsync*, u32, u64) override { m_done.Set(); }
    void OnFailed(IFileAsync*, u32, u64, u32, u32) override { m_failed.store(true); }
    bool Wait() {
        m_done.Wait();
        return !m_failed.load();
    }

private:
    CSyncEvent m_done{false, false};
    std::atomic<bool> m_failed{false};
};

// The folder part of a system path ("." for a bare name).
void SysFolder(const char* sysPath, char* dest) {
    const char* slash = std::strrchr(sysPath, '/');
    if (!slash) {
        std::strcpy(dest, ".");
        return;
    }
    std::size_t length = slash == sysPath ? 1 : std::size_t(slash - sysPath);
    std::memcpy(dest, sysPath, length);
    dest[length] = 0;
}

// The writer's process id of a temporary file name ".~zx<pid>.<n>" (both
// hexadecimal), or 0 when the name is not one.
pid_t TempFileWriter(const char* name) {
    if (std::strncmp(name, ".~zx", 4) != 0)
        return 0;
    const char* p = name + 4;
    u64 pid = 0;
    int digits = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)) && digits < 9; ++p, ++digits)
        pid = pid * 16 + u64(std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (*p | 0x20) - 'a' + 10);
    if (!digits || *p != '.' || pid == 0 || pid > u64(INT32_MAX))
        return 0;
    ++p;
    digits = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)) && digits < 9; ++p)
        ++digits;
    return digits && !*p ? pid_t(pid) : 0;
}

// A decimal number of up to nine digits at p: its value, with `end` at the
// character after it; -1 when there is none.
long Number(const char* p, const char** end) {
    long value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 9; ++p, ++digits)
        value = value * 10 + (*p - '0');
    if (!digits || (*p >= '0' && *p <= '9'))
        return -1;
    *end = p;
    return value;
}

// N of a path "/proc/<self|thread-self|this process>/fd/N" or
// "/proc/<this process>/task/<thread>/fd/N", else -1.
int ProcFdEntry(const char* path) {
    if (std::strncmp(path, "/proc/", 6) != 0)
        return -1;
    const char* p = path + 6;
    const char* end = nullptr;
    if (!std::strncmp(p, "self/", 5)) {
        p += 5;
    } else if (!std::strncmp(p, "thread-self/", 12)) {
        p += 12;
    } else {
        if (Number(p, &end) != long(getpid()) || *end != '/')
            return -1;
        p = end + 1;
        if (!std::strncmp(p, "task/", 5)) {
            if (Number(p + 5, &end) < 0 || *end != '/')
                return -1;
            p = end + 1;
        }
    }
    if (std::strncmp(p, "fd/", 3) != 0)
        return -1;
    const long fd = Number(p + 3, &end);
    return fd >= 0 && !*end && fd <= INT32_MAX ? int(fd) : -1;
}

// Appends the components of `rest` to the symbolic-link-free `base` (which
// starts with '/'), "." dropped and ".." taking one off; false when too long.
bool AppendComponents(char* base, const char* rest, std::size_t bytes) {
    std::size_t length = std::strlen(base);
    while (*rest) {
        while (*rest == '/')
            ++rest;
        const char* end = rest;
        while (*end && *end != '/')
            ++end;
        const std::size_t n = std::size_t(end - rest);
        if (n == 1 && rest[0] == '.') {
        } else if (n == 2 && rest[0] == '.' && rest[1] == '.') {
            while (length > 1 && base[length - 1] != '/')
                --length;
            if (length > 1)
                --length;
            base[length] = 0;
        } else if (n) {
            if (length + 1 + n >= bytes)
                return false;
            if (length > 1)
                base[length++] = '/';
            std::memcpy(base + length, rest, n);
            length += n;
            base[length] = 0;
        }
        rest = end;
    }
    return true;
}

// Writes the whole temporary file into the stream at its position; 0 or the
// error. A stream closed at its other end gives EPIPE, not the signal.
int CopyIntoStream(const char* tempSys, int stream) {
    int in = open(tempSys, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0)
        return errno;
    // What the C streams of this process hold goes out first.
    std::fflush(nullptr);
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    int err = 0;
    constexpr std::size_t BUFFER_BYTES = 1 << 16;
    char* buffer = static_cast<char*>(MEMALLOC(BUFFER_BYTES));
    for (;;) {
        ssize_t got = read(in, buffer, BUFFER_BYTES);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            err = got < 0 ? errno : 0;
            break;
        }
        for (ssize_t at = 0; at < got && !err;) {
            ssize_t put = write(stream, buffer + at, std::size_t(got - at));
            if (put > 0) {
                at += put;
            } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd wait = {stream, POLLOUT, 0};
                (void)!poll(&wait, 1, -1);
            } else if (put < 0 && errno != EINTR) {
                err = errno;
            } else if (put == 0) {
                err = EIO;
            }
        }
        if (err)
            break;
    }
    MemFree(buffer);
    close(in);
    if (err == EPIPE) {
        const timespec none = {0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
}

// Where a symbolic link that names nothing leads (dangling: the place a
// file made through it would take), links after it followed too, the
// folders above made real: 0, or ELOOP for a link that loops (or a chain
// longer than the system follows), another error when a link cannot be read.
int FollowDanglingLink(const char* sysPath, char* dest, std::size_t bytes) {
    char path[FILE_SAVE_SYS_BYTES];
    if (std::strlen(sysPath) >= sizeof path)
        return ENAMETOOLONG;
    std::strcpy(path, sysPath);
    constexpr int MAX_HOPS = 40;  // as the kernel follows
    for (int hop = 0; hop <= MAX_HOPS; ++hop) {
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) {
            // Nothing there (or something that is no link): the place.
            return Platform::FileSysRealPath(path, dest, u32(bytes)) ? 0 : ENAMETOOLONG;
        }
        if (hop == MAX_HOPS)
            break;
        char link[FILE_SAVE_SYS_BYTES];
        const ssize_t n = readlink(path, link, sizeof link - 1);
        if (n <= 0)
            return n < 0 ? errno : ENOENT;
        link[n] = 0;
        char next[FILE_SAVE_SYS_BYTES];
        if (link[0] == '/') {
            std::strcpy(next, link);
        } else {
            char folder[FILE_SAVE_SYS_BYTES];
            SysFolder(path, folder);
            if (std::strlen(folder) + 1 + std::strlen(link) >= sizeof next)
                return ENAMETOOLONG;
            StrPrintf(next, sizeof next, "%s/%s", std::strcmp(folder, "/") ? folder : "", link);
        }
        std::strcpy(path, next);
    }
    return ELOOP;
}


// Begins a save into an open stream: the temporary file goes to the
// temporary folder.
bool BeginStreamSave(const wchar* full, const char* sysPath, int stream, CFileSaveNames* names) {
    StrCopy(names->target, full, PATH_MAX_CHARS);
    StrPrintf(names->targetSys, FILE_SAVE_SYS_BYTES, "%s", sysPath);
    const int flags = fcntl(stream, F_GETFL);
    if (flags < 0) {
        LogPrintf(LOG_ERROR, u"Cannot save '%s': it names a stream that is not open", CPathShown(full).text);
        return false;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        LogPrintf(LOG_ERROR, u"Cannot save '%s': it names a stream open for reading only", CPathShown(full).text);
        return false;
    }
    const char* folder = std::getenv("TMPDIR");
    struct stat st;
    if (!folder || folder[0] != '/' || stat(folder, &st) != 0 || !S_ISDIR(st.st_mode))
        folder = "/tmp";
    FileSaveRemoveStaleTemps(folder);
    char name[32];
    StrPrintf(name, sizeof name, ".~zx%x.%x", unsigned(getpid()), unsigned(s_saveCounter.fetch_add(1)));
    if (std::strlen(folder) + 1 + std::strlen(name) >= FILE_SAVE_SYS_BYTES) {
        LogPrintf(LOG_ERROR, u"Cannot save '%s': the temporary folder's name is too long", CPathShown(full).text);
        return false;
    }
    StrPrintf(names->tempSys, FILE_SAVE_SYS_BYTES, "%s/%s", std::strcmp(folder, "/") ? folder : "", name);
    if (StrUtf8ToWide(names->temp, names->tempSys, PATH_MAX_CHARS, STR_UTF_SYSTEM) >= PATH_MAX_CHARS - 1)
        names->temp[0] = 0;
    int fd = open(names->tempSys, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        LogPrintf(LOG_ERROR, u"Cannot save '%s': the temporary file in '%S' cannot be made (%S)",
                  CPathShown(full).text, folder,
                  Reason(errno));
        names->tempSys[0] = 0;
        return false;
    }
    close(fd);
    names->stream = stream;
    return true;
}

// Whether the text holds a UTF-16 surrogate without its partner: what a
// script's name decoded from bytes that are not UTF-8 carries. The system
// name would be another one (U+FFFD in its place).
bool HasLoneSurrogate(const wchar* text) {
    for (const wchar* p = text; *p; ++p) {
        if (*p >= 0xD800 && *p <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF)
            ++p;
        else if (*p >= 0xD800 && *p <= 0xDFFF)
            return true;
    }
    return false;
}

// Logs why a save's name gives no full path: one past the engine's path
// limit says the limit.
void LogUnusablePath(const wchar* path) {
    constexpr u32 WIDE = 4096;
    wchar* full = new wchar[WIDE];
    if (path && path[0] && EnvGetFullPath(path, WIDE, full) && StrLen(full) >= PATH_MAX_CHARS)
        LogPrintf(LOG_ERROR, u"Cannot save '%s': its full path is longer than %u characters", CPathShown(path).text,
                  PATH_MAX_CHARS - 1);
    else if (path && path[0] && path[0] != u'/' && path[0] != u'\\' && !EnvCurrentDirIsUtf8())
        LogPrintf(LOG_ERROR, u"Cannot save '%s': the current folder's name is not UTF-8, so a relative name cannot reach it",
                  CPathShown(path).text);
    else
        LogPrintf(LOG_ERROR, u"Cannot save '%s': the name is not a usable path", CPathShown(path).text);
    delete[] full;
}

}  // namespace

int FileSaveStreamOf(const char* sysPath) {
    if (!sysPath || sysPath[0] != '/')
        return -1;
    char path[FILE_SAVE_SYS_BYTES];
    if (std::strlen(sysPath) >= sizeof path)
        return -1;
    path[0] = '/';
    path[1] = 0;
    if (!AppendComponents(path, sysPath, sizeof path))
        return -1;
    // Links are followed one at a time from the left, and the walk stops at
    // an entry of this process's descriptor folder (whose link names the
    // stream's file, which is not where the save goes).
    for (int hop = 0; hop < 40; ++hop) {
        const int fd = ProcFdEntry(path);
        if (fd >= 0)
            return fd;
        char prefix[FILE_SAVE_SYS_BYTES];
        std::size_t at = 1;
        bool followed = false;
        while (path[at - 1] && !followed) {
            std::size_t end = at;
            while (path[end] && path[end] != '/')
                ++end;
            std::memcpy(prefix, path, end);
            prefix[end] = 0;
            struct stat st;
            if (lstat(prefix, &st) != 0)
                return -1;
            if (S_ISLNK(st.st_mode)) {
                char link[FILE_SAVE_SYS_BYTES];
                const ssize_t n = readlink(prefix, link, sizeof link - 1);
                if (n <= 0)
                    return -1;
                link[n] = 0;
                char next[FILE_SAVE_SYS_BYTES];
                if (link[0] == '/') {
                    next[0] = '/';
                    next[1] = 0;
                } else {
                    // The folder the link is in (free of links itself).
                    std::size_t folder = at - 1;
                    std::memcpy(next, path, folder ? folder : 1);
                    next[folder ? folder : 1] = 0;
                }
                if (!AppendComponents(next, link, sizeof next) || !AppendComponents(next, path + end, sizeof next))
                    return -1;
                std::memcpy(path, next, std::strlen(next) + 1);
                followed = true;
            }
            if (!path[end])
                break;
            at = end + 1;
        }
        if (!followed)
            return -1;
    }
    return -1;
}

u32 FileSaveRemoveStaleTemps(const char* folder) {
    DIR* dir = opendir(folder);
    if (!dir)
        return 0;
    u32 removed = 0;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(dir)) {
        const pid_t writer = TempFileWriter(entry->d_name);
        // Only files whose writer has ended: a process that lives (or that
        // this one may not signal) may still be writing its file.
        if (!writer || writer == self || kill(writer, 0) == 0 || errno != ESRCH)
            continue;
        char path[FILE_SAVE_SYS_BYTES];
        if (std::strlen(folder) + 1 + std::strlen(entry->d_name) >= sizeof path)
            continue;
        StrPrintf(path, sizeof path, "%s/%s", std::strcmp(folder, "/") ? folder : "", entry->d_name);
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && unlink(path) == 0)
            ++removed;
    }
    closedir(dir);
    return removed;
}

bool FileSaveBegin(const wchar* path, CFileSaveNames* names) {
    names->target[0] = names->temp[0] = 0;
    names->targetSys[0] = names->tempSys[0] = 0;
    names->stream = -1;
    wchar full[PATH_MAX_CHARS];
    if (path && HasLoneSurrogate(path)) {
        LogPrintf(LOG_ERROR, u"Cannot save '%s': the name holds text that is not UTF-8 (the file is not written "
                             u"under another name)", CPathShown(path).text);
        return false;
    }
    if (path && EnvGetFullPath(path, PATH_MAX_CHARS, full) && full[0]) {
        // A stream the process has open is written where it stands, never
        // replaced through the file its link names.
        char sys[FILE_SAVE_SYS_BYTES];
        if (Platform::FileSysPath(full, sys, sizeof sys)) {
            const int stream = FileSaveStreamOf(sys);
            if (stream >= 0)
                return BeginStreamSave(full, sys, stream, names);
        }
    }
    // The file's own name is written as given: the case-blind match that
    // finds data written on another system holds for the folders above it,
    // never for the file replaced.
    if (!path || !EnvGetFullPath(path, PATH_MAX_CHARS, full) || !full[0] ||
        !Platform::FileResolvePath(full, names->target, PATH_MAX_CHARS, names->targetSys, FILE_SAVE_SYS_BYTES,
                                   true)) {
        LogUnusablePath(path);
        return false;
    }
    // A symbolic link that the resolution could not follow (it names
    // nothing, or loops) is followed as one that names a file: the file is
    // made where it leads and the link stays; one that loops is refused.
    // Never is the link itself replaced by a file.
    struct stat leaf;
    if (lstat(names->targetSys, &leaf) == 0 && S_ISLNK(leaf.st_mode)) {
        char followed[FILE_SAVE_SYS_BYTES];
        const int err = FollowDanglingLink(names->targetSys, followed, sizeof followed);
        if (err == ELOOP) {
            LogPrintf(LOG_ERROR, u"Cannot save '%s': it is a symbolic link that loops; the link is left as it was",
                      CPathShown(names->target).text);
            return false;
        }
        if (err || !StrUtf8ToWide(names->target, followed, PATH_MAX_CHARS, STR_UTF_SYSTEM)) {
            LogPrintf(LOG_ERROR, u"Cannot save '%s': the symbolic link in its place cannot be followed (%S)",
                      CPathShown(names->target).text, Reason(err ? err : ENAMETOOLONG));
            return false;
        }
        std::strcpy(names->targetSys, followed);
    }
    // A hidden name of its own in the target's folder.
    char folder[FILE_SAVE_SYS_BYTES];
    SysFolder(names->targetSys, folder);
    // Temporary files that saves killed part-way left here go first.
    FileSaveRemoveStaleTemps(folder);
    char name[32];
    StrPrintf(name, sizeof name, ".~zx%x.%x", unsigned(getpid()), unsigned(s_saveCounter.fetch_add(1)));
    if (std::strlen(folder) + 1 + std::strlen(name) >= FILE_SAVE_SYS_BYTES) {
        LogPrintf(LOG_ERROR, u"Cannot save '%s': the name is too long", CPathShown(names->target).text);
        return false;
    }
    StrPrintf(names->tempSys, FILE_SAVE_SYS_BYTES, "%s/%s", std::strcmp(folder, "/") ? folder : "", name);
    wchar wideName[32];
    StrUtf8ToWide(wideName, name, 32);
    u32 folderChars = u32(PathGetName(names->target) - names->target);
    if (folderChars + StrLen(wideName) < PATH_MAX_CHARS) {
        StrCopy(names->temp, names->target, folderChars + 1);
        StrCopy(names->temp + folderChars, wideName, PATH_MAX_CHARS - folderChars);
    }

    struct stat old;
    bool exists = stat(names->targetSys, &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) {
        LogPrintf(LOG_ERROR, u"Cannot save '%s': %S", CPathShown(names->target).text, Reason(EISDIR));
        return false;
    }
    // A pipe, device or socket is never replaced by a file of ours: the
    // rename would put a plain file where it was (as root, /dev/null too).
    if (exists && !S_ISREG(old.st_mode)) {
        LogPrintf(LOG_ERROR, u"Cannot save '%s': it is not a regular file (a device, pipe or socket is not replaced)",
                  CPathShown(names->target).text);
        return false;
    }
    // A file that may not be written is not replaced either (the rename
    // would need only the folder's permission).
    if (exists && access(names->targetSys, W_OK) != 0) {
        LogPrintf(LOG_ERROR, u"Cannot save '%s': %S", CPathShown(names->target).text, Reason(errno));
        return false;
    }
    int fd = open(names->tempSys, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        LogPrintf(LOG_ERROR, u"Cannot save '%s': %S", CPathShown(names->target).text, Reason(errno));
        return false;
    }
    if (exists)
        (void)!fchmod(fd, old.st_mode & 07777);
    close(fd);
    return true;
}

bool FileSaveReserve(const CFileSaveNames& names, u64 bytes) {
    if (!bytes)
        return true;
    int fd = open(names.tempSys, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        err = bytes > u64(INT64_MAX) ? EFBIG : posix_fallocate(fd, 0, off_t(bytes));
        // File systems without reservations say so; the write will tell.
        if (err == EOPNOTSUPP || err == EINVAL)
            err = 0;
        close(fd);
    }
    if (err) {
        LogPrintf(LOG_ERROR, u"Cannot save '%s': %S (%llu bytes)", CPathShown(names.target).text, Reason(err),
                  static_cast<unsigned long long>(bytes));
        return false;
    }
    return true;
}

void FileSaveAbandon(const CFileSaveNames& names) {
    if (names.tempSys[0])
        unlink(names.tempSys);
}

bool FileSaveCommit(const CFileSaveNames& names) {
    if (names.stream >= 0) {
        const int err = CopyIntoStream(names.tempSys, names.stream);
        FileSaveAbandon(names);
        if (err) {
            LogPrintf(LOG_ERROR, u"Cannot save '%s': writing into the stream failed (%S)",
                      CPathShown(names.target).text, Reason(err));
            return false;
        }
        return true;
    }
    if (rename(names.tempSys, names.targetSys) != 0) {
        LogPrintf(LOG_ERROR, u"Cannot save '%s': %S; the file is left as it was",
                  CPathShown(names.target).text, Reason(errno));
        FileSaveAbandon(names);
        return false;
    }
    // The rename itself reaches the disk with the folder.
    char folder[FILE_SAVE_SYS_BYTES];
    SysFolder(names.targetSys, folder);
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)!fsync(dir);
        close(dir);
    }
    return true;
}

namespace {
thread_local bool t_saveOpened = false;
}  // namespace

bool FileSaveWholeOpened() { return t_saveOpened; }

bool FileSaveWhole(const wchar* path, const void* data, u64 bytes) {
    t_saveOpened = false;
    CFileSaveNames* names = new CFileSaveNames;
    bool ok = FileSaveBegin(path, names);
    if (ok) {
        int error = 0;
        // Opened under the target's name, which the layer's messages show.
        IFileAsync* file = FileAsyncOpenSystemPath(names->target, names->tempSys, FILE_OPEN_READ | FILE_OPEN_WRITE,
                                                   FILE_OPEN_EXISTING, &error, nullptr);
        ok = file != nullptr;
        t_saveOpened = ok;
        if (!file)
            LogPrintf(LOG_ERROR, u"Cannot save '%s': the temporary file cannot be opened (%d)",
                      CPathShown(names->target).text, error);
        const byte* p = static_cast<const byte*>(data);
        constexpr u32 PIECE = 1u << 30;
        for (u64 at = 0; ok && at < bytes; at += PIECE) {
            u32 piece = bytes - at < PIECE ? u32(bytes - at) : PIECE;
            ok = file->Write(at, piece, p + at);
        }
        if (ok) {
            CFlushWait flushed;
            u32 ioId = 0;
            file->Flush(&flushed, &ioId);
            ok = flushed.Wait();
        }
        if (file)
            file->Close();
        if (!ok) {
            // The one line after the reason the write logged.
            LogPrintf(LOG_ERROR,
                      u"'%s' did open for writing; the save failed after that and the file is left as it was.",
                      CPathShown(names->target).text);
            FileSaveAbandon(*names);
        } else {
            ok = FileSaveCommit(*names);
        }
    }
    delete names;
    return ok;
}

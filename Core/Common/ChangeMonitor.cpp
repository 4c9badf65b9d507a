// [SECTION] index
//   State          module state, the monitor object
//   Writers        files written in the directory, as its notifications tell
//   Passes         file times, the "no writer" probe, one pass over the monitors
//   Thread         the monitor thread's wait loop
//   Interface      start, create, recheck, unregister, release, shut-down
#include "Core/Common/ChangeMonitor.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/Time.h"
#include "Core/Collections/Hash.h"
#include "Core/Collections/List.h"
#include "Core/Common/Env.h"
#include "Core/Common/FileSync.h"
#include "Core/Common/Platform.h"
#include "Core/Common/Sync.h"
#include "Core/Platform/Linux/FileLinux.h"

// [SECTION] State

namespace Platform {

class CChangeMonitor final : public IChangeMonitor {
public:
    explicit CChangeMonitor(IChangeHandler* handler) : m_handler(handler) { m_path[0] = 0; }

    void Release() override;
    void AddRef() override { m_refCount.fetch_add(1); }
    u32 RefCount() const override { return m_refCount.load(); }
    u32 Recheck(int wait) override;
    void Unregister() override;

    std::atomic<u32> m_refCount{0};
    TLink<CChangeMonitor> m_link;        // the monitor list
    TLink<CChangeMonitor> m_deleteLink;  // the delete list
    IChangeHandler* m_handler;
    wchar m_path[PATH_MAX_CHARS];
    u32 m_deleteId = 0;
    u64 m_lastTime = 0;
    u64 m_nextErrorReport = 0;
    u32 m_recheck = 0;
};

}  // namespace Platform

using Platform::CChangeMonitor;

namespace {

constexpr u32 CHANGE_SETTLE_MS = 5000;
constexpr u32 CHANGE_RETRY_MS = 30000;
constexpr u32 CHANGE_INFINITE = 0xffffffffu;
constexpr u64 CHANGE_FIRST_REPORT_DELAY = 900000000ull;    // 90 seconds in file-time units
constexpr u64 CHANGE_REPORT_INTERVAL = 72000000000ull;     // 2 hours

CCritSect s_lock;
bool s_running = false;
IThread* s_thread = nullptr;
std::atomic<bool> s_threadAlive{false};
wchar s_directory[PATH_MAX_CHARS];
int s_notifyFd = -1;   // the directory's change notifications
int s_deleteFd = -1;   // the delete event
int s_checkFd = -1;    // the check event
CSyncEvent* s_passDone = nullptr;
alignas(CSyncEvent) u8 s_passDoneStorage[sizeof(CSyncEvent)];
u32 s_deleteIds = 0;
std::atomic<u32> s_lastDeleteProcessed{0};
std::atomic<u32> s_settleMs{CHANGE_SETTLE_MS};
std::atomic<u32> s_retryMs{CHANGE_RETRY_MS};

TList<CChangeMonitor>& Monitors() {
    static TList<CChangeMonitor> list(LIST_LINK_OFFSET(CChangeMonitor, m_link));
    return list;
}

TList<CChangeMonitor>& Deletes() {
    static TList<CChangeMonitor> list(LIST_LINK_OFFSET(CChangeMonitor, m_deleteLink));
    return list;
}

void Signal(int fd) {
    if (fd >= 0) {
        u64 one = 1;
        [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    }
}

bool Drain(int fd) {
    u8 buffer[4096];
    bool any = false;
    while (read(fd, buffer, sizeof buffer) > 0)
        any = true;
    return any;
}

// [SECTION] Writers

// What the directory's notifications tell of each file written in it: a
// file modified and not yet closed after writing still has its writer. This
// is what the probe goes by where the kernel refuses a read lease (leases
// are for the file's owner): unlike a lock, it sees writers that take none.
constexpr u32 WRITER_SLOTS = 256;
constexpr u32 WRITER_NAME_BYTES = 256;

struct WriterState {
    char name[WRITER_NAME_BYTES];  // empty: a free slot
    bool writing;                  // modified since its last close after writing
    u32 lastUseMs;
};

WriterState s_writers[WRITER_SLOTS];  // under s_lock
std::atomic<bool> s_refuseLeases{false};

WriterState* FindWriter(const char* name, bool add) {
    WriterState* oldest = nullptr;
    for (WriterState& w : s_writers) {
        if (w.name[0] && !std::strcmp(w.name, name))
            return &w;
        if (!oldest || !w.name[0] || (oldest->name[0] && i32(w.lastUseMs - oldest->lastUseMs) < 0))
            oldest = &w;
    }
    if (!add || std::strlen(name) >= WRITER_NAME_BYTES)
        return nullptr;
    // A new name takes a free slot, else the one unused longest.
    std::memset(oldest, 0, sizeof *oldest);
    std::strcpy(oldest->name, name);
    return oldest;
}

// Reads the pending notifications (lock held); true when there were any.
bool ReadNotifications() {
    alignas(inotify_event) u8 buffer[8192];
    bool any = false;
    for (;;) {
        ssize_t n = read(s_notifyFd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        any = true;
        u32 now = TimeGetSystemMs();
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + e->len);
            if (!e->len || !e->name[0])
                continue;
            if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
                if (WriterState* w = FindWriter(e->name, false))
                    w->name[0] = 0;
                continue;
            }
            WriterState* w = FindWriter(e->name, true);
            if (!w)
                continue;
            w->lastUseMs = now;
            if (e->mask & IN_MODIFY)
                w->writing = true;
            // Closed after writing, or put in place whole by a rename.
            if (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
                w->writing = false;
        }
    }
    return any;
}

// A writer still holds the file, as far as the notifications tell (lock
// held): modified and not closed after writing since. As with a lease, a
// writer that keeps the file open holds it back; the settle time after the
// last notification is the quiet period before a pass looks.
bool NotifiedWriterHolds(const char* sysPath) {
    const char* slash = std::strrchr(sysPath, '/');
    WriterState* w = FindWriter(slash ? slash + 1 : sysPath, false);
    return w && w->writing;
}

// [SECTION] Passes

// The last-write time of a file: 1 when it does not exist, 2 for a time of 0
// or 1 (so that both still count as a change from 0).
u64 FileTimeOf(const wchar* path) {
    char sysPath[Platform::FILE_SYS_PATH_BYTES];
    struct stat st;
    if (!Platform::FileSysPath(path, sysPath, sizeof sysPath) || stat(sysPath, &st) != 0)
        return 1;
    u64 t = Platform::FileTimeFromTimespec(st.st_mtim);
    return t <= 1 ? 2 : t;
}

// One open of a pass: a file opened for reading that no writer holds, kept
// open until the pass ends.
typedef THashKeyStrPtr<wchar, THashKeyStrCmpI<wchar>> PathKey;  // ASCII case ignored

struct OpenEntry : PathKey {
    CHashLink hashLink;
    int fd;
    wchar path[PATH_MAX_CHARS];
};

typedef THash<OpenEntry, PathKey> OpenTable;

// Opens the file for reading when no writer holds it (lock held). On this
// system a read lease, which the kernel grants only while nobody has the
// file open for writing, is the probe; it is given back at once (a held
// lease would make writers wait on us). Where leases are not allowed (a
// file of another user, a file system without them), the directory's
// notifications stand in: a file modified and not yet closed after writing
// is held; and a shared lock keeps out writers through the engine's file
// layer, which hold an exclusive one.
int OpenWithoutWriter(const wchar* path, int* error) {
    char sysPath[Platform::FILE_SYS_PATH_BYTES];
    if (!Platform::FileSysPath(path, sysPath, sizeof sysPath)) {
        *error = ENAMETOOLONG;
        return -1;
    }
    int fd = open(sysPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    if (!s_refuseLeases.load() && fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return fd;
    }
    int leaseError = s_refuseLeases.load() ? EACCES : errno;
    if (leaseError == EAGAIN || leaseError == EBUSY || NotifiedWriterHolds(sysPath)) {
        close(fd);
        *error = EBUSY;
        return -1;
    }
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        *error = errno;
        close(fd);
        return -1;
    }
    return fd;
}

void LogOpenError(CChangeMonitor* monitor, int error) {
    u64 now = TimeGetSystemFileTime();
    if (!monitor->m_nextErrorReport) {
        monitor->m_nextErrorReport = now + CHANGE_FIRST_REPORT_DELAY;
    } else if (now >= monitor->m_nextErrorReport) {
        monitor->m_nextErrorReport = now + CHANGE_REPORT_INTERVAL;
        LogPrintf(LOG_ERROR, "Change: unable to open file '%S' (%u)", monitor->m_path, unsigned(error));
    }
}

bool OpenShared(OpenTable& table, CChangeMonitor* monitor) {
    OpenEntry* entry = table.Find(PathKey(monitor->m_path));
    if (!entry) {
        entry = new (MEMALLOCZ(sizeof(OpenEntry))) OpenEntry();
        StrCopy(entry->path, monitor->m_path, PATH_MAX_CHARS);
        entry->SetString(entry->path);
        int error = 0;
        entry->fd = OpenWithoutWriter(entry->path, &error);
        table.Insert(entry, entry->GetHash());
        if (entry->fd < 0)
            LogOpenError(monitor, error);
    }
    return entry->fd >= 0;
}

// 1 done, 0 to be tried again (lock held on entry and exit).
u32 CheckOne(CChangeMonitor* monitor, OpenTable& table) {
    u64 t = FileTimeOf(monitor->m_path);
    if (!monitor->m_recheck && t <= monitor->m_lastTime)
        return 1;
    if (OpenShared(table, monitor)) {
        monitor->m_nextErrorReport = 0;
        monitor->m_lastTime = t;
    } else {
        if (!monitor->m_recheck)
            return 0;
        t = 1;
    }
    monitor->m_recheck = 0;
    s_lock.Leave();
    monitor->m_handler->OnChange(monitor->m_path, t);
    s_lock.Enter();
    return 1;
}

// One pass over the monitors behind the marker (lock held); returns the next
// time-out.
u32 CheckAll(CChangeMonitor* marker) {
    u32 result = CHANGE_INFINITE;
    OpenTable table;
    table.Init(LIST_LINK_OFFSET(OpenEntry, hashLink), HASH_MIN_SLOTS);
    TList<CChangeMonitor> retry(LIST_LINK_OFFSET(CChangeMonitor, m_link));
    while (CChangeMonitor* monitor = Monitors().Next(marker)) {
        Monitors().Unlink(marker);
        Monitors().Link(marker, LIST_LINK_AFTER, monitor);
        if (!CheckOne(monitor, table)) {
            // Unlinked from wherever it is now (a handler may have moved it).
            monitor->m_link.Unlink();
            retry.LinkTail(monitor);
            result = s_retryMs.load();
        }
    }
    while (OpenEntry* entry = table.Head()) {
        table.Remove(entry);
        if (entry->fd >= 0)
            close(entry->fd);
        entry->~OpenEntry();
        MemFree(entry);
    }
    while (CChangeMonitor* monitor = retry.Head()) {
        retry.Unlink(monitor);
        Monitors().LinkTail(monitor);
    }
    if (s_passDone)
        s_passDone->Set();
    return result;
}

// Hands every monitor of the delete list its OnUnregistered (lock held).
void ProcessDeletes() {
    while (CChangeMonitor* monitor = Deletes().Head()) {
        Deletes().Unlink(monitor);
        ASSERTMSG(monitor->m_deleteId, "m_deleteId");
        monitor->AddRef();
        s_lock.Leave();
        monitor->m_handler->OnUnregistered();
        s_lock.Enter();
        s_lastDeleteProcessed.store(monitor->m_deleteId);
        monitor->Release();
    }
}

u32 NextDeleteId() {
    if (++s_deleteIds == 0)
        s_deleteIds = 1;
    return s_deleteIds;
}

// [SECTION] Thread

u32 ChangeMonitorThread(IThreadContext*, void*) {
    CChangeMonitor marker(nullptr);
    {
        CCritSectLock lock(s_lock);
        Monitors().LinkHead(&marker);
    }
    u32 timeout = CHANGE_INFINITE;
    for (;;) {
        u32 began = TimeGetSystemMs();
        pollfd fds[3] = {{s_notifyFd, POLLIN, 0}, {s_deleteFd, POLLIN, 0}, {s_checkFd, POLLIN, 0}};
        int r = poll(fds, 3, timeout == CHANGE_INFINITE ? -1 : int(timeout));
        if (r < 0 && errno == EINTR)
            continue;
        if (!__atomic_load_n(&s_running, __ATOMIC_ACQUIRE))
            break;
        if (r < 0) {
            LogPrintf(LOG_ERROR, "Change: WaitForMultipleObjects failed %#x", unsigned(errno));
            break;
        }
        CCritSectLock lock(s_lock);
        if (r > 0 && (fds[0].revents & POLLIN)) {
            ReadNotifications();
            // Every monitor is examined by the pass that follows the settle time.
            Monitors().Unlink(&marker);
            Monitors().LinkHead(&marker);
            timeout = s_settleMs.load();
        } else if (r > 0 && (fds[1].revents & POLLIN)) {
            Drain(s_deleteFd);
            ProcessDeletes();
            if (timeout != CHANGE_INFINITE) {
                u32 passed = TimeGetSystemMs() - began;
                timeout = passed >= timeout ? 0 : timeout - passed;
            }
        } else {
            if (r > 0)
                Drain(s_checkFd);
            timeout = CheckAll(&marker);
        }
    }
    CCritSectLock lock(s_lock);
    Monitors().Unlink(&marker);
    s_threadAlive.store(false);
    return 0;
}

}  // namespace

// [SECTION] Interface

void ChangeMonitorRefuseLeasesForTest(bool refuse) { s_refuseLeases.store(refuse); }

void ChangeMonitorSetTimesForTest(u32 settleMs, u32 retryMs) {
    s_settleMs.store(settleMs ? settleMs : CHANGE_SETTLE_MS);
    s_retryMs.store(retryMs ? retryMs : CHANGE_RETRY_MS);
}

void ChangeMonitorStart(const wchar* directory) {
    CCritSectLock lock(s_lock);
    ASSERTMSG(!s_running, "!s_running");
    __atomic_store_n(&s_running, true, __ATOMIC_RELEASE);
    PlatformSetHook(PLATFORM_HOOK_SHUTDOWN_CHANGE_MONITOR, ChangeMonitorShutdown);
    if (!EnvGetFullPath(directory, PATH_MAX_CHARS, s_directory))
        StrCopy(s_directory, directory, PATH_MAX_CHARS);
    if (u32 result = FileCreateDirectoryTree(s_directory, false))
        LogPrintf(LOG_ERROR, "Change: Failed to create directory (%u)", result);
    char sysPath[Platform::FILE_SYS_PATH_BYTES];
    s_notifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s_notifyFd < 0 || !Platform::FileSysPath(s_directory, sysPath, sizeof sysPath) ||
        inotify_add_watch(s_notifyFd, sysPath,
                          IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO |
                              IN_MOVED_FROM | IN_ATTRIB | IN_ONLYDIR) < 0) {
        LogPrintf(LOG_ERROR, "Change: %s failed (%#x)", "FindFirstChangeNotification", unsigned(errno));
        return;
    }
    s_deleteFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s_checkFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s_deleteFd < 0 || s_checkFd < 0) {
        LogPrintf(LOG_ERROR, "Change: %s failed (%#x)", "CreateEvent", unsigned(errno));
        return;
    }
    s_passDone = new (s_passDoneStorage) CSyncEvent(false, false);
    s_threadAlive.store(true);
    if (!ThreadCreate(ChangeMonitorThread, nullptr, u"ChangeMonitor", &s_thread))
        s_threadAlive.store(false);
}

void ChangeMonitorCreate(const wchar* name, IChangeHandler* handler, IChangeMonitor** out) {
    ASSERT(handler && out);
    CChangeMonitor* monitor = new (MEMALLOC(sizeof(CChangeMonitor))) CChangeMonitor(handler);
    PathJoin(monitor->m_path, s_directory, name, PATH_MAX_CHARS);
    monitor->AddRef();
    *out = monitor;
    CCritSectLock lock(s_lock);
    Monitors().LinkTail(monitor);
}

namespace Platform {

u32 CChangeMonitor::Recheck(int wait) {
    {
        CCritSectLock lock(s_lock);
        m_link.Unlink();
        Monitors().LinkTail(this);
        m_recheck = 1;
        if (s_passDone)
            s_passDone->Reset();
    }
    Signal(s_checkFd);
    // Without a monitor thread no pass comes: waiting would never end.
    if (!wait || !s_threadAlive.load())
        return s_checkFd >= 0;
    return s_passDone->Wait() ? 1 : 0;
}

void CChangeMonitor::Unregister() {
    ASSERTMSG(!m_deleteId, "!m_deleteId");
    u32 id;
    {
        CCritSectLock lock(s_lock);
        id = NextDeleteId();
        m_link.Unlink();
        Deletes().LinkTail(this);
        m_deleteId = id;
    }
    Signal(s_deleteFd);
    while (i32(s_lastDeleteProcessed.load() - id) < 0) {
        if (!s_threadAlive.load()) {
            // No monitor thread (never started, or ended after a failure):
            // the delete list is handled here.
            CCritSectLock lock(s_lock);
            ProcessDeletes();
            continue;
        }
        ThreadSleep(1);
    }
}

void CChangeMonitor::Release() {
    ASSERTMSG(m_refCount.load(), "m_refCount.count");
    if (m_refCount.fetch_sub(1) != 1)
        return;
    bool signal = false;
    {
        CCritSectLock lock(s_lock);
        if (m_deleteId) {
            this->~CChangeMonitor();
            MemFree(this);
            return;
        }
        m_deleteId = NextDeleteId();
        m_link.Unlink();
        Deletes().LinkTail(this);
        signal = true;
        if (!s_threadAlive.load())
            ProcessDeletes();
    }
    if (signal)
        Signal(s_deleteFd);
}

}  // namespace Platform

void ChangeMonitorShutdown() {
    IThread* thread;
    {
        CCritSectLock lock(s_lock);
        __atomic_store_n(&s_running, false, __ATOMIC_RELEASE);
        thread = s_thread;
        s_thread = nullptr;
    }
    if (thread) {
        Signal(s_checkFd);
        thread->StopAndWait();
        thread->Release();
    }
    CCritSectLock lock(s_lock);
    for (int* fd : {&s_notifyFd, &s_deleteFd, &s_checkFd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (s_passDone) {
        s_passDone->~CSyncEvent();
        s_passDone = nullptr;
    }
    ProcessDeletes();
    std::memset(s_writers, 0, sizeof s_writers);
    ASSERTMSG(!Monitors().Head(), "!s_monitors.Head()");
}

// The process priority classes the window layer's callers switch between
// (normal while a window of the process is active, idle while none is), on
// the scheduler's nice values. Linux keeps a nice value per thread, so the
// class is applied to every thread of the process; threads made later
// inherit it from their creator.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "Core/Basics/Log.h"
#include "Port/Window/Window.h"

namespace {

std::mutex s_lock;
bool s_saved = false;
int s_startNice = 0;
u32 s_class = PORT_PRIORITY_NORMAL;
bool s_logged = false;

constexpr int IDLE_NICE = 19;

bool SetAllThreads(int nice) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return setpriority(PRIO_PROCESS, 0, nice) == 0;
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const id_t tid = id_t(std::strtoul(entry->d_name, nullptr, 10));
        if (setpriority(PRIO_PROCESS, tid, nice) != 0 && errno != ESRCH)
            ok = false;
    }
    closedir(dir);
    return ok;
}

// Whether the process may lower its nice value back to where it started.
bool MayComeBack() {
    if (geteuid() == 0)
        return true;
    rlimit limit = {};
    if (getrlimit(RLIMIT_NICE, &limit) != 0)
        return false;
    if (limit.rlim_cur == RLIM_INFINITY)
        return true;
    return 20 - long(limit.rlim_cur) <= s_startNice;
}

void LogOnce(const char* text) {
    if (s_logged)
        return;
    s_logged = true;
    LogPrintf(LOG_DEBUG, "%s", text);
}

}  // namespace

bool PortProcessSetPriorityClass(u32 priorityClass) {
    if (priorityClass != PORT_PRIORITY_NORMAL && priorityClass != PORT_PRIORITY_IDLE)
        return false;
    std::lock_guard<std::mutex> guard(s_lock);
    if (!s_saved) {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        s_startNice = errno ? 0 : nice;
        s_saved = true;
    }
    if (priorityClass == s_class)
        return true;
    if (priorityClass == PORT_PRIORITY_IDLE) {
        if (!MayComeBack()) {
            LogOnce("Process priority: stays as it is while the window is inactive (the nice limit would not let it "
                    "come back)");
            return false;
        }
        if (!SetAllThreads(IDLE_NICE)) {
            SetAllThreads(s_startNice);
            return false;
        }
    } else if (!SetAllThreads(s_startNice)) {
        LogOnce("Process priority: could not return to the starting priority");
        return false;
    }
    s_class = priorityClass;
    return true;
}

u32 PortProcessGetPriorityClass() {
    std::lock_guard<std::mutex> guard(s_lock);
    return s_class;
}

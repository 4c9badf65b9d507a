// Preloaded into the program by tests, to put a signal where the host's own
// handling of signals could lose it. Without its variables it does nothing.
// - ZX_TEST_SIGHUP_AFTER_CHANGE=N: right after the Nth change of SIGHUP's
//   action (sigaction with a new action, by the host or by the interpreter),
//   the process sends itself SIGHUP. A process that ends with fewer changes
//   writes "no change N" to standard output as it exits.
// - ZX_TEST_HOLD_SIGNAL_THREAD=FILE: the host's signal thread ("zx-signals"),
//   once it has read a signal's number from its pipe, makes FILE and never
//   goes on (it forwards nothing).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> s_changes{0};

int Wanted() {
    const char* n = std::getenv("ZX_TEST_SIGHUP_AFTER_CHANGE");
    return n ? std::atoi(n) : 0;
}

__attribute__((destructor)) void ReportTooFewChanges() {
    const int wanted = Wanted();
    if (wanted > 0 && s_changes.load() < wanted) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "no change %d\n", wanted);
        (void)!write(1, line, size_t(n));
    }
}

}  // namespace

extern "C" int sigaction(int signum, const struct sigaction* action, struct sigaction* old) {
    using Fn = int (*)(int, const struct sigaction*, struct sigaction*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sigaction"));
    const int r = real(signum, action, old);
    if (r == 0 && action && signum == SIGHUP) {
        const int wanted = Wanted();
        if (wanted > 0 && s_changes.fetch_add(1) + 1 == wanted)
            kill(getpid(), SIGHUP);
    }
    return r;
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    using Fn = ssize_t (*)(int, void*, size_t);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "read"));
    const ssize_t n = real(fd, buffer, size);
    const char* file = std::getenv("ZX_TEST_HOLD_SIGNAL_THREAD");
    if (n == 1 && file && file[0]) {
        char name[32] = "";
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (std::strcmp(name, "zx-signals") == 0) {
            close(open(file, O_WRONLY | O_CREAT, 0600));
            for (;;)
                pause();
        }
    }
    return n;
}

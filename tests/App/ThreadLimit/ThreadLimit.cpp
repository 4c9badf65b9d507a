// Preloaded into the program by tests: once the process has as many threads
// as the file ZX_TEST_THREAD_LIMIT_FILE names, pthread_create refuses more
// (EAGAIN, as under a process-count limit). No file, or 0 in it: no limit.
// A script writes the file when it wants the next threads refused (the GL
// driver's, which it starts when a device is made).
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Count(const char* path, const char* field) {
    FILE* f = std::fopen(path, "r");
    if (!f)
        return 0;
    char line[256];
    int n = 0;
    const size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (!field[0] || !std::strncmp(line, field, len)) {
            n = std::atoi(line + len);
            break;
        }
    std::fclose(f);
    return n;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const char* file = std::getenv("ZX_TEST_THREAD_LIMIT_FILE");
    const int limit = file ? Count(file, "") : 0;
    if (limit > 0 && Count("/proc/self/status", "Threads:") >= limit)
        return EAGAIN;
    return real(thread, attr, start, arg);
}

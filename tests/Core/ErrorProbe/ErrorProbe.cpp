// The error-path probe program (see CMakeLists.txt). The test executable's
// source glob also compiles this file; there it is empty.
#ifdef ZX_ERROR_PROBE_MAIN

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Standalone/AppHooks.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

int s_handlerResult = 0;

[[gnu::noinline]] void CallAssert();

// Prints what the tests check of a report and returns s_handlerResult.
int PrintHandler(const IErrorReportInfo& report) {
    const ErrorExceptionPointers* ptrs = report.GetExceptionPointers();
    const ErrorThreadContext* ctx = report.GetThreadCount() ? report.GetThreadContextRecord(0) : nullptr;
    u64 callAssert = u64(reinterpret_cast<std::uintptr_t>(&CallAssert));
    std::fprintf(stderr,
                 "PROBE kind=%u text=%s file=%s line=%u threads=%u tid_ok=%d name_empty=%d hung=%d code=%#x "
                 "signal=%d caller_ok=%d\n",
                 report.GetKind(), report.GetText(), report.GetFile(), report.GetLine(), report.GetThreadCount(),
                 report.GetThreadCount() == 1 && report.GetThreadId(0) == u32(gettid()),
                 report.GetThreadCount() == 1 && report.GetThreadName(0)[0] == 0, report.IsHungThread(0) ? 1 : 0,
                 ptrs ? ptrs->code : 0u, ptrs ? ptrs->signal : -1,
                 ctx && ctx->ip > callAssert && ctx->ip < callAssert + 256 ? 1 : 0);
    std::fflush(stderr);
    return s_handlerResult;
}

int CrashingHandler(const IErrorReportInfo&) {
    *static_cast<volatile int*>(nullptr) = 1;
    return 0;
}

[[gnu::noinline]] void CallAssert() {
    ASSERTMSG(std::getenv("ZX_PROBE_NEVER_SET_THIS") != nullptr, "probe assertion");
    std::printf("assert returned\n");
}

[[gnu::noinline]] int Recurse(int depth) {
    volatile char pad[1024];
    pad[0] = char(depth);
    if (pad[0] == 0 && depth < 0)
        return 0;
    return Recurse(depth + 1) + pad[0];
}

void* OverflowThread(void*) {
    ErrorThreadInitSignalStack();
    Recurse(0);
    return nullptr;
}

void Segv() { *static_cast<volatile int*>(nullptr) = 1; }

}  // namespace

extern "C" void __cxa_pure_virtual();

int main(int argc, char** argv) {
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (argc < 2)
        return 2;
    const char* mode = argv[1];
    if (!std::strcmp(mode, "heap-create-fail")) {
        ErrorSetHandler(PrintHandler, 0, 0);
        MemTestFailNextHeapCreate();
        ErrorStartup();
        std::printf("went on without a heap\n");
        return 0;
    }
    ErrorStartup();
    if (!std::strcmp(mode, "assert-default")) {
        CallAssert();
    } else if (!std::strcmp(mode, "assert-host")) {
        ErrorSetHandler(AppErrorReportHandler, 0, 0);
        CallAssert();
    } else if (!std::strcmp(mode, "assert-print")) {
        ErrorSetHandler(PrintHandler, 0, 0);
        CallAssert();
    } else if (!std::strcmp(mode, "assert-behavior1")) {
        ErrorSetHandler(PrintHandler, 1, 0);
        CallAssert();
    } else if (!std::strcmp(mode, "assert-behavior2")) {
        ErrorSetHandler(PrintHandler, 2, 0);
        CallAssert();
    } else if (!std::strcmp(mode, "assert-handler-nonzero")) {
        s_handlerResult = 1;
        ErrorSetHandler(PrintHandler, 0, 0);
        CallAssert();
    } else if (!std::strcmp(mode, "assert-behavior3")) {
        ErrorSetHandler(PrintHandler, 3, 0);
    } else if (!std::strcmp(mode, "except-behavior2")) {
        ErrorSetHandler(PrintHandler, 0, 2);
    } else if (!std::strcmp(mode, "segv")) {
        ErrorSetHandler(PrintHandler, 0, 0);
        Segv();
    } else if (!std::strcmp(mode, "segv-pass")) {
        ErrorSetHandler(PrintHandler, 0, 1);
        Segv();
    } else if (!std::strcmp(mode, "segv-default")) {
        Segv();
    } else if (!std::strcmp(mode, "abort")) {
        ErrorSetHandler(PrintHandler, 0, 0);
        std::abort();
    } else if (!std::strcmp(mode, "abort-pass")) {
        ErrorSetHandler(PrintHandler, 0, 1);
        std::abort();
    } else if (!std::strcmp(mode, "trap")) {
        ErrorSetHandler(PrintHandler, 0, 0);
        __asm__ volatile("int3");
        __asm__ volatile("int3");
        std::printf("continued after breakpoints\n");
        return 0;
    } else if (!std::strcmp(mode, "stack-overflow")) {
        ErrorSetHandler(PrintHandler, 0, 0);
        Recurse(0);
    } else if (!std::strcmp(mode, "thread-stack-overflow")) {
        ErrorSetHandler(PrintHandler, 0, 0);
        pthread_t thread;
        pthread_create(&thread, nullptr, OverflowThread, nullptr);
        pthread_join(thread, nullptr);
    } else if (!std::strcmp(mode, "handler-crash")) {
        ErrorSetHandler(CrashingHandler, 0, 0);
        CallAssert();
    } else if (!std::strcmp(mode, "pure-virtual")) {
        ErrorSetHandler(PrintHandler, 0, 0);
        __cxa_pure_virtual();
    } else if (!std::strcmp(mode, "reinstall")) {
        // Another library takes SIGSEGV; putting the handlers back restores the report.
        signal(SIGSEGV, SIG_DFL);
        ErrorSetHandler(PrintHandler, 0, 0);
        if (!ErrorReinstallHandlers())
            return 4;
        Segv();
    } else {
        return 2;
    }
    std::printf("probe went on\n");
    return 0;
}

#endif

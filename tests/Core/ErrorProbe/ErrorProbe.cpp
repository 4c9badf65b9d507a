// The error-path probe program (see CMakeLists.txt). The test executable's
// source glob also compiles this file; there it is empty.
#ifdef ZX_ERROR_PROBE_MAIN

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Standalone/AppHooks.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Only the assert-handler-nonzero mode changes this, to 1, before it fails its assertion; with 0
// the handler asks for the ordinary outcome.
int s_handlerResult = 0;

// Declared early because PrintHandler compares the reported instruction pointer with its address.
// It must stay out of line, or that address would say nothing about where the assertion ran.
[[gnu::noinline]] void CallAssert();

// Folds all threads of a deadlock report into one line that a test can match whole. It returns 0
// without looking at s_handlerResult.
int PrintDeadlock(const IErrorReportInfo& report) {
    std::string names;
    bool idsOk = true, contextsOk = true;
    for (u32 i = 0; i < report.GetThreadCount(); ++i) {
        for (const wchar* n = report.GetThreadName(i); *n; ++n)
            names += char(*n);
        names += i + 1 < report.GetThreadCount() ? "," : "";
        // One bad thread clears the flag for good. An id must be nonzero and must differ from the
        // thread running this handler, so the reporting thread may not list itself as watched.
        idsOk = idsOk && report.GetThreadId(i) != 0 && report.GetThreadId(i) != u32(gettid());
        const ErrorThreadContext* c = report.GetThreadContextRecord(i);
        // ip and sp must repeat slots 16 and 15 of regs, which shows that both views of the
        // context come from the same capture.
        contextsOk = contextsOk && c->ip != 0 && c->sp != 0 && c->ip == c->regs[16] && c->sp == c->regs[15];
    }
    // Stays -1 when no thread is marked hung; with Beta hung the loop leaves 1.
    int hung = -1;
    for (u32 i = 0; i < report.GetThreadCount(); ++i)
        if (report.IsHungThread(i))
            hung = int(i);
    std::fprintf(stderr, "DEADLOCK kind=%u text=%s line=%u threads=%u names=%s ids_ok=%d contexts_ok=%d hung=%d ptrs=%s\n",
                 report.GetKind(), report.GetText(), report.GetLine(), report.GetThreadCount(), names.c_str(),
                 idsOk ? 1 : 0, contextsOk ? 1 : 0, hung, report.GetExceptionPointers() ? "set" : "null");
    std::fflush(stderr);
    return 0;
}

// Prints what the tests check of a report and returns s_handlerResult.
int PrintHandler(const IErrorReportInfo& report) {
    if (report.GetKind() == ERROR_KIND_DEADLOCK)
        return PrintDeadlock(report);
    const ErrorExceptionPointers* ptrs = report.GetExceptionPointers();
    // A report without threads leaves ctx null, and caller_ok is then printed as 0.
    const ErrorThreadContext* ctx = report.GetThreadCount() ? report.GetThreadContextRecord(0) : nullptr;
    u64 callAssert = u64(reinterpret_cast<std::uintptr_t>(&CallAssert));
    // Without exception pointers the line shows code=0 and signal=-1, so signal=0 means that
    // pointers exist but no signal was involved. caller_ok needs ip strictly inside the first 256
    // bytes of CallAssert, which ties the context to the asserting function and not to the error
    // code it called.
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

// Faults inside the handler itself, to show that a crash during a report still ends the process.
int CrashingHandler(const IErrorReportInfo&) {
    *static_cast<volatile int*>(nullptr) = 1;
    return 0;
}

[[gnu::noinline]] void CallAssert() {
    // The getenv call keeps the condition unknown at compile time, so the line after the assertion
    // stays in the program and can reveal a return.
    ASSERTMSG(std::getenv("ZX_PROBE_NEVER_SET_THIS") != nullptr, "probe assertion");
    std::printf("assert returned\n");
}

// Each call takes over 1024 bytes of stack, so an 8 MiB stack lasts fewer than 8192 calls. The
// volatile array and the addition after the call keep the compiler from turning the recursion into
// a loop.
[[gnu::noinline]] int Recurse(int depth) {
    volatile char pad[1024];
    pad[0] = char(depth);
    if (pad[0] == 0 && depth < 0)
        return 0;
    return Recurse(depth + 1) + pad[0];
}

void* OverflowThread(void*) {
    // The overflowed stack has no room for a signal handler, so this thread needs its alternate
    // stack before it starts to recurse.
    ErrorThreadInitSignalStack();
    Recurse(0);
    return nullptr;
}

// Zero means that the thread has not started yet, which works because a Linux thread id is never
// 0.
std::atomic<u32> s_threadIds[2];
std::atomic<bool> s_stopThreads{false};

void* WatchedThread(void* arg) {
    ErrorThreadInitSignalStack();
    // arg carries the index itself, not an address. The id is stored after the signal stack is set
    // up, so a nonzero id also tells Deadlock that the thread is ready to take signals.
    s_threadIds[reinterpret_cast<std::uintptr_t>(arg)].store(u32(gettid()));
    while (!s_stopThreads.load())
        usleep(1000);
    return nullptr;
}

int Deadlock(bool withHung) {
    ErrorSetHandler(PrintHandler, 0, 0);
    pthread_t threads[2];
    for (std::uintptr_t i = 0; i < 2; ++i)
        pthread_create(&threads[i], nullptr, WatchedThread, reinterpret_cast<void*>(i));
    // Both ids must be known before the report, otherwise a 0 could be passed as a thread id.
    while (!s_threadIds[0].load() || !s_threadIds[1].load())
        usleep(1000);
    u32 ids[2] = {s_threadIds[0].load(), s_threadIds[1].load()};
    const wchar* names[2] = {u"Alpha", u"Beta"};
    // The last argument is the index of the hung thread: 1 picks Beta, -1 picks none. The lines
    // below are meant to run only in the second case.
    ErrorReportDeadlockThreads(2, ids, names, withHung ? 1 : -1);
    // Must come before the joins, since the watched threads loop until they see it.
    s_stopThreads = true;
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    std::printf("probe went on after the report, leak check suppressed=%d\n", MemIsLeakCheckSuppressed() ? 1 : 0);
    return 0;
}

// Runs while the first heap report is still in its handler. The printed line appears only if
// ErrorFatal returns here.
void* SecondHeapFailure(void*) {
    ErrorFatal(ERROR_KIND_HEAP, "Heap", __FILE__, __LINE__, nullptr);
    std::fprintf(stderr, "second heap failure went on\n");
    return nullptr;
}

// The first heap report's handler meets a second heap failure on another thread.
int HeapTwiceHandler(const IErrorReportInfo& report) {
    PrintHandler(report);
    pthread_t thread;
    pthread_create(&thread, nullptr, SecondHeapFailure, nullptr);
    // The join comes back only when the second thread has ended, so the message after it proves
    // that the process lived on and nothing blocked.
    pthread_join(thread, nullptr);
    std::fprintf(stderr, "second heap failure ended its thread\n");
    return 0;
}

// Volatile operands keep the compiler from working out the division beforehand.
volatile int s_zero = 0;
volatile int s_seven = 7;
// A hardware divide by zero (in assembly, so no sanitizer check comes first).
[[gnu::noinline]] int Divide() {
    int a = s_seven, b = s_zero;
    // cltd extends the sign of eax into edx, which idivl needs as the upper half of the dividend.
    // Dividing by zero then raises SIGFPE on Linux.
    __asm__ volatile("cltd\n\tidivl %1" : "+a"(a) : "r"(b) : "edx", "cc");
    return a;
}

void Segv() { *static_cast<volatile int*>(nullptr) = 1; }

}  // namespace

extern "C" void __cxa_pure_virtual();

int main(int argc, char** argv) {
    // The probe crashes on purpose, so core files are turned off first.
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (argc < 2)
        return 2;
    const char* mode = argv[1];
    if (!std::strcmp(mode, "heap-create-fail") || !std::strcmp(mode, "heap-create-fail-b2")) {
        // "heap-create-fail" has 16 characters, so mode[16] is its terminator and selects
        // behaviour 0; in the "-b2" form it is '-' and selects 2. The handler and the forced
        // failure must both be in place before ErrorStartup creates the heap.
        ErrorSetHandler(PrintHandler, mode[16] ? 2 : 0, 0);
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
        // Nothing is failed afterwards, because the out-of-range behaviour 3 is itself expected to
        // trip an assertion.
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
        // Two in a row show that skipping one breakpoint does not spoil the handling of the next.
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
    } else if (!std::strcmp(mode, "deadlock-check")) {
        return Deadlock(false);
    } else if (!std::strcmp(mode, "deadlock-hung")) {
        return Deadlock(true);
    } else if (!std::strcmp(mode, "heap-twice")) {
        ErrorSetHandler(HeapTwiceHandler, 0, 0);
        ErrorFatal(ERROR_KIND_HEAP, "Heap", __FILE__, __LINE__, nullptr);
    } else if (!std::strcmp(mode, "fpe")) {
        ErrorSetHandler(PrintHandler, 0, 0);
        std::printf("%d\n", Divide());
    } else if (!std::strcmp(mode, "ill")) {
        ErrorSetHandler(PrintHandler, 0, 0);
        __asm__ volatile("ud2");
    } else if (!std::strcmp(mode, "reinstall")) {
        // Another library takes SIGSEGV; putting the handlers back restores the report.
        signal(SIGSEGV, SIG_DFL);
        ErrorSetHandler(PrintHandler, 0, 0);
        // Exit code 4 keeps a failed reinstall apart from the 1 that a reported fault gives.
        if (!ErrorReinstallHandlers())
            return 4;
        Segv();
    } else {
        return 2;
    }
    // Reached when the chosen failure came back to main; the tests search the output for "went on"
    // to catch that.
    std::printf("probe went on\n");
    return 0;
}

#endif

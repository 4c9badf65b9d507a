// The deadlock report over the watched threads.
//
// Linux cannot suspend another thread or read its registers from outside, so
// each watched thread is asked with a real-time signal (SIGRTMIN + 7): its
// handler stores the thread's register snapshot and then holds the thread
// until every thread has been captured, when all are let go together. A
// thread that does not answer within a second (ended, or the signal blocked)
// is reported with an empty context.
//
// A named hung thread is then sent the same signal once more with the
// "fault" request: on its own stack it raises the exception report (kind 2,
// with its own context) and ends the process with exit code 1. The reporting
// thread waits 60 seconds for that and then ends the process with exit code 1.
#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Platform/Linux/ErrorLinux.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int DEADLOCK_LINE = 690;
constexpr u32 CAPTURE_WAIT_MS = 1000;
constexpr u32 HUNG_FAULT_WAIT_MS = 60000;

std::mutex s_deadlockMutex;                 // one deadlock report at a time
std::atomic<u32> s_captureTid{0};           // the thread asked for its context
std::atomic<ErrorThreadContext*> s_captureSlot{nullptr};
std::atomic<u32> s_captured{0};             // the asked thread has written its context
std::atomic<u32> s_releaseGeneration{0};    // captured threads wait for this to change
std::atomic<u32> s_held{0};                 // threads held inside the handler
std::atomic<u32> s_faultTid{0};             // the hung thread sent to the fault report

int CaptureSignal() { return SIGRTMIN + 7; }

// Waits here follow real time, never a replaced (playback) clock.
u32 MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u32(u64(ts.tv_sec) * 1000u + u64(ts.tv_nsec) / 1000000u);
}

void ShortSleep() {
    timespec ts = {0, 200000};
    nanosleep(&ts, nullptr);
}

void CaptureHandler(int sig, siginfo_t* info, void* uc) {
    int savedErrno = errno;
    u32 self = Platform::CurrentThreadId();
    if (s_faultTid.load() == self) {
        // The hung thread: report the hang as a fault on its own stack.
        ErrorThreadContext context;
        Platform::ContextFromUcontext(uc, &context);
        ErrorExceptionPointers pointers = {};
        pointers.signal = sig;
        pointers.signalCode = info ? info->si_code : 0;
        pointers.siginfo = info;
        pointers.ucontext = uc;
        pointers.context = &context;
        ErrorReportException(pointers);
        _exit(1);
    }
    if (s_captureTid.load() != self) {
        errno = savedErrno;
        return;  // a late answer to a request that timed out
    }
    u32 generation = s_releaseGeneration.load();
    if (ErrorThreadContext* slot = s_captureSlot.load())
        Platform::ContextFromUcontext(uc, slot);
    s_held.fetch_add(1);
    s_captured.store(1);
    while (s_releaseGeneration.load() == generation)
        ShortSleep();
    s_held.fetch_sub(1);
    errno = savedErrno;
}

bool SignalThread(u32 tid) { return tid && syscall(SYS_tgkill, getpid(), pid_t(tid), CaptureSignal()) == 0; }

// Asks one thread for its context and leaves it held in the handler.
void CaptureThread(u32 tid, ErrorThreadContext* slot) {
    std::memset(slot, 0, sizeof *slot);
    if (tid == Platform::CurrentThreadId()) {
        Platform::CaptureContext(slot);
        return;
    }
    s_captured.store(0);
    s_captureSlot.store(slot);
    s_captureTid.store(tid);
    if (SignalThread(tid)) {
        u32 start = MonotonicMs();
        while (!s_captured.load() && u32(MonotonicMs() - start) < CAPTURE_WAIT_MS)
            ShortSleep();
    }
    s_captureTid.store(0);
    if (!s_captured.load()) {
        // No answer: drop the request; a late handler finds no slot.
        s_captureSlot.store(nullptr);
        std::memset(slot, 0, sizeof *slot);
    }
    s_captureSlot.store(nullptr);
}

}  // namespace

bool Platform::InstallDeadlockCaptureHandler() {
    struct sigaction sa = {};
    sa.sa_sigaction = CaptureHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(CaptureSignal(), &sa, nullptr) == 0;
}

void ErrorReportDeadlockThreads(u32 count, const u32* threadIds, const wchar* const* threadNames, int hungIndex) {
    std::lock_guard<std::mutex> serial(s_deadlockMutex);
    Platform::InstallDeadlockCaptureHandler();
    if (hungIndex >= int(count))
        hungIndex = -1;

    // Allocate before any thread is held: a held thread may own the heap's lock.
    ErrorThreadContext* contexts =
        static_cast<ErrorThreadContext*>(MEMALLOCZ((count ? count : 1) * sizeof(ErrorThreadContext)));

    // Hold every watched thread and take its context.
    for (u32 i = 0; i < count; ++i)
        CaptureThread(threadIds[i], &contexts[i]);
    // Then let them all go.
    s_releaseGeneration.fetch_add(1);
    while (s_held.load() != 0)
        ShortSleep();

    // Report; the handler's result is not used.
    Platform::CErrorReportInfo report(ERROR_KIND_DEADLOCK, hungIndex >= 0 ? "Deadlock" : "Check Deadlock", __FILE__,
                                      DEADLOCK_LINE, nullptr, count, threadIds, contexts, threadNames, nullptr,
                                      hungIndex);
    ErrorCallHandler(report);
    MemSuppressLeakCheck();
    MemFree(contexts);

    // Without a hung thread the process goes on.
    if (hungIndex < 0)
        return;

    // With one, send the hung thread into the fault report, then end the process.
    s_faultTid.store(threadIds[hungIndex]);
    SignalThread(threadIds[hungIndex]);
    u32 start = MonotonicMs();
    while (u32(MonotonicMs() - start) < HUNG_FAULT_WAIT_MS) {
        timespec ts = {0, 10000000};
        nanosleep(&ts, nullptr);
    }
    _exit(1);
}

// Fault signals and the C++ run-time hooks of the error path on Linux.
//
// One handler takes SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP. It
// runs on the thread's alternate signal stack (so a stack overflow can still
// be reported) and calls the report handler right there, instead of on a
// thread of its own: creating a thread is not possible safely from a signal
// handler, and the alternate stack gives the handler the fresh stack it needs.
//
// SIGTRAP: an int3 that no debugger took. A stray one continues with the next
// instruction (the kernel already reports the instruction pointer past the
// int3). The error path's own breaks carry a thread-local mark: ErrorDebugBreak's
// disables later breaks; the one-parameter breaks end the process (2) or go
// to the system's default handling (1).
//
// Other signals: a kind-2 report; then exit code 1 (handler 0, exceptBehavior 0),
// or the default action is restored and the fault repeats under it (a core
// dump). Abort always ends here: exit code 1, or 3 when the report was to be
// passed on. A fault inside a report ends the process with exit code 1.
#include "Core/Platform/Linux/ErrorLinux.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"

namespace {

constexpr std::size_t ALT_STACK_BYTES = 256 * 1024;
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

thread_local int t_breakMark;       // whose int3 is executing on this thread
thread_local int t_faultDepth;      // fault reports in progress on this thread
thread_local void* t_altStack;      // the alternate stack this module mapped, or null
thread_local std::size_t t_altStackBytes;

void FaultHandler(int sig, siginfo_t* info, void* uc) {
    int savedErrno = errno;
    if (sig == SIGTRAP) {
        int mark = t_breakMark;
        if (mark == Platform::BREAK_MARK_DEBUG) {
            ErrorDisableBreaks();
        } else if (mark == 2) {
            _exit(1);
        } else if (mark == 1) {
            Platform::PassToDefaultHandling(SIGTRAP);
            _exit(1);
        }
        // A stray breakpoint: continue after it.
        errno = savedErrno;
        return;
    }
    if (t_faultDepth++ > 0)
        _exit(1);

    ErrorThreadContext context;
    Platform::ContextFromUcontext(uc, &context);
    ErrorExceptionPointers pointers = {};
    pointers.code = sig == SIGABRT ? ERROR_CODE_ABORT : 0;
    pointers.signal = sig;
    pointers.signalCode = info ? info->si_code : 0;
    pointers.faultAddress = info ? u64(reinterpret_cast<std::uintptr_t>(info->si_addr)) : 0;
    pointers.siginfo = info;
    pointers.ucontext = uc;
    pointers.context = &context;
    bool passOn = ErrorReportException(pointers);

    if (sig == SIGABRT)
        _exit(passOn ? 3 : 1);
    if (!passOn)
        _exit(1);
    // Pass the fault on: restore the default action; a fault caused by the
    // instruction repeats when the handler returns, a sent signal is sent again.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    if (!info || info->si_code <= 0)
        raise(sig);
    --t_faultDepth;
    errno = savedErrno;
}

bool InstallFor(int sig) {
    struct sigaction sa = {};
    sa.sa_sigaction = FaultHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0;
}

[[noreturn]] void TerminateHandler() {
    ErrorAssertFailed("std::terminate was called.", __FILE__, __LINE__);
    std::abort();
}

int DecimalValue(const char* p) {
    int v = 0;
    while (*p == ' ' || *p == '\t')
        ++p;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

}  // namespace

// A call of a pure virtual function (an object used during its construction
// or destruction) is an assertion failure.
extern "C" [[noreturn]] void __cxa_pure_virtual() {
    ErrorAssertFailed("A pure virtual function is called.", __FILE__, 93);
    std::abort();
}

namespace Platform {

const wchar* CErrorReportInfo::GetThreadName(u32 index) const {
    ASSERT(index < m_threadCount);
    return m_threadNames[index] ? m_threadNames[index] : u"";
}

u32 CErrorReportInfo::GetThreadId(u32 index) const {
    ASSERT(index < m_threadCount);
    return m_threadIds[index];
}

const ErrorThreadContext* CErrorReportInfo::GetThreadContextRecord(u32 index) const {
    ASSERT(index < m_threadCount);
    return &m_contexts[index];
}

bool IsDebuggerPresent() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    std::size_t used = 0;
    for (;;) {
        ssize_t n = read(fd, buf + used, sizeof buf - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += std::size_t(n);
        if (used == sizeof buf - 1)
            break;
    }
    close(fd);
    buf[used] = 0;
    const char* p = std::strstr(buf, "TracerPid:");
    return p && DecimalValue(p + 10) != 0;
}

u32 CurrentThreadId() { return u32(gettid()); }

void ContextFromUcontext(const void* ucontext, ErrorThreadContext* out) {
    std::memset(out, 0, sizeof *out);
    if (!ucontext)
        return;
    const ucontext_t* uc = static_cast<const ucontext_t*>(ucontext);
    static_assert(REG_R8 == 0 && REG_EFL == 17, "register order of the signal context");
    for (int i = 0; i < 18; ++i)
        out->regs[i] = u64(uc->uc_mcontext.gregs[i]);
    out->ip = u64(uc->uc_mcontext.gregs[REG_RIP]);
    out->sp = u64(uc->uc_mcontext.gregs[REG_RSP]);
    out->fp = u64(uc->uc_mcontext.gregs[REG_RBP]);
}

void CaptureContext(ErrorThreadContext* out) {
    ucontext_t uc;
    if (getcontext(&uc) != 0) {
        std::memset(out, 0, sizeof *out);
        return;
    }
    ContextFromUcontext(&uc, out);
}

void ExecuteBreakpoint(int mark) {
    t_breakMark = mark;
    __asm__ volatile("int3" ::: "memory");
    t_breakMark = 0;
}

void PassToDefaultHandling(int sig) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

bool InstallFaultHandlers() {
    bool ok = true;
    for (int sig : FAULT_SIGNALS)
        ok = InstallFor(sig) && ok;
    // A write past the file-size limit (ulimit -f) would end the process
    // with SIGXFSZ; ignored, the write fails with EFBIG and is reported like
    // any failed write.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ok = sigaction(SIGXFSZ, &ignore, nullptr) == 0 && ok;
    return InstallDeadlockCaptureHandler() && ok;
}

bool InstallAbortHandler() { return InstallFor(SIGABRT); }

void InstallTerminateHandler() { std::set_terminate(TerminateHandler); }

u32 GetProgramPath(char* dest, u32 bytes) {
    if (!bytes)
        return 0;
    ssize_t n = readlink("/proc/self/exe", dest, bytes - 1);
    if (n <= 0 || std::size_t(n) >= bytes - 1) {
        dest[0] = 0;
        return 0;
    }
    dest[n] = 0;
    return u32(n);
}

u32 CurrentDir(wchar* dest, u32 chars, bool* notUtf8) {
    constexpr u32 WORK = 4096;
    char cwd[WORK];
    if (notUtf8)
        *notUtf8 = false;
    if (!getcwd(cwd, sizeof cwd))
        return 0;
    const u32 len = StrUtf8ToWide(dest, cwd, chars, STR_UTF_SYSTEM);
    if (!len)
        return 0;
    // Taken back to bytes it must be the same name: a byte that is not
    // UTF-8 became U+FFFD, which names another folder.
    char back[WORK * 3];
    if (!StrWideToUtf8(back, dest, sizeof back, STR_UTF_SYSTEM) || std::strcmp(back, cwd) != 0) {
        if (notUtf8)
            *notUtf8 = true;
        dest[0] = 0;
        return 0;
    }
    return len;
}

bool FullPath(const wchar* src, wchar* dest, u32 chars) {
    // Collect into a work buffer: the current directory for a relative path,
    // then each component, folding "." and "..".
    constexpr u32 WORK = 4096;
    wchar work[WORK];
    u32 len = 0;
    if (src[0] != u'/' && src[0] != u'\\') {
        len = CurrentDir(work, WORK);
        if (!len)
            return false;
    }
    auto trim = [&]() {
        while (len > 0 && work[len - 1] != u'/')
            --len;
        if (len > 1)
            --len;  // drop the separator unless it is the root
    };
    const wchar* p = src;
    for (;;) {
        while (*p == u'/' || *p == u'\\')
            ++p;
        if (!*p)
            break;
        const wchar* end = p;
        while (*end && *end != u'/' && *end != u'\\')
            ++end;
        u32 n = u32(end - p);
        if (n == 1 && p[0] == u'.') {
        } else if (n == 2 && p[0] == u'.' && p[1] == u'.') {
            trim();
        } else {
            if (len + n + 2 >= WORK)
                return false;
            if (len == 0 || work[len - 1] != u'/')
                work[len++] = u'/';
            for (u32 i = 0; i < n; ++i)
                work[len++] = p[i];
        }
        p = end;
    }
    if (len == 0)
        work[len++] = u'/';
    if (len >= chars)
        return false;
    MemCopy(dest, work, len * sizeof(wchar));
    dest[len] = 0;
    return true;
}

bool CreateDirectories(const wchar* path) {
    char utf8[4096];
    u32 n = StrWideToUtf8(utf8, path, sizeof utf8, STR_UTF_SYSTEM);
    if (!n)
        return false;
    for (u32 i = 1; i <= n; ++i) {
        if (utf8[i] != '/' && utf8[i] != '\\' && utf8[i] != 0)
            continue;
        char saved = utf8[i];
        utf8[i] = 0;
        if (mkdir(utf8, 0777) != 0 && errno != EEXIST) {
            utf8[i] = saved;
            return false;
        }
        utf8[i] = saved;
    }
    struct stat st;
    return stat(utf8, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace Platform

bool ErrorThreadInitSignalStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= ALT_STACK_BYTES)
        return true;
    std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    std::size_t bytes = ALT_STACK_BYTES + page;  // one guard page below the stack
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return false;
    mprotect(mem, page, PROT_NONE);
    stack_t st = {};
    st.ss_sp = static_cast<char*>(mem) + page;
    st.ss_size = ALT_STACK_BYTES;
    st.ss_flags = 0;
    if (sigaltstack(&st, nullptr) != 0) {
        munmap(mem, bytes);
        return false;
    }
    if (t_altStack)
        munmap(t_altStack, t_altStackBytes);
    t_altStack = mem;
    t_altStackBytes = bytes;
    return true;
}

void ErrorThreadShutdownSignalStack() {
    if (!t_altStack)
        return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_ONSTACK) &&
        current.ss_sp == static_cast<char*>(t_altStack) + (t_altStackBytes - ALT_STACK_BYTES)) {
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(t_altStack, t_altStackBytes);
    }
    t_altStack = nullptr;
    t_altStackBytes = 0;
}

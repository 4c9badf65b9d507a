// Assertions, fatal errors and fault reports: one report record, one installed
// handler, and the behaviour table that decides how the process goes on.
//
// Assertions and fatal errors raise nothing: the report is built from a
// register snapshot of the reporting code (for assertions the caller's
// position), the handler runs on the reporting thread, and then
//   handler result != 0        -> break with parameter 1
//   assertBehavior 0           -> exit code 1
//   assertBehavior 1 / 2       -> break with parameter 1 / 2
// A break stops in an attached debugger and returns when it continues.
// Without a debugger, parameter 2 ends the process with exit code 1 and
// parameter 1 goes to the system's default handling of SIGTRAP (a core dump).
#include "Core/Basics/Error.h"

#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Basics/Time.h"
#include "Core/Platform/Linux/ErrorLinux.h"

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr u32 MAX_PATH_CHARS = 260;
constexpr int EXCEPTION_LINE = 333;

std::atomic<FErrorReportHandler> s_errorHandler{PlatformDefaultErrorReportHandler};
std::atomic<int> s_assertBehavior{0};
std::atomic<int> s_exceptBehavior{0};
std::atomic<bool> s_breaksDisabled{false};
std::atomic<bool> s_heapFailure{false};
std::atomic<bool> s_started{false};
std::atomic<u32> s_lastReportMs{0};
std::atomic<FErrorHideWindowHook> s_hideWindowHook{nullptr};
wchar s_reportDir[MAX_PATH_CHARS];
wchar s_auxDir[MAX_PATH_CHARS];

thread_local int t_reportDepth;  // reports being raised on this thread

// The one-parameter break of the behaviour table.
void BreakWithParam(int param) {
    if (Platform::IsDebuggerPresent()) {
        Platform::ExecuteBreakpoint(param);
        return;
    }
    if (param == 1)
        Platform::PassToDefaultHandling(SIGTRAP);
    _exit(1);
}

void RaiseReport(u32 kind, const char text[], const char file[], int line, const char extra[],
                 const ErrorThreadContext* callerContext) {
    ErrorDebugBreak();
    if (t_reportDepth > 0)
        _exit(1);  // the handler itself failed: reporting again would recurse
    ++t_reportDepth;

    ErrorThreadContext context;
    Platform::CaptureContext(&context);
    if (callerContext) {
        context.ip = context.regs[16] = callerContext->ip;
        context.sp = context.regs[15] = callerContext->sp;
        context.fp = context.regs[10] = callerContext->fp;
    }
    s_lastReportMs.store(TimeGetMs());

    ErrorExceptionPointers pointers = {};
    pointers.code = ERROR_CODE_BREAKPOINT;
    pointers.context = &context;
    u32 threadId = Platform::CurrentThreadId();
    const wchar* threadName = u"";
    Platform::CErrorReportInfo report(kind, text, file ? file : __FILE__, u32(line), extra, 1, &threadId, &context,
                                      &threadName, &pointers, -1);
    int result = s_errorHandler.load()(report);
    MemSuppressLeakCheck();
    --t_reportDepth;

    if (result != 0) {
        BreakWithParam(1);
        return;
    }
    switch (s_assertBehavior.load()) {
    case 1: BreakWithParam(1); return;
    case 2: BreakWithParam(2); return;
    default: _exit(1);
    }
}

}  // namespace

// ErrorAssertFailed hands the caller's position to its twin: the return
// address, the stack pointer at its entry and the caller's frame pointer,
// taken before any code of the error path has run. It is written in assembly
// under its mangled name, which follows the declaration checked here.
static_assert(std::is_same_v<decltype(&ErrorAssertFailed), void (*)(const char*, const char*, int)>,
              "_Z17ErrorAssertFailedPKcS0_i names void ErrorAssertFailed(const char*, const char*, int)");
extern "C" void ZxErrorAssertFailedAt(const char expr[], const char file[], int line, u64 ip, u64 sp, u64 fp) {
    ErrorAssertFailedAt(expr, file, line, ip, sp, fp);
}
__asm__(
    "\t.pushsection .text\n"
    "\t.globl _Z17ErrorAssertFailedPKcS0_i\n"
    "\t.type _Z17ErrorAssertFailedPKcS0_i, @function\n"
    "\t.p2align 4\n"
    "_Z17ErrorAssertFailedPKcS0_i:\n"
    "\t.cfi_startproc\n"
    "\tmovq (%rsp), %rcx\n"   // ip: where the caller goes on
    "\tmovq %rsp, %r8\n"      // sp at entry
    "\tmovq %rbp, %r9\n"      // the caller's frame pointer
    "\tjmp ZxErrorAssertFailedAt\n"
    "\t.cfi_endproc\n"
    "\t.size _Z17ErrorAssertFailedPKcS0_i, .-_Z17ErrorAssertFailedPKcS0_i\n"
    "\t.popsection\n");

void ErrorAssertFailedAt(const char expr[], const char file[], int line, u64 ip, u64 sp, u64 fp) {
    ErrorThreadContext caller = {};
    caller.ip = ip;
    caller.sp = sp;
    caller.fp = fp;
    RaiseReport(ERROR_KIND_ASSERT, expr, file, line, nullptr, &caller);
}

void ErrorFatal(u32 kind, const char text[], const char file[], int line, const char extra[]) {
    if (kind == ERROR_KIND_HEAP && s_heapFailure.exchange(true)) {
        // A heap report is already under way: end this thread only, without
        // unwinding, rather than report twice.
        syscall(SYS_exit, 1);
    }
    RaiseReport(kind, text, file, line, extra, nullptr);
}

void ErrorFatalPrintf(const char file[], int line, const char format[], ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    StrPrintfV(text, sizeof text, format, args);
    va_end(args);
    ErrorDebugBreak();
    ErrorFatal(ERROR_KIND_FATAL, text, file, line, nullptr);
}

void ErrorSetHandler(FErrorReportHandler handler, int assertBehavior, int exceptBehavior) {
    ASSERTMSG(s_errorHandler.load() == PlatformDefaultErrorReportHandler,
              "s_errorHandler == PlatformDefaultErrorReportHandler");
    ASSERTMSG(assertBehavior >= 0 && assertBehavior < ERROR_ASSERT_BEHAVIORS,
              "assertBehavior < ERROR_ASSERT_BEHAVIORS");
    ASSERTMSG(exceptBehavior >= 0 && exceptBehavior < ERROR_EXCEPT_BEHAVIORS,
              "exceptBehavior < ERROR_EXCEPT_BEHAVIORS");
    s_errorHandler.store(handler);
    s_assertBehavior.store(assertBehavior);
    s_exceptBehavior.store(exceptBehavior);
}

void ErrorDebugBreak() {
    if (s_breaksDisabled.load())
        return;
    if (!Platform::IsDebuggerPresent()) {
        // Nobody would take the break: stop trying for the rest of the process.
        s_breaksDisabled.store(true);
        return;
    }
    Platform::ExecuteBreakpoint(Platform::BREAK_MARK_DEBUG);
}

void ErrorDisableBreaks() { s_breaksDisabled.store(true); }

bool ErrorBreaksAvailable() { return !s_breaksDisabled.load() && Platform::IsDebuggerPresent(); }

void ErrorInstallCrtHandlers() {
    Platform::InstallAbortHandler();
    Platform::InstallTerminateHandler();
}

bool ErrorReportException(const ErrorExceptionPointers& pointers) {
    s_lastReportMs.store(TimeGetMs());
    u32 threadId = Platform::CurrentThreadId();
    const wchar* threadName = u"";
    Platform::CErrorReportInfo report(ERROR_KIND_EXCEPTION, "Exception", __FILE__, EXCEPTION_LINE, nullptr, 1,
                                      &threadId, pointers.context, &threadName, &pointers, -1);
    int result = s_errorHandler.load()(report);
    MemSuppressLeakCheck();
    return !(result == 0 && s_exceptBehavior.load() == 0);
}

int ErrorCallHandler(const IErrorReportInfo& report) { return s_errorHandler.load()(report); }

int ErrorSkipBreakpoint(const ErrorExceptionPointers* pointers) {
    if (pointers && pointers->code == ERROR_CODE_BREAKPOINT &&
        !(pointers->paramCount == 1 && (pointers->params[0] == 1 || pointers->params[0] == 2)))
        return 0;
    if (pointers && pointers->signal == SIGTRAP && pointers->paramCount == 0)
        return 0;
    return 1;
}

void ErrorSetHideEngineWindowHook(FErrorHideWindowHook hook) { s_hideWindowHook.store(hook); }

void ErrorHideEngineWindow() {
    if (FErrorHideWindowHook hook = s_hideWindowHook.load())
        hook();
}

u32 ErrorGetLastReportTime() { return s_lastReportMs.load(); }

int PlatformDefaultErrorReportHandler(const IErrorReportInfo& report) {
    wchar path[MAX_PATH_CHARS + 16];
    StrCopy(path, s_reportDir, MAX_PATH_CHARS);
    u32 len = 0;
    while (path[len])
        ++len;
    if (len && path[len - 1] != u'/' && path[len - 1] != u'\\')
        path[len++] = u'/';
    StrCopy(path + len, u"Zentorix.log", u32(arrsize(path)) - len);
    char pathUtf8[MAX_PATH_CHARS * 3 + 48];
    if (!StrWideToUtf8(pathUtf8, path, sizeof pathUtf8, STR_UTF_SYSTEM))
        return 0;
    int fd = open(pathUtf8, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;

    char program[4096];
    const char* name = "";
    if (Platform::GetProgramPath(program, sizeof program)) {
        name = program;
        for (const char* p = program; *p; ++p)
            if (*p == '/' || *p == '\\')
                name = p + 1;
    }
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);

    char record[1024];
    const char* extra = report.GetExtraInfo();
    int n = StrPrintf(record, sizeof record,
                     "App: %s\r\nFatal error (%u): %s\r\nWhen: %d/%d/%d %02d:%02d:%02d\r\nFile: %s(%u)\r\n%s\r\n", name,
                     report.GetKind(), report.GetText() ? report.GetText() : "", local.tm_mon + 1, local.tm_mday,
                     local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                     report.GetFile() ? report.GetFile() : "", report.GetLine(), extra ? extra : "");
    if (n > 0) {
        std::size_t bytes = std::strlen(record);
        // One write per record: records of concurrent reports do not interleave.
        ssize_t written = write(fd, record, bytes);
        (void)written;
    }
    close(fd);
    return 0;
}

void ErrorStartup() {
    if (s_started.exchange(true))
        return;
    tzset();  // the default handler reads the local time inside a fault
    Platform::InstallFaultHandlers();
    ErrorThreadInitSignalStack();
    ErrorInstallCrtHandlers();
    MemHeapCreate();
    // Registered first, so it runs after every later exit-time handler.
    std::atexit(MemHeapShutdown);

    char program[4096];
    wchar dir[MAX_PATH_CHARS];
    dir[0] = 0;
    if (Platform::GetProgramPath(program, sizeof program)) {
        char* slash = std::strrchr(program, '/');
        if (slash)
            *(slash == program ? slash + 1 : slash) = 0;
        if (!StrUtf8ToWide(dir, program, MAX_PATH_CHARS, STR_UTF_SYSTEM))
            dir[0] = 0;
    }
    StrCopy(s_reportDir, dir, MAX_PATH_CHARS);
    StrCopy(s_auxDir, dir, MAX_PATH_CHARS);
}

bool ErrorReinstallHandlers() {
    bool ok = Platform::InstallFaultHandlers();
    ok = Platform::InstallAbortHandler() && ok;
    Platform::InstallTerminateHandler();
    return ok;
}

void ErrorGetReportDir(u32 chars, wchar* dest) { StrCopy(dest, s_reportDir, chars); }
void ErrorGetAuxDir(u32 chars, wchar* dest) { StrCopy(dest, s_auxDir, chars); }

static bool SetDir(wchar* dir, const wchar* path) {
    wchar full[MAX_PATH_CHARS];
    if (!path || !Platform::FullPath(path, full, MAX_PATH_CHARS))
        return false;
    if (!Platform::CreateDirectories(full))
        return false;
    StrCopy(dir, full, MAX_PATH_CHARS);
    return true;
}

bool ErrorSetReportDir(const wchar* path) { return SetDir(s_reportDir, path); }
bool ErrorSetAuxDir(const wchar* path) { return SetDir(s_auxDir, path); }

// Assertions, fatal errors and the error report handed to the installed handler.
#pragma once

#include "Core/Basics/Types.h"

enum EErrorKind : u32 {
    ERROR_KIND_ASSERT    = 0,
    ERROR_KIND_DEADLOCK  = 1,
    ERROR_KIND_EXCEPTION = 2,
    ERROR_KIND_FATAL     = 3,
    ERROR_KIND_HANDLE    = 4,
    ERROR_KIND_HEAP      = 5,
};

constexpr int ERROR_ASSERT_BEHAVIORS = 3;
constexpr int ERROR_EXCEPT_BEHAVIORS = 2;

// The processor context of a reported thread, as far as Linux gives it.
// regs holds the general registers in the kernel's signal-context order
// (r8..r15, rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip, eflags); ip, sp and fp
// repeat the three that locate the reported position.
struct ErrorThreadContext {
    u64 ip;
    u64 sp;
    u64 fp;
    u64 regs[18];
};

// Exception codes carried in ErrorExceptionPointers::code.
constexpr u32 ERROR_CODE_BREAKPOINT = 0x80000003;  // a breakpoint (assertion reports, int3)
constexpr u32 ERROR_CODE_ABORT      = 0x40000015;  // abort()

// The fault being reported: for signals the signal number, its si_code, the
// fault address and the kernel's siginfo_t / ucontext_t; for reports raised by
// the error path itself (assertions, fatal errors) a breakpoint record whose
// context is the report's context and whose signal is 0.
struct ErrorExceptionPointers {
    u32 code;          // ERROR_CODE_BREAKPOINT, ERROR_CODE_ABORT, or 0 for other signals
    u32 paramCount;    // 0, or 1 for the breaks the error path raises itself
    u64 params[1];
    int signal;        // 0 when not a signal
    int signalCode;    // siginfo_t::si_code
    u64 faultAddress;  // siginfo_t::si_addr
    const void* siginfo;   // const siginfo_t*, or null
    const void* ucontext;  // const ucontext_t*, or null
    const ErrorThreadContext* context;
};

class IErrorReportInfo {
public:
    virtual u32 GetKind() const = 0;
    virtual const char* GetText() const = 0;
    virtual const char* GetFile() const = 0;
    virtual u32 GetLine() const = 0;
    virtual const char* GetExtraInfo() const = 0;
    virtual const ErrorExceptionPointers* GetExceptionPointers() const = 0;
    virtual u32 GetThreadCount() const = 0;
    virtual const wchar* GetThreadName(u32 index) const = 0;
    virtual bool IsHungThread(u32 index) const = 0;
    virtual u32 GetThreadId(u32 index) const = 0;
    virtual const ErrorThreadContext* GetThreadContextRecord(u32 index) const = 0;
protected:
    ~IErrorReportInfo() = default;
};

// The report handler: 0 lets the configured behaviour follow, any other
// value asks for a debugger break.
typedef int (*FErrorReportHandler)(const IErrorReportInfo& report);

// Reports raise nothing: the handler runs on the reporting thread (for fault
// signals on the thread's alternate signal stack), then
//   assertion / fatal (kinds 0, 3, 4, 5): handler != 0 or assertBehavior 1 -> break
//     with parameter 1; assertBehavior 2 -> break with parameter 2; else exit code 1.
//     A break stops in an attached debugger and the call returns when it goes on;
//     without one, parameter 2 ends the process with exit code 1 and parameter 1
//     passes SIGTRAP to the system's default action (a core dump).
//   fault signal (kind 2): handler 0 and exceptBehavior 0 -> exit code 1; else the
//     default action of the signal (abort: exit code 3 instead).
// ErrorSetHandler installs once; behaviours outside 0..2 / 0..1 (negative ones
// included) are assertion failures.
[[gnu::noinline]] void ErrorAssertFailed(const char expr[], const char file[], int line);
void ErrorFatal(u32 kind, const char text[], const char file[], int line, const char extra[]);
void ErrorFatalPrintf(const char file[], int line, const char format[], ...);
void ErrorSetHandler(FErrorReportHandler handler, int assertBehavior, int exceptBehavior);
void ErrorDebugBreak();
bool ErrorBreaksAvailable();
void ErrorInstallCrtHandlers();
int  PlatformDefaultErrorReportHandler(const IErrorReportInfo& report);

// Twin of ErrorAssertFailed with the caller's position given explicitly
// (instruction after the call, stack pointer at entry, caller's frame pointer).
[[gnu::noinline]] void ErrorAssertFailedAt(const char expr[], const char file[], int line, u64 ip, u64 sp,
                                           u64 fp);

// The two steps of the fault filter that the event scheduler puts around a
// context step: ErrorSkipBreakpoint returns 0 for a plain breakpoint (execution
// continues; on Linux the instruction pointer already lies past the int3) and 1
// for anything else; ErrorHideEngineWindow hides a topmost engine window of this
// process through the hook the window layer installs (nothing without one).
int  ErrorSkipBreakpoint(const ErrorExceptionPointers* pointers);
void ErrorHideEngineWindow();
typedef void (*FErrorHideWindowHook)();
void ErrorSetHideEngineWindowHook(FErrorHideWindowHook hook);
constexpr char ERROR_ENGINE_WINDOW_CLASS[] = "Zentorix_Dx_Window_Class";

// The deadlock report over `count` watched threads (ids and names; the
// calling thread must not be one of them): each thread is held while its
// register snapshot is taken, then all go on and the handler gets a kind-1
// report, "Deadlock" when hungIndex names a thread, else "Check Deadlock" (the
// process goes on). With a hung thread, that thread then reports the hang as a
// fault on its own stack and the process ends with exit code 1.
void ErrorReportDeadlockThreads(u32 count, const u32* threadIds, const wchar* const* threadNames, int hungIndex);

// Millisecond time of the last report (the deadlock watchdog waits after it).
u32  ErrorGetLastReportTime();

void ErrorGetReportDir(u32 chars, wchar* dest);
void ErrorGetAuxDir(u32 chars, wchar* dest);
bool ErrorSetReportDir(const wchar* path);
bool ErrorSetAuxDir(const wchar* path);

// Explicit start of the error module (replaces the load-time initialiser):
// installs the fault-signal handlers and the C++ run-time hooks, gives the
// calling thread its alternate signal stack, creates the heap and sets both base
// directories to the folder of the program's own file. Repeat calls do nothing.
void ErrorStartup();

// Puts the fault-signal handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP) back in place, e.g. after a library installed its own. True when all
// were installed.
bool ErrorReinstallHandlers();

// Every thread needs an alternate signal stack so that a stack overflow can
// still be reported. The main thread gets one at ErrorStartup; the thread layer
// calls these at the start and end of every thread it runs. Init is a no-op when
// the thread already has one; Shutdown frees only a stack Init allocated.
bool ErrorThreadInitSignalStack();
void ErrorThreadShutdownSignalStack();

#define ASSERT(expr) \
    do { if (!(expr)) ErrorAssertFailed(#expr, __FILE__, __LINE__); } while (0)
#define ASSERTMSG(expr, text) \
    do { if (!(expr)) ErrorAssertFailed(text, __FILE__, __LINE__); } while (0)
#define FATAL(...) ErrorFatalPrintf(__FILE__, __LINE__, __VA_ARGS__)
#define NO_DEFAULT_CASE(var) \
    default: ErrorAssertFailed("No valid case for switch variable '" #var "'", __FILE__, __LINE__); break

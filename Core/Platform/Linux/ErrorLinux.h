// Linux side of the error path: fault signals, alternate signal stacks,
// register snapshots, debugger detection and the file-system helpers the
// report files need. Internal to Core.
#pragma once

#include "Core/Basics/Error.h"

namespace Platform {

// The report record handed to the installed handler. Built on the reporting
// thread's stack; every array has threadCount entries.
class CErrorReportInfo final : public IErrorReportInfo {
public:
    CErrorReportInfo(u32 kind, const char* text, const char* file, u32 line, const char* extra,
                     u32 threadCount, const u32* threadIds, const ErrorThreadContext* contexts,
                     const wchar* const* threadNames, const ErrorExceptionPointers* pointers, int hungIndex)
        : m_kind(kind), m_text(text), m_file(file), m_line(line), m_extra(extra), m_threadCount(threadCount),
          m_threadIds(threadIds), m_contexts(contexts), m_threadNames(threadNames), m_pointers(pointers),
          m_hungIndex(hungIndex) {}

    u32 GetKind() const override { return m_kind; }
    const char* GetText() const override { return m_text; }
    const char* GetFile() const override { return m_file; }
    u32 GetLine() const override { return m_line; }
    const char* GetExtraInfo() const override { return m_extra; }
    const ErrorExceptionPointers* GetExceptionPointers() const override { return m_pointers; }
    u32 GetThreadCount() const override { return m_threadCount; }
    const wchar* GetThreadName(u32 index) const override;
    bool IsHungThread(u32 index) const override { return m_hungIndex >= 0 && index == u32(m_hungIndex); }
    u32 GetThreadId(u32 index) const override;
    const ErrorThreadContext* GetThreadContextRecord(u32 index) const override;

private:
    u32 m_kind;
    const char* m_text;
    const char* m_file;
    u32 m_line;
    const char* m_extra;
    u32 m_threadCount;
    const u32* m_threadIds;
    const ErrorThreadContext* m_contexts;
    const wchar* const* m_threadNames;
    const ErrorExceptionPointers* m_pointers;
    int m_hungIndex;
};

// True when a tracer (debugger) is attached: TracerPid in /proc/self/status.
// Async-signal-safe.
bool IsDebuggerPresent();

u32  CurrentThreadId();

// Register snapshot from a signal's ucontext_t, or of the calling code.
void ContextFromUcontext(const void* ucontext, ErrorThreadContext* out);
void CaptureContext(ErrorThreadContext* out);

// Executes one int3. `mark` tells the fault handler whose breakpoint it is
// when no debugger swallowed it: BREAK_MARK_DEBUG for ErrorDebugBreak, 1 or 2
// for the one-parameter breaks of the behaviour table.
constexpr int BREAK_MARK_DEBUG = -1;
void ExecuteBreakpoint(int mark);

// Restores the default action of `sig` and raises it: the system's own
// handling (a core dump for the fault signals). Returns only if the signal
// was ignored.
void PassToDefaultHandling(int sig);

bool InstallFaultHandlers();   // SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP; SIGXFSZ ignored
bool InstallAbortHandler();    // SIGABRT
// The signal (SIGRTMIN + 7) that captures watched threads for a deadlock report.
bool InstallDeadlockCaptureHandler();
void InstallTerminateHandler();

// Full path of the program file (UTF-8); 0 on failure.
u32  GetProgramPath(char* dest, u32 bytes);

// Lexical full path of a wide path (either separator) against the current
// directory; false when it does not fit in `chars`, and for a relative path
// when the current directory's name is not UTF-8 (its wide form would name
// another folder: U+FFFD in place of the bad bytes).
bool FullPath(const wchar* src, wchar* dest, u32 chars);
// The current directory as wide text: its length, or 0 when it cannot be
// read, does not fit in `chars`, or its name is not UTF-8 (*notUtf8 set).
u32  CurrentDir(wchar* dest, u32 chars, bool* notUtf8 = nullptr);
// Creates a directory and its missing parents.
bool CreateDirectories(const wchar* path);

}  // namespace Platform

// Called by the fault handler; defined by the portable error code.
// Reports kind 2 for the fault and returns true when the fault is to be passed
// on to the system's default handling, false when the process is to end with
// exit code 1.
bool ErrorReportException(const ErrorExceptionPointers& pointers);
// Calls the installed report handler and returns its result.
int ErrorCallHandler(const IErrorReportInfo& report);
// A breakpoint of ErrorDebugBreak reached the fault handler: no debugger took it.
void ErrorDisableBreaks();

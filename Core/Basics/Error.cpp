// Provisional error path: reports go to the installed handler, then the
// process ends with exit code 1.
#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {
class CReport final : public IErrorReportInfo {
public:
    u32 kind; const char* text; const char* file; u32 line; const char* extra;
    u32 GetKind() const override { return kind; }
    const char* GetText() const override { return text; }
    const char* GetFile() const override { return file; }
    u32 GetLine() const override { return line; }
    const char* GetExtraInfo() const override { return extra; }
    const ErrorExceptionPointers* GetExceptionPointers() const override { return nullptr; }
    u32 GetThreadCount() const override { return 0; }
    const wchar* GetThreadName(u32) const override { return u""; }
    bool IsHungThread(u32) const override { return false; }
    u32 GetThreadId(u32) const override { return 0; }
    const ErrorThreadContext* GetThreadContextRecord(u32) const override { return nullptr; }
};
FErrorReportHandler s_errorHandler = PlatformDefaultErrorReportHandler;
}

void ErrorFatal(u32 kind, const char text[], const char file[], int line, const char extra[]) {
    CReport r;
    r.kind = kind; r.text = text; r.file = file ? file : __FILE__; r.line = u32(line); r.extra = extra;
    s_errorHandler(r);
    MemSuppressLeakCheck();
    _exit(1);
}

void ErrorAssertFailed(const char expr[], const char file[], int line) {
    ErrorFatal(ERROR_KIND_ASSERT, expr, file, line, nullptr);
}

void ErrorFatalPrintf(const char file[], int line, const char format[], ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ErrorFatal(ERROR_KIND_FATAL, text, file, line, nullptr);
}

void ErrorSetHandler(FErrorReportHandler handler, int, int) { s_errorHandler = handler; }
void ErrorDebugBreak() {}
bool ErrorBreaksAvailable() { return false; }
void ErrorInstallCrtHandlers() {}
int PlatformDefaultErrorReportHandler(const IErrorReportInfo&) { return 0; }
void ErrorStartup() {}
void ErrorGetReportDir(u32 chars, wchar* dest) { if (chars) dest[0] = 0; }
void ErrorGetAuxDir(u32 chars, wchar* dest) { if (chars) dest[0] = 0; }
bool ErrorSetReportDir(const wchar*) { return false; }
bool ErrorSetAuxDir(const wchar*) { return false; }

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
struct ErrorThreadContext {
    u64 ip;
    u64 sp;
    u64 fp;
    u64 regs[18];
};

struct ErrorExceptionPointers;  // signal information of the fault being handled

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

typedef int (*FErrorReportHandler)(const IErrorReportInfo& report);

[[gnu::noinline]] void ErrorAssertFailed(const char expr[], const char file[], int line);
void ErrorFatal(u32 kind, const char text[], const char file[], int line, const char extra[]);
void ErrorFatalPrintf(const char file[], int line, const char format[], ...);
void ErrorSetHandler(FErrorReportHandler handler, int assertBehavior, int exceptBehavior);
void ErrorDebugBreak();
bool ErrorBreaksAvailable();
void ErrorInstallCrtHandlers();
int  PlatformDefaultErrorReportHandler(const IErrorReportInfo& report);

void ErrorGetReportDir(u32 chars, wchar* dest);
void ErrorGetAuxDir(u32 chars, wchar* dest);
bool ErrorSetReportDir(const wchar* path);
bool ErrorSetAuxDir(const wchar* path);

// Explicit start of the error module (replaces the load-time initialiser).
void ErrorStartup();

#define ASSERT(expr) \
    do { if (!(expr)) ErrorAssertFailed(#expr, __FILE__, __LINE__); } while (0)
#define ASSERTMSG(expr, text) \
    do { if (!(expr)) ErrorAssertFailed(text, __FILE__, __LINE__); } while (0)
#define FATAL(...) ErrorFatalPrintf(__FILE__, __LINE__, __VA_ARGS__)
#define NO_DEFAULT_CASE(var) \
    default: ErrorAssertFailed("No valid case for switch variable '" #var "'", __FILE__, __LINE__); break

// Asynchronous disk files. Every request (read, write, signal, flush) is an
// operation queued on the file's I/O-completion object and served by the file
// pool: a worker runs the transfer (pread/pwrite) and then its completion.
// Operations retire in issue order; signals and flushes complete once every
// earlier operation of the file has retired.
//
// Transfers the system refuses for lack of resources are cut into pieces of
// at most 4 MB and retried, by the issuing thread or by the retry thread
// "FilePendingThread". Linux does not refuse transfers that way; the path is
// driven in tests through FileAsyncSetFaultHookForTest.
//
// Start-up: FileAsyncStartup() once after PlatformInit() installs the
// platform hooks (the retry thread starts with the pools; PlatformShutdown
// waits for outstanding transfers, then stops the retry thread). Opening a
// file makes the same call, so a program that forgets it still shuts down in
// order.
#pragma once

#include "Core/Basics/FileError.h"  // FILE_ERROR_*
#include "Core/Basics/Types.h"

// Open flags.
constexpr u32 FILE_OPEN_READ = 1;
constexpr u32 FILE_OPEN_WRITE = 2;
constexpr u32 FILE_OPEN_SHARED = 4;  // others may read

// Open modes.
constexpr u32 FILE_OPEN_CREATE_NEW = 0;
constexpr u32 FILE_OPEN_CREATE_ALWAYS = 1;
constexpr u32 FILE_OPEN_EXISTING = 2;
constexpr u32 FILE_OPEN_ALWAYS = 3;
constexpr u32 FILE_OPEN_MODES = 4;

constexpr u64 FILE_SIZE_KEEP = ~0ull;  // "all ones": leave the size as it is

// A transfer that ended before all its bytes were moved: the file was
// truncated under it, it ran past the end of the file, or the system refused
// it (a full disk, a file-size limit, a device error; the log says which).
constexpr u32 FILE_IO_ERROR_SHORT = 0x10000;
// A transfer that was not run: the file was closed first, or shut-down
// cancelled it.
constexpr u32 FILE_IO_ERROR_CANCELLED = 0x10001;
// A flush whose data the system could not confirm on disk.
constexpr u32 FILE_IO_ERROR_FLUSH = 0x10002;

class IFileAsync;

// Completion calls, on file-pool workers. The base does nothing, so a notify
// object overrides what it needs; bytes is the byte count of the whole
// request. A transfer that failed (FILE_IO_ERROR_SHORT or
// FILE_IO_ERROR_CANCELLED) is told through OnFailed first; OnRead or OnWrite
// then follow as the end of the request, whose buffer is then not valid. A
// flush that failed (FILE_IO_ERROR_FLUSH) is told the same way before OnFlush.
// Notify objects must not block.
class IFileNotify {
public:
    virtual void OnRead(IFileAsync* file, u32 ioId, u64 offset, u32 bytes, void* buffer);
    virtual void OnWrite(IFileAsync* file, u32 ioId, u64 offset, u32 bytes, void* buffer);
    virtual void OnFlush(IFileAsync* file, u32 ioId, u64 size);
    virtual void OnSignal(IFileAsync* file, u32 ioId);
    virtual void OnFailed(IFileAsync* file, u32 ioId, u64 offset, u32 bytes, u32 error);

protected:
    ~IFileNotify() = default;
};

class IFileAsync {
public:
    virtual u64 GetTime() = 0;
    virtual void SetTime(u64 time) = 0;
    virtual void CloseWithSize(u64 size) = 0;
    virtual void Close() = 0;
    // Blocking transfers; true when every byte was moved.
    virtual bool Read(u64 offset, u32 bytes, void* buffer) = 0;
    virtual bool Write(u64 offset, u32 bytes, const void* buffer) = 0;
    virtual void ReadAsync(u64 offset, u32 bytes, void* buffer, IFileNotify* notify, u32* ioIdOut) = 0;
    virtual void WriteAsync(u64 offset, u32 bytes, const void* buffer, IFileNotify* notify, u32* ioIdOut) = 0;
    virtual void Signal(IFileNotify* notify, u32* ioIdOut) = 0;
    virtual void FlushWithSize(u64 size, IFileNotify* notify, u32* ioIdOut) = 0;
    virtual void Flush(IFileNotify* notify, u32* ioIdOut) = 0;
    virtual bool Wait(u32 ioId, u32 timeoutMs) = 0;

protected:
    ~IFileAsync() = default;
};

// Opens a disk file (path UTF-16, relative to the current directory or
// full). error (may be null) receives a Core file error code, size (may be
// null) the file's size. Null on failure.
IFileAsync* FileAsyncOpen(const wchar* path, u32 accessFlags, u32 mode, int* error, u64* size);
// The same for Core's own file code, which has already made the path full
// (fullPath, the file's name) and converted it for the system (sysPath).
IFileAsync* FileAsyncOpenSystemPath(const wchar* fullPath, const char* sysPath, u32 accessFlags, u32 mode,
                                    int* error, u64* size);

// Installs the platform hooks of this module (repeat calls do nothing but
// reinstall them).
void FileAsyncStartup();

// The two shut-down steps PlatformShutdown runs through its hooks.
void FileAsyncShutdown();
void FileAsyncStopRetryThread();

// Open asynchronous files (on the open-file list).
u32 FileAsyncGetOpenCount();

// ---------------------------------------------------------------------------
// Test hooks

enum EFileFaultStage : u32 {
    FILE_FAULT_ISSUE = 0,     // a transfer is about to be issued: nonzero refuses it for lack of resources
    FILE_FAULT_TRANSFER = 1,  // a worker is about to run the system call: nonzero cuts it short (FileFaultCut)
    FILE_FAULT_FLUSH = 2,     // a flush reached the disk (offset: its size argument): nonzero makes it fail
};
// The TRANSFER-stage result that lets a transfer move only `bytes` bytes
// (0: none) and end as FILE_IO_ERROR_SHORT; 0 runs it whole.
constexpr u32 FileFaultCut(u32 bytes) { return bytes + 1; }
// isWrite: 0 read, 1 write.
typedef u32 (*FFileFaultHook)(u32 stage, u32 isWrite, u64 offset, u32 bytes);
void FileAsyncSetFaultHookForTest(FFileFaultHook hook);
// The shut-down wait gives up after this many milliseconds (10,000 by default).
void FileAsyncSetShutdownWaitForTest(u32 ms);

// Sections:
// [SECTION] The notify base
// [SECTION] Operation records
// [SECTION] CFileAsync
// [SECTION] Own files and the retry thread
// [SECTION] Interface
#include "Core/Common/FileAsync.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/Time.h"
#include "Core/Collections/List.h"
#include "Core/Common/Env.h"
#include "Core/Common/IoConn.h"
#include "Core/Common/Platform.h"
#include "Core/Common/Sync.h"
#include "Core/Common/Thread.h"
#include "Core/Common/ThreadPool.h"
#include "Core/Platform/Linux/FileLinux.h"

// [SECTION] The notify base
// The notify base: every call does nothing.

void IFileNotify::OnRead(IFileAsync*, u32, u64, u32, void*) {}
void IFileNotify::OnWrite(IFileAsync*, u32, u64, u32, void*) {}
void IFileNotify::OnFlush(IFileAsync*, u32, u64) {}
void IFileNotify::OnSignal(IFileAsync*, u32) {}
void IFileNotify::OnFailed(IFileAsync*, u32, u64, u32, u32) {}

// [SECTION] Operation records
namespace Platform {

constexpr u32 FILE_SPLIT_BYTES = 4194304;  // 4 MB: the most one call moves after a refusal
constexpr u32 FILE_MAX_WAIT_EVENTS = 64;
constexpr u32 FILE_RETRY_SLEEP_MS = 10;
constexpr u32 FILE_SHUTDOWN_STEP_MS = 10;
constexpr u32 FILE_OPEN_WAIT_ROUNDS = 4;

struct IoFileOp {
    enum : u32 {
        TYPE_READ = 0,
        TYPE_WRITE = 1,
        TYPE_QUEUED_READ = 2,
        TYPE_QUEUED_WRITE = 3,
        TYPE_SIGNAL = 4,
        TYPE_FLUSH = 5,
    };

    IoOp io;  // first: the queue holds IoOp pointers
    u32 type;
    IFileNotify* notify;
    u64 offset;        // transfers: file offset; flushes: the size to give the file
    u32 bytes;         // the whole request
    void* buffer;
    IoFileOp* request; // split: the request points to itself, each piece to the request
    u32 pieces;        // pieces of the request not yet completed
    u32 transfer;      // bytes of this operation's own system call

    // The system-call side.
    u32 run;           // posted to a worker for its system call
    u32 retry;         // queued again after a refusal
    u32 cancel;        // complete without a system call
    u32 failed;        // request: the first failure of itself or a piece
    u32* syncResult;   // blocking request: failure code for the waiting caller
};

class CFileAsync;

}  // namespace Platform

using Platform::CFileAsync;
using Platform::IoFileOp;
using Platform::IoOp;

namespace {

CCritSect s_fileLock;  // the open-file list and the retry list
CCritSect s_retryLock;  // the retry thread's start and stop
IThread* s_retryThread = nullptr;  // under s_retryLock
std::atomic<u32> s_outstanding{0};  // signals and flushes not yet completed, completions running
std::atomic<FFileFaultHook> s_faultHook{nullptr};
std::atomic<u32> s_shutdownWaitMs{10000};
std::atomic<u32> s_cancelQueued{0};

TList<CFileAsync>& OpenList();
TList<CFileAsync>& PendingList();
// Closed files whose descriptor (and so its share lock) lives on until their
// queued transfers are past it (under s_fileLock).
TList<CFileAsync>& DrainingList();

void WakeRetryThread();
void EnsureRetryThread();

}  // namespace

// [SECTION] CFileAsync
namespace Platform {

class CFileAsync final : public CIoConn, public IFileAsync {
public:
    CFileAsync(int fd, u32 accessFlags, const wchar* path, u64 time, u64 dev, u64 ino)
        : CIoConn(fd), m_accessFlags(accessFlags), m_time(time), m_dev(dev), m_ino(ino) {
        StrCopy(m_path, path, PATH_MAX_CHARS);
    }

    TLink<CFileAsync> m_pendingLink;
    TLink<CFileAsync> m_openLink;
    u32 m_accessFlags;
    wchar m_path[PATH_MAX_CHARS];
    u32 m_open = 1;
    u64 m_time;
    u32 m_flushCount = 0;
    u32 m_fdOpen = 1;   // the descriptor is open
    u32 m_fdUsers = 0;  // queued transfers and flushes that still need it (under the file's lock)
    u32 m_draining = 0; // on the draining list (under s_fileLock)
    u64 m_dev;          // the file's identity, for opens that meet a closed file's descriptor
    u64 m_ino;

    // IFileAsync
    u64 GetTime() override {
        Lock();
        u64 time = m_time;
        Unlock();
        return time;
    }

    void SetTime(u64 time) override {
        Lock();
        ASSERTMSG(IsOpen(), "m_open");
        ASSERTMSG(m_fdOpen && GetHandle() >= 0, "GetHandle() != INVALID_HANDLE_VALUE");
        timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = FileTimeToTimespec(time);
        if (futimens(GetHandle(), times) != 0)
            LogPrintf(LOG_ERROR, u"SetFileTime(%s) failed %#x", m_path, unsigned(errno));
        m_time = time;
        Unlock();
    }

    void CloseWithSize(u64 size) override {
        Lock();
        ASSERTMSG(IsOpen(), "m_open");
        __atomic_store_n(&m_open, 0u, __ATOMIC_RELEASE);
        if (size != FILE_SIZE_KEEP && size <= u64(INT64_MAX))
            (void)!ftruncate(GetHandle(), off_t(size));
        // Transfers still queued find the file closed, but the descriptor
        // stays theirs until they are past it (a number reused by another
        // open would send them to another file).
        // A closed file whose descriptor still serves queued transfers is
        // draining: an open of the same file waits for it (its share lock
        // goes with the descriptor). Either way the file stays on a list
        // until its descriptor is gone.
        const bool draining = m_fdUsers != 0;
        if (!draining)
            CloseFd();
        {
            CCritSectLock lock(s_fileLock);
            OpenList().Unlink(this);
            if (draining) {
                m_draining = 1;
                DrainingList().LinkTail(this);
            }
        }
        Unlock();
        ReleaseIo();
    }

    void Close() override { CloseWithSize(FILE_SIZE_KEEP); }

    bool Read(u64 offset, u32 bytes, void* buffer) override { return Blocking(IoFileOp::TYPE_READ, offset, bytes, buffer); }

    bool Write(u64 offset, u32 bytes, const void* buffer) override {
        return Blocking(IoFileOp::TYPE_WRITE, offset, bytes, const_cast<void*>(buffer));
    }

    void ReadAsync(u64 offset, u32 bytes, void* buffer, IFileNotify* notify, u32* ioIdOut) override {
        Async(IoFileOp::TYPE_READ, offset, bytes, buffer, notify, ioIdOut);
    }

    void WriteAsync(u64 offset, u32 bytes, const void* buffer, IFileNotify* notify, u32* ioIdOut) override {
        Async(IoFileOp::TYPE_WRITE, offset, bytes, const_cast<void*>(buffer), notify, ioIdOut);
    }

    void Signal(IFileNotify* notify, u32* ioIdOut) override { Marker(IoFileOp::TYPE_SIGNAL, FILE_SIZE_KEEP, notify, ioIdOut); }

    void FlushWithSize(u64 size, IFileNotify* notify, u32* ioIdOut) override {
        Marker(IoFileOp::TYPE_FLUSH, size, notify, ioIdOut);
    }

    void Flush(IFileNotify* notify, u32* ioIdOut) override { FlushWithSize(FILE_SIZE_KEEP, notify, ioIdOut); }

    bool Wait(u32 ioId, u32 timeoutMs) override {
        ASSERT(ioId);
        ASSERT_CAN_WAIT();
        if (IsIoIdRetired(ioId))
            return true;
        if (!timeoutMs)
            return false;
        Lock();
        IoOp* found = nullptr;
        for (IoOp* op = FirstOp(); op; op = NextOp(op)) {
            if (op->ioId == ioId) {
                found = op;
                break;
            }
        }
        if (!found) {
            Unlock();
            return true;  // retired meanwhile
        }
        if (!found->doneEvent)
            found->doneEvent = CSharedEvent::Create(false, false);
        CSharedEvent* done = found->doneEvent->Duplicate();
        Unlock();
        bool signalled = done->Wait(timeoutMs);
        done->Close();
        return signalled;
    }

    bool IsOpen() const { return __atomic_load_n(&m_open, __ATOMIC_ACQUIRE) != 0; }

    // Issues every transfer queued again after a refusal, in queue order,
    // up to the first that is refused again (then *again is set).
    void IssueRetries(bool* again) {
        Lock();
        for (IoOp* op = FirstOp(); op; op = NextOp(op)) {
            IoFileOp* fop = reinterpret_cast<IoFileOp*>(op);
            if (!fop->retry)
                continue;
            if (!IssueOne(fop)) {
                *again = true;
                break;
            }
        }
        Unlock();
    }

    // Shut-down: every transfer still queued for a retry completes as cancelled.
    void CancelRetries() {
        Lock();
        for (IoOp* op = FirstOp(); op; op = NextOp(op)) {
            IoFileOp* fop = reinterpret_cast<IoFileOp*>(op);
            if (fop->retry) {
                fop->cancel = 1;
                IssueOne(fop);
            }
        }
        Unlock();
    }

    // Puts the file on the retry list (holding it while there) and wakes
    // the retry thread. No lock of the file may be held.
    void AppendRetry() {
        {
            CCritSectLock lock(s_fileLock);
            if (!m_pendingLink.IsLinked()) {
                AddIo();
                PendingList().LinkTail(this);
            }
        }
        EnsureRetryThread();
        WakeRetryThread();
    }

protected:
    u32 OnComplete(IoOp* iop, u32 bytes) override;

    void Delete() override {
        if (IsOpen()) {
            __atomic_store_n(&m_open, 0u, __ATOMIC_RELEASE);
            CCritSectLock lock(s_fileLock);
            OpenList().Unlink(this);
        }
        CloseFd();
        PerfDecrement(PERF_FILES_ALIVE);
        {
            CCritSectLock lock(s_fileLock);
            m_pendingLink.Unlink();
            m_openLink.Unlink();
        }
        this->~CFileAsync();
        MemFree(this);
    }

private:
    ~CFileAsync() override {
        // Operations still linked belong to nobody now.
        while (IoOp* op = FirstOp())
            op->link.Unlink();
    }

    void CloseFd() {
        if (m_fdOpen) {
            m_fdOpen = 0;
            close(GetHandle());
            CCritSectLock lock(s_fileLock);
            if (m_draining) {
                m_draining = 0;
                DrainingList().Unlink(this);
            }
        }
    }

    static IoFileOp* NewOp(u32 type) {
        IoFileOp* op = static_cast<IoFileOp*>(MEMALLOCZ(sizeof(IoFileOp)));
        op->type = type;
        return op;
    }

    static IoFileOp* NewTransfer(u32 type, u64 offset, u32 bytes, void* buffer, IFileNotify* notify) {
        IoFileOp* op = NewOp(type);
        IoOpInit(&op->io, u32(offset), u32(offset >> 32), true, nullptr);
        op->notify = notify;
        op->offset = offset;
        op->bytes = bytes;
        op->buffer = buffer;
        op->transfer = bytes;
        return op;
    }

    static bool IsWrite(const IoFileOp* op) {
        return op->type == IoFileOp::TYPE_WRITE || op->type == IoFileOp::TYPE_QUEUED_WRITE;
    }

    // Never lost: while the file pool stops (or is gone) the pool layer
    // keeps the packet for the end of the shut-down or the next pool.
    void Post(IoFileOp* op) {
        if (!ThreadPoolGet(THREAD_POOL_FILE))
            PlatformStartAsync();
        ThreadPoolPostTo(THREAD_POOL_FILE, this, &op->io, 0);
    }

    // One system call's worth: false when the transfer was refused for lack
    // of resources (the operation is left as it was).
    bool IssueOne(IoFileOp* op) {
        bool write = IsWrite(op);
        if (!op->cancel) {
            FFileFaultHook hook = s_faultHook.load();
            if (hook && hook(FILE_FAULT_ISSUE, write ? 1 : 0, op->offset, op->transfer)) {
                if (!s_cancelQueued.load())
                    return false;
                op->cancel = 1;  // shutting down: no more retries
            }
        }
        op->type = write ? IoFileOp::TYPE_WRITE : IoFileOp::TYPE_READ;
        op->retry = 0;
        op->run = 1;
        Post(op);
        return true;
    }

    static void WaitEvents(CSharedEvent** events, u32* count) {
        for (u32 i = 0; i < *count; ++i) {
            events[i]->Wait(SYNC_INFINITE);
            events[i]->Close();
        }
        *count = 0;
    }

    // Issues a transfer; a refusal cuts it into pieces and retries.
    // *wantRetry tells the caller to put the file on the retry list once it
    // holds no lock of the file.
    void Issue(IoFileOp* op, bool* wantRetry) {
        if (IssueOne(op))
            return;
        SplitIssue(op, wantRetry);
    }

    void SplitIssue(IoFileOp* op, bool* wantRetry) {
        IoFileOp** items = nullptr;
        u32 itemCount = 1;
        IoFileOp* single = op;
        if (!op->request) {
            // The first refusal: the request keeps its first 4 MB, the rest
            // becomes pieces of at most 4 MB in file order.
            op->request = op;
            u32 first = op->bytes < FILE_SPLIT_BYTES ? op->bytes : FILE_SPLIT_BYTES;
            op->transfer = first;
            u32 rest = op->bytes - first;
            u32 pieces = (rest + FILE_SPLIT_BYTES - 1) / FILE_SPLIT_BYTES;
            op->pieces = pieces;
            itemCount = 1 + pieces;
            items = static_cast<IoFileOp**>(MEMALLOC(sizeof(IoFileOp*) * itemCount));
            items[0] = op;
            u32 done = first;
            for (u32 i = 1; i < itemCount; ++i) {
                u32 size = op->bytes - done < FILE_SPLIT_BYTES ? op->bytes - done : FILE_SPLIT_BYTES;
                IoFileOp* piece = NewTransfer(IsWrite(op) ? IoFileOp::TYPE_WRITE : IoFileOp::TYPE_READ, op->offset + done,
                                              size, static_cast<byte*>(op->buffer) + done, nullptr);
                piece->request = op;
                piece->syncResult = op->syncResult;
                if (op->io.overlapped.event)
                    piece->io.overlapped.event = CSharedEvent::Create(false, false);
                items[i] = piece;
                done += size;
            }
        }
        IoFileOp** list = items ? items : &single;

        CSharedEvent* events[FILE_MAX_WAIT_EVENTS];
        u32 eventCount = 0;
        Lock();
        for (u32 i = 0; i < itemCount; ++i) {
            IoFileOp* item = list[i];
            if (item != op) {
                ++m_fdUsers;
                QueueOp(&item->io);  // a new piece: queued just before its call
            }
            for (;;) {
                CSharedEvent* event = item->io.overlapped.event;
                bool isPiece = item->request && item->request != item;
                if (IssueOne(item)) {
                    if (event && isPiece) {
                        events[eventCount++] = event;
                        if (eventCount == FILE_MAX_WAIT_EVENTS) {
                            Unlock();
                            WaitEvents(events, &eventCount);
                            Lock();
                        }
                    }
                    break;
                }
                if (eventCount) {
                    Unlock();
                    WaitEvents(events, &eventCount);
                    Lock();
                    continue;
                }
                if (event) {
                    Unlock();
                    ThreadSleep(FILE_RETRY_SLEEP_MS);
                    Lock();
                    continue;
                }
                // No one waits for it: it and every piece not yet issued wait
                // for the retry thread.
                u32 queuedType = IsWrite(item) ? IoFileOp::TYPE_QUEUED_WRITE : IoFileOp::TYPE_QUEUED_READ;
                item->type = queuedType;
                item->retry = 1;
                for (u32 j = i + 1; j < itemCount; ++j) {
                    list[j]->type = queuedType;
                    list[j]->retry = 1;
                    ++m_fdUsers;
                    QueueOp(&list[j]->io);
                }
                *wantRetry = true;
                i = itemCount;
                break;
            }
        }
        Unlock();
        WaitEvents(events, &eventCount);
        if (items)
            MemFree(items);
    }

    bool Blocking(u32 type, u64 offset, u32 bytes, void* buffer) {
        ASSERTMSG(IsOpen(), "m_open");
        ASSERT_CAN_WAIT();
        u32 result = 0;
        IoFileOp* op = NewTransfer(type, offset, bytes, buffer, nullptr);
        CSharedEvent* event = CSharedEvent::Create(false, false);
        op->io.overlapped.event = event;
        op->syncResult = &result;
        PerfAdd(type == IoFileOp::TYPE_READ ? PERF_FILE_READ_BYTES : PERF_FILE_WRITE_BYTES, i64(bytes));
        Lock();
        op->io.ioId = NextIoId();
        ++m_fdUsers;
        QueueOp(&op->io);
        Unlock();
        bool wantRetry = false;
        Issue(op, &wantRetry);
        event->Wait(SYNC_INFINITE);
        event->Close();
        return __atomic_load_n(&result, __ATOMIC_ACQUIRE) == 0;
    }

    void Async(u32 type, u64 offset, u32 bytes, void* buffer, IFileNotify* notify, u32* ioIdOut) {
        ASSERTMSG(IsOpen(), "m_open");
        IoFileOp* op = NewTransfer(type, offset, bytes, buffer, notify);
        PerfAdd(type == IoFileOp::TYPE_READ ? PERF_FILE_READ_BYTES : PERF_FILE_WRITE_BYTES, i64(bytes));
        Lock();
        op->io.ioId = NextIoId();
        if (ioIdOut)
            *ioIdOut = op->io.ioId;
        bool held = type == IoFileOp::TYPE_WRITE && m_flushCount != 0;
        if (held)
            op->type = IoFileOp::TYPE_QUEUED_WRITE;  // written when the flush ahead completes
        ++m_fdUsers;
        QueueOp(&op->io);
        Unlock();
        if (held)
            return;
        bool wantRetry = false;
        Issue(op, &wantRetry);
        if (wantRetry)
            AppendRetry();
    }

    void Marker(u32 type, u64 size, IFileNotify* notify, u32* ioIdOut) {
        ASSERTMSG(IsOpen(), "m_open");
        IoFileOp* op = NewOp(type);
        IoOpInit(&op->io, 0, 0, false, nullptr);
        op->notify = notify;
        op->offset = size;
        s_outstanding.fetch_add(1);
        Lock();
        op->io.ioId = NextIoId();
        if (ioIdOut)
            *ioIdOut = op->io.ioId;
        if (type == IoFileOp::TYPE_FLUSH) {
            ++m_flushCount;
            ++m_fdUsers;
        }
        QueueOp(&op->io);
        bool oldest = FirstOp() == &op->io;
        Unlock();
        if (oldest)
            Post(op);
    }

    // Runs the system call of a transfer on a worker; returns the bytes moved.
    u32 RunTransfer(IoFileOp* op) {
        bool write = op->type == IoFileOp::TYPE_WRITE;
        // A test hook may cut the transfer short: it then moves only the
        // bytes the hook allows and ends as a short transfer.
        u32 allowed = op->transfer;
        if (FFileFaultHook hook = s_faultHook.load()) {
            u32 cut = hook(FILE_FAULT_TRANSFER, write ? 1 : 0, op->offset, op->transfer);
            if (cut && cut - 1 < allowed)
                allowed = cut - 1;
        }
        u32 moved = 0;
        u32 failure = 0;
        int sysError = 0;
        if (op->cancel || !IsOpen()) {
            failure = FILE_IO_ERROR_CANCELLED;
        } else {
            byte* buffer = static_cast<byte*>(op->buffer);
            while (moved < allowed) {
                ssize_t r = write ? pwrite(GetHandle(), buffer + moved, allowed - moved, off_t(op->offset + moved))
                                  : pread(GetHandle(), buffer + moved, allowed - moved, off_t(op->offset + moved));
                if (r < 0) {
                    if (errno == EINTR)
                        continue;
                    // Whatever the system refuses (a full disk, a file-size
                    // limit, an offset beyond what the file system can
                    // address, a failing device) fails this transfer alone:
                    // it comes up short, the log says why and the caller
                    // hears of it; the process goes on.
                    sysError = errno;
                    break;
                }
                if (r == 0)
                    break;
                moved += u32(r);
            }
            if (moved != op->transfer)
                failure = FILE_IO_ERROR_SHORT;
        }
        ReleaseFdUse();
        PerfSubtract(write ? PERF_FILE_WRITE_BYTES : PERF_FILE_READ_BYTES, i64(op->transfer));
        if (failure) {
            const char* reason = failure == FILE_IO_ERROR_CANCELLED ? "cancelled"
                                 : sysError                        ? strerrordesc_np(sysError)
                                                                   : "short transfer";
            LogPrintf(LOG_ERROR, u"Disk %S of '%s' failed: %u of %u bytes at %llu (%S)", write ? "write" : "read", m_path,
                      moved, op->transfer, static_cast<unsigned long long>(op->offset), reason ? reason : "error");
            IoFileOp* request = op->request ? op->request : op;
            u32 none = 0;
            __atomic_compare_exchange_n(&request->failed, &none, failure, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
            if (op->syncResult)
                __atomic_store_n(op->syncResult, failure, __ATOMIC_RELEASE);
        }
        // The waiting issuer may free the event as soon as it is set.
        if (CSharedEvent* event = op->io.overlapped.event) {
            event = event->Duplicate();
            event->Set();
            event->Close();
        }
        op->io.overlapped.status = i32(failure);
        op->io.overlapped.transferred = moved;
        return moved;
    }

    // A transfer or flush is done with the descriptor; the last one after
    // the close closes it.
    void ReleaseFdUse() {
        Lock();
        ASSERTMSG(m_fdUsers, "m_fdUsers");
        if (--m_fdUsers == 0 && !IsOpen())
            CloseFd();
        Unlock();
    }

    void CompleteFlush(IoFileOp* op) {
        bool failed = false;
        if (fsync(GetHandle()) != 0 && errno != EINVAL) {
            LogPrintf(LOG_ERROR, u"FlushFileBuffers(%s) failed %#x", m_path, unsigned(errno));
            failed = true;
        }
        if (FFileFaultHook hook = s_faultHook.load())
            failed = hook(FILE_FAULT_FLUSH, 1, op->offset, 0) != 0 || failed;
        if (op->offset != FILE_SIZE_KEEP && op->offset <= u64(INT64_MAX))
            (void)!ftruncate(GetHandle(), off_t(op->offset));
        ReleaseFdUse();
        bool wantRetry = false;
        Lock();
        --m_flushCount;
        for (IoOp* o = FirstOp(); o; o = NextOp(o)) {
            IoFileOp* fop = reinterpret_cast<IoFileOp*>(o);
            if (fop != op && fop->type == IoFileOp::TYPE_FLUSH)
                break;
            if (fop->type == IoFileOp::TYPE_QUEUED_WRITE)
                Issue(fop, &wantRetry);
        }
        Unlock();
        if (wantRetry)
            AppendRetry();
        if (op->notify) {
            if (failed)
                op->notify->OnFailed(this, op->io.ioId, op->offset, 0, FILE_IO_ERROR_FLUSH);
            op->notify->OnFlush(this, op->io.ioId, op->offset);
        }
        s_outstanding.fetch_sub(1);
    }
};

u32 CFileAsync::OnComplete(IoOp* iop, u32 bytes) {
    IoFileOp* op = reinterpret_cast<IoFileOp*>(iop);
    (void)bytes;
    switch (op->type) {
    case IoFileOp::TYPE_READ:
    case IoFileOp::TYPE_WRITE: {
        // Outstanding until the notify has returned: the transfer's bytes
        // leave the counters before it runs, and a notify may still close
        // files (the shut-down wait must not end in between).
        s_outstanding.fetch_add(1);
        struct CDone {
            ~CDone() { s_outstanding.fetch_sub(1); }
        } done;
        if (op->run) {
            op->run = 0;
            RunTransfer(op);
        }
        IoFileOp* request = op->request;
        if (request && request != op) {
            // A piece: the request finishes after its last piece.
            Lock();
            bool post = --request->pieces == 0 && !request->request;
            Unlock();
            if (post)
                Post(request);
            return 1;
        }
        if (request) {
            Lock();
            if (request->pieces) {
                op->request = nullptr;  // its own transfer is done; the last piece posts it again
                Unlock();
                return 0;
            }
            op->request = nullptr;
            Unlock();
        }
        if (op->notify) {
            if (op->failed)
                op->notify->OnFailed(this, op->io.ioId, op->offset, op->bytes, op->failed);
            if (op->type == IoFileOp::TYPE_READ)
                op->notify->OnRead(this, op->io.ioId, op->offset, op->bytes, op->buffer);
            else
                op->notify->OnWrite(this, op->io.ioId, op->offset, op->bytes, op->buffer);
        }
        return 1;
    }
    case IoFileOp::TYPE_QUEUED_READ:
    case IoFileOp::TYPE_QUEUED_WRITE: {
        bool wantRetry = false;
        Issue(op, &wantRetry);
        if (wantRetry)
            AppendRetry();
        return 0;  // its transfer completes later
    }
    case IoFileOp::TYPE_SIGNAL:
        if (op->notify)
            op->notify->OnSignal(this, op->io.ioId);
        s_outstanding.fetch_sub(1);
        return 1;
    case IoFileOp::TYPE_FLUSH:
        CompleteFlush(op);
        return 1;
        NO_DEFAULT_CASE(fileOp->type);
    }
    return 1;
}

}  // namespace Platform

// [SECTION] Own files and the retry thread
namespace {

TList<CFileAsync>& OpenList() {
    static TList<CFileAsync> s_list(LIST_LINK_OFFSET(CFileAsync, m_openLink));
    return s_list;
}

TList<CFileAsync>& PendingList() {
    static TList<CFileAsync> s_list(LIST_LINK_OFFSET(CFileAsync, m_pendingLink));
    return s_list;
}

TList<CFileAsync>& DrainingList() {
    static TList<CFileAsync> s_list(LIST_LINK_OFFSET(CFileAsync, m_openLink));
    return s_list;
}

// Whether one of this process's files on dev/ino holds its descriptor with
// operations still queued: a file whose owner has let it go but whose last
// writes and flushes (and the close they end with) are still in flight, or a
// closed file whose descriptor waits for its queued transfers.
bool IsBusyOwnFile(u64 dev, u64 ino) {
    CCritSectLock lock(s_fileLock);
    for (TList<CFileAsync>* list : {&OpenList(), &DrainingList()})
        for (CFileAsync* f = list->Head(); f; f = list->Next(f))
            if (f->m_dev == dev && f->m_ino == ino && f->GetIoCount() > (f->IsOpen() ? 1u : 0u))
                return true;
    return false;
}

// Closes here are asynchronous: a file lives, holding its share lock, until
// its last queued operation has completed, after the caller has let it go.
// An open that meets the lock of such a file of this process waits (up to
// s_shutdownWaitMs) until that file's queued operations are done. Threads
// that must not block do not wait. True when it found such a file and saw
// it done.
bool WaitOwnFile(u64 dev, u64 ino) {
    if (ThreadIsMustNotBlock() || !IsBusyOwnFile(dev, ino))
        return false;
    const u32 limit = s_shutdownWaitMs.load();
    for (u32 waited = 0; IsBusyOwnFile(dev, ino); ++waited) {
        if (waited >= limit)
            return false;
        ThreadSleep(1);
    }
    return true;
}

// Takes the oldest file off the retry list (its hold passes to the caller).
CFileAsync* PopPending() {
    CCritSectLock lock(s_fileLock);
    CFileAsync* file = PendingList().Head();
    if (file)
        PendingList().Unlink(file);
    return file;
}

u32 RetryThreadBody(IThreadContext* context, void*) {
    bool backOff = false;
    for (;;) {
        u32 wait = context->Wait(backOff ? Platform::FILE_RETRY_SLEEP_MS : SYNC_INFINITE);
        if (wait == THREAD_WAIT_STOP)
            break;
        backOff = false;
        // One round over the files on the list now; a file refused again
        // goes back on the list and is tried after a short pause.
        u32 count;
        {
            CCritSectLock lock(s_fileLock);
            count = 0;
            for (CFileAsync* f = PendingList().Head(); f; f = PendingList().Next(f))
                ++count;
        }
        for (u32 i = 0; i < count; ++i) {
            CFileAsync* file = PopPending();
            if (!file)
                break;
            bool again = false;
            file->IssueRetries(&again);
            if (again) {
                file->AppendRetry();
                backOff = true;
            }
            file->ReleaseIo();  // the list's hold
        }
    }
    return 0;
}

void StartRetryThread() {
    CCritSectLock lock(s_retryLock);
    if (s_retryThread)
        return;
    IThread* thread = nullptr;
    if (ThreadCreate(RetryThreadBody, nullptr, u"FilePendingThread", &thread))
        s_retryThread = thread;
}

void EnsureRetryThread() {
    if (PlatformIsAsyncStarted())
        StartRetryThread();
}

void WakeRetryThread() {
    CCritSectLock lock(s_retryLock);
    if (s_retryThread)
        s_retryThread->Wake();
}

bool TransfersOutstanding() {
    if (s_outstanding.load() || PerfGet(PERF_FILE_READ_BYTES) || PerfGet(PERF_FILE_WRITE_BYTES))
        return true;
    CCritSectLock lock(s_fileLock);
    return !PendingList().IsEmpty();
}

bool WaitOutstanding(u32 limitMs) {
    for (u32 waited = 0; TransfersOutstanding(); waited += Platform::FILE_SHUTDOWN_STEP_MS) {
        if (waited >= limitMs)
            return false;
        ThreadSleep(Platform::FILE_SHUTDOWN_STEP_MS);
    }
    return true;
}

}  // namespace

// [SECTION] Interface

namespace {

// Opens path, or with sysPath given the full path whose system form it is.
IFileAsync* OpenFile(const wchar* path, const char* sysPath, u32 accessFlags, u32 mode, int* error, u64* size) {
    FileAsyncStartup();
    PlatformStartAsync();
    EnsureRetryThread();
    int localError;
    if (!error)
        error = &localError;
    *error = FILE_ERROR_NONE;
    if (mode >= FILE_OPEN_MODES)
        ErrorAssertFailed("No valid case for switch variable 'mode'", __FILE__, __LINE__);

    wchar full[PATH_MAX_CHARS];
    char sys[Platform::FILE_SYS_PATH_BYTES];
    if (sysPath) {
        if (StrLen(path) > PATH_MAX_CHARS - 1) {
            *error = FILE_ERROR_BAD_PATH;
            return nullptr;
        }
        StrCopy(full, path, PATH_MAX_CHARS);
    } else if (!path || !EnvGetFullPath(path, PATH_MAX_CHARS, full) || !full[0] ||
               StrLen(full) > PATH_MAX_CHARS - 1 ||
               // A file made anew has the name it is given, never that of
               // another file whose name differs only in case.
               !Platform::FileSysPath(full, sys, sizeof sys,
                                      mode == FILE_OPEN_CREATE_NEW || mode == FILE_OPEN_CREATE_ALWAYS)) {
        *error = FILE_ERROR_BAD_PATH;
        return nullptr;
    } else {
        sysPath = sys;
    }

    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    flags |= (accessFlags & FILE_OPEN_WRITE) ? O_RDWR : O_RDONLY;
    switch (mode) {
    case FILE_OPEN_CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case FILE_OPEN_CREATE_ALWAYS: flags |= O_CREAT; break;
    case FILE_OPEN_EXISTING: break;
    case FILE_OPEN_ALWAYS: flags |= O_CREAT; break;
    }
    int fd = open(sysPath, flags, 0666);
    if (fd < 0) {
        *error = int(Platform::FileMapOpenError(errno, sysPath));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = FILE_ERROR_NOT_FOUND;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Share modes between openers: a writer excludes everyone unless it lets
    // others read; readers exclude writers that do not.
    int lockOp = 0;
    if (accessFlags & FILE_OPEN_WRITE)
        lockOp = (accessFlags & FILE_OPEN_SHARED) ? LOCK_SH : LOCK_EX;
    else if (accessFlags & FILE_OPEN_READ)
        lockOp = LOCK_SH;
    bool locked = !lockOp || flock(fd, lockOp | LOCK_NB) == 0;
    int lockError = locked ? 0 : errno;
    // A file of this process that is still closing is waited for, and the
    // lock tried again (also when that file was gone by the time it was
    // looked for); a few rounds, should another of its files take the lock
    // meanwhile.
    for (u32 round = 0; !locked && lockError == EWOULDBLOCK && round < Platform::FILE_OPEN_WAIT_ROUNDS; ++round) {
        const bool waited = WaitOwnFile(u64(st.st_dev), u64(st.st_ino));
        locked = flock(fd, lockOp | LOCK_NB) == 0;
        lockError = locked ? 0 : errno;
        if (!waited)
            break;
    }
    // Size and time as the file stands once the lock is held: a writer that
    // held it (another file of this process finishing its last write on the
    // pool, say) may have changed both after the first look.
    if (locked && lockOp && fstat(fd, &st) != 0) {
        lockError = errno;
        locked = false;
    }
    if (!locked) {
        int err = lockError;
        close(fd);
        *error = int(Platform::FileMapOpenError(err, sysPath));
        return nullptr;
    }
    if (mode == FILE_OPEN_CREATE_ALWAYS && st.st_size != 0) {
        if (ftruncate(fd, 0) != 0) {
            int err = errno;
            close(fd);
            *error = int(Platform::FileMapOpenError(err, sysPath));
            return nullptr;
        }
        st.st_size = 0;
    }
    if (size)
        *size = u64(st.st_size);

    void* block = MEMALLOC(sizeof(CFileAsync));
    CFileAsync* file = new (block) CFileAsync(fd, accessFlags, full, Platform::FileTimeFromTimespec(st.st_mtim),
                                               u64(st.st_dev), u64(st.st_ino));
    PerfIncrement(PERF_FILES_ALIVE);
    {
        CCritSectLock lock(s_fileLock);
        OpenList().LinkTail(file);
    }
    file->AddIo();  // the opener's hold
    if (!ThreadPoolAssociate(ThreadPoolGet(THREAD_POOL_FILE), file)) {
        *error = FILE_ERROR_NOT_FOUND;
        file->Close();
        return nullptr;
    }
    return file;
}

}  // namespace

IFileAsync* FileAsyncOpen(const wchar* path, u32 accessFlags, u32 mode, int* error, u64* size) {
    return OpenFile(path, nullptr, accessFlags, mode, error, size);
}

IFileAsync* FileAsyncOpenSystemPath(const wchar* fullPath, const char* sysPath, u32 accessFlags, u32 mode,
                                    int* error, u64* size) {
    ASSERT(fullPath && sysPath);
    return OpenFile(fullPath, sysPath, accessFlags, mode, error, size);
}

void FileAsyncStartup() {
    PlatformSetHook(PLATFORM_HOOK_START_FILE_RETRY, StartRetryThread);
    PlatformSetHook(PLATFORM_HOOK_SHUTDOWN_FILES, FileAsyncShutdown);
    PlatformSetHook(PLATFORM_HOOK_STOP_FILE_RETRY, FileAsyncStopRetryThread);
}

void FileAsyncShutdown() {
    u32 limit = s_shutdownWaitMs.load();
    if (!WaitOutstanding(limit)) {
        // Transfers the system keeps refusing would hold shut-down forever:
        // they are cancelled (their callers hear of it through OnFailed).
        LogPrintf(LOG_ERROR, "File transfers still outstanding after %u ms at shutdown: cancelling queued ones", limit);
        s_cancelQueued.store(1);
        while (CFileAsync* file = PopPending()) {
            file->CancelRetries();
            file->ReleaseIo();
        }
        if (!WaitOutstanding(limit))
            LogPrintf(LOG_ERROR, "File transfers still outstanding at shutdown");
        s_cancelQueued.store(0);
    }
    for (;;) {
        CFileAsync* file;
        {
            CCritSectLock lock(s_fileLock);
            file = OpenList().Head();
        }
        if (!file)
            break;
        FATAL("Error: file '%S' still open", file->m_path);
        file->Close();
    }
}

void FileAsyncStopRetryThread() {
    IThread* thread;
    {
        CCritSectLock lock(s_retryLock);
        thread = s_retryThread;
        s_retryThread = nullptr;
    }
    if (thread) {
        thread->StopAndWait();
        thread->Release();
    }
}

u32 FileAsyncGetOpenCount() {
    CCritSectLock lock(s_fileLock);
    u32 count = 0;
    for (CFileAsync* f = OpenList().Head(); f; f = OpenList().Next(f))
        ++count;
    return count;
}

void FileAsyncSetFaultHookForTest(FFileFaultHook hook) { s_faultHook.store(hook); }

void FileAsyncSetShutdownWaitForTest(u32 ms) { s_shutdownWaitMs.store(ms); }

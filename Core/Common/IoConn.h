// I/O-completion objects: the base of every object whose handle is served by
// a thread pool (asynchronous files, sockets). Completions may arrive in any
// order on any worker; operations retire strictly in issue order and the
// derived class hears of each through OnComplete.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/List.h"
#include "Core/Common/Sync.h"

namespace Platform {

class CThreadPool;

// The system's part of an operation: completion status, bytes transferred,
// file offset and an optional event the issuer waits on.
struct IoOverlapped {
    i32 status;       // 0 success, else the system error code
    u32 transferred;  // bytes
    u32 offsetLow;
    u32 offsetHigh;
    CSharedEvent* event;
};

enum EIoOpState : u32 {
    IOOP_STATE_IN_PROGRESS = 1,  // not finished
    IOOP_STATE_MARKER = 2,       // no I/O of its own: completes after every earlier operation
};

// Types of operations posted to a pool without a connection.
enum EIoOpType : u32 {
    IOOP_TYPE_WAKE = 0,
    IOOP_TYPE_CALLBACK = 1,
};

// One queued operation. The file and socket services put it first in records
// of their own; operations come from the Core heap (MEMALLOC) and are freed
// when retired (pool-posted ones after they ran).
struct IoOp {
    IoOverlapped overlapped;
    TLink<IoOp> link;
    u32 ioId;                 // 0 when the operation has none
    u32 state;                // EIoOpState bits
    CSharedEvent* doneEvent;  // signalled and closed when retired
    u32 type;
    void* callback;           // callback or notify object
    void* param;
};

class CIoConn {
public:
    explicit CIoConn(int handle);
    CIoConn(const CIoConn&) = delete;
    CIoConn& operator=(const CIoConn&) = delete;

    void Lock();
    void Unlock();
    // Next io id (never 0); the lock must be held.
    u32 NextIoId();
    // True when the operation with this id has retired (ids less than 2^31 apart).
    bool IsIoIdRetired(u32 id) const;
    // Appends an operation to the queue and counts it; the lock must be held.
    void QueueOp(IoOp* op);
    // A hold on the object (or an operation issued outside the queue).
    void AddIo();
    // Drops a hold; the last one deletes the object.
    void ReleaseIo();
    u32 GetIoCount() const;

    static void IoOpInit(IoOp* op, u32 offsetLow, u32 offsetHigh, bool realIo, CSharedEvent* event);

    // The completion routine: run by a pool worker for every packet whose key
    // is this connection.
    void OnIoCompletion(IoOp* op, u32 bytes);

    int GetHandle() const { return m_handle; }
    CThreadPool* GetPool() const { return m_pool; }
    void SetPool(CThreadPool* pool) { m_pool = pool; }
    // The queued operations, oldest first; read under the lock.
    IoOp* FirstOp() const { return m_queue.Head(); }
    IoOp* NextOp(const IoOp* op) const { return m_queue.Next(op); }

protected:
    virtual ~CIoConn();
    // Nonzero when the operation has finished and may retire; 0 keeps it in
    // flight (the derived class issued more of it).
    virtual u32 OnComplete(IoOp* op, u32 bytes) = 0;
    // Destroys the object.
    virtual void Delete() = 0;

    void RetireOp(IoOp* op);

    int m_handle;
    CCritSect m_lock;
    u32 m_ioCount = 0;
    u32 m_lockCount = 0;
    u32 m_nextIoId = 0;
    u32 m_lastRetiredIoId = 0;

private:
    TList<IoOp> m_queue;
    CThreadPool* m_pool = nullptr;
};

}  // namespace Platform

/*
 * Retires the operations of one handle in the order they were queued, whatever order they finish
 * in. An issuer holds the lock while it takes an id and queues an operation; OnIoCompletion later
 * passes the result to the derived class and retires finished operations from the head. One count
 * covers holds and queued operations, and dropping it to zero destroys the object.
 */
#include "Core/Common/IoConn.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

#include <new>

namespace Platform {

CIoConn::CIoConn(int handle) : m_handle(handle), m_queue(LIST_LINK_OFFSET(IoOp, link)) {}

CIoConn::~CIoConn() = default;

void CIoConn::Lock() {
    m_lock.Enter();
    __atomic_add_fetch(&m_lockCount, 1u, __ATOMIC_RELAXED);
}

void CIoConn::Unlock() {
    __atomic_sub_fetch(&m_lockCount, 1u, __ATOMIC_RELAXED);
    m_lock.Leave();
}

u32 CIoConn::NextIoId() {
    ASSERTMSG(__atomic_load_n(&m_lockCount, __ATOMIC_RELAXED), "m_lockCount");
    if (++m_nextIoId == 0)
        m_nextIoId = 1;
    return m_nextIoId;
}

bool CIoConn::IsIoIdRetired(u32 id) const {
    // The signed difference survives wraparound: with 2 retired last, id 0xFFFFFFFF gives 3 and
    // counts as retired, while id 3 gives -1 and does not.
    return i32(__atomic_load_n(&m_lastRetiredIoId, __ATOMIC_ACQUIRE) - id) >= 0;
}

void CIoConn::QueueOp(IoOp* op) {
    ASSERTMSG(__atomic_load_n(&m_lockCount, __ATOMIC_RELAXED), "m_lockCount");
    __atomic_add_fetch(&m_ioCount, 1u, __ATOMIC_SEQ_CST);
    m_queue.LinkTail(op);
}

void CIoConn::AddIo() { __atomic_add_fetch(&m_ioCount, 1u, __ATOMIC_SEQ_CST); }

void CIoConn::ReleaseIo() {
    ASSERTMSG(__atomic_load_n(&m_ioCount, __ATOMIC_SEQ_CST), "m_ioCount");
    if (__atomic_fetch_sub(&m_ioCount, 1u, __ATOMIC_ACQ_REL) == 1)
        Delete();
}

u32 CIoConn::GetIoCount() const { return __atomic_load_n(&m_ioCount, __ATOMIC_SEQ_CST); }

void CIoConn::IoOpInit(IoOp* op, u32 offsetLow, u32 offsetHigh, bool realIo, CSharedEvent* event) {
    MemZero(&op->overlapped, sizeof op->overlapped);
    op->overlapped.offsetLow = offsetLow;
    op->overlapped.offsetHigh = offsetHigh;
    op->overlapped.event = event;
    op->ioId = 0;
    op->doneEvent = nullptr;
    op->state = realIo ? IOOP_STATE_IN_PROGRESS : IOOP_STATE_IN_PROGRESS | IOOP_STATE_MARKER;
    new (&op->link) TLink<IoOp>();
}

void CIoConn::RetireOp(IoOp* op) {
    // Take what is needed of the operation before it is freed.
    CSharedEvent* doneEvent = op->doneEvent;
    if (op->ioId) {
        // Steps by one, skipping 0 as NextIoId does, instead of copying op->ioId, so ids must be
        // queued in the order they were issued.
        u32 last = m_lastRetiredIoId + 1;
        if (last == 0)
            last = 1;
        __atomic_store_n(&m_lastRetiredIoId, last, __ATOMIC_RELEASE);
    }
    m_queue.Unlink(op);
    MemFree(op);
    if (doneEvent) {
        doneEvent->Set();
        doneEvent->Close();
    }
}

void CIoConn::OnIoCompletion(IoOp* op, u32 bytes) {
    while (op) {
        if (!OnComplete(op, bytes))
            return;
        Lock();
        if (m_queue.Head() != op) {
            // Finished, but an earlier operation is still queued: it retires
            // together with that one.
            op->state &= ~u32(IOOP_STATE_IN_PROGRESS);
            Unlock();
            return;
        }
        RetireOp(op);
        IoOp* marker = nullptr;
        // With A, B and C queued and B finished first, A's completion retires A and B, and C stops
        // the loop.
        for (IoOp* head = m_queue.Head(); head; head = m_queue.Head()) {
            if (!(head->state & IOOP_STATE_IN_PROGRESS)) {
                RetireOp(head);
                ReleaseIo();  // cannot reach 0: the first retirement's release is still owed
                continue;
            }
            if (head->state & IOOP_STATE_MARKER)
                marker = head;
            break;
        }
        Unlock();
        // May delete the object; a queued marker holds a count of its own.
        ReleaseIo();
        // The marker stays in progress at the head, so nothing behind it retires before its own
        // OnComplete, which receives the same byte count.
        op = marker;
    }
}

}  // namespace Platform

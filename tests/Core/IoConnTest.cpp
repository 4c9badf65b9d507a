/*
 * Drives a connection's operation queue and checks the order in which operations complete, retire
 * and let go of the connection. Tests queue operations through Issue and report them finished with
 * OnIoCompletion, directly or through a thread pool. OnComplete runs as each completion arrives,
 * but ids retire strictly in issue order. Every queued operation holds a count beside the owner's
 * own AddIo, and the release that drops the last count runs Delete, so a test may not touch the
 * connection after that point.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "Core/Basics/Mem.h"
#include "Core/Common/IoConn.h"
#include "Core/Common/Platform.h"
#include "Core/Common/ThreadPool.h"
#include "Support/TestSupport.h"

void TestPlatformStart();

using Platform::CIoConn;
using Platform::IoOp;

namespace {

// Records every OnComplete; partial transfers (bytes == 0) stay in flight.
class CTestConn final : public CIoConn {
public:
    explicit CTestConn(std::atomic<int>* deleted) : CIoConn(-1), m_deleted(deleted) {}

    // Memory comes from MEMALLOC with placement new because Delete ends the object with a
    // destructor call and MemFree; a plain new would not match that.
    static CTestConn* Create(std::atomic<int>* deleted) {
        return new (MEMALLOC(sizeof(CTestConn))) CTestConn(deleted);
    }

    // Taking the id and queueing happen under one lock, so queue order equals id order; NextIoId
    // and QueueOp both assert that the lock is held. The returned pointer is good only until the
    // operation retires, which frees it.
    IoOp* Issue(bool realIo, CSharedEvent* done = nullptr) {
        IoOp* op = static_cast<IoOp*>(MEMALLOCZ(sizeof(IoOp)));
        IoOpInit(op, 0, 0, realIo, nullptr);
        Lock();
        op->ioId = NextIoId();
        op->doneEvent = done;
        QueueOp(op);
        Unlock();
        return op;
    }

    // Places the counters near the wrap without issuing billions of operations. The next id handed
    // out is the one after `next`, so both arguments are equal when nothing is outstanding.
    void SetIds(u32 next, u32 lastRetired) {
        m_nextIoId = next;
        m_lastRetiredIoId = lastRetired;
    }
    u32 LastRetired() const { return m_lastRetiredIoId; }

    std::vector<u32> completed;  // io ids in OnComplete order (single-threaded tests)
    // Runs parallel to completed: entry i is the thread that completed id completed[i].
    std::vector<std::thread::id> completedOn;
    std::atomic<u32> completions{0};
    // Must be off when completions run on several threads, because the two vectors have no lock.
    bool record = true;

protected:
    // The result decides the operation's fate: nonzero lets it retire, 0 keeps it in progress
    // until another completion. Tests choose between the two by the byte count they pass.
    u32 OnComplete(IoOp* op, u32 bytes) override {
        if (record) {
            completed.push_back(op->ioId);
            completedOn.push_back(std::this_thread::get_id());
        }
        completions.fetch_add(1);
        return bytes != 0;
    }
    void Delete() override {
        // Counted first, because m_deleted is a member and cannot be read once the destructor has
        // run.
        m_deleted->fetch_add(1);
        this->~CTestConn();
        MemFree(this);
    }

private:
    // Belongs to the test, so it can still be read after the connection is gone.
    std::atomic<int>* m_deleted;
};

}  // namespace

TEST(IoConn, CompletionsInReverseOrderRetireInIssueOrder) {
    std::atomic<int> deleted{0};
    CTestConn* conn = CTestConn::Create(&deleted);
    conn->AddIo();  // the owner's hold
    IoOp* first = conn->Issue(true);
    IoOp* second = conn->Issue(true);
    EXPECT_EQ(conn->GetIoCount(), 3u);

    // OnComplete runs for id 2 at once, but its hold is dropped only at retirement, so the count
    // stays 3: the owner and two operations.
    conn->OnIoCompletion(second, 10);
    // Finished but parked behind the first.
    EXPECT_EQ(conn->FirstOp(), first);
    EXPECT_EQ(conn->NextOp(first), second);
    EXPECT_EQ(second->state & Platform::IOOP_STATE_IN_PROGRESS, 0u);
    EXPECT_FALSE(conn->IsIoIdRetired(second->ioId));
    EXPECT_FALSE(conn->IsIoIdRetired(1));
    EXPECT_EQ(conn->GetIoCount(), 3u);

    // Retires both operations in one call, taking the count from 3 to 1.
    conn->OnIoCompletion(first, 10);
    EXPECT_EQ(conn->FirstOp(), nullptr);
    EXPECT_TRUE(conn->IsIoIdRetired(1));
    EXPECT_TRUE(conn->IsIoIdRetired(2));
    // An id that was never issued counts as not retired.
    EXPECT_FALSE(conn->IsIoIdRetired(3));
    EXPECT_EQ(conn->GetIoCount(), 1u);
    EXPECT_EQ(conn->completed, (std::vector<u32>{2, 1}));

    conn->ReleaseIo();
    EXPECT_EQ(deleted, 1);
}

TEST(IoConn, MarkerBehindAReadCompletesRightAfterItOnTheSameThread) {
    std::atomic<int> deleted{0};
    CTestConn* conn = CTestConn::Create(&deleted);
    conn->AddIo();
    IoOp* read = conn->Issue(true);
    conn->Issue(false);  // the marker
    // The test never completes the marker itself; this one call finishes the read and then the
    // marker queued behind it.
    conn->OnIoCompletion(read, 7);
    ASSERT_EQ(conn->completed, (std::vector<u32>{1, 2}));
    EXPECT_EQ(conn->completedOn[0], conn->completedOn[1]);
    EXPECT_EQ(conn->FirstOp(), nullptr);
    EXPECT_EQ(conn->LastRetired(), 2u);
    conn->ReleaseIo();
    EXPECT_EQ(deleted, 1);
}

TEST(IoConn, PartialTransferStaysFirstUntilItsNextCompletion) {
    std::atomic<int> deleted{0};
    CTestConn* conn = CTestConn::Create(&deleted);
    conn->AddIo();
    IoOp* op = conn->Issue(true);
    conn->OnIoCompletion(op, 0);  // OnComplete returns 0
    EXPECT_EQ(conn->FirstOp(), op);
    // Reading the operation is still allowed here, since one that has not retired is not freed.
    EXPECT_NE(op->state & Platform::IOOP_STATE_IN_PROGRESS, 0u);
    EXPECT_FALSE(conn->IsIoIdRetired(1));
    conn->OnIoCompletion(op, 5);
    EXPECT_EQ(conn->FirstOp(), nullptr);
    EXPECT_TRUE(conn->IsIoIdRetired(1));
    conn->ReleaseIo();
    EXPECT_EQ(deleted, 1);
}

TEST(IoConn, IoIdsWrapPastZeroAndRetirementStaysCorrect) {
    std::atomic<int> deleted{0};
    CTestConn* conn = CTestConn::Create(&deleted);
    conn->AddIo();
    conn->SetIds(0xfffffffeu, 0xfffffffeu);
    IoOp* a = conn->Issue(true);
    IoOp* b = conn->Issue(true);
    EXPECT_EQ(a->ioId, 0xffffffffu);
    EXPECT_EQ(b->ioId, 1u);  // never 0
    // Ids compare by distance, not by size: 0xfffffff0 lies 14 behind the last retired id, while 1
    // is numerically smaller yet lies ahead of it, past the wrap.
    EXPECT_TRUE(conn->IsIoIdRetired(0xfffffff0u));
    EXPECT_FALSE(conn->IsIoIdRetired(0xffffffffu));
    EXPECT_FALSE(conn->IsIoIdRetired(1));
    conn->OnIoCompletion(a, 1);
    EXPECT_EQ(conn->LastRetired(), 0xffffffffu);
    EXPECT_TRUE(conn->IsIoIdRetired(0xffffffffu));
    EXPECT_FALSE(conn->IsIoIdRetired(1));
    conn->OnIoCompletion(b, 1);
    EXPECT_EQ(conn->LastRetired(), 1u);  // skipped 0
    EXPECT_TRUE(conn->IsIoIdRetired(1));
    // Now the last retired id is 1, and the numerically larger 0xfffffffe still counts as older.
    EXPECT_TRUE(conn->IsIoIdRetired(0xfffffffeu));
    conn->ReleaseIo();
}

TEST(IoConn, LastReleaseAfterTheOwnersDeletesInsideTheCompletion) {
    std::atomic<int> deleted{0};
    CTestConn* conn = CTestConn::Create(&deleted);
    conn->AddIo();
    IoOp* op = conn->Issue(true);
    conn->ReleaseIo();  // the owner lets go; the operation keeps the object
    EXPECT_EQ(deleted, 0);
    // Drops the last count, so conn and op are both gone when this returns.
    conn->OnIoCompletion(op, 3);
    EXPECT_EQ(deleted, 1);
}

// The done event is taken from the operation before the operation is freed
// (sanitizer builds catch a read of the freed record), then signalled and
// closed; a waiter holding a duplicate sees it signalled.
TEST(IoConn, RetiringSignalsTheDoneEventReadBeforeTheOperationIsFreed) {
    std::atomic<int> deleted{0};
    CTestConn* conn = CTestConn::Create(&deleted);
    conn->AddIo();
    CSharedEvent* done = CSharedEvent::Create(false, false);
    // Duplicated before the operation takes the original, whose reference is closed at retirement.
    CSharedEvent* waiter = done->Duplicate();
    IoOp* op = conn->Issue(true, done);
    EXPECT_FALSE(waiter->Wait(0));
    conn->OnIoCompletion(op, 1);
    EXPECT_TRUE(waiter->Wait(0));
    waiter->Close();  // the last reference: the retirement closed its own
    conn->ReleaseIo();
    EXPECT_EQ(deleted, 1);
}

// NextIoId and QueueOp need the lock held, and ReleaseIo needs a count to drop.
TEST(IoConn, ContractChecks) {
    std::atomic<int> deleted{0};
    EXPECT_ENGINE_ASSERT(
        {
            CTestConn* conn = CTestConn::Create(&deleted);
            conn->NextIoId();
        },
        "m_lockCount");
    EXPECT_ENGINE_ASSERT(
        {
            CTestConn* conn = CTestConn::Create(&deleted);
            IoOp op = {};
            conn->QueueOp(&op);
        },
        "m_lockCount");
    EXPECT_ENGINE_ASSERT(
        {
            CTestConn* conn = CTestConn::Create(&deleted);
            conn->ReleaseIo();
        },
        "m_ioCount");
}

// Completions posted to the file pool in reverse issue order, run by several
// workers at once: every operation completes once, all retire, and the last
// release deletes the connection once.
TEST(IoConn, ReverseCompletionsThroughTheFilePool) {
    TestPlatformStart();
    PlatformStartAsync();
    std::atomic<int> deleted{0};
    CTestConn* conn = CTestConn::Create(&deleted);
    conn->AddIo();
    Platform::CThreadPool* pool = ThreadPoolGet(THREAD_POOL_FILE);
    ASSERT_TRUE(ThreadPoolAssociate(pool, conn));
    EXPECT_EQ(conn->GetPool(), pool);

    constexpr u32 OPS = 2000;
    std::vector<IoOp*> ops;
    // Everything is queued before the first completion is posted, so the last operation has all
    // the others ahead of it.
    for (u32 i = 0; i < OPS; ++i)
        ops.push_back(conn->Issue(true));
    CSharedEvent* lastDone = CSharedEvent::Create(false, false);
    conn->Lock();
    // Ids retire in order, so the signal from the last operation means all 2,000 have retired. The
    // retirement closes this duplicate and the test closes its own reference.
    ops.back()->doneEvent = lastDone->Duplicate();
    conn->Unlock();
    conn->record = false;  // OnComplete runs on several workers at once: count only
    // The test-then-decrement form visits 1999 down to 0 without the unsigned index running below
    // zero.
    for (u32 i = OPS; i-- > 0;)
        ThreadPoolPost(pool, conn, ops[i], 1);
    EXPECT_TRUE(lastDone->Wait(SYNC_INFINITE));
    lastDone->Close();
    EXPECT_EQ(conn->completions.load(), OPS);
    EXPECT_TRUE(conn->IsIoIdRetired(OPS));
    conn->Lock();
    EXPECT_EQ(conn->FirstOp(), nullptr);
    conn->Unlock();
    conn->ReleaseIo();
    // The worker that retired the last operation drops its count after
    // signalling: either release may be the last.
    while (deleted.load() == 0)
        std::this_thread::yield();
    EXPECT_EQ(deleted, 1);
    PlatformShutdown();
}

// Asynchronous files: open errors and share modes (also against another
// process), ordered completions, held writes behind a flush, splitting and
// retrying refused transfers (through the fault hook), short transfers
// reported to the caller, and the bounded shut-down wait.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/Time.h"
#include "Core/Common/FileAsync.h"
#include "Core/Common/Platform.h"
#include "Support/TestSupport.h"

// SetUp calls this ahead of FileAsyncStartup for each test. Several tests end by running
// PlatformShutdown themselves, so the platform has to be brought up again per test rather than
// once for the whole program.
void TestPlatformStart();

namespace {

// Widens byte by byte and does not decode UTF-8: the two bytes \xc3\xa9 become two units, not one
// letter. Sys and Path therefore name the same file only for ASCII names, which matters to a test
// that opens through Path and checks with stat on Sys.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A wait for an operation that is to finish (mostly one whose notification
// was already seen: it retires once that has returned) gives it this long; a
// busy machine may keep the worker off the processor for a while.
constexpr u32 kFileAsyncRetireGuardMs = 20000;

// Gives each test its own empty directory, so fixed names such as "w.bin" cannot clash between
// tests or between test programs running at once.
class FileAsyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestPlatformStart();
        FileAsyncStartup();
        // mkdtemp replaces the six X's in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/zx-fileasync-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        // The hook and the shut-down wait are settings of the process, not of the fixture. Without
        // this reset a refusing hook, or the 200 ms wait of the shut-down test, would carry over
        // into the next test.
        FileAsyncSetFaultHookForTest(nullptr);
        FileAsyncSetShutdownWaitForTest(10000);
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string Sys(const char* name) const { return m_dir + "/" + name; }
    std::u16string Path(const char* name) const { return U16(Sys(name)); }
    // The ASSERTs in here return from this helper only; the calling test runs on and meets the
    // failure when it opens the file. The directory part of a name such as "Data/TEX.tga" has to
    // exist already.
    void WriteFile(const char* name, const std::vector<unsigned char>& data) const {
        FILE* f = std::fopen(Sys(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // An empty vector may give a null data pointer, so fwrite is skipped; the fopen alone has
        // already made the empty file.
        if (!data.empty()) {
            ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        }
        std::fclose(f);
    }
    // Bytes that depend on their position, so data landing at a wrong offset shows up. The
    // product's low byte repeats every 256 bytes, and i >> 11 alters it every 2048: index 0 gives
    // 0, index 1 gives 131, index 2048 gives 0 ^ 1 = 1. The whole pattern repeats after 524288
    // bytes.
    static std::vector<unsigned char> Pattern(size_t n) {
        std::vector<unsigned char> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = (unsigned char)((i * 131) ^ (i >> 11));
        return v;
    }
    std::string m_dir;
    // Guards m_buffers, which the threads of the reopen test fill at the same time.
    std::mutex m_buffersMutex;
    std::vector<std::unique_ptr<unsigned char[]>> m_buffers;  // kept until the test's transfers are done
};

// Records the order of every completion.
class CRecorder final : public IFileNotify {
public:
    // An event reads letter, operation id, colon, value: a read of 1000 bytes with id 5 becomes
    // "R5:1000". Flushes and signals carry no count and record 0.
    void OnRead(IFileAsync*, u32 ioId, u64, u32 bytes, void*) override { Add("R", ioId, bytes); }
    void OnWrite(IFileAsync*, u32 ioId, u64, u32 bytes, void*) override { Add("W", ioId, bytes); }
    void OnFlush(IFileAsync*, u32 ioId, u64) override { Add("F", ioId, 0); }
    void OnSignal(IFileAsync*, u32 ioId) override { Add("S", ioId, 0); }
    // The value is the error code here, not a byte count. A failed transfer produces two events,
    // this one and then the ordinary "R" or "W" with the size that was asked for, which is why the
    // failure tests wait for two.
    void OnFailed(IFileAsync*, u32 ioId, u64, u32, u32 error) override { Add("X", ioId, error); }

    void Add(const char* what, u32 ioId, u32 value) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_events.push_back(std::string(what) + std::to_string(ioId) + ":" + std::to_string(value));
        // Notified with the mutex still held, so a waiter cannot leave WaitFor, and the test
        // cannot drop the recorder from its stack, while notify_all is still running.
        m_cond.notify_all();
    }
    // Returns true once at least count events are in, or false on timeout. It does not prove that
    // no more will come, so tests compare the whole list from Events afterwards.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_cond.wait_for(hold, std::chrono::milliseconds(TEST_WAIT_MS), [&] { return m_events.size() >= count; });
    }
    // Returns a copy, because completions may still be appended by other threads while the caller
    // looks at it.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_events;
};

// A gate the transfer hook can hold reads at.
std::mutex s_gateMutex;
std::condition_variable s_gateCond;
bool s_gateClosed = false;
// Counts reads that have reached the hook since CloseGate. It is not lowered when they go on, so
// WaitGateHeld means "one has arrived", not "one is waiting now".
std::atomic<int> s_gateHeld{0};
std::atomic<int> s_writeTransfers{0};
// Size of the file at s_gatePath when the latest write transfer reached the hook, or -1 if none
// was measured.
std::atomic<long> s_sizeAtWrite{-1};
// Read by the hook without a lock, so a test sets it before installing GateHook. While empty, no
// size is measured.
std::string s_gatePath;

// Parks read transfers on the thread that runs them until OpenGate, and lets writes through after
// counting them. Returning 0 means no fault, so a parked read goes on normally once released.
u32 GateHook(u32 stage, u32 isWrite, u64, u32) {
    if (stage != FILE_FAULT_TRANSFER)
        return 0;
    if (isWrite) {
        s_writeTransfers.fetch_add(1);
        struct stat st;
        if (!s_gatePath.empty() && stat(s_gatePath.c_str(), &st) == 0)
            s_sizeAtWrite = long(st.st_size);
        return 0;
    }
    std::unique_lock<std::mutex> hold(s_gateMutex);
    // Raised while holding the mutex that WaitGateHeld sleeps on, so the wake-up cannot fall
    // between that function's check and its sleep.
    s_gateHeld.fetch_add(1);
    s_gateCond.notify_all();
    // With the gate open the predicate holds at once and the read passes straight through. With it
    // closed the worker thread stays here, so every CloseGate needs an OpenGate.
    s_gateCond.wait(hold, [] { return !s_gateClosed; });
    return 0;
}
// Called before GateHook is installed: the counters start from zero and the first read to arrive
// finds the gate shut.
void CloseGate() {
    std::lock_guard<std::mutex> hold(s_gateMutex);
    s_gateClosed = true;
    s_gateHeld = 0;
    s_writeTransfers = 0;
}
void OpenGate() {
    std::lock_guard<std::mutex> hold(s_gateMutex);
    s_gateClosed = false;
    s_gateCond.notify_all();
}
// Tests call this before their next step, so that the read is known to be outstanding on a worker
// and not merely requested.
bool WaitGateHeld() {
    std::unique_lock<std::mutex> hold(s_gateMutex);
    return s_gateCond.wait_for(hold, std::chrono::milliseconds(TEST_WAIT_MS), [] { return s_gateHeld.load() > 0; });
}

// Refusals for lack of resources.
std::mutex s_issueMutex;
std::vector<u32> s_issues;          // bytes of every issue attempt
// Name of the thread behind each attempt, at the same index as its byte count in s_issues.
std::vector<std::string> s_issueThreads;
std::atomic<int> s_refuseAll{0};
std::atomic<int> s_refuseCount{0};   // refuse this many more attempts
std::atomic<u32> s_refuseAbove{0xffffffffu};  // refuse transfers larger than this

// Acts when a transfer is handed over, not while it runs. The attempt is recorded before the
// decision, so refused attempts appear in Issues too. A return of 1 refuses; the three settings
// are tried in turn: everything, the next few, then those above a size.
u32 RefuseHook(u32 stage, u32, u64, u32 bytes) {
    if (stage != FILE_FAULT_ISSUE)
        return 0;
    // Linux keeps at most 15 characters of a thread name plus the terminator, so 32 bytes are
    // enough.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
        std::lock_guard<std::mutex> hold(s_issueMutex);
        s_issues.push_back(bytes);
        s_issueThreads.push_back(name);
    }
    if (s_refuseAll.load())
        return 1;
    // The load stops the counter from being lowered on every later attempt. The test on
    // fetch_sub's old value settles a race: if two threads both see 1, only the one that takes it
    // from 1 to 0 refuses.
    if (s_refuseCount.load() > 0 && s_refuseCount.fetch_sub(1) > 0)
        return 1;
    // Strictly larger, so a piece of exactly the limit passes. The default of 0xffffffff refuses
    // nothing.
    return bytes > s_refuseAbove.load() ? 1 : 0;
}
// Run before each case, including the later ones within one test, so that Issues lists the
// attempts of that case alone.
void ResetRefusals() {
    std::lock_guard<std::mutex> hold(s_issueMutex);
    s_issues.clear();
    s_issueThreads.clear();
    s_refuseAll = 0;
    s_refuseCount = 0;
    s_refuseAbove = 0xffffffffu;
}
// A copy made under the lock, since the retry thread may be adding attempts meanwhile.
std::vector<u32> Issues() {
    std::lock_guard<std::mutex> hold(s_issueMutex);
    return s_issues;
}

}  // namespace

TEST_F(FileAsyncTest, OpenErrorsMapToCoreCodes) {
    WriteFile("exists.bin", {1, 2, 3});
    // 260 letters after a 25-character directory prefix make 285 characters. Such a name must be
    // turned down as a bad path, not reported as a file that was not found.
    std::u16string longPath = U16(m_dir + "/") + std::u16string(260, u'a');
    struct Case {
        std::u16string path;
        u32 flags;
        u32 mode;
        int error;
    } cases[] = {
        {longPath, FILE_OPEN_READ, FILE_OPEN_EXISTING, int(FILE_ERROR_BAD_PATH)},
        {u"", FILE_OPEN_READ, FILE_OPEN_EXISTING, int(FILE_ERROR_BAD_PATH)},
        {u"/dev/null", FILE_OPEN_READ, FILE_OPEN_EXISTING, int(FILE_ERROR_NOT_FOUND)},
        {Path("missing.bin"), FILE_OPEN_READ, FILE_OPEN_EXISTING, int(FILE_ERROR_NOT_FOUND)},
        {Path("nodir/missing.bin"), FILE_OPEN_READ, FILE_OPEN_EXISTING, int(FILE_ERROR_BAD_PATH)},
        {Path("exists.bin"), FILE_OPEN_WRITE, FILE_OPEN_CREATE_NEW, int(FILE_ERROR_ACCESS_DENIED)},
        {U16(m_dir), FILE_OPEN_READ, FILE_OPEN_EXISTING, int(FILE_ERROR_NOT_FOUND)},  // a directory
    };
    // Two distinctions matter in this table. A missing file is "not found", but a missing
    // directory on the way is a bad path; and things that exist but are not regular files, such as
    // a device or a directory, count as not found.
    for (const Case& c : cases) {
        // Starts at -1 so that an open which fails without storing a code is noticed.
        int error = -1;
        u64 size = 99;
        EXPECT_EQ(FileAsyncOpen(c.path.c_str(), c.flags, c.mode, &error, &size), nullptr);
        EXPECT_EQ(error, c.error) << std::string(c.path.begin(), c.path.end());
    }
    int error = -1;
    u64 size = 0;
    IFileAsync* file = FileAsyncOpen(Path("exists.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &error, &size);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(size, 3u);
    file->Close();
}

TEST_F(FileAsyncTest, ModeWithoutACaseAsserts) {
    // Both result pointers may be null, here and in many opens below, when the caller does not
    // want the code or the size.
    EXPECT_ENGINE_ASSERT(FileAsyncOpen(Path("x").c_str(), FILE_OPEN_READ, 4, nullptr, nullptr),
                         "No valid case for switch variable 'mode'");
}

TEST_F(FileAsyncTest, AWriterExcludesOtherOpenersHereAndInAnotherProcess) {
    int error = -1;
    IFileAsync* writer = FileAsyncOpen(Path("w.bin").c_str(), FILE_OPEN_WRITE, FILE_OPEN_ALWAYS, &error, nullptr);
    ASSERT_NE(writer, nullptr);
    // Locks that belong to a process, such as POSIX record locks, do not conflict within it. This
    // second open checks that the exclusion also works between two openers in the same process.
    EXPECT_EQ(FileAsyncOpen(Path("w.bin").c_str(), FILE_OPEN_WRITE, FILE_OPEN_ALWAYS, &error, nullptr), nullptr);
    EXPECT_EQ(error, int(FILE_ERROR_SHARING));
    EXPECT_EQ(FileAsyncOpen(Path("w.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &error, nullptr), nullptr);
    EXPECT_EQ(error, int(FILE_ERROR_SHARING));

    std::u16string path = Path("w.bin");
    // Only the forking thread exists in the child, so the pool's workers are absent there. The
    // child therefore does a single open and leaves, with no transfers.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int childError = -1;
        IFileAsync* second = FileAsyncOpen(path.c_str(), FILE_OPEN_WRITE, FILE_OPEN_ALWAYS, &childError, nullptr);
        // _exit skips the exit handlers and buffered output inherited from the test program. The
        // exit status is the only result passed back and holds 8 bits; 100 stands for an open that
        // wrongly succeeded.
        _exit(second ? 100 : childError);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), int(FILE_ERROR_SHARING));

    writer->Close();
    // Readers share with readers once the writer is gone.
    IFileAsync* r1 = FileAsyncOpen(path.c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &error, nullptr);
    IFileAsync* r2 = FileAsyncOpen(path.c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &error, nullptr);
    EXPECT_NE(r1, nullptr);
    EXPECT_NE(r2, nullptr);
    // Exclusion works in this direction too: readers that are already there keep a writer out.
    EXPECT_EQ(FileAsyncOpen(path.c_str(), FILE_OPEN_WRITE, FILE_OPEN_ALWAYS, &error, nullptr), nullptr);
    EXPECT_EQ(error, int(FILE_ERROR_SHARING));
    r1->Close();
    r2->Close();

    // A writer that lets others read.
    IFileAsync* shared = FileAsyncOpen(path.c_str(), FILE_OPEN_WRITE | FILE_OPEN_SHARED, FILE_OPEN_ALWAYS, &error, nullptr);
    ASSERT_NE(shared, nullptr);
    IFileAsync* r3 = FileAsyncOpen(path.c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &error, nullptr);
    EXPECT_NE(r3, nullptr);
    // FILE_OPEN_SHARED admits readers only; a second writer is still refused.
    EXPECT_EQ(FileAsyncOpen(path.c_str(), FILE_OPEN_WRITE, FILE_OPEN_ALWAYS, &error, nullptr), nullptr);
    EXPECT_EQ(error, int(FILE_ERROR_SHARING));
    if (r3)
        r3->Close();
    shared->Close();
}

TEST_F(FileAsyncTest, CreateAlwaysTruncatesOnlyAfterGettingAccess) {
    WriteFile("keep.bin", Pattern(100));
    IFileAsync* reader = FileAsyncOpen(Path("keep.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, nullptr, nullptr);
    ASSERT_NE(reader, nullptr);
    int error = 0;
    // The mode would empty the file, but the open is refused because of the reader. Truncating as
    // part of the system's open call would destroy the 100 bytes before the refusal was known.
    EXPECT_EQ(FileAsyncOpen(Path("keep.bin").c_str(), FILE_OPEN_WRITE, FILE_OPEN_CREATE_ALWAYS, &error, nullptr), nullptr);
    EXPECT_EQ(error, int(FILE_ERROR_SHARING));
    struct stat st;
    ASSERT_EQ(stat(Sys("keep.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100);
    reader->Close();
    // Starts at 5 so that the expected 0 must come from the open, which reports the size after
    // truncation.
    u64 size = 5;
    IFileAsync* writer = FileAsyncOpen(Path("keep.bin").c_str(), FILE_OPEN_WRITE, FILE_OPEN_CREATE_ALWAYS, &error, &size);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(size, 0u);
    writer->Close();
}

TEST_F(FileAsyncTest, BlockingWriteAndReadRoundTripAndTimesAreKept) {
    IFileAsync* file = FileAsyncOpen(Path("rw.bin").c_str(), FILE_OPEN_WRITE, FILE_OPEN_ALWAYS, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    std::vector<unsigned char> data = Pattern(100000);
    EXPECT_TRUE(file->Write(0, u32(data.size()), data.data()));
    std::vector<unsigned char> back(data.size());
    // The file was opened with FILE_OPEN_WRITE alone, so this also checks that a writer may read
    // back its own file.
    EXPECT_TRUE(file->Read(0, u32(back.size()), back.data()));
    EXPECT_EQ(back, data);
    // Counted in 100 ns steps from 1601. Divided by 10000000 this is 13000000000 seconds; less the
    // 11644473600 seconds between 1601 and 1970 it leaves 1355526400 in Unix time, which is the
    // conversion that the last check makes in reverse.
    u64 time = 130000000000000000ull;  // 2012
    file->SetTime(time);
    EXPECT_EQ(file->GetTime(), time);
    file->Close();
    // Looked at after the close, so the time that was set must survive both the earlier write and
    // the closing itself.
    struct stat st;
    ASSERT_EQ(stat(Sys("rw.bin").c_str(), &st), 0);
    EXPECT_EQ((u64(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull + u64(st.st_mtim.tv_nsec) / 100, time);
}

TEST_F(FileAsyncTest, SignalAfterTwoReadsComesAfterBoth) {
    WriteFile("two.bin", Pattern(200000));
    IFileAsync* file = FileAsyncOpen(Path("two.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    CRecorder rec;
    std::vector<unsigned char> a(100000), b(100000);
    u32 id1 = 0, id2 = 0, id3 = 0;
    file->ReadAsync(0, 100000, a.data(), &rec, &id1);
    file->ReadAsync(100000, 100000, b.data(), &rec, &id2);
    file->Signal(&rec, &id3);
    // Ids are not zero and grow in the order of the calls, whatever order the operations finish
    // in.
    EXPECT_TRUE(id1 && id2 > id1 && id3 > id2);
    ASSERT_TRUE(rec.WaitFor(3));
    std::vector<std::string> ev = rec.Events();
    // Only the signal's place is fixed. The two reads may complete in either order, so their
    // events are not checked by position.
    EXPECT_EQ(ev[2], "S" + std::to_string(id3) + ":0");
    EXPECT_TRUE(file->Wait(id3, kFileAsyncRetireGuardMs));
    // A wait of 0 ms only asks; for an operation that retired earlier the answer is true.
    EXPECT_TRUE(file->Wait(id1, 0));  // long retired
    std::vector<unsigned char> all = Pattern(200000);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), all.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), all.begin() + 100000));
    file->Close();
}

TEST_F(FileAsyncTest, WriteBehindAnOutstandingFlushWaitsForItAndWaitTimesOut) {
    WriteFile("held.bin", Pattern(1000));
    IFileAsync* file = FileAsyncOpen(Path("held.bin").c_str(), FILE_OPEN_WRITE, FILE_OPEN_EXISTING, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    CloseGate();
    // Set while no hook is installed, because GateHook reads it without a lock.
    s_gatePath = Sys("held.bin");
    FileAsyncSetFaultHookForTest(GateHook);
    CRecorder rec;
    std::vector<unsigned char> buf(1000), data(10, 7);
    u32 readId = 0, flushId = 0, writeId = 0;
    file->ReadAsync(0, 1000, buf.data(), &rec, &readId);
    // From here the read is certainly outstanding, so the flush below has something to wait for
    // and the write something to be held behind.
    ASSERT_TRUE(WaitGateHeld());
    file->FlushWithSize(500, &rec, &flushId);  // cannot complete before the read retires
    file->WriteAsync(0, 10, data.data(), &rec, &writeId);
    EXPECT_FALSE(file->Wait(flushId, 0));
    // Unlike the poll above, this allows 50 ms in which a write issued too early would reach the
    // hook and raise the counter checked next.
    EXPECT_FALSE(file->Wait(writeId, 50));
    EXPECT_EQ(s_writeTransfers.load(), 0);  // held, not issued
    OpenGate();
    ASSERT_TRUE(rec.WaitFor(3));
    EXPECT_TRUE(file->Wait(writeId, kFileAsyncRetireGuardMs));
    std::vector<std::string> ev = rec.Events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], "R" + std::to_string(readId) + ":1000");
    // The read must come first, but the notifications of the flush and the write may arrive in
    // either order. Sorting the last two puts "F" before "W" for the checks.
    std::sort(ev.begin() + 1, ev.end());
    EXPECT_EQ(ev[1], "F" + std::to_string(flushId) + ":0");
    EXPECT_EQ(ev[2], "W" + std::to_string(writeId) + ":10");
    EXPECT_EQ(s_writeTransfers.load(), 1);
    // The file had 1000 bytes and the write covers only the first 10, so 500 at this moment can
    // come only from the flush.
    EXPECT_EQ(s_sizeAtWrite.load(), 500);  // written after the flush had set the size
    file->Close();
    struct stat st;
    ASSERT_EQ(stat(Sys("held.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 500);  // the flush set the size; the write came after it
}

TEST_F(FileAsyncTest, FlushAndCloseWithSizeSetTheSize) {
    WriteFile("size.bin", Pattern(1000));
    IFileAsync* file = FileAsyncOpen(Path("size.bin").c_str(), FILE_OPEN_WRITE, FILE_OPEN_EXISTING, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    u32 id = 0;
    file->FlushWithSize(600, nullptr, &id);
    // The flush is asynchronous and has no notify object, so waiting on its id is the only way to
    // know that the size is set.
    EXPECT_TRUE(file->Wait(id, kFileAsyncRetireGuardMs));
    struct stat st;
    ASSERT_EQ(stat(Sys("size.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 600);
    // No wait follows: the new size has to be in place when the call returns, as the stat shows.
    file->CloseWithSize(20);
    ASSERT_EQ(stat(Sys("size.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 20);
}

TEST_F(FileAsyncTest, ARefusedTenMegabyteReadIsDoneInThreePiecesAndNotifiedOnce) {
    const u32 size = 10 * 1024 * 1024;
    std::vector<unsigned char> data = Pattern(size);
    WriteFile("big.bin", data);
    IFileAsync* file = FileAsyncOpen(Path("big.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    ResetRefusals();
    // 10485760 bytes are refused whole. Pieces of 4194304 equal the limit and pass, which leaves
    // 10485760 - 2 * 4194304 = 2097152 for the last one.
    s_refuseAbove = 4194304;
    FileAsyncSetFaultHookForTest(RefuseHook);
    CRecorder rec;
    std::vector<unsigned char> back(size);
    u32 id = 0;
    file->ReadAsync(0, size, back.data(), &rec, &id);
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_TRUE(file->Wait(id, kFileAsyncRetireGuardMs));
    // The splitting stays hidden from the caller: one notification, carrying the full size and not
    // that of a piece.
    EXPECT_EQ(rec.Events(), (std::vector<std::string>{"R" + std::to_string(id) + ":" + std::to_string(size)}));
    EXPECT_EQ(Issues(), (std::vector<u32>{size, 4194304, 4194304, 2097152}));
    EXPECT_TRUE(back == data);

    // A blocking read takes the same path, waiting for its pieces itself.
    ResetRefusals();
    s_refuseAbove = 4194304;
    std::fill(back.begin(), back.end(), 0);
    EXPECT_TRUE(file->Read(0, size, back.data()));
    EXPECT_EQ(Issues(), (std::vector<u32>{size, 4194304, 4194304, 2097152}));
    EXPECT_TRUE(back == data);

    // Refused again with nothing to wait for: the issuing thread pauses and tries again.
    ResetRefusals();
    // The two refusals fall on the whole read and on its first 4 MB piece. That piece is tried
    // again, so 4194304 appears three times for two pieces, making five attempts in all.
    s_refuseCount = 2;
    std::fill(back.begin(), back.end(), 0);
    EXPECT_TRUE(file->Read(0, size, back.data()));
    EXPECT_EQ(Issues(), (std::vector<u32>{size, 4194304, 4194304, 4194304, 2097152}));
    EXPECT_TRUE(back == data);
    // Expected to be 0 after three full reads, so this counter follows bytes still outstanding,
    // not a running total.
    EXPECT_EQ(PerfGet(PERF_FILE_READ_BYTES), 0);
    file->Close();
}

TEST_F(FileAsyncTest, TransfersRefusedAgainAreIssuedByTheRetryThread) {
    const u32 size = 6 * 1024 * 1024;
    std::vector<unsigned char> data = Pattern(size);
    WriteFile("retry.bin", data);
    IFileAsync* file = FileAsyncOpen(Path("retry.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    ResetRefusals();
    s_refuseCount = 3;  // the whole read, its first 4 MB, and the first retry
    FileAsyncSetFaultHookForTest(RefuseHook);
    CRecorder rec;
    std::vector<unsigned char> back(size);
    u32 id = 0;
    file->ReadAsync(0, size, back.data(), &rec, &id);
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_TRUE(file->Wait(id, kFileAsyncRetireGuardMs));
    EXPECT_EQ(rec.Events().size(), 1u);
    EXPECT_TRUE(back == data);
    std::vector<u32> issues = Issues();
    ASSERT_EQ(issues.size(), 5u);
    EXPECT_EQ(issues, (std::vector<u32>{size, 4194304, 4194304, 4194304, 2097152}));
    // Taken only after the call to Issues above, which locks the same mutex; that mutex is not
    // recursive, so calling it from here on would deadlock.
    std::lock_guard<std::mutex> hold(s_issueMutex);
    // Attempts 0 and 1 come from the thread calling ReadAsync. Attempt 2 is the refused first
    // retry and attempt 4 the final 2 MB, so both must carry the retry thread's name; rfind with
    // position 0 is a test for a prefix.
    EXPECT_EQ(s_issueThreads[2].rfind("FilePending", 0), 0u);  // the system keeps 15 characters
    EXPECT_EQ(s_issueThreads[4].rfind("FilePending", 0), 0u);
    file->Close();
}

TEST_F(FileAsyncTest, AFileTruncatedUnderAReadFailsThatReadInsteadOfTheProcess) {
    WriteFile("shrink.bin", Pattern(100000));
    IFileAsync* file = FileAsyncOpen(Path("shrink.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    // Done after the open, so the size known from opening is 100000 while only 100 bytes are left
    // to read.
    ASSERT_EQ(truncate(Sys("shrink.bin").c_str(), 100), 0);  // another program cuts the file
    CRecorder rec;
    std::vector<unsigned char> buf(100000);
    u32 id = 0;
    file->ReadAsync(0, 100000, buf.data(), &rec, &id);
    ASSERT_TRUE(rec.WaitFor(2));
    EXPECT_EQ(rec.Events(), (std::vector<std::string>{"X" + std::to_string(id) + ":" + std::to_string(FILE_IO_ERROR_SHORT),
                                                      "R" + std::to_string(id) + ":100000"}));
    // Past the end, blocking.
    EXPECT_FALSE(file->Read(50, 100, buf.data()));
    // Ends exactly at the new size and succeeds, whereas 50 + 100 = 150 above reached past it.
    EXPECT_TRUE(file->Read(0, 100, buf.data()));
    // An offset no file reaches (as a damaged index might give).
    EXPECT_FALSE(file->Read(u64(1) << 63, 100, buf.data()));
    // Offset plus length wraps round in 64 bits: 2^64 - 11 + 100 comes out as 89, which would look
    // like a range inside the 100-byte file if the sum alone were compared with the size.
    EXPECT_FALSE(file->Read(~u64(0) - 10, 100, buf.data()));
    EXPECT_EQ(PerfGet(PERF_FILE_READ_BYTES), 0);
    file->Close();
}

u32 CutWrites(u32 stage, u32 isWrite, u64, u32) {
    // Limits each write transfer to 10 bytes and leaves reads and the issue stage alone.
    return stage == FILE_FAULT_TRANSFER && isWrite ? FileFaultCut(10) : 0;
}

TEST_F(FileAsyncTest, TheFaultHookCutsAWriteShort) {
    WriteFile("cut.bin", {});
    IFileAsync* file = FileAsyncOpen(Path("cut.bin").c_str(), FILE_OPEN_READ | FILE_OPEN_WRITE, FILE_OPEN_EXISTING,
                                     nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    FileAsyncSetFaultHookForTest(CutWrites);
    CRecorder rec;
    std::vector<unsigned char> data = Pattern(1000);
    u32 id = 0;
    file->WriteAsync(0, 1000, data.data(), &rec, &id);
    ASSERT_TRUE(rec.WaitFor(2));
    EXPECT_EQ(rec.Events(), (std::vector<std::string>{"X" + std::to_string(id) + ":" + std::to_string(FILE_IO_ERROR_SHORT),
                                                      "W" + std::to_string(id) + ":1000"}));
    EXPECT_FALSE(file->Write(0, 100, data.data()));
    FileAsyncSetFaultHookForTest(nullptr);
    std::vector<unsigned char> back(11);
    // Asking for 11 bytes and then for 10 pins the length down exactly: the failed blocking write
    // also got only its first 10 bytes in, the same ones as before.
    EXPECT_FALSE(file->Read(0, 11, back.data()));  // only the first 10 bytes arrived
    EXPECT_TRUE(file->Read(0, 10, back.data()));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 10, data.begin()));
    file->Close();
}

TEST_F(FileAsyncTest, ATransferStillQueuedAtCloseIsCancelledAndReported) {
    WriteFile("late.bin", Pattern(1000));
    IFileAsync* file = FileAsyncOpen(Path("late.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    CloseGate();
    FileAsyncSetFaultHookForTest(GateHook);
    CRecorder rec;
    std::vector<unsigned char> buf(1000);
    u32 id = 0;
    file->ReadAsync(0, 1000, buf.data(), &rec, &id);
    ASSERT_TRUE(WaitGateHeld());
    // Has to return while the read is still parked, since the gate is opened only afterwards; a
    // Close that waited for its transfers would hang here.
    file->Close();  // the read has not run yet
    OpenGate();
    // buf and rec are on this stack, so the test may not end before the cancelled read has
    // reported.
    ASSERT_TRUE(rec.WaitFor(2));
    EXPECT_EQ(rec.Events(), (std::vector<std::string>{"X" + std::to_string(id) + ":" + std::to_string(FILE_IO_ERROR_CANCELLED),
                                                      "R" + std::to_string(id) + ":1000"}));
}

TEST_F(FileAsyncTest, ShutdownWaitsABoundedTimeThenCancelsQueuedTransfers) {
    WriteFile("stuck.bin", Pattern(1000));
    IFileAsync* file = FileAsyncOpen(Path("stuck.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    ResetRefusals();
    s_refuseAll = 1;  // the system never takes it
    FileAsyncSetFaultHookForTest(RefuseHook);
    // Short, because the refused read can never finish and the shut-down would otherwise use up
    // its whole wait.
    FileAsyncSetShutdownWaitForTest(200);
    CRecorder rec;
    std::vector<unsigned char> buf(1000);
    u32 id = 0;
    file->ReadAsync(0, 1000, buf.data(), &rec, &id);
    // Refused twice on this thread (whole, then as its one piece); then the
    // retry thread takes it up again (checked below). How soon that thread
    // runs is up to the scheduler, so the shut-down's bounded wait starts
    // once it has.
    TestWaitUntil([] { return Issues().size() >= 3; });
    // A file still open at shut-down is fatal, so the handle is closed first; the queued read
    // outlives it and is what the shut-down has to deal with.
    file->Close();
    PlatformShutdown();
    ASSERT_TRUE(rec.WaitFor(2));
    EXPECT_EQ(rec.Events(), (std::vector<std::string>{"X" + std::to_string(id) + ":" + std::to_string(FILE_IO_ERROR_CANCELLED),
                                                      "R" + std::to_string(id) + ":1000"}));
    EXPECT_GE(Issues().size(), 3u);  // retried meanwhile
    EXPECT_EQ(PerfGet(PERF_FILE_READ_BYTES), 0);
    EXPECT_EQ(PerfGet(PERF_FILES_ALIVE), 0);
}

TEST_F(FileAsyncTest, AFileStillOpenAtShutdownIsAFatalError) {
    WriteFile("open.bin", Pattern(10));
    // The block runs in a child process, so the fatal exit does not end the test program. The
    // returned handle is dropped on purpose, and the pattern's ".*" covers the temporary
    // directory's changing name.
    EXPECT_EXIT(
        {
            FileAsyncOpen(Path("open.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, nullptr, nullptr);
            PlatformShutdown();
        },
        ::testing::ExitedWithCode(1), "REPORT kind=3 text=Error: file '.*open.bin' still open");
}

TEST_F(FileAsyncTest, ANameIsFoundWithoutRegardToCase) {
    ASSERT_EQ(mkdir(Sys("Data").c_str(), 0777), 0);
    WriteFile("Data/TEX.tga", Pattern(64));
    // Differs from the name on disk in the case of both parts and uses a backslash as the second
    // separator, so both are handled in one open.
    std::u16string path = U16(m_dir) + u"/data\\tex.TGA";
    int error = -1;
    u64 size = 0;
    IFileAsync* file = FileAsyncOpen(path.c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &error, &size);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(size, 64u);
    file->Close();
    // A new file goes into the directory that exists under another case.
    IFileAsync* created = FileAsyncOpen((U16(m_dir) + u"/DATA/new.bin").c_str(), FILE_OPEN_WRITE, FILE_OPEN_ALWAYS,
                                        &error, nullptr);
    ASSERT_NE(created, nullptr);
    created->Close();
    struct stat st;
    // Looks under the spelling "Data". On a case-sensitive file system this would fail if the open
    // had made a separate "DATA" directory.
    EXPECT_EQ(stat(Sys("Data/new.bin").c_str(), &st), 0);
}

namespace {

// Counts this process's threads through /proc, where each has a directory with its name in "comm".
// The comparison is exact and the system cuts names to 15 characters, so callers pass
// "FilePendingThre". Returns -1 if the list cannot be read, which no caller expects as a count.
int ThreadsNamed(const char* name) {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        // A thread may end between being listed and being opened. The read then fails, the line
        // stays empty and the thread is not counted.
        std::getline(comm, line);
        if (line == name)
            ++count;
    }
    closedir(dir);
    return count;
}

// A new thread names itself once it runs.
int ThreadsNamedSettled(const char* name, int expected) {
    int count = 0;
    // The predicate stores each count as it goes, so after a timeout the caller compares, and
    // prints, the last real number.
    TestWaitUntil([&] { return (count = ThreadsNamed(name)) == expected; });
    return count;
}

}  // namespace

TEST_F(FileAsyncTest, TheRetryThreadStartsWithThePoolsAndStopsAtShutdown) {
    // SetUp has already started the module, so it is stopped first to begin from a state with no
    // retry thread.
    PlatformShutdown();
    EXPECT_EQ(ThreadsNamed("FilePendingThre"), 0);
    FileAsyncStartup();
    PlatformStartAsync();
    EXPECT_EQ(ThreadsNamedSettled("FilePendingThre", 1), 1);
    // A second start, and the open that follows, must leave the count at one rather than add
    // another thread.
    PlatformStartAsync();
    WriteFile("any.bin", Pattern(10));
    IFileAsync* file = FileAsyncOpen(Path("any.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ThreadsNamedSettled("FilePendingThre", 1), 1);
    file->Close();
    PlatformShutdown();
    // Counted once, without settling: the thread has to be gone by the time PlatformShutdown
    // returns.
    EXPECT_EQ(ThreadsNamed("FilePendingThre"), 0);
    // Hooks removed by someone else: opening a file puts them back.
    for (u32 h = 0; h < PLATFORM_HOOKS; ++h)
        PlatformSetHook(h, nullptr);
    file = FileAsyncOpen(Path("any.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ThreadsNamedSettled("FilePendingThre", 1), 1);
    file->Close();
    // FileAsyncStartup was not called again after the hooks were cleared, so a thread that stops
    // here shows that the open restored the shut-down path as well as the thread.
    PlatformShutdown();
    EXPECT_EQ(ThreadsNamed("FilePendingThre"), 0);
}

namespace {

// Holds its OnRead until told to go on.
class CHoldingNotify final : public IFileNotify {
public:
    // The wait releases the mutex, which lets the test thread enter GoAndWaitLeft while this
    // callback is held. The flags are not reset, so one object serves one read.
    void OnRead(IFileAsync*, u32, u64, u32, void*) override {
        std::unique_lock<std::mutex> hold(m_mutex);
        m_inside = true;
        m_cond.notify_all();
        m_cond.wait(hold, [&] { return m_go; });
        m_left = true;
        // Sent under the lock, so GoAndWaitLeft cannot return, and the object cannot go away,
        // before this call is finished with the condition variable.
        m_cond.notify_all();
    }
    bool WaitInside() {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_cond.wait_for(hold, std::chrono::milliseconds(TEST_WAIT_MS), [&] { return m_inside; });
    }
    // Lets the held callback return and waits until it has, so the notify
    // object may go out of scope afterwards.
    bool GoAndWaitLeft() {
        std::unique_lock<std::mutex> hold(m_mutex);
        m_go = true;
        m_cond.notify_all();
        return m_cond.wait_for(hold, std::chrono::milliseconds(TEST_WAIT_MS), [&] { return m_left; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_inside = false;
    bool m_go = false;
    bool m_left = false;
};

}  // namespace

TEST_F(FileAsyncTest, ClosingFreesTheFileForOthersOnceNoTransferNeedsIt) {
    WriteFile("free.bin", Pattern(100));
    IFileAsync* reader = FileAsyncOpen(Path("free.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, nullptr, nullptr);
    ASSERT_NE(reader, nullptr);
    CHoldingNotify notify;
    std::vector<unsigned char> buf(100);
    u32 id = 0;
    reader->ReadAsync(0, 100, buf.data(), &notify, &id);
    ASSERT_TRUE(notify.WaitInside());  // the read is done; its operation has not retired yet
    reader->Close();
    int error = -1;
    // A writer needs the file to itself, so it can succeed only if the close gave up the reader's
    // lock although the operation is still inside its callback.
    IFileAsync* writer = FileAsyncOpen(Path("free.bin").c_str(), FILE_OPEN_WRITE, FILE_OPEN_EXISTING, &error, nullptr);
    EXPECT_NE(writer, nullptr);
    EXPECT_EQ(error, 0);
    // Comes before any return from here on, because the held callback still uses notify, which
    // lives on this stack.
    EXPECT_TRUE(notify.GoAndWaitLeft());
    if (writer)
        writer->Close();
}

namespace {

// Writes, then closes the file from its completion, as the event log
// recorder does: the owner lets go of the file before the close happens.
class CCloseOnWrite final : public IFileNotify {
public:
    // Queues the flush from inside the write's completion, with this same object as its notify, so
    // the close happens one completion later on the pool.
    void OnWrite(IFileAsync* file, u32, u64, u32, void*) override { file->Flush(this, nullptr); }
    void OnFlush(IFileAsync* file, u32, u64) override {
        file->Close();
        // The object frees itself, so it has to be made with new, and nothing may touch it after
        // its write has been issued.
        delete this;
    }
};

}  // namespace

TEST_F(FileAsyncTest, AnOpenRightAfterAnAsynchronousCloseWaitsForItOnManyThreads) {
    // Each thread writes its file, lets the close happen on the pool and
    // reopens the name at once: exclusively, shared for reading, or after a
    // close that left a transfer queued on the descriptor. The open never
    // meets the closing file's share lock, and the content is the last one
    // written.
    constexpr int kThreads = 4;
    // The fill value is t * 16 + round, at most 3 * 16 + 149 = 197, so it fits a byte without
    // wrapping, and each round of a thread differs from the one before; stale content is therefore
    // noticed.
    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::u16string path = Path(("reopen-\xc3\xa9" + std::to_string(t) + ".bin").c_str());
            std::vector<unsigned char> data(64);
            for (int round = 0; round < kRounds; ++round) {
                int error = -1;
                // Rounds cycle through three cases: 0 opens exclusively, 1 shared with readers, 2
                // exclusively with a write left queued at the close.
                const u32 access = FILE_OPEN_READ | FILE_OPEN_WRITE | (round % 3 == 1 ? FILE_OPEN_SHARED : 0);
                IFileAsync* file = FileAsyncOpen(path.c_str(), access, FILE_OPEN_ALWAYS, &error, nullptr);
                if (!file) {
                    ADD_FAILURE() << "round " << round << " error " << error;
                    ++failures;
                    // Leaves this thread's lambda only; the other threads carry on and are still
                    // joined.
                    return;
                }
                // In round 0 the file is new and has nothing to compare. Later, data still holds
                // the previous round's bytes, because it is refilled only after this check.
                if (round > 0) {
                    std::vector<unsigned char> back(data.size());
                    EXPECT_TRUE(file->Read(0, u32(back.size()), back.data()));
                    EXPECT_EQ(back, data) << "round " << round;
                }
                std::fill(data.begin(), data.end(), (unsigned char)(t * 16 + round));
                // The asynchronous write may use these bytes after the iteration has ended, so
                // they cannot live in data, which the next round overwrites. The fixture takes
                // ownership and keeps them until it is destroyed.
                unsigned char* buffer = new unsigned char[64];
                std::copy(data.begin(), data.end(), buffer);
                {
                    std::lock_guard<std::mutex> hold(m_buffersMutex);
                    m_buffers.emplace_back(buffer);
                }
                if (round % 3 == 2) {
                    // Closed with a second write of the same bytes still
                    // queued: it may run or be cancelled, and the descriptor
                    // lives until it is past it.
                    ASSERT_TRUE(file->Write(0, 64, buffer));
                    file->WriteAsync(0, 64, buffer, nullptr, nullptr);
                    file->Close();
                } else {
                    // From here the file belongs to the completion, which may close it at once, so
                    // the thread does not use the pointer again.
                    file->WriteAsync(0, 64, buffer, new CCloseOnWrite, nullptr);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // The last closes run on the pool after the threads are done.
    TestWaitUntil([] { return FileAsyncGetOpenCount() == 0; });
    // Waited for because a close still running on the pool could use buffers that go away with the
    // fixture.
    EXPECT_EQ(FileAsyncGetOpenCount(), 0u);
}

// A full disk fails the write that met it, with the reason in the log; the
// process goes on (it once ended as a failing device) and the file stays
// usable.
TEST_F(FileAsyncTest, AWriteToAFullDiskFailsThatWriteAndTheProcessGoesOn) {
    std::string disk = Sys("small");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    CTestTmpfs tmpfs(disk, "64k");
    // Mounting needs rights that a test machine may not grant, so the test is skipped there
    // instead of failing.
    if (!tmpfs.Mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here";
    {
        CTestErrorLog log;
        IFileAsync* file = FileAsyncOpen(U16(disk + "/full.bin").c_str(), FILE_OPEN_READ | FILE_OPEN_WRITE,
                                         FILE_OPEN_CREATE_ALWAYS, nullptr, nullptr);
        ASSERT_NE(file, nullptr);
        // 1048576 bytes are sixteen times the 65536 that the file system is given, so the write is
        // bound to run out of room part of the way.
        std::vector<unsigned char> data = Pattern(1 << 20);
        CRecorder rec;
        u32 id = 0;
        file->WriteAsync(0, u32(data.size()), data.data(), &rec, &id);
        ASSERT_TRUE(rec.WaitFor(2));
        EXPECT_EQ(rec.Events(), (std::vector<std::string>{"X" + std::to_string(id) + ":" + std::to_string(FILE_IO_ERROR_SHORT),
                                                          "W" + std::to_string(id) + ":" + std::to_string(data.size())}));
        EXPECT_FALSE(file->Write(0, u32(data.size()), data.data()));  // blocking: false
        EXPECT_TRUE(log.Has("No space left on device")) << log.All();
        EXPECT_TRUE(file->Write(0, 100, data.data()));  // what fits still goes in
        file->Close();
    }
}

// A write past the file-size limit fails with EFBIG and is reported; the
// limit's signal (SIGXFSZ) does not end the process.
TEST_F(FileAsyncTest, AWritePastTheFileSizeLimitFailsInsteadOfEndingTheProcess) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    CTestErrorLog log;
    IFileAsync* file = FileAsyncOpen(Path("limit.bin").c_str(), FILE_OPEN_READ | FILE_OPEN_WRITE,
                                     FILE_OPEN_CREATE_ALWAYS, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    // A copy with only the soft limit lowered. The hard limit stays as it was, which lets a
    // process without privileges raise the soft one again.
    struct rlimit small = saved;
    small.rlim_cur = 65536;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<unsigned char> data = Pattern(200000);
    // The result is kept and checked later, because the limit applies to the whole process and has
    // to be lifted before anything else, such as the test's own output file, is written.
    bool written = file->Write(0, u32(data.size()), data.data());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_FALSE(written);
    EXPECT_TRUE(log.Has("File too large")) << log.All();
    struct stat st;
    ASSERT_EQ(stat(Sys("limit.bin").c_str(), &st), 0);
    // Linux shortens a write that crosses the limit so that it ends there, and refuses one that
    // starts at the limit with EFBIG. The first 65536 of the 200000 bytes therefore arrive before
    // the error.
    EXPECT_EQ(st.st_size, 65536);
    file->Close();
}

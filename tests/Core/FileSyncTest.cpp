// Shared whole-file objects (one per file, background load, save, share
// modes, locks from several threads, a file that shrinks under its load) and
// the file-system utilities (copy, delete, move, directories, search).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Core/Basics/Str.h"
#include "Core/Common/Env.h"
#include "Core/Common/FileSync.h"
#include "Support/TestLogCapture.h"
#include "Support/TestSupport.h"

// Checks shared whole-file objects and path utilities against real files in a fresh directory
// under /tmp, comparing what the calls return with what is then on disk. The fixture starts the
// platform and the asynchronous file layer, names each test file both as a system path and as an
// engine path, and waits for the open-object count to reach zero before it deletes the directory.
// Timing cases steer the layer through a fault hook; the hooks are free functions, so their inputs
// live in file-level variables that a test sets before installing the hook. The later tests turn
// to copy, move, delete, directory and search calls.
void TestPlatformStart();

namespace {

// Widens byte by byte, which is right for ASCII alone; the test paths keep to that.
std::u16string SyncU16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Keeps the low byte of each unit, so U+0141 would come out as 'A' (0x41). Use it for ASCII names
// only.
std::string U8(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A test has to release every object it opened: the count checked in TearDown is not tied to one
// test, so an object left open would also disturb the tests that follow.
class FileSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestPlatformStart();
        FileAsyncStartup();
        char tmpl[] = "/tmp/zx-filesync-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array
        // and not a pointer to a literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        // Tests install hooks and leave the removal to this line, which also runs after a failed
        // ASSERT. It comes before the wait so that transfers started from here on no longer go
        // through a test's hook.
        FileAsyncSetFaultHookForTest(nullptr);
        // Objects live on until their last background transfer is done.
        TestWaitUntil([] { return FileSyncGetOpenCount() == 0; });
        EXPECT_EQ(FileSyncGetOpenCount(), 0u);
        // Deleted only after the wait, so that no background transfer of this test is still
        // working on the files.
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string Sys(const char* name) const { return m_dir + "/" + name; }
    // Returns a temporary: Path(...).c_str() holds to the end of the full expression, long enough
    // for a call's argument but not for a stored pointer.
    std::u16string Path(const char* name) const { return SyncU16(Sys(name)); }
    // Writes through stdio, past the file layer, so an object already open on the file is not
    // told. A failed ASSERT here returns from this helper only; the calling test runs on.
    void WriteFile(const char* name, const std::string& data) const {
        FILE* f = std::fopen(Sys(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    // A file that cannot be opened gives "<missing>", which keeps it apart from an empty file,
    // which gives "".
    std::string ReadFile(const char* name) const {
        std::string out;
        FILE* f = std::fopen(Sys(name).c_str(), "rb");
        if (!f)
            return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
        return out;
    }
    // Tests call this straight after an open, so it relies on Lock to wait for the background
    // load. The odd starting count shows up a Lock that does not set it, and the bytes are copied
    // out before Unlock gives the buffer back.
    static std::string Content(IFile* file) {
        u32 bytes = 12345;
        const char* data = static_cast<const char*>(file->Lock(&bytes));
        std::string s(data, bytes);
        // Two zero bytes must follow the content, outside the reported size, so that it can be
        // read as terminated 8-bit or 16-bit text.
        EXPECT_EQ(data[bytes], 0);
        EXPECT_EQ(data[bytes + 1], 0);
        file->Unlock(data);
        return s;
    }
    std::string m_dir;
};

// Atomic because the transfer that runs the hook may be on another thread than the test that reads
// the count.
std::atomic<int> s_readTransfers{0};
u32 CountReads(u32 stage, u32 isWrite, u64, u32) {
    if (stage == FILE_FAULT_TRANSFER && !isWrite)
        s_readTransfers.fetch_add(1);
    // Zero lets the transfer go on unchanged; this hook only observes.
    return 0;
}

std::string s_shrinkPath;
// Cuts the file to 3 bytes just before its content is read, after the open has already succeeded.
// Should the hook run for more than one read, cutting to 3 again changes nothing.
u32 ShrinkBeforeRead(u32 stage, u32 isWrite, u64, u32) {
    if (stage == FILE_FAULT_TRANSFER && !isWrite) {
        EXPECT_EQ(truncate(s_shrinkPath.c_str(), 3), 0);
    }
    return 0;
}

}  // namespace

// The three spellings differ in separator, letter case and a "sub/.." step. No folder "sub"
// exists, so that step has to be folded in the text; the file system itself would fail on it.
TEST_F(FileSyncTest, OneObjectPerFileWhateverTheSpellingAndOneLoad) {
    WriteFile("Shared.txt", "hello");
    // The counter outlives a test, so it is reset before the hook can add to it.
    s_readTransfers = 0;
    FileAsyncSetFaultHookForTest(CountReads);
    IFile* a = nullptr;
    IFile* b = nullptr;
    IFile* c = nullptr;
    int error = -1;
    ASSERT_TRUE(FileSyncOpen(Path("Shared.txt").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &a, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Content(a), "hello");
    ASSERT_TRUE(FileSyncOpen((SyncU16(m_dir) + u"\\SHARED.TXT").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &b, &error));
    ASSERT_TRUE(FileSyncOpen((SyncU16(m_dir) + u"/sub/../shared.txt").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &c, nullptr));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    // Each open adds one reference even when it returns an existing object, hence three Release
    // calls below.
    EXPECT_EQ(a->RefCount(), 3u);
    EXPECT_TRUE(b->IsLoaded());
    EXPECT_EQ(Content(b), "hello");
    EXPECT_EQ(s_readTransfers.load(), 1);  // no second read
    EXPECT_EQ(FileSyncGetOpenCount(), 1u);
    a->Release();
    b->Release();
    c->Release();
}

// Needs a file system that tells case apart, or the second write would replace the first file. An
// exact match must win over the case-blind lookup that the previous test uses.
TEST_F(FileSyncTest, NamesThatDifferOnlyInCaseAreTwoFilesWhenBothExist) {
    WriteFile("A.txt", "upper");
    WriteFile("a.txt", "lower");
    IFile* upper = nullptr;
    IFile* lower = nullptr;
    ASSERT_TRUE(FileSyncOpen(Path("A.txt").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &upper, nullptr));
    ASSERT_TRUE(FileSyncOpen(Path("a.txt").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &lower, nullptr));
    EXPECT_NE(upper, lower);
    EXPECT_EQ(Content(upper), "upper");
    EXPECT_EQ(Content(lower), "lower");
    upper->Release();
    lower->Release();
}

TEST_F(FileSyncTest, AnEmptyFileLocksAsZeroBytesAndATerminator) {
    WriteFile("empty.txt", "");
    IFile* file = nullptr;
    ASSERT_TRUE(FileSyncOpen(Path("empty.txt").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &file, nullptr));
    u32 bytes = 99;
    // Read as u16 to show that even a file of no bytes yields a whole 16-bit terminator.
    const u16* content = static_cast<const u16*>(file->Lock(&bytes));
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(content[0], 0);
    file->Unlock(content);
    file->Release();
}

TEST_F(FileSyncTest, SaveWritesTheWholeContentAndLockSeesIt) {
    IFile* file = nullptr;
    int error = -1;
    ASSERT_TRUE(FileSyncOpen(Path("out.bin").c_str(), FILE_OPEN_WRITE, FILE_OPEN_ALWAYS, &file, &error));
    EXPECT_EQ(error, 0);
    // Puts 25 bytes on disk behind the object's back. If the saves overwrote without cutting, the
    // file would end as "newshh longer old content" and the last check would fail.
    WriteFile("out.bin", "a much longer old content");  // cut by the save
    file->Save(5, "fresh");
    // The object was opened without FILE_OPEN_READ, yet a Lock after a Save must return the saved
    // bytes.
    EXPECT_EQ(Content(file), "fresh");
    file->Save(3, "new");
    EXPECT_EQ(Content(file), "new");
    file->Release();
    // Read with no wait after Release, so the last save has to be on disk by then.
    EXPECT_EQ(ReadFile("out.bin"), "new");
}

TEST_F(FileSyncTest, WriteAccessIsRefusedWhileAnotherOpenerReads) {
    WriteFile("busy.txt", "data");
    IFileAsync* other = FileAsyncOpen(Path("busy.txt").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    IFile* file = nullptr;
    int error = -1;
    EXPECT_FALSE(FileSyncOpen(Path("busy.txt").c_str(), FILE_OPEN_WRITE | FILE_OPEN_READ, FILE_OPEN_EXISTING, &file, &error));
    EXPECT_EQ(error, int(FILE_ERROR_SHARING));
    EXPECT_EQ(file, nullptr);
    // Read-only works, and remembers why it is read-only.
    ASSERT_TRUE(FileSyncOpen(Path("busy.txt").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &file, &error));
    EXPECT_EQ(error, 0);
    IFile* writer = nullptr;
    other->Close();
    // The outside reader is closed by now, so this refusal comes from the shared object itself: it
    // was opened read-only, and while it lives a request to write is not granted by upgrading it.
    EXPECT_FALSE(FileSyncOpen(Path("busy.txt").c_str(), FILE_OPEN_WRITE, FILE_OPEN_EXISTING, &writer, &error));
    EXPECT_EQ(error, int(FILE_ERROR_SHARING));
    EXPECT_EQ(Content(file), "data");
    file->Release();
    EXPECT_EQ(FileSyncGetOpenCount(), 0u);
}

// The expected text is a regular expression, hence the escaped parentheses. It repeats the
// asserted condition word for word, so rewording that condition means changing it here too.
TEST_F(FileSyncTest, WriteTogetherWithSharedAsserts) {
    IFile* file = nullptr;
    EXPECT_ENGINE_ASSERT(FileSyncOpen(Path("x").c_str(), FILE_OPEN_WRITE | FILE_OPEN_SHARED, FILE_OPEN_ALWAYS, &file, nullptr),
                         "\\(flags & WRITE_SHARED_FLAGS\\) != WRITE_SHARED_FLAGS");
}

TEST_F(FileSyncTest, AFileThatShrinksUnderItsLoadLocksAsEmptyInsteadOfEndingTheProcess) {
    WriteFile("shrink.txt", std::string(5000, 'x'));
    // The path comes before the hook and the hook before the open, since the open starts the load
    // that runs the hook.
    s_shrinkPath = Sys("shrink.txt");
    FileAsyncSetFaultHookForTest(ShrinkBeforeRead);
    IFile* file = nullptr;
    ASSERT_TRUE(FileSyncOpen(Path("shrink.txt").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &file, nullptr));
    u32 bytes = 99;
    const char* content = static_cast<const char*>(file->Lock(&bytes));
    // Three bytes are still on disk, but a load that falls short is dropped whole: the lock
    // reports 0, not 3.
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(content[0], 0);
    // Loaded means that the load has ended, not that it succeeded.
    EXPECT_TRUE(file->IsLoaded());
    file->Unlock(content);
    file->Release();
}

TEST_F(FileSyncTest, TwoThreadsLockAndUnlockTheSameFileAtOnce) {
    WriteFile("both.txt", "shared content");
    IFile* file = nullptr;
    ASSERT_TRUE(FileSyncOpen(Path("both.txt").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &file, nullptr));
    // Finishes the load first, so that the threads below contend over locking alone.
    EXPECT_EQ(Content(file), "shared content");
    std::atomic<int> bad{0};
    // Both threads share the one reference, which the test keeps until after the joins. The lock
    // count can fall to zero many times here, so a buffer dropped or moved at that moment would
    // show as a wrong size or wrong bytes.
    auto body = [&] {
        for (int i = 0; i < 20000; ++i) {
            u32 bytes = 0;
            const char* p = static_cast<const char*>(file->Lock(&bytes));
            if (bytes != 14 || std::memcmp(p, "shared content", 14) != 0)
                bad.fetch_add(1);
            file->Unlock(p);
        }
    };
    std::thread t1(body), t2(body);
    t1.join();
    t2.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(Content(file), "shared content");  // the buffer is still alive and whole
    file->Release();
}

std::atomic<int> s_locks{0};
// A plain variable, so it is set before the hook that reads it is installed.
std::thread::id s_saver;
// A save's write is about to be issued by the saving thread (not a held
// write released by a flush on a worker): let the locking thread lock once
// more first (bounded), so that it meets the save at that point.
u32 LockDuringSaveIssue(u32 stage, u32 isWrite, u64, u32) {
    if (stage == FILE_FAULT_ISSUE && isWrite && std::this_thread::get_id() == s_saver) {
        int before = s_locks.load();
        // Ends as soon as one more lock has completed. The bound matters: if the locking thread
        // cannot finish a lock until this very save goes on, an endless wait would hang both.
        for (int i = 0; i < 100000 && s_locks.load() == before; ++i)
            std::this_thread::yield();
    }
    return 0;
}

TEST_F(FileSyncTest, LocksOnOneThreadMeetSavesThroughAnotherHandleOnAnother) {
    // Every content is whole: a lock sees one saved content entirely, never a
    // buffer whose save has not started.
    WriteFile("saved.txt", "initial-0000");
    IFile* writer = nullptr;
    IFile* reader = nullptr;
    ASSERT_TRUE(FileSyncOpen(Path("saved.txt").c_str(), FILE_OPEN_READ | FILE_OPEN_WRITE, FILE_OPEN_EXISTING, &writer,
                             nullptr));
    ASSERT_TRUE(FileSyncOpen(Path("saved.txt").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &reader, nullptr));
    // The read-only open joins the object that already has write access, so the locks and the
    // saves below meet on one buffer.
    ASSERT_EQ(reader, writer);
    constexpr int SAVES = 300;
    std::atomic<bool> saving{true};
    std::atomic<int> bad{0};
    std::atomic<int>& locks = s_locks;
    locks = 0;
    s_saver = std::this_thread::get_id();
    FileAsyncSetFaultHookForTest(LockDuringSaveIssue);
    std::thread locker([&] {
        // Runs on to at least 100 locks even if the saves end sooner, so that a slow thread start
        // cannot leave the locking side untried.
        while (saving.load() || locks.load() < 100) {
            u32 bytes = 0;
            const char* p = static_cast<const char*>(reader->Lock(&bytes));
            std::string seen(p, bytes);
            // Both forms are 12 bytes long: "initial-" and four digits, or "saved-" and six. A
            // different size or start therefore means a torn or unready buffer; which save is seen
            // does not matter.
            if (bytes != 12 || (seen != "initial-0000" && seen.compare(0, 6, "saved-") != 0))
                bad.fetch_add(1);
            reader->Unlock(p);
            locks.fetch_add(1);
        }
    });
    for (int i = 0; i < SAVES; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "saved-%06d", i);
        // Passes the 12 characters without their terminator.
        writer->Save(12, text);
    }
    // Must precede the join, as the locking thread loops while this is set.
    saving = false;
    locker.join();
    EXPECT_EQ(bad.load(), 0);
    char last[16];
    std::snprintf(last, sizeof last, "saved-%06d", SAVES - 1);
    EXPECT_EQ(Content(reader), last);
    reader->Release();
    writer->Release();
    EXPECT_EQ(ReadFile("saved.txt"), last);
}

TEST_F(FileSyncTest, AFirstReadOpenKeepsTheContentASaveJustInstalled) {
    // A writer without a load saves while another thread opens the file for
    // reading for the first time: whichever comes first, the object ends
    // with the saved content (a load started by the open must not replace
    // the saved buffer). The save starts a little later each round, so that
    // it lands at every point of the open.
    constexpr int ROUNDS = 600;
    // These two carry the rounds between the threads: the opener waits for go to reach its round
    // and reports in opened. Starting at -1 makes it wait for round 0 too. Their atomic stores
    // also publish names[round] one way and readers[round] the other.
    std::atomic<int> go{-1};
    std::atomic<int> opened{-1};
    // Sized in full beforehand, so neither vector reallocates while the other thread uses it.
    std::vector<std::string> names(ROUNDS);
    std::vector<IFile*> readers(ROUNDS, nullptr);
    std::thread opener([&] {
        for (int round = 0; round < ROUNDS; ++round) {
            while (go.load() < round) {
            }
            FileSyncOpen(Path(names[round].c_str()).c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &readers[round],
                         nullptr);
            opened = round;
        }
    });
    int wrong = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        char name[32];
        std::snprintf(name, sizeof name, "race%03d.txt", round);
        names[round] = name;
        WriteFile(name, "the old content on disk");
        IFile* writer = nullptr;
        ASSERT_TRUE(FileSyncOpen(Path(name).c_str(), FILE_OPEN_WRITE, FILE_OPEN_EXISTING, &writer, nullptr));
        go = round;
        // The delay grows from 0 steps in round 0 to 3960 in round 99 and starts again at round
        // 100, giving six sweeps in 600 rounds. The volatile counter keeps the compiler from
        // removing the loop.
        for (volatile int spin = 0; spin < (round % 100) * 40;) {
            spin = spin + 1;
        }
        writer->Save(3, "NEW");
        // readers[round] may be read only after the opener has reported this round.
        while (opened.load() < round) {
        }
        IFile* reader = readers[round];
        // The writer's reference is still held, so the second open must have found the same
        // object.
        ASSERT_EQ(reader, writer);
        if (Content(reader) != "NEW")
            ++wrong;
        reader->Release();
        writer->Release();
    }
    opener.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(FileSyncTest, UnlockWithoutALockAsserts) {
    WriteFile("once.txt", "x");
    IFile* file = nullptr;
    ASSERT_TRUE(FileSyncOpen(Path("once.txt").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &file, nullptr));
    u32 bytes = 0;
    const void* p = file->Lock(&bytes);
    file->Unlock(p);
    // The first Unlock took the count from 1 to 0, so this one has no lock left to undo.
    EXPECT_ENGINE_ASSERT(file->Unlock(p), "m_lockCount");
    file->Release();
}

// ---------------------------------------------------------------------------
// Utilities

TEST_F(FileSyncTest, CopyDeleteMoveAndExists) {
    WriteFile("src.txt", "copy me");
    // Longer than the source, so the copy must also shorten the target.
    WriteFile("dst.txt", "old and longer content");
    EXPECT_TRUE(FileExists(Path("src.txt").c_str()));
    EXPECT_FALSE(FileExists(SyncU16(m_dir).c_str()));  // a directory
    EXPECT_TRUE(FileCopy(Path("src.txt").c_str(), Path("dst.txt").c_str()));
    EXPECT_EQ(ReadFile("dst.txt"), "copy me");
    EXPECT_EQ(FileGetLastWriteTime(Path("dst.txt").c_str()), FileGetLastWriteTime(Path("src.txt").c_str()));
    // Zero is the answer for a missing file, so this rules out that the two times above matched
    // merely because both lookups failed.
    EXPECT_NE(FileGetLastWriteTime(Path("src.txt").c_str()), 0u);
    EXPECT_EQ(FileGetLastWriteTime(Path("none.txt").c_str()), 0u);
    EXPECT_FALSE(FileCopy(Path("none.txt").c_str(), Path("x.txt").c_str()));

    // Unlike a copy, a move does not replace an existing target. The source must survive the
    // refusal, as the next line moves it.
    EXPECT_FALSE(FileMove(Path("src.txt").c_str(), Path("dst.txt").c_str()));  // the target exists
    EXPECT_TRUE(FileMove(Path("src.txt").c_str(), Path("moved.txt").c_str()));
    EXPECT_FALSE(FileExists(Path("src.txt").c_str()));
    EXPECT_EQ(ReadFile("moved.txt"), "copy me");

    EXPECT_TRUE(FileDelete(Path("MOVED.TXT").c_str()));  // found without regard to case
    EXPECT_FALSE(FileExists(Path("moved.txt").c_str()));
    EXPECT_FALSE(FileDelete(Path("moved.txt").c_str()));
    EXPECT_FALSE(FileDelete(SyncU16(m_dir).c_str()));
}

// Every failed copy or move says so in an Error line that names both paths
// and the reason, reports failure and leaves the target as it was.
TEST_F(FileSyncTest, FailedCopiesAndMovesLogBothPathsAndTheReasonAndKeepTheTarget) {
    WriteFile("src.txt", "copy me");
    WriteFile("plain.txt", "a file, not a folder");
    WriteFile("kept.txt", "the old target");
    ASSERT_EQ(mkdir(Sys("folder").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(Sys("locked").c_str(), 0555), 0);
    struct Case {
        const char* what;
        const char* src;
        const char* dst;
        const char* reason;  // part of the line
        bool move;
        bool needsNoRoot;    // root writes into a folder without write permission
    } const cases[] = {
        {"a source that does not exist", "none.txt", "x.txt", "No such file", false, false},
        {"a target in a folder that does not exist", "src.txt", "missing/x.txt", "No such file", false, false},
        {"a target below a plain file", "src.txt", "plain.txt/x.txt", "Not a directory", false, false},
        {"a folder as the source", "folder", "y.txt", "not a regular file", false, false},
        {"a folder as the target", "src.txt", "folder", "Is a directory", false, false},
        {"a target in a folder without write permission", "src.txt", "locked/x.txt", "Permission denied", false,
         true},
        {"a move onto an existing file", "src.txt", "kept.txt", "File exists", true, false},
        {"a move of a file that does not exist", "none.txt", "z.txt", "No such file", true, false},
        {"a move into a folder that does not exist", "src.txt", "missing/z.txt", "No such file", true, false},
    };
    // Asks for the actual right to write instead of comparing user ids, so any process that the
    // folder's mode does not stop skips the case.
    const bool root = access(Sys("locked").c_str(), W_OK) == 0;
    for (const Case& c : cases) {
        if (c.needsNoRoot && root) {
            // Running as root: the folder's permission does not stop the copy.
            continue;
        }
        // A new capture for each case, so that a line logged by an earlier one cannot satisfy the
        // checks.
        CTestLogCapture log;
        const std::u16string src = Path(c.src), dst = Path(c.dst);
        const bool ok = c.move ? FileMove(src.c_str(), dst.c_str()) : FileCopy(src.c_str(), dst.c_str());
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(log.Saw(std::string(c.move ? "Cannot move '" : "Cannot copy '") + Sys(c.src) + "' to '" +
                            Sys(c.dst) + "'"))
            << c.what << ": " << log.All();
        EXPECT_TRUE(log.Saw(c.reason)) << c.what << ": " << log.All();
    }
    EXPECT_EQ(ReadFile("src.txt"), "copy me");
    EXPECT_EQ(ReadFile("kept.txt"), "the old target");
    EXPECT_EQ(ReadFile("x.txt"), "<missing>");
    EXPECT_EQ(ReadFile("y.txt"), "<missing>");
    // A file copied onto itself stays whole (it was emptied before the copy).
    {
        CTestLogCapture log;
        EXPECT_TRUE(FileCopy(Path("src.txt").c_str(), Path("src.txt").c_str()));
        EXPECT_EQ(ReadFile("src.txt"), "copy me");
        EXPECT_EQ(log.Count(), 0u) << log.All();
    }
    // A copy leaves no temporary file behind, and a new target takes the
    // source's permission bits.
    ASSERT_EQ(chmod(Sys("src.txt").c_str(), 0640), 0);
    EXPECT_TRUE(FileCopy(Path("src.txt").c_str(), Path("folder/new.txt").c_str()));
    struct stat st;
    ASSERT_EQ(stat(Sys("folder/new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // ls -A lists names with a leading dot too, so a hidden temporary file left beside new.txt
    // would make the count 2.
    EXPECT_EQ(std::system(("test $(ls -A '" + Sys("folder") + "' | wc -l) -eq 1").c_str()), 0);
    chmod(Sys("locked").c_str(), 0755);
}

TEST_F(FileSyncTest, DirectoriesAreCreatedWithTheirParentsAndRemovedWhenEmpty) {
    // Mixes both separators, and none of the three folders exists yet.
    std::u16string deep = SyncU16(m_dir) + u"/one\\two/three";
    EXPECT_EQ(FileCreateDirectory(deep.c_str(), false), u32(FILE_DIR_FAILED));  // no parents
    EXPECT_EQ(FileCreateDirectoryTree(deep.c_str(), false), u32(FILE_DIR_CREATED));
    struct stat st;
    ASSERT_EQ(stat(Sys("one/two/three").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(FileCreateDirectoryTree(deep.c_str(), false), u32(FILE_DIR_CREATED));
    // With true an existing folder is reported as FILE_DIR_EXISTS; with false, as in the call
    // above, it counts as FILE_DIR_CREATED.
    EXPECT_EQ(FileCreateDirectoryTree(deep.c_str(), true), u32(FILE_DIR_EXISTS));
    EXPECT_EQ(FileCreateDirectory(deep.c_str(), true), u32(FILE_DIR_EXISTS));
    WriteFile("plain", "x");
    EXPECT_EQ(FileCreateDirectory(Path("plain").c_str(), false), u32(FILE_DIR_FILE_EXISTS));
    EXPECT_EQ(FileCreateDirectory(Path("new").c_str(), true), u32(FILE_DIR_CREATED));

    EXPECT_FALSE(FileRemoveDirectory(Path("one").c_str()));  // not empty
    EXPECT_FALSE(FileRemoveDirectory(Path("plain").c_str()));
    ASSERT_EQ(symlink(Sys("new").c_str(), Sys("link").c_str()), 0);
    // Tried while the link's target still exists and is empty, so the refusal is due to the link
    // itself.
    EXPECT_FALSE(FileRemoveDirectory(Path("link").c_str()));
    EXPECT_TRUE(FileRemoveDirectory(Path("new").c_str()));
    EXPECT_TRUE(FileRemoveDirectory(deep.c_str()));
    EXPECT_NE(stat(Sys("one/two/three").c_str(), &st), 0);
}

namespace {

// Records each hit as name and kind, so "/x/a.png" of kind 1 becomes "a.png:1". The set makes the
// order of the search irrelevant but merges repeated hits; sizes keeps one entry for each call.
class CCollect final : public IFileFindNotify {
public:
    void Found(u32 kind, u64 size, u64 time, const wchar* fullPath) override {
        std::string p = U8(fullPath);
        found.insert(p.substr(p.find_last_of("/\\") + 1) + ":" + std::to_string(kind));
        sizes.push_back(size);
        EXPECT_NE(time, 0u);
    }
    std::set<std::string> found;
    std::vector<u64> sizes;
};

}  // namespace

TEST_F(FileSyncTest, SearchMatchesWildcardsAndDescendsOnRequest) {
    ASSERT_EQ(mkdir(Sys("tex").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(Sys("tex/sub").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(Sys("tex/sub.png").c_str(), 0777), 0);  // a directory with a matching name
    ASSERT_EQ(mkdir(Sys("tex/.hid").c_str(), 0777), 0);
    WriteFile("tex/a.png", "12345");
    WriteFile("tex/B.PNG", "1");
    WriteFile("tex/c.tga", "1");
    WriteFile("tex/.d.png", "1");
    WriteFile("tex/sub/e.png", "1");
    WriteFile("tex/.hid/f.png", "1");
    // Leads back to the folder being searched, so a recursive search that followed it would walk
    // the same tree again.
    ASSERT_EQ(symlink(Sys("tex").c_str(), Sys("tex/sub/loop").c_str()), 0);

    // In the expected names kind 1 is a file, 2 a directory and 5 a hidden file. "**" descends
    // without FIND_RECURSE but still passes over .hid. With FIND_HIDDEN, f.png is found inside
    // .hid yet has kind 1, since its own name has no leading dot. A missing folder simply yields
    // no hits.
    struct Case {
        std::u16string searchPath;
        u32 flags;
        std::set<std::string> expected;
    } cases[] = {
        {SyncU16(m_dir) + u"/tex/*.png", FIND_FILES, {"a.png:1", "B.PNG:1"}},
        {SyncU16(m_dir) + u"/TEX\\?.png", FIND_FILES, {"a.png:1", "B.PNG:1"}},
        {SyncU16(m_dir) + u"/tex/*.png", FIND_FILES | FIND_HIDDEN, {"a.png:1", "B.PNG:1", ".d.png:5"}},
        {SyncU16(m_dir) + u"/tex/*", FIND_DIRECTORIES, {"sub:2", "sub.png:2"}},
        {SyncU16(m_dir) + u"/tex/*.*", FIND_FILES, {"a.png:1", "B.PNG:1", "c.tga:1"}},
        {SyncU16(m_dir) + u"/tex/**.png", FIND_FILES, {"a.png:1", "B.PNG:1", "e.png:1"}},
        {SyncU16(m_dir) + u"/tex/*.png", FIND_FILES | FIND_RECURSE | FIND_HIDDEN,
         {"a.png:1", "B.PNG:1", ".d.png:5", "e.png:1", "f.png:1"}},
        {SyncU16(m_dir) + u"/missing/*.png", FIND_FILES, {}},
    };
    for (const Case& c : cases) {
        CCollect collect;
        FileFindFiles(c.searchPath.c_str(), c.flags, &collect);
        EXPECT_EQ(collect.found, c.expected) << U8(c.searchPath);
    }
    CCollect sized;
    // A path without wildcards finds just that file, whose 5 bytes are the reported size.
    FileFindFiles((SyncU16(m_dir) + u"/tex/a.png").c_str(), FIND_FILES, &sized);
    EXPECT_EQ(sized.sizes, (std::vector<u64>{5}));
}

TEST_F(FileSyncTest, AFileIsFreeForAWriterAsSoonAsItsLastReaderLetsGo) {
    WriteFile("again.txt", "content");
    for (int i = 0; i < 50; ++i) {
        IFile* reader = nullptr;
        ASSERT_TRUE(FileSyncOpen(Path("again.txt").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &reader, nullptr));
        EXPECT_EQ(Content(reader), "content");
        reader->Release();
        IFileAsync* writer = nullptr;
        int error = -1;
        // The object goes when its load has finished.
        ASSERT_TRUE(TestWaitUntil([] { return FileSyncGetOpenCount() == 0; })) << "round " << i;
        // Goes to the lower layer, where a reader still holding the file would cause a sharing
        // refusal. Success thus shows that the shared object has really closed it.
        writer = FileAsyncOpen(Path("again.txt").c_str(), FILE_OPEN_WRITE, FILE_OPEN_EXISTING, &error, nullptr);
        ASSERT_NE(writer, nullptr) << "round " << i << " error " << error;
        // Closed before the next round, whose read open would otherwise meet this writer.
        writer->Close();
    }
}

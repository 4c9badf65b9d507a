// The file layer: whole-file write and read back through HFile handles (the
// read polled from a pool idle callback), archive file id paths and id
// names, archive-looking names as disk files while no archive is open,
// misuse checks and the I/O throttle.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Core/Basics/Time.h"
#include "Core/Common/Env.h"
#include "Core/Common/FileSync.h"
#include "Core/Common/Platform.h"
#include "Core/Common/ThreadPool.h"
#include "Services/File/File.h"
#include "Support/TestSupport.h"

namespace {

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class FileLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PlatformGetModuleHandle())
            PlatformInit();
        FileAsyncStartup();
        char tmpl[] = "/tmp/zx-filelayer-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        // Objects live on until their last background transfer is done.
        TestWaitUntil([] { return FileSyncGetOpenCount() == 0; });
        EXPECT_EQ(FileSyncGetOpenCount(), 0u);
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::u16string Path(const char* name) const { return U16(m_dir + "/" + name); }
    std::string m_dir;
};

// The reader on the pool: polls until the content is in, then checks it.
struct PoolReader {
    std::atomic<HFile> file{nullptr};
    std::atomic<int> state{0};  // 0 waiting, 1 identical, 2 different
    std::atomic<int> polls{0};
    std::atomic<int> running{0};  // callbacks between their start and their end
    const std::vector<unsigned char>* expected = nullptr;
};
PoolReader s_reader;

u32 ReadOnce() {
    HFile file = s_reader.file.load();
    if (!file || s_reader.state.load())
        return 1;
    s_reader.polls.fetch_add(1);
    if (!FileIsReady(file))
        return 1;
    u32 bytes = 0;
    const void* content = FileLock(file, &bytes);
    bool same = bytes == s_reader.expected->size() && std::memcmp(content, s_reader.expected->data(), bytes) == 0;
    FileUnlock(file, content);
    s_reader.state.store(same ? 1 : 2);
    return 1000;
}

// Idle callbacks run from a copy of the list: one may still be running, or
// start, after it was unregistered. A callback that starts after the file
// was cleared finds no file.
u32 ReaderIdle(u32) {
    s_reader.running.fetch_add(1);
    u32 wait = ReadOnce();
    s_reader.running.fetch_sub(1);
    return wait;
}

}  // namespace

TEST_F(FileLayerTest, TenMegabytesWrittenWholeReadBackIdenticallyPolledFromThePool) {
    std::vector<unsigned char> data(10 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (unsigned char)((i * 2654435761u) >> 13);
    std::u16string path = Path("big.bin");

    u32 error = 99;
    HFile writer = FileOpen(path.c_str(), FILE_OPEN_WRITE, &error);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(error, 0u);
    FileWrite(writer, data.data(), u32(data.size()));
    HandleClose(writer);

    HFile reader = FileOpen(path.c_str(), FILE_OPEN_READ, &error);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(error, 0u);
    s_reader.expected = &data;
    s_reader.state = 0;
    s_reader.polls = 0;
    s_reader.file = reader;
    ThreadRegisterIdleCallback(ReaderIdle);
    TestWaitUntil([] { return s_reader.state.load() != 0; });
    ThreadUnregisterIdleCallback(ReaderIdle);
    EXPECT_EQ(s_reader.state.load(), 1);
    EXPECT_GE(s_reader.polls.load(), 1);
    s_reader.file = nullptr;
    TestWaitUntil([] { return s_reader.running.load() == 0; });
    ASSERT_EQ(s_reader.running.load(), 0) << "a pool callback still reads the file";
    HandleClose(reader);

    // On disk too, after every handle is closed.
    FILE* f = std::fopen((m_dir + "/big.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> disk(data.size() + 1);
    EXPECT_EQ(std::fread(disk.data(), 1, disk.size(), f), data.size());
    std::fclose(f);
    disk.resize(data.size());
    EXPECT_TRUE(disk == data);
}

// A read opened right after a write's close sees that write whole, whether
// the write is still on its way to the disk (the read shares its content)
// or done (the read finds it on the disk): each round writes other bytes of
// another size, and the read waits for its content, never for a time.
TEST_F(FileLayerTest, AReadOpenedRightAfterAWritesCloseSeesThatWrite) {
    const std::u16string path = Path("again.bin");
    for (u32 round = 0; round < 64; ++round) {
        std::vector<unsigned char> data((round % 8) * 100000 + round + 1);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = (unsigned char)(i * 31 + round * 7);
        HFile writer = FileOpen(path.c_str(), FILE_OPEN_WRITE, nullptr);
        ASSERT_NE(writer, nullptr) << round;
        FileWrite(writer, data.data(), u32(data.size()));
        HandleClose(writer);
        HFile reader = FileOpen(path.c_str(), FILE_OPEN_READ, nullptr);
        ASSERT_NE(reader, nullptr) << round;
        ASSERT_TRUE(TestWaitUntil([&] { return FileIsReady(reader); })) << round;
        u32 bytes = 0;
        const void* content = FileLock(reader, &bytes);
        EXPECT_EQ(bytes, data.size()) << round;
        EXPECT_TRUE(bytes == data.size() && std::memcmp(content, data.data(), bytes) == 0) << round;
        FileUnlock(reader, content);
        HandleClose(reader);
        // The next round's write may open while this one's objects still go.
    }
}

TEST_F(FileLayerTest, ReadOpenNeedsTheFileWriteOpenCreatesItAndTimesAreTheFiles) {
    u32 error = 0;
    EXPECT_EQ(FileOpen(Path("none.txt").c_str(), FILE_OPEN_READ, &error), nullptr);
    EXPECT_EQ(error, FILE_ERROR_NOT_FOUND);
    HFile w = FileOpen(Path("new.txt").c_str(), FILE_OPEN_WRITE, &error);
    ASSERT_NE(w, nullptr);
    FileWrite(w, "abc", 3);
    HandleClose(w);
    HFile r = FileOpen(Path("new.txt").c_str(), FILE_OPEN_READ | FILE_OPEN_SHARED, nullptr);
    ASSERT_NE(r, nullptr);
    u32 bytes = 0;
    const char* text = static_cast<const char*>(FileLock(r, &bytes));
    EXPECT_EQ(std::string(text, bytes), "abc");
    EXPECT_EQ(text[3], 0);
    FileUnlock(r, text);
    HandleClose(r);

    // The time is the file's own, read when it was opened.
    FILE* f = std::fopen((m_dir + "/old.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    HFile old = FileOpen(Path("old.txt").c_str(), FILE_OPEN_READ, nullptr);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(FileGetTime(old), FileGetLastWriteTime(Path("old.txt").c_str()));
    HandleClose(old);
}

TEST_F(FileLayerTest, AWholeFileWriteClosedByHandleLetsAnExclusiveOpenInAtOnce) {
    // HandleClose returns while the save still writes in the background; an
    // exclusive open of the name right after (as the event log recorder
    // makes) waits for it instead of failing with the sharing error, and
    // finds the content saved. Four threads, each its own name.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::u16string path = Path(("saved-\xc3\xa9" + std::to_string(t) + ".bin").c_str());
            for (int round = 0; round < 60 && !failures; ++round) {
                const std::string text = "round " + std::to_string(round) + " of " + std::to_string(t);
                u32 error = 0;
                HFile w = FileOpen(path.c_str(), FILE_OPEN_WRITE, &error);
                ASSERT_NE(w, nullptr) << error;
                FileWrite(w, text.data(), u32(text.size()));
                HandleClose(w);
                int openError = 0;
                u64 size = 0;
                IFileAsync* file =
                    FileAsyncOpen(path.c_str(), FILE_OPEN_READ | FILE_OPEN_WRITE, FILE_OPEN_EXISTING, &openError, &size);
                if (!file) {
                    ADD_FAILURE() << "thread " << t << " round " << round << " error " << openError;
                    ++failures;
                    return;
                }
                std::string back(size_t(size), '\0');
                EXPECT_TRUE(size == 0 || file->Read(0, u32(size), &back[0]));
                EXPECT_EQ(back, text);
                file->Close();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(FileLayerTest, ArchivePathsRoundTripAndIdNamesAreNotArchivePaths) {
    const u32 ids[] = {1, 2, 65280, 65281, 65282, 1000000, 0x7fffffffu, ARCHIVE_FILE_ID_MAX - 1, ARCHIVE_FILE_ID_MAX};
    for (u32 id : ids) {
        for (u32 stream : {0u, 1u, 7u, 255u}) {
            wchar path[ARCHIVE_PATH_CHARS];
            ArchiveFileIdMakePath(id, u8(stream), path);
            EXPECT_EQ(path[stream ? 3 : 2], 0);
            u8 back = 99;
            EXPECT_EQ(ExtractArchiveFileId(path, &back), id);
            EXPECT_EQ(back, stream);
        }
        wchar base[ARCHIVE_PATH_CHARS];
        ArchiveFileIdMakeBasePath(id, base);
        EXPECT_EQ(ExtractArchiveFileId(base, nullptr), id);
        wchar name[ARCHIVE_ID_NAME_CHARS];
        ArchiveFileIdToPath(id, name);
        EXPECT_EQ(name[0], 1);
        EXPECT_EQ(name[4], 0);
        u8 stream = 5;
        EXPECT_EQ(ExtractArchiveFileId(name, &stream), 0u);
        EXPECT_EQ(stream, 0);
    }
    // Every id in steps that cover both units.
    for (u64 id = 1; id <= ARCHIVE_FILE_ID_MAX; id += 65279 * 7 + 3) {
        wchar path[ARCHIVE_PATH_CHARS];
        ArchiveFileIdMakePath(u32(id), 3, path);
        u8 stream = 0;
        ASSERT_EQ(ExtractArchiveFileId(path, &stream), u32(id));
        ASSERT_EQ(stream, 3);
    }
    const wchar fourUnits[] = {300, 300, 300, 300, 0};
    const wchar lowThird[] = {300, 300, 65, 0};
    const wchar latin[] = {u'a', u'b', 0};
    EXPECT_EQ(ExtractArchiveFileId(fourUnits, nullptr), 0u);
    EXPECT_EQ(ExtractArchiveFileId(lowThird, nullptr), 0u);
    EXPECT_EQ(ExtractArchiveFileId(latin, nullptr), 0u);
    const wchar two[] = {256, 256, 0};
    EXPECT_EQ(ExtractArchiveFileId(two, nullptr), 1u);
}

TEST_F(FileLayerTest, WithNoArchiveOpenAShortHighCharacterNameIsADiskFile) {
    wchar cwd[4096];
    ASSERT_GT(EnvGetCurrentDir(4096, cwd), 0u);
    ASSERT_TRUE(EnvSetCurrentDir(U16(m_dir).c_str()));
    const wchar name[] = {0x4E2D, 0x6587, 0};  // two CJK characters, no extension
    ASSERT_NE(ExtractArchiveFileId(name, nullptr), 0u);
    u32 error = 99;
    HFile w = FileOpen(name, FILE_OPEN_WRITE, &error);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(error, 0u);
    FileWrite(w, "cjk", 3);
    HandleClose(w);
    EXPECT_TRUE(FileExistsAny(name));
    HFile r = FileOpen(name, FILE_OPEN_READ, &error);
    ASSERT_NE(r, nullptr);
    u32 bytes = 0;
    const void* p = FileLock(r, &bytes);
    EXPECT_EQ(std::string(static_cast<const char*>(p), bytes), "cjk");
    FileUnlock(r, p);
    HandleClose(r);
    EXPECT_TRUE(FileDeleteAny(name));
    EXPECT_FALSE(FileExistsAny(name));
    EXPECT_TRUE(EnvSetCurrentDir(cwd));
    struct stat st;
    EXPECT_NE(stat((m_dir + "/\xE4\xB8\xAD\xE6\x96\x87").c_str(), &st), 0);

    // The archive itself is not there to open.
    error = 0;
    EXPECT_EQ(FileArchiveOpenDefault(5, FILE_OPEN_READ, &error), nullptr);
    EXPECT_EQ(error, FILE_ERROR_NOT_FOUND);
    EXPECT_ENGINE_ASSERT(FileArchiveOpen(nullptr, 0, 0, FILE_OPEN_READ, nullptr), "fileId");
}

TEST_F(FileLayerTest, MisuseOfAHandleAsserts) {
    HFile w = FileOpen(Path("m.txt").c_str(), FILE_OPEN_WRITE, nullptr);
    ASSERT_NE(w, nullptr);
    u32 bytes = 0;
    EXPECT_ENGINE_ASSERT(FileLock(w, &bytes), "m_flags & FILE_OPEN_READ");
    EXPECT_ENGINE_ASSERT(FileIsReady(w), "m_flags & FILE_OPEN_READ");
    FileWrite(w, "x", 1);
    HandleClose(w);
    HFile r = FileOpen(Path("m.txt").c_str(), FILE_OPEN_READ, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_ENGINE_ASSERT(FileWrite(r, "y", 1), "m_flags & FILE_OPEN_WRITE");
    EXPECT_ENGINE_ASSERT(
        {
            FileLock(r, &bytes);
            HandleClose(r);
        },
        "!m_lockCount");
    HandleClose(r);
}

// FileWaitIoThrottle on another thread is still waiting a moment later and
// returns once `release` has run.
template <typename F>
void ExpectThrottleHoldsUntil(F release) {
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        FileWaitIoThrottle();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    release();
    waiter.join();
    EXPECT_TRUE(done.load());
}

TEST_F(FileLayerTest, ThrottleWaitsOnlyWhileTransfersInFlightReachTheLimit) {
    FileSetIoThrottle(0);
    FileWaitIoThrottle();  // off
    FileSetIoThrottle(1);
    FileWaitIoThrottle();  // nothing in flight
    PerfAdd(PERF_FILE_READ_BYTES, 10);
    ExpectThrottleHoldsUntil([] { PerfSubtract(PERF_FILE_READ_BYTES, 10); });
    FileSetIoThrottle(0);
}

namespace {

// Holds the worker at the start of the transfer until the test lets it go.
std::atomic<u32> s_heldTransfer{0};
std::atomic<bool> s_releaseTransfer{false};
u32 HoldTransfer(u32 stage, u32, u64, u32 bytes) {
    if (stage != FILE_FAULT_TRANSFER)
        return 0;
    s_heldTransfer = bytes;
    while (!s_releaseTransfer.load())
        std::this_thread::yield();
    return 0;
}

}  // namespace

TEST_F(FileLayerTest, ARequestOf2GiBInFlightKeepsTheThrottleOn) {
    // A 16-byte file read with a request of 2 GiB: the counters hold the whole
    // request while the worker is held; the read itself comes up short.
    std::string sys = m_dir + "/big.bin";
    FILE* f = std::fopen(sys.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite("0123456789abcdef", 1, 16, f);
    std::fclose(f);
    int error = 0;
    IFileAsync* file = FileAsyncOpen(Path("big.bin").c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &error, nullptr);
    ASSERT_NE(file, nullptr) << error;
    const i64 before = PerfGet(PERF_FILE_READ_BYTES);
    constexpr u32 REQUEST = 0x80000000u;
    static unsigned char buffer[64];
    s_heldTransfer = 0;
    s_releaseTransfer = false;
    FileAsyncSetFaultHookForTest(HoldTransfer);
    u32 ioId = 0;
    file->ReadAsync(0, REQUEST, buffer, nullptr, &ioId);
    while (s_heldTransfer.load() != REQUEST)
        std::this_thread::yield();
    EXPECT_EQ(PerfGet(PERF_FILE_READ_BYTES), before + i64(REQUEST));

    FileSetIoThrottle(1u << 20);
    ExpectThrottleHoldsUntil([&] {
        s_releaseTransfer = true;
        EXPECT_TRUE(file->Wait(ioId, SYNC_INFINITE));
    });
    EXPECT_EQ(PerfGet(PERF_FILE_READ_BYTES), before);
    EXPECT_EQ(std::memcmp(buffer, "0123456789abcdef", 16), 0);
    FileAsyncSetFaultHookForTest(nullptr);
    FileSetIoThrottle(0);
    file->Close();
}

TEST_F(FileLayerTest, ASecondWriterInAnotherProcessGetsTheSharingError) {
    std::u16string path = Path("locked.bin");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The other process starts first, so it shares none of this one's open files.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[1]);
        char go = 0;
        if (read(ready[0], &go, 1) != 1)
            _exit(101);
        u32 error = 0;
        HFile second = FileOpen(path.c_str(), FILE_OPEN_WRITE, &error);
        u32 readError = 0;
        HFile reader = FileOpen(path.c_str(), FILE_OPEN_READ, &readError);
        _exit(second || reader ? 100 : error != readError ? 102 : int(error));
    }
    close(ready[0]);
    HFile writer = FileOpen(path.c_str(), FILE_OPEN_WRITE, nullptr);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(write(ready[1], "g", 1), 1);
    close(ready[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), int(FILE_ERROR_SHARING));
    FileWrite(writer, "mine", 4);
    HandleClose(writer);
}

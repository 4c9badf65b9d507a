// Archives through the file layer: streams written and read back through
// HFile handles on the asynchronous disk file, compression and the trailer,
// CRC checks (a stream whose CRC is 0 too), deleted streams, the default
// archive and its paths, crash safety with the file fault hook, and threads
// meeting on one archive.
//
// [SECTION] Streams, damage and the default archive
// [SECTION] Crash safety
// [SECTION] Threads
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ArchiveHost.h"
#include "Core/Common/FileAsync.h"
#include "Core/Common/Platform.h"
#include "Core/Common/Thread.h"
#include "Services/Compress/CmpApi.h"
#include "Services/File/FileArchive.h"
#include "Support/TestSupport.h"

namespace {

using ArchiveTest::Model;

// [SECTION] Streams, damage and the default archive
class FileArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PlatformGetModuleHandle())
            PlatformInit();
        FileAsyncStartup();
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/zx-archiv-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl + "/Ärchiv-档案";
        ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0);
        m_root = tmpl;
    }
    void TearDown() override {
        FileAsyncSetFaultHookForTest(nullptr);
        FileArchiveShutdown();
        WaitClosed();
        EXPECT_EQ(FileAsyncGetOpenCount(), 0u);
        std::string cmd = "rm -rf '" + m_root + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    static void WaitClosed() {
        TestWaitUntil([] { return FileAsyncGetOpenCount() == 0; });
    }
    std::string File(const char* name) const { return m_dir + "/" + name; }
    static std::u16string Wide(const std::string& s) { return TestWide(s.c_str()); }

    HArchive Open(const std::string& path, u32 flags, u32* error = nullptr) {
        return FileArchiveOpenPath(Wide(path).c_str(), 0, flags, error, nullptr);
    }
    static void CloseArchive(HArchive a) {
        HandleClose(a);
        WaitClosed();
    }
    static std::vector<byte> Slurp(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::vector<byte>(std::istreambuf_iterator<char>(f), {});
    }
    static void Spill(const std::string& path, const std::vector<byte>& data) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }

    std::string m_dir;
    std::string m_root;
};

bool WriteStream(HArchive a, u32 id, u8 stream, const std::vector<byte>& data) {
    HFile f = FileArchiveOpen(a, id, stream, FILE_OPEN_WRITE, nullptr);
    if (!f)
        return false;
    FileWrite(f, data.data(), u32(data.size()));
    HandleClose(f);
    return true;
}

bool ReadStream(HArchive a, u32 id, u8 stream, std::vector<byte>* out) {
    HFile f = FileArchiveOpen(a, id, stream, FILE_OPEN_READ, nullptr);
    if (!f)
        return false;
    TestWaitUntil([&] { return FileIsReady(f); });
    u32 bytes = 0;
    const void* p = FileLock(f, &bytes);
    out->assign(static_cast<const byte*>(p), static_cast<const byte*>(p) + bytes);
    FileUnlock(f, p);
    HandleClose(f);
    return true;
}

Model ReadModel(HArchive a, u32 maxId, u8 maxStream) {
    Model m;
    for (u32 id = 1; id <= maxId; ++id) {
        for (u32 s = 0; s <= maxStream; ++s) {
            std::vector<byte> data;
            if (!ReadStream(a, id, u8(s), &data))
                continue;
            u32 lo = 0, hi = 0;
            FileArchiveGetAliasRange(a, id, &lo, &hi);
            m.ids[id] = int(lo);
            m.groups[int(lo)][u8(s)] = data;
        }
    }
    return m;
}

std::vector<byte> Compressible(size_t n) {
    std::vector<byte> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = byte("archive stream "[i % 15]);
    return v;
}

std::vector<byte> Noise(std::mt19937& rng, size_t n) {
    std::vector<byte> v(n);
    for (auto& b : v)
        b = byte(rng());
    return v;
}

TEST_F(FileArchiveTest, StreamsRoundTripCompressedAndRaw) {
    std::mt19937 rng(5);
    u32 error = 99;
    HArchive a = Open(File("store-ü.zxa"), FILE_OPEN_READ | FILE_OPEN_WRITE, &error);
    ASSERT_TRUE(a);
    EXPECT_EQ(error, 0u);
    struct Case {
        u32 id;
        u8 stream;
        std::vector<byte> data;
        u32 extra;  // stored trailer bytes
    };
    std::vector<Case> cases = {
        {1, 0, Compressible(100000), 8},   // compresses well: block plus trailer
        {1, 7, Noise(rng, 5000), 0},       // does not compress: raw
        {2, 0, {}, 0},                     // zero bytes: ready at once
        {3, 255, Compressible(12), 0},     // saves fewer than 8 bytes: raw
        {70000, 1, Compressible(3000), 8}, // a file id past one path unit
    };
    for (auto& c : cases)
        ASSERT_TRUE(WriteStream(a, c.id, c.stream, c.data));
    ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
    File::IArchive* ia = nullptr;
    FileArchiveGetInterface(a, &ia);
    for (auto& c : cases) {
        std::vector<byte> got;
        ASSERT_TRUE(ReadStream(a, c.id, c.stream, &got));
        EXPECT_EQ(got, c.data) << c.id;
        // The stored form, as LockStored gives it (no stream open: none in memory).
        u32 total = 0, extra = 99;
        void* ref = nullptr;
        ASSERT_TRUE(ia->Open(c.id, c.stream, FILE_OPEN_READ, &ref));
        const void* p = ia->LockStored(c.id, c.stream, &total, &extra);
        EXPECT_EQ(extra, c.extra) << c.id;
        if (c.extra) {
            EXPECT_LT(total, c.data.size());
        }
        ia->Unlock(c.id, c.stream, p);
        ia->Close(c.id, c.stream, &ref);
    }
    // A written stream locks from memory; a second lock does not decompress again.
    HFile f = FileArchiveOpen(a, 9, 0, FILE_OPEN_READ | FILE_OPEN_WRITE, nullptr);
    ASSERT_TRUE(f);
    auto data = Compressible(50000);
    FileWrite(f, data.data(), u32(data.size()));
    u32 bytes = 0;
    const void* first = FileLock(f, &bytes);
    ASSERT_EQ(bytes, data.size());
    EXPECT_EQ(std::memcmp(first, data.data(), bytes), 0);
    const void* second = FileLock(f, &bytes);
    EXPECT_EQ(first, second);
    FileUnlock(f, second);
    FileUnlock(f, first);
    EXPECT_NE(FileGetTime(f), 0u);
    HandleClose(f);
    ia->Release();
    // Missing streams: a read open gives null with error 0, an existence
    // test error 3; reading and writing a missing stream opens.
    EXPECT_EQ(FileArchiveOpen(a, 4, 0, FILE_OPEN_READ, &error), nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(FileArchiveOpen(a, 4, 0, 0, &error), nullptr);
    EXPECT_EQ(error, 3u);
    HFile exists = FileArchiveOpen(a, 1, 7, 0, &error);
    EXPECT_TRUE(exists);
    HandleClose(exists);
    CloseArchive(a);

    // Read-only reopen reads what was committed.
    a = Open(File("store-ü.zxa"), FILE_OPEN_READ);
    ASSERT_TRUE(a);
    EXPECT_EQ(FileArchiveGetOpenReport(a), 0u);
    for (auto& c : cases) {
        std::vector<byte> got;
        ASSERT_TRUE(ReadStream(a, c.id, c.stream, &got));
        EXPECT_EQ(got, c.data);
    }
    EXPECT_EQ(FileArchiveCheck(a), 0u);
    CloseArchive(a);
    // Not a store, read-only: error 6; a missing file: the Core error.
    Spill(File("junk"), std::vector<byte>(20, 1));
    EXPECT_EQ(Open(File("junk"), FILE_OPEN_READ, &error), nullptr);
    EXPECT_EQ(error, FILE_ERROR_ARCHIVE);
    EXPECT_EQ(Open(File("missing"), FILE_OPEN_READ, &error), nullptr);
    EXPECT_EQ(error, FILE_ERROR_NOT_FOUND);
}

// The affine map w -> CRC-32 of the four bytes of w, solved for 0: data
// whose CRC is 0.
std::vector<byte> DataWithCrcZero() {
    auto crc = [](u32 w) { return CrcUpdate32(0, &w, 4); };
    u32 c = crc(0);
    u32 col[32];
    for (int i = 0; i < 32; ++i)
        col[i] = crc(1u << i) ^ c;
    // Solve sum(x_i col_i) = c by elimination on the augmented columns.
    u32 rows[32];  // row r: bits of the coefficients of x, and bit 32 of the right side in rhs
    u32 rhs = 0;
    for (int r = 0; r < 32; ++r) {
        rows[r] = 0;
        for (int i = 0; i < 32; ++i)
            rows[r] |= ((col[i] >> r) & 1u) << i;
        rhs |= ((c >> r) & 1u) << r;
    }
    int pivotOf[32];
    int rank = 0;
    for (int i = 0; i < 32; ++i) {
        int p = -1;
        for (int r = rank; r < 32; ++r)
            if ((rows[r] >> i) & 1u) {
                p = r;
                break;
            }
        if (p < 0)
            continue;
        std::swap(rows[p], rows[rank]);
        u32 bp = (rhs >> p) & 1u, br = (rhs >> rank) & 1u;
        rhs = (rhs & ~((1u << p) | (1u << rank))) | (bp << rank) | (br << p);
        for (int r = 0; r < 32; ++r)
            if (r != rank && ((rows[r] >> i) & 1u)) {
                rows[r] ^= rows[rank];
                rhs ^= ((rhs >> rank) & 1u) << r;
            }
        pivotOf[rank++] = i;
    }
    u32 w = 0;
    for (int r = 0; r < rank; ++r)
        if ((rhs >> r) & 1u)
            w |= 1u << pivotOf[r];
    std::vector<byte> v(4);
    std::memcpy(v.data(), &w, 4);
    return v;
}

TEST_F(FileArchiveTest, DamagedStreamsReadAsNothingAndMarkForRepair) {
    std::vector<byte> zero = DataWithCrcZero();
    ASSERT_EQ(CrcUpdate32(0, zero.data(), 4), 0u);
    std::string path = File("damaged.zxa");
    HArchive a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE);
    ASSERT_TRUE(a);
    File::IArchive* ia = nullptr;
    FileArchiveGetInterface(a, &ia);
    void* ref = nullptr;
    ASSERT_TRUE(ia->Write(1, 0, 4, zero.data(), ARCHIVE_WRITE_RAW, &ref));  // CRC 0, stored raw
    ia->Close(1, 0, &ref);
    std::mt19937 rng(3);
    ASSERT_TRUE(WriteStream(a, 1, 1, Noise(rng, 600)));                      // a sibling
    ASSERT_TRUE(FileArchiveLink(a, 2, 1));                                   // an alias
    ASSERT_TRUE(WriteStream(a, 3, 0, Compressible(4000)));                  // untouched
    ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
    TArray<ArchiveStreamInfo> list;
    FileArchiveListStreams(a, &list);
    u64 offset = 0;
    for (u32 i = 0; i < list.m_count; ++i)
        if (list.m_data[i].firstFileId == 1 && list.m_data[i].stream == 0)
            offset = list.m_data[i].offset;
    ASSERT_NE(offset, 0u);
    ia->Release();
    CloseArchive(a);
    // Damage the stream whose CRC is 0.
    std::vector<byte> disk = Slurp(path);
    disk[offset] ^= 0x40;
    Spill(path, disk);

    a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE);
    ASSERT_TRUE(a);
    std::vector<byte> got{1};
    ASSERT_TRUE(ReadStream(a, 2, 0, &got));  // through the alias
    EXPECT_TRUE(got.empty());
    // The caller can tell the damaged stream from an empty one.
    ASSERT_TRUE(WriteStream(a, 9, 0, {}));
    for (u32 id : {2u, 9u}) {
        HFile f = FileArchiveOpen(a, id, 0, FILE_OPEN_READ, nullptr);
        ASSERT_TRUE(f);
        TestWaitUntil([&] { return FileIsReady(f); });
        u32 bytes = 1;
        const void* p = FileLock(f, &bytes);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(FileLockFailed(f), id == 2) << id;
        FileUnlock(f, p);
        HandleClose(f);
    }
    ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
    CloseArchive(a);
    EXPECT_TRUE(Slurp(path)[28] & HEADER_FLAG_REPAIR);

    // Read-only, the repair flag is left for a writable open (every time).
    for (int i = 0; i < 2; ++i) {
        a = Open(path, FILE_OPEN_READ);
        ASSERT_TRUE(a);
        EXPECT_EQ(FileArchiveGetOpenReport(a), ARCHIVE_OPEN_REPAIR_SKIPPED);
        CloseArchive(a);
    }
    // The writable open repairs: the damaged file goes with its sibling and
    // its alias, the other one stays, and the flag is cleared.
    a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE);
    ASSERT_TRUE(a);
    EXPECT_EQ(FileArchiveGetOpenReport(a), ARCHIVE_OPEN_REPAIRED | ARCHIVE_OPEN_FILES_DROPPED);
    EXPECT_FALSE(FileArchiveExists(a, 1, 1));
    EXPECT_FALSE(FileArchiveExists(a, 2, 0));
    EXPECT_TRUE(ReadStream(a, 3, 0, &got));
    EXPECT_EQ(got, Compressible(4000));
    ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
    EXPECT_EQ(FileArchiveCheck(a), 0u);
    CloseArchive(a);
    a = Open(path, FILE_OPEN_READ);
    EXPECT_EQ(FileArchiveGetOpenReport(a), 0u);
    CloseArchive(a);
}

// A store whose header is damaged, or whose tail (holding its current
// tables) is cut off, is never replaced unasked: a writable open of a
// damaged header is refused with the file's name in the log and the bytes
// left alone; a repair asked for finds the tables and writes a new header;
// lost current tables roll back to the older ones with an Error line.
TEST_F(FileArchiveTest, ADamagedStoreIsNotReplacedUnasked) {
    std::string path = File("kept.zxa");
    HArchive a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE);
    ASSERT_TRUE(a);
    ASSERT_TRUE(WriteStream(a, 1, 0, Compressible(3000)));
    ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
    u64 firstEnd = Slurp(path).size();
    ASSERT_TRUE(WriteStream(a, 2, 0, Compressible(9000)));
    ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
    CloseArchive(a);
    const std::vector<byte> good = Slurp(path);

    // The header's CRC no longer matches.
    std::vector<byte> damaged = good;
    damaged[4] ^= 1;
    Spill(path, damaged);
    {
        CTestErrorLog log;
        u32 error = 0;
        EXPECT_FALSE(Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE, &error));
        EXPECT_EQ(error, FILE_ERROR_ARCHIVE);
        EXPECT_TRUE(log.Has("kept.zxa' is damaged")) << log.All();
        WaitClosed();
        EXPECT_EQ(Slurp(path), damaged);
        // An explicit repair finds the tables and writes a new header.
        a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE | FILE_ARCHIVE_OPEN_REPAIR);
        ASSERT_TRUE(a);
        EXPECT_EQ(FileArchiveGetOpenReport(a), ARCHIVE_OPEN_REPAIRED | ARCHIVE_OPEN_TABLES_FOUND);
        EXPECT_TRUE(log.Has("a new header written")) << log.All();
        std::vector<byte> got;
        EXPECT_TRUE(ReadStream(a, 2, 0, &got));
        EXPECT_EQ(got, Compressible(9000));
        ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
        CloseArchive(a);
        a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE);
        ASSERT_TRUE(a);
        EXPECT_EQ(FileArchiveGetOpenReport(a), 0u);
        EXPECT_EQ(FileArchiveCheck(a), 0u);
        CloseArchive(a);
        // Nothing to find: the repair makes a new empty store, and says so.
        Spill(path, std::vector<byte>(5000, 9));
        a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE | FILE_ARCHIVE_OPEN_REPAIR);
        ASSERT_TRUE(a);
        EXPECT_EQ(FileArchiveGetOpenReport(a), ARCHIVE_OPEN_CREATED);
        EXPECT_TRUE(log.Has("nothing could be recovered")) << log.All();
        CloseArchive(a);
    }

    // The tail cut off: the newest tables are gone, the first commit's stay.
    std::vector<byte> cut(good.begin(), good.begin() + std::ptrdiff_t(firstEnd));
    Spill(path, cut);
    {
        CTestErrorLog log;
        a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE);
        ASSERT_TRUE(a);
        EXPECT_TRUE(FileArchiveGetOpenReport(a) & ARCHIVE_OPEN_ROLLED_BACK) << FileArchiveGetOpenReport(a);
        EXPECT_TRUE(log.Has("rolled back")) << log.All();
        std::vector<byte> got;
        EXPECT_TRUE(ReadStream(a, 1, 0, &got));
        EXPECT_EQ(got, Compressible(3000));
        EXPECT_FALSE(FileArchiveExists(a, 2, 0));
        ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
        CloseArchive(a);
    }
}

// Stored forms written as they are (WriteStored) and read back: the trailer
// records a reader must understand or may skip, and sizes it must refuse.
TEST_F(FileArchiveTest, TrailersFromTheFile) {
    HArchive a = Open(File("trailers.zxa"), FILE_OPEN_READ | FILE_OPEN_WRITE);
    ASSERT_TRUE(a);
    File::IArchive* ia = nullptr;
    FileArchiveGetInterface(a, &ia);
    std::vector<byte> plain = Compressible(5000);
    std::vector<byte> block(plain.size());
    u32 stored = 0;
    CmpCompress(block.data(), &stored, plain.data(), u32(plain.size()), nullptr, 0, 0);
    ASSERT_LT(stored, plain.size());
    block.resize(stored);
    auto record = [](u16 size, u16 type, u32 value) {
        std::vector<byte> r(size, 0);
        std::memcpy(r.data(), &size, 2);
        std::memcpy(r.data() + 2, &type, 2);
        if (size >= 8)
            std::memcpy(r.data() + 4, &value, 4);
        return r;
    };
    struct Case {
        const char* what;
        std::vector<byte> trailer;
        bool good;
    };
    const Case cases[] = {
        {"size record", record(8, 0x8001, u32(plain.size())), true},
        {"ignorable record first", [&] {
             auto t = record(6, 0x0007, 0);
             auto s = record(8, 0x8001, u32(plain.size()));
             t.insert(t.end(), s.begin(), s.end());
             return t;
         }(), true},
        {"unknown required record", record(8, 0x8002, u32(plain.size())), false},
        {"record past the trailer", [&] { auto t = record(8, 0x8001, 5000); t[0] = 12; return t; }(), false},
        {"size far beyond any stream", record(8, 0x8001, 0x7FFFFFFF), false},
        {"wrong size", record(8, 0x8001, u32(plain.size()) + 1), false},
    };
    u32 id = 1;
    for (const Case& c : cases) {
        std::vector<byte> bytes = block;
        bytes.insert(bytes.end(), c.trailer.begin(), c.trailer.end());
        ASSERT_TRUE(ia->WriteStored(id, 0, bytes.data(), u32(bytes.size()), u32(c.trailer.size()))) << c.what;
        std::vector<byte> got;
        ASSERT_TRUE(ReadStream(a, id, 0, &got)) << c.what;
        if (c.good)
            EXPECT_EQ(got, plain) << c.what;
        else
            EXPECT_TRUE(got.empty()) << c.what;
        ++id;
    }
    ia->Release();
    ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
    CloseArchive(a);
}

TEST_F(FileArchiveTest, StreamDeletedWhileOpenForReading) {
    HArchive a = Open(File("deleted.zxa"), FILE_OPEN_READ | FILE_OPEN_WRITE);
    ASSERT_TRUE(a);
    ASSERT_TRUE(WriteStream(a, 1, 0, Compressible(3000)));
    HFile reader = FileArchiveOpen(a, 1, 0, FILE_OPEN_READ, nullptr);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(FileArchiveDelete(a, 1));
    // Refused cleanly: ready, no bytes.
    EXPECT_TRUE(FileIsReady(reader));
    u32 bytes = 99;
    const void* p = FileLock(reader, &bytes);
    EXPECT_EQ(bytes, 0u);
    FileUnlock(reader, p);
    // A new stream may take the freed entry; the old handle does not see it.
    ASSERT_TRUE(WriteStream(a, 5, 0, Compressible(10)));
    p = FileLock(reader, &bytes);
    EXPECT_EQ(bytes, 0u);
    FileUnlock(reader, p);
    HandleClose(reader);
    std::vector<byte> got;
    ASSERT_TRUE(ReadStream(a, 5, 0, &got));
    EXPECT_EQ(got, Compressible(10));
    ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
    EXPECT_EQ(FileArchiveCheck(a), 0u);
    CloseArchive(a);
}

TEST_F(FileArchiveTest, DefaultArchivePathsAndItsReference) {
    HArchive a = Open(File("default.zxa"), FILE_OPEN_READ | FILE_OPEN_WRITE);
    ASSERT_TRUE(a);
    FileArchiveSetDefault(a);
    // The default holds a reference: the handle may go.
    HandleClose(a);
    wchar path[ARCHIVE_PATH_CHARS];
    ArchiveFileIdMakePath(70000, 3, path);
    HFile f = FileOpen(path, FILE_OPEN_WRITE, nullptr);
    ASSERT_TRUE(f);
    auto data = Compressible(2000);
    FileWrite(f, data.data(), u32(data.size()));
    HandleClose(f);
    EXPECT_TRUE(FileExistsAny(path));
    EXPECT_TRUE(FileArchiveExistsPath(nullptr, path));
    std::vector<byte> got;
    f = FileOpen(path, FILE_OPEN_READ, nullptr);
    ASSERT_TRUE(f);
    u32 bytes;
    const void* p = FileLock(f, &bytes);
    EXPECT_EQ(std::vector<byte>(static_cast<const byte*>(p), static_cast<const byte*>(p) + bytes), data);
    FileUnlock(f, p);
    u32 first, last;
    EXPECT_TRUE(FileArchiveGetAliasRangePath(nullptr, path, &first, &last));
    EXPECT_EQ(first, 70000u);
    EXPECT_TRUE(FileDeleteAny(path));
    EXPECT_FALSE(FileExistsAny(path));
    HandleClose(f);
    // Dropping the default closes the archive once its handles are gone.
    FileArchiveShutdown();
    WaitClosed();
    EXPECT_EQ(FileAsyncGetOpenCount(), 0u);
    EXPECT_EQ(FileArchiveGetDefault(), nullptr);
    u32 error = 0;
    EXPECT_EQ(FileArchiveOpenDefault(1, FILE_OPEN_READ, &error), nullptr);
    EXPECT_EQ(error, FILE_ERROR_NOT_FOUND);
}

// [SECTION] Crash safety
// Crash safety through the fault hook: one operation's writes fail (or are
// cut short) one at a time; optionally every later write is lost too, as in
// a crash. The reopened store holds exactly the last committed state.

std::atomic<bool> s_armed{false};
std::atomic<u32> s_writes{0};
std::atomic<u32> s_failAt{0};
std::atomic<u32> s_cut{0};
std::atomic<bool> s_crash{false};
std::mutex s_logMutex;
std::vector<std::pair<u64, u32>> s_log;

u32 FaultHook(u32 stage, u32 isWrite, u64 offset, u32 bytes) {
    if (stage != FILE_FAULT_TRANSFER || !isWrite || !s_armed.load())
        return 0;
    u32 n = s_writes.fetch_add(1) + 1;
    {
        std::lock_guard<std::mutex> hold(s_logMutex);
        s_log.push_back({offset, bytes});
    }
    u32 failAt = s_failAt.load();
    if (n == failAt)
        return FileFaultCut(std::min(s_cut.load(), bytes ? bytes - 1 : 0));
    if (failAt && n > failAt && s_crash.load())
        return FileFaultCut(0);
    return 0;
}

struct Op {
    u32 kind;  // 0 write, 1 link, 2 delete
    u32 id, other;
    u8 stream;
    std::vector<byte> data;
};

void Apply(HArchive a, Model* m, const Op& op) {
    if (op.kind == 0) {
        m->Write(op.id, op.stream, op.data);
        WriteStream(a, op.id, op.stream, op.data);
    } else if (op.kind == 1) {
        m->Link(op.id, op.other);
        FileArchiveLink(a, op.id, op.other);
    } else {
        m->Delete(op.id);
        FileArchiveDelete(a, op.id);
    }
}

Op RandomOp(std::mt19937& rng) {
    Op op{};
    op.kind = rng() % 5 < 3 ? 0 : rng() % 2 + 1;
    op.id = 1 + rng() % 4;
    op.other = 1 + rng() % 4;
    op.stream = u8(rng() % 2);
    op.data = rng() % 2 ? Compressible(rng() % 3000) : Noise(rng, rng() % 1500);
    return op;
}

std::atomic<u32> s_flushFaults{0};

u32 FlushFaultHook(u32 stage, u32, u64, u32) {
    return stage == FILE_FAULT_FLUSH && s_flushFaults.load() ? (s_flushFaults.fetch_sub(1), 1u) : 0u;
}

// A flush the system cannot confirm fails the commit like a failed write:
// no header is published and the file keeps its last committed state.
TEST_F(FileArchiveTest, FailedFlushKeepsTheLastCommittedState) {
    std::string path = File("flush.zxa");
    HArchive a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE);
    ASSERT_TRUE(a);
    Model before;
    before.Write(1, 0, Compressible(900));
    WriteStream(a, 1, 0, Compressible(900));
    ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
    FileAsyncSetFaultHookForTest(FlushFaultHook);
    s_flushFaults = 1;
    Model scratch = before;
    scratch.Write(2, 0, Compressible(700));
    WriteStream(a, 2, 0, Compressible(700));
    EXPECT_FALSE(FileArchiveWaitIdle(a, 120000));
    EXPECT_TRUE(FileArchiveHasFailed(a));
    CloseArchive(a);
    FileAsyncSetFaultHookForTest(nullptr);
    EXPECT_EQ(s_flushFaults.load(), 0u);
    a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE);
    ASSERT_TRUE(a);
    EXPECT_TRUE(ReadModel(a, 4, 1) == before);
    EXPECT_EQ(FileArchiveCheck(a), 0u);
    ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
    CloseArchive(a);
}

TEST_F(FileArchiveTest, CrashSafetyFailingEveryWriteOfACommit) {
    std::string path = File("crash.zxa");
    FileAsyncSetFaultHookForTest(FaultHook);
    u32 sequences = 0, cases = 0, newState = 0;
    for (u32 round = 1; round <= 200; ++round) {
        std::mt19937 rng(round);
        std::remove(path.c_str());
        // A committed prefix.
        HArchive a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE);
        ASSERT_TRUE(a);
        Model before;
        for (u32 k = rng() % 4; k; --k)
            Apply(a, &before, RandomOp(rng));
        ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
        CloseArchive(a);
        std::vector<byte> snapshot = Slurp(path);
        Op op = RandomOp(rng);
        Model after = before;
        if (op.kind == 0)
            after.Write(op.id, op.stream, op.data);
        else if (op.kind == 1)
            after.Link(op.id, op.other);
        else
            after.Delete(op.id);
        // Every write of the operation in turn, until one runs without a fault.
        for (u32 k = 1;; ++k) {
            Spill(path, snapshot);
            a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE);
            ASSERT_TRUE(a);
            {
                std::lock_guard<std::mutex> hold(s_logMutex);
                s_log.clear();
            }
            s_writes = 0;
            s_failAt = k;
            s_crash = rng() % 2;
            s_cut = rng() % 3 ? 0 : rng();
            s_armed = true;
            Model scratch = before;
            Apply(a, &scratch, op);
            bool committed = FileArchiveWaitIdle(a, 120000);
            CloseArchive(a);
            s_armed = false;
            std::vector<std::pair<u64, u32>> log;
            {
                std::lock_guard<std::mutex> hold(s_logMutex);
                log = s_log;
            }
            bool faulted = log.size() >= k;
            // What the reopened store may hold.
            std::vector<const Model*> expect = {&before};
            if (!faulted) {
                expect = {&after};
                EXPECT_TRUE(committed);
            } else if (log[k - 1].first == 16) {
                // Header writes: the modification flag, the commit's
                // publication, the flag cleared after it.
                u32 headerWrites = 0;
                for (u32 i = 0; i < k; ++i)
                    headerWrites += log[i].first == 16;
                u32 cut = std::min(s_cut.load(), log[k - 1].second - 1);
                if (headerWrites == 3)
                    expect = {&after};
                else if (headerWrites == 2 && cut)
                    expect = {&before, &after};  // a torn publication
            }
            if (faulted && expect.size() == 1 && expect[0] == &before) {
                EXPECT_FALSE(committed) << "round " << round << " write " << k;
            }
            a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE);
            ASSERT_TRUE(a);
            Model got = ReadModel(a, 4, 1);
            bool match = false;
            for (const Model* m : expect)
                match = match || got == *m;
            newState += got == after && !(before == after);
            EXPECT_TRUE(match) << "round " << round << " write " << k << " of " << log.size();
            EXPECT_EQ(FileArchiveCheck(a), 0u) << "round " << round << " write " << k;
            if (expect.size() == 1) {
                EXPECT_EQ(FileArchiveGetOpenReport(a), 0u) << "round " << round << " write " << k;
            }
            ASSERT_TRUE(FileArchiveWaitIdle(a, 120000));
            CloseArchive(a);
            ++cases;
            if (HasFailure()) {
                for (auto& w : log)
                    printf("write at %llu, %u bytes\n", (unsigned long long)w.first, w.second);
                printf("op kind %u crash %d cut %u\n", op.kind, int(s_crash.load()), s_cut.load());
                return;
            }
            if (!faulted)
                break;
        }
        ++sequences;
    }
    FileAsyncSetFaultHookForTest(nullptr);
    EXPECT_EQ(sequences, 200u);
    EXPECT_GT(cases, 800u);
    EXPECT_GT(newState, 100u);
}

// [SECTION] Threads
// Several threads read and write streams of the default archive while the
// main thread drops the default and closes its handle: the archive lives
// until the last stream handle and transfer let go of it.
TEST_F(FileArchiveTest, ThreadsMeetOnTheDefaultArchiveAtShutdown) {
    std::string path = File("threads.zxa");
    for (u32 round = 0; round < 20; ++round) {
        HArchive a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE);
        ASSERT_TRUE(a);
        FileArchiveSetDefault(a);
        std::atomic<u32> done{0};
        std::atomic<u32> bad{0};
        std::vector<std::thread> threads;
        for (u32 t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 rng(round * 10 + t);
                for (u32 i = 0; i < 30; ++i) {
                    u32 id = 1 + t * 100 + rng() % 5;
                    auto data = rng() % 2 ? Compressible(rng() % 4000) : Noise(rng, rng() % 2000);
                    HFile w = FileArchiveOpenDefault(id, FILE_OPEN_READ | FILE_OPEN_WRITE, nullptr);
                    if (!w)
                        break;  // the default is gone
                    FileWrite(w, data.data(), u32(data.size()));
                    u32 bytes = 0;
                    const void* p = FileLock(w, &bytes);
                    if (bytes != data.size() || (bytes && std::memcmp(p, data.data(), bytes)))
                        ++bad;
                    FileUnlock(w, p);
                    HandleClose(w);
                    // Another thread's stream, read from disk while it may be
                    // rewritten: readers share the entry and wait for its read.
                    HFile r = FileArchiveOpenDefault(1 + (rng() % 4) * 100 + rng() % 5, FILE_OPEN_READ, nullptr);
                    if (r) {
                        if (rng() % 2)
                            while (!FileIsReady(r))
                                ThreadSleep(0);
                        p = FileLock(r, &bytes);
                        if (bytes > 4000)
                            ++bad;
                        FileUnlock(r, p);
                        HandleClose(r);
                    }
                    ++done;
                }
            });
        }
        while (done.load() < 10 * (round % 4 + 1))
            ThreadSleep(0);
        FileArchiveShutdown();
        HandleClose(a);
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(bad.load(), 0u);
        WaitClosed();
        ASSERT_EQ(FileAsyncGetOpenCount(), 0u);
        a = Open(path, FILE_OPEN_READ);
        ASSERT_TRUE(a);
        EXPECT_EQ(FileArchiveCheck(a), 0u);
        CloseArchive(a);
    }
}

// The platform's shut-down right after threads wrote streams of the default
// archive: commits are still in flight on the file pool when the shut-down
// callback drops the default; they finish (or fail and keep the last
// committed state) before the files close, and the file checks clean.
TEST_F(FileArchiveTest, PlatformShutdownWithTheDefaultArchiveInUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto shared = [](pid_t owner) {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return base + "/zx-archiv-shutdown-" + std::to_string(owner) + ".zxa";
    };
    // Each round's child starts the program again and runs the rounds before
    // its own: the checks between rounds must not end the test there.
    for (int round = 0; round < 5; ++round) {
        EXPECT_EXIT(
            {
                // In the child, which the test program started again.
                std::string path = shared(getppid());
                HArchive a = Open(path, FILE_OPEN_READ | FILE_OPEN_WRITE);
                if (!a)
                    std::_Exit(3);
                FileArchiveSetDefault(a);
                HandleClose(a);
                std::atomic<u32> done{0};
                std::atomic<bool> stop{false};
                std::vector<std::thread> threads;
                for (u32 t = 0; t < 3; ++t)
                    threads.emplace_back([&, t] {
                        std::mt19937 rng(t + 1);
                        for (u32 i = 0; i < 200 && !stop.load(); ++i) {
                            HFile w = FileArchiveOpenDefault(1 + t * 10 + i % 7, FILE_OPEN_WRITE, nullptr);
                            if (!w)
                                return;
                            auto data = Compressible(rng() % 3000);
                            FileWrite(w, data.data(), u32(data.size()));
                            HandleClose(w);
                            ++done;
                        }
                    });
                while (done.load() < 10 + 10 * u32(round))
                    ThreadSleep(0);
                stop = true;
                for (auto& t : threads)
                    t.join();
                PlatformShutdown();
                std::system(("rm -rf '" + m_root + "'").c_str());
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        std::string path = shared(getpid());
        HArchive a = Open(path, FILE_OPEN_READ);
        EXPECT_TRUE(a) << round;
        if (!a)
            continue;
        EXPECT_EQ(FileArchiveCheck(a), 0u);
        EXPECT_EQ(FileArchiveGetOpenReport(a) & ARCHIVE_OPEN_REPAIRED, 0u);
        TArray<ArchiveStreamInfo> list;
        FileArchiveListStreams(a, &list);
        EXPECT_GT(list.m_count, 0u);
        CloseArchive(a);
    }
    std::remove(shared(getpid()).c_str());
}

}  // namespace

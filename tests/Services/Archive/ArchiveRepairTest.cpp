// Opening damaged stores: the repair flag, tables found by the scan (the
// newest generation, across the wrap), directory slots that name no file,
// files no id names, chains that loop, and hostile indices.
#include <cstring>
#include <random>

#include "ArchiveHost.h"
#include "Support/TestSupport.h"
#include "Services/Archive/ArchiveFormat.h"

namespace {

using ArchiveTest::MemHost;
using ArchiveTest::Model;

template <typename T>
T Get(const std::vector<byte>& disk, u64 offset) {
    T v;
    std::memcpy(&v, disk.data() + offset, sizeof v);
    return v;
}
template <typename T>
void Put(std::vector<byte>* disk, u64 offset, const T& v) {
    std::memcpy(disk->data() + offset, &v, sizeof v);
}

// The table and directory at a place, changed by `edit`, written back with
// their CRCs made right (the directory keeps its size).
template <typename F>
void EditTables(std::vector<byte>* disk, u64 mftOffset, F edit) {
    u32 count = Get<ArchiveMftDescriptor>(*disk, mftOffset).count;
    std::vector<ArchiveMftEntry> e(count);
    std::memcpy(e.data(), disk->data() + mftOffset, count * 24);
    std::vector<ArchiveDirEntry> dir(e[INDEX_DIRECTORY].size / 8);
    std::memcpy(dir.data(), disk->data() + e[INDEX_DIRECTORY].offset, dir.size() * 8);
    edit(e, dir);
    e[INDEX_DIRECTORY].crc = CrcUpdate32(0, dir.data(), u32(dir.size() * 8));
    std::memcpy(disk->data() + e[INDEX_DIRECTORY].offset, dir.data(), dir.size() * 8);
    e[INDEX_MFT].crc = ArchiveMftCrc(e.data(), count);
    std::memcpy(disk->data() + mftOffset, e.data(), count * 24);
}

// A store with three files (one with two ids), committed; the table
// offsets of every commit in order.
struct Fixture {
    MemHost h;
    Model m;
    std::vector<u64> tables;

    Fixture() {
        h.onQueue = [this](const MemHost::Op& op) {
            if (op.kind == MemHost::WRITE && op.data.size() >= 384 && Get<u32>(op.data, 0) == ARCHIVE_MFT_SIGNATURE)
                tables.push_back(op.offset);
        };
        EXPECT_TRUE(h.Open(0, true));
        h.Drain();
        Write(1, 0, "one");
        Write(1, 2, "one, stream two");
        Write(2, 0, "two");
        Write(3, 0, "three");
        EXPECT_TRUE(ArchiveStoreLink(h.store, 4, 3));
        m.Link(4, 3);
        h.Drain();
        h.onQueue = nullptr;
        h.Close();
    }
    void Write(u32 id, u8 stream, const char* text) {
        std::vector<byte> data(text, text + std::strlen(text));
        m.Write(id, stream, data);
        u32 index;
        EXPECT_TRUE(ArchiveStoreWrite(h.store, id, stream, &index, data.data(), u32(data.size()), 0));
        h.Drain();
    }
    u64 Current() const { return Get<u64>(h.disk, 16); }
};

TEST(ArchiveRepair, RepairFlagWithIntactTablesRunsOnlyTheFilePass) {
    Fixture f;
    f.h.disk[28] |= HEADER_FLAG_REPAIR;
    ASSERT_TRUE(f.h.Open(0, true));
    EXPECT_EQ(ArchiveStoreGetOpenReport(f.h.store), ARCHIVE_OPEN_REPAIRED);
    ASSERT_FALSE(f.h.progress.empty());
    // No scan: the denominator is the file part alone (at least 10).
    EXPECT_EQ(f.h.progress.front().second, 10u);
    EXPECT_EQ(f.h.progress.back(), std::make_pair(10u, 10u));
    f.h.Drain();
    EXPECT_TRUE(f.h.Read(5, 2) == f.m);
    EXPECT_EQ(f.h.disk[28] & HEADER_FLAG_REPAIR, 0);
    EXPECT_EQ(ArchiveStoreCheck(f.h.store, true), 0u);
}

TEST(ArchiveRepair, ScanFindsTheNewestTableAcrossTheWrap) {
    Fixture f;
    ASSERT_GE(f.tables.size(), 3u);
    // The header names a table past the end of the file.
    std::vector<byte> disk = f.h.disk;
    Put<u64>(&f.h.disk, 16, disk.size() + 4096);
    CTestErrorLog log;
    ASSERT_TRUE(f.h.Open(0, false));
    // Taking an older table is a roll-back, and says so at Error level.
    EXPECT_EQ(ArchiveStoreGetOpenReport(f.h.store),
              ARCHIVE_OPEN_REPAIRED | ARCHIVE_OPEN_TABLES_FOUND | ARCHIVE_OPEN_ROLLED_BACK);
    EXPECT_TRUE(log.Has("rolled back")) << log.All();
    EXPECT_TRUE(f.h.Read(5, 2) == f.m);
    EXPECT_EQ(ArchiveStoreCheck(f.h.store, true), 0u);
    f.h.Close();

    // Generations 0xFFFFFFFF (the current table) and 1 (the one before it,
    // still intact): 1 is newer.
    f.h.disk = disk;
    u64 current = f.Current();
    u64 previous = f.tables[f.tables.size() - 2];
    ASSERT_NE(current, previous);
    EditTables(&f.h.disk, current, [](auto& e, auto&) {
        reinterpret_cast<ArchiveMftDescriptor*>(&e[0])->generation = 0xFFFFFFFFu;
    });
    EditTables(&f.h.disk, previous, [](auto& e, auto&) { reinterpret_cast<ArchiveMftDescriptor*>(&e[0])->generation = 1; });
    // Older tables still intact in free space would be newer than 1: spoil them.
    for (size_t t = 0; t + 2 < f.tables.size(); ++t)
        if (f.tables[t] != current && f.tables[t] != previous && Get<u32>(f.h.disk, f.tables[t]) == ARCHIVE_MFT_SIGNATURE)
            Put<u32>(&f.h.disk, f.tables[t], 0);
    Put<u64>(&f.h.disk, 16, disk.size() + 4096);
    ASSERT_TRUE(f.h.Open(0, false));
    // The table before the last commit (the link of 4 to 3) holds no id 4.
    Model older = f.m;
    older.Delete(4);
    EXPECT_TRUE(f.h.Read(5, 2) == older);
    EXPECT_EQ(ArchiveStoreCheck(f.h.store, true), 0u);
}

TEST(ArchiveRepair, DirectoryAndTableDisagree) {
    Fixture f;
    u64 current = f.Current();
    // Id 2's slot names MFT index 5, id 3's a huge index (neither may size
    // anything), and id 1's slot is cleared so its file has no id.
    EditTables(&f.h.disk, current, [](auto&, auto& dir) {
        for (auto& slot : dir) {
            if (slot.fileId == 2)
                slot.mftIndex = 5;
            else if (slot.fileId == 3)
                slot.mftIndex = 0x7FFFFFFF;
            else if (slot.fileId == 1)
                slot = {0, 0};
        }
    });
    ASSERT_TRUE(f.h.Open(0, true));
    EXPECT_EQ(ArchiveStoreGetOpenReport(f.h.store), ARCHIVE_OPEN_DIR_FIXED);
    EXPECT_FALSE(ArchiveStoreFind(f.h.store, 1, 0, nullptr));
    EXPECT_FALSE(ArchiveStoreFind(f.h.store, 2, 0, nullptr));
    EXPECT_FALSE(ArchiveStoreFind(f.h.store, 3, 0, nullptr));
    EXPECT_TRUE(ArchiveStoreFind(f.h.store, 4, 0, nullptr));  // the alias keeps the data
    EXPECT_EQ(ArchiveStoreCheck(f.h.store, true), 0u);
    // The fixes reach the file with the next commit.
    u32 index;
    ASSERT_TRUE(ArchiveStoreWrite(f.h.store, 9, 0, &index, "x", 1, 0));
    f.h.Drain();
    f.h.Close();
    ASSERT_TRUE(f.h.Open(0, false));
    EXPECT_EQ(ArchiveStoreGetOpenReport(f.h.store), 0u);
    EXPECT_EQ(ArchiveStoreCheck(f.h.store, true), 0u);
}

TEST(ArchiveRepair, BrokenChainsAndEntriesRejectTheTable) {
    struct Case {
        const char* what;
        void (*edit)(std::vector<ArchiveMftEntry>&);
    };
    const Case cases[] = {
        {"loop", [](std::vector<ArchiveMftEntry>& e) {
             // The second stream of a file links to itself.
             for (u32 i = INDEX_FIRST_FILE; i < e.size(); ++i)
                 if ((e[i].flags & FLAG_FIRST_STREAM) && e[i].nextStream) {
                     e[e[i].nextStream].nextStream = e[i].nextStream;
                     return;
                 }
         }},
        {"link out of the table", [](std::vector<ArchiveMftEntry>& e) {
             for (u32 i = INDEX_FIRST_FILE; i < e.size(); ++i)
                 if (e[i].nextStream)
                     e[i].nextStream = 0x7FFFFFFF;
         }},
        {"link into a first stream", [](std::vector<ArchiveMftEntry>& e) {
             for (u32 i = INDEX_FIRST_FILE; i < e.size(); ++i)
                 if ((e[i].flags & FLAG_FIRST_STREAM) && e[i].nextStream) {
                     e[e[i].nextStream].nextStream = i;
                     return;
                 }
         }},
        {"trailer longer than its stream", [](std::vector<ArchiveMftEntry>& e) {
             e[INDEX_FIRST_FILE].extraBytes = u16(e[INDEX_FIRST_FILE].size + 1);
         }},
    };
    for (const Case& c : cases) {
        Fixture f;
        u64 current = f.Current();
        EditTables(&f.h.disk, current, [&](auto& e, auto&) { c.edit(e); });
        // The damaged table is passed over; an older intact one is found.
        ASSERT_TRUE(f.h.Open(0, false)) << c.what;
        EXPECT_TRUE(ArchiveStoreGetOpenReport(f.h.store) & ARCHIVE_OPEN_TABLES_FOUND)
            << c.what << " report " << ArchiveStoreGetOpenReport(f.h.store);
        EXPECT_EQ(ArchiveStoreCheck(f.h.store, true), 0u) << c.what;
    }
}

}  // namespace

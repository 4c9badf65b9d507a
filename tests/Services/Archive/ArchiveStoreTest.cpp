// The archive store over an in-memory host: the bytes of a new store, the
// header and table checks, files, streams and aliases, the commit protocol,
// crash images at every point of random operation sequences, and repair.
#include <algorithm>
#include <cstring>
#include <random>

#include "ArchiveHost.h"
#include "Support/TestSupport.h"
#include "Services/Archive/ArchiveFormat.h"

namespace {

using ArchiveTest::MemHost;
using ArchiveTest::Model;

std::vector<byte> Bytes(const char* text) { return std::vector<byte>(text, text + std::strlen(text)); }

std::vector<byte> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<byte> v(n);
    for (auto& b : v)
        b = byte(rng());
    return v;
}

template <typename T>
T At(const std::vector<byte>& disk, u64 offset) {
    T v;
    std::memcpy(&v, disk.data() + offset, sizeof v);
    return v;
}

// Writes through the store and the model together.
void Write(MemHost& h, Model* m, u32 id, u8 stream, const std::vector<byte>& data) {
    if (m)
        m->Write(id, stream, data);
    u32 index;
    ASSERT_TRUE(ArchiveStoreWrite(h.store, id, stream, &index, data.data(), u32(data.size()), 0));
    EXPECT_GE(index, INDEX_FIRST_FILE);
}

TEST(ArchiveStore, NewStoreBytes) {
    MemHost h;
    ASSERT_TRUE(h.Open(0, true));
    EXPECT_EQ(ArchiveStoreGetOpenReport(h.store), ARCHIVE_OPEN_CREATED);
    // Before the first commit completes the header says a modification is under way.
    h.Drain();
    const std::vector<byte>& d = h.disk;
    ASSERT_GE(d.size(), 512u + 384u);
    EXPECT_EQ(d[0], 0x32);
    EXPECT_EQ(d[1], 'Z');
    EXPECT_EQ(d[2], 'X');
    EXPECT_EQ(d[3], 0x1A);
    EXPECT_EQ(At<u32>(d, 4), 32u);
    EXPECT_EQ(At<u32>(d, 8), 512u);
    EXPECT_EQ(At<u32>(d, 12), CrcUpdate32(0, d.data(), 12));
    EXPECT_EQ(At<u64>(d, 16), 512u);
    EXPECT_EQ(At<u32>(d, 24), 384u);
    EXPECT_EQ(At<u32>(d, 28), 0u);
    ArchiveMftDescriptor desc = At<ArchiveMftDescriptor>(d, 512);
    EXPECT_EQ(desc.signature, ARCHIVE_MFT_SIGNATURE);
    EXPECT_EQ(desc.generation, 1u);
    EXPECT_EQ(desc.count, 16u);
    ArchiveMftEntry dir = At<ArchiveMftEntry>(d, 512 + 2 * 24);
    EXPECT_EQ(dir.offset, 0u);
    EXPECT_EQ(dir.size, 0u);
    EXPECT_EQ(dir.crc, 0u);
    ArchiveMftEntry mft = At<ArchiveMftEntry>(d, 512 + 3 * 24);
    EXPECT_EQ(mft.offset, 512u);
    EXPECT_EQ(mft.size, 384u);
    EXPECT_EQ(mft.crc, ArchiveMftCrc(reinterpret_cast<const ArchiveMftEntry*>(d.data() + 512), 16));
    EXPECT_EQ(ArchiveStoreCheck(h.store, true), 0u);
}

TEST(ArchiveStore, HeaderChecks) {
    MemHost h;
    ASSERT_TRUE(h.Open(1, true));
    h.Drain();
    h.Close();
    EXPECT_EQ(h.disk[0], '3');  // version 1
    std::vector<byte> good = h.disk;
    // The reader asking for version 0 rejects it; read-only there is no store.
    EXPECT_FALSE(h.Open(0, false));
    ASSERT_TRUE(h.Open(1, false));
    h.Close();
    // Block sizes that are not a power of two from 1 to 65536 (CRC made right).
    for (u32 block : {0u, 3u, 131072u}) {
        h.disk = good;
        std::memcpy(h.disk.data() + 8, &block, 4);
        u32 crc = CrcUpdate32(0, h.disk.data(), 12);
        std::memcpy(h.disk.data() + 12, &crc, 4);
        EXPECT_FALSE(h.Open(1, false)) << block;
    }
    // Bytes 16 to 31 are not under the header CRC: the flags may change.
    h.disk = good;
    h.disk[28] = HEADER_FLAG_MODIFYING;
    ASSERT_TRUE(h.Open(1, false));
    EXPECT_EQ(ArchiveStoreGetOpenReport(h.store), 0u);
    h.Close();
    // A changed generation without a new table CRC is not a table: with no
    // other table in the file there is nothing to open.
    h.disk = good;
    h.disk[512 + 4] ^= 1;
    EXPECT_FALSE(h.Open(1, false));
    // A file of 20 bytes is not a store: a writable open leaves it as it is,
    // a repair makes it a new one (logged), and an empty file becomes one.
    h.disk.assign(20, 7);
    EXPECT_FALSE(h.Open(0, false));
    {
        CTestErrorLog log;
        EXPECT_FALSE(h.Open(0, true));
        EXPECT_EQ(h.disk, std::vector<byte>(20, 7));
        ASSERT_TRUE(h.Open(0, true, true));
        EXPECT_TRUE(log.Has("nothing could be recovered")) << log.All();
    }
    EXPECT_EQ(ArchiveStoreGetOpenReport(h.store), ARCHIVE_OPEN_CREATED);
    h.Close();
    h.disk.clear();
    h.queue.clear();
    ASSERT_TRUE(h.Open(0, true));
    EXPECT_EQ(ArchiveStoreGetOpenReport(h.store), ARCHIVE_OPEN_CREATED);
}

TEST(ArchiveStore, StreamsAliasesAndListing) {
    MemHost h;
    ASSERT_TRUE(h.Open(0, true));
    h.Drain();
    Model m;
    // Stream 3 first makes the first-stream entry; stream 0 links in after it.
    Write(h, &m, 10, 3, Bytes("three"));
    Write(h, &m, 10, 0, Bytes("zero"));
    Write(h, &m, 10, 1, Bytes(""));
    h.Drain();
    u32 i3, i0, i1;
    ASSERT_TRUE(ArchiveStoreFind(h.store, 10, 3, &i3));
    ASSERT_TRUE(ArchiveStoreFind(h.store, 10, 0, &i0));
    ASSERT_TRUE(ArchiveStoreFind(h.store, 10, 1, &i1));
    EXPECT_FALSE(ArchiveStoreFind(h.store, 10, 2, nullptr));
    EXPECT_FALSE(ArchiveStoreFind(h.store, 11, 0, nullptr));
    u32 size = 1, extra = 1;
    EXPECT_TRUE(ArchiveStoreGetStreamInfo(h.store, 10, 1, nullptr, &size, &extra));
    EXPECT_EQ(size, 0u);
    u32 lo, hi;
    ASSERT_TRUE(ArchiveStoreGetAliasRange(h.store, 10, &lo, &hi));
    EXPECT_EQ(lo, 10u);
    EXPECT_EQ(hi, 10u);
    EXPECT_FALSE(ArchiveStoreGetAliasRange(h.store, 99, &lo, &hi));
    EXPECT_EQ(lo + hi, 0u);

    // Links: B and C refer to A's data; deleting A keeps it, deleting the
    // last alias frees it.
    EXPECT_FALSE(ArchiveStoreLink(h.store, 20, 99));
    EXPECT_TRUE(ArchiveStoreLink(h.store, 10, 10));
    ASSERT_TRUE(ArchiveStoreLink(h.store, 20, 10));
    m.Link(20, 10);
    ASSERT_TRUE(ArchiveStoreLink(h.store, 5, 10));
    m.Link(5, 10);
    h.Drain();
    ASSERT_TRUE(ArchiveStoreGetAliasRange(h.store, 20, &lo, &hi));
    EXPECT_EQ(lo, 5u);
    EXPECT_EQ(hi, 20u);
    TArray<ArchiveStreamInfo> list;
    ArchiveStoreListStreams(h.store, &list);
    ASSERT_EQ(list.m_count, 3u);
    std::set<u32> streams;
    for (u32 i = 0; i < list.m_count; ++i) {
        streams.insert(list.m_data[i].stream);
        EXPECT_EQ(list.m_data[i].firstFileId, 5u);
        EXPECT_EQ(list.m_data[i].lastFileId, 20u);
    }
    EXPECT_EQ(streams, (std::set<u32>{0, 1, 3}));
    EXPECT_TRUE(ArchiveStoreDelete(h.store, 10));
    m.Delete(10);
    EXPECT_FALSE(ArchiveStoreDelete(h.store, 10));
    h.Drain();
    EXPECT_TRUE(h.Read(30, 3) == m);
    EXPECT_TRUE(ArchiveStoreDelete(h.store, 5));
    EXPECT_TRUE(ArchiveStoreDelete(h.store, 20));
    h.Drain();
    // Everything freed: the table is back to 16 entries once rewritten.
    Write(h, nullptr, 1, 0, Bytes("x"));
    ASSERT_TRUE(ArchiveStoreDelete(h.store, 1));
    h.Drain();
    EXPECT_EQ(At<u32>(h.disk, 24), 384u);
    EXPECT_EQ(ArchiveStoreCheck(h.store, true), 0u);
}

TEST(ArchiveStore, FreedSpaceWaitsForTheHeader) {
    MemHost h;
    ASSERT_TRUE(h.Open(0, true));
    h.Drain();
    std::vector<byte> data(1000, 1);
    Write(h, nullptr, 1, 0, data);
    h.Drain();
    u32 index;
    ArchiveStoreFind(h.store, 1, 0, &index);
    // Same bytes again: fresh space, and the old range is not reused before
    // the commit's signal.
    std::vector<u64> writesAt;
    h.onQueue = [&](const MemHost::Op& op) {
        if (op.kind == MemHost::WRITE)
            writesAt.push_back(op.offset);
    };
    Write(h, nullptr, 1, 0, data);
    u64 firstData = writesAt.at(1);  // after the header's modification flag
    Write(h, nullptr, 2, 0, data);    // during the commit: not yet committed
    u64 secondData = writesAt.back();
    EXPECT_NE(firstData, secondData);
    // The change made during the commit is committed right after its signal,
    // and the modification flag stays set in between.
    std::vector<u32> flagsWritten;
    h.onApply = [&](const MemHost::Op& op) {
        if (op.kind == MemHost::WRITE && op.offset == 16)
            flagsWritten.push_back(At<u32>(op.data, 12));
    };
    h.Drain();
    ASSERT_GE(flagsWritten.size(), 3u);
    EXPECT_EQ(flagsWritten.front(), HEADER_FLAG_MODIFYING);
    EXPECT_EQ(flagsWritten.back(), 0u);
    for (size_t i = 0; i + 1 < flagsWritten.size(); ++i)
        EXPECT_EQ(flagsWritten[i], HEADER_FLAG_MODIFYING) << i;
    EXPECT_EQ(ArchiveStoreCheck(h.store, true), 0u);
}

TEST(ArchiveStore, AutoCommitOffAndCloseWithoutCommit) {
    MemHost h;
    ASSERT_TRUE(h.Open(0, true));
    h.Drain();
    Model committed;
    Write(h, &committed, 1, 0, Bytes("one"));
    h.Drain();
    ArchiveStoreSetAutoCommit(h.store, false);
    Write(h, nullptr, 2, 0, Bytes("two"));
    Write(h, nullptr, 3, 0, Bytes("three"));
    h.Drain();
    EXPECT_TRUE(ArchiveStoreIsIdle(h.store));
    // Closing drops what was not committed.
    h.Close();
    ASSERT_TRUE(h.Open(0, true));
    EXPECT_TRUE(h.Read(5, 0) == committed);
    // Off on a dirty store still commits once.
    ArchiveStoreSetAutoCommit(h.store, false);
    Write(h, &committed, 2, 0, Bytes("two"));
    u32 flushes = 0;
    h.onQueue = [&](const MemHost::Op& op) { flushes += op.kind == MemHost::FLUSH; };
    ArchiveStoreSetAutoCommit(h.store, false);
    h.Drain();
    EXPECT_GE(flushes, 1u);
    h.Close();
    ASSERT_TRUE(h.Open(0, false));
    EXPECT_TRUE(h.Read(5, 0) == committed);
}

TEST(ArchiveStore, FailedWriteKeepsTheLastCommittedState) {
    MemHost h;
    ASSERT_TRUE(h.Open(0, true));
    h.Drain();
    Model committed;
    Write(h, &committed, 1, 0, Bytes("kept"));
    h.Drain();
    Write(h, nullptr, 1, 0, Bytes("lost"));
    ArchiveStoreOnIoFailed(h.store);
    size_t writesBefore = 0;
    h.onQueue = [&](const MemHost::Op& op) { writesBefore += op.kind == MemHost::WRITE; };
    h.Drain();
    EXPECT_EQ(writesBefore, 0u);  // no header after the failure
    EXPECT_TRUE(ArchiveStoreHasFailed(h.store));
    EXPECT_TRUE(ArchiveStoreIsIdle(h.store));
    u32 index;
    EXPECT_FALSE(ArchiveStoreWrite(h.store, 2, 0, &index, "x", 1, 0));
    EXPECT_FALSE(ArchiveStoreDelete(h.store, 1));
    h.Close();
    ASSERT_TRUE(h.Open(0, true));
    EXPECT_TRUE(h.Read(3, 0) == committed);
    EXPECT_EQ(ArchiveStoreCheck(h.store, true), 0u);
}

// Crash images. Writes before the last completed flush are on disk; of the
// writes after it any subset may be, and the last of those may be torn. A
// store reopened from any such image holds exactly the state its header
// names: the last committed one (a torn header write may also give the one
// it was publishing).
TEST(ArchiveStore, CrashImagesOfRandomSequences) {
    size_t imagesChecked = 0, tornHeaders = 0;
    for (u32 round = 1; round <= 300; ++round) {
        std::mt19937 rng(round);
        MemHost h;
        Model model;
        std::map<u32, Model> byGeneration;   // the model each table write records
        byGeneration[0] = Model();
        std::vector<MemHost::Op> applied;    // writes in the order done
        std::vector<u32> headerGeneration;   // per applied write: generation a header write names, or ~0
        std::map<u64, u32> generationAt;     // table offset -> generation last written there
        struct Image {
            std::vector<byte> disk;
            std::set<u32> expect;  // acceptable generations
        };
        std::vector<Image> crashes;
        size_t durable = 0;
        u32 lastGeneration = 0;  // named by the newest applied header write
        h.onQueue = [&](const MemHost::Op& op) {
            if (op.kind != MemHost::WRITE || op.data.size() < 384 || At<u32>(op.data, 0) != ARCHIVE_MFT_SIGNATURE)
                return;
            auto d = At<ArchiveMftDescriptor>(op.data, 0);
            if (d.count * 24 != op.data.size())
                return;
            byGeneration[d.generation] = model;
            generationAt[op.offset] = d.generation;
        };
        h.onApply = [&](const MemHost::Op& op) {
            if (op.kind == MemHost::FLUSH) {
                durable = applied.size();
                return;
            }
            if (op.kind != MemHost::WRITE)
                return;
            u32 named = ~0u;
            if (op.offset == 16 && op.data.size() == 16)
                named = At<u64>(op.data, 0) ? generationAt[At<u64>(op.data, 0)] : 0;
            else if (op.offset == 0 && op.data.size() == 32)
                named = 0;
            applied.push_back(op);
            headerGeneration.push_back(named);
            if (named != ~0u)
                lastGeneration = named;
            // An image of this moment: durable writes, a random subset of
            // the later ones, maybe the last one torn.
            Image img;
            std::vector<byte> disk;
            u32 gen = 0;
            bool any = false;
            size_t last = applied.size() - 1;
            bool tear = rng() % 3 == 0 && applied[last].data.size() > 1;
            for (size_t i = 0; i < applied.size(); ++i) {
                bool keep = i < durable || i == last || rng() % 2;
                if (!keep)
                    continue;
                size_t bytes = applied[i].data.size();
                if (i == last && tear)
                    bytes = 1 + rng() % (bytes - 1);
                MemHost::Apply(&disk, applied[i], bytes);
                if (headerGeneration[i] != ~0u && !(i == last && tear)) {
                    gen = headerGeneration[i];
                    any = true;
                }
            }
            img.expect.insert(any ? gen : 0);
            if (tear && headerGeneration[last] != ~0u)
                img.expect.insert(headerGeneration[last]);
            img.disk = std::move(disk);
            if (rng() % 4 == 0)
                crashes.push_back(std::move(img));
        };
        ASSERT_TRUE(h.Open(0, true));
        h.Drain();
        u32 ops = 4 + rng() % 10;
        for (u32 k = 0; k < ops; ++k) {
            u32 id = 1 + rng() % 6;
            u32 kind = rng() % 6;
            if (kind < 4) {
                u8 stream = u8(rng() % 3);
                auto data = RandomBytes(rng, rng() % 4 ? rng() % 700 : rng() % 5000);
                model.Write(id, stream, data);
                u32 index;
                ASSERT_TRUE(ArchiveStoreWrite(h.store, id, stream, &index, data.data(), u32(data.size()), 0));
            } else if (kind == 4) {
                u32 source = 1 + rng() % 6;
                bool expect = model.Link(id, source);
                EXPECT_EQ(ArchiveStoreLink(h.store, id, source), expect);
            } else {
                bool expect = model.Delete(id);
                EXPECT_EQ(ArchiveStoreDelete(h.store, id), expect);
            }
            // Let some of the queued requests run: commits overlap changes.
            for (u32 steps = rng() % 12; steps && !h.queue.empty(); --steps)
                h.Step();
        }
        h.Drain();
        ASSERT_TRUE(h.Read(6, 2) == model) << "round " << round;
        ASSERT_EQ(ArchiveStoreCheck(h.store, true), 0u) << "round " << round;
        h.onApply = nullptr;
        h.onQueue = nullptr;
        for (size_t c = 0; c < crashes.size(); ++c) {
            ++imagesChecked;
            tornHeaders += crashes[c].expect.size() > 1;
            MemHost r;
            r.disk = crashes[c].disk;
            // A store cut short before its first commit has no header to go
            // by: a writable open refuses it, and an explicit repair makes it
            // the empty store it was becoming. Any later image opens as is.
            if (!r.Open(0, true)) {
                ASSERT_EQ(crashes[c].expect, std::set<u32>{0}) << "round " << round << " image " << c;
                ASSERT_TRUE(r.Open(0, true, true));
            }
            r.Drain();
            Model got = r.Read(6, 2);
            bool match = false;
            for (u32 g : crashes[c].expect)
                match = match || got == byGeneration.at(g);
            EXPECT_TRUE(match) << "round " << round << " image " << c;
            EXPECT_EQ(ArchiveStoreCheck(r.store, true), 0u) << "round " << round << " image " << c;
            // Before the first commit the header names no table, and the
            // open looks for one; after it, an image opens without repair.
            if (crashes[c].expect.size() == 1 && *crashes[c].expect.begin() != 0) {
                EXPECT_EQ(ArchiveStoreGetOpenReport(r.store) & ~ARCHIVE_OPEN_CREATED, 0u)
                    << "round " << round << " image " << c << " expect " << *crashes[c].expect.begin() << " hdr "
                    << At<u64>(crashes[c].disk, 16) << "/" << At<u32>(crashes[c].disk, 24) << " size "
                    << crashes[c].disk.size();
            }
            if (HasFailure())
                return;
        }
        (void)lastGeneration;
    }
    EXPECT_GT(imagesChecked, 2000u);
    EXPECT_GT(tornHeaders, 20u);
}

}  // namespace

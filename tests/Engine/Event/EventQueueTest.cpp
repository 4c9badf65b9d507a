/*
 * Posts records to a CEventQueue and checks what a CEventQueueReader gets back: order, source
 * flag, payload bytes, padding and chunk use. A read runs in a fixed order: Take hands the waiting
 * records to the reader, Next steps through them until it returns null, and Release ends the read.
 * Several tests go through ReadAll, which does this in one call and returns copies that can be
 * compared. Others drive the reader by hand to post, or push back, while a read is under way.
 */
#include <cstring>
#include <vector>

#include "Engine/Event/EventQueue.h"
#include "Engine/Event/Event.h"
#include "Support/TestSupport.h"

namespace {

// Owns a copy of one record, so it stays valid after the reader is released. Equality covers id,
// source and payload, so comparing two vectors of these also checks order and count.
struct Record {
    u32 id;
    u32 source;
    std::vector<u8> payload;
    bool operator==(const Record& o) const { return id == o.id && source == o.source && payload == o.payload; }
};

// Drains the queue. The loop stops at the first null, so a record with no payload must still come
// back as a non-null pointer; the 500-record test depends on this, since its record 0 has zero
// bytes.
std::vector<Record> ReadAll(CEventQueue& queue) {
    std::vector<Record> out;
    CEventQueueReader reader;
    queue.Take(&reader);
    u32 id, bytes, source;
    while (const void* p = reader.Next(&id, &bytes, &source)) {
        const u8* b = static_cast<const u8*>(p);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4, 0u);
        out.push_back({id, source, std::vector<u8>(b, b + bytes)});
    }
    // Comes after the loop because the payload pointers belong to the reader's records; by now
    // each has been copied into out.
    reader.Release();
    return out;
}

// Makes a pattern in which neighbouring bytes differ, so shifted or swapped data shows up. Values
// wrap at 256: Bytes(3, 250) gives 250, 1, 8.
std::vector<u8> Bytes(u32 n, u8 first) {
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; ++i)
        v[i] = u8(first + i * 7);
    return v;
}

}  // namespace

TEST(CEventQueue, RecordsComeBackInOrderWithTheirSourceFlag) {
    CEventQueue queue;
    queue.SetDefaultSource(true);
    std::vector<Record> expected;
    for (u32 i = 0; i < 500; ++i) {
        u32 id = i % 38 == Event::DESTROY ? u32(Event::UPDATE_CHECK) : i % 38;  // DESTROY would close the queue
        // Sizes run from 0 to 69 and hit every remainder modulo 4, so records with and without
        // padding follow one another.
        u32 bytes = (i * 13) % 70;
        std::vector<u8> data = Bytes(bytes, u8(i));
        u32 source = i % 3 == 0 ? 0 : 1;
        // Three ways to post, by i: 1 passes one buffer and an explicit source, 2 passes two
        // halves and relies on the default source set to true above, 6 passes two halves with an
        // explicit 0 that must win over that default.
        if (i % 2)
            ASSERT_EQ(queue.Post(id, bytes, data.data(), source), 1u);
        else if (source)
            ASSERT_EQ(queue.Post(id, bytes / 2, data.data(), bytes - bytes / 2, data.data() + bytes / 2), 1u);
        else
            ASSERT_EQ(queue.Post(id, bytes / 2, data.data(), bytes - bytes / 2, data.data() + bytes / 2, 0), 1u);
        expected.push_back({id, source, data});
    }
    EXPECT_FALSE(queue.IsEmpty());
    EXPECT_EQ(ReadAll(queue), expected);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.PendingBytes(), 0u);
}

TEST(CEventQueue, RecordsArePaddedToFourBytes) {
    CEventQueue queue;
    u8 five[5] = {1, 2, 3, 4, 5};
    queue.Post(Event::CHAR, 5, five);
    EXPECT_EQ(queue.PendingBytes(), 12u);  // 4 header + 5 payload + 3 padding
    // With no payload only the 4-byte header is added: 12 + 4 = 16.
    queue.Post(Event::DESTROY, 0, nullptr);
    EXPECT_EQ(queue.PendingBytes(), 16u);
}

TEST(CEventQueue, DestroyClosesTheQueue) {
    CEventQueue queue;
    u32 v = 7;
    EXPECT_EQ(queue.Post(Event::KEYDOWN, 4, &v), 1u);
    EXPECT_EQ(queue.Post(Event::DESTROY, 0, nullptr), 1u);
    EXPECT_TRUE(queue.IsClosed());
    u32 before = queue.PendingBytes();
    EXPECT_EQ(queue.Post(Event::KEYUP, 4, &v), 0u);
    EXPECT_EQ(queue.Post(Event::DESTROY, 0, nullptr), 0u);
    // A refused post must leave nothing behind, not even a header.
    EXPECT_EQ(queue.PendingBytes(), before);
    std::vector<Record> got = ReadAll(queue);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].id, u32(Event::DESTROY));
}

TEST(CEventQueue, PayloadBeyondTheSixteenBitCountIsRefused) {
    CEventQueue queue;
    std::vector<u8> big = Bytes(70000, 3);
    u32 small = 5;
    ASSERT_EQ(queue.Post(Event::KEYDOWN, 4, &small), 1u);
    // One buffer too large, and two buffers whose sum is too large.
    EXPECT_EQ(queue.Post(Event::IME_COMPOSITION, 65536, big.data()), 0u);
    EXPECT_EQ(queue.Post(Event::IME_COMPOSITION, 40000, big.data(), 30000, big.data()), 0u);
    const void* buffers[2] = {big.data(), big.data()};
    // The two sizes alone add up to 65530, which would fit; it is the header that takes the
    // payload past 65535.
    u32 sizes[2] = {40000, 25530};  // 12-byte header makes 65542
    EXPECT_EQ(queue.PostStreamData(1, 2, 2, buffers, sizes), 0u);
    // The largest payload that fits is accepted and reads back whole.
    ASSERT_EQ(queue.Post(Event::IME_COMPOSITION, 65535, big.data()), 1u);
    // Follows the largest record to show that the reader finds the next header after 65535 bytes
    // and their padding.
    ASSERT_EQ(queue.Post(Event::KEYUP, 4, &small), 1u);
    std::vector<Record> got = ReadAll(queue);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, u32(Event::KEYDOWN));
    EXPECT_EQ(got[1].id, u32(Event::IME_COMPOSITION));
    EXPECT_EQ(got[1].payload, std::vector<u8>(big.begin(), big.begin() + 65535));
    EXPECT_EQ(got[2].id, u32(Event::KEYUP));
}

TEST(CEventQueue, LargeRecordGetsItsOwnChunk) {
    CEventQueue queue;
    u32 v = 1;
    queue.Post(Event::KEYDOWN, 4, &v);
    std::vector<u8> big = Bytes(9000, 1);
    queue.Post(Event::STREAM_DATA, 9000, big.data());
    EXPECT_EQ(queue.FullChunkCount(), 2u);
    EXPECT_EQ(queue.PendingBytes(), 8u + 9004u);
    std::vector<Record> got = ReadAll(queue);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].payload, big);
}

TEST(CEventQueue, StreamDataOverflowingTheChunkStaysContiguous) {
    CEventQueue queue;
    queue.SetDefaultSource(true);
    std::vector<u8> filler = Bytes(8000, 9);
    // Takes 8004 bytes with its header, so the stream record posted next, 3162 bytes of payload,
    // does not fit behind it.
    queue.Post(Event::KEYDOWN, 8000, filler.data());
    std::vector<u8> a = Bytes(100, 1), b = Bytes(3000, 2), c = Bytes(50, 3);
    const void* buffers[3] = {a.data(), b.data(), c.data()};
    u32 sizes[3] = {100, 3000, 50};
    ASSERT_EQ(queue.PostStreamData(11, 22, 3, buffers, sizes), 1u);
    std::vector<Record> got = ReadAll(queue);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].id, u32(Event::STREAM_DATA));
    EXPECT_EQ(got[1].source, 1u);
    ASSERT_EQ(got[1].payload.size(), 12u + 3150u);
    u32 header[3];
    std::memcpy(header, got[1].payload.data(), 12);
    EXPECT_EQ(header[0], 22u);  // b first
    EXPECT_EQ(header[1], 11u);
    // The total counts the three buffers only, 100 + 3000 + 50, without the 12 header bytes.
    EXPECT_EQ(header[2], 3150u);
    std::vector<u8> all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    EXPECT_EQ(std::vector<u8>(got[1].payload.begin() + 12, got[1].payload.end()), all);
}

TEST(CEventQueue, UnreadAndPushedBackRecordsComeFirst) {
    CEventQueue queue;
    for (u32 i = 0; i < 4; ++i)
        queue.Post(Event::KEYDOWN, 4, &i);
    {
        CEventQueueReader reader;
        queue.Take(&reader);
        u32 id, bytes, source;
        const void* p = reader.Next(&id, &bytes, &source);
        ASSERT_TRUE(p);
        p = reader.Next(&id, &bytes, &source);
        ASSERT_TRUE(p);
        EXPECT_EQ(*static_cast<const u32*>(p), 1u);
        // Undoes the last Next, so value 1 is returned a second time below. Releasing then leaves
        // 2 and 3 unread; they go back ahead of the late 99, giving 2, 3, 99.
        reader.PushBack();
        // Posted during the read: a new chunk this reader never sees.
        u32 late = 99;
        queue.Post(Event::KEYUP, 4, &late);
        p = reader.Next(&id, &bytes, &source);
        EXPECT_EQ(*static_cast<const u32*>(p), 1u);
        reader.Release();
    }
    std::vector<Record> got = ReadAll(queue);
    std::vector<u32> values;
    for (const Record& r : got) {
        u32 v;
        std::memcpy(&v, r.payload.data(), 4);
        values.push_back(v);
    }
    EXPECT_EQ(values, (std::vector<u32>{2, 3, 99}));
}

TEST(CEventQueue, ReaderSeesOnlyWhatWasTaken) {
    CEventQueue queue;
    u32 v = 1;
    queue.Post(Event::KEYDOWN, 4, &v);
    CEventQueueReader reader;
    queue.Take(&reader);
    v = 2;
    queue.Post(Event::KEYDOWN, 4, &v);
    u32 id, bytes, source;
    u32 n = 0;
    while (reader.Next(&id, &bytes, &source))
        ++n;
    reader.Release();
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(ReadAll(queue).size(), 1u);
}

TEST(CEventQueue, ConsumedChunksAreReusedThenFreedAfterABurst) {
    CEventQueue queue;
    std::vector<u8> data = Bytes(4000, 1);
    for (u32 i = 0; i < 6; ++i)
        queue.Post(Event::STREAM_DATA, 4000, data.data());
    // Each record takes 4004 bytes and two share a chunk, so six posts use three chunks.
    EXPECT_EQ(queue.FullChunkCount(), 3u);
    EXPECT_EQ(ReadAll(queue).size(), 6u);
    EXPECT_EQ(queue.FreeChunkCount(), 3u);
    queue.Post(Event::STREAM_DATA, 4000, data.data());
    EXPECT_EQ(queue.FreeChunkCount(), 2u);  // one spare taken back into use
    CEventQueueReader reader;
    queue.Take(&reader);  // records waiting and spares kept: the spares go
    EXPECT_EQ(queue.FreeChunkCount(), 0u);
    reader.Release();
}

TEST(EventQueueDeathTest, IdWithTheSourceBitIsAnEngineCheck) {
    CEventQueue queue;
    EXPECT_ENGINE_ASSERT(queue.Post(EVENT_SOURCE_FLAG, 0, nullptr), "hdr.id < SOURCE_FLAG");
    // Null data is refused only together with a byte count; DESTROY is posted above with null and
    // 0. The pipes are escaped because the expected text is a pattern.
    EXPECT_ENGINE_ASSERT(queue.Post(1, 4, nullptr), "!bytes \\|\\| data");
}

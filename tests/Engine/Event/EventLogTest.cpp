// Event log files: the byte format, the recorder's flushes to files and
// sinks, its limits and teardown, the parser and record file names.
//
// Sections:
// [SECTION] Helpers
// [SECTION] The byte format
// [SECTION] Record files
// [SECTION] Playback of recorded runs
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Basics/Time.h"
#include "Core/Common/FileSync.h"
#include "Core/Common/Thread.h"
#include "Engine/Event/EventContext.h"
#include "Engine/Event/EventLog.h"
#include "Engine/Input/EventInput.h"
#include "EventTestSupport.h"

// [SECTION] Helpers
namespace {

// A record as the tests compare it: source is 0 or 1 as the parser returns it, already separated
// from the id byte.
struct Rec {
    u32 id;
    u32 source;
    std::vector<u8> payload;
    bool operator==(const Rec& o) const { return id == o.id && source == o.source && payload == o.payload; }
};

// Parses a whole log; *complete says whether every byte was a record.
std::vector<Rec> ParseAll(const std::vector<u8>& bytes, bool* complete, u32* invalid = nullptr) {
    std::vector<Rec> out;
    const u8* pos = bytes.data();
    const u8* end = pos + bytes.size();
    u32 build = 0;
    EXPECT_EQ(EventLogReadHeader(&pos, end, &build), 1u);
    for (;;) {
        u32 id, size, source;
        // A null result ends the loop at the end of the data, at an incomplete record and at an
        // invalid id alike. The parser leaves the position at a record it can't return, so
        // comparing it with the end afterwards tells a clean end from the other two.
        const void* payload = EventLogParseRecord(&pos, end, &id, &size, &source, invalid);
        if (!payload)
            break;
        const u8* p = static_cast<const u8*>(payload);
        out.push_back({id, source, std::vector<u8>(p, p + size)});
    }
    *complete = pos == end;
    return out;
}

// A file that can't be opened gives an empty vector, which then fails the header check in
// ParseAll.
std::vector<u8> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Joins the chunks of successive flushes into one byte sequence, so a test can parse them as if
// they were a single log file.
class CVectorSink : public CEventStreamSend {
public:
    void Write(u32 bytes, const void* data) override {
        const u8* p = static_cast<const u8*>(data);
        bytes_.insert(bytes_.end(), p, p + bytes);
        ++writes_;
    }
    std::vector<u8> bytes_;
    u32 writes_ = 0;
};

// A fresh current directory for record files.
class EventLogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        EventTestStartup();
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/zx_evlog_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The old directory has to be read before the change below, because TearDown returns to
        // it.
        ASSERT_NE(getcwd(old_, sizeof(old_)), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // Closes and deletes finish on the file pool, so they have to be done before the directory
        // they work in is removed. Leaving the directory comes next, so that the process doesn't
        // stand in a deleted one.
        EventWaitForLogFiles();
        ASSERT_EQ(chdir(old_), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    std::string dir_;
    char old_[4096];
};

// The records of the tests: fixed and variable sizes, with and without the
// source flag.
std::vector<Rec> SampleRecords() {
    // The sizes cover the cases of the format: no payload for DESTROY, 4 bytes for ADVANCE, and
    // 300 for STREAM_DATA, a length that doesn't fit in one byte. KEYDOWN and UPDATE_CHECK take
    // their sizes from g_eventPayloadBytes, so the samples follow that table. The distinct fill
    // bytes show up a payload that lands in the wrong record.
    std::vector<Rec> recs;
    recs.push_back({Event::CREATE, 1, std::vector<u8>(20, 0x11)});
    recs.push_back({Event::ADVANCE, 0, {16, 0, 0, 0}});
    recs.push_back({Event::KEYDOWN, 1, std::vector<u8>(g_eventPayloadBytes[Event::KEYDOWN], 0x22)});
    recs.push_back({Event::STREAM_DATA, 0, std::vector<u8>(300, 0x33)});
    recs.push_back({Event::DESTROY, 1, {}});
    recs.push_back({Event::UPDATE_CHECK, 0, std::vector<u8>(g_eventPayloadBytes[Event::UPDATE_CHECK], 0x44)});
    return recs;
}

void WriteAll(Event::Record& rec, const std::vector<Rec>& recs) {
    for (const Rec& r : recs)
        ASSERT_EQ(rec.Write(r.id, u32(r.payload.size()), r.payload.data(), r.source), 1u);
}

}  // namespace

// [SECTION] The byte format
TEST(EventLogFormat, RecordSizesHeaderAndRoundTripThroughASink) {
    EventTestStartup();
    // ADVANCE has a fixed size and needs one id byte plus 4 payload bytes. CREATE has a variable
    // size and adds a u16 count: 1 + 2 + 20 = 23.
    EXPECT_EQ(EventLogRecordBytes(Event::ADVANCE, 4), 5u);
    EXPECT_EQ(EventLogRecordBytes(Event::CREATE, 20), 23u);

    Event::Record rec;
    CVectorSink sink;
    const std::vector<Rec> recs = SampleRecords();
    WriteAll(rec, recs);
    rec.FlushToStream(&sink);
    EXPECT_EQ(rec.PendingBytes(), 0u);
    // The header goes first and only once.
    ASSERT_GE(sink.bytes_.size(), 8u);
    EXPECT_EQ(0, memcmp(sink.bytes_.data(), "rtve", 4));
    // The build is stored low byte first: 0x56 | 0x06 << 8 is 0x0656, which is 1622.
    EXPECT_EQ(sink.bytes_[4] | sink.bytes_[5] << 8, 1622);
    // The first record follows directly: CREATE, source flag, u16 count.
    EXPECT_EQ(sink.bytes_[8], Event::CREATE | 0x80);
    EXPECT_EQ(sink.bytes_[9], 20);
    EXPECT_EQ(sink.bytes_[10], 0);
    // A second flush of the same recorder must append records alone; another header in the middle
    // would be parsed as a record and break the comparison with the doubled list.
    WriteAll(rec, recs);
    rec.FlushToStream(&sink);
    bool complete = false;
    std::vector<Rec> back = ParseAll(sink.bytes_, &complete);
    EXPECT_TRUE(complete);
    std::vector<Rec> twice = recs;
    twice.insert(twice.end(), recs.begin(), recs.end());
    EXPECT_EQ(back, twice);
}

TEST(EventLogFormat, ParserWaitsForIncompleteRecordsAndStopsAtInvalidIds) {
    EventTestStartup();
    // ADVANCE (5 bytes), then a CREATE cut at every length.
    const std::vector<u8> full = {Event::ADVANCE, 7, 0, 0, 0, Event::CREATE | 0x80, 3, 0, 'a', 'b', 'c'};
    // The CREATE starts at offset 5. Cut 5 leaves nothing of it, 6 the id byte, 7 half of the
    // count, 8 the count without payload, and 9 and 10 one or two of the three payload bytes.
    for (size_t cut = 5; cut < full.size(); ++cut) {
        const u8* pos = full.data() + 5;
        // The values of 99 show that the parser itself sets id and size to 0 when it returns null.
        // The invalid count staying 0 is what lets a caller tell a record that needs more data
        // from a damaged one.
        u32 id = 99, bytes = 99, invalid = 0;
        EXPECT_EQ(EventLogParseRecord(&pos, full.data() + cut, &id, &bytes, nullptr, &invalid), nullptr) << cut;
        EXPECT_EQ(pos, full.data() + 5) << "the position stays at the record's first byte";
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(invalid, 0u);
    }
    const u8* pos = full.data();
    const u8* end = full.data() + full.size();
    u32 id, bytes, source;
    ASSERT_NE(EventLogParseRecord(&pos, end, &id, &bytes, &source), nullptr);
    EXPECT_EQ(id, u32(Event::ADVANCE));
    EXPECT_EQ(source, 0u);
    const void* payload = EventLogParseRecord(&pos, end, &id, &bytes, &source);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(id, u32(Event::CREATE));
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(source, 1u);
    EXPECT_EQ(0, memcmp(payload, "abc", 3));
    EXPECT_EQ(pos, end);

    // The last value carries the source flag, so the flag must not hide a bad id. There are bytes
    // enough after the id, so a null result here can't mean an incomplete record.
    for (u8 bad : {u8(38), u8(0x7f), u8(0x80 | 40)}) {
        const u8 data[] = {bad, 0, 0, 0, 0};
        const u8* p = data;
        u32 invalid = 0;
        EXPECT_EQ(EventLogParseRecord(&p, data + sizeof(data), &id, &bytes, nullptr, &invalid), nullptr);
        EXPECT_EQ(invalid, 1u) << int(bad);
        EXPECT_EQ(p, data);
    }
}

TEST(EventLogFormat, HeaderChecksMagicAndBuild) {
    EventTestStartup();
    // Eight bytes are consumed as soon as they are there, even if the header is refused; seven
    // bytes consume nothing. A wrong build is still reported, so that an error can name it, while
    // a wrong magic reports build 0.
    struct Case {
        std::vector<u8> bytes;
        u32 result;
        u32 build;
        size_t advance;
    } cases[] = {
        {{'r', 't', 'v', 'e', 0x56, 0x06, 0, 0}, 1, 1622, 8},
        {{'r', 't', 'v', 'e', 0x55, 0x06, 0, 0}, 0, 1621, 8},
        {{'r', 't', 'v', 'x', 0x56, 0x06, 0, 0}, 0, 0, 8},
        {{'r', 't', 'v', 'e', 0x56, 0x06, 0}, 0, 0, 0},
        {{}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const u8* pos = c.bytes.data();
        // Starts at a value no case expects, so a call that leaves the build unset fails the
        // comparison.
        u32 build = 77;
        EXPECT_EQ(EventCheckLogHeader(u32(c.bytes.size()), &pos, &build), c.result);
        EXPECT_EQ(build, c.build);
        EXPECT_EQ(size_t(pos - c.bytes.data()), c.advance);
    }
}

// Two dots are refused as a whole path component and not as part of a name, so "run..evt" passes.
// A backslash counts as a separator like the slash, and a name has to end in a file and not in a
// separator. Absolute paths, drive prefixes and a leading tilde are refused because they don't
// start from the record folder.
TEST(EventLogFormat, RecordFileNamesStayInsideTheRecordFolder) {
    struct Case {
        const wchar* name;
        bool ok;
    } cases[] = {
        {u"run.evt", true},          {u"logs/run.evt", true},      {u"run..evt", true},
        {u"r\u00e9sum\u00e9.evt", true}, {u"../run.evt", false},     {u"logs/../../run.evt", false},
        {u"logs\\..\\x", false},     {u"..", false},               {u"/tmp/run.evt", false},
        {u"\\run.evt", false},       {u"C:run.evt", false},        {u"~/run.evt", false},
        {u"", false},                {u"logs/", false},
    };
    for (const Case& c : cases) {
        wchar out[EVENT_LOG_PATH_CHARS];
        EXPECT_EQ(EventLogResolvePath(c.name, out, EVENT_LOG_PATH_CHARS), c.ok);
        if (!c.ok) {
            // A refused name also leaves an empty string, so a caller that misses the result has
            // no path left to open.
            EXPECT_EQ(out[0], 0);
        }
    }
    // The name has as many characters as the buffer, so there is no room for the terminator.
    std::u16string tooLong(EVENT_LOG_PATH_CHARS, u'a');
    wchar out[EVENT_LOG_PATH_CHARS];
    EXPECT_FALSE(EventLogResolvePath(tooLong.c_str(), out, EVENT_LOG_PATH_CHARS));
}

TEST(EventLogFormat, PendingLimitStopsRecordingWithoutHoles) {
    EventTestStartup();
    Event::Record rec;  // no file: records are only buffered
    // With chunks of 512 KiB the limit is 525312 bytes, which holds a little over 520 records of
    // just over 1000 bytes. This is where the bound of 500 below comes from.
    rec.SetLimit(FILE_FLUSH_CHUNK_SIZE + 1024);
    std::vector<u8> big(1000, 1);
    u32 written = 0;
    // Ends at the first refused record, which also puts the recorder into its stopped state.
    while (rec.Write(Event::STREAM_DATA, u32(big.size()), big.data(), 0))
        ++written;
    EXPECT_GT(written, 500u);
    EXPECT_TRUE(rec.IsStopped());
    // A small record that would fit is dropped too: the log has no hole.
    u32 ms = 1;
    EXPECT_EQ(rec.Write(Event::ADVANCE, 4, &ms, 0), 0u);
    EXPECT_EQ(rec.Flush(false), 0u) << "no file is open";
}

// [SECTION] Record files
TEST_F(EventLogFiles, RecordedFileHoldsEveryRecordAcrossFlushesAndIsKeptAtTeardown) {
    const std::vector<Rec> recs = SampleRecords();
    std::vector<Rec> expect;
    {
        Event::Record rec;
        ASSERT_EQ(rec.Open(u"r\u00e9c.evt"), 1u);
        EXPECT_EQ(EventLogOpenCount(), 1u);
        // Enough records for several 512 KiB flushes, and one record of its
        // own size.
        for (int i = 0; i < 3000; ++i) {
            WriteAll(rec, recs);
            expect.insert(expect.end(), recs.begin(), recs.end());
        }
        std::vector<u8> huge(60000, 0x5a);
        // A payload of 60000 bytes still fits the u16 count and is far larger than the samples
        // around it, so it moves where the flushes fall in the record sequence.
        ASSERT_EQ(rec.Write(Event::STREAM_DATA, u32(huge.size()), huge.data(), 1), 1u);
        expect.push_back({Event::STREAM_DATA, 1, huge});
        WriteAll(rec, recs);
        expect.insert(expect.end(), recs.begin(), recs.end());
        // No explicit close: the recorder's normal end keeps its file.
    }
    // The wait has to follow the end of the recorder's scope, because the destructor is what hands
    // over the last records and the close.
    EventWaitForLogFiles();
    EXPECT_EQ(EventLogOpenCount(), 0u);
    // The name is stored on disk as UTF-8. The literal is split because a hex escape takes as many
    // hex digits as follow, and the c would become part of it.
    const std::vector<u8> bytes = ReadFile("r\xc3\xa9" "c.evt");
    // More than two chunks shows that the file was put together from several flushes.
    ASSERT_GT(bytes.size(), 2u * FILE_FLUSH_CHUNK_SIZE);
    bool complete = false;
    EXPECT_EQ(ParseAll(bytes, &complete), expect);
    EXPECT_TRUE(complete);
}

TEST_F(EventLogFiles, DiscardDeletesTheFileAndExplicitCloseKeepsIt) {
    {
        Event::Record rec;
        ASSERT_EQ(rec.Open(u"gone.evt"), 1u);
        WriteAll(rec, SampleRecords());
        // The flush comes first so that Discard meets a file that has already been given data, and
        // not just an unused buffer.
        ASSERT_EQ(rec.Flush(false), 1u);
        rec.Discard();
        EXPECT_FALSE(rec.IsOpen());
    }
    {
        Event::Record rec;
        ASSERT_EQ(rec.Open(u"kept.evt"), 1u);
        WriteAll(rec, SampleRecords());
        // Passing true flushes and closes, so the next flush finds no file and returns 0.
        EXPECT_EQ(rec.Flush(true), 1u);
        EXPECT_EQ(rec.Flush(false), 0u) << "closed";
    }
    EventWaitForLogFiles();
    EXPECT_FALSE(Exists("gone.evt"));
    bool complete = false;
    EXPECT_EQ(ParseAll(ReadFile("kept.evt"), &complete), SampleRecords());
    EXPECT_TRUE(complete);
}

TEST_F(EventLogFiles, FileLimitStopsRecordingAndKeepsTheStartOfTheRun) {
    std::vector<Rec> expect;
    {
        Event::Record rec;
        ASSERT_EQ(rec.Open(u"limit.evt"), 1u);
        rec.SetFileLimit(FILE_FLUSH_CHUNK_SIZE * 2 + 100);
        u32 i = 0;
        for (;; ++i) {
            // The counter as payload makes the records differ, so a lost, repeated or moved one
            // shows in the comparison. It needs its third byte, as the run goes beyond 65535
            // records.
            u8 payload[4] = {u8(i), u8(i >> 8), u8(i >> 16), 0};
            if (!rec.Write(Event::ADVANCE, 4, payload, i & 1))
                break;
            expect.push_back({Event::ADVANCE, i & 1, {payload, payload + 4}});
        }
        EXPECT_TRUE(rec.IsStopped());
        u32 ms = 0;
        EXPECT_EQ(rec.Write(Event::ADVANCE, 4, &ms, 0), 0u);
    }
    EventWaitForLogFiles();
    const std::vector<u8> bytes = ReadFile("limit.evt");
    EXPECT_LE(bytes.size(), FILE_FLUSH_CHUNK_SIZE * 2 + 100);
    // An ADVANCE record takes 5 bytes, so recording must stop with fewer than 5 bytes left. With
    // 512 KiB chunks the limit is 1048676: the 8 header bytes and 209733 records make 1048673, and
    // one more record would go over it.
    EXPECT_GT(bytes.size(), FILE_FLUSH_CHUNK_SIZE * 2 + 100 - 5);
    bool complete = false;
    EXPECT_EQ(ParseAll(bytes, &complete), expect) << "the log starts with the first record";
    EXPECT_TRUE(complete);
}

TEST_F(EventLogFiles, UnsafeOrUnopenableNamesAreRefusedAndLogged) {
    // The first two names are refused by the path check. The third is well formed, but its folder
    // doesn't exist, so it is the open itself that fails.
    for (const wchar* name : {u"../out.evt", u"/tmp/out.evt", u"missing-dir/out.evt"}) {
        Event::Record rec;
        EXPECT_EQ(rec.Open(name), 0u);
        EXPECT_FALSE(rec.IsOpen());
        // The recorder still buffers; nothing is written.
        u32 ms = 1;
        EXPECT_EQ(rec.Write(Event::ADVANCE, 4, &ms, 0), 1u);
    }
    EXPECT_EQ(EventLogOpenCount(), 0u);
    // The test directory lies directly in /tmp, so this path is also /tmp/out.evt and covers both
    // of the refused names that lead outside.
    EXPECT_FALSE(Exists("../out.evt"));
}

TEST_F(EventLogFiles, RecordersOnManyThreadsCloseEveryFile) {
    for (int round = 0; round < 10; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The thread number and round are captured by value, because the loop variables move
            // on while the thread runs.
            threads.emplace_back([t, round] {
                // A name per round and thread (reopening one name at once is
                // ALogNameReopensAtOnceAfterItsCloseOnManyThreads).
                std::u16string name = u"t" + std::u16string(1, char16_t(u'0' + t)) +
                                      std::u16string(1, char16_t(u'a' + round)) + u".evt";
                Event::Record rec;
                ASSERT_EQ(rec.Open(name.c_str()), 1u);
                for (int i = 0; i < 200 + round; ++i) {
                    u32 ms = u32(i);
                    ASSERT_EQ(rec.Write(Event::ADVANCE, 4, &ms, 0), 1u);
                    // Flushes at 0, 50, 100 and so on, which leaves the records after the last
                    // multiple of 50 to the recorder's destructor. In round 0 these are records
                    // 151 to 199.
                    if (i % 50 == 0) {
                        ASSERT_EQ(rec.Flush(false), 1u);
                    }
                }
            });
        }
        for (auto& th : threads)
            th.join();
        EventWaitForLogFiles();
        for (int t = 0; t < 4; ++t) {
            bool complete = false;
            auto recs = ParseAll(ReadFile("t" + std::to_string(t) + char('a' + round) + ".evt"), &complete);
            EXPECT_TRUE(complete);
            EXPECT_EQ(recs.size(), size_t(200 + round)) << t;
            // Stops at the first short file, since later rounds would mostly repeat the same
            // failure.
            if (recs.size() != size_t(200 + round))
                return;
        }
    }
}

TEST_F(EventLogFiles, ALogNameReopensAtOnceAfterItsCloseOnManyThreads) {
    // The recorder's close completes on the file pool after Flush(true) has
    // returned; reopening the name at once, for recording or for reading as
    // a playback does, waits for that close instead of meeting its share
    // lock, and reads every record of the closed log.
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            // A name per thread, reused in its rounds, so an open competes with the close of the
            // same thread's previous round and not with another thread's recorder.
            const std::u16string name = u"again \u00e9" + std::u16string(1, char16_t(u'0' + t)) + u".evt";
            // Checking the shared counter lets the other threads stop soon after one has failed.
            for (int round = 0; round < kRounds && !failures; ++round) {
                Event::Record rec;
                if (!rec.Open(name.c_str())) {
                    ADD_FAILURE() << "thread " << t << " round " << round;
                    ++failures;
                    return;
                }
                // Writes round + 1 records, so the count differs from the previous round's and a
                // stale log under the same name is noticed.
                for (int i = 0; i <= round; ++i) {
                    u32 ms = u32(i);
                    ASSERT_EQ(rec.Write(Event::ADVANCE, 4, &ms, 0), 1u);
                }
                ASSERT_EQ(rec.Flush(true), 1u);
                // Odd rounds go straight to the next recording open after the close. Even rounds
                // open the file for reading first, so both ways of reopening meet a close that may
                // still be under way.
                if (round % 2)
                    continue;
                IFile* file = nullptr;
                int error = 0;
                if (!FileSyncOpen(name.c_str(), FILE_OPEN_READ | FILE_OPEN_SHARED, FILE_OPEN_EXISTING, &file,
                                  &error)) {
                    ADD_FAILURE() << "read, thread " << t << " round " << round << " error " << error;
                    ++failures;
                    return;
                }
                u32 size = 0;
                const u8* data = static_cast<const u8*>(file->Lock(&size));
                bool complete = false;
                // ParseAll gets a copy of the locked bytes and its records hold copies too, so
                // nothing points into the file's memory after the Unlock below. The lock is given
                // back before the file is released.
                const std::vector<Rec> recs = ParseAll(std::vector<u8>(data, data + size), &complete);
                file->Unlock(data);
                file->Release();
                EXPECT_TRUE(complete);
                EXPECT_EQ(recs.size(), size_t(round + 1)) << "thread " << t << " round " << round;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EventWaitForLogFiles();
    EXPECT_EQ(failures.load(), 0);
}

namespace {

void RecordedTimer(const EventInfo*, const void*) { EventShutdown(); }

void RecordedUpdate(const EventInfo* info, const void*) {
    // A check value the log carries after each UPDATE.
    static_cast<u8*>(info->extra)[0] = 0x5c;
}

// Starts at 9, which is neither of the expected results 0 and 1, so a handler that did not run is
// noticed.
u32 g_nameResult = 9;
wchar g_name[8];

// The timer of 25 ms is what ends the run: its handler calls EventShutdown the first time it
// fires.
void RecordedCreate(const EventInfo*, const void*) {
    EventHandlerAdd(Event::UPDATE, RecordedUpdate, 0);
    EventTimerAdd(0.025f, RecordedTimer, 0);
}

}  // namespace

TEST_F(EventLogFiles, ANonWindowContextsLogIsKeptAfterItsRun) {
    const u8 user[3] = {1, 2, 3};
    EventContextCreate(RecordedCreate, sizeof user, user, u"run \u00e9.evt", EVENT_CREATE_PINNED);
    EventWaitForShutdown();
    EventClearQuitting();
    EXPECT_EQ(EventLogOpenCount(), 0u);
    bool complete = false;
    const std::vector<Rec> recs = ParseAll(ReadFile("run \xc3\xa9.evt"), &complete);
    EXPECT_TRUE(complete);
    ASSERT_GE(recs.size(), 5u);
    EXPECT_EQ(recs.front().id, u32(Event::CREATE));
    EXPECT_EQ(recs.front().source, 1u);
    // The CREATE payload is 16 fixed bytes followed by the user data: 16 + 3 = 19, with the first
    // user byte at index 16.
    ASSERT_EQ(recs.front().payload.size(), 19u);
    EXPECT_EQ(recs.front().payload[16], 1);
    EXPECT_EQ(recs.back().id, u32(Event::DESTROY));
    u32 updates = 0, checks = 0, advanceMs = 0;
    // Leaves out the first and last records, which are checked above. Starting at 1 also makes the
    // look back at i - 1 valid.
    for (size_t i = 1; i + 1 < recs.size(); ++i) {
        const Rec& r = recs[i];
        if (r.id == Event::UPDATE)
            ++updates;
        if (r.id == Event::ADVANCE) {
            u32 ms;
            // Copied with memcpy because the payload is a byte array with no promise of u32
            // alignment.
            memcpy(&ms, r.payload.data(), 4);
            advanceMs += ms;
        }
        if (r.id == Event::UPDATE_CHECK) {
            ++checks;
            EXPECT_EQ(recs[i - 1].id, u32(Event::UPDATE)) << "the check value follows its UPDATE";
            EXPECT_EQ(r.payload[0], 0x5c);
        }
    }
    EXPECT_GE(updates, 1u);
    EXPECT_EQ(checks, updates);
    EXPECT_GE(advanceMs, 20u) << "the timer fired after 20 ms of recorded time";
}

// [SECTION] Playback of recorded runs

namespace {

// One handler call as it is compared between a recording and its replay: the event id, the first
// four payload bytes and the time the handler saw. Equal times mean that the replay takes its
// clock from the log and not from the machine.
struct Call {
    u32 id, value, controlled;
    bool operator==(const Call& o) const { return id == o.id && value == o.value && controlled == o.controlled; }
};

// Guards g_logCalls and g_mismatches, which handlers change while the test's thread may be reading
// the calls.
std::mutex g_callMutex;
std::vector<Call> g_logCalls;
u32 g_mismatches = 0;
u8 g_checkBias = 0;  // added to the check value the UPDATE handler produces
u32 g_updates = 0;

// The id is a parameter and not taken from info, so that timer handlers can be noted as
// EVENT_TIMER. Payloads that are missing or shorter than 4 bytes leave the value at 0.
void Note(const EventInfo* info, const void* payload, u32 id) {
    Call c{id, 0, TimeGetMs()};
    if (payload && info->bytes >= 4)
        memcpy(&c.value, payload, 4);
    std::lock_guard<std::mutex> lock(g_callMutex);
    g_logCalls.push_back(c);
}

void PlayTimer(const EventInfo* info, const void* payload) {
    Note(info, payload, EVENT_TIMER);
    // In a playback the log decides where the run ends, so the timer is noted but must not shut
    // anything down.
    if (!EventIsPlayback())
        EventShutdown();
}
void PlayUpdate(const EventInfo* info, const void* payload) {
    Note(info, payload, info->id);
    // The check value is the running count of UPDATEs, which ResetCalls sets back to 0, so a
    // recording and its replay both produce 1, 2, 3. With a bias of 1 the replay produces 2, 3, 4
    // and differs from the log at each UPDATE.
    static_cast<u8*>(info->extra)[0] = u8(++g_updates + g_checkBias);
}
void PlayTrace(const EventInfo* info, const void* payload) { Note(info, payload, info->id); }
void PlayMismatch(const EventInfo*, const void*) {
    std::lock_guard<std::mutex> lock(g_callMutex);
    ++g_mismatches;
}
// Shared by recording and replay, so both register the same handlers in the same order.
void PlayRegister() {
    EventHandlerAdd(Event::ADVANCE, PlayTrace, 0);
    EventHandlerAdd(Event::UPDATE, PlayUpdate, 0);
    EventHandlerAdd(Event::CHECK_MISMATCH, PlayMismatch, 0);
}
void PlayCreate(const EventInfo* info, const void* payload) {
    Note(info, payload, info->id);
    EventTimerAdd(0.03f, PlayTimer, 5);
}
// This is the create handler itself, so the CREATE is already being handled and PlayCreate has to
// be called directly.
void RecordCreate(const EventInfo* info, const void* payload) {
    PlayRegister();
    PlayCreate(info, payload);
}
// Runs before the logged CREATE is replayed, so PlayCreate is registered as a handler and runs
// when that record arrives.
void ReplayInit(const EventInfo*, const void*) {
    PlayRegister();
    EventHandlerAdd(Event::CREATE, PlayCreate, 0);
}

// Leaves g_checkBias alone; the callers set it before they start a run.
void ResetCalls() {
    std::lock_guard<std::mutex> lock(g_callMutex);
    g_logCalls.clear();
    g_mismatches = 0;
    g_updates = 0;
}

// Returns a copy and leaves the list as it is, so it can be called during a run, and a new run
// needs ResetCalls first.
std::vector<Call> TakeCalls() {
    std::lock_guard<std::mutex> lock(g_callMutex);
    return g_logCalls;
}

std::vector<std::u16string> g_errors;
std::mutex g_errorMutex;
// Ignores the level, so an empty g_errors means that nothing at all reached the callback during
// the replay.
void CaptureLog(int, const wchar* text) {
    std::lock_guard<std::mutex> lock(g_errorMutex);
    g_errors.push_back(text);
}

bool LoggedWith(const char16_t* part) {
    std::lock_guard<std::mutex> lock(g_errorMutex);
    for (const auto& e : g_errors)
        if (e.find(part) != std::u16string::npos)
            return true;
    return false;
}

}  // namespace

class EventPlayback : public EventLogFiles {
protected:
    // Records a run and returns its handler calls.
    std::vector<Call> Record(const wchar* name) {
        ResetCalls();
        g_checkBias = 0;
        EventContextCreate(RecordCreate, 0, nullptr, name, EVENT_CREATE_PINNED);
        EventWaitForShutdown();
        EventClearQuitting();
        return TakeCalls();
    }
    // Replays the log without a window, with bias added to the check values. The log callback is
    // attached just for the run, while g_errors keeps its texts afterwards for LoggedWith.
    std::vector<Call> Replay(const wchar* name, u8 bias) {
        ResetCalls();
        g_checkBias = bias;
        g_errors.clear();
        LogAddCallback(CaptureLog);
        EventContextCreateHeadless(ReplayInit, name, 0);
        EventWaitForShutdown();
        EventClearQuitting();
        LogRemoveCallback(CaptureLog);
        return TakeCalls();
    }
};

TEST_F(EventPlayback, ARecordedRunReplaysToTheSameHandlerCallsAndCheckValues) {
    const std::vector<Call> recorded = Record(u"play.evt");
    ASSERT_GE(recorded.size(), 4u);
    EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(), [](const Call& c) { return c.id == EVENT_TIMER; }));
    const std::vector<Call> replayed = Replay(u"play.evt", 0);
    EXPECT_EQ(replayed, recorded) << "same handlers, payloads and controlled times";
    EXPECT_EQ(g_mismatches, 0u);
    EXPECT_TRUE(g_errors.empty());

    // Handlers that produce other check values: one mismatch per UPDATE_CHECK.
    u32 updates = 0;
    for (const Call& c : recorded)
        updates += c.id == Event::UPDATE;
    (void)Replay(u"play.evt", 1);
    // With each check value off by one, there is one mismatch per UPDATE, which also shows that
    // the comparison with the log really takes place.
    EXPECT_EQ(g_mismatches, updates);
}

TEST_F(EventPlayback, ADamagedOrTruncatedLogStopsWithAnErrorAfterWhatCameBefore) {
    const std::vector<Call> recorded = Record(u"whole.evt");
    const std::vector<u8> bytes = ReadFile("whole.evt");
    ASSERT_GT(bytes.size(), 40u);
    const std::vector<Call> full = Replay(u"whole.evt", 0);
    // The unchanged log has to replay in full first; otherwise the shorter replays below would say
    // nothing about the damage.
    ASSERT_EQ(full, recorded);

    struct Case {
        const char* name;
        std::vector<u8> bytes;
        const char16_t* error;
        size_t least, most;  // calls replayed: at least and at most this many of the recorded run's first ones
    };
    // DESTROY takes a single byte, so this removes it and the last byte of the record before it.
    std::vector<u8> cut(bytes.begin(), bytes.end() - 2);
    std::vector<u8> middle = bytes;
    middle[bytes.size() / 2] = 0x7f;  // an id no record has, or a payload byte
    // The first UPDATE record's id made one no record has: the records before
    // it (CREATE, the first ADVANCE) still replay.
    std::vector<u8> damaged = bytes;
    size_t updateAt = 0;
    for (const u8* pos = bytes.data() + EVENT_LOG_HEADER_BYTES; !updateAt;) {
        // Keeps the record's first byte, because the parser moves pos past the record it returns.
        // An offset of 0 can stand for not found, since the header comes before the first record.
        const u8* at = pos;
        u32 id, size, source;
        ASSERT_NE(EventLogParseRecord(&pos, bytes.data() + bytes.size(), &id, &size, &source), nullptr);
        if (id == Event::UPDATE)
            updateAt = size_t(at - bytes.data());
    }
    ASSERT_EQ(damaged[updateAt] & 0x7f, Event::UPDATE);
    damaged[updateAt] = 0x7f;
    // Counts the calls noted before the first UPDATE. It is the upper bound for the damaged log,
    // with CREATE and ADVANCE as the lower one.
    const size_t beforeUpdate = size_t(
        std::find_if(recorded.begin(), recorded.end(), [](const Call& c) { return c.id == Event::UPDATE; }) -
        recorded.begin());
    ASSERT_GE(beforeUpdate, 2u);
    ASSERT_EQ(recorded[0].id, u32(Event::CREATE));
    ASSERT_EQ(recorded[1].id, u32(Event::ADVANCE));
    std::vector<u8> oldBuild = bytes;
    oldBuild[4] = 0x55;  // build 1621
    // A CREATE whose header is cut or empty, then a second CREATE.
    std::vector<u8> badCreate(bytes.begin(), bytes.begin() + 8);
    for (u8 b : {u8(Event::CREATE | 0x80), u8(3), u8(0), u8(1), u8(2), u8(3)})
        badCreate.push_back(b);
    std::vector<u8> zeroTime(bytes.begin(), bytes.begin() + 8);
    zeroTime.insert(zeroTime.end(), {u8(Event::CREATE | 0x80), u8(16), u8(0)});
    // Has the full 16 bytes, so the size is right and it is the zero content that must be refused.
    zeroTime.insert(zeroTime.end(), 16, u8(0));
    ASSERT_EQ(bytes.back(), u8(Event::DESTROY | 0x80));  // the run ends with its DESTROY
    // Drops the closing DESTROY and appends the records again, so the second CREATE arrives while
    // the run is still going, after its calls have been replayed.
    std::vector<u8> twice(bytes.begin(), bytes.end() - 1);
    twice.insert(twice.end(), bytes.begin() + 8, bytes.end());
    const size_t all = recorded.size();
    // The two numbers bound the replayed calls. The middle case has no fixed text and the widest
    // bounds, because the changed byte may fall on an id or inside a payload.
    const Case cases[] = {
        {"short_create.evt", badCreate, u"invalid CREATE", 0, 0},
        {"zero_create.evt", zeroTime, u"invalid CREATE", 0, 0},
        {"twice.evt", twice, u"invalid CREATE", all, all},
        {"cut.evt", cut, u"cut short", all, all},  // only the last check record and DESTROY are cut
        {"middle.evt", middle, nullptr, 0, all},
        {"damaged.evt", damaged, u"Event log file invalid", 2, beforeUpdate},
        {"old.evt", oldBuild, u"found 1621, expected 1622", 0, 0},
        {"empty.evt", {}, u"Invalid playback file", 0, 0},
    };
    for (const Case& c : cases) {
        {
            std::ofstream out(c.name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        }
        std::u16string name(c.name, c.name + strlen(c.name));
        const std::vector<Call> got = Replay(name.c_str(), 0);
        // What was replayed is a prefix of the recorded run.
        ASSERT_LE(got.size(), recorded.size()) << c.name;
        // This form of std::equal reads as many elements from recorded as got holds, so the length
        // check above has to come first.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), recorded.begin())) << c.name;
        EXPECT_GE(got.size(), c.least) << c.name;
        EXPECT_LE(got.size(), c.most) << c.name;
        if (c.error) {
            EXPECT_TRUE(LoggedWith(c.error)) << c.name;
        }
    }
    // A missing file is logged, and the context still ends.
    (void)Replay(u"missing.evt", 0);
    EXPECT_TRUE(LoggedWith(u"Failed to open playback file 'missing.evt'"));
}

TEST_F(EventPlayback, TheWindowPlaybackContextReplaysTheRunAndEndsIt) {
    const std::vector<Call> recorded = Record(u"window.evt");
    ASSERT_GE(recorded.size(), 4u);
    ResetCalls();
    g_checkBias = 0;
    // The create handler of the recorded run runs again when its CREATE is
    // replayed; the context's end ends the run.
    EventContextCreatePlayback(RecordCreate, u"window.evt");
    EventWaitForShutdown();
    EventClearQuitting();
    EXPECT_EQ(TakeCalls(), recorded);
    EXPECT_EQ(g_mismatches, 0u);
    EXPECT_EQ(EventGetContextCount(), 0u);
}

namespace {

// A run whose handlers see input as the window pump delivers it (input
// records translated into the context's queue), stream data posted to the
// queue, timers and UPDATEs.
u32 g_inputUpdates = 0;

void InputTrace(const EventInfo* info, const void* payload) {
    Note(info, payload, info->id);
    if (info->id == Event::MOUSEMOVE || info->id == Event::MOUSEDOWN) {
        // The normalised position as well.
        Call c{info->id + 100, 0, TimeGetMs()};
        // Note keeps the first four payload bytes, so the next four go into a second entry. Adding
        // 100 to the id keeps that entry apart from the event's own.
        memcpy(&c.value, static_cast<const u8*>(payload) + 4, 4);
        std::lock_guard<std::mutex> lock(g_callMutex);
        g_logCalls.push_back(c);
    }
}

// Feeds one round of input per UPDATE while recording. PlayUpdate comes first, so the check value
// is also produced in a playback, which returns before the input is made.
void InputUpdate(const EventInfo* info, const void* payload) {
    PlayUpdate(info, payload);
    if (EventIsPlayback())
        return;  // the replay brings the input the recorded run had
    const u32 n = ++g_inputUpdates;
    EventContext* context = EventGetContext();
    InputRecord r{};
    r.type = INPUT_SIZE;
    r.x = 640;
    r.y = 480;
    EventTranslateInput(&r, &context->queue);
    r = InputRecord{};
    r.type = (n & 1) ? INPUT_KEY_DOWN : INPUT_KEY_UP;
    // Updates 1 and 2 give 10 + 0 / 2 and 10 + 1 / 2, both 10, so key 10 goes down and up; updates
    // 3 and 4 use 11.
    r.value = 10 + (n - 1) / 2;  // down at odd updates, up at the next
    r.flags = (n & 1) ? 0 : 0x4000;
    EventTranslateInput(&r, &context->queue);
    r = InputRecord{};
    r.type = INPUT_MOUSE_MOVE;
    r.x = i32(n * 37);
    r.y = i32(n * 11);
    EventTranslateInput(&r, &context->queue);
    // Changes the type and value but keeps x and y, so the button event happens where the move
    // before it ended.
    r.type = (n & 1) ? INPUT_MOUSE_DOWN : INPUT_MOUSE_UP;
    r.value = EVENT_BUTTON_LEFT;
    EventTranslateInput(&r, &context->queue);
    EXPECT_EQ(EventPostStreamBuffer(context, 3, n, &n, 4), 1u);
    // Six updates make three pairs of down and up, so the run ends with the last key and button
    // released.
    if (n == 6)
        EventShutdown();
}

void InputTimer(const EventInfo* info, const void* payload) { Note(info, payload, EVENT_TIMER); }

void InputRegister() {
    EventHandlerAdd(Event::ADVANCE, PlayTrace, 0);
    EventHandlerAdd(Event::UPDATE, InputUpdate, 0);
    EventHandlerAdd(Event::CHECK_MISMATCH, PlayMismatch, 0);
    for (u32 id : {Event::KEYDOWN, Event::KEYUP, Event::MOUSEMOVE, Event::MOUSEDOWN, Event::MOUSEUP,
                   Event::STREAM_DATA, Event::SIZE})
        EventHandlerAdd(id, InputTrace, 0);
}
void InputRecordCreate(const EventInfo* info, const void* payload) {
    InputRegister();
    Note(info, payload, info->id);
    EventTimerAdd(0.002f, InputTimer, 1);
}
void InputReplayInit(const EventInfo*, const void*) {
    InputRegister();
    // Notes the CREATE and adds the same timer as InputRecordCreate, in the same order; the calls
    // of the two runs could not match otherwise.
    EventHandlerAdd(Event::CREATE, [](const EventInfo* info, const void* payload) {
        Note(info, payload, info->id);
        EventTimerAdd(0.002f, InputTimer, 1);
    }, 0);
}

}  // namespace

TEST_F(EventPlayback, ARecordedRunWithKeyMouseAndQueueEventsReplaysExactly) {
    ResetCalls();
    g_checkBias = 0;
    g_inputUpdates = 0;
    EventContextCreate(InputRecordCreate, 0, nullptr, u"input \u00e9.evt", EVENT_CREATE_PINNED);
    EventWaitForShutdown();
    EventClearQuitting();
    const std::vector<Call> recorded = TakeCalls();
    // Adds 1 for each of the eight ids that occurs at least once. Without this check, a run that
    // lacked some kind of input could still replay equal and pass.
    u32 kinds = 0;
    for (u32 id : {u32(Event::KEYDOWN), u32(Event::KEYUP), u32(Event::MOUSEMOVE), u32(Event::MOUSEDOWN),
                   u32(Event::MOUSEUP), u32(Event::STREAM_DATA), u32(Event::SIZE), EVENT_TIMER})
        kinds += std::any_of(recorded.begin(), recorded.end(), [id](const Call& c) { return c.id == id; });
    ASSERT_EQ(kinds, 8u) << "the run saw every kind of input";

    ResetCalls();
    g_errors.clear();
    LogAddCallback(CaptureLog);
    EventContextCreateHeadless(InputReplayInit, u"input \u00e9.evt", 0);
    EventWaitForShutdown();
    EventClearQuitting();
    LogRemoveCallback(CaptureLog);
    EXPECT_EQ(TakeCalls(), recorded) << "same handler calls, payloads and controlled times";
    EXPECT_EQ(g_mismatches, 0u);
    EXPECT_TRUE(g_errors.empty());
}

namespace {

// Atomic because the init handler stores it and the test reads it from its own thread.
std::atomic<EventContext*> g_markContext{nullptr};

void MarkInit(const EventInfo*, const void*) {
    g_markContext = EventGetContext();
    EventHandlerAdd(Event::CREATE, PlayTrace, 0);
    EventHandlerAdd(Event::ADVANCE, PlayTrace, 0);
}

// Searches a copy of the calls, so it can be polled while the replay is still adding to the list.
bool LogSeen(u32 id) {
    for (const Call& c : TakeCalls())
        if (c.id == id)
            return true;
    return false;
}

}  // namespace

TEST_F(EventPlayback, ARecordedStreamMarkWaitsForItsChunk) {
    {
        Event::Record rec;
        ASSERT_EQ(rec.Open(u"mark.evt"), 1u);
        // Filled with the current time, because a CREATE whose 16 bytes are zero is refused as
        // invalid.
        EventCreatePayload create{TimeGetSystemFileTime(), ThreadTickMs(), 0};
        const u32 index = 7, ms = 5;
        ASSERT_EQ(rec.Write(Event::CREATE, 16, &create, 1), 1u);
        ASSERT_EQ(rec.Write(Event::STREAM_MARK, 4, &index, 1), 1u);
        ASSERT_EQ(rec.Write(Event::ADVANCE, 4, &ms, 1), 1u);
    }
    EventWaitForLogFiles();
    ResetCalls();
    g_markContext = nullptr;
    EventContextCreateHeadless(MarkInit, u"mark.evt", 0);
    // Read straight after the create call, so the test relies on MarkInit having run by the time
    // that call returns.
    EventContext* context = g_markContext.load();
    ASSERT_NE(context, nullptr);
    // Chunk indices from outside are bounded; other chunks do not resume it.
    EXPECT_EQ(EventMarkStreamChunk(context, EVENT_STREAM_CHUNK_LIMIT), 0u);
    EXPECT_EQ(EventMarkStreamChunk(context, 0xffffffffu), 0u);
    // Chunk 3 is a valid index and is accepted, but the mark in the log names chunk 7, so the
    // replay stays where it is.
    EXPECT_EQ(EventMarkStreamChunk(context, 3), 1u);
    // Waits until the CREATE has been replayed; before that, a missing ADVANCE would say nothing
    // about the mark.
    ASSERT_TRUE(TestWaitUntil([] { return LogSeen(Event::CREATE); }));
    EXPECT_FALSE(LogSeen(Event::ADVANCE)) << "the replay waits for chunk 7";
    EXPECT_EQ(EventMarkStreamChunk(context, 7), 1u);
    EventWaitForShutdown();
    EventClearQuitting();
    EXPECT_TRUE(LogSeen(Event::ADVANCE));
}

namespace {
void NameCreate(const EventInfo*, const void*) {
    // The buffer holds 8 characters with the terminator, so seven of the name's thirteen remain:
    // "named-r".
    g_nameResult = EventGetRecordFilename(8, g_name);
    EventShutdown();
}
}  // namespace

TEST_F(EventLogFiles, GetRecordFilenameClosesTheLogWithWhatCameBefore) {
    g_nameResult = 9;
    EventContextCreate(NameCreate, 0, nullptr, u"named-run.evt", EVENT_CREATE_PINNED);
    EventWaitForShutdown();
    EventClearQuitting();
    EXPECT_EQ(g_nameResult, 1u);
    EXPECT_EQ(std::u16string(g_name), u"named-r") << "cut and terminated";
    bool complete = false;
    const std::vector<Rec> recs = ParseAll(ReadFile("named-run.evt"), &complete);
    EXPECT_TRUE(complete);
    // The run still ends with a shutdown, but its later events, DESTROY among them, come after the
    // close and are not in the file.
    ASSERT_EQ(recs.size(), 1u) << "the log closes after the CREATE being handled";
    EXPECT_EQ(recs[0].id, u32(Event::CREATE));

    g_nameResult = 9;
    // Runs without a record file. g_name still holds the text of the first run, so the empty
    // string below shows that the call clears the buffer when there is no name.
    EventContextCreate(NameCreate, 0, nullptr, nullptr, EVENT_CREATE_PINNED);
    EventWaitForShutdown();
    EventClearQuitting();
    EXPECT_EQ(g_nameResult, 0u);
    EXPECT_EQ(g_name[0], 0);
}

// Handle table: lookups with keys, duplication and close, chunks of 256
// records, late reuse of closed records, the exit-time report and atomic
// reference counts.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Core/Basics/Mem.h"
#include "Core/Basics/StrFmt.h"
#include "Services/Handle/Handle.h"
#include "Support/TestSupport.h"

#include <gmock/gmock.h>

namespace {

// Tells the test when it is destroyed by setting a caller-supplied flag. The tests use that flag
// to pin down exactly which close drops the last reference.
class CTestObject : public CRefObject {
public:
    // With the default null pointer the destruction goes unobserved, which suits tests that look
    // only at records and keys.
    explicit CTestObject(bool* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~CTestObject() override {
        if (m_destroyed)
            *m_destroyed = true;
    }

private:
    // Not owned. The destructor writes through it, so the flag has to outlive the object, even
    // when a later close destroys it.
    bool* m_destroyed;
};

// Creates handles until every record of every chunk is in use.
std::vector<HHandle> FillTable(CRefObject* object) {
    // All of these handles refer to the same object, so each one adds a reference to it and a test
    // can fill a table without making hundreds of objects.
    std::vector<HHandle> handles;
    // Taken once before the loop, because the creates below change the open count. With one chunk
    // and one open handle this gives 1 * 256 - 1 = 255 creates, and the next create after them
    // needs a new chunk.
    u32 free = HandleGetChunkCount() * HANDLE_CHUNK_RECORDS - HandleGetOpenCount();
    for (u32 i = 0; i < free; ++i)
        handles.push_back(HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr));
    return handles;
}

// Gives back one reference per handle. Callers that look at the shared object afterwards keep a
// separate handle open, or the last close here would destroy it.
void CloseAll(const std::vector<HHandle>& handles) {
    for (HHandle h : handles)
        HandleClose(h);
}

// The table is shared by the whole process and outlives each test, so a handle left open by one
// test would upset the counts of the next. Both ends of a test check for that.
class HandleTest : public ::testing::Test {
protected:
    // A fatal check: the test body does not run when handles are already open, since its exact
    // counts would mean nothing.
    void SetUp() override { ASSERT_EQ(HandleGetOpenCount(), 0u); }
    void TearDown() override { EXPECT_EQ(HandleGetOpenCount(), 0u); }
};

}  // namespace

// Pins the numbers themselves, because the assertion and leak texts print keys in hex: the file
// key appears there as 0x66696c65.
TEST_F(HandleTest, KeysMatchTheirFourCharacterValues) {
    const struct { u32 key; u32 value; } cases[] = {
        {HANDLE_KEY_FILE, 0x66696C65},          {HANDLE_KEY_ARCHIVE, 0x61726368},
        {HANDLE_KEY_TEXTURE, 0x67727478},       {HANDLE_KEY_TEXTURE_SHEET, 0x67727473},
        {HANDLE_KEY_MODEL, 0x67726D64},         {HANDLE_KEY_GEOSET, 0x6772676D},
        {HANDLE_KEY_DEVICE, 0x67726476},        {HANDLE_KEY_CAMERA, 0x6772636D},
        {HANDLE_KEY_MATERIAL, 0x67726D74},      {HANDLE_KEY_LIGHT, 0x67726C74},
        {HANDLE_KEY_LIGHT_ZONE, 0x67726C7A},    {HANDLE_KEY_AREA, 0x67726172},
        {HANDLE_KEY_FONT, 0x6772666F},          {HANDLE_KEY_PERF_GRAPH, 0x67727067},
        {HANDLE_KEY_PANEL, 0x70616E6C},         {HANDLE_KEY_MENU, 0x6D656E75},
        {HANDLE_KEY_TIMELINE, 0x746D6C6E},      {HANDLE_KEY_CURVE, 0x63757276},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.key, c.value);
}

TEST_F(HandleTest, NullHandleGetsNull) {
    // A null handle is a valid argument for a lookup and for HandleCloseSafe. HandleClose and
    // HandleDuplicate assert on it instead, as MisuseAsserts shows.
    EXPECT_EQ(HandleGet(nullptr, HANDLE_KEY_FILE), nullptr);
    HandleCloseSafe(nullptr);
}

TEST_F(HandleTest, GetChecksKeyAndCloseDestroysTheObject) {
    bool destroyed = false;
    CTestObject* object = new CTestObject(&destroyed);
    HHandle h = HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    // A handle is the address of its record, so the cast reads the table entry directly.
    EXPECT_EQ(reinterpret_cast<HandleRec*>(h)->object, object);
    EXPECT_STREQ(h->typeName, "HFile");
    // The object starts with a count of 0 and HandleCreate takes the first reference. The test
    // therefore never releases the object itself; closing the one handle takes the count from 1 to
    // 0 and destroys it.
    EXPECT_EQ(object->GetRefCount(), 1u);
    EXPECT_EQ(HandleGet(h, HANDLE_KEY_FILE), object);
    EXPECT_EQ(HandleGetAs<CTestObject>(h, HANDLE_KEY_FILE), object);
    EXPECT_EQ(HandleGetOpenCount(), 1u);
    HandleCloseSafe(h);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(HandleGetOpenCount(), 0u);
}

TEST_F(HandleTest, KeyZeroAcceptsAnyExpectedKey) {
    CTestObject* object = new CTestObject;
    // The 0 is the key stored in the record, not the one asked for: it switches off the key
    // comparison for this handle, so two different expected keys both find the object.
    HHandle h = HandleCreate(object, "HAny", 0, nullptr, nullptr);
    EXPECT_EQ(HandleGet(h, HANDLE_KEY_FILE), object);
    EXPECT_EQ(HandleGet(h, HANDLE_KEY_MENU), object);
    HandleClose(h);
}

// The death test's output: "object <16 digits>" from the child, then the
// report naming both keys and the same 16 digits.
bool ReportNamesPrintedObject(const std::string& output) {
    // The 7 below is the length of "object " and the 16 the number of digits. Output shorter than
    // that is rejected first, so a cut-off address can't be taken for a whole one.
    size_t at = output.find("object ");
    if (at == std::string::npos || output.size() < at + 7 + 16)
        return false;
    std::string digits = output.substr(at + 7, 16);
    // The key asked for comes first and the record's own key second. The "0x" is added here, so
    // the address printed by the child must be bare digits.
    std::string expected = "REPORT kind=0 text=accessKey (0x61726368) != rec->accessKey (0x66696c65),  recObject (0x" +
                           digits + ") file=";
    return output.find(expected) != std::string::npos;
}

TEST_F(HandleTest, WrongKeyNamesBothKeysAndTheWholeObjectAddress) {
    CTestObject* object = new CTestObject;
    HHandle h = HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    // The child process has addresses of its own: it prints the object's
    // address first, and the report must repeat all 16 digits of it.
    EXPECT_EXIT(
        {
            char address[32];
            StrPrintf(address, sizeof address, "%p", static_cast<void*>(object));
            std::fprintf(stderr, "object %s\n", address);
            HandleGet(h, HANDLE_KEY_ARCHIVE);
        },
        ::testing::ExitedWithCode(1), ::testing::Truly(ReportNamesPrintedObject));
    // The failed lookup ended the child process only. In this process the handle is still open and
    // has to be closed for TearDown.
    HandleClose(h);
}

TEST_F(HandleTest, ClosedHandleFailsEveryUse) {
    CTestObject* keep = new CTestObject;
    // Stays open so that closing h does not empty the table. The next test covers the case where
    // the last handle goes.
    HHandle other = HandleCreate(keep, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    HHandle h = HandleCreate(new CTestObject, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    HandleClose(h);
    // Reading a closed record is allowed here because its chunk stays allocated. The close clears
    // the object pointer and stamps the free key.
    EXPECT_EQ(h->object, nullptr);
    EXPECT_EQ(h->accessKey, HANDLE_KEY_FREE);
    // The expected text is the object check, not the key mismatch report: a closed record is
    // caught by its null object before the keys are compared.
    EXPECT_ENGINE_ASSERT(HandleGet(h, HANDLE_KEY_FILE), "rec->object");
    EXPECT_ENGINE_ASSERT(HandleClose(h), "rec->object");
    EXPECT_ENGINE_ASSERT(HandleDuplicate(h), "rec->object");
    HandleClose(other);
}

TEST_F(HandleTest, StaleHandleStillFailsAfterTheLastHandleCloses) {
    // Closing the last open handle keeps the chunks, so the stale record is
    // still readable and its lookup fails the check (under AddressSanitizer a
    // freed chunk would show as a use after free instead).
    HHandle h = HandleCreate(new CTestObject, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    // Read while the handle is open, so the comparison after the close shows that no chunk was
    // given back.
    u32 chunks = HandleGetChunkCount();
    HandleClose(h);
    ASSERT_EQ(HandleGetOpenCount(), 0u);
    EXPECT_EQ(HandleGetChunkCount(), chunks);
    EXPECT_ENGINE_ASSERT(HandleGet(h, HANDLE_KEY_FILE), "rec->object");
    EXPECT_ENGINE_ASSERT(HandleDuplicate(h), "rec->object");
}

TEST_F(HandleTest, MisuseAsserts) {
    EXPECT_ENGINE_ASSERT(HandleCreate(nullptr, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr), "object");
    EXPECT_ENGINE_ASSERT(HandleClose(nullptr), "handle");
    EXPECT_ENGINE_ASSERT(HandleDuplicate(nullptr), "handle");
}

TEST_F(HandleTest, DuplicateHoldsTheObjectUntilTheLastClose) {
    bool destroyed = false;
    CTestObject* object = new CTestObject(&destroyed);
    HHandle a = HandleCreate(object, HANDLE_TYPE_MENU, HANDLE_KEY_MENU, nullptr, nullptr);
    // The duplicate gets a record of its own, with the same type name and key, and its own
    // reference to the object: closing a takes the count from 2 to 1, closing b from 1 to 0.
    HHandle b = HandleDuplicate(a);
    EXPECT_NE(a, b);
    EXPECT_EQ(object->GetRefCount(), 2u);
    EXPECT_STREQ(b->typeName, "HMenu");
    EXPECT_EQ(HandleGet(b, HANDLE_KEY_MENU), object);
    HandleClose(a);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(HandleGet(b, HANDLE_KEY_MENU), object);
    HandleClose(b);
    EXPECT_TRUE(destroyed);
}

namespace {
// Where the callbacks leave what they saw. They are plain functions that receive just handles, so
// a test can reach their results only through a global.
struct CallbackLog {
    HHandle closed = nullptr;
    bool closedSawClearedRecord = false;
    bool objectGoneAtClose = false;
    HHandle dupOld = nullptr;
    HHandle dupNew = nullptr;
    // The test object's destruction flag points here, which lets OnClose see whether the object
    // was already gone.
    bool destroyed = false;
};
// Shared by the tests that install these callbacks. Each resets it first, or it would read the
// results of an earlier one.
CallbackLog g_log;
void OnClose(HHandle h) {
    g_log.closed = h;
    // Recorded during the callback, since the record may be reused by a later create.
    g_log.closedSawClearedRecord = h->object == nullptr && h->accessKey == HANDLE_KEY_FREE;
    // A copy taken at this moment: destroyed alone would not tell whether the object went before
    // or after the callback.
    g_log.objectGoneAtClose = g_log.destroyed;
}
void OnDuplicate(HHandle oldHandle, HHandle newHandle) {
    g_log.dupOld = oldHandle;
    g_log.dupNew = newHandle;
}
}  // namespace

TEST_F(HandleTest, CallbacksRunOnCloseAndDuplicate) {
    // Comes before the object is made, because the object keeps a pointer to the flag inside
    // g_log.
    g_log = CallbackLog();
    CTestObject* object = new CTestObject(&g_log.destroyed);
    HHandle a = HandleCreate(object, HANDLE_TYPE_PANEL, HANDLE_KEY_PANEL, OnClose, OnDuplicate);
    HHandle b = HandleDuplicate(a);
    EXPECT_EQ(g_log.dupOld, a);
    EXPECT_EQ(g_log.dupNew, b);
    // Duplicating copies the callbacks too, so closing b runs OnClose just as closing a does.
    EXPECT_EQ(b->closeCallback, &OnClose);
    HandleClose(a);
    EXPECT_EQ(g_log.closed, a);
    EXPECT_TRUE(g_log.closedSawClearedRecord);
    // The duplicate still holds a reference, so the callback runs on each handle's close and not
    // just on the object's end.
    EXPECT_FALSE(g_log.objectGoneAtClose);
    HandleClose(b);
    EXPECT_EQ(g_log.closed, b);
    EXPECT_TRUE(g_log.objectGoneAtClose);  // the reference is gone before the callback runs
}

// Closing many at once: each object goes and each callback runs in the
// handles' order, and every record is free again afterwards, reused as a
// record closed alone would be.
TEST_F(HandleTest, CloseManyClosesEachInOrder) {
    // Static so that the lambda can use it without a capture; a lambda with captures would not
    // convert to the plain function pointer the table stores.
    static std::vector<HHandle> s_closed;
    s_closed.clear();
    auto onClose = [](HHandle h) { s_closed.push_back(h); };
    bool destroyed[5] = {};
    std::vector<HHandle> handles;
    for (bool& d : destroyed)
        handles.push_back(HandleCreate(new CTestObject(&d), HANDLE_TYPE_PANEL, HANDLE_KEY_PANEL, onClose, nullptr));
    // A second reference to object 2, which must survive the bulk close below.
    HHandle kept = HandleDuplicate(handles[2]);
    // Differs from the creation order, so a close that walked the table instead of the array would
    // be noticed.
    const std::vector<HHandle> order = {handles[3], handles[0], handles[4], handles[2], handles[1]};
    HandleCloseMany(order.data(), u32(order.size()));
    EXPECT_EQ(s_closed, order);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(destroyed[i], i != 2) << i;
    // Five handles and one duplicate were open and five were closed, which leaves kept.
    EXPECT_EQ(HandleGetOpenCount(), 1u);
    for (HHandle h : order)
        EXPECT_EQ(h->accessKey, HANDLE_KEY_FREE);
    // This close also appends to s_closed, as kept inherited the callback, so the order is
    // compared before it.
    HandleCloseMany(&kept, 1);
    EXPECT_TRUE(destroyed[2]);
    // An empty list may come with a null pointer.
    HandleCloseMany(nullptr, 0);
}

// An abandoned handle leaves the table (nothing to report as leaked) and
// fails every later use, while its object is never released or destroyed
// and no close callback runs: it lives to the process's end.
TEST_F(HandleTest, AnAbandonedHandleLeavesTheTableAndKeepsItsObject) {
    g_log = CallbackLog();
    CTestObject* object = new CTestObject(&g_log.destroyed);
    HHandle a = HandleCreate(object, HANDLE_TYPE_PANEL, HANDLE_KEY_PANEL, OnClose, OnDuplicate);
    EXPECT_EQ(HandleGetOpenCount(), 1u);
    HandleAbandon(a);
    EXPECT_EQ(HandleGetOpenCount(), 0u);
    EXPECT_FALSE(g_log.destroyed);
    EXPECT_EQ(g_log.closed, nullptr);
    EXPECT_EQ(object->GetRefCount(), 1u);
    EXPECT_ENGINE_ASSERT(HandleGet(a, HANDLE_KEY_PANEL), "rec->object");
    TArray<char> text;
    HandleFormatLeaks(&text);
    // Each leaked handle's line contains "count(", so its absence means that none is listed. The
    // length is passed explicitly, so the check needs no terminator in the text.
    EXPECT_EQ(std::string(text.Ptr(), text.Count()).find("count("), std::string::npos);
    // Abandoning left the count at 1, so this release takes it to 0 and the test itself leaks
    // nothing.
    object->Release();  // the test's own end of the object
    EXPECT_TRUE(g_log.destroyed);
}

TEST_F(HandleTest, ChunksHold256RecordsAndHandOutRecord0Then255) {
    CTestObject* object = new CTestObject;
    // Holds one reference throughout, so the object can still be examined after CloseAll. It also
    // makes sure that at least one chunk exists.
    HHandle keep = HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    // With no free record left in the older chunks, the next create must open a new one, whatever
    // earlier tests left behind.
    std::vector<HHandle> handles = FillTable(object);
    const u32 chunks = HandleGetChunkCount();

    HHandle first = HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    EXPECT_EQ(HandleGetChunkCount(), chunks + 1);
    HHandle second = HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    // Handles are record addresses, so the distance between two of them in one chunk is the
    // difference of their indexes.
    EXPECT_EQ(second, first + 255);
    handles.push_back(first);
    handles.push_back(second);
    // The new chunk's other 254 records, from 254 down to 1.
    for (u32 i = 0; i < 254; ++i) {
        HHandle h = HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
        // Runs from first + 254 at i = 0 down to first + 1 at i = 253. Together with records 0 and
        // 255 that makes 256.
        EXPECT_EQ(h, first + 254 - i);
        handles.push_back(h);
    }
    EXPECT_EQ(HandleGetChunkCount(), chunks + 1);
    // 256 handles filled one chunk; the 257th opens the next.
    handles.push_back(HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr));
    EXPECT_EQ(HandleGetChunkCount(), chunks + 2);

    CloseAll(handles);
    EXPECT_EQ(HandleGetChunkCount(), chunks + 2);  // chunks stay for later creates
    EXPECT_EQ(object->GetRefCount(), 1u);
    HandleClose(keep);
}

TEST_F(HandleTest, JustClosedRecordIsReusedOnlyWhenTheOtherListRunsDry) {
    CTestObject* object = new CTestObject;
    HHandle keep = HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    std::vector<HHandle> handles = FillTable(object);

    HHandle first = HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);  // record 0
    // The record goes to a second free list and not back to the one being handed out. A stale
    // handle thus keeps failing its check for longer before the record serves a new object.
    HandleClose(first);
    std::vector<HHandle> fresh;
    for (u32 i = 0; i < 255; ++i) {
        HHandle h = HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
        // Any of these creates returning first would mean the closed record was reused while fresh
        // ones remained.
        EXPECT_NE(h, first);
        fresh.push_back(h);
    }
    // Records 255 .. 1 are used; the lists swap and the closed record returns.
    HHandle again = HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    EXPECT_EQ(again, first);
    fresh.push_back(again);

    CloseAll(fresh);
    CloseAll(handles);
    HandleClose(keep);
}

TEST(HandleFreshTable, FirstCreateAllocatesTheFirstChunk) {
    // In a process of its own the table starts empty.
    EXPECT_EXIT(
        {
            CTestObject* object = new CTestObject;
            u32 before = HandleGetChunkCount();
            std::vector<HHandle> handles;
            for (u32 i = 0; i < 256; ++i)
                handles.push_back(HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr));
            u32 after256 = HandleGetChunkCount();
            handles.push_back(HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr));
            u32 after257 = HandleGetChunkCount();
            bool record0Then255 = handles[1] == handles[0] + 255;
            CloseAll(handles);
            std::fprintf(stderr, "chunks %u %u %u %u order %d\n", before, after256, after257, HandleGetChunkCount(),
                         int(record0Then255));
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "chunks 0 1 2 2 order 1");
}

TEST_F(HandleTest, LeakTextListsEveryOpenHandle) {
    CTestObject* file = new CTestObject;
    CTestObject* arch = new CTestObject;
    HHandle a = HandleCreate(file, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    // Two handles on one object: the text has a line for each handle, while count() gives the
    // references of the object, so the same line with count(2) is expected twice.
    HHandle b = HandleDuplicate(a);
    HHandle c = HandleCreate(arch, HANDLE_TYPE_ARCHIVE, HANDLE_KEY_ARCHIVE, nullptr, nullptr);

    TArray<char> text;
    HandleFormatLeaks(&text);
    std::string s(text.Ptr());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.rfind("Handles Leaked(3)\r\n", 0), 0u) << s;
    const std::string fileLine = "Handle type(HFile:0x66696c65) count(2)\r\n";
    const std::string archLine = "Handle type(HArchive:0x61726368) count(1)\r\n";
    size_t firstFile = s.find(fileLine);
    ASSERT_NE(firstFile, std::string::npos) << s;
    // Starts one character past the first match to find a second, separate one.
    EXPECT_NE(s.find(fileLine, firstFile + 1), std::string::npos) << s;
    EXPECT_NE(s.find(archLine), std::string::npos) << s;
    // The lines may come in either order, but the total length rules out extra text: 19 + 2 * 40 +
    // 43 = 142 characters.
    EXPECT_EQ(s.size(), std::strlen("Handles Leaked(3)\r\n") + 2 * fileLine.size() + archLine.size());

    HandleClose(a);
    HandleClose(b);
    HandleClose(c);
}

TEST_F(HandleTest, OpenHandlesAtExitAreReportedAsKind4) {
    HHandle h = HandleCreate(new CTestObject, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    // The report ends the child with code 1, so the handle stays open here and is closed below.
    EXPECT_EXIT(HandleReportLeaks(), ::testing::ExitedWithCode(1), "REPORT kind=4 text=Handle file=.*Handle\\.cpp");
    HandleClose(h);
}

TEST_F(HandleTest, NothingIsReportedWithoutOpenHandlesOrAfterAnErrorReport) {
    // The message and exit code 0 are reached only if HandleReportLeaks returns, since a report
    // would end the process with code 1.
    EXPECT_EXIT(
        {
            HandleReportLeaks();
            std::fprintf(stderr, "no report\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "no report");
    HHandle h = HandleCreate(new CTestObject, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    // Here a handle really is open, so the silence comes from the suppression. It is set in the
    // child and does not carry over to later tests.
    EXPECT_EXIT(
        {
            MemSuppressLeakCheck();
            HandleReportLeaks();
            std::fprintf(stderr, "no report\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "no report");
    HandleClose(h);
}

TEST_F(HandleTest, ReferenceCountsSurviveConcurrentUse) {
    bool destroyed = false;
    CTestObject* object = new CTestObject(&destroyed);
    HHandle h = HandleCreate(object, HANDLE_TYPE_FILE, HANDLE_KEY_FILE, nullptr, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The handle is captured by value. It stays open until the threads are joined, so its
        // reference keeps the object alive while they add and drop theirs.
        threads.emplace_back([h] {
            for (int i = 0; i < 100000; ++i) {
                CRefObject* o = HandleGet(h, HANDLE_KEY_FILE);
                o->AddRef();
                o->Release();
                // Duplicates once in 64 rounds, at i = 0, 64 and so on up to 99968: 1563 times per
                // thread. This mixes table changes into the lookups of the other threads.
                HHandle d = (i % 64) ? nullptr : HandleDuplicate(h);
                // In the other rounds d is null, which HandleClose would not accept.
                HandleCloseSafe(d);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Exact after the joins: each AddRef and duplicate has been undone, leaving the reference of
    // h. A lost update would show as another count or as an early destruction.
    EXPECT_EQ(object->GetRefCount(), 1u);
    EXPECT_FALSE(destroyed);
    HandleClose(h);
    EXPECT_TRUE(destroyed);
}

TEST_F(HandleTest, RefObjectChecksItsCount) {
    // A new object has a count of 0, so there is no reference to release.
    EXPECT_ENGINE_ASSERT(
        {
            CTestObject* o = new CTestObject;
            o->Release();
        },
        "m_refCount");
    // Deleting directly while a reference is held trips the destructor's check that the count is
    // back at 0.
    EXPECT_ENGINE_ASSERT(
        {
            CTestObject* o = new CTestObject;
            o->AddRef();
            delete o;
        },
        "!m_refCount");
}

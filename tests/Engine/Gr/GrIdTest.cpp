// Id tables, typed lookups, residency records and their notices.
#include <limits>
#include <string>
#include <vector>

#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrId.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "RecordingDdi.h"
#include "Support/TestSupport.h"

using GrTest::RecordingDdi;

namespace {

// The base constructor takes an id from the shared table for the type, and the destructor gives it
// back if it is still held.
struct CTestObject : CIGrIdObject {
    explicit CTestObject(u32 type) : CIGrIdObject(type) {}
};

class CTestTexture : public CIGrTextureData {
public:
    explicit CTestTexture(u32 format) : m_format(format) {}
    void DiscardBits() override { ++m_discards; }
    // Fixed answers for the up-call test. Seven levels are the full chain for a width of 64: 64,
    // 32, 16, 8, 4, 2, 1.
    void GetInfo(u32 dims[2], u32* levelCount, u32* flags) override {
        dims[0] = 64;
        dims[1] = 32;
        *levelCount = 7;
        *flags = 5;
    }
    u32 GetFormat() override { return m_format; }
    u32 GetType() override { return DDI_TEXTURE_2D; }
    u32 m_format;
    // Counts the DiscardBits calls, so a test can tell that the driver's request arrived.
    u32 m_discards = 0;
};

TEST(GrIdTable, IdsStartAtOneAndFreedIdsAreReusedLastFreedFirst) {
    IdMgrTable table;
    CTestObject* objects[3] = {};
    // The objects themselves live in the shared tables; this table only
    // stores their pointers.
    for (auto& object : objects)
        object = new CTestObject(DDI_ID_COLLAGE);
    EXPECT_EQ(IdMgrAlloc(&table, objects[0]), 1u);
    EXPECT_EQ(IdMgrAlloc(&table, objects[1]), 2u);
    EXPECT_EQ(IdMgrAlloc(&table, objects[2]), 3u);
    // Freed in the order 2, 3, so the next two allocations must return 3 and then 2.
    IdMgrFree(&table, 2);
    IdMgrFree(&table, 3);
    // Id 0 belongs to no object and looks up as null, whereas a freed id or one past the end
    // asserts.
    EXPECT_EQ(IdMgrLookup(&table, 0), nullptr);
    EXPECT_EQ(IdMgrLookup(&table, 1), objects[0]);
    EXPECT_EQ(IdMgrAlloc(&table, objects[2]), 3u);
    EXPECT_EQ(IdMgrAlloc(&table, objects[1]), 2u);
    // Slots 0 to 3 exist after three allocations, so 4 is the first id outside the table.
    EXPECT_ENGINE_ASSERT(IdMgrLookup(&table, 4), "id < m_objects.Count\\(\\)");
    IdMgrFree(&table, 1);
    EXPECT_ENGINE_ASSERT(IdMgrLookup(&table, 1), "m_objects\\[id\\]");
    EXPECT_ENGINE_ASSERT(IdMgrFree(&table, 1), "m_objects\\[id\\]");
    // Deleting the objects returns their ids to the shared tables. The local table still holds two
    // of the pointers, but they are not used again.
    for (auto* object : objects)
        delete object;
}

TEST(GrIdTable, ObjectsKeepTheInvariantAcrossRelease) {
    auto* object = new CTestObject(DDI_ID_FRUSTUM);
    const i32 id = object->m_id;
    EXPECT_GT(id, 0);
    EXPECT_TRUE(IdMgrIsValid(DDI_ID_FRUSTUM, u32(id)));
    EXPECT_EQ(IGrIdObjectFromId(DDI_ID_FRUSTUM, u32(id)), object);
    // Releasing resets both the id and the type, so the object no longer matches any table. A
    // second release asserts, while the destructor must accept an object without an id.
    object->ReleaseId();
    EXPECT_EQ(object->m_id, DDI_INVALID_ID);
    EXPECT_EQ(object->m_type, u32(DDI_IDS));
    EXPECT_FALSE(IdMgrIsValid(DDI_ID_FRUSTUM, u32(id)));
    EXPECT_ENGINE_ASSERT(IGrIdObjectFromId(DDI_ID_FRUSTUM, u32(id)), "ptr");
    EXPECT_ENGINE_ASSERT(object->ReleaseId(), "m_id != DDI_INVALID_ID");
    delete object;  // no id left to release
    // DDI_IDS is the number of types and so the first value that is not one.
    EXPECT_ENGINE_ASSERT(CTestObject{DDI_IDS}, "type < DDI_IDS");
}

TEST(GrIdTable, HandleLookupChecksTheType) {
    auto* dynaset = new CTestObject(DDI_ID_DYNASET);
    // A dynaset's handle carries the geoset key, so the key alone cannot tell the two kinds apart.
    // A geoset lookup passes the key check and is stopped by the object's type, 2 instead of 4; a
    // model lookup already fails on the key.
    HHandle handle = HandleCreate(dynaset, HANDLE_TYPE_DYNASET, HANDLE_KEY_GEOSET, nullptr, nullptr);
    EXPECT_EQ(IGrIdObjectFromHandle(DDI_ID_DYNASET, handle), dynaset);
    // EXPECT_EXIT runs the statement in a child process, so the handle stays usable here
    // afterwards.
    EXPECT_EXIT(IGrIdObjectFromHandle(DDI_ID_GEOSET, handle), ::testing::ExitedWithCode(1),
                "Unexpected type on id object.  Expected 4, got 2.*REPORT kind=0 text=ptr->m_type == type");
    EXPECT_ENGINE_ASSERT(IGrIdObjectFromHandle(DDI_ID_MODEL, handle), "accessKey");  // another tag
    HandleClose(handle);
    EXPECT_EQ(GrIdGetHandleKey(DDI_ID_TEXTURE), 0u);
    EXPECT_EQ(GrIdGetHandleKey(DDI_ID_DEVICE), HANDLE_KEY_DEVICE);
    EXPECT_EQ(GrIdGetHandleKey(DDI_ID_PERFGRAPH), HANDLE_KEY_PERF_GRAPH);
}

class GrIdDeviceTest : public ::testing::Test {
protected:
    // The driver must be in place before the devices are created. Each device is given a mode and
    // validated, and the trace is then cleared so that a test sees only its own commands.
    void SetUp() override {
        RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
        GrServicesSet(nullptr);
        for (HGrDevice& device : m_devices) {
            device = GrDeviceCreate(0, 0, nullptr);
            GrDeviceSetMode(device, GR_MODE_WINDOWED);
            GrDeviceValidate(device);
        }
        Ddi().ClearTrace();
    }
    // The devices are closed first, so that anything the driver objects to during closing is still
    // caught by the check on violations.
    void TearDown() override {
        for (HGrDevice device : m_devices)
            HandleClose(device);
        EXPECT_TRUE(Ddi().Violations().empty());
        GrDdiUnregisterAll();
    }
    RecordingDdi& Ddi() { return RecordingDdi::For(GR_DDI_BUILTIN); }
    // Looked up afresh each time because a test may put another device in the slot.
    u32 Id(u32 i) { return u32(IGrDeviceFromHandle(m_devices[i])->m_id); }
    CIGrDevice* Dev(u32 i) { return IGrDeviceFromHandle(m_devices[i]); }

    HGrDevice m_devices[3] = {};
};

TEST_F(GrIdDeviceTest, ReleaseQueuesCommand32ToEachHolderInQueue0) {
    // Has an id but is on no device, so deleting it must not queue a command anywhere.
    auto* never = new CTestObject(DDI_ID_SHADER);
    delete never;  // nobody held it: nothing queued
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(Dev(i)->GetQueueBytes(GR_QUEUE_RELEASE), 0u);

    auto* geoset = new CTestObject(DDI_ID_GEOSET);
    const u32 gid = u32(geoset->m_id);
    DdiIdMarkResident(Id(0), DDI_ID_GEOSET, gid);
    DdiIdMarkResident(Id(2), DDI_ID_GEOSET, gid);
    // Queues a release for devices 0 and 2 and clears their residency records. That is why
    // deleting the geoset later adds nothing: without the clearing, both would be told twice.
    GrIdNotifyRelease(DDI_ID_GEOSET, gid);  // the copies are stale; the geoset keeps its id
    EXPECT_EQ(Dev(0)->GetQueueBytes(GR_QUEUE_RELEASE), sizeof(DdiCmdReleaseId));
    EXPECT_EQ(Dev(1)->GetQueueBytes(GR_QUEUE_RELEASE), 0u);
    EXPECT_EQ(Dev(2)->GetQueueBytes(GR_QUEUE_RELEASE), sizeof(DdiCmdReleaseId));
    EXPECT_FALSE(GrIdIsResident(Id(0), DDI_ID_GEOSET, gid));
    delete geoset;  // no holder left: nothing more
    EXPECT_EQ(Dev(0)->GetQueueBytes(GR_QUEUE_RELEASE), sizeof(DdiCmdReleaseId));
    EXPECT_TRUE(GrDeviceFlush(m_devices[2]));
    // Entry 0 of the trace comes before the commands of the flush, so the first command is entry
    // 1.
    EXPECT_EQ(Ddi().Trace()[1], "  RELEASE_ID type=4 id=" + std::to_string(gid) + " -> 0");
    GrDevicePresent(m_devices[2]);
    GrDeviceFlush(m_devices[0]);
    GrDevicePresent(m_devices[0]);
}

TEST_F(GrIdDeviceTest, TextureNoticesReachOnlyHolders) {
    auto* texture = new CTestTexture(GR_FORMAT_DXT5);
    const u32 tid = u32(texture->m_id);
    // Only device 1 holds the texture, so it alone may receive the two notices.
    DdiIdMarkResident(Id(1), DDI_ID_TEXTURE, tid);
    GrIdNotifyTextureState(tid, 0x21);
    const u32 region[4] = {1, 2, 30, 40};
    GrIdNotifyTextureUpdate(tid, region);
    EXPECT_EQ(Dev(0)->GetQueueBytes(GR_QUEUE_RESOURCE), 0u);
    EXPECT_EQ(Dev(1)->GetQueueBytes(GR_QUEUE_RESOURCE), sizeof(DdiCmdTextureState) + sizeof(DdiCmdTextureUpdate));
    EXPECT_TRUE(Dev(1)->FlushQueues());
    const std::string t = std::to_string(tid);
    // One leading entry and two commands, which must appear in the order they were queued.
    ASSERT_EQ(Ddi().Trace().size(), 3u);
    EXPECT_EQ(Ddi().Trace()[1], "  TEXTURE_STATE state=0x21 texture=" + t + " -> 0");
    EXPECT_EQ(Ddi().Trace()[2], "  TEXTURE_UPDATE texture=" + t + " rect=1,2,30,40 -> 0");
    Ddi().ClearTrace();
    delete texture;  // held by device 1: command 32 in its queue 0
    EXPECT_TRUE(Dev(1)->FlushQueues());
    EXPECT_EQ(Ddi().Trace()[1], "  RELEASE_ID type=9 id=" + t + " -> 0");
}

TEST_F(GrIdDeviceTest, MarkUsedHonoursTheMaskBelow32IdsAndFlushesAsABitSet) {
    // Mask bit i selects entry i, so 5 (binary 101) picks ids 1 and 3. The flushed set is indexed
    // by id instead: bits 1 and 3 give 0xa.
    const i32 three[3] = {1, 2, 3};
    GrIdMarkUsed(Id(0), three, 3, 5, 0.0f);  // first and third
    EXPECT_EQ(GrIdGetNewlyUsedCount(Id(0)), 2u);
    GrIdMarkUsed(Id(0), three, 3, 5, 1.0f);  // already marked
    EXPECT_EQ(GrIdGetNewlyUsedCount(Id(0)), 2u);
    EXPECT_TRUE(Dev(0)->FlushQueues());
    EXPECT_EQ(Ddi().TraceText().substr(Ddi().TraceText().find('\n') + 1), "  TEXTURES_NEEDED words=1 0xa -> 0\n");
    EXPECT_EQ(GrIdGetNewlyUsedCount(Id(0)), 0u);

    // Forty ids: all of them, whatever the mask; -1 entries are skipped.
    std::vector<i32> forty(40);
    for (u32 i = 0; i < 40; ++i)
        forty[i] = i32(i + 1);
    // Entry 5 held id 6, so 39 ids remain. The count starts again from 0 because the flush above
    // cleared it.
    forty[5] = DDI_INVALID_ID;
    Ddi().ClearTrace();
    // The mask is 0, yet the ids are marked, because a mask applies only to lists of fewer than
    // 32.
    GrIdMarkUsed(Id(0), forty.data(), 40, 0, 0.0f);
    EXPECT_EQ(GrIdGetNewlyUsedCount(Id(0)), 39u);
    // Takes id 40 out again. Bits 1 to 31 without 6 give 0xffffffbe, and ids 32 to 39 are the low
    // eight bits of the second word, 0xff.
    GrIdUnmarkUsed(Id(0), 40);
    EXPECT_TRUE(Dev(0)->FlushQueues());
    EXPECT_EQ(Ddi().TraceText().substr(Ddi().TraceText().find('\n') + 1),
              "  TEXTURES_NEEDED words=2 0xffffffbe 0xff -> 0\n");

    // A device that never marked anything sends no command 38 (n = 0).
    Ddi().ClearTrace();
    EXPECT_TRUE(Dev(1)->FlushQueues());
    EXPECT_TRUE(Ddi().Trace().empty());
    EXPECT_ENGINE_ASSERT(GrIdMarkUsed(Id(0), three, 3, 1, -1.0f), "depth >= 0");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Any comparison with NaN is false, so the check has to be written as depth >= 0; a test for
    // depth < 0 would let NaN through.
    EXPECT_ENGINE_ASSERT(GrIdMarkUsed(Id(0), three, 3, 1, nan), "depth >= 0");
}

TEST_F(GrIdDeviceTest, TextureUpCalls) {
    auto* texture = new CTestTexture(GR_FORMAT_ARGB_4444);
    const u32 tid = u32(texture->m_id);
    const DdiCallbackTable* table = GrDdiGetCallbackTable();
    // bits starts at 99 so that the 0 written by a failed attempt can be told from no write at
    // all.
    u32 format = 0, bits = 99;
    // Attempt 0 asks for the texture's own format, and higher attempts ask for substitutes. A
    // result of false with GR_FORMATS tells the driver to stop trying.
    EXPECT_TRUE(table->DdiTextureGetFormat(tid, 0, &format, &bits));
    EXPECT_EQ(format, u32(GR_FORMAT_ARGB_4444));
    EXPECT_EQ(bits, 16u);
    // Without the texture code no substitute is known: the attempts end.
    EXPECT_FALSE(table->DdiTextureGetFormat(tid, 1, &format, &bits));
    EXPECT_EQ(format, u32(GR_FORMATS));
    EXPECT_EQ(bits, 0u);
    GrServices services{};
    // Offers one substitute, at attempt 1, and ends the search after that. The lambda captures
    // nothing, so it converts to a plain function pointer.
    services.textureGetFallbackFormat = [](u32 attempt, u32) -> u32 {
        return attempt == 1 ? u32(GR_FORMAT_ARGB_8888) : u32(GR_FORMATS);
    };
    GrServicesSet(&services);
    EXPECT_TRUE(table->DdiTextureGetFormat(tid, 1, &format, &bits));
    EXPECT_EQ(format, u32(GR_FORMAT_ARGB_8888));
    EXPECT_EQ(bits, 32u);
    EXPECT_FALSE(table->DdiTextureGetFormat(tid, 2, &format, &bits));
    // Removed before the local struct goes out of scope.
    GrServicesSet(nullptr);

    u32 dims[2], levels, flags;
    table->DdiTextureGetInfo(tid, dims, &levels, &flags);
    EXPECT_EQ(dims[0], 64u);
    EXPECT_EQ(levels, 7u);
    EXPECT_EQ(table->DdiTextureGetType(tid), DDI_TEXTURE_2D);
    table->DdiTextureReleaseBits(tid);
    EXPECT_EQ(texture->m_discards, 1u);
    // Makes device 0 a holder, so deleting the texture queues a release there; the flush at the
    // end of the test sends it.
    table->DdiIdMarkResident(Id(0), DDI_ID_TEXTURE, tid);
    EXPECT_TRUE(GrIdIsResident(Id(0), DDI_ID_TEXTURE, tid));

    EXPECT_TRUE(table->DdiTextureIsValid(tid));
    delete texture;
    // The validity query answers false for a freed id and even for one past the table, where the
    // other texture calls would assert.
    EXPECT_FALSE(table->DdiTextureIsValid(tid));        // freed
    EXPECT_FALSE(table->DdiTextureIsValid(tid + 1000));  // past the table
    EXPECT_ENGINE_ASSERT(table->DdiTextureGetType(tid), "ptr");
    Dev(0)->FlushQueues();
}

TEST_F(GrIdDeviceTest, DestroyedDeviceForgetsWhatItHeld) {
    auto* geoset = new CTestObject(DDI_ID_GEOSET);
    const u32 gid = u32(geoset->m_id);
    // Read before the device is closed, since its handle cannot be used for a lookup afterwards.
    const u32 id = Id(1);
    DdiIdMarkResident(id, DDI_ID_GEOSET, gid);
    HandleClose(m_devices[1]);
    // Freed ids are reused last freed first, so a residency record left behind would pass to this
    // device. Storing it in the slot also lets TearDown close it.
    m_devices[1] = GrDeviceCreate(0, 0, nullptr);  // likely the same id again
    EXPECT_FALSE(GrIdIsResident(u32(IGrDeviceFromHandle(m_devices[1])->m_id), DDI_ID_GEOSET, gid));
    // Neither the closed device nor its successor counts as a holder, so no release may be queued
    // on any of the three.
    delete geoset;
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(Dev(i)->GetQueueBytes(GR_QUEUE_RELEASE), 0u);
}

}  // namespace

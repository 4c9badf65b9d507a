// The device, its command stream and frames, driven through RecordingDdi.
//
// Sections:
// [SECTION] Golden traces
// [SECTION] Creation and the interface probe
// [SECTION] Settings
// [SECTION] Queues and flushes
// [SECTION] Frames
// [SECTION] Frame counters
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Core/Basics/Time.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrPerfGraph.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "RecordingDdi.h"
#include "Support/TestSupport.h"

using GrTest::RecordingDdi;

namespace {

// A settable clock for frame times and the counter window.
u32 s_ms = 1000;
// Counts units of 100 ns, so 160000 are 16 ms. Frame times are taken from this clock and the
// counter window from s_ms, so a test can move one without the other.
u64 s_fileTime = 132000000000000000ull;
u32 FakeMs() { return s_ms; }
u64 FakeFileTime() { return s_fileTime; }

// Stand-ins for the texture and performance-graph code the device calls.
class CFakeTexture : public CRefObject {
public:
    // The id is what the textureGetId service hands back, so it is the number that shows up in the
    // trace.
    explicit CFakeTexture(i32 id) : m_dataId(id) {}
    i32 m_dataId;
};
// Keeps the samples it is given, so a test can read back what the device measured per frame.
class CFakeGraph : public CRefObject {
public:
    std::vector<std::vector<float>> samples;
    // Set at creation. Samples arrive as a bare pointer, and this count says how many floats to
    // read from it.
    u32 series = 0;
    u32 toggle = 0xffffffffu;
};

// One list for services and command hooks alike, so that their order relative to each other can be
// compared. Tests clear it midway to drop what creation logged.
std::vector<std::string> s_calls;

// The table is built once and shared. A test that needs further entries copies it, changes the
// copy and installs that, so the other tests keep the plain one. The lambdas capture nothing, as
// they must convert to function pointers, and so they log through the global list.
const GrServices& RecordingServices() {
    static GrServices services = [] {
        // Entries not filled in below stay null. The optional ones, such as lightForgetSlots, are
        // added by the tests that look at them.
        GrServices s{};
        s.fontEndFrame = [] { s_calls.push_back("fontEndFrame"); };
        s.lightEndFrame = [] { s_calls.push_back("lightEndFrame"); };
        s.texture2dBeginFrame = [] { s_calls.push_back("texture2dBeginFrame"); };
        s.materialPumpFrame = [] { s_calls.push_back("materialPumpFrame"); };
        s.texture2dPumpFrame = [] { s_calls.push_back("texture2dPumpFrame"); };
        s.textureCubePumpFrame = [] { s_calls.push_back("textureCubePumpFrame"); };
        s.fontColorCachePurge = [](bool all) { s_calls.push_back(all ? "purgeAll" : "purge"); };
        s.textureGetId = [](CRefObject* t) { return static_cast<CFakeTexture*>(t)->m_dataId; };
        s.perfGraphCreate = [](const wchar*, u32 seriesCount, const wchar* const*, const u32*, const float*, u32,
                               const wchar* const*) -> CRefObject* {
            auto* graph = new CFakeGraph;
            graph->series = seriesCount;
            // The graph is handed over with a reference already taken for the device that asked
            // for it.
            graph->AddRef();
            return graph;
        };
        s.perfGraphAddSample = [](u32, CRefObject* g, const float* values) {
            auto* graph = static_cast<CFakeGraph*>(g);
            // The values are copied out at once, so the record does not depend on the caller's
            // array.
            graph->samples.emplace_back(values, values + graph->series);
        };
        s.perfGraphGetToggle = [](CRefObject* g) { return static_cast<CFakeGraph*>(g)->toggle; };
        return s;
    }();
    return services;
}

// Gives each test a fake clock, the built-in recording double as the one interface and no
// services. Create, Destroy and MakeTexture keep track of what is open, so a test that stops early
// still leaves nothing behind for the next.
class GrDevTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_ms = 1000;
        s_fileTime = 132000000000000000ull;
        TimeSetCallbacks(FakeMs, FakeFileTime);
        RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
        // A test that wants services has to install them before it creates its device, because
        // creation already uses them, for example to make the graphs.
        GrServicesSet(nullptr);
        GrPerfReset();
        GrDeviceResetSmoothing();
        s_calls.clear();
    }
    void TearDown() override {
        // Devices go first, while the doubles, the services and the clock are still in place:
        // closing one sends DESTROY_CONTEXT and calls services.
        for (HGrDevice device : m_devices)
            HandleClose(device);
        for (RecordingDdi* ddi : {&RecordingDdi::For(1), &RecordingDdi::For(2)}) {
            std::string text;
            // The doubles collect broken rules as text during the test. They are read after the
            // devices have closed, so faults in the closing itself count as well.
            for (const std::string& v : ddi->Violations())
                text += v + "\n";
            EXPECT_TRUE(ddi->Violations().empty()) << text;
        }
        GrServicesSet(nullptr);
        GrDdiUnregisterAll();
        TimeClearCallbacks(FakeMs, FakeFileTime);
        // Catches a device that was opened without being entered in m_devices and not closed.
        EXPECT_EQ(IGrDeviceGetCount(), 0u);
    }

    RecordingDdi& Ddi() { return RecordingDdi::For(GR_DDI_BUILTIN); }

    // A failed creation returns null and is not recorded, so tests can call this for the refusals
    // too.
    HGrDevice Create(u32 interfaceId = 0, u32 adapter = 0, HGrDevice copyFrom = nullptr) {
        HGrDevice device = GrDeviceCreate(interfaceId, adapter, copyFrom);
        if (device)
            m_devices.push_back(device);
        return device;
    }
    void Destroy(HGrDevice device) {
        // Taken off the list before it is closed, otherwise TearDown would close the same handle
        // again.
        std::erase(m_devices, device);
        HandleClose(device);
    }
    // A device with a mode and its settings sent.
    HGrDevice CreateReady() {
        HGrDevice device = Create();
        GrDeviceSetMode(device, GR_MODE_WINDOWED);
        // Sends the settings pending from construction, which leaves the dirty mask at 0. With the
        // trace cleared after it, a test's trace begins with its own first command.
        EXPECT_TRUE(GrDeviceValidate(device));
        Ddi().ClearTrace();
        return device;
    }
    // The fixture owns the handle, so tests do not close it themselves.
    HHandle MakeTexture(i32 dataId) {
        HHandle handle = HandleCreate(new CFakeTexture(dataId), HANDLE_TYPE_TEXTURE, HANDLE_KEY_TEXTURE, nullptr, nullptr);
        m_textures.push_back(handle);
        return handle;
    }
    // Runs after TearDown, so textures are closed once the devices that may still name them are
    // gone.
    ~GrDevTest() override {
        for (HHandle texture : m_textures)
            HandleClose(texture);
    }

    // The expected trace with "dev=D" naming the device's id (ids are
    // reused last-freed-first, so a test does not know its id in advance).
    static std::string Expect(i32 deviceId, std::string text) {
        const std::string id = "dev=" + std::to_string(deviceId);
        // The search goes on from the place just replaced. That ends, because a number after
        // "dev=" cannot match "dev=D" again.
        for (std::size_t at = text.find("dev=D"); at != std::string::npos; at = text.find("dev=D", at))
            text.replace(at, 5, id);
        return text;
    }
    static i32 IdOf(HGrDevice device) { return IGrDeviceFromHandle(device)->m_id; }

    std::vector<HGrDevice> m_devices;
    std::vector<HHandle> m_textures;
};

// [SECTION] Golden traces

TEST_F(GrDevTest, GoldenTraceOfAShortRun) {
    HGrDevice device = Create();
    ASSERT_TRUE(device);
    // Read now because the expected text is built after the device is destroyed.
    const i32 id = IdOf(device);
    GrDeviceSetMode(device, GR_MODE_WINDOWED);
    GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_SIZE_X, 640);
    // Neither size adds a record of its own. The mask is still full from construction, so one
    // APPLY_SETTINGS carries mode and sizes together.
    GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_SIZE_Y, 480);
    EXPECT_TRUE(GrDeviceValidate(device));
    const u32 color = 0xff00ff00;
    GrDeviceClear(device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH, &color);
    // The clear waits in its queue until here, so clear and present share one call: 16 + 16 = 32
    // bytes.
    GrDevicePresent(device);
    u32 pixels[4] = {};
    EXPECT_TRUE(GrDeviceReadColorBuffer(device, GR_FORMAT_ARGB_8888, 2, 2, pixels));
    Destroy(device);
    // The probe runs before a device has an id, hence dev=0 in the first call. The read-back and
    // the destruction each travel alone.
    EXPECT_EQ(Ddi().TraceText(), Expect(id,
              "call dev=0 bytes=40\n"
              "  GET_ADAPTER adapter=0 chars=0 name=null caps=ptr vidmem=null -> 0\n"
              "call dev=D bytes=24\n"
              "  CREATE_CONTEXT adapter=0 table=ptr -> 0\n"
              "call dev=D bytes=16\n"
              "  APPLY_SETTINGS dirty=0xffffffff -> 0\n"
              "call dev=D bytes=32\n"
              "  CLEAR flags=3 color=0xff00ff00 -> 0\n"
              "  PRESENT reset=0 -> 0\n"
              "call dev=D bytes=40\n"
              "  READ_COLOR_BUFFER format=2 size=2x2 -> 0\n"
              "call dev=D bytes=8\n"
              "  DESTROY_CONTEXT -> 0\n"));
}

TEST_F(GrDevTest, GoldenTraceOfAFrameWithStateCallsAndAReset) {
    HGrDevice device = CreateReady();
    const i32 id = IdOf(device);
    GrDeviceSetViewport(device, 0, 0, 0.5f, 1);  // before the frame: waits, marks 0x20000
    const float plane[1][4] = {{0, 0, 1, -2}};
    GrDeviceSetClipPlanes(device, 0, nullptr);
    // What was queued before the reset is sent first, in a call of its own, so the driver sees the
    // commands in the order they were made.
    GrDeviceReset(device);
    const u32 color = 0x80;
    // The first clear opens the sub-frame, and the pending settings go out before it is queued.
    GrDeviceClear(device, GR_CLEAR_COLOR, &color);
    // Inside the sub-frame the same setter is recorded with now=1, where the call before the frame
    // gave now=0.
    GrDeviceSetClipPlanes(device, 1, plane);
    const float v[3] = {1, 2, 3};
    // The three floats and the separate last argument make up one vector, 1,2,3,4 in the trace.
    GrDeviceSetShaderVector(device, v, 4);
    GrDevicePresent(device);
    EXPECT_EQ(Ddi().TraceText(), Expect(id,
              "call dev=D bytes=48\n"
              "  SET_VIEWPORT 0,0,0.5,1 now=0 -> 0\n"
              "  SET_CLIP_PLANES now=0 count=0 -> 0\n"
              "call dev=D bytes=8\n"
              "  RESET -> 0\n"
              "call dev=D bytes=16\n"
              "  APPLY_SETTINGS dirty=0x20002 -> 0\n"
              "call dev=D bytes=88\n"
              "  CLEAR flags=1 color=0x00000080 -> 0\n"
              "  SET_CLIP_PLANES now=1 count=1 -> 0\n"
              "  SET_SHADER_VECTOR 1,2,3,4 -> 0\n"
              "  PRESENT reset=0 -> 0\n"));
    EXPECT_EQ(GrDeviceGetResetCount(device), 1u);
}

// [SECTION] Creation and the interface probe

TEST_F(GrDevTest, ProbeTakesTheFirstInterfaceThatAnswersWithoutTheReferenceBit) {
    struct Case {
        const char* name;
        u32 probeResult;
        u32 caps;
        // False makes the double behave like an interface whose module cannot be loaded.
        bool startable;
        u32 expected;
    };
    const Case cases[] = {
        {"external answers", DDI_OK, DDI_CAPS_HARDWARE, true, GR_DDI_EXTERNAL},
        {"external is the reference rasteriser", DDI_OK, DDI_CAPS_REFERENCE, true, GR_DDI_BUILTIN},
        {"external has no interface", DDI_NO_INTERFACE, DDI_CAPS_HARDWARE, true, GR_DDI_BUILTIN},
        {"external module missing", DDI_OK, DDI_CAPS_HARDWARE, false, GR_DDI_BUILTIN},
    };
    for (const Case& c : cases) {
        // The choice is remembered, so each case installs the doubles anew; otherwise the first
        // case's answer would serve for the rest.
        RecordingDdi::InstallOnly({GR_DDI_EXTERNAL, GR_DDI_BUILTIN});
        RecordingDdi& external = RecordingDdi::For(GR_DDI_EXTERNAL);
        external.probeResult = c.probeResult;
        external.capabilities = c.caps;
        external.startable = c.startable;
        EXPECT_EQ(IGrDeviceSelectInterface(), c.expected) << c.name;
        // Chosen once and remembered.
        const u32 calls = external.CallCount();
        EXPECT_EQ(IGrDeviceSelectInterface(), c.expected) << c.name;
        // An unchanged call count shows that the second selection did not probe again.
        EXPECT_EQ(external.CallCount(), calls) << c.name;
    }
    // Neither qualifies: the built-in one.
    RecordingDdi::InstallOnly({GR_DDI_EXTERNAL, GR_DDI_BUILTIN});
    RecordingDdi::For(GR_DDI_EXTERNAL).capabilities = DDI_CAPS_REFERENCE;
    // The external one is ruled out by the reference bit and the built-in one by its failed probe,
    // so the result can come from the fallback alone.
    Ddi().probeResult = DDI_NO_DEVICE;
    EXPECT_EQ(IGrDeviceSelectInterface(), GR_DDI_BUILTIN);
}

TEST_F(GrDevTest, CreationFailureGivesNoHandleAndDestroysTheContext) {
    // A working device is opened first to show that the failure after it disturbs neither the
    // active device nor the count.
    HGrDevice first = Create();
    ASSERT_TRUE(first);
    Ddi().ClearTrace();
    EXPECT_EQ(Create(GR_DDI_BUILTIN, 3), nullptr);  // adapter past the adapters
    const std::vector<std::string>& trace = Ddi().Trace();
    // Asserted because the lines below index the trace.
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[1], "  CREATE_CONTEXT adapter=3 table=ptr -> 4");
    // "call " is five characters long, so the search from 5 finds the space behind the id and the
    // cut leaves "call dev=N". The failed context is thus destroyed under the id it was created
    // with.
    EXPECT_EQ(trace[2], trace[0].substr(0, trace[0].find(' ', 5)) + " bytes=8");  // the same device id
    EXPECT_EQ(trace[3], "  DESTROY_CONTEXT -> 0");
    EXPECT_EQ(Ddi().ContextCount(), 1u);  // only the first device's
    EXPECT_EQ(IGrDeviceGetActive(), IGrDeviceFromHandle(first));
    EXPECT_EQ(IGrDeviceGetCount(), 1u);

    // No such interface registered: nothing is sent, no device results.
    Ddi().ClearTrace();
    // SetUp installed the built-in interface alone, so the external one is unknown here.
    EXPECT_EQ(Create(GR_DDI_EXTERNAL), nullptr);
    EXPECT_TRUE(Ddi().Trace().empty());
    EXPECT_EQ(IGrDeviceGetCount(), 1u);
}

TEST_F(GrDevTest, ActiveDeviceAndCopiedSettings) {
    EXPECT_FALSE(GrDeviceHasActive());
    HGrDevice first = Create();
    GrDeviceSetMode(first, GR_MODE_FULL_SCREEN);
    GrDeviceSetMetric(first, GR_MODE_FULL_SCREEN, GR_METRIC_SIZE_X, 1024);
    GrDeviceSetTitle(first, u"Zentorix \u00e9t\u00e9");
    // The third argument names the device to copy from: mode, metrics and title must arrive
    // without being set again.
    HGrDevice second = Create(0, 0, first);
    EXPECT_EQ(IGrDeviceGetActive(), IGrDeviceFromHandle(first));  // the second does not take over
    CIGrDevice* copy = IGrDeviceFromHandle(second);
    EXPECT_EQ(copy->m_mode, u32(GR_MODE_FULL_SCREEN));
    // The title went in as UTF-16. Each accented letter comes back as the two bytes c3 a9.
    EXPECT_STREQ(DdiDeviceGetTitle(u32(copy->m_id)), "Zentorix \xc3\xa9t\xc3\xa9") << "kept whole, as UTF-8";
    EXPECT_EQ(GrDeviceGetModeMetric(second, GR_MODE_FULL_SCREEN, GR_METRIC_SIZE_X), 1024u);
    // The record of which metrics the interface reported is copied as well, not just the values.
    EXPECT_EQ(std::memcmp(copy->m_metricsReported, IGrDeviceFromHandle(first)->m_metricsReported,
                          sizeof(copy->m_metricsReported)),
              0);
    // The device was created with interface 0 and answers with the id that the selection settled
    // on.
    EXPECT_EQ(GrDeviceGetInterface(second), GR_DDI_BUILTIN);
    Destroy(first);
    EXPECT_EQ(IGrDeviceGetActiveId(), copy->m_id) << "the one left takes over";
    // Naming the device that is already active must change nothing.
    GrDeviceSetActive(second);
    EXPECT_EQ(IGrDeviceGetActiveId(), copy->m_id);
}

// When the active device goes, the oldest device still open takes over
// (never one that goes, never none while one is open), and work for "the
// active device" reaches it; a device named active keeps that while others
// go. Each case destroys the devices in another order.
TEST_F(GrDevTest, TheOldestDeviceLeftTakesOverWhenTheActiveOneGoes) {
    // In "cab" with c named, c goes first and the oldest left, a, takes over; then a goes and b
    // follows, which gives "ab-". In "bca" with none named, a is active from the start and stays
    // so until it goes itself, which gives "aa-".
    struct Case {
        const char* order;  // the devices destroyed, in turn
        int named;          // the device made active first (-1: none)
        const char* active; // the active device after each destruction ('-': none)
    } cases[] = {
        {"abc", -1, "bc-"}, {"acb", -1, "bb-"}, {"bac", -1, "ac-"}, {"bca", -1, "aa-"},
        {"cab", -1, "ab-"}, {"cba", -1, "aa-"}, {"abc", 2, "cc-"},  {"bac", 2, "cc-"},
        {"cab", 2, "ab-"},  {"acb", 1, "bb-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.order) + " named " + std::to_string(c.named));
        // The previous case closed its three devices, so the first one made here becomes active
        // again, and a, b and c are in order of age.
        HGrDevice devices[3] = {CreateReady(), CreateReady(), CreateReady()};
        // Taken while the devices are open. A pointer is compared later just where the table
        // expects its device to be alive.
        CIGrDevice* ptrs[3] = {IGrDeviceFromHandle(devices[0]), IGrDeviceFromHandle(devices[1]),
                               IGrDeviceFromHandle(devices[2])};
        EXPECT_EQ(IGrDeviceGetActive(), ptrs[0]);
        if (c.named >= 0)
            GrDeviceSetActive(devices[c.named]);
        for (int step = 0; step < 3; ++step) {
            Destroy(devices[c.order[step] - 'a']);
            const char expected = c.active[step];
            if (expected == '-') {
                EXPECT_FALSE(GrDeviceHasActive());
                continue;
            }
            ASSERT_TRUE(GrDeviceHasActive());
            EXPECT_EQ(IGrDeviceGetActive(), ptrs[expected - 'a']) << "after step " << step;
            // Work for the active device reaches the one that took over.
            const u32 color = 0xff102030;
            // A null handle stands for the active device. If the role were left with a device
            // already destroyed, these calls would be the ones to hit it.
            GrDeviceClear(nullptr, GR_CLEAR_COLOR, &color);
            EXPECT_TRUE(GrDeviceFlush(nullptr));
            // Ends the sub-frame that the clear opened, before the next step destroys a device.
            GrDevicePresent(nullptr);
        }
    }
}

// An object that holds a device draws on it while the scope lasts; the
// device active before comes back, unless it went meanwhile.
TEST_F(GrDevTest, AnActiveScopeLendsTheActiveRoleAndGivesItBack) {
    HGrDevice a = CreateReady(), b = CreateReady(), c = CreateReady();
    CIGrDevice *pa = IGrDeviceFromHandle(a), *pb = IGrDeviceFromHandle(b), *pc = IGrDeviceFromHandle(c);
    {
        CGrDeviceActiveScope scope(b);
        EXPECT_EQ(IGrDeviceGetActive(), pb);
        {
            // A scope given no device changes nothing on entry or exit, so it can be nested
            // without a check at the call.
            CGrDeviceActiveScope none(nullptr);
            EXPECT_EQ(IGrDeviceGetActive(), pb);
        }
        EXPECT_EQ(IGrDeviceGetActive(), pb);
    }
    EXPECT_EQ(IGrDeviceGetActive(), pa);
    {
        CGrDeviceActiveScope scope(c);
        // a was active before the scope, so at its end there is no device to return to. Restoring
        // the old pointer blindly would make a closed device active.
        Destroy(a);  // the one to give back to goes: c stays
    }
    EXPECT_EQ(IGrDeviceGetActive(), pc);
    {
        CGrDeviceActiveScope scope(b);
        Destroy(b);  // the lent one goes: the oldest left, then c back
        // With a and b gone, c is the oldest left and also the device that was active before the
        // scope, so leaving the scope changes nothing.
        EXPECT_EQ(IGrDeviceGetActive(), pc);
    }
    EXPECT_EQ(IGrDeviceGetActive(), pc);
}

// [SECTION] Settings

TEST_F(GrDevTest, DirtyMaskFollowsModesAndMetrics) {
    HGrDevice device = Create();
    const i32 id = IdOf(device);
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    // Asking for a metric of the current mode sends the pending settings first. The device had no
    // mode until the interface reported one in answer, and the mask is empty afterwards.
    EXPECT_EQ(GrDeviceGetMetric(device, GR_METRIC_SIZE_X), 0u);  // sends 19; the double reports windowed
    EXPECT_EQ(ptr->m_mode, u32(GR_MODE_WINDOWED));
    EXPECT_EQ(ptr->m_dirty, 0u);

    GrDeviceSetMode(device, GR_MODE_WINDOWED);  // same mode: nothing
    EXPECT_EQ(ptr->m_dirty, 0u);
    GrDeviceSetMetric(device, GR_MODE_FULL_SCREEN, GR_METRIC_SIZE_X, 800);  // not the current mode
    EXPECT_EQ(ptr->m_dirty, 0u);
    // A metric of another mode is stored all the same; it just leaves the dirty mask alone.
    EXPECT_EQ(GrDeviceGetModeMetric(device, GR_MODE_FULL_SCREEN, GR_METRIC_SIZE_X), 800u);

    // Pairs a metric number with the dirty bit it sets. Some metrics share a bit, as 6 and 7 do
    // with 0x200 or 8 and 15 with 0x400. A bit of 0 marks those that can be set without anything
    // being sent.
    const struct { u32 metric; u32 bit; } table[] = {
        {0, 0x1}, {1, 0x4}, {2, 0x8}, {3, 0x20}, {4, 0x80}, {5, 0}, {6, 0x200}, {7, 0x200}, {8, 0x400},
        {9, 0x800}, {10, 0x1000}, {11, 0x1000}, {12, 0x2000}, {13, 0x4000}, {14, 0x10000}, {15, 0x400},
        {16, 0}, {20, 0}, {23, 0},
    };
    for (const auto& row : table) {
        // Bits pile up until the settings are sent, so the mask is emptied before each row.
        ptr->m_dirty = 0;
        GrDeviceSetMetric(device, GR_MODE_WINDOWED, row.metric, 7);
        EXPECT_EQ(ptr->m_dirty, row.bit) << "metric " << row.metric;
    }
    ptr->m_dirty = 0;
    GrDeviceSetWindow(device, 77);
    GrDeviceSetTitle(device, u"t");
    // Window and title each add one bit, and the mask holds both.
    EXPECT_EQ(ptr->m_dirty, 0x8100u);

    Ddi().ClearTrace();
    GrDeviceSetMode(device, GR_MODE_FULL_SCREEN);
    const u32 color = 0;
    GrDeviceClear(device, GR_CLEAR_COLOR, &color);
    // Opening the sub-frame sent the settings at once, with a full mask because the mode changed.
    // The clear itself is still in its queue and so missing from the trace.
    EXPECT_EQ(Ddi().TraceText(), Expect(id, "call dev=D bytes=16\n  APPLY_SETTINGS dirty=0xffffffff -> 0\n"));
    GrDevicePresent(device);
}

TEST_F(GrDevTest, FailedSettingsKeepTheirMask) {
    HGrDevice device = Create();
    // Makes the double answer the next command of this kind with the given result; the one after
    // it succeeds again.
    Ddi().FailNext(DDI_CMD_APPLY_SETTINGS, DDI_FAILED);
    EXPECT_FALSE(GrDeviceValidate(device));
    // The mask must survive the failure, since it is what makes the next validation send the same
    // settings again.
    EXPECT_EQ(IGrDeviceFromHandle(device)->m_dirty, 0xffffffffu);
    EXPECT_TRUE(GrDeviceValidate(device));
    EXPECT_EQ(IGrDeviceFromHandle(device)->m_dirty, 0u);
    // A lost device is no failure: the entry reports it as success.
    GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_SIZE_X, 10);
    Ddi().FailNext(DDI_CMD_APPLY_SETTINGS, DDI_DEVICE_LOST);
    EXPECT_TRUE(GrDeviceValidate(device));
}

TEST_F(GrDevTest, UpCallsOfTheDevice) {
    HGrDevice device = Create();
    const u32 id = u32(IGrDeviceFromHandle(device)->m_id);
    const DdiCallbackTable* table = GrDdiGetCallbackTable();
    // 99 is a value that no call here returns, so it shows whether a failed getter left its output
    // alone.
    u32 mode = 99, value = 99;
    EXPECT_FALSE(table->DdiDeviceGetMode(id, &mode));
    EXPECT_EQ(mode, 99u);
    EXPECT_STREQ(table->DdiDeviceGetTitle(id), "Untitled");
    EXPECT_EQ(table->DdiDeviceGetWindow(id), 0u);

    table->DdiDeviceSetMode(id, GR_MODE_HIDDEN, false);
    EXPECT_EQ(IGrDeviceFromHandle(device)->m_dirty, 0xffffffffu);  // from construction
    IGrDeviceFromHandle(device)->m_dirty = 0;
    // The last argument says whether the change counts as dirty. A driver that reports what it has
    // already done passes false, so the core does not send the same thing back.
    table->DdiDeviceSetMode(id, GR_MODE_WINDOWED, true);
    EXPECT_EQ(IGrDeviceFromHandle(device)->m_dirty, 0xffffffffu);
    IGrDeviceFromHandle(device)->m_dirty = 0;
    // This metric was reported at creation and has a value in this mode. The size was not, so the
    // next query fails and leaves its output as it was.
    EXPECT_TRUE(table->DdiDeviceGetMetric(id, GR_METRIC_SHADER_QUALITY, &value));
    EXPECT_EQ(value, 3u);
    value = 99;
    EXPECT_FALSE(table->DdiDeviceGetMetric(id, GR_METRIC_SIZE_X, &value));
    EXPECT_EQ(value, 99u);
    // Two calls that leave the mask empty for different reasons: the first does not ask for
    // marking, the second does but names a mode that is not current.
    table->DdiDeviceSetMetric(id, GR_MODE_WINDOWED, GR_METRIC_SIZE_X, 320, false);
    table->DdiDeviceSetMetric(id, GR_MODE_FULL_SCREEN, GR_METRIC_SIZE_Y, 200, true);  // not current
    EXPECT_EQ(IGrDeviceFromHandle(device)->m_dirty, 0u);
    table->DdiDeviceSetMetric(id, GR_MODE_WINDOWED, GR_METRIC_SIZE_Y, 240, true);
    EXPECT_EQ(IGrDeviceFromHandle(device)->m_dirty, u32(GR_DIRTY_SIZE));
    EXPECT_TRUE(table->DdiDeviceGetMetric(id, GR_METRIC_SIZE_X, &value));
    EXPECT_EQ(value, 320u);
    // Uses the sizes that arrived through the two up-calls: 320 / 240 = 1.33.
    EXPECT_FLOAT_EQ(IGrDeviceGetAspect(IGrDeviceFromHandle(device)), 320.0f / 240.0f);

    // Material constants stay sorted by key; setting a key again replaces it.
    const float a[4] = {1, 1, 1, 1}, b[4] = {2, 2, 2, 2}, c[4] = {3, 3, 3, 3};
    // Keys 9, 3 and 9 go in. Two entries come out, 3 before 9, and key 9 carries the value of the
    // last call.
    GrDeviceSetMaterialConstant(device, 9, a);
    GrDeviceSetMaterialConstant(device, 3, b);
    GrDeviceSetMaterialConstant(device, 9, c);
    u32 count = 0;
    const GrMaterialConstant* entries = nullptr;
    // Hands out a pointer to the device's own list and its length; there is no buffer to supply or
    // to free.
    table->DdiDeviceGetMaterialConstants(id, &count, &entries);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(entries[0].key, 3u);
    EXPECT_EQ(entries[0].value[0], 2.0f);
    EXPECT_EQ(entries[1].key, 9u);
    EXPECT_EQ(entries[1].value[0], 3.0f);
}

TEST_F(GrDevTest, UpCallMisuseIsAnEngineCheck) {
    HGrDevice device = Create();
    const u32 id = u32(IGrDeviceFromHandle(device)->m_id);
    u32 value = 0;
    // Before a mode is set there is no current mode to read the metric from. Here that is a caller
    // error, where DdiDeviceGetMode returns false in the same state.
    EXPECT_ENGINE_ASSERT(DdiDeviceGetMetric(id, GR_METRIC_SIZE_X, &value), "mode < GR_MODES");
    // The id lies past the one device that is open, so the lookup finds none.
    EXPECT_ENGINE_ASSERT(DdiDeviceGetTitle(id + 5), "ptr");
    EXPECT_ENGINE_ASSERT(GrDeviceSetMetric(device, GR_MODE_WINDOWED, GR_METRIC_TEXTURE_MAX_CX, 1),
                         "metric != GR_METRIC_TEXTURE_MAX_CX");
    EXPECT_ENGINE_ASSERT(GrDeviceSetMode(device, GR_MODES), "mode < GR_MODES");
    // The interface has to be one the core knows; 7 ends in the default branch of a switch.
    EXPECT_ENGINE_ASSERT(GrDeviceGetAdapter(7, 0, 0, nullptr, nullptr, nullptr),
                         "No valid case for switch variable 'interfaceId'");
}

TEST_F(GrDevTest, QueriesSentAlone) {
    HGrDevice device = CreateReady();
    // Eight characters leave room for seven and the terminator, so the name arrives as "Recordi".
    wchar name[8];
    u32 flags = 1, memory = 1;
    EXPECT_TRUE(GrDeviceGetAdapter(0, 0, 8, name, &flags, &memory));
    EXPECT_EQ(std::u16string(name), u"Recordi");  // cut to the capacity
    EXPECT_EQ(flags, Ddi().capabilities);
    EXPECT_EQ(memory, Ddi().videoMemory);
    // Unlike the up-call getters, a failed query clears its outputs: the name becomes empty and
    // the numbers 0.
    EXPECT_FALSE(GrDeviceGetAdapter(GR_DDI_BUILTIN, 1, 8, name, &flags, &memory));
    EXPECT_EQ(name[0], 0);
    EXPECT_EQ(flags, 0u);

    u32 w, h, bits, rate;
    EXPECT_TRUE(GrDeviceGetDisplayMode(0, 0, 1, &w, &h, &bits, &rate));
    EXPECT_EQ(w, 800u);
    EXPECT_EQ(rate, 60u);
    // Of the mode indices tried here, 1 exists and 2 does not. The refusal sets the width to 0.
    EXPECT_FALSE(GrDeviceGetDisplayMode(0, 0, 2, &w, &h, &bits, &rate));
    EXPECT_EQ(w, 0u);

    EXPECT_EQ(GrDeviceGetWindow(device), Ddi().window);
    u32 current = 0;
    wchar vendor[4];
    EXPECT_TRUE(GrDeviceGetDescription(device, &current, 4, vendor));
    EXPECT_EQ(current, 1u);
    EXPECT_EQ(std::u16string(vendor), u"rec");
    EXPECT_TRUE(GrDeviceWindowCommand(device, 3, 1, 2));
    GrDeviceMinimize(device);

    // Disabling pixel shaders: the interface reports the reduced word.
    Ddi().capabilities |= DDI_CAPS_PS_2_0 | DDI_CAPS_PS_1_1;
    EXPECT_TRUE(GrDeviceDisableCaps(device, DDI_CAPS_PS_1_1 | DDI_CAPS_PS_2_0));
    // The metric must follow the word that the interface reports back, not keep the one from
    // creation. Both shader bits are gone and the other two stay.
    EXPECT_EQ(GrDeviceGetMetric(device, GR_METRIC_CAPABILITIES), u32(DDI_CAPS_HARDWARE | DDI_CAPS_ALWAYS));
}

TEST_F(GrDevTest, InterfaceReportsAtCreationMarkNothingDirty) {
    HGrDevice device = Create();
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    // Construction leaves the mask full, which would hide a bit set by the reads below.
    ptr->m_dirty = 0;
    // Video memory and capabilities belong to the adapter, so the report is stored for each mode,
    // including those not in use.
    for (u32 mode = 0; mode < GR_MODES; ++mode) {
        EXPECT_EQ(GrDeviceGetModeMetric(device, mode, GR_METRIC_VIDEO_MEMORY), Ddi().videoMemory);
        EXPECT_EQ(GrDeviceGetModeMetric(device, mode, GR_METRIC_CAPABILITIES), Ddi().capabilities);
        EXPECT_EQ(GrDeviceGetModeMetric(device, mode, GR_METRIC_OCCLUSION_MODE), 0u);
        EXPECT_EQ(GrDeviceGetModeMetric(device, mode, GR_METRIC_SHADER_QUALITY), 3u);
    }
    // Without a current mode there is no set of metrics to look in, so the plain query gives 0
    // although each mode has the value.
    EXPECT_EQ(GrDeviceGetMetric(device, GR_METRIC_VIDEO_MEMORY), 0u);  // no mode set: 0
    EXPECT_EQ(ptr->m_dirty, 0u);
}

// Holds the two answers that the material services are asked for, whether it is valid and which
// shader it uses.
class CFakeMaterial : public CRefObject {
public:
    CFakeMaterial(bool valid, u32 shader) : m_valid(valid), m_shader(shader) {}
    bool m_valid;
    u32 m_shader;
};
class CFakeDebug : public CRefObject {};

TEST_F(GrDevTest, MaterialsCursorAndDebugModesGoThroughTheirServices) {
    // A copy, because the entries added below are meant for this test alone.
    GrServices services = RecordingServices();
    services.materialIsValid = [](CRefObject* m) { return static_cast<CFakeMaterial*>(m)->m_valid; };
    services.materialGetShaderId = [](CRefObject* m) { return static_cast<CFakeMaterial*>(m)->m_shader; };
    services.textureFlush = [](CRefObject*) { s_calls.push_back("textureFlush"); };
    services.debugCreate = [](u32 mode) -> CRefObject* {
        // Low modes have no debug object. That lets the switch back to mode 0 below be seen as a
        // null m_debug.
        if (mode < 2)
            return nullptr;
        auto* debug = new CFakeDebug;
        debug->AddRef();
        return debug;
    };
    // Rewrites the clear in place, so a depth clear (flags 2) leaves with flags 3 and colour 0x80
    // while a debug mode is on.
    services.debugAdjustClear = [](CRefObject*, u32* flags, u32* color) {
        *flags |= GR_CLEAR_COLOR;
        *color = 0x80;
    };
    GrServicesSet(&services);
    HGrDevice device = CreateReady();
    const i32 id = IdOf(device);
    HHandle valid = HandleCreate(new CFakeMaterial(true, 17), HANDLE_TYPE_MATERIAL, HANDLE_KEY_MATERIAL, nullptr, nullptr);
    HHandle invalid = HandleCreate(new CFakeMaterial(false, 18), HANDLE_TYPE_MATERIAL, HANDLE_KEY_MATERIAL, nullptr,
                                   nullptr);
    // A valid material sends PREPARE_SHADER at once, in its own call.
    EXPECT_TRUE(GrDevicePrepareMaterial(valid));
    // The invalid one is refused before anything is sent, so shader 18 does not appear in the
    // trace.
    EXPECT_FALSE(GrDevicePrepareMaterialOn(device, invalid));
    HandleClose(valid);
    HandleClose(invalid);

    HHandle cursor = MakeTexture(21);
    s_calls.clear();
    GrDeviceShowCursor(device, cursor, -2, 3);
    // The texture is flushed before the cursor record that names it is sent.
    EXPECT_EQ(s_calls, std::vector<std::string>{"textureFlush"});
    Ddi().capabilities = DDI_CAPS_ALWAYS;  // not a hardware device: the cursor is refused
    // The cursor record waits until this flush, so the interface's refusal, 7 in the trace, comes
    // out as the flush's result.
    EXPECT_FALSE(GrDeviceFlush(device));
    GrDeviceShowCursor(device, nullptr, 0, 0);  // hiding is allowed inside a sub-frame
    // The device lets go of the cursor texture as soon as hiding is asked for, without waiting for
    // the driver.
    EXPECT_EQ(IGrDeviceFromHandle(device)->m_cursor, nullptr);

    GrDeviceSetDebugMode(device, 3);
    EXPECT_EQ(GrDeviceGetDebugMode(device), 3u);
    GrDeviceClear(device, GR_CLEAR_DEPTH, nullptr);
    GrDeviceSetDebugMode(device, 0);
    EXPECT_EQ(IGrDeviceFromHandle(device)->m_debug, nullptr);
    // With the debug object gone the same clear passes unchanged, and the missing colour pointer
    // is recorded as 0.
    GrDeviceClear(device, GR_CLEAR_DEPTH, nullptr);
    GrDevicePresent(device);
    // The last call holds the cursor, two clears and the present: 24 + 16 + 16 + 16 = 72 bytes.
    EXPECT_EQ(Ddi().TraceText(), Expect(id,
              "call dev=D bytes=16\n  PREPARE_SHADER shader=17 -> 0\n"
              "call dev=D bytes=24\n  SET_CURSOR texture=21 hot=-2,3 -> 7\n"
              "call dev=D bytes=72\n  SET_CURSOR texture=-1 hot=0,0 -> 7\n"
              "  CLEAR flags=3 color=0x00000080 -> 0\n  CLEAR flags=2 color=0x00000000 -> 0\n"
              "  PRESENT reset=0 -> 0\n"));
    EXPECT_ENGINE_ASSERT(GrDeviceSetDebugMode(device, GR_DEBUGS), "debugMode < GR_DEBUGS");
}

// [SECTION] Queues and flushes

TEST_F(GrDevTest, EmptyFlushMakesNoCall) {
    HGrDevice device = CreateReady();
    // Both ways to flush are tried. With empty queues they succeed without calling the driver.
    EXPECT_TRUE(IGrDeviceFromHandle(device)->FlushQueues());
    EXPECT_TRUE(GrDeviceFlush(device));
    EXPECT_TRUE(Ddi().Trace().empty());
    // A list of no textures takes a null pointer and writes no record.
    GrDevicePreloadTextures(device, 0, nullptr);
    EXPECT_TRUE(Ddi().Trace().empty());
    GrDevicePresent(device);
}

TEST_F(GrDevTest, FlushReportsTheLastQueuesResult) {
    HGrDevice device = CreateReady();
    const u32 color = 0;
    GrDeviceClear(device, GR_CLEAR_COLOR, &color);
    Ddi().FailNext(DDI_CMD_CLEAR, DDI_NO_DEVICE);
    // The error arises when the queue is replayed, so it shows up at the flush and not at the
    // clear that caused it.
    EXPECT_FALSE(GrDeviceFlush(device));
    GrDeviceClear(device, GR_CLEAR_COLOR, &color);
    Ddi().FailNext(DDI_CMD_CLEAR, DDI_BATCH_REFUSED);  // reported as success
    EXPECT_TRUE(GrDeviceFlush(device));
    GrDevicePresent(device);
}

// The thread that made the first device open drives them all: from any
// other the core sends nothing to the driver (flushes keep their queues for
// the driving thread, queries fail), and with no device open any thread may
// make one and drive it.
TEST_F(GrDevTest, WorkFromAnotherThreadIsRefusedAndWaitsForTheDrivingThread) {
    HGrDevice device = CreateReady();
    // The count may already hold refusals from other tests, so the check below compares against
    // this start value.
    const u32 refusals = GrDeviceThreadRefusals();
    bool ok = true, flushed = true, adapter = true;
    std::thread([&] {
        ok = GrDeviceThreadOk();
        const u32 color = 0;
        // Queueing is allowed from this thread; the refusal comes when something would reach the
        // driver.
        GrDeviceClear(device, GR_CLEAR_COLOR, &color);
        flushed = GrDeviceFlush(device);
        adapter = GrDeviceGetAdapter(0, 0, 0, nullptr, nullptr, nullptr);
    }).join();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(flushed);
    EXPECT_FALSE(adapter);
    // The flush and the adapter query count as one refusal each. Asking GrDeviceThreadOk does not
    // count.
    EXPECT_EQ(GrDeviceThreadRefusals(), refusals + 2);
    // The clear is queued but nothing was sent, although the other thread asked for a flush.
    EXPECT_TRUE(Ddi().Trace().empty());
    // The driving thread sends what was queued.
    EXPECT_TRUE(GrDeviceThreadOk());
    EXPECT_TRUE(GrDeviceFlush(device));
    std::string trace;
    for (const std::string& line : Ddi().Trace())
        trace += line + "\n";
    EXPECT_NE(trace.find(" flags=1 color=0x00000000"), std::string::npos) << trace;
    GrDevicePresent(device);
    // The last device has to go before another thread may take over the driving.
    Destroy(device);

    // No device open: another thread makes one and drives it, and this one
    // is refused meanwhile.
    std::thread([&] {
        // Created without the fixture's helper, because it must also be closed on the thread that
        // drives it and not in TearDown.
        HGrDevice other = GrDeviceCreate(0, 0, nullptr);
        // A failed assertion here leaves just the lambda, and the checks behind the join still
        // run.
        ASSERT_TRUE(other);
        ok = GrDeviceThreadOk();
        // A third thread, started while the second one drives, must be refused. The join makes its
        // result visible before the next line.
        std::thread([&] { flushed = GrDeviceFlush(other); }).join();
        adapter = GrDeviceFlush(other);
        HandleClose(other);
    }).join();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(flushed);
    EXPECT_TRUE(adapter);
    // With the other thread's device closed, this thread may drive again.
    EXPECT_TRUE(GrDeviceThreadOk());
}

// Texture data as the id table knows it, telling when it goes.
class CGoneData : public CIGrIdObject {
public:
    // Takes its own reference on construction, which the test later gives back with Release. The
    // destructor then writes the flag, so the bool must outlive the object.
    explicit CGoneData(bool* gone) : CIGrIdObject(DDI_ID_TEXTURE), m_gone(gone) { AddRef(); }
    ~CGoneData() override { *m_gone = true; }
    bool* m_gone;
};

// The script lets an object go after an unbind, a target switch or with the
// target still set: it stays alive while a queued record or the back end's
// state names it, and goes once the record that replaced it was replayed
// (or the device went).
TEST_F(GrDevTest, WhatAQueuedRecordOrTheStateNamesLivesUntilReplaced) {
    GrServicesSet(&RecordingServices());
    HGrDevice device = CreateReady();
    bool goneTex = false, goneTarget = false, goneDepth = false, goneLast = false;
    auto* tex = new CGoneData(&goneTex);
    auto* target = new CGoneData(&goneTarget);
    auto* depth = new CGoneData(&goneDepth);
    auto* last = new CGoneData(&goneLast);
    // The ids are copied now because the hooks go on asking for them after the objects may have
    // been deleted.
    const i32 texId = tex->m_id, targetId = target->m_id, depthId = depth->m_id;
    std::vector<std::string> replayed;
    // At each replay: which of the objects its kind of record named are alive.
    auto alive = [](i32 id, const char* name) { return IdMgrIsValid(DDI_ID_TEXTURE, u32(id)) ? name : ""; };
    Ddi().OnCommand(DDI_CMD_BIND_TEXTURE,
                    [&](const DdiCallbackTable&, u32) { replayed.push_back(std::string("bind") + alive(texId, " tex")); });
    Ddi().OnCommand(DDI_CMD_SET_RENDER_TARGET, [&](const DdiCallbackTable&, u32) {
        replayed.push_back(std::string("target") + alive(targetId, " target") + alive(depthId, " depth"));
    });

    // Bound, unbound, let go: alive through the flush that replays both.
    GrDeviceBindTexture(device, MakeTexture(texId), BIND_ENVIRONMENT_MAP);
    GrDeviceBindTexture(device, nullptr, BIND_ENVIRONMENT_MAP);
    // Gives up the script's reference while both records are still queued. The object now lives on
    // what the queue holds.
    tex->Release();
    EXPECT_FALSE(goneTex);
    GrDevicePresent(device);
    EXPECT_TRUE(goneTex);

    // A target with its depth texture, switched to another and let go.
    GrDeviceSetRenderTargetAndDepth(device, MakeTexture(targetId), MakeTexture(depthId));
    // Replays the target record, so from here the back end's state names the two textures and no
    // queued record does.
    GrDeviceFlush(device);
    GrDeviceSetRenderTarget(device, MakeTexture(last->m_id), true);
    // The switch to the other target is queued but not replayed, so the back end still draws into
    // these two.
    target->Release();
    depth->Release();
    EXPECT_FALSE(goneTarget);
    EXPECT_FALSE(goneDepth);
    GrDevicePresent(device);
    EXPECT_TRUE(goneTarget);
    EXPECT_TRUE(goneDepth);

    // Still the target when the script lets it go: it goes with the device.
    last->Release();
    EXPECT_FALSE(goneLast);
    // No record replaces this target any more, so the device itself has to drop it when it goes.
    Destroy(device);
    EXPECT_TRUE(goneLast);
    // The second entry of each pair is the record that replaces the object. It finds the object
    // still alive, because letting go comes after the replay.
    EXPECT_EQ(replayed, (std::vector<std::string>{"bind tex", "bind tex", "target target depth",
                                                  "target target depth"}));
}

TEST_F(GrDevTest, RecordsWrittenDuringTheirOwnQueuesFlushGoToTheNextQueue) {
    HGrDevice device = CreateReady();
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    const u32 id = u32(ptr->m_id);
    // While queue 2 executes, a record for queue 2 lands in queue 0 and waits
    // for the next flush.
    Ddi().OnCommand(DDI_CMD_SET_SHADER_VECTOR, [](const DdiCallbackTable& table, u32 deviceId) {
        // Runs in the middle of the render queue's replay. The record asks for that same queue,
        // and adding to a queue while it is read would disturb the replay, so it must land in
        // another.
        auto* cmd = static_cast<DdiCmdClear*>(IGrDeviceAllocCommandById(deviceId, GR_QUEUE_RENDER, sizeof(DdiCmdClear)));
        cmd->hdr.id = DDI_CMD_CLEAR;
        cmd->flags = GR_CLEAR_DEPTH;
        cmd->color = 0;
        table.DdiPerfAddCounter(GR_COUNTER_DRAW_CALLS, 1);
    });
    const float v[3] = {0, 0, 0};
    GrDeviceSetShaderVector(device, v, 0);
    EXPECT_TRUE(ptr->FlushQueues());
    // Exactly one clear waits in the release queue, which had its turn before the render queue in
    // this flush.
    EXPECT_EQ(ptr->GetQueueBytes(GR_QUEUE_RELEASE), sizeof(DdiCmdClear));
    EXPECT_EQ(ptr->GetQueueBytes(GR_QUEUE_RENDER), 0u);
    // The hook's up-call was counted during the replay.
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_DRAW_CALLS, GR_PERIOD_IMMEDIATE), 1u);
    Ddi().ClearTrace();
    // The second flush sends the record that was put aside. Nothing writes a new one this time,
    // since the hook is tied to another command.
    EXPECT_TRUE(ptr->FlushQueues());
    EXPECT_EQ(Ddi().TraceText(), Expect(id, "call dev=D bytes=16\n  CLEAR flags=2 color=0x00000000 -> 0\n"));

    // While queue 0 executes, a record for queue 0 lands in queue 1 and
    // travels with the same flush.
    struct CGeoset : CIGrIdObject {
        // An object with nothing but an id is enough here, as the release record names just its
        // type and id.
        CGeoset() : CIGrIdObject(DDI_ID_GEOSET) {}
    };
    auto* geoset = new CGeoset;
    // Tells the core that the driver holds this id. Deleting the object then has something to
    // release on this device.
    DdiIdMarkResident(id, DDI_ID_GEOSET, u32(geoset->m_id));
    // The hook's own record is a RELEASE_ID too and calls the hook again. The flag lets it write
    // one; without it each release would write another.
    Ddi().OnCommand(DDI_CMD_RELEASE_ID, [done = false](const DdiCallbackTable&, u32 deviceId) mutable {
        if (done)
            return;
        done = true;
        auto* cmd = static_cast<DdiCmdReleaseId*>(
            IGrDeviceAllocCommandById(deviceId, GR_QUEUE_RELEASE, sizeof(DdiCmdReleaseId)));
        cmd->hdr.id = DDI_CMD_RELEASE_ID;
        cmd->type = DDI_ID_SHADER;
        cmd->id = 5;
    });
    // Saved before the delete, for the checks that follow it.
    const u32 geosetId = u32(geoset->m_id);
    delete geoset;
    // The mark is taken off at the deletion, before the release record has been sent.
    EXPECT_FALSE(GrIdIsResident(id, DDI_ID_GEOSET, geosetId));
    Ddi().ClearTrace();
    EXPECT_TRUE(ptr->FlushQueues());
    // The two releases travel in separate calls, because each queue is sent as its own call. The
    // one written by the hook follows within the same flush.
    EXPECT_EQ(Ddi().TraceText(), Expect(id, "call dev=D bytes=16\n  RELEASE_ID type=4 id=" + std::to_string(geosetId) +
                                     " -> 0\n"
                                     "call dev=D bytes=16\n  RELEASE_ID type=8 id=5 -> 0\n"));
}

TEST_F(GrDevTest, BatchTotalsAndStateRecords) {
    HGrDevice device = CreateReady();
    const i32 id = IdOf(device);
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    // Both entries must live until the flush, because a draw record keeps a pointer to the array
    // and a count, shown as ptr/2 in the trace.
    const GrMaterialConstant constants[2] = {{1, {0, 0, 0, 0}}, {2, {1, 1, 1, 1}}};
    ptr->BatchBegin(0x00102030);
    for (u32 i = 0; i < 3; ++i) {
        // Shader 7, flags 0 and collage 4 are the same for the three draws, so the state records
        // are written before the first one and not repeated.
        DdiCmdDraw* draw = ptr->BatchDraw(DDI_CMD_DRAW_GEOSET, 7, 0, 4);
        draw->modelId = 1;
        draw->submodel = i;
        draw->setId = 9;
        draw->constants = constants;
        draw->constantCount = 2;
    }
    ptr->BatchEnd();
    ptr->BatchBegin(0);
    // A new batch knows no earlier state, so shader 7 and collage 4 are written again although the
    // batch before ended with them. After that one draw changes the shader alone and one the
    // collage alone.
    ptr->BatchDraw(DDI_CMD_DRAW_DYNASET, 7, 0, 4)->setId = 1;
    ptr->BatchDraw(DDI_CMD_DRAW_DYNASET, 8, 0, 4)->setId = 2;
    ptr->BatchDraw(DDI_CMD_DRAW_DYNASET, 8, 0, 5)->setId = 3;
    ptr->BatchEnd();
    EXPECT_TRUE(ptr->FlushQueues());
    // The batch record, shader and collage take 16 bytes each and each draw 64. The second batch
    // has four state records: 16 + 64 + 192 = 272. That makes 512 bytes for the call.
    const u32 first = 16 + 16 + 16 + 3 * 64;
    EXPECT_EQ(first, 240u);
    EXPECT_EQ(Ddi().TraceText(), Expect(id,
              "call dev=D bytes=" + std::to_string(first + 16 + 4 * 16 + 3 * 64) +
                  "\n"
                  "  DRAW_BATCH ambient=0x00102030 total=240\n"
                  "    SET_SHADER shader=7 flags=0x0\n"
                  "    SET_COLLAGE collage=4\n"
                  "    DRAW_GEOSET model=1 sub=0 set=9 constants=ptr/2\n"
                  "    DRAW_GEOSET model=1 sub=1 set=9 constants=ptr/2\n"
                  "    DRAW_GEOSET model=1 sub=2 set=9 constants=ptr/2\n"
                  "  DRAW_BATCH ambient=0x00000000 total=272\n"
                  "    SET_SHADER shader=7 flags=0x0\n"
                  "    SET_COLLAGE collage=4\n"
                  "    DRAW_DYNASET model=0 sub=0 set=1 constants=null/0\n"
                  "    SET_SHADER shader=8 flags=0x0\n"
                  "    DRAW_DYNASET model=0 sub=0 set=2 constants=null/0\n"
                  "    SET_COLLAGE collage=5\n"
                  "    DRAW_DYNASET model=0 sub=0 set=3 constants=null/0\n"));
}

// A draw writes the shader record when the shader or its flags differ from
// the batch's last, the collage record when the collage does, both at a
// batch's first draw: a table of random changes of one, two or all three
// against that rule.
TEST_F(GrDevTest, BatchStateRecordsFollowEveryChangeOfShaderFlagsAndCollage) {
    HGrDevice device = CreateReady();
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    // A fixed start value gives the same sequence of draws in each run, so a failure can be
    // repeated.
    u32 state = 12345;
    auto next = [&state](u32 n) {
        state = state * 1103515245u + 12345u;
        // The upper bits are used because the low bits of such a generator repeat after a short
        // period.
        return (state >> 16) % n;
    };
    std::string expected;
    for (u32 batch = 0; batch < 40; ++batch) {
        ptr->BatchBegin(batch);
        bool first = true;
        u32 shader = 0, flags = 0, collage = 0;
        const u32 draws = 1 + next(12);
        for (u32 d = 0; d < draws; ++d) {
            // Two values for each of the three make repeats as common as changes, so all mixtures
            // come up: nothing changed, one, two or all three.
            const u32 s = 1 + next(2), f = next(2) * 0x40, c = 3 + next(2);
            // The rule is written out a second time here, independent of BatchDraw. The flags
            // count as part of the shader's state, so a change of flags alone writes SET_SHADER
            // again.
            if (first || s != shader || f != flags) {
                char line[80];
                std::snprintf(line, sizeof(line), "SET_SHADER shader=%u flags=0x%x\n", s, f);
                expected += line;
            }
            if (first || c != collage)
                expected += "SET_COLLAGE collage=" + std::to_string(c) + "\n";
            expected += "DRAW_GEOSET set=" + std::to_string(batch * 100 + d) + "\n";
            first = false;
            shader = s, flags = f, collage = c;
            // A batch has at most 12 draws, so batch * 100 + d is different for each draw and a
            // swapped or lost one shows.
            ptr->BatchDraw(DDI_CMD_DRAW_GEOSET, s, f, c)->setId = batch * 100 + d;
        }
        ptr->BatchEnd();
    }
    Ddi().ClearTrace();
    EXPECT_TRUE(ptr->FlushQueues());
    // The records of the trace, without the batch lines and the draw fields
    // the table leaves zero.
    std::string records;
    const std::string trace = Ddi().TraceText();
    size_t at = 0;
    while (at < trace.size()) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos)
            end = trace.size();
        std::string line = trace.substr(at, end - at);
        at = end + 1;
        const size_t text = line.find_first_not_of(' ');
        // compare gives 0 for a match, so the first part drops lines that begin with neither SET_
        // nor DRAW_. The last part drops the batch headers, which begin with DRAW_ as well.
        if (text == std::string::npos || (line.compare(text, 4, "SET_") && line.compare(text, 5, "DRAW_")) ||
            !line.compare(text, 10, "DRAW_BATCH"))
            continue;
        line = line.substr(text);
        if (!line.compare(0, 11, "DRAW_GEOSET")) {
            const size_t set = line.find(" set=");
            // Cuts the line down to its set: the search for the closing space starts one past the
            // leading one, so " set=105 constants=" leaves " set=105".
            line = "DRAW_GEOSET" + line.substr(set, line.find(' ', set + 1) - set);
        }
        records += line + "\n";
    }
    // Comparing the whole text checks the order of the records too, not just how many there are.
    EXPECT_EQ(records, expected);
}

// [SECTION] Frames

TEST_F(GrDevTest, PresentWithNothingDrawnSendsSettingsAndPresentAndRunsThePumpsInOrder) {
    GrServices services = RecordingServices();
    services.texture2dNotifyChanged = [] { s_calls.push_back("notifyChanged"); };
    services.lightForgetSlots = [](u32) { s_calls.push_back("lightForgetSlots"); };
    GrServicesSet(&services);
    HGrDevice device = Create();
    const i32 id = IdOf(device);
    GrDeviceSetMode(device, GR_MODE_WINDOWED);
    Ddi().ClearTrace();
    // The driver's present is logged in the same list as the services, which places it among them.
    Ddi().OnCommand(DDI_CMD_PRESENT, [](const DdiCallbackTable&, u32) { s_calls.push_back("present"); });
    // Creating the device may already have called services; the list below is about one frame.
    s_calls.clear();
    GrDevicePresent(device);
    // Settings go out when the sub-frame opens (command 19 and a flush), the
    // present with the end of the frame.
    EXPECT_EQ(Ddi().TraceText(), Expect(id,
              "call dev=D bytes=16\n  APPLY_SETTINGS dirty=0xffffffff -> 0\n"
              "call dev=D bytes=16\n  PRESENT reset=0 -> 0\n"));
    // The textures are told of changes before the present, and the end-of-frame and pump services
    // run after it. "purge" is the colour cache call with false, so the cache is not emptied
    // completely.
    const std::vector<std::string> pumps = {"notifyChanged",       "notifyChanged",     "present",
                                            "lightForgetSlots",    "fontEndFrame",      "lightEndFrame",
                                            "texture2dBeginFrame", "materialPumpFrame", "texture2dPumpFrame",
                                            "textureCubePumpFrame", "purge"};
    EXPECT_EQ(s_calls, pumps);
    // A present without drawing counts as a frame as well.
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_FRAMES, GR_PERIOD_LIFETIME), 1u);
    s_calls.clear();
    Destroy(device);
    // Destruction purges the whole colour cache, where the frame above asked for the ordinary
    // purge.
    EXPECT_EQ(s_calls, (std::vector<std::string>{"fontEndFrame", "notifyChanged", "purgeAll"}));
}

TEST_F(GrDevTest, FirstFrameTimeIsMeasuredFromCreationAndZeroIntervalsAreHarmless) {
    GrServicesSet(&RecordingServices());
    HGrDevice device = CreateReady();
    // The graph exists because the services were installed before the device was created.
    auto* graph = static_cast<CFakeGraph*>(IGrDeviceFromHandle(device)->m_graphFrameTime);
    ASSERT_TRUE(graph);
    s_fileTime += 160000;  // 16 ms after creation
    GrDevicePresent(device);
    GrDevicePresent(device);  // no time passed
    // 1 ms backwards. The difference of two unsigned times would wrap to a huge interval here, and
    // the sample must be 0 instead.
    s_fileTime -= 10000;      // the clock stepped back
    GrDevicePresent(device);
    ASSERT_EQ(graph->samples.size(), 3u);
    EXPECT_EQ(graph->samples[0][0], 16.0f);
    EXPECT_EQ(graph->samples[1][0], 0.0f);
    EXPECT_EQ(graph->samples[2][0], 0.0f);
    for (const auto& sample : graph->samples)
        EXPECT_TRUE(std::isfinite(sample[1]));
    auto* vertices = static_cast<CFakeGraph*>(IGrDeviceFromHandle(device)->m_graphVertices);
    EXPECT_EQ(vertices->samples.size(), 3u);
}

// A device's own graphs are sampled into its own frame and let go at its
// flush, whichever device is active: devices made, shown and dropped while an
// older one (the active one) stays open and undrawn leave nothing behind.
TEST_F(GrDevTest, ADevicesOwnGraphSamplesGoWithItsOwnFrame) {
    // Installs the real graphs in place of the fakes, so that samples become records in the trace.
    GrPerfGraphInstall();
    auto samples = [](const std::string& text) {
        std::size_t n = 0;
        // Each search starts one character past the last hit, otherwise it would find the same one
        // for ever.
        for (std::size_t at = text.find("PERF_GRAPH_SAMPLE"); at != std::string::npos;
             at = text.find("PERF_GRAPH_SAMPLE", at + 1))
            ++n;
        return n;
    };
    // Made first and so the active device, and left undrawn until the end. Samples sent to the
    // active device by mistake would pile up here.
    HGrDevice kept = CreateReady();
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        HGrDevice other = CreateReady();
        // The whole test rests on the device being presented not being the active one.
        ASSERT_NE(IGrDeviceGetActive(), IGrDeviceFromHandle(other));
        const std::string call = Expect(IdOf(other), "call dev=D ");
        GrDevicePresent(other);
        const std::string trace = Ddi().TraceText();
        // A match at position 0 means that the trace starts with this device's call. The next
        // check finds no second call, so nothing went to the older device.
        EXPECT_EQ(trace.rfind(call, 0), 0u) << trace;
        EXPECT_EQ(trace.find("call dev=", 1), std::string::npos) << trace;
        EXPECT_EQ(samples(trace), 3u) << "frame time, triangles, vertices";
        EXPECT_EQ(IGrPerfGraphKeptCount(), 0u);
        Destroy(other);
        EXPECT_EQ(IGrPerfGraphKeptCount(), 0u);
        Ddi().ClearTrace();
    }
    GrDevicePresent(kept);
    // Had the 20 dropped devices left their samples with this one, there would be 63 and not 3.
    EXPECT_EQ(samples(Ddi().TraceText()), 3u) << "its own three only";
    EXPECT_EQ(IGrPerfGraphKeptCount(), 0u);
}

TEST_F(GrDevTest, ResetReportedByTheInterfaceTravelsWithTheNextPresent) {
    HGrDevice device = CreateReady();
    // Has the driver report a reset in the middle of a flush, while it executes the clear.
    Ddi().OnCommand(DDI_CMD_CLEAR, [](const DdiCallbackTable& table, u32 deviceId) {
        table.DdiDeviceNotifyReset(deviceId);
    });
    const u32 color = 0;
    GrDeviceClear(device, GR_CLEAR_COLOR, &color);
    GrDeviceFlush(device);
    GrDevicePresent(device);
    GrDevicePresent(device);
    const std::string trace = Ddi().TraceText();
    EXPECT_NE(trace.find("PRESENT reset=1"), std::string::npos);
    // The last line of the trace must be the present without the mark, so the reset was passed on
    // once and then forgotten.
    EXPECT_EQ(trace.rfind("PRESENT reset=0"), trace.size() - std::string("PRESENT reset=0 -> 0\n").size());
    EXPECT_EQ(GrDeviceGetResetCount(device), 1u);
}

TEST_F(GrDevTest, TexturesBindAndTargetsOpenSubFrames) {
    GrServicesSet(&RecordingServices());
    HGrDevice device = CreateReady();
    const i32 id = IdOf(device);
    HHandle target = MakeTexture(12);
    HHandle depth = MakeTexture(13);
    GrDeviceBindTexture(device, target, BIND_SCREEN);
    GrDeviceSetRenderTargetAndDepth(device, target, depth);
    // Setting a target opens a sub-frame, while the bind before it goes out in a separate call
    // ahead of it.
    EXPECT_TRUE(IGrDeviceFromHandle(device)->InSubFrame());
    GrDeviceFlush(device);
    // Without a texture the target is the back buffer again, which ends the sub-frame and sends
    // its records.
    GrDeviceSetRenderTarget(device, nullptr, true);
    EXPECT_FALSE(IGrDeviceFromHandle(device)->InSubFrame());
    GrDeviceCopyFromBackBuffer(device, depth);
    GrDeviceBindTexture(device, nullptr, BIND_SCREEN);
    GrDevicePresent(device);
    // -1 stands for no texture: the back buffer as target or copy source, or an empty slot in a
    // bind.
    EXPECT_EQ(Ddi().TraceText(), Expect(id,
              "call dev=D bytes=16\n  BIND_TEXTURE texture=12 slot=1 -> 0\n"
              "call dev=D bytes=24\n  SET_RENDER_TARGET color=12 depth=13 useDepth=1 -> 0\n"
              "call dev=D bytes=24\n  SET_RENDER_TARGET color=-1 depth=-1 useDepth=1 -> 0\n"
              "call dev=D bytes=16\n  COPY_TEXTURE source=-1 dest=13 -> 0\n"
              "call dev=D bytes=32\n  BIND_TEXTURE texture=-1 slot=1 -> 0\n  PRESENT reset=0 -> 0\n"));
    // Back buffer without depth buffer is not a valid pair, so a null texture needs the flag.
    EXPECT_ENGINE_ASSERT(GrDeviceSetRenderTarget(device, nullptr, false), "texture \\|\\| useDepthBuffer");
}

TEST_F(GrDevTest, ReadBackConvertsIntoTheRequestedFormat) {
    HGrDevice device = CreateReady();
    // A 3x2 XRGB source with a padded pitch; a 2x3 RGB 565 destination: the
    // overlap (2x2) is converted, the rest stays as it was.
    Ddi().colorFormat = GR_FORMAT_XRGB_8888;
    Ddi().colorWidth = 3;
    Ddi().colorHeight = 2;
    // A row of three pixels takes 12 bytes and is padded to 16, which is why the source array has
    // four columns.
    Ddi().colorPitch = 16;
    const u32 source[2][4] = {{0x00ff0000, 0x0000ff00, 0x000000ff, 0}, {0x00ffffff, 0x00000000, 0x00808080, 0}};
    Ddi().colorBits.assign(reinterpret_cast<const byte*>(source), reinterpret_cast<const byte*>(source) + 32);
    u16 dest[3][2];
    // Fills the destination with a pattern, so pixels outside the overlap can be told from
    // converted ones.
    std::memset(dest, 0xab, sizeof(dest));
    const u32 color = 0;
    GrDeviceClear(device, GR_CLEAR_COLOR, &color);  // open sub-frame: read-back closes it first
    EXPECT_TRUE(GrDeviceReadColorBuffer(device, GR_FORMAT_RGB_565, 2, 3, dest));
    EXPECT_FALSE(IGrDeviceFromHandle(device)->InSubFrame());
    // Full red becomes the top five bits, 0xf800, and full green the middle six, 0x07e0.
    EXPECT_EQ(dest[0][0], 0xf800);
    EXPECT_EQ(dest[0][1], 0x07e0);
    EXPECT_EQ(dest[1][0], 0xffff);
    EXPECT_EQ(dest[1][1], 0x0000);
    // Row 2 has no counterpart in a source two rows high and keeps the pattern.
    EXPECT_EQ(dest[2][0], 0xabab);

    // Same format: rows copied with their pitches.
    u32 same[2][2] = {};
    EXPECT_TRUE(GrDeviceReadColorBuffer(device, GR_FORMAT_XRGB_8888, 2, 2, same));
    EXPECT_EQ(same[1][1], 0u);
    // The first pixel of the second row tells whether the padding was skipped: taking the source
    // as two pixels wide would give 0x000000ff here.
    EXPECT_EQ(same[1][0], 0x00ffffffu);
    EXPECT_EQ(same[0][1], 0x0000ff00u);

    // No colour buffer: zeros.
    Ddi().colorBits.clear();
    EXPECT_TRUE(GrDeviceReadColorBuffer(device, GR_FORMAT_RGB_565, 2, 3, dest));
    // An empty source clears the whole destination, including the row that kept its pattern
    // before.
    for (const auto& row : dest)
        EXPECT_EQ(row[0] | row[1], 0);
    EXPECT_ENGINE_ASSERT(GrDeviceReadColorBuffer(device, GR_FORMAT_DXT1, 4, 4, dest), "!\\(flags & IMG_FMT_COMPRESSED\\)");
    // Formats the colour buffer does not convert to are a caller error too.
    EXPECT_ENGINE_ASSERT(GrDeviceReadColorBuffer(device, GR_FORMAT_DEPTH_24, 2, 2, dest),
                         "GrDeviceCanReadColorBuffer\\(format\\)");
    // Goes two numbers past the last format, since unknown formats have to be refused as well.
    for (u32 f = 0; f < GR_FORMATS + 2; ++f) {
        // Every uncompressed format but "ARGB 2101010", "P 8" and "D24".
        const bool readable = f < GR_FORMAT_DXT1 && f != GR_FORMAT_ARGB_2101010 && f != GR_FORMAT_P_8;
        EXPECT_EQ(GrDeviceCanReadColorBuffer(f), readable) << f;
    }

    // The direct callback: "ARGB 16161616" (no packed word) in two passes
    // from XRGB, and a source the destination cannot be made from (a logged
    // error and zeros, no engine check).
    Ddi().colorBits.assign(reinterpret_cast<const byte*>(source), reinterpret_cast<const byte*>(source) + 32);
    u64 wide[2][2] = {};
    EXPECT_TRUE(GrDeviceReadColorBuffer(device, GR_FORMAT_ARGB_16161616, 2, 2, wide));
    // Alpha comes first and is opaque, as the source has none, followed by red at its full 16
    // bits. A black pixel keeps just the alpha.
    EXPECT_EQ(wide[0][0], 0xFFFFFFFF00000000ull);
    EXPECT_EQ(wide[1][1], 0xFFFF000000000000ull);
    const u32 dims[2] = {2, 2};
    // Filled with values other than 0, so that the zeros below must have been written by the call.
    u32 argb[4] = {1, 2, 3, 4};
    const u32 depth[4] = {5, 6, 7, 8};
    // Colours cannot be made from depth values. The source rows are two pixels of 4 bytes, hence
    // the pitch of 8.
    DdiReadColorBufferCallback(argb, GR_FORMAT_ARGB_8888, dims, depth, GR_FORMAT_DEPTH_24, dims, 8);
    EXPECT_EQ(argb[0] | argb[1] | argb[2] | argb[3], 0u);
    GrDevicePresent(device);
}

TEST_F(GrDevTest, FrameTimeSmoothing) {
    // Ten frames of 16 ms: the results start near 30 ms and approach 16 ms;
    // what they over-report is carried, and a long frame pays it back, so
    // the results add up to the true elapsed time.
    float sum = 0;
    float result = 0;
    for (int i = 0; i < 10; ++i) {
        result = GrDeviceSmoothFrameTime(0.016f);
        // SetUp resets the smoothing, so the first result depends on its start state and not on
        // frames of an earlier test.
        if (i == 0) {
            EXPECT_NEAR(result, 0.03f, 0.002f);
        }
        sum += result;
    }
    EXPECT_NEAR(result, 0.016f, 0.0015f);
    // Ten frames of 16 ms are 0.16 s, and the smoothed times claim more than that so far.
    EXPECT_GT(sum, 0.16f);
    sum += GrDeviceSmoothFrameTime(0.3f);  // 0.3 s plus the (negative) remainder
    // 10 * 0.016 + 0.3 = 0.46, the true total: the long frame comes out shorter by just what was
    // reported too much.
    EXPECT_NEAR(sum, 0.46f, 1e-5f);
    EXPECT_FLOAT_EQ(GrDeviceSmoothFrameTime(0.3f), 0.3f);  // the remainder became 0
}

// [SECTION] Frame counters

TEST_F(GrDevTest, CountersOverTheOneSecondWindow) {
    // Read before the first frame ends, so the window is empty and the average would divide by 0
    // frames.
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_DRAW_CALLS, GR_PERIOD_LIFETIME), 0u);
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_DRAW_CALLS, GR_PERIOD_LAST_SECOND), 0u);
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_DRAW_CALLS, GR_PERIOD_AVG_FRAME), 0u);  // no frame yet, no division
    GrPerfAddCounter(GR_COUNTER_DRAW_CALLS, 4);
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_DRAW_CALLS, GR_PERIOD_IMMEDIATE), 4u);
    s_ms += 16;
    // Closes the frame: the running count moves into the finished frame and starts again at 0.
    GrPerfFrameEnd();
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_DRAW_CALLS, GR_PERIOD_AVG_FRAME), 4u);
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_DRAW_CALLS, GR_PERIOD_IMMEDIATE), 0u);

    // Two seconds at 60 frames per second, 5 draw calls each.
    GrPerfReset();
    // The time is worked out from the frame number, so the rounding of 16.67 ms does not add up.
    // Frame 120 ends at exactly 3000.
    for (u32 frame = 1; frame <= 120; ++frame) {
        DdiPerfAddCounter(GR_COUNTER_DRAW_CALLS, 5);
        s_ms = 1000 + frame * 1000 / 60;
        GrPerfFrameEnd();
    }
    // 60 frames of 5 calls are 300. The tolerance of 10 allows for two frames at the edges of the
    // window.
    EXPECT_NEAR(double(GrPerfGetCounter(GR_COUNTER_DRAW_CALLS, GR_PERIOD_LAST_SECOND)), 300, 10);
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_DRAW_CALLS, GR_PERIOD_AVG_FRAME), 5u);
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_DRAW_CALLS, GR_PERIOD_LAST_FRAME), 5u);
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_DRAW_CALLS, GR_PERIOD_LIFETIME), 600u);
    EXPECT_EQ(GrPerfGetCounter(GR_COUNTER_FRAMES, GR_PERIOD_LIFETIME), 120u);
    EXPECT_LE(GrPerfGetFrameRecordCount(), 62u);  // about a second of snapshots, not all 121

    // Drivers may add to the draw counters but not to the frame count, which the core keeps
    // itself.
    EXPECT_ENGINE_ASSERT(DdiPerfAddCounter(GR_COUNTER_FRAMES, 1), "No valid case for switch variable 'counter'");
    EXPECT_ENGINE_ASSERT(GrPerfGetCounter(GR_COUNTERS, 0), "counter < GR_COUNTERS");
}

// Writes each drawing call as a line of text, so a test can compare what was drawn and in which
// order.
class CRecordingCanvas : public IGrTaskCanvas {
public:
    // With a margin of 8 on both sides the timeline runs from 8 to 208.
    u32 GetWidth() override { return 216; }
    u32 GetFontHeight() override { return 10; }
    void Begin() override { lines.push_back("begin"); }
    void DrawRect(float x0, float y0, float x1, float y1, u32 color, bool) override {
        char text[96];
        std::snprintf(text, sizeof(text), "rect %g,%g %g,%g %08x", x0, y0, x1, y1, color);
        lines.push_back(text);
    }
    void DrawText(float x, float y, const wchar* text, u32) override {
        std::string narrow;
        // Narrows each character to one byte, which is enough for the plain ASCII names used here.
        for (; *text; ++text)
            narrow += char(*text);
        char line[96];
        std::snprintf(line, sizeof(line), "text %g,%g %s", x, y, narrow.c_str());
        lines.push_back(line);
    }
    void End() override { lines.push_back("end"); }
    std::vector<std::string> lines;
};

TEST_F(GrDevTest, TaskTimelineIsInertUntilDrawn) {
    GrPerfTasksReset();
    const u32 color = 0xff00ff00;
    static const char outer[] = "outer";
    static const char inner[] = "inner";
    // Beginning a task succeeds before the timeline is enabled but records nothing, as the count
    // of 0 shows.
    EXPECT_TRUE(GrPerfTaskBegin(outer, &color));
    EXPECT_EQ(GrPerfGetTaskCount(), 0u);
    CRecordingCanvas canvas;
    GrPerfDrawTasks(&canvas);  // enables; an empty window draws only the frame
    EXPECT_EQ(canvas.lines, (std::vector<std::string>{"begin", "rect 8,8 208,40 ff808080", "end"}));
    GrPerfTaskBegin(outer, &color);
    GrPerfTaskBegin(inner, &color);
    // An unknown name must not close the innermost open task, or the two ends below would no
    // longer match.
    GrPerfTaskEnd("not a task");  // changes nothing
    GrPerfTaskEnd(inner);
    GrPerfTaskEnd(outer);
    EXPECT_EQ(GrPerfGetTaskCount(), 2u);
    canvas.lines.clear();
    GrPerfDrawTasks(&canvas);
    // Begin, the frame, a bar and a label for each of the two tasks, and end.
    ASSERT_EQ(canvas.lines.size(), 7u);
    EXPECT_EQ(canvas.lines[3].rfind("text 8,50 outer (", 0), 0u);
    // The nested task is indented by 4 and stands one font height lower than the outer one.
    EXPECT_EQ(canvas.lines[5].rfind("text 12,60 inner (", 0), 0u);
    // Drawing also empties the list, so the next frame starts without tasks.
    EXPECT_EQ(GrPerfGetTaskCount(), 0u);
    // The tasks are left open on purpose, as it is the number begun that counts. One less than the
    // maximum is accepted and the next begin trips the check.
    for (u32 i = 0; i < MAX_TASKS_PER_FRAME - 1; ++i)
        GrPerfTaskBegin(outer, &color);
    EXPECT_ENGINE_ASSERT(GrPerfTaskBegin(outer, &color), "m_taskCount < MAX_TASKS_PER_FRAME");
    // Clears the open tasks away, since the timeline is shared and not part of the fixture.
    GrPerfTasksReset();
}

}  // namespace

// Up-calls 14 and 15: vertex depths against a plane and a plain conversion.
TEST(GrDevUpcalls, VertexDepthsAndConversionAreInTheTable) {
    const DdiCallbackTable* table = GrDdiGetCallbackTable();
    // The entries are called directly below, so a missing one has to stop the test here.
    ASSERT_TRUE(table->DdiFvfComputeVertexDepths);
    ASSERT_TRUE(table->DdiFvfConvert);
    const float positions[3][3] = {{0, 0, 1}, {0, 0, 2}, {1, 1, 5}};
    // The plane turns a point into 2z - 1, so the z values 1, 2 and 5 give 1, 3 and 9. In the
    // third point x and y are not 0 and must not count.
    const float planes[1][4] = {{0, 0, 2, -1}};
    float depths[3] = {};
    table->DdiFvfComputeVertexDepths(depths, positions, GR_FVF_POSITION, 3, planes);
    EXPECT_EQ(depths[0], 1.0f);
    EXPECT_EQ(depths[1], 3.0f);
    EXPECT_EQ(depths[2], 9.0f);
    float copy[3][3] = {};
    // With the same format on both sides the conversion copies the positions unchanged.
    table->DdiFvfConvert(copy, GR_FVF_POSITION, positions, GR_FVF_POSITION, 3, nullptr);
    EXPECT_EQ(copy[2][2], 5.0f);
    EXPECT_EQ(copy[1][2], 2.0f);
}

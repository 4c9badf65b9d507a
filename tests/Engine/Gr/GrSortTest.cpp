// Cameras, render calls, sort groups and draw batches on the recording
// driver: the exact records a frame writes, the group orders, barriers and
// passes, split renders, and the quicksort's order and determinism.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrModelScene.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrSort.h"
#include "GrSceneTestUtil.h"

using namespace GrTest;

namespace {

class GrSortTest : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        m_area = Keep(GrAreaCreate());
        m_camera = Keep(GrCameraCreate());
        GrCameraSetArea(m_camera, m_area);
        GrCameraSetFrustum(m_camera);
        GrDeviceFlush(m_device);
        Ddi().traceDrawDetail = true;
    }
    RecordingDdi& Ddi() { return RecordingDdi::For(GR_DDI_BUILTIN); }
    // A box at depth z in the camera's area.
    HGrModel Box(float z, HGrMaterial material, float x = 0) {
        HGrModel model = Keep(GrBuildBox({x - 1, -1, z - 1}, {x + 1, 1, z + 1}, material));
        GrModelSetArea(model, m_area);
        return model;
    }
    // The trace lines of the batches (from the first command 13 on, without the flush's own lines).
    std::vector<std::string> Batches() {
        std::vector<std::string> out;
        bool on = false;
        for (const std::string& line : Ddi().Trace()) {
            if (line.find("SET_INSTANCING") != std::string::npos)
                on = true;
            if (on && (line.rfind("  SET_INSTANCING", 0) == 0 || line.rfind("  DRAW_BATCH", 0) == 0 ||
                       line.rfind("    ", 0) == 0))
                out.push_back(line);
        }
        return out;
    }
    std::vector<u32> DrawnModels() {
        std::vector<u32> out;
        for (const std::string& line : Batches()) {
            const auto at = line.find(" model=");
            if (at != std::string::npos)
                out.push_back(u32(std::stoul(line.substr(at + 7))));
        }
        return out;
    }
    u32 Id(HGrModel model) { return u32(IGrModelFromHandle(model)->m_id); }
    HGrArea m_area = nullptr;
    HGrCamera m_camera = nullptr;
};

TEST_F(GrSortTest, ThreeDrawsOfOneStateGroupShareOneBatchAndBarrier) {
    HGrMaterial mat = Material(2, 7, 0x40, 0, 9);
    HGrModel a = Box(30, mat), b = Box(20, mat), c = Box(40, mat);
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    const u32 total = sizeof(DdiCmdDrawBatch) + sizeof(DdiCmdSetShader) + sizeof(DdiCmdSetCollage) +
                      3 * sizeof(DdiCmdDraw);
    EXPECT_EQ(total, 240u);
    const std::vector<std::string> batches = Batches();
    ASSERT_EQ(batches.size(), 7u) << Ddi().TraceText();
    EXPECT_EQ(batches[0], "  SET_INSTANCING allowed=4096 -> 0");
    EXPECT_EQ(batches[1], "  DRAW_BATCH ambient=0x00000000 total=240");
    EXPECT_EQ(batches[2], "    SET_SHADER shader=7 flags=0x0");
    EXPECT_EQ(batches[3], "    SET_COLLAGE collage=9");
    const u32 frustum = u32(IGrCameraFromHandle(m_camera)->m_frustum->m_id);
    for (u32 i = 0; i < 3; ++i) {
        const std::string& draw = batches[4 + i];
        EXPECT_NE(draw.find("DRAW_GEOSET"), std::string::npos);
        EXPECT_NE(draw.find(" frustum=" + std::to_string(frustum) + " flags=0x40 color=0xffffffff barrier=1 lights=0x0 pass=0"),
                  std::string::npos)
            << draw;
    }
    // State order: equal keys up to the geoset id (each box has its own geoset).
    std::vector<u32> drawn = DrawnModels();
    EXPECT_EQ(drawn.size(), 3u);
    EXPECT_TRUE(Ddi().Violations().empty());
    // The models keep the camera's frustum.
    EXPECT_EQ(IGrModelFromHandle(a)->m_frustum, IGrCameraFromHandle(m_camera)->m_frustum);
    (void)b;
    (void)c;
}

// Without a light search every draw's light mask is cleared, also one left
// over from an earlier render, and one batch takes every draw; the same
// draws with a search that finds nothing are drawn alike.
TEST_F(GrSortTest, DrawsWithoutALightSearchAreUnlitInOneBatch) {
    HGrMaterial lit = Material(2, 7, 0, GR_SHADER_FLAG_LIGHTS_0, 9), unlit = Material(2, 8, 0, 0, 9);
    std::vector<HGrModel> models;
    for (u32 i = 0; i < 6; ++i)
        models.push_back(Box(20.0f + float(i), i % 2 ? lit : unlit, float(i)));
    std::vector<std::vector<std::string>> runs;
    for (const bool search : {false, true}) {
        static u32 s_searches = 0;
        GrSortLighting lighting{};
        lighting.search = [](u32, CRefObject*, CRefObject*, const GrBound&, bool, u32* mask, u32*, bool*) {
            ++s_searches;
            *mask = 0;
            return true;
        };
        GrSortSetLighting(search ? &lighting : nullptr);
        for (HGrModel m : models)
            IGrModelFromHandle(m)->Submodel(0).lightMask = 0xA5;
        s_searches = 0;
        Ddi().ClearTrace();
        GrDeviceRenderFromCamera(m_device, m_camera, 0);
        for (HGrModel m : models)
            EXPECT_EQ(IGrModelFromHandle(m)->Submodel(0).lightMask, 0u) << search;
        EXPECT_EQ(s_searches, search ? 3u : 0u);
        runs.push_back(Batches());
    }
    GrSortSetLighting(nullptr);
    u32 draws = 0, batches = 0;
    for (const std::string& line : runs[0]) {
        draws += line.find("DRAW_GEOSET") != std::string::npos;
        batches += line.rfind("  DRAW_BATCH", 0) == 0;
        if (line.find("DRAW_GEOSET") != std::string::npos) {
            EXPECT_NE(line.find(" lights=0x0 "), std::string::npos) << line;
        }
    }
    EXPECT_EQ(draws, 6u);
    EXPECT_EQ(batches, 1u);
    EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(GrSortTest, DepthGroupsGoBackToFrontWithABarrierEach) {
    HGrMaterial mat = Material(6);
    HGrModel nearer = Box(20, mat), farther = Box(60, mat);
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    EXPECT_EQ(DrawnModels(), (std::vector<u32>{Id(farther), Id(nearer)}));
    const std::vector<std::string> b = Batches();
    EXPECT_NE(b[4].find("barrier=1"), std::string::npos);
    EXPECT_NE(b[5].find("barrier=2"), std::string::npos);

    // Transparent effect: group 11 whatever the sort order; order 1 is state-sorted, so one barrier.
    HGrMaterial one = Material(1);
    HGrModel t1 = Box(25, one), t2 = Box(50, one);
    GrModelSetEffect(t1, SHADER_EFFECT_TRANSPARENT);
    GrModelSetEffect(t2, SHADER_EFFECT_TRANSPARENT);
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    EXPECT_EQ(DrawnModels(), (std::vector<u32>{Id(farther), Id(nearer), Id(t2), Id(t1)}));
    const std::vector<std::string> c = Batches();
    EXPECT_NE(c[6].find("barrier=3 lights=0x0 pass=4"), std::string::npos) << c[6];
    EXPECT_NE(c[7].find("barrier=3 lights=0x0 pass=4"), std::string::npos) << c[7];
}

TEST_F(GrSortTest, SeventeenGroupsInOrderAndGroupZeroNeverDrawn) {
    std::vector<HGrModel> models;
    for (u32 order = 0; order < GR_SORTS; ++order)
        models.push_back(Box(20 + float(order), Material(order)));
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    std::vector<u32> expect;
    for (u32 order = 1; order < GR_SORTS; ++order)
        expect.push_back(Id(models[order]));
    EXPECT_EQ(DrawnModels(), expect);
    // One barrier per draw here: each draw changes the sort order.
    u32 barrier = 0;
    for (const std::string& line : Batches()) {
        if (line.find("barrier=") != std::string::npos) {
            EXPECT_NE(line.find("barrier=" + std::to_string(++barrier) + " "), std::string::npos) << line;
        }
    }
    EXPECT_EQ(barrier, 16u);
}

TEST_F(GrSortTest, DepthPrepassForcesPassSixAndKeepsEarlyGroups) {
    HGrModel early = Box(20, Material(2));
    Box(30, Material(3));
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, GR_RENDER_DEPTH_PREPASS);
    EXPECT_EQ(DrawnModels(), (std::vector<u32>{Id(early)}));
    EXPECT_NE(Batches()[4].find("lights=0x0 pass=6"), std::string::npos);
}

class DebugModeStub : public CRefObject {};

// A debug render mode draws the colour pass with the material it substitutes
// (given the submodel's sort order); depth passes keep the submodel's own.
TEST_F(GrSortTest, ADebugModeSubstitutesTheMaterialOfTheColourPassOnly) {
    Box(30, Material(2, 7, 0x40, 0, 9));
    const GrServices saved = GrServicesGet();
    GrServices services = saved;
    services.debugCreate = [](u32 mode) -> CRefObject* {
        if (mode < 2)
            return nullptr;
        auto* debug = new DebugModeStub;
        debug->AddRef();
        return debug;
    };
    services.debugSubstituteMaterial = [](CRefObject*, u32 sortOrder, u32* shaderId, u32* shaderFlags,
                                          u32* collageId, u32* materialFlags) {
        *shaderId = 40 + sortOrder;
        *shaderFlags = 0x10;
        *collageId = 11;
        *materialFlags |= 0x8;
    };
    GrServicesSet(&services);
    GrDeviceSetDebugMode(m_device, 2);
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    std::vector<std::string> batches = Batches();
    ASSERT_EQ(batches.size(), 5u) << Ddi().TraceText();
    EXPECT_EQ(batches[2], "    SET_SHADER shader=42 flags=0x10");
    EXPECT_EQ(batches[3], "    SET_COLLAGE collage=11");
    EXPECT_NE(batches[4].find(" flags=0x48 "), std::string::npos) << batches[4];

    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, GR_RENDER_DEPTH_PREPASS);
    batches = Batches();
    ASSERT_EQ(batches.size(), 5u) << Ddi().TraceText();
    EXPECT_EQ(batches[2], "    SET_SHADER shader=7 flags=0x0");
    EXPECT_EQ(batches[3], "    SET_COLLAGE collage=9");

    GrDeviceSetDebugMode(m_device, 0);
    GrServicesSet(&saved);
}

TEST_F(GrSortTest, SplitRenderWritesTheSetAboveFirstUnlessSwapped) {
    HGrMaterial low = Material(3), high = Material(8), five = Material(5);
    HGrModel above = Keep(GrBuildBox({-1, -1, 1}, {1, 1, 3}, low));
    HGrModel below = Keep(GrBuildBox({-1, -1, -3}, {1, 1, -1}, low));
    HGrModel straddleLow = Keep(GrBuildBox({-1, -1, -1}, {1, 1, 1}, low));
    HGrModel straddleHigh = Keep(GrBuildBox({-1, -1, -1}, {1, 1, 1}, high));
    HGrModel aboveFive = Keep(GrBuildBox({-1, -1, 1}, {1, 1, 3}, five));
    for (HGrModel m : {above, below, straddleLow, straddleHigh, aboveFive}) {
        GrModelSetArea(m, m_area);
        GrTransformIdentity(GR_TRANSFORM_WORLD);
        GrTransformTranslate(GR_TRANSFORM_WORLD, {0, 0, 0});
    }
    // Look along +y from below, so that every box is in view.
    GrTransformIdentity(GR_TRANSFORM_VIEW);
    GrTransformLookAt(GR_TRANSFORM_VIEW, {0, -30, 0}, {0, 0, 0}, {0, 0, 1});
    GrCameraSetFrustum(m_camera);
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, GR_RENDER_SPLIT);
    // Set 1 first: above (3), straddling low (3), then the order-5 and order-8 ones go second.
    std::vector<u32> drawn = DrawnModels();
    ASSERT_EQ(drawn.size(), 5u);
    std::vector<u32> first(drawn.begin(), drawn.begin() + 2), second(drawn.begin() + 2, drawn.end());
    std::sort(first.begin(), first.end());
    std::vector<u32> expectFirst = {Id(above), Id(straddleLow)};
    std::sort(expectFirst.begin(), expectFirst.end());
    EXPECT_EQ(first, expectFirst);
    EXPECT_EQ(second, (std::vector<u32>{Id(below), Id(aboveFive), Id(straddleHigh)}));

    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, GR_RENDER_SPLIT | GR_RENDER_SPLIT_SWAP);
    drawn = DrawnModels();
    ASSERT_EQ(drawn.size(), 5u);
    first.assign(drawn.begin(), drawn.begin() + 2);
    std::sort(first.begin(), first.end());
    expectFirst = {Id(below), Id(straddleLow)};
    std::sort(expectFirst.begin(), expectFirst.end());
    EXPECT_EQ(first, expectFirst);
    EXPECT_EQ(std::vector<u32>(drawn.begin() + 2, drawn.end()),
              (std::vector<u32>{Id(above), Id(aboveFive), Id(straddleHigh)}));
}

TEST_F(GrSortTest, FogToggleAndRenderModelsLeaveTheSubFrameOpen) {
    HGrModel model = Box(30, Material(1));
    GrModelCaptureFrustum(model);
    Ddi().ClearTrace();
    GrDeviceRenderModels(m_device, 1, &model, 0);
    EXPECT_TRUE(Ddi().Trace().empty());  // waiting in the render queue
    EXPECT_TRUE(IGrDeviceFromHandle(m_device)->InSubFrame());
    GrDeviceFlush(m_device);
    EXPECT_EQ(DrawnModels(), (std::vector<u32>{Id(model)}));
    EXPECT_EQ(IGrSortGetPendingCount(), 0u);
}

TEST_F(GrSortTest, ModelsClosedBeforeTheFlushLiveUntilTheirRecordsAreSent) {
    HGrModel model = Keep(GrBuildBox({-1, -1, 29}, {1, 1, 31}, Material(1)));
    const float value[4] = {1, 2, 3, 4};
    GrModelSetMaterialConstant(model, 5, value);
    GrModelCaptureFrustum(model);
    const u32 id = Id(model);
    GrDeviceRenderModels(m_device, 1, &model, 0);
    m_handles.erase(std::find(m_handles.begin(), m_handles.end(), model));
    HandleClose(model);
    EXPECT_TRUE(IdMgrIsValid(DDI_ID_MODEL, id));  // the queued frame keeps it
    EXPECT_EQ(IGrSortGetPendingCount(), 1u);
    Ddi().ClearTrace();
    GrDeviceFlush(m_device);
    EXPECT_EQ(DrawnModels(), (std::vector<u32>{id}));
    EXPECT_EQ(IGrSortGetPendingCount(), 0u);
    EXPECT_FALSE(IdMgrIsValid(DDI_ID_MODEL, id));
}

// A render from a thread that may not drive the devices queues its draws and
// the flush is refused: the records wait for the driving thread, and what
// they name (the models, and through them their sets and frusta) stays alive
// until they are sent, also when the script lets it all go first. Each case
// lets go of another set of objects.
TEST_F(GrSortTest, DrawsWhoseFlushWasRefusedKeepWhatTheyNameUntilSent) {
    struct Case {
        const char* what;
        bool closeModel, closeCamera;
    } cases[] = {{"model", true, false}, {"camera and area", false, true}, {"all", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HGrArea area = GrAreaCreate();
        HGrCamera camera = GrCameraCreate();
        GrCameraSetArea(camera, area);
        GrCameraSetFrustum(camera);
        HGrModel model = GrBuildBox({-1, -1, 29}, {1, 1, 31}, Material(1));
        GrModelSetArea(model, area);
        const u32 id = Id(model);
        const i32 frustum = IGrCameraFromHandle(camera)->m_frustum->m_id;
        GrDeviceFlush(m_device);
        Ddi().ClearTrace();
        std::thread([&] { GrDeviceRenderFromCamera(m_device, camera, 0); }).join();
        EXPECT_TRUE(Ddi().Trace().empty()) << "refused there";
        if (c.closeModel)
            HandleClose(model);
        if (c.closeCamera) {
            HandleClose(camera);
            HandleClose(area);
        }
        EXPECT_TRUE(IdMgrIsValid(DDI_ID_MODEL, id));
        EXPECT_TRUE(IdMgrIsValid(DDI_ID_FRUSTUM, u32(frustum)));
        GrDeviceFlush(m_device);
        EXPECT_EQ(DrawnModels(), (std::vector<u32>{id}));
        EXPECT_TRUE(Ddi().Violations().empty()) << Ddi().TraceText();
        // Sent: what was let go goes now.
        EXPECT_EQ(IdMgrIsValid(DDI_ID_MODEL, id), !c.closeModel);
        if (!c.closeModel)
            HandleClose(model);
        if (!c.closeCamera) {
            HandleClose(camera);
            HandleClose(area);
        }
        GrDevicePresent(m_device);
    }
}

// -- Sorting ------------------------------------------------------------------------

TEST_F(GrSortTest, QuicksortOrdersEveryKeyAndIsDeterministic) {
    std::mt19937 random(12345);
    std::vector<GrSubmodel> items(2000);
    for (GrSubmodel& s : items) {
        s.sortPriority = i32(random() % 3) - 1;
        s.shaderId = random() % 4;
        s.effect = random() % 2;
        s.collageId = random() % 3;
        s.frustumId = i32(random() % 2);
        s.geosetId = i32(random() % 5) - 1;
        s.depth = float(random() % 100) / 100.0f;
    }
    items[0].sortPriority = INT_MIN;
    items[1].sortPriority = INT_MAX;
    items[2].sortPriority = INT_MIN + 1;
    for (u32 type = 1; type <= 2; ++type) {
        std::vector<GrSubmodel*> run1, run2;
        for (GrSubmodel& s : items)
            run1.push_back(&s);
        run2 = run1;
        IGrSortGroup(run1.data(), u32(run1.size()), type);
        IGrSortGroup(run2.data(), u32(run2.size()), type);
        EXPECT_EQ(run1, run2);
        auto compare = type == 1 ? IGrSortCompareState : IGrSortCompareDepth;
        for (size_t i = 1; i < run1.size(); ++i)
            ASSERT_LE(compare(run1[i - 1], run1[i]), 0) << i;
        EXPECT_EQ(run1.front()->sortPriority, INT_MIN);
        EXPECT_EQ(run1[1]->sortPriority, INT_MIN + 1);
        EXPECT_EQ(run1.back()->sortPriority, INT_MAX);
    }
    // Sorted and reversed inputs (the pivot's worst cases for other schemes) stay within the range stack.
    std::vector<GrSubmodel*> ordered;
    for (GrSubmodel& s : items)
        ordered.push_back(&s);
    IGrSortGroup(ordered.data(), u32(ordered.size()), 2);
    std::reverse(ordered.begin(), ordered.end());
    IGrSortGroup(ordered.data(), u32(ordered.size()), 2);
    for (size_t i = 1; i < ordered.size(); ++i)
        ASSERT_LE(IGrSortCompareDepth(ordered[i - 1], ordered[i]), 0);
    EXPECT_ENGINE_ASSERT(IGrSortGroup(ordered.data(), 2, 0), "No valid case for switch variable");
}

// The keys the state sort computes once per item order every pair as the
// three-way comparison does: a table over extreme values of every key (where
// a subtraction would overflow) and random items.
TEST_F(GrSortTest, StateSortKeysOrderAsTheComparison) {
    const i32 extremes[] = {INT_MIN, INT_MIN + 1, -2, -1, 0, 1, 2, INT_MAX - 1, INT_MAX};
    std::vector<GrSubmodel> items;
    for (u32 field = 0; field < 6; ++field)
        for (i32 v : extremes) {
            GrSubmodel s;
            s.sortPriority = field == 0 ? v : 0;
            s.shaderId = field == 1 ? u32(v) : 0;
            s.effect = field == 2 ? u32(v) : 0;
            s.collageId = field == 3 ? u32(v) : 0;
            s.frustumId = field == 4 ? v : 0;
            s.geosetId = field == 5 ? v : 0;
            items.push_back(s);
        }
    std::mt19937 random(777);
    auto pick = [&]() -> i32 {
        return random() % 2 ? extremes[random() % 9] : i32(random());
    };
    for (u32 i = 0; i < 300; ++i) {
        GrSubmodel s;
        s.sortPriority = pick();
        s.shaderId = u32(pick());
        s.effect = u32(pick());
        s.collageId = u32(pick());
        s.frustumId = pick();
        s.geosetId = pick();
        items.push_back(s);
    }
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (GrSubmodel& a : items)
        for (GrSubmodel& b : items)
            ASSERT_EQ(sign(IGrSortCompareStateKeys(&a, &b)), sign(IGrSortCompareState(&a, &b)))
                << a.sortPriority << " " << a.shaderId << " " << a.geosetId << " vs " << b.sortPriority << " "
                << b.shaderId << " " << b.geosetId;
    // The sort through the keys gives the comparison's order.
    std::vector<GrSubmodel*> run;
    for (GrSubmodel& s : items)
        run.push_back(&s);
    std::shuffle(run.begin(), run.end(), random);
    for (u32 type : {1u, 3u}) {
        IGrSortGroup(run.data(), u32(run.size()), type);
        for (size_t i = 1; i < run.size(); ++i)
            ASSERT_LE(IGrSortCompareState(run[i - 1], run[i]), 0) << i;
    }
}

// The depth order's keys likewise, over extreme depths (both zeros, the
// smallest and largest numbers, infinities, negative values a caller may
// store) with extreme state keys.
TEST_F(GrSortTest, DepthSortKeysOrderAsTheComparison) {
    const i32 extremes[] = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX};
    const float depths[] = {0.0f, -0.0f, 1e-45f, 1.17549435e-38f, 0.0009765625f, 0.5f, 1.0f, 3.4e38f,
                            std::numeric_limits<float>::infinity(), -1e-45f, -0.5f,
                            -std::numeric_limits<float>::infinity()};
    std::vector<GrSubmodel> items(400);
    std::mt19937 random(31337);
    for (size_t i = 0; i < items.size(); ++i) {
        GrSubmodel& s = items[i];
        s.sortPriority = extremes[random() % 6];
        s.depth = i < 12 ? depths[i] : depths[random() % 12];
        s.shaderId = u32(extremes[random() % 6]);
        s.effect = u32(extremes[random() % 6]);
        s.collageId = u32(extremes[random() % 6]);
        s.frustumId = extremes[random() % 6];
        s.geosetId = extremes[random() % 6];
    }
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (GrSubmodel& a : items)
        for (GrSubmodel& b : items)
            ASSERT_EQ(sign(IGrSortCompareDepthKeys(&a, &b)), sign(IGrSortCompareDepth(&a, &b)))
                << a.sortPriority << " " << a.depth << " " << a.shaderId << " vs " << b.sortPriority << " "
                << b.depth << " " << b.shaderId;
    std::vector<GrSubmodel*> run;
    for (GrSubmodel& s : items)
        run.push_back(&s);
    std::shuffle(run.begin(), run.end(), random);
    IGrSortGroup(run.data(), u32(run.size()), 2);
    for (size_t i = 1; i < run.size(); ++i)
        ASSERT_LE(IGrSortCompareDepth(run[i - 1], run[i]), 0) << i;
}

// A NaN depth (a broken bound) in a depth group: the group still sorts, every
// item once, the numbers in the depth order and each NaN before the numbers
// of its priority; with the NaN as the middle item (the pivot) as well. The
// comparison's own quicksort ran past the group's ends here.
TEST_F(GrSortTest, ANanDepthSortsAsTheFarthest) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (u32 count : {3u, 9u, 64u, 501u}) {
        for (u32 nanAt : {0u, count / 2, count - 1}) {
            std::vector<GrSubmodel> items(count);
            for (u32 i = 0; i < count; ++i) {
                items[i].depth = float((i * 37) % 11) / 10.0f;
                items[i].sortPriority = i32(i % 2);
            }
            items[nanAt].depth = nan;
            std::vector<GrSubmodel*> run;
            for (GrSubmodel& s : items)
                run.push_back(&s);
            const std::vector<GrSubmodel*> before = run;
            IGrSortGroup(run.data(), count, 2);
            std::vector<GrSubmodel*> a = run, b = before;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            ASSERT_EQ(a, b) << count << " " << nanAt;
            for (u32 i = 1; i < count; ++i) {
                const GrSubmodel* p = run[i - 1];
                const GrSubmodel* q = run[i];
                ASSERT_LE(p->sortPriority, q->sortPriority) << count << " " << nanAt << " " << i;
                if (p->sortPriority != q->sortPriority)
                    continue;
                ASSERT_FALSE(std::isnan(q->depth) && !std::isnan(p->depth)) << count << " " << nanAt << " " << i;
                if (!std::isnan(p->depth) && !std::isnan(q->depth)) {
                    ASSERT_GE(p->depth, q->depth) << count << " " << nanAt << " " << i;
                }
            }
        }
    }
}

// Groups of many items with few distinct states (sorted by their distinct
// keys) and with more distinct states than that path takes (the quicksort):
// for each count of distinct keys around the limit, random and extreme keys,
// the result is a permutation of the input in the comparison's order.
TEST_F(GrSortTest, GroupsOfFewAndManyStatesSortInTheComparisonsOrder) {
    struct State {
        i32 priority;
        u32 shader, effect, collage;
        i32 frustum, geoset;
    };
    const i32 extremes[] = {INT_MIN, INT_MIN + 1, -2, -1, 0, 1, 2, INT_MAX - 1, INT_MAX};
    std::mt19937 random(4242);
    auto pick = [&]() -> i32 { return random() % 2 ? extremes[random() % 9] : i32(random()); };
    for (u32 distinct : {1u, 2u, 16u, 127u, 128u, 129u, 300u}) {
        std::vector<State> states(distinct);
        for (State& s : states)
            s = {pick(), u32(pick()), u32(pick()), u32(pick()), pick(), pick()};
        // Keys that differ in one field only, at its extremes.
        if (distinct >= 16)
            for (u32 i = 0; i < 9; ++i) {
                states[i] = states[distinct - 1];
                states[i].geoset = extremes[i];
                states[distinct - 1 - i].shader = u32(extremes[i]);
            }
        for (u32 count : {31u, 32u, 33u, 2000u}) {
            std::vector<GrSubmodel> items(count);
            for (u32 i = 0; i < count; ++i) {
                const State& st = states[i < distinct ? i : random() % distinct];
                items[i].sortPriority = st.priority;
                items[i].shaderId = st.shader;
                items[i].effect = st.effect;
                items[i].collageId = st.collage;
                items[i].frustumId = st.frustum;
                items[i].geosetId = st.geoset;
            }
            std::vector<GrSubmodel*> run;
            for (GrSubmodel& s : items)
                run.push_back(&s);
            std::shuffle(run.begin(), run.end(), random);
            const std::vector<GrSubmodel*> before = run;
            for (u32 type : {1u, 3u}) {
                IGrSortGroup(run.data(), u32(run.size()), type);
                for (size_t i = 1; i < run.size(); ++i)
                    ASSERT_LE(IGrSortCompareState(run[i - 1], run[i]), 0) << distinct << " " << count << " " << i;
                std::vector<GrSubmodel*> a = run, b = before;
                std::sort(a.begin(), a.end());
                std::sort(b.begin(), b.end());
                ASSERT_EQ(a, b) << distinct << " " << count;
            }
        }
    }
}

// -- Cameras and areas ----------------------------------------------------------------

TEST_F(GrSortTest, CameraReferencesFilterAndFrozenFrustum) {
    CIGrCamera* cam = IGrCameraFromHandle(m_camera);
    CIGrArea* area = IGrAreaFromHandle(m_area);
    const u32 refs = area->GetRefCount();
    GrCameraSetArea(m_camera, m_area);
    EXPECT_EQ(area->GetRefCount(), refs);
    GrCameraSetFilter(m_camera, ~0u);
    GrCameraSetFilter(m_camera, 0x1FFFFFFF);
    EXPECT_ENGINE_ASSERT(GrCameraSetFilter(m_camera, 0x20000000), "\\(flags == \\(unsigned\\)-1\\)");
    CIGrFrustum* f = cam->m_frustum;
    GrTransformTranslate(GR_TRANSFORM_VIEW, {0, 0, 5});
    EXPECT_EQ(cam->m_frustum, f);
    EXPECT_NE(IGrTransformGetFrustum(), f);
    EXPECT_FALSE(GrCameraIsAbovePlane(m_camera));
    GrTransformIdentity(GR_TRANSFORM_VIEW);
    GrTransformLookAt(GR_TRANSFORM_VIEW, {0, 0, 10}, {0, 0, 0}, {0, 1, 0});
    GrCameraSetFrustum(m_camera);
    EXPECT_TRUE(GrCameraIsAbovePlane(m_camera));

    // The filter: only submodels with a shared caller bit are drawn.
    HGrModel tagged = Box(0, Material(1)), plain = Box(0, Material(1), 0.5f);
    GrModelSetUserFlags(tagged, 0x4);
    GrCameraSetFilter(m_camera, 0x4);
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    EXPECT_EQ(DrawnModels(), (std::vector<u32>{Id(tagged)}));
    (void)plain;

    // Closing the area's handle keeps the area alive for its camera and models.
    HGrArea handle = m_area;
    m_handles.erase(std::find(m_handles.begin(), m_handles.end(), handle));
    HandleClose(handle);
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    EXPECT_EQ(DrawnModels(), (std::vector<u32>{Id(tagged)}));
}

}  // namespace

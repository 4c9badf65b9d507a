// Draw batches on the recording device: item order, runs and passes, the
// states and draws each item issues, instancing, the geoset caches and the
// triangle sort, the shader registry's commands, the draws from caller memory.
//
// [SECTION] Batches, items, geoset caches and the shader registry
// [SECTION] Per-item constants and cached frusta
// [SECTION] Lights, instancing and draws from caller memory
#include <algorithm>
#include <string>
#include <vector>

#include "Dx9DrawSupport.h"
#include "Engine/Gr/Dx9/Dx9ShaderCache.h"
#include "Engine/Gr/Dx9/Dx9ShaderGen.h"
#include "Dx9TestSupport.h"
#include "Port/D3d9/Recording/RecordingDevice.h"
#include "Support/TestSupport.h"

// [SECTION] Batches, items, geoset caches and the shader registry
namespace {

class Dx9DrawTest : public Dx9Fixture {
protected:
    void SetUp() override { Begin(3); }
    void Begin(u32 shaderModel) {
        RecordingSetShaderModel(shaderModel);
        Start(RecordingCreateObject);
        m_device = Create(GR_MODE_WINDOWED);
        ASSERT_TRUE(GrDeviceValidate(m_device));
        m_core.Install();
        m_core.Model(1);
        // Three geosets of one triangle each, at depths 0.1, 0.2, 0.3.
        for (u32 i = 1; i <= 4; ++i)
            m_core.Triangles(i, i, {-1, -1, 0.1f * i, 0, 1, 0.1f * i, 1, -1, 0.1f * i});
        m_core.collages[1] = {};
        Dx9TestShader::Log().clear();
        D3d()->ClearCalls();
    }
    void TearDown() override {
        m_core.Restore();
        Dx9Fixture::TearDown();
        RecordingSetShaderModel(3);
    }
    u32 Run(Dx9BatchWriter& w) { return IDxDdiExecute(ContextId(), w.Bytes(), w.Finish()); }
    // A vertex shader from data (a generated shader's code) whose registers
    // are bound to the given constant tokens; its id (the test fails when
    // the code cannot be made).
    u32 AddDataShader(std::initializer_list<u32> registers, std::initializer_list<u32> constTokens) {
        if (!Context()->shaderCache)
            Context()->shaderCache = IDxShaderCacheCreate(Context()->device);
        TArray<u32> tokens;
        TArray<DxConstBinding> generated;
        EXPECT_TRUE(IDxShaderGenGenerate(&tokens, &generated, 0, DX_FVF_XYZ, 0, nullptr, 20));
        const DxShaderRecord record = {tokens.Count(), tokens.Ptr(), u32(registers.size()), registers.begin(),
                                       u32(constTokens.size()), constTokens.begin()};
        return IDxShaderCacheAddShaderData(Context()->shaderCache, &record);
    }
    static std::string Calls() {
        std::string text = D3d()->CallsText();
        D3d()->ClearCalls();
        return text;
    }
    static std::vector<std::string> Lines(const std::string& text, const char* prefix) {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

    HGrDevice m_device = nullptr;
    Dx9FakeCore m_core;
};

TEST_F(Dx9DrawTest, AnEmptyBatchDrawsNothing) {
    Dx9BatchWriter w;
    EXPECT_EQ(Run(w), u32(DDI_OK));
    EXPECT_TRUE(Lines(Calls(), "Draw").empty());
    EXPECT_EQ(IDxDrawFirstItem(), -1);
}

TEST_F(Dx9DrawTest, PassesRunOverWholeRunsAndATechniqueChangeStartsANewRun) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}, Dx9TestPass{}});
    struct Case {
        u32 techniques[3];
        const char* passes;
        std::vector<u32> order;  // the geometry drawn by each draw, by its first vertex
    };
    const Case cases[] = {
        {{0, 0, 0}, "pass 5.0 t0\npass 5.1 t0\n", {1, 2, 3, 1, 2, 3}},
        {{0, 0, 7}, "pass 5.0 t0\npass 5.1 t0\npass 5.0 t7\npass 5.1 t7\n", {1, 2, 1, 2, 3, 3}},
    };
    for (const Case& c : cases) {
        Dx9TestShader::Log().clear();
        Dx9BatchWriter w;
        w.Material(5).Collage(1);
        for (u32 i = 0; i < 3; ++i)
            w.Geoset(1, i + 1, i + 1).pass = c.techniques[i];
        ASSERT_EQ(Run(w), u32(DDI_OK));
        EXPECT_EQ(Dx9TestShader::Log(), c.passes);
        const std::string calls = Calls();
        const auto draws = Lines(calls, "DrawIndexedPrimitive");
        ASSERT_EQ(draws.size(), c.order.size()) << calls;
        // The second pass tests depth for equality.
        EXPECT_NE(calls.find("SetRenderState(23, 0x3)"), std::string::npos) << calls;
        std::vector<std::string> ranges;
        for (const auto& d : draws)
            ranges.push_back(d.substr(0, d.find(',', d.find(',') + 1)));
        for (size_t k = 0; k < draws.size(); ++k)
            EXPECT_EQ(ranges[k], ranges[std::find(c.order.begin(), c.order.end(), c.order[k]) - c.order.begin()])
                << "draw " << k << " repeats the range of its item\n" << calls;
    }
}

TEST_F(Dx9DrawTest, AlternatingMaterialsApplyOncePerItemAndCountPassesAndDraws) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}});
    new Dx9TestShader(Context(), 6, {Dx9TestPass{}});
    Dx9BatchWriter w;
    for (u32 i = 0; i < 4; ++i) {
        w.Material(i % 2 ? 6 : 5).Collage(1);
        w.Geoset(1, 1, 1);
    }
    ASSERT_EQ(Run(w), u32(DDI_OK));
    EXPECT_EQ(Dx9TestShader::Log(), "pass 5.0 t0\npass 6.0 t0\npass 5.0 t0\npass 6.0 t0\n");
    EXPECT_EQ(Lines(Calls(), "DrawIndexedPrimitive").size(), 4u);
    EXPECT_EQ(m_core.counters[GR_COUNTER_DRAW_CALLS], 4u);
    EXPECT_EQ(m_core.counters[GR_COUNTER_MATERIALS], 4u);
    EXPECT_EQ(m_core.counters[GR_COUNTER_MATERIAL_PASSES], 4u);
}

TEST_F(Dx9DrawTest, ItemsComeOutByGroupThenByTheFirstThreeFormats) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}});
    // Five formats: position; + colour; + one texture set; + normal; + two sets.
    const u32 formats[] = {0x1, 0x11, 0x101, 0x9, 0x301};
    for (u32 f = 0; f < 5; ++f) {
        auto& g = m_core.geometries[10 + f];
        g.fvf = formats[f];
        g.count = 3;
        g.data.assign(3 * 64, 0);
        m_core.geosets[10 + f] = {{0, 1, 2}, 3, 0};
    }
    // Group 1: formats 0 1 2 3 4 0 3; group 2: format 4.
    const u32 order[] = {0, 1, 2, 3, 4, 0, 3};
    Dx9BatchWriter w;
    w.Material(5).Collage(1);
    for (u32 f : order)
        w.Geoset(1, 10 + f, 10 + f).barrier = 1;
    w.Geoset(1, 14, 14).barrier = 2;
    ASSERT_EQ(Run(w), u32(DDI_OK));
    std::vector<u32> got;
    for (i32 i = IDxDrawFirstItem(); i >= 0; i = IDxDrawItems()[size_t(i)].next)
        got.push_back(IDxDrawItems()[size_t(i)].draw->setId - 10);
    EXPECT_EQ(got, (std::vector<u32>{0, 0, 1, 2, 3, 4, 3, 4})) << "chains 0-2 keep their format, chain 3 takes the rest";
}

TEST_F(Dx9DrawTest, AMaterialWithoutPassesIsSkippedAndCommand36SaysSo) {
    new Dx9TestShader(Context(), 5, {});
    new Dx9TestShader(Context(), 6, {Dx9TestPass{}});
    Dx9BatchWriter w;
    w.Material(5).Collage(1);
    w.Geoset(1, 1, 1);
    w.Material(6);
    w.Geoset(1, 2, 2);
    ASSERT_EQ(Run(w), u32(DDI_OK));
    EXPECT_EQ(Lines(Calls(), "DrawIndexedPrimitive").size(), 1u);
    DdiCmdPrepareShader prepare = {{sizeof(DdiCmdPrepareShader), DDI_CMD_PREPARE_SHADER}, 5, 0};
    EXPECT_EQ(IDxDdiExecute(ContextId(), sizeof prepare, &prepare), u32(DDI_NOT_AVAILABLE));
    prepare.shaderId = 6;
    EXPECT_EQ(IDxDdiExecute(ContextId(), sizeof prepare, &prepare), u32(DDI_OK));
    // Release through command 32: the slot empties; an unused id is ignored.
    DdiCmdReleaseId release = {{sizeof(DdiCmdReleaseId), DDI_CMD_RELEASE_ID}, DDI_ID_SHADER, 6};
    EXPECT_EQ(IDxDdiExecute(ContextId(), sizeof release, &release), u32(DDI_OK));
    EXPECT_FALSE(Context()->shaderArray[6]);
    release.id = 4000;
    EXPECT_EQ(IDxDdiExecute(ContextId(), sizeof release, &release), u32(DDI_OK));
    EXPECT_LT(Context()->shaderArray.size(), 4000u);
    // Unknown ids get a stage shader, which has no passes here until the
    // stage shaders are built: command 36 answers 7 for them.
    prepare.shaderId = 9;
    const u32 stage = IDxDdiExecute(ContextId(), sizeof prepare, &prepare);
    EXPECT_TRUE(stage == DDI_OK || stage == DDI_NOT_AVAILABLE);
    EXPECT_TRUE(Context()->shaderArray[9]);
}

TEST_F(Dx9DrawTest, GeosetsUploadOnceAcrossFramesAndAgainAfterRelease) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}});
    auto frame = [&] {
        Dx9BatchWriter w;
        w.Material(5).Collage(1);
        w.Geoset(1, 1, 1);
        EXPECT_EQ(Run(w), u32(DDI_OK));
        GrDevicePresent(m_device);
    };
    frame();
    frame();
    EXPECT_EQ(m_core.resident, (std::vector<std::string>{"5:1", "4:1"}));
    const std::string calls = Calls();
    EXPECT_EQ(Lines(calls, "DrawIndexedPrimitive").size(), 2u);
    EXPECT_EQ(m_core.counters[GR_COUNTER_VERTICES_HARDWARE_TRANSFORM], 6u);
    DdiCmdReleaseId release = {{sizeof(DdiCmdReleaseId), DDI_CMD_RELEASE_ID}, DDI_ID_GEOSET, 1};
    IDxDdiExecute(ContextId(), sizeof release, &release);
    release.type = DDI_ID_GEOMETRY;
    IDxDdiExecute(ContextId(), sizeof release, &release);
    frame();
    EXPECT_EQ(m_core.resident.size(), 4u) << "uploaded again after the release";
}

TEST_F(Dx9DrawTest, ASortedDrawReordersTheGeosetsIndicesFarthestFirst) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}});
    // Three triangles at depths 0.2, 0.9, 0.5 in one geoset.
    m_core.Triangles(7, 7, {0, 0, 0.2f, 1, 0, 0.2f, 0, 1, 0.2f, 0, 0, 0.9f, 1, 0, 0.9f, 0, 1, 0.9f,
                            0, 0, 0.5f, 1, 0, 0.5f, 0, 1, 0.5f});
    Dx9BatchWriter w;
    w.Material(5).Collage(1);
    w.Geoset(1, 7, 7).materialFlags = 0x100000;
    ASSERT_EQ(Run(w), u32(DDI_OK));
    EXPECT_EQ(m_core.geosets[7].indices, (std::vector<u16>{3, 4, 5, 6, 7, 8, 0, 1, 2}));
    EXPECT_TRUE(m_core.resident.empty() || m_core.resident == std::vector<std::string>{"5:7"})
        << "sorted indices are per frame";
    // Equal keys keep their index triples ascending.
    m_core.Triangles(8, 8, {0, 0, 0.5f, 0, 0, 0.5f, 0, 0, 0.5f, 0, 0, 0.5f, 0, 0, 0.5f, 0, 0, 0.5f});
    m_core.geosets[8].indices = {3, 4, 5, 0, 2, 1, 0, 1, 2};
    Dx9BatchWriter v;
    v.Material(5).Collage(1);
    v.Geoset(1, 8, 8).materialFlags = 0x80000;
    ASSERT_EQ(Run(v), u32(DDI_OK));
    EXPECT_EQ(m_core.geosets[8].indices, (std::vector<u16>{0, 1, 2, 0, 2, 1, 3, 4, 5}));
}

TEST_F(Dx9DrawTest, AGeosetWithMoreGroupsThanTheSkinningCapacityIsSkinnedOnTheCpu) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}});
    auto& g = m_core.geometries[9];
    g.fvf = 0x1 | 0x4;  // position and group index
    g.count = 3;
    g.data.assign(3 * 16, 0);
    const u32 capacity = Context()->skinningCapacity;
    ASSERT_GT(capacity, 0u);
    m_core.geosets[9] = {{0, 1, 2}, 3, capacity};
    m_core.Model(1, 0, 0, 0, capacity);
    Dx9BatchWriter w;
    w.Material(5).Collage(1);
    w.Geoset(1, 9, 9);
    ASSERT_EQ(Run(w), u32(DDI_OK));
    EXPECT_EQ(m_core.counters[GR_COUNTER_VERTICES_SOFTWARE_TRANSFORM], 3u);
    EXPECT_EQ(m_core.counters[GR_COUNTER_VERTICES_HARDWARE_TRANSFORM], 0u);
    EXPECT_EQ(m_core.resident, (std::vector<std::string>{"4:9"})) << "the skinned vertices are per frame";
    const std::vector<DxDrawItem>& items = IDxDrawItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].software, 1u);
    EXPECT_EQ(items[0].fvf, u32(D9FVF_XYZ)) << "weights and group indices dropped";
}

TEST_F(Dx9DrawTest, DepthColourWriteBiasAndTextureFactorFollowTheFlags) {
    Dx9TestPass second;
    second.passFlags = 0x8 | 0x40;  // alpha only, no depth write
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}, second});
    Dx9BatchWriter w;
    w.Material(5, 0x4000 | 0x4000000 | 0x80).Collage(1);
    DdiCmdDraw& d = w.Geoset(1, 1, 1);
    d.color = 0x80402010;
    ASSERT_EQ(Run(w), u32(DDI_OK));
    const std::string calls = Calls();
    EXPECT_NE(calls.find("SetRenderState(60, 0x80402010)"), std::string::npos) << calls;
    EXPECT_NE(calls.find("SetRenderState(7, 0x0)"), std::string::npos) << "shader flag 0x80: no depth test\n" << calls;
    EXPECT_NE(calls.find("SetRenderState(168, 0x8)"), std::string::npos) << calls;
    EXPECT_NE(calls.find("SetRenderState(14, 0x0)"), std::string::npos) << calls;
    EXPECT_NE(calls.find("SetRenderState(195, 0xB7800080)"), std::string::npos) << "-1/65535 on pass 1\n" << calls;
    // The same batch again: the cached states are not set again.
    Dx9BatchWriter again;
    again.Material(5, 0x4000 | 0x4000000 | 0x80).Collage(1);
    again.Geoset(1, 1, 1).color = 0x80402010;
    ASSERT_EQ(Run(again), u32(DDI_OK));
    const std::string second_calls = Calls();
    EXPECT_EQ(second_calls.find("SetRenderState(60,"), std::string::npos) << second_calls;
    EXPECT_EQ(second_calls.find("SetRenderState(7,"), std::string::npos) << second_calls;
}

// Each item's model transforms are asked for once per batch, before its
// draws, whatever the passes of its material; every pass draws with them.
TEST_F(Dx9DrawTest, ModelTransformsAreAskedForOncePerItemOfABatch) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}, Dx9TestPass{}});
    for (u32 m = 1; m <= 3; ++m)
        m_core.Model(m, float(m), 0, 0, m == 3 ? 2 : 1);
    Dx9BatchWriter w;
    w.Material(5).Collage(1);
    for (u32 m = 1; m <= 3; ++m)
        w.Geoset(m, 1, 1).materialFlags = DX_DRAW_NO_INSTANCING;
    m_core.transformFetches = 0;
    Calls();
    ASSERT_EQ(Run(w), u32(DDI_OK));
    EXPECT_EQ(Lines(Calls(), "DrawIndexedPrimitive").size(), 6u) << "three items, two passes";
    EXPECT_EQ(m_core.transformFetches, 3u);
    const std::vector<DxDrawItem>& items = IDxDrawItems();
    ASSERT_EQ(items.size(), 3u);
    for (const DxDrawItem& item : items) {
        const u32 model = item.draw->modelId;
        EXPECT_EQ(item.groups, model == 3 ? 2u : 1u);
        ASSERT_EQ(item.transforms, m_core.transforms[model].data());
        EXPECT_EQ(DxTransformRows(item.transforms, 0)[3], float(model)) << "the model's x translation";
        EXPECT_EQ(std::memcmp(item.world, item.transforms, sizeof item.world), 0) << "the first transform's rows";
    }
}

// Within a run of a material's pass, a draw asking for the vertex shader of
// the draw before it takes that one without looking it up; other flags look
// it up again, and so does every new pass.
TEST_F(Dx9DrawTest, ARunLooksUpItsVertexShaderOnlyWhenTheDrawDiffers) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}, Dx9TestPass{}});
    for (u32 m = 1; m <= 3; ++m)
        m_core.Model(m, float(m), 0, 0);
    Dx9BatchWriter w;
    w.Material(5).Collage(1);
    for (u32 m = 1; m <= 3; ++m)
        w.Geoset(m, 1, 1).materialFlags = DX_DRAW_NO_INSTANCING | (m == 3 ? 0x8u : 0u);
    Dx9TestShader::InfoRequests() = 0;
    Calls();
    ASSERT_EQ(Run(w), u32(DDI_OK));
    const std::string calls = Calls();
    EXPECT_EQ(Lines(calls, "DrawIndexedPrimitive").size(), 6u) << calls;
    EXPECT_EQ(Dx9TestShader::InfoRequests(), 4u) << "items 1 and 3 of each pass";
    EXPECT_EQ(Lines(calls, "SetVertexShader(").size(), 5u) << "each pass: one shader, then the third item's; "
                                                              "none at the batch's end\n" << calls;
    // The same batch again starts with a look-up.
    Dx9TestShader::InfoRequests() = 0;
    ASSERT_EQ(Run(w), u32(DDI_OK));
    EXPECT_EQ(Dx9TestShader::InfoRequests(), 4u);
}

// A draw after one that drew from the geoset caches takes that one's buffers
// only when it asks for the same geoset and geometry and is not sorted: what
// the caches would have given it, counted the same way.
TEST_F(Dx9DrawTest, ADrawRepeatingTheGeosetBeforeTakesItsBuffersOnlyWhenTheCachesWould) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}});
    struct Case {
        u32 firstFlags, set, geometry, flags;
        const char* what;
    };
    const Case cases[] = {
        {0, 1, 1, 0, "the same geoset"},
        {0, 1, 2, 0, "the same indices over other vertices"},
        {0, 2, 1, 0, "other indices over the same vertices"},
        {0, 1, 1, 0x100000, "the same geoset sorted"},
        {0x100000, 1, 1, 0, "after a sorted draw of it"},
        {0, 1, 1, 0x80000, "the same geoset sorted the other way"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dx9BatchWriter w;
        w.Material(5).Collage(1);
        w.Geoset(1, 1, 1).materialFlags = DX_DRAW_NO_INSTANCING | c.firstFlags;
        w.Geoset(1, c.set, c.geometry).materialFlags = DX_DRAW_NO_INSTANCING | c.flags;
        m_core.counters.clear();
        ASSERT_EQ(Run(w), u32(DDI_OK));
        const std::vector<DxDrawItem>& items = IDxDrawItems();
        ASSERT_EQ(items.size(), 2u);
        const DxDrawItem& first = items[0];
        const DxDrawItem& second = items[1];
        ASSERT_TRUE(second.vertex && second.index);
        EXPECT_EQ(second.vertex, Context()->geosetVb[c.geometry].vertex);
        EXPECT_EQ(second.vertex == first.vertex, c.geometry == 1);
        EXPECT_EQ(second.vertexCount, 3u);
        EXPECT_EQ(second.fvf, first.fvf);
        EXPECT_EQ(second.software, 0u);
        if (c.flags & 0x380000) {
            EXPECT_NE(second.index, first.index) << "sorted indices are the draw's own";
            EXPECT_EQ(Context()->geosetIb[1].index, nullptr);
        } else {
            EXPECT_EQ(second.index, Context()->geosetIb[c.set].index);
            EXPECT_EQ(second.index == first.index, c.set == 1 && !c.firstFlags);
        }
        EXPECT_EQ(m_core.counters[GR_COUNTER_VERTICES_HARDWARE_TRANSFORM], 6u) << "both draws' vertices";
        const std::string calls = Calls();
        ASSERT_EQ(Lines(calls, "DrawIndexedPrimitive").size(), 2u) << calls;
        GrDevicePresent(m_device);
    }
}

// Inside a pass, a draw whose vertex shader inputs equal the draw before's
// skips the shader step; any input that chooses another shader (the draw
// flags the generator reads, the haze switch, the vertex format, the light
// counts) takes it again.
TEST_F(Dx9DrawTest, ADrawKeepsTheVertexShaderOfTheDrawBeforeOnlyForTheSameInputs) {
    Dx9TestPass lit;
    lit.genFlags = 0x1;
    new Dx9TestShader(Context(), 5, {lit});
    for (u32 slot : {2u, 6u}) {
        DdiCmdSetLight light = {};
        light.hdr = {sizeof light, DDI_CMD_SET_LIGHT};
        light.slot = slot;
        light.type = DX_LIGHT_DIRECTIONAL;
        light.position[1] = 1;
        light.farDistance = 100;
        ASSERT_EQ(IDxDdiExecute(ContextId(), sizeof light, &light), u32(DDI_OK));
    }
    auto& g = m_core.geometries[20];
    g.fvf = 0x1 | 0x8;  // position and normal
    g.count = 3;
    g.data.assign(3 * 24, 0);
    m_core.geosets[20] = {{0, 1, 2}, 3, 0};
    m_core.Model(2, 5, 0, 0);
    struct Case {
        u32 flags, geometry, lightMask, haze;
        bool lookUp;
        const char* what;
    };
    const u32 one = 1u << 2, two = (1u << 2) | (1u << 6);
    const Case cases[] = {
        {0, 20, one, 0, false, "the same inputs, another model and colour"},
        {0x40000000, 20, one, 0, false, "a flag the shader does not read"},
        {0x8, 20, one, 0, true, "draw flag 0x8"},
        {0x2, 20, one, 0, true, "draw flag 0x2"},
        {0x4, 20, one, 0, true, "draw flag 0x4"},
        {0x20000, 20, one, 0, true, "draw flag 0x20000"},
        {0x1000, 20, one, 1, true, "no haze with haze on"},
        {0, 1, one, 0, true, "another vertex format"},
        {0, 20, two, 0, true, "two lights"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context()->hazeMode = c.haze;
        Dx9BatchWriter w;
        w.Material(5, 0x20000).Collage(1);
        DdiCmdDraw& a = w.Geoset(1, 20, 20);
        a.materialFlags = DX_DRAW_NO_INSTANCING;
        a.lightMask = one;
        DdiCmdDraw& b = w.Geoset(2, 20, c.geometry);
        b.materialFlags = DX_DRAW_NO_INSTANCING | c.flags;
        b.lightMask = c.lightMask;
        b.color = 0xFF00FF00;
        Calls();
        Dx9TestShader::InfoRequests() = 0;
        ASSERT_EQ(Run(w), u32(DDI_OK));
        const std::string calls = Calls();
        EXPECT_EQ(Lines(calls, "DrawIndexedPrimitive").size(), 2u) << calls;
        EXPECT_EQ(Dx9TestShader::InfoRequests(), c.lookUp ? 2u : 1u);
        const auto set = Lines(calls, "SetVertexShader(");
        ASSERT_EQ(set.size(), c.lookUp ? 3u : 2u) << "the shaders and the batch's end\n" << calls;
        if (c.lookUp) {
            EXPECT_NE(set[0], set[1]) << "another shader for the second draw";
        }
        // The second draw's own world still reaches the shader.
        const u32* r = Context()->draw.vsConstants;
        ASSERT_NE(r[5], 0xFFFFFFFFu);
        float m[16];
        D3d()->GetVertexShaderConstantF(r[5] & 0xFFFF, m, 4);
        EXPECT_EQ(m[3], 5.0f) << "model 2's x translation";
        GrDevicePresent(m_device);
    }
    Context()->hazeMode = 0;
}

// Draws of one run with the same flags, lights and vertex format keep the
// states of the draw before, but each still sets its own colour (only when it
// changes) and its own world, and draws its own range of the buffers.
TEST_F(Dx9DrawTest, ADrawKeepingTheStatesOfTheDrawBeforeStillSetsItsColourWorldAndRange) {
    Dx9TestPass pass;
    pass.stage0 = Dx9FactorStage();
    new Dx9TestShader(Context(), 5, {pass});
    m_core.Model(2, 5, 0, 0);
    m_core.Model(3, 7, 0, 0);
    Dx9BatchWriter w;
    w.Material(5, 0x4000).Collage(1);
    struct Draw {
        u32 model, geoset, color;
    };
    const Draw draws[] = {{1, 1, 0xFF102030}, {2, 1, 0xFF102030}, {3, 2, 0xFF405060}, {1, 2, 0xFF102030}};
    for (const Draw& d : draws) {
        DdiCmdDraw& draw = w.Geoset(d.model, d.geoset, d.geoset);
        draw.materialFlags = DX_DRAW_NO_INSTANCING;
        draw.color = d.color;
    }
    ASSERT_EQ(Run(w), u32(DDI_OK));
    const std::string calls = Calls();
    // What each draw set before it drew, draw by draw.
    std::vector<std::string> before(1);
    for (size_t at = 0, end; at < calls.size(); at = end + 1) {
        end = calls.find('\n', at);
        const std::string line = calls.substr(at, end - at);
        if (line.rfind("DrawIndexedPrimitive", 0) == 0)
            before.emplace_back();
        else if (line.rfind("SetRenderState(60,", 0) == 0 || line.rfind("SetVertexShaderConstantF(0, 4)", 0) == 0 ||
                 line.rfind("SetStreamSource(0, #", 0) == 0 || line.rfind("SetIndices(#", 0) == 0)
            before.back() += line.substr(0, line.find(')') + 1) + ";";
    }
    ASSERT_EQ(before.size(), 5u) << calls;
    EXPECT_NE(before[0].find("SetRenderState(60, 0xFF102030)"), std::string::npos) << calls;
    EXPECT_NE(before[0].find("SetStreamSource(0, #"), std::string::npos) << calls;
    EXPECT_EQ(before[1], "SetVertexShaderConstantF(0, 4);") << "model 2's world alone\n" << calls;
    EXPECT_NE(before[2].find("SetRenderState(60, 0xFF405060)"), std::string::npos) << calls;
    EXPECT_NE(before[2].find("SetVertexShaderConstantF(0, 4)"), std::string::npos) << calls;
    // Geoset 2 shares geoset 1's buffers (the next ranges): no binding, its own range drawn.
    EXPECT_EQ(before[2].find("SetStreamSource"), std::string::npos) << calls;
    EXPECT_EQ(Lines(calls, "DrawIndexedPrimitive"),
              (std::vector<std::string>{"DrawIndexedPrimitive(4, 0, 0, 3, 0, 1)", "DrawIndexedPrimitive(4, 0, 0, 3, 0, 1)",
                                        "DrawIndexedPrimitive(4, 3, 0, 3, 3, 1)", "DrawIndexedPrimitive(4, 3, 0, 3, 3, 1)"}));
    EXPECT_EQ(before[3], "SetRenderState(60, 0xFF102030);SetVertexShaderConstantF(0, 4);") << calls;
    float m[16];
    D3d()->GetVertexShaderConstantF(0, m, 4);
    EXPECT_EQ(m[3], 0.0f) << "model 1's x translation, last";
}

// A vertex shader that reads a material constant is never kept as it is: each
// draw of a run with the same shader inputs puts its own value in the register.
TEST_F(Dx9DrawTest, AKeptVertexShaderStillTakesEachDrawsMaterialConstants) {
    // World-view-projection (its token) at register 0, a material constant at register 4.
    Dx9TestPass pass;
    pass.vertexShaderId = AddDataShader({0x40000, 0x10004}, {0x303ebb81, 0x12345678});
    new Dx9TestShader(Context(), 5, {pass});
    static const GrMaterialConstant first[] = {{0x12345678, {1, 2, 3, 4}}};
    static const GrMaterialConstant second[] = {{0x12345678, {5, 6, 7, 8}}};
    m_core.Model(2, 5, 0, 0);
    Dx9BatchWriter w;
    w.Material(5).Collage(1);
    DdiCmdDraw& a = w.Geoset(1, 1, 1);
    a.materialFlags = DX_DRAW_NO_INSTANCING;
    a.constants = first;
    a.constantCount = 1;
    DdiCmdDraw& b = w.Geoset(2, 1, 1);
    b.materialFlags = DX_DRAW_NO_INSTANCING;
    b.constants = second;
    b.constantCount = 1;
    Calls();
    ASSERT_EQ(Run(w), u32(DDI_OK));
    const std::string calls = Calls();
    ASSERT_EQ(Lines(calls, "DrawIndexedPrimitive").size(), 2u) << calls;
    EXPECT_EQ(Lines(calls, "SetVertexShaderConstantF(4, 1)").size(), 2u) << "each draw's own value\n" << calls;
    float v[4];
    D3d()->GetVertexShaderConstantF(4, v, 1);
    EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{5, 6, 7, 8}));
    IDxShaderCacheReleaseShaderData(Context()->shaderCache, pass.vertexShaderId);
}

// The groups a register table reads, register by register: a draw skips the
// steps of the groups it does not read, so every register of a step counts.
TEST(Dx9DrawTableReads, EachConstantCountsForItsStep) {
    u32 table[65];
    std::fill(std::begin(table), std::end(table), 0xFFFFFFFFu);
    EXPECT_EQ(IDxDrawTableReads(table), 0u);
    for (u32 index = 0; index < 65; ++index) {
        table[index] = 3;
        u32 expected = 0;
        if (index >= 6 && index < 39)
            expected = DX_READS_LIGHTS;
        else if (index >= 39 && index < 55)
            expected = DX_READS_TEXTURE_MATRICES;
        else if (index >= 57 && index < 60)
            expected = DX_READS_MISC;
        else if (index >= 60 && index < 64)
            expected = DX_READS_HAZE;
        EXPECT_EQ(IDxDrawTableReads(table), expected) << "constant " << index;
        table[index] = 0xFFFFFFFFu;
    }
    table[7] = table[40] = table[58] = table[63] = 0;
    EXPECT_EQ(IDxDrawTableReads(table),
              u32(DX_READS_LIGHTS | DX_READS_TEXTURE_MATRICES | DX_READS_MISC | DX_READS_HAZE));
}

// A shader that reads the haze and the global vector gets them at each draw,
// and a generated shader that transforms its texture coordinates gets its
// matrix rows: the steps the draw skips for other shaders run for these.
TEST_F(Dx9DrawTest, ShadersReadingHazeMiscOrTextureMatrixConstantsGetThem) {
    Dx9TestPass data, textured;
    data.vertexShaderId = AddDataShader({0x40000, 0x10004, 0x10005},
                                        {IDxShaderFindConstantToken(5), IDxShaderFindConstantToken(60),
                                         IDxShaderFindConstantToken(59)});
    textured.genFlags = 0x40;  // texture transforms
    textured.texGen = {0};     // of the first set's coordinates
    new Dx9TestShader(Context(), 5, {data});
    new Dx9TestShader(Context(), 6, {textured});
    const float haze[4] = {0.25f, 0.5f, 0.75f, 1}, global[4] = {9, 8, 7, 6};
    std::memcpy(Context()->hazeColors[0], haze, sizeof haze);
    std::memcpy(Context()->globalVector, global, sizeof global);
    auto& g = m_core.geometries[40];
    g.fvf = 0x1 | 0x100;  // position and one texture set
    g.count = 3;
    g.data.assign(3 * 20, 0);
    m_core.geosets[40] = {{0, 1, 2}, 3, 0};
    static const GrMaterialConstant texture[] = {{0x3674487d, {1, 2, 3, 4}}, {0x3674487e, {5, 6, 7, 8}}};
    Dx9BatchWriter w;
    w.Material(5).Collage(1);
    w.Geoset(1, 1, 1).materialFlags = DX_DRAW_NO_INSTANCING;
    ASSERT_EQ(Run(w), u32(DDI_OK));
    ASSERT_EQ(Lines(Calls(), "DrawIndexedPrimitive").size(), 1u);
    float v[4];
    D3d()->GetVertexShaderConstantF(4, v, 1);
    EXPECT_EQ(std::vector<float>(v, v + 4), std::vector<float>(haze, haze + 4)) << "the haze colour";
    D3d()->GetVertexShaderConstantF(5, v, 1);
    EXPECT_EQ(std::vector<float>(v, v + 4), std::vector<float>(global, global + 4)) << "the global vector";
    Dx9BatchWriter t;
    t.Material(6).Collage(1);
    DdiCmdDraw& d = t.Geoset(1, 40, 40);
    d.materialFlags = DX_DRAW_NO_INSTANCING;
    d.constants = texture;
    d.constantCount = 2;
    ASSERT_EQ(Run(t), u32(DDI_OK));
    ASSERT_EQ(Lines(Calls(), "DrawIndexedPrimitive").size(), 1u);
    const u32* r = Context()->draw.vsConstants;
    ASSERT_NE(r[39], 0xFFFFFFFFu) << "the generated shader reads the first set's matrix";
    D3d()->GetVertexShaderConstantF(r[39] & 0xFFFF, v, 1);
    EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{1, 2, 3, 4}));
    D3d()->GetVertexShaderConstantF(r[40] & 0xFFFF, v, 1);
    EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{5, 6, 7, 8}));
    IDxShaderCacheReleaseShaderData(Context()->shaderCache, data.vertexShaderId);
}

// A draw whose depth inputs equal the draw before's takes that draw's depth
// states; any input that differs gives the states a draw of its own would
// get. Each case: draw A, then draw B in the same batch, against B drawn in a
// batch of its own after A's.
TEST_F(Dx9DrawTest, DepthStatesFollowEachDrawsOwnInputs) {
    Dx9TestPass plain, noDepthTest, lessEqual;
    noDepthTest.passFlags = 0x20;
    lessEqual.passFlags = 0x10;
    new Dx9TestShader(Context(), 5, {plain});
    new Dx9TestShader(Context(), 6, {noDepthTest});
    new Dx9TestShader(Context(), 7, {plain, lessEqual});
    struct Draw {
        u32 shader, shaderFlags, materialFlags, technique;
    };
    struct Case {
        Draw a, b;
        const char* what;
    };
    const Draw plainDraw = {5, 0, 0, 0};
    const Case cases[] = {
        {plainDraw, {5, 0, 0, 0}, "the same"},
        {plainDraw, {5, 0x80, 0, 0}, "no depth test"},
        {plainDraw, {5, 0x100, 0, 0}, "no depth write"},
        {plainDraw, {5, 0x1000000, 0, 0}, "translucent"},
        {plainDraw, {5, 0x100000 | 0x1000000, 0x100000, 0}, "translucent sorted"},
        {plainDraw, {5, 0x100000 | 0x1000000, 0, 0}, "translucent unsorted"},
        {{5, 0x100000 | 0x1000000, 0, 0}, {5, 0x100000 | 0x1000000, 0x100000, 0}, "sorted after unsorted"},
        {plainDraw, {5, 0x200000, 0, 0}, "a flag of 0xE00000"},
        {plainDraw, {5, 0x800, 0, 0}, "the shader's bias"},
        {{5, 0x800, 0, 0}, {5, 0x800, 0, 1}, "the shader's bias, technique 1"},
        {plainDraw, {5, 0, DX_DRAW_DEPTH_EQUAL, 0}, "equal depth"},
        {plainDraw, {5, 0, DX_DRAW_DEPTH_BIAS, 0}, "the draw's bias"},
        {plainDraw, {6, 0, 0, 0}, "the pass turns the depth test off"},
        {plainDraw, {7, 0x4000000, 0, 0}, "a second pass with its bias"},
        {plainDraw, {7, 0, DX_DRAW_DEPTH_LESS_EQUAL, 0}, "a second pass, less or equal"},
    };
    auto put = [](Dx9BatchWriter& w, const Draw& d, u32 model) {
        w.Material(d.shader, d.shaderFlags).Collage(1);
        DdiCmdDraw& draw = w.Geoset(model, 1, 1);
        draw.materialFlags = DX_DRAW_NO_INSTANCING | d.materialFlags;
        draw.pass = d.technique;
    };
    auto states = [] {
        std::vector<u32> out;
        for (u32 state : {u32(D9RS_ZFUNC), u32(D9RS_ZWRITEENABLE), u32(D9RS_ZENABLE), u32(D9RS_DEPTHBIAS)}) {
            u32 v = 0;
            D3d()->GetRenderState(state, &v);
            out.push_back(v);
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dx9BatchWriter both;
        put(both, c.a, 1);
        put(both, c.b, 1);
        ASSERT_EQ(Run(both), u32(DDI_OK));
        const std::vector<u32> together = states();
        Dx9BatchWriter first, second;
        put(first, c.a, 1);
        put(second, c.b, 1);
        ASSERT_EQ(Run(first), u32(DDI_OK));
        ASSERT_EQ(Run(second), u32(DDI_OK));
        EXPECT_EQ(together, states());
        Calls();
        GrDevicePresent(m_device);
    }
}

// A shader from data that binds a texture matrix's first row by its token
// cannot bind the second (its token is no constant name): the draw writes
// the first row and goes on. It used to stop the program on a failed check.
TEST_F(Dx9DrawTest, AShaderFromDataWithATextureMatrixsFirstRowAloneDraws) {
    Dx9TestPass pass;
    pass.vertexShaderId = AddDataShader({0x40000, 0x10004, 0x10005},
                                        {IDxShaderFindConstantToken(5), IDxShaderFindConstantToken(39),
                                         IDxShaderFindConstantToken(40)});
    new Dx9TestShader(Context(), 5, {pass});
    static const GrMaterialConstant texture[] = {{0x3674487d, {1, 2, 3, 4}}, {0x3674487e, {5, 6, 7, 8}}};
    Dx9BatchWriter w;
    w.Material(5).Collage(1);
    DdiCmdDraw& d = w.Geoset(1, 1, 1);
    d.materialFlags = DX_DRAW_NO_INSTANCING;
    d.constants = texture;
    d.constantCount = 2;
    ASSERT_EQ(Run(w), u32(DDI_OK));
    ASSERT_EQ(Lines(Calls(), "DrawIndexedPrimitive").size(), 1u);
    const u32* r = Context()->draw.vsConstants;
    EXPECT_EQ(r[39], 0x10004u);
    EXPECT_EQ(r[40], 0xFFFFFFFFu) << "the second row's token binds no constant index";
    float v[4];
    D3d()->GetVertexShaderConstantF(4, v, 1);
    EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{1, 2, 3, 4}));
    IDxShaderCacheReleaseShaderData(Context()->shaderCache, pass.vertexShaderId);
}

// Draws binding the buffers the draw before bound leave them bound and their
// order of use as binding them again would: the buffers least recently used
// come first when the list is walked.
TEST_F(Dx9DrawTest, RepeatedBuffersKeepTheirOrderOfUse) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}});
    // Big enough for buffers of their own: one vertex buffer, two index buffers.
    const u32 vertices = DX_BUFFER_OWN_MIN / 12 + 3 - (DX_BUFFER_OWN_MIN / 12) % 3;
    const u32 indices = DX_BUFFER_OWN_MIN / 2 + 3 - (DX_BUFFER_OWN_MIN / 2) % 3;
    m_core.Triangles(30, 30, std::vector<float>(size_t(vertices) * 3, 0.5f));
    m_core.geosets[31] = m_core.geosets[30];
    m_core.geosets[30].indices.resize(indices);
    m_core.geosets[31].indices.resize(indices);
    for (u32 i = 0; i < indices; ++i) {
        m_core.geosets[30].indices[i] = u16(i % vertices);
        m_core.geosets[31].indices[i] = u16(vertices - 1 - i % vertices);
    }
    struct Case {
        std::vector<u32> sets;  // the geosets drawn, in order, over geometry 30
        std::vector<u32> last;  // the order of the last uses: 0 vertices, 30 / 31 their indices
    };
    const Case cases[] = {
        {{30, 30, 31}, {30, 0, 31}},
        {{31, 30, 30}, {31, 0, 30}},
        {{30, 31, 31, 30}, {31, 0, 30}},
        {{31, 31, 31}, {0, 31}},
    };
    for (const Case& c : cases) {
        Dx9BatchWriter w;
        w.Material(5).Collage(1);
        for (u32 set : c.sets)
            w.Geoset(1, set, 30).materialFlags = DX_DRAW_NO_INSTANCING;
        ASSERT_EQ(Run(w), u32(DDI_OK));
        const std::string calls = Calls();
        ASSERT_EQ(Lines(calls, "DrawIndexedPrimitive").size(), c.sets.size()) << calls;
        std::vector<DxBuffer*> expected;
        for (u32 which : c.last) {
            DxBufferAlloc* alloc = which ? Context()->geosetIb[which].index : Context()->geosetVb[30].vertex;
            ASSERT_TRUE(alloc && alloc->buffer);
            expected.push_back(alloc->buffer);
        }
        DxBufferAllocator* a = Context()->bufferAllocator;
        DxBufferOrderByUse(a);
        ASSERT_GE(a->buffers.size(), expected.size());
        const std::vector<DxBuffer*> tail(a->buffers.end() - std::ptrdiff_t(expected.size()), a->buffers.end());
        EXPECT_EQ(tail, expected) << c.sets.size() << " draws";
        GrDevicePresent(m_device);
    }
}

class Dx9DrawCapsTest : public Dx9DrawTest, public ::testing::WithParamInterface<u32> {
protected:
    void SetUp() override { Begin(GetParam()); }
};

TEST_P(Dx9DrawCapsTest, TenIdenticalGeosetDrawsBecomeOneInstancedDraw) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}});
    ASSERT_TRUE(Context()->adapter.devCaps & DDI_CAPS_INSTANCING);
    EXPECT_EQ(bool(Context()->adapter.devCaps & DDI_CAPS_VS_3_0), GetParam() == 3);
    DdiCmdSetInstancing on = {{sizeof(DdiCmdSetInstancing), DDI_CMD_SET_INSTANCING}, 1, 0};
    IDxDdiExecute(ContextId(), sizeof on, &on);
    for (u32 m = 1; m <= 11; ++m)
        m_core.Model(m, float(m), 0, 0);
    Dx9BatchWriter w;
    w.Material(5).Collage(1);
    for (u32 m = 1; m <= 11; ++m)
        w.Geoset(m, 1, 1).color = m == 11 ? 0xFF00FF00 : 0xFFFFFFFF;
    Calls();
    ASSERT_EQ(Run(w), u32(DDI_OK));
    const std::string calls = Calls();
    EXPECT_EQ(Lines(calls, "DrawIndexedPrimitive").size(), 2u) << calls;
    EXPECT_NE(calls.find("SetStreamSourceFreq(0, 0x4000000A)"), std::string::npos) << calls;
    EXPECT_NE(calls.find("SetStreamSourceFreq(1, 0x80000001)"), std::string::npos) << calls;
    EXPECT_NE(calls.find("SetStreamSource(1, "), std::string::npos) << calls;
    // The second draw is not instanced: the frequencies go back to 1.
    const size_t first = calls.find("DrawIndexedPrimitive");
    EXPECT_NE(calls.find("SetStreamSourceFreq(0, 0x1)", first), std::string::npos) << calls;
    // The instance rows are the models' transforms (x moved by 1 ... 10).
    DxInstanceBuffer* ib = Context()->instanceBuffer;
    ASSERT_TRUE(ib && ib->buffer);
    void* data = nullptr;
    ASSERT_EQ(ib->buffer->Lock(0, 480, &data, D9LOCK_READONLY), D9_OK);
    const float* rows = static_cast<const float*>(data);
    for (u32 i = 0; i < 10; ++i)
        EXPECT_EQ(rows[i * 12 + 3], float(i + 1));
    ib->buffer->Unlock();
}

INSTANTIATE_TEST_SUITE_P(ShaderModels, Dx9DrawCapsTest, ::testing::Values(2u, 3u));

TEST_F(Dx9DrawTest, CallerMemoryLinesAndOcclusionTrianglesSetTheirPresets) {
    IDx9::CDx9Ddi* ddi = IDxDdiGetInterface(ContextId());
    const float lines[2][4] = {{0, 0, 0, 0}, {1, 1, 0, 0}};
    EXPECT_EQ(ddi->DrawLines(1, lines), u32(DDI_OK));
    std::string calls = Calls();
    EXPECT_NE(calls.find("SetVertexShader("), std::string::npos) << calls;
    EXPECT_NE(calls.find("DrawPrimitiveUP(2, 1"), std::string::npos) << calls;
    const float a[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ddi->SetMatrix(a, identity);
    const float tri[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const u32 indices[3] = {0, 1, 2};
    EXPECT_EQ(ddi->DrawTriangles(3, tri, 1, indices), u32(DDI_OK));
    calls = Calls();
    EXPECT_NE(calls.find("SetRenderState(14, 0x0)"), std::string::npos) << calls;
    EXPECT_NE(calls.find("SetRenderState(168, 0x0)"), std::string::npos) << calls;
    EXPECT_NE(calls.find("SetVertexShaderConstantF(0, 4)"), std::string::npos) << calls;
    EXPECT_NE(calls.find("DrawIndexedPrimitiveUP(4, 0, 3, 1"), std::string::npos) << calls;
    // The same matrix again is not uploaded again.
    EXPECT_EQ(ddi->DrawTriangles(3, tri, 1, indices), u32(DDI_OK));
    EXPECT_EQ(Calls().find("SetVertexShaderConstantF(0, 4)"), std::string::npos);
}

using Dx9DrawDeathTest = Dx9DrawTest;

TEST_F(Dx9DrawDeathTest, ABatchEndingAfterAMaterialRecordIsTheWritersFault) {
    Dx9BatchWriter w;
    w.Material(5);
    EXPECT_ENGINE_ASSERT(Run(w), "curr != term");
}

}  // namespace

// [SECTION] Per-item constants and cached frusta
namespace {

// The per-item constants with a register table set by hand (as a vertex
// shader's bindings would): matrices transposed, the frustum fetched once per
// frustum id, identity texture matrices without their tokens, the bones on
// every draw, the clip plane folded into the projection on drivers without
// user clip planes.
TEST_F(Dx9DrawTest, TransformConstantsLandInTheirRegisters) {
    DxDeviceContext* c = Context();
    u32* r = c->draw.vsConstants;
    std::fill(r, r + DX_CONST_COUNT, 0xFFFFFFFFu);
    r[5] = 0 | (4u << 16);    // world x view x projection in c0-c3
    r[39] = 10 | (1u << 16);  // the first texture-matrix pair in c10, c11
    r[40] = 11 | (1u << 16);
    r[64] = 64 | (6u << 16);  // two groups of bones from c64
    r[56] = 12 | (1u << 16);  // the draw colour
    m_core.Model(3, 5, 6, 7, 2);
    const float projection[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 1, 0, 0, -1, 0};
    std::memcpy(m_core.projection, projection, sizeof projection);
    DdiCmdDraw draw = {};
    draw.modelId = 3;
    draw.frustumId = 9;
    draw.color = 0xFF8000FF;
    c->draw.frustumId = -1;
    Calls();
    IDxDrawSetTransformConstants(c, &draw, 0);
    IDxDrawSetColorConstants(c, 0, draw.color);
    float regs[13][4];
    D3d()->GetVertexShaderConstantF(0, &regs[0][0], 13);
    // World (translation 5, 6, 7) x projection, transposed: row 0 = (2, 0, 0, 2*5).
    EXPECT_EQ(std::vector<float>(regs[0], regs[0] + 4), (std::vector<float>{2, 0, 0, 10}));
    EXPECT_EQ(std::vector<float>(regs[3], regs[3] + 4), (std::vector<float>{0, 0, 1, 7}));
    EXPECT_EQ(std::vector<float>(regs[10], regs[10] + 4), (std::vector<float>{1, 0, 0, 0}));
    EXPECT_EQ(std::vector<float>(regs[11], regs[11] + 4), (std::vector<float>{0, 1, 0, 0}));
    EXPECT_FLOAT_EQ(regs[12][0], 128.0f / 255.0f);
    EXPECT_FLOAT_EQ(regs[12][3], 1.0f);
    std::string calls = Calls();
    EXPECT_NE(calls.find("SetVertexShaderConstantF(64, 6)"), std::string::npos) << calls;
    EXPECT_EQ(m_core.frustumFetches, 1u);
    // Again: the same frustum is not fetched, unchanged registers are not
    // uploaded, the bones are.
    IDxDrawSetTransformConstants(c, &draw, 0);
    IDxDrawSetColorConstants(c, 0, draw.color);
    EXPECT_EQ(Calls(), "SetVertexShaderConstantF(64, 6) +96 bytes\n");
    EXPECT_EQ(m_core.frustumFetches, 1u);
    // The pair's tokens in the draw's list fill both rows.
    GrMaterialConstant list[2] = {{0x3674487d, {1, 2, 3, 4}}, {0x3674487e, {5, 6, 7, 8}}};
    draw.constants = list;
    draw.constantCount = 2;
    IDxDrawSetTransformConstants(c, &draw, 0);
    D3d()->GetVertexShaderConstantF(10, &regs[10][0], 2);
    EXPECT_EQ(std::vector<float>(regs[10], regs[11] + 4), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    // A software-transformed item has the identity as its world and no bones.
    Calls();
    draw.constantCount = 0;
    IDxDrawSetTransformConstants(c, &draw, 1);
    D3d()->GetVertexShaderConstantF(0, &regs[0][0], 4);
    EXPECT_EQ(std::vector<float>(regs[0], regs[0] + 4), (std::vector<float>{2, 0, 0, 0}));
    EXPECT_EQ(Calls().find("(64,"), std::string::npos);
}

// The transform products run in each of their forms: eight lanes (where the
// processor has AVX) and four.
class Dx9DrawProductsTest : public Dx9DrawTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        if (!IDxDrawUseWideProducts(GetParam()))
            GTEST_SKIP() << "this processor has no AVX";
        m_begun = true;
        Dx9DrawTest::SetUp();
    }
    void TearDown() override {
        if (m_begun)
            Dx9DrawTest::TearDown();
        // Back to the form chosen at start.
        if (!IDxDrawUseWideProducts(true))
            IDxDrawUseWideProducts(false);
    }
    bool m_begun = false;
};
INSTANTIATE_TEST_SUITE_P(Forms, Dx9DrawProductsTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "wide" : "narrow"; });

// World, world x view and world x view x projection of a turned, scaled and
// moved model under a view and projection with no zero terms: every register
// holds, bit for bit, the products DxMatrixMultiply gives, transposed; the
// texture-matrix registers, unused, are left alone.
TEST_P(Dx9DrawProductsTest, WorldViewAndProjectionProductsAreTheMatrixProductsBitForBit) {
    DxDeviceContext* c = Context();
    u32* r = c->draw.vsConstants;
    std::fill(r, r + DX_CONST_COUNT, 0xFFFFFFFFu);
    r[3] = 0 | (4u << 16);
    r[4] = 4 | (4u << 16);
    r[5] = 8 | (4u << 16);
    m_core.Model(7);
    GrTransformMatrix& m = m_core.transforms[7][0];
    const float rows[12] = {0.8f, -0.6f, 0.1f, 3.25f, 0.6f, 0.8f, -0.2f, -7.5f, 0.05f, 0.3f, 1.7f, 11.0f};
    std::memcpy(&m, rows, sizeof rows);
    const float view[16] = {0.9f, 0.1f, -0.4f, 0, -0.2f, 0.95f, 0.3f, 0, 0.4f, -0.3f, 0.87f, 0, 1.5f, -2.25f, 4.0f, 1};
    const float projection[16] = {1.3f, 0, 0, 0, 0, 1.7f, 0, 0, 0.01f, -0.02f, 1.001f, 1, 0, 0, -0.1f, 0};
    std::memcpy(m_core.view, view, sizeof view);
    std::memcpy(m_core.projection, projection, sizeof projection);
    const float marker[4] = {42, 43, 44, 45};
    D3d()->SetVertexShaderConstantF(12, marker, 1);
    DdiCmdDraw draw = {};
    draw.modelId = 7;
    draw.frustumId = 4;
    c->draw.frustumId = -1;
    IDxDrawSetTransformConstants(c, &draw, 0);
    float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (u32 row = 0; row < 4; ++row)
        for (u32 col = 0; col < 3; ++col)
            world[row * 4 + col] = rows[col * 4 + row];
    float expected[3][16], wv[16], wvp[16];
    DxMatrixMultiply(wv, world, view);
    DxMatrixMultiply(wvp, wv, projection);
    DxMatrixTranspose(expected[0], world);
    DxMatrixTranspose(expected[1], wv);
    DxMatrixTranspose(expected[2], wvp);
    float regs[13][4];
    D3d()->GetVertexShaderConstantF(0, &regs[0][0], 13);
    for (u32 k = 0; k < 3; ++k)
        EXPECT_EQ(std::memcmp(regs[4 * k], expected[k], 64), 0)
            << "matrix " << k << ": " << regs[4 * k][0] << " " << regs[4 * k][3] << " vs " << expected[k][0] << " "
            << expected[k][3];
    EXPECT_EQ(std::vector<float>(regs[12], regs[12] + 4), std::vector<float>(marker, marker + 4));
}

// World x view x projection alone (the usual shader's one matrix), at the
// registers its word names (a count of 0 meaning four): bit for bit the
// products DxMatrixMultiply gives, transposed, whichever way the back end
// makes them; the registers around it are left alone; a second draw of the
// same model leaves it as it is.
TEST_P(Dx9DrawProductsTest, WorldViewProjectionAloneIsTheMatrixProductBitForBit) {
    struct Case {
        u32 word, first;
    };
    const Case cases[] = {{8 | (4u << 16), 8}, {8, 8}, {60 | (4u << 16), 60}, {0 | (4u << 16), 0}};
    // The second model's rows are drawn under the frustum the first one set.
    const float models[2][12] = {{0.8f, -0.6f, 0.1f, 3.25f, 0.6f, 0.8f, -0.2f, -7.5f, 0.05f, 0.3f, 1.7f, 11.0f},
                                 {-0.35f, 0.9f, 0.2f, -1.5f, 0.7f, 0.3f, -0.6f, 2.125f, -0.4f, -0.1f, 0.9f, 6.75f}};
    const float view[16] = {0.9f, 0.1f, -0.4f, 0, -0.2f, 0.95f, 0.3f, 0, 0.4f, -0.3f, 0.87f, 0, 1.5f, -2.25f, 4.0f, 1};
    const float projection[16] = {1.3f, 0, 0, 0, 0, 1.7f, 0, 0, 0.01f, -0.02f, 1.001f, 1, 0, 0, -0.1f, 0};
    for (const Case& k : cases) {
        DxDeviceContext* c = Context();
        u32* r = c->draw.vsConstants;
        std::fill(r, r + DX_CONST_COUNT, 0xFFFFFFFFu);
        r[5] = k.word;
        m_core.Model(7);
        std::memcpy(m_core.view, view, sizeof view);
        std::memcpy(m_core.projection, projection, sizeof projection);
        const float marker[4] = {42, 43, 44, 45};
        const u32 around = k.first ? k.first - 1 : 4;
        D3d()->SetVertexShaderConstantF(around, marker, 1);
        c->draw.frustumId = -1;
        for (u32 model = 0; model < 2; ++model) {
            const float* rows = models[model];
            std::memcpy(&m_core.transforms[7][0], rows, 48);
            DdiCmdDraw draw = {};
            draw.modelId = 7;
            draw.frustumId = 4;
            IDxDrawSetTransformConstants(c, &draw, 0);
            float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            for (u32 row = 0; row < 4; ++row)
                for (u32 col = 0; col < 3; ++col)
                    world[row * 4 + col] = rows[col * 4 + row];
            float expected[16], wv[16], wvp[16];
            DxMatrixMultiply(wv, world, view);
            DxMatrixMultiply(wvp, wv, projection);
            DxMatrixTranspose(expected, wvp);
            float regs[4][4], near[4];
            D3d()->GetVertexShaderConstantF(k.first, &regs[0][0], 4);
            EXPECT_EQ(std::memcmp(regs, expected, 64), 0) << "first register " << k.first << ", model " << model;
            EXPECT_EQ(std::memcmp(c->state.vsConst[k.first], expected, 64), 0) << "cache " << k.first;
            D3d()->GetVertexShaderConstantF(around, near, 1);
            EXPECT_EQ(std::vector<float>(near, near + 4), std::vector<float>(marker, marker + 4)) << k.first;
            // Drawn again: the cache holds the same bits and the registers stay.
            IDxDrawSetTransformConstants(c, &draw, 0);
            D3d()->GetVertexShaderConstantF(k.first, &regs[0][0], 4);
            EXPECT_EQ(std::memcmp(regs, expected, 64), 0) << "again, first register " << k.first;
        }
    }
}

// The same over a table of drawn matrices whose entries mix signed zeros,
// tiny (subnormal) and huge values and ordinary ones: a product that left out
// a zero term, summed in another order or rounded differently would differ in
// some register bit (a -0 sum plus +0 makes +0, rounding depends on order).
TEST_P(Dx9DrawProductsTest, TransformProductsMatchTheMatrixProductOverATableOfMatrices) {
    DxDeviceContext* c = Context();
    u32* r = c->draw.vsConstants;
    std::fill(r, r + DX_CONST_COUNT, 0xFFFFFFFFu);
    r[4] = 0 | (4u << 16);
    r[5] = 4 | (4u << 16);
    m_core.Model(7);
    const float pool[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, -3.7f, 1e-40f, -2.5e-20f, 1e30f, 7.0f, 0.333f, -1e-3f};
    u32 state = 12345;
    auto pick = [&] {
        state = state * 1664525u + 1013904223u;
        return pool[(state >> 16) % (sizeof pool / sizeof pool[0])];
    };
    u32 mismatches = 0;
    for (u32 round = 0; round < 300; ++round) {
        float rows[12], view[16], projection[16];
        for (float& v : rows) v = pick();
        for (float& v : view) v = pick();
        for (float& v : projection) v = pick();
        if (round % 3 == 0)  // a view as cameras give it: last column 0, 0, 0, 1
            view[3] = view[7] = view[11] = 0, view[15] = 1;
        std::memcpy(&m_core.transforms[7][0], rows, sizeof rows);
        std::memcpy(m_core.view, view, sizeof view);
        std::memcpy(m_core.projection, projection, sizeof projection);
        DdiCmdDraw draw = {};
        draw.modelId = 7;
        draw.frustumId = 4;
        c->draw.frustumId = -1;  // the view is fetched again
        IDxDrawSetTransformConstants(c, &draw, 0);
        float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        for (u32 row = 0; row < 4; ++row)
            for (u32 col = 0; col < 3; ++col)
                world[row * 4 + col] = rows[col * 4 + row];
        float expected[2][16], wv[16], wvp[16];
        DxMatrixMultiply(wv, world, view);
        DxMatrixMultiply(wvp, wv, projection);
        DxMatrixTranspose(expected[0], wv);
        DxMatrixTranspose(expected[1], wvp);
        float regs[8][4];
        D3d()->GetVertexShaderConstantF(0, &regs[0][0], 8);
        for (u32 k = 0; k < 2; ++k)
            if (std::memcmp(regs[4 * k], expected[k], 64) != 0) {
                ++mismatches;
                ADD_FAILURE() << "round " << round << ", matrix " << k;
            }
        if (mismatches > 5)
            break;
    }
    EXPECT_EQ(mismatches, 0u);
}

// The view of a frustum id is cached until the id is released: the id is
// marked resident, and its release (command 32) makes the next draw under
// the same id (handed to a new frustum) fetch its view again. Releases of
// other ids keep the cache.
TEST_F(Dx9DrawTest, AReleasedFrustumIdIsFetchedAgain) {
    DxDeviceContext* c = Context();
    u32* r = c->draw.vsConstants;
    std::fill(r, r + DX_CONST_COUNT, 0xFFFFFFFFu);
    r[2] = 0 | (4u << 16);  // view x projection in c0-c3
    m_core.Model(3, 0, 0, 0, 1);
    DdiCmdDraw draw = {};
    draw.modelId = 3;
    draw.frustumId = 9;
    c->draw.frustumId = -1;
    m_core.frustumFetches = 0;
    m_core.residentFrusta.clear();
    IDxDrawSetTransformConstants(c, &draw, 0);
    EXPECT_EQ(m_core.frustumFetches, 1u);
    EXPECT_EQ(m_core.residentFrusta, std::vector<u32>{9});
    DdiCmdReleaseId release = {{sizeof(DdiCmdReleaseId), DDI_CMD_RELEASE_ID}, DDI_ID_FRUSTUM, 8};
    EXPECT_EQ(IDxDdiExecute(ContextId(), sizeof release, &release), u32(DDI_OK));
    IDxDrawSetTransformConstants(c, &draw, 0);
    EXPECT_EQ(m_core.frustumFetches, 1u) << "another id's release keeps the cache";
    release.id = 9;
    EXPECT_EQ(IDxDdiExecute(ContextId(), sizeof release, &release), u32(DDI_OK));
    // The new frustum under id 9 looks elsewhere: its matrices reach the registers.
    m_core.view[12] = 4;
    IDxDrawSetTransformConstants(c, &draw, 0);
    EXPECT_EQ(m_core.frustumFetches, 2u);
    float regs[4][4];
    D3d()->GetVertexShaderConstantF(0, &regs[0][0], 4);
    EXPECT_EQ(regs[0][3], 4.0f) << "the new view's translation";
    m_core.view[12] = 0;
}

// The world-view-projection registers follow each draw: another camera (a
// new frustum id) between two draws of one model, and the model's matrix
// changed in place under the same pointer.
TEST_P(Dx9DrawProductsTest, WorldViewProjectionFollowsACameraChangeAndAWorldChangedInPlace) {
    DxDeviceContext* c = Context();
    u32* r = c->draw.vsConstants;
    std::fill(r, r + DX_CONST_COUNT, 0xFFFFFFFFu);
    r[5] = 0 | (4u << 16);  // world x view x projection in c0-c3
    m_core.Model(3, 1, 0, 0, 1);
    DdiCmdDraw draw = {};
    draw.modelId = 3;
    draw.frustumId = 9;
    c->draw.frustumId = -1;
    auto translation = [] {
        float regs[4][4];
        D3d()->GetVertexShaderConstantF(0, &regs[0][0], 4);
        return regs[0][3];
    };
    IDxDrawSetTransformConstants(c, &draw, 0);
    EXPECT_EQ(translation(), 1.0f) << "the world's translation";
    m_core.view[12] = 4;
    draw.frustumId = 10;
    IDxDrawSetTransformConstants(c, &draw, 0);
    EXPECT_EQ(translation(), 5.0f) << "the second camera's view";
    const GrTransformMatrix* before = m_core.transforms[3].data();
    m_core.transforms[3][0].m[0][3] = 2;
    ASSERT_EQ(m_core.transforms[3].data(), before);
    IDxDrawSetTransformConstants(c, &draw, 0);
    EXPECT_EQ(translation(), 6.0f) << "the world changed in place";
    draw.frustumId = 9;
    m_core.view[12] = 0;
    IDxDrawSetTransformConstants(c, &draw, 0);
    EXPECT_EQ(translation(), 2.0f) << "back to the first camera";
}

TEST_F(Dx9DrawTest, OneClipPlaneIsFoldedIntoTheProjectionWithoutUserClipPlanes) {
    DxDeviceContext* c = Context();
    c->adapter.compatFlags |= COMPAT_NO_CLIP_PLANES;
    c->clipPlaneArray = {0, 0, 1, -0.5f};
    c->clipPlanes = 1;
    u32* r = c->draw.vsConstants;
    std::fill(r, r + DX_CONST_COUNT, 0xFFFFFFFFu);
    r[0] = 0 | (4u << 16);
    DdiCmdDraw draw = {};
    draw.modelId = 1;
    draw.frustumId = 4;
    c->draw.frustumId = -1;
    IDxDrawSetTransformConstants(c, &draw, 0);
    float folded[16], expected[16];
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    DxProjectionClipPlane(expected, c->clipPlaneArray.data(), identity, identity);
    D3d()->GetVertexShaderConstantF(0, folded, 4);
    float transposed[16];
    DxMatrixTranspose(transposed, expected);
    EXPECT_EQ(std::vector<float>(folded, folded + 16), std::vector<float>(transposed, transposed + 16));
    EXPECT_EQ(expected[2 * 4 + 2], 1.0f);
    EXPECT_EQ(expected[3 * 4 + 2], -0.5f) << "the plane is the projection's third column";
    c->clipPlaneArray.clear();
    c->clipPlanes = 0;
}

// New clip planes between two draws under the same frustum id reach the
// second draw: folded into its projection without user clip planes, through
// the frustum into clip space with them.
TEST_F(Dx9DrawTest, NewClipPlanesUnderTheSameFrustumReachTheNextDraw) {
    DxDeviceContext* c = Context();
    u32* r = c->draw.vsConstants;
    std::fill(r, r + DX_CONST_COUNT, 0xFFFFFFFFu);
    r[0] = 0 | (4u << 16);
    m_core.Model(1, 0, 0, 0, 1);
    DdiCmdDraw draw = {};
    draw.modelId = 1;
    draw.frustumId = 4;
    struct {
        DdiCmdSetClipPlanes cmd;
        float plane[4];
    } planes = {{{DdiClipPlanesBytes(1), DDI_CMD_SET_CLIP_PLANES}, 1, 1}, {0, 0, 1, -0.5f}};
    for (const bool folded : {true, false}) {
        if (folded)
            c->adapter.compatFlags |= COMPAT_NO_CLIP_PLANES;
        else
            c->adapter.compatFlags &= ~u32(COMPAT_NO_CLIP_PLANES);
        planes.plane[3] = -0.5f;
        ASSERT_EQ(IDxDdiExecute(ContextId(), sizeof planes, &planes), u32(DDI_OK));
        IDxDrawSetTransformConstants(c, &draw, 0);
        planes.plane[3] = -0.25f;
        ASSERT_EQ(IDxDdiExecute(ContextId(), sizeof planes, &planes), u32(DDI_OK));
        IDxDrawSetTransformConstants(c, &draw, 0);
        if (folded) {
            float projection[16];
            D3d()->GetVertexShaderConstantF(0, projection, 4);
            // Transposed: the third column's last entry is register 2's w.
            EXPECT_EQ(projection[2 * 4 + 3], -0.25f) << "the second plane folded in";
        } else {
            // Through the inverse transposed view x projection, as the device
            // takes planes in clip space.
            float inv[16], expected[4], plane[4] = {};
            DxMatrixInverse(inv, m_core.view);
            DxMatrixTranspose(inv, inv);
            DxVectorTransform(expected, planes.plane, inv);
            D3d()->GetClipPlane(0, plane);
            EXPECT_EQ(std::vector<float>(plane, plane + 4), std::vector<float>(expected, expected + 4))
                << "the second plane through the frustum";
            EXPECT_NE(plane[3], -0.25f);
            EXPECT_EQ(c->clipFrustumId, 4);
        }
        // The frustum under id 4 moves the eye along z from here on.
        m_core.view[14] = 1;
        c->draw.frustumId = -1;
    }
    m_core.view[14] = 0;
    c->adapter.compatFlags &= ~u32(COMPAT_NO_CLIP_PLANES);
    planes.cmd.count = 0;
    planes.cmd.hdr.size = DdiClipPlanesBytes(0);
    IDxDdiExecute(ContextId(), DdiClipPlanesBytes(0), &planes);
}

}  // namespace

// [SECTION] Lights, instancing and draws from caller memory
namespace {

// Eight lights of a kind would wrap the shader key's three-bit count to none;
// the vertex shader is asked for seven instead.
TEST_F(Dx9DrawTest, EightDirectionalLightsGiveAShaderWithSeven) {
    Dx9TestPass lit;
    lit.genFlags = 0x1;  // lit colour out
    new Dx9TestShader(Context(), 5, {lit});
    u32 registers[DX_CONST_COUNT];
    ASSERT_TRUE(IDxShaderSetVertexShader(Context(), 0, 5, 0, 0, D9FVF_XYZ | D9FVF_NORMAL, 8, 0, nullptr, 0, registers));
    for (u32 i = 0; i < 7; ++i) {
        EXPECT_NE(registers[7 + i], 0xFFFFFFFFu) << "colour of light " << i;
        EXPECT_NE(registers[15 + i], 0xFFFFFFFFu) << "direction of light " << i;
    }
    EXPECT_EQ(registers[14], 0xFFFFFFFFu);
    EXPECT_EQ(registers[22], 0xFFFFFFFFu);
}

}  // namespace

namespace {

// Dynasets write fresh vertices every draw; one without indices draws a
// plain triangle list.
TEST_F(Dx9DrawTest, DynasetsDrawFromPerFrameRangesWithOrWithoutIndices) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}});
    const float xyz[] = {0, 0, 0.5f, 1, 0, 0.5f, 0, 1, 0.5f, 1, 1, 0.5f, 0, 1, 0.5f, 1, 0, 0.5f};
    for (u32 id : {1u, 2u}) {
        auto& d = m_core.dynasets[id];
        d.fvf = 0x1;
        d.count = 6;
        d.data.resize(sizeof xyz);
        std::memcpy(d.data.data(), xyz, sizeof xyz);
    }
    m_core.dynasets[2].indices = {0, 1, 2, 3, 4, 5};
    Dx9BatchWriter w;
    w.Material(5).Collage(1);
    w.Draw(DDI_CMD_DRAW_DYNASET, 1, 1);
    w.Draw(DDI_CMD_DRAW_RESERVED, 1, 2);
    ASSERT_EQ(Run(w), u32(DDI_OK));
    const std::string calls = Calls();
    EXPECT_EQ(Lines(calls, "DrawPrimitive(").size(), 1u) << calls;
    EXPECT_NE(calls.find("DrawPrimitive(4, 0, 2)"), std::string::npos) << calls;
    EXPECT_EQ(Lines(calls, "DrawIndexedPrimitive(").size(), 1u) << calls;
    EXPECT_TRUE(m_core.resident.empty()) << "dynasets are never resident";
    // The vertices reached the buffer as the dynaset wrote them.
    const DxDrawItem& item = IDxDrawItems()[0];
    ASSERT_TRUE(item.vertex && item.vertex->buffer);
    void* data = nullptr;
    ASSERT_EQ(item.vertex->buffer->vertex->Lock(item.vertex->offset, sizeof xyz, &data, D9LOCK_READONLY), D9_OK);
    EXPECT_EQ(std::memcmp(data, xyz, sizeof xyz), 0);
    item.vertex->buffer->vertex->Unlock();
}

}  // namespace

namespace {

// Pass flag 0x1000 turns alpha to coverage on through the vendor's magic
// state (NVIDIA's on the stand-in) and a pass without it turns it off.
TEST_F(Dx9DrawTest, AlphaToCoverageFollowsThePassFlag) {
    if (!(Context()->adapter.devCaps & DDI_CAPS_ALPHA_TO_COVERAGE))
        GTEST_SKIP() << "the stand-in offers no alpha to coverage";
    Dx9TestPass coverage;
    coverage.passFlags = 0x1000;
    new Dx9TestShader(Context(), 5, {coverage});
    new Dx9TestShader(Context(), 6, {Dx9TestPass{}});
    Dx9BatchWriter w;
    w.Material(5).Collage(1);
    w.Geoset(1, 1, 1);
    w.Geoset(1, 2, 2);
    w.Material(6);
    w.Geoset(1, 3, 3);
    ASSERT_EQ(Run(w), u32(DDI_OK));
    const auto states = Lines(Calls(), "SetRenderState(181,");
    EXPECT_EQ(states, (std::vector<std::string>{"SetRenderState(181, 0x434F5441)", "SetRenderState(181, 0x0)"}));
}

}  // namespace

namespace {

// Skinned on the CPU, the geoset's vertex count is written, but never more
// vertices than the geometry holds (the conversion would read past them).
TEST_F(Dx9DrawTest, CpuSkinningNeverReadsPastTheGeometry) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}});
    auto& g = m_core.geometries[9];
    g.fvf = 0x1 | 0x4;
    g.count = 3;
    g.data.assign(3 * 16, 0);
    const u32 capacity = Context()->skinningCapacity;
    m_core.geosets[9] = {{0, 1, 2}, 7, capacity};  // claims seven vertices
    m_core.Model(1, 0, 0, 0, capacity);
    Dx9BatchWriter w;
    w.Material(5).Collage(1);
    w.Geoset(1, 9, 9);
    ASSERT_EQ(Run(w), u32(DDI_OK));
    ASSERT_EQ(IDxDrawItems().size(), 1u);
    ASSERT_TRUE(IDxDrawItems()[0].vertex);
    EXPECT_EQ(IDxDrawItems()[0].vertex->Count(), 3u);
    EXPECT_EQ(m_core.counters[GR_COUNTER_VERTICES_SOFTWARE_TRANSFORM], 3u);
}

}  // namespace

namespace {

// A declaration the device refuses leaves the draw out (instead of fetching
// with the last declaration) and is asked for again by the next draw.
TEST_F(Dx9DrawTest, ARefusedDeclarationLeavesTheDrawOutAndIsTriedAgain) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}});
    auto batch = [&] {
        Dx9BatchWriter w;
        w.Material(5).Collage(1);
        w.Geoset(1, 1, 1);
        EXPECT_EQ(Run(w), u32(DDI_OK));
        return Calls();
    };
    D3d()->InjectResult(D9CALL_CreateVertexDeclaration, D9ERR_INVALIDCALL);
    std::string calls = batch();
    EXPECT_NE(calls.find("CreateVertexDeclaration("), std::string::npos) << calls;
    EXPECT_TRUE(Lines(calls, "DrawIndexedPrimitive").empty()) << calls;
    calls = batch();
    EXPECT_NE(calls.find("CreateVertexDeclaration("), std::string::npos) << calls;
    EXPECT_EQ(Lines(calls, "DrawIndexedPrimitive").size(), 1u) << calls;
}

}  // namespace

namespace {

// One draw, exactly: the scene, the pass's states, the texture binds, the
// vertex shader and declaration, the constants it reads, the buffers, the
// draw, and the unbinding after the batch. A second identical batch sets
// only what the batch's end took away.
TEST_F(Dx9DrawTest, OneDrawIssuesExactlyItsCalls) {
    Dx9TestPass pass;
    pass.renderStates = {1u << 22, 0, 1};  // cull none
    pass.stage0 = Dx9FactorStage();
    new Dx9TestShader(Context(), 5, {pass});
    auto batch = [&] {
        Dx9BatchWriter w;
        w.Material(5, 0x4000).Collage(1);
        w.Geoset(1, 1, 1).color = 0xFF102030;
        EXPECT_EQ(Run(w), u32(DDI_OK));
        return Calls();
    };
    const char* unbind =
        "SetStreamSource(0, null, 0, 0)\nSetStreamSource(1, null, 0, 0)\nSetStreamSourceFreq(0, 0x1)\n"
        "SetStreamSourceFreq(1, 0x1)\nSetIndices(null)\nSetVertexShader(null)\n";
    EXPECT_EQ(batch(), std::string("BeginScene()\n"
                                   // the geoset's vertices and indices, once
                                   "CreateVertexBuffer(262144, 520, 0x0, 0, #7)\nLock(#7, 0, 36, 0x1800)\n"
                                   "Unlock(#7, 0, 6144) +36 bytes\n"
                                   "CreateIndexBuffer(262144, 520, 101, 0, #8)\nLock(#8, 0, 6, 0x1800)\n"
                                   "Unlock(#8, 0, 6144) +6 bytes\n"
                                   // the pass: its block and stage 0
                                   "SetRenderState(22, 0x1)\nSetTextureStageState(0, 1, 0x2)\n"
                                   "SetTextureStageState(0, 2, 0x3)\nSetTextureStageState(0, 3, 0x0)\n"
                                   "SetTextureStageState(0, 4, 0x2)\nSetTextureStageState(0, 5, 0x3)\n"
                                   // the vertex shader, its declaration, the factor, its one matrix
                                   "CreateVertexShader(21, #9) +84 bytes\nSetVertexShader(#9)\n"
                                   "CreateVertexDeclaration(1, #10) +16 bytes\nSetVertexDeclaration(#10)\n"
                                   "SetRenderState(60, 0xFF102030)\nSetVertexShaderConstantF(0, 4) +64 bytes\n"
                                   "SetStreamSource(0, #7, 0, 12)\nSetIndices(#8)\n"
                                   "DrawIndexedPrimitive(4, 0, 0, 3, 0, 1)\n") +
                           unbind);
    EXPECT_EQ(batch(), std::string("SetVertexShader(#9)\nSetStreamSource(0, #7, 0, 12)\nSetIndices(#8)\n"
                                   "DrawIndexedPrimitive(4, 0, 0, 3, 0, 1)\n") +
                           unbind);
}

}  // namespace

namespace {

// A cached geoset whose buffer expired (unused for 600 frames) is uploaded
// again on its next draw: the stale entries are freed, not reused.
TEST_F(Dx9DrawTest, AGeosetWhoseBufferExpiredIsUploadedAgain) {
    new Dx9TestShader(Context(), 5, {Dx9TestPass{}});
    auto batch = [&] {
        Dx9BatchWriter w;
        w.Material(5).Collage(1);
        w.Geoset(1, 1, 1);
        EXPECT_EQ(Run(w), u32(DDI_OK));
    };
    batch();
    GrDevicePresent(m_device);
    DxBufferAlloc* before = Context()->geosetVb[1].vertex;
    ASSERT_TRUE(before && before->buffer);
    for (u32 i = 0; i <= DX_BUFFER_EXPIRY_FRAMES + 1; ++i)
        GrDevicePresent(m_device);
    EXPECT_FALSE(Context()->geosetVb[1].vertex->buffer) << "expired";
    Calls();
    batch();
    const std::string calls = Calls();
    EXPECT_NE(calls.find("CreateVertexBuffer("), std::string::npos) << calls;
    EXPECT_NE(calls.find("CreateIndexBuffer("), std::string::npos) << calls;
    EXPECT_EQ(Lines(calls, "DrawIndexedPrimitive").size(), 1u) << calls;
    EXPECT_TRUE(Context()->geosetVb[1].vertex && Context()->geosetVb[1].vertex->buffer);
    EXPECT_EQ(m_core.resident.size(), 4u);
}

}  // namespace

namespace {

// A lit draw (shader flag 0x20000) selects the lights of its mask and puts
// them in the registers its shader reads; an unlit one gets none.
TEST_F(Dx9DrawTest, ALitDrawPutsItsLightsInItsShadersRegisters) {
    Dx9TestPass lit;
    lit.genFlags = 0x1;
    new Dx9TestShader(Context(), 5, {lit});
    for (u32 slot : {2u, 6u}) {
        DdiCmdSetLight light = {};
        light.hdr = {sizeof light, DDI_CMD_SET_LIGHT};
        light.slot = slot;
        light.type = DX_LIGHT_DIRECTIONAL;
        light.diffuse[0] = float(slot) / 10;  // stored reversed: blue
        light.ambient[2] = 0.25f;             // stored reversed: red
        light.position[1] = 1;
        light.farDistance = 100;
        ASSERT_EQ(IDxDdiExecute(ContextId(), sizeof light, &light), u32(DDI_OK));
    }
    auto& g = m_core.geometries[20];
    g.fvf = 0x1 | 0x8;  // position and normal
    g.count = 3;
    g.data.assign(3 * 24, 0);
    m_core.geosets[20] = {{0, 1, 2}, 3, 0};
    Dx9BatchWriter w;
    w.Material(5, 0x20000).Collage(1);
    w.Geoset(1, 20, 20).lightMask = (1u << 2) | (1u << 6);
    ASSERT_EQ(Run(w), u32(DDI_OK));
    const u32* r = Context()->draw.vsConstants;
    ASSERT_NE(r[6], 0xFFFFFFFFu);
    ASSERT_NE(r[8], 0xFFFFFFFFu) << "two directional lights";
    EXPECT_EQ(r[9], 0xFFFFFFFFu);
    float v[4];
    D3d()->GetVertexShaderConstantF(r[6] & 0xFFFF, v, 1);
    EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{0.5f, 0, 0, 0})) << "both ambients";
    D3d()->GetVertexShaderConstantF(r[7] & 0xFFFF, v, 1);
    EXPECT_FLOAT_EQ(v[2], 0.6f) << "the highest slot first";
    D3d()->GetVertexShaderConstantF(r[8] & 0xFFFF, v, 1);
    EXPECT_FLOAT_EQ(v[2], 0.2f);
    D3d()->GetVertexShaderConstantF(r[15] & 0xFFFF, v, 1);
    EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{0, 1, 0, 0}));
}

}  // namespace

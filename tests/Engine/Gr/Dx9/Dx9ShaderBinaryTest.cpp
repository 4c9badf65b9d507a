// Effect shaders from material files on the recording device: technique
// choice by shader versions and quality, culling, sampler blocks with the
// filtering metric, the exact calls of a pass, and chunks that cannot be
// drawn (no passes, bad indices, bad blocks, refused shaders).
#include <cstring>

#include "Dx9ShaderFixture.h"
#include "Engine/Gr/Dx9/Dx9ShaderCache.h"
#include "Engine/Gr/GrId.h"
#include "Engine/Gr/GrShaderBinary.h"
#include "Engine/Gr/Zmat/Zmat.h"
#include "Services/Packfile/Packfile.h"

namespace {

using namespace Dx9ShaderTest;

// Lines of every severity (the technique-name line is a Perf one).
std::vector<std::string>& Lines() {
    // Capture is a bare function pointer with no object of its own, so the lines have to live
    // where it and the tests can both reach them. They outlast a single test, and SetUp empties
    // them.
    static std::vector<std::string> s;
    return s;
}
void Capture(int, const wchar* text) {
    std::string line;
    // Each wide character is cut to one char. That holds for ASCII text, which is what the tests
    // search for.
    for (const wchar* p = text; *p; ++p) line += char(*p);
    Lines().push_back(line);
}
bool Saw(const std::string& part) {
    // A match anywhere in any line counts, so the result covers everything logged since the last
    // clear. A case that wants only its own lines clears first.
    for (const auto& l : Lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Fixture for shaders made from material bytes. Core builds the core object, Make turns its id
// into a back-end shader, and Apply sets a pass and leaves the outputs in members. A test deletes
// the shaders it makes; those left after a failed assertion are deleted by the base TearDown,
// before the core objects are released.
class BinaryShaderTest : public Dx9ShaderFixture {
protected:
    void SetUp() override {
        Dx9ShaderFixture::SetUp();
        // Written after the base SetUp, which provides m_context. Fixed versions (pixel and vertex
        // shader 2.0) and quality 3 make the technique choice independent of what the device
        // reported, and the default "high" technique fits them.
        m_context->adapter.pixelShaderVersion = 0xFFFF0200;
        m_context->adapter.vertexShaderVersion = 0xFFFE0200;
        m_context->shaderQuality = 3;
        Lines().clear();
        LogAddCallback(Capture);
    }
    void TearDown() override {
        // Removed before the base TearDown, so lines logged while shaders and device go away are
        // not captured.
        LogRemoveCallback(Capture);
        Dx9ShaderFixture::TearDown();
    }
    // A binary core shader on the file's bytes; each call its own object:
    // materials on the same bytes share one, so each call's bytes end in
    // padding of another length, which the reader does not look at.
    CIGrShaderBinary* Core(Dx9sFile& file, u32 shaderFlags = 0) {
        m_bytes.push_back(file.Bytes());
        // The padding grows with the number of buffers: the first call appends 1 zero byte, the
        // second 2. Two calls with an unchanged file therefore differ in length.
        m_bytes.back().resize(m_bytes.back().size() + m_bytes.size(), 0);
        // Growing m_bytes moves the inner vectors but not their heap buffers, so addresses handed
        // out by earlier calls stay valid. Keep holds a reference until TearDown.
        CIGrShaderBinary* core = Keep(IGrShaderBinaryCreateFromBytes(u32(m_bytes.back().size()), m_bytes.back().data(),
                                                                     0, u32(100 + m_bytes.size())));
        // The flags must be in place before Make passes the id on, because the back-end shader is
        // created from this core object.
        core->m_flags = shaderFlags;
        return core;
    }
    IDx9::CDxShader* Make(Dx9sFile& file, u32 shaderFlags = 0) {
        return IDxShaderBinaryCreate(m_context, u32(Core(file, shaderFlags)->m_id));
    }
    // The results go to the members below, so a test sees those of its latest call. The return
    // value is 1 for a pass that was set and 0 for a pass the shader does not have.
    u32 Apply(IDx9::CDxShader* shader, u32 pass, u32 effect) {
        return shader->ApplyPass(pass, effect, &constants, &stages, &numbers, &texGenCount, &texGen, &passFlags);
    }
    // Number of shader data entries in the context's cache. The tests compare it before and after
    // to prove sharing and release.
    u32 ShaderData() const { return m_context->shaderCache->ShaderDataCount(); }

    // Members are destroyed after TearDown, so the bytes outlive the core shaders created on them.
    std::vector<std::vector<byte>> m_bytes;
    // The pointers filled by ApplyPass are not owned here. Read them before the shader is deleted.
    const TArray<DxConstBinding>* constants = nullptr;
    u32 stages = 0, texGenCount = 0, passFlags = 0;
    const i32* numbers = nullptr;
    const u32* texGen = nullptr;
};

TEST_F(BinaryShaderTest, TheTechniqueFollowsShaderVersionsAndQuality) {
    Dx9sFile file;
    // The pass counts differ, 1 against 2, so GetPassCount alone tells which technique was taken.
    file.techniques = {{"medium_base", 0x200, 0, 1}, {"low_base", 0, 0, 2}};
    const struct {
        // Qualities 3 and 2 take "medium_base" with 1 pass and quality 1 takes "low_base" with 2.
        // Quality 0 takes neither, which must show as an invalid shader with 0 passes.
        u32 quality, passes;
    } cases[] = {{3, 1}, {2, 1}, {1, 2}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        m_context->shaderQuality = c.quality;
        IDx9::CDxShader* shader = Make(file);
        EXPECT_EQ(shader->GetPassCount(), c.passes);
        EXPECT_EQ(shader->IsValid(), c.passes != 0);
        delete shader;
    }
    // A device below the first technique's pixel-shader version takes the second.
    m_context->shaderQuality = 3;
    // Pixel shader 1.4: 0x0104 is below the 0x200 of "medium_base", while "low_base" asks for 0
    // and fits.
    m_context->adapter.pixelShaderVersion = 0xFFFF0104;
    IDx9::CDxShader* older = Make(file);
    EXPECT_EQ(older->GetPassCount(), 2u);
    delete older;

    // The only technique is for high quality: a device of quality 1 still draws with it.
    Dx9sFile high;
    high.techniques = {{"high", 0x200, 0x200, 1}};
    m_context->adapter.pixelShaderVersion = 0xFFFF0200;
    m_context->shaderQuality = 1;
    IDx9::CDxShader* shader = Make(high);
    EXPECT_EQ(shader->GetPassCount(), 1u);
    delete shader;
    // Below every technique's versions: no passes.
    m_context->adapter.vertexShaderVersion = 0xFFFE0101;
    // Vertex shader 1.1 is below the 0x200 asked for, while the pixel version still fits. The
    // vertex version alone is enough to refuse a technique.
    IDx9::CDxShader* none = Make(high);
    EXPECT_FALSE(none->IsValid());
    EXPECT_EQ(none->GetPassCount(), 0u);
    delete none;
    m_context->adapter.vertexShaderVersion = 0xFFFE0200;

    // A name of another letter is taken as soon as its versions fit, with a line.
    Dx9sFile odd;
    // Quality is still 1 from the case above, yet the first entry wins with its 3 passes over the
    // "low" one with 1.
    odd.techniques = {{"special", 0x200, 0, 3}, {"low", 0, 0, 1}};
    IDx9::CDxShader* first = Make(odd);
    EXPECT_EQ(first->GetPassCount(), 3u);
    EXPECT_TRUE(Saw("Invalid shader technique name 'special'."));
    delete first;
}

TEST_F(BinaryShaderTest, APassSetsItsStatesSamplersAndPixelShaderOnce) {
    Dx9sFile file;
    IDx9::CDxShader* shader = Make(file);
    ASSERT_EQ(shader->GetPassCount(), 1u);
    EXPECT_EQ(ShaderData(), 1u) << "the pixel shader is registered, the vertex shader is generated";
    // Calls() also empties the recording, so the creation calls cannot mix with those of the pass
    // below.
    const std::string creation = Calls();
    // 5 is the number of tokens in kPixelShader.
    EXPECT_NE(creation.find("CreatePixelShader(5, #"), std::string::npos) << creation;

    ASSERT_EQ(Apply(shader, 0, 0), 1u);
    const std::string calls = Calls();
    // The render block holds mask bits 19, 20 and 27 with values 5, 6 and 1; state 22 comes from
    // the pass flags. The sampler index {1, 0} puts record 1 (mask 0xE0, states 5 to 7) on stage 0
    // and record 0 (mask 0x6, states 1 and 2) on stage 1. The text stops at '#', since the number
    // after it is not part of the check.
    const std::string expected =
        "SetRenderState(19, 0x5)\nSetRenderState(20, 0x6)\n"
        "SetRenderState(22, 0x2)\n"  // the effect's clockwise culling, in state order
        "SetRenderState(27, 0x1)\n"
        "SetSamplerState(0, 5, 0x2)\nSetSamplerState(0, 6, 0x2)\nSetSamplerState(0, 7, 0x2)\n"
        "SetSamplerState(1, 1, 0x3)\nSetSamplerState(1, 2, 0x3)\n"
        "SetPixelShader(#";
    EXPECT_EQ(calls.substr(0, expected.size()), expected) << calls;
    EXPECT_NE(m_context->state.pixelShader, nullptr);
    EXPECT_EQ(stages, 2u);
    ASSERT_TRUE(numbers);
    // The texture numbers follow the sampler index too: stage 0 uses record 1 with texture 5,
    // stage 1 record 0 with texture 3.
    EXPECT_EQ(numbers[0], 5);
    EXPECT_EQ(numbers[1], 3);
    EXPECT_EQ(texGenCount, 2u);
    EXPECT_EQ(texGen[1], 0x2048u);
    EXPECT_EQ(passFlags, u32(ZMAT_PASS_CULL_CW));
    ASSERT_TRUE(constants);
    ASSERT_EQ(constants->Count(), 1u);
    EXPECT_EQ((*constants)[0].constant, 0x4D524E41u);
    // The upper half is the register count and the lower half the first register: one register
    // from c0.
    EXPECT_EQ((*constants)[0].registers, 0x00010000u);

    ASSERT_EQ(Apply(shader, 0, 0), 1u);
    EXPECT_EQ(Calls(), "") << "the same pass again sets nothing";
    // Effects 0 and 1 share every state in this file except culling, so a single call is left once
    // the state cache has dropped the repeated ones.
    ASSERT_EQ(Apply(shader, 0, 1), 1u);
    EXPECT_EQ(Calls(), "SetRenderState(22, 0x3)\n") << "effect 1 culls counter-clockwise";
    EXPECT_EQ(passFlags, u32(ZMAT_PASS_CULL_CCW));
    EXPECT_EQ(Apply(shader, 1, 0), 0u) << "no second pass";

    u32 vsId = 0, genFlags = 0, count = 0;
    const u32* codes = nullptr;
    // Effect 3 is asked for because the file stores 0x4000 + k as the generator flags of effect k,
    // which gives 0x4003. Two codes come back, one for each texGen entry.
    shader->GetPassInfo(0, 3, &vsId, &genFlags, &count, &codes);
    EXPECT_EQ(vsId, 0xFFFFFFFFu) << "a generated vertex shader";
    EXPECT_EQ(genFlags, 0x4003u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(codes[0], 0u);
    EXPECT_TRUE(GrIdIsResident(m_context->deviceId, DDI_ID_SHADER, shader->ShaderId()));

    delete shader;
    EXPECT_EQ(ShaderData(), 0u) << "the shader data went with the shader";
}

TEST_F(BinaryShaderTest, AFileVertexShaderIsRegisteredAndSharedData) {
    Dx9sFile file;
    // Index 1 is kVertexShader in the file's shader list; the default value asks for a generated
    // one.
    file.vertexShader = 1;
    IDx9::CDxShader* a = Make(file);
    ASSERT_TRUE(a->IsValid());
    // Starts at the value that means "generated", so the check below fails if GetPassInfo leaves
    // it untouched.
    u32 vsId = 0xFFFFFFFF, genFlags = 0, count = 0;
    const u32* codes = nullptr;
    a->GetPassInfo(0, 0, &vsId, &genFlags, &count, &codes);
    EXPECT_NE(vsId, 0xFFFFFFFFu);
    EXPECT_EQ(ShaderData(), 2u);
    // A second material with the same shaders shares the data.
    IDx9::CDxShader* b = Make(file);
    // Make pads the bytes differently, so b has its own core object. The count stays at 2 because
    // the pixel and vertex shader data are shared, not the material.
    EXPECT_EQ(ShaderData(), 2u);
    delete a;
    // b still uses both entries, so they may go only with the last shader.
    EXPECT_EQ(ShaderData(), 2u);
    delete b;
    EXPECT_EQ(ShaderData(), 0u);
}

TEST_F(BinaryShaderTest, TheMaterialsCullingWinsOverTheFiles) {
    const struct {
        // cull is the expected value of render state 22: 1 none, 2 clockwise, 3 counter-clockwise.
        // Material flag 0x4 forces 3, 0x8 forces 2 and 0x10 forces 1, each against a file flag
        // that says otherwise. With flags 0 the file decides, and a file without a culling flag
        // gives 1.
        u32 shaderFlags, passFlag, cull;
    } cases[] = {
        {0x4, ZMAT_PASS_CULL_CW, 3}, {0x8, ZMAT_PASS_CULL_CCW, 2}, {0x10, ZMAT_PASS_CULL_CCW, 1},
        {0x10, ZMAT_PASS_CULL_CW, 1}, {0, ZMAT_PASS_CULL_CCW, 3},   {0, ZMAT_PASS_CULL_CW, 2},
        {0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("shader flags " + std::to_string(c.shaderFlags) + ", pass flags " + std::to_string(c.passFlag));
        Dx9sFile file;
        // All effects get the flag, so the one applied below carries it whichever index it has.
        for (u32& f : file.passFlags)
            f = c.passFlag;
        file.techniques = {{"high", 0, 0, 3}};
        IDx9::CDxShader* shader = Make(file, c.shaderFlags);
        for (u32 pass = 0; pass < 3; ++pass) {
            ASSERT_EQ(Apply(shader, pass, ZMAT_EFFECT_BLEND), 1u);
            // A clear mask bit means the cache has not set state 22, so the device still has the
            // Direct3D default, 3.
            EXPECT_EQ(m_context->state.rsMask[0] & (1u << 22) ? m_context->state.rsValue[22] : 3u, c.cull);
        }
        delete shader;
    }
}

TEST_F(BinaryShaderTest, TheFilteringMetricMakesEverySamplerAnisotropic) {
    GrDeviceSetMetric(m_device, GR_MODE_HIDDEN, GR_METRIC_ANISOTROPIC, 1);
    Dx9sFile file;
    // One stage only, using record 1, whose block holds the filter states 5, 6 and 7.
    file.samplerIndex = {1};
    IDx9::CDxShader* shader = Make(file);
    Calls();
    ASSERT_EQ(Apply(shader, 0, 0), 1u);
    const std::string calls = Calls();
    // Mask 0xE0 with 2, 2, 2 became 0x4E0 with 2, 3, 2, 4.
    EXPECT_NE(calls.find("SetSamplerState(0, 5, 0x2)\nSetSamplerState(0, 6, 0x3)\nSetSamplerState(0, 7, 0x2)\n"
                         "SetSamplerState(0, 10, 0x4)\n"),
              std::string::npos)
        << calls;
    // 0x4E0 is bits 5, 6, 7 and 10: the three filters of the file plus the added maximum
    // anisotropy.
    EXPECT_EQ(m_context->state.samplerMask[0], 0x4E0u);
    delete shader;
}

TEST_F(BinaryShaderTest, ChunksThatCannotBeDrawnGiveNoPasses) {
    // No DX9S chunk at all.
    {
        ZmatGr gr{1, 1, 1, ZMAT_SORT_ORDER_DEFAULT, 0, 0, 0, {1, 1, 1, 1}};
        IPackFile* pf = PackFileCreate(ZMAT_CONTENT_TYPE);
        pf->SetChunk(ZMAT_CHUNK_GRMT, ZMAT_GRMT_VERSION, g_zmatGr, &gr);
        TArray<byte> out;
        pf->Serialize(&out);
        pf->Release();
        // The bytes are copied because `out` ends with this block while the core shader lives
        // until TearDown.
        m_bytes.emplace_back(out.Ptr(), out.Ptr() + out.Count());
        CIGrShaderBinary* core = Keep(IGrShaderBinaryCreateFromBytes(out.Count(), m_bytes.back().data(), 0, 7));
        IDx9::CDxShader* shader = IDxShaderBinaryCreate(m_context, u32(core->m_id));
        EXPECT_FALSE(shader->IsValid());
        EXPECT_EQ(shader->GetPassCount(), 0u);
        delete shader;
    }
    const u32 before = ShaderData();
    // Each edit breaks one rule of an otherwise good file. Examples: constant registers 0x0002001F
    // mean 2 registers from 31, one past the last; a render block with 3 mask bits needs 2 + 3
    // words, so 4 do not match; sampler index 2 is past the 2 records. A null line means that no
    // message is checked.
    const struct {
        const char* what;
        void (*edit)(Dx9sFile*);
        const char* line;
    } cases[] = {
        {"a technique without passes", [](Dx9sFile* f) { f->techniques[0].passes = 0; }, nullptr},
        {"no techniques", [](Dx9sFile* f) { f->techniques.clear(); }, nullptr},
        {"pixel shader past the shaders", [](Dx9sFile* f) { f->pixelShader = 2; }, "a pixel-shader index past"},
        {"pixel shader slot holding a vertex shader", [](Dx9sFile* f) { f->pixelShader = 1; },
         "the pixel shader is no whole pixel shader"},
        {"vertex shader slot holding a pixel shader", [](Dx9sFile* f) { f->vertexShader = 0; },
         "the vertex shader is no whole vertex shader"},
        {"pixel shader without its end token", [](Dx9sFile* f) { f->shaders[0].pop_back(); },
         "the pixel shader is no whole pixel shader"},
        {"pixel shader whose instruction runs past its tokens",
         [](Dx9sFile* f) { f->shaders[0] = {0xFFFF0200, 0x05000051, 0xA00F0000, 0x0000FFFF}; },
         "the pixel shader is no whole pixel shader"},
        {"vertex shader without its end token",
         [](Dx9sFile* f) {
             // Without this the vertex shader would be generated and the damaged one never looked
             // at.
             f->vertexShader = 1;
             f->shaders[1].pop_back();
         },
         "the vertex shader is no whole vertex shader"},
        {"pixel-shader constant of five registers", [](Dx9sFile* f) { f->constRegisters = 0x00050000; },
         "the pixel shader is no whole pixel shader"},
        {"pixel-shader constant past register 31", [](Dx9sFile* f) { f->constRegisters = 0x0002001F; },
         "the pixel shader is no whole pixel shader"},
        {"sampler past the samplers", [](Dx9sFile* f) { f->samplerIndex = {0, 2}; }, "a sampler index past"},
        {"render block shorter than its masks", [](Dx9sFile* f) { f->renderStates.pop_back(); },
         "render-state block does not match"},
        {"render block of one word", [](Dx9sFile* f) { f->renderStates = {0}; }, "render-state block does not match"},
        {"sampler block longer than its mask", [](Dx9sFile* f) { f->samplerStates[0].push_back(1); },
         "sampler block does not match"},
        {"seventeen sampler stages", [](Dx9sFile* f) { f->samplerIndex.assign(17, 0); }, "more sampler stages"},
        {"eleven texture coordinates", [](Dx9sFile* f) { f->texGen.assign(11, 0); },
         "more texture-coordinate outputs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lines().clear();
        Dx9sFile file;
        c.edit(&file);
        IDx9::CDxShader* shader = Make(file);
        EXPECT_FALSE(shader->IsValid());
        EXPECT_EQ(shader->GetPassCount(), 0u);
        if (c.line) {
            EXPECT_TRUE(Saw(c.line)) << (Lines().empty() ? "" : Lines().back());
        }
        // Checked before the delete, so a failed creation has to release its shader data itself
        // and not leave it to the destructor.
        EXPECT_EQ(ShaderData(), before) << "whatever was registered was released";
        delete shader;
    }

    // A pixel shader the device refuses: no passes, and the material is drawn another way.
    Lines().clear();
    // Injected before Make, because the pixel shader is created while the back-end shader is being
    // made.
    D3d()->InjectResult(D9CALL_CreatePixelShader, D9ERR_INVALIDCALL);
    Dx9sFile file;
    IDx9::CDxShader* refused = Make(file);
    EXPECT_FALSE(refused->IsValid());
    EXPECT_TRUE(Saw("the device refuses the pixel shader"));
    delete refused;
    EXPECT_EQ(ShaderData(), before);
}

TEST_F(BinaryShaderTest, StatesTheCacheDoesNotManageAreLeftOutWithALine) {
    Dx9sFile file;
    // Depth function equal (23), stencil on (52) and the blend states; address W clamp (3) on a sampler.
    file.renderStates = {(1u << 19) | (1u << 23), 1u << (52 - 32), 2, 3, 1};
    // Mask 0x0E is states 1, 2 and 3, the address modes U, V and W. Only W is expected to be
    // dropped.
    file.samplerStates[1] = {0x0E, 3, 3, 3};
    file.samplerIndex = {1};
    IDx9::CDxShader* shader = Make(file);
    ASSERT_TRUE(shader->IsValid());
    // Logged while the shader is made, before any pass is applied.
    EXPECT_TRUE(Saw("states the back end does not manage were left out"));
    Calls();
    ASSERT_EQ(Apply(shader, 0, 0), 1u);
    const std::string calls = Calls();
    EXPECT_EQ(calls.find("SetRenderState(23"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("SetRenderState(52"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("SetSamplerState(0, 3"), std::string::npos) << calls;
    EXPECT_NE(calls.find("SetSamplerState(0, 1, 0x3)\nSetSamplerState(0, 2, 0x3)\n"), std::string::npos) << calls;
    EXPECT_EQ(m_context->state.rsMask[0], (1u << 19) | (1u << 22)) << "the file's source blend and the culling";
    // The second word covers states 32 to 63, where the stencil state 52 would be bit 20.
    EXPECT_EQ(m_context->state.rsMask[1], 0u);
    delete shader;
}

}  // namespace

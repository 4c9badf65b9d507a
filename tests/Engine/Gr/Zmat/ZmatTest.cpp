// Material files: record layouts, effect names, runtime form, TOOL access
// and the upgrades of every older chunk version (fixtures written here from
// the records' layouts at their old versions).
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Engine/Gr/Zmat/Zmat.h"
#include "Services/Packfile/PackFormat.h"
#include "Support/TestLogCapture.h"
#include "Support/TestSupport.h"

namespace {

typedef CTestLogCapture CLogCapture;

// Returns the bytes in a vector of their own, so they stay valid after the file is released. The
// caller still owns the file. Comparing two such vectors compares two files byte for byte, as the
// runtime test does.
std::vector<byte> Image(IPackFile* file) {
    TArray<byte> out;
    file->Serialize(&out);
    return std::vector<byte>(out.Ptr(), out.Ptr() + out.Count());
}

// The caller releases the returned file. Several tests pass a temporary, as in Open(m.Write()), so
// they rely on the file staying usable after the image bytes are gone.
IPackFile* Open(const std::vector<byte>& image, u32 flags = 0) {
    return PackFileOpenMemory(flags, u32(image.size()), image.data());
}

// The current records of a small compiled material.
struct CompiledMaterial {
    u32 samplerState[3] = {0x6, 2, 2};  // ADDRESSU and ADDRESSV: clamp
    u32 shaderCode[4] = {0xFFFF0200u, 0x1, 0x2, 0x0000FFFFu};
    u32 constRegisters[1] = {0x00010004};
    u32 constTokens[1] = {0x1234};
    u32 renderStates[4] = {0x80, 0x0, 0x1, 0x0};
    u32 samplerIndex[2] = {0, 0};
    u32 texGen[1] = {0x8000 | 3};
    u32 texTransform[1] = {0};
    ZmatDx9Sampler sampler{};
    ZmatDx9Shader shader{};
    // One pass record serves both techniques, and its effects share the same state arrays.
    // Changing an array above therefore changes every effect that is written.
    ZmatDx9Pass pass{};
    ZmatDx9Technique techniques[2]{};
    ZmatDx9Material dx9{};
    ZmatGr gr{};
    u32 texOp[2] = {1, 15};
    u32 zeros[2] = {0, 0};
    ZmatGrShaderNormal layers{};
    ZmatToolConstant constant{};
    u32 toolTexGen[2] = {0x25, 0x1E};
    ZmatToolTexture texture{};
    ZmatToolParams tool{};

    // Links the records by count and pointer to arrays inside this same object. A plain copy of
    // the struct would still point into the original, so build each instance in place and keep it
    // alive while it is being written.
    CompiledMaterial() {
        sampler = {0, {3, samplerState}};
        shader = {{4, shaderCode}, {1, constRegisters}, {1, constTokens}};
        // The effects are alike except for the additive slot's flags. That one difference lets the
        // read-back test see that an effect kept its own slot.
        for (u32 k = 0; k < ZMAT_SHADER_EFFECTS; ++k) {
            ZmatDx9Effect& e = pass.effects[k];
            e.renderStates = {4, renderStates};
            e.samplerIndex = {2, samplerIndex};
            e.pixelShader = 0;
            e.vertexShader = ZMAT_VERTEX_SHADER_GENERATED;
            e.texGen = {1, texGen};
            e.texTransform = {1, texTransform};
            e.passFlags = k == ZMAT_EFFECT_ADD ? ZMAT_PASS_BLEND_ADD : 0;
        }
        techniques[0] = {"medium_base", {1, &pass}, 0x0200, 0};
        techniques[1] = {"low_base", {1, &pass}, 0x0200, 0};
        dx9 = {{1, &sampler}, {1, &shader}, {2, techniques}};
        gr = {1, 1, 1, ZMAT_SORT_ORDER_DEFAULT, 2, ZMAT_FLAG_NORMALS, 0, {1, 1, 1, 1}};
        layers = {2, {2, texOp}, {2, zeros}, {2, zeros}, {2, zeros}, {2, zeros}};
        // The 0x1234 here is the same number as the single entry of constTokens in the compiled
        // shader; keep the two equal when changing either.
        constant = {0x1234, u"Tint", {1, 0.5f, 0.25f, 1}, 0x8, {0, 0, 0, 0}, {1, 1, 1, 1}};
        texture = {u"Diffuse", u"checker.tga", 0, {2, toolTexGen}, {0, nullptr}};
        tool = {u"A small material", 0x2, nullptr, 1, 1, {1, &constant}, {1, &texture}};
    }

    // Serializes the records at their newest versions. The switches leave out a whole chunk, which
    // is how the tool test gets a file that has no TOOL chunk. The image is taken before the
    // release because it is produced from the live file.
    std::vector<byte> Write(bool withTool = true, bool withLayers = true) {
        IPackFile* file = PackFileCreate(ZMAT_CONTENT_TYPE);
        if (withTool)
            file->SetChunk(ZMAT_CHUNK_TOOL, ZMAT_TOOL_VERSION, g_zmatToolParams, &tool);
        file->SetChunk(ZMAT_CHUNK_GRMT, ZMAT_GRMT_VERSION, g_zmatGr, &gr);
        if (withLayers)
            file->SetChunk(ZMAT_CHUNK_GRSN, ZMAT_GRSN_VERSION, g_zmatGrShaderNormal, &layers);
        file->SetChunk(ZMAT_CHUNK_DX9S, ZMAT_DX9S_VERSION, g_zmatDx9Material, &dx9);
        std::vector<byte> image = Image(file);
        file->Release();
        return image;
    }
};

// Copies a counted array so that EXPECT_EQ compares length and contents together. Call it while
// the chunk that holds the array is still locked.
std::vector<u32> Words(const PackArray<u32>& a) { return std::vector<u32>(a.data, a.data + a.count); }

// Disk sizes follow from the fields, with 8 bytes for a counted array whatever the pointer size in
// memory. A shader of three arrays takes 24, an effect takes 48, and a pass of eight effects 8 *
// 48 = 384. The settings grow from 24 to 28 with the texture type and to 29 with the one-byte
// triangle sort.
TEST(Zmat, RecordLayoutsHaveTheirFileSizes) {
    const struct {
        const PackTypeDef* def;
        u32 bytes;
    } cases[] = {
        {g_zmatGr, 29},           {g_zmatGrV0, 24},          {g_zmatGrV1, 28},
        {g_zmatGrShaderNormal, 44}, {g_zmatDx9Sampler, 12},  {g_zmatDx9Shader, 24},
        {g_zmatDx9Effect, 48},    {g_zmatDx9Pass, 384},      {g_zmatDx9Technique, 16},
        {g_zmatDx9Material, 24},  {g_zmatDx9PassV0, 48},     {g_zmatDx9RenderStatesV1, 8},
        {g_zmatDx9PassV1, 80},    {g_zmatToolParams, 30},    {g_zmatToolConstant, 60},
        {g_zmatToolTexture, 28},  {g_zmatToolParamsV0, 30},  {g_zmatToolParamsV1, 30},
    };
    // The trace prints the record's name, taken from the entry that ends its definition, so a
    // failure names the layout and not just a number.
    for (const auto& c : cases) {
        SCOPED_TRACE(PackTypeDefEnd(c.def)->name);
        EXPECT_EQ(PackTypeDefDiskSize(c.def), c.bytes);
        PackTypeDefCheckSize(c.def);  // the declared size agrees
    }
    // Versions 0 to 5 have a root record of the same size, three arrays of 8 bytes each. Their
    // differences lie in the nested pass and technique records, so the root size cannot tell one
    // version from another.
    for (u32 v = 0; v < 6; ++v)
        EXPECT_EQ(PackTypeDefDiskSize(g_zmatDx9MaterialOld[v]), 24u);
    // Version counts and record names of the chunk table.
    const u32 counts[] = {3, 1, 7, 3};
    // The number of versions is the newest version plus one: DX9S, at index 2, is at version 6 and
    // so has seven entries. Adding a version means updating the count here and the version numbers
    // passed to LockChunk in the tests.
    for (u32 i = 0; i < ZMAT_CHUNK_TABLE_COUNT; ++i)
        EXPECT_EQ(g_zmatChunkTable[i].versionCount, counts[i]);
    EXPECT_STREQ(PackTypeDefEnd(g_zmatChunkTable[2].versions[6].rootType)->name, "ZmatDx9Material");
    EXPECT_EQ(g_zmatChunkTable[2].versions[6].passThrough, 1u);
    EXPECT_EQ(g_zmatChunkTable[0].versions[1].passThrough, 1u);
    // The type bit that some u32 fields carry.
    EXPECT_EQ(g_zmatGr[5].type, 0x2000Au);
    // The counterpart to the check above: this field has the plain type without the extra bit, so
    // marking all u32 fields alike would fail one of the two.
    EXPECT_EQ(g_zmatDx9Effect[7].type, u32(PACK_TYPE_DWORD));
}

// The effect is the whole text after the first underscore, compared without regard to case.
// "a_base_add" therefore looks up "base_add" and finds nothing, although "add" alone is index 1.
// The prefix may be empty, as in "_base". A name with no match gives 8, one past the last effect.
TEST(Zmat, EffectIndexFromTechniqueNames) {
    const struct {
        const char* name;
        u32 index;
    } cases[] = {
        {"medium_base", 0},       {"high_add", 1},          {"low_blend", 2},          {"m_mod2x", 3},
        {"h_transparent", 4},     {"x_depthOutput", 5},     {"x_DEPTHPREPASS", 6},     {"medium_DepthShadow", 7},
        {"medium", 8},            {"medium_", 8},           {"medium_shadow", 8},      {"a_base_add", 8},
        {"", 8},                  {"_base", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZmatGetEffectIndex(c.name), c.index) << c.name;
    EXPECT_STREQ(ZmatGetEffectName(7), "depthShadow");
    // The 8 that ZmatGetEffectIndex returns for an unknown name is out of range here, so callers
    // must test for it before asking for the name.
    EXPECT_ENGINE_ASSERT(ZmatGetEffectName(8), "effect >= 0 && effect < ZMAT_SHADER_EFFECTS");
    EXPECT_ENGINE_ASSERT(ZmatGetEffectIndex(nullptr), "techniqueName != NULL");
}

// Locks each chunk at its newest version with the matching definition and compares values picked
// from different depths of the records. The upgrade call runs first to show that it leaves a
// current file's values alone.
TEST(Zmat, CompiledRecordsReadBackAsWritten) {
    CompiledMaterial m;
    IPackFile* file = Open(m.Write());
    ASSERT_TRUE(file);
    ZmatUpgradeChunks(file);
    auto* gr = static_cast<ZmatGr*>(file->LockChunk(ZMAT_CHUNK_GRMT, 2, g_zmatGr, nullptr));
    ASSERT_TRUE(gr);
    EXPECT_EQ((std::vector<u32>{gr->texArrayRange, gr->texCount, gr->texTransformRange, gr->sortOrder, gr->sortTri,
                                gr->flags, gr->texType, gr->textureMasks[0], gr->textureMasks[3]}),
              (std::vector<u32>{1, 1, 1, ZMAT_SORT_ORDER_DEFAULT, 2, ZMAT_FLAG_NORMALS, 0, 1, 1}));
    auto* layers = static_cast<ZmatGrShaderNormal*>(file->LockChunk(ZMAT_CHUNK_GRSN, 0, g_zmatGrShaderNormal, nullptr));
    ASSERT_TRUE(layers);
    EXPECT_EQ(Words(layers->texOp), (std::vector<u32>{1, 15}));
    auto* dx9 = static_cast<ZmatDx9Material*>(file->LockChunk(ZMAT_CHUNK_DX9S, 6, g_zmatDx9Material, nullptr));
    ASSERT_TRUE(dx9);
    ASSERT_EQ(dx9->techniques.count, 2u);
    EXPECT_STREQ(dx9->techniques.data[1].name, "low_base");
    EXPECT_EQ(dx9->techniques.data[0].maxPsVersion, 0x0200);
    // Reached through technique, pass and effect slot, so this also checks that nested arrays were
    // linked up again after reading.
    const ZmatDx9Effect& add = dx9->techniques.data[0].passes.data[0].effects[ZMAT_EFFECT_ADD];
    EXPECT_EQ(add.passFlags, ZMAT_PASS_BLEND_ADD);
    EXPECT_EQ(add.vertexShader, ZMAT_VERTEX_SHADER_GENERATED);
    EXPECT_EQ(Words(add.renderStates), (std::vector<u32>{0x80, 0, 1, 0}));
    EXPECT_EQ(Words(dx9->shaders.data[0].shader), (std::vector<u32>{0xFFFF0200u, 1, 2, 0xFFFF}));
    auto* tool = static_cast<ZmatToolParams*>(file->LockChunk(ZMAT_CHUNK_TOOL, 2, g_zmatToolParams, nullptr));
    ASSERT_TRUE(tool);
    EXPECT_EQ(std::u16string(tool->description), u"A small material");
    EXPECT_EQ(tool->constants.data[0].defaultValue[2], 0.25f);
    EXPECT_EQ(std::u16string(tool->textures.data[0].texDefaultFile), u"checker.tga");
    // Each of the four locks above is paired with an unlock before the file is released.
    for (u32 id : {ZMAT_CHUNK_GRMT, ZMAT_CHUNK_GRSN, ZMAT_CHUNK_DX9S, ZMAT_CHUNK_TOOL})
        file->UnlockChunk(id);
    file->Release();
}

TEST(Zmat, RuntimeFormDropsToolAndKeepsTheRest) {
    CompiledMaterial m;
    const std::vector<byte> compiled = m.Write();
    TArray<byte> out;
    // The 0xAB in front is a marker: the output must start after it and leave it unchanged, which
    // is why the runtime image below is cut from index 1.
    out.Add(0xAB);  // the runtime form is appended
    EXPECT_EQ(ZmatWriteRuntime(u"m.fx", compiled.data(), u32(compiled.size()), &out, 0), 1u);
    ASSERT_GT(out.Count(), 1u);
    EXPECT_EQ(out[0], 0xAB);
    const std::vector<byte> runtime(out.Ptr() + 1, out.Ptr() + out.Count());
    EXPECT_EQ(runtime[2], 1);  // marked stripped

    // The same records as a file written without TOOL and stripped.
    IPackFile* file = Open(runtime);
    ASSERT_TRUE(file);
    TArray<u32> ids;
    file->GetChunkIds(&ids);
    std::vector<u32> kept;
    for (u32 id : ids) {
        // Stays 0 if the lock yields no data. Such an id is not counted as kept and is not
        // unlocked, since unlocking must pair with a lock that succeeded.
        u32 bytes = 0;
        // The version and the definition must be chosen together for each id: settings at 2, DX9S
        // at 6, and any other id is tried as the layer record at version 0.
        file->LockChunk(id, id == ZMAT_CHUNK_GRMT ? 2 : id == ZMAT_CHUNK_DX9S ? 6 : 0,
                        id == ZMAT_CHUNK_GRMT   ? g_zmatGr
                        : id == ZMAT_CHUNK_DX9S ? g_zmatDx9Material
                                                : g_zmatGrShaderNormal,
                        &bytes);
        if (bytes) {
            kept.push_back(id);
            file->UnlockChunk(id);
        }
    }
    // The order counts as well: these are the chunks in the order Write set them, with TOOL gone
    // from the front.
    EXPECT_EQ(kept, (std::vector<u32>{ZMAT_CHUNK_GRMT, ZMAT_CHUNK_GRSN, ZMAT_CHUNK_DX9S}));
    // A runtime file opens, upgrades with nothing to do and keeps its bytes.
    ZmatUpgradeChunks(file);
    EXPECT_EQ(Image(file), runtime);
    file->Release();

    // Bytes that are no pack file leave the output as it was.
    const byte junk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    TArray<byte> none;
    EXPECT_EQ(ZmatWriteRuntime(u"junk.fx", junk, sizeof(junk), &none, 0), 0u);
    EXPECT_EQ(none.Count(), 0u);
}

// ---- Older versions ----

struct OldDx9 {
    u32 renderState[3] = {0x10, 0x0, 0x2};
    u32 samplerIndex[1] = {0};
    u32 texGen[2] = {0, 0x8000 | 1};
    u32 texTransform[2] = {ZMAT_TEXTRANS_NONE, 0};
    ZmatDx9Sampler sampler{0, {0, nullptr}};
    ZmatDx9PassV0 pass0{};
    TZmatDx9TechniqueOld<ZmatDx9PassV0> technique0{};
    ZmatDx9MaterialV0 material0{};

    // The material lists no shaders, so the pass's shader numbers 3 and 7 are just recognizable
    // values that an upgrade has to carry over. The triangle sort is a parameter because at this
    // version it belongs to the technique.
    explicit OldDx9(u32 sortTri) {
        pass0 = {{3, renderState}, {1, samplerIndex}, 3, 7, {2, texGen}, {2, texTransform}, 0x9, 0x41};
        technique0 = {"high_base", sortTri, {1, &pass0}, 0x0300, 0x0300};
        material0 = {{1, &sampler}, {0, nullptr}, {1, &technique0}};
    }
};

// The record comes in as an untyped pointer, so nothing checks that dx9, dx9Def and dx9Version
// belong together; the caller must pass a matching set.
std::vector<byte> FileWith(u32 dx9Version, const void* dx9, const PackTypeDef* dx9Def, bool withGr) {
    IPackFile* file = PackFileCreate(ZMAT_CONTENT_TYPE);
    if (withGr) {
        // The triangle sort and flags start at 0, so any other value found after an upgrade was
        // put there by the upgrade. The sort order of 1 must survive it.
        ZmatGr gr{1, 1, 1, 1, 0, 0, 0, {1, 1, 1, 1}};
        file->SetChunk(ZMAT_CHUNK_GRMT, 2, g_zmatGr, &gr);
    }
    file->SetChunk(ZMAT_CHUNK_DX9S, dx9Version, dx9Def, dx9);
    std::vector<byte> image = Image(file);
    file->Release();
    return image;
}

TEST(ZmatUpgrade, OnePassOfVersionZeroBecomesEightEffects) {
    // The sort is wider than a byte on purpose: 0x103 must arrive in the settings as its low byte,
    // 3.
    OldDx9 old(0x103);
    IPackFile* file = Open(FileWith(0, &old.material0, g_zmatDx9MaterialOld[0], true));
    ASSERT_TRUE(file);
    ZmatUpgradeChunks(file);
    auto* dx9 = static_cast<ZmatDx9Material*>(file->LockChunk(ZMAT_CHUNK_DX9S, 6, g_zmatDx9Material, nullptr));
    ASSERT_TRUE(dx9);
    ASSERT_EQ(dx9->techniques.count, 1u);
    const ZmatDx9Technique& t = dx9->techniques.data[0];
    EXPECT_STREQ(t.name, "high_base");
    EXPECT_EQ(t.maxPsVersion, 0x0300);
    ASSERT_EQ(t.passes.count, 1u);
    for (u32 k = 0; k < 7; ++k) {
        SCOPED_TRACE(k);
        const ZmatDx9Effect& e = t.passes.data[0].effects[k];
        EXPECT_EQ(e.pixelShader, 3u);
        EXPECT_EQ(e.vertexShader, 7u);
        EXPECT_EQ(e.passFlags, 0x41u);
        EXPECT_EQ(e.vsGenFlags, 0x9u);
        EXPECT_EQ(Words(e.renderStates), (std::vector<u32>{0x10, 0, 2}));
        EXPECT_EQ(Words(e.samplerIndex), (std::vector<u32>{0}));
        EXPECT_EQ(Words(e.texGen), (std::vector<u32>{0, 0x8001}));
        EXPECT_EQ(Words(e.texTransform), (std::vector<u32>{ZMAT_TEXTRANS_NONE, 0}));
    }
    // No depth-shadow effect before: the slot copies the base effect, and
    // the settings say the material casts no shadows.
    const ZmatDx9Effect& shadow = t.passes.data[0].effects[ZMAT_EFFECT_DEPTH_SHADOW];
    EXPECT_EQ(shadow.pixelShader, 3u);
    EXPECT_EQ(shadow.vertexShader, 7u);
    EXPECT_EQ(Words(shadow.renderStates), (std::vector<u32>{0x10, 0, 2}));
    file->UnlockChunk(ZMAT_CHUNK_DX9S);
    // The old first technique's triangle sort, low byte, in the settings.
    auto* gr = static_cast<ZmatGr*>(file->LockChunk(ZMAT_CHUNK_GRMT, 2, g_zmatGr, nullptr));
    ASSERT_TRUE(gr);
    EXPECT_EQ(gr->sortTri, 3);
    EXPECT_EQ(gr->sortOrder, 1);
    EXPECT_EQ(gr->flags, ZMAT_SHADER_FLAG_DISABLE_SHADOWS);
    file->UnlockChunk(ZMAT_CHUNK_GRMT);
    file->Release();
}

TEST(ZmatUpgrade, VersionFiveTakesItsTriangleSortIntoTheSettings) {
    ZmatDx9PassV2 pass{};
    u32 rs[1] = {0};
    for (ZmatDx9Effect& e : pass.effects)
        e = {{1, rs}, {0, nullptr}, 2, 5, {0, nullptr}, {0, nullptr}, 0, 0x4};
    // The techniques ask for different triangle sorts, 3 and 1. The settings have room for one,
    // and the first technique's 3 is expected to win.
    TZmatDx9TechniqueOld<ZmatDx9PassV2> techniques[2] = {{"medium_base", 3, {1, &pass}, 0x200, 0x200},
                                                          {"low_base", 1, {1, &pass}, 0x200, 0}};
    ZmatDx9MaterialV2 material{{0, nullptr}, {0, nullptr}, {2, techniques}};
    // Runs with and without a settings chunk because the upgrade of DX9S also writes to the
    // settings. Without them the passes must still be upgraded, and the old sort value has nowhere
    // to go.
    for (bool withGr : {true, false}) {
        SCOPED_TRACE(withGr);
        IPackFile* file = Open(FileWith(5, &material, g_zmatDx9MaterialOld[5], withGr));
        ASSERT_TRUE(file);
        ZmatUpgradeChunks(file);
        auto* dx9 = static_cast<ZmatDx9Material*>(file->LockChunk(ZMAT_CHUNK_DX9S, 6, g_zmatDx9Material, nullptr));
        ASSERT_TRUE(dx9);  // upgraded with or without the settings chunk
        // Slot 7 is the depth-shadow effect. The source slots all hold shader 2, so this shows
        // that the slot was filled but not which one it was copied from.
        EXPECT_EQ(dx9->techniques.data[1].passes.data[0].effects[6].pixelShader, 2u);
        EXPECT_EQ(dx9->techniques.data[1].passes.data[0].effects[7].pixelShader, 2u);
        file->UnlockChunk(ZMAT_CHUNK_DX9S);
        auto* gr = static_cast<ZmatGr*>(file->LockChunk(ZMAT_CHUNK_GRMT, 2, g_zmatGr, nullptr));
        if (withGr) {
            ASSERT_TRUE(gr);
            EXPECT_EQ(gr->sortTri, 3);
            file->UnlockChunk(ZMAT_CHUNK_GRMT);
        } else {
            EXPECT_FALSE(gr);  // none made up
        }
        file->Release();
    }
}

TEST(ZmatUpgrade, EveryOlderVersionReachesTheNewest) {
    // Version 1 of the five-slot pass with different states per slot: the
    // seven effects take slot k's list, shader and flags; 5 and 6 copy 0.
    u32 states[5][2];
    ZmatDx9RenderStatesV1 lists[5];
    // This version stores its state lists through an array of pointers to list records, one level
    // deeper than the later per-effect arrays, so lists and entries must both stay alive until the
    // file is written.
    ZmatDx9RenderStatesV1* entries[5];
    for (u32 k = 0; k < 5; ++k) {
        states[k][0] = 0x100 + k;
        states[k][1] = k;
        lists[k] = {{2, states[k]}};
        entries[k] = &lists[k];
    }
    u32 sampler[2] = {1, 0};
    ZmatDx9PassV1 pass1{};
    pass1.effectRenderStates = {5, entries};
    pass1.samplerIndex = {2, sampler};
    for (u32 k = 0; k < 5; ++k) {
        pass1.pixelShader[k] = 10 + k;
        // The flag moves down one bit per slot, from 0x80 in slot 0 to 0x08 in slot 4. With the
        // shader numbers 10 to 14, each slot can be told apart if the upgrade mixes them up.
        pass1.passFlags[k] = 0x80 >> k;
    }
    pass1.vertexShader = ZMAT_VERTEX_SHADER_GENERATED;
    TZmatDx9TechniqueOld<ZmatDx9PassV1> technique1{"low_base", 2, {1, &pass1}, 0x101, 0};
    ZmatDx9MaterialV1 material1{{0, nullptr}, {0, nullptr}, {1, &technique1}};
    IPackFile* file = Open(FileWith(1, &material1, g_zmatDx9MaterialOld[1], true));
    ASSERT_TRUE(file);
    ZmatUpgradeChunks(file);
    auto* dx9 = static_cast<ZmatDx9Material*>(file->LockChunk(ZMAT_CHUNK_DX9S, 6, g_zmatDx9Material, nullptr));
    ASSERT_TRUE(dx9);
    const ZmatDx9Pass& pass = dx9->techniques.data[0].passes.data[0];
    for (u32 k = 0; k < 7; ++k) {
        SCOPED_TRACE(k);
        // Slots 5 and 6 have no source of their own and fall back to slot 0. Slot 3 expects states
        // {0x103, 3}, shader 13 and flags 0x10; slot 5 expects {0x100, 0}, shader 10 and flags
        // 0x80.
        u32 from = k < 5 ? k : 0;
        EXPECT_EQ(Words(pass.effects[k].renderStates), (std::vector<u32>{0x100 + from, from}));
        EXPECT_EQ(pass.effects[k].pixelShader, 10 + from);
        EXPECT_EQ(pass.effects[k].passFlags, 0x80u >> from);
        EXPECT_EQ(Words(pass.effects[k].samplerIndex), (std::vector<u32>{1, 0}));
        EXPECT_EQ(pass.effects[k].vertexShader, ZMAT_VERTEX_SHADER_GENERATED);
    }
    file->UnlockChunk(ZMAT_CHUNK_DX9S);
    file->Release();

    // Versions 2, 3 and 4 go the same way as 5.
    ZmatDx9PassV2 pass2{};
    for (ZmatDx9Effect& e : pass2.effects)
        e = {{0, nullptr}, {0, nullptr}, 4, 0, {0, nullptr}, {0, nullptr}, 0, 0};
    TZmatDx9TechniqueOld<ZmatDx9PassV2> technique2{"high_base", 1, {1, &pass2}, 0x300, 0};
    ZmatDx9MaterialV2 material2{{0, nullptr}, {0, nullptr}, {1, &technique2}};
    // The same record is written under each version number with that version's definition, so the
    // three differ in the version stored and the definition used, not in the material.
    for (u32 v = 2; v <= 4; ++v) {
        SCOPED_TRACE(v);
        IPackFile* f = Open(FileWith(v, &material2, g_zmatDx9MaterialOld[v], true));
        ASSERT_TRUE(f);
        ZmatUpgradeChunks(f);
        auto* m = static_cast<ZmatDx9Material*>(f->LockChunk(ZMAT_CHUNK_DX9S, 6, g_zmatDx9Material, nullptr));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->techniques.data[0].passes.data[0].effects[4].pixelShader, 4u);
        f->UnlockChunk(ZMAT_CHUNK_DX9S);
        auto* gr = static_cast<ZmatGr*>(f->LockChunk(ZMAT_CHUNK_GRMT, 2, g_zmatGr, nullptr));
        ASSERT_TRUE(gr);
        EXPECT_EQ(gr->sortTri, 1);
        f->UnlockChunk(ZMAT_CHUNK_GRMT);
        f->Release();
    }
}

// A version 0 code goes through both renumberings. 0x7F is source 15 in space 7: moving the space
// up a bit gives 0xEF, then source 15 becomes 31, which gives 0xFF. Code 0x0A has space 0 and a
// source below 15, so neither step changes it.
TEST(ZmatUpgrade, ToolTextureGenerationCodesRenumbered) {
    // For version 1, a source from 15 to 31 in the low five bits becomes 46 minus itself: 16 turns
    // into 30, 31 into 15, and 23 stays 23. The bits above are kept, so 0x8070 becomes 0x807E.
    const struct {
        u32 version;
        u32 code;
        u32 expected;
    } cases[] = {
        {0, 0x15, 0x25},  // source 5, space 1: the space moves up a bit
        {0, 0x0A, 0x0A},  {0, 0x7F, 0xFF}, {0, 0x8015, 0x8025},
        {1, 0x10, 0x1E},  // value sources counted down from 31
        {1, 0x0F, 0x1F},  {1, 0x17, 0x17}, {1, 0x1F, 0x0F}, {1, 0x05, 0x05},
        {1, 0x2B, 0x2B},  {1, 0x8070, 0x807E},
        {2, 0x10, 0x10},  // already the newest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "v" << c.version << " 0x" << std::hex << c.code);
        u32 code = c.code;
        ZmatToolTexture texture{u"t", nullptr, 0, {1, &code}, {0, nullptr}};
        ZmatToolParams params{u"none", 0, nullptr, 0, 0, {0, nullptr}, {1, &texture}};
        IPackFile* file = PackFileCreate(ZMAT_CONTENT_TYPE);
        // The current definition serves for all three versions: the older tool records have the
        // same disk size, and it is the chunk's version number that decides how the codes are
        // converted.
        file->SetChunk(ZMAT_CHUNK_TOOL, c.version, g_zmatToolParams, &params);
        // Serialized and opened again so that the upgrade works on a file read from bytes; the
        // file used for writing is no longer needed after that.
        IPackFile* opened = Open(Image(file));
        file->Release();
        ASSERT_TRUE(opened);
        ZmatUpgradeChunks(opened);
        auto* tool = static_cast<ZmatToolParams*>(opened->LockChunk(ZMAT_CHUNK_TOOL, 2, g_zmatToolParams, nullptr));
        ASSERT_TRUE(tool);
        EXPECT_EQ(tool->textures.data[0].texGen.data[0], c.expected);
        opened->UnlockChunk(ZMAT_CHUNK_TOOL);
        opened->Release();
    }
}

TEST(ZmatUpgrade, OlderSettingsAreConvertedFromTheirOwnLayout) {
    // Neighbouring fields hold different values, so reading a record with the wrong layout shows
    // up as shifted numbers. Version 0 has no texture type and must yield 0, while version 1
    // carries 3. Neither has a triangle sort, which is expected to be 0.
    ZmatGrV0 v0{2, 3, 1, 5, 0x41, {1, 2, 4, 8}};
    ZmatGrV1 v1{2, 3, 1, 5, 0x41, 0x3, {1, 2, 4, 8}};
    const std::pair<u32, const void*> cases[] = {{0, &v0}, {1, &v1}};
    for (const auto& [version, record] : cases) {
        SCOPED_TRACE(version);
        IPackFile* file = PackFileCreate(ZMAT_CONTENT_TYPE);
        file->SetChunk(ZMAT_CHUNK_GRMT, version, version ? g_zmatGrV1 : g_zmatGrV0, record);
        IPackFile* opened = Open(Image(file));
        file->Release();
        ASSERT_TRUE(opened);
        ZmatUpgradeChunks(opened);
        auto* gr = static_cast<ZmatGr*>(opened->LockChunk(ZMAT_CHUNK_GRMT, 2, g_zmatGr, nullptr));
        ASSERT_TRUE(gr);
        EXPECT_EQ(gr->texArrayRange, 2);
        EXPECT_EQ(gr->texCount, 3);
        EXPECT_EQ(gr->sortOrder, 5);
        EXPECT_EQ(gr->sortTri, 0);
        EXPECT_EQ(gr->flags, 0x41u);
        EXPECT_EQ(gr->texType, version ? 3u : 0u);
        EXPECT_EQ(gr->textureMasks[3], 8u);
        opened->UnlockChunk(ZMAT_CHUNK_GRMT);
        opened->Release();
    }
}

// Writing the runtime form keeps the DX9S chunk at its stored version. Whoever opens such a file
// has to run ZmatUpgradeChunks before locking the chunk at the newest version.
TEST(ZmatUpgrade, RuntimeFormOfAnOlderFileIsNotUpgraded) {
    OldDx9 old(1);
    const std::vector<byte> image = FileWith(0, &old.material0, g_zmatDx9MaterialOld[0], true);
    TArray<byte> out;
    ZmatWriteRuntime(u"old.fx", image.data(), u32(image.size()), &out, 0);
    IPackFile* file = PackFileOpenMemory(0, out.Count(), out.Ptr());
    ASSERT_TRUE(file);
    auto* dx9 = static_cast<ZmatDx9MaterialV0*>(file->LockChunk(ZMAT_CHUNK_DX9S, 0, g_zmatDx9MaterialOld[0], nullptr));
    ASSERT_TRUE(dx9);  // still version 0
    EXPECT_EQ(dx9->techniques.data[0].passes.data[0].passFlags, 0x41u);
    file->UnlockChunk(ZMAT_CHUNK_DX9S);
    file->Release();
}

TEST(ZmatTool, OpensTheToolChunkOfAFile) {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char folder[] = "/tmp/zmat-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    // The accented letter makes the path pass through a real conversion between the narrow and the
    // wide form; a plain ASCII name would not show an error there.
    const std::string withTool = std::string(folder) + "/matériau.zmat";
    const std::string without = std::string(folder) + "/runtime.zmat2";
    CompiledMaterial m;
    for (const auto& [path, image] : {std::pair{withTool, m.Write(true)}, std::pair{without, m.Write(false)}}) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before it is opened below.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    }
    // A pointer that is neither null nor valid, so the checks can tell whether the call wrote to
    // it. It is set again before each failing call, which must leave null behind.
    IPackFile* file = reinterpret_cast<IPackFile*>(1);
    // On success the chunk comes back locked and the file belongs to the caller, who unlocks the
    // chunk first and then releases the file.
    ZmatToolParams* tool = ZmatOpenToolChunk(TestWide(withTool.c_str()).c_str(), &file);
    ASSERT_TRUE(tool);
    ASSERT_TRUE(file);
    EXPECT_EQ(std::u16string(tool->constants.data[0].displayName), u"Tint");
    EXPECT_EQ(tool->textures.data[0].texGen.data[1], 0x1Eu);
    file->UnlockChunk(ZMAT_CHUNK_TOOL);
    file->Release();

    CLogCapture log;
    file = reinterpret_cast<IPackFile*>(1);
    EXPECT_FALSE(ZmatOpenToolChunk(TestWide(without.c_str()).c_str(), &file));
    EXPECT_FALSE(file);
    EXPECT_TRUE(log.Saw("No TOOL chunk present in '" + without + "'"));
    file = reinterpret_cast<IPackFile*>(1);
    EXPECT_FALSE(ZmatOpenToolChunk(u"/nonexistent/none.zmat", &file));
    EXPECT_FALSE(file);
    // Both files have to go first, since rmdir removes only an empty folder.
    unlink(withTool.c_str());
    unlink(without.c_str());
    rmdir(folder);
}

}  // namespace

// The materials built into the program, compiled by the build from our own
// effect files: runtime files with GRMT and DX9S only, one technique
// "medium_base", each with the textures and generated outputs it needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Engine/Gr/Zmat/Zmat.h"
#include "Engine/Gr/Zmat/ZmatBuiltIn.h"

namespace {

// Opens each embedded material from memory as a pack file, brings its chunks up to date, and
// compares what it then holds with one row of the table. An ASSERT guards each pointer or count
// that later lines depend on and ends the whole test, while an EXPECT lets the remaining checks
// run.
TEST(ZmatBuiltIn, FourRuntimeMaterialsOfTheModelBuilders) {
    const struct {
        const char* name;
        const ZmatBuiltIn* material;
        u32 textures;
        std::vector<u32> texGen;
        // Leaves out ZMAT_SHADER_FLAG_DISABLE_SHADOWS, which the comparison below adds for every
        // row.
        u32 flags;
    } cases[] = {
        {"A untextured", &g_zmatBuiltInUntextured, 0, {ZMAT_TEXGEN_ALL_LIGHTING | ZMAT_TEXGEN_COLOR}, 0x46},
        {"B textured", &g_zmatBuiltInTextured, 1, {0, ZMAT_TEXGEN_ALL_LIGHTING | ZMAT_TEXGEN_COLOR}, 0x46},
        {"C vertex colour", &g_zmatBuiltInVertexColor, 0, {ZMAT_TEXGEN_VERTEX_COLOR | ZMAT_TEXGEN_COLOR}, 0x2},
        {"D textured unlit", &g_zmatBuiltInTexturedUnlit, 1, {0, ZMAT_TEXGEN_VERTEX_COLOR | ZMAT_TEXGEN_COLOR}, 0x2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.material->size, 64u);
        IPackFile* file = PackFileOpenMemory(0, c.material->size, c.material->bytes);
        ASSERT_NE(file, nullptr);
        // Must run before the ids are read, so the set checked is the one left after upgrading.
        ZmatUpgradeChunks(file);
        TArray<u32> ids;
        file->GetChunkIds(&ids);
        std::vector<u32> got(ids.Ptr(), ids.Ptr() + ids.Count());
        // Chunk order is not part of the expectation, so both lists are sorted; a missing, extra
        // or duplicate chunk still fails.
        std::sort(got.begin(), got.end());
        std::vector<u32> want = {ZMAT_CHUNK_GRMT, ZMAT_CHUNK_DX9S};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        auto* gr = static_cast<ZmatGr*>(file->LockChunk(ZMAT_CHUNK_GRMT, 2, g_zmatGr, nullptr));
        auto* dx = static_cast<ZmatDx9Material*>(file->LockChunk(ZMAT_CHUNK_DX9S, 6, g_zmatDx9Material, nullptr));
        ASSERT_NE(gr, nullptr);
        ASSERT_NE(dx, nullptr);
        EXPECT_EQ(gr->texCount, c.textures);
        EXPECT_EQ(gr->sortOrder, 1);
        EXPECT_EQ(gr->flags, c.flags | ZMAT_SHADER_FLAG_DISABLE_SHADOWS);
        // A textured row expects only bit 0 here, an untextured one no bits.
        EXPECT_EQ(gr->textureMasks[2], c.textures ? 1u : 0u);
        ASSERT_EQ(dx->techniques.count, 1u);
        EXPECT_STREQ(dx->techniques.data[0].name, "medium_base");
        EXPECT_EQ(dx->techniques.data[0].maxPsVersion, 0x0200);
        ASSERT_EQ(dx->techniques.data[0].passes.count, 1u);
        const ZmatDx9Effect& e = dx->techniques.data[0].passes.data[0].effects[0];
        // Compares length and order too: row B needs 0 first, then the lighting entry.
        EXPECT_EQ(std::vector<u32>(e.texGen.data, e.texGen.data + e.texGen.count), c.texGen);
        EXPECT_EQ(e.vertexShader, ZMAT_VERTEX_SHADER_GENERATED);
        EXPECT_EQ(dx->samplers.count, c.textures);
        file->Release();
    }
}

}  // namespace

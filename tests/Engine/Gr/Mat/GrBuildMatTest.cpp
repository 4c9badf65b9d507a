// The builders' textures and materials: one-colour textures (2D and cube)
// with their formats and levels, colour materials with their layer
// operation, the blank pass material, the normalisation cube level by level,
// and the four built-in materials.
#include <gtest/gtest.h>

#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Common/FileAsync.h"
#include "Core/Common/Platform.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrCollage.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrShader.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTexCube.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "MatTestUtil.h"

using namespace MatTest;

namespace {

// Turns what the builders return back into stored data and compares it with numbers worked out
// here. Handles are resolved to the objects behind them, TextureInfo reads format, levels and
// size, and blits copy texels out as ARGB, so that block-compressed textures can be compared too.
// The fixture starts the platform, async files and blitters before it installs the material
// operations. Captured log lines sit in the shared Lines() list, which must be emptied between
// tests. Handles are closed by the test that made them.
CIGrMaterial* Mat(HGrMaterial h) { return HandleGetAs<CIGrMaterial>(h, HANDLE_KEY_MATERIAL); }

struct Info {
    u32 format, levels, flags, dims;
};
// Reports one edge as dims, because the textures here are square. The check for that is an EXPECT:
// gtest's ASSERT macros return without a value and cannot stand in a function that returns one.
Info TextureInfo(HHandle h) {
    CIGrTexture* t = IGrTextureFromHandle(h);
    Info info{};
    u32 dims[2];
    t->m_data->GetInfo(dims, &info.levels, &info.flags);
    info.format = t->m_data->GetFormat();
    info.dims = dims[0];
    EXPECT_EQ(dims[0], dims[1]);
    return info;
}

class GrBuildMatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts the platform only if there is no module handle yet, since SetUp runs again for
        // each test in the same process.
        if (!PlatformGetModuleHandle())
            PlatformInit();
        FileAsyncStartup();
        ImgBltRegisterBlitters();
        // Emptied before the callback is added, so that lines left by an earlier test cannot spoil
        // a check that nothing was logged.
        Lines().clear();
        LogAddCallback(Capture);
        GrMaterialInstall();
    }
    void TearDown() override {
        GrMaterialOpsSet(nullptr);
        LogRemoveCallback(Capture);
    }
};

// Colours whose RGB part a DXT end point holds exactly.
struct ColorCase {
    // A read value of 0 also serves as a switch: the comparisons then shift the texel right by 24
    // and look at alpha alone.
    u32 color, format, read;
};
// Alpha 0xFF and 0x00 expect DXT1, values in between DXT5. 0x01 and 0xFE stand right beside the
// two limits, so a format choice that rounds alpha would be caught.
constexpr ColorCase COLOR_CASES[] = {
    {0xFFFF0000u, GR_FORMAT_DXT1, 0xFFFF0000u},
    {0xFF0000FFu, GR_FORMAT_DXT1, 0xFF0000FFu},
    {0x00123456u, GR_FORMAT_DXT1, 0x00000000u},  // the transparent entry (only its alpha is compared)
    {0x80FFFFFFu, GR_FORMAT_DXT5, 0x80FFFFFFu},
    {0x01FF0000u, GR_FORMAT_DXT5, 0x01FF0000u},
    {0xFE00FF00u, GR_FORMAT_DXT5, 0xFE00FF00u},
};

TEST_F(GrBuildMatTest, ColorTexturesAreFourByFourWithThreeLevelsOfOneBlock) {
    for (const ColorCase& c : COLOR_CASES) {
        HGrTexture t = GrBuildColorTexture(c.color, 0);
        const Info info = TextureInfo(t);
        EXPECT_EQ(info.format, c.format) << std::hex << c.color;
        EXPECT_EQ(info.levels, GR_BUILD_COLOR_LEVELS);
        EXPECT_EQ(info.dims, 4u);
        for (u32 level = 0; level < GR_BUILD_COLOR_LEVELS; ++level) {
            // Edge length of the level: 4, 2, 1 for levels 0, 1, 2. The blit's row pitch follows
            // as n * 4 bytes, that is 16, 8 and 4.
            const u32 n = 4 >> level;
            // The fill pattern has alpha 0xDE, which no case expects, so a blit that writes
            // nothing fails the comparison.
            std::vector<u32> texels(n * n, 0xDEADBEEFu);
            DdiTextureBlt(IGrTextureGetId(IGrTextureFromHandle(t)), texels.data(), GR_FORMAT_ARGB_8888, n * 4, level);
            for (u32 texel : texels)
                EXPECT_EQ(c.read ? texel : texel >> 24, c.read) << std::hex << c.color << " level " << level;
        }
        HandleClose(t);

        HGrTextureCube cube = GrBuildColorTextureCube(c.color, 0);
        const Info cubeInfo = TextureInfo(cube);
        EXPECT_EQ(cubeInfo.format, c.format);
        EXPECT_EQ(cubeInfo.levels, GR_BUILD_COLOR_LEVELS);
        for (u32 face = 0; face < GR_CUBE_FACES; ++face) {
            u32 texel = 0xDEADBEEFu;
            // Level 2 of a 4x4 face is a single texel, so one u32 with a pitch of 4 bytes holds
            // the whole result. A lower level would write past the variable.
            DdiTextureCubeBlt(IGrTextureGetId(IGrTextureFromHandle(cube)), face, &texel, GR_FORMAT_ARGB_8888, 4, 2);
            EXPECT_EQ(c.read ? texel : texel >> 24, c.read) << "face " << face;
        }
        HandleClose(cube);
    }
    HGrTexture plain = GrBuildColorTextureNoFlags(0xFF00FF00u);
    EXPECT_EQ(TextureInfo(plain).format, u32(GR_FORMAT_DXT1));
    HandleClose(plain);
}

TEST_F(GrBuildMatTest, ColorMaterialsUseOperationZeroOnlyWhenOpaque) {
    struct Case {
        u32 color, op;
    };
    // Alpha 0xFE still needs operation 7: only a full 0xFF counts as opaque. The fully transparent
    // colour takes operation 7 as well, although its texture is DXT1 like the opaque one.
    for (const Case c : {Case{0xFF102030u, 0}, Case{0x80102030u, 7}, Case{0x00000000u, 7}, Case{0xFEFFFFFFu, 7}}) {
        HGrMaterial h = GrBuildColorMaterial(c.color);
        CIGrMaterial* m = Mat(h);
        ASSERT_TRUE(m);
        auto* shader = static_cast<CIGrShaderNormal*>(m->m_shader);
        ASSERT_EQ(shader->m_texOp.Count(), 1u);
        EXPECT_EQ(shader->m_texOp[0], c.op) << std::hex << c.color;
        ASSERT_EQ(m->m_collage->GetTextureCount(), 1u);
        EXPECT_EQ(IGrTextureGetType(m->m_collage->m_texture[0]), u32(DDI_TEXTURE_2D));
        // The remainder by 255 is 0 for alpha 0 and 255 alike, which selects DXT1. 0x80 gives 128
        // and 0xFE gives 254, which select DXT5.
        EXPECT_EQ(m->m_collage->m_texture[0]->m_data->GetFormat(),
                  u32((c.color >> 24) % 255 ? GR_FORMAT_DXT5 : GR_FORMAT_DXT1));
        EXPECT_EQ(m->GetRefCount(), 1u);  // the texture handle was closed; the material holds the texture
        EXPECT_TRUE(IGrMaterialIsReadyByHandle(h));
        HandleClose(h);
    }
    // Material flags reach the material, texture flags the texture.
    HGrMaterial h = GrBuildColorMaterialWithFlags(0xFF000000u, GR_MATERIAL_DISABLE_CULLING, GR_TEXTURE_PRELOAD);
    // Tests the one bit instead of the whole word, as the builder may set further flags.
    EXPECT_NE(Mat(h)->m_flags & GR_MATERIAL_DISABLE_CULLING, 0u);
    EXPECT_NE(Mat(h)->m_collage->m_texture[0]->m_data->GetFlags() & GR_TEXTURE_PRELOAD, 0u);
    HandleClose(h);
}

TEST_F(GrBuildMatTest, BlankMaterialIsOnePassOverATransparentTexture) {
    struct Case {
        bool alternate;
        u32 flag, sortOrder;
    };
    // The two variants must differ in both their flag bit and their sort order, so each case
    // checks the pair together.
    for (const Case c : {Case{true, 0x400000u, 12}, Case{false, 0x800000u, 13}}) {
        HGrMaterial h = GrBuildBlankMaterial(c.alternate);
        CIGrMaterial* m = Mat(h);
        ASSERT_TRUE(m);
        EXPECT_NE(m->m_flags & c.flag, 0u);
        u32 shaderId, shaderFlags, collageId, materialFlags, sortOrder;
        IGrMaterialGetRenderInfo(m, &shaderId, &shaderFlags, &collageId, &materialFlags, &sortOrder);
        EXPECT_EQ(sortOrder, c.sortOrder);
        ASSERT_EQ(m->m_collage->GetTextureCount(), 1u);
        u32 texel = 0xDEADBEEFu;
        DdiTextureBlt(IGrTextureGetId(m->m_collage->m_texture[0]), &texel, GR_FORMAT_ARGB_8888, 4, 2);
        // Only alpha is compared; the colour part of a transparent texel is left open.
        EXPECT_EQ(texel >> 24, 0u);
        HandleClose(h);
    }
}

TEST_F(GrBuildMatTest, NormalizationCubeHoldsEveryLevelOfEveryFace) {
    for (bool alphaX : {false, true}) {
        HGrTextureCube cube = GrBuildNormalizationCube(16, alphaX);
        const Info info = TextureInfo(cube);
        EXPECT_EQ(info.format, u32(GR_FORMAT_ARGB_8888));
        EXPECT_EQ(info.levels, 5u);  // 16, 8, 4, 2, 1
        EXPECT_EQ(info.dims, 16u);
        const u32 id = IGrTextureGetId(IGrTextureFromHandle(cube));
        // The width halves along with the level number, so the last pass reads a single texel per
        // face.
        for (u32 face = 0; face < GR_CUBE_FACES; ++face)
            for (u32 level = 0, n = 16; level < 5; ++level, n /= 2) {
                // The two buffers start with different contents, zero and the pattern, so they
                // cannot match if neither gets written.
                std::vector<u32> expected(n * n), read(n * n, 0xDEADBEEFu);
                // Computes the face afresh at this level's own width. The comparison therefore
                // proves that the cube stores each level as built for its size and under the right
                // face and level; the direction itself is checked after the loop.
                GrBuildNormalizationFace(face, n, alphaX, expected.data());
                DdiTextureCubeBlt(id, face, read.data(), GR_FORMAT_ARGB_8888, n * 4, level);
                EXPECT_EQ(read, expected) << "face " << face << " level " << level;
            }
        HandleClose(cube);
    }
    // The +X face's texel nearest the centre points along +x: red 0xFF-ish, green and blue near 0x80.
    u32 centre[4];
    // A 2x2 face has no texel at its exact centre, so the four are equally near and the first will
    // do.
    GrBuildNormalizationFace(0, 2, false, centre);
    // The limit 0xD0 is 208, well above the midpoint 0x80, yet leaves room for the tilt of a texel
    // that lies off the centre.
    EXPECT_GE((centre[0] >> 16) & 0xFF, 0xD0u);
}

TEST_F(GrBuildMatTest, BuiltInMaterialsAreCompiledMaterialsWithTheirTextures) {
    HGrTexture tex = GrBuildColorTexture(0xFF00FF00u, 0);
    // Sorted last while it is the only material on its bytes (materials on
    // the same bytes share a shader, which keeps the first one's order).
    HGrMaterial last = GrBuildUntexturedMaterial(0, true);
    u32 shaderId, shaderFlags, collageId, materialFlags, sortOrder;
    IGrMaterialGetRenderInfo(Mat(last), &shaderId, &shaderFlags, &collageId, &materialFlags, &sortOrder);
    EXPECT_EQ(sortOrder, 15u);
    // Must be closed before the cases are made: case A uses the same bytes and would otherwise
    // inherit order 15 instead of its expected 2.
    HandleClose(last);
    struct Case {
        const char* name;
        HGrMaterial material;
        u32 textures, sortOrder;
    };
    // The initialiser makes the four materials at once, so they are alive together while the loop
    // checks them.
    const Case cases[] = {
        // Sort order 0 leaves the file's own group (2, opaque).
        {"A", GrBuildUntexturedMaterial(0, false), 0, 2},
        {"B", GrBuildTexturedMaterial(tex, 0), 1, 2},
        {"C", GrBuildColorVertexMaterial(0), 0, 2},
        {"D", GrBuildTexturedMaterialAlt(tex, 0), 1, 2},
    };
    for (const Case& c : cases) {
        CIGrMaterial* m = Mat(c.material);
        ASSERT_TRUE(m) << c.name;
        EXPECT_TRUE(IGrMaterialIsValid(m)) << c.name;
        EXPECT_TRUE(IGrMaterialIsReady(m)) << c.name;
        IGrMaterialGetRenderInfo(m, &shaderId, &shaderFlags, &collageId, &materialFlags, &sortOrder);
        EXPECT_TRUE(DdiShaderIsBinary(shaderId)) << c.name;
        EXPECT_EQ(sortOrder, c.sortOrder) << c.name;
        EXPECT_EQ(m->m_collage->GetTextureCount(), c.textures) << c.name;
        if (c.textures) {
            // Compares pointers: the collage must refer to the caller's texture itself, not to a
            // copy.
            EXPECT_EQ(m->m_collage->m_texture[0], IGrTextureFromHandle(tex)) << c.name;
        }
    }
    // Checked after the loop, because a load failure can also be logged when a material is first
    // used.
    EXPECT_EQ(Lines().size(), 0u);  // no load failure logged
    for (const Case& c : cases)
        HandleClose(c.material);
    HandleClose(tex);
}

}  // namespace

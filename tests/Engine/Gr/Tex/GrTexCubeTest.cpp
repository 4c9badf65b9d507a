// Cube textures: creation, the face up-call, DDS cube files through their own
// cache and pump, and files that are not cube maps.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Core/Common/FileAsync.h"
#include "Core/Common/Platform.h"
#include "Engine/Gr/GrTexCube.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgFile.h"
#include "Services/File/FileArchive.h"
#include "Support/TestSupport.h"
#include "TexTestUtil.h"

using namespace TexTest;

namespace {

// The cast is unchecked, so the handle must belong to a cube texture.
CIGrTextureCubeData* Cube(HGrTextureCube handle) {
    return static_cast<CIGrTextureCubeData*>(IGrTextureFromHandle(handle)->m_data);
}

// Fills each byte from its offset, face and level, wrapping at 256: offset 10 of face 2, level 1
// holds 70 + 80 + 3 = 153. Faces are 40 apart, at most 200, so at a given offset and level no two
// faces hold the same byte and a mixed-up face shows. The caller owns the block and frees it,
// unless it hands it to a texture.
ImgMemCubeBlock PatternCube(EGrFormat format, Coord2u dims, u32 levels) {
    ImgMemCubeBlock cube = ImgMemCubeAlloc(format, dims, levels);
    for (u32 f = 0; f < 6; ++f)
        for (u32 l = 0; l < levels; ++l) {
            const u32 bytes = LevelBytes(format, dims, l);
            for (u32 i = 0; i < bytes; ++i)
                cube[f][l][i] = byte(i * 7 + f * 40 + l * 3);
        }
    return cube;
}

class GrTexCubeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The platform is set up once for the process; later tests find the module handle and skip
        // it.
        if (!PlatformGetModuleHandle())
            PlatformInit();
        FileAsyncStartup();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zx-texcube-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        // These counts hold only if the test has closed every cube handle and no load is pending.
        // The cache is destroyed before the data objects are counted.
        EXPECT_EQ(IGrTextureCubeGetPendingCount(), 0u);
        EXPECT_EQ(IGrTextureCubeFileCacheDestroy(), 0u);
        EXPECT_EQ(CIGrTextureCubeData::s_textureCubeCount, 0u);
        // Waits for the asynchronous files to close before the directory beneath them is removed.
        TestWaitUntil([] { return FileAsyncGetOpenCount() == 0; });
        EXPECT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }
    std::u16string Write(const std::string& name, const std::vector<byte>& bytes) {
        const std::string path = m_dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return TestWide(path.c_str());
    }
    // Frames until the texture is ready (its read polled by the pump).
    void PumpUntilReady(HGrTextureCube t) {
        // Readiness is tested before pumping, so a texture that is already ready costs no frame;
        // otherwise each poll runs one pump frame.
        EXPECT_TRUE(TestWaitUntil([&] {
            if (Cube(t)->m_ready)
                return true;
            IGrTextureCubePumpFrame();
            return false;
        })) << "the cube texture never became ready";
    }
    // Fixture members are destroyed after TearDown has run, so the scope is still there while the
    // cache is taken down.
    CTexScope m_scope;
    std::string m_dir;
};

}  // namespace

// Reads each face and level back through the texture id and compares it with the source block,
// which is why the block is freed only at the end.
TEST_F(GrTexCubeTest, SixFacesAreAddressedByFaceAndLevel) {
    ImgMemCubeBlock cube = PatternCube(GR_FORMAT_ARGB_8888, {8, 8}, 4);
    HGrTextureCube t = GrTextureCubeCreate(cube, GR_FORMAT_ARGB_8888, {8, 8}, 4, 0);
    CIGrTexture* texture = IGrTextureFromHandle(t);
    EXPECT_EQ(IGrTextureGetType(texture), DDI_TEXTURE_CUBE);
    const u32 id = IGrTextureGetId(texture);
    EXPECT_EQ(DdiTextureGetType(id), DDI_TEXTURE_CUBE);
    for (u32 face = 0; face < 6; ++face)
        for (u32 level = 0; level < 4; ++level) {
            // The sides are 8, 4, 2 and 1, and the pitch passed below is in bytes, four per texel.
            const u32 side = 8 >> level;
            std::vector<u32> dest(side * side, 0);
            DdiTextureCubeBlt(id, face, dest.data(), GR_FORMAT_ARGB_8888, side * 4, level);
            EXPECT_EQ(std::memcmp(dest.data(), cube[face][level], side * side * 4), 0) << face << " " << level;
        }
    // This cube was made from memory, and both file operations must answer false.
    EXPECT_FALSE(texture->m_data->ReleaseFile());
    EXPECT_FALSE(texture->m_data->SaveToFile(u"x.dds"));
    HandleClose(t);
    ImgMemCubeFree(cube);
}

TEST_F(GrTexCubeTest, ACubeStillLoadingShowsThePlaceholderOnEveryFace) {
    ImgMemCubeBlock cube = PatternCube(GR_FORMAT_DXT1, {128, 128}, 1);
    ImgFileData bytes;
    // Only level 0 is written to the file; the levels checked further down have to come from the
    // loader.
    ASSERT_TRUE(GrImageCubeWriteDds(&bytes, u".dds", cube, GR_FORMAT_DXT1, {128, 128}, 1));
    ImgMemCubeFree(cube);
    const std::u16string path = Write("himmel.dds", std::vector<byte>(bytes.Ptr(), bytes.Ptr() + bytes.Count()));
    // Cube data without pixels yet: face 5, level 0 is the converted placeholder.
    CIGrTexture* empty = IGrTextureAlloc(new CIGrTextureCubeData(0), true);
    empty->AddRef();
    // Room for 4 x 4 texels at a pitch of 16 bytes. The filler has alpha 0x77, so a blit that
    // wrote nothing would fail the transparency check.
    std::vector<u32> dest(16, 0x77777777);
    DdiTextureCubeBlt(IGrTextureGetId(empty), 5, dest.data(), GR_FORMAT_ARGB_8888, 16, 0);
    for (u32 v : dest)
        EXPECT_EQ(v >> 24, 0u);  // transparent
    u32 info[2], count, bits;
    empty->m_data->GetInfo(info, &count, &bits);
    EXPECT_EQ(info[0], 4u);
    empty->Release();

    HGrTextureCube t = GrTextureCubeCreateFromFile(path.c_str(), 0);
    HGrTextureCube again = GrTextureCubeCreateFromFile(path.c_str(), GR_TEXTURE_PRELOAD);
    // Opening the same path again must share one data object even though the flags differ, and the
    // later open's preload flag is added to it.
    EXPECT_EQ(Cube(again), Cube(t));
    EXPECT_TRUE(Cube(t)->GetFlags() & GR_TEXTURE_PRELOAD);
    PumpUntilReady(t);
    u32 dims[2], levels, flags;
    Cube(t)->GetInfo(dims, &levels, &flags);
    EXPECT_EQ(dims[0], 128u);
    // 128, 64, 32, 16, 8, 4, 2 and 1 make eight levels.
    EXPECT_EQ(levels, 8u);  // generated from level 0, face by face
    EXPECT_EQ(Cube(t)->GetFormat(), u32(GR_FORMAT_DXT1));
    HandleClose(t);
    HandleClose(again);
}

TEST_F(GrTexCubeTest, AFileThatIsNotACubeMapGivesAFourByFourDxt1Cube) {
    ImgMemBlock flat = PatternBlock(GR_FORMAT_ARGB_8888, {16, 16}, 1);
    ImgFileData bytes;
    ASSERT_TRUE(GrImageWrite(&bytes, u".dds", flat, nullptr, GR_FORMAT_ARGB_8888, {16, 16}, 1));
    ImgMemFree(flat);
    const std::u16string path = Write("flach.dds", std::vector<byte>(bytes.Ptr(), bytes.Ptr() + bytes.Count()));
    HGrTextureCube t = GrTextureCubeCreateFromFile(path.c_str(), 0);
    PumpUntilReady(t);
    EXPECT_EQ(ErrorCount(u"Cube texture '" + path + u"' format unrecognized"), 1u);
    u32 dims[2], levels, flags;
    Cube(t)->GetInfo(dims, &levels, &flags);
    EXPECT_EQ(dims[0], 4u);
    EXPECT_EQ(levels, 1u);
    EXPECT_EQ(Cube(t)->GetFormat(), u32(GR_FORMAT_DXT1));
    // No frame is pumped between this call and the check, so a missing file is reported during
    // creation.
    HGrTextureCube missing = GrTextureCubeCreateFromFile((path + u"x").c_str(), 0);
    EXPECT_EQ(ErrorCount(u"Cube texture '" + path + u"x' file not found"), 1u);
    HandleClose(t);
    HandleClose(missing);
}

TEST_F(GrTexCubeTest, UpdateReplacesTheFacesOnlyForTheSameDescription) {
    ImgMemCubeBlock first = PatternCube(GR_FORMAT_ARGB_8888, {8, 8}, 4);
    HGrTextureCube t = GrTextureCubeCreate(first, GR_FORMAT_ARGB_8888, {8, 8}, 4, GR_TEXTURE_TRANSFER_OWNERSHIP);
    // With ownership transferred the texture keeps the very block it was given, so the test must
    // not free it while the texture uses it.
    EXPECT_EQ(Cube(t)->m_bits, first);
    ImgMemCubeBlock other = PatternCube(GR_FORMAT_ARGB_8888, {16, 16}, 5);
    // Size and level count differ from the texture's, so the update is refused with null and the
    // test still owns the block.
    EXPECT_EQ(GrTextureCubeUpdate(t, other, GR_FORMAT_ARGB_8888, {16, 16}, 5, 1), nullptr);
    ImgMemCubeFree(other);
    ImgMemCubeBlock same = PatternCube(GR_FORMAT_ARGB_8888, {8, 8}, 4);
    // An accepted update swaps blocks: the texture takes the new one and returns the old one,
    // which the test then frees.
    EXPECT_EQ(GrTextureCubeUpdate(t, same, GR_FORMAT_ARGB_8888, {8, 8}, 4, 0), first);
    // The last argument of the update was 0, and the mask must nevertheless read 0xff.
    EXPECT_EQ(Cube(t)->m_faceMask, 0xff);
    ImgMemCubeFree(first);
    HandleClose(t);
}

// A cube map stored in the default archive, opened by its file id: it loads
// (not a placeholder for ever), is shared with an open of the same entry by
// path, and has its mip levels whatever the flags say.
TEST_F(GrTexCubeTest, ACubeMapOpensFromTheArchiveByFileId) {
    ImgMemCubeBlock cube = PatternCube(GR_FORMAT_ARGB_8888, {16, 16}, 1);
    ImgFileData bytes;
    ASSERT_TRUE(GrImageCubeWriteDds(&bytes, u".dds", cube, GR_FORMAT_ARGB_8888, {16, 16}, 1));
    HArchive archive = FileArchiveOpenPath(TestWide((m_dir + "/pack.zar").c_str()).c_str(), 0,
                                           FILE_OPEN_READ | FILE_OPEN_WRITE, nullptr, nullptr);
    ASSERT_NE(archive, nullptr);
    // Creation from an archive is given only a file id, so the archive has to be the default one
    // first.
    FileArchiveSetDefault(archive);
    HFile f = FileArchiveOpen(archive, 0x4567, 0, FILE_OPEN_WRITE, nullptr);
    ASSERT_NE(f, nullptr);
    FileWrite(f, bytes.Ptr(), bytes.Count());
    // The entry is closed after writing and before the texture opens it for reading.
    HandleClose(f);

    HGrTextureCube t = GrTextureCubeCreateFromArchive(0x4567, GR_TEXTURE_DISABLE_MIP_MAPPING);
    wchar path[ARCHIVE_PATH_CHARS];
    // Turns the same id into a path, so that the open by path must find the cached data of the
    // open by id.
    ArchiveFileIdMakePath(0x4567, 0, path);
    HGrTextureCube byPath = GrTextureCubeCreateFromFile(path, GR_TEXTURE_PRELOAD);
    EXPECT_EQ(Cube(byPath), Cube(t));
    PumpUntilReady(t);
    ASSERT_TRUE(Cube(t)->m_ready);
    u32 dims[2], levels, flags;
    Cube(t)->GetInfo(dims, &levels, &flags);
    EXPECT_EQ(dims[0], 16u);
    // 16, 8, 4, 2 and 1 make five levels, although the first open asked for mip mapping to be
    // disabled.
    EXPECT_EQ(levels, 5u);  // generated from level 0
    // Face 3, level 0 holds the stored pixels.
    std::vector<u32> dest(16 * 16, 0);
    DdiTextureCubeBlt(IGrTextureGetId(IGrTextureFromHandle(t)), 3, dest.data(), GR_FORMAT_ARGB_8888, 16 * 4, 0);
    EXPECT_EQ(std::memcmp(dest.data(), cube[3][0], 16 * 16 * 4), 0);
    HandleClose(t);
    HandleClose(byPath);
    ImgMemCubeFree(cube);
    // The default is cleared before the archive handle closes, so it does not go on naming a
    // closed archive. Both textures have been closed by then.
    FileArchiveSetDefault(nullptr);
    HandleClose(archive);
    FileArchiveShutdown();
}

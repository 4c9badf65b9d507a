// Texture files: the cache by name and load flags, asynchronous reads of disk
// files and archive entries, the pending pump and its budget, load errors
// and their placeholder, dropped CPU copies read again, half-resolution
// archive copies, textures closed while their read is in flight, and the
// leak report.
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "Core/Common/FileAsync.h"
#include "Core/Common/Platform.h"
#include "Engine/Gr/GrTexFile.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgDxt.h"
#include "Engine/Gr/Img/ImgFile.h"
#include "Services/File/FileArchive.h"
#include "Support/TestSupport.h"
#include "TexTestUtil.h"

using namespace TexTest;

namespace {

CIGrTexture2dData* Data(HGrTexture handle) { return IGrTexture2dGetData(IGrTextureFromHandle(handle)); }

// Runs a test pattern through GrImageWrite, which picks the file format from the extension, and
// hands back the bytes a file would hold. The pattern block stays this function's to free, and the
// result is copied because out ends with the call. EXPECT rather than ASSERT is needed, as ASSERT
// cannot be used in a function that returns a value.
std::vector<byte> EncodeImage(const wchar* extension, EGrFormat format, Coord2u dims, u32 levels, u32 variant) {
    ImgMemBlock block = PatternBlock(format, dims, levels, variant);
    ImgFileData out;
    EXPECT_TRUE(GrImageWrite(&out, extension, block, nullptr, format, dims, levels));
    ImgMemFree(block);
    return std::vector<byte>(out.Ptr(), out.Ptr() + out.Count());
}

// One engine frame as the texture code sees it. The begin must come first: it renews the per-frame
// budget that the pump then spends.
void Frame() {
    IGrTexture2dBeginFrame();
    IGrTexture2dPumpFrame();
}

bool WaitFor(const std::function<bool()>& done) { return TestWaitUntil(done); }

class GrTexFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The platform is set up once per process; later tests find the module handle already
        // there.
        if (!PlatformGetModuleHandle())
            PlatformInit();
        FileAsyncStartup();
        // mkdtemp writes the unique name into the template itself, so this has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/zx-texfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        // The name mixes Latin and Chinese letters, so that every path in these tests also
        // exercises the conversion between the narrow names given to the C library and the wide
        // ones given to the engine.
        m_dir = m_root + "/Texturen-纹理";
        ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0);
    }
    void TearDown() override {
        // A test has to close all its textures before it ends: the cache destroy returns the
        // number of textures still open, and the total of texture data must be back at zero.
        EXPECT_EQ(IGrTexture2dGetPendingCount(), 0u);
        EXPECT_EQ(IGrTexture2dFileCacheDestroy(), 0u);
        EXPECT_EQ(CIGrTexture2dData::s_textureCount, 0u);
        FileArchiveSetDefault(nullptr);
        FileArchiveShutdown();
        // Closed files may still be finishing on the file pool, so the directory is removed only
        // after this wait.
        WaitFor([] { return FileAsyncGetOpenCount() == 0; });
        EXPECT_EQ(std::system(("rm -rf '" + m_root + "'").c_str()), 0);
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    std::u16string WidePath(const std::string& name) const { return TestWide(Path(name).c_str()); }
    // Creates the file through the C library, not the engine's own file code. A failed ASSERT in
    // here returns from Write only; the calling test goes on.
    void Write(const std::string& name, const std::vector<byte>& bytes) const {
        FILE* f = std::fopen(Path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // An empty vector may have a null data pointer, so nothing is written and a file of zero
        // bytes remains, which is what "leer.dds" needs.
        if (!bytes.empty()) {
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        }
        std::fclose(f);
    }
    HGrTexture Open(const std::string& name, u32 flags = 0) {
        return GrTextureCreateFromFile(WidePath(name).c_str(), flags);
    }
    // Frames until the texture is ready (its read polled by the pump).
    void PumpUntilReady(HGrTexture t) {
        // Tests m_ready before running a frame, so a texture that the open already finished costs
        // no frame. Ready means only that loading has ended: a file that failed to decode gets
        // there too, with m_valid false.
        EXPECT_TRUE(TestWaitUntil([&] {
            if (Data(t)->m_ready)
                return true;
            Frame();
            return false;
        })) << "the texture never became ready";
    }

    // As a member it is built before SetUp and destroyed after TearDown, so it also spans the
    // cache shutdown checks.
    CTexScope m_scope;
    // m_root is the temporary directory that TearDown removes; the files lie in m_dir, the
    // non-ASCII directory below it.
    std::string m_root, m_dir;
};

}  // namespace

TEST_F(GrTexFileTest, OneDataPerNameAndLoadFlagsWhateverTheLetterCase) {
    Write("Stein.dds", EncodeImage(u".dds", GR_FORMAT_ARGB_8888, {16, 16}, 1, 1));
    HGrTexture a = Open("Stein.dds");
    HGrTexture b = Open("STEIN.DDS");
    // Without mip mapping the load flags differ (no GR_TEXTURE_LOAD_MIPMAPS), so the same name
    // leads to a second data object.
    HGrTexture c = Open("stein.dds", GR_TEXTURE_DISABLE_MIP_MAPPING);
    EXPECT_EQ(IGrTextureFromHandle(a), IGrTextureFromHandle(b));  // one texture object, one owner
    // Owners are texture objects, not handles: a and b are two handles to one texture, which makes
    // one owner.
    EXPECT_EQ(Data(a)->m_ownerCount, 1u);
    EXPECT_NE(Data(a), Data(c));
    PumpUntilReady(a);
    PumpUntilReady(c);
    u32 dims[2], levels, flags;
    Data(a)->GetInfo(dims, &levels, &flags);
    EXPECT_EQ(dims[0], 16u);
    // The file carries one level; the rest of the chain is made on loading: 16, 8, 4, 2, 1 gives
    // five.
    EXPECT_EQ(levels, 5u);
    EXPECT_TRUE(flags & DDI_TEXTURE_TRANSFER_DEVICE);
    Data(c)->GetInfo(dims, &levels, &flags);
    EXPECT_EQ(levels, 1u);
    HandleClose(a);
    HandleClose(b);
    HandleClose(c);
}

TEST_F(GrTexFileTest, MissingAndBadFilesGiveThePlaceholderAndALineNamingTheFile) {
    HGrTexture missing = Open("fehlt.dds");
    // Checked before any frame has run: a missing disk file is reported by the open itself.
    EXPECT_EQ(ErrorCount(u"Texture '" + WidePath("fehlt.dds") + u"' file not found"), 1u);
    // The DDS magic followed by three bytes, far too short for a header.
    Write("kaputt.dds", {'D', 'D', 'S', ' ', 1, 2, 3});
    Write("leer.dds", {});
    // A well-formed image that fails only on its size: 12 is not a power of two. The next one has
    // a width of 2, which is a power of two but below the minimum of 4.
    Write("schief.tga", EncodeImage(u".tga", GR_FORMAT_ARGB_8888, {12, 8}, 1, 2));
    Write("klein.tga", EncodeImage(u".tga", GR_FORMAT_ARGB_8888, {2, 8}, 1, 2));
    HGrTexture bad[4] = {Open("kaputt.dds"), Open("leer.dds"), Open("schief.tga"), Open("klein.tga")};
    for (HGrTexture t : bad)
        PumpUntilReady(t);
    EXPECT_EQ(IGrTexture2dGetPendingCount(), 0u);  // nothing stays queued
    EXPECT_EQ(ErrorCount(u"Texture '" + WidePath("kaputt.dds") + u"' format unrecognized"), 1u);
    EXPECT_EQ(ErrorCount(u"Texture '" + WidePath("leer.dds") + u"' format unrecognized"), 1u);
    EXPECT_EQ(ErrorCount(u"Texture '" + WidePath("schief.tga") + u"' dimensions not a power of two"), 1u);
    EXPECT_EQ(ErrorCount(u"Texture '" + WidePath("klein.tga") + u"' dimensions too small"), 1u);
    // Every kind of failure must end in the same state: invalid data that describes and holds the
    // 4 x 4 one-level DXT1 placeholder.
    for (HGrTexture t : {missing, bad[0], bad[1], bad[2], bad[3]}) {
        CIGrTexture2dData* data = Data(t);
        EXPECT_FALSE(data->m_valid);
        u32 dims[2], levels, flags;
        data->GetInfo(dims, &levels, &flags);
        EXPECT_EQ(dims[0], 4u);
        EXPECT_EQ(dims[1], 4u);
        EXPECT_EQ(levels, 1u);
        EXPECT_EQ(data->GetFormat(), u32(GR_FORMAT_DXT1));
        // A 4 x 4 DXT1 image is a single block of 8 bytes.
        EXPECT_EQ(std::memcmp(data->m_bits[0], g_grTexturePlaceholderBlock, 8), 0);
        HandleClose(t);
    }
}

TEST_F(GrTexFileTest, AHundredTexturesArriveWithinThePumpsFramesAndEachFrameKeepsItsBudget) {
    // All files have the same content, so bytes per frame can be worked out from the number of
    // textures that arrived.
    const std::vector<byte> bytes = EncodeImage(u".dds", GR_FORMAT_ARGB_8888, {32, 32}, 1, 3);
    const u32 size = u32(bytes.size());
    std::vector<HGrTexture> textures;
    for (u32 i = 0; i < 100; ++i) {
        Write("t" + std::to_string(i) + ".dds", bytes);
        textures.push_back(Open("t" + std::to_string(i) + ".dds"));
    }
    // Every read done on the pool first, so that the rule alone decides.
    ASSERT_TRUE(WaitFor([&] {
        // A texture without a file handle has no read to wait for and is passed over.
        for (HGrTexture t : textures)
            if (Data(t)->m_file->m_handle && !FileIsReady(Data(t)->m_file->m_handle))
                return false;
        return true;
    }));
    // Rounded up, because a frame goes on until its budget is reached and the last file may run
    // past it. With a budget of 1000 and files of 300 bytes, a frame takes 4 files, 1200 bytes in
    // all.
    const u32 perFrame = (GR_TEXTURE_PUMP_BYTES + size - 1) / size;
    // The frames needed for 100 files, rounded up, plus the wait before a pending texture is tried
    // again. At 4 files per frame that is 25 frames on top of the retry ticks.
    const u32 bound = GR_TEXTURE_PUMP_RETRY_TICKS + (100 + perFrame - 1) / perFrame;
    u32 frames = 0, arrived = 0;
    for (HGrTexture t : textures)
        arrived += Data(t)->m_ready;  // decoded by the open itself
    // The cap of 1000 frames turns a pump that stalls into a failed check instead of an endless
    // loop.
    while (arrived < 100 && frames < 1000) {
        Frame();
        ++frames;
        u32 now = 0;
        for (HGrTexture t : textures)
            now += Data(t)->m_ready;
        // No frame decodes more than its budget past its last file.
        EXPECT_LE((now - arrived) * size, GR_TEXTURE_PUMP_BYTES + size - 1) << frames;
        // The next frame is measured against this count, so each frame's share is checked on its
        // own and not as an average.
        arrived = now;
    }
    EXPECT_EQ(arrived, 100u);
    EXPECT_LE(frames, bound);
    for (HGrTexture t : textures)
        HandleClose(t);
}

TEST_F(GrTexFileTest, ADroppedCopyIsReadAgainAndAVanishedFileGetsThePlaceholder) {
    Write("wolke.dds", EncodeImage(u".dds", GR_FORMAT_ARGB_8888, {32, 16}, 1, 4));
    HGrTexture t = Open("wolke.dds");
    PumpUntilReady(t);
    CIGrTexture2dData* data = Data(t);
    const u32 id = IGrTextureGetId(IGrTextureFromHandle(t));
    // Stands in for the device saying that it no longer needs the CPU copy; the pixels go at once,
    // while the data object and its id stay.
    DdiTextureReleaseBits(id);
    EXPECT_EQ(data->m_bits, nullptr);
    u32 dims[2], levels, flags;
    data->GetInfo(dims, &levels, &flags);  // starts the reload; the placeholder meanwhile
    EXPECT_EQ(dims[0], 4u);
    EXPECT_EQ(levels, 1u);
    EXPECT_FALSE(data->m_ready);
    PumpUntilReady(t);
    data->GetInfo(dims, &levels, &flags);
    EXPECT_EQ(dims[0], 32u);
    // The longer side decides the number of levels: 32, 16, 8, 4, 2, 1.
    EXPECT_EQ(levels, 6u);

    // The file is gone by the next reload: a logged line, the placeholder, no stall.
    ASSERT_EQ(std::remove(Path("wolke.dds").c_str()), 0);
    DdiTextureReleaseBits(id);
    data->GetInfo(dims, &levels, &flags);
    // A fixed number of frames instead of PumpUntilReady: a reload that kept retrying would still
    // be in the pending count afterwards.
    for (u32 i = 0; i < 30; ++i)
        Frame();
    EXPECT_EQ(IGrTexture2dGetPendingCount(), 0u);
    // Still one line after 30 frames, so the failure is not logged again on each frame.
    EXPECT_EQ(ErrorCount(u"Texture '" + WidePath("wolke.dds") + u"' file not found"), 1u);
    data->GetInfo(dims, &levels, &flags);
    EXPECT_EQ(dims[0], 4u);
    EXPECT_FALSE(data->m_valid);
    HandleClose(t);
}

TEST_F(GrTexFileTest, AModifyingOpenerAfterTheCopyWasDroppedReadsTheFileAgainAndKeepsIt) {
    Write("gras.dds", EncodeImage(u".dds", GR_FORMAT_ARGB_8888, {16, 16}, 1, 5));
    HGrTexture t = Open("gras.dds");
    PumpUntilReady(t);
    DdiTextureReleaseBits(IGrTextureGetId(IGrTextureFromHandle(t)));
    // The wish to modify is not part of the cache key, so this opener joins the existing data. It
    // needs the pixels on the CPU, though, and those were just dropped, so the file has to be read
    // again.
    HGrTexture m = Open("gras.dds", GR_TEXTURE_ENABLE_MODIFICATION);
    EXPECT_EQ(Data(m), Data(t));
    // With this flag gone the data is no longer one whose copy is left to the device, and the
    // pixels read again are still there below.
    EXPECT_FALSE(Data(t)->GetFlags() & DDI_TEXTURE_TRANSFER_DEVICE);
    PumpUntilReady(m);
    EXPECT_NE(Data(m)->m_bits, nullptr);
    HandleClose(t);
    HandleClose(m);
}

TEST_F(GrTexFileTest, ArchiveEntriesLoadAndAMissingEntryWaitsWithoutAnError) {
    HArchive archive = FileArchiveOpenPath(TestWide((m_dir + "/pack.zar").c_str()).c_str(), 0,
                                           FILE_OPEN_READ | FILE_OPEN_WRITE, nullptr, nullptr);
    ASSERT_NE(archive, nullptr);
    // Paths made from a file id name no archive, so the textures look them up in the default one.
    FileArchiveSetDefault(archive);
    const std::vector<byte> bytes = EncodeImage(u".dds", GR_FORMAT_ARGB_8888, {64, 32}, 1, 6);
    // Writes one stream of an archive entry. Stream 0 holds the full image, stream 1 the half-size
    // copy that low-resolution loading makes. The handle is closed so that the entry is complete
    // before a texture reads it.
    auto store = [&](u32 id, u8 stream, const std::vector<byte>& content) {
        HFile f = FileArchiveOpen(archive, id, stream, FILE_OPEN_WRITE, nullptr);
        ASSERT_NE(f, nullptr);
        FileWrite(f, content.data(), u32(content.size()));
        HandleClose(f);
    };
    store(0x1234, 0, bytes);
    wchar path[ARCHIVE_PATH_CHARS];
    ArchiveFileIdMakePath(0x1234, 0, path);
    HGrTexture t = GrTextureCreateFromFile(path, 0);
    PumpUntilReady(t);
    EXPECT_EQ(Data(t)->m_dims.x, 64u);
    EXPECT_TRUE(Data(t)->m_valid);

    // Not there yet: pending, retried, no message; loads once it is stored.
    ArchiveFileIdMakePath(0x2345, 0, path);
    HGrTexture later = GrTextureCreateFromFile(path, 0);
    for (u32 i = 0; i < 25; ++i)
        Frame();
    EXPECT_FALSE(Data(later)->m_ready);
    EXPECT_EQ(IGrTexture2dGetPendingCount(), 1u);
    store(0x2345, 0, bytes);
    PumpUntilReady(later);
    EXPECT_TRUE(Data(later)->m_valid);
    // Unlike a missing disk file, which is reported on opening, a missing archive entry counts as
    // not yet delivered.
    EXPECT_EQ(ErrorCount(u"Texture '"), 0u);

    // Opened by file id: read when the device first asks for it.
    HGrTexture byId = GrTextureCreateFromArchive(0x2345, 0);
    EXPECT_FALSE(Data(byId)->m_ready);
    Frame();
    EXPECT_FALSE(Data(byId)->m_ready);  // not queued
    u32 dims[2], levels, flags;
    // Asking for the description is what starts the read, just as a device would do.
    Data(byId)->GetInfo(dims, &levels, &flags);
    EXPECT_EQ(dims[0], 4u);  // the placeholder while it loads
    PumpUntilReady(byId);
    // Half of the stored 64. The texture in later keeps the full width, since low resolution is a
    // load flag and so leads to separate data.
    EXPECT_EQ(Data(byId)->m_dims.x, 32u);  // low resolution by file id
    HandleClose(byId);

    // Low resolution: the half-size image, stored in stream 1 for the next run.
    store(0x3456, 0, EncodeImage(u".dds", GR_FORMAT_DXT1, {64, 32}, 1, 7));
    ArchiveFileIdMakePath(0x3456, 0, path);
    HGrTexture half = GrTextureCreateFromFile(path, GR_TEXTURE_LOW_RESOLUTION);
    PumpUntilReady(half);
    EXPECT_EQ(Data(half)->m_dims.x, 32u);
    EXPECT_EQ(Data(half)->m_dims.y, 16u);
    // Counted from the halved size: 32, 16, 8, 4, 2, 1.
    EXPECT_EQ(Data(half)->m_levels, 6u);
    // Has to be closed before the next open of this path; otherwise the cache would return the
    // loaded data and stream 1 would never be read.
    HandleClose(half);
    EXPECT_TRUE(FileArchiveExists(archive, 0x3456, 1));
    // Stream 1 is read directly from now on: give it other content to see.
    store(0x3456, 1, EncodeImage(u".ztex", GR_FORMAT_DXT1, {8, 8}, 1, 8));
    half = GrTextureCreateFromFile(path, GR_TEXTURE_LOW_RESOLUTION);
    PumpUntilReady(half);
    EXPECT_EQ(Data(half)->m_dims.x, 8u);
    HandleClose(half);
    // A format the half-size container cannot hold: the texture loads, a line says why nothing was stored.
    ArchiveFileIdMakePath(0x1234, 0, path);
    half = GrTextureCreateFromFile(path, GR_TEXTURE_LOW_RESOLUTION);
    PumpUntilReady(half);
    EXPECT_EQ(Data(half)->m_dims.x, 32u);
    EXPECT_EQ(ErrorCount(u"Error saving low resolution texture for file '0x001234'"), 1u);
    EXPECT_FALSE(FileArchiveExists(archive, 0x1234, 1));
    HandleClose(half);
    HandleClose(t);
    HandleClose(later);
    // Cleared before the archive is closed, so that the default does not go on naming a closed
    // one.
    FileArchiveSetDefault(nullptr);
    HandleClose(archive);
}

TEST_F(GrTexFileTest, TexturesClosedWhileTheirReadIsInFlight) {
    Write("gross.dds", EncodeImage(u".dds", GR_FORMAT_ARGB_8888, {256, 256}, 1, 8));
    // The two remainders vary how far the read has come at the close: i = 0 closes at once, i = 1
    // after a frame, i = 3 after a short sleep, i = 10 after both.
    for (u32 i = 0; i < 300; ++i) {
        HGrTexture t = Open("gross.dds");
        if (i % 3 == 1)
            Frame();
        if (i % 7 == 3)
            usleep(50);
        HandleClose(t);  // the read may still run on the file pool
    }
    // And one that is kept: it still loads.
    HGrTexture t = Open("gross.dds");
    PumpUntilReady(t);
    EXPECT_EQ(Data(t)->m_dims.x, 256u);
    HandleClose(t);
    // Each of the abandoned reads must in the end have given its file handle back.
    EXPECT_TRUE(WaitFor([] { return FileAsyncGetOpenCount() == 0; }));
}

TEST_F(GrTexFileTest, TexturesLeftOpenAtExitAreReportedByName) {
    Write("übrig.dds", EncodeImage(u".dds", GR_FORMAT_ARGB_8888, {16, 8}, 1, 9));
    HGrTexture t = Open("übrig.dds");
    // Returns the number of textures still open and logs each by name and size. No frame has run
    // since the open, yet the size is already known.
    EXPECT_EQ(IGrTexture2dFileCacheDestroy(), 1u);
    EXPECT_EQ(ErrorCount(u"Texture file " + WidePath("übrig.dds") + u" (16 x 8) leaked."), 1u);
    // The handle stays usable after the cache is gone. Closing it here lets TearDown, which
    // destroys the cache a second time, count zero.
    HandleClose(t);
}

TEST(GrTexFileName, ArchiveEntriesAreNamedByTheirFileId) {
    wchar path[ARCHIVE_PATH_CHARS];
    ArchiveFileIdMakePath(0x1234, 0, path);
    wchar name[32];
    IGrTextureGetDisplayName(path, name, 32);
    // An archive path is shown as its file id with at least six hex digits; an ordinary path, as
    // below, is shown unchanged.
    EXPECT_EQ(std::u16string(name), u"0x001234");
    IGrTextureGetDisplayName(u"a/b.dds", name, 32);
    EXPECT_EQ(std::u16string(name), u"a/b.dds");
    // Mip maps are loaded unless the caller turns them off, so no flags at all still gives a load
    // flag.
    EXPECT_EQ(IGrTextureGetLoadFlags(0), GR_TEXTURE_LOAD_MIPMAPS);
    EXPECT_EQ(IGrTextureGetLoadFlags(GR_TEXTURE_DISABLE_MIP_MAPPING | GR_TEXTURE_LOW_RESOLUTION),
              GR_TEXTURE_LOAD_LOW_RESOLUTION);
}

TEST_F(GrTexFileTest, SamplingAlphaOfADroppedCopyReadsTheFileAgainFirst) {
    ImgMemBlock block = ImgMemAlloc(GR_FORMAT_DXT5, {8, 8}, 1, nullptr);
    // An 8 x 8 DXT5 image is 2 x 2 blocks of 16 bytes, each with 8 bytes of alpha followed by 8 of
    // colour. Block 3 therefore starts at byte 48.
    for (u32 b = 0; b < 4; ++b) {
        u32 alpha[2], color[2];
        ImgDxtSolidAlphaBlock(alpha, 200);
        ImgDxtSolidColorBlock(color, 0xff808080u, false);
        std::memcpy(block[0] + b * 16, alpha, 8);
        std::memcpy(block[0] + b * 16 + 8, color, 8);
    }
    ImgFileData out;
    ASSERT_TRUE(GrImageWrite(&out, u".dds", block, nullptr, GR_FORMAT_DXT5, {8, 8}, 1));
    ImgMemFree(block);
    Write("alpha.dds", std::vector<byte>(out.Ptr(), out.Ptr() + out.Count()));
    HGrTexture t = Open("alpha.dds");
    PumpUntilReady(t);
    // Every texel has alpha 200, so filtering or the choice of position cannot change the result.
    EXPECT_EQ(GrTextureSampleAlpha(t, 0.5f, 0.5f, 0), 200u);
    DdiTextureReleaseBits(IGrTextureGetId(IGrTextureFromHandle(t)));
    EXPECT_EQ(Data(t)->m_bits, nullptr);
    // The caller wants a value now, so this call waits for the file instead of leaving it to the
    // pump.
    EXPECT_EQ(GrTextureSampleAlpha(t, 0.25f, 0.75f, 9), 200u);  // a level beyond the last: the last
    // One line for two samples: the first found its pixels in memory and had no need to wait.
    EXPECT_EQ(ErrorCount(u"GrTextureSampleAlpha blocking on texture data."), 1u);
    HandleClose(t);
}

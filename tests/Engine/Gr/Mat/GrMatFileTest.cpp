// Compiled materials: shader data shared by content and by path, the read of
// material files, the fill from GRMT, binary-shader plans from GRSN and the
// handling of damaged or missing files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Core/Basics/Log.h"
#include "MatTestUtil.h"
#include "Core/Common/FileAsync.h"
#include "Core/Common/Platform.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrCollage.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrShaderBinary.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/Zmat/Zmat.h"
#include "Services/Packfile/Packfile.h"
#include "Support/TestSupport.h"

using namespace MatTest;

namespace {


// Builds small material files in memory and feeds them to the material system by three routes:
// directly as data, through files in a temporary directory, and as late bytes for an archive path.
// MakeZmat makes the bytes, a create call returns a handle, and RenderSort asks for render info,
// which forces the fill and waits for a read if need be. The tests then look at shader data, file
// records and captured log lines. Log text and pending reads are shared by the process, so each
// test must start and end with them settled.
struct Grsn {
    u32 layerCount;
    std::vector<u32> texOp, texArray, texTransform, texFlags, texLayer;
};

// Either chunk may be left out by passing null. The layer count and the five arrays are written
// just as given, without checking that they agree, which lets a test produce a damaged record.
std::vector<byte> MakeZmat(const ZmatGr* gr, const Grsn* grsn) {
    IPackFile* file = PackFileCreate(ZMAT_CONTENT_TYPE);
    if (gr)
        file->SetChunk(ZMAT_CHUNK_GRMT, ZMAT_GRMT_VERSION, g_zmatGr, gr);
    if (grsn) {
        // PackArray only points at the vector's storage, so the Grsn must stay alive until the
        // file is serialised. The const_cast is there because the array takes a non-const pointer.
        auto arr = [](const std::vector<u32>& v) { return PackArray<u32>{u32(v.size()), const_cast<u32*>(v.data())}; };
        ZmatGrShaderNormal rec{grsn->layerCount, arr(grsn->texOp), arr(grsn->texArray), arr(grsn->texTransform),
                               arr(grsn->texFlags), arr(grsn->texLayer)};
        file->SetChunk(ZMAT_CHUNK_GRSN, ZMAT_GRSN_VERSION, g_zmatGrShaderNormal, &rec);
    }
    TArray<byte> out;
    file->Serialize(&out);
    file->Release();
    // Copies the bytes out, since the TArray is destroyed on return.
    return std::vector<byte>(out.Ptr(), out.Ptr() + out.Count());
}

// Fills the record by position, so the order must follow ZmatGr. The four numbers at the end are
// masks that can be read back: GetTextureMask(2) gives the third one, 7.
ZmatGr Gr(u8 sortCode, u8 texCount = 1, u32 flags = 0) {
    return ZmatGr{1, texCount, 1, sortCode, 0, flags, 0, {1, 3, 7, 15}};
}

CIGrMaterial* FileMat(HGrMaterial h) { return HandleGetAs<CIGrMaterial>(h, HANDLE_KEY_MATERIAL); }

class GrMatFileTest : public ::testing::Test {
protected:
    // The texture comes after the material installation and is shared by the tests as their usual
    // collage entry. A failed ASSERT here makes gtest skip the test body, so no test runs without
    // its directory.
    void SetUp() override {
        if (!PlatformGetModuleHandle())
            PlatformInit();
        FileAsyncStartup();
        Lines().clear();
        LogAddCallback(Capture);
        GrMaterialInstall();
        tex = GrBuildColorTexture(0xFF808080, 0);
        // mkdtemp replaces the X characters in place, so this has to be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/zx-matfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        // The name holds non-ASCII characters on purpose: paths to the files written here must
        // survive the conversion from UTF-8 to wide text.
        m_dir = m_root + "/Materialien-材料";
        ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0);
    }
    void TearDown() override {
        HandleClose(tex);
        // A rule for every test on this fixture: no read may still be pending once its handles are
        // closed.
        EXPECT_EQ(IGrMaterialFilePendingCount(), 0u);
        GrMaterialOpsSet(nullptr);
        LogRemoveCallback(Capture);
        // Waits for the async files to be closed before the directory is deleted beneath them.
        TestWaitUntil([] { return FileAsyncGetOpenCount() == 0; });
        EXPECT_EQ(std::system(("rm -rf '" + m_root + "'").c_str()), 0);
    }
    std::u16string WidePath(const std::string& name) const { return TestWide((m_dir + "/" + name).c_str()); }
    void Write(const std::string& name, const std::vector<byte>& bytes) const {
        FILE* f = std::fopen((m_dir + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // An empty vector still creates the file, with length zero. The write is skipped because
        // data() of an empty vector may be null.
        if (!bytes.empty()) {
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        }
        std::fclose(f);
    }
    // Hands over exactly one texture, so the file's texture count must not exceed 1. Sort order 0
    // leaves the choice to the sort code in the file.
    HGrMaterial FromFile(const std::string& name, u32 sortOrder = 0) {
        return GrMaterialCreateFromFile(WidePath(name).c_str(), 1, &tex, 0, sortOrder);
    }

    HGrTexture tex = nullptr;
    std::string m_root, m_dir;
};

// Used for its side effect as much as for its result: asking for render info makes the material
// load its bytes now, waiting for a read that is still running.
u32 RenderSort(HGrMaterial h) {
    u32 shaderId, shaderFlags, collageId, materialFlags, sortOrder;
    IGrMaterialGetRenderInfo(FileMat(h), &shaderId, &shaderFlags, &collageId, &materialFlags, &sortOrder);
    return sortOrder;
}

TEST_F(GrMatFileTest, DataFromTwoBuffersSharesOneShaderData) {
    const ZmatGr gr = Gr(4);  // Clouds
    std::vector<byte> a = MakeZmat(&gr, nullptr);
    std::vector<byte> b = a;
    std::vector<byte> c = a;
    // One changed bit in the last byte is enough to make different content. Whether those bytes
    // still load is not asked; they only have to get shader data of their own.
    c.back() ^= 1;
    HGrMaterial ha = GrMaterialCreateFromData(u32(a.size()), a.data(), 1, &tex, 0, 0);
    HGrMaterial hb = GrMaterialCreateFromData(u32(b.size()), b.data(), 1, &tex, 0, 0);
    HGrMaterial hc = GrMaterialCreateFromData(u32(c.size()), c.data(), 1, &tex, 0, 0);
    auto* sa = static_cast<CIGrShaderBinary*>(FileMat(ha)->m_shader);
    auto* sb = static_cast<CIGrShaderBinary*>(FileMat(hb)->m_shader);
    auto* sc = static_cast<CIGrShaderBinary*>(FileMat(hc)->m_shader);
    // The buffers a and b lie at different addresses, so equal pointers here mean that the lookup
    // goes by content.
    EXPECT_EQ(sa->m_data, sb->m_data);
    EXPECT_NE(sa->m_data, sc->m_data);
    // Sort code 4 in the file maps to order 7; the request passed 0 and so did not override it.
    EXPECT_EQ(RenderSort(ha), 7u);
    EXPECT_EQ(sa->GetTextureMask(2), 7u);
    EXPECT_TRUE(IGrMaterialIsReady(FileMat(ha)));
    HandleClose(ha);
    HandleClose(hb);
    HandleClose(hc);
}

// Materials on the same bytes and flags share one shader, which keeps the
// sort order the first of them asked for.
TEST_F(GrMatFileTest, TheFirstRequestedSortOrderOfSharedBytesIsKept) {
    // Code 1 alone would give order 2. Since 5 and 10 both differ from it, reading 5 from both
    // handles shows that the first request won, not the file.
    const ZmatGr gr = Gr(1);
    std::vector<byte> a = MakeZmat(&gr, nullptr);
    HGrMaterial h5 = GrMaterialCreateFromData(u32(a.size()), a.data(), 1, &tex, 0, 5);
    HGrMaterial h10 = GrMaterialCreateFromData(u32(a.size()), a.data(), 1, &tex, 0, 10);
    EXPECT_EQ(RenderSort(h5), 5u);
    EXPECT_EQ(RenderSort(h10), 5u);
    HandleClose(h5);
    HandleClose(h10);
}

TEST_F(GrMatFileTest, BadGrmtAndTooFewTextures) {
    ZmatGr wide = Gr(1);
    wide.texArrayRange = 9;
    std::vector<byte> a = MakeZmat(&wide, nullptr);
    HGrMaterial h = GrMaterialCreateFromData(u32(a.size()), a.data(), 1, &tex, 0, 0);
    // Counted before the material is queried, so bytes handed over directly are already examined
    // at creation. A material on a missing file reports this line only at first use.
    EXPECT_EQ(LineCount(u"Failed to load material from data"), 1u);
    EXPECT_FALSE(IGrMaterialIsValid(FileMat(h)));
    EXPECT_FALSE(IGrMaterialIsReady(FileMat(h)));
    // Render info must still be obtainable from a material that failed to load; it then reports
    // order 2.
    EXPECT_EQ(RenderSort(h), 2u);
    HandleClose(h);

    // Starts the log afresh, because the next part counts the total number of lines.
    Lines().clear();
    const ZmatGr three = Gr(1, 3);
    std::vector<byte> b = MakeZmat(&three, nullptr);
    HGrMaterial h2 = GrMaterialCreateFromData(u32(b.size()), b.data(), 1, &tex, 0, 0);
    EXPECT_FALSE(IGrMaterialIsValid(FileMat(h2)));
    // Too few textures: said once, when the material is filled.
    EXPECT_EQ(LineCount(u"Material takes 3 texture(s) but was given 1: it draws nothing"), 1u);
    EXPECT_EQ(Lines().size(), 1u);
    HandleClose(h2);

    // Bytes that are no material at all.
    const byte junk[] = {1, 2, 3, 4, 5};
    // Creation returns a handle even for five bytes that are no pack file; the failure shows only
    // in the validity query, and the handle is closed as usual.
    HGrMaterial h3 = GrMaterialCreateFromData(sizeof(junk), junk, 1, &tex, 0, 0);
    EXPECT_FALSE(IGrMaterialIsValid(FileMat(h3)));
    HandleClose(h3);
}

TEST_F(GrMatFileTest, GrsnPlansWithTheFileNumbering) {
    const ZmatGr gr = Gr(1, 2);
    // File op 15 is Add smooth (6); texArray -7 becomes -2; layer 1 draws
    // collage texture 0.
    const Grsn grsn{2, {0, 15}, {1, u32(-7)}, {0, 0}, {0, 0}, {1, 0}};
    std::vector<byte> bytes = MakeZmat(&gr, &grsn);
    // The file asks for two textures, so two entries are passed. Both may be the same texture, as
    // the plan is checked by layer index and not by texture.
    const HGrTexture two[] = {tex, tex};
    HGrMaterial h = GrMaterialCreateFromData(u32(bytes.size()), bytes.data(), 2, two, 0, 0);
    u32 shaderId, shaderFlags, collageId, materialFlags, sortOrder;
    IGrMaterialGetRenderInfo(FileMat(h), &shaderId, &shaderFlags, &collageId, &materialFlags, &sortOrder);
    EXPECT_TRUE(DdiShaderIsBinary(shaderId));
    // Goes in as the room in stages and comes back as the number of stages written: 8 becomes 3
    // here, two layers and an end mark.
    u32 counts[2] = {8, 0};
    GrStageDef stages[8];
    u32 flags = 0, last = 0;
    ASSERT_TRUE(DdiShaderPlanStages(shaderId, 0, counts, stages, &flags, &last));
    ASSERT_EQ(counts[0], 3u);
    // The layers draw the collage textures in swapped order, texLayer 1 and then 0, so a plan that
    // simply used the layer index would fail.
    EXPECT_EQ(stages[0].texLayer, 1);
    EXPECT_EQ(stages[0].texArray, 1);
    EXPECT_EQ(stages[1].colorOp, 6u);
    EXPECT_EQ(stages[1].texLayer, 0);
    EXPECT_EQ(stages[1].texArray, -2);
    // The end mark is a stage whose alphaOp is GR_TEXOPS.
    EXPECT_EQ(stages[2].alphaOp, GR_TEXOPS);
    u32 chunkFlags = 0;
    EXPECT_TRUE(DdiShaderGetChunk(shaderId, ZMAT_CHUNK_GRMT, ZMAT_GRMT_VERSION, &chunkFlags));
    // MakeZmat writes no such chunk, and the lookup answers with null instead of failing.
    EXPECT_EQ(DdiShaderGetChunk(shaderId, ZMAT_CHUNK_DX9S, ZMAT_DX9S_VERSION, &chunkFlags), nullptr);
    HandleClose(h);
}

TEST_F(GrMatFileTest, MappingTables) {
    // The file's operation numbers are not the engine's, and the ranges overlap: 15 becomes 6,
    // while 6 itself becomes 7. A number mapped twice would therefore come out wrong. 16 has no
    // counterpart and falls back to 0.
    EXPECT_EQ(GrShaderBinaryMapOp(15), 6u);
    EXPECT_EQ(GrShaderBinaryMapOp(6), 7u);
    EXPECT_EQ(GrShaderBinaryMapOp(16), 0u);
    EXPECT_EQ(GrShaderBinaryMapFlags(0x3), 0u);                 // two operations: none left
    // The low bits 0x1 and 0x2 keep their place, while the flags above them move up by one bit:
    // 0x10 becomes 0x20, 0x4 becomes 0x8 and 0x100000 becomes 0x200000.
    EXPECT_EQ(GrShaderBinaryMapFlags(0x2 | 0x10), 0x2u | 0x20u);  // modulate by diffuse colour
    EXPECT_EQ(GrShaderBinaryMapFlags(0x400 | 0x40), 0x80u);       // 0x400 dropped
    EXPECT_EQ(GrShaderBinaryMapFlags(0x100000), 0u);              // identity without an argument
    EXPECT_EQ(GrShaderBinaryMapFlags(0x100000 | 0x1 | 0x4), 0x200000u | 0x1u | 0x8u);
    // Of these two negative values only -7 is renumbered; -3 passes through unchanged.
    EXPECT_EQ(GrShaderBinaryMapTexArray(-7), -2);
    EXPECT_EQ(GrShaderBinaryMapTexArray(-3), -3);
    // Indexed by the sort code in the file. Codes 1 and 12 share order 2, and a code outside the
    // table, such as 200 below, gets 2 as well.
    const u32 sorts[13] = {1, 2, 3, 4, 7, 5, 6, 10, 11, 15, 16, 9, 2};
    for (u32 code = 0; code < 13; ++code)
        EXPECT_EQ(GrShaderBinarySortOrder(code), sorts[code]);
    EXPECT_EQ(GrShaderBinarySortOrder(200), 2u);
}

// Layer counts and layer indices from the file that its arrays do not cover.
TEST_F(GrMatFileTest, DamagedGrsnDrawsTheDefaultPlan) {
    const ZmatGr gr = Gr(1, 1);
    // Each case breaks the agreement between layerCount and the arrays differently: all arrays too
    // short, only some too short, and nothing to draw at all.
    const Grsn cases[] = {
        {9, {0}, {0}, {0}, {0}, {0}},        // layerCount larger than the arrays
        {2, {0, 13}, {0}, {0}, {0, 0}, {0}},  // layer 1 has no texArray entry
        {0, {}, {}, {}, {}, {}},              // no layers
    };
    for (const Grsn& grsn : cases) {
        std::vector<byte> bytes = MakeZmat(&gr, &grsn);
        HGrMaterial h = GrMaterialCreateFromData(u32(bytes.size()), bytes.data(), 1, &tex, 0, 0);
        const u32 shaderId = u32(FileMat(h)->m_shader->m_id);
        u32 counts[1] = {8};
        GrStageDef stages[8];
        u32 flags = 0, last = 0;
        // False means that the file's own plan was not used, but the outputs are still filled: the
        // count drops from 8 to 2, one default stage with argument 0x10 and the end mark. A caller
        // can draw with them.
        EXPECT_FALSE(DdiShaderPlanStages(shaderId, 0, counts, stages, &flags, &last));
        EXPECT_EQ(counts[0], 2u);
        EXPECT_EQ(stages[0].args, 0x10u);
        EXPECT_EQ(stages[1].alphaOp, GR_TEXOPS);
        HandleClose(h);
    }
}

TEST_F(GrMatFileTest, MissingFileLogsAtCreationAndAtFirstUse) {
    HGrMaterial h = FromFile("fehlt.zmat");
    // Nothing has used the material yet, so this line comes from the creation itself.
    EXPECT_EQ(LineCount(u"Material '" + WidePath("fehlt.zmat") + u"' file not found"), 1u);
    EXPECT_EQ(LineCount(u"Failed to load material from data"), 0u);
    // The first use tries to fill the material and fails, which adds the second message. Order 2
    // is what remains without a file.
    EXPECT_EQ(RenderSort(h), 2u);
    EXPECT_EQ(LineCount(u"Failed to load material from data"), 1u);
    EXPECT_FALSE(IGrMaterialIsReady(FileMat(h)));
    EXPECT_FALSE(IGrMaterialIsValid(FileMat(h)));
    // The failure is remembered: a second use neither tries again nor logs again.
    RenderSort(h);
    EXPECT_EQ(LineCount(u"Failed to load material from data"), 1u);
    HandleClose(h);
}

TEST_F(GrMatFileTest, TwoRequestsShareOneShaderDataAndOneRead) {
    const ZmatGr gr = Gr(5);  // Water
    Write("wasser.zmat", MakeZmat(&gr, nullptr));
    HGrMaterial a = FromFile("wasser.zmat");
    HGrMaterial b = FromFile("wasser.zmat");
    auto* sa = static_cast<CIGrShaderBinary*>(FileMat(a)->m_shader);
    auto* sb = static_cast<CIGrShaderBinary*>(FileMat(b)->m_shader);
    // Same path, textures, flags and sort order give the same material object, not merely the same
    // shader data.
    EXPECT_EQ(FileMat(a), FileMat(b));
    EXPECT_EQ(sa->m_data, sb->m_data);
    // One record for the path, attached to the one shader data (its read may
    // already be done).
    CIGrMaterialFile* record = IGrMaterialFileFind(WidePath("wasser.zmat").c_str());
    ASSERT_TRUE(record);
    EXPECT_EQ(sa->m_data->m_file, record);
    // An upper bound only, as the read may finish at any moment; two requests must never cause two
    // reads.
    EXPECT_LE(IGrMaterialFilePendingCount(), 1u);
    // Another letter case is another file.
    Write("Wasser.zmat", MakeZmat(&gr, nullptr));
    HGrMaterial c = FromFile("Wasser.zmat");
    // The bytes in both files are identical, yet the data differ: materials from files are shared
    // by path, not by content.
    EXPECT_NE(static_cast<CIGrShaderBinary*>(FileMat(c)->m_shader)->m_data, sa->m_data);
    EXPECT_NE(IGrMaterialFileFind(WidePath("Wasser.zmat").c_str()), record);
    EXPECT_LE(IGrMaterialFilePendingCount(), 2u);
    // Finished reads are taken over by the pump, so waiting alone would not bring the count down.
    // Each poll pumps once and returns false, and the next poll looks at the count again.
    TestWaitUntil([] {
        if (!IGrMaterialFilePendingCount())
            return true;
        IGrMaterialPumpFrame();
        return false;
    });
    EXPECT_EQ(IGrMaterialFilePendingCount(), 0u);
    EXPECT_EQ(RenderSort(a), 5u);
    EXPECT_TRUE(IGrMaterialIsValid(FileMat(c)));
    EXPECT_TRUE(Lines().empty());
    HandleClose(a);
    HandleClose(b);
    HandleClose(c);
}

TEST_F(GrMatFileTest, BlockingFillWhileTheReadIsInFlight) {
    const ZmatGr gr = Gr(3);  // Decal
    Write("abziehbild.zmat", MakeZmat(&gr, nullptr));
    HGrMaterial h = FromFile("abziehbild.zmat");
    // No pump has run, so the right order, 4 for code 3, can only come from a fill that fetches
    // the bytes itself.
    EXPECT_EQ(RenderSort(h), 4u);
    // The blocking fill must also settle the pending record, otherwise a later pump would handle
    // it a second time.
    EXPECT_EQ(IGrMaterialFilePendingCount(), 0u);
    HandleClose(h);
}

TEST_F(GrMatFileTest, EmptyFileIsReported) {
    Write("leer.zmat", {});
    HGrMaterial h = FromFile("leer.zmat");
    // This query is the first use and brings the load to its end, so it has to come before the log
    // counts.
    EXPECT_FALSE(IGrMaterialIsValid(FileMat(h)));
    // An empty file exists and can be read, so the messages name the path and the lack of data,
    // unlike the "file not found" of a missing one.
    EXPECT_EQ(LineCount(u"Failed to load material from '" + WidePath("leer.zmat") + u"': No or insufficient data"), 1u);
    EXPECT_EQ(LineCount(u"Failed to load material from file '" + WidePath("leer.zmat") + u"'"), 1u);
    HandleClose(h);
}

// Materials closed while their file is still being read, over and over; the
// pump then meets no record of them.
TEST_F(GrMatFileTest, ClosingWhileTheReadIsInFlight) {
    const ZmatGr gr = Gr(1);
    Write("kurz.zmat", MakeZmat(&gr, nullptr));
    // Many rounds, because the moment at which the read ends varies from run to run. Every third
    // round pumps before closing, so that both orders of pump and close occur.
    for (int i = 0; i < 300; ++i) {
        HGrMaterial h = FromFile("kurz.zmat");
        if (i % 3 == 0)
            IGrMaterialPumpFrame();
        HandleClose(h);
        // Closing the only handle must remove the path's record at once, even with the read still
        // under way.
        EXPECT_EQ(IGrMaterialFileFind(WidePath("kurz.zmat").c_str()), nullptr);
        IGrMaterialPumpFrame();
    }
    EXPECT_EQ(IGrMaterialFilePendingCount(), 0u);
}

}  // namespace

namespace {

// Bytes of a material file that reach the program from the archive store
// after the material was made on the file id's path.
TEST_F(GrMatFileTest, DeferredFillDeliversTheBytesOfAnArchivePath) {
    const u32 fileId = 0x0123456;
    wchar path[8];
    ArchiveFileIdMakeBasePath(fileId, path);
    // Makes sure that the path is recognised as an archive path and leads back to the same id.
    // Otherwise the rest would only test an ordinary missing file.
    ASSERT_EQ(ExtractArchiveFileId(path, nullptr), fileId);
    HGrMaterial h = GrMaterialCreateFromFile(path, 1, &tex, 0, 0);
    EXPECT_TRUE(Lines().empty()) << "an archive path that cannot be opened yet is no error";
    // No read was started for the path; the record just waits for its bytes.
    EXPECT_EQ(IGrMaterialFilePendingCount(), 0u);
    const ZmatGr gr = Gr(5);
    const std::vector<byte> bytes = MakeZmat(&gr, nullptr);
    // Only the id is passed: the fill finds the waiting record through the path that belongs to
    // it.
    IGrMaterialFillDeferred(fileId, u32(bytes.size()), bytes.data());
    EXPECT_EQ(RenderSort(h), 5u);
    EXPECT_TRUE(IGrMaterialIsValid(FileMat(h)));
    // Later bytes for the same record do not replace what materials read.
    const ZmatGr other = Gr(3);
    const std::vector<byte> later = MakeZmat(&other, nullptr);
    IGrMaterialFillDeferred(fileId, u32(later.size()), later.data());
    EXPECT_EQ(static_cast<CIGrShaderBinary*>(FileMat(h)->m_shader)->m_data->m_bytes.Count(), bytes.size());
    EXPECT_TRUE(Lines().empty());
    // An id without a record.
    IGrMaterialFillDeferred(0x0654321, u32(bytes.size()), bytes.data());
    EXPECT_EQ(LineCount(u"IGrMaterialFillDeferred(): Material data not found for completed fill"), 1u);
    HandleClose(h);
    EXPECT_EQ(IGrMaterialFileFind(path), nullptr);
}

// A material made by file id is the material of the id's archive path: the
// same record, waiting without an error until the bytes arrive.
TEST_F(GrMatFileTest, AMaterialByFileIdIsTheMaterialOfItsArchivePath) {
    const u32 fileId = 0x0234567;
    HGrMaterial h = GrMaterialCreateFromFileId(fileId, 1, &tex, 0, 0);
    EXPECT_TRUE(Lines().empty());
    wchar path[8];
    ArchiveFileIdMakeBasePath(fileId, path);
    // The record is found under the path although the material was asked for by id, so both ways
    // of creation use one key.
    ASSERT_NE(IGrMaterialFileFind(path), nullptr);
    HGrMaterial byPath = GrMaterialCreateFromFile(path, 1, &tex, 0, 0);
    // The second request joins the waiting material before its bytes have arrived, so a single
    // delivery serves both handles.
    EXPECT_EQ(FileMat(byPath), FileMat(h));
    const ZmatGr gr = Gr(6);
    const std::vector<byte> bytes = MakeZmat(&gr, nullptr);
    IGrMaterialFillDeferred(fileId, u32(bytes.size()), bytes.data());
    EXPECT_EQ(RenderSort(h), 6u);
    EXPECT_TRUE(IGrMaterialIsValid(FileMat(h)));
    EXPECT_TRUE(Lines().empty());
    HandleClose(byPath);
    HandleClose(h);
    // Two handles referred to the record, and it goes only when both are closed.
    EXPECT_EQ(IGrMaterialFileFind(path), nullptr);
}

// Constant tables: one shared table per list of names (in order, with case),
// copies of the caller's names, gone from the cache with their last release.
TEST_F(GrMatFileTest, ConstantTablesAreSharedByTheirNames) {
    // Writable arrays instead of literals, so that the caller's text can be changed after the
    // table is made.
    char first[] = "tint", second[] = "glow";
    const char* names[] = {first, second};
    CIGrConstantTable* a = IGrConstantTableCreate(2, names);
    ASSERT_NE(a, nullptr);
    // A new table starts with no references: the caller must add one before it can release the
    // table.
    EXPECT_EQ(a->GetRefCount(), 0u);
    a->AddRef();
    // The table keeps its own copies.
    first[0] = 'T';
    EXPECT_STREQ(a->GetName(0), "tint");
    const char* same[] = {"tint", "glow"};
    // A cache hit returns the existing table without creating another; here no reference is added
    // for it.
    EXPECT_EQ(IGrConstantTableCreate(2, same), a);
    // Near misses for the lookup: swapped order, other letter case, a shorter list, an extra empty
    // name and no names. "tin" and "tglow" join to the same letters as "tint" and "glow", so the
    // boundaries between names must count too.
    struct Case {
        std::vector<const char*> names;
    } others[] = {{{"glow", "tint"}}, {{"Tint", "glow"}}, {{"tint"}}, {{"tint", "glow", ""}}, {{"tin", "tglow"}}, {{}}};
    std::vector<CIGrConstantTable*> made;
    for (const Case& c : others) {
        CIGrConstantTable* t = IGrConstantTableCreate(u32(c.names.size()), c.names.data());
        ASSERT_NE(t, nullptr);
        EXPECT_NE(t, a);
        for (CIGrConstantTable* m : made)
            EXPECT_NE(t, m);
        EXPECT_EQ(t->GetCount(), c.names.size());
        t->AddRef();
        made.push_back(t);
    }
    // The empty list is the last case, hence made.back(). With a count of 0 the names pointer may
    // be null.
    EXPECT_EQ(IGrConstantTableCreate(0, nullptr), made.back());
    for (CIGrConstantTable* t : made)
        t->Release();
    // Released, the table leaves the cache: the same names make a new one.
    a->Release();
    // Checked by its contents and not by comparing it with the old pointer, since the allocator
    // may hand out the same address again.
    CIGrConstantTable* b = IGrConstantTableCreate(2, same);
    b->AddRef();
    EXPECT_EQ(b->GetCount(), 2u);
    EXPECT_STREQ(b->GetName(1), "glow");
    b->Release();
    // Comes after the last release, so the cache is destroyed with no table of this test still
    // held.
    IGrConstantTableCacheDestroy();
}

// The caches freed at shut-down: materials of every kind made and closed, the
// caches destroyed, made again on the next use; a material still open at the
// shut-down is reported and closes safely afterwards.
TEST_F(GrMatFileTest, ShutdownFreesTheCachesAndReportsWhatIsLeft) {
    const ZmatGr gr = Gr(5);
    const std::vector<byte> bytes = MakeZmat(&gr, nullptr);
    Write("bleibt.zmat", bytes);
    // Rounds 0 and 1 end with a clean shutdown and so prove, in the round that follows, that the
    // caches are rebuilt on use. Round 2 shuts down with one material still open.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        HGrMaterial data = GrMaterialCreateFromData(u32(bytes.size()), bytes.data(), 1, &tex, 0, 0);
        HGrMaterial again = GrMaterialCreateFromData(u32(bytes.size()), bytes.data(), 1, &tex, 0, 0);
        EXPECT_EQ(FileMat(data), FileMat(again)) << "the caches work after a shut-down";
        HGrMaterial file = FromFile("bleibt.zmat");
        // Forces the file to be loaded now, so that no read is in flight when the shutdown comes.
        EXPECT_EQ(RenderSort(file), 5u);
        const u32 ops[] = {0, 13};
        const HGrTexture two[] = {tex, tex};
        HGrMaterial layer = GrMaterialCreateFromLayers(2, two, ops, nullptr, nullptr, 0, 0);
        HGrMaterial layerAgain = GrMaterialCreateFromLayers(2, two, ops, nullptr, nullptr, 0, 0);
        EXPECT_EQ(FileMat(layer), FileMat(layerAgain));
        // One pass of two stages: the single entry in counts covers both entries in args, colorOps
        // and alphaOps, and both textures.
        const u32 bufferOp[] = {0}, counts[] = {2}, args[] = {0x10, 0x1}, colorOps[] = {0, 13},
                  alphaOps[] = {GR_TEXOP_FIRST_EFFECT, GR_TEXOP_FIRST_EFFECT};
        HGrMaterial pass = GrMaterialCreateFromPasses(1, bufferOp, counts, 2, args, two, colorOps, alphaOps, nullptr,
                                                      nullptr, 0, 0);
        // The file material is left out here, because the last round needs it open across the
        // shutdown.
        HandleClose(again);
        HandleClose(data);
        HandleClose(layer);
        HandleClose(layerAgain);
        HandleClose(pass);
        if (round == 2) {
            // Left open across the shut-down.
            Lines().clear();
            // The return value is the number of materials files still held: one, although the
            // path's material is the only thing left open.
            EXPECT_EQ(IGrMaterialShutdown(), 1u);
            EXPECT_EQ(LineCount(u"Material file '" + WidePath("bleibt.zmat") + u"' leaked."), 1u);
            // A handle that outlives the shutdown must still close normally and take its record
            // with it.
            HandleClose(file);
            EXPECT_EQ(IGrMaterialFileFind(WidePath("bleibt.zmat").c_str()), nullptr);
            break;
        }
        HandleClose(file);
        EXPECT_EQ(IGrMaterialShutdown(), 0u);
        EXPECT_TRUE(Lines().empty());
    }
    // After the late close nothing is left over, and a further shutdown on emptied caches returns
    // 0.
    EXPECT_EQ(IGrMaterialShutdown(), 0u);
}

}  // namespace

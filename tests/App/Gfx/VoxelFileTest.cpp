// Voxel files: both file forms round-trip exactly, the writer picks the
// compressed form only when it is smaller, the extension rule, and damaged
// or lying files (sizes that do not match the cells stored, missing chunks,
// wrong versions, impossible announced sizes) refused with a log line.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "App/Gfx/VoxelFile.h"
#include "Core/Common/FileAsync.h"
#include "Services/Packfile/PackFormat.h"
#include "Services/Packfile/Packfile.h"
#include "Support/TestSupport.h"

namespace {

class VoxelFileTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zx-voxel-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { (void)!system(("rm -rf '" + m_dir + "'").c_str()); }
    std::u16string Path(const std::string& name) { return TestWide((m_dir + "/" + name).c_str()); }
    std::string Read(const std::string& name) {
        std::ifstream in(m_dir + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(const std::string& name) { return access((m_dir + "/" + name).c_str(), F_OK) == 0; }
    std::string m_dir;
};

std::vector<u8> Noise(size_t count, u32 start) {
    std::mt19937 rng(start);
    std::vector<u8> v(count);
    for (u8& b : v)
        b = u8(rng());
    return v;
}

void ExpectSame(u8* loaded, const VoxelDims& dims, const VoxelDims& want, const std::vector<u8>& cells) {
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(dims.x, want.x);
    EXPECT_EQ(dims.y, want.y);
    EXPECT_EQ(dims.z, want.z);
    EXPECT_EQ(std::memcmp(loaded, cells.data(), cells.size()), 0);
    VoxelFree(loaded);
}

TEST_F(VoxelFileTest, AnEmptyFieldSavesCompressedAndLoadsBack) {
    const VoxelDims dims = {16, 8, 4};
    std::vector<u8> cells(16 * 8 * 4, 0);
    ASSERT_TRUE(VoxelSave(Path("empty.voxel").c_str(), dims, cells.data()));
    const std::string content = Read("empty.voxel");
    ASSERT_GE(content.size(), 4u);
    EXPECT_NE(PackFileGetType(u32(content.size()), content.data()), VOXEL_FILE_TYPE);
    u32 plainBytes;
    std::memcpy(&plainBytes, content.data(), 4);
    EXPECT_GT(plainBytes, content.size());
    VoxelDims loadedDims;
    ExpectSame(VoxelLoad(Path("empty.voxel").c_str(), &loadedDims), loadedDims, dims, cells);
}

TEST_F(VoxelFileTest, TheSmallerFormIsWrittenAndBothFormsLoad) {
    const VoxelDims dims = {40, 40, 20};
    const std::vector<u8> cells = Noise(40 * 40 * 20, 11);
    ASSERT_TRUE(VoxelSave(Path("caf\xc3\xa9 noise.voxel").c_str(), dims, cells.data()));
    const std::string content = Read("caf\xc3\xa9 noise.voxel");
    TArray<byte> plain;
    ASSERT_TRUE(VoxelFormat(dims, cells.data(), false, &plain));
    if (PackFileGetType(u32(content.size()), content.data()) == VOXEL_FILE_TYPE)
        EXPECT_EQ(content, std::string(reinterpret_cast<const char*>(plain.Ptr()), plain.Count()));
    else
        EXPECT_LT(content.size(), plain.Count());
    VoxelDims loadedDims;
    ExpectSame(VoxelLoad(Path("caf\xc3\xa9 noise.voxel").c_str(), &loadedDims), loadedDims, dims, cells);

    // A compressible field written in each form.
    std::vector<u8> stripes(32 * 32 * 2);
    for (size_t i = 0; i < stripes.size(); ++i)
        stripes[i] = u8((i / 32) % 2 ? 255 : 0);
    const VoxelDims sd = {32, 32, 2};
    for (bool compressed : {false, true}) {
        TArray<byte> file;
        ASSERT_TRUE(VoxelFormat(sd, stripes.data(), compressed, &file));
        EXPECT_EQ(PackFileGetType(file.Count(), file.Ptr()) == VOXEL_FILE_TYPE, !compressed);
        ExpectSame(VoxelLoadFromMemory(file.Count(), file.Ptr(), &loadedDims, u"stripes"), loadedDims, sd, stripes);
    }
}

TEST_F(VoxelFileTest, TheExtensionDecidesInAnyCase) {
    const VoxelDims dims = {2, 2, 2};
    const std::vector<u8> cells = Noise(8, 3);
    EXPECT_TRUE(VoxelSave(Path("a.VOXEL").c_str(), dims, cells.data()));
    EXPECT_TRUE(Exists("a.VOXEL"));
    EXPECT_FALSE(VoxelSave(Path("a.vox").c_str(), dims, cells.data()));
    EXPECT_FALSE(VoxelSave(Path("voxel").c_str(), dims, cells.data()));
    EXPECT_FALSE(Exists("a.vox"));
    rename((m_dir + "/a.VOXEL").c_str(), (m_dir + "/a.vox").c_str());
    VoxelDims d = {9, 9, 9};
    EXPECT_EQ(VoxelLoad(Path("a.vox").c_str(), &d), nullptr);
    EXPECT_EQ(d.x, 0u);
    EXPECT_EQ(VoxelLoad(Path("missing.voxel").c_str(), &d), nullptr);
    CTestErrorLog log;
    EXPECT_FALSE(VoxelSave(Path("no/such/folder/a.voxel").c_str(), dims, cells.data()));
    EXPECT_TRUE(log.Has("Couldn't not open")) << log.All();
    EXPECT_FALSE(log.Has("did open")) << log.All();
}

u32 VoxelCutWrites(u32 stage, u32 isWrite, u64, u32) {
    return stage == FILE_FAULT_TRANSFER && isWrite ? FileFaultCut(10) : 0;
}

// A save whose file opened but whose writing failed says so (and not that
// it could not open), and the old file stays.
TEST_F(VoxelFileTest, ASaveThatFailsAfterOpeningSaysItOpened) {
    const VoxelDims dims = {4, 4, 4};
    std::vector<u8> cells(64, 7);
    ASSERT_TRUE(VoxelSave(Path("kept.voxel").c_str(), dims, cells.data()));
    const std::string old = Read("kept.voxel");
    std::fill(cells.begin(), cells.end(), 200);
    CTestErrorLog log;
    FileAsyncSetFaultHookForTest(VoxelCutWrites);
    const bool saved = VoxelSave(Path("kept.voxel").c_str(), dims, cells.data());
    FileAsyncSetFaultHookForTest(nullptr);
    EXPECT_FALSE(saved);
    EXPECT_FALSE(log.Has("Couldn't not open")) << log.All();
    EXPECT_TRUE(log.Has("did open for writing; the save failed after that")) << log.All();
    EXPECT_EQ(Read("kept.voxel"), old);
}

// A pack image of content type 'VOXL' whose chunk holds the given bytes.
std::vector<u8> Image(const VoxelDims& dims, const std::vector<u8>& cells) {
    TArray<byte> file;
    EXPECT_TRUE(VoxelFormat(dims, cells.data(), false, &file));
    return std::vector<u8>(file.Ptr(), file.Ptr() + file.Count());
}

TEST_F(VoxelFileTest, DamagedAndLyingFilesAreRefused) {
    const VoxelDims dims = {5, 6, 7};
    const std::vector<u8> cells = Noise(5 * 6 * 7, 5);
    const std::vector<u8> good = Image(dims, cells);
    // The dims as they lie in the record.
    const u8 pattern[12] = {5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0};
    auto at = std::search(good.begin(), good.end(), pattern, pattern + 12);
    ASSERT_NE(at, good.end());
    const size_t dimsOffset = size_t(at - good.begin());

    struct Case {
        const char* what;
        std::vector<u8> bytes;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, "not a voxel file"});
    cases.push_back({"three bytes", {1, 2, 3}, "not a voxel file"});
    cases.push_back({"huge announced size", {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4}, "impossible size"});
    cases.push_back({"garbage behind a size", {64, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9}, "not a voxel file"});
    auto more = good;
    more[dimsOffset + 8] = 8;  // 5 x 6 x 8 cells announced, 5 x 6 x 7 stored
    cases.push_back({"more cells than stored", more, "but 210 stored"});
    auto fewer = good;
    fewer[dimsOffset] = 4;
    cases.push_back({"fewer cells than stored", fewer, "but 210 stored"});
    auto zero = good;
    zero[dimsOffset + 4] = 0;
    cases.push_back({"a size of zero", zero, "stored"});
    auto wrap = good;
    std::memset(&wrap[dimsOffset], 0xFF, 12);
    cases.push_back({"sizes whose product wraps", wrap, "stored"});
    auto truncated = good;
    truncated.resize(good.size() - 40);
    cases.push_back({"truncated", truncated, "'VOXL'"});
    {
        IPackFile* pack = PackFileCreate(VOXEL_FILE_TYPE);
        TArray<byte> image;
        pack->Serialize(&image);
        pack->Release();
        cases.push_back({"no chunk", std::vector<u8>(image.Ptr(), image.Ptr() + image.Count()), "'VOXL'"});
    }
    auto version = good;
    version[PACKFILE_HEADER_BYTES + 8] = 1;  // the chunk's version
    cases.push_back({"another version", version, "'VOXL'"});
    for (const Case& c : cases) {
        CTestErrorLog log;
        VoxelDims d = {1, 1, 1};
        EXPECT_EQ(VoxelLoadFromMemory(u32(c.bytes.size()), c.bytes.data(), &d, u"bad.voxel"), nullptr) << c.what;
        EXPECT_EQ(d.x, 0u) << c.what;
        EXPECT_TRUE(log.Has(c.message)) << c.what << ": " << log.All();
    }
    VoxelDims d;
    ExpectSame(VoxelLoadFromMemory(u32(good.size()), good.data(), &d, u"good.voxel"), d, dims, cells);
}

TEST_F(VoxelFileTest, AFieldBeyondWhatAFileHoldsIsNotWritten) {
    const VoxelDims dims = {1024, 1024, 33};  // 33 M cells; not allocated, never read
    static const u8 dummy = 0;
    TArray<byte> file;
    EXPECT_FALSE(VoxelFormat(dims, &dummy, true, &file));
    CTestErrorLog log;
    EXPECT_FALSE(VoxelSave(Path("big.voxel").c_str(), dims, &dummy));
    EXPECT_FALSE(Exists("big.voxel"));
    EXPECT_TRUE(log.Has("at most")) << log.All();
}

}  // namespace

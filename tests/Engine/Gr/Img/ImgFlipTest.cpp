#include <cstring>

#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgFlip.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "ImgConvTestUtil.h"
#include "Support/TestSupport.h"

using namespace ImgConvTest;

namespace {

class ImgFlipTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ImgRegisterConverters(); }
};

// The decoded pixels of a level, row after row.
std::vector<u32> DecodeLevel(const Levels& img, u32 level) {
    const Coord2u d = img.LevelDims(level);
    std::vector<u32> out;
    for (u32 y = 0; y < d.y; ++y)
        for (u32 x = 0; x < d.x; ++x)
            out.push_back(Decode(img, level, x, y));
    return out;
}

std::vector<u32> FlipPixels(const std::vector<u32>& in, Coord2u d, bool h, bool v) {
    std::vector<u32> out(in.size());
    for (u32 y = 0; y < d.y; ++y)
        for (u32 x = 0; x < d.x; ++x)
            out[(v ? d.y - 1 - y : y) * d.x + (h ? d.x - 1 - x : x)] = in[y * d.x + x];
    return out;
}

// Every format and orientation on sizes that reach each path: whole levels,
// levels inside one block, and levels smaller than a block in one direction
// only (through "ARGB 8888"). Whole-level and in-block flips match a flip of
// the decoded pixels exactly; buffered levels equal the re-encoded flip of
// their decoded pixels. Linear formats compare raw pixels.
TEST_F(ImgFlipTest, EveryFormatMatchesAReferenceFlip) {
    const Coord2u sizes[] = {{16, 8}, {32, 4}, {4, 32}, {8, 8}, {12, 6}};
    const u32 orientations[3][2] = {{1, 0}, {0, 1}, {1, 1}};
    const std::vector<u32> palette = TestPalette();
    for (i32 fi = 0; fi < GR_FORMATS; ++fi) {
        const EGrFormat f = EGrFormat(fi);
        const bool blocks = ImgFmtClassify(f) & IMG_FMT_COMPRESSED;
        for (const Coord2u& size : sizes) {
            const u32 levels = ImgCalcLevelCount(size);
            for (const auto& o : orientations) {
                SCOPED_TRACE(testing::Message() << Name(f) << " " << size.x << "x" << size.y << " h" << o[0] << " v"
                                                << o[1]);
                Levels img(f, size, levels);
                img.palette = palette;
                for (u32 l = 0; l < levels; ++l)
                    FillRandom(img.data[l], 300 + l + 7 * fi);
                if (blocks) {  // the formats that round trip through ARGB exactly enough to compare
                    // Canonical blocks: encode a smooth image, so the buffered path's re-encoding is stable.
                    Levels argb = SmoothArgb(size, levels);
                    auto d = img.Ptrs();
                    auto s = argb.CPtrs();
                    ImgBlt(d.data(), nullptr, f, nullptr, s.data(), nullptr, GR_FORMAT_ARGB_8888, nullptr, size,
                           levels, 0, nullptr);
                }
                Levels flipped = img;
                auto fp = flipped.Ptrs();
                ImgFlip(fp.data(), f, size.x, size.y, levels, o[0], o[1]);

                bool direct = true, inBlock = true;  // the phases follow each other
                for (u32 l = 0; l < levels; ++l) {
                    const Coord2u d = img.LevelDims(l);
                    if (!blocks) {
                        const u32 bytes = ImgFmtGetBitCount(f) / 8;
                        for (u32 y = 0; y < d.y; ++y)
                            for (u32 x = 0; x < d.x; ++x) {
                                const u32 fx = o[0] ? d.x - 1 - x : x, fy = o[1] ? d.y - 1 - y : y;
                                ASSERT_EQ(0, std::memcmp(&flipped.data[l][(fy * d.x + fx) * bytes],
                                                         &img.data[l][(y * d.x + x) * bytes], bytes))
                                    << "level " << l << " " << x << "," << y;
                            }
                        continue;
                    }
                    direct = direct && !(o[0] && d.x % 4) && !(o[1] && d.y % 4);
                    if (!direct)
                        inBlock = inBlock && d.x <= 4 && d.y <= 4;
                    const std::vector<u32> reference = FlipPixels(DecodeLevel(img, l), d, o[0], o[1]);
                    if (direct || inBlock) {
                        EXPECT_EQ(DecodeLevel(flipped, l), reference) << "level " << l;
                        continue;
                    }
                    Levels expect(f, d, 1);
                    auto e = expect.Ptrs();
                    const byte* r[1] = {reinterpret_cast<const byte*>(reference.data())};
                    ImgBlt(e.data(), nullptr, f, nullptr, r, nullptr, GR_FORMAT_ARGB_8888, nullptr, d, 1, 0, nullptr);
                    EXPECT_EQ(flipped.data[l], expect.data[0]) << "buffered level " << l;
                }
            }
        }
    }
}

TEST_F(ImgFlipTest, NamedCases) {
    // Both flags clear: nothing happens.
    std::vector<byte> data(64, 0x5A);
    data[3] = 1;
    byte* levels[1] = {data.data()};
    const std::vector<byte> before = data;
    ImgFlip(levels, GR_FORMAT_ARGB_8888, 4, 4, 1, 0, 0);
    EXPECT_EQ(data, before);
    // An 8 x 1 "ARGB 8888" level flipped both ways reverses the row.
    u32 row[8];
    for (u32 i = 0; i < 8; ++i)
        row[i] = i;
    byte* rowLevel[1] = {reinterpret_cast<byte*>(row)};
    ImgFlip(rowLevel, GR_FORMAT_ARGB_8888, 8, 1, 1, 1, 1);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(row[i], 7 - i);
    EXPECT_EQ(ImgFlipLayout(GR_FORMAT_P_8), 8u);
    EXPECT_EQ(ImgFlipLayout(GR_FORMAT_DXTL), IMG_FLIP_KIND_DXT45);
    EXPECT_EQ(ImgFlipLayout(GR_FORMAT_ARGB_16161616), 64u);
    // The hash of a key.
    EXPECT_EQ((CFlipHashKey{32, 1, 1}.GetHash()), (2u ^ 128u) ^ 5u);
    EXPECT_EQ((CFlipHashKey{2, 0, 1}.GetHash()), 1u ^ 8u);
}

}  // namespace

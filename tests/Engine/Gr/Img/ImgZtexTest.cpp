// ztex containers: the layout of small cases byte for byte, the coded passes,
// round trips of every block format, terrain borders, and malformed input.
#include <cstring>
#include <random>
#include <vector>

#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgDxt.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Gr/Img/ImgZtex.h"
#include "Support/TestSupport.h"

namespace {

class ImgZtexTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ImgRegisterConverters(); }
};

u32 BlockBytes(EGrFormat f) { return f == GR_FORMAT_DXT1 || f == GR_FORMAT_DXTA ? 8 : 16; }

// A chain of levels in one vector per level.
struct Chain {
    std::vector<std::vector<byte>> levels;
    std::vector<const byte*> Ptrs() const {
        std::vector<const byte*> p;
        for (const auto& l : levels)
            p.push_back(l.data());
        return p;
    }
};

Chain MakeChain(EGrFormat f, Coord2u dims, u32 count) {
    Chain c;
    for (u32 i = 0; i < count; ++i)
        c.levels.emplace_back(ImgCalcFormatLevelSize(f, dims, i));
    return c;
}

std::vector<byte> Write(const Chain& c, EGrFormat f, Coord2u dims, const char16_t* ext = u"ztex") {
    ImgFileData out;
    std::vector<const byte*> p = c.Ptrs();
    if (!GrImageWrite(&out, ext, p.data(), nullptr, f, dims, u32(c.levels.size())))
        return {};
    return std::vector<byte>(out.Ptr(), out.Ptr() + out.Count());
}

// Reads a container back: level i's bytes.
std::vector<std::vector<byte>> Read(const std::vector<byte>& file, EGrFormat* format, u32* count) {
    ImgMemBlock levels = nullptr;
    Coord2u dims;
    std::vector<std::vector<byte>> out;
    if (!GrImageRead(file.size(), file.data(), &levels, nullptr, format, &dims, count))
        return out;
    for (u32 i = 0; i < *count; ++i)
        out.emplace_back(levels[i], levels[i] + ImgCalcFormatLevelSize(*format, dims, i));
    GrImageFree(levels);
    return out;
}

void Put32(byte* p, u32 v) { std::memcpy(p, &v, 4); }
u32 Get32(const byte* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// A colour a 565 end point holds exactly, so its solid block is the one the
// reader rebuilds.
u32 Exact(u32 c565) {
    const u32 r = (c565 >> 11) & 31, g = (c565 >> 5) & 63, b = c565 & 31;
    return ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
}

// Fills a level with blocks of every kind the passes look for (in their
// canonical form, so the round trip is exact) and random ones.
void FillMixed(std::vector<byte>& level, EGrFormat f, std::mt19937& rng) {
    const u32 bb = BlockBytes(f), colorOffset = bb - 8;
    const bool colorHalf = f != GR_FORMAT_DXTA, firstHalf = f != GR_FORMAT_DXT1;
    for (size_t at = 0; at + bb <= level.size(); at += bb) {
        byte* b = level.data() + at;
        for (u32 i = 0; i < bb; ++i)
            b[i] = byte(rng());
        const u32 kind = rng() % 4;
        if (firstHalf && kind == 1) {
            const bool explicitAlpha = f == GR_FORMAT_DXT2 || f == GR_FORMAT_DXT3;
            const u32 v = rng() % 3 == 0 ? 0 : (explicitAlpha ? 9 : 200);
            const u64 half = explicitAlpha ? 0x1111111111111111ull * v : u64(v) | u64(v) << 8;
            if (f != GR_FORMAT_DXTN && f != GR_FORMAT_3DC)
                std::memcpy(b, &half, 8);
        }
        if (colorHalf && f != GR_FORMAT_3DC && kind >= 2) {
            u32 solid[2];
            ImgDxtSolidColorBlock(solid, 0xFF000000u | Exact(0x7BEF), f == GR_FORMAT_DXT1);
            Put32(b + colorOffset, solid[0]);
            Put32(b + colorOffset + 4, solid[1]);
        }
        if (f == GR_FORMAT_DXT1 && kind == 3 && rng() % 2) {
            Put32(b, 0xFFFFFFFEu);
            Put32(b + 4, 0xFFFFFFFFu);
        }
    }
}

TEST_F(ImgZtexTest, OneRawBlockIs28Bytes) {
    Chain c = MakeChain(GR_FORMAT_DXT1, {4, 4}, 1);
    const byte block[8] = {0x00, 0xF8, 0x1F, 0x00, 0x1B, 0xE4, 0x1B, 0xE4};  // two colours, mixed indices
    std::memcpy(c.levels[0].data(), block, 8);
    const std::vector<byte> file = Write(c, GR_FORMAT_DXT1, {4, 4});
    ASSERT_EQ(file.size(), 28u);
    EXPECT_EQ(0, std::memcmp(file.data(), "ZTEXDXT1", 8));
    EXPECT_EQ(file[8], 4);
    EXPECT_EQ(file[10], 4);
    EXPECT_EQ(Get32(file.data() + 12), 16u);  // record: bytes, flags
    EXPECT_EQ(Get32(file.data() + 16), 0u);
    EXPECT_EQ(0, std::memcmp(file.data() + 20, block, 8));
    EGrFormat f;
    u32 n;
    const auto back = Read(file, &f, &n);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(f, GR_FORMAT_DXT1);
    EXPECT_EQ(back[0], c.levels[0]);
}

// 64 transparent blocks: runs of 18, 18, 18 and 10 in 16 bits, no colour words.
TEST_F(ImgZtexTest, TransparentBlocksCodeAsRuns) {
    Chain c = MakeChain(GR_FORMAT_DXT1, {32, 32}, 1);
    for (size_t at = 0; at < c.levels[0].size(); at += 8) {
        Put32(c.levels[0].data() + at, 0xF0001234u);  // second end point above the first
        Put32(c.levels[0].data() + at + 4, 0xFFFFFFFFu);
    }
    const std::vector<byte> file = Write(c, GR_FORMAT_DXT1, {32, 32});
    ASSERT_EQ(file.size(), 12u + 8u + 4u);
    EXPECT_EQ(Get32(file.data() + 12), 12u);
    EXPECT_EQ(Get32(file.data() + 16), 0x01u);
    EXPECT_EQ(Get32(file.data() + 20), 0x6D8F0000u);  // 01 1 01 1 01 1 000111 1
    EGrFormat f;
    u32 n;
    const auto back = Read(file, &f, &n);
    ASSERT_EQ(back.size(), 1u);
    for (size_t at = 0; at < back[0].size(); at += 8) {
        EXPECT_EQ(Get32(back[0].data() + at), 0xFFFFFFFEu);
        EXPECT_EQ(Get32(back[0].data() + at + 4), 0xFFFFFFFFu);
    }
}

// Uniform interpolated alpha 200 in every block: the 8-bit header 200 and no
// alpha halves; all 0: the header 0 and zero-mode runs. One non-uniform block
// alone leaves every flag clear.
TEST_F(ImgZtexTest, DominantAndZeroAlpha) {
    for (u32 value : {200u, 0u}) {
        SCOPED_TRACE(value);
        Chain c = MakeChain(GR_FORMAT_DXT5, {16, 16}, 1);
        std::mt19937 rng(value);
        for (size_t at = 0; at < c.levels[0].size(); at += 16) {
            byte* b = c.levels[0].data() + at;
            const byte half[8] = {byte(value), byte(value), 0x92, 0x24, 0x49, 0x92, 0x24, 0x49};  // all index 2
            std::memcpy(b, half, 8);
            for (u32 i = 8; i < 16; ++i)
                b[i] = byte(rng());
            Put32(b + 12, 0x1B1B1B1Bu);  // mixed indices: not solid
        }
        const std::vector<byte> file = Write(c, GR_FORMAT_DXT5, {16, 16});
        EXPECT_EQ(Get32(file.data() + 16), 0x04u);
        EXPECT_EQ(file[23], value);  // the header: top 8 bits of the first word
        // Header, one run of 16 blocks (6 bits) and its mode (2 bits): one word; then the colour halves.
        EXPECT_EQ(file.size(), 12u + 8u + 4u + 16u * 8u);
        EGrFormat f;
        u32 n;
        const auto back = Read(file, &f, &n);
        ASSERT_EQ(back.size(), 1u);
        for (size_t at = 0; at < back[0].size(); at += 16) {
            EXPECT_EQ(back[0][at], value);
            EXPECT_EQ(back[0][at + 1], value);
            EXPECT_EQ(0, std::memcmp(back[0].data() + at + 8, c.levels[0].data() + at + 8, 8));
        }
    }
    Chain one = MakeChain(GR_FORMAT_DXT5, {4, 4}, 1);
    const byte block[16] = {10, 200, 1, 2, 3, 4, 5, 6, 0x00, 0xF8, 0x1F, 0x00, 0x1B, 0xE4, 0x1B, 0xE4};
    std::memcpy(one.levels[0].data(), block, 16);
    const std::vector<byte> file = Write(one, GR_FORMAT_DXT5, {4, 4});
    EXPECT_EQ(Get32(file.data() + 16), 0u);
    EXPECT_EQ(file.size(), 12u + 8u + 16u);
}

// Every block format, full chains of odd sizes, blocks of every kind: the
// levels read back byte for byte, through GrImageRead's probe order.
TEST_F(ImgZtexTest, EveryFormatRoundTrips) {
    const EGrFormat formats[] = {GR_FORMAT_DXT1, GR_FORMAT_DXT2, GR_FORMAT_DXT3, GR_FORMAT_DXT4, GR_FORMAT_DXT5,
                                 GR_FORMAT_DXTA, GR_FORMAT_DXTL, GR_FORMAT_DXTN, GR_FORMAT_3DC};
    std::mt19937 rng(7);
    for (EGrFormat f : formats) {
        for (Coord2u dims : {Coord2u{64, 36}, Coord2u{5, 130}}) {
            SCOPED_TRACE(testing::Message() << int(f) << " " << dims.x << "x" << dims.y);
            const u32 count = ImgCalcLevelCount(dims);
            Chain c = MakeChain(f, dims, count);
            for (auto& l : c.levels)
                FillMixed(l, f, rng);
            const std::vector<byte> file = Write(c, f, dims);
            ASSERT_FALSE(file.empty());
            u64 raw = 0;
            for (auto& l : c.levels)
                raw += l.size();
            EXPECT_LE(file.size(), 12 + raw + 8 * count);
            if (f != GR_FORMAT_3DC) {
                EXPECT_NE(Get32(file.data() + 16), 0u);  // level 0 has coded blocks
            }
            EGrFormat back;
            u32 n;
            const auto levels = Read(file, &back, &n);
            EXPECT_EQ(back, f);
            ASSERT_EQ(n, count);
            for (u32 i = 0; i < count; ++i)
                ASSERT_EQ(levels[i], c.levels[i]) << "level " << i;
        }
    }
    Chain c = MakeChain(GR_FORMAT_DXT5, {64, 64}, 1);
    FillMixed(c.levels[0], GR_FORMAT_DXT5, rng);
    // A file whose records stop after level 3 of a 64x64 chain reports 4 levels.
    Chain four = MakeChain(GR_FORMAT_DXT5, {64, 64}, 4);
    const std::vector<byte> file = Write(four, GR_FORMAT_DXT5, {64, 64});
    EGrFormat f;
    Coord2u dims;
    u32 n;
    ImgMemBlock levels = nullptr;
    ASSERT_EQ(GrImageRead(file.size(), file.data(), &levels, nullptr, &f, &dims, &n), 1u);
    EXPECT_EQ(n, 4u);
    EXPECT_TRUE(ImgMemIsValid(levels, f, dims, 7, nullptr));  // the block holds the full chain
    GrImageFree(levels);
}

// "zttx" drops the 960 border blocks of a 256x256 DXT3 level 0 and rebuilds
// them as mirror copies of their inner neighbours; other levels and sizes are
// written as "ztex" writes them.
TEST_F(ImgZtexTest, TerrainBordersRebuilt) {
    const Coord2u dims{256, 256};
    Chain c = MakeChain(GR_FORMAT_DXT3, dims, 2);
    std::mt19937 rng(3);
    for (auto& l : c.levels)
        for (auto& b : l)
            b = byte(rng());
    // Make every border block of level 0 the mirror of its source, as the reader rebuilds it.
    auto border = [](u32 i) { return (i & 31) < 2 || (i & 31) >= 30; };
    auto revNibbles = [](u32 r) { return ((r & 0xF) << 12) | ((r & 0xF0) << 4) | ((r >> 4) & 0xF0) | (r >> 12); };
    auto revCrumbs = [](u32 r) { return ((r & 3) << 6) | ((r & 0xC) << 2) | ((r >> 2) & 0xC) | (r >> 6); };
    byte* l0 = c.levels[0].data();
    for (u32 pass = 0; pass < 2; ++pass)  // columns first, then rows (corners mirror both ways)
        for (u32 by = 0; by < 64; ++by)
            for (u32 bx = 0; bx < 64; ++bx) {
                const bool mx = border(bx) && pass == 0 && !border(by), my = border(by) && pass == 1;
                if (!mx && !my)
                    continue;
                const u32 sx = border(bx) ? bx ^ 3 : bx, sy = my ? by ^ 3 : by;
                byte b[16];
                std::memcpy(b, l0 + (sy * 64 + sx) * 16, 16);
                if (border(bx)) {
                    for (u32 r = 0; r < 4; ++r) {
                        const u32 row = b[2 * r] | b[2 * r + 1] << 8, rev = revNibbles(row);
                        b[2 * r] = byte(rev);
                        b[2 * r + 1] = byte(rev >> 8);
                        b[12 + r] = byte(revCrumbs(b[12 + r]));
                    }
                }
                if (my) {
                    byte t[16];
                    std::memcpy(t, b, 16);
                    for (u32 r = 0; r < 4; ++r) {
                        std::memcpy(b + 2 * r, t + 2 * (3 - r), 2);
                        b[12 + r] = t[12 + 3 - r];
                    }
                }
                std::memcpy(l0 + (by * 64 + bx) * 16, b, 16);
            }
    const std::vector<byte> ztex = Write(c, GR_FORMAT_DXT3, dims, u"ztex");
    const std::vector<byte> zttx = Write(c, GR_FORMAT_DXT3, dims, u"zttx");
    EXPECT_EQ(0, std::memcmp(zttx.data(), "ZTTX", 4));
    EXPECT_EQ(Get32(zttx.data() + 12), 8u + (4096u - 960u) * 16u);
    EXPECT_EQ(Get32(zttx.data() + 16), 0x10u);
    EXPECT_EQ(ztex.size() - zttx.size(), 960u * 16u);
    EGrFormat f;
    u32 n;
    const auto back = Read(zttx, &f, &n);
    ASSERT_EQ(back.size(), 2u);
    for (u32 b = 0; b < 4096; ++b)
        ASSERT_EQ(0, std::memcmp(back[0].data() + b * 16, l0 + b * 16, 16)) << b;
    EXPECT_EQ(back[1], c.levels[1]);
    // At 64x64 the two tags write the same levels.
    Chain small = MakeChain(GR_FORMAT_DXT3, {64, 64}, 1);
    for (auto& b : small.levels[0])
        b = byte(rng());
    const std::vector<byte> a = Write(small, GR_FORMAT_DXT3, {64, 64}, u"ztex");
    const std::vector<byte> t = Write(small, GR_FORMAT_DXT3, {64, 64}, u".zttx");
    ASSERT_EQ(a.size(), t.size());
    EXPECT_EQ(0, std::memcmp(a.data() + 4, t.data() + 4, a.size() - 4));
}

TEST_F(ImgZtexTest, RefusedRequestsAndMalformedFiles) {
    Chain rgb = MakeChain(GR_FORMAT_RGB_888, {4, 4}, 1);
    EXPECT_TRUE(Write(rgb, GR_FORMAT_RGB_888, {4, 4}).empty());
    Chain wide;
    wide.levels.emplace_back(16);
    std::vector<const byte*> p = wide.Ptrs();
    ImgFileData out;
    EXPECT_FALSE(ImgZtexWrite(p.data(), nullptr, GR_FORMAT_DXT5, {70000, 4}, 1, &out));
    EXPECT_FALSE(ImgZtexWrite(p.data(), nullptr, GR_FORMAT_DXT5, {4, 4}, 0, &out));

    Chain c = MakeChain(GR_FORMAT_DXT5, {16, 8}, 5);
    std::mt19937 rng(11);
    for (auto& l : c.levels)
        FillMixed(l, GR_FORMAT_DXT5, rng);
    const std::vector<byte> good = Write(c, GR_FORMAT_DXT5, {16, 8});
    auto reads = [](const std::vector<byte>& d) {
        ImgMemBlock levels = nullptr;
        const u32 r = GrImageRead(d.size(), d.data(), &levels, nullptr, nullptr, nullptr, nullptr);
        GrImageFree(levels);
        return r;
    };
    ASSERT_EQ(reads(good), 1u);
    std::vector<byte> bad = good;
    Put32(bad.data() + 12, 8);  // a record of 8 bytes
    EXPECT_EQ(reads(bad), 0u);
    bad = good;
    Put32(bad.data() + 16, 32);  // unknown flags
    EXPECT_EQ(reads(bad), 0u);
    bad = good;
    bad[8] = bad[9] = 0;  // zero width
    EXPECT_EQ(reads(bad), 0u);
    bad = good;
    Put32(bad.data() + 12, 0xFFFFFFF0u);  // past the end
    EXPECT_EQ(reads(bad), 0u);
    // Every prefix: refused, or read without touching anything outside the data.
    for (size_t n = 0; n <= good.size(); ++n) {
        std::vector<byte> cut(good.begin(), good.begin() + long(n));
        reads(cut);
    }
    // Flags of passes that do not apply to the format or level are ignored, and
    // a coded stream that runs short reads zeros.
    std::vector<byte> odd = good;
    Put32(odd.data() + 16, Get32(odd.data() + 16) | 0x10 | 0x01 | 0x02);
    EXPECT_EQ(reads(odd), 1u);
}

}  // namespace

/*
 * Checks the size arithmetic for mip chains and the single heap block that holds an image: a table
 * of level pointers, an optional palette, then the levels from smallest to largest. The layout
 * tests recompute each offset by hand and compare it with the pointers in the table, while the
 * validity function is tried on good blocks and on ones with a wrong count, format or pointer. The
 * resize tests write a byte pattern into the small levels, change the level count and look for the
 * pattern under the new level numbers. A block belongs to the test that allocated it, and a
 * successful resize replaces the pointer held before.
 */
#include <cstring>

#include "Core/Basics/Mem.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Support/TestSupport.h"

namespace {

// Table offsets are counted in pointers, so the same expectations hold for 4-byte and 8-byte
// pointers.
constexpr std::size_t SLOT = sizeof(void*);

// Byte distance from the start of a block. p must not lie before table, or the unsigned result
// wraps to a huge number.
std::size_t Offset(const void* table, const void* p) {
    return std::size_t(static_cast<const byte*>(p) - static_cast<const byte*>(table));
}

// The listed counts follow the larger side: the position of its top set bit plus one, and one more
// when the next bit down is set too. So 5 (101) gives 3 but 6 (110) gives 4, and 0xFFFFFFFF gives
// 33. A side of zero gives no levels.
TEST(ImgCalc, LevelCount) {
    struct Case {
        Coord2u dims;
        u32 levels;
    } cases[] = {
        {{1, 1}, 1},     {{3, 1}, 3},      {{5, 5}, 3},    {{6, 2}, 4},         {{256, 16}, 9},
        {{2048, 2048}, 12}, {{4096, 1}, 13}, {{1, 4096}, 13}, {{640, 480}, 10}, {{3072, 3072}, 13},
        {{0xFFFFFFFF, 1}, 33}, {{0x80000000, 7}, 32}, {{0, 5}, 0}, {{5, 0}, 0}, {{0, 0}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImgCalcLevelCount(c.dims), c.levels) << c.dims.x << "x" << c.dims.y;
}

TEST(ImgCalc, LevelSize) {
    // A 4x4-block format of 4 bits per pixel: every level below 4x4 is one block.
    for (u32 level = 2; level < 9; ++level)
        EXPECT_EQ(ImgCalcFormatLevelSize(GR_FORMAT_DXT1, Coord2u{256, 4}, level), level < 6 ? (256u >> level) / 4 * 8 : 8u)
            << level;
    // Sides round up to whole blocks, so a single pixel still takes one 8-byte block.
    EXPECT_EQ(ImgCalcFormatLevelSize(GR_FORMAT_DXT1, Coord2u{1, 1}, 0), 8u);
    // 6 x 10 pixels round up to 2 x 3 blocks of 16 bytes.
    EXPECT_EQ(ImgCalcFormatLevelSize(GR_FORMAT_DXT5, Coord2u{6, 10}, 0), 2u * 3u * 16u);
    EXPECT_EQ(ImgCalcFormatLevelSize(GR_FORMAT_RGB_888, Coord2u{3, 1}, 0), 9u);
    // 640 >> 3 is 80 and 480 >> 3 is 60, at 4 bytes per pixel.
    EXPECT_EQ(ImgCalcFormatLevelSize(GR_FORMAT_ARGB_8888, Coord2u{640, 480}, 3), 80u * 60u * 4u);
    // Level 40 is far past the end of the chain and stays at 1x1. A plain 32-bit shift by 40 would
    // be undefined in C++, so the level has to be bounded first.
    EXPECT_EQ(ImgCalcFormatLevelSize(GR_FORMAT_ARGB_8888, Coord2u{640, 480}, 40), 4u);
    // Non-square chains keep a side of 1 once it runs out.
    EXPECT_EQ(ImgCalcFormatLevelSize(GR_FORMAT_L_8, Coord2u{256, 16}, 6), 4u);
    // No 32-bit wrap: rounding 2^32 - 1 up to a block, and products above 2^32.
    EXPECT_EQ(ImgCalcLevelSize(4, Coord2u{4, 4}, Coord2u{0xFFFFFFFF, 1}, 0), u64(1) << 33);
    // 2^32 pixels of 4 bytes each.
    EXPECT_EQ(ImgCalcLevelSize(32, Coord2u{1, 1}, Coord2u{0x10000, 0x10000}, 0), u64(1) << 34);
    // About 2^64 pixels of 8 bytes do not fit in 64 bits either, so a marker value comes back
    // instead of a wrapped size.
    EXPECT_EQ(ImgCalcLevelSize(64, Coord2u{1, 1}, Coord2u{0xFFFFFFFF, 0xFFFFFFFF}, 0), IMG_CALC_SIZE_OVERFLOW);
}

TEST(ImgMem, PalettedBlockLayout) {
    // 12 pointer slots, the palette, then levels 2, 1, 0 (1, 4, 16 bytes) each
    // padded to 4 bytes.
    u32* palette = nullptr;
    // A level count of 0 asks for the whole chain, three levels for 4x4.
    ImgMemBlock levels = ImgMemAlloc(GR_FORMAT_P_8, Coord2u{4, 4}, 0, &palette);
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(Offset(levels, palette), 12 * SLOT);
    // The palette takes 256 entries of 4 bytes, 1024 in all. Level 2 is one byte padded to 4,
    // which puts level 1 at 1028, and its 4 bytes put level 0 at 1032.
    EXPECT_EQ(Offset(levels, levels[2]), 12 * SLOT + 1024);
    EXPECT_EQ(Offset(levels, levels[1]), 12 * SLOT + 1028);
    EXPECT_EQ(Offset(levels, levels[0]), 12 * SLOT + 1032);
    // The same offsets as plain numbers for 8-byte pointers: 96 + 1024 = 1120 and 96 + 1032 =
    // 1128.
    if (SLOT == 8) {
        EXPECT_EQ(Offset(levels, levels[2]), 1120u);
        EXPECT_EQ(Offset(levels, levels[0]), 1128u);
    }
    for (u32 i = 3; i < 12; ++i)
        EXPECT_EQ(levels[i], nullptr) << i;
    // The heap may hand out more than was asked for, so only a lower bound holds here; the
    // computed size below is exact: 1032 + 16 = 1048.
    EXPECT_GE(MemSize(levels), 12 * SLOT + 1048);
    EXPECT_EQ(ImgCalcBlockBytes(levels, GR_FORMAT_P_8, Coord2u{4, 4}, 3), 12 * SLOT + 1048);
    std::memset(levels[0], 0xAB, 16);  // the whole level is writable
    for (u32 i = 0; i < 256; ++i)
        palette[i] = 0xFF000000u | i;  // opaque entries
    EXPECT_TRUE(ImgMemIsValid(levels, GR_FORMAT_P_8, Coord2u{4, 4}, 3, palette));
    // The palette has to start exactly where the table ends; one entry further on is refused.
    EXPECT_FALSE(ImgMemIsValid(levels, GR_FORMAT_P_8, Coord2u{4, 4}, 3, palette + 1));
    // Without the palette its entries would have to be null table slots.
    EXPECT_FALSE(ImgMemIsValid(levels, GR_FORMAT_P_8, Coord2u{4, 4}, 3, nullptr));
    ImgMemFree(levels);
}

TEST(ImgMem, SlotCountsAndPadding) {
    struct Case {
        EGrFormat format;
        Coord2u dims;
        // 0 stands for the whole chain.
        u32 levels;
        // The listed cases fit the level count plus 5, but at least 12: 8 levels give 13 slots, 10
        // give 15.
        u32 slots;
    } cases[] = {
        {GR_FORMAT_ARGB_8888, {1, 1}, 1, 12},  {GR_FORMAT_ARGB_8888, {128, 128}, 8, 13},
        {GR_FORMAT_ARGB_8888, {256, 256}, 0, 14}, {GR_FORMAT_RGB_888, {3, 1}, 0, 12},
        {GR_FORMAT_DXT1, {640, 480}, 0, 15},   {GR_FORMAT_DXT5, {6, 10}, 2, 12},
        {GR_FORMAT_L_8, {256, 16}, 0, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.format));
        // A non-null start value shows that the allocation itself writes null here.
        u32* palette = reinterpret_cast<u32*>(1);
        ImgMemBlock levels = ImgMemAlloc(c.format, c.dims, c.levels, &palette);
        ASSERT_NE(levels, nullptr);
        EXPECT_EQ(palette, nullptr);  // no palette for a format without one
        const u32 count = c.levels ? c.levels : ImgCalcLevelCount(c.dims);
        std::size_t offset = c.slots * SLOT;
        // Goes from the smallest level to the largest, the order in memory, rounding each end up
        // to a multiple of 4.
        for (u32 i = count; i-- > 0;) {
            EXPECT_EQ(Offset(levels, levels[i]), offset) << "level " << i;
            offset = (offset + std::size_t(ImgCalcFormatLevelSize(c.format, c.dims, i)) + 3) & ~std::size_t(3);
        }
        for (u32 i = count; i < c.slots; ++i)
            EXPECT_EQ(levels[i], nullptr) << i;
        EXPECT_TRUE(ImgMemIsValid(levels, c.format, c.dims, count, nullptr));
        // With one level the wrong count tried is 2, because count - 1 would be 0, which means the
        // whole chain and would be right for 1x1.
        EXPECT_FALSE(ImgMemIsValid(levels, c.format, c.dims, count > 1 ? count - 1 : 2, nullptr));
        ImgMemFree(levels);
    }
    // RGB 888 at 3x1: level 0 takes 9 bytes, padded to 12.
    ImgMemBlock levels = ImgMemAlloc(GR_FORMAT_RGB_888, Coord2u{3, 1}, 0, nullptr);
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(Offset(levels, levels[2]), 12 * SLOT);
    EXPECT_EQ(Offset(levels, levels[1]), 12 * SLOT + 4);
    EXPECT_EQ(Offset(levels, levels[0]), 12 * SLOT + 8);
    // The computed size ends at the last byte of level 0, 8 + 9 = 17, without padding after it.
    EXPECT_EQ(ImgCalcBlockBytes(levels, GR_FORMAT_RGB_888, Coord2u{3, 1}, 3), 12 * SLOT + 17);
    ImgMemFree(levels);
}

TEST(ImgMem, CubeLayout) {
    // DXT5 8x8, four levels of 64, 16, 16 and 16 bytes, aligned to 16.
    ImgMemCubeBlock cube = ImgMemCubeAlloc(GR_FORMAT_DXT5, Coord2u{8, 8}, 0);
    ASSERT_NE(cube, nullptr);
    // Six face pointers come first; each face then has its own 12-slot table followed by its
    // levels.
    const std::size_t header = 6 * SLOT;
    const std::size_t face = 12 * SLOT + 16 + 16 + 16 + 64;
    for (u32 f = 0; f < 6; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(Offset(cube, cube[f]), header + f * face);
        EXPECT_EQ(Offset(cube[f], cube[f][3]), 12 * SLOT);
        EXPECT_EQ(Offset(cube[f], cube[f][2]), 12 * SLOT + 16);
        EXPECT_EQ(Offset(cube[f], cube[f][1]), 12 * SLOT + 32);
        EXPECT_EQ(Offset(cube[f], cube[f][0]), 12 * SLOT + 48);
        EXPECT_EQ(cube[f][4], nullptr);
        std::memset(cube[f][0], f, 64);
    }
    EXPECT_GE(MemSize(cube), header + 6 * face);
    EXPECT_TRUE(ImgMemCubeIsValid(cube, GR_FORMAT_DXT5, Coord2u{8, 8}, 4));
    EXPECT_FALSE(ImgMemCubeIsValid(cube, GR_FORMAT_DXT5, Coord2u{8, 8}, 3));
    // DXT1 has the same 4x4 blocks but half the bytes per block, so the expected offsets differ.
    EXPECT_FALSE(ImgMemCubeIsValid(cube, GR_FORMAT_DXT1, Coord2u{8, 8}, 4));
    // Moves one level of the last face by a whole block, so a check that stopped at an earlier
    // face would miss it. The pointer is still moved when the cube is freed.
    cube[5][1] += 16;
    EXPECT_FALSE(ImgMemCubeIsValid(cube, GR_FORMAT_DXT5, Coord2u{8, 8}, 4));
    ImgMemCubeFree(cube);

    // Odd sizes: RGB 888 3x3 levels of 27, 3, 3 bytes.
    cube = ImgMemCubeAlloc(GR_FORMAT_RGB_888, Coord2u{3, 3}, 0);
    ASSERT_NE(cube, nullptr);
    // Each 3-byte level is padded to 16, which puts level 0 at 32. Its 27 bytes end at 59, rounded
    // up to 64 where the next face begins.
    EXPECT_EQ(Offset(cube[1], cube[1][0]), 12 * SLOT + 32);
    EXPECT_EQ(Offset(cube, cube[1]), header + 12 * SLOT + 64);
    EXPECT_TRUE(ImgMemCubeIsValid(cube, GR_FORMAT_RGB_888, Coord2u{3, 3}, 0));
    ImgMemCubeFree(cube);
}

TEST(ImgMem, RefusesWhatAFileCanAskFor) {
    u32* palette = reinterpret_cast<u32*>(1);
    EXPECT_EQ(ImgMemAlloc(GR_FORMAT_ARGB_8888, Coord2u{0, 16}, 0, nullptr), nullptr);
    EXPECT_EQ(ImgMemAlloc(GR_FORMAT_ARGB_8888, Coord2u{16, 0}, 1, nullptr), nullptr);
    EXPECT_EQ(ImgMemAlloc(GR_FORMAT_ARGB_8888, Coord2u{16, 16}, 6, nullptr), nullptr);  // chain has 5
    EXPECT_EQ(ImgMemAlloc(GR_FORMAT_ARGB_8888, Coord2u{16, 16}, 0xFFFFFFFF, nullptr), nullptr);
    // In this and the next three cases level 0 alone takes 4 GiB or more; the 0x10000 x 0x10000
    // paletted one is exactly 2^32 bytes before its palette is added.
    EXPECT_EQ(ImgMemAlloc(GR_FORMAT_ARGB_8888, Coord2u{0xFFFFFFFF, 0xFFFFFFFF}, 0, nullptr), nullptr);
    EXPECT_EQ(ImgMemAlloc(GR_FORMAT_ARGB_16161616, Coord2u{0x10000, 0x10000}, 1, nullptr), nullptr);
    EXPECT_EQ(ImgMemAlloc(GR_FORMAT_P_8, Coord2u{0x10000, 0x10000}, 1, &palette), nullptr);
    EXPECT_EQ(ImgMemAlloc(GR_FORMAT_DXT1, Coord2u{0xFFFFFFFF, 1}, 0, nullptr), nullptr);
    // Format values past the end of the enumeration and below zero must be refused before they can
    // serve as a table index.
    EXPECT_EQ(ImgMemAlloc(EGrFormat(GR_FORMATS), Coord2u{4, 4}, 0, nullptr), nullptr);
    EXPECT_EQ(ImgMemAlloc(EGrFormat(-3), Coord2u{4, 4}, 0, nullptr), nullptr);
    EXPECT_EQ(ImgMemCubeAlloc(GR_FORMAT_P_8, Coord2u{4, 4}, 0), nullptr);
    EXPECT_EQ(ImgMemCubeAlloc(GR_FORMAT_DXT5, Coord2u{4, 0}, 0), nullptr);
    // A 4x4 chain has three levels, so four are too many.
    EXPECT_EQ(ImgMemCubeAlloc(GR_FORMAT_DXT5, Coord2u{4, 4}, 4), nullptr);
    // Each face needs 2^30 pixels of 4 bytes, 4 GiB for its level 0 alone.
    EXPECT_EQ(ImgMemCubeAlloc(GR_FORMAT_ARGB_8888, Coord2u{0x8000, 0x8000}, 0), nullptr);
    // Large but possible: accepted.
    ImgMemBlock levels = ImgMemAlloc(GR_FORMAT_DXT1, Coord2u{0x100000, 4}, 1, nullptr);
    // 0x100000 / 4 = 262144 blocks of 8 bytes make 2 MiB: a very long side is no reason to refuse
    // when the total is moderate.
    ASSERT_NE(levels, nullptr);
    EXPECT_TRUE(ImgMemIsValid(levels, GR_FORMAT_DXT1, Coord2u{0x100000, 4}, 1, nullptr));
    ImgMemFree(levels);
}

// Writes a pattern that depends on both tag and position. As 7 is odd, data moved by anything but
// a multiple of 256 bytes no longer matches, and the tag tells levels apart.
void FillLevel(byte* level, std::size_t bytes, u32 tag) {
    for (std::size_t i = 0; i < bytes; ++i)
        level[i] = byte(tag * 31 + i * 7);
}

bool LevelHolds(const byte* level, std::size_t bytes, u32 tag) {
    for (std::size_t i = 0; i < bytes; ++i)
        if (level[i] != byte(tag * 31 + i * 7))
            return false;
    return true;
}

TEST(ImgMem, GrowKeepsTheSmallLevels) {
    // An image of 1 level at 1x1 becomes the smallest level of a 4x4 chain.
    ImgMemBlock levels = ImgMemAlloc(GR_FORMAT_ARGB_8888, Coord2u{1, 1}, 1, nullptr);
    ASSERT_NE(levels, nullptr);
    FillLevel(levels[0], 4, 1);
    // Saved before the resize, since the old table may be gone afterwards. Both old pointers are
    // only compared, never followed.
    byte* const oldLevel = levels[0];
    ImgMemBlock old = levels;
    // The dimensions passed are those of the new level 0. The old 1x1 level keeps its content but
    // is now number 2, as levels are numbered from the largest down.
    levels = ImgMemSetLevelCount(levels, GR_FORMAT_ARGB_8888, Coord2u{4, 4}, 3);
    ASSERT_NE(levels, nullptr);
    if (levels == old) {
        EXPECT_EQ(levels[2], oldLevel);  // in place: the small level did not move
    }
    EXPECT_TRUE(LevelHolds(levels[2], 4, 1));
    EXPECT_TRUE(ImgMemIsValid(levels, GR_FORMAT_ARGB_8888, Coord2u{4, 4}, 3, nullptr));
    std::memset(levels[0], 0, 64);
    std::memset(levels[1], 0, 16);
    ImgMemFree(levels);

    // A block with slack grows in place where the heap allows it.
    levels = ImgMemAlloc(GR_FORMAT_A_8, Coord2u{1, 1}, 1, nullptr);
    ASSERT_NE(levels, nullptr);
    levels[0][0] = 0x5A;
    old = levels;
    levels = ImgMemSetLevelCount(levels, GR_FORMAT_A_8, Coord2u{2, 1}, 2);
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(levels[1][0], 0x5A);
    EXPECT_EQ(Offset(levels, levels[1]), 12 * SLOT);
    EXPECT_TRUE(ImgMemIsValid(levels, GR_FORMAT_A_8, Coord2u{2, 1}, 2, nullptr));
    ImgMemFree(levels);
}

TEST(ImgMem, ShrinkKeepsTheSmallLevels) {
    const Coord2u dims{64, 16};  // 7 levels
    ImgMemBlock levels = ImgMemAlloc(GR_FORMAT_RGB_565, dims, 0, nullptr);
    ASSERT_NE(levels, nullptr);
    for (u32 i = 0; i < 7; ++i)
        FillLevel(levels[i], std::size_t(ImgCalcFormatLevelSize(GR_FORMAT_RGB_565, dims, i)), i);
    // Drop the two largest levels: the new level 0 is the old level 2.
    const Coord2u small{16, 4};
    // 16x4 is level 2 of the 64x16 chain, so the five levels kept are the old 2 to 6 and each
    // one's number drops by two.
    levels = ImgMemSetLevelCount(levels, GR_FORMAT_RGB_565, small, 5);
    ASSERT_NE(levels, nullptr);
    for (u32 i = 0; i < 5; ++i)
        EXPECT_TRUE(LevelHolds(levels[i], std::size_t(ImgCalcFormatLevelSize(GR_FORMAT_RGB_565, small, i)), i + 2))
            << i;
    // This slot pointed at a level before the cut; left stale, it would make the block invalid.
    EXPECT_EQ(levels[5], nullptr);
    EXPECT_TRUE(ImgMemIsValid(levels, GR_FORMAT_RGB_565, small, 5, nullptr));
    // The same count again changes nothing.
    ImgMemBlock same = ImgMemSetLevelCount(levels, GR_FORMAT_RGB_565, small, 0);
    EXPECT_EQ(same, levels);
    ImgMemFree(levels);
}

TEST(ImgMem, ShrinkingALargeImageLeavesAValidBlock) {
    // Cutting 1024x1024 down to one 1x1 level frees megabytes: the block must
    // not keep them (the layout check allows 4096 bytes of slack).
    const Coord2u dims{1024, 1024};
    ImgMemBlock levels = ImgMemAlloc(GR_FORMAT_ARGB_8888, dims, 0, nullptr);
    ASSERT_NE(levels, nullptr);
    // Level 10 is the 1x1 end of the 1024x1024 chain, the one level that survives the cut.
    FillLevel(levels[10], 4, 9);
    levels = ImgMemSetLevelCount(levels, GR_FORMAT_ARGB_8888, Coord2u{1, 1}, 1);
    ASSERT_NE(levels, nullptr);
    EXPECT_TRUE(LevelHolds(levels[0], 4, 9));
    EXPECT_TRUE(ImgMemIsValid(levels, GR_FORMAT_ARGB_8888, Coord2u{1, 1}, 1, nullptr));
    EXPECT_LE(MemSize(levels), 12 * SLOT + 4 + 4096);
    ImgMemFree(levels);
}

TEST(ImgMem, RefusedResizeLeavesTheBlockAlone) {
    ImgMemBlock levels = ImgMemAlloc(GR_FORMAT_ARGB_8888, Coord2u{8, 8}, 0, nullptr);
    ASSERT_NE(levels, nullptr);
    FillLevel(levels[3], 4, 3);
    // 8x8 has only four levels. A refused resize returns null and the old block still belongs to
    // the caller, so the result is not assigned over levels here.
    EXPECT_EQ(ImgMemSetLevelCount(levels, GR_FORMAT_ARGB_8888, Coord2u{8, 8}, 5), nullptr);
    EXPECT_EQ(ImgMemSetLevelCount(levels, GR_FORMAT_ARGB_8888, Coord2u{0, 8}, 2), nullptr);
    // A side of 2^30 does have 31 levels, so the count is valid and it is the size, 2^62 bytes for
    // level 0, that gets this refused.
    EXPECT_EQ(ImgMemSetLevelCount(levels, GR_FORMAT_ARGB_8888, Coord2u{0x40000000, 0x40000000}, 31), nullptr);
    EXPECT_TRUE(ImgMemIsValid(levels, GR_FORMAT_ARGB_8888, Coord2u{8, 8}, 4, nullptr));
    EXPECT_TRUE(LevelHolds(levels[3], 4, 3));
    ImgMemFree(levels);
}

TEST(ImgMem, ValidityRefusesOtherBlocks) {
    EXPECT_FALSE(ImgMemIsValid(nullptr, GR_FORMAT_ARGB_8888, Coord2u{4, 4}, 1, nullptr));
    // A heap block that ImgMemAlloc did not build, with room for a 12-slot table (96 bytes with
    // 8-byte pointers).
    void* plain = MEMALLOCZ(256);
    EXPECT_FALSE(ImgMemIsValid(static_cast<byte**>(plain), GR_FORMAT_ARGB_8888, Coord2u{4, 4}, 1, nullptr));
    MemFree(plain);
    ImgMemBlock levels = ImgMemAlloc(GR_FORMAT_ARGB_8888, Coord2u{4, 4}, 0, nullptr);
    ASSERT_NE(levels, nullptr);
    EXPECT_TRUE(ImgMemIsValid(levels, GR_FORMAT_ARGB_8888, Coord2u{4, 4}, 0, nullptr));
    // 8x4 has a chain of four levels, while this block holds three.
    EXPECT_FALSE(ImgMemIsValid(levels, GR_FORMAT_ARGB_8888, Coord2u{8, 4}, 0, nullptr));
    EXPECT_FALSE(ImgMemIsValid(levels, GR_FORMAT_RGB_565, Coord2u{4, 4}, 0, nullptr));
    EXPECT_FALSE(ImgMemIsValid(levels, EGrFormat(99), Coord2u{4, 4}, 0, nullptr));
    levels[5] = levels[0];  // a stray entry after the last level
    EXPECT_FALSE(ImgMemIsValid(levels, GR_FORMAT_ARGB_8888, Coord2u{4, 4}, 0, nullptr));
    // Restored so that the next refusal can come only from the moved level 1.
    levels[5] = nullptr;
    levels[1] += 4;
    EXPECT_FALSE(ImgMemIsValid(levels, GR_FORMAT_ARGB_8888, Coord2u{4, 4}, 0, nullptr));
    ImgMemFree(levels);
}

TEST(ImgMemDeath, InternalContracts) {
    // The palette pointer is optional even for a paletted format.
    ImgMemBlock levels = ImgMemAlloc(GR_FORMAT_P_8, Coord2u{4, 4}, 1, nullptr);
    ASSERT_NE(levels, nullptr);
    // Resizing a paletted block is a programming error that asserts, unlike the bad sizes and
    // counts above, which return null. The pattern is a regular expression, hence the escaped
    // brackets.
    EXPECT_ENGINE_ASSERT(ImgMemSetLevelCount(levels, GR_FORMAT_P_8, Coord2u{4, 4}, 2),
                         "!\\(ImgFmtClassify\\(format\\) & IMG_FMT_PALETTED\\)");
    // A block width of 3 is not a power of two.
    EXPECT_ENGINE_ASSERT(ImgMemAllocBlocks(8, Coord2u{3, 1}, Coord2u{4, 4}, 0, nullptr), "MathIsPow2\\(blockSize.x\\)");
    ImgMemFree(levels);
}

}  // namespace

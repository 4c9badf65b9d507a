/*
 * Pins down the pixel format lookups by comparing them with a hand-written table, then checks the
 * functions that build on the same descriptions: finding a format from channel masks and
 * converting one packed pixel. The table is indexed by format number, so its rows must follow the
 * enum's order. Conversion is tested with fixed values and with round trips through packed
 * formats. The last test expects out-of-range or unsuitable formats to trip an engine assert.
 */
#include <string>

#include "Engine/Gr/Img/ImgFmt.h"
#include "Support/TestSupport.h"

namespace {

// The expected answers for one format. Both arrays run blue, green, red, alpha, as "RGB 565" shows
// with 0x1F, 0x7E0, 0xF800 and 0. Luminance sits in the red slot, index 2.
struct FormatRow {
    EGrFormat format;
    const char16_t* name;
    u32 flags;
    // These totals can't be derived from the widths: "XRGB 8888" reports 8 alpha bits although its
    // alpha width and mask are 0, and the block formats report bits per pixel with all widths 0.
    u32 bpp, alpha, lum;
    u8 widths[4];
    u32 masks[4];
};

// The full description of every format; masks of "ARGB 16161616" and "R 32F"
// are not defined and report zero.
const FormatRow s_rows[] = {
    {GR_FORMAT_ARGB_16161616, u"ARGB 16161616", 0x0B2, 64, 16, 0, {16, 16, 16, 16}, {0, 0, 0, 0}},
    {GR_FORMAT_ARGB_2101010, u"ARGB 2101010", 0x0B2, 32, 2, 0, {10, 10, 10, 2}, {0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000}},
    {GR_FORMAT_ARGB_8888, u"ARGB 8888", 0x0B2, 32, 8, 0, {8, 8, 8, 8}, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}},
    {GR_FORMAT_XRGB_8888, u"XRGB 8888", 0x012, 32, 8, 0, {8, 8, 8, 0}, {0xFF, 0xFF00, 0xFF0000, 0}},
    {GR_FORMAT_ARGB_4444, u"ARGB 4444", 0x0B2, 16, 4, 0, {4, 4, 4, 4}, {0xF, 0xF0, 0xF00, 0xF000}},
    {GR_FORMAT_ARGB_1555, u"ARGB 1555", 0x072, 16, 1, 0, {5, 5, 5, 1}, {0x1F, 0x3E0, 0x7C00, 0x8000}},
    {GR_FORMAT_RGB_888, u"RGB 888", 0x012, 24, 0, 0, {8, 8, 8, 0}, {0xFF, 0xFF00, 0xFF0000, 0}},
    {GR_FORMAT_RGB_565, u"RGB 565", 0x012, 16, 0, 0, {5, 6, 5, 0}, {0x1F, 0x7E0, 0xF800, 0}},
    {GR_FORMAT_RGB_555, u"RGB 555", 0x012, 16, 0, 0, {5, 5, 5, 0}, {0x1F, 0x3E0, 0x7C00, 0}},
    {GR_FORMAT_R_16F, u"R 16F", 0x100, 16, 0, 0, {0, 0, 16, 0}, {0, 0, 0xFFFF, 0}},
    {GR_FORMAT_R_32F, u"R 32F", 0x100, 32, 0, 0, {0, 0, 32, 0}, {0, 0, 0, 0}},
    {GR_FORMAT_AL_88, u"AL 88", 0x1A4, 16, 8, 8, {0, 0, 8, 8}, {0, 0, 0xFF, 0xFF00}},
    {GR_FORMAT_AL_44, u"AL 44", 0x1A4, 8, 4, 4, {0, 0, 4, 4}, {0, 0, 0xF, 0xF0}},
    {GR_FORMAT_AL_8, u"AL 8", 0x1A4, 8, 8, 8, {0, 0, 8, 0}, {0, 0, 0xFF, 0xFF}},
    {GR_FORMAT_L_8, u"L 8", 0x104, 8, 0, 8, {0, 0, 8, 0}, {0, 0, 0xFF, 0}},
    {GR_FORMAT_A_8, u"A 8", 0x0A2, 8, 8, 0, {0, 0, 0, 8}, {0, 0, 0, 0xFF}},
    {GR_FORMAT_P_8, u"P 8", 0x078, 8, 1, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {GR_FORMAT_VU_88, u"VU 88", 0x400, 16, 0, 0, {0, 0, 0, 0}, {0, 0xFF00, 0xFF, 0}},
    {GR_FORMAT_DXT1, u"DXT1", 0x071, 4, 1, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {GR_FORMAT_DXT2, u"DXT2", 0x0B1, 8, 4, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {GR_FORMAT_DXT3, u"DXT3", 0x0B1, 8, 4, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {GR_FORMAT_DXT4, u"DXT4", 0x0B1, 8, 4, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {GR_FORMAT_DXT5, u"DXT5", 0x0B1, 8, 4, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {GR_FORMAT_DXTA, u"DXTA", 0x0A1, 4, 4, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {GR_FORMAT_DXTL, u"DXTL", 0x011, 8, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {GR_FORMAT_DXTN, u"DXTN", 0x201, 8, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {GR_FORMAT_3DC, u"3DC", 0x201, 8, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {GR_FORMAT_DEPTH_24, u"D24", 0x000, 24, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
};
// Catches a format added without a row, or the reverse. It can't see two swapped rows; the test
// below checks the order.
static_assert(sizeof(s_rows) / sizeof(s_rows[0]) == GR_FORMATS);

TEST(ImgFmt, TableDescribesEveryFormat) {
    for (i32 f = 0; f < GR_FORMATS; ++f) {
        const FormatRow& row = s_rows[f];
        SCOPED_TRACE(f);
        // Fatal on purpose: once a row is out of place, every later comparison would be made
        // against the wrong format.
        ASSERT_EQ(row.format, f);
        // Wrapped in strings so that the characters are compared, not the two pointers.
        EXPECT_EQ(std::u16string(ImgFmtGetName(row.format)), std::u16string(row.name));
        EXPECT_EQ(ImgFmtClassify(row.format), row.flags);
        EXPECT_EQ(ImgFmtGetBitCount(row.format), row.bpp);
        EXPECT_EQ(ImgFmtGetAlphaBits(row.format), row.alpha);
        EXPECT_EQ(ImgFmtGetLuminanceBits(row.format), row.lum);
        const u8* widths = ImgFmtGetChannelWidths(row.format);
        // Starts at 1, a value no row expects, so a mask the function leaves unwritten fails even
        // where 0 is expected.
        u32 masks[4] = {1, 1, 1, 1};
        EXPECT_EQ(ImgFmtGetChannelMasks(masks, row.format), masks);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(widths[k], row.widths[k]) << "channel " << k;
            EXPECT_EQ(masks[k], row.masks[k]) << "channel " << k;
        }
        Coord2u block{0, 0};
        // The function must return the very pointer it was given, as the mask lookup does, besides
        // filling it in.
        EXPECT_EQ(ImgFmtGetBlockSize(&block, row.format), &block);
        // Compressed formats are stored in 4 x 4 blocks; for the others a block is a single pixel.
        const u32 side = (row.flags & IMG_FMT_COMPRESSED) ? 4 : 1;
        EXPECT_EQ(block.x, side);
        EXPECT_EQ(block.y, side);
    }
}

// The last format is 27, so 28, the value of GR_FORMATS, is the first one refused.
TEST(ImgFmt, ValidityOfOutsideValues) {
    EXPECT_TRUE(ImgFmtIsValid(0));
    EXPECT_TRUE(ImgFmtIsValid(27));
    EXPECT_FALSE(ImgFmtIsValid(28));
    EXPECT_FALSE(ImgFmtIsValid(-1));
    EXPECT_FALSE(ImgFmtIsValid(0x7fffffff));
}

TEST(ImgFmt, FromMasks) {
    struct Case {
        u32 masks[4];
        // Needed because masks alone are ambiguous: 0xFF in the red slot is "L 8" with this set
        // and matches nothing without it.
        u32 luminance;
        // Holds GR_FORMATS when no format matches, so callers must test for that before using the
        // result as a format.
        i32 expected;
    } cases[] = {
        {{0xFF, 0xFF00, 0xFF0000, 0}, 0, GR_FORMAT_XRGB_8888},  // never "RGB 888"
        {{0xFF, 0xFF00, 0xFF0000, 0xFF000000}, 0, GR_FORMAT_ARGB_8888},
        {{0x1F, 0x3E0, 0x7C00, 0x8000}, 0, GR_FORMAT_ARGB_1555},
        {{0x1F, 0x7E0, 0xF800, 0}, 0, GR_FORMAT_RGB_565},
        {{0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000}, 0, GR_FORMAT_ARGB_2101010},
        {{0, 0, 0xFF, 0}, 1, GR_FORMAT_L_8},
        {{0, 0, 0xFF, 0}, 0, GR_FORMATS},
        {{0, 0, 0xFF, 0xFF}, 1, GR_FORMAT_AL_8},
        {{0, 0, 0xFF, 0xFF00}, 1, GR_FORMAT_AL_88},
        {{0, 0, 0, 0xFF}, 0, GR_FORMAT_A_8},
        {{0, 0, 0, 0xFF}, 1, GR_FORMATS},
        // Neither the 64-bit format nor a format of no channels matches.
        {{0xFFFF, 0xFFFF0000, 0, 0}, 0, GR_FORMATS},
        {{0, 0, 0, 0}, 0, GR_FORMATS},
        {{0, 0, 0, 0}, 1, GR_FORMATS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImgFmtFromMasks(c.masks, c.luminance), c.expected)
            << std::hex << c.masks[0] << " " << c.masks[1] << " " << c.masks[2] << " " << c.masks[3];
}

// Pixels are right-aligned in a u32. A source without alpha widens to opaque, a target without
// alpha gets zero bits there, and an alpha-only source becomes white. Small channels widen to the
// full range: in "AL 44", 0x3C gives alpha 0x33 and luminance 0xCC.
TEST(ImgFmt, ConvertPixel) {
    struct Case {
        EGrFormat dest, source;
        u32 value, expected;
    } cases[] = {
        {GR_FORMAT_ARGB_8888, GR_FORMAT_L_8, 0x80, 0xFF808080},
        {GR_FORMAT_L_8, GR_FORMAT_ARGB_8888, 0x40102030, 0x20},
        {GR_FORMAT_XRGB_8888, GR_FORMAT_ARGB_8888, 0x40102030, 0x00102030},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_XRGB_8888, 0x00102030, 0xFF102030},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_RGB_565, 0xF81F, 0xFFFF00FF},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_RGB_565, 0x8410, 0xFF848284},  // 16 -> 132, 32 -> 130
        {GR_FORMAT_RGB_565, GR_FORMAT_ARGB_8888, 0xFF848284, 0x8410},
        {GR_FORMAT_ARGB_4444, GR_FORMAT_ARGB_8888, 0x88776655, 0x8765},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_ARGB_4444, 0x8765, 0x88776655},
        {GR_FORMAT_ARGB_1555, GR_FORMAT_ARGB_8888, 0x80FF0000, 0xFC00},
        {GR_FORMAT_ARGB_1555, GR_FORMAT_ARGB_8888, 0x7FFF0000, 0x7C00},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_ARGB_1555, 0x801F, 0xFF0000FF},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_AL_8, 0x5A, 0x5A5A5A5A},
        {GR_FORMAT_AL_88, GR_FORMAT_ARGB_8888, 0x40102030, 0x4020},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_AL_44, 0x3C, 0x33CCCCCC},
        {GR_FORMAT_A_8, GR_FORMAT_ARGB_8888, 0x40102030, 0x40},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_A_8, 0x40, 0x40FFFFFF},
        {GR_FORMAT_RGB_888, GR_FORMAT_ARGB_8888, 0x40102030, 0x102030},
        // 10- and 2-bit channels keep 0 at 0 and the largest value at the largest.
        {GR_FORMAT_ARGB_2101010, GR_FORMAT_ARGB_8888, 0xFFFFFFFF, 0xFFFFFFFF},
        {GR_FORMAT_ARGB_2101010, GR_FORMAT_ARGB_8888, 0x00000000, 0x00000000},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_ARGB_2101010, 0xFFFFFFFF, 0xFFFFFFFF},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_ARGB_2101010, 0x40000000, 0x55000000},
        {GR_FORMAT_ARGB_8888, GR_FORMAT_ARGB_2101010, 0x3FF00000, 0x00FF0000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImgFmtConvertPixel(c.dest, c.source, c.value), c.expected)
            << std::hex << c.source << " -> " << c.dest << " of " << c.value;
}

TEST(ImgFmt, ConvertPixelRoundTripsEveryPackedWidth) {
    // Every 8-bit value survives 8 -> n -> 8 -> n unchanged at depth n.
    for (EGrFormat f : {GR_FORMAT_ARGB_4444, GR_FORMAT_ARGB_1555, GR_FORMAT_RGB_565, GR_FORMAT_RGB_555,
                        GR_FORMAT_ARGB_2101010, GR_FORMAT_AL_44, GR_FORMAT_AL_88}) {
        for (u32 v = 0; v < 256; ++v) {
            // Puts v in all four bytes, so every channel, alpha and luminance included, goes
            // through the same 256 values.
            const u32 argb = v * 0x01010101u;
            const u32 packed = ImgFmtConvertPixel(f, GR_FORMAT_ARGB_8888, argb);
            const u32 wide = ImgFmtConvertPixel(GR_FORMAT_ARGB_8888, f, packed);
            // Compared with packed rather than argb, because narrowing loses bits: four bits
            // holding 3 widen to 0x33, whichever byte they came from. What must hold is that the
            // widened value narrows to the same bits again.
            EXPECT_EQ(ImgFmtConvertPixel(f, GR_FORMAT_ARGB_8888, wide), packed) << int(f) << " " << v;
        }
    }
}

// The expected texts are patterns matched against the assert message, hence the escaped brackets.
TEST(ImgFmtDeath, LookupsRefuseFormatsOutOfRange) {
    EXPECT_ENGINE_ASSERT(ImgFmtClassify(GR_FORMATS), "format < GR_FORMATS");
    EXPECT_ENGINE_ASSERT(ImgFmtGetName(EGrFormat(-1)), "format < GR_FORMATS");
    // A block format has no single pixel value to unpack, so it is refused as a source by its
    // flags.
    EXPECT_ENGINE_ASSERT(ImgFmtConvertPixel(GR_FORMAT_ARGB_8888, GR_FORMAT_DXT1, 0),
                         "s_flags\\[sourceFormat\\]");
    // A 64-bit pixel can't fit the u32 result, so the target is limited to 32 bits.
    EXPECT_ENGINE_ASSERT(ImgFmtConvertPixel(GR_FORMAT_ARGB_16161616, GR_FORMAT_ARGB_8888, 0),
                         "ImgFmtGetBitCount\\(destFormat\\) <= 32");
}

}  // namespace

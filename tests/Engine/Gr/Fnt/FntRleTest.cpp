// Glyph coverage coding, histograms, glyph records and the glyph hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "Engine/Gr/Fnt/FntHash.h"
#include "Engine/Gr/Fnt/FntHist.h"
#include "Engine/Gr/Fnt/FntRle.h"
#include "Engine/Gr/Fnt/GrFont.h"
#include "FntTestUtil.h"

using namespace FntTest;

namespace {

// Every pixel of a coded glyph through ReadPixel.
std::vector<u8> Decode(const std::vector<byte>& data, CFontRleReader* out = nullptr) {
    CFontRleReader r;
    EXPECT_TRUE(r.Init(data.data(), data.data() + data.size()));
    std::vector<u8> px;
    u8 v;
    while (r.ReadPixel(&v))
        px.push_back(v);
    EXPECT_FALSE(r.Corrupt());
    if (out)
        *out = r;
    return px;
}

// Nibbles of a byte string, low first.
std::vector<u32> Nibbles(const std::vector<byte>& data) {
    std::vector<u32> n;
    for (byte b : data) {
        n.push_back(b & 0xF);
        n.push_back(b >> 4);
    }
    return n;
}

}  // namespace

TEST(FntRle, HeaderOfTheWorkedExample) {
    // 2 x 15 pixels: level 15 for 16, level 15 for 13, level 15 for 1.
    const std::vector<byte> data = {0x12, 0x1E, 0xF1, 0x0F, 0xCF, 0x0F};
    CFontRleReader r;
    ASSERT_TRUE(r.Init(data.data(), data.data() + data.size()));
    EXPECT_EQ(r.m_top, 2u);
    EXPECT_EQ(r.m_width, 2u);
    EXPECT_EQ(r.m_height, 15u);
    EXPECT_EQ(r.m_rleType, 1u);
    // The first span starts with the high nibble of 0xF1: level 15, run 16.
    EXPECT_EQ(r.m_value, 255);
    EXPECT_EQ(r.m_spanCount, 16u);
    EXPECT_EQ(FntRleRecordSize(data.data(), data.data() + data.size()), data.size());
}

TEST(FntRle, OnePixelOfLevelSevenTakesThreeBytes) {
    const std::vector<byte> data = {0x00, 0x10, 0x07, 0xAB};
    EXPECT_EQ(FntRleRecordSize(data.data(), data.data() + data.size()), 3u);
    CFontRleReader r;
    const std::vector<u8> px = Decode(data, &r);
    ASSERT_EQ(px.size(), 1u);
    EXPECT_EQ(px[0], 189);
    // The high nibble of the last byte is padding: the next glyph is 0xAB.
    EXPECT_EQ(r.EndPosition(), data.data() + 3);
    Glyph g = Box(0, 1, 1, 189);
    EXPECT_EQ(Encode(g), std::vector<byte>({0x00, 0x10, 0x07}));
}

TEST(FntRle, RunLengthsAndTwoLevelTypes) {
    struct Case {
        u32 covered;  // pixels of 255 first, then empty ones
        u32 empty;
        std::vector<u32> spanNibbles;  // after the four header nibbles
    } cases[] = {
        {16, 1, {15, 0, 0}},
        {15, 1, {14, 0}},
        {46, 2, {15, 15, 15, 0, 1}},
        {31, 1, {15, 15, 0, 0}},
    };
    for (const Case& k : cases) {
        Glyph g = Box(0, k.covered + k.empty, 1, 255);
        for (u32 i = k.covered; i < g.width; ++i)
            g.pixels[i] = 0;
        const std::vector<byte> data = Encode(g);
        std::vector<u32> n = Nibbles(data);
        // top, width - 1 (two nibbles from 8 on), height - 1, type.
        const size_t type = 1 + (g.width - 1 >= 8 ? 2 : 1) + 1;
        ASSERT_GE(n.size(), type + 1 + k.spanNibbles.size());
        EXPECT_EQ(n[type], 15u) << "type 15 starts covered";
        EXPECT_EQ(std::vector<u32>(n.begin() + long(type) + 1, n.begin() + long(type) + 1 + long(k.spanNibbles.size())),
                  k.spanNibbles)
            << k.covered;
        EXPECT_EQ(Decode(data), g.pixels);
    }
    // Type 0 starts with an empty span and alternates.
    Glyph g = Box(0, 3, 1, 0);
    g.pixels[1] = 255;
    const std::vector<byte> data = Encode(g);
    EXPECT_EQ(Nibbles(data)[3], 0u);
    EXPECT_EQ(Decode(data), g.pixels);
}

TEST(FntRle, LevelsCarryNoRunLengthAndWideNumbersTakeTwoNibbles) {
    Glyph g = Box(0, 3, 1, g_fntCoverageLevels[5]);
    std::vector<u32> n = Nibbles(Encode(g));
    EXPECT_EQ(std::vector<u32>(n.begin() + 3, n.begin() + 7), std::vector<u32>({1, 5, 5, 5}));
    Glyph wide = Box(0, 9, 1, 255);
    n = Nibbles(Encode(wide));
    EXPECT_EQ(n[1], 8u);  // width 9 is the number 8: nibbles 8 and 1
    EXPECT_EQ(n[2], 1u);
    CFontRleReader r;
    const std::vector<byte> data = Encode(wide);
    ASSERT_TRUE(r.Init(data.data(), data.data() + data.size()));
    EXPECT_EQ(r.m_width, 9u);
}

TEST(FntRle, RoundTripsRandomGlyphsExactly) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 400; ++trial) {
        Glyph g;
        g.top = rng() % 128;
        g.width = 1 + rng() % 128;
        g.height = 1 + rng() % 40;
        g.pixels.resize(size_t(g.width) * g.height);
        const bool twoLevel = trial % 2;
        u8 value = 0;
        for (u8& p : g.pixels) {
            if (rng() % 5 == 0)  // runs of varying length
                value = twoLevel ? u8((rng() % 2) * 255) : g_fntCoverageLevels[rng() % 16];
            p = value;
        }
        std::vector<byte> data = Encode(g);
        data.push_back(0x5A);  // the next record must not be read
        CFontRleReader r;
        const std::vector<u8> px = Decode(data, &r);
        EXPECT_EQ(r.m_top, g.top);
        EXPECT_EQ(r.m_width, g.width);
        EXPECT_EQ(r.m_height, g.height);
        ASSERT_EQ(px, g.pixels) << trial;
        EXPECT_EQ(FntRleRecordSize(data.data(), data.data() + data.size()), data.size() - 1);
        // Spans and skips agree with the pixels.
        ASSERT_TRUE(r.Init(data.data(), data.data() + data.size()));
        const u32 skip = rng() % (g.width * g.height);
        ASSERT_TRUE(r.Skip(skip));
        u8 v;
        ASSERT_TRUE(r.ReadPixel(&v));
        EXPECT_EQ(v, g.pixels[skip]);
    }
}

TEST(FntRle, CorruptDataIsRefusedWithoutReadingPastTheEnd) {
    const std::vector<byte> good = Encode(Pattern(3, 1, 7, 9));
    // Every truncation of a record is corrupt (exact-size heap copies let the
    // sanitizers see any read past the end).
    for (size_t n = 0; n < good.size(); ++n) {
        std::unique_ptr<byte[]> cut(new byte[n ? n : 1]);
        std::copy(good.begin(), good.begin() + long(n), cut.get());
        EXPECT_EQ(FntRleRecordSize(cut.get(), cut.get() + n), 0u) << n;
    }
    struct Case {
        const char* what;
        std::vector<byte> bytes;
    } cases[] = {
        {"coding type 2", {0x00, 0x20, 0x00}},
        {"two-level run past the last pixel", {0x00, 0xF0, 0x01}},        // 1x1, type 15, run 2
        {"level run past the last pixel", {0x10, 0x10, 0x1F, 0x00}},      // 2x1, type 1, level 15 run 2... of 2 ok?
        {"endless run", {0x00, 0xF0, 0xFF, 0xFF}},
    };
    // The third case is a valid 2x1 glyph (run 2 of 2 pixels): the check is
    // that a run may end exactly at the last pixel.
    EXPECT_EQ(FntRleRecordSize(cases[2].bytes.data(), cases[2].bytes.data() + cases[2].bytes.size()), 3u);
    for (const Case& k : {cases[0], cases[1], cases[3]})
        EXPECT_EQ(FntRleRecordSize(k.bytes.data(), k.bytes.data() + k.bytes.size()), 0u) << k.what;
    const std::vector<byte> two = EncodeAll({Box(0, 2, 2), Pattern(1, 0, 3, 3)});
    EXPECT_EQ(FntRleCountRecords(two.data(), u32(two.size()), 5), 2u);
    EXPECT_EQ(FntRleCountRecords(two.data(), u32(two.size()), 1), 0xFFFFFFFFu);
    EXPECT_EQ(FntRleCountRecords(two.data(), u32(two.size() - 1), 5), 0xFFFFFFFFu);
    EXPECT_EQ(FntRleCountRecords(two.data(), 0, 5), 0u);
}

TEST(FntHist, WorkedValues) {
    FntHist h{};
    EXPECT_EQ(FntHistPercentile(&h, 3, 9, 50), 3u);
    EXPECT_EQ(FntHistMode(&h, 3, 9), 3u);
    h.count[10] = 5;
    h.count[11] = 5;
    EXPECT_EQ(FntHistPercentile(&h, 10, 11, 50), 11u);
    EXPECT_EQ(FntHistPercentile(&h, 10, 11, 49), 10u);
    EXPECT_EQ(FntHistMode(&h, 10, 11), 10u);  // ties: the lowest value
    h.count[11] = 6;
    EXPECT_EQ(FntHistMode(&h, 0, 255), 11u);
    // Large totals take the overflow-safe form.
    FntHist big{};
    big.count[1] = 0x40000000u;
    big.count[2] = 0x40000000u;
    EXPECT_EQ(FntHistPercentile(&big, 1, 2, 75), 2u);
    EXPECT_EQ(FntHistPercentile(&big, 1, 2, 25), 1u);
}

TEST(FntHist, CountsEverySpanOfEveryGlyph) {
    Glyph a = Box(0, 4, 2, 255);
    a.pixels[0] = 0;
    Glyph b = Box(1, 3, 1, g_fntCoverageLevels[7]);
    const std::vector<byte> data = EncodeAll({a, b});
    FntHist h;
    FntHistBuild(&h, data.data(), data.data() + data.size());
    EXPECT_EQ(h.count[0], 1u);
    EXPECT_EQ(h.count[255], 7u);
    EXPECT_EQ(h.count[189], 3u);
}

TEST(FntGlyph, ProfilesOfLettersAndBoxes) {
    // A letter of two inked columns in the top band and nothing lower, in a
    // cell of 8 rows (bands of two rows).
    Glyph g = Box(0, 6, 8, 0);
    g.pixels[0 * 6 + 1] = 200;
    g.pixels[1 * 6 + 4] = 231;
    g.pixels[5 * 6 + 2] = 102;  // below the ink threshold
    const std::vector<byte> data = Encode(g);
    FontGlyph glyph;
    ASSERT_EQ(glyph.Build(data.data(), u32(data.size()), 0, 3), data.size());
    EXPECT_EQ(glyph.rangeIndex, 3u);
    glyph.BuildProfile(data.data(), u32(data.size()), 8, 110, true);
    EXPECT_EQ(glyph.profile.kernable, 1u);
    EXPECT_EQ(glyph.profile.left[0], 1u);
    EXPECT_EQ(glyph.profile.extent[0], 4u);
    for (u32 b = 1; b < 4; ++b) {
        EXPECT_EQ(glyph.profile.left[b], 0xFFFFFFFFu);
        EXPECT_EQ(glyph.profile.extent[b], 0u);
    }
    // Never reaching the threshold: no ink anywhere, still kernable.
    glyph.BuildProfile(data.data(), u32(data.size()), 8, 255, true);
    EXPECT_EQ(glyph.profile.kernable, 1u);
    EXPECT_EQ(glyph.profile.extent[0], 0u);
    // Not a letter: a box of the bitmap width in every band.
    glyph.BuildProfile(data.data(), u32(data.size()), 8, 100, false);
    EXPECT_EQ(glyph.profile.kernable, 0u);
    for (u32 b = 0; b < 4; ++b) {
        EXPECT_EQ(glyph.profile.left[b], 0u);
        EXPECT_EQ(glyph.profile.extent[b], 6u);
    }
    // A glyph reaching below the cell counts its lower rows for no band.
    glyph.BuildProfile(data.data(), u32(data.size()), 4, 110, true);
    EXPECT_EQ(glyph.profile.extent[0], 1u);  // row 0 only: band = 4 x 0 / 4
    EXPECT_EQ(glyph.profile.extent[1], 1u);  // row 1: band 1
}

TEST(FntGlyph, LetterRanges) {
    struct Case {
        u32 c;
        bool letter;
    } cases[] = {{0x41, true}, {0x5A, true}, {0x5F, false}, {0x30, false}, {0x61, true}, {0x7B, false},
                 {0xBF, false}, {0xC0, true}, {0xD7, true}, {0xF7, true}, {0x17F, true}, {0x180, false},
                 {0x4E2D, false}};
    for (const Case& k : cases)
        EXPECT_EQ(FontIsLetter(k.c), k.letter) << std::hex << k.c;
}

TEST(FntGlyph, BlitTakesTheMaximumInsideTheClip) {
    Glyph g = Pattern(11, 2, 5, 4);
    const std::vector<byte> data = Encode(g);
    FontGlyph glyph;
    glyph.Build(data.data(), u32(data.size()), 0, 0);
    struct Clip {
        u32 L, T, R, B;
    } clips[] = {{0, 0, 9, 9}, {1, 3, 4, 5}, {0, 0, 5, 2}, {4, 5, 5, 6}, {6, 0, 9, 9}, {2, 2, 2, 9}};
    for (const Clip& c : clips) {
        const u32 pitch = 12;
        std::vector<byte> dest(pitch * 10, 50);
        glyph.Blit(data.data(), u32(data.size()), dest.data(), pitch, c.L, c.T, c.R, c.B);
        for (u32 y = 0; y < 10; ++y)
            for (u32 x = 0; x < pitch; ++x) {
                // Destination (x, y) is glyph-local (c.L + x, c.T + y).
                const u32 gx = c.L + x, gy = c.T + y;
                u8 want = 50;
                if (gx < c.R && gy < c.B && gx < g.width && gy >= g.top && gy < g.top + g.height) {
                    const u8 v = g.At(gx, gy - g.top);
                    want = v > 50 ? v : 50;
                }
                ASSERT_EQ(dest[y * pitch + x], want) << c.L << "," << c.T << " at " << x << "," << y;
            }
    }
}

TEST(FntHash, ChainsAndLookups) {
    CFontHash hash;
    EXPECT_EQ(hash.Mask(), 2047u);
    FontGlyph a{}, b{};
    a.offset = 1;
    b.offset = 2;
    hash.Insert(0x41, a);
    hash.Insert(0x841, b);
    ASSERT_EQ(hash.EntryCount(), 2049u);
    EXPECT_EQ(hash.Entry(0x41).character, 0x841);
    EXPECT_EQ(hash.Entry(2048).character, 0x41);
    EXPECT_EQ(hash.Find(0x41)->glyph.offset, 1u);
    EXPECT_EQ(hash.Find(0x841)->glyph.offset, 2u);
    EXPECT_EQ(hash.Find(0x1041), nullptr);
    // Character 0 is never found, even when slot 0 is used.
    hash.Insert(0x800, a);
    EXPECT_EQ(hash.Find(0), nullptr);
    u32 seen = 0;
    for (FontHashEntry* e = hash.Next(nullptr); e; e = hash.Next(e))
        ++seen;
    EXPECT_EQ(seen, 3u);
    struct MaskCase {
        u32 n, mask;
    } masks[] = {{1, 0}, {2, 1}, {3, 3}, {94, 127}, {128, 127}, {129, 255}, {0x10000, 0xFFFF}};
    for (const MaskCase& m : masks) {
        hash.SetMask(m.n);
        EXPECT_EQ(hash.Mask(), m.mask) << m.n;
    }
}

TEST(FntBuiltIn, RangeHoldsNinetyFourGlyphsInsideTheCell) {
    EXPECT_EQ(FntRleCountRecords(g_fntBuiltInRange, g_fntBuiltInRangeBytes, 94), 94u);
    const byte* p = g_fntBuiltInRange;
    const byte* end = p + g_fntBuiltInRangeBytes;
    while (p < end) {
        CFontRleReader r;
        ASSERT_TRUE(r.Init(p, end));
        EXPECT_LE(r.m_top + r.m_height, FONT_BUILTIN_CELL_HEIGHT);
        EXPECT_LE(r.m_width, FONT_BUILTIN_CELL_WIDTH);
        p += FntRleRecordSize(p, end);
    }
}

// The built-in range is made from the pinned monospaced font at a cell
// height of 21; run this disabled test to write it again.
static std::vector<byte> MakeBuiltInRange() {
    std::unique_ptr<CGdiFont> font(
        CGdiFont::CreateFromFile(PinnedMonoFont(), i32(FONT_BUILTIN_CELL_HEIGHT), 400, false, GDI_ANTIALIASED_QUALITY));
    EXPECT_TRUE(font);
    if (!font)
        return {};
    std::vector<Glyph> glyphs;
    for (char16_t c = 33; c <= 126; ++c)
        glyphs.push_back(Raster(font.get(), c, FONT_BUILTIN_CELL_HEIGHT));
    return EncodeAll(glyphs);
}

TEST(FntBuiltIn, RangeIsMadeFromThePinnedFont) {
    const std::vector<byte> bytes = MakeBuiltInRange();
    ASSERT_EQ(bytes.size(), g_fntBuiltInRangeBytes);
    EXPECT_EQ(memcmp(bytes.data(), g_fntBuiltInRange, bytes.size()), 0);
}

TEST(FntBuiltIn, DISABLED_WriteBuiltInRange) {
    const std::vector<byte> bytes = MakeBuiltInRange();
    ASSERT_FALSE(bytes.empty());
    const char* path = getenv("ZX_FNT_BUILTIN_OUT");
    ASSERT_TRUE(path) << "set ZX_FNT_BUILTIN_OUT to the output file";
    FILE* f = fopen(path, "w");
    ASSERT_TRUE(f);
    fprintf(f, "// The built-in character range: 94 coded glyphs for the characters 33 to 126\n"
               "// in a cell of 18 x 21 pixels, rasterised from DejaVu Sans Mono at a cell\n"
               "// height of 21 (written by the disabled test FntBuiltIn.DISABLED_WriteBuiltInRange).\n"
               "#include \"Engine/Gr/Fnt/GrFont.h\"\n\n"
               "const byte g_fntBuiltInRange[] = {\n");
    for (size_t i = 0; i < bytes.size(); ++i)
        fprintf(f, "%s0x%02X,%s", i % 16 ? " " : "    ", bytes[i], i % 16 == 15 || i + 1 == bytes.size() ? "\n" : "");
    fprintf(f, "};\nconst u32 g_fntBuiltInRangeBytes = %zu;\n", bytes.size());
    fclose(f);
}

namespace {

// A glyph drawn from its decoded coverage puts down exactly what drawing it
// from its coding does, for every built-in glyph, over windows that clip it on
// each side, drawn over coverage already there; a truncated glyph (its coding
// cut short) draws what its spans gave before the cut, both ways; the store
// decodes a glyph once.
TEST(FntDecodedGlyph, DrawsTheSamePixelsAsTheCoding) {
    const byte* block = g_fntBuiltInRange;
    const u32 blockBytes = g_fntBuiltInRangeBytes;
    std::vector<byte> truncated;
    const struct Window {
        u32 L, T, R, B;
    } windows[] = {{0, 0, 200, 200}, {3, 5, 9, 14}, {0, 0, 4, 8}, {6, 10, 200, 200}, {50, 0, 200, 200}};
    CFontHash hash;
    u32 offset = 0, glyphs = 0;
    while (offset < blockBytes) {
        FontGlyph glyph;
        const u32 length = glyph.Build(block, blockBytes, offset, 0);
        ASSERT_GT(length, 0u);
        const byte* decoded = hash.Decoded(glyph, block, blockBytes);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(hash.Decoded(glyph, block, blockBytes), decoded) << "decoded once";
        for (const Window& w : windows) {
            const u32 pitch = 40;
            std::vector<byte> coded(pitch * 40), fromDecoded;
            for (u32 i = 0; i < coded.size(); ++i)
                coded[i] = byte((i * 37) % 200);   // coverage already there
            fromDecoded = coded;
            glyph.Blit(block, blockBytes, coded.data(), pitch, w.L, w.T, w.R, w.B);
            FontGlyph::BlitDecoded(decoded, fromDecoded.data(), pitch, w.L, w.T, w.R, w.B);
            ASSERT_EQ(fromDecoded, coded) << "glyph at " << offset << ", window " << w.L << "," << w.T;
        }
        if (glyphs == 10)
            truncated.assign(block + offset, block + offset + length / 2);
        offset += length;
        ++glyphs;
    }
    EXPECT_EQ(glyphs, 94u);

    // The cut glyph: its record claims more pixels than its bytes hold.
    FontGlyph cut;
    cut.Build(truncated.data(), u32(truncated.size()), 0, 0);
    CFontHash cutHash;
    const byte* decoded = cutHash.Decoded(cut, truncated.data(), u32(truncated.size()));
    ASSERT_NE(decoded, nullptr);
    std::vector<byte> coded(64 * 40, 0), fromDecoded(64 * 40, 0);
    cut.Blit(truncated.data(), u32(truncated.size()), coded.data(), 64, 0, 0, 200, 200);
    FontGlyph::BlitDecoded(decoded, fromDecoded.data(), 64, 0, 0, 200, 200);
    EXPECT_EQ(fromDecoded, coded);
    EXPECT_NE(std::count(coded.begin(), coded.end(), 0), i64(coded.size())) << "the cut glyph draws something";
}

}  // namespace

namespace {

// Decoded glyphs of every width from 1 to 40 columns (wider than one
// sixteen-column step of the blit, and not a multiple of it), drawn over
// coverage already there through windows that clip each side: each pixel
// is the larger of the two, nothing outside the window changes.
TEST(FntDecodedGlyph, WideGlyphsTakeTheLargerCoverageInsideTheWindow) {
    const u32 height = 6, top = 2, pitch = 64, rows = 12;
    for (u32 width = 1; width <= 40; ++width) {
        std::vector<byte> store(sizeof(FontDecodedGlyph) + width * height + FONT_BLIT_SLACK, 0);
        const FontDecodedGlyph head{u8(top), u8(width), u8(height), 0};
        std::memcpy(store.data(), &head, sizeof head);
        byte* pixels = store.data() + sizeof head;
        for (u32 i = 0; i < width * height; ++i)
            pixels[i] = byte((i * 89 + width * 7) % 256);
        const struct Window {
            u32 L, T, R, B;
        } windows[] = {{0, 0, 200, 200}, {1, 3, width, 7}, {width / 2, 0, width > 3 ? width - 2 : width, 200},
                       {0, 4, 200, 5}};
        for (const Window& w : windows) {
            std::vector<byte> dest(pitch * rows + FONT_BLIT_SLACK);
            for (u32 i = 0; i < dest.size(); ++i)
                dest[i] = byte((i * 53) % 240);
            std::vector<byte> want = dest;
            for (u32 y = std::max(w.T, top); y < std::min(w.B, top + height); ++y)
                for (u32 x = w.L; x < std::min(w.R, width); ++x) {
                    byte& d = want[(y - w.T) * pitch + (x - w.L)];
                    d = std::max(d, pixels[(y - top) * width + x]);
                }
            FontGlyph::BlitDecoded(store.data(), dest.data(), pitch, w.L, w.T, w.R, w.B);
            ASSERT_EQ(dest, want) << "width " << width << ", window " << w.L << "," << w.T << "," << w.R << ","
                                  << w.B;
        }
    }
}

}  // namespace

// Fonts and character ranges, automatic metrics, colour ramps and the
// effect converters.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Core/Common/FileAsync.h"
#include "Core/Common/Platform.h"
#include "Engine/Gr/Fnt/FntCache.h"
#include "Engine/Gr/Fnt/FntColor.h"
#include "Engine/Gr/Fnt/FntConv.h"
#include "Engine/Gr/Fnt/GrFont.h"
#include "Support/TestSupport.h"
#include "FntTestUtil.h"

using namespace FntTest;

namespace {

// Gives each font test its own captured log and temporary directory. Members are destroyed after
// TearDown returns, so the wait for open files there ends before m_dir goes away.
class FontTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The platform layer is process-wide, so it is started by the first test that finds no
        // module handle and left running for the later ones.
        if (!PlatformGetModuleHandle())
            PlatformInit();
        FileAsyncStartup();
        GrFontInstall();
        // Range idle times are measured against this clock. A fixed start keeps a test from
        // inheriting the near-wrap value that the purge test sets.
        IGrFontSetFrameTime(1000);
    }
    void TearDown() override {
        // Range files go through the async file layer. Polling until its open count is 0 keeps a
        // file from still being open when the next test starts or the directory goes away.
        TestWaitUntil([] { return FileAsyncGetOpenCount() == 0; });
        FntColorCachePurge(true);
    }
    static CIGrFont* F(HGrFont h) { return IGrFontFromHandle(h); }
    LogScope m_log;
    TempDir m_dir;
};

// The common beginning of the log line for a range that could not be loaded. Tests count lines
// with it to tell one report from none or from repeated ones.
const std::u16string kFailed = u"Failed to load font range";

}  // namespace

// With a first argument of 1 each metric is left automatic. With 0 the thresholds are set outright
// to 0, 255, 255, 255 and just tracking and space stay automatic, which is 0x30.
TEST_F(FontTest, CreationSetsThresholdsAndAutomaticBits) {
    HGrFont all = GrFontCreate(1, 10, 21);
    HGrFont some = GrFontCreate(0, 10, 21);
    EXPECT_EQ(F(all)->m_automatic, 0xFFFFFFFFu);
    EXPECT_EQ(F(some)->m_automatic, 0x30u);
    EXPECT_EQ(F(some)->m_low[0], 0);
    EXPECT_EQ(F(some)->m_low[1], 255);
    EXPECT_EQ(F(some)->m_high[0], 255);
    EXPECT_EQ(F(some)->m_high[1], 255);
    // Ids are handed out in order of creation, so this holds as long as no other font is created
    // between the two calls.
    EXPECT_EQ(F(all)->m_id + 1, F(some)->m_id);
    u32 w = 0, h = 0;
    GrFontGetCellSize(some, &w, &h);
    EXPECT_EQ(w, 10u);
    EXPECT_EQ(h, 21u);
    struct Case {
        u8 low[2], high[2];
        u32 tracking, space, automatic;
    } cases[] = {
        {{0, 0}, {0, 0}, 0, 0, 0x3F},   {{1, 2}, {3, 4}, 5, 6, 0x00}, {{0, 9}, {9, 0}, 0, 3, 0x19},
        {{4, 0}, {0, 9}, 2, 0, 0x26},
    };
    // A zero argument means automatic and sets one bit: low[0] and low[1] are 0x01 and 0x02,
    // high[0] and high[1] 0x04 and 0x08, tracking 0x10, space 0x20. The third case has zeros in
    // low[0], high[1] and tracking, so 0x01 + 0x08 + 0x10 = 0x19.
    for (const Case& k : cases) {
        HGrFont f = GrFontCreateEx(k.low, k.high, k.tracking, k.space, 8, 21);
        EXPECT_EQ(F(f)->m_automatic, k.automatic);
        HandleClose(f);
    }
    HandleClose(all);
    HandleClose(some);
}

TEST_F(FontTest, TrackingAndSpaceFollowTheCellHeight) {
    struct Case {
        // The expected values are the cell height divided by 24 and by 4, both rounded up. Height
        // 24 gives 1 and 6, height 25 steps to 2 and 7, and 255 gives 11 and 64. Rounding up also
        // keeps both at 1 for a height of 1.
        u32 cellHeight, tracking, space;
    } cases[] = {{21, 1, 6}, {24, 1, 6}, {25, 2, 7}, {1, 1, 1}, {255, 11, 64}};
    const u8 low[2] = {0, 255}, high[2] = {255, 255};
    for (const Case& k : cases) {
        HGrFont f = GrFontCreateEx(low, high, 0, 0, 8, k.cellHeight);
        // Automatic metrics are worked out here, not by the reads below, so the fields may be
        // compared only after this call.
        F(f)->UpdateMetricsIfDirty();
        EXPECT_EQ(F(f)->m_tracking, k.tracking) << k.cellHeight;
        EXPECT_EQ(F(f)->m_space, k.space) << k.cellHeight;
        HandleClose(f);
    }
}

// Heights end at 255 and both sides start at 1. Three values are out of range here, but the log
// gets two lines, one for each font and not one for each value.
TEST_F(FontTest, CellSizesOutsideTheLimitsAreClamped) {
    HGrFont tall = GrFontCreate(0, 8, 300);
    HGrFont flat = GrFontCreate(0, 0, 0);
    u32 w, h;
    GrFontGetCellSize(tall, &w, &h);
    EXPECT_EQ(h, 255u);
    GrFontGetCellSize(flat, &w, &h);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(LineCount(u"clamped"), 2u);
    HandleClose(tall);
    HandleClose(flat);
}

TEST_F(FontTest, BuiltInFontCoversThePrintableAsciiCharacters) {
    HGrFont f = GrFontCreateBuiltIn();
    u32 w, h;
    GrFontGetCellSize(f, &w, &h);
    EXPECT_EQ(w, 18u);
    EXPECT_EQ(h, 21u);
    // The space has no glyph of its own. Running on to 299 would also catch a code cut down to its
    // low byte: 289 would then turn into 33 and find a glyph.
    for (u32 c = 0; c < 300; ++c)
        EXPECT_EQ(F(f)->FindGlyph(u16(c)) != nullptr, c >= 33 && c <= 126) << c;
    EXPECT_EQ(F(f)->m_ranges[0].state, u32(FONT_RANGE_MEMORY));
    // termChar is the exclusive end of a range, so 127 belongs to a last glyph at 126.
    EXPECT_EQ(F(f)->m_ranges[0].termChar, 127);
    HandleClose(f);
}

// Without glyphs the histograms are empty, and the thresholds fall back to the full span: low at 0
// and high at 255. The dirty flag must still be cleared, or the same empty pass would be repeated
// on the next check.
TEST_F(FontTest, AllAutomaticFontWithoutRanges) {
    HGrFont f = GrFontCreate(1, 8, 20);
    CIGrFont* font = F(f);
    font->UpdateMetrics();
    EXPECT_EQ(font->m_inkThreshold, 0);
    EXPECT_EQ(font->m_low[0], 0);
    EXPECT_EQ(font->m_low[1], 0);
    EXPECT_EQ(font->m_high[0], 255);
    EXPECT_EQ(font->m_high[1], 255);
    EXPECT_EQ(font->m_dirty, 0u);
    HandleClose(f);
}

TEST_F(FontTest, AutomaticThresholdsComeFromTheHistograms) {
    // 15 pixels of 0, 5 of 121, 10 of 189, 20 of 255.
    Glyph g = Box(0, 10, 5, 0);
    // The counts are chosen so that each threshold has one possible answer. Of the 15 pixels
    // within 1..254, five are 121 and ten are 189, so the median, the 8th, is 189. Below 189 just
    // 121 is left, and above it just 255.
    for (u32 i = 0; i < 50; ++i)
        g.pixels[i] = i < 15 ? 0 : i < 20 ? 121 : i < 30 ? 189 : 255;
    const std::vector<byte> bytes = Encode(g);
    HGrFont f = GrFontCreate(1, 10, 20);
    // Index 0 is the newest font, which is f. Adding the range marks the font dirty because its
    // glyphs change the histograms.
    ASSERT_TRUE(GrFontAddMemoryRange(0, 0x41, u32(bytes.size()), bytes.data()));
    CIGrFont* font = F(f);
    EXPECT_EQ(font->m_dirty, 1u);
    font->UpdateMetrics();
    EXPECT_EQ(font->m_high[0], 189);  // mode from the median of 1..254
    EXPECT_EQ(font->m_low[1], 121);   // 90th percentile of 1..188
    EXPECT_EQ(font->m_high[1], 255);  // 95th percentile of 190..255
    EXPECT_EQ(font->m_low[0], 0);
    // Halfway between low[0] and low[1], rounded down: (0 + 121) / 2 = 60.
    EXPECT_EQ(font->m_inkThreshold, 60);
    // A range registered but not loaded does not pull the thresholds.
    font->AddRange(0x100, 0x110, m_dir.Wide("missing.fnt").c_str());
    // Set by hand so that the metrics count as stale again. The second pass must arrive at 189 as
    // before, although the font now has a range without loaded glyphs.
    font->m_dirty = 1;
    font->UpdateMetrics();
    EXPECT_EQ(font->m_high[0], 189);
    HandleClose(f);
}

TEST_F(FontTest, RangeFilesLoadOnFirstUseAndCoverOnlyTheirRecords) {
    // 0x21..0x24 hold glyphs; registered for 0x20..0x80.
    m_dir.Write("ascii-ränge.fnt", EncodeAll({Box(2, 3, 4), Box(0, 5, 6), Pattern(1, 1, 4, 5), Box(3, 2, 2)}));
    HGrFont f = GrFontCreate(0, 8, 10);
    GrFontAddRange(f, 0x21, 0x80, m_dir.Wide("ascii-ränge.fnt").c_str());
    CIGrFont* font = F(f);
    EXPECT_EQ(font->m_ranges[0].state, u32(FONT_RANGE_REGISTERED));
    // The range 0x21 to 0x80, end exclusive, has 95 codes. The table size is a power of two that
    // holds them, 128, which makes the mask 127.
    EXPECT_EQ(font->m_ranges[0].hash->Mask(), 127u);
    // Clears the dirty flag left from creation and registration, so that the 1 seen after the
    // lookup can only come from loading the file.
    font->UpdateMetricsIfDirty();
    EXPECT_NE(font->FindGlyph(0x22), nullptr);
    EXPECT_EQ(font->m_ranges[0].state, u32(FONT_RANGE_LOADED));
    EXPECT_EQ(font->m_dirty, 1u);
    // Four records fill 0x21 to 0x24 in order. A file with fewer records than registered codes is
    // valid: the remaining codes have no glyph and nothing is logged.
    for (u32 c = 0x21; c < 0x80; ++c)
        EXPECT_EQ(font->FindGlyph(u16(c)) != nullptr, c <= 0x24) << c;
    EXPECT_EQ(font->FindGlyph(0x20), nullptr);
    u32 w, h, top;
    const byte* block;
    u32 blockBytes;
    // The glyph's size is read from its range's data, so this form of the lookup also hands back
    // the block and its length for GetSize. 0x23 is the third record, the pattern that starts at
    // row 1 and is 4 wide and 5 high.
    const FontGlyph* g = font->FindGlyph(0x23, &block, &blockBytes);
    g->GetSize(block, blockBytes, &w, &h, &top);
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(h, 5u);
    EXPECT_EQ(top, 1u);
    EXPECT_EQ(LineCount(kFailed), 0u);
    HandleClose(f);
}

TEST_F(FontTest, AccentedAndCjkRangesFromFilesWithNonAsciiNames) {
    std::unique_ptr<CGdiFont> sans(CGdiFont::CreateFromFile(PinnedSansFont(), 20, 400, false, GDI_ANTIALIASED_QUALITY));
    ASSERT_TRUE(sans);
    std::vector<Glyph> latin;
    for (char16_t c = 0xC0; c < 0x100; ++c)
        latin.push_back(Raster(sans.get(), c, 20));
    std::vector<Glyph> cjk;
    for (u32 i = 0; i < 16; ++i)
        cjk.push_back(Pattern(i, 1, 18, 17));
    m_dir.Write("latin-1-é.fnt", EncodeAll(latin));
    m_dir.Write("中文.fnt", EncodeAll(cjk));
    HGrFont f = GrFontCreate(1, 20, 20);
    GrFontAddRange(f, 0xC0, 0x100, m_dir.Wide("latin-1-é.fnt").c_str());
    GrFontAddRange(f, 0x4E00, 0x4E10, m_dir.Wide("中文.fnt").c_str());
    CIGrFont* font = F(f);
    const byte* block;
    u32 bytes;
    const FontGlyph* e = font->FindGlyph(u'é', &block, &bytes);
    ASSERT_NE(e, nullptr);
    // The profile is filled in by the metrics pass, not by loading. The lookup has to come first,
    // since it loads the range and makes the font dirty.
    font->UpdateMetricsIfDirty();
    EXPECT_EQ(e->profile.kernable, 1u);  // 0xE9 is a letter
    const FontGlyph* times = font->FindGlyph(0xD7);
    ASSERT_NE(times, nullptr);
    EXPECT_EQ(times->profile.kernable, 1u);  // 0xD7 counts as one too
    const FontGlyph* zhong = font->FindGlyph(0x4E2D);
    EXPECT_EQ(zhong, nullptr);  // outside the registered characters
    const FontGlyph* yi = font->FindGlyph(0x4E00);
    ASSERT_NE(yi, nullptr);
    // The lookup of 0x4E00 loaded a second file and made the font dirty again, so its profile
    // needs another pass before it is read.
    font->UpdateMetricsIfDirty();
    EXPECT_EQ(yi->profile.kernable, 0u);  // not a letter: a box
    EXPECT_EQ(yi->profile.extent[0], 18u);
    // Measured text: "é" "一" and a surrogate pair (no range covers it: two
    // codes, each advancing by the space).
    const u32 space = font->m_space;
    const wchar pair[] = {0xD83D, 0xDE00, 0};
    u32 count = 0;
    const Coord2u d = font->Measure(pair, nullptr, 0xFFFFFFFFu, 0, &count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(d.x, 2 * space);
    const wchar mixed[] = {u'é', 0x4E00, 0};
    const Coord2u m = font->Measure(mixed, nullptr, 0xFFFFFFFFu, 0, &count);
    EXPECT_EQ(count, 2u);
    // A lower bound only, because the width of é depends on the rasterised font. The pattern glyph
    // alone is 18 wide.
    EXPECT_GE(m.x, 18u);
    EXPECT_EQ(LineCount(kFailed), 0u);
    HandleClose(f);
}

// The first range that contains the code answers for it, even after its load failed. The later
// range is never asked, so it stays merely registered although its file is good. Six lookups leave
// one log line because the failed state is kept.
TEST_F(FontTest, AFailedRangeIsLoggedOnceAndNeverRetriedAndStillShadowsLaterRanges) {
    m_dir.Write("good.fnt", EncodeAll({Box(0, 2, 2), Box(0, 2, 2)}));
    HGrFont f = GrFontCreate(0, 8, 10);
    GrFontAddRange(f, 0x41, 0x43, m_dir.Wide("nicht-da.fnt").c_str());
    GrFontAddRange(f, 0x41, 0x43, m_dir.Wide("good.fnt").c_str());
    CIGrFont* font = F(f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(font->FindGlyph(0x41), nullptr);
        EXPECT_EQ(font->FindGlyph(0x42), nullptr);
    }
    EXPECT_EQ(LineCount(u"Failed to load font range 0x41 - 0x43"), 1u);
    EXPECT_EQ(font->m_ranges[0].state, u32(FONT_RANGE_FAILED));
    EXPECT_EQ(font->m_ranges[1].state, u32(FONT_RANGE_REGISTERED));
    // A character without glyph advances by the space width.
    const wchar text[] = u"AB";
    font->UpdateMetricsIfDirty();
    // Both codes lack a glyph, and the exact 2 x space shows that no tracking is added between
    // such characters.
    EXPECT_EQ(font->Measure(text, nullptr, 0xFFFFFFFFu, 0, nullptr).x, 2 * font->m_space);
    HandleClose(f);
}

TEST_F(FontTest, CorruptOrTruncatedRangeFilesFailWithALoggedError) {
    const std::vector<byte> two = EncodeAll({Pattern(5, 0, 6, 7), Pattern(6, 1, 5, 5)});
    std::vector<byte> badType = two;
    badType[1] = byte((badType[1] & 0x0F) | 0x70);  // 6 wide, 7 high: the type nibble is the high one of byte 1
    // Each case breaks one rule of the format: the last record must be complete, no bytes may
    // follow it, the records must fit the registered codes, and the type nibble must be known. In
    // too-many.fnt two records meet a range of one code, 0x41 to 0x42.
    struct Case {
        const char* name;
        std::vector<byte> bytes;
        u16 end;  // exclusive end registered
    } cases[] = {
        {"truncated.fnt", std::vector<byte>(two.begin(), two.end() - 1), 0x43},
        {"trailing.fnt", [&] { auto b = two; b.push_back(0x00); return b; }(), 0x50},
        {"too-many.fnt", two, 0x42},
        {"bad-type.fnt", badType, 0x43},
        {"endless-run.fnt", {0x00, 0xF0, 0xFF, 0xFF, 0xFF}, 0x43},
        {"empty-registration.fnt", two, 0x41},
    };
    for (const Case& k : cases) {
        m_dir.Write(k.name, k.bytes);
        // The log is shared by the whole loop, so it is emptied here to make the count of one
        // apply to this case alone.
        Lines().clear();
        HGrFont f = GrFontCreate(1, 8, 10);
        std::u16string path = m_dir.Wide(k.name);
        GrFontAddRange(f, 0x41, k.end, path.c_str());
        CIGrFont* font = F(f);
        EXPECT_EQ(font->FindGlyph(0x41), nullptr) << k.name;
        EXPECT_EQ(font->FindGlyph(0x41), nullptr) << k.name;
        // A range that ends where it starts contains no code, so a lookup need not touch its file.
        // For that case only the missing glyph is checked, not the state or the log.
        if (k.end > 0x41) {
            EXPECT_EQ(font->m_ranges[0].state, u32(FONT_RANGE_FAILED)) << k.name;
            EXPECT_EQ(LineCount(kFailed), 1u) << k.name;
        }
        font->UpdateMetricsIfDirty();
        EXPECT_EQ(font->Measure(u"AB", nullptr, 0xFFFFFFFFu, 0, nullptr).x, 2 * font->m_space);
        HandleClose(f);
    }
    // The good file loads.
    m_dir.Write("good.fnt", two);
    HGrFont f = GrFontCreate(1, 8, 10);
    GrFontAddRange(f, 0x41, 0x43, m_dir.Wide("good.fnt").c_str());
    EXPECT_NE(F(f)->FindGlyph(0x42), nullptr);
    HandleClose(f);
}

TEST_F(FontTest, MemoryRangesGoToTheNthNewestFontAndBadBytesAreRefused) {
    HGrFont older = GrFontCreate(0, 8, 10);
    HGrFont newer = GrFontCreate(0, 8, 10);
    const std::vector<byte> bytes = EncodeAll({Box(0, 2, 2), Box(0, 3, 3), Box(0, 4, 4)});
    // The index counts back from the newest font, so 1 picks the older of the two. Three glyphs
    // from 0x61 put the exclusive end at 0x64.
    ASSERT_TRUE(GrFontAddMemoryRange(1, 0x61, u32(bytes.size()), bytes.data()));
    EXPECT_EQ(F(older)->m_ranges.Count(), 1u);
    EXPECT_EQ(F(newer)->m_ranges.Count(), 0u);
    EXPECT_EQ(F(older)->m_ranges[0].termChar, 0x64);
    EXPECT_NE(F(older)->FindGlyph(0x63), nullptr);
    EXPECT_EQ(F(older)->FindGlyph(0x64), nullptr);
    // Glyphs past the last character code, and bytes that are not glyphs.
    EXPECT_FALSE(GrFontAddMemoryRange(0, 0xFFFE, u32(bytes.size()), bytes.data()));
    EXPECT_FALSE(GrFontAddMemoryRange(0, 0x41, u32(bytes.size() - 1), bytes.data()));
    EXPECT_EQ(LineCount(u"not valid glyph data"), 2u);
    // A refused call must leave no partial range behind. Three glyphs from 0xFFFE would have run
    // to 0x10000, past the last 16-bit code, so even the ones that would fit are not kept.
    EXPECT_EQ(F(newer)->FindGlyph(0x41), nullptr);
    EXPECT_EQ(F(newer)->FindGlyph(0xFFFE), nullptr);
    HandleClose(older);
    HandleClose(newer);
}

// A lookup stamps its range with the frame time, and the purge unloads a file range once more than
// 300000 has passed since. Exactly 300000 keeps it, 300001 drops it. A range from memory has no
// file to be read from again, so it stays.
TEST_F(FontTest, PurgeUnloadsIdleRangesAndTheNextUseReloads) {
    m_dir.Write("r.fnt", EncodeAll({Box(0, 2, 2)}));
    HGrFont f = GrFontCreate(0, 8, 10);
    GrFontAddRange(f, 0x41, 0x42, m_dir.Wide("r.fnt").c_str());
    HGrFont builtIn = GrFontCreateBuiltIn();
    CIGrFont* font = F(f);
    IGrFontSetFrameTime(0xFFFFFF00u);  // the difference is taken unsigned
    ASSERT_NE(font->FindGlyph(0x41), nullptr);
    GrFontPurgeRanges();
    EXPECT_EQ(font->m_ranges[0].state, u32(FONT_RANGE_LOADED));
    // This sum wraps to 299744, below the stamp of 0xFFFFFF00. Subtracting as unsigned still gives
    // 300000, where a plain comparison of the two times would go wrong.
    IGrFontSetFrameTime(0xFFFFFF00u + 300000);
    GrFontPurgeRanges();
    EXPECT_EQ(font->m_ranges[0].state, u32(FONT_RANGE_LOADED));
    IGrFontSetFrameTime(0xFFFFFF00u + 300001);
    GrFontPurgeRanges();
    EXPECT_EQ(font->m_ranges[0].state, u32(FONT_RANGE_UNLOADED));
    EXPECT_EQ(font->m_ranges[0].bytes, nullptr);
    EXPECT_EQ(F(builtIn)->m_ranges[0].state, u32(FONT_RANGE_MEMORY));  // never purged
    // Clears the dirty flag first, so that the 1 expected below proves that the reload set it
    // again.
    font->UpdateMetricsIfDirty();
    ASSERT_NE(font->FindGlyph(0x41), nullptr);
    EXPECT_EQ(font->m_ranges[0].state, u32(FONT_RANGE_LOADED));
    EXPECT_EQ(font->m_dirty, 1u);
    HandleClose(f);
    HandleClose(builtIn);
}

// The font remembers the two ranges used last, A before B, as pointers into m_ranges. The three
// ranges are added before the first lookup, and adding them leaves both pointers unset. A hit in B
// swaps the two; a hit found by scanning pushes A down to B.
TEST_F(FontTest, RecentRangesSwap) {
    HGrFont f = GrFontCreate(0, 8, 10);
    const std::vector<byte> a = EncodeAll({Box(0, 2, 2)}), b = EncodeAll({Box(0, 3, 3)}), c = EncodeAll({Box(0, 4, 4)});
    GrFontAddMemoryRange(0, 0x41, u32(a.size()), a.data());
    GrFontAddMemoryRange(0, 0x61, u32(b.size()), b.data());
    GrFontAddMemoryRange(0, 0x31, u32(c.size()), c.data());
    CIGrFont* font = F(f);
    EXPECT_EQ(font->m_recentA, nullptr);
    font->FindGlyph(0x41);
    font->FindGlyph(0x61);
    EXPECT_EQ(font->m_recentA, &font->m_ranges[1]);
    EXPECT_EQ(font->m_recentB, &font->m_ranges[0]);
    font->FindGlyph(0x41);  // in B: becomes A
    EXPECT_EQ(font->m_recentA, &font->m_ranges[0]);
    EXPECT_EQ(font->m_recentB, &font->m_ranges[1]);
    font->FindGlyph(0x31);  // scanned: old A becomes B
    EXPECT_EQ(font->m_recentA, &font->m_ranges[2]);
    EXPECT_EQ(font->m_recentB, &font->m_ranges[0]);
    HandleClose(f);
}

// ---------------------------------------------------------------------------
// Colour ramps

namespace {

// Stands in for the format converter and returns the ARGB value unchanged, so that the ramp tests
// can check single channels.
u32 Identity(u32, u32 argb) { return argb; }

struct Argb {
    u32 a, r, g, b;
};
Argb Split(u32 v) { return Argb{v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF}; }

}  // namespace

TEST(FntColor, FlatThresholdsKeepTheColourAndRampTheAlpha) {
    std::vector<u32> ramp(FONT_RAMP_ENTRIES);
    const u8 low[2] = {0, 255}, high[2] = {255, 255};
    // With these thresholds the colour stays constant and the alpha is the colour's alpha scaled
    // by coverage. For coverage 128 that is 192 x 128 / 255 = 96, rounded down.
    FntColorBuildRamp(ramp.data(), 2, 0xC0336699u, low, high, Identity);
    for (u32 i = 0; i < 256; ++i) {
        const Argb p = Split(ramp[i]);
        EXPECT_EQ(p.r, 0x33u);
        EXPECT_EQ(p.g, 0x66u);
        EXPECT_EQ(p.b, 0x99u);
        EXPECT_EQ(p.a, 0xC0u * i / 255) << i;
        EXPECT_EQ(ramp[FONT_RAMP_BLENDED_BLACK + i], ramp[i]);  // blended ramp 0
    }
}

// Here t0, t1 are 10 and 100, and u0, u1 are 150 and 200. The bright end of a channel is (5 x
// channel + the larger of the other two) / 3, at most 255. Pure red gives 1275 / 3, held at 255,
// and 255 / 3 = 85 for green and blue.
TEST(FntColor, DarkAndBrightEnds) {
    std::vector<u32> ramp(FONT_RAMP_ENTRIES);
    const u8 low[2] = {10, 100}, high[2] = {150, 200};
    struct Case {
        u32 color;
        Argb bright;
    } cases[] = {{0xFFFFFFFFu, {255, 255, 255, 255}}, {0xFFFF0000u, {255, 255, 85, 85}},
                 {0x80102030u, {128, (5 * 0x10 + 0x30) / 3, (5 * 0x20 + 0x30) / 3, (5 * 0x30 + 0x20) / 3}}};
    for (const Case& k : cases) {
        FntColorBuildRamp(ramp.data(), 2, k.color, low, high, Identity);
        const Argb top = Split(ramp[255]);
        EXPECT_EQ(top.r, k.bright.r);
        EXPECT_EQ(top.g, k.bright.g);
        EXPECT_EQ(top.b, k.bright.b);
        EXPECT_EQ(top.a, k.bright.a);
        // At and below t1 the dark colour: c x min(u0, t1) / u0, alpha 0 up to t0.
        const Argb dark = Split(ramp[100]);
        // Coverage 100 is t1 itself, so white is darkened to 255 x 100 / 150 = 170.
        EXPECT_EQ(dark.r, ((k.color >> 16) & 0xFF) * 100 / 150);
        EXPECT_EQ(Split(ramp[10]).a, 0u);
        // Coverage 55 lies halfway between t0 and t1, 45 of 90 steps, so half of the colour's
        // alpha is expected.
        EXPECT_EQ(Split(ramp[55]).a, (k.color >> 24) * 45 / 90);
        // Between u0 and u1 the colour climbs to bright.
        const Argb mid = Split(ramp[175]);
        const u32 cr = (k.color >> 16) & 0xFF;
        // Coverage 175 is halfway from u0 to u1. For 0x80102030 red goes from 16 towards 42, which
        // gives 26 x 25 / 50 + 16 = 29.
        EXPECT_EQ(mid.r, (k.bright.r - cr) * 25 / 50 + cr);
    }
}

TEST(FntColor, BlendedRampsCompositeOverBlack) {
    std::vector<u32> ramp(FONT_RAMP_ENTRIES);
    const u8 low[2] = {0, 255}, high[2] = {255, 255};
    FntColorBuildRamp(ramp.data(), 2, 0xFF8040C0u, low, high, Identity);
    for (u32 k : {1u, 7u, 15u})
        for (u32 i : {0u, 64u, 200u, 255u}) {
            const u32 s = 16 * k, g = i;  // alpha ramp = coverage here
            // Ramp k lays the glyph over black of alpha 16 x k. The colour is divided by the
            // combined alpha because it is stored unmultiplied. For k = 1 and i = 64, A = 255 -
            // 239 x 191 / 255 = 76 and red is 64 x 128 / 76 = 107.
            const u32 A = 255 - (255 - s) * (255 - g) / 255;
            const Argb p = Split(ramp[FONT_RAMP_BLENDED_BLACK + 256 * k + i]);
            EXPECT_EQ(p.a, A);
            EXPECT_EQ(p.r, A ? g * 0x80 / A : 0x80u);
            EXPECT_EQ(p.b, A ? g * 0xC0 / A : 0xC0u);
        }
}

TEST(FntColor, CacheSharesAgesAndPurges) {
    // The ramp cache and the converter are global, so the test empties the cache before it counts
    // entries.
    FntColorCachePurge(true);
    FntColorSetConverter(Identity);
    const u8 low[2] = {0, 255}, high[2] = {255, 255};
    const u32 white = 0xFFFFFFFFu, halfWhite = 0x7FFFFFFFu;
    const u32* a = FntColorGetRamp(2, &white, low, high);
    EXPECT_EQ(FntColorGetRamp(2, &white, low, high), a);
    const u32* b = FntColorGetRamp(2, &halfWhite, low, high);
    EXPECT_NE(a, b);  // alpha alone makes another key
    EXPECT_EQ(FntColorCacheCount(), 2u);
    // a requested every frame stays; b goes with the 6001st purge.
    for (u32 i = 0; i < 6001; ++i) {
        EXPECT_EQ(FntColorCacheCount(), 2u) << i;
        FntColorGetRamp(2, &white, low, high);
        FntColorCachePurge(false);
    }
    EXPECT_EQ(FntColorCacheCount(), 1u);
    FntColorCachePurge(true);
    EXPECT_EQ(FntColorCacheCount(), 0u);
    EXPECT_NE(FntColorGetRamp(2, &white, low, high), nullptr);
    EXPECT_EQ(FntColorCacheCount(), 1u);
    FntColorCachePurge(true);
    // Puts the usual converter back for later tests, after the purge has removed the ramps built
    // with Identity.
    FntColorSetConverter(FntColorConvertFromArgb);
}

TEST(FntColor, ConvertsIntoTheRequestedFormat) {
    FntColorSetConverter(FntColorConvertFromArgb);
    const u8 low[2] = {0, 255}, high[2] = {255, 255};
    const u32 red = 0xFFFF0000u;
    const u32* ramp = FntColorGetRamp(GR_FORMAT_ARGB_4444, &red, low, high);
    // Opaque red packs to alpha F and red F. At coverage 0 the alpha drops to 0 but the red stays,
    // which gives 0x0F00.
    EXPECT_EQ(ramp[255], 0xFF00u);
    EXPECT_EQ(ramp[0], 0x0F00u);
    FntColorCachePurge(true);
}

// ---------------------------------------------------------------------------
// Converters

namespace {

// A ramp whose entries name themselves: normal c -> c, blended (k, c) ->
// 0x100 x (k + 1) + c.
std::vector<u32> NamingRamp() {
    // A converted pixel can be read back: the high byte less one is the blended ramp, the low byte
    // the coverage. So 0x1000 is ramp 15 at coverage 0, and a high byte of 0 means the normal
    // ramp.
    std::vector<u32> r(FONT_RAMP_ENTRIES);
    for (u32 c = 0; c < 256; ++c) {
        r[c] = c;
        for (u32 k = 0; k < 16; ++k)
            r[FONT_RAMP_BLENDED_BLACK + 256 * k + c] = 0x100 * (k + 1) + c;
    }
    return r;
}

std::vector<u16> Convert(const std::vector<u8>& src, u32 w, u32 h, u32 effects, u32 pixelBytes = 2) {
    // The largest entry of the naming ramp is 0x10FF, so a pixel that the converter skipped keeps
    // 0xDEAD and shows up in the comparison.
    std::vector<u16> dest(w * h, 0xDEAD);
    const std::vector<u32> ramp = NamingRamp();
    byte* levels[1] = {reinterpret_cast<byte*>(dest.data())};
    const byte* source[1] = {src.data()};
    EXPECT_TRUE(FontConvert(levels, Coord2u{0, 0}, w, source, Coord2u{w, h}, 1, effects, ramp.data(), pixelBytes));
    return dest;
}

}  // namespace

// Shadow strength q picks the blended ramp by its upper four bits: 255 gives 15, 127 gives 7, 21
// gives 1. Bold repeats the pixel one to the right. Mnemonic, strike and underline change no glyph
// pixels. The soft window around (1, 1), cut at the edges, still covers the whole 4 x 4 glyph.
TEST(FntConv, EffectKernelsOnSmallGlyphs) {
    LogScope log;
    FontConvRegister();
    // 4 x 4 with one covered pixel at (1, 1).
    std::vector<u8> dot(16, 0);
    dot[1 * 4 + 1] = 255;
    struct Case {
        u32 effects;
        std::vector<u16> want;
    } cases[] = {
        {0, {0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {FONT_EFFECT_MNEMONIC | FONT_EFFECT_STRIKE | FONT_EFFECT_UNDERLINE,
         {0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {FONT_EFFECT_BOLD, {0, 0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {FONT_EFFECT_INVERSE, {255, 255, 255, 255, 255, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
        // Shadow: q from the pixel up-left; (2, 2) gets blended ramp 15 at coverage 0.
        {FONT_EFFECT_SHADOW, {0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0x1000, 0, 0, 0, 0, 0}},
        // Inverse shadow: q from the pixel down-right; (0, 0) gets it.
        {FONT_EFFECT_SHADOW_INVERSE, {0x1000, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Outline: q = 255 >> 1 = 127 -> ramp 7 around and on the pixel.
        {FONT_EFFECT_OUTLINE,
         {0x800, 0x800, 0x800, 0, 0x800, 0x800 + 255, 0x800, 0, 0x800, 0x800, 0x800, 0, 0, 0, 0, 0}},
        // Soft shadow: q = 255 / 12 = 21 -> ramp 1 over the 5 x 5 window.
        {FONT_EFFECT_SHADOW_SOFT,
         {0x200, 0x200, 0x200, 0x200, 0x200, 0x200 + 255, 0x200, 0x200, 0x200, 0x200, 0x200, 0x200, 0x200, 0x200,
          0x200, 0x200}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(Convert(dot, 4, 4, k.effects), k.want) << std::hex << k.effects;
    // An effect without its own converter would be logged, so an empty log shows that each case
    // ran through a matching one.
    EXPECT_EQ(Lines().size(), 0u);
}

// A shadow pixel needs a source neighbour inside the glyph. Row 0 and column 0 have none up-left,
// and the last row and column have none down-right, so they keep the normal ramp even in a full
// glyph.
TEST(FntConv, ShadowsNeverReachPastTheEdgesAndSoftShadowNeedsTwelve) {
    FontConvRegister();
    std::vector<u8> full(9, 255);
    std::vector<u16> s = Convert(full, 3, 3, FONT_EFFECT_SHADOW);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i], 255);      // row 0: no shadow
        EXPECT_EQ(s[i * 3], 255);  // column 0: no shadow
    }
    EXPECT_EQ(s[4], 0x1000 + 255);
    std::vector<u16> inv = Convert(full, 3, 3, FONT_EFFECT_SHADOW_INVERSE);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(inv[6 + i], 255);
        EXPECT_EQ(inv[i * 3 + 2], 255);
    }
    std::vector<u8> faint(25, 0);
    faint[12] = 11;
    // Pixel 0 is the corner of the 5 x 5 window around pixel 12. A coverage of 11 gives 11 / 12 =
    // 0, no shadow, so the normal ramp is used.
    EXPECT_EQ(Convert(faint, 5, 5, FONT_EFFECT_SHADOW_SOFT)[0], 0);
    faint[12] = 12;
    EXPECT_EQ(Convert(faint, 5, 5, FONT_EFFECT_SHADOW_SOFT)[0], 0x100);  // q = 1: blended ramp 0
}

TEST(FntConv, MissingCombinationsFallBackAndUnknownSizesFail) {
    LogScope log;
    FontConvRegister();
    std::vector<u8> dot(4, 0);
    dot[0] = 200;
    // The fallback drops both effects and not just one: bold alone would have put 200 into the
    // second pixel too.
    EXPECT_EQ(Convert(dot, 2, 2, FONT_EFFECT_BOLD | FONT_EFFECT_SHADOW), (std::vector<u16>{200, 0, 0, 0}));
    EXPECT_EQ(LineCount(u"FontConvert(): No converter available for effects 0x11"), 1u);
    // Outline has no 1-byte converter: logged, converted plainly.
    std::vector<u8> dest(4, 9);
    const std::vector<u32> ramp = NamingRamp();
    byte* levels[1] = {dest.data()};
    const byte* source[1] = {dot.data()};
    EXPECT_TRUE(FontConvert(levels, {0, 0}, 2, source, {2, 2}, 1, FONT_EFFECT_OUTLINE, ramp.data(), 1));
    EXPECT_EQ(dest, (std::vector<u8>{200, 0, 0, 0}));
    EXPECT_EQ(LineCount(u"effects 0x8"), 1u);
    // The fallback covers effects, not pixel sizes. With 3 bytes a pixel there is no plain
    // converter either, so the call returns false.
    EXPECT_FALSE(FontConvert(levels, {0, 0}, 2, source, {2, 2}, 1, 0, ramp.data(), 3));
    // Zero stands for a format that the converters cannot write, whatever its real size is.
    EXPECT_EQ(FontConvPixelBytes(GR_FORMAT_RGB_888), 0u);
    EXPECT_EQ(FontConvPixelBytes(GR_FORMAT_DXT1), 0u);
    EXPECT_EQ(FontConvPixelBytes(GR_FORMAT_P_8), 0u);
    EXPECT_EQ(FontConvPixelBytes(GR_FORMAT_ARGB_16161616), 0u);
    EXPECT_EQ(FontConvPixelBytes(GR_FORMAT_ARGB_4444), 2u);
    EXPECT_EQ(FontConvPixelBytes(GR_FORMAT_A_8), 1u);
    EXPECT_EQ(FontConvPixelBytes(GR_FORMAT_ARGB_8888), 4u);
}

TEST(FntConv, LevelsAreWrittenAtTheScaledOffset) {
    FontConvRegister();
    // Level 0: 4 x 2 band into a 256-wide destination at (8, 6); level 1:
    // 2 x 1 at (4, 3) with pitch 128.
    std::vector<u8> l0(8, 7), l1(2, 9);
    std::vector<u16> d0(256 * 8, 0), d1(128 * 4, 0);
    byte* levels[2] = {reinterpret_cast<byte*>(d0.data()), reinterpret_cast<byte*>(d1.data())};
    const byte* source[2] = {l0.data(), l1.data()};
    const std::vector<u32> ramp = NamingRamp();
    // Offset, pitch and glyph size are given for level 0 and halved for the next level. The whole
    // of both destinations is compared afterwards, so a write outside the band is caught as well.
    ASSERT_TRUE(FontConvert(levels, {8, 6}, 256, source, {4, 2}, 2, 0, ramp.data(), 2));
    for (u32 y = 0; y < 8; ++y)
        for (u32 x = 0; x < 256; ++x)
            EXPECT_EQ(d0[y * 256 + x], (y >= 6 && y < 8 && x >= 8 && x < 12) ? 7 : 0);
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 128; ++x)
            EXPECT_EQ(d1[y * 128 + x], (y == 3 && x >= 4 && x < 6) ? 9 : 0);
}

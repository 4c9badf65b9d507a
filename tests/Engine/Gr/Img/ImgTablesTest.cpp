/*
 * Checks the lookup tables for 4-bit alpha and for changing channel depth, along with the engine's
 * own start-up checks of them. The rules are worked out again here and compared with every entry,
 * then selected values and identities are tested by hand. The death tests prove that the checks
 * can fail: one group alters the live tables inside the child process, the other passes altered
 * copies to the check functions. The parent's tables stay intact, so the tests do not depend on
 * their order.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "Engine/Gr/Img/ImgAlpha.h"
#include "Engine/Gr/Img/ImgPrec.h"
#include "Support/TestSupport.h"

namespace {

// Changes one entry of a table the program holds read-only (in a death
// test's child only).
void Poke(const u32* entry, u32 value) {
    long page = sysconf(_SC_PAGESIZE);
    // mprotect needs a page-aligned start, so the low bits are masked off: with 4096-byte pages,
    // 0x5234 becomes 0x5000.
    auto start = reinterpret_cast<std::uintptr_t>(entry) & ~std::uintptr_t(page - 1);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(start), std::size_t(page) * 2, PROT_READ | PROT_WRITE), 0);
    *const_cast<volatile u32*>(entry) = value;
}

TEST(ImgTables, StartUpChecksPass) {
    // Every entry of the shipped tables follows its rule (worked out here
    // apart from the engine's checks), and the start-up checks accept them.
    for (u32 a = 0; a < 16; ++a) {
        // The product repeats the 4-bit alpha in both halves of the top byte: 10 gives 0xAA000000.
        EXPECT_EQ(g_alphaExpandTable[a], 0x11000000u * a);
        for (u32 v = 0; v < 256; ++v) {
            // Rows from 8 up are the complement of row 15 - a, so that each pair adds up to v
            // exactly. For v = 1, row 7 gives (7 + 8) / 15 = 1 and row 8 gives 1 - 1 = 0, where
            // rounding both products would give 1 twice.
            u32 expect = a < 8 ? (v * a + 8) / 15 : v - (v * (15 - a) + 8) / 15;
            ASSERT_EQ(g_alphaBlendTable[a][v], expect) << a << " " << v;
        }
    }
    struct Segment {
        u32 first, from, to;
    } segments[] = {
        {IMG_PREC_4TO5, 4, 5}, {IMG_PREC_4TO6, 4, 6}, {IMG_PREC_4TO8, 4, 8}, {IMG_PREC_5TO4, 5, 4},
        {IMG_PREC_5TO6, 5, 6}, {IMG_PREC_5TO8, 5, 8}, {IMG_PREC_6TO4, 6, 4}, {IMG_PREC_6TO5, 6, 5},
        {IMG_PREC_6TO8, 6, 8}, {IMG_PREC_8TO4, 8, 4}, {IMG_PREC_8TO5, 8, 5}, {IMG_PREC_8TO6, 8, 6},
    };
    u32 entries = 0;
    for (const Segment& s : segments) {
        for (u32 a = 0; a < (1u << s.from); ++a, ++entries) {
            // Widening: the top bits repeated below; narrowing: rounded
            // after taking off the value's own top bits.
            u32 expect = s.to > s.from ? (a << (s.to - s.from)) | (a >> (2 * s.from - s.to))
                                       : (a - (a >> s.to) + (1u << (s.from - s.to - 1))) >> (s.from - s.to);
            ASSERT_EQ(g_imgPrecTable[s.first + a], expect) << s.from << " to " << s.to << ": " << a;
        }
    }
    // The twelve segments hold 48 + 96 + 192 + 768 = 1104 entries; a segment added to the table
    // but not listed above would break this count.
    EXPECT_EQ(entries, IMG_PREC_TABLE_SIZE);
    // These calls return nothing to compare; a wrong entry would stop the program with an
    // assertion.
    ImgAlphaInit();
    ImgPrecInit();
}

TEST(ImgTablesDeath, StartUpChecksReadTheTablesInUse) {
    // The comma expression changes the entry and runs the check in the same child. Zero counts as
    // wrong only because the right values are not zero: 24 here, then 40 and 0x99000000 below.
    EXPECT_ENGINE_ASSERT((Poke(&g_imgPrecTable[IMG_PREC_5TO8 + 3], 0), ImgPrecInit()),
                         "g_imgPrecTable\\[offset\\] == EQ_UP\\(8, 5, a\\)");
    EXPECT_ENGINE_ASSERT((Poke(&g_alphaBlendTable[3][200], 0), ImgAlphaInit()),
                         "g_alphaBlendTable\\[alpha\\]\\[value\\] == \\(value \\* alpha");
    EXPECT_ENGINE_ASSERT((Poke(&g_alphaExpandTable[9], 0), ImgAlphaInit()), "g_alphaExpandTable\\[alpha\\]");
}

TEST(ImgTables, AlphaBlendRows) {
    for (u32 v = 0; v < 256; ++v) {
        EXPECT_EQ(g_alphaBlendTable[0][v], 0u);
        EXPECT_EQ(g_alphaBlendTable[15][v], v);
        for (u32 a = 0; a < 16; ++a)
            EXPECT_EQ(g_alphaBlendTable[a][v] + g_alphaBlendTable[15 - a][v], v);
    }
    EXPECT_EQ(g_alphaBlendTable[8][1], 0u);
    EXPECT_EQ(g_alphaBlendTable[7][1], 1u);
    EXPECT_EQ(g_alphaExpandTable[0], 0u);
    EXPECT_EQ(g_alphaExpandTable[1], 0x11000000u);
    EXPECT_EQ(g_alphaExpandTable[15], 0xFF000000u);
}

TEST(ImgTables, PrecisionSegments) {
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_5TO8 + 0], 0u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_5TO8 + 16], 132u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_5TO8 + 31], 255u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_6TO8 + 63], 255u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_8TO5 + 255], 31u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_8TO5 + 132], 16u);
    // 3 and 4 lie on either side of the rounding point: (3 + 4) >> 3 is 0 and (4 + 4) >> 3 is 1.
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_8TO5 + 3], 0u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_8TO5 + 4], 1u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_8TO4 + 0x88], 8u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_8TO4 + 0x77], 7u);
    EXPECT_EQ(g_imgPrecTable[IMG_PREC_4TO8 + 0xA], 0xAAu);
    // Narrowing a widened value gives the value back, for every pair of depths.
    struct Pair {
        u32 up, down, bits;
    } pairs[] = {{IMG_PREC_4TO8, IMG_PREC_8TO4, 4}, {IMG_PREC_5TO8, IMG_PREC_8TO5, 5},
                 {IMG_PREC_6TO8, IMG_PREC_8TO6, 6}, {IMG_PREC_4TO5, IMG_PREC_5TO4, 4},
                 {IMG_PREC_4TO6, IMG_PREC_6TO4, 4}, {IMG_PREC_5TO6, IMG_PREC_6TO5, 5}};
    // The widened value is itself the index into the narrowing segment: 16 becomes 132, and entry
    // 132 gives 16 again.
    for (const Pair& p : pairs)
        for (u32 a = 0; a < (1u << p.bits); ++a)
            EXPECT_EQ(g_imgPrecTable[p.down + g_imgPrecTable[p.up + a]], a) << p.up << " " << a;
}

TEST(ImgTablesDeath, ChecksCatchAWrongEntry) {
    // The check takes a pointer, so a writable copy can carry the wrong entry and the read-only
    // table needs no unlocking.
    std::vector<u32> prec(g_imgPrecTable, g_imgPrecTable + IMG_PREC_TABLE_SIZE);
    prec[IMG_PREC_8TO6 + 200] += 1;
    EXPECT_ENGINE_ASSERT(ImgPrecCheckTable(prec.data()), "g_imgPrecTable\\[offset\\] == EQ_DN\\(6, 8, a\\)");

    static u32 blend[16][256];
    static u32 expand[16];
    for (u32 a = 0; a < 16; ++a) {
        for (u32 v = 0; v < 256; ++v)
            blend[a][v] = g_alphaBlendTable[a][v];
        expand[a] = g_alphaExpandTable[a];
    }
    blend[8][1] = 1;  // the plain rounded product, not the complement
    EXPECT_ENGINE_ASSERT(ImgAlphaCheckTables(blend, expand),
                         "g_alphaBlendTable\\[0xf - alpha\\]\\[value\\] == value - ");
    // Restoring the blend entry leaves the expand table as the only cause of the next failure; its
    // entry 3 should be 0x33000000.
    blend[8][1] = 0;
    expand[3] = 0x30000000;
    EXPECT_ENGINE_ASSERT(ImgAlphaCheckTables(blend, expand), "g_alphaExpandTable\\[alpha\\] == 0x11000000 \\* alpha");
}

}  // namespace

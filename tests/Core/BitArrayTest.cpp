/*
 * Exercises a bit array kept as 32-bit words: fields that straddle words, searches, word-wise
 * logic and failed preconditions. Where stored words are copied into a vector, the comparison
 * covers their number as well as their values, so a zero word left at the end fails the test.
 * Steps within a test build on the bits that earlier steps left behind.
 */
#include "Core/Collections/BitArray.h"
#include "Support/TestSupport.h"

#include <vector>

namespace {
std::vector<u32> Words(const CBitArray& b) { return std::vector<u32>(b.begin(), b.end()); }
using W = std::vector<u32>;
}  // namespace

TEST(BitArray, SetBitsAcrossWordsAndTrim) {
    CBitArray b;
    b.SetBits(0, 1, 1);
    b.SetBits(30, 4, 0xF);
    EXPECT_EQ(Words(b), (W{0xC0000001u, 0x3u}));
    EXPECT_EQ(b.GetBits(30, 4), 0xFu);
    // Bits 29 and 34 are clear on either side of the four set bits, so the field reads 011110, or
    // 0x1E.
    EXPECT_EQ(b.GetBits(29, 6), 0x1Eu);
    b.SetBits(30, 4, 0);
    EXPECT_EQ(Words(b), (W{0x1u}));     // the second word is trimmed away
    b.SetBits(0, 1, 0);
    EXPECT_EQ(b.Count(), 0u);

    b.SetBits(40, 32, 0xDEADBEEFu);
    // Bit 40 is bit 8 of word 1, so the value's low 24 bits land there and its top byte 0xDE
    // spills into word 2.
    EXPECT_EQ(Words(b), (W{0, 0xADBEEF00u, 0xDEu}));
    EXPECT_EQ(b.GetBits(40, 32), 0xDEADBEEFu);
    b.SetBits(44, 8, 0x12);             // overwrites only its field
    EXPECT_EQ(b.GetBits(40, 32), 0xDEADB12Fu);
    EXPECT_EQ(b.GetBits(200, 32), 0u);  // past the end reads 0
    EXPECT_EQ(b.GetBits(64, 32), 0xDEu);
    EXPECT_EQ(b.GetBits(5, 0), 0u);
    b.Set(3, true);
    EXPECT_TRUE(b.Get(3));
    EXPECT_FALSE(b.Get(4));
}

TEST(BitArray, FindNext) {
    CBitArray b;
    EXPECT_EQ(b.FindNextSet(0, 0xffffffffu), -1);
    EXPECT_EQ(b.FindNextClear(0, 0xffffffffu), 0u);
    b.SetBits(0, 32, 0xffffffffu);
    b.SetBits(32, 32, 0xffffffffu);
    // Bits past the last word count as clear, so two full words give 64 and not a failure value.
    EXPECT_EQ(b.FindNextClear(0, 0xffffffffu), 64u);
    EXPECT_EQ(b.FindNextSet(0, 0xffffffffu), 0);
    // The mask applies only to the word where the search starts; later words are read whole, so a
    // zero mask on word 1 still finds bit 100 below.
    EXPECT_EQ(b.FindNextSet(0, 0xfffffff0u), 4);
    EXPECT_EQ(b.FindNextSet(1, 0), -1);            // masked-out last word: none
    b.SetBits(37, 1, 0);
    EXPECT_EQ(b.FindNextClear(0, 0xffffffffu), 37u);
    EXPECT_EQ(b.FindNextClear(1, 0xffffffc0u), 64u);  // bit 37 masked out
    b.SetBits(100, 1, 1);
    EXPECT_EQ(b.FindNextSet(1, 0), 100);
    EXPECT_EQ(b.FindNextSet(2, 0), 100);
}

TEST(BitArray, WordOperations) {
    CBitArray a, b;
    a.SetBits(0, 32, 0xF0F0F0F0u);
    a.SetBits(32, 32, 0x0000FFFFu);
    a.SetBits(64, 8, 0xFF);
    b.SetBits(0, 32, 0xFF00FF00u);
    b.SetBits(32, 32, 0x0000FF00u);

    CBitArray x;
    x.Or(a);
    x.And(b);                                   // shorter count wins
    EXPECT_EQ(Words(x), (W{0xF000F000u, 0x0000FF00u}));

    CBitArray y;
    y.Or(a);
    y.AndNot(b);
    // The third word has no partner in b and survives unchanged.
    EXPECT_EQ(Words(y), (W{0x00F000F0u, 0x000000FFu, 0xFFu}));

    CBitArray z;
    z.Or(b);
    z.Xor(b);                                   // all clear: trimmed to nothing
    EXPECT_EQ(z.Count(), 0u);
    z.Xor(a);
    EXPECT_EQ(Words(z), Words(a));

    CBitArray n;
    n.SetBits(0, 32, 0x0000FFFFu);
    n.Not();
    EXPECT_EQ(Words(n), (W{0xFFFF0000u}));

    const u8 bytes[5] = {0x01, 0x02, 0x03, 0x04, 0x00};
    CBitArray s;
    s.SetBits(200, 1, 1);
    s.SetFromBytes(bytes, 5);                   // 2 words, the zero tail trimmed
    EXPECT_EQ(Words(s), (W{0x04030201u}));
}

TEST(BitArray, ContractViolationsAssert) {
    // 0x10 >> 4 leaves 1, so the value does not fit its field.
    EXPECT_ENGINE_ASSERT(
        {
            CBitArray b;
            b.SetBits(0, 4, 0x10);
        },
        "\\(count == 8 \\* sizeof\\(value\\)\\) \\|\\| !\\(value >> count\\)");
    EXPECT_ENGINE_ASSERT(
        {
            CBitArray b;
            b.GetBits(0, 33);
        },
        "count <= 8 \\* sizeof\\(unsigned\\)");
    EXPECT_ENGINE_ASSERT(
        {
            CBitArray b;
            b.SetBits(0, 8, 1);
            b.Trim(2);
        },
        "count <= m_count file=");
}

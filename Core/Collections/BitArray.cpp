// Bit array operations.
#include "Core/Collections/BitArray.h"

#include "Core/Basics/BitMath.h"

// Edits, searches and combines the 32-bit words of a CBitArray, whose inline methods forward here.
// Writers that may need more words grow the array first and fetch the word pointer afterwards,
// since growing can move the storage. Trimming walks back from a given count over zero words and
// cuts the array there; the count must not exceed the current one. Readers take a word past the
// end as 0 instead of growing the array.
void BitArrayTrim(CBitArray* bits, u32 count) {
    ASSERTMSG(count <= bits->Count(), "count <= m_count");
    const u32* words = bits->Ptr();
    while (count && !words[count - 1])
        --count;
    bits->Truncate(count);
}

void BitArraySetBits(CBitArray* bits, u32 bit, u32 count, u32 value) {
    ASSERT(count >= 1 && count <= 32);
    // Extra high bits in value would spill over the neighbouring bits, since the merge clears only
    // count bits. A full 32-bit count skips the test because shifting a u32 by 32 is undefined.
    ASSERT((count == 8 * sizeof(value)) || !(value >> count));
    // 64-bit index arithmetic: a field near bit 2^32 must not wrap.
    u64 lastBit = u64(bit) + count - 1;
    u32 firstWord = bit >> 5;
    u32 lastWord = u32(lastBit >> 5);
    bits->GrowCount(lastWord + 1, true);
    u32* words = bits->Ptr();
    u32 shift = bit & 31;
    // At most 32 bits shifted by at most 31 fit in 63, so one u64 covers both words. For bit 30,
    // count 4, value 0b1011, the low 0b11 ends word 0 and 0b10 starts word 1.
    u64 field = u64(BitMathMask(count)) << shift;
    u64 both = u64(words[firstWord]);
    if (lastWord != firstWord)
        both |= u64(words[lastWord]) << 32;
    both = (both & ~field) | (u64(value) << shift);
    words[firstWord] = u32(both);
    if (lastWord != firstWord)
        words[lastWord] = u32(both >> 32);
    // Only a write that reaches the last word can leave a zero word at the end, including one just
    // added by writing zeros past the end.
    if (lastWord + 1 == bits->Count())
        BitArrayTrim(bits, bits->Count());
}

u32 BitArrayGetBits(const CBitArray* bits, u32 bit, u32 count) {
    ASSERT(count <= 8 * sizeof(unsigned));
    if (!count)
        return 0;
    u32 words = bits->Count();
    u32 firstWord = bit >> 5;
    // A field that crosses a word boundary takes its upper part from the next word: bit 30 with
    // count 4 ends at bit 33, in word 1.
    u32 lastWord = u32((u64(bit) + count - 1) >> 5);
    u64 both = 0;
    if (firstWord < words)
        both = bits->Ptr()[firstWord];
    if (lastWord != firstWord && lastWord < words)
        both |= u64(bits->Ptr()[lastWord]) << 32;
    return u32(both >> (bit & 31)) & BitMathMask(count);
}

int BitArrayFindNextSet(const CBitArray* bits, u32 word, u32 mask) {
    u32 count = bits->Count();
    const u32* words = bits->Ptr();
    for (u32 w = word; w < count; ++w) {
        u32 v = words[w];
        // The mask limits the starting word alone, so a search can resume inside a word: with word
        // 0x9 and mask 0xFFFFFFFE the result is bit 3.
        if (w == word)
            v &= mask;
        if (v)
            return int(w * 32 + BitMathLowBit(v));
    }
    return -1;
}

u32 BitArrayFindNextClear(const CBitArray* bits, u32 word, u32 mask) {
    u32 count = bits->Count();
    const u32* words = bits->Ptr();
    for (u32 w = word; w < count; ++w) {
        u32 v = ~words[w];
        if (w == word)
            v &= mask;
        if (v)
            return w * 32 + BitMathLowBit(v);
    }
    // Past the last word every bit reads as 0.
    if (word >= count && mask)
        return word * 32 + BitMathLowBit(mask);
    // An empty mask rules out the whole starting word, so the answer is the first bit of the next
    // one.
    if (word >= count)
        return (word + 1) * 32;
    return count * 32;
}

void BitArrayAnd(CBitArray* bits, const CBitArray& other) {
    u32 count = bits->Count() < other.Count() ? bits->Count() : other.Count();
    u32* words = bits->Ptr();
    for (u32 w = 0; w < count; ++w)
        words[w] &= other.Ptr()[w];
    // Words beyond the shorter array would be ANDed with 0, so cutting to the common count clears
    // them.
    BitArrayTrim(bits, count);
}

void BitArrayAndNot(CBitArray* bits, const CBitArray& other) {
    u32 count = bits->Count() < other.Count() ? bits->Count() : other.Count();
    u32* words = bits->Ptr();
    for (u32 w = 0; w < count; ++w)
        words[w] &= ~other.Ptr()[w];
    // Words beyond the other array keep their bits, hence the trim starts from the full count.
    BitArrayTrim(bits, bits->Count());
}

void BitArrayOr(CBitArray* bits, const CBitArray& other) {
    bits->GrowCount(other.Count(), true);
    u32* words = bits->Ptr();
    for (u32 w = 0; w < other.Count(); ++w)
        words[w] |= other.Ptr()[w];
    BitArrayTrim(bits, bits->Count());
}

void BitArrayXor(CBitArray* bits, const CBitArray& other) {
    bits->GrowCount(other.Count(), true);
    u32* words = bits->Ptr();
    for (u32 w = 0; w < other.Count(); ++w)
        words[w] ^= other.Ptr()[w];
    BitArrayTrim(bits, bits->Count());
}

void BitArraySetFromBytes(CBitArray* bits, const void* data, u32 bytes) {
    // Rounds up to whole words, 5 bytes giving 2; the 64-bit product keeps large byte counts from
    // wrapping.
    u32 count = u32((u64(bytes) * 8 + 31) / 32);
    bits->GrowCount(count, true);
    ASSERTMSG(bits->Bytes() >= bytes, "Bytes() >= bytes");
    MemCopy(bits->Ptr(), data, bytes);
    BitArrayTrim(bits, count);
}

void BitArrayNot(CBitArray* bits) {
    u32* words = bits->Ptr();
    for (u32 w = 0; w < bits->Count(); ++w)
        words[w] = ~words[w];
}

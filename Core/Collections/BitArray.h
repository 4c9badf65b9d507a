// Bit array over a growable array of 32-bit words. Bit i is bit (i AND 31) of
// word (i >> 5); bits past the last word read as 0. After an operation that
// can clear bits, trailing zero words are dropped.
#pragma once

#include "Core/Collections/Array.h"

class CBitArray;

void BitArraySetBits(CBitArray* bits, u32 bit, u32 count, u32 value);
u32  BitArrayGetBits(const CBitArray* bits, u32 bit, u32 count);
int  BitArrayFindNextSet(const CBitArray* bits, u32 word, u32 mask);
u32  BitArrayFindNextClear(const CBitArray* bits, u32 word, u32 mask);
void BitArrayTrim(CBitArray* bits, u32 count);
void BitArrayAnd(CBitArray* bits, const CBitArray& other);
void BitArrayAndNot(CBitArray* bits, const CBitArray& other);
void BitArrayOr(CBitArray* bits, const CBitArray& other);
void BitArrayXor(CBitArray* bits, const CBitArray& other);
void BitArraySetFromBytes(CBitArray* bits, const void* data, u32 bytes);
void BitArrayNot(CBitArray* bits);

class CBitArray : public TArray<u32> {
public:
    // Writes `count` (1 to 32) bits of value starting at bit.
    void SetBits(u32 bit, u32 count, u32 value) { BitArraySetBits(this, bit, count, value); }
    void Set(u32 bit, bool value) { BitArraySetBits(this, bit, 1, value ? 1u : 0u); }
    u32  GetBits(u32 bit, u32 count) const { return BitArrayGetBits(this, bit, count); }
    bool Get(u32 bit) const { return BitArrayGetBits(this, bit, 1) != 0; }

    // Lowest set bit of (words[word] AND mask), then of the words that
    // follow; -1 when there is none.
    int FindNextSet(u32 word, u32 mask) const { return BitArrayFindNextSet(this, word, mask); }
    // Lowest bit clear in the words (and set in mask for the first word);
    // the first bit after the last word when every word is full.
    u32 FindNextClear(u32 word, u32 mask) const { return BitArrayFindNextClear(this, word, mask); }

    void Trim(u32 count) { BitArrayTrim(this, count); }
    void And(const CBitArray& other) { BitArrayAnd(this, other); }
    void AndNot(const CBitArray& other) { BitArrayAndNot(this, other); }
    void Or(const CBitArray& other) { BitArrayOr(this, other); }
    void Xor(const CBitArray& other) { BitArrayXor(this, other); }
    void SetFromBytes(const void* data, u32 bytes) { BitArraySetFromBytes(this, data, bytes); }
    void Not() { BitArrayNot(this); }
};

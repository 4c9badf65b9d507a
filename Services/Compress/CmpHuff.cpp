// Huffman codes of compressed blocks.
#include "Services/Compress/CmpHuff.h"

#include <algorithm>
#include <cstring>

#include "Core/Basics/Error.h"

namespace {

// Canonical codes: by length, then by symbol value; the first code of each
// length is all ones and the codes count downward.
void AssignCodes(CmpHuffCode codes[], const u8 lengths[], u32 symbolCount) {
    u32 count[CMP_MAX_ENCODED_BITS + 1] = {};
    for (u32 s = 0; s < symbolCount; ++s)
        count[lengths[s]]++;
    u32 next[CMP_MAX_ENCODED_BITS + 1] = {};
    u32 code = 1;
    for (u32 len = 1; len <= CMP_MAX_ENCODED_BITS; ++len) {
        next[len] = code;
        code = (code - count[len]) * 2 + 1;
    }
    for (u32 s = 0; s < symbolCount; ++s) {
        u32 len = lengths[s];
        if (len) {
            codes[s].bitCount = len;
            codes[s].value = next[len]--;
        } else {
            codes[s].bitCount = 0;
            codes[s].value = 0;
        }
    }
}

struct CPairCode {
    CmpHuffCode codes[CMP_PAIR_SYMBOLS];
    CCmpHuffDecoder decoder;
    CPairCode() {
        AssignCodes(codes, s_pairCodeLengths, CMP_PAIR_SYMBOLS);
        bool complete = decoder.Build(s_pairCodeLengths, CMP_PAIR_SYMBOLS);
        ASSERT(complete);
    }
};

// Stores e into the n entries from p on; n is a power of two.
inline void Fill(u32* p, u32 n, u32 e) {
    if (n < 4) {
        for (u32 j = 0; j < n; ++j)
            p[j] = e;
        return;
    }
    const u32 four[4] = {e, e, e, e};
    if (n < 16) {
        for (u32 j = 0; j < n; j += 4)
            std::memcpy(p + j, four, sizeof(four));
        return;
    }
    // Sixteen entries a step: a quarter of the steps (n is a power of two).
    for (u32 j = 0; j < n; j += 16) {
        std::memcpy(p + j, four, sizeof(four));
        std::memcpy(p + j + 4, four, sizeof(four));
        std::memcpy(p + j + 8, four, sizeof(four));
        std::memcpy(p + j + 12, four, sizeof(four));
    }
}

// Stores e, e + 1 << 16, e + 2 << 16 ... into the n entries from p on, each
// value into 2^shift entries in a row; n is a power of two of at least 2^shift.
inline void FillRamp(u32* p, u32 n, u32 e, u32 shift) {
    if (shift >= 2) {
        const u32 run = 1u << shift;
        for (u32 j = 0; j < n; j += run, e += 1u << 16)
            Fill(p + j, run, e);
        return;
    }
    if (n < 4) {
        for (u32 j = 0; j < n; ++j)
            p[j] = e + ((j >> shift) << 16);
        return;
    }
    u32 v[4];
    for (u32 k = 0; k < 4; ++k)
        v[k] = e + ((k >> shift) << 16);
    const u32 step = (4u >> shift) << 16;
    for (u32 j = 0; j < n; j += 4) {
        std::memcpy(p + j, v, sizeof(v));
        for (u32 k = 0; k < 4; ++k)
            v[k] += step;
    }
}

const CPairCode& PairCode() {
    static const CPairCode s_pairCode;
    return s_pairCode;
}

void WriteTable(CCmpBitWriter* writer, const u8 lengths[], u32 symbolCount) {
    ASSERT(symbolCount < 0x10000);
    const CPairCode& pair = PairCode();
    writer->Write(16, symbolCount);
    int s = int(symbolCount) - 1;
    while (s >= 0) {
        u32 bitCount = lengths[s];
        u32 count = 0;   // run length - 1
        while (s - int(count) - 1 >= 0 && lengths[s - count - 1] == bitCount && count < 7)
            count++;
        ASSERT(count <= 7);
        ASSERT(bitCount <= 0x1f);
        CmpHuffWrite(writer, pair.codes[count * 32 + bitCount]);
        s -= int(count) + 1;
    }
}

}  // namespace

const CmpHuffCode& CmpHuffPairCode(u32 pairSymbol) {
    ASSERT(pairSymbol < CMP_PAIR_SYMBOLS);
    return PairCode().codes[pairSymbol];
}

u32 CmpHuffBuild(CmpHuffCode codes[], u32 symbolCount, const u32 freq[], CCmpBitWriter* writer) {
    ASSERT(symbolCount <= CMP_HUFF_MAX_SYMBOLS);
    u32 S = symbolCount;
    while (S && !freq[S - 1])
        S--;

    // Symbols by descending frequency, equal ones by ascending value.
    u16 order[CMP_HUFF_MAX_SYMBOLS];
    u32 n = 0;
    for (u32 s = 0; s < S; ++s)
        if (freq[s])
            order[n++] = u16(s);
    std::sort(order, order + n, [freq](u16 a, u16 b) { return freq[a] != freq[b] ? freq[a] > freq[b] : a < b; });

    u32 groupCount[CMP_MAX_POSSIBLE_BITS + 1] = {};
    if (n <= 1) {
        groupCount[0] = n;
    } else {
        // The tree in one array kept in non-decreasing weight order: leaves are
        // taken in ascending frequency, internal nodes combine the two oldest
        // nodes not yet combined; a leaf goes first on a tie.
        u64 weight[2 * CMP_HUFF_MAX_SYMBOLS];
        int child[2 * CMP_HUFF_MAX_SYMBOLS];
        u32 total = 2 * n - 1;
        u32 leaf = 0;       // leaves taken, counted from the least frequent
        u32 combined = 0;   // oldest node not yet combined
        u32 count = 0;
        auto leafFreq = [&](u32 i) { return u64(freq[order[n - 1 - i]]); };
        while (count < total) {
            bool canCombine = combined + 1 < count;
            if (canCombine && (leaf == n || weight[combined] + weight[combined + 1] < leafFreq(leaf))) {
                weight[count] = weight[combined] + weight[combined + 1];
                child[count] = int(combined);
                combined += 2;
            } else {
                weight[count] = leafFreq(leaf);
                child[count] = -1;
                leaf++;
            }
            count++;
        }
        // Depths from the root down; children always precede their parent.
        u32 depth[2 * CMP_HUFF_MAX_SYMBOLS];
        depth[total - 1] = 0;
        for (int i = int(total) - 1; i >= 0; --i) {
            if (child[i] >= 0) {
                depth[child[i]] = depth[i] + 1;
                depth[child[i] + 1] = depth[i] + 1;
            } else {
                u32 bitCount = depth[i];
                ASSERT(bitCount < CMP_MAX_POSSIBLE_BITS);
                groupCount[bitCount]++;
            }
        }
        // Limit the lengths (the BITS adjustment of JPEG's Annex K).
        for (u32 i = CMP_MAX_POSSIBLE_BITS; i > CMP_MAX_ENCODED_BITS; --i) {
            while (groupCount[i]) {
                u32 j = i - 2;
                while (!groupCount[j])
                    j--;
                groupCount[i] -= 2;
                groupCount[i - 1] += 1;
                groupCount[j + 1] += 2;
                groupCount[j] -= 1;
            }
        }
        ASSERT(!groupCount[0]);
    }

    // The most frequent symbols get the shortest lengths.
    u8 lengths[CMP_HUFF_MAX_SYMBOLS] = {};
    u32 k = groupCount[0];
    for (u32 len = 1; len <= CMP_MAX_ENCODED_BITS; ++len)
        for (u32 i = 0; i < groupCount[len]; ++i)
            lengths[order[k++]] = u8(len);

    if (writer)
        WriteTable(writer, lengths, S);

    AssignCodes(codes, lengths, S);
    for (u32 s = S; s < symbolCount; ++s)
        codes[s] = CmpHuffCode{0, 0};
    return S;
}

bool CCmpHuffDecoder::Build(const u8 lengths[], u32 symbolCount, const u32 payload[]) {
    ASSERT(symbolCount <= CMP_HUFF_MAX_SYMBOLS);
    u32 count[CMP_MAX_ENCODED_BITS + 1] = {};
    for (u32 s = 0; s < symbolCount; ++s) {
        ASSERT(lengths[s] <= CMP_MAX_ENCODED_BITS);
        count[lengths[s]]++;
    }
    return BuildCounted(lengths, count, symbolCount, payload, true);
}

bool CCmpHuffDecoder::BuildCounted(const u8 lengths[], const u32 counted[], u32 symbolCount, const u32 payload[],
                                   bool foldExtraBits, bool fastTable) {
    ASSERT(symbolCount <= CMP_HUFF_MAX_SYMBOLS);
    m_symbolCount = symbolCount;
    u32 count[CMP_MAX_ENCODED_BITS + 1];
    count[0] = 0;
    for (u32 len = 1; len <= CMP_MAX_ENCODED_BITS; ++len)
        count[len] = counted[len];
    u32 coded = 0;
    for (u32 len = 1; len <= CMP_MAX_ENCODED_BITS; ++len)
        coded += count[len];

    for (u32 len = 0; len <= CMP_MAX_ENCODED_BITS; ++len) {
        m_count[len] = 0;
        m_offset[len] = 0;
        m_firstCode[len] = 0;
    }
    if (!coded) {
        // No code at all: the last symbol has a zero-bit code, or, with no
        // symbol, every lookup fails.
        m_maxBits = 0;
        u32 last = symbolCount - 1;
        m_noCode = symbolCount ? EntryOf(payload ? payload[last] : last << 16, 0) : ENTRY_NONE;
        if (fastTable) {
            u32 e = symbolCount ? m_noCode : ENTRY_LONG;
            for (u32 i = 0; i < CMP_HUFF_FAST_SIZE; ++i)
                m_fast[i] = e;
        }
        return true;
    }

    // The lengths must fill the code space exactly: a pattern without a code
    // or two codes sharing a prefix can only come from damaged data.
    u64 space = 0;
    for (u32 len = 1; len <= CMP_MAX_ENCODED_BITS; ++len)
        space += u64(count[len]) << (CMP_MAX_ENCODED_BITS - len);
    if (space != (u64(1) << CMP_MAX_ENCODED_BITS))
        return false;

    // Symbols by length, then value; first codes in the complemented (DEFLATE)
    // numbering, in which codes count upward.
    u32 offset = 0;
    u32 code = 0;
    m_maxBits = 0;
    m_noCode = ENTRY_NONE;
    for (u32 len = 1; len <= CMP_MAX_ENCODED_BITS; ++len) {
        code = (code + count[len - 1]) << 1;
        m_firstCode[len] = code;
        m_count[len] = u16(count[len]);
        m_offset[len] = u16(offset);
        offset += count[len];
        if (count[len])
            m_maxBits = len;
    }
    u16 fill[CMP_MAX_ENCODED_BITS + 1];
    for (u32 len = 0; len <= CMP_MAX_ENCODED_BITS; ++len)
        fill[len] = m_offset[len];
    for (u32 s = 0; s < symbolCount; ++s)
        if (lengths[s])
            m_sorted[fill[lengths[s]]++] = payload ? payload[s] : s << 16;
    if (!fastTable)
        return true;

    for (u32 len = 1; len <= CMP_HUFF_FAST_BITS; ++len) {
        for (u32 i = 0; i < count[len]; ++i) {
            u32 value = ((1u << len) - 1) - (m_firstCode[len] + i);   // the code as sent
            u32 first = value << (CMP_HUFF_FAST_BITS - len);
            u32 n = 1u << (CMP_HUFF_FAST_BITS - len);
            u32 payload = m_sorted[m_offset[len] + i];
            u32 extra = (payload >> 8) & 0x1f;
            if (!extra || !foldExtraBits || len + extra > CMP_HUFF_FAST_BITS) {
                // Slots are filled from the top down: four or sixteen
                // entries ending at the code's last slot put the rest where
                // the codes that follow go anyway (a fixed count of stores
                // for each code of 7 bits or more, with no loop to leave).
                const u32 e = EntryOf(payload, len);
                const u32 four[4] = {e, e, e, e};
                if (n < 4) {
                    std::memcpy(m_fast + first + n - 4, four, sizeof(four));
                } else if (n <= 16) {
                    u32* p = m_fast + first + n - 16;
                    std::memcpy(p, four, sizeof(four));
                    std::memcpy(p + 4, four, sizeof(four));
                    std::memcpy(p + 8, four, sizeof(four));
                    std::memcpy(p + 12, four, sizeof(four));
                } else {
                    Fill(m_fast + first, n, e);
                }
                continue;
            }
            // The extra bits fit in the index too: each slot carries the
            // base plus its own extra bits, and no extra bits are left to read.
            u32 entry = (payload & ~(0x1fu << 8)) | (len + extra);
            FillRamp(m_fast + first, n, entry, CMP_HUFF_FAST_BITS - len - extra);
        }
    }
    if (m_maxBits <= CMP_HUFF_FAST_BITS)
        return true;

    // Longer codes: the longest code under each fast slot sizes that slot's
    // second-level table (codes come by increasing length, so the last one
    // seen is the longest). A complete code leaves no fast slot at 0 except
    // these, which marks them as not yet given a table.
    u8 longest[CMP_HUFF_FAST_SIZE];
    for (u32 len = CMP_HUFF_FAST_BITS + 1; len <= m_maxBits; ++len) {
        for (u32 i = 0; i < count[len]; ++i) {
            u32 value = ((1u << len) - 1) - (m_firstCode[len] + i);
            u32 slot = value >> (len - CMP_HUFF_FAST_BITS);
            longest[slot] = u8(len);
            m_fast[slot] = 0;
        }
    }
    u32 used = 0;
    for (u32 len = CMP_HUFF_FAST_BITS + 1; len <= m_maxBits; ++len) {
        u32 rest = len - CMP_HUFF_FAST_BITS;
        for (u32 i = 0; i < count[len]; ++i) {
            u32 value = ((1u << len) - 1) - (m_firstCode[len] + i);
            u32 slot = value >> rest;
            u32 e = m_fast[slot];
            if (!e) {
                u32 bits = std::min<u32>(longest[slot] - CMP_HUFF_FAST_BITS, CMP_HUFF_SUB_MAX_BITS);
                e = ENTRY_LONG;   // no room left: the walk decodes this slot
                if (used + (1u << bits) <= CMP_HUFF_SUB_SIZE) {
                    e = ENTRY_LONG | (used << 16) | bits;
                    used += 1u << bits;
                }
                m_fast[slot] = e;
            }
            u32 bits = e & 0xff;
            if (!bits)
                continue;
            u32 low = value & ((1u << rest) - 1);
            u32* sub = m_sub + (e >> 16);
            if (rest <= bits) {
                u32 first = low << (bits - rest);
                u32 n = 1u << (bits - rest);
                Fill(sub + first, n, EntryOf(m_sorted[m_offset[len] + i], len));
            } else {
                sub[low >> (rest - bits)] = ENTRY_LONG;
            }
        }
    }
    return true;
}

u32 CCmpHuffDecoder::Walk(u32 w, u32 firstLength) const {
    u32 x = ~w;
    for (u32 len = firstLength; len <= m_maxBits; ++len) {
        u32 d = (x >> (32 - len)) - m_firstCode[len];
        if (d < m_count[len])
            return EntryOf(m_sorted[m_offset[len] + d], len);
    }
    return ENTRY_NONE;
}

bool CmpHuffReadTable(CCmpHuffDecoder* decoder, CCmpBitReader* reader, u32 alphabetSize,
                      const u32 payload[], bool foldExtraBits, bool fastTable) {
    ASSERT(alphabetSize <= CMP_HUFF_MAX_SYMBOLS);
    u32 symbolCount = reader->Read(16);
    if (symbolCount > alphabetSize)
        return false;
    const CCmpHuffDecoder& pair = PairCode().decoder;
    // Each run is stored as one word of eight lengths ending at its last
    // symbol; the words of later runs (lower symbols) overwrite what a word
    // puts below its run, and the room in front takes what falls below 0.
    constexpr u32 LEAD = 8;
    u8 stored[LEAD + CMP_HUFF_MAX_SYMBOLS];
    u8* const lengths = stored + LEAD;
    u32 count[CMP_MAX_ENCODED_BITS + 1] = {};
    int s = int(symbolCount) - 1;
    // One (length, run) pair; false when the run passes symbol 0.
    auto take = [&](u32 p) {
        ASSERT(p < CMP_PAIR_SYMBOLS);
        u32 bitCount = p & 31;
        int run = int(p >> 5) + 1;
        if (run > s + 1)
            return false;
        const u64 eight = u64(bitCount) * 0x0101010101010101ull;
        std::memcpy(lengths + s - 7, &eight, 8);
        count[bitCount] += u32(run);
        s -= run;
        return true;
    };
    // Pair codes are at most 16 bits: when the longest table fits in the
    // input left, the pairs are read with the word reader, which refills
    // without testing for the end.
    constexpr u32 TABLE_WORDS = CMP_HUFF_MAX_SYMBOLS * 16 / 32 + 4;
    if (s >= 0 && reader->NextWord() + 4 * TABLE_WORDS <= reader->End()) {
        const u8* base = reader->NextWord() - 8;   // a word boundary before the position
        CCmpWordBits bits(base, reader->BitPosition(base));
        bits.Refill();
        do {
            u32 e = pair.Lookup(bits.Peek32());   // the pair code is complete: always a symbol
            bits.Consume(e & 0xff);
            bits.Refill();
            if (!take(e >> 16))
                return false;
        } while (s >= 0);
        reader->Seek(base, bits.Position());
    } else {
        while (s >= 0)
            if (!take(pair.Decode(reader)))
                return false;
    }
    return decoder->BuildCounted(lengths, count, symbolCount, payload, foldExtraBits, fastTable);
}

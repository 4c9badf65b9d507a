// Huffman codes of compressed blocks: length-limited canonical codes built
// from symbol frequencies, the code-length table that carries them, and the
// table-driven decoder.
#pragma once

#include "Core/Basics/Types.h"
#include "Services/Compress/CmpIo.h"
#include "Services/Compress/CmpTables.h"

// One symbol's code: the code in the low bitCount bits of value.
struct CmpHuffCode {
    u32 bitCount;
    u32 value;
};

// Builds the codes of an alphabet of symbolCount symbols from their
// frequencies into codes[0 .. symbolCount) and, when writer is given, writes
// the code-length table. Returns the table's symbol count S (the alphabet less
// its trailing unused symbols); symbols without a code get {0, 0}.
u32 CmpHuffBuild(CmpHuffCode codes[], u32 symbolCount, const u32 freq[], CCmpBitWriter* writer);

// Code of a symbol of the fixed code that sends the (length, run) pairs of a
// code-length table; symbol = (run - 1) * 32 + length.
const CmpHuffCode& CmpHuffPairCode(u32 pairSymbol);

// Writes one symbol of a code set.
inline void CmpHuffWrite(CCmpBitWriter* writer, const CmpHuffCode& code) {
    writer->Write(code.bitCount, code.value);
}

constexpr u32 CMP_HUFF_FAST_BITS   = 10;
constexpr u32 CMP_HUFF_FAST_SIZE   = 1u << CMP_HUFF_FAST_BITS;
constexpr u32 CMP_HUFF_SUB_MAX_BITS = 8;      // bits a second-level table indexes at most
constexpr u32 CMP_HUFF_SUB_SIZE    = 2048;    // entries of all second-level tables of one code
constexpr u32 CMP_HUFF_MAX_SYMBOLS = CMP_LITLEN_SYMBOLS_DELTA;   // largest alphabet read
constexpr u32 CMP_HUFF_NO_SYMBOL   = 0xffffffffu;                // a lookup that found no code

// Decoder of one code: codes up to CMP_HUFF_FAST_BITS long decode with one
// lookup of the next bits; longer ones continue in a second-level table of
// the bits after the first CMP_HUFF_FAST_BITS (codes up to CMP_HUFF_FAST_BITS +
// CMP_HUFF_SUB_MAX_BITS long, while the second-level space lasts), and the
// rest with a short canonical walk.
// A lookup gives an entry: a payload the caller chose per symbol when building
// (by default the symbol in bits 16-31), so that a lookup can also carry a
// symbol's base value and extra-bit count (bits 8-12), and in bits 0-7 the
// bits the symbol takes in all: its code length plus that extra-bit count.
// Where a code and its extra bits fit in the fast table's index, the fast
// entries carry the base plus the extra bits of their slot and an extra-bit
// count of 0.
class CCmpHuffDecoder {
public:
    // Fast slot of a longer code (bits 0-7: second-level index bits, 0 when
    // there is no second-level table; bits 16-31: its first entry), or a
    // second-level slot of a code longer than its table.
    static constexpr u32 ENTRY_LONG = 0x8000;
    static constexpr u32 ENTRY_NONE = 0xffffffffu;  // the table has no code for these bits

    // Builds the decoder from the code lengths of symbols 0 .. symbolCount - 1
    // (0 = no code); payload[s] (bits 8-14 and 16-31 only) goes into the
    // entries of symbol s, or s << 16 when payload is null. A table without any
    // code gives its last symbol a zero-bit code (no symbol at all when
    // symbolCount is 0). Returns false when the lengths do not fill the code
    // space exactly.
    bool Build(const u8 lengths[], u32 symbolCount, const u32 payload[] = nullptr);

    // Build with the number of codes of each length already counted
    // (count[1 .. CMP_MAX_ENCODED_BITS]; count[0] is not read). With
    // foldExtraBits false no fast entry takes its extra bits in: for a code
    // whose reader adds them anyway, that saves the table a slot per value.
    // With fastTable false only the codes are kept (for ForEachCode and
    // LookupWalk): the lookup tables are left unbuilt, for a caller that
    // decodes through a table of its own.
    bool BuildCounted(const u8 lengths[], const u32 count[], u32 symbolCount, const u32 payload[],
                      bool foldExtraBits, bool fastTable = true);

    // Entry for the next 32 bits w of the stream; ENTRY_NONE when no code matches.
    [[gnu::always_inline]] u32 Lookup(u32 w) const {
        u32 e = m_fast[w >> (32 - CMP_HUFF_FAST_BITS)];
        return (e & ENTRY_LONG) ? LookupSub(e, w) : e;
    }

    // The fast-table entry for the next 32 bits w: ENTRY_LONG set when the
    // code is longer than the table (continue with LookupSub).
    [[gnu::always_inline]] u32 FastEntry(u32 w) const { return m_fast[w >> (32 - CMP_HUFF_FAST_BITS)]; }

    // The fast table itself, indexed by the next CMP_HUFF_FAST_BITS bits.
    const u32* FastTable() const { return m_fast; }

    // Entry for the next 32 bits w whose fast entry e has ENTRY_LONG set.
    [[gnu::always_inline]] u32 LookupSub(u32 e, u32 w) const {
        u32 bits = e & 0xff;
        if (bits) {
            u32 s = m_sub[(e >> 16) + ((w << CMP_HUFF_FAST_BITS) >> (32 - bits))];
            if (!(s & ENTRY_LONG))
                return s;
        }
        return LookupLong(w);
    }

    // Decodes one symbol (of a decoder built without payload);
    // CMP_HUFF_NO_SYMBOL when the table has no code for the next bits.
    u32 Decode(CCmpBitReader* reader) const {
        u32 e = Lookup(reader->Peek32());
        if (e == ENTRY_NONE)
            return CMP_HUFF_NO_SYMBOL;
        reader->Consume(e & 0xff);
        return e >> 16;
    }

    u32 SymbolCount() const { return m_symbolCount; }

    // The entry of a symbol with a code of codeBits bits and this payload.
    static u32 EntryOf(u32 payload, u32 codeBits) { return payload | (codeBits + ((payload >> 8) & 0x1f)); }

    u32 LookupLong(u32 w) const { return Walk(w, CMP_HUFF_FAST_BITS + 1); }

    // Entry for the next 32 bits w by a walk over the codes alone (no table:
    // also for a decoder built without one); ENTRY_NONE when no code matches.
    u32 LookupWalk(u32 w) const { return m_maxBits ? Walk(w, 1) : m_noCode; }

    // LookupWalk for bits w known to start no code of up to shorterBits bits.
    u32 LookupWalkPast(u32 w, u32 shorterBits) const { return m_maxBits ? Walk(w, shorterBits + 1) : m_noCode; }

    // Longest code length (0 when the table has no code).
    u32 MaxBits() const { return m_maxBits; }

    // Calls visit(value, codeBits, payload) for every code, by increasing
    // length: value is the code as sent (codeBits bits).
    template <class F>
    void ForEachCode(F&& visit) const {
        for (u32 len = 1; len <= m_maxBits; ++len) {
            const u32 first = ((1u << len) - 1) - m_firstCode[len];
            for (u32 i = 0; i < m_count[len]; ++i)
                visit(first - i, len, m_sorted[m_offset[len] + i]);
        }
    }

private:
    u32 Walk(u32 w, u32 firstLength) const;

    u32 m_fastLead[16];                             // room for fills that start below m_fast
    u32 m_fast[CMP_HUFF_FAST_SIZE];
    u32 m_sub[CMP_HUFF_SUB_SIZE];                   // second-level tables
    u32 m_symbolCount;
    u32 m_maxBits;                                  // 0 for an empty table
    u32 m_noCode;                                   // what a table without codes gives
    u32 m_firstCode[CMP_MAX_ENCODED_BITS + 1];      // complemented first code per length
    u16 m_count[CMP_MAX_ENCODED_BITS + 1];
    u16 m_offset[CMP_MAX_ENCODED_BITS + 1];
    u32 m_sorted[CMP_HUFF_MAX_SYMBOLS];             // payloads by length, then symbol value
};

// Reads one code-length table of an alphabet of alphabetSize symbols and
// builds the decoder. False on a malformed table: more symbols than the
// alphabet has, a run that passes symbol 0, or lengths that do not fill the
// code space exactly. payload as for CCmpHuffDecoder::Build.
// foldExtraBits as for CCmpHuffDecoder::BuildCounted.
// fastTable as for CCmpHuffDecoder::BuildCounted.
bool CmpHuffReadTable(CCmpHuffDecoder* decoder, CCmpBitReader* reader, u32 alphabetSize,
                      const u32 payload[] = nullptr, bool foldExtraBits = true, bool fastTable = true);

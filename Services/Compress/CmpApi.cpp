// The two entry points of the compressor and the decoders of both methods.
#include "Services/Compress/CmpApi.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Services/Compress/CmpDict.h"
#include "Services/Compress/CmpHuff.h"
#include "Services/Compress/CmpIo.h"
#include "Services/Compress/CmpTables.h"

namespace {

constexpr u32 TOKENS_PER_GROUP = 4096;

inline bool Disjoint(const void* a, std::size_t aBytes, const void* b, std::size_t bBytes) {
    const u8* pa = static_cast<const u8*>(a);
    const u8* pb = static_cast<const u8*>(b);
    return !aBytes || !bBytes || pa + aBytes <= pb || pb + bBytes <= pa;
}

inline void Copy8(u8* out, const u8* src) {
    u64 v;
    std::memcpy(&v, src, 8);
    std::memcpy(out, &v, 8);
}

constexpr u32 COPY_SLACK = 32;   // bytes a match copy may write past its end, and more

inline void Store8(u8* out, u64 v) { std::memcpy(out, &v, 8); }

// Copies a match of length bytes from distance bytes back with room for
// COPY_SLACK bytes past it, which it may overwrite; the copy may overlap the
// bytes it produces, repeating a short pattern. Words are copied from far
// enough back that each reads only bytes already in place.
[[gnu::always_inline]] inline void CopyMatchFast(u8* out, u32 distance, u32 length) {
    const u8* src = out - distance;
    u8* const stop = out + length;
    if (distance >= 16) {
        // 16 bytes at a time: each copy reads only bytes already in place.
        // Most matches are short: two copies cover them without a test.
        u8 v[16];
        std::memcpy(v, src, 16);
        std::memcpy(out, v, 16);
        std::memcpy(v, src + 16, 16);
        std::memcpy(out + 16, v, 16);
        out += 32;
        src += 32;
        while (out < stop) {
            std::memcpy(v, src, 16);
            std::memcpy(out, v, 16);
            out += 16;
            src += 16;
        }
    } else if (distance >= 8) {
        // Most matches are short: two words cover them.
        Copy8(out, src);
        Copy8(out + 8, src + 8);
        out += 16;
        src += 16;
        while (out < stop) {
            Copy8(out, src);
            Copy8(out + 8, src + 8);
            out += 16;
            src += 16;
        }
    } else {
        // A short period: one word of the pattern, stored again and again a
        // whole number of periods further on.
        static constexpr u8 s_step[8] = {0, 8, 8, 6, 8, 5, 6, 7};
        u64 x;
        std::memcpy(&x, src, 8);
        u64 pattern = x & ((u64(1) << (8 * distance)) - 1);
        pattern |= pattern << (8 * distance);
        if (distance < 4)
            pattern |= pattern << (16 * distance);
        if (distance == 1)
            pattern |= pattern << 32;
        const u32 step = s_step[distance];
        do {
            Store8(out, pattern);
            out += step;
        } while (out < stop);
    }
}

// Copies a match of length bytes from distance bytes back that ends at or
// before end.
[[gnu::always_inline]] inline void CopyMatch(u8* out, u32 distance, u32 length, const u8* end) {
    if (u32(end - out) < length + COPY_SLACK) {
        // Near the end of the output: byte by byte, nothing past the match.
        const u8* src = out - distance;
        for (u32 i = 0; i < length; ++i)
            out[i] = src[i];
        return;
    }
    CopyMatchFast(out, distance, length);
}

// Payload bits of the decoders' table entries (see CCmpHuffDecoder).
constexpr u32 ENTRY_WINDOW = 1u << 13;   // literal/length: a window match
constexpr u32 ENTRY_DELTA  = 1u << 14;   // literal/length: a delta match

inline u32 Payload(u32 value, u32 extraBits, u32 flags) { return (value << 16) | (extraBits << 8) | flags; }

// Literal/length entries carry the literal, or the match length base
// (minimum included) with its extra-bit count.
void LiteralLengthPayloads(u32 payload[], u32 minWindow, u32 minDelta) {
    for (u32 s = 0; s < 256; ++s)
        payload[s] = Payload(s, 0, 0);
    for (u32 c = 0; c < CMP_LENGTH_CODES; ++c) {
        payload[256 + c] = Payload(s_lengthBase[c] + minWindow, s_extraBitsLength[c], ENTRY_WINDOW);
        payload[256 + CMP_LENGTH_CODES + c] = Payload(s_lengthBase[c] + minDelta, s_extraBitsLength[c], ENTRY_DELTA);
    }
}

// Window distance entries carry the distance value base and its extra-bit count.
void WindowDistancePayloads(u32 payload[]) {
    for (u32 c = 0; c < CMP_DIST_SYMBOLS; ++c)
        payload[c] = Payload(CmpDistanceBase(c), CmpDistanceExtraBits(c), 0);
}

// The token loop's distance table: per slot of the next DIST_FAST_BITS bits, a
// 64-bit entry from which the distance value comes in two steps and the
// next token's fast slot in one. Bits 0-15: the place of that slot's bits
// in the buffer, 64 - CMP_HUFF_FAST_BITS - t (bits 0-7), and their count,
// CMP_HUFF_FAST_BITS (bits 8-15), where t is the bits the code and its extra
// bits take; bits 16-23: t; bits 32-63:
// the code as sent, shifted past its extra bits, less the base value and 1
// (modulo 2^32), so that the top t bits of the stream less that give the
// distance (the value plus 1). DIST_FAST_SLOW marks the slots decoded from
// the code's own table (codes longer than the slot, and codes of no bits at all).
constexpr u64 DIST_FAST_SLOW = 1u << 24;
constexpr u64 DIST_FAST_LONG = 1u << 25;   // with DIST_FAST_SLOW: the code is longer than the slot
// The most bits a slot entry's code and extra bits take: a length of at most
// CMP_HUFF_FAST_BITS bits and a distance of this many fit in the 32 bits a
// refill guarantees. Codes of a window distance (up to 32768) take at most 22.
constexpr u32 DIST_FAST_MAX_TAKE = 32 - CMP_HUFF_FAST_BITS;
constexpr u32 DIST_FAST_NEXT = 64 - CMP_HUFF_FAST_BITS;   // the place plus the count: 64 - t

// Distance codes are short: a table of 9 bits keeps the loop's tables small.
constexpr u32 DIST_FAST_BITS = 9;

struct CDistFastTable {
    u64 entry[1u << DIST_FAST_BITS];
};

// Builds the table from the codes of dist (which needs no tables of its own).
void BuildDistFastTable(CDistFastTable* table, const CCmpHuffDecoder& dist) {
    if (!dist.MaxBits()) {
        // No code at all: every slot goes to the code's own decoder.
        for (u64& entry : table->entry)
            entry = DIST_FAST_SLOW;
        return;
    }
    // The code is complete: every slot lies under exactly one code of up to
    // DIST_FAST_BITS bits or starts longer codes.
    dist.ForEachCode([table](u32 value, u32 codeBits, u32 payload) {
        if (codeBits > DIST_FAST_BITS) {
            table->entry[value >> (codeBits - DIST_FAST_BITS)] = DIST_FAST_SLOW | DIST_FAST_LONG;
            return;
        }
        const u32 extraBits = (payload >> 8) & 0x1f;
        const u32 total = codeBits + extraBits;
        const u32 bias = (value << extraBits) - (payload >> 16) - 1;
        u64 entry = (DIST_FAST_NEXT - total) | (CMP_HUFF_FAST_BITS << 8) | (total << 16) | (u64(bias) << 32);
        if (total > DIST_FAST_MAX_TAKE)
            entry = DIST_FAST_SLOW;
        // A code of codeBits bits fills the 2^(9 - codeBits) slots it starts.
        const u32 first = value << (DIST_FAST_BITS - codeBits);
        const u32 n = 1u << (DIST_FAST_BITS - codeBits);
        if (n == 1) {
            table->entry[first] = entry;
        } else {
            // Two entries a store.
            const u64 two[2] = {entry, entry};
            for (u32 k = 0; k < n; k += 2)
                std::memcpy(table->entry + first + k, two, sizeof(two));
        }
    });
}

// Consumes an entry's code and extra bits; returns its base value plus the extra bits.
[[gnu::always_inline]] inline u32 TakeEntry(CCmpBitReader* reader, u32 e) {
    u32 extraBits = (e >> 8) & 0x1f;
    u32 codeBits = (e & 0xff) - extraBits;
    u32 value;
    if (codeBits + extraBits <= 32) {
        value = (e >> 16) + reader->PeekAt(codeBits, extraBits);
        reader->Consume(codeBits + extraBits);
    } else {
        reader->Consume(codeBits);
        value = (e >> 16) + reader->Read(extraBits);
    }
    return value;
}

// The token loop of the dictionary decoder runs while input and output room
// remain: the words its bit buffer loads lie inside the input, and the output
// has room for any match plus the slack the word copies write past it.
constexpr u32 FAST_OUTPUT_ROOM = 2 + 271 + COPY_SLACK;   // two literals, the longest match, copy slack
constexpr u32 FAST_INPUT_WORDS = 8;                   // words past the position an iteration may load
// The most one iteration of the token loop moves on: five refills of a word
// each, two literals and the longest match (or three literals), three tokens.
constexpr u32 FAST_ITERATION_INPUT  = 5 * 4;
constexpr u32 FAST_ITERATION_OUTPUT = 2 + 271;
constexpr u32 FAST_ITERATION_TOKENS = 3;

// Iterations of the token loop that certainly keep the input position
// before inLimit, FAST_OUTPUT_ROOM bytes of output room and three tokens of
// budget at their start.
[[gnu::always_inline]] inline u32 FastIterations(const u8* next, const u8* inLimit, const u8* out, const u8* end,
                                                 u32 left) {
    if (next >= inLimit || u64(end - out) < FAST_OUTPUT_ROOM || left < FAST_ITERATION_TOKENS)
        return 0;
    u64 n = u64(inLimit - next - 1) / FAST_ITERATION_INPUT + 1;   // the last starts before inLimit
    n = std::min<u64>(n, u64(end - out - FAST_OUTPUT_ROOM) / FAST_ITERATION_OUTPUT + 1);
    n = std::min<u64>(n, (left - FAST_ITERATION_TOKENS) / FAST_ITERATION_TOKENS + 1);
    return u32(n);
}

// The field of the buffer that control describes (bits 0-7: its lowest bit,
// bits 8-15: its width, at most 31): one instruction with BMI1.
template <bool BEXTR>
[[gnu::always_inline]] inline u64 FieldAt(u64 buf, u64 control) {
#if defined(__x86_64__)
    if constexpr (BEXTR) {
        u64 field;
        asm("bextr %2, %1, %0" : "=r"(field) : "r"(buf), "r"(control));
        return field;
    }
#endif
    return (buf >> (control & 63)) & ((u64(1) << ((control >> 8) & 31)) - 1);
}

// Runs tokens while at least three remain in the budget and input and output
// room last; returns false on corrupt data. *outPtr, *bitPos and *budget move on.
template <bool BEXTR>
[[gnu::always_inline]] inline bool DecodeDictionaryFastBody(const CCmpHuffDecoder& litLen,
                                                            const CCmpHuffDecoder& dist,
                                                            const CDistFastTable& distFast, const u8* start,
                                                            u32 inputWords, u64* bitPos, u8* output,
                                                            u8** outPtr, u8* end, u32* budget) {
    if (inputWords < FAST_INPUT_WORDS)
        return true;
    const u8* const inLimit = start + 4 * u64(inputWords - FAST_INPUT_WORDS);
    const u32* lt = litLen.FastTable();
    const u64* dt = distFast.entry;
    constexpr u32 NOT_LITERAL = ENTRY_WINDOW | CCmpHuffDecoder::ENTRY_LONG;
    constexpr u32 EXTRA_BITS = 0x1f << 8;
    CCmpWordBits bits(start, *bitPos);
    u8* out = *outPtr;
    u32 left = *budget;
    // At the top of the loop the buffer has just been refilled and e is the
    // fast entry of the next token (looked up before the previous match was
    // copied, so that the lookup does not wait for the copy). Lookups use the
    // buffer before the refill that follows them when it still holds enough
    // valid bits, which keeps the refill out of the chain of dependent steps.
    bits.Refill();
    u32 e = lt[bits.Top(CMP_HUFF_FAST_BITS)];
    // The ends are tested once per run of iterations that cannot reach them.
    for (;;) {
        u32 n = FastIterations(bits.Next(), inLimit, out, end, left);
        if (!n)
            break;
        do {
            if (!(e & NOT_LITERAL)) {
                // Up to three literals of at most CMP_HUFF_FAST_BITS bits each,
                // the third after one more refill.
                bits.ConsumeEntry(e);
                *out++ = u8(e >> 16);
                e = lt[bits.Top(CMP_HUFF_FAST_BITS)];
                left--;
                if (!(e & NOT_LITERAL)) {
                    bits.ConsumeEntry(e);
                    *out++ = u8(e >> 16);
                    e = lt[bits.Top(CMP_HUFF_FAST_BITS)];
                    left--;
                    bits.Refill();
                    if (!(e & NOT_LITERAL)) {
                        bits.ConsumeEntry(e);
                        *out++ = u8(e >> 16);
                        left--;
                        e = lt[bits.Top(CMP_HUFF_FAST_BITS)];
                        bits.Refill();
                        continue;
                    }
                } else {
                    bits.Refill();
                }
            }
            left--;
            u32 length;
            if (!(e & (CCmpHuffDecoder::ENTRY_LONG | EXTRA_BITS))) [[likely]] {
                // Most lengths have their extra bits in the table entry, and
                // take at most CMP_HUFF_FAST_BITS bits: with the distance's
                // (at most DIST_FAST_MAX_TAKE) they fit in what the refill
                // before them brought, so no refill comes between them.
                length = e >> 16;
                bits.ConsumeEntry(e);
            } else {
                if (e & CCmpHuffDecoder::ENTRY_LONG) {
                    e = litLen.LookupSub(e, bits.Peek32());
                    if (!(e & ENTRY_WINDOW)) {
                        bits.ConsumeEntry(e);
                        *out++ = u8(e >> 16);
                        e = lt[bits.Top(CMP_HUFF_FAST_BITS)];
                        bits.Refill();
                        continue;
                    }
                    if (e == CCmpHuffDecoder::ENTRY_NONE)
                        return false;
                }
                length = bits.Take(e);
                bits.Refill();
            }
            const u64 d = dt[bits.Top(DIST_FAST_BITS)];
            u32 distance;
            if (!(d & DIST_FAST_SLOW)) [[likely]] {
                const u64 buf = bits.Buffer();
                distance = u32(buf >> ((u32(d) + CMP_HUFF_FAST_BITS) & 63)) - u32(d >> 32);
                e = lt[FieldAt<BEXTR>(buf, d)];
                bits.ConsumeEntry(u32(d >> 16));
            } else {
                // The refill leaves the top bits alone: the same code again,
                // longer than the slot (or of no bits at all, or of more bits
                // in all than the slot entries take).
                bits.Refill();
                const u32 ds = dist.LookupWalkPast(bits.Peek32(), d & DIST_FAST_LONG ? DIST_FAST_BITS : 0);
                if (ds == CCmpHuffDecoder::ENTRY_NONE)
                    return false;
                distance = bits.Take(ds) + 1;
                e = lt[bits.Top(CMP_HUFF_FAST_BITS)];
            }
            if (distance > u32(out - output))
                return false;
            bits.Refill();
            CopyMatchFast(out, distance, length);
            out += length;
        } while (--n);
    }
    *outPtr = out;
    *bitPos = bits.Position();
    *budget = left;
    return true;
}

// The token loop is mostly variable shifts of the bit buffer; with BMI2 they
// take one instruction each and leave the flags alone, so a processor that
// has it runs a copy built for it.
bool DecodeDictionaryFastPlain(const CCmpHuffDecoder& litLen, const CCmpHuffDecoder& dist,
                               const CDistFastTable& distFast, const u8* start,
                               u32 inputWords, u64* bitPos, u8* output, u8** outPtr, u8* end, u32* budget) {
    return DecodeDictionaryFastBody<false>(litLen, dist, distFast, start, inputWords, bitPos, output, outPtr, end,
                                           budget);
}

#if defined(__x86_64__)
[[gnu::target("bmi,bmi2")]] bool DecodeDictionaryFastBmi2(const CCmpHuffDecoder& litLen, const CCmpHuffDecoder& dist,
                                                      const CDistFastTable& distFast, const u8* start,
                                                      u32 inputWords, u64* bitPos, u8* output, u8** outPtr, u8* end,
                                                      u32* budget) {
    return DecodeDictionaryFastBody<true>(litLen, dist, distFast, start, inputWords, bitPos, output, outPtr, end,
                                          budget);
}
#endif

std::atomic<bool> g_plainCopy{false};

bool DecodeDictionaryFast(const CCmpHuffDecoder& litLen, const CCmpHuffDecoder& dist, const CDistFastTable& distFast,
                          const u8* start,
                          u32 inputWords, u64* bitPos, u8* output, u8** outPtr, u8* end, u32* budget) {
#if defined(__x86_64__)
    static const bool s_bmi2 = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    if (s_bmi2 && !g_plainCopy.load(std::memory_order_relaxed))
        return DecodeDictionaryFastBmi2(litLen, dist, distFast, start, inputWords, bitPos, output, outPtr, end, budget);
#endif
    return DecodeDictionaryFastPlain(litLen, dist, distFast, start, inputWords, bitPos, output, outPtr, end, budget);
}

bool DecodeDictionary(CCmpBitReader* input, const u8* start, u32 inputWords, u8* output, u32 outputBytes) {
    // A local copy keeps the reader in registers: stores to the output could
    // otherwise alias it.
    CCmpBitReader local = *input;
    CCmpBitReader* reader = &local;
    u32 minWindow = reader->Read(4) + 1;
    if (!outputBytes)
        return true;
    u32 litLenPayload[CMP_LITLEN_SYMBOLS_DELTA];
    u32 distPayload[CMP_DIST_SYMBOLS];
    LiteralLengthPayloads(litLenPayload, minWindow, 0);
    WindowDistancePayloads(distPayload);
    u8* out = output;
    u8* const end = output + outputBytes;
    CCmpHuffDecoder litLen;
    CCmpHuffDecoder dist;
    CDistFastTable distFast;
    while (out < end) {
        if (!CmpHuffReadTable(&litLen, reader, CMP_LITLEN_SYMBOLS, litLenPayload))
            return false;
        // The distance code is decoded through distFast and the code's walk:
        // it needs no tables of its own.
        if (!CmpHuffReadTable(&dist, reader, CMP_DIST_SYMBOLS, distPayload, false, false))
            return false;
        u32 budget = TOKENS_PER_GROUP * (reader->Read(4) + 1);
        if (reader->NextWord() + 4 * FAST_INPUT_WORDS <= start + 4 * u64(inputWords)) {
            u64 pos = reader->BitPosition(start);
            BuildDistFastTable(&distFast, dist);
            if (!DecodeDictionaryFast(litLen, dist, distFast, start, inputWords, &pos, output, &out, end, &budget))
                return false;
            reader->Seek(start, pos);
        }
        // The ends of the input and output and of the budget, token by token
        // (the table reader above takes the reader's address: this copy stays
        // in registers).
        CCmpBitReader bits = *reader;
        while (budget && out < end) {
            budget--;
            u32 w = bits.Peek32();
            u32 e = litLen.FastEntry(w);
            if (!(e & (ENTRY_WINDOW | CCmpHuffDecoder::ENTRY_LONG))) {
                *out++ = u8(e >> 16);
                bits.Consume(e & 0xff);
                continue;
            }
            if (e & CCmpHuffDecoder::ENTRY_LONG) {
                e = litLen.LookupSub(e, w);
                if (!(e & ENTRY_WINDOW)) {
                    *out++ = u8(e >> 16);
                    bits.Consume(e & 0xff);
                    continue;
                }
            }
            if (e == CCmpHuffDecoder::ENTRY_NONE)
                return false;
            u32 length = TakeEntry(&bits, e);
            u32 d = dist.LookupWalk(bits.Peek32());
            if (d == CCmpHuffDecoder::ENTRY_NONE)
                return false;
            u32 v = TakeEntry(&bits, d);
            if (length > u32(end - out) || v >= u32(out - output))
                return false;
            CopyMatch(out, v + 1, length, end);
            out += length;
        }
        *reader = bits;
    }
    return true;
}

bool DecodeDelta(CCmpBitReader* input, u8* output, u32 outputBytes, const u8* old, u32 oldBytes) {
    CCmpBitReader local = *input;
    CCmpBitReader* reader = &local;
    u32 minWindow = reader->Read(4) + 1;
    u32 minDelta = reader->Read(4) + 1;
    if (!outputBytes)
        return true;
    u32 litLenPayload[CMP_LITLEN_SYMBOLS_DELTA];
    u32 distPayload[CMP_DIST_SYMBOLS];
    LiteralLengthPayloads(litLenPayload, minWindow, minDelta);
    WindowDistancePayloads(distPayload);
    const i64 near = i64(minDelta) + 255;
    u8* out = output;
    u8* const end = output + outputBytes;
    i64 cursor = 0;
    i64 lastDeltaPos = 0;
    CCmpHuffDecoder litLen;
    CCmpHuffDecoder dist;
    CCmpHuffDecoder distDelta;
    while (out < end) {
        if (!CmpHuffReadTable(&litLen, reader, CMP_LITLEN_SYMBOLS_DELTA, litLenPayload))
            return false;
        if (!CmpHuffReadTable(&dist, reader, CMP_DIST_SYMBOLS, distPayload, false))
            return false;
        if (!CmpHuffReadTable(&distDelta, reader, CMP_DIST_DELTA_SYMBOLS))
            return false;
        u32 budget = TOKENS_PER_GROUP * (reader->Read(4) + 1);
        // The token loop works on its own copy of the reader, which never
        // leaves registers (the table reader above takes the reader's address).
        CCmpBitReader bits = *reader;
        while (budget && out < end) {
            budget--;
            u32 w = bits.Peek32();
            u32 e = litLen.FastEntry(w);
            if (e & CCmpHuffDecoder::ENTRY_LONG)
                e = litLen.LookupSub(e, w);
            if (!(e & (ENTRY_WINDOW | ENTRY_DELTA))) {
                *out++ = u8(e >> 16);
                bits.Consume(e & 0xff);
                cursor++;
                continue;
            }
            if (e == CCmpHuffDecoder::ENTRY_NONE)
                return false;
            u32 length = TakeEntry(&bits, e);
            if (e & ENTRY_WINDOW) {
                u32 d = dist.Lookup(bits.Peek32());
                if (d == CCmpHuffDecoder::ENTRY_NONE)
                    return false;
                u32 v = TakeEntry(&bits, d);
                if (length > u32(end - out) || v >= u32(out - output))
                    return false;
                CopyMatch(out, v + 1, length, end);
                out += length;
                cursor += length;
                continue;
            }
            u32 dsym = distDelta.Decode(&bits);
            if (dsym == CMP_HUFF_NO_SYMBOL)
                return false;
            i64 d = i64(CmpDistanceBase(dsym / 2)) + bits.Read(s_extraBitsDistanceDelta[dsym]);
            if (dsym & 1)
                d = -d;
            i64 p = cursor + d;
            if (length > u32(end - out) || p < 0 || p + length > i64(oldBytes))
                return false;
            std::memcpy(out, old + p, length);
            out += length;
            i64 gap = p - lastDeltaPos;
            cursor = (gap >= -near && gap <= near) ? p + length : cursor + length;
            lastDeltaPos = p;
        }
        *reader = bits;
    }
    return true;
}

}  // namespace

void CmpCompress(void* outputData, u32* outputBytes, const void* sourceData, u32 sourceBytes,
                 const void* oldSourceData, u32 oldSourceBytes, u32 flags) {
    ASSERT(!flags);
    ASSERT(oldSourceData || !oldSourceBytes);
    ASSERT(sourceBytes <= MAX_ALLOC);
    ASSERT(Disjoint(outputData, sourceBytes, sourceData, sourceBytes));
    ASSERT(Disjoint(outputData, sourceBytes, oldSourceData, oldSourceBytes));

    u32 method = CMP_METHOD_DICTIONARY;
    if (oldSourceData && 2 * u64(oldSourceBytes) >= sourceBytes && 2 * u64(sourceBytes) >= oldSourceBytes)
        method = CMP_METHOD_DELTA;

    CCmpBitWriter writer;
    writer.Init(outputData, sourceBytes);
    writer.Write(4, method);
    const u8* source = static_cast<const u8*>(sourceData);
    switch (method) {
        case CMP_METHOD_DICTIONARY:
            CmpDictCompress(&writer, source, sourceBytes);
            break;
        case CMP_METHOD_DELTA:
            CmpDictCompressDelta(&writer, source, sourceBytes, static_cast<const u8*>(oldSourceData),
                                 oldSourceBytes);
            break;
        NO_DEFAULT_CASE(method);
    }
    writer.Flush();
    *outputBytes = writer.BytesStored();
    if (u64(*outputBytes) + 4 > sourceBytes) {
        MemCopy(outputData, sourceData, sourceBytes);
        *outputBytes = sourceBytes;
    }
    ASSERT(*outputBytes <= sourceBytes);
}

void CmpTestUsePlainCopy(bool plain) { g_plainCopy.store(plain, std::memory_order_relaxed); }

bool CmpDecompress(void* outputData, u32 outputBytes, const void* compressedData, u32 compressedBytes,
                   const void* oldSourceData, u32 oldSourceBytes) {
    ASSERT(oldSourceData || !oldSourceBytes);
    ASSERT(outputData || !outputBytes);
    ASSERT(compressedData || !compressedBytes);
    // Both sizes come from files: a block larger than its output is damaged data.
    if (compressedBytes > outputBytes) {
        LogPrintf(LOG_ERROR, "CmpDecompress(): corrupt data");
        return false;
    }
    ASSERT(Disjoint(outputData, outputBytes, compressedData, compressedBytes));
    ASSERT(Disjoint(outputData, outputBytes, oldSourceData, oldSourceBytes));

    if (compressedBytes == outputBytes) {
        MemCopy(outputData, compressedData, compressedBytes);
        return true;
    }

    CCmpBitReader reader;
    reader.Init(compressedData, compressedBytes);
    u8* output = static_cast<u8*>(outputData);
    bool ok = false;
    switch (reader.Read(4)) {
        case CMP_METHOD_DICTIONARY:
            ok = DecodeDictionary(&reader, static_cast<const u8*>(compressedData), compressedBytes / 4, output,
                                  outputBytes);
            break;
        case CMP_METHOD_DELTA:
            ok = DecodeDelta(&reader, output, outputBytes, static_cast<const u8*>(oldSourceData),
                             oldSourceBytes);
            break;
        default:
            break;
    }
    if (!ok)
        LogPrintf(LOG_ERROR, "CmpDecompress(): corrupt data");
    return ok;
}

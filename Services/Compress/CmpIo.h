// Bit output and input of compressed blocks. A block is a sequence of 32-bit
// little-endian words; the stream runs from bit 31 of each word down to bit 0,
// and every field is stored most significant bit first.
#pragma once

#include <bit>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Types.h"

inline u32 CmpLoadWord(const u8* p) {
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}

inline void CmpStoreWord(u8* p, u32 w) {
    p[0] = u8(w);
    p[1] = u8(w >> 8);
    p[2] = u8(w >> 16);
    p[3] = u8(w >> 24);
}

// Writes fields into the caller's buffer. A word that would be stored at the
// end of the output area is dropped and the position does not move, so the
// compressor can run into the end of its buffer without testing for it.
class CCmpBitWriter {
public:
    void Init(void* output, u32 capacityBytes) {
        m_start = static_cast<u8*>(output);
        m_pos = m_start;
        m_end = m_start + (capacityBytes & ~3u);
        m_freeBits = 32;
        m_rack = 0;
        m_overflow = false;
    }

    // Writes the low bitCount bits of value (bitCount 0 to 31).
    void Write(u32 bitCount, u32 value) {
        ASSERT(bitCount < 32 && !(value >> bitCount));
        if (!bitCount)
            return;
        if (bitCount < m_freeBits) {
            m_freeBits -= bitCount;
            m_rack |= value << m_freeBits;
            return;
        }
        u32 rest = bitCount - m_freeBits;
        m_rack |= value >> rest;
        StoreWord(m_rack);
        m_freeBits = 32 - rest;
        m_rack = rest ? value << m_freeBits : 0;
    }

    // Stores a partly filled rack as one more word and empties it.
    void Flush() {
        if (m_freeBits < 32)
            StoreWord(m_rack);
        m_rack = 0;
        m_freeBits = 32;
    }

    u32 BytesStored() const { return u32(m_pos - m_start); }

    // True once a word has been dropped at the end of the output area.
    bool Overflowed() const { return m_overflow; }

private:
    void StoreWord(u32 w) {
        if (m_pos < m_end) {
            CmpStoreWord(m_pos, w);
            m_pos += 4;
        } else {
            m_overflow = true;
        }
    }

    u8* m_start;
    u8* m_pos;
    u8* m_end;
    u32 m_freeBits;
    u32 m_rack;
    bool m_overflow;
};

// Reads fields from a block. The next 32 bits of the stream are always at the
// top of a 64-bit rack, so a Huffman lookup peeks them without a test; past
// the end of the input the reader supplies zero bits.
class CCmpBitReader {
public:
    void Init(const void* input, u32 inputBytes) {
        m_pos = static_cast<const u8*>(input);
        m_end = m_pos + (inputBytes & ~3u);
        m_rack = 0;
        m_bits = 0;
        Refill();
        Refill();
    }

    // The next 32 bits of the stream, most significant first.
    u32 Peek32() const { return u32(m_rack >> 32); }

    // The count bits (0 to 31) that follow the next offset bits; offset +
    // count must not exceed 32.
    u32 PeekAt(u32 offset, u32 count) const { return u32(((m_rack << offset) >> 1) >> (63 - count)); }

    // Consumes bitCount bits (0 to 32).
    [[gnu::always_inline]] void Consume(u32 bitCount) {
        m_rack <<= bitCount;
        m_bits -= bitCount;
        if (m_bits <= 32)
            Refill();
    }

    // Reads a field of bitCount bits (0 to 31).
    u32 Read(u32 bitCount) {
        u32 v = u32((m_rack >> 1) >> (63 - bitCount));
        Consume(bitCount);
        return v;
    }

    // The next word the reader loads, and the end of its input.
    const u8* NextWord() const { return m_pos; }
    const u8* End() const { return m_end; }

    // Bit position of the stream in a block that starts at start, for a reader
    // that has not yet supplied bits past the end of its input.
    u64 BitPosition(const void* start) const {
        return u64(m_pos - static_cast<const u8*>(start)) * 8 - m_bits;
    }

    // Moves to bit position bitPos of the block that starts at start; the
    // eight bytes from word bitPos / 32 on must lie inside the input.
    void Seek(const void* start, u64 bitPos) {
        const u8* p = static_cast<const u8*>(start) + (bitPos >> 5) * 4;
        ASSERT(p + 8 <= m_end);
        u32 shift = u32(bitPos & 31);
        m_rack = ((u64(CmpLoadWord(p)) << 32) | CmpLoadWord(p + 4)) << shift;
        m_bits = 64 - shift;
        m_pos = p + 8;
    }

private:
    void Refill() {
        u32 w = 0;
        if (m_pos < m_end) {
            w = CmpLoadWord(m_pos);
            m_pos += 4;
        }
        m_rack |= u64(w) << (32 - m_bits);
        m_bits += 32;
    }

    const u8* m_pos;
    const u8* m_end;
    u64 m_rack;
    u32 m_bits;
};

// Reads a block where enough input is known to remain: the caller checks that
// every word a refill loads lies inside the input. After a refill the buffer
// holds the next 64 bits of the stream: the top `m_bits` (32 to 63) come from
// the words before `m_next`, and the rest are the start of the word at
// `m_next`, which the next refill loads again and ORs in. A refill is
// branchless and its load address does not depend on the bits taken since
// the last one; up to 32 bits can be taken between refills.
static_assert(std::endian::native == std::endian::little, "the word reader loads words as they lie in memory");

class CCmpWordBits {
public:
    // Starts at bit position bitPos of the block that starts at start.
    CCmpWordBits(const u8* start, u64 bitPos) : m_start(start) {
        m_next = start + (bitPos >> 5) * 4;
        m_buf = Load() << (bitPos & 31);
        m_next += 4;
        m_bits = 32 - u32(bitPos & 31);
    }

    [[gnu::always_inline]] void Refill() {
        // With fewer than 32 bits before m_next, one more word is counted in.
        // Only the low six bits of m_bits count (see ConsumeEntry).
        m_buf |= Load() >> (m_bits & 63);
        m_next += 4 - ((m_bits >> 3) & 4);
        m_bits |= 32;
    }
    [[gnu::always_inline]] u32 Top(u32 count) const { return u32(m_buf >> (64 - count)); }
    [[gnu::always_inline]] u32 Peek32() const { return u32(m_buf >> 32); }
    [[gnu::always_inline]] void Consume(u32 count) {
        m_buf <<= count;
        m_bits -= count;
    }
    // Consumes the bits counted in the low byte of a table entry (at most
    // 63); the bits above it only disturb the bits of m_bits above its low
    // six, which nothing reads, so the entry needs no masking first.
    [[gnu::always_inline]] void ConsumeEntry(u32 e) {
        m_buf <<= e & 63;
        m_bits -= e;
    }
    // The buffer: the next 64 bits of the stream right after a refill.
    [[gnu::always_inline]] u64 Buffer() const { return m_buf; }
    // Consumes the code and extra bits of a decoder entry (see
    // CCmpHuffDecoder) right after a refill; returns its base value plus the
    // extra bits.
    [[gnu::always_inline]] u32 Take(u32 e) {
        u32 total = e & 0xff;
        u32 extraBits = (e >> 8) & 0x1f;
        if (total <= 32) [[likely]] {
            // The top `total` bits are the code and then the extra bits.
            u64 x = m_buf >> ((64 - total) & 63);
            u32 v = (e >> 16) + u32(x & ~(~u64(0) << extraBits));
            Consume(total);
            return v;
        }
        u32 codeBits = total - extraBits;
        Consume(codeBits);
        Refill();
        u32 v = (e >> 16) + u32((m_buf >> 1) >> (63 - extraBits));
        Consume(extraBits);
        return v;
    }
    const u8* Next() const { return m_next; }
    u64 Position() const { return u64(m_next - m_start) * 8 - (m_bits & 63); }

private:
    // The 64 stream bits of the two words at m_next, first bit at the top.
    [[gnu::always_inline]] u64 Load() const {
        u64 x;
        std::memcpy(&x, m_next, 8);
        return (x << 32) | (x >> 32);
    }

    const u8* m_start;
    const u8* m_next;
    u64 m_buf;
    u32 m_bits;
};


#include "Services/Crc/Crc.h"

#include <immintrin.h>

#include <cstring>

#include "Core/Basics/Error.h"

namespace {

// CRC-32's polynomial with its x^32 term, most significant bit first.
constexpr u64 CRC32_POLY = 0x104C11DB7ull;

u64 Reflect(u64 value, int bits) {
    u64 out = 0;
    for (int i = 0; i < bits; ++i)
        out |= ((value >> i) & 1) << (bits - 1 - i);
    return out;
}

// x^n mod P, reflected in 32 bits and shifted up one (a product of two
// reflected values comes out one bit low).
u64 ReflectedPowerShifted(int n) {
    u64 r = 1;
    for (int i = 0; i < n; ++i) {
        r <<= 1;
        if (r >> 32)
            r ^= CRC32_POLY;
    }
    return Reflect(r, 32) << 1;
}

// The quotient of x^64 by P (33 bits).
u64 QuotientX64() {
    // x^64 = Q * P + R, by long division over GF(2) from the top bit down.
    unsigned __int128 rest = static_cast<unsigned __int128>(1) << 64;
    u64 q = 0;
    for (int i = 64; i >= 32; --i) {
        if ((rest >> i) & 1) {
            rest ^= static_cast<unsigned __int128>(CRC32_POLY) << (i - 32);
            q |= u64(1) << (i - 32);
        }
    }
    return q;
}

// Eight tables each: table 0 is the classic byte table, table k advances a
// byte that lies k bytes further on, so eight bytes take one pass.
struct CCrcTables {
    u32 crc32[8][256];
    u64 crc64[8][256];
    // The carry-less multiply constants of CRC-32, bit-reflected as the
    // checksum is: fold4 folds 128 bits over 512 (x^544 and x^480 mod P),
    // fold1 over 128 (x^160, x^96), fold64 takes 64 bits to 32 (x^64), and
    // barrett holds the quotient x^64 / P and P itself.
    alignas(16) u64 fold4[2];
    alignas(16) u64 fold1[2];
    alignas(16) u64 fold64[2];
    alignas(16) u64 barrett[2];

    CCrcTables() {
        fold4[0] = ReflectedPowerShifted(4 * 128 + 32);
        fold4[1] = ReflectedPowerShifted(4 * 128 - 32);
        fold1[0] = ReflectedPowerShifted(128 + 32);
        fold1[1] = ReflectedPowerShifted(128 - 32);
        fold64[0] = ReflectedPowerShifted(64);
        fold64[1] = 0;
        barrett[0] = Reflect(CRC32_POLY, 33);
        barrett[1] = Reflect(QuotientX64(), 33);
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            crc32[0][i] = c;
            u64 d = u64(i) << 56;
            for (int k = 0; k < 8; ++k)
                d = (d & (u64(1) << 63)) ? (d << 1) ^ 0x42F0E1EBA9EA3693ull : d << 1;
            crc64[0][i] = d;
        }
        for (u32 i = 0; i < 256; ++i) {
            for (int t = 1; t < 8; ++t) {
                u32 c = crc32[t - 1][i];
                crc32[t][i] = (c >> 8) ^ crc32[0][c & 0xFF];
                u64 d = crc64[t - 1][i];
                crc64[t][i] = (d << 8) ^ crc64[0][d >> 56];
            }
        }
    }
};

const CCrcTables& Tables() {
    static const CCrcTables s_tables;
    return s_tables;
}

// The tables are built before main, so the first checksum on two threads at
// once does not race on them.
[[maybe_unused]] const CCrcTables& s_initTables = Tables();

inline u64 Load64(const byte* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian host (x86_64)
}


// The table method on the inverted register.
u32 TableUpdate(u32 c, const byte* p, std::size_t bytes) {
    const CCrcTables& t = Tables();
    while (bytes >= 8) {
        u64 v = Load64(p) ^ c;
        c = t.crc32[7][v & 0xFF] ^ t.crc32[6][(v >> 8) & 0xFF] ^ t.crc32[5][(v >> 16) & 0xFF] ^
            t.crc32[4][(v >> 24) & 0xFF] ^ t.crc32[3][(v >> 32) & 0xFF] ^ t.crc32[2][(v >> 40) & 0xFF] ^
            t.crc32[1][(v >> 48) & 0xFF] ^ t.crc32[0][v >> 56];
        p += 8;
        bytes -= 8;
    }
    while (bytes--)
        c = (c >> 8) ^ t.crc32[0][(c ^ *p++) & 0xFF];
    return c;
}

// Below this many bytes the tables are as fast as folding.
constexpr std::size_t FOLD_MIN_BYTES = 64;

// Folding with carry-less multiplies, on the inverted register: four
// 128-bit lanes advance over 64 bytes at a time, are folded into one, which
// takes the remaining 16-byte blocks, then is reduced to 32 bits (Barrett
// reduction); what is left below 16 bytes goes to the tables. bytes >= 64.
#define ZX_CRC_FOLD_TARGET __attribute__((target("pclmul,sse2")))

ZX_CRC_FOLD_TARGET inline __m128i Load128(const byte* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// A lane times x^T mod P (its low half by k[0], its high half by k[1]),
// added to the next lane.
ZX_CRC_FOLD_TARGET inline __m128i Fold(__m128i lane, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

ZX_CRC_FOLD_TARGET u32 FoldUpdate(u32 c, const byte* p, std::size_t bytes) {
    const CCrcTables& t = Tables();
    __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(int(c)));
    __m128i x1 = Load128(p + 16), x2 = Load128(p + 32), x3 = Load128(p + 48);
    p += 64;
    bytes -= 64;
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(t.fold4));
    while (bytes >= 64) {
        x0 = Fold(x0, k, Load128(p));
        x1 = Fold(x1, k, Load128(p + 16));
        x2 = Fold(x2, k, Load128(p + 32));
        x3 = Fold(x3, k, Load128(p + 48));
        p += 64;
        bytes -= 64;
    }
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(t.fold1));
    x0 = Fold(x0, k, x1);
    x0 = Fold(x0, k, x2);
    x0 = Fold(x0, k, x3);
    while (bytes >= 16) {
        x0 = Fold(x0, k, Load128(p));
        p += 16;
        bytes -= 16;
    }
    // 128 bits to 96: the low half times x^96 mod P onto the high half.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, k, 0x10));
    // 96 bits to 64: the low 32 bits times x^64 mod P onto the rest.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(t.fold64));
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 4), _mm_clmulepi64_si128(_mm_and_si128(x0, low32), k, 0x00));
    // Barrett: q = (low 32 bits times x^64 / P), then the remainder is what
    // q times P leaves in bits 32 to 63.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(t.barrett));
    __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, low32), k, 0x10), low32);
    x0 = _mm_xor_si128(x0, _mm_clmulepi64_si128(q, k, 0x00));
    c = u32(_mm_cvtsi128_si32(_mm_srli_si128(x0, 4)));
    return bytes ? TableUpdate(c, p, bytes) : c;
}

bool HasCarrylessMultiply() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul");
}

const bool s_fold = HasCarrylessMultiply();

}  // namespace

bool CrcHasCarrylessMultiply() { return s_fold; }

u32 CrcUpdate32Tables(u32 crc, const void* data, std::size_t bytes) {
    ASSERTMSG(data || !bytes, "data || !bytes");
    return ~TableUpdate(~crc, static_cast<const byte*>(data), bytes);
}

u32 CrcUpdate32(u32 crc, const void* data, std::size_t bytes) {
    ASSERTMSG(data || !bytes, "data || !bytes");
    const byte* p = static_cast<const byte*>(data);
    if (bytes >= FOLD_MIN_BYTES && s_fold)
        return ~FoldUpdate(~crc, p, bytes);
    return ~TableUpdate(~crc, p, bytes);
}

u64 CrcUpdate64(u64 crc, const void* data, std::size_t bytes) {
    ASSERTMSG(data || !bytes, "data || !bytes");
    const CCrcTables& t = Tables();
    const byte* p = static_cast<const byte*>(data);
    u64 c = ~crc;
    while (bytes >= 8) {
        // Most significant bit first: the first byte meets the register's top byte.
        u64 v = c ^ __builtin_bswap64(Load64(p));
        c = t.crc64[7][v >> 56] ^ t.crc64[6][(v >> 48) & 0xFF] ^ t.crc64[5][(v >> 40) & 0xFF] ^
            t.crc64[4][(v >> 32) & 0xFF] ^ t.crc64[3][(v >> 24) & 0xFF] ^ t.crc64[2][(v >> 16) & 0xFF] ^
            t.crc64[1][(v >> 8) & 0xFF] ^ t.crc64[0][v & 0xFF];
        p += 8;
        bytes -= 8;
    }
    while (bytes--)
        c = (c << 8) ^ t.crc64[0][(c >> 56) ^ *p++];
    return ~c;
}

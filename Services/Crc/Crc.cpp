#include "Services/Crc/Crc.h"

#include <cstring>

#include "Core/Basics/Error.h"

namespace {

// Eight tables each: table 0 is the classic byte table, table k advances a
// byte that lies k bytes further on, so eight bytes take one pass.
struct CCrcTables {
    u32 crc32[8][256];
    u64 crc64[8][256];

    CCrcTables() {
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

}  // namespace

u32 CrcUpdate32(u32 crc, const void* data, std::size_t bytes) {
    ASSERTMSG(data || !bytes, "data || !bytes");
    const CCrcTables& t = Tables();
    const byte* p = static_cast<const byte*>(data);
    u32 c = ~crc;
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
    return ~c;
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

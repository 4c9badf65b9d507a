// Constant tables shared by the block encoder and decoders.
#pragma once

#include "Core/Collections/Hash.h"  // g_hashByteTable: the words the encoder's hashes sum

#include "Core/Basics/Types.h"

constexpr u32 CMP_MIN_LENGTH        = 3;     // shortest window match the encoder sends
constexpr u32 CMP_MAX_LENGTH        = 258;   // longest window match
constexpr u32 CMP_MIN_LENGTH_DELTA  = 6;     // shortest delta match the encoder sends
constexpr u32 CMP_MAX_LENGTH_DELTA  = 261;   // longest delta match
constexpr u32 CMP_WINDOW_SIZE       = 32768;

constexpr u32 CMP_LENGTH_CODES      = 29;    // length codes 0..28
constexpr u32 CMP_LITLEN_SYMBOLS    = 256 + CMP_LENGTH_CODES;            // 285
constexpr u32 CMP_LITLEN_SYMBOLS_DELTA = 256 + 2 * CMP_LENGTH_CODES;     // 314
constexpr u32 CMP_DIST_SYMBOLS      = 32;
constexpr u32 CMP_DIST_DELTA_SYMBOLS = 124;
constexpr u32 CMP_PAIR_SYMBOLS      = 256;

constexpr u32 CMP_MAX_ENCODED_BITS  = 31;    // longest Huffman code in a block
constexpr u32 CMP_MAX_POSSIBLE_BITS = 48;    // deepest the unlimited tree may reach

// Length value (match length - minimum, 0..255) to length code.
extern const u8  s_codeLength[256];
extern const u16 s_lengthBase[CMP_LENGTH_CODES];
extern const u8  s_extraBitsLength[CMP_LENGTH_CODES];

// Distance codes: value v (distance - 1, or |delta|) to code and back.
extern const u32 s_distanceBase[30];
extern const u8  s_extraBitsDistance[32];
extern const u8  s_extraBitsDistanceDelta[CMP_DIST_DELTA_SYMBOLS];

// Code lengths of the fixed code that sends (length, run) pairs of a
// code-length table; symbol = (run - 1) * 32 + length.
extern const u8  s_pairCodeLengths[CMP_PAIR_SYMBOLS];



// Base value of a distance code; valid for every code 0..61.
inline u32 CmpDistanceBase(u32 code) {
    if (code < 4)
        return code;
    return (2u + (code & 1u)) << (code / 2 - 1);
}

// Extra-bit count of a distance code 0..61.
inline u32 CmpDistanceExtraBits(u32 code) {
    return code < 4 ? 0 : code / 2 - 1;
}

// Code of a distance value v (the highest set bit picks the code pair).
inline u32 CmpDistanceCode(u32 v) {
    if (v < 4)
        return v;
    u32 h = 31u - u32(__builtin_clz(v));
    return 2 * h + ((v >> (h - 1)) & 1u);
}

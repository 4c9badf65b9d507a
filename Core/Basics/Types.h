// Fixed-width integer names and small helpers used across the engine.
#pragma once

#include <cstddef>
#include <cstdint>

typedef std::uint8_t  byte;
typedef std::int8_t   i8;
typedef std::uint8_t  u8;
typedef std::int16_t  i16;
typedef std::uint16_t u16;
typedef std::int32_t  i32;
typedef std::uint32_t u32;
typedef std::int64_t  i64;
typedef std::uint64_t u64;
typedef char16_t      wchar;   // engine wide text is UTF-16 everywhere

template <typename T, std::size_t N>
constexpr std::size_t arrsize(const T (&)[N]) { return N; }

// Four-character code, first character in the lowest byte when read from memory
// as the original little-endian 'abcd' literals were.
constexpr u32 FourCC(char a, char b, char c, char d) {
    return (u32(u8(a)) << 24) | (u32(u8(b)) << 16) | (u32(u8(c)) << 8) | u32(u8(d));
}

// Short lower-case names packed into integers.
//
// The 32-bit token is 0x30000000 plus a base-23 number over the alphabet
// "abcdefghiklmnopvrstuwxy" (j, q and z fold into k, v and x), the first
// letter the least significant digit, from at most the first 7 characters;
// characters other than lower-case letters drop out. The 64-bit token packs
// up to 12 letters of 5 bits each (a/A = 1 .. z/Z = 26) in bits 0 to 59 and
// the low 4 bits of a two-digit decimal suffix in bits 60 to 63.
#pragma once

#include "Core/Basics/Types.h"

constexpr u32 TOKEN_BASE        = 0x30000000u;
constexpr u32 TOKEN_MAX_LETTERS = 7;
constexpr u32 TOKEN64_MAX_LETTERS = 12;

u32  TokenEncode(const char* name);
u32  TokenEncodeW(const wchar* name);
// Writes at most destChars - 1 letters and a terminator (destChars >= 1).
void TokenDecode(u32 token, char* dest, u32 destChars);

u64  Token64Encode(const char* name);
u64  Token64Encode(const wchar* name);
void Token64Decode(u64 token, char* dest, u32 destChars);
void Token64Decode(u64 token, wchar* dest, u32 destChars);

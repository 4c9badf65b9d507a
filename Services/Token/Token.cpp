// Short-name tokens.
#include "Services/Token/Token.h"

#include "Core/Basics/Error.h"

namespace {

// Indexed by digit, so it must stay the inverse of kDigit: v stands at 15, between p and r,
// because q shares its digit, and j and z have no entry.
constexpr char kAlphabet[] = "abcdefghiklmnopvrstuwxy";
constexpr u32 kRadix = 23;

// Digit of each lower-case letter: j, q and z share the digits of k, v and x.
constexpr u8 kDigit[26] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8,   // a..i
    9, 9,                        // j, k
    10, 11, 12, 13, 14,          // l..p
    15,                          // q
    16, 17, 18, 19,              // r..u
    15,                          // v
    20,                          // w
    21, 22, 21,                  // x, y, z
};

template <typename C>
u32 Encode(const C* name) {
    ASSERT(name);
    // Digits from the seventh position back to the first, so that the first
    // letter ends up least significant; non-letters contribute nothing.
    u32 digits[TOKEN_MAX_LETTERS];
    bool letter[TOKEN_MAX_LETTERS];
    u32 length = 0;
    for (; length < TOKEN_MAX_LETTERS && name[length]; ++length) {
        u32 c = u32(name[length]);
        letter[length] = c >= 'a' && c <= 'z';
        digits[length] = letter[length] ? kDigit[c - 'a'] : 0;
    }
    u32 value = 0;
    // Trace for cab: b gives 1, a gives 0 + 23 x 1 = 23, c gives 2 + 23 x 23 = 531. A skipped
    // character does not multiply either, so a-b and ab encode alike.
    for (u32 i = length; i-- > 0;) {
        if (letter[i])
            value = digits[i] + kRadix * value;
    }
    // Seven letters give at most 23^7 - 1 = 3404825446, so the sum still fits in 32 bits.
    return TOKEN_BASE + value;
}

template <typename C>
u64 Encode64(const C* name) {
    if (!name)
        return 0;
    u32 length = 0;
    while (name[length])
        ++length;
    u64 token = 0;
    if (length >= 2) {
        u32 tens = u32(name[length - 2]);
        u32 ones = u32(name[length - 1]);
        // The suffix needs two final digits and keeps the low 4 bits of n: ab12 stores 12, ab17
        // stores 1. It comes off before the cut to 12 letters, so a long name keeps its number.
        if (tens >= '0' && tens <= '9' && ones >= '0' && ones <= '9') {
            u32 n = (tens - '0') * 10 + (ones - '0');
            token = u64(n & 15) << 60;
            length -= 2;
        }
    }
    if (length > TOKEN64_MAX_LETTERS)
        length = TOKEN64_MAX_LETTERS;
    for (u32 i = 0; i < length; ++i) {
        u32 c = u32(name[i]);
        u64 v = 0;
        if (c >= 'a' && c <= 'z')
            v = c - 'a' + 1;
        else if (c >= 'A' && c <= 'Z')
            v = c - 'A' + 1;
        // The letters ab give 1 + (2 << 5) = 65. Any other character stores 0 but keeps its place,
        // and Decode64 writes it as a space when a letter follows.
        token |= v << (5 * i);
    }
    return token;
}

template <typename C>
void Decode64(u64 token, C* dest, u32 destChars) {
    ASSERT(dest);
    ASSERT(destChars);
    u32 i = 0;
    u64 letters = token & ((u64(1) << 60) - 1);
    while (letters && i + 1 < destChars) {
        u32 v = u32(letters & 31);
        dest[i++] = v ? C(0x60 + v) : C(' ');
        letters >>= 5;
    }
    u32 n = u32(token >> 60);
    if (n) {
        if (i + 1 < destChars)
            dest[i++] = C('0' + n / 10);
        if (i + 1 < destChars)
            dest[i++] = C('0' + n % 10);
    }
    ASSERT(i < destChars);
    dest[i] = 0;
}

}  // namespace

u32 TokenEncode(const char* name) { return Encode(name); }
u32 TokenEncodeW(const wchar* name) { return Encode(name); }

void TokenDecode(u32 token, char* dest, u32 destChars) {
    ASSERT(token);
    ASSERT(dest);
    ASSERT(destChars);
    u32 value = token - TOKEN_BASE;
    u32 i = 0;
    // Undoes Encode: 531 gives the digits 2, 0, 1 and so cab. The loop ends once value is 0, so a
    // trailing a, whose digit is 0, does not come back.
    while (value && i + 1 < destChars) {
        dest[i++] = kAlphabet[value % kRadix];
        value /= kRadix;
    }
    dest[i] = 0;
}

u64 Token64Encode(const char* name) { return Encode64(name); }
u64 Token64Encode(const wchar* name) { return Encode64(name); }
void Token64Decode(u64 token, char* dest, u32 destChars) { Decode64(token, dest, destChars); }
void Token64Decode(u64 token, wchar* dest, u32 destChars) { Decode64(token, dest, destChars); }

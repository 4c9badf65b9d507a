// The engine's string library: narrow (ASCII) and wide (UTF-16) overloads of
// every operation, UTF-8 conversion, bounded copies, comparison, search, case
// and hashing. Nothing here allocates except StrDup.
#include "Core/Basics/Str.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

namespace {

template <typename T>
u32 Length(const T* str) {
    std::size_t length;
    if constexpr (sizeof(T) == 1) {
        length = std::strlen(str);
    } else {
        const T* p = str;
        while (*p)
            ++p;
        length = std::size_t(p - str);
    }
    ASSERT(length <= (size_t)(unsigned)-1);
    return u32(length);
}

template <typename T>
inline T Lower(T c) { return (c >= T('A') && c <= T('Z')) ? T(c + 32) : c; }
template <typename T>
inline T Upper(T c) { return (c >= T('a') && c <= T('z')) ? T(c - 32) : c; }

inline bool IsHighSurrogate(u32 u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(u32 u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Copies while more than one unit of room is left, converting each unit.
// Returns the units copied (without the terminator).
template <typename D, typename S, typename F>
u32 CopyConvert(D* dest, const S* src, u32 destChars, F convert) {
    if (!destChars)
        return 0;
    u32 n = 0;
    while (n < destChars - 1 && src[n]) {
        dest[n] = convert(src[n]);
        ++n;
    }
    dest[n] = 0;
    return n;
}

template <typename T>
u32 Copy(T* dest, const T* src, u32 destChars) {
    return CopyConvert(dest, src, destChars, [](T c) { return c; });
}

template <typename T>
void CopyPad(T* dest, const T* src, u32 destChars) {
    if (!destChars)
        return;
    u32 n = Copy(dest, src, destChars);
    for (u32 i = n; i < destChars; ++i)
        dest[i] = 0;
}

// Length of the text already in an append destination; a text that fills the
// buffer is cut to capacity - 1 units.
template <typename T>
u32 AppendStart(T* dest, u32 destChars) {
    u32 n = 0;
    while (n < destChars - 1 && dest[n])
        ++n;
    if (n == destChars - 1)
        dest[n] = 0;
    return n;
}

template <typename T>
u32 AppendLen(T* dest, const T* src, u32 destChars) {
    if (!destChars)
        return 0;
    u32 start = AppendStart(dest, destChars);
    return start + Copy(dest + start, src, destChars - start);
}

template <typename T>
int Compare(const T* a, const T* b, u32 count, bool fold) {
    typedef std::conditional_t<sizeof(T) == 1, signed char, u16> U;
    if constexpr (sizeof(T) == 1) {
        // Equal narrow texts (the common answer in hash chains) are found
        // by the C library a word at a time; only a difference needs the
        // loop below, for the order of signed units.
        if (!fold && (count == STR_ALL ? std::strcmp(a, b) : std::strncmp(a, b, count)) == 0)
            return 0;
    }
    for (u32 i = 0; i < count; ++i) {
        U x = U(a[i]);
        U y = U(b[i]);
        if (x == y) {
            if (!x)
                return 0;
            continue;
        }
        if (fold) {
            x = Lower(x);
            y = Lower(y);
            if (x == y)
                continue;   // equal units are not terminators here
        }
        return x > y ? 1 : -1;
    }
    return 0;
}

template <typename T>
T* Chr(T* str, std::remove_const_t<T> ch, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (str[i] == ch)
            return str + i;
        if (!str[i])
            break;
    }
    return nullptr;
}

template <typename T>
T* RChr(T* str, std::remove_const_t<T> ch) {
    if (!ch)
        return nullptr;
    T* found = nullptr;
    for (; *str; ++str)
        if (*str == ch)
            found = str;
    return found;
}

template <typename T>
T* Find(T* str, const std::remove_const_t<T>* pattern, bool fold) {
    if (!*pattern)
        return str;
    for (; *str; ++str) {
        u32 i = 0;
        while (pattern[i] && str[i] &&
               (fold ? Lower(str[i]) == Lower(pattern[i]) : str[i] == pattern[i]))
            ++i;
        if (!pattern[i])
            return str;
        if (!str[i])
            break;  // the rest of the text is shorter than the pattern
    }
    return nullptr;
}

template <typename T, typename F>
void CaseInPlace(T* str, u32 count, F convert) {
    if (!count)
        return;
    for (u32 i = 0; i < count - 1 && str[i]; ++i)
        str[i] = convert(str[i]);
}

const u32 kHashTable[16] = {
    0x92b9a528, 0x25d4fc88, 0xedcbefb8, 0x51063a80, 0x91341c61, 0x0261229d, 0x726f48ed, 0xce1c088c,
    0x76253eb5, 0x31e3a0de, 0xa2aad215, 0xca7d6d27, 0xa5f98970, 0x0541c365, 0x3c14ff04, 0x5056af4f,
};

// The same hash over a whole terminated string, four units per round (hash
// table keys hash whole strings on every lookup).
template <typename T, bool FOLD>
u32 HashWhole(const T* str) {
    typedef std::conditional_t<sizeof(T) == 1, signed char, u16> U;
    u32 a = 0xe2c15c9d;
    u32 b = 0x2170a28a;
    u32 h = 0x325d1eae;
    auto step = [&](U unit) {
        if (FOLD)
            unit = Upper(unit);
        a = (a << 3) ^ u32(i32(unit));
        b = b + kHashTable[a & 15];
        h = h ^ (b + a);
    };
    for (;; str += 4) {
        if (!str[0])
            break;
        step(U(str[0]));
        if (!str[1])
            break;
        step(U(str[1]));
        if (!str[2])
            break;
        step(U(str[2]));
        if (!str[3])
            break;
        step(U(str[3]));
    }
    return h;
}

// The same hash again, sixteen units per round in the 32-bit lanes of one
// AVX-512 register, for processors that have it. In lane k of a round:
//   a_k = (a_(k-1) << 3) ^ c_k, the XOR of c_j << 3(k - j) over the round's
//         units and of the carried a << 3(k + 1): a scan in four steps;
//   b_k = b + the sum of T[a_j & 15] for j <= k: a scan of sums;
// and h is h0 XOR every b_k + a_k of the string's units. A round reads 16
// units at once while that read stays inside the string's page (it may pass
// the terminator but touches no page the string does not); near a page end
// units go one at a time until the next page. Sanitizer builds keep to the
// unit loop (they flag the read past the terminator).
#if defined(__x86_64__) && !defined(ZX_SANITIZE) && !defined(__SANITIZE_ADDRESS__)
#define ZX_STR_HASH_VECTOR 1
#endif

#if ZX_STR_HASH_VECTOR
// GCC 12 warns inside its own intrinsics (their undefined pass-through operand).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
template <typename T, bool FOLD>
__attribute__((target("avx512f,avx512bw,avx512vl"))) u32 HashWholeVector(const T* str) {
    typedef std::conditional_t<sizeof(T) == 1, signed char, u16> U;
    constexpr std::uintptr_t PAGE = 4096;
    constexpr std::uintptr_t ROUND_BYTES = 16 * sizeof(T);
    const __m512i table = _mm512_loadu_si512(kHashTable);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i lastLane = _mm512_set1_epi32(15);
    const __m512i carryShift = _mm512_set_epi32(48, 45, 42, 39, 36, 33, 30, 27, 24, 21, 18, 15, 12, 9, 6, 3);
    // a and b of the unit before the round, in every lane.
    __m512i a = _mm512_set1_epi32(i32(0xe2c15c9d));
    __m512i b = _mm512_set1_epi32(i32(0x2170a28a));
    __m512i sums = zero;   // lanes XORed into h
    u32 h = 0x325d1eae;
    for (;;) {
        if ((reinterpret_cast<std::uintptr_t>(str) & (PAGE - 1)) > PAGE - ROUND_BYTES) {
            // Up to the next page one unit at a time, as HashWhole does.
            u32 sa = u32(_mm_cvtsi128_si32(_mm512_castsi512_si128(a)));
            u32 sb = u32(_mm_cvtsi128_si32(_mm512_castsi512_si128(b)));
            do {
                U unit = U(*str);
                if (!unit) {
                    a = _mm512_set1_epi32(i32(sa));   // nothing more to add
                    goto done;
                }
                if (FOLD)
                    unit = Upper(unit);
                sa = (sa << 3) ^ u32(i32(unit));
                sb = sb + kHashTable[sa & 15];
                h = h ^ (sb + sa);
                ++str;
            } while ((reinterpret_cast<std::uintptr_t>(str) & (PAGE - 1)) > PAGE - ROUND_BYTES);
            a = _mm512_set1_epi32(i32(sa));
            b = _mm512_set1_epi32(i32(sb));
            continue;
        }
        __m512i c;
        __mmask16 ends;
        if constexpr (sizeof(T) == 1) {
            __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(str));
            ends = _mm_cmpeq_epi8_mask(units, _mm_setzero_si128());
            if (FOLD) {
                const __mmask16 lower =
                    _mm_cmplt_epu8_mask(_mm_sub_epi8(units, _mm_set1_epi8('a')), _mm_set1_epi8(26));
                units = _mm_mask_sub_epi8(units, lower, units, _mm_set1_epi8(32));
            }
            c = _mm512_cvtepi8_epi32(units);   // narrow units enter sign-extended
        } else {
            __m256i units = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(str));
            ends = _mm256_cmpeq_epi16_mask(units, _mm256_setzero_si256());
            if (FOLD) {
                const __mmask16 lower =
                    _mm256_cmplt_epu16_mask(_mm256_sub_epi16(units, _mm256_set1_epi16('a')), _mm256_set1_epi16(26));
                units = _mm256_mask_sub_epi16(units, lower, units, _mm256_set1_epi16(32));
            }
            c = _mm512_cvtepu16_epi32(units);
        }
        // a: lane k gets c_(k-1) << 3, then the pairs, fours and eights.
        __m512i x = c;
        x = _mm512_xor_si512(x, _mm512_slli_epi32(_mm512_alignr_epi32(x, zero, 15), 3));
        x = _mm512_xor_si512(x, _mm512_slli_epi32(_mm512_alignr_epi32(x, zero, 14), 6));
        x = _mm512_xor_si512(x, _mm512_slli_epi32(_mm512_alignr_epi32(x, zero, 12), 12));
        x = _mm512_xor_si512(x, _mm512_slli_epi32(_mm512_alignr_epi32(x, zero, 8), 24));
        x = _mm512_xor_si512(x, _mm512_sllv_epi32(a, carryShift));   // counts past 31 give 0
        // b: the table words (the permute reads each lane's low four bits), summed.
        __m512i y = _mm512_permutexvar_epi32(x, table);
        y = _mm512_add_epi32(y, _mm512_alignr_epi32(y, zero, 15));
        y = _mm512_add_epi32(y, _mm512_alignr_epi32(y, zero, 14));
        y = _mm512_add_epi32(y, _mm512_alignr_epi32(y, zero, 12));
        y = _mm512_add_epi32(y, _mm512_alignr_epi32(y, zero, 8));
        y = _mm512_add_epi32(y, b);
        // The lanes before the terminator.
        const __mmask16 take = ends ? __mmask16((ends & (0u - ends)) - 1) : __mmask16(0xffff);
        sums = _mm512_mask_xor_epi32(sums, take, sums, _mm512_add_epi32(x, y));
        if (ends)
            break;
        a = _mm512_permutexvar_epi32(lastLane, x);
        b = _mm512_permutexvar_epi32(lastLane, y);
        str += 16;
    }
done:
    __m256i s8 = _mm256_xor_si256(_mm512_castsi512_si256(sums), _mm512_extracti64x4_epi64(sums, 1));
    __m128i s4 = _mm_xor_si128(_mm256_castsi256_si128(s8), _mm256_extracti128_si256(s8, 1));
    s4 = _mm_xor_si128(s4, _mm_shuffle_epi32(s4, 0x4e));
    s4 = _mm_xor_si128(s4, _mm_shuffle_epi32(s4, 0xb1));
    return h ^ u32(_mm_cvtsi128_si32(s4));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool HasHashVector() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
}

// Whether whole-string hashes take the vector form (set once at start).
bool g_hashVector = HasHashVector();
#endif

template <typename T>
u32 Hash(const T* str, u32 count, bool fold) {
    if (count == STR_ALL) {
#if ZX_STR_HASH_VECTOR
        if (g_hashVector)
            return fold ? HashWholeVector<T, true>(str) : HashWholeVector<T, false>(str);
#endif
        return fold ? HashWhole<T, true>(str) : HashWhole<T, false>(str);
    }
    typedef std::conditional_t<sizeof(T) == 1, signed char, u16> U;
    u32 a = 0xe2c15c9d;
    u32 b = 0x2170a28a;
    u32 h = 0x325d1eae;
    for (u32 i = 0; i < count && str[i]; ++i) {
        U unit = U(str[i]);
        if (fold)
            unit = Upper(unit);
        u32 c = u32(i32(unit));  // narrow units enter sign-extended
        a = (a << 3) ^ c;
        b = b + kHashTable[a & 15];
        h = h ^ (b + a);
    }
    return h;
}

template <typename T>
T* Dup(const T* str) {
    std::size_t bytes = (std::size_t(Length(str)) + 1) * sizeof(T);
    T* copy = static_cast<T*>(MemAlloc(bytes, false, "..\\Core\\Basics\\Str", 206));
    MemCopy(copy, str, bytes);
    return copy;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lengths

u32 StrLen(const char str[]) { return Length(str); }
u32 StrLen(const wchar str[]) { return Length(str); }

u32 StrBytes(const char str[]) {
    u32 length = Length(str);
    ASSERT(length < (size_t)(unsigned)-1);
    return length + 1;
}

u32 StrBytes(const wchar str[]) {
    std::size_t bytes = (std::size_t(Length(str)) + 1) * sizeof(wchar);
    ASSERT(bytes <= (size_t)(unsigned)-1);
    return u32(bytes);
}

u32 StrUtf8Size(const wchar str[]) {
    std::size_t bytes = std::size_t(Length(str)) * 3 + 1;
    ASSERT(bytes <= (size_t)(unsigned)-1);
    return u32(bytes);
}

template <typename T>
static bool IsTerminated(const T* str, u32 count) {
    // Reads no further than the terminator, whatever count claims.
    for (u32 i = 0; i < count; ++i)
        if (!str[i])
            return true;
    return false;
}

bool StrIsTerminated(const char str[], u32 count) { return IsTerminated(str, count); }
bool StrIsTerminated(const wchar str[], u32 count) { return IsTerminated(str, count); }

// ---------------------------------------------------------------------------
// Conversion

u32 StrWideToNarrow(char* dest, const wchar src[], u32 destChars) {
    return CopyConvert(dest, src, destChars, [](wchar c) { return c < 0x80 ? char(c) : '?'; });
}

u32 StrNarrowToWide(wchar* dest, const char src[], u32 destChars) {
    if (!destChars)
        return 0;
    u32 n = 0;
    for (const char* s = src; *s && n < destChars - 1; ++s)
        if (u8(*s) < 0x80)
            dest[n++] = wchar(*s);
    dest[n] = 0;
    return n;
}

namespace {

constexpr u32 REPLACEMENT_CHARACTER = 0xFFFD;

// The whole result is refused: empty text, 0 units.
template <typename T>
u32 Refuse(T* dest) {
    dest[0] = 0;
    return 0;
}

}  // namespace

// Standard UTF-8: a valid surrogate pair becomes one four-byte sequence; a
// lone surrogate is encoded on its own, or becomes U+FFFD with
// STR_UTF_REPLACE.
u32 StrWideToUtf8(char* dest, const wchar src[], u32 destBytes, u32 flags) {
    if (!destBytes)
        return 0;
    const u32 limit = destBytes - 1;
    u32 n = 0;
    for (const wchar* s = src; *s;) {
        u32 u = *s;
        u32 units = 1;
        if (IsHighSurrogate(u) && IsLowSurrogate(s[1])) {
            u = 0x10000 + ((u - 0xD800) << 10) + (u32(s[1]) - 0xDC00);
            units = 2;
        } else if ((flags & STR_UTF_REPLACE) && (IsHighSurrogate(u) || IsLowSurrogate(u))) {
            u = REPLACEMENT_CHARACTER;
        }
        u32 size = u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
        if (size > limit - n) {
            if (flags & STR_UTF_WHOLE)
                return Refuse(dest);
            break;
        }
        switch (size) {
        case 1:
            dest[n] = char(u);
            break;
        case 2:
            dest[n] = char(0xC0 | (u >> 6));
            dest[n + 1] = char(0x80 | (u & 0x3F));
            break;
        case 3:
            dest[n] = char(0xE0 | (u >> 12));
            dest[n + 1] = char(0x80 | ((u >> 6) & 0x3F));
            dest[n + 2] = char(0x80 | (u & 0x3F));
            break;
        default:
            dest[n] = char(0xF0 | (u >> 18));
            dest[n + 1] = char(0x80 | ((u >> 12) & 0x3F));
            dest[n + 2] = char(0x80 | ((u >> 6) & 0x3F));
            dest[n + 3] = char(0x80 | (u & 0x3F));
            break;
        }
        n += size;
        s += units;
    }
    dest[n] = 0;
    return n;
}

// UTF-8 to UTF-16. Characters beyond the first plane become surrogate pairs.
// A malformed sequence (a byte that cannot start one, a lead byte not
// followed by its continuation bytes, an overlong form, a value beyond
// U+10FFFF) writes nothing, or one U+FFFD with STR_UTF_REPLACE; the byte that
// broke a sequence is read again as the start of the next one. Surrogates
// encoded one unit at a time (the older form) are taken as they stand, or
// each becomes U+FFFD with STR_UTF_REPLACE.
u32 StrUtf8ToWide(wchar* dest, const char src[], u32 destChars, u32 flags) {
    if (!destChars)
        return 0;
    const bool replace = flags & STR_UTF_REPLACE;
    const u32 limit = destChars - 1;
    u32 n = 0;
    const u8* s = reinterpret_cast<const u8*>(src);
    while (*s) {
        if (n >= limit) {
            if (flags & STR_UTF_WHOLE)
                return Refuse(dest);
            break;
        }
        u32 lead = *s++;
        u32 value;
        int more;
        if (lead < 0x80) {
            dest[n++] = wchar(lead);
            continue;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            value = lead & 0x1F;
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            value = lead & 0x0F;
            more = 2;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            value = lead & 0x07;
            more = 3;
        } else {
            // A continuation byte or no lead byte at all.
            if (replace)
                dest[n++] = wchar(REPLACEMENT_CHARACTER);
            continue;
        }
        bool complete = true;
        for (int i = 0; i < more; ++i) {
            if ((*s & 0xC0) != 0x80) {  // also stops at the terminator
                complete = false;
                break;
            }
            value = (value << 6) | (*s++ & 0x3F);
        }
        // Overlong forms are malformed too: they would let a character (a
        // path separator, a terminator) pass checks in disguise.
        static const u32 kSmallest[4] = {0, 0x80, 0x800, 0x10000};
        const bool wellFormed = complete && value >= kSmallest[more] && value <= 0x10FFFF;
        if (!wellFormed || (replace && IsHighSurrogate(value)) || (replace && IsLowSurrogate(value))) {
            if (replace)
                dest[n++] = wchar(REPLACEMENT_CHARACTER);
            continue;
        }
        if (value < 0x10000) {
            dest[n++] = wchar(value);
        } else {
            if (limit - n < 2) {
                if (flags & STR_UTF_WHOLE)
                    return Refuse(dest);
                break;  // no room for the whole pair
            }
            value -= 0x10000;
            dest[n++] = wchar(0xD800 + (value >> 10));
            dest[n++] = wchar(0xDC00 + (value & 0x3FF));
        }
    }
    dest[n] = 0;
    return n;
}

// ---------------------------------------------------------------------------
// Copy and append

void StrCopy(char* dest, const char src[], u32 destChars) { Copy(dest, src, destChars); }
void StrCopy(wchar* dest, const wchar src[], u32 destChars) { Copy(dest, src, destChars); }
u32 StrCopyLen(char* dest, const char src[], u32 destChars) { return Copy(dest, src, destChars); }
u32 StrCopyLen(wchar* dest, const wchar src[], u32 destChars) { return Copy(dest, src, destChars); }
void StrCopyPad(char* dest, const char src[], u32 destChars) { CopyPad(dest, src, destChars); }
void StrCopyPad(wchar* dest, const wchar src[], u32 destChars) { CopyPad(dest, src, destChars); }
void StrAppend(char* dest, const char src[], u32 destChars) { AppendLen(dest, src, destChars); }
void StrAppend(wchar* dest, const wchar src[], u32 destChars) { AppendLen(dest, src, destChars); }

void StrAppend(char* dest, const wchar src[], u32 destChars) {
    if (!destChars)
        return;
    u32 start = AppendStart(dest, destChars);
    StrWideToNarrow(dest + start, src, destChars - start);
}

u32 StrAppendLen(char* dest, const char src[], u32 destChars) {
    return AppendLen(dest, src, destChars);
}

u32 StrAppendLen(wchar* dest, const wchar src[], u32 destChars) {
    return AppendLen(dest, src, destChars);
}

void StrCopyLower(char* dest, const char src[], u32 destChars) {
    CopyConvert(dest, src, destChars, Lower<char>);
}

void StrCopyLower(wchar* dest, const wchar src[], u32 destChars) {
    CopyConvert(dest, src, destChars, Lower<wchar>);
}

void StrCopyUpper(char* dest, const char src[], u32 destChars) {
    CopyConvert(dest, src, destChars, Upper<char>);
}

void StrCopyUpper(wchar* dest, const wchar src[], u32 destChars) {
    CopyConvert(dest, src, destChars, Upper<wchar>);
}

char* StrDup(const char str[]) { return Dup(str); }
wchar* StrDup(const wchar str[]) { return Dup(str); }

// ---------------------------------------------------------------------------
// Comparison and search

int StrCmp(const char a[], const char b[], u32 count) { return Compare(a, b, count, false); }
int StrCmp(const wchar a[], const wchar b[], u32 count) { return Compare(a, b, count, false); }
int StrCmpI(const char a[], const char b[], u32 count) { return Compare(a, b, count, true); }
int StrCmpI(const wchar a[], const wchar b[], u32 count) { return Compare(a, b, count, true); }

const char* StrChr(const char str[], char ch, u32 count) { return Chr(str, ch, count); }
const wchar* StrChr(const wchar str[], wchar ch, u32 count) { return Chr(str, ch, count); }
char* StrChr(char str[], char ch, u32 count) { return Chr(str, ch, count); }
wchar* StrChr(wchar str[], wchar ch, u32 count) { return Chr(str, ch, count); }
const char* StrRChr(const char str[], char ch) { return RChr(str, ch); }
const wchar* StrRChr(const wchar str[], wchar ch) { return RChr(str, ch); }
char* StrRChr(char str[], char ch) { return RChr(str, ch); }
wchar* StrRChr(wchar str[], wchar ch) { return RChr(str, ch); }
const char* StrStr(const char str[], const char pattern[]) { return Find(str, pattern, false); }
const wchar* StrStr(const wchar str[], const wchar pattern[]) { return Find(str, pattern, false); }
char* StrStr(char str[], const char pattern[]) { return Find(str, pattern, false); }
wchar* StrStr(wchar str[], const wchar pattern[]) { return Find(str, pattern, false); }
const char* StrStrI(const char str[], const char pattern[]) { return Find(str, pattern, true); }
const wchar* StrStrI(const wchar str[], const wchar pattern[]) { return Find(str, pattern, true); }
char* StrStrI(char str[], const char pattern[]) { return Find(str, pattern, true); }
wchar* StrStrI(wchar str[], const wchar pattern[]) { return Find(str, pattern, true); }

// ---------------------------------------------------------------------------
// Case

char CharToLower(char ch) { return Lower(ch); }
wchar CharToLower(wchar ch) { return Lower(ch); }
char CharToUpper(char ch) { return Upper(ch); }
wchar CharToUpper(wchar ch) { return Upper(ch); }
void StrLower(char* str, u32 count) { CaseInPlace(str, count, Lower<char>); }
void StrLower(wchar* str, u32 count) { CaseInPlace(str, count, Lower<wchar>); }
void StrUpper(char* str, u32 count) { CaseInPlace(str, count, Upper<char>); }
void StrUpper(wchar* str, u32 count) { CaseInPlace(str, count, Upper<wchar>); }

// ---------------------------------------------------------------------------
// Hashing and hexadecimal digits

u32 StrHash(const char str[], u32 count) { return Hash(str, count, false); }
u32 StrHash(const wchar str[], u32 count) { return Hash(str, count, false); }
u32 StrHashI(const char str[], u32 count) { return Hash(str, count, true); }
u32 StrHashI(const wchar str[], u32 count) { return Hash(str, count, true); }

bool StrHashVectorForm(bool use) {
#if ZX_STR_HASH_VECTOR
    const bool was = g_hashVector;
    g_hashVector = use && HasHashVector();
    return was;
#else
    (void)use;
    return false;
#endif
}

wchar StrHexDigit(u32 value) { return wchar("0123456789ABCDEF"[value & 15]); }

u32 StrHexValue(u32 ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return 0;
}

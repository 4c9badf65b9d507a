// printf-style formatting for narrow and wide text, tokens, number parsing.
//
// The formatter is the engine's own: one pass over the format, writing
// straight into the caller's buffer and counting the full length of the text,
// so that callers which can grow their storage know how much they need.
//
// Conventions (those of the platform the engine's formats were written for):
//  - In a narrow format %s/%c take narrow text and %S/%C wide text; in a wide
//    format %s/%c take wide text and %S/%C narrow text. h forces narrow, l and
//    w force wide (%hs, %ls, %ws, %hc, %lc, %wc).
//  - Wide text printed into narrow output keeps units below 0x80 and becomes
//    '?' otherwise (narrow text is ASCII); narrow text printed into wide output
//    maps each byte to the unit of the same value.
//  - %p prints the whole pointer as 16 upper-case hexadecimal digits.
//  - %n writes nothing (its argument is consumed and ignored).
//  - A null string argument prints "(null)".
//  - Length modifiers: hh h l ll L q j z t w I I32 I64. l reads the caller's
//    `long`, so the C type the caller passes decides the size.
//  - Floating point is formatted independently of the process locale (the
//    decimal point is always '.'); L reads a long double and formats it at
//    double precision.
//
// Sections:
// [SECTION] Output sink
// [SECTION] Fields: padding, integers, floating point, text
// [SECTION] The format loop
// [SECTION] Number parsing
// [SECTION] Tokens and hexadecimal bytes
// [SECTION] Formatting entry points
// [SECTION] Formatting rings
// [SECTION] Token and number entry points
#include "Core/Basics/StrFmt.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdlib.h>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

namespace {

// ---------------------------------------------------------------------------
// [SECTION] Output sink
// Writes at most `limit` units of text, counts all of them.

template <typename T>
struct Sink {
    T*  dest;
    u64 limit;   // units of text that fit (capacity - 1)
    u64 total;   // units the full text takes

    void Put(T c) {
        if (total < limit)
            dest[total] = c;
        ++total;
    }
    void Fill(T c, u64 count) {
        if (total < limit) {
            u64 room = limit - total;
            u64 n = count < room ? count : room;
            T* p = dest + total;
            for (u64 i = 0; i < n; ++i)
                p[i] = c;
        }
        total += count;
    }
    void PutAscii(const char* s, u64 count) {
        for (u64 i = 0; i < count; ++i)
            Put(T(s[i]));
    }
};

// Unit conversion between the widths when a string of the other width is
// printed.
inline char ConvertUnit(char c, char) { return c; }
inline wchar ConvertUnit(wchar c, wchar) { return c; }
inline char ConvertUnit(wchar c, char) { return c < 0x80 ? char(c) : '?'; }
inline wchar ConvertUnit(char c, wchar) { return wchar(u8(c)); }

enum ELength {
    LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_BIGL, LEN_J, LEN_Z, LEN_T,
    LEN_W, LEN_I, LEN_I32, LEN_I64,
};

struct FmtField {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    u64  width = 0;
    int  prec = -1;     // -1: none
    ELength len = LEN_NONE;
};

// ---------------------------------------------------------------------------
// [SECTION] Fields: padding, integers, floating point, text

// Sign and padding around a body that is already in ASCII.
template <typename T>
void EmitPadded(Sink<T>& out, const FmtField& field, const char* prefix, u64 prefixLen,
                u64 zeros, const char* body, u64 bodyLen, u64 midZeros = 0,
                u64 midAt = 0) {
    u64 len = prefixLen + zeros + bodyLen + midZeros;
    u64 pad = field.width > len ? field.width - len : 0;
    if (!field.left)
        out.Fill(T(' '), pad);
    out.PutAscii(prefix, prefixLen);
    out.Fill(T('0'), zeros);
    if (midZeros) {
        out.PutAscii(body, midAt);
        out.Fill(T('0'), midZeros);
        out.PutAscii(body + midAt, bodyLen - midAt);
    } else {
        out.PutAscii(body, bodyLen);
    }
    if (field.left)
        out.Fill(T(' '), pad);
}

template <typename T>
void FormatInteger(Sink<T>& out, const FmtField& field, u64 magnitude, bool negative,
                   bool isSigned, unsigned base, bool upper) {
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[24];
    int n = 0;
    if (!(magnitude == 0 && field.prec == 0)) {
        u64 v = magnitude;
        char tmp[24];
        int k = 0;
        if (base == 10) {
            do {
                tmp[k++] = char('0' + v % 10);
                v /= 10;
            } while (v);
        } else {
            const unsigned shift = base == 16 ? 4 : 3;
            do {
                tmp[k++] = digitSet[v & (base - 1)];
                v >>= shift;
            } while (v);
        }
        while (k)
            digits[n++] = tmp[--k];
    }

    char prefix[3];
    int prefixLen = 0;
    if (isSigned) {
        if (negative)
            prefix[prefixLen++] = '-';
        else if (field.plus)
            prefix[prefixLen++] = '+';
        else if (field.space)
            prefix[prefixLen++] = ' ';
    }
    if (field.alt && base == 16 && magnitude != 0) {
        prefix[prefixLen++] = '0';
        prefix[prefixLen++] = upper ? 'X' : 'x';
    }

    u64 zeros = 0;
    if (field.prec >= 0) {
        if (u64(field.prec) > u64(n))
            zeros = u64(field.prec) - n;
    } else if (field.zero && !field.left) {
        u64 len = u64(prefixLen) + n;
        if (field.width > len)
            zeros = field.width - len;
    }
    // The alternate octal form starts with a 0 digit.
    if (field.alt && base == 8 && zeros == 0 && (n == 0 || digits[0] != '0'))
        zeros = 1;
    EmitPadded(out, field, prefix, prefixLen, zeros, digits, n);
}

// The decimal exponent of a value formatted by std::to_chars in scientific
// notation ("d.ddde+XX").
int ExponentOf(const char* text, int len) {
    const char* e = static_cast<const char*>(std::memchr(text, 'e', len));
    if (!e)
        return 0;
    int value = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), text + len, value);
    return value;
}

template <typename T>
void FormatFloat(Sink<T>& out, const FmtField& field, double value, char conv) {
    const bool upper = conv == 'E' || conv == 'F' || conv == 'G' || conv == 'A';
    const char lowerConv = char(conv | 0x20);

    char prefix[3];
    int prefixLen = 0;
    if (std::signbit(value))
        prefix[prefixLen++] = '-';
    else if (field.plus)
        prefix[prefixLen++] = '+';
    else if (field.space)
        prefix[prefixLen++] = ' ';
    double magnitude = std::fabs(value);

    if (!std::isfinite(magnitude)) {
        const char* body = std::isnan(magnitude) ? (upper ? "NAN" : "nan")
                                                 : (upper ? "INF" : "inf");
        FmtField plain = field;
        plain.zero = false;
        EmitPadded(out, plain, prefix, prefixLen, 0, body, 3);
        return;
    }

    // Precision beyond what a double can carry only adds zeros; the digits
    // are produced up to this limit and the rest are emitted as zeros.
    constexpr int kMaxPrec = 1100;
    char body[1500];
    int len = 0;
    int insertAt = 0;       // where extra zeros (and an alternate '.') go
    u64 extraZeros = 0;
    int prec = field.prec < 0 ? 6 : field.prec;

    auto render = [&](std::chars_format fmt, int p) {
        auto r = std::to_chars(body, body + sizeof body, magnitude, fmt, p);
        ASSERT(r.ec == std::errc());
        return int(r.ptr - body);
    };
    auto exponentStart = [&](int l) {
        const char* e = static_cast<const char*>(std::memchr(body, lowerConv == 'a' ? 'p' : 'e', l));
        return e ? int(e - body) : l;
    };

    bool hasExponent = false;
    if (lowerConv == 'f') {
        int p = prec > kMaxPrec ? kMaxPrec : prec;
        len = render(std::chars_format::fixed, p);
        extraZeros = u64(prec - p);
    } else if (lowerConv == 'e') {
        int p = prec > kMaxPrec ? kMaxPrec : prec;
        len = render(std::chars_format::scientific, p);
        extraZeros = u64(prec - p);
        hasExponent = true;
    } else if (lowerConv == 'g') {
        int P = prec == 0 ? 1 : prec;
        int p = (P - 1) > kMaxPrec ? kMaxPrec : P - 1;
        len = render(std::chars_format::scientific, p);
        int x = ExponentOf(body, len);
        if (P > x && x >= -4) {
            // 64-bit: a precision near INT_MAX with a negative exponent
            // passes the int range.
            i64 fp = i64(P) - 1 - x;
            int fpc = fp > kMaxPrec ? kMaxPrec : int(fp);
            len = render(std::chars_format::fixed, fpc);
            extraZeros = field.alt ? u64(fp - fpc) : 0;
        } else {
            extraZeros = field.alt ? u64(P - 1 - p) : 0;
            hasExponent = true;
        }
        if (!field.alt) {
            // Trailing zeros of the fraction go, and the point with them.
            int end = hasExponent ? exponentStart(len) : len;
            if (std::memchr(body, '.', end)) {
                int cut = end;
                while (body[cut - 1] == '0')
                    --cut;
                if (body[cut - 1] == '.')
                    --cut;
                std::memmove(body + cut, body + end, len - end);
                len -= end - cut;
            }
        }
    } else {  // 'a'
        std::to_chars_result r;
        if (field.prec < 0) {
            r = std::to_chars(body, body + sizeof body, magnitude, std::chars_format::hex);
        } else {
            int p = prec > kMaxPrec ? kMaxPrec : prec;
            r = std::to_chars(body, body + sizeof body, magnitude, std::chars_format::hex, p);
            extraZeros = u64(prec - p);
        }
        ASSERT(r.ec == std::errc());
        len = int(r.ptr - body);
        hasExponent = true;
        prefix[prefixLen++] = '0';
        prefix[prefixLen++] = upper ? 'X' : 'x';
    }

    insertAt = hasExponent ? exponentStart(len) : len;
    // The alternate form always has a decimal point.
    if (field.alt && !std::memchr(body, '.', insertAt)) {
        std::memmove(body + insertAt + 1, body + insertAt, len - insertAt);
        body[insertAt] = '.';
        ++len;
        ++insertAt;
    }
    if (upper) {
        for (int i = 0; i < len; ++i)
            if (body[i] >= 'a' && body[i] <= 'z')
                body[i] = char(body[i] - 32);
    }

    u64 zeros = 0;
    if (field.zero && !field.left) {
        u64 total = u64(prefixLen) + len + extraZeros;
        if (field.width > total)
            zeros = field.width - total;
    }
    EmitPadded(out, field, prefix, prefixLen, zeros, body, len, extraZeros, insertAt);
}

template <typename T, typename S>
void FormatString(Sink<T>& out, const FmtField& field, const S* str) {
    static const S kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (!str)
        str = kNull;
    u64 n = 0;
    if (field.prec >= 0) {
        while (n < u64(field.prec) && str[n])
            ++n;
    } else {
        while (str[n])
            ++n;
    }
    u64 pad = field.width > n ? field.width - n : 0;
    if (!field.left)
        out.Fill(T(field.zero ? '0' : ' '), pad);
    for (u64 i = 0; i < n; ++i)
        out.Put(ConvertUnit(str[i], T()));
    if (field.left)
        out.Fill(T(' '), pad);
}

template <typename T>
void FormatChar(Sink<T>& out, const FmtField& field, T ch) {
    u64 pad = field.width > 1 ? field.width - 1 : 0;
    if (!field.left)
        out.Fill(T(field.zero ? '0' : ' '), pad);
    out.Put(ch);
    if (field.left)
        out.Fill(T(' '), pad);
}

template <typename T>
bool IsDigit(T c) { return c >= T('0') && c <= T('9'); }

// Reads a decimal number from the format, saturating at INT_MAX.
template <typename T>
int ReadNumber(const T*& f) {
    u64 value = 0;
    while (IsDigit(*f)) {
        value = value * 10 + u64(*f - T('0'));
        if (value > INT_MAX)
            value = INT_MAX;
        ++f;
    }
    return int(value);
}

// ---------------------------------------------------------------------------
// [SECTION] The format loop

template <typename T>
u64 Format(T* dest, u64 destChars, const T* format, va_list* args) {
    Sink<T> out{dest, destChars ? destChars - 1 : 0, 0};
    const T* f = format;
    while (*f) {
        if (*f != T('%')) {
            out.Put(*f++);
            continue;
        }
        const T* specStart = f++;
        FmtField field;
        for (;; ++f) {
            if (*f == T('-')) field.left = true;
            else if (*f == T('+')) field.plus = true;
            else if (*f == T(' ')) field.space = true;
            else if (*f == T('#')) field.alt = true;
            else if (*f == T('0')) field.zero = true;
            else break;
        }
        if (*f == T('*')) {
            ++f;
            int w = va_arg(*args, int);
            if (w < 0) {
                field.left = true;
                field.width = u64(-(i64)w);
            } else {
                field.width = u64(w);
            }
        } else {
            field.width = u64(ReadNumber(f));
        }
        if (*f == T('.')) {
            ++f;
            if (*f == T('*')) {
                ++f;
                int p = va_arg(*args, int);
                field.prec = p < 0 ? -1 : p;
            } else {
                field.prec = ReadNumber(f);
            }
        }
        switch (*f) {
        case T('h'):
            ++f;
            if (*f == T('h')) { ++f; field.len = LEN_HH; } else field.len = LEN_H;
            break;
        case T('l'):
            ++f;
            if (*f == T('l')) { ++f; field.len = LEN_LL; } else field.len = LEN_L;
            break;
        case T('L'): ++f; field.len = LEN_BIGL; break;
        case T('q'): ++f; field.len = LEN_LL; break;
        case T('j'): ++f; field.len = LEN_J; break;
        case T('z'): ++f; field.len = LEN_Z; break;
        case T('t'): ++f; field.len = LEN_T; break;
        case T('w'): ++f; field.len = LEN_W; break;
        case T('I'):
            ++f;
            if (f[0] == T('6') && f[1] == T('4')) { f += 2; field.len = LEN_I64; }
            else if (f[0] == T('3') && f[1] == T('2')) { f += 2; field.len = LEN_I32; }
            else field.len = LEN_I;
            break;
        default:
            break;
        }

        const T conv = *f;
        if (conv == 0)
            break;  // an incomplete conversion at the end prints nothing
        ++f;
        switch (conv) {
        case T('d'):
        case T('i'): {
            i64 v;
            switch (field.len) {
            case LEN_HH: v = (signed char)va_arg(*args, int); break;
            case LEN_H: v = short(va_arg(*args, int)); break;
            case LEN_L: v = va_arg(*args, long); break;
            case LEN_LL: case LEN_I64: v = va_arg(*args, long long); break;
            case LEN_J: v = va_arg(*args, intmax_t); break;
            case LEN_Z: case LEN_T: case LEN_I: v = va_arg(*args, ptrdiff_t); break;
            default: v = va_arg(*args, int); break;
            }
            u64 mag = v < 0 ? u64(0) - u64(v) : u64(v);
            FormatInteger(out, field, mag, v < 0, true, 10, false);
            break;
        }
        case T('u'):
        case T('x'):
        case T('X'):
        case T('o'): {
            u64 v;
            switch (field.len) {
            case LEN_HH: v = (unsigned char)va_arg(*args, unsigned); break;
            case LEN_H: v = (unsigned short)va_arg(*args, unsigned); break;
            case LEN_L: v = va_arg(*args, unsigned long); break;
            case LEN_LL: case LEN_I64: v = va_arg(*args, unsigned long long); break;
            case LEN_J: v = va_arg(*args, uintmax_t); break;
            case LEN_Z: case LEN_T: case LEN_I: v = va_arg(*args, size_t); break;
            default: v = va_arg(*args, unsigned); break;
            }
            unsigned base = conv == T('u') ? 10 : conv == T('o') ? 8 : 16;
            FormatInteger(out, field, v, false, false, base, conv == T('X'));
            break;
        }
        case T('p'): {
            FmtField p;
            p.left = field.left;
            p.width = field.width;
            p.prec = 16;
            FormatInteger(out, p, u64(uintptr_t(va_arg(*args, void*))), false, false, 16, true);
            break;
        }
        case T('c'):
        case T('C'): {
            int v = va_arg(*args, int);
            bool wide;
            if (field.len == LEN_H) wide = false;
            else if (field.len == LEN_L || field.len == LEN_W) wide = true;
            else wide = (conv == T('c')) == (sizeof(T) == sizeof(wchar));
            T ch = wide ? ConvertUnit(wchar(v), T()) : ConvertUnit(char(v), T());
            FormatChar(out, field, ch);
            break;
        }
        case T('s'):
        case T('S'): {
            bool wide;
            if (field.len == LEN_H) wide = false;
            else if (field.len == LEN_L || field.len == LEN_W) wide = true;
            else wide = (conv == T('s')) == (sizeof(T) == sizeof(wchar));
            if (wide)
                FormatString(out, field, va_arg(*args, const wchar*));
            else
                FormatString(out, field, va_arg(*args, const char*));
            break;
        }
        case T('e'): case T('E'):
        case T('f'): case T('F'):
        case T('g'): case T('G'):
        case T('a'): case T('A'): {
            double v = field.len == LEN_BIGL ? double(va_arg(*args, long double))
                                            : va_arg(*args, double);
            FormatFloat(out, field, v, char(conv));
            break;
        }
        case T('n'):
            (void)va_arg(*args, void*);  // never written through
            break;
        case T('%'):
            out.Put(T('%'));
            break;
        default:
            // Not a conversion: the text stands as it is.
            for (const T* p = specStart; p < f; ++p)
                out.Put(*p);
            break;
        }
    }
    if (destChars)
        dest[out.total < out.limit ? out.total : out.limit] = 0;
    return out.total;
}

template <typename T>
int PrintfV(T* dest, u32 destChars, const T* format, va_list args) {
    if (!destChars)
        return 0;
    ASSERT(dest && format);
    va_list copy;
    va_copy(copy, args);
    u64 total = Format(dest, destChars, format, &copy);
    va_end(copy);
    u64 result = total < destChars ? total : u64(destChars) - 1;
    ASSERT(result <= u64(INT_MAX));
    return int(result);
}

// ---------------------------------------------------------------------------
// [SECTION] Number parsing
// Everything here parses under the "C" locale.

locale_t CLocale() {
    static locale_t s_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    ASSERT(s_locale);
    return s_locale;
}

bool IsCSpace(u32 c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Turns a 64-bit strtol result into the 32-bit range of the engine's `long`,
// saturating like a 32-bit strtol does.
int ClampInt(long v) {
    if (v > INT_MAX) {
        errno = ERANGE;
        return INT_MAX;
    }
    if (v < INT_MIN) {
        errno = ERANGE;
        return INT_MIN;
    }
    return int(v);
}

int ParseInt(const char* str, const char** end) {
    char* e;
    long v = strtol_l(str, &e, 0, CLocale());
    if (end)
        *end = e;
    return ClampInt(v);
}

u32 ParseUnsigned(const char* str, const char** end, int base) {
    // 32-bit strtoul semantics: the magnitude must fit 32 bits (else the
    // result saturates at 0xffffffff), a minus sign negates it modulo 2^32.
    const char* p = str;
    while (IsCSpace(u8(*p)))
        ++p;
    bool negative = *p == '-';
    int saved = errno;
    errno = 0;
    char* e;
    unsigned long v = strtoul_l(str, &e, base, CLocale());
    bool range = errno == ERANGE;
    if (!range)
        errno = saved;
    if (end)
        *end = e;
    u64 magnitude = negative ? u64(0) - u64(v) : u64(v);
    if (range || magnitude > 0xffffffffu) {
        errno = ERANGE;
        return 0xffffffffu;
    }
    return negative ? u32(0) - u32(magnitude) : u32(magnitude);
}

double ParseDouble(const char* str, const char** end) {
    char* e;
    double v = strtod_l(str, &e, CLocale());
    if (end)
        *end = e;
    return v;
}

// Runs a narrow parser on wide text. Only ASCII can be part of a number, so the
// text is narrowed up to its first unit that cannot belong to one; the end
// pointer maps back one to one.
template <typename R, typename F>
R ParseWide(const wchar* str, const wchar** end, F parse) {
    const wchar* p = str;
    while (IsCSpace(*p))
        ++p;
    u64 n = 0;
    for (;; ++n) {
        wchar c = p[n];
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '.' || c == '+' || c == '-' || c == '_' || c == '(' || c == ')';
        if (!ok)
            break;
    }
    char local[128];
    char* buf = local;
    if (n >= sizeof local)
        buf = static_cast<char*>(MEMALLOC(n + 1));
    for (u64 i = 0; i < n; ++i)
        buf[i] = char(p[i]);
    buf[n] = 0;
    const char* e = nullptr;
    R value = parse(buf, &e);
    if (end)
        *end = e == buf ? str : p + (e - buf);
    if (buf != local)
        MemFree(buf);
    return value;
}

// ---------------------------------------------------------------------------
// [SECTION] Tokens and hexadecimal bytes

template <typename T>
bool IsDelimiter(T c, const T* delimiters) {
    for (const T* d = delimiters; *d; ++d)
        if (*d == c)
            return true;
    return false;
}

// Finds the next token: skips leading delimiters (a quote among them opens a
// quoted token), then takes units up to a delimiter (unquoted) or the closing
// quote (quoted, which is consumed). The token's units lie contiguously in the
// text. Returns true when the token has a unit or was quoted.
template <typename T>
bool TokenSpan(const T** cursor, const T* delimiters, const T** start, u32* length) {
    ASSERT(cursor && *cursor && delimiters);
    const T* p = *cursor;
    bool quoted = false;
    while (*p && IsDelimiter(*p, delimiters)) {
        T c = *p++;
        if (c == T('"')) {
            quoted = true;
            break;
        }
    }
    const T* first = p;
    if (quoted) {
        while (*p && *p != T('"'))
            ++p;
    } else {
        while (*p && !IsDelimiter(*p, delimiters))
            ++p;
    }
    std::size_t n = std::size_t(p - first);
    ASSERT(n <= (size_t)(unsigned)-1);
    if (quoted && *p)
        ++p;  // the closing quote
    *cursor = p;
    *start = first;
    *length = u32(n);
    return n || quoted;
}

template <typename T>
bool Token(const T** cursor, T* dest, u32 destChars, const T* delimiters) {
    const T* start;
    u32 length;
    bool found = TokenSpan(cursor, delimiters, &start, &length);
    if (destChars) {
        u32 offset = length < destChars - 1 ? length : destChars - 1;
        for (u32 i = 0; i < offset; ++i)
            dest[i] = start[i];
        ASSERTMSG(offset < destChars, "offset < chars");
        dest[offset] = 0;
    }
    return found;
}

template <typename T>
bool ParseHex(const T** cursor, u32 byteCount, byte* dest, const T* skip) {
    ASSERT(cursor && *cursor);
    const T* p = *cursor;
    if (p[0] == T('0') && (p[1] == T('x') || p[1] == T('X')))
        p += 2;
    u64 needed = u64(byteCount) * 2;
    u64 got = 0;
    while (got < needed) {
        T c = *p;
        if (c >= T('A') && c <= T('Z'))
            c = T(c + 32);
        unsigned digit;
        if (c >= T('0') && c <= T('9')) {
            digit = unsigned(c - T('0'));
        } else if (c >= T('a') && c <= T('f')) {
            digit = unsigned(c - T('a') + 10);
        } else if (c && skip && IsDelimiter(*p, skip)) {
            ++p;
            continue;
        } else {
            return false;
        }
        if (got & 1)
            dest[got >> 1] = byte(dest[got >> 1] | digit);
        else
            dest[got >> 1] = byte(digit << 4);
        ++got;
        ++p;
    }
    *cursor = p;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// [SECTION] Formatting entry points

namespace StrFmtDetail {
u64 FormatV(char* dest, u64 destChars, const char format[], va_list args) {
    va_list copy;
    va_copy(copy, args);
    u64 total = Format(dest, destChars, format, &copy);
    va_end(copy);
    return total;
}
u64 FormatV(wchar* dest, u64 destChars, const wchar format[], va_list args) {
    va_list copy;
    va_copy(copy, args);
    u64 total = Format(dest, destChars, format, &copy);
    va_end(copy);
    return total;
}

bool TokenSpan(const char** cursor, const char delimiters[], const char** start, u32* length) {
    return ::TokenSpan(cursor, delimiters, start, length);
}
bool TokenSpan(const wchar** cursor, const wchar delimiters[], const wchar** start, u32* length) {
    return ::TokenSpan(cursor, delimiters, start, length);
}
}  // namespace StrFmtDetail

int StrPrintf(char* dest, u32 destChars, const char format[], ...) {
    va_list args;
    va_start(args, format);
    int result = PrintfV(dest, destChars, format, args);
    va_end(args);
    return result;
}

int StrPrintf(wchar* dest, u32 destChars, const wchar format[], ...) {
    va_list args;
    va_start(args, format);
    int result = PrintfV(dest, destChars, format, args);
    va_end(args);
    return result;
}

int StrPrintfV(char* dest, u32 destChars, const char format[], va_list args) {
    return PrintfV(dest, destChars, format, args);
}

int StrPrintfV(wchar* dest, u32 destChars, const wchar format[], va_list args) {
    return PrintfV(dest, destChars, format, args);
}

// ---------------------------------------------------------------------------
// [SECTION] Formatting rings

namespace {

// The next buffer of the calling thread's ring for the width T.
template <typename T>
T* NextTempBuffer() {
    thread_local T s_buffers[STR_FORMAT_TEMP_BUFFERS][STR_FORMAT_TEMP_CHARS];
    thread_local u32 s_index = 0;
    s_index = (s_index + 1) % STR_FORMAT_TEMP_BUFFERS;
    return s_buffers[s_index];
}

}  // namespace

const char* StrFormatTemp(const char format[], ...) {
    char* dest = NextTempBuffer<char>();
    va_list args;
    va_start(args, format);
    StrPrintfV(dest, STR_FORMAT_TEMP_CHARS, format, args);
    va_end(args);
    return dest;
}

const wchar* StrFormatTempW(const wchar format[], ...) {
    wchar* dest = NextTempBuffer<wchar>();
    va_list args;
    va_start(args, format);
    StrPrintfV(dest, STR_FORMAT_TEMP_CHARS, format, args);
    va_end(args);
    return dest;
}

// ---------------------------------------------------------------------------
// [SECTION] Token and number entry points

bool StrToken(const char** cursor, char* dest, u32 destChars, const char delimiters[]) {
    return Token(cursor, dest, destChars, delimiters);
}

bool StrToken(const wchar** cursor, wchar* dest, u32 destChars, const wchar delimiters[]) {
    return Token(cursor, dest, destChars, delimiters);
}

// A double that rounds beyond the float range becomes an infinity of its sign
// (the conversion itself would be undefined). The limit is halfway between
// FLT_MAX and the next power of two, which rounds up.
static float NarrowToFloat(double v) {
    constexpr double kLimit = 0x1.ffffffp+127;
    if (v >= kLimit)
        return HUGE_VALF;
    if (v <= -kLimit)
        return -HUGE_VALF;
    return float(v);
}

float StrToFloat(const char str[], const char** end) {
    return NarrowToFloat(ParseDouble(str, end));
}

float StrToFloat(const wchar str[], const wchar** end) {
    return NarrowToFloat(ParseWide<double>(str, end, ParseDouble));
}

double StrToDouble(const char str[], const char** end) {
    return ParseDouble(str, end);
}

double StrToDouble(const wchar str[], const wchar** end) {
    return ParseWide<double>(str, end, ParseDouble);
}

int StrToInt(const char str[], const char** end) {
    return ParseInt(str, end);
}

int StrToInt(const wchar str[], const wchar** end) {
    return ParseWide<int>(str, end, ParseInt);
}

u32 StrToUnsigned(const char str[], const char** end, int base) {
    return ParseUnsigned(str, end, base);
}

u32 StrToUnsigned(const wchar str[], const wchar** end, int base) {
    return ParseWide<u32>(str, end, [base](const char* s, const char** e) {
        return ParseUnsigned(s, e, base);
    });
}

bool StrParseHex(const char** cursor, u32 byteCount, byte* dest, const char skip[]) {
    return ParseHex(cursor, byteCount, dest, skip);
}

bool StrParseHex(const wchar** cursor, u32 byteCount, byte* dest, const wchar skip[]) {
    return ParseHex(cursor, byteCount, dest, skip);
}

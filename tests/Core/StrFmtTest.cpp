// Sections:
// [SECTION] Helpers
// [SECTION] Formatting
// [SECTION] Tokens, hexadecimal bytes and numbers
// [SECTION] Formatting rings

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Core/Basics/StrFmt.h"
#include "Support/TestSupport.h"

// ---------------------------------------------------------------------------
// [SECTION] Helpers

namespace {

// Turns each unit beyond ASCII into one '?', so the length is kept and an unexpected character
// shows up as a mismatch.
std::string Narrow(const wchar* s) {
    std::string out;
    for (; *s; ++s)
        out.push_back(*s < 0x80 ? char(*s) : '?');
    return out;
}

// Makes a string object, so that EXPECT_EQ compares text and not pointers.
std::u16string Wide(const wchar* s) { return std::u16string(s); }

// Formats the same arguments with the engine's formatter in both widths and
// with the C library, and expects the same text from all three.
#define EXPECT_LIKE_LIBC(fmt, ...)                                              \
    do {                                                                        \
        char ours[4096], libc[4096];                                            \
        wchar wide[4096];                                                       \
        int n = StrPrintf(ours, 4096, fmt, __VA_ARGS__);                        \
        int m = snprintf(libc, sizeof libc, fmt, __VA_ARGS__);                  \
        EXPECT_STREQ(ours, libc) << "format " << fmt;                           \
        EXPECT_EQ(n, m) << "format " << fmt;                                    \
        int w = StrPrintf(wide, 4096, u"" fmt, __VA_ARGS__);                    \
        EXPECT_EQ(Narrow(wide), std::string(libc)) << "wide format " << fmt;    \
        EXPECT_EQ(w, m) << "wide format " << fmt;                               \
    } while (0)

// ---------------------------------------------------------------------------
// [SECTION] Formatting

TEST(StrFmt, ConversionsMatchTheCLibrary) {
    EXPECT_LIKE_LIBC("%u", 42u);
    EXPECT_LIKE_LIBC("%u", 4294967295u);
    EXPECT_LIKE_LIBC("%d", -17);
    // The magnitude of INT_MIN does not fit in an int, so a plain negation would go wrong here.
    EXPECT_LIKE_LIBC("%d", INT_MIN);
    EXPECT_LIKE_LIBC("%i", 2147483647);
    EXPECT_LIKE_LIBC("%x", 0xbeefu);
    EXPECT_LIKE_LIBC("%X", 0xbeefu);
    EXPECT_LIKE_LIBC("%#x", 255u);
    // Zero gets no 0x prefix, even with '#'.
    EXPECT_LIKE_LIBC("%#x", 0u);
    EXPECT_LIKE_LIBC("%#X", 255u);
    // The width counts the prefix, and the zeros go between it and the digits: 0x000000ff.
    EXPECT_LIKE_LIBC("%#010x", 255u);
    EXPECT_LIKE_LIBC("%08x", 0x1234u);
    EXPECT_LIKE_LIBC("%08X", 0xdeadbeefu);
    EXPECT_LIKE_LIBC("%02d", 5);
    EXPECT_LIKE_LIBC("%02d", 123);
    EXPECT_LIKE_LIBC("%03d", -5);
    EXPECT_LIKE_LIBC("%+d|% d|%+d", 5, 5, -5);
    EXPECT_LIKE_LIBC("%-10d|", 42);
    EXPECT_LIKE_LIBC("%*d", 6, 42);
    // A negative width from an argument means left-aligned with the positive width, so this gives
    // "42    |".
    EXPECT_LIKE_LIBC("%*d|", -6, 42);
    EXPECT_LIKE_LIBC("%-*d|", 6, 42);
    // Precision sets the least number of digits, width the whole field: "00042|  -00042|00042
    // |".
    EXPECT_LIKE_LIBC("%.5d|%8.5d|%-8.5d|", 42, -42, 42);
    // Zero with precision 0 has no digits at all, so the brackets stay empty; with width 5 they
    // hold five spaces.
    EXPECT_LIKE_LIBC("[%.0d]", 0);
    EXPECT_LIKE_LIBC("[%5.0d]", 0);
    EXPECT_LIKE_LIBC("%.*d", 4, 7);
    // A negative precision counts as not given, so this prints 7 and not 0007.
    EXPECT_LIKE_LIBC("%.*d", -4, 7);
    // '#' makes octal start with a 0, also where precision 0 would leave a zero value without
    // digits: "10|010|0|0".
    EXPECT_LIKE_LIBC("%o|%#o|%#o|%#.0o", 8u, 8u, 0u, 0u);
    // Values beyond the modifier's type are cut to it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    EXPECT_LIKE_LIBC("%hd|%hu|%hhu|%hhd", 70000, 70000u, 300u, 200);
#pragma GCC diagnostic pop
    EXPECT_LIKE_LIBC("%ld|%lu|%lx", LONG_MIN, ULONG_MAX, 0x123456789abcul);
    EXPECT_LIKE_LIBC("%llu", 18446744073709551615ull);
    EXPECT_LIKE_LIBC("%lld", LLONG_MIN);
    EXPECT_LIKE_LIBC("%llx", 0xfedcba9876543210ull);
    EXPECT_LIKE_LIBC("%zu", size_t(123456789012));
    EXPECT_LIKE_LIBC("%zd|%td", ptrdiff_t(-5), ptrdiff_t(-9));
    EXPECT_LIKE_LIBC("%ju", uintmax_t(77));
    EXPECT_LIKE_LIBC("%c|%5c|%-3c|", 'A', 'x', 'y');

    // Floating point.
    EXPECT_LIKE_LIBC("%5.2f", 3.14159);
    EXPECT_LIKE_LIBC("%f", 1.5);
    // The sign of a negative zero is printed.
    EXPECT_LIKE_LIBC("%f", -0.0);
    EXPECT_LIKE_LIBC("%f", 1e300);
    EXPECT_LIKE_LIBC("%f", 123456789.125);
    // Exact halves go to the even neighbour: 2, 4 and 0.
    EXPECT_LIKE_LIBC("%.0f|%.0f|%.0f", 2.5, 3.5, 0.5);
    EXPECT_LIKE_LIBC("%#.0f", 3.0);
    // Shows digits of the stored binary value beyond what 0.1 suggests: 0.10000000000000000555.
    EXPECT_LIKE_LIBC("%.20f", 0.1);
    EXPECT_LIKE_LIBC("%012.3f", -3.5);
    EXPECT_LIKE_LIBC("%+.3f|% .3f", 1.0, 1.0);
    EXPECT_LIKE_LIBC("%-9.2f|", 2.0);
    EXPECT_LIKE_LIBC("%.*f", 3, 2.0);
    EXPECT_LIKE_LIBC("%e", 12345.678);
    EXPECT_LIKE_LIBC("%E", 0.000123);
    EXPECT_LIKE_LIBC("%e", 0.0);
    EXPECT_LIKE_LIBC("%.0e|%#.0e", 5.0, 5.0);
    EXPECT_LIKE_LIBC("%+.3e", 1.0);
    EXPECT_LIKE_LIBC("%-12.3e|", 1234.5);
    EXPECT_LIKE_LIBC("%e", 1e-300);
    EXPECT_LIKE_LIBC("%e", 1.7976931348623157e308);
    // %g keeps the plain form down to an exponent of -4; the next line has -5 and turns to 1e-05.
    EXPECT_LIKE_LIBC("%g", 0.0001);
    EXPECT_LIKE_LIBC("%g", 0.00001);
    EXPECT_LIKE_LIBC("%g", 123456789.0);
    // The exponent 5 is below the default precision of 6, so this stays 100000, while 1e6 becomes
    // 1e+06.
    EXPECT_LIKE_LIBC("%g", 100000.0);
    EXPECT_LIKE_LIBC("%g", 1e6);
    EXPECT_LIKE_LIBC("%g|%g", 0.0, -0.0);
    EXPECT_LIKE_LIBC("%g", 1.5);
    EXPECT_LIKE_LIBC("%g", 1e100);
    EXPECT_LIKE_LIBC("%G", 1e-10);
    EXPECT_LIKE_LIBC("%.3g", 1234.5);
    EXPECT_LIKE_LIBC("%.3g", 0.0001234);
    // Precision 0 counts as 1 for %g, and the half goes to the even digit: 2e+01.
    EXPECT_LIKE_LIBC("%.0g", 25.0);
    EXPECT_LIKE_LIBC("%.15g|%.17g", 0.1, 0.1);
    EXPECT_LIKE_LIBC("%10.4g|", 3.14159265);
    // '#' keeps the trailing zeros and the point: "1.00000|1.00|5.".
    EXPECT_LIKE_LIBC("%#g|%#.3g|%#.1g", 1.0, 1.0, 5.0);
    EXPECT_LIKE_LIBC("%#g", 1e20);
    EXPECT_LIKE_LIBC("%08g", -2.5);
    EXPECT_LIKE_LIBC("%g", 9.9999999);
    // The form is chosen after rounding: six digits round this up to 1000000, whose exponent 6
    // calls for 1e+06.
    EXPECT_LIKE_LIBC("%g", 999999.5);
    EXPECT_LIKE_LIBC("%f|%F|%e|%E|%g|%G", INFINITY, INFINITY, -INFINITY, INFINITY, NAN, NAN);
    // The zero flag does not apply to infinities, which are padded with spaces: "  inf|-inf
    // |+inf".
    EXPECT_LIKE_LIBC("%05f|%-6g|%+f", INFINITY, -INFINITY, INFINITY);
    EXPECT_LIKE_LIBC("%a|%A|%.2a", 1.0, 255.5, 1.0);
    EXPECT_LIKE_LIBC("%a", 0.1);
    EXPECT_LIKE_LIBC("%a", -0.0);
    EXPECT_LIKE_LIBC("%Lf|%Lg", 2.5L, 0.125L);

    // Precision beyond what a double carries.
    EXPECT_LIKE_LIBC("%.1200f", 1e-300);
    EXPECT_LIKE_LIBC("%.1150e", 1.0 / 3.0);
    EXPECT_LIKE_LIBC("%#.1200g", 2.0 / 3.0);
    EXPECT_LIKE_LIBC("%.1200g", 2.0 / 3.0);
}

TEST(StrFmt, PlatformConventionsInBothWidths) {
    struct Case {
        const char* format;
        const char* expected;
    };
    char buf[256];
    wchar wbuf[256];

    // Pointers: the whole 64-bit value as 16 upper-case digits.
    StrPrintf(buf, 256, "%p", reinterpret_cast<void*>(0x12abcdefULL));
    EXPECT_STREQ(buf, "0000000012ABCDEF");
    StrPrintf(buf, 256, "%p", static_cast<void*>(nullptr));
    EXPECT_STREQ(buf, "0000000000000000");
    // The 16 digits are padded with spaces to the width: four in front for 20, two behind for -18.
    StrPrintf(buf, 256, "[%20p][%-18p]", reinterpret_cast<void*>(0xffffffff00000001ULL),
              reinterpret_cast<void*>(1));
    EXPECT_STREQ(buf, "[    FFFFFFFF00000001][0000000000000001  ]");
    StrPrintf(wbuf, 256, u"%p", reinterpret_cast<void*>(0x7fff0000abcdULL));
    EXPECT_EQ(Wide(wbuf), u"00007FFF0000ABCD");

    // Platform length modifiers.
    StrPrintf(buf, 256, "%I64u|%I64d|%I64x|%I32u|%Iu|%Id", 1ULL << 40, -(1LL << 40),
              0xabcdef0123ULL, 7u, size_t(1) << 33, ptrdiff_t(-3));
    EXPECT_STREQ(buf, "1099511627776|-1099511627776|abcdef0123|7|8589934592|-3");
    StrPrintf(wbuf, 256, u"%I64u|%llu|%zu", 1ULL << 40, 5ULL, size_t(6));
    EXPECT_EQ(Wide(wbuf), u"1099511627776|5|6");

    // Strings: %s is this width, %S the other one; h, l and w force one.
    StrPrintf(buf, 256, "%s|%S|%hs|%ls|%ws|%hS|%lS", "narrow", u"wide", "h", u"l", u"w", "hS",
              u"lS");
    EXPECT_STREQ(buf, "narrow|wide|h|l|w|hS|lS");
    StrPrintf(wbuf, 256, u"%s|%S|%hs|%ls|%ws|%hS|%lS", u"wide", "narrow", "h", u"l", u"w", "hS",
              u"lS");
    EXPECT_EQ(Wide(wbuf), u"wide|narrow|h|l|w|hS|lS");
    // Other units: '?' in narrow output, byte values kept in wide output.
    StrPrintf(buf, 256, "%S", u"caf\u00e9 \u20ac\U0001F600");
    EXPECT_STREQ(buf, "caf? ???");
    // The narrow byte 0xE9 becomes the unit of the same value, with no decoding.
    StrPrintf(wbuf, 256, u"%s|%S", u"caf\u00e9 \u20ac\U0001F600", "\xe9");
    EXPECT_EQ(Wide(wbuf), u"caf\u00e9 \u20ac\U0001F600|\u00e9");
    // Width and precision count units of either width.
    StrPrintf(buf, 256, "[%-8S][%8S][%.2S][%5.3s]", u"ab", u"cd", u"efgh", "ijklm");
    EXPECT_STREQ(buf, "[ab      ][      cd][ef][  ijk]");
    StrPrintf(wbuf, 256, u"[%-6s][%.1S][%4S]", u"\u00e9\u00e9", "xyz", "q");
    EXPECT_EQ(Wide(wbuf), u"[\u00e9\u00e9    ][x][   q]");
    // Precision lets an unterminated string be printed.
    const char raw[3] = {'a', 'b', 'c'};
    StrPrintf(buf, 256, "%.3s", raw);
    EXPECT_STREQ(buf, "abc");
    // Null strings.
    StrPrintf(buf, 256, "%s|%S", static_cast<const char*>(nullptr), static_cast<const wchar*>(nullptr));
    EXPECT_STREQ(buf, "(null)|(null)");
    StrPrintf(wbuf, 256, u"%s", static_cast<const wchar*>(nullptr));
    EXPECT_EQ(Wide(wbuf), u"(null)");

    // Characters.
    StrPrintf(buf, 256, "%c%C%hc%lc%C", 'a', u'b', 'c', u'd', u'\u00e9');
    EXPECT_STREQ(buf, "abcd?");
    StrPrintf(wbuf, 256, u"%c%C%hc%lc%3c", u'\u20ac', 'b', 'c', u'd', u'e');
    EXPECT_EQ(Wide(wbuf), u"\u20acbcd  e");

    // Everything else of the text stands as it is.
    const Case plain[] = {
        {"100%%", "100%"},
        {"unknown %y here", "unknown %y here"},
        {"ends with %", "ends with "},
        {"ends with %-0", "ends with "},
        {"", ""},
    };
    // Formats without arguments. An unknown conversion is copied as it stands, while one that the
    // text's end cuts off is dropped together with its '%'.
    for (const Case& c : plain) {
        StrPrintf(buf, 256, c.format);
        EXPECT_STREQ(buf, c.expected) << c.format;
    }
}

TEST(StrFmt, PercentNWritesNothing) {
    int n = 7;
    char buf[32];
    // The pointer is still taken from the argument list, or %d would not find the 5; n itself
    // keeps its 7.
    EXPECT_EQ(StrPrintf(buf, 32, "ab%ncd%d", &n, 5), 5);
    EXPECT_STREQ(buf, "abcd5");
    EXPECT_EQ(n, 7);
    wchar wbuf[32];
    EXPECT_EQ(StrPrintf(wbuf, 32, u"x%ny%u", &n, 9u), 3);
    EXPECT_EQ(Wide(wbuf), u"xy9");
    EXPECT_EQ(n, 7);
}

TEST(StrFmt, FixedBufferCutRule) {
    char buf[16];
    // A known fill, so that a write past the given size can be seen.
    std::memset(buf, 'Z', sizeof buf);
    // The size includes the terminator, so 10 units hold 9 characters. The result is the count
    // stored; snprintf would return 10 here.
    EXPECT_EQ(StrPrintf(buf, 10, "%s", "0123456789"), 9);
    EXPECT_STREQ(buf, "012345678");
    EXPECT_EQ(buf[10], 'Z');
    EXPECT_EQ(StrPrintf(buf, 11, "%s", "0123456789"), 10);
    EXPECT_STREQ(buf, "0123456789");
    EXPECT_EQ(StrPrintf(buf, 12, "%s", "0123456789"), 10);

    std::memset(buf, 'Z', sizeof buf);
    // With size 0 there is no room even for a terminator, so the buffer stays untouched.
    EXPECT_EQ(StrPrintf(buf, 0, "%s", "abc"), 0);
    EXPECT_EQ(buf[0], 'Z');
    // Size 1 has room for the terminator alone.
    EXPECT_EQ(StrPrintf(buf, 1, "%s", "abc"), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'Z');

    // A cut in the middle of padding or digits.
    EXPECT_EQ(StrPrintf(buf, 5, "%10d", 7), 4);
    EXPECT_STREQ(buf, "    ");
    EXPECT_EQ(StrPrintf(buf, 5, "%-10d|", 123456), 4);
    EXPECT_STREQ(buf, "1234");
    EXPECT_EQ(StrPrintf(buf, 6, "%f", 3.0), 5);
    EXPECT_STREQ(buf, "3.000");

    wchar wbuf[16];
    // Filled by unit: memset would set bytes and not the 16-bit value compared below.
    std::fill(wbuf, wbuf + 16, u'Z');
    EXPECT_EQ(StrPrintf(wbuf, 10, u"%s", u"0123456789"), 9);
    EXPECT_EQ(Wide(wbuf), u"012345678");
    EXPECT_EQ(wbuf[10], u'Z');
    EXPECT_EQ(StrPrintf(wbuf, 11, u"%S", "0123456789"), 10);
    EXPECT_EQ(Wide(wbuf), u"0123456789");
    std::fill(wbuf, wbuf + 16, u'Z');
    EXPECT_EQ(StrPrintf(wbuf, 0, u"abc"), 0);
    EXPECT_EQ(wbuf[0], u'Z');
}

TEST(StrFmt, LongTexts) {
    std::string longText(3000, 'q');
    // Letters that change along the text ('a' at 0, 'h' at 7, 'o' at 14) make a piece that is lost
    // or doubled visible.
    for (size_t i = 0; i < longText.size(); i += 7)
        longText[i] = char('a' + i % 26);
    std::u16string wideText(longText.begin(), longText.end());

    std::string big(4000, '\0');
    EXPECT_EQ(StrPrintf(big.data(), 4000, "<%s>", longText.c_str()), 3002);
    EXPECT_TRUE(std::string(big.c_str()) == "<" + longText + ">");
    char small[100];
    EXPECT_EQ(StrPrintf(small, 100, "<%s>", longText.c_str()), 99);
    EXPECT_EQ(std::string(small), ("<" + longText).substr(0, 99));

    std::u16string wbig(8000, u'\0');
    // 3000 units twice and three signs make 6003.
    EXPECT_EQ(StrPrintf(wbig.data(), 8000, u"<%s|%S>", wideText.c_str(), longText.c_str()), 6003);
    EXPECT_TRUE(std::u16string(wbig.c_str()) == u"<" + wideText + u"|" + wideText + u">");
    EXPECT_EQ(StrPrintf(wbig.data(), 4000, u"<%s|%S>", wideText.c_str(), longText.c_str()), 3999);
    // The expected text needs no closing '>', because the cut at 3999 falls inside the second
    // string.
    EXPECT_TRUE(std::u16string(wbig.c_str()) == (u"<" + wideText + u"|" + wideText).substr(0, 3999));

    // A huge width is counted, not stored.
    char buf[8];
    // The padding runs to a thousand million units while the buffer takes 7, so a formatter that
    // built the field in memory first would need about a gigabyte.
    EXPECT_EQ(StrPrintf(buf, 8, "%*d", 1000000000, 1), 7);
    EXPECT_STREQ(buf, "       ");
}

// Passes variable arguments on to FormatV, which takes a list. Its result is the length of the
// whole text, also where the buffer holds less.
u64 FullLength(char* dest, u64 chars, const char* format, ...) {
    va_list args;
    va_start(args, format);
    u64 n = StrFmtDetail::FormatV(dest, chars, format, args);
    va_end(args);
    return n;
}

TEST(StrFmt, FormatterReportsTheWholeLength) {
    char buf[4];
    // "abcdef-12" has 9 units, of which three fit beside the terminator.
    EXPECT_EQ(FullLength(buf, 4, "%s-%d", "abcdef", 12), 9u);
    EXPECT_STREQ(buf, "abc");
    // A null destination with size 0 just counts.
    EXPECT_EQ(FullLength(nullptr, 0, "%*d", 1000000000, 1), 1000000000u);
}

// A caller that hands its one argument list to the formatter twice, as a
// retrying or logging caller does.
int TwiceV(char* first, char* second, u32 chars, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Uses the same list that the next call gets, without va_copy, so the second text is right
    // only if this call leaves the list as it was.
    StrPrintfV(first, chars, format, args);
    int n = StrPrintfV(second, chars, format, args);
    va_end(args);
    return n;
}

int TwiceWideV(wchar* first, wchar* second, u32 chars, const wchar* format, ...) {
    va_list args;
    va_start(args, format);
    StrPrintfV(first, chars, format, args);
    int n = StrPrintfV(second, chars, format, args);
    va_end(args);
    return n;
}

TEST(StrFmt, ArgumentListIsNotConsumed) {
    char a[64], b[64];
    // Enough arguments to leave the register save area and use the stack.
    EXPECT_EQ(TwiceV(a, b, 64, "%d %d %d %d %d %d %d %s %g %g", 1, 2, 3, 4, 5, 6, 7, "x", 1.5, 2.5),
              23);
    EXPECT_STREQ(a, "1 2 3 4 5 6 7 x 1.5 2.5");
    EXPECT_STREQ(b, a);
    wchar wa[64], wb[64];
    // The same check for wide text, with strings of both widths in the list.
    TwiceWideV(wa, wb, 64, u"%s %S %d %u %d %d %d %d %d", u"w", "n", 1, 2u, 3, 4, 5, 6, 7);
    EXPECT_EQ(Wide(wa), u"w n 1 2 3 4 5 6 7");
    EXPECT_EQ(Wide(wb), Wide(wa));
}

// A locale whose decimal point is a comma, built for the test in a folder of
// its own; empty when the system cannot build one.
std::string MakeCommaLocale() {
    char dir[] = "/tmp/zx_strfmt_locale_XXXXXX";
    // mkdtemp replaces the X's in dir with a name of its own and creates the folder, which is why
    // dir is a writable array.
    if (!mkdtemp(dir))
        return "";
    std::string def = std::string(dir) + "/comma.def";
    FILE* f = fopen(def.c_str(), "w");
    if (!f)
        return "";
    fputs("LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
          "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3\nEND LC_NUMERIC\n", f);
    fclose(f);
    // The exit status is ignored: the folder's name is returned even if localedef fails, and the
    // caller learns from setlocale whether the locale exists.
    std::string cmd = "localedef -c -i " + def + " -f UTF-8 " + dir + "/xx_XX.UTF-8 >/dev/null 2>&1";
    (void)!system(cmd.c_str());
    return dir;
}

TEST(StrFmt, NumbersIgnoreTheProcessLocale) {
    std::string dir = MakeCommaLocale();
    // The C library looks for locales in this folder, so nothing has to be installed on the
    // system.
    setenv("LOCPATH", dir.c_str(), 1);
    // Null means the locale could not be set, in which case the old one stays in force and there
    // is nothing to restore but LOCPATH.
    const char* set = dir.empty() ? nullptr : setlocale(LC_NUMERIC, "xx_XX.UTF-8");
    if (!set) {
        unsetenv("LOCPATH");
        GTEST_SKIP() << "no locale with a decimal comma could be built";
    }
    char libc[32];
    snprintf(libc, sizeof libc, "%.2f", 1.25);
    EXPECT_STREQ(libc, "1,25");  // the locale is in force for the C library

    char buf[64];
    // Covers the four floating-point forms, because each one prints a decimal point.
    StrPrintf(buf, 64, "%.2f %g %e %a", 1.25, 0.5, 2.0, 1.5);
    EXPECT_STREQ(buf, "1.25 0.5 2.000000e+00 0x1.8p+0");
    wchar wbuf[64];
    StrPrintf(wbuf, 64, u"%.1f", 2.5);
    EXPECT_EQ(Wide(wbuf), u"2.5");
    const char* end;
    EXPECT_EQ(StrToDouble("1.5", &end), 1.5);
    EXPECT_EQ(*end, 0);
    EXPECT_EQ(StrToFloat("0.25", nullptr), 0.25f);
    EXPECT_EQ(StrToDouble(u"-3.75", nullptr), -3.75);
    EXPECT_EQ(StrToDouble("1,5", &end), 1.0);  // a comma ends the number
    EXPECT_STREQ(end, ",5");

    // The locale belongs to the whole process, so it is put back before other tests compare with
    // the C library's output.
    setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    // dir cannot be empty here: an empty one leaves set null, and the test has been skipped by
    // then.
    std::string cleanup = "rm -rf " + dir;
    (void)!system(cleanup.c_str());
}

// ---------------------------------------------------------------------------
// [SECTION] Tokens, hexadecimal bytes and numbers

TEST(StrFmt, Tokens) {
    const char* cursor = "a \"b c\"";
    char tok[16];
    // Each call moves the cursor past the token it returns, so the order of the calls matters.
    EXPECT_TRUE(StrToken(&cursor, tok, 16, " \""));
    EXPECT_STREQ(tok, "a");
    EXPECT_TRUE(StrToken(&cursor, tok, 16, " \""));
    EXPECT_STREQ(tok, "b c");
    // Without a token the buffer is still set to an empty text, so the last token does not linger
    // in it.
    EXPECT_FALSE(StrToken(&cursor, tok, 16, " \""));
    EXPECT_STREQ(tok, "");

    // An empty quoted token still counts.
    cursor = "\"\"";
    // The result, not the text, tells this empty token from the end of the source.
    EXPECT_TRUE(StrToken(&cursor, tok, 16, "\""));
    EXPECT_STREQ(tok, "");
    EXPECT_EQ(*cursor, 0);
    EXPECT_FALSE(StrToken(&cursor, tok, 16, "\""));

    // A token longer than the buffer is cut but consumed whole.
    cursor = "abcdef,gh";
    // Three characters fit beside the terminator, yet the cursor passes all six and stops at the
    // comma. Otherwise "def" would come back as a token of its own.
    EXPECT_TRUE(StrToken(&cursor, tok, 4, ","));
    EXPECT_STREQ(tok, "abc");
    EXPECT_STREQ(cursor, ",gh");
    // The delimiter the cursor stopped at is skipped at the start of the next call.
    EXPECT_TRUE(StrToken(&cursor, tok, 4, ","));
    EXPECT_STREQ(tok, "gh");

    // The quote is plain text when it is no delimiter; an unquoted token ends
    // at a quote that is one.
    cursor = "x\"y z";
    EXPECT_TRUE(StrToken(&cursor, tok, 16, " "));
    EXPECT_STREQ(tok, "x\"y");
    cursor = "ab\"c d\"e";
    EXPECT_TRUE(StrToken(&cursor, tok, 16, " \""));
    EXPECT_STREQ(tok, "ab");
    // The quote that ended "ab" was left in place, so it opens the next token, which may contain a
    // space.
    EXPECT_TRUE(StrToken(&cursor, tok, 16, " \""));
    EXPECT_STREQ(tok, "c d");
    EXPECT_TRUE(StrToken(&cursor, tok, 16, " \""));
    EXPECT_STREQ(tok, "e");
    // An unclosed quote runs to the end.
    cursor = "  \"open text";
    EXPECT_TRUE(StrToken(&cursor, tok, 16, " \""));
    EXPECT_STREQ(tok, "open text");
    EXPECT_EQ(*cursor, 0);
    // Only delimiters: no token.
    cursor = " ,, ";
    EXPECT_FALSE(StrToken(&cursor, tok, 16, " ,"));
    EXPECT_EQ(*cursor, 0);
    // A buffer of 1 keeps nothing, but the token is still reported.
    cursor = "word rest";
    EXPECT_TRUE(StrToken(&cursor, tok, 1, " "));
    EXPECT_STREQ(tok, "");
    EXPECT_STREQ(cursor, " rest");

    const wchar* wcursor = u"\u00e9t\u00e9 \"b c\"";
    wchar wtok[16];
    EXPECT_TRUE(StrToken(&wcursor, wtok, 16, u" \""));
    EXPECT_EQ(Wide(wtok), u"\u00e9t\u00e9");
    EXPECT_TRUE(StrToken(&wcursor, wtok, 16, u" \""));
    EXPECT_EQ(Wide(wtok), u"b c");
    EXPECT_FALSE(StrToken(&wcursor, wtok, 16, u" \""));
}

TEST(StrFmt, ParseHex) {
    byte out[4] = {};
    const char* cursor = "0x1A2b!";
    // The 0x prefix is skipped, digits of either case count, and the cursor stops after the second
    // byte.
    EXPECT_TRUE(StrParseHex(&cursor, 2, out, nullptr));
    EXPECT_EQ(out[0], 0x1A);
    EXPECT_EQ(out[1], 0x2B);
    EXPECT_STREQ(cursor, "!");

    cursor = "1A-2b";
    // With no separator allowed, the '-' makes the parse fail. The cursor stays at the start,
    // which is why the next two calls can try the same text again.
    EXPECT_FALSE(StrParseHex(&cursor, 2, out, nullptr));
    EXPECT_STREQ(cursor, "1A-2b");
    EXPECT_FALSE(StrParseHex(&cursor, 2, out, ":"));
    EXPECT_TRUE(StrParseHex(&cursor, 2, out, "-"));
    EXPECT_EQ(*cursor, 0);
    EXPECT_EQ(out[1], 0x2B);

    cursor = "0X0102";  // too short for 3 bytes: fails at the terminator
    EXPECT_FALSE(StrParseHex(&cursor, 3, out, nullptr));
    EXPECT_STREQ(cursor, "0X0102");
    cursor = "zz";
    // Zero bytes are parsed without looking for a digit, so even this text succeeds.
    EXPECT_TRUE(StrParseHex(&cursor, 0, out, nullptr));

    const wchar* wcursor = u"de:AD:be:EF";
    EXPECT_TRUE(StrParseHex(&wcursor, 4, out, u":"));
    EXPECT_EQ(out[0], 0xDE);
    EXPECT_EQ(out[1], 0xAD);
    EXPECT_EQ(out[2], 0xBE);
    EXPECT_EQ(out[3], 0xEF);
    EXPECT_EQ(*wcursor, 0);
    // U+0661 is a digit in Unicode, but not a hexadecimal digit here.
    wcursor = u"0\u0661";  // no digit beyond ASCII
    EXPECT_FALSE(StrParseHex(&wcursor, 1, out, nullptr));
}

TEST(StrFmt, Numbers) {
    const char* end;
    EXPECT_EQ(StrToInt("  42xyz", &end), 42);
    EXPECT_STREQ(end, "xyz");
    // The base follows from the prefix: 0x1f is 31, and the leading 0 makes 017 octal, 15.
    EXPECT_EQ(StrToInt("0x1f", nullptr), 31);
    EXPECT_EQ(StrToInt("017", nullptr), 15);
    EXPECT_EQ(StrToInt("-12", nullptr), -12);
    // Without digits the result is 0 and end points to the start, which sets it apart from a real
    // 0.
    EXPECT_EQ(StrToInt("abc", &end), 0);
    EXPECT_STREQ(end, "abc");
    // The engine's int keeps the range of a 32-bit long: out of range saturates.
    EXPECT_EQ(StrToInt("3000000000", nullptr), INT_MAX);
    EXPECT_EQ(StrToInt("-3000000000", nullptr), INT_MIN);

    EXPECT_EQ(StrToUnsigned("ff", &end, 16), 0xffu);
    EXPECT_EQ(*end, 0);
    EXPECT_EQ(StrToUnsigned("4294967295", nullptr, 10), 0xffffffffu);
    EXPECT_EQ(StrToUnsigned("4294967296", nullptr, 10), 0xffffffffu);
    EXPECT_EQ(StrToUnsigned("99999999999999999999999", nullptr, 10), 0xffffffffu);
    // A minus sign negates modulo 2^32: -1 becomes 0xffffffff, and -4294967295 becomes 1. In the
    // line after those the magnitude itself is out of range, so the result saturates instead.
    EXPECT_EQ(StrToUnsigned("-1", nullptr, 10), 0xffffffffu);
    EXPECT_EQ(StrToUnsigned("-4294967295", nullptr, 10), 1u);
    EXPECT_EQ(StrToUnsigned("-4294967296", nullptr, 10), 0xffffffffu);
    EXPECT_EQ(StrToUnsigned("0x10", nullptr, 0), 16u);
    // 7 * 64 + 7 * 8 + 7 is 511.
    EXPECT_EQ(StrToUnsignedLong("777", nullptr, 8), 511u);

    EXPECT_EQ(StrToDouble("1.5e3 rest", &end), 1500.0);
    EXPECT_STREQ(end, " rest");
    EXPECT_EQ(StrToFloat("0.1", nullptr), 0.1f);
    // Fits a double but not a float, so narrowing gives infinity and not the largest float.
    EXPECT_EQ(StrToFloat("1e300", nullptr), INFINITY);
    EXPECT_EQ(StrToFloat(u"-1e300", nullptr), -INFINITY);
    EXPECT_EQ(StrToFloat("3.4028234e38", nullptr), FLT_MAX);
    EXPECT_EQ(StrToFloat("3.40282356e38", nullptr), FLT_MAX);  // rounds down to it
    // Above the midpoint between FLT_MAX and 2^128, about 3.40282357e38, so it rounds to infinity;
    // the value in the line before lies just below it.
    EXPECT_EQ(StrToFloat("3.4028236e38", nullptr), INFINITY);
    EXPECT_EQ(StrToDouble("-inf", nullptr), -INFINITY);
    EXPECT_TRUE(std::isnan(StrToDouble("nan", nullptr)));
    EXPECT_EQ(StrToDouble("x", &end), 0.0);
    EXPECT_STREQ(end, "x");

    const wchar* wend;
    const wchar* text = u" \t-2.25\u00e9";
    EXPECT_EQ(StrToDouble(text, &wend), -2.25);
    // Two blanks and the five units of -2.25 make 7; the end pointer refers to the wide text
    // itself.
    EXPECT_EQ(wend, text + 7);
    EXPECT_EQ(StrToFloat(u"3.5", nullptr), 3.5f);
    text = u"0x20g";
    EXPECT_EQ(StrToInt(text, &wend), 32);
    EXPECT_EQ(wend, text + 4);
    text = u"\u00e91";
    EXPECT_EQ(StrToInt(text, &wend), 0);
    EXPECT_EQ(wend, text);
    text = u"   ";
    EXPECT_EQ(StrToUnsigned(text, &wend, 10), 0u);
    // Blanks alone are no number, so end goes back to the start and not behind them.
    EXPECT_EQ(wend, text);
    EXPECT_EQ(StrToUnsigned(u"4294967296", nullptr, 10), 0xffffffffu);
    EXPECT_EQ(StrToUnsignedLong(u"zz", nullptr, 36), 35u * 36 + 35);
    // A number longer than the local narrowing buffer.
    std::u16string longNumber = u"1." + std::u16string(300, u'0') + u"1e2!";
    EXPECT_EQ(StrToDouble(longNumber.c_str(), &wend), 100.0);
    EXPECT_EQ(wend, longNumber.c_str() + longNumber.size() - 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// [SECTION] Formatting rings

TEST(StrFormatTemp, RingOfEightPerThread) {
    // Takes the first buffer of this thread's ring; the count to nine below starts here.
    const char* first = StrFormatTemp("%d-%S", 1, u"a");
    EXPECT_STREQ(first, "1-a");
    const char* results[8];
    for (int i = 0; i < 8; ++i)
        results[i] = StrFormatTemp("n%d", i + 2);
    // The ninth call reuses the first buffer; the others are still intact.
    EXPECT_EQ(results[7], first);
    EXPECT_STREQ(first, "n9");
    EXPECT_STREQ(results[0], "n2");
    const wchar* w = StrFormatTempW(u"%S|%d", "x", 5);
    EXPECT_EQ(std::u16string(w), u"x|5");
    // Another thread has its own ring.
    const char* other = nullptr;
    // Only the address is compared. The text is not read, since the other thread has ended by
    // then.
    std::thread([&] { other = StrFormatTemp("t"); }).join();
    EXPECT_NE(other, first);
    // Long text is cut and terminated.
    std::string big(5000, 'q');
    // One unit of the buffer goes to the terminator.
    EXPECT_EQ(std::strlen(StrFormatTemp("%s", big.c_str())), STR_FORMAT_TEMP_CHARS - 1);
}

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Support/TestSupport.h"

namespace {

std::u16string WideText(const wchar* s) { return std::u16string(s); }

std::string Bytes(const char* s) { return std::string(s); }

TEST(Str, Lengths) {
    EXPECT_EQ(StrLen(""), 0u);
    EXPECT_EQ(StrLen("abc"), 3u);
    EXPECT_EQ(StrLen(u"abc\u00e9"), 4u);
    EXPECT_EQ(StrBytes("abc"), 4u);
    EXPECT_EQ(StrBytes(u"abc"), 8u);
    EXPECT_EQ(StrUtf8Size(u"ab"), 7u);
    EXPECT_EQ(StrUtf8Size(u""), 1u);
    EXPECT_TRUE(StrIsTerminated("ab\0cd", 3));
    EXPECT_FALSE(StrIsTerminated("abcd", 3));
    EXPECT_FALSE(StrIsTerminated("", 0));
    EXPECT_TRUE(StrIsTerminated(u"a", 2));
    EXPECT_FALSE(StrIsTerminated(u"ab", 2));
}

// The whole 4 GiB text is one small page-cache block mapped again and again,
// so the test needs little memory. Only the two blocks the scan is in are
// mapped at a time: a fault in the reserved range maps the block it falls in
// and unmaps the one two behind, so the process's resident size stays a few
// megabytes (every mapped page counts there, shared or not; with the whole
// text mapped at once the process reached 4.2 GB).
struct LongTextWindow {
    char* base = nullptr;
    std::size_t block = 0;
    std::size_t blocks = 0;
    int fd = -1;
    std::size_t mapped[2] = {SIZE_MAX, SIZE_MAX};
};
LongTextWindow s_longText;

void LongTextFault(int, siginfo_t* info, void*) {
    LongTextWindow& w = s_longText;
    char* at = static_cast<char*>(info->si_addr);
    if (at < w.base || at >= w.base + w.blocks * w.block) {
        signal(SIGSEGV, SIG_DFL);  // not ours: fault again, unhandled
        return;
    }
    const std::size_t slot = std::size_t(at - w.base) / w.block;
    if (w.mapped[1] != SIZE_MAX)
        mmap(w.base + w.mapped[1] * w.block, w.block, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
             -1, 0);
    w.mapped[1] = w.mapped[0];
    w.mapped[0] = slot;
    const int flags = MAP_SHARED | MAP_FIXED | MAP_POPULATE;
    if (mmap(w.base + slot * w.block, w.block, PROT_READ, flags, w.fd, 0) == MAP_FAILED)
        signal(SIGSEGV, SIG_DFL);
}

template <typename T>
const T* MapLongText(std::size_t units) {
    LongTextWindow& w = s_longText;
    w.block = 2u << 20;
    w.fd = memfd_create("strtest", 0);
    if (w.fd < 0 || ftruncate(w.fd, w.block) != 0)
        return nullptr;
    void* fill = mmap(nullptr, w.block, PROT_READ | PROT_WRITE, MAP_SHARED, w.fd, 0);
    if (fill == MAP_FAILED)
        return nullptr;
    T* p = static_cast<T*>(fill);
    for (std::size_t i = 0; i < w.block / sizeof(T); ++i)
        p[i] = T('x');
    munmap(fill, w.block);
    // Whole blocks of text, mapped as the scan reaches them; the rest of the
    // text and its terminator in private pages after them.
    const std::size_t bytes = units * sizeof(T);
    w.blocks = bytes / w.block;
    const std::size_t tail = (bytes - w.blocks * w.block + sizeof(T) + 8191) & ~std::size_t(4095);
    w.base = static_cast<char*>(mmap(nullptr, w.blocks * w.block + tail, PROT_NONE,
                                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (w.base == MAP_FAILED)
        return nullptr;
    char* rest = w.base + w.blocks * w.block;
    if (mmap(rest, tail, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
        return nullptr;
    char* end = w.base + bytes;
    for (char* c = rest; c < end; c += sizeof(T))
        *reinterpret_cast<T*>(c) = T('x');
    *reinterpret_cast<T*>(end) = 0;
    struct sigaction action = {};
    action.sa_sigaction = LongTextFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, nullptr) != 0)
        return nullptr;
    return reinterpret_cast<const T*>(w.base);
}

TEST(StrDeathTest, LengthsBeyond32BitsAssert) {
    // A length that does not fit the u32 result is a failed check, not a
    // wrapped count. Scanning 4 GiB takes seconds; the sanitizer build skips it.
#ifdef ZX_SANITIZE
    GTEST_SKIP() << "4 GiB scan skipped under sanitizers";
#endif
    EXPECT_ENGINE_ASSERT(
        {
            const char* text = MapLongText<char>((std::size_t(1) << 32) + 5);
            if (text)
                StrLen(text);
        },
        "length <= \\(size_t\\)\\(unsigned\\)-1");
}

TEST(Str, NarrowConversion) {
    char narrow[8];
    wchar wide[8];
    EXPECT_EQ(StrWideToNarrow(narrow, u"\u00e9", 8), 1u);
    EXPECT_STREQ(narrow, "?");
    EXPECT_EQ(StrNarrowToWide(wide, "\xe9", 8), 0u);
    EXPECT_EQ(WideText(wide), u"");
    EXPECT_EQ(StrNarrowToWide(wide, "a\xe9" "b", 8), 2u);
    EXPECT_EQ(WideText(wide), u"ab");
    EXPECT_EQ(StrWideToNarrow(narrow, u"abcdefghij", 4), 3u);
    EXPECT_STREQ(narrow, "abc");
    EXPECT_EQ(StrNarrowToWide(wide, "abcdefghij", 4), 3u);
    EXPECT_EQ(WideText(wide), u"abc");
    narrow[0] = 'Z';
    EXPECT_EQ(StrWideToNarrow(narrow, u"abc", 0), 0u);
    EXPECT_EQ(narrow[0], 'Z');
}

TEST(Str, Utf8RoundTrip) {
    // ASCII, Latin-1, BMP (euro, CJK) and beyond the BMP (emoji, G clef).
    const wchar* text = u"A\u00e9\u20ac\u4e2d\U0001F600z\U0001D11E";
    const char* utf8 =
        "A\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80z\xF0\x9D\x84\x9E";
    char bytes[64];
    EXPECT_EQ(StrWideToUtf8(bytes, text, 64), StrLen(utf8));
    EXPECT_EQ(Bytes(bytes), Bytes(utf8));
    EXPECT_LE(StrLen(utf8) + 1, StrUtf8Size(text));
    wchar back[32];
    EXPECT_EQ(StrUtf8ToWide(back, bytes, 32), StrLen(text));
    EXPECT_EQ(WideText(back), WideText(text));

    // Only four-byte characters: the size bound still holds.
    const wchar* emoji = u"\U0001F600\U0001F601\U0001F602";
    EXPECT_EQ(StrWideToUtf8(bytes, emoji, StrUtf8Size(emoji)), 12u);
}

TEST(Str, Utf8EdgeCases) {
    char bytes[16];
    std::memset(bytes, 'Z', sizeof bytes);
    EXPECT_EQ(StrWideToUtf8(bytes, u"\u20ac", 3), 0u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 'Z');
    EXPECT_EQ(StrWideToUtf8(bytes, u"\u20ac", 4), 3u);
    EXPECT_EQ(Bytes(bytes), "\xE2\x82\xAC");
    // A pair is written whole or not at all.
    EXPECT_EQ(StrWideToUtf8(bytes, u"a\U0001F600", 5), 1u);
    EXPECT_EQ(Bytes(bytes), "a");
    EXPECT_EQ(StrWideToUtf8(bytes, u"a\U0001F600", 6), 5u);
    // Lone and reversed surrogates keep the per-unit three-byte form.
    EXPECT_EQ(StrWideToUtf8(bytes, u"\xD800x", 16), 4u);
    EXPECT_EQ(Bytes(bytes), "\xED\xA0\x80x");
    const wchar reversed[] = {0xDC00, 0xD800, 0};
    EXPECT_EQ(StrWideToUtf8(bytes, reversed, 16), 6u);
    EXPECT_EQ(Bytes(bytes), "\xED\xB0\x80\xED\xA0\x80");
    wchar units[8];
    EXPECT_EQ(StrUtf8ToWide(units, bytes, 8), 2u);
    EXPECT_EQ(WideText(units), WideText(reversed));

    struct Case {
        const char* utf8;
        u32 destChars;
        const wchar* expected;
    };
    const Case cases[] = {
        {"\xC3\xA9", 8, u"\u00e9"},
        {"\xE9", 8, u""},                                // lone lead byte before the end
        {"ab\xE2\x82", 8, u"ab"},                        // sequence cut by the terminator
        {"\xF0\x9F\x98", 8, u""},
        {"\xF0\x9F\x98\x80", 8, u"\U0001F600"},          // four bytes -> surrogate pair
        {"\xF0\x9F\x98\x80", 3, u"\U0001F600"},
        {"\xF0\x9F\x98\x80!", 2, u""},                  // no room for the whole pair
        {"x\xF0\x9F\x98\x80", 3, u"x"},
        {"\xED\xA0\xBD\xED\xB8\x80", 8, u"\U0001F600"},  // per-unit surrogate form
        {"\xC3" "A", 8, u"A"},                           // a broken sequence loses no text
        {"\xE2\x82" "bc", 8, u"bc"},
        {"\x80\xBFok", 8, u"ok"},
        {"\xF8\x88\x80\x80\x80z", 8, u"z"},
        {"\xF4\x90\x80\x80y", 8, u"y"},                  // beyond U+10FFFF
        {"\xC1\x81", 8, u""},                            // overlong forms are malformed
        {"a\xC0\x80" "b", 8, u"ab"},                       // no terminator in disguise
        {"\xC0\xAF\xE0\x80\xAF\xF0\x80\x80\xAF/", 8, u"/"},
        {"\xE0\xA0\x80\xF0\x90\x80\x80", 8, u"\u0800\U00010000"},  // smallest of each size
        {"abcdef", 4, u"abc"},
        {"abc", 1, u""},
    };
    for (const Case& c : cases) {
        wchar out[8];
        std::fill(out, out + 8, u'Z');
        u32 n = StrUtf8ToWide(out, c.utf8, c.destChars);
        EXPECT_EQ(WideText(out), WideText(c.expected)) << "input " << c.utf8;
        EXPECT_EQ(n, StrLen(c.expected));
    }

    // Nothing beyond the terminator is read: the byte after it is poison.
    char raw[3] = {char(0xE9), 0, char(0x82)};
    wchar out[8];
    EXPECT_EQ(StrUtf8ToWide(out, raw, 8), 0u);
    units[0] = u'Z';
    EXPECT_EQ(StrUtf8ToWide(units, "abc", 0), 0u);
    EXPECT_EQ(units[0], u'Z');
}

// Text that meets the system: what standard UTF-8 cannot carry becomes
// U+FFFD (never dropped, never passed on), and text that does not fit whole
// is refused instead of cut to a shorter path.
TEST(Str, Utf8SystemFormReplacesAndRefuses) {
    struct ToUtf8 {
        const wchar* wide;
        u32 destBytes;
        const char* expected;
        u32 count;
    };
    const wchar reversed[] = {0xDC00, 0xD800, 0};
    const ToUtf8 toUtf8[] = {
        {u"a\U0001F600", 16, "a\xF0\x9F\x98\x80", 5},      // pairs still combine
        {u"\xD800x", 16, "\xEF\xBF\xBDx", 4},              // lone high surrogate
        {u"x\xDC00", 16, "x\xEF\xBF\xBD", 4},              // lone low surrogate
        {reversed, 16, "\xEF\xBF\xBD\xEF\xBF\xBD", 6},
        {u"abc", 4, "abc", 3},                             // exactly fits
        {u"abcd", 4, "", 0},                               // one unit too long: refused
        {u"a\U0001F600", 5, "", 0},                        // no cut before a pair either
    };
    for (const ToUtf8& c : toUtf8) {
        char bytes[16];
        std::memset(bytes, 'Z', sizeof bytes);
        EXPECT_EQ(StrWideToUtf8(bytes, c.wide, c.destBytes, STR_UTF_SYSTEM), c.count) << c.expected;
        EXPECT_EQ(Bytes(bytes), Bytes(c.expected));
    }

    struct ToWide {
        const char* utf8;
        u32 destChars;
        const wchar* expected;
    };
    const ToWide toWide[] = {
        {"A\xC3\xA9\xF0\x9F\x98\x80", 8, u"A\u00e9\U0001F600"},
        {"\xE9", 8, u"\uFFFD"},                            // lone lead byte
        {"ab\xE2\x82", 8, u"ab\uFFFD"},                    // cut by the terminator
        {"\xC3" "A", 8, u"\uFFFDA"},                       // the breaking byte is read again
        {"\x80\xBFok", 8, u"\uFFFD\uFFFDok"},              // stray continuation bytes
        {"\xF8\x88z", 8, u"\uFFFD\uFFFDz"},                 // no lead byte at all
        {"\xF4\x90\x80\x80y", 8, u"\uFFFDy"},              // beyond U+10FFFF
        {"\xC0\xAF/", 8, u"\uFFFD/"},                      // overlong: no separator in disguise
        {"a\xC0\x80" "b", 8, u"a\uFFFDb"},                 // no terminator in disguise
        {"\xED\xA0\xBD\xED\xB8\x80", 8, u"\uFFFD\uFFFD"},  // per-unit surrogates
        {"abc", 4, u"abc"},                                // exactly fits
        {"abcd", 4, u""},                                  // refused, not cut
        {"x\xF0\x9F\x98\x80", 3, u""},                     // no room for the pair: refused
    };
    for (const ToWide& c : toWide) {
        wchar out[8];
        std::fill(out, out + 8, u'Z');
        EXPECT_EQ(StrUtf8ToWide(out, c.utf8, c.destChars, STR_UTF_SYSTEM), StrLen(c.expected)) << c.utf8;
        EXPECT_EQ(WideText(out), WideText(c.expected)) << c.utf8;
    }
}

TEST(Str, CopyAndAppend) {
    char buf[8];
    std::memset(buf, 'Z', sizeof buf);
    StrCopy(buf, "abc", 0);
    EXPECT_EQ(buf[0], 'Z');
    StrCopy(buf, "abc", 1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'Z');
    EXPECT_EQ(StrCopyLen(buf, "abcdefghij", 8), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(StrCopyLen(buf, "ab", 8), 2u);

    std::memset(buf, 'Z', sizeof buf);
    StrCopyPad(buf, "ab", 8);
    EXPECT_EQ(std::string(buf, 8), std::string("ab\0\0\0\0\0\0", 8));

    wchar wbuf[8];
    StrCopy(wbuf, u"\u00e9t\u00e9", 8);
    EXPECT_EQ(WideText(wbuf), u"\u00e9t\u00e9");
    EXPECT_EQ(StrCopyLen(wbuf, u"0123456789", 5), 4u);
    EXPECT_EQ(WideText(wbuf), u"0123");

    // Append.
    StrCopy(buf, "ab", 8);
    StrAppend(buf, "cd", 8);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(StrAppendLen(buf, "efghij", 8), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    StrAppend(buf, "xyz", 8);  // already holds capacity - 1 units
    EXPECT_STREQ(buf, "abcdefg");
    std::memset(buf, 'Q', sizeof buf);  // no terminator at all
    EXPECT_EQ(StrAppendLen(buf, "xyz", 8), 7u);
    EXPECT_EQ(std::string(buf), "QQQQQQQ");
    std::memset(buf, 'Q', sizeof buf);
    StrAppend(buf, "x", 0);
    EXPECT_EQ(buf[0], 'Q');
    StrCopy(buf, "n:", 8);
    StrAppend(buf, u"\u00e9t\u00e9!!!", 8);
    EXPECT_STREQ(buf, "n:?t?!!");
    StrCopy(wbuf, u"ab", 8);
    EXPECT_EQ(StrAppendLen(wbuf, u"\u4e2d", 8), 3u);
    EXPECT_EQ(WideText(wbuf), u"ab\u4e2d");

    StrCopyLower(buf, "AbC\xC9z", 8);
    EXPECT_STREQ(buf, "abc\xC9z");
    StrCopyUpper(wbuf, u"aBc\u00e9", 3);
    EXPECT_EQ(WideText(wbuf), u"AB");

    char* dup = StrDup("copy me");
    EXPECT_STREQ(dup, "copy me");
    MemFree(dup);
    wchar* wdup = StrDup(u"\U0001F600");
    EXPECT_EQ(WideText(wdup), u"\U0001F600");
    MemFree(wdup);
}

TEST(Str, Compare) {
    struct Case {
        const char* a;
        const char* b;
        u32 count;
        int cmp;
        int cmpi;
    };
    const Case cases[] = {
        {"abc", "abc", STR_ALL, 0, 0},
        {"abX", "abY", 2, 0, 0},
        {"abX", "abY", STR_ALL, -1, -1},
        {"Hello", "hELLO", STR_ALL, -1, 0},
        {"ab", "abc", STR_ALL, -1, -1},
        {"abc", "ab", STR_ALL, 1, 1},
        {"x", "y", 0, 0, 0},
        {"\x80", "a", STR_ALL, -1, -1},  // narrow units compare as signed
        {"[", "a", STR_ALL, -1, -1},      // '[' < 'a' after folding 'A'-'Z' only
        {"[", "A", STR_ALL, 1, -1},
        // Longer than a machine word, differing late; limits inside and at the difference.
        {"Data/Textures/Set1/Tile_0001.tga", "Data/Textures/Set1/Tile_0002.tga", STR_ALL, -1, -1},
        {"Data/Textures/Set1/Tile_0001.tga", "Data/Textures/Set1/Tile_0002.tga", 27, 0, 0},
        {"Data/Textures/Set1/Tile_0001.tga", "Data/Textures/Set1/Tile_0002.tga", 28, -1, -1},
        {"Data/Textures/Set1/TILE_0001.tga", "data/textures/set1/tile_0001.TGA", STR_ALL, -1, 0},
        {"Data/Textures/Set1/Tile_0001.tga\x80", "Data/Textures/Set1/Tile_0001.tga", STR_ALL, -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StrCmp(c.a, c.b, c.count), c.cmp) << c.a << " " << c.b;
        EXPECT_EQ(StrCmpI(c.a, c.b, c.count), c.cmpi) << c.a << " " << c.b;
    }
    EXPECT_EQ(StrCmp(u"\u0080", u"a"), 1);  // wide units compare as unsigned
    EXPECT_EQ(StrCmp(u"\uffff", u"\u0001"), 1);
    EXPECT_EQ(StrCmpI(u"\u00c9X", u"\u00c9x"), 0);
    EXPECT_EQ(StrCmpI(u"\u00c9", u"\u00e9"), -1);  // only ASCII letters have case
}

TEST(Str, Search) {
    char text[] = "a/b/c";
    EXPECT_EQ(StrChr(text, '/'), text + 1);
    EXPECT_EQ(StrChr(text, 0), text + 5);
    EXPECT_EQ(StrChr(text, '/', 1), nullptr);
    EXPECT_EQ(StrChr(text, 'q'), nullptr);
    EXPECT_EQ(StrRChr(text, '/'), text + 3);
    EXPECT_EQ(StrRChr(text, 0), nullptr);
    EXPECT_EQ(StrRChr("", 'a'), nullptr);
    const char* ctext = text;
    EXPECT_EQ(StrStr(ctext, ""), ctext);
    EXPECT_EQ(StrStr(ctext, "b/c"), ctext + 2);
    EXPECT_EQ(StrStr(ctext, "b/c/"), nullptr);
    const char* aab = "aaab";
    EXPECT_EQ(StrStr(aab, "aab"), aab + 1);
    EXPECT_EQ(StrStrI("Path/TO/File", "to/f"), StrStr("Path/TO/File", "TO/F"));
    EXPECT_EQ(StrStrI(aab, "AB"), aab + 2);
    EXPECT_EQ(StrStrI(aab, "X"), nullptr);

    wchar wtext[] = u"\u00e9a\u00e9B";
    EXPECT_EQ(StrChr(wtext, u'\u00e9'), wtext);
    EXPECT_EQ(StrRChr(wtext, u'\u00e9'), wtext + 2);
    EXPECT_EQ(StrChr(wtext, u'\0', 2), nullptr);
    EXPECT_EQ(StrChr(wtext, u'\0'), wtext + 4);
    EXPECT_EQ(StrStrI(wtext, u"\u00e9b"), wtext + 2);
    EXPECT_EQ(StrStr(wtext, u"\u00e9b"), nullptr);
    const wchar* cw = wtext;
    EXPECT_EQ(StrStr(cw, u""), cw);
}

TEST(Str, Case) {
    EXPECT_EQ(CharToLower('Q'), 'q');
    EXPECT_EQ(CharToLower('['), '[');
    EXPECT_EQ(CharToUpper('z'), 'Z');
    EXPECT_EQ(CharToUpper('{'), '{');
    EXPECT_EQ(CharToLower(u'\u00c9'), u'\u00c9');
    EXPECT_EQ(CharToUpper(u'a'), u'A');
    char text[] = "abcdef";
    StrUpper(text, 3);  // at most count - 1 units
    EXPECT_STREQ(text, "ABcdef");
    StrUpper(text, 0);
    EXPECT_STREQ(text, "ABcdef");
    StrUpper(text);
    EXPECT_STREQ(text, "ABCDEF");
    wchar wtext[] = u"\u00c9ABC";
    StrLower(wtext);
    EXPECT_EQ(WideText(wtext), u"\u00c9abc");
}

// The hash written out once more, independently, for comparison.
u32 ReferenceHash(const std::u32string& units) {
    static const u32 table[16] = {0x92b9a528, 0x25d4fc88, 0xedcbefb8, 0x51063a80,
                                  0x91341c61, 0x0261229d, 0x726f48ed, 0xce1c088c,
                                  0x76253eb5, 0x31e3a0de, 0xa2aad215, 0xca7d6d27,
                                  0xa5f98970, 0x0541c365, 0x3c14ff04, 0x5056af4f};
    u32 a = 0xe2c15c9d, b = 0x2170a28a, h = 0x325d1eae;
    for (char32_t c : units) {
        a = (a << 3) ^ u32(c);
        b += table[a % 16];
        h ^= b + a;
    }
    return h;
}

TEST(Str, Hash) {
    EXPECT_EQ(StrHash(""), 0x325d1eaeu);
    EXPECT_EQ(StrHash(u""), 0x325d1eaeu);
    EXPECT_EQ(StrHash("abc", 0), 0x325d1eaeu);
    EXPECT_EQ(StrHash("a"), 0x5b02395fu);
    EXPECT_EQ(StrHash("HELLO"), 0xbb2a356eu);
    EXPECT_EQ(StrHashI("hello"), 0xbb2a356eu);
    EXPECT_EQ(StrHash(u"HELLO"), 0xbb2a356eu);
    EXPECT_EQ(StrHashI(u"HeLlo"), 0xbb2a356eu);
    EXPECT_EQ(StrHash("\xe9"), 0x0367a4bdu);   // narrow: sign-extended
    EXPECT_EQ(StrHash(u"\u00e9"), 0x6f0d9dbdu);  // wide: unsigned
    EXPECT_EQ(StrHash("HELLO world", 5), StrHash("HELLO"));
    EXPECT_EQ(StrHashI("Textures/Stone_01.PNG"), StrHash("TEXTURES/STONE_01.PNG"));
    EXPECT_EQ(StrHash(u"path\\to\\\u4e2d\U0001F600"),
              ReferenceHash(U"path\\to\\\u4e2d\xD83D\xDE00"));
    EXPECT_NE(StrHash("ab"), StrHash("ba"));

    // Whole strings of every length up to 40 (the whole-string hash takes
    // several units per round) hash as the reference does, narrow and wide,
    // with and without case.
    u32 state = 7;
    for (u32 len = 0; len <= 40; ++len) {
        std::string n;
        std::u16string w;
        for (u32 i = 0; i < len; ++i) {
            state = state * 1664525u + 1013904223u;
            const char pick[] = "aZ_09\xE9\x80\xff/.Mq";
            char c = pick[(state >> 12) % (sizeof pick - 1)];
            n.push_back(c);
            w.push_back(char16_t(i % 3 ? u8(c) : 0x0100 + (state >> 20) % 0xfe00));
        }
        std::u32string refN, refNI, refW, refWI;
        for (char c : n) {
            refN.push_back(char32_t(u32(i32(static_cast<signed char>(c)))));
            refNI.push_back(char32_t(u32(i32(static_cast<signed char>(c >= 'a' && c <= 'z' ? c - 32 : c)))));
        }
        for (char16_t c : w) {
            refW.push_back(c);
            refWI.push_back(c >= u'a' && c <= u'z' ? c - 32 : c);
        }
        ASSERT_EQ(StrHash(n.c_str()), ReferenceHash(refN)) << len;
        ASSERT_EQ(StrHashI(n.c_str()), ReferenceHash(refNI)) << len;
        ASSERT_EQ(StrHash(w.c_str()), ReferenceHash(refW)) << len;
        ASSERT_EQ(StrHashI(w.c_str()), ReferenceHash(refWI)) << len;
        ASSERT_EQ(StrHash(n.c_str()), StrHash(n.c_str(), len + 3)) << len;
    }
}

// Both forms of the whole-string hash (sixteen units per round where the
// processor allows it, and the unit loop) against the reference, over random
// strings of 0-80 units at every offset around a page boundary and ending
// just before a page that cannot be read: a round that read into it would
// crash the test.
TEST(Str, HashFormsMatchTheReferenceAtEveryPageOffset) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    char* base = static_cast<char*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base + 2 * page, page, PROT_NONE), 0);
    char* guard = base + 2 * page;
    u32 state = 1622;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    const bool vector = StrHashVectorForm(true);
    for (u32 round = 0; round < 3000; ++round) {
        const u32 len = next() % 81;
        const bool wide = round & 1;
        const u32 unitBytes = wide ? 2 : 1;
        const u32 bytes = (len + 1) * unitBytes;
        // Ending just before the guard page, or starting 0-70 bytes before
        // the boundary between the readable pages.
        char* start = round % 3 == 0 ? guard - bytes : base + page - (next() % 71);
        if (wide)
            start = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(start) & ~std::uintptr_t(1));
        if (start + bytes > guard)
            start = guard - bytes;
        std::u32string ref, refI;
        for (u32 i = 0; i < len; ++i) {
            const u32 pick = next();
            if (wide) {
                // ASCII letters mostly, else any nonzero unit.
                char16_t c = pick % 4 ? char16_t("aZ_09/.Mqz{`@["[pick % 14]) : char16_t(1 + (pick >> 4) % 0xffff);
                std::memcpy(start + 2 * i, &c, 2);
                ref.push_back(c);
                refI.push_back(c >= u'a' && c <= u'z' ? c - 32 : c);
            } else {
                char c = pick % 4 ? "aZ_09/.Mqz{`@["[pick % 14] : char(1 + (pick >> 4) % 255);
                start[i] = c;
                const signed char sc = static_cast<signed char>(c);
                ref.push_back(char32_t(u32(i32(sc))));
                refI.push_back(char32_t(u32(i32(sc >= 'a' && sc <= 'z' ? sc - 32 : sc))));
            }
        }
        std::memset(start + len * unitBytes, 0, unitBytes);
        // Bytes after the terminator must not matter.
        for (char* p = start + bytes; p < guard && p < start + bytes + 64; ++p)
            *p = char(next());
        for (bool useVector : {true, false}) {
            StrHashVectorForm(useVector);
            if (wide) {
                const wchar* w = reinterpret_cast<const wchar*>(start);
                ASSERT_EQ(StrHash(w), ReferenceHash(ref)) << round << " vector " << useVector;
                ASSERT_EQ(StrHashI(w), ReferenceHash(refI)) << round << " vector " << useVector;
            } else {
                ASSERT_EQ(StrHash(start), ReferenceHash(ref)) << round << " vector " << useVector;
                ASSERT_EQ(StrHashI(start), ReferenceHash(refI)) << round << " vector " << useVector;
            }
        }
    }
    StrHashVectorForm(vector);
    munmap(base, 3 * page);
}

TEST(Str, HexDigits) {
    EXPECT_EQ(StrHexDigit(0), u'0');
    EXPECT_EQ(StrHexDigit(10), u'A');
    EXPECT_EQ(StrHexDigit(0x1f), u'F');
    EXPECT_EQ(StrHexValue('7'), 7u);
    EXPECT_EQ(StrHexValue('b'), 11u);
    EXPECT_EQ(StrHexValue('F'), 15u);
    EXPECT_EQ(StrHexValue('g'), 0u);
    EXPECT_EQ(StrHexValue(0x10041), 0u);
}

}  // namespace

// UTF-8 at the display boundary: the engine's conversion in its system form,
// on counted text. Overlong and surrogate-encoding sequences never decode to
// what they spell (C0 80 is no NUL: one U+FFFD per refused sequence), and
// a real NUL stays one.
#include <gtest/gtest.h>

#include <string>

#include "Port/Window/X11/X11Internal.h"

namespace {

std::u16string Decode(const std::string& bytes) {
    TArray<wchar> out;
    X11Utf8ToWide(bytes.data(), bytes.size(), &out);
    return std::u16string(out.Ptr(), out.Count());
}

std::string Encode(const std::u16string& text) {
    TArray<char> out;
    X11WideToUtf8(text.data(), u32(text.size()), &out);
    return std::string(out.Ptr(), out.Count());
}

struct DecodeCase {
    const char* what;
    std::string bytes;
    std::u16string text;
};

TEST(X11Text, DecodesStandardUtf8AndRefusesWhatItCannotCarry) {
    const DecodeCase cases[] = {
        {"ASCII", "Az", u"Az"},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
        {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a NUL in the text stays", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"overlong NUL", "\xC0\x80", u"\uFFFD"},
        {"overlong slash", "a\xE0\x80\xAF", u"a\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
        {"cut sequence at the end", "x\xE2\x82", u"x\uFFFD"},
        {"stray continuation", "\x80y", u"\uFFFDy"},
    };
    for (const DecodeCase& c : cases) {
        const std::u16string got = Decode(c.bytes);
        EXPECT_EQ(got, c.text) << c.what;
        if (c.bytes.find('\0') == std::string::npos) {
            EXPECT_EQ(got.find(u'\0'), std::u16string::npos) << c.what << ": nothing decodes to U+0000";
        }
    }
}

TEST(X11Text, EncodesPairsWholeAndLoneSurrogatesAsReplacement) {
    EXPECT_EQ(Encode(u"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(Encode(std::u16string(1, char16_t(0xD800)) + u"a"), "\xEF\xBF\xBD" "a");
    EXPECT_EQ(Encode(std::u16string(u"a\0b", 3)), std::string("a\0b", 3));
    EXPECT_EQ(Encode(u""), "");
}

}  // namespace

/*
 * Checks the text functions that write into a growing array, by formatted appending and by taking
 * tokens from a source text. The checks rest on one rule: the count includes the terminator, so n
 * units of text make n + 1 elements, and an append overwrites the terminator before it. In the
 * token test the blocks share one cursor and depend on their order, each going on where the last
 * one stopped. Each block has a fresh array, because a token may only go into an empty one.
 */
#include <string>

#include "Core/Basics/StrArray.h"
#include "Support/TestSupport.h"

namespace {

// Drops the terminator from the count; an empty array gives an empty string instead of a count
// below zero.
std::string ArrayText(const TArray<char>& a) { return std::string(a.Ptr(), a.Count() ? a.Count() - 1 : 0); }

TEST(StrArray, AppendPrintfJoinsTexts) {
    TArray<char> text;
    StrAppendPrintf(&text, "%s=%d", "one", 1);
    EXPECT_EQ(text.Count(), 6u);
    EXPECT_EQ(text.Top(), 0);
    StrAppendPrintf(&text, ", %S=%u", u"two", 2u);
    // 5 units, 7 more and one terminator: the old terminator is gone.
    EXPECT_EQ(text.Count(), 13u);
    EXPECT_STREQ(text.Ptr(), "one=1, two=2");

    // Empty text: just the terminator.
    TArray<char> empty;
    StrAppendPrintf(&empty, "");
    EXPECT_EQ(empty.Count(), 1u);
    EXPECT_EQ(empty[0], 0);

    // An array that does not end with a terminator keeps all its elements.
    TArray<char> raw;
    // With no terminator to overwrite, 'x' stays, followed by 'y' and a new terminator.
    raw.Add('x');
    StrAppendPrintf(&raw, "%c", 'y');
    EXPECT_EQ(raw.Count(), 3u);
    EXPECT_STREQ(raw.Ptr(), "xy");
}

TEST(StrArray, AppendPrintfGrowsTheRoomByDoubling) {
    std::string long300(300, 'L');
    long300[0] = 'A';
    long300[299] = 'Z';
    TArray<char> text;
    StrAppendPrintf(&text, "%s", long300.c_str());
    EXPECT_EQ(text.Count(), 301u);
    EXPECT_EQ(ArrayText(text), long300);
    EXPECT_EQ(text.Capacity(), 512u);  // room 128, 256, then 512

    // Exactly 127 units fit the first room; 128 need the next one.
    TArray<char> fits;
    // 126 zeros and the 5 make 127 units, which with the terminator fill a room of 128 exactly.
    StrAppendPrintf(&fits, "%0127d", 5);
    EXPECT_EQ(fits.Count(), 128u);
    EXPECT_EQ(fits.Capacity(), 128u);
    TArray<char> next;
    StrAppendPrintf(&next, "%0128d", 5);
    EXPECT_EQ(next.Count(), 129u);
    EXPECT_EQ(next.Capacity(), 256u);
    EXPECT_EQ(next[127], '5');

    // Appending after existing text, in both widths, with many arguments
    // reused across the second formatting.
    TArray<wchar> wide;
    StrAppendPrintf(&wide, u"head:");
    StrAppendPrintf(&wide, u"%s|%d|%d|%d|%d|%d|%d|%S|%.1f", std::u16string(200, u'\u00e9').c_str(),
                    1, 2, 3, 4, 5, 6, "tail", 2.5);
    std::u16string expected = u"head:" + std::u16string(200, u'\u00e9') + u"|1|2|3|4|5|6|tail|2.5";
    EXPECT_EQ(wide.Count(), expected.size() + 1);
    EXPECT_TRUE(std::u16string(wide.Ptr()) == expected);
}

void AppendV(TArray<char>* dest, const char* format, ...) {
    va_list args;
    va_start(args, format);
    StrAppendPrintfV(dest, format, args);
    StrAppendPrintfV(dest, format, args);  // the list is not consumed
    va_end(args);
}

TEST(StrArray, AppendPrintfVLeavesTheListAlone) {
    TArray<char> text;
    // Too long for the first room of 128, so a single append already formats its arguments more
    // than once.
    std::string big(500, 'b');
    AppendV(&text, "%s%d,", big.c_str(), 7);
    EXPECT_EQ(ArrayText(text), big + "7," + big + "7,");
}

TEST(StrArray, TokenToArray) {
    std::string longToken(1000, 'k');
    std::string source = "  " + longToken + " \"quoted text\" \"\"";
    const char* cursor = source.c_str();
    {
        TArray<char> token;
        EXPECT_TRUE(StrTokenToArray(&token, &cursor, " \""));
        EXPECT_EQ(token.Count(), 1001u);
        EXPECT_EQ(ArrayText(token), longToken);
    }
    {
        TArray<char> token;
        EXPECT_TRUE(StrTokenToArray(&token, &cursor, " \""));
        EXPECT_STREQ(token.Ptr(), "quoted text");
    }
    {
        TArray<char> token;
        EXPECT_TRUE(StrTokenToArray(&token, &cursor, " \""));  // empty quoted token
        EXPECT_EQ(token.Count(), 1u);
    }
    {
        TArray<char> token;
        EXPECT_FALSE(StrTokenToArray(&token, &cursor, " \""));
        EXPECT_EQ(token.Count(), 1u);
        EXPECT_EQ(token[0], 0);
    }
    const wchar* wcursor = u"\u4e2d\u6587,x";
    TArray<wchar> wtoken;
    EXPECT_TRUE(StrTokenToArray(&wtoken, &wcursor, u","));
    EXPECT_TRUE(std::u16string(wtoken.Ptr()) == u"\u4e2d\u6587");
    // The cursor stops on the delimiter and does not step over it.
    EXPECT_EQ(*wcursor, u',');
}

TEST(StrArrayDeathTest, TokenToArrayNeedsAnEmptyArray) {
    TArray<char> token;
    token.Add('a');
    const char* cursor = "x";
    EXPECT_ENGINE_ASSERT(StrTokenToArray(&token, &cursor, " "), "!destArray->Count\\(\\) file=");
}

}  // namespace

// Short-name tokens: the 32-bit base-23 form and the 64-bit 5-bit form.
#include <string>

#include "Services/Token/Token.h"
#include "Support/TestSupport.h"

namespace {
// The buffer holds 16 characters, so destChars must not exceed 16; the longest short name, seven
// letters plus the terminator, fits.
std::string Decode(u32 token, u32 destChars = 16) {
    char text[16];
    TokenDecode(token, text, destChars);
    return text;
}
std::string Decode64(u64 token, u32 destChars = 32) {
    char text[32];
    Token64Decode(token, text, destChars);
    return text;
}
}  // namespace

// The first letter is the lowest base-23 digit, with a as 0: "abc" gives 0 + 1 * 23 + 2 * 529 =
// 1081, added to 0x30000000.
TEST(Token, EncodesAndDecodes) {
    const struct {
        const char* name;
        u32 token;
        const char* decoded;
    } cases[] = {
        {"abc", 0x30000000u + 1081, "abc"},
        {"", 0x30000000u, ""},
        {"b", 0x30000001u, "b"},
        {"ba", 0x30000001u, "b"},          // trailing a's are leading zero digits
        {"a1b", 0x30000000u + 23, "ab"},   // non-letters drop out
        {"A-b", 0x30000001u, "b"},         // so do upper-case letters
        {"j", 0x30000009u, "k"},           // j, q, z fold into k, v, x
        {"q", 0x3000000Fu, "v"},
        {"z", 0x30000015u, "x"},
        {"y", 0x30000016u, "y"},
        {"jqz", 0x30000000u + 9 + 23 * (15 + 23 * 21), "kvx"},
        {"abcdefgh", 0, "abcdefg"},        // from the eighth character on, ignored
        {"yyyyyyy", 0x30000000u + 3404825446u, "yyyyyyy"},  // the largest: 23^7 - 1
    };
    for (const auto& c : cases) {
        u32 token = TokenEncode(c.name);
        // A zero in the table marks the overlong name, whose token must equal that of its first
        // seven letters.
        u32 expected = c.token ? c.token : TokenEncode("abcdefg");
        EXPECT_EQ(token, expected) << c.name;
        // The bare base value has only zero digits, so the empty name is checked for encoding
        // alone.
        if (token != 0x30000000u) {
            EXPECT_EQ(Decode(token), c.decoded) << c.name;
        }
        std::u16string wide(c.name, c.name + std::char_traits<char>::length(c.name));
        EXPECT_EQ(TokenEncodeW(wide.c_str()), token) << c.name;
    }
}

TEST(Token, DecodeKeepsToTheDestination) {
    u32 token = TokenEncode("lmnop");
    // The size counts the terminator: 3 leaves room for two letters, 1 for none, and 6 fits all
    // five.
    EXPECT_EQ(Decode(token, 3), "lm");
    EXPECT_EQ(Decode(token, 1), "");
    EXPECT_EQ(Decode(token, 6), "lmnop");
    EXPECT_ENGINE_ASSERT(Decode(0), "token");
}

TEST(Token64, SuffixAndLetters) {
    u64 layer05 = Token64Encode("layer05");
    // The top four bits hold the two-digit suffix, below them twelve letters of five bits each,
    // the first lowest, with a as 1.
    EXPECT_EQ(layer05 >> 60, 5u);
    EXPECT_EQ(layer05 & 31, 12u);  // l
    EXPECT_EQ(Decode64(layer05), "layer05");
    u64 layer17 = Token64Encode("layer17");
    // Four bits keep only 17 mod 16 = 1, so the name comes back as "layer01".
    EXPECT_EQ(layer17 >> 60, 1u);
    EXPECT_EQ(Decode64(layer17), "layer01");

    // The cast picks the narrow overload, since a plain nullptr would also match the wide one.
    EXPECT_EQ(Token64Encode(static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(Token64Encode("ABC"), Token64Encode("abc"));
    EXPECT_EQ(Token64Encode("abc"), 1u | (2u << 5) | (3u << 10));
    EXPECT_EQ(Decode64(Token64Encode("a_b")), "a b");          // other characters are blanks
    EXPECT_EQ(Decode64(Token64Encode("abcdefghijklmnop")), "abcdefghijkl");  // 12 letters
    EXPECT_EQ(Decode64(Token64Encode("7")), "");               // one digit is no suffix
    EXPECT_EQ(Decode64(Token64Encode("layer05"), 4), "lay");
    EXPECT_EQ(Decode64(Token64Encode("ab05"), 4), "ab0");
    // Codes past z still decode as code + 0x60: 31 gives 0x7f and 27 gives 0x7b, the brace.
    EXPECT_EQ(Decode64(u64(31) | (u64(27) << 5)), "\x7f{");

    char16_t wide[32];
    Token64Decode(Token64Encode(u"Layer05"), wide, 32);
    EXPECT_EQ(std::u16string(wide), u"layer05");
}

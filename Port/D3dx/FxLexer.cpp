/*
 * Cuts effect-language text into tokens in one left-to-right pass, each token stamped with the
 * file and line it came from. The position has two sources: without markers, newlines are counted;
 * with markers, it is taken from marker words embedded in the text and newlines count for nothing.
 * Malformed input does not stop the pass: it becomes a Bad token, or a number flagged as
 * overflowed, for the caller to report. The result ends with an Eof token, so it is never empty.
 */
#include "Port/D3dx/FxLexer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "Port/D3dx/FxPreprocess.h"

namespace {

// These tests use plain ASCII ranges, so the locale plays no part and bytes above 127 match none
// of them.
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Entries here must be exactly three characters long, and those in the next table two, because the
// matching loops compare fixed lengths.
const char* const kPuncts3[] = {"<<=", ">>="};
const char* const kPuncts2[] = {"++", "--", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<",
                                ">>", "<=", ">=", "==", "!=", "&&", "||", "::"};
const char kPuncts1[] = "{}[]();,.:?+-*/%<>=!~&|^";

// "__fxl_<file>_<line>": true with the numbers when `word` is a marker.
bool ParseMarker(const char* word, size_t n, u32* file, u32* line) {
    // sizeof counts the terminating 0 of the literal, hence the minus one.
    size_t prefix = sizeof(FX_LINE_MARKER) - 1;
    if (n <= prefix || std::memcmp(word, FX_LINE_MARKER, prefix) != 0) return false;
    const char* p = word + prefix;
    const char* end = word + n;
    auto r1 = std::from_chars(p, end, *file);
    if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != '_') return false;
    auto r2 = std::from_chars(r1.ptr + 1, end, *line);
    return r2.ec == std::errc() && r2.ptr == end;
}

}  // namespace

// `fileCount` bounds the file numbers accepted from markers; it is not used when `markers` is
// false.
std::vector<FxToken> FxLex(const char* text, size_t len, bool markers, u32 fileCount) {
    std::vector<FxToken> out;
    FxLoc loc{0, 1};
    size_t i = 0;
    bool lineStart = true;
    bool dropSemicolon = false;  // the ';' that follows a brace word
    while (i < len) {
        char c = text[i];
        if (c == '\n') {
            if (!markers) ++loc.line;
            lineStart = true;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        // Skips a directive line. Leading blanks keep lineStart set, so an indented # counts too;
        // after any other text on the line, # becomes a Bad token. The newline is left in place so
        // that the branch above counts it.
        if (c == '#' && lineStart) {
            while (i < len && text[i] != '\n') ++i;
            continue;
        }
        lineStart = false;
        if (c == '/' && i + 1 < len && text[i + 1] == '/') {
            while (i < len && text[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < len && text[i + 1] == '*') {
            i += 2;
            while (i < len && !(text[i] == '*' && i + 1 < len && text[i + 1] == '/')) {
                if (text[i] == '\n' && !markers) ++loc.line;
                ++i;
            }
            // An unterminated comment swallows the rest of the text.
            i = i + 2 < len ? i + 2 : len;
            continue;
        }
        FxToken t;
        t.loc = loc;
        size_t start = i;
        if (IsIdentStart(c)) {
            while (i < len && IsIdentChar(text[i])) ++i;
            u32 file = 0, line = 0;
            if (markers && ParseMarker(text + start, i - start, &file, &line)) {
                // A marker with an unknown file number is still consumed but leaves the position
                // unchanged.
                if (file < fileCount) loc = FxLoc{file, line};
                continue;
            }
            t.kind = FxTok::Ident;
            t.text.assign(text + start, i - start);
            if (markers && (t.text == FX_OPEN_BRACE || t.text == FX_CLOSE_BRACE)) {
                t.kind = FxTok::Punct;
                t.text = t.text == FX_OPEN_BRACE ? "{" : "}";
                // The brace word may be followed by a semicolon that is not part of the effect.
                // The flag outlives blanks, comments and markers, and is cleared by the next
                // ordinary token.
                dropSemicolon = true;
                out.push_back(std::move(t));
                continue;
            }
        } else if (IsDigit(c) || (c == '.' && i + 1 < len && IsDigit(text[i + 1]))) {
            bool isFloat = false;
            if (c == '0' && i + 1 < len && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
                i += 2;
                size_t digits = i;
                while (i < len && IsHex(text[i])) ++i;
                auto r = std::from_chars(text + digits, text + i, t.intValue, 16);
                if (r.ec != std::errc() && i > digits) t.overflow = true;
                // "0x" without digits is a Bad token.
                if (i == digits) {
                    t.kind = FxTok::Bad;
                    t.text.assign(text + start, i - start);
                    out.push_back(std::move(t));
                    continue;
                }
            } else {
                while (i < len && IsDigit(text[i])) ++i;
                if (i < len && text[i] == '.') {
                    isFloat = true;
                    ++i;
                    while (i < len && IsDigit(text[i])) ++i;
                }
                if (i < len && (text[i] == 'e' || text[i] == 'E')) {
                    size_t e = i + 1;
                    if (e < len && (text[e] == '+' || text[e] == '-')) ++e;
                    // The exponent is taken only if a digit follows: "2e+" gives Int 2, then the
                    // identifier e and a plus sign.
                    if (e < len && IsDigit(text[e])) {
                        isFloat = true;
                        i = e;
                        while (i < len && IsDigit(text[i])) ++i;
                    }
                }
                if (isFloat) {
                    auto r = std::from_chars(text + start, text + i, t.floatValue);
                    if (r.ec == std::errc::result_out_of_range) t.floatValue = HUGE_VAL;
                } else {
                    // Always base 10, so a leading zero does not mean octal: "010" is 10.
                    auto r = std::from_chars(text + start, text + i, t.intValue, 10);
                    if (r.ec != std::errc()) t.overflow = true;
                }
            }
            t.kind = isFloat ? FxTok::Float : FxTok::Int;
            if (i < len) {
                char s = text[i];
                if (s >= 'A' && s <= 'Z') s = char(s - 'A' + 'a');
                if ((isFloat && (s == 'f' || s == 'h' || s == 'l')) || (!isFloat && (s == 'u' || s == 'l'))) {
                    t.suffix = s;
                    ++i;
                } else if (!isFloat && s == 'f') {  // "1f" is a float in the effect language
                    t.kind = FxTok::Float;
                    t.floatValue = double(t.intValue);
                    t.suffix = 'f';
                    ++i;
                }
            }
            // The text includes the suffix: "2.5h" has value 2.5, suffix h and text "2.5h".
            t.text.assign(text + start, i - start);
        } else if (c == '"') {
            ++i;
            size_t body = i;
            while (i < len && text[i] != '"' && text[i] != '\n') {
                // Jumps over the escaped character so that \" does not end the string. Escapes are
                // not decoded; the token keeps the backslashes.
                if (text[i] == '\\' && i + 1 < len && text[i + 1] != '\n') ++i;
                ++i;
            }
            // A string may not cross a line end. The scan stops on the newline, so lexing resumes
            // there and the line count stays right.
            if (i >= len || text[i] != '"') {
                t.kind = FxTok::Bad;
                t.text = "\"";
                out.push_back(std::move(t));
                continue;
            }
            t.kind = FxTok::String;
            t.text.assign(text + body, i - body);
            ++i;
        } else {
            size_t n = 0;
            // Longest match first: "<<=" is one token, not "<<" and "=".
            for (const char* p : kPuncts3)
                if (len - i >= 3 && std::memcmp(text + i, p, 3) == 0) n = 3;
            if (!n)
                for (const char* p : kPuncts2)
                    if (len - i >= 2 && std::memcmp(text + i, p, 2) == 0) n = 2;
            // strchr would also match the terminating 0 of the table, so a 0 byte is excluded here
            // and ends up as Bad.
            if (!n && c != 0 && std::strchr(kPuncts1, c)) n = 1;
            if (n == 1 && c == ';' && dropSemicolon) {
                dropSemicolon = false;
                ++i;
                continue;
            }
            if (n) {
                t.kind = FxTok::Punct;
                t.text.assign(text + i, n);
                i += n;
            } else {
                t.kind = FxTok::Bad;
                t.text.assign(1, c);
                // Consuming one character even when nothing matches keeps the loop moving forward.
                ++i;
            }
        }
        dropSemicolon = false;
        out.push_back(std::move(t));
    }
    FxToken eof;
    eof.kind = FxTok::Eof;
    // Errors at the end of input are thus placed at the last known position.
    eof.loc = loc;
    out.push_back(eof);
    return out;
}

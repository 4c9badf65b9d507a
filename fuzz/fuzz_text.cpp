// Fuzz target of the text readers: UTF-8 decoding (text from files and
// scripts), number parsing, tokens and hexadecimal bytes.
// The input is taken as UTF-8 text, and again as UTF-16 units for the wide
// parsers. Checks: decoded text stays within its buffer and is terminated, the
// size bound of the encoder holds, and decoded text survives a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"

namespace {

void Check(bool ok) {
    if (!ok)
        abort();
}

template <typename T>
void ParseAll(const T* text) {
    const T* end = nullptr;
    (void)StrToDouble(text, &end);
    Check(end >= text);
    (void)StrToFloat(text, &end);
    (void)StrToInt(text, &end);
    (void)StrToUnsigned(text, &end, 0);
    (void)StrToUnsigned(text, &end, 16);

    static const T delimiters[] = {' ', ',', '"', 0};
    const T* cursor = text;
    T token[8];
    int guard = 0;
    while (StrToken(&cursor, token, 8, delimiters)) {
        Check(StrIsTerminated(token, 8));
        Check(++guard < 1 << 20);
    }
    byte bytes[4];
    static const T skip[] = {':', '-', 0};
    cursor = text;
    (void)StrParseHex(&cursor, 4, bytes, skip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16)
        return 0;
    std::vector<char> utf8(data, data + size);
    utf8.push_back(0);

    // Decode into a buffer of the input's size and into a small one.
    std::vector<wchar> wide(size + 1);
    u32 n = StrUtf8ToWide(wide.data(), utf8.data(), u32(wide.size()));
    Check(n < wide.size() && wide[n] == 0 && StrLen(wide.data()) == n);
    wchar small[5];
    u32 m = StrUtf8ToWide(small, utf8.data(), 5);
    Check(m <= 4 && small[m] == 0);
    Check(std::memcmp(small, wide.data(), m * sizeof(wchar)) == 0);

    // Encode: the size bound is never short; decoding gives the units back.
    std::vector<char> again(StrUtf8Size(wide.data()));
    u32 bytes = StrWideToUtf8(again.data(), wide.data(), u32(again.size()));
    Check(bytes < again.size() && StrLen(again.data()) == bytes);
    std::vector<wchar> back(wide.size());
    u32 k = StrUtf8ToWide(back.data(), again.data(), u32(back.size()));
    Check(k == n && std::memcmp(back.data(), wide.data(), n * sizeof(wchar)) == 0);

    // The system form: every input byte gives at most one unit, a result is
    // whole or empty, and what it encodes is standard UTF-8 that decodes back
    // to the same units.
    std::vector<wchar> sys(size + 1);
    u32 s = StrUtf8ToWide(sys.data(), utf8.data(), u32(sys.size()), STR_UTF_SYSTEM);
    Check(s < sys.size() && sys[s] == 0 && (s || !size || !utf8[0]));
    Check(StrUtf8ToWide(small, utf8.data(), 5, STR_UTF_SYSTEM) == (s <= 4 ? s : 0));

    std::vector<wchar> units(size / 2 + 1);
    std::memcpy(units.data(), data, size / 2 * 2);
    units[size / 2] = 0;
    std::vector<char> sysBytes(StrUtf8Size(units.data()));
    u32 sb = StrWideToUtf8(sysBytes.data(), units.data(), u32(sysBytes.size()), STR_UTF_SYSTEM);
    Check(sb < sysBytes.size() && StrLen(sysBytes.data()) == sb);
    std::vector<wchar> sysBack(StrLen(units.data()) + 1);
    u32 sk = StrUtf8ToWide(sysBack.data(), sysBytes.data(), u32(sysBack.size()), STR_UTF_SYSTEM);
    Check(sk == StrLen(units.data()));
    for (u32 i = 0; i < sk; ++i) {
        const u32 u = units.data()[i];
        const bool lone = u >= 0xD800 && u <= 0xDFFF &&
                          !(u <= 0xDBFF && units.data()[i + 1] >= 0xDC00 && units.data()[i + 1] <= 0xDFFF) &&
                          !(u >= 0xDC00 && i > 0 && units.data()[i - 1] >= 0xD800 && units.data()[i - 1] <= 0xDBFF);
        Check(sysBack[i] == (lone ? 0xFFFD : u));
    }

    ParseAll(utf8.data());
    ParseAll(units.data());
    return 0;
}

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

    ParseAll(utf8.data());
    std::vector<wchar> units(size / 2 + 1);
    std::memcpy(units.data(), data, size / 2 * 2);
    units[size / 2] = 0;
    ParseAll(units.data());
    return 0;
}

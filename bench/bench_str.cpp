// Speed of the string library: formatting against the C library's snprintf,
// hashing and UTF-8 conversion. Figures only; nothing here is asserted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"

namespace {

// Keep the format and arguments identical to BM_SnprintfLogLine; otherwise the two times no longer
// compare.
void BM_StrPrintfLogLine(benchmark::State& state) {
    char buf[1024];
    for (auto _ : state) {
        int n = StrPrintf(buf, sizeof buf, "%s: file %s line %u, %d items, %5.2f ms, id %#x",
                          "Loader", "textures/stone_01.png", 1234u, -17, 3.14159, 0xbeefu);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_StrPrintfLogLine);

void BM_SnprintfLogLine(benchmark::State& state) {
    char buf[1024];
    for (auto _ : state) {
        int n = snprintf(buf, sizeof buf, "%s: file %s line %u, %d items, %5.2f ms, id %#x",
                         "Loader", "textures/stone_01.png", 1234u, -17, 3.14159, 0xbeefu);
        // Marking the count as used keeps the compiler, which knows snprintf, from dropping the
        // call as dead work.
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SnprintfLogLine);

void BM_StrPrintfWide(benchmark::State& state) {
    wchar buf[1024];
    for (auto _ : state) {
        // The capacity is in characters, not bytes: sizeof buf would be 2048 here and permit
        // writing past the end. %S takes the narrow file name within a wide format.
        int n = StrPrintf(buf, 1024, u"%s: file %S line %u, %d items, %5.2f ms, id %#x",
                          u"Loader", "textures/stone_01.png", 1234u, -17, 3.14159, 0xbeefu);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_StrPrintfWide);

// The values reach the edges: 4000000000 does not fit a signed 32-bit int, and the last is 2^64 -
// 1, with the full 20 digits.
void BM_StrPrintfIntegers(benchmark::State& state) {
    char buf[256];
    for (auto _ : state) {
        int n = StrPrintf(buf, sizeof buf, "%u %d %x %08X %llu", 4000000000u, -123456, 0xabcdu,
                          0x1234u, 18446744073709551615ull);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_StrPrintfIntegers);

void BM_SnprintfIntegers(benchmark::State& state) {
    char buf[256];
    for (auto _ : state) {
        int n = snprintf(buf, sizeof buf, "%u %d %x %08X %llu", 4000000000u, -123456, 0xabcdu,
                         0x1234u, 18446744073709551615ull);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SnprintfIntegers);

void BM_StrPrintfFloats(benchmark::State& state) {
    char buf[256];
    for (auto _ : state) {
        int n = StrPrintf(buf, sizeof buf, "%f %g %e %.3f", 1234.5678, 0.000123, 6.02e23, -2.5);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_StrPrintfFloats);

// Covers fixed, shortest and exponent styles: 1234.567800, 0.000123, 6.020000e+23 and -2.500.
void BM_SnprintfFloats(benchmark::State& state) {
    char buf[256];
    for (auto _ : state) {
        int n = snprintf(buf, sizeof buf, "%f %g %e %.3f", 1234.5678, 0.000123, 6.02e23, -2.5);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SnprintfFloats);

void BM_StrHash(benchmark::State& state) {
    std::u16string key = u"textures/environment/stone_wall_01_normal.png";
    for (auto _ : state)
        benchmark::DoNotOptimize(StrHash(key.c_str()));
    // Two bytes per UTF-16 unit: the 45-character key counts as 90 bytes per pass.
    state.SetBytesProcessed(state.iterations() * key.size() * 2);
}
BENCHMARK(BM_StrHash);

// Mixes characters of one to four UTF-8 bytes. Whole phrases of 28 units are appended, so no
// surrogate pair is split; 147 of them give 4116 units.
std::u16string MixedText() {
    std::u16string text;
    while (text.size() < 4096)
        text += u"Path caf\u00e9 \u4e2d\u6587 \U0001F600 ascii text, ";
    return text;
}

void BM_WideToUtf8(benchmark::State& state) {
    std::u16string text = MixedText();
    // Measured and allocated before the loop, so only the conversion is timed.
    std::string out(StrUtf8Size(text.c_str()), '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(StrWideToUtf8(out.data(), text.c_str(), u32(out.size())));
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_WideToUtf8);

void BM_Utf8ToWide(benchmark::State& state) {
    std::u16string text = MixedText();
    std::string utf8(StrUtf8Size(text.c_str()), '\0');
    StrWideToUtf8(utf8.data(), text.c_str(), u32(utf8.size()));
    // One unit more than the source text leaves room for the terminator.
    std::u16string out(text.size() + 1, u'\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(StrUtf8ToWide(out.data(), utf8.c_str(), u32(out.size())));
    // Counts UTF-8 input bytes, 35 per phrase, while BM_WideToUtf8 counts 56 UTF-16 bytes for the
    // same phrase, so equal byte rates do not mean equal text rates.
    state.SetBytesProcessed(state.iterations() * StrLen(utf8.c_str()));
}
BENCHMARK(BM_Utf8ToWide);

}  // namespace

BENCHMARK_MAIN();

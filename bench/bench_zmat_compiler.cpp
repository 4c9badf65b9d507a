// Compile time of the material compiler per effect: the effects of the
// compiler's table (fuzz/corpus/fuzz_zmat_compiler), each compiled whole
// (effect creation, capture of every pass, analysis, writing the file).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Core/Basics/Error.h"
#include "Tools/Services/Zmat2Compiler/Zmat2Compiler.h"

namespace {

// Times the compiler on one effect file per registered run. Effect loads the source before the
// loop, BM_CompileEffect hands the same bytes to the compiler on each iteration with a fresh
// output array, and the size of the last output is reported as fileBytes.
std::string Effect(const char* name) {
    std::ifstream f(std::string(ZX_ZMAT_CORPUS) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void BM_CompileEffect(benchmark::State& state, const char* name) {
    // Google Benchmark may call this function several times while it settles the iteration count,
    // so both startups and the file read can repeat, but outside the timed loop.
    ErrorStartup();
    Zmat2CompilerStartup();
    const std::string src = Effect(name);
    // A file that cannot be opened reads as an empty string, so it is reported here and not as a
    // failed compile.
    if (src.empty()) {
        state.SkipWithError("effect file missing");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        TArray<byte> out;
        if (!Zmat2CompilerCompileMemory(u32(src.size()), src.data(), nullptr, u"bench.fx", 0, &out, nullptr)) {
            state.SkipWithError("compilation failed");
            return;
        }
        bytes = out.Count();
    }
    state.counters["fileBytes"] = double(bytes);
}

BENCHMARK_CAPTURE(BM_CompileEffect, constantColour, "constantcolour.fx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileEffect, normalMapped, "normalmapped.fx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileEffect, skinned, "skinned.fx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileEffect, blurPs3, "blur.fx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileEffect, blur600Ps3Loop, "blur600.fx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileEffect, qualities, "qualities.fx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileEffect, annotations, "annotations.fx")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Noise and voxel throughput: 3D improved Perlin noise against stb_perlin
// (Debian's libstb-dev) in the same run, wavelet noise, and a voxel blur.
#include <benchmark/benchmark.h>

#include <vector>

#define STB_PERLIN_IMPLEMENTATION
#include <stb/stb_perlin.h>

#include "App/Gfx/Noise.h"
#include "App/Gfx/Voxel.h"

namespace {

// The same walk of points for every generator: 64^3 samples off the lattice.
template <typename Fn>
void PerlinWalk(benchmark::State& state, Fn fn) {
    float sink = 0;
    for (auto _ : state) {
        for (int z = 0; z < 64; ++z)
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x)
                    sink += fn(x * 0.173f + 0.01f, y * 0.131f + 0.02f, z * 0.117f + 0.03f);
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(state.iterations() * 64 * 64 * 64);
}

void BM_PerlinNoise(benchmark::State& state) { PerlinWalk(state, PerlinNoise); }
void BM_StbPerlin(benchmark::State& state) {
    PerlinWalk(state, [](float x, float y, float z) { return stb_perlin_noise3(x, y, z, 0, 0, 0); });
}
void BM_WaveletNoise(benchmark::State& state) {
    PerlinWalk(state, [](float x, float y, float z) {
        const float p[3] = {x, y, z};
        return WaveletNoise(p);
    });
}

void BM_VoxelBlur(benchmark::State& state) {
    const VoxelDims dims{128, 128, 128};
    std::vector<u8> src(128 * 128 * 128), out(src.size());
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<u8>(i * 2654435761u >> 24);
    for (auto _ : state) {
        VoxelBlur(dims, src.data(), out.data(), 4);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * src.size());
}

}  // namespace

BENCHMARK(BM_PerlinNoise);
BENCHMARK(BM_StbPerlin);
BENCHMARK(BM_WaveletNoise);
BENCHMARK(BM_VoxelBlur);
BENCHMARK_MAIN();

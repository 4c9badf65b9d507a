// Noise and voxel throughput: 3D improved Perlin noise against stb_perlin
// (Debian's libstb-dev) in the same run, wavelet noise, a voxel blur, and
// marching cubes over a 256^3 field in million cells per second (one thread).
// Figures are medians of CPU time over repetitions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "bench/BenchMedians.h"

#define STB_PERLIN_IMPLEMENTATION
#include <stb/stb_perlin.h>

#include "App/Gfx/Noise.h"
#include "App/Gfx/Voxel.h"

namespace {

// The same walk of points for every generator: 64^3 samples off the lattice.
// Every generator is called through a function pointer the compiler cannot
// see through, so none is inlined into the walk or specialised for it; each
// costs one call per sample, as a caller in another file pays.
using NoiseFn = float (*)(float, float, float);

void PerlinWalk(benchmark::State& state, NoiseFn fn) {
    benchmark::DoNotOptimize(fn);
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

// stb's noise without wrapping (its own code may be inlined in here).
float StbNoise3(float x, float y, float z) { return stb_perlin_noise3(x, y, z, 0, 0, 0); }
float WaveletNoise3(float x, float y, float z) {
    const float p[3] = {x, y, z};
    return WaveletNoise(p);
}

void BM_PerlinNoise(benchmark::State& state) { PerlinWalk(state, PerlinNoise); }
void BM_StbPerlin(benchmark::State& state) { PerlinWalk(state, StbNoise3); }
void BM_WaveletNoise(benchmark::State& state) { PerlinWalk(state, WaveletNoise3); }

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

// A 256^3 field: arg 0 one large sphere, arg 1 a few hundred small blobs
// (a busier surface). The whole field is triangulated, over as many meshes
// as the vertex limit asks, as the voxel module does.
std::vector<u8> MarchingField(int kind) {
    constexpr u32   N = 256;
    std::vector<u8> v(size_t(N) * N * N, 0);
    const VoxelDims dims{N, N, N};
    if (kind == 0) {
        const float centre[3] = {128.3f, 127.6f, 128.1f}, radius[3] = {100, 100, 100};
        VoxelAddBall(dims, v.data(), centre, radius, 1.0f);
    } else {
        u32 state = 7;
        for (int i = 0; i < 300; ++i) {
            float c[3], r;
            for (float& k : c) {
                state = state * 1664525u + 1013904223u;
                k = 16.0f + static_cast<float>(state >> 8) / 16777216.0f * 224.0f;
            }
            state = state * 1664525u + 1013904223u;
            r = 4.0f + static_cast<float>(state >> 8) / 16777216.0f * 12.0f;
            const float radius[3] = {r, r, r};
            VoxelAddBall(dims, v.data(), c, radius, 1.0f);
        }
    }
    return v;
}

void BM_MarchingCubes(benchmark::State& state) {
    const VoxelDims dims{256, 256, 256};
    std::vector<u8> v = MarchingField(static_cast<int>(state.range(0)));
    CMesh           mesh;
    u64             triangles = 0;
    for (auto _ : state) {
        u32 resume[3] = {1, 1, 1};
        triangles = 0;
        while (true) {
            const bool done = VoxelTriangulate(dims, v.data(), mesh, resume);
            triangles += mesh.indices.Count() / 3;
            if (done)
                break;
        }
        benchmark::DoNotOptimize(mesh.positions.Ptr());
    }
    const double cells = 253.0 * 253.0 * 253.0;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cells));
    state.counters["Mcells/s"] = benchmark::Counter(state.iterations() * cells / 1e6, benchmark::Counter::kIsRate);
    state.counters["triangles"] = static_cast<double>(triangles);
}

void BM_MarchingCubesBlock(benchmark::State& state) {
    std::vector<u8> block(32 * 32 * 32);
    for (int z = 0; z < 32; ++z)
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const float d = 12.0f - std::sqrt(float((x - 15) * (x - 15) + (y - 16) * (y - 16) + (z - 15) * (z - 15)));
                block[x + 32 * y + 1024 * z] = static_cast<u8>(std::fmin(255.0f, std::fmax(0.0f, 128.0f + 16.0f * d)));
            }
    TArray<u32>    vertices;
    MeshIndexArray indices;
    for (auto _ : state) {
        VoxelTriangulateBlock(block.data(), vertices, indices);
        benchmark::DoNotOptimize(vertices.Ptr());
    }
    const double cells = 31.0 * 31.0 * 31.0;
    state.counters["Mcells/s"] = benchmark::Counter(state.iterations() * cells / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_PerlinNoise);
BENCHMARK(BM_StbPerlin);
BENCHMARK(BM_WaveletNoise);
BENCHMARK(BM_VoxelBlur);
BENCHMARK(BM_MarchingCubes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarchingCubesBlock);

int main(int argc, char** argv) {
    if (!BenchMedians::Run(&argc, argv))
        return 1;
    std::printf("\nPerlin noise, ours vs stb_perlin (CPU-time medians): %.2fx\n",
                BenchMedians::SpeedRatio("BM_PerlinNoise", "BM_StbPerlin"));
    for (const char* name : {"BM_MarchingCubes/0", "BM_MarchingCubes/1"})
        if (const BenchMedians::CMedian* m = BenchMedians::Find(name))
            std::printf("%s: %.1f million cells per second, %.0f triangles\n", name, m->counters.at("Mcells/s"),
                        m->counters.at("triangles"));
    return 0;
}

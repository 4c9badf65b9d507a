// The vertex-shader generator and the shader cache: generation time per key
// (from the smallest shader to the largest keys a draw can ask for), and
// cache hits per second on a key that was seen before, the per-draw path.
#include <benchmark/benchmark.h>

#include <vector>

#include "Engine/Gr/Dx9/Dx9ShaderCache.h"
#include "Port/D3d9/Recording/RecordingDevice.h"

namespace {

// Both benchmarks take their inputs from one shared key table. The generator benchmark picks a
// single entry by its argument and generates that shader anew in each iteration. The cache
// benchmark first requests every entry, then cycles through the same entries in its timed loop,
// using a cache built on a recording device.
struct Key {
    const char* name;
    u32 genFlags, fvf;
    std::vector<u32> texGen;
};

// Built on the first call and kept until exit, so references to its entries stay valid throughout
// a run.
const std::vector<Key>& Keys() {
    static const std::vector<Key> keys = {
        {"position", 0, DX_FVF_XYZ, {}},
        {"lit_textured", DX_VSGEN_LIGHT_OUTPUT | 2 | (1 << 3) | (1 << 6), DX_FVF_XYZ | DX_FVF_NORMAL | 0x100, {0}},
        {"skinned_4_bones", DX_VSGEN_LIGHT_OUTPUT | 3, DX_FVF_XYZB1 | 0x8000 | DX_FVF_WEIGHTS | DX_FVF_NORMAL | 0x100,
         {0, 8 | (1 << 5)}},
        {"vegetation", DX_VSGEN_VEGETATION | DX_VSGEN_LIGHT_OUTPUT | 1 | (2 << 6),
         DX_FVF_XYZ | DX_FVF_NORMAL | DX_FVF_DIFFUSE | 0x100 | DX_FVF_INSTANCED, {0, 26}},
        {"largest", DX_VSGEN_LIGHT_OUTPUT | 7 | (7 << 3) | (1 << 6) | DX_VSGEN_TEX_TRANSFORM,
         DX_FVF_XYZ | DX_FVF_TANGENT_FRAME | DX_FVF_DIFFUSE | 0x200,
         {0, 1 | 0x2000 | (3 << 5), 8 | (1 << 5), 9 | (1 << 5), 10 | (1 << 5), 29, 26 | 0x20000, 15 | (1 << 5), 31}},
    };
    return keys;
}

void BM_Generate(benchmark::State& state) {
    const Key& k = Keys()[size_t(state.range(0))];
    state.SetLabel(k.name);
    TArray<u32> tokens;
    TArray<DxConstBinding> bindings;
    size_t words = 0;
    for (auto _ : state) {
        // For the "position" key the count is 0 and data() may be null.
        bool ok = IDxShaderGenGenerate(&tokens, &bindings, k.genFlags, k.fvf, u32(k.texGen.size()), k.texGen.data(), 20);
        benchmark::DoNotOptimize(ok);
        words = tokens.Count();
    }
    state.counters["tokens"] = double(words);
    state.SetItemsProcessed(state.iterations());
}
// The range must match the table: its five entries are indices 0 to 4, and the lookup by argument
// is unchecked.
BENCHMARK(BM_Generate)->DenseRange(0, 4);

void BM_CacheHit(benchmark::State& state) {
    ID9Object* object = RecordingCreateObject(D9_SDK_VERSION);
    D9PresentParams pp;
    pp.backBufferWidth = pp.backBufferHeight = 16;
    pp.backBufferFormat = D9FMT_X8R8G8B8;
    ID9Device* device = nullptr;
    object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &device);
    static_cast<RecordingDevice*>(device)->SetRecording(false);
    IDx9::IDxShaderCache* cache = IDxShaderCacheCreate(device);
    // A cache holding every key and a few hundred more, as after a scene's first frames.
    const TArray<DxConstBinding>* b = nullptr;
    // The bits of i give 256 distinct requests: 8 low values by 4 shifted values by 8 flag values.
    // For i = 109, word is 5 | (1 << 5) = 37 and the flag part is 3.
    for (u32 i = 0; i < 256; ++i) {
        u32 word = (i & 7) | (((i >> 3) & 3) << 5);
        IDxShaderCacheGetVertexShader(cache, &b, DX_VS_GENERATED, (i >> 5) | DX_VSGEN_LIGHT_OUTPUT,
                                      DX_FVF_XYZ | DX_FVF_NORMAL | 0x100, 1, &word, 20);
    }
    for (const Key& k : Keys())
        IDxShaderCacheGetVertexShader(cache, &b, DX_VS_GENERATED, k.genFlags, k.fvf, u32(k.texGen.size()),
                                      k.texGen.data(), 20);
    size_t next = 0;
    for (auto _ : state) {
        const Key& k = Keys()[next];
        // Steps 0, 1, 2, 3, 4, 0 by comparison, which keeps a division out of the timed loop.
        next = next + 1 == Keys().size() ? 0 : next + 1;
        benchmark::DoNotOptimize(IDxShaderCacheGetVertexShader(cache, &b, DX_VS_GENERATED, k.genFlags, k.fvf,
                                                               u32(k.texGen.size()), k.texGen.data(), 20));
    }
    state.SetItemsProcessed(state.iterations());
    // The cache was created on the device, so it goes first, then the device, then the object that
    // made it.
    IDxShaderCacheDestroy(cache);
    device->Release();
    object->Release();
}
BENCHMARK(BM_CacheHit);

}  // namespace

BENCHMARK_MAIN();

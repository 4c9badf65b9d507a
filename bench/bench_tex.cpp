// Texture upload of a 2048 x 2048 image with all its levels, ARGB 8888 and
// DXT1, in MB/s of texture data: through the pixel up-call alone (into a
// buffer of the same format), and as the back end fills a texture of the GL
// device (lock, up-call, unlock: the unlock hands the level to GL). And the
// time from the request of 100 texture files of 256 x 256 to their first use,
// the files read by the file pool and decoded by the end-of-frame pump: files
// that hold their whole mip chain (loading alone), and files of one level
// whose chain the loader builds (for DXT1 by decoding, filtering and encoding
// each level again).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Core/Basics/Mem.h"
#include "Core/Common/FileAsync.h"
#include "Core/Common/Platform.h"
#include "Engine/Gr/GrTexFile.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgFile.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Port/D3d9/Gl/GlDevice.h"
#include "Services/Handle/Handle.h"
#include "bench/BenchMedians.h"

namespace {

ImgMemBlock Pattern(EGrFormat format, Coord2u dims, u32 levels) {
    ImgMemBlock block = ImgMemAlloc(format, dims, levels, nullptr);
    for (u32 l = 0; l < levels; ++l) {
        const u64 bytes = ImgCalcFormatLevelSize(format, dims, l);
        for (u64 i = 0; i < bytes; ++i)
            block[l][i] = byte((i * 2654435761u) >> 11);
    }
    return block;
}

void Upload(benchmark::State& state, EGrFormat format) {
    ImgRegisterConverters();
    const Coord2u dims = {2048, 2048};
    const u32 levels = ImgCalcLevelCount(dims);
    CIGrTexture* texture = IGrTextureCreate(Pattern(format, dims, levels), format, dims, levels,
                                            GR_TEXTURE_TRANSFER_OWNERSHIP);
    const u32 id = IGrTextureGetId(texture);
    std::vector<std::vector<byte>> dest(levels);
    std::vector<u32> pitches(levels);
    u64 total = 0;
    for (u32 l = 0; l < levels; ++l) {
        dest[l].resize(size_t(ImgCalcFormatLevelSize(format, dims, l)));
        const Coord2u d = ImgCalcLevelDims(dims, l);
        pitches[l] = format == GR_FORMAT_DXT1 ? ((d.x + 3) / 4) * 8 : d.x * 4;
        total += dest[l].size();
    }
    for (auto _ : state) {
        for (u32 l = 0; l < levels; ++l)
            DdiTextureBlt(id, dest[l].data(), format, pitches[l], l);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(total));
    texture->Release();
}

void BM_UploadArgb2048(benchmark::State& state) { Upload(state, GR_FORMAT_ARGB_8888); }
void BM_UploadDxt1_2048(benchmark::State& state) { Upload(state, GR_FORMAT_DXT1); }
BENCHMARK(BM_UploadArgb2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadDxt1_2048)->Unit(benchmark::kMillisecond);

void GlUpload(benchmark::State& state, EGrFormat format, u32 d9Format) {
    ImgRegisterConverters();
    ID9Object* object = GlCreateObject(D9_SDK_VERSION);
    D9PresentParams pp;
    pp.backBufferWidth = pp.backBufferHeight = 64;
    pp.backBufferFormat = D9FMT_A8R8G8B8;
    ID9Device* device = nullptr;
    if (!object || object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &device) !=
                       D9_OK) {
        state.SkipWithError("no GL device");
        if (object)
            object->Release();
        return;
    }
    const Coord2u dims = {2048, 2048};
    const u32 levels = ImgCalcLevelCount(dims);
    CIGrTexture* texture = IGrTextureCreate(Pattern(format, dims, levels), format, dims, levels,
                                            GR_TEXTURE_TRANSFER_OWNERSHIP);
    const u32 id = IGrTextureGetId(texture);
    ID9Texture* d3dTexture = nullptr;
    device->CreateTexture(dims.x, dims.y, levels, 0, d9Format, D9POOL_MANAGED, &d3dTexture, nullptr);
    u64 total = 0;
    for (u32 l = 0; l < levels; ++l)
        total += ImgCalcFormatLevelSize(format, dims, l);
    for (auto _ : state) {
        for (u32 l = 0; l < levels; ++l) {
            D9LockedRect lock = {};
            d3dTexture->LockRect(l, &lock, nullptr, 0);
            DdiTextureBlt(id, lock.bits, format, u32(lock.pitch), l);
            d3dTexture->UnlockRect(l);
        }
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(total));
    d3dTexture->Release();
    texture->Release();
    device->Release();
    object->Release();
}

void BM_GlUploadArgb2048(benchmark::State& state) { GlUpload(state, GR_FORMAT_ARGB_8888, D9FMT_A8R8G8B8); }
void BM_GlUploadDxt1_2048(benchmark::State& state) { GlUpload(state, GR_FORMAT_DXT1, D9FMT_DXT1); }
BENCHMARK(BM_GlUploadArgb2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlUploadDxt1_2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 files of 256 x 256 in the given format, with the whole mip chain or
// with level 0 alone, requested in one frame; frames run back to back until
// every texture is ready and its level 0 was pulled.
void RequestToFirstUse(benchmark::State& state, EGrFormat format, bool wholeChain) {
    if (!PlatformGetModuleHandle())
        PlatformInit();
    FileAsyncStartup();
    ImgRegisterConverters();
    char tmpl[] = "/tmp/zx-benchtex-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string dir = tmpl;
    const u32 levels = wholeChain ? ImgCalcLevelCount({256, 256}) : 1;
    ImgMemBlock image = Pattern(format, {256, 256}, levels);
    ImgFileData bytes;
    GrImageWrite(&bytes, u".dds", image, nullptr, format, {256, 256}, levels);
    ImgMemFree(image);
    std::vector<std::u16string> names;
    for (u32 i = 0; i < 100; ++i) {
        const std::string path = dir + "/t" + std::to_string(i) + ".dds";
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.Ptr(), 1, bytes.Count(), f);
        std::fclose(f);
        names.emplace_back(path.begin(), path.end());
    }
    std::vector<u32> firstUse(256 * 256);
    u64 frames = 0;
    for (auto _ : state) {
        std::vector<HGrTexture> textures;
        for (const auto& name : names)
            textures.push_back(GrTextureCreateFromFile(name.c_str(), 0));
        std::vector<bool> used(textures.size(), false);
        u32 left = u32(textures.size());
        while (left) {
            IGrTexture2dBeginFrame();
            IGrTexture2dPumpFrame();
            ++frames;
            for (size_t i = 0; i < textures.size(); ++i) {
                CIGrTextureData* data = IGrTextureFromHandle(textures[i])->m_data;
                if (used[i] || !data->IsReady())
                    continue;
                DdiTextureBlt(u32(data->m_id), firstUse.data(), GR_FORMAT_ARGB_8888, 256 * 4, 0);
                used[i] = true;
                --left;
            }
        }
        for (HGrTexture t : textures)
            HandleClose(t);
    }
    state.counters["frames"] = benchmark::Counter(double(frames) / double(state.iterations()));
    state.counters["per_file_us"] =
        benchmark::Counter(double(state.iterations()) * 100, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (int i = 0; i < 5000 && FileAsyncGetOpenCount(); ++i)
        usleep(1000);
    std::system(("rm -rf " + dir).c_str());
}

void BM_RequestToFirstUse100Argb256(benchmark::State& state) { RequestToFirstUse(state, GR_FORMAT_ARGB_8888, true); }
void BM_RequestToFirstUse100Dxt1_256(benchmark::State& state) { RequestToFirstUse(state, GR_FORMAT_DXT1, true); }
void BM_RequestToFirstUse100Argb256_BuildChain(benchmark::State& state) {
    RequestToFirstUse(state, GR_FORMAT_ARGB_8888, false);
}
void BM_RequestToFirstUse100Dxt1_256_BuildChain(benchmark::State& state) {
    RequestToFirstUse(state, GR_FORMAT_DXT1, false);
}
BENCHMARK(BM_RequestToFirstUse100Argb256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RequestToFirstUse100Dxt1_256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RequestToFirstUse100Argb256_BuildChain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RequestToFirstUse100Dxt1_256_BuildChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// gr.Texture(image): a texture made from one ARGB 8888 level of side x side
// that the caller keeps (the engine copies it), closed again, per call; on
// the program's heap as the program sets it up. The summary compares the
// cost per texel of 4096 x 4096 with 1024 x 1024.
void BM_TextureFromImage(benchmark::State& state) {
    ImgRegisterConverters();
    const u32 side = u32(state.range(0));
    const Coord2u dims = {side, side};
    ImgMemBlock image = Pattern(GR_FORMAT_ARGB_8888, dims, 1);
    for (auto _ : state) {
        HGrTexture texture = GrTextureCreate(image, GR_FORMAT_ARGB_8888, dims, 1, 0);
        benchmark::DoNotOptimize(texture);
        HandleClose(texture);
    }
    state.SetItemsProcessed(i64(state.iterations()) * side * side);
    ImgMemFree(image);
}
BENCHMARK(BM_TextureFromImage)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    MemHeapCreate();
    if (!BenchMedians::Run(&argc, argv))
        return 1;
    const BenchMedians::CMedian* small = BenchMedians::Find("BM_TextureFromImage/1024");
    const BenchMedians::CMedian* large = BenchMedians::Find("BM_TextureFromImage/4096");
    if (small && large && small->cpuSeconds > 0)
        std::printf("gr.Texture from an image: per texel 4096^2 costs %.2fx what 1024^2 costs (%.2f and %.2f ns a "
                    "texel; spreads %.1f %% and %.1f %%)\n",
                    large->cpuSeconds / 16 / small->cpuSeconds, large->cpuSeconds * 1e9 / (4096.0 * 4096),
                    small->cpuSeconds * 1e9 / (1024.0 * 1024), BenchMedians::SpreadPercent("BM_TextureFromImage/4096"),
                    BenchMedians::SpreadPercent("BM_TextureFromImage/1024"));
    return 0;
}

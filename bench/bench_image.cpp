// DXT1 and DXT5 block compression: the engine's codec next to stb_dxt and
// libsquish on the same images, in the same run. Every encoder's output is
// decoded with the engine's decoder for the quality figures (PSNR over the
// colour channels, and over alpha for DXT5; DXT1 is measured on the opaque
// image). Decoding is timed into 16-pixel blocks for both decoders. A summary with ratios of the
// medians of CPU time to stb_dxt is printed after the benchmark table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define STB_DXT_IMPLEMENTATION
#include <stb_dxt.h>
#include <squish.h>

#include "Engine/Gr/Img/ImgDxt.h"
#include "tests/Engine/Gr/Img/ImgTestImages.h"
#include "bench/BenchMedians.h"

namespace {

using ImgTest::Image;

struct TestImage {
    std::string name;
    Image argb;
    std::vector<unsigned char> rgba;  // the same pixels as R, G, B, A bytes
};

std::vector<TestImage>& Images() {
    static std::vector<TestImage> images;
    if (images.empty()) {
        images.push_back({"photo", ImgTest::MakePhoto(1024, 1024, 1), {}});
        images.push_back({"photo-alpha", ImgTest::MakePhoto(1280, 960, 2, true), {}});
        images.push_back({"gradient", ImgTest::MakeGradient(1024, 1024), {}});
        images.push_back({"artwork", ImgTest::MakeArtwork(1024, 1024, 3), {}});
        for (TestImage& t : images) {
            t.rgba.resize(t.argb.pixels.size() * 4);
            for (size_t i = 0; i < t.argb.pixels.size(); ++i) {
                const uint32_t p = t.argb.pixels[i];
                t.rgba[4 * i + 0] = (p >> 16) & 0xff;
                t.rgba[4 * i + 1] = (p >> 8) & 0xff;
                t.rgba[4 * i + 2] = p & 0xff;
                t.rgba[4 * i + 3] = p >> 24;
            }
        }
    }
    return images;
}

enum Codec { ENGINE, STB, STB_HQ, SQUISH, CODECS };
const char* const s_codecNames[CODECS] = {"engine", "stb_dxt", "stb_dxt-hq", "squish"};

uint32_t BlockBytes(bool dxt5) { return dxt5 ? 16 : 8; }

void GatherRgba(const TestImage& t, uint32_t bx, uint32_t by, unsigned char out[64]) {
    for (uint32_t j = 0; j < 4; ++j) {
        uint32_t y = by * 4 + j;
        if (y >= t.argb.height)
            y = t.argb.height - 1;
        for (uint32_t i = 0; i < 4; ++i) {
            uint32_t x = bx * 4 + i;
            if (x >= t.argb.width)
                x = t.argb.width - 1;
            std::memcpy(out + 4 * (4 * j + i), &t.rgba[4 * (size_t(y) * t.argb.width + x)], 4);
        }
    }
}

void Encode(Codec codec, const TestImage& t, bool dxt5, std::vector<unsigned char>& out) {
    const uint32_t bw = (t.argb.width + 3) / 4, bh = (t.argb.height + 3) / 4;
    out.resize(size_t(bw) * bh * BlockBytes(dxt5));
    unsigned char* dest = out.data();
    for (uint32_t by = 0; by < bh; ++by) {
        for (uint32_t bx = 0; bx < bw; ++bx, dest += BlockBytes(dxt5)) {
            if (codec == ENGINE) {
                u32 pixels[16], words[4], count;
                ImgTest::GetBlock(t.argb, bx, by, pixels);
                if (!dxt5)
                    for (u32& p : pixels)
                        p |= 0xFF000000u;  // opaque DXT1
                ImgDxtEncodeColor(words, &count, pixels, dxt5 ? IMG_DXT_ALPHA_INTERP : IMG_DXT_ALPHA_1BIT,
                                  IMG_DXT_COLOR_PLAIN);
                std::memcpy(dest, words, 4 * count);
            } else {
                unsigned char rgba[64];
                GatherRgba(t, bx, by, rgba);
                if (!dxt5)
                    for (int i = 0; i < 16; ++i)
                        rgba[4 * i + 3] = 255;  // opaque DXT1
                if (codec == SQUISH)
                    squish::Compress(rgba, dest, dxt5 ? squish::kDxt5 : squish::kDxt1);
                else
                    stb_compress_dxt_block(dest, rgba, dxt5 ? 1 : 0, codec == STB_HQ ? STB_DXT_HIGHQUAL : STB_DXT_NORMAL);
            }
        }
    }
}

void DecodeEngine(const TestImage& t, bool dxt5, const std::vector<unsigned char>& blocks, Image& out) {
    const uint32_t bw = (t.argb.width + 3) / 4, bh = (t.argb.height + 3) / 4;
    out.width = t.argb.width;
    out.height = t.argb.height;
    out.pixels.resize(t.argb.pixels.size());
    const unsigned char* src = blocks.data();
    for (uint32_t by = 0; by < bh; ++by)
        for (uint32_t bx = 0; bx < bw; ++bx, src += BlockBytes(dxt5)) {
            u32 pixels[16];
            ImgDxtDecodeBlock(pixels, src, dxt5 ? IMG_DXT_ALPHA_INTERP : IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
            ImgTest::PutBlock(out, bx, by, pixels);
        }
}

// Decodes into 16 pixels per block, block after block, as squish does.
void DecodeEngineBlocks(const TestImage& t, bool dxt5, const std::vector<unsigned char>& blocks,
                        std::vector<u32>& out) {
    const uint32_t bw = (t.argb.width + 3) / 4, bh = (t.argb.height + 3) / 4;
    out.resize(size_t(bw) * bh * 16);
    const unsigned char* src = blocks.data();
    u32* dest = out.data();
    for (uint32_t b = 0; b < bw * bh; ++b, src += BlockBytes(dxt5), dest += 16)
        ImgDxtDecodeBlock(dest, src, dxt5 ? IMG_DXT_ALPHA_INTERP : IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
}

void DecodeSquish(const TestImage& t, bool dxt5, const std::vector<unsigned char>& blocks,
                  std::vector<unsigned char>& out) {
    const uint32_t bw = (t.argb.width + 3) / 4, bh = (t.argb.height + 3) / 4;
    out.resize(size_t(bw) * bh * 64);
    const unsigned char* src = blocks.data();
    unsigned char* dest = out.data();
    for (uint32_t b = 0; b < bw * bh; ++b, src += BlockBytes(dxt5), dest += 64)
        squish::Decompress(dest, src, dxt5 ? squish::kDxt5 : squish::kDxt1);
}

std::string RunName(bool dxt5, const char* what, const std::string& image, int codec) {
    return std::string(dxt5 ? "DXT5/" : "DXT1/") + what + "/" + image + "/" + s_codecNames[codec];
}

double Megapixels(const TestImage& t) { return double(t.argb.pixels.size()) / 1e6; }

void BM_Encode(benchmark::State& state, Codec codec, size_t image, bool dxt5) {
    const TestImage& t = Images()[image];
    std::vector<unsigned char> blocks;
    for (auto _ : state) {
        Encode(codec, t, dxt5, blocks);
        benchmark::DoNotOptimize(blocks.data());
    }
    Image decoded;
    DecodeEngine(t, dxt5, blocks, decoded);
    Image reference = t.argb;
    if (!dxt5) {
        for (uint32_t& p : reference.pixels)
            p |= 0xFF000000u;
    }
    state.counters["Mpix/s"] = benchmark::Counter(Megapixels(t) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["PSNR"] = ImgTest::Psnr(reference, decoded);
    if (dxt5)
        state.counters["PSNR_A"] = ImgTest::Psnr(reference, decoded, true);
}

void BM_Decode(benchmark::State& state, Codec codec, size_t image, bool dxt5) {
    const TestImage& t = Images()[image];
    std::vector<unsigned char> blocks;
    Encode(ENGINE, t, dxt5, blocks);
    std::vector<u32> decoded;
    std::vector<unsigned char> rgba;
    for (auto _ : state) {
        if (codec == ENGINE) {
            DecodeEngineBlocks(t, dxt5, blocks, decoded);
            benchmark::DoNotOptimize(decoded.data());
        } else {
            DecodeSquish(t, dxt5, blocks, rgba);
            benchmark::DoNotOptimize(rgba.data());
        }
    }
    state.counters["Mpix/s"] = benchmark::Counter(Megapixels(t) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Everything from the medians of CPU time over the repetitions.
void PrintSummary() {
    std::printf("\nDXT summary from the medians of CPU time (Mpix/s; PSNR in dB of the decoded colour, /alpha for\n"
                "DXT5; x = ratio of medians to stb_dxt, or to squish for decoding; > 1 is faster)\n");
    for (bool dxt5 : {false, true}) {
        for (const char* what : {"encode", "decode"}) {
            const bool decode = what[0] == 'd';
            for (const TestImage& t : Images()) {
                const std::string base = RunName(dxt5, what, t.name, decode ? SQUISH : STB);
                bool any = false;
                for (int c = 0; c < CODECS; ++c)
                    any = any || BenchMedians::Find(RunName(dxt5, what, t.name, c));
                if (!any)
                    continue;
                std::printf("%-26s", (std::string(dxt5 ? "DXT5 " : "DXT1 ") + what + " " + t.name).c_str());
                for (int c = 0; c < CODECS; ++c) {
                    const std::string run = RunName(dxt5, what, t.name, c);
                    const BenchMedians::CMedian* m = BenchMedians::Find(run);
                    if (!m || m->cpuSeconds <= 0)
                        continue;
                    std::printf("  %s %.1f Mpix/s (x%.2f)", s_codecNames[c], Megapixels(t) / m->cpuSeconds,
                                BenchMedians::SpeedRatio(run, base));
                    if (!decode) {
                        auto psnr = m->counters.find("PSNR");
                        auto alpha = m->counters.find("PSNR_A");
                        if (alpha != m->counters.end())
                            std::printf(" %.2f/%.2f dB", psnr->second, alpha->second);
                        else if (psnr != m->counters.end())
                            std::printf(" %.2f dB", psnr->second);
                    }
                }
                std::printf("\n");
            }
        }
    }
}

void RegisterAll() {
    for (size_t i = 0; i < Images().size(); ++i) {
        for (bool dxt5 : {false, true}) {
            const std::string image = Images()[i].name;
            for (int c = 0; c < CODECS; ++c)
                benchmark::RegisterBenchmark(
                    (std::string(dxt5 ? "DXT5/encode/" : "DXT1/encode/") + image + "/" + s_codecNames[c]).c_str(),
                    BM_Encode, Codec(c), i, dxt5)
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.1);
            for (Codec c : {ENGINE, SQUISH})
                benchmark::RegisterBenchmark(
                    (std::string(dxt5 ? "DXT5/decode/" : "DXT1/decode/") + image + "/" + s_codecNames[c]).c_str(),
                    BM_Decode, c, i, dxt5)
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    RegisterAll();
    if (!BenchMedians::Run(&argc, argv))
        return 1;
    PrintSummary();
    return 0;
}

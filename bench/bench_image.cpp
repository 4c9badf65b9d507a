// Image conversions next to the Debian libraries for the same job, in the
// same run: DXT1 and DXT5 block compression against stb_dxt and libsquish;
// "ARGB 8888" to "RGB 565" against libswscale and pixman; ImgBlt into DXT1
// against stb_dxt; mip chains of a 2048 x 2048 image against
// stb_image_resize (box filter); palettes of 256 colours (quantiser and
// mapping) against libimagequant; JPEG decoding of a 12-megapixel photo
// against libjpeg-turbo and stb_image; TGA, BMP and DDS reads in MB/s. Every
// figure is a median of CPU time.
//
// DXT1 and DXT5 block compression: the engine's codec next to stb_dxt and
// libsquish on the same images, in the same run. Every encoder's output is
// decoded with the engine's decoder for the quality figures (PSNR over the
// colour channels, and over alpha for DXT5; DXT1 is measured on the opaque
// image). Decoding is timed into 16-pixel blocks for both decoders. A summary with ratios of the
// medians of CPU time to stb_dxt is printed after the benchmark table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#define STB_DXT_IMPLEMENTATION
#include <stb_dxt.h>
#include <squish.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#include <jpeglib.h>
#include <libimagequant.h>
#include <pixman.h>
extern "C" {
#include <libswscale/swscale.h>
// From libimagequant's OpenMP run time, when it has one.
void omp_set_num_threads(int) __attribute__((weak));
}

#include "Core/Basics/Mem.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgDxt.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Gr/Img/ImgMip.h"
#include "Engine/Gr/Img/ImgPal.h"
#include "tests/Engine/Gr/Img/ImgTestImages.h"
#include "bench/BenchMedians.h"

namespace {

using ImgTest::Image;

// One picture in both layouts the encoders take: packed 32-bit ARGB words for the engine, and R,
// G, B, A bytes for stb_dxt and libsquish. Both are ready before timing, so no encoder pays for a
// channel swap. A change to argb must be carried into rgba, or the codecs would work on different
// pictures.
struct TestImage {
    std::string name;
    Image argb;
    std::vector<unsigned char> rgba;  // the same pixels as R, G, B, A bytes
};

// Builds the four test pictures on the first call and hands out the same vector afterwards, so
// references into it stay valid. The order matters: Photo1024 and BM_BltDxt1 take index 0 as the
// opaque 1024 x 1024 photo, and the registered benchmarks hold indices into this vector.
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
                // Splits the packed word by shifts, so the result does not depend on byte order:
                // 0x80102030 gives the bytes 0x10, 0x20, 0x30, 0x80.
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

// The values index s_codecNames, and CODECS is their count, so a new codec goes before CODECS with
// its name at the same place in the table. In Encode a value other than ENGINE and SQUISH goes to
// stb_dxt.
enum Codec { ENGINE, STB, STB_HQ, SQUISH, CODECS };
const char* const s_codecNames[CODECS] = {"engine", "stb_dxt", "stb_dxt-hq", "squish"};

// Size of one compressed 4 x 4 block. A 1024 x 1024 image has 256 x 256 blocks, so it takes 524288
// bytes as DXT1 and twice that as DXT5.
uint32_t BlockBytes(bool dxt5) { return dxt5 ? 16 : 8; }

// Copies block (bx, by) as 16 RGBA pixels, row by row, for the encoders that take bytes.
// Coordinates beyond the image are clamped to its last row and column, so a partial block repeats
// the edge pixels. With a width of 10, block 2 covers x = 8 to 11, and 10 and 11 both read column
// 9.
void GatherRgba(const TestImage& t, uint32_t bx, uint32_t by, unsigned char out[64]) {
    for (uint32_t j = 0; j < 4; ++j) {
        uint32_t y = by * 4 + j;
        if (y >= t.argb.height)
            y = t.argb.height - 1;
        for (uint32_t i = 0; i < 4; ++i) {
            uint32_t x = bx * 4 + i;
            if (x >= t.argb.width)
                x = t.argb.width - 1;
            // The index is widened to size_t before the multiplication, so a large image cannot
            // overflow 32 bits.
            std::memcpy(out + 4 * (4 * j + i), &t.rgba[4 * (size_t(y) * t.argb.width + x)], 4);
        }
    }
}

// Compresses the whole image block by block, left to right and top to bottom, the order the
// decoders below walk. This is the timed body of BM_Encode, so gathering the pixels of each block
// counts towards an encoder's time, for the engine as well as for the libraries.
void Encode(Codec codec, const TestImage& t, bool dxt5, std::vector<unsigned char>& out) {
    // Rounds up, so a partial block at the right or bottom edge still gets its own block: a width
    // of 10 gives (10 + 3) / 4 = 3 blocks.
    const uint32_t bw = (t.argb.width + 3) / 4, bh = (t.argb.height + 3) / 4;
    // After the first call with the same image and format the size no longer changes, so repeated
    // timed calls reuse the memory.
    out.resize(size_t(bw) * bh * BlockBytes(dxt5));
    unsigned char* dest = out.data();
    for (uint32_t by = 0; by < bh; ++by) {
        // dest moves one block in step with bx and is not reset between rows, which leaves the
        // blocks tightly packed with no row padding.
        for (uint32_t bx = 0; bx < bw; ++bx, dest += BlockBytes(dxt5)) {
            if (codec == ENGINE) {
                u32 pixels[16], words[4], count;
                ImgTest::GetBlock(t.argb, bx, by, pixels);
                // With one-bit alpha a block can hold transparent pixels, which leaves fewer
                // colours for the rest. Forcing alpha to 255 keeps that mode out of the
                // comparison, and BM_Encode forces its reference image the same way.
                if (!dxt5)
                    for (u32& p : pixels)
                        p |= 0xFF000000u;  // opaque DXT1
                ImgDxtEncodeColor(words, &count, pixels, dxt5 ? IMG_DXT_ALPHA_INTERP : IMG_DXT_ALPHA_1BIT,
                                  IMG_DXT_COLOR_PLAIN);
                // count is in 32-bit words, hence the factor of 4. dest still advances by
                // BlockBytes, so the two have to agree for the blocks to stay contiguous.
                std::memcpy(dest, words, 4 * count);
            } else {
                unsigned char rgba[64];
                GatherRgba(t, bx, by, rgba);
                // The same opaque rule as in the engine's branch; libsquish would otherwise encode
                // pixels of low alpha as transparent in DXT1.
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

// Turns blocks back into an image of the source's size, for measuring quality and not for timing.
// The output of each encoder goes through this one decoder, so differences in PSNR come from the
// encoders alone.
void DecodeEngine(const TestImage& t, bool dxt5, const std::vector<unsigned char>& blocks, Image& out) {
    const uint32_t bw = (t.argb.width + 3) / 4, bh = (t.argb.height + 3) / 4;
    // Size and pixel storage have to be set before the loop, since PutBlock writes into out at
    // positions that depend on them.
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
    // 16 words per block even where a block hangs over the image edge, so the buffer can be larger
    // than the image. Nothing is clipped or rearranged into rows, which keeps that work out of the
    // timing.
    out.resize(size_t(bw) * bh * 16);
    const unsigned char* src = blocks.data();
    u32* dest = out.data();
    for (uint32_t b = 0; b < bw * bh; ++b, src += BlockBytes(dxt5), dest += 16)
        ImgDxtDecodeBlock(dest, src, dxt5 ? IMG_DXT_ALPHA_INTERP : IMG_DXT_ALPHA_1BIT, IMG_DXT_COLOR_PLAIN);
}

// The libsquish counterpart of DecodeEngineBlocks, with the same block order and the same amount
// of output. The pixels come out as R, G, B, A bytes instead of packed words, so the two buffers
// are not comparable byte for byte.
void DecodeSquish(const TestImage& t, bool dxt5, const std::vector<unsigned char>& blocks,
                  std::vector<unsigned char>& out) {
    const uint32_t bw = (t.argb.width + 3) / 4, bh = (t.argb.height + 3) / 4;
    // 64 bytes per block: 16 pixels of 4 bytes.
    out.resize(size_t(bw) * bh * 64);
    const unsigned char* src = blocks.data();
    unsigned char* dest = out.data();
    for (uint32_t b = 0; b < bw * bh; ++b, src += BlockBytes(dxt5), dest += 64)
        squish::Decompress(dest, src, dxt5 ? squish::kDxt5 : squish::kDxt1);
}

// Builds the key that PrintSummary looks medians up by, such as "DXT1/encode/photo/engine".
// RegisterAll puts the same names together by hand, so a change to the pattern has to be made in
// both places, or the lookups find nothing and the rows vanish.
std::string RunName(bool dxt5, const char* what, const std::string& image, int codec) {
    return std::string(dxt5 ? "DXT5/" : "DXT1/") + what + "/" + image + "/" + s_codecNames[codec];
}

double Megapixels(const TestImage& t) { return double(t.argb.pixels.size()) / 1e6; }

// Times Encode only. The quality figures come afterwards from the blocks the last iteration left
// behind, so decoding and PSNR add nothing to the measured time.
void BM_Encode(benchmark::State& state, Codec codec, size_t image, bool dxt5) {
    const TestImage& t = Images()[image];
    std::vector<unsigned char> blocks;
    for (auto _ : state) {
        Encode(codec, t, dxt5, blocks);
        benchmark::DoNotOptimize(blocks.data());
    }
    Image decoded;
    DecodeEngine(t, dxt5, blocks, decoded);
    // The reference is a copy, because the shared test image must keep its alpha for the DXT5
    // runs.
    Image reference = t.argb;
    // Encode made the DXT1 input opaque, so the reference has to be opaque too.
    if (!dxt5) {
        for (uint32_t& p : reference.pixels)
            p |= 0xFF000000u;
    }
    // Pixels over all iterations, which the library divides by the elapsed time because of
    // kIsRate.
    state.counters["Mpix/s"] = benchmark::Counter(Megapixels(t) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["PSNR"] = ImgTest::Psnr(reference, decoded);
    // Set for DXT5 only. PrintSummary takes the presence of this counter as the sign to print the
    // colour and alpha figures together.
    if (dxt5)
        state.counters["PSNR_A"] = ImgTest::Psnr(reference, decoded, true);
}

// Times decoding alone. Both decoders read the same blocks, made once by the engine's encoder
// before the loop, so neither gets easier data. A codec other than ENGINE is timed as libsquish,
// which is why RegisterAll passes just those two: stb_dxt is used here for encoding.
void BM_Decode(benchmark::State& state, Codec codec, size_t image, bool dxt5) {
    const TestImage& t = Images()[image];
    std::vector<unsigned char> blocks;
    Encode(ENGINE, t, dxt5, blocks);
    // Both buffers live outside the loop, so after the first iteration the decoders write into
    // memory that is already allocated.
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
    // One row per format, direction and image, with the codecs side by side.
    for (bool dxt5 : {false, true}) {
        for (const char* what : {"encode", "decode"}) {
            const bool decode = what[0] == 'd';
            for (const TestImage& t : Images()) {
                // Ratios are taken against stb_dxt for encoding and against libsquish for
                // decoding, where stb_dxt has no run.
                const std::string base = RunName(dxt5, what, t.name, decode ? SQUISH : STB);
                // A run can leave out benchmarks, for example through a filter. A row without a
                // single result is dropped before its label is printed.
                bool any = false;
                for (int c = 0; c < CODECS; ++c)
                    any = any || BenchMedians::Find(RunName(dxt5, what, t.name, c));
                if (!any)
                    continue;
                std::printf("%-26s", (std::string(dxt5 ? "DXT5 " : "DXT1 ") + what + " " + t.name).c_str());
                for (int c = 0; c < CODECS; ++c) {
                    const std::string run = RunName(dxt5, what, t.name, c);
                    const BenchMedians::CMedian* m = BenchMedians::Find(run);
                    // Leaves out codecs without a median, and a zero time that the division below
                    // could not take.
                    if (!m || m->cpuSeconds <= 0)
                        continue;
                    // Speed from one pass over the image: 1.048576 megapixels in a median of 0.01
                    // s gives 104.9 Mpix/s.
                    std::printf("  %s %.1f Mpix/s (x%.2f)", s_codecNames[c], Megapixels(t) / m->cpuSeconds,
                                BenchMedians::SpeedRatio(run, base));
                    if (!decode) {
                        // The counters exist for encoding runs only, where BM_Encode sets them.
                        // PSNR_A is never set without PSNR, so finding alpha is enough to read
                        // both.
                        auto psnr = m->counters.find("PSNR");
                        auto alpha = m->counters.find("PSNR_A");
                        if (alpha != m->counters.end())
                            std::printf(" %.2f/%.2f dB", psnr->second, alpha->second);
                        else if (psnr != m->counters.end())
                            std::printf(" %.2f dB", psnr->second);
                        // Quality beside speed: the colour PSNR against stb_dxt's.
                        const BenchMedians::CMedian* stb = BenchMedians::Find(base);
                        // A speed gain can be bought with quality, so the difference is printed
                        // with its sign: 41.50 dB against 41.80 dB shows as -0.30. The row of
                        // stb_dxt itself is left out, as is the case where its run is missing.
                        if (c != STB && stb && psnr != m->counters.end()) {
                            auto stbPsnr = stb->counters.find("PSNR");
                            if (stbPsnr != stb->counters.end())
                                std::printf(" (%+.2f dB vs stb_dxt)", psnr->second - stbPsnr->second);
                        }
                    }
                }
                std::printf("\n");
            }
        }
    }
}

// Calling Images() here generates the pictures at registration, before any benchmark starts. Each
// benchmark is given the index of its picture, not a copy. These go straight to the library and
// not through Register, since PrintSummary rebuilds the names with RunName and needs no s_runName.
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
            // Only codecs that have a decoder in BM_Decode are listed.
            for (Codec c : {ENGINE, SQUISH})
                benchmark::RegisterBenchmark(
                    (std::string(dxt5 ? "DXT5/decode/" : "DXT1/decode/") + image + "/" + s_codecNames[c]).c_str(),
                    BM_Decode, c, i, dxt5)
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.1);
        }
    }
}

// ---------------------------------------------------------------------------
// Conversions, mip chains and palettes

struct ConvResult {
    // A key into the medians and not a time, because the medians are known only after all
    // repetitions have ended.
    std::string run;  // the benchmark's name: its CPU time median is the figure
    double psnr = 0;
};
// Keyed by the job, then by the implementation (the engine first).
std::map<std::string, std::map<std::string, ConvResult>> s_conv;
// File reads: the benchmark of each file kind.
std::map<std::string, std::string> s_reads;

// The benchmark being run (set by the wrapper every registration goes through).
std::string s_runName;

template <typename F>
void Loop(benchmark::State& state, F&& run) {
    // Calls run once per iteration, so whatever the caller sets up before Loop stays out of the
    // timing. The callers read the output buffers afterwards for their PSNR, which keeps the work
    // from being optimised away.
    for (auto _ : state)
        run();
}

// Files the quality of the current run under its job and implementation for
// PrintConversionSummary. The library may call a benchmark function several times, and each call
// overwrites the same entry. It depends on s_runName, so the benchmark must have been registered
// through Register.
void Record(benchmark::State& state, const char* job, const char* who, double psnr) {
    s_conv[job][who] = ConvResult{s_runName, psnr};
    state.counters["PSNR"] = psnr;
}

// Registers fn(state, args...) under name; the name is what the summaries
// look the medians up by.
template <typename F, typename... Args>
benchmark::internal::Benchmark* Register(const std::string& name, F fn, Args... args) {
    // The lambda captures by value because it runs long after Register has returned. Pointers
    // among the arguments are copied as pointers, so what they point to must live until the run
    // ends, as string literals do.
    return benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        s_runName = name;
        fn(state, args...);
    });
}

// Relies on the photo being the first entry of Images().
const Image& Photo1024() { return Images()[0].argb; }

// Expands 5:6:5 pixels to opaque ARGB so that they can be compared with the source. The top bits
// are repeated in the freed low bits, so the full range is reached: 31 becomes 248 | 7 = 255,
// where a plain shift would stop at 248, and 16 becomes 128 | 4 = 132.
Image From565(const std::vector<uint16_t>& c, uint32_t w, uint32_t h) {
    Image out;
    out.width = w;
    out.height = h;
    out.pixels.resize(c.size());
    for (size_t i = 0; i < c.size(); ++i) {
        const uint32_t r = c[i] >> 11, g = (c[i] >> 5) & 63, b = c[i] & 31;
        out.pixels[i] = ImgTest::Argb(255, (r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2));
    }
    return out;
}

// The order matches the names table in BM_Rgb565 and the one in RegisterConversions, both of which
// are indexed by it.
enum Rgb565Impl { RGB565_ENGINE, RGB565_SWSCALE, RGB565_PIXMAN };

// Converts the same photo with one of three implementations into the same output buffer. Contexts
// and image headers are made before the loop, so only the conversion is timed.
void BM_Rgb565(benchmark::State& state, Rgb565Impl impl) {
    const Image& src = Photo1024();
    const uint32_t w = src.width, h = src.height;
    std::vector<uint16_t> out(size_t(w) * h);
    if (impl == RGB565_ENGINE) {
        // Each engine conversion benchmark makes this call itself, so none depends on another
        // having run before it.
        ImgRegisterConverters();
        const byte* s[1] = {reinterpret_cast<const byte*>(src.pixels.data())};
        byte* d[1] = {reinterpret_cast<byte*>(out.data())};
        Loop(state, [&] {
            ImgBlt(d, nullptr, GR_FORMAT_RGB_565, nullptr, s, nullptr, GR_FORMAT_ARGB_8888, nullptr, {w, h}, 1, 0,
                   nullptr);
        });
    } else if (impl == RGB565_SWSCALE) {
        // The format is named by byte order in memory: a packed ARGB word on a little-endian
        // machine is stored as B, G, R, A. Source and target sizes are equal, so nothing is
        // scaled.
        SwsContext* ctx = sws_getContext(int(w), int(h), AV_PIX_FMT_BGRA, int(w), int(h), AV_PIX_FMT_RGB565LE,
                                         SWS_POINT, nullptr, nullptr, nullptr);
        const uint8_t* planes[1] = {reinterpret_cast<const uint8_t*>(src.pixels.data())};
        // Strides are in bytes: 4096 for the source and 2048 for the target at a width of 1024.
        const int strides[1] = {int(4 * w)};
        uint8_t* dplanes[1] = {reinterpret_cast<uint8_t*>(out.data())};
        const int dstrides[1] = {int(2 * w)};
        Loop(state, [&] { sws_scale(ctx, planes, strides, 0, int(h), dplanes, dstrides); });
        sws_freeContext(ctx);
    } else {
        // pixman wraps the caller's memory here without copying it, so src and out have to outlive
        // both images. Its interface wants a non-const pointer, but the source of the composite is
        // only read.
        pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, int(w), int(h),
                                                     const_cast<uint32_t*>(src.pixels.data()), int(4 * w));
        pixman_image_t* d = pixman_image_create_bits(PIXMAN_r5g6b5, int(w), int(h),
                                                     reinterpret_cast<uint32_t*>(out.data()), int(2 * w));
        Loop(state, [&] { pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, int(w), int(h)); });
        // Drops the image headers; the pixels belong to the vectors.
        pixman_image_unref(s);
        pixman_image_unref(d);
    }
    // 5:6:5 has no alpha and From565 returns 255 for it, so the reference is made opaque as well.
    Image opaque = src;
    for (uint32_t& p : opaque.pixels)
        p |= 0xFF000000u;
    const char* names[] = {"engine", "swscale", "pixman"};
    Record(state, "ARGB 8888 -> RGB 565 (1024x1024)", names[impl], ImgTest::Psnr(opaque, From565(out, w, h)));
}

// Times a whole-image conversion to DXT1 through ImgBlt, where BM_Encode calls the block encoder
// directly. The other side is the stb_dxt path of Encode.
void BM_BltDxt1(benchmark::State& state, bool engine) {
    const TestImage& t = Images()[0];
    const uint32_t w = t.argb.width, h = t.argb.height;
    // No rounding up is needed, as both sides are multiples of 4: 256 x 256 blocks of 8 bytes.
    std::vector<unsigned char> blocks(size_t(w / 4) * (h / 4) * 8);
    if (engine) {
        ImgRegisterConverters();
        // The opaque copy is made once, before timing. The stb_dxt branch passes the photo as it
        // is, because Encode sets the alpha of each block itself.
        Image opaque = t.argb;
        for (uint32_t& p : opaque.pixels)
            p |= 0xFF000000u;
        const byte* s[1] = {reinterpret_cast<const byte*>(opaque.pixels.data())};
        byte* d[1] = {blocks.data()};
        Loop(state, [&] {
            ImgBlt(d, nullptr, GR_FORMAT_DXT1, nullptr, s, nullptr, GR_FORMAT_ARGB_8888, nullptr, {w, h}, 1, 0,
                   nullptr);
        });
    } else {
        Loop(state, [&] { Encode(STB, t, false, blocks); });
    }
    Image decoded, reference = t.argb;
    for (uint32_t& p : reference.pixels)
        p |= 0xFF000000u;
    DecodeEngine(t, false, blocks, decoded);
    Record(state, "ARGB 8888 -> DXT1 (1024x1024)", engine ? "engine" : "stb_dxt",
           ImgTest::Psnr(reference, decoded));
}

// Made on first use, so a run that leaves out the mip benchmarks does not pay for it. The 2048 in
// BM_Mips and MipPsnr is written out and has to follow any change of size here.
const Image& Photo2048() {
    static Image image = ImgTest::MakePhoto(2048, 2048, 11);
    return image;
}

// The chain's level 1 against the exact rounded 2x2 average of level 0.
double MipPsnr(const uint32_t* level1) {
    const Image& src = Photo2048();
    Image exact, got;
    exact.width = got.width = 1024;
    exact.height = got.height = 1024;
    exact.pixels.resize(1024 * 1024);
    got.pixels.assign(level1, level1 + 1024 * 1024);
    for (uint32_t y = 0; y < 1024; ++y)
        for (uint32_t x = 0; x < 1024; ++x) {
            uint32_t out = 0;
            // c is the bit position of a channel, so the four passes handle blue, green, red and
            // alpha in turn.
            for (uint32_t c = 0; c < 32; c += 8) {
                uint32_t sum = 0;
                // k walks the 2 x 2 square: k / 2 selects the row and k % 2 the column. For x = 3,
                // y = 1 and k = 3 it reads column 7 of row 3.
                for (uint32_t k = 0; k < 4; ++k)
                    sum += (src.pixels[(2 * y + k / 2) * 2048 + 2 * x + k % 2] >> c) & 255;
                // Adding 2 before dividing rounds to nearest: a sum of 43 gives 45 / 4 = 11, where
                // plain division would give 10.
                out |= ((sum + 2) / 4) << c;
            }
            exact.pixels[y * 1024 + x] = out;
        }
    return ImgTest::Psnr(exact, got);
}

// Builds the chain from 2048 x 2048 down to 1 x 1 in buffers allocated before timing. The result
// of the last iteration is then checked through level 1.
void BM_Mips(benchmark::State& state, bool engine) {
    const Image& src = Photo2048();
    // 2048 is 2 to the 11th, so levels 0 to 11 make twelve, the last of them a single pixel.
    const uint32_t levels = 12;
    std::vector<std::vector<uint32_t>> chain(levels);
    for (uint32_t l = 0; l < levels; ++l)
        chain[l].resize(size_t(std::max(2048u >> l, 1u)) * std::max(2048u >> l, 1u));
    // Filled before the pointers below are collected, since assigning to a vector may move its
    // storage.
    chain[0] = src.pixels;
    if (engine) {
        ImgRegisterConverters();
        std::vector<byte*> ptrs;
        for (auto& c : chain)
            ptrs.push_back(reinterpret_cast<byte*>(c.data()));
        Loop(state, [&] { ImgMipGenerate(ptrs.data(), GR_FORMAT_ARGB_8888, {2048, 2048}, nullptr, 1, levels); });
    } else {
        Loop(state, [&] {
            // Starts at 1 because level 0 is the source. Each level is made from the one before
            // it, so the levels cannot be done out of order.
            for (uint32_t l = 1; l < levels; ++l) {
                // Previous and current side lengths; for l = 1 these are 2048 and 1024. Images are
                // square, so one number serves as width and height.
                const int pw = int(2048u >> (l - 1)), cw = int(2048u >> l);
                stbir_resize_uint8_generic(reinterpret_cast<const unsigned char*>(chain[l - 1].data()), pw, pw, 4 * pw,
                                           reinterpret_cast<unsigned char*>(chain[l].data()), cw, cw, 4 * cw, 4, 3, 0,
                                           STBIR_EDGE_CLAMP, STBIR_FILTER_BOX, STBIR_COLORSPACE_LINEAR, nullptr);
            }
        });
    }
    Record(state, "mip chain ARGB 8888 (2048x2048, 12 levels)", engine ? "engine" : "stb_image_resize",
           MipPsnr(chain[1].data()));
}

const Image& Photo512() {
    static Image image = ImgTest::MakePhoto(512, 512, 5);
    return image;
}

// Times choosing 256 colours and mapping the pixels to them as one job, for both contenders. Each
// leaves its result in indices and palette, so a single check at the end serves both.
void BM_Palette(benchmark::State& state, bool engine) {
    const Image& src = Photo512();
    const uint32_t w = src.width, h = src.height;
    std::vector<uint8_t> indices(size_t(w) * h);
    std::vector<uint32_t> palette(256);
    if (engine) {
        ImgRegisterConverters();
        const byte* s[1] = {reinterpret_cast<const byte*>(src.pixels.data())};
        byte* d[1] = {indices.data()};
        Loop(state, [&] {
            // The palette has to exist before ImgBlt, which receives it along with the index
            // buffer and writes one byte per pixel. The 0.1 is the quality shown in the engine's
            // name in the summary.
            ImgPalGenerate(w * h, src.pixels.data(), nullptr, 0, nullptr, 256, palette.data(), 0.1f);
            ImgBlt(d, palette.data(), GR_FORMAT_P_8, nullptr, s, nullptr, GR_FORMAT_ARGB_8888, nullptr, {w, h}, 1, 0,
                   nullptr);
        });
    } else {
        std::vector<unsigned char> rgba(Images()[0].rgba.size());
        rgba.resize(size_t(w) * h * 4);
        // libimagequant takes R, G, B, A bytes, so the words are taken apart once before timing.
        for (size_t i = 0; i < src.pixels.size(); ++i) {
            const uint32_t p = src.pixels[i];
            rgba[4 * i] = (p >> 16) & 255;
            rgba[4 * i + 1] = (p >> 8) & 255;
            rgba[4 * i + 2] = p & 255;
            rgba[4 * i + 3] = p >> 24;
        }
        Loop(state, [&] {
            // All objects are made and destroyed within the iteration, so nothing found in one
            // pass can shorten the next.
            liq_attr* attr = liq_attr_create();
            liq_image* image = liq_image_create_rgba(attr, rgba.data(), int(w), int(h), 0);
            liq_result* result = nullptr;
            // Result is set only when quantising succeeds, so everything that uses or destroys it
            // stays inside this branch.
            if (liq_image_quantize(image, attr, &result) == LIQ_OK) {
                // Dithering is turned off: it would spread the error over neighbouring pixels and
                // make a per-pixel PSNR misleading.
                liq_set_dithering_level(result, 0.0f);
                liq_write_remapped_image(result, image, indices.data(), indices.size());
                const liq_palette* pal = liq_get_palette(result);
                // There may be fewer than 256 colours. The entries after them are not touched, and
                // no index refers to them.
                for (unsigned i = 0; i < pal->count && i < 256; ++i)
                    palette[i] = ImgTest::Argb(pal->entries[i].a, pal->entries[i].r, pal->entries[i].g,
                                               pal->entries[i].b);
                liq_result_destroy(result);
            }
            liq_image_destroy(image);
            liq_attr_destroy(attr);
        });
    }
    // Looks every index up again to get the picture a viewer would see, then compares it with the
    // source.
    Image mapped = src;
    for (size_t i = 0; i < mapped.pixels.size(); ++i)
        mapped.pixels[i] = palette[indices[i]];
    Record(state, "256-colour palette + mapping (512x512)", engine ? "engine (quality 0.1)" : "libimagequant",
           ImgTest::Psnr(src, mapped));
}

// The rows come from s_reads, which BM_ReadFile fills as it runs, so file kinds left out of the
// run do not appear.
void PrintReadSummary() {
    std::printf("\nFile reads through GrImageRead (1024x1024 photo; MB/s of file data per CPU second, medians)\n");
    for (const auto& [key, run] : s_reads) {
        const BenchMedians::CMedian* m = BenchMedians::Find(run);
        // The library derives bytes_per_second from SetBytesProcessed. Without a median, rate is
        // an empty iterator that must not be compared or read, so the test below checks m first.
        const auto rate = m ? m->counters.find("bytes_per_second") : std::map<std::string, double>::const_iterator();
        if (m && rate != m->counters.end())
            std::printf("%-36s %.0f MB/s\n", key.c_str(), rate->second / 1e6);
    }
}

// The ratio here is time and not speed, the other way round from the DXT summary: with the engine
// at 2 ms and another at 5 ms, the other shows x2.50.
void PrintConversionSummary() {
    std::printf("\nConversion summary (medians of CPU time per run; x = time relative to the engine, above 1 the "
                "engine is faster; PSNR in dB)\n");
    // Gives 0 when there is no median for the run, so the row is still printed, with 0.00 ms.
    auto ms = [](const ConvResult& r) {
        const BenchMedians::CMedian* m = BenchMedians::Find(r.run);
        return m ? 1000.0 * m->cpuSeconds : 0.0;
    };
    for (const auto& [job, results] : s_conv) {
        // Matched by prefix, because the palette job files its engine entry as "engine (quality
        // 0.1)".
        auto engine = std::find_if(results.begin(), results.end(),
                                   [](const auto& r) { return r.first.rfind("engine", 0) == 0; });
        // 0 stands for a missing engine result and makes the loop below print x0.00 instead of
        // dividing by zero.
        const double base = engine != results.end() ? ms(engine->second) : 0;
        std::printf("%-44s", job.c_str());
        for (const auto& [who, r] : results)
            std::printf("  %s %.2f ms (x%.2f) %.2f dB", who.c_str(), ms(r), base > 0 ? ms(r) / base : 0.0, r.psnr);
        std::printf("\n");
    }
}

// Keyed by the address of the extension string and not by its text. The lookup works because
// RegisterConversions stores the name under the very pointer it passes to BM_ReadFile.
std::map<const wchar*, std::string> s_extensionNames = {};

// Narrows the name one code unit at a time, which is right as long as format names are plain
// ASCII.
std::string StrNameOf(EGrFormat format) {
    std::string out;
    for (const wchar* p = ImgFmtGetName(format); *p; ++p)
        out += char(*p);
    return out;
}

// Reading image files through GrImageRead: MB/s of file data.

void BM_ReadFile(benchmark::State& state, const wchar* extension, EGrFormat format) {
    ImgRegisterConverters();
    const Image& src = Photo1024();
    const uint32_t w = src.width, h = src.height;
    std::vector<uint32_t> argb = src.pixels;
    // Four bytes per pixel is the most a format registered here needs; RGB 888 takes three and
    // DXT1 half a byte, so the tail may stay unused.
    std::vector<byte> level(size_t(w) * h * 4);
    const byte* s[1] = {reinterpret_cast<const byte*>(argb.data())};
    byte* d[1] = {level.data()};
    ImgBlt(d, nullptr, format, nullptr, s, nullptr, GR_FORMAT_ARGB_8888, nullptr, {w, h}, 1, 0, nullptr);
    ImgFileData file;
    const byte* l[1] = {level.data()};
    if (!GrImageWrite(&file, extension, l, nullptr, format, {w, h}, 1)) {
        state.SkipWithError("write failed");
        return;
    }
    for (auto _ : state) {
        // A new block per iteration, freed before the next one, so the cost of allocating the
        // image is part of the figure.
        ImgMemBlock levels = nullptr;
        GrImageRead(file.Count(), file.Ptr(), &levels, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(levels);
        GrImageFree(levels);
    }
    // Counts bytes of the file and not of the decoded pixels, so a compressed format such as DXT1
    // shows a lower rate for the same number of pixels.
    state.SetBytesProcessed(int64_t(file.Count()) * int64_t(state.iterations()));
    char key[64];
    // The text is both the map key and the label in the summary. Repeated calls produce the same
    // text and so replace their entry.
    std::snprintf(key, sizeof key, "%s %s (%.1f MB)", s_extensionNames[extension].c_str(),
                  StrNameOf(format).c_str(), file.Count() / 1e6);
    s_reads[key] = s_runName;
}

// ---------------------------------------------------------------------------
// JPEG decoding of a 12-megapixel photo (4000 x 3000, written by the engine's
// writer: quality 95, 4:2:0): the engine's decoder into an image made before
// timing (GrImageReadInto) and through GrImageRead (a new image per decode,
// as a script's image.load has), libjpeg-turbo straight into BGRX rows made
// before timing (accurate integer inverse DCT, smooth upsampling, as the
// engine does) and into a new image per decode (malloc'd, freed after, the
// peer of GrImageRead), and stb_image into RGBA (it allocates per decode).
// The heap is the program's own, set up as the program does at its start.

enum JpegDecoder { JPEG_ENGINE, JPEG_ENGINE_ALLOC, JPEG_LIBJPEG, JPEG_LIBJPEG_ALLOC, JPEG_STB, JPEG_DECODERS };
const char* const s_jpegNames[JPEG_DECODERS] = {"engine", "engine-alloc", "libjpeg-turbo", "libjpeg-alloc",
                                                "stb_image"};

// Encodes the photo once, on first use, so all decoders read identical bytes. The 48 MB of pixels
// are released when the lambda returns, and only the compressed file is kept.
const std::vector<byte>& Jpeg12() {
    static std::vector<byte> file = [] {
        ImgRegisterConverters();
        const Image photo = ImgTest::MakePhoto(4000, 3000, 21);
        const byte* l[1] = {reinterpret_cast<const byte*>(photo.pixels.data())};
        ImgFileData out;
        GrImageWrite(&out, u"jpg", l, nullptr, GR_FORMAT_XRGB_8888, {4000, 3000}, 1);
        // Copied out, because the writer's buffer goes away with out.
        return std::vector<byte>(out.Ptr(), out.Ptr() + out.Count());
    }();
    return file;
}

// libjpeg-turbo's decode into BGRX rows, into `out` when given (an image of
// the right size that the caller reuses, as the engine's decoder reuses the
// memory its allocator hands back), else into a new image the caller frees.
byte* LibjpegDecode(const std::vector<byte>& file, byte* out = nullptr) {
    // The calls below have a fixed order: error manager, create, source, header, options, start.
    // With the standard error manager a fatal error ends the process, so no failure is reported to
    // the caller.
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Reading the header sets the defaults, so these two options have to come after it, and before
    // the start of decompression, which acts on them.
    cinfo.out_color_space = JCS_EXT_BGRX;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    // The output size is known only once decompression has started, so the buffer cannot be
    // allocated earlier.
    if (!out)
        out = static_cast<byte*>(std::malloc(size_t(cinfo.output_width) * cinfo.output_height * 4));
    // output_scanline is advanced by the library with each row read, which both ends the loop and
    // places the next row: row 2 of the 4000-pixel image starts at byte 32000.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out + size_t(cinfo.output_scanline) * cinfo.output_width * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// The least CPU time one decode took, per decoder (the machine is shared:
// the minima show each decoder's cost with the least interference).
double s_jpegMin[JPEG_DECODERS] = {};

// CPU time of the whole process in milliseconds, so work a decoder handed to other threads would
// be counted too.
double CpuMs() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return 1e3 * double(t.tv_sec) + double(t.tv_nsec) / 1e6;
}

// libjpeg-turbo's output image and the engine's, each made (and its pages
// touched) before the first timed decode and reused by every one.
std::vector<byte> s_libjpegRows;
// Kept for the rest of the run once BM_JpegDecode has made it, so that repetitions decode into the
// same pages.
ImgMemBlock s_engineImage = nullptr;

// One function for all five decoders. Beside the library's own timing it reads the clock around
// each decode for s_jpegMin; allocation and freeing inside a branch fall within that span.
void BM_JpegDecode(benchmark::State& state, JpegDecoder who) {
    const std::vector<byte>& file = Jpeg12();
    // Writing zeros makes the system supply the pages now, so the first timed decode has no page
    // faults to pay for. The engine's image gets the same treatment below.
    if (who == JPEG_LIBJPEG && s_libjpegRows.empty())
        s_libjpegRows.assign(size_t(4000) * 3000 * 4, 0);
    if (who == JPEG_ENGINE && !s_engineImage) {
        s_engineImage = ImgMemAlloc(GR_FORMAT_XRGB_8888, {4000, 3000}, 1, nullptr);
        std::memset(s_engineImage[0], 0, size_t(4000) * 3000 * 4);
    }
    for (auto _ : state) {
        const double start = CpuMs();
        if (who == JPEG_ENGINE) {
            if (!GrImageReadInto(file.size(), file.data(), s_engineImage, nullptr, GR_FORMAT_XRGB_8888, {4000, 3000},
                                 1)) {
                state.SkipWithError("the engine refused the file");
                return;
            }
            benchmark::DoNotOptimize(s_engineImage[0]);
        } else if (who == JPEG_ENGINE_ALLOC) {
            ImgMemBlock levels = nullptr;
            if (!GrImageRead(file.size(), file.data(), &levels, nullptr, nullptr, nullptr, nullptr)) {
                state.SkipWithError("the engine refused the file");
                return;
            }
            benchmark::DoNotOptimize(levels[0]);
            // Freed inside the timed part, as in the other branches that allocate, so each of them
            // pays for a full allocate and free.
            GrImageFree(levels);
        } else if (who == JPEG_LIBJPEG) {
            byte* rows = LibjpegDecode(file, s_libjpegRows.data());
            benchmark::DoNotOptimize(rows);
        } else if (who == JPEG_LIBJPEG_ALLOC) {
            byte* rows = LibjpegDecode(file);
            benchmark::DoNotOptimize(rows);
            std::free(rows);
        } else {
            // stb_image takes no output buffer: it allocates its image on
            // every decode (the summary says so).
            int w, h, n;
            stbi_uc* p = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 4);
            benchmark::DoNotOptimize(p);
            stbi_image_free(p);
        }
        const double ms = CpuMs() - start;
        // The first decode is taken as it is, since 0 marks an empty slot; later ones replace it
        // only when faster.
        if (!s_jpegMin[who] || ms < s_jpegMin[who])
            s_jpegMin[who] = ms;
    }
    // Items are pixels, 12 million per decode.
    state.SetItemsProcessed(int64_t(state.iterations()) * 4000 * 3000);
}

// The largest channel difference between the engine's and libjpeg-turbo's
// decode of the benchmark file.
u32 JpegMaxDiff() {
    const std::vector<byte>& file = Jpeg12();
    byte* theirs = LibjpegDecode(file);
    ImgMemBlock levels = nullptr;
    // Starts above the largest possible difference of 255, so a printed 256 means that the engine
    // did not decode the file.
    u32 worst = 256;
    if (GrImageRead(file.size(), file.data(), &levels, nullptr, nullptr, nullptr, nullptr)) {
        worst = 0;
        // Walks bytes, four per pixel, and skips the fourth, which is the unused X byte and may
        // differ without meaning.
        for (size_t i = 0; i < size_t(4000) * 3000 * 4; ++i)
            if (i % 4 != 3)
                worst = std::max(worst, u32(std::abs(int(levels[0][i]) - int(theirs[i]))));
        GrImageFree(levels);
    }
    std::free(theirs);
    return worst;
}

void PrintJpegSummary() {
    const std::string base = "Jpeg/Decode12MP/";
    // Also keeps a run without the JPEG benchmarks from generating and encoding the large photo,
    // which Jpeg12 would do on its first call.
    if (!BenchMedians::Find(base + "engine"))
        return;
    std::printf("\nJPEG decode of a 4000x3000 photo (%.1f MB, quality 95, 4:2:0), medians of CPU time\n",
                Jpeg12().size() / 1e6);
    for (const char* who : s_jpegNames) {
        const BenchMedians::CMedian* m = BenchMedians::Find(base + who);
        if (m)
            std::printf("%-14s %8.1f ms  %6.1f MP/s  (spread %.1f %%)\n", who, 1000.0 * m->cpuSeconds,
                        12.0 / m->cpuSeconds, BenchMedians::SpreadPercent(base + who));
    }
    std::printf("engine speed x libjpeg-turbo (both into a reused image): %.2f (goal at least 1); engine-alloc "
                "(a new image per decode) x libjpeg-turbo into a new image: %.2f (goal at least 0.95; spreads %.1f %%"
                " and %.1f %%); engine x stb_image: %.2f\n",
                BenchMedians::SpeedRatio(base + "engine", base + "libjpeg-turbo"),
                BenchMedians::SpeedRatio(base + "engine-alloc", base + "libjpeg-alloc"),
                BenchMedians::SpreadPercent(base + "engine-alloc"), BenchMedians::SpreadPercent(base + "libjpeg-alloc"),
                BenchMedians::SpeedRatio(base + "engine", base + "stb_image"));
    // Both minima are needed for the ratio, which is libjpeg-turbo's time over the engine's: 60 ms
    // against 50 ms gives 1.20. A decoder that did not run shows as 0.0 ms.
    if (s_jpegMin[JPEG_ENGINE] > 0 && s_jpegMin[JPEG_LIBJPEG] > 0)
        std::printf("least CPU time of one decode: engine %.1f ms, engine-alloc %.1f ms, libjpeg-turbo %.1f ms, "
                    "libjpeg-alloc %.1f ms, stb_image %.1f ms; engine speed x libjpeg-turbo %.2f\n",
                    s_jpegMin[JPEG_ENGINE], s_jpegMin[JPEG_ENGINE_ALLOC], s_jpegMin[JPEG_LIBJPEG],
                    s_jpegMin[JPEG_LIBJPEG_ALLOC], s_jpegMin[JPEG_STB], s_jpegMin[JPEG_LIBJPEG] / s_jpegMin[JPEG_ENGINE]);
    std::printf("libjpeg-turbo and \"engine\" decode into one image made before timing; \"engine-alloc\" (GrImageRead,\n"
                "as image.load), \"libjpeg-alloc\" and stb_image (it takes no output buffer) allocate a new image per\n"
                "decode, freed after it, on the program's heap\n");
    // Decodes the file once more with each library, after all timing is over.
    std::printf("largest channel difference engine vs libjpeg-turbo: %u\n", JpegMaxDiff());
}

// Registers the benchmarks whose results go through s_runName. The names given here are the keys
// of the summaries; the JPEG ones have to keep the prefix that PrintJpegSummary uses.
void RegisterConversions() {
    for (JpegDecoder who : {JPEG_ENGINE, JPEG_ENGINE_ALLOC, JPEG_LIBJPEG, JPEG_LIBJPEG_ALLOC, JPEG_STB})
        Register(std::string("Jpeg/Decode12MP/") + s_jpegNames[who], BM_JpegDecode, who)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
    // Same order as Rgb565Impl, since i is both the name's index and the enum value.
    const char* rgb565[] = {"engine", "swscale", "pixman"};
    for (int i = 0; i < 3; ++i)
        Register(std::string("Convert/RGB565/") + rgb565[i], BM_Rgb565, Rgb565Impl(i))
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.3);
    // The table itself is local, but its strings are literals, so the extension pointers remain
    // valid when the benchmarks run later.
    const struct {
        const char* name;
        const wchar* extension;
        EGrFormat format;
    } reads[] = {
        {"Read/TGA/ARGB8888", u"tga", GR_FORMAT_ARGB_8888}, {"Read/TGA/RGB888", u"tga", GR_FORMAT_RGB_888},
        {"Read/BMP/RGB888", u"bmp", GR_FORMAT_RGB_888},     {"Read/BMP/XRGB8888", u"bmp", GR_FORMAT_XRGB_8888},
        {"Read/DDS/ARGB8888", u"dds", GR_FORMAT_ARGB_8888}, {"Read/DDS/DXT1", u"dds", GR_FORMAT_DXT1},
    };
    for (const auto& r : reads) {
        std::string ext;
        // Subtracting 32 turns a lower-case ASCII letter into its capital: 't' is 116 and 84 is
        // 'T'. It holds for letters only, so an extension with a digit would come out wrong.
        for (const wchar* p = r.extension; *p; ++p)
            ext += char(*p - 32);
        // Has to be stored before the benchmarks run, as BM_ReadFile looks the name up by this
        // pointer for its label.
        s_extensionNames[r.extension] = ext;
        Register(r.name, BM_ReadFile, r.extension, r.format)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.3);
    }
    for (bool engine : {true, false}) {
        Register(engine ? "Convert/DXT1/engine" : "Convert/DXT1/stb_dxt", BM_BltDxt1, engine)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.3);
        Register(engine ? "Mips/2048/engine" : "Mips/2048/stb_image_resize", BM_Mips, engine)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.3);
        Register(engine ? "Palette/512/engine" : "Palette/512/libimagequant", BM_Palette, engine)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.3);
    }
}

}  // namespace

// Declared ahead because main starts it on the script thread.
int RunAll(int argc, char** argv);

// Sets up process-wide state first, the thread count and then the heap, and leaves all the
// benchmark work to RunAll on a second thread.
int main(int argc, char** argv) {
    // libimagequant runs on one thread, as every other contender does (its
    // OpenMP run time read the environment before main, so it is told here).
    if (omp_set_num_threads)
        omp_set_num_threads(1);
    // The heap as the program sets it up at its start: what a script's
    // image.load allocates comes from it. Everything runs on a thread
    // started after it, as the program runs a script.
    MemHeapCreate();
    int result = 1;
    // Captures by reference, which holds because join comes before main reads result and before
    // argc and argv go out of scope.
    std::thread script([&] { result = RunAll(argc, argv); });
    script.join();
    return result;
}

// Registration has to precede Run, and the summaries have to follow it, since they read the
// medians it collects and the maps the benchmarks fill. When Run fails, nothing is summarised and
// the process exits with 1.
int RunAll(int argc, char** argv) {
    RegisterAll();
    RegisterConversions();
    if (!BenchMedians::Run(&argc, argv))
        return 1;
    PrintSummary();
    PrintConversionSummary();
    PrintReadSummary();
    PrintJpegSummary();
    return 0;
}

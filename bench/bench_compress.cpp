// Compression throughput and ratio on a fixed, generated corpus, next to zlib
// (levels 6 and 9) and libdeflate (levels 6 and 9) in the same run. After the
// benchmarks a summary prints every codec as a ratio to zlib level 6.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Services/Compress/CmpApi.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Small deterministic generator (no dependence on the library's random).
struct CGen {
    uint64_t s;
    explicit CGen(uint64_t startValue) : s(startValue) {}
    uint32_t Next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
};

// English-like text: words drawn with a skewed distribution, sentences and
// lines, some repeated phrases (like log files and scripts).
Bytes MakeText(size_t bytes) {
    static const char* words[] = {
        "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be",
        "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have",
        "an", "had", "they", "you", "were", "their", "one", "all", "we", "can", "her", "has",
        "there", "been", "if", "more", "when", "will", "would", "who", "so", "no", "engine",
        "context", "event", "handler", "texture", "material", "archive", "stream", "compressed",
        "window", "script", "function", "return", "value", "module", "device", "buffer", "vertex",
        "shader", "license", "software", "distribution", "permission", "warranty", "conditions"};
    const size_t nwords = sizeof(words) / sizeof(words[0]);
    CGen g(1);
    Bytes out;
    out.reserve(bytes + 64);
    size_t col = 0;
    bool capital = true;
    while (out.size() < bytes) {
        uint32_t r = g.Next();
        size_t i = (size_t(r % 1000) * (r % 1000)) / (1000000 / nwords + 1);   // skewed
        if (i >= nwords)
            i = r % nwords;
        std::string w = words[i];
        if (capital)
            w[0] = char(w[0] - 32);
        capital = false;
        out.insert(out.end(), w.begin(), w.end());
        col += w.size();
        uint32_t p = g.Next() % 100;
        if (p < 8) {
            out.push_back('.');
            capital = true;
        } else if (p < 14) {
            out.push_back(',');
        } else if (p < 15) {
            static const char* phrase = " (see the section on conditions above)";
            out.insert(out.end(), phrase, phrase + std::strlen(phrase));
        }
        if (col > 70) {
            out.push_back('\n');
            col = 0;
        } else {
            out.push_back(' ');
            col++;
        }
    }
    out.resize(bytes);
    return out;
}

// Binary like the engine's data files: vertex records (floats of a smooth
// surface, packed normals, colours), index lists and a table of offsets.
Bytes MakeBinary(size_t bytes) {
    CGen g(2);
    Bytes out;
    out.reserve(bytes + 64);
    auto put = [&](const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        out.insert(out.end(), b, b + n);
    };
    uint32_t part = 0;
    while (out.size() < bytes) {
        uint32_t verts = 500 + g.Next() % 1500;
        uint32_t header[4] = {0x4853454d, part++, verts, 32};
        put(header, sizeof(header));
        for (uint32_t v = 0; v < verts; ++v) {
            float u = float(v % 64) / 64.0f, w = float(v / 64) / 64.0f;
            float pos[3] = {u * 10.0f, w * 10.0f, (u * u - w * w) * 3.0f + float(g.Next() % 16) * 0.001f};
            uint32_t normal = 0x7f7f0000u | (g.Next() & 0x0f0f);
            uint32_t colour = 0xff000000u | ((v * 3) & 0xff) << 8 | (part & 0xff);
            float uv[2] = {u, w};
            put(pos, sizeof(pos));
            put(&normal, 4);
            put(&colour, 4);
            put(uv, sizeof(uv));
            uint32_t pad = 0;
            put(&pad, 4);
        }
        for (uint32_t t = 0; t + 65 < verts; ++t) {
            uint16_t tri[6] = {uint16_t(t), uint16_t(t + 1), uint16_t(t + 64), uint16_t(t + 1),
                               uint16_t(t + 65), uint16_t(t + 64)};
            put(tri, sizeof(tri));
        }
        for (uint32_t k = 0; k < 64; ++k) {
            uint32_t off = uint32_t(out.size()) + k * 48;
            put(&off, 4);
        }
    }
    out.resize(bytes);
    return out;
}

const Bytes& Corpus(int which) {
    static const Bytes text = MakeText(6u << 20);
    static const Bytes binary = MakeBinary(6u << 20);
    return which ? binary : text;
}
const char* CorpusName(int which) { return which ? "binary" : "text"; }

enum ECodec { CODEC_CMP, CODEC_ZLIB6, CODEC_ZLIB9, CODEC_DEFLATE6, CODEC_DEFLATE9, CODECS };
const char* s_codecNames[CODECS] = {"Cmp", "zlib-6", "zlib-9", "libdeflate-6", "libdeflate-9"};

size_t Pack(int codec, const Bytes& src, Bytes* out) {
    switch (codec) {
        case CODEC_CMP: {
            out->resize(src.size());
            uint32_t n = 0;
            CmpCompress(out->data(), &n, src.data(), uint32_t(src.size()), nullptr, 0, 0);
            return n;
        }
        case CODEC_ZLIB6:
        case CODEC_ZLIB9: {
            uLongf n = compressBound(uLong(src.size()));
            out->resize(n);
            compress2(out->data(), &n, src.data(), uLong(src.size()), codec == CODEC_ZLIB6 ? 6 : 9);
            return n;
        }
        default: {
            libdeflate_compressor* c = libdeflate_alloc_compressor(codec == CODEC_DEFLATE6 ? 6 : 9);
            out->resize(libdeflate_zlib_compress_bound(c, src.size()));
            size_t n = libdeflate_zlib_compress(c, src.data(), src.size(), out->data(), out->size());
            libdeflate_free_compressor(c);
            return n;
        }
    }
}

bool Unpack(int codec, const unsigned char* block, size_t blockBytes, unsigned char* out, size_t outBytes) {
    switch (codec) {
        case CODEC_CMP:
            return CmpDecompress(out, uint32_t(outBytes), block, uint32_t(blockBytes), nullptr, 0);
        case CODEC_ZLIB6:
        case CODEC_ZLIB9: {
            uLongf n = uLongf(outBytes);
            return uncompress(out, &n, block, uLong(blockBytes)) == Z_OK && n == outBytes;
        }
        default: {
            static thread_local libdeflate_decompressor* d = libdeflate_alloc_decompressor();
            size_t n = 0;
            return libdeflate_zlib_decompress(d, block, blockBytes, out, outBytes, &n) ==
                       LIBDEFLATE_SUCCESS && n == outBytes;
        }
    }
}

struct CFigures {
    double compressMBs = 0;
    double decompressMBs = 0;
    double ratio = 0;   // compressed / original
};
std::map<std::pair<int, int>, CFigures> s_figures;

void BM_Compress(benchmark::State& state) {
    int which = int(state.range(0)), codec = int(state.range(1));
    const Bytes& src = Corpus(which);
    Bytes out;
    size_t n = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        n = Pack(codec, src, &out);
        benchmark::DoNotOptimize(out.data());
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
    state.counters["ratio"] = double(n) / double(src.size());
    state.SetLabel(std::string(CorpusName(which)) + " " + s_codecNames[codec]);
    CFigures& f = s_figures[{which, codec}];
    f.compressMBs = double(src.size()) * double(state.iterations()) / secs / 1e6;
    f.ratio = double(n) / double(src.size());
}

void BM_Decompress(benchmark::State& state) {
    int which = int(state.range(0)), codec = int(state.range(1));
    const Bytes& src = Corpus(which);
    Bytes packed;
    size_t n = Pack(codec, src, &packed);
    Bytes out(src.size());
    if (!Unpack(codec, packed.data(), n, out.data(), out.size()) || out != src) {
        state.SkipWithError("round trip failed");
        return;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bool ok = Unpack(codec, packed.data(), n, out.data(), out.size());
        benchmark::DoNotOptimize(ok);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
    state.SetLabel(std::string(CorpusName(which)) + " " + s_codecNames[codec]);
    s_figures[{which, codec}].decompressMBs = double(src.size()) * double(state.iterations()) / secs / 1e6;
}

void Args(benchmark::internal::Benchmark* b) {
    for (int which = 0; which < 2; ++which)
        for (int codec = 0; codec < CODECS; ++codec)
            b->Args({which, codec});
}

BENCHMARK(BM_Compress)->Apply(Args)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Decompress)->Apply(Args)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void PrintSummary() {
    std::printf("\nSummary (corpus: %zu bytes text, %zu bytes binary; 'x zlib-6' = figure / zlib-6's)\n",
                Corpus(0).size(), Corpus(1).size());
    std::printf("%-7s %-13s %8s %9s %11s %9s %13s %9s\n", "corpus", "codec", "ratio", "x zlib-6",
                "comp MB/s", "x zlib-6", "decomp MB/s", "x zlib-6");
    for (int which = 0; which < 2; ++which) {
        auto base = s_figures.find({which, CODEC_ZLIB6});
        for (int codec = 0; codec < CODECS; ++codec) {
            auto it = s_figures.find({which, codec});
            if (it == s_figures.end())
                continue;
            const CFigures& f = it->second;
            const CFigures* z = base != s_figures.end() ? &base->second : nullptr;
            auto rel = [](double a, double b) { return b > 0 ? a / b : 0.0; };
            std::printf("%-7s %-13s %8.4f %9.3f %11.1f %9.2f %13.1f %9.2f\n", CorpusName(which),
                        s_codecNames[codec], f.ratio, z ? rel(f.ratio, z->ratio) : 0.0, f.compressMBs,
                        z ? rel(f.compressMBs, z->compressMBs) : 0.0, f.decompressMBs,
                        z ? rel(f.decompressMBs, z->decompressMBs) : 0.0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}

// Compression throughput and ratio on a fixed, generated corpus, next to zlib
// (levels 6 and 9) and libdeflate (levels 6 and 9) in the same run. After the
// benchmarks a summary prints every codec as a ratio to zlib level 6, and our
// decompression speed as a ratio to libdeflate's, from the medians of CPU time
// over the repetitions.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Services/Compress/CmpApi.h"
#include "bench/BenchMedians.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Small deterministic generator (no dependence on the library's random).
struct CGen {
    uint64_t s;
    explicit CGen(uint64_t startValue) : s(startValue) {}
    uint32_t Next() {
        // A linear congruential step that wraps at 64 bits. The low bits of such a generator
        // repeat quickly, so only the upper 31 are returned.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
};

// English-like text: words drawn with a skewed distribution, sentences and
// lines, some repeated phrases (like log files and scripts).
Bytes MakeText(size_t bytes) {
    // Every word has to start with a lower-case ASCII letter, because capitals are made below by
    // subtracting 32.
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
    // The last pass can overshoot by a word, the phrase and a separator, which is less than 64
    // bytes, so the buffer never reallocates.
    out.reserve(bytes + 64);
    size_t col = 0;
    bool capital = true;
    while (out.size() < bytes) {
        uint32_t r = g.Next();
        // Squaring a number from 0 to 999 crowds the draws towards the front of the table. With 74
        // words the divisor is 13514: draws 0 to 116 all give "the", 500 gives word 18, and 999
        // gives 73, the last word.
        size_t i = (size_t(r % 1000) * (r % 1000)) / (1000000 / nwords + 1);   // skewed
        if (i >= nwords)
            i = r % nwords;
        std::string w = words[i];
        if (capital)
            w[0] = char(w[0] - 32);
        capital = false;
        out.insert(out.end(), w.begin(), w.end());
        col += w.size();
        // Of 100 values, 0 to 7 end the sentence, 8 to 13 add a comma and 14 adds the phrase. That
        // leaves 85 with a separator only.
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
        // The line break takes the place of the space, so words stay separated by exactly one
        // character.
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
    // Appends the value's bytes as they lie in memory, so the corpus follows the byte order of the
    // machine.
    auto put = [&](const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        out.insert(out.end(), b, b + n);
    };
    uint32_t part = 0;
    while (out.size() < bytes) {
        uint32_t verts = 500 + g.Next() % 1500;
        // The last word is the size of one vertex record below: 12 bytes of position, 4 of normal,
        // 4 of colour, 8 of uv and 4 of padding make 32. Changing the record means changing it
        // too.
        uint32_t header[4] = {0x4853454d, part++, verts, 32};
        put(header, sizeof(header));
        for (uint32_t v = 0; v < verts; ++v) {
            // Vertices are laid out in rows of 64, so vertex 130 lies in row 2, column 2, and
            // gives u = w = 0.03125.
            float u = float(v % 64) / 64.0f, w = float(v / 64) / 64.0f;
            // The small random term, at most 0.015, keeps the heights from being perfectly
            // regular.
            float pos[3] = {u * 10.0f, w * 10.0f, (u * u - w * w) * 3.0f + float(g.Next() % 16) * 0.001f};
            uint32_t normal = 0x7f7f0000u | (g.Next() & 0x0f0f);
            // The shift binds tighter than the |, so v * 3 lands in the second byte and part in
            // the lowest. The header has already advanced part: vertex 10 of the first mesh gets
            // 0xff001e01.
            uint32_t colour = 0xff000000u | ((v * 3) & 0xff) << 8 | (part & 0xff);
            float uv[2] = {u, w};
            put(pos, sizeof(pos));
            put(&normal, 4);
            put(&colour, 4);
            put(uv, sizeof(uv));
            uint32_t pad = 0;
            put(&pad, 4);
        }
        // The highest index used is t + 65, so the bound keeps it inside the mesh: with 500
        // vertices the last t is 434. Meshes have at most 1999 vertices, which fits 16 bits.
        for (uint32_t t = 0; t + 65 < verts; ++t) {
            uint16_t tri[6] = {uint16_t(t), uint16_t(t + 1), uint16_t(t + 64), uint16_t(t + 1),
                               uint16_t(t + 65), uint16_t(t + 64)};
            put(tri, sizeof(tri));
        }
        for (uint32_t k = 0; k < 64; ++k) {
            // The size is read again after each entry has added 4 bytes, so neighbouring offsets
            // differ by 52, not 48.
            uint32_t off = uint32_t(out.size()) + k * 48;
            put(&off, 4);
        }
    }
    out.resize(bytes);
    return out;
}

// The first call builds both texts, 6291456 bytes each, and later calls return the same objects.
// The benchmarks call it before their timed loop, so generating the data is not measured.
const Bytes& Corpus(int which) {
    static const Bytes text = MakeText(6u << 20);
    static const Bytes binary = MakeBinary(6u << 20);
    return which ? binary : text;
}
const char* CorpusName(int which) { return which ? "binary" : "text"; }

// CODECS is the count that bounds the loops and the name table. The values are also arguments in
// the run names, and Pack and Unpack send any value without a case of its own to libdeflate.
enum ECodec { CODEC_CMP, CODEC_ZLIB6, CODEC_ZLIB9, CODEC_DEFLATE6, CODEC_DEFLATE9, CODECS };
const char* s_codecNames[CODECS] = {"Cmp", "zlib-6", "zlib-9", "libdeflate-6", "libdeflate-9"};

// The peers compress to raw deflate (no zlib header, no Adler-32). Our block
// is not deflate but a format of its own of the same family (LZ77 over a
// 32 KiB window, matches of 3 to 258 bytes, Huffman-coded token blocks with
// their own code tables, a bit stream in 32-bit words); it carries no
// checksum either, so each codec does comparable, not identical, work.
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
            z_stream z{};
            // Negative window bits ask zlib for raw deflate, here with a 32 KiB window. Unpack has
            // to pass the same -15.
            if (deflateInit2(&z, codec == CODEC_ZLIB6 ? 6 : 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                return 0;
            // The bound is taken after the init because it depends on the stream's settings. With
            // that much room a single Z_FINISH call can complete the stream.
            out->resize(deflateBound(&z, uLong(src.size())));
            z.next_in = const_cast<Bytef*>(src.data());
            z.avail_in = uInt(src.size());
            z.next_out = out->data();
            z.avail_out = uInt(out->size());
            const int rc = deflate(&z, Z_FINISH);
            const size_t n = z.total_out;
            deflateEnd(&z);
            // Any other result counts as failure and returns 0, which BM_Decompress then catches
            // in its round trip.
            return rc == Z_STREAM_END ? n : 0;
        }
        default: {
            // Allocated and freed on each call, as zlib's state is above, so both peers pay for
            // their setup inside the timed loop.
            libdeflate_compressor* c = libdeflate_alloc_compressor(codec == CODEC_DEFLATE6 ? 6 : 9);
            out->resize(libdeflate_deflate_compress_bound(c, src.size()));
            size_t n = libdeflate_deflate_compress(c, src.data(), src.size(), out->data(), out->size());
            libdeflate_free_compressor(c);
            return n;
        }
    }
}

// Succeeds only if the block decodes to exactly outBytes, so callers have to know the original
// size.
bool Unpack(int codec, const unsigned char* block, size_t blockBytes, unsigned char* out, size_t outBytes) {
    switch (codec) {
        case CODEC_CMP:
            return CmpDecompress(out, uint32_t(outBytes), block, uint32_t(blockBytes), nullptr, 0);
        case CODEC_ZLIB6:
        case CODEC_ZLIB9: {
            z_stream z{};
            if (inflateInit2(&z, -15) != Z_OK)
                return false;
            z.next_in = const_cast<Bytef*>(block);
            z.avail_in = uInt(blockBytes);
            z.next_out = out;
            z.avail_out = uInt(outBytes);
            const int rc = inflate(&z, Z_FINISH);
            const bool ok = rc == Z_STREAM_END && z.total_out == outBytes;
            inflateEnd(&z);
            return ok;
        }
        default: {
            // Created at a thread's first call and reused after that. BM_Decompress makes that
            // call in its check before the loop, so the allocation is not timed, whereas zlib sets
            // up its state on each call.
            static thread_local libdeflate_decompressor* d = libdeflate_alloc_decompressor();
            size_t n = 0;
            // Given a place for the actual size, libdeflate also reports success for output
            // shorter than the buffer, so the length has to be compared as well.
            return libdeflate_deflate_decompress(d, block, blockBytes, out, outBytes, &n) ==
                       LIBDEFLATE_SUCCESS && n == outBytes;
        }
    }
}

// Builds the key under which the reporter files a run: the text corpus with zlib-6 under
// BM_Compress is "BM_Compress/0/1".
std::string RunName(const char* what, int which, int codec) {
    return std::string(what) + "/" + std::to_string(which) + "/" + std::to_string(codec);
}

void BM_Compress(benchmark::State& state) {
    int which = int(state.range(0)), codec = int(state.range(1));
    const Bytes& src = Corpus(which);
    // Lives outside the loop and is never trimmed to n, so once the first pass has sized it, later
    // passes don't grow it again.
    Bytes out;
    size_t n = 0;
    for (auto _ : state) {
        n = Pack(codec, src, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
    // Packed size over original size, so smaller is better: 2 MB from 6 MB gives 0.3333.
    state.counters["ratio"] = double(n) / double(src.size());
    state.SetLabel(std::string(CorpusName(which)) + " " + s_codecNames[codec]);
}

void BM_Decompress(benchmark::State& state) {
    int which = int(state.range(0)), codec = int(state.range(1));
    const Bytes& src = Corpus(which);
    Bytes packed;
    size_t n = Pack(codec, src, &packed);
    Bytes out(src.size());
    // Proves the round trip once before timing, so the loop needs no comparison of its own. The
    // reporter ignores runs that end in an error, so a failing codec gets no decompression median.
    if (!Unpack(codec, packed.data(), n, out.data(), out.size()) || out != src) {
        state.SkipWithError("round trip failed");
        return;
    }
    for (auto _ : state) {
        bool ok = Unpack(codec, packed.data(), n, out.data(), out.size());
        benchmark::DoNotOptimize(ok);
    }
    // Counts the decompressed bytes, not the packed ones, so codecs with different ratios stay
    // comparable.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
    state.SetLabel(std::string(CorpusName(which)) + " " + s_codecNames[codec]);
}

void Args(benchmark::internal::Benchmark* b) {
    for (int which = 0; which < 2; ++which)
        for (int codec = 0; codec < CODECS; ++codec)
            b->Args({which, codec});
}

BENCHMARK(BM_Compress)->Apply(Args)->Unit(benchmark::kMillisecond)->MinTime(0.3);
// The unit only changes the console table: the reporter divides it out again, so the medians are
// in seconds.
BENCHMARK(BM_Decompress)->Apply(Args)->Unit(benchmark::kMillisecond)->MinTime(0.3);

// MB/s from the median CPU time of a run, 0 where it did not run.
double MBs(const std::string& run, size_t bytes) {
    const BenchMedians::CMedian* m = BenchMedians::Find(run);
    // Megabytes are decimal: 6291456 bytes in 0.05 s give 125.8 MB/s.
    return m && m->cpuSeconds > 0 ? double(bytes) / m->cpuSeconds / 1e6 : 0.0;
}

void PrintSummary() {
    std::printf("\nSummary from the medians of CPU time (corpus: %zu bytes text, %zu bytes binary; the peers\n"
                "write raw deflate, Cmp its own block format (LZ77 + Huffman like deflate, but not deflate: its\n"
                "own token blocks, code tables and bit packing, so the figures compare like work, not the same\n"
                "format); 'x zlib-6' = figure / zlib-6's in this run; 'cv' = spread of the CPU time over the\n"
                "repetitions, stddev / mean)\n",
                Corpus(0).size(), Corpus(1).size());
    std::printf("%-7s %-13s %8s %9s %11s %9s %7s %13s %9s %7s\n", "corpus", "codec", "ratio", "x zlib-6",
                "comp MB/s", "x zlib-6", "cv", "decomp MB/s", "x zlib-6", "cv");
    // A missing zlib-6 run leaves a baseline of 0, which prints as 0 instead of dividing by it.
    auto rel = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    for (int which = 0; which < 2; ++which) {
        const size_t bytes = Corpus(which).size();
        // The baseline is fetched once per corpus, before the rows that are divided by it. In the
        // ratio column a figure below 1 means smaller output than zlib-6; in the speed columns a
        // figure above 1 means faster.
        const BenchMedians::CMedian* zc = BenchMedians::Find(RunName("BM_Compress", which, CODEC_ZLIB6));
        const double zRatio = zc && zc->counters.count("ratio") ? zc->counters.at("ratio") : 0.0;
        const double zComp = MBs(RunName("BM_Compress", which, CODEC_ZLIB6), bytes);
        const double zDecomp = MBs(RunName("BM_Decompress", which, CODEC_ZLIB6), bytes);
        for (int codec = 0; codec < CODECS; ++codec) {
            const BenchMedians::CMedian* c = BenchMedians::Find(RunName("BM_Compress", which, codec));
            const double ratio = c && c->counters.count("ratio") ? c->counters.at("ratio") : 0.0;
            const double comp = MBs(RunName("BM_Compress", which, codec), bytes);
            const double decomp = MBs(RunName("BM_Decompress", which, codec), bytes);
            // A row is dropped only when both runs are missing, as when a filter left the codec
            // out. If just one ran, the other's columns show 0.
            if (comp == 0 && decomp == 0)
                continue;
            std::printf("%-7s %-13s %8.4f %9.3f %11.1f %9.2f %6.1f%% %13.1f %9.2f %6.1f%%\n", CorpusName(which),
                        s_codecNames[codec], ratio, rel(ratio, zRatio), comp, rel(comp, zComp),
                        BenchMedians::SpreadPercent(RunName("BM_Compress", which, codec)), decomp,
                        rel(decomp, zDecomp), BenchMedians::SpreadPercent(RunName("BM_Decompress", which, codec)));
        }
    }
    // The decompression goal: our decoder against libdeflate's on the same data.
    std::printf("\nDecompression speed, Cmp / libdeflate-6 (medians of CPU time; 1.00 = parity):");
    // SpeedRatio divides the second run's time by the first's: 20 ms for Cmp against 30 ms for
    // libdeflate prints 1.50. It prints 0.00 if either run is missing.
    for (int which = 0; which < 2; ++which)
        std::printf(" %s %.2f", CorpusName(which),
                    BenchMedians::SpeedRatio(RunName("BM_Decompress", which, CODEC_CMP),
                                             RunName("BM_Decompress", which, CODEC_DEFLATE6)));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Fills the medians that PrintSummary reads; a bad argument ends the program before anything
    // is measured.
    if (!BenchMedians::Run(&argc, argv))
        return 1;
    PrintSummary();
    return 0;
}

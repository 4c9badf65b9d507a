// XML: parsing a generated 20 MB document into nodes, next to pugixml's DOM
// parse of the same bytes in the same run; reading the same tree from the
// binary form; writing both forms. After the benchmarks a summary prints the
// parse as a ratio to pugixml.
//
// Both parsers build trees of many times the document's size. On a virtual
// machine the first touch of fresh pages costs more than the parse itself,
// and whether freed memory goes back to the system depends on the C
// library's history; the heap is therefore kept in the process (no trimming,
// no separate mappings), so that both are measured on a warm heap.
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "Services/Xml/Xml.h"

namespace {

// Small deterministic generator.
struct CGen {
    uint64_t s;
    explicit CGen(uint64_t startValue) : s(startValue) {}
    uint32_t Next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
};

// Settings- and curve-like data: nested groups of elements with a few
// numeric and word attributes, some text (a little of it beyond ASCII, with
// entities), comments, indented as editors write it.
const std::string& Document() {
    static std::string text;
    if (!text.empty())
        return text;
    static const char* const words[] = {"linear", "spline", "step", "camera", "light", "mesh",
                                        "Gr\xC3\xBC\xC3\x9F" "e", "caf\xC3\xA9", "a &amp; b", "&lt;tag&gt;"};
    CGen gen(7);
    text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scene version=\"2\">\n";
    char line[256];
    for (int group = 0; text.size() < 20u * 1024 * 1024; ++group) {
        std::snprintf(line, sizeof line, "    <group id=\"%d\" name=\"%s\">\n", group, words[gen.Next() % 6]);
        text += line;
        if (group % 16 == 0)
            text += "        <!-- generated group -->\n";
        for (int i = 0; i < 12; ++i) {
            uint32_t r = gen.Next();
            std::snprintf(line, sizeof line, "        <curve name=\"c%d\" type=\"%s\" modifier=\"%u\">\n", i,
                          words[r % 3], r % 4);
            text += line;
            for (int k = 0; k < 4; ++k) {
                std::snprintf(line, sizeof line, "            <key t=\"%.3f\" v=\"%.5f\" id=\"%u\"/>\n",
                              k * 0.25, (gen.Next() % 100000) / 777.0, gen.Next() % 1000);
                text += line;
            }
            std::snprintf(line, sizeof line, "            <note>%s %u</note>\n", words[gen.Next() % 10],
                          gen.Next());
            text += line;
            text += "        </curve>\n";
        }
        text += "    </group>\n";
    }
    text += "</scene>\n";
    return text;
}

const TArray<byte>& Binary() {
    static TArray<byte> binary;
    if (!binary.Count()) {
        const std::string& text = Document();
        IXml::CXmlNode* root = XmlLoadMemory(u32(text.size()), text.data());
        root->WriteBinary(&binary);
        XmlNodeFree(root);
    }
    return binary;
}

void BM_XmlParseText(benchmark::State& state) {
    const std::string& text = Document();
    for (auto _ : state) {
        IXml::CXmlNode* root = XmlLoadMemory(u32(text.size()), text.data());
        if (!root)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
        XmlNodeFree(root);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_XmlParseText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PugixmlParse(benchmark::State& state) {
    const std::string& text = Document();
    for (auto _ : state) {
        pugi::xml_document doc;
        pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size());
        if (!result)
            state.SkipWithError("pugixml parse failed");
        benchmark::DoNotOptimize(doc.first_child());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_PugixmlParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XmlReadBinary(benchmark::State& state) {
    const TArray<byte>& binary = Binary();
    for (auto _ : state) {
        IXml::CXmlNode* root = XmlLoadMemory(binary.Count(), binary.Ptr());
        if (!root)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(root);
        XmlNodeFree(root);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(binary.Count()));
    state.counters["text_bytes_per_s"] =
        benchmark::Counter(double(Document().size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_XmlReadBinary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XmlWrite(benchmark::State& state) {
    const std::string& text = Document();
    IXml::CXmlNode* root = XmlLoadMemory(u32(text.size()), text.data());
    bool binary = state.range(0);
    for (auto _ : state) {
        TArray<byte> out;
        if (binary)
            root->WriteBinary(&out);
        else
            root->WriteText(&out);
        benchmark::DoNotOptimize(out.Ptr());
    }
    state.SetLabel(binary ? "bxml" : "text");
    XmlNodeFree(root);
}
BENCHMARK(BM_XmlWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Best of a few runs of each parse, as a ratio.
template <typename F>
double BestSeconds(F parse) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        parse();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = s < best ? s : best;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The document, its binary form and one parse of each kind before any
    // timing: the heap is warm for every benchmark alike.
    const std::string& document = Document();
    XmlNodeFree(XmlLoadMemory(u32(document.size()), document.data()));
    XmlNodeFree(XmlLoadMemory(Binary().Count(), Binary().Ptr()));
    {
        pugi::xml_document doc;
        doc.load_buffer(document.data(), document.size());
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const std::string& text = Document();
    double ours = BestSeconds([&] { XmlNodeFree(XmlLoadMemory(u32(text.size()), text.data())); });
    double pugi = BestSeconds([&] {
        pugi::xml_document doc;
        doc.load_buffer(text.data(), text.size());
    });
    const TArray<byte>& binary = Binary();
    double bxml = BestSeconds([&] { XmlNodeFree(XmlLoadMemory(binary.Count(), binary.Ptr())); });
    std::printf("summary: %.1f MB text; parse %.1f ms, pugixml %.1f ms (pugixml/ours %.2f); "
                "bxml %.1f MB read in %.1f ms\n",
                text.size() / 1e6, ours * 1e3, pugi * 1e3, pugi / ours, binary.Count() / 1e6, bxml * 1e3);
    return 0;
}

// XML: parsing a generated 20 MB document into nodes, next to pugixml's DOM
// parse of the same bytes in the same run; reading the same tree from the
// binary form; writing both forms; what our reader does that pugixml does
// not (every byte checked as UTF-8, text widened to UTF-16) measured alone
// over the whole document; and setting many attributes on one element.
// After the benchmarks a summary prints ratios of the medians of CPU time.
//
// The binary read and the text parse are timed alike: the bytes already in
// memory, XmlLoadMemory building the same tree in an arena of the same
// block size, the tree freed inside the loop. The forms differ in one way
// the summary says: the binary form stores each distinct string once and
// its tree shares those units between the nodes that name them, while the
// text tree holds a copy of every value it reads.
//
// Both parsers build trees of many times the document's size. On a virtual
// machine the first touch of fresh pages costs more than the parse itself.
// The heap is the program's own, set up as the program sets it up at start
// (MemHeapCreate: freed large blocks stay with the process), so every timed
// parse is what a script's repeated xml.load of the document pays: a new
// tree per call, freed after it. The first parse in the process, on pages
// never touched before (what a script's first load pays), is timed once
// before the benchmarks and printed beside the medians, with the resident
// memory the kept blocks cost. Run with MALLOC_MMAP_THRESHOLD_=131072
// MALLOC_TRIM_THRESHOLD_=131072 in the environment to see the C library's
// own defaults instead (the environment wins over the program's settings).
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Core/Basics/Mem.h"
#include "Core/Basics/StrFmt.h"
#include "Services/Xml/Xml.h"
#include "Services/Xml/XmlUtf8.h"
#include "bench/BenchMedians.h"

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
BENCHMARK(BM_XmlParseText)->Unit(benchmark::kMillisecond);
// Four threads parsing at once, each its own tree: every thread allocates
// from the one heap the program sets up (MALLOC_ARENA_MAX=8 in the
// environment gives each its own again, for comparison). Wall time per parse
// of each thread; beside the single parse it shows what the shared heap's
// lock costs them.
BENCHMARK(BM_XmlParseText)->Name("BM_XmlParseTextTogether")->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_PugixmlParse)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_XmlReadBinary)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_XmlWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The extra work, over every byte of the document (more than the reader
// converts: it skips markup): UTF-8 checked and decoded to UTF-16 by the
// general decoder, unit by unit (0: what text beyond plain ASCII costs),
// and only widened without checks (1: the floor of UTF-16 strings, what
// plain runs cost the reader).
void BM_XmlTextToUtf16(benchmark::State& state) {
    const std::string& text = Document();
    std::vector<wchar> out(text.size() + 1);
    bool check = state.range(0) == 0;
    for (auto _ : state) {
        const byte* src = reinterpret_cast<const byte*>(text.data());
        if (check) {
            i64 units = XmlUtf8Decode(out.data(), src, u32(text.size()), nullptr);
            benchmark::DoNotOptimize(units);
        } else {
            for (size_t i = 0; i < text.size(); ++i)
                out[i] = src[i];
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(check ? "UTF-8 checked and decoded" : "widened only");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_XmlTextToUtf16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// n attributes set one by one on one element (then freed).
void BM_XmlAttributeSet(benchmark::State& state) {
    u32 n = u32(state.range(0));
    std::vector<std::u16string> names(n);
    for (u32 i = 0; i < n; ++i) {
        wchar name[32];
        StrPrintf(name, 32, u"attribute%u", i);
        names[i] = name;
    }
    for (auto _ : state) {
        IXml::CXmlNode* node = XmlNodeCreate();
        for (u32 i = 0; i < n; ++i)
            node->SetAttributeText(names[i].c_str(), u"1");
        XmlNodeFree(node);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_XmlAttributeSet)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

double CpuMs() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return 1e3 * double(t.tv_sec) + double(t.tv_nsec) / 1e6;
}

// Resident memory now, in MB (from /proc/self/statm).
double ResidentMb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

// The first parse in the process (on fresh pages), and resident memory
// before it, after it and after the tree was freed.
double s_firstParseMs = 0, s_residentBefore = 0, s_residentTree = 0, s_residentFreed = 0;

double Ms(const char* name) {
    const BenchMedians::CMedian* m = BenchMedians::Find(name);
    return m ? m->cpuSeconds * 1e3 : 0;
}

void PrintSummary() {
    const std::string& text = Document();
    double ours = Ms("BM_XmlParseText"), pugi = Ms("BM_PugixmlParse");
    double decode = Ms("BM_XmlTextToUtf16/0"), widen = Ms("BM_XmlTextToUtf16/1");
    std::printf("\nsummary (medians of CPU time): %.1f MB text; parse %.1f ms, pugixml %.1f ms: %.2fx pugixml's speed\n",
                text.size() / 1e6, ours, pugi, ours > 0 ? pugi / ours : 0.0);
    std::printf("  extra work over the whole document: UTF-8 checked and decoded unit by unit %.1f ms "
                "(%.0f%% of our parse); widened to UTF-16 only %.1f ms (%.0f%% of pugixml's parse)\n",
                decode, ours > 0 ? 100 * decode / ours : 0.0, widen, pugi > 0 ? 100 * widen / pugi : 0.0);
    double binary = Ms("BM_XmlReadBinary");
    std::printf("  bxml %.1f MB read in %.1f ms; written text %.1f ms, bxml %.1f ms\n", Binary().Count() / 1e6, binary,
                Ms("BM_XmlWrite/0"), Ms("BM_XmlWrite/1"));
    double load[3] = {};
    if (getloadavg(load, 3) < 1)
        load[0] = -1;
    std::printf("  the same tree from bxml and from text: %.2fx the text parse's speed (spread %.1f%% and %.1f%%; "
                "load %.1f); both from bytes in memory into an arena tree freed in the loop; the bxml tree shares "
                "each stored string between its nodes, the text tree copies every value\n",
                binary > 0 ? ours / binary : 0.0, BenchMedians::SpreadPercent("BM_XmlReadBinary"),
                BenchMedians::SpreadPercent("BM_XmlParseText"), load[0]);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("  program heap (%s): first parse in the process %.1f ms (fresh pages), repeated parse %.1f ms "
                "(median) = %.2fx; resident %.0f MB before, %.0f MB with the tree, %.0f MB after it was freed, "
                "peak %.0f MB\n",
                std::getenv("MALLOC_MMAP_THRESHOLD_") ? "the environment's C library settings" : "as the program sets it",
                s_firstParseMs, ours, ours > 0 ? s_firstParseMs / ours : 0.0, s_residentBefore, s_residentTree,
                s_residentFreed, usage.ru_maxrss / 1e3);
    std::printf("  attributes set on one element: 1,000 in %.2f ms, 10,000 in %.2f ms, 100,000 in %.2f ms\n",
                Ms("BM_XmlAttributeSet/1000"), Ms("BM_XmlAttributeSet/10000"), Ms("BM_XmlAttributeSet/100000"));
}

}  // namespace

int RunAll(int argc, char** argv);

// The heap as the program sets it up at its start, then everything on a
// thread started after it, as the program runs a script.
int main(int argc, char** argv) {
    MemHeapCreate();
    int result = 1;
    std::thread script([&] { result = RunAll(argc, argv); });
    script.join();
    return result;
}

int RunAll(int argc, char** argv) {
    // The document, its binary form and one parse of each kind before any
    // timing; the first parse is timed on its own (a script's first load).
    const std::string& document = Document();
    s_residentBefore = ResidentMb();
    const double start = CpuMs();
    IXml::CXmlNode* first = XmlLoadMemory(u32(document.size()), document.data());
    s_firstParseMs = CpuMs() - start;
    s_residentTree = ResidentMb();
    XmlNodeFree(first);
    s_residentFreed = ResidentMb();
    XmlNodeFree(XmlLoadMemory(Binary().Count(), Binary().Ptr()));
    {
        pugi::xml_document doc;
        doc.load_buffer(document.data(), document.size());
    }
    if (!BenchMedians::Run(&argc, argv))
        return 1;
    PrintSummary();
    return 0;
}

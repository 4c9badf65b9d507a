// The archive store's costs: CRC-32 against zlib's and libdeflate's crc32 in
// the same run, and streams written and read through the file layer (small
// and large; writes commit as they go, reads go to disk, check the CRC and
// decompress).
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "Core/Basics/Str.h"
#include "Core/Common/FileAsync.h"
#include "Core/Common/Platform.h"
#include "Services/Crc/Crc.h"
#include "Services/File/FileArchive.h"
#include "bench/BenchMedians.h"

namespace {

// The values are the benchmark's first argument, the positions in CRC_NAMES and the digits in the
// run names that PrintSummary looks up, so all of these have to change together.
enum ECrcImpl { CRC_ZX = 0, CRC_ZLIB = 1, CRC_LIBDEFLATE = 2 };
const char* const CRC_NAMES[] = {"zx", "zlib", "libdeflate"};
// Has to list the sizes registered for BM_Crc32 below; PrintSummary skips a size for which it
// finds no median.
const int CRC_SIZES[] = {64, 4096, 1 << 20};

// Grows one shared buffer and refills it from the same seed, so a shorter request sees the same
// leading bytes before and after. Growing may move the data, so a pointer into it holds only until
// a larger request.
const std::vector<byte>& Random(size_t n) {
    static std::vector<byte> data;
    if (data.size() < n) {
        std::mt19937 rng(1);
        data.resize(n);
        for (auto& b : data)
            b = byte(rng());
    }
    return data;
}

void BM_Crc32(benchmark::State& state) {
    auto impl = ECrcImpl(state.range(0));
    size_t n = size_t(state.range(1));
    const byte* p = Random(n).data();
    u32 crc = 0;
    // Each result is the starting value of the next call. That chains the iterations, so the
    // compiler can't drop any of them, and one DoNotOptimize after the loop is enough.
    for (auto _ : state) {
        switch (impl) {
        case CRC_ZX:
            crc = CrcUpdate32(crc, p, n);
            break;
        case CRC_ZLIB:
            crc = u32(crc32(crc, p, uInt(n)));
            break;
        case CRC_LIBDEFLATE:
            crc = libdeflate_crc32(crc, p, n);
            break;
        }
    }
    benchmark::DoNotOptimize(crc);
    state.SetBytesProcessed(i64(state.iterations()) * i64(n));
    state.SetLabel(CRC_NAMES[impl]);
}
BENCHMARK(BM_Crc32)->ArgsProduct({{CRC_ZX, CRC_ZLIB, CRC_LIBDEFLATE}, {64, 4096, 1 << 20}})->MinTime(0.2);

// Stream content that compresses about as well as typical engine files.
std::vector<byte> Content(size_t n, u32 start) {
    // About three bytes in four follow a repeating 17-character phrase and the rest are random.
    // The seed fixes the content, so each repetition gets the same bytes.
    std::mt19937 rng(start);
    std::vector<byte> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = rng() % 4 ? byte("vertex normal uv "[i % 17]) : byte(rng());
    return v;
}

std::string ArchivePath() {
    // Prefers the memory-backed directory, which keeps a disk's speed out of the figures. The
    // process id keeps parallel runs apart.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return base + "/zx-bench-archive-" + std::to_string(getpid()) + ".zxa";
}

HArchive OpenArchive() {
    // A static initializer runs once, however many benchmarks and repetitions open an archive.
    static bool started = [] {
        PlatformInit();
        FileAsyncStartup();
        return true;
    }();
    (void)started;
    std::string path = ArchivePath();
    // Widens byte by byte, which is right only because the path is plain ASCII.
    std::u16string wide(path.begin(), path.end());
    return FileArchiveOpenPath(wide.c_str(), 0, FILE_OPEN_READ | FILE_OPEN_WRITE, nullptr, nullptr);
}

void CloseArchive(HArchive a) {
    HandleClose(a);
    // Waits until no file is open before removing the archive, but gives up after 10000 sleeps of
    // 1 ms, about ten seconds.
    for (int i = 0; i < 10000 && FileAsyncGetOpenCount(); ++i)
        usleep(1000);
    std::remove(ArchivePath().c_str());
}

void BM_StreamWrite(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    HArchive a = OpenArchive();
    std::vector<byte> data = Content(n, 2);
    u32 id = 1;
    for (auto _ : state) {
        // The ids run through 2 to 256, then 1, and repeat, so after 256 iterations the streams
        // written replace existing ones.
        HFile f = FileArchiveOpen(a, id++ % 256 + 1, 0, FILE_OPEN_WRITE, nullptr);
        FileWrite(f, data.data(), u32(data.size()));
        HandleClose(f);
    }
    FileArchiveWaitIdle(a, 60000);  // the last commits count too
    state.counters["streams/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(i64(state.iterations()) * i64(n));
    CloseArchive(a);
}
BENCHMARK(BM_StreamWrite)->Arg(256)->Arg(1 << 20)->UseRealTime()->MinTime(0.3);

void BM_StreamRead(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    HArchive a = OpenArchive();
    // Stores 64 streams, each with its own content, under the ids 1 to 64 that the timed loop
    // cycles through.
    for (u32 id = 1; id <= 64; ++id) {
        std::vector<byte> data = Content(n, id);
        HFile f = FileArchiveOpen(a, id, 0, FILE_OPEN_WRITE, nullptr);
        FileWrite(f, data.data(), u32(data.size()));
        HandleClose(f);
    }
    // Lets the writes settle first, so the timed loop doesn't compete with them.
    FileArchiveWaitIdle(a, 60000);
    u32 id = 0;
    for (auto _ : state) {
        // A fresh entry every time: read from disk, CRC, decompress.
        HFile f = FileArchiveOpen(a, id++ % 64 + 1, 0, FILE_OPEN_READ, nullptr);
        u32 bytes = 0;
        const void* p = FileLock(f, &bytes);
        benchmark::DoNotOptimize(p);
        FileUnlock(f, p);
        HandleClose(f);
    }
    // A rate counter is divided by the elapsed time, which is wall time here because of
    // UseRealTime.
    state.counters["streams/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(i64(state.iterations()) * i64(n));
    CloseArchive(a);
}
BENCHMARK(BM_StreamRead)->Arg(256)->Arg(1 << 20)->UseRealTime()->MinTime(0.3);

void PrintSummary() {
    std::printf("\nCRC-32 throughput (median of CPU time):\n");
    for (int size : CRC_SIZES) {
        // Has to match the reporter's key, the function name and its arguments. The ratios below
        // divide the other library's time by ours: 1 ms for zx against 3 ms for zlib prints 3.00x.
        std::string zx = "BM_Crc32/0/" + std::to_string(size);
        const BenchMedians::CMedian* m = BenchMedians::Find(zx);
        if (!m)
            continue;
        double gbs = m->counters.count("bytes_per_second") ? m->counters.at("bytes_per_second") / 1e9 : 0;
        std::printf("  %7d bytes: zx %.2f GB/s, %.2fx zlib, %.2fx libdeflate\n", size, gbs,
                    BenchMedians::SpeedRatio(zx, "BM_Crc32/1/" + std::to_string(size)),
                    BenchMedians::SpeedRatio(zx, "BM_Crc32/2/" + std::to_string(size)));
    }
    std::printf("Archive streams per second (median, real time):\n");
    for (const char* name : {"BM_StreamWrite/256", "BM_StreamWrite/1048576",
                             "BM_StreamRead/256", "BM_StreamRead/1048576"}) {
        const BenchMedians::CMedian* m = BenchMedians::Find(name);
        if (m && m->counters.count("streams/s"))
            std::printf("  %-34s %10.0f\n", name, m->counters.at("streams/s"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The medians exist only after this returns, so the summary has to follow it.
    if (!BenchMedians::Run(&argc, argv))
        return 1;
    PrintSummary();
    PlatformShutdown();
    return 0;
}

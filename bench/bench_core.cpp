// Core library benchmarks.
//
// Hash tables: insert and look up 1e6 keys in THash and, in the same
// iteration, in std::unordered_map over the same keys. Counters report the
// time of each per key and ratio = THash time / std::unordered_map time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Core/Collections/Hash.h"

namespace {

constexpr u32 KEYS = 1000000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

using StrKey = THashKeyStrCmp<char>;
using StrKeyI = THashKeyStrCmpI<char>;

template <typename P>
struct CStrEntry : THashKeyStrPtr<char, P> {
    CHashLink m_link;
};

struct CValEntry : THashKeyVal<> {
    CHashLink m_link;
};

// Path-like keys, and a shuffled lookup order over separate copies of them.
struct StrKeys {
    std::vector<std::string> keys;
    std::vector<std::string> probes;
    StrKeys() {
        char text[64];
        std::mt19937 rng(1622);
        keys.reserve(KEYS);
        for (u32 i = 0; i < KEYS; ++i) {
            std::snprintf(text, sizeof text, "Data/Textures/Set%u/Tile_%08x.tga", i % 97, unsigned(rng()));
            keys.emplace_back(text);
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        probes = keys;
        std::shuffle(probes.begin(), probes.end(), rng);
    }
};

struct ValKeys {
    std::vector<u32> keys;
    std::vector<u32> probes;
    ValKeys() {
        std::mt19937 rng(1622);
        keys.reserve(KEYS);
        for (u32 i = 0; i < KEYS; ++i)
            keys.push_back(i * 2654435761u);   // distinct, spread over 32 bits
        probes = keys;
        std::shuffle(probes.begin(), probes.end(), rng);
    }
};

const StrKeys& GetStrKeys() {
    static StrKeys s;
    return s;
}

const ValKeys& GetValKeys() {
    static ValKeys s;
    return s;
}

void Report(benchmark::State& state, double ours, double theirs, u64 keys) {
    double n = double(keys) * double(state.iterations());
    state.counters["THash_ns"] = ours * 1e9 / n;
    state.counters["std_ns"] = theirs * 1e9 / n;
    state.counters["ratio"] = ours / theirs;
}

template <typename P>
void BenchStr(benchmark::State& state, bool lookup, u32 slotLimit) {
    const StrKeys& k = GetStrKeys();
    u32 n = u32(k.keys.size());
    std::vector<CStrEntry<P>> entries(n);
    for (u32 i = 0; i < n; ++i)
        entries[i].SetString(k.keys[i].c_str());

    double ours = 0, theirs = 0;
    for (auto _ : state) {
        THash<CStrEntry<P>, P> table;
        table.SetSlotLimit(slotLimit);
        table.Init(LIST_LINK_OFFSET(CStrEntry<P>, m_link), 0);
        std::unordered_map<std::string_view, CStrEntry<P>*> map;

        auto t0 = Clock::now();
        for (u32 i = 0; i < n; ++i)
            table.Insert(&entries[i], entries[i].GetHash());
        auto t1 = Clock::now();
        for (u32 i = 0; i < n; ++i)
            map.emplace(k.keys[i], &entries[i]);
        auto t2 = Clock::now();
        if (!lookup) {
            ours += Seconds(t0, t1);
            theirs += Seconds(t1, t2);
            continue;
        }

        u64 found = 0;
        t0 = Clock::now();
        for (const std::string& probe : k.probes)
            found += table.Find(THashKeyStrPtr<char, P>(probe.c_str())) != nullptr;
        t1 = Clock::now();
        for (const std::string& probe : k.probes)
            found += map.find(probe) != map.end();
        t2 = Clock::now();
        if (found != 2ull * n)
            state.SkipWithError("lookup missed a key");
        ours += Seconds(t0, t1);
        theirs += Seconds(t1, t2);
    }
    Report(state, ours, theirs, n);
}

void BenchVal(benchmark::State& state, bool lookup, u32 slotLimit) {
    const ValKeys& k = GetValKeys();
    u32 n = u32(k.keys.size());
    std::vector<CValEntry> entries(n);
    for (u32 i = 0; i < n; ++i)
        entries[i].SetValue(k.keys[i]);

    double ours = 0, theirs = 0;
    for (auto _ : state) {
        THash<CValEntry, THashKeyVal<>> table;
        table.SetSlotLimit(slotLimit);
        table.Init(LIST_LINK_OFFSET(CValEntry, m_link), 0);
        std::unordered_map<u32, CValEntry*> map;

        auto t0 = Clock::now();
        for (u32 i = 0; i < n; ++i)
            table.Insert(&entries[i], entries[i].GetHash());
        auto t1 = Clock::now();
        for (u32 i = 0; i < n; ++i)
            map.emplace(k.keys[i], &entries[i]);
        auto t2 = Clock::now();
        if (!lookup) {
            ours += Seconds(t0, t1);
            theirs += Seconds(t1, t2);
            continue;
        }

        u64 found = 0;
        t0 = Clock::now();
        for (u32 probe : k.probes)
            found += table.Find(THashKeyVal<>(probe)) != nullptr;
        t1 = Clock::now();
        for (u32 probe : k.probes)
            found += map.find(probe) != map.end();
        t2 = Clock::now();
        if (found != 2ull * n)
            state.SkipWithError("lookup missed a key");
        ours += Seconds(t0, t1);
        theirs += Seconds(t1, t2);
    }
    Report(state, ours, theirs, n);
}

// The default limit of 1024 slots leaves chains of about 1000 entries at 1e6
// keys; a table meant to hold that many raises its limit.
constexpr u32 BIG_LIMIT = 1u << 20;

void BM_HashStrInsert(benchmark::State& s) { BenchStr<StrKey>(s, false, BIG_LIMIT); }
void BM_HashStrLookup(benchmark::State& s) { BenchStr<StrKey>(s, true, BIG_LIMIT); }
void BM_HashStrILookup(benchmark::State& s) { BenchStr<StrKeyI>(s, true, BIG_LIMIT); }
void BM_HashValInsert(benchmark::State& s) { BenchVal(s, false, BIG_LIMIT); }
void BM_HashValLookup(benchmark::State& s) { BenchVal(s, true, BIG_LIMIT); }

}  // namespace

BENCHMARK(BM_HashStrInsert)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashStrLookup)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashStrILookup)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashValInsert)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashValLookup)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Worker pool 0: posted callbacks.
//
// BM_PoolCallbacks4Threads: four outside threads each post 100,000 callbacks
// with ThreadQueueCallback; an iteration ends when every one has run on the
// workers. callbacks_per_s is the throughput.
// BM_PoolCallbackLatency: one callback posted, the poster spins until it has
// run; the time per iteration is the round trip of one posted callback.
#include <atomic>
#include <thread>

#include "Core/Basics/Error.h"
#include "Core/Common/Platform.h"
#include "Core/Common/ThreadPool.h"

namespace {

std::atomic<u64> s_poolRuns{0};

void PoolCount(void*) { s_poolRuns.fetch_add(1, std::memory_order_relaxed); }

void StartPools() {
    static bool started = [] {
        ErrorStartup();
        PlatformInit();
        PlatformStartAsync();
        return true;
    }();
    (void)started;
}

void BM_PoolCallbacks4Threads(benchmark::State& state) {
    StartPools();
    constexpr u32 POSTERS = 4;
    constexpr u32 PER_POSTER = 100000;
    for (auto _ : state) {
        u64 target = s_poolRuns.load() + u64(POSTERS) * PER_POSTER;
        std::thread posters[POSTERS];
        for (auto& t : posters)
            t = std::thread([] {
                for (u32 i = 0; i < PER_POSTER; ++i)
                    ThreadQueueCallback(PoolCount, nullptr);
            });
        for (auto& t : posters)
            t.join();
        while (s_poolRuns.load() < target)
            std::this_thread::yield();
    }
    state.counters["callbacks_per_s"] =
        benchmark::Counter(double(state.iterations()) * POSTERS * PER_POSTER, benchmark::Counter::kIsRate);
    state.counters["workers"] = double(ThreadGetWorkerCount());
}

void BM_PoolCallbackLatency(benchmark::State& state) {
    StartPools();
    for (auto _ : state) {
        u64 before = s_poolRuns.load();
        ThreadQueueCallback(PoolCount, nullptr);
        while (s_poolRuns.load() == before) {
        }
    }
}

}  // namespace

BENCHMARK(BM_PoolCallbacks4Threads)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoolCallbackLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();

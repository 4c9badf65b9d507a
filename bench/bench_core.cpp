// Core library benchmarks.
//
// Hash tables: insert and look up 1e6 keys in THash and in std::unordered_map
// over the same keys, each as its own benchmark with repetitions; a summary
// prints the ratios of the medians of CPU time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Core/Basics/Mem.h"
#include "Core/Collections/Hash.h"
#include "bench/BenchMedians.h"

namespace {

constexpr u32 KEYS = 1000000;

using StrKey = THashKeyStrCmp<char>;
using StrKeyI = THashKeyStrCmpI<char>;

template <typename P>
struct CStrEntry : THashKeyStrPtr<char, P> {
    CHashLink m_link;
};

struct CValEntry : THashKeyVal<> {
    CHashLink m_link;
};

// Not a peer: the same table with a cheap well-mixing hash (a 32-bit
// finaliser of two multiplies) in place of the byte-table hash value keys
// use, to show what the table's own work costs apart from its key hash.
struct CMixKey : THashKeyVal<> {
    using THashKeyVal<>::THashKeyVal;
    u32 GetHash() const {
        u32 h = m_value;
        h ^= h >> 16;
        h *= 0x85ebca6bu;
        h ^= h >> 13;
        h *= 0xc2b2ae35u;
        return h ^ (h >> 16);
    }
    bool operator==(const CMixKey& other) const { return m_value == other.m_value; }
};

struct CMixEntry : CMixKey {
    CHashLink m_link;
};

// Not a peer and not a lookup the engine could use: the same table walked
// to the first word whose hash bits match, returning that entry without
// reading it. A lookup has to read the entry to compare its stored hash and
// key (a key may have been changed in place since it was inserted, and such
// an entry must not be found under its old key); this shows what that one
// read costs.
struct CValWordsOnlyTable : THash<CValEntry, THashKeyVal<>> {
    const CValEntry* FindByWordOnly(u32 value) const {
        const u32 hash = HashBytes4(&value);
        const CSlotWord* words = m_slotListArray.Words();
        const u32 mask = m_slotListArray.WordMask();
        const CSlotWord tag = WordTag(hash);
        constexpr CSlotWord TAG_AND_FREED = ~WORD_ADDRESS | 1;
        for (u32 i = hash & mask;; i = (i + 1) & mask) {
            const CSlotWord entryBits = words[i] ^ tag;
            if (!(entryBits & TAG_AND_FREED))
                return reinterpret_cast<const CValEntry*>(entryBits);
            if (entryBits == tag)
                return nullptr;
        }
    }
};

// The std maps' memory comes from the engine heap, as THash's lookup array
// does: the same page policy on both sides (blocks of 8 MB or more, THash's
// array and std's bucket array alike, are advised into huge pages; entries
// and nodes lie in small pages on both sides).
template <typename T>
struct CEngineHeapAllocator {
    using value_type = T;
    CEngineHeapAllocator() = default;
    template <typename U>
    CEngineHeapAllocator(const CEngineHeapAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(MEMALLOC(n * sizeof(T))); }
    void deallocate(T* p, size_t) { MemFree(p); }
    template <typename U>
    bool operator==(const CEngineHeapAllocator<U>&) const {
        return true;
    }
};

template <typename K, typename V, typename H = std::hash<K>, typename E = std::equal_to<K>>
using StdMap = std::unordered_map<K, V, H, E, CEngineHeapAllocator<std::pair<const K, V>>>;

// The value keys' own hash (HashBytes4, what THashKeyVal uses) for a std
// map: the second peer line beside std's identity hash.
struct CBytesHash {
    size_t operator()(u32 v) const { return HashBytes4(&v); }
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

// The peer for case-insensitive keys: a std map that folds ASCII case in its
// hash and its comparison, as StrHashI and StrCmpI do, without copying keys.
struct CFoldHash {
    size_t operator()(std::string_view s) const {
        u64 h = 14695981039346656037ull;
        for (char c : s)
            h = (h ^ u8(c >= 'A' && c <= 'Z' ? c + 32 : c)) * 1099511628211ull;
        return size_t(h);
    }
};
struct CFoldEqual {
    static char Fold(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
    bool operator()(std::string_view a, std::string_view b) const {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i] && Fold(a[i]) != Fold(b[i]))
                return false;
        return true;
    }
};

// Each pair below runs the same keys through THash and through its std peer
// as separate benchmarks, so each side has its own CPU time and medians; the
// summary prints the ratios of the medians. Filling the table for a lookup
// run and emptying it after an insert run are not timed. An insert run
// allocates one entry per key on both sides: the std map its node, THash the
// entry that holds the link record (an intrusive table allocates nothing
// itself, but its entries have to come from somewhere).
template <typename P>
void BenchStrTHash(benchmark::State& state, bool lookup, u32 slotLimit) {
    const StrKeys& k = GetStrKeys();
    const u32 n = u32(k.keys.size());
    std::vector<CStrEntry<P>> entries(n);
    for (u32 i = 0; i < n; ++i)
        entries[i].SetString(k.keys[i].c_str());
    using Table = THash<CStrEntry<P>, P>;
    auto fill = [&](Table& table) {
        table.SetSlotLimit(slotLimit);
        table.Init(LIST_LINK_OFFSET(CStrEntry<P>, m_link), 0);
        for (u32 i = 0; i < n; ++i)
            table.Insert(&entries[i], entries[i].GetHash());
    };
    if (!lookup) {
        // Each entry allocated as it is inserted, as the std map allocates
        // its node in emplace; freeing is not timed on either side.
        for (auto _ : state) {
            auto table = std::make_unique<Table>();
            table->SetSlotLimit(slotLimit);
            table->Init(LIST_LINK_OFFSET(CStrEntry<P>, m_link), 0);
            for (u32 i = 0; i < n; ++i) {
                CStrEntry<P>* e = new CStrEntry<P>;
                e->SetString(k.keys[i].c_str());
                table->Insert(e, e->GetHash());
            }
            state.PauseTiming();
            while (CStrEntry<P>* e = table->Head())
                delete e;
            table.reset();
            state.ResumeTiming();
        }
    } else {
        Table table;
        fill(table);
        for (auto _ : state) {
            u64 found = 0;
            for (const std::string& probe : k.probes)
                found += table.Find(THashKeyStrPtr<char, P>(probe.c_str())) != nullptr;
            if (found != n)
                state.SkipWithError("lookup missed a key");
        }
    }
    state.SetItemsProcessed(int64_t(n) * int64_t(state.iterations()));
}

template <typename Map>
void BenchStrStd(benchmark::State& state, bool lookup) {
    const StrKeys& k = GetStrKeys();
    const u32 n = u32(k.keys.size());
    std::vector<CStrEntry<StrKey>> entries(n);
    auto fill = [&](Map& map) {
        for (u32 i = 0; i < n; ++i)
            map.emplace(k.keys[i], &entries[i]);
    };
    if (!lookup) {
        for (auto _ : state) {
            auto map = std::make_unique<Map>();
            fill(*map);
            state.PauseTiming();
            map.reset();
            state.ResumeTiming();
        }
    } else {
        Map map;
        fill(map);
        for (auto _ : state) {
            u64 found = 0;
            for (const std::string& probe : k.probes)
                found += map.find(probe) != map.end();
            if (found != n)
                state.SkipWithError("lookup missed a key");
        }
    }
    state.SetItemsProcessed(int64_t(n) * int64_t(state.iterations()));
}

template <typename Entry = CValEntry, typename Key = THashKeyVal<>>
void BenchValTHash(benchmark::State& state, bool lookup, u32 slotLimit) {
    const ValKeys& k = GetValKeys();
    const u32 n = u32(k.keys.size());
    std::vector<Entry> entries(n);
    for (u32 i = 0; i < n; ++i)
        entries[i].SetValue(k.keys[i]);
    using Table = THash<Entry, Key>;
    auto fill = [&](Table& table) {
        table.SetSlotLimit(slotLimit);
        table.Init(LIST_LINK_OFFSET(Entry, m_link), 0);
        for (u32 i = 0; i < n; ++i)
            table.Insert(&entries[i], entries[i].GetHash());
    };
    if (!lookup) {
        // Each entry allocated as it is inserted, as the std map allocates
        // its node in emplace; freeing is not timed on either side.
        for (auto _ : state) {
            auto table = std::make_unique<Table>();
            table->SetSlotLimit(slotLimit);
            table->Init(LIST_LINK_OFFSET(Entry, m_link), 0);
            for (u32 i = 0; i < n; ++i) {
                Entry* e = new Entry;
                e->SetValue(k.keys[i]);
                table->Insert(e, e->GetHash());
            }
            state.PauseTiming();
            while (Entry* e = table->Head())
                delete e;
            table.reset();
            state.ResumeTiming();
        }
    } else {
        Table table;
        fill(table);
        for (auto _ : state) {
            u64 found = 0;
            for (u32 probe : k.probes)
                found += table.Find(Key(probe)) != nullptr;
            if (found != n)
                state.SkipWithError("lookup missed a key");
        }
    }
    state.SetItemsProcessed(int64_t(n) * int64_t(state.iterations()));
}

template <typename Map = StdMap<u32, CValEntry*>>
void BenchValStd(benchmark::State& state, bool lookup) {
    const ValKeys& k = GetValKeys();
    const u32 n = u32(k.keys.size());
    std::vector<CValEntry> entries(n);
    auto fill = [&](Map& map) {
        for (u32 i = 0; i < n; ++i)
            map.emplace(k.keys[i], &entries[i]);
    };
    if (!lookup) {
        for (auto _ : state) {
            auto map = std::make_unique<Map>();
            fill(*map);
            state.PauseTiming();
            map.reset();
            state.ResumeTiming();
        }
    } else {
        Map map;
        fill(map);
        for (auto _ : state) {
            u64 found = 0;
            for (u32 probe : k.probes)
                found += map.find(probe) != map.end();
            if (found != n)
                state.SkipWithError("lookup missed a key");
        }
    }
    state.SetItemsProcessed(int64_t(n) * int64_t(state.iterations()));
}

void BM_HashValLookup_THashWordsOnly(benchmark::State& state) {
    const ValKeys& k = GetValKeys();
    const u32 n = u32(k.keys.size());
    std::vector<CValEntry> entries(n);
    CValWordsOnlyTable table;
    table.SetSlotLimit(1u << 20);
    table.Init(LIST_LINK_OFFSET(CValEntry, m_link), 0);
    for (u32 i = 0; i < n; ++i) {
        entries[i].SetValue(k.keys[i]);
        table.Insert(&entries[i], entries[i].GetHash());
    }
    for (auto _ : state) {
        u64 found = 0;
        for (u32 probe : k.probes)
            found += table.FindByWordOnly(probe) != nullptr;
        if (found != n)
            state.SkipWithError("lookup missed a key");
    }
    state.SetItemsProcessed(int64_t(n) * int64_t(state.iterations()));
}

// Small tables, as the engine mostly has (Arg: 1,000 or 10,000 keys, the
// first keys of the large set): the same 10^6 lookups per run, the shuffled
// keys looked up again and again, so both sides run from the caches.
constexpr u32 SMALL_LOOKUPS = 1000000;

std::vector<u32> SmallValProbes(u32 n) {
    std::vector<u32> probes(GetValKeys().keys.begin(), GetValKeys().keys.begin() + n);
    std::mt19937 rng(1623);
    std::shuffle(probes.begin(), probes.end(), rng);
    return probes;
}

std::vector<std::string> SmallStrProbes(u32 n) {
    std::vector<std::string> probes(GetStrKeys().keys.begin(), GetStrKeys().keys.begin() + n);
    std::mt19937 rng(1623);
    std::shuffle(probes.begin(), probes.end(), rng);
    return probes;
}

template <typename Find>
void RunSmallLookups(benchmark::State& state, u32 n, Find&& find) {
    for (auto _ : state) {
        u64 found = 0;
        for (u32 done = 0; done < SMALL_LOOKUPS; done += n)
            found += find();
        if (found != u64((SMALL_LOOKUPS + n - 1) / n) * n)
            state.SkipWithError("lookup missed a key");
    }
    state.SetItemsProcessed(int64_t((SMALL_LOOKUPS + n - 1) / n) * n * int64_t(state.iterations()));
}

void BM_HashValLookupSmall_THash(benchmark::State& state) {
    const u32 n = u32(state.range(0));
    const std::vector<u32> probes = SmallValProbes(n);
    std::vector<CValEntry> entries(n);
    THash<CValEntry, THashKeyVal<>> table;
    table.Init(LIST_LINK_OFFSET(CValEntry, m_link), 0);
    for (u32 i = 0; i < n; ++i) {
        entries[i].SetValue(GetValKeys().keys[i]);
        table.Insert(&entries[i], entries[i].GetHash());
    }
    RunSmallLookups(state, n, [&] {
        u64 found = 0;
        for (u32 probe : probes)
            found += table.Find(THashKeyVal<>(probe)) != nullptr;
        return found;
    });
}

template <typename Map = StdMap<u32, CValEntry*>>
void BM_HashValLookupSmall_std(benchmark::State& state) {
    const u32 n = u32(state.range(0));
    const std::vector<u32> probes = SmallValProbes(n);
    std::vector<CValEntry> entries(n);
    Map map;
    for (u32 i = 0; i < n; ++i)
        map.emplace(GetValKeys().keys[i], &entries[i]);
    RunSmallLookups(state, n, [&] {
        u64 found = 0;
        for (u32 probe : probes)
            found += map.find(probe) != map.end();
        return found;
    });
}

void BM_HashStrLookupSmall_THash(benchmark::State& state) {
    const u32 n = u32(state.range(0));
    const std::vector<std::string> probes = SmallStrProbes(n);
    std::vector<CStrEntry<StrKey>> entries(n);
    THash<CStrEntry<StrKey>, StrKey> table;
    table.Init(LIST_LINK_OFFSET(CStrEntry<StrKey>, m_link), 0);
    for (u32 i = 0; i < n; ++i) {
        entries[i].SetString(GetStrKeys().keys[i].c_str());
        table.Insert(&entries[i], entries[i].GetHash());
    }
    RunSmallLookups(state, n, [&] {
        u64 found = 0;
        for (const std::string& probe : probes)
            found += table.Find(THashKeyStrPtr<char, StrKey>(probe.c_str())) != nullptr;
        return found;
    });
}

void BM_HashStrLookupSmall_std(benchmark::State& state) {
    const u32 n = u32(state.range(0));
    const std::vector<std::string> probes = SmallStrProbes(n);
    std::vector<CStrEntry<StrKey>> entries(n);
    StdMap<std::string_view, CStrEntry<StrKey>*> map;
    for (u32 i = 0; i < n; ++i)
        map.emplace(GetStrKeys().keys[i], &entries[i]);
    RunSmallLookups(state, n, [&] {
        u64 found = 0;
        for (const std::string& probe : probes)
            found += map.find(probe) != map.end();
        return found;
    });
}

// The default limit of 1024 slots leaves chains of about 1000 entries at 1e6
// keys; a table meant to hold that many raises its limit.
constexpr u32 BIG_LIMIT = 1u << 20;

using StdStrMap = StdMap<std::string_view, CStrEntry<StrKey>*>;
using StdFoldMap = StdMap<std::string_view, CStrEntry<StrKey>*, CFoldHash, CFoldEqual>;
using StdValSameHashMap = StdMap<u32, CValEntry*, CBytesHash>;

void BM_HashStrInsert_THash(benchmark::State& s) { BenchStrTHash<StrKey>(s, false, BIG_LIMIT); }
void BM_HashStrInsert_std(benchmark::State& s) { BenchStrStd<StdStrMap>(s, false); }
void BM_HashStrLookup_THash(benchmark::State& s) { BenchStrTHash<StrKey>(s, true, BIG_LIMIT); }
void BM_HashStrLookup_std(benchmark::State& s) { BenchStrStd<StdStrMap>(s, true); }
void BM_HashStrILookup_THash(benchmark::State& s) { BenchStrTHash<StrKeyI>(s, true, BIG_LIMIT); }
void BM_HashStrILookup_std(benchmark::State& s) { BenchStrStd<StdFoldMap>(s, true); }
void BM_HashValInsert_THash(benchmark::State& s) { BenchValTHash(s, false, BIG_LIMIT); }
void BM_HashValInsert_std(benchmark::State& s) { BenchValStd(s, false); }
void BM_HashValLookup_THash(benchmark::State& s) { BenchValTHash(s, true, BIG_LIMIT); }
void BM_HashValLookup_std(benchmark::State& s) { BenchValStd(s, true); }
void BM_HashValInsert_stdSameHash(benchmark::State& s) { BenchValStd<StdValSameHashMap>(s, false); }
void BM_HashValLookup_stdSameHash(benchmark::State& s) { BenchValStd<StdValSameHashMap>(s, true); }
void BM_HashValLookup_THashMixHash(benchmark::State& s) { BenchValTHash<CMixEntry, CMixKey>(s, true, BIG_LIMIT); }

void PrintHashSummary() {
    std::printf("\nHash tables, from the medians of CPU time (x = THash speed / std::unordered_map speed; cv =\n"
                "spread of the CPU time over the repetitions, stddev / mean):\n");
    for (const char* what : {"StrInsert", "StrLookup", "StrILookup", "ValInsert", "ValLookup"}) {
        const std::string ours = std::string("BM_Hash") + what + "_THash";
        const std::string theirs = std::string("BM_Hash") + what + "_std";
        const BenchMedians::CMedian* a = BenchMedians::Find(ours);
        const BenchMedians::CMedian* b = BenchMedians::Find(theirs);
        if (!a || !b)
            continue;
        std::printf("  %-11s THash %7.1f ms (cv %4.1f%%)  std %7.1f ms (cv %4.1f%%)  x%.2f\n", what,
                    a->cpuSeconds * 1e3, 100 * a->cv, b->cpuSeconds * 1e3, 100 * b->cv,
                    BenchMedians::SpeedRatio(ours, theirs));
    }
    // The value keys again, std with THash's own key hash (HashBytes4) in
    // place of its identity hash: the tables alone compared.
    for (const char* what : {"ValInsert", "ValLookup"}) {
        const std::string ours = std::string("BM_Hash") + what + "_THash";
        const std::string theirs = std::string("BM_Hash") + what + "_stdSameHash";
        const BenchMedians::CMedian* a = BenchMedians::Find(ours);
        const BenchMedians::CMedian* b = BenchMedians::Find(theirs);
        if (!a || !b)
            continue;
        std::printf("  %-11s THash %7.1f ms (cv %4.1f%%)  std, same hash %7.1f ms (cv %4.1f%%)  x%.2f\n", what,
                    a->cpuSeconds * 1e3, 100 * a->cv, b->cpuSeconds * 1e3, 100 * b->cv,
                    BenchMedians::SpeedRatio(ours, theirs));
    }
    for (const char* what : {"ValLookupSmall", "StrLookupSmall"}) {
        for (const char* n : {"1000", "10000"}) {
            for (const char* peer : {"_std/", "_stdSameHash/"}) {
                const std::string ours = std::string("BM_Hash") + what + "_THash/" + n;
                const std::string theirs = std::string("BM_Hash") + what + peer + n;
                const BenchMedians::CMedian* a = BenchMedians::Find(ours);
                const BenchMedians::CMedian* b = BenchMedians::Find(theirs);
                if (!a || !b)
                    continue;
                std::printf("  %-14s %5s keys (10^6 lookups): THash %6.1f ms (cv %4.1f%%)  std%s %6.1f ms (cv "
                            "%4.1f%%)  x%.2f\n",
                            what, n, a->cpuSeconds * 1e3, 100 * a->cv, peer[4] == 'S' ? ", same hash" : "",
                            b->cpuSeconds * 1e3, 100 * b->cv, BenchMedians::SpeedRatio(ours, theirs));
            }
        }
    }
    double load[3] = {};
    if (getloadavg(load, 3) < 1)
        load[0] = -1;
    std::printf("  load %.1f. Like for like: the same distinct keys, looked up in the same shuffled order; one\n"
                "  allocation per entry on both sides, no reserve. The entries are THash's own (key class with its\n"
                "  virtual destructor, stored hash, two list links): %u bytes for a value key, %u for a string key,\n"
                "  against std's 32- and 48-byte heap nodes; THash's lookup array holds 2^21 words (16 MB) for\n"
                "  10^6 entries, std's 8 MB of buckets: value lookups read from 72 MB against std's 40 MB.\n"
                "  Pages: both sides take their memory from the engine heap, which asks for huge pages for\n"
                "  blocks of 8 MB or more: THash's lookup array and std's bucket array alike; entries and\n"
                "  nodes lie in small pages on both sides. \"same hash\": std with THash's key hash (HashBytes4)\n"
                "  instead of its identity hash.\n",
                load[0], unsigned(sizeof(CValEntry)), unsigned(sizeof(CStrEntry<StrKey>)));
    const BenchMedians::CMedian* mix = BenchMedians::Find("BM_HashValLookup_THashMixHash");
    const BenchMedians::CMedian* stdVal = BenchMedians::Find("BM_HashValLookup_std");
    if (mix && stdVal)
        std::printf("  ValLookup with a two-multiply key hash instead of HashBytes (not a peer: the table's own\n"
                    "  cost): THash %7.1f ms (cv %4.1f%%)  x%.2f\n",
                    mix->cpuSeconds * 1e3, 100 * mix->cv,
                    BenchMedians::SpeedRatio("BM_HashValLookup_THashMixHash", "BM_HashValLookup_std"));
    const BenchMedians::CMedian* wordsOnly = BenchMedians::Find("BM_HashValLookup_THashWordsOnly");
    if (wordsOnly && stdVal)
        std::printf("  ValLookup that stops at the lookup word and never reads the entry (not a peer, not a\n"
                    "  valid lookup: what the entry read for the stored hash and key costs): THash %7.1f ms\n"
                    "  (cv %4.1f%%)  x%.2f\n",
                    wordsOnly->cpuSeconds * 1e3, 100 * wordsOnly->cv,
                    BenchMedians::SpeedRatio("BM_HashValLookup_THashWordsOnly", "BM_HashValLookup_std"));
}

}  // namespace

BENCHMARK(BM_HashStrInsert_THash)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashStrInsert_std)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashStrLookup_THash)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashStrLookup_std)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashStrILookup_THash)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashStrILookup_std)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashValInsert_THash)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashValInsert_std)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashValLookup_THash)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashValLookup_std)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashValInsert_stdSameHash)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashValLookup_stdSameHash)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashValLookup_THashMixHash)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashValLookup_THashWordsOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashValLookupSmall_THash)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_HashValLookupSmall_std, StdMap<u32, CValEntry*>)
    ->Name("BM_HashValLookupSmall_std")
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_HashValLookupSmall_std, StdValSameHashMap)
    ->Name("BM_HashValLookupSmall_stdSameHash")
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashStrLookupSmall_THash)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashStrLookupSmall_std)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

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

int main(int argc, char** argv) {
    if (!BenchMedians::Run(&argc, argv))
        return 1;
    PrintHashSummary();
    return 0;
}

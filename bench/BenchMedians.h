// Collects the median aggregates of a Google Benchmark run, so a program can
// print ratios of medians of CPU time after the table. Every benchmark that
// takes part runs with repetitions, interleaved in random order (so a spell
// of load on a shared machine falls on all sides alike); the console still
// shows each repetition and the mean / median / stddev / cv lines as usual.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace BenchMedians {

// Repetitions every benchmark here runs with unless --benchmark_repetitions
// says otherwise.
constexpr int REPETITIONS = 5;

struct CMedian {
    double cpuSeconds = 0;                       // median CPU time per iteration
    double cv = 0;                               // spread: CPU time's stddev / mean over the repetitions
    double minSeconds = 0, maxSeconds = 0;       // the fastest and slowest repetition's CPU time per iteration
    std::map<std::string, double> counters;      // the median's counters (rates already per second)
};

// Medians keyed by the benchmark's function name and arguments ("BM_Compress/0/1").
inline std::map<std::string, CMedian>& Medians() {
    static std::map<std::string, CMedian> s;
    return s;
}

// Spread records wait here until their median arrives (the cv line comes after it).
inline std::map<std::string, double>& Spreads() {
    static std::map<std::string, double> s;
    return s;
}

// Every repetition's CPU time per iteration, by name, for the range of the median's record.
inline std::map<std::string, std::vector<double>>& Repetitions() {
    static std::map<std::string, std::vector<double>> s;
    return s;
}

inline const CMedian* Find(const std::string& name) {
    auto it = Medians().find(name);
    return it == Medians().end() ? nullptr : &it->second;
}

// a's CPU time median divided into b's: > 1 means a is faster than b.
// The spread of a benchmark's CPU time in percent (0 when unknown).
inline double SpreadPercent(const std::string& name) {
    const CMedian* m = Find(name);
    return m ? 100.0 * m->cv : 0;
}

inline double SpeedRatio(const std::string& a, const std::string& b) {
    const CMedian* x = Find(a);
    const CMedian* y = Find(b);
    if (!x || !y || x->cpuSeconds <= 0)
        return 0;
    return y->cpuSeconds / x->cpuSeconds;
}

class CReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            // The function name and its arguments, without the run options
            // (min_time, repetitions ...) the full name carries.
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty())
                name += "/" + r.run_name.args;
            if (r.run_type != Run::RT_Aggregate) {
                Repetitions()[name].push_back(r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit));
                continue;
            }
            if (r.aggregate_name == "cv") {
                // The cv aggregate holds the ratio itself in its accumulated time.
                const double cv = r.cpu_accumulated_time;
                auto it = Medians().find(name);
                if (it != Medians().end())
                    it->second.cv = cv;
                else
                    Spreads()[name] = cv;
                continue;
            }
            if (r.aggregate_name != "median")
                continue;
            CMedian& m = Medians()[name];
            if (Spreads().count(name))
                m.cv = Spreads()[name];
            m.cpuSeconds = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            if (const auto it = Repetitions().find(name); it != Repetitions().end() && !it->second.empty()) {
                m.minSeconds = *std::min_element(it->second.begin(), it->second.end());
                m.maxSeconds = *std::max_element(it->second.begin(), it->second.end());
            }
            for (const auto& [name, c] : r.counters)
                m.counters[name] = c.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Runs the registered benchmarks with repetitions (unless the command line
// sets them) and the collecting reporter. Returns false on a bad argument.
inline bool Run(int* argc, char** argv) {
    std::vector<char*> args(argv, argv + *argc);
    bool repetitionsGiven = false;
    bool interleavingGiven = false;
    for (int i = 1; i < *argc; ++i) {
        if (std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0)
            repetitionsGiven = true;
        if (std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0)
            interleavingGiven = true;
    }
    static std::string repetitions = "--benchmark_repetitions=" + std::to_string(REPETITIONS);
    static std::string interleaving = "--benchmark_enable_random_interleaving=true";
    if (!repetitionsGiven)
        args.push_back(repetitions.data());
    if (!interleavingGiven)
        args.push_back(interleaving.data());
    int n = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return false;
    CReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace BenchMedians

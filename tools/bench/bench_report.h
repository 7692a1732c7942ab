#pragma once
// What the benchmarks print alike: a one-line context, the library's tables (colour codes only
// on a terminal), one PASS or FAIL word per target, and an exit code that is 0 only when every
// target was met.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bench/bench_targets.h"

namespace qv::bench {

inline constexpr const char* kLibraryOptions =
    "Options of the benchmark library (all optional):\n"
    "  --benchmark_filter=<regex>    run only the matching benchmarks (their targets\n"
    "                                are then reported as not measured)\n"
    "  --benchmark_min_time=<s>      minimum run time per benchmark\n"
    "  --benchmark_out=<file>        also write the tables to a file\n"
    "  --benchmark_out_format=<json|console|csv>\n"
    "  --benchmark_color=<auto|true|false>\n"
    "  -h, --help                    this text\n"
    "Exit code: 0 when every target is met, 1 when one is missed or not measured, 2 for an\n"
    "unknown option.\n";

// -h / --help: prints `about` and the options, and tells main to exit instead of running.
inline bool print_help_if_asked(int argc, char** argv, const char* about) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::printf("%s\n%s", about, kLibraryOptions);
            return true;
        }
    }
    return false;
}

// The console tables, plus every finished run's counters for the verdicts at the end.
class Reporter : public benchmark::ConsoleReporter {
public:
    using Counters = std::map<std::string, double>;

    Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // One line instead of the library's banner. That banner warns that the library was built
    // with assertions on; the figures here are ratios of two sides timed by hand in the same
    // loop, so its bookkeeping weighs on neither side.
    bool ReportContext(const Context& context) override {
        name_field_width_ = context.name_field_width;
        printed_header_ = false;
        prev_counters_.clear();
        const auto& cpu = context.cpu_info;
        std::printf("%s: %d CPUs at %.0f MHz", Context::executable_name, cpu.num_cpus,
                    cpu.cycles_per_second / 1e6);
        if (!cpu.load_avg.empty())
            std::printf(", load average %.1f (figures are noisier on a busy machine)", cpu.load_avg[0]);
        std::printf("\n");
        return true;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
            Counters& c = counters_[key];
            for (const auto& [name, counter] : run.counters) c[name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // A counter of a finished run ("BM_Name" or "BM_Name/arg/arg"), if it ran.
    std::optional<double> counter(const std::string& run, const std::string& name) const {
        const auto r = counters_.find(run);
        if (r == counters_.end()) return std::nullopt;
        const auto c = r->second.find(name);
        if (c == r->second.end()) return std::nullopt;
        return c->second;
    }

private:
    std::map<std::string, Counters> counters_;
};

}  // namespace qv::bench

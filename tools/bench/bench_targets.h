#pragma once
// The verdict lines every benchmark prints alike: one PASS or FAIL word per target, "info" for a
// figure without one, and an exit code that is 0 only when every target was met.
#include <cstdio>
#include <optional>
#include <string>

namespace qv::bench {

class Targets {
public:
    enum class Bound { AtMost, AtLeast, Below };

    // `value` empty: the benchmark did not run (skipped or filtered out), which counts as missed.
    void check(const std::string& what, std::optional<double> value, Bound bound, double limit,
               const char* unit, const std::string& detail = {}) {
        ++total_;
        if (!value) {
            std::printf("FAIL  %s: not measured\n", what.c_str());
            ++missed_;
            return;
        }
        const bool met = bound == Bound::AtMost  ? *value <= limit
                         : bound == Bound::Below ? *value < limit
                                                 : *value >= limit;
        const char* sign = bound == Bound::AtMost ? "<=" : bound == Bound::Below ? "<" : ">=";
        std::printf("%s  %s: %.2f%s (target %s %.2f%s)%s%s\n", met ? "PASS" : "FAIL", what.c_str(), *value,
                    unit, sign, limit, unit, detail.empty() ? "" : "; ", detail.c_str());
        if (!met) ++missed_;
    }

    // A figure without a target, with the reason it is shown.
    static void info(const std::string& text) { std::printf("info  %s\n", text.c_str()); }

    // The summary line; the exit code for main.
    int finish(const char* program) const {
        if (missed_ == 0) {
            std::printf("%s: PASS (%zu of %zu targets met)\n", program, total_, total_);
            return 0;
        }
        std::printf("%s: FAIL (%zu of %zu targets missed)\n", program, missed_, total_);
        return 1;
    }

private:
    size_t total_ = 0;
    size_t missed_ = 0;
};

}  // namespace qv::bench

#pragma once
// The doctor's report as the owner reads it (one line per check, the fix under a WARN or FAIL,
// a summary) and as scripts read it (one JSON object). Pure: a Report and a language in, text out.
#include <cstdint>
#include <string>
#include <vector>

#include "doctor/check_list.h"

namespace qv::doctor {

struct CheckResult {
    Finding finding;
    int64_t elapsed_ms = 0;
};

struct Report {
    std::string version;
    std::string hostname;
    std::vector<CheckResult> checks;
    int64_t elapsed_ms = 0;
};

Verdict verdict_of(const Finding& finding);

struct Tally {
    int ok = 0, warn = 0, fail = 0;
};
Tally tally(const Report& report);

std::string report_text(const Report& report, Lang l);
// One compact JSON object, keys in lexicographic order, ending with a newline.
std::string report_json(const Report& report, Lang l);

// 0 without a FAIL, 1 with one.
int exit_code_of(const Report& report);

}  // namespace qv::doctor

#pragma once
// The words of the doctor's report: each check's own, asked through the list, and the report's
// title, verdicts and summary in English and Russian. Pure: a finding and a language in, UTF-8 out.
#include <string>

#include "doctor/report.h"

namespace qv::doctor {

// The check's name ("Desktop capture", "Захват экрана").
std::string check_name(const Finding& finding, Lang l);
// The check's stable key for scripts ("capture", "encoders", ...).
std::string check_key(const Finding& finding);
// What the check found, on one line.
std::string found_text(const Finding& finding, Lang l);
// What to do: empty for a check that is OK.
std::string fix_text(const Finding& finding, Lang l);

// "OK", "WARN", "FAIL": the same in both languages, so that scripts and support find them.
const char* verdict_word(Verdict v);

// The first line: agent, version, host and the question.
std::string report_title(const Report& report, Lang l);
// The last line: the tally, the verdict and the time taken.
std::string summary_text(const Report& report, Lang l);

}  // namespace qv::doctor

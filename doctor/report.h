#pragma once
// The doctor's report as the owner reads it (one line per check, the fix under a WARN or FAIL,
// a summary) and as scripts read it (one JSON object). Pure: a Report and a language in, text out.
#include <string>

#include "doctor/findings.h"
#include "tui/texts.h"

namespace qv::doctor {

std::string report_text(const Report& report, tui::Lang l);
// One compact JSON object, keys in lexicographic order, ending with a newline.
std::string report_json(const Report& report, tui::Lang l);

// 0 without a FAIL, 1 with one.
int exit_code_of(const Report& report);

}  // namespace qv::doctor

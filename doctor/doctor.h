#pragma once
// quovia-agent --doctor: is this PC ready to be rented? Every check runs on the real machine
// with a bounded time, one after the other, and the report says what each found and, under a
// WARN or a FAIL, what to do.
#include <string>

#include "core/options.h"
#include "doctor/findings.h"
#include "doctor/platform_check.h"
#include "tui/texts.h"

namespace qv::doctor {

// What the agent would use, found by its own rules by the caller.
struct DoctorContext {
    std::string version;
    std::string hostname;
    std::string panic_path;  // where a running agent of this user answers
    std::string log_path;
    int log_dirs_made = 0;    // missing directories at the end of log_path the agent would make
    std::string token_path;   // the portal's restore token
    PlatformTarget platform;  // --saas-url as the agent reads it
};

Report run_checks(const Options& options, const DoctorContext& context);

// The whole command: checks, the report on stdout (text in `lang`, or JSON), the exit code
// (0 without a FAIL, 1 with one). The components' own log lines go to stderr only with -v.
int run_doctor(const Options& options, const DoctorContext& context, tui::Lang lang, bool verbose);

}  // namespace qv::doctor

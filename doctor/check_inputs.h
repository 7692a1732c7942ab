#pragma once
// What the checks read: the options the agent would run with, and the places and the platform
// the agent itself would use, found by its own rules by the caller.
#include <string>

#include "core/options.h"
#include "doctor/platform_check.h"

namespace qv::doctor {

struct DoctorContext {
    std::string version;
    std::string hostname;
    std::string panic_path;  // where a running agent of this user answers
    std::string log_path;
    int log_dirs_made = 0;    // missing directories at the end of log_path the agent would make
    std::string token_path;   // the portal's restore token
    PlatformTarget platform;  // --saas-url as the agent reads it
};

struct CheckInputs {
    const Options& options;
    const DoctorContext& context;
};

}  // namespace qv::doctor

#pragma once
// The command line as a pure function: arguments in, Options and what main should do out.
#include <cstdint>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/options.h"

namespace qv {

struct ParseOutcome {
    Options options;
    bool run = true;  // false: print, then exit with exit_code at once
    int exit_code = 0;
    std::string error;        // ERROR line for log_msg, printed before stdout_text; may be empty
    std::string stderr_text;  // printed to stderr right after the ERROR line; may be empty
    std::string stdout_text;  // usage or version text
    int32_t log_threshold = static_cast<int32_t>(LogLevel::Info);
};

// The help text with `program` for the program name; ends with a newline.
std::string usage_text(const std::string& program);

// Defaults plus the environment: the switches (QV_AUDIO_PARITY, QV_MEDIA_RFI, QV_ADAPTIVE_BITRATE) and the
// platform token (QV_TOKEN), which a service passes this way so that it stays out of ps.
Options options_from_environment();

// `args[0]` is the program name. Arguments are read strictly left to right. Every numeric option
// is a whole number within the range the help names, --token-sha256 is empty or 64 hex digits
// and a non-empty --saas-url must parse: anything else is a bad command line (exit code 2).
ParseOutcome parse_command_line(const std::vector<std::string>& args, const Options& defaults);

// The longest wait for the screen-sharing dialog that QV_PORTAL_TIMEOUT_MS may ask for.
inline constexpr uint32_t kMaxPortalTimeoutMs = 600000;

// The numeric settings the agent reads from its environment, checked at start like the options:
// QV_PORTAL_TIMEOUT_MS (1 to kMaxPortalTimeoutMs) and QV_DEBUG_DROP_PCT (0 to 99), each unset or
// empty for its default. A bad one turns `parsed` into a bad command line naming the variable;
// an outcome that does not run is returned as it is.
ParseOutcome refuse_bad_environment(ParseOutcome parsed, const std::string& program,
                                    const char* portal_timeout_ms, const char* debug_drop_pct);

// Raw log on the terminal instead of the status screen: QV_CONSOLE_LOG is one of six exact
// values, or any argument (option values included) is "--verbose". `console_env` may be null.
bool console_log_requested(const std::vector<std::string>& args, const char* console_env);

}  // namespace qv

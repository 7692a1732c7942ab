#pragma once
// The command line as a pure function: arguments in, Options and what main should do out. Options
// is the parser's own value: start-up turns it into one settings value per component
// (app/agent_settings.h), and nothing outside app/ sees it.
#include <cstdint>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/secret_memory.h"
#include "encode/encoder_choice.h"

namespace qv {

// The six ports port_base+0 ... +5 must all exist.
inline constexpr uint32_t kMinPortBase = 1;
inline constexpr uint32_t kMaxPortBase = 65530;

struct Options {
    std::string saas_url;
    SecretString token;  // wiped when it goes; start-up moves it into the platform's settings
    std::string token_sha256;
    std::string display;
    std::string capture = "auto";
    uint16_t port_base = 47998;
    EncoderBackend encoder = EncoderBackend::Auto;
    SoftwareRateControl rate_control = SoftwareRateControl::FrameQp;
    VideoCodec codec = VideoCodec::H264;
    uint32_t bitrate_kbps = 15000;
    uint32_t fps = 60;
    uint32_t reconnect_grace_s = 60;
    uint32_t width = 1920;
    uint32_t height = 1080;
    bool audio = false;
    bool audio_parity = false;
    bool media_rfi = false;
    bool adaptive_bitrate = false;  // the launcher's bitrate becomes a ceiling the link decides under
    bool input = true;
    bool selftest = false;
    bool doctor = false;         // check the PC, print the report, exit
    bool doctor_json = false;    // the report as one JSON object
    bool doctor_portal = false;  // the doctor may open the screen-sharing dialog
};

struct ParseOutcome {
    Options options;
    bool run = true;  // false: print, then exit with exit_code at once
    int exit_code = 0;
    std::string error;        // ERROR line for log_msg, printed before stdout_text; may be empty
    std::string stderr_text;  // printed to stderr right after the ERROR line; may be empty
    std::string stdout_text;  // usage or version text
    // Where in the arguments the --token values are, to be wiped once the token is taken.
    std::vector<size_t> token_arguments;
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

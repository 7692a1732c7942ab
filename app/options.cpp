#include "app/options.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/build_info.h"
#include "app/saas_url.h"
#include "app/token_copies.h"
#include "core/switch_value.h"
#include "session/stream_settings.h"

namespace qv {
namespace {

// The ranges the help names are the limits a session streams within: a value outside them would
// be offered to the platform and then never streamed.
static_assert(kMinFps == 1 && kMaxFps == 120);
static_assert(kMinDimension == 16 && kMaxDimension == 4096);
static_assert(kMinBitrateKbps == 200 && kMaxBitrateKbps == 200000);
static_assert(kMinPortBase == 1 && kMaxPortBase == 65530);
constexpr uint32_t kMaxReconnectGraceS = 3600;

constexpr std::string_view kUsage =
    "quovia-agent - lets players of the Quovia platform play on this PC: it\n"
    "streams the desktop's picture (and sound) to the player's launcher and\n"
    "passes the player's keyboard and mouse to the desktop.\n"
    "Usage: %s [options]\n"
    "\n"
    "Modes:\n"
    "  (no --saas-url)       standalone: waits for a player's launcher on TCP\n"
    "                        port <port-base>+3, one session after another.\n"
    "                        Needs --token-sha256: without it every launcher\n"
    "                        is refused.\n"
    "  --saas-url <url>      platform mode: ws://host:port or wss://host:port,\n"
    "                        the platform's address; the platform rents the PC\n"
    "                        out. This PC's token comes from QV_TOKEN.\n"
    "\n"
    "Options:\n"
    "  --token <t>           this PC's platform token; better QV_TOKEN=<t> in\n"
    "                        the environment, which other users cannot see in ps\n"
    "  --token-sha256 <h>    standalone: SHA-256 of the players' session token,\n"
    "                        64 hex digits (printf %s TOKEN | sha256sum)\n"
    "  --display <name>      X display to capture (default $DISPLAY)\n"
    "  --port-base <n>       first of the six ports the agent uses, 1-65530\n"
    "                        (default 47998)\n"
    "  --encoder <e>         auto | nvenc | vaapi | x264  (default auto)\n"
    "  --rate-control <r>    how software H.264 holds the bitrate: qp (a QP per\n"
    "                        picture, less CPU) | vbv (x264's own)  (default qp)\n"
    "  --codec <c>           h264 | hevc  (default h264)\n"
    "  --fps <n>             highest frame rate offered to the platform, 1-120\n"
    "                        (default 60)\n"
    "  --width <n>           largest picture offered to the platform: width and\n"
    "  --height <n>          height, even, 16-4096 (default 1920x1080)\n"
    "  --bitrate <kbit/s>    the bitrate --doctor tests the encoder with,\n"
    "                        200-200000 (default 15000)\n"
    "  --reconnect-grace <s> how long a session waits for a player who dropped\n"
    "                        out, 0-3600 seconds (default 60, 0 = not at all)\n"
    "  --capture <mode>      auto | x11 | portal | synthetic (default auto)\n"
    "  --audio               send the desktop's sound too (default off)\n"
    "  --no-audio            no sound (the default)\n"
    "  --audio-parity        with --audio: send repair packets, so the launcher\n"
    "                        can rebuild lost sound; the launcher must expect\n"
    "                        them (default off; QV_AUDIO_PARITY=1 also)\n"
    "  --no-audio-parity     no repair packets for the sound\n"
    "  --media-rfi           accept the launcher's requests to mend the picture\n"
    "                        without a full new frame; no encoder here can do it\n"
    "                        yet, so it changes nothing (default off;\n"
    "                        QV_MEDIA_RFI=1 also)\n"
    "  --no-media-rfi        answer them with a full new frame (the default)\n"
    "  --adaptive-bitrate    lower the bitrate to what the player's connection\n"
    "                        carries, never above the launcher's (default off;\n"
    "                        QV_ADAPTIVE_BITRATE=1 also)\n"
    "  --no-adaptive-bitrate keep the launcher's bitrate (the default)\n"
    "  --no-input            do not pass the player's keyboard and mouse on\n"
    "  --selftest            check the agent's own building blocks and exit\n"
    "  --doctor              check whether this PC is ready to be rented, with\n"
    "                        the options above (--json: as one JSON object;\n"
    "                        --portal: ask for the screen-sharing permission)\n"
    "  -v                    more detail in the log\n"
    "  -q, --quiet           only warnings and errors in the log\n"
    "  --verbose             the log in this terminal instead of the status\n"
    "                        screen (for support; QV_CONSOLE_LOG=1 also)\n"
    "  -h, --help            this help\n"
    "  --version             print the version and exit\n"
    "\n"
    "The player's launcher picks each session's size, frame rate and bitrate,\n"
    "within the numbers above. The installed service takes its settings from\n"
    "~/.config/quovia/agent.env.\n"
    "Log file: usually ~/.local/state/quovia/agent.log (QV_LOG_FILE names\n"
    "another); the status screen shows where it is.\n";

// Digits only: no sign, blank, exponent or trailing text, so that a typo is refused instead of
// read as some other number. Nullopt outside [min, max].
std::optional<uint32_t> whole_number_in(const std::string& text, uint32_t min, uint32_t max) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value =
            std::min<uint64_t>(value * 10 + uint64_t(c - '0'), uint64_t(UINT32_MAX) + 1);  // no wrap-around
    }
    if (value < min || value > max) return std::nullopt;
    return uint32_t(value);
}

std::string range_error(std::string_view option, const char* what, uint32_t min, uint32_t max,
                        const std::string& value) {
    return "option '" + std::string(option) + "' needs " + what + " from " + std::to_string(min) + " to " +
           std::to_string(max) + ", not '" + value + "'";
}

// One numeric option: its range, and whether it must be even (4:2:0 pictures have even sizes).
struct NumericOption {
    std::string_view name;
    uint32_t Options::*field;
    uint32_t min;
    uint32_t max;
    bool even;
};

constexpr NumericOption kNumericOptions[] = {
    {"--fps", &Options::fps, uint32_t(kMinFps), uint32_t(kMaxFps), false},
    {"--width", &Options::width, uint32_t(kMinDimension), uint32_t(kMaxDimension), true},
    {"--height", &Options::height, uint32_t(kMinDimension), uint32_t(kMaxDimension), true},
    {"--bitrate", &Options::bitrate_kbps, uint32_t(kMinBitrateKbps), uint32_t(kMaxBitrateKbps), false},
    {"--reconnect-grace", &Options::reconnect_grace_s, 0, kMaxReconnectGraceS, false},
};

// Returns the ERROR text, empty when the value was taken.
std::string apply_numeric(Options& o, const NumericOption& option, const std::string& v) {
    const auto value = whole_number_in(v, option.min, option.max);
    if (!value || (option.even && *value % 2 != 0))
        return range_error(option.name, option.even ? "an even whole number" : "a whole number", option.min,
                           option.max, v);
    o.*option.field = *value;
    return {};
}

// The SHA-256 of the session token in hex, or empty (the service passes an empty value when its
// settings name none). The text is not echoed back: it may be the token itself, pasted by mistake.
std::string token_hash_error(const std::string& v) {
    if (v.empty()) return {};
    const bool hex = v.size() == 64 && std::all_of(v.begin(), v.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
    if (hex) return {};
    return "option '--token-sha256' needs the SHA-256 of the session token: 64 hex digits (this value has " +
           std::to_string(v.size()) + " characters" +
           (v.size() == 64 ? ", not all of them hex digits)" : ")");
}

std::optional<EncoderBackend> encoder_from(std::string_view v) {
    if (v == "auto") return EncoderBackend::Auto;
    if (v == "nvenc") return EncoderBackend::Nvenc;
    if (v == "vaapi") return EncoderBackend::Vaapi;
    if (v == "x264" || v == "sw" || v == "software") return EncoderBackend::Software;
    return std::nullopt;
}

std::optional<SoftwareRateControl> rate_control_from(std::string_view v) {
    if (v == "qp") return SoftwareRateControl::FrameQp;
    if (v == "vbv") return SoftwareRateControl::Vbv;
    return std::nullopt;
}

std::optional<VideoCodec> codec_from(std::string_view v) {
    if (v == "h264" || v == "avc") return VideoCodec::H264;
    if (v == "hevc" || v == "h265") return VideoCodec::HEVC;
    return std::nullopt;
}

bool capture_known(std::string_view v) {
    return v == "auto" || v == "x11" || v == "portal" || v == "synthetic";
}

ParseOutcome stop_with(ParseOutcome out, int code, std::string error, std::string text) {
    out.run = false;
    out.exit_code = code;
    out.error = std::move(error);
    out.stdout_text = std::move(text);
    return out;
}

// The error stays the last thing on the screen: a pointer to the help, not the help itself,
// which would scroll it off a small terminal.
ParseOutcome bad_command_line(ParseOutcome out, std::string error, const std::string& program) {
    out = stop_with(std::move(out), 2, std::move(error), {});
    out.stderr_text = "Run '" + program + " --help' for the options.\n";
    return out;
}

// Options that take a value; the value is checked by apply_value.
bool takes_value(std::string_view a) {
    static constexpr std::array<std::string_view, 14> kValued = {
        "--saas-url", "--token",  "--token-sha256", "--display",         "--port-base",
        "--encoder",  "--codec",  "--bitrate",      "--reconnect-grace", "--fps",
        "--width",    "--height", "--capture",      "--rate-control",
    };
    for (auto name : kValued)
        if (a == name) return true;
    return false;
}

// Returns the ERROR text for a bad value, empty when the value was taken.
std::string apply_value(Options& o, std::string_view name, const std::string& v) {
    for (const NumericOption& option : kNumericOptions)
        if (name == option.name) return apply_numeric(o, option, v);
    if (name == "--saas-url") {
        // An empty URL is standalone mode (the service passes one when its settings name none).
        if (!v.empty()) {
            const SaasEndpoint endpoint = parse_saas_url(v);
            if (!endpoint.ok) return endpoint.error;
        }
        o.saas_url = v;
    } else if (name == "--token") {
        o.token = v;
    } else if (name == "--token-sha256") {
        std::string error = token_hash_error(v);
        if (!error.empty()) return error;
        o.token_sha256 = v;
    } else if (name == "--display") {
        o.display = v;
    } else if (name == "--port-base") {
        auto base = whole_number_in(v, kMinPortBase, kMaxPortBase);
        if (!base) return range_error(name, "a whole number", kMinPortBase, kMaxPortBase, v);
        o.port_base = uint16_t(*base);
    } else if (name == "--encoder") {
        auto e = encoder_from(v);
        if (!e) return "unknown encoder '" + v + "'";
        o.encoder = *e;
    } else if (name == "--rate-control") {
        auto r = rate_control_from(v);
        if (!r) return "unknown rate control '" + v + "' (qp or vbv)";
        o.rate_control = *r;
    } else if (name == "--codec") {
        auto c = codec_from(v);
        if (!c) return "unknown codec '" + v + "'";
        o.codec = *c;
    } else if (name == "--capture") {
        if (!capture_known(v)) return "unknown capture mode '" + v + "'";
        o.capture = v;
    }
    return {};
}

// Flags without a value; false when `a` is none of them.
bool apply_flag(ParseOutcome& out, std::string_view a) {
    Options& o = out.options;
    if (a == "--audio")
        o.audio = true;
    else if (a == "--no-audio")
        o.audio = false;
    else if (a == "--audio-parity")
        o.audio_parity = true;
    else if (a == "--no-audio-parity")
        o.audio_parity = false;
    else if (a == "--media-rfi")
        o.media_rfi = true;
    else if (a == "--no-media-rfi")
        o.media_rfi = false;
    else if (a == "--adaptive-bitrate")
        o.adaptive_bitrate = true;
    else if (a == "--no-adaptive-bitrate")
        o.adaptive_bitrate = false;
    else if (a == "--no-input")
        o.input = false;
    else if (a == "--selftest")
        o.selftest = true;
    else if (a == "--doctor")
        o.doctor = true;
    else if (a == "--json")
        o.doctor_json = true;
    else if (a == "--portal")
        o.doctor_portal = true;
    else if (a == "-v")
        out.log_threshold = static_cast<int32_t>(LogLevel::Debug);
    else if (a == "-q" || a == "--quiet")
        out.log_threshold = static_cast<int32_t>(LogLevel::Warn);
    else if (a == "--verbose") {
        // Console-log mode is decided from the raw arguments; nothing to do here.
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string usage_text(const std::string& program) {
    // Built in order: GCC 12's -Wrestrict misreads a replace() inside the text in Release.
    constexpr std::string_view kProgramAt = "Usage: %s";
    const std::string_view usage(kUsage);
    const size_t at = usage.find(kProgramAt) + kProgramAt.size() - 2;
    std::string text(usage.substr(0, at));
    text += program;
    text += usage.substr(at + 2);
    return text;
}

Options options_from_environment() {
    Options o;
    o.audio_parity = audioparity::audio_parity_enabled();
    const char* rfi_env = std::getenv("QV_MEDIA_RFI");
    o.media_rfi = rfi_env != nullptr && rfi::parse_switch_value(rfi_env);
    const char* adaptive_env = std::getenv("QV_ADAPTIVE_BITRATE");
    o.adaptive_bitrate = adaptive_env != nullptr && parse_switch_value(adaptive_env);
    if (const char* token = std::getenv(kTokenVariable)) o.token = token;  // --token still wins
    return o;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, const Options& defaults) {
    ParseOutcome out;
    out.options = defaults;
    const std::string program = args.empty() ? std::string("quovia-agent") : args[0];
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") return stop_with(std::move(out), 0, {}, usage_text(program));
        if (a == "--version") return stop_with(std::move(out), 0, {}, std::string(build::version()) + "\n");
        if (takes_value(a)) {
            if (i + 1 >= args.size())
                return bad_command_line(std::move(out), "option '" + a + "' needs a value", program);
            if (a == "--token") out.token_arguments.push_back(i + 1);
            std::string error = apply_value(out.options, a, args[++i]);
            if (!error.empty()) return bad_command_line(std::move(out), std::move(error), program);
            continue;
        }
        if (!apply_flag(out, a))
            return bad_command_line(std::move(out), "unknown argument '" + a + "' (see --help)", program);
    }
    const Options& o = out.options;
    if ((o.doctor_json || o.doctor_portal) && !o.doctor)
        return bad_command_line(
            std::move(out),
            std::string("option '") + (o.doctor_json ? "--json" : "--portal") + "' goes with --doctor",
            program);
    return out;
}

ParseOutcome refuse_bad_environment(ParseOutcome parsed, const std::string& program,
                                    const char* portal_timeout_ms, const char* debug_drop_pct) {
    struct Variable {
        const char* name;
        const char* value;
        const char* what;
        uint32_t min;
        uint32_t max;
    };
    const Variable kVariables[] = {
        {"QV_PORTAL_TIMEOUT_MS", portal_timeout_ms, "a whole number of milliseconds", 1, kMaxPortalTimeoutMs},
        {"QV_DEBUG_DROP_PCT", debug_drop_pct, "a whole number of per cent", 0, 99},
    };
    if (!parsed.run) return parsed;
    for (const Variable& v : kVariables) {
        if (v.value == nullptr || *v.value == '\0' || whole_number_in(v.value, v.min, v.max)) continue;
        return bad_command_line(std::move(parsed),
                                std::string(v.name) + " needs " + v.what + " from " + std::to_string(v.min) +
                                    " to " + std::to_string(v.max) + ", not '" + v.value + "'",
                                program);
    }
    return parsed;
}

bool console_log_requested(const std::vector<std::string>& args, const char* console_env) {
    static constexpr std::array<std::string_view, 6> kOn = {"1", "true", "TRUE", "yes", "on", "ON"};
    if (console_env) {
        for (auto v : kOn)
            if (v == console_env) return true;
    }
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--verbose") return true;
    return false;
}

}  // namespace qv

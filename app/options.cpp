#include "app/options.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/build_info.h"
#include "app/saas_url.h"
#include "core/switch_value.h"

namespace qv {
namespace {

constexpr std::array<std::string_view, 48> kUsageLines = {
    "quovia-agent — Linux merchant agent",
    "Usage: %s [options]",
    "",
    "Modes:",
    "  (no --saas-url)        standalone: accept launcher handshakes",
    "                         on TCP <port-base>+3 in a loop",
    "  --saas-url <ws://h:p>  connect to SaaS backend (wss:// ok)",
    "",
    "Options:",
    "  --token <t>         SaaS agent-token header value",
    "  --token-sha256 <h>  expected SHA-256 hex of session token",
    "  --display <name>    X display for capture (default $DISPLAY)",
    "  --port-base <n>     UDP/TCP port base (default 47998)",
    "  --encoder <e>       auto | nvenc | vaapi | x264  (default auto)",
    "  --codec <c>         h264 | hevc  (default h264)",
    "  --bitrate <kbps>    default video bitrate  (default 15000)",
    "  --fps <n>           default fps            (default 60)",
    "  --reconnect-grace <s>  hold a session this long after a client",
    "                         drops, so it can reconnect (default 60, 0=off)",
    "  --width / --height  default/fallback resolution (1920x1080)",
    "  --capture <mode>    auto | x11 | portal | synthetic (default auto)",
    "  --audio             enable audio pipeline  (default off)",
    "  --no-audio          no audio pipeline (the default)",
    "  --audio-parity      send 4 data + 2 wirehair repair symbols per",
    "                      20 ms audio block (P6; needs --audio; default",
    "                      off, QV_AUDIO_PARITY=1 also enables)",
    "  --no-audio-parity   force the 4:2 parity off",
    "  --media-rfi         handle P5 reference-frame invalidation requests",
    "                      (default off; no backend implements reference",
    "                      invalidation, so CAP_RFI still answers 0 and the",
    "                      IDR path is unchanged; QV_MEDIA_RFI=1 also)",
    "  --no-media-rfi      force RFI handling off",
    "  --adaptive-bitrate  follow what the link carries, below the launcher's",
    "                      bitrate (default off: the launcher's bitrate is",
    "                      kept; QV_ADAPTIVE_BITRATE=1 also)",
    "  --no-adaptive-bitrate  force the adaptive bitrate off",
    "  --no-input          disable /dev/uinput input receiver",
    "  --selftest          run offline wire-format self-tests",
    "  --doctor            check whether this PC is ready to be rented",
    "                      (with the options above; --json: one JSON object;",
    "                      --portal: ask for the screen-sharing permission)",
    "  -v                  debug logging (more detail in the log file)",
    "  --verbose           the raw log in the terminal instead of the status",
    "                      screen (support; QV_CONSOLE_LOG=1 does the same)",
    "  -q                  quiet (warn+) logging",
    "  --quiet             the same as -q",
    "  -h, --help          this help",
    "  --version           print the version and exit",
};

// strtol semantics: leading blanks and sign accepted, text that is no number reads as 0.
long read_number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// The six ports base+0 ... base+5 must all be real ports: a typo must not move the agent to
// port 3 or 65535 without a word.
std::optional<uint16_t> port_base_from(const std::string& text) {
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = std::min<uint32_t>(value * 10 + uint32_t(c - '0'), 1'000'000);  // no wrap-around
    }
    if (value < kMinPortBase || value > kMaxPortBase) return std::nullopt;
    return uint16_t(value);
}

std::optional<EncoderBackend> encoder_from(std::string_view v) {
    if (v == "auto") return EncoderBackend::Auto;
    if (v == "nvenc") return EncoderBackend::Nvenc;
    if (v == "vaapi") return EncoderBackend::Vaapi;
    if (v == "x264" || v == "sw" || v == "software") return EncoderBackend::X264;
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
    static constexpr std::array<std::string_view, 13> kValued = {
        "--saas-url", "--token",  "--token-sha256", "--display",         "--port-base",
        "--encoder",  "--codec",  "--bitrate",      "--reconnect-grace", "--fps",
        "--width",    "--height", "--capture",
    };
    for (auto name : kValued)
        if (a == name) return true;
    return false;
}

// Returns the ERROR text for a bad value, empty when the value was taken.
std::string apply_value(Options& o, std::string_view name, const std::string& v) {
    if (name == "--saas-url") {
        // Empty is standalone mode (the unit passes SAAS_URL= as it is).
        if (!v.empty()) {
            const SaasEndpoint endpoint = parse_saas_url(v);
            if (!endpoint.ok) return endpoint.error;
        }
        o.saas_url = v;
    } else if (name == "--token")
        o.token = v;
    else if (name == "--token-sha256")
        o.token_sha256 = v;
    else if (name == "--display")
        o.display = v;
    else if (name == "--port-base") {
        auto base = port_base_from(v);
        if (!base)
            return "option '--port-base' needs a whole number from " + std::to_string(kMinPortBase) + " to " +
                   std::to_string(kMaxPortBase) + ", not '" + v + "'";
        o.port_base = *base;
    } else if (name == "--bitrate")
        o.bitrate_kbps = static_cast<uint32_t>(read_number(v));
    else if (name == "--fps")
        o.fps = static_cast<uint32_t>(read_number(v));
    else if (name == "--width")
        o.width = static_cast<uint32_t>(read_number(v));
    else if (name == "--height")
        o.height = static_cast<uint32_t>(read_number(v));
    else if (name == "--reconnect-grace") {
        // The session counts the grace in signed seconds: a huge value must not wrap negative.
        long s = read_number(v);
        o.reconnect_grace_s = static_cast<uint32_t>(std::clamp<long>(s, 0, INT32_MAX));
    } else if (name == "--encoder") {
        auto e = encoder_from(v);
        if (!e) return "unknown encoder '" + v + "'";
        o.encoder = *e;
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
    std::string text;
    for (std::string_view line : kUsageLines) {
        size_t at = line.find("%s");
        if (at == std::string_view::npos) {
            text.append(line);
        } else {
            text.append(line.substr(0, at));
            text.append(program);
            text.append(line.substr(at + 2));
        }
        text.push_back('\n');
    }
    return text;
}

Options options_from_environment() {
    Options o;
    o.audio_parity = audioparity::audio_parity_enabled();
    const char* rfi_env = std::getenv("QV_MEDIA_RFI");
    o.media_rfi = rfi_env != nullptr && rfi::parse_switch_value(rfi_env);
    const char* adaptive_env = std::getenv("QV_ADAPTIVE_BITRATE");
    o.adaptive_bitrate = adaptive_env != nullptr && parse_switch_value(adaptive_env);
    if (const char* token = std::getenv("QV_TOKEN")) o.token = token;  // --token still wins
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

#include "app/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "app/build_info.h"

namespace qv {
namespace {

std::vector<std::string> argv_of(std::initializer_list<const char*> rest) {
    std::vector<std::string> v{"/opt/qv/quovia-agent"};
    for (const char* a : rest) v.emplace_back(a);
    return v;
}

// nullptr unsets the variable.
void set_env(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ParseOutcome parse(std::initializer_list<const char*> rest) {
    return parse_command_line(argv_of(rest), Options{});
}

TEST(Options, StoppingArgumentsGiveTheirExitCodeAndText) {
    enum Stdout { kUsage, kVersion, kNothing };
    struct Case {
        std::initializer_list<const char*> args;
        int exit_code;
        const char* error;  // "" = no ERROR line
        Stdout out;         // a bad command line prints no usage, only a pointer to --help
    };
    const Case kCases[] = {
        {{"--bogus"}, 2, "unknown argument '--bogus' (see --help)", kNothing},
        {{"-V"}, 2, "unknown argument '-V' (see --help)", kNothing},
        {{"--audio=1"}, 2, "unknown argument '--audio=1' (see --help)", kNothing},
        {{"--encoder", "nv"}, 2, "unknown encoder 'nv'", kNothing},
        {{"--encoder", "X264"}, 2, "unknown encoder 'X264'", kNothing},
        {{"--codec", "av1"}, 2, "unknown codec 'av1'", kNothing},
        {{"--codec", "HEVC"}, 2, "unknown codec 'HEVC'", kNothing},
        {{"--codec", "h256"}, 2, "unknown codec 'h256'", kNothing},
        {{"--capture", "X11"}, 2, "unknown capture mode 'X11'", kNothing},
        {{"--capture", ""}, 2, "unknown capture mode ''", kNothing},
        {{"--json"}, 2, "option '--json' goes with --doctor", kNothing},
        {{"--portal", "--audio"}, 2, "option '--portal' goes with --doctor", kNothing},
        {{"-h"}, 0, "", kUsage},
        {{"--help", "--bogus"}, 0, "", kUsage},
        {{"--fps", "30", "--help", "--codec", "vp9"}, 0, "", kUsage},
        {{"--bogus", "--help"}, 2, "unknown argument '--bogus' (see --help)", kNothing},
        {{"--bogus", "--selftest"}, 2, "unknown argument '--bogus' (see --help)", kNothing},
        {{"--version", "--bogus"}, 0, "", kVersion},
        {{"--codec", "vp9", "--version"}, 2, "unknown codec 'vp9'", kNothing},
    };
    const std::string usage = usage_text("/opt/qv/quovia-agent");
    const std::string pointer = "Run '/opt/qv/quovia-agent --help' for the options.\n";
    for (const auto& c : kCases) {
        ParseOutcome out = parse(c.args);
        std::string label = *c.args.begin();
        EXPECT_FALSE(out.run) << label;
        EXPECT_EQ(out.exit_code, c.exit_code) << label;
        EXPECT_EQ(out.error, c.error) << label;
        const std::string want_out = c.out == kUsage     ? usage
                                     : c.out == kVersion ? std::string(build::version()) + "\n"
                                                         : std::string();
        EXPECT_EQ(out.stdout_text, want_out) << label;
        EXPECT_EQ(out.stderr_text, c.exit_code == 2 ? pointer : std::string()) << label;
    }
}

// A typo in the port base must not move the agent elsewhere without a word.
TEST(Options, PortBaseIsAWholeNumberThatLeavesRoomForSixPorts) {
    struct Case {
        const char* value;
        int port_base;  // -1: refused
    } const kCases[] = {
        {"47998", 47998}, {"1", 1},       {"65530", 65530}, {"047600", 47600}, {"0", -1},
        {"65531", -1},    {"70000", -1},  {"abc", -1},      {"-1", -1},        {"47600x", -1},
        {" 47600", -1},   {"+47600", -1}, {"", -1},         {"4.7e4", -1},     {"99999999999", -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("'") + c.value + "'");
        ParseOutcome out = parse({"--port-base", c.value});
        if (c.port_base < 0) {
            EXPECT_FALSE(out.run);
            EXPECT_EQ(out.exit_code, 2);
            EXPECT_EQ(out.error,
                      std::string("option '--port-base' needs a whole number from 1 to 65530, not '") +
                          c.value + "'");
            EXPECT_EQ(out.stdout_text, "");
        } else {
            EXPECT_TRUE(out.run) << out.error;
            EXPECT_EQ(out.options.port_base, c.port_base);
        }
    }
}

// The error line names the option and stays on screen: a pointer to --help, not the help.
TEST(Options, EveryValuedOptionWithoutItsValueNamesItself) {
    const char* const kValued[] = {"--saas-url",        "--token",   "--token-sha256", "--display",
                                   "--port-base",       "--encoder", "--codec",        "--bitrate",
                                   "--reconnect-grace", "--fps",     "--width",        "--height",
                                   "--capture"};
    for (const char* option : kValued) {
        for (auto args : {argv_of({option}), argv_of({"--audio", "--port-base", "9000", option})}) {
            ParseOutcome out = parse_command_line(args, Options{});
            EXPECT_FALSE(out.run) << option;
            EXPECT_EQ(out.exit_code, 2) << option;
            EXPECT_EQ(out.error, std::string("option '") + option + "' needs a value");
            EXPECT_EQ(out.stderr_text, "Run '/opt/qv/quovia-agent --help' for the options.\n");
            EXPECT_EQ(out.stdout_text, "") << option;
        }
    }
    // A flag is no value: the option before it takes it verbatim, as before.
    EXPECT_EQ(parse({"--token", "--fps"}).options.token, "--fps");
}

TEST(Options, ValuesAndFlags) {
    struct Case {
        std::initializer_list<const char*> args;
        std::function<bool(const ParseOutcome&)> check;
        const char* what;
    };
    const Case kCases[] = {
        {{},
         [](auto& o) {
             return o.options.port_base == 47998 && o.options.capture == "auto" && o.options.input &&
                    !o.options.audio && o.options.reconnect_grace_s == 60 && o.options.fps == 60 &&
                    o.options.saas_url.empty() && o.log_threshold == 2;
         },
         "defaults"},
        {{"--port-base", "5000", "--port-base", "6000"},
         [](auto& o) { return o.options.port_base == 6000; },
         "later port base wins"},
        {{"--doctor", "--json", "--portal"},
         [](auto& o) { return o.options.doctor && o.options.doctor_json && o.options.doctor_portal; },
         "doctor"},
        {{"--reconnect-grace", "-5"},
         [](auto& o) { return o.options.reconnect_grace_s == 0; },
         "negative grace"},
        {{"--reconnect-grace", "15"}, [](auto& o) { return o.options.reconnect_grace_s == 15; }, "grace"},
        // Values past the signed range would hold the session for a negative time (or wrap to a
        // short one); they keep the longest hold instead.
        {{"--reconnect-grace", "2147483648"},
         [](auto& o) { return o.options.reconnect_grace_s == 2147483647u; },
         "grace above INT32_MAX"},
        {{"--reconnect-grace", "4294967301"},
         [](auto& o) { return o.options.reconnect_grace_s == 2147483647u; },
         "grace that would wrap to 5"},
        {{"--reconnect-grace", "99999999999999999999999"},
         [](auto& o) { return o.options.reconnect_grace_s == 2147483647u; },
         "grace beyond long"},
        {{"--encoder", "nvenc"}, [](auto& o) { return o.options.encoder == EncoderBackend::Nvenc; }, "nvenc"},
        {{"--encoder", "vaapi"}, [](auto& o) { return o.options.encoder == EncoderBackend::Vaapi; }, "vaapi"},
        {{"--encoder", "sw"}, [](auto& o) { return o.options.encoder == EncoderBackend::X264; }, "sw"},
        {{"--encoder", "software"},
         [](auto& o) { return o.options.encoder == EncoderBackend::X264; },
         "software"},
        {{"--encoder", "x264", "--encoder", "auto"},
         [](auto& o) { return o.options.encoder == EncoderBackend::Auto; },
         "later wins"},
        {{"--codec", "h265"}, [](auto& o) { return o.options.codec == VideoCodec::HEVC; }, "h265"},
        {{"--codec", "hevc", "--codec", "avc"},
         [](auto& o) { return o.options.codec == VideoCodec::H264; },
         "avc"},
        {{"--capture", "synthetic"}, [](auto& o) { return o.options.capture == "synthetic"; }, "capture"},
        {{"--fps", "30", "--fps", "90"}, [](auto& o) { return o.options.fps == 90; }, "later fps wins"},
        {{"--bitrate", "8000", "--width", "1280", "--height", "720"},
         [](auto& o) {
             return o.options.bitrate_kbps == 8000 && o.options.width == 1280 && o.options.height == 720;
         },
         "numbers"},
        {{"--audio", "--no-audio"}, [](auto& o) { return !o.options.audio; }, "no-audio"},
        {{"--audio", "--audio-parity", "--media-rfi"},
         [](auto& o) { return o.options.audio && o.options.audio_parity && o.options.media_rfi; },
         "switches on"},
        {{"--adaptive-bitrate"}, [](auto& o) { return o.options.adaptive_bitrate; }, "adaptive bitrate on"},
        {{"--adaptive-bitrate", "--no-adaptive-bitrate"},
         [](auto& o) { return !o.options.adaptive_bitrate; },
         "adaptive bitrate off again"},
        {{"--no-input", "--selftest"},
         [](auto& o) { return !o.options.input && o.options.selftest; },
         "input, selftest"},
        {{"-v"}, [](auto& o) { return o.log_threshold == 1; }, "-v"},
        {{"-v", "-q"}, [](auto& o) { return o.log_threshold == 3; }, "-q after -v"},
        {{"--quiet", "-v"}, [](auto& o) { return o.log_threshold == 1; }, "-v after --quiet"},
        {{"--verbose"}, [](auto& o) { return o.log_threshold == 2; }, "--verbose is accepted"},
        {{"--token", "--verbose", "--display", ":5"},
         [](auto& o) { return o.options.token == "--verbose" && o.options.display == ":5"; },
         "value taken verbatim"},
        {{"--saas-url", "wss://x", "--token-sha256", "ab"},
         [](auto& o) { return o.options.saas_url == "wss://x" && o.options.token_sha256 == "ab"; },
         "strings"},
    };
    for (const auto& c : kCases) {
        ParseOutcome out = parse(c.args);
        EXPECT_TRUE(out.run) << c.what << ": " << out.error;
        EXPECT_TRUE(c.check(out)) << c.what;
    }
}

TEST(Options, EnvironmentDefaultsAndTheirOverrides) {
    struct Case {
        const char* rfi;       // nullptr: unset
        const char* parity;    // nullptr: unset
        const char* adaptive;  // nullptr: unset
        std::initializer_list<const char*> args;
        bool media_rfi;
        bool audio_parity;
        bool adaptive_bitrate;
    };
    const Case kCases[] = {
        {nullptr, nullptr, nullptr, {}, false, false, false},
        {"Yes", nullptr, "On", {}, true, false, true},
        {"2", "1", "2", {}, false, true, false},
        {"enabled", "TRUE", "enabled", {}, true, true, true},
        {"", "", "", {}, false, false, false},
        {"on", "on", "yes", {"--no-media-rfi", "--no-audio-parity", "--no-adaptive-bitrate"}, false, false, false},
        {"0", "0", "off", {"--media-rfi", "--audio-parity", "--adaptive-bitrate"}, true, true, true},
    };
    for (const auto& c : kCases) {
        set_env("QV_MEDIA_RFI", c.rfi);
        set_env("QV_AUDIO_PARITY", c.parity);
        set_env("QV_ADAPTIVE_BITRATE", c.adaptive);
        ParseOutcome out = parse_command_line(argv_of(c.args), options_from_environment());
        ASSERT_TRUE(out.run);
        EXPECT_EQ(out.options.media_rfi, c.media_rfi) << (c.rfi ? c.rfi : "unset");
        EXPECT_EQ(out.options.audio_parity, c.audio_parity) << (c.parity ? c.parity : "unset");
        EXPECT_EQ(out.options.adaptive_bitrate, c.adaptive_bitrate) << (c.adaptive ? c.adaptive : "unset");
    }
    unsetenv("QV_MEDIA_RFI");
    unsetenv("QV_AUDIO_PARITY");
    unsetenv("QV_ADAPTIVE_BITRATE");
}

// A service hands the token over in its environment, so that it is not in every user's ps.
TEST(Options, TokenFromTheEnvironmentUnlessGivenOnTheCommandLine) {
    struct Case {
        const char* env;  // nullptr: unset
        std::initializer_list<const char*> args;
        const char* token;
    };
    const Case kCases[] = {
        {nullptr, {}, ""},
        {"pc-secret", {}, "pc-secret"},
        {"pc-secret", {"--token", "from-args"}, "from-args"},
        {"", {}, ""},
    };
    for (const auto& c : kCases) {
        set_env("QV_TOKEN", c.env);
        ParseOutcome out = parse_command_line(argv_of(c.args), options_from_environment());
        ASSERT_TRUE(out.run);
        EXPECT_EQ(out.options.token, c.token) << (c.env ? c.env : "unset");
    }
    unsetenv("QV_TOKEN");
}

TEST(Options, ConsoleLogChoice) {
    struct Case {
        const char* env;
        std::initializer_list<const char*> args;
        bool console;
    };
    const Case kCases[] = {
        {nullptr, {}, false},
        {"1", {}, true},
        {"true", {}, true},
        {"TRUE", {}, true},
        {"yes", {}, true},
        {"on", {}, true},
        {"ON", {}, true},
        {"True", {}, false},
        {"YES", {}, false},
        {"On", {}, false},
        {"enabled", {}, false},
        {"", {}, false},
        {"0", {}, false},
        {" 1", {}, false},
        {nullptr, {"--verbose"}, true},
        {"0", {"--fps", "30", "--verbose"}, true},
        {nullptr, {"--token", "--verbose"}, true},  // as an option's value, too
        {nullptr, {"--verbose=1"}, false},
        {nullptr, {"-verbose"}, false},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(console_log_requested(argv_of(c.args), c.env), c.console) << (c.env ? c.env : "unset");
    // The program name is not an argument.
    EXPECT_FALSE(console_log_requested({"--verbose"}, nullptr));
}

TEST(Options, UsageTextIsExact) {
    const std::string kExpected =
        "quovia-agent — Linux merchant agent\n"
        "Usage: ./qa [options]\n"
        "\n"
        "Modes:\n"
        "  (no --saas-url)        standalone: accept launcher handshakes\n"
        "                         on TCP <port-base>+3 in a loop\n"
        "  --saas-url <ws://h:p>  connect to SaaS backend (wss:// ok)\n"
        "\n"
        "Options:\n"
        "  --token <t>         SaaS agent-token header value\n"
        "  --token-sha256 <h>  expected SHA-256 hex of session token\n"
        "  --display <name>    X display for capture (default $DISPLAY)\n"
        "  --port-base <n>     UDP/TCP port base (default 47998)\n"
        "  --encoder <e>       auto | nvenc | vaapi | x264  (default auto)\n"
        "  --codec <c>         h264 | hevc  (default h264)\n"
        "  --bitrate <kbps>    default video bitrate  (default 15000)\n"
        "  --fps <n>           default fps            (default 60)\n"
        "  --reconnect-grace <s>  hold a session this long after a client\n"
        "                         drops, so it can reconnect (default 60, 0=off)\n"
        "  --width / --height  default/fallback resolution (1920x1080)\n"
        "  --capture <mode>    auto | x11 | portal | synthetic (default auto)\n"
        "  --audio             enable audio pipeline  (default off)\n"
        "  --no-audio          no audio pipeline (the default)\n"
        "  --audio-parity      send 4 data + 2 wirehair repair symbols per\n"
        "                      20 ms audio block (P6; needs --audio; default\n"
        "                      off, QV_AUDIO_PARITY=1 also enables)\n"
        "  --no-audio-parity   force the 4:2 parity off\n"
        "  --media-rfi         handle P5 reference-frame invalidation requests\n"
        "                      (default off; no backend implements reference\n"
        "                      invalidation, so CAP_RFI still answers 0 and the\n"
        "                      IDR path is unchanged; QV_MEDIA_RFI=1 also)\n"
        "  --no-media-rfi      force RFI handling off\n"
        "  --adaptive-bitrate  follow what the link carries, below the launcher's\n"
        "                      bitrate (default off: the launcher's bitrate is\n"
        "                      kept; QV_ADAPTIVE_BITRATE=1 also)\n"
        "  --no-adaptive-bitrate  force the adaptive bitrate off\n"
        "  --no-input          disable /dev/uinput input receiver\n"
        "  --selftest          run offline wire-format self-tests\n"
        "  --doctor            check whether this PC is ready to be rented\n"
        "                      (with the options above; --json: one JSON object;\n"
        "                      --portal: ask for the screen-sharing permission)\n"
        "  -v                  debug logging (more detail in the log file)\n"
        "  --verbose           the raw log in the terminal instead of the status\n"
        "                      screen (support; QV_CONSOLE_LOG=1 does the same)\n"
        "  -q                  quiet (warn+) logging\n"
        "  --quiet             the same as -q\n"
        "  -h, --help          this help\n"
        "  --version           print the version and exit\n";
    EXPECT_EQ(usage_text("./qa"), kExpected);
    // A program name with a percent sign is text, not a format.
    EXPECT_NE(usage_text("a%sb").find("Usage: a%sb [options]\n"), std::string::npos);
}

}  // namespace
}  // namespace qv

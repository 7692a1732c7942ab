#include "app/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "app/build_info.h"
#include "app/saas_url.h"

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

constexpr const char* kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kPointer = "Run '/opt/qv/quovia-agent --help' for the options.\n";

// A refused value: the one error line and the pointer, nothing else, and the agent does not run.
void expect_refused(const ParseOutcome& out, const std::string& error) {
    EXPECT_FALSE(out.run);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.error, error);
    EXPECT_EQ(out.stderr_text, kPointer);
    EXPECT_EQ(out.stdout_text, "");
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
        {{"--rate-control", "cbr"}, 2, "unknown rate control 'cbr' (qp or vbv)", kNothing},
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

// Every number the owner gives is a whole number in the range the help names; a typo, a sign, an
// exponent or a value past the range is refused, never read as another number or wrapped.
TEST(Options, NumericOptionsAreWholeNumbersInTheirRange) {
    struct Case {
        const char* option;
        const char* value;
        int64_t taken;  // -1: refused
    } const kCases[] = {
        {"--fps", "1", 1},
        {"--fps", "120", 120},
        {"--fps", "060", 60},
        {"--fps", "0", -1},
        {"--fps", "121", -1},
        {"--fps", "abc", -1},
        {"--fps", "-5", -1},
        {"--fps", "30.5", -1},
        {"--fps", "1e2", -1},
        {"--fps", " 60", -1},
        {"--fps", "60 ", -1},
        {"--fps", "+60", -1},
        {"--fps", "", -1},
        {"--fps", "4294967356", -1},  // 60 after a wrap at 2^32
        {"--width", "16", 16},
        {"--width", "4096", 4096},
        {"--width", "1280", 1280},
        {"--width", "1281", -1},
        {"--width", "14", -1},
        {"--width", "4098", -1},
        {"--width", "-5", -1},
        {"--width", "4294967291", -1},
        {"--height", "720", 720},
        {"--height", "1e3", -1},
        {"--height", "15", -1},
        {"--height", "0", -1},
        {"--bitrate", "200", 200},
        {"--bitrate", "15000", 15000},
        {"--bitrate", "200000", 200000},
        {"--bitrate", "199", -1},
        {"--bitrate", "200001", -1},
        {"--bitrate", "0", -1},
        {"--bitrate", "99999999999", -1},
        {"--bitrate", "8M", -1},
        {"--reconnect-grace", "0", 0},
        {"--reconnect-grace", "15", 15},
        {"--reconnect-grace", "3600", 3600},
        {"--reconnect-grace", "3601", -1},
        {"--reconnect-grace", "-5", -1},
        {"--reconnect-grace", "abc", -1},
        {"--reconnect-grace", "2147483648", -1},
        {"--reconnect-grace", "4294967301", -1},  // 5 after a wrap at 2^32
        {"--reconnect-grace", "99999999999999999999999", -1},
    };
    struct Range {
        const char* option;
        const char* words;
        uint32_t Options::*field;
    } const kRanges[] = {
        {"--fps", "a whole number from 1 to 120", &Options::fps},
        {"--width", "an even whole number from 16 to 4096", &Options::width},
        {"--height", "an even whole number from 16 to 4096", &Options::height},
        {"--bitrate", "a whole number from 200 to 200000", &Options::bitrate_kbps},
        {"--reconnect-grace", "a whole number from 0 to 3600", &Options::reconnect_grace_s},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.option) + " '" + c.value + "'");
        const Range* range = nullptr;
        for (const Range& r : kRanges)
            if (std::string_view(r.option) == c.option) range = &r;
        ASSERT_NE(range, nullptr);
        // After a valid value of its own, so a refusal cannot pass by keeping a default.
        ParseOutcome out = parse({"--port-base", "9000", c.option, c.value});
        if (c.taken < 0) {
            expect_refused(out, std::string("option '") + c.option + "' needs " + range->words + ", not '" +
                                    c.value + "'");
        } else {
            ASSERT_TRUE(out.run) << out.error;
            EXPECT_EQ(out.options.*range->field, uint32_t(c.taken));
        }
    }
    // The defaults sit inside the ranges.
    const Options defaults;
    EXPECT_EQ(defaults.fps, 60u);
    EXPECT_EQ(defaults.width, 1920u);
    EXPECT_EQ(defaults.height, 1080u);
    EXPECT_EQ(defaults.bitrate_kbps, 15000u);
    EXPECT_EQ(defaults.reconnect_grace_s, 60u);
}

// The command line of a report that started an agent with everything wrong: the first bad number
// stops it, before anything reaches the platform.
TEST(Options, TheFirstBadNumberStopsTheAgent) {
    ParseOutcome out = parse({"--saas-url", "ws://127.0.0.1:41300", "--port-base", "41400", "--fps", "abc",
                              "--width", "-5", "--height", "1e3", "--bitrate", "99999999999"});
    expect_refused(out, "option '--fps' needs a whole number from 1 to 120, not 'abc'");
}

// The hash a launcher's token is checked against: 64 hex digits, or nothing. The value is not
// repeated in the error: it may be the token itself.
TEST(Options, TokenHashIsSixtyFourHexDigitsOrEmpty) {
    const std::string upper = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
    struct Case {
        std::string value;
        const char* error;  // nullptr: taken
    } const kCases[] = {
        {kHash, nullptr},
        {upper, nullptr},
        {"", nullptr},
        {"nothex", "this value has 6 characters)"},
        {std::string(kHash).substr(0, 63), "this value has 63 characters)"},
        {std::string(kHash) + "0", "this value has 65 characters)"},
        {std::string(kHash).substr(0, 63) + "g", "this value has 64 characters, not all of them hex digits)"},
        {std::string(" ").append(std::string(kHash), 1), "this value has 64 characters, not all of them hex digits)"},
        {"pc-secret-session-token", "this value has 23 characters)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE("'" + c.value + "'");
        std::vector<std::string> args = argv_of({"--token-sha256"});
        args.push_back(c.value);
        const ParseOutcome out = parse_command_line(args, Options{});
        if (c.error == nullptr) {
            ASSERT_TRUE(out.run) << out.error;
            EXPECT_EQ(out.options.token_sha256, c.value);
        } else {
            expect_refused(
                out, std::string("option '--token-sha256' needs the SHA-256 of the session token: 64 hex "
                                 "digits (") +
                         c.error);
            if (c.value.size() > 3) {
                EXPECT_EQ(out.error.find(c.value), std::string::npos) << "the value is repeated";
            }
        }
    }
}

// A platform address the agent cannot use stops it on the command line, with the same words the
// URL's own check gives, before anything else is printed or connected.
TEST(Options, APlatformUrlIsCheckedWithTheOtherArguments) {
    const char* kUrls[] = {"http://x",
                           "ws://",
                           "wss://",
                           "ftp://h:1",
                           "ws://127.0.0.1:0",
                           "ws://127.0.0.1:41300",
                           "wss://platform.example:443",
                           "ws://127.0.0.1:99999",
                           "wss://h:443x",
                           "WSS://h"};
    for (const char* url : kUrls) {
        SCOPED_TRACE(url);
        const SaasEndpoint endpoint = parse_saas_url(url);
        ParseOutcome out = parse({"--saas-url", url, "--no-input"});
        if (endpoint.ok) {
            ASSERT_TRUE(out.run) << out.error;
            EXPECT_EQ(out.options.saas_url, url);
        } else {
            ASSERT_FALSE(endpoint.error.empty());
            expect_refused(out, endpoint.error);
        }
    }
    // Refused whatever follows: the URL is read in its place, left to right.
    expect_refused(parse({"--saas-url", "http://x", "--bogus"}), parse_saas_url("http://x").error);
    EXPECT_FALSE(parse({"--saas-url", "http://x"}).run);
    EXPECT_TRUE(parse({"--saas-url", "ws://127.0.0.1:41300"}).run);
}

// Numbers the agent reads from its environment are checked at start as the options are.
TEST(Options, NumericEnvironmentSettingsAreCheckedLikeOptions) {
    struct Case {
        const char* portal_timeout_ms;  // nullptr: unset
        const char* drop_pct;
        const char* error;  // nullptr: runs
    } const kCases[] = {
        {nullptr, nullptr, nullptr},
        {"", "", nullptr},
        {"1", "0", nullptr},
        {"120000", "5", nullptr},
        {"600000", "99", nullptr},
        {"0", nullptr, "QV_PORTAL_TIMEOUT_MS needs a whole number of milliseconds from 1 to 600000, not '0'"},
        {"600001", nullptr,
         "QV_PORTAL_TIMEOUT_MS needs a whole number of milliseconds from 1 to 600000, not '600001'"},
        {"soon", nullptr,
         "QV_PORTAL_TIMEOUT_MS needs a whole number of milliseconds from 1 to 600000, not 'soon'"},
        {"5000ms", nullptr,
         "QV_PORTAL_TIMEOUT_MS needs a whole number of milliseconds from 1 to 600000, not '5000ms'"},
        {nullptr, "100", "QV_DEBUG_DROP_PCT needs a whole number of per cent from 0 to 99, not '100'"},
        {nullptr, "-1", "QV_DEBUG_DROP_PCT needs a whole number of per cent from 0 to 99, not '-1'"},
        {nullptr, "5%", "QV_DEBUG_DROP_PCT needs a whole number of per cent from 0 to 99, not '5%'"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.portal_timeout_ms ? c.portal_timeout_ms : "unset") + " / " +
                     (c.drop_pct ? c.drop_pct : "unset"));
        ParseOutcome out = refuse_bad_environment(parse({"--fps", "30"}), "/opt/qv/quovia-agent",
                                                  c.portal_timeout_ms, c.drop_pct);
        if (c.error == nullptr) {
            EXPECT_TRUE(out.run) << out.error;
            EXPECT_EQ(out.options.fps, 30u);
        } else {
            expect_refused(out, c.error);
        }
    }
    // --help and --version need no settings; an argument error keeps its own line.
    EXPECT_EQ(refuse_bad_environment(parse({"--help"}), "x", "soon", nullptr).exit_code, 0);
    EXPECT_EQ(refuse_bad_environment(parse({"--fps", "0"}), "x", "soon", nullptr).error,
              "option '--fps' needs a whole number from 1 to 120, not '0'");
}

// The error line names the option and stays on screen: a pointer to --help, not the help.
TEST(Options, EveryValuedOptionWithoutItsValueNamesItself) {
    const char* const kValued[] = {"--saas-url",        "--token",       "--token-sha256", "--display",
                                   "--port-base",       "--encoder",     "--codec",        "--bitrate",
                                   "--reconnect-grace", "--fps",         "--width",        "--height",
                                   "--capture",         "--rate-control"};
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
        {{"--reconnect-grace", "15"}, [](auto& o) { return o.options.reconnect_grace_s == 15; }, "grace"},
        {{"--encoder", "nvenc"}, [](auto& o) { return o.options.encoder == EncoderBackend::Nvenc; }, "nvenc"},
        {{"--encoder", "vaapi"}, [](auto& o) { return o.options.encoder == EncoderBackend::Vaapi; }, "vaapi"},
        {{"--encoder", "sw"}, [](auto& o) { return o.options.encoder == EncoderBackend::Software; }, "sw"},
        {{"--encoder", "software"},
         [](auto& o) { return o.options.encoder == EncoderBackend::Software; },
         "software"},
        {{"--encoder", "x264", "--encoder", "auto"},
         [](auto& o) { return o.options.encoder == EncoderBackend::Auto; },
         "later wins"},
        {{"--rate-control", "vbv"},
         [](auto& o) { return o.options.rate_control == SoftwareRateControl::Vbv; },
         "vbv"},
        {{"--rate-control", "vbv", "--rate-control", "qp"},
         [](auto& o) { return o.options.rate_control == SoftwareRateControl::FrameQp; },
         "later rate control wins"},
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
        {{"--saas-url", "wss://x", "--token-sha256", kHash},
         [](auto& o) { return o.options.saas_url == "wss://x" && o.options.token_sha256 == kHash; },
         "strings"},
        // What the service passes when its settings leave them empty: standalone, no hash.
        {{"--saas-url", "", "--token-sha256", ""},
         [](auto& o) { return o.options.saas_url.empty() && o.options.token_sha256.empty(); },
         "empty values"},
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

// Read by the PC's owner on a terminal: no line wider than 79 columns, none of the design's own
// words, and what an owner needs first (the token's variable, that standalone needs the hash,
// where the log is, every number's range).
TEST(Options, UsageTextSpeaksToTheOwner) {
    const std::string text = usage_text("quovia-agent");
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        // The text is ASCII (checked below), so bytes are columns.
        EXPECT_LE(end - at, 79u) << text.substr(at, end - at);
    }
    for (const char* jargon :
         {"merchant", "SaaS", "P5", "P6", "CAP_RFI", "IDR", "wirehair", "RFI handling", "HKDF", "backend"})
        EXPECT_EQ(text.find(jargon), std::string::npos) << jargon;
    for (const char* needed :
         {"QV_TOKEN", "Needs --token-sha256", "~/.local/state/quovia/agent.log", "QV_LOG_FILE", "1-120",
          "16-4096", "200-200000", "0-3600", "1-65530", "agent.env"})
        EXPECT_NE(text.find(needed), std::string::npos) << needed;
    for (unsigned char c : text) EXPECT_LT(c, 0x80) << "an owner's terminal may not show UTF-8";
}

TEST(Options, UsageTextIsExact) {
    const std::string kExpected =
        "quovia-agent - lets players of the Quovia platform play on this PC: it\n"
        "streams the desktop's picture (and sound) to the player's launcher and\n"
        "passes the player's keyboard and mouse to the desktop.\n"
        "Usage: ./qa [options]\n"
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
    EXPECT_EQ(usage_text("./qa"), kExpected);
    // A program name with a percent sign is text, not a format.
    EXPECT_NE(usage_text("a%sb").find("Usage: a%sb [options]\n"), std::string::npos);
}

}  // namespace
}  // namespace qv

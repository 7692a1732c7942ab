// The doctor's report, pure: findings in, the owner's text in English and Russian and the JSON
// for scripts out, against golden copies; and every finding says something in both languages.
#include "doctor/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "doctor/report_texts.h"
#include "tests/support/test_env.h"
#include "text/metrics.h"

namespace qv::doctor {
namespace {

using text::Lang;

std::string fixture(const std::string& name) {
    return test::read_file(test::source_dir() + "/tests/doctor/fixtures/" + name);
}

// A PC with a little of everything wrong.
Report troubled_pc() {
    Report r;
    r.version = "0.1.0";
    r.hostname = "gamer-pc";
    r.elapsed_ms = 4350;
    CaptureFinding capture;
    capture.mode = "auto";
    capture.why = CaptureFinding::Why::SessionTypeX11;
    capture.display = ":0";
    capture.width = 1920;
    capture.height = 1080;
    r.checks.push_back({capture, 120});

    EncoderLadderFinding ladder;
    ladder.nvidia_present = true;
    ladder.rungs = {
        {"h264_nvenc",
         EncoderBackend::Nvenc,
         EncoderRung::State::Failed,
         {EncoderOpenFailure::Kind::Refused, "Operation not permitted"}},
        {"h264_vaapi",
         EncoderBackend::Vaapi,
         EncoderRung::State::NoDevice,
         {EncoderOpenFailure::Kind::NoDevice, "/dev/dri/renderD128"}},
        {"libx264", EncoderBackend::Software, EncoderRung::State::Opened, {}},
    };
    r.checks.push_back({ladder, 310});

    EncoderSpeedFinding speed;
    speed.ran = true;
    speed.encoder = "libx264";
    speed.frames = 94;
    speed.seconds = 2.01;
    speed.ms_per_frame = 21.4;
    speed.frames_per_second = 46.7;
    speed.best = StreamSize{1280, 720, 60};
    speed.best_ms_per_frame = 9.8;
    r.checks.push_back({speed, 3020});

    SoundFinding sound;
    sound.outcome = SoundFinding::Outcome::Muted;
    sound.sink = "alsa_output.pci-0000_00_1f.3.analog-stereo";
    sound.monitor = sound.sink + ".monitor";
    sound.muted = true;
    sound.first_bytes_ms = 180;
    r.checks.push_back({sound, 400});

    InputFinding input;
    input.outcome = InputFinding::Outcome::NotWritable;
    input.detail = "Permission denied";
    input.package_installed = true;
    r.checks.push_back({input, 0});

    PortsFinding ports;
    for (const AgentPort& p : agent_ports(47998)) {
        PortFinding pf;
        pf.port = p;
        pf.needed = p.bound_here && p.offset != 5;
        if (p.offset == 3) pf.probe = {PortState::Taken, EADDRINUSE, SocketHolder{4242, "nc"}};
        ports.ports.push_back(pf);
    }
    r.checks.push_back({ports, 8});

    PlatformFinding platform;
    platform.outcome = PlatformFinding::Outcome::TokenRefused;
    platform.url = "wss://platform.example";
    platform.host = "platform.example";
    platform.port = 443;
    platform.tls = true;
    platform.address = "203.0.113.10";
    platform.http_status = 403;
    r.checks.push_back({platform, 480});

    FilesFinding files;
    files.log = {"/home/olga/.local/state/quovia/agent.log", "/home/olga/.local/state/quovia",
                 PlaceFinding::State::Private, ""};
    files.token = {"/home/olga/.config/quovia/portal_restore_token", "/home/olga/.config/quovia",
                   PlaceFinding::State::OpenToOthers, ""};
    r.checks.push_back({files, 1});
    return r;
}

// A PC ready to be rented, with the agent already running on it.
Report ready_pc() {
    Report r;
    r.version = "0.1.0";
    r.hostname = "gamer-pc";
    r.elapsed_ms = 3900;
    CaptureFinding capture;
    capture.backend = CaptureFinding::Backend::Portal;
    capture.why = CaptureFinding::Why::SessionTypeWayland;
    capture.width = 2560;
    capture.height = 1440;
    r.checks.push_back({capture, 650});
    EncoderLadderFinding ladder;
    ladder.codec = "hevc";
    ladder.requested = "nvenc";
    ladder.nvidia_present = true;
    ladder.rungs = {{"hevc_nvenc", EncoderBackend::Nvenc, EncoderRung::State::Opened, {}},
                    {"hevc_vaapi", EncoderBackend::Vaapi, EncoderRung::State::NotTried, {}},
                    {"libx265", EncoderBackend::Software, EncoderRung::State::NotTried, {}}};
    r.checks.push_back({ladder, 200});
    EncoderSpeedFinding speed;
    speed.ran = true;
    speed.encoder = "hevc_nvenc";
    speed.frames = 600;
    speed.seconds = 2.0;
    speed.ms_per_frame = 3.3;
    speed.frames_per_second = 303;
    speed.holds = true;
    r.checks.push_back({speed, 2000});
    SoundFinding sound;
    sound.outcome = SoundFinding::Outcome::Delivering;
    sound.sink = "qvtest";
    sound.monitor = "qvtest.monitor";
    sound.first_bytes_ms = 230;
    r.checks.push_back({sound, 300});
    r.checks.push_back({InputFinding{}, 2});
    PortsFinding ports;
    for (const AgentPort& p : agent_ports(47998)) {
        PortFinding pf;
        pf.port = p;
        pf.needed = p.bound_here;
        if (p.offset == 3) pf.probe = {PortState::Taken, EADDRINUSE, SocketHolder{777, "quovia-agent"}};
        ports.ports.push_back(pf);
    }
    ports.base_claimed_by = SocketHolder{777, "quovia-agent"};
    r.checks.push_back({ports, 5});
    PlatformFinding platform;
    platform.outcome = PlatformFinding::Outcome::AgentRunning;
    platform.url = "wss://platform.example:8443";
    platform.host = "platform.example";
    platform.port = 8443;
    platform.tls = true;
    platform.address = "203.0.113.10";
    r.checks.push_back({platform, 350});
    FilesFinding files;
    files.log = {"/home/olga/.local/state/quovia/agent.log", "/home/olga/.local/state/quovia",
                 PlaceFinding::State::Private, ""};
    files.token = {"/home/olga/.config/quovia/portal_restore_token", "/home/olga/.config/quovia",
                   PlaceFinding::State::Private, ""};
    r.checks.push_back({files, 1});
    return r;
}

TEST(DoctorReport, TheWholeReportInEnglishAndRussianAsTheGoldenCopies) {
    struct Case {
        const char* name;
        Report report;
        Lang lang;
        const char* golden;
    } const kCases[] = {
        {"troubled, English", troubled_pc(), Lang::En, "troubled_en.txt"},
        {"troubled, Russian", troubled_pc(), Lang::Ru, "troubled_ru.txt"},
        {"ready, English", ready_pc(), Lang::En, "ready_en.txt"},
        {"ready, Russian", ready_pc(), Lang::Ru, "ready_ru.txt"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report_text(c.report, c.lang), fixture(c.golden));
    }
    EXPECT_EQ(exit_code_of(troubled_pc()), 1);
    EXPECT_EQ(exit_code_of(ready_pc()), 0);
}

TEST(DoctorReport, TheJsonIsTheGoldenCopyAndReadsBackAsTheReport) {
    const Report report = troubled_pc();
    const std::string text = report_json(report, Lang::En);
    EXPECT_EQ(text, fixture("troubled.json"));
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one object on one line";
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j.at("ready"), false);
    EXPECT_EQ(j.at("ok"), 1);
    EXPECT_EQ(j.at("warn"), 4);
    EXPECT_EQ(j.at("fail"), 3);
    EXPECT_EQ(j.at("lang"), "en");
    ASSERT_EQ(j.at("checks").size(), report.checks.size());
    const char* const kKeys[] = {"capture", "encoders", "encoder_speed", "sound",
                                 "input",   "ports",    "platform",      "files"};
    for (size_t i = 0; i < report.checks.size(); ++i) {
        const auto& check = j.at("checks")[i];
        EXPECT_EQ(check.at("check"), kKeys[i]);
        EXPECT_EQ(check.at("found"), found_text(report.checks[i].finding, Lang::En));
        EXPECT_EQ(check.at("fix"), fix_text(report.checks[i].finding, Lang::En));
        EXPECT_EQ(check.at("ms"), report.checks[i].elapsed_ms);
    }
    EXPECT_EQ(j.at("checks")[5].at("facts").at("ports")[3].at("holder").at("program"), "nc");
    EXPECT_EQ(j.at("checks")[2].at("facts").at("best").at("height"), 720);

    const nlohmann::json ru = nlohmann::json::parse(report_json(ready_pc(), Lang::Ru));
    EXPECT_EQ(ru.at("lang"), "ru");
    EXPECT_EQ(ru.at("ready"), true);
    EXPECT_EQ(ru.at("checks")[0].at("name"), "Захват экрана");
}

TEST(DoctorReport, OutsideTextCannotBreakALineOrTheJson) {
    Report r = troubled_pc();
    r.hostname = "pc\n\x1b[31mFAIL";
    auto& sound = std::get<SoundFinding>(r.checks[3].finding);
    sound.sink = "sink\nOK    Ports";
    sound.monitor = "\xff\xfe.monitor";
    const std::string text = report_text(r, Lang::En);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find("sink\nOK"), std::string::npos);
    // One line per check, one per fix, the title and the summary.
    int fixes = 0;
    for (const auto& c : r.checks) fixes += fix_text(c.finding, Lang::En).empty() ? 0 : 1;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), int(r.checks.size()) + fixes + 2) << text;
    EXPECT_NO_THROW(nlohmann::json::parse(report_json(r, Lang::En)));
}

// Every finding there can be says what it found and, unless it is OK, what to do, in both
// languages; and the Russian keeps short words with the next one as the status screen does.
TEST(DoctorReport, EveryOutcomeHasItsWordsInBothLanguages) {
    std::vector<Finding> all;
    for (int o = 0; o <= int(CaptureFinding::Outcome::TestPattern); ++o)
        for (int b = 0; b <= int(CaptureFinding::Backend::Synthetic); ++b)
            for (int w = 0; w <= int(CaptureFinding::Why::NoWayland); ++w) {
                CaptureFinding f;
                f.outcome = CaptureFinding::Outcome(o);
                f.backend = CaptureFinding::Backend(b);
                f.why = CaptureFinding::Why(w);
                f.display = ":0";
                f.token_path = "/home/o/.config/quovia/portal_restore_token";
                all.push_back(f);
            }
    for (int s = 0; s <= int(EncoderRung::State::EncodeFailed); ++s)
        for (int k = 0; k <= int(EncoderOpenFailure::Kind::SetUp); ++k)
            for (bool nvidia : {false, true}) {
                EncoderLadderFinding f;
                f.nvidia_present = nvidia;
                f.rungs = {{"h264_nvenc",
                            EncoderBackend::Nvenc,
                            EncoderRung::State(s),
                            {EncoderOpenFailure::Kind(k), "detail"}}};
                all.push_back(f);
            }
    for (bool ran : {false, true})
        for (bool holds : {false, true})
            for (bool best : {false, true}) {
                EncoderSpeedFinding f;
                f.ran = ran;
                f.encoder = "libx264";
                f.holds = holds;
                f.ms_per_frame = 12.5;
                f.frames_per_second = 80;
                if (best) f.best = StreamSize{1280, 720, 30};
                all.push_back(f);
            }
    for (int o = 0; o <= int(SoundFinding::Outcome::Delivering); ++o) {
        SoundFinding f;
        f.outcome = SoundFinding::Outcome(o);
        f.sink = "qvtest";
        f.monitor = "qvtest.monitor";
        f.detail = "Connection refused";
        all.push_back(f);
    }
    for (int o = 0; o <= int(InputFinding::Outcome::DeviceMade); ++o)
        for (bool package : {false, true}) {
            InputFinding f;
            f.outcome = InputFinding::Outcome(o);
            f.detail = "Permission denied";
            f.package_installed = package;
            all.push_back(f);
        }
    for (int state = 0; state <= int(PortState::Refused); ++state)
        for (bool holder : {false, true})
            for (int offset : {2, 3, 5}) {
                PortsFinding f;
                for (const AgentPort& p : agent_ports(47998)) {
                    PortFinding pf;
                    pf.port = p;
                    pf.needed = p.bound_here && p.offset != 5;
                    if (p.offset == offset) pf.probe = {PortState(state), EADDRINUSE, std::nullopt};
                    if (p.offset == offset && holder) pf.probe.holder = SocketHolder{12, "nc"};
                    f.ports.push_back(pf);
                }
                all.push_back(f);
            }
    for (int o = 0; o <= int(PlatformFinding::Outcome::Accepted); ++o)
        for (bool tls : {false, true})
            for (int flaw = 0; flaw <= int(UpgradeOutcome::Flaw::AcceptKeyWrong); ++flaw)
                for (const char* detail : {"", "detail"}) {
                    PlatformFinding f;
                    f.outcome = PlatformFinding::Outcome(o);
                    f.url = "wss://p.example";
                    f.host = "p.example";
                    f.port = 443;
                    f.tls = tls;
                    f.flaw = UpgradeOutcome::Flaw(flaw);
                    f.detail = detail;
                    f.waited_ms = 3000;
                    f.http_status = 503;
                    all.push_back(f);
                }
    for (int a = 0; a <= int(PlaceFinding::State::OpenToOthers); ++a)
        for (int b = 0; b <= int(PlaceFinding::State::OpenToOthers); ++b) {
            FilesFinding f;
            f.log = {"/x/agent.log", "/x", PlaceFinding::State(a), "Permission denied"};
            f.token = {"/y/portal_restore_token", "/y", PlaceFinding::State(b), "Permission denied"};
            all.push_back(f);
        }

    // A short word (or a number) followed by an ordinary space where a no-break one belongs.
    const std::regex loose_word(R"((^|[ («])(в|и|к|с|С|не|без|из|за|на|На) )");
    const std::regex loose_unit(R"([0-9] (с|мин|ч|%)([ ).,;:]|$))");
    for (const Finding& finding : all) {
        for (Lang l : {Lang::En, Lang::Ru}) {
            const std::string found = found_text(finding, l);
            const std::string fix = fix_text(finding, l);
            SCOPED_TRACE(found);
            EXPECT_FALSE(check_name(finding, l).empty());
            EXPECT_FALSE(found.empty());
            EXPECT_EQ(found.find('\n'), std::string::npos);
            EXPECT_EQ(fix.empty(), verdict_of(finding) == Verdict::Ok) << fix;
            if (l != Lang::Ru) continue;
            for (const std::string& text : {found, fix, check_name(finding, l)}) {
                EXPECT_FALSE(std::regex_search(text, loose_word)) << text;
                EXPECT_FALSE(std::regex_search(text, loose_unit)) << text;
            }
        }
    }
    for (const Report& r : {troubled_pc(), ready_pc()}) {
        const std::string summary = summary_text(r, Lang::Ru) + " " + report_title(r, Lang::Ru);
        EXPECT_FALSE(std::regex_search(summary, loose_word)) << summary;
        EXPECT_FALSE(std::regex_search(summary, loose_unit)) << summary;
    }
}

// What the report says is what the agent does: no TLS over ws://, a plain server behind wss://
// named as such, the package only where it is installed, the offered size, no portal said plainly.
TEST(DoctorReport, TheWordsSayWhatTheAgentDoes) {
    auto platform = [](PlatformFinding::Outcome o, bool tls, const std::string& host = "p.example") {
        PlatformFinding f;
        f.outcome = o;
        f.host = host;
        f.port = 43101;
        f.tls = tls;
        f.address = host;
        f.http_status = 403;
        return f;
    };
    using P = PlatformFinding::Outcome;
    InputFinding missing;
    missing.outcome = InputFinding::Outcome::Missing;
    InputFinding missing_with_package = missing;
    missing_with_package.package_installed = true;
    InputFinding not_writable;
    not_writable.outcome = InputFinding::Outcome::NotWritable;
    CaptureFinding no_bus;
    no_bus.backend = CaptureFinding::Backend::Portal;
    no_bus.why = CaptureFinding::Why::Requested;
    no_bus.mode = "portal";
    no_bus.outcome = CaptureFinding::Outcome::NoSessionBus;
    CaptureFinding no_portal = no_bus;
    no_portal.outcome = CaptureFinding::Outcome::NoPortal;
    EncoderSpeedFinding fast_pc;
    fast_pc.ran = true;
    fast_pc.encoder = "h264_nvenc";
    fast_pc.tested = {2560, 1440, 120};
    fast_pc.ms_per_frame = 9.0;
    fast_pc.frames_per_second = 111;
    fast_pc.smallest = {1280, 720, 30};
    EncoderLadderFinding broken_vaapi;
    broken_vaapi.rungs = {{"h264_nvenc",
                           EncoderBackend::Nvenc,
                           EncoderRung::State::NoDevice,
                           {EncoderOpenFailure::Kind::NoDevice, "/dev/nvidiactl"}},
                          {"h264_vaapi",
                           EncoderBackend::Vaapi,
                           EncoderRung::State::EncodeFailed,
                           {EncoderOpenFailure::Kind::Refused, "Input/output error"}},
                          {"libx264", EncoderBackend::Software, EncoderRung::State::Opened, {}}};
    EncoderSpeedFinding stopped;
    stopped.encoder = "h264_vaapi";
    stopped.failure = "Input/output error";
    struct Case {
        const char* name;
        Finding finding;
        Verdict verdict;
        std::vector<std::string> found_has, found_lacks, fix_has, fix_lacks;
    } const kCases[] = {
        {"accepted over ws://",
         platform(P::Accepted, false),
         Verdict::Warn,
         {"ws://p.example:43101 (p.example): DNS and TCP fine; the platform accepted the token, over ws:// "
          "without TLS"},
         {"TLS fine"},
         {"Use wss://"},
         {}},
        {"accepted over wss://",
         platform(P::Accepted, true),
         Verdict::Ok,
         {"DNS, TCP and TLS fine"},
         {},
         {},
         {}},
        {"no token over ws://",
         platform(P::NoToken, false),
         Verdict::Fail,
         {"DNS and TCP fine, but there is no token"},
         {"TLS"},
         {"QV_TOKEN"},
         {"cabinet"}},
        {"a running agent over ws://",
         platform(P::AgentRunning, false),
         Verdict::Warn,
         {"DNS and TCP fine; the token was not tried"},
         {"TLS"},
         {},
         {}},
        {"IPv6 in brackets",
         platform(P::Accepted, true, "::1"),
         Verdict::Ok,
         {"wss://[::1]:43101 (::1): "},
         {},
         {},
         {}},
        {"a plain server behind wss://",
         platform(P::NotTls, true),
         Verdict::Fail,
         {": the server does not speak TLS on that port"},
         {"version"},
         {"Check the port in SAAS_URL"},
         {"certificate"}},
        {"403",
         platform(P::TokenRefused, true),
         Verdict::Fail,
         {"HTTP 403: token refused"},
         {"accepted"},
         {"the agent token the platform issued for this PC", "QV_TOKEN"},
         {"cabinet"}},
        {"standalone without a hash",
         platform(P::StandaloneWithoutHash, false),
         Verdict::Fail,
         {"no --token-sha256", "refuses every launcher"},
         {},
         {"TOKEN_SHA256 in agent.env", "sha256sum"},
         {}},
        {"standalone with a hash",
         platform(P::Standalone, false),
         Verdict::Warn,
         {"not offered for rent"},
         {"refuses"},
         {"SAAS_URL"},
         {"TOKEN_SHA256"}},
        {"no uinput, no package",
         missing,
         Verdict::Fail,
         {"not loaded"},
         {},
         {"sudo modprobe uinput", "/etc/modules-load.d/uinput.conf"},
         {"the package loads it"}},
        {"no uinput, the package installed",
         missing_with_package,
         Verdict::Fail,
         {},
         {},
         {"sudo modprobe uinput (the package loads it at every boot)."},
         {"modules-load.d"}},
        {"uinput not writable, no package",
         not_writable,
         Verdict::Fail,
         {},
         {},
         {"Install the quovia-agent package"},
         {"The package gives it"}},
        {"--capture portal without a session bus",
         no_bus,
         Verdict::Fail,
         {"no screen-cast portal is reachable: this session has no D-Bus session bus"},
         {"will ask"},
         {"desktop session"},
         {}},
        {"a bus without a portal",
         no_portal,
         Verdict::Fail,
         {"no screen-cast portal is reachable"},
         {"will ask"},
         {"xdg-desktop-portal"},
         {}},
        {"the offered size and rate",
         fast_pc,
         Verdict::Warn,
         {"2560×1440@120 through NVENC", "too slow for 2560×1440@120"},
         {"1920×1080"},
         {"Not even 1280×720@30 holds"},
         {}},
        {"VA-API opens but cannot encode",
         broken_vaapi,
         Verdict::Warn,
         {"VA-API opens but fails its first pictures (Input/output error)", "sessions use software (x264)"},
         {"sessions use VA-API"},
         {"VA-API opens but cannot encode"},
         {}},
        {"the chosen encoder stops during the speed run",
         stopped,
         Verdict::Warn,
         {"not measured: VA-API stopped encoding (Input/output error)"},
         {"no encoder opens"},
         {"--encoder"},
         {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict_of(c.finding), c.verdict);
        const std::string found = found_text(c.finding, Lang::En);
        const std::string fix = fix_text(c.finding, Lang::En);
        for (const std::string& part : c.found_has) EXPECT_NE(found.find(part), std::string::npos) << found;
        for (const std::string& part : c.found_lacks) EXPECT_EQ(found.find(part), std::string::npos) << found;
        for (const std::string& part : c.fix_has) EXPECT_NE(fix.find(part), std::string::npos) << fix;
        for (const std::string& part : c.fix_lacks) EXPECT_EQ(fix.find(part), std::string::npos) << fix;
        // The Russian says as much: nothing left in English but names, commands and paths.
        EXPECT_NE(found_text(c.finding, Lang::Ru), found);
        if (!fix.empty()) {
            EXPECT_NE(fix_text(c.finding, Lang::Ru), fix);
        }
    }
}

TEST(DoctorReport, TheSummarySaysWhetherThePcIsReady) {
    Report r = ready_pc();
    EXPECT_EQ(summary_text(r, Lang::En), "Ready to be rented, with warnings: 7 OK, 1 WARN, 0 FAIL (3.9 s)");
    r.checks.erase(r.checks.begin() + 6);  // the platform's WARN
    EXPECT_EQ(summary_text(r, Lang::En), "Ready to be rented: 7 OK, 0 WARN, 0 FAIL (3.9 s)");
    EXPECT_EQ(summary_text(r, Lang::Ru), "Готов к\u00a0аренде: 7 OK, 0 WARN, 0 FAIL (3,9\u00a0с)");
    EXPECT_EQ(summary_text(troubled_pc(), Lang::En),
              "Not ready to be rented: 1 OK, 4 WARN, 3 FAIL \u2014 fix the FAIL lines first (4.3 s)");
}

}  // namespace
}  // namespace qv::doctor

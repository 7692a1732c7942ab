#include "app/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <thread>

#include "app/board_reports.h"
#include "app/build_info.h"
#include "app/mode_loops.h"
#include "app/panic_listener.h"
#include "app/signals.h"
#include "core/process_flags.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"
#include "status/board.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Build, VersionIsThreeNumbersAndTagNamesTheCommit) {
    std::string v = build::version();
    std::string c = build::commit();
    EXPECT_TRUE(std::regex_match(v, std::regex(R"(\d+\.\d+\.\d+)"))) << v;
    EXPECT_TRUE(std::regex_match(c, std::regex(R"([0-9a-f]{7})"))) << c;
    EXPECT_EQ(std::string(build::tag()), v + " (" + c + ")");
}

TEST(Startup, BoardStartStateAndStandaloneLink) {
    fill_board_start_state("/var/tmp/qv/agent.log");
    status::Snapshot s = status::board().snapshot();
    char name[256] = {};
    ASSERT_EQ(gethostname(name, 255), 0);
    EXPECT_EQ(s.version, build::version());
    EXPECT_EQ(s.hostname, name);
    EXPECT_EQ(s.log_path, "/var/tmp/qv/agent.log");
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].kind, status::EventKind::AgentStarted);
    EXPECT_EQ(s.events[0].value, 0);

    const uint64_t version = status::board().version();
    mark_board_standalone();
    s = status::board().snapshot();
    EXPECT_EQ(s.link, status::LinkState::Standalone);
    EXPECT_NEAR(double(s.link_since), double(time(nullptr)), 2.0);
    // A second start of the mode is no link change: link_since stays (the Board's own test
    // shows it on a clock of its own).
    mark_board_standalone();
    EXPECT_EQ(status::board().snapshot().link_since, s.link_since);
    EXPECT_EQ(status::board().version(), version + 2);
}

TEST(Startup, BannerNamesTheStartSettings) {
    Options o;
    o.port_base = 5000;
    o.capture = "synthetic";
    o.codec = VideoCodec::HEVC;
    o.encoder = EncoderBackend::Vaapi;
    o.bitrate_kbps = 8000;
    o.fps = 30;
    EXPECT_EQ(start_banner(o), std::string("quovia-agent (Linux) ") + build::tag() +
                                   " starting — port_base=5000 capture=synthetic codec=hevc backend=2 "
                                   "bitrate=8000kbps fps=30");
    EXPECT_NE(start_banner(Options{}).find("codec=h264 backend=0 bitrate=15000kbps fps=60"),
              std::string::npos);
}

TEST(Startup, NoLogFileInConsoleModeMeansTerminalOnlyWithTheReason) {
    test::LogCapture log;
    tui::ScreenRunner screen;
    EXPECT_EQ(set_up_terminal(true, "/nowhere/agent.log", false, "No such file or directory", screen),
              LogSetup::TerminalOnly);
    EXPECT_TRUE(
        log.contains("[WARN ] Log file /nowhere/agent.log cannot be written (No such file or directory) - logging to the terminal only"));
    EXPECT_FALSE(screen.running());
    // Console-log mode keeps the raw log on the terminal and starts no screen.
    EXPECT_EQ(set_up_terminal(true, "/x", true, "", screen), LogSetup::TerminalAndFile);
    EXPECT_FALSE(screen.running());
    struct Case {
        bool console, file_open;
        LogSetup setup;
    } const kCases[] = {
        {false, true, LogSetup::FileOnly},
        {false, false, LogSetup::ScreenOnly},  // a log that cannot be written keeps the screen
        {true, true, LogSetup::TerminalAndFile},
        {true, false, LogSetup::TerminalOnly},
    };
    for (const auto& c : kCases) EXPECT_EQ(choose_log_setup(c.console, c.file_open), c.setup);
}

TEST(Startup, UinputAlertWhenInputIsOnAndTheDeviceIsNotWritable) {
    test::TempDir dir;
    const std::string writable = dir.file("uinput");
    {
        FILE* f = std::fopen(writable.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    struct Case {
        const char* name;
        bool input;
        std::string path;
        bool raised;
        bool missing;  // the alert then asks for the module, not for a group
        std::string module_entry;
        bool packaged;  // the package's entry loads the module at boot: the fix may say so
    } const kCases[] = {
        {"no device", true, dir.file("missing"), true, true, dir.file("no-entry"), false},
        {"no device, the package installed", true, dir.file("missing"), true, true, writable, true},
        {"no device in a missing directory", true, dir.file("missing/uinput"), true, true, dir.file("no-entry"),
         false},
        {"writable device", true, writable, false, false, writable, false},
        {"input switched off", false, dir.file("missing/uinput"), false, false, writable, false},
    };
    status::Board& b = status::board();
    auto alert_events = [&] {
        status::Snapshot s = b.snapshot();
        return std::count_if(s.events.begin(), s.events.end(), [](const status::Event& e) {
            return e.kind == status::EventKind::AlertRaised && e.alert == uint8_t(status::Alert::Uinput);
        });
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        b.alert_cleared(status::Alert::Uinput);
        const auto events_before = alert_events();
        EXPECT_EQ(raise_uinput_alert_if_unwritable(c.input, c.path, c.module_entry), c.raised);
        EXPECT_EQ(b.snapshot().alert(status::Alert::Uinput), c.raised);
        if (c.raised) {
            EXPECT_EQ(b.snapshot().uinput_missing, c.missing);
            EXPECT_EQ(b.snapshot().uinput_module_packaged, c.packaged);
            // Its event keeps which fault it was, for the line the screen shows for it.
            const status::Snapshot s = b.snapshot();
            ASSERT_FALSE(s.events.empty());
            EXPECT_EQ(s.events.back().value, c.missing ? status::kUinputMissingEvent : 0);
        }
        EXPECT_EQ(alert_events(), events_before + (c.raised ? 1 : 0));
    }
}

// Standalone without the session token's hash refuses every launcher: the screen says so from
// the start, and the log once; a hash, or platform mode (the platform sends one per session),
// needs no alert.
TEST(Startup, TokenHashAlertWhenStandaloneHasNoHash) {
    struct Case {
        const char* name;
        const char* saas_url;
        const char* token_sha256;
        bool raised;
    } const kCases[] = {
        {"standalone without a hash", "", "", true},
        {"standalone with a hash", "", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
         false},
        {"platform mode", "wss://platform.example", "", false},
    };
    status::Board& b = status::board();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        b.alert_cleared(status::Alert::NoTokenHash);
        test::LogCapture log;
        Options o;
        o.saas_url = c.saas_url;
        o.token_sha256 = c.token_sha256;
        EXPECT_EQ(raise_token_hash_alert_if_missing(o), c.raised);
        EXPECT_EQ(b.snapshot().alert(status::Alert::NoTokenHash), c.raised);
        EXPECT_EQ(
            log.count("[WARN ] Standalone without a session token hash: every launcher will be refused. Set "
                      "TOKEN_SHA256 in ~/.config/quovia/agent.env"),
            c.raised ? 1 : 0)
            << log.text();
    }
}

TEST(Signals, StopSignalsSetTheFlagsAndStayArmed) {
    status::board();  // as start-up does, before any handler can run
    ASSERT_TRUE(install_signal_handler(SIGINT, on_sigint));
    ASSERT_TRUE(install_signal_handler(SIGTERM, on_sigint));
    ASSERT_TRUE(install_signal_handler(SIGUSR1, on_sigusr1));
    for (int sig : {SIGINT, SIGTERM, SIGINT}) {
        shutdown_flag.store(false);
        raise(sig);  // a reset handler would kill the process on the repeat
        EXPECT_TRUE(shutdown_flag.load());
        EXPECT_EQ(g_last_signal.load(), sig);
    }
    EXPECT_TRUE(status::board().snapshot().stopping);
    EXPECT_FALSE(panic_flag.load());
    raise(SIGUSR1);
    raise(SIGUSR1);
    EXPECT_TRUE(panic_flag.load());
    ASSERT_TRUE(ignore_signal(SIGPIPE));
    raise(SIGPIPE);
    shutdown_flag.store(false);
}

TEST(ModeLoops, WaitForShutdownSeesTheFlagWithoutASignal) {
    shutdown_flag.store(false);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_shutdown(300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    std::thread setter([] {
        std::this_thread::sleep_for(100ms);
        shutdown_flag.store(true);
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_shutdown(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    setter.join();
    shutdown_flag.store(false);
}

TEST(ModeLoops, BadPlatformUrlEndsWithExitCodeTwo) {
    const char* kUrls[] = {"ftp://x", "ws://h:0", "wss://", "ws://h:99999"};
    for (const char* url : kUrls) {
        test::LogCapture log;
        AgentSettings settings;
        settings.platform.url = url;
        EXPECT_EQ(run_platform_mode(settings), 2) << url;
        EXPECT_EQ(log.count("[ERROR] option '--saas-url' "), 1) << url;
    }
}

}  // namespace
}  // namespace qv

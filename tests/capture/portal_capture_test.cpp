// PortalCapture through the whole conversation: a private session bus, the portal stand-in on it,
// and a real PipeWire daemon whose video source the stand-in grants.
#include "capture/portal_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "core/clock.h"
#include "tests/capture/portal_peers.h"
#include "tests/support/log_capture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Short enough for a test, long enough for a loaded sanitizer build.
PortalTimeouts test_timeouts() {
    PortalTimeouts t;
    t.call_ms = 10'000;
    t.create_session_ms = 10'000;
    t.select_sources_ms = 10'000;
    t.start_with_token_ms = 10'000;
    t.start_without_token_ms = 10'000;
    t.first_frame_with_token_ms = 30'000;
    t.first_frame_without_token_ms = 30'000;
    return t;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class PortalCaptureTest : public testing::Test {
protected:
    // One bus and daemon for the suite: starting them takes seconds.
    static void SetUpTestSuite() {
        bus_ = new test::SessionBus;
        daemon_ = new test::PipeWireDaemon;
        idle_daemon_ = new test::PipeWireDaemon;
        if (!bus_->start()) {
            skip_ = bus_->error();
        } else if (!daemon_->start(*bus_)) {
            skip_ = daemon_->error();
        } else if (!idle_daemon_->start(*bus_, false)) {
            skip_ = idle_daemon_->error();
        }
    }
    static void TearDownTestSuite() {
        delete idle_daemon_;
        delete daemon_;
        delete bus_;
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        // The source is each test's own: no test depends on what an earlier one left in the graph.
        if (!source_.start(*daemon_, test::VideoSourceSetup{})) GTEST_SKIP() << source_.error();
        bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str());
        config_env_.emplace("XDG_CONFIG_HOME", config_.path().c_str());
        timeout_env_.emplace("QV_PORTAL_TIMEOUT_MS", nullptr);
    }

    std::string token_path() const { return config_.file("quovia/portal_restore_token"); }

    bool start_portal(test::PortalBehaviour behaviour, bool with_node = true) {
        if (with_node && behaviour.node_id == 0) behaviour.node_id = source_.node_id();
        return portal_.start(*bus_, daemon_->socket_path(), behaviour);
    }

    static void save_token(const std::string& path, const std::string& bytes) {
        ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
        std::ofstream(path, std::ios::binary) << bytes;
    }

    static inline test::SessionBus* bus_ = nullptr;
    static inline test::PipeWireDaemon* daemon_ = nullptr;
    static inline test::PipeWireDaemon* idle_daemon_ = nullptr;  // the granted node never links
    static inline std::string skip_;

    test::VideoSource source_;
    test::TempDir config_;
    test::PortalStandIn portal_;
    std::optional<test::ScopedEnv> bus_env_, config_env_, timeout_env_;
};

// The options of a recorded call as "key=sig:value", by key, without the handle token.
std::set<std::string> option_set(const json& call) {
    std::set<std::string> out;
    for (const auto& [key, typed] : call["options"].items()) {
        if (key == "handle_token") continue;
        const json& v = typed[1];
        out.insert(key + "=" + typed[0].get<std::string>() + ":" +
                   (v.is_string() ? v.get<std::string>() : v.dump()));
    }
    return out;
}

TEST_F(PortalCaptureTest, TheConversationAsksForOneMonitorWithItsCursorAndKeepsThePermission) {
    ASSERT_TRUE(start_portal({.restore_token = "tok-A-5f1c"})) << portal_.error();
    test::LogCapture log;
    PortalCapture capture(test_timeouts());
    ASSERT_TRUE(capture.init()) << log.text();

    const auto calls = portal_.calls();
    std::vector<std::string> methods;
    for (const auto& c : calls) methods.push_back(c["method"]);
    ASSERT_EQ(methods,
              (std::vector<std::string>{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"}));

    // Handle tokens: request and session prefixes, our pid, one counter growing by one.
    const std::string pid = std::to_string(::getpid());
    auto counter = [&](const json& typed, const std::string& prefix) -> long long {
        std::smatch m;
        const std::string token = typed[1];
        EXPECT_EQ(typed[0], "s");
        if (!std::regex_match(token, m, std::regex(prefix + pid + "_([0-9]+)"))) {
            ADD_FAILURE() << token << " is not " << prefix << pid << "_<n>";
            return -1;
        }
        return std::stoll(m[1]);
    };
    const long long n = counter(calls[0]["options"]["handle_token"], "qvreq_");
    EXPECT_EQ(counter(calls[0]["options"]["session_handle_token"], "qvsess_"), n + 1);
    EXPECT_EQ(counter(calls[1]["options"]["handle_token"], "qvreq_"), n + 2);
    EXPECT_EQ(counter(calls[2]["options"]["handle_token"], "qvreq_"), n + 3);

    EXPECT_EQ(calls[0]["options"].size(), 2u);
    // Monitors, one of them, the cursor in the picture, kept until revoked; no token yet.
    EXPECT_EQ(option_set(calls[1]), (std::set<std::string>{"types=u:1", "multiple=b:false", "cursor_mode=u:2",
                                                           "persist_mode=u:2"}));
    // Every later call names the session CreateSession made.
    const std::string session = calls[1]["session"];
    EXPECT_TRUE(session.find("/org/freedesktop/portal/desktop/session/") == 0) << session;
    EXPECT_EQ(calls[2]["session"], session);
    EXPECT_EQ(calls[3]["session"], session);
    EXPECT_EQ(calls[2]["parent_window"], "");
    EXPECT_EQ(calls[2]["options"].size(), 1u);
    EXPECT_TRUE(calls[3]["options"].empty());

    EXPECT_EQ(
        log.count("[WARN ] PortalCapture: first run on this machine — approve the screen-share dialog once; the choice is stored in " +
                  token_path() + " and reused afterwards"),
        1);
    EXPECT_EQ(log.count("[INFO ] PortalCapture: restore token saved (next sessions skip the dialog)"), 1);
    EXPECT_EQ(log.count("[INFO ] PortalCapture: streaming 320x240 (node=" +
                        std::to_string(source_.node_id()) + ")"),
              1)
        << log.text();
    EXPECT_EQ(test::read_file(token_path()), "tok-A-5f1c");
    EXPECT_EQ(mode_of(token_path()), 0600u);
    EXPECT_EQ(mode_of(config_.file("quovia")), 0700u);
    EXPECT_FALSE(log.contains("tok-A")) << "the restore token was logged";

    // The source's solid colour, as BGRA.
    CapturedFrame frame;
    ASSERT_EQ(capture.capture_frame(frame), 0);
    EXPECT_EQ(capture.width(), 320u);
    EXPECT_EQ(capture.height(), 240u);
    ASSERT_EQ(frame.data.size(), 320u * 240 * 4);
    EXPECT_EQ(frame.timestamp, 0u);
    EXPECT_EQ(std::vector<uint8_t>(frame.data.begin(), frame.data.begin() + 3),
              (std::vector<uint8_t>{0xc0, 0x50, 0x20}));
    EXPECT_EQ(std::vector<uint8_t>(frame.data.end() - 4, frame.data.end() - 1),
              (std::vector<uint8_t>{0xc0, 0x50, 0x20}));

    capture.shutdown();
    EXPECT_NE(capture.capture_frame(frame), 0);
    EXPECT_TRUE(frame.data.empty());
    capture.shutdown();
}

TEST_F(PortalCaptureTest, ASavedTokenIsSentBareAndReplacedByTheNextOne) {
    save_token(token_path(), "tok-A-5f1c\r\n");
    ASSERT_TRUE(start_portal({.restore_token = "tok-B-9e02"})) << portal_.error();
    test::LogCapture log;
    PortalCapture capture(test_timeouts());
    ASSERT_TRUE(capture.init()) << log.text();
    const auto select = portal_.calls_of("SelectSources");
    ASSERT_EQ(select.size(), 1u);
    EXPECT_EQ(option_set(select[0]),
              (std::set<std::string>{"types=u:1", "multiple=b:false", "cursor_mode=u:2", "persist_mode=u:2",
                                     "restore_token=s:tok-A-5f1c"}));
    EXPECT_EQ(log.count("[INFO ] PortalCapture: using saved restore token"), 1);
    EXPECT_FALSE(log.contains("first run on this machine"));
    EXPECT_EQ(test::read_file(token_path()), "tok-B-9e02");
    EXPECT_EQ(mode_of(token_path()), 0600u);
    EXPECT_FALSE(log.contains("tok-A")) << log.text();
    EXPECT_FALSE(log.contains("tok-B")) << log.text();
}

TEST_F(PortalCaptureTest, WithoutXdgConfigHomeTheTokenGoesUnderHome) {
    test::TempDir home;
    ASSERT_EQ(::mkdir(home.file(".config").c_str(), 0700), 0);
    test::ScopedEnv empty_config("XDG_CONFIG_HOME", "");
    test::ScopedEnv home_env("HOME", home.path().c_str());
    ASSERT_TRUE(start_portal({.restore_token = "tok-H"})) << portal_.error();
    test::LogCapture log;
    PortalCapture capture(test_timeouts());
    ASSERT_TRUE(capture.init()) << log.text();
    const std::string path = home.file(".config/quovia/portal_restore_token");
    EXPECT_TRUE(log.contains("the choice is stored in " + path + " and reused afterwards")) << log.text();
    EXPECT_EQ(test::read_file(path), "tok-H");
}

TEST_F(PortalCaptureTest, AnEarlyResponseIsNotMissed) {
    // Some portals answer before their method reply is on its way.
    ASSERT_TRUE(start_portal({.early = true})) << portal_.error();
    test::LogCapture log;
    PortalCapture capture(test_timeouts());
    EXPECT_TRUE(capture.init()) << log.text();
}

TEST_F(PortalCaptureTest, AnUnwritableTokenPlaceOnlyWarns) {
    test::TempDir dir;
    std::ofstream(dir.file("not-a-dir")) << "x";
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.file("not-a-dir").c_str());
    ASSERT_TRUE(start_portal({.restore_token = "tok-W"})) << portal_.error();
    test::LogCapture log;
    PortalCapture capture(test_timeouts());
    EXPECT_TRUE(capture.init()) << log.text();
    EXPECT_EQ(log.count("[WARN ] PortalCapture: cannot persist restore token to " + dir.file("not-a-dir") +
                        "/quovia/portal_restore_token"),
              1)
        << log.text();
    EXPECT_FALSE(log.contains("restore token saved"));
}

TEST_F(PortalCaptureTest, FailuresEndInitWithTheirLine) {
    const std::string kNotApproved =
        "[ERROR] PortalCapture: screen sharing was not approved in time. Either approve the dialog once on "
        "this "
        "machine, run an X11 session, or capture a dedicated virtual display for unattended hosts.";
    struct Case {
        const char* name;
        test::PortalBehaviour behaviour;
        bool saved_token;
        const char* timeout_env;
        int start_timeout_ms;  // the injected default for Start
        std::vector<std::string> lines;
        bool not_approved;
        std::vector<std::string> calls;
        bool idle_remote = false;  // OpenPipeWireRemote reaches a daemon where nothing flows
        const char* cause = nullptr;  // the line that tells the owner what the answer meant
    };
    const char* kRefused =
        "[ERROR] PortalCapture: screen sharing was refused at the PC (the dialog was declined, or the "
        "permission was revoked).";
    const char* kBackendFailed =
        "[ERROR] PortalCapture: the desktop could not start the screen cast: see its portal's log";
    const std::vector<std::string> kUpToStart = {"CreateSession", "SelectSources", "Start"};
    const Case kCases[] = {
        // A refusal is not a dialog left unanswered: the owner is told which it was.
        {"denied dialog, first run",
         {.restore_token = "tok-D", .deny = {"Start"}},
         false,
         nullptr,
         10000,
         {"[ERROR] PortalCapture: portal refused /org/freedesktop/portal/desktop/request/", "(response=1)"},
         false,
         kUpToStart,
         false,
         kRefused},
        {"denied dialog, saved token",
         {.deny = {"Start"}},
         true,
         nullptr,
         10000,
         {"[ERROR] PortalCapture: portal refused /org/freedesktop/portal/desktop/request/", "(response=1)"},
         false,
         kUpToStart,
         false,
         kRefused},
        {"the desktop's portal backend failed Start",
         {.restore_token = "tok-F", .fail = {"Start"}},
         false,
         nullptr,
         10000,
         {"[ERROR] PortalCapture: portal refused /org/freedesktop/portal/desktop/request/", "(response=2)"},
         false,
         kUpToStart,
         false,
         kBackendFailed},
        {"no answer, QV_PORTAL_TIMEOUT_MS honoured",
         {.silent = {"Start"}},
         false,
         "300",
         60000,
         {"[ERROR] PortalCapture: no Response for /org/freedesktop/portal/desktop/request/", "within 300 ms"},
         true,
         kUpToStart},
        {"no answer, QV_PORTAL_TIMEOUT_MS=0 ignored",
         {.silent = {"Start"}},
         true,
         "0",
         400,
         {"[ERROR] PortalCapture: no Response for ", "within 400 ms"},
         false,
         kUpToStart},
        {"no answer, QV_PORTAL_TIMEOUT_MS text ignored",
         {.silent = {"Start"}},
         false,
         "soon",
         400,
         {"[ERROR] PortalCapture: no Response for ", "within 400 ms"},
         true,
         kUpToStart},
        {"no node",
         {.restore_token = "tok-N", .no_node = true},
         false,
         nullptr,
         10000,
         {"[ERROR] PortalCapture: Start returned no stream node"},
         false,
         kUpToStart},
        {"no session handle",
         {.no_session_handle = true},
         false,
         nullptr,
         10000,
         {"[ERROR] PortalCapture: CreateSession did not return a session handle"},
         false,
         {"CreateSession"}},
        {"CreateSession refused",
         {.deny = {"CreateSession"}},
         false,
         nullptr,
         10000,
         {"[ERROR] PortalCapture: portal refused ", "(response=1)"},
         false,
         {"CreateSession"}},
        {"SelectSources refused",
         {.deny = {"SelectSources"}},
         false,
         nullptr,
         10000,
         {"[ERROR] PortalCapture: portal refused ", "(response=1)"},
         false,
         {"CreateSession", "SelectSources"}},
        {"no frame from the node",
         {},
         true,
         nullptr,
         10000,
         {"[ERROR] PortalCapture: no frame arrived — screen sharing was not approved, or the compositor "
          "stopped "
          "the capture"},
         false,
         {"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"},
         true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::TempDir config;
        test::ScopedEnv config_env("XDG_CONFIG_HOME", config.path().c_str());
        test::ScopedEnv timeout_env("QV_PORTAL_TIMEOUT_MS", c.timeout_env);
        const std::string token_file = config.file("quovia/portal_restore_token");
        if (c.saved_token) save_token(token_file, "tok-S");
        test::PortalStandIn portal;
        test::PortalBehaviour behaviour = c.behaviour;
        if (behaviour.node_id == 0) behaviour.node_id = source_.node_id();
        const auto& remote = c.idle_remote ? *idle_daemon_ : *daemon_;
        ASSERT_TRUE(portal.start(*bus_, remote.socket_path(), behaviour)) << portal.error();
        PortalTimeouts timeouts = test_timeouts();
        timeouts.start_with_token_ms = timeouts.start_without_token_ms = c.start_timeout_ms;
        timeouts.first_frame_with_token_ms = 1500;
        test::LogCapture log;
        PortalCapture capture(timeouts);
        const int64_t began = monotonic_ms();
        EXPECT_FALSE(capture.init());
        const int64_t took = monotonic_ms() - began;
        EXPECT_LT(took, 20'000);
        // Each line once, its parts in one line.
        const std::string text = log.text();
        const size_t at = text.find(c.lines[0]);
        ASSERT_NE(at, std::string::npos) << text;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        for (const auto& part : c.lines) EXPECT_NE(line.find(part), std::string::npos) << line;
        EXPECT_EQ(log.count(c.lines[0]), 1) << text;
        EXPECT_EQ(log.count(kNotApproved), c.not_approved ? 1 : 0) << text;
        for (const char* cause : {kRefused, kBackendFailed})
            EXPECT_EQ(log.count(cause), c.cause == cause ? 1 : 0) << cause << "\n" << text;
        std::vector<std::string> methods;
        for (const auto& call : portal.calls()) methods.push_back(call["method"]);
        EXPECT_EQ(methods, c.calls);
        // Nothing saved from a failed conversation, a saved token left as it was.
        EXPECT_EQ(test::read_file(token_file), c.saved_token ? "tok-S" : "");
        EXPECT_FALSE(text.find("tok-") != std::string::npos) << "the restore token was logged";
        CapturedFrame frame;
        frame.data.assign(8, 1);
        EXPECT_EQ(capture.capture_frame(frame), 1);
        EXPECT_TRUE(frame.data.empty());
    }
}

// Once streaming: the end of the cast, however it comes, is one ERROR with its cause and a
// source reported lost, at once; an impostor's Closed changes nothing.
TEST_F(PortalCaptureTest, TheEndOfTheCastIsReportedOnceAsALostSource) {
    struct Case {
        const char* name;
        std::function<bool(test::PortalStandIn&, test::VideoSource&)> end;
        const char* line;  // empty: the capture goes on
        bool portal_closes;
    };
    const Case kCases[] = {
        {"the node is removed",
         [](test::PortalStandIn&, test::VideoSource& source) {
             source.stop();
             return true;
         },
         "[ERROR] PortalCapture: the screen-cast node ", false},
        {"the desktop closes the portal session",
         [](test::PortalStandIn& portal, test::VideoSource&) { return portal.close_sessions(); },
         "[ERROR] PortalCapture: the desktop closed the screen-cast session — the screen capture is lost",
         true},
        {"another client sends Closed",
         [](test::PortalStandIn& portal, test::VideoSource&) { return portal.impostor_closes(); }, "", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::VideoSource source;
        ASSERT_TRUE(source.start(*daemon_, test::VideoSourceSetup{})) << source.error();
        test::PortalStandIn portal;
        ASSERT_TRUE(portal.start(*bus_, daemon_->socket_path(), {.node_id = source.node_id()})) << portal.error();
        test::LogCapture log;
        PortalCapture capture(test_timeouts());
        ASSERT_TRUE(capture.init()) << log.text();
        CapturedFrame frame;
        // Watching the portal session costs the frame loop nothing it would notice: a typical call
        // (the median, so that a preempted one does not count) stays well inside a frame.
        std::vector<int64_t> call_us;
        for (int i = 0; i < 10; ++i) {
            const int64_t began = monotonic_us();
            ASSERT_EQ(capture.capture_frame(frame), 0);
            call_us.push_back(monotonic_us() - began);
        }
        std::sort(call_us.begin(), call_us.end());
        EXPECT_LT(call_us[call_us.size() / 2], test::scheduling_slack(20ms).count() * 1000);
        ASSERT_TRUE(c.end(portal, source));
        // The end as the desktop made it: the producer gone (stop() has reaped it), or the moment
        // the portal sent its Closed.
        int64_t ended_at_us = monotonic_us();
        if (c.portal_closes) {
            ASSERT_TRUE(test::wait_until([&] { return !portal.calls_of("Closed").empty(); },
                                         test::scheduling_slack(5000ms), 16ms));
            ended_at_us = portal.calls_of("Closed").back().value("monotonic_us", int64_t(0));
        }
        int status = 0;
        if (!*c.line) {
            // Polled as the frame loop does, once a frame, until the impostor's Closed was seen.
            ASSERT_TRUE(test::wait_until(
                [&] {
                    status = capture.capture_frame(frame);
                    return status != 0 ||
                           log.count("[WARN ] PortalCapture: ignored a Closed signal from ") == 1;
                },
                test::scheduling_slack(5000ms), 16ms))
                << log.text();
            EXPECT_EQ(status, 0) << log.text();
            EXPECT_EQ(log.count("[WARN ] PortalCapture: ignored a Closed signal from "), 1) << log.text();
            EXPECT_EQ(capture.capture_frame(frame), 0) << log.text();
            EXPECT_EQ(log.count("[ERROR]"), 0) << log.text();
            continue;
        }
        // Polled as the frame loop does, once a frame.
        test::wait_until([&] { return (status = capture.capture_frame(frame)) == kCaptureSourceLost; },
                         test::scheduling_slack(5000ms), 16ms);
        ASSERT_EQ(status, kCaptureSourceLost) << log.text();
        EXPECT_LT(monotonic_us() - ended_at_us, 2'000'000);
        EXPECT_EQ(log.count(c.line), 1) << log.text();
        EXPECT_EQ(log.count("[ERROR]"), 1) << "one line with the cause\n" << log.text();
        EXPECT_EQ(capture.capture_frame(frame), kCaptureSourceLost) << "lost for good";
        capture.shutdown();
        EXPECT_EQ(log.count("[ERROR]"), 1) << "our own teardown is no loss\n" << log.text();
    }
}

// Any client on the bus can send a Response to our request path: only the portal's counts.
TEST_F(PortalCaptureTest, AnswersFromAnotherClientOnTheBusAreIgnored) {
    ASSERT_TRUE(start_portal({.restore_token = "tok-real", .impostor = true})) << portal_.error();
    test::LogCapture log;
    PortalCapture capture(test_timeouts());
    ASSERT_TRUE(capture.init()) << log.text();
    EXPECT_EQ(log.count("[INFO ] PortalCapture: streaming 320x240 (node=" + std::to_string(source_.node_id()) +
                        ")"),
              1)
        << log.text();
    EXPECT_EQ(test::read_file(token_path()), "tok-real") << "a planted restore token was kept";
    // One per forged answer that came before the real one was taken (under load a late one may
    // find its request already answered and go unread).
    EXPECT_GE(log.count("[WARN ] PortalCapture: ignored a Response for "), 1) << log.text();
    EXPECT_EQ(log.count("[ERROR]"), 0) << log.text();
}

TEST_F(PortalCaptureTest, WithoutABusOrAPortalInitFailsAtOnce) {
    struct Case {
        const char* name;
        std::string address;
        const char* line;
    } const kCases[] = {
        {"no session bus", "unix:path=" + config_.file("no-bus"), "[ERROR] PortalCapture: no session bus: "},
        {"no portal on the bus", bus_->address(),
         "[ERROR] PortalCapture: CreateSession returned no request handle"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", c.address.c_str());
        test::LogCapture log;
        PortalCapture capture(test_timeouts());
        EXPECT_FALSE(capture.init());
        EXPECT_EQ(log.count(c.line), 1) << log.text();
        EXPECT_EQ(log.count("[ERROR]"), 1) << log.text();
        capture.shutdown();
    }
}

TEST_F(PortalCaptureTest, AStopDuringTheDialogEndsTheWaitWithinAPollSlice) {
    ASSERT_TRUE(start_portal({.silent = {"Start"}})) << portal_.error();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> stopped_at{0};
    std::jthread stopper([&](std::stop_token st) {
        while (!st.stop_requested() && portal_.calls_of("Start").empty()) std::this_thread::sleep_for(10ms);
        stopped_at = monotonic_ms();
        stop = true;
    });
    PortalTimeouts timeouts = test_timeouts();
    timeouts.start_without_token_ms = 60'000;
    test::LogCapture log;
    PortalCapture capture(timeouts, [&] { return stop.load(); });
    EXPECT_FALSE(capture.init());
    const int64_t ended = monotonic_ms();
    ASSERT_NE(stopped_at.load(), 0);
    EXPECT_LT(ended - stopped_at.load(), 1000);
    EXPECT_EQ(log.count("[INFO ] PortalCapture: stopped while waiting for the portal"), 1) << log.text();
    EXPECT_FALSE(log.contains("[ERROR]")) << log.text();
}

}  // namespace
}  // namespace qv

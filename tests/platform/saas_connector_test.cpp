// SaasConnector against the real platform backend of tests/peers (python3-websockets).
#include "platform/saas_connector.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/clock.h"
#include "platform/platform_messages.h"
#include "platform/transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/platform_backend.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PlatformBackend;

// The connector's timers run `factor` times faster than the wall clock.
ConnectorClock scaled_clock(int factor) {
    return {
        [factor] { return monotonic_ms() * factor; },
        [factor](int64_t ms) { std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 / factor)); }};
}

std::vector<int> retry_waits(const std::string& log) {
    std::vector<int> waits;
    std::regex re("disconnected, retry in ([0-9]+)ms");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
        waits.push_back(std::stoi((*it)[1].str()));
    return waits;
}

// Microseconds of day of every log line holding `needle`.
std::vector<int64_t> line_times_us(const std::string& log, const std::string& needle) {
    std::vector<int64_t> times;
    std::istringstream lines(log);
    std::regex prefix(R"(^\[\d{4}-\d{2}-\d{2} (\d{2}):(\d{2}):(\d{2})\.(\d{6})\])");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (line.find(needle) == std::string::npos || !std::regex_search(line, m, prefix)) continue;
        int64_t s = std::stoll(m[1].str()) * 3600 + std::stoll(m[2].str()) * 60 + std::stoll(m[3].str());
        times.push_back(s * 1'000'000 + std::stoll(m[4].str()));
    }
    return times;
}

int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory stream itself
}

// Monotonic seconds at which the backend got the first message of `type`.
double arrival_of(const PlatformBackend& backend, const std::string& type) {
    for (auto& r : backend.events("message"))
        if (r["json"].is_object() && r["json"].value("type", "") == type) return double(r["t"]);
    return 0.0;
}

// A WebSocket text frame as a server writes it, in hex.
std::string server_text_frame_hex(const std::string& text) {
    static const char* kHex = "0123456789abcdef";
    std::string frame = {char(0x81), char(text.size())};
    frame += text;
    std::string hex;
    for (unsigned char c : frame) hex += {kHex[c >> 4], kHex[c & 15]};
    return hex;
}

// What a connector told its owner of the link, in order.
class LinkEvents {
public:
    std::function<void(LinkEvent)> recorder() {
        return [this](LinkEvent e) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(e);
        };
    }
    std::vector<LinkEvent> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    int count(LinkEvent e) const {
        const auto all = seen();
        return int(std::count(all.begin(), all.end(), e));
    }
    bool last_is(LinkEvent e) const {
        const auto all = seen();
        return !all.empty() && all.back() == e;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LinkEvent> seen_;
};

class Connector : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = PlatformBackend::unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (sodium_init() < 0) GTEST_SKIP() << "libsodium did not start";
    }

    SaasConfig config_for(uint16_t port, const std::string& host = "127.0.0.1", bool tls = false) {
        SaasConfig c;
        c.host = host;
        c.port = port;
        c.tls = tls;
        c.agent_token = kToken;
        c.agent_version = "0.1.0";
        c.gpu_model = "amdgpu GPU";
        c.cpu_model = "Test CPU";
        c.ram_mb = 15936;
        c.os_version = "Test OS 1";
        c.supported_codecs = {"h264", "hevc"};
        c.max_resolution = "1920x1080";
        c.max_fps = 60;
        c.port_base = 47998;
        return c;
    }

    SaasConnector& start(SaasConfig config, ConnectorClock clock = scaled_clock(50)) {
        connector_ = std::make_unique<SaasConnector>(std::move(config), std::move(clock));
        connector_->on_prepare = [this](const PrepareSessionParams& p) {
            std::lock_guard<std::mutex> lock(seen_mutex_);
            prepared_.push_back(p);
        };
        connector_->on_terminate = [this](const std::string& id, const std::string& reason) {
            std::lock_guard<std::mutex> lock(seen_mutex_);
            terminated_.push_back({id, reason});
        };
        connector_->on_link = links_.recorder();
        connector_->start();
        return *connector_;
    }

    bool start_backend(const json& scenario = nullptr, const std::string& token = "") {
        PlatformBackend::Setup setup;
        setup.scenario = scenario;
        setup.token = token;
        if (!backend_.start(setup)) {
            ADD_FAILURE() << "the platform backend did not start: " << backend_.stderr_text();
            return false;
        }
        return true;
    }

    // 50 connections that the backend ends right after the registration: the process holds the
    // same descriptors before and after.
    void fifty_reconnects(PlatformBackend::Setup setup, const std::string& host, bool tls) {
        setup.scenario = {{"default", {{"actions", {{{"wait_for", "register"}}, {{"close", 1000}}}}}}};
        ASSERT_TRUE(backend_.start(setup)) << backend_.stderr_text();
        const int before = open_descriptors();
        int most = before;
        start(config_for(backend_.port(), host, tls), scaled_clock(50));
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (log_.count("SaasConnector: WebSocket connected") < 50 &&
               std::chrono::steady_clock::now() < deadline) {
            most = std::max(most, open_descriptors());
            std::this_thread::sleep_for(2ms);
        }
        connector_->stop();
        ASSERT_GE(log_.count("SaasConnector: WebSocket connected"), 50) << log_.text();
        EXPECT_EQ(backend_.connections(), log_.count("SaasConnector: WebSocket connected"));
        EXPECT_EQ(open_descriptors(), before);
        // One socket at a time, and with TLS the CA file while OpenSSL reads it.
        EXPECT_LE(most, before + (tls ? 2 : 1));
    }

    static constexpr const char* kToken = "agent-token-7f3a";
    test::LogCapture log_{LogLevel::Debug};
    PlatformBackend backend_;
    LinkEvents links_;  // outlives the connector that reports to it
    std::unique_ptr<SaasConnector> connector_;
    std::mutex seen_mutex_;
    std::vector<PrepareSessionParams> prepared_;
    std::vector<std::pair<std::string, std::string>> terminated_;
};

TEST_F(Connector, UpgradeRegisterAndPings) {
    json scenario = {{"default",
                      {{"actions",
                        {{{"wait_for", "register"}},
                         {{"send", {{"type", "ping"}}}},
                         {{"wait_for", "pong"}},
                         {{"raw_frame", {{"opcode", 9}, {"length", 200}, {"fill", "0123456789"}}}}}}}}};
    ASSERT_TRUE(start_backend(scenario));
    SaasConnector& c = start(config_for(backend_.port()));
    ASSERT_TRUE(backend_.wait_for([&] { return !backend_.events("control").empty(); }, 20s)) << log_.text();

    auto request = backend_.events("request").at(0);
    EXPECT_EQ(request["path"], "/agent/connect");
    EXPECT_EQ(request["headers"]["Host"], "127.0.0.1:" + std::to_string(backend_.port())) << "not port 80";
    EXPECT_EQ(request["headers"]["Upgrade"], "websocket");
    EXPECT_EQ(request["headers"]["Connection"], "Upgrade");
    EXPECT_EQ(request["headers"]["Sec-WebSocket-Version"], "13");
    EXPECT_EQ(request["headers"]["Sec-WebSocket-Key"].get<std::string>().size(), 24u);
    EXPECT_EQ(request["headers"]["agent-token"], kToken);
    EXPECT_TRUE(backend_.events("violation").empty()) << backend_.events("violation")[0].dump();

    auto all = backend_.messages();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0], json::parse(R"({"agent_version":"0.1.0","cpu_model":"Test CPU","gpu_model":"amdgpu GPU",
        "gpu_vram_mb":0,"max_fps":60,"max_resolution":"1920x1080","os_version":"Test OS 1","port_base":47998,
        "ram_mb":15936,"supported_codecs":["h264","hevc"],"type":"register"})"));
    EXPECT_EQ(backend_.events("message")[1]["text"], R"({"type":"pong"})");

    // The 200-byte WebSocket ping is answered with its first 125 bytes.
    auto pong = backend_.events("control").at(0);
    EXPECT_EQ(pong["opcode"], 10);
    EXPECT_EQ(pong["len"], 125);
    std::string expected_hex;
    for (int i = 0; i < 125; ++i) {
        expected_hex.push_back('3');  // "0".."9" are 0x30..0x39
        expected_hex.push_back(char('0' + i % 10));
    }
    EXPECT_EQ(pong["hex"], expected_hex);

    EXPECT_TRUE(c.connected());
    EXPECT_EQ(links_.seen(), std::vector<LinkEvent>{LinkEvent::Up});

    const auto t0 = std::chrono::steady_clock::now();
    c.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "stop shuts the open connection down at once";
    EXPECT_EQ(log_.count("[INFO ] SaasConnector: stopped\n"), 1);
    ASSERT_TRUE(backend_.wait_for([&] { return backend_.events("closed").size() == 1; }, 10s));
    EXPECT_EQ(backend_.events("closed")[0]["code"], 1001) << "a clean stop says goodbye with a close frame";
    EXPECT_FALSE(c.connected());
}

TEST_F(Connector, HeartbeatsEveryTenSecondsWithTheLoad) {
    ASSERT_TRUE(start_backend());
    SaasConfig config = config_for(backend_.port());
    // 10 s of the connector's clock are 2.5 s here; the loop turns every 100 ms (0.4 s of it).
    constexpr int kScale = 4;
    connector_ = std::make_unique<SaasConnector>(config, scaled_clock(kScale));
    connector_->read_load = [] { return HostLoad{12.5f, 2048.0}; };
    connector_->start();
    ASSERT_TRUE(backend_.wait_for_messages("heartbeat", 3, 60s)) << log_.text();
    auto records = backend_.events("message");
    std::vector<double> times;
    double opened = backend_.events("open").at(0)["t"];
    for (auto& r : records) {
        if (r["json"].value("type", "") != "heartbeat") continue;
        EXPECT_EQ(
            r["text"],
            R"({"cpu_pct":12.5,"gpu_pct":0.0,"ram_mb_free":2048.0,"status":"online","type":"heartbeat"})");
        times.push_back(r["t"]);
    }
    // 10 s +- 1 s of the connector's clock, the first 10 s after connecting; the late side may
    // grow by what a sanitizer adds to this test's scheduling.
    const double early = 9.0 / kScale;
    const double late = 11.0 / kScale + double(test::scheduling_slack(100ms).count()) / 1000.0;
    EXPECT_GE(times[0] - opened, early);
    EXPECT_LE(times[0] - opened, late);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], early) << i;
        EXPECT_LE(times[i] - times[i - 1], late) << i;
    }
}

TEST_F(Connector, WatchdogOnlyAfterTheBackendPinged) {
    ASSERT_TRUE(start_backend());
    start(config_for(backend_.port()), scaled_clock(20));
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 20s));
    // 60 s of the connector's clock without a word from a backend that never pinged: kept.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(backend_.connections(), 1);
    EXPECT_TRUE(backend_.events("closed").empty());
    EXPECT_EQ(log_.count("although the backend pings"), 0);

    backend_.send({{"type", "ping"}});
    ASSERT_TRUE(backend_.wait_for_messages("pong", 1, 10s));
    ASSERT_TRUE(backend_.wait_for([&] { return !backend_.events("closed").empty(); }, 20s)) << log_.text();
    std::smatch m;
    std::string text = log_.text();
    ASSERT_TRUE(std::regex_search(text, m,
                                  std::regex("nothing received for ([0-9]+) ms although the backend pings")));
    EXPECT_GE(std::stoll(m[1].str()), 20000);
    EXPECT_TRUE(backend_.wait_for([&] { return backend_.connections() == 2; }, 20s)) << "and it reconnects";
}

TEST_F(Connector, WatchdogAtTwentySecondsAndNotBefore) {
    constexpr int kScale = 4;  // 20 s of the connector's clock are 5 s here
    ASSERT_TRUE(start_backend());
    start(config_for(backend_.port()), scaled_clock(kScale));
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 20s));
    // The agent's silence begins when the ping reaches it: after this moment (the backend's clock
    // is CLOCK_MONOTONIC too), before the pong arrives.
    const double ping_asked_at =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    backend_.send({{"type", "ping"}});
    ASSERT_TRUE(backend_.wait_for_messages("pong", 1, 10s));
    const double pong_at = arrival_of(backend_, "pong");
    ASSERT_TRUE(backend_.wait_for([&] { return !backend_.events("closed").empty(); }, 30s)) << log_.text();
    const double closed_at = backend_.events("closed").at(0)["t"];
    EXPECT_GE(closed_at - ping_asked_at, 20.0 / kScale) << "not before 20 s";
    EXPECT_LE(closed_at - pong_at, 21.0 / kScale + double(test::scheduling_slack(150ms).count()) / 1000.0);
    EXPECT_EQ(backend_.events("closed").at(0)["code"], 1000) << "the agent says why it closes";
}

TEST_F(Connector, EveryFrameFromTheBackendFeedsTheWatchdog) {
    ASSERT_TRUE(start_backend());
    start(config_for(backend_.port()), scaled_clock(20));  // 10 s of its clock are 0.5 s here
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 20s));
    backend_.send({{"type", "ping"}});
    ASSERT_TRUE(backend_.wait_for_messages("pong", 1, 10s));
    // 60 s of the connector's clock with a frame every 10 s, none of them an application ping.
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(500ms);
        if (i % 2 == 0)
            backend_.command({{"raw_frame", {{"opcode", 9}, {"hex", "01"}}}});
        else
            backend_.send({{"type", "price_update"}});
    }
    EXPECT_EQ(log_.count("although the backend pings"), 0) << log_.text();
    EXPECT_EQ(backend_.connections(), 1);
    EXPECT_TRUE(backend_.events("closed").empty());
}

TEST_F(Connector, APingOnOneConnectionArmsNoWatchdogOnTheNext) {
    json ping_then_close = {
        {"actions", {{{"wait_for", "register"}}, {{"send", {{"type", "ping"}}}}, {{"wait_for", "pong"}}, {{"close", 1000}}}}};
    ASSERT_TRUE(start_backend({{"connections", {ping_then_close}}, {"default", {{"actions", {{{"wait_for", "register"}}}}}}}));
    start(config_for(backend_.port()), scaled_clock(20));
    ASSERT_TRUE(backend_.wait_for([&] { return backend_.connections() == 2; }, 20s)) << log_.text();
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 20s, 1));
    // A backend that never pings, silent for 60 s of the connector's clock.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(log_.count("although the backend pings"), 0) << log_.text();
    EXPECT_EQ(backend_.connections(), 2);
    EXPECT_TRUE(backend_.events("closed", 1).empty());
}

TEST_F(Connector, ReconnectSendsRegisterSessionReadyThenTheLastEightTerminalMessagesOldestFirst) {
    ASSERT_TRUE(start_backend({{"default", {{"actions", {{{"wait_for", "register"}}}}}}}));
    SaasConnector& c = start(config_for(backend_.port()));
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 20s));

    auto reconnect_and_take = [&](int conn) {
        backend_.command({{"close", 1000}});
        EXPECT_TRUE(backend_.wait_for([&] { return backend_.connections() > conn; }, 20s));
        std::this_thread::sleep_for(300ms);  // what the reconnect sends arrives at once
        std::vector<json> got;
        for (auto& m : backend_.messages("", conn))
            if (m.value("type", "") != "heartbeat") got.push_back(m);
        return got;
    };
    auto types_and_ids = [](const std::vector<json>& msgs) {
        std::vector<std::string> out;
        for (auto& m : msgs) out.push_back(m.value("type", "") + ":" + m.value("session_id", ""));
        return out;
    };
    auto ended = [](std::initializer_list<const char*> ids) {
        std::vector<std::string> out = {"register:"};
        for (const char* id : ids) out.push_back(std::string("session_ended:") + id);
        return out;
    };

    c.send_session_ended("s1", "client_end_session", 5);
    c.send_session_ended("s1", "shutdown", 7);  // the same key keeps one entry, the newer one
    c.send_error("capture_failed", "no display", "s1");
    c.send_error("startup", "not cached without a session", "");
    c.send_session_ready("s10", 47998, 47999, 48000);
    auto second = reconnect_and_take(1);
    EXPECT_EQ(types_and_ids(second),
              (std::vector<std::string>{"register:", "session_ready:s10", "session_ended:s1", "error:s1"}));
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[2]["reason"], "shutdown");
    EXPECT_EQ(second[2]["duration_sec"], 7);
    EXPECT_EQ(second[1]["ports"], json::parse(R"({"audio":47999,"input":48000,"video":47998})"));
    EXPECT_EQ(second[1]["public_ip"], "127.0.0.1") << "the agent's end of the connection it went out on";

    // Every session_ended clears the pending session_ready (sessions never overlap); ten
    // results keep the last eight.
    for (int i = 2; i <= 9; ++i) c.send_session_ended("s" + std::to_string(i), "disconnect", uint32_t(i));
    EXPECT_EQ(types_and_ids(reconnect_and_take(2)), ended({"s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"}))
        << "s1 and s1#err were the oldest";

    // By age, not by key: "s10" and "s11" sort before "s2", yet s2 and then s3 are the oldest.
    c.send_session_ready("s10", 47998, 47999, 48000);
    c.send_session_ended("s10", "saas_terminated", 30);
    EXPECT_EQ(types_and_ids(reconnect_and_take(3)), ended({"s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10"}));
    c.send_session_ended("s11", "disconnect", 11);
    c.send_session_ended("s5", "shutdown", 50);  // a newer message for s5: it is the newest now
    const auto fifth = reconnect_and_take(4);
    EXPECT_EQ(types_and_ids(fifth), ended({"s4", "s6", "s7", "s8", "s9", "s10", "s11", "s5"}));
    ASSERT_EQ(fifth.size(), 9u);
    EXPECT_EQ(fifth[8]["reason"], "shutdown");
    EXPECT_EQ(log_.count("SaasConnector: re-sending cached session_ready"), 1);
    EXPECT_EQ(log_.count("SaasConnector: re-sending cached terminal message (s1#err)"), 1);
    for (auto& v : backend_.events("violation")) ADD_FAILURE() << v.dump();
}

TEST_F(Connector, BackoffDoublesUpToThirtySeconds) {
    test::RefusingPort refusing;
    const uint16_t closed_port = refusing.port();
    start(config_for(closed_port), scaled_clock(50));
    ASSERT_TRUE(test::wait_until([&] { return retry_waits(log_.text()).size() >= 8; }, 30s)) << log_.text();
    connector_->stop();
    std::string text = log_.text();
    std::vector<int> waits = retry_waits(text);
    waits.resize(8);
    EXPECT_EQ(waits, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    // The waits really last that long on the connector's clock (1/50 of it here).
    auto attempts = line_times_us(text, "SaasConnector: connecting to 127.0.0.1:");
    ASSERT_GE(attempts.size(), 8u);
    for (size_t i = 1; i < 8; ++i)
        EXPECT_GE((attempts[i] - attempts[i - 1]) * 50 / 1000, waits[i - 1] - 100) << "wait " << i;
    EXPECT_EQ(log_.count("[WARN ] SaasConnector: TCP connect to 127.0.0.1:" + std::to_string(closed_port) +
                         " failed"),
              int(attempts.size()));
    EXPECT_EQ(links_.count(LinkEvent::Up), 0) << "it never was up";
    EXPECT_GE(links_.count(LinkEvent::Down), 8) << "down after every attempt";
}

TEST_F(Connector, FirstTwoWaitsOnTheRealClock) {
    test::RefusingPort refusing;
    start(config_for(refusing.port()), ConnectorClock::real());
    ASSERT_TRUE(
        test::wait_until([&] { return line_times_us(log_.text(), "connecting to").size() >= 3; }, 15s));
    connector_->stop();
    // Log times come from the wall clock, which may run a little slower than the monotonic one.
    auto attempts = line_times_us(log_.text(), "connecting to");
    EXPECT_GE(attempts[1] - attempts[0], 995'000);
    EXPECT_LT(attempts[1] - attempts[0], 1'900'000);
    EXPECT_GE(attempts[2] - attempts[1], 1'995'000);
    EXPECT_LT(attempts[2] - attempts[1], 2'900'000);
}

TEST_F(Connector, OneSecondAfterAConnectionThatWasUpThenTheBackoffGoesOn) {
    ASSERT_TRUE(start_backend({{"default", {{"actions", {{{"wait_for", "register"}}, {{"close", 1000}}}}}}}));
    start(config_for(backend_.port()), scaled_clock(50));
    ASSERT_TRUE(backend_.wait_for([&] { return backend_.connections() >= 2; }, 20s));
    backend_.stop();
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto w = retry_waits(log_.text());
            return !w.empty() && w.back() >= 4000;
        },
        20s))
        << log_.text();
    std::vector<int> waits = retry_waits(log_.text());
    // One wait per attempt, in order: 1 s after each connection that was up, then the failures
    // go on from 2 s.
    const size_t ups = size_t(log_.count("SaasConnector: WebSocket connected"));
    ASSERT_GE(ups, 2u);
    ASSERT_GE(waits.size(), ups + 2) << log_.text();
    for (size_t i = 0; i < ups; ++i) EXPECT_EQ(waits[i], 1000) << i;
    EXPECT_EQ(waits[ups], 2000);
    EXPECT_EQ(waits[ups + 1], 4000);
    // Up for every connection, each followed by its Down; down at the end.
    const std::vector<LinkEvent> seen = links_.seen();
    EXPECT_EQ(size_t(links_.count(LinkEvent::Up)), ups);
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] != LinkEvent::Up) continue;
        EXPECT_TRUE(i + 1 < seen.size() && seen[i + 1] == LinkEvent::Down) << i;
    }
    EXPECT_TRUE(links_.last_is(LinkEvent::Down));
}

TEST_F(Connector, CloseCode4009WaitsThirtySecondsAndTellsOfTheSecondAgent) {
    json register_then_close = {{"actions", {{{"wait_for", "register"}}, {{"close", 4009}}}}};
    json register_then_replaced = {
        {"actions", {{{"wait_for", "register"}}, {{"close", 4009}, {"reason", "replaced by 10.0.0.7"}}}}};
    const json refused = {{"status", 500}};
    ASSERT_TRUE(start_backend(
        {{"connections", {refused, refused, register_then_close, refused, register_then_replaced}},
         {"default", {{"actions", {{{"wait_for", "register"}}}}}}}));
    start(config_for(backend_.port()), scaled_clock(50));
    ASSERT_TRUE(backend_.wait_for([&] { return backend_.connections() >= 3; }, 30s)) << log_.text();
    // Up again after the second replacement: the connection the screen's alert clears with.
    ASSERT_TRUE(test::wait_until(
        [&] { return links_.count(LinkEvent::SecondAgent) == 2 && links_.last_is(LinkEvent::Up); }, 20s))
        << log_.text();

    std::string text = log_.text();
    EXPECT_EQ(log_.count("[WARN ] SaasConnector: WS close frame code=4009 reason=''"), 1);
    EXPECT_EQ(
        log_.count("[ERROR] SaasConnector: another agent with the same server token connected (close code 4009) and replaced this one - two agents must not share one server token; waiting 30 s before reconnecting"),
        1);
    EXPECT_EQ(log_.count("connected (replaced by 10.0.0.7) and replaced this one"), 1);
    // A connection that was up starts the backoff again from 1 s: after the 4009 wait the refused
    // attempt waits 2 s, not the 8 s that the two refusals before it had led to.
    std::vector<int> waits = retry_waits(text);
    ASSERT_GE(waits.size(), 5u);
    EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 5),
              (std::vector<int>{1000, 2000, 30000, 2000, 30000}));
    auto closed = backend_.events("closed", 2).at(0);
    auto next_request = backend_.events("request", 3).at(0);
    EXPECT_GE(double(next_request["t"]) - double(closed["t"]), 30.0 / 50 - 0.05);
    // The closing handshake is answered with the same code.
    bool answered = false;
    for (auto& c : backend_.events("control", 2)) answered |= c["opcode"] == 8 && c["hex"] == "0fa9";
    EXPECT_TRUE(answered) << "the agent answers a close frame with one";
    EXPECT_EQ(backend_.events("closed", 2).at(0)["code"], 4009);
    // Told after each of the two connections it closed, each then followed by a connection up.
    const std::vector<LinkEvent> seen = links_.seen();
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] != LinkEvent::SecondAgent) continue;
        EXPECT_TRUE(i > 0 && seen[i - 1] == LinkEvent::Down) << i;
        EXPECT_NE(std::find(seen.begin() + long(i), seen.end(), LinkEvent::Up), seen.end()) << i;
    }
}

TEST_F(Connector, RejectedUpgradeTellsOfTheTokenOnlyFor401And403) {
    struct Case {
        int status;
        bool token_alert;
    };
    for (Case c : {Case{403, true}, Case{401, true}, Case{500, false}}) {
        test::LogCapture log(LogLevel::Debug);
        LinkEvents links;
        PlatformBackend backend;
        PlatformBackend::Setup setup;
        setup.scenario = {{"connections", {{{"status", c.status}}}}};
        ASSERT_TRUE(backend.start(setup));
        SaasConnector connector(config_for(backend.port()), scaled_clock(50));
        connector.on_link = links.recorder();
        connector.start();
        ASSERT_TRUE(backend.wait_for([&] { return backend.connections() == 1; }, 20s)) << c.status;
        // The backend counts the connection once it has sent its 101; the connector has taken it
        // only when the link is up. Stopped before that, it would drop the reply unread.
        ASSERT_TRUE(test::wait_until([&] { return links.last_is(LinkEvent::Up); }, 20s)) << c.status;
        connector.stop();
        EXPECT_EQ(
            log.count("[ERROR] SaasConnector: WS handshake rejected: HTTP/1.1 " + std::to_string(c.status)),
            1)
            << log.text();
        // The refusal, the failed attempt, then the next connection (which answers the refusal).
        const std::vector<LinkEvent> expected =
            c.token_alert ? std::vector<LinkEvent>{LinkEvent::TokenRefused, LinkEvent::Down, LinkEvent::Up}
                          : std::vector<LinkEvent>{LinkEvent::Down, LinkEvent::Up};
        EXPECT_EQ(links.seen(), expected) << c.status;
        EXPECT_EQ(retry_waits(log.text()).at(0), 1000) << "a refused upgrade is a failed attempt";
    }
}

TEST_F(Connector, WrongAgentTokenIsAnswered403) {
    ASSERT_TRUE(start_backend(nullptr, "the-right-token"));
    start(config_for(backend_.port()));
    ASSERT_TRUE(backend_.wait_for([&] { return backend_.events("rejected").size() >= 2; }, 20s));
    connector_->stop();
    EXPECT_EQ(backend_.events("rejected").at(0)["status"], 403);
    EXPECT_EQ(backend_.connections(), 0);
    EXPECT_GE(links_.count(LinkEvent::TokenRefused), 2) << "told for every refused attempt";
    EXPECT_EQ(links_.count(LinkEvent::Up), 0);
    EXPECT_EQ(log_.count(kToken), 0) << "the token never reaches the log";
}

TEST_F(Connector, FirstFrameInTheSameSegmentAsTheUpgradeResponse) {
    json prepare = {{"type", "prepare_session"},
                    {"session_id", "s-first"},
                    {"encryption_key", "not base64!"},
                    {"constraints", "h264"}};
    ASSERT_TRUE(start_backend(
        {{"connections", {{{"first_frame", prepare}, {"actions", {{{"wait_for", "register"}}}}}}}}));
    start(config_for(backend_.port()));
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(seen_mutex_);
            return !prepared_.empty();
        },
        20s))
        << log_.text();
    std::lock_guard<std::mutex> lock(seen_mutex_);
    EXPECT_EQ(prepared_[0].session_id, "s-first");
    EXPECT_TRUE(prepared_[0].encryption_key.empty()) << "not Base64: the session uses random keys";
    EXPECT_EQ(prepared_[0].codec, "h264");
    EXPECT_EQ(prepared_[0].max_fps, 60u);
    EXPECT_GE(log_.count("byte(s) arrived with the handshake response - kept for the frame reader"), 1);
    EXPECT_EQ(log_.count("[INFO ] SaasConnector: prepare_session id=s-first codec=h264 res=1920x1080 fps=60 bitrate=15000kbps"),
              1);
}

// Drops of one kind told by the log: lines of their own, plus the "(N more not shown...)" counts.
int drops_told(const std::string& log, const std::string& line_start) {
    int told = 0;
    std::istringstream lines(log);
    std::regex more("\\(([0-9]+) more not shown");
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(line_start);
        if (at == std::string::npos) continue;
        std::smatch m;
        const std::string rest = line.substr(at + line_start.size());
        const bool count_only = rest.rfind(" (", 0) == 0 && std::regex_search(rest, m, more) && m.position(0) == 1;
        if (!count_only) ++told;
        if (std::regex_search(rest, m, more)) told += std::stoi(m[1].str());
    }
    return told;
}

TEST_F(Connector, EveryDroppedMessageIsToldAndNoneEndsTheLink) {
    ASSERT_TRUE(start_backend({{"default", {{"actions", {{{"wait_for", "register"}}}}}}}));
    start(config_for(backend_.port()));
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 20s));
    for (int round = 0; round < 2; ++round) {
        backend_.send("this is not JSON");
        backend_.send({{"type", 5}});
        backend_.send({{"type", "upgrade_agent"}});
        backend_.send(json::array({1, 2}));
        backend_.command({{"send_binary", {{"type", "ping"}}}});
        backend_.command({{"raw_frame", {{"opcode", 0}, {"hex", "7b7d"}}}});  // a continuation out of nowhere
        backend_.command({{"raw_frame", {{"opcode", 3}, {"hex", "00"}}}});
    }
    backend_.command(
        {{"send_fragments", {{"type", "terminate_session"}, {"session_id", "s7"}}}, {"parts", 3}});
    // Exactly 1 MiB in one frame is read (and dropped as not JSON); the link stays.
    backend_.command({{"raw_frame", {{"opcode", 1}, {"length", 1048576}, {"fill", "a"}}}});
    backend_.send({{"type", "ping"}});
    ASSERT_TRUE(backend_.wait_for_messages("pong", 1, 20s)) << log_.text();
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(seen_mutex_);
            return !terminated_.empty();
        },
        20s));
    {
        std::lock_guard<std::mutex> lock(seen_mutex_);
        ASSERT_EQ(terminated_.size(), 1u);
        EXPECT_EQ(terminated_[0], (std::pair<std::string, std::string>{"s7", "saas_terminated"}));
    }
    EXPECT_EQ(backend_.connections(), 1);
    // At most a line a second of each kind, and what did not get its own line is counted in the
    // next one; by then (a second of the connector's clock is 20 ms here) all are told.
    auto all_told = [&](const std::string& start, int dropped) {
        return test::wait_until([&] { return drops_told(log_.text(), start) == dropped; }, 10s);
    };
    EXPECT_TRUE(all_told("SaasConnector: invalid JSON", 3)) << log_.text();
    EXPECT_TRUE(all_told("SaasConnector: unhandled message type", 6)) << log_.text();
    EXPECT_TRUE(all_told("SaasConnector: continuation with no active fragment", 2)) << log_.text();
    EXPECT_TRUE(all_told("SaasConnector: ignoring WS opcode", 2)) << log_.text();
    // The first of each kind gets its own line; the second round's may too when a busy machine
    // spaced the rounds more than a second of the connector's clock apart, else it is counted.
    const auto own_lines = [&](const std::string& line) {
        const int n = log_.count(line);
        return n >= 1 && n <= 2;
    };
    EXPECT_TRUE(own_lines("[WARN ] SaasConnector: invalid JSON: this is not JSON")) << log_.text();
    EXPECT_TRUE(own_lines("[DEBUG] SaasConnector: unhandled message type ''")) << log_.text();
    EXPECT_EQ(log_.count("[WARN ] SaasConnector: binary WS message - read as JSON text"), 1) << "not a drop: told once";
    EXPECT_TRUE(own_lines("[DEBUG] SaasConnector: ignoring WS opcode 0x3")) << log_.text();

    // One byte more than 1 MiB: the agent closes with 1009 and comes back.
    backend_.command({{"raw_frame", {{"opcode", 1}, {"length", 1048577}, {"fill", "a"}}}});
    ASSERT_TRUE(backend_.wait_for([&] { return backend_.connections() == 2; }, 20s)) << log_.text();
    EXPECT_EQ(backend_.events("closed", 0).at(0)["code"], 1009);
    EXPECT_EQ(log_.count("[ERROR] SaasConnector: WS frame 1048577B exceeds limit — closing"), 1);

    // A prepare_session that does not parse (a number out of range) right after another bad
    // message: named by its type, its key kept out of the log.
    const size_t mark = log_.text().size();
    auto second = [&] { return log_.text().substr(mark); };
    backend_.send("not JSON either");
    backend_.send(R"({"type":"prepare_session","session_id":"s-big","encryption_key":"c2VjcmV0LWtleS1ieXRlcw==","max_duration_sec":1e400})");
    backend_.send(R"({"type":"prepare_session","encryption_key":"c2VjcmV0LWtleS1ieXRlcw==",)");
    backend_.send({{"type", "ping"}});
    ASSERT_TRUE(backend_.wait_for_messages("pong", 1, 20s, 1));
    EXPECT_TRUE(test::wait_until([&] { return drops_told(second(), "SaasConnector: invalid JSON") == 3; }, 10s))
        << second();
    EXPECT_TRUE(test::wait_until([&] { return second().find("'prepare_session'") != std::string::npos; }, 10s))
        << second();
    EXPECT_EQ(log_.count("c2VjcmV0"), 0);
    {
        std::lock_guard<std::mutex> lock(seen_mutex_);
        EXPECT_TRUE(prepared_.empty());
    }
}

TEST_F(Connector, QueueKeepsTheNewest256WhileThePlatformIsUnreachable) {
    test::RefusingPort refusing;
    const uint16_t port = refusing.port();
    SaasConnector& c = start(config_for(port));
    for (int i = 0; i < 600; ++i) c.send_session_stats("s1", 60.0f, 15000.0f, 1.0f, 0.0f, float(i));
    EXPECT_EQ(log_.count("[WARN ] SaasConnector: platform unreachable - send queue full (256), dropping the oldest statistics, heartbeats and pongs"),
              1);
    refusing.release();
    PlatformBackend::Setup setup;
    setup.port = port;
    setup.scenario = {{"default", {{"actions", {{{"wait_for", "register"}}}}}}};
    ASSERT_TRUE(backend_.start(setup)) << backend_.stderr_text();
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 20s)) << log_.text();
    EXPECT_EQ(log_.count("[WARN ] SaasConnector: discarding 256 stale queued messages on reconnect"), 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(backend_.messages("session_stats").empty());
}

TEST_F(Connector, APingBurstCannotPushOutTheSessionReports) {
    ASSERT_TRUE(start_backend({{"default", {{"actions", {{{"wait_for", "register"}}}}}}}));
    connector_ = std::make_unique<SaasConnector>(config_for(backend_.port()), scaled_clock(50));
    // As the agent does: a terminate ends the session, whose end is reported at once.
    connector_->on_terminate = [this](const std::string& id, const std::string&) {
        connector_->send_session_ended(id, "saas_terminated", 42);
    };
    connector_->start();
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 20s));
    // 20,000 pings in one write, a terminate_session in the middle of them.
    std::string burst;
    const std::string ping = server_text_frame_hex(R"({"type":"ping"})");
    for (int i = 0; i < 10000; ++i) burst += ping;
    burst += server_text_frame_hex(R"({"type":"terminate_session","session_id":"s-burst"})");
    for (int i = 0; i < 10000; ++i) burst += ping;
    backend_.command({{"raw", burst}});
    ASSERT_TRUE(backend_.wait_for_messages("session_ended", 1, 30s)) << log_.text();
    EXPECT_EQ(backend_.messages("session_ended")[0]["session_id"], "s-burst");
    std::this_thread::sleep_for(300ms);
    std::cout << "20000 pings in one write: " << backend_.messages("pong").size()
              << " pongs (a waiting pong answers the pings after it), session_ended arrived\n";
    EXPECT_GE(backend_.messages("pong").size(), 1u);
    EXPECT_EQ(log_.count("send queue full"), 0) << log_.text();
    EXPECT_EQ(backend_.connections(), 1);
}

// This process's established TCP connection to 127.0.0.1:`port` (the connector's socket): the
// descriptor whose socket inode /proc/net/tcp lists with that peer; -1 when there is none.
int connection_to(uint16_t port) {
    char peer[32];
    snprintf(peer, sizeof peer, "0100007F:%04X", unsigned(port));
    std::set<std::string> inodes;
    std::istringstream lines(test::read_file("/proc/net/tcp"));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        if (remote == peer && state == "01") inodes.insert("socket:[" + inode + "]");
    }
    DIR* d = opendir("/proc/self/fd");
    int found = -1;
    while (dirent* e = readdir(d)) {
        char target[128] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (e->d_name[0] != '.' && readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            inodes.count(target))
            found = std::atoi(e->d_name);
    }
    closedir(d);
    return found;
}

// Bytes the socket holds that the peer has not acknowledged (on loopback: not yet taken into
// the peer's receive buffer).
int unsent_bytes(int fd) {
    int n = -1;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// A backend that stops reading while the link stays up: once the socket's buffers are full the
// queue overflows, and a session_ended queued then must outlast every statistic behind it.
TEST_F(Connector, SessionEndedOutlastsAQueueOverflowingWhileTheBackendStopsReading) {
    ASSERT_TRUE(start_backend({{"default", {{"actions", {{{"wait_for", "register"}}}}}}}));
    // The real clock, as the agent runs: a heartbeat every 10 s, none among the counted messages.
    SaasConnector& c = start(config_for(backend_.port()), ConnectorClock::real());
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 20s)) << log_.text();
    const int fd = connection_to(backend_.port());
    ASSERT_GE(fd, 0) << "no connection to the backend's port in /proc/net/tcp";
    backend_.command({{"stop_reading", true}});
    ASSERT_TRUE(backend_.wait_for([&] { return !backend_.events("reading_stopped").empty(); }, 20s));

    // The connector writes what is queued once a turn of its loop (100 ms when nothing arrives):
    // statistics of a session with a long id fill the socket's megabytes in a few turns.
    const std::string filler_session = "s-filler-" + std::string(2048, 'f');
    int next = 0;
    auto stats = [&](int count) {
        for (int i = 0; i < count; ++i)
            c.send_session_stats(filler_session, 60.0f, 15000.0f, 3.0f, 0.0f, float(next++));
    };
    // Rounds under the bound until two in a row leave the socket's unsent bytes as they were for
    // three turns of the loop: the connector is blocked writing into a full socket.
    auto round_moves_nothing = [&](int count) {
        const int before = unsent_bytes(fd);
        stats(count);
        const bool moved =
            test::wait_until([&] { return unsent_bytes(fd) != before; }, test::scheduling_slack(300ms), 1ms);
        return before > 0 && !moved;
    };
    const auto fill_deadline = std::chrono::steady_clock::now() + test::scheduling_slack(60s);
    bool stuck = false;
    while (!stuck && std::chrono::steady_clock::now() < fill_deadline)
        stuck = round_moves_nothing(200) && round_moves_nothing(16);
    ASSERT_TRUE(stuck) << next << " statistics queued and the socket still takes more";
    const int stuck_unsent = unsent_bytes(fd);

    // Over the bound while the link is up, session_ended in the middle: it stays, the oldest
    // statistics go.
    const int first_in_stall = next;
    stats(300);
    c.send_session_ended("s-stall", "client_disconnected", 77);
    stats(300);
    const int last = next - 1;
    EXPECT_EQ(log_.count("[WARN ] SaasConnector: send queue full (256) although the link is up - dropping the oldest statistics, heartbeats and pongs"),
              1)
        << log_.text();
    EXPECT_TRUE(c.connected());
    ASSERT_EQ(unsent_bytes(fd), stuck_unsent) << "the connector wrote during the stall: it was not blocked";
    backend_.command({{"resume_reading", true}});

    // One connection keeps the order: once the last statistic is in, so is all queued before it.
    auto last_arrived = [&] {
        const auto all = backend_.messages("session_stats");
        return !all.empty() && all.back().value("uptime_sec", -1) == last;
    };
    ASSERT_TRUE(backend_.wait_for(last_arrived, test::scheduling_slack(30s))) << log_.text();
    // Read once: the record holds megabytes.
    int connections = 0;
    std::vector<json> ended;
    std::vector<int> before_end, after_end;  // the statistics' numbers, on each side of session_ended
    for (const auto& r : backend_.records()) {
        const std::string event = r.value("event", "");
        if (event == "open") ++connections;
        if (event != "message" || !r["json"].is_object()) continue;
        const std::string type = r["json"].value("type", "");
        if (type == "session_ended") ended.push_back(r["json"]);
        if (type == "session_stats")
            (ended.empty() ? before_end : after_end).push_back(r["json"].value("uptime_sec", -1));
    }
    EXPECT_EQ(connections, 1) << "the link went down (a reconnect sends session_ended from the cache)";
    ASSERT_EQ(ended.size(), 1u) << "session_ended was dropped for the bound";
    EXPECT_EQ(ended[0]["session_id"], "s-stall");
    EXPECT_EQ(ended[0]["duration_sec"], 77);

    // Of the statistics queued in the stall, exactly the newest 255 stayed, behind session_ended.
    std::vector<int> newest(SaasConnector::kSendQueueLimit - 1);
    std::iota(newest.begin(), newest.end(), last - int(newest.size()) + 1);
    EXPECT_EQ(after_end, newest);
    ASSERT_FALSE(before_end.empty());
    EXPECT_TRUE(std::is_sorted(before_end.begin(), before_end.end()));
    EXPECT_LT(before_end.back(), first_in_stall)
        << "a statistic queued in the stall came before session_ended";
    std::cout << first_in_stall << " statistics filled the socket (" << stuck_unsent
              << " bytes unsent), 601 more messages were queued in the stall; "
              << before_end.size() + after_end.size() << " of " << next << " statistics arrived\n";
}

TEST_F(Connector, RegisterIsTheFirstMessageOfEveryConnection) {
    ASSERT_TRUE(start_backend({{"default", {{"actions", {{{"wait_for", "register"}}, {{"close", 1000}}}}}}}));
    SaasConnector& c = start(config_for(backend_.port()), scaled_clock(50));
    std::atomic<bool> done{false};
    // The session driver reporting all the while: nothing it queues may come before register.
    std::thread reporter([&] {
        while (!done.load()) {
            c.send_session_stats("s1", 60.0f, 8000.0f, 5.0f, 0.0f, 1.0f);
            std::this_thread::sleep_for(50us);
        }
    });
    const bool enough = backend_.wait_for([&] { return backend_.connections() >= 40; }, 60s);
    done.store(true);
    reporter.join();
    c.stop();
    ASSERT_TRUE(enough) << log_.text();
    for (auto& v : backend_.events("violation")) ADD_FAILURE() << v.dump();
}

// A server on loopback that reads the upgrade request and answers it with what `reply` makes of
// it: an echo service, a debugging proxy, a server that gets the accept key wrong.
class ScriptedUpgradeServer {
public:
    explicit ScriptedUpgradeServer(std::function<std::string(const std::string& request)> reply)
        : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedUpgradeServer() {
        stop_.store(true);
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int answered() const { return answered_.load(); }

private:
    void serve() {
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buf[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd c{client, POLLIN, 0};
                if (::poll(&c, 1, 5000) <= 0) break;
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, size_t(n));
            }
            const std::string reply = reply_(request);
            (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ++answered_;
            std::this_thread::sleep_for(100ms);
            ::close(client);
        }
    }

    std::function<std::string(const std::string&)> reply_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

std::string header_of(const std::string& request, const std::string& name) {
    const size_t at = request.find(name + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 2;
    return request.substr(start, request.find("\r\n", start) - start);
}

TEST_F(Connector, AnEchoedRequestNeverPutsTheTokenInTheLog) {
    const std::string token = "tQ7vX2pL9mN4bR8sK1wZ6yH3cF5dJ0a";  // 31 characters
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> reply;
        const char* logged;
    };
    const Case kCases[] = {
        {"an echo service", [](const std::string& r) { return r; }, "WS handshake rejected: GET /agent/connect"},
        {"a proxy showing the request",
         [](const std::string& r) { return "HTTP/1.1 400 Bad Request\r\nX-Request: " + r; },
         "WS handshake rejected: HTTP/1.1 400 Bad Request"},
        {"lower-case headers echoed",
         [&](const std::string&) { return "HTTP/1.1 502 Bad Gateway\r\nAGENT-TOKEN:" + token + "\r\nx-t: " + token.substr(0, 30) + "\r\n\r\n"; },
         "AGENT-TOKEN: [withheld]"},
        {"an upgrade with the wrong accept key",
         [](const std::string& r) {
             return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + header_of(r, "Sec-WebSocket-Key") + "\r\n\r\n";
         },
         "WS handshake rejected (Sec-WebSocket-Accept does not match the key): HTTP/1.1 101"},
        {"an upgrade without an accept key",
         [](const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"); },
         "WS handshake rejected (Sec-WebSocket-Accept missing): HTTP/1.1 101"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log(LogLevel::Trace);
        ScriptedUpgradeServer server(c.reply);
        SaasConfig config = config_for(server.port());
        config.agent_token = token;
        SaasConnector connector(config, scaled_clock(50));
        connector.start();
        ASSERT_TRUE(test::wait_until([&] { return retry_waits(log.text()).size() >= 2; }, 20s)) << log.text();
        connector.stop();
        const std::string text = log.text();
        EXPECT_GE(log.count(c.logged), 1) << text;
        EXPECT_EQ(log.count("WebSocket connected"), 0);
        EXPECT_EQ(retry_waits(text)[1], 2000) << "a failed attempt, like a refused upgrade";
        for (size_t at = 0; at + 8 <= token.size(); ++at)
            ASSERT_EQ(text.find(token.substr(at, 8)), std::string::npos) << token.substr(at, 8) << "\n" << text;
    }
}

TEST_F(Connector, WhatTheBackendSaysNeverPutsTheTokenInTheLog) {
    const std::string token = "tQ7vX2pL9mN4bR8sK1wZ6yH3cF5dJ0a";
    ASSERT_TRUE(start_backend({{"default", {{"actions", {{{"wait_for", "register"}}}}}}}));
    SaasConfig config = config_for(backend_.port());
    config.agent_token = token;
    start(config);
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 20s));
    backend_.send("not JSON, but the token " + token);
    backend_.send({{"type", "echo " + token}});
    backend_.send({{"type", "prepare_session"}, {"session_id", token}});
    backend_.command({{"close", 4009}, {"reason", "replaced by " + token}});
    ASSERT_TRUE(test::wait_until([&] { return log_.count("waiting 30 s before reconnecting") == 1; }, 20s)) << log_.text();
    connector_->stop();
    const std::string text = log_.text();
    EXPECT_GE(log_.count("[withheld]"), 4) << text;
    for (size_t at = 0; at + 8 <= token.size(); ++at)
        ASSERT_EQ(text.find(token.substr(at, 8)), std::string::npos) << token.substr(at, 8) << "\n" << text;
}

TEST_F(Connector, FiftyReconnectsLeaveNoDescriptorBehind) { fifty_reconnects({}, "127.0.0.1", false); }

class TlsConnector : public Connector {
protected:
    void SetUp() override {
        Connector::SetUp();
        if (IsSkipped()) return;
        if (std::string why = test::TestCertificates::unavailable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(certs_.make(dir_.path())) << test::read_file(dir_.file("openssl.log"));
        setenv("SSL_CERT_FILE", certs_.ca.c_str(), 1);
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    test::TempDir dir_;
    test::TestCertificates certs_;
};

TEST_F(TlsConnector, CertificateMustChainToTheTrustedCaAndNameTheHost) {
    struct Case {
        std::string cert, key;
        const char* host;
        const char* failure;  // nullptr: it connects
    };
    const Case kCases[] = {
        {certs_.cert, certs_.key, "localhost", nullptr},
        {certs_.cert, certs_.key, "127.0.0.1", nullptr},
        {certs_.other_name_cert, certs_.other_name_key, "localhost", "hostname mismatch"},
        {certs_.stranger_cert, certs_.stranger_key, "localhost", "unable to get local issuer certificate"},
    };
    for (const Case& c : kCases) {
        test::LogCapture log(LogLevel::Debug);
        PlatformBackend backend;
        PlatformBackend::Setup setup;
        setup.cert = c.cert;
        setup.key = c.key;
        ASSERT_TRUE(backend.start(setup)) << backend.stderr_text();
        SaasConnector connector(config_for(backend.port(), c.host, true), scaled_clock(50));
        connector.start();
        if (!c.failure) {
            ASSERT_TRUE(backend.wait_for_messages("register", 1, 20s)) << c.host << "\n" << log.text();
            connector.stop();
            EXPECT_EQ(log.count("[INFO ] SaasConnector: TLS established ("), 1) << c.host;
            EXPECT_EQ(log.count("SaasConnector: connecting to " + std::string(c.host) + ":" +
                                std::to_string(backend.port()) + " (wss)"),
                      1);
            continue;
        }
        ASSERT_TRUE(test::wait_until([&] { return retry_waits(log.text()).size() >= 2; }, 20s)) << log.text();
        connector.stop();
        EXPECT_GE(log.count("[ERROR] SaasConnector: TLS handshake failed: "), 2) << log.text();
        EXPECT_GE(log.count(c.failure), 1) << log.text();
        EXPECT_TRUE(backend.events("request").empty()) << "no upgrade request ever reached it";
        EXPECT_EQ(retry_waits(log.text())[1], 2000) << "a failed handshake is a failed attempt";
    }
}

TEST_F(TlsConnector, IpLiteralHostRefusesATrustedCertificateThatNamesAnotherAddress) {
    // A certificate of the trusted CA, for 127.0.0.2, offered at 127.0.0.1; and one that names
    // no address at all.
    for (const auto& [cert, key] : {std::pair{certs_.other_address_cert, certs_.other_address_key},
                                    std::pair{certs_.other_name_cert, certs_.other_name_key}}) {
        SCOPED_TRACE(cert);
        test::LogCapture log(LogLevel::Debug);
        PlatformBackend backend;
        PlatformBackend::Setup setup;
        setup.cert = cert;
        setup.key = key;
        ASSERT_TRUE(backend.start(setup)) << backend.stderr_text();
        SaasConnector connector(config_for(backend.port(), "127.0.0.1", true), scaled_clock(50));
        connector.start();
        ASSERT_TRUE(test::wait_until([&] { return retry_waits(log.text()).size() >= 2; }, 20s)) << log.text();
        connector.stop();
        EXPECT_GE(log.count("[ERROR] SaasConnector: TLS handshake failed: "), 2) << log.text();
        EXPECT_GE(log.count("IP address mismatch"), 1) << log.text();
        EXPECT_EQ(log.count("WebSocket connected"), 0);
        EXPECT_TRUE(backend.events("request").empty()) << "no upgrade request, so no token, reached it";
    }
}

// The agent's close frame reaches the platform also when bytes of the platform's are still
// unread: a socket closed over unread bytes sends a reset, and a platform that reads the close
// frame only after the reset came (it was busy) loses it and sees 1006. Here the agent stops
// reading in the middle, at the header of a frame over the limit (it closes with 1009) while the
// backend is busy, or it stops while a burst of messages is on its way.
TEST_F(TlsConnector, ThePlatformSeesTheAgentsCloseCodeNot1006) {
    json burst = json::array();
    for (int i = 0; i < 24; ++i) burst.push_back({{"type", "noise"}, {"pad", std::string(32768, 'n')}});
    const json too_big = {{"raw_frame", {{"opcode", 1}, {"length", 4 << 20}, {"fill", "a"}}}};
    const json busy = {{"stall", 0.3}};
    struct Case {
        const char* name;
        bool tls;
        std::vector<json> actions;
        bool stop;  // the agent stops, else it closes the link itself
        int code;
    } const kCases[] = {
        {"a frame over the limit", false, {too_big, busy}, false, 1009},
        {"a frame over the limit, TLS", true, {too_big, busy}, false, 1009},
        {"a stop with messages coming", false, {{{"send_together", burst}}}, true, 1001},
        {"a stop with messages coming, TLS", true, {{{"send_together", burst}}}, true, 1001},
    };
    for (const auto& c : kCases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            test::LogCapture log(LogLevel::Debug);
            PlatformBackend backend;
            PlatformBackend::Setup setup;
            if (c.tls) {
                setup.cert = certs_.cert;
                setup.key = certs_.key;
            }
            ASSERT_TRUE(backend.start(setup)) << backend.stderr_text();
            SaasConnector connector(config_for(backend.port(), "localhost", c.tls), scaled_clock(50));
            connector.start();
            ASSERT_TRUE(backend.wait_for_messages("register", 1, 20s)) << log.text();
            for (const json& action : c.actions) backend.command(action);
            if (c.stop) {
                ASSERT_TRUE(backend.wait_for([&] { return !backend.events("sent").empty(); }, 20s));
                const auto t0 = std::chrono::steady_clock::now();
                connector.stop();
                EXPECT_LT(std::chrono::steady_clock::now() - t0, test::scheduling_slack(1000ms))
                    << "the wait for the platform's close is short";
            }
            ASSERT_TRUE(backend.wait_for([&] { return !backend.events("closed", 0).empty(); }, 20s))
                << log.text();
            connector.stop();
            const json closed = backend.events("closed", 0).at(0);
            EXPECT_EQ(closed["code"], c.code) << log.text();
            EXPECT_EQ(closed["reset"], false) << "a reset can lose the close frame: " << closed.dump();
        }
    }
}

// An IPv6 platform, as --saas-url ws://[::1]:port gives it: resolved, connected, the Host header
// in brackets, the certificate checked for the address, the agent's own address in session_ready.
TEST_F(TlsConnector, AnIpv6PlatformEndToEnd) {
    if (std::string why = test::no_ipv6_loopback(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        bool tls;
        std::string cert, key;
        const char* failure;  // nullptr: it connects
    } const kCases[] = {
        {"ws://[::1]", false, "", "", nullptr},
        {"wss://[::1], a certificate for ::1", true, certs_.cert, certs_.key, nullptr},
        {"wss://[::1], a certificate for 127.0.0.2", true, certs_.other_address_cert,
         certs_.other_address_key, "IP address mismatch"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(LogLevel::Debug);
        PlatformBackend backend;
        PlatformBackend::Setup setup;
        setup.host = "::1";
        setup.cert = c.cert;
        setup.key = c.key;
        ASSERT_TRUE(backend.start(setup)) << backend.stderr_text();
        SaasConnector connector(config_for(backend.port(), "::1", c.tls), scaled_clock(50));
        connector.start();
        const std::string where = "[::1]:" + std::to_string(backend.port());
        if (c.failure) {
            ASSERT_TRUE(test::wait_until([&] { return retry_waits(log.text()).size() >= 1; }, 20s))
                << log.text();
            connector.stop();
            EXPECT_GE(log.count(c.failure), 1) << log.text();
            EXPECT_TRUE(backend.events("request").empty()) << "no token reached it";
            continue;
        }
        ASSERT_TRUE(backend.wait_for_messages("register", 1, 20s)) << log.text();
        connector.send_session_ready("s6", 47998, 47999, 48000);
        ASSERT_TRUE(backend.wait_for_messages("session_ready", 1, 20s)) << log.text();
        connector.stop();
        EXPECT_EQ(log.count("SaasConnector: connecting to " + where + (c.tls ? " (wss)" : " (ws)")), 1)
            << log.text();
        const json request = backend.events("request").at(0);
        EXPECT_EQ(request["headers"]["Host"], where);
        EXPECT_EQ(request["peer"], "::1");
        EXPECT_EQ(backend.messages("session_ready").at(0)["public_ip"], "::1");
        for (auto& v : backend.events("violation")) ADD_FAILURE() << v.dump();
    }
}

TEST(TlsPeerCheck, ANameOpenSslRefusesLeavesNothingTrusted) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    struct Case {
        std::string host;
        bool ok;
    } const kCases[] = {
        {"localhost", true},
        {"127.0.0.1", true},
        {"::1", true},
        {"", false},                   // no name: every certificate of the trust store would do
        {std::string(300, 'a'), false},  // too long for SNI
    };
    for (const Case& c : kCases) {
        SSL* ssl = SSL_new(ctx);
        EXPECT_EQ(require_peer_name(ssl, c.host), c.ok) << c.host.size() << " " << c.host.substr(0, 20);
        SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
}

TEST_F(TlsConnector, FiftyReconnectsLeaveNoDescriptorBehind) {
    PlatformBackend::Setup setup;
    setup.cert = certs_.cert;
    setup.key = certs_.key;
    fifty_reconnects(setup, "localhost", true);
}

TEST_F(Connector, AFrameThatStopsHalfWayEndsTheConnectionAfterFiveSeconds) {
    ASSERT_TRUE(start_backend({{"default", {{"actions", {{{"wait_for", "register"}}}}}}}));
    start(config_for(backend_.port()), ConnectorClock::real());
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 20s));
    // A text frame that announces 16 bytes and brings one; heartbeats keep flowing meanwhile.
    backend_.command({{"raw", "817e001041"}});
    const double sent_at = double(monotonic_us()) / 1e6;
    ASSERT_TRUE(backend_.wait_for([&] { return !backend_.events("closed").empty(); }, 20s)) << log_.text();
    const double waited = double(backend_.events("closed").at(0)["t"]) - sent_at;
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 9.0);
    EXPECT_EQ(retry_waits(log_.text()).at(0), 1000) << "the link was up: retried after 1 s";
}

TEST_F(Connector, StopIsPromptWhileAPeerStallsTheHandshake) {
    // A listener that never accepts: TCP connects, then neither TLS nor the upgrade is answered.
    for (bool tls : {false, true}) {
        test::LogCapture log(LogLevel::Debug);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(fd, 4), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        SaasConnector connector(config_for(ntohs(addr.sin_port), "127.0.0.1", tls), ConnectorClock::real());
        connector.start();
        ASSERT_TRUE(test::wait_until([&] { return log.count("connecting to") == 1; }, 10s));
        std::this_thread::sleep_for(500ms);
        const auto t0 = std::chrono::steady_clock::now();
        connector.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << (tls ? "wss" : "ws");
        EXPECT_EQ(log.count("WebSocket connected"), 0);
        EXPECT_EQ(log.count("[INFO ] SaasConnector: stopped"), 1);
        ::close(fd);
    }
}

TEST_F(Connector, StopEndsABackoffWaitAtOnce) {
    ASSERT_TRUE(start_backend({{"default", {{"actions", {{{"wait_for", "register"}}, {{"close", 4009}}}}}}}));
    start(config_for(backend_.port()), ConnectorClock::real());
    ASSERT_TRUE(test::wait_until([&] { return log_.count("retry in 30000ms") == 1; }, 20s)) << log_.text();
    const auto t0 = std::chrono::steady_clock::now();
    connector_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

}  // namespace
}  // namespace qv

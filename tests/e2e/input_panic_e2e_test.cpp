// The player's input, the launcher's key-frame requests and the owner's panic stop, through the
// real agent and the reference launcher on loopback. The agent records the events it would inject
// into a file (QV_INPUT_EVENT_LOG), since this machine has no /dev/uinput.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "core/unique_fd.h"
#include "input/input_packet.h"
#include "tests/support/input_events.h"
#include "tests/e2e/agent_harness.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

using test::Ev;
using test::key;
using test::kSyn;

// The eight modifiers and three buttons that every stop lets go of, then one report.
std::vector<Ev> release_tail() {
    std::vector<Ev> tail;
    for (uint16_t c : {KEY_LEFTALT, KEY_RIGHTALT, KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTSHIFT, KEY_RIGHTSHIFT,
                       KEY_LEFTMETA, KEY_RIGHTMETA, BTN_LEFT, BTN_RIGHT, BTN_MIDDLE})
        tail.push_back(key(c, 0));
    tail.push_back(kSyn);
    return tail;
}

// The event file decoded as the kernel's 24-byte records; a partial record fails the test.
std::vector<Ev> read_events(const std::string& path) {
    static_assert(sizeof(input_event) == 24);
    const std::string bytes = test::read_file(path);
    EXPECT_EQ(bytes.size() % sizeof(input_event), 0u) << "a partial record in " << path;
    std::vector<Ev> events;
    for (size_t at = 0; at + sizeof(input_event) <= bytes.size(); at += sizeof(input_event)) {
        input_event e;
        std::memcpy(&e, bytes.data() + at, sizeof e);
        EXPECT_EQ(e.input_event_sec, 0);
        EXPECT_EQ(e.input_event_usec, 0);
        events.push_back({e.type, e.code, e.value});
    }
    return events;
}

// Frames of every "Session end (<reason>): N frames" line, in order.
std::vector<long long> frames_in_end_lines(const std::string& log, const std::string& reason) {
    std::regex re("Session end \\(" + reason + "\\): ([0-9]+) frames in");
    std::vector<long long> frames;
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
        frames.push_back(std::stoll((*it)[1].str()));
    return frames;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool send_udp(int fd, uint16_t port, const void* data, size_t size) {
    sockaddr_in to = loopback(port);
    return ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(size);
}

// Sits between the launcher and the agent's input port, forwarding every datagram and keeping a
// copy, as someone on the path could.
class UdpTap {
public:
    bool start(uint16_t target_port) {
        target_ = target_port;
        socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!socket_) return false;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = test::free_udp_port();
            sockaddr_in addr = loopback(port_);
            if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                running_ = true;
                thread_ = std::thread([this] { run(); });
                return true;
            }
        }
        return false;
    }
    ~UdpTap() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> captured() {
        std::lock_guard<std::mutex> lock(mutex_);
        return captured_;
    }

private:
    void run() {
        char buffer[512];
        while (running_) {
            pollfd pfd{socket_.get(), POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) continue;
            send_udp(socket_.get(), target_, buffer, size_t(n));
            std::lock_guard<std::mutex> lock(mutex_);
            captured_.emplace_back(buffer, size_t(n));
        }
    }

    UniqueFd socket_;
    uint16_t port_ = 0;
    uint16_t target_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> captured_;
};

// `echo stop | socat - UNIX-CONNECT:<socket>`, as the owner would type it; true when socat
// delivered it.
bool panic_by_socat(const std::string& socket, const test::TempDir& scratch) {
    test::ChildProcess socat;
    if (!socat.start({"sh", "-c", "echo stop | socat - UNIX-CONNECT:\"$1\"", "sh", socket}, {},
                     scratch.file("socat.out"), scratch.file("socat.err")))
        return false;
    return socat.wait_exit(10s) == 0;
}

// When it leaves scope: stops the agent, fails the test on a sanitizer report on its stderr, and
// shows its log when the test failed.
struct StopAndCheck {
    Agent& agent;
    ~StopAndCheck() {
        EXPECT_EQ(agent.stop_and_collect_findings(), "");
        if (testing::Test::HasFailure())
            std::cerr << "---- agent log ----\n" << agent.log() << "---- end of agent log ----\n";
    }
};

class InputPanicE2E : public testing::Test {
protected:
    void SetUp() override {
        std::string missing = missing_binaries();
        if (!missing.empty()) GTEST_SKIP() << "needs the built binaries: " << missing;
        ASSERT_NE(agent_.port_base(), 0) << "no port lease";
        events_path_ = agent_.dir().file("events.bin");
    }
    void TearDown() override {
        if (IsSkipped()) return;
        StopAndCheck checked{agent_};
    }

    // A private panic socket, and the event file unless `record_events` is false.
    bool start_agent(bool record_events = true) {
        std::vector<std::string> args = {"--capture", "synthetic", "--reconnect-grace", "0"};
        std::vector<std::string> env;
        if (record_events) env.push_back("QV_INPUT_EVENT_LOG=" + events_path_);
        return agent_.start(args, env);
    }
    std::string panic_socket() const { return agent_.runtime_dir() + "/quovia-agent-panic.sock"; }
    std::string input_port() const { return std::to_string(agent_.port_base() + 2); }

    Agent agent_;
    std::string events_path_;
};

TEST_F(InputPanicE2E, KeyPressesArriveAsMappedEventsAndStopReleasesOnce) {
    ASSERT_TRUE(start_agent());
    // Scan code, extended scan code and virtual key only: three roads through the key mapping.
    LauncherRun run = run_launcher(
        agent_,
        {"--width", "640", "--height", "360", "--duration", "3", "--stats-interval", "0", "--send-key",
         "0x41:0x1E@0.6", "--send-key", "0x26:0x48:e@1.0", "--send-key", "0x42@1.4", "--end-session"},
        90s);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.summary.value("input_packets_sent", 0), 6);
    ASSERT_TRUE(agent_.wait_for_log("Standalone session ended: client_end_session", 30s));
    ASSERT_TRUE(agent_.wait_for_log("InputReceiver: stopped (", 30s));

    EXPECT_EQ(agent_.count_in_log("InputReceiver: recording input events to " + events_path_ +
                                  " instead of injecting them (QV_INPUT_EVENT_LOG)"),
              1);
    EXPECT_EQ(agent_.count_in_log("InputReceiver: listening on UDP port " + input_port() + "\n"), 1);
    EXPECT_EQ(agent_.count_in_log("InputReceiver: stopped (6 received, 6 applied)"), 1);
    // Every key went up again before the end: none is tracked as held.
    EXPECT_EQ(agent_.count_in_log("tracked pressed keys"), 0);

    std::vector<Ev> want = {key(KEY_A, 1),  kSyn, key(KEY_A, 0), kSyn, key(KEY_UP, 1), kSyn,
                            key(KEY_UP, 0), kSyn, key(KEY_B, 1), kSyn, key(KEY_B, 0),  kSyn};
    for (const Ev& e : release_tail()) want.push_back(e);
    EXPECT_EQ(read_events(events_path_), want);
}

// After a reconnect the launcher seals its input under the new handshake's key: the agent must
// listen with that key, or the keyboard and mouse are dead for the rest of the session.
TEST_F(InputPanicE2E, KeysSentAfterAReconnectArrive) {
    ASSERT_TRUE(agent_.start({"--capture", "synthetic", "--reconnect-grace", "5"},
                             {"QV_INPUT_EVENT_LOG=" + events_path_}));
    LauncherRun run = run_launcher(
        agent_,
        {"--width", "640", "--height", "360", "--duration", "4", "--stats-interval", "0", "--send-key",
         "0x41:0x1E@0.5", "--reconnect-after", "1.0", "--send-key", "0x42@2.5", "--end-session"},
        90s);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.summary.value("reconnects", 0), 1);
    EXPECT_EQ(run.summary.value("input_packets_sent", 0), 4);
    ASSERT_TRUE(agent_.wait_for_log("Standalone session ended: client_end_session", 30s));
    ASSERT_EQ(agent_.count_in_log("Session: launcher reconnected — resuming with an IDR"), 1);
    // The counters run on across the restart: two before it, two after.
    EXPECT_EQ(agent_.count_in_log("InputReceiver: stopped (2 received, 2 applied)"), 1);
    EXPECT_EQ(agent_.count_in_log("InputReceiver: stopped (4 received, 4 applied)"), 1);
    // The restart lets go of everything once, as every stop does.
    std::vector<Ev> want = {key(KEY_A, 1), kSyn, key(KEY_A, 0), kSyn};
    for (const Ev& e : release_tail()) want.push_back(e);
    for (const Ev& e : {key(KEY_B, 1), kSyn, key(KEY_B, 0), kSyn}) want.push_back(e);
    for (const Ev& e : release_tail()) want.push_back(e);
    EXPECT_EQ(read_events(events_path_), want);
}

TEST_F(InputPanicE2E, WithoutTheDeviceInputIsDecodedHeadless) {
    if (::access("/dev/uinput", F_OK) == 0)
        GTEST_SKIP() << "/dev/uinput exists here; the headless path needs it absent";
    ASSERT_TRUE(start_agent(false));
    LauncherRun run = run_launcher(agent_,
                                   {"--width", "640", "--height", "360", "--duration", "2",
                                    "--stats-interval", "0", "--send-key", "0x41:0x1E@0.5", "--end-session"},
                                   90s);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(agent_.wait_for_log("Standalone session ended: client_end_session", 30s));
    const long long sent = frames_in_end_lines(agent_.log(), "client_end_session").at(0);
    EXPECT_GE(sent, 5);
    EXPECT_GE(run.summary.value("frames_decoded", 0), sent * 8 / 10) << sent << " frames sent";
    EXPECT_EQ(
        agent_.count_in_log("InputReceiver: cannot open /dev/uinput (No such file or directory) — input injection disabled, running headless."),
        1);
    EXPECT_EQ(agent_.count_in_log("InputReceiver: listening on UDP port " + input_port() +
                                  " (headless — events decoded but not injected)"),
              1);
    EXPECT_EQ(agent_.count_in_log("InputReceiver: stopped (2 received, 2 applied)"), 1);
    EXPECT_EQ(agent_.count_in_log("recording input events"), 0);
    struct stat st {};
    EXPECT_NE(::stat(events_path_.c_str(), &st), 0) << "no event file without the variable";
}

TEST_F(InputPanicE2E, KeyFrameRequestOverUdpForcesAKeyFrame) {
    struct Case {
        const char* name;
        const char* option;
        const char* counters;
    } const kCases[] = {
        {"plain request", "--request-keyframe-udp-at", "P5 RFI requests=1 valid=0 idr_fallbacks=0"},
        {"invalidation request", "--request-invalidation-at", "P5 RFI requests=1 valid=1 idr_fallbacks=1"},
    };
    constexpr double kRequestAt = 1.5;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        StopAndCheck checked{agent};
        // -v for the encoder's "forcing IDR" lines; --media-rfi for the request counters.
        ASSERT_TRUE(agent.start({"-v", "--capture", "synthetic", "--reconnect-grace", "0", "--media-rfi"}));
        LauncherRun run =
            run_launcher(agent,
                         {"-v", "--width", "640", "--height", "360", "--duration", "3.5", "--stats-interval",
                          "0", c.option, std::to_string(kRequestAt), "--end-session"},
                         90s);
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        ASSERT_TRUE(agent.wait_for_log("Session end (client_end_session)", 30s));
        // The stream's first key frame and the forced one; the periodic one is 30 s away.
        EXPECT_EQ(run.summary.value("key_frames", 0), 2);
        EXPECT_EQ(run.summary.value("feedback_packets_sent", 0), 1);
        EXPECT_EQ(agent.count_in_log("Session end: media feedback 1 packet(s), 1 forced keyframe(s), 0 request(s) answered by a keyframe already in flight"),
                  1);
        EXPECT_EQ(agent.count_in_log(c.counters), 1);

        // Both processes stamp their lines from the same clock: the key frame follows the request.
        auto ready = line_times_us(run.stderr_text, "Launcher: session_ready");
        auto forced = line_times_us(agent.log(), "VideoEncoder: forcing IDR");
        ASSERT_EQ(ready.size(), 1u) << run.stderr_text;
        ASSERT_EQ(forced.size(), 1u);
        const int64_t request_us = ready[0] + int64_t(kRequestAt * 1e6);
        EXPECT_GE(forced[0], request_us - 50'000) << "a key frame was forced before the request";
        EXPECT_LT(forced[0], request_us + 1'500'000) << "the request was answered late";
    }
}

TEST_F(InputPanicE2E, PanicEndsTheRunningSessionAndEveryLaterOne) {
    if (!test::program_exists("socat")) GTEST_SKIP() << "socat is not installed";
    struct Case {
        const char* name;
        bool by_socket;
    } const kCases[] = {{"SIGUSR1", false}, {"panic socket", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        StopAndCheck checked{agent};
        ASSERT_TRUE(agent.start({"--capture", "synthetic", "--reconnect-grace", "0"}));
        const std::string socket = agent.runtime_dir() + "/quovia-agent-panic.sock";
        ASSERT_TRUE(agent.wait_for_log("Panic: local stop channel at " + socket, 30s));

        test::ChildProcess launcher;
        ASSERT_TRUE(
            launcher.start({launcher_binary(), "--port-base", std::to_string(agent.port_base()), "--token",
                            agent.token(), "--width", "640", "--height", "360", "--duration", "30"},
                           {}, agent.dir().file("l.out"), agent.dir().file("l.err")));
        ASSERT_TRUE(agent.wait_for_log("Streaming: ", 30s));
        ASSERT_TRUE(agent.wait_for_log("UdpSender: hole-punch probe received", 30s));
        std::this_thread::sleep_for(1s);  // well into the stream
        if (c.by_socket) {
            ASSERT_TRUE(panic_by_socat(socket, agent.dir()))
                << test::read_file(agent.dir().file("socat.err"));
        } else {
            agent.signal(SIGUSR1);
        }
        ASSERT_TRUE(agent.wait_for_log("Standalone session ended: merchant_panic", 30s));
        EXPECT_EQ(agent.count_in_log("PANIC: local stop requested — ending the session now"),
                  c.by_socket ? 1 : 0);
        auto frames = frames_in_end_lines(agent.log(), "merchant_panic");
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_GT(frames[0], 0) << "the first session was streaming";
        // The agent closes the control connection; the launcher does not wait out its 30 s.
        EXPECT_GE(launcher.wait_exit(30s), 0);

        // The flag stays set: the next player is cut off as soon as the set-up is done.
        ASSERT_TRUE(agent.wait_for_log(
            "TcpControlServer: listening on port " + std::to_string(agent.port_base() + 3), 30s, 2));
        LauncherRun next = run_launcher(agent, {"--width", "640", "--height", "360", "--duration", "5"}, 90s);
        ASSERT_TRUE(agent.wait_for_log("Standalone session ended: merchant_panic", 30s, 2));
        frames = frames_in_end_lines(agent.log(), "merchant_panic");
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1], 0) << "the second session streamed";
        EXPECT_EQ(agent.count_in_log("Streaming: "), 2);
        EXPECT_EQ(next.summary.value("frames_decoded", -1), 0) << next.stdout_text;

        // The agent itself keeps running until it is told to stop.
        EXPECT_EQ(agent.wait_exit(0ms), -1);
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(10s), 0);
    }
}

UniqueFd connect_unix(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof addr.sun_path) return {};
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

TEST_F(InputPanicE2E, SilentPanicClientsStallNeitherTheChannelNorTheExit) {
    if (!test::program_exists("socat")) GTEST_SKIP() << "socat is not installed";
    ASSERT_TRUE(start_agent());
    ASSERT_TRUE(agent_.wait_for_log("Panic: local stop channel at " + panic_socket(), 30s));
    // Connected and saying nothing, kept open while the owner uses the channel.
    UniqueFd silent = connect_unix(panic_socket());
    ASSERT_TRUE(silent.valid());
    ASSERT_TRUE(panic_by_socat(panic_socket(), agent_.dir()));
    EXPECT_TRUE(agent_.wait_for_log("PANIC: local stop requested — ending the session now", 3s));

    // Another silent client right before SIGTERM: the listener is inside its read when asked to stop.
    UniqueFd late = connect_unix(panic_socket());
    ASSERT_TRUE(late.valid());
    std::this_thread::sleep_for(20ms);
    const auto t0 = std::chrono::steady_clock::now();
    agent_.signal(SIGTERM);
    EXPECT_EQ(agent_.wait_exit(2s), 0) << "the agent did not exit within 2 s";
    std::cout << "exit after SIGTERM: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                     .count()
              << " ms\n";
    struct stat st {};
    EXPECT_NE(::lstat(panic_socket().c_str(), &st), 0) << "the panic socket was left behind";
}

TEST_F(InputPanicE2E, ForgedAndReplayedDatagramsNeverReachTheEventFile) {
    ASSERT_TRUE(start_agent());
    UdpTap tap;
    ASSERT_TRUE(tap.start(uint16_t(agent_.port_base() + 2))) << "no free UDP port for the tap";
    test::ChildProcess launcher;
    const std::string out = agent_.dir().file("l.out");
    ASSERT_TRUE(launcher.start(
        {launcher_binary(), "--port-base", std::to_string(agent_.port_base()), "--token", agent_.token(),
         "--input-port", std::to_string(tap.port()), "--width", "640", "--height", "360", "--duration", "4",
         "--stats-interval", "0", "--send-key", "0x41:0x1E@0.5", "--end-session"},
        {}, out, agent_.dir().file("l.err")));

    // The genuine key press went through: two datagrams on the wire, four events in the file.
    const std::vector<Ev> genuine = {key(KEY_A, 1), kSyn, key(KEY_A, 0), kSyn};
    ASSERT_TRUE(test::wait_until([&] { return read_events(events_path_).size() >= genuine.size(); }, 20s))
        << "the key press never arrived";
    std::vector<std::string> captured = tap.captured();
    ASSERT_EQ(captured.size(), 2u);
    ASSERT_EQ(captured[0].size(), kInputDatagramSize);

    UniqueFd attacker(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(attacker.valid());
    const uint16_t input = uint16_t(agent_.port_base() + 2);
    // A well-formed key-down for 'Z', far ahead in the sequence, sealed under a key of our own.
    uint8_t wrong_key[kInputKeySize];
    randombytes_buf(wrong_key, sizeof wrong_key);
    InputPacket forged;
    forged.type = kInputKeyDown;
    forged.set_u16(12, 0x5A);
    forged.set_u8(14, 0x2C);
    uint8_t sealed[kInputDatagramSize];
    ASSERT_TRUE(seal_input_datagram(forged, wrong_key, randombytes_random(), 40000, sealed));
    ASSERT_TRUE(send_udp(attacker.get(), input, sealed, sizeof sealed));
    // The captured key-down and key-up, byte for byte.
    for (const std::string& datagram : captured)
        ASSERT_TRUE(send_udp(attacker.get(), input, datagram.data(), datagram.size()));

    EXPECT_EQ(launcher.wait_exit(40s), 0) << test::read_file(agent_.dir().file("l.err"));
    ASSERT_TRUE(agent_.wait_for_log("Standalone session ended: client_end_session", 30s));
    // All five were taken off the socket; only the genuine two were applied.
    EXPECT_EQ(agent_.count_in_log("InputReceiver: stopped (5 received, 2 applied)"), 1);
    std::vector<Ev> want = genuine;
    for (const Ev& e : release_tail()) want.push_back(e);
    EXPECT_EQ(read_events(events_path_), want);
    EXPECT_EQ(tap.captured().size(), 2u) << "the launcher sent more input than the one key";
}

}  // namespace
}  // namespace qv::e2e

// TcpControlServer over real loopback TCP, against a small launcher-side client.
#include "control/tcp_control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr const char* kToken = "tok-5f2c9a-launcher";

std::string sha256_hex(const std::string& text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

long elapsed_ms(Clock::time_point since) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The launcher's end of the control connection.
class TestClient {
public:
    ~TestClient() { close(); }

    bool connect(uint16_t port) {
        const auto until = Clock::now() + 3s;
        while (Clock::now() < until) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                int one = 1;
                ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                return true;
            }
            close();
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    bool send(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }

    // One line without its LF; false on timeout or end of stream.
    bool read_line(std::string& line, int timeout_ms = 3000) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t lf = pending_.find('\n');
            if (lf != std::string::npos) {
                line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return true;
            }
            if (!fill(until)) return false;
        }
    }

    // True when the agent closes the stream within the timeout; `received` gets what came before.
    bool wait_closed(int timeout_ms, std::string* received = nullptr) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (fill(until)) {
        }
        if (received) *received = pending_;
        return eof_;
    }

    int fd() const { return fd_; }
    int rcvbuf = 0;  // set before connect() to make a slow reader
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool fill(Clock::time_point until) {
        for (;;) {
            long left =
                long(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, int(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof_ = true;
                return false;
            }
            pending_.append(buf, size_t(n));
            return true;
        }
    }

    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// A server on a fresh loopback port with its handshake running on another thread.
struct Harness {
    TcpControlServer server;
    test::PortLease lease{1};  // not a port that was free a moment ago: the server binds it later
    uint16_t port = lease.base();
    std::future<bool> done;

    Harness() {
        EXPECT_NE(port, 0) << "no port lease";
        server.bind_address = "127.0.0.1";
        server.expected_token_sha256 = sha256_hex(kToken);
        server.auth_timeout_ms = 3000;
    }

    void start(int accept_timeout_s = 5, std::function<bool()> should_abort = {}) {
        done = std::async(std::launch::async, [this, accept_timeout_s, should_abort] {
            return server.accept_and_handshake(port, should_abort, accept_timeout_s);
        });
    }

    // The handshake's result; every path of it is bounded by the deadlines set above.
    bool finish() {
        if (done.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "handshake did not return";
        return done.get();
    }
};

std::string auth_line(const std::string& extra = "", const std::string& token = kToken) {
    return R"({"type":"auth","token":")" + token + "\"" + extra + "}\n";
}

// Runs one handshake with `request` as the launcher's bytes; returns the agent's reply line ("" if none).
struct Outcome {
    bool ok = false;
    std::string reply;
    bool closed = false;
    bool closed_while_listening = false;  // the refused launcher's connection ended, not the server's wait
};

// A refused launcher does not end the wait: the server goes on until its accept deadline (1 s here).
Outcome handshake(Harness& h, const std::string& request, int accept_timeout_s = 1) {
    Outcome out;
    h.start(accept_timeout_s);
    TestClient client;
    if (!client.connect(h.port)) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1:" << h.port;
        h.finish();
        return out;
    }
    EXPECT_TRUE(client.send(request));
    if (client.read_line(out.reply, 3000)) {
        out.ok = h.finish();
        return out;
    }
    out.closed = client.wait_closed(0, &out.reply);
    out.closed_while_listening = out.closed && h.done.wait_for(0s) != std::future_status::ready;
    out.ok = h.finish();
    return out;
}

std::vector<uint8_t> decode_key(const json& reply, const char* name) {
    const std::string b64 = reply.at(name).get<std::string>();
    EXPECT_TRUE(std::regex_match(b64, std::regex("^[A-Za-z0-9+/]{43}=$"))) << name << " = " << b64;
    uint8_t out[64];
    size_t len = 0;
    if (sodium_base642bin(out, sizeof out, b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        ADD_FAILURE() << name << " is not standard Base64";
    return std::vector<uint8_t>(out, out + len);
}

TEST(TcpControlServerHandshake, TokenCheckIsFailClosedAndConstantShape) {
    const std::string good = sha256_hex(kToken);
    using Refusal = TcpControlServer::TokenRefusal;
    struct Case {
        const char* name;
        std::string expected_hash;
        std::string token;
        bool ok;
        const char* log;
        std::vector<Refusal> told;  // what on_token_refused heard
    };
    const Case kCases[] = {
        {"no expected hash",
         "",
         kToken,
         false,
         "SECURITY — no session_token_sha256 supplied",
         {Refusal::NoExpectedHash}},
        {"lower-case hash", good, kToken, true, "session token verified (SHA-256 match)", {}},
        {"upper-case hash", upper(good), kToken, true, "session token verified (SHA-256 match)", {}},
        {"63 characters", good.substr(0, 63), kToken, false, "verification FAILED", {Refusal::Mismatch}},
        {"65 characters", good + "0", kToken, false, "verification FAILED", {Refusal::Mismatch}},
        {"65 characters, upper",
         upper(good) + "A",
         kToken,
         false,
         "verification FAILED",
         {Refusal::Mismatch}},
        {"wrong token", good, "tok-wrong", false, "verification FAILED", {Refusal::Mismatch}},
        {"empty token", good, "", false, "verification FAILED", {Refusal::Mismatch}},
        {"hash of the empty token", sha256_hex(""), "", true, "SHA-256 match", {}},
    };
    for (const Case& c : kCases) {
        test::LogCapture log;
        Harness h;
        h.server.expected_token_sha256 = c.expected_hash;
        std::vector<Refusal> told;
        h.server.on_token_refused = [&told](Refusal why) { told.push_back(why); };
        Outcome out = handshake(h, auth_line("", c.token));
        EXPECT_EQ(out.ok, c.ok) << c.name;
        EXPECT_EQ(told, c.told) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.text();
        if (c.ok) {
            EXPECT_EQ(json::parse(out.reply).at("type"), "session_ready") << c.name;
            EXPECT_TRUE(h.server.is_connected()) << c.name;
        } else {
            EXPECT_EQ(h.server.last_error, "AUTH_REJECTED") << c.name;
            EXPECT_TRUE(out.closed) << c.name << ": a rejected launcher sees the connection close";
            EXPECT_TRUE(out.closed_while_listening) << c.name << ": at once, while the server goes on";
            EXPECT_EQ(out.reply, "") << c.name << ": and no error line";
            EXPECT_FALSE(h.server.is_connected());
        }
        // Nothing secret reaches the log: not the token, not either hash.
        if (!c.token.empty()) {
            EXPECT_FALSE(log.contains(c.token)) << c.name;
        }
        EXPECT_FALSE(log.contains(good)) << c.name;
        EXPECT_FALSE(log.contains(upper(good).substr(0, 20))) << c.name;
    }
}

TEST(TcpControlServerHandshake, AuthFieldsAndGrantedCaps) {
    struct Case {
        const char* name;
        std::string request;
        uint32_t agent_caps;
        bool ok;
        const char* log;  // fragment expected in the log
        int width;
        int64_t reply_caps;
    };
    const Case kCases[] = {
        {"caps -5", auth_line(R"(,"caps":-5)"), 3, true, "auth request — codec=0 1920x1080 @60fps 15000kbps",
         1920, 0},
        {"caps 7, agent 0", auth_line(R"(,"caps":7)"), 0, true, "handshake complete", 1920, 0},
        {"caps 7, agent 1", auth_line(R"(,"caps":7)"), 1, true, "handshake complete", 1920, 1},
        {"caps 6, agent 7", auth_line(R"(,"caps":6)"), 7, true, "handshake complete", 1920, 2},
        {"caps 12, agent 12", auth_line(R"(,"caps":12)"), 12, true, "handshake complete", 1920, 0},
        {"width 1280.9", auth_line(R"(,"width":1280.9,"codec":1,"height":720,"fps":30,"bitrate":8000)"), 0,
         true, "auth request — codec=1 1280x720 @30fps 8000kbps", 1280, 0},
        {"width string", auth_line(R"(,"width":"1920")"), 0, false,
         "[ERROR] TcpControlServer: JSON parse error: [json.exception.type_error.302]", 0, 0},
        {"width null", auth_line(R"(,"width":null)"), 0, false, "JSON parse error", 0, 0},
        {"not json", "hello agent\n", 0, false, "JSON parse error: [json.exception.parse_error", 0, 0},
        {"array", "[1,2]\n", 0, false, "JSON parse error", 0, 0},
        {"trailing bytes",
         R"({"type":"auth","token":"x"} {})"
         "\n",
         0, false, "JSON parse error", 0, 0},
        {"wrong type",
         R"({"type":"hello","width":"x"})"
         "\n",
         0, false, "expected 'auth' message, got 'hello'", 0, 0},
        {"no type",
         R"({"token":"x"})"
         "\n",
         0, false, "expected 'auth' message, got 'unknown'", 0, 0},
        {"type with a newline",
         R"({"type":"a\nFAKE"})"
         "\n",
         0, false, "got 'a?FAKE'", 0, 0},
        {"empty line", "\n", 0, false, "JSON parse error", 0, 0},
    };
    for (const Case& c : kCases) {
        test::LogCapture log;
        Harness h;
        h.server.agent_caps = c.agent_caps;
        Outcome out = handshake(h, c.request);
        ASSERT_EQ(out.ok, c.ok) << c.name << "\n" << log.text();
        EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.text();
        if (c.ok) {
            json reply = json::parse(out.reply);
            EXPECT_EQ(reply.at("caps").get<int64_t>(), c.reply_caps) << c.name;
            EXPECT_EQ(h.server.granted_caps, uint32_t(c.reply_caps)) << c.name;
            EXPECT_EQ(h.server.width, c.width) << c.name;
        } else {
            EXPECT_EQ(h.server.last_error, "AUTH_REJECTED") << c.name;
            EXPECT_TRUE(out.closed_while_listening) << c.name;
            EXPECT_FALSE(log.contains("FAKE\n")) << c.name;
        }
    }
}

TEST(TcpControlServerHandshake, ParseErrorLogNeverShowsTheToken) {
    test::LogCapture log;
    Harness h;
    Outcome out = handshake(h, R"({"type":"auth","token":"s3cret-tok-abc)"
                               "\n");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(h.server.last_error, "AUTH_REJECTED");
    EXPECT_TRUE(log.contains("JSON parse error: [json.exception.parse_error.101]")) << log.text();
    EXPECT_FALSE(log.contains("s3cret")) << log.text();
}

TEST(TcpControlServerHandshake, RequestedValuesDefaultWhenAbsent) {
    Harness h;
    h.server.width = 1;  // left over from an earlier handshake: must be overwritten
    h.server.fps = 1;
    Outcome out = handshake(h, R"({"type":"auth","token":")" + std::string(kToken) + "\"}\n");
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(h.server.codec, 0);
    EXPECT_EQ(h.server.width, 1920);
    EXPECT_EQ(h.server.height, 1080);
    EXPECT_EQ(h.server.fps, 60);
    EXPECT_EQ(h.server.bitrate, 15000);
    EXPECT_EQ(h.server.client_caps, 0u);
    EXPECT_EQ(h.server.tcp_remote_ip, "127.0.0.1");
}

TEST(TcpControlServerHandshake, ASecondLineInTheAuthSegmentIsLost) {
    Harness h;
    h.start();
    TestClient client;
    ASSERT_TRUE(client.connect(h.port));
    ASSERT_TRUE(client.send(auth_line() + R"({"type":"ping","ts":99})"
                                          "\n"));
    ASSERT_TRUE(h.finish());
    std::string ready;
    ASSERT_TRUE(client.read_line(ready));
    h.server.start_async_read();
    ASSERT_TRUE(client.send(R"({"type":"ping","ts":7})"
                            "\n"));
    std::string pong;
    ASSERT_TRUE(client.read_line(pong));
    EXPECT_EQ(pong, R"({"ts":7,"type":"pong"})") << "the ping sent with the auth line must not be answered";
}

TEST(TcpControlServerHandshake, AuthSizeLimitAndPeerBehaviour) {
    struct Case {
        const char* name;
        std::string bytes;
        bool close_after;
        const char* error;
        const char* log;
    };
    const Case kCases[] = {
        {"16384 bytes without LF", std::string(16384, ' '), false, "AUTH_REJECTED",
         "[ERROR] TcpControlServer: auth message too large (16384 bytes)"},
        {"16383 bytes without LF waits", std::string(16383, ' '), false, "HANDSHAKE_TIMEOUT",
         "[ERROR] TcpControlServer: auth read timed out"},
        {"silence", "", false, "HANDSHAKE_TIMEOUT", "auth read timed out"},
        {"partial line then close", R"({"type":"auth")", true, "AUTH_REJECTED", "client closed during auth"},
        {"close at once", "", true, "AUTH_REJECTED", "[ERROR] TcpControlServer: client closed during auth"},
    };
    for (const Case& c : kCases) {
        test::LogCapture log;
        Harness h;
        h.server.auth_timeout_ms = 400;
        h.start(1);
        TestClient client;
        ASSERT_TRUE(client.connect(h.port)) << c.name;
        if (!c.bytes.empty()) {
            ASSERT_TRUE(client.send(c.bytes)) << c.name;
        }
        if (c.close_after) ::shutdown(client.fd(), SHUT_WR);
        EXPECT_FALSE(h.finish()) << c.name;
        EXPECT_EQ(h.server.last_error, c.error) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.text();
        EXPECT_TRUE(client.wait_closed(2000)) << c.name << ": the agent must close the connection";
        EXPECT_EQ(h.server.listen_fd, -1) << c.name;
        EXPECT_EQ(h.server.client_fd, -1) << c.name;
    }
}

// Peers that stall or fail must not keep the real launcher out: it gets session_ready at once
// while they are still connected, and each of them is closed on its own.
TEST(TcpControlServerHandshake, BadPeersDoNotLockTheLauncherOut) {
    struct Case {
        const char* name;
        int peers;
        std::string bytes;     // what each bad peer sends; "" = nothing
        bool closed_by_agent;  // the peer is refused before the launcher arrives
        const char* log;
    };
    const Case kCases[] = {
        {"four silent peers", 4, "", false, nullptr},
        {"a full table of silent peers", int(TcpControlServer::kMaxPendingHandshakes), "", false,
         "handshakes pending — dropping the oldest (127.0.0.1)"},
        {"twenty silent peers", 20, "", false, "handshakes pending — dropping the oldest"},
        {"a peer that stalls mid-line", 1, R"({"type":"auth","tok)", false, nullptr},
        {"a garbage line", 1, "GET / HTTP/1.1\n", true, "JSON parse error"},
        {"a wrong token", 1, auth_line("", "tok-wrong"), true, "verification FAILED"},
        {"an oversized line", 1, std::string(20000, 'x'), true, "auth message too large"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Harness h;
        h.start(10);
        std::vector<std::unique_ptr<TestClient>> peers;
        for (int i = 0; i < c.peers; ++i) {
            peers.push_back(std::make_unique<TestClient>());
            ASSERT_TRUE(peers.back()->connect(h.port));
            if (!c.bytes.empty()) {
                ASSERT_TRUE(peers.back()->send(c.bytes));
            }
        }
        if (c.closed_by_agent) {
            for (auto& p : peers) EXPECT_TRUE(p->wait_closed(2000)) << "the refused peer stays connected";
        } else {
            // Let the agent accept them all before the launcher comes (the oldest give way).
            ASSERT_TRUE(test::wait_until(
                [&] { return log.count("client connected from 127.0.0.1:") >= c.peers; }, 3000ms));
        }
        ASSERT_EQ(h.done.wait_for(0s), std::future_status::timeout) << "the bad peers ended the wait";

        const auto t0 = Clock::now();
        TestClient launcher;
        ASSERT_TRUE(launcher.connect(h.port));
        ASSERT_TRUE(launcher.send(auth_line(R"(,"width":1280)")));
        std::string reply;
        ASSERT_TRUE(launcher.read_line(reply, 3000)) << log.text();
        EXPECT_LT(elapsed_ms(t0), 1000) << "session_ready came late";
        EXPECT_EQ(json::parse(reply).at("type"), "session_ready");
        ASSERT_TRUE(h.finish());
        EXPECT_TRUE(h.server.is_connected());
        EXPECT_EQ(h.server.width, 1280) << "the winner's values, not a bad peer's";
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
        // The ones still waiting are let go once the launcher has won.
        for (auto& p : peers) EXPECT_TRUE(p->wait_closed(2000));
        // The winner's connection carries on.
        h.server.start_async_read();
        ASSERT_TRUE(launcher.send(R"({"type":"ping","ts":3})"
                                  "\n"));
        ASSERT_TRUE(launcher.read_line(reply));
        EXPECT_EQ(reply, R"({"ts":3,"type":"pong"})");
    }
}

// A peer refused while the live launcher already sits behind it in the pending table: closing
// the refused one must leave the launcher's place alone, whether its auth line comes later or
// in the same moment.
TEST(TcpControlServerHandshake, ARefusedPeerAheadOfTheLauncherLeavesItsPlaceAlone) {
    const std::string wrong_token = auth_line("", "tok-wrong");
    const std::string garbage = "GET / HTTP/1.1\n";
    struct Case {
        const char* name;
        std::vector<std::string> ahead;  // accepted before the launcher, what each sends ("" nothing)
        bool launcher_speaks_with_them;  // else the launcher speaks once the refused are closed
    };
    const Case kCases[] = {
        {"a wrong token, then the launcher", {wrong_token}, false},
        {"a wrong token and the launcher at once", {wrong_token}, true},
        {"two refusals, then the launcher", {wrong_token, garbage}, false},
        {"a silent peer and a refusal, then the launcher", {"", wrong_token}, false},
        {"a refusal, a silent peer and the launcher at once", {garbage, ""}, true},
    };
    // Each wait is for something the server does at once; the bounds only cover scheduling.
    const auto accepted = test::scheduling_slack(3000ms);
    const int closed_ms = int(test::scheduling_slack(2000ms).count());
    const int reply_ms = int(test::scheduling_slack(3000ms).count());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Harness h;
        h.start(10);
        std::vector<std::unique_ptr<TestClient>> ahead;
        for (size_t i = 0; i < c.ahead.size(); ++i) {
            ahead.push_back(std::make_unique<TestClient>());
            ASSERT_TRUE(ahead.back()->connect(h.port));
            // In this order in the table: each is accepted before the next one connects.
            ASSERT_TRUE(test::wait_until(
                [&] { return log.count("client connected from 127.0.0.1:") >= int(i + 1); }, accepted));
        }
        TestClient launcher;
        ASSERT_TRUE(launcher.connect(h.port));
        ASSERT_TRUE(test::wait_until(
            [&] { return log.count("client connected from 127.0.0.1:") >= int(c.ahead.size() + 1); },
            accepted));

        for (size_t i = 0; i < c.ahead.size(); ++i)
            if (!c.ahead[i].empty()) {
                ASSERT_TRUE(ahead[i]->send(c.ahead[i]));
            }
        if (!c.launcher_speaks_with_them) {
            for (size_t i = 0; i < c.ahead.size(); ++i)
                if (!c.ahead[i].empty()) {
                    EXPECT_TRUE(ahead[i]->wait_closed(closed_ms)) << "peer " << i << " was not refused";
                }
            EXPECT_FALSE(launcher.wait_closed(100)) << "the launcher went with the refused peer\n"
                                                    << log.text();
        }
        ASSERT_TRUE(launcher.send(auth_line(R"(,"width":1280)")));
        std::string reply;
        ASSERT_TRUE(launcher.read_line(reply, reply_ms)) << log.text();
        EXPECT_EQ(json::parse(reply).at("type"), "session_ready");
        ASSERT_TRUE(h.finish());
        EXPECT_EQ(h.server.width, 1280);
        for (auto& peer : ahead) EXPECT_TRUE(peer->wait_closed(closed_ms));
    }
}

TEST(TcpControlServerHandshake, SilentPeersAreClosedAfterTheFirstByteDeadline) {
    test::LogCapture log;
    Harness h;
    h.server.first_byte_timeout_ms = 300;
    h.server.auth_timeout_ms = 1500;
    h.start(3);
    TestClient silent, slow;
    ASSERT_TRUE(silent.connect(h.port));
    ASSERT_TRUE(slow.connect(h.port));
    ASSERT_TRUE(slow.send(R"({"type":"auth",)"));
    const auto t0 = Clock::now();
    EXPECT_TRUE(silent.wait_closed(2000));
    EXPECT_GE(elapsed_ms(t0), 200);
    EXPECT_LT(elapsed_ms(t0), 300 + test::scheduling_slack(900ms).count())
        << "a silent peer holds its slot past the first-byte deadline";
    // One that has begun its line keeps the whole auth deadline.
    EXPECT_FALSE(slow.wait_closed(0));
    ASSERT_TRUE(slow.send(R"("token":")" + std::string(kToken) + "\"}\n"));
    std::string reply;
    ASSERT_TRUE(slow.read_line(reply));
    EXPECT_TRUE(h.finish());
    EXPECT_EQ(log.count("[ERROR] TcpControlServer: auth read timed out"), 1) << log.text();
}

// Only refusals until the accept deadline: the last one is what the caller hears.
TEST(TcpControlServerHandshake, TheLastRefusalNamesTheFailure) {
    struct Case {
        const char* name;
        std::vector<std::string> peers;
        const char* error;
    };
    const Case kCases[] = {
        {"nobody came", {}, "HANDSHAKE_TIMEOUT"},
        {"a wrong token", {auth_line("", "tok-wrong")}, "AUTH_REJECTED"},
        {"a wrong token, then a silent peer", {auth_line("", "tok-wrong"), ""}, "HANDSHAKE_TIMEOUT"},
        {"a silent peer, then a wrong token", {"", auth_line("", "tok-wrong")}, "AUTH_REJECTED"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Harness h;
        h.server.first_byte_timeout_ms = 200;
        h.start(1);
        std::vector<std::unique_ptr<TestClient>> peers;
        for (const std::string& bytes : c.peers) {
            peers.push_back(std::make_unique<TestClient>());
            ASSERT_TRUE(peers.back()->connect(h.port));
            if (!bytes.empty()) {
                ASSERT_TRUE(peers.back()->send(bytes));
            }
            ASSERT_TRUE(peers.back()->wait_closed(1000));  // refused before the next one comes
        }
        EXPECT_FALSE(h.finish());
        EXPECT_EQ(h.server.last_error, c.error);
        EXPECT_TRUE(log.contains("[ERROR] TcpControlServer: accept timed out after 1s")) << log.text();
        EXPECT_EQ(h.server.listen_fd, -1);
    }
}

TEST(TcpControlServerHandshake, AcceptDeadlineReportsEffectiveSeconds) {
    struct Case {
        int accept_timeout_s;
        bool abort_early;  // the long deadlines are ended through the abort predicate
        const char* listening;
        const char* outcome;
        const char* error;
    };
    const Case kCases[] = {
        {1, false, "(1s accept deadline)", "[ERROR] TcpControlServer: accept timed out after 1s",
         "HANDSHAKE_TIMEOUT"},
        {0, true, "(60s accept deadline)", "accept aborted (session ending / shutdown)", "SESSION_ABORTED"},
        {-3, true, "(60s accept deadline)", "accept aborted", "SESSION_ABORTED"},
        {30, true, "(30s accept deadline)", "accept aborted", "SESSION_ABORTED"},
    };
    for (const Case& c : kCases) {
        test::LogCapture log;
        Harness h;
        std::atomic<bool> stop{false};
        const auto t0 = Clock::now();
        h.start(c.accept_timeout_s, [&] { return stop.load(); });
        if (c.abort_early) {
            ASSERT_TRUE(test::wait_until([&] { return log.contains("waiting for client"); }, 3000ms));
            stop = true;
        }
        EXPECT_FALSE(h.finish());
        EXPECT_EQ(h.server.last_error, c.error);
        EXPECT_TRUE(log.contains(std::string("TcpControlServer: listening on port ") +
                                 std::to_string(h.port) + ", waiting for client " + c.listening))
            << log.text();
        EXPECT_TRUE(log.contains(c.outcome)) << log.text();
        if (!c.abort_early) {
            EXPECT_GE(elapsed_ms(t0), 900) << "the 1 s deadline must not end early";
        }
        EXPECT_EQ(h.server.listen_fd, -1);
    }
}

TEST(TcpControlServerHandshake, AbortPredicateEndsWaitsWithinAPollSlice) {
    struct Case {
        const char* name;
        bool connect_first;
        const char* log;
    };
    const Case kCases[] = {
        // Nobody came: the end of an ordinary wait, not a warning.
        {"while accepting", false, "[INFO ] TcpControlServer: accept aborted (session ending / shutdown)"},
        {"while reading auth", true, "[WARN ] TcpControlServer: auth read aborted"},
    };
    for (const Case& c : kCases) {
        test::LogCapture log;
        Harness h;
        h.server.auth_timeout_ms = 10000;
        std::atomic<bool> stop{false};
        h.start(30, [&] { return stop.load(); });
        TestClient client;
        if (c.connect_first) {
            ASSERT_TRUE(client.connect(h.port));
            ASSERT_TRUE(
                test::wait_until([&] { return log.contains("client connected from 127.0.0.1:"); }, 3000ms));
        } else {
            ASSERT_TRUE(test::wait_until([&] { return log.contains("waiting for client"); }, 3000ms));
        }
        std::this_thread::sleep_for(30ms);  // let the wait enter a poll slice
        stop = true;
        const auto t0 = Clock::now();
        EXPECT_EQ(h.done.wait_for(3s), std::future_status::ready) << c.name;
        const long waited = elapsed_ms(t0);
        EXPECT_FALSE(h.finish()) << c.name;
        // 100 ms poll slices; the margin is for loaded sanitizer runs.
        EXPECT_LT(waited, 350) << c.name;
        EXPECT_EQ(h.server.last_error, "SESSION_ABORTED") << c.name;
        EXPECT_EQ(h.server.stopped_while_idle(), !c.connect_first) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.text();
    }
}

// A standalone agent waits for its launcher for as long as it runs: no deadline passes, a stop
// ends the wait, and without a way to stop it the server keeps its default deadline.
TEST(TcpControlServerHandshake, AWaitUntilStoppedHasNoDeadline) {
    {
        test::LogCapture log;
        Harness h;
        std::atomic<bool> stop{false};
        h.start(TcpControlServer::kUntilStopped, [&] { return stop.load(); });
        ASSERT_TRUE(test::wait_until([&] { return log.contains("waiting for client"); }, 3000ms));
        EXPECT_TRUE(log.contains("TcpControlServer: listening on port " + std::to_string(h.port) +
                                 ", waiting for client (no accept deadline)..."))
            << log.text();
        // A launcher refused meanwhile does not end the wait either.
        TestClient refused;
        ASSERT_TRUE(refused.connect(h.port));
        ASSERT_TRUE(refused.send(auth_line("", "tok-wrong")));
        EXPECT_TRUE(refused.wait_closed(3000));
        EXPECT_EQ(h.done.wait_for(1500ms), std::future_status::timeout) << "the wait ended by itself";
        stop = true;
        EXPECT_FALSE(h.finish());
        EXPECT_EQ(h.server.last_error, "SESSION_ABORTED");
        EXPECT_TRUE(h.server.stopped_while_idle());
        EXPECT_FALSE(log.contains("accept timed out")) << log.text();
    }
    {
        test::LogCapture log;
        Harness h;
        h.start(TcpControlServer::kUntilStopped);
        ASSERT_TRUE(test::wait_until([&] { return log.contains("waiting for client"); }, 3000ms));
        EXPECT_TRUE(log.contains("waiting for client (60s accept deadline)")) << log.text();
        // Ends it the way a stopped agent would, through a launcher.
        TestClient client;
        ASSERT_TRUE(client.connect(h.port));
        ASSERT_TRUE(client.send(auth_line()));
        EXPECT_TRUE(h.finish());
        EXPECT_FALSE(h.server.stopped_while_idle());
    }
}

TEST(TcpControlServerHandshake, PortInUseFailsAndTellsWhy) {
    test::LogCapture log;
    Harness h;
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(h.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;  // earlier tests on this leased port may have left TIME_WAIT connections
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "port " << h.port;
    ASSERT_EQ(::listen(blocker, 1), 0);
    EXPECT_FALSE(h.server.accept_and_handshake(h.port, {}, 1));
    ::close(blocker);
    EXPECT_EQ(h.server.last_error, "BIND_FAILED");
    EXPECT_TRUE(log.contains("[ERROR] TcpControlServer: bind :" + std::to_string(h.port) + " failed: "))
        << log.text();
    EXPECT_EQ(h.server.bind_error, EADDRINUSE) << "the owner tells the screen the port is taken";
    EXPECT_EQ(h.server.listen_fd, -1);
}

TEST(TcpControlServerKeys, MasterKeyDerivesTheSameKeysOnEveryHandshake) {
    ASSERT_GE(sodium_init(), 0);
    std::vector<uint8_t> master(crypto_kdf_KEYBYTES);
    randombytes_buf(master.data(), master.size());
    struct Expect {
        const char* json_key;
        std::vector<uint8_t> SessionKeySet::*member;
        uint64_t id;
        const char* context;
    };
    const Expect kExpect[] = {
        {"video_key", &SessionKeySet::video, 1, "qvvideo1"},
        {"audio_key", &SessionKeySet::audio, 2, "qvaudio1"},
        {"input_key", &SessionKeySet::input, 3, "qvinput1"},
    };
    test::LogCapture log;
    Harness h;
    h.server.master_key.assign(master.begin(), master.end());
    for (int round = 0; round < 2; ++round) {  // the second round is a launcher reconnect
        h.server.close();
        Outcome out = handshake(h, auth_line());
        ASSERT_TRUE(out.ok) << "round " << round;
        json reply = json::parse(out.reply);
        for (const Expect& e : kExpect) {
            std::vector<uint8_t> want(32);
            crypto_kdf_derive_from_key(want.data(), want.size(), e.id, e.context, master.data());
            EXPECT_EQ(h.server.keys.*e.member, want) << e.json_key << " round " << round;
            EXPECT_EQ(decode_key(reply, e.json_key), want) << e.json_key << " round " << round;
        }
    }
    EXPECT_EQ(log.count("derived 3x 32-byte session keys from SaaS master (HKDF)"), 2);
    EXPECT_NE(h.server.keys.video, h.server.keys.audio);
    EXPECT_NE(h.server.keys.audio, h.server.keys.input);
}

TEST(TcpControlServerKeys, OtherMasterLengthsGiveFreshRandomKeys) {
    for (size_t length : {size_t(0), size_t(31), size_t(33)}) {
        test::LogCapture log(LogLevel::Debug);
        Harness h;
        h.server.master_key.assign(length, 0x5A);
        std::vector<std::vector<uint8_t>> seen;
        for (int round = 0; round < 2; ++round) {
            h.server.close();
            Outcome out = handshake(h, auth_line());
            ASSERT_TRUE(out.ok) << length;
            json reply = json::parse(out.reply);
            EXPECT_EQ(decode_key(reply, "video_key"), h.server.keys.video);
            EXPECT_EQ(decode_key(reply, "audio_key"), h.server.keys.audio);
            EXPECT_EQ(decode_key(reply, "input_key"), h.server.keys.input);
            for (const auto* k : {&h.server.keys.video, &h.server.keys.audio, &h.server.keys.input}) {
                ASSERT_EQ(k->size(), 32u);
                seen.push_back(*k);
            }
        }
        for (size_t i = 0; i < seen.size(); ++i)
            for (size_t j = i + 1; j < seen.size(); ++j)
                EXPECT_NE(seen[i], seen[j]) << length << ": " << i << "/" << j;
        EXPECT_EQ(log.count("generated 3x 32-byte random session keys"), 2) << length;
        EXPECT_FALSE(log.contains("derived 3x")) << length;
    }
}

TEST(TcpControlServerHandshake, UdpIpOverLoopback) {
    struct Case {
        std::string reported;
        std::string udp_ip;       // after auth-time normalisation
        std::string destination;  // remote_address()
        const char* log;
    };
    const Case kCases[] = {
        {"", "", "127.0.0.1", nullptr},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", "launcher UDP IP matches TCP remote: 127.0.0.1"},
        {"10.0.0.7", "10.0.0.7", "10.0.0.7",
         "self-reported UDP IP = 10.0.0.7 (overrides TCP remote 127.0.0.1)"},
        {"8.8.8.8", "127.0.0.1", "127.0.0.1",
         "[WARN ] TcpControlServer: udp_ip '8.8.8.8' is a different public address"},
    };
    for (const Case& c : kCases) {
        test::LogCapture log;
        Harness h;
        Outcome out = handshake(h, auth_line(c.reported.empty() ? "" : R"(,"udp_ip":")" + c.reported + "\""));
        ASSERT_TRUE(out.ok) << c.reported;
        EXPECT_EQ(h.server.udp_ip, c.udp_ip) << c.reported;
        EXPECT_EQ(h.server.remote_address(), c.destination) << c.reported;
        EXPECT_TRUE(log.contains("client connected from 127.0.0.1:")) << log.text();
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.reported << "\n" << log.text();
        }
    }
}

// ---- the reader -------------------------------------------------------------------------------

// Records every callback as text, in order.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;

    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    bool wait_for(const std::string& e, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout,
                           [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(events, {});
    }
};

std::string format_stats(const ClientStats& s) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "stats %g %g %g %g", double(s.rtt_ms), double(s.packet_loss_pct),
                  double(s.decoded_fps), double(s.jitter_ms));
    return buf;
}

std::string format_settings(const SettingsChange& s) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "settings %d %d %d %d", s.bitrate, s.fps, s.width, s.height);
    return buf;
}

// A launcher past its handshake, with the reader running and every callback recorded.
struct Connected {
    Harness h;
    TestClient client;
    Recorder rec;

    bool open(bool stats_cb = true, bool settings_cb = true) {
        if (stats_cb) h.server.on_stats = [this](const ClientStats& s) { rec.add(format_stats(s)); };
        if (settings_cb)
            h.server.on_settings = [this](const SettingsChange& s) { rec.add(format_settings(s)); };
        h.server.on_control = [this](const std::string& name) { rec.add("control " + name); };
        h.start();
        if (!client.connect(h.port) || !client.send(auth_line()) || !h.finish()) return false;
        std::string ready;
        if (!client.read_line(ready)) return false;
        h.server.start_async_read();
        return true;
    }

    // Everything sent before the sentinel has been handled once the sentinel arrives.
    std::vector<std::string> flush() {
        EXPECT_TRUE(client.send(R"({"type":"sentinel"})"
                                "\n"));
        EXPECT_TRUE(rec.wait_for("control sentinel"));
        std::vector<std::string> events = rec.take();
        if (!events.empty() && events.back() == "control sentinel") events.pop_back();
        return events;
    }
};

TEST(TcpControlServerReader, FramingAcrossSegments) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> events;
    };
    const Case kCases[] = {
        {"two messages in one segment",
         {R"({"type":"request_idr"})"
          "\n"
          R"({"type":"end_session"})"
          "\n"},
         {"control request_idr", "control end_session"}},
        {"one message over three segments",
         {R"({"type":"st)", R"(ats","rtt_ms":)", "12.5}\n"},
         {"stats 12.5 0 0 0"}},
        {"LF alone in the next segment", {R"({"type":"request_idr"})", "\n"}, {"control request_idr"}},
        {"a line completed together with the next one",
         {R"({"type":"hel)", "lo\"}\n{\"type\":\"request_idr\"}\n"},
         {"control hello", "control request_idr"}},
        {"empty lines in between",
         {"\n\n"
          R"({"type":"hello"})"
          "\n\n"},
         {"control hello"}},
    };
    for (const Case& c : kCases) {
        Connected conn;
        ASSERT_TRUE(conn.open()) << c.name;
        for (const std::string& w : c.writes) {
            ASSERT_TRUE(conn.client.send(w));
            std::this_thread::sleep_for(30ms);  // separate segments (TCP_NODELAY on both ends)
        }
        EXPECT_EQ(conn.flush(), c.events) << c.name;
    }
}

TEST(TcpControlServerReader, DispatchByTypeWithDefaultsAndFallbacks) {
    struct Case {
        const char* line;
        bool stats_cb;
        bool settings_cb;
        std::vector<std::string> events;
        bool malformed;  // dropped with the TRACE line
    };
    const Case kCases[] = {
        {R"({"type":"stats","rtt_ms":12.5})", true, true, {"stats 12.5 0 0 0"}, false},
        {R"({"type":"stats","rtt_ms":1,"packet_loss_pct":2.5,"decoded_fps":60,"jitter_ms":3})",
         true,
         true,
         {"stats 1 2.5 60 3"},
         false},
        {R"({"type":"stats","rtt_ms":"12"})", true, true, {}, true},
        {R"({"type":"stats","rtt_ms":12.5})", false, true, {"control stats"}, false},
        {R"({"type":"stats","rtt_ms":"12"})", false, true, {}, true},
        {R"({"type":"set_settings","bitrate":8000})", true, true, {"settings 8000 0 0 0"}, false},
        {R"({"type":"set_settings","bitrate":8000,"fps":30,"width":1280,"height":720})",
         true,
         true,
         {"settings 8000 30 1280 720"},
         false},
        {R"({"type":"set_settings","bitrate":8000})", true, false, {"control set_settings"}, false},
        {R"({"type":"set_settings","bitrate":8000,"fps":null})", true, true, {}, true},
        {R"({"type":"request_idr"})", true, true, {"control request_idr"}, false},
        {R"({"type":"end_session"})", true, true, {"control end_session"}, false},
        {R"({"type":"hello"})", true, true, {"control hello"}, false},
        {R"({"type":"Request_IDR"})", true, true, {"control Request_IDR"}, false},
        {R"({"rtt_ms":1})", true, true, {}, false},
        {R"({"type":""})", true, true, {}, false},
        {R"({"type":3})", true, true, {}, true},
        {R"([1,2])", true, true, {}, true},
        {R"(5)", true, true, {}, true},
        {R"({"type":"hello")", true, true, {}, true},
    };
    for (const Case& c : kCases) {
        test::LogCapture log;
        Connected conn;
        ASSERT_TRUE(conn.open(c.stats_cb, c.settings_cb)) << c.line;
        ASSERT_TRUE(conn.client.send(std::string(c.line) + "\n"));
        EXPECT_EQ(conn.flush(), c.events) << c.line;
        EXPECT_EQ(log.contains("[TRACE] TcpControlServer: malformed message: [json.exception."), c.malformed)
            << c.line << "\n"
            << log.text();
        EXPECT_TRUE(conn.h.server.is_connected()) << c.line << ": a bad line must not end the link";
    }
}

TEST(TcpControlServerReader, PingIsAnsweredWithPong) {
    struct Case {
        const char* ping;
        const char* pong;  // nullptr: no answer
    };
    const Case kCases[] = {
        {R"({"type":"ping","ts":1234})", R"({"ts":1234,"type":"pong"})"},
        {R"({"type":"ping"})", R"({"ts":0,"type":"pong"})"},
        {R"({"ts":99.7,"type":"ping"})", R"({"ts":99,"type":"pong"})"},
        {R"({"type":"ping","ts":18446744073709551615})", R"({"ts":18446744073709551615,"type":"pong"})"},
        {R"({"type":"ping","ts":"x"})", nullptr},
        {R"({"type":"ping","ts":null})", nullptr},
    };
    Connected conn;
    ASSERT_TRUE(conn.open());
    for (const Case& c : kCases) {
        // A known ping after each case shows whether the case itself was answered.
        ASSERT_TRUE(conn.client.send(std::string(c.ping) + "\n" +
                                     R"({"type":"ping","ts":424242})"
                                     "\n"));
        std::string line;
        if (c.pong) {
            ASSERT_TRUE(conn.client.read_line(line)) << c.ping;
            EXPECT_EQ(line, c.pong) << c.ping;
        }
        ASSERT_TRUE(conn.client.read_line(line)) << c.ping;
        EXPECT_EQ(line, R"({"ts":424242,"type":"pong"})") << c.ping;
    }
    EXPECT_EQ(conn.flush(), std::vector<std::string>{}) << "pings reach no callback";
}

TEST(TcpControlServerReader, LineLimitAndEndlessLines) {
    auto padded = [](size_t total) {  // {"type":"hello"   ...spaces...   } of exactly `total` bytes
        std::string head = R"({"type":"hello")";
        return head + std::string(total - head.size() - 1, ' ') + "}";
    };
    test::LogCapture log;
    Connected conn;
    ASSERT_TRUE(conn.open());

    ASSERT_TRUE(conn.client.send(padded(8192) + "\n"));
    EXPECT_EQ(conn.flush(), std::vector<std::string>{"control hello"}) << "8192 bytes is within the limit";

    ASSERT_TRUE(conn.client.send(padded(8193) + "\n"));
    EXPECT_EQ(conn.flush(), std::vector<std::string>{});
    EXPECT_TRUE(log.contains("[WARN ] TcpControlServer: oversized control message (8193 bytes) — ignoring"))
        << log.text();

    // 2 MB without an LF, then the end of that line and a valid one in the same write.
    const std::string flood(64 * 1024, '{');
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(conn.client.send(flood));
    ASSERT_TRUE(
        conn.client.send("}\n"
                         R"({"type":"request_idr"})"
                         "\n"));
    EXPECT_EQ(conn.flush(), std::vector<std::string>{"control request_idr"});
    EXPECT_TRUE(log.contains("oversized control message (" + std::to_string(32 * 64 * 1024 + 1) + " bytes)"))
        << log.text();
    EXPECT_TRUE(conn.h.server.is_connected());
}

TEST(TcpControlServerReader, GarbageNeverEndsTheLinkOrTheAgent) {
    test::LogCapture log;
    Connected conn;
    ASSERT_TRUE(conn.open());
    std::vector<uint8_t> noise(256 * 1024);
    randombytes_buf(noise.data(), noise.size());
    for (size_t i = 0; i < noise.size(); i += 997) noise[i] = '\n';  // many short random lines
    ASSERT_TRUE(conn.client.send(std::string(noise.begin(), noise.end()) + "\n"));
    EXPECT_EQ(conn.flush(), std::vector<std::string>{}) << "random bytes reached a callback";
    // Deep nesting, huge numbers, invalid UTF-8, NUL bytes, each followed by a valid line that
    // must come through on its own: nothing is dispatched from the bad line and nothing after it
    // is swallowed.
    const std::string nasty[] = {
        std::string(8000, '[') + std::string(8000, ']'),  // over the line limit
        std::string(4000, '[') + std::string(4000, ']'),  // deep, but within it
        R"({"type":"stats","rtt_ms":1e999999})",         "{\"type\":\"he\xff\xfello\"}",
        std::string("{\"type\":\"a\0b\"}", 14),          R"({"type":"set_settings","bitrate":-1e400})",
    };
    std::vector<std::string> want;
    for (size_t i = 0; i < std::size(nasty); ++i) {
        const std::string marker = "marker" + std::to_string(i);
        ASSERT_TRUE(conn.client.send(nasty[i] + "\n" + R"({"type":")" + marker + "\"}\n"));
        want.push_back("control " + marker);
    }
    EXPECT_EQ(conn.flush(), want);
    EXPECT_EQ(log.count("oversized control message (16000 bytes)"), 1) << log.text();
    EXPECT_GE(log.count("[TRACE] TcpControlServer: malformed message: "), int(std::size(nasty)) - 1);
    EXPECT_TRUE(conn.h.server.is_connected());
    std::string pong;
    ASSERT_TRUE(conn.client.send(R"({"type":"ping","ts":5})"
                                 "\n"));
    ASSERT_TRUE(conn.client.read_line(pong));
    EXPECT_EQ(pong, R"({"ts":5,"type":"pong"})");
}

TEST(TcpControlServerReader, PeerCloseIsSeenPromptly) {
    test::LogCapture log;
    Connected conn;
    ASSERT_TRUE(conn.open());
    ASSERT_TRUE(conn.h.server.is_connected());
    const auto t0 = Clock::now();
    conn.client.close();
    ASSERT_TRUE(test::wait_until([&] { return !conn.h.server.is_connected(); }, 3000ms, 5ms));
    EXPECT_LT(elapsed_ms(t0), 200 + test::scheduling_slack(300ms).count())
        << "a closed peer should be noticed within one 200 ms poll";
    EXPECT_TRUE(
        test::wait_until([&] { return log.contains("TcpControlServer: client disconnected"); }, 1000ms));
    // Disconnected: the reader is finished but not yet joined; a second start does nothing.
    EXPECT_TRUE(conn.h.server.reader_running.load());
    conn.h.server.start_async_read();
    conn.h.server.close();
    EXPECT_FALSE(conn.h.server.reader.joinable());
}

TEST(TcpControlServerReader, LauncherConnectionCarriesKeepaliveProbes) {
    // A launcher whose host drops off the network never closes its end: only keepalive probes
    // find out, after 10 s + 4 x 5 s of silence (the fault tests show it over a cut link).
    Connected conn;
    ASSERT_TRUE(conn.open());
    struct Option {
        int level, name, want;
        const char* label;
    } const kOptions[] = {{SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
                          {IPPROTO_TCP, TCP_KEEPIDLE, 10, "TCP_KEEPIDLE"},
                          {IPPROTO_TCP, TCP_KEEPINTVL, 5, "TCP_KEEPINTVL"},
                          {IPPROTO_TCP, TCP_KEEPCNT, 4, "TCP_KEEPCNT"},
                          // What the agent writes unacknowledged for 30 s ends it too: data in flight
                          // keeps the probes from starting.
                          {IPPROTO_TCP, TCP_USER_TIMEOUT, 30000, "TCP_USER_TIMEOUT"}};
    for (const Option& o : kOptions) {
        int value = 0;
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(conn.h.server.client_fd, o.level, o.name, &value, &length), 0) << o.label;
        EXPECT_EQ(value, o.want) << o.label;
    }
    conn.h.server.close();
}

TEST(TcpControlServerReader, CloseJoinsTheReaderPromptlyEvenWhenThePeerStalls) {
    struct Case {
        const char* name;
        bool stall;  // the peer floods pings and never reads the pongs
    };
    for (const Case& c : {Case{"idle peer", false}, Case{"stalled peer", true}}) {
        Connected conn;
        conn.client.rcvbuf = 4096;
        ASSERT_TRUE(conn.open()) << c.name;
        if (c.stall) {
            // Small buffers on both ends so the agent's pong writes block quickly.
            int small = 4096;
            ::setsockopt(conn.h.server.client_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            ::fcntl(conn.client.fd(), F_SETFL, O_NONBLOCK);
            std::string pings;
            for (int i = 0; i < 1000; ++i)
                pings += R"({"type":"ping","ts":123456789})"
                         "\n";
            auto unread = [&] {
                int inq = 0;
                ::ioctl(conn.h.server.client_fd, SIOCINQ, &inq);
                return inq;
            };
            // Keep the agent's receive queue topped up until it stops draining: the reader is
            // then stuck in a pong write. That state is a precondition of this case.
            bool stuck = false;
            const auto until = Clock::now() + 5s;
            while (!stuck && Clock::now() < until) {
                while (::send(conn.client.fd(), pings.data(), pings.size(), MSG_NOSIGNAL) > 0) {
                }
                int before = unread();
                std::this_thread::sleep_for(200ms);
                stuck = before > 0 && unread() == before;
            }
            ASSERT_TRUE(stuck) << c.name << ": could not make the reader block in a write";
        }
        const auto t0 = Clock::now();
        conn.h.server.close();
        EXPECT_LT(elapsed_ms(t0), test::scheduling_slack(500ms).count()) << c.name << ": close must not wait out the peer";
        EXPECT_FALSE(conn.h.server.reader.joinable()) << c.name;
        EXPECT_FALSE(conn.h.server.is_connected()) << c.name;
        EXPECT_EQ(conn.h.server.client_fd, -1) << c.name;
        conn.h.server.close();  // a second close is harmless
        EXPECT_FALSE(conn.h.server.send_line("{}")) << c.name;
    }
}

TEST(TcpControlServerReader, ConcurrentSendsKeepLinesWhole) {
    Connected conn;
    ASSERT_TRUE(conn.open());
    // The session driver's thread sends while the reader answers pings.
    std::thread pinger([&] {
        for (int i = 0; i < 200; ++i) conn.client.send(R"({"type":"ping","ts":)" + std::to_string(i) + "}\n");
    });
    const std::string big = R"({"note":")" + std::string(3000, 'n') + "\"}";
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(conn.h.server.send_line(big));
    pinger.join();
    int pongs = 0, bigs = 0;
    std::string line;
    while ((pongs < 200 || bigs < 50) && conn.client.read_line(line)) {
        if (line == big)
            ++bigs;
        else if (json::parse(line, nullptr, false).value("type", "") == "pong")
            ++pongs;
        else
            ADD_FAILURE() << "torn line: " << line.substr(0, 80);
    }
    EXPECT_EQ(pongs, 200);
    EXPECT_EQ(bigs, 50);
}

TEST(TcpControlServerReader, ReconnectRunsAFreshHandshakeOnTheSameObject) {
    Connected conn;
    ASSERT_TRUE(conn.open());
    conn.client.close();
    ASSERT_TRUE(test::wait_until([&] { return !conn.h.server.is_connected(); }, 3000ms));
    conn.h.server.close();
    TestClient again;
    conn.h.start();
    ASSERT_TRUE(again.connect(conn.h.port));
    ASSERT_TRUE(again.send(auth_line(R"(,"width":1280)")));
    ASSERT_TRUE(conn.h.finish());
    std::string ready;
    ASSERT_TRUE(again.read_line(ready));
    EXPECT_EQ(conn.h.server.width, 1280);
    conn.h.server.start_async_read();
    ASSERT_TRUE(again.send(R"({"type":"request_idr"})"
                           "\n"));
    EXPECT_TRUE(conn.rec.wait_for("control request_idr"));
    EXPECT_TRUE(conn.h.server.is_connected());
}

}  // namespace
}  // namespace qv

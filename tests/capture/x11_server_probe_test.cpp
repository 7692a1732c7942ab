// The X server probe: the address Xlib would use for a display name, a connection set-up that
// waits for an answer no longer than its deadline or the caller's stop (against small servers
// of the test's own on a private socket), and the watch that cuts a connection left waiting.
#include "capture/x11_server_probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Sets an environment variable for the scope of a test.
struct ScopedEnv {
    ScopedEnv(const char* name, const std::string& value) : name(name) {
        if (const char* old = std::getenv(name)) saved = old, had = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had)
            setenv(name, saved.c_str(), 1);
        else
            unsetenv(name);
    }
    const char* name;
    std::string saved;
    bool had = false;
};

TEST(XServerAddress, NamesAsXlibReadsThem) {
    struct Case {
        const char* name;
        bool parsed;
        bool local;
        const char* socket_path;
        const char* host;
        uint16_t port;
        int display;
    } const kCases[] = {
        {":0", true, true, "/tmp/.X11-unix/X0", "", 0, 0},
        {":12.1", true, true, "/tmp/.X11-unix/X12", "", 0, 12},
        {"unix:3", true, true, "/tmp/.X11-unix/X3", "", 0, 3},
        {"unix/myhost:4", true, true, "/tmp/.X11-unix/X4", "", 0, 4},
        {"localhost:5", true, false, "", "localhost", 6005, 5},
        {"tcp/127.0.0.1:2.0", true, false, "", "127.0.0.1", 6002, 2},
        {"no display here", false, false, "", "", 0, 0},
        {":x", false, false, "", "", 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto a = x_server_address(c.name);
        ASSERT_EQ(a.has_value(), c.parsed);
        if (!a) continue;
        EXPECT_EQ(a->local, c.local);
        EXPECT_EQ(a->socket_path, c.socket_path);
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->display, c.display);
    }
    {
        ScopedEnv display("DISPLAY", ":7");
        const auto a = x_server_address("");
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->socket_path, "/tmp/.X11-unix/X7");
    }
    ScopedEnv display("DISPLAY", "");
    EXPECT_FALSE(x_server_address("").has_value());
}

// A stand-in X server on a private socket: it reads the set-up request and then answers,
// closes, or says nothing, as the case wants.
class FakeServer {
public:
    enum class Behaviour { Answer, Close, Silent };

    explicit FakeServer(Behaviour behaviour) : behaviour_(behaviour) {
        path_ = dir_.file("X");
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        ok_ = listener_ && ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(listener_.get(), 4) == 0;
        if (ok_ && behaviour_ != Behaviour::Silent) thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    XServerAddress address() const {
        XServerAddress a;
        a.socket_path = path_;
        a.display = 9;
        return a;
    }
    // What the client sent before the answer.
    std::vector<uint8_t> request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    void serve() {
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;
        uint8_t buf[256];
        const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
        if (n > 0) request_.assign(buf, buf + n);
        if (behaviour_ == Behaviour::Answer) {
            const uint8_t failed[8] = {0, 0, 11, 0, 0, 0, 0, 0};  // "Failed", no reason: still an answer
            (void)::send(client.get(), failed, sizeof failed, MSG_NOSIGNAL);
            std::this_thread::sleep_for(50ms);
        }
    }

    Behaviour behaviour_;
    test::TempDir dir_;
    std::string path_;
    UniqueFd listener_;
    bool ok_ = false;
    std::thread thread_;
    std::vector<uint8_t> request_;
};

uint16_t le16(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] | (v[at + 1] << 8)); }

TEST(XServerProbe, AnswersAndSilenceWithinTheDeadlineOrTheStop) {
    test::TempDir dir;
    ScopedEnv no_cookies("XAUTHORITY", dir.file("none"));
    struct Case {
        const char* name;
        FakeServer::Behaviour behaviour;
        int wait_ms;
        int stop_after_ms;  // -1: never
        ServerAnswer want;
        int64_t at_least_ms, below_ms;
    } const kCases[] = {
        {"an answer", FakeServer::Behaviour::Answer, 5000, -1, ServerAnswer::Answered, 0, 2000},
        {"a closed connection", FakeServer::Behaviour::Close, 5000, -1, ServerAnswer::Unreachable, 0, 2000},
        {"silence until the deadline", FakeServer::Behaviour::Silent, 400, -1, ServerAnswer::Silent, 390,
         2000},
        {"silence until the stop", FakeServer::Behaviour::Silent, 30000, 150, ServerAnswer::Stopped, 140,
         1000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.behaviour);
        ASSERT_TRUE(server.ok());
        const auto started = Clock::now();
        auto stop = [&] { return c.stop_after_ms >= 0 && ms_since(started) >= c.stop_after_ms; };
        EXPECT_EQ(probe_x_server(server.address(), c.wait_ms, stop), c.want);
        const int64_t took = ms_since(started);
        EXPECT_GE(took, c.at_least_ms);
        EXPECT_LT(took, c.below_ms);
        if (c.behaviour == FakeServer::Behaviour::Answer) {
            const auto r = server.request();
            ASSERT_EQ(r.size(), 12u);
            EXPECT_EQ(r[0], 'l');
            EXPECT_EQ(le16(r, 2), 11);  // protocol 11.0
            EXPECT_EQ(le16(r, 4), 0);
            EXPECT_EQ(le16(r, 6), 0);  // no cookie in an empty authority file
            EXPECT_EQ(le16(r, 8), 0);
        }
    }
    XServerAddress nobody;
    nobody.socket_path = dir.file("nobody");
    EXPECT_EQ(probe_x_server(nobody, 1000, {}), ServerAnswer::Unreachable);
}

// Big-endian u16 length, then the bytes: one field of an authority file entry.
void put_field(std::string& out, const std::string& bytes) {
    out.push_back(char(bytes.size() >> 8));
    out.push_back(char(bytes.size() & 0xff));
    out += bytes;
}

// The set-up carries the display's MIT cookie from the authority file, as Xlib's would, so a
// server that checks cookies takes the probe for an ordinary client.
TEST(XServerProbe, SendsTheDisplaysCookie) {
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    test::TempDir dir;
    const std::string cookie = "0123456789abcdef";
    std::string entry = {char(0x01), char(0x00)};  // FamilyLocal (256), big-endian
    put_field(entry, host);
    put_field(entry, "9");
    put_field(entry, "MIT-MAGIC-COOKIE-1");
    put_field(entry, cookie);
    const std::string file = dir.file("Xauthority");
    { std::ofstream(file, std::ios::binary) << entry; }
    ScopedEnv authority("XAUTHORITY", file);

    FakeServer server(FakeServer::Behaviour::Answer);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(probe_x_server(server.address(), 5000, {}), ServerAnswer::Answered);
    const auto r = server.request();
    ASSERT_EQ(r.size(), 12u + 20u + 16u);
    EXPECT_EQ(le16(r, 6), 18);
    EXPECT_EQ(le16(r, 8), 16);
    EXPECT_EQ(std::string(r.begin() + 12, r.begin() + 30), "MIT-MAGIC-COOKIE-1");
    EXPECT_EQ(std::string(r.begin() + 32, r.end()), cookie);
}

// A read left waiting on a connection ends once the watch cuts it: at the stop, or at the
// deadline; a watch that ends first leaves the connection as it was.
TEST(ConnectionWatch, CutsAWaitingConnectionAtTheStopOrTheDeadline) {
    struct Case {
        const char* name;
        int wait_ms;
        int stop_after_ms;  // -1: never
        ConnectionWatch::Cut want;
        int64_t at_least_ms;
    } const kCases[] = {
        {"stop", 30000, 150, ConnectionWatch::Cut::Stopped, 140},
        {"deadline", 200, -1, ConnectionWatch::Cut::Silent, 190},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        UniqueFd ours(pair[0]), theirs(pair[1]);
        const auto started = Clock::now();
        auto stop = [&] { return c.stop_after_ms >= 0 && ms_since(started) >= c.stop_after_ms; };
        ConnectionWatch watch(ours.get(), c.wait_ms, stop);
        char byte = 0;
        auto reader = std::async(std::launch::async, [&] { return ::recv(ours.get(), &byte, 1, 0); });
        ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the read was never cut";
        EXPECT_EQ(reader.get(), 0);
        EXPECT_GE(ms_since(started), c.at_least_ms);
        EXPECT_EQ(watch.cut(), c.want);
    }
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]), theirs(pair[1]);
    {
        ConnectionWatch watch(ours.get(), 30000, [] { return false; });
        EXPECT_EQ(watch.cut(), ConnectionWatch::Cut::Kept);
    }
    ASSERT_EQ(::send(theirs.get(), "x", 1, 0), 1);
    char byte = 0;
    EXPECT_EQ(::recv(ours.get(), &byte, 1, 0), 1);
}

}  // namespace
}  // namespace qv

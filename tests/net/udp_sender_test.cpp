// UdpSender over real loopback sockets: probes, destination lock, limits, debug loss, pacing.
#include "net/udp_sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "net/probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 (any free port unless given).
struct Peer {
    UniqueFd fd;
    uint16_t port = 0;

    explicit Peer(uint16_t want = 0) {
        fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(want);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            fd.reset();
            return;
        }
        int big = 8 << 20;
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        socklen_t len = sizeof a;
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    bool send_to(uint16_t to, const std::vector<uint8_t>& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        return ::sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(d.size());
    }
    // Datagrams waiting right now (loopback delivers within sendto).
    int drain() const {
        uint8_t buf[2048];
        int n = 0;
        while (::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
        return n;
    }
    bool receive(std::vector<uint8_t>& out, std::chrono::milliseconds wait) const {
        timeval tv{0, suseconds_t(wait.count() * 1000)};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        out.resize(2048);
        ssize_t n = ::recv(fd.get(), out.data(), out.size(), 0);
        if (n < 0) return false;
        out.resize(size_t(n));
        return true;
    }
};

// A sender bound to a free source port, aimed at `dest` as the control connection's peer.
struct Rig {
    Peer dest;
    UdpSender sender;
    uint16_t src = 0;

    explicit Rig(UdpSender::Options opts = {}) : sender(std::move(opts)) {
        for (int attempt = 0; attempt < 20 && src == 0; ++attempt) {
            uint16_t port = test::free_udp_port();
            if (sender.open("127.0.0.1", dest.port, port)) src = port;
        }
    }
    bool ok() const { return dest.fd.valid() && src != 0; }
};

const std::vector<uint8_t> kToken = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11};

std::vector<uint8_t> probe_with(std::vector<uint8_t> tail) {
    std::vector<uint8_t> d(4 + tail.size());
    std::memcpy(d.data(), kProbeMagic, 4);
    std::copy(tail.begin(), tail.end(), d.begin() + 4);
    return d;
}

TEST(UdpSender, ProbeKindsOverLoopback) {
    struct Case {
        const char* name;
        bool token;
        std::vector<uint8_t> probe;
        const char* accepted_as;  // nullptr: refused
    };
    const std::vector<uint8_t> good(kToken.begin(), kToken.begin() + 8);
    std::vector<uint8_t> bad = good;
    bad[7] ^= 0xFF;
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    const Case cases[] = {
        {"token right", true, probe_with(good), "hole-punch"},
        {"token wrong byte", true, probe_with(bad), nullptr},
        {"token 13 bytes", true, probe_with(longer), nullptr},
        {"token 11 bytes", true, probe_with({good.begin(), good.end() - 1}), nullptr},
        {"magic only", false, probe_with({'x', 'y'}), "hole-punch"},
        {"legacy", false, {0x00}, "legacy (1-byte)"},
        {"legacy with token set", true, {0x00}, "legacy (1-byte)"},
        {"single 0x01", false, {0x01}, nullptr},
        {"wrong magic", false, {'Q', 'V', 'P', '2'}, nullptr},
        {"short", false, {'Q', 'V'}, nullptr},
        {"long junk", true, std::vector<uint8_t>(200, 0x51), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Rig rig;
        ASSERT_TRUE(rig.ok());
        if (c.token) rig.sender.set_probe_token(kToken.data(), kToken.size());
        rig.sender.start_probe_listener();
        EXPECT_TRUE(log.contains("UdpSender: waiting for hole-punch probe on port " + std::to_string(rig.src) + "..."));
        Peer launcher;
        ASSERT_TRUE(launcher.send_to(rig.src, c.probe));
        const std::string from = "127.0.0.1:" + std::to_string(launcher.port);
        if (c.accepted_as) {
            EXPECT_TRUE(rig.sender.wait_for_probe(2));
            EXPECT_TRUE(log.contains(std::string(c.accepted_as) + " probe received from " + from + " — endpoint locked"));
            EXPECT_EQ(rig.sender.destination_port(), launcher.port);
            ASSERT_TRUE(rig.sender.send_raw(reinterpret_cast<const uint8_t*>("media"), 5));
            std::vector<uint8_t> got;
            EXPECT_TRUE(launcher.receive(got, 1000ms));
            EXPECT_EQ(std::string(got.begin(), got.end()), "media");
        } else {
            const size_t read = std::min<size_t>(c.probe.size(), kProbeReadLimit);
            const std::string line = "[DEBUG] UdpSender: ignoring invalid probe (" + std::to_string(read) +
                                     "B) from " + from;
            EXPECT_TRUE(test::wait_until([&] { return log.contains(line); }, 2000ms)) << line;
            EXPECT_FALSE(rig.sender.probe_received());
            EXPECT_EQ(rig.sender.destination_port(), rig.dest.port);
            ASSERT_TRUE(rig.sender.send_raw(reinterpret_cast<const uint8_t*>("media"), 5));
            std::vector<uint8_t> got;
            EXPECT_TRUE(rig.dest.receive(got, 1000ms));
            EXPECT_EQ(launcher.drain(), 0);
        }
    }
}

TEST(UdpSender, FirstAcceptedProbeLocksAndEndsTheListener) {
    test::LogCapture log;
    Rig rig;
    ASSERT_TRUE(rig.ok());
    rig.sender.set_probe_token(kToken.data(), 3);
    EXPECT_TRUE(log.contains("[WARN ] UdpSender: probe token too short (3B) — magic-only validation"));
    rig.sender.start_probe_listener();
    rig.sender.start_probe_listener();  // a second call is a no-op
    EXPECT_EQ(log.count("waiting for hole-punch probe"), 1);

    Peer first, second;
    ASSERT_TRUE(first.send_to(rig.src, probe_with({})));
    ASSERT_TRUE(rig.sender.wait_for_probe(2));
    ASSERT_TRUE(second.send_to(rig.src, probe_with({})));
    ASSERT_TRUE(second.send_to(rig.src, {0x00}));
    std::this_thread::sleep_for(300ms);  // longer than one listener poll slice
    EXPECT_EQ(log.count("endpoint locked"), 1);
    EXPECT_EQ(rig.sender.destination_port(), first.port);
    EXPECT_EQ(rig.sender.destination_ip(), "127.0.0.1");
    rig.sender.close();
    rig.sender.close();
    EXPECT_EQ(log.count("UdpSender: closed (pkts=0 bytes=0 errs=0)"), 1);
}

TEST(UdpSender, WaitForProbeOutcomes) {
    test::LogCapture log;
    Rig rig;
    ASSERT_TRUE(rig.ok());
    rig.sender.start_probe_listener();

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rig.sender.wait_for_probe(0));
    EXPECT_TRUE(log.contains("[INFO ] UdpSender: probe wait skipped — using TCP-derived endpoint"));

    std::atomic<bool> ending{false};
    std::thread flip([&] {
        std::this_thread::sleep_for(150ms);
        ending = true;
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rig.sender.wait_for_probe(30, [&] { return ending.load(); }));
    auto waited = std::chrono::steady_clock::now() - t0;
    flip.join();
    EXPECT_TRUE(log.contains("[WARN ] UdpSender: probe wait aborted (session ending)"));
    EXPECT_LT(waited, 2s);  // loose: the predicate is asked at least every 100 ms

    EXPECT_FALSE(rig.sender.wait_for_probe(1));
    EXPECT_TRUE(log.contains("[WARN ] UdpSender: no valid probe within 1s — using TCP-derived endpoint"));
    EXPECT_EQ(rig.sender.destination_port(), rig.dest.port);

    // The listener still runs after a failed wait: a late probe moves the destination.
    Peer late;
    ASSERT_TRUE(late.send_to(rig.src, probe_with({})));
    EXPECT_TRUE(rig.sender.wait_for_probe(2));
    EXPECT_EQ(rig.sender.destination_port(), late.port);

    rig.sender.close();
    EXPECT_FALSE(rig.sender.wait_for_probe(1));
    EXPECT_FALSE(rig.sender.send_raw(reinterpret_cast<const uint8_t*>("x"), 1));
}

TEST(UdpSender, DatagramSizeLimitAndCounters) {
    Rig rig;
    ASSERT_TRUE(rig.ok());
    OutgoingPacket p;
    p.header.stream = 1;
    p.header.frame_id = 77;
    p.payload.assign(1243, 0xAB);  // 1265 with the header
    EXPECT_FALSE(rig.sender.send_packet(p));
    p.payload.resize(1242);
    EXPECT_TRUE(rig.sender.send_packet(p));
    std::vector<uint8_t> got;
    ASSERT_TRUE(rig.dest.receive(got, 1000ms));
    ASSERT_EQ(got.size(), 1264u);
    EXPECT_EQ(read_header(got.data()).frame_id, 77u);
    EXPECT_EQ(got[22], 0xAB);
    EXPECT_EQ(rig.dest.drain(), 0);  // the refused one never left
    EXPECT_EQ(rig.sender.packets_sent(), 1u);
    EXPECT_EQ(rig.sender.bytes_sent(), 1264u);
    EXPECT_EQ(rig.sender.send_errors(), 0u);
}

TEST(UdpSender, OpenFailures) {
    test::LogCapture log;
    Peer blocker;  // bound without SO_REUSEADDR
    ASSERT_TRUE(blocker.fd.valid());
    UdpSender s;
    EXPECT_FALSE(s.open("127.0.0.1", 9, blocker.port));
    EXPECT_TRUE(log.contains("[ERROR] UdpSender: bind :" + std::to_string(blocker.port) +
                             " failed: Address already in use"));
    EXPECT_EQ(s.bind_error(), EADDRINUSE) << "the owner tells the screen the port is taken";
    EXPECT_FALSE(s.is_open());

    EXPECT_FALSE(s.open("999.1.2.3", 9, 0));
    EXPECT_TRUE(log.contains("[ERROR] UdpSender: bad dest ip '999.1.2.3'"));
    EXPECT_EQ(s.bind_error(), 0) << "this open had nothing to bind";
    EXPECT_FALSE(s.is_open());

    ASSERT_TRUE(s.open("127.0.0.1", 9, 0));
    EXPECT_TRUE(log.contains("UdpSender: SO_SNDBUF requested=4MB effective="));
    EXPECT_TRUE(log.contains("[INFO ] UdpSender: -> 127.0.0.1:9 (src :0, will update on probe)"));
}

// Nobody else on this machine may bind the source port next to the sender: the launcher's probes
// (and, on the input port, the player's input) would go to them.
TEST(UdpSender, TheSourcePortCannotBeShared) {
    test::PortLease lease(1);
    ASSERT_NE(lease.base(), 0) << "no port lease";
    UdpSender s;
    ASSERT_TRUE(s.open("127.0.0.1", 9, lease.base()));
    EXPECT_EQ(test::take_udp_port(lease.base()), "") << "a second socket bound the sender's port";
    s.close();
    EXPECT_NE(test::take_udp_port(lease.base()), "") << "the port stays taken after close";
}

TEST(UdpSender, DebugLossPercentages) {
    struct Parse {
        const char* text;
        int pct;
    };
    const Parse parses[] = {{"30", 30}, {"1", 1}, {"99", 99}, {"0", 0},   {"100", 0}, {"-5", 0},
                            {"abc", 0}, {"30x", 0}, {"", 0},  {nullptr, 0}};
    for (const Parse& p : parses) EXPECT_EQ(parse_debug_drop_pct(p.text), p.pct) << (p.text ? p.text : "(unset)");

    struct Case {
        int pct;
        int min_sent, max_sent;
    };
    const int n = 2000;
    const Case cases[] = {{0, n, n}, {100, n, n}, {30, 1250, 1550}};
    for (const Case& c : cases) {
        UdpSender::Options o;
        o.drop_pct = c.pct;
        Rig rig(o);
        ASSERT_TRUE(rig.ok());
        int received = 0;
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(rig.sender.send_raw(reinterpret_cast<const uint8_t*>("0123456789"), 10));
            if (i % 100 == 99) received += rig.dest.drain();
        }
        const int sent = int(rig.sender.packets_sent());
        EXPECT_GE(sent, c.min_sent) << c.pct;
        EXPECT_LE(sent, c.max_sent) << c.pct;
        EXPECT_EQ(received, sent) << c.pct;
    }
}

TEST(UdpSender, PacingWithAnInjectedClock) {
    int64_t now = 5'000'000;
    std::vector<int64_t> sleeps;
    UdpSender::Options o;
    o.clock = [&] { return now; };
    o.sleep = [&](int64_t us) {
        sleeps.push_back(us);
        now += us;
    };
    Rig rig(o);
    ASSERT_TRUE(rig.ok());
    rig.sender.set_pacing_rate(8'000'000);
    std::vector<uint8_t> d(1200, 1);
    for (int i = 0; i < 13; ++i) ASSERT_TRUE(rig.sender.send_raw(d.data(), d.size()));
    EXPECT_TRUE(sleeps.empty());
    ASSERT_TRUE(rig.sender.send_raw(d.data(), d.size()));
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0], 800);
    EXPECT_EQ(rig.sender.pacing_sleeps(), 1u);
    EXPECT_EQ(rig.sender.pacing_overruns(), 0u);

    // Idle for a while: a full bucket again.
    now += 50'000;
    sleeps.clear();
    for (int i = 0; i < 13; ++i) ASSERT_TRUE(rig.sender.send_raw(d.data(), d.size()));
    EXPECT_TRUE(sleeps.empty());

    rig.sender.set_pacing_rate(0);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(rig.sender.send_raw(d.data(), d.size()));
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(rig.sender.packets_sent(), 127u);
}

TEST(UdpSender, PacingSharedByTwoThreadsOnTheRealClock) {
    Rig rig;
    ASSERT_TRUE(rig.ok());
    rig.sender.set_pacing_rate(80'000'000);  // 10 MB/s: 400 x 1200 B is about 30 ms past the bucket
    std::vector<uint8_t> d(1200, 2);
    auto t0 = std::chrono::steady_clock::now();
    auto worker = [&] {
        for (int i = 0; i < 200; ++i) rig.sender.send_raw(d.data(), d.size());
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rig.sender.packets_sent(), 400u);
    EXPECT_GT(rig.sender.pacing_sleeps(), 0u);
    EXPECT_GT(took, 15ms);  // loose lower bound: the bucket really held them back
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The kernel says when each stamped datagram left; the keys follow the stamped datagrams only,
// and an unstamped one in between takes no key.
TEST(UdpSender, SendStampsComeBackWithTheirKeys) {
    test::LogCapture log;
    Rig rig;
    ASSERT_TRUE(rig.ok());
    if (!rig.sender.enable_send_stamps()) GTEST_SKIP() << "no transmit timestamps on this system";
    EXPECT_EQ(log.count("UdpSender: transmit timestamps on"), 1);
    const std::vector<uint8_t> datagram(1200, 0x5A);
    std::vector<SendStamp> stamps(3);
    ASSERT_TRUE(rig.sender.send_raw_stamped(datagram.data(), datagram.size(), stamps[0]));
    ASSERT_TRUE(rig.sender.send_raw(datagram.data(), datagram.size()));
    ASSERT_TRUE(rig.sender.send_raw_stamped(datagram.data(), datagram.size(), stamps[1]));
    ASSERT_TRUE(rig.sender.send_raw_stamped(datagram.data(), datagram.size(), stamps[2]));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(stamps[i].asked);
        EXPECT_EQ(stamps[i].key, i);
    }
    std::vector<std::pair<uint32_t, int64_t>> back;
    ASSERT_TRUE(test::wait_until(
        [&] {
            rig.sender.read_send_stamps([&](uint32_t key, int64_t left) { back.emplace_back(key, left); });
            return back.size() >= 3;
        },
        5s, 5ms));
    ASSERT_EQ(back.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].first, i);
        EXPECT_GE(back[i].second, stamps[i].sent_ns) << "it left after it was handed over";
    }
    EXPECT_EQ(rig.dest.drain(), 4);
}

// Stamps waiting on the socket make poll report an error to the probe listener: it must neither
// spin on it nor miss the probe.
TEST(UdpSender, ProbeListenerWaitsCalmlyBesideUnreadStamps) {
    Rig rig;
    ASSERT_TRUE(rig.ok());
    if (!rig.sender.enable_send_stamps()) GTEST_SKIP() << "no transmit timestamps on this system";
    rig.sender.start_probe_listener();
    const std::vector<uint8_t> datagram(100, 1);
    SendStamp stamp;
    ASSERT_TRUE(rig.sender.send_raw_stamped(datagram.data(), datagram.size(), stamp));
    const double cpu_before = process_cpu_ms();
    std::this_thread::sleep_for(300ms);
    // A listener spinning on the error would take most of a core in that time.
    EXPECT_LT(process_cpu_ms() - cpu_before, 60.0);
    Peer peer;
    ASSERT_TRUE(peer.send_to(rig.src, probe_with({})));
    EXPECT_TRUE(rig.sender.wait_for_probe(5));
}

}  // namespace
}  // namespace qv

// Media transport speed, each side timed in turns with its bare baseline on the same bytes:
//   packetize + seal of 31 KB and 250 KB access units  vs  raw libsodium sealing of the same
//   payloads                                                    target >= 0.85x the speed
//   UdpSender::send_raw and send_packet (pacing off)    vs  a bare sendto loop on loopback
//                                                               target >= 0.9x the speed
//   heap allocations per datagram sent                          target 0
// Run: bash scripts/bench, or build-bench/tools/bench/net/net_bench [--help]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/log.h"
#include "net/encryption.h"
#include "net/packetizer.h"
#include "net/udp_sender.h"
#include "tools/bench/bench_report.h"

// Counts heap allocations so the send benchmarks can show none per datagram.
static std::atomic<uint64_t> g_allocations{0};
void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr int kSendBatch = 64;  // datagrams per timed turn: well above the clock's resolution

std::vector<uint8_t> access_unit(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng{uint32_t(n)};
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

template <class Work>
double timed(Work&& work) {
    const auto t0 = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double>& v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Our side and the baseline take turns, the first place alternating, so load on a shared
// machine hits both alike; the medians of the turns leave out the turns a preemption hit.
// Counters: the median time per turn of each side and the speed ratio of the medians.
template <class Ours, class Baseline>
void run_in_turns(benchmark::State& state, Ours&& ours, Baseline&& baseline) {
    std::vector<double> ours_s, baseline_s;
    ours_s.reserve(1 << 16);
    baseline_s.reserve(1 << 16);
    bool ours_first = true;
    for (auto _ : state) {
        double a = 0, b = 0;
        if (ours_first) {
            a = timed(ours);
            b = timed(baseline);
        } else {
            b = timed(baseline);
            a = timed(ours);
        }
        ours_first = !ours_first;
        ours_s.push_back(a);
        baseline_s.push_back(b);
        state.SetIterationTime(a + b);
    }
    const double a = median(ours_s), b = median(baseline_s);
    state.counters["measured_us"] = a * 1e6;
    state.counters["baseline_us"] = b * 1e6;
    state.counters["speed_ratio"] = a > 0 ? b / a : 0;
}

// The session's path (packetize into a reused vector, seal each payload in place) against
// libsodium alone. Second argument: repair ratio in ten-thousandths (500 = the session's 0.05):
// with repair the baseline seals exactly the packets the packetizer made (data + repair),
// without it the frame's data payloads.
void BM_PacketizeSealVsRawSeal(benchmark::State& state) {
    const auto au = access_unit(size_t(state.range(0)));
    Encryption enc;
    enc.set_key(kKey, sizeof kKey);
    Packetizer pk;
    pk.set_repair_ratio(float(state.range(1)) / 10000.0f);
    std::vector<OutgoingPacket> packets;
    std::vector<OutgoingPacket> reference;
    pk.packetize(FrameRef{au, 0, 0, false}, kVideoStream, reference);
    uint32_t frame = 1;
    auto ours = [&] {
        packets.clear();
        pk.packetize(FrameRef{au, frame++, 0, false}, kVideoStream, packets);
        for (OutgoingPacket& p : packets) {  // sealed in place, as the frame loop does
            const size_t plain = p.payload.size();
            p.payload.resize(plain + kAeadTagSize);
            size_t n = 0;
            enc.encrypt_packet(p.header, p.payload.data(), plain, p.payload.data(), n);
            benchmark::DoNotOptimize(p.payload.data());
        }
    };
    uint8_t ad[kPacketHeaderSize] = {};
    uint8_t nonce[kNonceSize] = {};
    uint8_t sealed[kPayloadSize + kAeadTagSize];
    auto seal = [&](const uint8_t* data, size_t size) {
        unsigned long long n = 0;
        nonce[4]++;
        crypto_aead_chacha20poly1305_ietf_encrypt(sealed, &n, data, size, ad, sizeof ad, nullptr, nonce,
                                                  kKey);
        benchmark::DoNotOptimize(sealed[0]);
    };
    auto baseline = [&] {
        if (state.range(1) != 0) {
            for (const OutgoingPacket& p : reference) seal(p.payload.data(), p.payload.size());
        } else {
            for (size_t off = 0; off < au.size(); off += kPayloadSize)
                seal(au.data() + off, std::min(kPayloadSize, au.size() - off));
        }
    };
    run_in_turns(state, ours, baseline);
    state.counters["packets"] = double(reference.size());
}

// The packetizer alone (copies, XOR repair, one allocation per payload); no target.
void BM_Packetize(benchmark::State& state) {
    const auto au = access_unit(size_t(state.range(0)));
    Packetizer pk;
    pk.set_repair_ratio(0.05f);
    std::vector<OutgoingPacket> packets;
    uint32_t frame = 0;
    for (auto _ : state) {
        packets.clear();
        pk.packetize(FrameRef{au, frame++, 0, false}, kVideoStream, packets);
        benchmark::DoNotOptimize(packets.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

struct Sink {
    int fd = -1;
    uint16_t port = 0;
    Sink() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Sink() { ::close(fd); }
};

// A socket set up as UdpSender sets up its own, sending with plain sendto.
struct BareSender {
    int fd = -1;
    sockaddr_in dest{};
    explicit BareSender(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int sndbuf = 4 << 20, tos = 0xB8;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
        dest.sin_family = AF_INET;
        dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        dest.sin_port = htons(port);
    }
    ~BareSender() { ::close(fd); }
    void send(const uint8_t* data, size_t size) const {
        benchmark::DoNotOptimize(
            ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest));
    }
};

// Argument 0: send_raw of a finished datagram; 1: send_packet (header written, payload copied).
void BM_SenderVsBareSendto(benchmark::State& state) {
    Sink sink;
    BareSender bare(sink.port);
    UdpSender sender;
    sender.open("127.0.0.1", sink.port, 0);
    const std::vector<uint8_t> datagram(kPacketHeaderSize + kPayloadSize + kAeadTagSize, 0x5A);  // 1200
    OutgoingPacket packet;
    packet.header.stream = kVideoStream;
    packet.payload.assign(kPayloadSize + kAeadTagSize, 0x5A);
    const bool raw = state.range(0) == 0;
    uint64_t allocations = 0, sent = 0;
    auto ours = [&] {
        const uint64_t before = g_allocations.load();
        for (int i = 0; i < kSendBatch; ++i)
            benchmark::DoNotOptimize(raw ? sender.send_raw(datagram.data(), datagram.size())
                                         : sender.send_packet(packet));
        allocations += g_allocations.load() - before;
        sent += kSendBatch;
    };
    auto baseline = [&] {
        for (int i = 0; i < kSendBatch; ++i) bare.send(datagram.data(), datagram.size());
    };
    run_in_turns(state, ours, baseline);
    state.counters["allocs_per_datagram"] = sent ? double(allocations) / double(sent) : 0;
}

BENCHMARK(BM_PacketizeSealVsRawSeal)
    ->ArgsProduct({{31 * 1024, 250 * 1024}, {500, 0}})
    ->UseManualTime()
    ->MinTime(1.0);
BENCHMARK(BM_Packetize)->Arg(31 * 1024)->Arg(250 * 1024)->MinTime(0.3);
BENCHMARK(BM_SenderVsBareSendto)->Arg(0)->Arg(1)->UseManualTime()->MinTime(1.0);

constexpr const char* kAbout =
    "net_bench: the media transport's speed against bare baselines, each pair timed in turns.\n"
    "Targets: packetize + seal of 31 KB and 250 KB access units at >= 0.85x the speed of raw\n"
    "libsodium sealing of the same payloads; UdpSender send_raw and send_packet at >= 0.9x the\n"
    "speed of a bare sendto loop on loopback; 0 heap allocations per datagram sent.";

void report(const bench::Reporter& r, bench::Targets& t) {
    using bench::Targets;
    auto speed = [&](const char* what, const std::string& run, double target) {
        const auto ours = r.counter(run, "measured_us");
        const auto base = r.counter(run, "baseline_us");
        char detail[96] = "";
        if (ours && base)
            std::snprintf(detail, sizeof detail, "median %.1f us vs %.1f us per turn", *ours, *base);
        t.check(what, r.counter(run, "speed_ratio"), Targets::Bound::AtLeast, target, "x", detail);
    };
    speed("packetize + seal 31 KB, repair 0.05, vs raw seal of the same packets",
          "BM_PacketizeSealVsRawSeal/31744/500", 0.85);
    speed("packetize + seal 250 KB, repair 0.05, vs raw seal of the same packets",
          "BM_PacketizeSealVsRawSeal/256000/500", 0.85);
    speed("packetize + seal 31 KB, no repair, vs raw seal of the data payloads",
          "BM_PacketizeSealVsRawSeal/31744/0", 0.85);
    speed("packetize + seal 250 KB, no repair, vs raw seal of the data payloads",
          "BM_PacketizeSealVsRawSeal/256000/0", 0.85);
    speed("send_raw vs bare sendto", "BM_SenderVsBareSendto/0", 0.9);
    speed("send_packet vs bare sendto", "BM_SenderVsBareSendto/1", 0.9);
    t.check("send_raw heap allocations per datagram",
            r.counter("BM_SenderVsBareSendto/0", "allocs_per_datagram"), Targets::Bound::AtMost, 0, "");
    t.check("send_packet heap allocations per datagram",
            r.counter("BM_SenderVsBareSendto/1", "allocs_per_datagram"), Targets::Bound::AtMost, 0, "");
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::print_help_if_asked(argc, argv, kAbout)) return 0;
    if (sodium_init() < 0) return 1;
    log_level() = int32_t(LogLevel::Warn);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    bench::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    bench::Targets targets;
    report(reporter, targets);
    benchmark::Shutdown();
    return targets.finish("net_bench");
}

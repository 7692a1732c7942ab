// Media transport speed: packetize + seal against raw libsodium sealing of the same payloads,
// and UdpSender::send_raw / send_packet (pacing off) against a bare sendto loop.
// Prints the ratios at the end. Run: build/tools/bench/net/net_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/log.h"
#include "net/encryption.h"
#include "net/packetizer.h"
#include "net/udp_sender.h"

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

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::vector<uint8_t> access_unit(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng{uint32_t(n)};
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// The session's path: packetize into a reused vector, seal each payload in place.
// Second argument: repair ratio in ten-thousandths (500 = the session's 0.05; 0 = none).
void BM_PacketizeSeal(benchmark::State& state) {
    const auto au = access_unit(size_t(state.range(0)));
    Encryption enc;
    enc.set_key(kKey, sizeof kKey);
    Packetizer pk;
    pk.set_repair_ratio(float(state.range(1)) / 10000.0f);
    std::vector<OutgoingPacket> packets;
    uint32_t frame = 0;
    for (auto _ : state) {
        packets.clear();
        pk.packetize(FrameRef{au, frame++, 0, false}, kVideoStream, packets);
        for (OutgoingPacket& p : packets) {  // sealed in place, as the frame loop does
            const size_t plain = p.payload.size();
            p.payload.resize(plain + kAeadTagSize);
            size_t n = 0;
            enc.encrypt_packet(p.header, p.payload.data(), plain, p.payload.data(), n);
            benchmark::DoNotOptimize(p.payload.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["packets"] = double(packets.size());
}

// The packetizer alone (copies, XOR repair, one allocation per payload).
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

// libsodium alone over the same payloads (data and repair packets), prepared beforehand.
void BM_RawSeal(benchmark::State& state) {
    const auto au = access_unit(size_t(state.range(0)));
    Packetizer pk;
    pk.set_repair_ratio(0.05f);
    std::vector<OutgoingPacket> packets;
    pk.packetize(FrameRef{au, 0, 0, false}, kVideoStream, packets);
    uint8_t ad[kPacketHeaderSize] = {};
    uint8_t nonce[kNonceSize] = {};
    uint8_t sealed[kPayloadSize + kAeadTagSize];
    for (auto _ : state) {
        for (const OutgoingPacket& p : packets) {
            unsigned long long n = 0;
            nonce[4]++;
            crypto_aead_chacha20poly1305_ietf_encrypt(sealed, &n, p.payload.data(), p.payload.size(), ad, sizeof ad,
                                                      nullptr, nonce, kKey);
            benchmark::DoNotOptimize(sealed[0]);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["packets"] = double(packets.size());
}

// libsodium over the data payloads only (what the frame itself weighs, without repair).
void BM_RawSealDataOnly(benchmark::State& state) {
    const auto au = access_unit(size_t(state.range(0)));
    uint8_t ad[kPacketHeaderSize] = {};
    uint8_t nonce[kNonceSize] = {};
    uint8_t sealed[kPayloadSize + kAeadTagSize];
    for (auto _ : state) {
        for (size_t off = 0; off < au.size(); off += kPayloadSize) {
            unsigned long long n = 0;
            nonce[4]++;
            crypto_aead_chacha20poly1305_ietf_encrypt(sealed, &n, au.data() + off,
                                                      std::min(kPayloadSize, au.size() - off), ad, sizeof ad, nullptr,
                                                      nonce, kKey);
            benchmark::DoNotOptimize(sealed[0]);
        }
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

void BM_BareSendto(benchmark::State& state) {
    Sink sink;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int sndbuf = 4 << 20, tos = 0xB8;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dest.sin_port = htons(sink.port);
    std::vector<uint8_t> d(1200, 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest));
    ::close(fd);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_SendRaw(benchmark::State& state) {
    Sink sink;
    UdpSender sender;
    sender.open("127.0.0.1", sink.port, 0);
    std::vector<uint8_t> d(1200, 0x5A);
    const uint64_t before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(sender.send_raw(d.data(), d.size()));
    state.counters["allocs_per_datagram"] = double(g_allocations.load() - before) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_SendPacket(benchmark::State& state) {
    Sink sink;
    UdpSender sender;
    sender.open("127.0.0.1", sink.port, 0);
    OutgoingPacket p;
    p.header.stream = 1;
    p.payload.assign(kPayloadSize + kAeadTagSize, 0x5A);
    const uint64_t before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(sender.send_packet(p));
    state.counters["allocs_per_datagram"] = double(g_allocations.load() - before) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Medians of five short runs: the ratios stay steady on a busy machine.
#define QV_BENCH(fn) BENCHMARK(fn)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true)
QV_BENCH(BM_PacketizeSeal)->ArgsProduct({{31 * 1024, 250 * 1024}, {500, 0}});
QV_BENCH(BM_Packetize)->Arg(31 * 1024)->Arg(250 * 1024);
QV_BENCH(BM_RawSeal)->Arg(31 * 1024)->Arg(250 * 1024);
QV_BENCH(BM_RawSealDataOnly)->Arg(31 * 1024)->Arg(250 * 1024);
QV_BENCH(BM_BareSendto);
QV_BENCH(BM_SendRaw);
QV_BENCH(BM_SendPacket);

// Remembers each run's time per iteration so main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds_per_iteration;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median" || r.iterations <= 0) continue;
            std::string key = r.run_name.function_name;
            if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
            seconds_per_iteration[key] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    qv::log_level() = int32_t(qv::LogLevel::Warn);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.seconds_per_iteration;
    auto ratio = [&](const std::string& fast, const std::string& slow, const char* what, double target) {
        if (!t.count(fast) || !t.count(slow)) return;
        const double r = t[fast] / t[slow];
        if (target > 0)
            std::printf("%-64s %.3f (target >= %.2f) %s\n", what, r, target, r >= target ? "ok" : "BELOW TARGET");
        else
            std::printf("%-64s %.3f\n", what, r);
    };
    std::printf("\n");
    // Same packets: the baseline seals exactly the payloads the packetizer made (data + repair).
    ratio("BM_RawSeal/31744", "BM_PacketizeSeal/31744/500", "31 KB, repair 0.05, vs raw seal of the same packets:", 0.85);
    ratio("BM_RawSeal/256000", "BM_PacketizeSeal/256000/500", "250 KB, repair 0.05, vs raw seal of the same packets:",
          0.85);
    // No repair: both sides seal the frame's data payloads only.
    ratio("BM_RawSealDataOnly/31744", "BM_PacketizeSeal/31744/0", "31 KB, no repair, vs raw seal of the data payloads:",
          0.85);
    ratio("BM_RawSealDataOnly/256000", "BM_PacketizeSeal/256000/0",
          "250 KB, no repair, vs raw seal of the data payloads:", 0.85);
    // For information: repair packets add one seal per eight, which no packetizer can avoid.
    ratio("BM_RawSealDataOnly/256000", "BM_PacketizeSeal/256000/500",
          "250 KB, repair 0.05, vs raw seal of the data payloads (info):", 0.0);
    ratio("BM_BareSendto", "BM_SendRaw", "send_raw vs bare sendto:", 0.9);
    ratio("BM_BareSendto", "BM_SendPacket", "send_packet vs bare sendto:", 0.9);
    benchmark::Shutdown();
    return 0;
}

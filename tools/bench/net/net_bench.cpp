// Media transport speed on the frame loop's own path, each side timed in turns with its bare
// baseline on the same bytes:
//   packetize + seal of 31 KB and 250 KB access units into a send slot (the PacketSink form
//   with SlotSealer, as the frame loop does)  vs  raw libsodium sealing of the same payloads
//                                                               target >= 0.85x the speed
//   the video send thread (FrameSendQueue) sending a committed frame's datagrams, and
//   UdpSender::send_raw alone (pacing off)   vs  a bare sendto loop on loopback
//                                                               target >= 0.9x the speed
//   heap allocations per datagram sealed or sent                target 0
// Run: bash scripts/bench, or build-bench/tools/bench/net/net_bench [--help]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/log.h"
#include "net/encryption.h"
#include "net/frame_send_queue.h"
#include "net/packetizer.h"
#include "net/slot_sealer.h"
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

// Seconds the work took: its own figure when it returns one (work done on another thread),
// else the wall clock around it.
template <class Work>
double timed(Work&& work) {
    if constexpr (std::is_same_v<std::invoke_result_t<Work&>, double>) {
        return work();
    } else {
        const auto t0 = Clock::now();
        work();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }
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

// The frame loop's path (packetize through the sink, each packet sealed straight into the
// frame's send slot) against libsodium alone. Second argument: 1 repairs every frame (as the
// session does), 0 key frames only, so this non-key frame has none: with repair the baseline
// seals exactly the packets the packetizer made (data + repair), without it the frame's data
// payloads.
void BM_PacketizeSealVsRawSeal(benchmark::State& state) {
    const auto au = access_unit(size_t(state.range(0)));
    Encryption enc;
    enc.set_key(kKey, sizeof kKey);
    Packetizer pk;
    pk.set_repair_frames(state.range(1) != 0 ? RepairFrames::Every : RepairFrames::KeyFramesOnly);
    std::vector<OutgoingPacket> reference;
    pk.packetize(FrameRef{au, 0, 0, false}, kVideoStream, reference);
    FrameSlot slot;  // reused, as the send queue's slots are
    uint32_t frame = 1;
    uint64_t allocations = 0, datagrams = 0;
    auto ours = [&] {
        const uint64_t before = g_allocations.load();
        slot.clear();
        SlotSealer sealer(enc, slot);
        pk.packetize(FrameRef{au, frame++, 0, false}, kVideoStream, sealer);
        benchmark::DoNotOptimize(slot.datagram(0).data());
        allocations += g_allocations.load() - before;
        datagrams += slot.datagrams();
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
    ours();  // the slot grows to the frame once, as a slot of the queue does for its first big frame
    allocations = datagrams = 0;
    run_in_turns(state, ours, baseline);
    state.counters["packets"] = double(reference.size());
    state.counters["allocs_per_datagram"] = datagrams ? double(allocations) / double(datagrams) : 0;
}

// Takes every packet and keeps nothing.
class DiscardPackets final : public PacketSink {
public:
    void packet(const PacketHeader& header, std::span<const uint8_t> payload) override {
        benchmark::DoNotOptimize(header.index);
        benchmark::DoNotOptimize(payload.data());
    }
};

// The packetizer alone (headers and XOR repair, through the sink); no target.
void BM_Packetize(benchmark::State& state) {
    const auto au = access_unit(size_t(state.range(0)));
    Packetizer pk;
    pk.set_repair_frames(RepairFrames::Every);
    DiscardPackets sink;
    uint32_t frame = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(pk.packetize(FrameRef{au, frame++, 0, false}, kVideoStream, sink));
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

// send_raw of a finished datagram, as the video send thread and the audio thread call it.
void BM_SendRawVsBareSendto(benchmark::State& state) {
    Sink sink;
    BareSender bare(sink.port);
    UdpSender sender;
    sender.open("127.0.0.1", sink.port, 0);
    const std::vector<uint8_t> datagram(kPacketHeaderSize + kPayloadSize + kAeadTagSize, 0x5A);  // 1200
    uint64_t allocations = 0, sent = 0;
    auto ours = [&] {
        const uint64_t before = g_allocations.load();
        for (int i = 0; i < kSendBatch; ++i)
            benchmark::DoNotOptimize(sender.send_raw(datagram.data(), datagram.size()));
        allocations += g_allocations.load() - before;
        sent += kSendBatch;
    };
    auto baseline = [&] {
        for (int i = 0; i < kSendBatch; ++i) bare.send(datagram.data(), datagram.size());
    };
    run_in_turns(state, ours, baseline);
    state.counters["allocs_per_datagram"] = sent ? double(allocations) / double(sent) : 0;
}

// The bare form of a send thread: handed a frame's datagrams under a mutex and a condition
// variable, it sends them with plain sendto and times that loop itself.
class BareSendThread {
public:
    explicit BareSendThread(const BareSender& socket) : socket_(socket), thread_([this] { run(); }) {}
    ~BareSendThread() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Copies the datagrams in (as the frame loop writes a slot), hands them over and waits;
    // the seconds the thread took from its first to its last datagram.
    double send(const FrameSlot& frame) {
        bytes_.assign(frame.datagram(0).data(), frame.datagram(0).data() + frame.bytes());
        sizes_.clear();
        for (size_t i = 0; i < frame.datagrams(); ++i) sizes_.push_back(frame.datagram(i).size());
        std::unique_lock lock(mutex_);
        ready_ = true;
        wake_.notify_all();
        wake_.wait(lock, [this] { return !ready_; });
        return seconds_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return ready_ || quit_; });
            if (quit_) return;
            lock.unlock();
            const auto t0 = Clock::now();
            size_t at = 0;
            for (size_t size : sizes_) {
                socket_.send(bytes_.data() + at, size);
                at += size;
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            lock.lock();
            seconds_ = seconds;
            ready_ = false;
            wake_.notify_all();
        }
    }

    const BareSender& socket_;
    std::vector<uint8_t> bytes_;
    std::vector<size_t> sizes_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ready_ = false, quit_ = false;
    double seconds_ = 0;
    std::thread thread_;
};

// A sealed frame of `range(0)` bitstream bytes committed to the video send thread, which sends
// its datagrams one by one (pacing off), against the bare send thread above on the same
// datagrams; each side timed by its sending thread from its first to its last datagram. Also
// a plain sendto loop on the committing thread, whose bytes are still in its cache: what
// sending from another core costs, shown for information.
void BM_SendQueueVsBareThread(benchmark::State& state) {
    Sink sink;
    BareSender bare(sink.port);
    UdpSender sender;
    sender.open("127.0.0.1", sink.port, 0);
    Encryption enc;
    enc.set_key(kKey, sizeof kKey);
    Packetizer pk;
    pk.set_repair_frames(RepairFrames::Every);
    const auto au = access_unit(size_t(state.range(0)));
    FrameSlot frame;
    SlotSealer sealer(enc, frame);
    pk.packetize(FrameRef{au, 1, 0, false}, kVideoStream, sealer);

    FrameSendQueue queue(sender, 3);
    queue.start();
    uint64_t allocations = 0, sent = 0;
    auto ours = [&]() -> double {
        FrameSlot* slot = queue.acquire();
        if (!slot) return 0;
        for (size_t i = 0; i < frame.datagrams(); ++i) {
            const auto d = frame.datagram(i);
            std::memcpy(slot->append(d.size()), d.data(), d.size());
        }
        const SendTotals before = queue.totals();
        const uint64_t allocated = g_allocations.load();
        queue.commit(slot);
        SendTotals after = queue.totals();
        while (after.frames == before.frames) {
            std::this_thread::yield();
            after = queue.totals();
        }
        allocations += g_allocations.load() - allocated;
        sent += frame.datagrams();
        return double(after.sending_us - before.sending_us) / 1e6;
    };
    BareSendThread bare_thread(bare);
    std::vector<double> same_thread_s;
    same_thread_s.reserve(1 << 16);
    auto baseline = [&]() -> double {
        const double seconds = bare_thread.send(frame);
        same_thread_s.push_back(timed([&] {
            for (size_t i = 0; i < frame.datagrams(); ++i)
                bare.send(frame.datagram(i).data(), frame.datagram(i).size());
        }));
        return seconds;
    };
    run_in_turns(state, ours, baseline);
    queue.stop();
    state.counters["datagrams"] = double(frame.datagrams());
    state.counters["allocs_per_datagram"] = sent ? double(allocations) / double(sent) : 0;
    state.counters["same_thread_us"] = median(same_thread_s) * 1e6;
}

BENCHMARK(BM_PacketizeSealVsRawSeal)
    ->ArgsProduct({{31 * 1024, 250 * 1024}, {1, 0}})
    ->UseManualTime()
    ->MinTime(1.0);
BENCHMARK(BM_Packetize)->Arg(31 * 1024)->Arg(250 * 1024)->MinTime(0.3);
BENCHMARK(BM_SendRawVsBareSendto)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_SendQueueVsBareThread)->Arg(31 * 1024)->Arg(250 * 1024)->UseManualTime()->MinTime(1.0);

constexpr const char* kAbout =
    "net_bench: the media transport's speed on the frame loop's own path against bare baselines,\n"
    "each pair timed in turns. Targets: packetize + seal of 31 KB and 250 KB access units into a\n"
    "send slot at >= 0.85x the speed of raw libsodium sealing of the same payloads; the video\n"
    "send thread sending a frame's datagrams at >= 0.9x the speed of a bare send thread (a\n"
    "condition variable and a sendto loop) and UdpSender send_raw at >= 0.9x the speed of a bare\n"
    "sendto loop on loopback; 0 heap allocations per datagram sealed or sent. Its sockets take\n"
    "loopback ports the kernel picks, so several runs can go side by side.";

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
    speed("packetize + seal 31 KB into a send slot, with repair, vs raw seal of the same packets",
          "BM_PacketizeSealVsRawSeal/31744/1", 0.85);
    speed("packetize + seal 250 KB into a send slot, with repair, vs raw seal of the same packets",
          "BM_PacketizeSealVsRawSeal/256000/1", 0.85);
    speed("packetize + seal 31 KB into a send slot, no repair, vs raw seal of the data payloads",
          "BM_PacketizeSealVsRawSeal/31744/0", 0.85);
    speed("packetize + seal 250 KB into a send slot, no repair, vs raw seal of the data payloads",
          "BM_PacketizeSealVsRawSeal/256000/0", 0.85);
    for (const auto& [kb, run] : {std::pair{"31 KB", "BM_SendQueueVsBareThread/31744"},
                                  std::pair{"250 KB", "BM_SendQueueVsBareThread/256000"}}) {
        speed(
            (std::string("video send thread, a ") + kb + " frame's datagrams, vs a bare send thread").c_str(),
            run, 0.9);
        const auto ours = r.counter(run, "measured_us");
        const auto same = r.counter(run, "same_thread_us");
        if (ours && same && *ours > 0) {
            char text[240];
            std::snprintf(text, sizeof text,
                          "the %s frame sent with sendto by the thread that wrote it takes %.1f us, the send "
                          "thread %.1f us (%.2fx): what sending from another core costs",
                          kb, *same, *ours, *same / *ours);
            Targets::info(text);
        }
    }
    speed("send_raw vs bare sendto", "BM_SendRawVsBareSendto", 0.9);
    auto none = [&](const char* what, const std::string& run) {
        t.check(what, r.counter(run, "allocs_per_datagram"), Targets::Bound::AtMost, 0, "");
    };
    none("packetize + seal heap allocations per datagram (31 KB, with repair)",
         "BM_PacketizeSealVsRawSeal/31744/1");
    none("packetize + seal heap allocations per datagram (250 KB, with repair)",
         "BM_PacketizeSealVsRawSeal/256000/1");
    none("video send thread heap allocations per datagram (250 KB frames)",
         "BM_SendQueueVsBareThread/256000");
    none("send_raw heap allocations per datagram", "BM_SendRawVsBareSendto");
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

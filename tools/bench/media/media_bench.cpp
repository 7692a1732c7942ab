// Media speed targets, each against its bare baseline on the same data, timed in turns:
//   encode_bgra (BGRA in, libx264, 1920x1080, 15 Mbit/s)  vs  libavcodec libx264 on the same
//   frames already in YUV 4:2:0 with the same options          target <= 1.25x the time
//   X11 MIT-SHM capture of 1920x1080 from a private Xvfb  vs  memcpy of the captured frame
//                                                              target <= 4x the time
// and, without a target, the same-size BGRA -> YUV 4:2:0 conversion of encode_bgra against
// libswscale as the encoder would configure it (fast-bilinear, automatic threads).
// Run: bash scripts/bench, or build-bench/tools/bench/media/media_bench [--help]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/synthetic_capture.h"
#include "capture/x11_capture.h"
#include "core/log.h"
#include "encode/bgra_to_yuv.h"
#include "encode/video_encoder.h"
#include "tools/bench/bare_x264.h"
#include "tools/bench/bench_report.h"

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFps = 60;
constexpr uint32_t kKbps = 15000;
constexpr int kFrames = 60;
constexpr int kWarmUp = 30;

const std::vector<qv::CapturedFrame>& bgra_frames() {
    static const std::vector<qv::CapturedFrame> frames = [] {
        std::vector<qv::CapturedFrame> out(kFrames);
        qv::SyntheticCapture cap(kWidth, kHeight);
        cap.init();
        for (auto& f : out) cap.capture_frame(f);
        return out;
    }();
    return frames;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The agent's libx264 options, opened on a bare context that takes YUV 4:2:0 pictures.
class BareLibx264 {
public:
    ~BareLibx264() {
        av_packet_free(&packet_);
        for (auto* p : yuv_) av_frame_free(&p);
        avcodec_free_context(&ctx_);
    }
    bool open(const std::vector<qv::CapturedFrame>& frames) {
        ctx_ = qv::bench::open_bare_x264({.width = int(kWidth),
                                          .height = int(kHeight),
                                          .fps = int(kFps),
                                          .kbps = int(kKbps),
                                          .threads = 0});
        if (!ctx_) return false;
        // Converted once, outside any timing, with the agent's scaler flags.
        SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight,
                                         AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        for (const auto& f : frames) {
            AVFrame* p = av_frame_alloc();
            p->format = AV_PIX_FMT_YUV420P;
            p->width = kWidth;
            p->height = kHeight;
            av_frame_get_buffer(p, 32);
            const uint8_t* const planes[1] = {f.data.data()};
            const int strides[1] = {int(kWidth * 4)};
            sws_scale(sws, planes, strides, 0, kHeight, p->data, p->linesize);
            yuv_.push_back(p);
        }
        sws_freeContext(sws);
        packet_ = av_packet_alloc();
        return packet_ != nullptr;
    }
    bool encode(size_t index, std::vector<uint8_t>& out) {
        AVFrame* p = yuv_[index % yuv_.size()];
        p->pts = pts_++;
        p->pict_type = AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(ctx_, p) < 0) return false;
        while (avcodec_receive_packet(ctx_, packet_) == 0) {
            out.assign(packet_->data, packet_->data + packet_->size);
            av_packet_unref(packet_);
        }
        return true;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<AVFrame*> yuv_;
    int64_t pts_ = 0;
};

// Both encoders take turns on the same frames, so machine load hits them alike.
void BM_EncodeBgraVsBareLibx264(benchmark::State& state) {
    const auto& frames = bgra_frames();
    qv::VideoEncoder enc;
    BareLibx264 bare;
    if (!enc.init(qv::EncoderSettings{0, 3, kWidth, kHeight, kFps, kKbps}) || !bare.open(frames)) {
        state.SkipWithError("libx264 does not open");
        return;
    }
    qv::EncodedFrame out;
    std::vector<uint8_t> bare_out;
    size_t i = 0;
    auto ours = [&] {
        const auto& f = frames[i % frames.size()];
        out.data.clear();
        return enc.encode_bgra(f.data, f.width, f.height, f.timestamp, out);
    };
    for (int w = 0; w < kWarmUp; ++w, ++i) {
        ours();
        bare.encode(i, bare_out);
    }
    double ours_s = 0, bare_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const bool ok = ours();
        const double a = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        const bool bare_ok = bare.encode(i, bare_out);
        const double b = seconds_since(t0);
        ++i;
        if (!ok || !bare_ok) state.SkipWithError("encode failed");
        ours_s += a;
        bare_s += b;
        state.SetIterationTime(a + b);
    }
    state.counters["measured_ms"] = benchmark::Counter(ours_s * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["baseline_ms"] = benchmark::Counter(bare_s * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = bare_s > 0 ? ours_s / bare_s : 0;
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The encoder's scaler for equal sizes: fast-bilinear, sliced over all cores.
SwsContext* encoder_scaler() {
    SwsContext* sws = sws_alloc_context();
    if (!sws) return nullptr;
    av_opt_set_int(sws, "srcw", kWidth, 0);
    av_opt_set_int(sws, "srch", kHeight, 0);
    av_opt_set_int(sws, "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(sws, "dstw", kWidth, 0);
    av_opt_set_int(sws, "dsth", kHeight, 0);
    av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(sws, "sws_flags", SWS_FAST_BILINEAR, 0);
    av_opt_set_int(sws, "threads", 0, 0);
    if (sws_init_context(sws, nullptr, nullptr) >= 0) return sws;
    sws_freeContext(sws);
    return nullptr;
}

// Turns on the same frames: the direct conversion, then libswscale into the same planes.
void BM_SameSizeConvertVsSwscale(benchmark::State& state) {
    const auto& frames = bgra_frames();
    SwsContext* sws = encoder_scaler();
    AVFrame* picture = av_frame_alloc();
    AVFrame* source = av_frame_alloc();
    if (!sws || !picture || !source) {
        state.SkipWithError("no scaler");
        sws_freeContext(sws);
        av_frame_free(&picture);
        av_frame_free(&source);
        return;
    }
    source->format = AV_PIX_FMT_BGRA;
    source->width = kWidth;
    source->height = kHeight;
    source->linesize[0] = int(kWidth * 4);
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = kWidth;
    picture->height = kHeight;
    av_frame_get_buffer(picture, 32);
    auto plane = [&](int i, uint32_t rows) {
        return qv::PlaneOut{std::span<uint8_t>(picture->data[i], size_t(picture->linesize[i]) * rows),
                            size_t(picture->linesize[i])};
    };
    const qv::PlaneOut y = plane(0, kHeight), u = plane(1, kHeight / 2), v = plane(2, kHeight / 2);
    size_t i = 0;
    double fast_s = 0, fast_cpu_s = 0, sws_s = 0, sws_cpu_s = 0;
    for (auto _ : state) {
        const auto& f = frames[i++ % frames.size()];
        auto t0 = std::chrono::steady_clock::now();
        double c0 = process_cpu_seconds();
        if (!qv::bgra_to_yuv420p(f.data, kWidth * 4, kWidth, kHeight, y, u, v))
            state.SkipWithError("convert failed");
        benchmark::ClobberMemory();
        const double a = seconds_since(t0);
        fast_cpu_s += process_cpu_seconds() - c0;
        t0 = std::chrono::steady_clock::now();
        c0 = process_cpu_seconds();
        // The frame API, as the encoder calls it: only it spreads the slices over the threads.
        source->data[0] = const_cast<uint8_t*>(f.data.data());
        source->buf[0] = av_buffer_create(
            source->data[0], f.data.size(), [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
        if (!source->buf[0] || sws_scale_frame(sws, picture, source) < 0)
            state.SkipWithError("swscale failed");
        av_buffer_unref(&source->buf[0]);
        benchmark::ClobberMemory();
        const double b = seconds_since(t0);
        sws_cpu_s += process_cpu_seconds() - c0;
        fast_s += a;
        sws_s += b;
        state.SetIterationTime(a + b);
    }
    state.counters["measured_ms"] = benchmark::Counter(fast_s * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["baseline_ms"] = benchmark::Counter(sws_s * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = sws_s > 0 ? fast_s / sws_s : 0;
    state.counters["measured_cpu_ms"] =
        benchmark::Counter(fast_cpu_s * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["baseline_cpu_ms"] =
        benchmark::Counter(sws_cpu_s * 1e3, benchmark::Counter::kAvgIterations);
    av_frame_free(&source);
    av_frame_free(&picture);
    sws_freeContext(sws);
}

// A private Xvfb for the capture benchmark, stopped by its pid.
class Xvfb {
public:
    bool start() {
        std::mt19937 rng(std::random_device{}());
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int n = std::uniform_int_distribution<int>(200, 9999)(rng);
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            if (access(socket.c_str(), F_OK) == 0 || access(lock.c_str(), F_OK) == 0) continue;
            display_ = std::string(":").append(std::to_string(n));
            pid_ = fork();
            if (pid_ == 0) {
                const int null = open("/dev/null", O_RDWR);
                dup2(null, 1);
                dup2(null, 2);
                // A white root: an all-black one is what X11Capture warns about (a desktop it cannot see).
                execlp("Xvfb", "Xvfb", display_.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                       "-noreset", "-wr", static_cast<char*>(nullptr));
                _exit(127);
            }
            if (pid_ < 0) return false;
            for (int i = 0; i < 200; ++i) {
                if (access(socket.c_str(), F_OK) == 0) return true;
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            stop();
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~Xvfb() { stop(); }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Each turn: one MIT-SHM capture, then a plain memcpy of the frame it produced.
void BM_X11ShmCaptureVsMemcpy(benchmark::State& state) {
    Xvfb xvfb;
    if (!xvfb.start()) {
        state.SkipWithError("cannot start Xvfb");
        return;
    }
    qv::X11Capture cap(xvfb.display());
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
        ready = cap.init();
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready || !cap.using_shm()) {
        state.SkipWithError("no MIT-SHM capture");
        return;
    }
    qv::CapturedFrame frame;
    std::vector<uint8_t> copy(size_t(kWidth) * kHeight * 4);
    for (int w = 0; w < 10; ++w) {
        cap.capture_frame(frame);
        std::memcpy(copy.data(), frame.data.data(), copy.size());
    }
    double capture_s = 0, memcpy_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (cap.capture_frame(frame) != 0) state.SkipWithError("capture failed");
        const double a = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), frame.data.data(), copy.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const double b = seconds_since(t0);
        capture_s += a;
        memcpy_s += b;
        state.SetIterationTime(a + b);
    }
    state.counters["measured_ms"] = benchmark::Counter(capture_s * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["baseline_ms"] = benchmark::Counter(memcpy_s * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = memcpy_s > 0 ? capture_s / memcpy_s : 0;
    cap.shutdown();
}

// For reference: the same copy with both buffers hot in cache and nothing else running.
void BM_Memcpy8MBAlone(benchmark::State& state) {
    const size_t size = size_t(kWidth) * kHeight * 4;
    std::vector<uint8_t> from(size, 0x5a), to(size);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        const double a = seconds_since(t0);
        seconds += a;
        state.SetIterationTime(a);
    }
    state.counters["measured_ms"] = benchmark::Counter(seconds * 1e3, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_EncodeBgraVsBareLibx264)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(6.0);
BENCHMARK(BM_SameSizeConvertVsSwscale)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_X11ShmCaptureVsMemcpy)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Memcpy8MBAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

constexpr const char* kAbout =
    "media_bench: capture and encode speed against bare baselines, each pair timed in turns.\n"
    "Targets: encode_bgra of 1920x1080 BGRA (libx264, 15 Mbit/s) in <= 1.25x the time of a bare\n"
    "libavcodec libx264 encode of the same frames already in YUV 4:2:0; X11 MIT-SHM capture of\n"
    "1920x1080 from a private Xvfb in <= 4x the time of a memcpy of the captured frame.\n"
    "Without a target: the same-size BGRA -> YUV 4:2:0 conversion against libswscale, and a\n"
    "memcpy of 8 MB alone, for scale.";

void report(const qv::bench::Reporter& r, qv::bench::Targets& t) {
    using qv::bench::Targets;
    auto in_time = [&](const char* what, const char* run, double target) {
        const auto ours = r.counter(run, "measured_ms");
        const auto base = r.counter(run, "baseline_ms");
        char detail[96] = "";
        if (ours && base) std::snprintf(detail, sizeof detail, "%.3f ms vs %.3f ms", *ours, *base);
        t.check(what, r.counter(run, "ratio"), Targets::Bound::AtMost, target, "x", detail);
    };
    in_time("encode_bgra (BGRA 1920x1080) vs bare libx264 (YUV 4:2:0)", "BM_EncodeBgraVsBareLibx264", 1.25);
    in_time("X11 MIT-SHM capture 1920x1080 vs memcpy of the captured frame", "BM_X11ShmCaptureVsMemcpy", 4.0);

    const auto fast = r.counter("BM_SameSizeConvertVsSwscale", "measured_ms");
    const auto sws = r.counter("BM_SameSizeConvertVsSwscale", "baseline_ms");
    const auto fast_cpu = r.counter("BM_SameSizeConvertVsSwscale", "measured_cpu_ms");
    const auto sws_cpu = r.counter("BM_SameSizeConvertVsSwscale", "baseline_cpu_ms");
    if (fast && sws && fast_cpu && sws_cpu) {
        char line[256];
        std::snprintf(
            line, sizeof line,
            "BGRA->YUV 4:2:0 1920x1080, encode_bgra's own conversion vs libswscale: %.3f ms vs %.3f ms "
            "wall, %.3f ms vs %.3f ms CPU (why encode_bgra converts equal sizes itself)",
            *fast, *sws, *fast_cpu, *sws_cpu);
        Targets::info(line);
    }
    if (const auto alone = r.counter("BM_Memcpy8MBAlone", "measured_ms")) {
        char line[256];
        std::snprintf(
            line, sizeof line,
            "memcpy of 8 MB alone, the same two buffers turn after turn: %.3f ms (for scale only; the "
            "capture's target compares it with a copy of the frame just captured, in the same turn)",
            *alone);
        Targets::info(line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (qv::bench::print_help_if_asked(argc, argv, kAbout)) return 0;
    qv::log_level() = int32_t(qv::LogLevel::Warn);
    av_log_set_level(AV_LOG_ERROR);  // libx264's banner and end-of-stream statistics are not figures of ours
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    qv::bench::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    qv::bench::Targets targets;
    report(reporter, targets);
    benchmark::Shutdown();
    return targets.finish("media_bench");
}

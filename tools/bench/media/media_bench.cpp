// Media speed targets, each against its bare baseline on the same data:
//   encode_bgra (BGRA in, libx264, 1920x1080, 15 Mbit/s)  vs  libavcodec libx264 on the same
//   frames already in YUV 4:2:0 with the same options          target <= 1.25x
//   X11 MIT-SHM capture of 1920x1080 from a private Xvfb  vs  memcpy of one 8 MB frame
//                                                              target <= 4x
// Run: build-media/tools/bench/media/media_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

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
#include "encode/video_encoder.h"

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

void BM_EncodeBgra(benchmark::State& state) {
    qv::VideoEncoder enc;
    if (!enc.init(qv::EncoderSettings{0, 3, kWidth, kHeight, kFps, kKbps})) {
        state.SkipWithError("libx264 does not open");
        return;
    }
    const auto& frames = bgra_frames();
    qv::EncodedFrame out;
    size_t i = 0;
    auto one = [&] {
        const auto& f = frames[i++ % frames.size()];
        out.data.clear();
        return enc.encode_bgra(f.data, f.width, f.height, f.timestamp, out);
    };
    for (int w = 0; w < kWarmUp; ++w) one();
    size_t bytes = 0;
    for (auto _ : state) {
        if (!one()) state.SkipWithError("encode_bgra failed");
        bytes += out.data.size();
    }
    state.counters["kbit_per_frame"] = benchmark::Counter(double(bytes) * 8 / 1000 / double(state.iterations()));
}

// The same encoder options as the agent's libx264 path, fed pictures already in YUV 4:2:0.
void BM_BareLibx264Yuv(benchmark::State& state) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) {
        state.SkipWithError("no libx264");
        return;
    }
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->time_base = AVRational{1, int(kFps)};
    ctx->framerate = AVRational{int(kFps), 1};
    ctx->max_b_frames = 0;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->gop_size = int(30 * kFps);
    ctx->bit_rate = ctx->rc_max_rate = int64_t(kKbps) * 1000;
    ctx->rc_buffer_size = int(kKbps * 125);
    ctx->thread_count = 0;
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "forced-idr", "1", 0);
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    const int opened = avcodec_open2(ctx, codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
        avcodec_free_context(&ctx);
        state.SkipWithError("libx264 does not open");
        return;
    }

    // Convert outside the timed loop, with the same scaler settings the agent uses.
    const auto& frames = bgra_frames();
    std::vector<AVFrame*> yuv;
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                     SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    for (const auto& f : frames) {
        AVFrame* p = av_frame_alloc();
        p->format = AV_PIX_FMT_YUV420P;
        p->width = kWidth;
        p->height = kHeight;
        av_frame_get_buffer(p, 32);
        const uint8_t* const planes[1] = {f.data.data()};
        const int strides[1] = {int(kWidth * 4)};
        sws_scale(sws, planes, strides, 0, kHeight, p->data, p->linesize);
        yuv.push_back(p);
    }
    sws_freeContext(sws);

    AVPacket* packet = av_packet_alloc();
    int64_t pts = 0;
    size_t bytes = 0;
    auto one = [&] {
        AVFrame* p = yuv[size_t(pts) % yuv.size()];
        p->pts = pts++;
        p->pict_type = AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(ctx, p) < 0) return false;
        while (avcodec_receive_packet(ctx, packet) == 0) {
            bytes += size_t(packet->size);
            av_packet_unref(packet);
        }
        return true;
    };
    for (int w = 0; w < kWarmUp; ++w) one();
    bytes = 0;
    for (auto _ : state)
        if (!one()) state.SkipWithError("send failed");
    state.counters["kbit_per_frame"] = benchmark::Counter(double(bytes) * 8 / 1000 / double(state.iterations()));
    av_packet_free(&packet);
    for (auto* p : yuv) av_frame_free(&p);
    avcodec_free_context(&ctx);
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
            display_ = ":" + std::to_string(n);
            pid_ = fork();
            if (pid_ == 0) {
                const int null = open("/dev/null", O_RDWR);
                dup2(null, 1);
                dup2(null, 2);
                execlp("Xvfb", "Xvfb", display_.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                       "-noreset", static_cast<char*>(nullptr));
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

void BM_X11ShmCapture(benchmark::State& state) {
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
    for (int w = 0; w < 10; ++w) cap.capture_frame(frame);
    for (auto _ : state) {
        if (cap.capture_frame(frame) != 0) state.SkipWithError("capture failed");
        benchmark::DoNotOptimize(frame.data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.data.size()));
    cap.shutdown();
}

void BM_Memcpy8MB(benchmark::State& state) {
    const size_t size = size_t(kWidth) * kHeight * 4;
    std::vector<uint8_t> from(size, 0x5a), to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

BENCHMARK(BM_BareLibx264Yuv)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_EncodeBgra)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Memcpy8MB)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_X11ShmCapture)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Keeps each benchmark's real time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                seconds_[run.run_name.function_name] = run.real_accumulated_time / double(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratio(const char* what, const char* measured, const char* baseline, double target) const {
        const auto m = seconds_.find(measured);
        const auto b = seconds_.find(baseline);
        if (m == seconds_.end() || b == seconds_.end()) {
            std::printf("%s: not measured\n", what);
            return;
        }
        const double ratio = m->second / b->second;
        std::printf("%s: %.3f ms / %.3f ms = %.2fx (target <= %.2fx) %s\n", what, m->second * 1e3, b->second * 1e3,
                    ratio, target, ratio <= target ? "PASS" : "MISS");
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    qv::log_level() = int32_t(qv::LogLevel::Warn);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("encode_bgra vs bare libx264 (YUV in)", "BM_EncodeBgra", "BM_BareLibx264Yuv", 1.25);
    reporter.print_ratio("X11 MIT-SHM capture vs memcpy 8 MB", "BM_X11ShmCapture", "BM_Memcpy8MB", 4.0);
    benchmark::Shutdown();
    return 0;
}

// rate_control_bench: what x264's VBV rate control costs the agent, against constant QP per frame
// chosen by a frame-size controller of our own, on the same frames in turn: CPU a frame, the mean
// frame size against the target, the frame-size p99 and largest frame, PSNR. The frames are the
// session benchmark's content (FFmpeg's testsrc2 with temporal noise, 1920x1080@60), encoded as
// the agent does (ultrafast, zero latency, slice threads, 15 Mbit/s, VBV buffer an eighth of a
// second). Constant QP is kept only if its frame-size p99 is within 1.2 x VBV's, its mean within
// 3 % of the target and its PSNR within 0.1 dB: the verdict is a figure, not a target, since the
// agent keeps VBV either way until it is met.
//
//   rate_control_bench [--frames 240] [--threads 2] [--kbps 15000]
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encode/x264_frame_qp.h"
#include "tools/bench/bare_x264.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60;
constexpr size_t kLuma = size_t(kWidth) * kHeight, kFrameBytes = kLuma * 3 / 2;

const char* kUsage = R"(usage: rate_control_bench [--frames N] [--threads N] [--kbps N]

Encodes the same 1920x1080@60 frames (testsrc2 with temporal noise, from ffmpeg) twice in turn:
libx264 through libavcodec with the agent's options and VBV, and libx264 in constant-QP mode with
a QP per frame from a frame-size controller. Prints CPU a frame, mean size against the target,
frame-size p99 and maximum, PSNR, and whether constant QP holds the bitrate and the spikes as VBV
does (p99 within 1.2 x VBV's, mean within 3 % of the target, PSNR within 0.1 dB).
  --frames N    frames (default 240, at least 60)
  --threads N   slice threads (default 2, as on a two-core PC)
  --kbps N      bitrate (default 15000)
)";

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t rank = size_t(std::ceil(p / 100.0 * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// What one encoder did with the frames: sizes, CPU, and the decoded pictures' squared error.
struct Tally {
    std::vector<double> sizes;
    double cpu = 0;
    double squared_error = 0, samples = 0;
    AVCodecContext* decoder = nullptr;
    AVFrame* decoded = nullptr;
    AVPacket* packet = nullptr;

    bool open() {
        const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_H264);
        decoder = c ? avcodec_alloc_context3(c) : nullptr;
        decoded = av_frame_alloc();
        packet = av_packet_alloc();
        return decoder && decoded && packet && avcodec_open2(decoder, c, nullptr) == 0;
    }
    ~Tally() {
        avcodec_free_context(&decoder);
        av_frame_free(&decoded);
        av_packet_free(&packet);
    }
    // One access unit of `source`: decoded at once (one in, one out) and compared.
    void add(const uint8_t* data, size_t size, double cpu_spent, const uint8_t* source) {
        sizes.push_back(double(size));
        cpu += cpu_spent;
        packet->data = const_cast<uint8_t*>(data);
        packet->size = int(size);
        if (avcodec_send_packet(decoder, packet) < 0) return;
        while (avcodec_receive_frame(decoder, decoded) == 0) {
            for (int plane = 0; plane < 3; ++plane) {
                const int w = plane ? kWidth / 2 : kWidth, h = plane ? kHeight / 2 : kHeight;
                const uint8_t* src = source + (plane == 0 ? 0 : plane == 1 ? kLuma : kLuma * 5 / 4);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const int d =
                            int(decoded->data[plane][y * decoded->linesize[plane] + x]) - int(src[y * w + x]);
                        squared_error += double(d * d);
                    }
                samples += double(w) * h;
            }
        }
    }
    double psnr() const { return samples > 0 ? 10 * std::log10(255.0 * 255.0 * samples / squared_error) : 0; }
};

// The agent's software encoder (encode/video_encoder.cpp): VBV at the bitrate, an eighth of a second.
struct VbvEncoder {
    AVCodecContext* ctx = nullptr;
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;
    std::vector<uint8_t> out;

    bool open(int threads, int kbps) {
        ctx = qv::bench::open_bare_x264(
            {.width = kWidth, .height = kHeight, .fps = kFps, .kbps = kbps, .threads = threads});
        picture = av_frame_alloc();
        packet = av_packet_alloc();
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = kWidth;
        picture->height = kHeight;
        return ctx != nullptr && av_frame_get_buffer(picture, 32) == 0;
    }
    ~VbvEncoder() {
        avcodec_free_context(&ctx);
        av_frame_free(&picture);
        av_packet_free(&packet);
    }
    // The copy into the picture is outside the timed part, as the agent's conversion is.
    void load(const uint8_t* frame, int64_t pts) {
        av_frame_make_writable(picture);
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane ? kWidth / 2 : kWidth, h = plane ? kHeight / 2 : kHeight;
            const uint8_t* src = frame + (plane == 0 ? 0 : plane == 1 ? kLuma : kLuma * 5 / 4);
            for (int y = 0; y < h; ++y)
                std::memcpy(picture->data[plane] + y * picture->linesize[plane], src + y * w, w);
        }
        picture->pts = pts;
    }
    void encode() {
        out.clear();
        if (avcodec_send_frame(ctx, picture) < 0) return;
        while (avcodec_receive_packet(ctx, packet) == 0) {
            out.insert(out.end(), packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    }
};

// The agent's own constant-QP path (encode/x264_frame_qp.h): libx264's own API, a QP per picture
// from the frame-size controller (encode/frame_size_controller.h).
struct CqpEncoder {
    qv::X264FrameQp encoder;
    std::vector<uint8_t> picture = std::vector<uint8_t>(kFrameBytes);
    std::vector<uint8_t> out;
    int last_qp = 0;

    bool open(int threads, int kbps) {
        std::string why;
        return encoder.open({kWidth, kHeight, kFps, uint32_t(kbps), threads}, why);
    }
    void load(const uint8_t* frame, int64_t) { std::memcpy(picture.data(), frame, kFrameBytes); }
    void encode() {
        out.clear();
        const qv::X264FrameQp::Planes planes{
            {picture.data(), picture.data() + kLuma, picture.data() + kLuma * 5 / 4},
            {kWidth, kWidth / 2, kWidth / 2}};
        qv::X264FrameQp::Output coded;
        if (encoder.encode(planes, false, coded)) out.assign(coded.data.begin(), coded.data.end());
        last_qp = coded.qp;
    }
};

struct Options {
    int frames = 240, threads = 2, kbps = 15000;
};

bool parse(int argc, char** argv, Options& o, bool& help) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            help = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const int v = std::atoi(argv[++i]);
        if (a == "--frames" && v >= 60)
            o.frames = v;
        else if (a == "--threads" && v >= 1 && v <= 16)
            o.threads = v;
        else if (a == "--kbps" && v >= 1000)
            o.kbps = v;
        else
            return false;
    }
    return true;
}

void print(const char* name, const Tally& t, double target) {
    double sum = 0;
    for (double s : t.sizes) sum += s;
    const std::vector<double> steady(t.sizes.begin() + 1, t.sizes.end());  // the first is a key frame
    const double mean = sum / double(t.sizes.size());
    std::printf(
        "info  %-14s CPU %.2f ms a frame; mean %.0f B (%+.1f %% of the target %.0f B); frame-size p99 %.0f "
        "B, "
        "largest %.0f B (the first key frame aside); PSNR %.2f dB\n",
        name, t.cpu / double(t.sizes.size()), mean, 100.0 * (mean / target - 1), target,
        percentile(steady, 99), percentile(steady, 100), t.psnr());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool help = false;
    if (!parse(argc, argv, o, help)) {
        std::fprintf(stderr, "rate_control_bench: bad command line\n%s", kUsage);
        return 2;
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    av_log_set_level(AV_LOG_QUIET);
    const std::string command =
        "ffmpeg -loglevel error -nostdin -f lavfi -i "
        "'testsrc2=size=1920x1080:rate=60,noise=alls=12:allf=t' -frames:v " +
        std::to_string(o.frames) + " -pix_fmt yuv420p -f rawvideo -";
    FILE* source = popen(command.c_str(), "r");
    VbvEncoder vbv;
    CqpEncoder cqp;
    Tally vbv_tally, cqp_tally;
    if (!source || !vbv.open(o.threads, o.kbps) || !cqp.open(o.threads, o.kbps) || !vbv_tally.open() ||
        !cqp_tally.open()) {
        std::fprintf(stderr, "rate_control_bench: needs ffmpeg, libx264 through FFmpeg and libx264 itself\n");
        if (source) pclose(source);
        return 3;
    }
    const double target = double(o.kbps) * 1000.0 / 8.0 / kFps;
    std::printf(
        "rate_control_bench: %d frames of 1920x1080@60 testsrc2 with temporal noise, %d kbit/s, %d slice "
        "threads\n",
        o.frames, o.kbps, o.threads);
    std::vector<uint8_t> frame(kFrameBytes);
    int frames = 0;
    while (frames < o.frames && std::fread(frame.data(), 1, frame.size(), source) == frame.size()) {
        // Both encoders take each frame in turn, so that the machine's load hits them alike.
        vbv.load(frame.data(), frames);
        double started = cpu_ms();
        vbv.encode();
        vbv_tally.add(vbv.out.data(), vbv.out.size(), cpu_ms() - started, frame.data());
        cqp.load(frame.data(), frames);
        started = cpu_ms();
        cqp.encode();
        cqp_tally.add(cqp.out.data(), cqp.out.size(), cpu_ms() - started, frame.data());
        ++frames;
    }
    pclose(source);
    if (frames < 60) {
        std::fprintf(stderr, "rate_control_bench: ffmpeg gave %d frames\n", frames);
        return 3;
    }
    print("VBV", vbv_tally, target);
    print("constant QP", cqp_tally, target);
    auto p99 = [](const Tally& t) {
        return percentile(std::vector<double>(t.sizes.begin() + 1, t.sizes.end()), 99);
    };
    double cqp_sum = 0;
    for (double s : cqp_tally.sizes) cqp_sum += s;
    const double spikes = p99(cqp_tally) / p99(vbv_tally);
    const double mean_off = std::abs(cqp_sum / double(cqp_tally.sizes.size()) / target - 1) * 100;
    const double psnr_off = vbv_tally.psnr() - cqp_tally.psnr();
    const bool holds = spikes <= 1.2 && mean_off <= 3 && psnr_off <= 0.1;
    std::printf(
        "info  constant QP costs %.0f %% of VBV's CPU; its frame-size p99 is %.2f x VBV's (limit 1.2), its "
        "mean "
        "%.1f %% off the target (limit 3), its PSNR %.2f dB below (limit 0.1)\n",
        100.0 * cqp_tally.cpu / vbv_tally.cpu, spikes, mean_off, psnr_off);
    std::printf("rate_control_bench: constant QP %s\n", holds ? "holds the bitrate and the spikes as VBV does"
                                                              : "does not hold what VBV holds: VBV stays");
    return 0;
}

#include "encode/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sched.h>

#include <algorithm>
#include <span>
#include <utility>

#include "core/clock.h"
#include "core/log.h"
#include "encode/bgra_to_yuv.h"

namespace qv {

namespace {

constexpr const char* kVaapiRenderNode = "/dev/dri/renderD128";
constexpr int kVaapiPoolSize = 8;
constexpr int kPictureAlign = 32;
constexpr int kMaxX264SliceThreads = 4;
constexpr double kRateCheckShare = 0.9;  // of a frame's time, for the encoder

// What the samples are: the converter and the scaler both use the BT.601 matrix at limited
// range; the desktop's RGB is sRGB (BT.709 primaries, the sRGB curve). Unsignalled, players
// guess BT.709 for HD pictures and shift every colour.
void describe_colours(AVCodecContext* ctx) {
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->colorspace = AVCOL_SPC_SMPTE170M;
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_IEC61966_2_1;
}

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One plane of a picture, up to the end of the buffer that holds it; empty when the plane
// lies in none of the picture's buffers or runs bottom-up.
PlaneOut picture_plane(const AVFrame* picture, int plane) {
    const int stride = picture->linesize[plane];
    uint8_t* start = picture->data[plane];
    if (!start || stride <= 0) return {};
    for (const AVBufferRef* buffer : picture->buf) {
        if (!buffer || start < buffer->data || start >= buffer->data + buffer->size) continue;
        return {std::span<uint8_t>(start, size_t(buffer->data + buffer->size - start)), size_t(stride)};
    }
    return {};
}

// Same-size pictures skip the scaler: a plain 4:2:0 conversion costs a fraction of its time.
// False when the target is neither YUV420P nor NV12 (the caller scales instead).
bool convert_same_size(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, AVFrame* target) {
    const size_t stride = size_t(width) * 4;
    if (target->format == AV_PIX_FMT_YUV420P)
        return bgra_to_yuv420p(bgra, stride, width, height, picture_plane(target, 0), picture_plane(target, 1),
                               picture_plane(target, 2));
    if (target->format == AV_PIX_FMT_NV12)
        return bgra_to_nv12(bgra, stride, width, height, picture_plane(target, 0), picture_plane(target, 1));
    return false;
}

// Frees the dictionary however open_with leaves.
struct Dictionary {
    AVDictionary* dict = nullptr;
    ~Dictionary() { av_dict_free(&dict); }
    void set(const char* key, const char* value) { av_dict_set(&dict, key, value, 0); }
};

}  // namespace

int x264_slice_threads(int cores) { return std::clamp(cores, 1, kMaxX264SliceThreads); }

int available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
}

std::string encoder_label(std::string_view name) {
    if (contains(name, "nvenc")) return "NVENC";
    if (contains(name, "vaapi")) return "VA-API";
    if (name.substr(0, 3) == "lib") return "software (" + std::string(name.substr(3)) + ")";
    return std::string(name);
}

BitrateChange bitrate_change_for(std::string_view name) {
    if (name == "libx264") return BitrateChange::InPlace;
    if (contains(name, "nvenc")) return BitrateChange::InPlaceWithKeyFrame;
    return BitrateChange::Reopen;
}

namespace {

void log_bitrate_change(const char* name) {
    switch (bitrate_change_for(name)) {
        case BitrateChange::InPlace:
            QV_LOG_INFO("VideoEncoder: %s changes its bitrate in place, without a key frame", name);
            break;
        case BitrateChange::InPlaceWithKeyFrame:
            QV_LOG_INFO("VideoEncoder: %s changes its bitrate through the driver, each change with a key frame", name);
            break;
        case BitrateChange::Reopen:
            QV_LOG_INFO("VideoEncoder: %s cannot change its bitrate in place: each change re-creates it, with a key frame", name);
            break;
    }
}

// Bitrate and maximum rate at the target (constant bitrate), the rate-control buffer an eighth
// of a second.
void set_rate_fields(AVCodecContext* ctx, uint32_t kbps) {
    const int64_t bit_rate = int64_t(kbps) * 1000;
    ctx->bit_rate = bit_rate;
    ctx->rc_max_rate = bit_rate;
    ctx->rc_buffer_size = int(int64_t(kbps) * 125);
}

void log_threading(std::string_view name, int slice_threads, bool frame_qp) {
    if (name == "libx264")
        QV_LOG_INFO("VideoEncoder: libx264 with %d slice thread(s) (%d core(s) available), %s", slice_threads,
                    available_cores(),
                    frame_qp ? "a QP per picture from the frame-size controller (libx264's own API)"
                             : "x264's VBV rate control (through libavcodec)");
    else if (name == "libx265")
        QV_LOG_INFO("VideoEncoder: libx265 with its wavefront rows on its own thread pool, one frame thread");
}

}  // namespace

VideoEncoder::~VideoEncoder() { shutdown(); }

bool VideoEncoder::init(const EncoderSettings& settings) {
    shutdown();
    settings_ = settings;
    active_name_.clear();
    rate_pictures_ = 0;
    rate_samples_us_.clear();
    rate_samples_us_.reserve(kRateCheckPictures);
    rate_warned_ = false;
    units_out_ = 0;
    fell_back_ = false;
    encoder_failed_ = false;
    encode_failure_.clear();
    if (open_first_rung_from(0)) return true;
    QV_LOG_ERROR("VideoEncoder: no encoder available for codec %d", int(settings.codec));
    return false;
}

std::span<const EncoderLadderEntry> VideoEncoder::ladder() const {
    if (!seams_.ladder.empty()) return seams_.ladder;
    if (settings_.codec == uint32_t(VideoCodec::H264)) return kH264Ladder;
    if (settings_.codec == uint32_t(VideoCodec::HEVC)) return kHevcLadder;
    return {};
}

bool VideoEncoder::open_first_rung_from(size_t first) {
    const auto entries = ladder();
    for (size_t i = first; i < entries.size(); ++i) {
        const EncoderLadderEntry& entry = entries[i];
        if (settings_.backend != uint32_t(EncoderBackend::Auto) &&
            settings_.backend != uint32_t(entry.backend))
            continue;
        if (open_with(entry.name)) {
            active_name_ = entry.name;
            rung_ = i;
            QV_LOG_INFO("VideoEncoder: using %s (%s %ux%u @%ufps %ukbps)", entry.name,
                        settings_.codec == uint32_t(VideoCodec::HEVC) ? "hevc" : "h264", settings_.width,
                        settings_.height, settings_.fps, settings_.bitrate_kbps);
            log_threading(entry.name, slice_threads_, frame_qp());
            log_bitrate_change(entry.name);
            return true;
        }
        QV_LOG_WARN("VideoEncoder: %s unavailable — trying next backend", entry.name);
        shutdown();
    }
    return false;
}

bool VideoEncoder::fall_back_to_next_rung() {
    if (fell_back_ || !encoder_failed_ || units_out_ > 0 || active_name_.empty()) return false;
    fell_back_ = true;
    const std::string failed = active_name_;
    shutdown();
    active_name_.clear();
    if (!open_first_rung_from(rung_ + 1)) {
        QV_LOG_ERROR("VideoEncoder: %s failed its first pictures and no other encoder opens", failed.c_str());
        return false;
    }
    QV_LOG_WARN("VideoEncoder: %s opened but failed its first pictures — falling back to %s", failed.c_str(),
                active_name_.c_str());
    return true;
}

bool VideoEncoder::open_with(const std::string& name) {
    // A half-made context must not look open.
    if (open_codec(name)) return true;
    shutdown();
    return false;
}

bool VideoEncoder::open_codec(const std::string& name) {
    shutdown();
    pictures_in_ = 0;
    // Whatever stops the open below without a reason of its own.
    open_failure_ = {EncoderOpenFailure::Kind::SetUp, ""};
    if (name == "libx264" && settings_.rate_control == uint32_t(SoftwareRateControl::FrameQp) &&
        settings_.width != 0 && settings_.height != 0 && settings_.fps != 0)
        return open_x264_frame_qp();
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec) {
        QV_LOG_DEBUG("VideoEncoder: %s is not in this FFmpeg build", name.c_str());
        open_failure_ = {EncoderOpenFailure::Kind::NotInBuild, ""};
        return false;
    }
    if (settings_.width == 0 || settings_.height == 0 || settings_.fps == 0) {
        QV_LOG_DEBUG("VideoEncoder: %s needs a size and a frame rate (%ux%u @%u)", name.c_str(), settings_.width,
                     settings_.height, settings_.fps);
        return false;
    }
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return false;

    ctx_->width = int(settings_.width);
    ctx_->height = int(settings_.height);
    ctx_->time_base = AVRational{1, int(settings_.fps)};
    ctx_->framerate = AVRational{int(settings_.fps), 1};
    ctx_->max_b_frames = 0;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->gop_size = int(30 * settings_.fps);  // a periodic key frame every 30 s
    set_rate_fields(ctx_, settings_.bitrate_kbps);
    describe_colours(ctx_);

    Dictionary options;
    options.set("forced-idr", "1");
    const bool vaapi = contains(name, "vaapi");
    if (!vaapi) {
        ctx_->thread_count = 0;
        ctx_->thread_type = FF_THREAD_SLICE;
    }
    slice_threads_ = 0;
    if (name == "libx264") {
        // Slice threads keep one picture in, one out; a few of them beat the automatic count.
        slice_threads_ = x264_slice_threads(available_cores());
        ctx_->thread_count = slice_threads_;
    }
    if (contains(name, "nvenc")) {
        options.set("preset", "p1");
        options.set("tune", "ll");
        options.set("rc", "cbr");
        options.set("zerolatency", "1");
        ctx_->pix_fmt = AV_PIX_FMT_NV12;
    } else if (name == "libx264" || name == "libx265") {
        options.set("preset", "ultrafast");
        options.set("tune", "zerolatency");
        // With automatic threads x265 also picks several frame threads, which holds pictures
        // back (four here) despite the zero-latency tuning; one frame thread keeps one in, one
        // out. With its default open GOP x265 turns a forced IDR into a CRA. Its wavefront rows
        // on the automatic pool are the parallelism left within one picture: slices hold a
        // picture back too, and parallel mode and motion searches cost more than they give.
        if (name == "libx265") options.set("x265-params", "log-level=error:frame-threads=1:open-gop=0");
        ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    } else if (vaapi) {
        if (!open_vaapi_device()) {
            if (!hw_device_) open_failure_ = {EncoderOpenFailure::Kind::NoDevice, kVaapiRenderNode};
            return false;
        }
        options.set("rc_mode", "CBR");
        options.set("async_depth", "1");
    } else if (ctx_->pix_fmt == AV_PIX_FMT_NONE) {
        ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    }

    const int opened = avcodec_open2(ctx_, codec, &options.dict);
    if (opened < 0) {
        QV_LOG_DEBUG("VideoEncoder: avcodec_open2(%s) failed: %s", name.c_str(), av_error_text(opened).c_str());
        open_failure_ = {EncoderOpenFailure::Kind::Refused, av_error_text(opened)};
        return false;
    }
    if (!allocate_pictures()) return false;
    open_failure_ = {};
    return true;
}

bool VideoEncoder::open_x264_frame_qp() {
    // The same slice threads as through libavcodec: one picture in, one out.
    slice_threads_ = x264_slice_threads(available_cores());
    x264_ = std::make_unique<X264FrameQp>();
    std::string why;
    if (!x264_->open(
            {settings_.width, settings_.height, settings_.fps, settings_.bitrate_kbps, slice_threads_},
            why)) {
        QV_LOG_DEBUG("VideoEncoder: libx264 did not open: %s", why.c_str());
        open_failure_ = {EncoderOpenFailure::Kind::Refused, why};
        return false;
    }
    if (!allocate_pictures()) return false;
    open_failure_ = {};
    return true;
}

bool VideoEncoder::open_vaapi_device() {
    if (av_hwdevice_ctx_create(&hw_device_, AV_HWDEVICE_TYPE_VAAPI, kVaapiRenderNode, nullptr, 0) < 0 &&
        av_hwdevice_ctx_create(&hw_device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) {
        QV_LOG_DEBUG("VideoEncoder: no VAAPI device (/dev/dri missing?)");
        return false;
    }
    hw_frames_ = av_hwframe_ctx_alloc(hw_device_);
    if (!hw_frames_) return false;
    auto* pool = reinterpret_cast<AVHWFramesContext*>(hw_frames_->data);
    pool->format = AV_PIX_FMT_VAAPI;
    pool->sw_format = AV_PIX_FMT_NV12;
    pool->width = int(settings_.width);
    pool->height = int(settings_.height);
    pool->initial_pool_size = kVaapiPoolSize;
    if (av_hwframe_ctx_init(hw_frames_) < 0) return false;
    ctx_->hw_frames_ctx = av_buffer_ref(hw_frames_);
    if (!ctx_->hw_frames_ctx) return false;
    ctx_->pix_fmt = AV_PIX_FMT_VAAPI;
    hardware_ = true;
    return true;
}

bool VideoEncoder::allocate_pictures() {
    packet_ = av_packet_alloc();
    source_ = av_frame_alloc();
    if (!packet_ || !source_) return false;
    sws_dst_format_ = hardware_ ? AV_PIX_FMT_NV12 : ctx_ ? ctx_->pix_fmt : AV_PIX_FMT_YUV420P;
    auto make_picture = [this](AVFrame*& picture) {
        picture = av_frame_alloc();
        if (!picture) return false;
        picture->format = sws_dst_format_;
        picture->width = int(settings_.width);
        picture->height = int(settings_.height);
        return av_frame_get_buffer(picture, kPictureAlign) >= 0;
    };
    if (hardware_) {
        if (!make_picture(sw_frame_)) return false;
        hw_frame_ = av_frame_alloc();
        if (!hw_frame_ || av_hwframe_get_buffer(hw_frames_, hw_frame_, 0) < 0) return false;
    } else if (!make_picture(input_)) {
        return false;
    }
    return true;
}

bool VideoEncoder::ensure_input_ready(uint32_t src_width, uint32_t src_height) {
    if (!is_open()) return false;
    if (sws_ && src_width == sws_src_width_ && src_height == sws_src_height_) return true;
    sws_freeContext(sws_);
    sws_src_width_ = 0;
    sws_src_height_ = 0;
    const auto dst_format = static_cast<AVPixelFormat>(sws_dst_format_);
    // Sliced over all cores: a single-threaded 1080p conversion costs about as much as the
    // ultrafast encode itself.
    sws_ = sws_alloc_context();
    const bool configured =
        sws_ && av_opt_set_int(sws_, "srcw", src_width, 0) >= 0 && av_opt_set_int(sws_, "srch", src_height, 0) >= 0 &&
        av_opt_set_int(sws_, "src_format", AV_PIX_FMT_BGRA, 0) >= 0 &&
        av_opt_set_int(sws_, "dstw", settings_.width, 0) >= 0 && av_opt_set_int(sws_, "dsth", settings_.height, 0) >= 0 &&
        av_opt_set_int(sws_, "dst_format", dst_format, 0) >= 0 &&
        av_opt_set_int(sws_, "sws_flags", SWS_FAST_BILINEAR, 0) >= 0 && av_opt_set_int(sws_, "threads", 0, 0) >= 0 &&
        sws_init_context(sws_, nullptr, nullptr) >= 0;
    // The matrix the bitstream signals (describe_colours), whatever the scaler's default.
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    if (configured) sws_setColorspaceDetails(sws_, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
    if (!configured) {
        sws_freeContext(sws_);
        sws_ = nullptr;
        QV_LOG_ERROR("VideoEncoder: sws_getContext %ux%u→%ux%u failed", src_width, src_height, settings_.width,
                     settings_.height);
        return false;
    }
    sws_src_width_ = src_width;
    sws_src_height_ = src_height;
    const char* format_name = av_get_pix_fmt_name(dst_format);
    QV_LOG_INFO("VideoEncoder: swscale BGRA %ux%u → %s %ux%u", src_width, src_height,
                format_name ? format_name : "?", settings_.width, settings_.height);
    return true;
}

bool VideoEncoder::fill_picture(std::span<const uint8_t> bgra, uint32_t width, uint32_t height,
                                AVFrame*& to_send) {
    AVFrame* target = hardware_ ? sw_frame_ : input_;
    // The encoder may still hold the previous picture; this copies only in that case.
    if (av_frame_make_writable(target) < 0) {
        QV_LOG_ERROR("VideoEncoder: cannot get a writable picture");
        return false;
    }
    // The scaler (and its threads) only for a capture of another size than the stream's.
    const bool same_size = width == settings_.width && height == settings_.height;
    if (!(same_size && convert_same_size(bgra, width, height, target)) &&
        !(ensure_input_ready(width, height) && scale(bgra, width, height, target)))
        return false;
    if (!hardware_) {
        to_send = target;
        return true;
    }
    av_frame_unref(hw_frame_);
    int r = av_hwframe_get_buffer(hw_frames_, hw_frame_, 0);
    if (r >= 0) r = av_hwframe_transfer_data(hw_frame_, sw_frame_, 0);
    if (r < 0) {
        QV_LOG_ERROR("VideoEncoder: VAAPI upload failed: %s", av_error_text(r).c_str());
        encoder_failed_ = true;  // the device, not the picture
        encode_failure_ = "VAAPI upload: " + av_error_text(r);
        return false;
    }
    to_send = hw_frame_;
    return true;
}

bool VideoEncoder::scale(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, AVFrame* target) {
    // The caller's bytes, lent to the scaler without a copy.
    AVBufferRef* borrowed = av_buffer_create(const_cast<uint8_t*>(bgra.data()), bgra.size(),
                                             [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!borrowed) return false;
    source_->buf[0] = borrowed;
    source_->data[0] = const_cast<uint8_t*>(bgra.data());
    source_->linesize[0] = int(width * 4);
    source_->width = int(width);
    source_->height = int(height);
    source_->format = AV_PIX_FMT_BGRA;
    const int scaled = sws_scale_frame(sws_, target, source_);
    av_frame_unref(source_);
    if (scaled < 0) {
        QV_LOG_ERROR("VideoEncoder: swscale %ux%u failed: %s", width, height, av_error_text(scaled).c_str());
        return false;
    }
    return true;
}

bool VideoEncoder::encode_bgra(std::span<const uint8_t> bgra, uint32_t width, uint32_t height,
                               uint64_t capture_timestamp, EncodedFrame& out) {
    take_reopened();
    encoder_failed_ = false;
    if (!is_open() || bgra.empty() || width == 0 || height == 0) return false;
    if (bgra.size() / 4 / width < height) {
        QV_LOG_ERROR("VideoEncoder: picture %ux%u needs %llu bytes, got %zu", width, height,
                     static_cast<unsigned long long>(uint64_t(width) * height * 4), bgra.size());
        return false;
    }
    if (!queue_.empty()) {
        timing_ = {};
        EncodedFrame& oldest = queue_.front();
        out.data.swap(oldest.data);
        out.keyframe = oldest.keyframe;
        out.capture_timestamp = oldest.capture_timestamp;
        out.encode_timestamp = uint64_t(monotonic_us());
        out.width = settings_.width;
        out.height = settings_.height;
        queue_.pop_front();
        ++units_out_;
        return true;
    }

    const int64_t started_us = monotonic_us();
    AVFrame* picture = nullptr;
    if (!fill_picture(bgra, width, height, picture)) return false;
    const int64_t converted_us = monotonic_us();
    const bool encoded = x264_ ? encode_with_x264(picture, capture_timestamp, out)
                               : send_picture(picture) && drain(capture_timestamp, out);
    if (!encoded) {
        encoder_failed_ = true;
        return false;
    }
    if (!out.data.empty()) ++units_out_;
    const int64_t encoded_us = monotonic_us();
    timing_.convert_us = converted_us - started_us;
    timing_.encode_us = encoded_us - converted_us;
    check_rate(encoded_us - started_us);
    out.capture_timestamp = capture_timestamp;
    out.encode_timestamp = uint64_t(encoded_us);
    out.width = settings_.width;
    out.height = settings_.height;
    return true;
}

bool VideoEncoder::send_picture(AVFrame* picture) {
    picture->pts = int64_t(pts_++);
    const bool idr = force_idr.exchange(false);
    if (idr) {
        picture->pict_type = AV_PICTURE_TYPE_I;
        QV_LOG_DEBUG("VideoEncoder: forcing IDR");
    } else {
        picture->pict_type = AV_PICTURE_TYPE_NONE;
    }
    const int fault = seams_.picture_fault ? seams_.picture_fault({rung_, active_name_, pictures_in_}) : 0;
    ++pictures_in_;
    const int sent = fault < 0 ? fault : avcodec_send_frame(ctx_, picture);
    if (sent < 0) {
        if (idr) force_idr.store(true);  // the request still stands for the next picture
        QV_LOG_ERROR("VideoEncoder: avcodec_send_frame failed: %s", av_error_text(sent).c_str());
        encode_failure_ = av_error_text(sent);
        return false;
    }
    return true;
}

bool VideoEncoder::encode_with_x264(AVFrame* picture, uint64_t capture_timestamp, EncodedFrame& out) {
    const bool idr = force_idr.exchange(false);
    const int fault = seams_.picture_fault ? seams_.picture_fault({rung_, active_name_, pictures_in_}) : 0;
    ++pictures_in_;
    const X264FrameQp::Planes planes{{picture->data[0], picture->data[1], picture->data[2]},
                                     {picture->linesize[0], picture->linesize[1], picture->linesize[2]}};
    X264FrameQp::Output coded;
    if (fault < 0 || !x264_->encode(planes, idr, coded)) {
        if (idr) force_idr.store(true);  // the request still stands for the next picture
        encode_failure_ = fault < 0 ? av_error_text(fault) : "x264_encoder_encode failed";
        QV_LOG_ERROR("VideoEncoder: libx264 failed a picture: %s", encode_failure_.c_str());
        return false;
    }
    if (!coded.data.empty()) accept_packet(coded.data, coded.keyframe, true, capture_timestamp, out);
    return true;
}

bool VideoEncoder::drain(uint64_t capture_timestamp, EncodedFrame& out) {
    bool first = true;
    while (true) {
        const int r = avcodec_receive_packet(ctx_, packet_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            QV_LOG_ERROR("VideoEncoder: avcodec_receive_packet failed: %s", av_error_text(r).c_str());
            encode_failure_ = av_error_text(r);
            return false;
        }
        accept_packet(std::span<const uint8_t>(packet_->data, size_t(packet_->size)),
                      (packet_->flags & AV_PKT_FLAG_KEY) != 0, first, capture_timestamp, out);
        first = false;
        av_packet_unref(packet_);
    }
}

void VideoEncoder::accept_packet(std::span<const uint8_t> data, bool keyframe, bool first,
                                 uint64_t capture_timestamp, EncodedFrame& out) {
    if (first) {
        out.data.assign(data.begin(), data.end());
        out.keyframe = keyframe;
        return;
    }
    if (queue_.size() >= kMaxQueued) {
        force_idr.store(true);
        QV_LOG_WARN("VideoEncoder: output backlog full — dropped a frame, forcing an IDR");
        return;
    }
    EncodedFrame& queued = queue_.emplace_back();
    queued.data.assign(data.begin(), data.end());
    queued.keyframe = keyframe;
    queued.capture_timestamp = capture_timestamp;
}

bool VideoEncoder::change_bitrate_soon(uint32_t kbps) {
    if (!is_open()) return false;
    if (bitrate_change() != BitrateChange::Reopen) return reconfigure_bitrate(kbps);
    if (reopen_) {
        wanted_kbps_ = kbps;
        return true;
    }
    if (kbps == settings_.bitrate_kbps) return true;
    start_reopen(kbps);
    return true;
}

void VideoEncoder::start_reopen(uint32_t kbps) {
    QV_LOG_INFO("VideoEncoder: reconfigure bitrate → %ukbps (a new %s opens beside the running one)", kbps,
                active_name_.c_str());
    reopen_ = std::make_unique<Reopen>();
    reopen_->next = std::make_unique<VideoEncoder>();
    reopen_->next->settings_ = settings_;
    reopen_->next->settings_.bitrate_kbps = kbps;
    reopen_->next->active_name_ = active_name_;
    Reopen* r = reopen_.get();
    r->thread = std::thread([r] {
        r->opened = r->next->open_with(r->next->active_name_);
        r->done.store(true, std::memory_order_release);
    });
}

void VideoEncoder::take_reopened() {
    if (!reopen_ || !reopen_->done.load(std::memory_order_acquire)) return;
    reopen_->thread.join();
    if (reopen_->opened) {
        swap_codec(*reopen_->next);
        force_idr.store(true);  // a new encoder's references start here
        QV_LOG_DEBUG("VideoEncoder: %s at %ukbps took over", active_name_.c_str(), settings_.bitrate_kbps);
    } else {
        QV_LOG_WARN("VideoEncoder: %s did not open at %ukbps — keeping %ukbps", active_name_.c_str(),
                    reopen_->next->settings_.bitrate_kbps, settings_.bitrate_kbps);
    }
    retire(std::move(reopen_->next));  // the old encoder, now in `next`
    reopen_.reset();
    const uint32_t wanted = std::exchange(wanted_kbps_, 0);
    if (wanted != 0 && wanted != settings_.bitrate_kbps) start_reopen(wanted);
}

void VideoEncoder::swap_codec(VideoEncoder& other) {
    std::swap(settings_, other.settings_);
    std::swap(ctx_, other.ctx_);
    std::swap(x264_, other.x264_);
    std::swap(sws_, other.sws_);
    std::swap(sws_src_width_, other.sws_src_width_);
    std::swap(sws_src_height_, other.sws_src_height_);
    std::swap(sws_dst_format_, other.sws_dst_format_);
    std::swap(input_, other.input_);
    std::swap(sw_frame_, other.sw_frame_);
    std::swap(hw_frame_, other.hw_frame_);
    std::swap(source_, other.source_);
    std::swap(packet_, other.packet_);
    std::swap(hw_device_, other.hw_device_);
    std::swap(hw_frames_, other.hw_frames_);
    std::swap(hardware_, other.hardware_);
    std::swap(pts_, other.pts_);
    std::swap(slice_threads_, other.slice_threads_);
}

void VideoEncoder::retire(std::unique_ptr<VideoEncoder> old) {
    if (retiring_.joinable()) retiring_.join();
    retiring_ = std::thread([gone = std::move(old)]() mutable { gone.reset(); });
}

void VideoEncoder::stop_reopen() {
    if (reopen_) {
        reopen_->thread.join();
        reopen_.reset();
    }
    wanted_kbps_ = 0;
    if (retiring_.joinable()) retiring_.join();
}

bool VideoEncoder::reconfigure_bitrate(uint32_t kbps) {
    if (!is_open()) return false;
    if (kbps == settings_.bitrate_kbps) return true;
    settings_.bitrate_kbps = kbps;
    if (bitrate_change() != BitrateChange::Reopen) {
        // Read by the backend before the next picture; the stream goes on as it is.
        if (x264_)
            x264_->set_bitrate(kbps);
        else
            set_rate_fields(ctx_, kbps);
        QV_LOG_DEBUG("VideoEncoder: bitrate → %ukbps in place (%s)", kbps, active_name_.c_str());
        return true;
    }
    QV_LOG_INFO("VideoEncoder: reconfigure bitrate → %ukbps (re-init %s)", kbps, active_name_.c_str());
    shutdown();
    if (!open_with(active_name_)) return false;
    force_idr.store(true);
    return true;
}

void VideoEncoder::check_rate(int64_t picture_us) {
    if (rate_warned_ || settings_.fps == 0) return;
    if (++rate_pictures_ <= kRateCheckWarmup) return;  // the first key frame and a cold start
    rate_samples_us_.push_back(picture_us);
    if (rate_samples_us_.size() < kRateCheckPictures) return;
    auto middle = rate_samples_us_.begin() + std::ptrdiff_t(rate_samples_us_.size() / 2);
    std::nth_element(rate_samples_us_.begin(), middle, rate_samples_us_.end());
    const double median_ms = double(*middle) / 1000.0;
    const double frame_ms = 1000.0 / double(settings_.fps);
    rate_warned_ = true;
    rate_samples_us_ = {};
    // Capture, sealing and the loop need the rest of a frame's time.
    if (median_ms <= kRateCheckShare * frame_ms) return;
    if (active_name_ == "libx265")
        QV_LOG_WARN(
            "VideoEncoder: %s needs %.1f ms a picture, too much of the %.1f ms of a frame at %u fps — the stream runs slower than asked; software H.264 holds the rate",
            active_name_.c_str(), median_ms, frame_ms, settings_.fps);
    else
        QV_LOG_WARN(
            "VideoEncoder: %s needs %.1f ms a picture, too much of the %.1f ms of a frame at %u fps — the stream runs slower than asked",
            active_name_.c_str(), median_ms, frame_ms, settings_.fps);
}

int64_t VideoEncoder::bit_rate() const {
    if (x264_) return int64_t(x264_->bitrate_kbps()) * 1000;
    return ctx_ ? ctx_->bit_rate : 0;
}

void VideoEncoder::shutdown() {
    stop_reopen();
    queue_.clear();
    avcodec_free_context(&ctx_);
    x264_.reset();
    sws_freeContext(sws_);
    sws_ = nullptr;
    av_frame_free(&input_);
    av_frame_free(&sw_frame_);
    av_frame_free(&hw_frame_);
    av_frame_free(&source_);
    av_packet_free(&packet_);
    av_buffer_unref(&hw_frames_);
    av_buffer_unref(&hw_device_);
    hardware_ = false;
    sws_src_width_ = 0;
    sws_src_height_ = 0;
    sws_dst_format_ = -1;
    pts_ = 0;
    timing_ = {};
}

}  // namespace qv

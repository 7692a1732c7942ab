#pragma once
// BGRA desktop pictures to H.264/HEVC access units through libavcodec, tuned for the lowest
// delay (no B-frames, CBR, one picture in, one packet out). A ladder of backends is tried in
// order (NVENC, VAAPI, software) and the first that opens is kept. The software H.264 rung runs
// libx264 through its own API with a QP per picture from the frame-size controller, or (with
// SoftwareRateControl::Vbv) through libavcodec with x264's VBV.
//
// Session use, all from the frame-loop thread:
//   VideoEncoder enc;
//   if (!enc.init(settings)) ...;            // logs the backend in use
//   enc.backend_label();                     // "NVENC", "VA-API", "software (x265)" for the Board
//   out.data.clear(); enc.encode_bgra(frame.data, frame.width, frame.height, frame.timestamp, out);
//   enc.force_idr = true;                    // next picture is an IDR
//   enc.reconfigure_bitrate(kbps);           // in place where the backend can (bitrate_change())
//   enc.shutdown();
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "encode/encoded_frame.h"
#include "encode/encoder_choice.h"
#include "encode/x264_frame_qp.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;
struct SwsContext;

namespace qv {

// Seven u32 fields in this order.
struct EncoderSettings {
    uint32_t codec = 0;    // 0 = H.264, 1 = HEVC (VideoCodec)
    uint32_t backend = 0;  // 0 = auto (whole ladder), 1 = NVENC, 2 = VAAPI, 3 = software: libx264 or libx265
    uint32_t width = 0;    // encode size
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t bitrate_kbps = 0;
    uint32_t rate_control = 0;  // SoftwareRateControl, for libx264 only
};

struct EncoderLadderEntry {
    const char* name;
    EncoderBackend backend;
};
inline constexpr EncoderLadderEntry kH264Ladder[] = {{"h264_nvenc", EncoderBackend::Nvenc},
                                                     {"h264_vaapi", EncoderBackend::Vaapi},
                                                     {"libx264", EncoderBackend::Software}};
inline constexpr EncoderLadderEntry kHevcLadder[] = {{"hevc_nvenc", EncoderBackend::Nvenc},
                                                     {"hevc_vaapi", EncoderBackend::Vaapi},
                                                     {"libx265", EncoderBackend::Software}};

// How a backend takes a new bitrate between two pictures. libavcodec's libx264 reads the
// context's rates before every picture and hands them to x264's own reconfiguration; its NVENC
// passes them to the driver's reconfiguration, which FFmpeg starts with an IDR; libx265 (FFmpeg
// 5.1) and VAAPI read them only when opened, so a change there re-creates the encoder.
enum class BitrateChange { InPlace, InPlaceWithKeyFrame, Reopen };
BitrateChange bitrate_change_for(std::string_view encoder_name);

// None of the ladder's encoders is driven with reference-frame invalidation: the session's
// backend gate passes this to the feedback policy, so valid invalidation requests get key frames.
inline constexpr bool kEncoderInvalidatesReferences = false;

// The Board's name for an encoder: "NVENC", "VA-API", "software (x264)" for "libx264" and
// "software (x265)" for "libx265", else the name itself.
std::string encoder_label(std::string_view encoder_name);

// libx264's slice threads for a process that may run on `cores` cores: one per core, at most
// four. Each slice thread takes one slice of every picture, so a picture waits for its slowest
// slice. Measured on 1080p desktop video: more than four add CPU and lose time as soon as a
// game competes for the cores, and the automatic count (1.5 per core) is the worst case of
// that; on two cores, four threads take 8% less time a picture than two but 3-4% more CPU,
// which the game on those cores pays for.
int x264_slice_threads(int cores);
// The cores this process may run on (its affinity mask; taskset honoured), at least 1.
int available_cores();

// Why the last open_with (or the ladder's last rung) did not open.
struct EncoderOpenFailure {
    enum class Kind : uint8_t {
        None,        // it opened
        NotInBuild,  // this FFmpeg has no such encoder
        NoDevice,    // the hardware device cannot be opened; detail: its path
        Refused,     // the codec refused to open; detail: FFmpeg's error text
        SetUp,       // a context, pool or picture could not be made
    };
    Kind kind = Kind::None;
    std::string detail;
};

// What a test puts where this machine lacks the real thing: the ladder to try, and a fault in
// the codec's intake of pictures (a hardware encoder that opens, then refuses what it is given).
struct EncoderSeams {
    std::vector<EncoderLadderEntry> ladder;  // empty: the codec's own ladder
    struct Picture {
        size_t rung;               // index in the ladder
        std::string_view encoder;  // FFmpeg's name
        uint64_t number;           // pictures given to this opened encoder before this one
    };
    // An FFmpeg error code fails that picture as the codec would; 0 lets the codec take it.
    std::function<int(const Picture&)> picture_fault;
};

// Wall time of the last encode_bgra call, in microseconds.
struct EncodeTiming {
    int64_t convert_us = 0;  // BGRA to the encoder's format (and scaling, upload)
    int64_t encode_us = 0;   // the codec: picture in, packets out
};

class VideoEncoder {
public:
    static constexpr size_t kMaxQueued = 8;

    VideoEncoder() = default;
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Tries the ladder (only the entries of settings.backend, or all for 0); false with an
    // ERROR line when nothing opens.
    bool init(const EncoderSettings& settings);
    // Before init, for tests only.
    void set_seams(EncoderSeams seams) { seams_ = std::move(seams); }
    // The encoder failed a picture (the codec or its device, not the picture's size) before any
    // access unit came out since init, as a hardware encoder that opens but cannot encode does:
    // the next rung of the ladder that opens takes over, with a WARN. Once per init; false
    // (and closed) when it was used already, the failure was another one, or no rung is left.
    bool fall_back_to_next_rung();
    // Opens one encoder by FFmpeg name with the settings already stored (closed again on
    // failure). Silent except DEBUG.
    bool open_with(const std::string& name);
    // Keeps the scaler while the source size is unchanged, else rebuilds it (INFO line).
    bool ensure_input_ready(uint32_t src_width, uint32_t src_height);
    // Converts, scales and encodes one picture (stride = width * 4; bgra must hold at least
    // width * height * 4 bytes). The caller clears out.data first; true with empty data means
    // nothing came out this time. A queued extra packet is handed out instead of encoding.
    bool encode_bgra(std::span<const uint8_t> bgra, uint32_t width, uint32_t height,
                     uint64_t capture_timestamp, EncodedFrame& out);
    // The new bitrate from the next picture on: in place where the backend can (no key frame
    // for libx264), else by re-opening the encoder, whose next output is then a key frame.
    // False (and closed) when a re-open fails.
    bool reconfigure_bitrate(uint32_t kbps);
    // The same without ever holding up the caller: in place where the backend can; else a new
    // encoder opens at the new bitrate on a helper thread while this one goes on encoding, and
    // takes over at the first picture after it is ready (its first output a key frame). A later
    // call while one opens is taken once it is done. False only when closed.
    bool change_bitrate_soon(uint32_t kbps);
    // A re-open for change_bitrate_soon is still under way.
    bool bitrate_change_pending() const { return reopen_ != nullptr; }
    BitrateChange bitrate_change() const { return bitrate_change_for(active_name_); }
    // Frees everything; safe to call repeatedly.
    void shutdown();

    // Store true to make the next encoded picture a key frame; consumed by one exchange.
    std::atomic<bool> force_idr{false};

    const std::string& encoder_name() const { return active_name_; }
    size_t rung() const { return rung_; }  // the open encoder's index in the ladder
    std::string backend_label() const { return encoder_label(active_name_); }
    const EncoderSettings& settings() const { return settings_; }
    bool is_open() const { return ctx_ != nullptr || x264_ != nullptr; }
    // libx264 through its own API, a QP per picture (SoftwareRateControl::FrameQp).
    bool frame_qp() const { return x264_ != nullptr; }
    // The bitrate the open codec context runs at (bit/s), 0 when closed.
    int64_t bit_rate() const;
    size_t queued_frames() const { return queue_.size(); }
    // Libx264's slice threads, 0 for the others (their own or automatic threading).
    int slice_threads() const { return slice_threads_; }
    const EncodeTiming& last_timing() const { return timing_; }
    const EncoderOpenFailure& open_failure() const { return open_failure_; }
    // FFmpeg's words for the last picture the codec or its device failed; "" when none did.
    const std::string& encode_failure() const { return encode_failure_; }
    // The rate check: once, over kRateCheckPictures pictures after kRateCheckWarmup, it warns
    // when the median picture takes more than 90% of a frame's time.
    static constexpr size_t kRateCheckWarmup = 10;
    static constexpr size_t kRateCheckPictures = 120;

    // One packet from the codec: the first of a call goes to `out`, later ones wait in the
    // queue (at most kMaxQueued; beyond that the packet is shed and an IDR forced).
    // Public so tests can feed the bursts that the low-delay encoders never produce here.
    void accept_packet(std::span<const uint8_t> data, bool keyframe, bool first,
                       uint64_t capture_timestamp, EncodedFrame& out);

private:
    std::span<const EncoderLadderEntry> ladder() const;
    // The first rung from `first` on that settings_.backend allows and that opens.
    bool open_first_rung_from(size_t first);
    bool open_codec(const std::string& name);
    bool open_x264_frame_qp();
    bool send_picture(AVFrame* picture);
    bool encode_with_x264(AVFrame* picture, uint64_t capture_timestamp, EncodedFrame& out);
    bool open_vaapi_device();
    bool allocate_pictures();
    // A capture of the encode size is converted directly; any other goes through the scaler.
    bool fill_picture(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, AVFrame*& to_send);
    bool scale(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, AVFrame* target);
    bool drain(uint64_t capture_timestamp, EncodedFrame& out);
    void check_rate(int64_t picture_us);
    void start_reopen(uint32_t kbps);
    // Before a picture: a re-open that is done takes over (or, failed, is dropped).
    void take_reopened();
    void swap_codec(VideoEncoder& other);
    void stop_reopen();
    void retire(std::unique_ptr<VideoEncoder> old);

    // A re-open on its helper thread: `next` is that thread's until `done`.
    struct Reopen {
        std::unique_ptr<VideoEncoder> next;
        std::atomic<bool> done{false};
        bool opened = false;
        std::thread thread;
    };
    std::unique_ptr<Reopen> reopen_;
    std::thread retiring_;  // frees the encoder a re-open replaced, away from the caller
    uint32_t wanted_kbps_ = 0;  // asked for while a re-open was under way; 0: nothing more

    EncoderSettings settings_{};
    EncoderSeams seams_;
    std::string active_name_;
    size_t rung_ = 0;
    uint64_t pictures_in_ = 0;     // given to the codec since it opened
    uint64_t units_out_ = 0;       // access units handed out since init
    bool encoder_failed_ = false;  // the last encode_bgra failed in the codec or its device
    bool fell_back_ = false;
    AVCodecContext* ctx_ = nullptr;
    std::unique_ptr<X264FrameQp> x264_;  // instead of ctx_ for libx264 at a QP per picture
    SwsContext* sws_ = nullptr;
    uint32_t sws_src_width_ = 0;
    uint32_t sws_src_height_ = 0;
    int sws_dst_format_ = -1;  // AVPixelFormat
    AVFrame* input_ = nullptr;     // scaler target (software backends)
    AVFrame* sw_frame_ = nullptr;  // VAAPI: NV12 scaler target
    AVFrame* hw_frame_ = nullptr;  // VAAPI: surface from the pool
    AVFrame* source_ = nullptr;    // lends the caller's BGRA bytes to the scaler
    AVPacket* packet_ = nullptr;
    AVBufferRef* hw_device_ = nullptr;
    AVBufferRef* hw_frames_ = nullptr;
    bool hardware_ = false;
    uint64_t pts_ = 0;
    std::deque<EncodedFrame> queue_;
    int slice_threads_ = 0;
    EncodeTiming timing_;
    EncoderOpenFailure open_failure_;
    std::string encode_failure_;
    // Survive a bitrate re-open, so the warning stays one per session.
    size_t rate_pictures_ = 0;
    std::vector<int64_t> rate_samples_us_;
    bool rate_warned_ = false;
};

}  // namespace qv

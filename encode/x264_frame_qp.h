#pragma once
// libx264 through its own API in constant-QP mode, each picture at the QP the frame-size
// controller chose: libavcodec passes no per-picture QP. Without VBV x264 skips its second
// thread pool, which analyses a half-size copy of every picture for the rate control (a third
// of the encoder's CPU on a 1080p desktop at ultrafast).
//
// From the frame-loop thread only, as VideoEncoder is.
#include <cstdint>
#include <span>
#include <string>

#include "encode/frame_size_controller.h"

struct x264_t;

namespace qv {

class X264FrameQp {
public:
    struct Setup {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t fps = 0;
        uint32_t bitrate_kbps = 0;
        int slice_threads = 1;
    };
    // The planes of a YUV 4:2:0 picture, as libavcodec lays them out.
    struct Planes {
        uint8_t* data[3];
        int stride[3];
    };
    struct Output {
        std::span<const uint8_t> data;  // x264's own buffer, valid until the next encode
        bool keyframe = false;
        int qp = 0;
    };

    X264FrameQp() : controller_(0) {}
    ~X264FrameQp() { close(); }
    X264FrameQp(const X264FrameQp&) = delete;
    X264FrameQp& operator=(const X264FrameQp&) = delete;

    // False with x264's reason in `why`.
    bool open(const Setup& setup, std::string& why);
    void close();
    bool is_open() const { return encoder_ != nullptr; }

    // One picture in, one access unit out (empty when x264 kept it back, which zero-latency
    // tuning never does). False when x264 failed it.
    bool encode(const Planes& picture, bool idr, Output& out);
    // From the next picture on; the stream goes on without a key frame.
    void set_bitrate(uint32_t kbps);
    uint32_t bitrate_kbps() const { return bitrate_kbps_; }

private:
    x264_t* encoder_ = nullptr;
    FrameSizeController controller_;
    uint32_t bitrate_kbps_ = 0;
    uint32_t fps_ = 0;
    int64_t pts_ = 0;
};

}  // namespace qv

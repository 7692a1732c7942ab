#include "encode/x264_frame_qp.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <x264.h>
}

#include "core/log.h"

namespace qv {

namespace {

double frame_target_bytes(uint32_t kbps, uint32_t fps) { return double(kbps) * 1000.0 / 8.0 / double(fps); }

void log_from_x264(void*, int level, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (level <= X264_LOG_ERROR)
        QV_LOG_ERROR("VideoEncoder: x264: %s", text);
    else
        QV_LOG_WARN("VideoEncoder: x264: %s", text);
}

// What libavcodec sets for the agent on the VBV path (encode/video_encoder.cpp), but the rate.
bool fill_parameters(const X264FrameQp::Setup& setup, x264_param_t& p) {
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return false;
    p.i_width = int(setup.width);
    p.i_height = int(setup.height);
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = setup.fps;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = setup.fps;
    p.i_threads = setup.slice_threads;
    p.b_sliced_threads = 1;
    p.i_keyint_max = int(30 * setup.fps);  // a periodic key frame every 30 s
    p.i_bframe = 0;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    // The converter's samples: BT.601 matrix, limited range, sRGB primaries and curve.
    p.vui.b_fullrange = 0;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 13;  // IEC 61966-2-1
    p.vui.i_colmatrix = 6;  // SMPTE 170M
    p.rc.i_rc_method = X264_RC_CQP;
    // x264 keeps a forced QP within the range its I/P/B constants span, and the factors stop at
    // 10 (20 QPs): this centre makes that range the controller's.
    p.rc.i_qp_constant = (FrameSizeController::kMinQp + FrameSizeController::kMaxQp) / 2;
    p.rc.f_ip_factor = 10;
    p.rc.f_pb_factor = 10;
    p.i_log_level = X264_LOG_WARNING;
    p.pf_log = log_from_x264;
    return true;
}

}  // namespace

bool X264FrameQp::open(const Setup& setup, std::string& why) {
    close();
    x264_param_t p;
    if (setup.fps == 0 || !fill_parameters(setup, p)) {
        why = "no ultrafast preset";
        return false;
    }
    encoder_ = x264_encoder_open(&p);
    if (!encoder_) {
        why = "x264_encoder_open refused the parameters";
        return false;
    }
    fps_ = setup.fps;
    bitrate_kbps_ = setup.bitrate_kbps;
    controller_ = FrameSizeController(frame_target_bytes(setup.bitrate_kbps, setup.fps),
                                      double(setup.width) * double(setup.height));
    pts_ = 0;
    return true;
}

void X264FrameQp::close() {
    if (encoder_) x264_encoder_close(encoder_);
    encoder_ = nullptr;
}

void X264FrameQp::set_bitrate(uint32_t kbps) {
    bitrate_kbps_ = kbps;
    controller_.set_target(frame_target_bytes(kbps, fps_));
}

bool X264FrameQp::encode(const Planes& picture, bool idr, Output& out) {
    out = {};
    if (!encoder_) return false;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
        in.img.plane[i] = picture.data[i];
        in.img.i_stride[i] = picture.stride[i];
    }
    // A frame the encoder starts a GOP on by itself cannot be known here: it is measured as a
    // key frame afterwards.
    in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    const int qp = controller_.next_qp(idr || pts_ == 0);
    in.i_qpplus1 = qp + 1;
    in.i_pts = pts_++;
    x264_picture_t coded;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(encoder_, &nals, &count, &in, &coded);
    if (bytes < 0) return false;
    if (idr) QV_LOG_DEBUG("VideoEncoder: forcing IDR");
    if (bytes == 0 || count == 0) return true;
    // The NALs of one picture lie back to back in x264's buffer.
    out.data = std::span<const uint8_t>(nals[0].p_payload, size_t(bytes));
    out.keyframe = coded.b_keyframe != 0;
    out.qp = qp;
    controller_.done(double(bytes), qp, out.keyframe);
    return true;
}

}  // namespace qv

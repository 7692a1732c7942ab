#pragma once
// libx264 through libavcodec with the agent's options (encode/video_encoder.cpp): what the
// benchmarks measure the agent's encode against.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

namespace qv::bench {

struct BareX264Settings {
    int width = 1920;
    int height = 1080;
    int fps = 60;
    int kbps = 15000;
    int threads = 0;           // slice threads; 0: libavcodec's choice
    bool colour_tags = false;  // the agent's range, matrix, primaries and transfer in the stream
};

// Opened with VBV at the bitrate over an eighth of a second, YUV 4:2:0 in; nullptr when libx264
// is missing or refuses.
inline AVCodecContext* open_bare_x264(const BareX264Settings& s) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) return nullptr;
    ctx->width = s.width;
    ctx->height = s.height;
    ctx->time_base = AVRational{1, s.fps};
    ctx->framerate = AVRational{s.fps, 1};
    ctx->max_b_frames = 0;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->gop_size = 30 * s.fps;
    ctx->bit_rate = ctx->rc_max_rate = int64_t(s.kbps) * 1000;
    ctx->rc_buffer_size = s.kbps * 125;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->thread_count = s.threads;
    ctx->thread_type = FF_THREAD_SLICE;
    if (s.colour_tags) {
        ctx->color_range = AVCOL_RANGE_MPEG;
        ctx->colorspace = AVCOL_SPC_SMPTE170M;
        ctx->color_primaries = AVCOL_PRI_BT709;
        ctx->color_trc = AVCOL_TRC_IEC61966_2_1;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    const int opened = avcodec_open2(ctx, codec, &options);
    av_dict_free(&options);
    if (opened < 0) avcodec_free_context(&ctx);
    return ctx;
}

}  // namespace qv::bench

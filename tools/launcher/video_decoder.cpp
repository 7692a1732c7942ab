#include "tools/launcher/video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstdio>

#include "core/log.h"

namespace qv::launcher {

VideoDecoder::~VideoDecoder() { close(); }

bool VideoDecoder::open(int codec) {
    close();
    const AVCodecID id = codec == 1 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const AVCodec* decoder = avcodec_find_decoder(id);
    if (!decoder) {
        QV_LOG_ERROR("Launcher: no %s decoder in this FFmpeg", codec == 1 ? "HEVC" : "H.264");
        return false;
    }
    ctx_ = avcodec_alloc_context3(decoder);
    packet_ = av_packet_alloc();
    picture_ = av_frame_alloc();
    if (!ctx_ || !packet_ || !picture_) {
        QV_LOG_ERROR("Launcher: decoder allocation failed");
        close();
        return false;
    }
    // One thread and low delay: each access unit comes out as its picture at once, so the
    // decoded count follows the received count.
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx_, decoder, nullptr) < 0) {
        QV_LOG_ERROR("Launcher: cannot open the %s decoder", decoder->name);
        close();
        return false;
    }
    return true;
}

void VideoDecoder::close() {
    if (ctx_) avcodec_free_context(&ctx_);
    if (packet_) av_packet_free(&packet_);
    if (picture_) av_frame_free(&picture_);
    if (kept_) av_frame_free(&kept_);
}

VideoDecoder::Result VideoDecoder::decode(const uint8_t* data, size_t length) {
    Result r;
    if (!ctx_ || length == 0) return r;
    // FFmpeg's parsers may read past the end: give it a padded copy.
    if (av_new_packet(packet_, int(length)) < 0) {
        r.error = true;
        return r;
    }
    std::copy(data, data + length, packet_->data);
    int rc = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (rc < 0 && rc != AVERROR(EAGAIN)) r.error = true;
    while (true) {
        rc = avcodec_receive_frame(ctx_, picture_);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
            r.error = true;
            break;
        }
        bool key = picture_->key_frame != 0;
        if (frames_decoded_ == 0) first_frame_key_ = key;
        ++frames_decoded_;
        ++r.frames;
        if (key) ++r.key_frames;
        width_ = picture_->width;
        height_ = picture_->height;
        take_picture(picture_);
        av_frame_unref(picture_);
    }
    return r;
}

void VideoDecoder::take_picture(AVFrame* picture) {
    if (keep_n_ > 0 && frames_decoded_ != uint64_t(keep_n_)) return;
    if (!kept_) kept_ = av_frame_alloc();
    if (!kept_) return;
    av_frame_unref(kept_);
    if (av_frame_ref(kept_, picture) < 0) av_frame_unref(kept_);
}

bool VideoDecoder::has_kept_frame() const { return kept_ && kept_->width > 0 && kept_->data[0]; }

bool VideoDecoder::write_png(const std::string& path) const {
    if (!has_kept_frame()) {
        QV_LOG_ERROR("Launcher: no decoded picture to write to %s", path.c_str());
        return false;
    }
    const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!png) {
        QV_LOG_ERROR("Launcher: no PNG encoder in this FFmpeg");
        return false;
    }
    const int w = kept_->width, h = kept_->height;
    AVCodecContext* enc = avcodec_alloc_context3(png);
    AVFrame* rgb = av_frame_alloc();
    AVPacket* out = av_packet_alloc();
    SwsContext* sws = sws_getContext(w, h, AVPixelFormat(kept_->format), w, h, AV_PIX_FMT_RGB24, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    bool ok = false;
    if (enc && rgb && out && sws) {
        enc->width = w;
        enc->height = h;
        enc->pix_fmt = AV_PIX_FMT_RGB24;
        enc->time_base = AVRational{1, 25};
        rgb->format = AV_PIX_FMT_RGB24;
        rgb->width = w;
        rgb->height = h;
        if (avcodec_open2(enc, png, nullptr) >= 0 && av_frame_get_buffer(rgb, 0) >= 0) {
            sws_scale(sws, kept_->data, kept_->linesize, 0, h, rgb->data, rgb->linesize);
            if (avcodec_send_frame(enc, rgb) >= 0 && avcodec_receive_packet(enc, out) >= 0) {
                if (FILE* f = std::fopen(path.c_str(), "wb")) {
                    ok = std::fwrite(out->data, 1, size_t(out->size), f) == size_t(out->size);
                    ok = (std::fclose(f) == 0) && ok;
                }
                if (!ok) QV_LOG_ERROR("Launcher: cannot write %s", path.c_str());
            }
        }
    }
    if (!ok && enc && rgb && out && sws)
        QV_LOG_ERROR("Launcher: PNG encoding of a %dx%d picture failed", w, h);
    sws_freeContext(sws);
    av_packet_free(&out);
    av_frame_free(&rgb);
    avcodec_free_context(&enc);
    return ok;
}

}  // namespace qv::launcher

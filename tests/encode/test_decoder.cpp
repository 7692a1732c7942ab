#include "tests/encode/test_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace qv::test {

TestDecoder::TestDecoder(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return;
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
        avcodec_free_context(&ctx_);
        return;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
}

TestDecoder::~TestDecoder() {
    sws_freeContext(sws_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

bool TestDecoder::decode(const std::vector<uint8_t>& access_unit, std::vector<DecodedPicture>& out) {
    if (!ctx_ || access_unit.empty()) return false;
    if (av_new_packet(packet_, int(access_unit.size())) < 0) return false;
    std::copy(access_unit.begin(), access_unit.end(), packet_->data);
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return false;
    return receive(out);
}

bool TestDecoder::flush(std::vector<DecodedPicture>& out) {
    if (!ctx_) return false;
    avcodec_send_packet(ctx_, nullptr);
    return receive(out);
}

bool TestDecoder::receive(std::vector<DecodedPicture>& out) {
    while (true) {
        const int r = avcodec_receive_frame(ctx_, frame_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return false;
        DecodedPicture picture;
        picture.width = uint32_t(frame_->width);
        picture.height = uint32_t(frame_->height);
        picture.matrix = frame_->colorspace;
        picture.range = frame_->color_range;
        picture.primaries = frame_->color_primaries;
        picture.transfer = frame_->color_trc;
        picture.bgra.resize(size_t(picture.width) * picture.height * 4);
        sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, AVPixelFormat(frame_->format), frame_->width,
                                    frame_->height, AV_PIX_FMT_BGRA, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr,
                                    nullptr, nullptr);
        if (!sws_) return false;
        uint8_t* planes[1] = {picture.bgra.data()};
        const int strides[1] = {int(picture.width * 4)};
        sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, planes, strides);
        av_frame_unref(frame_);
        out.push_back(std::move(picture));
    }
}

std::vector<int> nal_types(const std::vector<uint8_t>& au, bool hevc) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            const uint8_t header = au[i + 3];
            types.push_back(hevc ? (header >> 1) & 0x3f : header & 0x1f);
            i += 2;
        }
    }
    return types;
}

bool starts_with_start_code(const std::vector<uint8_t>& d) {
    if (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return true;
    return d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

}  // namespace qv::test

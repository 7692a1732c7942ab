#pragma once
// FFmpeg decoding of received access units (H.264 or HEVC), and a PNG writer for one picture.
#include <cstddef>
#include <cstdint>
#include <string>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace qv::launcher {

class VideoDecoder {
public:
    VideoDecoder() = default;
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // codec: 1 = HEVC, anything else H.264 (the agent's mapping).
    bool open(int codec);
    void close();

    struct Result {
        int frames = 0;      // pictures that came out for this access unit
        int key_frames = 0;  // of which key frames
        bool error = false;  // the decoder refused the data
    };
    // Decodes one complete access unit; every picture that comes out is counted.
    Result decode(const uint8_t* data, size_t length);

    int width() const { return width_; }
    int height() const { return height_; }
    uint64_t frames_decoded() const { return frames_decoded_; }
    bool first_frame_key() const { return first_frame_key_; }

    // Keeps a copy of decoded picture number `n` (1-based; 0 = keep the latest one).
    void keep_frame(int n) { keep_n_ = n; }
    bool has_kept_frame() const;
    // Writes the kept picture as an RGB PNG file.
    bool write_png(const std::string& path) const;

private:
    void take_picture(AVFrame* picture);

    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVFrame* kept_ = nullptr;
    int keep_n_ = 0;
    int width_ = 0;
    int height_ = 0;
    uint64_t frames_decoded_ = 0;
    bool first_frame_key_ = false;
};

}  // namespace qv::launcher

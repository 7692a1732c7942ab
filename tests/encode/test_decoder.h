#pragma once
// FFmpeg's own H.264/HEVC decoder, to check what the encoder produced as a player would.
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace qv::test {

struct DecodedPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bgra;  // tightly packed
    // What the bitstream signals (FFmpeg's AVColorSpace, AVColorRange, AVColorPrimaries,
    // AVColorTransferCharacteristic; 2 = unspecified for all but the range, whose 0 is).
    int matrix = -1, range = -1, primaries = -1, transfer = -1;
};

class TestDecoder {
public:
    explicit TestDecoder(bool hevc);
    ~TestDecoder();
    TestDecoder(const TestDecoder&) = delete;
    TestDecoder& operator=(const TestDecoder&) = delete;

    bool ok() const { return ctx_ != nullptr; }
    // Feeds one access unit; appends every picture that came out. False on a decode error.
    bool decode(const std::vector<uint8_t>& access_unit, std::vector<DecodedPicture>& out);
    bool flush(std::vector<DecodedPicture>& out);

private:
    bool receive(std::vector<DecodedPicture>& out);

    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
};

// NAL unit types in an Annex-B access unit (H.264: 5 bits; HEVC: 6 bits after the first bit).
std::vector<int> nal_types(const std::vector<uint8_t>& access_unit, bool hevc);
bool starts_with_start_code(const std::vector<uint8_t>& data);

}  // namespace qv::test

#include "selftest/opus_toc.h"

namespace qv {

int opus_toc_frame_samples_48k(uint8_t toc) {
    const int config = toc >> 3;
    if (config < 12) {
        static constexpr int kSilk[] = {480, 960, 1920, 2880};  // 10, 20, 40, 60 ms
        return kSilk[config % 4];
    }
    if (config < 16) return config % 2 == 0 ? 480 : 960;  // hybrid: 10 or 20 ms
    static constexpr int kCelt[] = {120, 240, 480, 960};  // 2.5, 5, 10, 20 ms
    return kCelt[config % 4];
}

int opus_toc_packet_samples(const uint8_t* packet, size_t length, int sample_rate) {
    if (!packet || length < 1) return -1;
    int frames = 1;
    switch (packet[0] & 0x03) {
        case 0:
            frames = 1;
            break;
        case 1:
        case 2:
            frames = 2;
            break;
        default:
            if (length < 2) return -1;
            frames = packet[1] & 0x3F;
            break;
    }
    return int(int64_t(frames) * opus_toc_frame_samples_48k(packet[0]) * sample_rate / 48000);
}

}  // namespace qv

#include "tools/launcher/input_datagram.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>

namespace qv::launcher {

namespace {

InputPacket packet_of(uint8_t type) {
    InputPacket p;
    p.version = kInputVersion;
    p.type = type;
    return p;
}

}  // namespace

uint16_t scale_to_u16(double value, double scale) {
    if (!std::isfinite(value) || value <= 0) return 0;
    double v = std::round(value * scale);
    return v >= 65535.0 ? uint16_t(65535) : uint16_t(v);
}

InputPacket make_key_packet(bool down, uint16_t vk, uint8_t scan, bool extended) {
    InputPacket p = packet_of(down ? kInputKeyDown : kInputKeyUp);
    p.set_u16(12, vk);
    p.set_u8(14, scan);
    p.set_u8(15, extended ? kKeyFlagExtended : 0);
    return p;
}

InputPacket make_keyframe_request() { return packet_of(kFeedbackKeyframe); }

InputPacket make_invalidation_request(uint32_t last_delivered, uint32_t last_missing, uint8_t attempt) {
    return invalidation_request(last_delivered, last_delivered + 1, last_missing, 0x01 /* epoch */, attempt);
}

InputPacket make_receiver_stats(double loss_pct, double rtt_ms, double decoded_fps, bool keyframe_wanted) {
    InputPacket p = packet_of(kFeedbackStats);
    p.set_u16(12, scale_to_u16(std::min(loss_pct, 100.0), 100.0));
    // 0 says "no round trip measured": one measured below a millisecond (two namespaces on one
    // machine) is sent as 1, so the agent still sees a link without a queue.
    p.set_u16(14, rtt_ms > 0 ? std::max<uint16_t>(scale_to_u16(rtt_ms, 1.0), 1) : 0);
    p.set_u16(16, scale_to_u16(decoded_fps, 10.0));
    p.set_u8(24, keyframe_wanted ? 0x01 : 0x00);
    return p;
}

InputSealer::~InputSealer() { sodium_memzero(key_, sizeof(key_)); }

bool InputSealer::set_key(const uint8_t* key, size_t length) {
    if (!key || length != kInputKeySize) {
        sodium_memzero(key_, sizeof(key_));
        key_set_ = false;
        return false;
    }
    std::copy(key, key + kInputKeySize, key_);
    salt_ = randombytes_random();
    key_set_ = true;
    return true;
}

bool InputSealer::seal(InputPacket packet, uint8_t out[kInputDatagramSize]) {
    if (!key_set_) return false;
    ++sequence_;
    return seal_input_datagram(packet, key_, salt_, sequence_, out);
}

}  // namespace qv::launcher

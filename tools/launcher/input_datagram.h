#pragma once
// The input and feedback packets the launcher sends to the agent's input port, filled into
// the shared InputPacket (sealing: seal_input_datagram in input/input_packet.h).
#include <cstdint>

#include "input/input_packet.h"

namespace qv::launcher {

InputPacket make_key_packet(bool down, uint16_t vk, uint8_t scan, bool extended);
// Type 7 with an all-zero payload: a plain key-frame request.
InputPacket make_keyframe_request();
// Type 7 naming the lost frames after `last_delivered` (epoch bit set).
InputPacket make_invalidation_request(uint32_t last_delivered, uint32_t last_missing, uint8_t attempt);
// Type 8: loss in percent, rtt in ms, decoded fps; each scaled and clamped to its u16 field.
InputPacket make_receiver_stats(double loss_pct, double rtt_ms, double decoded_fps, bool keyframe_wanted);

// round(value * scale) clamped to 0 ... 65535 (0 for NaN and negatives).
uint16_t scale_to_u16(double value, double scale);

// Seals packets for one session key: a fresh random nonce salt per key, and a sequence that
// runs on across reconnects (the agent keeps its replay window over a reconnect).
class InputSealer {
public:
    InputSealer() = default;
    ~InputSealer();
    InputSealer(const InputSealer&) = delete;
    InputSealer& operator=(const InputSealer&) = delete;

    // False unless the key has 32 bytes.
    bool set_key(const uint8_t* key, size_t length);
    // Gives `packet` the next seq and seals it into `out`.
    bool seal(InputPacket packet, uint8_t out[kInputDatagramSize]);
    uint64_t sequence() const { return sequence_; }

private:
    uint8_t key_[kInputKeySize] = {};
    bool key_set_ = false;
    uint32_t salt_ = 0;
    uint64_t sequence_ = 0;
};

}  // namespace qv::launcher

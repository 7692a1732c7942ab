#pragma once
// The packetizer's sink of the video stream: every packet is sealed straight into the frame's
// send slot (header, then ciphertext and tag), so a frame is one pass over its bytes and no
// packet is copied or allocated on its own.
#include <span>

#include "net/encryption.h"
#include "net/frame_send_queue.h"
#include "net/packetizer.h"

namespace qv {

class SlotSealer final : public PacketSink {
public:
    SlotSealer(const Encryption& encryption, FrameSlot& slot) : encryption_(encryption), slot_(slot) {}
    // A packet that cannot be sealed is left out; repair packets or a key frame cover it.
    void packet(const PacketHeader& header, std::span<const uint8_t> payload) override;

private:
    const Encryption& encryption_;
    FrameSlot& slot_;
};

}  // namespace qv

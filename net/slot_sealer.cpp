#include "net/slot_sealer.h"

namespace qv {

void SlotSealer::packet(const PacketHeader& header, std::span<const uint8_t> payload) {
    uint8_t* datagram = slot_.append(kPacketHeaderSize + payload.size() + kAeadTagSize);
    write_header(header, datagram);
    size_t sealed = 0;
    if (!encryption_.encrypt_packet(header, payload.data(), payload.size(), datagram + kPacketHeaderSize,
                                    sealed))
        slot_.drop_last();
}

}  // namespace qv

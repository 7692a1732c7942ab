#include "net/packet_header.h"

#include "core/byte_order.h"

namespace qv {

void write_header(const PacketHeader& header, uint8_t out[kPacketHeaderSize]) {
    store_le32(out + offsetof(PacketHeader, stream), header.stream);
    store_le32(out + offsetof(PacketHeader, frame_id), header.frame_id);
    store_le16(out + offsetof(PacketHeader, index), header.index);
    store_le16(out + offsetof(PacketHeader, count), header.count);
    out[offsetof(PacketHeader, flags)] = header.flags;
    out[offsetof(PacketHeader, fec_group)] = header.fec_group;
    store_le64(out + offsetof(PacketHeader, timestamp_us), header.timestamp_us);
}

PacketHeader read_header(const uint8_t* in) {
    PacketHeader h;
    h.stream = load_le32(in + offsetof(PacketHeader, stream));
    h.frame_id = load_le32(in + offsetof(PacketHeader, frame_id));
    h.index = load_le16(in + offsetof(PacketHeader, index));
    h.count = load_le16(in + offsetof(PacketHeader, count));
    h.flags = in[offsetof(PacketHeader, flags)];
    h.fec_group = in[offsetof(PacketHeader, fec_group)];
    h.timestamp_us = load_le64(in + offsetof(PacketHeader, timestamp_us));
    return h;
}

}  // namespace qv

#include "net/frame_reassembler.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "net/encryption.h"
#include "net/packetizer.h"

namespace qv {
namespace {

int32_t id_distance(uint32_t a, uint32_t b) { return int32_t(a - b); }  // a - b with wrap-around

}  // namespace

struct FrameReassembler::Pending {
    uint32_t frame_id = 0;
    uint16_t count = 0;
    uint16_t repairs = 0;
    uint8_t key_flag = 0;
    int64_t first_seen_us = 0;
    uint64_t timestamp_us = 0;
    bool timestamp_known = false;
    bool tail_inferred = false;
    size_t last_length = 0;  // 0 until the last data packet is present
    size_t missing = 0;
    uint16_t repaired = 0;
    std::vector<uint8_t> data;           // count * kPayloadSize, packet i at i * kPayloadSize
    std::vector<uint8_t> have;           // per data packet
    std::vector<uint8_t> repair;         // repairs * kPayloadSize
    std::vector<uint8_t> have_repair;    // per group
    std::vector<uint16_t> group_missing; // per group
};

FrameReassembler::FrameReassembler(FrameReassemblerConfig config) : config_(config) {
    config_.frame_id_window = std::clamp<uint32_t>(config_.frame_id_window, 1, kHistorySize / 2);
    config_.max_frames_in_flight = std::max<size_t>(config_.max_frames_in_flight, 1);
    config_.max_ready_frames = std::max<size_t>(config_.max_ready_frames, 1);
    config_.max_packets_per_frame = std::clamp<size_t>(config_.max_packets_per_frame, 1, kMaxPacketsPerFrame);
    std::memset(key_, 0, sizeof key_);
    scratch_.resize(kPayloadSize);
    if (sodium_init() < 0) scratch_.clear();  // never happens in practice; every push is then Bad
}

FrameReassembler::~FrameReassembler() { sodium_memzero(key_, sizeof key_); }

bool FrameReassembler::set_key(const uint8_t* key, size_t length) {
    if (key == nullptr || length != kMediaKeySize) return false;
    std::memcpy(key_, key, kMediaKeySize);
    key_set_ = true;
    reset();
    return true;
}

void FrameReassembler::reset() {
    pending_.clear();
    ready_.clear();
    for (HistoryEntry& e : history_) e = HistoryEntry{};
    have_newest_ = false;
}

bool FrameReassembler::header_plausible(const PacketHeader& h, size_t payload_length) const {
    if (h.stream != config_.stream) return false;
    if (h.count == 0 || h.count > config_.max_packets_per_frame) return false;
    const bool fec = (h.flags & PacketFlags::FEC_PACKET) != 0;
    if (h.index < h.count) {
        const bool last = h.index == h.count - 1;
        if (fec || h.fec_group != 0) return false;
        if (last != ((h.flags & PacketFlags::END_OF_FRAME) != 0)) return false;
        if (payload_length == 0 || payload_length > kPayloadSize) return false;
        return last || payload_length == kPayloadSize;
    }
    const size_t r = size_t(h.index) - h.count;
    if (!fec || (h.flags & PacketFlags::END_OF_FRAME)) return false;
    if (r >= repair_packets_for(h.count)) return false;
    if (h.fec_group != uint8_t(kFecGroupedFlag | r)) return false;
    return payload_length == kPayloadSize;
}

PushResult FrameReassembler::push(const uint8_t* datagram, size_t length, int64_t now_us) {
    ++stats_.datagrams_received;
    expire(now_us);
    if (!key_set_ || scratch_.empty() || datagram == nullptr || length < kPacketHeaderSize + kAeadTagSize) {
        ++stats_.bad_dropped;
        return PushResult::Bad;
    }
    const PacketHeader h = read_header(datagram);
    const size_t payload_length = length - kPacketHeaderSize - kAeadTagSize;
    if (!header_plausible(h, payload_length)) {
        ++stats_.bad_dropped;
        return PushResult::Bad;
    }
    size_t opened = 0;
    if (!decrypt_packet_with_key(key_, h, datagram + kPacketHeaderSize, length - kPacketHeaderSize, scratch_.data(),
                                 opened)) {
        ++stats_.bad_dropped;
        return PushResult::Bad;
    }

    // Only authentic packets move the frame id window.
    if (!have_newest_) {
        have_newest_ = true;
        newest_ = h.frame_id;
    }
    const int32_t ahead = id_distance(h.frame_id, newest_);
    if (ahead < -int32_t(config_.frame_id_window)) {
        ++stats_.sequence_restarts;
        while (!pending_.empty()) give_up(pending_.size() - 1);
        for (HistoryEntry& e : history_) e = HistoryEntry{};
        newest_ = h.frame_id;
    } else if (ahead > 0) {
        newest_ = h.frame_id;
        for (size_t i = pending_.size(); i-- > 0;)
            if (id_distance(newest_, pending_[i]->frame_id) > int32_t(config_.frame_id_window)) give_up(i);
    }

    const HistoryEntry& past = history(h.frame_id);
    if (past.state != 0 && past.frame_id == h.frame_id) {
        if (past.state == 1) {
            ++stats_.duplicates;
            return PushResult::Duplicate;
        }
        ++stats_.late_dropped;
        return PushResult::Late;
    }

    Pending* p = find_or_open(h, now_us);
    if (p == nullptr) {
        ++stats_.bad_dropped;
        return PushResult::Bad;
    }
    p->key_flag |= h.flags & PacketFlags::KEYFRAME;
    size_t group = 0;
    if (h.index < h.count) {
        const size_t i = h.index;
        if (p->have[i]) {
            ++stats_.duplicates;
            return PushResult::Duplicate;
        }
        std::memcpy(p->data.data() + i * kPayloadSize, scratch_.data(), opened);
        p->have[i] = 1;
        --p->missing;
        group = i / kRepairGroupSize;
        if (group < p->repairs) --p->group_missing[group];
        if (i == size_t(p->count) - 1) p->last_length = opened;
        if (i == 0) {
            p->timestamp_us = h.timestamp_us;
            p->timestamp_known = true;
        }
    } else {
        group = size_t(h.index) - p->count;
        if (p->have_repair[group]) {
            ++stats_.duplicates;
            return PushResult::Duplicate;
        }
        std::memcpy(p->repair.data() + group * kPayloadSize, scratch_.data(), kPayloadSize);
        p->have_repair[group] = 1;
    }
    if (group < p->repairs) try_repair(*p, group);
    if (p->missing == 0) {
        auto it = std::find_if(pending_.begin(), pending_.end(), [p](const auto& q) { return q.get() == p; });
        complete(size_t(it - pending_.begin()));
        return PushResult::Completed;
    }
    return PushResult::Accepted;
}

FrameReassembler::Pending* FrameReassembler::find_or_open(const PacketHeader& h, int64_t now_us) {
    for (auto& p : pending_)
        if (p->frame_id == h.frame_id) return p->count == h.count ? p.get() : nullptr;
    if (pending_.size() >= config_.max_frames_in_flight) {
        size_t furthest = 0;
        for (size_t i = 1; i < pending_.size(); ++i)
            if (id_distance(newest_, pending_[i]->frame_id) > id_distance(newest_, pending_[furthest]->frame_id))
                furthest = i;
        give_up(furthest);
    }
    auto p = std::make_unique<Pending>();
    p->frame_id = h.frame_id;
    p->count = h.count;
    p->repairs = uint16_t(repair_packets_for(h.count));
    p->first_seen_us = now_us;
    p->missing = h.count;
    p->data.resize(size_t(h.count) * kPayloadSize);
    p->have.assign(h.count, 0);
    p->repair.resize(size_t(p->repairs) * kPayloadSize);
    p->have_repair.assign(p->repairs, 0);
    p->group_missing.resize(p->repairs);
    for (size_t g = 0; g < p->repairs; ++g)
        p->group_missing[g] = uint16_t(std::min(kRepairGroupSize, size_t(h.count) - g * kRepairGroupSize));
    pending_.push_back(std::move(p));
    return pending_.back().get();
}

void FrameReassembler::try_repair(Pending& p, size_t group) {
    if (!p.have_repair[group] || p.group_missing[group] != 1) return;
    const size_t first = group * kRepairGroupSize;
    const size_t end = std::min(first + kRepairGroupSize, size_t(p.count));
    size_t lost = first;
    while (p.have[lost]) ++lost;
    uint8_t* dst = p.data.data() + lost * kPayloadSize;
    std::memcpy(dst, p.repair.data() + group * kPayloadSize, kPayloadSize);
    for (size_t i = first; i < end; ++i) {
        if (i == lost) continue;
        const size_t len = i == size_t(p.count) - 1 ? p.last_length : kPayloadSize;
        const uint8_t* src = p.data.data() + i * kPayloadSize;
        for (size_t b = 0; b < len; ++b) dst[b] ^= src[b];
    }
    if (lost == size_t(p.count) - 1) {
        size_t len = kPayloadSize;
        while (len > 1 && dst[len - 1] == 0) --len;
        p.last_length = len;
        p.tail_inferred = true;
    }
    if (lost == 0) p.timestamp_known = false;
    p.have[lost] = 1;
    --p.missing;
    p.group_missing[group] = 0;
    ++p.repaired;
    ++stats_.packets_repaired;
}

void FrameReassembler::complete(size_t pending_index) {
    std::unique_ptr<Pending> p = std::move(pending_[pending_index]);
    pending_.erase(pending_.begin() + std::ptrdiff_t(pending_index));
    ReassembledFrame f;
    f.frame_id = p->frame_id;
    f.flags = p->key_flag;
    f.keyframe = p->key_flag != 0;
    f.timestamp_known = p->timestamp_known;
    f.timestamp_us = p->timestamp_known ? p->timestamp_us : 0;
    f.tail_length_inferred = p->tail_inferred;
    f.packets_repaired = p->repaired;
    f.data = std::move(p->data);
    f.data.resize((size_t(p->count) - 1) * kPayloadSize + p->last_length);
    history(p->frame_id) = HistoryEntry{p->frame_id, 1};
    ++stats_.frames_completed;
    if (ready_.size() >= config_.max_ready_frames) {
        ready_.pop_front();
        ++stats_.frames_overflowed;
    }
    ready_.push_back(std::move(f));
}

void FrameReassembler::give_up(size_t pending_index) {
    const Pending& p = *pending_[pending_index];
    history(p.frame_id) = HistoryEntry{p.frame_id, 2};
    ++stats_.frames_dropped_incomplete;
    stats_.packets_lost += p.missing;
    pending_.erase(pending_.begin() + std::ptrdiff_t(pending_index));
}

void FrameReassembler::expire(int64_t now_us) {
    for (size_t i = pending_.size(); i-- > 0;)
        if (now_us - pending_[i]->first_seen_us > config_.max_age_us) give_up(i);
}

void FrameReassembler::flush() {
    while (!pending_.empty()) give_up(pending_.size() - 1);
}

bool FrameReassembler::pop(ReassembledFrame& out) {
    if (ready_.empty()) return false;
    out = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

}  // namespace qv

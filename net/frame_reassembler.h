#pragma once
// The receiving side of the video stream: sealed datagrams in, complete access units out.
//
// Usage (one thread; the class is not thread-safe):
//
//   qv::FrameReassembler rx;                 // stream 1 (video) by default
//   rx.set_key(video_key, 32);               // again after every reconnect: a new key resets all state
//   for each datagram received on the video port:
//       rx.push(bytes, length, qv::monotonic_us());
//       qv::ReassembledFrame f;
//       while (rx.pop(f)) decode(f.data);    // f.frame_id, f.keyframe, f.timestamp_us
//   rx.flush();                              // at the end: gives up what is still incomplete
//
// What it does with each datagram (bytes exactly as received: 22-byte header + ciphertext):
//  - refuses (PushResult::Bad, counted in `bad_dropped`) anything shorter than header + tag,
//    of another stream, with a header that cannot come from the packetizer (count 0, index
//    out of range, wrong repair group, wrong payload size, flags that do not fit the index),
//    or whose tag does not open under the key (forged or corrupted);
//  - files data packets by frame_id and index, in any order; duplicates (including the second
//    copy of every one-packet frame) are counted and ignored;
//  - rebuilds one missing data packet per group of eight from that group's XOR repair packet,
//    as soon as the repair packet and the other seven are there (a data packet that was only
//    late then arrives as a duplicate);
//  - hands out a frame as soon as all of its data packets are present (so frames come out in
//    completion order, which is index order on a clean link).
//
// A rebuilt last data packet has no length on the wire: its trailing zero bytes are cut off
// (`tail_length_inferred` is set). An Annex-B access unit ends in a non-zero byte (the RBSP
// stop bit), so this gives the exact bitstream; at worst only trailing zero bytes, which a
// decoder ignores, go missing. A rebuilt packet 0 has lost the capture timestamp
// (`timestamp_known` false, `timestamp_us` 0).
//
// Bounded memory: a frame is given up (counted in `frames_dropped_incomplete`, its missing
// data packets in `packets_lost`) when it falls more than `frame_id_window` ids behind the
// newest frame id seen, when it is older than `max_age_us` since its first packet, or when
// more than `max_frames_in_flight` frames are open (the one furthest behind goes). Packets
// of a given-up frame that arrive later are counted in `late_dropped`.
//
// New frame id sequence: an authentic packet more than `frame_id_window` ids *behind* the
// newest one starts a new sequence (open frames are given up, history forgotten,
// `sequence_restarts` counted). Frame ids compare with wrap-around (serial arithmetic).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "net/packet_header.h"

namespace qv {

struct ReassembledFrame {
    uint32_t frame_id = 0;
    uint8_t flags = 0;            // PacketFlags::KEYFRAME when it was a key frame
    bool keyframe = false;
    uint64_t timestamp_us = 0;    // capture timestamp from packet 0's header
    bool timestamp_known = true;  // false when packet 0 itself was rebuilt from repair
    bool tail_length_inferred = false;
    uint16_t packets_repaired = 0;
    std::vector<uint8_t> data;    // the access unit
};

struct FrameReassemblerStats {
    uint64_t datagrams_received = 0;
    uint64_t bad_dropped = 0;       // short, other stream, impossible header, failed tag
    uint64_t duplicates = 0;        // already held, or for a frame already handed out
    uint64_t late_dropped = 0;      // for a frame already given up
    uint64_t packets_repaired = 0;  // data packets rebuilt from repair packets (also ones only late)
    uint64_t packets_lost = 0;      // data packets missing from given-up frames
    uint64_t frames_completed = 0;
    uint64_t frames_dropped_incomplete = 0;
    uint64_t frames_overflowed = 0;  // completed but pushed out of a full ready queue
    uint64_t sequence_restarts = 0;
};

struct FrameReassemblerConfig {
    uint32_t stream = kVideoStream;
    uint32_t frame_id_window = 64;  // at most 128
    size_t max_frames_in_flight = 16;
    int64_t max_age_us = 500'000;
    size_t max_ready_frames = 64;     // completed frames waiting for pop()
    size_t max_packets_per_frame = 65535;
};

enum class PushResult {
    Accepted,   // filed; its frame is not complete yet
    Completed,  // filed and a frame became ready (pop it)
    Duplicate,
    Late,
    Bad,
};

class FrameReassembler {
public:
    explicit FrameReassembler(FrameReassemblerConfig config = {});
    ~FrameReassembler();
    FrameReassembler(const FrameReassembler&) = delete;
    FrameReassembler& operator=(const FrameReassembler&) = delete;

    // 32-byte stream key. Resets all frame state (a new key means a new stream), keeps stats.
    // Without a key every datagram is Bad.
    bool set_key(const uint8_t* key, size_t length);

    // One datagram as received. `now_us` is any monotonic microsecond clock; it drives the
    // age bound (expire() runs first).
    PushResult push(const uint8_t* datagram, size_t length, int64_t now_us);

    // Takes the oldest completed frame. False when none is ready.
    bool pop(ReassembledFrame& out);
    size_t ready_count() const { return ready_.size(); }
    size_t frames_in_flight() const { return pending_.size(); }

    // Gives up frames older than max_age_us at `now_us`.
    void expire(int64_t now_us);
    // Gives up every open frame (end of stream); ready frames stay.
    void flush();
    // Forgets open frames (without counting them), ready frames and history; keeps key and stats.
    void reset();

    const FrameReassemblerStats& stats() const { return stats_; }

private:
    struct Pending;
    struct HistoryEntry {
        uint32_t frame_id = 0;
        uint8_t state = 0;  // 0 none, 1 handed out, 2 given up
    };

    bool header_plausible(const PacketHeader& h, size_t payload_length) const;
    Pending* find_or_open(const PacketHeader& h, int64_t now_us);
    void give_up(size_t pending_index);
    void try_repair(Pending& p, size_t group);
    void complete(size_t pending_index);
    HistoryEntry& history(uint32_t frame_id) { return history_[frame_id & (kHistorySize - 1)]; }

    static constexpr size_t kHistorySize = 256;

    FrameReassemblerConfig config_;
    uint8_t key_[kMediaKeySize];
    bool key_set_ = false;
    bool have_newest_ = false;
    uint32_t newest_ = 0;
    std::vector<std::unique_ptr<Pending>> pending_;
    std::deque<ReassembledFrame> ready_;
    HistoryEntry history_[kHistorySize];
    std::vector<uint8_t> scratch_;
    FrameReassemblerStats stats_;
};

}  // namespace qv

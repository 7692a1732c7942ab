#pragma once
// The video send thread: paced sending of whole sealed frames apart from the frame loop, so
// that the next frame's capture and encode overlap the pacing of this one.
//
//   FrameSendQueue queue(sender, 9);
//   queue.start();
//   FrameSlot* slot = queue.acquire();     // nullptr: every slot is queued or on the wire
//   slot->append(...) per datagram;        // header + sealed payload, in wire order
//   queue.commit(slot);                    // the thread sends it, datagram after datagram
//   queue.stop();                          // sends what is queued (bounded), then joins
//
// The datagrams, their order and their pacing are those of sending them one by one from the
// loop; a frame is handed over whole or not at all, so the wire never sees part of one.
// Slots keep their buffers, so nothing is allocated per datagram. When the sender has transmit
// stamps on, each frame's first and last datagram ask for one, and send_path() tells what they
// say of the local send path.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "net/send_delay_meter.h"

namespace qv {

class UdpSender;

// When the frame went through the stages before the queue (monotonic µs; 0: not taken), what it
// is, and where it came from: for the stage log of a timing run.
struct FrameTimes {
    uint32_t frame_id = 0;
    bool keyframe = false;
    char origin = 'g';    // 'g' a new picture, 'r' the last one again, 'k' the last one as a key frame
    uint32_t bytes = 0;   // the access unit
    int64_t due_us = 0;   // its slot
    int64_t wake_us = 0;  // when the loop woke up for it; 0: it was late and did not sleep
    int64_t capture_start_us = 0;
    int64_t grabbed_us = 0;
    int64_t converted_us = 0;
    int64_t encoded_us = 0;
};

// One frame's datagrams, back to back.
class FrameSlot {
public:
    FrameSlot();
    void clear();
    // Room for one datagram of `length` bytes at the end; write it before the next call.
    uint8_t* append(size_t length);
    // Takes back the last datagram (its payload could not be sealed).
    void drop_last();
    size_t datagrams() const { return ends_.size(); }
    std::span<const uint8_t> datagram(size_t i) const;
    size_t bytes() const { return bytes_.size(); }
    int64_t committed_us = 0;  // set by commit
    FrameTimes times;          // set by the frame loop; cleared with the slot

private:
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> ends_;
};

struct SendTotals {
    uint64_t frames = 0;     // frames whose every datagram was handed to the socket
    int64_t queued_us = 0;   // commit to first datagram, summed
    int64_t sending_us = 0;  // first to last datagram, pacing sleeps included, summed
};

class FrameSendQueue {
public:
    static constexpr std::chrono::milliseconds kDrainLimit{200};

    // A whole frame is out: its slot, when its first and its last datagram were handed to the
    // socket (monotonic µs). Called on the send thread.
    using SentHook = std::function<void(const FrameSlot& slot, int64_t first_us, int64_t last_us)>;

    // `slots` frames at most are queued or on the wire at once (at least 2). With a pacing rate
    // each frame's datagrams leave within `frame_window_us` of its first (0: the bucket alone).
    FrameSendQueue(UdpSender& sender, size_t slots, int64_t frame_window_us = 0);
    ~FrameSendQueue();
    FrameSendQueue(const FrameSendQueue&) = delete;
    FrameSendQueue& operator=(const FrameSendQueue&) = delete;

    // Before start().
    void set_sent_hook(SentHook hook) { sent_hook_ = std::move(hook); }
    void start();
    // Sends the frames still queued, for at most `drain`, then ends the thread between two
    // datagrams. Safe to call more than once.
    void stop(std::chrono::milliseconds drain = kDrainLimit);

    // Frame loop side. A free slot, emptied, or nullptr when the sender is behind by every slot.
    FrameSlot* acquire();
    // Queues a filled slot (an empty one goes straight back).
    void commit(FrameSlot* slot);
    // Gives an acquired slot back unsent.
    void release(FrameSlot* slot);

    size_t slots() const { return slots_.size(); }
    // The local send path, from the transmit stamps (all zero without them).
    SendDelayFigures send_path() const;
    // Frames queued or on the wire.
    size_t in_flight() const;
    SendTotals totals() const;

private:
    void run(std::stop_token stop);
    void send(FrameSlot& slot, const std::stop_token& stop);
    void send_datagram(std::span<const uint8_t> datagram, bool stamped, bool frame_end);
    void read_stamps();

    UdpSender& sender_;
    int64_t frame_window_us_;
    SentHook sent_hook_;
    std::vector<std::unique_ptr<FrameSlot>> slots_;

    mutable std::mutex mutex_;  // guards free_, the ring, sending_, totals_, meter_
    std::condition_variable_any wake_;
    std::vector<FrameSlot*> free_;  // capacity reserved for every slot: no allocation per frame
    std::vector<FrameSlot*> ring_;  // queued frames, oldest at ring_head_
    size_t ring_head_ = 0;
    size_t ring_count_ = 0;
    bool sending_ = false;
    SendTotals totals_;
    SendDelayMeter meter_;
    std::atomic<int64_t> drain_until_us_{0};  // set by stop(): past it the thread stops mid-frame
    std::jthread thread_;
};

// Slots for a stream at `fps`: one eighth of a second of frames (the encoder's rate-control
// buffer, the most a compliant encoder gets ahead of the 1.5x pacing) plus the frame on the
// wire; 3 to 16.
size_t send_slots_for(uint32_t fps);
// The share of a frame interval a frame's datagrams may take on the wire: a large frame no
// longer waits behind the bucket for longer than the frame's own time, and the next frame finds
// the wire free.
inline constexpr double kFrameSendShare = 0.25;
int64_t frame_send_window_us(uint32_t fps);

}  // namespace qv

#include "net/frame_send_queue.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cmath>

#include "net/udp_sender.h"

namespace qv {
namespace {

// A slot starts with room for a typical 1080p frame at 15-30 Mbit/s; it grows once for
// larger ones (key frames) and keeps what it grew to.
constexpr size_t kSlotStartBytes = 128 * 1024;
constexpr size_t kSlotStartDatagrams = 128;
// The pacing sleeps are short (50 µs to 1 ms): the default 50 µs of timer slack would stretch
// each of them by that much.
constexpr unsigned long kSendTimerSlackNs = 1000;

}  // namespace

FrameSlot::FrameSlot() {
    bytes_.reserve(kSlotStartBytes);
    ends_.reserve(kSlotStartDatagrams);
}

void FrameSlot::clear() {
    bytes_.clear();
    ends_.clear();
    committed_us = 0;
    times = {};
}

uint8_t* FrameSlot::append(size_t length) {
    const size_t at = bytes_.size();
    bytes_.resize(at + length);
    ends_.push_back(uint32_t(at + length));
    return bytes_.data() + at;
}

void FrameSlot::drop_last() {
    if (ends_.empty()) return;
    ends_.pop_back();
    bytes_.resize(ends_.empty() ? 0 : ends_.back());
}

std::span<const uint8_t> FrameSlot::datagram(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::span<const uint8_t>(bytes_.data() + begin, ends_[i] - begin);
}

size_t send_slots_for(uint32_t fps) {
    const size_t eighth = size_t(std::ceil(double(fps) / 8.0));
    return std::clamp<size_t>(eighth + 1, 3, 16);
}

int64_t frame_send_window_us(uint32_t fps) { return int64_t(kFrameSendShare * 1e6 / double(fps ? fps : 1)); }

FrameSendQueue::FrameSendQueue(UdpSender& sender, size_t slots, int64_t frame_window_us)
    : sender_(sender), frame_window_us_(frame_window_us) {
    slots = std::max<size_t>(slots, 2);
    free_.reserve(slots);
    ring_.resize(slots, nullptr);
    for (size_t i = 0; i < slots; ++i) {
        slots_.push_back(std::make_unique<FrameSlot>());
        free_.push_back(slots_.back().get());
    }
}

FrameSendQueue::~FrameSendQueue() { stop(std::chrono::milliseconds(0)); }

void FrameSendQueue::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void FrameSendQueue::stop(std::chrono::milliseconds drain) {
    if (!thread_.joinable()) return;
    drain_until_us_ = monotonic_us() + int64_t(drain.count()) * 1000;
    thread_.request_stop();
    thread_.join();
    thread_ = {};
    // What was not sent goes back, so a restarted queue begins empty.
    std::lock_guard lock(mutex_);
    for (; ring_count_ > 0; --ring_count_) {
        free_.push_back(ring_[ring_head_]);
        ring_head_ = (ring_head_ + 1) % ring_.size();
    }
}

FrameSlot* FrameSendQueue::acquire() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return nullptr;
    FrameSlot* slot = free_.back();
    free_.pop_back();
    slot->clear();
    return slot;
}

void FrameSendQueue::commit(FrameSlot* slot) {
    if (slot->datagrams() == 0) {
        release(slot);
        return;
    }
    slot->committed_us = monotonic_us();
    {
        std::lock_guard lock(mutex_);
        ring_[(ring_head_ + ring_count_) % ring_.size()] = slot;
        ++ring_count_;
    }
    wake_.notify_one();
}

void FrameSendQueue::release(FrameSlot* slot) {
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
}

size_t FrameSendQueue::in_flight() const {
    std::lock_guard lock(mutex_);
    return ring_count_ + (sending_ ? 1 : 0);
}

SendTotals FrameSendQueue::totals() const {
    std::lock_guard lock(mutex_);
    return totals_;
}

SendDelayFigures FrameSendQueue::send_path() const {
    std::lock_guard lock(mutex_);
    return meter_.figures();
}

void FrameSendQueue::send_datagram(std::span<const uint8_t> datagram, bool stamped, bool frame_end) {
    if (!stamped || !sender_.send_stamps_enabled()) {
        sender_.send_raw(datagram.data(), datagram.size());
        return;
    }
    SendStamp stamp;
    sender_.send_raw_stamped(datagram.data(), datagram.size(), stamp);
    if (!stamp.asked) return;
    std::lock_guard lock(mutex_);
    meter_.on_sent(stamp.key, stamp.sent_ns, sender_.bytes_sent(), frame_end);
}

void FrameSendQueue::read_stamps() {
    if (!sender_.send_stamps_enabled()) return;
    sender_.read_send_stamps([this](uint32_t key, int64_t left_ns) {
        std::lock_guard lock(mutex_);
        meter_.on_left(key, left_ns);
    });
}

void FrameSendQueue::run(std::stop_token stop) {
    prctl(PR_SET_TIMERSLACK, kSendTimerSlackNs);  // this thread's own, ended with it
    for (;;) {
        FrameSlot* slot = nullptr;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, stop, [this] { return ring_count_ > 0; });
            if (ring_count_ == 0) return;  // stopped with nothing left to send
            if (stop.stop_requested() && monotonic_us() > drain_until_us_) return;
            slot = ring_[ring_head_];
            ring_head_ = (ring_head_ + 1) % ring_.size();
            --ring_count_;
            sending_ = true;
        }
        send(*slot, stop);
    }
}

void FrameSendQueue::send(FrameSlot& slot, const std::stop_token& stop) {
    if (frame_window_us_ > 0) sender_.begin_frame(slot.bytes(), frame_window_us_);
    int64_t first_us = 0;
    size_t sent = 0;
    for (; sent < slot.datagrams(); ++sent) {
        // Only a session that is over cuts a frame, and only past its drain time.
        if (stop.stop_requested() && monotonic_us() > drain_until_us_) break;
        const bool last = sent + 1 == slot.datagrams();
        send_datagram(slot.datagram(sent), sent == 0 || last, last);
        // After the pacer let it go: a sleep before the first datagram is the frame's wait.
        if (sent == 0) first_us = monotonic_us();
    }
    const int64_t last_us = monotonic_us();
    read_stamps();
    if (sent == slot.datagrams() && sent_hook_) sent_hook_(slot, first_us, last_us);
    std::lock_guard lock(mutex_);
    if (sent == slot.datagrams()) {
        ++totals_.frames;
        totals_.queued_us += first_us - slot.committed_us;
        totals_.sending_us += last_us - first_us;
    }
    sending_ = false;
    free_.push_back(&slot);
}

}  // namespace qv

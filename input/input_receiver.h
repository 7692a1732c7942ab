#pragma once
// Receives the launcher's sealed input packets on UDP, injects keyboard and mouse events
// through an EventSink and hands media feedback (types 6, 7, 8) to a callback.
//
// Threads: the receive thread runs recv_loop/apply_input; set_key/start/stop and
// set_feedback_callback are called from the session thread. The callback runs on the
// receive thread with the callback lock held, so it must not call set_feedback_callback.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/unique_fd.h"
#include "input/event_sink.h"
#include "input/input_packet.h"
#include "input/nonce_history.h"

namespace qv {

class InputReceiver {
public:
    using FeedbackCallback = std::function<void(const InputPacket&)>;
    // Called once per start; nullptr means headless (decode and count, inject nothing).
    using SinkFactory = std::function<std::unique_ptr<EventSink>()>;

    InputReceiver();  // make_default_event_sink: /dev/uinput, or the file named by QV_INPUT_EVENT_LOG
    explicit InputReceiver(SinkFactory sink_factory);
    ~InputReceiver();
    InputReceiver(const InputReceiver&) = delete;
    InputReceiver& operator=(const InputReceiver&) = delete;

    // 32 bytes only. A key that differs from the previous one clears the replay window and the
    // nonce history (old packets cannot authenticate under it); the same key keeps both, so
    // packets captured before a reconnect cannot be replayed. Call while stopped.
    bool set_key(const uint8_t* key, size_t length);
    bool start(uint16_t port);
    void stop();
    void set_feedback_callback(FeedbackCallback callback);

    // What the receive thread does with one datagram: length, tag, version, replay window,
    // then the feedback callback or apply_input. Public so it can be driven without a socket.
    void handle_datagram(const uint8_t* data, size_t length);
    bool accept_sequence(uint16_t seq);
    void apply_input(const InputPacket& packet);
    void release_stuck_inputs();

    bool headless() const { return !sink_; }
    uint64_t received() const { return received_.load(); }
    uint64_t applied() const { return applied_.load(); }
    uint64_t feedback() const { return feedback_.load(); }
    // Authentic datagrams refused as repeats: a sequence number the window refuses, or a nonce
    // already accepted under the current key.
    uint64_t replayed() const { return replayed_.load(); }

private:
    void recv_loop();
    void emit(uint16_t type, uint16_t code, int32_t value);
    void sync() { emit(EV_SYN, SYN_REPORT, 0); }
    bool apply_buttons(uint8_t mask);
    void apply_key(const InputPacket& packet, bool down);

    SinkFactory sink_factory_;
    std::unique_ptr<EventSink> sink_;
    UniqueFd socket_;
    uint8_t key_[kInputKeySize] = {};
    bool key_set_ = false;
    std::atomic<bool> running_{false};
    std::thread thread_;

    // Replay window; touched by the receive thread, and by set_key while stopped.
    uint16_t highest_seq_ = 0;
    uint64_t seen_bitmap_ = 0;
    bool have_any_ = false;
    NonceHistory nonces_;

    uint8_t button_mask_ = 0;
    std::mutex held_mutex_;
    std::unordered_set<int> held_keys_;
    std::mutex callback_mutex_;
    FeedbackCallback callback_;

    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> applied_{0};
    std::atomic<uint64_t> feedback_{0};
    std::atomic<uint64_t> replayed_{0};
};

}  // namespace qv

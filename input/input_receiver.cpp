#include "input/input_receiver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <string.h>
#include <sys/socket.h>

#include <cstdlib>

#include "core/log.h"
#include "input/key_mapping.h"

namespace qv {
namespace {

constexpr int kPollSliceMs = 200;
constexpr size_t kReceiveBufferSize = 256;
constexpr int kSocketBufferBytes = 65536;
constexpr uint16_t kButtonCodes[3] = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};
// Released at stop whether or not they were seen going down.
constexpr uint16_t kModifierCodes[8] = {KEY_LEFTALT,   KEY_RIGHTALT,   KEY_LEFTCTRL, KEY_RIGHTCTRL,
                                        KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTMETA, KEY_RIGHTMETA};

}  // namespace

InputReceiver::InputReceiver()
    : InputReceiver([] { return make_default_event_sink(std::getenv(kInputEventLogVariable)); }) {}

InputReceiver::InputReceiver(SinkFactory sink_factory) : sink_factory_(std::move(sink_factory)) {
    if (sodium_init() < 0) QV_LOG_ERROR("InputReceiver: libsodium initialization failed");
}

InputReceiver::~InputReceiver() {
    stop();
    sodium_memzero(key_, sizeof(key_));
}

bool InputReceiver::set_key(const uint8_t* key, size_t length) {
    if (length != kInputKeySize || key == nullptr) {
        QV_LOG_ERROR("InputReceiver: invalid key size %zu", length);
        return false;
    }
    if (key_set_ && sodium_memcmp(key_, key, kInputKeySize) != 0) {
        have_any_ = false;
        highest_seq_ = 0;
        seen_bitmap_ = 0;
        nonces_.clear();
    }
    std::memcpy(key_, key, kInputKeySize);
    key_set_ = true;
    return true;
}

bool InputReceiver::start(uint16_t port) {
    if (running_.load()) return true;
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        QV_LOG_ERROR("InputReceiver: socket() failed: %s", strerror(errno));
        return false;
    }
    // No SO_REUSEADDR: with it another local user could bind 127.0.0.1 on this port and take
    // the player's input. A UDP port is free again as soon as it is closed.
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
        QV_LOG_ERROR("InputReceiver: bind :%u failed: %s", unsigned(port), strerror(errno));
        return false;
    }
    socket_ = std::move(fd);
    sink_ = sink_factory_ ? sink_factory_() : nullptr;
    running_.store(true);
    thread_ = std::thread([this] { recv_loop(); });
    QV_LOG_INFO("InputReceiver: listening on UDP port %u%s", unsigned(port),
                sink_ ? "" : " (headless — events decoded but not injected)");
    return true;
}

void InputReceiver::stop() {
    const bool was_started = socket_.valid();
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    if (!was_started) return;
    release_stuck_inputs();
    sink_.reset();
    socket_.reset();
    QV_LOG_INFO("InputReceiver: stopped (%llu received, %llu applied)", (unsigned long long)received_.load(),
                (unsigned long long)applied_.load());
}

void InputReceiver::set_feedback_callback(FeedbackCallback callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback_.swap(callback);
    callback = nullptr;  // the old callback dies under the lock
}

void InputReceiver::recv_loop() {
    uint8_t buffer[kReceiveBufferSize];
    while (running_.load()) {
        pollfd pfd{socket_.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, kPollSliceMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            QV_LOG_ERROR("InputReceiver: poll failed: %s", strerror(errno));
            return;
        }
        if (ready == 0) continue;
        const ssize_t n = ::recv(socket_.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 1) continue;
        received_.fetch_add(1);
        handle_datagram(buffer, size_t(n));
    }
}

void InputReceiver::handle_datagram(const uint8_t* data, size_t length) {
    if (!key_set_) {
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true))
            QV_LOG_ERROR("InputReceiver: no decryption key — dropping all input packets");
        return;
    }
    if (length != kInputDatagramSize) return;
    InputPacket packet;
    if (!open_input_datagram(data, length, key_, packet)) {
        QV_LOG_TRACE("InputReceiver: decryption failed (auth)");
        return;
    }
    if (packet.version != kInputVersion) return;
    // The nonce first: accept_sequence moves the window, which a replay must not do.
    if (nonces_.contains(data) || !accept_sequence(packet.seq)) {
        replayed_.fetch_add(1);
        return;
    }
    nonces_.insert(data);
    if (is_feedback_type(packet.type)) {
        feedback_.fetch_add(1);
        std::lock_guard<std::mutex> lock(callback_mutex_);
        if (callback_) callback_(packet);
        return;
    }
    apply_input(packet);
    applied_.fetch_add(1);
}

bool InputReceiver::accept_sequence(uint16_t seq) {
    if (!have_any_) {
        have_any_ = true;
        highest_seq_ = seq;
        seen_bitmap_ = 1;
        return true;
    }
    const int d = int16_t(uint16_t(seq - highest_seq_));
    if (d > 0) {
        seen_bitmap_ = d < 64 ? (seen_bitmap_ << d) | 1 : 1;
        highest_seq_ = seq;
        return true;
    }
    const int age = -d;
    if (age > 63) return false;
    const uint64_t bit = uint64_t(1) << age;
    if (seen_bitmap_ & bit) return false;
    seen_bitmap_ |= bit;
    return true;
}

void InputReceiver::emit(uint16_t type, uint16_t code, int32_t value) {
    if (!sink_) return;
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    sink_->write_event(event);
}

bool InputReceiver::apply_buttons(uint8_t mask) {
    bool changed = false;
    for (int i = 0; i < 3; ++i) {
        const uint8_t bit = uint8_t(1u << i);
        if ((mask & bit) != (button_mask_ & bit)) {
            emit(EV_KEY, kButtonCodes[i], (mask & bit) ? 1 : 0);
            changed = true;
        }
    }
    button_mask_ = mask;
    return changed;
}

void InputReceiver::apply_key(const InputPacket& packet, bool down) {
    const uint16_t vk = packet.u16_at(12);
    const uint8_t scan = packet.u8_at(14);
    const bool extended = (packet.u8_at(15) & kKeyFlagExtended) != 0;
    const int code = map_key(vk, scan, extended);
    if (code == kUnmappedKey) {
        QV_LOG_TRACE("InputReceiver: unmapped key vk=0x%02x scan=0x%02x ext=%d", unsigned(vk), unsigned(scan),
                     extended ? 1 : 0);
        return;
    }
    emit(EV_KEY, uint16_t(code), down ? 1 : 0);
    {
        std::lock_guard<std::mutex> lock(held_mutex_);
        if (down) {
            held_keys_.insert(code);
        } else {
            held_keys_.erase(code);
        }
    }
    sync();
}

void InputReceiver::apply_input(const InputPacket& packet) {
    switch (packet.type) {
        case kInputMotion: {
            const int16_t dx = packet.i16_at(12);
            const int16_t dy = packet.i16_at(14);
            if (dx != 0) emit(EV_REL, REL_X, dx);
            if (dy != 0) emit(EV_REL, REL_Y, dy);
            apply_buttons(packet.u8_at(16));
            sync();
            break;
        }
        case kInputButtons:
            if (apply_buttons(packet.u8_at(16))) sync();
            break;
        case kInputWheel: {
            const int notches = packet.i16_at(14) / 120;  // truncates toward zero
            if (notches != 0) emit(EV_REL, REL_WHEEL, notches);
            sync();
            break;
        }
        case kInputKeyDown:
        case kInputKeyUp:
            apply_key(packet, packet.type == kInputKeyDown);
            break;
        default:
            break;  // unknown types count as applied and do nothing
    }
}

void InputReceiver::release_stuck_inputs() {
    {
        std::lock_guard<std::mutex> lock(held_mutex_);
        for (int code : held_keys_) emit(EV_KEY, uint16_t(code), 0);
        if (!held_keys_.empty())
            QV_LOG_INFO("InputReceiver: released %zu tracked pressed keys", held_keys_.size());
        held_keys_.clear();
    }
    for (uint16_t code : kModifierCodes) emit(EV_KEY, code, 0);
    for (uint16_t code : kButtonCodes) emit(EV_KEY, code, 0);
    sync();
    button_mask_ = 0;
}

}  // namespace qv

// The receiver over real loopback UDP with sealed datagrams; only the kernel device is
// replaced, by a sink that records the events the device would get.
#include "input/input_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/input_events.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

using test::Ev;
using test::key;
using test::kSyn;

struct Recording {
    std::mutex mutex;
    std::vector<Ev> events;
    std::vector<Ev> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(events, {});
    }
};

class RecordingSink : public EventSink {
public:
    explicit RecordingSink(std::shared_ptr<Recording> r) : r_(std::move(r)) {}
    void write_event(const input_event& e) override {
        // The device gets the kernel's 24-byte struct with a zero time stamp.
        static_assert(sizeof(input_event) == 24);
        EXPECT_EQ(e.input_event_sec, 0);
        EXPECT_EQ(e.input_event_usec, 0);
        std::lock_guard<std::mutex> lock(r_->mutex);
        r_->events.push_back({e.type, e.code, e.value});
    }

private:
    std::shared_ptr<Recording> r_;
};

InputPacket packet(uint8_t type) {
    InputPacket p;
    p.type = type;
    return p;
}
InputPacket key_packet(bool down, uint16_t vk, uint8_t scan, bool extended = false) {
    InputPacket p = packet(down ? kInputKeyDown : kInputKeyUp);
    p.set_u16(12, vk);
    p.set_u8(14, scan);
    p.set_u8(15, extended ? kKeyFlagExtended : 0);
    return p;
}

class InputReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        randombytes_buf(key_, sizeof(key_));
        salt_ = randombytes_random();
        recording_ = std::make_shared<Recording>();
        auto r = recording_;
        receiver_ = std::make_unique<InputReceiver>([r] { return std::make_unique<RecordingSink>(r); });
        ASSERT_TRUE(receiver_->set_key(key_, sizeof(key_)));
        start();
        sender_.reset(::socket(AF_INET, SOCK_DGRAM, 0));
        ASSERT_TRUE(sender_.valid());
    }

    // A leased port: nobody else binds it between tests or across a restart.
    void start() {
        ASSERT_NE(lease_.base(), 0) << "no port lease";
        port_ = lease_.base();
        ASSERT_TRUE(receiver_->start(port_));
    }

    void send_raw(const uint8_t* data, size_t n) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(sender_.get(), data, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  ssize_t(n));
        ++sent_;
    }
    // Seals with an explicit seq; the nonce counter always advances so no nonce repeats.
    void send(InputPacket p, uint16_t seq, const uint8_t* with_key = nullptr) {
        p.seq = seq;
        uint8_t nonce[kInputNonceSize];
        make_input_nonce(salt_, ++nonce_counter_, nonce);
        uint8_t dgram[kInputDatagramSize];
        ASSERT_TRUE(seal_input_datagram(p, with_key ? with_key : key_, nonce, dgram));
        send_raw(dgram, sizeof(dgram));
    }
    void send(const InputPacket& p) { send(p, next_seq_++); }
    // Everything sent has been taken off the socket and handled.
    void drain() {
        ASSERT_TRUE(test::wait_until([&] { return receiver_->received() >= sent_; }, 3s))
            << "received " << receiver_->received() << " of " << sent_;
    }
    // stop joins the receive thread, so the last datagram taken off the socket is handled.
    std::vector<Ev> stop_and_take() {
        drain();
        receiver_->stop();
        return recording_->take();
    }

    uint8_t key_[kInputKeySize];
    uint32_t salt_ = 0;
    uint64_t nonce_counter_ = 0;
    uint16_t next_seq_ = 100;
    uint64_t sent_ = 0;
    test::PortLease lease_{1};
    uint16_t port_ = 0;
    std::shared_ptr<Recording> recording_;
    std::unique_ptr<InputReceiver> receiver_;
    UniqueFd sender_;
};

// The eleven key-ups that stop always sends after the tracked keys, then one SYN.
std::vector<Ev> release_tail() {
    std::vector<Ev> t;
    for (uint16_t c : {56, 100, 29, 97, 42, 54, 125, 126, 272, 273, 274}) t.push_back(key(c, 0));
    t.push_back(kSyn);
    return t;
}

TEST_F(InputReceiverTest, BadDatagramsAreCountedAndNeverReachTheSink) {
    test::LogCapture log(LogLevel::Trace);
    uint8_t good[kInputDatagramSize];
    InputPacket down = key_packet(true, 0x41, 0x1E);
    down.seq = 1;
    ASSERT_TRUE(seal_input_datagram(down, key_, salt_, 1, good));

    std::vector<uint8_t> shorter(good, good + 55), longer(good, good + 56);
    longer.push_back(0);
    send_raw(shorter.data(), shorter.size());
    send_raw(longer.data(), longer.size());
    uint8_t forged[kInputDatagramSize];
    std::memcpy(forged, good, sizeof(forged));
    forged[kInputDatagramSize - 1] ^= 0x80;  // tag
    send_raw(forged, sizeof(forged));
    uint8_t stranger[kInputKeySize];
    randombytes_buf(stranger, sizeof(stranger));
    send(key_packet(true, 0x42, 0x30), 2, stranger);
    InputPacket v2 = key_packet(true, 0x43, 0x2E);
    v2.version = 2;
    send(v2, 3);
    drain();

    EXPECT_EQ(receiver_->received(), 5u);
    EXPECT_EQ(receiver_->applied(), 0u);
    EXPECT_TRUE(recording_->take().empty());
    // Only the two authentication failures leave a line, at TRACE; lengths and versions none.
    const std::string text = log.text();
    EXPECT_EQ(log.count("[TRACE] InputReceiver: decryption failed (auth)"), 2) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;

    // Rejected packets must not have advanced the replay window: seq 1 still goes in, once.
    send_raw(good, sizeof(good));
    send_raw(good, sizeof(good));
    const std::vector<Ev> events = stop_and_take();
    EXPECT_EQ(receiver_->applied(), 1u);
    std::vector<Ev> expected = {key(30, 1), kSyn, key(30, 0)};
    for (const Ev& e : release_tail()) expected.push_back(e);
    EXPECT_EQ(events, expected);
}

TEST_F(InputReceiverTest, ReplayWindowOverTheWire) {
    struct Step {
        uint16_t seq;
        bool accepted;
    };
    // Forward hops below half the number space carry the window to the wrap-around.
    const Step kSteps[] = {{10, true},    {9, true},   {9, false},     {11, true},
                           {74, true},    {10, false}, {30000, true},  {60000, true},
                           {65535, true}, {0, true},   {65535, false}, {1, true}};
    uint64_t expected_applied = 0;
    for (const Step& s : kSteps) {
        send(packet(kInputWheel), s.seq);  // wheel with delta 0: one SYN per accepted packet
        expected_applied += s.accepted;
    }
    const std::vector<Ev> events = stop_and_take();
    EXPECT_EQ(receiver_->applied(), expected_applied);
    EXPECT_EQ(events.size(), expected_applied + release_tail().size());
}

// A captured key-down sent again once the launcher's numbering has moved on by `distance`: at
// 63 and 64 the window refuses it; from 32769 on its seq looks new again, and only the nonce,
// already accepted under this key, gives it away. Either way it counts as a replay and leaves
// the window alone, so the launcher's next packet still goes in.
TEST_F(InputReceiverTest, ACapturedDatagramStaysRefusedAsTheSequenceMovesOn) {
    for (uint32_t distance : {63u, 64u, 32767u, 32768u, 32769u, 40000u}) {
        SCOPED_TRACE(distance);
        uint8_t fresh[kInputKeySize];
        randombytes_buf(fresh, sizeof(fresh));
        receiver_->stop();
        ASSERT_TRUE(receiver_->set_key(fresh, sizeof(fresh)));
        std::memcpy(key_, fresh, sizeof(key_));
        start();
        recording_->take();
        const uint64_t replayed_before = receiver_->replayed();

        const uint16_t first = 1000;
        InputPacket down = key_packet(true, 0x41, 0x1E);
        down.seq = first;
        uint8_t nonce[kInputNonceSize];
        make_input_nonce(salt_, ++nonce_counter_, nonce);
        uint8_t captured[kInputDatagramSize];
        ASSERT_TRUE(seal_input_datagram(down, key_, nonce, captured));
        send_raw(captured, sizeof(captured));
        send(key_packet(false, 0x41, 0x1E), uint16_t(first + 1));
        // The launcher's numbering moves on in hops the window accepts (below half the space).
        for (uint32_t at = 20000; at < distance; at += 20000) send(packet(5), uint16_t(first + at));
        send(packet(5), uint16_t(first + distance));
        send_raw(captured, sizeof(captured));
        send(key_packet(true, 0x42, 0x30), uint16_t(first + distance + 1));  // 'B'
        send(key_packet(false, 0x42, 0x30), uint16_t(first + distance + 2));
        drain();
        EXPECT_EQ(receiver_->replayed() - replayed_before, 1u);
        receiver_->stop();
        std::vector<Ev> want = {key(KEY_A, 1), kSyn, key(KEY_A, 0), kSyn,
                                key(KEY_B, 1), kSyn, key(KEY_B, 0), kSyn};
        for (const Ev& e : release_tail()) want.push_back(e);
        EXPECT_EQ(recording_->take(), want) << "the replay was typed again, or shut out what came after";
    }
}

TEST(InputReceiverSequence, AcceptSequenceTable) {
    InputReceiver r(nullptr);
    struct Step {
        uint16_t seq;
        bool accepted;
    };
    const Step kSteps[] = {{10, true},  {9, true},    {9, false},     {11, true},  {74, true},
                           {10, false}, {11, false},  {73, true},     {74, false}, {200, true},
                           {137, true}, {136, false}, {65535, false}, {201, true}};
    for (const Step& s : kSteps) EXPECT_EQ(r.accept_sequence(s.seq), s.accepted) << "seq " << s.seq;
    InputReceiver wrap(nullptr);
    EXPECT_TRUE(wrap.accept_sequence(65535));
    EXPECT_TRUE(wrap.accept_sequence(0));
    EXPECT_FALSE(wrap.accept_sequence(65535));
    EXPECT_TRUE(wrap.accept_sequence(65534));
}

TEST_F(InputReceiverTest, PointerWheelAndButtons) {
    InputPacket move = packet(kInputMotion);
    move.set_u16(12, uint16_t(-5));
    move.set_u16(14, 7);
    move.set_u8(16, 0x01);  // left goes down with the motion
    send(move);
    InputPacket still = packet(kInputMotion);
    still.set_u8(16, 0x01);  // nothing moves, nothing changes: only a SYN
    send(still);
    InputPacket buttons = packet(kInputButtons);
    buttons.set_u8(16, 0x06);  // left up, right and middle down
    send(buttons);
    send(buttons);  // no change: no SYN
    for (int16_t delta : {119, 120, -240, -119}) {
        InputPacket wheel = packet(kInputWheel);
        wheel.set_u16(14, uint16_t(delta));
        send(wheel);
    }
    InputPacket unknown = packet(5);
    send(unknown);
    const std::vector<Ev> events = stop_and_take();
    EXPECT_EQ(receiver_->applied(), 9u);
    std::vector<Ev> expected = {
        {EV_REL, REL_X, -5},
        {EV_REL, REL_Y, 7},
        key(BTN_LEFT, 1),
        kSyn,  // motion
        kSyn,  // still
        key(BTN_LEFT, 0),
        key(BTN_RIGHT, 1),
        key(BTN_MIDDLE, 1),
        kSyn,  // buttons
        kSyn,  // wheel 119
        {EV_REL, REL_WHEEL, 1},
        kSyn,
        {EV_REL, REL_WHEEL, -2},
        kSyn,  // 120, -240
        kSyn,  // -119
    };
    for (const Ev& e : release_tail()) expected.push_back(e);
    EXPECT_EQ(events, expected);
}

TEST_F(InputReceiverTest, KeysAreMappedAndStuckOnesReleasedAtStop) {
    test::LogCapture log(LogLevel::Info);
    send(key_packet(true, 0xA0, 0x2A));  // left shift
    send(key_packet(true, 0x41, 0x1E));  // 'A'
    send(key_packet(true, 0x42, 0x00));  // 'B' by virtual key
    send(key_packet(false, 0x42, 0x00));
    send(key_packet(true, 0x26, 0x48, true));  // up arrow
    send(key_packet(false, 0x26, 0x48, true));
    send(key_packet(true, 0x10, 0x00));  // generic shift: unmapped, nothing injected or held
    const std::vector<Ev> events = stop_and_take();

    const std::vector<Ev> head = {key(42, 1), kSyn, key(30, 1),  kSyn, key(48, 1),  kSyn,
                                  key(48, 0), kSyn, key(103, 1), kSyn, key(103, 0), kSyn};
    ASSERT_EQ(events.size(), head.size() + 2 + release_tail().size());
    EXPECT_EQ(std::vector<Ev>(events.begin(), events.begin() + head.size()), head);
    // The two held keys go up first (any order), then the fixed tail.
    std::vector<Ev> held(events.begin() + head.size(), events.begin() + head.size() + 2);
    EXPECT_TRUE((held == std::vector<Ev>{key(42, 0), key(30, 0)}) ||
                (held == std::vector<Ev>{key(30, 0), key(42, 0)}));
    EXPECT_EQ(std::vector<Ev>(events.begin() + head.size() + 2, events.end()), release_tail());
    EXPECT_EQ(log.count("InputReceiver: released 2 tracked pressed keys"), 1);
    EXPECT_TRUE(log.contains("InputReceiver: stopped (7 received, 7 applied)"));

    // A second stop, and a later stop after restart with nothing held, release nothing tracked.
    receiver_->stop();
    EXPECT_TRUE(recording_->take().empty());
}

TEST_F(InputReceiverTest, FeedbackGoesToTheCallbackUnchanged) {
    std::mutex m;
    std::vector<InputPacket> got;
    receiver_->set_feedback_callback([&](const InputPacket& p) {
        std::lock_guard<std::mutex> lock(m);
        got.push_back(p);
    });
    InputPacket legacy = packet(kFeedbackKeyframe);  // all-zero payload
    InputPacket stats = packet(kFeedbackStats);
    stats.set_u16(12, 250);
    stats.set_u16(14, 40);
    send(legacy);
    send(stats);
    send(packet(kFeedbackGeneric));
    const std::vector<Ev> events = stop_and_take();
    EXPECT_EQ(receiver_->feedback(), 3u);
    EXPECT_EQ(receiver_->applied(), 0u);
    EXPECT_EQ(events, release_tail()) << "feedback injects nothing";
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, kFeedbackKeyframe);
    EXPECT_EQ(std::memcmp(got[0].payload, legacy.payload, 16), 0);
    EXPECT_EQ(got[0].seq, 100);
    EXPECT_EQ(got[1].u16_at(12), 250);
    EXPECT_EQ(got[1].u16_at(14), 40);
}

TEST_F(InputReceiverTest, ReplayWindowSurvivesARestartWithTheSameKeyOnly) {
    send(key_packet(true, 0x41, 0x1E), 500);
    send(key_packet(false, 0x41, 0x1E), 501);
    drain();
    receiver_->stop();
    recording_->take();

    // Same key (a derived key after a reconnect): a captured packet stays refused.
    ASSERT_TRUE(receiver_->set_key(key_, sizeof(key_)));
    start();
    send(key_packet(true, 0x41, 0x1E), 500);
    drain();
    receiver_->stop();
    EXPECT_EQ(recording_->take(), release_tail()) << "replayed key-down typed again";

    // A fresh key cannot authenticate old packets, so a launcher restarting at 0 is heard.
    uint8_t fresh[kInputKeySize];
    randombytes_buf(fresh, sizeof(fresh));
    ASSERT_TRUE(receiver_->set_key(fresh, sizeof(fresh)));
    std::memcpy(key_, fresh, sizeof(key_));
    start();
    send(key_packet(true, 0x42, 0x00), 0);
    send(key_packet(false, 0x42, 0x00), 1);
    std::vector<Ev> expected = {key(48, 1), kSyn, key(48, 0), kSyn};
    for (const Ev& e : release_tail()) expected.push_back(e);
    EXPECT_EQ(stop_and_take(), expected);
}

// Sends two datagrams to a receiver that has no key and waits until both are taken; false when
// they are not.
bool feed_keyless(InputReceiver& r, uint16_t port) {
    uint8_t key[kInputKeySize] = {};
    uint8_t dgram[kInputDatagramSize];
    if (!seal_input_datagram(key_packet(true, 0x41, 0), key, 1, 1, dgram)) return false;
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint64_t before = r.received();
    for (int i = 0; i < 2; ++i)
        sendto(s.get(), dgram, sizeof(dgram), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    return test::wait_until([&] { return r.received() == before + 2; }, 3s);
}

TEST(InputReceiverKey, WrongSizeIsRefusedAndNoKeyDropsEverything) {
    test::LogCapture log(LogLevel::Info);
    auto recording = std::make_shared<Recording>();
    InputReceiver r([recording] { return std::make_unique<RecordingSink>(recording); });
    uint8_t key[33] = {};
    EXPECT_FALSE(r.set_key(key, 16));
    EXPECT_FALSE(r.set_key(key, 33));
    EXPECT_TRUE(log.contains("InputReceiver: invalid key size 16"));
    EXPECT_TRUE(log.contains("InputReceiver: invalid key size 33"));

    test::PortLease lease(1);
    ASSERT_NE(lease.base(), 0) << "no port lease";
    ASSERT_TRUE(r.start(lease.base()));
    ASSERT_TRUE(feed_keyless(r, lease.base()));
    r.stop();
    EXPECT_EQ(r.applied(), 0u);
    EXPECT_EQ(recording->take(), release_tail());
}

// The missing-key ERROR comes once per process, not once per packet or per receiver. A fresh
// process (the binary run again for this test alone) starts without the line already printed.
TEST(InputReceiverKey, NoKeyErrorComesOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto two_receivers = [] {
        // In a scope of its own: _exit runs no destructor, and the log capture and the port
        // lease leave files behind unless they are gone first.
        {
            test::LogCapture log(LogLevel::Info);
            test::PortLease lease(1);
            int fed = 0;
            for (int round = 0; round < 2 && lease.base() != 0; ++round) {
                InputReceiver r(nullptr);
                fed += r.start(lease.base()) && feed_keyless(r, lease.base());
            }
            std::fprintf(stderr, "fed %d, errors %d\n", fed,
                         log.count("[ERROR] InputReceiver: no decryption key — dropping all input packets"));
            std::fflush(stderr);
        }
        _exit(0);
    };
    EXPECT_EXIT(two_receivers(), testing::ExitedWithCode(0), "fed 2, errors 1\n");
}

TEST(InputReceiverDevice, MissingDeviceRunsHeadless) {
    if (access("/dev/uinput", F_OK) == 0)
        GTEST_SKIP() << "/dev/uinput exists here; the headless path needs it absent";
    test::LogCapture log(LogLevel::Info);
    InputReceiver r;
    test::PortLease lease(1);
    const uint16_t port = lease.base();
    ASSERT_NE(port, 0) << "no port lease";
    ASSERT_TRUE(r.start(port));
    EXPECT_TRUE(r.headless());
    EXPECT_TRUE(log.contains(
        "InputReceiver: cannot open /dev/uinput (No such file or directory) — input injection disabled"));
    EXPECT_TRUE(log.contains("InputReceiver: listening on UDP port " + std::to_string(port) +
                             " (headless — events decoded but not injected)"));
    r.stop();
    EXPECT_TRUE(log.contains("InputReceiver: stopped (0 received, 0 applied)"));
}

TEST(InputReceiverDevice, NotADeviceFailsTheSetupAndRunsHeadless) {
    test::TempDir dir;
    const std::string path = dir.file("uinput");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    test::LogCapture log(LogLevel::Info);
    EXPECT_EQ(UinputSink::create(path), nullptr);
    EXPECT_TRUE(log.contains("InputReceiver: UI_SET_EVBIT failed: Inappropriate ioctl for device"));
}

TEST(InputReceiverPort, TheInputPortCannotBeShared) {
    test::PortLease lease(1);
    ASSERT_NE(lease.base(), 0) << "no port lease";
    InputReceiver r(nullptr);
    ASSERT_TRUE(r.start(lease.base()));
    EXPECT_EQ(test::take_udp_port(lease.base()), "") << "a second socket bound the input port";
    // A restart (a launcher's reconnect) binds the port again at once.
    r.stop();
    EXPECT_TRUE(r.start(lease.base()));
    EXPECT_EQ(test::take_udp_port(lease.base()), "");
}

TEST(InputReceiverPort, BindFailureIsReported) {
    UniqueFd holder(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(holder.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const unsigned port = ntohs(addr.sin_port);
    test::LogCapture log(LogLevel::Info);
    InputReceiver r(nullptr);
    EXPECT_FALSE(r.start(uint16_t(port)));
    EXPECT_TRUE(
        log.contains("InputReceiver: bind :" + std::to_string(port) + " failed: Address already in use"));
    r.stop();
    EXPECT_FALSE(log.contains("InputReceiver: stopped"));
}

}  // namespace
}  // namespace qv

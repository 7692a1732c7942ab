#include "session/feedback_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <chrono>

#include "core/unique_fd.h"
#include "input/input_receiver.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

InputPacket keyframe_request(uint32_t last_delivered, uint32_t first_missing, uint32_t last_missing,
                             uint8_t flags, uint8_t attempt) {
    InputPacket p = invalidation_request(last_delivered, first_missing, last_missing, flags, attempt);
    p.set_u16(24, 0xBEEF);  // not checked
    return p;
}
InputPacket legacy_request() {
    InputPacket p;
    p.type = kFeedbackKeyframe;
    return p;
}
InputPacket valid_request() { return keyframe_request(5, 6, 9, 0x01, 0); }
InputPacket statistics(uint16_t loss, uint16_t rtt, bool keyframe_wanted) {
    InputPacket p;
    p.type = kFeedbackStats;
    p.set_u16(12, loss);
    p.set_u16(14, rtt);
    p.set_u16(16, 599);
    p.set_u8(24, keyframe_wanted ? 0x01 : 0x00);
    return p;
}

TEST(FeedbackClassification, RulesInOrder) {
    struct Case {
        InputPacket packet;
        FeedbackVerdict verdict;
        const char* reason;
    };
    const Case kCases[] = {
        {legacy_request(), FeedbackVerdict::Legacy, ""},
        {keyframe_request(0, 0, 0, 0, 1), FeedbackVerdict::Invalid, "last_delivered == 0"},  // not all zero
        {keyframe_request(0xFFFFFFFF, 0, 0, 1, 0), FeedbackVerdict::Invalid, "last_delivered + 1 overflows"},
        {keyframe_request(5, 7, 9, 1, 0), FeedbackVerdict::Invalid, "first_missing != L + 1"},
        {keyframe_request(5, 6, 5, 1, 0), FeedbackVerdict::Invalid, "last_missing < first_missing"},
        {keyframe_request(5, 6, 300, 1, 0), FeedbackVerdict::Invalid, "span > 255"},
        {keyframe_request(5, 6, 260, 1, 0), FeedbackVerdict::Valid, ""},  // span exactly 255
        {keyframe_request(5, 6, 9, 0x02, 0), FeedbackVerdict::Invalid, "epoch bit unset"},
        {keyframe_request(5, 6, 9, 0x01, 3), FeedbackVerdict::Invalid, "attempt > 2"},
        {keyframe_request(5, 6, 9, 0x03, 2), FeedbackVerdict::Valid, ""},
        {keyframe_request(0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0), FeedbackVerdict::Valid, ""},
        // Earlier rules win: span and attempt both wrong reports the span.
        {keyframe_request(5, 6, 300, 1, 9), FeedbackVerdict::Invalid, "span > 255"},
    };
    for (const Case& c : kCases) {
        const FeedbackClassification got = classify_keyframe_request(c.packet);
        EXPECT_EQ(got.verdict, c.verdict) << c.reason;
        EXPECT_EQ(got.reason, c.reason);
    }
    const FeedbackClassification v = classify_keyframe_request(keyframe_request(5, 6, 9, 0x01, 2));
    EXPECT_EQ(v.last_delivered, 5u);
    EXPECT_EQ(v.first_missing, 6u);
    EXPECT_EQ(v.last_missing, 9u);
    EXPECT_EQ(v.flags, 0x01);
    EXPECT_EQ(v.attempt, 2);
}

TEST(KeyframeWindows, FollowTheRoundTrip) {
    struct Case {
        float rtt_ms;
        int64_t in_flight_us;
        int64_t stats_us;
    };
    const Case kCases[] = {
        {0.0f, 250'000, 500'000},    {40.0f, 190'000, 440'000}, {999.0f, 1'149'000, 1'399'000},
        {1000.0f, 250'000, 500'000}, {-3.0f, 250'000, 500'000}, {0.5f, 150'500, 400'500},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(keyframe_in_flight_window(c.rtt_ms), c.in_flight_us) << c.rtt_ms;
        EXPECT_EQ(stats_keyframe_window(c.rtt_ms), c.stats_us) << c.rtt_ms;
    }
}

class FeedbackHandlerTest : public ::testing::Test {
protected:
    int64_t now_ = 50'000'000;
    SessionControl control_;
    RfiPolicy policy_{true};
    FeedbackCounters counters_;
    FeedbackHandler handler_{control_, policy_, counters_, [this] { return now_; }};

    bool take_idr() { return control_.idr_requested.exchange(false); }
    void counts(uint64_t requests, uint64_t valid, uint64_t fallbacks) {
        EXPECT_EQ(counters_.requests.load(), requests);
        EXPECT_EQ(counters_.valid.load(), valid);
        EXPECT_EQ(counters_.idr_fallbacks.load(), fallbacks);
    }
};

TEST_F(FeedbackHandlerTest, MalformedAndLegacyRequestsAskForAKeyFrame) {
    for (const InputPacket& p :
         {legacy_request(), keyframe_request(5, 6, 300, 1, 0), keyframe_request(5, 6, 9, 1, 3)}) {
        handler_(p);
        EXPECT_TRUE(take_idr());
        now_ += 10'000;
    }
    counts(3, 0, 0);
    handler_(InputPacket{});  // type 0 is not feedback; type 6 carries nothing read
    InputPacket generic;
    generic.type = kFeedbackGeneric;
    generic.set_u8(24, 1);
    handler_(generic);
    EXPECT_FALSE(take_idr());
    counts(3, 0, 0);
}

TEST_F(FeedbackHandlerTest, ValidRequestsFallBackAtMostOncePerSecond) {
    policy_.apply_backend_gate();
    EXPECT_FALSE(policy_.backend_supports());
    handler_(valid_request());
    EXPECT_TRUE(take_idr());
    now_ += 300'000;
    handler_(valid_request());
    EXPECT_FALSE(take_idr()) << "second valid request inside the fallback spacing";
    counts(2, 2, 2);
    now_ += 699'999;
    handler_(valid_request());
    EXPECT_FALSE(take_idr());
    now_ += 1;  // one second after the first fallback
    handler_(valid_request());
    EXPECT_TRUE(take_idr());
    counts(4, 4, 4);
    // A legacy request is not held back by the fallback's spacing.
    handler_(legacy_request());
    EXPECT_TRUE(take_idr());
    counts(5, 4, 4);
}

TEST_F(FeedbackHandlerTest, KeyFrameInFlightAnswersTheRequest) {
    control_.last_keyframe_us = now_ - 100'000;  // rtt 0: window 250 ms
    handler_(legacy_request());
    EXPECT_FALSE(take_idr());
    EXPECT_EQ(control_.idr_answered_in_flight.load(), 1u);
    // A valid one inside the window still uses up the fallback slot but is answered in flight.
    handler_(valid_request());
    EXPECT_FALSE(take_idr());
    EXPECT_EQ(control_.idr_answered_in_flight.load(), 2u);
    counts(2, 1, 1);
    now_ += 150'000;  // 250 ms after the key frame
    handler_(legacy_request());
    EXPECT_TRUE(take_idr());
    // The control channel's "request_idr" goes the same way.
    control_.last_keyframe_us = now_;
    EXPECT_FALSE(request_keyframe(control_, now_ + 249'999));
    EXPECT_TRUE(request_keyframe(control_, now_ + 250'000));
    EXPECT_EQ(control_.idr_answered_in_flight.load(), 3u);
    control_.last_keyframe_us = 0;  // never: never dropped
    EXPECT_TRUE(request_keyframe(control_, 1));
}

// The frame loop takes the figures to the screen from here (FrameLoop's own test follows them).
TEST_F(FeedbackHandlerTest, StatisticsReachTheSession) {
    handler_(statistics(250, 40, false));
    EXPECT_FLOAT_EQ(control_.packet_loss_pct.load(), 2.5f);
    EXPECT_FLOAT_EQ(control_.rtt_ms.load(), 40.0f);
    EXPECT_EQ(control_.last_udp_stats_us.load(), now_);
    EXPECT_EQ(control_.receiver_reports.load(), 1u) << "the adaptive bitrate judges each report once";
    EXPECT_FALSE(take_idr());

    // Key frame wanted 300 ms after a key frame: inside rtt + 400 ms, nothing requested.
    control_.last_keyframe_us = now_;
    now_ += 300'000;
    handler_(statistics(250, 40, true));
    EXPECT_FALSE(take_idr());
    EXPECT_EQ(control_.idr_answered_in_flight.load(), 0u) << "statistics do not count as answered";
    now_ += 140'000;  // 440 ms
    handler_(statistics(250, 40, true));
    EXPECT_TRUE(take_idr());
}

// Those taken count as receiver reports, as the datagrams do: the adaptive bitrate hears a
// launcher that sends its statistics over TCP only.
TEST_F(FeedbackHandlerTest, LauncherTcpStatisticsWaitTwoSecondsAfterUdpOnes) {
    EXPECT_TRUE(accept_launcher_stats(control_, 80.0f, 1.0f, now_)) << "no UDP statistics yet";
    EXPECT_EQ(control_.receiver_reports.load(), 1u);
    handler_(statistics(250, 40, false));
    struct Step {
        int64_t after_us;
        bool stored;
        uint64_t reports;  // receiver reports so far
    };
    for (const Step& s : {Step{1'000, false, 2}, Step{1'999'999, false, 2}, Step{2'000'000, true, 3}}) {
        EXPECT_EQ(accept_launcher_stats(control_, 80.0f, 1.0f, now_ + s.after_us), s.stored) << s.after_us;
        EXPECT_EQ(control_.receiver_reports.load(), s.reports) << s.after_us;
    }
    EXPECT_FLOAT_EQ(control_.rtt_ms.load(), 80.0f);
    EXPECT_FLOAT_EQ(control_.packet_loss_pct.load(), 1.0f);
}

// The whole path: a sealed datagram over loopback through the input receiver to the handler.
TEST(FeedbackOverTheWire, SealedRequestsReachTheHandler) {
    ASSERT_GE(sodium_init(), 0);
    uint8_t key[kInputKeySize];
    randombytes_buf(key, sizeof(key));
    SessionControl control;
    RfiPolicy policy(false);
    FeedbackCounters counters;
    InputReceiver receiver(nullptr);
    ASSERT_TRUE(receiver.set_key(key, sizeof(key)));
    receiver.set_feedback_callback(FeedbackHandler(control, policy, counters));
    test::PortLease lease(1);
    const uint16_t port = lease.base();
    ASSERT_NE(port, 0) << "no port lease";
    ASSERT_TRUE(receiver.start(port));

    UniqueFd s(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint64_t seq = 1;
    auto send = [&](const InputPacket& p, uint64_t sequence) {
        uint8_t dgram[kInputDatagramSize];
        ASSERT_TRUE(seal_input_datagram(p, key, 7, sequence, dgram));
        ASSERT_EQ(sendto(s.get(), dgram, sizeof(dgram), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  ssize_t(sizeof(dgram)));
    };
    send(statistics(250, 40, false), seq++);
    send(legacy_request(), seq++);
    ASSERT_TRUE(test::wait_until([&] { return counters.requests.load() == 1; }, 3s));
    EXPECT_TRUE(control.idr_requested.exchange(false));
    EXPECT_FLOAT_EQ(control.rtt_ms.load(), 40.0f);
    send(legacy_request(), seq - 1);  // replayed: never reaches the handler
    send(valid_request(), seq++);
    ASSERT_TRUE(test::wait_until([&] { return receiver.received() == 4; }, 3s));
    receiver.stop();
    EXPECT_EQ(counters.requests.load(), 2u);
    EXPECT_EQ(counters.valid.load(), 1u);
    EXPECT_EQ(receiver.feedback(), 3u);
}

}  // namespace
}  // namespace qv

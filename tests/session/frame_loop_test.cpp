// The frame loop with a scripted capture, the real libx264 encoder, packetizer, sealing and
// a UDP sender to a loopback socket; the clock and the sleep are injected.
#include "session/frame_loop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/unique_fd.h"
#include "encode/video_encoder.h"
#include "net/encryption.h"
#include "net/frame_reassembler.h"
#include "net/udp_sender.h"
#include "session/session_control.h"
#include "status/board.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

constexpr uint32_t kW = 160, kH = 96, kFps = 60;
constexpr int64_t kInterval = 16'666'666;

// Hands out a grey picture whose brightness changes per frame; a scripted turn may fail or
// cost time on the injected clock.
class ScriptedCapture final : public ICapture {
public:
    explicit ScriptedCapture(int64_t* now) : now_(now) {}
    std::deque<int> statuses;      // per call; 0 when empty
    std::deque<int64_t> costs_ns;  // per call; 0 when empty
    std::vector<int64_t> call_times;
    std::vector<bool> unchanged_accepted;  // per call: whether the loop would take "unchanged"
    bool noise = false;    // pictures that do not compress: frames of several packets
    int truncate_at = -1;  // this call's picture comes out one row short

    bool init() override { return true; }
    int capture_frame(CapturedFrame& frame) override {
        call_times.push_back(*now_);
        unchanged_accepted.push_back(frame.accept_unchanged);
        int status = take(statuses);
        *now_ += take(costs_ns);
        if (status != 0) return status;
        frame.width = kW;
        frame.height = kH;
        const bool short_picture = calls_ == truncate_at;
        frame.data.assign(size_t(kW) * (short_picture ? kH - 1 : kH) * 4, uint8_t(40 + 3 * (calls_++ % 50)));
        if (noise)
            for (auto& byte : frame.data) byte = uint8_t(rng_());
        frame.timestamp = uint64_t(*now_ / 1000);
        return 0;
    }
    uint32_t width() const override { return kW; }
    uint32_t height() const override { return kH; }

private:
    template <class T>
    static T take(std::deque<T>& q) {
        if (q.empty()) return T{};
        T v = q.front();
        q.pop_front();
        return v;
    }
    int64_t* now_;
    int calls_ = 0;
    std::minstd_rand rng_{7};
};

class FrameLoopTest : public testing::Test {
protected:
    void SetUp() override {
        EncoderSettings settings{0, 3, kW, kH, kFps, 1000};
        if (!encoder_.init(settings)) GTEST_SKIP() << "libx264 is not available through FFmpeg";
        uint8_t key[32];
        for (int i = 0; i < 32; ++i) key[i] = key_[i] = uint8_t(i + 1);
        ASSERT_TRUE(encryption_.set_key(key, sizeof key));
        packetizer_.set_repair_frames(RepairFrames::Every);
        receiver_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(receiver_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Room for a whole run's datagrams: the tests read them after the loop.
        int rcvbuf = 4 * 1024 * 1024;
        setsockopt(receiver_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        socklen_t len = sizeof addr;
        getsockname(receiver_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        ASSERT_TRUE(sender_.open("127.0.0.1", ntohs(addr.sin_port), 0));
    }

    // A loop that runs `turns` turns (end check before each) on the injected clock. Each turn
    // first lets the send thread finish the frames handed to it, as the real frame interval
    // would, unless `sender_keeps_up` is off.
    std::string run(int turns, FrameLoopHooks hooks = {}, bool sender_keeps_up = true) {
        int seen = 0;
        hooks.should_end = [this, &seen, turns, sender_keeps_up] {
            if (sender_keeps_up)
                test::wait_until([this] { return loop_->frames_in_flight() == 0; }, std::chrono::seconds(5),
                                 std::chrono::milliseconds(1));
            if (seen >= turns) sender_held_ = false;  // the loop's end waits for what is in flight
            return seen++ >= turns;
        };
        hooks.now_ns = [this] { return now_; };
        hooks.sleep_until = [this](int64_t t) {
            sleeps_.push_back(t - now_);
            if (t > now_) now_ = t;
        };
        loop_ = std::make_unique<FrameLoop>(
            FrameLoopParts{capture_, encoder_, packetizer_, encryption_, sender_, control_}, std::move(hooks),
            kFps, 1000, start_, adaptive_);
        if (!stage_log_.empty()) {
            EXPECT_TRUE(loop_->open_stage_log(stage_log_));
        }
        return loop_->run();
    }

    void pacing_wait(int64_t us) {
        while (sender_held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }

    int datagrams_received() {
        uint8_t buf[2048];
        int n = 0;
        while (recv(receiver_.get(), buf, sizeof buf, 0) > 0) ++n;
        return n;
    }

    std::vector<std::vector<uint8_t>> take_datagrams(uint64_t expected) {
        std::vector<std::vector<uint8_t>> got;
        test::wait_until(
            [&] {
                uint8_t buf[2048];
                ssize_t n;
                while ((n = recv(receiver_.get(), buf, sizeof buf, 0)) > 0) got.emplace_back(buf, buf + n);
                return got.size() >= expected;
            },
            std::chrono::seconds(5), std::chrono::milliseconds(5));
        return got;
    }

    uint8_t key_[32];
    int64_t start_ = 50'000'000'000;
    int64_t now_ = start_;
    std::vector<int64_t> sleeps_;
    bool adaptive_ = false;
    std::string stage_log_;  // set: the loop writes its stage log there
    ScriptedCapture capture_{&now_};
    VideoEncoder encoder_;
    Packetizer packetizer_;
    Encryption encryption_;
    // While held, the sender's first pacing wait lasts until the loop's last turn: a sender slower
    // than the frames, however fast this machine encodes.
    std::atomic<bool> sender_held_{false};
    UdpSender sender_{UdpSender::Options{{}, [this](int64_t us) { pacing_wait(us); }, 0}};
    SessionControl control_;
    UniqueFd receiver_;
    std::unique_ptr<FrameLoop> loop_;
};

TEST_F(FrameLoopTest, StreamsOneFramePerIntervalAndSealsEveryPacket) {
    test::LogCapture log;
    EXPECT_EQ(run(30), "");
    EXPECT_EQ(loop_->frames_sent(), 30u);
    // Every turn waited for its own due time, one interval after the last.
    ASSERT_EQ(capture_.call_times.size(), 30u);
    for (size_t i = 0; i < capture_.call_times.size(); ++i)
        EXPECT_EQ(capture_.call_times[i], start_ + int64_t(i + 1) * kInterval) << i;
    // One-packet frames go out twice, so at least two datagrams a frame, all of them 1200 bytes or less.
    EXPECT_GE(sender_.packets_sent(), 60u);
    uint64_t got = 0;
    test::wait_until([&] { return (got += uint64_t(datagrams_received())) >= sender_.packets_sent(); },
                     std::chrono::seconds(2));
    EXPECT_EQ(got, sender_.packets_sent());
    EXPECT_FALSE(log.contains("Session:"));
}

TEST_F(FrameLoopTest, CaptureFailuresEndOnlyBeforeTheFirstPicture) {
    {
        test::LogCapture log;
        capture_.statuses = {1};
        EXPECT_EQ(run(10), "capture_failed");
        EXPECT_EQ(loop_->frames_sent(), 0u);
        EXPECT_EQ(sender_.packets_sent(), 0u);
        EXPECT_EQ(log.count("Session: capture_frame failed with no cached frame — ending"), 1);
    }
    {
        // Later failures re-encode the last picture: the stream goes on.
        capture_.statuses = {0, 1, 1, 0, 1};
        EXPECT_EQ(run(8), "");
        EXPECT_EQ(loop_->frames_sent(), 8u);
    }
}

TEST_F(FrameLoopTest, ALostSourceOrTwoSecondsOfFailuresEndTheSession) {
    struct Case {
        std::deque<int> statuses;
        int64_t cost_ms;  // every capture
        std::string reason;
        const char* line;
        uint64_t frames;
    };
    const Case kCases[] = {
        {{0, 0, kCaptureSourceLost}, 0, "capture_failed", "Session: the capture source is gone — ending", 2},
        // Failures from the second capture on, 300 ms each: the one that finds 2 s of them ends it.
        {{0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         300,
         "capture_failed",
         "Session: no picture from the capture for 2100 ms — ending",
         8},
        // A success in between starts the count again.
        {{0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1}, 300, "", nullptr, 12},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.reason + " after " + std::to_string(c.statuses.size()) + " captures");
        test::LogCapture log;
        now_ = start_;
        capture_.statuses = c.statuses;
        capture_.costs_ns.assign(c.statuses.size(), c.cost_ms * 1'000'000);
        EXPECT_EQ(run(int(c.statuses.size())), c.reason);
        EXPECT_EQ(loop_->frames_sent(), c.frames);
        if (c.line) {
            EXPECT_EQ(log.count(c.line), 1) << log.text();
        }
        EXPECT_EQ(log.count("[ERROR]"), 0);
    }
}

// A sender slower than the frames: whole frames are dropped while every slot waits for the
// wire, and the frame after a gap is a key frame. Every frame that went out is complete, with
// its repair packets, and opens under the key.
TEST_F(FrameLoopTest, SenderBacklogDropsWholeFramesAndTheNextIsAKeyFrame) {
    test::LogCapture log;
    capture_.noise = true;
    sender_.set_pacing_rate(400'000);  // every datagram waits for the pacer (at most 1 ms each)
    sender_held_ = true;
    constexpr int kTurns = 60;
    run(kTurns, {}, /*sender_keeps_up=*/false);
    EXPECT_GT(loop_->frames_dropped(), 0u);
    EXPECT_EQ(loop_->frames_sent() + loop_->frames_dropped(), uint64_t(kTurns));
    EXPECT_EQ(log.count("[WARN ] Session: video sender behind by"), 1) << log.text();

    const auto datagrams = take_datagrams(sender_.packets_sent());
    ASSERT_EQ(datagrams.size(), sender_.packets_sent());
    struct Seen {
        PacketHeader first{};
        std::multiset<uint16_t> indices;
    };
    std::map<uint32_t, Seen> frames;
    FrameReassembler reassembler;
    ASSERT_TRUE(reassembler.set_key(key_, sizeof key_));
    for (const auto& d : datagrams) {
        const PacketHeader h = read_header(d.data());
        Seen& seen = frames[h.frame_id];
        if (h.index == 0) seen.first = h;
        seen.indices.insert(h.index);
        EXPECT_NE(reassembler.push(d.data(), d.size(), 0), PushResult::Bad);
    }
    ASSERT_EQ(frames.size(), loop_->frames_sent());
    uint32_t expected_id = 0;
    int64_t previous_turn = -1;
    size_t multi_packet = 0;
    for (const auto& [id, seen] : frames) {
        SCOPED_TRACE("frame " + std::to_string(id));
        EXPECT_EQ(id, expected_id++) << "frame numbers on the wire have no gap";
        const size_t count = seen.first.count;
        std::multiset<uint16_t> whole;
        for (size_t i = 0; i < count + repair_packets_for(count); ++i) whole.insert(uint16_t(i));
        if (count == 1) whole.insert(0);
        EXPECT_EQ(seen.indices, whole) << "a frame goes out whole";
        multi_packet += count > 1;
        // The turn that captured the frame, from its capture time on the injected clock.
        const int64_t turn = (int64_t(seen.first.timestamp_us) * 1000 - start_) / kInterval - 1;
        if (previous_turn >= 0 && turn > previous_turn + 1) {
            EXPECT_TRUE(seen.first.flags & PacketFlags::KEYFRAME)
                << "after dropped turns " << previous_turn + 1 << " to " << turn - 1;
        }
        previous_turn = turn;
    }
    EXPECT_GT(multi_packet, frames.size() / 2);
    ReassembledFrame f;
    size_t opened = 0;
    while (reassembler.pop(f)) ++opened;
    EXPECT_EQ(opened, frames.size());
    EXPECT_EQ(reassembler.stats().bad_dropped, 0u);
}

TEST_F(FrameLoopTest, ALateTurnResynchronisesInsteadOfBursting) {
    struct Case {
        int64_t cost_ms;
        bool resync;
    } const kCases[] = {{100, true}, {50, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.cost_ms);
        now_ = start_;
        capture_.call_times.clear();
        capture_.costs_ns = {0, 0, c.cost_ms * 1'000'000};
        run(8);
        const auto& t = capture_.call_times;
        ASSERT_EQ(t.size(), 8u);
        int64_t slow_end = t[2] + c.cost_ms * 1'000'000;
        if (c.resync) {
            // Due time moved to the late "now": the next frame is one interval later, no burst.
            EXPECT_EQ(t[3], slow_end);
            EXPECT_EQ(t[4], slow_end + kInterval);
            EXPECT_EQ(t[5], t[4] + kInterval);
        } else {
            // Within four intervals the loop catches up on the original schedule.
            EXPECT_EQ(t[3], slow_end);
            for (size_t i = 4; i < t.size(); ++i)
                EXPECT_EQ(t[i], std::max(slow_end, start_ + int64_t(i + 1) * kInterval));
        }
    }
}

TEST_F(FrameLoopTest, KeyFrameRequestsAreForcedOnceASecond) {
    // The encoder's first picture is a key frame anyway; a request then waits for the limit.
    control_.idr_requested = true;
    run(1);
    EXPECT_EQ(loop_->forced_keyframes(), 1u);
    EXPECT_EQ(control_.last_keyframe_us.load(), (start_ + kInterval) / 1000);
    EXPECT_FALSE(control_.idr_requested.load());
}

// The end line tells the encoder's own interval key frames from the ones the session asked for,
// so a run of 30 s or more does not look like a key frame the bitrate cost.
TEST_F(FrameLoopTest, TheEndLineCountsTheEncodersPeriodicKeyFramesApart) {
    // At 1 frame/s the encoder's 30 s interval is 30 pictures.
    ASSERT_TRUE(encoder_.init(EncoderSettings{0, 3, kW, kH, 1, 1000}));
    test::LogCapture log;
    adaptive_ = true;
    FrameLoopHooks hooks;
    int turn = 0;
    hooks.launcher_connected = [&] {
        if (turn++ == 45) control_.idr_requested = true;
        return true;
    };
    run(70, std::move(hooks));
    loop_->log_bitrate_summary();
    // Key frames at 0, 30 (periodic) and the request's; the next periodic one is 30 after that.
    EXPECT_EQ(loop_->forced_keyframes(), 1u);
    EXPECT_EQ(log.count(", 2 key frame(s) after the first (1 periodic)"), 1) << log.text();
}

TEST_F(FrameLoopTest, PresenceLossHoldsOrEnds) {
    struct Case {
        bool have_hold;
        std::string hold_result;
        std::string want;
        uint64_t frames;
    } const kCases[] = {
        {false, "", "", 0},
        {true, "disconnect_timeout", "disconnect_timeout", 0},
        {true, "", "", 5},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.want + (c.have_hold ? " hold" : " no hold"));
        now_ = start_;
        capture_.call_times.clear();
        int holds = 0;
        bool connected = false;
        FrameLoopHooks hooks;
        hooks.launcher_connected = [&] { return connected; };
        if (c.have_hold) {
            hooks.hold_for_reconnect = [&] {
                ++holds;
                now_ += 3'000'000'000;  // the hold took 3 s
                connected = c.hold_result.empty();
                return c.hold_result;
            };
        }
        EXPECT_EQ(run(5, std::move(hooks)), c.want);
        EXPECT_EQ(loop_->frames_sent(), c.frames);
        EXPECT_EQ(holds, c.have_hold ? 1 : 0);
        if (c.frames > 0) {
            // Back at once after the hold, not a burst of frames for the 3 s missed.
            EXPECT_EQ(capture_.call_times[0], start_ + 3'000'000'000);
            EXPECT_EQ(capture_.call_times[1], capture_.call_times[0] + kInterval);
        }
    }
}

TEST_F(FrameLoopTest, BitrateRequestReconfiguresAndPacingFollows) {
    test::LogCapture log;
    std::vector<StreamStats> reports;
    FrameLoopHooks hooks;
    hooks.report_stats = [&](const StreamStats& s) { reports.push_back(s); };
    control_.pending_bitrate_kbps = 8000;
    capture_.costs_ns = {11'000'000'000};  // the first turn lasts past the 10 s statistics point
    run(3, std::move(hooks));
    EXPECT_EQ(control_.pending_bitrate_kbps.load(), 0u);
    EXPECT_EQ(encoder_.bit_rate(), 8'000'000);
    EXPECT_EQ(sender_.pacing_rate_bps(), 12'000'000u);
    EXPECT_EQ(log.count("UdpSender: pacing at 12000 kbps"), 1);
    EXPECT_EQ(log.count("re-init"), 0) << "libx264 takes the new rate in place";
    // The platform hears the bitrate the stream runs at, not the set-up one.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].bitrate_kbps, 8000u);
    EXPECT_NEAR(reports[0].uptime_s, 11.0 + 1.0 / 60, 0.01);
}

// With the adaptive bitrate the launcher's bitrate is a ceiling: a new one is taken at once, the
// receiver statistics reach the controller, and what it decides reaches the encoder (in place),
// the pacing (1.5 x), the Board, the platform and the log (a line per change of more than 10 %,
// at most one in 2 s).
TEST_F(FrameLoopTest, AdaptiveBitrateReachesTheEncoderPacingBoardPlatformAndLog) {
    test::LogCapture log;
    adaptive_ = true;
    std::vector<StreamStats> reports;
    FrameLoopHooks hooks;
    hooks.report_stats = [&](const StreamStats& s) { reports.push_back(s); };
    int turn = 0;
    hooks.launcher_connected = [&] {
        if (turn == 1) control_.pending_bitrate_kbps = 3000;  // set_settings, within 2 s of the first change
        if (turn == 4) {
            // Receiver statistics: 40 % lost, more than the link's own loss can be.
            control_.packet_loss_pct = 40.0f;
            control_.receiver_reports = 1;
        }
        ++turn;
        return true;
    };
    control_.pending_bitrate_kbps = 4000;
    capture_.costs_ns = {0, 0, 2'500'000'000, 0, 0, 8'000'000'000};
    run(8, std::move(hooks));

    EXPECT_EQ(encoder_.bit_rate(), 1'000'000) << "the floor, in kbit/s, is the session's lowest";
    EXPECT_EQ(sender_.pacing_rate_bps(), 1'500'000u);
    EXPECT_EQ(loop_->bitrate_kbps(), 1000u);
    EXPECT_EQ(status::board().snapshot().adaptive_bitrate_kbps, 1000u);
    EXPECT_EQ(log.count("re-init"), 0);
    EXPECT_EQ(log.count("[INFO ] Session: adaptive bitrate "), 3) << log.text();
    EXPECT_EQ(log.count("Session: adaptive bitrate 1000 → 4000 kbps (the launcher's bitrate changed; ceiling 4000 kbps)"), 1);
    EXPECT_EQ(log.count("Session: adaptive bitrate 4000 → 3000 kbps (the launcher's bitrate changed; ceiling 3000 kbps)"), 1);
    EXPECT_EQ(log.count("Session: adaptive bitrate 3000 → 1000 kbps (the launcher lost datagrams; ceiling 3000 kbps)"), 1);
    EXPECT_EQ(log.count("UdpSender: pacing at"), 0) << "frequent changes do not fill the log";
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].bitrate_kbps, 1000u) << "the platform hears the current bitrate";
    loop_->log_bitrate_summary();
    EXPECT_EQ(log.count("Session end: adaptive bitrate averaged "), 1);
    EXPECT_EQ(log.count(", lowest 1000 kbps, 3 change(s), 0 key frame(s) after the first (0 periodic)"), 1) << log.text();
}

// The screen's bitrate is the video bytes sent since its last update over the time since then,
// updated once two seconds have passed (also after a stall), never sooner.
TEST_F(FrameLoopTest, ScreenStatisticsEveryTwoSeconds) {
    auto& board = status::board();
    auto reset = [&] { board.reset(); };  // every figure back to "no value"
    reset();
    // 400 turns at 60 fps with a 3 s stall at turn 150 (2.5 s in): updates at 2 s, at the end of
    // the stall (5.5 s), then at 7.5 s and 9.5 s.
    capture_.costs_ns.assign(400, 0);
    capture_.costs_ns[150] = 3'000'000'000;
    struct Update {
        int64_t at_ns;
        double mbps;
    };
    std::vector<Update> updates;
    // The send thread works alongside the loop, so the byte count the loop reads at an update lies
    // between the count before its frame and the count once that frame is out: the bounds below.
    int64_t last_ns = start_;
    uint64_t last_low = 0, last_high = 0;  // bounds of the count at the last update
    uint64_t bytes_before = 0;             // the count at the previous turn, all earlier frames out
    double shown = -1.0;
    FrameLoopHooks hooks;
    // Asked at the start of every turn, once the send thread has caught up; the clock has not moved
    // since the end of the turn before, where the update is made.
    hooks.launcher_connected = [&] {
        const int64_t now = now_;
        const uint64_t bytes = sender_.bytes_sent();
        const double elapsed = double(now - last_ns) / 1e9;
        const double seen = board.snapshot().bitrate_mbps;
        const double at_s = double(now - start_) / 1e9;
        if (elapsed >= 2.0) {
            const double low = double(bytes_before - last_high) * 8.0 / 1e6 / elapsed;
            const double high = double(bytes - last_low) * 8.0 / 1e6 / elapsed;
            EXPECT_NE(seen, shown) << "no update at " << at_s << " s";
            EXPECT_GE(seen, low - 1e-9) << "at " << at_s << " s";
            EXPECT_LE(seen, high + 1e-9) << "at " << at_s << " s";
            updates.push_back({now, seen});
            last_ns = now;
            last_low = bytes_before;
            last_high = bytes;
        } else {
            EXPECT_EQ(seen, shown) << "an update only " << elapsed << " s after the last, at " << at_s
                                   << " s";
        }
        shown = seen;
        bytes_before = bytes;
        return true;
    };
    run(400, std::move(hooks));
    ASSERT_EQ(updates.size(), 4u);
    const int64_t gaps[] = {updates[0].at_ns - start_, updates[2].at_ns - updates[1].at_ns,
                            updates[3].at_ns - updates[2].at_ns};
    for (int64_t gap : gaps) {
        EXPECT_GE(gap, 2'000'000'000);
        EXPECT_LT(gap, 2'000'000'000 + 2 * kInterval);
    }
    EXPECT_GE(updates[1].at_ns - updates[0].at_ns, 3'000'000'000) << "the stall turn is the next update";
    for (const Update& u : updates) EXPECT_GT(u.mbps, 0.0);
    EXPECT_EQ(board.snapshot().latency_ms, -1.0);  // no RTT known: stays at "no value"
    EXPECT_EQ(board.snapshot().loss_pct, -1.0);

    reset();
    control_.rtt_ms = 40.0f;
    control_.packet_loss_pct = 2.5f;
    now_ = start_;
    capture_.costs_ns = {0, 2'100'000'000};
    run(3);
    auto snap = board.snapshot();
    EXPECT_EQ(snap.latency_ms, 40.0);
    EXPECT_EQ(snap.loss_pct, 2.5);
    reset();
}

// A session whose encoder opened but fails its first picture (a hardware encoder with a broken
// driver, here the codec's intake failing through the encoder's seam) goes on with the next rung
// of the ladder, with a WARN and the Board told, from that very picture; one that fails there too
// ends with encode_failed, after the one hand-over.
TEST_F(FrameLoopTest, AnEncoderThatFailsItsFirstPictureHandsOverToTheNextRung) {
    using Picture = EncoderSeams::Picture;
    struct Case {
        const char* name;
        std::function<int(const Picture&)> fault;
        const char* reason;
        uint64_t frames;
        int faults;
    } const kCases[] = {
        {"the first rung fails its first picture", [](const Picture& p) { return p.rung == 0 ? -5 : 0; }, "",
         10, 1},
        {"every rung fails", [](const Picture&) { return -5; }, "encode_failed", 0, 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        int faults = 0;
        EncoderSeams seams;
        seams.ladder = {{"libx264", EncoderBackend::Vaapi}, {"libx264", EncoderBackend::Software}};
        seams.picture_fault = [&](const Picture& p) {
            const int fault = c.fault(p);
            faults += fault < 0 ? 1 : 0;
            return fault;
        };
        encoder_.set_seams(seams);
        ASSERT_TRUE(encoder_.init({0, 0, kW, kH, kFps, 1000}));
        ASSERT_EQ(encoder_.rung(), 0u);
        status::board().encoder_changed("VA-API");  // as the stream's start put it
        capture_ = ScriptedCapture(&now_);
        EXPECT_EQ(run(10), c.reason);
        EXPECT_EQ(loop_->frames_sent(), c.frames);
        EXPECT_EQ(faults, c.faults);
        EXPECT_EQ(log.count("[WARN ] VideoEncoder: libx264 opened but failed its first pictures — falling "
                            "back to libx264"),
                  1)
            << log.text();
        EXPECT_EQ(log.count("[WARN ] Session: encode failed — ending"), c.frames == 0 ? 1 : 0);
        if (c.frames > 0) {
            EXPECT_EQ(encoder_.rung(), 1u);
            EXPECT_EQ(status::board().snapshot().encoder, "software (x264)");
            // The first picture went out after all: ten turns, ten frames.
            EXPECT_EQ(capture_.call_times.size(), 10u);
        }
    }
}

// An encoder that refuses the picture ends the stream with "encode_failed"; nothing of that turn
// is sent.
TEST_F(FrameLoopTest, AnEncodeFailureEndsTheLoop) {
    test::LogCapture log;
    capture_.truncate_at = 3;  // the fourth picture is too short for its size
    EXPECT_EQ(run(10), "encode_failed");
    EXPECT_EQ(loop_->frames_sent(), 3u);
    EXPECT_EQ(capture_.call_times.size(), 4u);
    EXPECT_EQ(log.count("[WARN ] Session: encode failed — ending"), 1);
    EXPECT_EQ(log.count("VideoEncoder: picture 160x96 needs 61440 bytes"), 1);
    const uint64_t sent = sender_.packets_sent();
    uint64_t got = 0;
    test::wait_until([&] { return (got += uint64_t(datagrams_received())) >= sent; },
                     std::chrono::seconds(2));
    EXPECT_EQ(got, sent);
}

// What the launcher gets of a screen at rest, turn by turn: the turn of each frame (from its
// timestamp on the injected clock) and whether it is a key frame.
struct SentFrame {
    int64_t turn;
    bool key;
};

// A still screen costs no conversion or encode: after its picture only a repeat of it every
// 200 ms goes out, a key frame asked for goes out at once as the picture kept, and the first
// changed picture goes out in its own turn.
TEST_F(FrameLoopTest, AStillScreenSendsOnlyRepeatsKeyFramesAskedForAndItsNextChange) {
    constexpr int kTurns = 100, kRequestTurn = 70, kChangeTurn = 90;
    capture_.statuses.assign(kTurns, kCaptureUnchanged);
    capture_.statuses[0] = 0;
    capture_.statuses[kChangeTurn] = 0;
    FrameLoopHooks hooks;
    int turn = 0;
    hooks.launcher_connected = [&] {
        if (turn++ == kRequestTurn) control_.idr_requested = true;
        return true;
    };
    run(kTurns, std::move(hooks));
    ASSERT_EQ(capture_.call_times.size(), size_t(kTurns)) << "the screen is looked at every turn";

    const auto datagrams = take_datagrams(sender_.packets_sent());
    std::map<uint32_t, SentFrame> frames;
    for (const auto& d : datagrams) {
        const PacketHeader h = read_header(d.data());
        // Microseconds on the wire: the nearest turn.
        const double turn = double(int64_t(h.timestamp_us) * 1000 - start_) / double(kInterval) - 1;
        frames[h.frame_id] = {std::llround(turn), (h.flags & PacketFlags::KEYFRAME) != 0};
    }
    ASSERT_EQ(frames.size(), loop_->frames_sent());
    std::vector<SentFrame> sent;
    for (const auto& [id, f] : frames) sent.push_back(f);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front().turn, 0);
    EXPECT_EQ(sent.back().turn, kChangeTurn) << "the change goes out in its own turn";
    bool key_asked_seen = false;
    for (size_t i = 1; i + 1 < sent.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i) + " at turn " + std::to_string(sent[i].turn));
        const int64_t gap = (sent[i].turn - sent[i - 1].turn) * kInterval;
        if (sent[i].turn == kRequestTurn) {
            EXPECT_TRUE(sent[i].key) << "the key frame asked for goes out in the turn it was asked";
            key_asked_seen = true;
            continue;
        }
        // A repeat: the first turn 200 ms or more after the frame before, a picture taken afresh.
        EXPECT_GE(gap, FrameLoop::kStillRepeatNs);
        EXPECT_LT(gap, FrameLoop::kStillRepeatNs + kInterval);
        EXPECT_FALSE(sent[i].key);
        EXPECT_FALSE(capture_.unchanged_accepted[size_t(sent[i].turn)]) << "a repeat asks for a new picture";
    }
    EXPECT_TRUE(key_asked_seen);
    // A picture of the screen at rest is taken only for a frame that goes out.
    std::set<int64_t> sent_turns;
    for (const SentFrame& f : sent) sent_turns.insert(f.turn);
    for (size_t t = 0; t < capture_.unchanged_accepted.size(); ++t)
        EXPECT_TRUE(capture_.unchanged_accepted[t] || sent_turns.count(int64_t(t))) << "turn " << t;
    // 1.5 s at rest: the picture, six or seven repeats, the key frame, the change.
    EXPECT_LE(sent.size(), 10u);
}

// The stage log: one line per frame sent, in order, each stage after the one before it on the
// real clock, the slot one interval after the last on the loop's clock, the key flag and size
// of the frame that went out.
TEST_F(FrameLoopTest, TheStageLogHasEveryFrameWithItsStagesInOrder) {
    stage_log_ = testing::TempDir() + "/qv-stage-log-" + std::to_string(getpid());
    constexpr int kTurns = 20;
    run(kTurns);
    loop_.reset();  // the send thread is done with the file
    std::ifstream in(stage_log_);
    std::string header;
    ASSERT_TRUE(std::getline(in, header));
    EXPECT_EQ(header, StageLog::kHeader);
    uint32_t expected_frame = 0;
    for (std::string line; std::getline(in, line); ++expected_frame) {
        SCOPED_TRACE(line);
        std::istringstream f(line);
        uint32_t frame = 0, bytes = 0;
        int64_t due, wake, capture, grabbed, converted, encoded, committed, first, last;
        int key = -1;
        char origin = 0;
        ASSERT_TRUE(f >> frame >> due >> wake >> capture >> grabbed >> converted >> encoded >> committed >>
                    first >> last >> bytes >> key >> origin);
        EXPECT_EQ(frame, expected_frame);
        EXPECT_EQ(due, (start_ + int64_t(frame + 1) * kInterval) / 1000);
        EXPECT_LE(wake, due);
        const int64_t stages[] = {capture, grabbed, converted, encoded, committed, first, last};
        for (size_t i = 1; i < std::size(stages); ++i) EXPECT_LE(stages[i - 1], stages[i]) << "stage " << i;
        EXPECT_GT(bytes, 0u);
        EXPECT_EQ(key, frame == 0 ? 1 : 0);
        EXPECT_EQ(origin, 'g');
    }
    EXPECT_EQ(expected_frame, uint32_t(kTurns));
    std::remove(stage_log_.c_str());
}

}  // namespace
}  // namespace qv

#include "capture/x11_capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/capture/xvfb_server.h"
#include "tests/support/log_capture.h"

namespace qv {
namespace {

using Bgr = std::array<uint8_t, 3>;

Bgr pixel_at(const CapturedFrame& f, uint32_t x, uint32_t y) {
    const uint8_t* p = f.data.data() + (size_t(y) * f.width + x) * 4;
    return {p[0], p[1], p[2]};
}

struct Rgb {
    uint8_t r, g, b;
};

// Paints four quadrants; `expected` is what BGRA capture must read back (16-bit servers keep
// only 5/6/5 bits, so mid values come back rounded down: v*31/255 -> *255/31).
struct Quadrants {
    std::array<Rgb, 4> painted;
    std::array<Bgr, 4> expected;
};

bool paint_quadrants(const std::string& display, uint32_t w, uint32_t h, const Quadrants& q) {
    const unsigned hw = w / 2, hh = h / 2;
    std::vector<test::RootRect> rects = {
        {0, 0, hw, hh, q.painted[0].r, q.painted[0].g, q.painted[0].b},
        {int(hw), 0, w - hw, hh, q.painted[1].r, q.painted[1].g, q.painted[1].b},
        {0, int(hh), hw, h - hh, q.painted[2].r, q.painted[2].g, q.painted[2].b},
        {int(hw), int(hh), w - hw, h - hh, q.painted[3].r, q.painted[3].g, q.painted[3].b},
    };
    return test::paint_root(display, rects);
}

void expect_quadrants(const CapturedFrame& f, const Quadrants& q) {
    const uint32_t w = f.width, h = f.height, hw = w / 2, hh = h / 2;
    struct Probe {
        uint32_t x, y;
        int quadrant;
    };
    const Probe probes[] = {
        {0, 0, 0},       {hw - 1, hh - 1, 0}, {hw / 2, hh / 2, 0},      {hw, 0, 1},          {w - 1, 0, 1},
        {w - 1, hh - 1, 1}, {0, hh, 2},       {0, h - 1, 2},            {hw - 1, h - 1, 2},  {hw, hh, 3},
        {w - 1, h - 1, 3},  {w * 3 / 4, h * 3 / 4, 3},
    };
    for (const auto& p : probes)
        EXPECT_EQ(pixel_at(f, p.x, p.y), q.expected[size_t(p.quadrant)]) << "pixel " << p.x << "," << p.y;
    for (size_t i = 3; i < f.data.size(); i += 4) ASSERT_EQ(f.data[i], 255) << "alpha at byte " << i;
}

TEST(X11Capture, ReadsTheRootWindowOnEveryPath) {
    const Quadrants deep = {{{{0xff, 0x80, 0x00}, {0x12, 0x34, 0x56}, {0xff, 0xff, 0xff}, {0x00, 0x00, 0xff}}},
                            {{{0x00, 0x80, 0xff}, {0x56, 0x34, 0x12}, {0xff, 0xff, 0xff}, {0xff, 0x00, 0x00}}}};
    // 16-bit: red 0x84 -> 16/31 -> 131, green 0x84 -> 32/63 -> 129.
    const Quadrants shallow = {{{{0xff, 0x00, 0x00}, {0x00, 0xff, 0x00}, {0x84, 0x84, 0xff}, {0xff, 0xff, 0xff}}},
                               {{{0x00, 0x00, 0xff}, {0x00, 0xff, 0x00}, {0xff, 129, 131}, {0xff, 0xff, 0xff}}}};
    struct Case {
        const char* name;
        uint32_t w, h;
        int depth;
        bool shm;
        bool direct;
        const Quadrants* picture;
        const char* info_line;
    };
    const Case cases[] = {
        {"24-bit MIT-SHM", 1920, 1080, 24, true, true, &deep, "[INFO ] X11Capture: 1920x1080 via MIT-SHM (depth 24)"},
        {"24-bit XGetImage", 1920, 1080, 24, false, true, &deep, "[INFO ] X11Capture: 1920x1080 via XGetImage (depth 24)"},
        {"16-bit XGetImage", 800, 600, 16, false, false, &shallow, "[INFO ] X11Capture: 800x600 via XGetImage (depth 16)"},
        {"16-bit MIT-SHM", 800, 600, 16, true, false, &shallow, "[INFO ] X11Capture: 800x600 via MIT-SHM (depth 16)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::XvfbServer xvfb;
        if (!xvfb.start(c.w, c.h, c.depth, c.shm)) GTEST_SKIP() << "cannot start Xvfb: " << xvfb.error();
        ASSERT_TRUE(paint_quadrants(xvfb.display(), c.w, c.h, *c.picture));

        test::LogCapture log;
        X11Capture cap(xvfb.display());
        ASSERT_TRUE(cap.init()) << log.text();
        EXPECT_EQ(cap.width(), c.w);
        EXPECT_EQ(cap.height(), c.h);
        EXPECT_EQ(cap.using_shm(), c.shm);
        EXPECT_EQ(cap.direct_copy(), c.direct);
        EXPECT_EQ(log.count(c.info_line), 1) << log.text();
        EXPECT_EQ(log.count("[WARN ] X11Capture: MIT-SHM unavailable — falling back to XGetImage"), c.shm ? 0 : 1);

        CapturedFrame frame;
        ASSERT_EQ(cap.capture_frame(frame), 0);
        ASSERT_EQ(frame.width, c.w);
        ASSERT_EQ(frame.height, c.h);
        ASSERT_EQ(frame.data.size(), size_t(c.w) * c.h * 4);
        EXPECT_GT(frame.timestamp, 0u);
        expect_quadrants(frame, *c.picture);

        EXPECT_TRUE(frame.lent.empty()) << "nobody asked for a lent picture";

        // A caller that takes a lent picture gets the shared image itself where it already is
        // the picture, else the copy; the pixels are the same either way.
        CapturedFrame lent;
        lent.accept_lent = true;
        ASSERT_EQ(cap.capture_frame(lent), 0);
        EXPECT_EQ(!lent.lent.empty(), c.shm && c.direct);
        EXPECT_EQ(lent.data.empty(), c.shm && c.direct);
        ASSERT_EQ(lent.pixels().size(), size_t(c.w) * c.h * 4);
        for (size_t i = 0; i < frame.data.size(); i += 4)
            ASSERT_TRUE(std::equal(&frame.data[i], &frame.data[i + 3], &lent.pixels()[i]))
                << "pixel " << i / 4;

        // The shared image is refilled: a changed root shows in the next frame.
        ASSERT_TRUE(test::paint_root(xvfb.display(), {{0, 0, c.w, c.h, 0, 0, 0xff}}));
        ASSERT_EQ(cap.capture_frame(frame), 0);
        EXPECT_EQ(pixel_at(frame, c.w / 2, c.h / 2), (Bgr{0xff, 0, 0}));
        EXPECT_EQ(cap.frames_captured(), 3u);

        cap.shutdown();
        EXPECT_EQ(log.count("[DEBUG] X11Capture: closed (3 frames)"), 1) << log.text();
        EXPECT_NE(cap.capture_frame(frame), 0);
        cap.shutdown();
    }
}

// The shared image holds the desktop: its segment is ours alone (0600) and marked for removal as
// soon as both sides have attached, so it vanishes with us even if we are killed.
// With DAMAGE a caller that keeps its picture is told when nothing was drawn, and no picture is
// taken; a drawing shows in the next capture that takes it; a caller that wants a picture every
// time gets one; without the extension every capture takes the picture.
TEST(X11Capture, AnUnchangedScreenIsNotReadAgain) {
    struct Case {
        const char* name;
        bool damage;
        std::vector<std::string> server_args;
        const char* info_line;
    };
    const Case kCases[] = {
        {"with DAMAGE", true, {}, "X11Capture: DAMAGE 1.1 on the root window"},
        {"without DAMAGE",
         false,
         {"-extension", "DAMAGE"},
         "X11Capture: the X server has no DAMAGE extension"},
    };
    constexpr uint32_t kW = 640, kH = 480;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::XvfbServer xvfb;
        if (!xvfb.start(kW, kH, 24, true, c.server_args))
            GTEST_SKIP() << "cannot start Xvfb: " << xvfb.error();
        ASSERT_TRUE(test::paint_root(xvfb.display(), {{0, 0, kW, kH, 0xff, 0, 0}}));
        test::LogCapture log;
        X11Capture cap(xvfb.display());
        ASSERT_TRUE(cap.init()) << log.text();
        EXPECT_EQ(cap.using_damage(), c.damage);
        EXPECT_EQ(log.count(c.info_line), 1) << log.text();

        CapturedFrame kept;
        kept.accept_unchanged = true;
        ASSERT_EQ(cap.capture_frame(kept), 0);
        const uint64_t stamp = kept.timestamp;
        EXPECT_EQ(pixel_at(kept, 5, 5), (Bgr{0, 0, 0xff}));
        const uint64_t taken = cap.frames_captured();
        EXPECT_EQ(cap.capture_frame(kept), c.damage ? kCaptureUnchanged : 0);
        EXPECT_EQ(cap.frames_captured(), taken + (c.damage ? 0 : 1))
            << "no picture taken of an unchanged screen";
        if (c.damage) {
            EXPECT_EQ(kept.timestamp, stamp) << "the frame is left as it was";
        }
        EXPECT_EQ(pixel_at(kept, 5, 5), (Bgr{0, 0, 0xff}));

        CapturedFrame every_time;
        ASSERT_EQ(cap.capture_frame(every_time), 0);
        EXPECT_EQ(pixel_at(every_time, 5, 5), (Bgr{0, 0, 0xff}));

        // The server's note of a drawing reaches us a moment after it is drawn; each drawing, not
        // only the first, is seen.
        const Rgb drawings[] = {{0, 0, 0xff}, {0, 0xff, 0}};
        for (const Rgb& colour : drawings) {
            ASSERT_TRUE(test::paint_root(xvfb.display(), {{0, 0, 10, 10, colour.r, colour.g, colour.b}}));
            int status = -1;
            ASSERT_TRUE(test::wait_until([&] { return (status = cap.capture_frame(kept)) == 0; },
                                         std::chrono::seconds(5), std::chrono::milliseconds(2)))
                << status;
            EXPECT_EQ(pixel_at(kept, 5, 5), (Bgr{colour.b, colour.g, colour.r}));
            EXPECT_EQ(pixel_at(kept, 20, 20), (Bgr{0, 0, 0xff}));
            if (c.damage) {
                EXPECT_EQ(cap.capture_frame(kept), kCaptureUnchanged) << "once taken, the change is spent";
            }
        }
    }
}

TEST(X11Capture, SharedSegmentIsPrivateAndRemovedOnceAttached) {
    test::XvfbServer xvfb;
    if (!xvfb.start(320, 240, 24, true)) GTEST_SKIP() << "cannot start Xvfb: " << xvfb.error();
    X11Capture cap(xvfb.display());
    ASSERT_TRUE(cap.init());
    ASSERT_TRUE(cap.using_shm());
    const int id = cap.shm_segment_id();
    ASSERT_GE(id, 0);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0) << strerror(errno);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_perm.uid, geteuid());
    EXPECT_NE(ds.shm_perm.mode & SHM_DEST, 0u) << "not marked for removal";
    EXPECT_EQ(ds.shm_nattch, 2u) << "the agent and the X server";
    if (geteuid() == 0) {
        // Another local user cannot map it, even knowing its id.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            _exit(shmat(id, nullptr, SHM_RDONLY) == reinterpret_cast<void*>(-1) && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user attached the segment";
    }
    CapturedFrame frame;
    EXPECT_EQ(cap.capture_frame(frame), 0);
    cap.shutdown();
    EXPECT_EQ(cap.shm_segment_id(), -1);
    if (shmctl(id, IPC_STAT, &ds) == 0) {
        ADD_FAILURE() << "the segment outlived its last user";
        shmctl(id, IPC_RMID, nullptr);
    }
}

TEST(X11Capture, DefaultDisplayComesFromTheEnvironment) {
    test::XvfbServer xvfb;
    if (!xvfb.start(640, 480, 24, true)) GTEST_SKIP() << "cannot start Xvfb: " << xvfb.error();
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    X11Capture cap;
    ASSERT_TRUE(cap.init());
    EXPECT_EQ(cap.width(), 640u);
    EXPECT_EQ(cap.height(), 480u);
    unsetenv("DISPLAY");
}

TEST(X11Capture, MissingDisplayFailsWithTheHint) {
    const std::string name = std::string(":").append(std::to_string(test::unused_display_number()));
    test::LogCapture log;
    X11Capture cap(name);
    EXPECT_FALSE(cap.init());
    EXPECT_EQ(log.count("[ERROR] X11Capture: cannot open display '" + name + "' — use --capture synthetic for headless"), 1)
        << log.text();
    CapturedFrame frame;
    EXPECT_NE(cap.capture_frame(frame), 0);
}

TEST(X11Capture, RefusesAScreenWiderThan8192) {
    test::XvfbServer xvfb;
    if (!xvfb.start(8200, 64, 24, true)) GTEST_SKIP() << "cannot start a 8200x64 Xvfb: " << xvfb.error();
    test::LogCapture log;
    X11Capture cap(xvfb.display());
    EXPECT_FALSE(cap.init());
    EXPECT_EQ(log.count("[ERROR] X11Capture: implausible geometry 8200x64"), 1) << log.text();
    CapturedFrame frame;
    EXPECT_NE(cap.capture_frame(frame), 0);
}

TEST(X11Capture, WaylandSessionWarnsButStillReadsTheRoot) {
    test::XvfbServer xvfb;
    if (!xvfb.start(320, 240, 24, true)) GTEST_SKIP() << "cannot start Xvfb: " << xvfb.error();
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    test::LogCapture log;
    X11Capture cap(xvfb.display());
    EXPECT_TRUE(cap.init());
    unsetenv("XDG_SESSION_TYPE");
    EXPECT_EQ(log.count("[WARN ] X11Capture: XDG_SESSION_TYPE=wayland — X11 capture reads the XWayland root"), 1)
        << log.text();
}

TEST(X11Capture, WarnsOnceAfter120BlackFramesAndAgainAfterAReset) {
    test::XvfbServer xvfb;
    if (!xvfb.start(320, 240, 24, true)) GTEST_SKIP() << "cannot start Xvfb: " << xvfb.error();
    const std::string warning = "[WARN ] X11Capture: 120 all-black frames";
    // Dark but not black beyond the corner must not count as content: only the corner is read.
    ASSERT_TRUE(test::paint_root(xvfb.display(), {{0, 0, 320, 240, 0, 0, 0}, {64, 32, 256, 208, 0xff, 0xff, 0xff}}));

    test::LogCapture log;
    X11Capture cap(xvfb.display());
    ASSERT_TRUE(cap.init());
    CapturedFrame frame;
    auto capture_n = [&](int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(cap.capture_frame(frame), 0);
    };
    capture_n(119);
    EXPECT_EQ(log.count(warning), 0);
    capture_n(1);
    EXPECT_EQ(log.count(warning), 1);
    capture_n(130);
    EXPECT_EQ(log.count(warning), 1) << "the warning is given once per black run";

    // Values up to 8 still count as black; one brighter pixel in the corner resets the run.
    ASSERT_TRUE(test::paint_root(xvfb.display(), {{10, 10, 1, 1, 8, 8, 8}}));
    capture_n(1);
    EXPECT_EQ(log.count(warning), 1);
    ASSERT_TRUE(test::paint_root(xvfb.display(), {{63, 31, 1, 1, 0, 9, 0}}));
    capture_n(1);
    ASSERT_TRUE(test::paint_root(xvfb.display(), {{63, 31, 1, 1, 0, 0, 0}}));
    capture_n(119);
    EXPECT_EQ(log.count(warning), 1);
    capture_n(1);
    EXPECT_EQ(log.count(warning), 2);
}

// A 640x480 server painted one colour and captured once, through MIT-SHM or XGetImage.
class CapturingServer : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!xvfb_.start(640, 480, 24, GetParam())) GTEST_SKIP() << "cannot start Xvfb: " << xvfb_.error();
        if (!test::paint_root(xvfb_.display(), {{0, 0, 640, 480, 0x20, 0x40, 0x60}}))
            GTEST_SKIP() << "cannot paint";
        cap_ = std::make_unique<X11Capture>(xvfb_.display());
        if (!cap_->init() || cap_->capture_frame(frame_) != 0) GTEST_SKIP() << "cannot capture";
        before_ = frame_.data;
    }

    test::LogCapture log_;
    test::XvfbServer xvfb_;
    std::unique_ptr<X11Capture> cap_;
    CapturedFrame frame_;
    std::vector<uint8_t> before_;
};

INSTANTIATE_TEST_SUITE_P(X11Capture, CapturingServer, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& shm) {
                             return shm.param ? "MitShm" : "XGetImage";
                         });

TEST_P(CapturingServer, ServerThatGoesAwayIsReportedLostOnceWithoutEndingTheProcess) {
    xvfb_.kill_now();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cap_->capture_frame(frame_), kCaptureSourceLost) << i;
    EXPECT_EQ(frame_.data, before_) << "a failed capture leaves the previous picture";
    EXPECT_EQ(log_.count("[ERROR]"), 1) << log_.text();
    EXPECT_EQ(log_.count("[ERROR] X11Capture: connection to the X server lost"), 1);
    cap_->shutdown();
    cap_->shutdown();
}

// Resumes a stopped server when it leaves scope, so that it can be stopped for good.
struct StoppedServer {
    explicit StoppedServer(pid_t pid) : pid(pid) { ::kill(pid, SIGSTOP); }
    ~StoppedServer() { resume(); }
    void resume() {
        if (pid > 0) ::kill(pid, SIGCONT);
        pid = -1;
    }
    pid_t pid;
};

// What the test allows for its own scheduling on a busy machine, on top of the capture's deadlines.
int64_t slack_ms(int64_t base) { return test::scheduling_slack(std::chrono::milliseconds(base)).count(); }

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

// A stopped (hung) server never answers: each capture gives up after its deadline with the
// previous picture, one ERROR line for the whole run, and the late answer is taken once the
// server runs again. Shutting down while it is stopped does not wait for it either.
TEST_P(CapturingServer, HungServerCostsADeadlineNotTheCaller) {
    {
        StoppedServer stopped(xvfb_.pid());
        for (int i = 0; i < 4; ++i) {
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(cap_->capture_frame(frame_), kCaptureFailed) << i;
            const int64_t took = elapsed_ms(started);
            EXPECT_GE(took, X11Capture::kReplyWaitMs - 5) << i;
            EXPECT_LT(took, X11Capture::kReplyWaitMs + slack_ms(900)) << i;
            EXPECT_TRUE(cap_->request_pending());
        }
        EXPECT_EQ(frame_.data, before_);
        EXPECT_EQ(log_.count("[ERROR]"), 1) << log_.text();
        EXPECT_EQ(log_.count("[ERROR] X11Capture: the X server has not answered for 100 ms"), 1);
        stopped.resume();
        bool answered = false;
        for (int i = 0; i < 50 && !answered; ++i) answered = cap_->capture_frame(frame_) == 0;
        EXPECT_TRUE(answered);
        EXPECT_FALSE(cap_->request_pending());
        EXPECT_EQ(log_.count("[INFO ] X11Capture: capturing again after 4 failed capture(s)"), 1)
            << log_.text();
    }
    {
        StoppedServer stopped(xvfb_.pid());
        EXPECT_EQ(cap_->capture_frame(frame_), kCaptureFailed);
        const auto started = std::chrono::steady_clock::now();
        cap_->shutdown();
        EXPECT_LT(elapsed_ms(started), slack_ms(500)) << "shutdown waited for the stopped server";
        EXPECT_EQ(cap_->capture_frame(frame_), kCaptureFailed) << "closed";
    }
}

// A server that is already stopped when init comes: a slow one (running again within the
// set-up deadline) is captured as usual; a hung one fails init at the deadline with one ERROR
// line; the caller's stop ends the wait at once, quietly.
TEST(X11Capture, InitWaitsForAStoppedServerNoLongerThanItsDeadlineOrTheStop) {
    struct Case {
        const char* name;
        int resume_after_ms;  // -1: stays stopped
        int stop_after_ms;    // -1: no stop
        bool ready;
        int errors;
        int64_t at_least_ms, below_ms;
    } const kCases[] = {
        {"slow", 400, -1, true, 0, 350, X11Capture::kSetupWaitMs},
        {"hung", -1, -1, false, 1, X11Capture::kSetupWaitMs - 10, X11Capture::kSetupWaitMs + slack_ms(1500)},
        {"stopped by the caller", -1, 200, false, 0, 190, 200 + slack_ms(800)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::XvfbServer xvfb;
        if (!xvfb.start(320, 240, 24, true)) GTEST_SKIP() << "cannot start Xvfb: " << xvfb.error();
        test::LogCapture log;
        X11Capture cap(xvfb.display());
        StoppedServer stopped(xvfb.pid());
        const auto started = std::chrono::steady_clock::now();
        cap.set_stop_predicate(
            [&] { return c.stop_after_ms >= 0 && elapsed_ms(started) >= c.stop_after_ms; });
        std::thread resumer([&] {
            if (c.resume_after_ms < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.resume_after_ms));
            stopped.resume();
        });
        const bool ready = cap.init();
        const int64_t took = elapsed_ms(started);
        resumer.join();
        EXPECT_EQ(ready, c.ready) << log.text();
        EXPECT_GE(took, c.at_least_ms);
        EXPECT_LT(took, c.below_ms);
        EXPECT_EQ(log.count("[ERROR]"), c.errors) << log.text();
        if (c.errors > 0) {
            EXPECT_EQ(log.count("[ERROR] X11Capture: the X server of display '" + xvfb.display() +
                                "' has not answered a connection for 2000 ms"),
                      1)
                << log.text();
        }
        stopped.resume();
        CapturedFrame frame;
        EXPECT_EQ(cap.capture_frame(frame), c.ready ? 0 : kCaptureFailed);
    }
}

}  // namespace
}  // namespace qv

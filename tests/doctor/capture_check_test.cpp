// The doctor's capture check against a real Xvfb (a picture, a black root, no display, a display
// nobody serves) and the portal stand-in on a private bus with a real PipeWire source.
#include "doctor/capture_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "tests/capture/portal_peers.h"
#include "tests/capture/xvfb_server.h"
#include "tests/support/test_env.h"

namespace qv::doctor {
namespace {

using Outcome = CaptureFinding::Outcome;

TEST(DoctorCapture, AnX11PictureItsSizeAndABlackRoot) {
    test::XvfbServer xvfb;
    if (!xvfb.start(640, 480, 24, true)) GTEST_SKIP() << "cannot start Xvfb: " << xvfb.error();
    struct Case {
        const char* name;
        bool black;
        Outcome outcome;
    } const kCases[] = {{"a desktop", false, Outcome::Picture}, {"an XWayland root", true, Outcome::Black}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const uint8_t v = c.black ? 0 : 0xc0;
        ASSERT_TRUE(
            test::paint_root(xvfb.display(), {{0, 0, 640, 480, 0, 0, 0}, {100, 100, 20, 20, v, v, v}}));
        CaptureCheckSetup setup;
        setup.mode = "x11";
        setup.display = xvfb.display();
        const CaptureFinding f = check_capture(setup);
        EXPECT_EQ(f.backend, CaptureFinding::Backend::X11);
        EXPECT_EQ(f.why, CaptureFinding::Why::Requested);
        EXPECT_EQ(f.display, xvfb.display());
        EXPECT_EQ(f.outcome, c.outcome);
        EXPECT_EQ(f.width, 640u);
        EXPECT_EQ(f.height, 480u);
    }
}

TEST(DoctorCapture, AutoSaysWhichVariableDecided) {
    test::XvfbServer xvfb;
    if (!xvfb.start(320, 200, 24, true)) GTEST_SKIP() << "cannot start Xvfb: " << xvfb.error();
    ASSERT_TRUE(test::paint_root(xvfb.display(), {{0, 0, 320, 200, 0xff, 0x80, 0}}));
    test::TempDir config;
    struct Case {
        const char* session_type;
        const char* wayland_display;
        CaptureFinding::Backend backend;
        CaptureFinding::Why why;
        Outcome outcome;
    } const kCases[] = {
        {"x11", "wayland-0", CaptureFinding::Backend::X11, CaptureFinding::Why::SessionTypeX11,
         Outcome::Picture},
        {nullptr, nullptr, CaptureFinding::Backend::X11, CaptureFinding::Why::NoWayland, Outcome::Picture},
        // The portal is asked for on a bus nobody serves: none is reachable, and the report says so.
        {"wayland", nullptr, CaptureFinding::Backend::Portal, CaptureFinding::Why::SessionTypeWayland,
         Outcome::NoSessionBus},
        {nullptr, "wayland-1", CaptureFinding::Backend::Portal, CaptureFinding::Why::WaylandDisplay,
         Outcome::NoSessionBus},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.session_type ? c.session_type : "-") + " " +
                     (c.wayland_display ? c.wayland_display : "-"));
        test::ScopedEnv type("XDG_SESSION_TYPE", c.session_type);
        test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland_display);
        test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
        // A bus nobody serves: asking the portal anything would fail, not hold.
        test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + config.file("no-bus")).c_str());
        CaptureCheckSetup setup;
        setup.token_path = config.file("quovia/portal_restore_token");
        const CaptureFinding f = check_capture(setup);
        EXPECT_EQ(f.backend, c.backend);
        EXPECT_EQ(f.why, c.why);
        EXPECT_EQ(f.outcome, c.outcome);
        if (c.outcome == Outcome::Picture) {
            EXPECT_EQ(f.display, xvfb.display());
            EXPECT_EQ(f.width, 320u);
        }
    }
}

TEST(DoctorCapture, NoDisplayADeadDisplayAndTheTestPattern) {
    const std::string nobody = ":" + std::to_string(test::unused_display_number());
    struct Case {
        const char* name;
        std::string mode;
        std::string display;
        Outcome outcome;
    } const kCases[] = {
        {"DISPLAY unset", "x11", "", Outcome::NoDisplay},
        {"a display nobody serves", "x11", nobody, Outcome::DisplayFailed},
        {"the test pattern", "synthetic", "", Outcome::TestPattern},
    };
    test::ScopedEnv display("DISPLAY", nullptr);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CaptureCheckSetup setup;
        setup.mode = c.mode;
        setup.display = c.display;
        EXPECT_EQ(check_capture(setup).outcome, c.outcome);
    }
}

// --capture portal where no portal can be reached says so, with or without a saved permission,
// instead of "the first session will ask".
TEST(DoctorCapture, NoReachablePortalIsSaidAsSuch) {
    test::SessionBus empty_bus;
    if (!empty_bus.start()) GTEST_SKIP() << empty_bus.error();
    test::TempDir dir;
    const std::string token_path = dir.file("quovia/portal_restore_token");
    const std::string saved_token_path = dir.file("saved/portal_restore_token");
    ASSERT_EQ(::mkdir(dir.file("saved").c_str(), 0700), 0);
    std::ofstream(saved_token_path) << "tok-saved";
    struct Case {
        const char* name;
        const char* bus;      // DBUS_SESSION_BUS_ADDRESS; nullptr: unset
        std::string runtime;  // XDG_RUNTIME_DIR (its "bus" socket is the default bus)
        std::string token;
        Outcome outcome;
        bool detail;  // libdbus says why the bus did not let us in
    } const kCases[] = {
        {"no session bus at all", nullptr, dir.path(), token_path, Outcome::NoSessionBus, false},
        {"no session bus, a permission saved", nullptr, dir.path(), saved_token_path, Outcome::NoSessionBus,
         false},
        {"a bus address nobody serves", "unix:path=/nonexistent/qv-bus", dir.path(), token_path,
         Outcome::NoSessionBus, true},
        {"a bus without a portal", empty_bus.address().c_str(), dir.path(), token_path, Outcome::NoPortal,
         false},
        {"a bus without a portal, a permission saved", empty_bus.address().c_str(), dir.path(),
         saved_token_path, Outcome::NoPortal, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus);
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime.c_str());
        CaptureCheckSetup setup;
        setup.mode = "portal";
        setup.token_path = c.token;
        const CaptureFinding f = check_capture(setup);
        EXPECT_EQ(f.backend, CaptureFinding::Backend::Portal);
        EXPECT_EQ(f.outcome, c.outcome);
        EXPECT_EQ(f.verdict(), Verdict::Fail);
        EXPECT_EQ(!f.bus_detail.empty(), c.detail) << f.bus_detail;
    }
    EXPECT_EQ(test::read_file(saved_token_path), "tok-saved") << "the doctor only looks";
}

TEST(DoctorCapture, ABlackPictureIsEveryPixelBlackWhateverItsAlpha) {
    CapturedFrame frame;
    frame.width = 4;
    frame.height = 1;
    frame.data = {0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 7};
    EXPECT_TRUE(entirely_black(frame));
    frame.data[9] = 1;  // one green level in the third pixel
    EXPECT_FALSE(entirely_black(frame));
}

class DoctorPortal : public testing::Test {
protected:
    static void SetUpTestSuite() {
        bus_ = new test::SessionBus;
        daemon_ = new test::PipeWireDaemon;
        if (!bus_->start())
            skip_ = bus_->error();
        else if (!daemon_->start(*bus_))
            skip_ = daemon_->error();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete bus_;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        if (!source_.start(*daemon_, test::VideoSourceSetup{})) GTEST_SKIP() << source_.error();
        bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str());
        config_env_.emplace("XDG_CONFIG_HOME", config_.path().c_str());
        type_env_.emplace("XDG_SESSION_TYPE", "wayland");
    }
    CaptureCheckSetup setup() const {
        CaptureCheckSetup s;
        s.token_path = config_.file("quovia/portal_restore_token");
        s.portal_timeout_ms = 30'000;  // a loaded sanitizer build; the real default is shorter
        return s;
    }

    static inline test::SessionBus* bus_ = nullptr;
    static inline test::PipeWireDaemon* daemon_ = nullptr;
    static inline std::string skip_;
    test::VideoSource source_;
    test::TempDir config_;
    test::PortalStandIn portal_;
    std::optional<test::ScopedEnv> bus_env_, config_env_, type_env_;
};

// --doctor --portal asks on purpose: the permission is stored, and later checks need nobody.
TEST_F(DoctorPortal, TheDeliberateDialogStoresThePermissionThenAPictureNeedsNobody) {
    ASSERT_TRUE(portal_.start(*bus_, daemon_->socket_path(),
                              {.node_id = source_.node_id(), .restore_token = "tok-doc-1"}))
        << portal_.error();
    CaptureCheckSetup s = setup();
    EXPECT_EQ(check_capture(s).outcome, Outcome::PortalNeedsApproval);
    EXPECT_TRUE(portal_.calls().empty()) << "the portal was asked without a saved permission";

    s.open_dialog = true;
    const CaptureFinding asked = check_capture(s);
    EXPECT_EQ(asked.outcome, Outcome::Picture);
    EXPECT_EQ(asked.width, 320u);
    EXPECT_EQ(asked.height, 240u);
    EXPECT_EQ(test::read_file(s.token_path), "tok-doc-1");

    s.open_dialog = false;
    const CaptureFinding later = check_capture(s);
    EXPECT_EQ(later.outcome, Outcome::Picture);
    const auto selects = portal_.calls_of("SelectSources");
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[1]["options"]["restore_token"][1], "tok-doc-1");
}

TEST_F(DoctorPortal, ARefusedDialogIsAFailure) {
    ASSERT_TRUE(
        portal_.start(*bus_, daemon_->socket_path(), {.node_id = source_.node_id(), .deny = {"Start"}}))
        << portal_.error();
    CaptureCheckSetup s = setup();
    s.open_dialog = true;
    EXPECT_EQ(check_capture(s).outcome, Outcome::PortalFailed);
}

}  // namespace
}  // namespace qv::doctor

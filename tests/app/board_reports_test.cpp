#include "app/board_reports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "status/board.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

using status::Alert;
using status::EventKind;

int count(const status::Snapshot& s, EventKind kind, Alert alert = Alert(status::kNoAlert)) {
    int n = 0;
    for (const auto& e : s.events)
        n += e.kind == kind && (kind != EventKind::AlertRaised || e.alert == uint8_t(alert));
    return n;
}

// The connector tells what happened to its link; the app decides what the owner sees of it.
TEST(BoardReports, WhatThePlatformLinkShows) {
    using E = LinkEvent;
    struct Case {
        const char* name;
        std::vector<LinkEvent> events;
        status::LinkState link;
        bool token_alert, second_agent_alert;
        int connected, lost, token_raised;
    } const kCases[] = {
        {"refused twice, never up",
         {E::TokenRefused, E::Down, E::TokenRefused, E::Down},
         status::LinkState::Offline,
         true,
         false,
         0,
         0,
         1},
        {"the next connection answers the refusal",
         {E::TokenRefused, E::Down, E::Up},
         status::LinkState::Connected,
         false,
         false,
         1,
         0,
         1},
        {"replaced by a second agent",
         {E::Up, E::Down, E::SecondAgent},
         status::LinkState::Offline,
         false,
         true,
         1,
         1,
         0},
        {"up again after the replacement",
         {E::Up, E::Down, E::SecondAgent, E::Up},
         status::LinkState::Connected,
         false,
         false,
         2,
         1,
         0},
        {"failed attempts after a lost link",
         {E::Up, E::Down, E::Down, E::Down},
         status::LinkState::Offline,
         false,
         false,
         1,
         1,
         0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        status::board().reset();
        for (LinkEvent e : c.events) report_platform_link(e);
        const status::Snapshot s = status::board().snapshot();
        EXPECT_EQ(s.link, c.link);
        EXPECT_EQ(s.alert(Alert::TokenRejected), c.token_alert);
        EXPECT_EQ(s.alert(Alert::SecondAgent), c.second_agent_alert);
        EXPECT_EQ(count(s, EventKind::PlatformConnected), c.connected);
        EXPECT_EQ(count(s, EventKind::PlatformLost), c.lost);
        EXPECT_EQ(count(s, EventKind::AlertRaised, Alert::TokenRejected), c.token_raised);
    }
}

// A rental that never streamed did not start; one that streamed ended after its stream's time.
TEST(BoardReports, TheEndOfASession) {
    status::board().reset();
    mark_board_rented();
    mark_board_session_ended(0);
    EXPECT_EQ(status::board().snapshot().events.back().kind, EventKind::SessionFailed);

    mark_board_rented();
    status::board().session_started({"NVENC", "H.264", 1920, 1080, 60, 0, {}});
    mark_board_session_ended(125);
    const status::Snapshot s = status::board().snapshot();
    EXPECT_EQ(s.events.back().kind, EventKind::SessionEnded);
    EXPECT_EQ(s.events.back().value, 125);
    EXPECT_EQ(s.session, status::SessionState::Idle);
}

// sysfs as a PC with an NVIDIA card shows it: its vendor, class and driver link.
class PciTree {
public:
    explicit PciTree(const char* driver) {
        const std::string device = dir_.path() + "/sys/bus/pci/devices/0000:01:00.0";
        std::filesystem::create_directories(device);
        std::filesystem::create_directories(dir_.path() + "/sys/bus/pci/drivers");
        std::ofstream(device + "/vendor") << "0x10de\n";
        std::ofstream(device + "/class") << "0x030000\n";
        if (driver)
            std::filesystem::create_directory_symlink(std::string("../../../bus/pci/drivers/") + driver,
                                                      device + "/driver");
    }
    std::string root() const { return dir_.path(); }

private:
    test::TempDir dir_;
};

TEST(BoardReports, TheNvidiaAlertOnlyWhereNvencCouldRunAndTheDriverIsMissing) {
    struct Case {
        const char* name;
        const char* driver;
        bool nvenc_wanted;
        bool raised;
    } const kCases[] = {
        {"nouveau, the encoder chosen automatically", "nouveau", true, true},
        {"no driver at all", nullptr, true, true},
        {"NVIDIA's driver", "nvidia", true, false},
        {"nouveau, but the owner chose another encoder", "nouveau", false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        status::board().reset();
        PciTree tree(c.driver);
        test::LogCapture log;
        EXPECT_EQ(raise_nvidia_driver_alert_if_missing(c.nvenc_wanted, tree.root()), c.raised);
        const status::Snapshot s = status::board().snapshot();
        EXPECT_EQ(s.alert(Alert::NvidiaDriver), c.raised);
        EXPECT_EQ(count(s, EventKind::AlertRaised, Alert::NvidiaDriver), c.raised ? 1 : 0);
        EXPECT_EQ(log.count("[WARN ] An NVIDIA card runs without NVIDIA's driver"), c.raised ? 1 : 0)
            << log.text();
    }
}

}  // namespace
}  // namespace qv

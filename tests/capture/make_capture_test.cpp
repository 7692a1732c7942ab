#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "capture/capture.h"
#include "capture/portal_capture.h"
#include "capture/synthetic_capture.h"
#include "capture/x11_capture.h"
#include "tests/support/log_capture.h"

namespace qv {
namespace {

enum class Kind { X11, Portal, Synthetic };

Kind kind_of(const ICapture* c) {
    if (dynamic_cast<const X11Capture*>(c)) return Kind::X11;
    if (dynamic_cast<const PortalCapture*>(c)) return Kind::Portal;
    if (dynamic_cast<const SyntheticCapture*>(c)) return Kind::Synthetic;
    ADD_FAILURE() << "unknown backend";
    return Kind::X11;
}

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

TEST(MakeCapture, PicksBackendByModeAndEnvironment) {
    struct Case {
        const char* mode;
        std::optional<std::string> session_type;
        std::optional<std::string> wayland_display;
        Kind expected;
    };
    const Case cases[] = {
        {"synthetic", "wayland", "wayland-0", Kind::Synthetic},
        {"portal", "x11", std::nullopt, Kind::Portal},
        {"x11", "wayland", "wayland-0", Kind::X11},
        {"X11", std::nullopt, std::nullopt, Kind::X11},
        {"Synthetic", std::nullopt, std::nullopt, Kind::X11},
        {"no-such-mode", "wayland", "wayland-0", Kind::X11},
        {"auto", "wayland", std::nullopt, Kind::Portal},
        {"auto", "x11", "wayland-0", Kind::X11},
        {"auto", std::nullopt, "", Kind::X11},
        {"auto", std::nullopt, std::nullopt, Kind::X11},
        {"auto", std::nullopt, "wayland-0", Kind::Portal},
        {"auto", "tty", "wayland-1", Kind::Portal},
        {"auto", "tty", "", Kind::X11},
        {"auto", "Wayland", std::nullopt, Kind::X11},
    };
    for (const auto& c : cases) {
        set_env("XDG_SESSION_TYPE", c.session_type);
        set_env("WAYLAND_DISPLAY", c.wayland_display);
        auto capture = make_capture(c.mode, "", 64, 32);
        ASSERT_TRUE(capture) << c.mode;
        EXPECT_EQ(kind_of(capture.get()), c.expected)
            << "mode " << c.mode << " XDG_SESSION_TYPE=" << c.session_type.value_or("<unset>")
            << " WAYLAND_DISPLAY=" << c.wayland_display.value_or("<unset>");
    }
    unsetenv("XDG_SESSION_TYPE");
    unsetenv("WAYLAND_DISPLAY");
}

TEST(MakeCapture, SyntheticGetsTheRequestedSize) {
    auto capture = make_capture("synthetic", ":0", 320, 200);
    ASSERT_TRUE(capture->init());
    EXPECT_EQ(capture->width(), 320u);
    EXPECT_EQ(capture->height(), 200u);
    CapturedFrame frame;
    ASSERT_EQ(capture->capture_frame(frame), 0);
    EXPECT_EQ(frame.data.size(), 320u * 200 * 4);
}

}  // namespace
}  // namespace qv

// PipeWireStream against a real PipeWire daemon and a live video source, reached through a
// connected socket as the portal hands one out.
#include "capture/pipewire_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <thread>

#include "tests/capture/portal_peers.h"
#include "tests/support/log_capture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

UniqueFd connect_unix(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    return fd;
}

TEST(PipeWireStream, DeliversTheSourcesPixelsAsBgraInEitherOrder) {
    test::SessionBus bus;
    if (!bus.start()) GTEST_SKIP() << bus.error();
    test::PipeWireDaemon daemon;
    if (!daemon.start(bus)) GTEST_SKIP() << daemon.error();
    // 0xff2050c0: red 0x20, green 0x50, blue 0xc0; a missing swap shows as 0x20 in the blue byte.
    struct Case {
        const char* format;
        const char* line;
    } const kCases[] = {
        {"BGRx", "[INFO ] PortalCapture: negotiated 320x240 BGRx"},
        {"RGBx", "[INFO ] PortalCapture: negotiated 320x240 RGBx"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.format);
        test::VideoSource source;
        test::VideoSourceSpec spec;
        spec.format = c.format;
        ASSERT_TRUE(source.start(daemon, spec)) << source.error();
        test::LogCapture log;
        LatestFrame latest;
        PipeWireStream stream(latest);
        UniqueFd remote = connect_unix(daemon.socket_path());
        ASSERT_TRUE(remote);
        ASSERT_TRUE(stream.start(std::move(remote), source.node_id()));
        ASSERT_TRUE(test::wait_until([&] { return latest.frame_arrived(); }, 30s)) << log.text();
        CapturedFrame frame;
        ASSERT_EQ(latest.copy_to(frame), 0);
        ASSERT_EQ(frame.width, 320u);
        ASSERT_EQ(frame.height, 240u);
        ASSERT_EQ(frame.data.size(), 320u * 240 * 4);
        size_t wrong = 0;
        for (size_t i = 0; i < frame.data.size(); i += 4)
            wrong += frame.data[i] != 0xc0 || frame.data[i + 1] != 0x50 || frame.data[i + 2] != 0x20;
        EXPECT_EQ(wrong, 0u) << "first pixel " << int(frame.data[0]) << "," << int(frame.data[1]) << ","
                             << int(frame.data[2]);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_TRUE(test::wait_until(
            [&] { return log.contains("PortalCapture: PipeWire stream is streaming"); }, 10s));
        // Frames keep coming, on PipeWire's thread.
        const uint64_t seen = latest.frames_received();
        EXPECT_TRUE(test::wait_until([&] { return latest.frames_received() > seen + 3; }, 10s));
        stream.stop();
        const uint64_t stopped_at = latest.frames_received();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(latest.frames_received(), stopped_at) << "frames after stop()";
        stream.stop();
    }
}

}  // namespace
}  // namespace qv

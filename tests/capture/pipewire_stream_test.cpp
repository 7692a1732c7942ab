// PipeWireStream against a real PipeWire daemon and a live video source, reached through a
// connected socket as the portal hands one out.
#include "capture/pipewire_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <optional>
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

// The producer writes the chunk's offset and size; the agent reads only what was mapped.
TEST(PipeWireStream, AChunkIsHeldInsideItsMappedBlock) {
    struct Case {
        const char* name;
        uint32_t maxsize, offset, size;
        int32_t stride;
        std::optional<ChunkBytes> want;
    } const kCases[] = {
        {"inside the block", 1000, 100, 800, 40, ChunkBytes{100, 800, 40}},
        {"ending at the block's end", 1000, 200, 800, 40, ChunkBytes{200, 800, 40}},
        {"running past the end from an offset", 1000, 100, 1000, 40, ChunkBytes{100, 900, 40}},
        {"larger than the block from 0", 1000, 0, 5000, 0, ChunkBytes{0, 1000, 0}},
        {"the largest size from an offset", 1000, 10, 0xFFFFFFFFu, 40, ChunkBytes{10, 990, 40}},
        {"starting at the block's end", 1000, 1000, 10, 40, std::nullopt},
        {"starting past the end", 1000, 4000, 10, 40, std::nullopt},
        {"an offset that wraps with its size", 1000, 0xFFFFFFF0u, 0x20, 40, std::nullopt},
        {"empty", 1000, 0, 0, 40, std::nullopt},
        {"a negative stride", 1000, 0, 100, -40, std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::optional<ChunkBytes> got = chunk_within_block(c.maxsize, c.offset, c.size, c.stride);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->offset, c.want->offset);
        EXPECT_EQ(got->size, c.want->size);
        EXPECT_EQ(got->stride, c.want->stride);
        EXPECT_LE(got->offset + got->size, c.maxsize);
    }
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
        test::VideoSourceSetup setup;
        setup.format = c.format;
        ASSERT_TRUE(source.start(daemon, setup)) << source.error();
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

TEST(PipeWireStream, PaddedRowsArrivePackedAndEveryFrameReplacesTheLast) {
    test::SessionBus bus;
    if (!bus.start()) GTEST_SKIP() << bus.error();
    test::PipeWireDaemon daemon;
    if (!daemon.start(bus)) GTEST_SKIP() << daemon.error();
    constexpr uint32_t w = 100, h = 50;
    for (const char* format : {"BGRx", "RGBx"}) {
        SCOPED_TRACE(format);
        test::VideoSource source;
        ASSERT_TRUE(source.start(
            daemon,
            {.format = format, .width = int(w), .height = int(h), .pattern = "gradient", .row_padding = 64}))
            << source.error();
        LatestFrame latest;
        PipeWireStream stream(latest);
        test::LogCapture log;
        ASSERT_TRUE(stream.start(connect_unix(daemon.socket_path()), source.node_id()));
        ASSERT_TRUE(test::wait_until([&] { return latest.frame_arrived(); }, 30s))
            << log.text() << source.log();
        // Blue x, green y, red the frame number: any padding byte or a shifted row shows.
        auto check = [&](CapturedFrame& frame) {
            EXPECT_EQ(latest.copy_to(frame), 0);
            EXPECT_EQ(frame.data.size(), size_t(w) * h * 4);
            if (frame.data.size() != size_t(w) * h * 4) return -1;
            const uint8_t red = frame.data[2];
            size_t wrong = 0;
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const uint8_t* p = &frame.data[(size_t(y) * w + x) * 4];
                    wrong += p[0] != uint8_t(x) || p[1] != uint8_t(y) || p[2] != red;
                }
            EXPECT_EQ(wrong, 0u);
            return int(red);
        };
        CapturedFrame first, later;
        const int first_red = check(first);
        ASSERT_TRUE(test::wait_until([&] { return latest.frames_received() >= 3; }, 10s));
        EXPECT_NE(check(later), first_red) << "the newer frame did not replace the first";
        stream.stop();
    }
}

}  // namespace
}  // namespace qv

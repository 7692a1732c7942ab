// One agent per stop channel and per port base.
#include "app/single_agent.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/panic_listener.h"
#include "core/unix_socket.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

TEST(SingleAgentClaim, ALiveStopChannelOrAClaimedPortBaseRefusesTheSecondAgent) {
    test::TempDir dir;
    test::PortLease lease(6);
    ASSERT_NE(lease.base(), 0) << "no port lease";
    const std::string panic = dir.file("quovia-agent-panic.sock");
    const std::string pid = std::to_string(getpid()) + ", " + test::own_program_name();

    {
        PanicListener first;
        ASSERT_TRUE(first.start(panic));
        SingleAgentClaim second;
        EXPECT_EQ(second.take(panic, lease.base()),
                  "its stop channel " + panic + " answers (pid " + pid + ")");
        // Refused, so nothing of the first one was touched: its channel still answers.
        EXPECT_TRUE(unix_socket_answers(panic));
    }
    // What a crashed agent leaves behind (a socket file nobody listens on) does not count.
    {
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", panic.c_str());
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    EXPECT_FALSE(unix_socket_answers(panic));

    SingleAgentClaim first;
    EXPECT_EQ(first.take(panic, lease.base()), std::nullopt);
    SingleAgentClaim same_base;
    EXPECT_EQ(same_base.take(dir.file("elsewhere.sock"), lease.base()),
              "it holds port base " + std::to_string(lease.base()) + " (pid " + pid + ")");
    SingleAgentClaim next_base;
    EXPECT_EQ(next_base.take(dir.file("elsewhere.sock"), uint16_t(lease.base() + 1)), std::nullopt);
}

// The listener itself never takes a live channel's path, and on the way out removes only its own.
TEST(SingleAgentClaim, APanicListenerLeavesAnotherAgentsSocketAlone) {
    test::TempDir dir;
    const std::string panic = dir.file("quovia-agent-panic.sock");
    PanicListener first;
    ASSERT_TRUE(first.start(panic));
    {
        PanicListener second;
        EXPECT_FALSE(second.start(panic));
    }
    EXPECT_TRUE(unix_socket_answers(panic)) << "the refused listener removed the first one's socket";
    // A file put in the place since is not the first one's to remove.
    ASSERT_EQ(::unlink(panic.c_str()), 0);
    {
        std::FILE* f = std::fopen(panic.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    first.stop();
    EXPECT_EQ(::access(panic.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace qv

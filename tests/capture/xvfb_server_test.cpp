// The Xvfb fixture leaves no lock file or socket behind, however its server ended.
#include "tests/capture/xvfb_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qv::test {
namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(XvfbServer, LeavesNoLockFileOrSocket) {
    for (bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "killed outright" : "stopped");
        XvfbServer x;
        if (!x.start(64, 64, 24, true)) GTEST_SKIP() << "cannot start Xvfb: " << x.error();
        const std::string n = x.display().substr(1);
        const std::string lock = "/tmp/.X" + n + "-lock", socket = "/tmp/.X11-unix/X" + n;
        ASSERT_TRUE(exists(lock));
        ASSERT_TRUE(exists(socket));
        if (crash) {
            x.kill_now();
            EXPECT_TRUE(exists(lock)) << "a killed server cleans up nothing itself";
        }
        x.stop();
        EXPECT_FALSE(exists(lock));
        EXPECT_FALSE(exists(socket));
    }
}

}  // namespace
}  // namespace qv::test

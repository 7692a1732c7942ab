#pragma once
// A private Xvfb for tests: a random free display number, no TCP listener, stopped by its pid.
//
//   XvfbServer x;
//   if (!x.start(1920, 1080, 24, /*with_shm=*/true)) GTEST_SKIP() << x.error();
//   paint_root(x.display(), {{0, 0, 1920, 1080, 0xff, 0x80, 0x00}});
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace qv::test {

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // False (with error()) when Xvfb is missing or does not come up within a few seconds.
    // with_shm = false starts the server with "-extension MIT-SHM" (no shared memory); `extra`
    // arguments go after the others ("-extension", "DAMAGE").
    bool start(uint32_t width, uint32_t height, int depth, bool with_shm,
               const std::vector<std::string>& extra = {});
    // SIGKILL, as if the server crashed.
    void kill_now();
    // SIGTERM first, so the server removes its lock file and socket itself; whatever a killed
    // server left behind under its own pid is removed here.
    void stop();

    const std::string& display() const { return display_; }  // ":<n>"
    pid_t pid() const { return process_.pid(); }
    const std::string& error() const { return error_; }

private:
    ChildProcess process_;
    TempDir dir_;
    std::string display_;
    int number_ = -1;
    pid_t server_pid_ = -1;
    std::string error_;
};

// A display number with neither a socket nor a lock file right now.
int unused_display_number();

// Filled rectangles on the root window in 8-bit red, green, blue, mapped onto the visual's
// masks (v * max / 255, so 0 and 255 stay exact at any depth).
struct RootRect {
    int x, y;
    unsigned w, h;
    uint8_t red, green, blue;
};
bool paint_root(const std::string& display, const std::vector<RootRect>& rects);

}  // namespace qv::test

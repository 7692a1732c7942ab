#pragma once
// The benchmark's desktop: a private Xvfb showing moving, noisy video full-screen, as a game
// would fill the screen (Debian's ffplay on FFmpeg's testsrc2 with temporal noise); or a still
// one, a plain root window with an idle xterm on it.
#include <cstdint>
#include <string>

#include "tools/bench/session/bench_process.h"

namespace qv::bench {

class Desktop {
public:
    ~Desktop() { stop(); }
    // False with `error` when Xvfb or ffplay cannot start or the picture does not move.
    bool start(uint32_t width, uint32_t height, uint32_t fps, const std::string& scratch_dir,
               std::string& error, bool still = false);
    void stop();
    const std::string& display() const { return display_; }
    // What is on it, for the report.
    std::string content() const;

private:
    Child xvfb_;
    Child player_;
    std::string display_;
    bool start_server(const std::string& size, const std::string& scratch_dir);
    bool start_video(const std::string& size, const std::string& scratch_dir, std::string& error);
    bool start_still(const std::string& scratch_dir, std::string& error);

    uint32_t width_ = 0, height_ = 0, fps_ = 0;
    bool still_ = false;
};

}  // namespace qv::bench

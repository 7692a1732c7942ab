#pragma once
// The benchmark's desktop: a private Xvfb showing moving, noisy video full-screen, as a game
// would fill the screen (Debian's ffplay on FFmpeg's testsrc2 with temporal noise); or a still
// one, a plain root window with an idle xterm on it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/bench/session/bench_process.h"

namespace qv::bench {

class Desktop {
public:
    ~Desktop() { stop(); }
    // False with `error` when Xvfb or ffplay cannot start or the picture does not move.
    bool start(uint32_t width, uint32_t height, uint32_t fps, const std::string& scratch_dir,
               std::string& error, bool still = false);
    void stop();
    // The cores Xvfb and the program on it run on (before start); empty: any. A game has cores of
    // its own beside the agent's, so the desktop that stands for it is kept off the agent's.
    void set_cores(std::vector<int> cores) { cores_ = std::move(cores); }
    const std::vector<int>& cores() const { return cores_; }
    // ffplay draws with SDL's own software renderer straight into the X server's shared memory
    // (before start): about a fifth of a core at 60 fps. By default SDL draws through Mesa's
    // software OpenGL (llvmpipe), which takes two cores of its own and still drops about a third
    // of the frames on a busy machine, as no game on a GPU would.
    void set_plain_drawing(bool plain) { plain_drawing_ = plain; }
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

    std::vector<int> cores_;
    uint32_t width_ = 0, height_ = 0, fps_ = 0;
    bool still_ = false;
    bool plain_drawing_ = false;
};

}  // namespace qv::bench

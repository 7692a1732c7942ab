#include "tools/bench/session/bench_desktop.h"

#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/x11_capture.h"

namespace qv::bench {
namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int unused_display_number() {
    std::mt19937 rng(std::random_device{}() ^ uint32_t(getpid()));
    std::uniform_int_distribution<int> dist(300, 9999);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int n = dist(rng);
        if (!exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !exists("/tmp/.X" + std::to_string(n) + "-lock"))
            return n;
    }
    return -1;
}

// The player draws once its window is up: the picture is not black and it changes.
bool picture_moves(const std::string& display, double timeout_s) {
    const double deadline = now_s() + timeout_s;
    while (now_s() < deadline) {
        X11Capture capture(display);
        if (capture.init()) {
            CapturedFrame a, b;
            if (capture.capture_frame(a) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (capture.capture_frame(b) == 0 && a.data != b.data) {
                    size_t lit = 0;
                    for (size_t i = 0; i < b.data.size(); i += 4 * 97)
                        lit += b.data[i] > 16 || b.data[i + 1] > 16;
                    if (lit > b.data.size() / (4 * 97) / 2) return true;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

}  // namespace

bool Desktop::start(uint32_t width, uint32_t height, uint32_t fps, const std::string& scratch_dir,
                    std::string& error, bool still) {
    stop();
    width_ = width;
    height_ = height;
    fps_ = fps;
    still_ = still;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (!start_server(size, scratch_dir)) {
        error = "Xvfb did not start (is the xvfb package installed?)";
        return false;
    }
    return still ? start_still(scratch_dir, error) : start_video(size, scratch_dir, error);
}

bool Desktop::start_server(const std::string& size, const std::string& scratch_dir) {
    for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
        const int n = unused_display_number();
        if (n < 0) break;
        std::string name = ":";  // appended, not "+": GCC 12's -Wrestrict misfires on the inlined operator+
        name += std::to_string(n);
        if (!xvfb_.start({"Xvfb", name, "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"}, {},
                         scratch_dir + "/xvfb.log", scratch_dir + "/xvfb.log", cores_))
            continue;
        const double deadline = now_s() + 10;
        while (now_s() < deadline && xvfb_.running() && !exists("/tmp/.X11-unix/X" + std::to_string(n)))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (xvfb_.running() && exists("/tmp/.X11-unix/X" + std::to_string(n)))
            display_ = name;
        else
            xvfb_.stop();
    }
    return !display_.empty();
}

bool Desktop::start_video(const std::string& size, const std::string& scratch_dir, std::string& error) {
    const std::string source =
        "testsrc2=size=" + size + ":rate=" + std::to_string(fps_) + ",noise=alls=12:allf=t";
    std::vector<std::string> env = {"DISPLAY=" + display_, "SDL_AUDIODRIVER=dummy"};
    if (plain_drawing_) env.insert(env.end(), {"SDL_RENDER_DRIVER=software", "SDL_FRAMEBUFFER_ACCELERATION=0"});
    if (!player_.start({"ffplay", "-loglevel", "error", "-an", "-fs", "-f", "lavfi", "-i", source}, env,
                       scratch_dir + "/ffplay.log", scratch_dir + "/ffplay.log", cores_)) {
        error = "ffplay did not start (is the ffmpeg package installed?)";
        return false;
    }
    if (!picture_moves(display_, 20)) {
        error =
            "ffplay shows no moving picture on " + display_ + ": " + read_text(scratch_dir + "/ffplay.log");
        return false;
    }
    return true;
}

// A desktop at rest: the root in one colour, an xterm with its prompt, nothing moving.
bool Desktop::start_still(const std::string& scratch_dir, std::string& error) {
    const std::vector<std::string> env = {"DISPLAY=" + display_};
    if (!run_to_end({"xsetroot", "-solid", "#204060"}, env, scratch_dir + "/xsetroot.out", 10)) {
        error = "xsetroot did not run (is the x11-xserver-utils package installed?)";
        return false;
    }
    if (!player_.start({"xterm", "-geometry", "80x24+200+150", "-e", "sh"}, env, scratch_dir + "/xterm.log",
                       scratch_dir + "/xterm.log", cores_)) {
        error = "xterm did not start (is the xterm package installed?)";
        return false;
    }
    // Its window is up once the picture is more than the root's colour.
    const double deadline = now_s() + 20;
    while (now_s() < deadline && player_.running()) {
        X11Capture capture(display_);
        CapturedFrame frame;
        if (capture.init() && capture.capture_frame(frame) == 0) {
            const uint8_t* p = frame.data.data() + (size_t(300) * frame.width + 400) * 4;
            if (!(p[0] == 0x60 && p[1] == 0x40 && p[2] == 0x20)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its first drawing done
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error = "xterm's window did not appear on " + display_ + ": " + read_text(scratch_dir + "/xterm.log");
    return false;
}

void Desktop::stop() {
    player_.stop();
    xvfb_.stop();
    display_.clear();
}

std::string Desktop::content() const {
    const std::string where = cores_.empty() ? "" : ", on cores " + cores_text(cores_) + " of their own";
    if (still_)
        return "Xvfb " + std::to_string(width_) + "x" + std::to_string(height_) +
               ", still: a plain root window (#204060) and an idle xterm (80x24, a shell prompt)" + where;
    return "Xvfb " + std::to_string(width_) + "x" + std::to_string(height_) +
           ", ffplay full-screen on testsrc2 with temporal noise (alls=12) at " + std::to_string(fps_) + " fps" +
           (plain_drawing_ ? " (SDL's software renderer)" : "") + where;
}

}  // namespace qv::bench

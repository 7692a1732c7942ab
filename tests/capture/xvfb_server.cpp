#include "tests/capture/xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <random>

namespace qv::test {

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string socket_path(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }
std::string lock_path(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }

unsigned long scale_to_mask(uint8_t value, unsigned long mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long max = mask >> shift;
    return ((value * max) / 255) << shift;
}

}  // namespace

int unused_display_number() {
    static std::mt19937 rng(std::random_device{}() ^ uint32_t(getpid()));
    std::uniform_int_distribution<int> dist(200, 9999);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int n = dist(rng);
        if (!exists(socket_path(n)) && !exists(lock_path(n))) return n;
    }
    return -1;
}

bool XvfbServer::start(uint32_t width, uint32_t height, int depth, bool with_shm,
                       const std::vector<std::string>& extra) {
    stop();
    if (!program_exists("Xvfb")) {
        error_ = "Xvfb is not installed";
        return false;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int n = unused_display_number();
        if (n < 0) break;
        std::vector<std::string> argv = {"Xvfb", ":" + std::to_string(n), "-screen", "0",
                                         std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth),
                                         "-nolisten", "tcp", "-noreset"};
        if (!with_shm) {
            argv.push_back("-extension");
            argv.push_back("MIT-SHM");
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        const std::string log = dir_.file("xvfb.log");
        if (!process_.start(argv, {}, log, log)) continue;
        const bool up = wait_until([&] { return exists(socket_path(n)) || !process_.running(); },
                                   std::chrono::seconds(10));
        if (up && process_.running()) {
            // The socket appears before the server accepts; a first connection proves it.
            const std::string name = ":" + std::to_string(n);
            const bool accepts = wait_until(
                [&] {
                    Display* d = XOpenDisplay(name.c_str());
                    if (d) XCloseDisplay(d);
                    return d != nullptr;
                },
                std::chrono::seconds(5), std::chrono::milliseconds(50));
            if (accepts) {
                display_ = name;
                number_ = n;
                server_pid_ = process_.pid();
                return true;
            }
        }
        error_ = "Xvfb did not come up: " + read_file(log);
        process_.stop();
    }
    if (error_.empty()) error_ = "no free X display number";
    return false;
}

void XvfbServer::kill_now() {
    process_.signal(SIGKILL);
    process_.wait_exit(std::chrono::seconds(5));
}

void XvfbServer::stop() {
    process_.stop();
    // A server killed outright leaves its lock (its pid, "%10d\n") and its socket: only ours go.
    if (number_ >= 0 && std::atoi(read_file(lock_path(number_)).c_str()) == server_pid_) {
        ::unlink(lock_path(number_).c_str());
        ::unlink(socket_path(number_).c_str());
    }
    number_ = -1;
    server_pid_ = -1;
    display_.clear();
}

bool paint_root(const std::string& display, const std::vector<RootRect>& rects) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    const Window root = RootWindow(d, screen);
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetSubwindowMode(d, gc, IncludeInferiors);
    for (const auto& r : rects) {
        const unsigned long pixel = scale_to_mask(r.red, visual->red_mask) | scale_to_mask(r.green, visual->green_mask) |
                                    scale_to_mask(r.blue, visual->blue_mask);
        XSetForeground(d, gc, pixel);
        XFillRectangle(d, root, gc, r.x, r.y, r.w, r.h);
    }
    XFreeGC(d, gc);
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

}  // namespace qv::test

// screen_bench: what the status screen costs. The real ScreenRunner paints into a
// pseudo-terminal (80x24 unless told otherwise) that a reader thread drains, as a terminal
// emulator would; the painter thread's own CPU time comes from its scheduler statistics.
//
//   quiet: nothing changes on the Board; the screen repaints for its timers only.
//   busy:  the Board changes 50 times a second (every producer at once, worse than a session).
//   frame: layout + paint of one frame, in a loop.
//
//   screen_bench [--seconds 10] [--cols 80] [--rows 24]
#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/support/pseudo_terminal.h"
#include "tools/bench/bench_targets.h"
#include "tui/layout.h"
#include "tui/painter.h"
#include "tui/screen_runner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::set<pid_t> thread_ids() {
    std::set<pid_t> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(pid_t(std::atoi(e->d_name)));
        closedir(d);
    }
    return ids;
}

// Nanoseconds the thread has spent on a CPU (first field of schedstat).
double thread_cpu_ns(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
}

// Reads everything the painter writes and counts frames and bytes.
class Drain {
public:
    explicit Drain(int fd) : fd_(fd), thread_([this] { loop(); }) {}
    ~Drain() {
        done_ = true;
        thread_.join();
    }
    long frames() const { return frames_; }
    long bytes() const { return bytes_; }

private:
    void loop() {
        static constexpr std::string_view kFrame = "\x1b[?25l\x1b[1;1H";
        char buf[65536];
        std::string tail;
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            bytes_ += n;
            tail.append(buf, size_t(n));
            for (size_t at = tail.find(kFrame); at != std::string::npos; at = tail.find(kFrame, at + 1))
                ++frames_;
            tail = tail.substr(tail.size() > kFrame.size() ? tail.size() - kFrame.size() + 1 : 0);
        }
    }
    int fd_;
    std::atomic<bool> done_{false};
    std::atomic<long> frames_{0}, bytes_{0};
    std::thread thread_;
};

// A rented PC streaming to its player, as the agent's own reports leave the Board.
void fill_board(qv::status::Board& b) {
    using namespace qv::status;
    b.agent_started({"0.1.0", "gaming-pc", "/home/owner/.local/state/quovia/agent.log"});
    b.link_up({});
    b.gpu_found("NVIDIA GeForce RTX 3060");
    b.rented();
    StreamStart stream;
    stream.encoder = "NVENC";
    stream.codec = "H.264";
    stream.width = 1920;
    stream.height = 1080;
    stream.fps = 60;
    b.session_started(stream);
    b.stream_figures(14.8, 23.0f, 0.2f);
}

struct Result {
    double seconds;
    long frames;
    long bytes;
    double painter_cpu_pct;
};

Result run_scenario(int seconds, int cols, int rows, bool busy) {
    qv::test::PseudoTerminal pty;
    if (!pty.open(cols, rows)) {
        std::fprintf(stderr, "screen_bench: no pseudo-terminal\n");
        std::exit(1);
    }
    qv::status::Board board;
    fill_board(board);
    Drain drain(pty.master.get());
    const std::set<pid_t> before = thread_ids();
    qv::tui::ScreenRunner runner;
    runner.start(qv::tui::Lang::En, board, qv::tui::ColorMode::Ansi256, pty.terminal.get());
    std::this_thread::sleep_for(300ms);  // the first frames and the thread's start
    pid_t painter = 0;
    for (pid_t id : thread_ids())
        if (!before.count(id)) painter = id;
    const double cpu0 = thread_cpu_ns(painter);
    const long frames0 = drain.frames(), bytes0 = drain.bytes();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    unsigned changes = 0;
    while (Clock::now() < end) {
        // A change the screen shows, in a version of its own each time.
        if (busy) board.encoder_changed(++changes % 2 ? "VA-API" : "NVENC");
        std::this_thread::sleep_for(busy ? 20ms : 100ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    Result r{wall, drain.frames() - frames0, drain.bytes() - bytes0,
             (thread_cpu_ns(painter) - cpu0) / 1e9 / wall * 100};
    runner.stop();
    return r;
}

double frame_cost_us(int cols, int rows) {
    qv::status::Board board;
    fill_board(board);
    const qv::status::Snapshot snap = board.snapshot();
    const qv::tui::View view{cols, rows, qv::tui::Lang::En, int64_t(::time(nullptr))};
    size_t sink = 0;
    const int n = 2000;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        sink += qv::tui::paint_ansi(qv::tui::layout(snap, view), qv::tui::ColorMode::Ansi256, rows).size();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
    if (sink == 0) std::puts("");
    return us;
}

constexpr const char* kUsage =
    "usage: screen_bench [--seconds S] [--cols N] [--rows N]\n"
    "\n"
    "Runs the status screen's painter thread on a pseudo-terminal (default 80x24, 10 s a run) with\n"
    "a player connected: once with nothing changing, once with the Board changing 50 times a\n"
    "second. Targets: a quiet screen repaints about twice a second (1.2 to 2.5 frames/s) with\n"
    "under 1 % of one core. Figures: the busy run and the cost of one layout + paint.\n"
    "Exit status: 0 every target met, 1 a target missed, 2 bad command line.\n";

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10, cols = 80, rows = 24;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        int* value = a == "--seconds" ? &seconds : a == "--cols" ? &cols : a == "--rows" ? &rows : nullptr;
        if (!value || i + 1 >= argc || (*value = std::atoi(argv[++i])) <= 0) {
            std::fprintf(stderr, "screen_bench: bad option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    std::printf("status screen at %dx%d, a player connected, 4 events, 256 colours; %d s per run\n", cols,
                rows, seconds);
    using qv::bench::Targets;
    Targets targets;
    const Result quiet = run_scenario(seconds, cols, rows, false);
    // About twice a second: a screen that stopped repainting fails, and so does one that repaints
    // for nothing.
    const double quiet_fps = quiet.frames / quiet.seconds;
    targets.check("quiet screen repaints", quiet_fps, Targets::Bound::AtLeast, 1.2, " frames/s");
    targets.check("quiet screen repaints", quiet_fps, Targets::Bound::AtMost, 2.5, " frames/s");
    targets.check("quiet screen's painter CPU", quiet.painter_cpu_pct, Targets::Bound::Below, 1.0,
                  " % of one core");
    const Result busy = run_scenario(seconds, cols, rows, true);
    char line[256];
    std::snprintf(line, sizeof line,
                  "Board changing 50 times a second: %.2f frames/s, %.0f bytes/frame, painter CPU %.3f %% of "
                  "one core (what a streaming session's figures cost at most)",
                  busy.frames / busy.seconds, busy.frames ? double(busy.bytes) / busy.frames : 0.0,
                  busy.painter_cpu_pct);
    Targets::info(line);
    std::snprintf(line, sizeof line,
                  "layout + paint of one frame: %.1f us at %dx%d, %.1f us at 200x60 (the cost of a repaint)",
                  frame_cost_us(cols, rows), cols, rows, frame_cost_us(200, 60));
    Targets::info(line);
    return targets.finish("screen_bench");
}

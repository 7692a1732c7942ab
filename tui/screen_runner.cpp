#include "tui/screen_runner.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>

#include "tui/layout.h"

namespace qv::tui {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWaitSlice = 250ms;    // longest wait for a Board change
constexpr auto kIdleRepaint = 500ms;  // timers on the screen advance at least this often
constexpr auto kAfterPaint = 100ms;   // at most about ten frames a second

constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l\x1b[2J";
constexpr std::string_view kLeaveScreen = "\x1b[0m\x1b[2J\x1b[?25h\x1b[?1049l";

struct Size {
    int cols;
    int rows;
    bool operator==(const Size&) const = default;
};

Size terminal_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {80, 25};
    return {ws.ws_col, ws.ws_row};
}

}  // namespace

ScreenRunner::~ScreenRunner() { stop(); }

void ScreenRunner::start(Lang lang, status::Board& board) {
    start(lang, board, color_mode_for(STDOUT_FILENO), STDOUT_FILENO);
}

void ScreenRunner::start(Lang lang, status::Board& board, ColorMode mode, int out_fd) {
    if (thread_.joinable()) return;
    mode_ = mode;
    lang_ = lang;
    board_ = &board;
    out_fd_ = out_fd;
    stop_.store(false);
    thread_ = std::thread([this] { run(); });
}

void ScreenRunner::stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    {
        std::lock_guard<std::mutex> lock(board_->mutex);
        ++board_->revision;
    }
    board_->cv.notify_all();
    thread_.join();
}

void ScreenRunner::write(std::string_view bytes) const { detail::write_all(out_fd_, bytes); }

uint64_t ScreenRunner::print_new_events(uint64_t last_seq) {
    const status::Snapshot snap = board_->snapshot();
    std::string out;
    for (const status::Event& e : snap.events) {
        if (e.seq <= last_seq) continue;
        out += plain_event(e, snap, lang_);
        last_seq = e.seq;
    }
    write(out);
    return last_seq;
}

void ScreenRunner::run() {
    if (mode_ == ColorMode::Plain)
        run_plain();
    else
        run_colour();
}

namespace {
// Waits until the Board's revision differs from last_rev or one slice passed; the revision.
uint64_t wait_for_change(status::Board& board, uint64_t last_rev) {
    std::unique_lock<std::mutex> lock(board.mutex);
    if (board.revision == last_rev)
        board.cv.wait_until(lock, Clock::now() + kWaitSlice, [&] { return board.revision != last_rev; });
    return board.revision;
}
}  // namespace

void ScreenRunner::run_plain() {
    write(plain_banner(board_->snapshot(), lang_));
    uint64_t last_rev = 0;
    uint64_t last_seq = 0;
    while (!stop_.load()) {
        const uint64_t rev = wait_for_change(*board_, last_rev);
        if (stop_.load()) break;
        if (rev != last_rev) last_seq = print_new_events(last_seq);
        last_rev = rev;
    }
    print_new_events(last_seq);
    // A terminal has echoed ^C after the last line: the closing line starts a line of its own.
    const char* fresh_line = ::isatty(out_fd_) ? "\n" : "";
    write(fresh_line + std::string(stopped_line(lang_)) + "\n");
}

void ScreenRunner::run_colour() {
    detail::screen_active().store(true);
    write(kEnterScreen);
    uint64_t last_rev = 0;
    auto last_paint = Clock::now() - 10s;  // the first frame at once
    std::optional<Size> last_size;
    bool painted_stopping = false;

    auto paint = [&](Size size, bool cleared) {
        const View view{size.cols, size.rows, lang_, int64_t(::time(nullptr))};
        const status::Snapshot snap = board_->snapshot();
        std::string frame = cleared ? "\x1b[2J" : "";
        frame += paint_ansi(layout(snap, view), mode_, size.rows);
        write(frame);
        painted_stopping = snap.stopping;
    };

    while (!stop_.load()) {
        const uint64_t rev = wait_for_change(*board_, last_rev);
        if (stop_.load()) break;
        const Size size = terminal_size(out_fd_);
        const auto t0 = Clock::now();
        const bool resized = last_size != size;
        // The stop signal only sets a flag; showing it must not wait for the idle repaint.
        const bool stopping_changed = board_->stopping_flag.load() != painted_stopping;
        if (!resized && rev == last_rev && t0 - last_paint < kIdleRepaint && !stopping_changed) continue;
        paint(size, resized);
        last_paint = t0;
        std::this_thread::sleep_for(kAfterPaint);
        last_size = size;
        last_rev = rev;
    }

    const status::Snapshot snap = board_->snapshot();
    // A stop faster than the painter's wake-up still shows its state before the screen closes.
    if (snap.stopping && !painted_stopping && last_size) paint(*last_size, false);
    if (detail::screen_active().exchange(false)) write(kLeaveScreen);
    write(exit_summary(snap, lang_));
}

}  // namespace qv::tui

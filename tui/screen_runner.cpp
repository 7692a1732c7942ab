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
// A terminal that takes nothing (Ctrl+S, a full pipe) costs a frame this long, not the agent.
constexpr auto kFrameWriteLimit = 200ms;
// Leaving the screen and the summary, together: the stop must not wait on the terminal.
constexpr auto kExitOutputLimit = 200ms;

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

void ScreenRunner::start(Lang lang, const status::Board& board) {
    start(lang, board, color_mode_for(STDOUT_FILENO), STDOUT_FILENO);
}

void ScreenRunner::start(Lang lang, const status::Board& board, ColorMode mode, int out_fd) {
    if (thread_.joinable()) return;
    mode_ = mode;
    lang_ = lang;
    board_ = &board;
    out_fd_ = out_fd;
    writer_.emplace(out_fd);
    stop_.store(false);
    thread_ = std::thread([this] { run(); });
}

void ScreenRunner::stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    board_->wake_waiters();
    { std::lock_guard<std::mutex> lock(pause_mutex_); }
    pause_cv_.notify_all();
    thread_.join();
}

DeadlineWriter::Result ScreenRunner::write(std::string_view bytes) const {
    return writer_->write(bytes, kFrameWriteLimit, &stop_);
}

void ScreenRunner::write_before(std::string_view bytes, Clock::time_point by) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(by - Clock::now());
    if (left.count() > 0) writer_->write(bytes, left);
}

uint64_t ScreenRunner::print_new_events(uint64_t last_seq) { return print_new_events(last_seq, std::nullopt); }

uint64_t ScreenRunner::print_new_events(uint64_t last_seq, std::optional<Clock::time_point> by) {
    const status::Snapshot snap = board_->snapshot();
    std::string out;
    for (const status::Event& e : snap.events) {
        if (e.seq <= last_seq) continue;
        out += plain_event(e, snap, lang_);
        last_seq = e.seq;
    }
    if (out.empty()) return last_seq;
    if (by)
        write_before(out, *by);
    else
        write(out);
    return last_seq;
}

void ScreenRunner::run() {
    if (mode_ == ColorMode::Plain)
        run_plain();
    else
        run_colour();
}

void ScreenRunner::run_plain() {
    write(plain_banner(board_->snapshot(), lang_));
    uint64_t last_rev = 0;
    uint64_t last_seq = 0;
    while (!stop_.load()) {
        const uint64_t rev = board_->wait_for_change(last_rev, kWaitSlice, stop_);
        if (stop_.load()) break;
        if (rev != last_rev) last_seq = print_new_events(last_seq);
        last_rev = rev;
    }
    const auto exit_by = Clock::now() + kExitOutputLimit;
    print_new_events(last_seq, exit_by);
    // A terminal has echoed ^C after the last line: the closing line starts a line of its own.
    std::string closing = ::isatty(out_fd_) ? "\n" : "";
    closing += stopped_line(lang_);
    closing += '\n';
    write_before(closing, exit_by);
}

void ScreenRunner::run_colour() {
    detail::screen_active().store(true);
    write(kEnterScreen);
    uint64_t last_rev = 0;
    auto last_paint = Clock::now() - 10s;  // the first frame at once
    Size last_size{0, 0};  // none yet: terminal_size never gives 0
    bool painted_stopping = false;

    auto paint = [&](Size size, bool cleared) {
        const View view{size.cols, size.rows, lang_, int64_t(::time(nullptr))};
        const status::Snapshot snap = board_->snapshot();
        std::string frame = cleared ? "\x1b[2J" : "";
        frame += paint_ansi(layout(snap, view), mode_, size.rows);
        painted_stopping = snap.stopping;
        return write(frame) == DeadlineWriter::Result::Written;
    };

    while (!stop_.load()) {
        const uint64_t rev = board_->wait_for_change(last_rev, kWaitSlice, stop_);
        if (stop_.load()) break;
        const Size size = terminal_size(out_fd_);
        const auto t0 = Clock::now();
        const bool resized = last_size != size;
        // The stop signal only sets a flag; showing it must not wait for the idle repaint.
        const bool stopping_changed = board_->is_stopping() != painted_stopping;
        if (!resized && rev == last_rev && t0 - last_paint < kIdleRepaint && !stopping_changed) continue;
        const bool whole = paint(size, resized);
        last_paint = t0;
        pause_after_paint();
        // A frame cut short may have left the terminal mid-sequence: the next one starts clean.
        last_size = whole ? size : Size{0, 0};
        last_rev = rev;
    }

    const auto exit_by = Clock::now() + kExitOutputLimit;
    const status::Snapshot snap = board_->snapshot();
    // A stop faster than the painter's wake-up still shows its state before the screen closes.
    if (snap.stopping && !painted_stopping && last_size.cols > 0) {
        const View view{last_size.cols, last_size.rows, lang_, int64_t(::time(nullptr))};
        write_before(paint_ansi(layout(snap, view), mode_, last_size.rows), exit_by);
    }
    if (detail::screen_active().exchange(false)) write_before(kLeaveScreen, exit_by);
    // Wrapped to the terminal as it is now, so that no word is split at its edge.
    write_before(exit_summary(snap, lang_, terminal_size(out_fd_).cols), exit_by);
}

// Sleeps between paints, but a stop ends the pause at once.
void ScreenRunner::pause_after_paint() {
    std::unique_lock<std::mutex> lock(pause_mutex_);
    pause_cv_.wait_for(lock, kAfterPaint, [&] { return stop_.load(); });
}

}  // namespace qv::tui

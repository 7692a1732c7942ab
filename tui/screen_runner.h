#pragma once
// The painter thread that owns the terminal while the agent runs: it waits for Board changes,
// lays out and paints frames on the alternate screen (or prints plain event lines), and on
// stop leaves the screen and prints the exit summary into the scrollback. It only reads the
// Board: its versions and snapshots.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "status/board.h"
#include "tui/deadline_writer.h"
#include "tui/painter.h"
#include "tui/texts.h"

namespace qv::tui {

class ScreenRunner {
public:
    ScreenRunner() = default;
    ~ScreenRunner();
    ScreenRunner(const ScreenRunner&) = delete;
    ScreenRunner& operator=(const ScreenRunner&) = delete;

    // Colour mode from the environment and standard output; the painter writes to fd 1.
    void start(Lang lang, const status::Board& board);
    // A given mode on another descriptor (tests, the benchmark).
    void start(Lang lang, const status::Board& board, ColorMode mode, int out_fd);
    // Wakes the painter, waits for its exit output and joins it. Safe to call twice.
    void stop();

    // The painter loop; returns after the exit output.
    void run();
    // Plain mode: prints the events with a higher seq; returns the highest seq printed.
    uint64_t print_new_events(uint64_t last_seq);

    ColorMode mode() const { return mode_; }
    bool running() const { return thread_.joinable(); }

private:
    using Clock = std::chrono::steady_clock;
    // While running: gives up after about 200 ms, or at once when a stop comes.
    DeadlineWriter::Result write(std::string_view bytes) const;
    // After the loop: whatever the exit output can get out before `by`.
    void write_before(std::string_view bytes, Clock::time_point by) const;
    uint64_t print_new_events(uint64_t last_seq, std::optional<Clock::time_point> by);
    void run_plain();
    void run_colour();
    void pause_after_paint();

    ColorMode mode_ = ColorMode::Plain;
    Lang lang_ = Lang::En;
    const status::Board* board_ = nullptr;
    std::atomic<bool> stop_{false};
    // The pause after a paint, which a stop cuts short.
    std::mutex pause_mutex_;
    std::condition_variable pause_cv_;
    int out_fd_ = 1;
    std::optional<DeadlineWriter> writer_;
    std::thread thread_;
};

}  // namespace qv::tui

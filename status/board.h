#pragma once
// The status Board: the agent's state as the screen shows it, changed only through the typed
// reports below. Each report takes the lock once and makes one version, so whoever reads a
// snapshot sees all of a report or none of it. The Board knows no policy: which alerts an event
// answers is the reporter's decision (session/ and app/); the layers below them only tell their
// owner what happened.
//
// Threads: any thread reports; the painter waits for versions and takes snapshots; stopping()
// is the one call a signal handler may make.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "status/snapshot.h"

namespace qv::status {

struct AgentStart {
    std::string version;
    std::string hostname;
    std::string log_path;  // "" when there is no log file
};

// A stream that starts: what is shown of it, and the alerts it answers.
struct StreamStart {
    std::string encoder;  // "NVENC", "VA-API", "software (x264)", ...
    std::string codec;    // "H.264", "HEVC"
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t adaptive_bitrate_kbps = 0;  // the adaptive bitrate's first one; 0: the launcher's, fixed
    AlertSet answered;
};

class Board {
public:
    // `unix_now` gives the Unix seconds that link_since, session_start and hold_until are
    // stamped with (empty: the system clock); tests hand in their own.
    explicit Board(std::function<int64_t()> unix_now = {});
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // ---- reports: one lock, one version each ----
    // AgentStarted, with what the header shows.
    void agent_started(const AgentStart& start);
    // Why there is no log file: "<path> (<reason>)".
    void log_problem(const std::string& problem);
    void gpu_found(const std::string& gpu);
    // No platform: the agent waits for its own launcher. The link's time moves only on a change.
    void standalone();
    // The platform link is up (PlatformConnected when it was not), clearing `answered`.
    void link_up(AlertSet answered);
    // The platform link is down (PlatformLost when it was up).
    void link_down();
    // A rental begins: the previous session's figures go, the player is awaited (Rented).
    void rented();
    // A launcher was refused for its session token: counted, and LauncherRefused with the alert.
    void launcher_refused(bool with_alert);
    // The player's launcher passed its handshake; no version when it was already known.
    void launcher_joined();
    // The stream runs: its figures, the player connected (PlayerConnected the first time), the
    // direct route, and the alerts it answers cleared.
    void session_started(const StreamStart& stream);
    void encoder_changed(const std::string& encoder);
    // The player is gone; the session is held for hold_s seconds (PlayerDropped).
    void player_dropped(int64_t hold_s);
    void player_back();
    // SessionEnded after `secs` (< 0: since the stream started) when the stream ran, else
    // SessionFailed; the session's figures go, the alerts stay. No version when nothing ran.
    void session_ended(int64_t secs);
    // The alert on (AlertRaised the first time); a version even when it already was.
    void alert(Alert a);
    // PortBusy for `port`.
    void port_busy(uint16_t port);
    // The Uinput alert: no device at all (`missing`) or no access; whether the package's entry
    // loads the module at boot.
    void uinput_unwritable(bool missing, bool module_packaged);
    // The alert off; no version when it was not on.
    void alert_cleared(Alert a);

    // ---- figures: one lock, no version of their own (the painter redraws a quiet Board twice a
    // second, so figures every 2 s need no wake-up) ----
    // Latency and loss only when an rtt is known (rtt_ms > 0).
    void stream_figures(double bitrate_mbps, float rtt_ms, float loss_pct);
    void adaptive_bitrate(uint32_t kbps);
    // What the picture needs while the adaptive bitrate is below it; 0 once it is not.
    void picture_short(uint32_t needs_kbps);

    // Async-signal-safe: only an atomic store. The painter looks at it on every wake-up.
    void stopping() noexcept { stopping_.store(true); }

    // ---- readers ----
    Snapshot snapshot() const;
    // What stopping() stored, without a snapshot.
    bool is_stopping() const { return stopping_.load(); }
    uint64_t version() const;
    // Returns the version once it differs from `seen`, `stop` is set, or `at_most` passed.
    uint64_t wait_for_change(uint64_t seen, std::chrono::milliseconds at_most,
                             const std::atomic<bool>& stop) const;
    // Every waiter looks at its stop flag again (set it first).
    void wake_waiters() const;

    // Back to a fresh process's Board (between tests); the version still grows.
    void reset();

private:
    // The one place a version is made: `change` runs under the lock and says whether it changed
    // anything.
    template <class Change>
    void report(Change&& change);
    void push_locked(EventKind kind, int64_t value, uint8_t alert = kNoAlert);
    void raise_locked(Alert a, int64_t event_value);
    void clear_locked(AlertSet alerts);
    void clear_session_figures_locked();

    const std::function<int64_t()> unix_now_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Snapshot state_;
    uint64_t version_ = 0;
    uint64_t last_seq_ = 0;
    std::atomic<bool> stopping_{false};
};

// The agent's one Board, made at start-up before any signal handler is armed.
Board& board();

}  // namespace qv::status

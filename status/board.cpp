#include "status/board.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace qv::status {

namespace {
int64_t system_unix_now() { return int64_t(::time(nullptr)); }

std::string local_hh_mm() {
    time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[8];
    snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}
}  // namespace

Board::Board(std::function<int64_t()> unix_now)
    : unix_now_(unix_now ? std::move(unix_now) : std::function<int64_t()>(system_unix_now)) {}

Board& board() {
    static Board instance;
    return instance;
}

template <class Change>
void Board::report(Change&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!change()) return;
    ++version_;
    changed_.notify_all();
}

void Board::push_locked(EventKind kind, int64_t value, uint8_t alert) {
    Event e;
    e.seq = ++last_seq_;
    e.time = local_hh_mm();
    e.kind = kind;
    e.value = value;
    e.alert = alert;
    state_.events.push_back(std::move(e));
    while (state_.events.size() > kEventCap) state_.events.pop_front();
}

void Board::raise_locked(Alert a, int64_t event_value) {
    bool& on = state_.alerts[static_cast<uint8_t>(a)];
    if (on) return;
    on = true;
    push_locked(EventKind::AlertRaised, event_value, static_cast<uint8_t>(a));
}

void Board::clear_locked(AlertSet alerts) {
    for (uint8_t a = 0; a < kAlertCount; ++a)
        if (alerts.has(static_cast<Alert>(a))) state_.alerts[a] = false;
}

void Board::clear_session_figures_locked() {
    state_.session_start = 0;
    state_.launcher_joined = false;
    state_.hold_until = 0;
    state_.codec.clear();
    state_.width = state_.height = state_.fps = 0;
    state_.route = Route::None;
    state_.bitrate_mbps = state_.latency_ms = state_.loss_pct = -1.0;
    state_.adaptive_bitrate_kbps = 0;
    state_.picture_needs_kbps = 0;
}

void Board::agent_started(const AgentStart& start) {
    report([&] {
        state_.version = start.version;
        state_.hostname = start.hostname;
        state_.log_path = start.log_path;
        push_locked(EventKind::AgentStarted, 0);
        return true;
    });
}

void Board::log_problem(const std::string& problem) {
    report([&] {
        state_.log_problem = problem;
        return true;
    });
}

void Board::gpu_found(const std::string& gpu) {
    report([&] {
        state_.gpu = gpu;
        return true;
    });
}

void Board::standalone() {
    report([&] {
        if (state_.link != LinkState::Standalone) {
            state_.link = LinkState::Standalone;
            state_.link_since = unix_now_();
        }
        return true;
    });
}

void Board::link_up(AlertSet answered) {
    report([&] {
        clear_locked(answered);
        if (state_.link != LinkState::Connected) {
            state_.link = LinkState::Connected;
            state_.link_since = unix_now_();
            push_locked(EventKind::PlatformConnected, 0);
        }
        return true;
    });
}

void Board::link_down() {
    report([&] {
        if (state_.link != LinkState::Offline) {
            const bool was_up = state_.link == LinkState::Connected;
            state_.link = LinkState::Offline;
            state_.link_since = unix_now_();
            if (was_up) push_locked(EventKind::PlatformLost, 0);
        }
        return true;
    });
}

void Board::rented() {
    report([&] {
        clear_session_figures_locked();
        state_.session = SessionState::Connecting;
        push_locked(EventKind::Rented, 0);
        return true;
    });
}

void Board::launcher_refused(bool with_alert) {
    report([&] {
        ++state_.launchers_refused;
        if (with_alert) raise_locked(Alert::LauncherRefused, 0);
        return true;
    });
}

void Board::launcher_joined() {
    report([&] { return !std::exchange(state_.launcher_joined, true); });
}

void Board::session_started(const StreamStart& stream) {
    report([&] {
        state_.encoder = stream.encoder;
        state_.codec = stream.codec;
        state_.width = stream.width;
        state_.height = stream.height;
        state_.fps = stream.fps;
        state_.adaptive_bitrate_kbps = stream.adaptive_bitrate_kbps;
        clear_locked(stream.answered);
        if (state_.session != SessionState::Connected) {
            state_.session = SessionState::Connected;
            state_.session_start = unix_now_();
            push_locked(EventKind::PlayerConnected, 0);
        }
        state_.route = Route::Direct;
        return true;
    });
}

void Board::encoder_changed(const std::string& encoder) {
    report([&] {
        state_.encoder = encoder;
        return true;
    });
}

void Board::player_dropped(int64_t hold_s) {
    report([&] {
        state_.hold_until = unix_now_() + hold_s;
        // Nothing is sent while the session is held: no figure of the stream that stopped.
        state_.bitrate_mbps = -1.0;
        push_locked(EventKind::PlayerDropped, hold_s);
        return true;
    });
}

void Board::player_back() {
    report([&] {
        state_.hold_until = 0;
        push_locked(EventKind::PlayerBack, 0);
        return true;
    });
}

void Board::session_ended(int64_t secs) {
    report([&] {
        if (state_.session == SessionState::Idle) return false;
        if (state_.session == SessionState::Connected)
            push_locked(EventKind::SessionEnded, secs < 0 ? unix_now_() - state_.session_start : secs);
        else
            push_locked(EventKind::SessionFailed, 0);
        state_.session = SessionState::Idle;
        clear_session_figures_locked();
        return true;
    });
}

void Board::alert(Alert a) {
    report([&] {
        raise_locked(a, 0);
        return true;
    });
}

void Board::port_busy(uint16_t port) {
    report([&] {
        state_.alert_port = port;
        raise_locked(Alert::PortBusy, 0);
        return true;
    });
}

void Board::uinput_unwritable(bool missing, bool module_packaged) {
    report([&] {
        state_.uinput_missing = missing;
        state_.uinput_module_packaged = module_packaged;
        // The event keeps which of the two it was, so that its line names the right fault.
        raise_locked(Alert::Uinput, missing ? kUinputMissingEvent : 0);
        return true;
    });
}

void Board::alert_cleared(Alert a) {
    report([&] { return std::exchange(state_.alerts[static_cast<uint8_t>(a)], false); });
}

void Board::stream_figures(double bitrate_mbps, float rtt_ms, float loss_pct) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.bitrate_mbps = bitrate_mbps;
    if (rtt_ms > 0) {
        state_.latency_ms = rtt_ms;
        state_.loss_pct = loss_pct;
    }
}

void Board::adaptive_bitrate(uint32_t kbps) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.adaptive_bitrate_kbps = kbps;
}

void Board::picture_short(uint32_t needs_kbps) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.picture_needs_kbps = needs_kbps;
}

Snapshot Board::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Snapshot copy = state_;
    copy.stopping = stopping_.load();
    return copy;
}

uint64_t Board::version() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

uint64_t Board::wait_for_change(uint64_t seen, std::chrono::milliseconds at_most,
                                const std::atomic<bool>& stop) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, at_most, [&] { return version_ != seen || stop.load(); });
    return version_;
}

void Board::wake_waiters() const {
    // Taken once, so that a waiter that found its stop flag unset is waiting by now.
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
}

void Board::reset() {
    report([&] {
        state_ = Snapshot{};
        last_seq_ = 0;
        stopping_.store(false);
        return true;
    });
}

}  // namespace qv::status

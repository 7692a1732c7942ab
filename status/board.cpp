#include "status/board.h"

#include <cstdio>
#include <ctime>

namespace qv::status {

namespace {
int64_t unix_now() { return int64_t(::time(nullptr)); }

std::string local_hh_mm() {
    time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[8];
    snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}
}  // namespace

Board& board() {
    static Board instance;
    return instance;
}

void Board::changed_locked() {
    ++revision;
    cv.notify_all();
}

void Board::push_locked(EventKind k, int64_t value) {
    Event e;
    e.seq = ++last_seq;
    e.time = local_hh_mm();
    e.kind = k;
    e.value = value;
    state.events.push_back(std::move(e));
    while (state.events.size() > kEventCap) state.events.pop_front();
}

void Board::raise(Alert a, uint16_t port, int64_t event_value) {
    std::lock_guard<std::mutex> lock(mutex);
    raise_locked(a, port, event_value);
    changed_locked();
}

bool Board::raise_locked(Alert a, uint16_t port, int64_t event_value) {
    bool& flag = state.alerts[static_cast<uint8_t>(a)];
    const bool was = flag;
    flag = true;
    if (a == Alert::PortBusy) state.alert_port = port;
    if (!was) {
        push_locked(EventKind::AlertRaised, event_value);
        state.events.back().alert = static_cast<uint8_t>(a);
    }
    return !was;
}

void Board::session_ended(bool ok, int64_t secs) {
    std::lock_guard<std::mutex> lock(mutex);
    if (state.session == SessionState::Idle) return;
    if (state.session == SessionState::Connected || ok) {
        if (secs < 0) secs = unix_now() - state.session_start;
        push_locked(EventKind::SessionEnded, secs);
    } else {
        push_locked(EventKind::SessionFailed, 0);
    }
    state.session = SessionState::Idle;
    clear_session_figures_locked();
    changed_locked();
}

void Board::clear_session_figures_locked() {
    state.session_start = 0;
    state.launcher_joined = false;
    state.hold_until = 0;
    state.codec.clear();
    state.width = state.height = state.fps = 0;
    state.route = Route::None;
    state.bitrate_mbps = state.latency_ms = state.loss_pct = -1.0;
    state.adaptive_bitrate_kbps = 0;
    state.picture_needs_kbps = 0;
}

Snapshot Board::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    Snapshot copy = state;
    copy.stopping = stopping_flag.load();
    return copy;
}

bool Board::set_route_direct_locked() {
    if (state.route == Route::Direct) return false;
    Route old = state.route;
    state.route = Route::Direct;
    if (old != Route::None && state.session == SessionState::Connected)
        push_locked(EventKind::StreamDirect, 0);
    return true;
}

bool Board::clear_alert_locked(Alert a) {
    bool& flag = state.alerts[static_cast<uint8_t>(a)];
    bool was = flag;
    flag = false;
    return was;
}

}  // namespace qv::status

#include "app/board_reports.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "app/build_info.h"
#include "app/startup.h"
#include "core/log.h"
#include "input/uinput_access.h"
#include "status/board.h"

namespace qv {

void fill_board_start_state(const std::string& log_path) {
    status::Board& b = status::board();
    std::string name = host_name();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.state.host = status::Host::Desktop;
    b.state.version = build::version();
    b.state.hostname = std::move(name);
    b.state.log_path = log_path;
    b.push_locked(status::EventKind::AgentStarted, 0);
    b.changed_locked();
}

void set_board_log_problem(const std::string& problem) {
    status::Board& b = status::board();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.state.log_problem = problem;
    b.changed_locked();
}

void mark_board_standalone() {
    status::Board& b = status::board();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.state.link != status::LinkState::Standalone) {
        b.state.link = status::LinkState::Standalone;
        b.state.link_since = static_cast<int64_t>(::time(nullptr));
    }
    b.state.link_transport = status::LinkTransport::None;
    b.changed_locked();
}

bool raise_uinput_alert_if_unwritable(bool input, const std::string& device_path,
                                      const std::string& module_entry) {
    if (!input) return false;
    const UinputProbe probe = probe_uinput(device_path);
    if (probe.access == UinputAccess::Writable) return false;
    status::Board& b = status::board();
    const bool missing = probe.access == UinputAccess::Missing;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.state.uinput_missing = missing;
        b.state.uinput_module_packaged = ::access(module_entry.c_str(), F_OK) == 0;
    }
    // The event keeps which of the two it was, so that its line names the right fault.
    b.raise(status::Alert::Uinput, 0, missing ? status::kUinputMissingEvent : 0);
    return true;
}

bool raise_token_hash_alert_if_missing(const Options& options) {
    if (!options.saas_url.empty() || !options.token_sha256.empty()) return false;
    QV_LOG_WARN(
        "Standalone without a session token hash: every launcher will be refused. Set TOKEN_SHA256 in "
        "~/.config/quovia/agent.env (the service) or give --token-sha256 <SHA-256 of the players' token>");
    status::board().raise(status::Alert::NoTokenHash, 0);
    return true;
}

void mark_board_rented() {
    status::Board& b = status::board();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.clear_session_figures_locked();
    b.state.session = status::SessionState::Connecting;
    b.push_locked(status::EventKind::Rented, 0);
    b.changed_locked();
}

void set_board_gpu(const std::string& gpu) {
    status::Board& b = status::board();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.state.gpu = gpu;
    b.changed_locked();
}

}  // namespace qv

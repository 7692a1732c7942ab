#include "app/board_reports.h"

#include <unistd.h>

#include "app/build_info.h"
#include "app/startup.h"
#include "core/log.h"
#include "input/uinput_access.h"
#include "status/board.h"
#include "sysinfo/system_info.h"

namespace qv {

void fill_board_start_state(const std::string& log_path) {
    status::board().agent_started({build::version(), host_name(), log_path});
}

void set_board_log_problem(const std::string& problem) { status::board().log_problem(problem); }

void mark_board_standalone() { status::board().standalone(); }

void report_platform_link(LinkEvent event) {
    switch (event) {
        case LinkEvent::Up:
            // The platform took the token, and no other agent holds this one now.
            status::board().link_up({status::Alert::TokenRejected, status::Alert::SecondAgent});
            return;
        case LinkEvent::Down:
            status::board().link_down();
            return;
        case LinkEvent::TokenRefused:
            status::board().alert(status::Alert::TokenRejected);
            return;
        case LinkEvent::SecondAgent:
            status::board().alert(status::Alert::SecondAgent);
            return;
    }
}

bool raise_uinput_alert_if_unwritable(bool input, const std::string& device_path,
                                      const std::string& module_entry) {
    if (!input) return false;
    const UinputProbe probe = probe_uinput(device_path);
    if (probe.access == UinputAccess::Writable) return false;
    status::board().uinput_unwritable(probe.access == UinputAccess::Missing,
                                      ::access(module_entry.c_str(), F_OK) == 0);
    return true;
}

bool raise_token_hash_alert_if_missing(const Options& options) {
    if (!options.saas_url.empty() || !options.token_sha256.empty()) return false;
    QV_LOG_WARN(
        "Standalone without a session token hash: every launcher will be refused. Set TOKEN_SHA256 in "
        "~/.config/quovia/agent.env (the service) or give --token-sha256 <SHA-256 of the players' token>");
    status::board().alert(status::Alert::NoTokenHash);
    return true;
}

bool raise_nvidia_driver_alert_if_missing(bool nvenc_wanted, const std::string& root) {
    if (!nvenc_wanted || !nvidia_card_without_its_driver(root)) return false;
    QV_LOG_WARN(
        "An NVIDIA card runs without NVIDIA's driver (none, or nouveau): NVENC cannot encode, the "
        "session takes the next encoder; install the driver from nvidia.com/drivers");
    status::board().alert(status::Alert::NvidiaDriver);
    return true;
}

void mark_board_rented() { status::board().rented(); }

void mark_board_session_ended(uint32_t stream_s) { status::board().session_ended(int64_t(stream_s)); }

void set_board_gpu(const std::string& gpu) { status::board().gpu_found(gpu); }

}  // namespace qv

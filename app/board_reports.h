#pragma once
// Every report the app itself makes to the status Board, in one place, and which alert each
// event raises or answers: the start state, the log file's problem, the link mode and the
// platform link, a rental and its end, the GPU, and the start-up alerts (uinput, the token hash,
// the NVIDIA driver). The session's own reports are in session/board_updates.
#include <cstdint>
#include <string>

#include "input/uinput_access.h"
#include "platform/saas_connector.h"

#include "app/options.h"

namespace qv {

// Board start state: version, hostname, log path, AgentStarted.
void fill_board_start_state(const std::string& log_path);

// Board: why the agent keeps no log file ("<path> (<reason>)").
void set_board_log_problem(const std::string& problem);

// Board: standalone link (only a real change moves link_since).
void mark_board_standalone();

// What the platform connector saw of its link (on the connector thread): up and down, and the
// TokenRejected and SecondAgent alerts, which a connection that is up answers.
void report_platform_link(LinkEvent event);

// Input on and `device_path` not writable: the Board's Uinput alert (the players' mouse and
// keyboard will not work), telling a missing device from one without access, and whether the
// package's `module_entry` loads the module at boot (so the fix may say so). True when the
// alert was raised.
bool raise_uinput_alert_if_unwritable(bool input, const std::string& device_path,
                                      const std::string& module_entry = kPackageModuleEntry);

// Standalone without the session token's hash refuses every launcher: the Board's NoTokenHash
// alert says what to set and where, and the log says it once. True when the alert was raised.
bool raise_token_hash_alert_if_missing(const Options& options);

// The encoder may be NVENC (`nvenc_wanted`) and an NVIDIA card runs without NVIDIA's driver
// (sysinfo below `root`): the Board's NvidiaDriver alert, and one WARN line. True when raised.
bool raise_nvidia_driver_alert_if_missing(bool nvenc_wanted, const std::string& root = "");

// Board: a rental begins (the previous session's figures cleared, the Rented event).
void mark_board_rented();

// Board: a session is over after `stream_s` seconds of streaming.
void mark_board_session_ended(uint32_t stream_s);

// Board: the GPU the platform is told about.
void set_board_gpu(const std::string& gpu);

}  // namespace qv

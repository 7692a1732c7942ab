#pragma once
// Starts the real agent and the reference launcher for end-to-end tests, on loopback.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace qv::e2e {

std::string agent_binary();
std::string launcher_binary();
// Empty when both binaries are there, else what is missing (the test skips with it).
std::string missing_binaries();

std::string sha256_hex(const std::string& text);
// A fresh session token for one agent: 16 random bytes in hex; empty when libsodium does not start.
std::string random_token();

// A standalone agent on a leased port block with its log and its runtime directory (panic
// socket) in a private directory.
class Agent {
public:
    Agent();
    ~Agent();

    const std::string& token() const { return token_; }
    uint16_t port_base() const { return port_base_; }
    const std::string& log_path() const { return log_path_; }
    // XDG_RUNTIME_DIR of the agent (0700) unless the caller's environment names another.
    const std::string& runtime_dir() const { return runtime_dir_; }
    test::TempDir& dir() { return dir_; }

    // Extra arguments after the fixed ones (port base, token hash, --verbose). True once the
    // agent listens on its control port (or once its log holds `ready_line` when given: a
    // platform-mode agent listens only when a session is prepared); false at once when it exits
    // before that.
    bool start(const std::vector<std::string>& extra_args, const std::vector<std::string>& env = {},
               const std::string& ready_line = "");
    // The same, with the command run through `prefix` (e.g. "ip netns exec NS": the pid stays the agent's).
    bool start_in(const std::vector<std::string>& prefix, const std::vector<std::string>& extra_args,
                  const std::vector<std::string>& env = {}, const std::string& ready_line = "");
    std::string log() const;
    // Waits until the log holds `needle` `times` times.
    bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout, int times = 1) const;
    int count_in_log(const std::string& needle) const;
    void signal(int sig) { process_.signal(sig); }
    pid_t pid() const { return process_.pid(); }
    // Stops the agent (SIGTERM) and returns what the sanitizers reported on its stderr, if anything.
    std::string stop_and_collect_findings();
    int wait_exit(std::chrono::milliseconds timeout) { return process_.wait_exit(timeout); }

private:
    test::TempDir dir_;
    test::PortLease ports_{6};
    std::string token_;
    uint16_t port_base_ = 0;
    std::string log_path_;
    std::string runtime_dir_;
    test::ChildProcess process_;
};

struct LauncherRun {
    int exit_code = -1;  // -1: did not finish in time
    nlohmann::json summary;
    std::string stdout_text;
    std::string stderr_text;
};

// Where a launcher runs and how it reaches the agent: by default here, on loopback.
struct LauncherNet {
    std::vector<std::string> command_prefix;  // e.g. {"ip", "netns", "exec", NS}
    std::string agent_host = "127.0.0.1";
    std::string bind = "127.0.0.1";
};

// The qv-launcher command line for `agent`: connection arguments, then `args`.
std::vector<std::string> launcher_command(const Agent& agent, const std::vector<std::string>& args,
                                          const std::string& token_override = "",
                                          const LauncherNet& net = {});

// Runs qv-launcher against `agent` with `args` after the connection arguments; waits at most
// `timeout`. The summary is the JSON object of its last stdout line (null when none).
LauncherRun run_launcher(Agent& agent, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, const std::string& token_override = "",
                         const LauncherNet& net = {});
// The summary object of a launcher's stdout (its last line starting with '{'); null when none.
nlohmann::json launcher_summary(const std::string& stdout_text);

// Frames counted by the agent's "Session end (<reason>): N frames" line, -1 when absent.
long long frames_in_end_line(const std::string& log, const std::string& reason);

// Microseconds since midnight of the log line prefix "[YYYY-MM-DD HH:MM:SS.uuuuuu]" of each
// line containing `needle`.
std::vector<int64_t> line_times_us(const std::string& log, const std::string& needle);

// Microseconds since local midnight now, on the clock of the log line prefixes.
int64_t local_time_of_day_us();
// b - a for two times of day, across midnight.
int64_t time_of_day_diff_us(int64_t a, int64_t b);

// The BGR24 pixels of a PNG, through ffmpeg; false when ffmpeg cannot read it.
bool read_png_bgr(const std::string& png, const std::string& scratch_dir, int width, int height,
                  std::vector<uint8_t>& bgr);

}  // namespace qv::e2e

#pragma once
// The real agent in a real terminal: a private tmux server (own socket, no user config) runs the
// agent in a pane; tests read the pane as the owner would see it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace qv::e2e {

// Empty when tmux can run here, else why not (the test skips with it).
std::string tmux_missing();

// Single-quoted for sh.
std::string shell_quote(const std::string& word);

class TmuxTerminal {
public:
    explicit TmuxTerminal(const std::string& dir);
    ~TmuxTerminal();  // kill-server on its own socket, then its pid if it lingers
    TmuxTerminal(const TmuxTerminal&) = delete;
    TmuxTerminal& operator=(const TmuxTerminal&) = delete;

    // A detached session of cols×rows running `sh script`; the pane stays after the script
    // ends so that its last screen and scrollback can be read.
    bool start(const std::string& script, int cols, int rows);
    // The visible pane; with escapes, tmux's own rendering of the cells' colours.
    std::string screen(bool escapes = false) const;
    // Scrollback and visible pane, oldest first.
    std::string history() const;
    bool wait_for_screen(const std::function<bool(const std::string&)>& ok, std::chrono::milliseconds timeout,
                         bool escapes = false) const;
    bool wait_for_text(const std::string& needle, std::chrono::milliseconds timeout) const;
    bool resize(int cols, int rows);
    bool send_keys(const std::string& keys);
    // Every byte the program writes from now on is appended to `path`.
    bool record_output(const std::string& path);
    bool kill_session();

private:
    // tmux with our socket; its stdout, or nullopt-like empty with ok=false.
    bool tmux(const std::vector<std::string>& args, std::string* out = nullptr) const;

    std::string dir_;
    std::string socket_;
    pid_t server_pid_ = -1;
};

// What the agent gets in its pane.
struct TerminalAgentSetup {
    std::vector<std::string> args;  // after the fixed port base and token hash (see token_hash)
    std::vector<std::string> env;   // NAME=value, exported after the fixed ones
    std::string lang = "en";        // QV_LANG
    std::string term = "xterm-256color";
    std::string launch_prefix;  // shell words put before the agent (a namespace wrapper, say)
    int cols = 80;
    int rows = 24;
    // The log line that says the agent is up; empty: its control port listens (standalone).
    std::string ready_log_line;
    // Off: no --token-sha256, as a service whose settings name none (every launcher is refused).
    bool token_hash = true;
};

// A standalone agent (any mode: the caller gives the arguments) on a leased port block, with
// its log, runtime dir and input record in a private directory, running in a tmux pane.
class TerminalAgent {
public:
    TerminalAgent();
    ~TerminalAgent();

    bool start(const TerminalAgentSetup& setup);
    // The same agent without a terminal: stdout into a file, into a pipe nobody reads (closed,
    // or kept open so that it fills up), or no stdout at all (`>&-`).
    enum class Output { File, ClosedPipe, FullPipe, Closed };
    bool start_without_terminal(const TerminalAgentSetup& setup, Output output);
    std::string stdout_path() const { return dir_.file("agent.out"); }
    TmuxTerminal& terminal() { return *terminal_; }
    const std::string& token() const { return token_; }
    uint16_t port_base() const { return port_base_; }
    const std::string& log_path() const { return log_path_; }
    std::string log() const { return test::read_file(log_path_); }
    test::TempDir& dir() { return dir_; }
    pid_t pid() const { return pid_; }

    // Runs the reference launcher for a short stream; its exit code (-1 on timeout).
    int run_launcher(double seconds, std::chrono::milliseconds timeout);
    // A launcher started in the background (the caller watches the screen meanwhile).
    bool start_launcher(double seconds);
    int wait_launcher(std::chrono::milliseconds timeout);

    // The agent's exit status once it exited (from its shell, or from this process when it
    // adopted the agent after its terminal went away); -1 on timeout.
    int wait_exit(std::chrono::milliseconds timeout);
    bool alive() const;

private:
    std::vector<std::string> launcher_args(double seconds) const;
    std::string write_script(const TerminalAgentSetup& setup);
    bool wait_ready(const TerminalAgentSetup& setup, const std::function<bool()>& exited);
    bool read_pid();

    test::TempDir dir_;
    test::PortLease ports_{6};
    std::string token_;
    uint16_t port_base_ = 0;
    std::string log_path_;
    std::unique_ptr<TmuxTerminal> terminal_;
    test::ChildProcess launcher_;
    pid_t pid_ = -1;
    pid_t shell_pid_ = -1;  // the agent's shell when this process started it
    int unread_pipe_ = -1;  // the read end of Output::FullPipe, never read
    int launchers_ = 0;
};

// Makes this process the reaper of its orphaned descendants, so that an agent whose terminal
// was killed can still be waited for.
bool adopt_orphans();

}  // namespace qv::e2e

#include "tests/e2e/terminal_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/e2e/agent_harness.h"

namespace qv::e2e {

using namespace std::chrono_literals;

std::string tmux_missing() {
    if (!test::program_exists("tmux")) return "tmux is not installed (Debian package tmux)";
    return {};
}

std::string shell_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool adopt_orphans() { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

namespace {
bool process_alive(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

// Reaps `pid` if it is our child (adopted or not); true once it is gone.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int* status_out = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (status_out) *status_out = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (r < 0 && !process_alive(pid)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}
}  // namespace

TmuxTerminal::TmuxTerminal(const std::string& dir) : dir_(dir), socket_(dir + "/tmux.sock") {}

TmuxTerminal::~TmuxTerminal() {
    if (server_pid_ <= 0) return;
    tmux({"kill-server"});
    if (!reap(server_pid_, 3s)) {
        kill(server_pid_, SIGKILL);
        reap(server_pid_, 3s);
    }
}

bool TmuxTerminal::tmux(const std::vector<std::string>& args, std::string* out) const {
    static int calls = 0;
    const std::string out_path = dir_ + "/tmux" + std::to_string(++calls) + ".out";
    std::vector<std::string> argv = {"tmux", "-u", "-S", socket_, "-f", dir_ + "/tmux.conf"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess p;
    if (!p.start(argv, {"LC_ALL=C.UTF-8"}, out_path, dir_ + "/tmux.err")) return false;
    const int code = p.wait_exit(10s);
    if (out) *out = test::read_file(out_path);
    std::remove(out_path.c_str());
    return code == 0;
}

bool TmuxTerminal::start(const std::string& script, int cols, int rows) {
    // No status line (the pane gets every row), the pane outlives its program.
    std::ofstream(dir_ + "/tmux.conf") << "set -g status off\n"
                                          "set -g remain-on-exit on\n"
                                          "set -g history-limit 5000\n";
    if (!tmux({"new-session", "-d", "-s", "qv", "-x", std::to_string(cols), "-y", std::to_string(rows),
               "sh " + shell_quote(script)}))
        return false;
    std::string pid;
    if (!tmux({"display-message", "-p", "#{pid}"}, &pid)) return false;
    server_pid_ = pid_t(std::atoi(pid.c_str()));
    return server_pid_ > 0;
}

std::string TmuxTerminal::screen(bool escapes) const {
    std::string out;
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "qv"};
    if (escapes) args.push_back("-e");
    tmux(args, &out);
    return out;
}

std::string TmuxTerminal::history() const {
    std::string out;
    tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "qv"}, &out);
    return out;
}

bool TmuxTerminal::wait_for_screen(const std::function<bool(const std::string&)>& ok,
                                   std::chrono::milliseconds timeout, bool escapes) const {
    return test::wait_until([&] { return ok(screen(escapes)); }, timeout, 100ms);
}

bool TmuxTerminal::wait_for_text(const std::string& needle, std::chrono::milliseconds timeout) const {
    return wait_for_screen([&](const std::string& s) { return s.find(needle) != std::string::npos; },
                           timeout);
}

bool TmuxTerminal::resize(int cols, int rows) {
    return tmux({"resize-window", "-t", "qv", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

bool TmuxTerminal::send_keys(const std::string& keys) { return tmux({"send-keys", "-t", "qv", keys}); }

bool TmuxTerminal::record_output(const std::string& path) {
    return tmux({"pipe-pane", "-t", "qv", "cat >> " + shell_quote(path)});
}

bool TmuxTerminal::kill_session() { return tmux({"kill-session", "-t", "qv"}); }

TerminalAgent::TerminalAgent() {
    token_ = random_token();
    if (token_.empty()) return;
    port_base_ = ports_.base();
    log_path_ = dir_.file("agent.log");
    if (::mkdir(dir_.file("run").c_str(), 0700) != 0) port_base_ = 0;
    terminal_ = std::make_unique<TmuxTerminal>(dir_.path());
}

TerminalAgent::~TerminalAgent() {
    launcher_.stop();
    if (alive()) {
        kill(pid_, SIGTERM);
        if (!reap(pid_, 10s)) {
            kill(pid_, SIGKILL);
            reap(pid_, 3s);
        }
    }
    if (shell_pid_ > 0) reap(shell_pid_, 5s);
    if (unread_pipe_ >= 0) close(unread_pipe_);
    terminal_.reset();
}

std::string TerminalAgent::write_script(const TerminalAgentSetup& setup) {
    const std::string script = dir_.file("agent.sh");
    std::ostringstream sh;
    sh << "unset LC_ALL LC_MESSAGES LANG LANGUAGE COLORTERM QV_TUI QV_CONSOLE_LOG QV_LANG\n";
    sh << (setup.term.empty() ? "unset TERM\n" : "export TERM=" + shell_quote(setup.term) + "\n");
    sh << "export QV_LANG=" << shell_quote(setup.lang) << " QV_LOG_FILE=" << shell_quote(log_path_)
       << " XDG_RUNTIME_DIR=" << shell_quote(dir_.file("run"))
       << " QV_INPUT_EVENT_LOG=" << shell_quote(dir_.file("input.events")) << "\n";
    for (const auto& e : setup.env) {
        const size_t eq = e.find('=');
        sh << "export " << e.substr(0, eq) << "=" << shell_quote(e.substr(eq + 1)) << "\n";
    }
    // The agent runs as the shell's child so that its exit status is kept: tmux does not always
    // reap a pane's own process. The shell itself ignores Ctrl+C and waits; the agent installs
    // its own handler over the inherited SIG_IGN.
    sh << "trap '' INT\n";
    sh << setup.launch_prefix << " " << shell_quote(agent_binary()) << " --port-base " << port_base_;
    if (setup.token_hash) sh << " --token-sha256 " << sha256_hex(token_);
    for (const auto& a : setup.args) sh << " " << shell_quote(a);
    sh << " &\n";
    sh << "echo $! > " << shell_quote(dir_.file("agent.pid")) << "\n";
    sh << "wait $!\n";
    sh << "echo $? > " << shell_quote(dir_.file("agent.status")) << "\n";
    std::ofstream(script) << sh.str();
    return script;
}

bool TerminalAgent::wait_ready(const TerminalAgentSetup& setup, const std::function<bool()>& exited) {
    const std::string ready = !setup.ready_log_line.empty()
                                  ? setup.ready_log_line
                                  : "TcpControlServer: listening on port " + std::to_string(port_base_ + 3);
    const bool up =
        test::wait_until([&] { return log().find(ready) != std::string::npos || exited(); }, 60s, 100ms);
    if (up && !exited()) return true;
    std::cerr << "TerminalAgent: no \"" << ready << "\" in the log\n---- pane ----\n"
              << terminal_->history() << "---- stdout ----\n"
              << test::read_file(stdout_path()) << "---- log ----\n"
              << log() << "----\n";
    return false;
}

bool TerminalAgent::read_pid() {
    test::wait_until([&] { return !test::read_file(dir_.file("agent.pid")).empty(); }, 10s);
    pid_ = pid_t(std::atoi(test::read_file(dir_.file("agent.pid")).c_str()));
    return pid_ > 0;
}

bool TerminalAgent::start(const TerminalAgentSetup& setup) {
    if (port_base_ == 0) return false;
    if (!terminal_->start(write_script(setup), setup.cols, setup.rows) || !read_pid()) return false;
    return wait_ready(setup, [&] { return !alive(); });
}

bool TerminalAgent::start_without_terminal(const TerminalAgentSetup& setup, Output output) {
    if (port_base_ == 0) return false;
    const std::string script = write_script(setup);
    int fds[2];
    const bool piped = output == Output::ClosedPipe || output == Output::FullPipe;
    if (piped && pipe2(fds, O_CLOEXEC) != 0) return false;
    if (output == Output::FullPipe) {
        // Filled to the last byte before the agent starts; its description stays blocking.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        while (write(fds[1], "x", 1) == 1) {
        }
        fcntl(fds[1], F_SETFL, 0);
    }
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (output != Output::Closed) {
            const int out = output == Output::File
                                ? open(stdout_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)
                                : fds[1];
            dup2(out, STDOUT_FILENO);
        }
        const int err = open(dir_.file("agent.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(err, STDERR_FILENO);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        setpgid(0, 0);
        // Last, so that none of the files opened above takes its number.
        if (output == Output::Closed) close(STDOUT_FILENO);
        execl("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (piped) {
        close(fds[1]);
        if (output == Output::ClosedPipe)
            close(fds[0]);  // nobody reads: the agent's first write meets EPIPE
        else
            unread_pipe_ = fds[0];  // open and never read: the agent's writes block once it is full
    }
    shell_pid_ = pid;
    return read_pid() && wait_ready(setup, [&] { return !alive(); });
}

std::vector<std::string> TerminalAgent::launcher_args(double seconds) const {
    return {launcher_binary(),
            "--host",
            "127.0.0.1",
            "--bind",
            "127.0.0.1",
            "--port-base",
            std::to_string(port_base_),
            "--token",
            token_,
            "--width",
            "640",
            "--height",
            "360",
            "--fps",
            "30",
            "--bitrate",
            "2000",
            "--duration",
            std::to_string(seconds),
            "--end-session"};
}

bool TerminalAgent::start_launcher(double seconds) {
    const std::string tag = std::to_string(++launchers_);
    return launcher_.start(launcher_args(seconds), {}, dir_.file("launcher" + tag + ".out"),
                           dir_.file("launcher" + tag + ".err"));
}

int TerminalAgent::wait_launcher(std::chrono::milliseconds timeout) {
    const int code = launcher_.wait_exit(timeout);
    if (code < 0) launcher_.stop();
    return code;
}

int TerminalAgent::run_launcher(double seconds, std::chrono::milliseconds timeout) {
    if (!start_launcher(seconds)) return -1;
    return wait_launcher(timeout);
}

int TerminalAgent::wait_exit(std::chrono::milliseconds timeout) {
    int status = -2;  // gone, reaped by its shell
    if (!reap(pid_, timeout, &status)) return -1;
    if (status != -2) return status;  // adopted after its shell went away
    const std::string path = dir_.file("agent.status");
    test::wait_until([&] { return !test::read_file(path).empty(); }, 5s);
    const std::string text = test::read_file(path);
    return text.empty() ? -2 : std::atoi(text.c_str());
}

bool TerminalAgent::alive() const { return process_alive(pid_); }

}  // namespace qv::e2e

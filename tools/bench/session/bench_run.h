#pragma once
// What the two whole-agent benchmarks (session_bench, link_bench) share around their runs: the
// command line, the scratch directory, the start of main, and reading what the agent and the
// launcher wrote.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv::bench {

// Walks argv: each option's name in turn, and the value after it where it takes one.
class CommandLine {
public:
    CommandLine(int argc, char** argv) : argc_(argc), argv_(argv) {}
    // The next option's name; false after the last.
    bool next(std::string& name);
    // The value after the current option; false with `error` set when there is none.
    bool value(std::string& out, std::string& error);

private:
    int argc_;
    char** argv_;
    int at_ = 0;
    std::string name_;
};

// The exit code for a command line that was refused (the usage on stderr, 2) or that asked for
// --help (the usage on stdout, 0); -1 when the benchmark should run.
int exit_before_run(const char* tool, const char* usage, bool parsed, bool help, const std::string& error);

// libsodium for the session keys, and every child killed when the benchmark ends in any way.
bool prepare_run();

// A run's logs under /tmp: removed at the end unless kept (asked for, or the run failed).
class ScratchDir {
public:
    ScratchDir() = default;
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // "/tmp/<prefix>.XXXXXX"; false when it cannot be made.
    bool create(const std::string& prefix);
    const std::string& path() const { return path_; }
    void keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

// A fresh session token for the launcher and its SHA-256 for the agent, both in hex.
struct Credentials {
    std::string token, hash;
};
Credentials make_credentials();

// "a,,b" -> {"a", "b"}.
std::vector<std::string> split(const std::string& text, char sep);
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// The nearest-rank percentile (`p` in 0..100); 0 for no values.
double percentile(std::vector<double> values, double p);

// Polls the file until it holds `needle`: false when `timeout_s` passes first.
bool wait_for_text(const std::string& path, const std::string& needle, double timeout_s);
// Sleeps until the monotonic time `t` (seconds, as now_s() counts).
void sleep_until_s(double t);
// The summary object of the launcher's last JSON line (discarded when there is none).
nlohmann::json launcher_summary(const std::string& path);

}  // namespace qv::bench

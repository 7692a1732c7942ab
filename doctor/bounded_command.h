#pragma once
// Child processes the doctor runs (pactl, parec) with a deadline: a tool that hangs costs its
// time bound, never the whole report. Standard output and error come back together; the child
// is ended (SIGTERM, then SIGKILL) and reaped before the call returns.
#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::doctor {

struct CommandResult {
    bool started = false;  // false: fork or pipe failed
    bool timed_out = false;
    int exit_code = -1;  // 127: the program is not installed
    std::string output;  // stdout and stderr, at most the asked number of bytes
};

// Runs argv[0] from the search path until it exits or `timeout_ms` passed.
CommandResult run_command(const std::vector<std::string>& argv, int timeout_ms, size_t max_bytes = 4096);

struct FirstBytes {
    bool started = false;
    bool missing = false;  // the program is not installed
    int after_ms = -1;     // when its first output byte came; -1: none within the deadline
};

// Starts argv[0] and waits up to `timeout_ms` for its first byte on standard output (its
// standard error goes nowhere), then ends it.
FirstBytes first_output(const std::vector<std::string>& argv, int timeout_ms);

}  // namespace qv::doctor

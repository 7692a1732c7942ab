#pragma once
// The start-up steps of main, in small pieces so that each can be called (and tested) alone.
#include <string>
#include <vector>

#include "app/options.h"
#include "tui/screen_runner.h"

namespace qv {

// Where the log goes after start-up.
enum class LogSetup {
    TerminalOnly,     // console-log mode without a log file
    TerminalAndFile,  // console-log mode
    FileOnly,         // the status screen owns the terminal; stderr points at the file
    ScreenOnly,       // the status screen without a log file: stderr is dropped
};

// The status screen takes the terminal unless console-log mode is on.
LogSetup choose_log_setup(bool console_log, bool file_open);

// After the log file was tried: the WARN line with `failure` (why it cannot be written) when it
// is not open; for the status screen the terminal sink goes off, stderr into the log file (or
// nowhere, the Board then tells why there is no log) and `screen` starts.
LogSetup set_up_terminal(bool console_log, const std::string& tried_path, bool file_open,
                         const std::string& failure, tui::ScreenRunner& screen);

// This PC's host name ("" when it has none).
std::string host_name();

// The start banner line.
std::string start_banner(const Options& options);

// Whole program: parse (and wipe the token's copies in `argv` and the environment), start up,
// run a mode loop, stop. Returns the exit code.
int run_agent(int argc, char** argv);

}  // namespace qv

#pragma once
// Runs a program to its end (bounded) and keeps what it printed.
#include <chrono>
#include <string>
#include <vector>

namespace qv::test {

struct CommandResult {
    int exit_code = -1;  // -1: did not finish in time (then it was killed)
    std::string out;
    std::string err;
};

// `env` entries ("NAME=value") are added to the inherited environment.
CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                          std::chrono::seconds limit = std::chrono::seconds(60));

// The lines of `text` (without their newlines).
std::vector<std::string> lines_of(const std::string& text);

// The tree `cmake --install` makes from this build under `prefix`, which is what the package
// holds under /usr; false with the output in `why`.
bool install_into(const std::string& prefix, std::string& why);

}  // namespace qv::test

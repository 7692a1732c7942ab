#pragma once
// The agent token's copies the process was started with, wiped once the command line is parsed
// (the platform's settings hold it from then on): a service passes it in QV_TOKEN, an owner may
// type --token. Where the process cannot reach a copy (the shell's, the service manager's) it
// stays; the help says to prefer QV_TOKEN for that reason.
#include <cstddef>
#include <string>
#include <vector>

namespace qv {

inline constexpr const char* kTokenVariable = "QV_TOKEN";

// The value of QV_TOKEN overwritten where it lies, then the variable taken out: neither
// /proc/<pid>/environ nor a child the agent starts (parec, pactl, getent) has it any more.
void wipe_token_in_environment();

// The arguments at `at` (the --token values the parser found) overwritten where they lie, in
// `argv` (what ps and /proc/<pid>/cmdline show) and in the parser's copies `args`.
void wipe_token_arguments(const std::vector<size_t>& at, int argc, char** argv,
                          std::vector<std::string>& args);

}  // namespace qv

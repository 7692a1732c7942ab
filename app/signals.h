#pragma once
// Signal handlers store into atomics only; they stay armed for repeated signals.

namespace qv {

// SIGINT/SIGTERM: g_last_signal, shutdown_flag and the Board's stopping().
void on_sigint(int sig);

// sigaction without SA_RESETHAND; false (logged) when the kernel refuses.
bool install_signal_handler(int sig, void (*handler)(int));
bool ignore_signal(int sig);

}  // namespace qv

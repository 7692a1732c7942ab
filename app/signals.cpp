#include "app/signals.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/process_flags.h"
#include "status/board.h"

namespace qv {

void on_sigint(int sig) {
    g_last_signal.store(sig);
    shutdown_flag.store(true);
    // board() was constructed by start-up before any handler was armed.
    status::board().stopping();
}

namespace {
bool install(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(sig, &sa, nullptr) != 0) {
        QV_LOG_WARN("signals: cannot install the handler for signal %d: %s", sig, std::strerror(errno));
        return false;
    }
    return true;
}
}  // namespace

bool install_signal_handler(int sig, void (*handler)(int)) { return install(sig, handler); }
bool ignore_signal(int sig) { return install(sig, SIG_IGN); }

}  // namespace qv

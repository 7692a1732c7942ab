// qv-launcher: the reference player client. Prints one JSON summary line on stdout.
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "tools/launcher/launcher.h"
#include "tools/launcher/launcher_options.h"

int main(int argc, char** argv) {
    using namespace qv::launcher;
    std::signal(SIGPIPE, SIG_IGN);
    LauncherOptions options;
    std::string error;
    if (!parse_launcher_args(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "qv-launcher: %s\n%s", error.c_str(), launcher_usage().c_str());
        return kExitUsage;
    }
    if (options.show_help) {
        std::fputs(launcher_usage().c_str(), stdout);
        return kExitOk;
    }
    if (options.show_version) {
        std::printf("%s\n", QV_LAUNCHER_VERSION);
        return kExitOk;
    }
    static const qv::LogLevel kLevels[] = {qv::LogLevel::Error, qv::LogLevel::Warn, qv::LogLevel::Info,
                                           qv::LogLevel::Debug};
    qv::log_level() = int32_t(kLevels[options.verbosity + 1]);

    static std::atomic<bool> stop_requested{false};
    struct sigaction sa {};
    sa.sa_handler = [](int) { stop_requested.store(true); };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Launcher launcher(options);
    launcher.set_stop_flag(&stop_requested);
    int rc = launcher.run();
    std::printf("%s\n", summary_json(launcher.summary()).c_str());
    std::fflush(stdout);
    return rc;
}

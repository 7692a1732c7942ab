#pragma once
// The player's end of a session: control handshake, probes, video receive and decode,
// input and feedback datagrams, control messages, and the end-of-run summary.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/launcher/launcher_options.h"
#include "tools/launcher/summary.h"

namespace qv::launcher {

// Exit codes of qv-launcher.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitConnectFailed = 2;
inline constexpr int kExitAuthFailed = 3;
inline constexpr int kExitNoVideo = 4;
inline constexpr int kExitSetupFailed = 5;

class Launcher {
public:
    explicit Launcher(LauncherOptions options);
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Runs to the end (duration, drop, agent close or overall timeout); returns the exit code.
    int run();
    // Checked every loop turn; when it turns true the run ends early (still with a summary).
    void set_stop_flag(const std::atomic<bool>* flag);
    const LauncherSummary& summary() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qv::launcher

#pragma once
// A private PulseAudio daemon for tests: its own runtime directory and HOME, the native
// protocol on a private socket (anonymous), one null sink made the default sink, and an
// optional sine tone played into it. Stopped by its pid.
//
//   PulseServer pulse;
//   if (!pulse.start()) GTEST_SKIP() << pulse.error();
//   pulse.play_tone(440);
//   child environment: pulse.client_env()   (PULSE_SERVER=unix:<socket>)
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace qv::test {

class PulseServer {
public:
    static constexpr const char* kSink = "qvtest";

    PulseServer() = default;
    ~PulseServer() { stop(); }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // False (with error()) when pulseaudio/pactl are missing or the daemon does not come up.
    bool start();
    void stop();
    // A sine of `hz` into the null sink (module-sine, about half of full scale); false on failure.
    bool play_tone(int hz);
    void stop_tone();

    // "unix:<socket>"
    const std::string& server() const { return server_; }
    // Entries for a client's environment ("NAME=value").
    std::vector<std::string> client_env() const;
    // Runs pactl with `args` against this daemon; its stdout, or nothing when it fails.
    bool pactl(const std::vector<std::string>& args, std::string* out = nullptr) const;
    const std::string& error() const { return error_; }
    pid_t pid() const { return process_.pid(); }

private:
    TempDir dir_;
    ChildProcess process_;
    std::string server_;
    std::string error_;
    std::string tone_module_;
};

// Points this process (and the children it starts) at `server` for as long as it lives.
class ScopedPulseEnv {
public:
    explicit ScopedPulseEnv(const std::string& server);
    ~ScopedPulseEnv();
    ScopedPulseEnv(const ScopedPulseEnv&) = delete;
    ScopedPulseEnv& operator=(const ScopedPulseEnv&) = delete;

private:
    bool had_ = false;
    std::string saved_;
};

}  // namespace qv::test

#include "tests/audio/pulse_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace qv::test {

using namespace std::chrono_literals;

bool PulseServer::start() {
    stop();
    if (!program_exists("pulseaudio") || !program_exists("pactl") || !program_exists("parec")) {
        error_ = "pulseaudio, pactl or parec is not installed (packages pulseaudio pulseaudio-utils)";
        return false;
    }
    const std::string run = dir_.file("run");
    const std::string home = dir_.file("home");
    ::mkdir(run.c_str(), 0700);
    ::mkdir(home.c_str(), 0700);
    const std::string socket = run + "/native";
    const std::string log = dir_.file("pulse.log");
    // HOME and the runtime path of our own, so neither the user's cookie nor a running daemon
    // is touched; as root the daemon warns and runs.
    if (!process_.start(
            {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disallow-exit",
             "--use-pid-file=no", "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
             std::string("--load=module-null-sink sink_name=") + kSink},
            {"PULSE_RUNTIME_PATH=" + run, "HOME=" + home, "DBUS_SESSION_BUS_ADDRESS=disabled:"}, log, log)) {
        error_ = "cannot start pulseaudio";
        return false;
    }
    server_ = "unix:" + socket;
    const bool up = wait_until([&] { return !process_.running() || pactl({"info"}); }, 15s, 50ms);
    if (!up || !process_.running() || !pactl({"set-default-sink", kSink})) {
        error_ = "pulseaudio did not come up: " + read_file(log);
        stop();
        return false;
    }
    return true;
}

void PulseServer::stop() {
    process_.stop();
    server_.clear();
    tone_module_.clear();
}

std::vector<std::string> PulseServer::client_env() const {
    return {"PULSE_SERVER=" + server_, "HOME=" + dir_.file("home")};
}

bool PulseServer::pactl(const std::vector<std::string>& args, std::string* out) const {
    if (server_.empty()) return false;
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    static int run = 0;
    const std::string out_path = dir_.file("pactl" + std::to_string(++run) + ".out");
    ChildProcess child;
    if (!child.start(argv, client_env(), out_path)) return false;
    const int rc = child.wait_exit(10s);
    if (out) *out = read_file(out_path);
    ::unlink(out_path.c_str());
    return rc == 0;
}

bool PulseServer::play_tone(int hz) {
    stop_tone();
    std::string index;
    if (!pactl(
            {"load-module", "module-sine", std::string("sink=") + kSink, "frequency=" + std::to_string(hz)},
            &index))
        return false;
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    tone_module_ = index;
    return !tone_module_.empty();
}

void PulseServer::stop_tone() {
    if (!tone_module_.empty()) pactl({"unload-module", tone_module_});
    tone_module_.clear();
}

ScopedPulseEnv::ScopedPulseEnv(const std::string& server) {
    if (const char* v = std::getenv("PULSE_SERVER")) {
        had_ = true;
        saved_ = v;
    }
    ::setenv("PULSE_SERVER", server.c_str(), 1);
}

ScopedPulseEnv::~ScopedPulseEnv() {
    if (had_)
        ::setenv("PULSE_SERVER", saved_.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

}  // namespace qv::test

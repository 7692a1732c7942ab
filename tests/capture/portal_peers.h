#pragma once
// The outside world of portal capture, started for real on private paths: a session bus, a
// PipeWire daemon with WirePlumber, a video source node on it, and the portal stand-in of
// tests/peers/screencast_portal.py. Each start() answers false with error() when the component
// is missing or does not come up, so the test can skip with the reason.
#include <signal.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "tests/support/test_user.h"

namespace qv::test {

// Each component runs as `as` (default: as the test itself), so that a desktop's services can be
// run as the ordinary user they check their callers against.
class SessionBus {
public:
    bool start(const RunAs& as = {});
    // "unix:path=..." for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

private:
    TempDir dir_;
    ChildProcess process_;
    std::string address_;
    std::string error_;
};

class PipeWireDaemon {
public:
    // Without the session manager nothing links a stream to a source: no frame ever flows.
    bool start(const SessionBus& bus, bool with_session_manager = true, const RunAs& as = {});
    void stop();
    const std::string& runtime_dir() const { return runtime_dir_; }
    std::string socket_path() const { return runtime_dir_ + "/pipewire-0"; }
    // Environment entries for a PipeWire client of this daemon (the video source, pw-dump).
    std::vector<std::string> client_env() const;
    const std::string& error() const { return error_; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string runtime_dir_;
    std::vector<std::string> env_;
    ChildProcess pipewire_;
    ChildProcess wireplumber_;
    std::string error_;
};

// A live Video/Source node: the producer of tests/peers/pw_video_source.cpp (GStreamer's
// pipewiresink, tried first, failed an assertion and left the graph under load when the
// consumer was slow).
struct VideoSourceSetup {
    std::string format = "BGRx";  // BGRx or RGBx
    int width = 320;
    int height = 240;
    // "solid-color" (argb), "smpte" (seven full-height colour bars) or "gradient" (pixel x, y of
    // frame n: blue x, green y, red n, each modulo 256); anything else moves as the gradient does.
    std::string pattern = "solid-color";
    uint32_t argb = 0xff2050c0;  // the solid colour, 0xAARRGGBB
    int row_padding = 0;         // bytes after each row of width * 4
};

class VideoSource {
public:
    bool start(const PipeWireDaemon& daemon, const VideoSourceSetup& setup, const RunAs& as = {});
    uint32_t node_id() const { return node_id_; }
    // The producer ends: its node leaves the PipeWire graph.
    void stop() { process_.stop(); }
    const std::string& error() const { return error_; }
    // What the source process said, for a failing test's message.
    std::string log() const { return read_file(log_path_); }

private:
    ChildProcess process_;
    std::string log_path_;
    uint32_t node_id_ = 0;
    std::string error_;
};

struct PortalBehaviour {
    uint32_t node_id = 0;
    std::string restore_token = {};        // handed out by Start; "" = none
    std::vector<std::string> deny = {};    // steps answered with code 1
    std::vector<std::string> fail = {};    // steps answered with code 2 (the desktop's backend failed)
    bool impostor = false;                 // another client answers every request first
    std::vector<std::string> silent = {};  // steps never answered
    bool early = false;                    // Response before the method reply
    bool no_node = false;
    bool no_session_handle = false;
};

class PortalStandIn {
public:
    bool start(const SessionBus& bus, const std::string& pipewire_socket, const PortalBehaviour& behaviour);
    void stop() { process_.stop(); }
    // The desktop ends every session (its Closed signal), as when the user stops sharing.
    bool close_sessions() { return process_.running() && ::kill(process_.pid(), SIGUSR1) == 0; }
    // Another client on the bus sends Closed for every session, straight to the caller.
    bool impostor_closes() { return process_.running() && ::kill(process_.pid(), SIGUSR2) == 0; }
    // Every call received so far, in order: {"method", "sender", "options": {key: [sig, value]}, ...}.
    std::vector<nlohmann::json> calls() const;
    std::vector<nlohmann::json> calls_of(const std::string& method) const;
    const std::string& error() const { return error_; }

private:
    TempDir dir_;
    ChildProcess process_;
    std::string error_;
};

// What the desktop's screen-cast backend answers at each step (CreateSession, SelectSources,
// Start); the portal frontend forwards the agent's calls to it.
struct BackendBehaviour {
    std::vector<std::string> deny = {};    // response 1: the user said no
    std::vector<std::string> fail = {};    // response 2: the compositor could not do it
    std::vector<std::string> silent = {};  // never answered: a dialog nobody attends
};

// The desktop's real portal: Debian's frontend (xdg-desktop-portal) and its permission store
// on the bus, with the backend of tests/peers/screencast_backend.py behind the frontend, chosen
// by a .portal file of our own. The frontend connects to the PipeWire daemon itself, to hand the
// caller a connection that sees only the granted node. Run them as the ordinary user the agent
// runs as: the frontend checks each caller through /proc, which root always passes.
class RealPortal {
public:
    // Empty when the frontend is installed, else what lacks.
    static std::string unavailable();
    bool start(const SessionBus& bus, const PipeWireDaemon& daemon, const BackendBehaviour& behaviour,
               const RunAs& as = {});
    // The node the next Start hands out (a compositor makes a new one for every cast).
    bool set_node(uint32_t node_id);
    // The desktop ends every session (the backend's Closed, forwarded by the frontend).
    bool close_sessions() { return backend_.running() && ::kill(backend_.pid(), SIGUSR1) == 0; }
    // Every call the backend received, in order: {"method", "app_id", "options": {key: [sig, value]},
    // "session", ...}; Start has "dialog" (whether the user had to be asked), Closed its times.
    std::vector<nlohmann::json> calls_of(const std::string& method) const;
    // The frontend's own account of what it forwarded (it runs with -v), for a failing test.
    std::string frontend_log() const { return read_file(dir_.file("frontend.log")); }
    const std::string& error() const { return error_; }

private:
    TempDir dir_;
    RunAs as_;
    ChildProcess store_;
    ChildProcess backend_;
    ChildProcess frontend_;
    std::string error_;
};

// Whether the programs of the PipeWire side are installed; "" when they are, else what lacks.
std::string missing_pipewire_programs();

// Sets an environment variable for the life of the object (unset with a null value).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace qv::test

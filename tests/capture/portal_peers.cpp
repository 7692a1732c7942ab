#include "tests/capture/portal_peers.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace qv::test {

using namespace std::chrono_literals;

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A Unix socket that accepts a connection right now.
bool socket_accepts(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string unique_name(const char* prefix) {
    static std::mt19937 rng(std::random_device{}() ^ uint32_t(::getpid()));
    return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(rng() % 1000000);
}

std::string tail_of(const std::string& path) {
    std::string text = read_file(path);
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// The id of the node called `name` in pw-dump's JSON, 0 when it is not there (yet).
uint32_t find_node(const PipeWireDaemon& daemon, const std::string& name, const std::string& scratch) {
    ChildProcess dump;
    if (!dump.start({"pw-dump"}, daemon.client_env(), scratch)) return 0;
    if (dump.wait_exit(10s) != 0) return 0;
    auto objects = nlohmann::json::parse(read_file(scratch), nullptr, false);
    ::unlink(scratch.c_str());
    if (!objects.is_array()) return 0;
    for (const auto& o : objects) {
        if (o.value("type", "") != "PipeWire:Interface:Node") continue;
        const auto& info = o.value("info", nlohmann::json::object());
        const auto& props = info.value("props", nlohmann::json::object());
        if (props.value("node.name", "") == name) return o.value("id", 0u);
    }
    return 0;
}

std::vector<nlohmann::json> json_lines(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object()) out.push_back(std::move(entry));
    }
    return out;
}

std::vector<nlohmann::json> of_method(std::vector<nlohmann::json> calls, const std::string& method) {
    std::erase_if(calls, [&](const nlohmann::json& c) { return c.value("method", "") != method; });
    return calls;
}

std::vector<std::string> prefixed(const RunAs& as, std::vector<std::string> argv) {
    argv.insert(argv.begin(), as.prefix.begin(), as.prefix.end());
    return argv;
}

}  // namespace

std::string missing_pipewire_programs() {
    std::string missing;
    for (const char* p : {"dbus-daemon", "pipewire", "wireplumber", "pw-dump"})
        if (!program_exists(p)) missing += std::string(missing.empty() ? "" : ", ") + p;
    if (::access("/usr/bin/python3", X_OK) != 0)
        missing += std::string(missing.empty() ? "" : ", ") + "python3";
    return missing;
}

bool SessionBus::start(const RunAs& as) {
    if (!program_exists("dbus-daemon")) {
        error_ = "dbus-daemon is not installed";
        return false;
    }
    const std::string socket = dir_.file("bus");
    const std::string log = dir_.file("dbus.log");
    // No service directories: a name nobody owns stays unowned instead of starting the machine's
    // own services on our bus.
    const std::string config = dir_.file("bus.conf");
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    if (!as.give(dir_.path()) ||
        !process_.start(prefixed(as, {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"}), {},
                        log, log)) {
        error_ = "cannot start dbus-daemon";
        return false;
    }
    if (!wait_until([&] { return socket_accepts(socket) || !process_.running(); }, 10s) ||
        !process_.running()) {
        error_ = "dbus-daemon did not come up: " + tail_of(log);
        process_.stop();
        return false;
    }
    address_ = "unix:path=" + socket;
    return true;
}

std::vector<std::string> PipeWireDaemon::client_env() const {
    return {"XDG_RUNTIME_DIR=" + runtime_dir_,
            "PIPEWIRE_RUNTIME_DIR=" + runtime_dir_,
            "HOME=" + dir_.file("home"),
            "XDG_CONFIG_HOME=" + dir_.file("config"),
            "XDG_STATE_HOME=" + dir_.file("state"),
            "XDG_CACHE_HOME=" + dir_.file("cache"),
            "GST_REGISTRY=" + dir_.file("gst-registry.bin")};
}

bool PipeWireDaemon::start(const SessionBus& bus, bool with_session_manager, const RunAs& as) {
    std::string missing = missing_pipewire_programs();
    if (!missing.empty()) {
        error_ = "not installed: " + missing;
        return false;
    }
    runtime_dir_ = dir_.file("run");
    for (const char* sub : {"run", "home", "config", "state", "cache"}) ::mkdir(dir_.file(sub).c_str(), 0700);
    env_ = client_env();
    env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    env_.push_back("DISPLAY=");
    env_.push_back("WAYLAND_DISPLAY=");
    const std::string log = dir_.file("pipewire.log");
    if (!as.give(dir_.path()) || !pipewire_.start(prefixed(as, {"pipewire"}), env_, log, log)) {
        error_ = "cannot start pipewire";
        return false;
    }
    if (!wait_until([&] { return socket_accepts(socket_path()) || !pipewire_.running(); }, 15s) ||
        !pipewire_.running()) {
        error_ = "pipewire did not come up: " + tail_of(log);
        stop();
        return false;
    }
    if (!with_session_manager) return true;
    const std::string wp_log = dir_.file("wireplumber.log");
    if (!wireplumber_.start(prefixed(as, {"wireplumber"}), env_, wp_log, wp_log)) {
        error_ = "cannot start wireplumber";
        stop();
        return false;
    }
    return true;
}

void PipeWireDaemon::stop() {
    wireplumber_.stop();
    pipewire_.stop();
}

bool VideoSource::start(const PipeWireDaemon& daemon, const VideoSourceSetup& setup, const RunAs& as) {
    const std::string name = unique_name("qvsrc_");
    char picture[32] = "gradient";
    if (setup.pattern == "solid-color")
        std::snprintf(picture, sizeof picture, "solid:%06x", setup.argb & 0xffffffu);
    if (setup.pattern == "smpte") std::snprintf(picture, sizeof picture, "bars");
    const std::vector<std::string> argv = {binary_dir() + "/tests/capture/qv-pw-video-source",
                                           name,
                                           setup.format,
                                           std::to_string(setup.width),
                                           std::to_string(setup.height),
                                           std::to_string(std::max(0, setup.row_padding)),
                                           picture};
    if (::access(argv[0].c_str(), X_OK) != 0) {
        error_ = "not built: " + argv[0];
        return false;
    }
    const std::string log = log_path_ = daemon.dir().file(name + ".log");
    if (!process_.start(prefixed(as, argv), daemon.client_env(), log, log)) {
        error_ = "cannot start " + argv[0];
        return false;
    }
    const std::string scratch = daemon.dir().file(name + ".dump.json");
    if (!wait_until(
            [&] {
                node_id_ = find_node(daemon, name, scratch);
                return node_id_ != 0 || !process_.running();
            },
            30s, 100ms) ||
        node_id_ == 0) {
        error_ = "the video source node did not appear: " + tail_of(log);
        process_.stop();
        return false;
    }
    return true;
}

bool PortalStandIn::start(const SessionBus& bus, const std::string& pipewire_socket,
                          const PortalBehaviour& behaviour) {
    const std::string script = source_dir() + "/tests/peers/screencast_portal.py";
    if (::access("/usr/bin/python3", X_OK) != 0 || !exists(script)) {
        error_ = "needs /usr/bin/python3 and " + script;
        return false;
    }
    const std::string ready = dir_.file("ready");
    std::vector<std::string> argv = {
        "/usr/bin/python3",       script,    "--address", bus.address(), "--record",
        dir_.file("calls.jsonl"), "--ready", ready,       "--node-id",   std::to_string(behaviour.node_id)};
    if (!pipewire_socket.empty()) argv.insert(argv.end(), {"--pipewire-socket", pipewire_socket});
    if (!behaviour.restore_token.empty())
        argv.insert(argv.end(), {"--restore-token", behaviour.restore_token});
    for (const auto& s : behaviour.deny) argv.insert(argv.end(), {"--deny", s});
    for (const auto& s : behaviour.silent) argv.insert(argv.end(), {"--silent", s});
    for (const auto& s : behaviour.fail) argv.insert(argv.end(), {"--fail", s});
    if (behaviour.impostor) argv.push_back("--impostor");
    if (behaviour.early) argv.push_back("--early");
    if (behaviour.no_node) argv.push_back("--no-node");
    if (behaviour.no_session_handle) argv.push_back("--no-session-handle");
    const std::string log = dir_.file("portal.log");
    if (!process_.start(argv, {}, log, log)) {
        error_ = "cannot start the portal stand-in";
        return false;
    }
    if (!wait_until([&] { return exists(ready) || !process_.running(); }, 20s) || !exists(ready)) {
        error_ = "the portal stand-in did not come up (python3-dbus, python3-gi?): " + tail_of(log);
        process_.stop();
        return false;
    }
    return true;
}

std::vector<nlohmann::json> PortalStandIn::calls() const { return json_lines(dir_.file("calls.jsonl")); }

std::vector<nlohmann::json> PortalStandIn::calls_of(const std::string& method) const {
    return of_method(calls(), method);
}

namespace {

constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";
constexpr const char* kDesktopName = "qvtest";  // the .portal file's UseIn and XDG_CURRENT_DESKTOP

}  // namespace

std::string RealPortal::unavailable() {
    for (const char* program : {kFrontend, kPermissionStore})
        if (::access(program, X_OK) != 0) return std::string("needs ") + program + " (package xdg-desktop-portal)";
    if (::access("/usr/bin/python3", X_OK) != 0) return "needs /usr/bin/python3 (python3-dbus, python3-gi)";
    return "";
}

bool RealPortal::start(const SessionBus& bus, const PipeWireDaemon& daemon, const BackendBehaviour& behaviour,
                       const RunAs& as) {
    error_ = unavailable();
    if (!error_.empty()) return false;
    as_ = as;
    for (const char* sub : {"portals", "home", "data", "config", "cache"}) ::mkdir(dir_.file(sub).c_str(), 0700);
    std::ofstream(dir_.file("portals/") + kDesktopName + ".portal")
        << "[portal]\nDBusName=org.freedesktop.impl.portal.desktop." << kDesktopName
        << "\nInterfaces=org.freedesktop.impl.portal.ScreenCast;\nUseIn=" << kDesktopName << "\n";
    if (!set_node(0) || !as.give(dir_.path())) {
        error_ = "cannot prepare " + dir_.path();
        return false;
    }
    // The desktop user's session, on our bus and our PipeWire daemon; no settings daemon or file
    // system service to be started on the side.
    const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                          "XDG_RUNTIME_DIR=" + daemon.runtime_dir(),
                                          "PIPEWIRE_RUNTIME_DIR=" + daemon.runtime_dir(),
                                          "HOME=" + dir_.file("home"),
                                          "XDG_DATA_HOME=" + dir_.file("data"),
                                          "XDG_CONFIG_HOME=" + dir_.file("config"),
                                          "XDG_CACHE_HOME=" + dir_.file("cache"),
                                          std::string("XDG_CURRENT_DESKTOP=") + kDesktopName,
                                          "XDG_DESKTOP_PORTAL_DIR=" + dir_.file("portals"),
                                          "GSETTINGS_BACKEND=memory",
                                          "GIO_USE_VFS=local",
                                          "DISPLAY=",
                                          "WAYLAND_DISPLAY="};
    const std::string store_log = dir_.file("store.log");
    if (!store_.start(prefixed(as, {kPermissionStore, "--replace"}), env, store_log, store_log)) {
        error_ = "cannot start xdg-permission-store";
        return false;
    }
    const std::string script = source_dir() + "/tests/peers/screencast_backend.py";
    const std::string ready = dir_.file("backend.ready");
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--address", bus.address(), "--record",
                                     dir_.file("calls.jsonl"), "--ready", ready, "--node-file", dir_.file("node")};
    for (const auto& s : behaviour.deny) argv.insert(argv.end(), {"--deny", s});
    for (const auto& s : behaviour.fail) argv.insert(argv.end(), {"--fail", s});
    for (const auto& s : behaviour.silent) argv.insert(argv.end(), {"--silent", s});
    const std::string backend_log = dir_.file("backend.log");
    if (!backend_.start(prefixed(as, argv), env, backend_log, backend_log) ||
        !wait_until([&] { return exists(ready) || !backend_.running(); }, 20s) || !exists(ready)) {
        error_ = "the screen-cast backend did not come up (python3-dbus, python3-gi?): " + tail_of(backend_log);
        return false;
    }
    // The frontend reads the backend's properties once, at its start: the backend comes first.
    const std::string log = dir_.file("frontend.log");
    if (!frontend_.start(prefixed(as, {kFrontend, "--verbose"}), env, log, log)) {
        error_ = "cannot start xdg-desktop-portal";
        return false;
    }
    const bool up = wait_until(
        [&] {
            return read_file(log).find("org.freedesktop.portal.Desktop acquired") != std::string::npos ||
                   !frontend_.running();
        },
        30s, 50ms);
    if (!up || !frontend_.running()) {
        error_ = "xdg-desktop-portal did not take its name: " + tail_of(log);
        return false;
    }
    if (read_file(log).find("providing portal org.freedesktop.portal.ScreenCast") == std::string::npos) {
        error_ = "xdg-desktop-portal offers no ScreenCast portal with our backend: " + tail_of(log);
        return false;
    }
    return true;
}

bool RealPortal::set_node(uint32_t node_id) {
    const std::string path = dir_.file("node");
    const std::string tmp = path + ".tmp";
    if (!(std::ofstream(tmp) << node_id)) return false;
    return as_.give(tmp) && ::rename(tmp.c_str(), path.c_str()) == 0;
}

std::vector<nlohmann::json> RealPortal::calls_of(const std::string& method) const {
    return of_method(json_lines(dir_.file("calls.jsonl")), method);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace qv::test

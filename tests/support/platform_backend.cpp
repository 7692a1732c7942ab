#include "tests/support/platform_backend.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

const char* kPython = "/usr/bin/python3";

std::string script_path() { return source_dir() + "/tests/peers/platform_backend.py"; }

bool run_quiet(const std::vector<std::string>& argv, const std::string& log) {
    ChildProcess p;
    if (!p.start(argv, {}, log, log)) return false;
    return p.wait_exit(60s) == 0;
}

}  // namespace

std::string no_ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "this machine has no IPv6 (socket: " + std::string(std::strerror(errno)) + ")";
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int error = errno;
    ::close(fd);
    return bound ? "" : "no IPv6 loopback address ::1 here (bind: " + std::string(std::strerror(error)) + ")";
}

std::string PlatformBackend::unavailable() {
    if (access(kPython, X_OK) != 0) return "no /usr/bin/python3";
    ChildProcess probe;
    if (!probe.start({kPython, "-c", "import websockets"}) || probe.wait_exit(30s) != 0)
        return "python3-websockets is not installed (apt-get install python3-websockets)";
    if (access(script_path().c_str(), R_OK) != 0) return "no " + script_path();
    return "";
}

bool PlatformBackend::start(const Setup& setup) {
    record_path_ = dir_.file("record.jsonl");
    commands_path_ = dir_.file("commands.jsonl");
    const std::string port_file = dir_.file("port");
    std::ofstream(commands_path_).close();
    std::vector<std::string> argv = setup.command_prefix;
    argv.insert(argv.end(), {kPython, script_path(), "--port-file", port_file, "--record", record_path_,
                             "--commands", commands_path_, "--port", std::to_string(setup.port), "--host",
                             setup.host});
    host_ = setup.host;
    if (!setup.scenario.is_null()) {
        const std::string scenario = dir_.file("scenario.json");
        std::ofstream(scenario) << setup.scenario.dump();
        argv.insert(argv.end(), {"--scenario", scenario});
    }
    if (!setup.token.empty()) argv.insert(argv.end(), {"--token", setup.token});
    if (!setup.cert.empty()) argv.insert(argv.end(), {"--cert", setup.cert, "--key", setup.key});
    if (!process_.start(argv, {}, dir_.file("backend.out"), dir_.file("backend.err"))) return false;
    bool up = wait_until([&] { return !read_file(port_file).empty() || !process_.running(); }, 30s);
    std::string text = read_file(port_file);
    if (!up || text.empty()) return false;
    port_ = uint16_t(std::stoi(text));
    return true;
}

void PlatformBackend::stop() { process_.stop(); }

std::string PlatformBackend::url(bool tls, const std::string& host) const {
    std::string h = host.empty() ? host_ : host;
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return std::string(tls ? "wss://" : "ws://") + h + ":" + std::to_string(port_);
}

void PlatformBackend::command(const nlohmann::json& action) {
    std::ofstream(commands_path_, std::ios::app) << action.dump() << "\n";
}

std::vector<nlohmann::json> PlatformBackend::records() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(record_path_));
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));  // a line still being written is skipped
    }
    return out;
}

std::vector<nlohmann::json> PlatformBackend::events(const std::string& event, int conn) const {
    std::vector<nlohmann::json> out;
    for (auto& r : records())
        if (r.value("event", "") == event && (conn < 0 || r.value("conn", -1) == conn)) out.push_back(r);
    return out;
}

std::vector<nlohmann::json> PlatformBackend::messages(const std::string& type, int conn) const {
    std::vector<nlohmann::json> out;
    for (auto& r : events("message", conn)) {
        const auto& j = r["json"];
        if (type.empty() || (j.is_object() && j.value("type", "") == type)) out.push_back(j);
    }
    return out;
}

bool PlatformBackend::wait_for(const std::function<bool()>& condition,
                               std::chrono::milliseconds timeout) const {
    return wait_until(condition, timeout, 20ms);
}

bool PlatformBackend::wait_for_messages(const std::string& type, size_t count,
                                        std::chrono::milliseconds timeout, int conn) const {
    return wait_for([&] { return messages(type, conn).size() >= count; }, timeout);
}

std::string PlatformBackend::stderr_text() const { return read_file(dir_.file("backend.err")); }

std::string TestCertificates::unavailable() {
    return program_exists("openssl") ? "" : "the openssl command is not installed";
}

bool TestCertificates::make(const std::string& dir) {
    const std::string log = dir + "/openssl.log";
    auto key_and_request = [&](const std::string& name, const std::string& cn) {
        return run_quiet(
            {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + cn},
            log);
    };
    auto make_ca = [&](const std::string& name) {
        return run_quiet({"openssl",
                          "req",
                          "-x509",
                          "-newkey",
                          "ec",
                          "-pkeyopt",
                          "ec_paramgen_curve:prime256v1",
                          "-nodes",
                          "-keyout",
                          dir + "/" + name + ".key",
                          "-out",
                          dir + "/" + name + ".pem",
                          "-days",
                          "2",
                          "-subj",
                          "/CN=qv test " + name,
                          "-addext",
                          "basicConstraints=critical,CA:TRUE",
                          "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"},
                         log);
    };
    auto sign = [&](const std::string& name, const std::string& ca_name, const std::string& alt_names) {
        const std::string ext = dir + "/" + name + ".ext";
        std::ofstream(ext) << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\n"
                           << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
        return run_quiet(
            {"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/" + ca_name + ".pem",
             "-CAkey", dir + "/" + ca_name + ".key", "-CAcreateserial", "-out", dir + "/" + name + ".pem",
             "-days", "2", "-extfile", ext},
            log);
    };
    bool ok = make_ca("ca") && make_ca("stranger-ca") && key_and_request("localhost", "localhost") &&
              sign("localhost", "ca", "DNS:localhost,IP:127.0.0.1,IP:::1") &&
              key_and_request("othername", "othername") && sign("othername", "ca", "DNS:othername") &&
              key_and_request("otheraddress", "127.0.0.2") && sign("otheraddress", "ca", "IP:127.0.0.2") &&
              key_and_request("stranger", "localhost") &&
              sign("stranger", "stranger-ca", "DNS:localhost,IP:127.0.0.1");
    if (!ok) return false;
    ca = dir + "/ca.pem";
    cert = dir + "/localhost.pem";
    key = dir + "/localhost.key";
    other_name_cert = dir + "/othername.pem";
    other_name_key = dir + "/othername.key";
    other_address_cert = dir + "/otheraddress.pem";
    other_address_key = dir + "/otheraddress.key";
    stranger_cert = dir + "/stranger.pem";
    stranger_key = dir + "/stranger.key";
    return true;
}

}  // namespace qv::test

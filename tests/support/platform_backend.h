#pragma once
// The python platform backend of tests/peers (a real WebSocket server on python3-websockets),
// started on a free loopback port, driven through its command file and read through its record.
// Also a test CA with server certificates made by the openssl command, for wss://.
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace qv::test {

// Empty when a server can listen on ::1 here, else why not (an IPv6 test skips with it).
std::string no_ipv6_loopback();

class PlatformBackend {
public:
    struct Setup {
        nlohmann::json scenario;  // {"connections": [...], "default": {...}}; null: none
        std::string token;        // the agent-token it expects (403 otherwise); empty: any
        std::string cert, key;    // wss:// with this certificate
        uint16_t port = 0;        // 0: a free one
        std::string host = "127.0.0.1";           // the address it listens on
        std::vector<std::string> command_prefix;  // e.g. {"ip", "netns", "exec", NS}
    };

    // Empty when the backend can run here, else why not (the test skips with it).
    static std::string unavailable();

    PlatformBackend() = default;
    ~PlatformBackend() { stop(); }
    PlatformBackend(const PlatformBackend&) = delete;
    PlatformBackend& operator=(const PlatformBackend&) = delete;

    // True once it listens.
    bool start(const Setup& setup);
    void stop();
    uint16_t port() const { return port_; }
    std::string url(bool tls = false, const std::string& host = "") const;  // "": where it listens

    // One action for the newest open connection (see the script's help).
    void command(const nlohmann::json& action);
    void send(const nlohmann::json& message) { command({{"send", message}}); }

    std::vector<nlohmann::json> records() const;
    // Records of one event ("message", "open", "closed", ...); conn -1: every connection.
    std::vector<nlohmann::json> events(const std::string& event, int conn = -1) const;
    // The JSON of the agent's messages of `type` ("" any), in arrival order.
    std::vector<nlohmann::json> messages(const std::string& type = "", int conn = -1) const;
    int connections() const { return int(events("open").size()); }
    bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;
    bool wait_for_messages(const std::string& type, size_t count, std::chrono::milliseconds timeout,
                           int conn = -1) const;
    const std::string& record_path() const { return record_path_; }
    std::string stderr_text() const;

private:
    TempDir dir_;
    ChildProcess process_;
    uint16_t port_ = 0;
    std::string host_;
    std::string record_path_;
    std::string commands_path_;
};

// ca.pem signs localhost.pem (DNS:localhost, IP:127.0.0.1, IP:::1), othername.pem (DNS:othername) and
// otheraddress.pem (IP:127.0.0.2); stranger.pem names localhost but comes from a CA nobody trusts.
class TestCertificates {
public:
    static std::string unavailable();
    bool make(const std::string& dir);
    std::string ca, cert, key, other_name_cert, other_name_key, other_address_cert, other_address_key,
        stranger_cert, stranger_key;
};

}  // namespace qv::test

#pragma once
// The ports a session binds, checked before a launcher is let in: a player must not pass the
// handshake only to meet a port another program holds. A taken port is named with the program
// that holds it (where /proc shows it) and raises the Board's PortBusy alert.
#include <optional>
#include <string>
#include <vector>

#include "session/session_settings.h"
#include "sysinfo/port_probe.h"

namespace qv {

// What a session binds: TCP +3, UDP +4; UDP +2 with input on; UDP +5 with audio on.
std::vector<AgentPort> session_ports(const SessionSettings& settings);

struct UnusablePort {
    AgentPort port;
    PortProbe probe;
};

// "TCP 48001 (control) is taken by pid 4242 (nc)", "... is taken (/proc shows no holder of this
// user)", "UDP 48000 (input) cannot be bound: Permission denied"
std::string describe_unusable_port(const UnusablePort& unusable);

// The end reason of a session that could not bind a port: "bind_failed:48001".
std::string bind_failed_reason(uint16_t port);
bool is_bind_failure(const std::string& reason);

// The first of the session's ports that cannot be bound now; the Board's PortBusy alert is
// raised for it, or cleared when every port is free again.
std::optional<UnusablePort> first_unusable_session_port(const SessionSettings& settings,
                                                        const std::string& proc_root = "");

// The waits between standalone turns that found a port taken: 1, 2, 4 ... 30 s, so a port that
// another program holds for hours costs a line now and then, not a line a second.
class PortRetryWait {
public:
    static constexpr int kFirstS = 1;
    static constexpr int kLongestS = 30;
    int next_s() {
        const int wait = next_s_;
        next_s_ = next_s_ * 2 > kLongestS ? kLongestS : next_s_ * 2;
        return wait;
    }
    void reset() { next_s_ = kFirstS; }

private:
    int next_s_ = kFirstS;
};

// At start-up: one INFO line when every port is free, one WARN line per port that is not.
void log_port_check_at_start(const SessionSettings& settings);

}  // namespace qv

#pragma once
// A real network link between two network namespaces made for one test: the agent's side
// (10.77.0.1) and the launcher's side (10.77.0.2), joined by a veth pair. Loss is an nftables
// rule on each side dropping a share of the UDP datagrams that arrive there; delay and jitter
// come from vde_switch and wirefilter in a third namespace that bridges the two ends (this
// kernel has no netem), and can be changed mid-run; a bandwidth cap is a token bucket (tbf) on
// the agent's end, as on a slow uplink, or on a router namespace between the two ends (its
// egress towards the launcher, as on the player's downlink, where the agent's own transmit
// stamps see no queue), that can be changed or lifted mid-run. Everything is removed when the object goes, and
// the vde processes also end by themselves when the test process dies (their stdin is a pipe it
// holds).
//
//   ImpairedLink link({.loss_pct = 5});
//   if (!link.ok()) GTEST_SKIP() << link.error();
//   agent.start_in(link.agent_command_prefix(), ...);
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace qv::fault {

struct Impairment {
    int loss_pct = 0;   // UDP datagrams dropped, each direction, 0..100 (TCP is left alone)
    int delay_ms = 0;   // added one way, each direction
    int jitter_ms = 0;  // +- around delay_ms (wirefilter keeps the order)
    int rate_kbit = 0;  // the agent's side sends at most this (tbf: 64 KiB burst, 60 ms queue); 0: no cap
    // The cap's queue in milliseconds at its rate (tbf's limit, bytes); 0: tbf's "latency 60ms",
    // whose queue also holds the burst (at 8 Mbit/s that is 124 ms).
    int queue_ms = 0;
    // The cap sits on a router between the two ends (10.77.1.1 -> 10.77.1.254 | 10.77.2.254 ->
    // 10.77.2.1), on its way to the launcher. Not with a delay.
    bool router = false;
};

// A process whose stdin is a pipe this object holds: closing it (or this process dying) ends it.
class PipedChild {
public:
    PipedChild() = default;
    ~PipedChild() { stop(); }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& log_path);
    bool running();
    void stop();

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
};

class ImpairedLink {
public:
    static constexpr const char* kAgentIp = "10.77.0.1";
    static constexpr const char* kLauncherIp = "10.77.0.2";
    static constexpr const char* kRoutedAgentIp = "10.77.1.1";
    static constexpr const char* kRoutedLauncherIp = "10.77.2.1";

    // Empty when this machine can make the link (root, ip, nft, and vde for a delay), else why not.
    static std::string unavailable_reason(const Impairment& impairment);

    explicit ImpairedLink(const Impairment& impairment);
    ~ImpairedLink();
    ImpairedLink(const ImpairedLink&) = delete;
    ImpairedLink& operator=(const ImpairedLink&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Prefixes that run a command inside one side's namespace.
    std::vector<std::string> agent_command_prefix() const { return {"ip", "netns", "exec", agent_ns_}; }
    std::vector<std::string> launcher_command_prefix() const { return {"ip", "netns", "exec", launcher_ns_}; }
    // Each end's address (the routed ones with a router).
    std::string agent_ip() const { return router_ ? kRoutedAgentIp : kAgentIp; }
    std::string launcher_ip() const { return router_ ? kRoutedLauncherIp : kLauncherIp; }

    // The agent's side sends at most `kbit` from now on (tbf with a 64 KiB burst and 60 ms of queue,
    // as `tc qdisc add/change ... root tbf rate <kbit>kbit burst 64kb latency 60ms`); 0 lifts the
    // cap (its rate becomes 10 Gbit/s, so what it holds leaves instead of being dropped).
    bool set_rate_kbit(int kbit);
    // What the cap dropped so far (tc's counter); -1 when unknown.
    long long rate_cap_drops();
    // A link made with a delay: from now on `agent_to_launcher_ms` one way and
    // `launcher_to_agent_ms` the other (wirefilter's management socket), jitter as before.
    bool set_delay_ms(int agent_to_launcher_ms, int launcher_to_agent_ms);

    // The launcher's host drops off the network: from now on nothing enters or leaves its side,
    // so a connection to it goes half-open instead of being closed or reset.
    bool cut_launcher_off();
    // And back on.
    bool restore_launcher();

private:
    bool run(const std::vector<std::string>& argv);
    bool add_namespace(const std::string& name);
    bool set_up_direct();
    bool set_up_routed();
    bool wirefilter_command(const std::string& line);
    bool set_up_delayed(const Impairment& impairment);
    bool add_loss(int loss_pct);
    int rate_kbit_ = 0;  // 0: no cap, -1: a lifted one
    int queue_bytes_ = 0;  // 0: tbf's latency instead
    bool router_ = false;
    int jitter_ms_ = 0;
    bool nft(const std::string& ns, const std::vector<std::string>& args);
    static void remove_stale_namespaces();

    test::TempDir dir_;
    std::string agent_ns_, launcher_ns_, middle_ns_, router_ns_;
    std::vector<std::string> made_;
    PipedChild vde_switch_, wirefilter_;
    std::string error_;
};

}  // namespace qv::fault

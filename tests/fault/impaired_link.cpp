#include "tests/fault/impaired_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "core/unique_fd.h"

namespace qv::fault {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNamePrefix = "qvf-";

std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Runs a short command to its end; its output goes to `log`.
int run_to_end(const std::vector<std::string>& argv, const std::string& log) {
    ::unlink(log.c_str());
    test::ChildProcess child;
    if (!child.start(argv, {}, log, log)) return -1;
    const int rc = child.wait_exit(20s);
    if (rc == -1) child.stop();
    return rc;
}

// "qvf-<pid>-<n>-<side>" names a namespace of a test process; one whose process is gone was
// left behind by a test that was killed.
bool is_stale(const std::string& name) {
    if (name.rfind(kNamePrefix, 0) != 0) return false;
    const pid_t pid = pid_t(std::atoi(name.c_str() + std::strlen(kNamePrefix)));
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

bool PipedChild::start(const std::vector<std::string>& argv, const std::string& log_path) {
    int fds[2];
    if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[0], STDIN_FILENO);
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        ::setpgid(0, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    pid_ = pid;
    stdin_fd_ = fds[1];
    return true;
}

bool PipedChild::running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

void PipedChild::stop() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);  // end of input: vde_switch and wirefilter leave
    stdin_fd_ = -1;
    if (pid_ <= 0) return;
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string ImpairedLink::unavailable_reason(const Impairment& impairment) {
    if (::geteuid() != 0) return "network namespaces need root";
    for (const char* tool : {"ip", "nft"})
        if (!test::program_exists(tool)) return std::string("needs ") + tool + " (iproute2, nftables)";
    if (impairment.rate_kbit > 0 && !test::program_exists("tc")) return "needs tc (iproute2)";
    if (impairment.router && impairment.delay_ms > 0) return "a router and a delay together are not made here";
    if (impairment.delay_ms > 0)
        for (const char* tool : {"vde_switch", "wirefilter"})
            if (!test::program_exists(tool))
                return std::string("needs ") + tool + " (vde-switch, vde-wirefilter)";
    return "";
}

ImpairedLink::ImpairedLink(const Impairment& impairment) {
    error_ = unavailable_reason(impairment);
    if (!error_.empty()) return;
    remove_stale_namespaces();
    static std::atomic<int> serial{0};
    const std::string base = kNamePrefix + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "-";
    agent_ns_ = base + "a";
    launcher_ns_ = base + "b";
    middle_ns_ = base + "m";
    router_ns_ = base + "r";
    router_ = impairment.router;
    queue_bytes_ = impairment.queue_ms > 0 ? impairment.rate_kbit * 1000 / 8 * impairment.queue_ms / 1000 : 0;
    jitter_ms_ = impairment.jitter_ms;
    const bool made = add_namespace(agent_ns_) && add_namespace(launcher_ns_) &&
                      (impairment.delay_ms > 0 ? set_up_delayed(impairment)
                       : router_               ? set_up_routed()
                                               : set_up_direct()) &&
                      (impairment.loss_pct <= 0 || add_loss(impairment.loss_pct)) &&
                      (impairment.rate_kbit <= 0 || set_rate_kbit(impairment.rate_kbit));
    if (!made && error_.empty()) error_ = "cannot set up the test network";
}

ImpairedLink::~ImpairedLink() {
    wirefilter_.stop();
    vde_switch_.stop();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) run({"ip", "netns", "del", *it});
}

bool ImpairedLink::run(const std::vector<std::string>& argv) {
    const std::string log = dir_.file("command.log");
    if (run_to_end(argv, log) == 0) return true;
    if (error_.empty()) error_ = "'" + joined(argv) + "' failed: " + test::read_file(log);
    return false;
}

bool ImpairedLink::add_namespace(const std::string& name) {
    if (!run({"ip", "netns", "add", name})) return false;
    made_.push_back(name);
    return run({"ip", "-n", name, "link", "set", "lo", "up"});
}

bool ImpairedLink::set_up_direct() {
    // Made inside the namespaces, so no name is ever taken in the machine's own namespace.
    return run({"ip", "-n", agent_ns_, "link", "add", "qva", "type", "veth", "peer", "name", "qvb", "netns",
                launcher_ns_}) &&
           run({"ip", "-n", agent_ns_, "addr", "add", std::string(kAgentIp) + "/24", "dev", "qva"}) &&
           run({"ip", "-n", launcher_ns_, "addr", "add", std::string(kLauncherIp) + "/24", "dev", "qvb"}) &&
           run({"ip", "-n", agent_ns_, "link", "set", "qva", "up"}) &&
           run({"ip", "-n", launcher_ns_, "link", "set", "qvb", "up"});
}

// agent qva <-> qvr1 router qvr2 <-> qvb launcher, each side its own subnet; the router forwards.
bool ImpairedLink::set_up_routed() {
    const std::string& r = router_ns_;
    const std::string agent = kRoutedAgentIp, launcher = kRoutedLauncherIp;
    return add_namespace(r) &&
           run({"ip", "-n", agent_ns_, "link", "add", "qva", "type", "veth", "peer", "name", "qvr1", "netns", r}) &&
           run({"ip", "-n", launcher_ns_, "link", "add", "qvb", "type", "veth", "peer", "name", "qvr2", "netns",
                r}) &&
           run({"ip", "-n", agent_ns_, "addr", "add", agent + "/24", "dev", "qva"}) &&
           run({"ip", "-n", r, "addr", "add", "10.77.1.254/24", "dev", "qvr1"}) &&
           run({"ip", "-n", r, "addr", "add", "10.77.2.254/24", "dev", "qvr2"}) &&
           run({"ip", "-n", launcher_ns_, "addr", "add", launcher + "/24", "dev", "qvb"}) &&
           run({"ip", "-n", agent_ns_, "link", "set", "qva", "up"}) &&
           run({"ip", "-n", r, "link", "set", "qvr1", "up"}) && run({"ip", "-n", r, "link", "set", "qvr2", "up"}) &&
           run({"ip", "-n", launcher_ns_, "link", "set", "qvb", "up"}) &&
           run({"ip", "-n", agent_ns_, "route", "add", "default", "via", "10.77.1.254"}) &&
           run({"ip", "-n", launcher_ns_, "route", "add", "default", "via", "10.77.2.254"}) &&
           run({"ip", "netns", "exec", r, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
}

// agent qva <-> qvma [bridge qvbra] tap qvta = vde_switch - wirefilter = tap qvtb [bridge qvbrb] qvmb <-> qvb
// launcher (Short names that are no prefix of an ip keyword: "ma" would read as "master".)
bool ImpairedLink::set_up_delayed(const Impairment& impairment) {
    const std::string& m = middle_ns_;
    auto tap_appears = [&](const char* tap) {
        return test::wait_until(
            [&] {
                return run_to_end({"ip", "-n", m, "link", "show", tap}, dir_.file("tap.log")) == 0;
            },
            10s, 50ms);
    };
    std::string delay = std::to_string(impairment.delay_ms);
    if (impairment.jitter_ms > 0) delay += "+" + std::to_string(impairment.jitter_ms);
    const std::string sock = dir_.file("switch");
    if (!add_namespace(m) ||
        !run({"ip", "-n", agent_ns_, "link", "add", "qva", "type", "veth", "peer", "name", "qvma", "netns",
              m}) ||
        !run({"ip", "-n", launcher_ns_, "link", "add", "qvb", "type", "veth", "peer", "name", "qvmb", "netns",
              m}) ||
        !run({"ip", "-n", agent_ns_, "addr", "add", std::string(kAgentIp) + "/24", "dev", "qva"}) ||
        !run({"ip", "-n", launcher_ns_, "addr", "add", std::string(kLauncherIp) + "/24", "dev", "qvb"}) ||
        !run({"ip", "-n", m, "link", "add", "qvbra", "type", "bridge"}) ||
        !run({"ip", "-n", m, "link", "add", "qvbrb", "type", "bridge"}) ||
        !run({"ip", "-n", m, "link", "set", "dev", "qvma", "master", "qvbra"}) ||
        !run({"ip", "-n", m, "link", "set", "dev", "qvmb", "master", "qvbrb"}))
        return false;
    if (!vde_switch_.start({"ip", "netns", "exec", m, "vde_switch", "--hub", "--tap", "qvta", "--sock", sock},
                           dir_.file("vde_switch.log")) ||
        !tap_appears("qvta")) {
        error_ = "vde_switch did not start: " + test::read_file(dir_.file("vde_switch.log"));
        return false;
    }
    // Not through dpipe, which damages packets: wirefilter plugs into the switch and the tap itself.
    if (!wirefilter_.start({"ip", "netns", "exec", m, "wirefilter", "-v", sock + ":tap://qvtb", "-d", delay, "-M",
                            dir_.file("wirefilter.mgmt")},
                           dir_.file("wirefilter.log")) ||
        !tap_appears("qvtb")) {
        error_ = "wirefilter did not start: " + test::read_file(dir_.file("wirefilter.log"));
        return false;
    }
    if (!run({"ip", "-n", m, "link", "set", "dev", "qvta", "master", "qvbra"}) ||
        !run({"ip", "-n", m, "link", "set", "dev", "qvtb", "master", "qvbrb"}))
        return false;
    for (const char* dev : {"qvbra", "qvbrb", "qvta", "qvtb", "qvma", "qvmb"})
        if (!run({"ip", "-n", m, "link", "set", "dev", dev, "up"})) return false;
    return run({"ip", "-n", agent_ns_, "link", "set", "qva", "up"}) &&
           run({"ip", "-n", launcher_ns_, "link", "set", "qvb", "up"});
}

bool ImpairedLink::nft(const std::string& ns, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// Dropped where a datagram arrives, on each side: a drop on the way out would fail the sender's
// sendto with EPERM, which no real link does.
bool ImpairedLink::add_loss(int loss_pct) {
    for (const std::string& ns : {agent_ns_, launcher_ns_})
        if (!nft(ns, {"add", "table", "inet", "qvloss"}) ||
            !nft(ns, {"add", "chain", "inet", "qvloss", "in", "{", "type", "filter", "hook", "input",
                      "priority", "0", ";", "}"}) ||
            !nft(ns, {"add", "rule", "inet", "qvloss", "in", "meta", "l4proto", "udp", "numgen", "random",
                      "mod", "100", "<", std::to_string(loss_pct), "drop"}))
            return false;
    return true;
}

bool ImpairedLink::set_rate_kbit(int kbit) {
    if (kbit <= 0 && rate_kbit_ == 0) return true;
    // A lifted cap is a bucket far faster than any stream: what it holds then leaves at once, as
    // on a link that got faster, instead of being thrown away with the queue.
    const std::string rate = kbit > 0 ? std::to_string(kbit) + "kbit" : "10gbit";
    // A queue of its own size keeps its bytes when the rate changes.
    const std::vector<std::string> queue = queue_bytes_ > 0
                                               ? std::vector<std::string>{"limit", std::to_string(queue_bytes_)}
                                               : std::vector<std::string>{"latency", "60ms"};
    std::vector<std::string> argv = {"ip",  "netns", "exec", router_ ? router_ns_ : agent_ns_,
                                     "tc",  "qdisc", rate_kbit_ != 0 ? "change" : "add", "dev",
                                     router_ ? "qvr2" : "qva", "root", "tbf", "rate", rate, "burst", "64kb"};
    argv.insert(argv.end(), queue.begin(), queue.end());
    if (!run(argv))
        return false;
    rate_kbit_ = kbit > 0 ? kbit : -1;
    return true;
}

long long ImpairedLink::rate_cap_drops() {
    const std::string log = dir_.file("tc.log");
    if (run_to_end({"ip", "netns", "exec", router_ ? router_ns_ : agent_ns_, "tc", "-s", "qdisc", "show", "dev",
                    router_ ? "qvr2" : "qva"},
                   log) != 0)
        return -1;
    const std::string text = test::read_file(log);
    const size_t at = text.find("dropped ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 8);
}

// wirefilter's left side is the switch (the agent's end), its right the launcher's tap.
bool ImpairedLink::set_delay_ms(int agent_to_launcher_ms, int launcher_to_agent_ms) {
    const std::string jitter = jitter_ms_ > 0 ? "+" + std::to_string(jitter_ms_) : "";
    return wirefilter_command("delay LR" + std::to_string(agent_to_launcher_ms) + jitter) &&
           wirefilter_command("delay RL" + std::to_string(launcher_to_agent_ms) + jitter);
}

// One line to wirefilter's management socket; it answers "1000 Success" (or an error code).
bool ImpairedLink::wirefilter_command(const std::string& line) {
    const std::string path = dir_.file("wirefilter.mgmt");
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof(addr.sun_path)) return error_ = "no management socket", false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return error_ = "cannot reach wirefilter's management socket: " + std::string(std::strerror(errno)), false;
    const std::string command = line + "\n";
    if (::send(fd.get(), command.data(), command.size(), MSG_NOSIGNAL) != ssize_t(command.size()))
        return error_ = "cannot write to wirefilter", false;
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
        if (n <= 0) break;
        answer.append(buf, size_t(n));
        if (answer.find("1000 Success") != std::string::npos) return true;
        // Codes above 1000 are wirefilter's refusals.
        for (const char* code : {"1001 ", "1002 ", "1003 ", "1004 ", "1005 ", "1006 ", "1007 "})
            if (answer.find(code) != std::string::npos) return error_ = "wirefilter refused '" + line + "': " + answer, false;
    }
    return error_ = "no answer from wirefilter to '" + line + "': " + answer, false;
}

bool ImpairedLink::cut_launcher_off() {
    if (!nft(launcher_ns_, {"add", "table", "inet", "qvcut"})) return false;
    for (const char* hook : {"input", "output"})
        if (!nft(launcher_ns_, {"add", "chain", "inet", "qvcut", hook, "{", "type", "filter", "hook", hook,
                                "priority", "-10", ";", "policy", "drop", ";", "}"}))
            return false;
    return true;
}

bool ImpairedLink::restore_launcher() { return nft(launcher_ns_, {"delete", "table", "inet", "qvcut"}); }

void ImpairedLink::remove_stale_namespaces() {
    test::TempDir dir;
    const std::string log = dir.file("netns.log");
    if (run_to_end({"ip", "netns", "list"}, log) != 0) return;
    std::istringstream lines(test::read_file(log));
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(0, line.find(' '));
        if (is_stale(name)) run_to_end({"ip", "netns", "del", name}, dir.file("del.log"));
    }
}

}  // namespace qv::fault

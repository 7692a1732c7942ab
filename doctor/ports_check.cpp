#include "doctor/ports_check.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "doctor/doctor_settings.h"
#include "doctor/words.h"
#include "sysinfo/socket_holder.h"

namespace qv::doctor {

PortsFinding check_ports(const PortsCheckSetup& setup) {
    PortsFinding f;
    f.base = setup.base;
    for (const AgentPort& port : agent_ports(setup.base)) {
        PortFinding p;
        p.port = port;
        p.needed =
            port.bound_here && !(port.offset == 2 && !setup.input) && !(port.offset == 5 && !setup.audio);
        if (port.bound_here) p.probe = probe_port(port.kind, port.port, setup.proc_root);
        f.ports.push_back(std::move(p));
    }
    std::string claim_name = "@";
    claim_name += port_base_claim_name(setup.base);
    const auto claim = unix_socket_inodes(claim_name, setup.proc_root);
    if (!claim.empty()) {
        f.base_claimed_by = socket_holder(claim, setup.proc_root);
        if (!f.base_claimed_by) f.base_claimed_by = SocketHolder{0, ""};
    }
    return f;
}

PortsFinding PortsFinding::run(const CheckInputs& in, const Report&) {
    return check_ports({in.session.port_base, in.session.input, in.session.audio.enabled, ""});
}

bool PortFinding::by_running_agent() const {
    return probe.state == PortState::Taken && probe.holder && probe.holder->program == "quovia-agent";
}

Verdict PortsFinding::verdict() const {
    Verdict worst = Verdict::Ok;
    for (const PortFinding& p : ports) {
        if (p.probe.state == PortState::Free || p.by_running_agent()) continue;
        worst = std::max(worst, p.needed ? Verdict::Fail : Verdict::Warn);
    }
    return worst;
}

nlohmann::json PortsFinding::facts() const {
    nlohmann::json list = nlohmann::json::array();
    for (const PortFinding& p : ports) {
        static constexpr const char* kStates[] = {"free", "taken", "refused"};
        nlohmann::json port = {{"port", p.port.port},
                               {"protocol", p.port.kind == SocketKind::Tcp ? "tcp" : "udp"},
                               {"use", p.port.use},
                               {"needed", p.needed && p.port.bound_here},
                               {"state", kStates[size_t(p.probe.state)]}};
        if (p.probe.holder)
            port["holder"] = {{"pid", p.probe.holder->pid}, {"program", p.probe.holder->program}};
        list.push_back(port);
    }
    return {{"base", base}, {"ports", list}};
}

// ---- What the report says

using namespace words;

namespace {

std::string port_use(const AgentPort& p, Lang l) {
    if (!ru(l)) return p.use;
    static constexpr std::pair<const char*, const char*> kUses[] = {
        {"video", "видео"},
        {"audio", "звук"},
        {"input", "ввод"},
        {"control", "управление"},
        {"video source", "отправка видео"},
        {"audio source", "отправка звука"},
    };
    for (const auto& [en, ru_use] : kUses)
        if (std::strcmp(en, p.use) == 0) return ru_use;
    return p.use;
}

std::string port_problem(const PortFinding& p, Lang l) {
    std::string text = std::string(socket_kind_name(p.port.kind)) + " " + num(p.port.port) + " (" +
                       port_use(p.port, l) + ")";
    if (p.by_running_agent())
        return text + T(l, " is held by the running agent (pid ", " занят работающим агентом (pid ") +
               num(p.probe.holder->pid) + ")";
    if (p.probe.state == PortState::Refused)
        return text + T(l, " cannot be bound: ", std::string(" нельзя занять: ")) +
               std::strerror(p.probe.error);
    if (p.probe.holder)
        text += T(l, " is taken by ", " занят: ") + clean(p.probe.holder->program) + " (pid " +
                num(p.probe.holder->pid) + ")";
    else
        text += T(l, " is taken (/proc shows no holder of this user)",
                  " занят (/proc не" + std::string(kNb) + "показывает, кем)");
    if (!p.needed)
        text += p.port.offset == 5
                    ? T(l, ", needed only with --audio", std::string(", нужен только с") + kNb + "--audio")
                    : T(l, ", needed only with input on", std::string(", нужен только с") + kNb + "вводом");
    return text;
}

std::string ports_found(const PortsFinding& f, Lang l) {
    std::string free_list;
    std::string problems;
    std::string launcher;
    for (const PortFinding& p : f.ports) {
        if (!p.port.bound_here) {
            launcher += (launcher.empty() ? "" : T(l, " and ", std::string(" и") + kNb)) + num(p.port.port);
            continue;
        }
        if (p.probe.state == PortState::Free) {
            if (p.needed)
                free_list += (free_list.empty() ? "" : ", ") + std::string(socket_kind_name(p.port.kind)) +
                             " " + num(p.port.port);
            continue;
        }
        problems += (problems.empty() ? "" : "; ") + port_problem(p, l);
    }
    std::string out = T(l, "port base ", "база портов ") + num(f.base) + ": ";
    if (!free_list.empty()) out += free_list + T(l, " free", " свободны");
    if (!problems.empty()) out += (free_list.empty() ? "" : "; ") + problems;
    out += "; " + launcher + T(l, " are the launcher's", " — порты лаунчера");
    if (f.base_claimed_by) {
        out +=
            T(l, "; an agent runs on this port base", "; на" + std::string(kNb) + "этой базе работает агент");
        if (f.base_claimed_by->pid > 0) out += " (pid " + num(f.base_claimed_by->pid) + ")";
    }
    return out;
}

std::string ports_fix(const PortsFinding& f, Lang l) {
    if (f.verdict() == Verdict::Ok) return {};
    for (const PortFinding& p : f.ports) {
        if (p.probe.state == PortState::Free || p.by_running_agent()) continue;
        if (p.probe.state == PortState::Refused)
            return T(
                l, "Choose a PORT_BASE of 1024 or more in agent.env (--port-base).",
                std::string("Выберите PORT_BASE от") + kNb + "1024 в" + kNb + "agent.env (--port-base).");
        if (p.probe.holder)
            return T(l,
                     "Close " + clean(p.probe.holder->program) + " (pid " + num(p.probe.holder->pid) +
                         ") or choose another PORT_BASE in agent.env (--port-base).",
                     "Закройте " + clean(p.probe.holder->program) + " (pid " + num(p.probe.holder->pid) +
                         ") или выберите другой PORT_BASE в" + kNb + "agent.env (--port-base).");
        return T(l,
                 "Find the program with sudo ss -lptun | grep " + num(p.port.port) +
                     ", close it or choose another PORT_BASE in agent.env (--port-base).",
                 "Найдите программу: sudo ss -lptun | grep " + num(p.port.port) +
                     ", закройте её или выберите другой PORT_BASE в" + kNb + "agent.env (--port-base).");
    }
    return {};
}

}  // namespace

std::string PortsFinding::name(Lang l) { return T(l, "Ports", "Порты"); }
std::string PortsFinding::found(Lang l) const { return ports_found(*this, l); }
std::string PortsFinding::fix(Lang l) const { return ports_fix(*this, l); }

}  // namespace qv::doctor

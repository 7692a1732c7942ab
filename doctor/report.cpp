#include "doctor/report.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "doctor/report_texts.h"
#include "tui/text.h"

namespace qv::doctor {
namespace {

constexpr int kVerdictColumns = 6;  // "WARN" and two spaces
constexpr const char* kFixMark = "\u2192 ";

std::string padded(const std::string& text, int columns) {
    const int width = tui::text::width(text);
    return width >= columns ? text + " " : text + std::string(size_t(columns - width), ' ');
}

const char* verdict_key(Verdict v) {
    switch (v) {
        case Verdict::Ok:
            return "ok";
        case Verdict::Warn:
            return "warn";
        case Verdict::Fail:
            break;
    }
    return "fail";
}

// Figures for scripts that do not read the words.
nlohmann::json facts_of(const Finding& finding);

}  // namespace

std::string report_text(const Report& report, tui::Lang l) {
    int name_columns = 0;
    for (const CheckResult& c : report.checks)
        name_columns = std::max(name_columns, tui::text::width(check_name(c.finding, l)));
    name_columns += 2;
    std::string out = report_title(report, l) + "\n";
    for (const CheckResult& c : report.checks) {
        out += padded(verdict_word(verdict_of(c.finding)), kVerdictColumns) +
               padded(check_name(c.finding, l), name_columns) + found_text(c.finding, l) + "\n";
        const std::string fix = fix_text(c.finding, l);
        if (!fix.empty()) out += std::string(size_t(kVerdictColumns), ' ') + kFixMark + fix + "\n";
    }
    return out + summary_text(report, l) + "\n";
}

std::string report_json(const Report& report, tui::Lang l) {
    nlohmann::json checks = nlohmann::json::array();
    for (const CheckResult& c : report.checks) {
        checks.push_back({{"check", check_key(c.finding)},
                          {"name", check_name(c.finding, l)},
                          {"verdict", verdict_key(verdict_of(c.finding))},
                          {"found", found_text(c.finding, l)},
                          {"fix", fix_text(c.finding, l)},
                          {"ms", c.elapsed_ms},
                          {"facts", facts_of(c.finding)}});
    }
    const Tally t = tally(report);
    nlohmann::json out = {{"checks", checks},
                          {"hostname", report.hostname},
                          {"lang", l == tui::Lang::Ru ? "ru" : "en"},
                          {"ms", report.elapsed_ms},
                          {"ok", t.ok},
                          {"warn", t.warn},
                          {"fail", t.fail},
                          {"ready", t.fail == 0},
                          {"summary", summary_text(report, l)},
                          {"version", report.version}};
    // Outside text (host names, paths, a peer's words) may hold anything: never a bad byte out.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int exit_code_of(const Report& report) { return tally(report).fail > 0 ? 1 : 0; }

namespace {

nlohmann::json facts_of(const Finding& finding) {
    if (const auto* f = std::get_if<CaptureFinding>(&finding)) {
        static constexpr const char* kBackends[] = {"x11", "portal", "synthetic"};
        return {{"mode", f->mode},       {"backend", kBackends[size_t(f->backend)]},
                {"display", f->display}, {"width", f->width},
                {"height", f->height},   {"black", f->outcome == CaptureFinding::Outcome::Black}};
    }
    if (const auto* f = std::get_if<EncoderLadderFinding>(&finding)) {
        nlohmann::json rungs = nlohmann::json::array();
        for (const EncoderRung& r : f->rungs)
            rungs.push_back({{"name", r.name},
                             {"opened", r.state == EncoderRung::State::Opened},
                             {"detail", r.failure.detail}});
        const auto chosen = f->chosen();
        return {{"codec", f->codec}, {"rungs", rungs}, {"chosen", chosen ? f->rungs[*chosen].name : ""}};
    }
    if (const auto* f = std::get_if<EncoderSpeedFinding>(&finding)) {
        nlohmann::json facts = {{"ran", f->ran},
                                {"encoder", f->encoder},
                                {"width", f->tested.width},
                                {"height", f->tested.height},
                                {"fps", f->tested.fps},
                                {"frames", f->frames},
                                {"ms_per_frame", f->ms_per_frame},
                                {"frames_per_second", f->frames_per_second},
                                {"holds", f->holds}};
        if (f->best)
            facts["best"] = {{"width", f->best->width}, {"height", f->best->height}, {"fps", f->best->fps}};
        return facts;
    }
    if (const auto* f = std::get_if<SoundFinding>(&finding))
        return {{"sink", f->sink},
                {"monitor", f->monitor},
                {"muted", f->muted},
                {"first_bytes_ms", f->first_bytes_ms}};
    if (const auto* f = std::get_if<InputFinding>(&finding))
        return {{"path", f->path}, {"detail", f->detail}};
    if (const auto* f = std::get_if<PortsFinding>(&finding)) {
        nlohmann::json ports = nlohmann::json::array();
        for (const PortFinding& p : f->ports) {
            static constexpr const char* kStates[] = {"free", "taken", "refused"};
            nlohmann::json port = {{"port", p.port.port},
                                   {"protocol", p.port.kind == SocketKind::Tcp ? "tcp" : "udp"},
                                   {"use", p.port.use},
                                   {"needed", p.needed && p.port.bound_here},
                                   {"state", kStates[size_t(p.probe.state)]}};
            if (p.probe.holder)
                port["holder"] = {{"pid", p.probe.holder->pid}, {"program", p.probe.holder->program}};
            ports.push_back(port);
        }
        return {{"base", f->base}, {"ports", ports}};
    }
    if (const auto* f = std::get_if<PlatformFinding>(&finding))
        return {{"url", f->url}, {"host", f->host},       {"port", f->port},
                {"tls", f->tls}, {"address", f->address}, {"http_status", f->http_status}};
    if (const auto* f = std::get_if<FilesFinding>(&finding))
        return {{"log", f->log.path}, {"restore_token", f->token.path}};
    return nlohmann::json::object();
}

}  // namespace
}  // namespace qv::doctor

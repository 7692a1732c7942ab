#include "doctor/report.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "doctor/report_texts.h"
#include "text/metrics.h"

namespace qv::doctor {
namespace {

constexpr int kVerdictColumns = 6;  // "WARN" and two spaces
constexpr const char* kFixMark = "\u2192 ";

std::string padded(const std::string& text, int columns) {
    const int width = text::width(text);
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

}  // namespace

Verdict verdict_of(const Finding& finding) {
    return std::visit([](const auto& f) { return f.verdict(); }, finding);
}

Tally tally(const Report& report) {
    Tally t;
    for (const CheckResult& c : report.checks) {
        switch (verdict_of(c.finding)) {
            case Verdict::Ok:
                ++t.ok;
                break;
            case Verdict::Warn:
                ++t.warn;
                break;
            case Verdict::Fail:
                ++t.fail;
                break;
        }
    }
    return t;
}

std::string report_text(const Report& report, Lang l) {
    int name_columns = 0;
    for (const CheckResult& c : report.checks)
        name_columns = std::max(name_columns, text::width(check_name(c.finding, l)));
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

std::string report_json(const Report& report, Lang l) {
    nlohmann::json checks = nlohmann::json::array();
    for (const CheckResult& c : report.checks) {
        checks.push_back({{"check", check_key(c.finding)},
                          {"name", check_name(c.finding, l)},
                          {"verdict", verdict_key(verdict_of(c.finding))},
                          {"found", found_text(c.finding, l)},
                          {"fix", fix_text(c.finding, l)},
                          {"ms", c.elapsed_ms},
                          {"facts", std::visit([](const auto& f) { return f.facts(); }, c.finding)}});
    }
    const Tally t = tally(report);
    nlohmann::json out = {{"checks", checks},
                          {"hostname", report.hostname},
                          {"lang", l == Lang::Ru ? "ru" : "en"},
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

}  // namespace qv::doctor

#include "tui/layout.h"

#include <algorithm>

#include "tui/blocks.h"

namespace qv::tui {
namespace {

struct Plan {
    bool logo;
    size_t events;
    bool blanks;
    bool hint;
};

constexpr Plan kPlans[] = {
    {true, 5, true, true},   {false, 5, true, true},   {false, 3, true, true},   {false, 3, false, true},
    {false, 1, false, true}, {false, 1, false, false}, {false, 0, false, false},
};

std::string joined(std::string first, const std::string& second) {
    if (second.empty()) return first;
    if (!first.empty()) first += " \u00b7 ";
    return first + second;
}

// Everything the plans share, computed once per frame.
struct Parts {
    int W = 20;
    std::vector<Line> info;
    std::vector<Line> state;
    std::vector<Line> alerts;
    std::vector<Line> footer;
};

Parts prepare(const status::Snapshot& snap, const View& view) {
    Parts p;
    const Lang l = view.lang;
    p.W = usable_width(view.cols);
    const char* labels[] = {pick(l, "Link", "Связь"), pick(l, "This PC", "Этот ПК")};
    int labw = 0;
    for (const char* label : labels) labw = std::max(labw, text::width(label));
    labw += 2;
    auto labelled = [&](const char* label, const std::string& value) {
        std::string padded = label;
        padded.append(size_t(labw - text::width(label)), ' ');
        return clip_line({{padded, Tone::Dim}, {value, Tone::Normal}}, p.W);
    };

    Line link = labelled(labels[0], detail::link_value(snap, l, view.now));
    if (snap.link == status::LinkState::Connected && link.size() == 2) {
        link.insert(link.begin() + 1, Span{"\u25cf ", Tone::Accent});
        link = clip_line(link, p.W);
    }
    p.info.push_back(std::move(link));
    std::string pc = joined(text::sanitize(snap.gpu), text::encoder_text(snap.encoder, l));
    if (!pc.empty()) p.info.push_back(labelled(labels[1], pc));

    p.state = detail::state_block(snap, l, view.now, p.W);
    p.alerts = detail::alert_block(snap, l, p.W);

    if (const detail::LogNote note = detail::log_note(snap, l); !note.label.empty()) {
        const std::string label = note.label + " ";
        p.footer.push_back(
            {{label, Tone::Dim}, {text::clip_left(note.text, p.W - text::width(label)), Tone::Dim}});
    }
    p.footer.push_back({{text::clip(detail::key_hint(l), p.W), Tone::Dim}});
    return p;
}

std::vector<Line> build(const Plan& plan, const Parts& p, const status::Snapshot& snap, const View& view) {
    std::vector<Line> lines;
    auto add = [&](const std::vector<Line>& block) { lines.insert(lines.end(), block.begin(), block.end()); };
    auto blank = [&] {
        if (plan.blanks) lines.emplace_back();
    };
    std::vector<Line> header;
    if (plan.logo) header = detail::logo_header(snap, view.lang, p.W);
    if (header.empty()) header = detail::compact_header(snap, view.lang, p.W);
    add(header);
    blank();
    add(p.info);
    blank();
    add(p.state);
    if (!p.alerts.empty()) {
        blank();
        add(p.alerts);
    }
    const size_t n = std::min(snap.events.size(), plan.events);
    if (n > 0) {
        blank();
        lines.push_back({{pick(view.lang, "Recent", "События"), Tone::Dim}});
        for (size_t i = snap.events.size() - n; i < snap.events.size(); ++i) {
            const status::Event& e = snap.events[i];
            const bool loud = e.kind == status::EventKind::AlertRaised;
            lines.push_back(
                clip_line({{e.time + "  ", Tone::Dim},
                           {event_text(e, view.lang, snap.alert_port), loud ? Tone::Accent : Tone::Normal}},
                          p.W));
        }
    }
    blank();
    for (size_t i = 0; i + 1 < p.footer.size(); ++i) lines.push_back(p.footer[i]);
    if (plan.hint || p.footer.size() == 1) lines.push_back(p.footer.back());
    return lines;
}

// The left margin: one column keeps the widest line off the last column, where a terminal
// would wrap or scroll.
std::vector<Line> finish(std::vector<Line> lines, int W) {
    for (Line& line : lines) {
        line = clip_line(line, W);
        if (!line.empty()) line.insert(line.begin(), Span{" ", Tone::Normal});
    }
    return lines;
}

struct Chosen {
    int plan;
    std::vector<Line> lines;
};

Chosen choose(const status::Snapshot& snap, const View& view) {
    const Parts parts = prepare(snap, view);
    const size_t R = size_t(std::max(view.rows, 1));
    Chosen chosen{0, {}};
    for (const Plan& plan : kPlans) {
        chosen.lines = build(plan, parts, snap, view);
        ++chosen.plan;
        if (chosen.lines.size() <= R) break;
    }
    if (chosen.lines.size() > R) chosen.lines.resize(R);
    chosen.lines = finish(std::move(chosen.lines), parts.W);
    return chosen;
}

}  // namespace

namespace detail {
int chosen_plan(const status::Snapshot& snap, const View& view) { return choose(snap, view).plan; }

std::vector<Line> plan_lines(const status::Snapshot& snap, const View& view, int plan) {
    const Parts parts = prepare(snap, view);
    const int index = std::clamp(plan, 1, int(std::size(kPlans))) - 1;
    return finish(build(kPlans[index], parts, snap, view), parts.W);
}

const char* key_hint(Lang l) {
    return pick(l, "Ctrl+C stops the agent \u00b7 --verbose shows the full log here",
                "Ctrl+C \u2014 остановить \u00b7 --verbose \u2014 весь лог в\u00a0этом окне");
}

const char* log_label(Lang l) { return pick(l, "Full log:", "Полный лог:"); }

LogNote log_note(const status::Snapshot& snap, Lang l) {
    if (!snap.log_path.empty()) return {log_label(l), text::sanitize(snap.log_path)};
    if (!snap.log_problem.empty())
        return {pick(l, "No log file:", "Лог не\u00a0пишется:"), text::sanitize(snap.log_problem)};
    return {};
}
}  // namespace detail

Screen layout(const status::Snapshot& snap, const View& view) { return {choose(snap, view).lines}; }

int usable_width(int cols) { return std::max(cols - 2, 20); }

}  // namespace qv::tui

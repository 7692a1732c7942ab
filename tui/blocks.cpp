#include "tui/blocks.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "tui/art.h"

namespace qv::tui::detail {
namespace {

bool pixel(const char* row, size_t column) {
    const std::string_view r(row);
    return column < r.size() && r[column] == '#';
}

struct State {
    std::string title;
    std::vector<std::string> details;
};

State choose_state(const status::Snapshot& snap, Lang l, int64_t now) {
    if (snap.stopping) {
        return {pick(l, "STOPPING\u2026", "ОСТАНАВЛИВАЕМСЯ\u2026"),
                {snap.session == status::SessionState::Connected
                     ? pick(l, "The session ends and the PC leaves the catalog.",
                            "Сессия завершится, ПК уйдёт из\u00a0каталога.")
                     : pick(l, "The PC leaves the catalog.", "ПК уйдёт из\u00a0каталога.")}};
    }
    if (snap.session == status::SessionState::Connected && snap.hold_until > 0) {
        const std::string left = hold_countdown(snap.hold_until, now);
        return {pick(l, "PLAYER DROPPED", "ИГРОК ОТКЛЮЧИЛСЯ"),
                {pick(l, "Holding the session: ", "Держим сессию: у\u00a0игрока ещё ") + left +
                 pick(l, " left for the player to come back.", ", чтобы вернуться.")}};
    }
    if (snap.session == status::SessionState::Connected) {
        State s{pick(l, "PLAYER CONNECTED", "ИГРОК ПОДКЛЮЧЁН") + std::string(" \u00b7 ") +
                    session_timer(snap.session_start, now),
                {}};
        for (std::string line : {codec_line(snap, l), network_line(snap, l)})
            if (!line.empty()) s.details.push_back(std::move(line));
        return s;
    }
    if (snap.session == status::SessionState::Connecting) {
        std::string codec = codec_line(snap, l);
        if (codec.empty() && !snap.launcher_joined)
            codec = pick(l, "Waiting for the player's launcher to connect\u2026",
                         "Ждём, когда подключится лаунчер игрока\u2026");
        if (codec.empty())
            codec = pick(l, "Starting screen capture and the encoder\u2026",
                         "Запускаем захват экрана и\u00a0кодировщик\u2026");
        return {pick(l, "PLAYER IS CONNECTING", "ИГРОК ПОДКЛЮЧАЕТСЯ"), {codec}};
    }
    switch (snap.link) {
        case status::LinkState::Connecting:
            return {pick(l, "STARTING", "ЗАПУСК"),
                    {pick(l, "Connecting to Quovia\u2026", "Подключаемся к\u00a0Quovia\u2026")}};
        case status::LinkState::Offline:
            return {pick(l, "NO CONNECTION", "НЕТ СВЯЗИ"),
                    {pick(l, "Players can't rent this PC until the link is back.",
                          "Пока связи нет, этот ПК нельзя арендовать.")}};
        case status::LinkState::Standalone:
            return {pick(l, "WAITING FOR A PLAYER", "ЖДЁМ ИГРОКА"),
                    {pick(l, "Waiting for a launcher to connect.", "Ждём подключения лаунчера.")}};
        default:
            return {pick(l, "WAITING FOR A PLAYER", "ЖДЁМ ИГРОКА"),
                    {pick(l, "The PC is in the catalog. A session starts on its own.",
                          "Компьютер в\u00a0каталоге. Сессия начнётся сама.")}};
    }
}

}  // namespace

std::vector<std::string> half_blocks(const char* const* rows, int n) {
    std::vector<std::string> lines;
    for (int r = 0; r < n; r += 2) {
        const char* top = rows[r];
        const char* bottom = r + 1 < n ? rows[r + 1] : "";
        std::string line;
        for (size_t c = 0; c < std::string_view(top).size(); ++c) {
            const bool t = pixel(top, c);
            const bool b = pixel(bottom, c);
            line += t && b ? "\u2588" : t ? "\u2580" : b ? "\u2584" : " ";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<Line> logo_header(const status::Snapshot& snap, Lang l, int W) {
    if (W < 73) return {};
    const auto mark = half_blocks(art::kMark, art::kMarkRows);
    const auto first = half_blocks(art::kWordFirst, art::kWordRows);
    const auto slash = half_blocks(art::kWordSlash, art::kWordRows);
    const auto second = half_blocks(art::kWordSecond, art::kWordRows);
    const std::string version = version_line(snap, l);

    std::vector<Line> right(mark.size());
    if (W >= 103) {
        for (size_t i = 0; i < first.size(); ++i)
            right[2 + i] = {{first[i], Tone::Accent},
                            {" ", Tone::Normal},
                            {slash[i], Tone::Normal},
                            {" ", Tone::Normal},
                            {second[i], Tone::Accent}};
        right[7] = {{version, Tone::Dim}};
    } else {
        for (size_t i = 0; i < first.size(); ++i) {
            right[i] = {{first[i], Tone::Accent}, {" ", Tone::Normal}, {slash[i], Tone::Normal}};
            right[5 + i] = {{second[i], Tone::Accent}};
        }
        right[10] = {{version, Tone::Dim}};
    }
    std::vector<Line> lines;
    for (size_t r = 0; r < mark.size(); ++r) {
        Line line = {{mark[r], Tone::Accent}, {"   ", Tone::Normal}};
        line.insert(line.end(), right[r].begin(), right[r].end());
        lines.push_back(clip_line(line, W));
    }
    return lines;
}

std::vector<Line> compact_header(const status::Snapshot& snap, Lang l, int W) {
    const Span wordmark{"QUOVIA", Tone::Accent, true};
    const std::string version = version_line(snap, l);
    if (W < text::width(wordmark.text) + 2 + text::width(version))
        return {clip_line({wordmark}, W), {{text::clip(version, W), Tone::Dim}}};
    return {{wordmark, {"  " + version, Tone::Dim}}};
}

std::string session_timer(int64_t session_start, int64_t now) {
    const int64_t elapsed = session_start < 1 ? 0 : std::max<int64_t>(0, now - session_start);
    char text[64];
    std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, elapsed / 3600,
                  elapsed / 60 % 60, elapsed % 60);
    return text;
}

std::string hold_countdown(int64_t hold_until, int64_t now) {
    const int64_t left = std::max<int64_t>(0, hold_until - now);
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, left / 60, left % 60);
    return text;
}

std::vector<Line> state_block(const status::Snapshot& snap, Lang l, int64_t now, int W) {
    const State state = choose_state(snap, l, now);
    std::vector<Line> lines;
    lines.push_back(clip_line({{"\u258c ", Tone::Accent}, {state.title, Tone::Accent, true}}, W));
    for (const std::string& detail : state.details)
        for (const std::string& row : text::wrap(detail, W - 2))
            lines.push_back({{"  " + row, Tone::Normal}});
    return lines;
}

std::vector<Line> alert_block(const status::Snapshot& snap, Lang l, int W) {
    std::vector<Line> lines;
    for (uint8_t a = 0; a < status::kAlertCount; ++a) {
        if (!snap.alerts[a]) continue;
        const auto rows = text::wrap(alert_text(static_cast<status::Alert>(a), l, snap), W - 4);
        if (rows.empty()) continue;
        lines.push_back({{" ! ", Tone::Inverse, true}, {" " + rows[0], Tone::Normal}});
        for (size_t i = 1; i < rows.size(); ++i) lines.push_back({{"    " + rows[i], Tone::Normal}});
    }
    return lines;
}

}  // namespace qv::tui::detail

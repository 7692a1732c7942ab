// Every text the status screen says, in both languages, byte for byte as the owner reads it:
// taken from where the screen shows it (the texts, the blocks, the laid-out frame, the exit
// summary), so a changed word, a lost no-break space or a text in the wrong place all show.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tui/blocks.h"
#include "tui/layout.h"
#include "tui/painter.h"
#include "tui/texts.h"

namespace qv::tui {
namespace {

using status::Alert;
using status::EventKind;
using status::Snapshot;

constexpr int64_t kNow = 1'700'000'000;
constexpr int kWide = 200;  // no text wraps
constexpr const char* kEventTime = "12:34";

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::vector<Line> frame(const Snapshot& s, Lang l) { return layout(s, View{kWide, 80, l, kNow}).lines; }

std::string text_of(const Line& line) {
    std::string out;
    for (const Span& span : line) out += span.text;
    return out;
}

// A labelled row is the margin, the padded label and (after the Link row's dot) the value.
struct Row {
    std::string label, value;
};
Row row_holding(const std::vector<Line>& lines, const std::string& value_part) {
    for (const Line& line : lines)
        if (line.size() >= 3 && line.back().text.find(value_part) != std::string::npos)
            return {trimmed(line[1].text), line.back().text};
    return {"(no row holding " + value_part + ")", ""};
}

Snapshot with_info_rows() {
    Snapshot s;
    s.link = status::LinkState::Offline;
    s.gpu = "RTX 4070";
    return s;
}

std::string label_of_row(Lang l, const std::string& value_part) {
    return row_holding(frame(with_info_rows(), l), value_part).label;
}

Snapshot with_event(EventKind kind) {
    Snapshot s;
    status::Event e;
    e.time = kEventTime;
    e.kind = kind;
    s.events.push_back(e);
    return s;
}

// The line above the first event line.
std::string recent_label(Lang l) {
    const std::vector<Line> lines = frame(with_event(EventKind::AgentStarted), l);
    for (size_t i = 1; i < lines.size(); ++i)
        if (text_of(lines[i]).find(std::string(kEventTime) + "  ") != std::string::npos)
            return text_of(lines[i - 1]).substr(1);
    return "(no event line)";
}

std::string log_label_shown(Lang l) {
    Snapshot s;
    s.log_path = "/home/owner/.local/state/quovia/agent.log";
    for (const Line& line : frame(s, l))
        if (line.size() == 3 && line[2].text == s.log_path) return trimmed(line[1].text);
    return "(no log line)";
}

std::string key_hint_shown(Lang l) {
    const std::vector<Line> lines = frame(Snapshot{}, l);
    return lines.empty() ? "" : text_of(lines.back()).substr(1);
}

// The state block: its title without the bar, or detail line i without its indent.
std::string state_text(const Snapshot& s, Lang l, int line) {
    const std::vector<Line> lines = detail::state_block(s, l, kNow, kWide);
    if (line >= int(lines.size())) return "(no line " + std::to_string(line) + ")";
    if (line == 0) return lines[0].size() == 2 ? lines[0][1].text : "(title of another shape)";
    return text_of(lines[size_t(line)]).substr(2);
}

Snapshot stopping(status::SessionState session) {
    Snapshot s;
    s.stopping = true;
    s.session = session;
    return s;
}

Snapshot session(status::SessionState state) {
    Snapshot s;
    s.session = state;
    s.session_start = kNow - 65;
    return s;
}

Snapshot joined() {
    Snapshot s = session(status::SessionState::Connecting);
    s.launcher_joined = true;
    return s;
}

Snapshot linked(status::LinkState link, int64_t since = 0) {
    Snapshot s;
    s.link = link;
    s.link_since = since;
    return s;
}

std::string summary_line(const Snapshot& s, Lang l, size_t line) {
    const std::string text = exit_summary(s, l);
    size_t start = 0;
    for (size_t i = 0; i < line && start != std::string::npos; ++i) {
        start = text.find('\n', start);
        if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos || start >= text.size()) return "(no line)";
    return text.substr(start, text.find('\n', start) - start);
}

std::string event(EventKind kind, int64_t value = 0, Alert alert = Alert::NvidiaDriver, Lang l = Lang::En) {
    status::Event e;
    e.kind = kind;
    e.value = value;
    e.alert = uint8_t(alert);
    return event_text(e, l, 47998);
}

using Make = std::function<std::string(Lang)>;

Make title(Alert a) {
    return [a](Lang l) { return alert_title(a, l, 47998); };
}
Make full_text(Alert a) {
    return [a](Lang l) { return alert_text(a, l, 47998); };
}
Make full_text_in(Alert a, Snapshot s) {
    return [a, s](Lang l) { return alert_text(a, l, s); };
}
Make event_of(EventKind kind, int64_t value = 0, Alert alert = Alert::NvidiaDriver) {
    return [=](Lang l) { return event(kind, value, alert, l); };
}
Make state_of(Snapshot s, int line) {
    return [s, line](Lang l) { return state_text(s, l, line); };
}
Make link_of(Snapshot s) {
    return [s](Lang l) { return detail::link_value(s, l, kNow); };
}
Make network_of(Snapshot s) {
    return [s](Lang l) { return detail::network_line(s, l); };
}
Make codec_of(Snapshot s) {
    return [s](Lang l) { return detail::codec_line(s, l); };
}

template <typename Set>
Snapshot with(Set set) {
    Snapshot s;
    set(s);
    return s;
}

TEST(ScreenTexts, EveryTextInBothLanguages) {
    const std::string nvidia(kNvidiaDriverAddress);
    Snapshot one_alert;
    one_alert.alerts[uint8_t(Alert::TokenRejected)] = true;

    struct Case {
        const char* state;
        Make text;
        std::string en, ru;
    };
    const Case kCases[] = {
        // Alert titles (events list, plain output).
        {"title NvidiaDriver", title(Alert::NvidiaDriver), "NVIDIA driver not found",
         "Не найден драйвер NVIDIA"},
        {"title Capture", title(Alert::Capture), "Screen capture failed", "Не удалось захватить экран"},
        {"title Encoder", title(Alert::Encoder), "The encoder didn't start", "Кодировщик не\u00a0запустился"},
        {"title PortBusy 47998", title(Alert::PortBusy), "Port 47998 is busy", "Порт 47998 занят"},
        {"title TokenRejected", title(Alert::TokenRejected), "Token rejected", "Токен не\u00a0принят"},
        {"title SecondAgent", title(Alert::SecondAgent), "A second agent with this token",
         "Второй агент с\u00a0этим токеном"},
        {"title Uinput", title(Alert::Uinput), "No access to /dev/uinput", "Нет доступа к\u00a0/dev/uinput"},
        {"title NoTokenHash", title(Alert::NoTokenHash), "No session token hash: every launcher is refused",
         "Нет хеша токена сессии: лаунчеры не\u00a0пускаются"},
        {"title LauncherRefused", title(Alert::LauncherRefused),
         "A launcher was refused: wrong session token", "Лаунчер не\u00a0пущен: неверный токен сессии"},
        // Full alert texts (alert block, exit summary, plain output).
        {"alert NvidiaDriver", full_text(Alert::NvidiaDriver),
         "NVIDIA driver not found. Install it from " + nvidia + " and restart the agent.",
         "Не найден драйвер NVIDIA. Установите его с\u00a0" + nvidia + " и\u00a0перезапустите агент."},
        {"alert Capture", full_text(Alert::Capture),
         "Can't capture the screen. Log in to the desktop session and restart the agent.",
         "Не получается захватить экран. Войдите в\u00a0сеанс рабочего стола и\u00a0перезапустите агент."},
        {"alert Encoder", full_text(Alert::Encoder),
         "The video card couldn't start encoding. Update the GPU driver and restart the agent.",
         "Видеокарта не\u00a0запустила кодирование. Обновите драйвер и\u00a0перезапустите агент."},
        {"alert PortBusy 47998", full_text(Alert::PortBusy),
         "Port 47998 is taken by another program. Close it or change PORT_BASE in agent.env.",
         "Порт 47998 занят другой программой. Закройте её или поменяйте PORT_BASE в\u00a0agent.env."},
        {"alert TokenRejected", full_text(Alert::TokenRejected),
         "The platform rejected this PC's token. Put the agent token the platform issued for this PC into the "
         "QV_TOKEN line of agent.env.",
         "Платформа не\u00a0приняла токен этого ПК. Впишите в\u00a0строку QV_TOKEN файла agent.env токен "
         "агента, который платформа выдала для\u00a0этого ПК."},
        {"alert SecondAgent", full_text(Alert::SecondAgent),
         "A second agent runs with this token. Keep only one.",
         "С\u00a0этим токеном запущен второй агент. Оставьте только один."},
        {"alert Uinput", full_text(Alert::Uinput),
         "Players' mouse and keyboard won't work: no access to /dev/uinput. Run sudo usermod -aG input $USER "
         "and log in again.",
         "Мышь и\u00a0клавиатура игроков не\u00a0заработают: нет доступа к\u00a0/dev/uinput. Выполните sudo "
         "usermod -aG input $USER и\u00a0войдите заново."},
        {"alert NoTokenHash", full_text(Alert::NoTokenHash),
         "No launcher can connect: no session token hash is set. Put the SHA-256 of the players' session "
         "token in the TOKEN_SHA256 line of ~/.config/quovia/agent.env (or start the agent with "
         "--token-sha256) and restart the agent.",
         "Ни один лаунчер не\u00a0подключится: не\u00a0задан хеш токена сессии. Впишите SHA-256 токена "
         "сессии игроков в\u00a0строку TOKEN_SHA256 файла ~/.config/quovia/agent.env (или запустите агент "
         "с\u00a0--token-sha256) и\u00a0перезапустите агент."},
        {"alert NoTokenHash, 2 refused",
         full_text_in(Alert::NoTokenHash, with([](Snapshot& s) { s.launchers_refused = 2; })),
         "No launcher can connect: no session token hash is set. Put the SHA-256 of the players' session "
         "token in the TOKEN_SHA256 line of ~/.config/quovia/agent.env (or start the agent with "
         "--token-sha256) and restart the agent. Refused so far: 2.",
         "Ни один лаунчер не\u00a0подключится: не\u00a0задан хеш токена сессии. Впишите SHA-256 токена "
         "сессии игроков в\u00a0строку TOKEN_SHA256 файла ~/.config/quovia/agent.env (или запустите агент "
         "с\u00a0--token-sha256) и\u00a0перезапустите агент. Отказов: 2."},
        {"alert LauncherRefused, standalone, 3 refused",
         full_text_in(Alert::LauncherRefused, with([](Snapshot& s) {
                          s.link = status::LinkState::Standalone;
                          s.launchers_refused = 3;
                      })),
         "A launcher was refused: wrong session token (3 so far). If it was your player's, TOKEN_SHA256 in "
         "~/.config/quovia/agent.env (or --token-sha256) must be the SHA-256 of the token that launcher "
         "uses.",
         "Лаунчер не\u00a0пущен: неверный токен сессии (отказов: 3). Если это был ваш игрок, "
         "в\u00a0TOKEN_SHA256 файла ~/.config/quovia/agent.env (или в\u00a0--token-sha256) должен стоять "
         "SHA-256 токена его лаунчера."},
        {"alert LauncherRefused, rented, 1 refused",
         full_text_in(Alert::LauncherRefused, with([](Snapshot& s) {
                          s.link = status::LinkState::Connected;
                          s.launchers_refused = 1;
                      })),
         "A launcher was refused: wrong session token (1 so far). The platform gives the renting player the "
         "session's token; a launcher with another one is not let in.",
         "Лаунчер не\u00a0пущен: неверный токен сессии (отказов: 1). Платформа выдаёт арендатору токен "
         "сессии; лаунчер с\u00a0другим токеном не\u00a0пускается."},
        // Events.
        {"event AgentStarted", event_of(EventKind::AgentStarted), "Agent started", "Агент запущен"},
        {"event PlatformConnected", event_of(EventKind::PlatformConnected), "Connected to the platform",
         "Подключились к\u00a0платформе"},
        {"event PlatformLost", event_of(EventKind::PlatformLost), "Connection lost, reconnecting",
         "Связь пропала, переподключаемся"},
        {"event Rented", event_of(EventKind::Rented), "A player rented this PC", "Игрок арендовал этот ПК"},
        {"event PlayerConnected", event_of(EventKind::PlayerConnected), "The player connected",
         "Игрок подключился"},
        {"event SessionEnded after 125 s", event_of(EventKind::SessionEnded, 125),
         "Session ended after 2 min", "Сессия завершена, шла 2\u00a0мин"},
        {"event SessionFailed", event_of(EventKind::SessionFailed),
         "The session couldn't start, details in the log",
         "Сессия не\u00a0запустилась, подробности в\u00a0логе"},
        {"event PlayerDropped, 45 s held", event_of(EventKind::PlayerDropped, 45),
         "The player dropped, holding the session for 45 s", "Игрок отключился, держим сессию 45\u00a0с"},
        {"event PlayerBack", event_of(EventKind::PlayerBack), "The player is back", "Игрок вернулся"},
        {"event AlertRaised Encoder", event_of(EventKind::AlertRaised, 0, Alert::Encoder),
         "The encoder didn't start", "Кодировщик не\u00a0запустился"},
        // The uinput alert's event names the fault its alert text names.
        {"event AlertRaised Uinput, no access", event_of(EventKind::AlertRaised, 0, Alert::Uinput),
         "No access to /dev/uinput", "Нет доступа к\u00a0/dev/uinput"},
        {"event AlertRaised Uinput, missing",
         event_of(EventKind::AlertRaised, status::kUinputMissingEvent, Alert::Uinput),
         "/dev/uinput is missing", "Нет устройства /dev/uinput"},
        // Durations.
        {"45 seconds", [](Lang l) { return duration_words(45, l); }, "45 s", "45\u00a0с"},
        {"125 seconds", [](Lang l) { return duration_words(125, l); }, "2 min", "2\u00a0мин"},
        {"7500 seconds", [](Lang l) { return duration_words(7500, l); }, "2 h 05 min",
         "2\u00a0ч 05\u00a0мин"},
        // Shared value texts.
        {"version line, nothing known", [](Lang l) { return detail::version_line(Snapshot{}, l); }, "Agent",
         "Агент"},
        {"link Connecting", link_of(linked(status::LinkState::Connecting)), "Connecting\u2026",
         "Подключаемся\u2026"},
        {"link Connected", link_of(linked(status::LinkState::Connected)), "Connected \u00b7 WebSocket",
         "На\u00a0связи \u00b7 WebSocket"},
        {"link Offline", link_of(linked(status::LinkState::Offline)), "No connection, reconnecting",
         "Нет связи, переподключаемся"},
        {"link Offline for 3661 s", link_of(linked(status::LinkState::Offline, kNow - 3661)),
         "No connection, reconnecting (1 h 01 min)", "Нет связи, переподключаемся (1\u00a0ч 01\u00a0мин)"},
        {"link Standalone", link_of(linked(status::LinkState::Standalone)), "Standalone, no platform",
         "Автономно, без\u00a0платформы"},
        {"route Direct", network_of(with([](Snapshot& s) { s.route = status::Route::Direct; })), "Direct",
         "Напрямую"},
        {"ping 23.4 ms", network_of(with([](Snapshot& s) { s.latency_ms = 23.4; })), "ping 23 ms",
         "пинг 23 мс"},
        {"loss 0.5 %", network_of(with([](Snapshot& s) { s.loss_pct = 0.5; })), "loss 0.5%",
         "потери 0,5\u00a0%"},
        {"resolution", codec_of(with([](Snapshot& s) { s.width = 1920, s.height = 1080; })), "1920\u00d71080",
         "1920\u00d71080"},
        {"frame rate", codec_of(with([](Snapshot& s) { s.fps = 60; })), "60 fps", "60 FPS"},
        {"bitrate", codec_of(with([](Snapshot& s) { s.bitrate_mbps = 14.8; })), "14.8 Mbit/s", "14,8 Мбит/с"},
        // The frame's labels and the footer.
        {"label of the Link row",
         [](Lang l) { return label_of_row(l, detail::link_value(with_info_rows(), l, kNow)); }, "Link",
         "Связь"},
        {"label of the This PC row", [](Lang l) { return label_of_row(l, "RTX 4070"); }, "This PC",
         "Этот ПК"},
        {"the events' heading", recent_label, "Recent", "События"},
        {"the log path's label", log_label_shown, "Full log:", "Полный лог:"},
        {"the key hint", key_hint_shown, "Ctrl+C stops the agent \u00b7 --verbose shows the full log here",
         "Ctrl+C \u2014 остановить \u00b7 --verbose \u2014 весь лог в\u00a0этом окне"},
        // The state block.
        {"stopping with a player: title", state_of(stopping(status::SessionState::Connected), 0),
         "STOPPING\u2026", "ОСТАНАВЛИВАЕМСЯ\u2026"},
        {"stopping with a player: detail", state_of(stopping(status::SessionState::Connected), 1),
         "The session ends and the PC leaves the catalog.", "Сессия завершится, ПК уйдёт из\u00a0каталога."},
        {"stopping without a player: detail", state_of(stopping(status::SessionState::Idle), 1),
         "The PC leaves the catalog.", "ПК уйдёт из\u00a0каталога."},
        {"player connected 65 s ago: title", state_of(session(status::SessionState::Connected), 0),
         "PLAYER CONNECTED \u00b7 00:01:05", "ИГРОК ПОДКЛЮЧЁН \u00b7 00:01:05"},
        {"player connecting: title", state_of(session(status::SessionState::Connecting), 0),
         "PLAYER IS CONNECTING", "ИГРОК ПОДКЛЮЧАЕТСЯ"},
        {"player connecting, launcher not there yet: detail",
         state_of(session(status::SessionState::Connecting), 1),
         "Waiting for the player's launcher to connect\u2026",
         "Ждём, когда подключится лаунчер игрока\u2026"},
        {"player connecting, launcher joined, no codec yet: detail", state_of(joined(), 1),
         "Starting screen capture and the encoder\u2026", "Запускаем захват экрана и\u00a0кодировщик\u2026"},
        {"link connecting: title", state_of(linked(status::LinkState::Connecting), 0), "STARTING", "ЗАПУСК"},
        {"link connecting: detail", state_of(linked(status::LinkState::Connecting), 1),
         "Connecting to Quovia\u2026", "Подключаемся к\u00a0Quovia\u2026"},
        {"link offline: title", state_of(linked(status::LinkState::Offline), 0), "NO CONNECTION",
         "НЕТ СВЯЗИ"},
        {"link offline: detail", state_of(linked(status::LinkState::Offline), 1),
         "Players can't rent this PC until the link is back.", "Пока связи нет, этот ПК нельзя арендовать."},
        {"standalone: title", state_of(linked(status::LinkState::Standalone), 0), "WAITING FOR A PLAYER",
         "ЖДЁМ ИГРОКА"},
        {"standalone: detail", state_of(linked(status::LinkState::Standalone), 1),
         "Waiting for a launcher to connect.", "Ждём подключения лаунчера."},
        {"in the catalog: title", state_of(linked(status::LinkState::Connected), 0), "WAITING FOR A PLAYER",
         "ЖДЁМ ИГРОКА"},
        {"in the catalog: detail", state_of(linked(status::LinkState::Connected), 1),
         "The PC is in the catalog. A session starts on its own.",
         "Компьютер в\u00a0каталоге. Сессия начнётся сама."},
        // The exit summary.
        {"exit summary: first line", [](Lang l) { return summary_line(Snapshot{}, l, 0); },
         "Quovia agent stopped.", "Агент Quovia остановлен."},
        {"exit summary with an alert: its heading",
         [one_alert](Lang l) { return summary_line(one_alert, l, 1); },
         "Needs your attention:", "Нужно ваше внимание:"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.text(Lang::En), c.en) << c.state << ", English";
        EXPECT_EQ(c.text(Lang::Ru), c.ru) << c.state << ", Russian";
    }
}

}  // namespace
}  // namespace qv::tui

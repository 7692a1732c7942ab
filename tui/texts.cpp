#include "tui/texts.h"

#include <cinttypes>
#include <cstdio>

#include "tui/text.h"

namespace qv::tui {

using text::one_decimal;

namespace {

constexpr const char* kSeparator = " \u00b7 ";

std::string number(int64_t n) { return std::to_string(n); }

void join(std::string& out, const std::string& part) {
    if (part.empty()) return;
    if (!out.empty()) out += kSeparator;
    out += part;
}

// "(3 so far)": no plural forms to choose in either language.
std::string refusal_count(uint32_t count, Lang l) {
    if (count == 0) return {};
    return pick(l, " (", " (отказов: ") + number(count) + pick(l, " so far)", ")");
}

std::string no_token_hash_text(Lang l, uint32_t refused) {
    std::string text =
        pick(l,
             "No launcher can connect: no session token hash is set. Put the SHA-256 of the "
             "players' session token in the TOKEN_SHA256 line of ~/.config/quovia/agent.env (or "
             "start the agent with --token-sha256) and restart the agent.",
             "Ни один лаунчер не\u00a0подключится: не\u00a0задан хеш токена сессии. Впишите "
             "SHA-256 токена сессии игроков в\u00a0строку TOKEN_SHA256 файла "
             "~/.config/quovia/agent.env (или запустите агент с\u00a0--token-sha256) "
             "и\u00a0перезапустите агент.");
    if (refused > 0) text += pick(l, " Refused so far: ", " Отказов: ") + number(refused) + ".";
    return text;
}

std::string launcher_refused_text(Lang l, bool standalone, uint32_t refused) {
    std::string text = pick(l, "A launcher was refused: wrong session token",
                            "Лаунчер не\u00a0пущен: неверный токен сессии") +
                       refusal_count(refused, l) + ". ";
    if (standalone)
        return text +
               pick(l,
                    "If it was your player's, TOKEN_SHA256 in ~/.config/quovia/agent.env (or "
                    "--token-sha256) must be the SHA-256 of the token that launcher uses.",
                    "Если это был ваш игрок, в\u00a0TOKEN_SHA256 файла ~/.config/quovia/agent.env (или "
                    "в\u00a0--token-sha256) должен стоять SHA-256 токена его лаунчера.");
    return text +
           pick(l,
                "The platform gives the renting player the session's token; a launcher with another one "
                "is not let in.",
                "Платформа выдаёт арендатору токен сессии; лаунчер с\u00a0другим токеном не\u00a0пускается.");
}

}  // namespace

std::string alert_title(status::Alert a, Lang l, uint16_t port) {
    switch (a) {
        case status::Alert::NvidiaDriver:
            return pick(l, "NVIDIA driver not found", "Не найден драйвер NVIDIA");
        case status::Alert::Capture:
            return pick(l, "Screen capture failed", "Не удалось захватить экран");
        case status::Alert::Encoder:
            return pick(l, "The encoder didn't start", "Кодировщик не\u00a0запустился");
        case status::Alert::PortBusy:
            return pick(l, "Port ", "Порт ") + number(port) + pick(l, " is busy", " занят");
        case status::Alert::TokenRejected:
            return pick(l, "Token rejected", "Токен не\u00a0принят");
        case status::Alert::SecondAgent:
            return pick(l, "A second agent with this token", "Второй агент с\u00a0этим токеном");
        case status::Alert::Uinput:
            return pick(l, "No access to /dev/uinput", "Нет доступа к\u00a0/dev/uinput");
        case status::Alert::NoTokenHash:
            return pick(l, "No session token hash: every launcher is refused",
                        "Нет хеша токена сессии: лаунчеры не\u00a0пускаются");
        case status::Alert::LauncherRefused:
            return pick(l, "A launcher was refused: wrong session token",
                        "Лаунчер не\u00a0пущен: неверный токен сессии");
    }
    return {};
}

std::string alert_text(status::Alert a, Lang l, uint16_t port) {
    const std::string address(kNvidiaDriverAddress);
    switch (a) {
        case status::Alert::NvidiaDriver:
            return pick(l, "NVIDIA driver not found. Install it from ",
                        "Не найден драйвер NVIDIA. Установите его с\u00a0") +
                   address + pick(l, " and restart the agent.", " и\u00a0перезапустите агент.");
        case status::Alert::Capture:
            return pick(l, "Can't capture the screen. Log in to the desktop session and restart the agent.",
                        "Не получается захватить экран. Войдите в\u00a0сеанс рабочего стола "
                        "и\u00a0перезапустите агент.");
        case status::Alert::Encoder:
            return pick(
                l, "The video card couldn't start encoding. Update the GPU driver and restart the agent.",
                "Видеокарта не\u00a0запустила кодирование. Обновите драйвер и\u00a0перезапустите агент.");
        case status::Alert::PortBusy:
            return pick(l, "Port ", "Порт ") + number(port) +
                   pick(l, " is taken by another program. Close it or change PORT_BASE in agent.env.",
                        " занят другой программой. Закройте её или поменяйте PORT_BASE в\u00a0agent.env.");
        case status::Alert::TokenRejected:
            return pick(l,
                        "The platform rejected this PC's token. Put the agent token the platform issued for "
                        "this PC into the QV_TOKEN line of agent.env.",
                        "Платформа не\u00a0приняла токен этого ПК. Впишите в\u00a0строку QV_TOKEN файла "
                        "agent.env токен агента, который платформа выдала для\u00a0этого ПК.");
        case status::Alert::SecondAgent:
            return pick(l, "A second agent runs with this token. Keep only one.",
                        "С\u00a0этим токеном запущен второй агент. Оставьте только один.");
        case status::Alert::Uinput:
            return pick(l,
                        "Players' mouse and keyboard won't work: no access to /dev/uinput. Run sudo usermod "
                        "-aG input $USER and log in again.",
                        "Мышь и\u00a0клавиатура игроков не\u00a0заработают: нет доступа к\u00a0/dev/uinput. "
                        "Выполните sudo usermod -aG input $USER и\u00a0войдите заново.");
        case status::Alert::NoTokenHash:
            return no_token_hash_text(l, 0);
        case status::Alert::LauncherRefused:
            return launcher_refused_text(l, true, 0);
    }
    return {};
}

std::string alert_text(status::Alert a, Lang l, const status::Snapshot& snap) {
    if (a == status::Alert::Uinput && snap.uinput_missing && snap.uinput_module_packaged)
        return pick(
            l,
            "Players' mouse and keyboard won't work: /dev/uinput is missing, the uinput module is not "
            "loaded. Run sudo modprobe uinput (the package loads it at every boot).",
            "Мышь и\u00a0клавиатура игроков не\u00a0заработают: нет /dev/uinput, модуль uinput "
            "не\u00a0загружен. Выполните sudo modprobe uinput (пакет загружает его при каждом "
            "запуске системы).");
    if (a == status::Alert::Uinput && snap.uinput_missing)
        return pick(
            l,
            "Players' mouse and keyboard won't work: /dev/uinput is missing, the uinput module is not "
            "loaded. Run sudo modprobe uinput, and put uinput in /etc/modules-load.d/uinput.conf to have "
            "it at every boot.",
            "Мышь и\u00a0клавиатура игроков не\u00a0заработают: нет /dev/uinput, модуль uinput "
            "не\u00a0загружен. Выполните sudo modprobe uinput, а\u00a0чтобы он загружался при каждом "
            "запуске системы, впишите uinput в\u00a0/etc/modules-load.d/uinput.conf.");
    if (a == status::Alert::NoTokenHash) return no_token_hash_text(l, snap.launchers_refused);
    if (a == status::Alert::LauncherRefused)
        return launcher_refused_text(l, snap.link == status::LinkState::Standalone, snap.launchers_refused);
    return alert_text(a, l, snap.alert_port);
}

std::string event_text(const status::Event& e, Lang l, uint16_t port) {
    switch (e.kind) {
        case status::EventKind::AgentStarted:
            return pick(l, "Agent started", "Агент запущен");
        case status::EventKind::PlatformConnected:
            return pick(l, "Connected to the platform", "Подключились к\u00a0платформе");
        case status::EventKind::PlatformLost:
            return pick(l, "Connection lost, reconnecting", "Связь пропала, переподключаемся");
        case status::EventKind::Rented:
            return pick(l, "A player rented this PC", "Игрок арендовал этот ПК");
        case status::EventKind::PlayerConnected:
            return pick(l, "The player connected", "Игрок подключился");
        case status::EventKind::SessionEnded:
            return pick(l, "Session ended after ", "Сессия завершена, шла ") + duration_words(e.value, l);
        case status::EventKind::SessionFailed:
            return pick(l, "The session couldn't start, details in the log",
                        "Сессия не\u00a0запустилась, подробности в\u00a0логе");
        case status::EventKind::PlayerDropped:
            return pick(l, "The player dropped, holding the session for ",
                        "Игрок отключился, держим сессию ") +
                   duration_words(e.value, l);
        case status::EventKind::PlayerBack:
            return pick(l, "The player is back", "Игрок вернулся");
        case status::EventKind::AlertRaised:
            if (e.alert == uint8_t(status::Alert::Uinput) && e.value == status::kUinputMissingEvent)
                return pick(l, "/dev/uinput is missing", "Нет устройства /dev/uinput");
            return alert_title(static_cast<status::Alert>(e.alert), l, port);
    }
    return {};
}

std::string duration_words(int64_t seconds, Lang l) {
    const int64_t s = seconds < 0 ? 0 : seconds;
    if (s < 60) return number(s) + pick(l, " s", "\u00a0с");
    const int64_t m = s / 60;
    if (s < 3600) return number(m) + pick(l, " min", "\u00a0мин");
    char mm[8];
    std::snprintf(mm, sizeof mm, "%02" PRId64, m % 60);
    return number(m / 60) + pick(l, " h ", "\u00a0ч ") + mm + pick(l, " min", "\u00a0мин");
}

namespace detail {

std::string version_line(const status::Snapshot& snap, Lang l) {
    std::string line = pick(l, "Agent", "Агент");
    if (!snap.version.empty()) {
        line += ' ';
        line += text::sanitize(snap.version);
    }
    if (!snap.hostname.empty()) {
        line += kSeparator;
        line += text::sanitize(snap.hostname);
    }
    return line;
}

std::string link_value(const status::Snapshot& snap, Lang l, int64_t now) {
    switch (snap.link) {
        case status::LinkState::Connecting:
            return pick(l, "Connecting\u2026", "Подключаемся\u2026");
        case status::LinkState::Connected:
            // The platform link is always the connector's WebSocket.
            return pick(l, "Connected", "На\u00a0связи") + std::string(kSeparator) + "WebSocket";
        case status::LinkState::Offline: {
            std::string value = pick(l, "No connection, reconnecting", "Нет связи, переподключаемся");
            // A blip under a minute is not worth a number.
            if (snap.link_since > 0 && now - snap.link_since > 59)
                value += " (" + duration_words(now - snap.link_since, l) + ")";
            return value;
        }
        case status::LinkState::Standalone:
            return pick(l, "Standalone, no platform", "Автономно, без\u00a0платформы");
    }
    return {};
}

std::string network_line(const status::Snapshot& snap, Lang l) {
    std::string line;
    if (snap.route == status::Route::Direct) join(line, pick(l, "Direct", "Напрямую"));
    if (snap.latency_ms >= 0) {
        // The figure comes from the launcher: an absurd one must not overflow the conversion.
        const double rounded = snap.latency_ms < 1e12 ? snap.latency_ms + 0.5 : 1e12;
        const auto ms = static_cast<int64_t>(rounded);
        join(line, pick(l, "ping ", "пинг ") + number(ms) + pick(l, " ms", " мс"));
    }
    if (snap.loss_pct >= 0)
        join(line, pick(l, "loss ", "потери ") + one_decimal(snap.loss_pct, l) + pick(l, "%", "\u00a0%"));
    return line;
}

std::string codec_line(const status::Snapshot& snap, Lang l) {
    std::string line;
    if (snap.width != 0 && snap.height != 0) join(line, number(snap.width) + "\u00d7" + number(snap.height));
    if (snap.fps != 0) join(line, number(snap.fps) + pick(l, " fps", " FPS"));
    if (!snap.codec.empty()) join(line, text::sanitize(snap.codec));
    // The adaptive bitrate's own figure, the one the picture is encoded at now; else what is sent.
    if (snap.adaptive_bitrate_kbps > 0 && snap.picture_needs_kbps > snap.adaptive_bitrate_kbps)
        join(line, one_decimal(snap.adaptive_bitrate_kbps / 1000.0, l) +
                       pick(l, " Mbit/s (auto, link short: ", " Мбит/с (авто, канал узок: нужно ") +
                       one_decimal(snap.picture_needs_kbps / 1000.0, l) + pick(l, " needed)", ")"));
    else if (snap.adaptive_bitrate_kbps > 0)
        join(line, one_decimal(snap.adaptive_bitrate_kbps / 1000.0, l) + pick(l, " Mbit/s (auto)", " Мбит/с (авто)"));
    else if (snap.bitrate_mbps >= 0)
        join(line, one_decimal(snap.bitrate_mbps, l) + pick(l, " Mbit/s", " Мбит/с"));
    return line;
}

}  // namespace detail
}  // namespace qv::tui

#include "tui/texts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "tui/text.h"

namespace qv::tui {
namespace {

const std::string kNbsp = "\xC2\xA0";

TEST(Texts, DurationWords) {
    struct Case {
        int64_t seconds;
        const char* en;
        std::string ru;
    } const kCases[] = {
        {0, "0 s", "0" + kNbsp + "с"},
        {-5, "0 s", "0" + kNbsp + "с"},
        {59, "59 s", "59" + kNbsp + "с"},
        {60, "1 min", "1" + kNbsp + "мин"},
        {3599, "59 min", "59" + kNbsp + "мин"},
        {3600, "1 h 00 min", "1" + kNbsp + "ч 00" + kNbsp + "мин"},
        {3661, "1 h 01 min", "1" + kNbsp + "ч 01" + kNbsp + "мин"},
        {90000, "25 h 00 min", "25" + kNbsp + "ч 00" + kNbsp + "мин"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(duration_words(c.seconds, Lang::En), c.en) << c.seconds;
        EXPECT_EQ(duration_words(c.seconds, Lang::Ru), c.ru) << c.seconds;
    }
}

TEST(Texts, LinkValueShowsAnOutageFromOneMinute) {
    const int64_t now = 1'700'000'000;
    struct Case {
        const char* name;
        status::LinkState link;
        int64_t since;
        Lang lang;
        std::string expected;
    } const kCases[] = {
        {"59 s outage", status::LinkState::Offline, now - 59, Lang::En, "No connection, reconnecting"},
        {"60 s outage", status::LinkState::Offline, now - 60, Lang::En, "No connection, reconnecting (1 min)"},
        {"never connected", status::LinkState::Offline, 0, Lang::En, "No connection, reconnecting"},
        {"Russian outage", status::LinkState::Offline, now - 3661, Lang::Ru,
         "Нет связи, переподключаемся (1" + kNbsp + "ч 01" + kNbsp + "мин)"},
        {"connected: the connector's WebSocket", status::LinkState::Connected, now, Lang::En,
         "Connected \u00b7 WebSocket"},
        {"connected in Russian", status::LinkState::Connected, now - 3661, Lang::Ru,
         "На" + kNbsp + "связи \u00b7 WebSocket"},
        {"connecting", status::LinkState::Connecting, 0, Lang::En, "Connecting\u2026"},
        {"standalone", status::LinkState::Standalone, now, Lang::Ru, "Автономно, без" + kNbsp + "платформы"},
        {"unknown state", status::LinkState(9), now, Lang::En, ""},
    };
    for (const auto& c : kCases) {
        status::Snapshot s;
        s.link = c.link;
        s.link_since = c.since;
        EXPECT_EQ(detail::link_value(s, c.lang, now), c.expected) << c.name;
    }
}

TEST(Texts, NetworkAndCodecLines) {
    struct Case {
        const char* name;
        status::Route route;
        double latency, loss;
        uint32_t width, height, fps;
        const char* codec;
        double bitrate;
        Lang lang;
        std::string network, codec_line;
        uint32_t adaptive_kbps = 0;
        uint32_t needs_kbps = 0;
    } const kCases[] = {
        {"a running stream", status::Route::Direct, 23.4, 0.5, 1920, 1080, 60, "HEVC", 14.8, Lang::En,
         "Direct \u00b7 ping 23 ms \u00b7 loss 0.5%",
         "1920\u00d71080 \u00b7 60 fps \u00b7 HEVC \u00b7 14.8 Mbit/s"},
        {"Russian decimal comma and no-break space before %", status::Route::Direct, 9.6, 0.5, 1280, 720, 30,
         "H.264", 6.3, Lang::Ru, "Напрямую \u00b7 пинг 10 мс \u00b7 потери 0,5" + kNbsp + "%",
         "1280\u00d7720 \u00b7 30 FPS \u00b7 H.264 \u00b7 6,3 Мбит/с"},
        {"ping rounds down", status::Route::None, 0.4, -1, 0, 0, 0, "", -1, Lang::En, "ping 0 ms", ""},
        {"nothing known", status::Route::None, -1, -1, 0, 0, 0, "", -1, Lang::En, "", ""},
        {"width without height, zero bitrate", status::Route::None, -1, -1, 1920, 0, 0, "", 0, Lang::En, "",
         "0.0 Mbit/s"},
        {"codec from outside is cleaned", status::Route::None, -1, -1, 0, 0, 0, "H\x1b[2J.264", -1, Lang::En, "",
         "H[2J.264"},
        {"an absurd ping", status::Route::None, 1e300, -1, 0, 0, 0, "", -1, Lang::En, "ping 1000000000000 ms", ""},
        {"the adaptive bitrate's own figure instead of what is sent", status::Route::None, -1, -1, 1920, 1080, 60,
         "H.264", 7.9, Lang::En, "", "1920\u00d71080 \u00b7 60 fps \u00b7 H.264 \u00b7 6.2 Mbit/s (auto)", 6207},
        {"adaptive, in Russian", status::Route::None, -1, -1, 0, 0, 0, "HEVC", 7.9, Lang::Ru, "",
         "HEVC \u00b7 12,5 Мбит/с (авто)", 12480},
        {"adaptive below what the picture needs", status::Route::None, -1, -1, 1920, 1080, 60, "H.264", 1.9, Lang::En,
         "", "1920\u00d71080 \u00b7 60 fps \u00b7 H.264 \u00b7 1.9 Mbit/s (auto, link short: 5.0 needed)",
         1875, 5000},
        {"adaptive below what the picture needs, in Russian", status::Route::None, -1, -1, 0, 0, 0, "HEVC", 1.9,
         Lang::Ru, "", "HEVC \u00b7 1,9 Мбит/с (авто, канал узок: нужно 5,0)", 1875, 5000},
        {"adaptive back above what the picture needs", status::Route::None, -1, -1, 0, 0, 0, "HEVC", 7.9, Lang::En,
         "", "HEVC \u00b7 6.0 Mbit/s (auto)", 6000, 5000},
    };
    for (const auto& c : kCases) {
        status::Snapshot s;
        s.route = c.route;
        s.latency_ms = c.latency;
        s.loss_pct = c.loss;
        s.width = c.width;
        s.height = c.height;
        s.fps = c.fps;
        s.codec = c.codec;
        s.bitrate_mbps = c.bitrate;
        s.adaptive_bitrate_kbps = c.adaptive_kbps;
        s.picture_needs_kbps = c.needs_kbps;
        EXPECT_EQ(detail::network_line(s, c.lang), c.network) << c.name;
        EXPECT_EQ(detail::codec_line(s, c.lang), c.codec_line) << c.name;
    }
}

TEST(Texts, VersionLineCleansOutsideText) {
    status::Snapshot s;
    EXPECT_EQ(detail::version_line(s, Lang::En), "Agent");
    s.version = "1.4.2";
    s.hostname = "pc\x1b[31m";
    EXPECT_EQ(detail::version_line(s, Lang::En), "Agent 1.4.2 \u00b7 pc[31m");
    s.version.clear();
    EXPECT_EQ(detail::version_line(s, Lang::Ru), "Агент \u00b7 pc[31m");
}

TEST(Texts, AlertsAndEvents) {
    EXPECT_EQ(alert_title(status::Alert::PortBusy, Lang::En, 47998), "Port 47998 is busy");
    EXPECT_EQ(alert_title(status::Alert::PortBusy, Lang::Ru, 47998), "Порт 47998 занят");
    EXPECT_EQ(alert_text(status::Alert::PortBusy, Lang::En, 48001),
              "Port 48001 is taken by another program. Close it or change PORT_BASE in agent.env.");
    EXPECT_EQ(alert_text(status::Alert::Uinput, Lang::Ru, 0),
              "Мышь и" + kNbsp + "клавиатура игроков не" + kNbsp + "заработают: нет доступа к" + kNbsp +
                  "/dev/uinput. Выполните sudo usermod -aG input $USER и" + kNbsp + "войдите заново.");
    // A missing device needs the module, not a group: the Snapshot tells the two apart.
    status::Snapshot snap;
    snap.alert_port = 48001;
    EXPECT_EQ(
        alert_text(status::Alert::Uinput, Lang::En, snap),
        "Players' mouse and keyboard won't work: no access to /dev/uinput. Run sudo usermod -aG input $USER "
        "and log in again.");
    EXPECT_EQ(alert_text(status::Alert::PortBusy, Lang::En, snap),
              alert_text(status::Alert::PortBusy, Lang::En, 48001));
    snap.uinput_missing = true;
    // The fix says the package loads the module at boot only where the package's entry is there.
    snap.uinput_module_packaged = true;
    EXPECT_EQ(
        alert_text(status::Alert::Uinput, Lang::En, snap),
        "Players' mouse and keyboard won't work: /dev/uinput is missing, the uinput module is not loaded. "
        "Run sudo modprobe uinput (the package loads it at every boot).");
    EXPECT_EQ(
        alert_text(status::Alert::Uinput, Lang::Ru, snap),
        "Мышь и" + kNbsp + "клавиатура игроков не" + kNbsp + "заработают: нет /dev/uinput, модуль uinput не" +
            kNbsp +
            "загружен. Выполните sudo modprobe uinput (пакет загружает его при каждом запуске системы).");
    snap.uinput_module_packaged = false;
    EXPECT_EQ(
        alert_text(status::Alert::Uinput, Lang::En, snap),
        "Players' mouse and keyboard won't work: /dev/uinput is missing, the uinput module is not loaded. "
        "Run sudo modprobe uinput, and put uinput in /etc/modules-load.d/uinput.conf to have it at every "
        "boot.");
    EXPECT_EQ(alert_text(status::Alert::Uinput, Lang::Ru, snap),
              "Мышь и" + kNbsp + "клавиатура игроков не" + kNbsp + "заработают: нет /dev/uinput, модуль uinput не" +
                  kNbsp + "загружен. Выполните sudo modprobe uinput, а" + kNbsp +
                  "чтобы он загружался при каждом запуске системы, впишите uinput в" + kNbsp +
                  "/etc/modules-load.d/uinput.conf.");
    EXPECT_EQ(
        alert_text(status::Alert::TokenRejected, Lang::En, snap),
        "The platform rejected this PC's token. Put the agent token the platform issued for this PC into the "
        "QV_TOKEN line of agent.env.");
    EXPECT_EQ(alert_text(status::Alert::Capture, Lang::En, snap),
              "Can't capture the screen. Log in to the desktop session and restart the agent.");
    EXPECT_NE(alert_text(status::Alert::NvidiaDriver, Lang::En, 0).find(kNvidiaDriverAddress), std::string::npos);
    EXPECT_EQ(alert_title(status::Alert(status::kAlertCount), Lang::En, 0), "");
    EXPECT_EQ(alert_text(status::Alert(200), Lang::Ru, 0), "");
    // Every known alert says something in both languages.
    for (uint8_t a = 0; a < status::kAlertCount; ++a)
        for (Lang l : {Lang::En, Lang::Ru}) {
            EXPECT_FALSE(alert_title(status::Alert(a), l, 1).empty()) << int(a);
            EXPECT_FALSE(alert_text(status::Alert(a), l, 1).empty()) << int(a);
        }

    status::Event e;
    e.kind = status::EventKind::AlertRaised;
    e.alert = uint8_t(status::Alert::PortBusy);
    EXPECT_EQ(event_text(e, Lang::En, 5004), "Port 5004 is busy");  // the title, not the full text
    e.kind = status::EventKind::SessionEnded;
    e.value = 3661;
    EXPECT_EQ(event_text(e, Lang::En, 0), "Session ended after 1 h 01 min");
    EXPECT_EQ(event_text(e, Lang::Ru, 0), "Сессия завершена, шла 1" + kNbsp + "ч 01" + kNbsp + "мин");
    e.kind = status::EventKind::PlayerDropped;
    e.value = 60;
    EXPECT_EQ(event_text(e, Lang::En, 0), "The player dropped, holding the session for 1 min");
    e.kind = status::EventKind(uint8_t(status::EventKind::AlertRaised) + 1);
    EXPECT_EQ(event_text(e, Lang::En, 0), "");
    // Any value but Ru is English.
    e.kind = status::EventKind::AgentStarted;
    EXPECT_EQ(event_text(e, Lang(7), 0), "Agent started");
}

}  // namespace
}  // namespace qv::tui

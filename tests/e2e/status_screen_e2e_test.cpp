// The status screen of the real agent in a real terminal (tmux), as the PC's owner sees it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "status/board.h"
#include "tests/e2e/agent_harness.h"
#include "tests/e2e/platform_session.h"
#include "tests/e2e/terminal_harness.h"
#include "tests/support/platform_backend.h"
#include "tui/layout.h"
#include "tui/text.h"
#include "tui/texts.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using test::PlatformBackend;

constexpr const char* kAgentToken = "pc-token-screen-7a2e";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string sanitizer_findings(const std::string& text) {
    std::string findings;
    for (const auto& line : lines_of(text))
        if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos)
            findings += line + "\n";
    return findings;
}

// This machine has no /dev/uinput as a rule; the agent then raises the Uinput alert at start.
bool uinput_alert_expected() { return access("/dev/uinput", W_OK) != 0; }

void show(const char* title, const std::string& capture) {
    std::cout << "---- " << title << " ----\n" << capture << "---- end ----\n";
}

// The exit summary as the terminal keeps it, from its stopped line on: each alert and event with
// its wrapped lines joined again, and every line as it is.
struct ExitSummary {
    std::string stopped;
    bool attention = false;
    std::vector<std::string> alerts;  // joined texts
    std::vector<std::string> events;  // "HH:MM  text", joined
    std::vector<std::string> rest;    // the log's lines
    std::vector<std::string> lines;
};

bool continues(const std::string& line, size_t indent) {
    return line.size() > indent && line.find_first_not_of(' ') == indent;
}

ExitSummary parse_exit_summary(const std::vector<std::string>& all, size_t stopped_at,
                               const std::string& attention) {
    ExitSummary out;
    // Up to the first empty line: below it the terminal's own text (tmux's note on the ended pane).
    const auto end = std::find(all.begin() + long(stopped_at), all.end(), std::string());
    out.lines.assign(all.begin() + long(stopped_at), end);
    size_t i = 0;
    if (i < out.lines.size()) out.stopped = out.lines[i++];
    if (i < out.lines.size() && out.lines[i] == attention) {
        out.attention = true;
        ++i;
    }
    while (i < out.lines.size() && out.lines[i].rfind("  ! ", 0) == 0) {
        std::string text = out.lines[i++].substr(4);
        while (i < out.lines.size() && continues(out.lines[i], 4)) text += " " + out.lines[i++].substr(4);
        out.alerts.push_back(text);
    }
    const std::regex stamp(R"(  \d\d:\d\d  \S.*)");
    while (i < out.lines.size() && std::regex_match(out.lines[i], stamp)) {
        std::string text = out.lines[i++].substr(2);
        while (i < out.lines.size() && continues(out.lines[i], 9)) text += " " + out.lines[i++].substr(9);
        out.events.push_back(text);
    }
    out.rest.assign(out.lines.begin() + long(i), out.lines.end());
    return out;
}

// No line of the summary reaches the screen's margin, but a lone word wider than the room.
void expect_within_the_screens_width(const ExitSummary& summary, int cols) {
    const int W = tui::usable_width(cols);
    for (const std::string& line : summary.lines) {
        const size_t word = line.find_first_not_of(' ');
        if (word == std::string::npos || line.find(' ', word) == std::string::npos) continue;
        EXPECT_LE(text::width(line), W) << "at " << cols << " columns: " << line;
    }
}

class StatusScreenE2E : public testing::Test {
protected:
    void SetUp() override {
        const std::string missing = missing_binaries();
        if (!missing.empty()) GTEST_SKIP() << "needs the built binaries: " << missing;
        const std::string no_tmux = tmux_missing();
        if (!no_tmux.empty()) GTEST_SKIP() << no_tmux;
        ASSERT_NE(agent_.port_base(), 0) << "no port lease";
        ASSERT_TRUE(adopt_orphans());
    }
    void TearDown() override {
        if (IsSkipped()) return;
        // With the screen on, the agent's stderr (and so any sanitizer report) is in its log.
        EXPECT_EQ(sanitizer_findings(agent_.log()), "");
        EXPECT_EQ(sanitizer_findings(test::read_file(agent_.dir().file("agent.err"))), "");
        if (HasFailure())
            std::cerr << "---- agent log ----\n" << agent_.log() << "---- end of agent log ----\n";
    }
    static TerminalAgentSetup setup_for(const std::string& lang) {
        TerminalAgentSetup s;
        s.lang = lang;
        s.args = {"--capture", "synthetic", "--reconnect-grace", "0"};
        return s;
    }
    // `s` in platform mode against `backend`: up once it waits for the platform's first request.
    static TerminalAgentSetup in_platform_mode(TerminalAgentSetup s, const PlatformBackend& backend) {
        s.args.insert(s.args.end(), {"--saas-url", backend.url(), "--token", kAgentToken});
        s.ready_log_line = "SaaS mode: waiting for prepare_session...";
        return s;
    }
    TerminalAgent agent_;
};

// A backend whose first connection stays until the test acts on it; every later one is refused
// with 503, so that an outage the test starts lasts.
void start_backend_with_one_connection(PlatformBackend& backend) {
    PlatformBackend::Setup setup;
    setup.token = kAgentToken;
    setup.scenario = {{"connections", {{{"actions", {{{"wait_for", "register"}}}}}}},
                      {"default", {{"status", 503}}}};
    ASSERT_TRUE(backend.start(setup)) << backend.stderr_text();
}

struct LangTexts {
    const char* lang;
    const char* waiting;
    const char* link_row;
    const char* connected;
    const char* session_ended;
    const char* stopping;
    const char* stopped;
    const char* attention;
    const char* uinput_alert;
    const char* full_log;
    const char* leaves_catalog;
    // Platform mode.
    const char* link_up;
    const char* in_catalog;
    const char* platform_connected;
    const char* player_connecting;
    const char* awaiting_launcher;
    const char* rented;
    const char* player_connected;
    const char* link_down;
    const char* no_connection;
    const char* cannot_rent;
    const char* link_lost;
};

void PrintTo(const LangTexts& t, std::ostream* os) { *os << t.lang; }

const LangTexts kEnglish = {"en",
                            "\u258c WAITING FOR A PLAYER",
                            "Link     Standalone, no platform",
                            "PLAYER CONNECTED \u00b7 00:00:0",
                            "Session ended after ",
                            "STOPPING\u2026",
                            "Quovia agent stopped.",
                            "Needs your attention:",
                            "  ! Players' mouse and keyboard won't work: ",
                            "Full log: ",
                            "  The PC leaves the catalog.",
                            "Link     \u25cf Connected \u00b7 WebSocket",
                            "  The PC is in the catalog. A session starts on its own.",
                            "  Connected to the platform",
                            "\u258c PLAYER IS CONNECTING",
                            "  Waiting for the player's launcher to connect\u2026",
                            "  A player rented this PC",
                            "  The player connected",
                            "Link     No connection, reconnecting",
                            "\u258c NO CONNECTION",
                            "  Players can't rent this PC until the link is back.",
                            "  Connection lost, reconnecting"};
const LangTexts kRussian = {"ru",
                            "\u258c ЖДЁМ ИГРОКА",
                            "Связь    Автономно, без\u00a0платформы",
                            "ИГРОК ПОДКЛЮЧЁН \u00b7 00:00:0",
                            "Сессия завершена, шла ",
                            "ОСТАНАВЛИВАЕМСЯ\u2026",
                            "Агент Quovia остановлен.",
                            "Нужно ваше внимание:",
                            "  ! Мышь и\u00a0клавиатура игроков не\u00a0заработают",
                            "Полный лог: ",
                            "  ПК уйдёт из\u00a0каталога.",
                            "Связь    \u25cf На\u00a0связи \u00b7 WebSocket",
                            "  Компьютер в\u00a0каталоге. Сессия начнётся сама.",
                            "  Подключились к\u00a0платформе",
                            "\u258c ИГРОК ПОДКЛЮЧАЕТСЯ",
                            "  Ждём, когда подключится лаунчер игрока\u2026",
                            "  Игрок арендовал этот ПК",
                            "  Игрок подключился",
                            "Связь    Нет связи, переподключаемся",
                            "\u258c НЕТ СВЯЗИ",
                            "  Пока связи нет, этот ПК нельзя арендовать.",
                            "  Связь пропала, переподключаемся"};

class StatusScreenLanguages : public StatusScreenE2E, public testing::WithParamInterface<LangTexts> {
protected:
    // Ctrl+C: the stopping state is painted before the alternate screen is left, and nothing
    // after it. `after` gets what then stays in the terminal.
    void stop_with_ctrl_c(std::string* after) {
        const LangTexts& t = GetParam();
        TmuxTerminal& term = agent_.terminal();
        const std::string recording = agent_.dir().file("pane.bytes");
        ASSERT_TRUE(term.record_output(recording));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(term.send_keys("C-c"));
        ASSERT_EQ(agent_.wait_exit(30s), 0) << term.screen();

        ASSERT_TRUE(test::wait_until(
            [&] { return test::read_file(recording).find(t.stopped) != std::string::npos; }, 10s));
        const std::string bytes = test::read_file(recording);
        const size_t leave = bytes.find("\x1b[?1049l");
        ASSERT_NE(leave, std::string::npos);
        const size_t stopping = bytes.find(t.stopping);
        ASSERT_NE(stopping, std::string::npos);
        EXPECT_LT(stopping, leave);
        EXPECT_LT(bytes.find(t.leaves_catalog, stopping), leave);
        EXPECT_EQ(bytes.find("\x1b[1;1H", leave), std::string::npos);
        *after = term.history();
        show((std::string("terminal after Ctrl+C, ") + t.lang).c_str(), *after);
    }

    // The exit summary in what stays in the terminal: the stopped line, the active alerts, the
    // last three events (the newest of them holding `newest_events`, oldest first), the log path;
    // and nothing of the screen. Each alert and event is wrapped at its words to the terminal.
    void expect_exit_summary(const std::string& after, const std::vector<std::string>& newest_events,
                             int cols = 80) {
        const LangTexts& t = GetParam();
        const auto lines = lines_of(after);
        size_t stopped_at = lines.size();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(t.stopped, 0) == 0) stopped_at = i;
        ASSERT_LT(stopped_at, lines.size()) << after;
        const ExitSummary summary = parse_exit_summary(lines, stopped_at, t.attention);
        EXPECT_EQ(summary.attention, uinput_alert_expected()) << after;
        if (uinput_alert_expected()) {
            ASSERT_EQ(summary.alerts.size(), 1u) << after;
            const std::string& alert = summary.alerts[0];
            EXPECT_EQ(("  ! " + alert).rfind(t.uinput_alert, 0), 0u) << after;
            // A missing device asks for the module; a device without access for the group.
            const bool missing = access("/dev/uinput", F_OK) != 0;
            EXPECT_NE(alert.find(missing ? "sudo modprobe uinput" : "sudo usermod -aG input"),
                      std::string::npos)
                << alert;
        }
        ASSERT_EQ(summary.events.size(), 3u) << after;
        for (size_t i = 0; i < newest_events.size(); ++i) {
            const std::string& line = summary.events[3 - newest_events.size() + i];
            EXPECT_NE(line.find(newest_events[i]), std::string::npos) << line;
        }
        ASSERT_FALSE(summary.rest.empty()) << after;
        EXPECT_EQ(summary.rest[0], t.full_log + agent_.log_path()) << after;
        expect_within_the_screens_width(summary, cols);
        EXPECT_EQ(after.find("\u258c "), std::string::npos)
            << "a state title: the alternate screen was not left";
    }
};

TEST_P(StatusScreenLanguages, StateLinkEventsThenStopAndExitSummary) {
    const LangTexts& t = GetParam();
    ASSERT_TRUE(agent_.start(setup_for(t.lang)));
    TmuxTerminal& term = agent_.terminal();
    ASSERT_TRUE(term.wait_for_text(t.waiting, 20s)) << term.screen();
    std::string screen = term.screen();
    EXPECT_NE(screen.find(t.link_row), std::string::npos) << screen;
    if (uinput_alert_expected()) {
        EXPECT_NE(screen.find(" ! "), std::string::npos) << screen;
    }
    show((std::string("80x24 idle, ") + t.lang).c_str(), screen);

    ASSERT_TRUE(agent_.start_launcher(3));
    EXPECT_TRUE(term.wait_for_text(t.connected, 60s)) << term.screen();
    show((std::string("80x24 streaming, ") + t.lang).c_str(), term.screen());
    ASSERT_EQ(agent_.wait_launcher(90s), 0);
    ASSERT_TRUE(term.wait_for_text(t.session_ended, 30s)) << term.screen();
    ASSERT_TRUE(term.wait_for_text(t.waiting, 10s));
    show((std::string("80x24 after a session, ") + t.lang).c_str(), term.screen());

    std::string after;
    ASSERT_NO_FATAL_FAILURE(stop_with_ctrl_c(&after));
    expect_exit_summary(after, {t.session_ended});
    EXPECT_NE(agent_.log().find("quovia-agent stopped (signal=2)"), std::string::npos);
}

TEST_P(StatusScreenLanguages, PlatformLinkRentalAndOutageThenStopAndExitSummary) {
    const LangTexts& t = GetParam();
    if (std::string why = PlatformBackend::unavailable(); !why.empty()) GTEST_SKIP() << why;
    PlatformBackend backend;
    ASSERT_NO_FATAL_FAILURE(start_backend_with_one_connection(backend));
    ASSERT_TRUE(agent_.start(in_platform_mode(setup_for(t.lang), backend)));
    TmuxTerminal& term = agent_.terminal();

    // Registered: the PC is in the catalog.
    ASSERT_TRUE(term.wait_for_text(t.link_up, 30s)) << term.screen();
    std::string screen = term.screen();
    EXPECT_NE(screen.find(t.waiting), std::string::npos) << screen;
    EXPECT_NE(screen.find(t.in_catalog), std::string::npos) << screen;
    EXPECT_NE(screen.find(t.platform_connected), std::string::npos) << screen;
    ASSERT_TRUE(backend.wait_for_messages("register", 1, 30s)) << agent_.log();
    show((std::string("80x24 platform, in the catalog, ") + t.lang).c_str(), screen);

    // Rented: the PC waits for its player, who may connect once the control port listens.
    const MasterKey key;
    backend.send(prepare_session("screen-1", key, sha256_hex(agent_.token())));
    ASSERT_TRUE(term.wait_for_text(t.player_connecting, 30s)) << term.screen();
    screen = term.screen();
    EXPECT_NE(screen.find(t.awaiting_launcher), std::string::npos) << screen;
    EXPECT_NE(screen.find(t.rented), std::string::npos) << screen;
    const std::string listening =
        "TcpControlServer: listening on port " + std::to_string(agent_.port_base() + 3);
    ASSERT_TRUE(test::wait_until([&] { return agent_.log().find(listening) != std::string::npos; }, 30s));
    ASSERT_TRUE(agent_.start_launcher(3));
    ASSERT_TRUE(term.wait_for_text(t.connected, 60s)) << term.screen();
    screen = term.screen();
    EXPECT_NE(screen.find(t.rented), std::string::npos) << screen;
    EXPECT_NE(screen.find(t.player_connected), std::string::npos) << screen;
    EXPECT_NE(screen.find(t.link_up), std::string::npos) << screen;
    show((std::string("80x24 platform, a player, ") + t.lang).c_str(), screen);
    ASSERT_EQ(agent_.wait_launcher(90s), 0);
    ASSERT_TRUE(term.wait_for_text(t.session_ended, 30s)) << term.screen();
    ASSERT_TRUE(term.wait_for_text(t.in_catalog, 10s)) << term.screen();
    ASSERT_TRUE(backend.wait_for_messages("session_ended", 1, 30s));

    // The platform closes the link and refuses the agent from then on.
    backend.command({{"close", 1001}, {"reason", "going away"}});
    ASSERT_TRUE(term.wait_for_text(t.link_down, 30s)) << term.screen();
    ASSERT_TRUE(backend.wait_for([&] { return !backend.events("rejected").empty(); }, 30s));
    screen = term.screen();
    EXPECT_NE(screen.find(t.link_down), std::string::npos) << "a refused reconnect keeps the outage\n"
                                                           << screen;
    EXPECT_NE(screen.find(t.no_connection), std::string::npos) << screen;
    EXPECT_NE(screen.find(t.cannot_rent), std::string::npos) << screen;
    EXPECT_NE(screen.find(t.link_lost), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\u25cf"), std::string::npos) << "the dot of a live link\n" << screen;
    show((std::string("80x24 platform, link lost, ") + t.lang).c_str(), screen);

    std::string after;
    ASSERT_NO_FATAL_FAILURE(stop_with_ctrl_c(&after));
    expect_exit_summary(after, {t.player_connected, t.session_ended, t.link_lost});
    EXPECT_NE(agent_.log().find("[INFO ] quovia-agent stopped\n"), std::string::npos);
}

// The words of a screen, as one line: a wrapped text is found whole whatever its width.
std::string screen_words(const std::string& screen) {
    std::string words;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) {
        size_t at = 0;
        while (at < line.size()) {
            const size_t start = line.find_first_not_of(' ', at);
            if (start == std::string::npos) break;
            const size_t end = std::min(line.find(' ', start), line.size());
            const std::string word = line.substr(start, end - start);
            if (word != "!") words += (words.empty() ? "" : " ") + word;  // the alert's mark
            at = end;
        }
    }
    return words;
}

// Standalone without the session token's hash, as the shipped settings start it: the screen says
// from the start what to set and where, a launcher that tries is refused and counted there, and
// the summary left in the terminal is wrapped at its words, at 80 and at 40 columns.
TEST_P(StatusScreenLanguages, WithoutATokenHashTheScreenSaysSoAndTheSummaryWrapsToTheTerminal) {
    const LangTexts& t = GetParam();
    const tui::Lang lang = std::string(t.lang) == "ru" ? tui::Lang::Ru : tui::Lang::En;
    for (int cols : {80, 40}) {
        SCOPED_TRACE(std::to_string(cols) + " columns");
        TerminalAgent agent;
        ASSERT_NE(agent.port_base(), 0) << "no port lease";
        TerminalAgentSetup setup = setup_for(t.lang);
        setup.token_hash = false;
        setup.cols = cols;
        setup.rows = 30;  // room for both alerts, wrapped, at 40 columns
        ASSERT_TRUE(agent.start(setup));
        TmuxTerminal& term = agent.terminal();
        // What the agent's Board holds, for the texts it shows.
        status::Snapshot snap;
        snap.link = status::LinkState::Standalone;
        snap.uinput_missing = access("/dev/uinput", F_OK) != 0;
        const std::string alert = tui::alert_text(status::Alert::NoTokenHash, lang, snap);
        ASSERT_TRUE(term.wait_for_screen(
            [&](const std::string& screen) { return screen_words(screen).find(alert) != std::string::npos; },
            20s))
            << term.screen();
        std::string screen = term.screen();
        EXPECT_NE(screen.find("TOKEN_SHA256"), std::string::npos) << screen;
        EXPECT_NE(screen.find("~/.config/quovia/agent.env"), std::string::npos) << "the path whole\n"
                                                                                << screen;
        show((std::to_string(cols) + "x30 no token hash, " + t.lang).c_str(), screen);
        EXPECT_EQ(count(agent.log(),
                        "[WARN ] Standalone without a session token hash: every launcher will be refused"),
                  1);

        // A launcher with a token is refused, and the screen counts it.
        EXPECT_NE(agent.run_launcher(1, 60s), 0);
        ASSERT_TRUE(test::wait_until(
            [&] { return agent.log().find("no session_token_sha256 supplied") != std::string::npos; }, 20s));
        snap.launchers_refused = 1;
        const std::string counted = tui::alert_text(status::Alert::NoTokenHash, lang, snap);
        EXPECT_TRUE(term.wait_for_screen(
            [&](const std::string& s2) { return screen_words(s2).find(counted) != std::string::npos; }, 20s))
            << term.screen();

        ASSERT_TRUE(term.send_keys("C-c"));
        ASSERT_EQ(agent.wait_exit(30s), 0) << term.screen();
        ASSERT_TRUE(
            test::wait_until([&] { return term.history().find(t.stopped) != std::string::npos; }, 10s));
        const auto lines = lines_of(term.history());
        size_t stopped_at = 0;
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(t.stopped, 0) == 0) stopped_at = i;
        const ExitSummary summary = parse_exit_summary(lines, stopped_at, t.attention);
        show((std::string("summary at ") + std::to_string(cols) + " columns, " + t.lang).c_str(),
             term.history().substr(term.history().find(t.stopped)));
        // Every alert whole again once its lines are joined: no word was cut at the edge.
        std::vector<std::string> alerts;
        if (uinput_alert_expected()) alerts.push_back(tui::alert_text(status::Alert::Uinput, lang, snap));
        alerts.push_back(counted);
        EXPECT_TRUE(summary.attention);
        EXPECT_EQ(summary.alerts, alerts);
        ASSERT_EQ(summary.events.size(), 3u);
        const std::string title = tui::alert_title(status::Alert::NoTokenHash, lang, 0);
        EXPECT_TRUE(std::any_of(summary.events.begin(), summary.events.end(), [&](const std::string& e) {
            return e.find(title) != std::string::npos;
        })) << "the alert's own event, whole";
        if (snap.uinput_missing) {
            // Its event names the fault the alert names.
            const std::string missing =
                lang == tui::Lang::Ru ? "Нет устройства /dev/uinput" : "/dev/uinput is missing";
            EXPECT_TRUE(std::any_of(summary.events.begin(), summary.events.end(), [&](const std::string& e) {
                return e.find(missing) != std::string::npos;
            }));
        }
        ASSERT_FALSE(summary.rest.empty());
        expect_within_the_screens_width(summary, cols);
        EXPECT_EQ(sanitizer_findings(agent.log()), "");
        EXPECT_EQ(sanitizer_findings(test::read_file(agent.dir().file("agent.err"))), "");
    }
}

// Without a terminal (a service: standard output is the journal) the alert is a line of its own.
TEST_F(StatusScreenE2E, WithoutATokenHashTheJournalSaysSoFromTheStart) {
    TerminalAgentSetup setup = setup_for("en");
    setup.token_hash = false;
    ASSERT_TRUE(agent_.start_without_terminal(setup, TerminalAgent::Output::File));
    const std::string line =
        "] ! " + tui::alert_text(status::Alert::NoTokenHash, tui::Lang::En, status::Snapshot{});
    EXPECT_TRUE(test::wait_until(
        [&] { return test::read_file(agent_.stdout_path()).find(line + "\n") != std::string::npos; }, 20s))
        << test::read_file(agent_.stdout_path());
    kill(agent_.pid(), SIGTERM);
    EXPECT_EQ(agent_.wait_exit(20s), 0);
    EXPECT_EQ(count(test::read_file(agent_.stdout_path()), line), 1);
}

INSTANTIATE_TEST_SUITE_P(EnglishAndRussian, StatusScreenLanguages, testing::Values(kEnglish, kRussian),
                         [](const auto& info) { return std::string(info.param.lang); });

// Without input there is no Uinput alert on this machine, so 80x24 has room for the logo.
TerminalAgentSetup without_input() {
    TerminalAgentSetup s;
    s.args = {"--capture", "synthetic", "--no-input"};
    return s;
}

TEST_F(StatusScreenE2E, AResizeIsLaidOutAgainAtOnce) {
    ASSERT_TRUE(agent_.start(without_input()));
    TmuxTerminal& term = agent_.terminal();
    ASSERT_TRUE(term.wait_for_text("WAITING FOR A PLAYER", 20s));
    // Two bands at 80 columns: the version line at the foot of the logo.
    EXPECT_NE(lines_of(term.screen())[10].find("Agent "), std::string::npos) << term.screen();

    struct Step {
        int cols, rows;
        std::function<bool(const std::vector<std::string>&)> laid_out;
        const char* what;
    } const kSteps[] = {
        {120, 50, [](const auto& l) { return l.size() > 7 && l[7].find("Agent ") != std::string::npos; },
         "one-band logo with the version under the wordmark"},
        {60, 20, [](const auto& l) { return !l.empty() && l[0].rfind(" QUOVIA  Agent ", 0) == 0; },
         "compact header"},
        {80, 24, [](const auto& l) { return l.size() > 10 && l[10].find("Agent ") != std::string::npos; },
         "two-band logo again"},
        // 22 lines of logo, rows, state, one event and footer fill the terminal to its last row.
        {80, 22,
         [](const auto& l) {
             return l.size() >= 22 && l[10].find("Agent ") != std::string::npos &&
                    l[21].rfind(" Ctrl+C stops the agent", 0) == 0;
         },
         "a frame as tall as the terminal keeps its last line"},
    };
    for (const auto& step : kSteps) {
        ASSERT_TRUE(term.resize(step.cols, step.rows));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(
            term.wait_for_screen([&](const std::string& s) { return step.laid_out(lines_of(s)); }, 10s))
            << step.what << "\n"
            << term.screen();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << step.what;
        const auto lines = lines_of(term.screen());
        EXPECT_LE(lines.size(), size_t(step.rows));
        EXPECT_NE(term.screen().find("Ctrl+C stops the agent"), std::string::npos) << step.what;
    }
}

TEST_F(StatusScreenE2E, AHostNameWithEscapesCannotSteerTheScreen) {
    if (geteuid() != 0 || !test::program_exists("unshare"))
        GTEST_SKIP() << "needs root and unshare for a private host name";
    TerminalAgentSetup s = without_input();
    // A UTS namespace of its own, with a host name that would clear the screen, home the cursor
    // and paint red if it reached the terminal as it is.
    s.launch_prefix =
        "unshare --uts /usr/bin/python3 -c 'import os, socket, sys; socket.sethostname(sys.argv[1]); "
        "os.execv(sys.argv[2], sys.argv[2:])' \"$(printf 'pc\\033[2J\\033[H\\033[31mRED\\033[5;5H')\"";
    ASSERT_TRUE(agent_.start(s));
    TmuxTerminal& term = agent_.terminal();
    ASSERT_TRUE(term.wait_for_text("WAITING FOR A PLAYER", 20s)) << term.screen();
    const std::string screen = term.screen();
    const auto lines = lines_of(screen);
    // The name is shown as harmless text, and everything else stays where it belongs.
    EXPECT_NE(screen.find("Agent 0."), std::string::npos);
    EXPECT_NE(screen.find("pc[2J[H[31mRED[5;5H"), std::string::npos) << screen;
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[12], " Link     Standalone, no platform") << screen;
    EXPECT_NE(lines[0].find("\u2584\u2584\u2588"), std::string::npos) << "the logo still heads the screen";
    const std::string coloured = term.screen(true);
    EXPECT_EQ(coloured.find("\x1b[31m"), std::string::npos) << "red from the host name";
    EXPECT_EQ(coloured.find("38;5;1m"), std::string::npos);
    EXPECT_EQ(coloured.find("38;5;9m"), std::string::npos);
    // The text of the name itself is painted in the screen's own dim colour.
    EXPECT_NE(coloured.find("38;5;245m"), std::string::npos);
}

// Root can give one process a /proc/driver of its own.
bool private_mounts_work() {
    if (geteuid() != 0 || !test::program_exists("unshare")) return false;
    test::ChildProcess probe;
    return probe.start({"unshare", "--mount", "true"}) && probe.wait_exit(10s) == 0;
}

TEST_F(StatusScreenE2E, AGpuNameWithEscapesCannotSteerTheScreen) {
    if (!private_mounts_work()) GTEST_SKIP() << "needs root and unshare --mount for a private /proc/driver";
    if (std::string why = PlatformBackend::unavailable(); !why.empty()) GTEST_SKIP() << why;
    // The driver's model line as host detection reads it, with a clear, a cursor home, red, a
    // carriage return, backspaces and an 8-bit CSI in the name.
    const std::string driver = agent_.dir().file("driver");
    const std::string gpu_dir = driver + "/nvidia/gpus/0000:01:00.0";
    std::filesystem::create_directories(gpu_dir);
    std::ofstream(gpu_dir + "/information") << "Model: \t GeForce\x1b[2J\x1b[H\x1b[31mRED\r\b\b\xc2\x9b"
                                               "5;5HX\nIRQ: 42\n";
    PlatformBackend backend;
    ASSERT_NO_FATAL_FAILURE(start_backend_with_one_connection(backend));
    TerminalAgentSetup s = in_platform_mode(without_input(), backend);
    s.launch_prefix = "unshare --mount sh -c 'mount --bind \"$1\" /proc/driver && shift && exec \"$@\"' sh " +
                      shell_quote(driver);
    ASSERT_TRUE(agent_.start(s));
    TmuxTerminal& term = agent_.terminal();
    ASSERT_TRUE(term.wait_for_text(kEnglish.link_up, 30s)) << term.screen();
    const std::string screen = term.screen();
    show("80x24 platform, a GPU name with escapes", screen);
    const auto lines = lines_of(screen);
    // The name is shown as harmless text on its row, and everything else stays where it belongs.
    ASSERT_GE(lines.size(), 16u) << screen;
    EXPECT_NE(lines[0].find("\u2584\u2584\u2588"), std::string::npos) << "the logo still heads the screen";
    EXPECT_EQ(lines[12], std::string(" ") + kEnglish.link_up) << screen;
    EXPECT_EQ(lines[13], " This PC  GeForce[2J[H[31mRED5;5HX") << screen;
    EXPECT_EQ(lines[15], std::string(" ") + kEnglish.waiting) << screen;
    const std::string coloured = term.screen(true);
    EXPECT_EQ(coloured.find("\x1b[31m"), std::string::npos) << "red from the GPU name";
    EXPECT_EQ(coloured.find("38;5;1m"), std::string::npos);
    EXPECT_EQ(coloured.find("38;5;9m"), std::string::npos);
}

TEST_F(StatusScreenE2E, PlainModeInATerminalPrintsTheBannerAndOneLinePerEvent) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string term;
    } const kCases[] = {
        {"QV_TUI=plain", {"QV_TUI=plain"}, "xterm-256color"},
        {"TERM=dumb", {}, "dumb"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TerminalAgent agent;
        TerminalAgentSetup s = setup_for("en");
        s.env = c.env;
        s.term = c.term;
        ASSERT_TRUE(agent.start(s));
        TmuxTerminal& term = agent.terminal();
        ASSERT_TRUE(term.wait_for_text("] Agent started", 20s)) << term.screen();
        ASSERT_EQ(agent.run_launcher(2, 90s), 0);
        ASSERT_TRUE(term.wait_for_text("] Session ended after ", 30s)) << term.screen();
        ASSERT_TRUE(term.send_keys("C-c"));
        ASSERT_EQ(agent.wait_exit(30s), 0);
        const std::string out = term.history();
        if (c.term == "dumb") show("plain mode (TERM=dumb)", out);
        const auto lines = lines_of(out);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0].rfind("QUOVIA  Agent ", 0), 0u) << out;
        EXPECT_EQ(lines[1], "Full log: " + agent.log_path());
        EXPECT_EQ(lines[2], "Ctrl+C stops the agent \u00b7 --verbose shows the full log here");
        const std::regex stamp(R"(\[\d\d:\d\d\] .+)");
        EXPECT_TRUE(std::regex_match(lines[3], stamp)) << lines[3];
        EXPECT_EQ(count(out, "] Agent started\n"), 1);
        EXPECT_EQ(count(out, "] The player connected"), 1);
        EXPECT_EQ(count(out, "] Session ended after "), 1);
        if (uinput_alert_expected()) {
            EXPECT_EQ(count(out, "] ! Players' mouse and keyboard won't work"), 1);
        }
        EXPECT_EQ(count(out, "Quovia agent stopped.\n"), 1);
        EXPECT_EQ(sanitizer_findings(agent.log()), "");
    }
}

TEST_F(StatusScreenE2E, StdoutIntoAFileGivesPlainLines) {
    ASSERT_TRUE(agent_.start_without_terminal(setup_for("en"), TerminalAgent::Output::File));
    ASSERT_EQ(agent_.run_launcher(2, 90s), 0);
    ASSERT_TRUE(test::wait_until(
        [&] {
            return test::read_file(agent_.stdout_path()).find("] Session ended after ") != std::string::npos;
        },
        30s));
    kill(agent_.pid(), SIGTERM);
    EXPECT_EQ(agent_.wait_exit(20s), 0);
    const std::string out = test::read_file(agent_.stdout_path());
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no escape sequence into a file";
    EXPECT_EQ(out.rfind("QUOVIA  Agent ", 0), 0u) << out;
    EXPECT_EQ(count(out, "] The player connected \u00b7 640\u00d7360 \u00b7 30 fps"), 1) << out;
    EXPECT_EQ(out.substr(out.size() - 22), "Quovia agent stopped.\n");
}

TEST_F(StatusScreenE2E, AClosedPipeOnStdoutDoesNotStopTheAgent) {
    ASSERT_TRUE(agent_.start_without_terminal(setup_for("en"), TerminalAgent::Output::ClosedPipe));
    // Every event line now meets EPIPE.
    ASSERT_EQ(agent_.run_launcher(2, 90s), 0);
    ASSERT_TRUE(test::wait_until(
        [&] { return agent_.log().find("Listening for next launcher...") != std::string::npos; }, 30s));
    EXPECT_TRUE(agent_.alive());
    kill(agent_.pid(), SIGTERM);
    EXPECT_EQ(agent_.wait_exit(20s), 0);
    EXPECT_NE(agent_.log().find("quovia-agent stopped (signal=15)"), std::string::npos);
}

// From the signal to the end of the agent's process, on the monotonic clock.
std::chrono::milliseconds time_to_exit_after_sigterm(TerminalAgent& agent) {
    const auto sent = std::chrono::steady_clock::now();
    kill(agent.pid(), SIGTERM);
    test::wait_until([&] { return !agent.alive(); }, 20s, 5ms);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::cout << "the agent exited " << took.count() << " ms after SIGTERM\n";
    return took;
}

TEST_F(StatusScreenE2E, SigtermEndsTheAgentWithinASecondWhileTheTerminalIsStopped) {
    ASSERT_TRUE(agent_.start(setup_for("en")));
    TmuxTerminal& term = agent_.terminal();
    ASSERT_TRUE(term.wait_for_text("WAITING FOR A PLAYER", 20s));
    ASSERT_TRUE(term.send_keys("C-s"));  // XOFF: the pane's output stops, writes to it block
    std::this_thread::sleep_for(1500ms);  // repaints tried meanwhile: each one is given up
    ASSERT_TRUE(agent_.alive());
    const auto took = time_to_exit_after_sigterm(agent_);
    EXPECT_LT(took, 1000ms) << "the agent waited for its stopped terminal";
    EXPECT_EQ(agent_.wait_exit(10s), 0);
    EXPECT_NE(agent_.log().find("quovia-agent stopped (signal=15)"), std::string::npos);
    term.send_keys("C-q");
}

TEST_F(StatusScreenE2E, SigtermEndsTheAgentWithinASecondWhileItsPipeIsFull) {
    ASSERT_TRUE(agent_.start_without_terminal(setup_for("en"), TerminalAgent::Output::FullPipe));
    // A session adds event lines, every one of them to a pipe with no room.
    ASSERT_EQ(agent_.run_launcher(1, 90s), 0);
    ASSERT_TRUE(test::wait_until(
        [&] { return agent_.log().find("Listening for next launcher...") != std::string::npos; }, 30s));
    ASSERT_TRUE(agent_.alive());
    const auto took = time_to_exit_after_sigterm(agent_);
    EXPECT_LT(took, 1000ms) << "the agent waited for the full pipe";
    EXPECT_EQ(agent_.wait_exit(10s), 0);
}

TEST_F(StatusScreenE2E, WithStdoutClosedTheLogHoldsOnlyLogLines) {
    ASSERT_TRUE(agent_.start_without_terminal(setup_for("en"), TerminalAgent::Output::Closed));
    ASSERT_EQ(agent_.run_launcher(1, 90s), 0);
    ASSERT_TRUE(test::wait_until(
        [&] { return agent_.log().find("Listening for next launcher...") != std::string::npos; }, 30s));
    kill(agent_.pid(), SIGTERM);
    EXPECT_EQ(agent_.wait_exit(20s), 0);
    const std::string log = agent_.log();
    ASSERT_NE(log.find("quovia-agent stopped (signal=15)"), std::string::npos) << log;
    // Every line is one of the log's own, or what FFmpeg wrote to stderr (which the log file
    // takes by design); no banner, event line or exit text of the screen among them.
    const std::regex log_line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] \[(DEBUG|INFO |WARN |ERROR)\] .*)");
    const std::regex library_line(R"(\[[A-Za-z0-9_]+ @ 0x[0-9a-f]+\] .*)");
    int lines = 0;
    for (const auto& line : lines_of(log)) {
        ++lines;
        EXPECT_TRUE(std::regex_match(line, log_line) || std::regex_match(line, library_line))
            << "not a log line: " << line;
    }
    EXPECT_GT(lines, 10);
    EXPECT_EQ(log.find("QUOVIA  Agent"), std::string::npos);
    EXPECT_EQ(log.find("] The player connected"), std::string::npos);
    EXPECT_EQ(log.find("Quovia agent stopped."), std::string::npos);
}

TEST_F(StatusScreenE2E, ATerminalThatGoesAwayDoesNotStopOrHangTheAgent) {
    ASSERT_TRUE(agent_.start(setup_for("en")));
    TmuxTerminal& term = agent_.terminal();
    ASSERT_TRUE(term.wait_for_text("WAITING FOR A PLAYER", 20s));
    ASSERT_TRUE(term.kill_session());  // SIGHUP, then every write to the terminal fails with EIO
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(agent_.alive()) << "the agent ended with its terminal";
    // Still serving players: a whole session runs without a terminal.
    EXPECT_EQ(agent_.run_launcher(2, 90s), 0);
    EXPECT_TRUE(test::wait_until(
        [&] { return agent_.log().find("Session end (client_end_session)") != std::string::npos; }, 30s));
    EXPECT_TRUE(agent_.alive());
    const auto t0 = std::chrono::steady_clock::now();
    kill(agent_.pid(), SIGTERM);
    EXPECT_EQ(agent_.wait_exit(20s), 0) << "adopted after its shell and terminal went away";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_NE(agent_.log().find("quovia-agent stopped (signal=15)"), std::string::npos);
}

}  // namespace
}  // namespace qv::e2e

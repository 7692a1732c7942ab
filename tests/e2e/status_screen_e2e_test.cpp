// The status screen of the real agent in a real terminal (tmux), as the PC's owner sees it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/agent_harness.h"
#include "tests/e2e/terminal_harness.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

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

class StatusScreenE2E : public testing::Test {
protected:
    void SetUp() override {
        const std::string missing = missing_binaries();
        if (!missing.empty()) GTEST_SKIP() << "needs the built binaries: " << missing;
        const std::string no_tmux = tmux_missing();
        if (!no_tmux.empty()) GTEST_SKIP() << no_tmux;
        if (agent_.port_base() == 0) GTEST_SKIP() << "no free loopback port range";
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
    TerminalAgent agent_;
};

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
};

void PrintTo(const LangTexts& t, std::ostream* os) { *os << t.lang; }

const LangTexts kEnglish = {"en",
                            "\u258c WAITING FOR A PLAYER",
                            "Link      Standalone, no platform",
                            "PLAYER CONNECTED \u00b7 00:00:0",
                            "Session ended after ",
                            "STOPPING\u2026",
                            "Quovia agent stopped.",
                            "Needs your attention:",
                            "  ! Players' mouse and keyboard won't work: no access to /dev/uinput.",
                            "Full log: "};
const LangTexts kRussian = {"ru",
                            "\u258c ЖДЁМ ИГРОКА",
                            "Связь     Автономно, без\u00a0платформы",
                            "ИГРОК ПОДКЛЮЧЁН \u00b7 00:00:0",
                            "Сессия завершена, шла ",
                            "ОСТАНАВЛИВАЕМСЯ\u2026",
                            "Агент Quovia остановлен.",
                            "Нужно ваше внимание:",
                            "  ! Мышь и\u00a0клавиатура игроков не\u00a0заработают",
                            "Полный лог: "};

class StatusScreenLanguages : public StatusScreenE2E, public testing::WithParamInterface<LangTexts> {};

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

    const std::string recording = agent_.dir().file("pane.bytes");
    ASSERT_TRUE(term.record_output(recording));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(term.send_keys("C-c"));
    ASSERT_EQ(agent_.wait_exit(30s), 0) << term.screen();

    // The stopping state was on the screen before it closed; nothing was painted after.
    ASSERT_TRUE(test::wait_until(
        [&] { return test::read_file(recording).find(t.stopped) != std::string::npos; }, 10s));
    const std::string bytes = test::read_file(recording);
    const size_t leave = bytes.find("\x1b[?1049l");
    ASSERT_NE(leave, std::string::npos);
    const size_t stopping = bytes.find(t.stopping);
    ASSERT_NE(stopping, std::string::npos);
    EXPECT_LT(stopping, leave);
    EXPECT_EQ(bytes.find("\x1b[1;1H", leave), std::string::npos);

    // What stays in the terminal afterwards.
    const std::string after = term.history();
    show((std::string("terminal after Ctrl+C, ") + t.lang).c_str(), after);
    const auto lines = lines_of(after);
    auto line_index = [&](const std::string& prefix) -> int {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return int(i);
        return -1;
    };
    const int stopped_at = line_index(t.stopped);
    ASSERT_GE(stopped_at, 0) << after;
    int next = stopped_at + 1;
    if (uinput_alert_expected()) {
        EXPECT_EQ(line_index(t.attention), next++) << after;
        EXPECT_EQ(lines[size_t(next++)].rfind(t.uinput_alert, 0), 0u) << after;
    }
    const std::regex event_line(R"(  \d\d:\d\d  .+)");
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(std::regex_match(lines[size_t(next + i)], event_line)) << lines[size_t(next + i)];
    EXPECT_NE(lines[size_t(next + 2)].find(t.session_ended), std::string::npos) << after;
    EXPECT_EQ(lines[size_t(next + 3)], t.full_log + agent_.log_path()) << after;
    EXPECT_EQ(count(after, t.waiting), 0) << "the alternate screen was left";
    EXPECT_NE(agent_.log().find("quovia-agent stopped (signal=2)"), std::string::npos);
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
    EXPECT_EQ(lines[12], " Link      Standalone, no platform") << screen;
    EXPECT_NE(lines[0].find("\u2584\u2584\u2588"), std::string::npos) << "the logo still heads the screen";
    const std::string coloured = term.screen(true);
    EXPECT_EQ(coloured.find("\x1b[31m"), std::string::npos) << "red from the host name";
    EXPECT_EQ(coloured.find("38;5;1m"), std::string::npos);
    EXPECT_EQ(coloured.find("38;5;9m"), std::string::npos);
    // The text of the name itself is painted in the screen's own dim colour.
    EXPECT_NE(coloured.find("38;5;245m"), std::string::npos);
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

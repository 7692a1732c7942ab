#include "tui/painter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "core/unique_fd.h"
#include "tests/support/pseudo_terminal.h"

namespace qv::tui {
namespace {

const std::string kNbsp = "\xC2\xA0";

TEST(Painter, TwoLineFrameIn256Colours) {
    const Line line = {{"ab", Tone::Normal, false}, {"cd", Tone::Accent, true}};
    const Screen screen{{line, line}};
    const std::string base = "\x1b[0;38;5;231;48;5;16m";
    const std::string one_line = base + "ab" + "\x1b[0;38;5;190;48;5;16;1m" + "cd" + base + "\x1b[K";
    const std::string expected =
        "\x1b[?25l"
        "\x1b[1;1H" +
        one_line + "\x1b[2;1H" + one_line + "\x1b[3;1H" + base + "\x1b[J";
    EXPECT_EQ(paint_ansi(screen, ColorMode::Ansi256), expected);
    // Any mode but TrueColor paints the 256-colour set.
    EXPECT_EQ(paint_ansi(screen, ColorMode::Plain), expected);
    // A frame as tall as the terminal ends with its last line: erasing below would wipe it.
    EXPECT_EQ(paint_ansi(screen, ColorMode::Ansi256, 2),
              "\x1b[?25l"
              "\x1b[1;1H" +
                  one_line + "\x1b[2;1H" + one_line);
    EXPECT_EQ(paint_ansi(screen, ColorMode::Ansi256, 3), expected);
}

TEST(Painter, TonesInTrueColour) {
    struct Case {
        Tone tone;
        bool bold;
        const char* sgr;
    } const kCases[] = {
        {Tone::Inverse, false, "\x1b[0;38;2;0;0;0;48;2;223;255;0m"},
        {Tone::Inverse, true, "\x1b[0;38;2;0;0;0;48;2;223;255;0;1m"},
        {Tone::Dim, false, "\x1b[0;38;2;140;140;140;48;2;0;0;0m"},
        {Tone::Accent, false, "\x1b[0;38;2;223;255;0;48;2;0;0;0m"},
        {Tone::Normal, false, "\x1b[0;38;2;255;255;255;48;2;0;0;0m"},
        {Tone(9), false, "\x1b[0;38;2;255;255;255;48;2;0;0;0m"},
    };
    for (const auto& c : kCases) {
        const std::string frame = paint_ansi(Screen{{{{"x", c.tone, c.bold}}}}, ColorMode::TrueColor);
        const std::string start = std::string("\x1b[?25l\x1b[1;1H") + c.sgr + "x";
        EXPECT_EQ(frame.substr(0, start.size()), start) << int(c.tone);
    }
    EXPECT_EQ(paint_ansi(Screen{}, ColorMode::TrueColor),
              "\x1b[?25l\x1b[1;1H\x1b[0;38;2;255;255;255;48;2;0;0;0m\x1b[J");
}

TEST(Painter, ColourModeChoice) {
    struct Case {
        const char* name;
        const char* qv_tui;
        bool terminal;
        const char* term;
        const char* colorterm;
        ColorMode mode;
    } const kCases[] = {
        {"plain asked for", "plain", true, "xterm-256color", "truecolor", ColorMode::Plain},
        {"Plain in another case is not plain", "Plain", true, "xterm-256color", nullptr, ColorMode::Ansi256},
        {"a pipe", nullptr, false, "xterm-256color", "truecolor", ColorMode::Plain},
        {"TERM unset", nullptr, true, nullptr, nullptr, ColorMode::Plain},
        {"TERM empty", nullptr, true, "", nullptr, ColorMode::Plain},
        {"dumb terminal", nullptr, true, "dumb", "truecolor", ColorMode::Plain},
        {"256 colours without COLORTERM", nullptr, true, "xterm-256color", nullptr, ColorMode::Ansi256},
        {"COLORTERM 24bit", nullptr, true, "xterm-256color", "24bit", ColorMode::TrueColor},
        {"COLORTERM truecolor", nullptr, true, "screen", "truecolor", ColorMode::TrueColor},
        {"COLORTERM in capitals", nullptr, true, "xterm", "TRUECOLOR", ColorMode::Ansi256},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(color_mode_from(c.qv_tui, c.terminal, c.term, c.colorterm), c.mode) << c.name;
}

TEST(Painter, ColourModeLooksAtTheRealDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    test::PseudoTerminal pty;
    ASSERT_TRUE(pty.open(80, 24));
    const int terminal = pty.terminal.get();

    const char* saved_term = getenv("TERM");
    const std::string term_value = saved_term ? saved_term : "";
    setenv("TERM", "xterm-256color", 1);
    unsetenv("QV_TUI");
    unsetenv("COLORTERM");
    EXPECT_EQ(color_mode_for(write_end.get()), ColorMode::Plain);
    EXPECT_EQ(color_mode_for(terminal), ColorMode::Ansi256);
    setenv("QV_TUI", "plain", 1);
    EXPECT_EQ(color_mode_for(terminal), ColorMode::Plain);
    unsetenv("QV_TUI");
    if (saved_term)
        setenv("TERM", term_value.c_str(), 1);
    else
        unsetenv("TERM");
}

status::Snapshot summary_snapshot() {
    status::Snapshot s;
    s.host = status::Host::Desktop;
    s.version = "1.4.2";
    s.hostname = "pc";
    s.log_path = "/var/log/\x1b[31mqv/agent.log";
    s.alerts[uint8_t(status::Alert::PortBusy)] = true;
    s.alerts[uint8_t(status::Alert::Uinput)] = true;
    s.alert_port = 48001;
    const status::EventKind kinds[] = {status::EventKind::AgentStarted, status::EventKind::AlertRaised, status::EventKind::PlayerConnected,
                               status::EventKind::SessionEnded};
    uint64_t seq = 0;
    for (status::EventKind k : kinds) {
        status::Event e;
        e.seq = ++seq;
        e.time = "09:0" + std::to_string(seq);
        e.kind = k;
        if (k == status::EventKind::AlertRaised) e.alert = uint8_t(status::Alert::Uinput);
        if (k == status::EventKind::SessionEnded) e.value = 125;
        s.events.push_back(e);
    }
    return s;
}

TEST(Painter, ExitSummary) {
    const status::Snapshot s = summary_snapshot();
    EXPECT_EQ(
        exit_summary(s, Lang::En),
        "Quovia agent stopped.\n"
        "Needs your attention:\n"
        "  ! Port 48001 is taken by another program. Close it or change PORT_BASE in agent.env.\n"
        "  ! Players' mouse and keyboard won't work: no access to /dev/uinput. Run sudo usermod -aG input "
        "$USER and log in again.\n"
        "  09:02  No access to /dev/uinput\n"
        "  09:03  The player connected\n"
        "  09:04  Session ended after 2 min\n"
        "Full log: /var/log/[31mqv/agent.log\n");
    status::Snapshot quiet;
    status::Event e;
    e.time = "10:00";
    quiet.events.push_back(e);
    EXPECT_EQ(exit_summary(quiet, Lang::Ru), "Агент Quovia остановлен.\n  10:00  Агент запущен\n");
    const std::string ru = exit_summary(s, Lang::Ru);
    EXPECT_EQ(ru.rfind("Агент Quovia остановлен.\nНужно ваше внимание:\n  ! Порт 48001 занят", 0), 0u);
    EXPECT_NE(ru.find("\nПолный лог: /var/log/[31mqv/agent.log\n"), std::string::npos);
}

TEST(Painter, PlainBannerAndEventLines) {
    status::Snapshot s = summary_snapshot();
    EXPECT_EQ(plain_banner(s, Lang::En),
              "QUOVIA  Agent 1.4.2 \u00b7 pc\n"
              "Full log: /var/log/[31mqv/agent.log\n"
              "Ctrl+C stops the agent \u00b7 --verbose shows the full log here\n");
    s.log_path.clear();
    EXPECT_EQ(plain_banner(s, Lang::Ru),
              "QUOVIA  Агент 1.4.2 \u00b7 pc\nCtrl+C \u2014 остановить \u00b7 --verbose \u2014 весь лог в" +
                  kNbsp + "этом окне\n");
    // No log file: the owner is told why, where the path would be.
    s.log_problem = "/home/o/agent.log (Permission denied)";
    EXPECT_EQ(plain_banner(s, Lang::En),
              "QUOVIA  Agent 1.4.2 \u00b7 pc\n"
              "No log file: /home/o/agent.log (Permission denied)\n"
              "Ctrl+C stops the agent \u00b7 --verbose shows the full log here\n");
    EXPECT_NE(exit_summary(s, Lang::Ru)
                  .find("\nЛог не" + kNbsp + "пишется: /home/o/agent.log (Permission denied)\n"),
              std::string::npos);
    s.log_problem.clear();

    EXPECT_EQ(
        plain_event(s.events[1], s, Lang::En),
        "[09:02] ! Players' mouse and keyboard won't work: no access to /dev/uinput. Run sudo usermod -aG "
        "input $USER and log in again.\n");
    EXPECT_EQ(plain_event(s.events[2], s, Lang::En), "[09:03] The player connected\n");
    s.width = 1920;
    s.height = 1080;
    s.fps = 60;
    s.codec = "H.264";
    EXPECT_EQ(plain_event(s.events[2], s, Lang::Ru),
              "[09:03] Игрок подключился \u00b7 1920\u00d71080 \u00b7 60 FPS \u00b7 H.264\n");
    EXPECT_EQ(plain_event(s.events[3], s, Lang::En), "[09:04] Session ended after 2 min\n");
}

// Every escape byte in a frame must open one of the painter's own sequences.
bool only_painter_sequences(const std::string& frame, std::string& bad) {
    static const std::regex kOwn(R"(^\x1b\[(\?25l|\d+;1H|0;38;[0-9;]+m|K|J|2J))");
    for (size_t at = frame.find('\x1b'); at != std::string::npos; at = frame.find('\x1b', at + 1)) {
        const std::string rest = frame.substr(at, 64);
        if (!std::regex_search(rest, kOwn)) {
            bad = rest;
            return false;
        }
    }
    return true;
}

TEST(Painter, OutsideTextCannotSteerTheTerminal) {
    status::Snapshot s;
    s.version = "1.4.2\x1b]0;title\x07";
    s.hostname =
        "pc\x1b[2J\x1b[H\x1b[31mred\xC2\x9B"
        "5A";
    s.gpu = "GPU\x1b[10;10H\r\nmoved\xC0\x9B[0m";
    s.encoder =
        "x264\x1b"
        "c";
    s.codec = "H.264\x1b[?1049l";
    s.public_address = "203.0.113.7\x1b[6n";
    s.log_path = "/tmp/\x1b[?25h/agent.log";
    s.session = status::SessionState::Connected;
    s.session_start = 1;
    for (int cols : {22, 80, 130}) {
        const std::string frame = paint_ansi(layout(s, View{cols, 40, Lang::En, 1000}), ColorMode::TrueColor);
        std::string bad;
        EXPECT_TRUE(only_painter_sequences(frame, bad)) << cols << ": " << testing::PrintToString(bad);
        EXPECT_EQ(frame.find('\r'), std::string::npos);
        EXPECT_EQ(frame.find('\n'), std::string::npos);
        EXPECT_EQ(frame.find('\x07'), std::string::npos);
        EXPECT_EQ(frame.find("\xC2\x9B"), std::string::npos);
    }
    // The scrollback texts carry no escape at all.
    EXPECT_EQ(exit_summary(s, Lang::En).find('\x1b'), std::string::npos);
    EXPECT_EQ(plain_banner(s, Lang::En).find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace qv::tui

#include "tui/painter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "tests/support/pseudo_terminal.h"
#include "tui/layout.h"
#include "tui/text.h"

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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// The summary stays in the terminal after the screen closes: each alert and event is wrapped at
// its words to the screen's usable width, its further lines indented under its text, so that no
// word is cut at the terminal's edge ("the uinput m" / "odule").
TEST(Painter, ExitSummaryWrapsAtWordsToTheTerminal) {
    status::Snapshot s = summary_snapshot();
    s.log_path = "/home/owner/.local/state/quovia/agent.log";
    s.uinput_missing = true;
    s.alerts[uint8_t(status::Alert::NoTokenHash)] = true;
    s.launchers_refused = 2;
    s.events[1].value = status::kUinputMissingEvent;
    struct Case {
        Lang lang;
        int cols;
    } const kCases[] = {{Lang::En, 80}, {Lang::En, 40}, {Lang::Ru, 80}, {Lang::Ru, 40}, {Lang::En, 22}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.lang == Lang::Ru ? "ru" : "en") + " at " + std::to_string(c.cols));
        const std::string summary = exit_summary(s, c.lang, c.cols);
        const int W = usable_width(c.cols);
        // What each item says, in the order the summary gives them, and how its lines begin.
        struct Item {
            std::string first, indent, text;
        };
        std::vector<Item> want = {{"", "", stopped_line(c.lang)},
                                  {"", "", pick(c.lang, "Needs your attention:", "Нужно ваше внимание:")}};
        for (status::Alert a : {status::Alert::PortBusy, status::Alert::Uinput, status::Alert::NoTokenHash})
            want.push_back({"  ! ", "    ", alert_text(a, c.lang, s)});
        for (size_t i = 1; i < s.events.size(); ++i)
            want.push_back(
                {"  " + s.events[i].time + "  ", "         ", event_text(s.events[i], c.lang, 48001)});
        const auto lines = lines_of(summary);
        size_t next = 0;
        for (const Item& item : want) {
            // As many rows as greedy filling to the usable width gives: a row ends only where the
            // next word does not fit.
            const size_t rows = text::wrap_whole(item.text, W - text::width(item.first)).size();
            ASSERT_LE(next + rows, lines.size()) << summary;
            std::string joined;
            for (size_t r = 0; r < rows; ++r, ++next) {
                const std::string& lead = r == 0 ? item.first : item.indent;
                ASSERT_EQ(lines[next].rfind(lead, 0), 0u) << lines[next];
                ASSERT_NE(lines[next].substr(lead.size(), 1), " ") << lines[next];
                joined += (r == 0 ? "" : " ") + lines[next].substr(lead.size());
            }
            // Rejoined at single spaces the rows give the text back: no word was cut or lost.
            EXPECT_EQ(joined, item.text);
        }
        // The log's path whole: beside its label when both fit, else under it.
        const std::string log_line = std::string(detail::log_label(c.lang)) + " " + s.log_path;
        const std::vector<std::string> log_lines =
            text::width(log_line) <= W ? std::vector<std::string>{log_line}
                                       : std::vector<std::string>{detail::log_label(c.lang), s.log_path};
        EXPECT_EQ(std::vector<std::string>(lines.begin() + long(std::min(next, lines.size())), lines.end()),
                  log_lines);
        // Only a word wider than the room (a path, on the narrowest screen) stands alone past it.
        for (const std::string& line : lines) {
            const size_t word = line.find_first_not_of(' ');
            const bool one_word = line.find(' ', word) == std::string::npos;
            if (!one_word) {
                EXPECT_LE(text::width(line), W) << line;
            }
        }
        // Long texts do wrap: the widest alert is longer than any of these terminals.
        EXPECT_NE(summary, exit_summary(s, c.lang));
    }
    // A path wider than the terminal stays whole, on a line of its own, to be copied.
    s.log_path = "/home/owner-with-a-long-name/.local/state/quovia/agent.log";
    const auto lines = lines_of(exit_summary(s, Lang::En, 40));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Full log:");
    EXPECT_EQ(lines.back(), s.log_path);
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

#include "tui/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/blocks.h"

namespace qv::tui {
namespace {

constexpr int64_t kNow = 1'700'000'000;

std::string visible(const Line& line) {
    std::string out;
    for (const Span& s : line) out += s.text;
    return out;
}

std::vector<std::string> visible(const Screen& screen) {
    std::vector<std::string> out;
    for (const Line& l : screen.lines) out.push_back(visible(l));
    return out;
}

void push(status::Snapshot& s, status::EventKind kind, uint8_t alert = status::kNoAlert) {
    status::Event e;
    e.seq = s.events.empty() ? 1 : s.events.back().seq + 1;
    e.time = "12:34";
    e.kind = kind;
    e.alert = alert;
    s.events.push_back(e);
}

// Platform mode, link up, no player, no alerts, a log file: the Link and This PC rows.
status::Snapshot idle_platform_pc(int events) {
    status::Snapshot s;
    s.version = "1.4.2";
    s.hostname = "pc";
    s.log_path = "/home/owner/.local/state/quovia/agent.log";
    s.link = status::LinkState::Connected;
    s.link_since = kNow - 5;
    s.gpu = "NVIDIA GeForce RTX 3060";
    for (int i = 0; i < events; ++i) push(s, i == 0 ? status::EventKind::AgentStarted : status::EventKind::PlatformConnected);
    return s;
}

TEST(Layout, PlanFollowsWhatFitsTheHeight) {
    struct Case {
        const char* name;
        int events;
        int cols, rows;
        int plan;
        size_t lines;
    } const kCases[] = {
        {"80x24 with 2 events: the two-band logo, exactly 24 lines", 2, 80, 24, 1, 24},
        {"80x24 with 3 events needs 25 lines: compact header", 3, 80, 24, 2, 15},
        {"a tall window with 8 events shows 5 of them", 8, 120, 50, 1, 27},
        {"three events", 8, 80, 16, 3, 15},
        {"no blank lines", 8, 80, 14, 4, 11},
        {"one event", 8, 80, 10, 5, 9},
        {"no key hint", 8, 80, 8, 6, 8},
        {"no events", 8, 80, 7, 7, 6},
        {"not even plan 7 fits", 8, 80, 3, 7, 3},
    };
    for (const auto& c : kCases) {
        const status::Snapshot s = idle_platform_pc(c.events);
        const View v{c.cols, c.rows, Lang::En, kNow};
        EXPECT_EQ(detail::chosen_plan(s, v), c.plan) << c.name;
        EXPECT_EQ(layout(s, v).lines.size(), c.lines) << c.name;
    }
}

TEST(Layout, The80x24ScreenLineByLine) {
    const Screen screen = layout(idle_platform_pc(2), View{80, 24, Lang::En, kNow});
    const auto lines = visible(screen);
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[12], " Link     \u25cf Connected \u00b7 WebSocket");
    EXPECT_EQ(lines[13], " This PC  NVIDIA GeForce RTX 3060");
    EXPECT_EQ(lines[15], " \u258c WAITING FOR A PLAYER");
    EXPECT_EQ(lines[16], "   The PC is in the catalog. A session starts on its own.");
    EXPECT_EQ(lines[18], " Recent");
    EXPECT_EQ(lines[19], " 12:34  Agent started");
    EXPECT_EQ(lines[20], " 12:34  Connected to the platform");
    EXPECT_EQ(lines[22], " Full log: /home/owner/.local/state/quovia/agent.log");
    EXPECT_EQ(lines[23], " Ctrl+C stops the agent \u00b7 --verbose shows the full log here");
    EXPECT_NE(lines[10].find("Agent 1.4.2 \u00b7 pc"), std::string::npos);  // two bands: version at the foot
    for (const Line& line : screen.lines) {
        EXPECT_LE(line_width(line), 79);
        if (!line.empty()) {
            EXPECT_EQ(line[0], (Span{" ", Tone::Normal}));
        }
    }
    // The dot sits between label and value only while the link is up.
    EXPECT_EQ(screen.lines[12][2], (Span{"\u25cf ", Tone::Accent}));
}

TEST(Layout, LogoBandsAndNarrowTerminals) {
    const status::Snapshot s = idle_platform_pc(2);
    const auto wide = visible(layout(s, View{120, 50, Lang::En, kNow}));
    EXPECT_NE(wide[7].find("Agent 1.4.2"), std::string::npos);  // one band: version under the word
    const auto ninety = visible(layout(s, View{90, 50, Lang::En, kNow}));
    EXPECT_NE(ninety[10].find("Agent 1.4.2"), std::string::npos);
    EXPECT_EQ(ninety[7].find("Agent"), std::string::npos);

    // Ten columns are laid out as 22: lines of up to 21 columns that wrap in the terminal.
    const Screen ten = layout(s, View{10, 50, Lang::En, kNow});
    const Screen twenty_two = layout(s, View{22, 50, Lang::En, kNow});
    EXPECT_EQ(visible(ten), visible(twenty_two));
    int widest = 0;
    for (const Line& line : ten.lines) widest = std::max(widest, line_width(line));
    EXPECT_EQ(widest, 21);

    for (int rows : {0, -3, 1}) {
        const auto one = visible(layout(s, View{80, rows, Lang::En, kNow}));
        EXPECT_EQ(one, (std::vector<std::string>{" QUOVIA  Agent 1.4.2 \u00b7 pc"})) << rows;
    }
}

TEST(Layout, KeyHintStaysWhenThereIsNoLogPath) {
    const std::string hint = " Ctrl+C stops the agent \u00b7 --verbose shows the full log here";
    for (int plan : {6, 7}) {
        status::Snapshot s = idle_platform_pc(8);
        const View v{80, 50, Lang::En, kNow};
        auto with_log = visible(Screen{detail::plan_lines(s, v, plan)});
        EXPECT_EQ(with_log.back(), " Full log: /home/owner/.local/state/quovia/agent.log") << plan;
        s.log_path.clear();
        auto without_log = visible(Screen{detail::plan_lines(s, v, plan)});
        EXPECT_EQ(without_log.back(), hint) << plan;
        EXPECT_EQ(without_log.size(), with_log.size()) << plan;
    }
    // The plans with the hint show both footer lines.
    const auto five =
        visible(Screen{detail::plan_lines(idle_platform_pc(8), View{80, 50, Lang::En, kNow}, 5)});
    EXPECT_EQ(five.back(), hint);
    EXPECT_EQ(five[five.size() - 2].rfind(" Full log:", 0), 0u);
}

TEST(Layout, RowsAndEventLines) {
    status::Snapshot s = idle_platform_pc(0);
    s.link = status::LinkState::Offline;
    s.link_since = kNow - 120;
    s.gpu.clear();
    s.encoder = "NVENC";
    push(s, status::EventKind::PlayerConnected);
    push(s, status::EventKind::AlertRaised, uint8_t(status::Alert::Encoder));
    s.alerts[uint8_t(status::Alert::Encoder)] = true;
    const Screen screen = layout(s, View{100, 60, Lang::En, kNow});
    const auto lines = visible(screen);
    auto find = [&](const std::string& prefix) -> const Line* {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return &screen.lines[i];
        return nullptr;
    };
    const Line* link = find(" Link ");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(visible(*link), " Link     No connection, reconnecting (2 min)");  // no dot while offline
    const Line* pc = find(" This PC ");
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(visible(*pc), " This PC  NVENC");
    const Line* raised = find(" 12:34  The encoder didn't start");
    ASSERT_NE(raised, nullptr);
    EXPECT_EQ(raised->back().tone, Tone::Accent);
    const Line* connected = find(" 12:34  The player connected");
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->back().tone, Tone::Normal);
    EXPECT_NE(find("  !  The video card couldn't start encoding."), nullptr);

    s.gpu = "NVIDIA RTX 3060";
    s.encoder = "software (x264)";
    const Screen ru = layout(s, View{100, 60, Lang::Ru, kNow});
    bool found = false;
    for (const auto& line : visible(ru))
        if (line.rfind(" Этот ПК", 0) == 0) {
            EXPECT_EQ(line, " Этот ПК  NVIDIA RTX 3060 \u00b7 программный (x264)");
            found = true;
        }
    EXPECT_TRUE(found);
    found = false;
    for (const auto& line : visible(layout(s, View{100, 60, Lang::En, kNow})))
        if (line.rfind(" This PC", 0) == 0) {
            EXPECT_EQ(line, " This PC  NVIDIA RTX 3060 \u00b7 software (x264)");
            found = true;
        }
    EXPECT_TRUE(found);
    s.gpu.clear();
    s.encoder.clear();
    const auto bare = visible(layout(s, View{100, 60, Lang::En, kNow}));
    for (const auto& line : bare) EXPECT_EQ(line.find("This PC"), std::string::npos);
}

TEST(Layout, RussianLabelsLineUp) {
    status::Snapshot s = idle_platform_pc(1);
    const auto lines = visible(layout(s, View{80, 40, Lang::Ru, kNow}));
    std::vector<std::string> rows;
    for (const auto& l : lines)
        if (l.rfind(" Связь", 0) == 0 || l.rfind(" Этот ПК", 0) == 0) rows.push_back(l);
    EXPECT_EQ(rows, (std::vector<std::string>{" Связь    \u25cf На\u00a0связи \u00b7 WebSocket",
                                              " Этот ПК  NVIDIA GeForce RTX 3060"}));
}

TEST(Layout, OnlyTimeDependentTextsChangeWithTheClock) {
    status::Snapshot s = idle_platform_pc(3);
    s.session = status::SessionState::Connected;
    s.session_start = kNow - 59;
    const auto a = visible(layout(s, View{80, 30, Lang::En, kNow}));
    const auto b = visible(layout(s, View{80, 30, Lang::En, kNow + 1}));
    ASSERT_EQ(a.size(), b.size());
    int differing = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            ++differing;
            EXPECT_NE(a[i].find("00:00:59"), std::string::npos);
            EXPECT_NE(b[i].find("00:01:00"), std::string::npos);
        }
    EXPECT_EQ(differing, 1);
}

TEST(Layout, OutsideTextCannotBreakTheLayout) {
    status::Snapshot s = idle_platform_pc(2);
    s.hostname = "pc\x1b[2J\x1b[H\x1b[31m";
    s.gpu = "GPU\r\n\x1b[5;5Hmoved";
    s.log_path = "/tmp/\x1b[?1049l/agent.log";
    for (const auto& line : visible(layout(s, View{80, 24, Lang::En, kNow}))) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace qv::tui

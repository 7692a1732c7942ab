#include "tui/blocks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tui/art.h"

namespace qv::tui::detail {
namespace {

std::string visible(const Line& line) {
    std::string out;
    for (const Span& s : line) out += s.text;
    return out;
}

std::vector<std::string> visible(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(visible(l));
    return out;
}

TEST(Blocks, HalfBlocksPairRows) {
    const char* const kRows[] = {"# #", "## ", " ##"};
    EXPECT_EQ(half_blocks(kRows, 3), (std::vector<std::string>{"\u2588\u2584\u2580", " \u2580\u2580"}));
    const char* const kShortBottom[] = {"###", "#"};
    EXPECT_EQ(half_blocks(kShortBottom, 2), (std::vector<std::string>{"\u2588\u2580\u2580"}));
    const auto mark = half_blocks(art::kMark, art::kMarkRows);
    ASSERT_EQ(mark.size(), 11u);
    for (const auto& line : mark) EXPECT_EQ(text::width(line), art::kMarkCols);
    EXPECT_EQ(half_blocks(art::kWordSecond, art::kWordRows).size(), 4u);
}

class Headers : public testing::Test {
protected:
    Headers() {
        snap.version = "1.4.2";
        snap.hostname = "pc";
    }
    status::Snapshot snap;
};

TEST_F(Headers, LogoBandsFollowTheWidth) {
    EXPECT_TRUE(logo_header(snap, Lang::En, 72).empty());
    const std::string version = "Agent 1.4.2 \u00b7 pc";

    const auto two = logo_header(snap, Lang::En, 73);
    ASSERT_EQ(two.size(), 11u);
    for (const Line& line : two) EXPECT_LE(line_width(line), 73);
    // Lines 4 and 9 sit between the bands: the mark and its three spaces only.
    for (int r : {4, 9}) {
        ASSERT_EQ(two[r].size(), 2u) << r;
        EXPECT_EQ(two[r][1].text, "   ");
    }
    EXPECT_EQ(two[10].back(), (Span{version, Tone::Dim}));
    EXPECT_EQ(two[0][2].tone, Tone::Accent);  // first word part
    EXPECT_EQ(two[5][2].tone, Tone::Accent);  // second word part

    const auto one = logo_header(snap, Lang::En, 103);
    ASSERT_EQ(one.size(), 11u);
    EXPECT_EQ(one[7].back(), (Span{version, Tone::Dim}));
    EXPECT_EQ(one[2].size(), 7u);  // mark, gap, first, space, slash, space, second
    EXPECT_EQ(line_width(one[2]), 103);
    for (const Line& line : one)
        for (const Span& span : line) EXPECT_FALSE(span.bold);
}

TEST_F(Headers, CompactHeaderIsOneLineWhenItFits) {
    // "Agent 1.4.2 · pc" is 16 columns: 6 + 2 + 16 = 24.
    const auto one = compact_header(snap, Lang::En, 24);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (Line{{"QUOVIA", Tone::Accent, true}, {"  Agent 1.4.2 \u00b7 pc", Tone::Dim}}));
    const auto two = compact_header(snap, Lang::En, 23);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1], (Line{{"Agent 1.4.2 \u00b7 pc", Tone::Dim}}));
    const auto narrow = compact_header(snap, Lang::En, 4);
    EXPECT_EQ(visible(narrow), (std::vector<std::string>{"QUO\u2026", "Age\u2026"}));
}

TEST(Blocks, StateBlockSaysWhatHappensNow) {
    const int64_t now = 1'700'000'000;
    struct Case {
        const char* name;
        std::function<void(status::Snapshot&)> set;
        Lang lang;
        std::vector<std::string> lines;
    } const kCases[] = {
        {"stopping wins over a player",
         [](status::Snapshot& s) {
             s.stopping = true;
             s.session = status::SessionState::Connected;
             s.session_start = now - 5;
         },
         Lang::En,
         {"\u258c STOPPING\u2026", "  The session ends and the PC leaves the catalog."}},
        {"stopping without a player",
         [](status::Snapshot& s) { s.stopping = true; },
         Lang::Ru,
         {"\u258c ОСТАНАВЛИВАЕМСЯ\u2026", "  ПК уйдёт из\u00a0каталога."}},
        {"clock stepped back",
         [](status::Snapshot& s) {
             s.session = status::SessionState::Connected;
             s.session_start = now + 10;
         },
         Lang::En,
         {"\u258c PLAYER CONNECTED \u00b7 00:00:00"}},
        {"hours are not wrapped",
         [](status::Snapshot& s) {
             s.session = status::SessionState::Connected;
             s.session_start = now - 90061;
             s.codec = "H.264";
             s.route = status::Route::Direct;
         },
         Lang::En,
         {"\u258c PLAYER CONNECTED \u00b7 25:01:01", "  H.264", "  Direct"}},
        {"rented, the launcher not there yet",
         [](status::Snapshot& s) { s.session = status::SessionState::Connecting; },
         Lang::En,
         {"\u258c PLAYER IS CONNECTING", "  Waiting for the player's launcher to connect\u2026"}},
        {"rented, the launcher not there yet, in Russian",
         [](status::Snapshot& s) { s.session = status::SessionState::Connecting; },
         Lang::Ru,
         {"\u258c ИГРОК ПОДКЛЮЧАЕТСЯ", "  Ждём, когда подключится лаунчер игрока\u2026"}},
        {"the launcher joined, the stream starts",
         [](status::Snapshot& s) {
             s.session = status::SessionState::Connecting;
             s.launcher_joined = true;
         },
         Lang::En,
         {"\u258c PLAYER IS CONNECTING", "  Starting screen capture and the encoder\u2026"}},
        {"held after the player dropped",
         [](status::Snapshot& s) {
             s.session = status::SessionState::Connected;
             s.session_start = now - 300;
             s.hold_until = now + 45;
             s.codec = "H.264";
             s.bitrate_mbps = 14.8;
         },
         Lang::En,
         {"\u258c PLAYER DROPPED", "  Holding the session: 0:45 left for the player to come back."}},
        {"held, in Russian",
         [](status::Snapshot& s) {
             s.session = status::SessionState::Connected;
             s.hold_until = now + 75;
         },
         Lang::Ru,
         {"\u258c ИГРОК ОТКЛЮЧИЛСЯ", "  Держим сессию: у\u00a0игрока ещё 1:15, чтобы вернуться."}},
        {"stopping wins over a hold",
         [](status::Snapshot& s) {
             s.stopping = true;
             s.session = status::SessionState::Connected;
             s.hold_until = now + 45;
         },
         Lang::En,
         {"\u258c STOPPING\u2026", "  The session ends and the PC leaves the catalog."}},
        {"player connecting with a codec",
         [](status::Snapshot& s) {
             s.session = status::SessionState::Connecting;
             s.fps = 60;
         },
         Lang::En,
         {"\u258c PLAYER IS CONNECTING", "  60 fps"}},
        {"starting", [](status::Snapshot&) {}, Lang::En, {"\u258c STARTING", "  Connecting to Quovia\u2026"}},
        {"offline",
         [](status::Snapshot& s) { s.link = status::LinkState::Offline; },
         Lang::En,
         {"\u258c NO CONNECTION", "  Players can't rent this PC until the link is back."}},
        {"standalone",
         [](status::Snapshot& s) { s.link = status::LinkState::Standalone; },
         Lang::En,
         {"\u258c WAITING FOR A PLAYER", "  Waiting for a launcher to connect."}},
        {"in the catalog",
         [](status::Snapshot& s) { s.link = status::LinkState::Connected; },
         Lang::Ru,
         {"\u258c ЖДЁМ ИГРОКА", "  Компьютер в\u00a0каталоге. Сессия начнётся сама."}},
    };
    for (const auto& c : kCases) {
        status::Snapshot s;
        c.set(s);
        const auto block = state_block(s, c.lang, now, 200);
        EXPECT_EQ(visible(block), c.lines) << c.name;
        ASSERT_FALSE(block.empty());
        EXPECT_EQ(block[0][1].tone, Tone::Accent) << c.name;
        EXPECT_TRUE(block[0][1].bold) << c.name;
    }
    // Details wrap at W - 2 and keep their two-space indent.
    status::Snapshot s;
    s.link = status::LinkState::Offline;
    const auto narrow = state_block(s, Lang::En, now, 24);
    ASSERT_EQ(narrow.size(), 4u);
    for (size_t i = 1; i < narrow.size(); ++i) {
        EXPECT_LE(line_width(narrow[i]), 24);
        EXPECT_EQ(visible(narrow[i]).substr(0, 2), "  ");
    }
}

TEST(Blocks, HoldCountdownNeverGoesBelowZero) {
    EXPECT_EQ(hold_countdown(1060, 1000), "1:00");
    EXPECT_EQ(hold_countdown(1009, 1000), "0:09");
    EXPECT_EQ(hold_countdown(1000, 1000), "0:00");
    EXPECT_EQ(hold_countdown(990, 1000), "0:00");
    EXPECT_EQ(hold_countdown(4600, 1000), "60:00");
}

TEST(Blocks, AlertBlockListsActiveAlertsInOrder) {
    status::Snapshot s;
    EXPECT_TRUE(alert_block(s, Lang::En, 24).empty());
    s.alerts[uint8_t(status::Alert::Uinput)] = true;
    s.alerts[uint8_t(status::Alert::PortBusy)] = true;
    s.alert_port = 48001;
    const auto lines = alert_block(s, Lang::En, 24);
    const auto port_rows = text::wrap(alert_text(status::Alert::PortBusy, Lang::En, 48001), 20);
    const auto uinput_rows = text::wrap(alert_text(status::Alert::Uinput, Lang::En, 0), 20);
    ASSERT_EQ(lines.size(), port_rows.size() + uinput_rows.size());
    EXPECT_EQ(lines[0][0], (Span{" ! ", Tone::Inverse, true}));
    EXPECT_EQ(lines[0][1], (Span{" Port 48001 is taken", Tone::Normal}));
    EXPECT_EQ(visible(lines[1]), "    " + port_rows[1]);
    const Line& second_alert = lines[port_rows.size()];
    EXPECT_EQ(second_alert[0].tone, Tone::Inverse);
    EXPECT_EQ(second_alert[1].text, " " + uinput_rows[0]);
    for (const Line& line : lines) {
        EXPECT_FALSE(line.empty());  // no blank line between alerts
        EXPECT_LE(line_width(line), 24);
    }
}

}  // namespace
}  // namespace qv::tui::detail

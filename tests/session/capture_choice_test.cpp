#include "session/capture_choice.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "status/board.h"

namespace qv {
namespace {

// A backend whose init succeeds only for the modes the case allows.
class FakeCapture final : public ICapture {
public:
    FakeCapture(bool works, int* shutdowns) : works_(works), shutdowns_(shutdowns) {}
    bool init() override { return works_; }
    int capture_frame(CapturedFrame&) override { return 1; }
    uint32_t width() const override { return 0; }
    uint32_t height() const override { return 0; }
    void shutdown() override { ++*shutdowns_; }

private:
    bool works_;
    int* shutdowns_;
};

struct Attempt {
    std::string mode;
    std::string display;
    uint32_t width, height;
};

struct Recorder {
    std::set<std::string> working;
    std::vector<Attempt> attempts;
    int shutdowns = 0;
    CaptureFactory factory() {
        return [this](const std::string& mode, const std::string& display, uint32_t w, uint32_t h) {
            attempts.push_back({mode, display, w, h});
            return std::unique_ptr<ICapture>(new FakeCapture(working.count(mode) > 0, &shutdowns));
        };
    }
};

bool capture_alert() { return status::board().snapshot().alert(status::Alert::Capture); }
void clear_capture_alert() { status::board().alert_cleared(status::Alert::Capture); }

TEST(CaptureChoice, FallbacksFollowTheMode) {
    struct Case {
        const char* mode;
        std::set<std::string> working;
        std::vector<std::string> tried;
        bool opened;
        bool alert;
    } const kCases[] = {
        {"auto", {"auto"}, {"auto"}, true, false},
        {"auto", {"synthetic"}, {"auto", "synthetic"}, true, true},
        {"auto", {}, {"auto", "synthetic"}, false, true},
        {"portal", {"portal"}, {"portal"}, true, false},
        {"portal", {"x11", "synthetic"}, {"portal", "x11"}, true, false},
        {"portal", {"synthetic"}, {"portal", "x11", "synthetic"}, true, true},
        {"x11", {"synthetic"}, {"x11"}, false, false},
        {"x11", {"x11"}, {"x11"}, true, false},
        {"synthetic", {"synthetic", "x11"}, {"synthetic"}, true, false},
        {"synthetic", {}, {"synthetic"}, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.mode << ", working: " << c.working.size());
        clear_capture_alert();
        test::LogCapture log;
        Recorder rec;
        rec.working = c.working;
        bool fell_back = !c.alert;
        auto capture = open_capture(c.mode, ":42", 8000, 8000, rec.factory(), &fell_back);
        EXPECT_EQ(capture != nullptr, c.opened);
        EXPECT_EQ(fell_back, c.alert);
        std::vector<std::string> tried;
        for (const auto& a : rec.attempts) tried.push_back(a.mode);
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(capture_alert(), c.alert);
        EXPECT_EQ(log.contains("Session: automatic capture unavailable — falling back to synthetic"),
                  c.alert);
        // Every failed backend was shut down before the next try.
        EXPECT_EQ(rec.shutdowns, int(c.tried.size()) - (c.opened ? 1 : 0));
        if (c.opened) {
            EXPECT_TRUE(log.contains("Session: capture backend = " + c.tried.back()));
        }
    }
    clear_capture_alert();
}

TEST(CaptureChoice, SizeHintIsTheRequestAndSyntheticGetsNoDisplay) {
    Recorder rec;
    rec.working = {"synthetic"};
    test::LogCapture log;
    auto capture = open_capture("portal", ":42", 8000, 8000, rec.factory());
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(rec.attempts.size(), 3u);
    for (const auto& a : rec.attempts) {
        EXPECT_EQ(a.width, 8000u);
        EXPECT_EQ(a.height, 8000u);
        EXPECT_EQ(a.display, a.mode == "synthetic" ? "" : ":42") << a.mode;
    }
    EXPECT_TRUE(log.contains("Session: portal capture failed — falling back to X11"));
    clear_capture_alert();
}

// A session that ends while a backend is being set up (a hung X server given up on a stop)
// tries nothing more: no fallback, no alert, no test pattern streamed to nobody.
TEST(CaptureChoice, ASessionThatIsEndingTriesNoFallback) {
    for (const char* mode : {"auto", "portal", "x11"}) {
        SCOPED_TRACE(mode);
        clear_capture_alert();
        test::LogCapture log;
        Recorder rec;
        rec.working = {"synthetic", "x11"};
        bool ending = false;
        auto factory = [&](const std::string& m, const std::string& display, uint32_t w, uint32_t h) {
            ending = true;  // the stop came while this attempt waited
            return rec.factory()(m, display, w, h);
        };
        rec.working.erase(mode);
        bool fell_back = true;
        auto capture = open_capture(mode, ":42", 64, 64, factory, &fell_back, [&] { return ending; });
        EXPECT_EQ(capture, nullptr);
        ASSERT_EQ(rec.attempts.size(), 1u);
        EXPECT_EQ(rec.attempts[0].mode, mode);
        EXPECT_FALSE(fell_back);
        EXPECT_FALSE(capture_alert());
        EXPECT_FALSE(log.contains("falling back"));
    }
    clear_capture_alert();
}

}  // namespace
}  // namespace qv

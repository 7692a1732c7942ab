// The doctor's child processes: what they print and their exit code come back, and a tool that
// hangs costs its time bound, whether it keeps its output open or closes it first.
#include "doctor/bounded_command.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.h"
#include "tests/support/test_env.h"

namespace qv::doctor {
namespace {

using namespace std::chrono_literals;

constexpr int kTimeoutMs = 400;
// The timeout, the SIGTERM grace (200 ms) and the test's own scheduling.
const int64_t kBoundMs = kTimeoutMs + 200 + test::scheduling_slack(1000ms).count();

TEST(BoundedCommand, RunCommandReportsWhatTheChildDidWithinItsBound) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool timed_out;
        int exit_code;
        const char* output;
    } const kCases[] = {
        {"prints and exits", {"sh", "-c", "echo out; echo err >&2; exit 3"}, false, 3, "out\nerr\n"},
        {"not installed", {"qv-no-such-program"}, false, 127, ""},
        {"hangs with its output open", {"sh", "-c", "echo started; exec sleep 30"}, true, -1, "started\n"},
        {"closes its output, then hangs",
         {"sh", "-c", "echo bye; exec sleep 30 >&- 2>&-"},
         false,
         -1,
         "bye\n"},
        {"reads nothing from standard input", {"sh", "-c", "cat; echo eof"}, false, 0, "eof\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const int64_t start = monotonic_ms();
        const CommandResult r = run_command(c.argv, kTimeoutMs);
        const int64_t took = monotonic_ms() - start;
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.timed_out, c.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.output, c.output);
        EXPECT_LT(took, kBoundMs);
    }
}

TEST(BoundedCommand, FirstOutputTellsWhenTheFirstByteCameAndEndsTheChild) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool missing;
        bool has_byte;
    } const kCases[] = {
        {"prints at once and would go on", {"sh", "-c", "echo x; exec sleep 30"}, false, true},
        {"stays silent", {"sleep", "30"}, false, false},
        {"only on standard error", {"sh", "-c", "echo x >&2; exec sleep 30"}, false, false},
        {"not installed", {"qv-no-such-program"}, true, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const int64_t start = monotonic_ms();
        const FirstBytes r = first_output(c.argv, kTimeoutMs);
        const int64_t took = monotonic_ms() - start;
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.missing, c.missing);
        EXPECT_EQ(r.after_ms >= 0, c.has_byte) << r.after_ms;
        if (c.has_byte) {
            EXPECT_LE(r.after_ms, took);
        }
        EXPECT_LT(took, kBoundMs);
    }
}

}  // namespace
}  // namespace qv::doctor

#include "session/end_reason.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "tests/support/test_env.h"

namespace qv {
namespace {

TEST(EndReason, FlagsOverrideTheLoopsReasonInOrder) {
    struct Case {
        EndFlags flags;
        const char* loop;
        const char* want;
    } const kCases[] = {
        {{}, "", "disconnect"},
        {{}, "capture_failed", "capture_failed"},
        {{}, "encode_failed", "encode_failed"},
        {{}, "disconnect_timeout", "disconnect_timeout"},
        {{.panic = true}, "encode_failed", "merchant_panic"},
        {{.panic = true, .shutdown = true, .end_requested = true, .stopped_by_platform = true},
         "",
         "merchant_panic"},
        {{.shutdown = true, .end_requested = true}, "disconnect_timeout", "shutdown"},
        {{.end_requested = true, .stopped_by_platform = true}, "", "client_end_session"},
        {{.stopped_by_platform = true}, "reconnect_key_error", "saas_terminated"},
    };
    for (const auto& c : kCases) EXPECT_EQ(decide_end_reason(c.flags, c.loop), c.want) << c.want;
}

// docs/platform-mode.md lists every end reason the platform can get, and no other.
TEST(EndReason, TheDocumentedReasonsAreEveryReasonTheAgentSends) {
    std::istringstream doc(test::read_file(test::source_dir() + "/docs/platform-mode.md"));
    std::set<std::string> documented;
    bool after_heading = false, in_table = false;
    const std::regex row(R"(^\| `([a-z_]+:?)(<[a-z]+>)?` \|)");
    for (std::string line; std::getline(doc, line);) {
        if (line == "Every end reason:") after_heading = true;
        if (after_heading && line.rfind("|---", 0) == 0) in_table = true;  // below the header row
        if (!in_table) continue;
        std::smatch m;
        if (std::regex_search(line, m, row)) documented.insert(m[1].str());
        if (line.empty() && !documented.empty()) break;
    }
    const std::set<std::string> in_code(std::begin(end_reason::kAllEndReasons),
                                        std::end(end_reason::kAllEndReasons));
    EXPECT_EQ(documented, in_code);
    EXPECT_EQ(in_code.size(), std::size(end_reason::kAllEndReasons)) << "a reason listed twice";
}

}  // namespace
}  // namespace qv

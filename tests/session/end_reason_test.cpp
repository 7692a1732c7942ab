#include "session/end_reason.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv

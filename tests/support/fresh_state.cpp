// Linked into every test binary: before each test the process-wide state that the agent's parts
// report to is put back to its start, so no test depends on what ran before it.
#include <gtest/gtest.h>

#include "core/process_flags.h"
#include "status/board.h"

namespace qv::test {
namespace {

class FreshProcessState : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        status::board().reset();
        shutdown_flag.store(false);
        panic_flag.store(false);
        g_last_signal.store(0);
    }
};

const bool kRegistered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
    return true;
}();

}  // namespace
}  // namespace qv::test

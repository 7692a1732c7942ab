// The audio thread's priority, each way for real: RealtimeKit's stand-in on a private bus that
// sets the thread's scheduler as the service does, SCHED_RR as root, and a nice value in a child
// that lost CAP_SYS_NICE and has only RLIMIT_NICE.
#include "audio/audio_thread_priority.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/capture/portal_peers.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Seen {
    AudioThreadPriority priority;
    pid_t tid = 0;
    int policy = -1;  // with SCHED_RESET_ON_FORK when it is set
    int rt_priority = -1;
    int nice = 0;
};

// In a thread of its own, so that the test's own threads keep their scheduling.
Seen raise_in_a_new_thread(const char* setting = nullptr) {
    Seen seen;
    std::thread([&] {
        seen.priority = raise_audio_thread_priority(setting);
        seen.tid = gettid();
        seen.policy = sched_getscheduler(0);
        sched_param param{};
        sched_getparam(0, &param);
        seen.rt_priority = param.sched_priority;
        seen.nice = getpriority(PRIO_PROCESS, id_t(seen.tid));
    }).join();
    return seen;
}

class RealtimeKitStandIn {
public:
    bool start(const test::SessionBus& bus, const std::vector<std::string>& options) {
        const std::string script = test::source_dir() + "/tests/peers/realtimekit.py";
        std::vector<std::string> argv = {"/usr/bin/python3", script,          "--address", bus.address(),
                                         "--record",        record_path(), "--ready",   dir_.file("ready")};
        argv.insert(argv.end(), options.begin(), options.end());
        if (!process_.start(argv, {}, dir_.file("kit.log"), dir_.file("kit.log"))) return false;
        return test::wait_until([&] { return !test::read_file(dir_.file("ready")).empty() || !process_.running(); },
                                20s) &&
               process_.running();
    }
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::istringstream lines(test::read_file(record_path()));
        for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
        return out;
    }
    std::string log() const { return test::read_file(dir_.file("kit.log")); }

private:
    std::string record_path() const { return dir_.file("calls.jsonl"); }
    test::TempDir dir_;
    test::ChildProcess process_;
};

class AudioThreadPriorityTest : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the stand-in sets another process's scheduling";
        if (!bus_.start()) GTEST_SKIP() << bus_.error();
        bus_env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str());
        getrlimit(RLIMIT_RTTIME, &rttime_);
    }
    void TearDown() override { setrlimit(RLIMIT_RTTIME, &rttime_); }
    test::SessionBus bus_;
    std::optional<test::ScopedEnv> bus_env_;
    rlimit rttime_{};
};

TEST_F(AudioThreadPriorityTest, ThroughRealtimeKitWhereItRuns) {
    RealtimeKitStandIn kit;
    ASSERT_TRUE(kit.start(bus_, {"--max-priority", "7"})) << kit.log();
    const Seen seen = raise_in_a_new_thread();
    EXPECT_EQ(seen.priority.kind, AudioThreadPriority::Kind::RealtimeKit) << seen.priority.notes;
    EXPECT_EQ(describe(seen.priority), "RealtimeKit, SCHED_RR 7") << "capped at RealtimeKit's maximum";
    EXPECT_EQ(seen.policy, SCHED_RR | SCHED_RESET_ON_FORK);
    EXPECT_EQ(seen.rt_priority, 7);
    const auto calls = kit.calls();
    ASSERT_EQ(calls.size(), 1u) << kit.log();
    EXPECT_EQ(calls[0].value("pid", 0), int(getpid()));
    EXPECT_EQ(calls[0].value("thread", 0), int(seen.tid)) << "the audio thread itself, not the process";
    EXPECT_EQ(calls[0].value("priority", 0), 7);
    EXPECT_EQ(calls[0].value("rttime_max", 0LL), kAudioRealtimeRunLimitUs);
}

TEST_F(AudioThreadPriorityTest, WhenRealtimeKitSaysNoTheThreadTakesRoundRobinItself) {
    RealtimeKitStandIn kit;
    ASSERT_TRUE(kit.start(bus_, {"--refuse"})) << kit.log();
    const Seen seen = raise_in_a_new_thread();
    EXPECT_EQ(describe(seen.priority), "SCHED_RR 10");
    EXPECT_EQ(seen.policy, SCHED_RR | SCHED_RESET_ON_FORK);
    EXPECT_EQ(seen.rt_priority, 10);
    EXPECT_EQ(kit.calls().size(), 1u);
    EXPECT_NE(seen.priority.notes.find("RealtimeKit: refused by the stand-in"), std::string::npos)
        << seen.priority.notes;
}

// The cases need a process without CAP_SYS_NICE; the kernel's own rules then decide.
int nice_in_a_child_without_cap_sys_nice(rlim_t rlimit_nice, const std::string& no_bus) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
        const rlimit nice{rlimit_nice, rlimit_nice}, rtprio{0, 0};
        rlimit old_nice{};
        getrlimit(RLIMIT_NICE, &old_nice);
        if ((rlimit_nice != old_nice.rlim_max && setrlimit(RLIMIT_NICE, &nice) != 0) ||
            setrlimit(RLIMIT_RTPRIO, &rtprio) != 0)
            _exit(101);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0) _exit(102);
        data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
        if (syscall(SYS_capset, &header, data) != 0) _exit(103);
        const AudioThreadPriority p = raise_audio_thread_priority(nullptr);
        const int nice_now = getpriority(PRIO_PROCESS, id_t(gettid()));
        if (p.kind == AudioThreadPriority::Kind::Normal) _exit(nice_now == 0 ? 0 : 104);
        if (p.kind != AudioThreadPriority::Kind::Nice || p.value != nice_now) _exit(105);
        _exit(-nice_now);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether this process may raise RLIMIT_NICE to `value` (CAP_SYS_RESOURCE, or a hard limit that
// high already); tried in a child, so nothing here changes.
bool can_raise_rlimit_nice(rlim_t value) {
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit nice{value, value};
        _exit(setrlimit(RLIMIT_NICE, &nice) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(AudioThreadPriorityTest, WithoutAnyRightItStaysNormal) {
    const std::string no_bus = "unix:path=" + test::TempDir().file("no-bus");
    EXPECT_EQ(nice_in_a_child_without_cap_sys_nice(0, no_bus), 0)
        << "101-103: the child's set-up failed, 104-105: a wrong result";
}

TEST_F(AudioThreadPriorityTest, WithoutTheRightToRealTimeANiceValueAsLowAsRlimitNiceAllows) {
    if (!can_raise_rlimit_nice(40)) GTEST_SKIP() << "needs CAP_SYS_RESOURCE to give a child RLIMIT_NICE above 0";
    struct Case {
        rlim_t rlimit_nice;
        int expected;  // minus the nice value; 0: stays normal
    } const kCases[] = {{40, 11}, {31, 11}, {25, 5}, {20, 0}};
    const std::string no_bus = "unix:path=" + test::TempDir().file("no-bus");
    for (const auto& c : kCases) {
        SCOPED_TRACE("RLIMIT_NICE " + std::to_string(c.rlimit_nice));
        EXPECT_EQ(nice_in_a_child_without_cap_sys_nice(c.rlimit_nice, no_bus), c.expected)
            << "101-103: the child's set-up failed, 104-105: a wrong result";
    }
}

TEST(AudioThreadPriority, QvAudioPriorityNormalLeavesTheThreadAsItIs) {
    const Seen seen = raise_in_a_new_thread("normal");
    EXPECT_EQ(describe(seen.priority), "normal (QV_AUDIO_PRIORITY=normal)");
    EXPECT_EQ(seen.policy, SCHED_OTHER);
    EXPECT_EQ(seen.nice, getpriority(PRIO_PROCESS, 0));
}

}  // namespace
}  // namespace qv

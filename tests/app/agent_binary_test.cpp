// Runs the built quovia-agent binary as a user would.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "app/options.h"
#include "core/unique_fd.h"
#include "tests/support/platform_backend.h"
#include "tests/support/test_env.h"
#include "tests/support/test_user.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::read_file;
using test::TempDir;

std::string agent_path() { return test::binary_dir() + "/app/quovia-agent"; }

class AgentBinary : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat st {};
        if (stat(agent_path().c_str(), &st) != 0)
            GTEST_SKIP() << "quovia-agent is not built at " << agent_path();
    }
    struct Result {
        int exit_code;
        std::string out;
        std::string err;
    };
    // Runs to completion (bounded); the log file, if any, goes into the temp dir.
    Result run(std::vector<std::string> args, std::vector<std::string> env = {},
               std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        args.insert(args.begin(), agent_path());
        // A private log and panic socket per run, unless the test names its own.
        env.insert(env.begin(), {"QV_LOG_FILE=" + dir_.file("agent.log"), "XDG_RUNTIME_DIR=" + dir_.path()});
        ChildProcess p;
        EXPECT_TRUE(p.start(args, env, dir_.file("out"), dir_.file("err")));
        int code = p.wait_exit(bound);
        Result r{code, read_file(dir_.file("out")), read_file(dir_.file("err"))};
        std::remove(dir_.file("out").c_str());
        std::remove(dir_.file("err").c_str());
        return r;
    }
    TempDir dir_;
};

TEST_F(AgentBinary, VersionAndHelpExitZero) {
    Result v = run({"--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_TRUE(std::regex_match(v.out, std::regex(R"(\d+\.\d+\.\d+\n)"))) << v.out;

    for (const char* help : {"--help", "-h"}) {
        Result h = run({help, "--no-such-thing"});
        EXPECT_EQ(h.exit_code, 0) << help;
        EXPECT_EQ(h.out, usage_text(agent_path())) << help;
        EXPECT_EQ(h.err, "") << help;
    }
}

TEST_F(AgentBinary, ArgumentErrorsExitTwoWithTheirErrorLine) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
        bool argument;  // a bad command line: the error, then a pointer to --help, and no log file yet
    };
    const Case kCases[] = {
        {{"--frobnicate"}, "[ERROR] unknown argument '--frobnicate' (see --help)\n", true},
        {{"--encoder", "qsv"}, "[ERROR] unknown encoder 'qsv'\n", true},
        {{"--codec", "h256"}, "[ERROR] unknown codec 'h256'\n", true},
        {{"--capture", "wayland"}, "[ERROR] unknown capture mode 'wayland'\n", true},
        {{"--port-base", "abc"},
         "[ERROR] option '--port-base' needs a whole number from 1 to 65530, not 'abc'\n",
         true},
        {{"--port-base", "-1"},
         "[ERROR] option '--port-base' needs a whole number from 1 to 65530, not '-1'\n",
         true},
        {{"--port-base", "47600x"},
         "[ERROR] option '--port-base' needs a whole number from 1 to 65530, not '47600x'\n",
         true},
        {{"--bogus", "--selftest"}, "[ERROR] unknown argument '--bogus' (see --help)\n", true},
        // Checked with the other arguments: nothing is printed or connected before the error.
        {{"--saas-url", "http://x", "--no-input"},
         "[ERROR] option '--saas-url' needs ws://host[:port] or wss://host[:port], not 'http://x'\n",
         true},
        {{"--saas-url", "ws://:443", "--no-input"},
         "[ERROR] option '--saas-url' has no host: 'ws://:443'\n",
         true},
        {{"--saas-url", "ws://127.0.0.1:99999", "--no-input"},
         "[ERROR] option '--saas-url' needs a port from 1 to 65535, not '99999' in 'ws://127.0.0.1:99999'\n",
         true},
        {{"--saas-url", "wss://127.0.0.1:443x", "--no-input"},
         "[ERROR] option '--saas-url' needs a port from 1 to 65535, not '443x' in 'wss://127.0.0.1:443x'\n",
         true},
        {{"--saas-url", "ws://127.0.0.1:41300", "--port-base", "41400", "--fps", "abc", "--width", "-5"},
         "[ERROR] option '--fps' needs a whole number from 1 to 120, not 'abc'\n",
         true},
        {{"--width", "1281"},
         "[ERROR] option '--width' needs an even whole number from 16 to 4096, not '1281'\n",
         true},
        {{"--bitrate", "0"},
         "[ERROR] option '--bitrate' needs a whole number from 200 to 200000, not '0'\n",
         true},
        {{"--reconnect-grace", "abc"},
         "[ERROR] option '--reconnect-grace' needs a whole number from 0 to 3600, not 'abc'\n",
         true},
        {{"--token-sha256", "nothex"},
         "[ERROR] option '--token-sha256' needs the SHA-256 of the session token: 64 hex digits (this value "
         "has 6 "
         "characters)\n",
         true},
        {{"--doctor", "--fps", "0"},
         "[ERROR] option '--fps' needs a whole number from 1 to 120, not '0'\n",
         true},
    };
    const std::string pointer = "Run '" + agent_path() + " --help' for the options.\n";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::remove(dir_.file("agent.log").c_str());
        Result r = run(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        if (c.argument) {
            // On an 80x24 terminal the error stays in sight: it and the pointer are all there is.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
            ASSERT_GE(r.err.size(), pointer.size());
            EXPECT_EQ(r.err.substr(r.err.size() - pointer.size()), pointer) << r.err;
        }
        struct stat st {};
        EXPECT_EQ(stat(dir_.file("agent.log").c_str(), &st) == 0, !c.argument);
    }
}

// A number in the agent's environment (agent.env hands the service its variables) is checked
// at start as an option is.
TEST_F(AgentBinary, ABadNumberInTheEnvironmentIsAnArgumentError) {
    struct Case {
        const char* variable;
        const char* error;
    } const kCases[] = {
        {"QV_PORTAL_TIMEOUT_MS=soon",
         "[ERROR] QV_PORTAL_TIMEOUT_MS needs a whole number of milliseconds from 1 to 600000, not 'soon'\n"},
        {"QV_DEBUG_DROP_PCT=150",
         "[ERROR] QV_DEBUG_DROP_PCT needs a whole number of per cent from 0 to 99, not '150'\n"},
    };
    const std::string pointer = "Run '" + agent_path() + " --help' for the options.\n";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.variable);
        Result r = run({"--no-input"}, {c.variable});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        ASSERT_GE(r.err.size(), pointer.size());
        EXPECT_EQ(r.err.substr(r.err.size() - pointer.size()), pointer) << r.err;
        struct stat st {};
        EXPECT_NE(stat(dir_.file("agent.log").c_str(), &st), 0) << "no log file for an argument error";
    }
}

TEST_F(AgentBinary, AMissingValueIsOneErrorLineAndAPointerToTheHelp) {
    Result r = run({"--verbose", "--port-base"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    const std::string pointer = "Run '" + agent_path() + " --help' for the options.\n";
    ASSERT_GE(r.err.size(), pointer.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - pointer.size()), pointer) << r.err;
    EXPECT_NE(r.err.find("[ERROR] option '--port-base' needs a value\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    struct stat st {};
    EXPECT_NE(stat(dir_.file("agent.log").c_str(), &st), 0) << "no log file for an argument error";
}

// The self-test runs before logging is set up: no log file, nothing but the report on stdout.
TEST_F(AgentBinary, SelftestPassesHereWithTheWholeReportAndNoLogFile) {
    Result r = run({"--selftest"}, {"QV_MEDIA_RFI=", "QV_AUDIO_PARITY="});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, read_file(test::source_dir() + "/tests/selftest/fixtures/selftest_pass.txt"));
    EXPECT_EQ(r.err, "");
    struct stat st {};
    EXPECT_NE(stat(dir_.file("agent.log").c_str(), &st), 0) << "the self-test writes no log file";

    // -v lets the components' lines through, on stderr.
    Result verbose = run({"--selftest", "-v"}, {"QV_MEDIA_RFI=", "QV_AUDIO_PARITY="});
    EXPECT_EQ(verbose.exit_code, 0);
    EXPECT_NE(verbose.err.find("VideoEncoder: using libx264"), std::string::npos) << verbose.err;
}

TEST_F(AgentBinary, SelftestWithRfiSwitchedOnFailsThatOneCheck) {
    Result r = run({"--selftest"}, {"QV_MEDIA_RFI=on"});
    EXPECT_EQ(r.exit_code, 1);
    std::vector<std::string> fails;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  FAIL  ", 0) == 0) fails.push_back(line);
    EXPECT_EQ(fails, std::vector<std::string>{"  FAIL  QV_MEDIA_RFI unset keeps RFI off"}) << r.out;
    const std::string end = "64 passed, 1 failed\nSELFTEST FAIL\n";
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
}

// Standalone run stopped by a signal; SIGUSR1 (panic) does not end the agent.
TEST_F(AgentBinary, StandaloneStopsCleanlyOnSignal) {
    struct Case {
        int sig;
        const char* line;
    };
    const Case kCases[] = {{SIGTERM, "quovia-agent stopped (signal=15)"},
                           {SIGINT, "quovia-agent stopped (signal=2)"}};
    for (const auto& c : kCases) {
        TempDir d;
        const std::string log = d.file("agent.log");
        test::PortLease lease(6);
        const uint16_t base = lease.base();
        ChildProcess p;
        ASSERT_TRUE(p.start({agent_path(), "--port-base", std::to_string(base), "--capture", "synthetic",
                             "--no-input", "--token-sha256", std::string(64, 'a')},
                            {"QV_LOG_FILE=" + log, "XDG_RUNTIME_DIR=" + d.path()}, d.file("out"),
                            d.file("err")));
        ASSERT_TRUE(
            test::wait_until([&] { return read_file(log).find("starting —") != std::string::npos; }, 10s))
            << read_file(d.file("err"));
        const std::string panic_socket = d.file("quovia-agent-panic.sock");
        struct stat sock {};
        ASSERT_EQ(stat(panic_socket.c_str(), &sock), 0) << "no panic socket";
        EXPECT_TRUE(S_ISSOCK(sock.st_mode));
        p.signal(SIGUSR1);
        p.signal(SIGUSR1);
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(p.running()) << "SIGUSR1 ended the agent";
        auto t0 = std::chrono::steady_clock::now();
        p.signal(c.sig);
        int code = p.wait_exit(5s);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(code, 0);
        EXPECT_LT(took, 2s);
        std::string text = read_file(log);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_NE(text.find("port_base=" + std::to_string(base) + " capture=synthetic codec=h264"),
                  std::string::npos);
        struct stat st {};
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The listener was stopped on the way out and took its socket with it.
        EXPECT_NE(stat(panic_socket.c_str(), &st), 0);
    }
}

// A log that cannot be written costs the log, not the screen: the owner is told why, before the
// screen starts and on it.
TEST_F(AgentBinary, UnwritableLogFileKeepsTheScreenAndSaysWhy) {
    std::string plain = dir_.file("plain");
    std::ofstream(plain) << "x";
    const std::string bad = plain + "/agent.log";
    const std::string warn =
        "[WARN ] Log file " + bad +
        " cannot be written (Not a directory) - the status screen runs without a log file";
    struct Case {
        std::vector<std::string> extra;
        bool screen;
    } const kCases[] = {{{}, true}, {{"--verbose"}, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.screen ? "screen" : "--verbose");
        test::PortLease lease(6);
        std::vector<std::string> args = {agent_path(), "--no-input", "--port-base", std::to_string(lease.base())};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ChildProcess p;
        ASSERT_TRUE(p.start(args, {"QV_LOG_FILE=" + bad, "XDG_RUNTIME_DIR=" + dir_.path(), "QV_LANG=en"},
                            dir_.file("out"), dir_.file("err")));
        const std::string started = c.screen ? "Agent started" : "starting —";
        const std::string where = c.screen ? "out" : "err";
        ASSERT_TRUE(test::wait_until(
            [&] { return read_file(dir_.file(where)).find(started) != std::string::npos; }, 10s))
            << read_file(dir_.file("err"));
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(5s), 0);
        const std::string out = read_file(dir_.file("out"));
        const std::string err = read_file(dir_.file("err"));
        if (c.screen) {
            EXPECT_NE(err.find(warn), std::string::npos) << err;
            EXPECT_NE(out.find("No log file: " + bad + " (Not a directory)\n"), std::string::npos) << out;
            EXPECT_NE(out.find("Quovia agent stopped.\n"), std::string::npos) << out;
            EXPECT_EQ(err.find("quovia-agent stopped"), std::string::npos)
                << "the raw log replaced the screen";
        } else {
            EXPECT_NE(err.find("[WARN ] Log file " + bad +
                               " cannot be written (Not a directory) - logging to the terminal only"),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("quovia-agent stopped (signal=15)"), std::string::npos);
        }
        std::remove(dir_.file("out").c_str());
        std::remove(dir_.file("err").c_str());
    }
}

// This PC's agent token is a credential: once the agent has read it, neither its command line (ps,
// /proc/<pid>/cmdline) nor its environment (/proc/<pid>/environ) shows it, and the tools it starts
// do not inherit it.
TEST_F(AgentBinary, TheTokenIsGoneFromTheCommandLineTheEnvironmentAndTheChildren) {
    test::PortLease lease(6);
    ASSERT_NE(lease.base(), 0) << "no port lease";
    const std::string base = std::to_string(lease.base());
    const std::string typed = "pc-token-typed-9c2e71";
    const std::string passed = "pc-token-service-41d7b3";
    const std::string log = dir_.file("agent.log");
    ChildProcess agent;
    ASSERT_TRUE(agent.start({agent_path(), "--capture", "synthetic", "--no-input", "--port-base", base,
                             "--token-sha256", std::string(64, 'a'), "--token", typed},
                            {"QV_LOG_FILE=" + log, "XDG_RUNTIME_DIR=" + dir_.path(), "QV_TOKEN=" + passed},
                            dir_.file("out"), dir_.file("err")));
    // Up and waiting for its launcher: its command line was read long before.
    ASSERT_TRUE(test::wait_until(
        [&] { return read_file(log).find("Panic: local stop channel") != std::string::npos; },
        test::scheduling_slack(10s)))
        << read_file(log);
    const std::string proc = "/proc/" + std::to_string(agent.pid());
    const std::string cmdline = read_file(proc + "/cmdline");
    const std::string environment = read_file(proc + "/environ");
    EXPECT_NE(cmdline.find("--token-sha256"), std::string::npos) << "not the agent's command line";
    EXPECT_NE(environment.find("QV_LOG_FILE=" + log), std::string::npos) << "not the agent's environment";
    EXPECT_EQ(cmdline.find(typed), std::string::npos) << "ps shows the token";
    EXPECT_EQ(environment.find(passed), std::string::npos) << "/proc/<pid>/environ shows the token";
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(test::scheduling_slack(10s)), 0);

    // A tool the agent starts (the doctor's pactl, here one that writes down what it was given).
    const std::string bin = dir_.file("bin");
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    const std::string seen = dir_.file("pactl.env");
    std::ofstream(bin + "/pactl") << "#!/bin/sh\nenv > '" << seen << "'\nexit 1\n";
    ASSERT_EQ(::chmod((bin + "/pactl").c_str(), 0700), 0);
    const char* path = std::getenv("PATH");
    run({"--doctor", "--capture", "synthetic", "--no-input", "--audio", "--port-base", base, "--token-sha256",
         std::string(64, 'a')},
        {"QV_TOKEN=" + passed, "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")},
        test::scheduling_slack(30s));
    const std::string given = read_file(seen);
    ASSERT_NE(given.find("LC_ALL=C"), std::string::npos) << "the agent did not run pactl";
    EXPECT_EQ(given.find(passed), std::string::npos) << given;
    EXPECT_EQ(given.find("QV_TOKEN"), std::string::npos) << given;
}

// A second agent of the same user would take the first one's emergency stop, and on the same
// port base its ports: it is refused, and the first one's stop keeps working.
TEST_F(AgentBinary, ASecondAgentIsRefusedAndTheFirstKeepsItsStop) {
    test::PortLease lease(12);
    ASSERT_NE(lease.base(), 0) << "no port lease";
    const uint16_t base = lease.base();
    const std::string log = dir_.file("first.log");
    const std::vector<std::string> standalone = {"--capture", "synthetic", "--no-input", "--token-sha256",
                                                 std::string(64, 'a')};
    auto args_for = [&](uint16_t port_base) {
        std::vector<std::string> args = {agent_path(), "--port-base", std::to_string(port_base)};
        args.insert(args.end(), standalone.begin(), standalone.end());
        return args;
    };
    ChildProcess first;
    ASSERT_TRUE(first.start(args_for(base), {"QV_LOG_FILE=" + log, "XDG_RUNTIME_DIR=" + dir_.path()},
                            dir_.file("first.out"), dir_.file("first.err")));
    ASSERT_TRUE(test::wait_until(
        [&] { return read_file(log).find("Panic: local stop channel") != std::string::npos; }, 10s))
        << read_file(log);
    const std::string panic = dir_.file("quovia-agent-panic.sock");
    const std::string first_pid = "(pid " + std::to_string(first.pid()) + ", quovia-agent)";

    TempDir other_runtime;
    struct Case {
        const char* name;
        std::string runtime_dir;
        uint16_t port_base;
        std::string error;
    } const kCases[] = {
        {"same stop channel", dir_.path(), uint16_t(base + 6),
         "[ERROR] another agent is running: its stop channel " + panic + " answers " + first_pid + "\n"},
        {"same port base", other_runtime.path(), base,
         "[ERROR] another agent is running: it holds port base " + std::to_string(base) + " " + first_pid +
             "\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::remove(dir_.file("second.log").c_str());
        std::vector<std::string> args = args_for(c.port_base);
        args.erase(args.begin());  // run() puts the program first
        Result second =
            run(args, {"QV_LOG_FILE=" + dir_.file("second.log"), "XDG_RUNTIME_DIR=" + c.runtime_dir});
        EXPECT_EQ(second.exit_code, 2);
        EXPECT_NE(second.err.find(c.error), std::string::npos) << second.err;
        EXPECT_NE(read_file(dir_.file("second.log")).find(c.error), std::string::npos)
            << "the log has it too";
        EXPECT_EQ(second.err.find("Panic: local stop channel"), std::string::npos) << second.err;
    }
    ASSERT_TRUE(first.running());
    struct stat sock {};
    ASSERT_EQ(stat(panic.c_str(), &sock), 0) << "the refused agents removed the first one's socket";
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::snprintf(where.sun_path, sizeof where.sun_path, "%s", panic.c_str());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::write(client.get(), "stop", 4), 4);
    EXPECT_TRUE(test::wait_until(
        [&] { return read_file(log).find("PANIC: local stop requested") != std::string::npos; }, 5s))
        << "the stop did not reach the first agent";
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(5s), 0);
}

// Another program on the control port: named at start, no launcher is let in, and the turns wait
// 1, 2, 4 ... s instead of trying every second with the wrong reason.
TEST_F(AgentBinary, ATakenControlPortIsNamedAndRetriedWithAGrowingWait) {
    test::PortLease lease(6);
    ASSERT_NE(lease.base(), 0) << "no port lease";
    const uint16_t base = lease.base();
    const uint16_t control = uint16_t(base + 3);
    UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(control);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    int one = 1;
    ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);

    const std::string log = dir_.file("agent.log");
    ChildProcess p;
    ASSERT_TRUE(p.start({agent_path(), "--port-base", std::to_string(base), "--capture", "synthetic",
                         "--no-input", "--token-sha256", std::string(64, 'a')},
                        {"QV_LOG_FILE=" + log, "XDG_RUNTIME_DIR=" + dir_.path(), "QV_LANG=en"},
                        dir_.file("out"), dir_.file("err")));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::wait_until(
        [&] { return read_file(log).find("Ports: trying again in 4 s") != std::string::npos; }, 20s))
        << read_file(log);
    const auto waited = std::chrono::steady_clock::now() - t0;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(5s), 0);
    const std::string text = read_file(log);
    const std::string program = test::own_program_name();
    const std::string taken = "TCP " + std::to_string(control) + " (control) is taken by pid " +
                              std::to_string(getpid()) + " (" + program + ")";
    EXPECT_NE(text.find("[WARN ] Ports: " + taken + " — sessions wait until it is free"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[WARN ] Session: " + taken + " — no launcher is let in"), std::string::npos) << text;
    EXPECT_NE(text.find("Standalone session ended: bind_failed:" + std::to_string(control)),
              std::string::npos);
    EXPECT_EQ(text.find("AUTH_FAIL"), std::string::npos) << text;
    EXPECT_EQ(text.find("TcpControlServer: listening"), std::string::npos) << "a launcher was let in";
    for (const char* wait : {"Ports: trying again in 1 s", "Ports: trying again in 2 s"}) {
        size_t count = 0;
        for (size_t at = text.find(wait); at != std::string::npos; at = text.find(wait, at + 1)) ++count;
        EXPECT_EQ(count, 1u) << wait;
    }
    // The first two waits (1 + 2 s) lie between the start and the third one.
    EXPECT_GE(waited, 3s);
    EXPECT_NE(read_file(dir_.file("out"))
                  .find("! Port " + std::to_string(control) +
                        " is taken by another program. Close it or change PORT_BASE in "
                        "agent.env."),
              std::string::npos)
        << read_file(dir_.file("out"));
}

// --doctor as the owner runs it: one line per check, the fix under a WARN or FAIL, a summary, in
// the screen's language; the same as one JSON object; no log file, nothing else on the terminal.
TEST_F(AgentBinary, DoctorReportsInTheScreensLanguageAndAsJson) {
    test::PortLease lease(6);
    const std::string base = std::to_string(lease.base());
    const std::vector<std::string> quiet_pc = {"--doctor",       "--capture",         "synthetic",
                                               "--no-input",     "--port-base",       base,
                                               "--token-sha256", std::string(64, 'a')};
    // The doctor's own bounds add up to a few seconds; a sanitizer build is slower at every step.
    const auto bound = test::scheduling_slack(30s);
    Result en = run(quiet_pc, {"QV_LANG=en"}, bound);
    // Warnings only (the test pattern, input off, no platform): ready, exit 0.
    EXPECT_EQ(en.exit_code, 0) << en.out;
    EXPECT_EQ(en.err, "");
    std::vector<std::string> lines;
    std::istringstream in(en.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 10u) << en.out;
    EXPECT_NE(lines.front().find(": is this PC ready to be rented?"), std::string::npos);
    EXPECT_EQ(lines.back().rfind("Ready to be rented, with warnings: ", 0), 0u) << lines.back();
    const char* const kNames[] = {
        "Desktop capture", "Encoders", "Encoder speed", "Sound", "Keyboard and mouse",
        "Ports",           "Platform", "Files",         "Clock"};
    size_t next = 1;
    for (const char* name : kNames) {
        ASSERT_LT(next, lines.size()) << en.out;
        const std::string& line = lines[next++];
        EXPECT_TRUE(std::regex_search(line, std::regex("^(OK|WARN|FAIL) +" + std::string(name) + "  ")))
            << line;
        if (line.rfind("OK", 0) != 0) {
            ASSERT_LT(next, lines.size());
            EXPECT_EQ(lines[next++].rfind("      \u2192 ", 0), 0u) << "no fix under " << line;
        }
    }
    struct stat st {};
    EXPECT_NE(stat(dir_.file("agent.log").c_str(), &st), 0) << "the doctor writes no log file";

    Result ru = run(quiet_pc, {"QV_LANG=ru_RU.UTF-8"}, bound);
    EXPECT_EQ(ru.exit_code, 0);
    EXPECT_NE(ru.out.find("готов ли этот ПК к\u00a0аренде?"), std::string::npos) << ru.out;
    EXPECT_NE(ru.out.find("Клавиатура и\u00a0мышь"), std::string::npos) << ru.out;

    std::vector<std::string> json_args = quiet_pc;
    json_args.push_back("--json");
    Result json = run(json_args, {"QV_LANG=en"}, bound);
    EXPECT_EQ(json.exit_code, 0);
    const auto j = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << json.out;
    EXPECT_EQ(j.at("ready"), true);
    ASSERT_EQ(j.at("checks").size(), 9u);
    EXPECT_EQ(j.at("checks")[0].at("check"), "capture");
    EXPECT_EQ(j.at("checks")[0].at("verdict"), "warn");
    EXPECT_EQ(j.at("checks")[4].at("verdict"), "warn");  // input off

    // The keyboard and mouse of this machine, as the owner would meet them.
    Result with_input =
        run({"--doctor", "--capture", "synthetic", "--port-base", base}, {"QV_LANG=en"}, bound);
    const bool writable = access("/dev/uinput", W_OK) == 0;
    EXPECT_EQ(with_input.exit_code, writable ? 0 : 1) << with_input.out;
    if (access("/dev/uinput", F_OK) != 0) {
        EXPECT_NE(with_input.out.find(
                      "FAIL  Keyboard and mouse  /dev/uinput is missing: the uinput module is not loaded\n"
                      "      \u2192 Run sudo modprobe uinput"),
                  std::string::npos)
            << with_input.out;
    }
}

// Standalone without a launcher's token hash, as the shipped agent.env leaves it: every launcher
// would be refused, so the doctor FAILs it and says what to set where, in both languages.
TEST_F(AgentBinary, DoctorFailsAStandalonePcWithoutATokenHash) {
    test::PortLease lease(6);
    const std::vector<std::string> args = {"--doctor",   "--capture",   "synthetic",
                                           "--no-input", "--port-base", std::to_string(lease.base())};
    struct Case {
        const char* lang;
        const char* line;
        const char* fix;
    } const kCases[] = {
        {"QV_LANG=en",
         "^FAIL +Platform +no --saas-url and no --token-sha256: the PC runs standalone and refuses every "
         "launcher$",
         "\u2192 Set TOKEN_SHA256 in agent.env (--token-sha256)"},
        {"QV_LANG=ru_RU.UTF-8", "^FAIL +Платформа +нет ни\u00a0--saas-url, ни\u00a0--token-sha256: ",
         "\u2192 Задайте TOKEN_SHA256 в\u00a0agent.env (--token-sha256)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.lang);
        Result r = run(args, {c.lang}, test::scheduling_slack(30s));
        EXPECT_EQ(r.exit_code, 1) << r.out;
        std::istringstream in(r.out);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return std::regex_search(l, std::regex(c.line));
        });
        ASSERT_NE(at, lines.end()) << r.out;
        ASSERT_NE(at + 1, lines.end()) << r.out;
        EXPECT_NE((at + 1)->find(c.fix), std::string::npos) << *(at + 1);
    }
}

// The doctor only looks. Run as an owner runs it (no QV_LOG_FILE, a home of its own, a program
// directory it may not write, so the log's place is the state directory), it leaves that home
// as it found it: no directories for a log it never writes.
TEST_F(AgentBinary, TheDoctorWritesNothing) {
    std::string why;
    const auto user = test::unprivileged_user(why);
    if (!user) GTEST_SKIP() << why;
    const std::string program_dir = agent_path().substr(0, agent_path().rfind('/'));
    ChildProcess probe;
    std::vector<std::string> can_write = user->prefix;
    can_write.insert(can_write.end(), {"test", "-w", program_dir});
    ASSERT_TRUE(probe.start(can_write));
    if (probe.wait_exit(10s) == 0)
        GTEST_SKIP() << program_dir << " is writable for the test's user: the log would go there, and the "
                     << "state directory the doctor used to make is never reached";
    TempDir home;
    TempDir runtime;
    ASSERT_TRUE(user->give(home.path()) && user->give(runtime.path()));
    test::PortLease lease(6);
    std::vector<std::string> argv = user->prefix;
    argv.insert(argv.end(), {agent_path(), "--doctor", "--capture", "synthetic", "--no-input", "--port-base",
                             std::to_string(lease.base())});
    ChildProcess doctor;
    ASSERT_TRUE(doctor.start(argv,
                             {"HOME=" + home.path(), "XDG_STATE_HOME=", "XDG_CONFIG_HOME=", "QV_LOG_FILE=",
                              "XDG_RUNTIME_DIR=" + runtime.path(), "QV_LANG=en"},
                             dir_.file("out"), dir_.file("err")));
    EXPECT_EQ(doctor.wait_exit(test::scheduling_slack(30s)), 1) << read_file(dir_.file("out"));
    const std::string out = read_file(dir_.file("out"));
    EXPECT_NE(out.find("log " + home.path() + "/.local/state/quovia/agent.log: will be created"),
              std::string::npos)
        << out;
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
        made.push_back(entry.path().string());
    EXPECT_TRUE(made.empty()) << made.front();
}

// An agent of this user is running in platform mode: the doctor checks the way to the platform up
// to TLS and leaves the agent's link alone; the platform sees no second connection.
TEST_F(AgentBinary, DoctorBesideARunningAgentLeavesItsLinkAlone) {
    if (std::string why = test::PlatformBackend::unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::PlatformBackend backend;
    test::PlatformBackend::Setup setup;
    setup.token = "pc-token-doctor-beside";
    ASSERT_TRUE(backend.start(setup)) << backend.stderr_text();
    test::PortLease lease(6);
    const std::string base = std::to_string(lease.base());
    const std::string log = dir_.file("running.log");
    ChildProcess agent;
    ASSERT_TRUE(
        agent.start({agent_path(), "--no-input", "--port-base", base, "--saas-url", backend.url()},
                    {"QV_LOG_FILE=" + log, "XDG_RUNTIME_DIR=" + dir_.path(), "QV_TOKEN=" + setup.token},
                    dir_.file("agent.out"), dir_.file("agent.err")));
    ASSERT_TRUE(backend.wait_for_messages("register", 1, 30s)) << read_file(log);

    Result doctor = run(
        {"--doctor", "--json", "--capture", "synthetic", "--port-base", base, "--saas-url", backend.url()},
        {"QV_TOKEN=" + setup.token, "QV_LOG_FILE=" + dir_.file("doctor.log")}, test::scheduling_slack(30s));
    const auto j = nlohmann::json::parse(doctor.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << doctor.out << doctor.err;
    const auto& platform = j.at("checks")[6];
    EXPECT_EQ(platform.at("check"), "platform");
    EXPECT_EQ(platform.at("verdict"), "warn");
    EXPECT_NE(platform.at("found").get<std::string>().find("the token was not tried"), std::string::npos)
        << platform.dump();
    EXPECT_NE(j.at("checks")[5].at("found").get<std::string>().find("an agent runs on this port base (pid " +
                                                                    std::to_string(agent.pid()) + ")"),
              std::string::npos)
        << j.at("checks")[5].dump();
    std::this_thread::sleep_for(test::scheduling_slack(300ms));
    EXPECT_EQ(backend.events("request").size(), 1u) << "the doctor sent an upgrade beside the running agent";
    EXPECT_TRUE(backend.events("closed").empty()) << "the running agent's link was closed";
    ASSERT_TRUE(agent.running());
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(5s), 0);
}

// --saas-url with an IPv6 address in brackets, from the command line to the platform and back:
// resolved, connected, the Host header in brackets, over wss:// the certificate checked for the
// address; and the doctor's check of the same URL.
TEST_F(AgentBinary, AnIpv6PlatformUrlWorksEndToEnd) {
    if (std::string why = test::PlatformBackend::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = test::no_ipv6_loopback(); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = test::TestCertificates::unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::TestCertificates certs;
    ASSERT_TRUE(certs.make(dir_.path())) << read_file(dir_.file("openssl.log"));
    const std::string token = "pc-token-ipv6-77c2";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss://[::1]" : "ws://[::1]");
        test::PlatformBackend backend;
        test::PlatformBackend::Setup setup;
        setup.host = "::1";
        setup.token = token;
        if (tls) {
            setup.cert = certs.cert;  // names IP ::1
            setup.key = certs.key;
        }
        ASSERT_TRUE(backend.start(setup)) << backend.stderr_text();
        const std::string url = backend.url(tls);
        const std::string where = "[::1]:" + std::to_string(backend.port());
        ASSERT_EQ(url, std::string(tls ? "wss://" : "ws://") + where);
        test::PortLease lease(6);
        const std::string base = std::to_string(lease.base());
        const std::vector<std::string> env = {"QV_TOKEN=" + token, "SSL_CERT_FILE=" + certs.ca, "QV_LANG=en"};

        Result doctor = run({"--doctor", "--json", "--capture", "synthetic", "--no-input", "--port-base",
                             base, "--saas-url", url},
                            env, test::scheduling_slack(30s));
        const auto j = nlohmann::json::parse(doctor.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << doctor.out << doctor.err;
        const auto& platform = j.at("checks")[6];
        EXPECT_EQ(platform.at("verdict"), tls ? "ok" : "warn") << platform.dump();
        EXPECT_EQ(platform.at("found"),
                  (tls ? "wss://" : "ws://") + where + " (::1): " +
                      (tls ? "DNS, TCP and TLS fine; the platform accepted the token"
                           : "DNS and TCP fine; the platform accepted the token, over ws:// "
                             "without TLS"));
        ASSERT_TRUE(backend.wait_for([&] { return backend.events("request").size() == 1; }, 10s));
        EXPECT_EQ(backend.events("request")[0]["headers"]["Host"], where) << "the doctor's Host header";

        const std::string log = dir_.file("ipv6.log");
        ChildProcess agent;
        std::vector<std::string> agent_env = env;
        agent_env.insert(agent_env.end(), {"QV_LOG_FILE=" + log, "XDG_RUNTIME_DIR=" + dir_.path()});
        ASSERT_TRUE(agent.start({agent_path(), "--no-input", "--port-base", base, "--saas-url", url},
                                agent_env, dir_.file("agent.out"), dir_.file("agent.err")));
        ASSERT_TRUE(backend.wait_for_messages("register", 1, 30s)) << read_file(log);
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(10s), 0);
        const auto requests = backend.events("request");
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1]["headers"]["Host"], where) << "the agent's Host header";
        EXPECT_EQ(requests[1]["peer"], "::1");
        const std::string text = read_file(log);
        EXPECT_NE(text.find("SaaS: " + url), std::string::npos) << text;
        EXPECT_NE(text.find("SaasConnector: connecting to " + where), std::string::npos) << text;
        if (tls) {
            EXPECT_NE(text.find("SaasConnector: TLS established"), std::string::npos) << text;
        }
        for (auto& v : backend.events("violation")) ADD_FAILURE() << v.dump();
        std::remove(log.c_str());
    }
}

TEST_F(AgentBinary, PlatformModeKeepsRetryingAnUnreachableBackendAndStopsOnSignal) {
    const std::string log = dir_.file("agent.log");
    test::RefusingPort refusing;
    const std::string where = "127.0.0.1:" + std::to_string(refusing.port());
    ChildProcess p;
    test::PortLease lease(6);
    ASSERT_TRUE(p.start({agent_path(), "--no-input", "--port-base", std::to_string(lease.base()),
                         "--saas-url", "ws://" + where + "/agent"},
                        {"QV_LOG_FILE=" + log, "XDG_RUNTIME_DIR=" + dir_.path()}, dir_.file("out"),
                        dir_.file("err")));
    ASSERT_TRUE(test::wait_until(
        [&] {
            return read_file(log).find("SaasConnector: disconnected, retry in 2000ms") != std::string::npos;
        },
        20s))
        << read_file(log);
    const auto t0 = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "a backoff wait does not hold the stop up";
    std::string text = read_file(log);
    EXPECT_NE(text.find("[WARN ] SaaS: ws://" + where + " — PLAINTEXT WebSocket (no TLS)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[WARN ] No --token given"), std::string::npos);
    EXPECT_NE(text.find("[INFO ] sysinfo: cpu='"), std::string::npos);
    EXPECT_NE(text.find("[WARN ] SaasConnector: TCP connect to " + where + " failed"), std::string::npos);
    EXPECT_NE(text.find("[INFO ] SaasConnector: stopped\n"), std::string::npos);
    EXPECT_NE(text.find("[INFO ] quovia-agent stopped\n"), std::string::npos);
    EXPECT_EQ(text.find("not available in this build - no session"), std::string::npos);
}

}  // namespace
}  // namespace qv

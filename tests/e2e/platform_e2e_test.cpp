// The agent binary in platform mode: the python platform backend rents the PC out, the
// reference launcher plays, and the reports come back.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "tests/e2e/agent_harness.h"
#include "tests/e2e/platform_session.h"
#include "tests/support/core_file.h"
#include "tests/support/platform_backend.h"
#include "tests/support/test_user.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PlatformBackend;

constexpr const char* kAgentToken = "pc-token-e2e-5d1c";

class PlatformE2E : public testing::Test {
protected:
    void SetUp() override {
        if (std::string missing = missing_binaries(); !missing.empty())
            GTEST_SKIP() << "needs the built binaries: " << missing;
        if (std::string why = PlatformBackend::unavailable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_NE(agent_.port_base(), 0) << "no port lease";
        PlatformBackend::Setup setup;
        setup.token = kAgentToken;
        setup.scenario = {{"default", {{"actions", {{{"wait_for", "register"}}}}}}};
        ASSERT_TRUE(backend_.start(setup)) << backend_.stderr_text();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        EXPECT_EQ(agent_.stop_and_collect_findings(), "");
        if (HasFailure())
            std::cerr << "---- agent log ----\n" << agent_.log() << "---- end of agent log ----\n";
    }

    std::vector<json> session_messages(const std::string& type, const std::string& id) {
        std::vector<json> out;
        for (auto& m : backend_.messages(type))
            if (m.value("session_id", "") == id) out.push_back(m);
        return out;
    }
    double arrival(const std::string& type, const std::string& id) {
        for (auto& r : backend_.events("message"))
            if (r["json"].is_object() && r["json"].value("type", "") == type &&
                r["json"].value("session_id", "") == id)
                return r["t"];
        return -1;
    }

    PlatformBackend backend_;
    Agent agent_;
};

TEST_F(PlatformE2E, RentedSessionsReportReadyStatsAndTheirEnd) {
    ASSERT_TRUE(agent_.start({"--saas-url", backend_.url() + "/ignored/path", "--token", kAgentToken,
                              "--capture", "synthetic", "--no-input", "--reconnect-grace", "0"},
                             {"DISPLAY=", "WAYLAND_DISPLAY="}, "SaaS mode: waiting for prepare_session..."));
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 60s)) << agent_.log();
    EXPECT_TRUE(backend_.events("violation").empty()) << backend_.events("violation")[0].dump();
    EXPECT_EQ(backend_.events("request").at(0)["path"], "/agent/connect");
    json reg = backend_.messages("register").at(0);
    EXPECT_EQ(reg["port_base"], agent_.port_base());
    EXPECT_EQ(reg["supported_codecs"], json::parse(R"(["h264","hevc"])"));
    EXPECT_EQ(reg["max_resolution"], "1920x1080");
    EXPECT_EQ(reg["max_fps"], 60);
    EXPECT_GT(reg["ram_mb"].get<int>(), 0);
    EXPECT_EQ(agent_.count_in_log("[WARN ] SaaS: ws://127.0.0.1:" + std::to_string(backend_.port()) +
                                  " — PLAINTEXT WebSocket (no TLS)"),
              1);
    EXPECT_EQ(agent_.count_in_log("[INFO ] sysinfo: cpu='"), 1);

    // Session 1: the launcher streams 12 s and ends the session itself.
    MasterKey key1;
    const std::string listening =
        "TcpControlServer: listening on port " + std::to_string(agent_.port_base() + 3);
    backend_.send(prepare_session("e2e-1", key1, sha256_hex(agent_.token())));
    ASSERT_TRUE(agent_.wait_for_log(listening, 30s));
    LauncherRun run = run_launcher(agent_,
                                   {"--width", "320", "--height", "240", "--fps", "30", "--bitrate", "2000",
                                    "--duration", "12", "--end-session"},
                                   120s);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const json& s = run.summary;
    EXPECT_GT(s.value("frames_decoded", 0), 0);
    // The launcher derives nothing: it reports what it was given, and that is what the master key gives.
    EXPECT_EQ(s["keys"]["video"], key1.derived_fingerprint(1, "qvvideo1"));
    EXPECT_EQ(s["keys"]["audio"], key1.derived_fingerprint(2, "qvaudio1"));
    EXPECT_EQ(s["keys"]["input"], key1.derived_fingerprint(3, "qvinput1"));

    ASSERT_TRUE(backend_.wait_for([&] { return !session_messages("session_ended", "e2e-1").empty(); }, 30s))
        << agent_.log();
    auto ready = session_messages("session_ready", "e2e-1");
    ASSERT_EQ(ready.size(), 1u);
    // The agent's own end of its platform connection, which the backend sees it come from.
    EXPECT_EQ(ready[0]["public_ip"], backend_.events("request").at(0)["peer"]);
    EXPECT_EQ(ready[0]["public_ip"], "127.0.0.1");
    EXPECT_EQ(ready[0]["ports"], json({{"video", agent_.port_base()},
                                       {"audio", agent_.port_base() + 1},
                                       {"input", agent_.port_base() + 2}}));
    auto stats = session_messages("session_stats", "e2e-1");
    ASSERT_GE(stats.size(), 1u) << "a 12 s stream reports once after 10 s";
    EXPECT_GE(arrival("session_stats", "e2e-1") - arrival("session_ready", "e2e-1"), 9.9);
    EXPECT_GT(stats[0]["fps"].get<double>(), 0.0);
    EXPECT_EQ(stats[0]["bitrate_kbps"], 2000.0);
    EXPECT_GE(stats[0]["uptime_sec"].get<double>(), 10.0);
    EXPECT_TRUE(stats[0]["latency_ms"].is_number());
    EXPECT_TRUE(stats[0]["packet_loss_pct"].is_number());
    auto ended = session_messages("session_ended", "e2e-1").at(0);
    EXPECT_EQ(ended["reason"], "client_end_session");
    EXPECT_GE(ended["duration_sec"].get<int>(), 11);
    // The heartbeats of the 12 s carry the host's load: the share of busy time since boot on the
    // first, and what /proc/meminfo calls available.
    auto heartbeats = backend_.messages("heartbeat");
    ASSERT_GE(heartbeats.size(), 1u);
    EXPECT_GT(heartbeats[0]["cpu_pct"].get<double>(), 0.0);
    EXPECT_LE(heartbeats[0]["cpu_pct"].get<double>(), 100.0);
    EXPECT_GT(heartbeats[0]["ram_mb_free"].get<double>(), 0.0);

    // Session 2: the platform terminates it while the launcher still plays.
    MasterKey key2;
    backend_.send(prepare_session("e2e-2", key2, sha256_hex(agent_.token())));
    ASSERT_TRUE(agent_.wait_for_log(listening, 30s, 2));
    auto second = std::async(std::launch::async, [&] {
        return run_launcher(agent_, {"--width", "320", "--height", "240", "--fps", "30", "--duration", "60"},
                            120s);
    });
    ASSERT_TRUE(backend_.wait_for([&] { return !session_messages("session_ready", "e2e-2").empty(); }, 60s));
    backend_.send({{"type", "terminate_session"}, {"session_id", "e2e-2"}});
    ASSERT_TRUE(backend_.wait_for([&] { return !session_messages("session_ended", "e2e-2").empty(); }, 30s))
        << agent_.log();
    EXPECT_EQ(session_messages("session_ended", "e2e-2").at(0)["reason"], "saas_terminated");
    EXPECT_EQ(agent_.count_in_log("[WARN ] SaaS terminate_session e2e-2 (saas_terminated)"), 1);
    EXPECT_EQ(agent_.count_in_log("Session end (saas_terminated)"), 1);
    LauncherRun run2 = second.get();
    EXPECT_EQ(run2.summary["keys"]["video"], key2.derived_fingerprint(1, "qvvideo1"));
    EXPECT_EQ(run2.summary["session_end"]["how"], "agent_closed");
    EXPECT_EQ(agent_.count_in_log("SaaS: waiting for next prepare_session..."), 2);

    agent_.signal(SIGTERM);
    EXPECT_EQ(agent_.wait_exit(30s), 0);
    const std::string log = agent_.log();
    EXPECT_NE(log.find("[INFO ] SaasConnector: stopped"), std::string::npos);
    EXPECT_NE(log.find("[INFO ] quovia-agent stopped\n"), std::string::npos);
    for (const std::string& secret : {std::string(kAgentToken), key1.base64, key1.hex, key2.base64, key2.hex})
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log: " << secret;
    const std::string err = test::read_file(agent_.dir().file("agent.err"));
    EXPECT_EQ(err.find(kAgentToken), std::string::npos);
    // Everything the agent sent was a message the platform takes (the backend checks each).
    for (auto& v : backend_.events("violation")) ADD_FAILURE() << v.dump();
}

TEST_F(PlatformE2E, ATerminateFollowedAtOnceByAPrepareEndsTheRunningSessionAndServesTheNext) {
    ASSERT_TRUE(agent_.start({"--saas-url", backend_.url(), "--token", kAgentToken, "--capture", "synthetic",
                              "--no-input", "--reconnect-grace", "0"},
                             {"DISPLAY=", "WAYLAND_DISPLAY="}, "SaaS mode: waiting for prepare_session..."));
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 60s)) << agent_.log();
    const std::string listening = "TcpControlServer: listening on port " + std::to_string(agent_.port_base() + 3);
    MasterKey key_a, key_b;
    backend_.send(prepare_session("burst-a", key_a, sha256_hex(agent_.token())));
    ASSERT_TRUE(agent_.wait_for_log(listening, 30s));
    auto player_a = std::async(std::launch::async, [&] {
        return run_launcher(agent_, {"--width", "320", "--height", "240", "--fps", "30", "--duration", "60"}, 120s);
    });
    ASSERT_TRUE(agent_.wait_for_log("Streaming: ", 60s)) << agent_.log();
    // The player's time is up and the next one has paid: both in one write, so in one read.
    backend_.command({{"send_together",
                       {json{{"type", "terminate_session"}, {"session_id", "burst-a"}, {"reason", "time_up"}},
                        prepare_session("burst-b", key_b, sha256_hex(agent_.token()))}}});
    ASSERT_TRUE(backend_.wait_for([&] { return !session_messages("session_ended", "burst-a").empty(); }, 30s))
        << agent_.log();
    ASSERT_EQ(backend_.events("sent").size(), 1u);
    const double sent_at = backend_.events("sent")[0]["t"];
    const double ended_after = arrival("session_ended", "burst-a") - sent_at;
    std::cout << "terminate+prepare in one write: session A reported ended " << int(ended_after * 1000)
              << " ms after the write\n";
    EXPECT_LT(ended_after, 1.0) << "the terminate ends the running session within 1 s";
    EXPECT_EQ(session_messages("session_ended", "burst-a").at(0)["reason"], "saas_terminated");
    EXPECT_EQ(player_a.get().summary["session_end"]["how"], "agent_closed");

    // And the next player is served.
    ASSERT_TRUE(agent_.wait_for_log(listening, 30s, 2)) << agent_.log();
    LauncherRun b = run_launcher(
        agent_, {"--width", "320", "--height", "240", "--fps", "30", "--duration", "3", "--end-session"}, 120s);
    ASSERT_EQ(b.exit_code, 0) << b.stderr_text;
    EXPECT_GT(b.summary.value("frames_decoded", 0), 0);
    EXPECT_EQ(b.summary["keys"]["video"], key_b.derived_fingerprint(1, "qvvideo1"));
    ASSERT_TRUE(backend_.wait_for([&] { return !session_messages("session_ended", "burst-b").empty(); }, 30s));
    EXPECT_EQ(session_messages("session_ended", "burst-b").at(0)["reason"], "client_end_session");
}

TEST_F(PlatformE2E, ThePlatformsConstraintsCapWhatTheLauncherAsks) {
    ASSERT_TRUE(agent_.start({"--saas-url", backend_.url(), "--token", kAgentToken, "--capture", "synthetic",
                              "--no-input", "--reconnect-grace", "0"},
                             {"DISPLAY=", "WAYLAND_DISPLAY="}, "SaaS mode: waiting for prepare_session..."));
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 60s)) << agent_.log();
    MasterKey key;
    json prepare = prepare_session("plan-1", key, sha256_hex(agent_.token()));
    prepare["constraints"] = {{"codec", "h264"}, {"resolution", "320x240"}, {"max_fps", 15}, {"bitrate_kbps", 800}};
    backend_.send(prepare);
    ASSERT_TRUE(agent_.wait_for_log("TcpControlServer: listening on port " + std::to_string(agent_.port_base() + 3), 30s));
    LauncherRun run = run_launcher(agent_,
                                   {"--width", "640", "--height", "480", "--fps", "30", "--bitrate", "15000",
                                    "--duration", "12", "--end-session"},
                                   120s);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(agent_.count_in_log("Session: the platform's constraints lower the launcher's request: size 640x480 -> 320x240, fps 30 -> 15, bitrate 15000 -> 800 kbit/s"),
              1)
        << agent_.log();
    EXPECT_EQ(agent_.count_in_log("Streaming: H.264 320x240@15fps 800kbps"), 1) << agent_.log();
    ASSERT_TRUE(backend_.wait_for([&] { return !session_messages("session_ended", "plan-1").empty(); }, 30s));
    auto stats = session_messages("session_stats", "plan-1");
    ASSERT_GE(stats.size(), 1u);
    EXPECT_EQ(stats[0]["bitrate_kbps"], 800.0) << "the statistics say what was streamed";
}

// The first "Uid:" figure of /proc/<pid>/status, -1 when unreadable.
long real_uid_of(pid_t pid) {
    std::istringstream lines(test::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Uid:", 0) == 0) return std::stol(line.substr(4));
    return -1;
}

// The soft and hard "Max core file size" of /proc/<pid>/limits, e.g. "0 0".
std::string core_limit_of(pid_t pid) {
    std::istringstream lines(test::read_file("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Max core file size", 0) != 0) continue;
        std::istringstream fields(line.substr(std::string("Max core file size").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

uid_t owner_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);  // /proc/<pid>/root is a link
}

// How a prepare_session reaches the agent: each way runs its bytes through other code (one read;
// many reads and the growing frame buffer; the upgrade's read and its leftover; OpenSSL's
// decryption).
struct KeyDelivery {
    enum class Arrival { OneFrame, OneBytePerRead, WithTheUpgradeResponse };
    const char* name;
    Arrival arrival;
    bool tls;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A core of a sanitizer build spans the memory its runtime reserves: tens of gigabytes.
constexpr bool kCoresAreTaken = false;
#else
constexpr bool kCoresAreTaken = true;
#endif

std::string listed(const std::vector<std::string>& places) {
    std::string out;
    for (const std::string& p : places) out += (out.empty() ? "" : "; ") + p;
    return out;
}

// What the searches cover, for the test's output.
std::string searched(const test::CoreFile& core, const test::ThreadRegisters& live) {
    size_t memory = 0;
    for (const auto& s : core.memory()) memory += s.bytes.size();
    std::map<std::string, int> notes;
    for (const auto& n : core.notes()) ++notes[test::note_type_name(n.type)];
    std::ostringstream out;
    out << core.memory().size() << " PT_LOAD segments (" << (memory >> 20) << " MiB); notes of "
        << core.threads().size() << " threads:";
    for (const auto& [type, count] : notes) out << " " << count << " " << type;
    out << "; registers of " << live.notes().size() << " threads through ptrace (NT_X86_XSTATE, "
        << (live.notes().empty() ? 0 : live.notes()[0].bytes.size()) << " bytes each)";
    return out.str();
}

// The prepare_session goes to `agent` the way `delivery` says; then root takes the agent's core
// and its threads' registers, and no piece of `key` may be in either.
void check_the_core_holds_no_master_key(Agent& agent, PlatformBackend& backend, const KeyDelivery& delivery,
                                        const json& prepare, const MasterKey& key) {
    using Arrival = KeyDelivery::Arrival;
    const bool trickle = delivery.arrival == Arrival::OneBytePerRead;
    if (trickle)
        backend.command({{"send_trickle", prepare}, {"pause", 0.01}});
    else if (delivery.arrival == Arrival::OneFrame)
        backend.send(prepare);
    ASSERT_TRUE(agent.wait_for_log(
        "TcpControlServer: listening on port " + std::to_string(agent.port_base() + 3), trickle ? 120s : 30s))
        << agent.log();
    if (delivery.arrival == Arrival::WithTheUpgradeResponse) {
        EXPECT_EQ(
            agent.count_in_log("byte(s) arrived with the handshake response - kept for the frame reader"), 1);
    }
    if (trickle) {
        // The backend notes the write after its last pause, which may end after the agent's line.
        ASSERT_TRUE(backend.wait_for([&] { return backend.events("sent").size() == 1; }, 10s));
        EXPECT_GT(backend.events("sent")[0]["writes"].get<int>(), 300) << "the whole frame, a byte a write";
    }
    std::this_thread::sleep_for(1s);

    // The registers as the kernel keeps them first (gdb 13's notes lose AVX-512 registers on
    // AMD's processors: see core_file.h), then the core.
    test::ThreadRegisters live;
    ASSERT_EQ(live.read(agent.pid()), "");
    test::ChildProcess gcore;
    const std::string core_prefix = agent.dir().file("core");
    const std::string core_path = core_prefix + "." + std::to_string(agent.pid());
    ASSERT_TRUE(gcore.start({"gcore", "-o", core_prefix, std::to_string(agent.pid())}, {},
                            agent.dir().file("gcore.out"), agent.dir().file("gcore.err")));
    ASSERT_EQ(gcore.wait_exit(180s), 0) << test::read_file(agent.dir().file("gcore.err"));
    test::CoreFile core;
    const std::string loaded = core.load(core_path);
    ::unlink(core_path.c_str());
    ASSERT_EQ(loaded, "") << test::read_file(agent.dir().file("gcore.out"));
    ASSERT_GT(core.file_size(), 1u << 20);
    std::cout << "core of the agent after a prepare_session " << delivery.name << ": "
              << core.file_size() / (1 << 20) << " MiB; searched " << searched(core, live) << "\n";

    // The searches see what the agent holds: the session's id is in its memory, and every thread
    // has its registers in the core and through ptrace.
    EXPECT_NE(listed(core.find_in_memory(prepare["session_id"].get<std::string>())), "");
    std::vector<long> core_threads = core.threads(), live_threads;
    for (const auto& n : live.notes()) live_threads.push_back(n.thread);
    std::sort(core_threads.begin(), core_threads.end());
    std::sort(live_threads.begin(), live_threads.end());
    EXPECT_EQ(core_threads, live_threads);
    EXPECT_EQ(std::count_if(core.notes().begin(), core.notes().end(),
                            [](const test::CoreFile::Note& n) { return n.type == NT_X86_XSTATE; }),
              long(core_threads.size()));

    struct Needle {
        const char* what;
        std::string bytes;
    };
    const Needle kNeedles[] = {
        {"the Base64 master key", key.base64},
        {"the first 16 characters of the Base64 master key", key.base64.substr(0, 16)},
        {"the raw master key", std::string(reinterpret_cast<const char*>(key.bytes), sizeof key.bytes)},
    };
    for (const Needle& n : kNeedles) {
        EXPECT_EQ(listed(core.find_in_memory(n.bytes)), "") << n.what << " is in the agent's memory";
        EXPECT_EQ(listed(core.find_in_notes(n.bytes)), "") << n.what << " is in the core's register notes";
        EXPECT_EQ(listed(live.find(n.bytes)), "") << n.what << " is in the registers of the agent's threads";
        EXPECT_TRUE(core.find_elsewhere(n.bytes).empty())
            << n.what << " is in the core file at offset " << core.find_elsewhere(n.bytes)[0];
    }
}

// The agent as an unprivileged user: no core file, and a core that root takes holds no piece
// of the master key that a prepare_session carried.
void check_the_core_of_an_agent_given_a_master_key(const KeyDelivery& delivery, const test::RunAs& user) {
    PlatformBackend backend;
    Agent agent;
    ASSERT_NE(agent.port_base(), 0) << "no port lease";
    using Arrival = KeyDelivery::Arrival;
    MasterKey key;
    const std::string session = "hygiene-" + random_token().substr(0, 8);
    const json prepare = prepare_session(session, key, sha256_hex(agent.token()));
    PlatformBackend::Setup setup;
    setup.token = kAgentToken;
    setup.scenario = {{"default", {{"actions", {{{"wait_for", "register"}}}}}}};
    if (delivery.arrival == Arrival::WithTheUpgradeResponse)
        setup.scenario["default"]["first_frame"] = prepare;
    std::vector<std::string> env = {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + agent.dir().path()};
    test::TestCertificates certs;
    if (delivery.tls) {
        ASSERT_TRUE(certs.make(agent.dir().path())) << test::read_file(agent.dir().file("openssl.log"));
        setup.cert = certs.cert;
        setup.key = certs.key;
        env.push_back("SSL_CERT_FILE=" + certs.ca);
    }
    ASSERT_TRUE(backend.start(setup)) << backend.stderr_text();
    ASSERT_TRUE(user.give(agent.dir().path()));
    ASSERT_TRUE(agent.start_in(user.prefix,
                               {"--saas-url", backend.url(delivery.tls), "--token", kAgentToken, "--capture",
                                "synthetic", "--no-input", "--reconnect-grace", "0"},
                               env, "SaaS mode: waiting for prepare_session..."));
    ASSERT_TRUE(backend.wait_for_messages("register", 1, 60s)) << agent.log();
    if (delivery.tls) {
        EXPECT_EQ(agent.count_in_log("SaasConnector: TLS established ("), 1);
    }
    const std::string proc = "/proc/" + std::to_string(agent.pid());
    EXPECT_EQ(real_uid_of(agent.pid()), long(user.uid)) << "it runs as a normal user";
    // No core file, whatever the shell's limit was; and still dumpable, so that its own user's desktop
    // services (the portal frontend opens /proc/<pid>/root) can check it.
    EXPECT_EQ(core_limit_of(agent.pid()), "0 0") << test::read_file(proc + "/limits");
    for (const char* entry : {"/root", "/environ"}) EXPECT_EQ(owner_of(proc + entry), user.uid) << entry;

    if (kCoresAreTaken) check_the_core_holds_no_master_key(agent, backend, delivery, prepare, key);
    EXPECT_EQ(agent.stop_and_collect_findings(), "");
    if (testing::Test::HasFailure()) {
        std::cerr << "---- agent log (" << delivery.name << ") ----\n"
                  << agent.log() << "---- end of agent log ----\n";
    }
}

TEST_F(PlatformE2E, TheAgentWritesNoCoreAndItsCoreHoldsNoMasterKey) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent runs as another user, and root takes its core";
    if (!test::program_exists("gcore")) GTEST_SKIP() << "needs gcore (gdb)";
    std::string why;
    const auto user = test::unprivileged_user(why);
    if (!user) GTEST_SKIP() << why;
    if (std::string why = test::TestCertificates::unavailable(); !why.empty()) GTEST_SKIP() << why;
    struct statvfs disk {};
    if (kCoresAreTaken && ::statvfs(agent_.dir().path().c_str(), &disk) == 0 &&
        disk.f_bavail * disk.f_frsize < (4ull << 30))
        GTEST_SKIP() << "less than 4 GiB free beside the agent: no room for its core";
    using Arrival = KeyDelivery::Arrival;
    const KeyDelivery kDeliveries[] = {
        {"in one frame", Arrival::OneFrame, false},
        {"one byte per read", Arrival::OneBytePerRead, false},
        {"with the upgrade response", Arrival::WithTheUpgradeResponse, false},
        {"through TLS", Arrival::OneFrame, true},
    };
    for (const KeyDelivery& delivery : kDeliveries) {
        SCOPED_TRACE(std::string("the prepare_session ") + delivery.name);
        check_the_core_of_an_agent_given_a_master_key(delivery, *user);
    }
    if (!kCoresAreTaken) GTEST_SKIP() << "the core limit is checked above; a core of a sanitizer build is not taken";
}

TEST_F(PlatformE2E, AWrongAgentTokenIsRefusedAndRetried) {
    ASSERT_TRUE(agent_.start({"--saas-url", backend_.url(), "--token", "not-the-pc-token", "--no-input"}, {},
                             "SaaS mode: waiting for prepare_session..."));
    ASSERT_TRUE(backend_.wait_for([&] { return backend_.events("rejected").size() >= 2; }, 60s))
        << agent_.log();
    EXPECT_EQ(backend_.events("rejected").at(0)["status"], 403);
    EXPECT_EQ(backend_.connections(), 0);
    EXPECT_TRUE(
        agent_.wait_for_log("[ERROR] SaasConnector: WS handshake rejected: HTTP/1.1 403 Forbidden", 10s));
    EXPECT_EQ(agent_.count_in_log("not-the-pc-token"), 0);
}

}  // namespace
}  // namespace qv::e2e

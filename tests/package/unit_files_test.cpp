// The files the package installs for the owner's desktop: the user unit, the settings check it
// runs before every start, and the udev rule for /dev/uinput.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/package/command.h"
#include "tests/support/test_env.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The installed unit with its programs taken from `prefix` instead of /usr, so that systemd can
// check that they exist.
std::string unit_with_programs_under(const std::string& unit, const std::string& prefix) {
    std::string out;
    for (std::string line : lines_of(unit)) {
        if (line.rfind("Exec", 0) == 0) {
            const size_t at = line.find("=/usr/");
            if (at != std::string::npos) line.replace(at, 6, "=" + prefix + "/");
        }
        out += line + "\n";
    }
    return out;
}

TEST(UserUnit, SystemdAcceptsItAsInstalled) {
    if (!program_exists("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    TempDir dir;
    std::string why;
    ASSERT_TRUE(install_into(dir.file("usr"), why)) << why;
    const std::string unit = read_file(dir.file("usr/lib/systemd/user/quovia-agent.service"));
    ASSERT_FALSE(unit.empty());
    ASSERT_EQ(mkdir(dir.file("verify").c_str(), 0700), 0);
    write_file(dir.file("verify/quovia-agent.service"), unit_with_programs_under(unit, dir.file("usr")));
    ASSERT_EQ(mkdir(dir.file("run").c_str(), 0700), 0);

    // A user manager's view; every complaint is printed, and a complaint is a failure even
    // though systemd-analyze exits 0 for most of them (an unknown key is ignored at run time).
    const CommandResult r = run_command(
        {"systemd-analyze", "verify", "--user", "--man=no", dir.file("verify/quovia-agent.service")},
        {"XDG_RUNTIME_DIR=" + dir.file("run")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
}

// The token reaches the agent through the environment (QV_TOKEN), never through its command
// line, which every user sees in ps; and the file checked before the start is the file read.
TEST(UserUnit, TheTokenStaysOutOfTheCommandLine) {
    const std::string unit = read_file(binary_dir() + "/packaging/quovia-agent.service");
    const std::string settings = read_file(source_dir() + "/packaging/agent.env");
    ASSERT_FALSE(unit.empty());
    std::string exec_start, env_file, pre;
    for (const std::string& line : lines_of(unit)) {
        if (line.rfind("ExecStart=", 0) == 0) exec_start = line;
        if (line.rfind("EnvironmentFile=", 0) == 0) env_file = line.substr(line.find('=') + 1);
        if (line.rfind("ExecStartPre=", 0) == 0) pre = line;
    }
    ASSERT_FALSE(exec_start.empty());
    EXPECT_EQ(exec_start.find("--token "), std::string::npos) << exec_start;
    EXPECT_EQ(exec_start.find("QV_TOKEN"), std::string::npos) << exec_start;
    EXPECT_NE(settings.find("\nQV_TOKEN="), std::string::npos);

    ASSERT_FALSE(env_file.empty());
    const std::string path = env_file[0] == '-' ? env_file.substr(1) : env_file;  // '-': may be missing
    EXPECT_EQ(path, "%E/quovia/agent.env");
    EXPECT_NE(pre.find("check-settings " + path), std::string::npos) << pre;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The check before the start is handed the very settings the agent starts with: the variables
// behind --saas-url and --token-sha256, then the further options, which come last for both.
TEST(UserUnit, TheSettingsCheckSeesWhatTheAgentStartsWith) {
    const std::string unit = read_file(binary_dir() + "/packaging/quovia-agent.service");
    ASSERT_FALSE(unit.empty());
    std::vector<std::string> start, pre;
    for (const std::string& line : lines_of(unit)) {
        if (line.rfind("ExecStart=", 0) == 0) start = words_of(line.substr(10));
        if (line.rfind("ExecStartPre=", 0) == 0) pre = words_of(line.substr(13));
    }
    ASSERT_FALSE(start.empty());
    ASSERT_EQ(pre.size(), 5u) << unit;
    auto value_of = [&](const std::string& option) -> std::string {
        const auto at = std::find(start.begin(), start.end(), option);
        return at != start.end() && at + 1 != start.end() ? *(at + 1) : "";
    };
    EXPECT_EQ(pre[1], "%E/quovia/agent.env");
    EXPECT_EQ(pre[2], value_of("--saas-url"));
    EXPECT_EQ(pre[3], value_of("--token-sha256"));
    EXPECT_EQ(pre[4], start.back());
    EXPECT_EQ(pre[4], "$AGENT_OPTIONS") << "split into words, as the agent gets them";
}

// Standalone without the session token's hash refuses every player: the check says so in the
// journal, with what to set and where, whichever way the settings came.
TEST(SettingsCheck, SaysWhenTheStartWouldRefuseEveryPlayer) {
    const std::string script = source_dir() + "/packaging/check-settings";
    const std::string hash(64, 'a');
    struct Case {
        const char* what;
        bool file;
        std::vector<std::string> settings;  // SAAS_URL, TOKEN_SHA256, options...
        const char* where;                  // nullptr: silent
    };
    const Case kCases[] = {
        {"first start, no settings file",
         false,
         {"", ""},
         "in FILE (copy /usr/share/quovia-agent/agent.env there first"},
        {"settings without a hash", true, {"", ""}, "in the TOKEN_SHA256 line of FILE"},
        {"a hash", true, {"", hash}, nullptr},
        {"platform mode", true, {"wss://platform.example", ""}, nullptr},
        {"the hash among the options", true, {"", "", "--audio", "--token-sha256", hash}, nullptr},
        {"the platform among the options", true, {"", "", "--saas-url", "wss://platform.example"}, nullptr},
        {"an empty hash after the file's",
         true,
         {"", hash, "--token-sha256", ""},
         "in the TOKEN_SHA256 line of FILE"},
        {"an option without its value", true, {"", "", "--token-sha256"}, "in the TOKEN_SHA256 line of FILE"},
        {"called as before, with the file only", true, {}, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir.file("agent.env");
        if (c.file) {
            write_file(file, "PORT_BASE=47998\n");
            ASSERT_EQ(chmod(file.c_str(), 0600), 0);
        }
        std::vector<std::string> argv = {"sh", script, file};
        argv.insert(argv.end(), c.settings.begin(), c.settings.end());
        const CommandResult r = run_command(argv);
        EXPECT_EQ(r.exit_code, 0) << "the agent still starts, and its screen says it too";
        EXPECT_EQ(r.out, "");
        if (c.where) {
            EXPECT_NE(
                r.err.find("standalone mode without a session token hash: every launcher will be refused"),
                std::string::npos)
                << r.err;
            std::string where = c.where;
            where.replace(where.find("FILE"), 4, file);
            EXPECT_NE(r.err.find(where), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("sha256sum"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("systemctl --user restart quovia-agent"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// The service's settings offer the adaptive bitrate, off: a launcher that adapts by itself is never
// fought. The unit hands the file's variables to the agent's environment, where the switch is read.
TEST(UserUnit, SettingsOfferTheAdaptiveBitrateSwitchedOff) {
    const std::string settings = read_file(source_dir() + "/packaging/agent.env");
    EXPECT_NE(settings.find("\nQV_ADAPTIVE_BITRATE=0\n"), std::string::npos) << settings;
}

// check-settings keeps the settings file to its owner: it takes others' access away, and it
// refuses a file that belongs to somebody else.
TEST(SettingsCheck, KeepsTheSettingsFileReadableByItsOwnerOnly) {
    const std::string script = source_dir() + "/packaging/check-settings";
    struct Case {
        const char* what;
        mode_t mode;  // 0: no file
        bool other_owner;
        int exit_code;
        mode_t mode_after;
        const char* message;  // "" = silent
    };
    const Case kCases[] = {
        {"no settings file yet", 0, false, 0, 0, ""},
        {"owner only", 0600, false, 0, 0600, ""},
        {"owner read-only", 0400, false, 0, 0400, ""},
        {"world-readable", 0644, false, 0, 0600, "could be read by other users"},
        {"group-readable", 0640, false, 0, 0600, "could be read by other users"},
        {"others may write", 0602, false, 0, 0600, "could be read by other users"},
        {"another user's file", 0600, true, 1, 0600, "belongs to another user"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.other_owner && geteuid() != 0) {
            std::printf("skipped row '%s': only root can give a file to another user\n", c.what);
            continue;
        }
        TempDir dir;
        const std::string file = dir.file("agent.env");
        if (c.mode != 0) {
            write_file(file, "QV_TOKEN=secret\n");
            ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
            if (c.other_owner) {
                ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
            }
        }
        const CommandResult r = run_command({"sh", script, file});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(mode_of(file), c.mode_after);
        if (*c.message) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(file), std::string::npos) << "names the file: " << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(r.out, "");
    }
}

// One KEY{attr}OP"value" of a udev rule line.
struct UdevPair {
    std::string key, attr, op, value;
};

// The keys udev knows, and which of them may be matched (==, !=) or assigned (=, +=, -=, :=).
struct UdevKey {
    const char* name;
    bool match;
    bool assign;
};
constexpr UdevKey kUdevKeys[] = {
    {"ACTION", true, false},   {"DEVPATH", true, false},   {"KERNEL", true, false},
    {"KERNELS", true, false},  {"SUBSYSTEM", true, false}, {"SUBSYSTEMS", true, false},
    {"DRIVER", true, false},   {"DRIVERS", true, false},   {"ATTRS", true, false},
    {"TAGS", true, false},     {"TEST", true, false},      {"PROGRAM", true, false},
    {"RESULT", true, false},   {"CONST", true, false},     {"IMPORT", true, false},
    {"NAME", true, true},      {"SYMLINK", true, true},    {"TAG", true, true},
    {"ENV", true, true},       {"ATTR", true, true},       {"SYSCTL", true, true},
    {"OWNER", false, true},    {"GROUP", false, true},     {"MODE", false, true},
    {"SECLABEL", false, true}, {"RUN", false, true},       {"LABEL", false, true},
    {"GOTO", false, true},     {"OPTIONS", false, true},
};

// Parses one rule (continuations joined); false with `why` on what udev would reject or ignore.
bool parse_udev_rule(const std::string& line, std::vector<UdevPair>& out, std::string& why) {
    out.clear();
    size_t i = 0;
    auto fail = [&](const std::string& reason) {
        why = reason;
        return false;
    };
    auto skip_blanks = [&] {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    };
    while (true) {
        skip_blanks();
        UdevPair p;
        while (i < line.size() && (std::isupper(static_cast<unsigned char>(line[i])) || line[i] == '_'))
            p.key += line[i++];
        if (i < line.size() && line[i] == '{') {
            const size_t close = line.find('}', i);
            if (close == std::string::npos) return fail("unclosed {");
            p.attr = line.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        for (const char* op : {"==", "!=", "+=", "-=", ":=", "="}) {
            if (line.compare(i, std::char_traits<char>::length(op), op) == 0) {
                p.op = op;
                break;
            }
        }
        if (p.key.empty() || p.op.empty()) return fail("no KEY and operator at column " + std::to_string(i));
        i += p.op.size();
        if (i >= line.size() || line[i] != '"') return fail(p.key + ": the value is not quoted");
        const size_t end = line.find('"', i + 1);
        if (end == std::string::npos) return fail(p.key + ": unclosed quote");
        p.value = line.substr(i + 1, end - i - 1);
        i = end + 1;

        const UdevKey* key = nullptr;
        for (const UdevKey& k : kUdevKeys)
            if (p.key == k.name) key = &k;
        if (!key) return fail("unknown key " + p.key);
        const bool matching = p.op == "==" || p.op == "!=";
        if (matching && !key->match) return fail(p.key + " can only be assigned");
        if (!matching && !key->assign) return fail(p.key + " can only be matched");
        if (p.key == "MODE" && (p.value.size() < 3 || p.value.size() > 4 ||
                                p.value.find_first_not_of("01234567") != std::string::npos))
            return fail("MODE is not an octal mode: " + p.value);
        out.push_back(p);

        skip_blanks();
        if (i == line.size()) return true;
        if (line[i] != ',') return fail("expected ',' at column " + std::to_string(i));
        ++i;
        skip_blanks();
        if (i == line.size()) return fail("trailing ','");
    }
}

// The rules of a file: comments and blank lines skipped, continuation lines joined.
std::vector<std::string> udev_rules_of(const std::string& text) {
    std::vector<std::string> rules;
    std::string pending;
    for (std::string line : lines_of(text)) {
        if (pending.empty()) {
            const size_t first = line.find_first_not_of(" \t");
            if (first == std::string::npos || line[first] == '#') continue;
        }
        const bool continued = !line.empty() && line.back() == '\\';
        if (continued) line.pop_back();
        pending += line;
        if (!continued) {
            rules.push_back(pending);
            pending.clear();
        }
    }
    if (!pending.empty()) rules.push_back(pending);
    return rules;
}

TEST(UdevRuleSyntax, CatchesWhatUdevWouldRejectOrIgnore) {
    struct Case {
        const char* rule;
        bool valid;
    };
    const Case kCases[] = {
        {R"(KERNEL=="uinput", GROUP="input", MODE="0660")", true},
        {R"(SUBSYSTEM=="sound", TAG+="uaccess", OPTIONS+="static_node=snd/timer")", true},
        {R"(ENV{ID_X}=="1", ATTR{power/control}="on")", true},
        {R"(KERNEL="uinput", MODE="0660")", false},    // assigning a match key
        {R"(KERNEL=="uinput", MODE=="0660")", false},  // matching an assignment key
        {R"(KERNEL=="uinput", MODE="rw-rw----")", false},
        {R"(KERNEL=="uinput", GRUOP="input")", false},
        {R"(KERNEL==uinput, GROUP="input")", false},
        {R"(KERNEL=="uinput" GROUP="input")", false},
        {R"(KERNEL=="uinput", GROUP="input",)", false},
        {R"(KERNEL=="uinput", GROUP="input)", false},
    };
    for (const Case& c : kCases) {
        std::vector<UdevPair> pairs;
        std::string why;
        EXPECT_EQ(parse_udev_rule(c.rule, pairs, why), c.valid) << c.rule << ": " << why;
    }
}

// The rule gives /dev/uinput to the input group (what the Uinput alert tells the owner to join)
// and to the user at the seat, also for the node that exists before the module is loaded.
TEST(UinputRule, GivesTheDeviceToTheInputGroupAndTheSeatUser) {
    const std::string path = source_dir() + "/packaging/60-quovia-agent-uinput.rules";
    const std::vector<std::string> rules = udev_rules_of(read_file(path));
    ASSERT_FALSE(rules.empty());
    bool found = false;
    for (const std::string& rule : rules) {
        std::vector<UdevPair> pairs;
        std::string why;
        ASSERT_TRUE(parse_udev_rule(rule, pairs, why)) << rule << ": " << why;
        auto has = [&](const char* key, const char* op, const std::string& value) {
            return std::any_of(pairs.begin(), pairs.end(), [&](const UdevPair& p) {
                return p.key == key && p.op == op && p.value == value;
            });
        };
        if (!has("KERNEL", "==", "uinput")) continue;
        found = true;
        EXPECT_TRUE(has("GROUP", "=", "input")) << rule;
        EXPECT_TRUE(has("TAG", "+=", "uaccess")) << rule;
        EXPECT_TRUE(has("OPTIONS", "+=", "static_node=uinput")) << rule;
        const auto mode =
            std::find_if(pairs.begin(), pairs.end(), [](const UdevPair& p) { return p.key == "MODE"; });
        ASSERT_NE(mode, pairs.end()) << rule;
        EXPECT_EQ(std::stoul(mode->value, nullptr, 8) & 0660, 0660u) << "owner and group read and write";
    }
    EXPECT_TRUE(found) << "no rule for KERNEL==\"uinput\" in " << path;

    // udevadm verify arrived in systemd 253; where it exists it has the last word.
    if (program_exists("udevadm") && run_command({"udevadm", "verify", "--help"}).exit_code == 0) {
        const CommandResult r = run_command({"udevadm", "verify", path});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    } else {
        std::printf(
            "udevadm verify is not available here (systemd < 253): the rule had the syntax check only\n");
    }
}

}  // namespace
}  // namespace qv::test

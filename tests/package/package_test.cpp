// The Debian package as apt sees it: built by CPack from this build tree, read back with
// dpkg-deb, and its binaries unpacked and run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/package/command.h"
#include "tests/support/test_env.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

std::string regex_escaped(const std::string& text) {
    static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, kSpecial, R"(\$&)");
}

// "a (>= 1), b | c" -> {a, b, c}
std::set<std::string> package_names(const std::string& field) {
    std::set<std::string> names;
    static const std::regex kName(R"((?:^|[,|])\s*([a-z0-9][a-z0-9+.-]+))");
    for (std::sregex_iterator it(field.begin(), field.end(), kName), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

// The sonames a binary links directly.
std::vector<std::string> needed_libraries(const std::string& binary) {
    std::vector<std::string> libs;
    static const std::regex kNeeded(R"(^\s*NEEDED\s+(\S+)\s*$)");
    for (const std::string& line : lines_of(run_command({"objdump", "-p", binary}).out)) {
        std::smatch m;
        if (std::regex_match(line, m, kNeeded)) libs.push_back(m[1]);
    }
    return libs;
}

// The installed packages of this architecture (or of none) that ship a file of this name.
// `dpkg -S` lines: "libsodium23:amd64: /usr/lib/x86_64-linux-gnu/libsodium.so.23", several
// packages of one path separated by ", ".
std::set<std::string> packages_shipping(const std::string& soname, const std::string& arch) {
    std::set<std::string> packages;
    for (const std::string& line : lines_of(run_command({"dpkg", "-S", "*/" + soname}).out)) {
        const size_t sep = line.find(": /");
        if (sep == std::string::npos || std::filesystem::path(line.substr(sep + 2)).filename() != soname)
            continue;
        std::istringstream owners(line.substr(0, sep));
        for (std::string owner; std::getline(owners >> std::ws, owner, ',');) {
            const size_t colon = owner.find(':');
            const std::string owner_arch = colon == std::string::npos ? "" : owner.substr(colon + 1);
            if (owner_arch.empty() || owner_arch == arch || owner_arch == "all")
                packages.insert(owner.substr(0, colon));
        }
    }
    return packages;
}

// `dpkg-deb -c` lines: "-rwxr-xr-x root/root 368408 2026-01-01 10:00 ./usr/bin/quovia-agent"
std::map<std::string, std::string> contents_by_path(const std::string& listing) {
    std::map<std::string, std::string> modes;
    for (const std::string& line : lines_of(listing)) {
        std::istringstream in(line);
        std::string mode, owner, size, date, time, path;
        if (in >> mode >> owner >> size >> date >> time >> path) modes[path] = mode;
    }
    return modes;
}

class DebianPackage : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "dpkg", "objdump"})
            if (!program_exists(tool))
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps adds it)";
        struct stat st {};
        if (stat((binary_dir() + "/CPackConfig.cmake").c_str(), &st) != 0)
            GTEST_SKIP() << "no CPackConfig.cmake in " << binary_dir();
        const std::string config = read_file(binary_dir() + "/CPackConfig.cmake");
        const std::string field = "set(CPACK_DEBIAN_PACKAGE_MAINTAINER \"";
        const size_t maintainer = config.find(field);
        if (maintainer == std::string::npos || config.compare(maintainer + field.size(), 1, "\"") == 0)
            GTEST_SKIP() << "this build has no maintainer for the package: give it -DQV_MAINTAINER=\"Name "
                            "<address>\", DEBFULLNAME and DEBEMAIL, or a git identity (docs/development.md)";
    }

    std::string built_version() { return run_command({binary_dir() + "/app/quovia-agent", "--version"}).out; }
    TempDir dir_;
};

TEST_F(DebianPackage, BuildsShipsItsFilesDeclaresItsLibrariesAndItsBinariesRun) {
    const CommandResult built = run_command(
        {"cpack", "-G", "DEB", "--config", binary_dir() + "/CPackConfig.cmake", "-B", dir_.path()}, {}, 280s);
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;

    std::string version = built_version();
    ASSERT_FALSE(version.empty());
    version.pop_back();  // the newline
    const std::string arch = lines_of(run_command({"dpkg", "--print-architecture"}).out).at(0);
    const std::string deb = dir_.file("quovia-agent_" + version + "_" + arch + ".deb");
    struct stat st {};
    ASSERT_EQ(stat(deb.c_str(), &st), 0) << "no " << deb << " in:\n" << built.out;

    // The files, each where the system looks for it; nothing outside /usr, so no conffiles
    // and nothing of the owner's that removing the package could take.
    const CommandResult listing = run_command({"dpkg-deb", "-c", deb});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    const auto contents = contents_by_path(listing.out);
    struct Shipped {
        const char* path;
        bool executable;
    };
    const Shipped kShipped[] = {
        {"./usr/bin/quovia-agent", true},
        {"./usr/bin/qv-launcher", true},
        {"./usr/lib/systemd/user/quovia-agent.service", false},
        {"./usr/lib/udev/rules.d/60-quovia-agent-uinput.rules", false},
        {"./usr/lib/modules-load.d/quovia-agent.conf", false},
        {"./usr/libexec/quovia-agent/check-settings", true},
        {"./usr/share/quovia-agent/agent.env", false},
        {"./usr/share/doc/quovia-agent/README.md", false},
        {"./usr/share/doc/quovia-agent/copyright", false},
        {"./usr/share/doc/quovia-agent/docs/owner-guide.md", false},
        {"./usr/share/doc/quovia-agent/docs/platform-mode.md", false},
    };
    for (const Shipped& s : kShipped) {
        const auto it = contents.find(s.path);
        ASSERT_NE(it, contents.end()) << s.path << " is not in the package:\n" << listing.out;
        EXPECT_EQ(it->second, s.executable ? "-rwxr-xr-x" : "-rw-r--r--") << s.path;
    }
    for (const auto& [path, mode] : contents) EXPECT_EQ(path.rfind("./usr/", 0), 0u) << path;

    // The control fields: every library the binaries link comes from a package it depends on.
    const auto field = [&](const char* name) {
        std::string value = run_command({"dpkg-deb", "-f", deb, name}).out;
        if (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    };
    EXPECT_EQ(field("Package"), "quovia-agent");
    EXPECT_EQ(field("Version"), version);
    EXPECT_EQ(field("Architecture"), arch);
    // Who answers for the package, at an address with a domain (not root@localhost).
    const std::string maintainer = field("Maintainer");
    EXPECT_TRUE(std::regex_match(maintainer, std::regex(R"([^<>]+ <[^<>@ ]+@[^<>@ ]+\.[^<>@ .]+>)")))
        << "Maintainer: " << maintainer;
    EXPECT_EQ(maintainer.find("@localhost"), std::string::npos) << maintainer;
    // No conffiles and no postrm: `apt-get remove` leaves nothing of the package for a purge.
    const CommandResult control = run_command({"dpkg-deb", "--control", deb, dir_.file("control")});
    ASSERT_EQ(control.exit_code, 0) << control.err;
    ASSERT_EQ(stat(dir_.file("control/control").c_str(), &st), 0);
    for (const char* member : {"conffiles", "postrm"})
        EXPECT_NE(stat(dir_.file(std::string("control/") + member).c_str(), &st), 0)
            << member << " in the control area";
    const std::string depends = field("Depends");
    const std::set<std::string> declared = package_names(depends);
    EXPECT_TRUE(declared.count("pulseaudio-utils")) << "parec and pactl: " << depends;

    ASSERT_EQ(run_command({"dpkg-deb", "-x", deb, dir_.file("root")}).exit_code, 0);
    const std::string bin = dir_.file("root/usr/bin/");
    for (const char* binary : {"quovia-agent", "qv-launcher"}) {
        const std::vector<std::string> libs = needed_libraries(bin + binary);
        EXPECT_FALSE(libs.empty()) << binary << ": objdump found no NEEDED entries";
        for (const std::string& lib : libs) {
            const std::set<std::string> shipping = packages_shipping(lib, arch);
            bool covered = false;
            for (const std::string& p : shipping) covered = covered || declared.count(p);
            EXPECT_TRUE(covered) << binary << " links " << lib << ", shipped by "
                                 << ::testing::PrintToString(shipping)
                                 << ", none of which is in Depends: " << depends;
        }
    }

    // The unpacked binaries start; one row per check an installed agent answers offline.
    struct Run {
        const char* binary;
        std::vector<std::string> args;
        int exit_code;
        std::string stdout_regex;
    };
    const std::string version_line = regex_escaped(version) + "\n";
    const Run kRuns[] = {
        {"quovia-agent", {"--version"}, 0, version_line},
        {"qv-launcher", {"--version"}, 0, version_line},
        {"quovia-agent", {"--selftest"}, 0, R"([\s\S]*\nSELFTEST PASS\n)"},
    };
    for (const Run& r : kRuns) {
        std::vector<std::string> argv = {bin + r.binary};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        const CommandResult ran = run_command(argv, {"QV_LOG_FILE=" + dir_.file("agent.log")}, 120s);
        EXPECT_EQ(ran.exit_code, r.exit_code) << r.binary << " " << r.args[0] << ": " << ran.err;
        EXPECT_TRUE(std::regex_match(ran.out, std::regex(r.stdout_regex))) << r.binary << ": " << ran.out;
    }
}

}  // namespace
}  // namespace qv::test

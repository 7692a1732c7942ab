// The doctor's files check on directories made for it.
#include "doctor/files_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/test_env.h"

namespace qv::doctor {
namespace {

using S = PlaceFinding::State;

TEST(DoctorFiles, WritableAndPrivateOrWhyNot) {
    test::TempDir dir;
    auto make_dir = [&](const std::string& name, mode_t mode) {
        const std::string path = dir.file(name);
        ::mkdir(path.c_str(), 0700);
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string private_dir = make_dir("private", 0700);
    const std::string readable = make_dir("readable", 0755);
    const std::string open_dir = make_dir("open", 0777);
    std::ofstream(dir.file("file")) << "x";
    // Files already there, as an earlier run (or another user) left them.
    std::ofstream(private_dir + "/mine.log") << "x";
    ::chmod((private_dir + "/mine.log").c_str(), 0644);
    std::ofstream(private_dir + "/linked.log") << "x";
    ::link((private_dir + "/linked.log").c_str(), dir.file("second-name").c_str());
    ::symlink("/etc/passwd", (private_dir + "/symlink.log").c_str());
    ::mkdir((private_dir + "/dir.log").c_str(), 0700);
    struct Case {
        const char* name;
        std::string path;
        bool secret;
        S state;
        const char* detail;
    } const kCases[] = {
        {"a private directory", private_dir + "/agent.log", false, S::Private, ""},
        {"a log directory others may read", readable + "/agent.log", false, S::Private, ""},
        {"a token directory others may read", readable + "/portal_restore_token", true, S::OpenToOthers, ""},
        {"a directory anyone may write", open_dir + "/agent.log", false, S::OpenToOthers, ""},
        {"a shared directory like /tmp", "/tmp/agent.log", false, S::OpenToOthers, ""},
        {"a directory the agent will make", private_dir + "/quovia/portal_restore_token", true,
         S::WillBeCreated, ""},
        {"a directory that cannot be made", dir.file("none/quovia/agent.log"), false, S::NotWritable,
         "No such file or directory"},
        {"a file in place of the directory", dir.file("file") + "/agent.log", false, S::NotWritable,
         "Not a directory"},
        {"a log of mine, its mode narrowed at start", private_dir + "/mine.log", false, S::Private, ""},
        {"a log with a second name", private_dir + "/linked.log", false, S::NotWritable, "has other links"},
        {"a log that is a symlink", private_dir + "/symlink.log", false, S::NotWritable, "a symbolic link"},
        {"a directory in place of the log", private_dir + "/dir.log", false, S::NotWritable,
         "Is a directory"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const PlaceFinding p = check_place(c.path, c.secret);
        EXPECT_EQ(p.state, c.state);
        EXPECT_NE(p.detail.find(c.detail), std::string::npos) << p.detail;
        EXPECT_EQ(p.path, c.path);
    }
    struct stat mine {};
    ASSERT_EQ(::stat((private_dir + "/mine.log").c_str(), &mine), 0);
    EXPECT_EQ(mine.st_mode & 07777, 0644u) << "the doctor only looks";
    // The state directory's log: up to three directories the agent makes on the way, no more.
    struct Levels {
        std::string path;
        int dirs_made;
        S state;
        const char* detail;
    } const kLevels[] = {
        {dir.file("home/.local/state/quovia/agent.log"), 3, S::NotWritable,
         "/home: No such file or directory"},
        {private_dir + "/.local/state/quovia/agent.log", 3, S::WillBeCreated, ""},
        {private_dir + "/.local/state/quovia/agent.log", 2, S::NotWritable,
         "/.local: No such file or directory"},
        {private_dir + "/quovia/agent.log", 0, S::NotWritable, "No such file or directory"},
    };
    for (const auto& c : kLevels) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.dirs_made));
        const PlaceFinding p = check_place(c.path, false, c.dirs_made);
        EXPECT_EQ(p.state, c.state);
        EXPECT_NE(p.detail.find(c.detail), std::string::npos) << p.detail;
    }
    struct stat none {};
    EXPECT_NE(::stat((private_dir + "/.local").c_str(), &none), 0) << "the doctor only looks";

    const FilesFinding both = check_files({private_dir + "/agent.log", open_dir + "/portal_restore_token"});
    EXPECT_EQ(both.verdict(), Verdict::Warn);
    EXPECT_EQ(check_files({private_dir + "/agent.log", private_dir + "/t"}).verdict(), Verdict::Ok);
}

// A log a run under sudo left behind: the agent would refuse it, so the doctor does too.
TEST(DoctorFiles, ALogOfAnotherUserCannotBeWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    test::TempDir dir;
    const std::string log = dir.file("agent.log");
    std::ofstream(log) << "x";
    ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    const PlaceFinding p = check_place(log, false);
    EXPECT_EQ(p.state, PlaceFinding::State::NotWritable);
    EXPECT_NE(p.detail.find("owned by another user"), std::string::npos) << p.detail;
}

}  // namespace
}  // namespace qv::doctor

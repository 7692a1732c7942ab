// The doctor's files check on directories made for it.
#include "doctor/files_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const PlaceFinding p = check_place(c.path, c.secret);
        EXPECT_EQ(p.state, c.state);
        EXPECT_NE(p.detail.find(c.detail), std::string::npos) << p.detail;
        EXPECT_EQ(p.path, c.path);
    }
    const FilesFinding both = check_files({private_dir + "/agent.log", open_dir + "/portal_restore_token"});
    EXPECT_EQ(both.verdict(), Verdict::Warn);
    EXPECT_EQ(check_files({private_dir + "/agent.log", private_dir + "/t"}).verdict(), Verdict::Ok);
}

}  // namespace
}  // namespace qv::doctor

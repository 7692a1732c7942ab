#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>

#include "core/private_path.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

using test::read_file;
using test::TempDir;

int64_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Points fd 2 at a file for the life of the object, so terminal output can be read.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrToFile() {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

private:
    int saved_ = -1;
};

// Installs a file sink for one test and restores the default sinks afterwards.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { saved_level_ = log_level(); }
    void TearDown() override {
        log_reset_sinks();
        log_level() = saved_level_;
    }
    void file_only(const std::string& path) {
        ASSERT_TRUE(log_open_file(path)) << path;
        std::lock_guard<std::mutex> lock(log_mutex());
        log_sinks().terminal = false;
    }
    TempDir dir_;
    int32_t saved_level_ = 0;
};

TEST_F(LogFileTest, PrefixCarriesLocalTimeAndPaddedTag) {
    struct Case {
        LogLevel level;
        const char* tag;
    };
    const Case kCases[] = {{LogLevel::Trace, "TRACE"},
                           {LogLevel::Debug, "DEBUG"},
                           {LogLevel::Info, "INFO"},
                           {LogLevel::Warn, "WARN"},
                           {LogLevel::Error, "ERROR"}};
    const std::regex line(
        R"(\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{6})\] \[([A-Z ]{5})\] Test: n=(\d)\n)");
    for (const auto& c : kCases) {
        std::string path = dir_.file(std::string(c.tag) + ".log");
        file_only(path);
        log_level() = 0;
        // The log's own clock: time(2) reads a coarser one that can lag it by a tick.
        timeval before{};
        gettimeofday(&before, nullptr);
        log_msg(c.level, c.tag, "Test: n=%d", 7);
        timeval after{};
        gettimeofday(&after, nullptr);
        std::string text = read_file(path);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        std::string padded = std::string(c.tag) + std::string(5 - strlen(c.tag), ' ');
        EXPECT_EQ(m[8].str(), padded);
        EXPECT_EQ(m[9].str(), "7");
        tm local{};
        const time_t before_secs = before.tv_sec;
        localtime_r(&before_secs, &local);
        tm stamp{};
        stamp.tm_year = std::stoi(m[1]) - 1900;
        stamp.tm_mon = std::stoi(m[2]) - 1;
        stamp.tm_mday = std::stoi(m[3]);
        stamp.tm_hour = std::stoi(m[4]);
        stamp.tm_min = std::stoi(m[5]);
        stamp.tm_sec = std::stoi(m[6]);
        stamp.tm_isdst = local.tm_isdst;
        const int64_t when_us = int64_t(mktime(&stamp)) * 1'000'000 + std::stoll(m[7]);
        const auto us = [](const timeval& tv) { return int64_t(tv.tv_sec) * 1'000'000 + tv.tv_usec; };
        EXPECT_GE(when_us, us(before)) << text;
        EXPECT_LE(when_us, us(after)) << text;
        log_reset_sinks();
    }
}

TEST_F(LogFileTest, LongMessageIsCutTo2047Bytes) {
    std::string path = dir_.file("long.log");
    file_only(path);
    std::string big(5000, 'x');
    big[2046] = 'A';  // the last byte kept
    big[2047] = 'B';  // the first byte cut
    QV_LOG_INFO("%s", big.c_str());
    std::string text = read_file(path);
    size_t body = text.find("] x");
    ASSERT_NE(body, std::string::npos);
    std::string message = text.substr(body + 2);
    ASSERT_EQ(message.size(), 2048u);
    EXPECT_EQ(message[2046], 'A');
    EXPECT_EQ(message.back(), '\n');
    EXPECT_EQ(message.find('B'), std::string::npos);
    EXPECT_EQ(file_size(path), int64_t(text.size()));
}

TEST_F(LogFileTest, OutsideTextCannotForgeALineOrSteerTheTerminal) {
    struct Case {
        const char* text;
        const char* shown;
    } const kCases[] = {
        {"gpu='\x1b[31mRed\x1b[0m'", "gpu='?[31mRed?[0m'"},
        {"reason='bye\r\n[2026-01-01 00:00:00.000000] [ERROR] forged'",
         "reason='bye  [2026-01-01 00:00:00.000000] [ERROR] forged'"},
        {"a\tb\x07"
         "c\x7f\x01",
         "a b?c??"},
        {"Привет, héllo ✓", "Привет, héllo ✓"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.shown);
        TempDir d;
        const std::string path = d.file("agent.log");
        const std::string term = d.file("stderr.txt");
        ASSERT_TRUE(log_open_file(path));
        {
            StderrToFile redirect(term);
            QV_LOG_WARN("Test: %s", c.text);
        }
        for (const std::string& sink : {path, term}) {
            const std::string text = read_file(sink);
            const size_t body = text.find("] Test: ");
            ASSERT_NE(body, std::string::npos) << sink;
            EXPECT_EQ(text.substr(body + 8), std::string(c.shown) + "\n") << sink;
        }
        log_reset_sinks();
    }
}

TEST_F(LogFileTest, ThresholdSilencesBothSinks) {
    std::string path = dir_.file("t.log");
    std::string term = dir_.file("stderr.txt");
    ASSERT_TRUE(log_open_file(path));
    {
        StderrToFile redirect(term);
        log_level() = static_cast<int32_t>(LogLevel::Warn);
        QV_LOG_INFO("Test: below the threshold");
        QV_LOG_DEBUG("Test: far below");
        QV_LOG_WARN("Test: at the threshold");
    }
    for (const std::string& sink : {path, term}) {
        std::string text = read_file(sink);
        EXPECT_EQ(text.find("below"), std::string::npos) << sink;
        EXPECT_NE(text.find("[WARN ] Test: at the threshold\n"), std::string::npos) << sink;
    }
}

TEST_F(LogFileTest, RotatesOnlyOnceTheFileIsOverTenMebibytes) {
    struct Case {
        int64_t start_size;
        bool first_line_rotates;
    };
    const Case kCases[] = {
        {kLogRotateBytes - 1, false}, {kLogRotateBytes, false}, {kLogRotateBytes + 1, true}};
    for (const auto& c : kCases) {
        TempDir d;
        std::string path = d.file("agent.log");
        std::string first = d.file("agent.1.log");
        {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_EQ(ftruncate(fd, c.start_size), 0);
            close(fd);
        }
        file_only(path);
        QV_LOG_INFO("Test: line one");
        SCOPED_TRACE(c.start_size);
        if (c.first_line_rotates) {
            EXPECT_EQ(file_size(first), c.start_size);
            EXPECT_NE(read_file(path).find("line one"), std::string::npos);
            EXPECT_LT(file_size(path), 100);
        } else {
            EXPECT_FALSE(exists(first));
            EXPECT_GT(file_size(path), c.start_size);
            // Now over the limit (for the two cases at or just below it, the line pushed it over).
            if (file_size(path) > kLogRotateBytes) {
                QV_LOG_INFO("Test: line two");
                EXPECT_TRUE(exists(first));
                EXPECT_NE(read_file(first).find("line one"), std::string::npos);
                std::string fresh = read_file(path);
                EXPECT_EQ(fresh.find("line one"), std::string::npos);
                EXPECT_NE(fresh.find("line two"), std::string::npos);
            }
        }
        log_reset_sinks();
    }
}

TEST_F(LogFileTest, FourRotationsKeepThreeOldFilesAndDropTheOldest) {
    std::string path = dir_.file("agent.log");
    file_only(path);
    std::string filler(2000, 'f');
    // Fixed-width numbers: every line has the same length, so the arithmetic below is exact.
    QV_LOG_INFO("Test: line %06d %s", 0, filler.c_str());
    const int64_t line = file_size(path);
    ASSERT_GT(line, 2000);
    // Each file takes `per_file` lines before the next line rotates it.
    const int64_t per_file = kLogRotateBytes / line + 1;
    const int64_t total = 4 * per_file + 1;
    for (int64_t i = 1; i < total; ++i) QV_LOG_INFO("Test: line %06d %s", int(i), filler.c_str());
    auto tag = [](int64_t i) {
        char t[32];
        snprintf(t, sizeof t, "Test: line %06d ", int(i));
        return std::string(t);
    };

    EXPECT_FALSE(exists(dir_.file("agent.4.log")));
    for (int n = 1; n <= 3; ++n) {
        std::string rotated = rotated_log_name(path, n);
        ASSERT_TRUE(exists(rotated)) << rotated;
        EXPECT_GT(file_size(rotated), kLogRotateBytes);
        EXPECT_LE(file_size(rotated), kLogRotateBytes + line);
    }
    // The first file (lines 0 .. per_file-1) was rotated out of existence.
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(read_file(rotated_log_name(path, n)).find(tag(0)), std::string::npos);
    EXPECT_NE(read_file(rotated_log_name(path, 3)).find(tag(per_file)), std::string::npos);
    EXPECT_NE(read_file(rotated_log_name(path, 1)).find(tag(total - 2)), std::string::npos);
    // The fourth rotation happened on the last line: it is alone in the current file.
    EXPECT_EQ(file_size(path), line);
    EXPECT_NE(read_file(path).find(tag(total - 1)), std::string::npos);
}

TEST_F(LogFileTest, RedirectedStderrFollowsTheFileAcrossRotation) {
    std::string path = dir_.file("agent.log");
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(ftruncate(fd, kLogRotateBytes + 1), 0);
        close(fd);
    }
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    ASSERT_TRUE(log_open_file(path));
    log_redirect_stderr_to_file();
    EXPECT_FALSE(log_sinks().terminal);
    EXPECT_TRUE(log_sinks().stderr_redirected);
    QV_LOG_INFO("Test: rotates now");
    fprintf(stderr, "stray library output\n");
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string fresh = read_file(path);
    EXPECT_NE(fresh.find("Test: rotates now"), std::string::npos);
    EXPECT_NE(fresh.find("stray library output"), std::string::npos);
    EXPECT_EQ(file_size(dir_.file("agent.1.log")), kLogRotateBytes + 1);
}

TEST(LogNames, RotatedNameGoesBeforeTheExtension) {
    struct Case {
        const char* path;
        int n;
        const char* want;
    };
    const Case kCases[] = {
        {"/x/agent.log", 1, "/x/agent.1.log"},
        {"/x/agent", 1, "/x/agent.1"},
        {"/var/log/x.d/agent", 2, "/var/log/x.d/agent.2"},
        {"agent.log", 3, "agent.3.log"},
        {"agent", 2, "agent.2"},
        {"/a.b/c.tar.gz", 1, "/a.b/c.tar.1.gz"},
        {"/x/agent.log", 12, "/x/agent.12.log"},
    };
    for (const auto& c : kCases) EXPECT_EQ(rotated_log_name(c.path, c.n), c.want) << c.path << " " << c.n;
}

TEST(LogPath, EnvironmentOverrideThenExecutableDirectory) {
    setenv("QV_LOG_FILE", "/some/where/qv.log", 1);
    EXPECT_EQ(default_log_path(), "/some/where/qv.log");
    setenv("QV_LOG_FILE", "", 1);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string dir(exe, size_t(n));
    dir = dir.substr(0, dir.rfind('/'));
    if (access(dir.c_str(), W_OK) != 0) GTEST_SKIP() << "test binary directory is not writable";
    EXPECT_EQ(default_log_path(), dir + "/agent.log");
    unsetenv("QV_LOG_FILE");
}

// An agent installed by the package and started by root must not write into /usr/bin.
TEST(LogPath, SystemProgramDirectoriesAreNeverTheLogsPlace) {
    struct Case {
        const char* dir;
        bool system;
    };
    const Case kCases[] = {
        {"/usr/bin", true},        {"/usr/local/bin", true}, {"/bin", true},
        {"/sbin", true},           {"/usr", true},           {"/opt/quovia", false},
        {"/home/owner/qv", false}, {"/usr2/bin", false},     {"/tmp/qvtest/build/app", false},
    };
    for (const auto& c : kCases) EXPECT_EQ(is_system_program_dir(c.dir), c.system) << c.dir;
}

TEST(LogPath, StateDirectoryRules) {
    TempDir home;
    TempDir state;
    setenv("HOME", home.path().c_str(), 1);

    // Where the log would go, and how much the agent would make for it: found by making nothing.
    setenv("QV_LOG_FILE", "", 1);
    unsetenv("XDG_STATE_HOME");
    const LogPlace planned = planned_log_place();
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    const std::string exe_dir = std::string(exe, size_t(n)).substr(0, std::string(exe, size_t(n)).rfind('/'));
    if (access(exe_dir.c_str(), W_OK) == 0) {
        EXPECT_EQ(planned.path, exe_dir + "/agent.log");
        EXPECT_EQ(planned.dirs_made, 0);
    } else {
        EXPECT_EQ(planned.path, home.path() + "/.local/state/quovia/agent.log");
        EXPECT_EQ(planned.dirs_made, 3);
    }
    EXPECT_FALSE(exists(home.path() + "/.local"));
    setenv("QV_LOG_FILE", "/some/where/qv.log", 1);
    EXPECT_EQ(planned_log_place().path, "/some/where/qv.log");
    EXPECT_EQ(planned_log_place().dirs_made, 0);
    unsetenv("QV_LOG_FILE");

    setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    EXPECT_EQ(state_dir_log_path(), state.path() + "/quovia/agent.log");
    struct stat st {};
    ASSERT_EQ(stat((state.path() + "/quovia").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A relative XDG_STATE_HOME is ignored: HOME's state directory is used.
    for (const char* relative : {"relative/state", ""}) {
        setenv("XDG_STATE_HOME", relative, 1);
        EXPECT_EQ(state_dir_log_path(), home.path() + "/.local/state/quovia/agent.log") << relative;
    }
    EXPECT_FALSE(exists("relative"));
    ASSERT_EQ(stat((home.path() + "/.local").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    unsetenv("XDG_STATE_HOME");
}

TEST_F(LogFileTest, UnwritablePlacesLeaveNoFileSink) {
    std::string plain = dir_.file("plain");
    write_file(plain, "x");
    struct Case {
        std::string path;
        const char* why;  // what the owner is told
    } const kCases[] = {
        {plain + "/agent.log", "Not a directory"},
        {dir_.file("missing/dir/agent.log"), "No such file or directory"},
        {dir_.path(), "Is a directory"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        std::string why;
        EXPECT_FALSE(log_open_file(c.path, &why));
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(log_sinks().file, nullptr);
    }
}

TEST_F(LogFileTest, SymlinkAtTheLogPathIsNeverFollowed) {
    std::string target = dir_.file("victim");
    write_file(target, "keep");
    std::string link = dir_.file("agent.log");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(log_open_file(link));
    QV_LOG_ERROR("Test: must not land in the victim");
    EXPECT_EQ(read_file(target), "keep");

    std::string dangling = dir_.file("other.log");
    std::string absent = dir_.file("would-be-created");
    ASSERT_EQ(symlink(absent.c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(log_open_file(dangling));
    EXPECT_FALSE(exists(absent));
}

TEST_F(LogFileTest, NewFileIsPrivateAndAppendsToExistingContent) {
    std::string fresh = dir_.file("fresh.log");
    ASSERT_TRUE(log_open_file(fresh));
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    log_reset_sinks();

    std::string old = dir_.file("old.log");
    write_file(old, "earlier run\n");
    file_only(old);
    EXPECT_EQ(log_sinks().size, 12);
    QV_LOG_INFO("Test: appended");
    std::string text = read_file(old);
    EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
    EXPECT_NE(text.find("Test: appended"), std::string::npos);
    EXPECT_EQ(log_sinks().size, int64_t(text.size()));
}

// A log file someone else put at the path first: written to, it would leak the log to them (and
// let them fill it). It is refused untouched and the agent logs to the terminal only.
TEST_F(LogFileTest, FilesAnotherUserMadeFirstAreRefused) {
    struct Case {
        const char* name;
        bool foreign_owner;  // needs root to arrange
        bool second_link;
        const char* why;
    };
    const Case kCases[] = {
        {"another user's file open to all", true, false, "owned by another user"},
        {"a second name for a file of ours", false, true, "has other links"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.foreign_owner && geteuid() != 0) {
            std::cout << "skipped '" << c.name << "': making a file owned by another user needs root\n";
            continue;
        }
        const std::string path =
            dir_.file(std::string("agent-") + (c.second_link ? "link" : "foreign") + ".log");
        write_file(path, "theirs\n");
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        if (c.foreign_owner) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        const std::string other_name = path + ".other";
        if (c.second_link) {
            ASSERT_EQ(link(path.c_str(), other_name.c_str()), 0);
        }
        const std::string terminal = dir_.file("terminal");
        {
            StderrToFile capture(terminal);
            EXPECT_FALSE(log_open_file(path));
            EXPECT_EQ(log_sinks().file, nullptr);
            QV_LOG_ERROR("Test: only on the terminal");
        }
        EXPECT_NE(read_file(terminal).find("[WARN ] Log file " + path + " is not used: " + c.why),
                  std::string::npos)
            << read_file(terminal);
        EXPECT_EQ(read_file(path), "theirs\n");
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u) << "the refused file was changed";
    }
    // A file of our own that an older version left readable is narrowed and used.
    const std::string ours = dir_.file("ours.log");
    write_file(ours, "");
    ASSERT_EQ(chmod(ours.c_str(), 0644), 0);
    ASSERT_TRUE(log_open_file(ours));
    struct stat st {};
    ASSERT_EQ(stat(ours.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LogDir, SharedFallbackMustBeOursAndPrivate) {
    TempDir d;
    std::string good = d.file("good");
    std::string open_to_all = d.file("wide");
    std::string group = d.file("group");
    std::string file = d.file("file");
    std::string link = d.file("link");
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(open_to_all.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_to_all.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(group.c_str(), 0700), 0);
    ASSERT_EQ(chmod(group.c_str(), 0750), 0);
    write_file(file, "x");
    ASSERT_EQ(chmod(file.c_str(), 0700), 0);
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    struct Case {
        std::string dir;
        bool trusted;
    };
    const Case kCases[] = {{good, true},  {open_to_all, false}, {group, false},
                           {file, false}, {link, false},        {d.file("absent"), false}};
    for (const auto& c : kCases) EXPECT_EQ(dir_is_private(c.dir), c.trusted) << c.dir;

    // Only paths inside the shared directory depend on it.
    EXPECT_TRUE(log_path_trusted(good + "/agent.log", good));
    EXPECT_FALSE(log_path_trusted(open_to_all + "/agent.log", open_to_all));
    EXPECT_FALSE(log_path_trusted(link + "/agent.log", link));
    EXPECT_TRUE(log_path_trusted(d.file("elsewhere/agent.log"), open_to_all));
    EXPECT_TRUE(log_path_trusted(open_to_all + "-other/agent.log", open_to_all));

    if (geteuid() == 0) {
        std::string foreign = d.file("foreign");
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(chown(foreign.c_str(), 4321, 4321), 0);
        EXPECT_FALSE(dir_is_private(foreign));
    }
}

}  // namespace
}  // namespace qv

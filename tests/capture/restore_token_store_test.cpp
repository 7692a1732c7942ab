#include "capture/restore_token_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "tests/support/test_env.h"

namespace qv {
namespace {

void write_raw(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

TEST(RestoreTokenStore, LoadsTheBareToken) {
    struct Case {
        const char* name;
        std::string content;
        std::string want;
    } const kCases[] = {
        {"bare", "6a1f-token", "6a1f-token"},
        {"CR LF", "6a1f-token\r\n", "6a1f-token"},
        {"several line ends", "6a1f-token\n\r\n\r", "6a1f-token"},
        {"inner line end kept", "ab\ncd\n", "ab\ncd"},
        {"only a line end", "\r\n", ""},
        {"empty", "", ""},
        {"longer than 255 bytes", std::string(300, 'a'), std::string(255, 'a')},
        {"not UTF-8", "tok\xff\xfe", ""},
        {"a NUL byte", std::string("to\0ken", 6), ""},
    };
    test::TempDir dir;
    for (const auto& c : kCases) {
        write_raw(dir.file("token"), c.content);
        EXPECT_EQ(RestoreTokenStore(dir.file("token")).load(), c.want) << c.name;
    }
    EXPECT_EQ(RestoreTokenStore(dir.file("missing")).load(), "");
}

TEST(RestoreTokenStore, SavesPrivatelyWithoutALineEnd) {
    test::TempDir dir;
    const std::string path = dir.file("quovia/portal_restore_token");
    // Even a careless umask does not widen the modes.
    const mode_t old_mask = ::umask(0);
    const bool saved = RestoreTokenStore(path).save("tok-A");
    ::umask(old_mask);
    ASSERT_TRUE(saved);
    EXPECT_EQ(test::read_file(path), "tok-A");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir.file("quovia")), 0700u);
    EXPECT_EQ(RestoreTokenStore(path).load(), "tok-A");
}

TEST(RestoreTokenStore, ReplacesTheOldFileInOneStep) {
    test::TempDir dir;
    const std::string path = dir.file("quovia/portal_restore_token");
    ASSERT_TRUE(RestoreTokenStore(path).save("tok-A"));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // A reader that opened the old token keeps reading it whole: the new one is a new file.
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(RestoreTokenStore(path).save("tok-B-longer"));
    char old_text[32] = {};
    EXPECT_EQ(::read(reader, old_text, sizeof old_text - 1), 5);
    EXPECT_STREQ(old_text, "tok-A");
    ::close(reader);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(test::read_file(path), "tok-B-longer");
    EXPECT_EQ(mode_of(path), 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(names_in(dir.file("quovia")), std::set<std::string>{"portal_restore_token"});
}

TEST(RestoreTokenStore, ALinkInThePlaceOfTheFileIsReplacedNotFollowed) {
    test::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("quovia").c_str(), 0700), 0);
    write_raw(dir.file("elsewhere"), "precious");
    const std::string path = dir.file("quovia/portal_restore_token");
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), path.c_str()), 0);
    ASSERT_TRUE(RestoreTokenStore(path).save("tok-A"));
    EXPECT_EQ(test::read_file(dir.file("elsewhere")), "precious");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(test::read_file(path), "tok-A");
}

TEST(RestoreTokenStore, AnUnusablePlaceFailsAndLeavesNothing) {
    test::TempDir dir;
    write_raw(dir.file("file"), "x");
    ASSERT_EQ(::mkdir(dir.file("taken").c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string path;
    } const kCases[] = {
        // Only the last directory is created, as a config directory is the user's own.
        {"parent missing", dir.file("no/such/quovia/portal_restore_token")},
        {"a file where the directory goes", dir.file("file/portal_restore_token")},
        {"a directory where the file goes", dir.file("taken")},
    };
    for (const auto& c : kCases) EXPECT_FALSE(RestoreTokenStore(c.path).save("tok-A")) << c.name;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"file", "taken"}));
    EXPECT_TRUE(names_in(dir.file("taken")).empty());
    EXPECT_EQ(test::read_file(dir.file("file")), "x");
}

}  // namespace
}  // namespace qv

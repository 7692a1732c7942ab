// A missing /dev/uinput (the module is not loaded) told apart from one this user may not write.
#include "input/uinput_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_env.h"

namespace qv {
namespace {

// The probe as the given user: root writes everywhere, so a refusal is seen as "nobody".
UinputAccess probe_as(uid_t uid, const std::string& path) {
    if (uid == ::geteuid()) return probe_uinput(path).access;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(100);
        _exit(int(probe_uinput(path).access));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return UinputAccess(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
}

TEST(UinputAccess, MissingNotWritableAndWritable) {
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // so that another user may look inside
    const std::string device = dir.file("uinput");
    {
        const int fd = ::open(device.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const uid_t me = ::geteuid();
    const uid_t other = me == 0 ? 65534 : me;  // without root: our own file made read-only
    if (me != 0) {
        ASSERT_EQ(::chmod(device.c_str(), 0400), 0);
    }
    struct Case {
        const char* name;
        uid_t as;
        std::string path;
        UinputAccess want;
    } const kCases[] = {
        {"no device", me, dir.file("missing"), UinputAccess::Missing},
        {"no device, no directory", me, dir.file("nowhere/uinput"), UinputAccess::Missing},
        {"device of another user", other, device, UinputAccess::NotWritable},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe_as(c.as, c.path), c.want);
    }
    if (me != 0) {
        ASSERT_EQ(::chmod(device.c_str(), 0600), 0);
    }
    const UinputProbe writable = probe_uinput(device);
    EXPECT_EQ(writable.access, UinputAccess::Writable);
    EXPECT_EQ(writable.error, 0);
    EXPECT_EQ(probe_uinput(dir.file("missing")).error, ENOENT);
}

}  // namespace
}  // namespace qv

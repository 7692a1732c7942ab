#include "tests/support/test_user.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/test_env.h"

namespace qv::test {
namespace {

constexpr const char* kUserName = "qvtest";

std::optional<RunAs> existing_user() {
    const passwd* pw = ::getpwnam(kUserName);
    if (!pw) return std::nullopt;
    RunAs as;
    as.uid = pw->pw_uid;
    as.gid = pw->pw_gid;
    as.prefix = {"setpriv", "--reuid=" + std::to_string(as.uid), "--regid=" + std::to_string(as.gid),
                 "--clear-groups", "--pdeathsig", "keep", "--"};
    return as;
}

}  // namespace

bool RunAs::give(const std::string& path) const {
    if (prefix.empty()) return true;
    std::error_code error;
    if (::lchown(path.c_str(), uid, gid) != 0) return false;
    if (!std::filesystem::is_directory(path, error)) return true;
    for (auto it = std::filesystem::recursive_directory_iterator(path, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (::lchown(it->path().c_str(), uid, gid) != 0) return false;
    return !error;
}

std::optional<RunAs> unprivileged_user(std::string& why) {
    if (::geteuid() != 0) return RunAs{::getuid(), ::getgid(), {}};
    if (!program_exists("setpriv")) {
        why = "needs setpriv (util-linux) to run the desktop's side as an ordinary user";
        return std::nullopt;
    }
    if (auto as = existing_user()) return as;
    // Tests of several processes may get here at once: useradd locks the account files, and the
    // loser's "already exists" is as good as success.
    TempDir dir;
    ChildProcess useradd;
    const std::string log = dir.file("useradd.log");
    if (useradd.start({"useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin",
                       kUserName},
                      {}, log, log))
        useradd.wait_exit(std::chrono::seconds(30));
    if (auto as = existing_user()) return as;
    why = std::string("cannot make the test user ") + kUserName + ": " + read_file(log);
    return std::nullopt;
}

}  // namespace qv::test

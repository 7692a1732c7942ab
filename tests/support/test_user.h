#pragma once
// An ordinary account for the parts of a test that must not run as root: a desktop's services
// check their callers through /proc, which root always passes, so a fault that only an owner's
// own user meets stays hidden. As root the account is made the first time it is asked for; a
// test that does not run as root runs everything as itself.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::test {

struct RunAs {
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    // Put before a command to run it as the user (setpriv), empty when that is who we are. The
    // parent-death signal survives the change of user, so the child still dies with the test.
    std::vector<std::string> prefix;

    // Hands `path` (and what is below it) to the user; true when nothing had to change.
    bool give(const std::string& path) const;
};

// The test user ("qvtest") as root, else the user running the test; nullopt with `why` when
// it cannot be had (no setpriv, useradd failed).
std::optional<RunAs> unprivileged_user(std::string& why);

}  // namespace qv::test

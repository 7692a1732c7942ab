#include "core/private_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

bool dir_is_private(const std::string& dir) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

bool make_private_dir(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return dir_is_private(dir);
}

namespace {

const char* foreign_problem(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != geteuid()) return "owned by another user";
    // A second name may sit where others can read it.
    if (st.st_nlink != 1) return "has other links";
    return nullptr;
}

}  // namespace

const char* foreign_file_problem(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return "cannot be examined";
    return foreign_problem(st);
}

const char* private_file_problem(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return "cannot be examined";
    if (const char* problem = foreign_problem(st)) return problem;
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) return "its mode cannot be narrowed";
    if (fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) return "its mode cannot be narrowed";
    return nullptr;
}

}  // namespace qv

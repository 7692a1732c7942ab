#include "capture/restore_token_store.h"

#include <dbus/dbus.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/unique_fd.h"

namespace qv {

namespace {

std::string parent_dir(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

std::string RestoreTokenStore::load() const {
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    char buffer[kMaxTokenBytes];
    size_t used = 0;
    while (used < sizeof buffer) {
        const ssize_t n = ::read(fd.get(), buffer + used, sizeof buffer - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += size_t(n);
    }
    std::string token(buffer, used);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // The token goes to the portal as a D-Bus string; libdbus ends the process on bad UTF-8.
    if (token.find('\0') != std::string::npos || !dbus_validate_utf8(token.c_str(), nullptr)) return "";
    return token;
}

bool RestoreTokenStore::save(const std::string& token) const {
    const std::string dir = parent_dir(path_);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    std::string temp = path_ + ".XXXXXX";
    // mkstemp creates the file 0600 and never follows a link planted at its name.
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return false;
    const bool written = write_all(fd.get(), token) && ::fsync(fd.get()) == 0;
    fd.reset();
    if (!written || ::rename(temp.c_str(), path_.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace qv

#include "core/unix_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>

namespace qv {

bool unix_socket_answers(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a listener with a full backlog answers EAGAIN instead of holding us up.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return rc == 0 || errno == EAGAIN;
}

UniqueFd bind_abstract_name(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0: abstract
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return UniqueFd();
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) return UniqueFd();
    if (::listen(fd.get(), 1) != 0) return UniqueFd();
    return fd;
}

}  // namespace qv

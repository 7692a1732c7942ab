#include "tui/deadline_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace qv::tui {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait for room looks at the cancel flag.
constexpr milliseconds kCancelSlice{20};

// O_NONBLOCK on the inherited descriptor would also reach the shell that shares it (and the
// terminal's input, the same description); /proc gives a description of our own.
int open_own_description(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return -1;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool is_socket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

DeadlineWriter::DeadlineWriter(int fd) : fd_(fd), socket_(is_socket(fd)), own_(open_own_description(fd)) {}

ssize_t DeadlineWriter::write_some(int fd, std::string_view bytes) const {
    if (socket_) return ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return ::write(fd, bytes.data(), bytes.size());
}

DeadlineWriter::Result DeadlineWriter::write(std::string_view bytes, milliseconds limit,
                                             const std::atomic<bool>* cancel) const {
    const int fd = own_.valid() ? own_.get() : fd_;
    const auto deadline = Clock::now() + limit;
    // A blocking descriptor is written only once it says it has room.
    bool wait_first = !non_blocking();
    while (!bytes.empty()) {
        if (wait_first) {
            if (cancel && cancel->load()) return Result::GaveUp;
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Result::GaveUp;
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, int(std::min(left, kCancelSlice).count()));
            if (ready < 0 && errno != EINTR) return Result::Failed;
            if (ready <= 0) continue;
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return Result::Failed;
            wait_first = false;
        }
        const ssize_t n = write_some(fd, bytes);
        if (n > 0) {
            bytes.remove_prefix(size_t(n));
            wait_first = !non_blocking();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_first = true;
            continue;
        }
        return Result::Failed;  // EIO of a terminal gone, EPIPE of a closed pipe, or nothing taken
    }
    return Result::Written;
}

}  // namespace qv::tui

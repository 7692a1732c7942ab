#pragma once
// Writes to the screen's descriptor that never hold the painter for long: a terminal whose
// output is stopped (Ctrl+S) or a pipe nobody empties would otherwise block write() until it
// resumes, and with it the agent's stop.
#include <atomic>
#include <chrono>
#include <string_view>

#include "core/unique_fd.h"

namespace qv::tui {

class DeadlineWriter {
public:
    enum class Result { Written, GaveUp, Failed };

    // For a terminal or a pipe, a description of its own is opened without blocking, so the
    // shell's shared one keeps its flags; a socket (the journal's, under systemd) is sent to
    // without waiting; a regular file (which never blocks) is used as it is.
    explicit DeadlineWriter(int fd);

    // Writes all of `bytes` unless `limit` passes first (GaveUp: part of it may be out), the
    // descriptor fails (Failed: a terminal gone, a closed pipe), or `cancel` becomes true.
    Result write(std::string_view bytes, std::chrono::milliseconds limit,
                 const std::atomic<bool>* cancel = nullptr) const;

    // False when no description of its own could be opened: a write may then block once the
    // descriptor said it had room.
    bool non_blocking() const { return own_.valid() || socket_; }
    int fd() const { return fd_; }

private:
    ssize_t write_some(int fd, std::string_view bytes) const;

    int fd_;
    bool socket_;
    UniqueFd own_;
};

}  // namespace qv::tui

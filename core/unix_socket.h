#pragma once
// Local stream sockets by name: a path, or an abstract name (no file; gone with its holder).
#include <string>

#include "core/unique_fd.h"

namespace qv {

// True when something listens at `path` and accepts a connection now; the connection is closed
// again at once without a byte sent.
bool unix_socket_answers(const std::string& path);

// Binds an abstract stream socket named `name` (as /proc/net/unix shows it: "@" + name) and
// listens on it: while the descriptor lives no other process in this network namespace can
// bind the name. Invalid with errno set (EADDRINUSE: someone holds it).
UniqueFd bind_abstract_name(const std::string& name);

}  // namespace qv

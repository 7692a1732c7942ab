#pragma once
// Which program holds a socket, as far as /proc shows it: the socket's inode from the kernel's
// socket tables (/proc/net/tcp, udp, their IPv6 twins, unix), then the process whose descriptor
// table links to "socket:[inode]". Processes of other users stay hidden unless we are root.
// Every path is taken below `root`: "" reads the real /proc; tests pass a fixture tree.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class SocketKind : uint8_t { Tcp, Udp };

struct SocketHolder {
    pid_t pid = 0;
    std::string program;  // /proc/<pid>/comm, without its line end
};

namespace sysinfo {

// Inodes of the sockets in one /proc/net/tcp- or udp-style table whose local port is `port`
// (any address). Sockets without an inode (TIME_WAIT) are left out.
std::vector<uint64_t> inodes_on_port(std::string_view table, uint16_t port);
// Inodes of the sockets in a /proc/net/unix table bound to `name` (a path, or "@name" for an
// abstract one).
std::vector<uint64_t> inodes_named(std::string_view unix_table, std::string_view name);

}  // namespace sysinfo

// Sockets of `kind` on local `port`, IPv4 and IPv6.
std::vector<uint64_t> port_socket_inodes(SocketKind kind, uint16_t port, const std::string& root = "");
// Unix sockets bound to `name` ("@name" for an abstract one).
std::vector<uint64_t> unix_socket_inodes(std::string_view name, const std::string& root = "");
// The first process (lowest pid) holding one of `inodes`; nothing when /proc shows none.
std::optional<SocketHolder> socket_holder(const std::vector<uint64_t>& inodes, const std::string& root = "");

}  // namespace qv

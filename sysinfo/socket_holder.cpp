#include "sysinfo/socket_holder.h"

#include <unistd.h>

#include <algorithm>

#include "sysinfo/system_info.h"
#include "sysinfo/text_files.h"

namespace qv {
namespace {

using sysinfo::for_each_line;

std::string read_text(const std::string& path) { return sysinfo::read_text_file(path).value_or(""); }

// The whitespace-separated fields of one table line.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::optional<uint64_t> number(std::string_view text, int base) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0 || digit >= base) return std::nullopt;
        value = value * uint64_t(base) + uint64_t(digit);
    }
    return value;
}

std::vector<std::string> numeric_entries(const std::string& path) {
    std::vector<std::string> names = sysinfo::directory_entries(path);
    std::erase_if(names, [](const std::string& name) { return !number(name, 10); });
    return names;
}

bool holds_one_of(const std::string& fd_dir, const std::vector<std::string>& links) {
    for (const std::string& fd : numeric_entries(fd_dir)) {
        char target[64];
        const ssize_t n = ::readlink((fd_dir + "/" + fd).c_str(), target, sizeof target);
        if (n <= 0 || size_t(n) >= sizeof target) continue;
        if (std::find(links.begin(), links.end(), std::string_view(target, size_t(n))) != links.end())
            return true;
    }
    return false;
}

}  // namespace

namespace sysinfo {

// "  1: 0100007F:1F90 00000000:0000 0A ... uid timeout inode ..."
std::vector<uint64_t> inodes_on_port(std::string_view table, uint16_t port) {
    std::vector<uint64_t> inodes;
    for_each_line(table, [&](std::string_view line) {
        const auto fields = fields_of(line);
        if (fields.size() < 10) return;
        const std::string_view local = fields[1];
        const size_t colon = local.rfind(':');
        if (colon == std::string_view::npos) return;
        const auto local_port = number(local.substr(colon + 1), 16);
        const auto inode = number(fields[9], 10);
        if (local_port && *local_port == port && inode && *inode != 0) inodes.push_back(*inode);
    });
    return inodes;
}

// "0000000087a9c7fb: 00000002 00000000 00010000 0001 01 31245 @name"
std::vector<uint64_t> inodes_named(std::string_view unix_table, std::string_view name) {
    std::vector<uint64_t> inodes;
    for_each_line(unix_table, [&](std::string_view line) {
        const auto fields = fields_of(line);
        if (fields.size() < 8 || fields[7] != name) return;
        if (const auto inode = number(fields[6], 10)) inodes.push_back(*inode);
    });
    return inodes;
}

}  // namespace sysinfo

std::vector<uint64_t> port_socket_inodes(SocketKind kind, uint16_t port, const std::string& root) {
    const char* tables[2] = {"/proc/net/tcp", "/proc/net/tcp6"};
    if (kind == SocketKind::Udp) {
        tables[0] = "/proc/net/udp";
        tables[1] = "/proc/net/udp6";
    }
    std::vector<uint64_t> inodes;
    for (const char* table : tables) {
        const auto found = sysinfo::inodes_on_port(read_text(root + table), port);
        inodes.insert(inodes.end(), found.begin(), found.end());
    }
    return inodes;
}

std::vector<uint64_t> unix_socket_inodes(std::string_view name, const std::string& root) {
    return sysinfo::inodes_named(read_text(root + "/proc/net/unix"), name);
}

std::optional<SocketHolder> socket_holder(const std::vector<uint64_t>& inodes, const std::string& root) {
    if (inodes.empty()) return std::nullopt;
    std::vector<std::string> links;
    for (uint64_t inode : inodes) links.push_back("socket:[" + std::to_string(inode) + "]");
    std::vector<pid_t> pids;
    for (const std::string& entry : numeric_entries(root + "/proc")) pids.push_back(pid_t(std::stol(entry)));
    std::sort(pids.begin(), pids.end());
    for (pid_t pid : pids) {
        const std::string dir = root + "/proc/" + std::to_string(pid);
        if (!holds_one_of(dir + "/fd", links)) continue;
        return SocketHolder{pid, sysinfo::trim(read_text(dir + "/comm"))};
    }
    return std::nullopt;
}

}  // namespace qv

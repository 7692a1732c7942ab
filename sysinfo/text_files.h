#pragma once
// Reading the pseudo-files of /proc and /sys: a whole file, its lines, a directory's names.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qv::sysinfo {

// Nothing when the file cannot be opened.
std::optional<std::string> read_text_file(const std::string& path);
// The names in a directory, without "." and ".."; none when it cannot be read.
std::vector<std::string> directory_entries(const std::string& path);

// Calls `line_fn` for each line; one that returns bool stops the walk by returning true.
template <class Fn>
void for_each_line(std::string_view text, Fn line_fn) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if constexpr (std::is_void_v<std::invoke_result_t<Fn&, std::string_view>>) {
            line_fn(line);
        } else if (line_fn(line)) {
            return;
        }
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

}  // namespace qv::sysinfo

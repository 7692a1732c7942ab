#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/private_path.h"

namespace qv {
namespace {

// Opens without following a symlink at the final component, mode 0600. `open_error` gets the
// errno of a failed open.
FILE* open_log_stream(const std::string& path, bool truncate, const char** why = nullptr,
                      int* open_error = nullptr) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : O_APPEND);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        if (open_error) *open_error = errno;
        return nullptr;
    }
    if (const char* problem = private_file_problem(fd)) {
        if (why) *why = problem;
        ::close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, truncate ? "w" : "a");
    if (!f) {
        if (open_error) *open_error = errno;
        ::close(fd);
    }
    return f;
}

void rotate_locked(LogSinks& s) {
    fclose(s.file);
    s.file = nullptr;
    ::unlink(rotated_log_name(s.path, 3).c_str());
    ::rename(rotated_log_name(s.path, 2).c_str(), rotated_log_name(s.path, 3).c_str());
    ::rename(rotated_log_name(s.path, 1).c_str(), rotated_log_name(s.path, 2).c_str());
    ::rename(s.path.c_str(), rotated_log_name(s.path, 1).c_str());
    s.file = open_log_stream(s.path, true);
    s.size = 0;
    if (s.file && s.stderr_redirected) dup2(fileno(s.file), STDERR_FILENO);
}

// Messages carry outside text (device names, a peer's reply): a line break in it would forge a
// line of its own, an escape sequence would steer the terminal.
void neutralise_control_bytes(char* text, int length) {
    for (int i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n' || c == '\t')
            text[i] = ' ';
        else if (c < 0x20 || c == 0x7f)
            text[i] = '?';
    }
}

}  // namespace

std::atomic<int32_t>& log_level() {
    static std::atomic<int32_t> level{static_cast<int32_t>(LogLevel::Info)};
    return level;
}

LogSinks& log_sinks() {
    static LogSinks sinks;
    return sinks;
}

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

void log_msg(LogLevel level, const char* tag, const char* format, ...) {
    if (static_cast<int32_t>(level) < log_level()) return;

    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    char prefix[64];
    int plen = snprintf(prefix, sizeof prefix, "[%04d-%02d-%02d %02d:%02d:%02d.%06lld] [%-5s] ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, static_cast<long long>(tv.tv_usec), tag);
    if (plen < 0) plen = 0;
    if (plen > int(sizeof prefix) - 1) plen = sizeof prefix - 1;

    char message[2048];
    va_list args;
    va_start(args, format);
    int mlen = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (mlen < 0) mlen = 0;
    if (mlen > int(sizeof message) - 1) mlen = sizeof message - 1;
    neutralise_control_bytes(message, mlen);

    std::lock_guard<std::mutex> lock(log_mutex());
    LogSinks& s = log_sinks();
    if (s.terminal) {
        fwrite(prefix, 1, plen, stderr);
        fwrite(message, 1, mlen, stderr);
        fputc('\n', stderr);
        fflush(stderr);
    }
    if (!s.file) return;
    if (s.size > kLogRotateBytes) {
        rotate_locked(s);
        if (!s.file) return;
    }
    fwrite(prefix, 1, plen, s.file);
    fwrite(message, 1, mlen, s.file);
    fputc('\n', s.file);
    fflush(s.file);
    s.size += plen + mlen + 1;
}

std::string rotated_log_name(const std::string& path, int n) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    std::string number = std::to_string(n);
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return path.substr(0, dot) + "." + number + path.substr(dot);
    return path + "." + number;
}

bool log_path_trusted(const std::string& path, const std::string& shared_dir) {
    std::string prefix = shared_dir + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return true;
    return dir_is_private(shared_dir);
}

namespace {

// Rules 1 and 2: QV_LOG_FILE, else the executable's directory when it may hold the log.
std::optional<std::string> log_path_before_the_state_dir() {
    const char* forced = std::getenv("QV_LOG_FILE");
    if (forced && *forced) return forced;

    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, size_t(n));
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
        if (!dir.empty() && !is_system_program_dir(dir) && access(dir.c_str(), W_OK) == 0)
            return dir + "/agent.log";
    }
    return std::nullopt;
}

// Rule 3: the state directory, and the directories the agent makes on the way, outermost first.
std::string state_dir_place(std::vector<std::string>& dirs) {
    std::string state;
    const char* xdg = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && xdg[0] == '/') {
        state = xdg;
    } else if (home && *home) {
        dirs.push_back(std::string(home) + "/.local");
        state = std::string(home) + "/.local/state";
    } else {
        state = "/tmp";
    }
    dirs.push_back(state);
    dirs.push_back(state + "/quovia");
    return state + "/quovia/agent.log";
}

}  // namespace

std::string default_log_path() {
    if (auto path = log_path_before_the_state_dir()) return *path;
    return state_dir_log_path();
}

LogPlace planned_log_place() {
    if (auto path = log_path_before_the_state_dir()) return {*path, 0};
    std::vector<std::string> dirs;
    std::string path = state_dir_place(dirs);
    return {std::move(path), int(dirs.size())};
}

bool is_system_program_dir(const std::string& dir) {
    return dir == "/bin" || dir == "/sbin" || dir == "/usr" || dir.rfind("/usr/", 0) == 0;
}

std::string state_dir_log_path() {
    std::vector<std::string> dirs;
    std::string path = state_dir_place(dirs);
    for (const std::string& dir : dirs) mkdir(dir.c_str(), 0700);
    return path;
}

bool log_open_file(const std::string& path, std::string* failure) {
    std::string ignored;
    std::string& reason = failure ? *failure : ignored;
    // Anyone can create /tmp/quovia first; only a private one of our own is used.
    if (!log_path_trusted(path, kSharedLogDir)) {
        reason = std::string(kSharedLogDir) + " is not a private directory of this user";
        return false;
    }
    const char* why = nullptr;
    int open_error = 0;
    FILE* f = open_log_stream(path, false, &why, &open_error);
    if (!f) {
        // Someone else's file: never written, nor truncated (the open appends).
        if (why) QV_LOG_WARN("Log file %s is not used: %s", path.c_str(), why);
        reason = why ? why : std::strerror(open_error);
        return false;
    }
    fseeko(f, 0, SEEK_END);
    int64_t size = ftello(f);
    std::lock_guard<std::mutex> lock(log_mutex());
    LogSinks& s = log_sinks();
    if (s.file) fclose(s.file);
    s.file = f;
    s.path = path;
    s.size = size < 0 ? 0 : size;
    return true;
}

void log_redirect_stderr_to_file() {
    std::lock_guard<std::mutex> lock(log_mutex());
    LogSinks& s = log_sinks();
    s.terminal = false;
    fflush(stderr);
    if (!s.file) {
        // No file to catch stray library output: it must not write over the screen either.
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, STDERR_FILENO);
            ::close(null_fd);
        }
        return;
    }
    s.stderr_redirected = dup2(fileno(s.file), STDERR_FILENO) >= 0;
}

void log_reset_sinks() {
    std::lock_guard<std::mutex> lock(log_mutex());
    LogSinks& s = log_sinks();
    if (s.file) fclose(s.file);
    s.file = nullptr;
    s.path.clear();
    s.size = 0;
    s.terminal = true;
    s.stderr_redirected = false;
}

}  // namespace qv

#pragma once
// The one logging entry point: a terminal sink (stderr) and a rotating file sink.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace qv {

enum class LogLevel : int32_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// printf-style; `tag` is the level's text ("TRACE", "DEBUG", "INFO", "WARN", "ERROR").
void log_msg(LogLevel level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Process-wide threshold (INFO at start). Every thread reads it at every line and a test sets it
// while threads of an earlier part still log, so it is atomic.
std::atomic<int32_t>& log_level();

struct LogSinks {
    bool terminal = true;
    FILE* file = nullptr;
    std::string path;
    int64_t size = 0;
    bool stderr_redirected = false;
};
LogSinks& log_sinks();
std::mutex& log_mutex();

// Where the log file goes: QV_LOG_FILE, the executable's directory, or the state directory.
std::string default_log_path();
// The system's program directories (/bin, /sbin, /usr and below): never the log's place, even
// for root, because the package manager owns them and would leave the log there on removal.
bool is_system_program_dir(const std::string& dir);
// Rule 3 of default_log_path alone: <state dir>/quovia/agent.log, creating the directories.
std::string state_dir_log_path();
// Where default_log_path would put the log, found without making anything (the doctor only
// looks), and how many directories at the end of that path the agent makes for it when they
// are missing: up to three under HOME (.local, state, quovia), none for QV_LOG_FILE.
struct LogPlace {
    std::string path;
    int dirs_made = 0;
};
LogPlace planned_log_place();
// The shared /tmp fallback directory is trusted only when it is private (core/private_path.h).
inline constexpr const char* kSharedLogDir = "/tmp/quovia";
// False for a path inside `shared_dir` while that directory is not private (log_open_file
// asks this with kSharedLogDir); any other path is left to the open itself.
bool log_path_trusted(const std::string& path, const std::string& shared_dir);

// agent.log + 1 -> agent.1.log; a name without an extension gets ".1" appended.
std::string rotated_log_name(const std::string& path, int n);

// Opens `path` for appending (no symlinks followed, mode 0600) and installs it as the
// file sink with its current size. False when it cannot be opened or is not a private file of
// ours (another user's, a second link to it: see private_file_problem); `failure` then says why
// ("Permission denied", "owned by another user", ...).
bool log_open_file(const std::string& path, std::string* failure = nullptr);
// Switches the terminal sink off and points fd 2 at the log file, or at /dev/null when there is
// none (status-screen mode).
void log_redirect_stderr_to_file();
// Closes the file sink and turns the terminal sink back on (tests, shutdown).
void log_reset_sinks();

inline constexpr int64_t kLogRotateBytes = 10'485'760;

}  // namespace qv

#define QV_LOG_TRACE(...) ::qv::log_msg(::qv::LogLevel::Trace, "TRACE", __VA_ARGS__)
#define QV_LOG_DEBUG(...) ::qv::log_msg(::qv::LogLevel::Debug, "DEBUG", __VA_ARGS__)
#define QV_LOG_INFO(...) ::qv::log_msg(::qv::LogLevel::Info, "INFO", __VA_ARGS__)
#define QV_LOG_WARN(...) ::qv::log_msg(::qv::LogLevel::Warn, "WARN", __VA_ARGS__)
#define QV_LOG_ERROR(...) ::qv::log_msg(::qv::LogLevel::Error, "ERROR", __VA_ARGS__)

#pragma once
// The ScreenCast portal conversation as values: handle tokens, the options of each call, and
// what the agent reads out of the portal's replies and Response signals. No connection here,
// so every rule is tested on messages built in memory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

typedef struct DBusMessage DBusMessage;
typedef struct DBusMessageIter DBusMessageIter;

namespace qv::portal {

inline constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* kRequest = "org.freedesktop.portal.Request";
inline constexpr const char* kSession = "org.freedesktop.portal.Session";

// "<prefix><pid>_<counter>", e.g. "qvreq_4242_0".
std::string handle_token(std::string_view prefix, long pid, uint64_t counter);
// The next token of this process: its pid and a process-wide counter that starts at 0.
std::string next_handle_token(std::string_view prefix);

// One a{sv} entry: a u32, a boolean or a string.
using OptionValue = std::variant<uint32_t, bool, std::string>;
using Options = std::vector<std::pair<std::string, OptionValue>>;

Options create_session_options(const std::string& request_token, const std::string& session_token);
// Monitors only, one of them, the cursor drawn into the frames, permission kept until revoked;
// the saved restore token only when there is one.
Options select_sources_options(const std::string& request_token, const std::string& restore_token);
Options start_options(const std::string& request_token);

// Appends `options` as an a{sv} at `iter`. False when libdbus ran out of memory.
bool append_options(DBusMessageIter* iter, const Options& options);

// The first argument of a method reply when it is an object path, else "".
std::string reply_object_path(DBusMessage* reply);

// A Response signal of org.freedesktop.portal.Request: its object path, code and sender (the
// unique bus name the bus daemon stamped on it), for any message that is one (a u32 first
// argument), else nothing.
struct ResponseSignal {
    std::string path;
    uint32_t code = 2;
    std::string sender;
};
std::optional<ResponseSignal> parse_response_signal(DBusMessage* message);

// The Closed signal of org.freedesktop.portal.Session: the session's path and the sender, for
// any message that is one, else nothing.
struct ClosedSignal {
    std::string path;
    std::string sender;
};
std::optional<ClosedSignal> parse_closed_signal(DBusMessage* message);

// "session_handle" of CreateSession's results (portals send it as a string, some as an object
// path); "" when absent or not a valid object path (it goes back to the portal as one).
std::string session_handle_from(DBusMessage* response);

struct StartResults {
    std::optional<uint32_t> node_id;  // the first stream's PipeWire node
    std::string restore_token;        // "" when the portal gave none
};
StartResults start_results_from(DBusMessage* response);

// The descriptor of OpenPipeWireRemote's reply (owned by the caller), -1 when there is none.
int reply_unix_fd(DBusMessage* reply);

// How long to wait for Start's Response: QV_PORTAL_TIMEOUT_MS when it is a positive decimal
// number, else the default for a saved permission or for a first approval.
int start_timeout_ms(const char* env_value, bool have_token, int with_token_ms, int without_token_ms);

// $XDG_CONFIG_HOME/quovia/portal_restore_token, or $HOME/.config/... (with "." for an unset
// HOME) when XDG_CONFIG_HOME is unset or empty.
std::string restore_token_path(const char* xdg_config_home, const char* home);

}  // namespace qv::portal

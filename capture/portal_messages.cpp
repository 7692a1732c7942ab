#include "capture/portal_messages.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>

namespace qv::portal {

std::string handle_token(std::string_view prefix, long pid, uint64_t counter) {
    std::string token(prefix);
    token += std::to_string(pid);
    token += '_';
    token += std::to_string(counter);
    return token;
}

std::string next_handle_token(std::string_view prefix) {
    static std::atomic<uint64_t> counter{0};
    return handle_token(prefix, long(::getpid()), counter.fetch_add(1));
}

Options create_session_options(const std::string& request_token, const std::string& session_token) {
    return {{"handle_token", request_token}, {"session_handle_token", session_token}};
}

Options select_sources_options(const std::string& request_token, const std::string& restore_token) {
    Options options = {{"handle_token", request_token},
                       {"types", uint32_t(1)},          // monitors
                       {"multiple", false},             // one of them
                       {"cursor_mode", uint32_t(2)},    // drawn into the frames
                       {"persist_mode", uint32_t(2)}};  // until the user revokes it
    if (!restore_token.empty()) options.emplace_back("restore_token", restore_token);
    return options;
}

Options start_options(const std::string& request_token) { return {{"handle_token", request_token}}; }

namespace {

bool append_variant(DBusMessageIter* entry, const OptionValue& value) {
    DBusMessageIter variant;
    bool ok = true;
    if (const auto* u = std::get_if<uint32_t>(&value)) {
        dbus_uint32_t v = *u;
        ok = dbus_message_iter_open_container(entry, DBUS_TYPE_VARIANT, DBUS_TYPE_UINT32_AS_STRING,
                                              &variant) &&
             dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &v);
    } else if (const auto* b = std::get_if<bool>(&value)) {
        dbus_bool_t v = *b ? TRUE : FALSE;
        ok = dbus_message_iter_open_container(entry, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING,
                                              &variant) &&
             dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &v);
    } else {
        const char* v = std::get<std::string>(value).c_str();
        ok = dbus_message_iter_open_container(entry, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING,
                                              &variant) &&
             dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &v);
    }
    return ok && dbus_message_iter_close_container(entry, &variant);
}

// The value of `key` in the a{sv} at `dict`, positioned on the variant's content.
bool find_option(DBusMessageIter* dict, const char* key, DBusMessageIter* value) {
    if (dbus_message_iter_get_arg_type(dict) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(dict) != DBUS_TYPE_DICT_ENTRY)
        return false;
    DBusMessageIter entries;
    dbus_message_iter_recurse(dict, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&entries)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&entries, &entry);
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
        const char* name = nullptr;
        dbus_message_iter_get_basic(&entry, &name);
        if (std::strcmp(name, key) != 0 || !dbus_message_iter_next(&entry)) continue;
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) continue;
        dbus_message_iter_recurse(&entry, value);
        return true;
    }
    return false;
}

// The results a{sv} of a Response signal: its second argument, after the u32 code.
bool response_results(DBusMessage* response, DBusMessageIter* results) {
    if (!response || !dbus_message_iter_init(response, results)) return false;
    if (dbus_message_iter_get_arg_type(results) != DBUS_TYPE_UINT32) return false;
    return dbus_message_iter_next(results) != FALSE;
}

std::string string_option(DBusMessageIter* results, const char* key, bool object_path_too) {
    DBusMessageIter value;
    if (!find_option(results, key, &value)) return "";
    const int type = dbus_message_iter_get_arg_type(&value);
    if (type != DBUS_TYPE_STRING && !(object_path_too && type == DBUS_TYPE_OBJECT_PATH)) return "";
    const char* text = nullptr;
    dbus_message_iter_get_basic(&value, &text);
    return text;
}

std::optional<uint32_t> first_stream_node(DBusMessageIter* results) {
    DBusMessageIter streams;
    if (!find_option(results, "streams", &streams)) return std::nullopt;
    if (dbus_message_iter_get_arg_type(&streams) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&streams) != DBUS_TYPE_STRUCT)
        return std::nullopt;
    DBusMessageIter stream, fields;
    dbus_message_iter_recurse(&streams, &stream);
    if (dbus_message_iter_get_arg_type(&stream) != DBUS_TYPE_STRUCT) return std::nullopt;
    dbus_message_iter_recurse(&stream, &fields);
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_UINT32) return std::nullopt;
    dbus_uint32_t node = 0;
    dbus_message_iter_get_basic(&fields, &node);
    return uint32_t(node);
}

}  // namespace

bool append_options(DBusMessageIter* iter, const Options& options) {
    DBusMessageIter dict;
    if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{sv}", &dict)) return false;
    for (const auto& [key, value] : options) {
        DBusMessageIter entry;
        const char* name = key.c_str();
        if (!dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
            !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name) ||
            !append_variant(&entry, value) || !dbus_message_iter_close_container(&dict, &entry)) {
            dbus_message_iter_abandon_container_if_open(iter, &dict);
            return false;
        }
    }
    return dbus_message_iter_close_container(iter, &dict);
}

std::string reply_object_path(DBusMessage* reply) {
    DBusMessageIter args;
    if (!reply || dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN ||
        !dbus_message_iter_init(reply, &args) ||
        dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_OBJECT_PATH)
        return "";
    const char* path = nullptr;
    dbus_message_iter_get_basic(&args, &path);
    return path;
}

std::optional<ResponseSignal> parse_response_signal(DBusMessage* message) {
    if (!message || !dbus_message_is_signal(message, kRequest, "Response")) return std::nullopt;
    const char* path = dbus_message_get_path(message);
    DBusMessageIter args;
    if (!path || !dbus_message_iter_init(message, &args) ||
        dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_UINT32)
        return std::nullopt;
    dbus_uint32_t code = 0;
    dbus_message_iter_get_basic(&args, &code);
    const char* sender = dbus_message_get_sender(message);
    return ResponseSignal{path, uint32_t(code), sender ? sender : ""};
}

std::optional<ClosedSignal> parse_closed_signal(DBusMessage* message) {
    if (!message || !dbus_message_is_signal(message, kSession, "Closed")) return std::nullopt;
    const char* path = dbus_message_get_path(message);
    if (!path) return std::nullopt;
    const char* sender = dbus_message_get_sender(message);
    return ClosedSignal{path, sender ? sender : ""};
}

std::string session_handle_from(DBusMessage* response) {
    DBusMessageIter results;
    if (!response_results(response, &results)) return "";
    std::string handle = string_option(&results, "session_handle", true);
    // Handed back as an object path: libdbus ends the process on an invalid one.
    if (!handle.empty() && !dbus_validate_path(handle.c_str(), nullptr)) return "";
    return handle;
}

StartResults start_results_from(DBusMessage* response) {
    StartResults out;
    DBusMessageIter results;
    if (!response_results(response, &results)) return out;
    out.node_id = first_stream_node(&results);
    if (!response_results(response, &results)) return out;
    out.restore_token = string_option(&results, "restore_token", false);
    return out;
}

int reply_unix_fd(DBusMessage* reply) {
    DBusMessageIter args;
    if (!reply || dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN ||
        !dbus_message_iter_init(reply, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_UNIX_FD)
        return -1;
    int fd = -1;
    // libdbus hands out a duplicate per read, owned by the caller.
    dbus_message_iter_get_basic(&args, &fd);
    return fd;
}

int start_timeout_ms(const char* env_value, bool have_token, int with_token_ms, int without_token_ms) {
    const int fallback = have_token ? with_token_ms : without_token_ms;
    if (!env_value || !*env_value) return fallback;
    const char* end = env_value + std::strlen(env_value);
    int value = 0;
    auto [stop, error] = std::from_chars(env_value, end, value);
    if (error != std::errc() || stop != end || value <= 0) return fallback;
    return value;
}

std::string restore_token_path(const char* xdg_config_home, const char* home) {
    std::string base;
    if (xdg_config_home && *xdg_config_home) {
        base = xdg_config_home;
    } else {
        base = home ? home : ".";
        base += "/.config";
    }
    return base + "/quovia/portal_restore_token";
}

}  // namespace qv::portal

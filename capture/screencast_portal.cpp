#include "capture/screencast_portal.h"

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"

namespace qv {

void DBusMessageUnref::operator()(DBusMessage* message) const {
    if (message) dbus_message_unref(message);
}

namespace {

constexpr int kPollSliceMs = 50;
constexpr size_t kKeptResponses = 8;
// The bus routes only the portal's broadcasts to us; a signal sent to us directly still comes,
// so the filter checks the sender as well.
constexpr const char* kResponseMatch =
    "type='signal',sender='org.freedesktop.portal.Desktop',interface='org.freedesktop.portal.Request',"
    "member='Response'";

DBusHandlerResult response_filter(DBusConnection*, DBusMessage* message, void* self) {
    return static_cast<ScreenCastPortal*>(self)->take_signal(message) ? DBUS_HANDLER_RESULT_HANDLED
                                                                      : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Read at every open (libdbus's own lookup keeps the first answer for the process's life);
// without the variable, the bus a desktop session puts in the runtime directory. Never
// autolaunched: a bus started for us has no portal on it.
std::string session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return "";
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
    return "unix:path=" + socket;
}

struct PendingCallUnref {
    void operator()(DBusPendingCall* call) const { dbus_pending_call_unref(call); }
};

}  // namespace

namespace {

// One call to the bus daemon itself; nullptr when it did not answer in time or answered an error.
DBusMessagePtr ask_bus(DBusConnection* connection, const char* method, const char* name, int timeout_ms) {
    DBusMessagePtr call(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", method));
    if (!call || (name && !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)))
        return nullptr;
    DBusError error;
    dbus_error_init(&error);
    DBusMessagePtr reply(
        dbus_connection_send_with_reply_and_block(connection, call.get(), timeout_ms, &error));
    dbus_error_free(&error);
    return reply;
}

bool name_has_owner(DBusConnection* connection, const char* name, int timeout_ms) {
    DBusMessagePtr reply = ask_bus(connection, "NameHasOwner", name, timeout_ms);
    dbus_bool_t owned = FALSE;
    return reply &&
           dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID) && owned;
}

bool name_activatable(DBusConnection* connection, const char* name, int timeout_ms) {
    DBusMessagePtr reply = ask_bus(connection, "ListActivatableNames", nullptr, timeout_ms);
    char** names = nullptr;
    int count = 0;
    if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names,
                                         &count, DBUS_TYPE_INVALID))
        return false;
    bool found = false;
    for (int i = 0; i < count && !found; ++i) found = std::string_view(names[i]) == name;
    dbus_free_string_array(names);
    return found;
}

}  // namespace

PortalReach reach_portal(int timeout_ms, std::string& detail) {
    detail.clear();
    const std::string address = session_bus_address();
    if (address.empty()) return PortalReach::NoBus;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (connection) {
        dbus_connection_set_exit_on_disconnect(connection, FALSE);
        if (!dbus_bus_register(connection, &error)) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
            connection = nullptr;
        }
    }
    if (!connection) {
        detail = error.message ? error.message : "";
        dbus_error_free(&error);
        return PortalReach::NoBus;
    }
    const bool reachable = name_has_owner(connection, portal::kBusName, timeout_ms) ||
                           name_activatable(connection, portal::kBusName, timeout_ms);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return reachable ? PortalReach::Reachable : PortalReach::NoPortal;
}

ScreenCastPortal::ScreenCastPortal(int call_timeout_ms, StopPredicate stop)
    : call_timeout_ms_(call_timeout_ms), stop_(std::move(stop)) {}

bool ScreenCastPortal::open() {
    close();
    const std::string address = session_bus_address();
    if (address.empty()) {
        QV_LOG_ERROR("PortalCapture: no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
        return false;
    }
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_) {
        dbus_connection_set_exit_on_disconnect(connection_, FALSE);
        if (!dbus_bus_register(connection_, &error)) close();
    }
    if (!connection_) {
        QV_LOG_ERROR("PortalCapture: no session bus: %s", error.message ? error.message : "unknown");
        dbus_error_free(&error);
        return false;
    }
    // Portals broadcast Response: without the match the bus would not route it to us.
    dbus_bus_add_match(connection_, kResponseMatch, &error);
    if (dbus_error_is_set(&error)) {
        QV_LOG_WARN("PortalCapture: cannot subscribe to the portal's responses: %s", error.message);
        dbus_error_free(&error);
    }
    filter_installed_ = dbus_connection_add_filter(connection_, response_filter, this, nullptr);
    return true;
}

void ScreenCastPortal::close() {
    if (!connection_) return;
    if (filter_installed_) dbus_connection_remove_filter(connection_, response_filter, this);
    filter_installed_ = false;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    connection_ = nullptr;
    arrived_.clear();
    portal_name_.clear();
    session_.clear();
    session_closed_ = false;
}

bool ScreenCastPortal::take_signal(DBusMessage* message) {
    if (auto closed = portal::parse_closed_signal(message)) {
        if (session_.empty() || closed->path != session_) return false;
        if (closed->sender != portal_name_) {
            QV_LOG_WARN("PortalCapture: ignored a Closed signal from %s, which is not the portal",
                        closed->sender.c_str());
            return true;
        }
        session_closed_ = true;
        return true;
    }
    auto response = portal::parse_response_signal(message);
    if (!response) return false;
    // Kept with its sender: the portal's name may only be known once the method reply came.
    if (arrived_.size() >= kKeptResponses) arrived_.erase(arrived_.begin());
    ResponseWait wait;
    wait.path = response->path;
    wait.sender = response->sender;
    wait.done = true;
    wait.code = response->code;
    wait.message.reset(dbus_message_ref(message));
    arrived_.push_back(std::move(wait));
    return true;
}

void ScreenCastPortal::watch_session(const std::string& session) {
    if (!connection_ || session.empty()) return;
    session_ = session;
    session_closed_ = false;
    const std::string rule =
        "type='signal',sender='org.freedesktop.portal.Desktop',interface='org.freedesktop.portal.Session',"
        "member='Closed',path='" +
        session + "'";
    // Without a reply: this runs on the session's thread, which must not wait on the bus.
    dbus_bus_add_match(connection_, rule.c_str(), nullptr);
}

ScreenCastPortal::SessionState ScreenCastPortal::check_session() {
    if (!connection_ || !dbus_connection_read_write(connection_, 0)) return SessionState::BusLost;
    while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    if (!dbus_connection_get_is_connected(connection_)) return SessionState::BusLost;
    return session_closed_ ? SessionState::Closed : SessionState::Open;
}

bool ScreenCastPortal::poll_step(int slice_ms) {
    if (stop_ && stop_()) {
        stopped_ = true;
        return false;
    }
    return dbus_connection_read_write_dispatch(connection_, std::max(slice_ms, 0)) != FALSE;
}

DBusMessagePtr ScreenCastPortal::call(DBusMessagePtr message) {
    if (!connection_ || !message) return nullptr;
    DBusPendingCall* raw = nullptr;
    if (!dbus_connection_send_with_reply(connection_, message.get(), &raw, call_timeout_ms_) || !raw)
        return nullptr;
    std::unique_ptr<DBusPendingCall, PendingCallUnref> pending(raw);
    // Our own clock too: libdbus only times a pending call out from inside a main loop.
    const int64_t deadline = monotonic_ms() + call_timeout_ms_;
    while (!dbus_pending_call_get_completed(pending.get())) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            QV_LOG_WARN("PortalCapture: no reply to %s within %d ms", dbus_message_get_member(message.get()),
                        call_timeout_ms_);
            dbus_pending_call_cancel(pending.get());
            return nullptr;
        }
        if (!poll_step(int(std::min<int64_t>(left, kPollSliceMs)))) {
            dbus_pending_call_cancel(pending.get());
            return nullptr;
        }
    }
    DBusMessagePtr reply(dbus_pending_call_steal_reply(pending.get()));
    if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
        if (const char* sender = dbus_message_get_sender(reply.get())) portal_name_ = sender;
    }
    if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
        DBusError error;
        dbus_error_init(&error);
        dbus_set_error_from_message(&error, reply.get());
        QV_LOG_WARN("PortalCapture: %s failed: %s: %s", dbus_message_get_member(message.get()), error.name,
                    error.message ? error.message : "");
        dbus_error_free(&error);
        return nullptr;
    }
    return reply;
}

std::string ScreenCastPortal::call_request(const char* method, const AppendArgs& append) {
    DBusMessagePtr message(
        dbus_message_new_method_call(portal::kBusName, portal::kObjectPath, portal::kScreenCast, method));
    if (!message || !append(message.get())) return "";
    DBusMessagePtr reply = call(std::move(message));
    return portal::reply_object_path(reply.get());
}

ScreenCastPortal::Wait ScreenCastPortal::await_response(ResponseWait& wait, const std::string& path,
                                                        int timeout_ms) {
    wait = ResponseWait{};
    wait.path = path;
    const int64_t deadline = monotonic_ms() + timeout_ms;
    while (true) {
        auto it = std::find_if(arrived_.begin(), arrived_.end(),
                               [&](const ResponseWait& r) { return r.path == path; });
        if (it != arrived_.end() && it->sender != portal_name_) {
            // Someone else on the bus answering our request, with a node or a token of its own.
            QV_LOG_WARN("PortalCapture: ignored a Response for %s from %s, which is not the portal",
                        path.c_str(), it->sender.c_str());
            arrived_.erase(it);
            continue;
        }
        if (it != arrived_.end()) {
            wait = std::move(*it);
            arrived_.erase(it);
            break;
        }
        const int64_t left = deadline - monotonic_ms();
        if (stopped_ || left <= 0 || !connection_ || !poll_step(int(std::min<int64_t>(left, kPollSliceMs)))) {
            if (stopped_) return Wait::Stopped;
            QV_LOG_ERROR("PortalCapture: no Response for %s within %d ms", path.c_str(), timeout_ms);
            return Wait::NoResponse;
        }
    }
    if (wait.code == 0) return Wait::Answered;
    QV_LOG_ERROR("PortalCapture: portal refused %s (response=%u)", path.c_str(), wait.code);
    return Wait::Refused;
}

UniqueFd ScreenCastPortal::open_pipewire_remote(const std::string& session) {
    DBusMessagePtr message(dbus_message_new_method_call(portal::kBusName, portal::kObjectPath,
                                                        portal::kScreenCast, "OpenPipeWireRemote"));
    if (!message) return UniqueFd();
    DBusMessageIter args;
    dbus_message_iter_init_append(message.get(), &args);
    const char* handle = session.c_str();
    if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &handle) ||
        !portal::append_options(&args, {}))
        return UniqueFd();
    DBusMessagePtr reply = call(std::move(message));
    return UniqueFd(portal::reply_unix_fd(reply.get()));
}

}  // namespace qv

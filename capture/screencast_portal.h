#pragma once
// The agent's side of the ScreenCast portal on a private session-bus connection: method calls
// that answer with a request handle, and the Response signal that later arrives on it.
// Used only from the thread that opens it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/portal_messages.h"
#include "core/unique_fd.h"

typedef struct DBusConnection DBusConnection;

namespace qv {

struct DBusMessageUnref {
    void operator()(DBusMessage* message) const;
};
using DBusMessagePtr = std::unique_ptr<DBusMessage, DBusMessageUnref>;

// One portal request: its object path, and the Response once it came.
struct ResponseWait {
    std::string path;
    std::string sender;  // the unique bus name it came from
    bool done = false;
    uint32_t code = 2;  // the portal's "ended some other way" until a Response says otherwise
    DBusMessagePtr message;
};

// Whether a screen-cast portal can be reached from here, asked of the session bus only: the
// portal itself is not called, so no dialog can open. NoBus when there is no session bus or it
// does not let us in (`detail`: libdbus's words), NoPortal when nobody owns the portal's name
// and the bus cannot start it either.
enum class PortalReach { Reachable, NoBus, NoPortal };
PortalReach reach_portal(int timeout_ms, std::string& detail);

class ScreenCastPortal {
public:
    using StopPredicate = std::function<bool()>;
    enum class Wait { Answered, Refused, NoResponse, Stopped };
    enum class SessionState { Open, Closed, BusLost };

    // `call_timeout_ms` bounds each method call's reply; `stop` is asked every poll step.
    ScreenCastPortal(int call_timeout_ms, StopPredicate stop);
    ~ScreenCastPortal() { close(); }
    ScreenCastPortal(const ScreenCastPortal&) = delete;
    ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

    // A private session-bus connection that does not end the process when the bus goes away.
    bool open();
    // Closing the connection ends the portal session.
    void close();

    // Calls `method` with `args` built by `append` and returns the request handle of its
    // reply ("" when there was none, or when the reply is an error, which is logged at WARN).
    using AppendArgs = std::function<bool(DBusMessage*)>;
    std::string call_request(const char* method, const AppendArgs& append);
    // Dispatches the connection in steps of at most 50 ms until the request's Response came,
    // `timeout_ms` passed or `stop` said so. Refused and no-response log their ERROR line.
    Wait await_response(ResponseWait& wait, const std::string& path, int timeout_ms);
    // OpenPipeWireRemote for `session`: the descriptor of its reply, invalid when none.
    UniqueFd open_pipewire_remote(const std::string& session);

    // From here on the portal's Closed signal for `session` is watched.
    void watch_session(const std::string& session);
    // Without blocking: whatever came on the bus is dispatched. Closed once the portal closed
    // the watched session, BusLost once the bus connection is gone (which ends it too).
    SessionState check_session();

    bool stopped() const { return stopped_; }
    // The message filter: takes the Response and Closed signals, lets everything else pass.
    // Only the portal's own answers count: any client on the bus can send a signal to us.
    bool take_signal(DBusMessage* message);

private:
    DBusMessagePtr call(DBusMessagePtr message);
    bool poll_step(int slice_ms);

    int call_timeout_ms_;
    StopPredicate stop_;
    DBusConnection* connection_ = nullptr;
    bool filter_installed_ = false;
    bool stopped_ = false;
    // The unique name that owns the portal's bus name, from the sender of its method replies.
    std::string portal_name_;
    std::string session_;
    bool session_closed_ = false;
    // Responses that arrived before or while their request was awaited; a portal may answer
    // before its method reply reaches us.
    std::vector<ResponseWait> arrived_;
};

}  // namespace qv

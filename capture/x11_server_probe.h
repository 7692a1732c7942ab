#pragma once
// Xlib waits for an X server's answer to the connection set-up, and to every round trip after
// it, without a deadline: a stopped server would hold whoever opens the display for as long as
// it stays stopped. So before Xlib gets the display, a connection set-up of our own asks whether
// the server answers at all, within a deadline and watching the caller's stop; and while Xlib
// makes its first round trips, a watch cuts the connection when the caller must stop or the
// server stops answering, so that Xlib's waits end at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace qv {

// Where Xlib connects for a display name: the local socket (its abstract name first, then the
// path) or TCP port 6000 + display on a host.
struct XServerAddress {
    bool local = true;
    std::string socket_path;  // local
    std::string host;         // TCP
    uint16_t port = 0;        // TCP
    int display = 0;
};

// The address of `display_name` ("[protocol/][host]:display[.screen]" or a socket path; empty:
// $DISPLAY), read as Xlib reads it; nullopt when it is none (Xlib's own open then fails too).
std::optional<XServerAddress> x_server_address(const std::string& display_name);

enum class ServerAnswer {
    Answered,     // the first byte of the server's reply came
    Unreachable,  // no connection, or the server closed it: Xlib's open fails on its own
    Silent,       // connected, but no answer within the deadline
    Stopped,      // the caller's stop came first
};

// Connects, sends a connection set-up (with the MIT cookie the authority file holds for the
// display, if any, as Xlib would) and waits up to `wait_ms` for the first byte of the reply,
// looking at `stop` (may be empty) every 50 ms.
ServerAnswer probe_x_server(const XServerAddress& address, int wait_ms, const std::function<bool()>& stop);

// Shuts a connection's socket down (the descriptor stays open) once `stop` (may be empty) says
// so or `wait_ms` have passed; a blocked read on it then ends. Ends with the object, which must
// go before the descriptor is closed.
class ConnectionWatch {
public:
    enum class Cut { Kept, Stopped, Silent };

    ConnectionWatch(int fd, int wait_ms, std::function<bool()> stop);
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    Cut cut() const { return cut_.load(); }

private:
    std::atomic<Cut> cut_{Cut::Kept};
    std::jthread thread_;
};

}  // namespace qv
